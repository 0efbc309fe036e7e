#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "methodpad/ui/TuneProgram.h"
#include "platform/testkit/testkit.h"

namespace {

pid_t start(const std::string& program, bool ignoreTerm) {
    pid_t pid = fork();
    if (pid == 0) {
        if (ignoreTerm) signal(SIGTERM, SIG_IGN);
        execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits (at most 10 s) until the child runs the program named name.
bool runs(pid_t pid, const std::string& name) {
    return zx::test::waitUntil(
        [&] { return zx::test::readFile("/proc/" + std::to_string(pid) + "/comm") == name + "\n"; }, 10000);
}

// Whether the child ended (within 10 s), and by which signal.
int endedBy(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        usleep(10000);
    }
    return 0;
}

}  // namespace

// The tune program is asked to close (SIGTERM) and ended only when it does
// not; other programs keep running.
TEST(TuneProgram, AskedToCloseThenEnded) {
    zx::test::TempDir dir;
    const std::string tune = dir.path() + "/velorin", other = dir.path() + "/velorinx";
    std::filesystem::copy_file("/bin/sleep", tune);
    std::filesystem::copy_file("/bin/sleep", other);
    const pid_t polite = start(tune, false), stubborn = start(tune, true), bystander = start(other, false);
    // Each has reached its exec (a loaded machine can take a while).
    ASSERT_TRUE(runs(polite, "velorin") && runs(stubborn, "velorin") && runs(bystander, "velorinx"));

    TerminateProcessesByName("Velorin.exe", 300);
    EXPECT_EQ(endedBy(polite), SIGTERM);
    EXPECT_EQ(endedBy(stubborn), SIGKILL);
    EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0);  // still running
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}
