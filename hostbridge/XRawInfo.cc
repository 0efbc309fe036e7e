// The raw spectrum summary object: the summed, centroided spectrum of a
// retention-time window and the points of one chromatogram trace, each from
// a raw file opened for the call alone.
//
// Arrays come back as VT_ARRAY | VT_R8: two dimensions, the first of 2 (x,
// y) varying fastest, so the doubles lie x0, y0, x1, y1 ...
//
// The filter of a summed spectrum is the file's first method scan event; a
// scan passes it when its own scan event has the same polarity, scan type,
// scan data and MS order and the same number of mass ranges, each end
// within the mass tolerance (0.2).
#include <cmath>
#include <cstring>

#include "hostbridge/ChroEngine.h"
#include "hostbridge/Frame.h"
#include "hostbridge/Objects.h"
#include "hostbridge/RawText.h"
#include "platform/base/cnum.h"

using hostbridge::Frame;
using hostbridge::given;
using hostbridge::hostPath;
using hostbridge::utf8;

namespace {

constexpr double kMassTolerance = 0.2;


bool passes(const hostfile::CScanEvent& filter, const hostfile::CScanEvent& e) {
    if (e.polarityPositive != filter.polarityPositive || e.scanType != filter.scanType ||
        e.profile != filter.profile || e.msOrder != filter.msOrder || e.massRanges.size() != filter.massRanges.size())
        return false;
    for (size_t i = 0; i < e.massRanges.size(); ++i)
        if (std::fabs(e.massRanges[i].low - filter.massRanges[i].low) > kMassTolerance ||
            std::fabs(e.massRanges[i].high - filter.massRanges[i].high) > kMassTolerance)
            return false;
    return true;
}

// The VARIANT that receives an array: v itself, or the VARIANT that a
// VT_BYREF | VT_VARIANT points at. Null for any other reference, which is
// refused (an array by reference is followed by putPairs).
VARIANT* arrayTarget(VARIANT* v) {
    if (v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
    if (!v || ((v->vt & VT_BYREF) && v->vt != (VT_BYREF | VT_ARRAY | VT_R8))) return nullptr;
    if (v->vt == (VT_BYREF | VT_ARRAY | VT_R8) && !v->pparray) return nullptr;
    return v;
}

// Fills the array held by v (re-dimensioned when it is a 2 x m array of
// doubles) or a new one with the (x, y) pairs. The array v held before is
// destroyed when it is replaced, never leaked. A VT_BYREF | VT_ARRAY |
// VT_R8 VARIANT keeps its type: the array goes where its reference points.
HRESULT putPairs(VARIANT* target, const std::vector<std::pair<double, double>>& pairs, bool reuse) {
    VARIANT* v = arrayTarget(target);
    if (!v) return E_INVALIDARG;
    const bool byRef = (v->vt & VT_BYREF) != 0;
    SAFEARRAY** slot = byRef ? v->pparray : &v->parray;
    SAFEARRAY* sa = nullptr;
    SAFEARRAY* old = byRef || (v->vt & VT_ARRAY) ? *slot : nullptr;
    SAFEARRAYBOUND last{static_cast<ULONG>(pairs.size()), 0};
    VARTYPE vt = VT_EMPTY;
    if (reuse && old && SafeArrayGetDim(old) == 2 && SUCCEEDED(SafeArrayGetVartype(old, &vt)) && vt == VT_R8 &&
        old->rgsabound[1].cElements == 2 && SUCCEEDED(SafeArrayRedim(old, &last))) {
        sa = old;
        old = nullptr;
    } else {
        SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(pairs.size()), 0}};
        sa = SafeArrayCreate(VT_R8, 2, bounds);
        if (!sa) return E_OUTOFMEMORY;
    }
    if (!pairs.empty()) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(sa, &data))) {
            if (sa != *slot) SafeArrayDestroy(sa);
            return E_FAIL;
        }
        double* d = static_cast<double*>(data);
        for (size_t k = 0; k < pairs.size(); ++k) {
            d[2 * k] = pairs[k].first;
            d[2 * k + 1] = pairs[k].second;
        }
        SafeArrayUnaccessData(sa);
    }
    if (old)
        SafeArrayDestroy(old);
    else if (!byRef && !(v->vt & VT_ARRAY))
        VariantClear(v);  // whatever else it held
    if (!byRef) v->vt = VT_ARRAY | VT_R8;
    *slot = sa;
    return S_OK;
}

// "100-110,200": one range per item, each end widened by 0.5; an item
// without a high mass (or with one of 0 or less) is low +- 0.5. Numbers use
// "." as the decimal point whatever the locale.
std::vector<std::pair<double, double>> parseMassRanges(const std::string& s) {
    std::vector<std::pair<double, double>> out;
    size_t i = 0;
    const size_t n = s.size();
    auto isSep = [&](char c) { return c == ',' || c == '-' || c == ' ' || c == '\t'; };
    auto number = [&](size_t& pos) {
        while (pos < n && isSep(s[pos])) ++pos;
        const char* start = s.c_str() + pos;
        char* end = nullptr;
        double v = zx::cstrtod(start, &end);
        if (end == start) v = 0;
        pos += static_cast<size_t>(end - start);
        return v;
    };
    while (i < n && out.size() < 1000) {
        while (i < n && isSep(s[i])) ++i;
        if (i >= n) break;
        double low = number(i);
        double high = 0;
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i < n && s[i] == '-') {
            ++i;
            high = number(i);
        }
        while (i < n && s[i] != ',') ++i;  // rest of the item
        if (high <= 0) high = low;
        out.emplace_back(low - 0.5, high + 0.5);
    }
    return out;
}

}  // namespace

HRESULT CXRawInfo::GetRawSpectrumInfo(BSTR bstrFileName, double dRTFrom, double dRTTo, VARIANT* ppsaraw,
                                      double* pdFirstMass, double* pdLastMass, BSTR* pbstrEncoded, LONG bUseFilter) {
    if (!ppsaraw) return E_FAIL;
    return Frame().run([&]() -> HRESULT {
        if (!arrayTarget(ppsaraw)) return E_INVALIDARG;
        hostfile::CRawfile file(hostPath(bstrFileName), 0);
        if (file.IsError()) return E_FAIL;
        hostfile::CVirtualMS* ms = file.GetVirtualMS();
        if (!ms) return E_FAIL;
        const hostfile::RunHeader& rh = ms->GetRunHeader();
        if (rh.lastSpectrum < 1) return E_FAIL;
        bool useFilter = false;
        hostfile::CScanEvent filter;
        if (bUseFilter) {
            auto events = ms->GetScanEvents();
            if (!events.empty()) {
                filter = events.front().second;
                useFilter = true;
            }
        }
        hostfile::CRawScan sum;
        sum.processingMode = 2;
        sum.SetMassResolution(0.5);
        long first = -1, last = -1;
        // The scans that exist, whatever the run header claims.
        for (const hostfile::_fi_scan_index& ix : ms->GetScanIndexes(rh.firstSpectrum, rh.lastSpectrum)) {
            const long s = ix.m_nScanNumber;
            if (!(dRTFrom <= ix.m_dStartTime && ix.m_dStartTime <= dRTTo)) continue;
            if (useFilter && !passes(filter, ms->GetScanEvent(ix))) continue;
            hostfile::CRawScan scan;
            if (!ms->ReadScan(ix, &scan)) continue;
            scan.processingMode = 2;
            scan.SetMassResolution(0.5);
            sum += scan;
            if (first < 0) first = s;
            last = s;
        }
        if (first < 0) return E_FAIL;
        sum.ToCentroid();
        const double span = static_cast<double>(last - first + 1);
        std::vector<std::pair<double, double>> pairs;
        if (!sum.segments.empty())
            for (const auto& p : sum.segments[0].peaks) pairs.emplace_back(p.mass, p.intensity / span);
        if (pairs.empty()) {
            // An array held stays untouched; anything else is let go first,
            // so that the VARIANT never names a text as its array.
            VARIANT* v = arrayTarget(ppsaraw);
            if (!(v->vt & VT_ARRAY)) {
                VariantClear(v);
                v->parray = nullptr;
                v->vt = VT_ARRAY | VT_R8;
            }
            return E_FAIL;
        }
        HRESULT hr = putPairs(ppsaraw, pairs, true);
        if (FAILED(hr)) return hr;
        if (pdFirstMass) *pdFirstMass = pairs.front().first;
        if (pdLastMass) *pdLastMass = pairs.back().first;
        if (pbstrEncoded) *pbstrEncoded = zx::com::allocBstr(ms->GetInstID().InstSerialNumber);
        return S_OK;
    });
}

HRESULT CXRawInfo::GetTraceDataPoints(BSTR bstrRawfile, BSTR bstrMassrange, VARIANT* ppsaref) {
    if (!ppsaref) return E_FAIL;
    return Frame().run([&]() -> HRESULT {
        if (!arrayTarget(ppsaref)) return E_INVALIDARG;
        hostfile::CRawfile file(hostPath(bstrRawfile), 0);
        if (file.IsError()) return E_FAIL;
        auto ranges = parseMassRanges(utf8(bstrMassrange));
        std::vector<std::pair<double, double>> points;
        if (hostfile::CVirtualMS* ms = file.GetVirtualMS()) {
            // One trace through the trace engine, over the scans that exist.
            CRawChro trace(ranges.empty() ? MBS_ChroTICTrace : MBS_ChroMassRangeTrace, nullptr, 0.0, 1);
            for (const auto& [lo, hi] : ranges) trace.AddMassRange(lo, hi);
            CRawChro* list[] = {&trace};
            hostbridge::ComputeMsChromatogram(*ms, list, 1, -1, -1, hostbridge::Tolerances{});
            for (const ChroPoint& p : trace.points) points.emplace_back(p.time, p.intensity);
        }
        return putPairs(ppsaref, points, false);
    });
}

std::span<const zx::com::DispMember> IXRawInfo::dispatchMembers() {
    using zx::com::dispMethod;
    static const zx::com::DispMember table[] = {
        dispMethod<&IXRawInfo::GetRawSpectrumInfo>(1, "GetRawSpectrumInfo"),
        dispMethod<&IXRawInfo::GetTraceDataPoints>(2, "GetTraceDataPoints"),
    };
    return table;
}
