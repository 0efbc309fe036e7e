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
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <mutex>

#include "acqhost/app/tests/server_client.h"
#include "instlink/SharedSettings.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/testing/CrossClock.h"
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
// (the test kills the instrument once the resolution tune runs), "close"
// (the main window's close box),
// "tray" (the tray's Exit), "sigterm" (the test sends it). Once the
// instrument is up it starts the job; once the job runs it writes
// <out>/running (and for "close" and "tray" ends the program so). For
// "server" and "instrument" it waits for the job's end on its page, writes
// the page's log, presses Cancel, opens the wizard again and closes.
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
            if (fault == "instrument") {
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
            const std::string text = log();
            const bool ended = job.page == 3 ? text.find("tune aborted") != std::string::npos ||
                                                   text.find("No scan event is availble") != std::string::npos
                                             : text.find("Select 'Cancel'") != std::string::npos;
            if (!ended) return;
            seen["endedAt"] = std::to_string(zx::msg::tickCount());
            state = Ended;
            return;
        }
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
    std::string boxesShown() const { return zx::test::readFile(out() + "/boxes.txt"); }
    std::string pageLog() const { return zx::test::readFile(out() + "/log.txt"); }

    pid_t tune_ = -1;
};

class AKilledServer : public FaultProcesses, public ::testing::WithParamInterface<Job> {};

// Mended: the server killed while the job runs ends the job with one
// message on its page (no box per failed scan fetch, at most the poll's one
// box for the server's loss), Cancel ends the job's worker at once, and the
// program stays usable: the wizard opens again and the program closes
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
    ASSERT_TRUE(startJob(kJobs[0], "instrument")) << diagnostics();
    const DWORD killedAt = zx::msg::tickCount();
    ::kill(device_, SIGKILL);
    zx::test::waitChild(device_, 10000);
    device_ = -1;
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(took, 150000), 0) << diagnostics();
    const auto s = seen();
    ASSERT_EQ(s.count("end"), 1u);
    ASSERT_EQ(s.at("end"), "done") << pageLog();
    const std::string log = pageLog();
    EXPECT_EQ(occurrences(log, "No scan came from the instrument for "), 1u) << log;
    EXPECT_NE(log.find("Autotune has failed!"), std::string::npos) << log;
    // The capture's bound (with scans of at most a few seconds), and one
    // auto mode's read-back wait (10 s) that the stage may be in first.
    const DWORD failedAfter = DWORD(std::stoul(s.at("endedAt"))) - killedAt;
    EXPECT_LT(failedAfter, CAutotuneRun::kCaptureMarginMs + 30000) << log;
    EXPECT_EQ(s.at("worker"), "0");
}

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
    device_ = zx::test::spawnChild("logged_program", deviceCommand());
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
    server_ = zx::test::spawnChild("logged_program", {dir_.path() + "/server2.log", bin("acqhost"), "--link=client"});
    before = batches();
    EXPECT_TRUE(zx::test::waitUntil([&] { return live(before + 2); }, 60000))
        << zx::test::readFile(out + "/seen.txt") << zx::test::readFile(dir_.path() + "/server2.log");

    std::ofstream(out + "/quit") << "quit";
    EXPECT_EQ(zx::test::waitChild(tune, 30000), 0);
}

}  // namespace
