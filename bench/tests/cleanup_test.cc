// What a benchmark program leaves when its whole process group is signalled
// (a ^C, `timeout -s KILL`, a CI job cancelled): a probe that does what a
// benchmark does (a scratch folder with a file in it, a process it started
// outside its group, in a session of its own as a bus daemon runs) is
// started in a process group of its own, and the group is signalled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/scratch.h"
#include "platform/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// How long the probe and the keeper may take to start, end and clean: each
// runs in a session of its own, and on a loaded machine a new session's
// process was seen to take more than 30 s to reach its first lines.
constexpr int kLoadedMachineMs = 120000;

// args[0]: the file that gets the scratch folder's path and the started
// process's number, one a line, once both are there.
ZX_CHILD_MAIN(benchProbe) {
    if (args.size() != 1) return 2;
    static const zx::bench::Scratch scratch("zx-bench-probe");
    {
        std::ofstream data(scratch.path() + "/data.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        data << block;
        if (!data) return 3;
    }
    // Carries the run's mark in its environment: the keeper finds it so.
    const pid_t started = ::fork();
    if (started == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (started < 0) return 4;
    // Told once it runs the program, in its own session (set before the exec),
    // with the program's environment laid out (the kernel names the process a
    // moment before).
    const std::string dir = "/proc/" + std::to_string(started);
    const bool runs = zx::test::waitUntil(
        [&] {
            return zx::test::readFile(dir + "/comm") == "sleep\n" &&
                   zx::test::readFile(dir + "/environ").find("ZX_BENCH_RUN=") != std::string::npos;
        },
        kLoadedMachineMs);
    if (!runs) return 7;
    const std::string told = args[0] + ".part";
    {
        std::ofstream out(told);
        out << scratch.path() << "\n" << started << "\n";
        if (!out) return 5;
    }
    if (::rename(told.c_str(), args[0].c_str()) != 0) return 6;
    for (;;) ::pause();
}

// Exit code 0 when, as the keeper's start returns, the keeper is out of the
// program's process group and session; 1 when it is still in either.
ZX_CHILD_MAIN(keeperOutOfTheGroup) {
    zx::bench::cleanup::start();
    const pid_t keeper = zx::bench::cleanup::detail::gKeeper;
    if (keeper <= 0) return 2;
    const pid_t group = ::getpgid(keeper), session = ::getsid(keeper);
    if (group < 0 || session < 0) return 3;
    return group != ::getpgrp() && session != ::getsid(0) ? 0 : 1;
}

// Running: there and not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
           text[close + 2] != 'X';
}

struct GroupSignal {
    int sig;
    const char* said;  // how the keeper says why it cleaned
};

void PrintTo(const GroupSignal& c, std::ostream* os) { *os << "signal " << c.sig; }

class BenchCleanup : public ::testing::TestWithParam<GroupSignal> {};

// Sound: the keeper is out of the program's process group, so a signal to
// the group (SIGKILL included) leaves it to end what the program started and
// remove what it wrote, and to say so.
TEST_P(BenchCleanup, SignalToTheProgramsGroupLeavesNothingBehind) {
    const GroupSignal& c = GetParam();
    zx::test::TempDir dir;
    const std::string told = dir.path() + "/probe.txt", said = dir.path() + "/probe.err";
    const pid_t probe = ::fork();
    if (probe == 0) {
        ::setsid();
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execl("/proc/self/exe", "bench_tests", "--zx-child=benchProbe", told.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(probe, 0);
    std::string scratch;
    pid_t started = -1;
    const bool ready = zx::test::waitUntil([&] { return fs::exists(told); }, kLoadedMachineMs);
    if (ready) {
        std::ifstream in(told);
        in >> scratch >> started;
    }
    if (!ready || scratch.empty() || started <= 0) {
        int status = 0;
        const bool ended = ::waitpid(probe, &status, WNOHANG) == probe;
        if (!ended) {
            ::kill(-probe, SIGKILL);
            ::waitpid(probe, &status, 0);
        }
        FAIL() << "the probe did not start (" << (ended ? "it ended, status " + std::to_string(status) : "it hung")
               << "): " << zx::test::readFile(said);
    }
    ASSERT_TRUE(fs::exists(scratch + "/data.bin"));
    ASSERT_TRUE(running(started));

    ASSERT_EQ(::kill(-probe, c.sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;

    EXPECT_TRUE(zx::test::waitUntil([&] { return !fs::exists(scratch) && !running(started); }, kLoadedMachineMs))
        << scratch << (fs::exists(scratch) ? " is still there" : " is gone") << "; process " << started
        << (running(started) ? " still runs" : " ended");
    const std::string expected = std::string(c.said) + ": ended 1 process it had started and removed " + scratch;
    EXPECT_TRUE(zx::test::waitUntil([&] { return zx::test::readFile(said).find(expected) != std::string::npos; },
                                    kLoadedMachineMs))
        << "said: " << zx::test::readFile(said);
    if (running(started)) ::kill(started, SIGKILL);
}

// Sound: the program goes on only once its keeper has left its process
// group, so a signal to the group from then on never ends the keeper (it
// was seen to end the keeper before its first step on a loaded machine, and
// nothing was cleaned).
TEST(BenchKeeper, TheProgramGoesOnOnceItsKeeperHasLeftItsGroup) {
    EXPECT_EQ(zx::test::runChild("keeperOutOfTheGroup", {}, kLoadedMachineMs), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, BenchCleanup,
                         ::testing::Values(GroupSignal{SIGKILL, "ended without cleaning up after itself"},
                                           GroupSignal{SIGTERM, "interrupted by SIGTERM"}),
                         [](const auto& info) { return info.param.sig == SIGKILL ? "Kill" : "Term"; });

}  // namespace
