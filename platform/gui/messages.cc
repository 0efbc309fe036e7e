#include "platform/gui/messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace zx::gui {

namespace {

struct ThreadQueue;

struct SendRecord {
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadQueue> sender;
};

struct Item {
    MessageTarget* target;
    UINT msg;
    WPARAM w;
    LPARAM l;
    std::shared_ptr<SendRecord> send;  // null for a post
};

// Wakes a thread's Qt event loop so it handles its queue.
class Pump : public QObject {
public:
    static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 0x5A1);
    bool event(QEvent* e) override;
};

struct ThreadQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Item> items;
    uint64_t wakes = 0;
    QPointer<Pump> pump;  // lives on the owning thread when it has a Qt loop
    bool pumpPosted = false;
    bool closed = false;  // the owning thread has ended: nothing more is queued
};

struct Registry {
    std::mutex m;
    std::map<std::thread::id, std::shared_ptr<ThreadQueue>> queues;
    std::set<MessageTarget*> targets;
    std::map<std::string, UINT> names;
    UINT nextMessage = 0xC000;
};

Registry& reg() {
    static Registry* r = new Registry;  // outlives every thread's exit handlers
    return *r;
}

void completeSend(const std::shared_ptr<SendRecord>& rec, LRESULT result) {
    if (!rec) return;
    auto sender = rec->sender;
    {
        std::lock_guard lk(sender->m);
        rec->result = result;
        rec->done = true;
    }
    sender->cv.notify_all();
}

// Drops the queue of an ending thread; pending sends answer 0.
struct ThreadExit {
    std::shared_ptr<ThreadQueue> q;
    ~ThreadExit() {
        if (!q) return;
        {
            std::lock_guard lk(reg().m);
            reg().queues.erase(std::this_thread::get_id());
        }
        std::deque<Item> rest;
        {
            std::lock_guard lk(q->m);
            q->closed = true;
            rest.swap(q->items);
        }
        for (auto& it : rest) completeSend(it.send, 0);
        if (q->pump) delete q->pump.data();
    }
};

std::shared_ptr<ThreadQueue> queueOf(std::thread::id id, bool create) {
    std::lock_guard lk(reg().m);
    auto it = reg().queues.find(id);
    if (it != reg().queues.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<ThreadQueue>();
    reg().queues[id] = q;
    return q;
}

std::shared_ptr<ThreadQueue> myQueue() {
    thread_local ThreadExit exitGuard;
    if (!exitGuard.q) {
        exitGuard.q = queueOf(std::this_thread::get_id(), true);
        // A thread with a Qt event dispatcher gets a pump object.
        if (QCoreApplication::instance() && QThread::currentThread()->eventDispatcher())
            exitGuard.q->pump = new Pump;
    }
    return exitGuard.q;
}

// Queues an item for the owning thread. When that thread has ended in the
// meantime the item is not queued: a send answers 0 at once, so its sender
// never waits for a thread that is gone.
bool enqueue(const std::shared_ptr<ThreadQueue>& q, Item item) {
    bool postPump = false, closed = false;
    QPointer<Pump> pump;
    {
        std::lock_guard lk(q->m);
        closed = q->closed;
        if (!closed) q->items.push_back(std::move(item));
        if (q->pump && !q->pumpPosted) {
            q->pumpPosted = true;
            postPump = true;
            pump = q->pump;
        }
    }
    if (closed) {
        completeSend(item.send, 0);  // not moved from: it was never queued
        return false;
    }
    q->cv.notify_all();
    if (postPump && pump) QCoreApplication::postEvent(pump.data(), new QEvent(Pump::kType));
    return true;
}

bool Pump::event(QEvent* e) {
    if (e->type() != kType) return QObject::event(e);
    {
        auto q = myQueue();
        std::lock_guard lk(q->m);
        q->pumpPosted = false;
    }
    pumpMessages();
    return true;
}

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

MessageTarget::MessageTarget() : owner_(std::this_thread::get_id()) {
    myQueue();
    std::lock_guard lk(reg().m);
    reg().targets.insert(this);
}

MessageTarget::~MessageTarget() {
    {
        std::lock_guard lk(reg().m);
        reg().targets.erase(this);
    }
    // Sends still queued for this target answer 0 when they are reached.
}

bool isTarget(MessageTarget* target) {
    std::lock_guard lk(reg().m);
    return reg().targets.count(target) != 0;
}

bool postMessage(MessageTarget* target, UINT msg, WPARAM w, LPARAM l) {
    if (!isTarget(target)) return false;
    auto q = queueOf(target->ownerThread(), false);
    if (!q) return false;
    return enqueue(q, Item{target, msg, w, l, nullptr});
}

LRESULT sendMessage(MessageTarget* target, UINT msg, WPARAM w, LPARAM l) {
    if (!isTarget(target)) return 0;
    if (target->ownerThread() == std::this_thread::get_id()) return target->handleMessage(msg, w, l);
    auto q = queueOf(target->ownerThread(), false);
    if (!q) return 0;
    auto me = myQueue();
    auto rec = std::make_shared<SendRecord>();
    rec->sender = me;
    enqueue(q, Item{target, msg, w, l, rec});
    for (;;) {
        pumpMessages();  // sends made to this thread's own targets meanwhile
        std::unique_lock lk(me->m);
        if (rec->done) return rec->result;
        if (!me->items.empty()) continue;
        me->cv.wait(lk, [&] { return rec->done || !me->items.empty(); });
        if (rec->done) return rec->result;
    }
}

int pumpMessages() {
    auto q = myQueue();
    int handled = 0;
    for (;;) {
        Item it;
        {
            std::lock_guard lk(q->m);
            if (q->items.empty()) break;
            it = std::move(q->items.front());
            q->items.pop_front();
        }
        LRESULT r = 0;
        if (isTarget(it.target)) r = it.target->handleMessage(it.msg, it.w, it.l);
        completeSend(it.send, r);
        ++handled;
    }
    return handled;
}

void wakeThread(std::thread::id thread) {
    auto q = queueOf(thread, false);
    if (!q) return;
    {
        std::lock_guard lk(q->m);
        ++q->wakes;
    }
    q->cv.notify_all();
}

bool waitKeepingMessages(const std::function<bool()>& ready, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto q = myQueue();
    const bool qtThread = QCoreApplication::instance() &&
                          QThread::currentThread() == QCoreApplication::instance()->thread();
    for (;;) {
        pumpMessages();
        if (qtThread) QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (ready()) return true;
        if (timeoutMs >= 0 && clock::now() >= deadline) return false;
        std::unique_lock lk(q->m);
        const uint64_t wakes = q->wakes;
        // Short slices: Qt events and conditions changed by other threads
        // are noticed within a few milliseconds.
        q->cv.wait_for(lk, std::chrono::milliseconds(qtThread ? 5 : 20),
                       [&] { return !q->items.empty() || q->wakes != wakes; });
    }
}

}  // namespace zx::gui
