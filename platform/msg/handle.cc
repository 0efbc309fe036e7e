/*
 * Gives handle-based events and threads on top of the standard thread library. A handle is the
 * address of a reference-counted KernelObject; a table of live objects decides whether it is
 * valid, and calls that act through a handle hold a reference of their own while they work. Signal
 * states share one mutex and one condition variable, so a waiter can watch several objects at
 * once. State changes are made under that mutex, then every waiter is woken to look again.
 */
#include "platform/msg/handle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "platform/msg/msg.h"

namespace zx::msg {

std::condition_variable& waitCv();

namespace {

// The objects whose handles are open. The lock m guards membership only; signal states are under
// waitLock.
struct Table {
    std::mutex m;
    std::set<KernelObject*> live;
};

Table& table() {
    static Table* t = new Table;  // outlives the threads' exit handlers
    return *t;
}

// Success does not clear it, so the value means something only right after a call that failed.
thread_local DWORD tLastError = 0;

// A thread as a waitable object: it becomes signalled when its function has returned, and nothing
// here sets it back.
class Thread final : public KernelObject {
public:
    bool waitable() const override { return true; }
    bool signalledLocked() const override { return done; }

    std::function<DWORD()> fn;
    bool done = false;          // under waitLock
    DWORD exitCode = STILL_ACTIVE;
    // Written before createThread publishes the handle and not changed after, so GetThreadId reads
    // it without waitLock.
    DWORD tid = 0;
    int suspendCount = 0;       // under waitLock
};

}  // namespace

// One for the whole process and never destroyed, since detached threads may still be waiting on it
// while the process exits.
std::condition_variable& waitCv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

KernelObject::KernelObject() = default;
KernelObject::~KernelObject() = default;

void KernelObject::addRef() { refs_.fetch_add(1); }

void KernelObject::release() {
    // fetch_sub gives the count before the subtraction, so 1 means this was the last reference.
    if (refs_.fetch_sub(1) == 1) delete this;
}

HANDLE publish(KernelObject* object) {
    std::lock_guard lk(table().m);
    table().live.insert(object);
    return object->handle();
}

KernelObject* lookup(HANDLE handle) {
    auto* o = static_cast<KernelObject*>(handle);
    std::lock_guard lk(table().m);
    // The address is only compared here; nothing is read through it until it is found among the
    // live objects.
    if (!handle || !table().live.count(o)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Taken while the table is locked, so a CloseHandle on another thread cannot drop the last
    // reference first. The caller must release it.
    o->addRef();
    return o;
}

std::mutex& waitLock() {
    static auto* m = new std::mutex;
    return *m;
}

void notifyWaiters() { waitCv().notify_all(); }

void Event::set() {
    {
        std::lock_guard lk(waitLock());
        set_ = true;
    }
    notifyWaiters();
}

void Event::reset() {
    std::lock_guard lk(waitLock());
    set_ = false;
}

HANDLE createThread(std::function<DWORD()> fn, bool suspended, DWORD* threadId) {
    auto* t = new Thread;
    t->fn = std::move(fn);
    t->suspendCount = suspended ? 1 : 0;
    // The creation reference stays with the handle. With two, either side may finish first:
    // closing the handle does not end the thread, and a thread that ends leaves its exit code
    // readable.
    t->addRef();  // the running thread's reference
    std::mutex started;
    std::condition_variable startedCv;
    bool haveId = false;
    try {
        std::thread([t, &started, &startedCv, &haveId] {
            ensureQueue();  // messages may be posted as soon as the id is known
            {
                // Told under the lock: the creator returns (and its stack,
                // which holds these, goes) only once this thread lets it go.
                std::lock_guard lk(started);
                t->tid = GetCurrentThreadId();
                haveId = true;
                startedCv.notify_all();
            }
            {
                // The id has already been reported, so createThread returns even for a suspended
                // thread, which stays here until ResumeThread brings the count to 0.
                std::unique_lock lk(waitLock());
                waitCv().wait(lk, [t] { return t->suspendCount == 0; });
            }
            const DWORD code = t->fn();
            // Destroys what the function captured before the thread counts as done, so a waiter
            // that sees it ended also finds the captures gone.
            t->fn = nullptr;
            {
                // Both change under one lock: whoever sees done also sees the final exit code.
                std::lock_guard lk(waitLock());
                t->exitCode = code;
                t->done = true;
            }
            notifyWaiters();
            t->release();
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started and no handle published, so nobody else holds a reference and the
        // object is deleted directly.
        delete t;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::unique_lock lk(started);
    // haveId covers a thread that reported before this wait began, as well as spurious wake-ups.
    startedCv.wait(lk, [&] { return haveId; });
    if (threadId) *threadId = t->tid;
    return publish(t);
}

}  // namespace zx::msg

using zx::msg::KernelObject;

DWORD GetLastError() { return zx::msg::tLastError; }
void SetLastError(DWORD error) { zx::msg::tLastError = error; }

DWORD GetCurrentThreadId() {
    thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

HANDLE CreateEvent(void*, BOOL manualReset, BOOL initialState, const char*) {
    return zx::msg::publish(new zx::msg::Event(manualReset, initialState));
}

namespace {

// Runs f on the event behind h; a live handle of another kind fails with ERROR_INVALID_HANDLE.
template <class F>
BOOL withEvent(HANDLE h, F f) {
    KernelObject* o = zx::msg::lookup(h);
    if (!o) return FALSE;
    auto* e = dynamic_cast<zx::msg::Event*>(o);
    if (e) f(*e);
    else SetLastError(ERROR_INVALID_HANDLE);
    o->release();
    return e ? TRUE : FALSE;
}

}  // namespace

BOOL SetEvent(HANDLE event) {
    return withEvent(event, [](zx::msg::Event& e) { e.set(); });
}

BOOL ResetEvent(HANDLE event) {
    return withEvent(event, [](zx::msg::Event& e) { e.reset(); });
}

BOOL CloseHandle(HANDLE handle) {
    auto* o = static_cast<KernelObject*>(handle);
    {
        auto& t = zx::msg::table();
        std::lock_guard lk(t.m);
        // Erasing under the lock lets just one of two simultaneous closers succeed; the other gets
        // ERROR_INVALID_HANDLE.
        if (!handle || !t.live.erase(o)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    o->closed();
    // Drops the handle's reference only. A wait already under way holds its own, so the object
    // lives until that wait ends.
    o->release();
    return TRUE;
}

// Takes a reference to every object first, then checks their states under waitLock and sleeps
// until the condition holds or time runs out.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<KernelObject*> objs;
    auto releaseAll = [&] {
        for (auto* o : objs) o->release();
    };
    for (DWORD i = 0; i < count; ++i) {
        KernelObject* o = zx::msg::lookup(handles[i]);
        if (!o || !o->waitable()) {
            if (o) o->release();
            releaseAll();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objs.push_back(o);
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    DWORD result = WAIT_TIMEOUT;
    {
        std::unique_lock lk(zx::msg::waitLock());
        for (;;) {
            if (waitAll) {
                bool all = true;
                for (auto* o : objs) all = all && o->signalledLocked();
                if (all) {
                    // Acquired only once all are signalled, so a wait that times out has acquired
                    // none of them.
                    for (auto* o : objs) o->acquireLocked();
                    result = WAIT_OBJECT_0;
                    break;
                }
            } else {
                bool found = false;
                // The lowest signalled index wins and only that object is acquired: with the
                // second and third of three set, the result is WAIT_OBJECT_0 + 1 and the third is
                // untouched.
                for (DWORD i = 0; i < count && !found; ++i) {
                    if (objs[i]->signalledLocked()) {
                        objs[i]->acquireLocked();
                        result = WAIT_OBJECT_0 + i;
                        found = true;
                    }
                }
                if (found) break;
            }
            // Comes after the check, so a zero time-out still succeeds on an object that is
            // already signalled.
            if (timeoutMs == 0) break;
            if (timeoutMs == INFINITE) {
                // Any object's change wakes this wait, so the loop checks its own objects again.
                zx::msg::waitCv().wait(lk);
            } else if (zx::msg::waitCv().wait_until(lk, deadline) == std::cv_status::timeout &&
                       clock::now() >= deadline) {
                // One last look happens at the top of the loop.
                timeoutMs = 0;
            }
        }
    }
    releaseAll();
    return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    return WaitForMultipleObjects(1, &handle, FALSE, timeoutMs);
}

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags,
                    DWORD* threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return zx::msg::createThread([start, parameter] { return start(parameter); },
                                 (flags & CREATE_SUSPENDED) != 0, threadId);
}

namespace {

// Failure returns a value-initialised result, 0 or FALSE. ResumeThread needs another failure value
// and so does its own lookup.
template <class F>
auto withThread(HANDLE h, F f) -> decltype(f(*static_cast<zx::msg::Thread*>(nullptr))) {
    KernelObject* o = zx::msg::lookup(h);
    auto* t = dynamic_cast<zx::msg::Thread*>(o);
    if (!t) {
        if (o) o->release();
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    auto r = f(*t);
    o->release();
    return r;
}

}  // namespace

DWORD ResumeThread(HANDLE thread) {
    KernelObject* o = zx::msg::lookup(thread);
    auto* t = dynamic_cast<zx::msg::Thread*>(o);
    if (!t) {
        if (o) o->release();
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD previous;
    {
        std::lock_guard lk(zx::msg::waitLock());
        // Returns the count before the call: a thread created suspended gives 1 and starts, and a
        // second call gives 0 and changes nothing.
        previous = static_cast<DWORD>(t->suspendCount);
        if (t->suspendCount > 0) --t->suspendCount;
    }
    zx::msg::notifyWaiters();
    o->release();
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    if (!exitCode) return FALSE;
    // Gives STILL_ACTIVE until the thread's function has returned.
    return withThread(thread, [&](zx::msg::Thread& t) -> BOOL {
        std::lock_guard lk(zx::msg::waitLock());
        *exitCode = t.exitCode;
        return TRUE;
    });
}

DWORD GetThreadId(HANDLE thread) {
    return withThread(thread, [](zx::msg::Thread& t) -> DWORD { return t.tid; });
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
