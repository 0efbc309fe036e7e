// A full disk for the tests, inside the process it is preloaded into
// (LD_PRELOAD): with ZORVEX_TEST_FULL_FOLDER=<folder> and
// ZORVEX_TEST_FULL_BYTES=<n> in its environment, n bytes in all reach the
// files in that folder (and below it), and every write after them is
// refused as a full disk refuses it (ENOSPC), whole. Writes elsewhere, and
// everything without the two variables, go to the system unchanged.
// And a disk that stalls the syncs of one file: with
// ZORVEX_TEST_HOLD_SYNC=<marker> and ZORVEX_TEST_HOLD_SYNC_NAME=<name>,
// every sync (fsync, fdatasync) of a file whose name begins with <name>
// (a raw file, its log) waits while the file <marker> is there (600 s at
// most); while one waits, <marker>.held is there. Only the tests load it;
// nothing of the product does.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The folder and the bytes left, read from the environment on first use
// (a write may come before any initialiser of this library has run).
struct Budget {
    char folder[4096] = {};
    size_t length = 0;
    std::atomic<long long> left{-1};  // -1: no budget
    Budget() {
        const char* f = std::getenv("ZORVEX_TEST_FULL_FOLDER");
        const char* bytes = std::getenv("ZORVEX_TEST_FULL_BYTES");
        if (!f || !*f || !bytes || !*bytes || std::strlen(f) >= sizeof folder) return;
        std::strcpy(folder, f);
        length = std::strlen(folder);
        while (length > 1 && folder[length - 1] == '/') folder[--length] = '\0';
        left = std::atoll(bytes);
    }
};

Budget& budget() {
    static Budget b;
    return b;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool inFolder(const Budget& b, int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return std::strncmp(path, b.folder, b.length) == 0 && (path[b.length] == '/' || path[b.length] == '\0');
}

// Takes count bytes of the budget for a write to fd; false (errno ENOSPC)
// when they do not fit.
bool fits(int fd, long long count) {
    Budget& b = budget();
    if (b.left.load() < 0 || count <= 0 || !inFolder(b, fd)) return true;
    long long left = b.left.load();
    do {
        if (count > left) {
            b.left = 0;
            errno = ENOSPC;
            return false;
        }
    } while (!b.left.compare_exchange_weak(left, left - count));
    return true;
}

long long total(const struct iovec* iov, int count) {
    long long n = 0;
    for (int i = 0; i < count; ++i) n += static_cast<long long>(iov[i].iov_len);
    return n;
}

// The stalled syncs: the marker and the name, read from the environment
// on first use.
struct HeldSyncs {
    char marker[4096] = {};
    char name[256] = {};
    std::atomic<int> waiting{0};
    HeldSyncs() {
        const char* m = std::getenv("ZORVEX_TEST_HOLD_SYNC");
        const char* n = std::getenv("ZORVEX_TEST_HOLD_SYNC_NAME");
        if (!m || !*m || !n || !*n || std::strlen(m) + 6 >= sizeof marker ||
            std::strlen(n) >= sizeof name)
            return;
        std::strcpy(marker, m);
        std::strcpy(name, n);
    }
};

HeldSyncs& heldSyncs() {
    static HeldSyncs h;
    return h;
}

// Waits while the marker is there when fd is a file of the held name.
void holdSync(int fd) {
    HeldSyncs& h = heldSyncs();
    if (!h.name[0] || ::access(h.marker, F_OK) != 0) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (std::strncmp(base, h.name, std::strlen(h.name)) != 0) return;
    char held[4096 + 8];
    std::snprintf(held, sizeof held, "%s.held", h.marker);
    if (h.waiting.fetch_add(1) == 0) {
        const int f = ::open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f >= 0) ::close(f);
    }
    for (int waited = 0; waited < 600000 && ::access(h.marker, F_OK) == 0; waited += 5)
        ::usleep(5000);
    if (h.waiting.fetch_sub(1) == 1) ::unlink(held);
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    holdSync(fd);
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    holdSync(fd);
    return real(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (!fits(fd, static_cast<long long>(count))) return -1;
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (!fits(fd, static_cast<long long>(count))) return -1;
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (!fits(fd, static_cast<long long>(count))) return -1;
    return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (!fits(fd, total(iov, iovcnt))) return -1;
    return real(fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    if (!fits(fd, total(iov, iovcnt))) return -1;
    return real(fd, iov, iovcnt, offset);
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
    static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    if (!fits(fd, static_cast<long long>(len))) return -1;
    return real(fd, mode, offset, len);
}

int posix_fallocate(int fd, off_t offset, off_t len) {
    static auto real = next<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (!fits(fd, static_cast<long long>(len))) return ENOSPC;  // answers its error
    return real(fd, offset, len);
}

}  // extern "C"
