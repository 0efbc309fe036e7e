// Windows that the programs of one machine root find by their class name,
// as a program finds another one's main window by its window class and
// brings it forward.
//
// Rules:
//  - A window is published under a class name (compared without case) for
//    the life of a PublishedWindow made on the window's thread. One window
//    of a class is published in a machine root at a time: a second one (in
//    this program or another), while the first one lives, is not published
//    (published() is false and error() says why).
//  - BringPublishedWindowForward asks the published window of a class,
//    in this program or another one of the machine root (run as the same
//    user), to come forward: the window's bringForward runs on the
//    window's thread, and the call answers true once it has run. False at
//    once when no window of that class is published, or when its program
//    does not answer within the time given.
//  - The request goes over a local socket in the machine root's run
//    folder (run/window/<class name>; zx::SocketAddress, so a long machine
//    root path does not matter).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zx::msg {

struct PublishedWindowState;

class PublishedWindow {
  public:
    PublishedWindow(std::string_view className, std::function<void()> bringForward);
    ~PublishedWindow();
    PublishedWindow(const PublishedWindow&) = delete;
    PublishedWindow& operator=(const PublishedWindow&) = delete;

    bool published() const;
    // Why the window is not published; empty when it is.
    const std::string& error() const;

  private:
    std::shared_ptr<PublishedWindowState> m_pState;
};

bool BringPublishedWindowForward(std::string_view className, int timeoutMs = 5000);

}  // namespace zx::msg
