// Value access and the method structure of the engine.
//
// Three rules hold here for the packet exchange: master members live in
// control block 0 only; a value that differs from the stored one raises the
// record's change flag, so that the next packet carries it; and the number
// of scan events and control blocks changes only through the structure
// command (scan event 511, member SEControl).
#include <cmath>
#include <optional>

#include "acqhost/engine/MSIO.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/cnum.h"

namespace {

// Marks, in a member's source word, a value that is no part of the method: setting it leaves the
// method unmodified, and IsMemberAvailable reports it available whatever the instrument.
constexpr uint32_t kNotInMethod = 0x200;
// The flags SetMasterValue moves from block 0, where master values are stored, to the block whose
// packet is to carry the change.
constexpr DWORD kCBChangeFlags = CMSIOControlBlock::kFlagValueChanged |
                                 CMSIOControlBlock::kFlagUpdated |
                                 CMSIOControlBlock::kFlagMasterChanged;

bool validCBMember(int member) { return member >= 0 && member < CBMembers; }
bool validSEMember(int member) { return member >= 0 && member < SEMembers; }
bool isMaster(int member) { return member >= MCBFirst && member <= MCBLast; }

// The master members that are instrument settings kept in the registry.
bool isInstrumentSetting(int member) {
    switch (member) {
        case MCBRFFrequency:
        case MCBHMResMidPoint:
        case MCBLMResMidPoint:
        case MCBLinearityAdjust:
        case MCBRFLensRamp:
        case MCBRFFreq_kHz:
        case MCBIonCountingThresh:
        case MCBIonCountingThreshProfile:
        case MCBIonCountingThreshCentroid:
        case MCBIonCountingThreshSIM:
            return true;
        default:
            return false;
    }
}

// Instrument-wide values that survive when the structure command starts
// control block 0 afresh.
constexpr int kInstrumentWide[] = {
    MCBVacuum,
    MCBVacOKRdbk,
    MCBVacStatusRdbk,
    MCBRFFrequency,
    MCBLinearityAdjust,
    MCBLMResMidPoint,
    MCBIonCountingThresh,
    MCBHMResMidPoint,
    MCBRFFreq_kHz,
    MCBIonCountingThreshCentroid,
    MCBIonCountingThreshSIM,
    CBOperate,
    CBLCNitrogen,
};
// A reminder to whoever edits the list: the build stops until this count is changed with it.
static_assert(std::size(kInstrumentWide) == 13);

// A number from a value that may be anything a caller passes.
bool toIndex(double value, unsigned limit, unsigned& out) {
    // Written as a negated comparison so that a NaN is refused too. Refusing values at or above
    // the limit here keeps the cast below in range; with a limit of 4, 3.7 gives 3, and 4.0 and -1
    // are refused.
    if (!(value >= 0) || value >= limit) return false;
    out = static_cast<unsigned>(std::trunc(value));
    return out < limit;
}

}  // namespace

// ---- the method in use -------------------------------------------------------------

unsigned CMSIO::lastControl() const {
    // An index, not a count. 0 means either one block or an empty method, so callers that go on to
    // use block 0 must rule out the empty case themselves.
    if (m_ControlBlocks.empty()) return 0;
    return static_cast<unsigned>(m_ControlBlocks[0].GetMCBLastControl());
}

unsigned CMSIO::lastScanEvent() const {
    if (m_ControlBlocks.empty()) return 0;
    return static_cast<unsigned>(m_ControlBlocks[0].GetMCBLastScanEvent());
}

bool CMSIO::cbInUse(unsigned n) const { return n < m_ControlBlocks.size() && n <= lastControl(); }

// The test for an empty method is needed because lastScanEvent answers 0 without any block, which
// would let scan event 0 pass.
bool CMSIO::seInUse(unsigned n) const {
    return !m_ControlBlocks.empty() && n < m_ScanEvents.size() && n <= lastScanEvent();
}

// Builds the prefix from the peak format of the block the scan event runs on, with a number
// counted from one: event 0 gives "FS 1:", or "SIM 1:" on a SIM block; the short forms are "FS1:"
// and "S1:". An unknown event or block counts as full scan.
std::string CMSIO::prefix(unsigned n, bool shortForm) const {
    bool sim = false;
    if (n < m_ScanEvents.size()) {
        const unsigned cb = m_ScanEvents[n].GetControlBlock();
        sim = cb < m_ControlBlocks.size() &&
              m_ControlBlocks[cb].GetCBPeakFormat() == double(MSIO_PEAK_SIM);
    }
    if (shortForm) return zx::cformat(sim ? "S%u:" : "FS%u:", n + 1);
    return zx::cformat(sim ? "SIM %u:" : "FS %u:", n + 1);
}

// Takes off only the prefix that fits the event's number and its present format. For a full-scan
// event 1, "FS 2:abc" becomes "abc", while "FS 1:abc" or "SIM 2:abc" comes back unchanged.
std::string CMSIO::stripPrefix(unsigned n, const std::string& name) const {
    for (bool shortForm : {false, true}) {
        const std::string p = prefix(n, shortForm);
        if (name.compare(0, p.size(), p) == 0) return name.substr(p.size());
    }
    return name;
}

// ---- control blocks ------------------------------------------------------------------

bool CMSIO::GetValue(unsigned cb, int member, double* out) {
    CLightWeightCS data(m_DataLock);
    if (!out || !validCBMember(member) || !cbInUse(cb)) return false;
    // A member without a getter is refused before anything is written to the caller's variable.
    if (!CMSIOControlBlock::GetMemberProps(member).getter) return false;
    *out = m_ControlBlocks[isMaster(member) ? 0 : cb].GetValue(member);
    return true;
}

bool CMSIO::SetValue(unsigned cb, int member, double value) {
    return setValue(cb, member, value, false);
}

// The common path for setting a block's value. Masters go through SetMasterValue, method-wide
// members are written to every block in use, and local ones, or any other member with asLocal set,
// to the addressed block alone. True means the request was accepted, not that the stored value
// changed.
bool CMSIO::setValue(unsigned cb, int member, double value, bool asLocal) {
    // The operator's stop of their own acquisition is never refused: while
    // a host holds the instrument before its run is set up, a tune
    // program's acquisition still running ends when they stop it.
    std::optional<CallerScope> ownStop;
    // The scope lasts to the end of the function, so the second MayChange, inside SetMasterValue,
    // is asked as the server as well.
    if (stopsTuneAcquisition(cb, member, value))
        ownStop.emplace(Caller::Server);
    else if (!MayChange())
        return false;
    const uint32_t source = CMSIOControlBlock::GetSource(member);
    if (!(source & kNotInMethod)) SetModifiedFlag(true);
    if (member == MCBVacuum)
        CMSStrings::WriteLog(2, "CMSIO::SetValue: New value = %d", static_cast<int>(value));
    // These two describe the size of the method and are written by structureCommand only.
    if (member == MCBLastControl || member == MCBLastScanEvent) return false;

    CLightWeightCS data(m_DataLock);
    if (!validCBMember(member) || !cbInUse(cb)) return false;

    if (isMaster(member)) {
        // The registry is written only when SetMasterValue answers true, so a setting that did not
        // change costs no save.
        if (SetMasterValue(cb, member, value) && isInstrumentSetting(member))
            SaveInstrumentSettings();
    } else if (!asLocal && (source & 0xFF) != MSIO_SOURCE_LOCAL) {
        // One value for every control block of the method.
        CMSIOControlBlock& cb0 = m_ControlBlocks[0];
        if (cb0.GetValue(member) != value) {
            if (member == CBDetector) {
                if (cb0.SetValue(member, value)) SaveDetectorVoltage();
            } else if (member == CBLCSourceMode || member == CBGCSourceMode ||
                       member == DigiBoardTestModeEnabled) {
                PostAppThreadMessage(kMsgReinitAndUpdateLists);
            }
            // Only blocks that still differ are written, so those that already hold the value are
            // not flagged for another packet.
            const unsigned last = lastControl();
            for (unsigned n = 0; n <= last && n < m_ControlBlocks.size(); ++n)
                if (m_ControlBlocks[n].GetValue(member) != value)
                    m_ControlBlocks[n].SetValue(member, value);
        }
    } else if (member == CBPeakFormat) {
        // The scan event of the same number keeps its name; its prefix
        // follows the new format.
        std::string name;
        // The user name must be read before the format changes, because stripPrefix looks for the
        // prefix of the present format. Read afterwards, "FS 1:abc" would no longer match "SIM 1:"
        // and would end up as "SIM 1:FS 1:abc".
        const bool named = GetScanEventUserName(cb, name);
        m_ControlBlocks[cb].SetValue(member, value);
        if (named) SetScanEventName(cb, name);
    } else {
        m_ControlBlocks[cb].SetValue(member, value);
    }

    if (member == CBOperate || member == CBLCNitrogen) {
        noteOperateSet();
        // Set since the host's operate call: no longer the host's to take back.
        bool& setSince =
            member == CBOperate ? m_HostSwitches.operateSetSince : m_HostSwitches.nitrogenSetSince;
        setSince = true;
    }
    // The control value itself was stored above while the phase was still 0, so its change flag
    // stays on block 0. From here on, SetMasterValue places flags by the addressed or current
    // block.
    if (member == MCBAcquControl && m_nDownloadPhase == 0) {
        // The new structure is complete; its first download pass begins.
        m_nDownloadPhase = 1;
        const int type = GetInstrumentTypeID();
        LoadInstrumentSettings(type);
        LoadDetectorVoltage(type);
    }
    return true;
}

// True only for a post-run command to block 0 while no host run is set up and the acquisition mode
// is tune file or calibration. Any other request has to pass MayChange.
bool CMSIO::stopsTuneAcquisition(unsigned cb, int member, double value) {
    if (cb != 0 || member != MCBAcquControl || value != double(MSIO_VI_POSTRUN)) return false;
    CLightWeightCS data(m_DataLock);
    if (m_ControlBlocks.empty() || hostRunSetUp()) return false;
    const int mode = static_cast<int>(m_ControlBlocks[0].GetValue(MCBAcquMode));
    return mode == MSIO_ACQU_TUNEFILE || mode == MSIO_ACQU_CALIBRATION;
}

// Stores the value in block 0 whatever cb says; cb only decides which block gets the change flags,
// and so which packet carries the value. Returns what the block's SetValue answers.
bool CMSIO::SetMasterValue(unsigned cb, int member, double value) {
    if (!MayChange()) return false;
    CLightWeightCS data(m_DataLock);
    if (m_ControlBlocks.empty() || !validCBMember(member)) return false;
    unsigned addressed = cb;
    // While the structure is still being built, flags stay on block 0.
    if (m_nDownloadPhase == 0) {
        addressed = 0;
    } else if (cb > lastControl()) {
        // The current block: that of the scan event the packet in the write
        // buffer carries, else that of scan event 0.
        unsigned se = 0;
        const TransferChannel& w = m_Channel[kWrite];
        if (w.buffer.size() >= 16) {
            // Bytes 12 to 15 form the packet's fourth word, lowest byte first, and its low nine
            // bits are the scan event number. Bytes 05 01 00 00 give 0x105, scan event 261.
            const uint32_t word3 = uint32_t(w.buffer[12]) | uint32_t(w.buffer[13]) << 8 |
                                   uint32_t(w.buffer[14]) << 16 | uint32_t(w.buffer[15]) << 24;
            if (seInUse(word3 & 0x1FF)) se = word3 & 0x1FF;
        }
        addressed = seInUse(se) ? m_ScanEvents[se].GetControlBlock() : 0;
    }
    if (addressed >= m_ControlBlocks.size()) addressed = 0;

    CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    if (addressed == 0) return cb0.SetValue(member, value);
    // Block 0 may have changes of its own pending. Only flags this call newly raises move to the
    // addressed block, and block 0 gets back exactly what it had: with Updated pending and
    // ValueChanged raised, the addressed block takes ValueChanged and block 0 keeps Updated.
    const DWORD saved = cb0.GetFlags() & kCBChangeFlags;
    const bool changed = cb0.SetValue(member, value);
    const DWORD raised = cb0.GetFlags() & kCBChangeFlags & ~saved;
    m_ControlBlocks[addressed].SetFlags(raised);
    cb0.ClearFlags(kCBChangeFlags);
    cb0.SetFlags(saved);
    return changed;
}

bool CMSIO::SetMasterValueOnCurrentBlock(int member, double value) {
    // Structure commands accept only block numbers below MaxControls, so this number lies past the
    // last block and makes SetMasterValue look for the current one.
    return SetMasterValue(MaxControls, member, value);
}

double CMSIO::GetMax(int member) { return CMSIOControlBlock::GetMax(member); }
double CMSIO::GetMin(int member) { return CMSIOControlBlock::GetMin(member); }

bool CMSIO::IsMemberAvailable(int member) {
    if (!validCBMember(member)) return false;
    if (CMSIOControlBlock::GetSource(member) & kNotInMethod) return true;
    const CMSIdentity id = GetIdentity();
    CLightWeightCS data(m_DataLock);
    // Stands in for block 0 while the method is empty, so that availability can be asked before
    // any structure exists.
    static const CMSIOControlBlock kNone;
    const CMSIOControlBlock& cb0 = m_ControlBlocks.empty() ? kNone : m_ControlBlocks[0];
    return cb0.IsAvailable(member, id.GetSystemID(), id.GetSourceID(), id.GetDetectorID());
}

bool CMSIO::GetControlBlock(unsigned n, CMSIOControlBlock& out) {
    CLightWeightCS data(m_DataLock);
    if (!cbInUse(n)) return false;
    out = m_ControlBlocks[n];
    // Blocks above 0 do not hold the valid master values, so the copy handed out is completed from
    // block 0.
    if (n > 0) out.CopyMasterRecords(m_ControlBlocks[0]);
    return true;
}

bool CMSIO::GetControlBlockName(unsigned n, std::string& name) {
    CLightWeightCS data(m_DataLock);
    if (!cbInUse(n)) return false;
    name = m_ControlBlocks[n].GetName();
    return true;
}

bool CMSIO::SetControlBlockName(unsigned n, const std::string& name) {
    if (!MayChange()) return false;
    CLightWeightCS data(m_DataLock);
    if (!cbInUse(n)) return false;
    m_ControlBlocks[n].SetName(name);
    return true;
}

// ---- scan events ---------------------------------------------------------------------

bool CMSIO::GetScanEvent(unsigned n, CMSIOScanEvent& out) {
    CLightWeightCS data(m_DataLock);
    if (!seInUse(n)) return false;
    out = m_ScanEvents[n];
    return true;
}

bool CMSIO::GetScanEventValue(unsigned n, int member, double* out) {
    CLightWeightCS data(m_DataLock);
    if (!out || !validSEMember(member) || !seInUse(n)) return false;
    *out = m_ScanEvents[n].GetValue(member);
    return true;
}

bool CMSIO::SetScanEventValue(unsigned n, int member, double value) {
    if (!MayChange()) return false;
    if (member != SEScan) SetModifiedFlag(true);
    CLightWeightCS data(m_DataLock);
    // This number addresses the structure command, not a scan event, so it must be caught before
    // seInUse refuses it.
    if (n == MaxScanEvents && member == SEControl) return structureCommand(value);
    if (!seInUse(n) || !validSEMember(member) || member == SEControl || member == SEScanEvent)
        return false;

    CMSIOScanEvent& se = m_ScanEvents[n];
    se.SetValue(member, value);
    // The block's cone masses follow the scan event's mass limits, which are read after the new
    // value is stored.
    if (member == DMCentreMass || member == DMMassSpan) {
        const unsigned cb = se.GetControlBlock();
        if (cbInUse(cb)) {
            m_ControlBlocks[cb].SetDMLCLoConeMass(se.GetSELoMass());
            m_ControlBlocks[cb].SetDMLCHiConeMass(se.GetSEHiMass());
        }
        if (m_nDownloadPhase != 0) PostAppThreadMessage(kMsgUpdateCurrentScanEvent);
    }
    return true;
}

// Each command appends one scan event, running on the block given by value, and creates that block
// if it is new. From an empty method, the commands 0, 0, 1 give events 0 and 1 on block 0 and
// event 2 on block 1, with last control 1 and last scan event 2.
bool CMSIO::structureCommand(double value) {
    unsigned cb = 0;
    if (m_nLinkMode == MSIO_LINK_DEVICE || !toIndex(value, MaxControls, cb)) return false;
    size_t s = m_ScanEvents.size();
    size_t existing = m_ControlBlocks.size();
    if (m_nDownloadPhase != 0) {
        // The first command after a completed download starts the method
        // afresh.
        s = 0;
        // With no block counted as existing, the test below holds for any number, so the block is
        // initialised again instead of keeping the old method's values.
        existing = 0;
    }
    // The method holds at most MaxScanEvents scan events.
    if (s >= MaxScanEvents) return false;
    if (m_nDownloadPhase != 0) m_nDownloadPhase = 0;

    const CMSIdentity id = GetIdentity();
    // On a fresh start s is 0, so this also drops the old method's scan events.
    m_ScanEvents.resize(s + 1);
    m_ScanEvents[s].Initialise(static_cast<unsigned long>(s));

    if (cb >= existing) {
        const bool hadBlocks = !m_ControlBlocks.empty();
        if (hadBlocks && cb == 0) {
            // The values are read out before Initialise resets the block and are put back after
            // it.
            double kept[std::size(kInstrumentWide)];
            for (size_t i = 0; i < std::size(kInstrumentWide); ++i)
                kept[i] = m_ControlBlocks[0].GetValue(kInstrumentWide[i]);
            m_ControlBlocks.resize(1);
            m_ControlBlocks[0].Initialise(id.GetSystemID(), id.GetSourceID(), id.GetDetectorID());
            for (size_t i = 0; i < std::size(kInstrumentWide); ++i)
                m_ControlBlocks[0].SetValue(kInstrumentWide[i], kept[i]);
        } else {
            // The reference is taken only after the resize, which may move the blocks in memory.
            // The new block takes over the operate and nitrogen switches, so that adding it does
            // not alter them.
            m_ControlBlocks.resize(cb + 1);
            CMSIOControlBlock& block = m_ControlBlocks[cb];
            block.Initialise(id.GetSystemID(), id.GetSourceID(), id.GetDetectorID());
            block.SetCBOperate(m_ControlBlocks[0].GetCBOperate());
            block.SetCBLCNitrogen(m_ControlBlocks[0].GetCBLCNitrogen());
        }
        m_ControlBlocks[0].SetMCBLastControl(cb);
    }
    // Written straight to the block, not through setValue, which would take it as the end of the
    // structure and begin the download phase.
    m_ControlBlocks[0].SetMCBAcquControl(MSIO_VI_DOWNLOADING);
    m_ControlBlocks[0].SetMCBLastScanEvent(static_cast<double>(s));
    m_ScanEvents[s].SetSEControl(cb);
    return true;
}

bool CMSIO::GetScanEventName(unsigned n, std::string& name) {
    CLightWeightCS data(m_DataLock);
    if (!seInUse(n)) return false;
    name = m_ScanEvents[n].GetName();
    return true;
}

bool CMSIO::GetScanEventUserName(unsigned n, std::string& name) {
    CLightWeightCS data(m_DataLock);
    if (!seInUse(n)) return false;
    name = stripPrefix(n, m_ScanEvents[n].GetName());
    return true;
}

bool CMSIO::SetScanEventName(unsigned n, const std::string& name) {
    if (!MayChange()) return false;
    CLightWeightCS data(m_DataLock);
    if (!seInUse(n)) return false;
    // Stripping first keeps a name that already carries its prefix from getting a second one:
    // "FS1:abc" and "abc" both become "FS 1:abc" for a full-scan event 0.
    m_ScanEvents[n].SetName(prefix(n, false) + stripPrefix(n, name));
    SetModifiedFlag(true);
    return true;
}

bool CMSIO::IsScanEventInCalibrationRange(unsigned n, double* min, double* max) {
    if (!min || !max) return false;
    *min = *max = 0;
    std::string path;
    CMSStrings::GetRegistryKey(path);
    CRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, path + CMSStrings::GetCalibrationMassModeRegKey(), false) !=
        ERROR_SUCCESS)
        return false;
    // Both limits are read into locals first, so if either is missing the caller keeps zeros, not
    // half a range. Once both are read they are handed out even when the scan event is not in use
    // and the answer is false.
    double lo = 0, hi = 0;
    if (key.Read("MinCalRefMass", lo) != ERROR_SUCCESS ||
        key.Read("MaxCalRefMass", hi) != ERROR_SUCCESS)
        return false;
    *min = lo;
    *max = hi;
    CLightWeightCS data(m_DataLock);
    if (!seInUse(n)) return false;
    return lo <= m_ScanEvents[n].GetSELoMass() && m_ScanEvents[n].GetSEHiMass() <= hi;
}

// Searches from the caller's index and leaves it on the event found. As that event's flag is
// cleared, the next call with the same index moves on to the next flagged one. At the end the
// index returns to 0 for a new round.
bool CMSIO::GetNextUploadDirtyScanEvent(unsigned* index, CMSIOScanEvent& out) {
    if (!index) return false;
    CLightWeightCS data(m_DataLock);
    for (unsigned n = *index; seInUse(n); ++n) {
        CMSIOScanEvent& se = m_ScanEvents[n];
        if (se.GetFlags() & CMSIOScanEvent::kFlagUpdated) {
            // Copied before the flag is cleared, so the caller's copy still shows it.
            out = se;
            se.ClearFlags(CMSIOScanEvent::kFlagUpdated);
            *index = n;
            return true;
        }
    }
    *index = 0;
    return false;
}

void CMSIO::MarkAllScanEventsUploaded() {
    CLightWeightCS data(m_DataLock);
    // Raises the flag, so that a round of GetNextUploadDirtyScanEvent from index 0 then returns
    // each scan event in use once.
    for (unsigned n = 0; seInUse(n); ++n) m_ScanEvents[n].SetFlags(CMSIOScanEvent::kFlagUpdated);
}

// True when no scan event in use, nor the block it runs on, has a change waiting for a packet; an
// empty method counts as done. Blocks that no scan event uses are not looked at.
bool CMSIO::AllDownloadsDone() {
    for (unsigned n = 0; seInUse(n); ++n) {
        const CMSIOScanEvent& se = m_ScanEvents[n];
        if (se.GetFlags() & CMSIOScanEvent::kFlagValueChanged) return false;
        const unsigned cb = se.GetControlBlock();
        if (cb < m_ControlBlocks.size() &&
            (m_ControlBlocks[cb].GetFlags() &
             (CMSIOControlBlock::kFlagValueChanged | CMSIOControlBlock::kFlagMasterChanged)))
            return false;
    }
    return true;
}
