// What the I/O thread does when the link is quiet: the timed sequences of
// control block 0 on a real link, and on the "Device" link the simulated
// instrument, which answers with read-backs and scans paced by the scan
// time. Everything here runs with the data lock held; the simulation
// releases it before it waits. Times come from GetTickCount, whose source
// tests can replace.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "acqhost/engine/MSIO.h"
#include "acqhost/link/LinkTransport.h"
#include "acqhost/link/Packet.h"
#include "acqhost/sim/SimulatedInstrument.h"
#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"

namespace {
constexpr DWORD kMinimumWait = 20;
constexpr DWORD kReadbackPace = 500;
constexpr unsigned kNoneServed = MaxScanEvents;  // no scan event served since the run began
static_assert(uint64_t(zx::sim::kMaxScanPoints) * 4 + kScanHeadSize + zx::link::kMasterRdbkSize +
                      zx::link::kControlRdbkSize <=
                  zx::link::kLengthMask,
              "the longest simulated scan and its read-backs fit one packet");
}  // namespace

bool CMSIO::RunIdleProcessing() {
    CLightWeightCS data(m_DataLock);
    if (m_ControlBlocks.empty()) return false;
    CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    if (!cb0.SequenceProcessor()) return false;
    const unsigned last = lastControl();
    for (unsigned n = 1; n <= last && n < m_ControlBlocks.size(); ++n) {
        CMSIOControlBlock& cb = m_ControlBlocks[n];
        if (CMSStrings::GetInstrumentId() != 0) {
            cb.SetCBGCPumpRefInlet(cb0.GetCBGCPumpRefInlet());
        } else {
            cb.SetCBLCSwitchFlow(cb0.GetCBLCSwitchFlow());
            cb.SetCBLCCalResPress(cb0.GetCBLCCalResPress());
        }
    }
    if (!m_ScanEvents.empty()) m_ScanEvents[0].SetFlags(CMSIOScanEvent::kFlagUpdated);
    return true;
}

// The simulated instrument's read-back of the control state (and of the
// acquisition mode, which it echoes).
void CMSIO::stepSimulatedReadback() {
    if (m_ControlBlocks.empty()) return;
    CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    const int c = static_cast<int>(cb0.GetMCBAcquMode());
    const int d = static_cast<int>(cb0.GetMCBAcquControl());
    const int e = static_cast<int>(cb0.GetMCBAcquControlRdbk());
    if (cb0.GetMCBAcquModeRdbk() != c) SetMasterValueOnCurrentBlock(MCBAcquModeRdbk, c);
    const int n = zx::sim::NextSimulatedReadback(c, e, d);
    if (n != e && !(m_ControlReadbackHold && m_ControlReadbackHold(c, d)))
        SetMasterValueOnCurrentBlock(MCBAcquControlRdbk, n);
    // The instrument's own nitrogen, operate and vacuum state, in word 0 of
    // its master read-back (bits 1, 2 and 13).
    tagCeMSIOMasterControlBlockRdbk rdbk = cb0.GetMasterReadbacks();
    const uint32_t word0 = zx::link::GetWord(rdbk.bytes);
    constexpr uint32_t kStateBits = (1u << 1) | (1u << 2) | (1u << 13);
    const uint32_t state = (cb0.GetCBLCNitrogen() != 0 ? 1u << 1 : 0u) |
                           (cb0.GetCBOperate() != 0 ? 1u << 2 : 0u) |
                           (cb0.GetMCBVacuum() != 0 ? 1u << 13 : 0u);
    if ((word0 & kStateBits) != state) {
        zx::link::PutWord(rdbk.bytes, (word0 & ~kStateBits) | state);
        cb0.UploadInternal(rdbk);
        cb0.SetFlags(CMSIOControlBlock::kFlagMasterChanged);
    }
}

// Source temperature read-backs approach their set points.
void CMSIO::settleTemperatures() {
    const uint32_t now = GetTickCount();
    const uint32_t elapsed = now - m_dwLastSettle;
    m_dwLastSettle = now;
    const unsigned last = std::min<unsigned>(lastControl(), unsigned(m_ControlBlocks.size()) - 1);
    if (m_SimTemps.size() < m_ControlBlocks.size())
        m_SimTemps.resize(m_ControlBlocks.size(), {NAN, NAN});
    for (unsigned n = 0; n <= last; ++n) {
        CMSIOControlBlock& cb = m_ControlBlocks[n];
        const int members[2][2] = {{CBLCSourceTemp, CBLCSourceTempRdbk},
                                   {CBGCSourceTemp, CBGCSourceTempRdbk}};
        for (int k = 0; k < 2; ++k) {
            double& t = k == 0 ? m_SimTemps[n].first : m_SimTemps[n].second;
            if (std::isnan(t)) t = cb.GetValue(members[k][1]);
            const double set = cb.GetValue(members[k][0]);
            if (t == set) continue;
            t = zx::sim::SettleTowards(t, set, std::min<uint32_t>(elapsed, 10000));
            cb.SetValue(members[k][1], t);
        }
    }
}

// The instrument's own answers beside the acquisition state: its vacuum,
// door and auto modes in the master read-back, and the read-backs that
// follow their set points in every block of the method. The I/O thread
// comes here after every packet it takes in, before it builds the next
// one.
void CMSIO::stepSimulatedHardware() {
    CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    zx::sim::SimulatedHardware& hw = m_SimHardware;
    hw.Step(GetTickCount(), cb0.GetMCBVacuum() != 0, static_cast<int>(cb0.GetMCBAutoMode()));
    const std::pair<int, double> master[] = {
        {MCBVacStatusRdbk, hw.VacuumStatus()},       {MCBVacOKRdbk, hw.VacuumOK() ? 1 : 0},
        {MCBDoorSwitchRdbk, hw.DoorClosed() ? 1 : 0}, {MCBAutoModeStatusRdbk, hw.AutoModeStatus()},
        {MCBAutoModeRdbk, hw.AutoModeResult()},
    };
    for (const auto& [member, value] : master)
        if (cb0.GetValue(member) != value) SetMasterValueOnCurrentBlock(member, value);
    if (CMSStrings::GetInstrumentId() != 0) return;
    const unsigned last = std::min<unsigned>(lastControl(), unsigned(m_ControlBlocks.size()) - 1);
    for (unsigned n = 0; n <= last; ++n) {
        CMSIOControlBlock& cb = m_ControlBlocks[n];
        // The setter marks the block only when the stored count changes.
        for (const zx::sim::FollowedSetPoint& f : zx::sim::kFollowedSetPoints)
            cb.SetValue(f.readback, f.sign * cb.GetValue(f.setPoint));
    }
}

// Scan event j's scan, started at t (minutes) and taking scanTime seconds,
// made by the scan source and kept until the packet builder sends it.
void CMSIO::simulateScan(unsigned j, double t, double scanTime) {
    CMSIOScanEvent& se = m_ScanEvents[j];
    const unsigned b = std::min<unsigned>(se.GetControlBlock(), unsigned(m_ControlBlocks.size()) - 1);
    // The source sees the whole method of the scan: its block and the
    // master set points, which live in block 0.
    CMSIOControlBlock method = m_ControlBlocks[b];
    if (b != 0) method.CopyMasterRecords(m_ControlBlocks[0]);
    const int format = static_cast<int>(method.GetCBPeakFormat());
    zx::sim::ScanRequest r;
    r.kind = format == MSIO_PEAK_CENTROID ? zx::sim::ScanKind::Centroid
             : format == MSIO_PEAK_SIM    ? zx::sim::ScanKind::Sim
                                          : zx::sim::ScanKind::Profile;
    r.lowMass = se.GetSELoMass();
    r.highMass = se.GetSEHiMass();
    r.pointsPerAmu = static_cast<uint32_t>(
        std::clamp(method.GetCBProfileRes(), 1.0, CMSIOControlBlock::GetMax(CBProfileRes)));
    r.scanTime = scanTime;
    r.scanNumber = static_cast<int32_t>(++m_nSimScanNumber);
    r.scanEvent = static_cast<int32_t>(j);
    r.startTime = t;
    r.method = &method;
    r.massCorrection = m_SimMassCorrection;
    r.massCorrectionFrom = m_nSimMassCorrectionFrom;
    zx::sim::MakeScan(r, *m_pScanSource, m_dwSimSeed, m_SimScans[j], zx::sim::kMaxScanPoints);
    se.SetFlags(CMSIOScanEvent::kFlagValueChanged | CMSIOScanEvent::kFlagUpdated);
}

void CMSIO::SetScanSource(std::shared_ptr<const zx::sim::ScanSource> source) {
    CLightWeightCS data(m_DataLock);
    m_pScanSource = source ? std::move(source) : zx::sim::SampleSource();
}

void CMSIO::SetScanPace(double pace) {
    CLightWeightCS data(m_DataLock);
    m_dScanPace = std::isfinite(pace) && pace > 1 ? pace : 1;
}

void CMSIO::SetControlReadbackHold(std::function<bool(int, int)> hold) {
    CLightWeightCS data(m_DataLock);
    m_ControlReadbackHold = std::move(hold);
}

std::vector<int32_t> CMSIO::GetSimulatedMassCorrection(int32_t& from) {
    CLightWeightCS data(m_DataLock);
    from = m_nSimMassCorrectionFrom;
    return m_SimMassCorrection;
}

bool CMSIO::SimulateInstrument() {
    DWORD wait = kReadbackPace;
    bool produced = false;
    {
        CLightWeightCS data(m_DataLock);
        if (m_ControlBlocks.empty() || m_ScanEvents.empty()) return false;
        CMSIOControlBlock& cb0 = m_ControlBlocks[0];
        const int c = static_cast<int>(cb0.GetMCBAcquMode());
        const int d = static_cast<int>(cb0.GetMCBAcquControl());
        // At most the scan events that exist (511).
        const unsigned count =
            std::min<unsigned>(lastScanEvent() + 1, unsigned(m_ScanEvents.size()));
        if (m_SimScans.size() < m_ScanEvents.size()) m_SimScans.resize(m_ScanEvents.size());
        settleTemperatures();
        stepSimulatedHardware();
        const uint32_t now = GetTickCount();
        double t = 0;
        if (d == MSIO_VI_RUNNING || d == MSIO_VI_STANDBY || d == MSIO_VI_OFF) {
            t = m_RunClock.GetMinutesElapsed();
            auto active = [&](const CMSIOScanEvent& se) {
                const double lo = se.GetSELoTime(), hi = se.GetSEHiTime();
                return lo == hi || (lo <= t && t <= hi);
            };
            int total = 0;
            double last = 0;
            for (unsigned j = 0; j < count; ++j) {
                const CMSIOScanEvent& se = m_ScanEvents[j];
                last = std::max(last, se.GetSEHiTime());
                if (active(se) && (se.GetSEScan() != 0 || c == MSIO_ACQU_ACQUISITION))
                    total += static_cast<int>(se.GetSEWeight());
            }
            if (last > 0 && t > last) {
                SetMasterValueOnCurrentBlock(MCBAcquControlRdbk, MSIO_VI_POSTRUN);
            } else if (total > 0) {
                // Paced by the tick the next scan is due, whatever woke the
                // thread meanwhile.
                if (m_nSimulationCursor != kNoneServed && int32_t(now - m_dwSimDue) < 0) {
                    wait = m_dwSimDue - now;
                } else {
                    const unsigned first =
                        m_nSimulationCursor == kNoneServed ? 0 : (m_nSimulationCursor + 1) % count;
                    for (unsigned k = 0; k < count; ++k) {
                        const unsigned j = (first + k) % count;
                        CMSIOScanEvent& se = m_ScanEvents[j];
                        if (!active(se) || se.GetSEWeight() <= 0) continue;
                        const bool scan = se.GetSEScan() != 0;
                        if (!scan && c != MSIO_ACQU_ACQUISITION) continue;
                        // Its scan before still waits for the link: the
                        // instrument never drops a scan it made, it waits
                        // for its host to take it.
                        if (scan && j < m_SimScans.size() && !m_SimScans[j].empty()) {
                            wait = kMinimumWait;
                            break;
                        }
                        const unsigned b = std::min<unsigned>(se.GetControlBlock(),
                                                              unsigned(m_ControlBlocks.size()) - 1);
                        // Each scan takes its own scan time: that of the
                        // block its scan event runs on (a time-lapse
                        // instrument makes it in less).
                        const DWORD scanTime = scanTimeMs(m_ControlBlocks[b]);
                        if (scan) simulateScan(j, t, scanTime / 1000.0);
                        wait = std::max<DWORD>(kMinimumWait, DWORD(scanTime / m_dScanPace));
                        SetMasterValue(b, MCBAcquRTRdbk, t);
                        produced = true;
                        const bool behind =
                            m_nSimulationCursor == kNoneServed || now - m_dwSimDue > wait;
                        m_dwSimDue =
                            (behind ? now : m_dwSimDue) + std::max<DWORD>(wait, kMinimumWait);
                        m_nSimulationCursor = j;
                        wait = m_dwSimDue - now;
                        break;
                    }
                }
            } else {
                SetMasterValue(0, MCBAcquRTRdbk, t);
                wait = kMinimumWait;
            }
        } else {
            m_RunClock.Reset();
            SetMasterValueOnCurrentBlock(MCBAcquRTRdbk, 0);
            const unsigned last =
                std::min<unsigned>(lastScanEvent() + 1, unsigned(m_ScanEvents.size()));
            for (unsigned j = 0; j < last; ++j) {
                m_ScanEvents[j].EmptyInternalScanData();
                m_SimScans[j].clear();
            }
            m_nSimulationCursor = kNoneServed;
            m_nSimScanNumber = 0;
        }
        if (m_StateTimer.TimeElapsed(kReadbackPace)) {
            StepAcquisitionState();
            // A read-back packet goes out at least every 500 ms.
            if (!produced && !SetMasterValue(0, MCBAcquRTRdbk, t))
                cb0.SetFlags(CMSIOControlBlock::kFlagMasterChanged);
        }
    }
    // The wait until the next scan is due is a wait on the link: a packet
    // of the host wakes it, and it is cut short while something is to be
    // sent (a scan goes out before the wait, so the next one cannot
    // overtake it) or a transfer is to be started.
    DWORD idle = std::min<DWORD>(wait, kReadbackPace);
    {
        CLightWeightCS data(m_DataLock);
        // A packet to send goes at once, unless the write in hand is still
        // waiting for the host (its completion wakes the thread).
        if (produced || (simPacketDue() && !m_bIssued[kWrite])) idle = 0;
        idle = linkIdleWait(idle);
    }
    if (idle > 0) WaitForLinkEvents(idle);
    return produced;
}

DWORD CMSIO::scanTimeMs(const CMSIOControlBlock& cb) {
    const double ms = cb.GetCBScanTime() * 1000 + 0.5;
    return ms >= double(kMinimumWait) ? static_cast<DWORD>(std::min(ms, 3600000.0)) : kMinimumWait;
}

// Whether the packet builder has a packet to send on the "Device" link:
// a scan event in use that changed or carries a scan, or whose block has
// read-backs to send.
bool CMSIO::simPacketDue() const {
    const unsigned count = std::min<unsigned>(lastScanEvent() + 1, unsigned(m_ScanEvents.size()));
    for (unsigned i = 0; i < count; ++i) {
        const CMSIOScanEvent& se = m_ScanEvents[i];
        const unsigned b = se.GetControlBlock();
        if (b >= m_ControlBlocks.size()) continue;
        if ((se.GetFlags() & CMSIOScanEvent::kFlagValueChanged) ||
            (m_ControlBlocks[b].GetFlags() & (CMSIOControlBlock::kFlagValueChanged |
                                              CMSIOControlBlock::kFlagMasterChanged)) ||
            (i < m_SimScans.size() && !m_SimScans[i].empty()))
            return true;
    }
    return false;
}

// ---- the simulated instrument and its host ------------------------------------------------
//
// A real instrument outlives many server starts: whatever a server asks,
// and whichever server it is, it answers with its whole state, not only
// with what changed since it last answered.

// A download of values for a block is answered with that block's
// read-backs (and the master read-backs with master values), so a server
// that rebuilt its method, and with it its read-backs, has them again.
void CMSIO::answerDownload(CMSIOControlBlock& cb, bool masterValues, bool controlValues) {
    if (controlValues) cb.SetFlags(CMSIOControlBlock::kFlagValueChanged);
    if (masterValues) cb.SetFlags(CMSIOControlBlock::kFlagMasterChanged);
}

// A new host on the pipes: every block of the method in use sends its
// read-backs again.
void CMSIO::sendWholeStateAgain() {
    const unsigned count = std::min<unsigned>(lastScanEvent() + 1, unsigned(m_ScanEvents.size()));
    for (unsigned i = 0; i < count; ++i) {
        const unsigned b = m_ScanEvents[i].GetControlBlock();
        if (b < m_ControlBlocks.size())
            m_ControlBlocks[b].SetFlags(CMSIOControlBlock::kFlagValueChanged |
                                        CMSIOControlBlock::kFlagUpdated |
                                        CMSIOControlBlock::kFlagMasterChanged);
    }
}

// ---- the dated log -----------------------------------------------------------------------

namespace {
std::string localTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[128];
    const size_t n = ::strftime_l(buf, sizeof buf, format, &tm, zx::cLocale());
    return std::string(buf, n);
}
constexpr const char* kLogTimeFormat = "%A, %B %d, %Y   %H:%M.%S";

// A signed 12-bit field of word k of a record.
int field12(const uint8_t* record, int word, int shift) {
    const uint32_t w = zx::link::GetWord(record + 4 * word);
    const int v = int((w >> shift) & 0xFFF);
    return v >= 0x800 ? v - 0x1000 : v;
}
}  // namespace

bool CMSIO::OpenDatedLog(const std::string& base) {
    CloseDatedLog();
    const std::string path = zx::mapPath(base + localTime("%y%m%d%H%M%S") + ".log");
    m_pDatedLog = std::fopen(path.c_str(), "w");
    if (!m_pDatedLog) return false;
    WriteDatedLog("File created at : " + localTime(kLogTimeFormat) + "\n\n");
    return true;
}

void CMSIO::WriteDatedLog(const std::string& text) {
    if (!m_pDatedLog) return;
    std::fputs(text.c_str(), m_pDatedLog);
    std::fflush(m_pDatedLog);
}

void CMSIO::CloseDatedLog() {
    if (!m_pDatedLog) return;
    WriteDatedLog("\nFile closed at : " + localTime(kLogTimeFormat));
    std::fclose(m_pDatedLog);
    m_pDatedLog = nullptr;
}

// After each valid received packet: a detector-voltage setup is logged
// while the instrument runs it.
void CMSIO::detectorLogStep(unsigned c) {
    const CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    if (!m_bDetectorLogEnabled || cb0.GetMCBAutoModeStatusRdbk() == 0) {
        CloseDatedLog();
        return;
    }
    if (!IsDatedLogOpen()) {
        if (!OpenDatedLog(m_strInstallPath + "\\cali\\report\\Detector"))
            return;  // retried next packet
        WriteDatedLog("DETECTOR VOLTAGE SETUP REPORT\n");
        WriteDatedLog("-----------------------------\n\n");
        WriteDatedLog(
            "Time\t Voltage\t Ion Energy\t Cone Voltage\t Ion Count\t Gain\t AvIntensity\t "
            "PercentInPulse\n");
        m_bDatedLogStarted = false;
    }
    const uint8_t* master = cb0.GetMasterReadbacks().bytes;
    const int32_t ionCount = static_cast<int32_t>(zx::link::GetWord(master + 8));
    if (ionCount < 5000) m_bDatedLogStarted = true;
    if (!m_bDatedLogStarted) return;
    const CMSIOControlBlock& cb = m_ControlBlocks[c];
    const uint8_t* rdbk = cb.GetReadbacks().bytes;
    WriteDatedLog(
        zx::cformat("%3.2f,\t %4.0f,\t\t %2.1f,\t\t %4.0f,\t\t %d,\t\t %d,\t\t %d,\t\t %d\n",
                    cb.GetMCBAcquRTRdbk(), cb0.GetMCBAutoModeRdbk(),
                    (field12(rdbk, 6, 0) - 127.0) / 10.0, field12(rdbk, 9, 12) * 200.0 / 256.0,
                    ionCount, field12(rdbk, 5, 0), field12(rdbk, 9, 0), field12(rdbk, 13, 12)));
}
