// The kernel objects that order the tune program against itself and against
// host acquisitions, and the watcher that reports refused acquisitions.
//
//  - The single-instance mutex ("MM_Ardlen_Instrument", or
//    "MM_Ardlen_Instrument_Device" for a device start without a server) is
//    waited for 10 s: a second tune program waits for the first one to end
//    and then quietly gives up.
//  - The server's tune/acquisition mutex is taken within 5 s (an abandoned
//    one counts as taken) and kept for the program's life: while the tune
//    program holds it the server prepares no host run. At exit it is
//    released, then closed, so a host run finds it free at once.
//  - The watcher thread waits on the server's acquisition-request event;
//    each time it is set it shows the refusal box and waits until the box is
//    closed, then pauses 1 s, so at most one box shows at a time.
//
// Waits and the box go through seams (Waiter, ShowBox, Sleeper) so tests
// see the time-outs and answer the boxes without waiting.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kobj/kobj.h"

inline constexpr const char* kSingleInstanceMutex = "MM_Ardlen_Instrument";
inline constexpr const char* kSingleInstanceMutexDevice = "MM_Ardlen_Instrument_Device";
inline constexpr const char* kTuneAcquisitionMutex = "Global\\Zorvex_Tune_Acquisition";
inline constexpr const char* kTuneAcquisitionEvent = "Global\\Zorvex_Tune_Acquisition_Event";
inline constexpr uint32_t kSingleInstanceWaitMs = 10000;
inline constexpr uint32_t kTuneAcquisitionWaitMs = 5000;
inline constexpr uint32_t kWatcherPauseMs = 1000;

// The program's start-up texts.
inline constexpr const char* kNoServerText =
    "Cannot open the mutex for tune/acquisition synchronization due to Acqhost.exe is not running.\n"
    " Make sure Zorvex is configured and Valdor Plinthos Acquisition Service is started.\n";
inline constexpr const char* kAcquisitionRunningText =
    "Tune cannot be started while Acquisition is running or ready to run. Stop Acquisition and restart Tune.";
inline constexpr const char* kNoWatcherText = "Cannot create a thread for displaying acquisition server error message.";
inline constexpr const char* kAcquisitionRefusedText =
    "Cannot start Acquisition operation while Tune is running. Exit Tune and Acquisition will continue.";
inline constexpr const char* kSecurityWarningText = "WARNING\n\nUnable to configure Tune for Multi-User Login support.\n";
inline constexpr const char* kNotConfiguredText =
    "Fatal initialisation failure...\n\n"
    "Vantoram is not currently configured for any\nknown Corvane Corporation MS Instrument Devices.\n\n"
    "The appropriate setup program must be run to\nconfigure the software for instrument control.";

// Whether an instrument server process ("Acqhost.exe") runs in this machine
// root, as this user.
bool IsServerProcessRunning();

class CTuneLocks {
public:
    using Waiter = std::function<zx::WaitResult(zx::NamedMutex&, uint32_t timeoutMs)>;
    enum class Result {
        Taken,               // both held
        NoSingleInstance,    // the single-instance mutex was not had: end silently
        NoServer,            // the tune/acquisition mutex does not exist
        AcquisitionRunning,  // it was not had within 5 s
    };

    // waiter: how the two mutexes are waited for (the real wait when empty).
    explicit CTuneLocks(Waiter waiter = {});
    ~CTuneLocks();
    CTuneLocks(const CTuneLocks&) = delete;
    CTuneLocks& operator=(const CTuneLocks&) = delete;

    // Steps 6 to 8 of the start: the single-instance mutex of that name,
    // then the tune/acquisition mutex. Handles opened by a failed start stay
    // until Release (or the process ends).
    Result Take(const std::string& singleInstanceName);

    // The exit: releases and closes the tune/acquisition mutex; runs
    // beforeSingleInstance (the link's disconnect) when the single-instance
    // mutex is held, then releases and closes that.
    void Release(const std::function<void()>& beforeSingleInstance = {});

    bool HoldsSingleInstance() const { return m_bSingleInstanceHeld; }
    bool HoldsTuneAcquisition() const { return m_bTuneAcquisitionHeld; }

private:
    zx::WaitResult Wait(zx::NamedMutex& m, uint32_t timeoutMs);

    Waiter m_Waiter;
    std::unique_ptr<zx::NamedMutex> m_pSingleInstance;
    std::unique_ptr<zx::NamedMutex> m_pTuneAcquisition;
    bool m_bSingleInstanceHeld = false;
    bool m_bTuneAcquisitionHeld = false;
};

// The watcher thread of refused acquisitions.
class CAcquisitionRequestWatcher {
public:
    // Shows the box and returns when it has been closed.
    using ShowBox = std::function<void(const std::string& text)>;
    // Pauses the watcher (the real pause ends early when the watcher stops).
    using Sleeper = std::function<void(uint32_t ms)>;

    explicit CAcquisitionRequestWatcher(ShowBox showBox, Sleeper sleeper = {});
    ~CAcquisitionRequestWatcher();
    CAcquisitionRequestWatcher(const CAcquisitionRequestWatcher&) = delete;
    CAcquisitionRequestWatcher& operator=(const CAcquisitionRequestWatcher&) = delete;

    // Starts the thread; false when it cannot be started.
    bool Start();
    // Ends the thread: when this returns it no longer waits on the event.
    // A thread still held by an open box after stopMs is let go (it ends
    // when the box does, touching nothing of this object).
    void Stop(uint32_t stopMs = 2000);

    int BoxesShown() const;
    // How many times the watcher started waiting on the event (tests wait
    // for it to be back at its wait).
    int WaitsStarted() const;
    bool HasEvent() const;

private:
    struct State;
    static void Run(std::shared_ptr<State> state);
    std::shared_ptr<State> m_pState;
    std::thread m_Thread;
};
