// A benchmark program with a server process of its own: a fresh machine
// root and a private bus for the run, the server forked off (serve runs in
// the child), the benchmarks run by body in this process, then the server
// ended and the run's folder removed. The program's exit status is body's
// (1, said why, when the bus or the server did not start).
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "bench_main.h"
#include "cleanup.h"
#include "platform/bus/bus.h"
#include "scratch.h"

namespace zx::bench {

// Why a private bus did not start: dbus-daemon missing from PATH, or
// started and not listening.
inline std::string busFailure() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/dbus-daemon").c_str(), X_OK) == 0)
            return dir + "/dbus-daemon did not print its address";
    return "dbus-daemon is not installed (not found on PATH; Debian's package dbus-daemon has it)";
}

inline int runBesideServer(const std::string& name, int (*serve)(), const std::function<int()>& body) {
    cleanup::start();
    const Scratch dir("zx-bench-" + name);
    ::setenv("ZORVEX_ROOT", (dir.path() + "/root").c_str(), 1);
    int rc = 1;
    {
        zx::bus::PrivateDaemon daemon(dir.path());
        if (!daemon.ok()) {
            std::fprintf(stderr, "%s: the private bus did not start: %s\n", program_invocation_short_name,
                         busFailure().c_str());
            return 1;
        }
        ::setenv("ZORVEX_BUS_ADDRESS", daemon.address().c_str(), 1);
        const pid_t parent = ::getpid();
        const pid_t server = ::fork();
        if (server == 0) {
            cleanup::inChild(parent);
            ::_exit(serve());
        }
        if (server < 0) {
            std::fprintf(stderr, "%s: the server process could not be started: %s\n", program_invocation_short_name,
                         std::strerror(errno));
            return 1;
        }
        cleanup::adopt(server);
        rc = body();
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        cleanup::forgetProcess(server);
    }
    return rc;
}

}  // namespace zx::bench
