// The tune program under faults, across processes (tune_processes.h): the
// server or the instrument killed while a wizard job runs, the program
// closed (close box, tray Exit, SIGTERM) while a job runs, and the live
// display while the instrument and the server go and come back. The tune
// program runs offscreen as a process of its own with the real wizard,
// engine and link; it plays the operator, answers its boxes (writing down
// each) and writes what it saw. Its engine runs on a clock whose fixed
// pauses pass at once.
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "acqhost/app/tests/server_client.h"
#include "instlink/SharedSettings.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/testing/CrossClock.h"
#include "velorin/link/MSIOHelper.h"
#include "tunecal/AutotuneTables.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneDigiReadback.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"
#include "velorin/shell/tests/tune_processes.h"

namespace {

using shelltest::bin;
using shelltest::readSeen;
using shelltest::startLogged;
using shelltest::writeSeen;

// The jobs, as the wizard's main page offers them.
struct Job {
    int index;
    const char* name;
    int choice;  // the main page's button
    int page;    // the page the job runs on
};
constexpr Job kJobs[] = {
    {0, "FullSystemAutotune", CDiagPageMain::IDC_FULL, 1},
    {1, "MassScaleCalibration", CDiagPageMain::IDC_CALIBRATION, 2},
    {2, "DetectorGainCalibration", CDiagPageMain::IDC_DETECTOR, 3},
};

// Test names say the job; values print as its name.
void PrintTo(const Job& job, std::ostream* os) { *os << job.name; }

// How often text occurs in all.
size_t occurrences(const std::string& all, const std::string& text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// Every box the program shows is written down (to <out>/boxes.txt, one per
// line) and answered: OK, or No to a question (nothing is saved).
// A box whose text holds holdText stays up (its own loop runs) until the
// program's loops end, as an unanswered box would; onHold is called as it
// comes up.
class BoxRecorder {
public:
    explicit BoxRecorder(std::string path) : m_path(std::move(path)) {}
    std::string holdText;
    std::function<void()> onHold;
    void install() {
        zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
            if (p.kind != zx::gui::Prompt::Kind::MessageBox) return zx::gui::Answer::with(zx::gui::IDCANCEL);
            {
                std::lock_guard lk(m_lock);
                std::string line = p.text;
                for (char& c : line)
                    if (c == '\n' || c == '\r') c = ' ';
                std::ofstream(m_path, std::ios::app) << line << "\n";
            }
            if (!holdText.empty() && p.text.find(holdText) != std::string::npos) {
                if (onHold) onHold();
                QEventLoop box;
                box.exec();
            }
            switch (p.type & 0xF) {
            case zx::gui::MB_YESNO:
            case zx::gui::MB_YESNOCANCEL: return zx::gui::Answer::with(zx::gui::IDNO);
            default: return zx::gui::Answer::with(zx::gui::IDOK);
            }
        });
    }

private:
    std::mutex m_lock;
    std::string m_path;
};

// The tune program. Args: the folder for what it saw, the job (index into
// kJobs), the fault: "server" (the test kills the server), "instrument"
// (the test kills the instrument once the resolution tune runs, or the
// detector gain worker counts ions), "close" (the main window's close box),
// "tray" (the tray's Exit), "sigterm" (the test sends it), "pause" (the
// test stops the server for a while), "hang" (the test stops the server
// and, once the job has ended, sends SIGTERM), "hang-close" (the test stops
// the server and writes <out>/stopped; a second later the program closes
// its main window with the close box), "disk" (the server's disk is full).
// Once the instrument is up (for "hang-close" it makes a change it does not
// save, the first scan's upper mass) it starts the job; once the job runs it writes <out>/running (and for
// "close" and "tray" ends the program so). From then on it notes the
// longest time its event loop did not answer (its 100 ms timer's longest
// interval, in <out>/gap as it grows) until the job ends. For "server",
// "instrument", "pause" and "disk" it waits for the job's end on its page,
// writes the page's log (and <out>/ended), presses Cancel, opens the wizard
// again and closes; for "hang" it writes the log and <out>/ended and waits.
ZX_CHILD_MAIN(velorin_fault) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    const std::string out = args.at(0);
    const Job& job = kJobs[std::stoi(args.at(1))];
    const std::string fault = args.at(2);
    zx::gui::ensureApplication("velorin");
    CCrossClock clock;
    CVelorinApp app;
    app.SetEngineClock(&clock);
    BoxRecorder boxes(out + "/boxes.txt");
    if (fault == "box") {
        // The job's box stays up: the test sends SIGTERM meanwhile.
        boxes.holdText = "About to initiate injection sequence";
        boxes.onHold = [&] { std::ofstream(out + "/running") << zx::msg::tickCount(); };
    }
    std::map<std::string, std::string> seen;
    enum { Instrument, Starting, Running, Ended } state = Instrument;
    int ticks = 0, endedTicks = 0;
    DWORD lastTick = 0, longestGap = 0, stoppedAt = 0;
    bool closed = false;
    QTimer probe;
    auto finish = [&](const std::string& why) {
        probe.stop();
        seen["end"] = why;
        writeSeen(out + "/seen.txt", seen);
        if (CMainFrame* f = app.GetMainFrame()) f->CloseQuietly();
    };
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CMainFrame* frame = app.GetMainFrame();
        if (!frame) return;
        const DWORD now = zx::msg::tickCount();
        if (state == Running && lastTick != 0 && now - lastTick > longestGap && !CVelorinApp::IsEnding()) {
            longestGap = now - lastTick;
            std::ofstream(out + "/gap") << longestGap;
        }
        lastTick = now;
        if (++ticks > 2400) return finish("timeout");  // 240 s
        auto* wizard = dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame());
        if (!wizard) return finish("no wizard");
        if (state == Instrument) {
            boxes.install();
            try {
                double vacuum = 0;
                MSIOHelper().GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
                if (vacuum != 3) return;
                MSIOHelper().ExportTuneFile(zx::installDir() + "\\cali\\methods\\autosave.tune");
                // A full autotune on the calibrant passes from its optimum.
                if (fault == "pause" || fault == "hang")
                    MSIOHelper().SetControlBlockValue(0, MCBHMResMidPoint, calibrant::DeviceModel({}).hmOptimum);
                if (fault == "hang-close") {
                    // A change not saved: the exit asks about it.
                    double high = 0;
                    MSIOHelper().GetScanEventValue(0, SEHiMass, high);
                    MSIOHelper().SetScanEventValue(0, SEHiMass, high - 37);
                }
            } catch (const std::exception&) {
                return;
            }
            frame->ShowDiagnostics(true);
            CDiagnosticsSheet* sheet = wizard->GetSheet();
            qobject_cast<QAbstractButton*>(zx::gui::findControl(&sheet->m_Main, job.choice))->click();
            sheet->PressNext();
            if (job.page == 3) sheet->PressNext();  // the detector gain page starts on Next
            seen["page"] = std::to_string(sheet->GetActiveIndex());
            state = Starting;
            return;
        }
        CDiagnosticsSheet* sheet = wizard->GetSheet();
        CDiagPageFullAutotune* run = job.page == 1 ? &sheet->m_FullAutotune : &sheet->m_Calibration;
        auto log = [&] { return job.page == 3 ? sheet->m_Advanced.LogText() : run->LogText(); };
        if (state == Starting) {
            bool running = false;
            if (fault == "instrument" && job.page == 3) {
                // The ions are counted.
                running = log().find("Flow=") != std::string::npos;
            } else if (fault == "instrument") {
                // Where a full autotune captured without end.
                running = log().find("Resolution Tune ... In Progress") != std::string::npos;
            } else if (job.page == 3) {
                running = log().find("Capturing baseline noise") != std::string::npos;
            } else {
                running = qobject_cast<QLabel*>(zx::gui::findControl(run, CDiagPageFullAutotune::IDC_RUN_TIME))
                              ->isEnabled();
            }
            if (!running) return;
            state = Running;
            std::ofstream(out + "/running") << zx::msg::tickCount();
            if (fault == "close") {
                std::ofstream(out + "/closing") << zx::msg::tickCount();
                frame->close();
            } else if (fault == "tray") {
                std::ofstream(out + "/closing") << zx::msg::tickCount();
                frame->GetView()->OnCmdMsg(ID_TRAY_EXIT);
            }
            return;
        }
        if (state == Running) {
            if (fault == "hang-close" && !closed) {
                if (stoppedAt == 0 && std::filesystem::exists(out + "/stopped")) stoppedAt = now;
                if (stoppedAt != 0 && now - stoppedAt >= 1000) {
                    closed = true;
                    std::ofstream(out + "/closing") << now;
                    frame->close();  // the close box
                    return;
                }
            }
            const std::string text = log();
            const bool ended = job.page == 3 ? text.find("tune aborted") != std::string::npos ||
                                                   text.find("No scan event is availble") != std::string::npos
                                             : text.find("Select 'Cancel'") != std::string::npos ||
                                                   text.find("Select 'Finish'") != std::string::npos;
            if (!ended) return;
            seen["endedAt"] = std::to_string(now);
            seen["finish"] = qobject_cast<QPushButton*>(zx::gui::findControl(sheet, zx::gui::ID_WIZFINISH))->isEnabled()
                                 ? "1"
                                 : "0";
            seen["gap"] = std::to_string(longestGap);
            std::ofstream(out + "/log.txt", std::ios::binary) << text;
            std::ofstream(out + "/ended") << now;
            state = Ended;
            return;
        }
        if (fault == "hang") return;  // the test ends the program
        // The job ended: a second more for the poll (at most one box for
        // the server's loss), then the operator cancels.
        if (++endedTicks < 15) return;
        std::ofstream(out + "/log.txt", std::ios::binary) << log();
        sheet->PressCancel();
        seen["worker"] = (job.page == 3 ? sheet->m_Advanced.HasWorker() : run->HasWorker()) ? "1" : "0";
        // The program goes on: the wizard opens again at its first page.
        frame->ShowDiagnostics(false);
        frame->ShowDiagnostics(true);
        seen["reopened"] = std::to_string(wizard->GetSheet()->GetActiveIndex());
        finish("done");
    });
    probe.start(100);
    // The detector gain calibration is offered from the Advanced view on.
    return app.Main({"-ShowTune", "-Advanced"});
}

// The tune program with -ShowTune, writing what its window shows every
// 200 ms to <out>/seen.txt (batches of scans shown, the rate pane, the
// lamp's state, whether the server is unavailable), until <out>/quit
// appears.
ZX_CHILD_MAIN(velorin_watch) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    const std::string out = args.at(0);
    zx::gui::ensureApplication("velorin");
    CVelorinApp app;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CMainFrame* frame = app.GetMainFrame();
        CVelorinView* view = frame ? frame->GetView() : nullptr;
        if (!view) return;
        frame->IdleUpdate();
        zx::gui::StatusBar* bar = frame->GetStatusBar();
        std::map<std::string, std::string> seen;
        seen["batches"] = std::to_string(view->GetBatchRepaints());
        seen["rate"] = bar->GetPaneText(bar->CommandToIndex(ID_INDICATOR_SPEED));
        seen["lamp"] = std::to_string(frame->GetAnimToolBar()->GetReadback()->GetState(0));
        seen["unavailable"] = view->IsServerUnavailable() ? "1" : "0";
        writeSeen(out + "/seen.txt", seen);
        if (std::filesystem::exists(out + "/quit")) {
            probe.stop();
            frame->CloseQuietly();
        }
    });
    probe.start(200);
    return app.Main({"-ShowTune"});
}

// ---- the jobs under faults ---------------------------------------------------------------------

// The processes on the calibrant instrument, and the tune program on a job.
class FaultProcesses : public shelltest::CalibrantTuneProcesses {
protected:
    std::string out() const { return dir_.path() + "/out"; }
    // Starts the tune program on the job; true once the job runs.
    bool startJob(const Job& job, const char* fault) {
        tune_ = zx::test::spawnChild("velorin_fault", {out(), std::to_string(job.index), fault});
        return zx::test::waitUntil([&] { return std::filesystem::exists(out() + "/running"); }, 150000);
    }
    // Waits for the program's end; its exit code, and how long it took.
    int waitForExit(std::chrono::milliseconds& took, int timeoutMs = 60000) {
        const auto start = std::chrono::steady_clock::now();
        const int code = zx::test::waitChild(tune_, timeoutMs);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        tune_ = -1;
        return code;
    }
    std::map<std::string, std::string> seen() const { return readSeen(out() + "/seen.txt"); }
    // Runs the job, kills the instrument once it runs (see "instrument") and
    // waits for the program's end: the job ended (on its page, its worker
    // gone), failedAfter ms after the kill.
    void killInstrumentDuring(const Job& job, DWORD& failedAfter) {
        ASSERT_TRUE(startJob(job, "instrument")) << diagnostics();
        const DWORD killedAt = zx::msg::tickCount();
        ::kill(device_, SIGKILL);
        zx::test::waitChild(device_, 10000);
        device_ = -1;
        std::chrono::milliseconds took{};
        EXPECT_EQ(waitForExit(took, 150000), 0) << diagnostics();
        const auto s = seen();
        ASSERT_EQ(s.count("end"), 1u);
        ASSERT_EQ(s.at("end"), "done") << pageLog();
        EXPECT_EQ(s.at("worker"), "0");
        failedAfter = DWORD(std::stoul(s.at("endedAt"))) - killedAt;
    }
    std::string boxesShown() const { return zx::test::readFile(out() + "/boxes.txt"); }
    // The boxes the program showed, one a line, but for the job's own
    // question before its injection.
    std::vector<std::string> boxLines() const {
        std::vector<std::string> lines;
        std::istringstream in(boxesShown());
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with("About to initiate injection sequence")) lines.push_back(line);
        return lines;
    }
    std::string pageLog() const { return zx::test::readFile(out() + "/log.txt"); }
    // The tune program's lines of a server error in the error log.
    size_t serverErrorLines() const {
        return occurrences(zx::test::readFile(zx::installDir() + "/XERROR.LOG"), "Autotune: instrument server error: ");
    }

    pid_t tune_ = -1;
};

class AKilledServer : public FaultProcesses, public ::testing::WithParamInterface<Job> {};

// Mended: the server killed while the job runs ends the job with one
// message on its page (no box per failed scan fetch, at most the poll's one
// box for the server's loss) and one line in the error log (its wind-down
// wrote one per call that failed), Cancel ends the job's worker at once, and
// the program stays usable: the wizard opens again and the program closes
// cleanly.
TEST_P(AKilledServer, EndsTheJobWithOneMessageAndTheProgramStaysUsable) {
    ASSERT_TRUE(startJob(GetParam(), "server")) << diagnostics();
    for (int pid : acqtest::serversOn(serverBus_->address())) ::kill(pid, SIGKILL);
    ::kill(server_, SIGKILL);
    zx::test::waitChild(server_, 10000);
    server_ = -1;
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took, 120000), 0) << boxesShown() << diagnostics();
    const auto s = seen();
    ASSERT_EQ(s.count("end"), 1u) << boxesShown();
    EXPECT_EQ(s.at("end"), "done") << pageLog() << boxesShown();
    const std::string log = pageLog();
    const char* error = GetParam().page == 3 ? "Server error, tune aborted: " : "Instrument server error: ";
    EXPECT_EQ(occurrences(log, error), 1u) << log;
    EXPECT_LE(occurrences(boxesShown(), "GetNextUploadDirtyScanEvent() failed"), 1u) << boxesShown();
    EXPECT_EQ(s.at("worker"), "0");
    EXPECT_EQ(s.at("reopened"), "0");
    EXPECT_EQ(serverErrorLines(), 1u) << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
}

INSTANTIATE_TEST_SUITE_P(Jobs, AKilledServer, ::testing::ValuesIn(kJobs),
                         [](const ::testing::TestParamInfo<Job>& info) { return std::string(info.param.name); });

class ClosingDuringAJob : public FaultProcesses,
                          public ::testing::WithParamInterface<std::tuple<Job, const char*>> {};

// Mended: closing the program while the job runs (the main window's close
// box, the tray's Exit, SIGTERM) stops the job and ends the program cleanly
// (exit code 0) within a few seconds.
TEST_P(ClosingDuringAJob, EndsTheProgramCleanlyAndPromptly) {
    const auto& [job, how] = GetParam();
    ASSERT_TRUE(startJob(job, how)) << diagnostics();
    if (std::string(how) == "sigterm") ::kill(tune_, SIGTERM);
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took), 0) << boxesShown() << diagnostics();
    EXPECT_LT(took.count(), 10000);
}

// Mended: SIGTERM while a box the job's worker asked for is up (the worker
// waits for it) ends the program cleanly and promptly; it used to wait for
// the worker while the worker waited for the box.
TEST_F(FaultProcesses, SigtermWhileTheJobsBoxIsUpEndsTheProgram) {
    ASSERT_TRUE(startJob(kJobs[1], "box")) << diagnostics();
    ::kill(tune_, SIGTERM);
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took), 0) << boxesShown() << diagnostics();
    EXPECT_LT(took.count(), 10000);
}

INSTANTIATE_TEST_SUITE_P(JobsAndWays, ClosingDuringAJob,
                         ::testing::Combine(::testing::ValuesIn(kJobs), ::testing::Values("close", "tray", "sigterm")),
                         [](const ::testing::TestParamInfo<std::tuple<Job, const char*>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// Mended: the instrument killed during a full autotune (the server still
// answers) fails the running stage within the capture's bound, with the
// reason on the page, instead of waiting without end; the job is cancelled
// and the program closes cleanly.
TEST_F(FaultProcesses, AKilledInstrumentFailsTheAutotuneStageWithinItsBound) {
    DWORD failedAfter = 0;
    ASSERT_NO_FATAL_FAILURE(killInstrumentDuring(kJobs[0], failedAfter));
    const std::string log = pageLog();
    EXPECT_EQ(occurrences(log, "No scan came from the instrument for "), 1u) << log;
    EXPECT_NE(log.find("Autotune has failed!"), std::string::npos) << log;
    // The capture's bound (with scans of at most a few seconds), and one
    // auto mode's read-back wait (10 s) that the stage may be in first.
    EXPECT_LT(failedAfter, CAutotuneRun::kCaptureMarginMs + 30000) << log;
}

// Mended: the instrument killed while the detector gain worker counts
// ions ends the run within the bound of the other stages' captures (two
// scan cycles of its method, 1 s scans, and the capture's margin), saying
// so with the reason; it used to try for a count of fetches (108 s).
TEST_F(FaultProcesses, AKilledInstrumentEndsTheDetectorGainsIonCountingWithinTheCaptureBound) {
    DWORD failedAfter = 0;
    ASSERT_NO_FATAL_FAILURE(killInstrumentDuring(kJobs[2], failedAfter));
    const std::string log = pageLog();
    EXPECT_NE(log.find("No scan event is availble for ion counting\r\nNo scan came from the instrument for 12.0 s "
                       "(the method scans for 1.0 s): the instrument does not answer."),
              std::string::npos)
        << log;
    EXPECT_LT(failedAfter, CAutotuneRun::kCaptureMarginMs + 2000 + 5000) << log;
}

// ---- a server that hangs ------------------------------------------------------------------------

// The processes with the server stopped (SIGSTOP) for a while during a job.
class AStoppedServer : public FaultProcesses {
protected:
    void TearDown() override {
        resumeServer();
        FaultProcesses::TearDown();
    }
    void stopServer() {
        ASSERT_EQ(::kill(server_, SIGSTOP), 0);
        stopped_ = true;
    }
    void resumeServer() {
        if (stopped_) ::kill(server_, SIGCONT);
        stopped_ = false;
    }
    // The longest the program's event loop did not answer while the job ran
    // (ms).
    long longestGap() const { return std::atol(zx::test::readFile(out() + "/gap").c_str()); }
    static std::string noticeLine() {
        std::string text = CMSIOHelper::kNotAnsweringText;
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        return text;
    }
    bool stopped_ = false;
};

// Mended: the server stopped for 15 s during a Full System Autotune: the
// job waits for it and goes on to pass (its captures do not count the
// server's pause as the instrument's silence, and no call of the job's
// waits less than its deadline); the window answers within about a second
// throughout; the program says once that the server does not answer, and
// shows no failure box for it.
TEST_F(AStoppedServer, FifteenSecondsDuringAFullSystemAutotuneTheJobGoesOnAndPasses) {
    ASSERT_TRUE(startJob(kJobs[0], "pause")) << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stopServer();
    std::this_thread::sleep_for(std::chrono::seconds(15));
    resumeServer();
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took, 400000), 0) << boxesShown() << diagnostics();
    const auto s = seen();
    ASSERT_EQ(s.count("end"), 1u) << boxesShown();
    ASSERT_EQ(s.at("end"), "done") << pageLog() << boxesShown();
    const std::string log = pageLog();
    EXPECT_NE(log.find(std::string(autotune::StageStatusText(autotune::STAGE_AUTOTUNE_SUCCESSFUL))), std::string::npos)
        << log << diagnostics();
    EXPECT_EQ(s.at("finish"), "1");
    EXPECT_EQ(log.find("No scan came from the instrument"), std::string::npos) << log;
    EXPECT_LT(longestGap(), 2000) << "the window did not answer for " << longestGap() << " ms";
    EXPECT_EQ(boxLines(), std::vector<std::string>{noticeLine()});
}

// Mended: the server stopped for good (over a minute) during a Full System
// Autotune: the job fails once the server has not answered for a job's call
// deadline, naming the server, not the instrument, with one line in the
// error log (its wind-down wrote one per call that failed); the window
// answers within about a second throughout; and SIGTERM, the server still
// stopped, ends the program within a few seconds.
TEST_F(AStoppedServer, OverAMinuteTheJobFailsNamingTheServerAndSigtermStillEndsTheProgram) {
    ASSERT_TRUE(startJob(kJobs[0], "hang")) << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stopServer();
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(zx::test::waitUntil([&] { return std::filesystem::exists(out() + "/ended"); }, 120000))
        << boxesShown() << diagnostics();
    const auto failedAfter = std::chrono::steady_clock::now() - stoppedAt;
    EXPECT_GE(failedAfter, std::chrono::seconds(CMSIOHelper::kJobCallTimeoutMs / 1000 - 1));
    const std::string log = pageLog();
    // (Either the call under way or the capture gave up first.)
    const bool named = log.find("The instrument server did not answer within ") != std::string::npos ||
                       log.find("The instrument server has not answered for ") != std::string::npos;
    EXPECT_TRUE(named) << log;
    EXPECT_NE(log.find(std::string(autotune::StageStatusText(autotune::STAGE_AUTOTUNE_FAILED))), std::string::npos)
        << log;
    EXPECT_EQ(log.find("No scan came from the instrument"), std::string::npos) << log;
    EXPECT_LT(longestGap(), 2000) << "the window did not answer for " << longestGap() << " ms";

    const pid_t tune = tune_;
    ::kill(tune, SIGTERM);
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took, 60000), 0);
    EXPECT_LT(took.count(), 8000);
    EXPECT_EQ(boxLines(), std::vector<std::string>{noticeLine()});
    EXPECT_EQ(serverErrorLines(), 1u) << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
}

// Mended: the main window closed while a job waits for a server that hangs
// asks its question (about the changes not saved, from what the server last
// answered) within a few seconds and the program ends; it used to wait for
// the job's calls to time out, one after the other.
TEST_F(AStoppedServer, ClosingDuringAJobAsksItsQuestionWithinSecondsAndEnds) {
    ASSERT_TRUE(startJob(kJobs[1], "hang-close")) << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stopServer();
    std::ofstream(out() + "/stopped") << "stopped";
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took, 60000), 0) << boxesShown();
    ASSERT_TRUE(std::filesystem::exists(out() + "/closing"));
    const DWORD closing = DWORD(std::stoul(zx::test::readFile(out() + "/closing")));
    // (It ended took after the test began to wait, about 3 s before the close.)
    EXPECT_LT(long(took.count()), 3000 + 8000) << "closed at " << closing;
    const std::vector<std::string> boxes = boxLines();
    std::string question = shelltest::exitSaveQuestion();
    for (char& c : question)
        if (c == '\n') c = ' ';
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), question), boxes.end()) << boxesShown();
}

// ---- a full disk under a calibration ---------------------------------------------------------

// The processes with the server's disk full for the raw files (the
// calibration's data folder): the test's own preloaded library refuses
// every write there past a budget of bytes, as a full disk does.
// What the disk takes before it is full: nothing (the raw file cannot be
// made), or a megabyte (the first acquisition fills it, early).
struct DiskRoom {
    const char* name;
    long long bytes;
};
void PrintTo(const DiskRoom& room, std::ostream* os) { *os << room.name; }

class AFullDisk : public FaultProcesses, public ::testing::WithParamInterface<DiskRoom> {
protected:
    void SetUp() override {
        FaultProcesses::SetUp();
        if (HasFatalFailure()) return;
        // Acquisitions long enough for the disk to fill early in the first
        // (writing one takes some 5 MB then, making its file about 0.3 MB).
        autotune_.Write("AutoCalScanHiTime", 1.5);
        calibration_.Write("RTEnd", 1.5);
    }
    std::vector<std::string> serverCommand() override {
        std::vector<std::string> command = {dir_.path() + "/server.log", "/usr/bin/env",
                                            "ZORVEX_TEST_FULL_FOLDER=" + zx::installDir() + "/cali/data",
                                            "ZORVEX_TEST_FULL_BYTES=" + std::to_string(GetParam().bytes)};
        for (const std::string& entry : zx::test::preloadEnvironment(bin("libvelorin_test_fulldisk.so")))
            command.push_back(entry);
        command.push_back(bin("acqhost"));
        command.push_back("--link=client");
        return command;
    }
};

// Mended: a full disk under a Mass Scale Calibration ends the job at the
// first raw file that cannot be made or written, saying why: one box and
// one line in the error log (the server's), the page naming the file; no
// further pass, no reinjection and no advice about the calibrant's flow.
TEST_P(AFullDisk, EndsTheCalibrationAtTheFirstRawFileThatCannotBeWritten) {
    ASSERT_TRUE(startJob(kJobs[1], "disk")) << diagnostics();
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took, 240000), 0) << boxesShown() << diagnostics();
    const auto s = seen();
    ASSERT_EQ(s.count("end"), 1u) << boxesShown();
    ASSERT_EQ(s.at("end"), "done") << pageLog() << boxesShown() << diagnostics();
    const std::string log = pageLog();
    EXPECT_EQ(occurrences(log, "The acquisition into " + zx::installDir() + "/cali/data/"), 1u) << log;
    EXPECT_EQ(occurrences(log, " ended without its raw file: the instrument server could not make or write it (its "
                               "message says why)."),
              1u)
        << log << boxesShown() << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    // One pass only: its acquisition was begun once, and said running at
    // most once. (The server makes the file as the acquisition is set
    // running, and ends it when it cannot: that may come before the job
    // has read the instrument running, which then is never said.)
    EXPECT_EQ(occurrences(log, std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_INITIALIZING))), 1u)
        << log;
    EXPECT_LE(occurrences(log, std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_IN_PROGRESS))), 1u)
        << log;
    EXPECT_NE(log.find(std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_FAILED))), std::string::npos)
        << log;
    EXPECT_EQ(log.find(autotune::AdviceText(autotune::Advice::Calibration)), std::string::npos) << log;
    const std::vector<std::string> boxes = boxLines();
    EXPECT_LE(boxes.size(), 1u) << boxesShown();
    const std::string errors = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    if (GetParam().bytes > 0) {
        ASSERT_EQ(boxes.size(), 1u) << boxesShown();
        EXPECT_NE(boxes[0].find("No space left on device"), std::string::npos) << boxes[0];
        EXPECT_EQ(occurrences(errors, "No space left on device"), 1u) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, AFullDisk, ::testing::Values(DiskRoom{"Made", 0}, DiskRoom{"Written", 1000000}),
                         [](const ::testing::TestParamInfo<DiskRoom>& info) { return std::string(info.param.name); });

// ---- the live display while the instrument and the server go and come back -----------------

// Mended: a lost instrument is shown (the rate pane "Unavailable", the lamp
// back to "Establishing instrument comms..."), not left on its last values,
// and comes back with the instrument; after the server was killed and
// started again the program connects to the new server and shows its scans,
// without being started again.
class LiveDisplay : public shelltest::TuneProcesses {};

TEST_F(LiveDisplay, FollowsTheInstrumentAndTheServerGoingAndComingBack) {
    const std::string out = dir_.path() + "/out";
    const pid_t tune = zx::test::spawnChild("velorin_watch", {out});
    auto seen = [&] { return readSeen(out + "/seen.txt"); };
    auto live = [&](int moreThan) {
        const auto s = seen();
        return s.count("batches") && std::stoi(s.at("batches")) > moreThan &&
               s.at("rate").find(" bytes/sec") != std::string::npos &&
               s.at("lamp") != std::to_string(CTuneDigiReadback::kNoReadback) && s.at("unavailable") == "0";
    };
    auto batches = [&] { return std::stoi(seen().at("batches")); };
    auto lost = [&] {
        const auto s = seen();
        return s.count("rate") && s.at("rate") == "Unavailable" &&
               s.at("lamp") == std::to_string(CTuneDigiReadback::kNoReadback);
    };
    ASSERT_TRUE(zx::test::waitUntil([&] { return live(2); }, 60000)) << zx::test::readFile(out + "/seen.txt");

    // The instrument goes, and comes back.
    ::kill(device_, SIGKILL);
    zx::test::waitChild(device_, 10000);
    EXPECT_TRUE(zx::test::waitUntil(lost, 30000)) << zx::test::readFile(out + "/seen.txt");
    EXPECT_EQ(seen().at("unavailable"), "0");  // the server still answers
    device_ = startLogged(deviceCommand());
    int before = batches();
    EXPECT_TRUE(zx::test::waitUntil([&] { return live(before + 2); }, 60000))
        << zx::test::readFile(out + "/seen.txt") << zx::test::readFile(dir_.path() + "/server.log");

    // The server goes, and the user starts it again.
    for (int pid : acqtest::serversOn(serverBus_->address())) ::kill(pid, SIGKILL);
    ::kill(server_, SIGKILL);
    zx::test::waitChild(server_, 10000);
    EXPECT_TRUE(zx::test::waitUntil([&] { return seen().at("unavailable") == "1" && lost(); }, 30000))
        << zx::test::readFile(out + "/seen.txt");
    // Nothing starts a server meanwhile.
    ::usleep(1500 * 1000);
    EXPECT_TRUE(acqtest::serversOn(serverBus_->address()).empty());
    server_ = startLogged({dir_.path() + "/server2.log", bin("acqhost"), "--link=client"});
    before = batches();
    EXPECT_TRUE(zx::test::waitUntil([&] { return live(before + 2); }, 60000))
        << zx::test::readFile(out + "/seen.txt") << zx::test::readFile(dir_.path() + "/server2.log");

    std::ofstream(out + "/quit") << "quit";
    EXPECT_EQ(zx::test::waitChild(tune, 30000), 0);
}

}  // namespace
