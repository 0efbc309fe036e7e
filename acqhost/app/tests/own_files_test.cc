// The system's own files while the server serves: the registry's store,
// whose write lock another process holds (a write its disk stalls), and
// the error and debug logs, whose opens the disk holds (tests/holdopen,
// preloaded into the server). The simulated instrument (acqhost
// --link=device in a machine root and on a bus of its own), the server
// ("Client" link), started with the hold for the test's status object, the
// project's host program, and the test's clients: a tune object opened
// again and again, and another host's virtual instrument whose calls are
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/logwriter.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/testkit/testkit.h"
#include "held_disk.h"

using namespace zx::com;
using namespace acqtest;
using Clock = std::chrono::steady_clock;

namespace {

enum : DISPID { kGetStatus = 1, kStartRun = 3, kPrepareForRun = 5 };
constexpr DISPID kStatusText = 1;
constexpr const char* kNoRunPrepared = "StartRun: no run is prepared; the instrument is left as it is.";

// The logs whose opens the disk can hold, by the part of their path it
// knows them by.
enum HeldLog : int { kErrorLog, kDebugLog };

// The lines of a log (CR LF or LF ends) that hold text.
std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) out.push_back(line.substr(0, line.find_last_not_of('\r') + 1));
    return out;
}

}  // namespace

// The server on the disk that holds the logs' opens, with the test's status
// object and another host's virtual instrument.
class OwnFiles : public HeldDisk {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HeldDisk::SetUp());
        errorLog_ = zx::installDir() + "/XERROR.LOG";
        debugLog_ = zx::runDir() + "/debug.log";
        ASSERT_NO_FATAL_FAILURE(startServer({"/XERROR.LOG", "/run/debug.log"}));
        ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 other_.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        letGoAll();
        other_ = nullptr;
        HeldDisk::TearDown();
    }

    // One call, timed: its answer time is kept with the longest of its kind.
    void timed(const char* what, const std::function<HRESULT()>& call) {
        const Clock::time_point start = Clock::now();
        const HRESULT hr = call();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(hr, S_OK) << what;
        longest_[what] = std::max(longest_[what], took);
    }
    // What the clients do: the status object's text, a tune object opened
    // (and read) as the tune program opens it, and the other host's calls,
    // refused while the project's host holds the instrument (and said in
    // the error log while no run is prepared).
    void clientsCall() {
        zx::bus::CallTimeoutScope brief(30000);
        timed("the status object's text", [&] {
            Variant text;
            return call(status_.get(), kStatusText, {}, &text, DISPATCH_PROPERTYGET);
        });
        ComPtr<IDispatch> tune;
        timed("a tune object opened", [&] {
            return createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                  tune.putVoid());
        });
        if (tune) {
            timed("the tune object's read", [&] {
                Variant modified;
                return call(tune.get(), acqhost::kTmModifiedFlag, {}, &modified, DISPATCH_PROPERTYGET);
            });
        }
        timed("the other host's StartRun", [&] {
            // Refused with its reason while the project's host holds the
            // instrument.
            const HRESULT hr = call(other_.get(), kStartRun, {});
            return hr == DISP_E_EXCEPTION ? S_OK : hr;
        });
        timed("the other host's GetStatus", [&] {
            Variant state;
            return call(other_.get(), kGetStatus, {}, &state);
        });
    }
    // Every call answered within a second (the requirement itself).
    void expectEveryCallAnsweredWithinASecond() {
        ASSERT_FALSE(longest_.empty());
        for (const auto& [what, took] : longest_)
            EXPECT_LT(took.count(), 1000) << what << " was answered after " << took.count() << " ms";
    }

    // The other host's preparation of a run under a method file that is not
    // there: answered, then taken back as its files are read (the error log
    // says so, with the reason), the host reading ERROR.
    void refusedPreparation(const std::string& raw, const std::string& method) {
        ASSERT_EQ(call(other_.get(), kPrepareForRun,
                       {text(raw), text(method), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}),
                  S_OK);
        ASSERT_TRUE(waitFor(
            [&] {
                Variant state;
                return call(other_.get(), kGetStatus, {}, &state) == S_OK && state.vt == VT_I4 &&
                       state.lVal == MSIO_VI_ERROR;
            },
            60000));
    }

    std::string errorLog_, debugLog_;
    ComPtr<IDispatch> other_;
    std::map<std::string, std::chrono::milliseconds> longest_;
};

// Mended: creating a tune object wrote the event interface's registry key
// on the thread that serves every call, and waited there for the store's
// write lock while another process held it: the running host said the
// server stopped answering, and the server failed the run as one whose
// instrument stopped responding. The link's thread reads a registry value
// for every scan, and waited behind the same connection's lock (with the
// engine's data lock held); its watch then took the time it was held for
// the instrument's silence. Every error-log and debug-log line was
// appended on the calling thread: with the error log's open held, one
// refused StartRun held every client. Sound behaviour: the registry is read
// apart from its writes and written by a writer of its own, the logs by a
// writer of their own; with the lock held 20 s once the host's run runs, or
// a log's open held 20 s from before the host's start (a refused start said
// meanwhile), every client is answered within a second, the host's run
// records whole, and the line said is in the log once the disk lets go.
TEST_F(OwnFiles, EveryClientIsAnsweredAndTheRunIsWholeWhileTheSystemsOwnFilesAreHeld) {
    constexpr auto kHeld = std::chrono::seconds(20);
    struct Case {
        const char* what;
        std::optional<HeldLog> log;  // else the registry's write lock
    } cases[] = {
        {"the registry's write lock held by another process", std::nullopt},
        {"the error log's open held", kErrorLog},
        {"the debug log's open held", kDebugLog},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        longest_.clear();
        raw_ = zx::installDir() + zx::cformat("/data/held-%d.raw", n++);
        std::optional<zx::test::RegistryWriteLock> lock;
        if (c.log) {
            hold(*c.log);
            // No run is prepared: the refused start is said in the logs,
            // and the log's writer waits for the disk.
            clientsCall();
            ASSERT_TRUE(waitsForTheDisk(*c.log));
            startHost(60);
        } else {
            startHost(60);
            ASSERT_TRUE(hostRunsOrEnded()) << hostOutput();
            ASSERT_EQ(hostExit(), -1) << hostOutput();
            lock.emplace();
            ASSERT_TRUE(lock->held());
        }
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < kHeld) {
            clientsCall();
            waitFor([&] { return hostExit() >= 0; }, 200);
        }
        if (c.log) {
            EXPECT_TRUE(std::filesystem::exists(mark("held", *c.log))) << "the log's open is still held";
            letGo(*c.log);
        } else {
            EXPECT_EQ(lock->release(), 0);
        }
        expectWholeRun();
        expectEveryCallAnsweredWithinASecond();
        if (c.log) {
            EXPECT_NE(zx::test::awaitText(errorLog_, kNoRunPrepared).find(kNoRunPrepared), std::string::npos);
            EXPECT_NE(zx::test::awaitText(debugLog_, kNoRunPrepared).find(kNoRunPrepared), std::string::npos);
        }
        const std::string log = zx::test::readFile(errorLog_);
        EXPECT_EQ(log.find("The run failed"), std::string::npos) << log;
    }
}

// Sound behaviour: one client that repeats a refused call without end
// costs the error log one line and a count: 2,000 refused StartRun calls
// (no run is prepared) are answered, and the log says the refusal once and
// how many more times it came, in the error log and the debug output alike.
TEST_F(OwnFiles, ARefusedCallRepeatedTwoThousandTimesIsOneLineAndACount) {
    constexpr int kCalls = 2000;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(call(other_.get(), kStartRun, {}), S_OK) << i;
    for (const std::string& path : {errorLog_, debugLog_}) {
        SCOPED_TRACE(path);
        // The count is written once the repeats have stopped for a while.
        const std::string log = zx::test::awaitText(path, "Repeated ", 120000);
        const std::vector<std::string> lines = linesWith(log, kNoRunPrepared);
        ASSERT_GE(lines.size(), 2u) << log;
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(kNoRunPrepared).size()), kNoRunPrepared);
        EXPECT_EQ(lines[0].find("Repeated"), std::string::npos);
        // Every count (one, or one a minute while the calls went on).
        long counted = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            const size_t at = lines[i].find("Repeated ");
            ASSERT_NE(at, std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].substr(lines[i].find(": ", at) + 2), kNoRunPrepared);
            counted += std::atol(lines[i].c_str() + at + 9);
        }
        EXPECT_EQ(counted, kCalls - 1) << log;
    }
}

// Mended: with the error log's open held, each refused StartRun (the same
// line each time) took a place in the server's queue of lines, and past ten
// thousand of them the distinct lines after were left out (0 of 2 kept).
// Sound behaviour: a repeat takes no room; once the disk lets go the error
// log holds the line, the count of its repeats, and every distinct line
// said after them.
TEST_F(OwnFiles, WhileTheErrorLogIsHeldARepeatedLineTakesNoRoomFromTheLinesAfterIt) {
    constexpr int kCalls = 12000;
    hold(kErrorLog);
    ASSERT_EQ(call(other_.get(), kStartRun, {}), S_OK);
    ASSERT_TRUE(waitsForTheDisk(kErrorLog));
    for (int i = 1; i < kCalls; ++i) ASSERT_EQ(call(other_.get(), kStartRun, {}), S_OK) << i;
    const std::string raw = zx::installDir() + "/data/after.raw";
    const std::string method = zx::installDir() + "/methods/missing.meth";
    ASSERT_NO_FATAL_FAILURE(refusedPreparation(raw, method));
    ASSERT_EQ(call(other_.get(), kStartRun, {}), S_OK);
    EXPECT_TRUE(std::filesystem::exists(mark("held", kErrorLog))) << "the log's open is still held";
    letGo(kErrorLog);
    const std::string takenBack = "PrepareForRun: the run prepared for " + raw + " is taken back: The method file " +
                                  method + " could not be loaded";
    const std::string startWithReason = "StartRun: no run is prepared (The method file " + method;
    const std::string log = zx::test::awaitText(errorLog_, startWithReason, 60000);
    std::vector<std::string> said;
    for (const std::string& line : linesWith(log, ": ")) said.push_back(line.substr(std::min<size_t>(18, line.size())));
    ASSERT_EQ(said.size(), 4u) << log;
    EXPECT_EQ(said[0], kNoRunPrepared);
    EXPECT_EQ(said[1], zx::cformat("Repeated %d more times: %s", kCalls - 1, kNoRunPrepared));
    EXPECT_EQ(said[2].substr(0, takenBack.size()), takenBack);
    EXPECT_EQ(said[3].substr(0, startWithReason.size()), startWithReason);
    EXPECT_EQ(log.find("left out"), std::string::npos) << log;
}

// Mended: one client that took turns between two refused calls whose lines
// differ (a preparation refused for its method, then a StartRun refused
// with that reason) cost the error and debug logs a line for each call,
// without bound. Sound behaviour: of one client's lines of one kind the
// first ten a minute are written, and the log says how many more were left
// out and the last of them (here once the server ends, which writes every
// count).
TEST_F(OwnFiles, OneClientsRefusedCallsTakingTurnsCostTheLogsABoundedNumberOfLines) {
    constexpr int kTurns = 13;
    const Clock::time_point start = Clock::now();
    std::string raw, method;
    for (int i = 0; i < kTurns; ++i) {
        raw = zx::installDir() + zx::cformat("/data/turn-%d.raw", i);
        method = zx::installDir() + zx::cformat("/methods/missing-%d.meth", i);
        ASSERT_NO_FATAL_FAILURE(refusedPreparation(raw, method));
        ASSERT_EQ(call(other_.get(), kStartRun, {}), S_OK);
    }
    const bool oneWindow = Clock::now() - start < std::chrono::milliseconds(zx::logs::kClientWindowMs);
    other_ = nullptr;
    status_ = nullptr;
    ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));
    const std::string client = zx::cformat("client process %d", int(::getpid()));
    const std::string note = " of this kind said for " + client;
    struct Kind {
        const char* what;
        std::string line, last;  // the start of each line, and of the last one's
    } kinds[] = {
        {"the refused preparations", "PrepareForRun: the run prepared for ",
         "PrepareForRun: the run prepared for " + raw + " is taken back: The method file " + method +
             " could not be loaded"},
        {"the refused starts", "StartRun: no run is prepared (The method file ",
         "StartRun: no run is prepared (The method file " + method + " could not be loaded"},
    };
    for (const std::string& path : {errorLog_, debugLog_}) {
        SCOPED_TRACE(path);
        const std::string log = zx::test::readFile(path);
        for (const Kind& k : kinds) {
            SCOPED_TRACE(k.what);
            size_t kept = 0, counted = 0;
            std::string lastNote;
            for (const std::string& line : linesWith(log, k.line)) {
                const size_t at = line.find(note);
                if (at == std::string::npos) {
                    ++kept;
                    continue;
                }
                // "<stamp>N more lines of this kind said for ... were left out (...); the last: <line>"
                const size_t more = line.rfind(' ', line.rfind(" more line", at) - 1) + 1;
                counted += std::strtoul(line.c_str() + more, nullptr, 10);
                lastNote = line;
            }
            EXPECT_EQ(kept + counted, size_t(kTurns)) << log;
            if (oneWindow) {
                EXPECT_EQ(kept, zx::logs::kClientLines) << log;
                EXPECT_NE(lastNote.find("; the last: " + k.last), std::string::npos) << lastNote;
            }
        }
    }
}

