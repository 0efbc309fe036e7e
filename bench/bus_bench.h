// A benchmark program with a server process of its own: a fresh machine
// root and a private bus for the run, the server forked off (serve runs in
// the child), the benchmarks run by body in this process, then the server
// ended and the run's folder removed. The program's exit status is body's
// (1 when the bus did not start).
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_main.h"
#include "platform/bus/bus.h"
#include "scratch.h"

namespace zx::bench {

inline int runBesideServer(const std::string& name, int (*serve)(), const std::function<int()>& body) {
    const Scratch dir("zx-bench-" + name);
    ::setenv("ZORVEX_ROOT", (dir.path() + "/root").c_str(), 1);
    int rc = 1;
    {
        zx::bus::PrivateDaemon daemon(dir.path());
        if (daemon.ok()) {
            ::setenv("ZORVEX_BUS_ADDRESS", daemon.address().c_str(), 1);
            const pid_t server = ::fork();
            if (server == 0) ::_exit(serve());
            rc = body();
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }
    return rc;
}

}  // namespace zx::bench
