#include "platform/msg/targets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "platform/base/text.h"

namespace zx::msg {

namespace {

struct Registry {
    std::mutex m;
    std::set<MessageTarget*> targets;
    std::map<std::thread::id, DWORD> threads;
    std::map<std::string, UINT> names;
    UINT nextMessage = 0xC000;
    ToolkitHooks hooks;
};

Registry& reg() {
    static Registry* r = new Registry;  // outlives every thread's exit handlers
    return *r;
}

ToolkitHooks hooks() {
    std::lock_guard lk(reg().m);
    return reg().hooks;
}

struct ThreadSetup {
    bool done = false;
    ~ThreadSetup() {
        if (!done) return;
        std::lock_guard lk(reg().m);
        reg().threads.erase(std::this_thread::get_id());
    }
};

// Sets the thread up once: its queue, its entry in the thread table and
// whatever the toolkit adds.
void setUpThread() {
    thread_local ThreadSetup setup;
    if (setup.done) return;
    setup.done = true;
    ensureQueue();
    {
        std::lock_guard lk(reg().m);
        reg().threads[std::this_thread::get_id()] = GetCurrentThreadId();
    }
    if (auto h = hooks(); h.setUpThread) h.setUpThread();
}

// Answers a blocking request (a send or a call on another thread): the
// handler's result, or 0 when its call is dropped without running (the
// target's thread ended) or the request is released (awaitingThread).
// Whoever completes it first decides the answer.
struct SendRecord {
    std::atomic<bool> claimed{false};
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};  // its handler runs (or ran)
    bool ran = false;                  // it ran to its end
    LRESULT result = 0;
    DWORD sender = 0;
    DWORD target = 0;
    bool complete(LRESULT r, bool finished) {
        if (claimed.exchange(true)) return false;
        result = r;
        ran = finished;
        done.store(true, std::memory_order_release);
        msg::wakeThread(sender);
        return true;
    }
};

struct SendGuard {
    std::shared_ptr<SendRecord> rec;
    ~SendGuard() {
        if (rec) rec->complete(0, false);
    }
};

// The blocking requests under way.
struct Requests {
    std::mutex m;
    std::vector<std::shared_ptr<SendRecord>> open;
};

Requests& requests() {
    static auto* r = new Requests;  // outlives every thread's exit handlers
    return *r;
}

// Queues fn for the target thread as a request of the calling thread and
// waits until it is answered, handling this thread's calls meanwhile.
std::shared_ptr<SendRecord> request(DWORD thread, std::function<LRESULT()> fn) {
    auto rec = std::make_shared<SendRecord>();
    rec->sender = GetCurrentThreadId();
    rec->target = thread;
    {
        std::lock_guard lk(requests().m);
        requests().open.push_back(rec);
    }
    auto guard = std::make_shared<SendGuard>();
    guard->rec = rec;
    // When the target's thread has ended the call is dropped at once and
    // the guard answers 0, so the sender never waits for a thread that is
    // gone.
    postCall(thread, [fn = std::move(fn), guard] {
        if (guard->rec->done.load(std::memory_order_acquire)) return;  // released before it ran
        guard->rec->started.store(true);
        const LRESULT r = fn();
        guard->rec->complete(r, true);
    });
    guard.reset();
    waitKeepingCalls([&] { return rec->done.load(std::memory_order_acquire); });
    {
        std::lock_guard lk(requests().m);
        std::erase(requests().open, rec);
    }
    return rec;
}

// The payload of a posted message until a handler takes it.
struct OwnedPayload {
    OwnedPayload(LPARAM v, void (*d)(LPARAM)) : value(v), deleter(d) {}
    OwnedPayload(const OwnedPayload&) = delete;
    OwnedPayload& operator=(const OwnedPayload&) = delete;
    LPARAM value;
    void (*deleter)(LPARAM);
    bool taken = false;
    ~OwnedPayload() {
        if (!taken && deleter) deleter(value);
    }
};

}  // namespace

UINT registerWindowMessage(std::string_view name) {
    if (name.empty()) return 0;
    const std::string key = foldCase(name);
    std::lock_guard lk(reg().m);
    auto it = reg().names.find(key);
    if (it != reg().names.end()) return it->second;
    if (reg().nextMessage > 0xFFFF) return 0;
    const UINT id = reg().nextMessage++;
    reg().names[key] = id;
    return id;
}

MessageTarget::MessageTarget() : owner_(std::this_thread::get_id()), ownerTid_(GetCurrentThreadId()) {
    setUpThread();
    std::lock_guard lk(reg().m);
    reg().targets.insert(this);
}

MessageTarget::~MessageTarget() {
    std::lock_guard lk(reg().m);
    reg().targets.erase(this);
}

bool isTarget(MessageTarget* target) {
    std::lock_guard lk(reg().m);
    return reg().targets.count(target) != 0;
}

bool postMessage(MessageTarget* target, UINT msg, WPARAM w, LPARAM l) {
    if (!isTarget(target)) return false;
    return postCall(target->ownerThreadId(), [target, msg, w, l] {
        if (isTarget(target)) target->handleMessage(msg, w, l);
    });
}

bool postOwnedMessage(MessageTarget* target, UINT msg, WPARAM w, LPARAM l, void (*deleter)(LPARAM)) {
    auto payload = std::make_shared<OwnedPayload>(l, deleter);
    if (!isTarget(target)) return false;  // the payload frees itself
    // The call holds the only reference: a queue that drops the call
    // destroys it, and with it the payload.
    return postCall(target->ownerThreadId(), [target, msg, w, payload = std::move(payload)] {
        if (!isTarget(target)) return;
        payload->taken = true;
        target->handleMessage(msg, w, payload->value);
    });
}

LRESULT sendMessage(MessageTarget* target, UINT msg, WPARAM w, LPARAM l) {
    if (!isTarget(target)) return 0;
    if (target->ownerThread() == std::this_thread::get_id()) return target->handleMessage(msg, w, l);
    setUpThread();
    // Sends made to this thread's own targets are handled meanwhile.
    return request(target->ownerThreadId(), [target, msg, w, l]() -> LRESULT {
               return isTarget(target) ? target->handleMessage(msg, w, l) : 0;
           })->result;
}

bool callOnThread(DWORD thread, std::function<void()> fn) {
    if (thread == GetCurrentThreadId()) {
        fn();
        return true;
    }
    setUpThread();
    return request(thread, [fn = std::move(fn)]() -> LRESULT {
               fn();
               return 0;
           })->ran;
}

void awaitingThread(DWORD awaited) {
    const DWORD me = GetCurrentThreadId();
    std::vector<std::shared_ptr<SendRecord>> release;
    {
        std::lock_guard lk(requests().m);
        for (const auto& rec : requests().open)
            if (rec->sender == awaited && rec->target == me && rec->started.load()) release.push_back(rec);
    }
    // Their handlers run below this wait: they could end only after it.
    for (const auto& rec : release) rec->complete(0, false);
}

int pumpMessages() {
    setUpThread();
    return processCalls();
}

void wakeThread(std::thread::id thread) {
    DWORD tid = 0;
    {
        std::lock_guard lk(reg().m);
        auto it = reg().threads.find(thread);
        if (it == reg().threads.end()) return;
        tid = it->second;
    }
    msg::wakeThread(tid);
}

bool waitKeepingMessages(const std::function<bool()>& ready, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    setUpThread();
    const auto pump = hooks().pumpEvents;
    for (;;) {
        processCalls();
        const bool eventLoop = pump && pump();
        if (ready()) return true;
        if (timeoutMs >= 0 && clock::now() >= deadline) return false;
        // Short slices: toolkit events and conditions changed by other
        // threads are noticed within a few milliseconds.
        int slice = eventLoop ? 5 : 20;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            slice = static_cast<int>(std::max<long long>(0, std::min<long long>(slice, left)));
        }
        if (waitKeepingCalls(ready, slice)) return true;
    }
}

void setToolkitHooks(ToolkitHooks h) {
    std::lock_guard lk(reg().m);
    reg().hooks = std::move(h);
}

}  // namespace zx::msg
