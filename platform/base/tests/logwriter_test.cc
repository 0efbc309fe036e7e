// The process's log writer (platform/base/logwriter.h). A log whose open
// the disk holds is a FIFO here: its open waits until the test opens it for
// reading, as a slow share's open waits until the share answers. Crashes
// are real processes (child mains) that crash.
#include "platform/base/logwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"

// The assertion's failure is one of the crashes a case makes, in any build.
#undef NDEBUG
#include <cassert>

namespace {

namespace logs = zx::logs;

void say(const std::string& path, const std::string& text, const std::string& stamp = {}) {
    logs::Line line;
    line.path = path;
    line.stamp = stamp;
    line.text = text;
    logs::append(std::move(line));
}

// A log whose open the disk holds until read() opens it.
class HeldLog {
  public:
    explicit HeldLog(const std::string& path) : path_(path) { ok_ = ::mkfifo(path.c_str(), 0644) == 0; }
    bool ok() const { return ok_; }
    // Lets the disk go and answers what the writer wrote once every line
    // handed over is written (the reader stays while the writer opens the
    // log again for later lines).
    std::string read() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string out;
        char buf[65536];
        for (bool written = false; fd >= 0;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, size_t(n));
            } else if (written) {
                break;
            } else {
                written = logs::flush(10);
            }
        }
        if (fd >= 0) ::close(fd);
        return out;
    }

  private:
    std::string path_;
    bool ok_ = false;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(LogWriter, TheDebugOutputGoesToTheRunFolder) {
    zx::test::TempRoot root;
    zx::debugOutput("INSTLINK.DLL hello");
    zx::debugOutput("a line with its own end\n", "12:00 ");
    ASSERT_TRUE(logs::flush());
    EXPECT_EQ(zx::test::readFile(zx::runDir() + "/debug.log"),
              "INSTLINK.DLL hello\n12:00 a line with its own end\n");
}

// Sound behaviour: a line that only repeats the one before it for the same
// file is counted, not written again; the count is written before the next
// other line and on a flush. The stamp is not compared.
TEST(LogWriter, ARepeatedLineIsWrittenOnceAndCounted) {
    zx::test::TempDir dir;
    const std::string a = dir.path() + "/a.log", b = dir.path() + "/b.log";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> said;  // file, text
        std::string a, b;
    } cases[] = {
        {"one line said 2,000 times",
         std::vector<std::pair<std::string, std::string>>(2000, {a, "StartRun refused."}),
         "StartRun refused.\nRepeated 1999 more times: StartRun refused.\n", ""},
        {"the count before the next other line",
         {{a, "x"}, {a, "x"}, {a, "x"}, {a, "y"}, {a, "x"}},
         "x\nRepeated 2 more times: x\ny\nx\n", ""},
        {"each file its own",
         {{a, "x"}, {b, "x"}, {a, "x"}, {b, "z"}},
         "x\nRepeated 1 more time: x\n", "x\nz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(a.c_str());
        ::unlink(b.c_str());
        for (size_t i = 0; i < c.said.size(); ++i)
            say(c.said[i].first, c.said[i].second, zx::cformat("%zu ", i % 10));
        ASSERT_TRUE(logs::flush());
        // The stamps: the first line's and the last repeat's.
        std::string gotA;
        for (const std::string& l : linesOf(zx::test::readFile(a))) gotA += l.substr(l.find(' ') + 1) + "\n";
        EXPECT_EQ(gotA, c.a);
        std::string gotB;
        for (const std::string& l : linesOf(zx::test::readFile(b))) gotB += l.substr(l.find(' ') + 1) + "\n";
        EXPECT_EQ(gotB, c.b);
        // Another line parts this case's lines from the next's.
        say(a, "last");
        ASSERT_TRUE(logs::flush());
    }
}

// Whether the writer thread ("zx-logs") waits in a file's open now, as it
// does while the disk holds the open: read from its state in /proc.
bool writerWaitsInAnOpen() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "zx-logs") continue;
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        syscall >> number;
#ifdef SYS_open
        if (number == SYS_open) return true;
#endif
        return number == SYS_openat;
    }
    return false;
}

// A log whose open the disk holds, with the writer waiting in it for longer
// than a second (a disk's holding, not its pace).
void holdTheWriter(HeldLog& log, const std::string& path) {
    ASSERT_TRUE(log.ok());
    say(path, "first");
    ASSERT_TRUE(zx::test::waitUntil(writerWaitsInAnOpen, 30000));
    // The premise: held past a second (a lower bound, however slow the machine).
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}

// Sound behaviour: no caller waits for a log's disk. While the disk holds
// the log's open, lines are handed over at once and kept in order; a flush
// waits at most its bound; the queue is bounded by its bytes, and past it
// lines are counted: the file says how many were left out and why (the log
// the disk held up, and for how long) once the disk lets go.
TEST(LogWriter, ACallerNeverWaitsForTheDiskAndAFullQueueSaysWhatItLeftOutAndWhy) {
    zx::test::TempDir dir;
    const std::string held = dir.path() + "/held.log", other = dir.path() + "/other.log";
    HeldLog log(held);
    ASSERT_NO_FATAL_FAILURE(holdTheWriter(log, held));
    const std::string pad(64 * 1024, 'p');
    const size_t fit = logs::kQueueBytes / pad.size();  // at most
    const size_t said = 2 * fit;
    // The disk holds the log until the lines are read below: the loop ends
    // at all only because no caller waits for it. The bound is far above
    // what a slow machine (or a sanitizer's build) takes for the copies.
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < said; ++i) say(held, "line " + std::to_string(i) + " " + pad);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300)) << "no caller waited";
    EXPECT_FALSE(logs::flush(200)) << "the writer waits for the disk";
    const std::vector<std::string> lines = linesOf(log.read());
    ASSERT_TRUE(logs::flush());
    ASSERT_GE(lines.size(), fit / 2);
    ASSERT_LE(lines.size(), fit + 2);
    EXPECT_EQ(lines.front(), "first");
    for (size_t i = 1; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i - 1) + " " + pad);
    const size_t leftOut = said - (lines.size() - 2);
    const std::string why = zx::cformat("%zu lines were left out while the queue of lines to write was full (32 MB): "
                                        "the disk has held up %s for ",
                                        leftOut, held.c_str());
    EXPECT_EQ(lines.back().substr(0, why.size()), why);
    EXPECT_TRUE(std::regex_match(lines.back().substr(std::min(why.size(), lines.back().size())),
                                 std::regex("[0-9]+ s\\.")))
        << lines.back();
    // The writer goes on.
    say(other, "after");
    ASSERT_TRUE(logs::flush());
    EXPECT_EQ(zx::test::readFile(other), "after\n");
}

// Mended: with the log's open held, each repeat of a line took a place in
// the queue, and the distinct line after thousands of them was left out.
// Sound behaviour: a repeat takes no room; it is counted as it is handed
// over, and the line after the repeats is kept.
TEST(LogWriter, ARepeatTakesNoRoomWhileTheDiskHoldsTheLog) {
    zx::test::TempDir dir;
    const std::string held = dir.path() + "/held.log";
    HeldLog log(held);
    ASSERT_NO_FATAL_FAILURE(holdTheWriter(log, held));
    // More than the queue holds, were each repeat queued.
    const size_t repeats = logs::kQueueBytes / 128;
    for (size_t i = 0; i < repeats; ++i) say(held, "StartRun: no run is prepared.");
    say(held, "the distinct line");
    const std::vector<std::string> lines = linesOf(log.read());
    const std::vector<std::string> want = {
        "first", "StartRun: no run is prepared.",
        zx::cformat("Repeated %zu more times: StartRun: no run is prepared.", repeats - 1), "the distinct line"};
    EXPECT_EQ(lines, want);
}

// Mended: a burst of 20,000 lines with nothing held left thousands out,
// saying that the disk held the log up. Sound behaviour: the writer keeps
// up while the disk takes the writes; every line is there, in order.
TEST(LogWriter, ABurstOfTwentyThousandLinesLosesNoneWhileTheDiskTakesThem) {
    zx::test::TempDir dir;
    const std::string error = dir.path() + "/error.log", debug = dir.path() + "/debug.log";
    constexpr int kLines = 20000;
    const std::string pad(200, 'b');
    for (int i = 0; i < kLines; ++i) {
        say(error, "burst " + std::to_string(i) + " " + pad, "01/02/03 04:05:06 ");
        say(debug, "burst " + std::to_string(i) + " " + pad);
    }
    ASSERT_TRUE(logs::flush());
    for (const std::string& path : {error, debug}) {
        SCOPED_TRACE(path);
        const std::vector<std::string> lines = linesOf(zx::test::readFile(path));
        ASSERT_EQ(lines.size(), size_t(kLines));
        const std::string stamp = path == error ? "01/02/03 04:05:06 " : "";
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[size_t(i)], stamp + "burst " + std::to_string(i) + " " + pad);
    }
}

// This process's standard error, kept in a file while the object lives.
class StderrKept {
  public:
    explicit StderrKept(const std::string& file) : file_(file) {
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrKept() { restore(); }
    // Puts standard error back; what was said meanwhile.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        return zx::test::readFile(file_);
    }

  private:
    std::string file_;
    int saved_ = -1;
};

// Mended: a log that could not be opened or written lost its lines and
// said so nowhere. Sound behaviour: standard error and the other log the
// lines name say it at once with the reason (once, not for each line); no
// folder is made for a log; once the log can be written again it says how
// many of its lines were lost, and why.
TEST(LogWriter, ALogThatCannotBeWrittenIsSaidWithTheReason) {
    zx::test::TempDir dir;
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> make, mend;  // the fault, and its end
        const char* reason;
    } cases[] = {
        {"a folder in its place", dir.path() + "/folder.log",
         [&] { std::filesystem::create_directory(dir.path() + "/folder.log"); },
         [&] { std::filesystem::remove(dir.path() + "/folder.log"); }, "Is a directory"},
        {"its folder gone", dir.path() + "/gone/gone.log", [] {},
         [&] { std::filesystem::create_directory(dir.path() + "/gone"); }, "No such file or directory"},
        // A full disk: the system's full device, through a link.
        {"a full disk", dir.path() + "/full.log",
         [&] { std::filesystem::create_symlink("/dev/full", dir.path() + "/full.log"); },
         [&] { std::filesystem::remove(dir.path() + "/full.log"); }, "No space left on device"},
    };
    const std::string other = dir.path() + "/other.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(other);
        c.make();
        StderrKept err(dir.path() + "/stderr");
        for (int i = 0; i < 3; ++i) {
            logs::Line line;
            line.path = c.path;
            line.stamp = "12:00 ";
            line.text = "lost " + std::to_string(i);
            line.failuresTo = other;
            logs::append(std::move(line));
        }
        ASSERT_TRUE(logs::flush());
        const std::string said =
            zx::cformat("The log %s cannot be written (%s): its lines are lost until it can be.", c.path.c_str(), c.reason);
        EXPECT_EQ(zx::test::readFile(other), "12:00 " + said + "\n");
        if (c.path.find("/gone/") != std::string::npos) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/gone")) << "no folder is made for a log";
        }
        c.mend();
        say(c.path, "written again", "12:01 ");
        ASSERT_TRUE(logs::flush());
        const std::string back = err.restore();
        EXPECT_NE(back.find(said), std::string::npos) << back;
        EXPECT_NE(back.find(zx::cformat("The log %s is written again; 3 lines could not be written (%s).",
                                        c.path.c_str(), c.reason)),
                  std::string::npos)
            << back;
        EXPECT_EQ(zx::test::readFile(c.path),
                  zx::cformat("12:01 3 lines could not be written here (%s) and were lost.\n12:01 written again\n",
                              c.reason));
    }
}

// Mended: one client's calls, refused again and again with lines that vary
// (two kinds taking turns), cost the log a line each, without bound. Sound
// behaviour: of one client's lines of one kind the first ten a minute are
// written, the others counted; the log says how many were left out and the
// last of them. Another client's lines, and lines said for none, are their
// own.
TEST(LogWriter, OneClientsLinesOfOneKindAreBounded) {
    zx::test::TempDir dir;
    const std::string path = dir.path() + "/error.log";
    auto sayFor = [&](const std::string& client, const std::string& kind, const std::string& text) {
        logs::Line line;
        line.path = path;
        line.text = text;
        line.client = client;
        line.kind = kind;
        logs::append(std::move(line));
    };
    constexpr int kTurns = 25;
    for (int i = 0; i < kTurns; ++i) {
        sayFor("client process 7", "PrepareForRun: %s", "PrepareForRun: " + std::to_string(i));
        sayFor("client process 7", "StartRun: %s", "StartRun: " + std::to_string(i));
        if (i < 12) sayFor("client process 8", "StartRun: %s", "StartRun (8): " + std::to_string(i));
        if (i < 12) say(path, "nobody's " + std::to_string(i));
    }
    ASSERT_TRUE(logs::flush());
    std::vector<std::string> want;
    for (size_t i = 0; i < 12; ++i) {
        if (i < logs::kClientLines) {
            want.push_back("PrepareForRun: " + std::to_string(i));
            want.push_back("StartRun: " + std::to_string(i));
        }
        if (i < logs::kClientLines) want.push_back("StartRun (8): " + std::to_string(i));
        want.push_back("nobody's " + std::to_string(i));
    }
    auto note = [](int more, const std::string& who, const std::string& last) {
        return zx::cformat("%d more line%s of this kind said for %s %s left out (at most 10 a minute are written); "
                           "the last: ",
                           more, more == 1 ? "" : "s", who.c_str(), more == 1 ? "was" : "were") +
               last;
    };
    std::vector<std::string> notes = {
        note(kTurns - 10, "client process 7", "PrepareForRun: " + std::to_string(kTurns - 1)),
        note(kTurns - 10, "client process 7", "StartRun: " + std::to_string(kTurns - 1)),
        note(2, "client process 8", "StartRun (8): 11"),
    };
    const std::vector<std::string> lines = linesOf(zx::test::readFile(path));
    ASSERT_EQ(lines.size(), want.size() + notes.size()) << zx::test::readFile(path);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(want.size())), want);
    std::vector<std::string> gotNotes(lines.begin() + long(want.size()), lines.end());
    std::sort(gotNotes.begin(), gotNotes.end());
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(gotNotes, notes);
}

ZX_CHILD_MAIN(log_and_end) {
    for (int i = 0; i < 100; ++i) say(args.at(0), "line " + std::to_string(i));
    return 3;
}

// Sound behaviour: a process's end writes what it queued; a disk that holds
// the log does not hold the end past the writer's bound.
TEST(LogWriter, TheProcesssEndWritesWhatIsQueuedWithinItsBound) {
    zx::test::TempDir dir;
    const std::string quick = dir.path() + "/quick.log", held = dir.path() + "/held.log";
    ASSERT_EQ(zx::test::runChild("log_and_end", {quick}), 3);
    const std::vector<std::string> lines = linesOf(zx::test::readFile(quick));
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.back(), "line 99");
    HeldLog log(held);
    ASSERT_TRUE(log.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zx::test::runChild("log_and_end", {held}, 60000), 3) << "the process ended";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(logs::kExitBoundMs))
        << "it waited for its lines as long as the bound";
}

// A store through a null pointer, made and faulting in every build: the
// compiler cannot see the pointer is null, and no sanitizer checks the store
// (the undefined-behaviour sanitizer would end the process itself instead).
[[gnu::noinline, gnu::no_sanitize("undefined", "address")]] void storeThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Says 2,000 distinct lines into the file args[0], then ends as args[1]
// asks. With a held log args[2] said first, the lines after it stay queued
// until the disk lets that log go.
ZX_CHILD_MAIN(log_then_crash) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);  // no core file in the test's folder
    if (args.size() > 2) say(args.at(2), "first");
    for (int i = 0; i < 2000; ++i) say(args.at(0), "line " + std::to_string(i));
    const std::string how = args.at(1);
    if (how == "abort") std::abort();
    if (how == "assert") {
        volatile bool holds = false;
        assert(holds);
    }
    if (how == "terminate") std::terminate();
    if (how == "null") storeThroughNull();
#if defined(__x86_64__) || defined(__i386__)
    if (how == "trap") __builtin_trap();  // an invalid instruction here
#endif
    if (how == "bus") {
        // A page of a file past its end.
        const std::string file = args.at(0) + ".map";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 2;
        auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) return 2;
        return page[0];
    }
    if (how == "fpe") ::kill(::getpid(), SIGFPE);
    return 0;
}

// Mended: lines handed to the writer just before a process aborted or
// crashed were lost (0 of 2,000 on disk): only an exit wrote the queue.
// Sound behaviour: an abort, a failed assertion, std::terminate and each
// fatal signal write every line queued, in order, before the process goes;
// the process still ends by its signal. The lines are sure to be queued at
// the crash: they wait behind a log whose open the disk holds, and the disk
// lets go once the crashing thread is in the signal's handler (the signal
// blocked there).
TEST(LogWriter, ACrashWritesTheLinesQueuedBeforeIt) {
    zx::test::TempDir dir;
    const struct {
        const char* how;
        int signal;
    } cases[] = {
        {"abort", SIGABRT}, {"assert", SIGABRT}, {"terminate", SIGABRT}, {"null", SIGSEGV}, {"bus", SIGBUS},
        {"fpe", SIGFPE},
#if defined(__x86_64__) || defined(__i386__)
        {"trap", SIGILL},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string log = dir.path() + "/" + c.how + ".log", held = dir.path() + "/" + c.how + ".held";
        ASSERT_EQ(::mkfifo(held.c_str(), 0644), 0);
        const pid_t child = zx::test::spawnChild("log_then_crash", {log, c.how, held});
        ASSERT_GT(child, 0);
        EXPECT_TRUE(zx::test::waitUntil(
            [&] {
                const zx::test::SignalState st = zx::test::signalStateOf(child);
                return st.ok && (st.blocked & zx::test::signalBit(c.signal));
            },
            30000))
            << "the crash came";
        const int fd = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // the disk lets go
        const int rc = zx::test::waitChild(child, 60000);
        std::string first(64, '\0');
        first.resize(size_t(std::max<ssize_t>(0, ::read(fd, first.data(), first.size()))));
        ::close(fd);
        EXPECT_EQ(first, "first\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_EQ(rc, 128 + c.signal) << "the process ends by its signal";
#else
        EXPECT_NE(rc, 0);
#endif
        const std::vector<std::string> lines = linesOf(zx::test::readFile(log));
        ASSERT_EQ(lines.size(), 2000u);
        for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
    }
}

// Sound behaviour: a disk that holds the log does not hold a crash past the
// writer's bound; the process then ends by its signal.
TEST(LogWriter, ACrashWaitsForAHeldLogOnlyWithinItsBound) {
    zx::test::TempDir dir;
    const std::string held = dir.path() + "/held.log";
    HeldLog log(held);
    ASSERT_TRUE(log.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zx::test::runChild("log_then_crash", {dir.path() + "/lost.log", "abort", held}, 60000), 128 + SIGABRT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(logs::kCrashBoundMs))
        << "it waited for its lines as long as the bound";
}

}  // namespace
