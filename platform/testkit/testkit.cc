#include "platform/testkit/testkit.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/base/logwriter.h"
#include "platform/base/paths.h"
#include "platform/base/spawn.h"
#include "platform/base/registry.h"

extern char** environ;

// The bus's activation bound, when the test program has the bus: set to
// kActivationMs as the program starts.
namespace zx::bus {
[[gnu::weak]] void setActivationTimeout(int ms);
}

namespace zx::test {
namespace fs = std::filesystem;

namespace {

std::map<std::string, ChildMain>& children() {
    static std::map<std::string, ChildMain> m;
    return m;
}

std::string makeTemp(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    char* p = ::mkdtemp(tmpl.data());
    return p ? std::string(p) : std::string();
}

}  // namespace

TempRoot::TempRoot() : path_(makeTemp("zxroot-")) {
    if (const char* prev = std::getenv("ZORVEX_ROOT")) {
        previous_ = prev;
        hadPrevious_ = true;
    }
    ::setenv("ZORVEX_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
    // What this process handed over for the root (registry writes made
    // apart, log lines) is made before the root goes: made while it went, it
    // left the folder behind, emptied once its journal or line was done.
    zx::reg::writesApartMade();
    zx::logs::flush();
    if (hadPrevious_)
        ::setenv("ZORVEX_ROOT", previous_.c_str(), 1);
    else
        ::unsetenv("ZORVEX_ROOT");
    std::error_code ec;
    if (!std::getenv("ZX_KEEP_ROOTS")) fs::remove_all(path_, ec);
}

TempDir::TempDir() : path_(makeTemp("zxtmp-")) {}
TempDir::~TempDir() {
    std::error_code ec;
    if (!std::getenv("ZX_KEEP_ROOTS")) fs::remove_all(path_, ec);
}

CommaLocale::CommaLocale() {
    const char* old = std::setlocale(LC_ALL, nullptr);
    saved_ = old ? old : "C";
    ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

CommaLocale::~CommaLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

bool registerChild(const char* name, ChildMain fn) {
    children()[name] = fn;
    return true;
}

pid_t spawnChild(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/proc/self/exe", "--zx-child=" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, cargv.data(), environ) != 0)
        return -1;
    return pid;
}

pid_t spawnTiedChild(const std::string& name, const std::vector<std::string>& args, const std::string& output) {
    std::vector<std::string> argv{"/proc/self/exe", "--zx-tied-child=" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return startTiedProgram(argv, {}, output);
}

int waitChild(pid_t pid, int timeoutMs) {
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int runChild(const std::string& name, const std::vector<std::string>& args, int timeoutMs) {
    return waitChild(spawnChild(name, args), timeoutMs);
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct SignalsHeld::Saved {
    sigset_t mask;
    struct sigaction interrupt, pipe;
};

SignalsHeld::SignalsHeld() : saved_(new Saved) {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &saved_->mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &saved_->interrupt);
    ::sigaction(SIGPIPE, &ignore, &saved_->pipe);
}

SignalsHeld::~SignalsHeld() {
    ::sigaction(SIGINT, &saved_->interrupt, nullptr);
    ::sigaction(SIGPIPE, &saved_->pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
    delete saved_;
}

SignalState signalStateOf(int pid) {
    SignalState state;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    int found = 0;
    for (std::string line; std::getline(status, line);) {
        uint64_t* field = line.rfind("SigBlk:", 0) == 0 ? &state.blocked
                          : line.rfind("SigIgn:", 0) == 0 ? &state.ignored
                                                          : nullptr;
        if (!field) continue;
        *field = std::strtoull(line.c_str() + 7, nullptr, 16);
        ++found;
    }
    state.ok = found == 2;
    return state;
}

std::string readFile(const std::string& path) {
    zx::logs::flush();
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string awaitText(const std::string& path, const std::string& text, int timeoutMs) {
    std::string content;
    waitUntil([&] { return (content = readFile(path)).find(text) != std::string::npos; }, timeoutMs);
    return content;
}

// The registry write lock's holder: args are the store and the folder of
// the marks ("held" once it holds the lock, "hold" while it is to keep it).
ZX_CHILD_MAIN(hold_registry_write_lock) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(args.at(0).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, 30000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
    std::ofstream(args.at(1) + "/held") << "held";
    waitUntil([&] { return !fs::exists(args.at(1) + "/hold"); }, 600000);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

RegistryWriteLock::RegistryWriteLock() {
    zx::reg::changeStamp();  // the store is set up
    std::ofstream(marks_.path() + "/hold") << "hold";
    child_ = spawnChild("hold_registry_write_lock", {machineRoot() + "/registry.db", marks_.path()});
    held_ = waitUntil(
        [&] {
            int status = 0;
            return fs::exists(marks_.path() + "/held") || child_ <= 0 || ::waitpid(child_, &status, WNOHANG) != 0;
        },
        30000) &&
            fs::exists(marks_.path() + "/held");
}

RegistryWriteLock::~RegistryWriteLock() { release(); }

int RegistryWriteLock::release() {
    std::error_code ec;
    fs::remove(marks_.path() + "/hold", ec);
    held_ = false;
    const int rc = child_ > 0 ? waitChild(child_) : -1;
    child_ = -1;
    return rc;
}

int runCommand(const std::string& cmd, std::string* output) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (output) *output = out;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

pid_t startTiedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& output) {
    if (argv.empty()) return -1;
    // Everything the child needs is made here: between fork and exec it
    // only calls what a forked child of a threaded process may.
    const std::vector<std::string> entries = zx::environmentWith(env);
    std::vector<char*> args = zx::execArray(argv), envp = zx::execArray(entries);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int told[2] = {-1, -1};  // the exec's error number, or its close once it ran
    if (in < 0 || out < 0 || ::pipe2(told, O_CLOEXEC) != 0) {
        for (const int fd : {in, out, told[0], told[1]})
            if (fd >= 0) ::close(fd);
        return -1;
    }
    const pid_t parent = ::getpid();
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    sigset_t was;
    ::pthread_sigmask(SIG_SETMASK, &all, &was);  // no handler of this process runs in the child
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The starter went before the line above: nothing would kill this one.
        int err = ::getppid() == parent ? 0 : ESRCH;
        // A descriptor already where it goes (this process had none there)
        // only loses its close-on-exec.
        auto put = [](int from, int to) { return from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to); };
        if (!err) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (put(in, 0) < 0 || put(out, 1) < 0 || put(out, 2) < 0) err = errno;
        }
        if (!err) {
            ::execve(args[0], args.data(), envp.data());
            err = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(told[1], &err, sizeof err);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::close(told[1]);
    ::close(in);
    ::close(out);
    if (pid < 0) {
        ::close(told[0]);
        return -1;
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(told[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(told[0]);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

namespace {

// The files and folders made below a folder (the first forty).
std::vector<std::string> madeBelow(const std::string& folder) {
    std::vector<std::string> made;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (made.size() == 40) {
            made.push_back("...");
            break;
        }
        made.push_back(it->path().string());
    }
    return made;
}

}  // namespace

}  // namespace zx::test

int main(int argc, char** argv) {
    if (zx::bus::setActivationTimeout) zx::bus::setActivationTimeout(zx::test::kActivationMs);
    const std::string first = argc >= 2 ? argv[1] : "";
    const bool tied = first.rfind("--zx-tied-child=", 0) == 0;
    if (tied || first.rfind("--zx-child=", 0) == 0) {
        const std::string name = first.substr(first.find('=') + 1);
        auto& m = zx::test::children();
        auto it = m.find(name);
        if (it == m.end()) {
            std::fprintf(stderr, "no child main named %s\n", name.c_str());
            return 99;
        }
        // A child left behind by a failed test (a server stand-in started
        // detached, say) ends on its own: ctest waits for every process
        // that holds its output. The alarm outlives an exec, so it is the
        // tests' own limit (ten minutes, as the test script gives each
        // case): a shorter one ended the server and instrument of a slow
        // but sound run silently. A tied child goes with the test program
        // instead, and no clock ends it (spawnTiedChild).
        if (!tied) ::alarm(600);
        std::vector<std::string> args(argv + 2, argv + argc);
        return it->second(args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    // A test never writes in the user's own machine root. A process of the
    // program without a root of its own (no ZORVEX_ROOT: a case that makes
    // no TempRoot, a program it starts without one) would fall back to the
    // root in the home folder; it falls back to a folder of the program's
    // own instead (XDG_DATA_HOME, which every process it starts inherits),
    // and the program fails when anything was made there.
    const std::string fallback = zx::test::makeTemp("zxhome-");
    if (!fallback.empty()) ::setenv("XDG_DATA_HOME", fallback.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    if (!fallback.empty()) {
        zx::logs::flush(zx::logs::kExitBoundMs);
        const std::vector<std::string> made = zx::test::madeBelow(fallback);
        if (!made.empty()) {
            std::fprintf(stderr, "The tests wrote outside their own roots, in the root a process falls back to "
                                 "without one (%s):\n", fallback.c_str());
            for (const std::string& f : made) std::fprintf(stderr, "  %s\n", f.c_str());
            rc = 1;
        }
        std::error_code ec;
        if (!std::getenv("ZX_KEEP_ROOTS")) std::filesystem::remove_all(fallback, ec);
    }
    return rc;
}
