// What the tests of the server on a disk that holds opens share
// (tests/holdopen, preloaded into the server, as a slow share holds them):
// the host's side (the demo's method of a few seconds, the server
// registered with the "Client" link), the simulated instrument (acqhost
// --link=device in a machine root and on a bus of its own), the server
// started on that disk for the test's status object, the holds the test
// arms and lets go, and the project's host program with its run.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/demo/tests/host_states.h"
#include "demo_run_file.h"
#include "server_client.h"

namespace acqtest {

// The exit code of an ended child (reaped then), -1 while it runs.
inline int exitCode(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A call made on a thread of its own, as a client that waits for its
// answer: its HRESULT, its result and the failure's words.
class HeldCall {
  public:
    HeldCall(IDispatch* d, DISPID id, std::vector<Variant> args)
        : thread_([this, d, id, args = std::move(args)]() mutable {
              zx::bus::CallTimeoutScope wait(acqhost::kCallFilesWaitMs);
              std::reverse(args.begin(), args.end());
              DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
              EXCEPINFO e{};
              hr_ = d->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result_, &e, nullptr);
              if (hr_ == DISP_E_EXCEPTION) {
                  hr_ = e.scode;
                  said_ = e.bstrDescription ? bstrToUtf8(e.bstrDescription) : "";
              }
              ClearExcepInfo(&e);
              answered_ = true;
          }) {}
    ~HeldCall() {
        if (thread_.joinable()) thread_.join();
    }
    bool answered() const { return answered_.load(); }
    // Waits for the answer (the call's own bound holds it).
    void join() { thread_.join(); }
    HRESULT hr() const { return hr_; }
    const Variant& result() const { return result_; }
    std::string text() const { return result_.vt == VT_BSTR ? bstrToUtf8(result_.bstrVal) : "<none>"; }
    bool flag() const { return result_.vt == VT_BOOL && result_.boolVal == VARIANT_TRUE; }
    const std::string& said() const { return said_; }

  private:
    HRESULT hr_ = E_FAIL;
    Variant result_;
    std::string said_;
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

// The streams of a compound file as an independent reader finds them
// ("Pathmere Zorvex/Data,Pathmere Zorvex/Text"), or its complaint.
inline std::string streamsOf(const std::string& file) {
    std::string out;
    zx::test::runCommand("/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                         "print(','.join(sorted('/'.join(e) for e in o.listdir())))\" '" +
                             file + "' 2>&1",
                         &out);
    return out.empty() ? out : out.substr(0, out.size() - 1);
}

// One of the disk's holds: of the opens of the files whose path holds the
// n-th part of the opens' list the server was started with, or (rename) of
// the renames onto a file whose path holds the n-th part of the renames'
// list, or of another kind of call ("sync-", "unlink-") on the n-th part of
// its list. A test's enumeration of its parts converts to it.
struct Hold {
    constexpr Hold(int part, bool onRename = false) : n(part), kind(onRename ? "rename-" : "") {}
    constexpr Hold(int part, const char* callKind) : n(part), kind(callKind) {}
    int n;
    const char* kind;
};

class HeldDisk : public ::testing::Test, protected HostProcesses {
  protected:
    // The host's side and the instrument; the server is the test's to start
    // (startServer), once it knows the files the disk holds.
    void SetUp() override {
        ASSERT_TRUE(setUpHost(dir_.path(), "--analysis-time 0.12"));
        holds_ = dir_.path() + "/holds";
        std::filesystem::create_directories(holds_);
        method_ = zx::installDir() + "/methods/demo.meth";
        ASSERT_TRUE(startInstrument(&device_));
    }
    // The disk let go, the host program ended, the server and the
    // instrument; a test's own clients go before (its TearDown, then this).
    void TearDown() override {
        letGoAll();
        status_ = nullptr;
        if (host_ > 0 && exitCode(host_) < 0) {
            ::kill(host_, SIGKILL);
            ::waitpid(host_, nullptr, 0);
        }
        endInstrument(device_);
        tearDownHost();
    }

    // The server on the disk that can hold the opens of the files whose
    // path holds one of opensOf, and the renames onto those whose path
    // holds one of renamesOf (the syncs of syncsOf, the removals of
    // unlinksOf): started for the test's status object.
    void startServer(const std::vector<std::string>& opensOf, const std::vector<std::string>& renamesOf = {},
                     const std::vector<std::string>& syncsOf = {}, const std::vector<std::string>& unlinksOf = {}) {
        auto joined = [](const std::vector<std::string>& parts) {
            std::string out;
            for (const std::string& p : parts) out += (out.empty() ? "" : ":") + p;
            return out;
        };
        std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_holdopen.so"));
        env.push_back("ZORVEX_TEST_HOLD_OPEN=" + holds_);
        env.push_back("ZORVEX_TEST_HOLD_OPEN_OF=" + joined(opensOf));
        if (!renamesOf.empty()) env.push_back("ZORVEX_TEST_HOLD_RENAME_OF=" + joined(renamesOf));
        if (!syncsOf.empty()) env.push_back("ZORVEX_TEST_HOLD_SYNC_OF=" + joined(syncsOf));
        if (!unlinksOf.empty()) env.push_back("ZORVEX_TEST_HOLD_UNLINK_OF=" + joined(unlinksOf));
        {
            EnvironmentFor set(env);
            ASSERT_EQ(createInstance(acqhost::kProgIdStatus, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                     status_.putVoid()),
                      S_OK);
        }
        ASSERT_EQ(serversOn(serverBus_->address()).size(), 1u);
    }

    std::string mark(const char* what, Hold h) const {
        return holds_ + zx::cformat("/%s-%s%d", what, h.kind, h.n);
    }
    // From now on every open of that file (every rename onto it) waits,
    // until letGo.
    void hold(Hold h) {
        ::unlink(mark("held", h).c_str());
        std::ofstream(mark("hold", h)) << "held";
    }
    void letGo(Hold h) { ::unlink(mark("hold", h).c_str()); }
    void letGoAll() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(holds_, ec))
            if (e.path().filename().string().rfind("hold-", 0) == 0) std::filesystem::remove(e.path(), ec);
    }
    // Whether an open of that file (a rename onto it) waits for the disk now.
    bool waitsForTheDisk(Hold h, int ms = 60000) {
        return waitFor([&] { return std::filesystem::exists(mark("held", h)); }, ms);
    }
    // How many opens of that file (renames onto it) wait for the disk now:
    // one for each call the disk holds there.
    size_t waiting(Hold h) const {
        const std::string prefix = zx::cformat("waiting-%s%d-", h.kind, h.n);
        size_t count = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(holds_, ec))
            if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) ++count;
        return count;
    }

    // The project's host program, recording raw_ with method_.
    void startHost(int timeoutSeconds) {
        hostExit_ = -1;
        host_ = zx::startProgram(
            {bin("zorvex-host"), "--raw", raw_, "--method", method_, "--timeout", std::to_string(timeoutSeconds)},
            {}, hostLog());
        ASSERT_GT(host_, 0);
    }
    std::string hostLog() const { return dir_.path() + "/host.log"; }
    std::string hostOutput() const { return zx::test::readFile(hostLog()); }
    // The host program's exit code once it has ended (kept: its end is
    // taken once), -1 while it runs.
    int hostExit() {
        if (hostExit_ < 0 && host_ > 0 && (hostExit_ = exitCode(host_)) >= 0) host_ = -1;
        return hostExit_;
    }
    int waitHost(int ms) {
        waitFor([&] { return hostExit() >= 0; }, ms);
        return hostExit();
    }
    // Waits until the host program's run runs (the last state it said is
    // RUNNING) or the program has ended, at most ms; whether one came.
    bool hostRunsOrEnded(int ms = 120000) {
        return waitFor(
            [&] {
                const auto states = zx::test::hostStates(hostOutput());
                return (!states.empty() && states.back() == "RUNNING") || hostExit() >= 0;
            },
            ms);
    }
    // The host program's run, whole: it exits 0 with every state in order,
    // and its raw file holds every scan the host read back, in the method's
    // order, as the host data bridge decodes them.
    void expectWholeRun() {
        ASSERT_EQ(waitHost(180000), 0) << hostOutput();
        const std::string out = hostOutput();
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
        std::string order;
        EXPECT_EQ(zx::test::awaitedHostStates(out, &order), zx::test::kAwaitedHostStates) << out;
        acqtest::expectWholeRun(raw_, out);
    }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    std::string holds_, method_, raw_;
    zx::com::ComPtr<IDispatch> status_;
    pid_t device_ = -1, host_ = -1;
    int hostExit_ = -1;
};

}  // namespace acqtest
