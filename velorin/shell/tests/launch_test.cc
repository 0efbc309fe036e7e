// The tune program started as the server and the method editor start it,
// and a host run after the tune program has ended, all with real processes
// beside the simulated instrument and the server:
//  - the server's start-the-tune-program message goes to the launcher,
//    which starts velorin without switches: it comes up hidden (minimised
//    where the desktop has no tray), holds the tune/acquisition mutex and
//    gets the server's events; the method editor's "show the tune program"
//    starts the same file, shown;
//  - however the tune program ends (its own exit, SIGTERM, SIGKILL), the
//    host run it held up goes on to READYFORRUN;
//  - all of it beside a tune program of another machine root (another
//    installation on this machine), which none of this root's programs
//    takes for its own.
#include <signal.h>
#include <unistd.h>

#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/app/tests/server_client.h"
#include "corekit/MSStrings.h"
#include "methodpad/ui/TuneProgram.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"
#include "platform/kobj/tests/stand_in.h"
#include "rawscribe/demo/tests/host_states.h"
#include "velorin/autotune/tests/TuneFileSettings.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/StartUp.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/tests/tune_processes.h"

namespace fs = std::filesystem;
using namespace zx::com;
using shelltest::bin;
using shelltest::programsOn;
using zx::gui::SW_SHOWMINIMIZED;
using zx::gui::SW_SHOWNORMAL;

namespace {

// The server's application thread with one start-the-tune-program message.
// Nothing in the system posts it to the running server, so this process
// plays that thread: it posts the message to itself and hands what its
// queue gives to the server's handler, as the server's loop does. The
// launcher, and the tune program it starts, write to this child's output.
ZX_CHILD_MAIN(start_ui_message) {
    if (!std::freopen(args.at(0).c_str(), "a", stdout) || !std::freopen(args.at(0).c_str(), "a", stderr)) return 126;
    if (FAILED(CoInitialize(nullptr))) return 3;
    zx::bus::installActivator();
    zx::msg::ensureQueue();
    if (!PostThreadMessage(GetCurrentThreadId(), acqhost::kMsgStartUI, 0, 0)) return 4;
    MSG m{};
    if (!PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) return 5;
    return acqhost::CAcqhostApp::instance().OnThreadMessage(m) ? 0 : 1;
}

// The operator saves the tune (a copy goes to saved.tune in the folder) and
// changes it without saving (what the instrument then runs goes to
// live.tune; written last, so its presence says the changes are made).
void makeUnsavedChanges(const std::string& folder) {
    IMSIOHelper& link = MSIOHelper();
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    link.ExportTuneFile(tuneFile);
    link.SetModifiedFlag(false);
    fs::copy_file(zx::mapPath(tuneFile), folder + "/saved.tune", fs::copy_options::overwrite_existing);
    double energy = 0, high = 0;
    link.GetControlBlockValue(0, CBIonEnergy, energy);
    link.GetScanEventValue(0, SEHiMass, high);
    link.SetControlBlockValue(0, CBIonEnergy, energy == 2 ? 3 : 2);
    link.SetScanEventValue(0, SEHiMass, high - 37);
    link.ExportTuneCopy(folder + "/live.tune.part");
    fs::rename(folder + "/live.tune.part", folder + "/live.tune");
}

// The tune program (-ShowTune), its output to a file; it closes through its
// frame, as its Exit command does, once the file given exists. The host
// run's method changed the tune: its question whether to save is answered
// No.
ZX_CHILD_MAIN(velorin_closing) {
    if (!std::freopen(args.at(0).c_str(), "a", stdout) || !std::freopen(args.at(0).c_str(), "a", stderr)) return 126;
    const std::string closeFlag = args.at(1);
    // With a folder: before it closes, the operator saves the tune (a copy
    // goes to saved.tune there) and changes it without saving (what the
    // instrument then runs goes to live.tune); with "early" as soon as the
    // program is up.
    std::string edits = args.size() > 2 ? args[2] : "";
    const bool early = args.size() > 3 && args[3] == "early";
    SetHostProcessRoleOverride(kRoleTuneProgram);
    zx::gui::ensureApplication("velorin");
    CVelorinApp app;
    QTimer probe;
    int ticks = 0;
    // The server hears the instrument (its vacuum reads back pumped).
    auto instrumentUp = [] {
        double vacuum = 0;
        try {
            MSIOHelper().GetControlBlockValue(0, MCBVacStatusRdbk, vacuum);
        } catch (const std::exception&) {
            return false;
        }
        return vacuum == 3;
    };
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ++ticks;
        // The operator changes the tune once the instrument is up: a host
        // run the test starts after the changes never meets a server still
        // connecting to its instrument (NOTCONNECTED).
        const bool up = edits.empty() || (app.GetMainFrame() && instrumentUp());
        if (early && !edits.empty() && up) {
            makeUnsavedChanges(edits);
            edits.clear();
        }
        if ((!fs::exists(closeFlag) || !up) && ticks < 600) return;  // 120 s at most
        probe.stop();
        if (!edits.empty()) makeUnsavedChanges(edits);
        zx::gui::setAnswerHook([](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
            std::fprintf(stderr, "velorin: %s: %s\n", p.caption.c_str(), p.text.c_str());
            return zx::gui::Answer::with(zx::gui::IDNO);
        });
        if (CMainFrame* frame = app.GetMainFrame()) frame->OnClose();
    });
    probe.start(200);
    return app.Main({"-ShowTune"});
}

// 0 the mutex free, 1 abandoned, 2 taken (probe_mutex, startup_test.cc).
bool tuneAcquisitionMutexTaken() { return zx::test::runChild("probe_mutex", {kTuneAcquisitionMutex}) == 2; }

std::string commandLineOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all, arg;
    std::getline(in, arg, '\0');  // the program
    while (std::getline(in, arg, '\0')) all += (all.empty() ? "" : " ") + arg;
    return all;
}

bool runsProgram(int pid, const std::string& file) {
    std::error_code ec;
    return fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), file, ec);
}

// How the tune program's window was shown when it closed (its profile).
int savedShowCommand() {
    const std::string was = zx::gui::programName();
    zx::gui::setProgramName("velorin");
    const int cmd = zx::gui::profileInt(CMainFrame::kSection, "WindowPosShowCmd", -1);
    zx::gui::setProgramName(was);
    return cmd;
}

}  // namespace

class TuneLaunch : public shelltest::TuneProcesses {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        suppressFontLibraryLeaks();
        TuneProcesses::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
        // Mended: a tune program of another root, on a bus of its own,
        // keeps neither the launcher nor the method editor from starting
        // this root's, and the server does not wait for it to end.
        elsewhere_ = std::make_unique<kobjtest::StandIn>(
            "velorin", std::vector<std::string>{"ZORVEX_ROOT=" + otherRoot_.path(), "ZORVEX_BUS_ADDRESS="});
        ASSERT_TRUE(elsewhere_->running());
    }
    void TearDown() override {
        if (host_ > 0) {
            ::kill(host_, SIGKILL);
            zx::test::waitChild(host_, 10000);
        }
        TuneProcesses::TearDown();
        if (lsanWas_)
            ::setenv("LSAN_OPTIONS", lsanWas_->c_str(), 1);
        else
            ::unsetenv("LSAN_OPTIONS");
    }
    // Under the leak checker of a sanitizer build, the font library's
    // allocations that a tune program keeps until it exits are not the
    // program's: every program this test starts, directly or through the
    // launcher, the server's start message or the method editor's call,
    // inherits the suppression with this process's environment.
    void suppressFontLibraryLeaks() {
        const char* was = ::getenv("LSAN_OPTIONS");
        if (was) lsanWas_ = was;
        const std::string file = dir_.path() + "/leaks.supp";
        std::ofstream(file) << "leak:libfontconfig.so\n";
        ::setenv("LSAN_OPTIONS", ((was && *was ? std::string(was) + ":" : "") + "suppressions=" + file).c_str(), 1);
    }
    // The one tune program on this test's bus (0 until there is exactly one).
    int tuneProgram() const {
        const std::vector<int> p = programsOn("velorin", serverBus_->address());
        return p.size() == 1 ? p[0] : 0;
    }
    bool tuneProgramGone() const { return programsOn("velorin", serverBus_->address()).empty(); }
    bool outputHas(const std::string& file, const std::string& text) const {
        return zx::test::readFile(file).find(text) != std::string::npos;
    }
    std::string hostOutput() const { return zx::test::readFile(dir_.path() + "/host.log"); }
    static std::string logTail(const std::string& file) {
        const std::string log = zx::test::readFile(file);
        return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    // The last state the host program reported.
    std::string hostState() const {
        const std::vector<std::string> states = zx::test::hostStates(hostOutput());
        return states.empty() ? std::string() : states.back();
    }
    // The host program's run of the demo method into this test's folder.
    pid_t startDemoRun() const {
        return zx::startProgram({bin("zorvex-host"), "--raw", dir_.path() + "/run.raw", "--method",
                                 zx::installDir() + "/methods/demo.meth", "--timeout", "90"},
                                {}, dir_.path() + "/host.log");
    }
    // What velorin_closing's operator saved (saved.tune), once it is known
    // that their unsaved changes (live.tune) differ from it.
    tunefile::Settings savedBesideChanges(const std::string& out) const {
        const tunefile::Settings saved = tunefile::Read(dir_.path() + "/saved.tune");
        const tunefile::Settings live = tunefile::Read(dir_.path() + "/live.tune");
        EXPECT_EQ(saved.count("error"), 0u) << zx::test::readFile(out);
        EXPECT_EQ(live.count("error"), 0u) << zx::test::readFile(out);
        EXPECT_NE(saved, live) << "the changes were not made";
        return saved;
    }
    // The host run ends as it should, and the operator's tune file holds,
    // value by value, what they saved.
    void expectRunEndsAndTuneFileAsSaved(const tunefile::Settings& saved) {
        EXPECT_EQ(zx::test::waitChild(host_, 120000), 0) << hostOutput();
        host_ = -1;
        EXPECT_EQ(hostState(), "READYTODOWNLOAD") << hostOutput();
        std::string tuneFile;
        CMSStrings::GetDefaultStorage(tuneFile);
        const tunefile::Settings file = tunefile::Read(zx::mapPath(tuneFile));
        EXPECT_TRUE(file == saved) << tunefile::Differences(saved, file);
    }

    pid_t host_ = -1;
    std::optional<std::string> lsanWas_;
    zx::test::TempDir otherRoot_;
    std::unique_ptr<kobjtest::StandIn> elsewhere_;
};

TEST_F(TuneLaunch, TheServersStartMessageStartsItHiddenThroughTheLauncherAndTheMethodEditorStartsTheSameFileShown) {
    // The install folder's programs: the launcher and the tune program side by side.
    const std::string programs = zx::installDir() + "/system/programs";
    fs::create_directories(programs);
    for (const char* p : {"velorinex", "velorin"}) fs::create_symlink(bin(p), programs + "/" + p);
    ASSERT_EQ(zx::test::runCommand("'" + programs + "/velorinex' /RegServer"), 0);

    const std::string launched = dir_.path() + "/launched.log";
    ASSERT_EQ(zx::test::runChild("start_ui_message", {launched}, 60000), 0);
    int tune = 0;
    ASSERT_TRUE(zx::test::waitUntil([&] { return (tune = tuneProgram()) > 0; }, 30000)) << zx::test::readFile(launched);
    EXPECT_TRUE(runsProgram(tune, bin("velorin")));
    EXPECT_EQ(commandLineOf(tune), "");  // no switches: not shown
    ASSERT_TRUE(zx::test::waitUntil(tuneAcquisitionMutexTaken, 30000)) << zx::test::readFile(launched);

    // A second message finds it running: the launcher starts nothing.
    ASSERT_EQ(zx::test::runChild("start_ui_message", {dir_.path() + "/again.log"}, 60000), 0);
    EXPECT_EQ(programsOn("velorin", serverBus_->address()), std::vector<int>{tune});

    // It is the server's event target: a host run whose raw output cannot
    // be made (its folder is a file) is told to it in a box. Asked again
    // until the program has connected.
    fs::create_directories(zx::installDir() + "/system");
    fs::remove_all(zx::installDir() + "/system/temp");
    std::ofstream(zx::installDir() + "/system/temp") << "not a folder";
    ComPtr<IDispatch> vi;
    ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi.putVoid()),
              S_OK);
    // The box names the file and the system's reason.
    const std::string temp = zx::installDir() + "/system/temp/ZorvexionTemp.raw";
    const std::string box = "velorin: Velorin: Unable to create raw file " + temp + ".\ncannot lock " + temp +
                            ": Not a directory";
    bool told = false;
    for (int i = 0; i < 15 && !told; ++i) {
        Variant r;
        EXPECT_EQ(acqtest::call(vi.get(), 5,
                                {acqtest::text(""), acqtest::text(""), acqtest::text(""), acqtest::i4(0),
                                 acqtest::i4(0), acqtest::text(""), acqtest::r8(0), acqtest::i4(0)},
                                &r),
                  S_OK);
        // (The answer waits for no disk: the run is set up, and taken back
        // once the writer could not make its file.)
        EXPECT_EQ(r.vt, VT_BOOL);
        told = zx::test::waitUntil([&] { return outputHas(launched, box); }, 2000);
    }
    EXPECT_TRUE(told) << zx::test::readFile(launched);
    vi.reset();

    // Ended as the method editor ends it; it was never shown: hidden where
    // the desktop has a tray, minimised where it has none.
    ::kill(tune, SIGTERM);
    ASSERT_TRUE(zx::test::waitUntil([&] { return tuneProgramGone(); }, 20000));
    const int hidden = QSystemTrayIcon::isSystemTrayAvailable() ? SW_SHOWNORMAL : SW_SHOWMINIMIZED;
    EXPECT_EQ(savedShowCommand(), hidden);

    // The method editor starts the installed file ("Velorin.exe" in the
    // programs folder), the one the launcher started, shown; from a thread
    // that holds SIGINT and SIGTERM (as a host's thread may) too, as the
    // SIGTERM below ends it (mended: it used to start with them blocked).
    zx::gui::ensureApplication("velorin_shell_tests");
    {
        zx::test::SignalsHeld held;
        ShowTuneProgram(nullptr);
    }
    int shown = 0;
    ASSERT_TRUE(zx::test::waitUntil([&] { return (shown = tuneProgram()) > 0; }, 30000));
    EXPECT_TRUE(runsProgram(shown, bin("velorin")));
    EXPECT_EQ(commandLineOf(shown), "-ShowTune -Standard");
    ASSERT_TRUE(zx::test::waitUntil(tuneAcquisitionMutexTaken, 30000));
    ShowTuneProgram(nullptr);  // running: nothing more
    EXPECT_EQ(programsOn("velorin", serverBus_->address()), std::vector<int>{shown});
    ::kill(shown, SIGTERM);
    ASSERT_TRUE(zx::test::waitUntil([&] { return tuneProgramGone(); }, 20000));
    EXPECT_EQ(savedShowCommand(), SW_SHOWNORMAL);
}

// However the tune program ends, the host run it held in PREPARINGFORRUN
// goes on to READYFORRUN: its exit releases the tune/acquisition mutex
// (mended; ExitReleasesTheTuneAcquisitionMutexAndDisconnects shows it free,
// not abandoned); killed, the server finds it abandoned and takes it.
struct Ending {
    const char* name;
    int signal;  // 0: the program's own exit
    int status;  // its exit status (128 + signal when killed)
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class TuneProgramEnding : public TuneLaunch, public ::testing::WithParamInterface<Ending> {};

TEST_P(TuneProgramEnding, TheHostRunItHeldUpBecomesReadyForRun) {
    const Ending& e = GetParam();
    const std::string out = dir_.path() + "/tune.log", closeFlag = dir_.path() + "/close";
    // Its own exit needs its frame: the program's code in a child; the
    // signals go to the installed program itself.
    const pid_t tune = e.signal ? zx::startProgram({bin("velorin"), "-ShowTune"}, {}, out)
                                : zx::test::spawnChild("velorin_closing", {out, closeFlag});
    ASSERT_GT(tune, 0);
    ASSERT_TRUE(zx::test::waitUntil(tuneAcquisitionMutexTaken, 30000)) << zx::test::readFile(out);

    host_ = startDemoRun();
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return hostState() == "PREPARINGFORRUN"; }, 30000)) << hostOutput();
    // The server asked the tune program to make way; the run waits.
    ASSERT_TRUE(zx::test::waitUntil([&] { return outputHas(out, std::string("velorin: Velorin: ") +
                                                                     kAcquisitionRefusedText); },
                                    20000))
        << zx::test::readFile(out);
    EXPECT_EQ(hostState(), "PREPARINGFORRUN");

    if (e.signal) ::kill(tune, e.signal);
    else std::ofstream(closeFlag) << "close";
    EXPECT_EQ(zx::test::waitChild(tune, 30000), e.status) << zx::test::readFile(out);
    EXPECT_TRUE(zx::test::waitUntil([&] { return outputHas(dir_.path() + "/host.log", "state READYFORRUN\n"); }, 30000))
        << hostOutput() << "\n--- server's debug log\n" << logTail(zx::runDir() + "/debug.log") << "\n--- server\n"
        << logTail(dir_.path() + "/server.log") << "\n--- instrument\n" << logTail(dir_.path() + "/device.log")
        << "\n--- tune program\n" << logTail(out);
    // Sound behaviour: the instrument runs the run's method, which the exit
    // neither offers to save into the operator's tune file nor takes back.
    EXPECT_FALSE(outputHas(out, "Do you want to save the changes")) << zx::test::readFile(out);
}

INSTANTIATE_TEST_SUITE_P(Endings, TuneProgramEnding,
                         ::testing::Values(Ending{"ItsOwnExit", 0, 0}, Ending{"Sigterm", SIGTERM, 0},
                                           Ending{"Sigkill", SIGKILL, 128 + SIGKILL}),
                         [](const ::testing::TestParamInfo<Ending>& i) { return std::string(i.param.name); });

// Sound behaviour: the operator changed the tune, closed the program and
// answered No to saving the changes. The instrument goes back to the saved
// tune as the program ends, and the next host run leaves the file, value by
// value, as the operator saved it.
TEST_F(TuneLaunch, ExitWithoutSavingKeepsTheChangesOutOfTheTuneFileThroughTheNextHostRun) {
    const std::string out = dir_.path() + "/tune.log", closeFlag = dir_.path() + "/close";
    const pid_t tune = zx::test::spawnChild("velorin_closing", {out, closeFlag, dir_.path()});
    ASSERT_GT(tune, 0);
    ASSERT_TRUE(zx::test::waitUntil(tuneAcquisitionMutexTaken, 30000)) << zx::test::readFile(out);
    std::ofstream(closeFlag) << "close";
    ASSERT_EQ(zx::test::waitChild(tune, 60000), 0) << zx::test::readFile(out);
    EXPECT_NE(zx::test::readFile(out).find(shelltest::exitSaveQuestion()), std::string::npos)
        << zx::test::readFile(out);
    const tunefile::Settings saved = savedBesideChanges(out);
    ASSERT_FALSE(HasFailure());

    host_ = startDemoRun();
    ASSERT_GT(host_, 0);
    expectRunEndsAndTuneFileAsSaved(saved);
}

// Sound behaviour: a host run comes while the tune program holds unsaved
// changes; the program ends without a question (the run holds the
// instrument). The run's preparation keeps what the instrument held in a
// file of the server's own, so the operator's tune file stays, value by
// value, as they saved it; the run ends as it should.
TEST_F(TuneLaunch, AHostRunLeavesTheOperatorsTuneFileAsSavedWhileChangesAreUnsaved) {
    const std::string out = dir_.path() + "/tune.log", closeFlag = dir_.path() + "/close";
    const pid_t tune = zx::test::spawnChild("velorin_closing", {out, closeFlag, dir_.path(), "early"});
    ASSERT_GT(tune, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return fs::exists(dir_.path() + "/live.tune"); }, 60000))
        << zx::test::readFile(out);
    const tunefile::Settings saved = savedBesideChanges(out);
    ASSERT_FALSE(HasFailure());

    host_ = startDemoRun();
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return outputHas(out, std::string("velorin: Velorin: ") +
                                                                     kAcquisitionRefusedText); },
                                    30000))
        << zx::test::readFile(out) << hostOutput();
    std::ofstream(closeFlag) << "close";
    EXPECT_EQ(zx::test::waitChild(tune, 30000), 0) << zx::test::readFile(out);
    EXPECT_FALSE(outputHas(out, "Do you want to save the changes")) << zx::test::readFile(out);
    expectRunEndsAndTuneFileAsSaved(saved);
}
