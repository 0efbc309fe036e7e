// A disk that holds a file's open, for the tests, inside the process it is
// preloaded into (LD_PRELOAD), as a slow network share holds it: with
// ZORVEX_TEST_HOLD_OPEN=<folder> and ZORVEX_TEST_HOLD_OPEN_OF=<part>[:<part>...]
// in its environment, while the file "<folder>/hold-<n>" exists every open
// of a file whose path holds the n-th part (from 0) makes "<folder>/held-<n>"
// and waits until "hold-<n>" is removed; then it opens. The test arms a hold
// by making hold-<n>, knows that an open waits once held-<n> is there, and
// lets the disk go by removing hold-<n>; while an open waits there is also
// "<folder>/waiting-<n>-<thread>", so that the test can count them. With
// ZORVEX_TEST_HOLD_RENAME_OF=<part>[:<part>...] renames onto a file whose
// path holds the n-th part of that list are held the same way, by
// "hold-rename-<n>", "held-rename-<n>" and "waiting-rename-<n>-<thread>".
// With ZORVEX_TEST_HOLD_SYNC_OF=<part>[:<part>...] the syncs (fsync,
// fdatasync) of a file or folder whose path holds the n-th part are held so
// ("hold-sync-<n>", ...), and with ZORVEX_TEST_HOLD_UNLINK_OF the removals
// of a file whose path (as given) holds it ("hold-unlink-<n>", ...). A part
// that ends with '$' matches only the end of a path. Every other call, and
// everything without the variables, goes to the system unchanged. Only the
// tests load it; nothing of the product does.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

thread_local bool t_inHold = false;  // the hold's own opens go through

void mark(const std::string& file) {
    static auto realOpen = next<int (*)(const char*, int, ...)>("open");
    const int m = realOpen(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m >= 0) ::close(m);
}

// The opens held in this process wait for their hold's removal together:
// one thread looks for the hold files every 10 ms while any is waited for,
// and wakes the waiters once one has gone, so that a thousand held opens
// cost the machine no more than one.
struct Waits {
    std::mutex lock;
    std::condition_variable gone;
    std::map<std::string, int> holds;  // the hold files waited for, and how many wait for each
    bool looking = false;
};

Waits& waits() {
    static Waits* w = new Waits;  // never destroyed: a waiter may outlive the exit
    return *w;
}

void look() {
    Waits& w = waits();
    std::unique_lock lk(w.lock);
    while (!w.holds.empty()) {
        lk.unlock();
        const timespec tick{0, 10 * 1000 * 1000};
        ::nanosleep(&tick, nullptr);
        lk.lock();
        for (const auto& [hold, count] : w.holds)
            if (::access(hold.c_str(), F_OK) != 0) {
                w.gone.notify_all();
                break;
            }
    }
    w.looking = false;
}

void waitWhileThere(const std::string& hold) {
    Waits& w = waits();
    std::unique_lock lk(w.lock);
    ++w.holds[hold];
    if (!w.looking) {
        w.looking = true;
        std::thread(look).detach();
    }
    w.gone.wait(lk, [&] { return ::access(hold.c_str(), F_OK) != 0; });
    if (--w.holds[hold] == 0) w.holds.erase(hold);
}

// kind: "" for opens, "rename-" for renames.
void holdIfAsked(const char* path, const char* partsVariable = "ZORVEX_TEST_HOLD_OPEN_OF", const char* kind = "") {
    const char* folder = std::getenv("ZORVEX_TEST_HOLD_OPEN");
    const char* parts = std::getenv(partsVariable);
    if (t_inHold || !path || !folder || !*folder || !parts || !*parts) return;
    t_inHold = true;
    int n = 0;
    for (const char* p = parts; *p; ++n) {
        const char* end = std::strchr(p, ':');
        std::string part(p, end ? size_t(end - p) : std::strlen(p));
        p = end ? end + 1 : p + part.size();
        const bool atEnd = !part.empty() && part.back() == '$';
        if (atEnd) part.pop_back();
        if (part.empty() || !std::strstr(path, part.c_str())) continue;
        const size_t length = std::strlen(path);
        if (atEnd && (length < part.size() || part != path + length - part.size())) continue;
        const std::string name = std::string(kind) + std::to_string(n);
        const std::string hold = std::string(folder) + "/hold-" + name;
        if (::access(hold.c_str(), F_OK) != 0) continue;
        const std::string waiting = std::string(folder) + "/waiting-" + name + "-" + std::to_string(::gettid());
        mark(waiting);
        mark(std::string(folder) + "/held-" + name);
        waitWhileThere(hold);
        ::unlink(waiting.c_str());
    }
    t_inHold = false;
}

void holdRenameIfAsked(const char* to) { holdIfAsked(to, "ZORVEX_TEST_HOLD_RENAME_OF", "rename-"); }

void holdUnlinkIfAsked(const char* path) { holdIfAsked(path, "ZORVEX_TEST_HOLD_UNLINK_OF", "unlink-"); }

void holdSyncIfAsked(int fd) {
    if (t_inHold || !std::getenv("ZORVEX_TEST_HOLD_SYNC_OF")) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    holdIfAsked(path, "ZORVEX_TEST_HOLD_SYNC_OF", "sync-");
}

mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    holdIfAsked(path);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    holdIfAsked(path);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    holdIfAsked(path);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(dir, path, flags, mode);
}

int rename(const char* from, const char* to) {
    holdRenameIfAsked(to);
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    holdRenameIfAsked(to);
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(fromDir, from, toDir, to);
}

int unlink(const char* path) {
    holdUnlinkIfAsked(path);
    static auto real = next<int (*)(const char*)>("unlink");
    return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
    holdUnlinkIfAsked(path);
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return real(dir, path, flags);
}

int fsync(int fd) {
    holdSyncIfAsked(fd);
    static auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd) {
    holdSyncIfAsked(fd);
    static auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

FILE* fopen(const char* path, const char* how) {
    holdIfAsked(path);
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, how);
}

FILE* fopen64(const char* path, const char* how) {
    holdIfAsked(path);
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return real(path, how);
}

}  // extern "C"
