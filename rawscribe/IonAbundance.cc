// The ion-abundance criteria of the tuning compounds BFB and DFTPP, with
// the adjustment of the ions' intensity scale codes.
#include <span>
#include <vector>

#include "rawscribe/CalArrays.h"
#include "rawscribe/Calibration.h"

namespace {

constexpr double kUntested = -1;

// One criterion: the ratio of ion to reference ion (positions in the
// compound's reference ion list) must lie in [minimum, maximum]; a bound of
// -1 is not tested.
struct Criterion {
    int reference, ion;
    double minimum, maximum;
};

// BFB ions 50, 75, 95, 96, 173, 174, 175, 176, 177 at positions 0 to 8.
constexpr Criterion kBfb[] = {
    {2, 0, 0.15, 0.4},  {2, 1, 0.3, 0.85},  {2, 3, 0.05, 0.09},  {2, 5, 0.5, 0.99},
    {5, 4, kUntested, 0.199}, {5, 6, 0.05, 0.09}, {5, 7, 0.95, 1.01}, {7, 8, 0.05, 0.09},
};
// DFTPP ions 51, 68, 69, 70, 127, 197, 198, 199, 275, 365, 441, 442, 443 at
// positions 0 to 12.
constexpr Criterion kDftpp[] = {
    {6, 0, 0.3, 0.6},         {6, 4, 0.25, 0.75},       {6, 5, kUntested, 0.099}, {6, 7, 0.05, 0.09},
    {6, 8, 0.1, 0.3},         {6, 9, 0.0076, kUntested}, {6, 11, 0.4, 1.1},       {2, 1, kUntested, 0.019},
    {2, 3, kUntested, 0.019}, {11, 12, 0.15, 0.24},     {12, 10, kUntested, 0.99},
};

struct Context {
    std::vector<rawscribe::Peak> raw;
    std::vector<int32_t> match;
    std::vector<int32_t> codes;
};

// The scaled intensity of the ion at position p; false when it has no
// matched raw peak.
bool scaled(const Context& c, int p, double& value) {
    const int32_t r = c.match[static_cast<size_t>(p)];
    if (r < 0 || r >= static_cast<int32_t>(c.raw.size())) return false;
    value = c.codes[static_cast<size_t>(p)] / 255.0 * c.raw[static_cast<size_t>(r)].intensity;
    return true;
}

HRESULT test(Context& c, const Criterion& k, bool adjust) {
    double ref = 0, ion = 0;
    if (!scaled(c, k.reference, ref) || !scaled(c, k.ion, ion)) return E_FAIL;
    if (ref <= 0) return E_FAIL;
    const double ratio = ion / ref;
    if (k.minimum != kUntested && ratio < k.minimum) {
        int32_t& code = c.codes[static_cast<size_t>(k.reference)];
        if (adjust && code > 1) {
            --code;
            return RAWSCRIBE_ABUNDANCE_RETRY;
        }
        return E_FAIL;
    }
    if (k.maximum != kUntested && ratio > k.maximum) {
        int32_t& code = c.codes[static_cast<size_t>(k.ion)];
        if (adjust && code > 1) {
            --code;
            return RAWSCRIBE_ABUNDANCE_RETRY;
        }
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

extern "C" HRESULT CheckIonAbundanceCriteria(int32_t kind, int32_t adjust, SAFEARRAY* reference, SAFEARRAY* raw,
                                             SAFEARRAY* matches, SAFEARRAY** codes) {
    if (!codes) return E_POINTER;
    try {
        Context c;
        std::vector<rawscribe::Peak> ref;
        if (!rawscribe::readPeaks(reference, ref) || !rawscribe::readPeaks(raw, c.raw) ||
            !rawscribe::readInts(matches, c.match))
            return E_FAIL;
        c.codes.assign(c.match.size(), 255);
        std::span<const Criterion> criteria;
        size_t ions = 0;
        if (kind == IONCHECK_BFB) {
            criteria = kBfb;
            ions = 9;
        } else if (kind == IONCHECK_DFTPP) {
            criteria = kDftpp;
            ions = 13;
        }
        HRESULT result = E_FAIL;
        // A match array shorter than the compound's ion list cannot be tested.
        if (!criteria.empty() && c.match.size() >= ions) {
            for (;;) {
                result = S_OK;
                for (const Criterion& k : criteria) {
                    result = test(c, k, adjust != 0);
                    if (result != S_OK) break;
                }
                if (result != RAWSCRIBE_ABUNDANCE_RETRY) break;
            }
        }
        HRESULT hr = rawscribe::putInts(codes, c.codes);
        if (FAILED(hr)) return hr;
        return result == S_OK ? S_OK : E_FAIL;
    } catch (...) {
        return rawscribe::resultOfException();
    }
}
