// The tune program's start and exit: the switches, the single-instance and
// tune/acquisition mutexes (held by other processes), the watcher of
// refused acquisitions, a start without a server, and the exit.
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <thread>

#include "corekit/MSStrings.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/gui/guitest.h"
#include "platform/gui/windowboxes.h"
#include "platform/kobj/tests/stand_in.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/shell/CommandLine.h"
#include "velorin/shell/tests/program_fixture.h"

using namespace shelltest;

namespace {

// Holds a named mutex until killed (or, with "abandon", ends holding it).
ZX_CHILD_MAIN(hold_mutex) {
    auto m = zx::NamedMutex::open(args.at(1), zx::OpenMode::OpenOrCreate);
    if (!m || m->wait(5000) != zx::WaitResult::Signaled) return 3;
    std::FILE* f = std::fopen(args.at(0).c_str(), "w");
    if (f) std::fclose(f);
    if (args.size() > 2 && args[2] == "abandon") _exit(0);
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
}

// What a host run finds: 0 the mutex free (or gone), 1 abandoned, 2 taken.
ZX_CHILD_MAIN(probe_mutex) {
    auto m = zx::NamedMutex::open(args.at(0), zx::OpenMode::OpenOrCreate);
    if (!m) return 4;
    switch (m->wait(0)) {
    case zx::WaitResult::Signaled: return 0;
    case zx::WaitResult::Abandoned: return 1;
    default: return 2;
    }
}

pid_t holdInOtherProcess(const std::string& dir, const std::string& name, bool abandon = false) {
    const std::string flag = dir + "/held";
    const pid_t pid = zx::test::spawnChild("hold_mutex", {flag, name, abandon ? "abandon" : "keep"});
    EXPECT_TRUE(zx::test::waitUntil([&] { return ::access(flag.c_str(), F_OK) == 0; }, 10000));
    return pid;
}

}  // namespace

TEST(CommandLine, SwitchesByTableWithoutCaseAndTheRestToTheStandardTreatment) {
    struct Case {
        std::vector<std::string> args;
        int advanced, engineer, developer, showTune, client, device, singleStep;
        const char* file;
    } cases[] = {
        {{"-Developer"}, 1, 1, 1, 0, 0, 0, 0, ""},
        {{"/dEVELOPER"}, 1, 1, 1, 0, 0, 0, 0, ""},
        {{"-engineer"}, 1, 1, 0, 0, 0, 0, 0, ""},
        {{"-ShowTune", "-Standard"}, 0, 0, 0, 1, 0, 0, 0, ""},
        {{"-Client", "-Device", "-SingleStepMode"}, 0, 0, 0, 0, 1, 1, 1, ""},
        {{"-Bogus", "default.tune", "other.tune"}, 0, 0, 0, 0, 0, 0, 0, "default.tune"},
    };
    for (const auto& c : cases) {
        CNewCommandLineInfo info;
        ParseCommandLine(info, c.args);
        const std::string what = c.args.front();
        EXPECT_EQ(info.m_bAdvanced, c.advanced) << what;
        EXPECT_EQ(info.m_bEngineer, c.engineer) << what;
        EXPECT_EQ(info.m_bDeveloper, c.developer) << what;
        EXPECT_EQ(info.m_bShowTune, c.showTune) << what;
        EXPECT_EQ(info.m_bClient, c.client) << what;
        EXPECT_EQ(info.m_bDevice, c.device) << what;
        EXPECT_EQ(info.m_bSingleStepMode, c.singleStep) << what;
        EXPECT_EQ(info.m_strFileName, c.file) << what;
        EXPECT_EQ(info.m_nShellCommand, *c.file ? CCommandLineInfo::FileOpen : CCommandLineInfo::FileNew) << what;
    }
}

TEST_F(ProgramTest, StartSwitchesGiveTheViewModesAndTheShowFlag) {
    struct Case {
        std::vector<std::string> args;
        int master;
        bool superUser, shown;
    } cases[] = {
        {{"-DEVELOPER"}, 0, true, false},
        {{"/developer", "-ShowTune"}, 0, true, true},
        {{"-Engineer"}, 1, false, false},
        {{"-Advanced"}, 2, false, false},
        {{}, 3, false, false},
        {{"-ShowTune", "-Standard"}, 3, false, true},  // as the method editor starts it
        {{"-Bogus"}, 3, false, false},
    };
    for (const auto& c : cases) {
        SetSuperUserMode(false);
        link.SetShowTune(false);
        ASSERT_TRUE(start(c.args));
        EXPECT_EQ(GetMasterUserTuneViewMode(), c.master);
        EXPECT_EQ(GetCurrentUserTuneViewMode(), c.master);
        EXPECT_EQ(GetSuperUserMode(), c.superUser);
        EXPECT_EQ(link.GetShowTune(), c.shown);
        // Shown when asked; otherwise hidden (or minimised where the desktop has no tray).
        EXPECT_EQ(frame()->isVisible() && !frame()->isMinimized(), c.shown);
        EXPECT_EQ(waits, (std::vector<uint32_t>{kSingleInstanceWaitMs, kTuneAcquisitionWaitMs}));
        EXPECT_TRUE(messageBoxes().empty());
        app->ExitInstance();
        app.reset();
        waits.clear();
    }
}

// Mended: the program asks whether its own server runs, the one of its
// machine root. A server of another root (another installation on the same
// machine) leaves the "Device" switch acting here; one of this root keeps it
// from changing the link.
TEST_F(ProgramTest, OnlyAServerOfThisMachineRootKeepsTheLinkSwitchesFromActing) {
    zx::test::TempDir otherRoot;
    kobjtest::StandIn elsewhere("acqhost", {"ZORVEX_ROOT=" + otherRoot.path()});
    ASSERT_TRUE(elsewhere.running());
    EXPECT_FALSE(IsServerProcessRunning());
    ASSERT_TRUE(start({"-ShowTune", "-Device"}));
    EXPECT_EQ(GetMSIOType(), 2);
    app->ExitInstance();
    app.reset();

    withSettingsBlock(0);
    kobjtest::StandIn here("acqhost");
    ASSERT_TRUE(here.running());
    EXPECT_TRUE(IsServerProcessRunning());
    ASSERT_TRUE(start({"-ShowTune", "-Device"}));
    EXPECT_EQ(GetMSIOType(), 0);
}

TEST_F(ProgramTest, ASecondTuneProgramWaitsTenSecondsAndEndsSilently) {
    zx::test::TempDir dir;
    const pid_t other = holdInOtherProcess(dir.path(), kSingleInstanceMutex);
    EXPECT_FALSE(start());
    EXPECT_EQ(waits, std::vector<uint32_t>{kSingleInstanceWaitMs});
    EXPECT_TRUE(messageBoxes().empty());
    EXPECT_EQ(frame(), nullptr);
    ::kill(other, SIGKILL);
    zx::test::waitChild(other);
}

// Mended too: the box named no program and no way back. Sound behaviour:
// it names the host that holds the instrument as the server words it (the
// program and its process) and how to get the instrument back, beside the
// system's text; a holder the server does not name adds nothing.
TEST_F(ProgramTest, WithTheTuneAcquisitionMutexHeldElsewhereTheStartEndsAfterFiveSecondsWithItsBoxNamingTheHost) {
    struct Case {
        const char* name;
        std::string hostHolder;  // as the server words it ("": nobody named)
        std::string box;
    };
    const Case cases[] = {
        {"nobody named", "", kAcquisitionRunningText},
        {"a host named", "zorvex-host (process 4321)",
         std::string(kAcquisitionRunningText) +
             "\n\nThe instrument is held by zorvex-host (process 4321): to get it back, end its acquisition, or "
             "close that program."},
    };
    zx::test::TempDir dir;
    const pid_t host = holdInOtherProcess(dir.path(), kTuneAcquisitionMutex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lk(link.lock());
            link.hostHolds = !c.hostHolder.empty();
            link.hostHolder = c.hostHolder;
        }
        prompts.clear();
        waits.clear();
        EXPECT_FALSE(start());
        EXPECT_EQ(waits, (std::vector<uint32_t>{kSingleInstanceWaitMs, kTuneAcquisitionWaitMs}));
        EXPECT_EQ(messageBoxes(), std::vector<std::string>{c.box});
        EXPECT_EQ(frame(), nullptr);
        app->ExitInstance();
        app.reset();
    }
    ::kill(host, SIGKILL);
    zx::test::waitChild(host);
}

TEST_F(ProgramTest, AnAbandonedTuneAcquisitionMutexCountsAsTaken) {
    zx::test::TempDir dir;
    const pid_t host = holdInOtherProcess(dir.path(), kTuneAcquisitionMutex, true);
    zx::test::waitChild(host);
    EXPECT_TRUE(start());
    EXPECT_TRUE(messageBoxes().empty());
}

TEST_F(ProgramTest, WithoutTheServersMutexTheStartEndsWithTheNoServerBox) {
    serverMutex.reset();
    EXPECT_FALSE(start());
    EXPECT_EQ(messageBoxes(), std::vector<std::string>{kNoServerText});
}

// Mended: the exit releases the tune/acquisition mutex before closing it,
// so a host run finds it free at once, not abandoned, while the program
// is still ending.
TEST_F(ProgramTest, ExitReleasesTheTuneAcquisitionMutexAndDisconnects) {
    ASSERT_TRUE(start());
    link.ClearCalls();
    EXPECT_EQ(zx::test::runChild("probe_mutex", {kTuneAcquisitionMutex}), 2);
    app->ExitInstance();
    EXPECT_EQ(zx::test::runChild("probe_mutex", {kTuneAcquisitionMutex}), 0);
    EXPECT_EQ(zx::test::runChild("probe_mutex", {kSingleInstanceMutex}), 0);
    EXPECT_EQ(link.CountOf("Disconnect"), 1u);
}

// Mended: a server gone at exit does not stop the exit's sequence.
TEST_F(ProgramTest, ExitCompletesWhenTheServerHasGone) {
    ASSERT_TRUE(start());
    link.FailAll(RPC_E_DISCONNECTED);
    link.FailNext("Disconnect", RPC_E_DISCONNECTED);
    app->ExitInstance();
    link.FailAll(S_OK);
    EXPECT_EQ(zx::test::runChild("probe_mutex", {kSingleInstanceMutex}), 0);
    EXPECT_EQ(zx::test::runChild("probe_mutex", {kTuneAcquisitionMutex}), 0);
}

TEST(AcquisitionWatcher, ThreeRequestsDuringTheFirstBoxGiveTwoBoxesInAll) {
    zx::test::TempRoot root;
    auto event = zx::NamedEvent::open(kTuneAcquisitionEvent, zx::OpenMode::OpenOrCreate, false, false);
    std::mutex m;
    std::condition_variable cv;
    int shown = 0, closed = 0;
    std::vector<uint32_t> pauses;
    CAcquisitionRequestWatcher watcher(
        [&](const std::string& text) {
            EXPECT_EQ(text, kAcquisitionRefusedText);
            std::unique_lock lk(m);
            const int mine = ++shown;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(10), [&] { return closed >= mine; });
        },
        [&](uint32_t ms) {
            std::lock_guard lk(m);
            pauses.push_back(ms);
        });
    ASSERT_TRUE(watcher.Start());
    ASSERT_TRUE(zx::test::waitUntil([&] { return watcher.WaitsStarted() >= 1; }));
    event->set();
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return shown == 1; }));
    }
    // The server asks three times while the first box is open.
    event->set();
    event->set();
    event->set();
    {
        std::lock_guard lk(m);
        closed = 1;
        cv.notify_all();
    }
    int waitsBefore = 0;
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return shown == 2; }));
        waitsBefore = watcher.WaitsStarted();  // the watcher is inside the second box
        closed = 2;
        cv.notify_all();
    }
    // Back at its wait with nothing set: no third box.
    ASSERT_TRUE(zx::test::waitUntil([&] { return watcher.WaitsStarted() > waitsBefore; }));
    watcher.Stop();
    EXPECT_EQ(watcher.BoxesShown(), 2);
    std::lock_guard lk(m);
    EXPECT_EQ(shown, 2);
    ASSERT_GE(pauses.size(), 2u);
    EXPECT_EQ(pauses[0], kWatcherPauseMs);
}

// Mended: the server's box ("Exit Tune and Acquisition will continue")
// stayed up after the host had given its run up, and one more came for
// each host run, each for a run already gone. Sound behaviour: the box
// names the host, closes itself once no host run waits for the program
// (the error log says so), and none comes for a run that no longer waits.
TEST_F(ProgramTest, TheServersBoxClosesItselfOnceNoHostRunWaitsAndNoneComesForARunThatHasGone) {
    const std::string host = "zorvex-host (process 4321)";
    const std::string text = std::string(kAcquisitionRefusedText) + "\n\nThe instrument is held by " + host +
                             ": to get it back, end its acquisition, or close that program.";
    // The server's box is shown as the operator meets it; others answered.
    int asked = 0;
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.text.rfind(kAcquisitionRefusedText, 0) != 0) return zx::gui::Answer::with(zx::gui::IDOK);
        ++asked;
        EXPECT_EQ(p.text, text);
        return std::nullopt;
    });
    realWatcherBox = true;
    ASSERT_TRUE(start());
    {
        std::lock_guard lk(link.lock());
        link.hostHolder = host;
    }
    auto boxUp = [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text().toStdString() == text)
                return true;
        return false;
    };
    const std::string log = zx::installDir() + "/XERROR.LOG";
    const char* const closedLine = "Velorin: the host run that waited for Tune to exit no longer waits: its box was closed.";

    // A host run waits for the program to end: the box.
    hostRun(MSIO_ACQU_ACQUISITION, MSIO_VI_PREPARINGFORRUN);
    ASSERT_TRUE(pumpUntil([&] { return app->GetWatcher()->WaitsStarted() >= 1; }));
    serverEvent->set();
    ASSERT_TRUE(pumpUntil(boxUp));
    EXPECT_EQ(asked, 1);
    // Its host gives it up, and another run asks and gives up too while
    // the box is still up.
    serverEvent->set();
    const int waits = app->GetWatcher()->WaitsStarted();
    hostRun(MSIO_ACQU_TUNE, MSIO_VI_STANDBY);
    ASSERT_TRUE(pumpUntil([&] { return !boxUp(); }));
    EXPECT_NE(zx::test::readFile(log).find(closedLine), std::string::npos);
    // The watcher takes the second request and is back at its wait twice:
    // no box for a run that no longer waits.
    ASSERT_TRUE(pumpUntil([&] { return app->GetWatcher()->WaitsStarted() >= waits + 2; }));
    EXPECT_EQ(app->GetWatcher()->BoxesShown(), 2);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(boxUp());
    zx::gui::setAnswerHook({});
}

// The server's box ("Exit Tune and Acquisition will continue") while it is up.
static QMessageBox* serversBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w);
            box && box->isVisible() && box->text().startsWith(QString::fromUtf8(kAcquisitionRefusedText)))
            return box;
    return nullptr;
}

// Mended: the server's box ("Exit Tune and Acquisition will continue") was
// a window of its own, without parent or modality: the operator's first
// click in the tune window put it behind that window, where it could not be
// found again. Sound behaviour: the box belongs to the tune window: its
// parent and its transient parent are the main window, the window takes no
// input while it is up (a click or a key there does not reach the window,
// whose box it is), and each time the main window is activated the box
// comes back in front and active. It still closes itself once no host run
// waits, and the window is free again. (It is not modal in Qt's sense: a
// window a modal box blocks drops its close, which the box asks for;
// ClosingTheTuneWindowWhileTheServersBoxIsUpEndsTheProgramAsTheBoxAsks.)
TEST_F(ProgramTest, TheServersBoxStaysInFrontOfTheTuneWindowItSpeaksTo) {
    std::vector<std::string> said;  // every other box
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.text.rfind(kAcquisitionRefusedText, 0) == 0) return std::nullopt;
        said.push_back(p.text);
        return zx::gui::Answer::with(zx::gui::IDOK);
    });
    realWatcherBox = true;
    ASSERT_TRUE(start());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame()));
    hostRun(MSIO_ACQU_ACQUISITION, MSIO_VI_PREPARINGFORRUN);
    ASSERT_TRUE(pumpUntil([&] { return app->GetWatcher()->WaitsStarted() >= 1; }));
    serverEvent->set();
    ASSERT_TRUE(pumpUntil([&] { return serversBox() != nullptr; }));
    QMessageBox* box = serversBox();
    QPointer<QMessageBox> alive(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(box->parentWidget(), frame());
    ASSERT_TRUE(box->windowHandle());
    EXPECT_EQ(box->windowHandle()->transientParent(), frame()->windowHandle());
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);

    // The operator clicks into the tune window, and the window is activated.
    struct Presses : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseButtonPress) ++count;
            return false;
        }
    } presses;
    const QPoint at(40, 40);
    QPointer<QWidget> under = frame()->childAt(at);  // what the click would reach (the tool bar)
    frame()->installEventFilter(&presses);
    if (under) under->installEventFilter(&presses);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QTest::mouseClick(frame()->windowHandle(), Qt::LeftButton, {}, at);
        // A key in the window reaches nothing there either (Ctrl+S would
        // say why the tune cannot be saved now).
        QTest::keyClick(frame()->windowHandle(), Qt::Key_S, Qt::ControlModifier);
        frame()->activateWindow();
        EXPECT_TRUE(pumpUntil([&] { return QGuiApplication::focusWindow() == box->windowHandle(); }));
        EXPECT_TRUE(box->isVisible());
        EXPECT_TRUE(box->isActiveWindow());
        EXPECT_FALSE(frame()->isActiveWindow());
    }
    EXPECT_EQ(presses.count, 0);
    EXPECT_EQ(said, std::vector<std::string>{});
    frame()->removeEventFilter(&presses);
    if (under) under->removeEventFilter(&presses);

    // Its question goes: it closes itself, and the window is the operator's again.
    hostRun(MSIO_ACQU_TUNE, MSIO_VI_STANDBY);
    ASSERT_TRUE(pumpUntil([&] { return alive.isNull() || !alive->isVisible(); }));
    EXPECT_TRUE(pumpUntil([&] { return QGuiApplication::modalWindow() == nullptr; }));
    zx::gui::setAnswerHook({});
}

// Mended: while the server's box was up the tune window could not be
// closed: its close box, the window manager's close and Alt+F did nothing
// (the box was modal to the window, and a window blocked by a modal one
// drops its close and its keys), so the host's run waited until it gave
// up. Mended too: the same held under every other box and dialog up while
// a host run waited: the box that says why Save does nothing ("An
// acquisition is waiting for Tune to exit. ... Exit Tune and Acquisition
// will continue."), File > Open's and Save As's dialogs and the question
// to save the changes, up when the run came (their loops were modal to the
// window); and a dialog up when the run came hid the server's box behind
// it. Sound behaviour: under each of them, the server's box up or
// answered, closing the window (the window system's close) or File > Exit
// (by its keys, also from the box, or by the mouse) does what the server's
// box asks: the program ends as a close does (with changes not saved it
// asks nothing, as while any host run waits), the boxes go with the
// window, and the program gives the instrument back; of the window's
// commands the exit alone runs meanwhile (the others grayed and without
// effect, as the window's content takes no input). The server's box
// stands in front of a box or dialog that was up before it: it is the one
// active and in front, a click into the other reaches nothing, and
// activating the other brings the server's box back.
TEST_F(ProgramTest, EveryBoxOrDialogUpWhileAHostRunWaitsLetsTheOperatorExitAsTheServersBoxAsks) {
    const std::string host = "zorvex-host (process 4321)";
    const QString keptOut =
        QString::fromStdString(CVelorinView::KeptOutText(autotune::Holder::HostRunWaiting, host));
    auto visibleBox = [](const std::function<bool(QMessageBox*)>& which) -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && which(box)) return box;
        return nullptr;
    };
    auto fileDialog = []() -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) return dialog;
        return nullptr;
    };
    auto question = [&] { return visibleBox([](QMessageBox* b) { return b->text().contains("has changed"); }); };
    auto keptOutBox = [&] { return visibleBox([&](QMessageBox* b) { return b->text() == keptOut; }); };
    auto theServersBox = [&]() -> QWidget* { return serversBox(); };
    // A file Save As's dialog is answered with: its own question comes
    // ("... already exists. Do you want to replace it?").
    zx::test::TempDir dir;
    const std::string existing = dir.path() + "/existing.tune";
    std::ofstream(existing) << "the operator's file";
    auto replaceQuestion = [&] { return visibleBox([](QMessageBox* b) { return b->text().contains("already exists"); }); };
    auto chooseAnExistingFile = [&] {
        QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(fileDialog());
        auto* name = dialog ? dialog->findChild<QLineEdit*>() : nullptr;
        auto* buttons = dialog ? dialog->findChild<QDialogButtonBox*>() : nullptr;
        QPushButton* save = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
        if (!name || !save) return false;
        // The file's name in the dialog's name field, then its Save button
        // pressed.
        if (name->text() != QString::fromStdString(existing)) name->setText(QString::fromStdString(existing));
        if (!save->isEnabled()) return false;
        QTimer::singleShot(0, save, [save] { save->click(); });
        return true;
    };
    struct Row {
        const char* name;
        // The command whose box or dialog this is (none: the server's box
        // alone), and whether it comes before the run (its box is up when
        // the run comes) or once the server's box was answered.
        UINT command;
        bool beforeTheRun;
        // Whether the operator answers the server's box before the exit.
        bool serversBoxAnswered;
        bool changesNotSaved;
        std::function<QWidget*()> box;
        // What the operator does in the command's dialog for the row's box
        // to come (none: it comes with the command); true once done.
        std::function<bool()> toTheBox;
    };
    const Row rows[] = {
        {"the server's box", 0, false, false, true, theServersBox, {}},
        {"the server's box over File > Open's dialog", ID_FILE_OPEN_TUNE, true, false, false, fileDialog, {}},
        {"File > Open's dialog, the server's box answered", ID_FILE_OPEN_TUNE, true, true, false, fileDialog, {}},
        {"Save As's dialog, the server's box answered", ID_FILE_SAVE_AS_TUNE, true, true, false, fileDialog, {}},
        {"the server's box over Save As's question to replace a file", ID_FILE_SAVE_AS_TUNE, true, false, false,
         replaceQuestion, chooseAnExistingFile},
        {"Save As's question to replace a file, the server's box answered", ID_FILE_SAVE_AS_TUNE, true, true, false,
         replaceQuestion, chooseAnExistingFile},
        {"the question to save the changes before opening another file, the server's box answered",
         ID_FILE_OPEN_TUNE, true, true, true, question, {}},
        {"the box that says why Ctrl+S does nothing", ID_FILE_SAVE_TUNE, false, true, false, keptOutBox, {}},
    };
    // What reaches a window (its presses).
    struct Presses : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseButtonPress) ++count;
            return false;
        }
    };
    for (const Row& row : rows)
        for (const ExitRoute& route : exitRoutes()) {
            SCOPED_TRACE(std::string(row.name) + " / " + route.name);
            std::vector<std::string> asked;
            zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
                using Kind = zx::gui::Prompt::Kind;
                // The row's box and the server's box are shown as the
                // operator meets them, and so is the tray's menu.
                if (p.kind == Kind::FileOpen || p.kind == Kind::FileSave || p.kind == Kind::PopupMenu)
                    return std::nullopt;
                if (p.text.rfind(kAcquisitionRefusedText, 0) == 0 || p.text.find("has changed") != std::string::npos ||
                    QString::fromStdString(p.text) == keptOut)
                    return std::nullopt;
                asked.push_back(p.text);
                return zx::gui::Answer::with(zx::gui::IDCANCEL);
            });
            realWatcherBox = true;
            hostRun(MSIO_ACQU_TUNE, MSIO_VI_STANDBY);
            {
                std::lock_guard lk(link.lock());
                link.hostHolder = host;
                link.modifiedFlag = row.changesNotSaved;
            }
            ASSERT_TRUE(start());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(frame()));
            QPointer<QWidget> box;
            Presses presses;
            std::string front = "(not looked at)", offers, modal;
            OperatorSteps steps;
            auto command = [&] {
                if (row.command == ID_FILE_SAVE_TUNE) {
                    // Its shortcut, as the operator presses it.
                    QTimer::singleShot(0, [&] {
                        QTest::keyClick(frame()->windowHandle(), Qt::Key_S, Qt::ControlModifier);
                    });
                } else {
                    frame()->PostMessage(zx::gui::WM_COMMAND, row.command, 0);
                }
                return true;
            };
            if (row.beforeTheRun) {
                steps.add("the command", command);
                bool toldTheDialog = false;
                steps.add("its box up", [&, toldTheDialog]() mutable {
                    if ((box = row.box())) return true;
                    if (row.toTheBox && !toldTheDialog) toldTheDialog = row.toTheBox();
                    return false;
                });
            }
            steps.add("the run comes", [&] {
                if (app->GetWatcher()->WaitsStarted() < 1) return false;
                hostRun(MSIO_ACQU_ACQUISITION, MSIO_VI_PREPARINGFORRUN);
                {
                    std::lock_guard lk(link.lock());
                    link.modifiedFlag = true;
                }
                serverEvent->set();
                return true;
            });
            steps.add("the server's box in front", [&] {
                QMessageBox* servers = serversBox();
                if (!servers || frame()->WhoHolds() != autotune::Holder::HostRunWaiting) return false;
                // The operator comes to the window, then clicks into the
                // box that was up before and comes to it.
                frame()->activateWindow();
                auto inFront = [&] {
                    return pumpUntil([&] {
                        return QGuiApplication::focusWindow() == servers->windowHandle() &&
                               zx::gui::boxInFront() == servers;
                    });
                };
                front = inFront() ? "in front" : "not in front after the window's activation";
                if (box && box != servers) {
                    box->installEventFilter(&presses);
                    QWidget* under = box->childAt(box->rect().center());
                    if (under) under->installEventFilter(&presses);
                    QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, box->rect().center());
                    box->activateWindow();
                    if (!inFront()) front = "not in front after the other's activation";
                    if (presses.count) front += ", a click reached the other";
                }
                return true;
            });
            if (row.serversBoxAnswered)
                steps.add("the server's box answered", [&] {
                    if (QMessageBox* servers = serversBox()) {
                        QTest::mouseClick(servers->button(QMessageBox::Ok), Qt::LeftButton);
                        return false;
                    }
                    return true;
                });
            if (!row.beforeTheRun && row.command) steps.add("the command", command);
            steps.add("the box up, the one in front active, the exit open", [&] {
                box = row.box();
                // The server's box, unless answered, stays in front of it.
                QWidget* inFront = row.serversBoxAnswered ? box.data() : serversBox();
                if (!box || !inFront) return false;
                frame()->activateWindow();
                if (QGuiApplication::focusWindow() != inFront->windowHandle() || zx::gui::boxInFront() != inFront ||
                    frame()->WhoHolds() != autotune::Holder::HostRunWaiting)
                    return false;
                // Of the window's commands the exit alone runs: the others
                // are grayed, and one that comes anyway does nothing (Print
                // Setup would ask for a printer).
                modal = QGuiApplication::modalWindow() ? "Qt's modality" : "none";
                offers.clear();
                for (UINT id : {ID_FILE_OPEN_TUNE, ID_FILE_PRINT_SETUP, ID_APP_EXIT}) {
                    zx::gui::CmdUI ui;
                    ui.id = id;
                    offers += frame()->RouteUpdate(ui) && ui.enabled ? "on " : "off ";
                }
                frame()->SendMessage(zx::gui::WM_COMMAND, ID_FILE_PRINT_SETUP);
                return true;
            });
            steps.add("the route", [&] {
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

            const bool ended = steps.runProgram(*app, [&] { now += 50; });
            EXPECT_TRUE(ended) << "the program still runs at: " << steps.Reached();
            EXPECT_TRUE(CVelorinApp::IsEnding());
            if (row.beforeTheRun) {
                EXPECT_EQ(front, "in front");
            }
            EXPECT_EQ(offers, "off off on ") << "Open, Print Setup, Exit";
            EXPECT_EQ(modal, "none");
            EXPECT_EQ(zx::test::readFile(existing), "the operator's file");
            // The boxes went with the window, before the exit's own work.
            EXPECT_TRUE(box.isNull() || !box->isVisible());
            EXPECT_EQ(serversBox(), nullptr);
            EXPECT_EQ(asked, std::vector<std::string>{});
            app->ExitInstance();
            app.reset();
            zx::gui::setAnswerHook({});
            if (HasFatalFailure()) return;
        }
}

// Mended: the box that says why a command does nothing while a host run
// waits ("An acquisition is waiting for Tune to exit. ... Exit Tune and
// Acquisition will continue.") stayed up after the host had given its run
// up, its text no longer true. Sound behaviour: it closes itself once the
// window's upkeep finds that no host run waits, as the server's box does;
// the program goes on, and its window is the operator's again.
TEST_F(ProgramTest, TheBoxThatSaysWhyACommandDoesNothingClosesItselfOnceTheHostRunNoLongerWaits) {
    const std::string host = "zorvex-host (process 4321)";
    const QString keptOut =
        QString::fromStdString(CVelorinView::KeptOutText(autotune::Holder::HostRunWaiting, host));
    auto keptOutBox = [&]() -> QMessageBox* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text() == keptOut)
                return box;
        return nullptr;
    };
    std::vector<std::string> asked;
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (QString::fromStdString(p.text) == keptOut) return std::nullopt;
        asked.push_back(p.text);
        return zx::gui::Answer::with(zx::gui::IDOK);
    });
    {
        std::lock_guard lk(link.lock());
        link.hostHolder = host;
    }
    ASSERT_TRUE(start());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame()));
    QPointer<QMessageBox> box;
    bool stillRuns = false;
    OperatorSteps steps;
    steps.add("a host run waits", [&] {
        hostRun(MSIO_ACQU_ACQUISITION, MSIO_VI_PREPARINGFORRUN);
        return true;
    });
    steps.add("Ctrl+S", [&] {
        if (frame()->WhoHolds() != autotune::Holder::HostRunWaiting) return false;
        QTimer::singleShot(0, [&] { QTest::keyClick(frame()->windowHandle(), Qt::Key_S, Qt::ControlModifier); });
        return true;
    });
    steps.add("its box up", [&] { return (box = keptOutBox()) != nullptr; });
    steps.add("the host gives its run up", [&] {
        hostRun(MSIO_ACQU_TUNE, MSIO_VI_STANDBY);
        return true;
    });
    steps.add("the box closed itself", [&] { return box.isNull() || !box->isVisible(); });
    steps.add("the window is the operator's", [&] {
        stillRuns = !CVelorinApp::IsEnding() && frame()->isVisible() && zx::gui::boxInFront() == nullptr;
        frame()->PostMessage(zx::gui::WM_CLOSE);
        return true;
    });
    steps.add("ended", [] { return false; });
    EXPECT_TRUE(steps.runProgram(*app, [&] { now += 50; })) << "the program still runs at: " << steps.Reached();
    EXPECT_TRUE(stillRuns);
    EXPECT_EQ(asked, std::vector<std::string>{});
    zx::gui::setAnswerHook({});
}

TEST(AcquisitionWatcher, BeforeTheServerMadeTheEventTheWatcherKeepsTrying) {
    zx::test::TempRoot root;
    std::atomic<int> pauses{0};
    CAcquisitionRequestWatcher watcher([](const std::string&) {}, [&](uint32_t) {
        ++pauses;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(watcher.Start());
    ASSERT_TRUE(zx::test::waitUntil([&] { return pauses >= 2; }));
    EXPECT_FALSE(watcher.HasEvent());
    auto event = zx::NamedEvent::open(kTuneAcquisitionEvent, zx::OpenMode::OpenOrCreate, false, false);
    ASSERT_TRUE(zx::test::waitUntil([&] { return watcher.HasEvent() && watcher.WaitsStarted() >= 1; }));
    event->set();
    ASSERT_TRUE(zx::test::waitUntil([&] { return watcher.BoxesShown() == 1; }));
    watcher.Stop();
}

// Mended: without a server the program says so in one box and ends with a
// failure status; nothing hangs.
TEST(ProgramProcess, WithoutAServerOneBoxAndAFailureStatus) {
    zx::test::TempRoot root;
    std::string out;
    const int status = zx::test::runCommand(
        "QT_QPA_PLATFORM=offscreen timeout 60 '" + std::string(ZX_BIN_DIR) + "/velorin' -ShowTune 2>&1", &out);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, 124 << 8) << "timed out";
    size_t boxes = 0;
    for (size_t p = out.find("velorin: Velorin: "); p != std::string::npos; p = out.find("velorin: Velorin: ", p + 1))
        ++boxes;
    EXPECT_EQ(boxes, 1u) << out;
    EXPECT_NE(out.find(kNoServerText), std::string::npos) << out;
}

// Sound behaviour: the values of a job that ended while a host run held the
// instrument are put back by the main window's upkeep once the run has left
// it, with no one's action; a program that ends before the run does waits
// for nothing: nothing is put back, and the error log says that the
// operator's tune stays in its copy.
TEST_F(ProgramTest, TheUpkeepPutsAJobsValuesBackOnceTheHostRunHasLeftAndTheEndWaitsForNoRun) {
    ASSERT_TRUE(start());
    CMSStrings logs;  // the error log in this root's install folder
    auto hostRun = [&](bool holds) {
        std::lock_guard lk(link.lock());
        link.controlBlocks[0].SetValue(MCBAcquMode, holds ? MSIO_ACQU_ACQUISITION : MSIO_ACQU_TUNE);
    };
    auto cone = [&] { return block0().GetValue(CBLCConeDAC); };
    std::atomic<int> putBack{0};
    const autotune::PutBack back = [&](const autotune::Guard& guarded) {
        guarded([] { MSIOHelper().SetControlBlockValue(0, CBLCConeDAC, 45); });
        ++putBack;
    };

    hostRun(true);
    autotune::PendingPutBack::Keep(back);
    for (int i = 0; i < 12; ++i) {
        now += 250;
        app->PumpStep();
    }
    EXPECT_EQ(putBack, 0);
    EXPECT_NE(cone(), 45);
    hostRun(false);
    EXPECT_TRUE(zx::test::waitUntil(
        [&] {
            now += 250;
            app->PumpStep();
            return !autotune::PendingPutBack::Pending();
        },
        10000));
    EXPECT_EQ(putBack, 1);
    EXPECT_EQ(cone(), 45);

    hostRun(true);
    {
        std::lock_guard lk(link.lock());
        link.controlBlocks[0].SetValue(CBLCConeDAC, 20);
    }
    autotune::PendingPutBack::Keep(back);
    app->ExitInstance();
    EXPECT_FALSE(autotune::PendingPutBack::Pending());
    EXPECT_EQ(putBack, 1);
    EXPECT_EQ(cone(), 20);
    const std::string log = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    // (No job kept the operator's tune here: its copy is said missing.)
    EXPECT_NE(log.find("Autotune: the program ended before the host run did: the job's put-back is not made; the "
                       "copy of the operator's tune made before the job (" +
                       zx::mapPath(autotune::OperatorTuneCopyPath()) + ") is missing"),
              std::string::npos)
        << log;
}
