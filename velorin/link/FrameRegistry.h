// The process's frame windows by class name, so code without a window of
// its own can reach one (the link retitles the tune program's main window,
// class "PathmereZorvex_Velorin", after a tune file was imported or
// exported), and a way to run something on another thread while the caller
// waits (a box a worker asks for is shown by the user-interface thread).
//
// Rules:
//  - A frame registers for its life (FrameRegistration); the last one
//    registered under a class name is the one found.
//  - Work for a frame runs on the frame's thread; a caller on another thread
//    waits for it, handling its own thread's calls meanwhile. When the
//    frame's thread has ended (its queue drops the call), the wait ends.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "platform/msg/targets.h"

namespace velorin {

inline constexpr const char* kMainFrameClass = "PathmereZorvex_Velorin";

class FrameRegistration {
public:
    // setTitle runs on frame's thread.
    FrameRegistration(std::string className, zx::msg::MessageTarget* frame,
                      std::function<void(const std::string&)> setTitle);
    ~FrameRegistration();
    FrameRegistration(const FrameRegistration&) = delete;
    FrameRegistration& operator=(const FrameRegistration&) = delete;

private:
    unsigned m_nId;
};

// Sets the title of the frame registered under className; false when there
// is none (or its thread has ended).
bool SetFrameTitle(std::string_view className, const std::string& title);

// Runs fn on thread (at once when it is the calling thread) and waits for
// it; false when it could not run there.
bool RunOnThread(DWORD thread, const std::function<void()>& fn);

}  // namespace velorin
