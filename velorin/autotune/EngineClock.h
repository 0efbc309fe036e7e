// The autotune engine's time. Every wait of a run (the stop-aware sleeps,
// the read-back polls, the waits for a captured scan, the fixed pauses)
// goes through the clock the engine is given, so that a test can run a
// whole job on a fast clock of its own without sleeping.
//
// Rules:
//  - Now() is a monotonic count of milliseconds.
//  - Sleep(ms, stop, kind) waits ms unless stop is set or becomes set
//    meanwhile; it answers false when it ended because of stop. It may also
//    end early when Wake() is called: callers that wait for a condition test
//    it again after every Sleep. A pause is a fixed wait of the run (the
//    calibrant's pressurising, a settling time); a poll waits for the
//    instrument or the operator between two looks: a clock may make pauses
//    shorter than polls (a test against a real instrument does).
//  - Wake() is called by the threads that change what a sleeper waits for
//    (a stop request, a captured scan); it never blocks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

enum class SleepKind { Pause, Poll };

class CEngineClock {
public:
    virtual ~CEngineClock() = default;
    virtual uint64_t Now() = 0;
    virtual bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) = 0;
    virtual void Wake() = 0;
};

// The steady clock of the machine; a sleep waits on a condition that
// Wake() signals.
class CSystemEngineClock : public CEngineClock {
public:
    uint64_t Now() override;
    bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) override;
    void Wake() override;

private:
    std::mutex m_Lock;
    std::condition_variable m_Woken;
    uint64_t m_nGeneration = 0;
};

// A clock for tests: time moves only by the sleeps (and Advance). A sleep
// advances the time at once, calls the sleep hook (on the sleeping
// thread, outside any lock) and returns; with stop set it returns false
// without advancing.
class CFastEngineClock : public CEngineClock {
public:
    explicit CFastEngineClock(uint64_t start = 0) : m_nNow(start) {}
    uint64_t Now() override { return m_nNow.load(); }
    bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) override;
    void Wake() override {}
    void Advance(uint64_t ms) { m_nNow += ms; }
    // The total of all sleeps so far.
    uint64_t Slept() const { return m_nSlept.load(); }
    // Called after every sleep with its length; set before the run starts.
    std::function<void(uint32_t ms)> onSleep;

private:
    std::atomic<uint64_t> m_nNow;
    std::atomic<uint64_t> m_nSlept{0};
};
