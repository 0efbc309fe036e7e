// Millisecond tick timer. Ticks are 32-bit milliseconds of CLOCK_MONOTONIC,
// the same in every process, wrapping after about 49.7 days; elapsed times
// are measured modulo 2^32, so they stay exact across the wrap.
#pragma once
#include <cstdint>
#include <functional>

// The current tick; tests may replace the source process-wide (an empty
// function restores CLOCK_MONOTONIC).
uint32_t GetTickCount();
void SetTickSource(std::function<uint32_t()> source);

class CElapsedTicks {
  public:
    using Clock = std::function<uint32_t()>;
    // Starts at the current tick of clock (GetTickCount when empty).
    explicit CElapsedTicks(bool autoReset = true, Clock clock = {});
    virtual ~CElapsedTicks();
    CElapsedTicks(const CElapsedTicks&) = delete;
    CElapsedTicks& operator=(const CElapsedTicks&) = delete;

    void Reset();
    void Reset(uint32_t tick);
    void SetAutoReset(bool autoReset) { m_bAutoReset = autoReset; }
    bool GetAutoReset() const { return m_bAutoReset; }

    uint32_t GetTimeElapsed() const;
    uint32_t GetTimeElapsed(uint32_t now) const;
    // True when at least ms elapsed; then, with auto-reset, restarts at now.
    bool TimeElapsed(uint32_t ms);
    bool TimeElapsed(uint32_t ms, uint32_t now);

    uint32_t Now() const;

  private:
    bool m_bAutoReset;
    uint32_t m_dwStart;
    Clock m_clock;
};
