#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/registry.h"
#include "platform/bus/bus.h"
#include "platform/com/guid.h"
#include "platform/kobj/process.h"
#include "platform/kobj/tests/stand_in.h"
#include "platform/bus/tests/namegate/namegate.h"
#include "platform/testkit/testkit.h"
#include "velorinex/UIProxy.h"

using namespace zx::com;
using velorinex::Switch;
namespace fs = std::filesystem;

TEST(LauncherCommandLine, RegistrationSwitchesOnlyAsTheLastThingOnTheLine) {
    struct Case {
        const char* line;
        Switch want;
    };
    const Case cases[] = {
        {"-RegServer", Switch::RegServer},
        {"/regserver", Switch::RegServer},
        {"-Embedding /UNREGSERVER", Switch::UnregServer},
        {"/UnregServer", Switch::UnregServer},
        {"-RegServer now", Switch::None},
        {"RegServer", Switch::None},
        {"-Embedding", Switch::None},
        {"", Switch::None},
    };
    for (const Case& c : cases) EXPECT_EQ(velorinex::parseCommandLine(c.line), c.want) << c.line;
}

namespace {

std::vector<std::string> lines(const std::string& path) {
    std::istringstream in(zx::test::readFile(path));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    const size_t p = s.rfind(')');
    return !s.empty() && p != std::string::npos && p + 2 < s.size() && s[p + 2] != 'Z';
}

// The launcher started for our folder (not some other copy).
int launcherPid(const std::string& exe) {
    for (const auto& p : zx::findProcesses("velorinex")) {
        std::error_code ec;
        if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec), exe, ec)) return p.pid;
    }
    return 0;
}

}  // namespace

// The launcher copied into a folder of its own, so the tune program beside
// it is the tests' stand-in; a private bus and machine root.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.ok()) << "dbus-daemon did not start";
        setenv("ZORVEX_BUS_ADDRESS", daemon_.address().c_str(), 1);
        const std::string bin = ZX_BIN_DIR;
        const char* old = getenv("LD_LIBRARY_PATH");
        setenv("LD_LIBRARY_PATH", (bin + (old ? ":" + std::string(old) : "")).c_str(), 1);
        exe_ = dir_.path() + "/velorinex";
        fs::copy_file(bin + "/velorinex", exe_);
        log_ = dir_.path() + "/started.log";
        setenv("ZX_FAKE_VELORIN_LOG", log_.c_str(), 1);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
    }
    void TearDown() override {
        for (const std::string& pid : lines(log_)) ::kill(std::stoi(pid), SIGKILL);
        if (int pid = launcherPid(exe_)) ::kill(pid, SIGKILL);
        unsetenv("ZORVEX_BUS_ADDRESS");
    }
    void putTuneProgram() { fs::copy_file(std::string(ZX_BIN_DIR) + "/velorinex_test_velorin", dir_.path() + "/velorin"); }

    ComPtr<IDispatch> create() {
        ComPtr<IDispatch> d;
        EXPECT_EQ(createInstance(velorinex::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK);
        return d;
    }
    static VARIANT_BOOL launch(IDispatch* d) {
        Variant r;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        EXPECT_EQ(d->Invoke(velorinex::IUIProxy::DISPID_LaunchUI, GUID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr,
                            nullptr),
                  S_OK);
        EXPECT_EQ(r.vt, VT_BOOL);
        return r.boolVal;
    }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    zx::bus::PrivateDaemon daemon_{dir_.path()};
    std::string exe_, log_;
};

TEST_F(Launcher, RegistersItselfAndStartsTheTuneProgramOnce) {
    ASSERT_EQ(zx::test::runCommand("'" + exe_ + "' /regserver"), 0);
    CLSID clsid{};
    ASSERT_EQ(clsidFromProgId(velorinex::kProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, velorinex::CLSID_UIProxy);
    HKEY key = nullptr;
    ASSERT_EQ(zx::reg::openKey(HKEY_CLASSES_ROOT, "AppID\\" + formatGuid(velorinex::APPID_VelorinEx), &key), ERROR_SUCCESS);
    std::string runAs;
    EXPECT_EQ(zx::reg::getString(key, "RunAs", &runAs), ERROR_SUCCESS);
    EXPECT_EQ(runAs, "Interactive User");
    zx::reg::closeKey(key);

    // The test's machine root is new: no tune program runs in it.
    ASSERT_FALSE(velorinex::IsVelorinRunning());

    // No tune program beside the launcher: FALSE, with the call itself a success.
    ComPtr<IDispatch> first = create();
    ASSERT_TRUE(first);
    EXPECT_EQ(launch(first.get()), VARIANT_FALSE);

    // With it: the first call starts it, later ones find it running.
    putTuneProgram();
    EXPECT_EQ(launch(first.get()), VARIANT_TRUE);
    ASSERT_TRUE(zx::test::waitUntil([&] { return lines(log_).size() == 1; }, 30000));
    ASSERT_TRUE(zx::test::waitUntil([] { return velorinex::IsVelorinRunning(); }, 30000));
    ComPtr<IDispatch> second = create();
    EXPECT_EQ(launch(second.get()), VARIANT_TRUE);
    EXPECT_EQ(lines(log_).size(), 1u);

    // Unregistering removes the class.
    EXPECT_EQ(zx::test::runCommand("'" + exe_ + "' -UNREGSERVER"), 0);
    EXPECT_NE(clsidFromProgId(velorinex::kProgId, &clsid), S_OK);
}

// Mended: the launcher looks for the tune program of its own machine root.
// One running in another root (another installation on this machine) does
// not keep it from starting this root's; the one it started, in this root,
// does.
TEST_F(Launcher, StartsTheTuneProgramWhileOnlyAnotherRootsRuns) {
    ASSERT_EQ(zx::test::runCommand("'" + exe_ + "' -RegServer"), 0);
    putTuneProgram();
    zx::test::TempDir otherRoot;
    kobjtest::StandIn elsewhere("velorin", {"ZORVEX_ROOT=" + otherRoot.path()});
    ASSERT_TRUE(elsewhere.running());
    EXPECT_FALSE(velorinex::IsVelorinRunning());
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    EXPECT_EQ(launch(d.get()), VARIANT_TRUE);
    ASSERT_TRUE(zx::test::waitUntil([&] { return lines(log_).size() == 1; }, 30000));
    const int started = std::stoi(lines(log_).front());
    EXPECT_NE(started, elsewhere.pid());
    // The one it started is this root's: found, and a second call starts none.
    ASSERT_TRUE(zx::test::waitUntil([] { return velorinex::IsVelorinRunning(); }, 30000));
    EXPECT_EQ(launch(d.get()), VARIANT_TRUE);
    EXPECT_EQ(lines(log_), std::vector<std::string>{std::to_string(started)});
    EXPECT_TRUE(alive(elsewhere.pid()));
}

TEST_F(Launcher, EndsWhenIdleAndANewObjectMeanwhileKeepsItRunning) {
    ASSERT_EQ(zx::test::runCommand("'" + exe_ + "' -RegServer"), 0);
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    const int pid = launcherPid(exe_);
    ASSERT_GT(pid, 0);
    d.reset();
    // Well within the idle time, a new object is served by the same process.
    ::usleep(1500 * 1000);
    d = create();
    ASSERT_TRUE(d);
    EXPECT_EQ(launcherPid(exe_), pid);
    d.reset();
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(zx::test::waitUntil([&] { return !alive(pid); }, 15000));
}

// Mended: a launcher activated by a client whose thread blocks SIGINT and
// SIGTERM (as the instrument server's threads do) starts with no signal
// blocked or ignored, and so does the tune program it starts: SIGTERM ends
// each of them.
TEST_F(Launcher, ItAndTheTuneProgramItStartsEndOnSigtermWhateverTheirStarterHeld) {
    ASSERT_EQ(zx::test::runCommand("'" + exe_ + "' -RegServer"), 0);
    putTuneProgram();
    ComPtr<IDispatch> d;
    {
        zx::test::SignalsHeld held;
        d = create();
        ASSERT_TRUE(d);
        EXPECT_EQ(launch(d.get()), VARIANT_TRUE);
    }
    ASSERT_TRUE(zx::test::waitUntil([&] { return lines(log_).size() == 1; }, 30000));
    const int launcher = launcherPid(exe_);
    ASSERT_GT(launcher, 0);
    d.reset();
    for (const int pid : {launcher, std::stoi(lines(log_).front())}) {
        SCOPED_TRACE(pid == launcher ? "the launcher" : "the tune program");
        const zx::test::SignalState state = zx::test::signalStateOf(pid);
        ASSERT_TRUE(state.ok);
        EXPECT_EQ(state.blocked, 0u);
        // (The C library's spawn leaves 32 and 33, its threads' own, ignored.)
        EXPECT_EQ(state.ignored & (zx::test::signalBit(32) - 1), 0u);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_TRUE(zx::test::waitUntil([&] { return !alive(pid); }));
    }
}

namespace {

}  // namespace

// A client of the launcher: makes its object, asks it to launch the tune
// program, holds it for the milliseconds given. Prints "launched", else
// what failed.
ZX_CHILD_MAIN(launch_client) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    if (const HRESULT hr = createInstance(velorinex::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                          d.putVoid());
        hr != S_OK) {
        std::printf("create: 0x%08X\n", static_cast<unsigned>(hr));
        return 10;
    }
    Variant r;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (const HRESULT hr = d->Invoke(velorinex::IUIProxy::DISPID_LaunchUI, GUID_NULL, 0, DISPATCH_METHOD, &none, &r,
                                     nullptr, nullptr);
        hr != S_OK || r.vt != VT_BOOL || r.boolVal != VARIANT_TRUE) {
        std::printf("LaunchUI: 0x%08X\n", static_cast<unsigned>(hr));
        return 11;
    }
    ::usleep(static_cast<useconds_t>(std::stoi(args.at(0))) * 1000);
    std::printf("launched\n");
    return 0;
}

// Mended: clients that start the launcher at the same moment (none runs;
// each starts one) are all served, and the launchers that find the name
// taken give way without a word on the client's terminal (they said
// "velorinex: ... is served already ..." though the request was served).
// The moment is reached for certain: a gate holds every launcher before it
// takes its name until all of them are there.
TEST_F(Launcher, ClientsThatStartItTogetherAreAllServedAndTheLauncherThatGivesWaySaysNothing) {
    ASSERT_EQ(zx::test::runCommand("'" + exe_ + "' -RegServer"), 0);
    putTuneProgram();
    const std::vector<std::vector<int>> cases = {{0, 0}, {0, 1000, 0}};  // each client's hold, in ms
    int n = 0;
    for (const std::vector<int>& holds : cases) {
        SCOPED_TRACE(holds.size());
        const int count = static_cast<int>(holds.size());
        const std::string gate = dir_.path() + "/gate" + std::to_string(++n);
        fs::create_directories(gate);
        std::vector<std::pair<pid_t, std::string>> clients;
        for (int hold : holds) {
            const std::string output = gate + ".client" + std::to_string(clients.size());
            clients.emplace_back(zx::startProgram({fs::read_symlink("/proc/self/exe").string(),
                                                   "--zx-child=launch_client", std::to_string(hold)},
                                                  zx::test::nameGateEnvironment(gate, count), output),
                                 output);
            ASSERT_GT(clients.back().first, 0);
        }
        for (const auto& [pid, output] : clients) {
            EXPECT_EQ(zx::test::waitChild(pid, 60000), 0);
            // Nothing but the client's own word: no launcher said anything.
            EXPECT_EQ(zx::test::readFile(output), "launched\n");
        }
        // Every client started a launcher; all but the one that serves have
        // ended at once, which then goes too.
        std::vector<int> launchers;
        for (const auto& e : fs::directory_iterator(gate)) launchers.push_back(std::stoi(e.path().filename()));
        EXPECT_GE(launchers.size(), size_t(count));
        auto running = [&] {
            return std::count_if(launchers.begin(), launchers.end(), [](int pid) { return alive(pid); });
        };
        EXPECT_TRUE(zx::test::waitUntil([&] { return running() <= 1; }, 10000));
        if (const int serving = launcherPid(exe_)) ::kill(serving, SIGKILL);
        EXPECT_TRUE(zx::test::waitUntil([&] { return running() == 0; }));
    }
    EXPECT_GE(lines(log_).size(), 1u);
}

// A launcher started by hand while another serves cannot take the name: it
// says so on its standard error, naming the class and the process that
// serves it, and ends with 2; the one that serves goes on.
TEST_F(Launcher, ALauncherStartedByHandWhileOneServesSaysWhyAndEnds) {
    ASSERT_EQ(zx::test::runCommand("'" + exe_ + "' -RegServer"), 0);
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    const int serving = launcherPid(exe_);
    ASSERT_GT(serving, 0);
    std::string out;
    EXPECT_EQ(zx::test::runCommand("timeout 30 '" + exe_ + "' 2>&1", &out), 2);
    EXPECT_EQ(out.rfind("velorinex: \"VelorinEx.UIProxy.1\" {DC793CB9-F401-4BFE-833D-3A92427A46F6} is served already in "
                        "this machine root (",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find(") by process " + std::to_string(serving) + "\n"), std::string::npos) << out;
    EXPECT_EQ(launcherPid(exe_), serving);
    EXPECT_EQ(launch(d.get()), VARIANT_FALSE);  // still answers (no tune program beside it)
}
