#include "platform/kobj/kobj.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/base/paths.h"

namespace zx {

std::string kernelObjectPath(std::string_view name, std::string_view kind) {
    if (name.empty()) return {};
    std::string rel;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('\\', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." ||
            part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos)
            return {};
        if (!rel.empty()) rel += '/';
        rel += part;
        start = end + 1;
    }
    return runDir() + "/" + rel + "." + std::string(kind);
}

namespace {

// Open-file-description locks on byte 0: every holder keeps a read lock;
// whoever gets the write lock is alone with the file.
bool lockFile(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool samePathInode(int fd, const std::string& path) {
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the object's file with a read lock held, mapped with size bytes.
// fresh: the caller must initialise the (zeroed) contents; the file is then
// still write-locked and finishOpen() downgrades the lock.
struct OpenedFile {
    int fd = -1;
    void* data = nullptr;
    bool fresh = false;
};

OpenedFile openObjectFile(std::string_view name, std::string_view kind, size_t size,
                          OpenMode mode) {
    OpenedFile out;
    const std::string path = kernelObjectPath(name, kind);
    if (path.empty()) return out;
    if (mode == OpenMode::OpenOrCreate) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        int flags = O_RDWR | O_CLOEXEC;
        if (mode == OpenMode::OpenOrCreate) flags |= O_CREAT;
        int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0) return out;
        bool fresh = false;
        if (lockFile(fd, F_WRLCK, false)) {
            // Nobody holds this file: it is new or left behind.
            if (!samePathInode(fd, path)) {
                ::close(fd);
                continue;
            }
            if (mode == OpenMode::OpenExisting) {
                ::unlink(path.c_str());
                ::close(fd);
                return out;
            }
            if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                ::close(fd);
                return out;
            }
            fresh = true;
        } else {
            // Others hold it; wait for a read lock (an initialising creator
            // holds the write lock until the contents are ready).
            if (!lockFile(fd, F_RDLCK, true)) {
                ::close(fd);
                return out;
            }
            if (!samePathInode(fd, path)) {
                ::close(fd);
                continue;
            }
            struct stat st {};
            if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
                ::close(fd);
                return out;
            }
        }
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return out;
        }
        out.fd = fd;
        out.data = p;
        out.fresh = fresh;
        return out;
    }
    return out;
}

void finishOpen(OpenedFile& f) {
    if (f.fresh) lockFile(f.fd, F_RDLCK, true);  // atomic downgrade
}

void closeObjectFile(int fd, void* data, size_t size) {
    if (data) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
}

timespec deadlineAfter(uint32_t ms) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool initRobustMutex(pthread_mutex_t* m, bool recursive) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return false;
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (recursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0;
}

// Locks m within timeoutMs; an owner that died hands it over consistent.
WaitResult lockRobust(pthread_mutex_t* m, uint32_t timeoutMs) {
    int rc;
    if (timeoutMs == kInfinite) {
        rc = pthread_mutex_lock(m);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(m);
    } else {
        timespec ts = deadlineAfter(timeoutMs);
        rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
    }
    switch (rc) {
        case 0:
            return WaitResult::Signaled;
        case EOWNERDEAD:
            pthread_mutex_consistent(m);
            return WaitResult::Abandoned;
        case EBUSY:
        case ETIMEDOUT:
            return WaitResult::Timeout;
        default:
            return WaitResult::Failed;
    }
}

}  // namespace

// ---- mapping ---------------------------------------------------------------

std::unique_ptr<NamedMapping> NamedMapping::open(std::string_view name, size_t size, OpenMode mode,
                                                 bool* created) {
    if (created) *created = false;
    if (size == 0) return nullptr;
    OpenedFile f = openObjectFile(name, "map", size, mode);
    if (f.fd < 0) return nullptr;
    finishOpen(f);
    std::unique_ptr<NamedMapping> m(new NamedMapping);
    m->fd_ = f.fd;
    m->data_ = f.data;
    m->size_ = size;
    if (created) *created = f.fresh;
    return m;
}

NamedMapping::~NamedMapping() { closeObjectFile(fd_, data_, size_); }

// ---- mutex -----------------------------------------------------------------

struct NamedMutex::Shared {
    pthread_mutex_t mutex;
};

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name, OpenMode mode, bool* created) {
    if (created) *created = false;
    OpenedFile f = openObjectFile(name, "mtx", sizeof(Shared), mode);
    if (f.fd < 0) return nullptr;
    auto* shared = static_cast<Shared*>(f.data);
    if (f.fresh && !initRobustMutex(&shared->mutex, true)) {
        closeObjectFile(f.fd, f.data, sizeof(Shared));
        return nullptr;
    }
    finishOpen(f);
    std::unique_ptr<NamedMutex> m(new NamedMutex);
    m->fd_ = f.fd;
    m->shared_ = shared;
    if (created) *created = f.fresh;
    return m;
}

NamedMutex::~NamedMutex() {
    const int32_t owner = owner_.load();
    if (owner != 0 && owner == static_cast<int32_t>(::gettid())) {
        // Held by the closing thread: released, never unmapped while held.
        while (depth_-- > 0) pthread_mutex_unlock(&shared_->mutex);
    } else if (owner != 0 && ::tgkill(::getpid(), owner, 0) == 0) {
        // Held by another thread that still runs: the mutex stays mapped
        // (and its file open) for the life of the process, so that the
        // thread's robust list stays valid and the mutex is abandoned to the
        // next waiter when the thread ends.
        return;
    }
    closeObjectFile(fd_, shared_, sizeof(Shared));
}

WaitResult NamedMutex::wait(uint32_t timeoutMs) {
    WaitResult r = lockRobust(&shared_->mutex, timeoutMs);
    if (r == WaitResult::Signaled || r == WaitResult::Abandoned) {
        const int32_t me = static_cast<int32_t>(::gettid());
        if (r == WaitResult::Signaled && owner_.load() == me) {
            ++depth_;
        } else {
            depth_ = 1;
            owner_.store(me);
        }
    }
    return r;
}

bool NamedMutex::release() {
    // Only the thread that holds the mutex through this handle unlocks it:
    // an unlock by any other thread is a misuse of the mutex, not a way to
    // learn who holds it. The bookkeeping changes while the mutex is still
    // held: once unlocked, another thread may take it through this handle.
    const int32_t me = static_cast<int32_t>(::gettid());
    if (owner_.load() != me || depth_ <= 0) return false;
    if (--depth_ == 0) owner_.store(0);
    if (pthread_mutex_unlock(&shared_->mutex) == 0) return true;
    if (depth_++ == 0) owner_.store(me);
    return false;
}

// ---- event -----------------------------------------------------------------

struct NamedEvent::Shared {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t signaled;
    int32_t manualReset;
};

std::unique_ptr<NamedEvent> NamedEvent::open(std::string_view name, OpenMode mode, bool manualReset,
                                             bool initialState, bool* created) {
    if (created) *created = false;
    OpenedFile f = openObjectFile(name, "evt", sizeof(Shared), mode);
    if (f.fd < 0) return nullptr;
    auto* shared = static_cast<Shared*>(f.data);
    if (f.fresh) {
        bool ok = initRobustMutex(&shared->mutex, false);
        pthread_condattr_t ca;
        ok = ok && pthread_condattr_init(&ca) == 0;
        if (ok) {
            pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
            pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
            ok = pthread_cond_init(&shared->cond, &ca) == 0;
            pthread_condattr_destroy(&ca);
        }
        if (!ok) {
            closeObjectFile(f.fd, f.data, sizeof(Shared));
            return nullptr;
        }
        shared->signaled = initialState ? 1 : 0;
        shared->manualReset = manualReset ? 1 : 0;
    }
    finishOpen(f);
    std::unique_ptr<NamedEvent> e(new NamedEvent);
    e->fd_ = f.fd;
    e->shared_ = shared;
    if (created) *created = f.fresh;
    return e;
}

NamedEvent::~NamedEvent() { closeObjectFile(fd_, shared_, sizeof(Shared)); }

bool NamedEvent::set() {
    WaitResult r = lockRobust(&shared_->mutex, kInfinite);
    if (r == WaitResult::Failed) return false;
    shared_->signaled = 1;
    if (shared_->manualReset)
        pthread_cond_broadcast(&shared_->cond);
    else
        pthread_cond_signal(&shared_->cond);
    pthread_mutex_unlock(&shared_->mutex);
    return true;
}

bool NamedEvent::reset() {
    WaitResult r = lockRobust(&shared_->mutex, kInfinite);
    if (r == WaitResult::Failed) return false;
    shared_->signaled = 0;
    pthread_mutex_unlock(&shared_->mutex);
    return true;
}

WaitResult NamedEvent::wait(uint32_t timeoutMs) {
    const timespec deadline = deadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
    // The event's own lock is held only for a few instructions by anyone,
    // so it is waited for whatever the time-out: a set event answers
    // "signaled" even to a zero time-out that meets another thread in it.
    WaitResult r = lockRobust(&shared_->mutex, kInfinite);
    if (r == WaitResult::Failed) return r;
    WaitResult result = WaitResult::Signaled;
    while (!shared_->signaled) {
        if (timeoutMs == 0) {
            result = WaitResult::Timeout;
            break;
        }
        int rc = timeoutMs == kInfinite
                     ? pthread_cond_wait(&shared_->cond, &shared_->mutex)
                     : pthread_cond_timedwait(&shared_->cond, &shared_->mutex, &deadline);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&shared_->mutex);
        } else if (rc == ETIMEDOUT) {
            if (!shared_->signaled) result = WaitResult::Timeout;
            break;
        } else if (rc != 0) {
            result = WaitResult::Failed;
            break;
        }
    }
    if (result == WaitResult::Signaled && !shared_->manualReset) shared_->signaled = 0;
    pthread_mutex_unlock(&shared_->mutex);
    return result;
}

}  // namespace zx
