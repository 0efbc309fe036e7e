// A tune file the disk refuses to the server, as the tune window meets it
// across processes: the simulated instrument and the server
// (tune_processes.h), the server on a disk with no room in the default tune
// file's folder (the preload libvelorin_test_fulldisk.so), and the tune
// program started offscreen as a process of its own, which plays the
// operator and writes what its boxes said.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "platform/gui/frame.h"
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

// The file commands the operator gives: the command, the file chosen in
// its dialog (in the folder with no room, or in the share), whether the
// tune has changes (File > Open asks to save them first: Yes).
struct Refused {
    const char* name;
    UINT command;
    bool inFull;
    std::string file;
    bool changed;
};
const std::vector<Refused>& refusedCommands() {
    static const std::vector<Refused> commands = {
        {"Save As, no room", ID_FILE_SAVE_AS_TUNE, true, "saved.tune", false},
        {"Save As, a name its folder cannot take beside it", ID_FILE_SAVE_AS_TUNE, false,
         std::string(235, 'n') + ".tune", false},
        {"File > Open, saving the changes first with no room", ID_FILE_OPEN_TUNE, false, "open.tune", true},
    };
    return commands;
}

// The tune program ("-ShowTune"), its output to <out>/tune.log. Args: the
// folder for what it saw, the folder with no room, the share. Once the
// instrument is up it exports the operator's tune into the share as
// open.tune. Then, for each command of refusedCommands, it gives the
// command (its dialog answered with the file, a question with Yes) and,
// once a box has said why, notes it, the current tune file, the title and
// the modified flag. Last it closes the window.
//
// What it saw goes to <out>/seen.txt.
ZX_CHILD_MAIN(velorin_refused_tune_file) {
    const std::string out = args.at(0), full = args.at(1), share = args.at(2);
    if (!shelltest::BecomeTuneProgram(out)) return 126;
    std::map<std::string, std::string> seen;
    std::string chosen;  // the file a dialog is answered with
    std::vector<std::string> boxes;
    const zx::gui::AnswerHook answers = [&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        using Kind = zx::gui::Prompt::Kind;
        if (p.kind == Kind::FileOpen || p.kind == Kind::FileSave) return zx::gui::Answer::with(zx::gui::IDOK, chosen);
        const bool question = (p.type & 0xF) == zx::gui::MB_YESNO || (p.type & 0xF) == zx::gui::MB_YESNOCANCEL;
        if (!question) boxes.push_back(p.text);
        return zx::gui::Answer::with(question ? zx::gui::IDYES : zx::gui::IDOK);
    };
    CVelorinApp app;
    IMSIOHelper& link = MSIOHelper();
    CMainFrame* frame = nullptr;
    size_t boxesBefore = 0;

    shelltest::ChildScript steps;
    steps.add("instrument up", [&] {
        double vacuum = 0;
        link.GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
        if (vacuum != 3) return false;
        if (!link.ExportTuneCopy(share + "/open.tune")) return false;  // (the title stays)
        link.SetModifiedFlag(false);
        zx::gui::setAnswerHook(answers);
        return true;
    });
    for (const Refused& c : refusedCommands()) {
        const std::string name = c.name, file = (c.inFull ? full : share) + "/" + c.file;
        steps.add(name + ": the command", [&, c, file] {
            link.SetModifiedFlag(c.changed);
            boxesBefore = boxes.size();
            chosen = file;
            frame->PostMessage(zx::gui::WM_COMMAND, c.command, 0);
            return true;
        });
        steps.add(name + ": said", [&, name] {
            if (boxes.size() == boxesBefore) return false;
            seen[name + " box"] = boxes.back();
            seen[name + " boxes"] = std::to_string(boxes.size() - boxesBefore);
            seen[name + " current file"] = CVelorinView::CurrentTuneFile();
            seen[name + " title"] = frame->GetWindowText();
            seen[name + " modified"] = link.GetModifiedFlag() ? "1" : "0";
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
            for (auto& [key, v] : seen)
                for (char& ch : v)
                    if (ch == '\n') ch = '|';
            shelltest::writeSeen(out + "/seen.txt", seen);
            link.SetModifiedFlag(false);
            if (!CVelorinApp::IsEnding()) frame->OnClose();
        },
        3000);  // 300 s
    return app.Main({"-ShowTune"});
}

// The server on a disk with no room in the default tune file's folder.
class RefusedTuneFile : public shelltest::TuneProcesses {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        fs::create_directories(share());
        fs::create_directories(out());
        TuneProcesses::SetUp();
    }
    void TearDown() override {
        if (tune_ > 0) {
            ::kill(tune_, SIGKILL);
            zx::test::waitChild(tune_, 10000);
        }
        TuneProcesses::TearDown();
    }
    std::vector<std::string> serverCommand() override {
        std::vector<std::string> command{dir_.path() + "/server.log", "/usr/bin/env"};
        for (std::string& e : zx::test::preloadEnvironment(bin("libvelorin_test_fulldisk.so")))
            command.push_back(std::move(e));
        command.push_back("ZORVEX_TEST_FULL_FOLDER=" + full());
        command.push_back("ZORVEX_TEST_FULL_BYTES=0");
        command.push_back(bin("acqhost"));
        command.push_back("--link=client");
        return command;
    }
    // The default tune file as the server and the tune program name it.
    static std::string named() {
        std::string file;
        CMSStrings::GetDefaultStorage(file);
        return file;
    }
    static std::string full() { return fs::path(zx::mapPath(named())).parent_path().string(); }
    std::string share() const { return dir_.path() + "/share"; }
    std::string out() const { return dir_.path() + "/tune"; }
    std::string diagnostics() const {
        return "\n--- tune program's steps\n" + zx::test::readFile(out() + "/steps.txt") + "\n--- tune program\n" +
               zx::test::readFile(out() + "/tune.log") + "\n--- server\n" +
               zx::test::readFile(dir_.path() + "/server.log");
    }

    pid_t tune_ = -1;
};

}  // namespace

// Mended: an export the disk refused (no room, a folder that cannot take
// the name of the file written beside the target) left the tune program
// saying only "The instrument server could not write it", and an import
// asked to save the changes first, with no room for the save, took the file
// and lost the changes without a word. Sound behaviour: each box keeps its
// words and adds the server's reason, which names the file and gives the
// disk's own reason; the current tune file, the title and the changes stay
// as they were, and the default tune file holds what it held.
TEST_F(RefusedTuneFile, EachBoxSaysTheDisksReasonAndNothingChanges) {
    const std::string defaultTune = zx::mapPath(named());
    const std::string defaultBefore = zx::test::readFile(defaultTune);
    tune_ = zx::test::spawnChild("velorin_refused_tune_file", {out(), full(), share()});
    ASSERT_GT(tune_, 0);
    ASSERT_EQ(zx::test::waitChild(tune_, 240000), 0) << diagnostics();
    tune_ = -1;

    const auto seen = shelltest::readSeen(out() + "/seen.txt");
    ASSERT_FALSE(seen.empty()) << diagnostics();
    EXPECT_EQ(seen.count("timed out at"), 0u) << diagnostics();
    EXPECT_EQ(seen.count("error"), 0u) << seen.at("error");
    auto at = [&](const std::string& key) {
        const auto it = seen.find(key);
        return it == seen.end() ? std::string("(not seen)") : it->second;
    };
    const std::vector<std::string> said = {
        "File " + full() + "/saved.tune cannot be saved.||The instrument server could not write it.||The tune "
        "parameter file " + full() + "/saved.tune could not be written: it could not be saved: No space left on device.",
        "File " + share() + "/" + refusedCommands()[1].file +
            " cannot be saved.||The instrument server could not write it.||The tune parameter file " + share() + "/" +
            refusedCommands()[1].file + " could not be written: it cannot be opened for writing: File name too long.",
        // The open saves the changes into the current tune file first, as a
        // save of its own, and opens nothing when that fails.
        "File " + defaultTune + " cannot be saved.||The instrument server could not write it.||The tune parameter "
        "file " + defaultTune + " could not be written: it could not be saved: No space left on device.",
    };
    for (size_t i = 0; i < refusedCommands().size(); ++i) {
        const Refused& c = refusedCommands()[i];
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        EXPECT_EQ(at(name + " box"), said[i]);
        EXPECT_EQ(at(name + " boxes"), "1");
        EXPECT_EQ(at(name + " current file"), defaultTune);
        EXPECT_EQ(at(name + " title").find(c.file), std::string::npos) << at(name + " title");
        EXPECT_EQ(at(name + " modified"), c.changed ? "1" : "0");
    }
    EXPECT_FALSE(fs::exists(full() + "/saved.tune"));
    EXPECT_FALSE(fs::exists(share() + "/" + refusedCommands()[1].file));
    EXPECT_EQ(zx::test::readFile(defaultTune), defaultBefore);
}
