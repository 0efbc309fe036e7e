// The main loop's pump, the scan-event poll with its fan-out, and the
// source saver, on the scripted link with the test's clock.
#include <QMouseEvent>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "velorin/shell/InstStatusDlg.h"
#include "velorin/shell/TuneDigiReadback.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/tests/program_fixture.h"

using namespace shelltest;

namespace {

class PumpTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        setMethod(4);
        ASSERT_TRUE(start());
        link.ClearCalls();
    }
    void queue(uint32_t n, uint32_t cb = 0) {
        std::lock_guard lk(link.lock());
        link.QueueUpload(n, scanEvent(n, cb, 100 + 100 * n, 110 + 100 * n, {{105.0 + 100 * n, 1e6}}));
    }
    void setBlock(MSIOCBDataMember m, double v) {
        std::lock_guard lk(link.lock());
        link.controlBlocks[0].SetValue(m, v);
    }
    size_t polls() const { return link.CountOf("GetNextUploadDirtyScanEvent"); }
};

}  // namespace

TEST_F(PumpTest, ABatchOfScanEventsOnOneControlBlockFetchesItOnceAndRepaintsOnce) {
    for (uint32_t n : {1u, 2u, 3u}) queue(n);
    const int repaintsBefore = view()->GetBatchRepaints();
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    EXPECT_EQ(link.CountOf("GetControlBlock"), 1u);
    EXPECT_EQ(view()->GetFanOuts(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(view()->GetBatchRepaints(), repaintsBefore + 1);
    // Every display had its share: the status dialog follows the current
    // scan event's data, the plots the displayed ones.
    EXPECT_FALSE(view()->PollUploadedScanEvents());
}

// Sound behaviour: a batch takes each scan event once. Scans that keep
// coming as fast as they are fetched (here a queue the server never empties
// within one poll) end the batch at the first scan event that comes again,
// so the poll returns to the program's other work; the rest come next poll.
TEST_F(PumpTest, ABatchEndsAtAScanEventThatComesAgainAndTheRestComeNextPoll) {
    for (uint32_t n : {1u, 2u, 1u, 2u, 3u}) queue(n);
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    EXPECT_EQ(view()->GetFanOuts(), (std::vector<uint32_t>{1, 2, 1}));
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    EXPECT_EQ(view()->GetFanOuts(), (std::vector<uint32_t>{2, 3}));
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    // A server that always has a scan of its one scan event: two a poll.
    for (int i = 0; i < 1000; ++i) queue(0);
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    EXPECT_EQ(view()->GetFanOuts(), (std::vector<uint32_t>{0, 0}));
}

TEST_F(PumpTest, AcquisitionModeChoosesTheAnimationAndIdentificationStartsAndStopsIt) {
    struct Step {
        double mode;
        UINT animation;
    } steps[] = {{0, IDR_ANIM_IDLE}, {2, IDR_ANIM_ACQUIRING}, {3, IDR_ANIM_IDLE}, {1, IDR_ANIM_ACQUIRING}};
    for (const auto& s : steps) {
        setBlock(MCBAcquMode, s.mode);
        queue(0);
        ASSERT_TRUE(view()->PollUploadedScanEvents());
        EXPECT_EQ(frame()->GetCurrentAnimation(), s.animation) << s.mode;
        EXPECT_TRUE(frame()->GetAnimation()->IsPlaying()) << s.mode;
    }
    // Identification lost while nothing arrives: the animation stops; regained: it plays.
    link.identified = false;
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_FALSE(frame()->GetAnimation()->IsPlaying());
    link.identified = true;
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_TRUE(frame()->GetAnimation()->IsPlaying());
}

TEST_F(PumpTest, PollsAtMostEveryFiftyMillisecondsAndPausesAfterAnEmptyPoll) {
    const DWORD t0 = now;
    app->PumpStep();  // polls (nothing waits): the pause runs until t0 + 50
    ASSERT_EQ(polls(), 1u);
    struct Step {
        DWORD at;
        bool queueFirst;
        size_t polls;
    } steps[] = {
        {30, false, 1},   // within the interval
        {51, false, 2},   // pause over, 51 ms since the last poll: empty again
        {80, false, 2},   // paused until 101
        {102, false, 3},  // empty: paused until 152
        {130, true, 3},   // a scan waits, but the pause holds
        {153, false, 5},  // it is fetched (and the batch asked once more): no pause after it
        {204, false, 6},  // the next interval
    };
    for (const auto& s : steps) {
        if (s.queueFirst) queue(1);
        now = t0 + s.at;
        app->PumpStep();
        EXPECT_EQ(polls(), s.polls) << s.at;
    }
    // Without a poll view nothing is polled.
    app->SetPollView(nullptr);
    now += 1000;
    app->PumpStep();
    EXPECT_EQ(polls(), 6u);
}

TEST_F(PumpTest, GcSourceSaverSwitchesOffOnlyWhatIsOnAndLogsOneLine) {
    // The logs in this root's install folder.
    std::string key;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey(HKEY_LOCAL_MACHINE, key + "\\Settings").Write("InstallPath", zx::installDir());
    CMSStrings pointLogs;
    app->SetSourceSaverActivationTime(60000);
    setBlock(CBOperate, 1.0);
    setBlock(CBGCRefInlet, 0.0);
    setBlock(CBGCCIGasFlow, 0.0);
    app->PumpStep();
    now += 60001;
    app->PumpStep();
    const auto sets = link.CallsOf("SetControlBlockValue");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args, (std::vector<double>{0, double(CBOperate), 0.0}));
    const std::string log = zx::test::readFile(zx::installDir() + "/XSTATUS.LOG");
    size_t lines = 0;
    for (size_t p = log.find("Source saver activated."); p != std::string::npos;
         p = log.find("Source saver activated.", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    // The idle clock started again: nothing more for the next minute.
    now += 30000;
    app->PumpStep();
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 1u);
}

TEST_F(PumpTest, LcModelSourceSaverNeverActsAndInputRestartsTheIdleClock) {
    now += 10u * 60 * 60 * 1000;
    app->PumpStep();
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 0u);  // activation time 0: never
    app->SetSourceSaverActivationTime(60000);
    app->PumpStep();
    now += 30000;
    app->PumpStep();
    EXPECT_EQ(app->GetIdleTime(), 30000u);
    // A mouse move the application sees restarts the idle time.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view(), &move);
    now += 10;
    app->PumpStep();
    EXPECT_EQ(app->GetIdleTime(), 10u);
}

// Mended: a server error during the pump never ends the program: the batch
// ends, and polling waits until the server answers again.
TEST_F(PumpTest, ServerErrorsEndTheBatchAndPollingWaitsForTheServer) {
    queue(1);
    queue(2, 1);
    link.FailNext("GetControlBlock", RPC_E_DISCONNECTED, 1);
    EXPECT_TRUE(view()->PollUploadedScanEvents());  // a failed fetch keeps the block before
    EXPECT_EQ(view()->GetFanOuts().size(), 2u);
    link.FailAll(RPC_E_DISCONNECTED);
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_TRUE(view()->IsServerUnavailable());
    link.ClearCalls();
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_EQ(polls(), 0u);  // no upload call (and no box) while the server is away
    link.FailAll(S_OK);
    queue(3);
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    EXPECT_FALSE(view()->IsServerUnavailable());
    // The transfer-speed pane says the link is unavailable.
    link.FailAll(RPC_E_DISCONNECTED);
    frame()->IdleUpdate();
    zx::gui::StatusBar* status = frame()->GetStatusBar();
    EXPECT_EQ(status->GetPaneText(status->CommandToIndex(ID_INDICATOR_SPEED)), "Unavailable");
    link.FailAll(S_OK);
    link.transferSpeed = 4096;
    frame()->IdleUpdate();
    EXPECT_EQ(status->GetPaneText(status->CommandToIndex(ID_INDICATOR_SPEED)), "004096 bytes/sec");
}

// Mended: after the server went, the program connects to a server that
// serves the tune object again (at most once a second), refreshes its
// lists from it and polls again; until then nothing is started and no
// upload is asked for. An instrument that no longer answers is shown lost:
// the rate pane says so and the lamp leaves its last read-back.
TEST_F(PumpTest, AServerStartedAgainIsReconnectedAndALostInstrumentIsShown) {
    CTuneDigiReadback* lamp = frame()->GetAnimToolBar()->GetReadback();
    zx::gui::StatusBar* status = frame()->GetStatusBar();
    auto rate = [&] {
        frame()->IdleUpdate();
        return status->GetPaneText(status->CommandToIndex(ID_INDICATOR_SPEED));
    };
    setBlock(MCBVacStatusRdbk, 3);
    queue(1);
    ASSERT_TRUE(view()->PollUploadedScanEvents());
    EXPECT_EQ(lamp->GetState(0), 3u);
    link.transferSpeed = 2048;
    EXPECT_EQ(rate(), "002048 bytes/sec");

    // The instrument stops answering; the server says so.
    link.identified = false;
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_EQ(lamp->GetState(0), CTuneDigiReadback::kNoReadback);
    EXPECT_EQ(rate(), "Unavailable");
    link.identified = true;
    queue(1);
    ASSERT_TRUE(view()->PollUploadedScanEvents());
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_EQ(lamp->GetState(0), 3u);
    EXPECT_EQ(rate(), "002048 bytes/sec");

    // The server goes: its connection never answers again.
    link.FailNext("GetInstrumentIdentifiedFlag", RPC_E_DISCONNECTED, -1);
    link.FailNext("GetNextUploadDirtyScanEvent", RPC_E_DISCONNECTED, -1);
    link.FailNext("Reconnect", RPC_E_DISCONNECTED, -1);  // no server yet
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_TRUE(view()->IsServerUnavailable());
    EXPECT_EQ(lamp->GetState(0), CTuneDigiReadback::kNoReadback);
    EXPECT_EQ(rate(), "Unavailable");
    link.ClearCalls();
    for (int i = 0; i < 5; ++i) {
        now += 300;
        EXPECT_FALSE(view()->PollUploadedScanEvents());
    }
    EXPECT_EQ(link.CountOf("Reconnect"), 1u);  // once in 1500 ms
    EXPECT_EQ(polls(), 0u);

    // A server answers again: the new connection is made and used.
    link.FailNext("Reconnect", S_OK, 0);
    link.onCall = [&](const CFakeMSIOHelper::Call& c) {
        if (c.op == "Reconnect") {
            link.FailNext("GetInstrumentIdentifiedFlag", S_OK, 0);
            link.FailNext("GetNextUploadDirtyScanEvent", S_OK, 0);
        }
    };
    now += 1000;
    queue(2);
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    link.onCall = nullptr;
    EXPECT_FALSE(view()->IsServerUnavailable());
    EXPECT_EQ(link.CountOf("Reconnect"), 2u);
    EXPECT_EQ(view()->GetFanOuts(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(lamp->GetState(0), 3u);
    EXPECT_EQ(rate(), "002048 bytes/sec");
}

// Mended: a batch that brought scans and then failed tells the server's
// loss at once (one box); the next polls show none and ask for no upload.
TEST_F(PumpTest, ABatchEndingOnAFailureTellsTheLossOnce) {
    queue(1);
    queue(2);
    int fetches = 0;
    link.onCall = [&](const CFakeMSIOHelper::Call& c) {
        if (c.op == "GetNextUploadDirtyScanEvent" && ++fetches == 2) link.FailAll(RPC_E_DISCONNECTED);
    };
    prompts.clear();
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    link.onCall = nullptr;
    EXPECT_EQ(view()->GetFanOuts(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(view()->IsServerUnavailable());
    link.ClearCalls();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(view()->PollUploadedScanEvents());
    EXPECT_EQ(polls(), 0u);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text.rfind("CMSIOHelper::GetNextUploadDirtyScanEvent() failed.", 0), 0u) << prompts[0].text;
}

// Sound behaviour: once the program is ending nothing polls the server. A
// poll under way when the ending began (SIGTERM to the program and its
// server at once) tells no failure, and the pump polls no more; a new
// program starts afresh.
TEST_F(PumpTest, OnceTheProgramIsEndingNothingPollsAndALostServerIsNotTold) {
    queue(1);
    link.onCall = [&](const CFakeMSIOHelper::Call& c) {
        if (c.op != "GetNextUploadDirtyScanEvent") return;
        CVelorinApp::BeginEnding();
        link.FailAll(RPC_E_DISCONNECTED);
    };
    prompts.clear();
    EXPECT_FALSE(view()->PollUploadedScanEvents());
    link.onCall = nullptr;
    EXPECT_TRUE(prompts.empty()) << prompts.front().text;
    link.ClearCalls();
    for (int i = 0; i < 3; ++i) {
        now += 1000;
        app->PumpStep();
        EXPECT_FALSE(app->PollServer());
    }
    EXPECT_EQ(polls(), 0u);
    EXPECT_TRUE(prompts.empty());

    app->ExitInstance();
    app.reset();
    EXPECT_FALSE(CVelorinApp::IsEnding());
    link.FailAll(S_OK);
    ASSERT_TRUE(start());
    EXPECT_FALSE(CVelorinApp::IsEnding());
}
