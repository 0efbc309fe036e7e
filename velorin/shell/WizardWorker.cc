/*
 * Runs a wizard page's job on its own thread and collects it while messages are still handled.
 * Start refuses while a thread object is held, and a Wait that sees the thread end releases it,
 * after which Start works again.
 */
#include "velorin/shell/WizardWorker.h"

#include <chrono>

#include "platform/com/comerror.h"
#include "platform/msg/targets.h"
#include "velorin/link/ServerLink.h"

namespace {

uint64_t steadyMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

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
    // The handle and id are stored before the thread can run its first instruction.
    ResumeThread(h);
    return true;
}

bool CWizardWorker::Wait(bool leaving) {
    if (!m_hThread || m_bWaiting) return false;
    m_bWaiting = true;
    HANDLE h = m_hThread;
    zx::msg::awaitingThread(m_dwThreadId);
    uint64_t asked = 0;
    auto serverHangs = [&asked] {
        IMSIOHelper& link = MSIOHelper();
        if (link.ServerSilentForMs() >= kLeaveAfterSilenceMs) return true;
        const uint64_t now = steadyMs();
        // Asks just when no silence is being counted yet, and at most once per kLeaveProbeMs; a
        // failed call is ignored, since the silence count alone decides.
        if (link.ServerSilentForMs() == 0 && link.IsConnected() && now - asked >= kLeaveProbeMs) {
            asked = now;
            try {
                WindowUpkeepScope brief;
                link.GetInstrumentIdentifiedFlag();
            } catch (const zx::com::ComError&) {
            }
        }
        return false;
    };
    const bool ended = zx::msg::waitKeepingMessages(
        [&] { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 || (leaving && serverHangs()); });
    // The wait also ends when the server hangs, so the thread itself is tested again before its
    // handle is closed.
    if (!ended || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
        m_bWaiting = false;
        return false;  // left running, held by the server
    }
    CloseHandle(h);
    m_hThread = nullptr;
    m_bWaiting = false;
    return true;
}
