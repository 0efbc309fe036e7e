// The raw file object: moving between times and scan numbers, the filter
// and header of one scan, the records stored beside the spectra (status
// log, trailer extra, tune data, error log, instrument methods, instrument
// identity) and the filter tolerances.
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "hostbridge/Frame.h"
#include "hostbridge/MbsConvert.h"
#include "hostbridge/Objects.h"
#include "hostbridge/RawText.h"
#include "hostbridge/RecordLists.h"
#include "hostbridge/ScanFilter.h"
#include "platform/base/paths.h"
#include "platform/storage/storage.h"

using hostbridge::Frame;
using hostbridge::HB_E_NO_CONTROLLER;
using hostbridge::HB_E_NO_DATA;
using hostbridge::HB_E_NO_RAWFILE;
using hostbridge::HB_E_NOT_MS_CONTROLLER;
using hostbridge::utf8;

namespace {

// Allocates a BSTR for s, and the caller owns it from then on. p is written without a check here,
// so callers put it through Frame's out() first. A null allocation becomes E_OUTOFMEMORY.
HRESULT newText(BSTR* p, const std::string& s) {
    *p = zx::com::allocBstr(s);
    return *p ? S_OK : E_OUTOFMEMORY;
}

// A list or value may only be written into a VARIANT of type VT_EMPTY, since overwriting a filled
// one would lose what it holds. Null passes as well: an optional list may be missing, and a
// required pointer is judged by the pointer checks, not here.
bool emptyVariant(const VARIANT* v) {
    return !v || v->vt == VT_EMPTY;
}

// Packet types of profile data.
bool IsProfileScan(int32_t packetType) {
    // A packet type not named here counts as not profile, and IsCentroidScanForScanNum then
    // reports it as centroid. A new profile type must therefore be added to this list to be told
    // apart.
    switch (packetType) {
    case MBS_PacketTypes_PROF_SP_TYPE:
    case MBS_PacketTypes_ACC_MASS_PROF_SP_TYPE:
    case MBS_PacketTypes_PROF_SP_TYPE2:
    case MBS_PacketTypes_PROF_SP_TYPE3:
    case MBS_PacketTypes_Rellix_PROF_TYPE:
    case MBS_PacketTypes_FT_PROF_TYPE: return true;
    default: return false;
    }
}

}  // namespace

// ------------------------------------------------------------ shared checks

hostbridge::Tolerances CXRawStore::tolerances() const {
    // Bundles the two current settings for one filter comparison. It is built afresh at each call,
    // so a change through put_MassTolerance or put_EnergyTolerance acts on the next comparison.
    return {m_dMassTolerance, m_dEnergyTolerance};
}

// True if t lies in the run's time span, widened by 0.00001 at both ends so that a rounded start
// or end time still counts. With a start time of 0.5, 0.499995 passes (difference -0.000005) and
// 0.49998 does not. A NaN fails both comparisons and is refused.
bool CXRawStore::inWindow(double t, const hostfile::CVirtualData* c) const {
    // C++ evaluates the arguments of a whole Frame chain even when an earlier check has failed, so
    // this is reached with no controller selected and must not dereference c.
    if (!c) return true;  // the state checks answer first
    const hostfile::RunHeader& h = c->GetRunHeader();
    return t - h.startTime >= -0.00001 && t - h.endTime <= 0.00001;
}

// Both ends belong to the range: for a run of scans 1 to 100, 1 and 100 pass while 0 and 101 fail.
// Null passes for the same reason as in inWindow.
bool CXRawStore::inRange(long n, const hostfile::CVirtualData* c) const {
    if (!c) return true;
    const hostfile::RunHeader& h = c->GetRunHeader();
    return n >= h.firstSpectrum && n <= h.lastSpectrum;
}

// Supplies what the free function of the same name needs from this object: the current tolerances
// and, when the caller gives no MS controller, the object's own.
int CXRawStore::ScanEventPassesFilter(const CFilter* filter, const hostfile::_fi_scan_index* index,
                                      const hostfile::CVirtualMS* ms, const hostfile::CScanEvent* event) const {
    return hostbridge::ScanEventPassesFilter(filter, index, ms ? ms : msController_, event, tolerances());
}

// ------------------------------------------------------------ navigation

HRESULT CXRawStore::ScanNumFromRT(double dRT, LONG* pnScanNumber) {
    // The time is checked against the run of the selected controller, but the scan is looked up in
    // the MS controller's index. The two members can differ in being null, which is why the lambda
    // tests msController_ again.
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pnScanNumber)
        .value(inWindow(dRT, controller_))
        .run([&] {
            if (!msController_) return E_FAIL;  // no scan index of other devices in this library
            long s = msController_->FindScanPosition(dRT);
            // A negative position means that no scan was found; *pnScanNumber is then not
            // assigned.
            if (s < 0) return E_FAIL;
            *pnScanNumber = s;
            return S_OK;
        });
}

// Answers with the start time held in the scan's index entry. The status log and trailer members
// build on this to turn a scan number into a time.
HRESULT CXRawStore::RTFromScanNum(LONG nScanNumber, double* pdRT) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pdRT)
        .value(inRange(nScanNumber, controller_))
        .run([&] {
            hostfile::_fi_scan_index ix;
            // ix has no initial values, so its fields may be read only after GetScanIndex has
            // succeeded. A missing MS controller gives the same E_FAIL as a missing entry.
            if (!msController_ || !msController_->GetScanIndex(nScanNumber, &ix)) return E_FAIL;
            *pdRT = ix.m_dStartTime;
            return S_OK;
        });
}

// Builds the filter of one scan from its index entry. msController_ is dereferenced unchecked:
// filterMember calls this only after its own selection check has passed.
HRESULT CXRawStore::filterOfScan(LONG nScanNumber, CFilter* out) {
    hostfile::_fi_scan_index ix;
    // An entry whose own scan number is 0 is treated like a missing one, so no filter is built
    // from it.
    if (!msController_->GetScanIndex(nScanNumber, &ix) || ix.m_nScanNumber == 0) return E_FAIL;
    *out = hostbridge::FilterOfScan(ix, *msController_);
    return S_OK;
}

// Shared path of the four filter getters. byTime decides whether dRT or nScanNumber is used, and
// the other argument is a dummy 0. Once the checks pass and the filter is built, put writes it in
// the caller's form, as text or as an MBS_Filter, and its result becomes the result of the call.
template <class Out, class Put>
HRESULT CXRawStore::filterMember(bool byTime, double dRT, LONG nScanNumber, Out* out, Put put) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .selection(msController_ != nullptr, HB_E_NOT_MS_CONTROLLER)
        .out(out)
        .value(byTime ? inWindow(dRT, msController_) : inRange(nScanNumber, msController_))
        .run([&] {
            // Both ways meet in a scan number here, so a time and the number of the scan found for
            // it lead to the same filter.
            long s = byTime ? msController_->FindScanPosition(dRT) : nScanNumber;
            CFilter f;
            HRESULT hr = filterOfScan(s, &f);
            // put runs only with a complete filter, so a failed lookup never reaches the caller's
            // output through it.
            return FAILED(hr) ? hr : put(f);
        });
}

// Uses the same GetFilterString arguments as GetFilterForScanRT. Keep the two alike, or one scan
// would give different text by number and by time.
HRESULT CXRawStore::GetFilterForScanNum(LONG nScanNumber, BSTR* pbstrFilter) {
    return filterMember(false, 0, nScanNumber, pbstrFilter,
                        [&](const CFilter& f) { return newText(pbstrFilter, f.GetFilterString(-1, -1, 2)); });
}

HRESULT CXRawStore::GetFilterForScanRT(double dRT, BSTR* pbstrFilter) {
    return filterMember(true, dRT, 0, pbstrFilter,
                        [&](const CFilter& f) { return newText(pbstrFilter, f.GetFilterString(-1, -1, 2)); });
}

// Fills the caller's own structure instead of allocating text, so there is no out-of-memory result
// to report from the conversion step.
HRESULT CXRawStore::GetFilterForScanNum2(LONG nScanNumber, MBS_Filter* pFilter) {
    return filterMember(false, 0, nScanNumber, pFilter, [&](const CFilter& f) {
        CFilterToMbsFilter(f, *pFilter);
        return S_OK;
    });
}

HRESULT CXRawStore::GetFilterForScanRT2(double dRT, MBS_Filter* pFilter) {
    return filterMember(true, dRT, 0, pFilter, [&](const CFilter& f) {
        CFilterToMbsFilter(f, *pFilter);
        return S_OK;
    });
}

// Decides from the packet type in the scan index alone; the peaks of the scan are not read.
HRESULT CXRawStore::IsProfileScanForScanNum(LONG nScanNumber, LONG* pbIsProfileScan) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pbIsProfileScan)
        .value(inRange(nScanNumber, controller_))
        .run([&] {
            if (!msController_) return E_FAIL;  // no scan index of other devices in this library
            hostfile::_fi_scan_index ix;
            if (!msController_->GetScanIndex(nScanNumber, &ix)) return E_FAIL;
            *pbIsProfileScan = IsProfileScan(ix.m_nPacketType) ? 1 : 0;
            return S_OK;
        });
}

// The negation of IsProfileScanForScanNum, whose checks on file, controller and scan range it
// inherits by calling it with a local result.
HRESULT CXRawStore::IsCentroidScanForScanNum(LONG nScanNumber, LONG* pbIsCentroidScan) {
    LONG profile = 0;
    HRESULT hr = IsProfileScanForScanNum(nScanNumber, &profile);
    if (hr == S_OK) {
        // The caller's pointer is tested only after the inner call has succeeded. A null pointer
        // together with a scan out of range therefore reports the range error, not E_POINTER.
        if (!pbIsCentroidScan) return E_POINTER;
        *pbIsCentroidScan = profile == 0 ? 1 : 0;
    }
    return hr;
}

// Copies the header fields straight from the scan's index entry. The ten pointers go through the
// checks before the lookup, so the assignments need no tests of their own. Channel count, uniform
// time and frequency are set to 0 for the scans served here.
HRESULT CXRawStore::GetScanHeaderInfoForScanNum(LONG nScanNumber, LONG* pnNumPackets, double* pdStartTime,
                                                double* pdLowMass, double* pdHighMass, double* pdTIC,
                                                double* pdBasePeakMass, double* pdBasePeakIntensity,
                                                LONG* pnNumChannels, LONG* pbUniformTime, double* pdFrequency) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pnNumPackets).out(pdStartTime).out(pdLowMass).out(pdHighMass).out(pdTIC).out(pdBasePeakMass)
        .out(pdBasePeakIntensity).out(pnNumChannels).out(pbUniformTime).out(pdFrequency)
        .value(inRange(nScanNumber, controller_))
        .run([&] {
            hostfile::_fi_scan_index ix;
            if (!msController_ || !msController_->GetScanIndex(nScanNumber, &ix)) return E_FAIL;
            *pnNumPackets = ix.m_nNumberPackets;
            *pdStartTime = ix.m_dStartTime;
            *pdLowMass = ix.m_dLowMass;
            *pdHighMass = ix.m_dHighMass;
            *pdTIC = ix.m_dTIC;
            *pdBasePeakMass = ix.m_dBasePeakMass;
            *pdBasePeakIntensity = ix.m_dBasePeakIntensity;
            *pnNumChannels = 0;
            *pbUniformTime = 0;
            *pdFrequency = 0.0;
            return S_OK;
        });
}

// Skips the Frame because having no file is a regular answer here, 0, and not an error.
HRESULT CXRawStore::get_IsValid(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = file_ ? 1 : 0;
    return S_OK;
}

// Needs no open file: it only writes default values into the caller's structure, which can then be
// filled in further.
HRESULT CXRawStore::InitializeFilter(MBS_Filter* pFilter) {
    if (!pFilter) return E_POINTER;
    InitializeFilterDefaults(pFilter);
    return S_OK;
}

// The tolerance settings belong to the object and not to the file, so these getters and setters
// work before a file is open. The setters store the value as given, with no range check.
HRESULT CXRawStore::get_MassTolerance(double* p) {
    if (!p) return E_POINTER;
    *p = m_dMassTolerance;
    return S_OK;
}
HRESULT CXRawStore::put_MassTolerance(double v) {
    m_dMassTolerance = v;
    return S_OK;
}
HRESULT CXRawStore::get_EnergyTolerance(double* p) {
    if (!p) return E_POINTER;
    *p = m_dEnergyTolerance;
    return S_OK;
}
HRESULT CXRawStore::put_EnergyTolerance(double v) {
    m_dEnergyTolerance = v;
    return S_OK;
}
HRESULT CXRawStore::get_MassToleranceUnit(LONG* p) {
    if (!p) return E_POINTER;
    *p = m_nMassToleranceUnit;
    return S_OK;
}
// Stores the unit only. The mass tolerance keeps its number and is not converted: a tolerance of
// 0.5 is still 0.5 after the unit changes.
HRESULT CXRawStore::put_MassToleranceUnit(LONG v) {
    m_nMassToleranceUnit = v;
    return S_OK;
}

// ------------------------------------------------------------ record lists

// Labels (and values) into the two VARIANTs; on a failure both are left
// empty and the count 0.
HRESULT CXRawStore::putLists(const std::vector<std::string>& labels, const std::vector<std::string>& values,
                             VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) {
    LONG n = 0;
    HRESULT hr = StringArrayToVariant(labels, pvarLabels, &n);
    // A null pvarValues asks for labels alone, and the values vector is then ignored. When both
    // lists are wanted, n is passed to the second conversion too, so the count returned is the one
    // from the values.
    if (SUCCEEDED(hr) && pvarValues) {
        hr = StringArrayToVariant(values, pvarValues, &n);
        if (FAILED(hr)) {
            // The labels were already converted when the values failed. They are released here so
            // that the caller doesn't receive labels without values.
            VariantClear(pvarLabels);
            pvarLabels->vt = VT_EMPTY;
        }
    }
    *pnArraySize = SUCCEEDED(hr) ? n : 0;
    return hr;
}

// Common path of the status log lists. *pdRT goes in as the time asked for and comes back as the
// time of the record found. pvarValues may be null, which means labels only; members that require
// values must reject null before calling.
HRESULT CXRawStore::statusLogAt(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pdRT).out(pvarLabels).out(pnArraySize)
        .value(emptyVariant(pvarLabels) && emptyVariant(pvarValues))
        .value(!pdRT || inWindow(*pdRT, controller_))
        .run([&] {
            std::vector<std::string> labels, values;
            float time = 0;
            // The record is read from the selected controller, not the MS controller, so the
            // status log of another device can be listed by time. Its time is a float: a stored
            // 1.1 comes back as about 1.10000002 in the caller's double.
            if (!StatusLogListsAtTime(*pdRT, &time, labels, values, controller_)) return E_FAIL;
            HRESULT hr = putLists(labels, values, pvarLabels, pvarValues, pnArraySize);
            *pdRT = SUCCEEDED(hr) ? time : 0.0;
            return hr;
        });
}

HRESULT CXRawStore::GetStatusLogForRT(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) {
    // statusLogAt would take a null pvarValues as a request for labels only, so it is refused
    // here, ahead of the check for an open file.
    if (!pvarValues) return E_POINTER;
    return statusLogAt(pdRT, pvarLabels, pvarValues, pnArraySize);
}

HRESULT CXRawStore::GetStatusLogLabelsForRT(double* pdRT, VARIANT* pvarLabels, LONG* pnArraySize) {
    return statusLogAt(pdRT, pvarLabels, nullptr, pnArraySize);
}

HRESULT CXRawStore::statusLogForScan(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels,
                                     VARIANT* pvarValues, LONG* pnArraySize) {
    // The scan checks run first on their own, so a wrong scan number is reported before the list
    // pointers are judged; those are left to statusLogAt.
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .out(pdStatusLogRT)
                     .value(inRange(nScanNumber, controller_))
                     .checks();
    if (FAILED(hr)) return hr;
    double t = 0;
    hr = RTFromScanNum(nScanNumber, &t);
    if (FAILED(hr)) return hr;
    // The local t carries the scan's start time in and the record's time out. The caller's
    // variable is assigned only after full success.
    hr = statusLogAt(&t, pvarLabels, pvarValues, pnArraySize);
    if (hr == S_OK) *pdStatusLogRT = t;
    return hr;
}

HRESULT CXRawStore::GetStatusLogForScanNum(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels,
                                           VARIANT* pvarValues, LONG* pnArraySize) {
    // Null must stop here, because further down it would select the labels-only form.
    if (!pvarValues) return E_POINTER;
    return statusLogForScan(nScanNumber, pdStatusLogRT, pvarLabels, pvarValues, pnArraySize);
}

HRESULT CXRawStore::GetStatusLogLabelsForScanNum(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels,
                                                 LONG* pnArraySize) {
    return statusLogForScan(nScanNumber, pdStatusLogRT, pvarLabels, nullptr, pnArraySize);
}

HRESULT CXRawStore::GetStatusLogValueForRT(double* pdRT, BSTR bstrLabel, VARIANT* pvarValue) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pdRT).out(pvarValue)
        .value(emptyVariant(pvarValue) && hostbridge::given(bstrLabel))
        .value(!pdRT || inWindow(*pdRT, controller_))
        .run([&] {
            float time = 0;
            std::vector<uint8_t> record;
            // The header describes the layout of the status log records, and the raw bytes can't
            // be interpreted without it.
            CGenericDataHeader header = controller_->GetHeader(hostfile::kStatusLog);
            // GenericValueByLabel gets a bare pointer without a length, so a record shorter than
            // its layout must be refused first. With a layout of 64 bytes, a record of 60 gives
            // E_FAIL.
            if (!controller_->GetStatusLogAtTime(*pdRT, &time, &record) || record.size() < header.RecordSize())
                return E_FAIL;
            if (!GenericValueByLabel(header, record.data(), utf8(bstrLabel), pvarValue)) {
                // Marks the VARIANT as empty again when the label gave no value, so the caller
                // sees no type without a valid value behind it.
                pvarValue->vt = VT_EMPTY;
                return E_FAIL;
            }
            *pdRT = time;
            return S_OK;
        });
}

HRESULT CXRawStore::GetStatusLogValueForScanNum(LONG nScanNumber, BSTR bstrLabel, double* pdStatusLogRT,
                                                VARIANT* pvarValue) {
    // Same two stages as statusLogForScan: check the scan, turn it into its start time, then let
    // the lookup by time do the work and judge the label and the VARIANT.
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .out(pdStatusLogRT)
                     .value(inRange(nScanNumber, controller_))
                     .checks();
    if (FAILED(hr)) return hr;
    double t = 0;
    hr = RTFromScanNum(nScanNumber, &t);
    if (FAILED(hr)) return hr;
    hr = GetStatusLogValueForRT(&t, bstrLabel, pvarValue);
    if (hr == S_OK) *pdStatusLogRT = t;
    return hr;
}

// Trailer extra and tune data: the lists of record n of the kind.
HRESULT CXRawStore::recordMember(hostfile::HeaderKind kind, LONG n, VARIANT* pvarLabels, VARIANT* pvarValues,
                                 LONG* pnArraySize, bool single, BSTR bstrLabel, VARIANT* pvarValue) {
    // Serves trailer extra and tune data, as lists or, with single set, as one labelled value. The
    // checks are split in two so that a file without such records answers HB_E_NO_DATA before any
    // argument is judged. Tune data needs only the MS controller, not a selected one.
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(kind == hostfile::kTuneData || controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .selection(msController_ != nullptr, HB_E_NOT_MS_CONTROLLER)
                     .checks();
    if (FAILED(hr)) return hr;
    const hostfile::RunHeader& rh = msController_->GetRunHeader();
    if ((kind == hostfile::kTuneData ? rh.numTuneData : rh.numTrailerExtra) <= 0) {
        // The single-value members pass no count pointer, hence the test.
        if (pnArraySize) *pnArraySize = 0;
        return HB_E_NO_DATA;
    }
    Frame f;
    // Only the pointers of the form asked for are checked. In the list form pvarValues is not
    // required, since null there means labels only.
    if (single)
        f.out(pvarValue).value(emptyVariant(pvarValue) && hostbridge::given(bstrLabel));
    else
        f.out(pvarLabels).out(pnArraySize).value(emptyVariant(pvarLabels) && emptyVariant(pvarValues));
    // Tune data is addressed by an index from 0, so with 3 records 0 to 2 are valid. Trailer extra
    // is addressed by scan number and must lie within the run.
    f.value(kind == hostfile::kTuneData ? n >= 0 && n < rh.numTuneData : inRange(n, msController_));
    return f.run([&] {
        if (single) {
            CGenericDataHeader header = msController_->GetHeader(kind);
            std::vector<uint8_t> record;
            // Trailer records are counted from 0 while n is a scan number: scan 5 reads record 4.
            // Tune data already comes as an index from 0.
            long item = kind == hostfile::kTuneData ? n : n - 1;
            // The size test protects the unbounded read by label, as in GetStatusLogValueForRT,
            // but the result here is HB_E_NO_DATA.
            if (!msController_->GetRecord(kind, item, &record) || record.size() < header.RecordSize())
                return HB_E_NO_DATA;
            if (!GenericValueByLabel(header, record.data(), utf8(bstrLabel), pvarValue)) {
                pvarValue->vt = VT_EMPTY;
                return E_FAIL;
            }
            return S_OK;
        }
        std::vector<std::string> labels, values;
        // TrailerExtraLists receives the scan number itself, without the subtraction used for
        // GetRecord above.
        bool ok = kind == hostfile::kTuneData ? TuneDataLists(n, labels, values, msController_)
                                              : TrailerExtraLists(n, labels, values, msController_);
        if (!ok) {
            *pnArraySize = 0;
            return HB_E_NO_DATA;
        }
        return putLists(labels, values, pvarLabels, pvarValues, pnArraySize);
    });
}

HRESULT CXRawStore::GetTrailerExtraForScanNum(LONG n, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) {
    // Null values are rejected only when recordMember would get past its own checks on file,
    // controllers and record count. Otherwise the call goes on, so that those more basic errors
    // are the ones reported.
    if (file_ && controller_ && msController_ && !pvarValues && msController_->GetRunHeader().numTrailerExtra > 0)
        return E_POINTER;
    return recordMember(hostfile::kTrailer, n, pvarLabels, pvarValues, pnArraySize, false, nullptr, nullptr);
}

HRESULT CXRawStore::GetTrailerExtraLabelsForScanNum(LONG n, VARIANT* pvarLabels, LONG* pnArraySize) {
    return recordMember(hostfile::kTrailer, n, pvarLabels, nullptr, pnArraySize, false, nullptr, nullptr);
}

HRESULT CXRawStore::GetTrailerExtraValueForScanNum(LONG n, BSTR bstrLabel, VARIANT* pvarValue) {
    return recordMember(hostfile::kTrailer, n, nullptr, nullptr, nullptr, true, bstrLabel, pvarValue);
}

// Turns a time into a scan, then runs the member that works by scan number. *pdRT is replaced by
// that scan's own start time only when byScan has returned S_OK; otherwise it isn't assigned here.
template <class F>
HRESULT CXRawStore::trailerAtTime(double* pdRT, F byScan) {
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .selection(msController_ != nullptr, HB_E_NOT_MS_CONTROLLER)
                     .out(pdRT)
                     .value(!pdRT || inWindow(*pdRT, msController_))
                     .checks();
    if (FAILED(hr)) return hr;
    LONG scan = 0;
    hr = ScanNumFromRT(*pdRT, &scan);
    if (FAILED(hr)) return hr;
    if (byScan(scan) == S_OK) {
        double t = 0;
        if (RTFromScanNum(scan, &t) == S_OK) *pdRT = t;
    }
    return S_OK;
}

HRESULT CXRawStore::GetTrailerExtraForRT(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) {
    // The list pointers are judged before the time is looked up, but a missing file still takes
    // precedence over a null pointer.
    if (!pvarLabels || !pvarValues || !pnArraySize) return file_ ? E_POINTER : HB_E_NO_RAWFILE;
    return trailerAtTime(pdRT, [&](LONG s) { return GetTrailerExtraForScanNum(s, pvarLabels, pvarValues, pnArraySize); });
}

HRESULT CXRawStore::GetTrailerExtraLabelsForRT(double* pdRT, VARIANT* pvarLabels, LONG* pnArraySize) {
    if (!pvarLabels || !pnArraySize) return file_ ? E_POINTER : HB_E_NO_RAWFILE;
    return trailerAtTime(pdRT, [&](LONG s) { return GetTrailerExtraLabelsForScanNum(s, pvarLabels, pnArraySize); });
}

HRESULT CXRawStore::GetTrailerExtraValueForRT(double* pdRT, BSTR bstrLabel, VARIANT* pvarValue) {
    if (!pvarValue) return file_ ? E_POINTER : HB_E_NO_RAWFILE;
    return trailerAtTime(pdRT, [&](LONG s) { return GetTrailerExtraValueForScanNum(s, bstrLabel, pvarValue); });
}

HRESULT CXRawStore::GetTuneData(LONG n, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) {
    // The selected controller is left out of this test, unlike in GetTrailerExtraForScanNum,
    // because recordMember doesn't require one for tune data.
    if (file_ && msController_ && !pvarValues && msController_->GetRunHeader().numTuneData > 0) return E_POINTER;
    return recordMember(hostfile::kTuneData, n, pvarLabels, pvarValues, pnArraySize, false, nullptr, nullptr);
}

HRESULT CXRawStore::GetTuneDataLabels(LONG n, VARIANT* pvarLabels, LONG* pnArraySize) {
    return recordMember(hostfile::kTuneData, n, pvarLabels, nullptr, pnArraySize, false, nullptr, nullptr);
}

HRESULT CXRawStore::GetTuneDataValue(LONG n, BSTR bstrLabel, VARIANT* pvarValue) {
    return recordMember(hostfile::kTuneData, n, nullptr, nullptr, nullptr, true, bstrLabel, pvarValue);
}

// ------------------------------------------------------------ error log, methods

HRESULT CXRawStore::GetErrorLogItem(LONG nItemNumber, double* pdRT, BSTR* pbstrErrorMessage) {
    // Checked in two stages: an empty log answers HB_E_NO_DATA whatever the pointers and the index
    // are. Only then are they judged, with items counted from 0.
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .checks();
    if (FAILED(hr)) return hr;
    const LONG count = controller_->GetRunHeader().numErrorLog;
    if (count <= 0) return HB_E_NO_DATA;
    return Frame().out(pdRT).out(pbstrErrorMessage).value(nItemNumber >= 0 && nItemNumber < count).run([&] {
        hostfile::CErrorLogItem item;
        if (!controller_->GetErrorLog(nItemNumber, &item)) return E_FAIL;
        HRESULT r = newText(pbstrErrorMessage, item.text);
        // The time is assigned only once the message has been allocated, so both outputs are
        // filled together.
        if (SUCCEEDED(r)) *pdRT = item.time;
        return r;
    });
}

HRESULT CXRawStore::GetNumInstMethods(LONG* pnNumInstMethods) {
    HRESULT hr = Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).checks();
    if (FAILED(hr)) return hr;
    return Frame().run([&] {
        auto names = file_->MethodNames();
        if (names.empty()) return HB_E_NO_DATA;
        // The pointer is tested last, and null gives E_INVALIDARG here, not E_POINTER. A file
        // without methods answers HB_E_NO_DATA even for a null pointer.
        if (!pnNumInstMethods) return E_INVALIDARG;
        *pnNumInstMethods = static_cast<LONG>(names.size());
        return S_OK;
    });
}

HRESULT CXRawStore::GetInstMethod(LONG nInstMethodItem, BSTR* pbstrInstMethod) {
    HRESULT hr = Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).checks();
    if (FAILED(hr)) return hr;
    return Frame().run([&]() -> HRESULT {
        auto names = file_->MethodNames();
        if (names.empty()) return HB_E_NO_DATA;
        // Pointer and index are judged after the test for an empty list. Past this line
        // nInstMethodItem is a valid index into names.
        hr = Frame().out(pbstrInstMethod).value(nInstMethodItem >= 0 && nInstMethodItem < LONG(names.size())).checks();
        if (FAILED(hr)) return hr;
        // The stored method as a compound file of its own, read from a
        // private temporary copy.
        std::string tmp = zx::runDir() + "/method-XXXXXX";
        // mkstemp creates the file and replaces the six X in tmp with its real name, so tmp must
        // be writable and may be copied only afterwards. The descriptor isn't needed, since
        // GetMethodFile writes by path.
        int fd = ::mkstemp(tmp.data());
        if (fd < 0) return E_FAIL;
        ::close(fd);
        // Deletes the copy on each way out from here on. It is declared before the storage
        // references, so C++ destroys it after them and the file is released before it is
        // unlinked.
        struct Remove {
            std::string path;
            ~Remove() { ::unlink(path.c_str()); }
        } remove{tmp};
        if (!file_->GetMethodFile(nInstMethodItem, tmp)) return HB_E_NO_DATA;
        zx::StgRef<zx::IStorage> root, sub;
        zx::StgRef<zx::IStream> text;
        if (zx::StgOpenStorage(tmp, zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, root.put()) != S_OK ||
            root->OpenStorage(names[static_cast<size_t>(nInstMethodItem)].first,
                              zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, sub.put()) != S_OK ||
            sub->OpenStream("Text", zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, text.put()) != S_OK)
            return HB_E_NO_DATA;
        // Seeking to the end yields the stream's size in bytes. The second seek returns to the
        // start, without which the read would begin at the end.
        uint64_t end = 0;
        if (text->Seek(0, zx::STREAM_SEEK_END, &end) != S_OK || text->Seek(0, zx::STREAM_SEEK_SET, nullptr) != S_OK)
            return HB_E_NO_DATA;
        // The size comes from the file, so it is bounded before memory is allocated for it.
        if (end > hostfile::kMaxBlob) return E_FAIL;
        // The text is stored as two-byte UTF-16 units: 10 bytes make 5 characters, and with 11 the
        // odd last byte is left out. An empty stream skips the read and yields empty text.
        std::u16string chars(static_cast<size_t>(end / 2), u'\0');
        ULONG got = 0;
        if (!chars.empty() && text->Read(chars.data(), static_cast<ULONG>(chars.size() * 2), &got) != S_OK)
            return HB_E_NO_DATA;
        *pbstrInstMethod = zx::com::allocBstr(std::u16string_view(chars));
        return *pbstrInstMethod ? S_OK : E_OUTOFMEMORY;
    });
}

// ------------------------------------------------------------ instrument identity

HRESULT CXRawStore::instText(BSTR* p, std::string hostfile::CInstID::*field) {
    // The pointer to member picks which string of the instrument record is returned, so the
    // getters below differ only in the field they name.
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(p)
        .run([&] { return newText(p, controller_->GetInstID().*field); });
}

HRESULT CXRawStore::GetInstName(BSTR* p) { return instText(p, &hostfile::CInstID::InstName); }
HRESULT CXRawStore::GetInstModel(BSTR* p) { return instText(p, &hostfile::CInstID::InstModel); }
HRESULT CXRawStore::GetInstSerialNumber(BSTR* p) { return instText(p, &hostfile::CInstID::InstSerialNumber); }
HRESULT CXRawStore::GetInstSoftwareVersion(BSTR* p) { return instText(p, &hostfile::CInstID::SoftwareRev); }
HRESULT CXRawStore::GetInstHardwareVersion(BSTR* p) { return instText(p, &hostfile::CInstID::HardwareRev); }
HRESULT CXRawStore::GetInstFlags(BSTR* p) { return instText(p, &hostfile::CInstID::Flags); }

HRESULT CXRawStore::GetInstNumChannelLabels(LONG* p) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(p)
        .run([&] {
            *p = static_cast<LONG>(controller_->GetInstID().ChannelLabels.size());
            return S_OK;
        });
}

// Labels are counted from 0. The null test on controller_ inside the range check is needed because
// that argument is evaluated even when the selection check has already failed.
HRESULT CXRawStore::GetInstChannelLabel(LONG n, BSTR* p) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(p)
        .value(!controller_ || (n >= 0 && n < LONG(controller_->GetInstID().ChannelLabels.size())))
        .run([&] { return newText(p, controller_->GetInstID().ChannelLabels[static_cast<size_t>(n)]); });
}

// Concerns the file as a whole, so no controller has to be selected. Types from -1 to 4 are
// accepted and handed on unchanged.
HRESULT CXRawStore::GetNumberOfControllersOfType(LONG nControllerType, LONG* p) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .out(p)
        .value(nControllerType >= -1 && nControllerType <= 4)
        .run([&] {
            *p = file_->NumberOfVirtualControllersOfType(nControllerType);
            return S_OK;
        });
}
