// Millisecond tick timer, and the same clock at its full resolution. Ticks
// are 32-bit milliseconds of CLOCK_MONOTONIC, the same in every process,
// wrapping after about 49.7 days; elapsed times are measured modulo 2^32, so
// they stay exact across the wrap.
#pragma once
#include <cstdint>
#include <functional>

// The current tick; tests may replace the source process-wide (an empty
// function restores CLOCK_MONOTONIC).
uint32_t GetTickCount();
void SetTickSource(std::function<uint32_t()> source);

// The same clock at its full resolution: nanoseconds of CLOCK_MONOTONIC
// (64-bit, no wrap), for times that keep the order of events less than a
// tick apart. Tests may replace it process-wide (SetFineTickSource;
// GetTickCount then counts its milliseconds); with only a tick source set
// it is that source's tick in nanoseconds.
uint64_t GetFineTickCount();
void SetFineTickSource(std::function<uint64_t()> source);

namespace zx {
class IStream;
}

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
    uint32_t GetStartTick() const { return m_dwStart; }

    // The auto-reset flag (1 byte) and the start tick (4 bytes) at the
    // stream's current position; OnConvert changes nothing when fewer than
    // 5 bytes are left.
    bool OnSave(zx::IStream* stream) const;
    bool OnConvert(zx::IStream* stream);

  private:
    bool m_bAutoReset;
    uint32_t m_dwStart;
    Clock m_clock;
};

// The time since a start at the clock's full resolution (GetFineTickCount).
class CElapsedTime {
  public:
    CElapsedTime();
    void Reset();
    double GetMinutesElapsed() const;

  private:
    uint64_t m_qwStart;
};
