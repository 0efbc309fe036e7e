// The tune program closed while a host run holds the instrument, and
// started again: three programs as a lab runs them (the calibrant
// instrument, the server on the "Client" link, the tune program offscreen
// as a process of its own) and the host program zorvex-host.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/autotune/testing/CrossClock.h"
#include "velorin/autotune/tests/TuneFileSettings.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/StartUp.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/tests/tune_processes.h"

namespace {

constexpr const char* kToldText = "The operator's tune and the settings the last job changed are back on the instrument.";

// The tune program. Args: the folder for what it saw, and "job" or
// "again". ("job") Once the instrument is up the operator saves the tune
// into the current tune file (a copy in operator.tune), changes it without
// saving and switches the source off; it notes what the instrument and
// the window hold (before.tune and the "before" entries), and runs a Mass
// Scale Calibration through the wizard. Once the calibration acquires it
// writes "acquiring" (the test's host run comes then); when the server's
// box asks it to exit it answers OK and closes the main window with the
// close box, as the box says (No to saving). ("again") Once it is told that
// the last job's values are back, it notes what the instrument and the
// window hold (after.tune and the "after" entries); then a host run whose
// preparation fails (its raw file cannot be created) comes: once the host
// has ended, and the window's title and Operate are as noted, it notes them
// again (failed.tune and the "failed" entries) and closes. Every box is written down
// (boxes.txt) and answered OK (No to saving).
ZX_CHILD_MAIN(velorin_takeover) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    const std::string out = args.at(0);
    const bool again = args.at(1) == "again";
    const std::string seenFile = out + (again ? "/again.txt" : "/job.txt");
    zx::gui::ensureApplication("velorin");
    std::map<std::string, std::string> seen;
    std::ofstream boxes(out + (again ? "/boxes-again.txt" : "/boxes.txt"));
    bool refused = false, told = false;
    const zx::gui::AnswerHook answers = [&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind != zx::gui::Prompt::Kind::MessageBox) return std::nullopt;
        boxes << p.text << "\n----\n";
        boxes.flush();
        if (p.text.rfind(kAcquisitionRefusedText, 0) == 0) refused = true;
        if (p.text.rfind(kToldText, 0) == 0) {
            told = true;
            std::string flat = p.text;
            std::replace(flat.begin(), flat.end(), '\n', ' ');
            seen["told"] = flat;
        }
        const bool saveQuestion = p.text.find("Do you want to save the changes") != std::string::npos;
        return zx::gui::Answer::with(saveQuestion ? zx::gui::IDNO : zx::gui::IDOK);
    };
    CCrossClock clock;
    CVelorinApp app;
    app.SetEngineClock(&clock);
    // What the instrument and the window hold.
    auto note = [&](CMainFrame* frame, const std::string& when) {
        shelltest::noteOperatorsInstrument(seen, frame->GetWindowText(), out, when);
    };
    enum { Instrument, Running, Acquiring, Closing } state = Instrument;
    pid_t failingHost = -1;
    bool failingEnded = false;
    int polls = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CMainFrame* frame = app.GetMainFrame();
        if (!frame) return;
        zx::gui::setAnswerHook(answers);
        auto end = [&](const std::string& why) {
            probe.stop();
            seen["end"] = why;
            shelltest::writeSeen(seenFile, seen);
            frame->OnClose();  // the window's close box
        };
        if (++polls > 1200) return end("timeout");  // 120 s
        IMSIOHelper& link = MSIOHelper();
        if (again) {
            if (!told) return;
            if (failingHost < 0) {
                try {
                    note(frame, "after");
                } catch (const std::exception& e) {
                    seen["after error"] = e.what();
                }
                // A host run whose preparation fails.
                failingHost = zx::startProgram({shelltest::bin("zorvex-host"), "--raw",
                                                zx::installDir() + "/data/blocked/host.raw", "--method",
                                                zx::installDir() + "/methods/demo.meth"},
                                               {}, out + "/failing.log");
                return;
            }
            const std::string title = frame->GetWindowText();
            int status = 0;
            if (!failingEnded && ::waitpid(failingHost, &status, WNOHANG) == failingHost) failingEnded = true;
            double operate = -1;
            try {
                MSIOHelper().GetControlBlockValue(0, CBOperate, operate);
            } catch (const std::exception&) {
            }
            if (failingEnded && title == seen["after title"] &&
                zx::cformat("%g", operate) == seen["after operate"]) {
                note(frame, "failed");
                return end("done");
            }
            return;
        }
        auto* wizard = dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame());
        if (!wizard) return end("no wizard");
        if (state == Instrument) {
            try {
                double vacuum = 0;
                link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
                if (vacuum != 3) return;
                link.SetControlBlockValue(0, MCBHMResMidPoint, calibrant::DeviceModel({}).hmOptimum);
                std::string tuneFile;
                CMSStrings::GetDefaultStorage(tuneFile);
                link.ExportTuneFile(tuneFile);
                link.SetModifiedFlag(false);
                std::filesystem::copy_file(zx::mapPath(tuneFile), out + "/operator.tune",
                                           std::filesystem::copy_options::overwrite_existing);
                double cone = 0;
                link.GetControlBlockValue(0, CBLCConeDAC, cone);
                link.SetControlBlockValue(0, CBLCConeDAC, cone == 60 ? 65 : 60);
                link.SetModifiedFlag(true);  // as the window's edit marks it
                link.SetControlBlockValue(0, CBOperate, 0);
                link.SetControlBlockValue(0, CBLCNitrogen, 0);
                // (The document's title on the frame, as the upkeep gives it.)
                frame->IdleUpdate();
                note(frame, "before");
            } catch (const std::exception&) {
                return;
            }
            shelltest::writeSeen(seenFile, seen);
            frame->ShowDiagnostics(true);
            CDiagnosticsSheet* sheet = wizard->GetSheet();
            qobject_cast<QAbstractButton*>(zx::gui::findControl(&sheet->m_Main, CDiagPageMain::IDC_CALIBRATION))
                ->click();
            sheet->PressNext();
            state = Running;
            return;
        }
        if (state == Running) {
            const std::string& log = wizard->GetSheet()->m_Calibration.LogText();
            if (log.find(std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_IN_PROGRESS))) ==
                std::string::npos)
                return;
            seen["acquiring"] = "1";
            shelltest::writeSeen(seenFile, seen);
            state = Acquiring;
            return;
        }
        if (state == Acquiring && refused) {
            state = Closing;
            seen["refused"] = "1";
            end("closing");
        }
    });
    probe.start(100);
    return app.Main({"-ShowTune"});
}

// The tune program's processes on the calibrant instrument, and the host
// program.
class ATakeOver : public shelltest::CalibrantTuneProcesses {
protected:
    std::string out() const { return dir_.path() + "/out"; }
    std::string errorLog() const { return zx::test::readFile(zx::installDir() + "/XERROR.LOG"); }
};

}  // namespace

// Mended: the server's box during a job's take-over ("... Exit Tune and
// Acquisition will continue.") led the operator into a trap: the tune
// window closed, the job's put-back was dropped, and the program started
// again showed the job's settings (the calibration's scan event, Operate
// and Nitrogen Gas on) with no word. Sound behaviour: the put-back is kept
// while it waits; the host run starts once the window has closed and runs
// to its end; the program's next start makes the put-back once no host run
// holds the instrument and says so (a box, the error log): the instrument
// holds every value it had before the job (the operator's tune with its
// unsaved changes and the modified flag, the switches, the acquisition
// file name) and the window's title names the operator's tune file.
TEST_F(ATakeOver, ThePutBackTheProgramsEndLeftUndoneIsMadeByItsNextStartAndSaidSo) {
    std::string demo;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-demo") + "' --analysis-time 0.05 2>&1", &demo), 0) << demo;
    const pid_t first = zx::test::spawnChild("velorin_takeover", {out(), "job"});
    ASSERT_TRUE(zx::test::waitUntil([&] { return shelltest::readSeen(out() + "/job.txt").count("acquiring") == 1; },
                                    120000))
        << diagnostics();
    // The host run comes while the calibration acquires; it waits for the
    // tune program, which is asked to exit.
    const std::string raw = zx::installDir() + "/data/host.raw";
    const std::string hostLog = dir_.path() + "/host.log";
    const pid_t host = zx::startProgram(
        {bin("zorvex-host"), "--raw", raw, "--method", zx::installDir() + "/methods/demo.meth", "--timeout", "120"}, {},
        hostLog);
    ASSERT_GT(host, 0);
    EXPECT_EQ(zx::test::waitChild(first, 180000), 0) << diagnostics();
    const std::map<std::string, std::string> before = shelltest::readSeen(out() + "/job.txt");
    ASSERT_EQ(before.count("end"), 1u) << diagnostics();
    ASSERT_EQ(before.at("end"), "closing") << zx::test::readFile(out() + "/boxes.txt");
    // The run starts once the window has closed, and ends.
    EXPECT_EQ(zx::test::waitChild(host, 120000), 0) << zx::test::readFile(hostLog);
    std::ofstream(zx::installDir() + "/data/blocked") << "not a folder";
    const std::string record = zx::mapPath(autotune::PendingPutBackPath());
    EXPECT_TRUE(std::filesystem::exists(record));
    const std::string copy = zx::mapPath(autotune::OperatorTuneCopyPath());
    EXPECT_NE(errorLog().find("Autotune: the program ended before the host run did: its next start puts the "
                              "operator's tune (kept in " +
                              copy + ")"),
              std::string::npos)
        << errorLog();

    const pid_t second = zx::test::spawnChild("velorin_takeover", {out(), "again"});
    EXPECT_EQ(zx::test::waitChild(second, 180000), 0) << diagnostics();
    const std::map<std::string, std::string> after = shelltest::readSeen(out() + "/again.txt");
    ASSERT_EQ(after.count("end"), 1u) << diagnostics();
    ASSERT_EQ(after.at("end"), "done") << zx::test::readFile(out() + "/boxes-again.txt");
    EXPECT_NE(after.at("told").find(copy), std::string::npos) << after.at("told");
    // As before the job, and after a host preparation that failed.
    for (const char* when : {"after ", "failed "})
        for (const char* value :
             {"operate", "nitrogen", "reservoir", "flow", "mode", "acquisition file", "modified", "title", "exported"}) {
            SCOPED_TRACE(std::string(when) + value);
            ASSERT_EQ(before.count(std::string("before ") + value), 1u);
            ASSERT_EQ(after.count(when + std::string(value)), 1u);
            EXPECT_EQ(after.at(when + std::string(value)), before.at(std::string("before ") + value));
        }
    EXPECT_EQ(before.at("before operate"), "0");
    EXPECT_EQ(before.at("before modified"), "1");
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    EXPECT_EQ(after.at("after title").rfind(zx::mapPath(tuneFile), 0), 0u) << after.at("after title");
    const tunefile::Settings was = tunefile::Read(out() + "/before.tune");
    for (const char* when : {"/after.tune", "/failed.tune"}) {
        const tunefile::Settings is = tunefile::Read(out() + when);
        EXPECT_TRUE(was == is) << when << "\n" << tunefile::Differences(was, is);
    }
    EXPECT_NE(zx::test::readFile(out() + "/failing.log").find("the server reports ERROR"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(record));
    const std::string log = errorLog();
    EXPECT_NE(log.find("Autotune: the program's last end left a job's put-back undone: it is made once no host run "
                       "holds the instrument; the operator's tune is kept in " +
                       copy + "."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Autotune: no host run holds the instrument (the program's last end left the put-back "
                       "undone): the operator's tune and the settings the job changed are back on the instrument."),
              std::string::npos)
        << log;
}
