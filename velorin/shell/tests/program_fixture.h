// What the tests of the tune program share beside the panes' fixture: this
// process playing the server's part (the settings block, the
// tune/acquisition mutex and event), and the program started in process on
// the scripted link, its waits and boxes recorded.
#pragma once
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/guitest.h"
#include "platform/kobj/kobj.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/StartUp.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"
#include "velorin/shell/tests/shell_fixture.h"

namespace shelltest {

// The operator's steps, played on whichever loop the program runs (its
// own, a box's or a dialog's, a wait's): every 10 ms, after tick(), the
// step due is tried until it says it is done, then the next; a step never
// runs inside another (one that opens a box posts what opens it).
class OperatorSteps {
public:
    void add(std::string name, std::function<bool()> step) { m_Steps.emplace_back(std::move(name), std::move(step)); }
    // Runs the program's loop (CVelorinApp::Run) until the program ends;
    // false when it still ran after boundMs (a safety net: the loop is
    // then ended here).
    bool runProgram(CVelorinApp& app, const std::function<void()>& tick, int boundMs = 120000) {
        QTimer steps;
        QObject::connect(&steps, &QTimer::timeout, [&] {
            if (m_bBusy) return;
            m_bBusy = true;
            if (tick) tick();
            while (m_nNext < m_Steps.size() && m_Steps[m_nNext].second()) ++m_nNext;
            m_bBusy = false;
        });
        steps.start(10);
        bool ended = true;
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [&] {
            ended = false;
            QApplication::exit(1);
        });
        bound.start(boundMs);
        app.Run();
        return ended;
    }
    // The first step not done ("all done" once each is).
    std::string Reached() const { return m_nNext < m_Steps.size() ? m_Steps[m_nNext].first : "all done"; }

private:
    std::vector<std::pair<std::string, std::function<bool()>>> m_Steps;
    size_t m_nNext = 0;
    bool m_bBusy = false;
};

// The ways the operator ends the program from the tune window, as the
// operator's own clicks and keys: one action, then, for a menu's Exit, its
// item ("E&xit") chosen in the menu the action opened (exitItem).
struct ExitRoute {
    const char* name;
    std::function<void(CMainFrame&)> begin;
    std::function<void(QMenu&, QAction&)> choose;  // none: the action is the route
};
inline QAction* menuBarItem(CMainFrame& frame, const QString& text) {
    for (QAction* a : frame.menuBar()->actions())
        if (a->text() == text && a->menu()) return a;
    return nullptr;
}
inline const std::vector<ExitRoute>& exitRoutes() {
    static const std::vector<ExitRoute> routes = {
        {"the window system's close (the close box, the window manager's close)",
         [](CMainFrame& frame) { EXPECT_TRUE(zx::gui::test::closeAsTheWindowSystemDoes(frame.windowHandle())); }, {}},
        // The keys go where the operator's keys go: the window in focus.
        {"File > Exit by its keys (Alt+F, then X)",
         [](CMainFrame&) { QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_F, Qt::AltModifier); },
         [](QMenu&, QAction&) { QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_X); }},
        {"File > Exit by the mouse",
         [](CMainFrame& frame) {
             QMenuBar* bar = frame.menuBar();
             QAction* file = menuBarItem(frame, "&File");
             ASSERT_NE(file, nullptr);
             const QPoint at = bar->mapTo(&frame, bar->actionGeometry(file).center());
             QTest::mouseClick(frame.windowHandle(), Qt::LeftButton, {}, at);
         },
         [](QMenu& menu, QAction& exit) {
             QTest::mouseClick(menu.windowHandle(), Qt::LeftButton, {}, menu.actionGeometry(&exit).center());
         }},
        // The desktop's tray reports the operator's right click on the icon
        // (the offscreen platform has no tray to click).
        {"the tray's Exit",
         [](CMainFrame& frame) {
             auto* icon = frame.GetView() ? frame.GetView()->findChild<QSystemTrayIcon*>() : nullptr;
             ASSERT_NE(icon, nullptr);
             emit icon->activated(QSystemTrayIcon::Context);
         },
         [](QMenu& menu, QAction& exit) {
             QTest::mouseClick(menu.windowHandle(), Qt::LeftButton, {}, menu.actionGeometry(&exit).center());
         }},
    };
    return routes;
}
// The items of a menu that are offered (enabled) beside its Exit.
inline std::vector<std::string> offeredBesideExit(const QMenu& menu) {
    std::vector<std::string> offered;
    for (QAction* item : menu.actions())
        if (!item->isSeparator() && item->isEnabled() && item->text() != "E&xit")
            offered.push_back(item->text().toStdString());
    return offered;
}
// The Exit item of the menu open now, and the menu (null: none open, or
// it has none).
inline QAction* exitItem(QMenu*& menu) {
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return nullptr;
    for (QAction* item : menu->actions())
        if (item->text() == "E&xit") return item;
    return nullptr;
}

class ProgramTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        withSettingsBlock(0);
        serverMutex = zx::NamedMutex::open(kTuneAcquisitionMutex, zx::OpenMode::OpenOrCreate);
        serverEvent = zx::NamedEvent::open(kTuneAcquisitionEvent, zx::OpenMode::OpenOrCreate, false, false);
        ASSERT_TRUE(serverMutex && serverEvent);
        SetSuperUserMode(false);
        SetMasterUserTuneViewMode(3);
        link.SetShowTune(false);
    }
    void TearDown() override {
        if (app) app->ExitInstance();
        app.reset();
        serverEvent.reset();
        serverMutex.reset();
        ShellTest::TearDown();
    }

    // Starts the program in this process; the waits are recorded and then
    // made with the time given (0: at once).
    bool start(const std::vector<std::string>& args = {"-ShowTune"}, uint32_t waitMs = 0) {
        app = std::make_unique<CVelorinApp>();
        app->SetTickSource([this] { return now; });
        app->m_Waiter = [this, waitMs](zx::NamedMutex& m, uint32_t timeout) {
            waits.push_back(timeout);
            return m.wait(waitMs);
        };
        if (!realWatcherBox) app->m_WatcherBox = [this](const std::string& text) { watcherBoxes.push_back(text); };
        return app->InitInstance(args);
    }
    CMainFrame* frame() const { return app ? app->GetMainFrame() : nullptr; }
    // The server's control block 0 as a host run sets it (MSIO_ACQU_ACQUISITION,
    // MSIO_VI_PREPARINGFORRUN: the run waits for the program to end), or as
    // the operator's tune has it (MSIO_ACQU_TUNE, MSIO_VI_STANDBY).
    void hostRun(int mode, int control) {
        std::lock_guard lk(link.lock());
        link.controlBlocks[0].SetValue(MCBAcquMode, mode);
        link.controlBlocks[0].SetValue(MCBAcquControl, control);
    }
    CVelorinView* view() const { return frame() ? frame()->GetView() : nullptr; }

    std::unique_ptr<zx::NamedMutex> serverMutex;
    std::unique_ptr<zx::NamedEvent> serverEvent;
    std::unique_ptr<CVelorinApp> app;
    std::vector<uint32_t> waits;
    std::vector<std::string> watcherBoxes;
    // The watcher shows the program's own box (not recorded in watcherBoxes).
    bool realWatcherBox = false;
    DWORD now = 1000;
};

}  // namespace shelltest
