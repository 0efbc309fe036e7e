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
// A server is held 60 s at most; without the gate's variables nothing is
// held.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

struct sd_bus;

namespace {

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

}  // namespace

extern "C" int sd_bus_request_name(sd_bus* bus, const char* name, uint64_t flags) {
    using Real = int (*)(sd_bus*, const char*, uint64_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sd_bus_request_name"));
    static std::once_flag once;
    std::call_once(once, waitAtGate);
    return real ? real(bus, name, flags) : -38;  // -ENOSYS
}
