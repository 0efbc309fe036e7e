// The method editor's Auto Tune with a tune program that runs already: the
// tune program (the program's code in a child, beside the server and the
// simulated instrument) is put out of sight, and the editor's call from
// this process brings it forward.
#include <signal.h>
#include <unistd.h>

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "instlink/SharedSettings.h"
#include "methodpad/ui/TuneProgram.h"
#include "platform/gui/app.h"
#include "platform/gui/frame.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/tests/tune_processes.h"

namespace {

// Writes the state of a window to a file each time it may have changed
// (shown, hidden, minimised, restored, activated), once the events settled:
// "visible=V minimised=M maximised=X active=A".
class StateWriter : public QObject {
  public:
    StateWriter(QWidget* window, std::string file) : m_pWindow(window), m_strFile(std::move(file)) {
        window->installEventFilter(this);
        QTimer::singleShot(0, this, [this] { write(); });
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
            case QEvent::WindowActivate:
            case QEvent::WindowDeactivate:
                QTimer::singleShot(0, this, [this] { write(); });
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, e);
    }

  private:
    void write() {
        {
            std::ofstream(m_strFile + ".part")
                << "visible=" << m_pWindow->isVisible() << " minimised=" << m_pWindow->isMinimized()
                << " maximised=" << m_pWindow->isMaximized() << " active=" << m_pWindow->isActiveWindow();
        }
        std::filesystem::rename(m_strFile + ".part", m_strFile);
    }
    QWidget* m_pWindow;
    std::string m_strFile;
};

// The tune program as the user started it (no switches), its main window
// then put out of sight as args[1] says: "hidden" (in the tray, as its
// command hides it), "minimised" (on the task bar), "maximised" (filling
// the screen) or "behind" (shown, another window in front of it). Its window's state goes to args[0].
ZX_CHILD_MAIN(velorin_out_of_sight) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    const std::string state = args.at(0), how = args.at(1);
    zx::gui::ensureApplication("velorin");
    CVelorinApp app;
    std::unique_ptr<QWidget> other;
    std::unique_ptr<StateWriter> writer;
    // Once the loop runs: the frame exists.
    QTimer::singleShot(0, [&] {
        CMainFrame* frame = app.GetMainFrame();
        if (!frame) return;
        if (how == "hidden") {
            frame->ShowMainWindow(false);
        } else if (how == "minimised") {
            zx::gui::ShowWindow(frame, zx::gui::SW_SHOWMINIMIZED);
        } else if (how == "maximised") {
            zx::gui::ShowWindow(frame, zx::gui::SW_SHOWMAXIMIZED);
        } else {
            frame->ShowMainWindow(true);
            other = std::make_unique<QWidget>();
            other->resize(200, 100);
            other->show();
            other->raise();
            other->activateWindow();
        }
        writer = std::make_unique<StateWriter>(frame, state);
    });
    const int rc = app.Main({});
    writer.reset();
    return rc;
}

}  // namespace

class AutoTune : public shelltest::TuneProcesses {
  protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        TuneProcesses::SetUp();
    }
    void TearDown() override {
        if (tune_ > 0) {
            ::kill(tune_, SIGKILL);
            zx::test::waitChild(tune_, 10000);
        }
        TuneProcesses::TearDown();
    }
    std::string state() const { return zx::test::readFile(dir_.path() + "/state"); }

    pid_t tune_ = -1;
};

// Mended: Auto Tune brings a tune program that runs already forward (it used
// to do nothing when one ran): out of the tray, off the task bar, in front
// of another window; shown restored (not minimised, nor maximised: the
// editor shows it with SW_RESTORE), and active.
TEST_F(AutoTune, BringsARunningTuneProgramForwardShownRestoredAndActive) {
    const struct {
        const char* how;
        std::string before;  // the state's beginning once out of sight
    } cases[] = {
        {"hidden", "visible=0 "},
        {"minimised", "visible=1 minimised=1 "},
        {"maximised", "visible=1 minimised=0 maximised=1 "},
        {"behind", "visible=1 minimised=0 maximised=0 active=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove(dir_.path() + "/state");
        tune_ = zx::test::spawnChild("velorin_out_of_sight", {dir_.path() + "/state", c.how});
        ASSERT_TRUE(zx::test::waitUntil([&] { return state().starts_with(c.before); }, 30000))
            << state() << zx::test::readFile(dir_.path() + "/server.log");
        ShowTuneProgram(nullptr);
        EXPECT_TRUE(
            zx::test::waitUntil([&] { return state() == "visible=1 minimised=0 maximised=0 active=1"; }, 10000))
            << state();
        ::kill(tune_, SIGTERM);
        EXPECT_EQ(zx::test::waitChild(tune_, 20000), 0);
        tune_ = -1;
    }
}
