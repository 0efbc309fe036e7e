/*
 * Decides whether a scan's event passes a filter, builds filters from events, and parses filters
 * from text. Matching compares the scalar settings first, then the precursors, then the mass
 * ranges, and the first mismatch rejects the scan. Building and matching share one layout for the
 * word kept with each precursor entry: bit 0 set means the energy is not compared, bits 1 to 7
 * hold the activation type, and 0x1000 marks a further activation of the precursor before it.
 * Listing a run's filters builds one per scan and keeps those whose text is new.
 */
#include "hostbridge/ScanFilter.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace hostbridge {

namespace {

// Reads 253 to 255 as negative orders held in an unsigned byte: 253 becomes -3 and 255 becomes -1.
// Other values stay as they are.
int32_t msOrderOf(int32_t stored) {
    return stored >= 253 && stored <= 255 ? stored - 256 : stored;
}

// Equal values or "any" on either side.
bool same(int32_t f, int32_t e, int32_t any) {
    return f == any || e == any || f == e;
}

// The values are compared only when the states are equal and neither is "any". With a tolerance of
// 0.01, equal states with 20.000 and 20.005 pass, but 20.000 and 20.020 do not.
bool sameWithValue(int32_t f, double fv, int32_t e, double ev, int32_t any, double tol) {
    if (f == any || e == any) return true;
    return f == e && std::fabs(fv - ev) <= tol;
}

// Filter and event use different enumerations here, so they cannot go through same(). "On" accepts
// internal as well as external, and a filter state not listed passes every event.
bool accurateMassPasses(int32_t f, int32_t e) {
    switch (f) {
    case MBS_AccurateMassOff: return e == MBS_SEAccurateMassOff;
    case MBS_AccurateMassOn: return e == MBS_SEAccurateMassInternal || e == MBS_SEAccurateMassExternal;
    case MBS_AccurateMassInternal: return e == MBS_SEAccurateMassInternal;
    case MBS_AccurateMassExternal: return e == MBS_SEAccurateMassExternal;
    default: return true;
    }
}

// The filter's type sets how many values count: one for 1, two for 2, one per mass range for 3.
// Type 4 on either side, or another type, leaves the count at 0 and passes without looking at the
// values.
bool valuesPass(const CFilter& f, int32_t fType, int32_t eType, int fCount, double (CFilter::*value)(int) const,
                int32_t (CFilter::*valid)(int) const, const std::vector<double>& ev, double tol) {
    int count = 0;
    if (fType != 4 && eType != 4) {
        if (fType == 1) count = 1;
        if (fType == 2) count = 2;
        if (fType == 3) count = f.NumMassRanges();
    }
    if (count == 0) return true;
    // Both lists must have the same length even if fewer values are compared: type 1 with one
    // filter value fails against an event with two.
    if (fCount != static_cast<int>(ev.size())) return false;
    // The minimum keeps the index inside both lists when there are more mass ranges than values.
    // Slots whose validity is not 0 are skipped in the loop.
    const int n = std::min({count, fCount, static_cast<int>(ev.size())});
    for (int i = 0; i < n; ++i)
        if ((f.*valid)(i) == 0 && std::fabs((f.*value)(i) - ev[static_cast<size_t>(i)]) > tol) return false;
    return true;
}

// The precursors of a filter: the entries that start a chain.
int numMassesEx(const CFilter& f) {
    int n = 0;
    for (int e = 0; e < f.NumMasses(); ++e)
        if (e == 0 || !(f.PrecursorEnergyIsValidEx(e) & 0x1000)) ++n;
    return n;
}

// Turns a precursor's ordinal into its entry index. If the second of three entries is a further
// activation, precursor 1 is entry 2; precursor 2 does not exist and gives 3, the entry count,
// which the caller's bound check takes as nothing to match.
int multiActivationIndex(const CFilter& f, int precursor) {
    int n = -1;
    for (int e = 0; e < f.NumMasses(); ++e)
        if (e == 0 || !(f.PrecursorEnergyIsValidEx(e) & 0x1000))
            if (++n == precursor) return e;
    return f.NumMasses();
}

// The mask drops the 0x1000 flag after the shift: 0x100B gives 5, with bit 0 and the
// further-activation flag both set.
int32_t typeOf(int32_t word) {
    return (word >> 1) & 0x7F;
}

// Looks for the filter entry's activation among reaction j and the further activations directly
// after it. Their order does not matter, since each entry searches again from j.
bool entryMatches(const CFilter& f, int k, const hostfile::CScanEvent& ev, size_t j) {
    const int32_t word = f.PrecursorEnergyIsValidEx(k);
    if (typeOf(word) == MBS_ActivationType_AcceptAny) return true;
    for (size_t r = j; r < ev.reactions.size(); ++r) {
        const hostfile::CMSReaction& x = ev.reactions[r];
        // A reaction without the flag starts the next precursor, whose activations must not count
        // for this one.
        if (r > j && !x.multipleActivation) break;
        if ((x.activationType & 0x7F) != typeOf(word)) continue;
        // The type alone is enough when the filter ignores the energy or the reaction has no valid
        // one.
        if ((word & 1) || !x.energyValid || std::fabs(f.PrecursorEnergy(k) - x.energy) <= 0.01) return true;
    }
    return false;
}

}  // namespace

// Checks the filter's precursor i, together with its further activations, against the event's
// reactions. It needs at least one reaction with a mass closer than 0.2 whose activations all
// match.
bool PrecursorMatches(const CFilter& f, const hostfile::CScanEvent& ev, int i) {
    const int entries = f.NumMasses();
    // With one entry and one reaction, this block can only reject early; a pair that gets through
    // must still match in the loop below. Its energy check also covers entries that accept any
    // activation type, which the loop passes without comparing energies.
    if (entries == 1 && numMassesEx(f) == 1 && ev.reactions.size() == 1 && i == 0) {
        const hostfile::CMSReaction& r = ev.reactions[0];
        if (std::fabs(r.precursorMass - f[0]) > 0.2) return false;
        if (f.PrecursorEnergyIsValid(0) == 0 && r.energyValid && !(std::fabs(r.energy - f.PrecursorEnergy(0)) < 0.01))
            return false;
    }
    if (ev.reactions.empty()) return false;
    int k = multiActivationIndex(f, i);
    bool candidate = false, found = false;
    // k moves on while j advances, so entries of later precursors are tested too when a later
    // reaction has their mass. With entries 500, its further activation and 300, a match on 500
    // consumes two entries, and the next reactions are compared with 300.
    for (size_t j = 0; j < ev.reactions.size() && k < entries; ++j) {
        if (!(std::fabs(ev.reactions[j].precursorMass - f[k]) < 0.2)) continue;
        candidate = true;
        do {
            // A matching mass with a wrong activation ends the search at once; later reactions of
            // the same mass are not tried.
            if (!entryMatches(f, k, ev, j)) return false;
            found = true;
            ++k;
        } while (k < entries && (f.PrecursorEnergyIsValidEx(k) & 0x1000));
    }
    return candidate && found;
}

// Returns 1 for a pass and 0 for a rejection. A missing filter or index passes, and so does a
// missing event when there is no run to read it from.
int ScanEventPassesFilter(const CFilter* f, const hostfile::_fi_scan_index* ix, const hostfile::CVirtualMS* ms,
                          const hostfile::CScanEvent* event, const Tolerances& tol) {
    if (!f || f->AllScansPass() || !ix) return 1;
    // Declared outside the block below because event points to it until the function returns.
    hostfile::CScanEvent built;
    if (!event) {
        if (!ms) return 1;
        built = ms->GetScanEvent(*ix);
        event = &built;
    }
    const hostfile::CScanEvent& e = *event;
    // The last argument of same() is the field's own "any" value, which differs by enumeration: 2
    // for the on/off states, but 0 for the MS order and 5 for the scan type. A full-scan filter
    // also takes the Q1 and Q3 MS scan types.
    const bool settings =
        same(f->eDependent, e.dependent, 2) && same(f->eWideband, e.wideband, 2) &&
        (f->nlScanTypeIndex == -1 || f->nlScanTypeIndex == ix->m_nlScanTypeIndex) &&
        same(f->ePolarity, e.polarityPositive, 2) && same(f->eScanData, e.profile, 2) &&
        same(f->eIonizationMode, e.ionizationMode, 10) && accurateMassPasses(f->eAccurateMass, e.accurateMass) &&
        same(f->eCorona, e.corona, 2) && same(f->eLock, e.lock, 2) && same(f->eFieldFreeRegion, e.fieldFreeRegion, 2) &&
        same(f->eUltra, e.ultra, 2) && same(f->eEnhanced, e.enhanced, 2) &&
        sameWithValue(f->eMPD, f->dMPDValue, e.mpd, e.mpdValue, 1, 0.01) &&
        sameWithValue(f->eECD, f->dECDValue, e.ecd, e.ecdValue, 1, 0.01) && same(f->ePI, e.photoIonization, 2) &&
        same(f->eSourceCID, e.sourceCIDFlag, 2) && same(f->eSourceCIDType, e.sourceCIDType, 4) &&
        valuesPass(*f, f->eSourceCIDType, e.sourceCIDType, f->NumSourceFragmentationValues(),
                   &CFilter::SourceFragmentationValue, &CFilter::SourceFragmentationValueIsValid,
                   e.sourceFragmentationValues, tol.energy) &&
        same(f->eCompensationVoltage, e.cvFlag, 2) && same(f->eCompensationVoltageType, e.cvType, 4) &&
        valuesPass(*f, f->eCompensationVoltageType, e.cvType, f->NumCompensationVoltageValues(),
                   &CFilter::CompensationVoltageValue, &CFilter::CompensationVoltageValueIsValid,
                   e.compensationVoltageValues, tol.energy) &&
        sameWithValue(f->eDetector, f->dDetectorValue, e.detector, e.detectorValue, 1, tol.energy) &&
        same(f->eMassAnalyzer, e.massAnalyzer, 6) && same(f->eSectorScan, e.sectorScan, 2) &&
        same(f->eTurboScan, e.turboScanFlag, 2) &&
        (same(f->eScanType, e.scanType, 5) ||
         (f->eScanType == MBS_Fullsc && (e.scanType == MBS_Q1MSsc || e.scanType == MBS_Q3MSsc))) &&
        same(f->eMSOrder, msOrderOf(e.msOrder), 0);
    if (!settings) return 0;
    // Precursors are skipped for order 1 but still compared when the order is "any". The event may
    // have more reactions than the filter has precursors, not fewer.
    if (f->eMSOrder != 1 && f->NumMasses() > 0) {
        const int n = numMassesEx(*f);
        if (static_cast<int>(e.reactions.size()) < n) return 0;
        for (int i = 0; i < n; ++i)
            if (!PrecursorMatches(*f, e, i)) return 0;
    }
    // A complete filter without ranges accepts any ranges; an incomplete one accepts only an event
    // that has none. Otherwise the counts must agree and the ranges are compared pairwise in
    // stored order.
    if (f->NumMassRanges() == 0 && f->bIsComplete) return 1;
    if (static_cast<int>(e.massRanges.size()) != f->NumMassRanges()) return 0;
    for (int i = 0; i < f->NumMassRanges(); ++i)
        if (std::fabs(f->Range(i).low - e.massRanges[static_cast<size_t>(i)].low) > tol.mass ||
            std::fabs(f->Range(i).high - e.massRanges[static_cast<size_t>(i)].high) > tol.mass)
            return 0;
    return 1;
}

CFilter FilterOfScan(const hostfile::_fi_scan_index& ix, const hostfile::CScanEvent& e) {
    CFilter f;
    f.eScanData = e.profile ? MBS_Profile : MBS_Centroid;
    f.ePolarity = e.polarityPositive ? MBS_Positive : MBS_Negative;
    f.eMSOrder = msOrderOf(e.msOrder);
    f.eDependent = e.dependent;
    f.eWideband = e.wideband;
    f.eSupplementalActivation = e.supplementalActivation;
    f.eScanType = e.scanType;
    f.eTurboScan = e.turboScanFlag;
    f.eIonizationMode = e.ionizationMode;
    f.eCorona = e.corona;
    f.eDetector = e.detector;
    f.dDetectorValue = e.detector == MBS_DetectorValid ? e.detectorValue : 0.0;
    // The scan event's accurate-mass states (internal, external, off) as a
    // filter's.
    f.eAccurateMass = e.accurateMass == MBS_SEAccurateMassInternal   ? MBS_AccurateMassInternal
                      : e.accurateMass == MBS_SEAccurateMassExternal ? MBS_AccurateMassExternal
                                                                     : MBS_AccurateMassOff;
    f.eMassAnalyzer = e.massAnalyzer;
    f.eSectorScan = e.sectorScan;
    f.eLock = e.lock;
    f.eFieldFreeRegion = e.fieldFreeRegion;
    f.eUltra = e.ultra;
    f.eEnhanced = e.enhanced;
    f.eECD = e.ecd;
    // The value is carried over only for state 0, here and for MPD below; other states store 0.0.
    f.dECDValue = e.ecd == 0 ? e.ecdValue : 0.0;
    f.ePI = e.photoIonization;
    f.eMPD = e.mpd;
    f.dMPDValue = e.mpd == 0 ? e.mpdValue : 0.0;
    // Values only where the setting is on; off has no type of its own.
    f.eSourceCID = e.sourceCIDFlag;
    if (e.sourceCIDFlag == MBS_SourceCIDon) {
        f.eSourceCIDType = e.sourceCIDType;
        // The count is set before the values are stored by index. The trailing 0 marks each value
        // as valid, which is what valuesPass tests for.
        f.NumSourceFragmentationValues(static_cast<int>(e.sourceFragmentationValues.size()));
        for (size_t i = 0; i < e.sourceFragmentationValues.size(); ++i)
            f.SourceFragmentationValue(static_cast<int>(i), e.sourceFragmentationValues[i], 0);
    }
    f.eCompensationVoltage = e.cvFlag;
    if (e.cvFlag == MBS_CompensationVoltageOn) {
        f.eCompensationVoltageType = e.cvType;
        f.NumCompensationVoltageValues(static_cast<int>(e.compensationVoltageValues.size()));
        for (size_t i = 0; i < e.compensationVoltageValues.size(); ++i)
            f.CompensationVoltageValue(static_cast<int>(i), e.compensationVoltageValues[i], 0);
    }
    // Orders below 2 get no precursor entries, including the negative ones from msOrderOf.
    if (f.eMSOrder >= 2) {
        f.NumMasses(static_cast<int>(e.reactions.size()));
        for (size_t i = 0; i < e.reactions.size(); ++i) {
            const hostfile::CMSReaction& r = e.reactions[i];
            // The first reaction starts a precursor whatever its flag says, as numMassesEx
            // assumes. Further activations store mass 0.0, which the matcher never compares
            // because it steps over them with their precursor.
            const bool further = i > 0 && r.multipleActivation;
            f[static_cast<int>(i)] = further ? 0.0 : r.precursorMass;
            f.PrecursorEnergy(static_cast<int>(i), r.energyValid ? r.energy : 0.0);
            // Type 5 as a further activation without a valid energy gives 10 + 0x1000 + 1 =
            // 0x100B, which typeOf reads back as 5.
            f.PrecursorEnergyIsValidEx(static_cast<int>(i),
                                       2 * (r.activationType & 0x7F) + (further ? 0x1000 : 0) + (r.energyValid ? 0 : 1));
        }
    }
    f.NumMassRanges(static_cast<int>(e.massRanges.size()));
    for (size_t i = 0; i < e.massRanges.size(); ++i) f.Range(static_cast<int>(i)) = e.massRanges[i];
    (void)ix;
    return f;
}

CFilter FilterOfScan(const hostfile::_fi_scan_index& ix, const hostfile::CVirtualMS& ms) {
    return FilterOfScan(ix, ms.GetScanEvent(ix));
}

// A negative bound stands for the run's first or last spectrum. The result follows the order of
// the scan indexes, with the first scan of each distinct filter supplying the entry.
std::vector<CFilter> GetFilters(const hostfile::CVirtualMS& ms, long first, long last) {
    const hostfile::RunHeader& rh = ms.GetRunHeader();
    if (first < 0) first = rh.firstSpectrum;
    if (last < 0) last = rh.lastSpectrum;
    std::vector<CFilter> out;
    std::vector<std::string> texts;
    ScanEvents events(ms);
    for (const auto& ix : ms.GetScanIndexes(first, last)) {
        CFilter f = FilterOfScan(ix, events.of(ix));
        // The text serves as the filter's identity, so filters differing only in something the
        // text does not show count as one.
        std::string t = f.GetFilterString(-1, -1, 2);
        if (std::find(texts.begin(), texts.end(), t) != texts.end()) continue;
        texts.push_back(std::move(t));
        out.push_back(std::move(f));
    }
    return out;
}

// Gives null for empty text and for text the parser does not accept, so callers must check before
// use.
std::unique_ptr<CFilter> ParseFilterText(const std::string& text) {
    if (text.empty()) return nullptr;
    // The parser gets a writable, zero-terminated copy, leaving the caller's string untouched.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    CFC_FilterStruct parser(9, 2, 2);
    if (parser.ParseFilter(buffer.data(), 1) != 1) return nullptr;
    auto f = std::make_unique<CFilter>();
    parser.ToCFilter(*f);
    return f;
}

ScanEvents::ScanEvents(const hostfile::CVirtualMS& ms) : events_(ms.GetScanEvents()) {}

// Walks the pairs in order and returns the first with this key. The pointer leads into events_, so
// it must not outlive that container.
const hostfile::CScanEvent* ScanEvents::find(int32_t key) const {
    for (const auto& [k, e] : events_)
        if (k == key) return &e;
    return nullptr;
}

// An index whose scan type has no stored event gets a default one built from the index itself.
// Returning by value keeps the result independent of this object.
hostfile::CScanEvent ScanEvents::of(const hostfile::_fi_scan_index& ix) const {
    const hostfile::CScanEvent* e = find(ix.m_nlScanTypeIndex);
    return e ? *e : hostfile::DefaultScanEvent(ix);
}

}  // namespace hostbridge
