// What the cross-process benchmarks do as the host does: the programs
// installed beside the benchmark, and the server's host object
// (Acqhost.VirInst) made over the bus and called by DISPID.
#pragma once
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/base/paths.h"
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

}  // namespace zx::bench
