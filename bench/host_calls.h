// What the cross-process benchmarks do as the host does: the programs
// installed beside the benchmark, and the server's host object
// (Acqhost.VirInst) made over the bus and called by DISPID.
#pragma once
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/com/variant.h"
#include "platform/kobj/process.h"

namespace zx::bench {

// A program installed beside this one.
inline std::string bin(const char* name) { return zx::programDir() + "/" + name; }

// Runs a program to its end (environment entries of env in place of this
// process's, output appended to log); its exit status, -1 when it did not
// end so.
inline int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& log) {
    const pid_t pid = zx::startProgram(argv, env, log);
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// VirInst's members by DISPID (kOperate: ChangeOperatingMode, 1 operate,
// 3 standby).
enum : DISPID { kGetStatus = 1, kStartRun = 3, kPrepareForRun = 5, kLock = 6, kUnlock = 7, kOperate = 10 };

// The server's host object; null when it cannot be made.
inline zx::com::ComPtr<IDispatch> virInst() {
    zx::com::ComPtr<IDispatch> vi;
    if (zx::com::createInstance("Acqhost.VirInst", nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi.putVoid()) != S_OK)
        return nullptr;
    return vi;
}

// One call of VirInst by DISPID, arguments first to last; false when it
// failed.
inline bool call(IDispatch* vi, DISPID id, std::vector<zx::com::Variant> args = {},
                 zx::com::Variant* result = nullptr) {
    return SUCCEEDED(zx::com::invokeMethod(vi, id, std::move(args), result));
}

// The server's one-line status ("Acquisition: Running"; for a run that
// failed, how and why), or why it cannot be read.
inline std::string serverStatus() {
    zx::com::ComPtr<IDispatch> status;
    if (zx::com::createInstance("Acqhost.PrivateStatus", nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                status.putVoid()) != S_OK ||
        !status)
        return "no status from the server";
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    zx::com::Variant text;
    if (FAILED(status->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &text, nullptr, nullptr)) ||
        text.vt != VT_BSTR)
        return "no status from the server";
    return zx::com::bstrToUtf8(text.bstrVal);
}

}  // namespace zx::bench
