/*
 * Takes two named mutexes in a fixed order at start, gives them back in reverse at exit, and runs
 * a thread that shows a box when a named event is signalled. CTuneLocks notes which mutexes it
 * holds, so Release also works after a Take that stopped half way. The watcher and its thread
 * share one State through a shared_ptr, which lets Stop leave a blocked thread behind.
 */
#include "velorin/shell/StartUp.h"

#include <chrono>

#include "platform/kobj/process.h"

bool IsServerProcessRunning() { return !zx::findProcessesOfThisRoot("Acqhost.exe").empty(); }

// ---- locks ------------------------------------------------------------------------

CTuneLocks::CTuneLocks(Waiter waiter) : m_Waiter(std::move(waiter)) {}

// Does not call Release, so the beforeSingleInstance step runs only if the caller releases
// explicitly.
CTuneLocks::~CTuneLocks() = default;

zx::WaitResult CTuneLocks::Wait(zx::NamedMutex& m, uint32_t timeoutMs) {
    return m_Waiter ? m_Waiter(m, timeoutMs) : m.wait(timeoutMs);
}

CTuneLocks::Result CTuneLocks::Take(const std::string& singleInstanceName) {
    m_pSingleInstance = zx::NamedMutex::open(singleInstanceName, zx::OpenMode::OpenOrCreate);
    if (!m_pSingleInstance) return Result::NoSingleInstance;
    if (Wait(*m_pSingleInstance, kSingleInstanceWaitMs) != zx::WaitResult::Signaled) return Result::NoSingleInstance;
    m_bSingleInstanceHeld = true;

    // Opens only an existing mutex: creating one here would succeed without a server and hide the
    // NoServer case. The single-instance mutex stays held on this and the next failure.
    m_pTuneAcquisition = zx::NamedMutex::open(kTuneAcquisitionMutex, zx::OpenMode::OpenExisting);
    if (!m_pTuneAcquisition) return Result::NoServer;
    const zx::WaitResult r = Wait(*m_pTuneAcquisition, kTuneAcquisitionWaitMs);
    if (r != zx::WaitResult::Signaled && r != zx::WaitResult::Abandoned) return Result::AcquisitionRunning;
    m_bTuneAcquisitionHeld = true;
    return Result::Taken;
}

void CTuneLocks::Release(const std::function<void()>& beforeSingleInstance) {
    // Released before it is closed: a host run finds it free, not abandoned
    // by a program that is still ending.
    if (m_pTuneAcquisition && m_bTuneAcquisitionHeld) m_pTuneAcquisition->release();
    m_bTuneAcquisitionHeld = false;
    m_pTuneAcquisition.reset();
    if (m_bSingleInstanceHeld) {
        // Runs while the mutex is still held, so a second program waiting in Take cannot go on
        // before this step is done.
        if (beforeSingleInstance) beforeSingleInstance();
        m_pSingleInstance->release();
        m_bSingleInstanceHeld = false;
    }
    m_pSingleInstance.reset();
}

// ---- watcher ----------------------------------------------------------------------

namespace {
// The event is waited for in slices so that the watcher can be stopped.
constexpr uint32_t kWaitSliceMs = 200;
}  // namespace

// The lock guards stop and finished, and wake announces a change of either. The atomics are read
// by the counters without the lock.
struct CAcquisitionRequestWatcher::State {
    ShowBox showBox;
    Sleeper sleeper;
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    bool finished = false;
    std::atomic<int> boxes{0};
    std::atomic<int> waits{0};
    std::atomic<bool> hasEvent{false};

    bool stopping() {
        std::lock_guard lk(lock);
        return stop;
    }
    void pause(uint32_t ms) {
        if (sleeper) {
            sleeper(ms);
            return;
        }
        std::unique_lock lk(lock);
        // The predicate covers spurious wake-ups and a stop set before the wait began. A sleeper
        // passed in is not interrupted this way.
        wake.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop; });
    }
};

CAcquisitionRequestWatcher::CAcquisitionRequestWatcher(ShowBox showBox, Sleeper sleeper)
    : m_pState(std::make_shared<State>()) {
    m_pState->showBox = std::move(showBox);
    m_pState->sleeper = std::move(sleeper);
}

CAcquisitionRequestWatcher::~CAcquisitionRequestWatcher() { Stop(); }

int CAcquisitionRequestWatcher::BoxesShown() const { return m_pState->boxes.load(); }
int CAcquisitionRequestWatcher::WaitsStarted() const { return m_pState->waits.load(); }
bool CAcquisitionRequestWatcher::HasEvent() const { return m_pState->hasEvent.load(); }

bool CAcquisitionRequestWatcher::Start() {
    if (m_Thread.joinable()) return true;
    {
        // Cleared before the thread exists; done later, this could wipe out a finished that the
        // thread had already set.
        std::lock_guard lk(m_pState->lock);
        m_pState->stop = false;
        m_pState->finished = false;
    }
    try {
        m_Thread = std::thread(&CAcquisitionRequestWatcher::Run, m_pState);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CAcquisitionRequestWatcher::Stop(uint32_t stopMs) {
    if (!m_Thread.joinable()) return;
    std::unique_lock lk(m_pState->lock);
    m_pState->stop = true;
    m_pState->wake.notify_all();
    // The wait gives up the lock, which Run needs to set finished. An idle watcher notices the
    // stop within about one 200 ms slice, well inside the default 2000 ms.
    const bool finished =
        m_pState->wake.wait_for(lk, std::chrono::milliseconds(stopMs), [this] { return m_pState->finished; });
    lk.unlock();
    if (finished)
        m_Thread.join();
    else
        m_Thread.detach();
}

// Static and given its own shared_ptr, so a detached thread keeps State alive after the watcher
// object is gone.
void CAcquisitionRequestWatcher::Run(std::shared_ptr<State> st) {
    {
        std::unique_ptr<zx::NamedEvent> event;
        while (!st->stopping()) {
            // One handle at most: one that is open is kept.
            if (!event) event = zx::NamedEvent::open(kTuneAcquisitionEvent, zx::OpenMode::OpenExisting);
            st->hasEvent = event != nullptr;
            if (event) {
                ++st->waits;
                zx::WaitResult r = zx::WaitResult::Timeout;
                // Ends on a stop, a signal or a failed wait. As r starts as Timeout, a stop before
                // the first wait shows no box; only Signaled does.
                while (!st->stopping() && (r = event->wait(kWaitSliceMs)) == zx::WaitResult::Timeout) {
                }
                if (r == zx::WaitResult::Signaled) {
                    // Counted before the box opens, so BoxesShown includes one that is still on
                    // the screen.
                    ++st->boxes;
                    if (st->showBox) st->showBox(kAcquisitionRefusedText);
                }
            }
            if (st->stopping()) break;
            st->pause(kWatcherPauseMs);
        }
    }  // the event handle is closed here, when nothing waits on it
    // Comes after the event handle is closed, so a Stop that sees finished knows that the thread
    // has left the event.
    std::lock_guard lk(st->lock);
    st->finished = true;
    st->wake.notify_all();
}
