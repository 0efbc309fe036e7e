// The tune window as a person meets it, through the real frame and view:
// where it opens, the way to the wizard from both menus, the folders and
// paths of the file commands, what File > Open says of a file it cannot
// load, help without a help file, and zooming a plot with the mouse.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSMethod.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/base/strtable.h"
#include "platform/gui/fonts.h"
#include "platform/gui/guitest.h"
#include "platform/gui/qtdc.h"
#include "platform/kobj/process.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/link/ServerEventSink.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/InstStatusDlg.h"
#include "velorin/shell/OptionsDlg.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/TuneTray.h"
#include "velorin/shell/tests/WizardFixture.h"
#include "velorin/shell/tests/program_fixture.h"
#include "widgetry/ui/Cell.h"
#include "widgetry/ui/Keys.h"

using namespace shelltest;
using namespace zx::gui;

namespace {

const char* const kWizardItem = "&Instrument Tune and Calibration...";

class WindowTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The install folder as the installer writes it.
        CRegistryKey settings;
        std::string key;
        CMSStrings::GetRegistryKey(key);
        ASSERT_EQ(settings.Open(HKEY_LOCAL_MACHINE, key + "\\Settings", true), ERROR_SUCCESS);
        settings.Write("InstallPath", zx::installDir());
        std::filesystem::create_directories(zx::installDir() + "/methods");
        setMethod(1);
        beforeStart();
        ASSERT_TRUE(start());
        pump();
    }
    // What the machine holds before the program starts (nothing here).
    virtual void beforeStart() {}
    void setBlock(MSIOCBDataMember m, double v) {
        std::lock_guard lk(link.lock());
        link.controlBlocks[0].SetValue(m, v);
    }
    std::string title() {
        frame()->IdleUpdate();
        return frame()->GetWindowText();
    }
    // The commands that would change the instrument or the operator's file
    // are grayed.
    void expectCommandsGrayed() {
        for (UINT id : {ID_FILE_OPEN_TUNE, ID_FILE_SAVE_TUNE, ID_FILE_SAVE_AS_TUNE, ID_OPTIONS, ID_VENT}) {
            CmdUI ui;
            ui.id = id;
            EXPECT_FALSE(frame()->RouteUpdate(ui) && ui.enabled) << id;
        }
    }
    // A menu of the frame's menu bar as it opens.
    QMenu* openMenu(const QString& name) {
        for (QAction* a : frame()->menuBar()->actions())
            if (a->text() == name && a->menu()) {
                emit a->menu()->aboutToShow();
                return a->menu();
            }
        return nullptr;
    }
    QMenu* viewMenu() { return openMenu("&View"); }
    // The boxes answered with answer, the file dialogs with answerPath, and
    // the popup menus (the tray's) shown as the operator meets them.
    void answerBoxesShowMenus() {
        zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
            using Kind = zx::gui::Prompt::Kind;
            if (p.kind == Kind::PopupMenu) return std::nullopt;
            prompts.push_back(p);
            if (p.kind == Kind::FileOpen || p.kind == Kind::FileSave) return zx::gui::Answer::with(IDOK, answerPath);
            return zx::gui::Answer::with(answer);
        });
    }
    // The tray's menu as the view leaves it before it is shown.
    Menu trayMenu() {
        menus.clear();
        view()->GetTray()->OnNotify(CTuneTray::kIconId, zx::widgetry::WM_RBUTTONUP);
        return menus.empty() ? Menu() : menus.back();
    }
    static bool grayed(const Menu& m, const std::string& text) {
        for (const auto& i : m.Items())
            if (i.text == text) return (i.flags & MF_GRAYED) != 0;
        ADD_FAILURE() << "no item " << text;
        return false;
    }
    // A mass-scale calibration started through the wizard, its engine
    // scripted to wait for the operator: the job's sheet (null without a
    // wizard). The test sets the engine factory back to none.
    CDiagnosticsSheet* startCalibrationJob() {
        auto engines = std::make_shared<wiztest::EngineLog>();
        SetAutotuneEngineFactory([engines](QWidget*) {
            return std::make_unique<wiztest::ScriptedEngine>(engines, std::vector<wiztest::Step>{wiztest::status(1)},
                                                             GetCurrentThreadId(), nullptr);
        });
        frame()->ShowDiagnostics(true);
        auto* wizard = dynamic_cast<CDiagnosticsSheetFrame*>(frame()->GetDiagnosticsFrame());
        if (!wizard) return nullptr;
        CDiagnosticsSheet* sheet = wizard->GetSheet();
        qobject_cast<QAbstractButton*>(findControl(&sheet->m_Main, CDiagPageMain::IDC_CALIBRATION))->click();
        sheet->PressNext();
        pump();
        return sheet;
    }
    // ---- the grids, as the operator points at them --------------------------------
    // The extra parameter list shown (it starts hidden).
    void showExtraList() {
        if (!view()->GetExtraList()->isVisible()) frame()->SendMessage(WM_COMMAND, ID_TOGGLE_EXTRA_LIST);
        pump();
    }
    // The extra list's row of a member, or -1.
    int rowOf(MSIOCBDataMember member) const {
        CTuneExtraParameterList* grid = view()->GetExtraList();
        for (int r = 1; r < grid->GetRows(); ++r)
            if (grid->GetRowID(r) == DWORD(member)) return r;
        return -1;
    }
    // A point inside a cell, its row scrolled into view.
    static QPoint cellPoint(CListEditor* grid, int row, int col) {
        grid->SetRow(row);
        grid->ShowCurrentRow();
        Rect r;
        grid->GetRowRect(row, r);
        const CCell* cell = grid->GetCell(col, row);
        return cell ? QPoint(cell->GetLeft() + 3, r.top + 3) : QPoint();
    }
    // A right-click on a cell: the grid's menu as it shows (empty when none
    // shows), left with the item of the command given when it is not grayed
    // (a grayed item takes no click).
    Menu rightClick(CListEditor* grid, int row, int col, UINT choose = 0) {
        menus.clear();
        menuChoice = [choose](const Menu& m) -> UINT {
            return choose && m.GetMenuState(choose, MF_BYCOMMAND) != kNoMenuItem &&
                           !(m.GetMenuState(choose, MF_BYCOMMAND) & MF_GRAYED)
                       ? choose
                       : 0;
        };
        QTest::mouseClick(grid, Qt::RightButton, {}, cellPoint(grid, row, col));
        pump();
        menuChoice = nullptr;
        return menus.empty() ? Menu() : menus.back();
    }
    void doubleClick(CListEditor* grid, int row, int col) {
        QTest::mouseDClick(grid, Qt::LeftButton, {}, cellPoint(grid, row, col));
        pump();
    }
    // A menu's items as the operator sees them: "text on|off[ ticked]".
    static std::string itemsOf(const Menu& m) {
        std::string out;
        for (const Menu::Item& i : m.Items())
            out += (out.empty() ? "" : ", ") + i.text + ((i.flags & MF_GRAYED) ? " off" : " on") +
                   ((i.flags & MF_CHECKED) ? " ticked" : "");
        return out;
    }
    // The cells whose editor is open, as (row, column).
    static std::vector<std::pair<int, int>> editing(CListDisplay* grid) {
        std::vector<std::pair<int, int>> out;
        for (int r = 0; r < grid->GetRows(); ++r)
            for (int c = 0; c < grid->GetCols(); ++c)
                if (const CCell* cell = grid->GetCell(c, r); cell && cell->IsEditing()) out.emplace_back(r, c);
        return out;
    }
    // Every member's value source, as the settings block holds it.
    static std::vector<uint32_t> sources() {
        std::vector<uint32_t> out;
        for (int m = 0; m < CBMembers; ++m) out.push_back(CMSIOControlBlock::GetSource(m));
        return out;
    }

    std::vector<Prompt> fileDialogs() const {
        std::vector<Prompt> out;
        for (const Prompt& p : prompts)
            if (p.kind == Prompt::Kind::FileOpen || p.kind == Prompt::Kind::FileSave) out.push_back(p);
        return out;
    }
};

// A tune file of one scan event for the configured instrument, with the
// first scan event's low mass at an offset that a test may overwrite.
std::string writeTuneFile(const std::string& path, int sourceId) {
    CMSIdentity configured = CMSConfig().GetIdentity();
    CMSMethodFile m;
    EXPECT_TRUE(m.Initialise(CMSIdentity(configured.GetSystemID(), sourceId, configured.GetDetectorID())));
    unsigned long i = 0;
    m.AddSE(i);
    m.LockSE(i)->SetName("");
    m.LockSE(i)->SetSELoMass(150);
    m.AddCB(i);
    CStorageEnh st;
    std::string sub;
    CMSStrings::GetStorageName(sub);
    EXPECT_TRUE(st.Open(path, sub, true, false));
    EXPECT_TRUE(m.Write(st, true));
    st.Close();
    return path;
}

// The "Data" stream of a tune file, read or replaced.
std::vector<uint8_t> dataOf(const std::string& path) {
    std::string sub;
    CMSStrings::GetStorageName(sub);
    CStorageEnh st;
    std::vector<uint8_t> out;
    if (!st.Open(path, sub, false, true) || !st.OpenStream("Data", false)) return out;
    uint8_t buf[4096];
    ULONG n = 0;
    while (st.Read(buf, sizeof buf, &n) && n) out.insert(out.end(), buf, buf + n);
    return out;
}
void replaceData(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string sub;
    CMSStrings::GetStorageName(sub);
    CStorageEnh st;
    ASSERT_TRUE(st.Open(path, sub, false, false));
    ASSERT_TRUE(st.OpenStream("Data", true));
    ULONG n = 0;
    ASSERT_TRUE(st.Write(bytes.data(), ULONG(bytes.size()), &n));
    st.Close();
}

void writeNoise(const std::string& path, size_t bytes, size_t sparseTo = 0) {
    std::mt19937 gen(7);
    std::vector<char> b(bytes);
    for (char& c : b) c = char(gen());
    std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
    if (sparseTo) {
        ASSERT_EQ(::truncate(path.c_str(), off_t(sparseTo)), 0);
    }
}

}  // namespace

// On first start the whole window, its title bar and its status bar lie on
// the screen, and the window keeps the rectangle it was placed at.
TEST_F(WindowTest, OnFirstStartTheWholeWindowLiesOnTheScreen) {
    ASSERT_TRUE(frame()->isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect outer = frame()->frameGeometry();
    EXPECT_TRUE(screen.contains(outer)) << "frame " << outer.x() << "," << outer.y() << " " << outer.width() << "x"
                                        << outer.height() << " on " << screen.width() << "x" << screen.height();
    EXPECT_EQ(outer.topLeft(), screen.topLeft());
    // The transfer-rate pane at the right end of the status bar is on the screen.
    StatusBar* bar = frame()->GetStatusBar();
    const QRect pane = QRect(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    EXPECT_TRUE(screen.contains(pane));

    // What closing stores is the outer rectangle, so the next start opens
    // where this one was.
    frame()->SaveWindowPlacement();
    EXPECT_EQ(profileInt(CMainFrame::kSection, "WindowPosTop", -1), outer.top());
    EXPECT_EQ(profileInt(CMainFrame::kSection, "WindowPosBottom", -1), outer.bottom() + 1);
    EXPECT_EQ(profileInt(CMainFrame::kSection, "WindowPosRight", -1), outer.right() + 1);
}

// Sound behaviour: what the window does on the server's events (and on a
// job's notices) is its upkeep: every call it makes then waits for a
// server that hangs only briefly (WindowUpkeepScope), so a close, Exit or
// SIGTERM that comes meanwhile is taken at once. (The lists' reinitialising
// on the server's event once held the window for the bus's 10 s time-out
// when the server stopped answering right after sending it.)
TEST_F(WindowTest, TheWindowsCallsOnTheServersEventsWaitForItOnlyBriefly) {
    // The events on which the window asks the server.
    for (const char* event : {kWM_MSIO_UPDATECURRENTSE, kWM_MSIO_REINITANDUPDATELISTS, kWM_MSIO_UITITLE}) {
        SCOPED_TRACE(event);
        std::vector<std::string> calls, waitingLong;
        std::function<void(const CFakeMSIOHelper::Call&)> react;
        {
            std::lock_guard lk(link.lock());
            react = link.onCall;
            link.onCall = [&](const CFakeMSIOHelper::Call& c) {
                if (react) react(c);
                calls.push_back(c.op);
                if (!WindowUpkeepScope::Active()) waitingLong.push_back(c.op);
            };
        }
        // (The title's text is the handler's to free, as the sink hands it over.)
        const WPARAM w = std::string_view(event) == kWM_MSIO_UITITLE
                             ? reinterpret_cast<WPARAM>(new std::u16string(u"held.tune - Velorin"))
                             : 0;
        zx::msg::sendMessage(frame(), zx::msg::registerWindowMessage(event), w, 0);
        {
            std::lock_guard lk(link.lock());
            link.onCall = react;
        }
        EXPECT_FALSE(calls.empty());
        EXPECT_EQ(waitingLong, std::vector<std::string>{});
    }
}

// On the smallest screen the program is made for (800 x 600), every
// column title of the tune peak list fits its column.
TEST_F(WindowTest, EveryPeakListTitleFitsItsColumnAtEightHundredBySixHundred) {
    const QSize decoration = frame()->frameGeometry().size() - frame()->size();
    frame()->resize(QSize(800, 600) - decoration);
    pump();
    for (int instrument : {0, 1}) {
        SCOPED_TRACE(instrument);
        const ScopedTuneInstrumentId id(instrument);
        view()->ReinitAndUpdateLists();
        CTunePeakList* list = view()->GetPeakList();
        list->repaint();
        pump();
        std::unique_ptr<QtDC> dc = QtDC::memory(8, 8, list->logicalDpiX(), list->logicalDpiY());
        dc->selectFont(list->GetTitleFont());
        for (int c = 0; c < list->GetCols(); ++c)
            if (const auto* title = dynamic_cast<const CCellText*>(list->GetCell(c, 0))) {
                EXPECT_GE(title->GetPixelWidth(), dc->textExtent(title->GetText()).cx + 4) << title->GetText();
            }
    }
}

// The wizard opens from the View menu as from the tray; both gray it while
// the source runs in a mode it was not made for, and the tray's gray is
// not undone by the view's menu update.
TEST_F(WindowTest, TheWizardOpensFromBothMenusAndBothGrayItForAnApciOrCiSource) {
    QMenu* menu = viewMenu();
    ASSERT_NE(menu, nullptr);
    QAction* wizard = nullptr;
    QStringList texts;
    for (QAction* a : menu->actions()) {
        texts << a->text();
        if (a->text() == kWizardItem) wizard = a;
    }
    ASSERT_NE(wizard, nullptr) << texts.join(" | ").toStdString();
    EXPECT_EQ(texts.indexOf(kWizardItem), texts.indexOf("&Options...") + 1);
    EXPECT_TRUE(wizard->isEnabled());
    wizard->trigger();
    pump();
    EXPECT_TRUE(frame()->IsDiagnosticsVisible());
    frame()->ShowDiagnostics(false);

    struct Case {
        int instrument;
        MSIOCBDataMember member;
        double mode;
        bool gray;
    } cases[] = {
        {0, CBLCSourceMode, 0, false},  // LC, electrospray
        {0, CBLCSourceMode, 1, true},   // LC, APCI
        {1, CBGCSourceMode, 0, false},  // GC, EI
        {1, CBGCSourceMode, 1, true},   // GC, CI
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "instrument " << c.instrument << ", mode " << c.mode);
        const ScopedTuneInstrumentId instrument(c.instrument);
        setBlock(c.member, c.mode);
        EXPECT_EQ(grayed(trayMenu(), kWizardItem), c.gray);
        menu = viewMenu();
        for (QAction* a : menu->actions()) {
            if (a->text() == kWizardItem) {
                EXPECT_EQ(a->isEnabled(), !c.gray);
            }
        }
    }
}

// The view's menu update changes only the items it has a rule for; the
// others keep the state their menu gave them.
TEST_F(WindowTest, TheViewsMenuUpdateLeavesItemsWithoutARuleAsTheyAre) {
    const MenuEntry table[] = {
        {0, 0, "Popup"},
        {1, ID_PRINT_REPORT, "Print &Report", MF_GRAYED},  // a command without an update rule
        {1, ID_STOP_ACQUIRING, "Stop", MF_GRAYED},      // enabled while acquiring
        {1, ID_TRACE, "T&race"},                        // ticked while tracing
    };
    ASSERT_TRUE(registerMenu("windowtest", 1, table));
    Menu bar;
    ASSERT_TRUE(bar.LoadMenu("windowtest", 1));
    Menu& popup = *bar.GetSubMenu(0);
    setBlock(MCBAcquMode, 1);
    const bool tracing = CMSStrings::GetTraceEnabled();
    sendMessage(view(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(&popup), 0);
    EXPECT_EQ(popup.GetMenuState(ID_PRINT_REPORT, MF_BYCOMMAND) & MF_GRAYED, UINT(MF_GRAYED));
    EXPECT_EQ(popup.GetMenuState(ID_STOP_ACQUIRING, MF_BYCOMMAND) & MF_GRAYED, 0u);
    EXPECT_EQ((popup.GetMenuState(ID_TRACE, MF_BYCOMMAND) & MF_CHECKED) != 0, tracing);
}

// Mended: while a job of the wizard holds the instrument (it runs, or waits
// for Finish or Cancel; shown or hidden), the instrument runs the job's
// settings, not the operator's tune. Every command of the main window and
// the tray that acts on the instrument or its tune is grayed wherever it
// shows (the menus, the tool bar, the tray's menu) and does nothing however
// it comes (its shortcut, the command itself): nothing is written to the
// server, no dialog or question comes (Hardware Reset says, as with the
// wizard up, that it cannot reset now), and the grids take no input. Stop
// Acquiring during the job's acquisition (tune acquisition mode) stops
// nothing. Once the job has ended they are offered as before it, and Ctrl+S
// saves.
TEST_F(WindowTest, WhileAJobHoldsTheInstrumentNoCommandOfTheWindowOrTheTrayActsOnIt) {
    // Start Acquiring would be offered: operate and gas on, tune mode, standby.
    for (auto [member, value] : {std::pair{CBOperate, 1.0}, {CBLCNitrogen, 1.0}, {MCBAcquMode, 0.0}, {MCBAcquControl, 11.0}})
        setBlock(member, value);
    showExtraList();
    // Each command and where it shows: a menu of the menu bar (its item's
    // text), the tool bar, the tray's menu, the grids' context menus; or
    // nowhere (a shortcut, a command another window posts).
    struct Command {
        UINT id;
        const char* menu;  // "&File", "&View", "tray", "grids" (both), "parameter list" or ""
        const char* item;
        bool toolBar;
    };
    const Command commands[] = {
        {ID_FILE_OPEN_TUNE, "&File", "&Open...\tCtrl+O", false},
        {ID_FILE_SAVE_TUNE, "&File", "&Save\tCtrl+S", false},
        {ID_FILE_SAVE_AS_TUNE, "&File", "Save &As...", false},
        {ID_START_ACQUIRING, "&File", "Start Ac&quiring", true},
        {ID_STOP_ACQUIRING, "&File", "Stop Acq&uiring", true},
        {ID_OPTIONS, "&View", "&Options...", false},
        {ID_VENT, "tray", nullptr, false},
        {ID_OPTIONS_HIDDEN, "", nullptr, false},
        {ID_HARDWARE_RESET, "", nullptr, false},  // not in the tray's menu in this view mode
        {ID_HARDWARE_RESET_KEY, "", nullptr, false},
        {ID_INLET_GC, "", nullptr, false},
        {ID_INLET_DCI, "", nullptr, false},
        {ID_INLET_DIP, "", nullptr, false},
        {ID_SINGLE_STEP, "", nullptr, false},
        {ID_UPLOAD_NEXT, "", nullptr, false},
        {ID_DOWNLOAD_NEXT, "", nullptr, false},
        {ID_EDIT_CELL, "grids", nullptr, false},
        {ID_PER_SCAN, "parameter list", nullptr, false},
        {ID_PER_METHOD, "parameter list", nullptr, false},
    };
    for (const Command& c : commands) EXPECT_TRUE(CVelorinView::IsInstrumentCommand(c.id)) << c.id;
    // What the operator is offered, command by command: the update the
    // frame routes (what every bar and menu asks), and the item where it
    // shows. The grids' menus as a right-click shows them: on the tune peak
    // list's first name, then on the set point of a member per method in
    // the tune parameter list (where the focus stays).
    auto itemIn = [](const Menu& m, UINT id) -> std::string {
        const UINT state = m.GetMenuState(id, MF_BYCOMMAND);
        return state == kNoMenuItem ? " item missing" : (state & MF_GRAYED) ? " item off" : " item on";
    };
    auto offered = [&] {
        std::map<UINT, std::string> seen;
        frame()->IdleUpdate();  // the upkeep of an idle window: the grids' input follows the job
        const Menu tray = trayMenu();
        const Menu peakListMenu = rightClick(view()->GetPeakList(), 1, 0);
        const Menu parameterListMenu = rightClick(view()->GetExtraList(), rowOf(CBLCNeedle), 2);
        for (const Command& c : commands) {
            CmdUI ui;
            ui.id = c.id;
            std::string state = frame()->RouteUpdate(ui) && ui.enabled ? "on" : "off";
            if (std::string(c.menu) == "tray") {
                for (const auto& i : tray.Items())
                    if (i.id == c.id) state += (i.flags & MF_GRAYED) ? " item off" : " item on";
            } else if (std::string(c.menu) == "grids") {
                state += itemIn(peakListMenu, c.id) + itemIn(parameterListMenu, c.id);
            } else if (std::string(c.menu) == "parameter list") {
                state += itemIn(parameterListMenu, c.id);
            } else if (*c.menu) {
                QMenu* menu = openMenu(c.menu);
                for (QAction* a : menu ? menu->actions() : QList<QAction*>())
                    if (a->text() == c.item) state += a->isEnabled() ? " item on" : " item off";
            }
            if (c.toolBar) {
                frame()->IdleUpdate();
                state += frame()->GetAnimToolBar()->ActionOf(c.id)->isEnabled() ? " bar on" : " bar off";
            }
            seen[c.id] = state;
        }
        return seen;
    };
    // Every cell of the grids takes no input.
    auto gridsLocked = [&] {
        frame()->IdleUpdate();
        int open = 0;
        for (CListDisplay* grid : {static_cast<CListDisplay*>(view()->GetPeakList()),
                                   static_cast<CListDisplay*>(view()->GetExtraList())})
            for (int r = 1; r < grid->GetRows(); ++r)
                for (int c = 0; c < grid->GetCols(); ++c)
                    if (CCell* cell = grid->GetCell(c, r); cell && !cell->InputDisabled()) ++open;
        return open == 0;
    };
    // The operator works in the grids: Edit (F2) is offered in both, Per
    // Scan and Per Method for a member per method.
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    const auto before = offered();
    for (UINT id : {ID_FILE_OPEN_TUNE, ID_FILE_SAVE_TUNE, ID_FILE_SAVE_AS_TUNE, ID_START_ACQUIRING, ID_OPTIONS,
                    ID_VENT, ID_SINGLE_STEP, ID_UPLOAD_NEXT, ID_DOWNLOAD_NEXT, ID_HARDWARE_RESET, ID_EDIT_CELL,
                    ID_PER_SCAN, ID_PER_METHOD})
        EXPECT_EQ(before.at(id).substr(0, 2), "on") << id;
    EXPECT_EQ(before.at(ID_EDIT_CELL), "on item on item on");
    EXPECT_EQ(before.at(ID_PER_SCAN), "on item on");
    EXPECT_EQ(before.at(ID_PER_METHOD), "on item on");
    EXPECT_FALSE(gridsLocked());
    const std::vector<uint32_t> sourcesBefore = sources();

    CDiagnosticsSheet* sheet = startCalibrationJob();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(frame()->JobRuns());

    // Writes to the server, and what asks the operator.
    auto writes = [&](size_t from) {
        std::vector<std::string> ops;
        const auto calls = link.Calls();
        for (size_t i = from; i < calls.size(); ++i)
            for (const char* verb : {"Set", "Import", "Export", "Lock", "UnLock", "Apply", "Update", "Hardware",
                                     "Restore"})
                if (calls[i].op.rfind(verb, 0) == 0) ops.push_back(calls[i].op);
        return ops;
    };
    auto asked = [&] {
        std::vector<std::string> texts;
        for (const Prompt& p : prompts)
            if (p.kind != Prompt::Kind::PopupMenu) texts.push_back(p.text);
        return texts;
    };
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "wizard shown" : "wizard hidden");
        if (!shown) frame()->ShowDiagnostics(false);
        // The job acquires: a tune acquisition, as Stop Acquiring would stop.
        setBlock(MCBAcquMode, 1);
        for (const auto& [id, state] : offered())
            EXPECT_EQ(state.find("on"), std::string::npos) << id << ": " << state;
        EXPECT_TRUE(gridsLocked());
        const size_t boxes = asked().size();
        const size_t calls = link.Calls().size();
        QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
        QKeyEvent ctrlO(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier, "\x0f");
        QCoreApplication::sendEvent(view(), &ctrlS);
        QCoreApplication::sendEvent(view(), &ctrlO);
        // Options: a dialog that came would be left at once.
        bool optionsShown = false;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dlg = dynamic_cast<COptionsDlg*>(w); dlg && dlg->isVisible()) {
                    optionsShown = true;
                    dlg->OnCancel();
                }
        });
        for (const Command& c : commands) frame()->SendMessage(WM_COMMAND, c.id);
        pump();
        // A double click sends Edit: no cell's editor opens.
        doubleClick(view()->GetPeakList(), 1, 0);
        doubleClick(view()->GetExtraList(), rowOf(CBLCNeedle), 2);
        EXPECT_EQ(editing(view()->GetPeakList()), (std::vector<std::pair<int, int>>{}));
        EXPECT_EQ(editing(view()->GetExtraList()), (std::vector<std::pair<int, int>>{}));
        EXPECT_FALSE(optionsShown);
        const std::vector<std::string> said = asked();
        ASSERT_EQ(said.size(), boxes + 2) << "a dialog or a question came";
        for (size_t i = boxes; i < said.size(); ++i)
            EXPECT_EQ(said[i], "The instrument electronics cannot be reset while autotune or calibration is in progress.");
        EXPECT_EQ(writes(calls), std::vector<std::string>{});
        EXPECT_EQ(sources(), sourcesBefore);
        EXPECT_EQ(block0().GetValue(MCBAcquMode), 1);
        EXPECT_EQ(block0().GetValue(MCBAcquControl), 11);
        EXPECT_TRUE(frame()->JobRuns());
    }

    // The job ends: the commands are offered as before, and Ctrl+S saves.
    setBlock(MCBAcquMode, 0);
    frame()->ShowDiagnostics(true);
    sheet->PressCancel();
    pump();
    ASSERT_FALSE(frame()->JobRuns());
    QApplication::setActiveWindow(focused->window());
    focused->setFocus();
    EXPECT_EQ(offered(), before);
    EXPECT_FALSE(gridsLocked());
    QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
    QCoreApplication::sendEvent(view(), &ctrlS);
    pump();
    EXPECT_EQ(link.CountOf("ExportTuneFile"), 1u);
    SetAutotuneEngineFactory(nullptr);
}

// Mended: a host run that runs keeps the operator out as one that waits for
// the program to end does (the tune window cannot meet one across
// processes: the server starts no run while the tune program lives): the
// commands that act on the instrument are grayed, Ctrl+S and
// Ctrl+Alt+Shift+R say why and act on nothing, and the title names the
// run's method as the server named it on loading it. Once the run has left
// the instrument the title names the operator's file again and Ctrl+S
// saves.
TEST_F(WindowTest, AHostRunThatRunsKeepsTheOperatorOutAndTheTitleNamesItsMethodUntilItHasLeft) {
    const std::string methods = zx::installDir() + "/methods";
    ASSERT_EQ(title(), methods + "/default.tune - Velorin");
    setBlock(MCBAcquMode, MSIO_ACQU_ACQUISITION);
    setBlock(MCBAcquControl, MSIO_VI_RUNNING);
    auto* text = new std::u16string(QString::fromStdString(methods + "/demo.tune - Velorin").toStdU16String());
    frame()->SendMessage(CMainFrame::Message(kWM_MSIO_UITITLE), WPARAM(text), 0);
    EXPECT_EQ(title(), "Acquisition method " + methods + "/demo.tune, running - Velorin");
    expectCommandsGrayed();
    prompts.clear();
    QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
    QKeyEvent reset(QEvent::KeyPress, Qt::Key_R,
                    Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    QCoreApplication::sendEvent(view(), &ctrlS);
    QCoreApplication::sendEvent(view(), &reset);
    pump();
    EXPECT_EQ(link.CountOf("ExportTuneFile"), 0u);
    EXPECT_EQ(link.CountOf("HardwareResetRequest"), 0u);
    ASSERT_EQ(prompts.size(), 2u);
    for (const Prompt& p : prompts)
        EXPECT_EQ(p.text, CVelorinView::KeptOutText(autotune::Holder::HostRunRunning));

    // The run has left: the server is back in tune mode.
    setBlock(MCBAcquMode, MSIO_ACQU_TUNE);
    setBlock(MCBAcquControl, MSIO_VI_STANDBY);
    EXPECT_EQ(title(), methods + "/default.tune - Velorin");
    QCoreApplication::sendEvent(view(), &ctrlS);
    pump();
    EXPECT_EQ(link.CountOf("ExportTuneFile"), 1u);
}

// Mended: a host that held the instrument before its run was set up (its
// Lock or Operate came) was not seen: the commands were offered and the
// server refused them; then the title and the box named no program and no
// way to get the instrument back. Sound behaviour: the window asks the
// server's gate; the commands are grayed, Ctrl+S says why and acts on
// nothing, and the title says that a host holds the instrument (the
// operator's tune still on it) until the host gives it back; the title and
// the box name the host as the server words it (the program and its
// process) and how to get the instrument back.
TEST_F(WindowTest, AHostThatHoldsTheInstrumentBeforeItsRunIsSetUpIsNamedWithHowToGetTheInstrumentBack) {
    const std::string file = zx::installDir() + "/methods/default.tune - Velorin";
    const std::string host = "zorvex-host (process 4321)";
    ASSERT_EQ(title(), file);
    {
        std::lock_guard lk(link.lock());
        link.hostHolds = true;
        link.hostHolder = host;
    }
    EXPECT_EQ(title(), "Held by a host for an acquisition: " + file + " (" + host +
                           ": end its acquisition, or close that program)");
    expectCommandsGrayed();
    prompts.clear();
    QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
    QCoreApplication::sendEvent(view(), &ctrlS);
    pump();
    EXPECT_EQ(link.CountOf("ExportTuneFile"), 0u);
    EXPECT_EQ(messageBoxes(),
              std::vector<std::string>{CVelorinView::KeptOutText(autotune::Holder::HostSession) + "\n\n" +
                                       "The instrument is held by " + host +
                                       ": to get it back, end its acquisition, or close that program."});

    // The host gave it back.
    {
        std::lock_guard lk(link.lock());
        link.hostHolds = false;
    }
    EXPECT_EQ(title(), file);
    QCoreApplication::sendEvent(view(), &ctrlS);
    pump();
    EXPECT_EQ(link.CountOf("ExportTuneFile"), 1u);
}

// Mended: the title and the box named the host as the server worded it: a
// newline in its program's name split the box's sentence, a long name
// hid its pid, and a host whose program is named as the tune program was
// "velorin (process N): ... close that program", the operator told to
// close the tune program, which frees nothing. Sound behaviour: the title
// and the box name the host through one wording, as data, and one named
// as this program as another program of that name, with its path.
TEST_F(WindowTest, TheTitleAndTheBoxNameTheHostAsDataAndOneNamedAsThisProgramAsAnother) {
    const std::string file = zx::installDir() + "/methods/default.tune - Velorin";
    zx::test::TempDir dir;
    const std::string own = zx::currentExecutableName();
    const std::string namesake = dir.path() + "/" + own;
    std::filesystem::copy_file("/bin/sleep", namesake);
    std::filesystem::permissions(namesake, std::filesystem::perms::owner_all);
    const int other = zx::startProgram({namesake, "600"}, {}, dir.path() + "/out.log");
    ASSERT_GT(other, 0);
    ASSERT_TRUE(
        zx::test::waitUntil([&] { return zx::executablePathOf(uint32_t(other)) == namesake; }));
    struct Case {
        std::string said, named;
    };
    const Case cases[] = {
        {"two\nlines\x1b[2J (process 4321)", "two?lines?[2J (process 4321)"},
        {std::string(200, 'h') + " (process 4321)",
         std::string(23, 'h') + "\xe2\x80\xa6" + std::string(24, 'h') + " (process 4321)"},
        {zx::processInWords(uint32_t(other)), "another program named " + own + " (process " +
                                                  std::to_string(other) + ", " + namesake + ")"},
    };
    QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        {
            std::lock_guard lk(link.lock());
            link.hostHolds = true;
            link.hostHolder = c.said;
        }
        EXPECT_EQ(title(), "Held by a host for an acquisition: " + file + " (" + c.named +
                               ": end its acquisition, or close that program)");
        EXPECT_EQ(QString::fromStdString(frame()->GetWindowText()), frame()->windowTitle());
        prompts.clear();
        QCoreApplication::sendEvent(view(), &ctrlS);
        pump();
        EXPECT_EQ(messageBoxes(),
                  std::vector<std::string>{
                      CVelorinView::KeptOutText(autotune::Holder::HostSession) + "\n\n" +
                      "The instrument is held by " + c.named +
                      ": to get it back, end its acquisition, or close that program."});
    }
    EXPECT_EQ(link.CountOf("ExportTuneFile"), 0u);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// Mended: a tune acquisition running when the host Locked could not be
// stopped (Stop Acquiring grayed, and refused). Sound behaviour: stopping
// the operator's own tune acquisition is never refused: while the host
// holds the instrument before its run, Stop Acquiring is offered and
// writes the stop (which the server lets through); every other command
// stays grayed, and once no tune acquisition runs Stop Acquiring is grayed
// as ever.
TEST_F(WindowTest, TheOperatorsOwnTuneAcquisitionIsStoppedWhileAHostHoldsTheInstrument) {
    setBlock(MCBAcquMode, MSIO_ACQU_TUNEFILE);
    setBlock(MCBAcquControl, MSIO_VI_RUNNING);
    {
        std::lock_guard lk(link.lock());
        link.hostHolds = true;
    }
    title();  // the upkeep's look
    auto offered = [&](UINT id) {
        CmdUI ui;
        ui.id = id;
        return frame()->RouteUpdate(ui) && ui.enabled;
    };
    EXPECT_TRUE(offered(ID_STOP_ACQUIRING));
    EXPECT_FALSE(offered(ID_START_ACQUIRING));
    expectCommandsGrayed();
    prompts.clear();
    link.ClearCalls();
    frame()->SendMessage(WM_COMMAND, ID_STOP_ACQUIRING);
    pump();
    EXPECT_TRUE(messageBoxes().empty());
    EXPECT_EQ(block0().GetValue(MCBAcquControl), MSIO_VI_POSTRUN) << "the stop was written";

    // No tune acquisition runs: the host's holding keeps it grayed, and a
    // stop that comes anyway is refused with the box.
    setBlock(MCBAcquMode, MSIO_ACQU_TUNE);
    setBlock(MCBAcquControl, MSIO_VI_STANDBY);
    title();
    EXPECT_FALSE(offered(ID_STOP_ACQUIRING));
    frame()->SendMessage(WM_COMMAND, ID_STOP_ACQUIRING);
    pump();
    EXPECT_EQ(messageBoxes(), std::vector<std::string>{CVelorinView::KeptOutText(autotune::Holder::HostSession)});
    EXPECT_EQ(block0().GetValue(MCBAcquControl), MSIO_VI_STANDBY);
    std::lock_guard lk(link.lock());
    link.hostHolds = false;
}

// Mended: after a host that only Locked took the instrument from a job,
// the title said "Held by a host for an acquisition: " over the operator's
// file for as long as the job's settings waited to be put back, though the
// instrument held the job's settings. Sound behaviour: while the job's
// settings are on the instrument the title says so under the host's
// holding, and never names the operator's file; once they are put back it
// names the file again.
TEST_F(WindowTest, AfterAHostsTakeOverOfAJobTheTitleSaysTheJobsSettingsUntilTheyArePutBack) {
    const std::string file = zx::installDir() + "/methods/default.tune";
    const std::string host = "zorvex-host (process 4321)";
    {
        std::lock_guard lk(link.lock());
        link.hostHolds = true;
        link.hostHolder = host;
    }
    std::atomic<int> made{0};
    autotune::PendingPutBack::Keep([&](const autotune::Guard&) { ++made; });
    EXPECT_EQ(title(), "Held by a host for an acquisition: the last job's settings, until the operator's tune is "
                       "put back - Velorin (" +
                           host + ": end its acquisition, or close that program)");
    EXPECT_EQ(title().find(file), std::string::npos);
    {
        std::lock_guard lk(link.lock());
        link.hostHolds = false;
    }
    EXPECT_TRUE(zx::test::waitUntil(
        [&] {
            now += 1000;
            app->PumpStep();
            return !autotune::PendingPutBack::Pending();
        },
        10000));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(title(), file + " - Velorin");
}

// Mended: the source saver (a GC source's, switching the source off after
// a spell without input) does not act while a job holds the instrument,
// however long it runs without the operator: the job's settings stay as the
// job set them. Its idle time counts from the job's end.
TEST_F(WindowTest, TheSourceSaverWaitsWhileAJobHoldsTheInstrument) {
    app->SetSourceSaverActivationTime(60000);
    setBlock(CBOperate, 1.0);
    setBlock(CBGCRefInlet, 0.0);
    setBlock(CBGCCIGasFlow, 0.0);
    CDiagnosticsSheet* sheet = startCalibrationJob();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(frame()->JobRuns());
    app->PumpStep();
    now += 10 * 60000;  // ten minutes of the job without the operator
    app->PumpStep();
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 0u);
    EXPECT_EQ(block0().GetValue(CBOperate), 1.0);

    sheet->PressCancel();
    pump();
    ASSERT_FALSE(frame()->JobRuns());
    const size_t writes = link.CountOf("SetControlBlockValue");
    now += 30000;
    app->PumpStep();
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), writes);  // half the time since the job's end
    now += 30001;
    app->PumpStep();
    const auto sets = link.CallsOf("SetControlBlockValue");
    ASSERT_EQ(sets.size(), writes + 1);
    EXPECT_EQ(sets.back().args, (std::vector<double>{0, double(CBOperate), 0.0}));
    SetAutotuneEngineFactory(nullptr);
}

// The file commands start in the install folder's methods folder as this
// machine names it; the title, the boxes and the options show the tune
// file's path the same way.
TEST_F(WindowTest, FileCommandsStartInTheMethodsFolderAndEveryPathShownIsNative) {
    const std::string methods = zx::installDir() + "/methods";
    EXPECT_EQ(title(), methods + "/default.tune - Velorin");

    answer = IDCANCEL;
    frame()->SendMessage(WM_COMMAND, ID_FILE_OPEN_TUNE);
    frame()->SendMessage(WM_COMMAND, ID_FILE_SAVE_AS_TUNE);
    const auto dialogs = fileDialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    for (const Prompt& p : dialogs) {
        EXPECT_EQ(p.path, methods) << p.caption;
        EXPECT_TRUE(std::filesystem::is_directory(p.path)) << p.caption;
    }

    // The options show both file names without a backslash.
    link.acquisitionFilename = zx::installDir() + "\\data\\default.raw";
    std::string tuneField, rawField;
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dlg = dynamic_cast<COptionsDlg*>(w); dlg && dlg->isVisible()) {
                tuneField = qobject_cast<QLineEdit*>(findControl(dlg, COptionsDlg::IDC_TUNE_FILENAME))->text().toStdString();
                rawField = qobject_cast<QLineEdit*>(findControl(dlg, COptionsDlg::IDC_ACQ_FILENAME))->text().toStdString();
                dlg->OnCancel();
            }
    });
    answer = IDOK;
    frame()->SendMessage(WM_COMMAND, ID_OPTIONS);
    EXPECT_EQ(tuneField, methods + "/default.tune");
    EXPECT_EQ(rawField, zx::installDir() + "/data/default.raw");
}

// File > Open of a file that cannot be a tune file: one box that names the
// file and says why, the server is not asked, the title and the unsaved
// changes stay. A good file loads and becomes the title.
TEST_F(WindowTest, OpeningABadTuneFileSaysWhyOnceAndChangesNothing) {
    zx::test::TempDir dir;
    const std::string d = dir.path();
    const int source = CMSConfig().GetIdentity().GetSourceID();
    const std::string good = writeTuneFile(d + "/good.tune", source);
    const std::vector<uint8_t> data = dataOf(good);
    ASSERT_FALSE(data.empty());
    // Heading 32, two empty lists 8, value sources 4 + 129 x 8, then the
    // scan event: number 8, empty name 4, member count 4, its pairs.
    const size_t loMass = 32 + 8 + 4 + CBMembers * 8 + 8 + 4 + 4 + SELoMass * 12 + 4;
    auto withValue = [&](const std::string& name, double v) {
        const std::string p = writeTuneFile(d + "/" + name, source);
        std::vector<uint8_t> b = data;
        std::memcpy(b.data() + loMass, &v, sizeof v);
        replaceData(p, b);
        return p;
    };
    auto truncated = [&] {
        const std::string p = writeTuneFile(d + "/truncated.tune", source);
        std::vector<uint8_t> b = data;
        b.resize(b.size() / 2);
        replaceData(p, b);
        return p;
    };
    auto cutFile = [&] {
        const std::string p = d + "/halved.tune";
        std::filesystem::copy_file(good, p);
        std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
        return p;
    };
    writeNoise(d + "/garbage.tune", 4096);
    writeNoise(d + "/noise.tune", 1 << 20, size_t(200) << 20);
    std::ofstream(d + "/empty.tune");
    std::filesystem::create_directory(d + "/folder.tune");
    std::filesystem::create_symlink(d + "/gone.tune", d + "/dangling.tune");
    ASSERT_EQ(::mkfifo((d + "/fifo.tune").c_str(), 0600), 0);

    struct Case {
        std::string path;
        const char* why;
    } cases[] = {
        {d + "/garbage.tune", "not a tune parameter file"},
        {truncated(), "damaged"},
        {cutFile(), "not a tune parameter file"},
        {d + "/empty.tune", "The file is empty."},
        {d + "/folder.tune", "It is a folder, not a file."},
        {d + "/dangling.tune", "a link to a file that does not exist"},
        {d + "/noise.tune", "not a tune parameter file"},
        {d + "/fifo.tune", "not a regular file"},
        {d + "/missing.tune", "The file does not exist."},
        {withValue("nan.tune", std::nan("")), "not a number"},
        {withValue("absurd.tune", 1e30), "far outside its limits"},
        {writeTuneFile(d + "/other.tune", source + 1), "source ID does not match"},
    };
    const std::string before = title();
    link.modifiedFlag = true;
    // The unsaved-changes question is answered "open without saving", the
    // file dialog with the case's file.
    setAnswerHook([this](const Prompt& p) -> std::optional<Answer> {
        prompts.push_back(p);
        if (p.kind == Prompt::Kind::MessageBox) return Answer::with((p.type & 0xF) == MB_YESNOCANCEL ? IDNO : IDOK);
        return Answer::with(IDOK, answerPath);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        prompts.clear();
        link.ClearCalls();
        answerPath = c.path;
        frame()->SendMessage(WM_COMMAND, ID_FILE_OPEN_TUNE);
        const auto boxes = messageBoxes();
        ASSERT_EQ(boxes.size(), 2u) << "the question, then one box";
        EXPECT_EQ(boxes[1].rfind("The tune parameter file " + c.path + " cannot be opened.\n\n", 0), 0u) << boxes[1];
        EXPECT_NE(boxes[1].find(c.why), std::string::npos) << boxes[1];
        EXPECT_EQ(link.CountOf("ImportTuneFile"), 0u);
        EXPECT_EQ(link.CountOf("SetModifiedFlag"), 0u) << "the unsaved changes stay unsaved";
        EXPECT_EQ(title(), before);
        EXPECT_EQ(CVelorinView::CurrentTuneFile(), zx::installDir() + "/methods/default.tune");
    }

    // Every box carries the program's caption, as does a window without a
    // title of its own.
    for (const Prompt& p : prompts) {
        if (p.kind == Prompt::Kind::MessageBox) {
            EXPECT_EQ(p.caption, "Velorin") << p.text;
        }
    }
    EXPECT_EQ(QCoreApplication::applicationName().toStdString(), "Velorin");

    prompts.clear();
    link.ClearCalls();
    answerPath = good;
    frame()->SendMessage(WM_COMMAND, ID_FILE_OPEN_TUNE);
    EXPECT_EQ(messageBoxes().size(), 1u) << "only the question";
    ASSERT_EQ(link.CountOf("ImportTuneFile"), 1u);
    EXPECT_EQ(link.CallsOf("ImportTuneFile")[0].text, good);
    EXPECT_EQ(CVelorinView::CurrentTuneFile(), good);
    EXPECT_FALSE(link.modifiedFlag);

    // A file the server still refuses gets one box too.
    link.importResult = false;
    prompts.clear();
    link.modifiedFlag = false;
    frame()->SendMessage(WM_COMMAND, ID_FILE_OPEN_TUNE);
    ASSERT_EQ(messageBoxes().size(), 1u);
    EXPECT_EQ(messageBoxes()[0], "The instrument server could not load the tune parameter file " + good + ".");
}

// The frame's shortcuts work while the grid, which takes every key, has
// the focus: Ctrl+I shows the scan status dialog.
TEST_F(WindowTest, ShortcutsWorkWhileTheGridHasTheFocus) {
    QWidget* grid = view()->GetPeakList();
    ASSERT_FALSE(view()->GetStatusDialog()->isVisible());
    QKeyEvent ctrlI(QEvent::KeyPress, Qt::Key_I, Qt::ControlModifier, "\x09");
    QCoreApplication::sendEvent(grid, &ctrlI);
    pump();
    EXPECT_TRUE(view()->GetStatusDialog()->isVisible());
    QCoreApplication::sendEvent(grid, &ctrlI);
    pump();
    EXPECT_FALSE(view()->GetStatusDialog()->isVisible());
}

// The scan status dialog opens showing its title, its banner's text, every
// row and the widest value (a mass range) without cutting any.
TEST_F(WindowTest, TheScanStatusDialogOpensWithNothingCut) {
    CInstStatusDlg* dlg = view()->GetStatusDialog();
    frame()->SendMessage(WM_COMMAND, ID_INSTRUMENT_STATUS);
    CMSIOScanEvent se = scanEvent(0, 0, 1998, 2000, {{1999, 1e7}});
    se.SetValue(SIScanNumber, 12345);
    dlg->OnScanEventData(0, se, CMSIOControlBlock());
    pump();
    ASSERT_TRUE(dlg->isVisible());
    CTuneInstStatusList* list = dlg->GetList();
    list->repaint();
    pump();
    EXPECT_GE(list->GetScrollPage(), list->GetRows() - 1) << "every row shows without scrolling";

    std::unique_ptr<QtDC> dc = QtDC::memory(8, 8, list->logicalDpiX(), list->logicalDpiY());
    dc->selectFont(list->GetDataFont());
    for (int r = 1; r < list->GetRows(); ++r)
        if (const CCell* value = list->GetCell(1, r); value && value->Type() != CCell::CellText) {
            EXPECT_GE(value->GetPixelWidth(), dc->textExtent("2000.00-2000.00").cx) << "row " << r;
        }
    dc->selectFont(fromQFont(dlg->font(), dc->deviceCaps(DeviceCap::LogPixelsY)));
    Rect banner{0, 0, dlg->width() - dlg->GetBannerWidth() - dc->textMetrics().aveCharWidth, 0};
    dc->drawText(zx::loadString(kVelorinResources, IDS_INSTSTATUS_BANNER), banner, DT_CALCRECT | DT_WORDBREAK);
    EXPECT_LE(banner.height(), dlg->GetBannerHeight());
    EXPECT_GE(dlg->width(), QFontMetrics(dlg->font()).horizontalAdvance(dlg->windowTitle()) + 100);

    // The last row's value is drawn.
    const QImage shot = list->grab().toImage();
    saveCapture(dlg->grab().toImage(), "scan_status_dialog");
    const int rh = list->GetRowHeight(), last = list->GetRows() - 1;
    bool dark = false;
    for (int x = list->width() * 7 / 10; x < list->width() - 20; ++x)
        for (int y = last * rh + 2; y < (last + 1) * rh - 1 && y < shot.height(); ++y) dark |= qGray(shot.pixel(x, y)) < 100;
    EXPECT_TRUE(dark) << "the last row's value";
}

// F1 and both Help items say in one box that help is not installed when no
// help file is set; with one set, the help opens without a box.
TEST_F(WindowTest, HelpWithoutAHelpFileSaysSoInOneBox) {
    const std::string notInstalled = "The help for the tune window is not installed.";
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QCoreApplication::sendEvent(view()->GetPeakList(), &f1);  // wherever the focus is
    pump();
    frame()->SendMessage(WM_COMMAND, ID_HELP_CONTENTS);
    frame()->SendMessage(WM_COMMAND, ID_HELP_TUNE_WINDOW);
    EXPECT_EQ(messageBoxes(), (std::vector<std::string>{notInstalled, notInstalled, notInstalled}));

    CRegistryKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Vantoram\\Devices\\Pathmere Zorvex", true),
              ERROR_SUCCESS);
    key.Write("HlpFName", "/help/zorvex.chm");
    prompts.clear();
    QCoreApplication::sendEvent(frame(), &f1);
    pump();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, Prompt::Kind::Help);
    EXPECT_EQ(prompts[0].type, 201u);
}

namespace {

// The pointer on the view: press, then the moves and the release that the
// drag's own loop takes.
struct Mouse {
    QWidget* w;
    void send(QEvent::Type type, Point p, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPointF local(p.x, p.y);
        QMouseEvent e(type, local, local, w->mapToGlobal(local), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    void drag(Point from, Point to) {
        QTimer::singleShot(0, w, [this, from, to] {
            send(QEvent::MouseMove, Point{(from.x + to.x) / 2, to.y}, Qt::NoButton, Qt::LeftButton);
            send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
            send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
        });
        send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    }
    void click(Point at) {
        QTimer::singleShot(0, w, [this, at] { send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton); });
        send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    }
    void doubleClick(Point at) { send(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton); }
};

}  // namespace

// A click leaves the plot as it is; a dragged range zooms, the read-out
// says so, and a double click restores the plot and the read-out.
TEST_F(WindowTest, OnlyADraggedRangeZoomsAndTheReadOutFollows) {
    frame()->resize(1000, 700);
    link.QueueUpload(0, scanEvent(0, 0, 150, 250, {{195, 4e6}}));
    ASSERT_TRUE(view()->PollUploadedScanEvents());
    view()->OnExitSizeMove();
    view()->repaint();
    pump();
    CTunePeaks* peaks = view()->GetPeaks();
    Rect data;
    peaks->GetDataRect(0, 0, data);
    ASSERT_GT(data.width(), 100);
    const Point mid{data.left + data.width() / 2, data.top + data.height() / 2};
    Mouse mouse{view()};
    auto extent = [&] { return std::make_pair(peaks->GetXAxis(0)->GetStart(), peaks->GetXAxis(0)->GetEnd()); };
    const auto full = extent();

    mouse.click(mid);
    EXPECT_FALSE(peaks->IsZoomed(0)) << "a click is no range";
    EXPECT_EQ(extent(), full);

    mouse.drag(mid, Point{mid.x + 60, mid.y});
    ASSERT_TRUE(peaks->IsZoomed(0));
    const auto zoomed = extent();
    EXPECT_GT(zoomed.second - zoomed.first, (full.second - full.first) * 60 / data.width() * 0.8);
    EXPECT_NE(frame()->GetStatusBar()->GetMessageText().find("; Zoomed (Double-click to restore)"), std::string::npos);

    mouse.click(Point{mid.x + 20, mid.y});
    EXPECT_EQ(extent(), zoomed) << "a click after a drag keeps the zoom";

    mouse.doubleClick(Point{mid.x + 20, mid.y});
    EXPECT_FALSE(peaks->IsZoomed(0));
    EXPECT_EQ(frame()->GetStatusBar()->GetMessageText().find("Zoomed"), std::string::npos)
        << frame()->GetStatusBar()->GetMessageText();
}

// The grids' context menus: a right-click shows the menu of the grid's
// control id (Edit on the tune peak list; Edit, Per Scan and Per Method on
// the tune parameter list), its items grayed and ticked by the edit rules
// for the cell and the row's member; Edit opens the cell's editor, Per Scan
// and Per Method set the value source of every member the row's cells
// carry, as the settings block holds it (mended: they set none); a grayed
// item's command sent anyway (a shortcut, a posted command) changes
// nothing. A double click runs the first item, Edit.
TEST_F(WindowTest, TheGridsContextMenusShowAndActAsTheEditRulesSay) {
    showExtraList();
    constexpr UINT kDoubleClick = 1;
    constexpr int kPeakName = 0, kPeakReadback = 8, kReadback = 1, kSetPoint = 2;
    const char* const kEditOnly = "&Edit\tF2 on";
    struct Case {
        const char* what;
        bool peakList;
        MSIOCBDataMember member;  // the tune parameter list's row (the peak list: its first row, always)
        uint32_t source;          // the member's source set first (0: the catalogue's)
        int column;
        const char* items;  // the menu as it shows
        UINT click;         // the item clicked, or a double click
        // The sources that change: every member of the row's cells.
        std::vector<std::pair<MSIOCBDataMember, uint32_t>> changed;
        bool opens;         // the cell's editor opens
    };
    const Case cases[] = {
        {"peak list, name, Edit", true, CBLCNeedle, 0, kPeakName, kEditOnly, ID_EDIT_CELL, {}, true},
        {"peak list, name, double click", true, CBLCNeedle, 0, kPeakName, kEditOnly, kDoubleClick, {}, true},
        {"peak list, read-back, Edit", true, CBLCNeedle, 0, kPeakReadback, "&Edit\tF2 off", ID_EDIT_CELL, {}, false},
        {"peak list, read-back, double click", true, CBLCNeedle, 0, kPeakReadback, "&Edit\tF2 off", kDoubleClick, {},
         false},
        {"per method, set point, Edit", false, CBLCNeedle, 0, kSetPoint,
         "&Edit\tF2 on, Per &Scan on, Per &Method on ticked", ID_EDIT_CELL, {}, true},
        {"per method, set point, double click", false, CBLCNeedle, 0, kSetPoint,
         "&Edit\tF2 on, Per &Scan on, Per &Method on ticked", kDoubleClick, {}, true},
        {"per method, read-back, double click", false, CBLCNeedle, 0, kReadback,
         "&Edit\tF2 off, Per &Scan on, Per &Method on ticked", kDoubleClick, {}, false},
        {"per method, Per Scan", false, CBLCNeedle, 0, kSetPoint,
         "&Edit\tF2 on, Per &Scan on, Per &Method on ticked", ID_PER_SCAN,
         {{CBLCNeedle, 0x1}, {CBLCNeedleRdbk, 0x201}}, false},
        {"per method, Per Method", false, CBLCNeedle, 0, kReadback,
         "&Edit\tF2 off, Per &Scan on, Per &Method on ticked", ID_PER_METHOD, {}, false},
        {"core, Per Method", false, CBLCNeedle, 0x4, kSetPoint, "&Edit\tF2 on, Per &Scan on, Per &Method on",
         ID_PER_METHOD, {{CBLCNeedle, 0x2}, {CBLCNeedleRdbk, 0x202}}, false},
        {"core, Per Scan", false, CBLCNeedle, 0x4, kSetPoint, "&Edit\tF2 on, Per &Scan on, Per &Method on", ID_PER_SCAN,
         {{CBLCNeedle, 0x1}, {CBLCNeedleRdbk, 0x201}}, false},
        {"fixed (0x100), Per Scan", false, CBLCSourceMode, 0, kSetPoint,
         "&Edit\tF2 off, Per &Scan off, Per &Method off ticked", ID_PER_SCAN, {}, false},
        {"fixed (0x200), Per Scan", false, CBLCNeedle, 0x202, kSetPoint,
         "&Edit\tF2 on, Per &Scan off, Per &Method off ticked", ID_PER_SCAN, {}, false},
        {"fixed (0x300), Per Scan", false, CBLCNitrogen, 0, kReadback,
         "&Edit\tF2 off, Per &Scan off, Per &Method off ticked", ID_PER_SCAN, {}, false},
        {"fixed core (0x304), Per Method", false, MCBAcquRTRdbk, 0, kSetPoint,
         "&Edit\tF2 off, Per &Scan off, Per &Method off", ID_PER_METHOD, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMSIOControlBlock::InitialiseSourceToDefaults();
        if (c.source)
            UpdateSharedBlock([&](SharedSettingsBlock& b) {
                b.valueSource[c.member] = c.source;
                return true;
            });
        view()->OnMethodChanged();
        pump();
        CListEditor* grid = c.peakList ? static_cast<CListEditor*>(view()->GetPeakList()) : view()->GetExtraList();
        const int row = c.peakList ? 1 : rowOf(c.member);
        ASSERT_GT(row, 0);
        std::vector<uint32_t> want = sources();
        for (auto [member, source] : c.changed) want[member] = source;

        const Menu shown = rightClick(grid, row, c.column);
        EXPECT_EQ(itemsOf(shown), c.items);
        EXPECT_EQ(shown.GetDefaultItem(true), 0u);
        if (c.click == kDoubleClick) {
            doubleClick(grid, row, c.column);
        } else {
            const UINT state = shown.GetMenuState(c.click, MF_BYCOMMAND);
            ASSERT_NE(state, kNoMenuItem);
            if (state & MF_GRAYED) frame()->SendMessage(WM_COMMAND, c.click);
            else rightClick(grid, row, c.column, c.click);
        }
        pump();
        EXPECT_EQ(sources(), want);
        // A member that is no longer per method or core leaves the list.
        if (!c.peakList) {
            EXPECT_EQ(rowOf(c.member) > 0, (want[c.member] & 6) != 0);
        }
        std::vector<std::pair<int, int>> open;
        if (c.opens) open.emplace_back(row, c.column);
        EXPECT_EQ(editing(grid), open);
        grid->StopEdit();
    }
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 0u);
    CMSIOControlBlock::InitialiseSourceToDefaults();
    // Menu 156, of a parameter list no grid of the window is, has the same items.
    Menu bar;
    ASSERT_TRUE(bar.LoadMenu(kVelorinFrameResources, IDR_PARAMETER_LIST_MENU));
    ASSERT_NE(bar.GetSubMenu(0), nullptr);
    EXPECT_EQ(itemsOf(*bar.GetSubMenu(0)), "&Edit\tF2 on, Per &Scan on, Per &Method on");
}

// A put-back the program's last end left undone, kept in a record that
// cannot be read (emptied here).
class UnreadablePutBack : public WindowTest {
  protected:
    void beforeStart() override {
        std::filesystem::create_directories(std::filesystem::path(record()).parent_path());
        std::ofstream(record(), std::ios::binary);
        std::ofstream(copy(), std::ios::binary) << "the operator's tune as the last job found it";
    }
    static std::string record() { return zx::mapPath(autotune::PendingPutBackPath()); }
    // The jobs' copy of the operator's tune, and the copy that no job writes.
    static std::string copy() { return zx::mapPath(autotune::OperatorTuneCopyPath()); }
    static std::string kept() {
        return (std::filesystem::path(copy()).parent_path() / "operator.kept.tune").string();
    }
};

// Mended: a record that could not be read was removed, said only in the
// error log, and the window named the operator's tune file while the
// instrument may still hold the job's settings. The start says in a box
// that nothing was put back and where the operator's tune is; the record
// stays; the title says the job's settings may remain until the operator
// opens a tune file, which makes the record needless.
TEST_F(UnreadablePutBack,
       IsSaidInABoxAndTheTitleSaysTheJobsSettingsUntilTheOperatorOpensATuneFile) {
    for (int i = 0; i < 3; ++i) {
        now += 250;
        app->PumpStep();
    }
    pump();
    const std::vector<std::string> boxes = messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("could not be put back on the instrument"), std::string::npos)
        << boxes[0];
    EXPECT_NE(boxes[0].find("cannot be read: it is empty"), std::string::npos) << boxes[0];
    // It names a copy of the operator's tune that no job writes (a job's
    // start writes the jobs' own), to open.
    EXPECT_NE(boxes[0].find("Your tune, as it was before the job, is kept in " + kept() +
                            ", a copy that no job writes. Open it to go on with it."),
              std::string::npos)
        << boxes[0];
    EXPECT_EQ(zx::test::readFile(kept()), zx::test::readFile(copy()));
    EXPECT_EQ(title(), "The last job's settings, the operator's tune not put back - Velorin");
    EXPECT_TRUE(std::filesystem::exists(record()));
    EXPECT_EQ(link.CountOf("SetControlBlockValue") + link.CountOf("ImportTuneCopy"), 0u)
        << "nothing put back";

    zx::test::TempDir dir;
    answerPath =
        writeTuneFile(dir.path() + "/chosen.tune", CMSConfig().GetIdentity().GetSourceID());
    frame()->SendMessage(WM_COMMAND, ID_FILE_OPEN_TUNE);
    pump();
    ASSERT_EQ(CVelorinView::CurrentTuneFile(), answerPath);
    EXPECT_EQ(title().rfind("The last job's settings", 0), std::string::npos) << title();
    EXPECT_FALSE(std::filesystem::exists(record()));
}

// Mended: a host run that the server set up between the window's look at
// who holds the instrument and a command's write got the write. The server
// refuses it: the command changes nothing and says why in the box the
// commands say it in (not that the server did not answer).
TEST_F(WindowTest, ACommandThatAHostRunOvertakesChangesNothingAndSaysWhy) {
    setBlock(MCBVacuum, 0);  // the command pumps down
    link.onCall = [&](const CFakeMSIOHelper::Call& c) {
        if (c.op == "SetControlBlockValue") setBlock(MCBAcquMode, MSIO_ACQU_ACQUISITION);
    };
    prompts.clear();
    frame()->SendMessage(WM_COMMAND, ID_VENT);
    link.onCall = nullptr;
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 1u);
    EXPECT_EQ(block0().GetValue(MCBVacuum), 0);
    EXPECT_EQ(messageBoxes(), std::vector<std::string>{
                                  CVelorinView::KeptOutText(autotune::Holder::HostRunWaiting)});
    setBlock(MCBAcquMode, MSIO_ACQU_TUNE);
}

namespace {

// The server's answer to a tune file's call held as a slow disk holds it:
// the link's call of that operation waits, on the thread that makes it,
// until the gate opens (or, a safety net, a minute has passed).
class DiskGate {
public:
    explicit DiskGate(CFakeMSIOHelper& link) : m_Link(link) {}
    ~DiskGate() { Open(); }
    void Hold(const std::string& op) { Hold(std::vector<std::string>{op}); }
    // The calls of any of these operations, each held in turn.
    void Hold(std::vector<std::string> ops) {
        {
            std::lock_guard lk(m_Lock);
            m_bOpen = false;
            m_nHeld = 0;
            m_nLetGo = 0;
        }
        std::lock_guard lk(m_Link.lock());
        m_Link.onCall = [this, ops](const CFakeMSIOHelper::Call& c) {
            if (std::find(ops.begin(), ops.end(), c.op) == ops.end()) return;
            std::unique_lock lk(m_Lock);
            const int mine = m_nHeld++;
            m_strHeld = c.op;
            m_Changed.wait_for(lk, std::chrono::minutes(1), [this, mine] { return m_bOpen || m_nLetGo > mine; });
        };
    }
    // How many calls the disk holds or held since Hold, and the last one's
    // operation.
    int Held() {
        std::lock_guard lk(m_Lock);
        return m_nHeld;
    }
    std::string LastHeld() {
        std::lock_guard lk(m_Lock);
        return m_strHeld;
    }
    // The first call it still holds goes on; the next are held still.
    void LetOneGo() {
        std::lock_guard lk(m_Lock);
        ++m_nLetGo;
        m_Changed.notify_all();
    }
    void Open() {
        std::lock_guard lk(m_Lock);
        m_bOpen = true;
        m_Changed.notify_all();
    }

private:
    CFakeMSIOHelper& m_Link;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_bOpen = true;
    int m_nHeld = 0, m_nLetGo = 0;
    std::string m_strHeld;
};

// What reaches a widget: its paints.
struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

}  // namespace

// Mended: a tune file opened from, or saved to, a share whose open the
// disk held froze the window for as long (the server's answer took up to a
// minute): the closed file dialog stayed painted on it, the pointer was
// the arrow, and the window manager offered to end it as not responding.
// Sound behaviour: while the server's call waits for the disk, the window
// repaints, its title and status bar say that it waits for the disk and
// for which file, the pointer is the wait cursor, and it takes no command
// (a shortcut, a posted command, the menus grayed but Exit); once the disk
// lets go the command ends as it would have at once, and the window is as
// before.
TEST_F(WindowTest, ATuneFileWhoseDiskHoldsItIsWaitedForWithTheWindowPaintedSayingSoAndTakingNoCommand) {
    zx::test::TempDir dir;
    const std::string good = writeTuneFile(dir.path() + "/good.tune", CMSConfig().GetIdentity().GetSourceID());
    struct Case {
        const char* what;
        UINT command;
        const char* op;
        std::string file;
        const char* doing;
    };
    const Case cases[] = {
        {"Save As", ID_FILE_SAVE_AS_TUNE, "ExportTuneFile", dir.path() + "/saved.tune", "saving"},
        {"File > Open", ID_FILE_OPEN_TUNE, "ImportTuneFile", good, "opening"},
    };
    DiskGate disk(link);
    Paints paints;
    view()->installEventFilter(&paints);
    const std::string idle = frame()->GetStatusBar()->GetMessageText();
    std::map<std::string, std::string> seen;
    OperatorSteps steps;
    for (const Case& c : cases) {
        const std::string what = c.what;
        steps.add(what + ": the command", [&, c] {
            disk.Hold(c.op);
            prompts.clear();
            answerPath = c.file;
            frame()->PostMessage(WM_COMMAND, c.command, 0);
            return true;
        });
        steps.add(what + ": waits for the disk", [&, c, what] {
            if (disk.Held() < 1) return false;
            const std::string words = std::string("Waiting for the disk: ") + c.doing + " " + c.file;
            seen[what + " status"] = frame()->GetStatusBar()->GetMessageText() == words ? "says so" : frame()->GetStatusBar()->GetMessageText();
            const std::string title = frame()->GetWindowText();
            seen[what + " title"] = title.rfind(words + " - ", 0) == 0 ? "says so" : title;
            const QCursor* cursor = QApplication::overrideCursor();
            seen[what + " cursor"] = cursor && cursor->shape() == Qt::WaitCursor ? "wait" : "not the wait cursor";
            // The menus offer the exit only.
            for (UINT id : {ID_FILE_OPEN_TUNE, ID_FILE_SAVE_TUNE, ID_APP_EXIT}) {
                CmdUI ui;
                ui.id = id;
                seen[what + " offers " + std::to_string(id)] = frame()->RouteUpdate(ui) && ui.enabled ? "on" : "off";
            }
            // The operator presses Ctrl+S and a command comes posted.
            prompts.clear();
            QTest::keyClick(frame()->windowHandle(), Qt::Key_S, Qt::ControlModifier);
            frame()->PostMessage(WM_COMMAND, ID_FILE_OPEN_TUNE, 0);
            paints.count = 0;
            view()->update();
            return true;
        });
        steps.add(what + ": repaints", [&] { return paints.count > 0; });
        steps.add(what + ": the disk lets go", [&, c, what] {
            seen[what + " calls while held"] = std::to_string(link.CountOf(c.op));
            seen[what + " asked while held"] = std::to_string(prompts.size());
            disk.Open();
            return true;
        });
        steps.add(what + ": done", [&, c, what] {
            if (CVelorinView::CurrentTuneFile() != c.file) return false;
            seen[what + " after"] = frame()->GetStatusBar()->GetMessageText() == idle &&
                                            frame()->GetWindowText().find("Waiting") == std::string::npos &&
                                            !QApplication::overrideCursor()
                                        ? "as before"
                                        : frame()->GetWindowText();
            link.ClearCalls();
            return true;
        });
    }
    steps.add("closed", [&] {
        frame()->PostMessage(WM_CLOSE);
        return true;
    });
    steps.add("ended", [] { return false; });
    EXPECT_TRUE(steps.runProgram(*app, {})) << "the program still runs at: " << steps.Reached();
    view()->removeEventFilter(&paints);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        EXPECT_EQ(seen[what + " status"], "says so");
        EXPECT_EQ(seen[what + " title"], "says so");
        EXPECT_EQ(seen[what + " cursor"], "wait");
        EXPECT_EQ(seen[what + " offers " + std::to_string(ID_FILE_OPEN_TUNE)], "off");
        EXPECT_EQ(seen[what + " offers " + std::to_string(ID_FILE_SAVE_TUNE)], "off");
        EXPECT_EQ(seen[what + " offers " + std::to_string(ID_APP_EXIT)], "on");
        EXPECT_EQ(seen[what + " calls while held"], "1") << "a command was taken meanwhile";
        EXPECT_EQ(seen[what + " asked while held"], "0") << "a command was taken meanwhile";
        EXPECT_EQ(seen[what + " after"], "as before");
    }
}

// Sound behaviour: closing the window while a tune file's call waits for
// its disk ends the program at once as a close does, without waiting for
// the disk and without the exit's question (the call under way is the
// operator's answer about the changes); the error log says that the file
// is as the server leaves it, naming the file. Mended: the window
// system's close during the exit's own save (the operator closed, and
// answered Yes to saving the changes) took the window away but left the
// program waiting for the disk; File > Exit could not be reached from the
// menu bar during a wait. Each way out (the window system's close, File >
// Exit by its keys and by the mouse, the tray's Exit, its menu offering
// Exit alone) ends the program during each wait: Save As, the exit's
// save, and the save File > Open makes first.
TEST_F(WindowTest, ClosingTheWindowWhileItWaitsForTheDiskEndsTheProgramWithoutWaiting) {
    zx::test::TempDir dir;
    const std::string good = writeTuneFile(dir.path() + "/good.tune", CMSConfig().GetIdentity().GetSourceID());
    struct Wait {
        const char* name;
        std::string file;  // the file it saves (empty: the current tune file)
        std::function<void(CMainFrame&)> begin;
    };
    const Wait waits[] = {
        {"Save As", dir.path() + "/saved.tune",
         [](CMainFrame& f) { f.PostMessage(WM_COMMAND, ID_FILE_SAVE_AS_TUNE, 0); }},
        {"the exit's save (Yes to saving the changes)", "",
         [](CMainFrame& f) { EXPECT_TRUE(zx::gui::test::closeAsTheWindowSystemDoes(f.windowHandle())); }},
        {"File > Open's save first (Yes to saving the changes)", "",
         [](CMainFrame& f) { f.PostMessage(WM_COMMAND, ID_FILE_OPEN_TUNE, 0); }},
    };
    bool first = true;
    for (const Wait& wait : waits)
        for (const ExitRoute& route : exitRoutes()) {
            SCOPED_TRACE(std::string(wait.name) + " / " + route.name);
            if (!first) {
                app->ExitInstance();
                app.reset();
                ASSERT_TRUE(start());
                pump();
            }
            first = false;
            const std::string file = wait.file.empty() ? CVelorinView::CurrentTuneFile() : wait.file;
            DiskGate disk(link);
            disk.Hold("ExportTuneFile");
            link.modifiedFlag = true;
            answer = IDYES;  // the questions about the changes: save them
            answerPath = wait.file.empty() ? good : wait.file;
            answerBoxesShowMenus();
            const std::string log = zx::installDir() + "/XERROR.LOG";
            const size_t logBefore = zx::test::readFile(log).size();
            OperatorSteps steps;
            steps.add("the command", [&] {
                wait.begin(*frame());
                return true;
            });
            steps.add("the way out while the disk holds the file", [&] {
                if (disk.Held() < 1) return false;
                prompts.clear();
                route.begin(*frame());
                return true;
            });
            if (route.choose)
                steps.add("Exit chosen", [&] {
                    QMenu* menu = nullptr;
                    QAction* exit = exitItem(menu);
                    if (!exit) return false;
                    EXPECT_TRUE(exit->isEnabled());
                    EXPECT_EQ(offeredBesideExit(*menu), std::vector<std::string>{});
                    route.choose(*menu, *exit);
                    return true;
                });
            steps.add("ended", [] { return false; });
            EXPECT_TRUE(steps.runProgram(*app, {})) << "the program still runs at: " << steps.Reached();
            EXPECT_TRUE(CVelorinApp::IsEnding());
            EXPECT_EQ(messageBoxes(), std::vector<std::string>{});
            EXPECT_EQ(disk.Held(), 1);
            const std::string line = "Velorin: the program ended while it waited for the disk (saving " + file +
                                     "): the file is as the instrument server leaves it.";
            EXPECT_TRUE(zx::test::waitUntil(
                [&] { return zx::test::readFile(log).find(line, logBefore) != std::string::npos; }, 30000))
                << zx::test::readFile(log).substr(logBefore);
            // The disk lets go; the call ends on its own thread (the
            // server's answer is its own).
            const size_t calls = link.CountOf("ExportTuneFile");
            disk.Open();
            EXPECT_TRUE(zx::test::waitUntil([&] {
                std::lock_guard lk(link.lock());
                return link.title == file + " - Velorin";
            }));
            EXPECT_EQ(link.CountOf("ExportTuneFile"), calls);
            EXPECT_EQ(link.CountOf("ImportTuneFile"), 0u);
            link.ClearCalls();
            {
                std::lock_guard lk(link.lock());
                link.onCall = nullptr;
            }
            answer = IDOK;
            if (HasFatalFailure()) return;
        }
}

// Mended: File > Open that saves the changes first said "Waiting for the
// disk: opening <the file opened>" while the disk held the save into the
// current tune file. Sound behaviour: the wait names the file the disk
// holds: the current tune file while its save waits, then the file opened
// while its import does; once both are done the file opened is the current
// tune file, and the changes went into the one before.
TEST_F(WindowTest, AnOpenThatSavesFirstNamesTheCurrentTuneFileWhileItsSaveWaitsThenTheFileOpened) {
    zx::test::TempDir dir;
    const std::string good = writeTuneFile(dir.path() + "/good.tune", CMSConfig().GetIdentity().GetSourceID());
    const std::string current = CVelorinView::CurrentTuneFile();
    DiskGate disk(link);
    disk.Hold(std::vector<std::string>{"ExportTuneFile", "ImportTuneFile"});
    link.modifiedFlag = true;
    answer = IDYES;
    answerPath = good;
    answerBoxesShowMenus();
    std::vector<std::string> said;
    OperatorSteps steps;
    steps.add("File > Open", [&] {
        frame()->PostMessage(WM_COMMAND, ID_FILE_OPEN_TUNE, 0);
        return true;
    });
    for (int call : {1, 2})
        steps.add("the disk holds call " + std::to_string(call), [&, call] {
            if (disk.Held() < call) return false;
            said.push_back(disk.LastHeld() + ": " + frame()->GetStatusBar()->GetMessageText() + " | " +
                           frame()->GetWindowText());
            disk.LetOneGo();
            return true;
        });
    steps.add("done", [&] {
        if (CVelorinView::CurrentTuneFile() != good) return false;
        frame()->PostMessage(WM_CLOSE);
        return true;
    });
    steps.add("ended", [] { return false; });
    EXPECT_TRUE(steps.runProgram(*app, {})) << "the program still runs at: " << steps.Reached();
    ASSERT_EQ(said.size(), 2u);
    const std::string saving = "Waiting for the disk: saving " + current, opening = "Waiting for the disk: opening " + good;
    EXPECT_EQ(said[0].rfind("ExportTuneFile: " + saving + " | " + saving + " - ", 0), 0u) << said[0];
    EXPECT_EQ(said[1].rfind("ImportTuneFile: " + opening + " | " + opening + " - ", 0), 0u) << said[1];
    ASSERT_EQ(link.CountOf("ExportTuneFile"), 1u);
    EXPECT_EQ(link.CallsOf("ExportTuneFile")[0].text, current);
    ASSERT_EQ(link.CountOf("ImportTuneFile"), 1u);
    EXPECT_EQ(link.CallsOf("ImportTuneFile")[0].text, good);
    EXPECT_EQ(link.CallsOf("ImportTuneFile")[0].args, std::vector<double>{0}) << "the import saves nothing itself";
}
