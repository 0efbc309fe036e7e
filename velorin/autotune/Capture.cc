// Scan capture, peak measurement, injection, readiness and read-back waits.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/com/comerror.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/Holder.h"
#include "velorin/link/ServerLink.h"

// Hands uploaded scans to the tuning job one at a time and gives that job its bounded waits, peak
// averages, calibrant injection and start checks. An upload is accepted only while the slot is
// armed and empty. The order is arm, then takeCapture and releaseCapture for each scan, then
// disarm; m_TakenLock is held between the middle two, so the scan can be read in place. The waits
// poll through m_pClock, give up on a stop, and can throw InstrumentTaken when a host run holds
// the instrument.
bool CAutotuneRun::OnScanEventUploaded(uint32_t index, const CMSIOScanEvent& scanEvent,
                                       const CMSIOControlBlock& controlBlock) {
    if (!m_bArmed.load(std::memory_order_acquire) || m_bCaptured.load(std::memory_order_acquire) ||
        static_cast<int>(index) != m_nAwaited.load())
        return false;
    {
        std::lock_guard lock(m_CaptureLock);
        // Tested again because another upload may have filled the slot, or the job disarmed it,
        // before the lock was obtained.
        if (!m_bArmed.load(std::memory_order_acquire) || m_bCaptured.load(std::memory_order_acquire)) return false;
        m_CapturedScan = scanEvent;
        m_CapturedBlock = controlBlock;
        // Set after both copies, with release order, so a reader that sees the flag also sees the
        // whole scan and block.
        m_bCaptured.store(true, std::memory_order_release);
    }
    m_pClock->Wake();
    return true;
}

void CAutotuneRun::arm() {
    // A scan still held from an earlier take is let go first, as the slot is reset under
    // m_CaptureLock below.
    if (m_TakenLock.owns_lock()) m_TakenLock.unlock();
    std::lock_guard lock(m_CaptureLock);
    m_bCaptured.store(false, std::memory_order_release);
    m_nAwaited = 0;
    m_bArmed.store(true, std::memory_order_release);
}

// Refuses further uploads only: a scan already captured and a held m_TakenLock stay as they are
// until releaseCapture or arm.
void CAutotuneRun::disarm() { m_bArmed.store(false, std::memory_order_release); }

namespace autotune {

// Adds up the scan times of the events that are switched on, each read from the control block its
// event points to. Events 0 and 2 on, at 0.5 s and 0.25 s, give 750 ms; with none on the result is
// 0.
uint64_t MethodScanCycleMs() {
    IMSIOHelper& link = MSIOHelper();
    // Scan events are numbered up to 510.
    double lastScanEvent = 0;
    link.GetControlBlockValue(0, MCBLastScanEvent, lastScanEvent);
    const double last = std::clamp(lastScanEvent, 0.0, 510.0);
    double seconds = 0;
    for (uint32_t e = 0; e <= static_cast<uint32_t>(last); ++e) {
        double on = 0, control = 0, scanTime = 0;
        link.GetScanEventValue(e, SEScan, on);
        if (on == 0) continue;
        link.GetScanEventValue(e, SEControl, control);
        link.GetControlBlockValue(static_cast<uint32_t>(std::clamp(control, 0.0, 510.0)), CBScanTime, scanTime);
        // One odd time cannot spoil the sum: NaN, infinite, zero and negative times add nothing,
        // and a time above 3600 s counts as 3600.
        if (std::isfinite(scanTime) && scanTime > 0) seconds += std::min(scanTime, 3600.0);
    }
    return static_cast<uint64_t>(seconds * 1000);
}

// The bound is the margin plus two method cycles, so the cycle is found by taking off the margin
// and halving. A bound of 6500 with a margin of 5000 reads 6.5 s and 0.75 s. The min keeps the
// unsigned subtraction from wrapping.
std::string InstrumentSilentText(uint64_t boundMs, uint64_t marginMs) {
    return zx::cformat("No scan came from the instrument for %.1f s (the method scans for %.1f s): the instrument "
                       "does not answer.",
                       double(boundMs) / 1000, double(boundMs - std::min(boundMs, marginMs)) / 2000);
}

InstrumentWait::InstrumentWait(CEngineClock& clock)
    : m_Clock(clock),
      m_nClockStart(clock.Now()),
      m_RealStart(std::chrono::steady_clock::now()),
      m_nSilenceStart(MSIOHelper().ServerSilenceMs()) {}

// Time the server was silent during this wait is not held against the instrument, and the smaller
// of engine time and real time counts. With 8000 ms on the engine clock, 7000 ms real and 3000 ms
// silent, the result is 4000.
uint64_t InstrumentWait::Waited() const {
    const auto real = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_RealStart).count());
    const uint64_t silent = MSIOHelper().ServerSilenceMs() - m_nSilenceStart;
    return std::min<uint64_t>(m_Clock.Now() - m_nClockStart, real > silent ? real - silent : 0);
}

std::string ServerSilentText() {
    return zx::cformat("The instrument server has not answered for %d s: no scan can come from the instrument.",
                       IMSIOHelper::kJobCallTimeoutMs / 1000);
}

std::string InstrumentTakenText() {
    return "Another program took the instrument (a host run): the job was stopped from outside it.";
}

InstrumentTaken::InstrumentTaken() : std::runtime_error(InstrumentTakenText()) {}

// Judges by the holder in the scan's own block, whereas the overload without arguments asks about
// the present moment.
bool HostRunHolds(const CMSIOControlBlock& block) { return IsHostRun(ServerHolder(block)); }

bool HostRunHolds() {
    // The server's gate: whether the host's run waits or runs, or is not
    // set up yet, does not matter here.
    return MSIOHelper().HostHoldsInstrument();
}

void TakeOverLook::Look(CEngineClock& clock) {
    if (DueInMs(clock) == 0) LookNow(clock);
}

// The time is noted before the question is put, so a look that throws also starts a new interval.
void TakeOverLook::LookNow(CEngineClock& clock) {
    m_bLooked = true;
    m_nLookedAt = clock.Now();
    if (HostRunHolds()) throw InstrumentTaken();
}

uint64_t TakeOverLook::DueInMs(CEngineClock& clock) const {
    if (!m_bLooked) return 0;
    const uint64_t since = clock.Now() - m_nLookedAt;
    return since >= kEveryMs ? 0 : kEveryMs - since;
}

// Splits a long sleep at the moments a look falls due, so a takeover surfaces as InstrumentTaken
// during the wait and not only after it. Once a stop is set, or when not watching, it is a plain
// sleep.
bool WatchedClock::Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) {
    if (!m_bWatching || stop.load(std::memory_order_acquire)) return m_Clock.Sleep(ms, stop, kind);
    m_Look.Look(m_Clock);
    // The loop tests at its end so that a sleep of 0 ms still reaches the inner clock once. The
    // minimum step of 1 ms keeps a look that is already due from stalling it.
    uint64_t left = ms;
    do {
        // Up to the next look, which may come due within the wait.
        const uint64_t step = std::min<uint64_t>(left, std::max<uint64_t>(m_Look.DueInMs(m_Clock), 1));
        const uint64_t before = m_Clock.Now();
        if (!m_Clock.Sleep(static_cast<uint32_t>(step), stop, kind)) return false;
        const uint64_t slept = m_Clock.Now() - before;
        m_Look.Look(m_Clock);
        // Woken before its time: what the caller waits for may have come.
        if (slept < step) return true;
        left -= step;
    } while (left > 0);
    return true;
}

void WatchedClock::LookNow() {
    if (m_bWatching) m_Look.LookNow(m_Clock);
}

}  // namespace autotune

// Returns true with m_TakenLock held, and the caller must then call releaseCapture; returns false
// without the lock on a stop. The other endings are exceptions, each thrown after disarming.
bool CAutotuneRun::takeCapture() {
    IMSIOHelper& link = MSIOHelper();
    const autotune::InstrumentWait wait(*m_pClock);
    // The method is asked for its scan times only when a scan is late.
    uint64_t bound = m_nCaptureMarginMs;
    bool cycleKnown = false;
    for (;;) {
        if (IsStopRequested()) return false;
        if (m_bCaptured.load(std::memory_order_acquire)) {
            m_TakenLock.lock();
            // A scan of a host run's (the block it came with tells) is no
            // scan of the job's.
            if (!autotune::HostRunHolds(m_CapturedBlock)) return true;
            m_TakenLock.unlock();
            disarm();
            throw autotune::InstrumentTaken();
        }
        // Tested before the instrument's own bound, so a silent server is reported as such and not
        // as a silent instrument.
        if (link.ServerSilentForMs() >= uint64_t(IMSIOHelper::kJobCallTimeoutMs)) {
            disarm();
            throw zx::com::ComError(RPC_E_TIMEOUT, zx::com::ErrorInfo{{}, "Velorin", autotune::ServerSilentText()});
        }
        if (wait.Waited() >= bound) {
            if (!cycleKnown) {
                cycleKnown = true;
                // A margin of 5000 ms and a cycle of 750 ms extend the bound to 6500 ms. This
                // happens once; if the cycle is 0, the next pass gives up.
                bound += 2 * autotune::MethodScanCycleMs();
                continue;
            }
            disarm();
            throw autotune::InstrumentSilent(autotune::InstrumentSilentText(bound, m_nCaptureMarginMs));
        }
        // (The wait looks whether another program took the instrument.)
        try {
            m_pClock->Sleep(kCapturePollMs, m_bStop, SleepKind::Poll);
        } catch (const autotune::InstrumentTaken&) {
            disarm();
            throw;
        }
    }
}

// The slot stays armed, so clearing the flag lets the next upload in. Data from Taken() must not
// be used after this.
void CAutotuneRun::releaseCapture() {
    if (m_TakenLock.owns_lock()) m_TakenLock.unlock();
    m_bCaptured.store(false, std::memory_order_release);
}

// Returns how many peaks were recorded, which can be fewer than the scans taken, and 0 on a stop.
int CAutotuneRun::GetBasePeakStats(float low, float high, int scans, int kind, BasePeakStats& stats, bool quiet) {
    stats = BasePeakStats{};
    SetAutoMode(2);
    arm();
    m_Records.clear();
    for (int i = 0; i < scans; ++i) {
        if (!takeCapture()) return 0;
        // Kind 1 measures every scan and kind 3 only the last, so with 5 scans only i = 4 counts;
        // the earlier ones are taken and dropped.
        if (kind == 1 || (kind == 3 && i == scans - 1)) {
            const BasePeakChoice c =
                ChooseBasePeak(Taken(), low, high, quiet, m_pSettings->m_dNoiseMultiplier, m_Scratch);
            if (c.outcome == ScanOutcome::Peak) {
                m_Records.push_back(c.record);
                if (c.moved) {
                    SetOutput(zx::cformat("***Moving Peak Target to %.2f", double(c.movedTo)));
                    FlushDetailOutput();
                }
            } else if (c.outcome == ScanOutcome::NotEnoughSamples) {
                CMSStrings::WriteLog(0, "CAutotune::GetBasePeakStats: NotEnoughSamplesException thrown ...");
                CMSStrings::WriteLog(0, "... ulNumSamples=%d; fStartMass=%f; fSpan=%f", int(c.sampleCount),
                                     double(c.startMass), double(c.span));
                SetOutput("CAutotune::GetBasePeakStats: NotEnoughSamplesException thrown ... see Error log.");
                FlushDetailOutput();
            }
        }
        releaseCapture();
    }
    stats = AverageBasePeaks(m_Records);
    disarm();
    SetAutoMode(0);
    return static_cast<int>(m_Records.size());
}

// Peak format and scan time belong to the control block, the mass range and zoom to the scan
// event.
void CAutotuneRun::SetScanWindow(uint32_t controlBlock, uint32_t scanEvent, int peakFormat, double low, double high,
                                 double scanTime, double zoom) {
    IMSIOHelper& link = MSIOHelper();
    link.SetControlBlockValue(controlBlock, CBPeakFormat, peakFormat);
    link.SetScanEventValue(scanEvent, DMZoom, zoom);
    link.SetScanEventValue(scanEvent, SEScan, 1);
    link.SetScanEventValue(scanEvent, SELoMass, low);
    link.SetScanEventValue(scanEvent, SEHiMass, high);
    link.SetControlBlockValue(controlBlock, CBScanTime, scanTime);
}

// The read-back shows only off or on, so mode 2 waits for 1. The wait's result is not used: after
// 10 s the call returns either way.
void CAutotuneRun::SetAutoMode(int mode) {
    setCb(MCBAutoMode, mode);
    double v = 0;
    WaitForControlBlockValue(0, MCBAutoModeStatusRdbk, mode == 0 ? 0 : 1, v, 10000);
}

void CAutotuneRun::SetHMResMidPoint(double value) { writeLimited(MCBHMResMidPoint, value); }

// Clamps the caller's variable too, so it ends up holding what was written: 12 against limits 0 to
// 10 becomes 10. A non-finite value is refused with false and nothing is written.
bool CAutotuneRun::writeLimited(MSIOCBDataMember member, double& value) {
    if (!std::isfinite(value)) return false;
    auto it = m_Limits.find(member);
    // The limits are asked for once per member and kept in m_Limits.
    if (it == m_Limits.end())
        it = m_Limits.emplace(member, std::make_pair(MSIOHelper().GetValueMin(member), MSIOHelper().GetValueMax(member)))
                 .first;
    const auto [lo, hi] = it->second;
    // Limits that are not finite or are out of order are ignored, and the value goes out
    // unchanged.
    if (std::isfinite(lo) && std::isfinite(hi) && lo <= hi) value = std::clamp(value, lo, hi);
    setCb(member, value);
    return true;
}

bool CAutotuneRun::WaitForControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double target,
                                            double& value, uint32_t timeoutMs) {
    return WaitForControlBlockValue(controlBlock, member, target, value, timeoutMs, {});
}

// Returns false when the target is reached and true on a stop, a timeout or giveUp. The comparison
// is exact, value keeps the last reading, and a timeout of 0 means no limit.
bool CAutotuneRun::WaitForControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double target,
                                            double& value, uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    uint64_t waited = 0;
    for (;;) {
        if (!m_pClock->Sleep(kReadbackPollMs, m_bStop, SleepKind::Poll)) return true;
        // Counts nominal poll lengths, so a sleep that is woken early still uses up a full poll.
        waited += kReadbackPollMs;
        MSIOHelper().GetControlBlockValue(controlBlock, member, value);
        if (value == target) {
            // The job's value, not one of a host run that took the instrument.
            m_pWatched->LookNow();
            return false;
        }
        if (timeoutMs != 0 && waited >= timeoutMs) return true;
        if (giveUp && giveUp()) return true;
    }
}

// Same return sense as WaitForControlBlockValue: false means the value changed, true that it did
// not or that a stop came.
bool CAutotuneRun::WaitWhileControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double unchanged,
                                              double& value, uint32_t timeoutMs) {
    uint64_t waited = 0;
    do {
        if (!m_pClock->Sleep(kReadbackPollMs, m_bStop, SleepKind::Poll)) return true;
        waited += kReadbackPollMs;
        MSIOHelper().GetControlBlockValue(controlBlock, member, value);
    } while (value == unchanged && (timeoutMs == 0 || waited < timeoutMs));
    if (value == unchanged) return true;
    // Changed by the job's instrument, not by a host run that took it.
    m_pWatched->LookNow();
    return false;
}

void CAutotuneRun::CloseCalibrantValves() {
    setCb(CBLCCalResPress, 0);
    setCb(CBLCSwitchFlow, 0);
}

// Returns true only when the whole sequence ran without a stop. SleepWithStop has the opposite
// sense: true means it was interrupted.
bool CAutotuneRun::InjectCalibrant() {
    if (IsStopRequested()) return false;
    SetOutput("Starting Injection Sequence ...");
    FlushDetailOutput();
    MSIOHelper().SetScanEventValue(0, SEScan, 1);
    CloseCalibrantValves();
    m_dPressuriseTime = cbValue(SEQLCPressuriseTime);
    SetOutput(zx::cformat("Pressurizing calibrant resevoir for %.2f secs.", m_dPressuriseTime));
    FlushDetailOutput();
    setCb(CBLCCalResPress, 1);
    // The read-back is bounded by its member (0 to 255 s).
    const double pressurise = std::clamp(m_dPressuriseTime * 1000, 0.0, 1e9);
    // 2.5 s becomes 2500 ms; the upper clamp of 1e9 keeps the conversion within int.
    if (SleepWithStop(static_cast<int>(pressurise))) return false;
    setCb(CBLCCalResPress, 0);
    setCb(CBLCSwitchFlow, 1);
    const double delay = setting("AutoPostInjectDelayTime");
    SetOutput(zx::cformat("Post-injection delay = %.2f secs.", delay));
    FlushDetailOutput();
    return !SleepWithStop(static_cast<int>(std::clamp(delay * 1000, 0.0, 1e9)));
}

// Fills message only when the vacuum test fails; a stop during the temperature wait returns false
// and leaves it untouched. That wait has no time limit.
bool CAutotuneRun::CheckInstrumentReady(std::string& message) {
    const double status = std::trunc(cbValue(MCBVacStatusRdbk));
    const double ok = cbValue(MCBVacOKRdbk);
    if (!(status == 3 && ok > 0)) {
        message = "\r\nAutotune cannot start. Instrument is not pumped down\r\nor a steady vacuum has not been "
                  "achieved.\r\n";
        return false;
    }
    if (CMSStrings::GetInstrumentId() == 1) return true;
    bool told = false;
    for (;;) {
        if (IsStopRequested()) return false;
        const double setPoint = cbValue(CBLCSourceTemp);
        // Within 10 % of the set point is stable: at 120, a reading of 110 passes (0.083) and 105
        // does not (0.125).
        const double readBack = cbValue(CBLCSourceTempRdbk);
        // A set point of 0 has nothing to settle to: it counts as stable.
        if (setPoint == 0 || std::fabs(setPoint - readBack) / setPoint <= 0.1) return true;
        // The loop polls about once a second, but the user is told only once.
        if (!told) {
            SetOutput(zx::cformat("Waiting for probe temperature to stabilize at %d\u00b0.",
                                  static_cast<int>(std::clamp(std::trunc(setPoint), -1e9, 1e9))));
            FlushOutput();
            told = true;
        }
        m_pClock->Sleep(1000, m_bStop, SleepKind::Poll);
    }
}
