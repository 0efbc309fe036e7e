/*
 * Supplies millisecond and nanosecond clocks, both replaceable process-wide, and the timers built
 * on them. A fine source overrides a tick source in both clocks, so the two stay consistent.
 */
#include "instlink/ElapsedTicks.h"

#include <ctime>
#include <mutex>

namespace {
// Held while a replacement source runs, so a source must not call back into these clock functions.
std::mutex g_sourceLock;
std::function<uint32_t()> g_source;
std::function<uint64_t()> g_fineSource;

constexpr uint64_t kNanosecondsPerMs = 1000000u;

uint64_t monotonicNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint32_t GetTickCount() {
    {
        std::lock_guard lock(g_sourceLock);
        if (g_fineSource) return static_cast<uint32_t>(g_fineSource() / kNanosecondsPerMs);
        if (g_source) return g_source();
    }
    return static_cast<uint32_t>(monotonicNanoseconds() / kNanosecondsPerMs);
}

void SetTickSource(std::function<uint32_t()> source) {
    std::lock_guard lock(g_sourceLock);
    g_source = std::move(source);
}

uint64_t GetFineTickCount() {
    {
        std::lock_guard lock(g_sourceLock);
        if (g_fineSource) return g_fineSource();
        if (g_source) return static_cast<uint64_t>(g_source()) * kNanosecondsPerMs;
    }
    return monotonicNanoseconds();
}

void SetFineTickSource(std::function<uint64_t()> source) {
    std::lock_guard lock(g_sourceLock);
    g_fineSource = std::move(source);
}

CElapsedTicks::CElapsedTicks(bool autoReset, Clock clock)
    : m_bAutoReset(autoReset), m_dwStart(0), m_clock(std::move(clock)) {
    // Read in the body because m_clock is declared after m_dwStart and is not yet constructed when
    // m_dwStart is initialized.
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
    // The limit is inclusive. A start of 0xFFFFFFF0 and a now of 0x10 count as 32 ms.
    if (GetTimeElapsed(now) < ms) return false;
    // Restarts at now rather than at start plus ms, so a late check shifts the following periods.
    if (m_bAutoReset) m_dwStart = now;
    return true;
}

CElapsedTime::CElapsedTime() : m_qwStart(GetFineTickCount()) {}

void CElapsedTime::Reset() { m_qwStart = GetFineTickCount(); }

double CElapsedTime::GetMinutesElapsed() const {
    // One minute is 60e9 nanoseconds.
    return static_cast<double>(GetFineTickCount() - m_qwStart) / 60e9;
}
