#include "platform/base/logwriter.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"

namespace zx::logs {
namespace {

using Clock = std::chrono::steady_clock;

// A file as the lines name it: the path and whether the writer maps it.
using FileKey = std::pair<std::string, bool>;

struct Queued {
    Line line;
    Clock::time_point at;  // when it was handed over
};

// The lines left out of one file while the queue was full.
struct LeftOut {
    size_t count = 0;
    std::string stamp;  // the last one's
    std::string end;
};

// What the callers and the writer share. Made once and never destroyed:
// the writer may still run while the process exits.
struct Shared {
    std::mutex lock;
    std::condition_variable work;  // the writer waits on it
    std::condition_variable done;  // flushes wait on it
    std::deque<Queued> queue;
    size_t bytes = 0;
    std::map<FileKey, LeftOut> leftOut;
    uint64_t handed = 0;   // lines handed over (kept or left out)
    uint64_t written = 0;  // of those, lines the writer has dealt with
    uint64_t flushAsked = 0, flushDone = 0;  // tickets: repeat counts written
    bool running = false;  // the writer thread of this process exists
    bool exiting = false;
    Clock::time_point exitDeadline;
};

Shared& shared() {
    static Shared* s = [] {
        auto* made = new Shared;
        // A forked child has no writer and writes nothing its parent
        // queued; the lock is held across the fork so that its state is
        // whole in the child.
        ::pthread_atfork([] { shared().lock.lock(); }, [] { shared().lock.unlock(); },
                         [] {
                             Shared& c = shared();
                             new (&c.work) std::condition_variable;
                             new (&c.done) std::condition_variable;
                             c.queue.clear();
                             c.bytes = 0;
                             c.leftOut.clear();
                             c.written = c.handed;
                             c.flushDone = c.flushAsked;
                             c.running = false;
                             c.lock.unlock();
                         });
        return made;
    }();
    return *s;
}

size_t sizeOf(const Line& l) { return l.path.size() + l.stamp.size() + l.text.size() + 64; }

// The writer's own record of the last line of each file: a line that says
// the same again within the window is counted instead of written.
struct Repeat {
    std::string text;
    std::string end;
    std::string stamp;  // the last repeat's
    size_t count = 0;   // repeats not written yet
    Clock::time_point last, firstCounted;
};

std::string countLine(const Repeat& r) {
    return r.stamp +
           zx::cformat("Repeated %zu more time%s: ", r.count, r.count == 1 ? "" : "s") + r.text + r.end;
}

void writeOut(const FileKey& file, const std::string& data) {
    if (data.empty()) return;
    if (file.first.empty()) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(2, data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        return;
    }
    const std::string path = file.second ? mapPath(file.first) : file.first;
    appendWhole(path.c_str(), data);
}

void writerLoop() {
    Shared& s = shared();
    std::map<FileKey, Repeat> repeats;
    const auto window = std::chrono::milliseconds(kRepeatWindowMs);
    const auto report = std::chrono::milliseconds(kRepeatReportMs);
    std::unique_lock lk(s.lock);
    for (;;) {
        // Sleep until a line comes, a flush asks for the counts, or a
        // count is due.
        Clock::time_point due = Clock::time_point::max();
        for (const auto& [file, r] : repeats)
            if (r.count) due = std::min({due, r.last + window, r.firstCounted + report});
        auto ready = [&] {
            return !s.queue.empty() || !s.leftOut.empty() || s.flushAsked != s.flushDone || Clock::now() >= due;
        };
        if (due == Clock::time_point::max())
            s.work.wait(lk, ready);
        else
            s.work.wait_until(lk, due, ready);
        std::deque<Queued> batch;
        batch.swap(s.queue);
        s.bytes = 0;
        std::map<FileKey, LeftOut> leftOut;
        leftOut.swap(s.leftOut);
        const uint64_t ticket = s.flushAsked;
        lk.unlock();

        // The text for each file, in the order its lines came.
        std::vector<std::pair<FileKey, std::string>> out;
        auto textFor = [&](const FileKey& file) -> std::string& {
            for (auto& [f, text] : out)
                if (f == file) return text;
            return out.emplace_back(file, std::string()).second;
        };
        uint64_t dealt = 0;
        for (Queued& q : batch) {
            ++dealt;
            const FileKey file{q.line.path, q.line.mapped};
            Repeat& r = repeats[file];
            if (r.last != Clock::time_point{} && q.at - r.last < window && r.text == q.line.text &&
                r.end == q.line.end) {
                if (r.count++ == 0) r.firstCounted = q.at;
                r.last = q.at;
                r.stamp = std::move(q.line.stamp);
                continue;
            }
            std::string& text = textFor(file);
            if (r.count) text += countLine(r);
            text += q.line.stamp + q.line.text + std::string(q.line.end);
            r = Repeat{std::move(q.line.text), std::string(q.line.end), std::move(q.line.stamp), 0, q.at, {}};
        }
        for (auto& [file, left] : leftOut) {
            dealt += left.count;
            textFor(file) += left.stamp +
                             zx::cformat("%zu line%s left out: the disk held the log up while %s came.",
                                         left.count, left.count == 1 ? " was" : "s were",
                                         left.count == 1 ? "it" : "they") +
                             left.end;
        }
        // Counts that are due, and every count a flush waits for.
        const Clock::time_point now = Clock::now();
        for (auto it = repeats.begin(); it != repeats.end();) {
            Repeat& r = it->second;
            if (r.count && (ticket != s.flushDone || now - r.last >= window || now - r.firstCounted >= report)) {
                textFor(it->first) += countLine(r);
                r.count = 0;
            }
            // A file whose last line is past the window needs no record.
            if (!r.count && now - r.last >= window)
                it = repeats.erase(it);
            else
                ++it;
        }
        for (const auto& [file, text] : out) writeOut(file, text);

        lk.lock();
        s.written += dealt;
        s.flushDone = ticket;
        s.done.notify_all();
    }
}

// At the process's end: what is queued is written within the bound; lines
// handed over after this (static destructors) share what is left of it.
void flushAtExit() {
    Shared& s = shared();
    {
        std::lock_guard lk(s.lock);
        s.exiting = true;
        s.exitDeadline = Clock::now() + std::chrono::milliseconds(kExitBoundMs);
    }
    flush(kExitBoundMs);
}

// Starts the writer thread and its end at the process's exit, once. The
// caller holds the lock.
void startWriter(Shared& s) {
    if (s.running) return;
    s.running = true;
    static const bool once = std::atexit(flushAtExit) == 0;
    (void)once;
    std::thread(writerLoop).detach();
}

}  // namespace

void start() {
    Shared& s = shared();
    std::lock_guard lk(s.lock);
    startWriter(s);
}

void append(Line line) {
    Shared& s = shared();
    Clock::time_point exitDeadline{};
    {
        std::lock_guard lk(s.lock);
        ++s.handed;
        const size_t size = sizeOf(line);
        if (s.queue.size() >= kQueueLines || s.bytes + size > kQueueBytes) {
            LeftOut& left = s.leftOut[FileKey{line.path, line.mapped}];
            ++left.count;
            left.stamp = std::move(line.stamp);
            left.end = std::string(line.end);
            return;
        }
        s.bytes += size;
        s.queue.push_back(Queued{std::move(line), Clock::now()});
        startWriter(s);
        if (s.exiting) exitDeadline = s.exitDeadline;
    }
    s.work.notify_one();
    if (exitDeadline != Clock::time_point{}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitDeadline - Clock::now());
        flush(int(std::max<int64_t>(0, left.count())));
    }
}

bool flush(int timeoutMs) {
    Shared& s = shared();
    std::unique_lock lk(s.lock);
    if (!s.running) return s.queue.empty();
    const uint64_t target = s.handed;
    const uint64_t ticket = ++s.flushAsked;
    s.work.notify_one();
    return s.done.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)),
                           [&] { return s.written >= target && s.flushDone >= ticket; });
}

}  // namespace zx::logs
