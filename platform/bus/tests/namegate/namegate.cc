// For tests only: a gate before the bus names. Preloaded (LD_PRELOAD) into
// the servers that a test's clients start by activation, it holds each of
// them right before it takes its first bus name until as many servers as
// the gate counts have come to that point; then all of them go on at once.
// So the moment at which several servers started for clients at the same
// time race for the names is reached for certain.
//
//   ZORVEX_TEST_NAME_GATE        a folder; each server that arrives leaves
//                                a file there named by its pid
//   ZORVEX_TEST_NAME_GATE_COUNT  how many must have arrived (a server that
//                                comes after that goes on at once)
//
// And a hold after the names: a server whose environment has
//
//   ZORVEX_TEST_HOLD_AFTER_NAMES  a folder
//
// is held right after it has given up the last of the bus names it took (as
// it ends), until the folder holds a file "go"; it leaves a file "released"
// there (its pid) as it comes to that point.
//
// And two holds at the moments a client's call may still reach a server
// that is about to give its names up: a server whose environment has
//
//   ZORVEX_TEST_HOLD_BEFORE_RELEASE    a folder
//
// is held right before it gives up the first of its names (as it ends or
// stops), and one whose environment has
//
//   ZORVEX_TEST_HOLD_AFTER_FIRST_NAME  a folder
//
// right after it took the first of its names (before it asks for the
// next one), each until the folder holds a file "go"; it leaves a file
// "held" there (its pid) as it comes to that point.
//
// A server is held 60 s at most; without these variables nothing is held.
//
// And a client's bound: a program whose environment has
//
//   ZORVEX_TEST_ACTIVATION_MS  milliseconds
//
// waits that long for a server it starts by activation to take its names
// (the bus's own bound is the one for users; on a loaded machine, or with
// servers held at the gate, a test's programs may need more).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/bus/bus.h"

struct sd_bus;

namespace {

// The names this process took, and gave up again.
std::atomic<int> taken{0}, released{0};

int arrived(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

void waitAtGate() {
    const char* folder = std::getenv("ZORVEX_TEST_NAME_GATE");
    const char* count = std::getenv("ZORVEX_TEST_NAME_GATE_COUNT");
    if (!folder || !*folder || !count) return;
    const int wanted = std::atoi(count);
    const std::string mine = std::string(folder) + "/" + std::to_string(::getpid());
    const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    for (int waited = 0; waited < 60000 && arrived(folder) < wanted; waited += 2) ::usleep(2000);
}

// Holds the process at a point named by the variable, when its
// environment has it: the file mark (its pid) is left in the variable's
// folder, then the process waits for a file "go" there.
void holdAt(const char* variable, const char* mark) {
    const char* folder = std::getenv(variable);
    if (!folder || !*folder) return;
    const std::string marked = std::string(folder) + "/" + mark, go = std::string(folder) + "/go";
    if (FILE* f = std::fopen((marked + ".part").c_str(), "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
        std::rename((marked + ".part").c_str(), marked.c_str());
    }
    for (int waited = 0; waited < 60000 && ::access(go.c_str(), F_OK) != 0; waited += 2) ::usleep(2000);
}

void holdAfterNames() { holdAt("ZORVEX_TEST_HOLD_AFTER_NAMES", "released"); }

[[gnu::constructor]] void takeActivationBound() {
    const char* ms = std::getenv("ZORVEX_TEST_ACTIVATION_MS");
    if (ms && *ms) zx::bus::setActivationTimeout(std::atoi(ms));
}

}  // namespace

extern "C" int sd_bus_release_name(sd_bus* bus, const char* name) {
    using Real = int (*)(sd_bus*, const char*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sd_bus_release_name"));
    static std::once_flag before;
    std::call_once(before, [] { holdAt("ZORVEX_TEST_HOLD_BEFORE_RELEASE", "held"); });
    const int rc = real ? real(bus, name) : -38;  // -ENOSYS
    if (rc >= 0 && ++released == taken) {
        static std::once_flag once;
        std::call_once(once, holdAfterNames);
    }
    return rc;
}

extern "C" int sd_bus_request_name(sd_bus* bus, const char* name, uint64_t flags) {
    using Real = int (*)(sd_bus*, const char*, uint64_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sd_bus_request_name"));
    static std::once_flag once;
    std::call_once(once, waitAtGate);
    const int rc = real ? real(bus, name, flags) : -38;  // -ENOSYS
    if (rc >= 0 && ++taken == 1) holdAt("ZORVEX_TEST_HOLD_AFTER_FIRST_NAME", "held");
    return rc;
}
