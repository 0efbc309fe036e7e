#include "corekit/PeakDetect.h"

// The sums over the samples of a peak are vectorised only with the full cost
// model; at -O2 the compiler would try just the cheapest loops.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#include <cmath>
#include <cstring>
#include <limits>

#include "corekit/MSStrings.h"
#include "corekit/PeakDetectScan.h"
#include "platform/base/cnum.h"

namespace {

using namespace zx::peakscan;

constexpr float kAreaFactor = 0.02986f;

// Weighted sums of up to 2^16 samples fit in 64 bits: sum k x < 2^16 2^16 2^32 / 2.
constexpr DWORD kChunk = 1u << 16;

// Gamma function routines: iteration limit and relative accuracy.
constexpr int kMaxIterations = 100;
constexpr double kEpsilon = 3.0e-7;

// A noise figure or multiplier that is negative, NaN or infinite counts as 0.
float usableFactor(float v)
{
    return (std::isfinite(v) && v > 0.0f) ? v : 0.0f;
}

// Float to unsigned, truncated toward zero and saturated at the ends.
DWORD toUnsigned(double v)
{
    if (!(v > 0.0))
        return 0;
    if (v >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<DWORD>(v);
}

// 128-bit sums to double without a library call.
ZX_INLINE double toDouble(unsigned __int128 v)
{
    return double(uint64_t(v >> 64)) * 18446744073709551616.0 + double(uint64_t(v));
}

// Sums over a run of samples, exact: their sum, their sum weighted by the
// distance from the first sample of the run, and the highest sample. The
// loops run in chunks whose weighted sums fit in 64 bits.
struct RunSums {
    uint64_t sum = 0;
    unsigned __int128 byIndex = 0;
    DWORD max = 0;
};

ZX_INLINE RunSums runSums(const DWORD* p, DWORD n)
{
    RunSums r;
    for (uint64_t c0 = 0; c0 < n; c0 += kChunk) {
        const DWORD len = DWORD(n - c0 > kChunk ? kChunk : n - c0);
        const DWORD* q = p + c0;
        uint64_t sum = 0, byIndex = 0;
        DWORD max = 0;
        for (DWORD k = 0; k < len; ++k) {
            sum += q[k];
            byIndex += uint64_t(k) * q[k];
            max = q[k] > max ? q[k] : max;
        }
        r.sum += sum;
        r.byIndex += byIndex + (unsigned __int128)c0 * sum;
        r.max = max > r.max ? max : r.max;
    }
    return r;
}

// Over a run of samples: the number at or above half, and the number, sum
// and sum weighted by the distance from the first sample of those at or above
// tenth (tenth <= half).
struct WidthSums {
    DWORD halfCount = 0;
    DWORD tenthCount = 0;
    uint64_t tenthSum = 0;
    unsigned __int128 tenthByIndex = 0;
};

ZX_INLINE WidthSums widthSums(const DWORD* p, DWORD n, DWORD half, DWORD tenth)
{
    WidthSums r;
    for (uint64_t c0 = 0; c0 < n; c0 += kChunk) {
        const DWORD len = DWORD(n - c0 > kChunk ? kChunk : n - c0);
        const DWORD* q = p + c0;
        DWORD halfCount = 0, tenthCount = 0;
        uint64_t sum = 0, byIndex = 0;
        for (DWORD k = 0; k < len; ++k) {
            const DWORD take = q[k] >= tenth ? 0xFFFFFFFFu : 0u;
            const DWORD x = q[k] & take;
            halfCount += q[k] >= half ? 1u : 0u;
            tenthCount += take & 1u;
            sum += x;
            byIndex += uint64_t(k) * x;
        }
        r.halfCount += halfCount;
        r.tenthCount += tenthCount;
        r.tenthSum += sum;
        r.tenthByIndex += byIndex + (unsigned __int128)c0 * sum;
    }
    return r;
}

// The samples at or above thr weighted by their rank among them (0 for the
// first one taken).
ZX_INLINE unsigned __int128 byRankAtOrAbove(const DWORD* p, DWORD n, DWORD thr)
{
    unsigned __int128 r = 0;
    uint64_t rank = 0;
    for (DWORD k = 0; k < n; ++k) {
        if (p[k] >= thr) {
            r += (unsigned __int128)rank * p[k];
            ++rank;
        }
    }
    return r;
}

// The samples of a scan and the masses of their indices.
struct Scan {
    const DWORD* s;
    DWORD n;
    float fStartMass;
    float fMassStep;
    float massOf(float index) const { return index * fMassStep + fStartMass; }
};

// The widths of a record whose apex intensity is set: over the interior
// samples of the run, the number at or above half height and the first of
// them; the number of those at or above a tenth of the height, the first and
// the sum of them, their sum weighted by the index (for the centroid) and by
// their rank (for the sum of running sums, which is n S - sum of (rank - 1)
// x). The samples at or above a tenth lie between the first and the last of
// them; when none between is lower, the rank follows from the index.
ZX_INLINE void widthsOf(const Scan& scan, CPeakDetect::tagPeak& peak, DWORD start, DWORD end)
{
    const DWORD* s = scan.s;
    const double apex = peak.fApexIntensity;
    const DWORD tenth = toUnsigned(apex / 10.0);
    const DWORD half = toUnsigned(apex * 0.5);

    int64_t halfFirst = -1, tenthFirst = -1;
    const DWORD base = start + 1;
    WidthSums w;
    if (end > base) {
        w = widthSums(s + base, end - base, half, tenth);
        if (w.halfCount > 0)
            halfFirst = firstAtOrAbove(s, base, end, half);
    }
    if (w.tenthCount > 0) {
        const DWORD first = firstAtOrAbove(s, base, end, tenth);
        const DWORD last = lastAtOrAbove(s, first, end, tenth);
        tenthFirst = first;
        const DWORD span = last - first + 1;
        // Weighted from the first of them rather than from the first interior sample.
        const unsigned __int128 byIndex = w.tenthByIndex - (unsigned __int128)(first - base) * w.tenthSum;
        const unsigned __int128 byRank = w.tenthCount == span ? byIndex : byRankAtOrAbove(s + first, span, tenth);
        const double dSum = static_cast<double>(w.tenthSum);
        peak.fTenthSum = static_cast<float>(dSum);
        peak.fTenthRunningSum = static_cast<float>(double(w.tenthCount) * dSum - toDouble(byRank));
        peak.fTenthCentroidIndex = static_cast<float>(
            w.tenthSum > 0 ? double(first) + toDouble(byIndex) / dSum : (double(first) + double(last)) / 2);
    }

    peak.fHalfStartIndex = static_cast<float>(halfFirst);
    peak.fHalfEndIndex = static_cast<float>(halfFirst + w.halfCount);
    peak.fTenthStartIndex = static_cast<float>(tenthFirst);
    peak.fTenthEndIndex = static_cast<float>(tenthFirst + w.tenthCount);
    peak.fTenthCount = static_cast<float>(w.tenthCount);
    peak.fTenthCentroidMass = scan.massOf(peak.fTenthCentroidIndex);
    peak.fTenthStartMass = scan.massOf(peak.fTenthStartIndex);
    peak.fTenthEndMass = scan.massOf(peak.fTenthEndIndex);
    peak.fHalfStartMass = scan.massOf(peak.fHalfStartIndex);
    peak.fHalfEndMass = scan.massOf(peak.fHalfEndIndex);
}

// Fills the record of the run [start, end] and answers its apex intensity.
// The centroid is the intensity-weighted mean index: start + W / S with W
// the intensities weighted by their distance from the start; the sum of
// running sums that the record carries is (count) S - W.
ZX_INLINE DWORD analyseRun(const Scan& scan, CPeakDetect::tagPeak& peak, DWORD start, DWORD end)
{
    const DWORD* s = scan.s;
    const DWORD* p = s + start;
    const DWORD n = end - start + 1;
    const RunSums sums = runSums(p, n);
    const DWORD apex = sums.max;
    const DWORD apexIndex = firstAtOrAbove(s, start, end + 1, apex);
    const double dSum = static_cast<double>(sums.sum);
    const double dWeighted = toDouble(sums.byIndex);

    peak.fPointCount = static_cast<float>(n);
    peak.fStartIndex = static_cast<float>(start);
    peak.fEndIndex = static_cast<float>(end);
    peak.fStartMass = scan.massOf(peak.fStartIndex);
    peak.fEndMass = scan.massOf(peak.fEndIndex);
    peak.fStartIntensity = static_cast<float>(s[start]);
    peak.fEndIntensity = static_cast<float>(s[end]);
    peak.fApexIndex = static_cast<float>(apexIndex);
    peak.fApexIntensity = static_cast<float>(apex);
    peak.fApexMass = scan.massOf(peak.fApexIndex);
    peak.fSum = static_cast<float>(dSum);
    peak.fRunningSum = static_cast<float>(double(n) * dSum - dWeighted);
    peak.fCentroidIndex = static_cast<float>(
        sums.sum > 0 ? double(start) + dWeighted / dSum : (double(start) + double(end)) / 2);
    peak.fCentroidMass = scan.massOf(peak.fCentroidIndex);
    peak.fArea = peak.fSum * kAreaFactor;

    widthsOf(scan, peak, start, end);
    return apex;
}

// analyseRun for a run of one or two samples (most runs of a noisy
// spectrum): no interior samples, so no widths; the same record, written
// without the passes over the run.
ZX_INLINE DWORD analyseShortRun(const Scan& scan, CPeakDetect::tagPeak& peak, DWORD start, DWORD end)
{
    const DWORD* s = scan.s;
    const DWORD first = s[start];
    const DWORD last = s[end];
    const bool two = end != start;
    const DWORD apex = first >= last ? first : last;
    const DWORD apexIndex = first >= last ? start : end;
    const uint64_t sum = uint64_t(first) + (two ? last : 0u);
    const double dSum = static_cast<double>(sum);
    const double dWeighted = two ? static_cast<double>(last) : 0.0;
    const double n = two ? 2.0 : 1.0;

    peak.fPointCount = static_cast<float>(n);
    peak.fStartIndex = static_cast<float>(start);
    peak.fEndIndex = static_cast<float>(end);
    peak.fStartMass = scan.massOf(peak.fStartIndex);
    peak.fEndMass = scan.massOf(peak.fEndIndex);
    peak.fStartIntensity = static_cast<float>(first);
    peak.fEndIntensity = static_cast<float>(last);
    peak.fApexIndex = static_cast<float>(apexIndex);
    peak.fApexIntensity = static_cast<float>(apex);
    peak.fApexMass = scan.massOf(peak.fApexIndex);
    peak.fSum = static_cast<float>(dSum);
    peak.fRunningSum = static_cast<float>(n * dSum - dWeighted);
    peak.fCentroidIndex = static_cast<float>(
        sum > 0 ? double(start) + dWeighted / dSum : (double(start) + double(end)) / 2);
    peak.fCentroidMass = scan.massOf(peak.fCentroidIndex);
    peak.fArea = peak.fSum * kAreaFactor;

    peak.fHalfStartIndex = -1.0f;
    peak.fHalfEndIndex = -1.0f;
    peak.fTenthStartIndex = -1.0f;
    peak.fTenthEndIndex = -1.0f;
    peak.fTenthCount = 0.0f;
    peak.fTenthCentroidMass = scan.massOf(peak.fTenthCentroidIndex);
    const float none = scan.massOf(-1.0f);
    peak.fTenthStartMass = none;
    peak.fTenthEndMass = none;
    peak.fHalfStartMass = none;
    peak.fHalfEndMass = none;
    return apex;
}

ZX_VECTOR_PASS void detectRuns(const Scan& scan, DWORD thr, std::vector<CPeakDetect::tagPeak>& peaks,
                               DWORD& dwMostIntense, DWORD& dwWidest)
{
    const DWORD* s = scan.s;
    const DWORD n = scan.n;
    DWORD bestApex = 0;
    DWORD bestCount = 0;
    DWORD i = 0;
    while (i < n) {
        const DWORD start = findAtOrAbove(s, i, n, thr);
        if (start >= n)
            break;
        // Noise crossing the threshold mostly ends at the next sample or
        // the one after.
        if (start + 1 >= n || s[start + 1] < thr)
            i = start + 1;
        else if (start + 2 >= n || s[start + 2] < thr)
            i = start + 2;
        else
            i = findBelow(s, start + 3, n, thr);
        const DWORD end = i - 1;

        const DWORD position = static_cast<DWORD>(peaks.size());
        const DWORD count = end - start + 1;
        CPeakDetect::tagPeak& peak = peaks.emplace_back();
        const DWORD apex = count <= 2 ? analyseShortRun(scan, peak, start, end) : analyseRun(scan, peak, start, end);
        if (apex > bestApex) {
            bestApex = apex;
            dwMostIntense = position;
        }
        if (count > bestCount) {
            bestCount = count;
            dwWidest = position;
        }
    }
}

// Reads a record's index field as a sample index within [0, count).
bool indexOf(float f, DWORD count, DWORD& index)
{
    if (!(f >= 0.0f) || !(f < static_cast<float>(count)) || f != std::floor(f))
        return false;
    index = static_cast<DWORD>(f);
    return index < count;
}

}  // namespace

ZX_VECTOR_PASS DWORD zx::peakscan::nextAtOrAbove(const DWORD* s, DWORD i, DWORD n, DWORD thr)
{
    return findAtOrAbove(s, i, n, thr);
}

CPeakDetect::CPeakDetect(DWORD dwMassLimit, float fStartMass, float fMassRange, DWORD dwSamplesPerMassUnit,
                         DWORD dwBaseline, float fNoise)
    : m_dwMassLimit(dwMassLimit),
      m_fStartMass(fStartMass),
      m_fMassRange(fMassRange),
      m_fMassStep(0),
      m_dwSamplesPerMassUnit(dwSamplesPerMassUnit),
      m_dwCount(0),
      m_dwBaseline(dwBaseline),
      m_fNoise(usableFactor(fNoise)),
      m_dwDerivativeThreshold(0),
      m_dwSignalThreshold(0),
      m_dwHeightThreshold(0)
{
}

CPeakDetect::CPeakDetect(DWORD dwMassLimit, const DWORD* pData, DWORD dwBufferWords, DWORD dwCount,
                         float fStartMass, float fMassRange, DWORD dwSamplesPerMassUnit,
                         DWORD dwBaseline, float fNoise, float fNoiseMultiplier, bool bPacked)
    : CPeakDetect(dwMassLimit, fStartMass, fMassRange, dwSamplesPerMassUnit, dwBaseline, fNoise)
{
    if (dwCount < 5)
        throw NotEnoughSamplesException();
    // The samples must all be in the caller's buffer (packed data carry a
    // leading word).
    const uint64_t needed = uint64_t(dwCount) + (bPacked ? 1 : 0);
    if (pData == nullptr || dwBufferWords < needed)
        throw NotEnoughSamplesException();

    m_fMassStep = fMassRange / static_cast<float>(dwCount);
    // Copied straight in (no zero fill first: a profile scan is half a
    // megabyte and this runs for every uploaded scan).
    if (bPacked) {
        m_samples.reserve(dwCount);
        for (DWORD i = 0; i < dwCount; ++i)
            m_samples.push_back(pData[i + 1] & 0x0FFFFFFFu);
    } else {
        m_samples.assign(pData, pData + dwCount);
    }
    m_dwCount = dwCount;
    SetThresholds(fNoiseMultiplier);
}

CPeakDetect::CPeakDetect(DWORD dwMassLimit, std::vector<DWORD>&& samples, float fStartMass, float fMassRange,
                         DWORD dwSamplesPerMassUnit, DWORD dwBaseline, float fNoise, float fNoiseMultiplier)
    : CPeakDetect(dwMassLimit, fStartMass, fMassRange, dwSamplesPerMassUnit, dwBaseline, fNoise)
{
    if (samples.size() < 5 || samples.size() > 0xFFFFFFFFu)
        throw NotEnoughSamplesException();
    const DWORD dwCount = static_cast<DWORD>(samples.size());
    m_fMassStep = fMassRange / static_cast<float>(dwCount);
    m_samples = std::move(samples);
    m_dwCount = dwCount;
    SetThresholds(fNoiseMultiplier);
}

std::vector<DWORD> CPeakDetect::TakeSamples()
{
    m_dwCount = 0;
    return std::move(m_samples);
}

void CPeakDetect::SetThresholds(float fNoiseMultiplier)
{
    const float product = m_fNoise * usableFactor(fNoiseMultiplier);
    m_dwDerivativeThreshold = product >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<DWORD>(product);
    const uint64_t signal = uint64_t(m_dwBaseline) + m_dwDerivativeThreshold;
    m_dwSignalThreshold = signal > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(signal);
    m_dwHeightThreshold = m_dwDerivativeThreshold;
}

CPeakDetect::~CPeakDetect()
{
    m_samples.clear();
    m_dwCount = 0;
}

DWORD CPeakDetect::DetectSignal(std::vector<tagPeak>& peaks, DWORD& dwMostIntense,
                                DWORD& dwWidest) const
{
    dwMostIntense = 0;
    dwWidest = 0;
    peaks.clear();
    const Scan scan{m_samples.data(), m_dwCount, m_fStartMass, m_fMassStep};
    detectRuns(scan, m_dwSignalThreshold, peaks, dwMostIntense, dwWidest);
    return static_cast<DWORD>(peaks.size());
}

// The run that a record's start and end indices name, when they lie within
// the samples.
bool CPeakDetect::RunOf(const tagPeak& peak, DWORD& start, DWORD& end) const
{
    return indexOf(peak.fStartIndex, m_dwCount, start) && indexOf(peak.fEndIndex, m_dwCount, end) && start <= end;
}

bool CPeakDetect::AnalysePeak(tagPeak& peak) const
{
    DWORD start = 0, end = 0;
    if (!RunOf(peak, start, end))
        return false;
    analyseRun(Scan{m_samples.data(), m_dwCount, m_fStartMass, m_fMassStep}, peak, start, end);
    return true;
}

bool CPeakDetect::PeakWidths(tagPeak& peak) const
{
    DWORD start = 0, end = 0;
    if (!RunOf(peak, start, end))
        return false;
    widthsOf(Scan{m_samples.data(), m_dwCount, m_fStartMass, m_fMassStep}, peak, start, end);
    return true;
}

// ---------------------------------------------------------------------------
// Straight-line fit

bool CPeakDetect::LinearFit(const float x[], const float y[], const float sig[], int n,
                            bool bUseSigmas, float& a, float& b, float& sigA, float& sigB,
                            float& chi2, float& q)
{
    a = b = sigA = sigB = chi2 = q = 0.0f;
    if (x == nullptr || y == nullptr || n < 3 || (bUseSigmas && sig == nullptr))
        return false;
    bool varies = false;
    for (int i = 1; i < n; ++i)
        varies = varies || x[i] != x[0];
    if (!varies)
        return false;

    float ss = 0.0f, sx = 0.0f, sy = 0.0f;
    if (bUseSigmas) {
        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(sig[i]) || !(sig[i] > 0.0f))
                return false;
            const float wt = 1.0f / Sqr(sig[i]);
            ss += wt;
            sx += x[i] * wt;
            sy += y[i] * wt;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            sx += x[i];
            sy += y[i];
        }
        ss = static_cast<float>(n);
    }
    const float meanX = sx / ss;

    float stt = 0.0f, slope = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (bUseSigmas) {
            const float t = (x[i] - meanX) / sig[i];
            stt += t * t;
            slope += t * y[i] / sig[i];
        } else {
            const float t = x[i] - meanX;
            stt += t * t;
            slope += t * y[i];
        }
    }
    if (!(stt > 0.0f) || !std::isfinite(stt))
        return false;

    b = slope / stt;
    a = (sy - sx * b) / ss;
    sigA = static_cast<float>(std::sqrt(double((1.0f + sx * sx / (ss * stt)) / ss)));
    sigB = static_cast<float>(std::sqrt(double(1.0f / stt)));

    float c2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float r = y[i] - a - b * x[i];
        c2 += bUseSigmas ? Sqr(r / sig[i]) : Sqr(r);
    }
    chi2 = c2;
    if (bUseSigmas) {
        q = GammaQ(0.5f * static_cast<float>(n - 2), 0.5f * chi2);
    } else {
        q = 1.0f;
        const float spread = static_cast<float>(std::sqrt(double(chi2 / static_cast<float>(n - 2))));
        sigA *= spread;
        sigB *= spread;
    }
    return true;
}

void CPeakDetect::TestLinearFit()
{
    const float x[5] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f};
    const float y[5] = {14261.0f, 14281.0f, 14300.0f, 14321.0f, 14343.0f};
    const float sig[5] = {0.1f, 0.05f, 0.11f, 0.15f, 0.1f};
    float a, b, sigA, sigB, chi2, q;
    LinearFit(x, y, sig, 5, true, a, b, sigA, sigB, chi2, q);
    WriteLogFile(zx::cformat("a = %.3f, b = %.3f\n Sigma a = %3f, Sigma b = %3f, Chi Squared = %3f, Q = %3f, ",
                             a, b, sigA, sigB, chi2, q));
}

// ---------------------------------------------------------------------------
// Incomplete gamma function
//
// Q(a, x) = Γ(a, x) / Γ(a) = 1 - P(a, x). Below x = a + 1 the series of P
// converges fast, above it the continued fraction of Q does. The arithmetic
// runs in double; the interface is float.

float CPeakDetect::GammaQ(float a, float x)
{
    if (!(x >= 0.0f) || !(a > 0.0f))
        throw InvalidArgumentsToGammaQFunctionException();
    float result = 0.0f, lnGamma = 0.0f;
    if (x < a + 1.0f) {
        GSer(result, a, x, lnGamma);
        return 1.0f - result;
    }
    GCf(result, a, x, lnGamma);
    return result;
}

// P(a, x) = e^-x x^a / Γ(a) · Σ_{n>=0} x^n / (a (a+1) ... (a+n)).
void CPeakDetect::GSer(float& result, float a, float x, float& lnGamma)
{
    lnGamma = GamLn(a);
    if (x <= 0.0f) {
        if (x < 0.0f)
            throw XLessThan0InGSerFunctionException();
        result = 0.0f;
        return;
    }
    const double da = a, dx = x;
    double denominator = da;
    double term = 1.0 / da;
    double sum = term;
    for (int n = 1; n <= kMaxIterations; ++n) {
        denominator += 1.0;
        term *= dx / denominator;
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * kEpsilon) {
            result = static_cast<float>(sum * std::exp(-dx + da * std::log(dx) - double(lnGamma)));
            return;
        }
    }
    throw MaxIterationsTooSmallInGSerFunctionException();
}

// Q(a, x) = e^-x x^a / Γ(a) · 1/(x+ (1-a)/(1+ 1/(x+ (2-a)/(1+ 2/(x+ ...))))),
// evaluated by the three-term recurrence of its convergents A_k / B_k
// (A_k = b_k A_{k-1} + a_k A_{k-2}, the same for B), rescaled at every step
// so that the numbers stay in range.
void CPeakDetect::GCf(float& result, float a, float x, float& lnGamma)
{
    lnGamma = GamLn(a);
    const double da = a, dx = x;
    // After the first link 1/x: A_0 = 0, A_1 = 1; B_0 = 1, B_1 = x.
    double aPrev = 0.0, aCur = 1.0;
    double bPrev = 1.0, bCur = dx;
    double previous = 0.0;
    for (int n = 1; n <= kMaxIterations; ++n) {
        const double dn = n;
        // Link (n - a) / 1.
        double aNext = aCur + (dn - da) * aPrev;
        double bNext = bCur + (dn - da) * bPrev;
        aPrev = aCur, bPrev = bCur, aCur = aNext, bCur = bNext;
        // Link n / x.
        aNext = dx * aCur + dn * aPrev;
        bNext = dx * bCur + dn * bPrev;
        aPrev = aCur, bPrev = bCur, aCur = aNext, bCur = bNext;
        if (bCur != 0.0) {
            const double scale = 1.0 / bCur;
            aPrev *= scale, bPrev *= scale, aCur *= scale, bCur = 1.0;
            const double value = aCur;
            if (std::fabs(value - previous) < std::fabs(value) * kEpsilon) {
                result = static_cast<float>(value * std::exp(-dx + da * std::log(dx) - double(lnGamma)));
                return;
            }
            previous = value;
        }
    }
    throw MaxIterationsTooSmallInGCfFunctionException();
}

// ln Γ(z) for z > 0 by Lanczos' approximation with γ = 5 and six terms:
// Γ(z) ≈ sqrt(2π) (z + 4.5)^(z - 0.5) e^-(z + 4.5) (1 + Σ_k c_k / (z - 1 + k)).
float CPeakDetect::GamLn(float z)
{
    static constexpr double c[6] = {76.18009173, -86.50532033, 24.01409822,
                                    -1.231739516, 0.120858003e-2, -0.536382e-5};
    const double w = double(z) - 1.0;
    const double shifted = w + 5.5;
    double series = 1.0;
    for (int k = 0; k < 6; ++k)
        series += c[k] / (w + double(k + 1));
    return static_cast<float>((w + 0.5) * std::log(shifted) - shifted + std::log(2.50662827465 * series));
}
