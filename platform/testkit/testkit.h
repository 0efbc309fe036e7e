// Test support shared by every folder's tests.
//
//  - TempRoot: a fresh machine root in a temporary folder for one test
//    (ZORVEX_ROOT points at it while the object lives).
//  - Child processes: a test program can run a registered "child main" as
//    a real process of its own (the same executable, started again with
//    --zx-child=NAME ARGS...), so cross-process behaviour is tested with
//    real processes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace zx::test {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// A fresh empty temporary folder, removed with the object (kept, as a
// root is, when ZX_KEEP_ROOTS is set, to look at a failed run's logs).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

using ChildMain = int (*)(const std::vector<std::string>& args);

// Registers a child main at start-up (use ZX_CHILD_MAIN).
bool registerChild(const char* name, ChildMain fn);

// Starts the child NAME as a new process of this executable; returns its pid.
// It ends by itself after ten minutes (the tests' limit for a case) if
// nothing ended it before.
pid_t spawnChild(const std::string& name, const std::vector<std::string>& args = {});
// Starts the child NAME as startTiedProgram starts a program (its output in
// the file output, tied to the calling thread, the test's own): it serves
// the case as long as the case takes, with no clock of its own, and goes
// with the test program. Its pid, -1 when it cannot be started; the caller
// waits for it.
pid_t spawnTiedChild(const std::string& name, const std::vector<std::string>& args, const std::string& output);
// Waits for a child (at most timeoutMs; it is killed after that) and answers
// its exit code, 128 + signal number when a signal ended it, -1 on time-out.
int waitChild(pid_t pid, int timeoutMs = 30000);
// spawnChild followed by waitChild.
int runChild(const std::string& name, const std::vector<std::string>& args = {},
             int timeoutMs = 30000);

// Polls cond every few milliseconds until it holds or timeoutMs passed.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 10000);

// How long every process of a test (its child mains too) waits for a
// server it starts by activation to take its bus name: a safety net that
// a loaded machine does not reach, instead of the bus's own bound for
// users. A case that looks at a server that never comes sets its own
// bound, and puts this one back.
inline constexpr int kActivationMs = 120000;

// Switches the process to a user locale with a decimal comma (de_DE.UTF-8)
// for a block and restores the previous process locale afterwards; ok()
// tells whether the locale exists on this machine.
class CommaLocale {
public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

// The calling thread blocks SIGINT, SIGTERM and SIGHUP, and the process
// ignores SIGINT and SIGPIPE, while the object lives: a thread that starts
// programs as the instrument server's threads do (it waits for SIGINT and
// SIGTERM with sigwait), in a process started in a script's background.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    struct Saved;
    Saved* saved_;
};

// A process's signal mask (its main thread's) and ignored signals as
// /proc/PID/status shows them (bit n-1 for signal n); ok false when it
// cannot be read.
struct SignalState {
    bool ok = false;
    uint64_t blocked = 0, ignored = 0;
};
SignalState signalStateOf(int pid);
inline constexpr uint64_t signalBit(int sig) { return uint64_t(1) << (sig - 1); }

// Reads a whole file (empty when missing), once this process's log writer
// has written every line said before the call (platform/base/logwriter.h):
// a log of this process reads as it was said.
std::string readFile(const std::string& path);

// Waits until the file holds text, at most timeoutMs, and answers what it
// holds then. A log line another process says is appended by that
// process's log writer apart from the action that said it: a test waits
// for its appearance rather than reading the log right after the action.
std::string awaitText(const std::string& path, const std::string& text, int timeoutMs = 30000);

// Another process (a child of the test program) that holds the write lock
// of the current machine root's registry store (BEGIN IMMEDIATE), as a
// write that its disk stalls holds it: from construction, once held(),
// until release() or the object goes. The store is set up first when
// missing.
class RegistryWriteLock {
public:
    RegistryWriteLock();
    ~RegistryWriteLock();
    RegistryWriteLock(const RegistryWriteLock&) = delete;
    RegistryWriteLock& operator=(const RegistryWriteLock&) = delete;
    bool held() const { return held_; }
    // Lets go of the lock and waits for the child's end; its exit code.
    int release();

private:
    TempDir marks_;
    pid_t child_ = -1;
    bool held_ = false;
};

// Runs a shell command and answers its exit status and standard output.
int runCommand(const std::string& cmd, std::string* output = nullptr);

// Starts a program as zx::startProgram does (argv[0] its path; this
// process's environment with the entries of env in place of those of the
// same name; its standard input from /dev/null, its output and error
// appended to the file output; an empty signal mask and every signal at its
// default action), tied to the thread that starts it: the program is killed
// (SIGKILL) when that thread ends, however it ends (the test program's
// exit, a crash, a kill by the test runner's time-out). A program the test
// could not stop thus never outlives the test, and no clock ends it while
// the test still needs it, however long a loaded machine makes the case.
// Start it from the test's own thread (GoogleTest's main thread). Its pid,
// -1 when it cannot be started; the caller waits for it.
pid_t startTiedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& output);

// The environment entries that preload a test library into a program
// (LD_PRELOAD), before what this process preloads already (under the thread
// sanitizer, what shows it the timed locks). Under the address sanitizer its
// runtime then no longer comes first among the program's libraries, which
// it would refuse: it is told not to.
inline std::vector<std::string> preloadEnvironment(const std::string& library) {
    const char* preloaded = std::getenv("LD_PRELOAD");
    std::vector<std::string> env{"LD_PRELOAD=" + library +
                                 (preloaded && *preloaded ? ":" + std::string(preloaded) : std::string())};
#ifdef __SANITIZE_ADDRESS__
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") + (options && *options ? ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
}

}  // namespace zx::test

#define ZX_CHILD_MAIN(name)                                                          \
    static int zxChild_##name(const std::vector<std::string>& args);                \
    static const bool zxChildReg_##name = ::zx::test::registerChild(#name, zxChild_##name); \
    static int zxChild_##name([[maybe_unused]] const std::vector<std::string>& args)
