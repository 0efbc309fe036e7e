#include "instlink/ElapsedTicks.h"

#include <ctime>
#include <mutex>

namespace {
std::mutex g_sourceLock;
std::function<uint32_t()> g_source;
}  // namespace

uint32_t GetTickCount() {
    {
        std::lock_guard lock(g_sourceLock);
        if (g_source) return g_source();
    }
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void SetTickSource(std::function<uint32_t()> source) {
    std::lock_guard lock(g_sourceLock);
    g_source = std::move(source);
}

CElapsedTicks::CElapsedTicks(bool autoReset, Clock clock)
    : m_bAutoReset(autoReset), m_dwStart(0), m_clock(std::move(clock)) {
    m_dwStart = Now();
}

CElapsedTicks::~CElapsedTicks() = default;

uint32_t CElapsedTicks::Now() const { return m_clock ? m_clock() : GetTickCount(); }

void CElapsedTicks::Reset() { m_dwStart = Now(); }
void CElapsedTicks::Reset(uint32_t tick) { m_dwStart = tick; }

uint32_t CElapsedTicks::GetTimeElapsed() const { return GetTimeElapsed(Now()); }

// Unsigned subtraction is the modular difference, right across the wrap.
uint32_t CElapsedTicks::GetTimeElapsed(uint32_t now) const { return now - m_dwStart; }

bool CElapsedTicks::TimeElapsed(uint32_t ms) { return TimeElapsed(ms, Now()); }

bool CElapsedTicks::TimeElapsed(uint32_t ms, uint32_t now) {
    if (GetTimeElapsed(now) < ms) return false;
    if (m_bAutoReset) m_dwStart = now;
    return true;
}
