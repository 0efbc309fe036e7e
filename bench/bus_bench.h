// A benchmark program with a server process of its own: a fresh machine
// root and a private bus for the run, the server forked off (serve runs in
// the child), the benchmarks run by body in this process, then the server
// ended and the run's folder removed.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/bus/bus.h"

namespace zx::bench {

inline int runBesideServer(const std::string& name, int (*serve)(), const std::function<int()>& body) {
    const auto dir = std::filesystem::temp_directory_path() / ("zx-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("ZORVEX_ROOT", (dir / "root").c_str(), 1);
    int rc = 1;
    {
        zx::bus::PrivateDaemon daemon(dir.string());
        if (daemon.ok()) {
            ::setenv("ZORVEX_BUS_ADDRESS", daemon.address().c_str(), 1);
            const pid_t server = ::fork();
            if (server == 0) ::_exit(serve());
            rc = body();
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}

// The benchmarks given on the command line.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zx::bench
