/*
 * Reads a raw file back and condenses each scan into a summary. Control runs from ReadBackRaw,
 * which opens the store and walks the scan numbers, through ReadSpectrum to SpectrumOf, which
 * checks the returned array before copying it. SumsToStoredTic then judges a finished summary on
 * its own. CountScans stands apart: it opens the file directly, not through the COM object.
 */
#include "rawscribe/demo/RawSide.h"

#include <cstring>

#include "corekit/Centroid.h"
#include "hostbridge/hostfile/hostfile.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/server.h"

namespace demo {

// Two shifted peaks of 9000123 and 40000255 lose 187 and 255, so 442 passes the bound of 510.
// Without shifted peaks the bound is 0 and the sums must be equal; a sum above the stored total
// fails.
bool SumsToStoredTic(const ScanSummary& s) {
    const double lost = s.tic - s.intensitySum;
    return lost >= 0 && lost <= 255.0 * double(s.shiftedPeaks);
}

// An error state, a null data object and an exception all end as -1, which keeps them apart from a
// readable file with 0 scans.
long CountScans(const std::string& path) {
    try {
        hostfile::CRawfile file(path, 0);
        auto* ms = file.IsError()
                       ? nullptr
                       : static_cast<hostfile::CVirtualMS*>(file.SetVirtualDataObject(0, 1));
        return ms ? ms->NumSpectra() : -1;
    } catch (...) {
        return -1;
    }
}

// The failure returns use the comma operator: error is set first, then null is returned.
zx::com::ComPtr<IXRawStore> OpenRaw(const std::string& path, std::string& error) {
    zx::com::ComPtr<IXRawStore> store;
    if (const HRESULT hr = zx::com::createInstance("Hostbridge.XRawStore", nullptr, CLSCTX_ALL, IXRawStore::iid,
                                                   store.putVoid());
        hr != S_OK)
        return error = zx::cformat("cannot create Hostbridge.XRawStore (0x%08X; is the system installed?)",
                                   unsigned(hr)),
               nullptr;
    std::u16string name = zx::toUtf16(path);
    if (store->Open2(name.data()) != S_OK || store->SetCurrentController(0, 1) != S_OK)
        return error = "Hostbridge.XRawStore cannot read " + path, nullptr;
    return store;
}

Spectrum SpectrumOf(const VARIANT& list, long size) {
    Spectrum out;
    SAFEARRAY* psa = list.vt == (VT_ARRAY | VT_R8) ? list.parray : nullptr;
    LONG lo1 = 0, hi1 = -1, lo2 = 0, hi2 = -1;
    // The first dimension must hold exactly two elements, mass and intensity. The second is
    // counted in 64 bits so that extreme bounds cannot overflow LONG.
    if (!psa || size <= 0 || SafeArrayGetDim(psa) != 2 || FAILED(SafeArrayGetLBound(psa, 1, &lo1)) ||
        FAILED(SafeArrayGetUBound(psa, 1, &hi1)) || FAILED(SafeArrayGetLBound(psa, 2, &lo2)) ||
        FAILED(SafeArrayGetUBound(psa, 2, &hi2)) || hi1 - lo1 != 1 || int64_t(hi2) - lo2 + 1 < size)
        return out;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data))) return out;
    const double* d = static_cast<const double*>(data);
    out.reserve(size_t(size));
    // A SAFEARRAY's first dimension varies fastest in memory, so pair i lies at 2i and 2i + 1,
    // whatever the lower bounds are.
    for (long i = 0; i < size; ++i) out.emplace_back(d[2 * i], d[2 * i + 1]);
    SafeArrayUnaccessData(psa);
    return out;
}

bool ReadSpectrum(IXRawStore* store, long scan, Spectrum& out) {
    LONG n = scan, size = 0;
    double width = 0;
    zx::com::Variant list;
    zx::com::Bstr noFilter{std::string_view()};
    if (store->GetMassListFromScanNum(&n, noFilter.get(), 0, 0, 0, 0, &width, &list, nullptr, &size) !=
        S_OK)
        return false;
    out = SpectrumOf(list, size);
    // SpectrumOf answers a malformed array with no points, so a size mismatch reveals it; a scan
    // of size 0 still succeeds.
    return static_cast<long>(out.size()) == size;
}

// Scans are appended to result, so it must come in with none. After a failure it may be partly
// filled.
bool ReadBackRaw(const std::string& path, ReadBack& result, std::string& error) {
    zx::com::ComPtr<IXRawStore> store = OpenRaw(path, error);
    if (!store) return false;
    LONG count = 0, first = 0, last = 0;
    if (store->GetNumSpectra(&count) != S_OK || store->GetStartTime(&result.start) != S_OK ||
        store->GetEndTime(&result.end) != S_OK || store->GetFirstSpectrumNumber(&first) != S_OK ||
        store->GetLastSpectrumNumber(&last) != S_OK)
        return error = "Hostbridge.XRawStore cannot read the run header of " + path, false;
    result.count = count;
    result.first = first;
    result.last = last;
    // Every number from the first to the last is a scan: a host walks them
    // one by one.
    Spectrum spectrum;
    // With a count of 0 the loop is skipped, whatever first and last hold.
    for (long n = first; count > 0 && n <= last; ++n) {
        ScanSummary s;
        s.number = n;
        LONG packets = 0, channels = 0, uniform = 0;
        double bpm = 0, bpi = 0, frequency = 0;
        if (store->GetScanHeaderInfoForScanNum(n, &packets, &s.time, &s.lowMass, &s.highMass, &s.tic,
                                               &bpm, &bpi, &channels, &uniform, &frequency) != S_OK ||
            !ReadSpectrum(store.get(), n, spectrum))
            return error = zx::cformat("scan %ld cannot be read", n), false;
        LONG centroid = 0;
        if (store->IsCentroidScanForScanNum(n, &centroid) != S_OK)
            return error = zx::cformat("scan %ld cannot be read", n), false;
        for (const auto& [mass, intensity] : spectrum) {
            s.intensitySum += intensity;
            // The decoded value is enough for this test: clearing the low 8 bits of a number from
            // 2^23 up never takes it below 2^23.
            if (centroid && intensity > kCentroidMaxUnshifted) ++s.shiftedPeaks;
            if (intensity > s.basePeakIntensity) {
                s.basePeakIntensity = intensity;
                s.basePeakMass = mass;
            }
        }
        result.scans.push_back(s);
    }
    store->Close();
    // Count and numbering must agree: a count of 5 with numbers 1 to 4 fails here.
    if (static_cast<long>(result.scans.size()) != result.count)
        return error = zx::cformat("the file counts %ld scans and numbers %zu", result.count,
                                   result.scans.size()),
               false;
    return true;
}

}  // namespace demo
