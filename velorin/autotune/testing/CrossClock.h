// The engine's clock for runs against a real instrument in another
// process: the run's fixed pauses pass at once (the time moves on by
// them), its polls of the instrument and of the operator wait in real
// time.
#pragma once
#include "velorin/autotune/EngineClock.h"

class CCrossClock : public CEngineClock {
public:
    uint64_t Now() override { return m_Real.Now() + m_nPaused; }
    bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) override {
        if (kind == SleepKind::Poll) return m_Real.Sleep(ms, stop, kind);
        m_nPaused += ms;
        return !stop.load();
    }
    void Wake() override { m_Real.Wake(); }

private:
    CSystemEngineClock m_Real;
    std::atomic<uint64_t> m_nPaused{0};
};
