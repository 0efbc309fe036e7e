// The process's frame windows by class name, so code without a window of
// its own can reach one (the link retitles the tune program's main window,
// class "PathmereZorvex_Velorin", after a tune file was imported or
// exported).
//
// Rules:
//  - A frame registers for its life (FrameRegistration); the last one
//    registered under a class name is the one found.
//  - Work for a frame runs on the frame's thread (zx::msg::callOnThread); a
//    caller on another thread waits for it, handling its own thread's calls
//    meanwhile. When the frame's thread has ended (its queue drops the
//    call), or waits for the caller's thread to end, the wait ends.
//  - A frame registered with a way to bring it forward is published under
//    its class name to the other programs of the machine root
//    (zx::msg::PublishedWindow): the method editor's Auto Tune brings the
//    running tune program forward by it. A frame that cannot be published
//    says why in the error log and works on.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/msg/published.h"
#include "platform/msg/targets.h"

namespace velorin {

inline constexpr const char* kMainFrameClass = "PathmereZorvex_Velorin";

class FrameRegistration {
public:
    // setTitle and bringForward run on frame's thread, which makes the
    // registration.
    FrameRegistration(std::string className, zx::msg::MessageTarget* frame,
                      std::function<void(const std::string&)> setTitle, std::function<void()> bringForward = {});
    ~FrameRegistration();
    FrameRegistration(const FrameRegistration&) = delete;
    FrameRegistration& operator=(const FrameRegistration&) = delete;

private:
    unsigned m_nId;
    std::unique_ptr<zx::msg::PublishedWindow> m_pPublished;
};

// Sets the title of the frame registered under className; false when there
// is none (or its thread has ended).
bool SetFrameTitle(std::string_view className, const std::string& title);

}  // namespace velorin
