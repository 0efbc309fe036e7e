// What the server tests share as the server's clients: dispatch calls by
// DISPID with typed arguments, a wait that serves this thread's incoming
// calls (the events), and an event sink that records the tune events.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/tests/tune_sink.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/kobj/kobj.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"

namespace acqtest {

using namespace zx::com;

inline HRESULT call(IDispatch* d, DISPID id, std::vector<Variant> args, VARIANT* result = nullptr,
             WORD flags = DISPATCH_METHOD) {
    std::reverse(args.begin(), args.end());
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return d->Invoke(id, GUID_NULL, 0, flags, &dp, result, nullptr, nullptr);
}
inline Variant i4(LONG v) { return variantI4(v); }
inline Variant r8(double v) { return variantR8(v); }
inline Variant text(const std::string& s) { return variantText(s); }
inline Variant vbool(bool b) {
    Variant x;
    x.vt = VT_BOOL;
    x.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return x;
}

// Waits up to ms for ready(), serving this thread's calls (the events)
// meanwhile and looking again every 50 ms.
inline bool waitFor(const std::function<bool()>& ready, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50)
        if (zx::msg::waitKeepingCalls(ready, 50)) return true;
    return ready();
}

// A sink advised on a tune object's events.
struct TuneAdvise {
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT advise(const ComPtr<IDispatch>& tune, IDispatch* sink) {
        ComPtr<IConnectionPointContainer> cpc;
        HRESULT hr = tune.as(&cpc);
        if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(acqhost::kIidTuneEvent, point.put());
        if (SUCCEEDED(hr)) hr = point->Advise(sink, &cookie);
        return hr;
    }
    void unadvise() {
        if (point && cookie) point->Unadvise(cookie);
        point = nullptr;
        cookie = 0;
    }
};

// The servers on the bus of that address (other tests run servers of
// their own).
inline std::vector<int> serversOn(const std::string& address) {
    const std::string mine = "ZORVEX_BUS_ADDRESS=" + address;
    std::vector<int> pids;
    for (const zx::ProcessEntry& p : zx::findProcesses("acqhost")) {
        std::ifstream env("/proc/" + std::to_string(p.pid) + "/environ");
        std::string entry;
        while (std::getline(env, entry, '\0'))
            if (entry == mine) pids.push_back(p.pid);
    }
    return pids;
}

// The product's side of a cross-process test, in a folder of the test's
// own: the instrument's machine root ("device"), the link's pipes ("pipes")
// and two private buses, the server's and the instrument's. setUpHost
// points this process's environment (and so the programs it starts) at the
// server's bus and the pipes and sets up the test's machine root exactly as
// the scripts do: the system installed with zorvex-install (every
// component registered, the server with the "Client" link), then the
// demo's method with zorvex-demo (with its options). The instrument is the
// test's to start (on deviceBus_, in deviceRoot()). tearDownHost ends the
// servers on the server's bus with that signal, waits for them (5 s at
// most), clears the environment and ends the buses.
class HostProcesses {
protected:
    static std::string bin(const std::string& name) { return std::string(ZX_BIN_DIR) + "/" + name; }

    ::testing::AssertionResult setUpHost(const std::string& dir, const std::string& demoOptions = {}) {
        hostDir_ = dir;
        for (const char* sub : {"/device", "/pipes", "/server-bus", "/device-bus"})
            std::filesystem::create_directories(dir + sub);
        serverBus_ = std::make_unique<zx::bus::PrivateDaemon>(dir + "/server-bus");
        deviceBus_ = std::make_unique<zx::bus::PrivateDaemon>(dir + "/device-bus");
        if (!serverBus_->ok() || !deviceBus_->ok()) return ::testing::AssertionFailure() << "no private bus";
        ::setenv("ZORVEX_BUS_ADDRESS", serverBus_->address().c_str(), 1);
        ::setenv("ZORVEX_PIPE_DIR", (dir + "/pipes").c_str(), 1);
        for (const std::string& step :
             {"'" + bin("zorvex-install") + "' --link=client",
              "'" + bin("zorvex-demo") + "'" + (demoOptions.empty() ? "" : " " + demoOptions)}) {
            std::string out;
            if (const int rc = zx::test::runCommand(step + " 2>&1", &out); rc != 0)
                return ::testing::AssertionFailure() << step << ": " << rc << "\n" << out;
        }
        return ::testing::AssertionSuccess();
    }
    void tearDownHost(int signal = SIGKILL) {
        if (serverBus_) {
            for (int pid : serversOn(serverBus_->address())) ::kill(pid, signal);
            zx::test::waitUntil([&] { return serversOn(serverBus_->address()).empty(); }, 5000);
        }
        ::unsetenv("ZORVEX_BUS_ADDRESS");
        ::unsetenv("ZORVEX_PIPE_DIR");
        serverBus_.reset();
        deviceBus_.reset();
    }
    std::string deviceRoot() const { return hostDir_ + "/device"; }
    // The simulated instrument (acqhost --link=device in deviceRoot(), on
    // deviceBus_), its output in dir/device.log (replaced), listening on its
    // pipes; then this process as the server's client (activation, the
    // bus's call time-out). It serves the case as long as the case takes,
    // and is killed with the test program when the test cannot stop it (it
    // is tied to this thread: no clock a loaded machine reaches ends it
    // under a case that still needs it).
    ::testing::AssertionResult startInstrument(pid_t* device) {
        const std::string log = hostDir_ + "/device.log";
        ::unlink(log.c_str());
        *device = zx::test::startTiedProgram({bin("acqhost"), "--link=device"},
                                             {"ZORVEX_ROOT=" + deviceRoot(),
                                              "ZORVEX_BUS_ADDRESS=" + deviceBus_->address()},
                                             log);
        if (*device <= 0) return ::testing::AssertionFailure() << "the instrument did not start";
        if (!instrumentListens(30000)) return ::testing::AssertionFailure() << zx::test::readFile(log);
        CoInitialize(nullptr);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
        return ::testing::AssertionSuccess();
    }
    // Ends the simulated instrument (SIGTERM) and waits for it.
    static void endInstrument(pid_t device) {
        if (device <= 0) return;
        ::kill(device, SIGTERM);
        if (zx::test::waitChild(device, 10000) < 0) ::waitpid(device, nullptr, 0);
    }
    // Whether the simulated instrument listens on both of its pipes within
    // ms (a server that finds no instrument for 2 s fails a host run).
    bool instrumentListens(int ms) const {
        return zx::test::waitUntil(
            [&] {
                return std::filesystem::exists(hostDir_ + "/pipes/pipe00") &&
                       std::filesystem::exists(hostDir_ + "/pipes/pipe01");
            },
            ms);
    }

    std::unique_ptr<zx::bus::PrivateDaemon> serverBus_, deviceBus_;

private:
    std::string hostDir_;
};

// A value of the member the instrument can hold exactly (its device step).
inline double representable(int member, double x) {
    uint32_t n = 0;
    CMSIOControlBlock::ConvertToInternal(member, x, n);
    return CMSIOControlBlock::ConvertFromInternal(member, n);
}

// Whether the tune program could start now: the tune/acquisition mutex,
// which it takes as it starts, is free (taken within ms and given back).
inline bool tuneProgramCouldStart(int ms = 5000) {
    auto mutex = zx::NamedMutex::open("Global\\Zorvex_Tune_Acquisition", zx::OpenMode::OpenOrCreate);
    if (!mutex) return false;
    const zx::WaitResult got = mutex->wait(ms);
    if (got != zx::WaitResult::Signaled && got != zx::WaitResult::Abandoned) return false;
    mutex->release();
    return true;
}

}  // namespace acqtest
