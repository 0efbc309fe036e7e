// A tune file on a share whose opens the disk holds, as the tune window
// meets it across processes: the simulated instrument and the server
// (tune_processes.h), the server on a disk that holds every open of a
// file in the share's folder while the hold is armed (the preload
// libzx_test_holdopen.so, as acqhost/app/tests/held_files_test.cc uses
// it), and the tune program started offscreen as a process of its own,
// which plays the operator, arms and lets go of the hold itself, and
// writes what it saw.
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "platform/gui/frame.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"
#include "velorin/shell/tests/child_script.h"
#include "velorin/shell/tests/tune_processes.h"

namespace fs = std::filesystem;
using shelltest::bin;

namespace {

// The file commands the operator gives with the share held: the command,
// the file chosen in its dialog, and what the window says it does.
struct HeldCommand {
    const char* name;
    UINT command;
    const char* file;
    const char* doing;
};
constexpr HeldCommand kHeldCommands[] = {
    {"Save As", ID_FILE_SAVE_AS_TUNE, "saved.tune", "saving"},
    {"File > Open", ID_FILE_OPEN_TUNE, "open.tune", "opening"},
};

// What reaches a widget: its paints.
struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

// The tune program ("-ShowTune"), its output to <out>/tune.log. Args: the
// folder for what it saw, the share's folder, the hold's folder. Once the
// instrument is up it exports the operator's tune into the share as
// open.tune (nothing held yet). Then, for each command of kHeldCommands:
// it arms the hold (the server's opens of a file in the share wait), gives
// the command (its dialog answered with the share's file) and, once the
// server's open waits, notes what the status bar and the title say, the
// pointer, what the menus offer, and presses Ctrl+S and posts File > Open
// (both must do nothing); it asks the view to repaint and notes whether it
// did; then it lets the disk go and, once the command is done, notes the
// window again. Last, it arms the hold, gives Save As into closed.tune and,
// once the server's open waits, writes <out>/closing and closes the window
// as the window system does; the program ends under it, the hold still
// armed (the test lets go once it has ended).
//
// What it saw goes to <out>/seen.txt, its boxes to <out>/boxes.txt.
ZX_CHILD_MAIN(velorin_held_tune_file) {
    const std::string out = args.at(0), share = args.at(1), holds = args.at(2);
    if (!shelltest::BecomeTuneProgram(out)) return 126;
    const std::string hold = holds + "/hold-0", held = holds + "/held-0";
    std::map<std::string, std::string> seen;
    std::string chosen;  // the file a dialog is answered with
    const zx::gui::AnswerHook answers = [&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        using Kind = zx::gui::Prompt::Kind;
        if (p.kind == Kind::FileOpen || p.kind == Kind::FileSave) return zx::gui::Answer::with(zx::gui::IDOK, chosen);
        std::string line = p.text;
        for (char& c : line)
            if (c == '\n') c = ' ';
        std::ofstream(out + "/boxes.txt", std::ios::app) << line << "\n";
        seen["boxes"] += (seen["boxes"].empty() ? "" : " | ") + line;
        const bool question = (p.type & 0xF) == zx::gui::MB_YESNO || (p.type & 0xF) == zx::gui::MB_YESNOCANCEL;
        return zx::gui::Answer::with(question ? zx::gui::IDNO : zx::gui::IDOK);
    };
    CVelorinApp app;
    IMSIOHelper& link = MSIOHelper();
    CMainFrame* frame = nullptr;
    Paints paints;
    auto arm = [&] {
        ::unlink(held.c_str());
        std::ofstream(hold) << "held";
    };
    std::string defaultBefore;

    shelltest::ChildScript steps;
    steps.add("instrument up", [&] {
        double vacuum = 0;
        link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
        if (vacuum != 3) return false;
        if (!link.ExportTuneFile(share + "/open.tune")) return false;
        link.SetModifiedFlag(false);
        zx::gui::setAnswerHook(answers);
        frame->GetView()->installEventFilter(&paints);
        return true;
    });
    for (const HeldCommand& c : kHeldCommands) {
        const std::string name = c.name, file = share + "/" + c.file;
        steps.add(name + ": the command", [&, c, file] {
            defaultBefore = zx::test::readFile(CVelorinView::CurrentTuneFile());
            arm();
            chosen = file;
            frame->PostMessage(zx::gui::WM_COMMAND, c.command, 0);
            return true;
        });
        steps.add(name + ": the disk holds it", [&, c, name, file] {
            if (!fs::exists(held)) return false;
            seen[name + " status"] = frame->GetStatusBar()->GetMessageText();
            seen[name + " title"] = frame->GetWindowText();
            const QCursor* cursor = QApplication::overrideCursor();
            seen[name + " cursor"] = cursor && cursor->shape() == Qt::WaitCursor ? "wait" : "other";
            std::string offered;
            for (UINT id : {ID_FILE_OPEN_TUNE, ID_FILE_SAVE_TUNE, ID_APP_EXIT}) {
                zx::gui::CmdUI ui;
                ui.id = id;
                offered += frame->RouteUpdate(ui) && ui.enabled ? "on " : "off ";
            }
            seen[name + " offers Open, Save, Exit"] = offered;
            // The operator presses Ctrl+S, and File > Open comes posted.
            seen["boxes"].clear();
            QTest::keyClick(frame->windowHandle(), Qt::Key_S, Qt::ControlModifier);
            frame->PostMessage(zx::gui::WM_COMMAND, ID_FILE_OPEN_TUNE, 0);
            paints.count = 0;
            frame->GetView()->update();
            return true;
        });
        steps.add(name + ": repainted", [&, name] {
            if (paints.count == 0) return false;
            seen[name + " repainted while held"] = fs::exists(hold) ? "yes" : "after the disk let go";
            return true;
        });
        steps.add(name + ": the disk lets go", [&, name] {
            seen[name + " said while held"] = seen["boxes"].empty() ? "nothing" : seen["boxes"];
            seen[name + " tune file while held"] =
                zx::test::readFile(CVelorinView::CurrentTuneFile()) == defaultBefore ? "as before" : "written";
            ::unlink(hold.c_str());
            return true;
        });
        steps.add(name + ": done", [&, name, file] {
            if (CVelorinView::CurrentTuneFile() != file) return false;
            frame->IdleUpdate();
            seen[name + " title after"] = frame->GetWindowText();
            seen[name + " status after"] = frame->GetStatusBar()->GetMessageText();
            seen[name + " cursor after"] = QApplication::overrideCursor() ? "overridden" : "the window's";
            seen[name + " file after"] = fs::file_size(file) > 0 ? "written" : "empty";
            return true;
        });
    }
    steps.add("closing while held: Save As", [&] {
        arm();
        chosen = share + "/closed.tune";
        frame->PostMessage(zx::gui::WM_COMMAND, ID_FILE_SAVE_AS_TUNE, 0);
        return true;
    });
    steps.add("closing while held: the close", [&] {
        if (!fs::exists(held)) return false;
        seen["boxes"].clear();
        link.SetModifiedFlag(true);  // the exit asks nothing all the same
        shelltest::writeSeen(out + "/seen.txt", seen);
        std::ofstream(out + "/closing") << "closing";
        zx::gui::test::closeAsTheWindowSystemDoes(frame->windowHandle());
        return true;
    });

    steps.start(
        out, seen,
        [&] {
            frame = app.GetMainFrame();
            return frame && frame->GetView();
        },
        [&] {
            seen["said at the close"] = seen["boxes"].empty() ? "nothing" : seen["boxes"];
            shelltest::writeSeen(out + "/seen.txt", seen);
            if (!CVelorinApp::IsEnding()) frame->OnClose();
        },
        3000);  // 300 s
    return app.Main({"-ShowTune"});
}

// The tune program ("-ShowTune") whose current tune file is on the share,
// its output to <out>/tune.log. Args as above. Once the instrument is up
// it exports the operator's tune into the share as current.tune (nothing
// held yet), makes it the current tune file and marks the tune changed.
// Then it arms the hold and closes the window as the window system does;
// the exit asks whether to save the changes, answered Yes, and once the
// server's open of current.tune waits it writes <out>/closing and closes
// the window again as the window system does. The program ends under it,
// the hold still armed. Its boxes go to <out>/boxes.txt.
ZX_CHILD_MAIN(velorin_held_exit_save) {
    const std::string out = args.at(0), share = args.at(1), holds = args.at(2);
    if (!shelltest::BecomeTuneProgram(out)) return 126;
    const std::string hold = holds + "/hold-0", held = holds + "/held-0", current = share + "/current.tune";
    std::map<std::string, std::string> seen;
    const zx::gui::AnswerHook answers = [&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        std::string line = p.text;
        for (char& c : line)
            if (c == '\n') c = ' ';
        std::ofstream(out + "/boxes.txt", std::ios::app) << line << "\n";
        // The exit's question: save the changes.
        return zx::gui::Answer::with((p.type & 0xF) == zx::gui::MB_YESNOCANCEL ? zx::gui::IDYES : zx::gui::IDOK);
    };
    CVelorinApp app;
    IMSIOHelper& link = MSIOHelper();
    CMainFrame* frame = nullptr;
    shelltest::ChildScript steps;
    steps.add("instrument up", [&] {
        double vacuum = 0;
        link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
        if (vacuum != 3) return false;
        if (!link.ExportTuneFile(current)) return false;
        CMSStrings::SetDefaultStorage(current);
        link.SetModifiedFlag(true);
        zx::gui::setAnswerHook(answers);
        return true;
    });
    steps.add("the close", [&] {
        ::unlink(held.c_str());
        std::ofstream(hold) << "held";
        // Delivered by the program's loop, as the window system's event
        // comes (the script's next step runs while the close waits).
        QTimer::singleShot(0, frame, [&] { zx::gui::test::closeAsTheWindowSystemDoes(frame->windowHandle()); });
        return true;
    });
    steps.add("the close during the exit's save", [&] {
        if (!fs::exists(held)) return false;
        std::ofstream(out + "/closing") << "closing";
        zx::gui::test::closeAsTheWindowSystemDoes(frame->windowHandle());
        return true;
    });
    steps.start(
        out, seen,
        [&] {
            frame = app.GetMainFrame();
            return frame && frame->GetView();
        },
        [&] { shelltest::writeSeen(out + "/seen.txt", seen); }, 3000);  // 300 s
    return app.Main({"-ShowTune"});
}

// The server on a disk that holds the opens of the share's files.
class HeldTuneFile : public shelltest::TuneProcesses {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        fs::create_directories(holds());
        fs::create_directories(share());
        fs::create_directories(out());
        TuneProcesses::SetUp();
    }
    void TearDown() override {
        ::unlink((holds() + "/hold-0").c_str());
        if (tune_ > 0) {
            ::kill(tune_, SIGKILL);
            zx::test::waitChild(tune_, 10000);
        }
        TuneProcesses::TearDown();
    }
    std::vector<std::string> serverCommand() override {
        std::vector<std::string> command{dir_.path() + "/server.log", "/usr/bin/env"};
        for (std::string& e : zx::test::preloadEnvironment(bin("libzx_test_holdopen.so")))
            command.push_back(std::move(e));
        command.push_back("ZORVEX_TEST_HOLD_OPEN=" + holds());
        command.push_back("ZORVEX_TEST_HOLD_OPEN_OF=" + share() + "/");
        command.push_back(bin("acqhost"));
        command.push_back("--link=client");
        return command;
    }
    std::string holds() const { return dir_.path() + "/holds"; }
    std::string share() const { return dir_.path() + "/share"; }
    std::string out() const { return dir_.path() + "/tune"; }
    std::string diagnostics() const {
        return "\n--- tune program's steps\n" + zx::test::readFile(out() + "/steps.txt") + "\n--- its boxes\n" +
               zx::test::readFile(out() + "/boxes.txt") + "\n--- tune program\n" +
               zx::test::readFile(out() + "/tune.log") + "\n--- server\n" +
               zx::test::readFile(dir_.path() + "/server.log");
    }

    pid_t tune_ = -1;
};

}  // namespace

// Mended: a tune file opened from, or saved to, a share whose open the
// disk held froze the tune window until the server answered (up to a
// minute and more): the closed file dialog stayed painted on it, the
// pointer stayed the arrow, and the window manager offered to end it as
// not responding. Sound behaviour, with the server's open of the file
// held: the window repaints, its status bar and title say that it waits
// for the disk and for which file, the pointer is the wait cursor, and it
// takes no command (Ctrl+S and a posted File > Open do nothing; the menus
// offer Exit alone); once the disk lets go the command ends as it would
// have at once: the file is the current tune file, written by the server
// for Save As, and the window is as before. Closing the window while the
// disk holds the file ends the program as a close does, at once (the hold
// still armed), without the exit's question; the error log says that the
// file is as the server leaves it.
TEST_F(HeldTuneFile, TheWindowRepaintsSaysItWaitsForTheDiskTakesNoCommandAndItsCloseEndsTheProgram) {
    tune_ = zx::test::spawnChild("velorin_held_tune_file", {out(), share(), holds()});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/closing"); }, 240000)) << diagnostics();
    const auto closing = std::chrono::steady_clock::now();
    const int ended = zx::test::waitChild(tune_, 120000);
    const auto endedAfter = std::chrono::steady_clock::now() - closing;
    tune_ = -1;
    const bool stillHeld = fs::exists(holds() + "/hold-0");
    ::unlink((holds() + "/hold-0").c_str());  // the disk lets go
    EXPECT_EQ(ended, 0) << diagnostics();
    EXPECT_TRUE(stillHeld) << "the program ended only once the disk let go";
    EXPECT_LT(endedAfter, std::chrono::seconds(30)) << "the program waited for the disk";

    const auto seen = shelltest::readSeen(out() + "/seen.txt");
    ASSERT_FALSE(seen.empty()) << diagnostics();
    EXPECT_EQ(seen.count("timed out at"), 0u) << diagnostics();
    EXPECT_EQ(seen.count("error"), 0u) << seen.at("error");
    auto at = [&](const std::string& key) {
        const auto it = seen.find(key);
        return it == seen.end() ? std::string("(not seen)") : it->second;
    };
    for (const HeldCommand& c : kHeldCommands) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name, file = share() + "/" + c.file;
        const std::string words = std::string("Waiting for the disk: ") + c.doing + " " + file;
        EXPECT_EQ(at(name + " status"), words);
        EXPECT_EQ(at(name + " title").rfind(words + " - ", 0), 0u) << at(name + " title");
        EXPECT_EQ(at(name + " cursor"), "wait");
        EXPECT_EQ(at(name + " offers Open, Save, Exit"), "off off on ");
        EXPECT_EQ(at(name + " repainted while held"), "yes");
        EXPECT_EQ(at(name + " said while held"), "nothing");
        EXPECT_EQ(at(name + " tune file while held"), "as before");
        EXPECT_EQ(at(name + " title after"), file + " - Velorin");
        EXPECT_EQ(at(name + " status after"), "Ready");
        EXPECT_EQ(at(name + " cursor after"), "the window's");
        EXPECT_EQ(at(name + " file after"), "written");
    }
    EXPECT_EQ(at("said at the close"), "nothing");
    const std::string line = "Velorin: the program ended while it waited for the disk (saving " + share() +
                             "/closed.tune): the file is as the instrument server leaves it.";
    EXPECT_TRUE(zx::test::waitUntil(
        [&] { return zx::test::readFile(zx::installDir() + "/XERROR.LOG").find(line) != std::string::npos; }, 30000))
        << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
}

// Mended: the window system's close during the exit's own save (the
// operator closed the window and answered Yes to saving the changes, and
// the share held the file) took the window away, but the process and its
// tray icon stayed until the disk let go: Qt dropped the second close
// while the first was under way. Sound behaviour: that close ends the
// process at once, the hold still armed, and the error log names the file
// whose save was left to the server.
TEST_F(HeldTuneFile, ACloseDuringTheExitsSaveEndsTheProcessAtOnce) {
    tune_ = zx::test::spawnChild("velorin_held_exit_save", {out(), share(), holds()});
    ASSERT_GT(tune_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(out() + "/closing"); }, 240000)) << diagnostics();
    const auto closing = std::chrono::steady_clock::now();
    const int ended = zx::test::waitChild(tune_, 120000);
    const auto endedAfter = std::chrono::steady_clock::now() - closing;
    tune_ = -1;
    const bool stillHeld = fs::exists(holds() + "/hold-0");
    ::unlink((holds() + "/hold-0").c_str());  // the disk lets go
    EXPECT_EQ(ended, 0) << diagnostics();
    EXPECT_TRUE(stillHeld) << "the program ended only once the disk let go";
    EXPECT_LT(endedAfter, std::chrono::seconds(30)) << "the program waited for the disk";
    const std::string file = share() + "/current.tune";
    EXPECT_EQ(zx::test::readFile(out() + "/boxes.txt"),
              "The content of the file " + file + " has changed.  Do you want to save the changes before exiting?\n");
    const std::string line = "Velorin: the program ended while it waited for the disk (saving " + file +
                             "): the file is as the instrument server leaves it.";
    EXPECT_NE(zx::test::awaitText(zx::installDir() + "/XERROR.LOG", line).find(line), std::string::npos)
        << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
}
