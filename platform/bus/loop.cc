#include "platform/bus/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/spawn.h"
#include "platform/bus/bus.h"

extern char** environ;

namespace zx::bus {

namespace {

constexpr std::string_view kAbstract = "unix:abstract=";

// The longest socket path the daemon listens at: shorter than a socket
// address allows (it says "Socket name too long" beyond it).
constexpr size_t kDaemonPathLimit = 99;

// Where a daemon whose socket belongs at socketPath listens: that path, or,
// where it is too long for the daemon (a machine root in a long temporary
// folder), an abstract socket named after it (the daemon admits only its
// own user).
std::string listenAddress(const std::string& socketPath) {
    if (socketPath.size() <= kDaemonPathLimit) return "unix:path=" + socketPath;
    char name[40];
    std::snprintf(name, sizeof name, "zorvex-bus-%016zx", std::hash<std::string>{}(socketPath));
    return std::string(kAbstract) + name;
}

// Starts dbus-daemon listening at listenAddress(socketPath); answers its pid
// and the address it printed (empty on failure). detach: the daemon forks
// off and outlives this process (SIGTERM ends it, as any program the system
// starts).
int startDaemon(const std::string& socketPath, bool detach, std::string* address) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string listen = "--address=" + listenAddress(socketPath);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--print-address=1", listen,
                                     detach ? "--fork" : "--nofork", "--nopidfile"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Its warnings (an fd limit it may not raise) are no concern of ours.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = spawnProgram(&pid, "dbus-daemon", &fa, detach ? POSIX_SPAWN_SETSID : 0, argv.data(), environ,
                                true);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    std::string line;
    char c;
    // The daemon prints its address once it listens; bounded by a poll.
    while (line.size() < 4096) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    ::close(fds[0]);
    if (detach) ::waitpid(pid, nullptr, 0);  // the forking parent ends at once
    *address = line;
    return line.empty() ? -1 : pid;
}

bool socketAnswers(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Whether the daemon of that address (its socket at socketPath, unless it
// is an abstract one) takes connections.
bool daemonAnswers(const std::string& address, const std::string& socketPath) {
    if (address.rfind(kAbstract, 0) != 0) return socketAnswers(socketPath);
    const std::string name = address.substr(kAbstract.size(), address.find(',') - kAbstract.size());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), size) == 0;
    ::close(fd);
    return ok;
}

// The private daemon of the machine root: started once, its address kept
// in run/bus.address under a lock so that processes agree on one.
std::string rootDaemonAddress() {
    const std::string run = runDir();
    ::mkdir(run.c_str(), 0700);
    const std::string lockPath = run + "/bus.lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return {};
    ::flock(lock, LOCK_EX);
    const std::string socketPath = run + "/bus.socket";
    const std::string addressFile = run + "/bus.address";
    std::string address;
    {
        std::ifstream in(addressFile);
        std::getline(in, address);
    }
    if (address.empty() || !daemonAnswers(address, socketPath)) {
        ::unlink(socketPath.c_str());
        address.clear();
        if (startDaemon(socketPath, true, &address) > 0) {
            std::ofstream out(addressFile, std::ios::trunc);
            out << address << '\n';
        } else {
            debugOutput("bus: cannot start dbus-daemon\n");
        }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return address;
}

// How often a process without a descriptor of its own is looked at.
constexpr int kProcessLookMs = 250;

// A descriptor of the process pid (a pidfd, closed on exec); -1 with
// errno when the system gives none (ESRCH: no such process).
int openProcess(uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Whether the process pid still runs (a zombie has ended), as /proc shows
// it; *start: its start time there (0 when /proc cannot be read: then
// whether a signal could still reach it).
bool processRuns(uint32_t pid, unsigned long long* start) {
    *start = 0;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    char buf[1024];
    ssize_t n = -1;
    if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
        n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
    }
    if (n <= 0) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    buf[n] = 0;
    // "pid (name) state ppid ...": the name may hold anything, so the
    // fields are counted from its last ')'. The state is field 3, the
    // start time field 22.
    const char* at = std::strrchr(buf, ')');
    if (!at || at[1] != ' ' || !at[2]) return true;
    at += 2;
    if (*at == 'Z' || *at == 'X' || *at == 'x') return false;
    for (int field = 3; field < 22 && at; ++field) {
        at = std::strchr(at, ' ');
        if (at) ++at;
    }
    if (at) *start = std::strtoull(at, nullptr, 10);
    return true;
}

}  // namespace

std::string busAddress() {
    if (const char* a = std::getenv("ZORVEX_BUS_ADDRESS"); a && *a) return a;
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    return rootDaemonAddress();
}

PrivateDaemon::PrivateDaemon(const std::string& dir) {
    pid_ = startDaemon(dir + "/bus.socket", false, &address_);
}

PrivateDaemon::~PrivateDaemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

namespace detail {

BusLoop* BusLoop::get() {
    static std::mutex m;
    static BusLoop* loop = nullptr;  // lives until the process ends
    static std::string address;
    std::lock_guard lk(m);
    const std::string want = busAddress();
    if (loop && address == want) return loop;
    if (want.empty()) return nullptr;
    if (loop) {
        // The address changed (tests start a daemon per test): the old
        // loop stops but stays, as proxies of its bus may still point at it.
        static auto* retired = new std::vector<BusLoop*>;
        loop->shutdown();
        retired->push_back(loop);
        loop = nullptr;
    }
    try {
        auto conn = sdbus::createSessionBusConnectionWithAddress(want);
        loop = new BusLoop(std::move(conn), want);
        address = want;
        // The loop's thread ends before the process's static objects go.
        static const bool atExit = [] {
            std::atexit([] {
                std::lock_guard lk2(m);
                if (loop) loop->shutdown();
            });
            return true;
        }();
        (void)atExit;
    } catch (const sdbus::Error& e) {
        debugOutput("bus: cannot connect: " + e.getMessage() + "\n");
        return nullptr;
    }
    return loop;
}

BusLoop::BusLoop(std::unique_ptr<sdbus::IConnection> conn, std::string address)
    : conn_(std::move(conn)), address_(std::move(address)) {
    unique_ = conn_->getUniqueName();
    driver_ = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

void BusLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lk(m_);
        tasks_.push_back(std::move(fn));
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void BusLoop::runSync(const std::function<void()>& fn) {
    if (onLoopThread()) {
        fn();
        return;
    }
    {
        std::lock_guard lk(m_);
        if (stop_) return;  // the loop has ended: nothing runs any more
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        fn();
        std::lock_guard lk(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
}

bool BusLoop::hasOwner(const std::string& name) {
    try {
        auto call = driver_->createMethodCall("org.freedesktop.DBus", "NameHasOwner");
        call << name;
        // The daemon answers at once unless the machine is loaded: a slow
        // answer is waited for, not taken for "no owner".
        auto reply = driver_->callMethod(call, 10000000);
        bool has = false;
        reply >> has;
        return has;
    } catch (const sdbus::Error&) {
        return false;
    }
}

void BusLoop::setOnLost(std::function<void()> fn) {
    std::lock_guard lk(m_);
    onLost_ = std::move(fn);
}

uint64_t BusLoop::watchProcess(uint32_t pid, std::function<void()> onEnd) {
    ProcessWatch w;
    w.pid = pid;
    w.onEnd = std::move(onEnd);
    w.fd = openProcess(pid);
    if (w.fd < 0 && errno == ESRCH) return 0;
    if (w.fd >= 0) {
        pollfd p{w.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {  // it has ended (a zombie)
            ::close(w.fd);
            return 0;
        }
    } else if (!processRuns(pid, &w.start)) {
        return 0;
    }
    w.id = nextWatch_++;
    const uint64_t id = w.id;
    post([this, w = std::move(w)] { watches_.push_back(w); });
    return id;
}

void BusLoop::unwatchProcess(uint64_t id) {
    post([this, id] {
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->id != id) continue;
            if (it->fd >= 0) ::close(it->fd);
            watches_.erase(it);
            return;
        }
    });
}

void BusLoop::reapWatches(const pollfd* polled) {
    std::vector<std::function<void()>> ended;
    for (auto it = watches_.begin(); it != watches_.end();) {
        bool gone;
        if (it->fd >= 0) {
            gone = (polled++)->revents != 0;
        } else {
            unsigned long long start = 0;
            gone = !processRuns(it->pid, &start) || (it->start && start && start != it->start);
        }
        if (!gone) {
            ++it;
            continue;
        }
        if (it->fd >= 0) ::close(it->fd);
        ended.push_back(std::move(it->onEnd));
        it = watches_.erase(it);
    }
    // Called once the watches are in order again: a call may watch or
    // unwatch another process.
    for (auto& fn : ended) {
        try {
            fn();
        } catch (const sdbus::Error&) {
        }
    }
}

void BusLoop::shutdown() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable() && !onLoopThread()) thread_.join();
}

void BusLoop::run() {
    for (;;) {
        std::deque<std::function<void()>> tasks;
        bool stopping;
        {
            std::lock_guard lk(m_);
            stopping = stop_;
            tasks.swap(tasks_);
        }
        // Tasks queued before the stop still run, so nobody waits for one
        // in vain.
        for (auto& t : tasks) {
            try {
                t();
            } catch (const sdbus::Error&) {
            }
        }
        if (stopping) {
            for (ProcessWatch& w : watches_)
                if (w.fd >= 0) ::close(w.fd);
            watches_.clear();
            return;
        }
        try {
            while (conn_->processPendingRequest()) {
            }
        } catch (const sdbus::Error& e) {
            debugOutput("bus: " + e.getMessage() + "\n");
        }
        {
            std::lock_guard lk(m_);
            if (!tasks_.empty()) continue;
        }
        sdbus::IConnection::PollData pd{};
        try {
            pd = conn_->getEventLoopPollData();
        } catch (const sdbus::Error& e) {
            // The bus has gone: calls fail from now on, tasks still run.
            std::function<void()> onLost;
            {
                std::lock_guard lk(m_);
                if (!lost_) onLost = onLost_;
                lost_ = true;
            }
            if (onLost) onLost();
            pd.fd = -1;
            pd.events = 0;
            pd.timeout_usec = UINT64_MAX;
        }
        // The connection, the wake-up and the descriptors of the watched
        // processes; one without a descriptor is looked at now and then.
        std::vector<pollfd> p = {{pd.fd, static_cast<short>(pd.events), 0}, {wakeFd_, POLLIN, 0}};
        bool lookAtProcesses = false;
        for (const ProcessWatch& w : watches_) {
            if (w.fd >= 0) p.push_back({w.fd, POLLIN, 0});
            else lookAtProcesses = true;
        }
        int timeout = pd.fd < 0 ? -1 : pd.getPollTimeout();
        if (lookAtProcesses && (timeout < 0 || timeout > kProcessLookMs)) timeout = kProcessLookMs;
        const int ready = ::poll(p.data(), p.size(), timeout);
        uint64_t v;
        while (::read(wakeFd_, &v, sizeof v) > 0) {
        }
        if (!watches_.empty() && (ready > 0 || lookAtProcesses)) reapWatches(p.data() + 2);
    }
}

}  // namespace detail
}  // namespace zx::bus
