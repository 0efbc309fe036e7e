/*
 * Emulates Windows named pipes with Unix stream sockets, one socket file per pipe name. Servers of
 * one name in a process share a listening socket, and each accepts its own client from it;
 * CreateFile connects to that socket or hands other names to a registered opener. A transfer is
 * first tried without blocking; what cannot finish is either left in a slot for the end's worker
 * thread or waited for on the caller's thread. The handle calls at the bottom look up the object,
 * run one method on it and drop the reference.
 */
#include "platform/pipe/pipe.h"

#include "platform/pipe/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/base/paths.h"
#include "platform/base/sockaddr.h"
#include "platform/base/text.h"

namespace zx::pipe {

// A set but empty ZORVEX_PIPE_DIR counts as unset. The mkdir runs on each call and its result is
// ignored, as the directory usually exists already; mode 0700 limits a new one to the current
// user.
std::string pipeDir() {
    const char* env = std::getenv("ZORVEX_PIPE_DIR");
    std::string dir = env && *env ? std::string(env) : runDir() + "/pipe";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// Maps a pipe name to its socket path, or to an empty string when it is not a usable pipe name.
// For example //./PIPE/Demo becomes \\.\PIPE\Demo, folds to \\.\pipe\demo and yields demo inside
// pipeDir(). Further separators, NUL bytes and the names . and .. are refused, so the result stays
// a direct entry of that directory.
std::string pipePath(std::string_view name) {
    std::string n(name);
    for (char& c : n)
        if (c == '/') c = '\\';
    const std::string folded = foldCase(n);
    constexpr std::string_view prefix = "\\\\.\\pipe\\";
    if (folded.rfind(prefix, 0) != 0) return {};
    const std::string rest = folded.substr(prefix.size());
    if (rest.empty() || rest == "." || rest == ".." || rest.find('\\') != std::string::npos ||
        rest.find('\0') != std::string::npos)
        return {};
    return pipeDir() + "/" + rest;
}

namespace {

constexpr DWORD kErrorInvalidFunction = 1;

// The listening socket of a pipe name in this process, shared by its
// instances. A lock file beside the socket tells whether some process
// listens there, so a socket left by a process that died is replaced.
struct Listener {
    std::string path;
    int fd = -1;
    int lockFd = -1;
    DWORD maxInstances = 1;
    int instances = 0;
    ino_t inode = 0;  // of the socket file this listener made
    // The lock is let go last: while it is held, another openListener fails at its flock, so no
    // new socket can take the path between the inode check and the unlink.
    ~Listener() {
        struct stat st {};
        if (fd >= 0) {
            // Removed only while it is still ours.
            if (::stat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
            ::close(fd);
        }
        if (lockFd >= 0) ::close(lockFd);  // the lock file stays; only its lock counts
    }
};

// Guards the listener map and the instances count of every Listener.
std::mutex gListenersLock;
// Holds weak pointers, so a listener lives only as long as the pipe ends that share it; an expired
// entry is overwritten by the next openListener. The map itself is not destroyed at exit, so late
// callers can still use it.
std::map<std::string, std::weak_ptr<Listener>>& listeners() {
    static auto* m = new std::map<std::string, std::weak_ptr<Listener>>;
    return *m;
}

DWORD errnoToPipeError(int e, bool writing) {
    switch (e) {
    case EPIPE:
    case ECONNRESET:
        return writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    default:
        return writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    }
}

// A transfer left for the worker. For a write, done carries progress between rounds: if the socket
// took 6 of 10 bytes, done is 6 and the next attempt sends from buf + 6.
struct Op {
    enum Kind { Read, Write, Accept } kind;
    OVERLAPPED* ov;
    uint8_t* buf;
    DWORD len;
    DWORD done;
    msg::KernelObject* event;  // referenced, may be null
};

// One end of a pipe, server or client. m_ guards the connection state, the slots and blocked_;
// methods ending in Locked expect it to be held. Each slot holds at most one pending request of
// its kind, and only one worker serves all three.
class PipeEnd final : public FileObject {
public:
    enum State { Listening, Connected, Disconnected };

    PipeEnd() { ctl_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~PipeEnd() override {
        // The worker has to be gone before the descriptors are closed, since it polls them without
        // holding m_.
        stopWorker();
        std::lock_guard lk(m_);
        abortOpsLocked(ERROR_OPERATION_ABORTED, nullptr);
        if (fd_ >= 0) ::close(fd_);
        if (ctl_ >= 0) ::close(ctl_);
        if (listener_) {
            std::lock_guard g(gListenersLock);
            --listener_->instances;
        }
    }

    void closed() override {
        cancel(nullptr);
        stopWorker();
    }

    bool server = false;
    bool canRead = true, canWrite = true;
    bool overlapped = false;
    std::shared_ptr<Listener> listener_;

    // ------------------------------------------------------------ helpers

    void setConnected(int fd) {
        fd_ = fd;
        state_ = Connected;
    }

    // A connected socket, taking a waiting client for a listening server
    // instance; else the error for the state.
    DWORD connectedLocked() {
        if (fd_ >= 0) return 0;
        if (!server) return ERROR_PIPE_NOT_CONNECTED;
        // After disconnect a server has to pass through connect, which sets Listening again; until
        // then a waiting client is not picked up by a read or write.
        if (state_ == Disconnected) return ERROR_PIPE_NOT_CONNECTED;
        if (tryAcceptLocked()) return 0;
        return ERROR_PIPE_LISTENING;
    }

    bool tryAcceptLocked() {
        if (!listener_) return false;
        // The listening socket is non-blocking, so this returns at once when no client waits.
        // Waiting is done by the poll calls in connect and run.
        int c = ::accept4(listener_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return false;
        setConnected(c);
        return true;
    }

    // ------------------------------------------------------------ transfers

    BOOL read(void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) override {
        return transfer(Op::Read, static_cast<uint8_t*>(buffer), len, done, ov);
    }
    BOOL write(const void* buffer, DWORD len, DWORD* done, OVERLAPPED* ov) override {
        return transfer(Op::Write, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), len, done, ov);
    }
    BOOL overlappedResult(OVERLAPPED* ov, DWORD* done, BOOL wait) override { return result(ov, done, wait); }

    // Tries the transfer at once, and if that settles it, reports the result directly even for an
    // overlapped request. Otherwise an overlapped request goes into its slot and the call returns
    // ERROR_IO_PENDING, while any other request loops here until done. A read is satisfied by
    // whatever bytes have arrived; a write only by all len bytes.
    BOOL transfer(Op::Kind kind, uint8_t* buf, DWORD len, DWORD* count, OVERLAPPED* ov) {
        if (count) *count = 0;
        if ((kind == Op::Read && !canRead) || (kind == Op::Write && !canWrite)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        std::unique_lock lk(m_);
        if (DWORD e = connectedLocked()) return fail(e, ov);
        DWORD done = 0;
        DWORD err = attemptLocked(kind, buf, len, &done);
        const bool complete = err != ERROR_IO_PENDING && (kind == Op::Read || done == len || err != 0);
        if (complete) {
            if (count) *count = done;
            if (ov) finishOv(ov, err, done, nullptr);
            if (err) return fail(err, nullptr);
            return TRUE;
        }
        if (ov && overlapped) {
            std::optional<Op>& slot = kind == Op::Read ? readOp_ : writeOp_;
            if (slot) return fail(ERROR_INVALID_PARAMETER, nullptr);
            msg::KernelObject* ev = ov->hEvent ? msg::lookup(ov->hEvent) : nullptr;
            if (auto* e = dynamic_cast<msg::Event*>(ev)) e->reset();
            ov->Internal = ERROR_IO_PENDING;
            // Bytes moved by the first attempt are kept here and in the slot, so the worker
            // continues after them instead of sending them twice.
            ov->InternalHigh = done;
            slot = Op{kind, ov, buf, len, done, ev};
            startWorkerLocked();
            // The worker may be asleep in poll with a set that lacks this request; the kick makes
            // it build a new one.
            kick();
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        // A blocking transfer: wait for the socket or a cancel.
        int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Each blocked call registers an eventfd of its own, so cancel and disconnect can wake all
        // of them by writing to every entry.
        blocked_.insert(cancelFd);
        for (;;) {
            int fd = fd_;
            lk.unlock();
            pollfd p[2] = {{fd, short(kind == Op::Read ? POLLIN : POLLOUT), 0}, {cancelFd, POLLIN, 0}};
            ::poll(p, 2, -1);
            lk.lock();
            if (p[1].revents) {
                err = ERROR_OPERATION_ABORTED;
                break;
            }
            // m_ was free during the poll, so disconnect may have closed the socket meanwhile; the
            // saved descriptor must not be used without this check.
            if (fd_ != fd || fd_ < 0) {
                err = ERROR_PIPE_NOT_CONNECTED;
                break;
            }
            err = attemptLocked(kind, buf, len, &done);
            if (err != ERROR_IO_PENDING && (kind == Op::Read || done == len || err != 0)) break;
        }
        blocked_.erase(cancelFd);
        ::close(cancelFd);
        if (count) *count = done;
        if (err) return fail(err, nullptr);
        return TRUE;
    }

    // One non-blocking step. 0 with bytes moved, ERROR_IO_PENDING when the
    // socket is not ready, or the pipe error.
    DWORD attemptLocked(Op::Kind kind, uint8_t* buf, DWORD len, DWORD* done) {
        if (fd_ < 0) return ERROR_PIPE_NOT_CONNECTED;
        if (kind == Op::Read) {
            // An empty read succeeds here because a recv of 0 bytes would return 0, which below
            // means that the peer has closed.
            if (len == 0) return 0;
            for (;;) {
                ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
                if (n > 0) {
                    *done = static_cast<DWORD>(n);
                    return 0;
                }
                if (n == 0) return ERROR_BROKEN_PIPE;
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_IO_PENDING;
                return errnoToPipeError(errno, false);
            }
        }
        // Starts at *done rather than 0, so calling again with the same counter resumes a partial
        // write. MSG_NOSIGNAL turns a lost peer into an EPIPE error instead of a SIGPIPE that
        // could end the process.
        while (*done < len) {
            ssize_t n = ::send(fd_, buf + *done, len - *done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                *done += static_cast<DWORD>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_IO_PENDING;
            return errnoToPipeError(errno, true);
        }
        return 0;
    }

    // Sets the last error and returns FALSE so callers can return it directly. Callers pass null
    // for ov when the OVERLAPPED must keep its contents, as when a request has just been marked
    // pending.
    static BOOL fail(DWORD err, OVERLAPPED* ov) {
        if (ov) {
            ov->Internal = err;
            ov->InternalHigh = 0;
        }
        SetLastError(err);
        return FALSE;
    }

    // Publishes the result before signalling, so a thread woken by the event finds final values. A
    // pending request passes the event object it looked up, which is released here; an immediate
    // completion passes null and signals through the handle.
    void finishOv(OVERLAPPED* ov, DWORD err, DWORD done, msg::KernelObject* event) {
        ov->Internal = err;
        ov->InternalHigh = done;
        if (event) {
            if (auto* e = dynamic_cast<msg::Event*>(event)) e->set();
            event->release();
        } else if (ov->hEvent) {
            SetEvent(ov->hEvent);
        }
        doneCv_.notify_all();
    }

    void completeLocked(std::optional<Op>& slot, DWORD err) {
        Op op = *slot;
        slot.reset();
        finishOv(op.ov, err, op.done, op.event);
    }

    // Waits for a client, and also reopens a server after disconnect. A client that is already
    // there is reported as FALSE with ERROR_PIPE_CONNECTED, which callers must treat as connected;
    // TRUE is returned only after a blocking wait.
    BOOL connect(OVERLAPPED* ov) {
        if (!server) return fail(kErrorInvalidFunction, nullptr);
        std::unique_lock lk(m_);
        if (fd_ >= 0) return fail(ERROR_PIPE_CONNECTED, nullptr);
        state_ = Listening;
        if (tryAcceptLocked()) {
            if (ov && ov->hEvent) SetEvent(ov->hEvent);
            return fail(ERROR_PIPE_CONNECTED, nullptr);
        }
        if (ov && overlapped) {
            if (acceptOp_) return fail(ERROR_INVALID_PARAMETER, nullptr);
            msg::KernelObject* ev = ov->hEvent ? msg::lookup(ov->hEvent) : nullptr;
            if (auto* e = dynamic_cast<msg::Event*>(ev)) e->reset();
            ov->Internal = ERROR_IO_PENDING;
            ov->InternalHigh = 0;
            acceptOp_ = Op{Op::Accept, ov, nullptr, 0, 0, ev};
            startWorkerLocked();
            kick();
            return fail(ERROR_IO_PENDING, nullptr);
        }
        int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        blocked_.insert(cancelFd);
        DWORD err = 0;
        for (;;) {
            lk.unlock();
            pollfd p[2] = {{listener_->fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
            ::poll(p, 2, -1);
            lk.lock();
            if (p[1].revents) {
                err = ERROR_OPERATION_ABORTED;
                break;
            }
            // A read or write on another thread may have accepted the client already, hence the
            // fd_ test. If another instance sharing the listener took it first, the accept fails
            // and the loop waits again.
            if (fd_ >= 0 || tryAcceptLocked()) break;
        }
        blocked_.erase(cancelFd);
        ::close(cancelFd);
        if (err) return fail(err, nullptr);
        return TRUE;
    }

    // Pending requests end with ERROR_PIPE_NOT_CONNECTED. The shutdown before close wakes threads
    // still polling the socket, which closing alone would not do; the kick then makes the worker
    // drop the old descriptor from its poll set.
    BOOL disconnect() {
        if (!server) return fail(kErrorInvalidFunction, nullptr);
        std::lock_guard lk(m_);
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            fd_ = -1;
        }
        state_ = Disconnected;
        abortOpsLocked(ERROR_PIPE_NOT_CONNECTED, nullptr);
        wakeBlockedLocked();
        kick();
        return TRUE;
    }

    // Waits until the peer has read what was sent, which shows as SIOCOUTQ falling to 0. No event
    // reports that moment, so the loop looks again about every millisecond; the short poll on
    // cancelFd serves both as the pause and as the check for a cancel.
    BOOL flush() override {
        std::unique_lock lk(m_);
        if (DWORD e = connectedLocked()) return fail(e, nullptr);
        int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        blocked_.insert(cancelFd);
        DWORD err = 0;
        for (;;) {
            if (fd_ < 0) {
                err = ERROR_PIPE_NOT_CONNECTED;
                break;
            }
            int queued = 0;
            if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0) break;
            // The peer has gone when its end reads as hung up.
            pollfd hp{fd_, POLLOUT, 0};
            ::poll(&hp, 1, 0);
            if (hp.revents & (POLLHUP | POLLERR)) {
                err = ERROR_BROKEN_PIPE;
                break;
            }
            lk.unlock();
            pollfd p{cancelFd, POLLIN, 0};
            ::poll(&p, 1, 1);
            lk.lock();
            if (p.revents) {
                err = ERROR_OPERATION_ABORTED;
                break;
            }
        }
        blocked_.erase(cancelFd);
        ::close(cancelFd);
        if (err) return fail(err, nullptr);
        return TRUE;
    }

    BOOL result(OVERLAPPED* ov, DWORD* count, BOOL wait) {
        std::unique_lock lk(m_);
        if (ov->Internal == ERROR_IO_PENDING) {
            if (!wait) return fail(ERROR_IO_INCOMPLETE, nullptr);
            // finishOv wakes all waiters for any request, so each one tests its own OVERLAPPED
            // before going on.
            doneCv_.wait(lk, [&] { return ov->Internal != ERROR_IO_PENDING; });
        }
        if (count) *count = static_cast<DWORD>(ov->InternalHigh);
        if (ov->Internal != 0) return fail(static_cast<DWORD>(ov->Internal), nullptr);
        return TRUE;
    }

    // With a given ov only the slot holding it is aborted. A null ov also wakes the calls blocked
    // in transfer, connect and flush, which have no slot. If neither kind is found, the result is
    // ERROR_NOT_FOUND.
    BOOL cancel(OVERLAPPED* ov) override {
        std::lock_guard lk(m_);
        const bool any = abortOpsLocked(ERROR_OPERATION_ABORTED, ov);
        const bool blocked = !ov && !blocked_.empty();
        if (!ov) wakeBlockedLocked();
        kick();
        if (!any && !blocked) return fail(ERROR_NOT_FOUND, nullptr);
        return TRUE;
    }

private:
    // A null ov selects all slots. The byte count gathered so far is still reported: a write
    // stopped after 6 of 10 bytes ends with InternalHigh 6.
    bool abortOpsLocked(DWORD err, OVERLAPPED* ov) {
        bool any = false;
        for (auto* slot : {&readOp_, &writeOp_, &acceptOp_}) {
            if (*slot && (!ov || (*slot)->ov == ov)) {
                completeLocked(*slot, err);
                any = true;
            }
        }
        return any;
    }

    void wakeBlockedLocked() {
        const uint64_t one = 1;
        // Nothing reads these counters back, so they stay readable: a caller that has registered
        // but not yet reached its poll still sees the wake-up.
        for (int fd : blocked_) (void)!::write(fd, &one, sizeof one);
    }

    void kick() {
        const uint64_t one = 1;
        (void)!::write(ctl_, &one, sizeof one);
    }

    void startWorkerLocked() {
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }

    // The thread is joined without m_, because run must take the lock to see stopping_ and leave.
    // The kick gets it out of a poll that has no timeout.
    void stopWorker() {
        std::thread t;
        {
            std::lock_guard lk(m_);
            stopping_ = true;
            kick();
            t = std::move(worker_);
        }
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }

    // The thread that moves the overlapped transfers of this end.
    void run() {
        std::unique_lock lk(m_);
        // The poll set is rebuilt each round from the slots in use. With none in use it holds only
        // ctl_, so the thread sleeps until a kick.
        while (!stopping_) {
            pollfd p[3];
            nfds_t n = 0;
            p[n++] = {ctl_, POLLIN, 0};
            if (fd_ >= 0 && (readOp_ || writeOp_))
                p[n++] = {fd_, short((readOp_ ? POLLIN : 0) | (writeOp_ ? POLLOUT : 0)), 0};
            if (acceptOp_ && listener_) p[n++] = {listener_->fd, POLLIN, 0};
            lk.unlock();
            ::poll(p, n, -1);
            uint64_t v;
            // Drained before the lock is retaken: the changes behind these kicks are then seen
            // below, and a kick that comes later makes the next poll return at once.
            while (::read(ctl_, &v, sizeof v) > 0) {
            }
            lk.lock();
            if (stopping_) break;
            // The client may have been accepted by a transfer before this thread got to it; a
            // valid fd_ therefore completes the pending accept too.
            if (acceptOp_ && (fd_ >= 0 || tryAcceptLocked())) completeLocked(acceptOp_, 0);
            // Both directions are tried whatever poll reported. An attempt on a socket that is not
            // ready returns ERROR_IO_PENDING and leaves its slot for the next round.
            if (readOp_) {
                DWORD err = attemptLocked(Op::Read, readOp_->buf, readOp_->len, &readOp_->done);
                if (err != ERROR_IO_PENDING) completeLocked(readOp_, err);
            }
            if (writeOp_) {
                DWORD err = attemptLocked(Op::Write, writeOp_->buf, writeOp_->len, &writeOp_->done);
                if (err != ERROR_IO_PENDING) completeLocked(writeOp_, err);
            }
        }
    }

    std::mutex m_;
    std::condition_variable doneCv_;
    State state_ = Listening;
    int fd_ = -1;
    int ctl_ = -1;
    bool stopping_ = false;
    std::thread worker_;
    std::optional<Op> readOp_, writeOp_, acceptOp_;
    std::set<int> blocked_;
};

// Runs f on the object of a handle when it is a T; ERROR_INVALID_HANDLE for
// others.
template <class T, class F>
BOOL withObject(HANDLE h, F f) {
    // The reference obtained here is held until f returns, so the object outlives the call even if
    // another thread closes the handle meanwhile.
    msg::KernelObject* o = msg::lookup(h);
    auto* p = dynamic_cast<T*>(o);
    if (!p) {
        if (o) o->release();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL r = f(*p);
    o->release();
    return r;
}
template <class F>
BOOL withFile(HANDLE h, F f) {
    return withObject<FileObject>(h, f);
}

std::mutex gOpenersLock;
std::vector<std::pair<std::string, FileOpener>>& openers() {
    static auto* v = new std::vector<std::pair<std::string, FileOpener>>;
    return *v;
}

template <class F>
BOOL withPipe(HANDLE h, F f) {
    return withObject<PipeEnd>(h, f);
}

// Returns the listener this process already has for the path, or makes one. The first creation
// fixes maxInstances; later values are ignored while that listener lives. CreateNamedPipe does the
// counting of instances, not this function.
std::shared_ptr<Listener> openListener(const std::string& path, DWORD maxInstances, DWORD* err) {
    std::lock_guard g(gListenersLock);
    if (auto l = listeners()[path].lock()) {
        if (l->instances >= static_cast<int>(l->maxInstances)) {
            *err = ERROR_PIPE_BUSY;
            return nullptr;
        }
        return l;
    }
    auto l = std::make_shared<Listener>();
    l->path = path;
    // A request for 0 instances becomes 1, and larger ones are capped at PIPE_UNLIMITED_INSTANCES.
    l->maxInstances = maxInstances == 0 ? 1 : std::min<DWORD>(maxInstances, PIPE_UNLIMITED_INSTANCES);
    const std::string lockPath = path + ".lock";
    l->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock has to be won before the unlink below, or the socket of a running server would be
    // removed. The kernel drops the lock when its holder ends, so a leftover lock file does not
    // block a new server.
    if (l->lockFd < 0 || ::flock(l->lockFd, LOCK_EX | LOCK_NB) != 0) {
        *err = l->lockFd < 0 ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;  // another process serves it
        return nullptr;
    }
    ::unlink(path.c_str());  // a socket left by a process that ended
    l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const SocketAddress a(path);
    if (l->fd < 0 || !a.ok() || ::bind(l->fd, a.get(), a.size()) != 0 || ::listen(l->fd, 16) != 0) {
        *err = a.ok() ? ERROR_ACCESS_DENIED : ERROR_BAD_PATHNAME;
        if (l->fd >= 0) ::close(l->fd);
        // Resetting fd keeps the destructor from closing it again and from touching the socket
        // path.
        l->fd = -1;
        return nullptr;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) l->inode = st.st_ino;
    listeners()[path] = l;
    return l;
}

}  // namespace

void registerFileOpener(const std::string& prefix, FileOpener opener) {
    std::lock_guard lk(gOpenersLock);
    // The prefix is stored folded because CreateFile compares it with the folded name.
    openers().emplace_back(foldCase(prefix), std::move(opener));
}

}  // namespace zx::pipe

using zx::pipe::PipeEnd;
using zx::pipe::withFile;
using zx::pipe::withPipe;

HANDLE CreateNamedPipe(const char* name, DWORD openMode, DWORD, DWORD maxInstances, DWORD, DWORD, DWORD,
                       void*) {
    const std::string path = name ? zx::pipe::pipePath(name) : std::string();
    if (path.empty()) {
        SetLastError(ERROR_BAD_PATHNAME);
        return INVALID_HANDLE_VALUE;
    }
    // Only the direction bits count here: PIPE_ACCESS_INBOUND alone gives a server that can read
    // but whose writes fail with ERROR_ACCESS_DENIED.
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    if (access == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD err = 0;
    // The socket listens from here on, so clients can connect before ConnectNamedPipe is called;
    // they wait in the backlog.
    auto listener = zx::pipe::openListener(path, maxInstances, &err);
    if (!listener) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    auto* p = new PipeEnd;
    p->server = true;
    p->canRead = (access & PIPE_ACCESS_INBOUND) != 0;
    p->canWrite = (access & PIPE_ACCESS_OUTBOUND) != 0;
    p->overlapped = (openMode & FILE_FLAG_OVERLAPPED) != 0;
    {
        std::lock_guard g(zx::pipe::gListenersLock);
        ++listener->instances;
    }
    p->listener_ = std::move(listener);
    SetLastError(0);
    return zx::msg::publish(p);
}

HANDLE CreateFile(const char* name, DWORD access, DWORD, void*, DWORD, DWORD flags, HANDLE) {
    const std::string path = name ? zx::pipe::pipePath(name) : std::string();
    if (path.empty() && name) {
        const std::string folded = zx::foldCase(name);
        zx::pipe::FileOpener opener;
        {
            std::lock_guard lk(zx::pipe::gOpenersLock);
            // The loop does not stop at a match, so among several fitting prefixes the one
            // registered last wins. The opener is copied and called after the lock is released,
            // which lets it register openers itself.
            for (auto& [prefix, fn] : zx::pipe::openers())
                if (folded.rfind(prefix, 0) == 0) opener = fn;
        }
        if (opener) return opener(name, access, flags);
    }
    const zx::SocketAddress a(path);
    if (path.empty() || !a.ok()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Succeeds as soon as the server's backlog has room, even before any instance accepts. EAGAIN
    // means the backlog is full, hence ERROR_PIPE_BUSY.
    if (::connect(fd, a.get(), a.size()) != 0) {
        const int e = errno;
        ::close(fd);
        SetLastError(e == EAGAIN ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* p = new PipeEnd;
    p->canRead = (access & GENERIC_READ) != 0;
    p->canWrite = (access & GENERIC_WRITE) != 0;
    p->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    p->setConnected(fd);
    SetLastError(0);
    return zx::msg::publish(p);
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* ov) {
    // Accepts pipe ends only; the handle of another kind of file gets ERROR_INVALID_HANDLE, unlike
    // in ReadFile and WriteFile.
    return withPipe(pipe, [&](PipeEnd& p) { return p.connect(ov); });
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    return withPipe(pipe, [](PipeEnd& p) { return p.disconnect(); });
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) {
    return withFile(file, [&](zx::pipe::FileObject& f) { return f.read(buffer, toRead, read, ov); });
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) {
    return withFile(file, [&](zx::pipe::FileObject& f) { return f.write(buffer, toWrite, written, ov); });
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
    // Checked here because the overlappedResult methods read ov without testing it.
    if (!ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return withFile(file, [&](zx::pipe::FileObject& f) { return f.overlappedResult(ov, transferred, wait); });
}

// The null ov selects all requests on the handle, whichever thread issued them.
BOOL CancelIo(HANDLE file) { return CancelIoEx(file, nullptr); }

BOOL CancelIoEx(HANDLE file, OVERLAPPED* ov) {
    return withFile(file, [&](zx::pipe::FileObject& f) { return f.cancel(ov); });
}

BOOL FlushFileBuffers(HANDLE file) {
    return withFile(file, [](zx::pipe::FileObject& f) { return f.flush(); });
}
