#include "platform/base/logwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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
constexpr auto kRepeatWindow = std::chrono::milliseconds(kRepeatWindowMs);
constexpr auto kRepeatReport = std::chrono::milliseconds(kRepeatReportMs);
constexpr auto kClientWindow = std::chrono::milliseconds(kClientWindowMs);
// A write that has taken this long is the disk's holding, not its pace.
constexpr auto kHeldUp = std::chrono::seconds(1);

// A file as the lines name it: the path and whether the writer maps it.
using FileKey = std::pair<std::string, bool>;

struct Queued {
    Line line;
    size_t size = 0;  // what it costs the queue
};

// The last line queued for a file, and its repeats counted since.
struct Repeat {
    std::string text, end, failuresTo;
    std::string stamp;  // the last repeat's
    size_t count = 0;   // repeats not written yet
    Clock::time_point last, firstCounted;
};

// One client's lines of one kind for one file in the current window: the
// lines taken and the lines held back since the last note.
struct ClientLines {
    Clock::time_point since;
    size_t taken = 0, held = 0;
    std::string client, stamp, text, end, failuresTo;  // the last held back
};

// The lines left out of one file while the queue was full.
struct LeftOut {
    size_t count = 0;
    std::string stamp, end;  // the last one's
    std::string reason;
};

// What the callers and the writer share. Made once and never destroyed:
// the writer may still run while the process exits.
struct Shared {
    std::mutex lock;
    std::condition_variable done;  // flushes wait on it
    std::deque<Queued> queue;
    // The bytes of the lines handed over and not written yet: those queued
    // and those in the writer's hands.
    size_t bytes = 0;
    std::map<FileKey, Repeat> repeats;
    std::map<std::pair<FileKey, std::string>, ClientLines> clients;
    std::map<FileKey, LeftOut> leftOut;
    uint64_t handed = 0;   // lines queued
    uint64_t written = 0;  // of those, lines the writer has dealt with
    uint64_t flushAsked = 0, flushDone = 0;  // tickets: counts written too
    bool running = false;  // the writer thread of this process exists
    bool idle = false;     // it waits for the wake event
    bool exiting = false;
    Clock::time_point exitDeadline;
    // The file the writer opens or writes now, and since when (the epoch
    // while it writes none): why lines were left out.
    std::string busyPath;
    Clock::time_point busySince{};
};

// What a fatal signal's handler uses: no lock, nothing allocated.
std::atomic<int> gWake{-1};          // the event the writer waits on
std::atomic<bool> gWriter{false};    // the writer thread is made
std::atomic<pid_t> gWriterTid{0};    // its id, once it runs (0: not yet)
std::atomic<uint64_t> gCrashAsked{0}, gCrashDone{0};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gBefore[NSIG];  // each one's handling before ours

void wake() {
    const int fd = gWake.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

Shared& shared() {
    static Shared* s = [] {
        auto* made = new Shared;
        // A forked child has no writer and writes nothing its parent
        // queued; the lock is held across the fork so that its state is
        // whole in the child.
        ::pthread_atfork([] { shared().lock.lock(); }, [] { shared().lock.unlock(); },
                         [] {
                             Shared& c = shared();
                             new (&c.done) std::condition_variable;
                             c.queue.clear();
                             c.bytes = 0;
                             c.repeats.clear();
                             c.clients.clear();
                             c.leftOut.clear();
                             c.written = c.handed;
                             c.flushDone = c.flushAsked;
                             c.running = false;
                             c.idle = false;
                             c.busySince = {};
                             if (const int fd = gWake.exchange(-1); fd >= 0) ::close(fd);
                             gWriter = false;
                             gWriterTid = 0;
                             gCrashDone = gCrashAsked.load();
                             c.lock.unlock();
                         });
        return made;
    }();
    return *s;
}

const char* reasonOf(int err) {
    const char* text = ::strerrordesc_np(err);
    return text ? text : "unknown error";
}

// Said on standard error, with the program that says it.
void sayOnStderr(const std::string& text) {
    const std::string line = zx::cformat("%s[%d]: ", program_invocation_short_name, int(::getpid())) + text + "\n";
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
}

size_t costOf(const Line& l) {
    return sizeof(Queued) + l.path.size() + l.stamp.size() + l.text.size() + l.failuresTo.size() + l.client.size() +
           l.kind.size();
}

Line countLine(const FileKey& file, const Repeat& r) {
    Line l;
    l.path = file.first;
    l.mapped = file.second;
    l.stamp = r.stamp;
    l.text = zx::cformat("Repeated %zu more time%s: ", r.count, r.count == 1 ? "" : "s") + r.text;
    l.end = r.end == "\r\n" ? "\r\n" : r.end.empty() ? "" : "\n";
    l.failuresTo = r.failuresTo;
    return l;
}

Line heldLine(const FileKey& file, const ClientLines& c) {
    Line l;
    l.path = file.first;
    l.mapped = file.second;
    l.stamp = c.stamp;
    l.text = zx::cformat("%zu more line%s of this kind said for %s %s left out (at most %zu a minute are "
                         "written); the last: ",
                         c.held, c.held == 1 ? "" : "s", c.client.c_str(), c.held == 1 ? "was" : "were",
                         kClientLines) +
             c.text;
    l.end = c.end == "\r\n" ? "\r\n" : c.end.empty() ? "" : "\n";
    l.failuresTo = c.failuresTo;
    return l;
}

// Why a line finds the queue full now. The caller holds the lock.
std::string whyFull(const Shared& s, Clock::time_point now) {
    if (s.busySince != Clock::time_point{} && now - s.busySince >= kHeldUp)
        return zx::cformat("the disk has held up %s for %lld s", s.busyPath.c_str(),
                           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - s.busySince).count()));
    return "the lines came faster than the disk took them";
}

// Queues a line (represents: the lines it stands for, a count's), or counts
// it left out when the queue has no room for it. The caller holds the lock.
bool enqueue(Shared& s, Line&& line, Clock::time_point now, size_t represents = 1) {
    const size_t size = costOf(line);
    if (s.bytes + size > kQueueBytes) {
        LeftOut& left = s.leftOut[FileKey{line.path, line.mapped}];
        left.count += represents;
        left.stamp = std::move(line.stamp);
        left.end = std::string(line.end);
        left.reason = whyFull(s, now);
        return false;
    }
    s.bytes += size;
    ++s.handed;
    s.queue.push_back(Queued{std::move(line), size});
    return true;
}

// The counts and notes that are due (all of them when all is set), after
// the lines in batch; records past their window go. The caller holds the
// lock.
void takeDue(Shared& s, Clock::time_point now, bool all, std::deque<Queued>& batch) {
    for (auto it = s.repeats.begin(); it != s.repeats.end();) {
        Repeat& r = it->second;
        if (r.count && (all || now - r.last >= kRepeatWindow || now - r.firstCounted >= kRepeatReport)) {
            batch.push_back(Queued{countLine(it->first, r), 0});
            r.count = 0;
        }
        // A file whose last line is past the window needs no record.
        if (!r.count && now - r.last >= kRepeatWindow)
            it = s.repeats.erase(it);
        else
            ++it;
    }
    for (auto it = s.clients.begin(); it != s.clients.end();) {
        ClientLines& c = it->second;
        const bool over = now - c.since >= kClientWindow;
        if (c.held && (all || over)) {
            batch.push_back(Queued{heldLine(it->first.first, c), 0});
            c.held = 0;
        }
        if (over)
            it = s.clients.erase(it);
        else
            ++it;
    }
}

// When the next count or note is due (max: none).
Clock::time_point nextDue(const Shared& s) {
    Clock::time_point due = Clock::time_point::max();
    for (const auto& [file, r] : s.repeats)
        if (r.count) due = std::min({due, r.last + kRepeatWindow, r.firstCounted + kRepeatReport});
    for (const auto& [key, c] : s.clients)
        if (c.held) due = std::min(due, c.since + kClientWindow);
    return due;
}

// Waits for the wake event, at most until due.
void waitForWake(Clock::time_point due) {
    int timeout = -1;
    if (due != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        timeout = int(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    pollfd p{gWake.load(), POLLIN, 0};
    // Without the event (it could not be made) the writer looks again often.
    if (p.fd < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    ::poll(&p, 1, timeout);
    if (p.fd < 0) return;
    uint64_t value;
    while (::read(p.fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// The writer's record of a file it could not write.
struct Failure {
    size_t lost = 0;  // lines
    int err = 0;      // the last reason
};

// The lines of one file in one pass of the writer, in the order they came.
struct Out {
    FileKey file;
    std::string text;
    size_t lines = 0;
    std::string stamp, end, failuresTo;  // the first line's
};

// Writes one pass's lines: each file's in one write. A file that cannot be
// written is said (standard error, the other log its lines name) and its
// lines counted, and once it can be written again it says what it lost.
void writePass(Shared& s, std::deque<Queued>& batch, std::map<FileKey, LeftOut>& leftOut,
               std::map<FileKey, Failure>& failures) {
    std::vector<Out> out;
    auto outFor = [&](const FileKey& file, const std::string& stamp, std::string_view end,
                      const std::string& failuresTo) -> Out& {
        for (Out& o : out)
            if (o.file == file) return o;
        Out& o = out.emplace_back();
        o.file = file;
        o.stamp = stamp;
        o.end = std::string(end);
        o.failuresTo = failuresTo;
        return o;
    };
    for (Queued& q : batch) {
        Out& o = outFor(FileKey{q.line.path, q.line.mapped}, q.line.stamp, q.line.end, q.line.failuresTo);
        o.text += q.line.stamp;
        o.text += q.line.text;
        o.text += q.line.end;
        ++o.lines;
    }
    for (auto& [file, left] : leftOut) {
        const std::string note = zx::cformat("%zu line%s left out while the queue of lines to write was full (%zu MB): %s.",
                                             left.count, left.count == 1 ? " was" : "s were", kQueueBytes >> 20,
                                             left.reason.c_str());
        Out& o = outFor(file, left.stamp, left.end, {});
        o.text += left.stamp + note + left.end;
        ++o.lines;
        if (!file.first.empty()) sayOnStderr(file.first + ": " + note);
    }
    // Said in other logs once this pass's own files are written.
    std::vector<std::pair<std::string, std::string>> notes;
    for (Out& o : out) {
        const bool toStderr = o.file.first.empty();
        if (!toStderr) {
            // Mapping looks at the disk too.
            std::lock_guard lk(s.lock);
            s.busyPath = o.file.first;
            s.busySince = Clock::now();
        }
        const std::string path = toStderr ? std::string() : o.file.second ? mapPath(o.file.first) : o.file.first;
        const auto failed = failures.find(o.file);
        std::string data;
        if (failed != failures.end())
            data = o.stamp +
                   zx::cformat("%zu line%s could not be written here (%s) and %s lost.", failed->second.lost,
                               failed->second.lost == 1 ? "" : "s", reasonOf(failed->second.err),
                               failed->second.lost == 1 ? "was" : "were") +
                   o.end;
        data += o.text;
        int err = 0;
        if (toStderr) {
            for (size_t done = 0; done < data.size();) {
                const ssize_t n = ::write(2, data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += size_t(n);
            }
        } else {
            if (!appendWhole(path.c_str(), data)) err = errno ? errno : EIO;
            std::lock_guard lk(s.lock);
            s.busySince = {};
        }
        if (!err) {
            if (failed != failures.end()) {
                sayOnStderr(zx::cformat("The log %s is written again; %zu line%s could not be written (%s).",
                                        path.c_str(), failed->second.lost, failed->second.lost == 1 ? "" : "s",
                                        reasonOf(failed->second.err)));
                failures.erase(failed);
            }
            continue;
        }
        Failure& f = failures[o.file];
        const bool news = f.err != err;
        f.lost += o.lines;
        f.err = err;
        if (!news) continue;
        const std::string said =
            zx::cformat("The log %s cannot be written (%s): its lines are lost until it can be.", path.c_str(),
                        reasonOf(err));
        sayOnStderr(said);
        if (!o.failuresTo.empty() && o.failuresTo != path) notes.emplace_back(o.failuresTo, o.stamp + said + "\n");
    }
    for (const auto& [path, text] : notes) appendWhole(path.c_str(), text);
}

void writerLoop() {
    ::pthread_setname_np(::pthread_self(), "zx-logs");
    // A fatal signal sent to the process is taken by another thread, which
    // then waits for this one to write.
    sigset_t fatal;
    sigemptyset(&fatal);
    for (const int sig : kFatalSignals) sigaddset(&fatal, sig);
    ::pthread_sigmask(SIG_BLOCK, &fatal, nullptr);
    gWriterTid = pid_t(::syscall(SYS_gettid));
    Shared& s = shared();
    std::map<FileKey, Failure> failures;
    std::unique_lock lk(s.lock);
    for (;;) {
        const uint64_t crash = gCrashAsked.load();
        const bool crashing = crash != gCrashDone.load();
        const bool flushing = s.flushAsked != s.flushDone;
        const Clock::time_point now = Clock::now();
        if (s.queue.empty() && s.leftOut.empty() && !flushing && !crashing && now < nextDue(s)) {
            s.idle = true;
            const Clock::time_point due = nextDue(s);
            lk.unlock();
            waitForWake(due);
            lk.lock();
            s.idle = false;
            continue;
        }
        std::deque<Queued> batch;
        batch.swap(s.queue);
        size_t batchBytes = 0;
        for (const Queued& q : batch) batchBytes += q.size;
        const uint64_t taken = batch.size();
        // A flush, the process's end and its crash take every count.
        takeDue(s, now, flushing || crashing || s.exiting, batch);
        std::map<FileKey, LeftOut> leftOut;
        leftOut.swap(s.leftOut);
        const uint64_t ticket = s.flushAsked;
        lk.unlock();

        writePass(s, batch, leftOut, failures);
        batch.clear();

        lk.lock();
        s.bytes -= batchBytes;
        s.written += taken;
        s.flushDone = ticket;
        s.done.notify_all();
        if (crashing) gCrashDone = crash;
    }
}

// A fatal signal: the writer writes what is queued, the crashing thread
// waits for it within the bound, and the signal then takes its course.
// Async-signal-safe: atomics, write, poll and clock_gettime alone.
void onFatalSignal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    // (A writer made that has not run yet takes the crash up as it starts.)
    if (gWriter.load() && gWriterTid.load() != pid_t(::syscall(SYS_gettid))) {
        const uint64_t ticket = gCrashAsked.fetch_add(1) + 1;
        wake();
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        while (gCrashDone.load() < ticket) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (ms >= kCrashBoundMs) break;
            ::poll(nullptr, 0, 5);
        }
    }
    ::sigaction(sig, &gBefore[sig], nullptr);
    errno = saved;
    // A signal sent (abort's, a kill) is sent again, to the handling that was
    // there before; a fault comes again with its instruction.
    if (!info || info->si_code <= 0) ::raise(sig);
}

void catchFatalSignals() {
    struct sigaction ours {};
    ours.sa_sigaction = onFatalSignal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    for (const int sig : kFatalSignals) ::sigaction(sig, &ours, &gBefore[sig]);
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

// Starts the writer thread, its end at the process's exit and its part in
// a crash, once. The caller holds the lock.
void startWriter(Shared& s) {
    if (s.running) return;
    s.running = true;
    if (gWake.load() < 0) gWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    static const bool once = [] {
        catchFatalSignals();
        return std::atexit(flushAtExit) == 0;
    }();
    (void)once;
    std::thread(writerLoop).detach();
    gWriter = true;
}

thread_local uint32_t tClient = 0;

}  // namespace

void start() {
    Shared& s = shared();
    std::lock_guard lk(s.lock);
    startWriter(s);
}

void append(Line line) {
    Shared& s = shared();
    const Clock::time_point now = Clock::now();
    const FileKey file{line.path, line.mapped};
    Clock::time_point exitDeadline{};
    bool wakeWriter = false;
    {
        std::lock_guard lk(s.lock);
        startWriter(s);
        if (s.exiting) exitDeadline = s.exitDeadline;
        const auto repeat = s.repeats.find(file);
        if (repeat != s.repeats.end() && now - repeat->second.last < kRepeatWindow &&
            repeat->second.text == line.text && repeat->second.end == line.end) {
            // Counted: it takes no room.
            Repeat& r = repeat->second;
            if (r.count++ == 0) {
                r.firstCounted = now;
                wakeWriter = true;  // a count is due in time
            }
            r.last = now;
            r.stamp = std::move(line.stamp);
        } else {
            bool held = false;
            if (!line.client.empty()) {
                ClientLines& c = s.clients[{file, line.client + '\n' + line.kind}];
                if (c.taken + c.held == 0) {
                    c.since = now;
                } else if (now - c.since >= kClientWindow) {
                    if (c.held) enqueue(s, heldLine(file, c), now);
                    c = ClientLines();
                    c.since = now;
                }
                if (c.taken < kClientLines) {
                    ++c.taken;
                } else {
                    held = true;
                    if (c.held++ == 0) wakeWriter = true;  // a note is due in time
                    c.client = line.client;
                    c.stamp = std::move(line.stamp);
                    c.text = std::move(line.text);
                    c.end = std::string(line.end);
                    c.failuresTo = std::move(line.failuresTo);
                }
            }
            if (!held) {
                wakeWriter = true;
                // The count of the line before goes before this one.
                bool room = true;
                if (repeat != s.repeats.end() && repeat->second.count)
                    room = enqueue(s, countLine(file, repeat->second), now, repeat->second.count);
                Repeat next{line.text, std::string(line.end), line.failuresTo, {}, 0, now, {}};
                if (room && enqueue(s, std::move(line), now)) {
                    s.repeats[file] = std::move(next);
                } else {
                    if (room) s.repeats.erase(file);
                    else {
                        // Left out with the count before it.
                        LeftOut& left = s.leftOut[file];
                        ++left.count;
                        left.stamp = std::move(line.stamp);
                        left.end = std::string(line.end);
                        s.repeats.erase(file);
                    }
                }
            }
        }
        // An idle writer is woken for a line, or for a count that is due in
        // time from now on.
        if (wakeWriter && s.idle)
            s.idle = false;
        else
            wakeWriter = false;
    }
    if (wakeWriter) wake();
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
    if (s.idle) {
        s.idle = false;
        wake();
    }
    return s.done.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)),
                           [&] { return s.written >= target && s.flushDone >= ticket; });
}

ClientScope::ClientScope(uint32_t pid) : previous_(std::exchange(tClient, pid)) {}
ClientScope::~ClientScope() { tClient = previous_; }
uint32_t currentClient() { return tClient; }

}  // namespace zx::logs
