// Handles, events, threads and waits within one process.
//
// Rules:
//  - A HANDLE stands for a reference-counted object of this layer (an event,
//    a thread, a pipe end of platform/pipe). CloseHandle drops the caller's
//    reference; the object lives while any other holder (a running thread,
//    a pending I/O) keeps one. A value that is not a live handle is refused
//    with ERROR_INVALID_HANDLE.
//  - Events are manual-reset (stay set until ResetEvent) or auto-reset (a
//    wait that is satisfied by the event resets it, so one waiter wakes).
//  - A thread handle is signalled once the thread's function has returned;
//    waiting on it with a time-out is the join with a time-out. A thread can
//    be created suspended and started with ResumeThread. There is no way to
//    kill a thread: long waits take a stop event beside what they wait for,
//    and pipe I/O is cancellable (CancelIoEx), so a stop always ends a thread.
//  - WaitForMultipleObjects waits for any (the lowest signalled index wins)
//    or all of at most 64 handles, with a time-out in milliseconds
//    (INFINITE waits without end); it answers WAIT_OBJECT_0 + index,
//    WAIT_TIMEOUT or WAIT_FAILED. With "all", the objects are taken
//    together, at once, only when all are signalled.
//  - The last error of a call is kept per thread (GetLastError).
#pragma once
#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>

#include "platform/base/wintypes.h"

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STILL_ACTIVE = 259;

// Windows error codes of the thread, wait and pipe calls.
constexpr DWORD ERROR_CRC = 23;                  // data error
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;             // the pipe is being closed
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_PIPE_LISTENING = 536;

DWORD GetLastError();
void SetLastError(DWORD error);

// Kernel-style thread id of the calling thread (the same number that
// PostThreadMessage takes).
DWORD GetCurrentThreadId();

HANDLE CreateEvent(void* attributes, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE handle);

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
// flags: 0 or CREATE_SUSPENDED. The thread has a message queue from its
// start, so messages may be posted to it at once.
HANDLE CreateThread(void* attributes, size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* threadId);
// Answers the previous suspend count (1 for a thread created suspended, 0
// for a running one); the thread starts when the count reaches 0.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs, then its function's result.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetThreadId(HANDLE thread);
void Sleep(DWORD ms);

namespace zx::msg {

// A thread running fn; see CreateThread.
HANDLE createThread(std::function<DWORD()> fn, bool suspended, DWORD* threadId = nullptr);

// Base of every object a HANDLE stands for. Objects that can be waited on
// answer signalledLocked() and consume a satisfied wait in acquireLocked();
// both are called with the wait lock held. Whoever changes what
// signalledLocked() answers does it under waitLock() and calls
// notifyWaiters().
class KernelObject {
public:
    KernelObject();
    virtual ~KernelObject();
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    virtual bool waitable() const { return false; }
    virtual bool signalledLocked() const { return false; }
    virtual void acquireLocked() {}
    // Called when a handle to the object is closed (before the reference
    // goes): objects with transfers in flight cancel them here.
    virtual void closed() {}

    void addRef();
    void release();
    HANDLE handle() { return this; }

private:
    std::atomic<int> refs_{1};
};

// The object a handle stands for, with a reference taken, or null (and
// ERROR_INVALID_HANDLE) when it is no live handle.
KernelObject* lookup(HANDLE handle);
// Registers a new object (with its one reference) and answers its handle.
HANDLE publish(KernelObject* object);

std::mutex& waitLock();
void notifyWaiters();

class Event final : public KernelObject {
public:
    Event(bool manualReset, bool initial) : manual_(manualReset), set_(initial) {}
    bool waitable() const override { return true; }
    bool signalledLocked() const override { return set_; }
    void acquireLocked() override {
        if (!manual_) set_ = false;
    }
    void set();
    void reset();

private:
    bool manual_;
    bool set_;
};

}  // namespace zx::msg
