// Thread message queues without a GUI toolkit.
//
// Rules:
//  - Every thread may have one queue. A thread gets it on its first call to
//    this layer (or at start for threads of CreateThread); ensureQueue makes
//    it explicitly. When the thread ends its queue closes: what was queued
//    is dropped (calls are destroyed without running) and later posts fail.
//  - Two kinds of entries: posted messages (PostThreadMessage, WM_TIMER of
//    a thread timer, WM_QUIT) that the thread's loop receives with
//    GetMessage/PeekMessage, and calls (postCall) that run on the thread
//    whenever it waits in this layer (GetMessage, PeekMessage, processCalls,
//    waitKeepingCalls, MsgWaitForMultipleObjects). Calls run before posted
//    messages; each kind keeps its order. One handler runs at a time: the
//    thread's objects see one thread.
//  - A thread timer (SetThreadTimer) produces WM_TIMER (wParam = timer id)
//    when it is due and nothing is queued; at most one is pending per timer.
//  - A thread with another event loop (the GUI's) sets a wake hook: it is
//    called, on the posting thread, whenever something is queued, so that
//    loop can come and call processCalls.
//  - A thread may also watch one descriptor (setFdWatch): its waits then
//    poll it beside the queue and dispatch what arrives there.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/msg/handle.h"

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0;
constexpr UINT PM_REMOVE = 0x1;
constexpr DWORD QS_ALLINPUT = 0x04FF;

struct MSG {
    void* hwnd;  // always null for thread messages
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // tick count when posted
};

// Queues a message for the thread; FALSE with ERROR_INVALID_THREAD_ID when
// the thread has no queue (not started, ended).
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT (wParam = exitCode) to the calling thread.
void PostQuitMessage(int exitCode);
// Waits for the next posted message of the calling thread, running calls
// meanwhile. FALSE when it is WM_QUIT.
BOOL GetMessage(MSG* msg, void* hwnd, UINT filterMin, UINT filterMax);
// Runs the queued calls, then answers the next posted message if any.
BOOL PeekMessage(MSG* msg, void* hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits for the handles (as WaitForMultipleObjects) or for something queued
// for the calling thread: answers WAIT_OBJECT_0 + count then.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD wakeMask);
// Thread timers of the calling thread: id 0 makes a new id; an existing id
// is restarted. Answers the id, 0 on failure.
UINT_PTR SetThreadTimer(UINT_PTR id, UINT elapseMs);
BOOL KillThreadTimer(UINT_PTR id);

namespace zx::msg {

// Makes the calling thread's queue (idempotent).
void ensureQueue();
bool hasQueue(DWORD threadId);

// Runs fn on the thread when it next waits in this layer. False when the
// thread has no queue: fn is then destroyed without running.
bool postCall(DWORD threadId, std::function<void()> fn);
// Runs the calling thread's queued calls; answers how many ran.
int processCalls();
// Waits until ready() holds, running calls meanwhile; woken by anything
// queued for the thread or by wakeThread. Negative timeout: no limit.
bool waitKeepingCalls(const std::function<bool()>& ready, int timeoutMs = -1);
// Wakes the thread's waits in this layer so they test their condition.
void wakeThread(DWORD threadId);

// Sets the calling thread's wake hook (empty to remove).
void setWakeHook(std::function<void()> hook);
bool hasWakeHook();

// A descriptor that the calling thread's waits look after besides its
// queue (a server's bus connection, served by its main thread itself):
// before each wait prepare() tells what to poll and how long at most
// (negative: no limit); dispatch() then handles what is ready without
// blocking. It also runs in PeekMessage and between the slices of
// MsgWaitForMultipleObjects. Empty functions remove the watch.
struct FdWatch {
    std::function<void(int* fd, short* events, int* timeoutMs)> prepare;
    std::function<void()> dispatch;
};
void setFdWatch(FdWatch watch);

// Milliseconds since an arbitrary start, from the monotonic clock.
DWORD tickCount();

}  // namespace zx::msg
