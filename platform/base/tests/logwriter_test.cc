// The process's log writer (platform/base/logwriter.h). A log whose open
// the disk holds is a FIFO here: its open waits until the test opens it for
// reading, as a slow share's open waits until the share answers.
#include "platform/base/logwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"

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

// Sound behaviour: no caller waits for a log's disk. While the disk holds
// the log's open, lines are handed over at once and kept in order; a flush
// waits at most its bound; past the queue's bound lines are counted, and
// the file says how many were left out once the disk lets go.
TEST(LogWriter, ACallerNeverWaitsForTheDiskAndAFullQueueCountsWhatItLeavesOut) {
    zx::test::TempDir dir;
    const std::string held = dir.path() + "/held.log", other = dir.path() + "/other.log";
    HeldLog log(held);
    ASSERT_TRUE(log.ok());
    say(held, "first");
    // The writer takes at most a queue's worth before its open waits, and
    // the queue takes as much again.
    const size_t said = 3 * logs::kQueueLines;
    for (size_t i = 0; i < said; ++i) say(held, "line " + std::to_string(i));
    EXPECT_FALSE(logs::flush(200)) << "the writer waits for the disk";
    const std::vector<std::string> lines = linesOf(log.read());
    ASSERT_TRUE(logs::flush());
    ASSERT_GE(lines.size(), logs::kQueueLines + 2);
    ASSERT_LE(lines.size(), 2 * logs::kQueueLines + 1);
    EXPECT_EQ(lines.front(), "first");
    for (size_t i = 1; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i - 1));
    const size_t leftOut = said - (lines.size() - 2);
    EXPECT_EQ(lines.back(), zx::cformat("%zu lines were left out: the disk held the log up while they came.", leftOut));
    // The writer goes on.
    say(other, "after");
    ASSERT_TRUE(logs::flush());
    EXPECT_EQ(zx::test::readFile(other), "after\n");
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

}  // namespace
