// A stand-in for one of the system's programs in process tests: a copy of
// a plain program that waits (sleep) under the executable name given,
// started with the environment entries given, so that what a program of the
// system sees of other processes is shown with processes of its names in
// this machine root and in others. Ended and collected with the object.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"

namespace kobjtest {

class StandIn {
public:
    // name: its executable's name ("velorin"); env: entries ("NAME=value")
    // in place of this process's (e.g. "ZORVEX_ROOT=" + another root); cwd:
    // its working folder (empty: this process's).
    explicit StandIn(const std::string& name, const std::vector<std::string>& env = {},
                     const std::string& cwd = {}) {
        namespace fs = std::filesystem;
        // Open to every user, so a test may run it as another one.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        file_ = dir_.path() + "/" + name;
        std::error_code ec;
        fs::copy_file("/bin/sleep", file_, ec);
        if (ec) return;
        std::vector<std::string> argv = {file_, "600"};
        if (!cwd.empty()) argv = {"/usr/bin/env", "-C", cwd, file_, "600"};
        pid_ = zx::startProgram(argv, env, dir_.path() + "/output.log");
        // Running once its exec is done, its environment in place (a loaded
        // machine can take a while).
        running_ = pid_ > 0 && zx::test::waitUntil(
                                   [&] {
                                       const std::string proc = "/proc/" + std::to_string(pid_);
                                       std::error_code e;
                                       return fs::equivalent(fs::read_symlink(proc + "/exe", e), file_, e) &&
                                              !zx::test::readFile(proc + "/environ").empty();
                                   },
                                   30000);
    }
    ~StandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int pid() const { return pid_; }
    bool running() const { return running_; }
    const std::string& file() const { return file_; }

private:
    zx::test::TempDir dir_;
    std::string file_;
    int pid_ = -1;
    bool running_ = false;
};

}  // namespace kobjtest
