#include "velorin/link/FrameRegistry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/text.h"

namespace velorin {

namespace {

struct Frame {
    unsigned id;
    std::string className;
    zx::msg::MessageTarget* frame;
    DWORD thread;
    std::function<void(const std::string&)> setTitle;
};

struct Registry {
    std::mutex m;
    std::vector<Frame> frames;
    unsigned next = 1;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Tells the waiting caller that the call is over: it ran, or the queue
// dropped it (its destruction without running).
struct Completion {
    std::atomic<bool> done{false};
    bool ran = false;
    DWORD waiter = 0;
    ~Completion() = default;
};
struct Notify {
    std::shared_ptr<Completion> c;
    ~Notify() {
        c->done.store(true);
        zx::msg::wakeThread(c->waiter);
    }
};

}  // namespace

FrameRegistration::FrameRegistration(std::string className, zx::msg::MessageTarget* frame,
                                     std::function<void(const std::string&)> setTitle) {
    std::lock_guard lock(registry().m);
    m_nId = registry().next++;
    registry().frames.push_back(
        Frame{m_nId, std::move(className), frame, frame ? frame->ownerThreadId() : 0, std::move(setTitle)});
}

FrameRegistration::~FrameRegistration() {
    std::lock_guard lock(registry().m);
    auto& f = registry().frames;
    std::erase_if(f, [&](const Frame& x) { return x.id == m_nId; });
}

bool RunOnThread(DWORD thread, const std::function<void()>& fn) {
    if (thread == GetCurrentThreadId()) {
        fn();
        return true;
    }
    zx::msg::ensureQueue();
    auto c = std::make_shared<Completion>();
    c->waiter = GetCurrentThreadId();
    auto notify = std::make_shared<Notify>();
    notify->c = c;
    const bool queued = zx::msg::postCall(thread, [fn, notify] {
        fn();
        notify->c->ran = true;
    });
    notify.reset();  // the queued call holds the only one now
    if (!queued) return false;
    zx::msg::waitKeepingCalls([&] { return c->done.load(); });
    return c->ran;
}

bool SetFrameTitle(std::string_view className, const std::string& title) {
    Frame found{};
    {
        std::lock_guard lock(registry().m);
        for (const Frame& f : registry().frames)
            if (zx::equalsNoCase(f.className, className)) found = f;
    }
    if (!found.frame || !found.setTitle) return false;
    auto setTitle = found.setTitle;
    zx::msg::MessageTarget* frame = found.frame;
    bool set = false;
    // The frame may go before its thread reaches the call.
    RunOnThread(found.thread, [&set, frame, setTitle, title] {
        if (!zx::msg::isTarget(frame)) return;
        setTitle(title);
        set = true;
    });
    return set;
}

}  // namespace velorin
