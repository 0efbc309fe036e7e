// The raw file object's chromatograms: one or two traces combined and
// smoothed, many independent traces in one request, the filters of the
// file, stepping to the scan before or after a time, and the creation date.
#include <cmath>
#include <cstring>

#include "hostbridge/ChroEngine.h"
#include "hostbridge/Frame.h"
#include "hostbridge/MbsConvert.h"
#include "hostbridge/Objects.h"
#include "hostbridge/RawText.h"
#include "hostbridge/RecordLists.h"

using hostbridge::Frame;
using hostbridge::HB_E_BAD_FILTER;
using hostbridge::HB_E_BAD_MASS_RANGE;
using hostbridge::HB_E_NO_CONTROLLER;
using hostbridge::HB_E_NO_DATA;
using hostbridge::HB_E_NO_RAWFILE;
using hostbridge::HB_E_NOT_MS_CONTROLLER;

namespace {

// Stands as the second trace type when a request has no operator, and is the last argument when
// the first type is translated.
constexpr int32_t kNoTrace = 46;

// Type 0 means no smoothing, and the number of points is then not looked at. Otherwise it must be
// odd and from 3 to 15: 7 is accepted, 8 and 17 are not.
bool smoothingOk(LONG type, LONG points) {
    return type == 0 || (points >= 3 && points <= 15 && points % 2 == 1);
}

// A null BSTR counts as an empty string, and so does one whose first character is a null.
bool nonEmpty(BSTR s) {
    return s && s[0] != 0;
}

// Each device number accepts its own family of trace types; an unknown device accepts none, so a
// request for it fails the type check.
bool ofDeviceKind(int32_t device, int32_t t) {
    switch (device) {
    case 0: return IsMSTraceType(t);
    case 1: return IsAnalogTraceType(t);
    case 2: return IsA2DCardTraceType(t);
    case 3: return IsPDATraceType(t);
    case 4: return IsChannelTraceType(t);
    default: return false;
    }
}

// The channel detector behind a controller, if it is one.
const hostfile::CVirtualUV* channelDetector(const hostfile::CVirtualData* c) {
    // The cast gives null for a null pointer as well as for another kind of controller, so callers
    // need a single test.
    return dynamic_cast<const hostfile::CVirtualUV*>(c);
}

// The scans at the start and the end of a time window: of the MS
// controller, or of the channel detector; -1 for controllers without scans.
void findScanRange(const hostfile::CVirtualMS* ms, const hostfile::CVirtualData* controller, double start,
                   double end, long* first, long* last) {
    *first = *last = -1;
    if (ms) {
        *first = ms->FindScanPosition(start);
        *last = ms->FindScanPosition(end);
    } else if (const hostfile::CVirtualUV* uv = channelDetector(controller)) {
        *first = uv->FindScanPosition(start);
        *last = uv->FindScanPosition(end);
    }
}

// A filter record describes no filter when its text is empty.
bool recordNamesFilter(const MBS_Filter* r) {
    // The record is converted and its filter text built, so records are judged by the same rules
    // that turn a filter into text, not by looking at single fields.
    if (!r) return false;
    CFilter f;
    MbsFilterToCFilter(*r, f);
    return !f.GetFilterString(-1, -1, 2).empty();
}

}  // namespace

// A range text in the notation of a filter's mass ranges ("100-110, 200").
HRESULT ParseMassRangeText(const std::string& text, std::vector<CMassRange>* ranges) {
    // The list is emptied first, so a text that fails to parse leaves no ranges from an earlier
    // use behind.
    ranges->clear();
    // The filter parser expects mass ranges in brackets, so "100-110, 200" is handed over as
    // "[100-110, 200]".
    std::string bracketed = "[" + text + "]";
    CFC_FilterStruct parser(9, 2, 2);
    if (parser.ParseFilter(bracketed.c_str(), 1) != 1) return HB_E_BAD_MASS_RANGE;
    for (int i = 0; i < parser.NumMassRanges(); ++i) {
        CMassRange r;
        parser.GetMassRangeN(i, &r.low, &r.high);
        ranges->push_back(r);
    }
    return S_OK;
}

// Fills the points of the given traces for the scans first to last, by the kind of controller
// selected. Several traces can share one call, which chroSingle uses for its pair and chroMulti
// for all its entries. The MS controller is tried first, then the channel detector.
void CXRawStore::ComputeChromatogram(CRawChro* const* traces, int count, long first, long last) {
    if (msController_) {
        hostbridge::ComputeMsChromatogram(*msController_, traces, count, first, last, tolerances());
        return;
    }
    if (const hostfile::CVirtualUV* uv = channelDetector(controller_)) {
        hostbridge::ComputeChannelChromatogram(*uv, traces, count, first, last);
        return;
    }
    // The other device types keep no scans in this library: no points.
    for (int t = 0; t < count; ++t)
        if (traces[t]) traces[t]->points.clear();
}

// ------------------------------------------------------------ single requests

HRESULT CXRawStore::chroSingle(const ChroRequest& q, std::unique_ptr<CRawChro>* out) {
    // Serves the four single requests: it settles the time window, checks the arguments in a fixed
    // order that decides which error a caller sees, computes one or two traces, combines them and
    // smooths the result. The out pointer is set only on success.
    HRESULT hr = Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).selection(controller_ != nullptr, HB_E_NO_CONTROLLER).checks();
    if (FAILED(hr)) return hr;
    const hostfile::RunHeader& rh = controller_->GetRunHeader();
    // Both times near zero ask for the whole run, and the real limits are written back to the
    // caller. This comes before the null test below, so the pointers are tested here too.
    if (q.start && q.end && std::fabs(*q.start) < 1e-5 && std::fabs(*q.end) < 1e-5) {
        *q.start = rh.startTime;
        *q.end = rh.endTime;
    }
    if (!q.start || !q.end) return E_POINTER;
    // The caller's own checks run here, after the times are filled in but before they are compared
    // with the run. Their errors therefore win over a bad window, and the times may already have
    // changed when they fail.
    if (q.extraChecks && FAILED(hr = q.extraChecks())) return hr;
    const double s = *q.start, e = *q.end;
    // The limits have a tolerance of 1e-5 for rounding. In a run from 0.5 to 30.0 an end of
    // 30.000005 passes and 30.1 does not. The order of start and end has no tolerance, though
    // equal times are allowed.
    if (s < rh.startTime - 1e-5 || s > rh.endTime + 1e-5 || e < rh.startTime - 1e-5 || e > rh.endTime + 1e-5 ||
        e < s)
        return E_INVALIDARG;
    if (q.smoothType < 0 || q.smoothType > 2) return E_INVALIDARG;
    // An array of ranges with a count of zero contradicts itself and is refused; a null array with
    // a count of zero means no ranges.
    if (q.form4 && q.rangeArray && q.rangeCount == 0) return E_INVALIDARG;
    if (!smoothingOk(q.smoothType, q.smoothPoints)) return E_INVALIDARG;

    const int32_t device = rh.deviceType;
    const int32_t t1 = TranslateTraceCBIndexToEnum(q.type1, device, kNoTrace);
    if (q.op < 0 || q.op > 2) return E_INVALIDARG;
    // The second type is translated only if there is an operator, with the first type as the last
    // argument; otherwise it stays at the placeholder.
    const int32_t t2 = q.op ? TranslateTraceCBIndexToEnum(q.type2, device, t1) : kNoTrace;
    // Whether ranges were given is read from the count in the array form and from the text in the
    // other form. The array form has no second set of ranges.
    const bool r1 = q.form4 ? q.rangeCount != 0 : nonEmpty(q.ranges1);
    const bool r2 = !q.form4 && nonEmpty(q.ranges2);
    // A filter text, even an empty one, takes precedence over a filter record; the record is
    // looked at only when there is no text pointer.
    const bool filterGiven = q.filterText ? !q.filterText->empty() : recordNamesFilter(q.filterRecord);
    std::unique_ptr<CFilter> filter;

    // MS and PDA requests follow the same rules with different types: mass range, TIC and base
    // peak for the one, wavelength range, total absorbance and spectrum maximum for the other.
    if (device == hostfile::kMS || device == hostfile::kPDA) {
        const bool ms = device == hostfile::kMS;
        const int32_t rangeType = ms ? MBS_ChroMassRangeTrace : MBS_ChroWavelengthRangeTrace;
        const int32_t totalType = ms ? MBS_ChroTICTrace : MBS_ChroTotalAbsorbanceTrace;
        if (!ofDeviceKind(device, t1) || (q.op && !ofDeviceKind(device, t2))) return E_INVALIDARG;
        if (!q.form4) {
            const int32_t peakType = ms ? MBS_ChroBasePeakTrace : MBS_ChroSpectrumMaxTrace;
            if (t1 == totalType && q.op == MBS_ePlus) return E_INVALIDARG;
            // For MS only the pair of two total traces is refused at this point, so one mass range
            // can be combined with another. For PDA two equal types are refused whatever they are.
            if (q.op && (ms ? t1 == totalType && t2 == totalType : t1 == t2)) return E_INVALIDARG;
            // A range or peak trace can be combined only with a range trace as the second one.
            if ((t1 == rangeType || t1 == peakType) && q.op && t2 != rangeType) return E_INVALIDARG;
            // A total trace takes no ranges, and a second range text makes no sense without an
            // operator.
            if ((t1 == totalType && r1) || (!q.op && r2)) return E_INVALIDARG;
            // Here and for the second trace, a missing range text gives a pointer error and an
            // empty one an invalid argument.
            if (t1 == rangeType && !q.ranges1) return E_POINTER;
            if (t1 == rangeType && !r1) return E_INVALIDARG;
            if (q.op && t2 == rangeType && !q.ranges2) return E_POINTER;
            if (q.op && t2 == rangeType && !r2) return E_INVALIDARG;
        } else {
            if (t1 == totalType && q.rangeCount != 0) return E_INVALIDARG;
            if (t1 == rangeType && !q.rangeArray) return E_POINTER;
            if (t1 == rangeType && q.rangeCount == 0) return E_INVALIDARG;
        }
        // A delay other than zero is refused for MS, with the same tolerance as the times.
        if (ms && std::fabs(q.delay) > 1e-5) return E_INVALIDARG;
        if (!ms && filterGiven) return HB_E_NOT_MS_CONTROLLER;
        // The test for an empty run follows the argument checks, so a wrong request is reported as
        // such even when the run has no spectra.
        if (controller_->NumSpectra() == 0) return HB_E_NO_DATA;
        // A filter text that does not parse is an error. A filter record is converted whenever one
        // is given, so even a record that names no filter yields a filter object.
        if (ms && q.filterText && !q.filterText->empty()) {
            filter = hostbridge::ParseFilterText(*q.filterText);
            if (!filter) return HB_E_BAD_FILTER;
        } else if (ms && q.filterRecord) {
            filter = std::make_unique<CFilter>();
            MbsFilterToCFilter(*q.filterRecord, *filter);
        }
    } else if (device >= 1 && device <= 4) {
        if (!ofDeviceKind(device, t1) || (q.op && !ofDeviceKind(device, t2))) return E_INVALIDARG;
        // Filters and ranges have no meaning for these detectors, so giving either of them is
        // answered as a request for the wrong kind of controller.
        if (filterGiven || r1 || r2) return HB_E_NOT_MS_CONTROLLER;
        if (q.op && t1 == t2) return E_INVALIDARG;
        if (controller_->NumSpectra() == 0) return HB_E_NO_DATA;
        // The position asked for is a channel number: one the first scan
        // recorded. Only channel detectors keep scans in this library.
        const hostfile::CVirtualUV* uv = channelDetector(controller_);
        // Channel numbers start at zero: if the first scan recorded 4 channels, the positions 0 to
        // 3 are accepted and 4 gives no data.
        hostfile::_fi_uv_scan_index first;
        if (!uv || !uv->GetUVScanIndex(1, &first) || q.type1 < 0 || q.type1 >= first.m_nNumberOfChannels)
            return HB_E_NO_DATA;
    } else {
        return E_INVALIDARG;
    }

    long first = -1, last = -1;
    findScanRange(msController_, controller_, s, e, &first, &last);
    std::vector<CMassRange> ranges1, ranges2;
    if (q.form4) {
        // A null array leaves the trace without ranges; of a longer one, at most the first 100000
        // ranges are taken.
        if (q.rangeArray)
            for (LONG i = 0; i < q.rangeCount && i < 100000; ++i)
                ranges1.push_back({q.rangeArray[i].dLowMass, q.rangeArray[i].dHighMass});
    } else {
        // A range text that does not parse is an error, not an empty trace.
        if (r1 && FAILED(hr = ParseMassRangeText(hostbridge::utf8(q.ranges1), &ranges1))) return hr;
        if (r2 && FAILED(hr = ParseMassRangeText(hostbridge::utf8(q.ranges2), &ranges2))) return hr;
    }
    // The trace gets a plain pointer to the filter, which stays owned by this method.
    auto trace1 = std::make_unique<CRawChro>(t1, filter.get(), q.delay, 1);
    trace1->ranges = ranges1;
    if (!q.op) {
        CRawChro* list[] = {trace1.get()};
        ComputeChromatogram(list, 1, first, last);
    } else {
        CRawChro trace2(t2, filter.get(), q.delay, 1);
        trace2.ranges = ranges2;
        CRawChro* list[] = {trace1.get(), &trace2};
        // Both traces go through one call and so cover the same scans, which the combination below
        // relies on.
        ComputeChromatogram(list, 2, first, last);
        // The result replaces the points of the first trace. If either trace is empty there is
        // nothing to combine, and the first one stays as computed.
        if (!trace1->points.empty() && !trace2.points.empty()) CalcChro(*trace1, q.op, trace2, false);
    }
    // The filter is destroyed when this method returns while the trace lives on with the caller,
    // so the pointer must be cleared or it would dangle.
    trace1->filter = nullptr;
    // Smoothing follows the combination, so it works on the final curve and not on each trace
    // separately.
    if (q.smoothType != 0) CSmoother(q.smoothType, q.smoothPoints).SmoothChro(*trace1);
    *out = std::move(trace1);
    return S_OK;
}

namespace {

template <class Rec>
Rec* allocRecords(size_t n) {
    // The memory comes from CoTaskMemAlloc because it passes to the caller, who frees it with
    // CoTaskMemFree. Zeroing it gives defined values to fields that are not filled in later.
    // Callers here ask for at least one record.
    auto* p = static_cast<Rec*>(CoTaskMemAlloc(n * sizeof(Rec)));
    if (p) std::memset(static_cast<void*>(p), 0, n * sizeof(Rec));
    return p;
}

// The points as records of kind Rec; labels (optional) alongside. False
// when an array cannot be made (nothing is left allocated).
template <class Rec>
bool putRecords(const CRawChro& t, bool rounded, Rec** out, MBS_DataPeakLabelInfo** labels) {
    const size_t n = t.points.size();
    Rec* recs = allocRecords<Rec>(n);
    if (!recs) return false;
    MBS_DataPeakLabelInfo* info = nullptr;
    if (labels) {
        info = allocRecords<MBS_DataPeakLabelInfo>(n);
        // The records made first are released, so a failure leaves the caller with neither array.
        if (!info) {
            CoTaskMemFree(recs);
            return false;
        }
    }
    for (size_t k = 0; k < n; ++k) {
        const ChroPoint& p = t.points[k];
        // The choice is made at compile time because the two kinds of record have different field
        // names; the branch that does not fit Rec is not instantiated.
        if constexpr (std::is_same_v<Rec, MBS_DataPeak>) {
            // Rounded values pass through float although the fields are double, so a time of
            // 12.3456789 comes out as about 12.345679. The base peak mass and scan number then
            // stay zero in the record and are found in the labels, if these were asked for.
            if (rounded) {
                recs[k].dPosition = static_cast<float>(p.time);
                recs[k].dIntensity = static_cast<float>(p.intensity);
            } else {
                recs[k].dPosition = p.time;
                recs[k].dIntensity = p.intensity;
                recs[k].fBasePeakMass = p.basePeakMass;
                recs[k].nScanPosition = p.scanNumber;
            }
        } else {
            recs[k].fPosition = static_cast<float>(p.time);
            recs[k].fIntensity = static_cast<float>(p.intensity);
        }
        if (info) {
            info[k].dBasePeakMass = p.basePeakMass;
            info[k].nScanPosition = p.scanNumber;
        }
    }
    *out = recs;
    // The outputs are set only at the end, when both arrays exist and are filled.
    if (labels) *labels = info;
    return true;
}

}  // namespace

// Returns the trace as a variant holding a two-dimensional array of doubles, time and intensity
// for each point. The filter arrives as text, unlike in the numbered variants of this method,
// which take a record.
HRESULT CXRawStore::GetChroData(LONG nChroType1, LONG nChroOperator, LONG nChroType2, BSTR bstrFilter,
                                BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime,
                                double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue, VARIANT* pvarChroData,
                                VARIANT* pvarPeakFlags, LONG* pnArraySize) {
    return Frame().run([&]() -> HRESULT {
        std::string filterText = hostbridge::utf8(bstrFilter);
        ChroRequest q{nChroType1, nChroOperator, nChroType2, &filterText, nullptr, bstrMassRanges1, bstrMassRanges2,
                      false, nullptr, 0, dDelay, pdStartTime, pdEndTime, nSmoothingType, nSmoothingValue, nullptr};
        // The output arguments are checked from within chroSingle, so that their errors take their
        // place between the test of the time pointers and the test of the time window.
        q.extraChecks = [&]() -> HRESULT {
            if (!pnArraySize || !pvarChroData) return E_POINTER;
            if (pvarChroData->vt != VT_EMPTY || (pvarPeakFlags && pvarPeakFlags->vt != VT_EMPTY)) return E_INVALIDARG;
            return S_OK;
        };
        std::unique_ptr<CRawChro> t;
        HRESULT hr = chroSingle(q, &t);
        if (FAILED(hr)) return hr;
        // Both variants were found empty by the checks above, so initialising them loses nothing.
        // The peak flags are left empty.
        VariantInit(pvarChroData);
        if (pvarPeakFlags) VariantInit(pvarPeakFlags);
        *pnArraySize = 0;
        // A trace without points is a success with a count of zero and an empty variant.
        if (t->points.empty()) return S_OK;
        // The leftmost dimension of a SAFEARRAY varies fastest in memory, so with the 2 first each
        // pair lies together: three points give six doubles in the order time, intensity, time,
        // intensity and so on.
        SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(t->points.size()), 0}};
        SAFEARRAY* sa = SafeArrayCreate(VT_R8, 2, bounds);
        void* data = nullptr;
        if (!sa) return E_FAIL;
        // Until the variant takes it over, the array belongs to this method and has to be
        // destroyed on each failure.
        if (FAILED(SafeArrayAccessData(sa, &data))) {
            SafeArrayDestroy(sa);
            return E_FAIL;
        }
        double* d = static_cast<double*>(data);
        for (size_t k = 0; k < t->points.size(); ++k) {
            d[2 * k] = t->points[k].time;
            d[2 * k + 1] = t->points[k].intensity;
        }
        // The access lock must be released before the array is handed over, since a locked array
        // cannot be destroyed by its new owner.
        if (FAILED(SafeArrayUnaccessData(sa))) {
            SafeArrayDestroy(sa);
            return E_FAIL;
        }
        // From here the variant owns the array, and the caller releases it with VariantClear.
        pvarChroData->vt = VT_ARRAY | VT_R8;
        pvarChroData->parray = sa;
        *pnArraySize = static_cast<LONG>(t->points.size());
        return S_OK;
    });
}

// Common body of the requests that return records. The request is copied, but its time pointers
// still lead to the caller's variables, so chroSingle can write the window back through them.
template <class Rec>
HRESULT CXRawStore::chroRecords(ChroRequest q, Rec** ppXDataPeaks, MBS_DataPeakLabelInfo** labels,
                                LONG* pnArraySize, bool rounded) {
    if (!pnArraySize || !ppXDataPeaks) return E_POINTER;
    // The output pointer must be null on entry, so a block the caller still holds is not
    // overwritten and lost. It also stays null when the trace has no points.
    if (*ppXDataPeaks) return E_INVALIDARG;
    return Frame().run([&]() -> HRESULT {
        std::unique_ptr<CRawChro> t;
        HRESULT hr = chroSingle(q, &t);
        if (FAILED(hr)) return hr;
        *pnArraySize = 0;
        if (t->points.empty()) return S_OK;
        if (!putRecords(*t, rounded, ppXDataPeaks, labels)) return E_FAIL;
        *pnArraySize = static_cast<LONG>(t->points.size());
        return S_OK;
    });
}

HRESULT CXRawStore::GetChroData2(LONG nChroType1, LONG nChroOperator, LONG nChroType2, MBS_Filter* pFilter,
                                 BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime,
                                 double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue,
                                 MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize) {
    // The text pointer is null, which makes chroSingle use the filter record.
    ChroRequest q{nChroType1, nChroOperator, nChroType2, nullptr, pFilter, bstrMassRanges1, bstrMassRanges2, false,
                  nullptr, 0, dDelay, pdStartTime, pdEndTime, nSmoothingType, nSmoothingValue, nullptr};
    // Without labels and without rounding, the base peak mass and scan number travel in the
    // records themselves.
    return chroRecords(q, ppXDataPeaks, static_cast<MBS_DataPeakLabelInfo**>(nullptr), pnArraySize, false);
}

HRESULT CXRawStore::GetChroData3(LONG nChroType1, LONG nChroOperator, LONG nChroType2, MBS_Filter* pFilter,
                                 BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime,
                                 double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue,
                                 MBS_DataPeak_Float** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo,
                                 LONG* pnArraySize) {
    ChroRequest q{nChroType1, nChroOperator, nChroType2, nullptr, pFilter, bstrMassRanges1, bstrMassRanges2, false,
                  nullptr, 0, dDelay, pdStartTime, pdEndTime, nSmoothingType, nSmoothingValue, nullptr};
    // The last argument has no effect here: float records are always narrowed to float. The base
    // peak mass and scan number go to the labels.
    return chroRecords(q, ppXDataPeaks, ppXDataPeaksLabelInfo, pnArraySize, false);
}

HRESULT CXRawStore::GetChroData4(LONG nChroType1, MBS_Filter* pFilter, MBS_MassRange* pMassRanges, LONG nMassRanges,
                                 double dDelay, double* pdStartTime, double* pdEndTime, LONG nSmoothingType,
                                 LONG nSmoothingValue, MBS_DataPeak** ppXDataPeaks,
                                 MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize) {
    // Operator 0 means a single trace, and the true flag makes chroSingle read the range array
    // instead of the range texts.
    ChroRequest q{nChroType1, 0, 0, nullptr, pFilter, nullptr, nullptr, true, pMassRanges, nMassRanges,
                  dDelay, pdStartTime, pdEndTime, nSmoothingType, nSmoothingValue, nullptr};
    // Unlike GetChroData2, this asks for values rounded to float, so the scan numbers are
    // available only through the labels.
    return chroRecords(q, ppXDataPeaks, ppXDataPeaksLabelInfo, pnArraySize, true);
}

// ------------------------------------------------------------ multi-trace requests

template <class Rec>
HRESULT CXRawStore::chroMulti(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, MBS_MassRange** ppMassRanges,
                              LONG* pnMassRanges, LONG* pnChroTraceType, double* pdStartTime, double* pdEndTime,
                              LONG* pnSmoothingType, LONG* pnSmoothingValue, double* pdDelay, Rec** ppXDataPeaks,
                              MBS_DataPeakLabelInfo** labels, LONG* pnArraySize, LONG nEntries, bool form4) {
    // All entries share one time window, while type, filter, ranges, delay and smoothing belong to
    // each entry. The arguments are checked first, then all traces are computed in one call, and
    // finally each is smoothed and copied to its own output slot.
    HRESULT hr = Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).selection(controller_ != nullptr, HB_E_NO_CONTROLLER).checks();
    if (FAILED(hr)) return hr;
    const hostfile::RunHeader& rh = controller_->GetRunHeader();
    if (!pdStartTime || !pdEndTime) return E_POINTER;
    // As in chroSingle, two times near zero select the whole run and are replaced by its limits.
    const bool wholeRun = std::fabs(*pdStartTime) < 1e-5 && std::fabs(*pdEndTime) < 1e-5;
    if (wholeRun) {
        *pdStartTime = rh.startTime;
        *pdEndTime = rh.endTime;
    }
    const double s = *pdStartTime, e = *pdEndTime;
    if (s < rh.startTime - 1e-5 || s > rh.endTime + 1e-5 || e < rh.startTime - 1e-5 || e > rh.endTime + 1e-5 ||
        e < s)
        return E_INVALIDARG;
    // A count of zero or less means no entries: the array pointers are then not tested or read,
    // and the request succeeds if the window is valid and the run has spectra.
    const size_t n = nEntries > 0 ? static_cast<size_t>(nEntries) : 0;
    if (n > 0) {
        // The trace types are needed for every entry.
        if (!pnArraySize || !pnSmoothingType || !ppXDataPeaks || !pnChroTraceType) return E_POINTER;
        for (size_t i = 0; i < n; ++i) {
            // Each output slot must be null on entry, and this is checked for all entries before
            // anything is computed or allocated.
            if (ppXDataPeaks[i]) return E_INVALIDARG;
            if (pnSmoothingType[i] < 0 || pnSmoothingType[i] > 2) return E_INVALIDARG;
        }
        // The smoothing values are needed only if some entry asks for smoothing, so a null array
        // is accepted when all types are 0.
        for (size_t i = 0; i < n; ++i) {
            if (pnSmoothingType[i] == 0) continue;
            if (!pnSmoothingValue) return E_POINTER;
            if (!smoothingOk(pnSmoothingType[i], pnSmoothingValue[i])) return E_INVALIDARG;
        }
    }
    if (controller_->NumSpectra() == 0) return HB_E_NO_DATA;
    return Frame().run([&]() -> HRESULT {
        // The filters are declared before the traces, which hold plain pointers to them, so they
        // are destroyed after the traces.
        std::vector<std::unique_ptr<CFilter>> filters(n);
        // Without a filter array the traces get a null filter. With one, a null entry gets a
        // default filter object instead.
        if (ppFilter)
            for (size_t i = 0; i < n; ++i) {
                filters[i] = std::make_unique<CFilter>();
                if (ppFilter[i]) MbsFilterToCFilter(*ppFilter[i], *filters[i]);
            }
        long first = -1, last = -1;
        findScanRange(msController_, controller_, s, e, &first, &last);
        std::vector<std::unique_ptr<CRawChro>> traces(n);
        std::vector<CRawChro*> list(n);
        for (size_t i = 0; i < n; ++i) {
            // A delay shifts its own trace; the shared window stays the
            // window that was asked for.
            const double delay = pdDelay && pdDelay[i] != 0 ? pdDelay[i] : 0.0;
            // The trace type is used as given, whereas chroSingle first translates its type for
            // the device.
            traces[i] = std::make_unique<CRawChro>(pnChroTraceType[i], filters[i].get(), delay, 1);
            if (!form4) {
                if (pbstrMassRanges && nonEmpty(pbstrMassRanges[i])) {
                    // A range text that does not parse is an error.
                    HRESULT r = ParseMassRangeText(hostbridge::utf8(pbstrMassRanges[i]), &traces[i]->ranges);
                    if (FAILED(r)) return r;
                }
            } else if (pnMassRanges && ppMassRanges && pnMassRanges[i] > 0 && ppMassRanges[i]) {
                // The array form takes at most the first 100000 ranges of an entry; a null array
                // or a count of zero or less leaves the trace without ranges.
                for (LONG k = 0; k < pnMassRanges[i] && k < 100000; ++k)
                    traces[i]->AddMassRange(ppMassRanges[i][k].dLowMass, ppMassRanges[i][k].dHighMass);
            }
            // The computation wants an array of plain pointers; ownership stays with the traces
            // vector.
            list[i] = traces[i].get();
        }
        ComputeChromatogram(list.data(), static_cast<int>(n), first, last);
        for (size_t i = 0; i < n; ++i) {
            CRawChro& t = *traces[i];
            // In a fragment trace an intensity of exactly -1 marks a point without a value. These
            // points must go before smoothing, or the marker would be mixed into their neighbours.
            if (t.traceType == MBS_ChroFragmentTrace)
                std::erase_if(t.points, [](const ChroPoint& p) { return p.intensity == -1.0; });
            if (pnSmoothingType[i] != 0) CSmoother(pnSmoothingType[i], pnSmoothingValue[i]).SmoothChro(t);
            // The count is cleared first, so an entry without points ends with a count of zero and
            // a null slot, and the remaining entries are still delivered.
            pnArraySize[i] = 0;
            if (t.points.empty()) continue;
            // On failure the entries before this one keep their arrays and counts, which the
            // caller still has to free.
            if (!putRecords(t, form4, &ppXDataPeaks[i], labels ? &labels[i] : nullptr)) {
                ppXDataPeaks[i] = nullptr;
                return E_FAIL;
            }
            pnArraySize[i] = static_cast<LONG>(t.points.size());
        }
        return S_OK;
    });
}

HRESULT CXRawStore::GetChroData2Multi(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, LONG* pnChroTraceType,
                                      double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType,
                                      LONG* pnSmoothingValue, double* pdDelay, MBS_DataPeak** ppXDataPeaks,
                                      LONG* pnArraySize, LONG nEntries) {
    // There is no label array, so the unrounded records carry the base peak mass and scan number.
    return chroMulti(ppFilter, pbstrMassRanges, nullptr, nullptr, pnChroTraceType, pdStartTime, pdEndTime,
                     pnSmoothingType, pnSmoothingValue, pdDelay, ppXDataPeaks, nullptr, pnArraySize, nEntries, false);
}

HRESULT CXRawStore::GetChroData3Multi(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, LONG* pnChroTraceType,
                                      double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType,
                                      LONG* pnSmoothingValue, double* pdDelay, MBS_DataPeak_Float** ppXDataPeaks,
                                      MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize,
                                      LONG nEntries) {
    // Float records have no room for the base peak mass and scan number, so these go to the
    // labels.
    return chroMulti(ppFilter, pbstrMassRanges, nullptr, nullptr, pnChroTraceType, pdStartTime, pdEndTime,
                     pnSmoothingType, pnSmoothingValue, pdDelay, ppXDataPeaks, ppXDataPeaksLabelInfo, pnArraySize,
                     nEntries, false);
}

HRESULT CXRawStore::GetChroData4Multi(MBS_Filter** ppFilter, MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                      LONG* pnChroTraceType, double* pdStartTime, double* pdEndTime,
                                      LONG* pnSmoothingType, LONG* pnSmoothingValue, double* pdDelay,
                                      MBS_DataPeak** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo,
                                      LONG* pnArraySize, LONG nEntries) {
    // The final true selects the range arrays instead of texts and also rounds the values to
    // float.
    return chroMulti(ppFilter, nullptr, ppMassRanges, pnMassRanges, pnChroTraceType, pdStartTime, pdEndTime,
                     pnSmoothingType, pnSmoothingValue, pdDelay, ppXDataPeaks, ppXDataPeaksLabelInfo, pnArraySize,
                     nEntries, true);
}

// ------------------------------------------------------------ filters of the file

HRESULT CXRawStore::GetFilters(VARIANT* pvarFilterArray, LONG* pnArraySize) {
    // The value condition lets a null variant through, because it is evaluated before the chain
    // reports the missing pointer.
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .selection(msController_ != nullptr, HB_E_NOT_MS_CONTROLLER)
        .out(pvarFilterArray).out(pnArraySize)
        .value(!pvarFilterArray || pvarFilterArray->vt == VT_EMPTY)
        .run([&] {
            std::vector<std::string> texts;
            for (const CFilter& f : hostbridge::GetFilters(*msController_, -1, -1))
                texts.push_back(f.GetFilterString(-1, -1, 2));
            return StringArrayToVariant(texts, pvarFilterArray, pnArraySize);
        });
}

HRESULT CXRawStore::GetFilters2(MBS_Filter** ppFilters, LONG* pnArraySize) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .selection(msController_ != nullptr, HB_E_NOT_MS_CONTROLLER)
        .out(ppFilters).out(pnArraySize)
        .run([&] {
            auto filters = hostbridge::GetFilters(*msController_, -1, -1);
            // At least one record is allocated, so a file without filters gives a count of zero
            // with a valid block. The caller frees it with CoTaskMemFree.
            auto* out = allocRecords<MBS_Filter>(std::max<size_t>(filters.size(), 1));
            if (!out) return E_FAIL;
            for (size_t k = 0; k < filters.size(); ++k) CFilterToMbsFilter(filters[k], out[k]);
            *pnArraySize = static_cast<LONG>(filters.size());
            *ppFilters = out;
            return S_OK;
        });
}

// ------------------------------------------------------------ stepping by time

HRESULT CXRawStore::stepFromTime(double dRT, MBS_Filter* pFilter, double* pdNextRT, bool forward) {
    // Finds the scan at the given time, then steps through the scans that pass the filter until
    // the start time changes, and returns that new time. Both directions share this code and
    // differ only in the end of the run they stop at and the direction of the step.
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pdNextRT)
        .run([&]() -> HRESULT {
            std::unique_ptr<CFilter> filter;
            if (pFilter) {
                filter = std::make_unique<CFilter>();
                MbsFilterToCFilter(*pFilter, *filter);
                // Without an MS controller, a filter that says something gives the wrong
                // controller error, while an empty one falls through to no data.
                if (!msController_ && !filter->GetFilterString(-1, -1, 2).empty()) return HB_E_NOT_MS_CONTROLLER;
            }
            if (!msController_) return HB_E_NO_DATA;
            long s = msController_->FindScanPosition(dRT);
            if (s <= 0) return HB_E_NO_DATA;
            const hostfile::RunHeader& rh = msController_->GetRunHeader();
            // The scan found is already the last one in the direction of travel, so there is
            // nothing to step to.
            if (s == (forward ? rh.lastSpectrum : rh.firstSpectrum)) return HB_E_NO_DATA;
            // A step leaves the time of the scan it starts from: scans
            // stamped with that same start time (a run recorded before start
            // times were fine) are passed, so that walking by time from the
            // time a step gave never stays on it.
            hostfile::_fi_scan_index ix;
            if (!msController_->GetScanIndex(s, &ix)) return HB_E_NO_DATA;
            const double from = ix.m_dStartTime;
            long found = s;
            // With scans 5, 6 and 7 stamped 1.20, 1.20 and 1.25, a forward step from scan 5 passes
            // over scan 6 and returns 1.25. The times are compared exactly, since both come from
            // the scan index. Running out of passing scans ends the loop with no data.
            do {
                found = stepPassing(found, filter.get(), forward);
                if (found < 0 || !msController_->GetScanIndex(found, &ix)) return HB_E_NO_DATA;
            } while (ix.m_dStartTime == from);
            *pdNextRT = ix.m_dStartTime;
            return S_OK;
        });
}

HRESULT CXRawStore::GetNextScanRTFromRT(double dRT, MBS_Filter* pFilter, double* pdNextRT) {
    // True steps towards the last scan of the run.
    return stepFromTime(dRT, pFilter, pdNextRT, true);
}

HRESULT CXRawStore::GetPrevScanRTFromRT(double dRT, MBS_Filter* pFilter, double* pdNextRT) {
    // False steps towards the first scan; the result is the time of an earlier scan although the
    // argument is named as in the forward call.
    return stepFromTime(dRT, pFilter, pdNextRT, false);
}
