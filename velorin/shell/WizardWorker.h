// The worker thread of a wizard page (the autotune run, the detector gain
// calibration):
//  - created suspended with a priority hint and then resumed; the layer
//    runs every thread at the same priority, so the hint only documents
//    what the page asks for (normal for the autotune worker, above normal
//    for the detector gain worker);
//  - never deletes itself: the page owns the thread object until it has
//    waited for it;
//  - initialises the component layer for itself (its thread procedure
//    does);
//  - waited for with a wait that keeps handling messages and the window
//    system's events, because the worker sends its page messages and waits
//    until they are handled; a request of the worker that this thread is
//    handling further down its stack (a box the worker asked for) is
//    released first (zx::msg::awaitingThread), so the worker never waits
//    for the thread that waits for it. While one wait runs, a second Wait
//    returns at once without touching the thread object, so a handler that
//    runs again inside the wait can never release it twice;
//  - a wait as the program (or its main window) leaves gives up on a
//    worker held in a call to a server that does not answer: once the
//    server has not answered for kLeaveAfterSilenceMs (the wait asks it
//    itself, briefly, now and then, so such a silence is found even when
//    nothing else asks), the wait ends with the thread still running and
//    its object kept. What the worker uses must then be left alone.
#pragma once
#include <cstdint>

#include "platform/msg/handle.h"

class CWizardWorker {
public:
    enum class Priority { Normal, AboveNormal };

    CWizardWorker() = default;
    ~CWizardWorker();
    CWizardWorker(const CWizardWorker&) = delete;
    CWizardWorker& operator=(const CWizardWorker&) = delete;

    // Creates the thread suspended and resumes it; false when it could not
    // be made.
    bool Start(LPTHREAD_START_ROUTINE proc, void* param, Priority priority);
    bool Exists() const { return m_hThread != nullptr; }
    bool IsWaiting() const { return m_bWaiting; }
    Priority GetPriority() const { return m_Priority; }
    static constexpr uint64_t kLeaveAfterSilenceMs = 2000;
    // How often a leaving wait asks the server.
    static constexpr uint64_t kLeaveProbeMs = 1000;

    // Waits until the thread has ended, handling messages meanwhile, then
    // releases the thread object. False when no thread was waited for here
    // (none exists, or another wait for it is already running), and when a
    // leaving wait gave up (the thread still exists then).
    bool Wait(bool leaving = false);

private:
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    bool m_bWaiting = false;
    Priority m_Priority = Priority::Normal;
};
