#include "platform/msg/published.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/sockaddr.h"
#include "platform/base/text.h"
#include "platform/msg/handle.h"
#include "platform/msg/msg.h"
#include "platform/msg/targets.h"

namespace zx::msg {

namespace {

constexpr std::string_view kRequest = "forward\n";
constexpr std::string_view kDone = "done\n";
constexpr std::string_view kNotDone = "gone\n";
// How long a connected program may take to send its request.
constexpr int kRequestMs = 2000;

// The socket's name for a class name: folded; empty for a name that cannot
// be one.
std::string socketName(std::string_view className) {
    if (className.empty() || className.size() > 64) return {};
    for (char c : className)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return {};
    if (className == "." || className == "..") return {};
    return foldCase(className);
}

std::string folderPath() { return runDir() + "/window"; }

// The folder of the sockets, made when missing and opened as a path
// descriptor; -1 when it cannot be.
int openFolder() {
    const std::string folder = folderPath();
    ::mkdir(folder.c_str(), 0700);
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Reads up to a line end within the time, or until stop (when given)
// becomes readable; the text read.
std::string readLine(int fd, int timeoutMs, int stop = -1) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (line.size() < 32 && (line.empty() || line.back() != '\n')) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        const int r = ::poll(p, stop >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (stop >= 0 && p[1].revents != 0)) break;
        char buf[32];
        const ssize_t n = ::recv(fd, buf, sizeof buf - line.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    return line;
}

bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

struct PublishedWindowState : std::enable_shared_from_this<PublishedWindowState> {
    std::string name;
    std::function<void()> bringForward;
    DWORD owner = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::atomic<DWORD> listenerThread{0};
    int folder = -1, lock = -1, listener = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::string error;

    // Runs bringForward on the window's thread; true when it ran there. (A
    // call given up on may still run later: it keeps the state.)
    bool bring() {
        auto ran = std::make_shared<bool>(false);
        callOnThread(owner, [self = shared_from_this(), ran] {
            if (self->stopping) return;
            self->bringForward();
            *ran = true;
        });
        return *ran;
    }
    void serve();
    void answer(int client);
};

namespace {

// The windows published by this program, for a request of its own.
struct Local {
    std::mutex m;
    std::vector<std::shared_ptr<PublishedWindowState>> windows;
};
Local& local() {
    static auto* l = new Local;
    return *l;
}

}  // namespace

void PublishedWindowState::answer(int client) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // Only a program of the same user is served.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
        return;
    if (readLine(client, kRequestMs, wake[0]) != kRequest) return;
    sendAll(client, bring() ? kDone : kNotDone);
}

void PublishedWindowState::serve() {
    listenerThread = GetCurrentThreadId();
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents != 0 || stopping) break;
        if (!(p[0].revents & POLLIN)) continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        ::close(client);
    }
    ended = true;
    wakeThread(owner);
}

namespace {

// Makes the listening socket of the window; why it could not, empty when
// it could.
std::string listen(PublishedWindowState& s, std::string_view className) {
    s.name = socketName(className);
    if (s.name.empty()) return "\"" + std::string(className) + "\" cannot name a window class";
    s.folder = openFolder();
    if (s.folder < 0) return folderPath() + ": " + std::strerror(errno);
    // The lock beside the socket tells whether a live program has it.
    s.lock = ::openat(s.folder, (s.name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s.lock < 0) return folderPath() + "/" + s.name + ".lock: " + std::strerror(errno);
    {
        std::lock_guard lk(local().m);
        for (const auto& w : local().windows)
            if (w->name == s.name)
                return "this program has a window of the class \"" + std::string(className) +
                       "\" published";
    }
    if (::flock(s.lock, LOCK_EX | LOCK_NB) != 0)
        return "another program has a window of the class \"" + std::string(className) +
               "\" published";
    ::unlinkat(s.folder, s.name.c_str(), 0);  // a socket left by a program that ended
    const SocketAddress a(folderPath() + "/" + s.name);
    if (!a.ok()) return folderPath() + "/" + s.name + ": the socket cannot be addressed";
    s.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listener < 0 || ::bind(s.listener, a.get(), a.size()) != 0 ||
        ::listen(s.listener, 8) != 0)
        return folderPath() + "/" + s.name + ": " + std::strerror(errno);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) return std::string("a pipe: ") + std::strerror(errno);
    return {};
}

void closeAll(PublishedWindowState& s) {
    for (int* fd : {&s.listener, &s.lock, &s.folder, &s.wake[0], &s.wake[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

}  // namespace

PublishedWindow::PublishedWindow(std::string_view className, std::function<void()> bringForward)
    : m_pState(std::make_shared<PublishedWindowState>()) {
    PublishedWindowState& s = *m_pState;
    s.bringForward = std::move(bringForward);
    s.owner = GetCurrentThreadId();
    // Requests for the window are calls on this thread: its queue is there
    // from now on, so one that comes before the thread first waits in this
    // layer is kept for it, not dropped as if the thread had ended.
    ensureQueue();
    s.error = listen(s, className);
    if (!s.error.empty()) {
        closeAll(s);
        return;
    }
    s.thread = std::thread([st = m_pState] { st->serve(); });
    std::lock_guard lk(local().m);
    local().windows.push_back(m_pState);
}

PublishedWindow::~PublishedWindow() {
    PublishedWindowState& s = *m_pState;
    {
        std::lock_guard lk(local().m);
        std::erase(local().windows, m_pState);
    }
    if (s.thread.joinable()) {
        s.stopping = true;
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(s.wake[1], &c, 1);
        // A request of the listener that waits for this thread is released
        // (when this runs below its bringForward) or run, doing nothing now,
        // so that the listener ends. Only calls are handled meanwhile, no
        // toolkit events: the window may be going.
        awaitingThread(s.listenerThread.load());
        waitKeepingCalls([&] { return s.ended.load(); }, -1);
        s.thread.join();
        ::unlinkat(s.folder, s.name.c_str(), 0);
    }
    closeAll(s);
}

bool PublishedWindow::published() const { return m_pState->error.empty(); }

const std::string& PublishedWindow::error() const { return m_pState->error; }

bool BringPublishedWindowForward(std::string_view className, int timeoutMs) {
    const std::string name = socketName(className);
    if (name.empty()) return false;
    std::shared_ptr<PublishedWindowState> own;
    {
        std::lock_guard lk(local().m);
        for (const auto& w : local().windows)
            if (w->name == name) own = w;
    }
    if (own) return own->bring();

    const SocketAddress a(folderPath() + "/" + name);
    if (!a.ok()) return false;
    // Not blocking: a program whose queue of connections is full is not
    // waited for.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool done = ::connect(fd, a.get(), a.size()) == 0 && sendAll(fd, kRequest) &&
                      readLine(fd, timeoutMs) == kDone;
    ::close(fd);
    return done;
}

}  // namespace zx::msg
