/*
 * Waits out a run's sleeps for real on a condition variable, or merely counts them for tests.
 */
#include "velorin/autotune/EngineClock.h"

#include <chrono>
#include <thread>

uint64_t CSystemEngineClock::Now() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool CSystemEngineClock::Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind) {
    std::unique_lock lock(m_Lock);
    // A Wake() from before this read does not cut the sleep short.
    const uint64_t generation = m_nGeneration;
    m_Woken.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return stop.load(std::memory_order_acquire) || m_nGeneration != generation; });
    return !stop.load(std::memory_order_acquire);
}

void CSystemEngineClock::Wake() {
    {
        // Without the lock a wake could fall between a sleeper's test and its block, and be lost.
        std::lock_guard lock(m_Lock);
        ++m_nGeneration;
    }
    m_Woken.notify_all();
}

bool CFastEngineClock::Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind) {
    if (stop.load(std::memory_order_acquire)) return false;
    m_nNow += ms;
    m_nSlept += ms;
    if (onSleep) onSleep(ms);
    // Another thread may be making what this one waits for.
    std::this_thread::yield();
    // A stop set during the hook answers false, though the time has already advanced.
    return !stop.load(std::memory_order_acquire);
}
