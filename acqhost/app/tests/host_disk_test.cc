// The project's own host program (zorvex-host) on a disk that holds the
// run's raw file: the simulated instrument (acqhost --link=device in a
// machine root and on a bus of its own), the server ("Client" link) on the
// test file layer under its SQLite (hostbridge/hostfile/tests/faultvfs),
// and the host program, which is not. The test starts the server with the
// layer (it makes the server's status object first, from an environment
// that loads it) and holds the disk where the case says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "acqhost/objects/AcqhostObjects.h"
#include "corekit/MSStrings.h"
#include "demo_run_file.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/bus/tests/namegate/namegate.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/demo/RawSide.h"
#include "rawscribe/demo/tests/host_states.h"
#include "server_client.h"

using namespace zx::com;
using namespace acqtest;

namespace {

// The exit code of an ended child, -1 while it runs.
int exitCode(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

// The host's side (the defaults, a method of a few seconds, the server
// registered with the "Client" link) and the simulated instrument; the
// server is the case's.
class HostDisk : public ::testing::Test, protected HostProcesses {
  protected:
    void SetUp() override {
        ASSERT_TRUE(setUpHost(dir_.path(), "--analysis-time 0.12"));
        method_ = zx::installDir() + "/methods/demo.meth";
        ASSERT_TRUE(startInstrument(&device_));
    }
    void TearDown() override {
        status_ = nullptr;
        if (host_ > 0 && exitCode(host_) < 0) {
            ::kill(host_, SIGKILL);
            ::waitpid(host_, nullptr, 0);
        }
        for (const std::string& marker : markers_) ::unlink(marker.c_str());
        endInstrument(device_);
        tearDownHost();
    }

    // The server on the test file layer with the setting given: started for
    // the status object this test keeps, so that the host program (which
    // is not on the layer) finds it running.
    void startServerOnFaultLayer(const std::string& setting) {
        std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
        env.push_back(setting);
        EnvironmentFor set(env);
        ASSERT_EQ(createInstance(acqhost::kProgIdStatus, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 status_.putVoid()),
                  S_OK);
        ASSERT_EQ(serversOn(serverBus_->address()).size(), 1u);
    }
    void startHost(int timeoutSeconds) {
        const std::string log = hostLog();
        ::unlink(log.c_str());
        host_ = zx::startProgram(
            {bin("zorvex-host"), "--raw", raw_, "--method", method_, "--timeout", std::to_string(timeoutSeconds)},
            zx::test::withTestActivationBound({}), log);
        ASSERT_GT(host_, 0);
    }
    std::string hostLog() const { return dir_.path() + "/host.log"; }
    std::string hostOutput() const { return zx::test::readFile(hostLog()); }
    std::string diagnosis() const {
        const std::string log = zx::test::readFile(zx::runDir() + "/debug.log");
        return hostOutput() + "\nserver's debug log:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    int waitHost(int ms) {
        int rc = -1;
        waitFor([&] { return (rc = exitCode(host_)) >= 0; }, ms);
        if (rc >= 0) host_ = -1;
        return rc;
    }
    // The server ends after its last client, the test's status object.
    bool serverEnds() {
        status_ = nullptr;
        return waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 30000);
    }

    zx::test::TempRoot root_;  // the server's machine root, also the test's
    zx::test::TempDir dir_;
    std::string method_, raw_;
    std::vector<std::string> markers_;
    ComPtr<IDispatch> status_;
    pid_t device_ = -1, host_ = -1;
};

// Mended: a disk that held the run's raw file longer than the project's own
// host's time-out failed the run in the host: with the close's sync held
// minutes, the server waited, saying "waiting for the disk to complete the
// raw file", but zorvex-host exited 1 "still POSTRUN after 120 s" though
// the file ended whole, and as it left the server logged that the host had
// left while its run ran. Sound behaviour: the time-out counts the
// instrument's time. The host (time-out 20 s) whose raw file the disk takes
// longer than that to make, or to complete as the run ends, says once that
// it waits for the disk and once when the disk let go, and exits 0 once
// the disk has let go; the file is complete and holds every scan in the
// method's order, as the host data bridge decodes them; the server's error
// log says no failure and no host that left. It never waits for ever: a
// server killed while the disk holds the close fails the host within its
// call time-out.
TEST_F(HostDisk, TheTimeOutCountsTheInstrumentsTimeNotTheDisks) {
    constexpr int kTimeout = 20;
    struct Case {
        const char* name;
        const char* setting;   // the file layer's hold, at a marker
        bool markerByTest;     // made by the test (as the run runs), else by the layer as it holds
        const char* waits;     // what the status line says the run waits for
        bool killServer;       // killed while the disk holds, else let go
    };
    const Case cases[] = {
        {"the disk takes long to make the file", "ZORVEX_TEST_HOLD_CREATION", false,
         "waiting for the disk to make the raw file", false},
        {"the disk takes long to complete the file", "ZORVEX_TEST_HOLD_FILE_SYNCS", true,
         "waiting for the disk to complete the raw file", false},
        {"the server is killed while the disk completes the file", "ZORVEX_TEST_HOLD_FILE_SYNCS", true,
         "waiting for the disk to complete the raw file", true},
    };
    using Clock = std::chrono::steady_clock;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = dir_.path() + zx::cformat("/held%d", ++n);
        markers_.push_back(marker);
        raw_ = zx::installDir() + zx::cformat("/data/slow%d.raw", n);
        const std::string logBefore = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
        startServerOnFaultLayer(std::string(c.setting) + "=" + marker);
        if (HasFatalFailure()) return;
        const int server = serversOn(serverBus_->address()).at(0);
        startHost(kTimeout);
        if (c.markerByTest) {
            // The file made, the run running: from now on the syncs of the
            // file wait, and the copy of its log into it, which its close
            // waits for.
            ASSERT_TRUE(waitFor([&] { return zx::test::hostStates(hostOutput()).size() > 0 &&
                                             zx::test::hostStates(hostOutput()).back() == "RUNNING"; },
                                60000))
                << diagnosis();
            std::ofstream(marker) << "held";
            ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker + ".held"); }, 60000))
                << "the disk holds a sync of the file: " << diagnosis();
        } else {
            ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }, 60000))
                << "the disk holds the creation: " << diagnosis();
        }
        // The host says it waits for the disk; it waits on past its time-out.
        const std::string waiting = "zorvex-host: the server is " + std::string(c.waits) +
                                    "; the time-out does not count the wait\n";
        ASSERT_TRUE(waitFor([&] { return hostOutput().find(waiting) != std::string::npos || exitCode(host_) >= 0; },
                            60000));
        ASSERT_NE(hostOutput().find(waiting), std::string::npos) << diagnosis();
        const Clock::time_point said = Clock::now();
        const auto heldFor = std::chrono::seconds(c.killServer ? 5 : kTimeout + 15);
        waitFor([&] { return Clock::now() - said >= heldFor || exitCode(host_) >= 0; }, 120000);
        ASSERT_EQ(exitCode(host_), -1) << "the host waits for the disk: " << diagnosis();

        if (c.killServer) {
            ASSERT_EQ(::kill(server, SIGKILL), 0);
            const Clock::time_point killed = Clock::now();
            EXPECT_EQ(waitHost(30000), 1) << diagnosis();
            EXPECT_LE(Clock::now() - killed, std::chrono::seconds(15));
            EXPECT_NE(hostOutput().find("zorvex-host: GetStatus failed: the instrument server stopped answering"),
                      std::string::npos)
                << hostOutput();
            ::unlink(marker.c_str());
            ASSERT_TRUE(serverEnds());
            continue;
        }
        ::unlink(marker.c_str());
        ASSERT_EQ(waitHost(60000), 0) << diagnosis();
        const std::string out = hostOutput();
        // Said once, and its end once (a wait of a moment is not said).
        EXPECT_EQ(occurrences(out, waiting), 1u) << out;
        EXPECT_EQ(occurrences(out, "zorvex-host: the server is waiting for the disk"),
                  occurrences(out, "zorvex-host: the disk has let go after "))
            << out;
        const size_t letGo = out.find("zorvex-host: the disk has let go after ", out.find(waiting));
        ASSERT_NE(letGo, std::string::npos) << out;
        EXPECT_GE(std::atoi(out.c_str() + letGo + 39), kTimeout + 15) << out;
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
        std::string order;
        EXPECT_EQ(zx::test::awaitedHostStates(out, &order), zx::test::kAwaitedHostStates) << out;
        EXPECT_EQ(order, "") << out;

        // The file complete, with every scan the host read back.
        expectWholeRun(raw_, out);

        ASSERT_TRUE(serverEnds()) << diagnosis();
        const std::string log = zx::test::readFile(zx::installDir() + "/XERROR.LOG").substr(logBefore.size());
        EXPECT_EQ(log.find("The host left"), std::string::npos) << log;
        EXPECT_EQ(log.find("The run failed"), std::string::npos) << log;
    }
}

// Sound behaviour: a raw file whose creation the disk refuses at its open
// is said with the system's reason, where the host sees it (the server
// reports ERROR, its status line says why) and in the server's error log,
// as a write the disk refuses is: not SQLite's "unable to open database
// file".
TEST_F(HostDisk, ACreationRefusedAtItsOpenSaysTheSystemsReason) {
    struct Case {
        int error;
        const char* why;
    };
    const Case cases[] = {{EIO, "Input/output error"}, {ENOSPC, "No space left on device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        raw_ = zx::installDir() + zx::cformat("/data/refused%d.raw", c.error);
        startServerOnFaultLayer(zx::cformat("ZORVEX_TEST_FAIL_CREATION=%d", c.error));
        if (HasFatalFailure()) return;
        startHost(40);
        EXPECT_EQ(waitHost(60000), 1) << diagnosis();
        const std::string said = "The raw file " + raw_ + " could not be created: " + c.why;
        EXPECT_NE(hostOutput().find("zorvex-host: the run failed: the server reports ERROR ("), std::string::npos)
            << hostOutput();
        EXPECT_NE(hostOutput().find(": " + said + ")\n"), std::string::npos) << hostOutput();
        EXPECT_EQ(hostOutput().find("unable to open"), std::string::npos) << hostOutput();
        const std::string log = zx::test::awaitText(zx::installDir() + "/XERROR.LOG", said + ".");
        EXPECT_NE(log.find(said + "."), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(raw_));
        ASSERT_TRUE(serverEnds()) << diagnosis();
    }
}

// Mended: a host that prepared its next run while the disk still held the
// last run's close (its status line "Post Run: waiting for the disk to
// complete the raw file") had PrepareForRun answer TRUE, then read
// "Downloading: waiting for the disk to read the run's method and tune
// files" for as long as the close was held; once the close completed the
// preparation was taken back ("The run's method and tune files could not
// be read: the disk took more than 60 s") though its files were then read
// in milliseconds, and StartRun answered FALSE. Its bound counted the
// close's time. Sound behaviour: the wait behind the last run's close has
// no bound (the close has none); the status line says what is waited for;
// once the close completes the run's files are read, and the run records
// whole. The close is held 90 s, more than 60 s of them after the
// preparation.
TEST_F(HostDisk, ARunPreparedWhileTheLastRunsCloseIsHeldRecordsWholeOnceTheCloseCompletes) {
    using Clock = std::chrono::steady_clock;
    const std::string marker = dir_.path() + "/held";
    markers_.push_back(marker);
    const std::string last = zx::installDir() + "/data/last.raw",
                      next = zx::installDir() + "/data/next.raw";
    const std::string logBefore = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    startServerOnFaultLayer("ZORVEX_TEST_HOLD_FILE_SYNCS=" + marker);
    if (HasFatalFailure()) return;
    // The test as the host, as zorvex-host calls.
    ComPtr<IDispatch> vi;
    ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                             vi.putVoid()),
              S_OK);
    auto state = [&] {
        Variant r;
        EXPECT_EQ(call(vi.get(), 1, {}, &r), S_OK);
        return r.lVal;
    };
    auto statusLine = [&] {
        Variant text;
        EXPECT_EQ(call(status_.get(), 1, {}, &text, DISPATCH_PROPERTYGET), S_OK);
        return text.vt == VT_BSTR ? bstrToUtf8(text.bstrVal) : std::string();
    };
    auto prepare = [&](const std::string& raw) {
        Variant prepared;
        EXPECT_EQ(call(vi.get(), 5,
                       {text(raw), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)},
                       &prepared),
                  S_OK);
        return prepared.vt == VT_BOOL && prepared.boolVal == VARIANT_TRUE;
    };
    auto start = [&] {
        Variant started;
        EXPECT_EQ(call(vi.get(), 3, {}, &started), S_OK);
        return started.vt == VT_BOOL && started.boolVal == VARIANT_TRUE;
    };
    ASSERT_EQ(call(vi.get(), 6, {}), S_OK);        // Lock
    ASSERT_EQ(call(vi.get(), 10, {i4(1)}), S_OK);  // operate

    // The last run; from its start on, the disk holds the syncs of its file,
    // and the copy of its log into it, which its close waits for.
    ASSERT_TRUE(prepare(last)) << statusLine();
    ASSERT_TRUE(waitFor([&] { return state() == MSIO_VI_READYFORRUN; }, 60000)) << statusLine();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitFor([&] { return state() == MSIO_VI_RUNNING; }, 30000)) << statusLine();
    std::ofstream(marker) << "held";
    // The run ends on its own; the host reads POSTRUN while its end waits
    // for the close.
    ASSERT_TRUE(waitFor(
        [&] { return state() == MSIO_VI_POSTRUN && std::filesystem::exists(marker + ".held"); },
        60000))
        << statusLine();
    const Clock::time_point heldAt = Clock::now();
    EXPECT_EQ(statusLine(), "Acquisition: Post Run: waiting for the disk to complete the raw file");

    // The next run, prepared meanwhile: answered at once; it waits,
    // DOWNLOADING, saying for what, past the 60 s bound.
    ASSERT_TRUE(prepare(next)) << statusLine();
    const Clock::time_point preparedAt = Clock::now();
    std::vector<LONG> states;
    std::vector<std::string> lines;
    while (Clock::now() - heldAt < std::chrono::seconds(90) ||
           Clock::now() - preparedAt < std::chrono::seconds(65)) {
        const LONG s = state();
        const std::string line = statusLine();
        if (states.empty() || states.back() != s) states.push_back(s);
        if (lines.empty() || lines.back() != line) lines.push_back(line);
        ASSERT_TRUE(std::filesystem::exists(marker + ".held")) << "the disk still holds the close";
        waitFor([] { return false; }, 500);
    }
    EXPECT_EQ(states, std::vector<LONG>{MSIO_VI_DOWNLOADING}) << ::testing::PrintToString(lines);
    EXPECT_EQ(
        lines,
        std::vector<std::string>{
            "Acquisition: Downloading: waiting for the disk to complete the last run's raw file"});

    // The disk completes the last run's file: the next run's files are read,
    // its raw file made, and it records whole.
    ::unlink(marker.c_str());
    states.clear();
    ASSERT_TRUE(waitFor(
        [&] {
            const LONG s = state();
            if (states.empty() || states.back() != s) states.push_back(s);
            return s == MSIO_VI_READYFORRUN || s == MSIO_VI_ERROR;
        },
        60000))
        << statusLine();
    ASSERT_EQ(state(), MSIO_VI_READYFORRUN) << statusLine();
    ASSERT_TRUE(start()) << statusLine();
    ASSERT_TRUE(waitFor(
        [&] {
            const LONG s = state();
            if (states.empty() || states.back() != s) states.push_back(s);
            return s == MSIO_VI_READYTODOWNLOAD || s == MSIO_VI_ERROR;
        },
        90000))
        << statusLine();
    EXPECT_EQ(std::count(states.begin(), states.end(), MSIO_VI_ERROR), 0)
        << ::testing::PrintToString(states);
    EXPECT_EQ(std::count(states.begin(), states.end(), MSIO_VI_RUNNING), 1)
        << ::testing::PrintToString(states);
    ASSERT_EQ(call(vi.get(), 7, {}), S_OK);  // Unlock
    vi = nullptr;

    // Both files complete, with every scan in the method's order.
    for (const std::string& raw : {last, next}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(sqlite(raw, "SELECT in_acquisition FROM file_header"), "0\n");
        const long kept = scanCount(raw);
        EXPECT_GE(kept, 3);
        EXPECT_EQ(sqlite(raw, kScanEventsInOrder), expectedCycles(kept));
        expectSampleScans(raw, kept);
    }
    ASSERT_TRUE(serverEnds()) << diagnosis();
    const std::string log =
        zx::test::readFile(zx::installDir() + "/XERROR.LOG").substr(logBefore.size());
    EXPECT_EQ(log.find("taken back"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be read"), std::string::npos) << log;
    EXPECT_EQ(log.find("The run failed"), std::string::npos) << log;
}
