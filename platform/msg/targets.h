// Window messages between objects, without a GUI toolkit: registered
// messages by name, posted or sent with two parameters.
//
// Rules:
//  - Every message target belongs to the thread that created it. A post
//    queues the message for that thread and returns; a send from the owning
//    thread calls the target at once, and a send from any other thread
//    queues it and blocks until the owning thread has handled it, answering
//    the handler's result. While a thread is blocked in a send it still
//    handles the sends that other threads make to its own targets, so two
//    threads that send to each other do not deadlock.
//  - The owning thread handles its queue whenever it waits in this layer
//    (GetMessage, pumpMessages, waitKeepingCalls, waitKeepingMessages ...)
//    and, on a thread with a toolkit event loop, whenever that loop runs:
//    the toolkit's layer installs hooks (setToolkitHooks) that wake its loop
//    and keep its events flowing while the thread waits here.
//  - A posted message may own what its lParam points to (postOwnedMessage):
//    the handler takes it over; when the message is dropped instead (the
//    target is gone when it is reached, the thread's queue has ended, or the
//    post fails) the layer frees it with the deleter given, exactly once.
//  - A target destroyed while sends to it are queued makes them answer 0.
//  - A thread never stays blocked on a thread that waits for it: a thread
//    that starts to wait for another one to end calls awaitingThread
//    first, which releases every blocking request of that other thread to
//    the waiting one (a send, or callOnThread) whose handler already runs
//    further down the waiting thread's stack (a send answers 0, a call
//    false): that handler could end only after the wait. Requests that
//    reach the waiting thread during the wait are handled by the wait as
//    usual. A handler must therefore not use what its sender's stack held
//    once it has run a loop of its own (a call's function owns what it
//    captured).
#pragma once
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/msg/msg.h"

namespace zx::msg {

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
    DWORD ownerThreadId() const { return ownerTid_; }

private:
    std::thread::id owner_;
    DWORD ownerTid_;
};

// Queues a message for the target's thread; false when the target is gone.
bool postMessage(MessageTarget* target, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

// Queues a message whose lParam owns a payload: the handler takes it over;
// a message that is never handled frees it with deleter (also when this
// post fails, before it returns false).
bool postOwnedMessage(MessageTarget* target, UINT msg, WPARAM wParam, LPARAM lParam,
                      void (*deleter)(LPARAM));

// The same for an object handed over whole: the handler takes it back with
// takePayload<T>(lParam).
template <class T>
bool postMessage(MessageTarget* target, UINT msg, WPARAM wParam, std::unique_ptr<T> payload) {
    return postOwnedMessage(target, msg, wParam, reinterpret_cast<LPARAM>(payload.release()),
                            [](LPARAM l) { delete reinterpret_cast<T*>(l); });
}
template <class T>
std::unique_ptr<T> takePayload(LPARAM lParam) {
    return std::unique_ptr<T>(reinterpret_cast<T*>(lParam));
}

// Sends a message and answers the handler's result (0 when the target is
// gone or is destroyed before it handled the message).
LRESULT sendMessage(MessageTarget* target, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

// Whether the target still exists.
bool isTarget(MessageTarget* target);

// Runs fn on the thread (at once when it is the calling thread) and waits
// until it has run, handling the calling thread's messages meanwhile, as a
// send does. False when it did not run to its end there: the thread has no
// queue (it ended, or the queue dropped the call), or the request was
// released because that thread waits for this one (awaitingThread).
bool callOnThread(DWORD thread, std::function<void()> fn);

// The calling thread is about to wait for the thread `awaited` to end (a
// page waiting for its worker): releases the requests of the rule above.
void awaitingThread(DWORD awaited);

// Handles every message queued for the calling thread's targets; answers
// how many were handled.
int pumpMessages();

// Waits until ready() holds, handling this thread's messages (and, on a
// toolkit's event-loop thread, its events) meanwhile. A negative timeout
// waits without limit; false when the time ran out.
bool waitKeepingMessages(const std::function<bool()>& ready, int timeoutMs = -1);

// Wakes a thread that waits in waitKeepingMessages so it tests its
// condition at once (the wait also tests it every few milliseconds).
void wakeThread(std::thread::id thread);

// What a toolkit's layer adds: setUpThread runs once on every thread the
// first time it uses targets (after its queue exists); pumpEvents runs on a
// waiting thread between slices and answers whether it is the toolkit's
// event-loop thread (whose waits then use short slices).
struct ToolkitHooks {
    std::function<void()> setUpThread;
    std::function<bool()> pumpEvents;
};
void setToolkitHooks(ToolkitHooks hooks);

}  // namespace zx::msg
