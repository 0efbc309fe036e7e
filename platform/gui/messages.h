// Window messages between objects: registered messages by name, posted or
// sent with two parameters.
//
// Every message target belongs to the thread that created it. A post queues
// the message for that thread and returns; a send from the owning thread
// calls the target at once, and a send from any other thread queues it and
// blocks until the owning thread has handled it, answering the handler's
// result. While a thread is blocked in a send it still handles the sends
// that other threads make to its own targets, so two threads that send to
// each other do not deadlock.
//
// The owning thread handles its queue whenever its Qt event loop runs (an
// event wakes it), when it calls pumpMessages, whenever it waits in the
// thread-queue layer underneath (platform/msg), and while it waits in
// waitKeepingMessages (a wait that keeps messages flowing, e.g. a window
// waiting for its worker thread).
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "platform/base/wintypes.h"
#include "platform/msg/msg.h"

namespace zx::gui {

// The queue underneath is the thread's message queue of platform/msg.
using ::LPARAM;
using ::LRESULT;
using ::WM_APP;
using ::WM_USER;
using ::WPARAM;

// The same name (compared without case) always gives the same number, in
// 0xC000 to 0xFFFF; 0 for an empty name or when the range is used up.
UINT registerWindowMessage(std::string_view name);

class MessageTarget {
public:
    MessageTarget();
    virtual ~MessageTarget();
    MessageTarget(const MessageTarget&) = delete;
    MessageTarget& operator=(const MessageTarget&) = delete;

    // Handles one message on the owning thread.
    virtual LRESULT handleMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
    std::thread::id ownerThread() const { return owner_; }

private:
    std::thread::id owner_;
    DWORD ownerTid_;
    friend bool postMessage(MessageTarget*, UINT, WPARAM, LPARAM);
    friend LRESULT sendMessage(MessageTarget*, UINT, WPARAM, LPARAM);
};

// Queues a message for the target's thread; false when the target is gone.
bool postMessage(MessageTarget* target, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

// Sends a message and answers the handler's result (0 when the target is
// gone or is destroyed before it handled the message).
LRESULT sendMessage(MessageTarget* target, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

// Whether the target still exists.
bool isTarget(MessageTarget* target);

// Handles every message queued for the calling thread's targets; answers
// how many were handled.
int pumpMessages();

// Waits until ready() holds, handling this thread's messages (and, on the
// application's thread, its Qt events) meanwhile. A negative timeout waits
// without limit; false when the time ran out.
bool waitKeepingMessages(const std::function<bool()>& ready, int timeoutMs = -1);

// Wakes a thread that waits in waitKeepingMessages so it tests its
// condition at once (the wait also tests it every few milliseconds).
void wakeThread(std::thread::id thread);

}  // namespace zx::gui
