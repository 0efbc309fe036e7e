/*
 * Copies numeric data between COM SAFEARRAYs and C++ vectors. The readers check element type,
 * number of dimensions and extents first, then copy the whole block out under an access lock. The
 * writers resize the caller's array when its type and shape allow it, otherwise put a new one in
 * its place, and then fill it under the same kind of lock.
 */
#include "rawscribe/CalArrays.h"

#include <cstring>

namespace rawscribe {
namespace {

// Elements of dimension dim (1 = first), or -1 when the array has no such
// dimension.
long elements(SAFEARRAY* sa, UINT dim) {
    // An empty dimension has an upper bound one below its lower bound, so bounds 0 and -1 give 0
    // elements, which stays distinct from the -1 of a failed query.
    LONG lo = 0, hi = -1;
    if (FAILED(SafeArrayGetLBound(sa, dim, &lo)) || FAILED(SafeArrayGetUBound(sa, dim, &hi))) return -1;
    return static_cast<long>(hi) - lo + 1;
}

bool ofType(SAFEARRAY* sa, VARTYPE want, UINT dims) {
    VARTYPE vt = VT_EMPTY;
    return sa && SafeArrayGetDim(sa) == dims && SUCCEEDED(SafeArrayGetVartype(sa, &vt)) && vt == want;
}

template <class T>
bool copyOut(SAFEARRAY* sa, T* out, size_t count) {
    if (count == 0) return true;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(sa, &data))) return false;
    std::memcpy(out, data, count * sizeof(T));
    SafeArrayUnaccessData(sa);
    return true;
}

// A one-dimensional array of vt with count elements in *sa.
template <class T>
HRESULT putVector(SAFEARRAY** sa, VARTYPE vt, const std::vector<T>& values) {
    if (!sa) return E_POINTER;
    SAFEARRAYBOUND b{static_cast<ULONG>(values.size()), 0};
    SAFEARRAY* target = nullptr;
    if (*sa && ofType(*sa, vt, 1) && SUCCEEDED(SafeArrayRedim(*sa, &b))) {
        target = *sa;
    } else {
        target = SafeArrayCreate(vt, 1, &b);
        if (!target) return E_OUTOFMEMORY;
        // The old array goes only after its replacement exists, so running out of memory leaves
        // the caller's array in place.
        if (*sa) SafeArrayDestroy(*sa);
        *sa = target;
    }
    if (values.empty()) return S_OK;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(target, &data);
    if (FAILED(hr)) return hr;
    std::memcpy(data, values.data(), values.size() * sizeof(T));
    SafeArrayUnaccessData(target);
    return S_OK;
}

}  // namespace

bool readPeaks(SAFEARRAY* sa, std::vector<Peak>& peaks) {
    peaks.clear();
    if (!ofType(sa, VT_R8, 2) || elements(sa, 1) != 2) return false;
    long n = elements(sa, 2);
    if (n < 0) return false;
    std::vector<double> flat(2 * static_cast<size_t>(n));
    if (!copyOut(sa, flat.data(), flat.size())) return false;
    peaks.resize(static_cast<size_t>(n));
    // The first dimension varies fastest in a SAFEARRAY, so the two values of a peak lie side by
    // side: k = 2 reads flat[4] and flat[5].
    for (size_t k = 0; k < peaks.size(); ++k) peaks[k] = Peak{flat[2 * k], flat[2 * k + 1]};
    return true;
}

HRESULT putPeaks(SAFEARRAY** sa, const std::vector<Peak>& peaks) {
    if (!sa) return E_POINTER;
    SAFEARRAYBOUND last{static_cast<ULONG>(peaks.size()), 0};
    SAFEARRAY* target = nullptr;
    // SafeArrayRedim can change only the last dimension, so an array is reused only if its first
    // one already has 2 elements.
    if (*sa && ofType(*sa, VT_R8, 2) && elements(*sa, 1) == 2 && SUCCEEDED(SafeArrayRedim(*sa, &last))) {
        target = *sa;
    } else {
        SAFEARRAYBOUND bounds[2] = {{2, 0}, last};
        target = SafeArrayCreate(VT_R8, 2, bounds);
        if (!target) return E_OUTOFMEMORY;
        if (*sa) SafeArrayDestroy(*sa);
        *sa = target;
    }
    if (peaks.empty()) return S_OK;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(target, &data);
    if (FAILED(hr)) return hr;
    double* d = static_cast<double*>(data);
    for (size_t k = 0; k < peaks.size(); ++k) {
        d[2 * k] = peaks[k].mass;
        d[2 * k + 1] = peaks[k].intensity;
    }
    SafeArrayUnaccessData(target);
    return S_OK;
}

bool readInts(SAFEARRAY* sa, std::vector<int32_t>& values) {
    values.clear();
    if (!ofType(sa, VT_I4, 1)) return false;
    long n = elements(sa, 1);
    if (n < 0) return false;
    values.resize(static_cast<size_t>(n));
    return copyOut(sa, values.data(), values.size());
}

HRESULT putInts(SAFEARRAY** sa, const std::vector<int32_t>& values) { return putVector(sa, VT_I4, values); }
HRESULT putDoubles(SAFEARRAY** sa, const std::vector<double>& values) { return putVector(sa, VT_R8, values); }

HRESULT resultOfException() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type, so this must be called from
        // inside a catch block; with no active exception the throw would terminate the program.
        throw;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace rawscribe
