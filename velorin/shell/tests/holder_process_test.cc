// Who holds the instrument, as the tune window meets it, across processes:
// the simulated instrument and the server (tune_processes.h), the tune
// program started offscreen as a process of its own, which plays the
// operator and writes what it saw, and a host run of the demo method
// (zorvex-host) that the test starts while the tune window is open. The
// server then downloads the run's method and waits for the tune program to
// end (its box: "Cannot start Acquisition operation while Tune is running.
// Exit Tune and Acquisition will continue.").
//
// A host run that runs while the tune window is open cannot be reached: the
// server starts no run while the tune program's process lives (it holds the
// tune/acquisition mutex for its life), and a tune program started while a
// run holds that mutex gives up before it has a window. The gate asks the
// same question for it (autotune::IsHostRun).
//
// And a host that holds the instrument as the operator meets it: this test
// itself, taking the instrument with a Lock and never preparing a run, and
// host runs that give up waiting for the tune program, or keep it from
// starting: whom the window and its boxes name, and what the operator can
// still do.
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acqhost/objects/AcqhostObjects.h"
#include "corekit/MSStrings.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/gui/app.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/kobj/process.h"
#include "rawscribe/demo/RawSide.h"
#include "velorin/autotune/Holder.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/autotune/tests/TuneFileSettings.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/OptionsDlg.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/StartUp.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TuneTray.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"
#include "velorin/shell/tests/WizardFixture.h"
#include "velorin/shell/tests/child_script.h"
#include "velorin/shell/tests/tune_processes.h"
#include "widgetry/ui/Cell.h"
#include "widgetry/ui/Keys.h"

namespace fs = std::filesystem;
using namespace zx::com;
using autotune::Holder;
using shelltest::bin;

namespace {

// The commands of the main window and the tray that act on the instrument
// or its tune, by the names the test reads.
struct Command {
    UINT id;
    const char* name;
};
constexpr Command kCommands[] = {
    {ID_FILE_OPEN_TUNE, "Open"},
    {ID_FILE_SAVE_TUNE, "Save"},
    {ID_FILE_SAVE_AS_TUNE, "Save As"},
    {ID_START_ACQUIRING, "Start Acquiring"},
    {ID_STOP_ACQUIRING, "Stop Acquiring"},
    {ID_OPTIONS, "Options"},
    {ID_OPTIONS_HIDDEN, "Options (hidden)"},
    {ID_INLET_DIP, "Inlet DIP"},
    {ID_INLET_DCI, "Inlet DCI"},
    {ID_INLET_GC, "Inlet GC"},
    {ID_VENT, "Vent"},
    {ID_HARDWARE_RESET, "Hardware Reset"},
    {ID_HARDWARE_RESET_KEY, "Hardware Reset (key)"},
    {ID_SINGLE_STEP, "Single Step"},
    {ID_UPLOAD_NEXT, "Upload Next"},
    {ID_DOWNLOAD_NEXT, "Download Next"},
    {ID_EDIT_CELL, "Edit"},
    {ID_PER_SCAN, "Per Scan"},
    {ID_PER_METHOD, "Per Method"},
};
const char* nameOf(UINT id) {
    for (const Command& c : kCommands)
        if (c.id == id) return c.name;
    return nullptr;
}

// The items of the File and View menus, by their text, and of the tool bar.
const std::pair<const char*, const char*> kMenuItems[] = {
    {"&Open...\tCtrl+O", "Open"},
    {"&Save\tCtrl+S", "Save"},
    {"Save &As...", "Save As"},
    {"Start Ac&quiring", "Start Acquiring"},
    {"Stop Acq&uiring", "Stop Acquiring"},
    {"&Options...", "Options"},
};
constexpr UINT kToolBarCommands[] = {ID_START_ACQUIRING, ID_STOP_ACQUIRING};

// The rows: who holds the instrument, in the order the program meets them.
constexpr const char* kNobody = "nobody";
constexpr const char* kTuneAcquisition = "a tune acquisition";
constexpr const char* kJob = "a job";
constexpr const char* kPutBack = "a put-back waiting";
constexpr const char* kHostRun = "a host run waiting";

// VirInst's Lock and Unlock by DISPID.
constexpr DISPID kLock = 6, kUnlock = 7;

const char* const kJobResetText =
    "The instrument electronics cannot be reset while autotune or calibration is in progress.";

std::string currentTuneFile() {
    std::string path;
    CMSStrings::GetDefaultStorage(path);
    return zx::mapPath(path);
}

// One line of a box's text (its line breaks as spaces).
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// The tune program ("-ShowTune -Engineer", so the tray offers Hardware
// Reset), its output to <out>/tune.log. Args: the folder for what it saw,
// and "table" or "faults".
//
// Table: once the instrument is up it switches Operate and Nitrogen Gas on,
// saves the operator's tune into the current tune file and changes it
// without saving (the first scan's upper mass), shows the tune parameter
// list, and then meets each holder in turn: nobody; a tune acquisition
// (File > Start Acquiring, then Stop Acquiring); a job (Mass Scale
// Calibration through the wizard, its engine scripted to wait for the
// operator, the wizard hidden; then Cancel); a put-back waiting (one kept
// as a job's end keeps it, made on its own thread once no host run holds
// the instrument, held until the row is done); a host run waiting (the
// operator chooses File > Open with changes not saved; while its question
// is up the program writes <out>/question-up, and the test starts the host
// run; the question is answered Yes (save first) once the server holds the
// run's method, and the file dialog that may follow with the operator's
// saved tune; then the program waits for the server's box). For each
// holder it notes what the File and View menus, the tool bar, the tray's
// menu and the grids' context menus offer of each command that acts on the
// instrument, what the frame's update says of each, whether the grids take
// input, and the title; then it tries each command by every route: with
// nobody and a tune acquisition Ctrl+S (it saves) and Ctrl+O (its dialog is
// cancelled); with anyone else Ctrl+S, Ctrl+O and Ctrl+Alt+Shift+R, every
// command as its item sends it, a double click on each grid (Edit), the
// wizard's Next for a job that changes the instrument, and the exit's
// question (not with a job: a close stops the job first), every question
// and dialog then answered so that it would act (Yes, the operator's saved
// tune to open, a file to save as). It notes the boxes, the dialogs and
// editors that came, and whether the operator's tune file and the tune the
// instrument holds stayed byte for byte and value for value. Last, it
// closes its window (the close box, with the modified flag set).
//
// Faults: the same start; once the server holds the host run's method and
// its box came (the test starts the run once <out>/ready exists), the
// operator presses Ctrl+S, chooses File > Open from the menu and presses
// Ctrl+O (the dialog answered with the operator's saved tune), then closes
// the window. With a third argument "disk", before the server's box: once
// <out>/held exists (the test holds the run's raw file creation) it presses
// Ctrl+S and notes what it said, then writes <out>/asked.
//
// What it saw goes to <out>/seen.txt, its boxes to <out>/boxes.txt.
ZX_CHILD_MAIN(velorin_holders) {
    const std::string out = args.at(0);
    const bool table = args.at(1) == "table";
    const bool slowDisk = args.size() > 2 && args.at(2) == "disk";
    if (!shelltest::BecomeTuneProgram(out)) return 126;

    std::map<std::string, std::string> seen;
    // The server's box comes on the watcher's thread.
    std::mutex watcherLock;
    std::string watcherBox;
    CVelorinApp app;
    app.m_WatcherBox = [&](const std::string& text) {
        std::lock_guard lk(watcherLock);
        watcherBox = text;
    };

    // ---- the answers ---------------------------------------------------------------------
    // Quiet: questions answered so that nothing happens (Cancel, No), file
    // dialogs cancelled. Acting: answered so that whatever comes would act.
    enum class Answers { Quiet, Acting, HoldQuestion } answers = Answers::Quiet;
    std::vector<std::string> said;      // boxes and dialogs since the last look
    std::vector<std::pair<UINT, bool>> popup;  // the last popup menu's commands, grayed or not
    const std::string savedCopy = out + "/operator-saved.tune";
    auto hook = [&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        using zx::gui::Answer;
        using zx::gui::Prompt;
        if (p.kind == Prompt::Kind::PopupMenu) {
            popup.clear();
            if (p.menu)
                for (const zx::gui::Menu::Item& item : p.menu->Items())
                    if (!item.popup) popup.emplace_back(item.id, (item.flags & zx::gui::MF_GRAYED) != 0);
            return Answer::with(0);
        }
        const std::string what = p.kind == Prompt::Kind::MessageBox ? oneLine(p.text) : "dialog " + p.caption;
        said.push_back(what);
        std::ofstream(out + "/boxes.txt", std::ios::app) << what << "\n";
        if (answers == Answers::HoldQuestion && p.kind == Prompt::Kind::MessageBox &&
            p.text.find("has changed") != std::string::npos) {
            // The question stays up (the program's loop goes on, as under a
            // box) until the server holds the host run's method.
            std::ofstream(out + "/question-up") << "up";
            for (int i = 0; i < 1200; ++i) {
                try {
                    const Holder h = autotune::ServerHolder();
                    if (h == Holder::HostRunWaiting || h == Holder::HostRunRunning) break;
                } catch (const std::exception&) {
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            answers = Answers::Acting;
            return Answer::with(zx::gui::IDYES);
        }
        const bool acting = answers != Answers::Quiet;
        switch (p.kind) {
        case Prompt::Kind::FileOpen: return acting ? Answer::with(zx::gui::IDOK, savedCopy) : Answer::with(zx::gui::IDCANCEL);
        case Prompt::Kind::FileSave:
            return acting ? Answer::with(zx::gui::IDOK, out + "/saved-as.tune") : Answer::with(zx::gui::IDCANCEL);
        case Prompt::Kind::MessageBox:
            switch (p.type & 0xF) {
            case zx::gui::MB_YESNO: return Answer::with(acting ? zx::gui::IDYES : zx::gui::IDNO);
            case zx::gui::MB_YESNOCANCEL: return Answer::with(acting ? zx::gui::IDYES : zx::gui::IDCANCEL);
            default: return Answer::with(zx::gui::IDOK);
            }
        default: return Answer::with(zx::gui::IDCANCEL);
        }
    };

    // ---- what the operator is offered ----------------------------------------------------------
    CMainFrame* frame = nullptr;
    CVelorinView* view = nullptr;
    auto menuItems = [&](const std::string& row) {
        for (QAction* a : frame->menuBar()->actions())
            if ((a->text() == "&File" || a->text() == "&View") && a->menu()) {
                emit a->menu()->aboutToShow();
                for (QAction* item : a->menu()->actions())
                    for (const auto& [text, name] : kMenuItems)
                        if (item->text() == text) seen[row + " / menu " + name] = item->isEnabled() ? "on" : "off";
            }
    };
    // An item of a menu of the menu bar chosen as the operator chooses it:
    // the menu opens (its items take their state), then the item is
    // clicked (a grayed one does nothing) and the command it posts runs.
    // Whether it was offered.
    auto choose = [&](const QString& menu, const QString& text) {
        bool offered = false;
        for (QAction* a : frame->menuBar()->actions())
            if (a->text() == menu && a->menu()) {
                emit a->menu()->aboutToShow();
                for (QAction* item : a->menu()->actions())
                    if (item->text() == text) {
                        offered = item->isEnabled();
                        item->trigger();
                    }
            }
        QCoreApplication::processEvents();  // the command the item posted
        return offered;
    };
    auto popupItems = [&](const std::string& row, const std::string& where) {
        for (const auto& [id, grayed] : popup)
            if (const char* name = nameOf(id)) seen[row + " / " + where + " " + name] = grayed ? "off" : "on";
        popup.clear();
    };
    // The first row of the tune parameter list whose set point the operator
    // edits and whose member may be per scan or per method (its column).
    int editRow = -1, editCol = -1;
    auto findEditableCell = [&] {
        CTuneExtraParameterList* grid = view->GetExtraList();
        for (int r = 1; r < grid->GetRows() && editRow < 0; ++r) {
            const DWORD member = grid->GetRowID(r);
            if (member == CCell::s_nUnusedID || member >= CBMembers) continue;
            const auto m = MSIOCBDataMember(member);
            if ((CMSIOControlBlock::GetSourceChoice(m) & 3) != 3 || (CMSIOControlBlock::GetSource(m) & 0x300)) continue;
            for (int c = 0; c < grid->GetCols(); ++c)
                if (const CCell* cell = grid->GetCell(c, r); cell && cell->HasAttribute(8) && !cell->InputDisabled()) {
                    editRow = r;
                    editCol = c;
                    break;
                }
        }
        seen["the parameter list's cell"] = std::to_string(editRow) + "," + std::to_string(editCol);
    };
    auto cellPoint = [](CListEditor* grid, int row, int col) {
        grid->SetRow(row);
        grid->ShowCurrentRow();
        zx::gui::Rect r;
        grid->GetRowRect(row, r);
        const CCell* cell = grid->GetCell(col, row);
        return cell ? QPoint(cell->GetLeft() + 3, r.top + 3) : QPoint();
    };
    // The tune peak list's first scan's name, and that cell of the tune
    // parameter list.
    auto gridCells = [&] {
        return std::vector<std::pair<CListEditor*, QPoint>>{
            {view->GetPeakList(), cellPoint(view->GetPeakList(), 1, 0)},
            {view->GetExtraList(), cellPoint(view->GetExtraList(), editRow, editCol)}};
    };
    auto offered = [&](const std::string& row) {
        QApplication::setActiveWindow(frame);
        frame->IdleUpdate();  // the upkeep: who holds the instrument, the grids' lock, the title
        seen[row + " / title"] = frame->GetWindowText();
        seen[row + " / host holder"] = frame->HostHolderName();
        menuItems(row);
        for (UINT id : kToolBarCommands)
            seen[row + " / tool bar " + nameOf(id)] = frame->GetAnimToolBar()->ActionOf(id)->isEnabled() ? "on" : "off";
        view->GetTray()->OnNotify(CTuneTray::kIconId, zx::widgetry::WM_RBUTTONUP);
        popupItems(row, "tray");
        const auto cells = gridCells();
        QTest::mouseClick(cells[0].first, Qt::RightButton, {}, cells[0].second);
        popupItems(row, "peak list menu");
        QTest::mouseClick(cells[1].first, Qt::RightButton, {}, cells[1].second);
        popupItems(row, "parameter list menu");
        // With the focus on the tune parameter list, as the operator left it.
        for (const Command& c : kCommands) {
            zx::gui::CmdUI ui;
            ui.id = c.id;
            seen[row + " / update " + c.name] = frame->RouteUpdate(ui) && ui.enabled ? "on" : "off";
        }
        int open = 0;
        for (CListDisplay* grid :
             {static_cast<CListDisplay*>(view->GetPeakList()), static_cast<CListDisplay*>(view->GetExtraList())})
            for (int r = 1; r < grid->GetRows(); ++r)
                for (int c = 0; c < grid->GetCols(); ++c)
                    if (CCell* cell = grid->GetCell(c, r); cell && !cell->InputDisabled()) ++open;
        seen[row + " / grids take input"] = open > 0 ? "yes" : "no";
        said.clear();
    };

    // ---- what the commands do ------------------------------------------------------------------
    IMSIOHelper& link = MSIOHelper();
    // The instrument's tune, read member by member (no tune file is exported
    // while the host holds the instrument): every setting of every control
    // block and scan event, with their names.
    auto instrumentTune = [&](const std::string&) {
        tunefile::Settings settings;
        CMSIOControlBlock block;
        for (uint32_t n = 0; n < MaxControls && link.GetControlBlock(n, block); ++n) {
            settings[zx::cformat("block %u name", n)] = block.GetName();
            for (int m = 0; m < CBMembers; ++m)
                if ((CMSIOControlBlock::GetSource(m) & 0x200) == 0)
                    settings[zx::cformat("block %u member %d", n, m)] = zx::cformat("%.17g", block.GetValue(m));
        }
        CMSIOScanEvent event;
        for (uint32_t n = 0; n < MaxScanEvents && link.GetScanEvent(n, event); ++n) {
            settings[zx::cformat("scan event %u name", n)] = event.GetName();
            for (int m = 0; m < int(SIScanNumber); ++m)
                settings[zx::cformat("scan event %u member %d", n, m)] = zx::cformat("%.17g", event.GetValue(m));
        }
        return settings;
    };
    auto keys = [&](std::initializer_list<QKeyEvent*> pressed) {
        for (QKeyEvent* key : pressed) QCoreApplication::sendEvent(view, key);
    };
    QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
    QKeyEvent ctrlO(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier, "\x0f");
    QKeyEvent reset(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    // The boxes since the last look, as "<text> x<n>" in order of their
    // first coming.
    auto boxes = [&] {
        std::vector<std::pair<std::string, int>> counted;
        for (const std::string& s : said) {
            auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == s; });
            if (it == counted.end()) counted.emplace_back(s, 1);
            else ++it->second;
        }
        std::string all;
        for (const auto& [text, n] : counted) all += (all.empty() ? "" : " | ") + text + " x" + std::to_string(n);
        said.clear();
        return all.empty() ? std::string("none") : all;
    };
    auto changeWithoutSaving = [&] {
        double high = 0;
        link.GetScanEventValue(0, SEHiMass, high);
        link.SetScanEventValue(0, SEHiMass, high - 1);
    };
    // Nobody and a tune acquisition: the file commands act.
    auto tryLive = [&](const std::string& row) {
        const std::string before = zx::test::readFile(currentTuneFile());
        keys({&ctrlS});
        seen[row + " / Ctrl+S"] = zx::test::readFile(currentTuneFile()) != before && !link.GetModifiedFlag()
                                      ? "saved the changes"
                                      : "saved nothing";
        said.clear();
        keys({&ctrlO});
        seen[row + " / Ctrl+O"] = boxes();
        changeWithoutSaving();
        link.SetModifiedFlag(true);
        seen[row + " / exit question"] = view->PromptSaveOnExit() ? "closes" : "stays";  // Cancel
        seen[row + " / exit question said"] = boxes();
    };
    // Anyone else: every command by every route does nothing.
    auto tryKeptOut = [&](const std::string& row, bool job) {
        const std::string fileBefore = zx::test::readFile(currentTuneFile());
        const tunefile::Settings tuneBefore = instrumentTune(row + " before");
        const bool modifiedBefore = link.GetModifiedFlag();
        answers = Answers::Acting;
        bool optionsShown = false;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dlg = dynamic_cast<COptionsDlg*>(w); dlg && dlg->isVisible()) {
                    optionsShown = true;
                    dlg->OnCancel();
                }
        });
        keys({&ctrlS, &ctrlO, &reset});
        for (const Command& c : kCommands) frame->SendMessage(zx::gui::WM_COMMAND, c.id);
        for (const auto& [grid, at] : gridCells()) QTest::mouseDClick(grid, Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
        seen[row + " / boxes"] = boxes();
        seen[row + " / options dialog"] = optionsShown ? "shown" : "none";
        int editing = 0;
        for (CListDisplay* grid :
             {static_cast<CListDisplay*>(view->GetPeakList()), static_cast<CListDisplay*>(view->GetExtraList())})
            for (int r = 0; r < grid->GetRows(); ++r)
                for (int c = 0; c < grid->GetCols(); ++c)
                    if (const CCell* cell = grid->GetCell(c, r); cell && cell->IsEditing()) ++editing;
        seen[row + " / editors open"] = std::to_string(editing);
        if (!job) {
            // The wizard's Next for a job that changes the instrument.
            frame->ShowDiagnostics(true);
            auto* wizard = dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame());
            CDiagnosticsSheet* sheet = wizard->GetSheet();
            qobject_cast<QAbstractButton*>(zx::gui::findControl(&sheet->m_Main, CDiagPageMain::IDC_CALIBRATION))
                ->click();
            sheet->PressNext();
            seen[row + " / wizard Next"] = "page " + std::to_string(sheet->GetActiveIndex()) + ": " + boxes();
            frame->ShowDiagnostics(false);
            // The exit's question, with changes not saved (the server
            // refuses the flag while a host run holds the instrument: the
            // run's method has none).
            auto setModified = [&](bool on) {
                try {
                    link.SetModifiedFlag(on);
                } catch (const std::exception& e) {
                    if (!IsHostRunRefusal(e)) throw;
                }
            };
            setModified(true);
            seen[row + " / exit question"] = view->PromptSaveOnExit() ? "closes" : "stays";
            seen[row + " / exit question said"] = boxes();
            setModified(modifiedBefore);
        }
        answers = Answers::Quiet;
        seen[row + " / operator's file"] = zx::test::readFile(currentTuneFile()) == fileBefore ? "as saved" : "written";
        seen[row + " / instrument"] = instrumentTune(row + " after") == tuneBefore ? "as before" : "changed";
        seen[row + " / modified flag"] = link.GetModifiedFlag() == modifiedBefore ? "as before" : "changed";
    };

    // ---- the script ------------------------------------------------------------------------------
    std::atomic<bool> releasePutBack{false};
    shelltest::ChildScript steps;
    auto holds = [&](Holder h) { return frame->WhoHolds() == h; };
    steps.add("instrument up", [&] {
        double vacuum = 0;
        try {
            link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
            if (vacuum != 3) return false;
            link.SetControlBlockValue(0, CBOperate, 1);
            link.SetControlBlockValue(0, CBLCNitrogen, 1);
            link.ExportTuneFile(currentTuneFile());
            link.SetModifiedFlag(false);
            fs::copy_file(currentTuneFile(), savedCopy, fs::copy_options::overwrite_existing);
            changeWithoutSaving();
        } catch (const std::exception&) {
            return false;
        }
        frame->SendMessage(zx::gui::WM_COMMAND, ID_TOGGLE_EXTRA_LIST);
        zx::gui::setAnswerHook(hook);
        return true;
    });
    if (table) {
        steps.add(kNobody, [&] {
            if (!holds(Holder::Nobody)) return false;
            findEditableCell();
            offered(kNobody);
            tryLive(kNobody);
            return true;
        });
        steps.add("start acquiring", [&] {
            zx::gui::CmdUI ui;
            ui.id = ID_START_ACQUIRING;
            if (!frame->RouteUpdate(ui) || !ui.enabled) return false;
            return choose("&File", "Start Ac&quiring");
        });
        steps.add(kTuneAcquisition, [&] {
            if (!holds(Holder::TuneAcquisition)) return false;
            offered(kTuneAcquisition);
            tryLive(kTuneAcquisition);
            frame->SendMessage(zx::gui::WM_COMMAND, ID_STOP_ACQUIRING);
            return true;
        });
        auto engines = std::make_shared<wiztest::EngineLog>();
        steps.add("start a job", [&, engines] {
            if (!holds(Holder::Nobody)) return false;
            SetAutotuneEngineFactory([engines](QWidget*) {
                return std::make_unique<wiztest::ScriptedEngine>(engines, std::vector<wiztest::Step>{wiztest::status(1)},
                                                                 GetCurrentThreadId(), nullptr);
            });
            frame->ShowDiagnostics(true);
            CDiagnosticsSheet* sheet = dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame())->GetSheet();
            qobject_cast<QAbstractButton*>(zx::gui::findControl(&sheet->m_Main, CDiagPageMain::IDC_CALIBRATION))
                ->click();
            sheet->PressNext();
            frame->ShowDiagnostics(false);
            return true;
        });
        steps.add(kJob, [&] {
            if (!holds(Holder::Job)) return false;
            offered(kJob);
            tryKeptOut(kJob, true);
            frame->ShowDiagnostics(true);
            dynamic_cast<CDiagnosticsSheetFrame*>(frame->GetDiagnosticsFrame())->GetSheet()->PressCancel();
            frame->ShowDiagnostics(false);
            SetAutotuneEngineFactory(nullptr);
            return true;
        });
        steps.add("keep a put-back", [&] {
            if (!holds(Holder::Nobody)) return false;
            // Made on a thread of its own once no host run holds the
            // instrument; it waits there until the row is done.
            autotune::PendingPutBack::Keep([&](const autotune::Guard&) {
                for (int i = 0; i < 6000 && !releasePutBack; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
            return true;
        });
        steps.add(kPutBack, [&] {
            if (!holds(Holder::PutBackWaiting)) return false;
            offered(kPutBack);
            tryKeptOut(kPutBack, false);
            releasePutBack = true;
            return true;
        });
        steps.add("the put-back made", [&] {
            if (autotune::PendingPutBack::Pending()) return false;
            frame->IdleUpdate();
            seen["after the put-back / title"] = frame->GetWindowText();
            return true;
        });
        steps.add("a question up when the run comes", [&] {
            fs::copy_file(currentTuneFile(), out + "/file-before-the-run.tune", fs::copy_options::overwrite_existing);
            said.clear();
            answers = Answers::HoldQuestion;
            const bool offered = choose("&File", "&Open...\tCtrl+O");
            answers = Answers::Quiet;
            if (!offered) seen["error"] = "File > Open was not offered before the run came";
            seen["File > Open while the run comes"] = boxes();
            return true;
        });
    } else {
        steps.add("ready", [&] {
            fs::copy_file(currentTuneFile(), out + "/file-before-the-run.tune", fs::copy_options::overwrite_existing);
            std::ofstream(out + "/ready") << "ready";
            return true;
        });
    }
    if (slowDisk)
        steps.add("the run's file held", [&] {
            if (!fs::exists(out + "/held")) return false;
            frame->IdleUpdate();
            seen["held / title"] = frame->GetWindowText();
            said.clear();
            answers = Answers::Acting;
            keys({&ctrlS});
            answers = Answers::Quiet;
            seen["held / Ctrl+S"] = boxes();
            std::ofstream(out + "/asked") << "asked";
            return true;
        });
    steps.add("the server's box", [&] {
        {
            std::lock_guard lk(watcherLock);
            if (watcherBox.empty()) return false;
            seen["watcher box"] = watcherBox;
        }
        // And the window has taken the server's word of the run's tune file
        // (an event of its own, which a loaded machine may deliver after
        // the box).
        return holds(Holder::HostRunWaiting) && frame->GetWindowText().find("/methods/demo.tune") != std::string::npos;
    });
    if (table) {
        steps.add(kHostRun, [&] {
            offered(kHostRun);
            tryKeptOut(kHostRun, false);
            return true;
        });
    } else {
        steps.add("the reported faults", [&] {
            const std::string row = "faults";
            frame->IdleUpdate();
            seen[row + " / title"] = frame->GetWindowText();
            seen[row + " / host holder"] = frame->HostHolderName();
            said.clear();
            answers = Answers::Acting;
            keys({&ctrlS});
            seen[row + " / Ctrl+S"] = boxes();
            seen[row + " / menu Open"] = choose("&File", "&Open...\tCtrl+O") ? "on" : "off";
            seen[row + " / File > Open"] = boxes();
            keys({&ctrlO});
            seen[row + " / Ctrl+O"] = boxes();
            answers = Answers::Quiet;
            return true;
        });
    }

    steps.start(
        out, seen,
        [&] {
            frame = app.GetMainFrame();
            view = frame ? frame->GetView() : nullptr;
            return view != nullptr;
        },
        [&] {
            // The close box, with changes the instrument marks as not saved.
            try {
                link.SetModifiedFlag(true);
            } catch (const std::exception&) {
            }
            answers = Answers::Acting;
            said.clear();
            frame->OnClose();
            seen["close said"] = boxes();
            shelltest::writeSeen(out + "/seen.txt", seen);
        },
        2400);  // 240 s
    return app.Main({"-ShowTune", "-Engineer"});
}

// The tune program ("-ShowTune"), its output to <out>/tune.log. Args: the
// folder for what it saw, and the scene.
//
// "session": once the instrument is up the operator switches Operate and
// Nitrogen Gas on and starts a tune acquisition (File > Start Acquiring);
// once it acquires it writes <out>/acquiring (the test's host then Locks).
// Once a host holds the instrument it notes the title, who holds it, and
// what Start and Stop Acquiring offer; presses Ctrl+S; chooses Stop
// Acquiring (as the tool bar and the menu send it) and notes the boxes of
// both; then whether its acquisition stopped (the server's acquisition mode
// left the tune acquisition's), and writes <out>/asked (the test's host
// then Unlocks). Once the host no longer holds the instrument it notes the
// title and closes its window.
//
// "watcher": the server's box ("Exit Tune and Acquisition will continue")
// is shown as the operator meets it, and never answered by the operator;
// every other box is answered. Once the instrument is up it writes
// <out>/ready. It notes each of the server's boxes as it comes up (<out>/up-N,
// holding its text) and as it goes (<out>/gone-N), and how many were up at
// once at most; once <out>/close exists it closes its window.
//
// "close" and "exit": the server's box as in "watcher"; once the instrument
// is up it keeps a copy of the operator's tune file
// (<out>/file-before-the-run.tune) and writes <out>/ready. Once the box is
// up and, the window activated, in front of it and in focus, it notes the
// box's text and closes the window while the box is up: "close" as the
// window system closes a window (its close box, the window manager's
// close), "exit" by File > Exit from the keyboard (Alt+F, then X, the keys
// going where the operator's go: the window in focus). The program then
// ends under it; it closes its window by itself only after its steps ran
// out of time.
//
// What it saw goes to <out>/seen.txt, its boxes to <out>/boxes.txt.
ZX_CHILD_MAIN(velorin_holding_host) {
    const std::string out = args.at(0);
    const std::string scene = args.at(1);
    if (!shelltest::BecomeTuneProgram(out)) return 126;
    std::map<std::string, std::string> seen;
    std::vector<std::string> said;
    const zx::gui::AnswerHook answers = [&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind != zx::gui::Prompt::Kind::MessageBox) return zx::gui::Answer::with(zx::gui::IDCANCEL);
        std::ofstream(out + "/boxes.txt", std::ios::app) << oneLine(p.text) << "\n";
        if (scene != "session" && p.text.rfind(kAcquisitionRefusedText, 0) == 0) return std::nullopt;
        said.push_back(p.text);
        const bool question = (p.type & 0xF) == zx::gui::MB_YESNO || (p.type & 0xF) == zx::gui::MB_YESNOCANCEL;
        return zx::gui::Answer::with(question ? zx::gui::IDNO : zx::gui::IDOK);
    };
    CVelorinApp app;
    IMSIOHelper& link = MSIOHelper();
    auto mode = [&] {
        double v = -1;
        link.GetControlBlockValue(0, MCBAcquMode, v);
        return int(v);
    };
    auto boxes = [&] {
        std::string all;
        for (const std::string& s : said) all += (all.empty() ? "" : " | ") + oneLine(s);
        said.clear();
        return all.empty() ? std::string("none") : all;
    };

    CMainFrame* frame = nullptr;
    auto holds = [&](Holder h) {
        frame->IdleUpdate();
        return frame->WhoHolds() == h;
    };
    auto offered = [&](UINT id) {
        zx::gui::CmdUI ui;
        ui.id = id;
        return frame->RouteUpdate(ui) && ui.enabled ? "on" : "off";
    };
    // The server's boxes up now.
    int comeUp = 0, goneDown = 0, mostAtOnce = 0;
    std::vector<QMessageBox*> up;
    auto lookAtBoxes = [&] {
        std::vector<QMessageBox*> now;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w);
                box && box->isVisible() && box->text().toStdString().rfind(kAcquisitionRefusedText, 0) == 0)
                now.push_back(box);
        for (QMessageBox* box : now)
            if (std::find(up.begin(), up.end(), box) == up.end())
                shelltest::writeWhole(out + "/up-" + std::to_string(++comeUp), box->text().toStdString());
        for (QMessageBox* box : up)
            if (std::find(now.begin(), now.end(), box) == now.end())
                std::ofstream(out + "/gone-" + std::to_string(++goneDown)) << "gone";
        up = now;
        mostAtOnce = std::max(mostAtOnce, int(up.size()));
    };

    shelltest::ChildScript steps;
    steps.add("instrument up", [&] {
        double vacuum = 0;
        link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
        if (vacuum != 3) return false;
        link.SetControlBlockValue(0, CBOperate, 1);
        link.SetControlBlockValue(0, CBLCNitrogen, 1);
        zx::gui::setAnswerHook(answers);
        return true;
    });
    int waited = 0;
    if (scene == "session") {
        steps.add("start acquiring", [&] {
            if (std::string(offered(ID_START_ACQUIRING)) != "on") return false;
            frame->SendMessage(zx::gui::WM_COMMAND, ID_START_ACQUIRING);
            return true;
        });
        steps.add("acquiring", [&] {
            if (!holds(Holder::TuneAcquisition)) return false;
            std::ofstream(out + "/acquiring") << "acquiring";
            return true;
        });
        steps.add("held", [&] {
            if (!holds(Holder::HostSession)) return false;
            seen["held title"] = frame->GetWindowText();
            seen["held host holder"] = frame->HostHolderName();
            seen["held Start Acquiring"] = offered(ID_START_ACQUIRING);
            seen["held Stop Acquiring"] = offered(ID_STOP_ACQUIRING);
            said.clear();
            QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
            QCoreApplication::sendEvent(frame->GetView(), &ctrlS);
            seen["held Ctrl+S"] = boxes();
            frame->SendMessage(zx::gui::WM_COMMAND, ID_STOP_ACQUIRING);
            seen["held Stop Acquiring said"] = boxes();
            return true;
        });
        steps.add("stopped", [&] {
            // The stop is asked of the server at once; it ends the
            // acquisition within moments (a stop that was refused never).
            const bool stopped = mode() != MSIO_ACQU_TUNEFILE;
            if (!stopped && ++waited < 300) return false;
            seen["held acquisition stopped"] = stopped ? "yes" : "no";
            std::ofstream(out + "/asked") << "asked";
            return true;
        });
        steps.add("given back", [&] {
            frame->IdleUpdate();
            if (autotune::IsHostRun(frame->WhoHolds())) return false;
            seen["after title"] = frame->GetWindowText();
            return true;
        });
    } else if (scene == "close" || scene == "exit") {
        steps.add("ready", [&] {
            fs::copy_file(currentTuneFile(), out + "/file-before-the-run.tune", fs::copy_options::overwrite_existing);
            std::ofstream(out + "/ready") << "ready";
            return true;
        });
        steps.add("the box in front", [&] {
            lookAtBoxes();
            if (up.empty()) return false;
            if (QGuiApplication::focusWindow() != up.front()->windowHandle()) {
                frame->activateWindow();  // the operator comes to the window
                return false;
            }
            seen["box"] = oneLine(up.front()->text().toStdString());
            shelltest::writeSeen(out + "/seen.txt", seen);
            if (scene == "close") zx::gui::test::closeAsTheWindowSystemDoes(frame->windowHandle());
            else QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_F, Qt::AltModifier);
            return true;
        });
        if (scene == "exit")
            steps.add("the File menu open", [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu) return false;
                QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_X);
                return true;
            });
        steps.add("ended", [] { return false; });
    } else {
        steps.add("ready", [&] {
            std::ofstream(out + "/ready") << "ready";
            return true;
        });
        steps.add("boxes", [&] {
            lookAtBoxes();
            if (!fs::exists(out + "/close")) return false;
            seen["boxes come up"] = std::to_string(comeUp);
            seen["boxes gone"] = std::to_string(goneDown);
            seen["boxes at once at most"] = std::to_string(mostAtOnce);
            return true;
        });
    }

    steps.start(
        out, seen,
        [&] {
            frame = app.GetMainFrame();
            return frame && frame->GetView();
        },
        [&] {
            shelltest::writeSeen(out + "/seen.txt", seen);
            frame->OnClose();
        },
        3000);  // 300 s
    return app.Main({"-ShowTune"});
}

class HolderProcesses : public shelltest::TuneProcesses {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        TuneProcesses::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(out());
    }
    void TearDown() override {
        for (pid_t* p : {&host_, &tune_})
            if (*p > 0) {
                ::kill(*p, SIGKILL);
                zx::test::waitChild(*p, 10000);
            }
        TuneProcesses::TearDown();
    }
    // A demo run of 6 s.
    std::string demoOptions() const override { return "--analysis-time 0.1"; }
    std::string out() const { return dir_.path() + "/tune"; }
    std::string raw() const { return dir_.path() + "/run.raw"; }
    std::string hostOutput() const { return zx::test::readFile(dir_.path() + "/host.log"); }
    std::string diagnostics() const {
        return "\n--- tune program's steps\n" + zx::test::readFile(out() + "/steps.txt") + "\n--- its boxes\n" +
               zx::test::readFile(out() + "/boxes.txt") + "\n--- tune program\n" +
               zx::test::readFile(out() + "/tune.log") + "\n--- host\n" + hostOutput() +
               "\n--- server\n" + zx::test::readFile(dir_.path() + "/server.log");
    }
    // A host run of the demo method into its raw file; the host gives up
    // when the instrument is not ready for the run within timeout seconds.
    pid_t startHostRun(const std::string& rawFile, int timeout) {
        return host_ = zx::startProgram({bin("zorvex-host"), "--raw", rawFile, "--method",
                                         zx::installDir() + "/methods/demo.meth", "--timeout",
                                         std::to_string(timeout)},
                                        {}, dir_.path() + "/host.log");
    }
    pid_t startHostRun() { return startHostRun(raw(), 60); }
    // How the server names a process that holds the instrument.
    static std::string processOf(pid_t pid) { return "(process " + std::to_string(pid) + ")"; }
    // The tune program ends (it closed its window), and then the host run
    // starts and records the demo method's scans: each cycle the profile
    // scan over 100-200 with its base peak at 118.1, the centroid scan over
    // 50-500 and the SIM group, read back through the host data bridge, as
    // many as the host counted; and the operator's tune file is, byte for
    // byte, what it was before the run came.
    void expectTheRunAfterTheWindowCloses() {
        EXPECT_EQ(zx::test::waitChild(tune_, 240000), 0) << diagnostics();
        tune_ = -1;
        EXPECT_EQ(zx::test::waitChild(host_, 120000), 0) << diagnostics();
        host_ = -1;
        EXPECT_NE(hostOutput().find("state RUNNING\n"), std::string::npos) << hostOutput();
        demo::ReadBack back;
        std::string error;
        ASSERT_TRUE(demo::ReadBackRaw(raw(), back, error)) << error << diagnostics();
        ASSERT_GT(back.count, 2) << hostOutput();
        EXPECT_NE(hostOutput().find(raw() + ": " + std::to_string(back.count) + " scans"), std::string::npos)
            << hostOutput();
        for (const demo::ScanSummary& s : back.scans) {
            SCOPED_TRACE(s.number);
            switch ((s.number - 1) % 3) {
            case 0:
                EXPECT_NEAR(s.lowMass, 100, 0.5);
                EXPECT_NEAR(s.highMass, 200, 0.5);
                EXPECT_NEAR(s.basePeakMass, 118.1, 0.05);
                break;
            case 1:
                EXPECT_NEAR(s.lowMass, 50, 0.5);
                EXPECT_NEAR(s.highMass, 500, 0.5);
                break;
            default: EXPECT_NEAR(s.lowMass, 150, 1) << "the SIM group starts at its first mass"; break;
            }
        }
        std::string tuneFile;
        CMSStrings::GetDefaultStorage(tuneFile);
        EXPECT_EQ(zx::test::readFile(zx::mapPath(tuneFile)), zx::test::readFile(out() + "/file-before-the-run.tune"))
            << "the operator's tune file was written";
    }
    std::map<std::string, std::string> seen() const { return shelltest::readSeen(out() + "/seen.txt"); }

    pid_t tune_ = -1, host_ = -1;
};

}  // namespace

// Mended: while a host run waits for the tune program to end (the server
// holds the run's method), as while a job or a waiting put-back holds the
// instrument, every command of the tune window and the tray that acts on
// the instrument or its tune is grayed wherever it shows and does nothing
// however it comes (a menu, a shortcut, the tool bar, the tray, a grid, the
// wizard's Next, its questions): the operator's tune file stays byte for
// byte, the instrument holds what it held, and a shortcut says why in a box
// (a job's commands stay silent, but Hardware Reset's). With nobody and the
// operator's own tune acquisition the commands act. A question that is up
// when the run comes is asked again once answered. The title says what the
// window shows. Once the window closes the run starts and records the
// method's scans. Mended too: Hardware Reset (Ctrl+Alt+Shift+R, and its
// commands) while a host run waits asks the holder first and says why, as
// every other command does (it said "...while data is being acquiried",
// which is kept for the operator's own acquisition).
TEST_F(HolderProcesses, EveryCommandByEveryRouteActsOnlyWhileNobodyButTheOperatorHoldsTheInstrument) {
    tune_ = zx::test::spawnChild("velorin_holders", {out(), "table"});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/question-up"); }, 180000)) << diagnostics();
    ASSERT_GT(startHostRun(), 0);
    expectTheRunAfterTheWindowCloses();
    const auto said = seen();
    ASSERT_FALSE(said.empty()) << diagnostics();
    EXPECT_EQ(said.count("timed out at"), 0u) << said.at("timed out at") << diagnostics();
    EXPECT_EQ(said.count("error"), 0u) << said.at("error");

    const std::string tuneFile = zx::installDir() + "/methods/default.tune";
    // The boxes name the host as the server words it.
    const std::string hostHolder = said.at(std::string(kHostRun) + " / host holder");
    EXPECT_NE(hostHolder, "");
    const std::string hostText = oneLine(CVelorinView::KeptOutText(Holder::HostRunWaiting, hostHolder));
    const std::string putBackText = oneLine(CVelorinView::KeptOutText(Holder::PutBackWaiting));
    const std::string exitQuestion = oneLine(shelltest::exitSaveQuestion());
    struct Row {
        const char* holder;
        bool keptOut;
        std::string title;
        // What the tries said (kept out), or what the file commands did.
        std::map<std::string, std::string> did;
    };
    const Row rows[] = {
        {kNobody, false, tuneFile + " - Velorin",
         {{"Ctrl+S", "saved the changes"},
          {"Ctrl+O", "dialog Open Tune Parameters x1"},
          {"exit question", "stays"},
          {"exit question said", exitQuestion + " x1"}}},
        {kTuneAcquisition, false, tuneFile + " - Velorin",
         {{"Ctrl+S", "saved the changes"},
          {"Ctrl+O", "dialog Open Tune Parameters x1"},
          {"exit question", "stays"},
          {"exit question said", exitQuestion + " x1"}}},
        {kJob, true, tuneFile + " - Velorin", {{"boxes", std::string(kJobResetText) + " x3"}}},
        {kPutBack, true, "The last job's settings, until the operator's tune is put back - Velorin",
         {{"boxes", putBackText + " x24"},
          {"wizard Next", "page 0: " + oneLine(CDiagPageMain::kPutBackPendingText) + " x1"},
          {"exit question", "closes"},
          {"exit question said", "none"}}},
        {kHostRun, true,
         "Acquisition method " + zx::installDir() + "/methods/demo.tune, waiting for Tune to exit - Velorin",
         {{"boxes", hostText + " x24"},
          {"wizard Next", "page 0: " + hostText + " x1"},
          {"exit question", "closes"},
          {"exit question said", "none"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.holder);
        auto at = [&](const std::string& key) {
            const auto it = said.find(std::string(row.holder) + " / " + key);
            return it == said.end() ? std::string("(not seen)") : it->second;
        };
        EXPECT_EQ(at("title"), row.title);
        // What each route offers: kept out, nothing; otherwise each
        // command as its own rule says (Start Acquiring while not
        // acquiring, Stop Acquiring and the inlet only while acquiring
        // respectively not).
        const bool acquiring = std::string(row.holder) == kTuneAcquisition;
        auto want = [&](const char* command) {
            if (row.keptOut) return "off";
            const std::string c = command;
            if (c == "Start Acquiring") return acquiring ? "off" : "on";
            if (c == "Stop Acquiring") return acquiring ? "on" : "off";
            if (c.starts_with("Inlet")) return acquiring ? "off" : "on";
            return "on";
        };
        for (const Command& c : kCommands) EXPECT_EQ(at(std::string("update ") + c.name), want(c.name)) << c.name;
        for (const auto& [text, name] : kMenuItems) EXPECT_EQ(at(std::string("menu ") + name), want(name)) << name;
        for (UINT id : kToolBarCommands) EXPECT_EQ(at(std::string("tool bar ") + nameOf(id)), want(nameOf(id)));
        // The tray's instrument items (an LC instrument has no inlet).
        for (const char* name : {"Vent", "Hardware Reset"}) EXPECT_EQ(at(std::string("tray ") + name), want(name));
        // The tune peak list takes no input while the operator acquires.
        EXPECT_EQ(at("peak list menu Edit"), acquiring ? "off" : want("Edit"));
        for (const char* name : {"Edit", "Per Scan", "Per Method"})
            EXPECT_EQ(at(std::string("parameter list menu ") + name), want(name)) << name;
        EXPECT_EQ(at("grids take input"), row.keptOut ? "no" : "yes");
        for (const auto& [key, value] : row.did) EXPECT_EQ(at(key), value) << key;
        if (row.keptOut) {
            EXPECT_EQ(at("options dialog"), "none");
            EXPECT_EQ(at("editors open"), "0");
            EXPECT_EQ(at("operator's file"), "as saved");
            EXPECT_EQ(at("instrument"), "as before");
            EXPECT_EQ(at("modified flag"), "as before");
        }
    }
    EXPECT_EQ(said.at("after the put-back / title"), tuneFile + " - Velorin");
    // The question was up when the run came: answered Yes (save first), it
    // neither saves nor opens; it says why.
    EXPECT_EQ(said.at("File > Open while the run comes"),
              oneLine("The contents of the " + tuneFile + " file has changed.\nDo you want to save the changes?") +
                  " x1 | " + hostText + " x1");
    EXPECT_EQ(said.at("watcher box"), kAcquisitionRefusedText);
    EXPECT_EQ(said.at("close said"), "none");
}

// Mended, the two faults as they were reported: while a host run waits for
// the tune program, Ctrl+S wrote the run's method into the operator's tune
// file, and File > Open put the operator's tune in place of the run's
// method, so that the run never started. Now both say why and do nothing,
// File > Open is grayed, and the run starts once the window closes.
TEST_F(HolderProcesses, CtrlSAndFileOpenWhileAHostRunWaitsLeaveTheOperatorsFileAndTheRunStartsOnceTheWindowCloses) {
    tune_ = zx::test::spawnChild("velorin_holders", {out(), "faults"});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/ready"); }, 120000)) << diagnostics();
    ASSERT_GT(startHostRun(), 0);
    expectTheRunAfterTheWindowCloses();
    const auto said = seen();
    ASSERT_FALSE(said.empty()) << diagnostics();
    EXPECT_EQ(said.count("timed out at"), 0u) << diagnostics();
    const std::string hostHolder = said.at("faults / host holder");
    EXPECT_NE(hostHolder, "");
    const std::string hostText = oneLine(CVelorinView::KeptOutText(Holder::HostRunWaiting, hostHolder));
    EXPECT_EQ(said.at("faults / Ctrl+S"), hostText + " x1");
    EXPECT_EQ(said.at("faults / menu Open"), "off");
    EXPECT_EQ(said.at("faults / File > Open"), "none");  // a grayed item does nothing
    EXPECT_EQ(said.at("faults / Ctrl+O"), hostText + " x1");
    EXPECT_EQ(said.at("faults / title"),
              "Acquisition method " + zx::installDir() + "/methods/demo.tune, waiting for Tune to exit - Velorin");
}

// The server on a disk that holds the first raw file's creation while
// <dir>/creating exists (the test's file layer under SQLite).
class SlowDiskHolderProcesses : public HolderProcesses {
protected:
    std::string creating() const { return dir_.path() + "/creating"; }
    std::vector<std::string> serverCommand() override {
        std::vector<std::string> command{dir_.path() + "/server.log", "/usr/bin/env"};
        for (std::string& e : zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so")))
            command.push_back(std::move(e));
        command.push_back("ZORVEX_TEST_HOLD_CREATION=" + creating());
        command.push_back(bin("acqhost"));
        command.push_back("--link=client");
        return command;
    }
};

// Mended: a host run's raw file that the disk took long to make held up
// every call of the server, and the tune program open beside the run said
// "The instrument server does not answer" (at Ctrl+S "Save failed: the
// instrument server did not answer"). Sound behaviour: the server answers
// while the disk makes the file (held 12 s here); the tune program says
// nothing of a server that does not answer, its Ctrl+S names the host that
// holds the instrument, and the run starts once the window closes, whole.
TEST_F(SlowDiskHolderProcesses, ARawFileTheDiskTakesLongToMakeIsNeverTakenForAServerThatDoesNotAnswer) {
    tune_ = zx::test::spawnChild("velorin_holders", {out(), "faults", "disk"});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/ready"); }, 120000)) << diagnostics();
    const pid_t host = startHostRun();
    ASSERT_GT(host, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(creating()); }, 120000)) << diagnostics();
    const auto heldAt = std::chrono::steady_clock::now();
    std::ofstream(out() + "/held") << "held";
    const bool asked = zx::test::waitUntil([&] { return fs::exists(out() + "/asked"); }, 120000);
    // The disk lets go 12 s after it took the creation (the host's call
    // time-out is 10 s).
    zx::test::waitUntil([&] { return std::chrono::steady_clock::now() - heldAt >= std::chrono::seconds(12); },
                        20000);
    ::unlink(creating().c_str());
    ASSERT_TRUE(asked) << diagnostics();
    expectTheRunAfterTheWindowCloses();
    const auto said = seen();
    ASSERT_FALSE(said.empty()) << diagnostics();
    EXPECT_EQ(said.count("timed out at"), 0u) << diagnostics();
    EXPECT_EQ(said.count("error"), 0u) << said.at("error");
    const std::string ctrlS = said.at("held / Ctrl+S");
    EXPECT_NE(ctrlS.find("zorvex-host " + processOf(host)), std::string::npos) << ctrlS;
    for (const std::string& text :
         {zx::test::readFile(out() + "/boxes.txt"), zx::test::readFile(out() + "/tune.log")})
        EXPECT_EQ(text.find("not answer"), std::string::npos) << text;
    EXPECT_EQ(said.at("watcher box").rfind(kAcquisitionRefusedText, 0), 0u) << said.at("watcher box");
}

// Mended: a host that Locks and never prepares kept the operator out with
// no way back but finding and killing it: the title and the box named no
// program and no remedy, and a tune acquisition running when the host
// Locked could not be stopped. Sound behaviour: the title and the box name
// the host as the server knows its client (its program and process) and how
// to get the instrument back; Stop Acquiring stays offered and stops the
// operator's own tune acquisition (the server lets that stop through);
// every other command that acts on the instrument is grayed and says why;
// once the host gives the instrument back, the title names the operator's
// file alone.
TEST_F(HolderProcesses, AHostThatOnlyLocksIsNamedWithHowToGetTheInstrumentBackAndTheOperatorsAcquisitionStops) {
    tune_ = zx::test::spawnChild("velorin_holding_host", {out(), "session"});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/acquiring"); }, 180000)) << diagnostics();
    zx::bus::installActivator();
    ComPtr<IDispatch> vi;
    ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi.putVoid()),
              S_OK);
    ASSERT_EQ(acqtest::call(vi.get(), kLock, {}), S_OK);
    const bool asked = zx::test::waitUntil([&] { return fs::exists(out() + "/asked"); }, 180000);
    EXPECT_EQ(acqtest::call(vi.get(), kUnlock, {}), S_OK);
    vi.reset();
    ASSERT_TRUE(asked) << diagnostics();
    EXPECT_EQ(zx::test::waitChild(tune_, 120000), 0) << diagnostics();
    tune_ = -1;
    const auto s = seen();
    ASSERT_FALSE(s.empty()) << diagnostics();
    EXPECT_EQ(s.count("timed out at"), 0u) << diagnostics();
    EXPECT_EQ(s.count("error"), 0u) << s.at("error");

    // Named as the server knows its client: this process. Its program is
    // named as the tune program (this test's, started as a child of it):
    // the tune program names it as another program of that name, with its
    // path, never as itself.
    const std::string holder = s.at("held host holder");
    EXPECT_EQ(holder, zx::currentExecutableName() + " " + processOf(::getpid()));
    const std::string named = "another program named " + zx::currentExecutableName() +
                              " (process " + std::to_string(::getpid()) + ", " +
                              zx::executablePathOf(uint32_t(::getpid())) + ")";
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    const std::string file = zx::mapPath(tuneFile) + " - Velorin";
    EXPECT_EQ(s.at("held title"), "Held by a host for an acquisition: " + file + " (" + named +
                                      ": end its acquisition, or close that program)");
    EXPECT_EQ(
        s.at("held Ctrl+S"),
        oneLine(CVelorinView::KeptOutText(Holder::HostSession) + "\n\nThe instrument is held by " +
                named + ": to get it back, end its acquisition, or close that program."));
    // The operator's own acquisition: its stop is offered and made.
    EXPECT_EQ(s.at("held Start Acquiring"), "off");
    EXPECT_EQ(s.at("held Stop Acquiring"), "on");
    EXPECT_EQ(s.at("held Stop Acquiring said"), "none");
    EXPECT_EQ(s.at("held acquisition stopped"), "yes");
    EXPECT_EQ(s.at("after title"), file);
}

// Mended: the server's box ("Exit Tune and Acquisition will continue")
// stayed up after the host had given its run up, and one more was left for
// each host run. Sound behaviour: the box names the host and closes itself
// once its run no longer waits (the error log says so); each host run that
// waits gets one box, never two at once.
TEST_F(HolderProcesses, AHostRunThatGivesUpTakesTheServersBoxWithIt) {
    tune_ = zx::test::spawnChild("velorin_holding_host", {out(), "watcher"});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/ready"); }, 180000)) << diagnostics();
    // The server says in its debug log when a host has given the instrument
    // back (its run rolled back): the next host comes only then, as a Lock
    // before it is refused for the host that went.
    const std::string debugLog = zx::runDir() + "/debug.log";
    const std::string givenBack = "The host has given the instrument back: ";
    auto givenBackCount = [&] {
        const std::string log = zx::test::readFile(debugLog);
        size_t count = 0;
        for (size_t at = log.find(givenBack); at != std::string::npos; at = log.find(givenBack, at + 1)) ++count;
        return count;
    };
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const std::string n = std::to_string(run);
        const size_t givenBefore = givenBackCount();
        const pid_t host = startHostRun(dir_.path() + "/given-up" + n + ".raw", 8);
        ASSERT_GT(host, 0);
        ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/up-" + n); }, 60000)) << diagnostics();
        const std::string text = zx::test::readFile(out() + "/up-" + n);
        EXPECT_EQ(text.rfind(std::string(kAcquisitionRefusedText) + "\n\nThe instrument is held by ", 0), 0u) << text;
        EXPECT_NE(text.find("zorvex-host " + processOf(host) +
                            ": to get it back, end its acquisition, or close that program."),
                  std::string::npos)
            << text;
        // The host gives up waiting for the program to end.
        EXPECT_NE(zx::test::waitChild(host, 60000), 0) << diagnostics();
        host_ = -1;
        ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/gone-" + n); }, 60000)) << diagnostics();
        ASSERT_TRUE(zx::test::waitUntil([&] { return givenBackCount() > givenBefore; }, 60000)) << diagnostics();
    }
    std::ofstream(out() + "/close") << "close";
    EXPECT_EQ(zx::test::waitChild(tune_, 120000), 0) << diagnostics();
    tune_ = -1;
    const auto s = seen();
    EXPECT_EQ(s.at("boxes come up"), "2");
    EXPECT_EQ(s.at("boxes gone"), "2");
    EXPECT_EQ(s.at("boxes at once at most"), "1");
    const std::string log = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    size_t closed = 0;
    for (size_t at = log.find("its box was closed."); at != std::string::npos; at = log.find("its box was closed.", at + 1))
        ++closed;
    EXPECT_EQ(closed, 2u) << log;
}

// Mended: while the server's box was up the tune window could not be
// closed (its close box, the window manager's close and Alt+F did nothing:
// the box was modal to the window), and the host's run waited until it
// gave up. Sound behaviour: closing the window while the box is up, or
// File > Exit, does what the box asks: the program ends as a close does,
// and the host's run then starts and records the method's scans.
class ClosingUnderTheServersBox : public HolderProcesses, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClosingUnderTheServersBox, EndsTheProgramAndTheHostsRunRecords) {
    tune_ = zx::test::spawnChild("velorin_holding_host", {out(), GetParam()});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/ready"); }, 180000)) << diagnostics();
    const pid_t host = startHostRun();
    ASSERT_GT(host, 0);
    expectTheRunAfterTheWindowCloses();
    const auto s = seen();
    EXPECT_EQ(s.count("timed out at"), 0u) << diagnostics();
    EXPECT_EQ(s.count("error"), 0u) << s.at("error");
    const std::string box = s.count("box") ? s.at("box") : std::string("(not seen)");
    EXPECT_EQ(box.rfind(oneLine(kAcquisitionRefusedText), 0), 0u) << box;
    EXPECT_NE(box.find("zorvex-host " + processOf(host)), std::string::npos) << box;
}

INSTANTIATE_TEST_SUITE_P(Routes, ClosingUnderTheServersBox, ::testing::Values("close", "exit"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "close" ? std::string("TheWindowSystemsClose")
                                                                    : std::string("FileExitByItsKeys");
                         });

// Mended: the tune program that a host run kept from starting said "Tune
// cannot be started while Acquisition is running or ready to run" and
// named no program. Sound behaviour: beside that text the box names the
// host run's program and process and how to get the instrument back. (The
// run waits in its preparation: this test holds the tune/acquisition mutex
// as a tune program would, until the box has been said.)
TEST_F(HolderProcesses, AHostRunThatKeepsTheTuneProgramFromStartingIsNamedInItsBox) {
    auto mutex = zx::NamedMutex::open(kTuneAcquisitionMutex, zx::OpenMode::OpenExisting);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->wait(0), zx::WaitResult::Signaled);
    const pid_t host = startHostRun(raw(), 120);
    ASSERT_GT(host, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return hostOutput().find("state PREPARINGFORRUN\n") != std::string::npos; },
                                    60000))
        << diagnostics();
    const std::string started = out() + "/started.log";
    const pid_t tune = zx::startProgram({bin("velorin"), "-ShowTune"}, {}, started);
    ASSERT_GT(tune, 0);
    EXPECT_NE(zx::test::waitChild(tune, 60000), 0);
    ASSERT_TRUE(mutex->release());
    const std::string said = zx::test::readFile(started);
    const std::string box = std::string("velorin: Velorin: ") + kAcquisitionRunningText +
                            "\n\nThe instrument is held by ";
    const size_t at = said.find(box);
    ASSERT_NE(at, std::string::npos) << said;
    const size_t from = at + box.size();
    EXPECT_EQ(said.substr(from, said.find('\n', from) - from),
              "zorvex-host " + processOf(host) + ": to get it back, end its acquisition, or close that program.")
        << said;
    EXPECT_EQ(zx::test::waitChild(host, 120000), 0) << diagnostics();
    host_ = -1;
}
