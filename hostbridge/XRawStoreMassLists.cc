// The raw file object's mass lists: the peaks of one scan (asked for by
// number or time, or the next or previous scan that passes a filter),
// optionally centroided, cut by intensity and limited to the most intense.
#include <algorithm>
#include <cstring>

#include "hostbridge/Frame.h"
#include "hostbridge/MassList.h"
#include "hostbridge/MbsConvert.h"
#include "hostbridge/Objects.h"
#include "hostbridge/RawText.h"

using hostbridge::Frame;
using hostbridge::HB_E_BAD_FILTER;
using hostbridge::HB_E_NO_CONTROLLER;
using hostbridge::HB_E_NO_RAWFILE;
using hostbridge::HB_E_NOT_MS_CONTROLLER;

// ------------------------------------------------------------ cut-offs

namespace hostbridge {

// Compacts the records that reach the threshold to the front of the array, in their old order, and
// returns how many there are. Records past that count are leftovers, so callers must go by the
// count. Type 1 takes value as the intensity itself, type 2 as a percentage of the intensity
// range; another type keeps nothing, so a caller that wants no cut must not call this.
long ApplyIntensityCutoff(hostfile::_fi_data_peak* records, long count, long type, double value) {
    if (type != 1 && type != 2) return 0;
    double threshold = value;
    if (type == 2) {
        // lo starts at 0, so the range reaches down to zero unless an intensity is negative. For
        // 50 and 200 with value 10, the threshold is 0 + 10 * 200 / 100 = 20; for -10 and 190 it
        // is -10 + 20 = 10.
        double lo = 0, hi = 0;
        for (long i = 0; i < count; ++i) {
            lo = std::min(lo, records[i].intensity);
            // hi is seeded from the first record rather than from 0, so a list with only negative
            // intensities gets its true maximum.
            hi = i == 0 ? records[i].intensity : std::max(hi, records[i].intensity);
        }
        const double range = hi - lo;
        // The range is 0 when every intensity is 0; the threshold of 0 then keeps them all.
        threshold = range > 0 ? lo + value * range / 100.0 : 0.0;
    }
    long kept = 0;
    for (long i = 0; i < count; ++i)
        if (records[i].intensity >= threshold) records[kept++] = records[i];
    return kept;
}

// Brings the n most intense records to the front in order of mass, in two sorts: all by falling
// intensity, then the first n by mass. The records behind them stay in intensity order. With
// (mass, intensity) of (300, 5), (200, 9), (100, 5) and n = 2, the first sort gives 200, 100, 300
// and the second leaves 100, 200 in front.
void KeepMostIntense(hostfile::_fi_data_peak* records, long count, long n) {
    // Ties in intensity go to the smaller mass, so the peaks kept at the
    // n-th place are the same on every call.
    std::stable_sort(records, records + count, [](const auto& a, const auto& b) {
        return a.intensity != b.intensity ? a.intensity > b.intensity : a.mass < b.mass;
    });
    std::stable_sort(records, records + std::min(n, count), [](const auto& a, const auto& b) { return a.mass < b.mass; });
}

}  // namespace hostbridge

// ------------------------------------------------------------ the core

long CXRawStore::stepPassing(long s, const CFilter* f, bool forward) {
    if (!msController_) return -1;
    for (long n = s;;) {
        n = forward ? msController_->NextScanNumber(n) : msController_->PrevScanNumber(n);
        if (n < 0) return -1;
        if (!f) return n;
        hostfile::_fi_scan_index ix;
        // With a filter, a scan whose index cannot be read is passed over like one that fails the
        // filter.
        if (msController_->GetScanIndex(n, &ix) && ScanEventPassesFilter(f, &ix, msController_, nullptr)) return n;
    }
}

// Picks the passing scan closest in start time to s, or -1 when none passes. With s at 5.0, the
// passing scan before it at 4.9 and the one after at 5.2, the distances are 0.1 and 0.2 and the
// earlier wins.
long CXRawStore::nearestPassingScan(long s, const CFilter* f) {
    auto timeOf = [&](long n) {
        hostfile::_fi_scan_index ix;
        return msController_->GetScanIndex(n, &ix) ? ix.m_dStartTime : 0.0;
    };
    // These stand for "no scan on that side": a real distance on the other side beats them. If
    // both remain, they are equal and the last line returns prev, which is then -1.
    double nextDistance = 99999999.9, prevDistance = 99999999.9;
    // Starting one before s makes s the first candidate, since stepPassing skips its starting
    // scan.
    long next = stepPassing(s - 1, f, true), prev;
    // A requested scan that passes is chosen itself, also when it shares
    // its start time with the scan before it (scans stamped together): the
    // nearest by start time, a tie to the earlier, is for one that does not.
    if (next == s) return s;
    if (next == -1) {
        prev = stepPassing(s, f, false);
    } else {
        // No scan from s up to next passes, so stepping back from next lands on the last passing
        // scan before s.
        prev = stepPassing(next, f, false);
        nextDistance = timeOf(next) - timeOf(s);
    }
    if (prev != -1) {
        next = stepPassing(prev, f, true);
        if (next != -1) nextDistance = timeOf(next) - timeOf(s);
        prevDistance = timeOf(s) - timeOf(prev);
    }
    return prevDistance > nextDistance ? next : prev;
}

// Shared core of the variant and record forms: chooses the scan, reads it and fills w with its
// peaks. It writes *pnScanNumber and sets w->found only once the scan has been read, so S_OK with
// found still false means that nothing passed the filter. When centroid is set, width must not be
// null; both callers check that first.
HRESULT CXRawStore::extractMassList(LONG* pnScanNumber, const CFilter* f, LONG cutType, LONG cutValue,
                                    LONG maxPeaks, LONG centroid, const double* width, hostbridge::MassListWork* w) {
    const int32_t type = controller_->DeviceType();
    if (type != hostfile::kMS) return type == hostfile::kPDA ? E_FAIL : HB_E_NOT_MS_CONTROLLER;
    const long chosen = nearestPassingScan(*pnScanNumber, f);
    if (chosen == -1) return S_OK;  // nothing passes: nothing written
    hostfile::_fi_scan_index ix;
    hostfile::CRawScan scan;
    // msController_ is not null here, because without it stepPassing gives -1 and the method has
    // already returned.
    if (!msController_->GetScanIndex(chosen, &ix) || !msController_->ReadScan(ix, &scan)) return E_FAIL;
    *pnScanNumber = chosen;
    w->found = true;
    if (centroid) {
        // A width of 0.00001 or less counts as 1.0. The resolution set is half the width: 0.5
        // gives 0.25, and 0 gives 0.5. It has to be set before the centroiding that follows.
        double d = *width > 0.00001 ? *width : 1.0;
        scan.SetMassResolution(d * 0.5);
        scan.ToCentroid();
    }
    for (const auto& seg : scan.segments) {
        // Sizes are taken after centroiding but before the cut-off and the peak limit, so they add
        // up to w->total, not to w->kept.
        w->sizes.push_back(static_cast<LONG>(seg.peaks.size()));
        MBS_MassRange r{0, 0};
        // A segment with a negative bound is reported with the range 0 to 0.
        if (seg.firstMass >= 0 && seg.lastMass >= 0) r = {seg.firstMass, seg.lastMass};
        w->ranges.push_back(r);
        w->peaks.insert(w->peaks.end(), seg.peaks.begin(), seg.peaks.end());
    }
    // From here on, total stays the full count and kept shrinks. The peaks vector is never
    // shortened, so only its first kept entries belong to the result.
    w->total = static_cast<long>(w->peaks.size());
    w->kept = w->total;
    if (cutType != 0)
        w->kept = hostbridge::ApplyIntensityCutoff(w->peaks.data(), w->kept, cutType, static_cast<double>(cutValue));
    // A maxPeaks of 0 means no limit. When the limit does not bite, the peaks stay in segment
    // order and are not sorted by mass.
    if (maxPeaks > 0 && maxPeaks < w->kept) {
        hostbridge::KeepMostIntense(w->peaks.data(), w->kept, maxPeaks);
        w->kept = maxPeaks;
    }
    return S_OK;
}

// Hands the kept peaks to the caller as a two-dimensional array of doubles, and their number
// through pnArraySize. If the array cannot be created or accessed, v and pnArraySize stay
// untouched and the result is still S_OK, so v->vt shows whether there is a list.
HRESULT hostbridge::putMassPairs(const hostbridge::MassListWork& w, VARIANT* v, LONG* pnArraySize) {
    // The second dimension is total, not kept: with 3 of 5 peaks kept the array is 2 by 5,
    // *pnArraySize is 3, and the last two pairs hold no peaks.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(w.total), 0}};
    SAFEARRAY* sa = SafeArrayCreate(VT_R8, 2, bounds);
    void* data = nullptr;
    if (!sa) return S_OK;
    if (FAILED(SafeArrayAccessData(sa, &data))) {
        SafeArrayDestroy(sa);
        return S_OK;
    }
    double* d = static_cast<double*>(data);
    for (long k = 0; k < w.kept; ++k) {
        // A SAFEARRAY stores its leftmost dimension contiguously, so mass and intensity of peak k
        // sit side by side at 2k and 2k + 1.
        d[2 * k] = w.peaks[static_cast<size_t>(k)].mass;
        d[2 * k + 1] = w.peaks[static_cast<size_t>(k)].intensity;
    }
    *pnArraySize = w.kept;
    if (FAILED(SafeArrayUnaccessData(sa))) {
        SafeArrayDestroy(sa);
        return S_OK;
    }
    // The VARIANT takes over the array only after it is unlocked; from then on the caller frees it
    // by clearing the VARIANT.
    v->vt = VT_ARRAY | VT_R8;
    v->parray = sa;
    return S_OK;
}

// Common path of the three scan-number forms that return a VARIANT. A step of 0 takes the given
// scan or the nearest that passes; a positive or negative step first moves to the next or previous
// passing scan.
HRESULT CXRawStore::massListVariant(int step, LONG* pnScanNumber, BSTR bstrFilter, LONG cutType, LONG cutValue,
                                    LONG maxPeaks, LONG centroid, double* width, VARIANT* pvarMassList,
                                    VARIANT* pvarPeakFlags, LONG* pnArraySize) {
    // The arguments of this chain are evaluated before checks() gives its verdict, so each test of
    // a pointed-to value has to let a null pointer by first. pvarPeakFlags has no out() entry, as
    // it may be null.
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .out(pnScanNumber).out(pvarMassList).out(pnArraySize)
                     .value(!pvarMassList || pvarMassList->vt == VT_EMPTY)
                     .value(!pvarPeakFlags || pvarPeakFlags->vt == VT_EMPTY)
                     .value(maxPeaks >= 0)
                     .value(!pnScanNumber || inRange(*pnScanNumber, controller_))
                     .checks();
    if (FAILED(hr)) return hr;
    if (centroid && !width) return E_POINTER;
    return Frame().run([&]() -> HRESULT {
        std::unique_ptr<CFilter> filter;
        if (hostbridge::given(bstrFilter)) {
            if (!msController_) return HB_E_NOT_MS_CONTROLLER;
            filter = hostbridge::ParseFilterText(hostbridge::utf8(bstrFilter));
            if (!filter) return HB_E_BAD_FILTER;
        }
        // Work goes on in a local copy, so the caller's scan number changes only when a list was
        // extracted.
        LONG scan = *pnScanNumber;
        if (step != 0) {
            // The scan found here passes the filter, so nearestPassingScan inside extractMassList
            // will choose that same scan. Running out of scans is E_FAIL, unlike step 0, where no
            // passing scan gives S_OK with no list.
            scan = stepPassing(scan, filter.get(), step > 0);
            if (scan == -1) return E_FAIL;
        }
        // The flags are only set to empty; no peak flags are filled in.
        if (pvarPeakFlags) VariantInit(pvarPeakFlags);
        hostbridge::MassListWork w;
        hr = extractMassList(&scan, filter.get(), cutType, cutValue, maxPeaks, centroid, width, &w);
        if (hr != S_OK || !w.found) return hr;
        *pnScanNumber = scan;
        return hostbridge::putMassPairs(w, pvarMassList, pnArraySize);
    });
}

HRESULT CXRawStore::GetMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG t, LONG v, LONG m, LONG c,
                                           double* w, VARIANT* pvarMassList, VARIANT* pvarPeakFlags,
                                           LONG* pnArraySize) {
    return massListVariant(0, pnScanNumber, bstrFilter, t, v, m, c, w, pvarMassList, pvarPeakFlags, pnArraySize);
}

HRESULT CXRawStore::GetNextMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG t, LONG v, LONG m, LONG c,
                                               double* w, VARIANT* pvarMassList, VARIANT* pvarPeakFlags,
                                               LONG* pnArraySize) {
    return massListVariant(1, pnScanNumber, bstrFilter, t, v, m, c, w, pvarMassList, pvarPeakFlags, pnArraySize);
}

HRESULT CXRawStore::GetPrevMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG t, LONG v, LONG m, LONG c,
                                               double* w, VARIANT* pvarMassList, VARIANT* pvarPeakFlags,
                                               LONG* pnArraySize) {
    return massListVariant(-1, pnScanNumber, bstrFilter, t, v, m, c, w, pvarMassList, pvarPeakFlags, pnArraySize);
}

// A time form: the scan at the time, the scan-number form, then the scan's
// own time.
template <class F>
HRESULT CXRawStore::atTime(double* pdRT, F byScan) {
    // Without a time there is nothing to look up, but a missing file or controller is still
    // reported ahead of the null pointer.
    if (!pdRT) return !file_ ? HB_E_NO_RAWFILE : !controller_ ? HB_E_NO_CONTROLLER : E_POINTER;
    LONG scan = 0;
    HRESULT hr = ScanNumFromRT(*pdRT, &scan);
    if (FAILED(hr)) return hr;
    hr = byScan(&scan);
    if (hr != S_OK) return hr;
    double t = 0;
    if (RTFromScanNum(scan, &t) == S_OK) *pdRT = t;
    return S_OK;
}

HRESULT CXRawStore::GetMassListFromRT(double* pdRT, BSTR bstrFilter, LONG t, LONG v, LONG m, LONG c, double* w,
                                      VARIANT* pvarMassList, VARIANT* pvarPeakFlags, LONG* pnArraySize) {
    return atTime(pdRT, [&](LONG* s) {
        return GetMassListFromScanNum(s, bstrFilter, t, v, m, c, w, pvarMassList, pvarPeakFlags, pnArraySize);
    });
}

// ------------------------------------------------------------ record forms

template <class Rec>
HRESULT CXRawStore::massListRecords(LONG* pnScanNumber, MBS_Filter* pFilter, LONG cutType, LONG cutValue,
                                    LONG maxPeaks, LONG centroid, double* width, LONG** ppnSegmentSizes,
                                    MBS_MassRange** ppMassRanges, LONG* pnMassRanges, Rec** ppXDataPeaks,
                                    LONG* pnArraySize) {
    HRESULT hr = Frame()
                     .state(file_ != nullptr, HB_E_NO_RAWFILE)
                     .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
                     .out(pnScanNumber).out(ppXDataPeaks).out(pnArraySize)
                     .value(!ppXDataPeaks || *ppXDataPeaks == nullptr)
                     .value(maxPeaks >= 0)
                     .value(!pnScanNumber || inRange(*pnScanNumber, controller_))
                     .checks();
    if (FAILED(hr)) return hr;
    if (centroid && !width) return E_POINTER;
    return Frame().run([&]() -> HRESULT {
        std::unique_ptr<CFilter> filter;
        if (pFilter) {
            auto f = std::make_unique<CFilter>();
            MbsFilterToCFilter(*pFilter, *f);
            // Without an msController_ a record that yields an empty filter text counts as no
            // filter, while any other is refused.
            if (msController_)
                filter = std::move(f);
            else if (!f->GetFilterString(-1, -1, 2).empty())
                return HB_E_NOT_MS_CONTROLLER;
        }
        hostbridge::MassListWork w;
        LONG scan = *pnScanNumber;
        hr = extractMassList(&scan, filter.get(), cutType, cutValue, maxPeaks, centroid, width, &w);
        if (hr != S_OK || !w.found) return hr;
        *pnScanNumber = scan;
        // The segment outputs are written only if all three pointers are given; otherwise none of
        // them is.
        if (ppnSegmentSizes && ppMassRanges && pnMassRanges) {
            const size_t n = w.sizes.size();
            // At least one element is allocated even for zero segments, so a null pointer can only
            // mean that memory ran out.
            auto* sizes = static_cast<LONG*>(CoTaskMemAlloc(std::max<size_t>(n, 1) * sizeof(LONG)));
            auto* ranges = static_cast<MBS_MassRange*>(CoTaskMemAlloc(std::max<size_t>(n, 1) * sizeof(MBS_MassRange)));
            if (!sizes || !ranges) {
                // CoTaskMemFree ignores null, so whichever of the two was allocated is released
                // without a test.
                CoTaskMemFree(sizes);
                CoTaskMemFree(ranges);
                return E_OUTOFMEMORY;
            }
            std::copy(w.sizes.begin(), w.sizes.end(), sizes);
            std::copy(w.ranges.begin(), w.ranges.end(), ranges);
            *ppnSegmentSizes = sizes;
            *ppMassRanges = ranges;
            *pnMassRanges = static_cast<LONG>(n);
        }
        *pnArraySize = w.kept;
        auto* out = static_cast<Rec*>(CoTaskMemAlloc(std::max<long>(w.kept, 1) * sizeof(Rec)));
        *ppXDataPeaks = out;
        if (!out) return S_OK;
        // Only position and intensity are assigned below, so zeroing gives the other fields of Rec
        // a defined value. It also clears the one spare record when no peak is kept.
        std::memset(static_cast<void*>(out), 0, std::max<long>(w.kept, 1) * sizeof(Rec));
        for (long k = 0; k < w.kept; ++k) {
            const auto& p = w.peaks[static_cast<size_t>(k)];
            // The choice is made at compile time because the two record types name their fields
            // differently, and the branch for the other type would not compile.
            if constexpr (std::is_same_v<Rec, MBS_DataPeak>) {
                out[k].dPosition = p.mass;
                out[k].dIntensity = p.intensity;
            } else {
                // Narrowing costs precision: near mass 1234, neighbouring floats are about 0.00012
                // apart.
                out[k].fPosition = static_cast<float>(p.mass);
                out[k].fIntensity = static_cast<float>(p.intensity);
            }
        }
        return S_OK;
    });
}

// Parameters shared by the numbered forms. The two macros must list the same names in the same
// order, and that order must match massListRecords between its scan number and its peak output.
#define ZX_MASSLIST_ARGS                                                                                  \
    MBS_Filter *pFilter, LONG t, LONG v, LONG m, LONG c, double *w, LONG **ppnSegmentSizes,              \
        MBS_MassRange **ppMassRanges, LONG *pnMassRanges
#define ZX_MASSLIST_PASS pFilter, t, v, m, c, w, ppnSegmentSizes, ppMassRanges, pnMassRanges

HRESULT CXRawStore::GetMassListFromScanNum2(LONG* s, ZX_MASSLIST_ARGS, MBS_DataPeak** pp, LONG* n) {
    return massListRecords(s, ZX_MASSLIST_PASS, pp, n);
}
HRESULT CXRawStore::GetMassListFromRT2(double* rt, ZX_MASSLIST_ARGS, MBS_DataPeak** pp, LONG* n) {
    return atTime(rt, [&](LONG* s) { return massListRecords(s, ZX_MASSLIST_PASS, pp, n); });
}
// The float output pointer selects the MBS_DataPeak_Float version of massListRecords.
HRESULT CXRawStore::GetMassListFromScanNum3(LONG* s, ZX_MASSLIST_ARGS, MBS_DataPeak_Float** pp, LONG* n) {
    return massListRecords(s, ZX_MASSLIST_PASS, pp, n);
}
HRESULT CXRawStore::GetMassListFromRT3(double* rt, ZX_MASSLIST_ARGS, MBS_DataPeak_Float** pp, LONG* n) {
    return atTime(rt, [&](LONG* s) { return massListRecords(s, ZX_MASSLIST_PASS, pp, n); });
}
// Forms 4 and 5 leave their label outputs as they were.
HRESULT CXRawStore::GetMassListFromScanNum4(LONG* s, ZX_MASSLIST_ARGS, MBS_DataPeak_Float** pp, LONG* n,
                                            MBS_ExtraPeakLabel**, LONG*) {
    return massListRecords(s, ZX_MASSLIST_PASS, pp, n);
}
HRESULT CXRawStore::GetMassListFromRT4(double* rt, ZX_MASSLIST_ARGS, MBS_DataPeak_Float** pp, LONG* n,
                                       MBS_ExtraPeakLabel**, LONG*) {
    return atTime(rt, [&](LONG* s) { return massListRecords(s, ZX_MASSLIST_PASS, pp, n); });
}
// Like form 4, but with double-precision records.
HRESULT CXRawStore::GetMassListFromScanNum5(LONG* s, ZX_MASSLIST_ARGS, MBS_DataPeak** pp, LONG* n,
                                            MBS_ExtraPeakLabel**, LONG*) {
    return massListRecords(s, ZX_MASSLIST_PASS, pp, n);
}
HRESULT CXRawStore::GetMassListFromRT5(double* rt, ZX_MASSLIST_ARGS, MBS_DataPeak** pp, LONG* n,
                                       MBS_ExtraPeakLabel**, LONG*) {
    return atTime(rt, [&](LONG* s) { return massListRecords(s, ZX_MASSLIST_PASS, pp, n); });
}
#undef ZX_MASSLIST_ARGS
#undef ZX_MASSLIST_PASS
