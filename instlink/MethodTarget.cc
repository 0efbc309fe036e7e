/*
 * Applies the parts of an instrument-method document to a CMSMethodFile that the caller owns, and
 * keeps the settings that concern only the run in m_Options. A tune file is read into a separate
 * method and swapped in whole, so it has to be loaded before scans and values are set, or the swap
 * would discard them. SetScanEventCount then sizes the method, and the setters by index work on
 * the entries it leaves; an index without an entry ends in std::out_of_range.
 */
#include "instlink/MethodTarget.h"

#include <array>
#include <stdexcept>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"

namespace {

constexpr const char* kTuneFileUnopened =
    "Failed to read the method stream for the current instrument.";
constexpr const char* kTuneFileOtherSource =
    "Method's source ID does not match the current configuration.";

// The value sources that reading a tune file replaces.
std::array<uint32_t, CBMembers> valueSources() {
    std::array<uint32_t, CBMembers> sources{};
    for (int m = 0; m < CBMembers; ++m) sources[m] = CMSIOControlBlock::GetSource(m);
    return sources;
}

// The sources are kept by the CMSIOControlBlock class and not by one method, so even a read into a
// separate method changes them. Only members that differ are set again.
void restoreValueSources(const std::array<uint32_t, CBMembers>& sources) {
    for (int m = 0; m < CBMembers; ++m)
        if (CMSIOControlBlock::GetSource(m) != sources[m])
            CMSIOControlBlock::SetSource(m, sources[m]);
}

}  // namespace

CMethodTarget::CMethodTarget(CMSMethodFile& method, double gcInletConfig)
    : CMethodTarget(method, CMSConfig().GetIdentity(), gcInletConfig) {}

CMethodTarget::CMethodTarget(CMSMethodFile& method, const CMSIdentity& configured,
                             double gcInletConfig)
    : m_Method(method), m_Configured(configured), m_dInletInForce(gcInletConfig) {}

bool CMethodTarget::LoadTuneFile(const std::string& path) { return LoadTuneImage(CTuneFileImage::Read(path), nullptr); }

bool CMethodTarget::LoadTuneImage(const CTuneFileImage& file, std::shared_ptr<const CTuneFileImage> defaults) {
    m_strTuneError.clear();
    m_eTuneFailure = TuneFileFailure::None;
    // Nothing has been read yet, so this exit has no value sources to restore.
    if (!file.opened) {
        m_strTuneError = kTuneFileUnopened;
        m_eTuneFailure = TuneFileFailure::Unopened;
        return false;
    }
    const auto sources = valueSources();
    CMSMethodFile read;
    if (defaults) read.UseDefaults(std::move(defaults));
    // Turns true only when the image has been read, and the source ID check after that can still
    // take it back.
    bool ok = false;
    if (!file.data) {
        m_strTuneError = "The tune file has no readable \"Data\" stream.";
        m_eTuneFailure = TuneFileFailure::Unreadable;
    } else if (!(ok = read.ReadImage(*file.data))) {
        m_strTuneError = read.GetLastError();
        m_eTuneFailure = TuneFileFailure::Unreadable;
    } else if (read.GetIdentity().GetSourceID() != m_Configured.GetSourceID()) {
        m_strTuneError = kTuneFileOtherSource;
        m_eTuneFailure = TuneFileFailure::OtherSource;
        ok = false;
    }
    if (!ok) {
        restoreValueSources(sources);
        return false;
    }
    // Drops the shared default image first, so that the method in force does not go on holding it.
    // After the swap the local object owns the old method and destroys it on return.
    read.UseDefaults(nullptr);
    m_Method.Swap(read);
    return true;
}

std::string CMethodTarget::GetDefaultTuneFile() const {
    std::string path;
    CMSStrings::GetDefaultStorage(path);
    return path;
}

int CMethodTarget::GetInstrumentId() const { return CMSStrings::GetInstrumentId(); }

void CMethodTarget::SetProbeRamp(int inletConfig, const std::vector<CProbeRampStage>& stages) {
    const bool stored = StoreProbeRamp(inletConfig, stages);
    // Set on failure too, so that "must not run" differs from "not mentioned". Three stored stages
    // give true; an empty list gives false even when storing succeeded.
    m_Options.probeRampActive = stored && !stages.empty();
}

CMSIOControlBlock& CMethodTarget::DefaultControlBlock() {
    return *m_Method.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false);
}

// Scan events and control blocks are brought to the same count, so that one index serves both.
// Surplus entries go from the end: from 5 to 3, index 4 and then 3 are deleted, while 0 to 2 keep
// their numbers.
void CMethodTarget::SetScanEventCount(unsigned count) {
    unsigned long index = 0;
    while (m_Method.GetSECount() < count) m_Method.AddSE(index);
    while (m_Method.GetSECount() > count) m_Method.DeleteSE(m_Method.GetSECount() - 1);
    while (m_Method.GetCBCount() < count) m_Method.AddCB(index);
    while (m_Method.GetCBCount() > count) m_Method.DeleteCB(m_Method.GetCBCount() - 1);
}

CMSIOControlBlock& CMethodTarget::ControlBlock(unsigned index) {
    CMSIOControlBlock* cb = m_Method.LockCB(index);
    if (!cb) throw std::out_of_range("no control block " + std::to_string(index));
    return *cb;
}

CMSIOScanEvent& CMethodTarget::scanEvent(unsigned index) {
    CMSIOScanEvent* se = m_Method.LockSE(index);
    if (!se) throw std::out_of_range("no scan event " + std::to_string(index));
    return *se;
}

void CMethodTarget::SetScanEventName(unsigned index, const std::string& name) {
    scanEvent(index).SetName(name);
}

void CMethodTarget::SetScanEventPlacement(unsigned index, const CMethodScanPlacement& placement) {
    CMSIOScanEvent& se = scanEvent(index);
    se.SetSEControl(placement.control);
    se.SetSEGroupSE(placement.group);
    se.SetSEGroupFlag(placement.groupFlag);
    se.SetSEGroupMembers(placement.groupMembers);
    se.SetSEScan(placement.scan ? 1 : 0);
}

bool CMethodTarget::SetScanEventValue(unsigned index, std::string_view element, double value) {
    const int member = CMSIOScanEvent::GetMSIOSEDataMember(element);
    // An unknown element name returns false before the index is looked at; a bad index with a
    // known name throws.
    if (member < 0 || member >= SEMembers) return false;
    CMSIOScanEvent& se = scanEvent(index);
    (se.*CMSIOScanEvent::m_sDevice[member].setter)(value);
    return true;
}
