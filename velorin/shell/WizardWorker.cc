#include "velorin/shell/WizardWorker.h"

#include "platform/msg/targets.h"

CWizardWorker::~CWizardWorker() {
    // The page waits before it lets the object go; a thread still running
    // here is waited for all the same, so nothing it uses is freed under it.
    if (m_hThread && !m_bWaiting) Wait();
}

bool CWizardWorker::Start(LPTHREAD_START_ROUTINE proc, void* param, Priority priority) {
    if (m_hThread) return false;
    m_Priority = priority;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, proc, param, CREATE_SUSPENDED, &id);
    if (!h) return false;
    m_hThread = h;
    m_dwThreadId = id;
    ResumeThread(h);
    return true;
}

bool CWizardWorker::Wait() {
    if (!m_hThread || m_bWaiting) return false;
    m_bWaiting = true;
    HANDLE h = m_hThread;
    zx::msg::awaitingThread(m_dwThreadId);
    zx::msg::waitKeepingMessages([h] { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; });
    CloseHandle(h);
    m_hThread = nullptr;
    m_bWaiting = false;
    return true;
}
