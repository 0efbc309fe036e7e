/*
 * Keeps a process-wide, mutex-guarded list of frame windows and lets any thread retitle one by
 * class name. A FrameRegistration adds its entry when constructed and takes it out by id when
 * destroyed. SetFrameTitle copies the matching entry under the lock, then runs its title callback
 * on the frame's own thread with the lock released.
 */
#include "velorin/link/FrameRegistry.h"

#include <memory>
#include <mutex>
#include <vector>

#include "corekit/MSStrings.h"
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
    // Allocated once and not deleted, so a registration destroyed during static destruction still
    // finds the mutex and the list.
    static auto* r = new Registry;
    return *r;
}

}  // namespace

FrameRegistration::FrameRegistration(std::string className, zx::msg::MessageTarget* frame,
                                     std::function<void(const std::string&)> setTitle,
                                     std::function<void()> bringForward) {
    if (bringForward) {
        m_pPublished = std::make_unique<zx::msg::PublishedWindow>(className, [frame, bringForward] {
            if (zx::msg::isTarget(frame)) bringForward();
        });
        if (!m_pPublished->published())
            CMSStrings::WriteLog(0, "The window %s cannot be brought forward by other programs: %s",
                                 className.c_str(), m_pPublished->error().c_str());
    }
    std::lock_guard lock(registry().m);
    m_nId = registry().next++;
    registry().frames.push_back(
        Frame{m_nId, std::move(className), frame, frame ? frame->ownerThreadId() : 0, std::move(setTitle)});
}

FrameRegistration::~FrameRegistration() {
    m_pPublished.reset();
    std::lock_guard lock(registry().m);
    auto& f = registry().frames;
    std::erase_if(f, [&](const Frame& x) { return x.id == m_nId; });
}

bool SetFrameTitle(std::string_view className, const std::string& title) {
    Frame found{};
    {
        std::lock_guard lock(registry().m);
        // No break: a later entry overwrites an earlier one, so with ids 1 and 4 under one name, 4
        // is used.
        for (const Frame& f : registry().frames)
            if (zx::equalsNoCase(f.className, className)) found = f;
    }
    if (!found.frame || !found.setTitle) return false;
    auto setTitle = found.setTitle;
    zx::msg::MessageTarget* frame = found.frame;
    // Stays false when the call is dropped or finds the frame gone. Shared ownership keeps it
    // valid if the wait ends before the call does.
    auto set = std::make_shared<bool>(false);
    // The frame may go before its thread reaches the call.
    zx::msg::callOnThread(found.thread, [set, frame, setTitle, title] {
        if (!zx::msg::isTarget(frame)) return;
        setTitle(title);
        *set = true;
    });
    return *set;
}

}  // namespace velorin
