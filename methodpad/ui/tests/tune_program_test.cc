#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "methodpad/ui/TuneProgram.h"
#include "platform/testkit/testkit.h"

namespace {

// Starts program; root, when given, is the machine root it runs in.
pid_t start(const std::string& program, bool ignoreTerm, const std::string& root = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (ignoreTerm) signal(SIGTERM, SIG_IGN);
        if (!root.empty()) setenv("ZORVEX_ROOT", root.c_str(), 1);
        execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits (at most 10 s) until the child runs the program named name (as far
// as the kernel keeps a process's name) and its environment is in place: the
// kernel names the process a moment before it lays out the new program's
// environment, and a process whose environment cannot be read yet belongs
// to no machine root.
bool runs(pid_t pid, const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(pid);
    return zx::test::waitUntil(
        [&] {
            return zx::test::readFile(dir + "/comm") == name.substr(0, 15) + "\n" &&
                   zx::test::readFile(dir + "/environ").find("ZORVEX_ROOT=") != std::string::npos;
        },
        10000);
}

// Whether the child ended (within 10 s), and by which signal; 0 while it
// runs.
int endedBy(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        usleep(10000);
    }
    return 0;
}

// Two programs named name in this machine root, one that closes when asked
// and one that does not, a bystander whose name only begins with it, and a
// program of that name in another machine root; asked is the name the
// product ends them by. What went wrong, empty when nothing did.
std::string askThenEnd(const std::string& name, const std::string& asked) {
    zx::test::TempRoot root;
    zx::test::TempDir dir, otherRoot;
    const std::string tune = dir.path() + "/" + name, other = dir.path() + "/" + name + "x";
    std::filesystem::copy_file("/bin/sleep", tune);
    std::filesystem::copy_file("/bin/sleep", other);
    const pid_t polite = start(tune, false), stubborn = start(tune, true), bystander = start(other, false),
                foreign = start(tune, false, otherRoot.path());
    std::vector<pid_t> running;  // started and not yet collected
    for (pid_t pid : {polite, stubborn, bystander, foreign})
        if (pid > 0) running.push_back(pid);
    const auto collected = [&](pid_t pid) { std::erase(running, pid); };

    std::string failure;
    // Each has reached its exec (a loaded machine can take a while).
    if (running.size() != 4 || !runs(polite, name) || !runs(stubborn, name) || !runs(bystander, name + "x") ||
        !runs(foreign, name)) {
        failure = "the programs did not start";
    } else {
        TerminateProcessesByName(asked, 300);
        const int politeEnd = endedBy(polite), stubbornEnd = endedBy(stubborn);
        if (politeEnd) collected(polite);
        if (stubbornEnd) collected(stubborn);
        if (politeEnd != SIGTERM) failure += "the program that closes ended by " + std::to_string(politeEnd) + "; ";
        if (stubbornEnd != SIGKILL) failure += "the program that stays ended by " + std::to_string(stubbornEnd) + "; ";
        if (waitpid(bystander, nullptr, WNOHANG) != 0) {
            collected(bystander);
            failure += "the bystander did not keep running; ";
        }
        // Mended: the tune program of another machine root is not ended.
        if (waitpid(foreign, nullptr, WNOHANG) != 0) {
            collected(foreign);
            failure += "the program of another machine root did not keep running";
        }
    }
    for (pid_t pid : running) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return failure;
}

// Whether this machine gives an unprivileged process a process namespace
// of its own, with its own view of the processes.
bool ownProcessNamespaces() {
    return zx::test::runCommand("unshare -rpf --mount-proc true >/dev/null 2>&1") == 0;
}

}  // namespace

// Run in a process namespace of its own: there the product's names end
// only what this test started.
ZX_CHILD_MAIN(tuneProgramsAskedThenEnded) {
    const std::string failure = askThenEnd("velorin", "Velorin.exe");
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    return failure.empty() ? 0 : 1;
}

// The tune program is asked to close (SIGTERM) and ended only when it does
// not; other programs, and the tune program of another machine root, keep
// running. Ending by name reaches every process of
// that name the test can see: the test sees only the processes it started
// (a process namespace of its own), or, where the machine gives it none,
// ends programs of a name of its own, so a tune program the user (or another
// test) runs is never touched.
TEST(TuneProgram, AskedToCloseThenEnded) {
    if (ownProcessNamespaces()) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string output;
        EXPECT_EQ(zx::test::runCommand("unshare -rpf --mount-proc '" + self +
                                           "' --zx-child=tuneProgramsAskedThenEnded 2>&1",
                                       &output),
                  0)
            << output;
    } else {
        const std::string own = "zxtune" + std::to_string(getpid());
        EXPECT_EQ(askThenEnd(own, own + ".exe"), "");
    }
}
