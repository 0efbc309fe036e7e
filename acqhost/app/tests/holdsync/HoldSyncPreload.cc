// A disk that holds a sync, for the tests, inside the process it is
// preloaded into (LD_PRELOAD): with ZORVEX_TEST_HOLD_SYNC=<marker> and
// ZORVEX_TEST_HOLD_SYNC_OF=<part of a name> in its environment, the
// process's first fsync or fdatasync of a file whose path holds that part
// makes the marker file and waits until the marker is removed, as a stalled
// disk holds the sync; then it syncs. Every other call, and everything
// without the two variables, goes to the system unchanged. Only the tests
// load it; nothing of the product does.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::atomic<bool> g_held{false};  // the one hold has been made

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool pathHolds(int fd, const char* part) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return std::strstr(path, part) != nullptr;
}

void holdIfAsked(int fd) {
    const char* marker = std::getenv("ZORVEX_TEST_HOLD_SYNC");
    const char* part = std::getenv("ZORVEX_TEST_HOLD_SYNC_OF");
    if (!marker || !*marker || !part || !*part || g_held.load() || !pathHolds(fd, part)) return;
    if (g_held.exchange(true)) return;
    const int m = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m >= 0) ::close(m);
    const timespec tick{0, 10 * 1000 * 1000};
    while (::access(marker, F_OK) == 0) ::nanosleep(&tick, nullptr);
}

}  // namespace

extern "C" {

int fsync(int fd) {
    holdIfAsked(fd);
    static auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd) {
    holdIfAsked(fd);
    static auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

}  // extern "C"
