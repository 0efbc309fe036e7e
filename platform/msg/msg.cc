/*
 * Gives a thread a queue of calls, posted messages and timers, and lets it sleep until one of them
 * needs attention. Other threads find the queue by thread id through enqueue, which adds under
 * waitLock() and then wakes the owner by the shared condition, by the eventfd of a watch and by
 * the wake hook. The owner runs calls first; due timers join the end of the posted messages, and a
 * quit is reported after those. Calls, hooks, ready() and the watch functions run with the lock
 * released, because they may re-enter this layer and the mutex is not recursive.
 */
#include "platform/msg/msg.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace zx::msg {

// Defined in handle.cc: the one lock and condition of every wait.
std::condition_variable& waitCv();

namespace {

struct Timer {
    UINT_PTR id;
    DWORD interval;
    std::chrono::steady_clock::time_point due;
    // While set, the timer is skipped by pollTimersLocked, so a slow loop finds one WM_TIMER of it
    // and not a pile.
    bool pending = false;  // a WM_TIMER of it is waiting to be taken
};

// Everything below is guarded by waitLock().
struct Queue {
    std::deque<MSG> posted;
    std::deque<std::function<void()>> calls;
    std::vector<Timer> timers;
    UINT_PTR nextTimer = 1;
    // A flag and not an entry of posted, so that WM_QUIT comes after messages posted later than
    // the quit.
    bool quit = false;
    int quitCode = 0;
    bool closed = false;
    // Bumped by wakeThread. It is not an entry: waitKeepingCalls compares it with an earlier
    // value, and GetMessage does not return for it.
    uint64_t wakes = 0;
    std::function<void()> wakeHook;
    FdWatch watch;
    int wakeFd = -1;  // with a watch: written whenever something is queued
};

struct Queues {
    std::map<DWORD, std::shared_ptr<Queue>> byThread;
};

Queues& queues() {
    static auto* q = new Queues;  // guarded by waitLock(); outlives thread exits
    return *q;
}

// Call with waitLock() held. The shared_ptr keeps the queue alive for the caller even if its
// thread ends meanwhile.
std::shared_ptr<Queue> find(DWORD tid) {
    auto it = queues().byThread.find(tid);
    return it == queues().byThread.end() ? nullptr : it->second;
}

// Closes the queue when its thread ends.
struct QueueOwner {
    std::shared_ptr<Queue> q;
    ~QueueOwner() {
        if (!q) return;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lk(waitLock());
            q->closed = true;
            dropped.swap(q->calls);
            q->posted.clear();
            queues().byThread.erase(GetCurrentThreadId());
            // Closed under the lock that enqueue holds while writing, so no poster can write to a
            // descriptor number that has been given to something else.
            if (q->wakeFd >= 0) ::close(q->wakeFd);
            q->wakeFd = -1;
        }
        dropped.clear();  // outside the lock: destructors may post or wake
    }
};

// The thread_local owner is built on the first call and destroyed at thread exit, which closes the
// queue. Later calls on the thread skip the map.
std::shared_ptr<Queue> myQueue() {
    thread_local QueueOwner owner;
    if (!owner.q) {
        auto q = std::make_shared<Queue>();
        std::lock_guard lk(waitLock());
        queues().byThread[GetCurrentThreadId()] = q;
        owner.q = q;
    }
    return owner.q;
}

// Queues with the lock held by the caller's lambda, then wakes the thread.
template <class F>
bool enqueue(DWORD tid, F add) {
    std::function<void()> hook;
    {
        std::lock_guard lk(waitLock());
        auto q = find(tid);
        // Here add has not run, so whatever the caller wanted to queue is still the caller's to
        // drop.
        if (!q || q->closed) return false;
        add(*q);
        // Copied under the lock and called after it is released, since the hook may itself call
        // into this layer.
        hook = q->wakeHook;
        if (q->wakeFd >= 0) {
            // The descriptor does not block; if its counter is too full to take the write, it is
            // already readable and the poll wakes anyway.
            const uint64_t one = 1;
            (void)!::write(q->wakeFd, &one, sizeof one);
        }
    }
    notifyWaiters();
    if (hook) hook();
    return true;
}

bool anyQueuedLocked(const Queue& q) { return !q.calls.empty() || !q.posted.empty() || q.quit; }

// Turns due timers into WM_TIMER messages; answers the next due time.
std::chrono::steady_clock::time_point pollTimersLocked(Queue& q) {
    const auto now = std::chrono::steady_clock::now();
    // Stays at max when there is no timer or all are pending; callers then wait without a
    // deadline.
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& t : q.timers) {
        if (!t.pending && now >= t.due) {
            t.pending = true;
            q.posted.push_back(MSG{nullptr, WM_TIMER, t.id, 0, tickCount()});
        }
        if (!t.pending && t.due < next) next = t.due;
    }
    return next;
}

// Takes the next posted message (WM_QUIT last); false when none.
bool takeLocked(Queue& q, MSG* out, bool remove) {
    if (!q.posted.empty()) {
        MSG m = q.posted.front();
        if (remove) {
            q.posted.pop_front();
            if (m.message == WM_TIMER) {
                for (auto& t : q.timers) {
                    if (t.id == m.wParam && t.pending) {
                        t.pending = false;
                        // The next period counts from the moment the message is taken, not from
                        // the old due time: with an interval of 100 ms, due at 1000 and taken at
                        // 1250, it is next due at 1350.
                        t.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.interval);
                    }
                }
            }
        }
        if (out) *out = m;
        return true;
    }
    if (q.quit) {
        // Reported once when removed; a peek without PM_REMOVE leaves it for the next call.
        if (remove) q.quit = false;
        if (out) *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, tickCount()};
        return true;
    }
    return false;
}

bool watching(const Queue& q) { return q.watch.prepare && q.watch.dispatch; }

// With a watch: waits (unlocked) for the queue's wake descriptor or the
// watched one, at most timeoutMs (negative: no limit), then dispatches.
void pollWatch(Queue& q, int timeoutMs) {
    int fd = -1;
    short events = 0;
    int limit = -1;
    q.watch.prepare(&fd, &events, &limit);
    // The shorter limit wins and a negative one means none: 500 with a limit of 200 polls 200 ms,
    // 500 with -1 polls 500 ms, and -1 with -1 polls without end.
    if (timeoutMs >= 0 && (limit < 0 || timeoutMs < limit)) limit = timeoutMs;
    pollfd p[2] = {{q.wakeFd, POLLIN, 0}, {fd, events, 0}};
    ::poll(p, fd >= 0 ? 2 : 1, limit);
    uint64_t v;
    // The first read resets the eventfd's counter and the next fails at once because it is
    // non-blocking. Undrained, it would make the following poll return immediately.
    while (::read(q.wakeFd, &v, sizeof v) > 0) {
    }
    q.watch.dispatch();
}

int msUntil(std::chrono::steady_clock::time_point t) {
    if (t == std::chrono::steady_clock::time_point::max()) return -1;
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
    // The cast cuts fractions, so one is added to avoid waking early: 2.7 ms left gives 3. Less
    // than 1 ms left gives 0, and the caller's loop goes round again. The cap keeps the value
    // within int; a longer wait is done in several rounds.
    return d <= 0 ? 0 : static_cast<int>(std::min<int64_t>(d + 1, 1 << 30));
}

}  // namespace

void ensureQueue() { myQueue(); }

bool hasWakeHook() {
    auto q = myQueue();
    std::lock_guard lk(waitLock());
    return static_cast<bool>(q->wakeHook);
}

void setFdWatch(FdWatch watch) {
    auto q = myQueue();
    std::lock_guard lk(waitLock());
    q->watch = std::move(watch);
    // Made once and kept when the watch is removed. Entries queued before it existed are not lost,
    // because the waits look at the queue before they poll.
    if (watching(*q) && q->wakeFd < 0) q->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

bool hasQueue(DWORD threadId) {
    std::lock_guard lk(waitLock());
    auto q = find(threadId);
    return q && !q->closed;
}

bool postCall(DWORD threadId, std::function<void()> fn) {
    // fn is moved from only when a live queue is found; otherwise it is destroyed on return,
    // outside the lock.
    return enqueue(threadId, [&](Queue& q) { q.calls.push_back(std::move(fn)); });
}

int processCalls() {
    auto q = myQueue();
    int ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(waitLock());
            if (q->calls.empty()) break;
            // Taken out one at a time and run unlocked, so a call may post more calls or wait in
            // this layer itself. Calls added meanwhile run in the same loop, which ends only when
            // the queue is empty.
            fn = std::move(q->calls.front());
            q->calls.pop_front();
        }
        fn();
        ++ran;
    }
    return ran;
}

void wakeThread(DWORD threadId) {
    enqueue(threadId, [](Queue& q) { ++q.wakes; });
}

void setWakeHook(std::function<void()> hook) {
    auto q = myQueue();
    std::lock_guard lk(waitLock());
    q->wakeHook = std::move(hook);
}

bool waitKeepingCalls(const std::function<bool()>& ready, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto q = myQueue();
    for (;;) {
        // The wake count is taken before ready() is asked, so a wake that
        // follows a change of the condition is never missed.
        uint64_t wakes;
        {
            std::lock_guard lk(waitLock());
            wakes = q->wakes;
        }
        processCalls();
        if (ready()) return true;
        std::unique_lock lk(waitLock());
        // Posted messages are not part of this test; they stay queued for the thread's message
        // loop.
        auto woken = [&] { return !q->calls.empty() || q->wakes != wakes; };
        if (watching(*q)) {
            const bool nothing = !woken();
            // A wake that arrives between this unlock and the poll is not lost: enqueue has
            // written to the wake descriptor, so the poll returns at once.
            lk.unlock();
            const int left = timeoutMs < 0 ? -1 : msUntil(deadline);
            if (nothing) pollWatch(*q, left);
            else q->watch.dispatch();
            if (timeoutMs >= 0 && clock::now() >= deadline) {
                // Calls queued up to the deadline still get their run, and ready() has the last
                // word, so a condition met just in time answers true.
                processCalls();
                return ready();
            }
            continue;
        }
        if (timeoutMs < 0) {
            waitCv().wait(lk, woken);
        } else if (!waitCv().wait_until(lk, deadline, woken)) {
            lk.unlock();
            processCalls();
            return ready();
        }
    }
}

DWORD tickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250. The cast to DWORD makes the count wrap, so compare ticks by
    // unsigned subtraction, not by size.
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace zx::msg

using namespace zx::msg;

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    const bool ok = enqueue(threadId, [&](Queue& q) {
        q.posted.push_back(MSG{nullptr, msg, wParam, lParam, tickCount()});
    });
    if (!ok) SetLastError(ERROR_INVALID_THREAD_ID);
    return ok ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
    auto q = myQueue();
    {
        std::lock_guard lk(waitLock());
        // No wake descriptor or hook is needed, as the quit goes to the calling thread itself. A
        // second call before WM_QUIT is taken replaces the exit code and adds no second message.
        q->quit = true;
        q->quitCode = exitCode;
    }
    notifyWaiters();
}

// The window and filter arguments are ignored: the oldest message is answered whatever its kind.
BOOL PeekMessage(MSG* msg, void*, UINT, UINT, UINT removeFlags) {
    auto q = myQueue();
    if (watching(*q)) q->watch.dispatch();
    processCalls();
    std::lock_guard lk(waitLock());
    pollTimersLocked(*q);
    return takeLocked(*q, msg, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessage(MSG* msg, void*, UINT, UINT) {
    auto q = myQueue();
    MSG m{};
    for (;;) {
        processCalls();
        std::unique_lock lk(waitLock());
        // A call may have slipped in after processCalls gave up the lock; going round again keeps
        // calls ahead of posted messages.
        if (!q->calls.empty()) continue;
        const auto next = pollTimersLocked(*q);
        if (takeLocked(*q, &m, true)) break;
        auto woken = [&] { return anyQueuedLocked(*q); };
        if (watching(*q)) {
            lk.unlock();
            pollWatch(*q, msUntil(next));
        } else if (next == std::chrono::steady_clock::time_point::max()) {
            waitCv().wait(lk, woken);
        } else {
            // Ends when the nearest timer is due or something is queued; either way the next round
            // turns due timers into messages before taking one.
            waitCv().wait_until(lk, next, woken);
        }
    }
    if (msg) *msg = m;
    return m.message == WM_QUIT ? FALSE : TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD) {
    // Short slices over the handles, looking at the queue in between: the
    // handles and the queue share one wake-up, so no slice is wasted.
    auto q = myQueue();
    const DWORD start = tickCount();
    for (;;) {
        if (watching(*q)) q->watch.dispatch();
        {
            std::lock_guard lk(waitLock());
            pollTimersLocked(*q);
            // Nothing is taken or run here: the caller fetches it with GetMessage or PeekMessage.
            // The queue is looked at before the handles, so it wins when both are ready; with 2
            // handles the answer is 2.
            if (anyQueuedLocked(*q)) return WAIT_OBJECT_0 + count;
        }
        DWORD slice = 10;
        if (timeoutMs != INFINITE) {
            // Unsigned subtraction stays right across a wrap of the tick count. A time-out of 25
            // ms gives slices of about 10, 10 and 5, then a slice of 0 that tests the handles one
            // last time.
            const DWORD spent = tickCount() - start;
            if (spent >= timeoutMs) slice = 0;
            else slice = std::min<DWORD>(slice, timeoutMs - spent);
        }
        if (count > 0) {
            const DWORD r = WaitForMultipleObjects(count, handles, waitAll, slice);
            // Besides a signalled handle this passes on WAIT_FAILED, so a bad handle ends the wait
            // at once.
            if (r != WAIT_TIMEOUT) return r;
        } else if (slice > 0) {
            std::unique_lock lk(waitLock());
            waitCv().wait_for(lk, std::chrono::milliseconds(slice), [&] { return anyQueuedLocked(*q); });
        }
        if (slice == 0) return WAIT_TIMEOUT;
    }
}

UINT_PTR SetThreadTimer(UINT_PTR id, UINT elapseMs) {
    auto q = myQueue();
    {
        std::lock_guard lk(waitLock());
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(elapseMs);
        for (auto& t : q->timers) {
            if (id != 0 && t.id == id) {
                // A restart leaves pending alone: a WM_TIMER already queued still arrives, and the
                // new interval then counts from when it is taken.
                t.interval = elapseMs;
                t.due = due;
                return id;
            }
        }
        // Numbering starts at 1, which leaves 0 free to mean a new timer.
        if (id == 0) id = q->nextTimer++;
        q->timers.push_back(Timer{id, elapseMs, due});
    }
    notifyWaiters();
    return id;
}

BOOL KillThreadTimer(UINT_PTR id) {
    auto q = myQueue();
    std::lock_guard lk(waitLock());
    for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
        if (it->id == id) {
            // The erase invalidates the iterator, so the loop must be left by the return below.
            q->timers.erase(it);
            // A WM_TIMER of it that is still queued is dropped too.
            std::erase_if(q->posted, [id](const MSG& m) { return m.message == WM_TIMER && m.wParam == id; });
            return TRUE;
        }
    }
    return FALSE;
}
