// Packets of the link: the one the write channel sends next (BuildPacket)
// and the one the read channel has received (ApplyPacket). Both run on the
// I/O thread with the data lock held.
//
// A received packet is outside input: its scan event and control block
// numbers are checked against the method and against the arrays as they
// really are, and its sections against the payload's length. A packet that
// does not hold what its header announces is dropped and logged.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <span>
#include <utility>

#include "acqhost/engine/MSIO.h"
#include "acqhost/link/LinkTransport.h"
#include "acqhost/link/Packet.h"
#include "corekit/MSStrings.h"
#include "corekit/MSVersion.h"
#include "instlink/MSIdentity.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/registry.h"
#include "tunecal/VelorinCalibration.h"

using namespace zx::link;

namespace {

constexpr DWORD kCBChangeFlags = CMSIOControlBlock::kFlagValueChanged |
                                 CMSIOControlBlock::kFlagUpdated |
                                 CMSIOControlBlock::kFlagMasterChanged;
constexpr DWORD kCBSendFlags =
    CMSIOControlBlock::kFlagValueChanged | CMSIOControlBlock::kFlagMasterChanged;

constexpr const char* kNoInstrumentText =
    "Unable to automatically detect the instrument configuration.\nUse Instrument Configuration to "
    "manually "
    "configure the instrument.";

uint32_t tickDistance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The scans kept for a raw file that is being made (it is made before the
// next packet is taken in).
constexpr size_t kPendingRawScans = 64;

}  // namespace

// ---- receiving ------------------------------------------------------------------------

bool CMSIO::ApplyPacket(const uint8_t* headerBytes, const uint8_t* payload) {
    if (!headerBytes) return false;
    ++m_nPacketsReceived;
    const PacketHeader h = DecodeHeader(headerBytes);
    if (h.flags & kRestarted) {
        // Whatever ran on the instrument before has gone with its restart:
        // a host run fails before the read-backs below are taken for it.
        instrumentLost("the instrument restarted");
        if (!m_ScanEvents.empty()) m_ScanEvents[0].SetFlags(CMSIOScanEvent::kFlagValueChanged);
        m_bIdentified = false;
        m_bReadsEnabled = false;
    }
    const unsigned s = h.ScanEventNumber(), c = h.ControlBlockNumber();
    // The "last" fields are the instrument's to rewrite; the arrays are
    // what really exists.
    if (m_ControlBlocks.empty() || s > lastScanEvent() || c > lastControl() ||
        s >= m_ScanEvents.size() || c >= m_ControlBlocks.size())
        return false;

    PacketSections sections;
    if (payload) {
        std::string why;
        if (!ParsePayload(h.flags, payload, h.length, sections, &why)) {
            ++m_nPacketsDropped;
            CMSStrings::WriteLog(0, "CMSIO: packet for scan event %u dropped: %s.", s, why.c_str());
            return false;
        }
    }
    CMSIOScanEvent& se = m_ScanEvents[s];
    CMSIOControlBlock& cb = m_ControlBlocks[c];
    CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    // The record's values are taken over on the "Device" link only; on the
    // others the scan event is only marked uploaded (without asking the
    // settings block for the link type once more).
    if (m_nLinkMode == kLinkDevice)
        se.UploadInternal(h.scanEvent);
    else if (payload)
        se.SetFlags(CMSIOScanEvent::kFlagUpdated);
    if (!payload) {
        detectorLogStep(c);
        return true;
    }

    // A master record goes to the packet's block and to control block 0,
    // whose change flags stay as they were.
    auto uploadMaster = [&](const auto& record) {
        cb.UploadInternal(record);
        if (c != 0) {
            const DWORD saved = cb0.GetFlags() & kCBChangeFlags;
            cb0.UploadInternal(record);
            cb0.ClearFlags(kCBChangeFlags);
            cb0.SetFlags(saved);
        }
    };
    if (sections.masterRdbk) {
        tagCeMSIOMasterControlBlockRdbk record;
        std::memcpy(&record, sections.masterRdbk, sizeof record);
        uploadMaster(record);
        operateReadBack(GetWord(record.bytes));
        if (!m_bIdentified) identify(headerBytes);
    }
    if (sections.controlRdbk) {
        tagCeMSIOControlBlockRdbk record;
        std::memcpy(&record, sections.controlRdbk, sizeof record);
        cb.UploadInternal(record);
    }
    // On the "Device" link a block's change flags mark its read-backs still
    // to be sent: the host's values arriving do not drop them (a read-back
    // that settled meanwhile would never reach the host).
    const DWORD unsent = m_nLinkMode == kLinkDevice ? cb.GetFlags() & kCBSendFlags : 0;
    if (sections.masterVal) {
        tagCeMSIOMasterControlBlockVal record;
        std::memcpy(&record, sections.masterVal, sizeof record);
        uploadMaster(record);
    }
    if (sections.controlVal) {
        tagCeMSIOControlBlockVal record;
        std::memcpy(&record, sections.controlVal, sizeof record);
        cb.UploadInternal(record);
        if (m_nLinkMode != kLinkDevice) keepOperateSet(cb);
    }
    cb.SetFlags(unsent);
    if (m_nLinkMode == kLinkDevice) {
        answerDownload(cb, sections.masterVal != nullptr, sections.controlVal != nullptr);
        if (sections.massCalibration) takeMassCorrection(sections);
    }
    if (sections.masterRdbk || sections.masterVal) StepAcquisitionState();

    if ((h.flags & kScanData) && m_bAcquiring && m_nLinkMode != kLinkDevice) {
        const bool mca = cb.GetCBPeakFormat() == double(MSIO_PEAK_MCA);
        se.UploadInternalScanData(sections.scanData, sections.scanDataLength, mca, true);
        // Only a scan that came with this packet goes to the raw file: a
        // read-back packet for the same scan event does not write it again.
        // And only a scan of the run the acquisition runs on: the scans of
        // the instrument's run before it would go back in time.
        const bool ofTheRun = rawOutputTakesScan();
        if (cb0.GetMCBAcquModeRdbk() != 0 && (m_bRawWriterHeld || m_bRawOpenPending) && !mca &&
            !se.GetData().empty() && ofTheRun)
            groupScan(s, c);
    }
    detectorLogStep(c);
    return true;
}

// The simulated instrument keeps the mass correction it was sent and shows
// its masses through it, as an instrument does. The table is that of the
// calibration class, whose first entry is the data model's lowest mass; a
// table longer than the data model's whole range is no table of it.
void CMSIO::takeMassCorrection(const PacketSections& sections) {
    int from = 0, to = 0;
    CAcqhostCalibration::GetTableMassRange(from, to);
    const uint32_t n = sections.massCalibrationCount;
    if (to < from || n > uint32_t(to - from) + 1) {
        CMSStrings::WriteLog(0, "CMSIO: mass correction of %u entries refused: longer than the mass range.", n);
        return;
    }
    m_SimMassCorrection.resize(n);
    for (uint32_t k = 0; k < n; ++k)
        m_SimMassCorrection[k] = static_cast<int32_t>(GetWord(sections.massCalibration + 4 * size_t(k)));
    m_nSimMassCorrectionFrom = from;
}

void CMSIO::groupScan(unsigned s, unsigned c) {
    const CMSIOScanEvent& se = m_ScanEvents[s];
    const CMSIOControlBlock& cb = m_ControlBlocks[c];
    auto write = [&](unsigned number, const CMSIOScanEvent& scan, const CMSIOControlBlock& block) {
        if (m_bRawWriterHeld) {
            if (m_Hooks.writeRawScan) m_Hooks.writeRawScan(number, scan, block);
        } else if (m_PendingRawScans.size() < kPendingRawScans) {
            // Its file is being made: the scan goes to it once it is open.
            m_PendingRawScans.push_back({number, scan, block});
        }
    };
    if (!m_pGroupSE) {
        m_pGroupSE = std::make_unique<CMSIOScanEvent>();
        m_pGroupCB = std::make_unique<CMSIOControlBlock>();
    }
    switch (se.GetGroupFlag()) {
        case 0:
            write(se.GetGroupSE(), se, cb);
            break;
        case 1:
            *m_pGroupCB = cb;
            m_pGroupSE->InitialiseGroupSEData(se);
            if (m_pGroupSE->GetSEGroupMembers() == 1) {
                write(m_pGroupSE->GetScanEvent(), *m_pGroupSE, *m_pGroupCB);
                m_pGroupSE->EmptyInternalScanData();
            }
            break;
        case 2:
            // Refused when no first member started the group or it is full.
            m_pGroupSE->AppendGroupSEData(se);
            break;
        case 3:
            if (m_pGroupSE->AppendGroupSEData(se))
                write(m_pGroupSE->GetScanEvent(), *m_pGroupSE, *m_pGroupCB);
            // Later members without a first member are refused.
            m_pGroupSE->EmptyInternalScanData();
            break;
        default:
            CMSStrings::WriteLog(0, "CMSIO: Invalid Group Flag deleted.");
            break;
    }
}

void CMSIO::identify(const uint8_t* headerBytes) {
    const PacketHeader h = DecodeHeader(headerBytes);
    const int system = int(h.identity & 0x3F), source = int((h.identity >> 6) & 0x3),
              detector = int((h.identity >> 8) & 0x1);
    const int type = CMSIOControlBlock::InstrumentTypeID(system, source, detector);
    if (type == -1) {
        PostAppThreadMessage(kMsgDisplayBaloonIcon, 2, std::string(kNoInstrumentText));
    } else {
        if (type != GetInstrumentTypeID()) CMSStrings::SetInstrumentId(type);
        m_dwIdentity = h.identity & 0x1FF;
    }
    CMSIOControlBlock::ResetInstrumentSpecificParameters(type);
    m_bMassCalibrationSent = m_bGainEqualisationSent = m_bScanSpeedCompensationSent = false;
    m_bHardwareResetPending = CMSStrings::GetResetHardwareOnStartup();
    // What the instrument said of itself is handed to the registry's writer:
    // this thread reads the instrument, and never waits for the store's
    // write lock; this process reads the identity as stored at once.
    {
        zx::reg::ApartWrites apart;
        if (type != -1) {
            CMSConfig config;
            config.SetSystemID(system);
            config.SetSourceID(source);
            config.SetDetectorID(detector);
        }
        CMSVersion version;
        version.SetOSMajorVer(h.major);
        version.SetOSMinorVer(h.minor);
        version.SetOSBuild(h.build);
        if (m_bHardwareResetPending) CMSStrings::SetResetHardwareOnStartup(false);
    }
    m_bIdentified = true;

    CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    const uint32_t word0 = GetWord(cb0.GetMasterReadbacks().bytes);
    cb0.SetValue(MCBVacuum, (word0 >> 13) & 1);
    if (m_bOperateSetPending) {
        // A set value the instrument has not taken yet stays, and goes out
        // again: the instrument's state from before it would undo it.
        keepOperateSet(cb0);
        cb0.SetFlags(CMSIOControlBlock::kFlagValueChanged);
    } else {
        cb0.SetValue(CBOperate, (word0 >> 2) & 1);
        cb0.SetValue(CBLCNitrogen, (word0 >> 1) & 1);
    }
    LoadInstrumentSettings(type);
    LoadDetectorVoltage(type);
    // The whole method goes out again.
    for (unsigned n = 1; n <= lastScanEvent() && n < m_ScanEvents.size(); ++n)
        m_ScanEvents[n].SetFlags(CMSIOScanEvent::kFlagValueChanged);
    for (unsigned n = 1; n <= lastControl() && n < m_ControlBlocks.size(); ++n)
        m_ControlBlocks[n].SetFlags(CMSIOControlBlock::kFlagValueChanged);
}

// ---- the operate set value ---------------------------------------------------------------

void CMSIO::noteOperateSet() {
    if (m_ControlBlocks.empty()) return;
    m_bOperateSetPending = true;
    m_dOperateSet = m_ControlBlocks[0].GetCBOperate();
    m_dNitrogenSet = m_ControlBlocks[0].GetCBLCNitrogen();
}

void CMSIO::keepOperateSet(CMSIOControlBlock& cb) {
    if (!m_bOperateSetPending) return;
    // Nitrogen first: turning it off turns operate off, turning operate on
    // turns nitrogen on.
    if (cb.GetCBLCNitrogen() != m_dNitrogenSet) cb.SetCBLCNitrogen(m_dNitrogenSet);
    if (cb.GetCBOperate() != m_dOperateSet) cb.SetCBOperate(m_dOperateSet);
}

void CMSIO::operateReadBack(uint32_t word0) {
    if (m_bOperateSetPending && double((word0 >> 2) & 1) == m_dOperateSet)
        m_bOperateSetPending = false;
}

bool CMSIO::StepAcquisitionState() {
    CLightWeightCS data(m_DataLock);
    if (m_nLinkMode == kLinkDevice)
        stepSimulatedReadback();
    else if (m_Hooks.stepAcquisitionState)
        m_Hooks.stepAcquisitionState();
    return true;
}

// ---- sending ----------------------------------------------------------------------------

bool CMSIO::BuildPacket() {
    if (!m_bIdentified && m_bReadsEnabled) return false;
    TransferChannel& w = m_Channel[kWriteChannel];
    const uint32_t now = GetTickCount();
    if (!GetSingleStepMode()) {
        if (tickDistance(now, w.lastStart) < w.minInterval) return false;
    } else if (!m_bSingleStepDownload) {
        return false;
    }
    if (m_ScanEvents.empty() || m_ControlBlocks.empty()) return false;
    const bool device = m_nLinkMode == kLinkDevice;
    const unsigned count =
        std::min<unsigned>(lastScanEvent() + 1, static_cast<unsigned>(m_ScanEvents.size()));
    const bool fromStart = m_nDownloadPhase == 0 || !m_bReadsEnabled;
    unsigned i = 0;
    if (!fromStart && w.buffer.size() >= kHeaderSize) {
        uint32_t word3 = GetWord(w.buffer.data() + 12);
        unsigned previous = word3 & 0x1FF;
        if (device) {
            previous = previous + 1 < count ? previous + 1 : 0;
            PutWord(w.buffer.data() + 12, (word3 & ~0x1FFu) | previous);
        }
        i = previous < count ? previous : 0;
    }
    if (w.done != 0) return false;

    const bool tablesDue =
        !m_bMassCalibrationSent || !m_bGainEqualisationSent || !m_bScanSpeedCompensationSent;
    const unsigned start = i;
    for (;;) {
        const CMSIOScanEvent& se = m_ScanEvents[i];
        const unsigned b = se.GetControlBlock();
        const bool cbDue =
            b < m_ControlBlocks.size() && (m_ControlBlocks[b].GetFlags() & kCBSendFlags);
        if (b < m_ControlBlocks.size() && ((se.GetFlags() & CMSIOScanEvent::kFlagValueChanged) ||
                                           cbDue || tablesDue || m_bHardwareResetPending))
            break;
        if (fromStart) return false;
        i = i + 1 < count ? i + 1 : 0;
        if (i == start) {
            if (m_nDownloadPhase == 1) {
                m_nDownloadPhase = 2;
                if (m_ControlBlocks[0].GetMCBAcquMode() == double(MSIO_ACQU_ACQUISITION)) {
                    if (m_bProbeRampActive) m_ControlBlocks[0].SetValue(SEQGCProbeRamp, 1);
                    PostAppThreadMessage(kMsgLockDisplay, 1);
                }
            }
            return false;
        }
    }

    CMSIOScanEvent& se = m_ScanEvents[i];
    const unsigned b = se.GetControlBlock();
    CMSIOControlBlock& cb = m_ControlBlocks[b];
    CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    PacketHeader h;
    h.identity = m_dwIdentity;
    se.GetInternal(h.scanEvent);

    std::vector<uint32_t> boot;
    std::unique_ptr<CAcqhostCalibration> calibration;
    std::vector<int32_t> massTable, gainTable;
    int massCount = 0, gainCount = 0;
    uint64_t length = 0;
    if (!device && !m_bReadsEnabled) {
        // The instrument restarted: the boot image is all it gets.
        std::string path;
        CMSStrings::GetInstallPath(path);
        path += "\\System\\Programs\\PathmereZorvex.ldr";
        std::ifstream file(zx::mapPath(path), std::ios::binary);
        if (!file) {
            if (!std::exchange(m_bBootFailureLogged, true))
                CMSStrings::WriteLog(0, "Unable to open boot file %s", path.c_str());
            m_bReadsEnabled = true;
            return false;
        }
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string why;
        if (text.size() / 2 > kLengthMask || !ConvertBootImage(text, boot, &why)) {
            CMSStrings::WriteLog(0, "Boot file %s refused: %s", path.c_str(),
                                 why.empty() ? "too large" : why.c_str());
            m_bReadsEnabled = true;
            return false;
        }
        h.flags = kBootImage;
        length = 4 * uint64_t(boot.size());
    } else if (device) {
        if (cb.GetFlags() & CMSIOControlBlock::kFlagMasterChanged) h.flags |= kMasterRdbk;
        if (cb.GetFlags() & CMSIOControlBlock::kFlagValueChanged) h.flags |= kControlRdbk;
        if (i < m_SimScans.size() && !m_SimScans[i].empty()) h.flags |= kScanData;
    } else {
        if (cb.GetFlags() & CMSIOControlBlock::kFlagMasterChanged) h.flags |= kMasterVal;
        if (cb.GetFlags() & CMSIOControlBlock::kFlagValueChanged) h.flags |= kControlVal;
        if (m_bHardwareResetPending) {
            SetValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
            h.flags |= kHardwareReset;
            m_bHardwareResetPending = false;
        }
        if (!m_bMassCalibrationSent) h.flags |= kMassCalibration;
        if (!m_bGainEqualisationSent) h.flags |= kGainEqualisation;
        if (!m_bScanSpeedCompensationSent) h.flags |= kScanSpeed;
        if (h.flags & (kMassCalibration | kGainEqualisation | kScanSpeed))
            calibration = std::make_unique<CAcqhostCalibration>();
        if (h.flags & kMassCalibration)
            massCount = std::max(0, calibration->GetMassCalibrationTable({}));
        if (h.flags & kGainEqualisation)
            gainCount = std::max(0, calibration->GetGainEqualisationTable({}));
    }
    if (h.flags & kMasterRdbk) length += kMasterRdbkSize;
    if (h.flags & kControlRdbk) length += kControlRdbkSize;
    if (h.flags & kMasterVal) length += kMasterValSize;
    if (h.flags & kControlVal) length += kControlValSize;
    if (h.flags & kMassCalibration) length += 4 + 4 * uint64_t(massCount);
    if (h.flags & kGainEqualisation) length += 4 + 4 * uint64_t(gainCount);
    if (h.flags & kScanSpeed) length += kScanSpeedSize;
    if (h.flags & kScanData) length += m_SimScans[i].size();
    if (length > kLengthMask) {
        CMSStrings::WriteLog(
            0, "CMSIO: packet of %llu bytes for scan event %u not sent: longer than 24 bits.",
            static_cast<unsigned long long>(length), i);
        if (h.flags & kScanData) m_SimScans[i].clear();
        se.ClearFlags(CMSIOScanEvent::kFlagValueChanged);
        return false;
    }
    h.length = static_cast<uint32_t>(length);
    try {
        if (w.buffer.size() < kHeaderSize + length) w.buffer.resize(kHeaderSize + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    w.capacity = static_cast<uint32_t>(w.buffer.size());
    uint8_t* out = w.buffer.data() + kHeaderSize;
    EncodeHeader(h, w.buffer.data());

    auto clearMaster = [&] {
        cb.ClearFlags(CMSIOControlBlock::kFlagMasterChanged);
        cb0.ClearFlags(CMSIOControlBlock::kFlagMasterChanged);
    };
    if (h.flags & kBootImage)
        for (size_t k = 0; k < boot.size(); ++k) PutWord(out + 4 * k, boot[k]);
    if (h.flags & kMasterRdbk) {
        std::memcpy(out, cb0.GetMasterReadbacks().bytes, kMasterRdbkSize);
        out += kMasterRdbkSize;
        clearMaster();
    }
    if (h.flags & kControlRdbk) {
        std::memcpy(out, cb.GetReadbacks().bytes, kControlRdbkSize);
        out += kControlRdbkSize;
        cb.ClearFlags(CMSIOControlBlock::kFlagValueChanged);
    }
    if (h.flags & kMasterVal) {
        std::memcpy(out, cb0.GetMasterValues().bytes, kMasterValSize);
        out += kMasterValSize;
        clearMaster();
    }
    if (h.flags & kControlVal) {
        std::memcpy(out, cb.GetValues().bytes, kControlValSize);
        out += kControlValSize;
        cb.ClearFlags(CMSIOControlBlock::kFlagValueChanged);
    }
    // A table function that writes fewer values than it announced: the
    // count says how many it wrote and the rest of the space is zero.
    auto table = [&](int announced, std::vector<int32_t>& values, auto fill) {
        values.assign(size_t(announced), 0);
        const int written =
            announced > 0 ? std::clamp(fill(std::span<int32_t>(values)), 0, announced) : 0;
        PutWord(out, uint32_t(written));
        for (int k = 0; k < announced; ++k)
            PutWord(out + 4 + 4 * k, k < written ? uint32_t(values[k]) : 0u);
        out += 4 + 4 * size_t(announced);
    };
    if (h.flags & kMassCalibration) {
        table(massCount, massTable,
              [&](std::span<int32_t> t) { return calibration->GetMassCalibrationTable(t); });
        m_bMassCalibrationSent = true;
    }
    if (h.flags & kGainEqualisation) {
        table(gainCount, gainTable,
              [&](std::span<int32_t> t) { return calibration->GetGainEqualisationTable(t); });
        m_bGainEqualisationSent = true;
    }
    if (h.flags & kScanSpeed) {
        std::vector<double> values;
        calibration->GetScanSpeedCompensation(&values);
        values.resize(3, 0.0);
        SpeedFormula formulas[2];
        for (int k = 0; k < 2; ++k) {
            DWORD n = 0;
            double a = 0, bb = 0, cc = 0;
            if (CMSStrings::GetScanSpeedCompensationFormula(4 + k, n, a, bb, cc)) {
                formulas[k].count = n;
                formulas[k].coeffs[0] = a;
                formulas[k].coeffs[1] = bb;
                formulas[k].coeffs[2] = cc;
            }
        }
        WriteScanSpeedSection(out, values.data(), formulas[0], formulas[1]);
        out += kScanSpeedSize;
        m_bScanSpeedCompensationSent = true;
    }
    if (h.flags & kScanData) {
        // Each simulated scan goes out once.
        std::memcpy(out, m_SimScans[i].data(), m_SimScans[i].size());
        out += m_SimScans[i].size();
        m_SimScans[i].clear();
    }

    se.ClearFlags(CMSIOScanEvent::kFlagValueChanged);
    w.lastStart = now;
    w.total = kHeaderSize + h.length;
    w.done = 0;
    w.chunkLength = w.chunkDone = 0;
    m_nChannelState[kWriteChannel] = 2;
    if (GetSingleStepMode()) m_bSingleStepDownload = false;
    return true;
}
