// The wizard's jobs across processes, with three programs: the instrument
// (the calibrant instrument zorvex-calibrantdevice as scripts/run-tune
// runs it, at a time-lapse pace, or the product's plain simulated
// instrument, in a machine root and on a bus of their own), the server
// (acqhost on the "Client" link) and the tune program started offscreen as
// a process of its own, with the wizard and the real autotune engine and
// detector gain worker the program installs on the real link. The program
// plays the operator: it chooses Mass Scale Calibration, Full System
// Autotune or Detector Gain Calibration, watches the page, presses Finish
// or Cancel and writes what it saw. Its engine and worker run on a clock
// whose fixed pauses pass at once; the page's run-time clock ticks only
// when the program ticks it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "acqhost/app/tests/server_client.h"
#include "acqhost/app/tests/status_log.h"
#include "corekit/MSStrings.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/bus/bus.h"
#include "platform/gui/app.h"
#include "platform/gui/windowboxes.h"
#include "platform/kobj/process.h"
#include "rawscribe/demo/RawSide.h"
#include "tunecal/AutotuneTables.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/testing/CrossClock.h"
#include "velorin/autotune/tests/RunHarness.h"
#include "velorin/autotune/tests/TuneFileSettings.h"
#include "velorin/shell/DiagPageAdvanced.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/OptionsDlg.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TuneTray.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"
#include "velorin/shell/tests/WizardFixture.h"
#include "velorin/shell/tests/tune_processes.h"
#include "widgetry/ui/Cell.h"
#include "widgetry/ui/Keys.h"

namespace {

using wiztest::lines;

// Eats the page's own timer events: its run-time clock ticks only when the
// program calls OnTimer.
struct NoRealTicks : QObject {
    QObject* page = nullptr;
    bool eventFilter(QObject* watched, QEvent* e) override {
        return watched == page && e->type() == QEvent::Timer;
    }
};

std::string statusLogPath() {
    std::string install;
    CMSStrings::GetInstallPath(install);
    return zx::mapPath(install + "\\Cali\\report\\Zorvex_status.log");
}

// The tune program. Args: the folder for what it saw, "calibrant" or
// "plain", the job: "calibration" (Mass Scale Calibration), "autotune"
// (Full System Autotune) or "detector" (Detector Gain Calibration), and for
// a run page "decide", "cancel", "close", "reopen", "question-close" or
// "question-term" ("decide" or "cancel" on the detector gain page);
// optionally "save" (File > Save after the job), "unedited" (no unsaved
// changes before the job) or "during" (the file commands tried during the
// job, below) as the fifth. Once the instrument is up (on the
// calibrant instrument with the HM mid point at the calibrant's optimum)
// it names its scan and saves the operator's tune into the current tune
// file, as File > Save does, and keeps copies of it (operator.tune) and of
// the autotune method (method.tune). Then, unless "unedited", the operator
// changes the tune without saving: the cone and the first scan event's
// upper mass (what the instrument runs then, live.tune). It runs
// the job through the wizard as a person does: the job's choice on the main
// page, Next. On a run page it ticks the run-time clock 90 times once it
// runs and then either ("decide") presses Finish when it is offered (else
// Cancel) once the report is ready, or ("cancel") presses Cancel as soon as
// the first calibration acquisition runs, or ("close") then closes its main
// window with the close box (when the save question comes, it saves what
// the instrument runs then, instrument.tune). ("reopen") As the first calibration
// acquisition runs, it closes the wizard with its close box, lets the job
// go on hidden until its log grows, shows the wizard again as the tray's
// command does, writes what it shows, and then decides at the end.
// ("question-close", "question-term") The job's first question (the
// injection's) is shown as a box of its own, left open: the program writes
// "question" beside its output, and ("question-close") closes its main
// window with the close box while the box is up, or ("question-term")
// waits for the test's SIGTERM. On the detector gain page it presses Next
// to start, and ("decide") once the worker ended Finish, confirming the
// voltage, or ("cancel") Cancel as soon as the worker measures. After the
// job it notes the title and the modified flag, saves what the instrument
// runs then (instrument.tune, a copy that leaves the title), with "save"
// uses File > Save, and closes its main window with the close box. Every
// other message box is written down (boxes.txt) and answered OK; the
// question whether to save the changes at exit is answered No. ("during")
// While the job holds the instrument (the detector gain page: once Next
// has started it; a run page: once the deep tune of an autotune, or the
// first calibration acquisition, runs), the program notes what the File
// and View menus, the tool bar and the tray's menu offer of the commands
// that act on the instrument ("during <item>", 1 enabled, 0 grayed), what
// the frame's update says of each of them ("during command <id>"), and
// whether every cell of the grids refuses input ("during grids locked");
// then it presses Ctrl+S, Ctrl+O and Ctrl+Alt+Shift+R in the main window
// and sends it every one of those commands (as their items would); a file
// dialog or box that comes then is written down (during.txt) and answered
// so that it would write or load (Save As into saveas.tune, Open of
// operator.tune, Yes to saving first, Yes to a vent or a reset), but
// Hardware Reset's refusal, which it counts ("during reset refused"); an
// options dialog is noted ("during options dialog") and cancelled. After
// the job it notes what the File menu offers again ("after <item>").
// The commands of the main window and the tray that act on the instrument
// or its tune.
constexpr UINT kInstrumentCommands[] = {
    ID_FILE_OPEN_TUNE, ID_FILE_SAVE_TUNE, ID_FILE_SAVE_AS_TUNE,  ID_START_ACQUIRING, ID_STOP_ACQUIRING,
    ID_OPTIONS,        ID_OPTIONS_HIDDEN, ID_INLET_DIP,          ID_INLET_DCI,       ID_INLET_GC,
    ID_VENT,           ID_HARDWARE_RESET, ID_HARDWARE_RESET_KEY, ID_SINGLE_STEP,     ID_UPLOAD_NEXT,
    ID_DOWNLOAD_NEXT,  ID_EDIT_CELL,      ID_PER_SCAN,           ID_PER_METHOD,
};

ZX_CHILD_MAIN(velorin_wizard) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    const std::string out = args.at(0);
    const bool calibrant = args.at(1) == "calibrant";
    const std::string job = args.at(2);
    const bool detector = job == "detector";
    const std::string press = args.at(3);
    const bool cancelWhileRunning = press == "cancel", closeWhileRunning = press == "close";
    const bool reopen = press == "reopen";
    const bool question = press.starts_with("question-");
    const bool saveAfter = args.size() > 4 && args.at(4) == "save";
    const bool unedited = args.size() > 4 && args.at(4) == "unedited";
    const bool during = args.size() > 4 && args.at(4) == "during";
    // A host run comes while Finish's question is up: the question waits,
    // once it is up ("confirmation-up"), until the test has the run on the
    // server ("go").
    const bool hostAtFinish = press == "host-at-finish";
    // The server's disk stalls the syncs of the first pass's raw file while
    // <out>/stall is there (the test's preload): the stall ends once the
    // job says in the error log that it waits for the file, or once the
    // job has gone on to its second pass all the same.
    const bool stalled = args.size() > 4 && args.at(4) == "stalled";
    // ("held") The same disk, whose stall the test ends. As the job says
    // its end the program notes the processes that hold the first pass's
    // raw file then ("held at finish", in words), whether a sync of the
    // server's still waited for the disk ("stall at finish") and when (the
    // system's monotonic clock, in ms) the server's box about a raw file it
    // could not make came ("raw file box at") and the job said its end
    // ("ended at").
    const bool held = args.size() > 4 && args.at(4) == "held";
    zx::gui::ensureApplication("velorin");
    std::ofstream boxes(out + "/boxes.txt");
    // The file commands are tried during the job: what they ask.
    bool inJob = false;
    std::ofstream duringPrompts(out + "/during.txt");
    // Installed once the program runs (offscreen, its start puts answers of
    // its own in place).
    std::map<std::string, std::string> seen;
    auto monotonicMs = [] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    };
    const zx::gui::AnswerHook answers = [&boxes, &out, question, closeWhileRunning, &inJob, &duringPrompts, &seen,
                                         &monotonicMs](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (inJob && p.kind == zx::gui::Prompt::Kind::PopupMenu) {
            // The tray's menu as it would show.
            for (const auto& item : p.menu->Items())
                if (!item.popup && item.id != 0)
                    seen["during tray " + std::to_string(item.id)] = (item.flags & zx::gui::MF_GRAYED) ? "0" : "1";
            return zx::gui::Answer::with(0);
        }
        if (inJob && p.kind == zx::gui::Prompt::Kind::MessageBox &&
            p.text == "The instrument electronics cannot be reset while autotune or calibration is in progress.") {
            const std::string& n = seen["during reset refused"];
            seen["during reset refused"] = std::to_string(n.empty() ? 1 : std::stoi(n) + 1);
            return zx::gui::Answer::with(zx::gui::IDOK);
        }
        if (inJob) {
            duringPrompts << p.caption << ": " << p.text << "\n----\n";
            duringPrompts.flush();
            if (p.kind == zx::gui::Prompt::Kind::FileSave) return zx::gui::Answer::with(zx::gui::IDOK, out + "/saveas.tune");
            if (p.kind == zx::gui::Prompt::Kind::FileOpen)
                return zx::gui::Answer::with(zx::gui::IDOK, out + "/operator.tune");
            return zx::gui::Answer::with(zx::gui::IDYES);
        }
        if (p.kind != zx::gui::Prompt::Kind::MessageBox) return std::nullopt;
        if (question && p.text.starts_with("About to initiate injection sequence")) {
            std::ofstream(out + "/question") << p.text;
            return std::nullopt;  // a real box, left open
        }
        boxes << p.text << "\n----\n";
        boxes.flush();
        if (p.text.starts_with("Unable to create raw file") && !seen.count("raw file box at"))
            seen["raw file box at"] = monotonicMs();
        const bool saveQuestion = p.text.find("Do you want to save the changes") != std::string::npos;
        // Closed while the job ran: what the instrument runs when the
        // program asks (the job has ended by then).
        if (saveQuestion && closeWhileRunning) {
            try {
                MSIOHelper().ExportTuneCopy(out + "/instrument.tune");
            } catch (const std::exception&) {
            }
        }
        return zx::gui::Answer::with(saveQuestion ? zx::gui::IDNO : zx::gui::IDOK);
    };
    zx::gui::setAnswerHook(answers);
    bool answering = false;
    // The switches no tune file carries, as the instrument has them.
    auto switches = [] {
        std::string text;
        for (MSIOCBDataMember m : {CBOperate, CBLCNitrogen, CBGCRefInlet, CBLCCalResPress, CBGCPumpRefInlet,
                                   CBLCSwitchFlow}) {
            double v = -1;
            MSIOHelper().GetControlBlockValue(0, m, v);
            text += zx::cformat("%d=%g;", int(m), v);
        }
        return text;
    };
    CCrossClock clock;
    CVelorinApp app;
    app.SetEngineClock(&clock);
    NoRealTicks noTicks;
    enum { Instrument, Running, Ticked, Hidden, Pressed } state = Instrument;
    int polls = 0;
    size_t hiddenLog = 0;
    bool reopened = false;
    QTimer probe;
    // What the File and View menus (as they open) and the tool bar offer.
    auto offered = [&](CMainFrame* f, const std::string& when) {
        const std::pair<QString, const char*> items[] = {{"&Open...\tCtrl+O", "Open"},
                                                         {"&Save\tCtrl+S", "Save"},
                                                         {"Save &As...", "Save As"},
                                                         {"Start Ac&quiring", "Start Acquiring"},
                                                         {"Stop Acq&uiring", "Stop Acquiring"},
                                                         {"&Options...", "Options"}};
        for (QAction* a : f->menuBar()->actions())
            if ((a->text() == "&File" || a->text() == "&View") && a->menu()) {
                emit a->menu()->aboutToShow();
                for (QAction* item : a->menu()->actions())
                    for (const auto& [text, name] : items)
                        if (item->text() == text) seen[when + " " + name] = item->isEnabled() ? "1" : "0";
            }
        f->IdleUpdate();
        for (UINT id : {ID_START_ACQUIRING, ID_STOP_ACQUIRING})
            seen[when + (id == ID_START_ACQUIRING ? " tool bar Start Acquiring" : " tool bar Stop Acquiring")] =
                f->GetAnimToolBar()->ActionOf(id)->isEnabled() ? "1" : "0";
    };
    // The operator's keys and the commands that act on the instrument,
    // while the job holds it.
    bool triedDuring = false;
    auto tryInstrumentCommands = [&](CMainFrame* f) {
        triedDuring = true;
        seen["during job runs"] = f->JobRuns() ? "1" : "0";
        offered(f, "during");
        for (UINT id : kInstrumentCommands) {
            zx::gui::CmdUI ui;
            ui.id = id;
            seen["during command " + std::to_string(id)] = f->RouteUpdate(ui) && ui.enabled ? "1" : "0";
        }
        int open = 0;
        for (CListDisplay* grid : {static_cast<CListDisplay*>(f->GetView()->GetPeakList()),
                                   static_cast<CListDisplay*>(f->GetView()->GetExtraList())})
            for (int r = 1; r < grid->GetRows(); ++r)
                for (int c = 0; c < grid->GetCols(); ++c)
                    if (CCell* cell = grid->GetCell(c, r); cell && !cell->InputDisabled()) ++open;
        seen["during grids locked"] = open == 0 ? "1" : "0";
        inJob = true;
        f->GetView()->GetTray()->OnNotify(CTuneTray::kIconId, zx::widgetry::WM_RBUTTONUP);
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dlg = dynamic_cast<COptionsDlg*>(w); dlg && dlg->isVisible()) {
                    seen["during options dialog"] = "1";
                    dlg->OnCancel();
                }
        });
        QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
        QKeyEvent ctrlO(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier, "\x0f");
        QKeyEvent reset(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
        for (QKeyEvent* key : {&ctrlS, &ctrlO, &reset}) QCoreApplication::sendEvent(f->GetView(), key);
        for (UINT id : kInstrumentCommands) f->SendMessage(zx::gui::WM_COMMAND, id);
        QCoreApplication::processEvents();
        inJob = false;
        seen["during job still runs"] = f->JobRuns() ? "1" : "0";
    };
    auto finish = [&](const std::string& why) {
        probe.stop();
        CMainFrame* f = app.GetMainFrame();
        if (f && during) offered(f, "after");
        if (f) seen["title"] = f->GetWindowText();
        try {
            seen["switchesAfter"] = switches();
            seen["modified"] = MSIOHelper().GetModifiedFlag() ? "1" : "0";
            if (!MSIOHelper().ExportTuneCopy(out + "/instrument.tune")) seen["export"] = "answered false";
            if (saveAfter && f && f->GetView()) {
                f->SendMessage(zx::gui::WM_COMMAND, ID_FILE_SAVE_TUNE);  // File > Save
                seen["saved"] = "1";
                seen["modifiedAfterSave"] = MSIOHelper().GetModifiedFlag() ? "1" : "0";
            }
        } catch (const std::exception& e) {
            seen["export"] = e.what();
        }
        seen["end"] = why;
        shelltest::writeSeen(out + "/seen.txt", seen);
        if (f) f->OnClose();  // the close box: the question about unsaved changes
    };
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CMainFrame* frame = app.GetMainFrame();
        if (!frame || (question && state == Pressed)) return;
        if (!answering) {
            zx::gui::setAnswerHook(answers);
            answering = true;
        }
        if (++polls > 2400) return finish("timeout");  // 240 s
        auto* wizard = dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame());
        if (!wizard) return finish("no wizard");
        IMSIOHelper& link = MSIOHelper();
        if (state == Instrument) {
            double vacuum = 0;
            try {
                link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
                if (vacuum != 3) return;
                if (calibrant) link.SetControlBlockValue(0, MCBHMResMidPoint, calibrant::DeviceModel({}).hmOptimum);
                // A scan the operator named (the server shows it as "FS 1:...").
                link.SetScanEventName(0, "Operator's scan");
                std::string tuneFile;
                CMSStrings::GetDefaultStorage(tuneFile);
                link.ExportTuneFile(tuneFile);
                link.SetModifiedFlag(false);
                std::filesystem::copy_file(zx::mapPath(tuneFile), out + "/operator.tune",
                                           std::filesystem::copy_options::overwrite_existing);
                std::string install;
                CMSStrings::GetInstallPath(install);
                std::filesystem::copy_file(zx::mapPath(install + "\\cali\\methods\\autosave.tune"),
                                           out + "/method.tune", std::filesystem::copy_options::overwrite_existing);
                // Changes the operator has not saved.
                if (!unedited) {
                    double cone = 0, high = 0;
                    link.GetControlBlockValue(0, CBLCConeDAC, cone);
                    link.GetScanEventValue(0, SEHiMass, high);
                    link.SetControlBlockValue(0, CBLCConeDAC, cone == 60 ? 65 : 60);
                    link.SetScanEventValue(0, SEHiMass, high - 37);
                }
                if (!link.ExportTuneCopy(out + "/live.tune")) return;
                seen["modifiedBefore"] = link.GetModifiedFlag() ? "1" : "0";
                // The source left off, as an operator may leave it: the
                // detector gain run switches it on for itself.
                if (detector) {
                    link.SetControlBlockValue(0, CBOperate, 0);
                    link.SetControlBlockValue(0, CBLCNitrogen, 0);
                }
                seen["switchesBefore"] = switches();
            } catch (const std::exception&) {
                return;
            }
            frame->ShowDiagnostics(true);
            CDiagnosticsSheet* sheet = wizard->GetSheet();
            noTicks.page = job == "autotune" ? &sheet->m_FullAutotune : &sheet->m_Calibration;
            noTicks.page->installEventFilter(&noTicks);
            sheet->m_Advanced.SetWorkerClock(&clock);
            const int choice = job == "autotune" ? CDiagPageMain::IDC_FULL
                               : detector        ? CDiagPageMain::IDC_DETECTOR
                                                 : CDiagPageMain::IDC_CALIBRATION;
            qobject_cast<QAbstractButton*>(zx::gui::findControl(&sheet->m_Main, choice))->click();
            sheet->PressNext();
            seen["page"] = std::to_string(sheet->GetActiveIndex());
            // The detector gain page waits for Next to start.
            if (detector) sheet->PressNext();
            if (detector && during) tryInstrumentCommands(frame);
            state = detector ? Ticked : Running;
            return;
        }
        CDiagnosticsSheet* sheet = wizard->GetSheet();
        auto* finishButton = qobject_cast<QPushButton*>(zx::gui::findControl(sheet, zx::gui::ID_WIZFINISH));
        auto* cancelButton = qobject_cast<QPushButton*>(zx::gui::findControl(sheet, zx::gui::IDCANCEL));
        auto buttons = [&] {
            seen["finish"] = finishButton->isVisible() && finishButton->isEnabled() ? "1" : "0";
            seen["cancel"] = cancelButton->isVisible() && cancelButton->isEnabled() ? "1" : "0";
            seen["next"] = zx::gui::findControl(sheet, zx::gui::ID_WIZNEXT)->isVisible() ? "1" : "0";
            seen["back"] = zx::gui::findControl(sheet, zx::gui::ID_WIZBACK)->isEnabled() ? "1" : "0";
        };
        if (detector && cancelWhileRunning) {
            CDiagPageAdvanced& page = sheet->m_Advanced;
            if (page.LogText().find("Capturing baseline noise") == std::string::npos) return;
            std::ofstream(out + "/log.txt", std::ios::binary) << page.LogText();
            state = Pressed;
            seen["pressed"] = "cancel";
            sheet->PressCancel();
            seen["visible"] = wizard->isVisible() ? "1" : "0";
            seen["worker"] = page.HasWorker() ? "1" : "0";
            return finish("done");
        }
        if (detector) {
            CDiagPageAdvanced& page = sheet->m_Advanced;
            // Finish comes with a voltage; a run that ends without one says why.
            const std::string& log = page.LogText();
            const bool failed = log.find("aborted!") != std::string::npos ||
                                log.find("no voltage found") != std::string::npos ||
                                log.find("Peak too strong") != std::string::npos ||
                                log.find("No scan event") != std::string::npos;
            if (!finishButton->isEnabled() && !failed) return;
            buttons();
            std::ofstream(out + "/log.txt", std::ios::binary) << page.LogText();
            seen["voltage"] = zx::cformat("%.6f", page.Params().dResultVoltage);
            state = Pressed;
            seen["pressed"] = finishButton->isEnabled() ? "finish" : "cancel";
            if (finishButton->isEnabled()) {
                // The confirmation, answered OK.
                QTimer::singleShot(0, [&] {
                    if (auto* dlg = dynamic_cast<CWarningDialog*>(zx::gui::boxInFront())) {
                        seen["confirmed"] = "1";
                        if (hostAtFinish) {
                            std::ofstream(out + "/confirmation-up") << "up";
                            for (int i = 0; i < 4800 && !std::filesystem::exists(out + "/go");
                                 ++i) {
                                QCoreApplication::processEvents();
                                zx::gui::pumpMessages();
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            }
                        }
                        dlg->EndDialog(zx::prompt::IDOK);
                    }
                });
                sheet->PressFinish();
            } else {
                sheet->PressCancel();
            }
            double volts = 0;
            try {
                link.GetControlBlockValue(0, CBDetector, volts);
            } catch (const std::exception&) {
            }
            seen["detector"] = zx::cformat("%.6f", volts);
            seen["visible"] = wizard->isVisible() ? "1" : "0";
            seen["worker"] = page.HasWorker() ? "1" : "0";
            return finish("done");
        }
        CDiagPageFullAutotune& page = job == "autotune" ? sheet->m_FullAutotune : sheet->m_Calibration;
        auto* runTime = qobject_cast<QLabel*>(zx::gui::findControl(&page, CDiagPageFullAutotune::IDC_RUN_TIME));
        if (stalled && std::filesystem::exists(out + "/stall")) {
            const std::string errors = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
            const std::string initializing(
                autotune::StageStatusText(autotune::STAGE_CALIBRATION_INITIALIZING));
            const std::string& log = page.LogText();
            const size_t first = log.find(initializing);
            if (errors.find(": the job waits for ") != std::string::npos) {
                seen["stall"] = "the job waited";
                std::filesystem::remove(out + "/stall");
            } else if (first != std::string::npos &&
                       log.find(initializing, first + 1) != std::string::npos) {
                seen["stall"] = "the job went on while the server held its file";
                std::filesystem::remove(out + "/stall");
            }
        }
        if (question) {
            if (state == Pressed || !dynamic_cast<QMessageBox*>(zx::gui::boxInFront())) return;
            state = Pressed;
            seen["end"] = "question";
            shelltest::writeSeen(out + "/seen.txt", seen);
            if (press == "question-close") frame->OnClose();  // the window's close box
            return;
        }
        if (state == Running) {
            // "Start Timer" arrived: the clock runs.
            if (!runTime->isEnabled()) return;
            for (int i = 0; i < 90; ++i) page.OnTimer(CDiagPageFullAutotune::kRunTimer);
            seen["runtime"] = runTime->text().toStdString();
            state = Ticked;
            return;
        }
        if (state == Ticked && reopen && !reopened) {
            if (page.LogText().find(std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_IN_PROGRESS))) ==
                std::string::npos)
                return;
            wizard->close();  // the close box hides the wizard
            seen["hiddenVisible"] = wizard->isVisible() ? "1" : "0";
            hiddenLog = page.LogText().size();
            state = Hidden;
            return;
        }
        if (state == Hidden) {
            // The job goes on while the wizard is hidden.
            if (page.LogText().size() == hiddenLog) return;
            const std::string before = page.LogText();
            frame->ShowDiagnostics(true);
            CDiagnosticsSheet* shown = wizard->GetSheet();
            seen["shownSheet"] = shown == sheet ? "same" : "new";
            seen["shownPage"] = std::to_string(shown->GetActiveIndex());
            seen["shownVisible"] = wizard->isVisible() ? "1" : "0";
            seen["shownWorker"] = shown->m_Calibration.HasWorker() ? "1" : "0";
            seen["shownLogKept"] = shown->m_Calibration.LogText().starts_with(before) ? "1" : "0";
            auto* shownTime =
                qobject_cast<QLabel*>(zx::gui::findControl(&shown->m_Calibration, CDiagPageFullAutotune::IDC_RUN_TIME));
            seen["shownRuntimeEnabled"] = shownTime->isEnabled() ? "1" : "0";
            seen["shownRuntime"] = shownTime->text().toStdString();
            reopened = true;
            state = Ticked;
            return;
        }
        if (state == Ticked && during && !triedDuring) {
            const int mark = job == "autotune" ? autotune::STAGE_DEEP_TUNE_IN_PROGRESS
                                               : autotune::STAGE_CALIBRATION_IN_PROGRESS;
            if (page.LogText().find(std::string(autotune::StageStatusText(mark))) == std::string::npos) return;
            tryInstrumentCommands(frame);
            return;
        }
        if (state == Ticked && closeWhileRunning) {
            if (page.LogText().find(std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_IN_PROGRESS))) ==
                std::string::npos)
                return;
            probe.stop();
            state = Pressed;
            seen["pressed"] = "close";
            seen["end"] = "closing";
            shelltest::writeSeen(out + "/seen.txt", seen);
            frame->OnClose();  // the window's close box
            return;
        }
        if (state == Ticked && cancelWhileRunning) {
            if (page.LogText().find(std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_IN_PROGRESS))) ==
                std::string::npos)
                return;
            seen["finish"] = finishButton->isEnabled() ? "1" : "0";
            std::ofstream(out + "/log.txt", std::ios::binary) << page.LogText();
            state = Pressed;
            seen["pressed"] = "cancel";
            sheet->PressCancel();
            seen["visible"] = wizard->isVisible() ? "1" : "0";
            seen["worker"] = page.HasWorker() || page.HasEngine() ? "1" : "0";
            return finish("done");
        }
        if (state == Ticked) {
            const std::string& log = page.LogText();
            if (log.find("Calibration Report Ready.") == std::string::npos) return;
            const bool ended = log.find("Select 'Finish'") != std::string::npos ||
                               log.find("Select 'Cancel'") != std::string::npos;
            if (!ended) return;
            buttons();
            if (stalled) {
                // The raw files still open as the job says its end: a log
                // beside one, or a process that holds one.
                std::string open;
                for (const auto& e :
                     std::filesystem::directory_iterator(zx::installDir() + "/cali/data")) {
                    const std::string name = e.path().filename().string();
                    if (name.ends_with("-wal") ||
                        !zx::processesHoldingFile(e.path().string()).empty())
                        open += (open.empty() ? "" : " ") + name;
                }
                seen["open at finish"] = open;
            }
            if (held) {
                seen["ended at"] = monotonicMs();
                std::string holders;
                for (int pid : zx::processesHoldingFile(zx::installDir() + "/cali/data/RawFileSlowHM.RAW"))
                    holders += (holders.empty() ? "" : ", ") + zx::processInWords(static_cast<uint32_t>(pid));
                seen["held at finish"] = holders;
                seen["stall at finish"] = std::filesystem::exists(out + "/stall.held") ? "1" : "0";
            }
            seen["runtimeEnabled"] = runTime->isEnabled() ? "1" : "0";
            std::ofstream(out + "/log.txt", std::ios::binary) << log;
            state = Pressed;
            seen["pressed"] = finishButton->isEnabled() ? "finish" : "cancel";
            if (finishButton->isEnabled()) sheet->PressFinish();
            else sheet->PressCancel();
            seen["visible"] = wizard->isVisible() ? "1" : "0";
            seen["worker"] = page.HasWorker() || page.HasEngine() ? "1" : "0";
            return finish("done");
        }
    });
    probe.start(100);
    return app.Main({"-ShowTune"});
}

// The tune program running one job on the system's clock, as a person runs
// it. Args: the folder for what it saw, the job: "detector" (Detector Gain
// Calibration: Next starts it) or "calibration" (Mass Scale Calibration).
// Once the job is under way (the detector gain worker measures, or the
// first calibration acquisition runs) it writes "running" into seen.txt
// and goes on until the test ends it (SIGTERM).
// A viewer that follows a file (arg 0): it keeps the file of that name
// open for reading, opening it again every 50 ms (the one it had is closed
// once the new one is open), until it is killed.
ZX_CHILD_MAIN(viewer_following_the_name) {
    constexpr int kHeld = 100;
    for (;;) {
        const int fd = ::open(args.at(0).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::dup2(fd, kHeld);
            ::close(fd);
        }
        ::usleep(50000);
    }
}

ZX_CHILD_MAIN(velorin_job) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    const std::string out = args.at(0);
    const bool detector = args.at(1) == "detector";
    zx::gui::ensureApplication("velorin");
    CVelorinApp app;
    std::map<std::string, std::string> seen;
    bool started = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CMainFrame* frame = app.GetMainFrame();
        auto* wizard = frame ? dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame()) : nullptr;
        if (!wizard) return;
        if (!started) {
            double vacuum = 0;
            try {
                MSIOHelper().GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
            } catch (const std::exception&) {
                return;
            }
            if (vacuum != 3) return;
            frame->ShowDiagnostics(true);
            CDiagnosticsSheet* sheet = wizard->GetSheet();
            const int choice = detector ? CDiagPageMain::IDC_DETECTOR : CDiagPageMain::IDC_CALIBRATION;
            qobject_cast<QAbstractButton*>(zx::gui::findControl(&sheet->m_Main, choice))->click();
            sheet->PressNext();
            if (detector) sheet->PressNext();
            started = true;
            return;
        }
        CDiagnosticsSheet* sheet = wizard->GetSheet();
        const std::string& log = detector ? sheet->m_Advanced.LogText() : sheet->m_Calibration.LogText();
        const std::string mark =
            detector ? "Find minimum multiplier voltage"
                     : std::string(autotune::StageStatusText(autotune::STAGE_CALIBRATION_IN_PROGRESS));
        if (log.find(mark) == std::string::npos) return;
        probe.stop();
        seen["running"] = "1";
        shelltest::writeSeen(out + "/seen.txt", seen);
    });
    probe.start(100);
    return app.Main({"-ShowTune"});
}

// The processor time a process has used so far (all its threads), in
// seconds.
double processCpuSeconds(pid_t pid) {
    std::string stat = zx::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14, 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The tune program's processes (tune_processes.h) on the calibrant
// instrument.
class WizardAcrossProcesses : public shelltest::CalibrantTuneProcesses {
protected:
    void SetUp() override {
        CalibrantTuneProcesses::SetUp();
        if (HasFatalFailure()) return;
        // An older run's longer status log.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(statusLogPath()).parent_path(), ec);
        std::ofstream(statusLogPath()) << std::string(20000, 'x') << "\n";
    }

    // Runs the tune program with the wizard on this instrument: the job, and
    // on a run page whether it decides at the end or cancels or closes while
    // it runs; what it saw. A whole autotune takes half a minute here, and
    // up to five under the sanitizers on a machine loaded twice over: the
    // program is given nine (the test's own limit is ten).
    std::map<std::string, std::string> runWizard(const char* instrument, const char* job = "calibration",
                                                 const char* press = "decide", const char* after = "") {
        const pid_t tune =
            zx::test::spawnChild("velorin_wizard", {dir_.path() + "/out", instrument, job, press, after});
        EXPECT_EQ(zx::test::waitChild(tune, 540000), 0) << "the program did not end in time" << diagnostics();
        return shelltest::readSeen(dir_.path() + "/out/seen.txt");
    }
    std::string logShown() const { return zx::test::readFile(dir_.path() + "/out/log.txt"); }
    // What a job that ended otherwise than expected said beyond its page:
    // its dated logs (every pass's fit) and the error log.
    std::string jobLogs() const {
        std::string all;
        const std::string reports = zx::installDir() + "/cali/report";
        if (std::filesystem::is_directory(reports))
            for (const auto& e : std::filesystem::directory_iterator(reports))
                if (e.path().extension() == ".log")
                    all += "\n--- " + e.path().filename().string() + "\n" + zx::test::readFile(e.path().string());
        return all + "\n--- XERROR.LOG\n" + zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    }
    std::string text(CRegistryKey& key, const char* name) {
        std::string v;
        key.Read(name, v);
        return v;
    }
    // The run ended on the page and the program saw it: the page's log, the
    // stage texts in it (in order) and what it saw.
    void expectRunEnded(const std::map<std::string, std::string>& seen, std::string& log, std::vector<int>& codes,
                        const char* page = "2") {
        ASSERT_EQ(seen.count("end"), 1u) << diagnostics();
        ASSERT_EQ(seen.at("end"), "done") << logShown() << diagnostics();
        EXPECT_EQ(seen.at("page"), page);
        EXPECT_EQ(seen.at("runtime"), "Run Time(mins): 1.50");
        if (seen.at("pressed") != "cancel" || seen.count("runtimeEnabled")) {
            EXPECT_EQ(seen.at("runtimeEnabled"), "0");  // the clock stopped
        }
        EXPECT_EQ(seen.at("visible"), "0");
        EXPECT_EQ(seen.at("worker"), "0");
        log = logShown();
        codes = statusesLogged(log);
        ASSERT_FALSE(codes.empty()) << log;
        // The timer's codes are never shown.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), autotune::STAGE_STOP_TIMER), 0) << log;
        EXPECT_EQ(std::count(codes.begin(), codes.end(), autotune::STAGE_START_TIMER), 0) << log;
        // Sound behaviour: the status log, written over a longer older one,
        // holds only this run's text.
        const std::string saved = zx::test::readFile(statusLogPath());
        EXPECT_EQ(saved.rfind(log, 0), 0u) << saved;
        EXPECT_EQ(saved.find('x' + std::string(100, 'x')), std::string::npos);
    }
    // The operator's saved tune file with the tuned values of what the
    // instrument runs (its control block 0) in every control block and the
    // global default block, as a save would store them (the GC multiplier
    // is the detector's place under its GC name); every member.
    static tunefile::Settings withTunedValues(tunefile::Settings saved, const tunefile::Settings& running) {
        for (auto& [key, value] : saved) {
            if (key.rfind("block ", 0) != 0 && key.rfind("global default block ", 0) != 0) continue;
            for (int m : {int(CBDetector), int(GCMultiplier), int(CBGain), int(MCBRFFrequency),
                          int(MCBLinearityAdjust), int(MCBLMResMidPoint), int(MCBHMResMidPoint)}) {
                const std::string member = zx::cformat(" member %d", m);
                if (key.size() > member.size() && key.compare(key.size() - member.size(), member.size(), member) == 0)
                    value = running.count("block 0" + member) ? running.at("block 0" + member) : "<none>";
            }
        }
        return saved;
    }
    // Sound behaviour: the operator's tune file is the operator's, and their
    // tune is never lost. The operator changed the tune without saving
    // before the job. The current tune file holds, value by value (every
    // value it stores, those the server never takes from a file too, as the
    // cone; the file is the very one saved), what the operator saved into
    // it (with `fileTuned`, an accepted autotune's tuned values in place of
    // the saved ones, and nothing else changed: the unsaved changes are not
    // in it), and the autotune method is as installed; the instrument runs the
    // operator's tune with the unsaved changes again (what it ran when the
    // program closed; `tuned` names settings an accepted job tuned). The
    // job left the tune modified, the title names the operator's file as
    // this machine does, and the close box after the job asked whether to
    // save the changes (answered No); no box said anything about raw files.
    void expectOperatorTuneKept(const std::map<std::string, std::string>& seen, bool closedAfterTheJob = true,
                                const std::set<std::string>& tuned = {}, bool fileTuned = false) {
        std::string tuneFile;
        CMSStrings::GetDefaultStorage(tuneFile);
        const std::string out = dir_.path() + "/out";
        const tunefile::Settings saved = tunefile::Read(out + "/operator.tune", true);
        ASSERT_EQ(saved.count("error"), 0u) << saved.begin()->second;
        const tunefile::Settings file = tunefile::Read(zx::mapPath(tuneFile), true);
        if (fileTuned) {
            const tunefile::Settings expected = withTunedValues(saved, tunefile::Read(out + "/instrument.tune", true));
            EXPECT_TRUE(file == expected) << tunefile::Differences(expected, file);
            EXPECT_FALSE(file == saved) << "the tuned values are not in the file";
        } else {
            EXPECT_TRUE(file == saved) << tunefile::Differences(saved, file);
            EXPECT_TRUE(zx::test::readFile(zx::mapPath(tuneFile)) == zx::test::readFile(out + "/operator.tune"));
        }
        std::string install;
        CMSStrings::GetInstallPath(install);
        EXPECT_TRUE(zx::test::readFile(zx::mapPath(install + "\\cali\\methods\\autosave.tune")) ==
                    zx::test::readFile(out + "/method.tune"))
            << "the autotune method was written";

        const tunefile::Settings live = tunefile::Read(out + "/live.tune");
        ASSERT_EQ(live.count("error"), 0u);
        EXPECT_NE(live, tunefile::Read(out + "/operator.tune")) << "no unsaved changes";
        const tunefile::Settings running = tunefile::Read(out + "/instrument.tune");
        ASSERT_EQ(running.count("error"), 0u);
        for (const auto& [key, value] : live)
            if (!tuned.count(key)) {
                EXPECT_EQ(running.count(key) ? running.at(key) : "<none>", value) << key;
            }

        EXPECT_EQ(seen.count("modifiedBefore") ? seen.at("modifiedBefore") : "", "1");
        const std::string boxes = zx::test::readFile(out + "/boxes.txt");
        EXPECT_EQ(boxes.find("raw file"), std::string::npos) << boxes;
        if (!closedAfterTheJob) return;
        EXPECT_EQ(seen.count("modified") ? seen.at("modified") : "", "1");
        EXPECT_EQ(seen.count("title") ? seen.at("title") : "", zx::mapPath(tuneFile) + " - Velorin");
        const std::string question = shelltest::exitSaveQuestion();
        EXPECT_NE(boxes.find(question), std::string::npos) << boxes;
        EXPECT_EQ(boxes.find(question), boxes.rfind(question)) << boxes;
    }
    // Runs a job through the wizard on this instrument (decided at its end)
    // and checks that it ended on the page with the given code: what the
    // program saw, and the page's log.
    std::map<std::string, std::string> runToTheEnd(const char* job, const char* after, int lastCode,
                                                   std::string& log) {
        const auto seen = runWizard("calibrant", job, "decide", after);
        std::vector<int> codes;
        expectRunEnded(seen, log, codes, std::string(job) == "autotune" ? "1" : "2");
        if (!HasFatalFailure()) {
            EXPECT_EQ(codes.back(), lastCode) << log << diagnostics();
        }
        return seen;
    }
    // A job that passed, without unsaved changes before it, left nothing to
    // save after Finish: the tune is not modified, the title names the
    // operator's file, every setting the server takes from a file is the
    // same on the instrument and in the file, and Exit asked nothing.
    void expectNothingLeftToSave(const std::map<std::string, std::string>& seen) {
        EXPECT_EQ(seen.at("pressed"), "finish");
        EXPECT_EQ(seen.at("modifiedBefore"), "0");
        EXPECT_EQ(seen.at("modified"), "0");
        std::string tuneFile;
        CMSStrings::GetDefaultStorage(tuneFile);
        const std::string out = dir_.path() + "/out";
        EXPECT_EQ(seen.at("title"), zx::mapPath(tuneFile) + " - Velorin");
        const tunefile::Settings running = tunefile::Read(out + "/instrument.tune"),
                                 file = tunefile::Read(zx::mapPath(tuneFile));
        EXPECT_TRUE(running == file) << tunefile::Differences(file, running);
        const std::string boxes = zx::test::readFile(out + "/boxes.txt");
        EXPECT_EQ(boxes.find("Do you want to save"), std::string::npos) << boxes;
    }
    // The settings an accepted job tunes in the tune the instrument runs
    // (control block 0 and the global default block): a full system
    // autotune's detector and gain with the master settings, or the
    // detector gain calibration's voltage (the multiplier setting).
    static std::set<std::string> tunedSettings(bool autotune) {
        std::set<std::string> tuned;
        if (autotune) tuned.insert("master settings");
        for (const char* block : {"global default block", "block 0"})
            for (int member : autotune ? std::vector<int>{CBDetector, CBGain} : std::vector<int>{GCMultiplier})
                tuned.insert(zx::cformat("%s member %d", block, member));
        return tuned;
    }
    // Sound behaviour: while the job held the instrument nothing of the
    // main window or the tray acted on it: the File and View menus offered
    // neither Open, Save, Save As, Start nor Stop Acquiring nor Options (nor
    // the tool bar Start or Stop Acquiring, nor the tray Vent), the frame's
    // update grayed every command that acts on the instrument, the grids
    // took no input; their keys (Ctrl+S, Ctrl+O, Ctrl+Alt+Shift+R) and the
    // commands themselves showed no dialog and asked nothing (Hardware Reset
    // said, its key and both commands, that it cannot reset now), no file
    // was saved, and the job still ran when they were done (the caller
    // checks that it went on to its end). After the job the File menu offers
    // the file commands again. The operator's file is checked by the caller.
    void expectInstrumentCommandsDidNothingDuringTheJob(const std::map<std::string, std::string>& seen) {
        auto at = [&](const std::string& key) { return seen.count(key) ? seen.at(key) : "<none>"; };
        EXPECT_EQ(at("during job runs"), "1") << diagnostics();
        EXPECT_EQ(at("during job still runs"), "1");
        for (const std::string& item : std::vector<std::string>{"Open", "Save", "Save As", "Start Acquiring", "Stop Acquiring", "Options",
                                 "tool bar Start Acquiring", "tool bar Stop Acquiring",
                                 "tray " + std::to_string(ID_VENT)}) {
            const std::string key = "during " + item;
            EXPECT_EQ(at(key), "0") << key;
        }
        for (UINT id : kInstrumentCommands) EXPECT_EQ(at("during command " + std::to_string(id)), "0") << id;
        EXPECT_EQ(at("during grids locked"), "1");
        EXPECT_EQ(at("during options dialog"), "<none>");
        EXPECT_EQ(at("during reset refused"), "3");
        for (const char* item : {"Open", "Save", "Save As"}) {
            const std::string key = std::string("after ") + item;
            EXPECT_EQ(seen.count(key) ? seen.at(key) : "", "1") << key;
        }
        const std::string out = dir_.path() + "/out";
        EXPECT_EQ(zx::test::readFile(out + "/during.txt"), "");
        EXPECT_FALSE(std::filesystem::exists(out + "/saveas.tune"));
    }
    // The status texts the page logged, in order.
    static std::vector<int> statusesLogged(const std::string& log) {
        std::vector<int> codes;
        for (const std::string& l : lines(log))
            for (int code = 0; code < int(autotune::kStageStatus.size()); ++code)
                if (!autotune::StageStatusText(code).empty() && l == autotune::StageStatusText(code))
                    codes.push_back(code);
        return codes;
    }
};

// The product's simulated instrument: its sample is no calibrant.
class WizardOnThePlainInstrument : public WizardAcrossProcesses {
protected:
    std::vector<std::string> deviceCommand() override { return TuneProcesses::deviceCommand(); }
};

using namespace autotune;

TEST_F(WizardAcrossProcesses, MassScaleCalibrationOnTheCalibrantEndsOnTwentyAndFinishAccepts) {
    const auto seen = runWizard("calibrant");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes);
    if (HasFatalFailure()) return;
    // The stage texts appended in the engine's order.
    EXPECT_EQ(codes.front(), STAGE_SETUP_INITIALIZING) << log;
    EXPECT_EQ(codes.back(), STAGE_CALIBRATION_SUCCESSFUL) << log << jobLogs();
    EXPECT_NE(std::find(codes.begin(), codes.end(), STAGE_CALIBRATION_IN_PROGRESS), codes.end()) << log;
    EXPECT_NE(log.find("Calibration run time is approximately 10 minutes."), std::string::npos) << log;
    EXPECT_NE(log.find("Select 'Finish' to exit and accept these results."), std::string::npos) << log;
    EXPECT_EQ(seen.at("finish"), "1");
    EXPECT_EQ(seen.at("next"), "0");
    EXPECT_EQ(seen.at("back"), "0");
    EXPECT_EQ(seen.at("pressed"), "finish");
    // Accepted: the calibration stays.
    EXPECT_EQ(text(calibration_, "CoeffFlag_CALIBRATION_SLOW_HM"), "1");
    expectOperatorTuneKept(seen);

    // Every pass acquired into cali/data. The first acquisition (the slow
    // high-mass pass of the low-mass option's passes, the default, on the
    // instrument without a correction), read back through the bridge: its
    // scans span the pass's range and show the calibrant's peaks where the
    // instrument's mass error at that scan rate puts them.
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(zx::installDir() + "/cali/data"))
        files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"RawFileSlowHM.RAW", "RawFileSlowLM.RAW", "RawFileFastHM.RAW",
                                            "RawFileFastLM.RAW", "RawFileFastCheck.RAW", "RawFileSlowCheck.RAW"}));
    const std::string raw = zx::installDir() + "/cali/data/RawFileSlowHM.RAW";
    demo::ReadBack back;
    std::string error;
    ASSERT_TRUE(demo::ReadBackRaw(raw, back, error)) << error;
    ASSERT_FALSE(back.scans.empty());
    const auto masses = calibrant::CalibrantMasses();
    const calibrant::Model model = calibrant::DeviceModel(std::vector<double>(masses.begin(), masses.end()));
    const double rate = 2000.0 / 0.5;  // the shortened settings' 0.5 s a scan
    zx::com::ComPtr<IXRawStore> store = demo::OpenRaw(raw, error);
    ASSERT_TRUE(store) << error;
    for (const demo::ScanSummary& scan : back.scans) {
        EXPECT_NEAR(scan.lowMass, 0, 1) << scan.number;
        EXPECT_NEAR(scan.highMass, 2000, 1) << scan.number;
        demo::Spectrum spectrum;
        ASSERT_TRUE(demo::ReadSpectrum(store.get(), scan.number, spectrum)) << scan.number;
        // The most intense point within 2 amu of each calibrant peak.
        for (double m : model.referenceMasses) {
            const double expected = calibrant::MeasuredMass(model, m, rate);
            double apex = 0, top = 0;
            for (const auto& [mass, intensity] : spectrum)
                if (std::abs(mass - expected) < 2 && intensity > top) top = intensity, apex = mass;
            EXPECT_GT(top, 0) << "scan " << scan.number << " m/z " << m;
            EXPECT_NEAR(apex, expected, 0.1) << "scan " << scan.number << " m/z " << m;
        }
    }
    store->Close();
    // Mended: writing the raw files logged no registry error (the host's
    // record of the installed build is there for the software revision).
    const std::string errors = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    EXPECT_EQ(errors.find("GetSoftwareVersion"), std::string::npos) << errors;
}

// The server on a disk that stalls the syncs of the first pass's raw file
// while <out>/stall is there: of the file itself and its log (stalledName
// "RawFileSlowHM.RAW": its writer closes it only once the stall ends), or
// of the file its writer builds before it gives it the name
// (".RawFileSlowHM.RAW": it builds ".RawFileSlowHM.RAW.creating", and
// makes the file only once the stall ends).
class WizardOnADiskThatStalls : public WizardAcrossProcesses {
  protected:
    virtual std::string stalledName() const = 0;
    std::string stall() const { return dir_.path() + "/out/stall"; }
    std::string firstRawFile() const { return zx::installDir() + "/cali/data/RawFileSlowHM.RAW"; }
    std::vector<std::string> serverCommand() override {
        std::vector<std::string> command = {dir_.path() + "/server.log", "/usr/bin/env",
                                            "ZORVEX_TEST_HOLD_SYNC=" + stall(),
                                            "ZORVEX_TEST_HOLD_SYNC_NAME=" + stalledName()};
        for (const std::string& entry :
             zx::test::preloadEnvironment(bin("libvelorin_test_fulldisk.so")))
            command.push_back(entry);
        command.push_back(bin("acqhost"));
        command.push_back("--link=client");
        return command;
    }
};

class WizardOnAStallingDisk : public WizardOnADiskThatStalls, public ::testing::WithParamInterface<const char*> {
  protected:
    std::string stalledName() const override { return GetParam(); }
};

// Mended: under load a Mass Scale Calibration said Finish while one of its
// raw files was still open (its log and shared index were still beside it
// once the program had ended): the job went on as soon as the server had
// ended an acquisition, while the server's writer still held its file, and
// read the file before it was whole. And on a busy disk the job read a raw
// file the server's writer had not made yet (the job failed the
// calibration). Sound behaviour: the job reads each raw file only once the
// server has made it and its writer has closed it (the error log says
// that it waits, and for whom), and none of its raw files is open when it
// says its end; the calibration is accepted as ever. (The stall ends once
// the job has said it waits, or once it has gone on without waiting.)
TEST_P(WizardOnAStallingDisk, AJobReadsEachRawFileOnceItIsMadeAndClosedAndEndsWithNoneOpen) {
    std::ofstream(stall()) << "stall";
    const pid_t tune = zx::test::spawnChild(
        "velorin_wizard", {dir_.path() + "/out", "calibrant", "calibration", "decide", "stalled"});
    EXPECT_EQ(zx::test::waitChild(tune, 540000), 0)
        << "the program did not end in time" << diagnostics();
    const auto seen = shelltest::readSeen(dir_.path() + "/out/seen.txt");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(seen.count("stall") ? seen.at("stall") : "<none>", "the job waited");
    EXPECT_EQ(seen.count("open at finish") ? seen.at("open at finish") : "<none>", "");
    EXPECT_EQ(codes.back(), STAGE_CALIBRATION_SUCCESSFUL) << log << jobLogs();
    EXPECT_EQ(seen.at("pressed"), "finish");
    // Its writer holds the file, or its claim on the name while it makes
    // the file: the server is named.
    const std::string errors = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    EXPECT_NE(errors.find("Autotune: the raw file " + zx::installDir() +
                          "/cali/data/RawFileSlowHM.RAW is still open (acqhost (process "),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("the job goes on."), std::string::npos) << errors;
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(zx::installDir() + "/cali/data"))
        files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"RawFileSlowHM.RAW", "RawFileSlowLM.RAW",
                                            "RawFileFastHM.RAW", "RawFileFastLM.RAW",
                                            "RawFileFastCheck.RAW", "RawFileSlowCheck.RAW"}));
}
INSTANTIATE_TEST_SUITE_P(Syncs, WizardOnAStallingDisk, ::testing::Values("RawFileSlowHM.RAW", ".RawFileSlowHM.RAW"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '.' ? "OfItsCreation" : "OfItsClose");
                         });

// The first pass's raw file, closed by the server's writer only once the
// test ends the stall.
class ARawFileHeldAtItsClose : public WizardOnADiskThatStalls {
  protected:
    std::string stalledName() const override { return "RawFileSlowHM.RAW"; }
};

// Mended: a process that only read a pass's raw file (a viewer, a copy)
// held the job up a minute at the pass and a minute again at its end: the
// job waited for every process that had the file open. Sound behaviour:
// the job waits for the server's writer, not for readers; a reader costs
// it nothing. Here, once the job waits for the server's writer (its close
// held by the disk), another process keeps the file open for reading until
// the test ends, as a viewer that follows it does: it opens the file of
// that name again and again (while the acquisition is set to start, the
// server may make the pass's file again, for the run that starts, and the
// close the disk holds may be the first one's). The error log names the
// server, never the reader, no wait of the job's reaches its bound, the
// calibration is accepted, and as the job says its end the reader alone
// still has the file open.
TEST_F(ARawFileHeldAtItsClose, AProcessThatOnlyReadsItCostsTheJobNothing) {
    std::ofstream(stall()) << "stall";
    const pid_t tune = zx::test::spawnChild(
        "velorin_wizard", {dir_.path() + "/out", "calibrant", "calibration", "decide", "held"});
    const std::string errorLog = zx::installDir() + "/XERROR.LOG";
    ASSERT_TRUE(zx::test::waitUntil(
        [&] { return zx::test::readFile(errorLog).find(": the job waits for ") != std::string::npos; }, 240000))
        << zx::test::readFile(errorLog) << diagnostics();
    const pid_t reader = zx::test::spawnChild("viewer_following_the_name", {firstRawFile()});
    struct Ended {
        pid_t pid;
        ~Ended() {
            ::kill(pid, SIGKILL);
            zx::test::waitChild(pid, 10000);
        }
    } endReader{reader};
    auto readerHolds = [&] {
        const std::vector<int> holders = zx::processesHoldingFile(firstRawFile());
        return std::find(holders.begin(), holders.end(), int(reader)) != holders.end();
    };
    ASSERT_TRUE(zx::test::waitUntil(readerHolds, 60000));
    const std::string readerInWords = zx::processInWords(static_cast<uint32_t>(reader));
    // Then the disk lets the writer go.
    std::filesystem::remove(stall());
    EXPECT_EQ(zx::test::waitChild(tune, 540000), 0) << "the program did not end in time" << diagnostics();
    const auto seen = shelltest::readSeen(dir_.path() + "/out/seen.txt");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(codes.back(), STAGE_CALIBRATION_SUCCESSFUL) << log << jobLogs();
    EXPECT_EQ(seen.at("pressed"), "finish");
    EXPECT_EQ(seen.count("held at finish") ? seen.at("held at finish") : "<none>", readerInWords);
    EXPECT_TRUE(readerHolds());
    const std::string errors = zx::test::readFile(errorLog);
    EXPECT_NE(errors.find("Autotune: the raw file " + firstRawFile() + " is still open (acqhost (process "),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find(readerInWords), std::string::npos) << errors;
    EXPECT_EQ(errors.find("the job goes on."), std::string::npos) << errors;
}

// The first pass's raw file, made by the server's writer only once the
// test ends the stall; its acquisition runs until the server ends it (at
// the instrument's pace some three minutes, well past the server's bound
// for making a file).
class ARawFileHeldAtItsCreation : public WizardOnADiskThatStalls {
  protected:
    std::string stalledName() const override { return ".RawFileSlowHM.RAW"; }
    void SetUp() override {
        WizardOnADiskThatStalls::SetUp();
        if (HasFatalFailure()) return;
        autotune_.Write("AutoCalScanHiTime", 30.0);
        calibration_.Write("RTEnd", 30.0);
    }
};

// Mended: once the server had said that it could not make a pass's raw
// file (the disk held its creation past the server's bound), the job still
// waited a minute at its end for that file, which was not there: the
// server's writer still held its claim on the name. Sound behaviour: a
// file the server said it could not make is not waited for. The job ends
// with the server's reason (its box, and the page naming the file) well
// within its own bound for a raw file after the server's box, while the
// disk still holds the creation; the error log holds no wait of the job's
// for a raw file.
TEST_F(ARawFileHeldAtItsCreation, AFileTheServerCouldNotMakeIsNotWaitedFor) {
    std::ofstream(stall()) << "stall";
    const pid_t tune = zx::test::spawnChild(
        "velorin_wizard", {dir_.path() + "/out", "calibrant", "calibration", "decide", "held"});
    // The stall ends once the job has said its end.
    EXPECT_TRUE(zx::test::waitUntil(
        [&] { return std::filesystem::exists(dir_.path() + "/out/seen.txt"); }, 540000))
        << diagnostics();
    std::filesystem::remove(stall());
    EXPECT_EQ(zx::test::waitChild(tune, 120000), 0) << "the program did not end in time" << diagnostics();
    const auto seen = shelltest::readSeen(dir_.path() + "/out/seen.txt");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(codes.back(), STAGE_CALIBRATION_FAILED) << log << jobLogs();
    EXPECT_EQ(seen.at("pressed"), "cancel");
    EXPECT_NE(log.find("The acquisition into " + firstRawFile() +
                       " ended without its raw file: the instrument server could not make or write it (its "
                       "message says why)."),
              std::string::npos)
        << log;
    const std::string boxes = zx::test::readFile(dir_.path() + "/out/boxes.txt");
    EXPECT_NE(boxes.find("Unable to create raw file " + firstRawFile() + ".\nthe disk took more than 60 s"),
              std::string::npos)
        << boxes;
    EXPECT_EQ(seen.count("stall at finish") ? seen.at("stall at finish") : "<none>", "1");
    ASSERT_EQ(seen.count("raw file box at"), 1u) << boxes;
    const long long afterTheBox = std::stoll(seen.at("ended at")) - std::stoll(seen.at("raw file box at"));
    EXPECT_LT(afterTheBox, (long long)CAutotuneRun::kRawFileClosedMs);
    const std::string errors = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    EXPECT_EQ(errors.find("Autotune: the raw file "), std::string::npos) << errors;
}

// The main window closed while the first calibration acquisition runs: the
// close stops the job first (the instrument holds the job's settings until
// then, which are never offered for saving), and the job's end puts the
// operator's tune, unsaved changes and all, back on the instrument. Then
// the program asks whether to save the changes, once; answered No, the
// instrument goes back to the tune as saved, nothing is left unsaved, and
// the file holds what the operator saved.
TEST_F(WizardAcrossProcesses, ClosingTheWindowDuringAJobStopsItThenAsksAboutTheOperatorsChanges) {
    const auto seen = runWizard("calibrant", "calibration", "close");
    ASSERT_EQ(seen.count("pressed"), 1u) << diagnostics();
    EXPECT_EQ(seen.at("pressed"), "close");
    EXPECT_NE(zx::test::readFile(statusLogPath()).find("Process terminated by user."), std::string::npos);
    const std::string question = shelltest::exitSaveQuestion();
    // Asked once, the last box (the job's first question came before it).
    const std::string boxes = zx::test::readFile(dir_.path() + "/out/boxes.txt");
    EXPECT_TRUE(boxes.ends_with(question + "\n----\n")) << boxes;
    EXPECT_EQ(boxes.find(question), boxes.rfind(question)) << boxes;
    // What the instrument runs now, saved by the server for this test.
    CoInitialize(nullptr);
    zx::bus::installActivator();
    zx::com::ComPtr<IDispatch> tune;
    ASSERT_EQ(zx::com::createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                      tune.putVoid()),
              S_OK);
    zx::com::Variant exported, modified;
    ASSERT_EQ(acqtest::call(tune.get(), acqhost::kTmExportTuneFile, {acqtest::text(dir_.path() + "/out/after.tune")}, &exported), S_OK);
    ASSERT_EQ(acqtest::call(tune.get(), 1, {}, &modified, DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(modified.vt, VT_BOOL);
    EXPECT_EQ(modified.boolVal, VARIANT_FALSE);
    tune = nullptr;
    const tunefile::Settings saved = tunefile::Read(dir_.path() + "/out/operator.tune");
    const tunefile::Settings after = tunefile::Read(dir_.path() + "/out/after.tune");
    EXPECT_TRUE(after == saved) << tunefile::Differences(saved, after);
    // When it asked, the instrument ran the operator's tune with the changes.
    expectOperatorTuneKept(seen, false);
}

// Sound behaviour: the wizard closed with its close box while the job runs
// and shown again (as the tray's command shows it) is the job's sheet as it
// was, on the job's page with its log and run time, and the job goes on to
// its end and Finish.
TEST_F(WizardAcrossProcesses, ReopeningTheWizardDuringAJobShowsTheJobRunningAndItGoesOnToFinish) {
    const auto seen = runWizard("calibrant", "calibration", "reopen");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(seen.at("hiddenVisible"), "0");
    EXPECT_EQ(seen.at("shownSheet"), "same");
    EXPECT_EQ(seen.at("shownPage"), "2");
    EXPECT_EQ(seen.at("shownVisible"), "1");
    EXPECT_EQ(seen.at("shownWorker"), "1");
    EXPECT_EQ(seen.at("shownLogKept"), "1");
    EXPECT_EQ(seen.at("shownRuntimeEnabled"), "1");
    EXPECT_EQ(seen.at("shownRuntime"), "Run Time(mins): 1.50");
    EXPECT_EQ(codes.back(), STAGE_CALIBRATION_SUCCESSFUL) << log << jobLogs();
    EXPECT_EQ(seen.at("pressed"), "finish");
    EXPECT_EQ(text(calibration_, "CoeffFlag_CALIBRATION_SLOW_HM"), "1");
    expectOperatorTuneKept(seen);
}

// Sound behaviour: nothing asks the server for scans once the program is
// ending. The program ended (its close box, or SIGTERM) while the job's
// first question is up ends with status 0, shows no other box (none about
// the uploads failing; closed, only the question about the changes not
// saved, once the job has ended), and the job's end puts the operator's
// tune back.
TEST_F(WizardAcrossProcesses, EndingWhileTheJobsFirstQuestionIsUpShowsNoOtherBox) {
    for (const char* how : {"question-close", "question-term"}) {
        SCOPED_TRACE(how);
        std::filesystem::remove(dir_.path() + "/out/question");
        std::filesystem::remove(dir_.path() + "/out/seen.txt");
        const pid_t tune = zx::test::spawnChild("velorin_wizard", {dir_.path() + "/out", "calibrant", "calibration", how});
        if (std::string(how) == "question-term") {
            ASSERT_TRUE(zx::test::waitUntil(
                [&] { return shelltest::readSeen(dir_.path() + "/out/seen.txt").count("end") == 1; }, 240000))
                << diagnostics();
            ::kill(tune, SIGTERM);
        }
        EXPECT_EQ(zx::test::waitChild(tune, 240000), 0);
        EXPECT_EQ(shelltest::readSeen(dir_.path() + "/out/seen.txt")["end"], "question") << diagnostics();
        EXPECT_NE(zx::test::readFile(dir_.path() + "/out/question").find("Insure that"), std::string::npos);
        // Closed: once the job has ended and put the operator's tune back,
        // the program asks about the changes not saved, and nothing else.
        const std::string expected =
            std::string(how) == "question-close" ? shelltest::exitSaveQuestion() + "\n----\n" : "";
        EXPECT_EQ(zx::test::readFile(dir_.path() + "/out/boxes.txt"), expected);
    }
}

// Cancel while the first calibration acquisition runs: the job ends, the
// settings come back, and the operator's tune is the instrument's, unsaved
// changes and all, and the file's as the operator saved it.
TEST_F(WizardAcrossProcesses, CancelWhileAcquiringKeepsTheOperatorsTune) {
    const auto seen = runWizard("calibrant", "calibration", "cancel");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(codes.back(), STAGE_CALIBRATION_IN_PROGRESS) << log;
    EXPECT_EQ(seen.at("finish"), "0");
    EXPECT_EQ(seen.at("pressed"), "cancel");
    EXPECT_NE(zx::test::readFile(statusLogPath()).find("Process terminated by user."), std::string::npos);
    EXPECT_EQ(text(autotune_, "AveragedScans"), "2");
    expectOperatorTuneKept(seen);
}

// File > Save after a job (here one cancelled while it acquired) writes the
// operator's tune, unsaved changes and all, into the operator's tune file,
// never into the autotune method; then nothing is unsaved and the exit asks
// nothing.
TEST_F(WizardAcrossProcesses, FileSaveAfterAJobWritesTheOperatorsFileNeverTheAutotuneMethod) {
    const auto seen = runWizard("calibrant", "calibration", "cancel", "save");
    ASSERT_EQ(seen.count("saved"), 1u) << diagnostics();
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    const std::string out = dir_.path() + "/out";
    EXPECT_EQ(seen.at("title"), zx::mapPath(tuneFile) + " - Velorin");
    EXPECT_EQ(seen.at("modifiedAfterSave"), "0");
    const tunefile::Settings live = tunefile::Read(out + "/live.tune");
    const tunefile::Settings file = tunefile::Read(zx::mapPath(tuneFile));
    ASSERT_EQ(live.count("error"), 0u);
    EXPECT_TRUE(file == live) << tunefile::Differences(live, file);
    // The cone, which the server never takes from a file, as the operator set it.
    const std::string cone = zx::cformat("block 0 member %d", int(CBLCConeDAC));
    EXPECT_EQ(tunefile::Read(zx::mapPath(tuneFile), true).at(cone), tunefile::Read(out + "/live.tune", true).at(cone));
    EXPECT_NE(tunefile::Read(zx::mapPath(tuneFile), true).at(cone), tunefile::Read(out + "/operator.tune", true).at(cone));
    std::string install;
    CMSStrings::GetInstallPath(install);
    EXPECT_TRUE(zx::test::readFile(zx::mapPath(install + "\\cali\\methods\\autosave.tune")) ==
                zx::test::readFile(out + "/method.tune"))
        << "the autotune method was written";
    const std::string boxes = zx::test::readFile(out + "/boxes.txt");
    EXPECT_EQ(boxes.find("Do you want to save"), std::string::npos) << boxes;
}

// Mended: every command of the main window and the tray that acts on the
// instrument (the file commands, Start and Stop Acquiring, Options, Vent,
// Hardware Reset, the inlet, single-stepping, the grids' edits) during each
// job (with changes not saved before it) is grayed and does nothing: the job
// goes on to pass (a Stop Acquiring during the calibration's acquisition
// failed it), the operator's tune file holds, byte for byte (value by value
// with an accepted autotune's tuned values), what the operator saved, never
// the job's settings, and the instrument runs the operator's tune again
// after the job.
TEST_F(WizardAcrossProcesses, CommandsDuringAMassScaleCalibrationDoNothingTheJobPassesAndTheOperatorsFileStaysAsSaved) {
    std::string log;
    const auto seen = runToTheEnd("calibration", "during", STAGE_CALIBRATION_SUCCESSFUL, log);
    if (HasFatalFailure()) return;
    expectInstrumentCommandsDidNothingDuringTheJob(seen);
    expectOperatorTuneKept(seen);
}

TEST_F(WizardAcrossProcesses, CommandsDuringAFullSystemAutotuneDoNothingTheJobPassesAndTheOperatorsFileStaysAsSaved) {
    std::string log;
    const auto seen = runToTheEnd("autotune", "during", STAGE_AUTOTUNE_SUCCESSFUL, log);
    if (HasFatalFailure()) return;
    expectInstrumentCommandsDidNothingDuringTheJob(seen);
    expectOperatorTuneKept(seen, true, tunedSettings(true), true);
}

TEST_F(WizardAcrossProcesses, CommandsDuringADetectorGainCalibrationDoNothingTheJobPassesAndTheOperatorsFileStaysAsSaved) {
    const auto seen = runWizard("calibrant", "detector", "decide", "during");
    ASSERT_EQ(seen.count("end"), 1u) << diagnostics();
    ASSERT_EQ(seen.at("end"), "done") << logShown() << diagnostics();
    EXPECT_EQ(seen.at("pressed"), "finish") << logShown();
    expectInstrumentCommandsDidNothingDuringTheJob(seen);
    expectOperatorTuneKept(seen, true, tunedSettings(false));
}

// Full System Autotune through the wizard: it tunes the resolution where
// the calibrant's law puts it, calibrates, ends on 27 with Finish, and
// Finish keeps the tuned values and the calibration. Sound behaviour: the
// tuned values go into the operator's tune file too (answering No at Exit
// loses no autotune), and nothing else of it changes: the operator's
// unsaved changes stay out of it and unsaved, so Exit asks.
TEST_F(WizardAcrossProcesses, FullSystemAutotuneOnTheCalibrantEndsOnTwentySevenAndFinishKeepsTheTune) {
    const auto seen = runWizard("calibrant", "autotune");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes, "1");
    if (HasFatalFailure()) return;
    EXPECT_EQ(codes.front(), STAGE_SETUP_INITIALIZING) << log;
    EXPECT_EQ(codes.back(), STAGE_AUTOTUNE_SUCCESSFUL) << log << diagnostics();
    for (int code : {STAGE_DEEP_TUNE_SUCCESSFUL, STAGE_RESOLUTION_TUNE_SUCCESSFUL, STAGE_CALIBRATION_SUCCESSFUL})
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code << "\n" << log;
    EXPECT_NE(log.find("Autotune run time is about 15 minutes."), std::string::npos) << log;
    EXPECT_EQ(seen.at("finish"), "1");
    EXPECT_EQ(seen.at("pressed"), "finish");
    auto number = [&](const char* name) {
        double v = -1;
        autotune_.Read(name, v);
        return v;
    };
    harness::ExpectTunedByTheLaw(calibrant::DeviceModel({}), number("HMResMidPoint"), number("LMResMidPoint"),
                                 number("LinearityAdjust"));
    EXPECT_EQ(text(autotune_, "ResolutionTuneSuccessful"), "1");
    EXPECT_EQ(text(calibration_, "CoeffFlag_CALIBRATION_SLOW_HM"), "1");
    EXPECT_EQ(text(calibration_, "CoeffFlag_CALIBRATION_SLOW_LM"), "1");
    // The instrument runs the operator's tune again with the tuned values:
    // its scan, mass range and every other setting are the operator's
    // (unsaved changes and all), not the autotune method's; the operator's
    // file holds what they saved with the tuned values.
    expectOperatorTuneKept(seen, true, tunedSettings(true), true);
    const std::string out = dir_.path() + "/out";
    tunefile::Settings running = tunefile::Read(out + "/instrument.tune");
    EXPECT_EQ(running["scan event 0 name"], tunefile::Read(out + "/live.tune").at("scan event 0 name"));
    // The unsaved changes (the cone, the scan's upper mass) are not in the file.
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    const tunefile::Settings file = tunefile::Read(zx::mapPath(tuneFile), true),
                             live = tunefile::Read(out + "/live.tune", true);
    for (const std::string& key :
         {zx::cformat("block 0 member %d", int(CBLCConeDAC)), zx::cformat("scan event 0 member %d", int(SEHiMass))})
        EXPECT_NE(file.at(key), live.at(key)) << key;
    // The tuned values in the file are those the run stored.
    double hm = 0;
    autotune_.Read("HMResMidPoint", hm);
    EXPECT_EQ(file.at(zx::cformat("block 0 member %d", int(MCBHMResMidPoint))), zx::cformat("%.17g", hm));
}

// Sound behaviour: a passing Full System Autotune without unsaved changes
// before it leaves the tune unmodified after Finish: the operator's file
// holds the tuned values (and nothing else changed), the instrument runs
// what the file holds, and Exit asks nothing.
TEST_F(WizardAcrossProcesses, FullSystemAutotuneWithoutUnsavedChangesLeavesNothingToSaveAfterFinish) {
    std::string log;
    const auto seen = runToTheEnd("autotune", "unedited", STAGE_AUTOTUNE_SUCCESSFUL, log);
    if (HasFatalFailure()) return;
    expectNothingLeftToSave(seen);
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    const std::string out = dir_.path() + "/out";
    const tunefile::Settings saved = tunefile::Read(out + "/operator.tune", true);
    ASSERT_EQ(saved.count("error"), 0u);
    const tunefile::Settings file = tunefile::Read(zx::mapPath(tuneFile), true);
    const tunefile::Settings expected = withTunedValues(saved, tunefile::Read(out + "/instrument.tune", true));
    EXPECT_TRUE(file == expected) << tunefile::Differences(expected, file);
    EXPECT_FALSE(file == saved) << "the tuned values are not in the file";
    const std::string boxes = zx::test::readFile(out + "/boxes.txt");
    EXPECT_EQ(boxes.find("could not be written"), std::string::npos) << boxes;
}

// Mended: a passing Mass Scale Calibration without unsaved changes before
// it leaves nothing to save after Finish when the values it leaves on the
// instrument are those the operator's file holds: the tune is not
// modified, Exit asks nothing, and the file is as saved, byte for byte.
TEST_F(WizardAcrossProcesses, MassScaleCalibrationWithoutUnsavedChangesLeavesNothingToSaveAfterFinish) {
    std::string log;
    const auto seen = runToTheEnd("calibration", "unedited", STAGE_CALIBRATION_SUCCESSFUL, log);
    if (HasFatalFailure()) return;
    expectNothingLeftToSave(seen);
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    EXPECT_TRUE(zx::test::readFile(zx::mapPath(tuneFile)) == zx::test::readFile(dir_.path() + "/out/operator.tune"));
}

// Detector Gain Calibration through the wizard: Next starts it, it finds the
// law's voltage for the target gain, and Finish, confirmed, sets it on the
// instrument (to its detector's step).
TEST_F(WizardAcrossProcesses, DetectorGainCalibrationOnTheCalibrantSetsTheLawsVoltage) {
    const auto seen = runWizard("calibrant", "detector");
    ASSERT_EQ(seen.count("end"), 1u) << diagnostics();
    ASSERT_EQ(seen.at("end"), "done") << logShown() << diagnostics();
    const std::string log = logShown();
    EXPECT_EQ(seen.at("page"), "3");
    EXPECT_NE(log.find("Calibration process started"), std::string::npos) << log;
    EXPECT_NE(log.find("Tune process completed"), std::string::npos) << log;
    EXPECT_EQ(seen.at("pressed"), "finish") << log;
    EXPECT_EQ(seen.at("confirmed"), "1");
    EXPECT_EQ(seen.at("visible"), "0");
    EXPECT_EQ(seen.at("worker"), "0");
    const double voltage = zx::cstrtod(seen.at("voltage").c_str());
    harness::ExpectGainsByTheLaw(*calibrant::DeviceModel({}).ions, voltage);
    CMSIOControlBlock held;
    held.SetValue(CBDetector, voltage);
    EXPECT_EQ(zx::cstrtod(seen.at("detector").c_str()), held.GetValue(CBDetector));
    // The voltage set is the multiplier setting the tune carries.
    expectOperatorTuneKept(seen, true, tunedSettings(false));
    // Mended: Operate and Nitrogen Gas, left off, are off again; the other
    // switches no tune file carries are as they were.
    EXPECT_EQ(seen.at("switchesAfter"), seen.at("switchesBefore"));
}

// Mended: a host run that came while Finish asked to confirm the voltage
// found got it written into its method (it recorded at that voltage, not
// its method's, and nobody was told). The server refuses it while the run
// holds the instrument: Finish says the voltage was not set and why, and
// the run records every scan at its method's voltage once the program has
// closed.
TEST_F(WizardAcrossProcesses,
       AHostRunThatComesAsFinishAsksKeepsItsVoltageAndFinishSaysItWasNotSet) {
    std::string demo;
    ASSERT_EQ(zx::test::runCommand(
                  "'" + shelltest::bin("zorvex-demo") + "' --analysis-time 0.05 2>&1", &demo),
              0)
        << demo;
    const std::string out = dir_.path() + "/out";
    const pid_t tune =
        zx::test::spawnChild("velorin_wizard", {out, "calibrant", "detector", "host-at-finish"});
    ASSERT_GT(tune, 0);
    ASSERT_TRUE(zx::test::waitUntil(
        [&] { return std::filesystem::exists(out + "/confirmation-up"); }, 540000))
        << diagnostics();
    const std::string raw = zx::installDir() + "/data/host.raw",
                      hostLog = dir_.path() + "/host.log";
    const pid_t host =
        zx::startProgram({shelltest::bin("zorvex-host"), "--raw", raw, "--method",
                          zx::installDir() + "/methods/demo.meth", "--timeout", "120"},
                         {}, hostLog);
    ASSERT_GT(host, 0);
    CoInitialize(nullptr);
    zx::bus::installActivator();
    double runDetector = 0;
    {
        zx::com::ComPtr<IDispatch> server;
        ASSERT_EQ(zx::com::createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER,
                                          IDispatch::iid, server.putVoid()),
                  S_OK);
        auto value = [&](int member) {
            zx::com::Variant v;
            EXPECT_EQ(
                acqtest::call(server.get(), acqhost::kTmControlBlockValue,
                              {acqtest::i4(0), acqtest::i4(member)}, &v, DISPATCH_PROPERTYGET),
                S_OK);
            return v.vt == VT_R8 ? v.dblVal : -1.0;
        };
        ASSERT_TRUE(zx::test::waitUntil(
            [&] { return int(value(MCBAcquMode)) == MSIO_ACQU_ACQUISITION; }, 60000))
            << zx::test::readFile(hostLog);
        runDetector = value(CBDetector);
    }
    std::ofstream(out + "/go") << "go";
    EXPECT_EQ(zx::test::waitChild(tune, 120000), 0) << diagnostics();
    EXPECT_EQ(zx::test::waitChild(host, 180000), 0) << zx::test::readFile(hostLog);

    const auto seen = shelltest::readSeen(out + "/seen.txt");
    ASSERT_EQ(seen.count("voltage"), 1u) << diagnostics();
    const double found = zx::cstrtod(seen.at("voltage").c_str());
    EXPECT_EQ(seen.at("confirmed"), "1");
    const std::string boxes = zx::test::readFile(out + "/boxes.txt");
    EXPECT_NE(boxes.find(CDiagPageAdvanced::VoltageNotSetText(found)), std::string::npos) << boxes;
    std::string why;
    const std::vector<double> detector = acqtest::statusLogValues(raw, "Detector Voltage", why);
    ASSERT_FALSE(detector.empty()) << why << zx::test::readFile(hostLog);
    ASSERT_GT(std::fabs(found - runDetector), 1) << "a voltage found that tells nothing";
    for (size_t i = 0; i < detector.size(); ++i)
        EXPECT_NEAR(detector[i], runDetector, 0.5) << "scan " << i + 1;
}

// Detector Gain Calibration cancelled while it measures: the operator's
// tune, unsaved changes and all, runs again and the file holds what the
// operator saved.
TEST_F(WizardAcrossProcesses, DetectorGainCalibrationCancelledWhileMeasuringKeepsTheOperatorsTune) {
    const auto seen = runWizard("calibrant", "detector", "cancel");
    ASSERT_EQ(seen.count("end"), 1u) << diagnostics();
    ASSERT_EQ(seen.at("end"), "done") << logShown() << diagnostics();
    EXPECT_EQ(seen.at("pressed"), "cancel");
    EXPECT_EQ(seen.at("visible"), "0");
    EXPECT_EQ(seen.at("worker"), "0");
    expectOperatorTuneKept(seen);
    // Mended: Operate and Nitrogen Gas, left off, are off again after
    // Cancel; the other switches no tune file carries are as they were.
    EXPECT_EQ(seen.at("switchesAfter"), seen.at("switchesBefore"));
}

// Sound behaviour: no job keeps a processor busy. Over a stretch of a
// running job on the system's clock (the detector gain worker measuring;
// the first calibration acquisition with the live display), the program
// uses less processor time than half the stretch (a processor kept busy
// uses all of it that the machine gives).
TEST_F(WizardAcrossProcesses, NoJobKeepsAProcessorBusy) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers multiply the live display's own work (about a tenth of
    // a processor) several times over: the measure would not be the
    // program's.
    GTEST_SKIP() << "processor time is not measured under the sanitizers";
#endif
    for (const char* job : {"detector", "calibration"}) {
        SCOPED_TRACE(job);
        std::filesystem::remove(dir_.path() + "/out/seen.txt");
        const pid_t tune = zx::test::spawnChild("velorin_job", {dir_.path() + "/out", job});
        ASSERT_TRUE(zx::test::waitUntil(
            [&] { return shelltest::readSeen(dir_.path() + "/out/seen.txt").count("running") == 1; }, 240000))
            << diagnostics();
        const auto start = std::chrono::steady_clock::now();
        const double before = processCpuSeconds(tune);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double used = processCpuSeconds(tune) - before;
        const double stretch = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::kill(tune, SIGTERM);
        EXPECT_EQ(zx::test::waitChild(tune, 120000), 0);
        EXPECT_GE(before, 0);
        EXPECT_LT(used, stretch / 2) << "the program used " << used << " s of processor time in " << stretch << " s";
    }
}

TEST_F(WizardOnThePlainInstrument, MassScaleCalibrationEndsOnNineteenWithOnlyCancelWhichRestores) {
    const auto seen = runWizard("plain");
    std::string log;
    std::vector<int> codes;
    expectRunEnded(seen, log, codes);
    if (HasFatalFailure()) return;
    EXPECT_EQ(codes.back(), STAGE_CALIBRATION_FAILED) << log;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), STAGE_CALIBRATION_SUCCESSFUL), 0) << log;
    EXPECT_NE(log.find("Select 'Cancel' to exit and restore previous instrument settings."), std::string::npos)
        << log;
    EXPECT_EQ(seen.at("finish"), "0");
    EXPECT_EQ(seen.at("cancel"), "1");
    EXPECT_EQ(seen.at("pressed"), "cancel");
    // Restored: the settings are back from their backups.
    EXPECT_EQ(text(autotune_, "AveragedScans"), "2");
    EXPECT_EQ(text(calibration_, "CoeffFlag_CALIBRATION_SLOW_HM"),
              text(calibration_, "CoeffFlag_CALIBRATION_SLOW_HM_Backup"));
    // Mended: Cancel after the job failed terminates nothing: the status log
    // says no termination by the user, and its last line is ended.
    const std::string status = zx::test::readFile(statusLogPath());
    EXPECT_EQ(status.find("Process terminated by user."), std::string::npos) << status;
    EXPECT_EQ(status.find("Waiting for current process to terminate..."), std::string::npos) << status;
    EXPECT_TRUE(status.ends_with("\r\n")) << status;
    expectOperatorTuneKept(seen);
}

// Detector Gain Calibration on the instrument without a weak signal: no
// voltage, only Cancel; the operator's tune, unsaved changes and all, runs
// again and the file holds what the operator saved.
TEST_F(WizardOnThePlainInstrument, DetectorGainCalibrationWithoutAVoltageKeepsTheOperatorsTune) {
    const auto seen = runWizard("plain", "detector");
    ASSERT_EQ(seen.count("end"), 1u) << diagnostics();
    ASSERT_EQ(seen.at("end"), "done") << logShown() << diagnostics();
    EXPECT_EQ(seen.at("pressed"), "cancel") << logShown();
    EXPECT_EQ(zx::cstrtod(seen.at("voltage").c_str()), 0);
    expectOperatorTuneKept(seen);
}

}  // namespace
