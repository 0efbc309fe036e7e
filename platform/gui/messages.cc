#include "platform/gui/messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/text.h"

namespace zx::gui {

namespace {

class Pump;

// The Qt side of one thread: its pump, and whether a wake event is on its way.
struct QtWake {
    std::mutex m;
    Pump* pump = nullptr;
    bool posted = false;
};

// Wakes a thread's Qt event loop so it handles its queue.
class Pump : public QObject {
public:
    static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 0x5A1);
    explicit Pump(QtWake* wake) : wake_(wake) {}
    bool event(QEvent* e) override;

private:
    QtWake* wake_;
};

struct Registry {
    std::mutex m;
    std::set<MessageTarget*> targets;
    std::map<std::thread::id, DWORD> threads;
    std::map<std::string, UINT> names;
    UINT nextMessage = 0xC000;
};

Registry& reg() {
    static Registry* r = new Registry;  // outlives every thread's exit handlers
    return *r;
}

// Sets the thread up once: its queue, and on a thread with a Qt event
// dispatcher a pump that the queue's wake hook nudges.
struct ThreadSetup {
    std::shared_ptr<QtWake> wake;
    bool done = false;
    ~ThreadSetup() {
        {
            std::lock_guard lk(reg().m);
            reg().threads.erase(std::this_thread::get_id());
        }
        if (!wake) return;
        // The thread's queue (and the hook with it) is gone or going; a
        // hook still running elsewhere finds no pump.
        Pump* p;
        {
            std::lock_guard lk(wake->m);
            p = std::exchange(wake->pump, nullptr);
        }
        delete p;
    }
};

void setUpThread() {
    thread_local ThreadSetup setup;
    if (setup.done) return;
    setup.done = true;
    msg::ensureQueue();
    {
        std::lock_guard lk(reg().m);
        reg().threads[std::this_thread::get_id()] = GetCurrentThreadId();
    }
    if (QCoreApplication::instance() && QThread::currentThread()->eventDispatcher()) {
        auto wake = std::make_shared<QtWake>();
        wake->pump = new Pump(wake.get());
        setup.wake = wake;
        msg::setWakeHook([wake] {
            std::lock_guard lk(wake->m);
            if (!wake->pump || wake->posted) return;
            wake->posted = true;
            QCoreApplication::postEvent(wake->pump, new QEvent(Pump::kType));
        });
    }
}

bool Pump::event(QEvent* e) {
    if (e->type() != kType) return QObject::event(e);
    // Cleared before the calls run, so anything queued meanwhile wakes again.
    {
        std::lock_guard lk(wake_->m);
        wake_->posted = false;
    }
    msg::processCalls();
    return true;
}

// Answers a send: the handler's result, or 0 when its call is dropped
// without running (the target's thread ended).
struct SendRecord {
    std::atomic<bool> done{false};
    LRESULT result = 0;
    DWORD sender = 0;
    void complete(LRESULT r) {
        if (done.load()) return;
        result = r;
        done.store(true);
        msg::wakeThread(sender);
    }
};

struct SendGuard {
    std::shared_ptr<SendRecord> rec;
    ~SendGuard() {
        if (rec) rec->complete(0);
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
    // Sends still queued for this target answer 0 when they are reached.
}

bool isTarget(MessageTarget* target) {
    std::lock_guard lk(reg().m);
    return reg().targets.count(target) != 0;
}

bool postMessage(MessageTarget* target, UINT msg, WPARAM w, LPARAM l) {
    if (!isTarget(target)) return false;
    return msg::postCall(target->ownerTid_, [target, msg, w, l] {
        if (isTarget(target)) target->handleMessage(msg, w, l);
    });
}

LRESULT sendMessage(MessageTarget* target, UINT msg, WPARAM w, LPARAM l) {
    if (!isTarget(target)) return 0;
    if (target->ownerThread() == std::this_thread::get_id()) return target->handleMessage(msg, w, l);
    setUpThread();
    auto rec = std::make_shared<SendRecord>();
    rec->sender = GetCurrentThreadId();
    auto guard = std::make_shared<SendGuard>();
    guard->rec = rec;
    // When the owner's thread has ended the call is dropped at once and the
    // guard answers 0, so the sender never waits for a thread that is gone.
    msg::postCall(target->ownerTid_, [target, msg, w, l, guard] {
        const LRESULT r = isTarget(target) ? target->handleMessage(msg, w, l) : 0;
        guard->rec->complete(r);
    });
    guard.reset();
    // Sends made to this thread's own targets are handled meanwhile.
    msg::waitKeepingCalls([&] { return rec->done.load(); });
    return rec->result;
}

int pumpMessages() {
    setUpThread();
    return msg::processCalls();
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
    const bool qtThread = QCoreApplication::instance() &&
                          QThread::currentThread() == QCoreApplication::instance()->thread();
    for (;;) {
        msg::processCalls();
        if (qtThread) QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (ready()) return true;
        if (timeoutMs >= 0 && clock::now() >= deadline) return false;
        // Short slices: Qt events and conditions changed by other threads
        // are noticed within a few milliseconds.
        if (msg::waitKeepingCalls(ready, qtThread ? 5 : 20)) return true;
    }
}

}  // namespace zx::gui
