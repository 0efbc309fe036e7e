// A job's put-back after a host run took the instrument, as a lab meets it:
// three programs (the calibrant instrument, the server on the "Client"
// link, the tune program offscreen as a process of its own) and the host
// program zorvex-host. Nobody presses anything once the job has said the
// take-over; the operator follows the advice of a box.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "tunecal/AutotuneTables.h"
#include "velorin/autotune/Holder.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/autotune/testing/CrossClock.h"
#include "velorin/autotune/tests/TuneFileSettings.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/StartUp.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"
#include "velorin/shell/tests/tune_processes.h"

namespace {

const char* const kBackOnThePage =
    "Your tune and the settings the job changed are back on the instrument: the host run has ended.";

// What the instrument and the window hold (the title after the upkeep).
void note(std::map<std::string, std::string>& seen, CMainFrame* frame, const std::string& out,
          const std::string& when) {
    frame->IdleUpdate();
    shelltest::noteOperatorsInstrument(seen, frame->GetWindowText(), out, when);
}

// The job's page and its log.
CDiagPageFullAutotune* runPage(CDiagnosticsSheet* sheet, const std::string& job) {
    return job == "autotune" ? &sheet->m_FullAutotune : &sheet->m_Calibration;
}
std::string pageLog(CDiagnosticsSheet* sheet, const std::string& job) {
    return job == "detector" ? sheet->m_Advanced.LogText() : runPage(sheet, job)->LogText();
}

// The tune program. Args: the folder for what it saw, and the job:
// "autotune" (Full System Autotune), "calibration" (Mass Scale
// Calibration), "detector" (Detector Gain Calibration) or "advice".
//
// A job: once the instrument is up the operator saves the tune into the
// current tune file, changes it without saving and switches the source off;
// the program notes what the instrument and the window hold ("before"), and
// runs the job through the wizard. Once the job runs (the autotune's deep
// tune, the calibration's first acquisition, the detector gain
// calibration's baseline) it writes "reached" (the test's host run comes
// then). Once the job's page has said the take-over and that the put-back
// waits for the run's end, and the window shows the run's method, it notes
// the title and whether the job's page is up ("held") and writes it (the
// test then ends the host). Nobody presses anything: once the page says the
// values are back, the program notes what the instrument and the window
// hold ("after"), writes the page's log (page.txt) and closes its window
// with the close box (No to saving).
//
// "advice": the program starts with a put-back record that cannot be read
// (the test writes it); its box advises a file to open. Once the instrument
// is up the operator opens that file (File > Open), changes the tune
// without saving and runs a Mass Scale Calibration; once its first
// acquisition runs (the job kept the operator's tune in its own copy) the
// operator presses Cancel, and closes the window (No to saving).
//
// Every box is written down (boxes.txt; those the program's start answered
// before the test's answers were in place go to the standard error,
// tune.log) and answered OK (No to saving).
ZX_CHILD_MAIN(velorin_putback) {
    const std::string out = args.at(0);
    const std::string job = args.at(1);
    const bool advice = job == "advice";
    if (!std::freopen((out + "/tune.log").c_str(), "a", stderr)) return 126;
    SetHostProcessRoleOverride(kRoleTuneProgram);
    zx::gui::ensureApplication("velorin");
    std::map<std::string, std::string> seen;
    std::ofstream boxes(out + "/boxes.txt");
    std::string advised;  // the file the start's box says to open
    const zx::gui::AnswerHook answers = [&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind == zx::gui::Prompt::Kind::FileOpen) return zx::gui::Answer::with(zx::gui::IDOK, advised);
        if (p.kind != zx::gui::Prompt::Kind::MessageBox) return std::nullopt;
        boxes << p.text << "\n----\n";
        boxes.flush();
        const bool saveQuestion = p.text.find("Do you want to save the changes") != std::string::npos;
        return zx::gui::Answer::with(saveQuestion ? zx::gui::IDNO : zx::gui::IDOK);
    };
    CCrossClock clock;
    CVelorinApp app;
    app.SetEngineClock(&clock);
    enum { Instrument, Running, Reached, Held, Cancelled } state = Instrument;
    int polls = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CMainFrame* frame = app.GetMainFrame();
        if (!frame) return;
        zx::gui::setAnswerHook(answers);
        auto end = [&](const std::string& why) {
            probe.stop();
            seen["end"] = why;
            shelltest::writeSeen(out + "/seen.txt", seen);
            frame->OnClose();  // the window's close box
        };
        if (++polls > 2400) return end("timeout");  // 240 s
        auto* wizard = dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame());
        if (!wizard) return end("no wizard");
        CDiagnosticsSheet* sheet = wizard->GetSheet();
        IMSIOHelper& link = MSIOHelper();
        if (state == Instrument) {
            if (advice) {
                // The advice, wherever the box was answered.
                const std::string said =
                    zx::test::readFile(out + "/boxes.txt") + zx::test::readFile(out + "/tune.log");
                const std::string from = "is kept in ", to = ", a copy that no job writes";
                const size_t at = said.find(to);
                const size_t start = at == std::string::npos ? at : said.rfind(from, at);
                if (start == std::string::npos) return;
                advised = said.substr(start + from.size(), at - start - from.size());
                seen["advised"] = advised;
            }
            try {
                double vacuum = 0;
                link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
                if (vacuum != 3) return;
                if (advice) {
                    if (seen.count("opened") == 0) {
                        frame->SendMessage(zx::gui::WM_COMMAND, ID_FILE_OPEN_TUNE);  // File > Open
                        seen["opened"] = CVelorinView::CurrentTuneFile();
                    }
                } else {
                    link.SetControlBlockValue(0, MCBHMResMidPoint, calibrant::DeviceModel({}).hmOptimum);
                    std::string tuneFile;
                    CMSStrings::GetDefaultStorage(tuneFile);
                    link.ExportTuneFile(tuneFile);
                    link.SetModifiedFlag(false);
                }
                // A change the operator has not saved, the source off.
                double cone = 0;
                link.GetControlBlockValue(0, CBLCConeDAC, cone);
                link.SetControlBlockValue(0, CBLCConeDAC, cone == 60 ? 65 : 60);
                link.SetModifiedFlag(true);  // as the window's edit marks it
                link.SetControlBlockValue(0, CBOperate, 0);
                link.SetControlBlockValue(0, CBLCNitrogen, 0);
                if (!advice) note(seen, frame, out, "before");
            } catch (const std::exception& e) {
                seen["instrument error"] = e.what();
                return;
            }
            shelltest::writeSeen(out + "/seen.txt", seen);
            frame->ShowDiagnostics(true);
            sheet = wizard->GetSheet();
            sheet->m_Advanced.SetWorkerClock(&clock);
            const int choice = job == "autotune"   ? CDiagPageMain::IDC_FULL
                               : job == "detector" ? CDiagPageMain::IDC_DETECTOR
                                                   : CDiagPageMain::IDC_CALIBRATION;
            qobject_cast<QAbstractButton*>(zx::gui::findControl(&sheet->m_Main, choice))->click();
            sheet->PressNext();
            if (job == "detector") sheet->PressNext();  // the page waits for Next to start
            state = Running;
            return;
        }
        const std::string log = pageLog(sheet, advice ? "calibration" : job);
        if (state == Running) {
            const std::string runs =
                job == "autotune"   ? std::string(autotune::StageStatusText(autotune::STAGE_DEEP_TUNE_IN_PROGRESS))
                : job == "detector" ? std::string("Capturing baseline noise")
                                    : std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_IN_PROGRESS));
            if (log.find(runs) == std::string::npos) return;
            if (advice) {
                state = Cancelled;
                sheet->PressCancel();
                return end("cancelled");
            }
            seen["reached"] = "1";
            shelltest::writeSeen(out + "/seen.txt", seen);
            state = Reached;
            return;
        }
        if (state == Reached) {
            frame->IdleUpdate();
            const std::string title = frame->GetWindowText();
            if (log.find(autotune::InstrumentTakenText()) == std::string::npos ||
                log.find(autotune::PutBackAfterTheRunText()) == std::string::npos ||
                title.find("/methods/demo.tune, waiting for Tune to exit") == std::string::npos)
                return;
            seen["held title"] = title;
            seen["held page up"] = frame->JobRuns() ? "1" : "0";
            seen["held"] = "1";
            shelltest::writeSeen(out + "/seen.txt", seen);
            state = Held;
            return;
        }
        if (state == Held) {
            // Nobody acts: the put-back comes by itself.
            if (log.find(kBackOnThePage) == std::string::npos) return;
            try {
                note(seen, frame, out, "after");
            } catch (const std::exception& e) {
                seen["after error"] = e.what();
            }
            seen["after page up"] = frame->JobRuns() ? "1" : "0";
            std::ofstream(out + "/page.txt", std::ios::binary) << log;
            return end("done");
        }
    });
    probe.start(100);
    return app.Main({"-ShowTune"});
}

class APutBack : public shelltest::CalibrantTuneProcesses {
protected:
    std::string out() const { return dir_.path() + "/out"; }
    std::string errorLog() const { return zx::test::readFile(zx::installDir() + "/XERROR.LOG"); }
    std::map<std::string, std::string> seen() const { return shelltest::readSeen(out() + "/seen.txt"); }
    std::string said() const {
        return "\n--- boxes\n" + zx::test::readFile(out() + "/boxes.txt") + "\n--- tune program\n" +
               zx::test::readFile(out() + "/tune.log") + diagnostics();
    }
};

class APutBackAfterATakeOver : public APutBack, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// Mended: after a host run took the instrument from a Full System Autotune
// or a Mass Scale Calibration, the job's settings stayed on the instrument
// after the run until the operator pressed Cancel, under the title of the
// operator's tune file, and the Cancel's put-back said nothing in the error
// log; while the failed job's page was up and the run held the instrument,
// the title named the operator's tune file or the autotune method. Sound
// behaviour, in every job (Detector Gain Calibration did so already): the
// title names the run's method while the run holds the instrument, the
// page still up; once the run has ended the put-back is made with nobody's
// action: the server holds every value it had before the job (the switches,
// the run mode, the acquisition file name, the tune with its unsaved change
// and the modified flag), the title names the operator's tune file, the
// page says the values are back (and no longer that Cancel restores the
// previous settings) and the error log says both.
TEST_P(APutBackAfterATakeOver, IsMadeOnceTheRunEndsWithNobodysActionAndSaidOnThePage) {
    const std::string job = GetParam();
    std::string demo;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-demo") + "' --analysis-time 0.05 2>&1", &demo), 0) << demo;
    const pid_t tune = zx::test::spawnChild("velorin_putback", {out(), job});
    ASSERT_TRUE(zx::test::waitUntil([&] { return seen().count("reached") == 1 || seen().count("end") == 1; },
                                    180000))
        << said();
    ASSERT_EQ(seen().count("reached"), 1u) << said();
    // The host run takes the instrument while the job runs; it waits for the
    // tune program until its host leaves (ended once the window shows it).
    const std::string hostLog = dir_.path() + "/host.log";
    const pid_t host = zx::startProgram({bin("zorvex-host"), "--raw", zx::installDir() + "/data/host.raw",
                                         "--method", zx::installDir() + "/methods/demo.meth", "--timeout", "150"},
                                        {}, hostLog);
    ASSERT_GT(host, 0);
    const bool held =
        zx::test::waitUntil([&] { return seen().count("held") == 1 || seen().count("end") == 1; }, 180000);
    ::kill(host, SIGKILL);
    zx::test::waitChild(host, 20000);
    ASSERT_TRUE(held) << said() << zx::test::readFile(hostLog);
    EXPECT_EQ(zx::test::waitChild(tune, 180000), 0) << said();
    const std::map<std::string, std::string> s = seen();
    ASSERT_EQ(s.count("end"), 1u) << said();
    ASSERT_EQ(s.at("end"), "done") << said() << errorLog();

    // While the run held the instrument, the page up: the run's method.
    EXPECT_EQ(s.at("held title"),
              "Acquisition method " + zx::installDir() + "/methods/demo.tune, waiting for Tune to exit - Velorin");
    EXPECT_EQ(s.at("held page up"), "1");
    // After it, nobody having pressed anything (the page still up): every
    // value as before the job, read back from the server.
    EXPECT_EQ(s.at("after page up"), "1");
    for (const char* value :
         {"operate", "nitrogen", "reservoir", "flow", "mode", "acquisition file", "modified", "title", "exported"}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(s.count(std::string("before ") + value), 1u);
        ASSERT_EQ(s.count(std::string("after ") + value), 1u);
        EXPECT_EQ(s.at(std::string("after ") + value), s.at(std::string("before ") + value));
    }
    EXPECT_EQ(s.at("before operate"), "0");  // the job switched it on
    EXPECT_EQ(s.at("before modified"), "1");
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    EXPECT_EQ(s.at("after title").rfind(zx::mapPath(tuneFile), 0), 0u) << s.at("after title");
    const tunefile::Settings was = tunefile::Read(out() + "/before.tune"), is = tunefile::Read(out() + "/after.tune");
    EXPECT_TRUE(was == is) << tunefile::Differences(was, is);
    // The page and the error log say so.
    const std::string page = zx::test::readFile(out() + "/page.txt");
    for (const std::string& line : {autotune::InstrumentTakenText(), autotune::PutBackAfterTheRunText(),
                                    std::string(kBackOnThePage)})
        EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
    // Nothing is left for Cancel to restore (mended: the page still said so).
    EXPECT_EQ(page.find("restore previous instrument settings"), std::string::npos) << page;
    const std::string log = errorLog();
    EXPECT_NE(log.find("Autotune: " + autotune::InstrumentTakenText()), std::string::npos) << log;
    EXPECT_NE(log.find("Autotune: a host run holds the instrument: the job leaves it the instrument as it is, and "
                       "puts the operator's tune (kept in " +
                       zx::mapPath(autotune::OperatorTuneCopyPath()) +
                       ") and the settings it changed back when the run has ended."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Autotune: the host run has ended: the operator's tune and the settings the job changed are "
                       "back on the instrument."),
              std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(zx::mapPath(autotune::PendingPutBackPath())));
}

INSTANTIATE_TEST_SUITE_P(Jobs, APutBackAfterATakeOver, ::testing::Values("autotune", "calibration", "detector"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             const std::string name = i.param;
                             return name == "autotune"      ? std::string("FullSystemAutotune")
                                    : name == "calibration" ? std::string("MassScaleCalibration")
                                                            : std::string("DetectorGainCalibration");
                         });

// Mended: the box for a put-back record that cannot be read told the
// operator to open the jobs' copy of their tune (cali/methods/operator.tune);
// one who did had that file written over with the tune the instrument ran,
// unsaved edits and all, at the next job's start, no save asked. Sound
// behaviour: the box names a copy of it that no job writes, made as the
// record was found unreadable; the operator opens it, edits without saving
// and runs a job: the job's start writes its own copy, and the file the
// operator opened stays byte for byte as it was.
TEST_F(APutBack, ThatCannotBeReadAdvisesACopyOfTheOperatorsTuneThatNoJobWrites) {
    // The jobs' copy as a job's start left it (a tune file of this
    // instrument), and a record that cannot be read.
    const std::string copy = zx::mapPath(autotune::OperatorTuneCopyPath());
    std::filesystem::copy_file(zx::installDir() + "/cali/methods/autosave.tune", copy,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string before = zx::test::readFile(copy);
    ASSERT_FALSE(before.empty());
    std::ofstream(zx::mapPath(autotune::PendingPutBackPath()), std::ios::binary) << "kind=job\n";

    const pid_t tune = zx::test::spawnChild("velorin_putback", {out(), "advice"});
    EXPECT_EQ(zx::test::waitChild(tune, 240000), 0) << said();
    const std::map<std::string, std::string> s = seen();
    ASSERT_EQ(s.count("end"), 1u) << said();
    ASSERT_EQ(s.at("end"), "cancelled") << said() << errorLog();
    const std::string advised = s.at("advised");
    EXPECT_EQ(advised, (std::filesystem::path(copy).parent_path() / "operator.kept.tune").string());
    EXPECT_EQ(s.at("opened"), advised) << "the operator opened what the box said";
    EXPECT_NE(said().find("Your tune, as it was before the job, is kept in " + advised +
                          ", a copy that no job writes. Open it to go on with it."),
              std::string::npos)
        << said();
    // The job kept the edited tune in its own copy; the file the operator
    // opened is as the box made it, a copy of theirs.
    EXPECT_NE(zx::test::readFile(copy), before) << "the job's start wrote its copy";
    EXPECT_EQ(zx::test::readFile(advised), before);
}
