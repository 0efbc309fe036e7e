// The raw file object's averaged spectra: the average of the scans of a
// range that pass a filter, less a background average, and the average of
// an explicit list of scans.
#include <cmath>
#include <cstring>

#include "hostbridge/Frame.h"
#include "hostbridge/MassList.h"
#include "hostbridge/Objects.h"
#include "hostbridge/RawText.h"

using hostbridge::Frame;
using hostbridge::HB_E_BAD_FILTER;
using hostbridge::HB_E_NO_CONTROLLER;
using hostbridge::HB_E_NO_DATA;
using hostbridge::HB_E_NO_RAWFILE;
using hostbridge::HB_E_NOT_MS_CONTROLLER;

namespace {

// The points i to j of one range of the trace: the scans of the range
// that passed the filter; the most intense one is marked.
void collect(const CRawChro& t, long i, long j, std::vector<long>* scans, long* best, double* bestIntensity) {
    // The best value written is an index into the scans list, not a scan number. A second call
    // with the same list, best and intensity carries the search on, so after two ranges the mark
    // is the most intense scan of both together.
    for (long k = i; k <= j; ++k) {
        const ChroPoint& p = t.points[static_cast<size_t>(k)];
        // The comparison is strict, so of equal peaks the earlier one keeps the mark. The index is
        // taken before the push below, when the list size equals the place this scan is about to
        // get.
        if (p.intensity > *bestIntensity) {
            *bestIntensity = p.intensity;
            *best = static_cast<long>(scans->size());
        }
        scans->push_back(p.scanNumber);
    }
}

// The points of a range: from the first point at or after first to the
// last point at or before last; false when there is none.
bool pointsOf(const CRawChro& t, long first, long last, long* i, long* j) {
    *i = t.GetReadingsArrIndex(first);
    // A negative index means the trace has no point at or after the wanted scan; nothing is
    // written to j then.
    if (*i < 0) return false;
    *j = t.GetReadingsArrIndex(last);
    // No point lies at or after last, so the range runs to the final point of the trace.
    if (*j < 0) *j = static_cast<long>(t.points.size()) - 1;
    // The lookup finds the point at or after last, which may lie beyond it, so one step back is
    // needed. With points at scans 3, 7 and 12 and the range 4 to 10, i is 1, j is first 2 (scan
    // 12) and then 1 (scan 7).
    if (t.points[static_cast<size_t>(*j)].scanNumber > last) --*j;
    // When no point falls inside the range, j ends up below i. With the points 3, 7 and 12 and the
    // range 8 to 10, i is 2 and j steps back to 1.
    return *j >= *i;
}

}  // namespace

// Computes one trace over the whole span to learn which scans pass the filter, cuts it into the
// one or two ranges, then reads those scans and averages them. The scan numbers are in and out:
// they come back as the first and last scans that passed, and may already be changed when a later
// step fails. The averaged scan is written only on success.
HRESULT CXRawStore::AverageScanRanges(LONG* first1, LONG* last1, LONG* first2, LONG* last2, const CFilter* filter,
                                      LONG* profile, hostfile::CRawScan* averaged) {
    // The controller is used without a test, so a caller must have checked that one is selected.
    const hostfile::RunHeader& rh = controller_->GetRunHeader();
    const long F = rh.firstSpectrum, L = rh.lastSpectrum;
    if (!first1 || !last1 || !profile) return E_POINTER;
    auto inRun = [&](long n) { return n >= F && n <= L; };
    if (*last1 < *first1 || !inRun(*first1) || !inRun(*last1)) return E_INVALIDARG;
    // The second range is optional: null pointers or numbers of zero or less mean that there is
    // none.
    const bool second = first2 && last2 && *first2 > 0 && *last2 > 0;
    // The second range must start after the first one ends, so no scan is counted twice and a
    // single trace from first1 to last2 covers both. With a first range of 10 to 20, a second one
    // starting at 20 is refused and one starting at 21 is accepted.
    if (second && (*last2 < *first2 || !inRun(*first2) || !inRun(*last2) || *first2 <= *last1)) return E_INVALIDARG;
    const int32_t device = rh.deviceType;
    if (device != hostfile::kMS && device != hostfile::kPDA) return HB_E_NOT_MS_CONTROLLER;
    const int32_t type = TranslateTraceCBIndexToEnum(1, device, 46);
    // The trace below is given no mass ranges, so a type that depends on them cannot be used to
    // pick scans.
    if (type == MBS_ChroMassRangeTrace) return E_INVALIDARG;

    CRawChro trace(type, filter, 0.0, 1);
    CRawChro* list[] = {&trace};
    // With two ranges the trace also covers the gap between them; those points are left out later,
    // when pointsOf cuts out each range.
    ComputeChromatogram(list, 1, *first1, second ? *last2 : *last1);
    if (trace.points.empty()) return HB_E_NO_DATA;

    std::vector<long> scans;
    long best = -1;
    double bestIntensity = -1.0;
    long i, j;
    if (trace.GetReadingsArrIndex(*first1) < 0) return E_INVALIDARG;
    if (!pointsOf(trace, *first1, *last1, &i, &j)) return HB_E_NO_DATA;  // no scan of the range passes
    *first1 = trace.points[static_cast<size_t>(i)].scanNumber;
    *last1 = trace.points[static_cast<size_t>(j)].scanNumber;
    collect(trace, i, j, &scans, &best, &bestIntensity);
    if (second) {
        // For the second range both kinds of miss give an invalid argument, whereas a first range
        // without a passing scan gives no data.
        if (trace.GetReadingsArrIndex(*first2) < 0 || !pointsOf(trace, *first2, *last2, &i, &j)) return E_INVALIDARG;
        *first2 = trace.points[static_cast<size_t>(i)].scanNumber;
        *last2 = trace.points[static_cast<size_t>(j)].scanNumber;
        collect(trace, i, j, &scans, &best, &bestIntensity);
    }
    if (!msController_) return HB_E_NO_DATA;  // no spectra of other devices in this library

    // The most intense scan first, then outward: one below, one above, two
    // below, two above ...
    const long start = best < 0 ? 0 : best;
    hostfile::CRawScan sum;
    long summed = 0;
    *profile = 1;
    auto add = [&](long pos) -> bool {
        hostfile::_fi_scan_index ix;
        hostfile::CRawScan scan;
        const long s = scans[static_cast<size_t>(pos)];
        if (!msController_->GetScanIndex(s, &ix) || !msController_->ReadScan(ix, &scan)) return false;
        // The flag starts at 1 and falls to 0 at the first scan that is not profile; after that it
        // is not raised again. It therefore reports profile only if all the averaged scans are
        // profile.
        if (*profile) *profile = scan.profile ? 1 : 0;
        sum += scan;
        ++summed;
        return true;
    };
    // One scan has been added once this succeeds, so the division at the end has a divisor of at
    // least 1. A scan that cannot be read fails the whole average instead of being skipped.
    if (!add(start)) return E_FAIL;
    const long n = static_cast<long>(scans.size());
    // The loop goes on while either side still has scans. With five scans and start 1 the order is
    // 1, 0, 2, 3, 4: from distance 2 on, the lower side is used up and only the upper one adds.
    for (long d = 1; start - d >= 0 || start + d < n; ++d) {
        if (start - d >= 0 && !add(start - d)) return E_FAIL;
        if (start + d < n && !add(start + d)) return E_FAIL;
    }
    *averaged = sum / static_cast<double>(summed);
    return S_OK;
}

// Averages the scan range, subtracts the background average if one is given, centroids the result
// on request, and then thins the peaks before they go out as pairs of mass and intensity. The
// range arguments come back narrowed to the scans used.
HRESULT CXRawStore::GetAverageMassList(LONG* pnFirstAvgScanNumber, LONG* pnLastAvgScanNumber,
                                       LONG* pnFirstBkg1ScanNumber, LONG* pnLastBkg1ScanNumber,
                                       LONG* pnFirstBkg2ScanNumber, LONG* pnLastBkg2ScanNumber, BSTR bstrFilter,
                                       LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks,
                                       LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList,
                                       VARIANT* pvarPeakFlags, LONG* pnArraySize) {
    // The arguments of this chain are all evaluated before checks() gives its verdict, so the
    // value conditions let null pointers through and leave reporting them to the out() tests.
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .out(pnArraySize).out(pvarMassList).out(pnFirstAvgScanNumber).out(pnLastAvgScanNumber)
                     .value(!pvarMassList || pvarMassList->vt == VT_EMPTY)
                     .value(!pvarPeakFlags || pvarPeakFlags->vt == VT_EMPTY)
                     .value(nMaxNumberOfPeaks >= 0)
                     .value(!pnFirstAvgScanNumber || !pnLastAvgScanNumber ||
                            (*pnLastAvgScanNumber >= *pnFirstAvgScanNumber &&
                             inRange(*pnFirstAvgScanNumber, controller_) && inRange(*pnLastAvgScanNumber, controller_)))
                     .checks();
    if (FAILED(hr)) return hr;
    if (bCentroidResult && !pdCentroidPeakWidth) return E_POINTER;
    return Frame().run([&]() -> HRESULT {
        std::unique_ptr<CFilter> filter;
        // An absent filter text leaves the filter null, and the averages then run without one.
        if (hostbridge::given(bstrFilter)) {
            if (!msController_) return HB_E_NOT_MS_CONTROLLER;
            filter = hostbridge::ParseFilterText(hostbridge::utf8(bstrFilter));
            if (!filter) return HB_E_BAD_FILTER;
        }
        hostfile::CRawScan average, background;
        LONG profile = 0, bkgProfile = 1;
        hr = AverageScanRanges(pnFirstAvgScanNumber, pnLastAvgScanNumber, nullptr, nullptr, filter.get(), &profile,
                               &average);
        if (FAILED(hr)) return hr;
        // An absent, reversed or out of range first background range is not an error: the
        // subtraction is just left out. The second background range counts only alongside a usable
        // first one.
        const bool bkg = pnFirstBkg1ScanNumber && pnLastBkg1ScanNumber &&
                         *pnFirstBkg1ScanNumber <= *pnLastBkg1ScanNumber &&
                         inRange(*pnFirstBkg1ScanNumber, controller_) && inRange(*pnLastBkg1ScanNumber, controller_);
        if (bkg) {
            hr = AverageScanRanges(pnFirstBkg1ScanNumber, pnLastBkg1ScanNumber, pnFirstBkg2ScanNumber,
                                   pnLastBkg2ScanNumber, filter.get(), &bkgProfile, &background);
            if (FAILED(hr)) return hr;
            // Both operands are already averages per scan, so ranges of different lengths can be
            // subtracted directly, such as 10 scans less a background of 40.
            average -= background;
        }
        filter.reset();
        VariantInit(pvarMassList);
        if (pvarPeakFlags) VariantInit(pvarPeakFlags);
        // Centroiding is for profile data only. If a scan of the average, or of a background in
        // use, was not profile, the peaks stay as they are.
        if (bCentroidResult && profile && (!bkg || bkgProfile)) {
            // The resolution is half the peak width: a width of 0.4 gives 0.2. Widths up to 1e-5,
            // zero and negative ones included, count as 1.0 and give 0.5.
            average.SetMassResolution(*pdCentroidPeakWidth > 1e-5 ? 0.5 * *pdCentroidPeakWidth : 0.5 * 1.0);
            average.ToCentroid();
        }
        hostbridge::MassListWork w;
        w.found = true;
        for (const auto& seg : average.segments) w.peaks.insert(w.peaks.end(), seg.peaks.begin(), seg.peaks.end());
        w.total = w.kept = static_cast<long>(w.peaks.size());
        // The cutoff comes first, so the limit on the number of peaks below applies to what the
        // cutoff left.
        if (nIntensityCutoffType != 0)
            w.kept = hostbridge::ApplyIntensityCutoff(w.peaks.data(), w.kept, nIntensityCutoffType,
                                                      static_cast<double>(nIntensityCutoffValue));
        // Zero means no limit. With 120 peaks kept, a limit of 50 reduces them to 50 and a limit
        // of 200 changes nothing.
        if (nMaxNumberOfPeaks > 0 && nMaxNumberOfPeaks < w.kept) {
            hostbridge::KeepMostIntense(w.peaks.data(), w.kept, nMaxNumberOfPeaks);
            w.kept = nMaxNumberOfPeaks;
        }
        hostbridge::putMassPairs(w, pvarMassList, pnArraySize);
        // Success is read from the type of the variant: anything but an array of doubles means
        // that the list could not be delivered.
        return pvarMassList->vt == (VT_ARRAY | VT_R8) ? S_OK : E_FAIL;
    });
}

// Adds up the listed scans in list order and divides by the length of the list, so a scan listed
// twice counts twice. There is no filter and no background here.
HRESULT CXRawStore::GetAverageMassList2(LONG* pnScanNumbers, LONG nNumScanNumbers, LONG** ppnSegmentSizes,
                                        MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks,
                                        LONG* pnArraySize, LONG* pnFirstScanNumber, LONG* pnLastScanNumber,
                                        double* pdStartRT, double* pdEndRT, LONG* pnAveragedScans) {
    // Every listed scan number must lie within the run.
    auto listInRun = [&] {
        // This runs while the arguments of the check chain are built, before a null list or
        // missing controller is reported, so it has to pass both over itself.
        if (!pnScanNumbers || !controller_) return true;
        for (LONG k = 0; k < nNumScanNumbers; ++k)
            if (!inRange(pnScanNumbers[k], controller_)) return false;
        return true;
    };
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .out(pnScanNumbers).out(ppXDataPeaks).out(pnArraySize).out(pnFirstScanNumber)
                     .out(pnLastScanNumber).out(pdStartRT).out(pdEndRT).out(pnAveragedScans)
                     .value(!ppXDataPeaks || *ppXDataPeaks == nullptr)
                     .value(nNumScanNumbers >= 1)
                     .value(nNumScanNumbers < 1 || listInRun())
                     .checks();
    if (FAILED(hr)) return hr;
    const int32_t device = controller_->GetRunHeader().deviceType;
    if (device != hostfile::kMS && device != hostfile::kPDA) return HB_E_NOT_MS_CONTROLLER;
    return Frame().run([&]() -> HRESULT {
        if (!msController_) return E_FAIL;  // no spectra of other devices in this library
        hostfile::CRawScan sum;
        hostfile::_fi_scan_index firstIx, lastIx, ix;
        for (LONG k = 0; k < nNumScanNumbers; ++k) {
            hostfile::CRawScan scan;
            if (!msController_->GetScanIndex(pnScanNumbers[k], &ix) || !msController_->ReadScan(ix, &scan))
                return E_FAIL;
            // First and last follow the list, not the scan numbers: the list 30, 10, 20 reports
            // first scan 30 and last scan 20, with their start times.
            if (k == 0) firstIx = ix;
            lastIx = ix;
            sum += scan;
        }
        if (nNumScanNumbers > 1) sum = sum / static_cast<double>(nNumScanNumbers);
        *pnAveragedScans = nNumScanNumbers;
        *pnFirstScanNumber = firstIx.m_nScanNumber;
        *pdStartRT = firstIx.m_dStartTime;
        *pnLastScanNumber = lastIx.m_nScanNumber;
        *pdEndRT = lastIx.m_dStartTime;
        const size_t segs = sum.segments.size();
        // The segment arrays are delivered together or not at all: if one of the three pointers is
        // null, none of them is written.
        if (ppnSegmentSizes && ppMassRanges && pnMassRanges) {
            // At least one element is asked for, so an average without segments still gives real
            // blocks. The caller frees them with CoTaskMemFree.
            auto* sizes = static_cast<LONG*>(CoTaskMemAlloc(std::max<size_t>(segs, 1) * sizeof(LONG)));
            auto* ranges = static_cast<MBS_MassRange*>(CoTaskMemAlloc(std::max<size_t>(segs, 1) * sizeof(MBS_MassRange)));
            // One of the two may have been allocated; CoTaskMemFree ignores null, so both can be
            // passed.
            if (!sizes || !ranges) {
                CoTaskMemFree(sizes);
                CoTaskMemFree(ranges);
                return E_FAIL;
            }
            for (size_t s = 0; s < segs; ++s) {
                const auto& seg = sum.segments[s];
                // The peaks go out below in the same segment order, so the sizes divide up the
                // flat array: sizes 3 and 2 mean entries 0 to 2 and 3 to 4.
                sizes[s] = static_cast<LONG>(seg.peaks.size());
                // A negative bound marks a segment without a usable mass range, which is reported
                // as 0 to 0.
                ranges[s] = seg.firstMass >= 0 && seg.lastMass >= 0 ? MBS_MassRange{seg.firstMass, seg.lastMass}
                                                                     : MBS_MassRange{0, 0};
            }
            *pnMassRanges = static_cast<LONG>(segs);
            *ppMassRanges = ranges;
            *ppnSegmentSizes = sizes;
        }
        const size_t n = sum.NumPeaks();
        auto* out = static_cast<MBS_DataPeak*>(CoTaskMemAlloc(std::max<size_t>(n, 1) * sizeof(MBS_DataPeak)));
        if (!out) return E_FAIL;
        // Only position and intensity are filled in below; the other fields of the records stay
        // zero.
        std::memset(static_cast<void*>(out), 0, std::max<size_t>(n, 1) * sizeof(MBS_DataPeak));
        size_t k = 0;
        for (const auto& seg : sum.segments)
            for (const auto& p : seg.peaks) {
                out[k].dPosition = p.mass;
                out[k].dIntensity = p.intensity;
                ++k;
            }
        *pnArraySize = static_cast<LONG>(n);
        *ppXDataPeaks = out;
        return S_OK;
    });
}
