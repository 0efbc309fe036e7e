#include "platform/kobj/kobj.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/kobj/process.h"
#include "platform/kobj/tests/stand_in.h"
#include "platform/testkit/testkit.h"

using namespace zx;
using zx::test::TempRoot;

namespace {
constexpr const char* kMap = "Global\\Kobj_Test_Map";
constexpr const char* kMtx = "Global\\Kobj_Test_Mutex";
constexpr const char* kEvt = "Global\\Kobj_Test_Event";
}  // namespace

// Writes its argument into the mapping, then waits for the event "go".
ZX_CHILD_MAIN(kobj_writer) {
    auto map = NamedMapping::open(kMap, 64, OpenMode::OpenExisting);
    if (!map) return 2;
    std::strcpy(static_cast<char*>(map->data()), args.at(0).c_str());
    return 0;
}

// Takes the mutex twice, tells the parent, and sleeps until killed.
ZX_CHILD_MAIN(kobj_holder) {
    auto m = NamedMutex::open(kMtx, OpenMode::OpenOrCreate);
    auto ready = NamedEvent::open(kEvt, OpenMode::OpenOrCreate, true);
    if (!m || !ready) return 2;
    if (m->wait(1000) != WaitResult::Signaled || m->wait(0) != WaitResult::Signaled) return 3;
    ready->set();
    for (;;) pause();
}

// Waits for the auto-reset event and exits 0 when it came.
ZX_CHILD_MAIN(kobj_waiter) {
    auto e = NamedEvent::open(kEvt, OpenMode::OpenExisting);
    if (!e) return 2;
    return e->wait(10000) == WaitResult::Signaled ? 0 : 1;
}

// Takes the mutex, closes its handle without releasing it, then takes and
// releases a second mutex and ends. "owner": the holding thread closes the
// handle; "other": the main thread closes it while a second thread holds
// the mutex, and that thread then goes on to the second mutex.
ZX_CHILD_MAIN(kobj_closer) {
    auto m = NamedMutex::open(kMtx, OpenMode::OpenExisting);
    if (!m) return 2;
    auto takeSecond = [] {
        auto second = NamedMutex::open("Global\\Kobj_Test_Mutex2", OpenMode::OpenOrCreate);
        return second && second->wait(1000) == WaitResult::Signaled && second->release();
    };
    if (args.at(0) == "owner") {
        if (m->wait(1000) != WaitResult::Signaled || m->wait(0) != WaitResult::Signaled) return 3;
        m.reset();
        return takeSecond() ? 0 : 4;
    }
    std::atomic<int> step{0};
    bool ok = false;
    std::thread holder([&] {
        if (m->wait(1000) != WaitResult::Signaled) return;
        step = 1;
        while (step != 2) std::this_thread::yield();
        ok = takeSecond();
    });
    while (step == 0) std::this_thread::yield();
    m.reset();
    step = 2;
    holder.join();
    return ok ? 0 : 4;
}

TEST(KernelObjectPath, MapsGlobalNamesBelowRunAndRefusesEscapes) {
    TempRoot root;
    EXPECT_EQ(kernelObjectPath("Global\\Zorvex_Shared_Memory", "map"),
              runDir() + "/Global/Zorvex_Shared_Memory.map");
    for (const char* bad : {"", "Global\\..\\x", "a/b", "Global\\", "\\x"})
        EXPECT_EQ(kernelObjectPath(bad, "map"), "") << bad;
}

TEST(NamedMapping, SharedBetweenProcessesAndMissingWhenNobodyHoldsIt) {
    TempRoot root;
    EXPECT_EQ(NamedMapping::open(kMap, 64, OpenMode::OpenExisting), nullptr);
    bool created = false;
    auto map = NamedMapping::open(kMap, 64, OpenMode::OpenOrCreate, &created);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(static_cast<char*>(map->data())[0], 0);
    ASSERT_EQ(zx::test::runChild("kobj_writer", {"hello"}), 0);
    EXPECT_STREQ(static_cast<char*>(map->data()), "hello");

    auto second = NamedMapping::open(kMap, 64, OpenMode::OpenOrCreate, &created);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(created);
    EXPECT_STREQ(static_cast<char*>(second->data()), "hello");

    // Once every holder closed it, the object is gone: an opener finds
    // nothing and a creator starts from zero.
    map.reset();
    second.reset();
    EXPECT_EQ(NamedMapping::open(kMap, 64, OpenMode::OpenExisting), nullptr);
    auto fresh = NamedMapping::open(kMap, 64, OpenMode::OpenOrCreate, &created);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(static_cast<char*>(fresh->data())[0], 0);
}

TEST(NamedMutex, RecursiveTimedAndExclusiveBetweenThreads) {
    TempRoot root;
    auto m = NamedMutex::open(kMtx, OpenMode::OpenOrCreate);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wait(100), WaitResult::Signaled);
    EXPECT_EQ(m->wait(100), WaitResult::Signaled);  // re-entrant for its owner
    std::atomic<int> other{-1};
    std::thread t([&] {
        auto m2 = NamedMutex::open(kMtx, OpenMode::OpenExisting);
        other = static_cast<int>(m2->wait(50));
    });
    t.join();
    EXPECT_EQ(other, static_cast<int>(WaitResult::Timeout));
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());  // not owned any more
}

TEST(NamedMutex, HolderKilledLeavesItAbandonedToTheNextWaiter) {
    TempRoot root;
    auto m = NamedMutex::open(kMtx, OpenMode::OpenOrCreate);
    auto ready = NamedEvent::open(kEvt, OpenMode::OpenOrCreate, true);
    ASSERT_TRUE(m && ready);
    pid_t pid = zx::test::spawnChild("kobj_holder");
    ASSERT_EQ(ready->wait(10000), WaitResult::Signaled);
    EXPECT_EQ(m->wait(20), WaitResult::Timeout);
    ::kill(pid, SIGKILL);
    zx::test::waitChild(pid);
    EXPECT_EQ(m->wait(5000), WaitResult::Abandoned);
    EXPECT_TRUE(m->release());
    EXPECT_EQ(m->wait(100), WaitResult::Signaled);  // consistent again
    EXPECT_TRUE(m->release());
}

// Closing a handle never unmaps a mutex that a thread still holds: the
// process goes on to take another mutex without crashing, and the other
// process gets the mutex, released by the closing owner or abandoned when
// the holding thread ended.
TEST(NamedMutex, ClosedWhileHeldIsReleasedOrAbandonedNeverStuck) {
    struct Case {
        const char* who;
        WaitResult expected;
    } cases[] = {{"owner", WaitResult::Signaled}, {"other", WaitResult::Abandoned}};
    for (const Case& c : cases) {
        TempRoot root;
        auto m = NamedMutex::open(kMtx, OpenMode::OpenOrCreate);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(zx::test::runChild("kobj_closer", {c.who}), 0) << c.who;
        EXPECT_EQ(m->wait(2000), c.expected) << c.who;
        EXPECT_TRUE(m->release());
    }
}

TEST(NamedEvent, ZeroTimeoutOnASetEventIsSignaledWhileOthersSetIt) {
    TempRoot root;
    auto e = NamedEvent::open(kEvt, OpenMode::OpenOrCreate, true, true);
    ASSERT_NE(e, nullptr);
    // Two threads set it over and over while this one asks with no time-out.
    std::atomic<bool> done{false};
    std::atomic<long> sets{0};
    auto setter = [&] {
        while (!done) {
            e->set();
            ++sets;
        }
    };
    std::thread a(setter), b(setter);
    int timeouts = 0;
    long asked = 0;
    while (sets < 200000 || asked < 20000) {
        timeouts += e->wait(0) == WaitResult::Timeout ? 1 : 0;
        ++asked;
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(timeouts, 0);
}

TEST(NamedEvent, AutoResetWakesOneWaiterInAnotherProcess) {
    TempRoot root;
    auto e = NamedEvent::open(kEvt, OpenMode::OpenOrCreate, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->wait(10), WaitResult::Timeout);
    pid_t pid = zx::test::spawnChild("kobj_waiter");
    e->set();
    EXPECT_EQ(zx::test::waitChild(pid), 0);
    // The child's wait consumed the signal, unless it had not started
    // waiting yet; either way an auto-reset event is clear after one wait.
    e->set();
    EXPECT_EQ(e->wait(0), WaitResult::Signaled);
    EXPECT_EQ(e->wait(0), WaitResult::Timeout);
}

TEST(NamedEvent, ManualResetStaysSetUntilReset) {
    TempRoot root;
    auto e = NamedEvent::open(kEvt, OpenMode::OpenOrCreate, true, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->wait(0), WaitResult::Signaled);
    EXPECT_EQ(e->wait(10), WaitResult::Signaled);
    e->reset();
    EXPECT_EQ(e->wait(10), WaitResult::Timeout);
}

TEST(Processes, FoundByNameWithoutCaseAndExe) {
    const std::string self = currentExecutableName();
    ASSERT_FALSE(self.empty());
    std::string upper;
    for (char c : self) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto found = findProcesses(upper + ".EXE");
    bool mine = false;
    for (auto& p : found) mine = mine || p.pid == ::getpid();
    EXPECT_TRUE(mine);
    EXPECT_TRUE(findProcesses("no-such-program-here.exe").empty());
}

// A child that has ended but is not yet reaped is no longer running.
TEST(Processes, AnEndedUnreapedProcessIsNotListed) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    ASSERT_TRUE(zx::test::waitUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        std::getline(stat, s);
        return s.find(") Z") != std::string::npos;
    }));
    bool listed = false;
    for (auto& p : processSnapshot()) listed = listed || p.pid == pid;
    EXPECT_FALSE(listed);
    ::waitpid(pid, nullptr, 0);
}

// A process in words for a person: its executable's name and its pid; one
// that has gone by its pid alone; none for pid 0.
TEST(Processes, AProcessInWordsIsItsExecutablesNameAndItsPid) {
    zx::test::TempDir dir;
    const int sleeper = startProgram({"/bin/sleep", "600"}, {}, dir.path() + "/out.log");
    ASSERT_GT(sleeper, 0);
    const std::string mine = std::to_string(::getpid());
    const std::string its = std::to_string(sleeper);
    EXPECT_EQ(processInWords(static_cast<uint32_t>(::getpid())), currentExecutableName() + " (process " + mine + ")");
    EXPECT_EQ(processInWords(static_cast<uint32_t>(sleeper)), "sleep (process " + its + ")");
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(processInWords(static_cast<uint32_t>(sleeper)), "process " + its);
    EXPECT_EQ(processInWords(0), "");
}

// Mended: a process's name went into the words as it was, so a newline in
// it split the sentence it stood in and a long one pushed its pid out of
// sight. Sound behaviour: the name is data: control characters (and bytes
// that are no UTF-8) are replaced, a long name is shortened in its middle,
// and the words always end with the pid, so that they can be taken apart
// again. Each name is the executable's of a running program.
TEST(Processes, AProcessInWordsShowsItsNameAsDataAndAlwaysKeepsItsPid) {
    const std::string tail24 = std::string(20, 'z') + "tail";
    const std::string longName = "head" + std::string(19, 'a') + std::string(153, 'm') + tail24;
    ASSERT_EQ(longName.size(), 200u);
    struct Case {
        std::string file, shown;
    };
    const Case cases[] = {
        {"plain-host", "plain-host"},
        {"two\nlines", "two?lines"},
        {"tab\there\r", "tab?here?"},
        {"esc\x1b[31mred\x7f", "esc?[31mred?"},
        {"bad\xff\xc3utf8", "bad??utf8"},
        {"\xe2\x80\xaeturned", "?turned"},  // a right-to-left override
        {"\xc2\x85next", "?next"},          // a C1 control
        {"Gr\xc3\xb6\xc3\x9f\x65-\xe6\xb8\xac",
         "Gr\xc3\xb6\xc3\x9f\x65-\xe6\xb8\xac"},  // UTF-8 stays
        {longName, "head" + std::string(19, 'a') + "\xe2\x80\xa6" + tail24},
    };
    zx::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string program = dir.path() + "/" + c.file;
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const int pid = startProgram({program, "600"}, {}, dir.path() + "/out.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(zx::test::waitUntil(
            [&] { return executablePathOf(static_cast<uint32_t>(pid)) == program; }));
        const std::string words = processInWords(static_cast<uint32_t>(pid));
        EXPECT_EQ(words, c.shown + " (process " + std::to_string(pid) + ")");
        std::string name;
        uint32_t parsed = 0;
        EXPECT_TRUE(parseProcessInWords(words, name, parsed));
        EXPECT_EQ(name, c.shown);
        EXPECT_EQ(parsed, static_cast<uint32_t>(pid));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // A name of exactly the bound stays whole; one character more is
    // shortened to the bound.
    EXPECT_EQ(nameAsData(std::string(kNameShownChars, 'x')), std::string(kNameShownChars, 'x'));
    const std::string shortened = nameAsData(std::string(kNameShownChars + 1, 'x'));
    EXPECT_EQ(zx::toUtf16(shortened).size(), kNameShownChars);
}

// Words that are not a process in words are not taken apart.
TEST(Processes, OnlyAProcessInWordsIsTakenApart) {
    struct Case {
        const char* words;
        bool taken;
        const char* name;
        uint32_t pid;
    };
    const Case cases[] = {
        {"zorvex-host (process 1234)", true, "zorvex-host", 1234},
        {"process 77", true, "", 77},
        {"x (process 1) (process 5)", true, "x (process 1)", 5},
        {"zorvex-host", false, "", 0},
        {"zorvex-host (process )", false, "", 0},
        {"zorvex-host (process 0)", false, "", 0},
        {"zorvex-host (process 99999999999)", false, "", 0},
        {"(process 12)", false, "", 0},
        {"zorvex-host(process 12)", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        std::string name = "unchanged";
        uint32_t pid = 0;
        EXPECT_EQ(parseProcessInWords(c.words, name, pid), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(pid, c.pid);
    }
}

// The processes that hold a file open: this one while it does, another
// while it does (a program started with the file as its input), none once
// every one has closed it, and none for a file that is not there.
TEST(Processes, TheProcessesHoldingAFileAreThoseThatHaveItOpen) {
    zx::test::TempDir dir;
    const std::string file = dir.path() + "/held.raw";
    std::ofstream(file) << "x";
    const int mine = ::getpid();
    EXPECT_TRUE(processesHoldingFile(file).empty());
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(processesHoldingFile(file), std::vector<int>{mine});
    // Another program holds it too: `tail -f` keeps it open.
    const int other = startProgram({"/usr/bin/tail", "-f", file}, {}, dir.path() + "/out.log");
    ASSERT_GT(other, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return processesHoldingFile(file).size() == 2; }));
    const std::vector<int> both = processesHoldingFile(file);
    EXPECT_NE(std::find(both.begin(), both.end(), other), both.end());
    ::close(fd);
    EXPECT_EQ(processesHoldingFile(file), std::vector<int>{other});
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_TRUE(processesHoldingFile(file).empty());
    EXPECT_TRUE(processesHoldingFile(dir.path() + "/missing.raw").empty());
}

// A started program sees this process's environment with the given entries
// in place of those of the same name; its output is appended to the file.
TEST(Processes, StartedProgramGetsItsEnvironmentAndItsOutputFile) {
    zx::test::TempDir dir;
    const std::string out = dir.path() + "/out.log";
    ::setenv("ZX_START_KEPT", "kept", 1);
    ::setenv("ZX_START_GIVEN", "old", 1);
    for (int k = 0; k < 2; ++k) {
        const int pid = startProgram(
            {"/bin/sh", "-c", "echo \"$ZX_START_KEPT $ZX_START_GIVEN\"; echo err >&2; read x || echo eof"},
            {"ZX_START_GIVEN=new"}, out);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(zx::test::waitChild(pid, 10000), 0);
    }
    EXPECT_EQ(zx::test::readFile(out), "kept new\nerr\neof\nkept new\nerr\neof\n");
    EXPECT_EQ(startProgram({dir.path() + "/missing"}, {}, out), -1);
    ::unsetenv("ZX_START_KEPT");
    ::unsetenv("ZX_START_GIVEN");
}

namespace {

// ZORVEX_ROOT set to a value for the object's life.
class RootVariable {
public:
    explicit RootVariable(const std::string& value) {
        if (const char* was = std::getenv("ZORVEX_ROOT")) was_ = was, had_ = true;
        ::setenv("ZORVEX_ROOT", value.c_str(), 1);
    }
    ~RootVariable() {
        if (had_) ::setenv("ZORVEX_ROOT", was_.c_str(), 1);
        else ::unsetenv("ZORVEX_ROOT");
    }

private:
    std::string was_;
    bool had_ = false;
};

std::set<int> pidsOf(const std::vector<ProcessEntry>& found) {
    std::set<int> pids;
    for (const ProcessEntry& p : found) pids.insert(p.pid);
    return pids;
}

}  // namespace

// Mended: a process of the system counts for another only in the same
// machine root. A process of the same name whose environment chose another
// root is not this root's; the same root written another way (a link, a
// trailing slash, relative to the process's working folder, by the
// XDG_DATA_HOME or HOME rule) is.
TEST(Processes, OfThisRootAreThoseWhoseEnvironmentChoseThisRoot) {
    namespace fs = std::filesystem;
    zx::test::TempDir base;
    const std::string b = base.path();
    const std::string root = b + "/xdg/pathmere-zorvex";  // this process's root
    fs::create_directories(root);
    fs::create_directories(b + "/home/.local/share");
    fs::create_symlink(root, b + "/home/.local/share/pathmere-zorvex");
    fs::create_symlink(root, b + "/link");
    fs::create_directories(b + "/other");
    RootVariable mine(root);
    ASSERT_EQ(ownMachineRoot(), fs::canonical(root).string());

    const std::string name = "zxroot" + std::to_string(::getpid());
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string cwd;
        bool ours;
    };
    const Case cases[] = {
        {"the same root", {"ZORVEX_ROOT=" + root}, "", true},
        {"with a trailing slash", {"ZORVEX_ROOT=" + root + "/"}, "", true},
        {"through a link", {"ZORVEX_ROOT=" + b + "/link"}, "", true},
        {"relative to its working folder", {"ZORVEX_ROOT=xdg/pathmere-zorvex"}, b, true},
        {"by XDG_DATA_HOME", {"ZORVEX_ROOT=", "XDG_DATA_HOME=" + b + "/xdg"}, "", true},
        {"by HOME, through a link", {"ZORVEX_ROOT=", "XDG_DATA_HOME=", "HOME=" + b + "/home"}, "", true},
        {"another root", {"ZORVEX_ROOT=" + b + "/other"}, "", false},
        {"a folder below this root", {"ZORVEX_ROOT=" + root + "/install"}, "", false},
        {"another root by XDG_DATA_HOME", {"ZORVEX_ROOT=", "XDG_DATA_HOME=" + b + "/other"}, "", false},
        {"relative to another working folder", {"ZORVEX_ROOT=xdg/pathmere-zorvex"}, b + "/other", false},
    };
    std::vector<std::unique_ptr<kobjtest::StandIn>> running;
    std::set<int> ours, all;
    for (const Case& c : cases) {
        running.push_back(std::make_unique<kobjtest::StandIn>(name, c.env, c.cwd));
        ASSERT_TRUE(running.back()->running()) << c.what;
        all.insert(running.back()->pid());
        if (c.ours) ours.insert(running.back()->pid());
        EXPECT_EQ(machineRootOf(running.back()->pid()) == ownMachineRoot(), c.ours) << c.what;
    }
    EXPECT_EQ(pidsOf(findProcessesOfThisRoot(name + ".EXE")), ours);
    // By name alone every one of them is found, as before.
    EXPECT_EQ(pidsOf(findProcesses(name)), all);
    // This process is of its own root.
    bool self = false;
    for (const ProcessEntry& p : findProcessesOfThisRoot(currentExecutableName())) self = self || p.pid == ::getpid();
    EXPECT_TRUE(self);
}

// Mended: another user's process in the same root is not this user's
// program.
TEST(Processes, AnotherUsersProcessInThisRootIsNotThisRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    namespace fs = std::filesystem;
    TempRoot root;
    const std::string name = "zxuser" + std::to_string(::getpid());
    kobjtest::StandIn mine(name);  // this user's, in this root
    ASSERT_TRUE(mine.running());
    // The same program as the user nobody, in this root.
    const std::string entry = "ZORVEX_ROOT=" + root.path();
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        char* argv[] = {const_cast<char*>(mine.file().c_str()), const_cast<char*>("600"), nullptr};
        char* envp[] = {const_cast<char*>(entry.c_str()), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    const bool started = zx::test::waitUntil(
        [&] {
            for (const ProcessEntry& p : findProcesses(name))
                if (p.pid == other) return true;
            return false;
        },
        30000);
    EXPECT_TRUE(started);
    if (started) {
        EXPECT_EQ(machineRootOf(other), "");
        EXPECT_EQ(pidsOf(findProcessesOfThisRoot(name)), std::set<int>{mine.pid()});
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}
