// What a benchmark program starts and writes goes when it ends, however it
// ends: at its normal end, on SIGINT, SIGTERM or SIGHUP, and when it is
// killed outright (SIGKILL) or crashes.
//
// start() (called first thing by runBenchmarks and runBesideServer, and by
// every Scratch) forks a keeper process while the program is still one
// thread. The keeper runs in a session of its own: a signal sent to the
// program's process group (a ^C, `timeout -s KILL`, a CI job cancelled)
// never reaches it, and it learns of the program's end from its pipe. The
// program tells the keeper, over a pipe, of the folders it made
// (Scratch does) and of the processes it forked without a new program
// (adopt); every program it starts from then on carries ZX_BENCH_RUN with a
// value of this run's own in its environment, however far down it was
// started (a server started by bus activation, a bus daemon), and so is
// found without being told of. The keeper ends those processes (SIGTERM,
// SIGKILL after 5 s) and removes those folders:
//  - on a signal: the program's handler asks the keeper and waits for it,
//    then dies of the signal (exit status 128 + its number); the keeper
//    says what it ended and removed;
//  - when the pipe closes without a word (the program killed or crashed):
//    the same, said likewise;
//  - at the program's normal end (after the Scratch objects removed their
//    folders): whatever is still there, said only when there was any.
// A process forked by the program calls inChild() at once: the keeper's
// pipe closed in it, the signals back to their defaults, and the process
// killed with its parent (PR_SET_PDEATHSIG).
#pragma once
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zx::bench::cleanup {

namespace detail {

inline bool gStarted = false;
inline pid_t gOwner = -1;  // the benchmark program
inline pid_t gKeeper = -1;
inline int gRequests = -1;  // the program's end of the keeper's pipe
inline int gAcks = -1;      // the keeper's answer to a signal
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline bool gHandled[3] = {};  // which of kSignals this program handles
constexpr const char* kMarker = "ZX_BENCH_RUN";
constexpr int kKeeperStartMs = 120000;  // the keeper's first steps, on a loaded machine

// One request, written at once (a pipe keeps writes of up to PIPE_BUF bytes
// whole, so a signal handler's request never lands inside another).
inline void send(const std::string& request) {
    if (gOwner != ::getpid() || gRequests < 0) return;
    for (size_t at = 0; at < request.size();) {
        const ssize_t n = ::write(gRequests, request.data() + at, request.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += size_t(n);
    }
}

// ---- the keeper's side ----

// Field 3 (the state) and field 22 (the start time) of /proc/<pid>/stat.
struct ProcStat {
    char state = 0;
    unsigned long long start = 0;
};
inline ProcStat procStat(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ProcStat s;
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return s;
    const char* p = text.c_str() + close + 2;
    s.state = *p;
    for (int field = 3; field < 22 && *p; ++p)
        if (*p == ' ') ++field;
    s.start = std::strtoull(p, nullptr, 10);
    return s;
}

// Running: there, and not a zombie (which its parent has only to reap).
inline bool running(pid_t pid, unsigned long long start) {
    const ProcStat s = procStat(pid);
    return s.start != 0 && s.start == start && s.state != 'Z' && s.state != 'X';
}

// The processes whose environment carries entry (this run's marker).
inline std::vector<pid_t> marked(const std::string& entry) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(d->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        std::ifstream env(std::string("/proc/") + d->d_name + "/environ");
        for (std::string e; std::getline(env, e, '\0');)
            if (e == entry) {
                out.push_back(pid_t(pid));
                break;
            }
    }
    ::closedir(proc);
    return out;
}

inline std::string signalName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
    }
}

struct Keeper {
    pid_t owner;
    std::string entry, program;
    std::set<std::string> folders;
    std::map<pid_t, unsigned long long> adopted;  // pid, start time

    // Waits up to ms for every one of targets to end; those still running.
    std::map<pid_t, unsigned long long> await(std::map<pid_t, unsigned long long> targets, int ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            std::erase_if(targets, [](const auto& t) { return !running(t.first, t.second); });
            if (targets.empty() || std::chrono::steady_clock::now() >= end) return targets;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Ends what the run started and removes what it wrote; a sentence of
    // what it did, empty when there was nothing.
    std::string clean() {
        std::set<pid_t> ended;
        // A process may start another while it ends: a few rounds.
        for (int round = 0; round < 4; ++round) {
            std::map<pid_t, unsigned long long> targets;
            for (const auto& [pid, start] : adopted)
                if (pid != owner && running(pid, start)) targets[pid] = start;
            for (pid_t pid : marked(entry))
                if (pid != owner)
                    if (const ProcStat s = procStat(pid); s.start != 0 && s.state != 'Z') targets[pid] = s.start;
            if (targets.empty()) break;
            for (const auto& t : targets) {
                ::kill(t.first, SIGTERM);
                ended.insert(t.first);
            }
            const auto left = await(targets, 5000);
            for (const auto& t : left) ::kill(t.first, SIGKILL);
            await(left, 5000);
        }
        adopted.clear();
        std::string removed, failed;
        for (const std::string& folder : folders) {
            std::error_code ec;
            if (!std::filesystem::exists(folder, ec)) continue;
            std::filesystem::remove_all(folder, ec);
            std::string& list = ec ? failed : removed;
            list += (list.empty() ? "" : ", ") + folder + (ec ? " (" + ec.message() + ")" : "");
        }
        folders.clear();
        std::string said;
        if (!ended.empty())
            said = "ended " + std::to_string(ended.size()) + (ended.size() == 1 ? " process" : " processes") +
                   " it had started";
        if (!removed.empty()) said += (said.empty() ? "removed " : " and removed ") + removed;
        if (!failed.empty()) said += (said.empty() ? "could not remove " : "; could not remove ") + failed;
        return said;
    }

    void say(const std::string& why, const std::string& what) const {
        if (!what.empty()) std::fprintf(stderr, "%s: %s: %s\n", program.c_str(), why.c_str(), what.c_str());
    }

    [[noreturn]] void run(int requests, int acks) {
        std::string buffer;
        bool interrupted = false;
        for (;;) {
            char chunk[4096];
            const ssize_t n = ::read(requests, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The program is gone without its last word: killed, or
                // crashed (after a signal's cleaning, what came after it).
                say(interrupted ? "after its interruption" : "ended without cleaning up after itself", clean());
                ::_exit(0);
            }
            buffer.append(chunk, size_t(n));
            for (size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
                const std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 1);
                if (line.empty()) continue;
                const std::string arg = line.substr(1);
                switch (line[0]) {
                case 'F':
                    folders.insert(arg);
                    break;
                case 'f':
                    folders.erase(arg);
                    break;
                case 'P':
                    if (const pid_t pid = std::atoi(arg.c_str()); pid > 0) adopted[pid] = procStat(pid).start;
                    break;
                case 'p':
                    adopted.erase(std::atoi(arg.c_str()));
                    break;
                case 'S': {
                    const int sig = std::atoi(arg.c_str());
                    const std::string what = clean();
                    say("interrupted by " + signalName(sig), what.empty() ? "nothing to end or remove" : what);
                    interrupted = true;
                    const char c = 'k';
                    [[maybe_unused]] const ssize_t w = ::write(acks, &c, 1);
                    break;
                }
                case 'Q':
                    say("left behind at its end", clean());
                    ::_exit(0);
                }
            }
        }
    }
};

// ---- the program's side ----

inline void onSignal(int sig) {
    const int saved = errno;
    if (::getpid() == gOwner && gRequests >= 0) {
        char request[16] = "S";
        int len = 1;
        char digits[8];
        int nd = 0;
        for (int v = sig; v > 0 && nd < 8; v /= 10) digits[nd++] = char('0' + v % 10);
        while (nd > 0) request[len++] = digits[--nd];
        request[len++] = '\n';
        [[maybe_unused]] const ssize_t w = ::write(gRequests, request, size_t(len));
        // The keeper's answer, within a bound: it waits 10 s at most for
        // the processes to end.
        pollfd p{gAcks, POLLIN, 0};
        if (::poll(&p, 1, 60000) > 0) {
            char c;
            [[maybe_unused]] const ssize_t r = ::read(gAcks, &c, 1);
        }
    }
    // Dies of the signal once the handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

inline void finish() {
    if (gOwner != ::getpid() || gRequests < 0) return;
    send("Q\n");
    ::close(gRequests);
    gRequests = -1;
    while (::waitpid(gKeeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(gAcks);
    gAcks = -1;
}

}  // namespace detail

// Starts the keeper (once; a forked child never starts its own).
inline void start() {
    using namespace detail;
    if (gStarted) return;
    gStarted = true;
    const std::string value = std::to_string(::getpid()) + "." +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    ::setenv(kMarker, value.c_str(), 1);
    int requests[2], acks[2], left[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) return;
    if (::pipe2(acks, O_CLOEXEC) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return;
    }
    if (::pipe2(left, O_CLOEXEC) != 0) {
        for (int fd : {requests[0], requests[1], acks[0], acks[1]}) ::close(fd);
        return;
    }
    Keeper keeper{::getpid(), std::string(kMarker) + "=" + value, program_invocation_short_name, {}, {}};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Out of the program's process group and session: whatever is sent
        // to the group, SIGKILL too, is for the program; the keeper cleans
        // when it is told or when the program is gone (its pipe closes).
        ::close(left[0]);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
        ::setsid();
        // The program goes on once this is out of its group.
        const char c = 'l';
        [[maybe_unused]] const ssize_t w = ::write(left[1], &c, 1);
        ::close(left[1]);
        ::prctl(PR_SET_NAME, "zx-bench-keeper");
        ::close(requests[1]);
        ::close(acks[0]);
        if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (null > 2) ::close(null);
        }
        keeper.run(requests[0], acks[1]);
    }
    ::close(requests[0]);
    ::close(acks[1]);
    ::close(left[1]);
    if (pid < 0) {
        ::close(requests[1]);
        ::close(acks[0]);
        ::close(left[0]);
        return;
    }
    // A signal to the program's group before the keeper has left it would
    // end the keeper with the program, and nothing would be cleaned: the
    // program waits for the keeper's word (or its end, which closes the
    // pipe), as long as a new process may take to run on a loaded machine.
    for (pollfd p{left[0], POLLIN, 0}; ::poll(&p, 1, kKeeperStartMs) < 0 && errno == EINTR;) {
    }
    ::close(left[0]);
    gOwner = ::getpid();
    gKeeper = pid;
    gRequests = requests[1];
    gAcks = acks[0];
    std::atexit(finish);
    for (int k = 0; k < 3; ++k) {
        struct sigaction old{};
        ::sigaction(kSignals[k], nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // ignored by whoever started the program: stays so
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int other : kSignals) sigaddset(&sa.sa_mask, other);
        ::sigaction(kSignals[k], &sa, nullptr);
        gHandled[k] = true;
    }
}

// A folder to remove when the program ends (Scratch tells), or one removed
// already.
inline void folder(const std::string& path) { detail::send("F" + path + "\n"); }
inline void forgetFolder(const std::string& path) { detail::send("f" + path + "\n"); }

// A process forked by the program (one that runs a new program is found by
// its environment), to end when the program ends; forgotten once reaped
// (its number may then be another's).
inline void adopt(pid_t pid) {
    if (pid > 0) detail::send("P" + std::to_string(pid) + "\n");
}
inline void forgetProcess(pid_t pid) {
    if (pid > 0) detail::send("p" + std::to_string(pid) + "\n");
}

// First thing in a child forked by the program.
inline void inChild(pid_t parent) {
    using namespace detail;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);  // the parent went before the line above
    if (gRequests >= 0) ::close(gRequests);
    if (gAcks >= 0) ::close(gAcks);
    gRequests = gAcks = -1;
    for (int k = 0; k < 3; ++k)
        if (gHandled[k]) ::signal(kSignals[k], SIG_DFL);
}

}  // namespace zx::bench::cleanup
