#include "corekit/PeakDetect.h"

// The sums over the samples of a peak are vectorised only with the full cost
// model; at -O2 the compiler would try just the cheapest loops.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics start their results from a value left
// undefined on purpose, which its uninitialised-use check takes for a read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "corekit/MSStrings.h"
#include "corekit/PeakDetectScan.h"
#include "platform/base/cnum.h"
#include "platform/base/cpu.h"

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

// The widths of a run, as the record carries them: over its interior
// samples, the number at or above half height and the first of them (-1 when
// none); the number of those at or above a tenth of the height and the first
// of them, their sum and their sums weighted by the distance from that first
// one and by their rank among them.
struct Widths {
    int64_t halfFirst = -1;
    DWORD halfCount = 0;
    int64_t tenthFirst = -1;
    DWORD tenthCount = 0;
    DWORD tenthLast = 0;
    uint64_t tenthSum = 0;
    unsigned __int128 byIndex = 0;
    unsigned __int128 byRank = 0;
};

// Completes a record from its widths.
ZX_INLINE void writeWidths(const Scan& scan, CPeakDetect::tagPeak& peak, const Widths& w)
{
    if (w.tenthCount > 0) {
        const double dSum = static_cast<double>(w.tenthSum);
        peak.fTenthSum = static_cast<float>(dSum);
        peak.fTenthRunningSum = static_cast<float>(double(w.tenthCount) * dSum - toDouble(w.byRank));
        peak.fTenthCentroidIndex = static_cast<float>(
            w.tenthSum > 0 ? double(w.tenthFirst) + toDouble(w.byIndex) / dSum
                           : (double(w.tenthFirst) + double(w.tenthLast)) / 2);
    }
    peak.fHalfStartIndex = static_cast<float>(w.halfFirst);
    peak.fHalfEndIndex = static_cast<float>(w.halfFirst + w.halfCount);
    peak.fTenthStartIndex = static_cast<float>(w.tenthFirst);
    peak.fTenthEndIndex = static_cast<float>(w.tenthFirst + w.tenthCount);
    peak.fTenthCount = static_cast<float>(w.tenthCount);
    peak.fTenthCentroidMass = scan.massOf(peak.fTenthCentroidIndex);
    peak.fTenthStartMass = scan.massOf(peak.fTenthStartIndex);
    peak.fTenthEndMass = scan.massOf(peak.fTenthEndIndex);
    peak.fHalfStartMass = scan.massOf(peak.fHalfStartIndex);
    peak.fHalfEndMass = scan.massOf(peak.fHalfEndIndex);
}

// The height levels of the widths, from the apex intensity of the record.
ZX_INLINE DWORD tenthOf(float apex) { return toUnsigned(double(apex) / 10.0); }
ZX_INLINE DWORD halfOf(float apex) { return toUnsigned(double(apex) * 0.5); }

// The widths of the run [start, end] with the apex intensity given, over
// the interior samples with passes of their own. The samples at or above a
// tenth lie between the first and the last of them; when none between is
// lower, the rank follows from the index.
ZX_INLINE Widths widthsByPasses(const DWORD* s, DWORD start, DWORD end, float apex)
{
    const DWORD tenth = tenthOf(apex);
    const DWORD half = halfOf(apex);
    Widths r;
    const DWORD base = start + 1;
    WidthSums w;
    if (end > base) {
        w = widthSums(s + base, end - base, half, tenth);
        if (w.halfCount > 0)
            r.halfFirst = firstAtOrAbove(s, base, end, half);
    }
    r.halfCount = w.halfCount;
    r.tenthCount = w.tenthCount;
    if (w.tenthCount > 0) {
        const DWORD first = firstAtOrAbove(s, base, end, tenth);
        const DWORD last = lastAtOrAbove(s, first, end, tenth);
        r.tenthFirst = first;
        r.tenthLast = last;
        r.tenthSum = w.tenthSum;
        const DWORD span = last - first + 1;
        // Weighted from the first of them rather than from the first interior sample.
        r.byIndex = w.tenthByIndex - (unsigned __int128)(first - base) * w.tenthSum;
        r.byRank = w.tenthCount == span ? r.byIndex : byRankAtOrAbove(s + first, span, tenth);
    }
    return r;
}

// Fills the record of the run [start, end] from its sums and apex and
// answers the apex intensity. The centroid is the intensity-weighted mean
// index: start + W / S with W the intensities weighted by their distance from
// the start; the sum of running sums that the record carries is (count) S - W.
ZX_INLINE void writeRun(const Scan& scan, CPeakDetect::tagPeak& peak, DWORD start, DWORD end, const RunSums& sums,
                        DWORD apexIndex)
{
    const DWORD* s = scan.s;
    const DWORD n = end - start + 1;
    const DWORD apex = sums.max;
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
}

// The widths of a record whose apex intensity is set.
ZX_INLINE void widthsOf(const Scan& scan, CPeakDetect::tagPeak& peak, DWORD start, DWORD end)
{
    writeWidths(scan, peak, widthsByPasses(scan.s, start, end, peak.fApexIntensity));
}

// Fills the record of the run [start, end] and answers its apex intensity.
ZX_INLINE DWORD analyseRun(const Scan& scan, CPeakDetect::tagPeak& peak, DWORD start, DWORD end)
{
    const RunSums sums = runSums(scan.s + start, end - start + 1);
    writeRun(scan, peak, start, end, sums, firstAtOrAbove(scan.s, start, end + 1, sums.max));
    widthsOf(scan, peak, start, end);
    return sums.max;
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

#if defined(__x86_64__) && defined(__GNUC__)
// ---------------------------------------------------------------------------
// Detection in one pass per run, with AVX2 where the processor has it.
//
// One pass walks a run eight samples at a time until its first sample below
// the threshold, summing as it goes: per lane the sum S, and T, the sum of S
// after every block, so that the samples weighted by their block number are
// m S - T after m blocks (no multiplication). A second pass over the
// interior takes the widths at the tenth and half levels (with the ranks
// among the samples at a tenth only when those are not one stretch). A long
// run mostly has each level in one stretch: its borders are searched for
// from both ends and the stretches checked, and the tenth-level sums are the
// run's less its tails. The records are the same, bit for bit, as the passes
// above write.
#define ZX_AVX2 __attribute__((target("avx2")))
#define ZX_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

ZX_AVX2_INLINE __m256i loadEight(const DWORD* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Bit k set when sample k of v is at or above thr (all of thr's lanes).
ZX_AVX2_INLINE unsigned atOrAboveMask(__m256i v, __m256i thr)
{
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_max_epu32(v, thr), v))));
}

ZX_AVX2_INLINE uint64_t laneSum(__m256i v)
{
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(h)) + uint64_t(_mm_extract_epi64(h, 1));
}

// Whether every sample in [a, b) is at or above thr (true when a >= b).
ZX_AVX2_INLINE bool allAtOrAbove(const DWORD* s, DWORD a, DWORD b, DWORD thr)
{
    if (b <= a || thr == 0)
        return true;
    if (b - a < 8) {
        DWORD m = 0xFFFFFFFFu;
        for (DWORD k = a; k < b; ++k)
            m = s[k] < m ? s[k] : m;
        return m >= thr;
    }
    // Blocks from a, the last one overlapping its neighbour; four at a time
    // into minima of their own.
    __m256i m = loadEight(s + b - 8), m1 = m, m2 = m, m3 = m;
    DWORD k = a;
    for (; b - k > 32; k += 32) {
        m = _mm256_min_epu32(m, loadEight(s + k));
        m1 = _mm256_min_epu32(m1, loadEight(s + k + 8));
        m2 = _mm256_min_epu32(m2, loadEight(s + k + 16));
        m3 = _mm256_min_epu32(m3, loadEight(s + k + 24));
    }
    for (; k + 8 < b; k += 8)
        m = _mm256_min_epu32(m, loadEight(s + k));
    m = _mm256_min_epu32(_mm256_min_epu32(m, m1), _mm256_min_epu32(m2, m3));
    return atOrAboveMask(m, _mm256_set1_epi32(int32_t(thr))) == 0xFFu;
}

// The first sample in [i, n) at or above thr (n when none): the next
// block first (runs of a dense spectrum lie close together), then 64 samples
// at a time by their highest.
ZX_AVX2_INLINE DWORD findStart(const DWORD* s, DWORD i, DWORD n, DWORD thr)
{
    const __m256i vthr = _mm256_set1_epi32(int32_t(thr));
    if (n - i >= 8) {
        const unsigned m = atOrAboveMask(loadEight(s + i), vthr);
        if (m)
            return i + DWORD(__builtin_ctz(m));
        i += 8;
    }
    while (n - i >= 64) {
        const __m256i a = _mm256_max_epu32(loadEight(s + i), loadEight(s + i + 8));
        const __m256i b = _mm256_max_epu32(loadEight(s + i + 16), loadEight(s + i + 24));
        const __m256i c = _mm256_max_epu32(loadEight(s + i + 32), loadEight(s + i + 40));
        const __m256i d = _mm256_max_epu32(loadEight(s + i + 48), loadEight(s + i + 56));
        if (atOrAboveMask(_mm256_max_epu32(_mm256_max_epu32(a, b), _mm256_max_epu32(c, d)), vthr))
            break;
        i += 64;
    }
    for (; n - i >= 8; i += 8) {
        const unsigned m = atOrAboveMask(loadEight(s + i), vthr);
        if (m)
            return i + DWORD(__builtin_ctz(m));
    }
    while (i < n && s[i] < thr)
        ++i;
    return i;
}

// The sums of one stretch of blocks: lanes 0-3 and 4-7 of S and T.
struct BlockSums {
    __m256i s0, s1, t0, t1;
    DWORD blocks;
};

ZX_AVX2_INLINE void clearBlocks(BlockSums& b)
{
    b.s0 = b.s1 = b.t0 = b.t1 = _mm256_setzero_si256();
    b.blocks = 0;
}

ZX_AVX2_INLINE void addBlock(BlockSums& b, __m256i v)
{
    b.s0 = _mm256_add_epi64(b.s0, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)));
    b.s1 = _mm256_add_epi64(b.s1, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    b.t0 = _mm256_add_epi64(b.t0, b.s0);
    b.t1 = _mm256_add_epi64(b.t1, b.s1);
    ++b.blocks;
}

// Adds the stretch's sums, its samples weighted by their distance from
// `first` (the stretch's first sample), to the run's sums (weighted from
// `from`), and starts the stretch afresh.
// k x v for 64-bit lanes v below 2^51 and k at most 2^13.
ZX_AVX2_INLINE __m256i timesSmall(__m256i v, __m256i k)
{
    return _mm256_add_epi64(_mm256_mul_epu32(v, k), _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), k), 32));
}

ZX_AVX2_INLINE void flushBlocks(BlockSums& b, DWORD first, DWORD from, RunSums& r)
{
    // Per lane l: 8 (blocks S - T) + l S, summed over the lanes (the lane
    // sums S stay below 2^13 x 2^32).
    const __m256i m = _mm256_set1_epi64x(int64_t(b.blocks));
    const __m256i w0 = _mm256_add_epi64(
        _mm256_slli_epi64(_mm256_sub_epi64(timesSmall(b.s0, m), b.t0), 3),
        timesSmall(b.s0, _mm256_setr_epi64x(0, 1, 2, 3)));
    const __m256i w1 = _mm256_add_epi64(
        _mm256_slli_epi64(_mm256_sub_epi64(timesSmall(b.s1, m), b.t1), 3),
        timesSmall(b.s1, _mm256_setr_epi64x(4, 5, 6, 7)));
    const uint64_t sum = laneSum(_mm256_add_epi64(b.s0, b.s1));
    const uint64_t byIndex = laneSum(_mm256_add_epi64(w0, w1));
    r.sum += sum;
    r.byIndex += byIndex + (unsigned __int128)(first - from) * sum;
    clearBlocks(b);
}

// The run that starts at `start` (at or above thr) and its sums: answers
// its last sample.
ZX_AVX2_INLINE DWORD sumRun(const DWORD* s, DWORD n, DWORD start, DWORD thr, RunSums& r)
{
    const __m256i vthr = _mm256_set1_epi32(int32_t(thr));
    __m256i vmax = _mm256_setzero_si256();
    BlockSums b;
    clearBlocks(b);
    DWORD first = start;   // of the blocks being summed
    DWORD i = start;
    DWORD end = n - 1;
    bool open = true;
    while (n - i >= 8) {
        if (b.blocks == kChunk / 8) {
            flushBlocks(b, first, start, r);
            first = i;
        }
        // Two blocks at a time while both lie in the run (leaving room in
        // the stretch for the block below).
        while (n - i >= 16 && b.blocks + 3 <= kChunk / 8) {
            const __m256i v0 = loadEight(s + i), v1 = loadEight(s + i + 8);
            if ((atOrAboveMask(v0, vthr) & atOrAboveMask(v1, vthr)) != 0xFFu)
                break;
            addBlock(b, v0);
            addBlock(b, v1);
            vmax = _mm256_max_epu32(vmax, _mm256_max_epu32(v0, v1));
            i += 16;
        }
        if (n - i < 8)
            break;
        __m256i v = loadEight(s + i);
        const unsigned above = atOrAboveMask(v, vthr);
        if (above != 0xFFu) {
            // The run ends in this block: its samples from the first below
            // the threshold on count as 0.
            const unsigned taken = unsigned(__builtin_ctz(~above));
            const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            v = _mm256_and_si256(v, _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(taken)), lanes));
            addBlock(b, v);
            vmax = _mm256_max_epu32(vmax, v);
            end = i + taken - 1;
            open = false;
            break;
        }
        addBlock(b, v);
        vmax = _mm256_max_epu32(vmax, v);
        i += 8;
    }
    flushBlocks(b, first, start, r);
    __m128i m4 = _mm_max_epu32(_mm256_castsi256_si128(vmax), _mm256_extracti128_si256(vmax, 1));
    m4 = _mm_max_epu32(m4, _mm_shuffle_epi32(m4, 0x4E));
    m4 = _mm_max_epu32(m4, _mm_shuffle_epi32(m4, 0xB1));
    r.max = DWORD(_mm_cvtsi128_si32(m4));
    if (open) {
        // The last few samples of the scan, one by one.
        uint64_t sum = 0, byIndex = 0;
        for (; i < n && s[i] >= thr; ++i) {
            sum += s[i];
            byIndex += uint64_t(i - start) * s[i];
            r.max = s[i] > r.max ? s[i] : r.max;
        }
        r.sum += sum;
        r.byIndex += byIndex;
        end = i - 1;
    }
    return end;
}

// The tenth-level sums of a run whose samples at or above a tenth are
// [first, last] whole: the run's sums less those of the samples before and
// after them.
ZX_AVX2_INLINE void tenthFromRun(const DWORD* s, DWORD start, DWORD end, const RunSums& run, Widths& w)
{
    const DWORD first = DWORD(w.tenthFirst), last = w.tenthLast;
    uint64_t sum = run.sum;
    unsigned __int128 byIndex = run.byIndex;   // from start
    if (first > start) {
        const RunSums head = runSums(s + start, first - start);
        sum -= head.sum;
        byIndex -= head.byIndex;
    }
    if (last < end) {
        const RunSums tail = runSums(s + last + 1, end - last);
        sum -= tail.sum;
        byIndex -= tail.byIndex + (unsigned __int128)(last + 1 - start) * tail.sum;
    }
    w.tenthSum = sum;
    w.byIndex = byIndex - (unsigned __int128)(first - start) * sum;
    w.byRank = w.byIndex;
}

// For every mask of eight lanes, the number of set lanes below each lane.
struct RankTable {
    alignas(32) uint32_t before[256][8];
    constexpr RankTable() : before{}
    {
        for (unsigned m = 0; m < 256; ++m)
            for (unsigned l = 1; l < 8; ++l)
                before[m][l] = before[m][l - 1] + ((m >> (l - 1)) & 1u);
    }
};
constexpr RankTable kRanks;

// The widths over the interior [base, end) in one pass. A sample's rank
// among those at or above a tenth is the count before its block plus the
// count before it in the block: summed only with kWithRanks (without, the
// ranks are taken to follow from the index, as they do when the samples at a
// tenth are one stretch).
template <bool kWithRanks>
ZX_AVX2_INLINE Widths widthsInOnePass(const DWORD* s, DWORD base, DWORD end, DWORD half, DWORD tenth)
{
    const __m256i vhalf = _mm256_set1_epi32(int32_t(half));
    const __m256i vtenth = _mm256_set1_epi32(int32_t(tenth));
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    Widths w;
    RunSums sums;   // of the samples at or above a tenth, weighted from base
    BlockSums b;
    clearBlocks(b);
    __m256i r0 = _mm256_setzero_si256(), r1 = _mm256_setzero_si256();
    DWORD first = base;        // of the blocks being summed
    DWORD rankBase = 0;        // samples taken before them
    DWORD halfFirst = 0xFFFFFFFFu, tenthFirst = 0xFFFFFFFFu;
    for (DWORD i = base; i < end; i += 8) {
        __m256i v, geHalf, geTenth;
        if (end - i >= 8) {
            v = loadEight(s + i);
            geHalf = _mm256_cmpeq_epi32(_mm256_max_epu32(v, vhalf), v);
            geTenth = _mm256_cmpeq_epi32(_mm256_max_epu32(v, vtenth), v);
        } else {
            // The last samples; the lanes past the end take no part.
            alignas(32) DWORD last[8] = {};
            for (DWORD k = 0; k < end - i; ++k)
                last[k] = s[i + k];
            v = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
            const __m256i valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(end - i)), lanes);
            geHalf = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(v, vhalf), v), valid);
            geTenth = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(v, vtenth), v), valid);
        }
        const unsigned mHalf = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(geHalf)));
        const unsigned mTenth = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(geTenth)));
        // Firsts and lasts without branches (where the levels are crossed is
        // not to be guessed).
        const DWORD halfHere = mHalf ? i + DWORD(__builtin_ctz(mHalf)) : 0xFFFFFFFFu;
        const DWORD tenthHere = mTenth ? i + DWORD(__builtin_ctz(mTenth)) : 0xFFFFFFFFu;
        halfFirst = halfHere < halfFirst ? halfHere : halfFirst;
        tenthFirst = tenthHere < tenthFirst ? tenthHere : tenthFirst;
        w.tenthLast = mTenth ? i + DWORD(31 - __builtin_clz(mTenth | 1u)) : w.tenthLast;
        w.halfCount += DWORD(__builtin_popcount(mHalf));
        const __m256i x = _mm256_and_si256(v, geTenth);
        if constexpr (kWithRanks) {
            // The rank within the stretch being summed, times the sample.
            const __m256i rank = _mm256_add_epi32(
                _mm256_set1_epi32(int32_t(w.tenthCount - rankBase)),
                _mm256_load_si256(reinterpret_cast<const __m256i*>(kRanks.before[mTenth])));
            r0 = _mm256_add_epi64(r0, _mm256_mul_epu32(rank, x));
            r1 = _mm256_add_epi64(r1, _mm256_mul_epu32(_mm256_srli_epi64(rank, 32), _mm256_srli_epi64(x, 32)));
        }
        w.tenthCount += DWORD(__builtin_popcount(mTenth));
        addBlock(b, x);
        if (b.blocks == kChunk / 8) {
            const uint64_t before = sums.sum;
            flushBlocks(b, first, base, sums);
            if constexpr (kWithRanks) {
                w.byRank += (unsigned __int128)(laneSum(r0) + laneSum(r1)) +
                            (unsigned __int128)rankBase * (sums.sum - before);
                r0 = r1 = _mm256_setzero_si256();
                rankBase = w.tenthCount;
            }
            first = i + 8;
        }
    }
    const uint64_t before = sums.sum;
    flushBlocks(b, first, base, sums);
    if (w.halfCount > 0)
        w.halfFirst = halfFirst;
    if (w.tenthCount > 0) {
        w.tenthFirst = tenthFirst;
        w.tenthSum = sums.sum;
        w.byIndex = sums.byIndex - (unsigned __int128)(DWORD(w.tenthFirst) - base) * sums.sum;
    }
    if constexpr (kWithRanks) {
        // Lane sums of r0 and r1 stay below 2^64: ranks within a stretch
        // are below 2^16.
        w.byRank += (unsigned __int128)laneSum(r0) + laneSum(r1) + (unsigned __int128)rankBase * (sums.sum - before);
    } else {
        w.byRank = w.byIndex;
    }
    return w;
}

// The widths in one pass, and a second with the ranks when the samples at a
// tenth are not one stretch.
ZX_AVX2_INLINE Widths widthsByOnePass(const DWORD* s, DWORD base, DWORD end, DWORD half, DWORD tenth)
{
    const Widths w = widthsInOnePass<false>(s, base, end, half, tenth);
    if (w.tenthCount > 0 && w.tenthCount != w.tenthLast - DWORD(w.tenthFirst) + 1)
        return widthsInOnePass<true>(s, base, end, half, tenth);
    return w;
}

// The widths of the run [start, end] (three or more samples) with the
// apex intensity given. A long run mostly has its samples at a tenth and at
// half height in one stretch each: their borders are searched for from both
// ends and the stretches checked, and the sums are the run's less its tails.
// Short runs, and runs whose levels have gaps, take one pass.
constexpr DWORD kLongRun = 512;

ZX_AVX2_INLINE Widths widthsOfRun(const DWORD* s, DWORD start, DWORD end, float apex, const RunSums& run)
{
    const DWORD tenth = tenthOf(apex);
    const DWORD half = halfOf(apex);
    const DWORD base = start + 1;
    if (end - start < kLongRun)
        return widthsByOnePass(s, base, end, half, tenth);
    Widths w;
    const DWORD tFirst = firstAtOrAbove(s, base, end, tenth);
    if (tFirst >= end)
        return w;   // none at a tenth, so none at half (half >= tenth)
    const DWORD tLast = lastAtOrAbove(s, tFirst, end, tenth);
    const DWORD hFirst = firstAtOrAbove(s, tFirst, tLast + 1, half);
    bool whole;
    if (hFirst > tLast) {
        whole = allAtOrAbove(s, tFirst, tLast + 1, tenth);
    } else {
        const DWORD hLast = lastAtOrAbove(s, hFirst, tLast + 1, half);
        whole = allAtOrAbove(s, tFirst, hFirst, tenth) && allAtOrAbove(s, hFirst, hLast + 1, half) &&
                allAtOrAbove(s, hLast + 1, tLast + 1, tenth);
        w.halfFirst = hFirst;
        w.halfCount = hLast - hFirst + 1;
    }
    if (!whole)
        return widthsByOnePass(s, base, end, half, tenth);
    w.tenthFirst = tFirst;
    w.tenthLast = tLast;
    w.tenthCount = tLast - tFirst + 1;
    tenthFromRun(s, start, end, run, w);
    return w;
}

ZX_AVX2 void detectRunsAvx2(const Scan& scan, DWORD thr, std::vector<CPeakDetect::tagPeak>& peaks,
                            DWORD& dwMostIntense, DWORD& dwWidest)
{
    const DWORD* s = scan.s;
    const DWORD n = scan.n;
    DWORD bestApex = 0;
    DWORD bestCount = 0;
    DWORD i = 0;
    while (i < n) {
        const DWORD start = findStart(s, i, n, thr);
        if (start >= n)
            break;
        const DWORD position = static_cast<DWORD>(peaks.size());
        CPeakDetect::tagPeak& peak = peaks.emplace_back();
        DWORD apex, end;
        // Noise crossing the threshold mostly ends at the next sample or
        // the one after.
        if (start + 1 >= n || s[start + 1] < thr) {
            end = start;
            apex = analyseShortRun(scan, peak, start, end);
        } else if (start + 2 >= n || s[start + 2] < thr) {
            end = start + 1;
            apex = analyseShortRun(scan, peak, start, end);
        } else {
            RunSums sums;
            end = sumRun(s, n, start, thr, sums);
            apex = sums.max;
            writeRun(scan, peak, start, end, sums, firstAtOrAbove(s, start, end + 1, apex));
            writeWidths(scan, peak, widthsOfRun(s, start, end, peak.fApexIntensity, sums));
        }
        i = end + 1;
        const DWORD count = end - start + 1;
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

#define ZX_HAVE_AVX2_DETECTION 1
#endif

// Everything the record of a run of at most kChunk samples is made of (its
// weighted sums fit in 64 bits): the run's sums weighted from its start, its
// highest sample and the first of it, and its widths with the tenth-level sums
// weighted from the first sample at a tenth.
struct RunFigures {
    DWORD start = 0, end = 0;
    DWORD apex = 0, apexIndex = 0;
    uint64_t sum = 0, byIndex = 0;
    int64_t halfFirst = -1;
    DWORD halfCount = 0;
    int64_t tenthFirst = -1;
    DWORD tenthCount = 0, tenthLast = 0;
    uint64_t tenthSum = 0, tenthByIndex = 0, tenthByRank = 0;
};

// The widths of a run from the bits of its interior samples at or above half
// and a tenth (bit k for sample start + k), the tenth-level sums weighted from
// the start given (0 without samples at a tenth). Every width field is set.
template <class Rank>
ZX_INLINE void widthsFromBits(RunFigures& f, uint64_t halfBits, uint64_t tenthBits, uint64_t tenthSum,
                              uint64_t tenthByStart, const Rank& byRank)
{
    f.halfCount = DWORD(__builtin_popcountll(halfBits));
    f.halfFirst = halfBits ? int64_t(f.start) + __builtin_ctzll(halfBits) : -1;
    f.tenthCount = DWORD(__builtin_popcountll(tenthBits));
    const bool any = tenthBits != 0;
    const DWORD first = any ? DWORD(__builtin_ctzll(tenthBits)) : 0;   // from the start
    const DWORD last = DWORD(63 - __builtin_clzll(tenthBits | 1));
    const DWORD span = any ? last - first + 1 : 0;
    f.tenthFirst = any ? int64_t(f.start) + first : -1;
    f.tenthLast = f.start + last;
    f.tenthSum = tenthSum;
    f.tenthByIndex = tenthByStart - uint64_t(first) * tenthSum;
    // The ranks follow from the index when the samples at a tenth are one stretch.
    f.tenthByRank = f.tenthCount == span ? f.tenthByIndex : byRank(f.start + first, span);
}

// The levels of the widths as whole numbers: the apex intensity as a float,
// halved and divided by ten, truncated (what halfOf and tenthOf answer: a
// float of a 32-bit number is a whole number of at most 2^32, and its tenth
// in double never rounds up to the next whole number).
ZX_INLINE DWORD halfLevel(DWORD apex) { return DWORD(uint64_t(static_cast<float>(apex)) >> 1); }
ZX_INLINE DWORD tenthLevel(DWORD apex) { return DWORD(uint64_t(static_cast<float>(apex)) / 10); }

#if defined(__x86_64__) && defined(__GNUC__)
// ---------------------------------------------------------------------------
// Detection with AVX-512 where the processor has it.
//
// A first pass marks every sample at or above the threshold in a bitmap and
// finds the highest sample. The borders of the runs follow from the changes
// in the bitmap, and the runs are taken in batches, each in steps over all of
// its runs: runs of one or two samples, of up to 64 and longer ones apart
// (so that no step branches on the length), first their highest samples,
// then their figures, then their records 16 at a time. The work of
// neighbouring runs overlaps rather than waiting on the long chain of steps
// within one run.
//
// A run of up to 64 samples is loaded into four registers (the lanes past
// its end as 0) and its figures come from them; a run of up to 128 from two
// such blocks, longer ones 64 samples at a time. The sums of a block are
// taken per lane: with x_q the sample of lane l in the q-th 16 of the block,
// A = sum x_q and W = 16 sum q x_q + l A (the block's samples weighted by
// their place in it), summed over the lanes at the end. They fit in 32 bits
// when every sample of the scan is below kNarrowLimit; otherwise they are
// taken on the low and the high 16 bits of the samples apart.
#define ZX_AVX512_TARGET "avx512f,avx512bw,avx512dq,avx512vl,bmi,bmi2,popcnt"
#define ZX_AVX512 __attribute__((target(ZX_AVX512_TARGET)))
#define ZX_AVX512_INLINE __attribute__((target(ZX_AVX512_TARGET), always_inline)) inline

struct Block64 {
    __m512i v[4];
};

// The samples at p of the bits of valid, the others as 0 (and not read).
ZX_AVX512_INLINE Block64 loadBlock(const DWORD* p, uint64_t valid)
{
    Block64 b;
    for (int q = 0; q < 4; ++q)
        b.v[q] = _mm512_maskz_loadu_epi32(__mmask16(valid >> (16 * q)), p + 16 * q);
    return b;
}

// The samples of b at or above thr, among those of mask: as masks of the
// four registers and as bits.
struct Marks {
    __mmask16 m[4];
    uint64_t bits;
};

ZX_AVX512_INLINE Marks atOrAboveMarks(const Block64& b, __m512i thr, uint64_t mask)
{
    Marks k;
    for (int q = 0; q < 4; ++q)
        k.m[q] = _mm512_mask_cmpge_epu32_mask(__mmask16(mask >> (16 * q)), b.v[q], thr);
    k.bits = uint64_t(_cvtmask16_u32(k.m[0])) | uint64_t(_cvtmask16_u32(k.m[1])) << 16 |
             uint64_t(_cvtmask16_u32(k.m[2])) << 32 | uint64_t(_cvtmask16_u32(k.m[3])) << 48;
    return k;
}

ZX_AVX512_INLINE uint64_t atOrAboveBits(const Block64& b, __m512i thr, uint64_t mask)
{
    return atOrAboveMarks(b, thr, mask).bits;
}

ZX_AVX512_INLINE uint64_t equalBits(const Block64& b, __m512i x, uint64_t mask)
{
    __mmask16 m[4];
    for (int q = 0; q < 4; ++q)
        m[q] = _mm512_mask_cmpeq_epu32_mask(__mmask16(mask >> (16 * q)), b.v[q], x);
    return uint64_t(_cvtmask16_u32(m[0])) | uint64_t(_cvtmask16_u32(m[1])) << 16 |
           uint64_t(_cvtmask16_u32(m[2])) << 32 | uint64_t(_cvtmask16_u32(m[3])) << 48;
}

ZX_AVX512_INLINE Block64 onlyMarked(const Block64& b, const Marks& k)
{
    Block64 r;
    for (int q = 0; q < 4; ++q)
        r.v[q] = _mm512_maskz_mov_epi32(k.m[q], b.v[q]);
    return r;
}

ZX_AVX512_INLINE __m512i blockMax(const Block64& b)
{
    return _mm512_max_epu32(_mm512_max_epu32(b.v[0], b.v[1]), _mm512_max_epu32(b.v[2], b.v[3]));
}

// The lane sums A and W of the low or the high 16 bits of a block, or of
// the samples whole when they are all below kNarrowLimit (A then stays below
// 2^26 and W below 2^32 when summed over the lanes).
enum class Part { Low, High, Whole };
constexpr DWORD kNarrowLimit = 1u << 20;

template <Part kPart>
ZX_AVX512_INLINE void laneSums(const Block64& b, __m512i& a, __m512i& w)
{
    __m512i x[4];
    for (int q = 0; q < 4; ++q)
        x[q] = kPart == Part::Whole  ? b.v[q]
               : kPart == Part::High ? _mm512_srli_epi32(b.v[q], 16)
                                     : _mm512_and_si512(b.v[q], _mm512_set1_epi32(0xFFFF));
    const __m512i c2 = _mm512_add_epi32(x[2], x[3]);
    const __m512i c1 = _mm512_add_epi32(x[1], c2);
    a = _mm512_add_epi32(x[0], c1);
    const __m512i byBlock = _mm512_add_epi32(_mm512_add_epi32(c1, c2), x[3]);   // x1 + 2 x2 + 3 x3
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    w = _mm512_add_epi32(_mm512_slli_epi32(byBlock, 4), _mm512_mullo_epi32(a, lanes));
}

// Per lane of every 128 bits, lane k the sum of the four lanes of x[k] there.
ZX_AVX512_INLINE __m512i sumsOfFour(const __m512i x[4])
{
    const __m512i t0 = _mm512_add_epi32(_mm512_unpacklo_epi32(x[0], x[1]), _mm512_unpackhi_epi32(x[0], x[1]));
    const __m512i t1 = _mm512_add_epi32(_mm512_unpacklo_epi32(x[2], x[3]), _mm512_unpackhi_epi32(x[2], x[3]));
    return _mm512_add_epi32(_mm512_unpacklo_epi64(t0, t1), _mm512_unpackhi_epi64(t0, t1));
}

// The sums of the lanes of four vectors (no sum may pass 2^32).
ZX_AVX512_INLINE __m128i laneTotals4(const __m512i x[4])
{
    const __m512i u = sumsOfFour(x);
    const __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(u), _mm512_extracti64x4_epi64(u, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// The same for eight vectors.
ZX_AVX512_INLINE __m256i laneTotals8(const __m512i x[8])
{
    const __m512i u0 = sumsOfFour(x), u1 = sumsOfFour(x + 4);
    const __m512i v = _mm512_add_epi32(_mm512_shuffle_i32x4(u0, u1, _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(u0, u1, _MM_SHUFFLE(3, 1, 3, 1)));
    // v: the sums of x[0..3] in its 128-bit lanes 0 and 1, of x[4..7] in 2 and 3.
    const __m512i w = _mm512_add_epi32(v, _mm512_shuffle_i32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm512_castsi512_si256(_mm512_shuffle_i32x4(w, w, _MM_SHUFFLE(2, 0, 2, 0)));
}

// The 32-bit lanes of a vector of sums, taken out through registers (a
// store and loads of its parts would wait for the store to complete).
struct Totals4 {
    uint32_t v[4];
};
ZX_AVX512_INLINE Totals4 totalsOf(__m128i x)
{
    const uint64_t a = uint64_t(_mm_cvtsi128_si64(x)), b = uint64_t(_mm_extract_epi64(x, 1));
    return {{uint32_t(a), uint32_t(a >> 32), uint32_t(b), uint32_t(b >> 32)}};
}
struct Totals8 {
    uint32_t v[8];
};
ZX_AVX512_INLINE Totals8 totalsOf(__m256i x)
{
    const Totals4 low = totalsOf(_mm256_castsi256_si128(x)), high = totalsOf(_mm256_extracti128_si256(x, 1));
    return {{low.v[0], low.v[1], low.v[2], low.v[3], high.v[0], high.v[1], high.v[2], high.v[3]}};
}

// A sum from its low and high 16-bit parts.
ZX_INLINE uint64_t joined(uint32_t low, uint32_t high) { return uint64_t(low) + (uint64_t(high) << 16); }

// The sums of a block, its samples weighted by their place in it.
struct BlockTotals {
    uint64_t sum, byPlace;
};

template <bool kNarrow>
ZX_AVX512_INLINE BlockTotals blockTotals(const Block64& b)
{
    if constexpr (kNarrow) {
        __m512i a, w;
        laneSums<Part::Whole>(b, a, w);
        return {DWORD(_mm512_reduce_add_epi32(a)), DWORD(_mm512_reduce_add_epi32(w))};
    }
    __m512i x[4];
    laneSums<Part::Low>(b, x[0], x[2]);
    laneSums<Part::High>(b, x[1], x[3]);
    const Totals4 totals = totalsOf(laneTotals4(x));
    const uint32_t* t = totals.v;
    return {joined(t[0], t[1]), joined(t[2], t[3])};
}

// The samples of a block at the bits of mask weighted by their rank among
// them, for samples below kNarrowLimit: each 16 packed to the front, lane l
// holds the sample of rank R + l, R those taken before (the sums per lane stay
// below 2^27).
ZX_AVX512_INLINE uint64_t byRankNarrow(const Block64& b, const Marks& k)
{
    __m512i packed = _mm512_setzero_si512(), byBefore = _mm512_setzero_si512();
    DWORD before = 0;
    for (int q = 0; q < 4; ++q) {
        const __m512i c = _mm512_maskz_compress_epi32(k.m[q], b.v[q]);
        packed = _mm512_add_epi32(packed, c);
        byBefore = _mm512_add_epi32(byBefore, _mm512_mullo_epi32(c, _mm512_set1_epi32(int32_t(before))));
        before += DWORD(__builtin_popcount(k.m[q]));
    }
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return DWORD(_mm512_reduce_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(packed, lanes), byBefore)));
}

// The highest of the len (1 to 64) samples at p.
ZX_AVX512_INLINE DWORD highestOfShortRun(const DWORD* p, unsigned len)
{
    return _mm512_reduce_max_epu32(blockMax(loadBlock(p, _bzhi_u64(~0ull, len))));
}

// The record figures of the run of len (1 to 64) samples at start whose
// highest sample is apex; kNarrow when every sample is below kNarrowLimit.
template <bool kNarrow>
ZX_AVX512_INLINE void figuresOfShortRun(const DWORD* s, DWORD start, unsigned len, DWORD apex, RunFigures& f)
{
    const uint64_t valid = _bzhi_u64(~0ull, len);
    const Block64 b = loadBlock(s + start, valid);
    f.start = start;
    f.end = start + len - 1;
    f.apex = apex;
    f.apexIndex = start + DWORD(__builtin_ctzll(equalBits(b, _mm512_set1_epi32(int32_t(apex)), valid)));
    const DWORD tenth = tenthLevel(apex);
    const uint64_t interior = _bzhi_u64(~0ull, len - 1) & ~1ull;
    const uint64_t halfBits = atOrAboveBits(b, _mm512_set1_epi32(int32_t(halfLevel(apex))), interior);
    const Marks tenthMarks = atOrAboveMarks(b, _mm512_set1_epi32(int32_t(tenth)), interior);
    const uint64_t tenthBits = tenthMarks.bits;
    const Block64 t = onlyMarked(b, tenthMarks);
    uint64_t tenthSum, tenthByStart;
    if constexpr (kNarrow) {
        __m512i x[4];
        laneSums<Part::Whole>(b, x[0], x[1]);
        laneSums<Part::Whole>(t, x[2], x[3]);
        const Totals4 totals = totalsOf(laneTotals4(x));
        const uint32_t* sums = totals.v;
        f.sum = sums[0];
        f.byIndex = sums[1];
        tenthSum = sums[2];
        tenthByStart = sums[3];
    } else {
        __m512i x[8];
        laneSums<Part::Low>(b, x[0], x[2]);
        laneSums<Part::High>(b, x[1], x[3]);
        laneSums<Part::Low>(t, x[4], x[6]);
        laneSums<Part::High>(t, x[5], x[7]);
        const Totals8 totals = totalsOf(laneTotals8(x));
        const uint32_t* sums = totals.v;
        f.sum = joined(sums[0], sums[1]);
        f.byIndex = joined(sums[2], sums[3]);
        tenthSum = joined(sums[4], sums[5]);
        tenthByStart = joined(sums[6], sums[7]);
    }
    if constexpr (kNarrow)
        widthsFromBits(f, halfBits, tenthBits, tenthSum, tenthByStart,
                       [&](DWORD, DWORD) { return byRankNarrow(b, tenthMarks); });
    else
        widthsFromBits(f, halfBits, tenthBits, tenthSum, tenthByStart, [&](DWORD first, DWORD span) {
            return uint64_t(byRankAtOrAbove(s + first, span, tenth));
        });
}

// The highest of the len (65 to 128) samples at p.
ZX_AVX512_INLINE DWORD highestOfMediumRun(const DWORD* p, unsigned len)
{
    const Block64 a = loadBlock(p, ~0ull), b = loadBlock(p + 64, _bzhi_u64(~0ull, len - 64));
    return _mm512_reduce_max_epu32(_mm512_max_epu32(blockMax(a), blockMax(b)));
}

// The record figures of the run of len (65 to 128) samples, all below
// kNarrowLimit, at start whose highest sample is apex: as two blocks of 64
// whose sums are joined in 64 bits.
ZX_AVX512_INLINE void figuresOfMediumRun(const DWORD* s, DWORD start, unsigned len, DWORD apex, RunFigures& f)
{
    const uint64_t valid = _bzhi_u64(~0ull, len - 64);   // of the second block
    const Block64 b0 = loadBlock(s + start, ~0ull), b1 = loadBlock(s + start + 64, valid);
    f.start = start;
    f.end = start + len - 1;
    f.apex = apex;
    const __m512i vApex = _mm512_set1_epi32(int32_t(apex));
    const uint64_t atApex = equalBits(b0, vApex, ~0ull);
    f.apexIndex = start + (atApex ? DWORD(_tzcnt_u64(atApex)) : 64 + DWORD(_tzcnt_u64(equalBits(b1, vApex, valid))));
    const DWORD tenth = tenthLevel(apex);
    const __m512i vHalf = _mm512_set1_epi32(int32_t(halfLevel(apex)));
    const __m512i vTenth = _mm512_set1_epi32(int32_t(tenth));
    const uint64_t interior = _bzhi_u64(~0ull, len - 65);   // of the second block
    const uint64_t half0 = atOrAboveBits(b0, vHalf, ~1ull), half1 = atOrAboveBits(b1, vHalf, interior);
    const Marks marks0 = atOrAboveMarks(b0, vTenth, ~1ull), marks1 = atOrAboveMarks(b1, vTenth, interior);
    const uint64_t tenth0 = marks0.bits, tenth1 = marks1.bits;
    __m512i x[8];
    laneSums<Part::Whole>(b0, x[0], x[1]);
    laneSums<Part::Whole>(b1, x[2], x[3]);
    laneSums<Part::Whole>(onlyMarked(b0, marks0), x[4], x[5]);
    laneSums<Part::Whole>(onlyMarked(b1, marks1), x[6], x[7]);
    const Totals8 totals = totalsOf(laneTotals8(x));
    const uint32_t* sums = totals.v;
    f.sum = uint64_t(sums[0]) + sums[2];
    f.byIndex = uint64_t(sums[1]) + sums[3] + 64 * uint64_t(sums[2]);
    const uint64_t tenthSum = uint64_t(sums[4]) + sums[6];
    const uint64_t tenthByStart = uint64_t(sums[5]) + sums[7] + 64 * uint64_t(sums[6]);

    const DWORD halfCount = DWORD(__builtin_popcountll(half0) + __builtin_popcountll(half1));
    f.halfCount = halfCount;
    f.halfFirst = halfCount ? int64_t(start) + (half0 ? _tzcnt_u64(half0) : 64 + _tzcnt_u64(half1)) : -1;
    const DWORD before = DWORD(__builtin_popcountll(tenth0));   // samples at a tenth in the first block
    f.tenthCount = before + DWORD(__builtin_popcountll(tenth1));
    const bool any = f.tenthCount != 0;
    const DWORD first = tenth0 ? DWORD(_tzcnt_u64(tenth0)) : any ? 64 + DWORD(_tzcnt_u64(tenth1)) : 0;
    const DWORD last = tenth1 ? 127 - DWORD(__builtin_clzll(tenth1)) : 63 - DWORD(__builtin_clzll(tenth0 | 1));
    const DWORD span = any ? last - first + 1 : 0;
    f.tenthFirst = any ? int64_t(start) + first : -1;
    f.tenthLast = start + last;
    f.tenthSum = tenthSum;
    f.tenthByIndex = tenthByStart - uint64_t(first) * tenthSum;
    f.tenthByRank = f.tenthCount == span
                        ? f.tenthByIndex
                        : byRankNarrow(b0, marks0) + byRankNarrow(b1, marks1) + uint64_t(before) * sums[6];
}

// The same for a run of 65 to kChunk samples, 64 at a time.
template <bool kNarrow>
ZX_AVX512_INLINE void figuresOfLongRun(const DWORD* s, DWORD start, DWORD len, RunFigures& f)
{
    f = RunFigures{};
    const DWORD* p = s + start;
    __m512i highest = _mm512_setzero_si512();
    uint64_t sum = 0, byIndex = 0;
    for (DWORD o = 0; o < len; o += 64) {
        const Block64 b = loadBlock(p + o, _bzhi_u64(~0ull, len - o < 64 ? len - o : 64));
        highest = _mm512_max_epu32(highest, blockMax(b));
        const BlockTotals t = blockTotals<kNarrow>(b);
        sum += t.sum;
        byIndex += t.byPlace + uint64_t(o) * t.sum;
    }
    const DWORD apex = _mm512_reduce_max_epu32(highest);
    const DWORD half = halfLevel(apex), tenth = tenthLevel(apex);
    const __m512i vApex = _mm512_set1_epi32(int32_t(apex));
    const __m512i vHalf = _mm512_set1_epi32(int32_t(half));
    const __m512i vTenth = _mm512_set1_epi32(int32_t(tenth));
    DWORD apexAt = 0xFFFFFFFFu, halfFirst = 0xFFFFFFFFu, tenthFirst = 0xFFFFFFFFu, tenthLast = 0;
    DWORD halfCount = 0, tenthCount = 0;
    uint64_t tenthSum = 0, tenthByStart = 0, tenthByRank = 0;
    for (DWORD o = 0; o < len; o += 64) {
        const uint64_t valid = _bzhi_u64(~0ull, len - o < 64 ? len - o : 64);
        // The interior: not the run's first sample nor its last.
        const uint64_t interior =
            _bzhi_u64(~0ull, len - 1 - o < 64 ? len - 1 - o : 64) & (o == 0 ? ~1ull : ~0ull);
        const Block64 b = loadBlock(p + o, valid);
        const uint64_t atApex = equalBits(b, vApex, valid);
        const uint64_t halfBits = atOrAboveBits(b, vHalf, interior);
        const Marks tenthMarks = atOrAboveMarks(b, vTenth, interior);
        const uint64_t tenthBits = tenthMarks.bits;
        const DWORD apexHere = atApex ? o + DWORD(__builtin_ctzll(atApex)) : 0xFFFFFFFFu;
        const DWORD halfHere = halfBits ? o + DWORD(__builtin_ctzll(halfBits)) : 0xFFFFFFFFu;
        const DWORD tenthHere = tenthBits ? o + DWORD(__builtin_ctzll(tenthBits)) : 0xFFFFFFFFu;
        apexAt = apexHere < apexAt ? apexHere : apexAt;
        halfFirst = halfHere < halfFirst ? halfHere : halfFirst;
        tenthFirst = tenthHere < tenthFirst ? tenthHere : tenthFirst;
        tenthLast = tenthBits ? o + DWORD(63 - __builtin_clzll(tenthBits)) : tenthLast;
        const BlockTotals t = blockTotals<kNarrow>(onlyMarked(b, tenthMarks));
        if constexpr (kNarrow)
            tenthByRank += byRankNarrow(b, tenthMarks) + uint64_t(tenthCount) * t.sum;
        halfCount += DWORD(__builtin_popcountll(halfBits));
        tenthCount += DWORD(__builtin_popcountll(tenthBits));
        tenthSum += t.sum;
        tenthByStart += t.byPlace + uint64_t(o) * t.sum;
    }
    f.start = start;
    f.end = start + len - 1;
    f.apex = apex;
    f.apexIndex = start + apexAt;
    f.sum = sum;
    f.byIndex = byIndex;
    f.halfCount = halfCount;
    f.halfFirst = halfCount ? int64_t(start) + halfFirst : -1;
    f.tenthCount = tenthCount;
    if (tenthCount) {
        const DWORD first = start + tenthFirst, last = start + tenthLast;
        f.tenthFirst = first;
        f.tenthLast = last;
        f.tenthSum = tenthSum;
        f.tenthByIndex = tenthByStart - uint64_t(tenthFirst) * tenthSum;
        f.tenthByRank = tenthCount == last - first + 1 ? f.tenthByIndex
                        : kNarrow ? tenthByRank
                                  : uint64_t(byRankAtOrAbove(s + first, last - first + 1, tenth));
    }
}

// Bit k of word w of bits set when sample 64 w + k is at or above thr; the
// words past the samples are 0 (bits holds (n + 63) / 64 + 2 words).
// Answers the highest sample.
ZX_AVX512 DWORD markAtOrAbove(const DWORD* s, size_t n, DWORD thr, uint64_t* bits)
{
    const __m512i t = _mm512_set1_epi32(int32_t(thr));
    __m512i highest = _mm512_setzero_si512();
    size_t w = 0;
    for (; 64 * w + 64 <= n; ++w) {
        const Block64 b = loadBlock(s + 64 * w, ~0ull);
        highest = _mm512_max_epu32(highest, blockMax(b));
        bits[w] = atOrAboveBits(b, t, ~0ull);
    }
    if (64 * w < n) {
        const uint64_t valid = _bzhi_u64(~0ull, unsigned(n - 64 * w));
        const Block64 b = loadBlock(s + 64 * w, valid);
        highest = _mm512_max_epu32(highest, blockMax(b));
        bits[w] = atOrAboveBits(b, t, valid);
        ++w;
    }
    bits[w] = bits[w + 1] = 0;
    return _mm512_reduce_max_epu32(highest);
}

// Appends base + k for every bit k set in word to out at count, in order.
// Four are written whatever the number of bits (out has room for them).
ZX_AVX512_INLINE void appendBits(uint64_t word, size_t base, DWORD* out, size_t& count)
{
    const size_t c = size_t(__builtin_popcountll(word));
    DWORD* o = out + count;
    for (int k = 0; k < 4; ++k) {
        o[k] = DWORD(base + _tzcnt_u64(word));
        word = _blsr_u64(word);
    }
    for (size_t k = 4; k < c; ++k) {
        o[k] = DWORD(base + _tzcnt_u64(word));
        word = _blsr_u64(word);
    }
    count += c;
}

// The figures of a batch of runs, a row per figure (the records of 16 runs
// are made at a time from them).
constexpr size_t kBatch = 128;
constexpr size_t kBatchRoom = kBatch + 80;   // a batch, the run left open, a word's runs
// The steps write whole rows of 16, up to 16 past the runs of a batch.
static_assert(kBatchRoom >= kBatch + 32 + 16, "room for a batch, a word's runs and a row");

struct BatchFigures {
    DWORD apex[kBatchRoom], apexIndex[kBatchRoom], first[kBatchRoom], last[kBatchRoom];
    DWORD halfFirst[kBatchRoom], halfCount[kBatchRoom];
    DWORD tenthFirst[kBatchRoom], tenthCount[kBatchRoom], tenthLast[kBatchRoom];
    uint64_t sum[kBatchRoom], byIndex[kBatchRoom];
    uint64_t tenthSum[kBatchRoom], tenthByIndex[kBatchRoom], tenthByRank[kBatchRoom];

    // The first and the last index of the widths are read only where their
    // counts are not 0; the first and the last sample are written for every
    // run by tinyRunFigures.
    void put(size_t k, const RunFigures& f)
    {
        apex[k] = f.apex;
        apexIndex[k] = f.apexIndex;
        halfFirst[k] = DWORD(f.halfFirst);
        halfCount[k] = f.halfCount;
        tenthFirst[k] = DWORD(f.tenthFirst);
        tenthCount[k] = f.tenthCount;
        tenthLast[k] = f.tenthLast;
        sum[k] = f.sum;
        byIndex[k] = f.byIndex;
        tenthSum[k] = f.tenthSum;
        tenthByIndex[k] = f.tenthByIndex;
        tenthByRank[k] = f.tenthByRank;
    }
};

// The figures of runs [0, runs) as if each had one or two samples (most
// runs of a noisy spectrum: no interior samples, so no widths), 16 at a
// time from the first and the last sample of every run (read one by one:
// plain loads cost less than gathers); the steps for longer runs write
// theirs over them. Whole rows of 16 are written.
ZX_AVX512_INLINE void tinyRunFigures(const DWORD* s, const DWORD* starts, const DWORD* ends, size_t runs,
                                     BatchFigures& f)
{
    for (size_t k = 0; k < runs; ++k) {
        f.first[k] = s[starts[k]];
        f.last[k] = s[ends[k]];
    }
    const __m512i zero = _mm512_setzero_si512();
    for (size_t g = 0; g < runs; g += 16) {
        const __mmask16 live = runs - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (runs - g)) - 1);
        const __m512i start = _mm512_maskz_loadu_epi32(live, starts + g);
        const __m512i end = _mm512_maskz_loadu_epi32(live, ends + g);
        const __m512i a = _mm512_maskz_loadu_epi32(live, f.first + g);
        const __m512i b = _mm512_maskz_loadu_epi32(live, f.last + g);
        const __mmask16 firstHigher = _mm512_cmpge_epu32_mask(a, b);
        const __m512i second = _mm512_maskz_mov_epi32(_mm512_cmpneq_epi32_mask(start, end), b);
        _mm512_storeu_si512(f.apex + g, _mm512_max_epu32(a, b));
        _mm512_storeu_si512(f.apexIndex + g, _mm512_mask_blend_epi32(firstHigher, end, start));
        _mm512_storeu_si512(f.halfCount + g, zero);
        _mm512_storeu_si512(f.tenthCount + g, zero);
        for (int h = 0; h < 2; ++h) {
            const __m512i a64 = _mm512_cvtepu32_epi64(h ? _mm512_extracti64x4_epi64(a, 1) : _mm512_castsi512_si256(a));
            const __m512i b64 =
                _mm512_cvtepu32_epi64(h ? _mm512_extracti64x4_epi64(second, 1) : _mm512_castsi512_si256(second));
            _mm512_storeu_si512(f.sum + g + 8 * h, _mm512_add_epi64(a64, b64));
            _mm512_storeu_si512(f.byIndex + g + 8 * h, b64);
            _mm512_storeu_si512(f.tenthSum + g + 8 * h, zero);
            _mm512_storeu_si512(f.tenthByRank + g + 8 * h, zero);
        }
    }
}

// Rows of 16 floats into columns: column j (out[j]) holds lane j of every
// row.
ZX_AVX512_INLINE void transpose16(const __m512 in[16], __m512 out[16])
{
    __m512 a[16], b[16];
    for (int i = 0; i < 8; ++i) {
        a[2 * i] = _mm512_unpacklo_ps(in[2 * i], in[2 * i + 1]);
        a[2 * i + 1] = _mm512_unpackhi_ps(in[2 * i], in[2 * i + 1]);
    }
    // b[4 i + c], in its 128-bit lane L: rows 4 i to 4 i + 3 of column 4 L + c.
    for (int i = 0; i < 4; ++i) {
        b[4 * i] = _mm512_shuffle_ps(a[4 * i], a[4 * i + 2], 0x44);
        b[4 * i + 1] = _mm512_shuffle_ps(a[4 * i], a[4 * i + 2], 0xEE);
        b[4 * i + 2] = _mm512_shuffle_ps(a[4 * i + 1], a[4 * i + 3], 0x44);
        b[4 * i + 3] = _mm512_shuffle_ps(a[4 * i + 1], a[4 * i + 3], 0xEE);
    }
    for (int c = 0; c < 4; ++c) {
        const __m512 d0 = _mm512_shuffle_f32x4(b[c], b[4 + c], 0x88);
        const __m512 d1 = _mm512_shuffle_f32x4(b[c], b[4 + c], 0xDD);
        const __m512 e0 = _mm512_shuffle_f32x4(b[8 + c], b[12 + c], 0x88);
        const __m512 e1 = _mm512_shuffle_f32x4(b[8 + c], b[12 + c], 0xDD);
        out[c] = _mm512_shuffle_f32x4(d0, e0, 0x88);
        out[c + 8] = _mm512_shuffle_f32x4(d0, e0, 0xDD);
        out[c + 4] = _mm512_shuffle_f32x4(d1, e1, 0x88);
        out[c + 12] = _mm512_shuffle_f32x4(d1, e1, 0xDD);
    }
}

ZX_AVX512_INLINE __m512 joinHalves(__m256 low, __m256 high)
{
    return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
}

ZX_AVX512_INLINE __m512d halfToDouble(__m512i v, int h)
{
    return _mm512_cvtepu32_pd(h ? _mm512_extracti64x4_epi64(v, 1) : _mm512_castsi512_si256(v));
}

// The records of runs [0, runs) of a batch, 16 at a time, every field
// computed as writeRun and writeWidths compute it (the same conversions and
// operations, so the same bits) and written whole: the fields that those
// leave as they are hold 0, as in a new record.
ZX_AVX512_INLINE void writeRecords(const Scan& scan, const BatchFigures& f, const DWORD* starts, const DWORD* ends,
                                   size_t runs, CPeakDetect::tagPeak* out)
{
    const __m512 step = _mm512_set1_ps(scan.fMassStep);
    const __m512 origin = _mm512_set1_ps(scan.fStartMass);
    const __m512 none = _mm512_set1_ps(-1.0f);
    for (size_t g = 0; g < runs; g += 16) {
        const __mmask16 live = runs - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (runs - g)) - 1);
        auto row = [&](const DWORD* a) { return _mm512_maskz_loadu_epi32(live, a + g); };
        auto row64 = [&](const uint64_t* a, int h) {
            return _mm512_cvtepu64_pd(_mm512_maskz_loadu_epi64(__mmask8(live >> (8 * h)), a + g + 8 * h));
        };
        const __m512i start = row(starts), end = row(ends);
        const __m512i count = _mm512_add_epi32(_mm512_sub_epi32(end, start), _mm512_set1_epi32(1));
        const __m512i halfFirst = row(f.halfFirst), halfCount = row(f.halfCount);
        const __m512i tenthFirst = row(f.tenthFirst), tenthCount = row(f.tenthCount);
        const __m512i tenthLast = row(f.tenthLast);
        const __mmask16 anyHalf = _mm512_test_epi32_mask(halfCount, halfCount);
        const __mmask16 anyTenth = _mm512_test_epi32_mask(tenthCount, tenthCount);

        __m256 sum[2], running[2], centroid[2], tenthSum[2], tenthRunning[2], tenthCentroid[2];
        for (int h = 0; h < 2; ++h) {
            const __mmask8 positive = _mm512_test_epi64_mask(
                _mm512_maskz_loadu_epi64(__mmask8(live >> (8 * h)), f.sum + g + 8 * h),
                _mm512_set1_epi64(-1));
            const __m512d dSum = row64(f.sum, h), dWeighted = row64(f.byIndex, h);
            const __m512d dStart = halfToDouble(start, h), dEnd = halfToDouble(end, h);
            sum[h] = _mm512_cvtpd_ps(dSum);
            running[h] = _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_mul_pd(halfToDouble(count, h), dSum), dWeighted));
            centroid[h] = _mm512_cvtpd_ps(_mm512_mask_blend_pd(
                positive, _mm512_div_pd(_mm512_add_pd(dStart, dEnd), _mm512_set1_pd(2.0)),
                _mm512_add_pd(dStart, _mm512_div_pd(dWeighted, dSum))));

            const __mmask8 tenthPositive = _mm512_test_epi64_mask(
                _mm512_maskz_loadu_epi64(__mmask8(live >> (8 * h)), f.tenthSum + g + 8 * h),
                _mm512_set1_epi64(-1));
            const __m512d dTenth = row64(f.tenthSum, h);
            const __m512d dFirst = halfToDouble(tenthFirst, h), dLast = halfToDouble(tenthLast, h);
            tenthSum[h] = _mm512_cvtpd_ps(dTenth);
            tenthRunning[h] = _mm512_cvtpd_ps(
                _mm512_sub_pd(_mm512_mul_pd(halfToDouble(tenthCount, h), dTenth), row64(f.tenthByRank, h)));
            tenthCentroid[h] = _mm512_cvtpd_ps(_mm512_mask_blend_pd(
                tenthPositive, _mm512_div_pd(_mm512_add_pd(dFirst, dLast), _mm512_set1_pd(2.0)),
                _mm512_add_pd(dFirst, _mm512_div_pd(row64(f.tenthByIndex, h), dTenth))));
        }

        __m512 r[32];
        r[0] = _mm512_setzero_ps();
        r[1] = _mm512_cvtepu32_ps(start);
        r[2] = _mm512_cvtepu32_ps(end);
        r[3] = _mm512_cvtepu32_ps(row(f.apexIndex));
        r[4] = joinHalves(centroid[0], centroid[1]);
        r[5] = _mm512_maskz_mov_ps(anyTenth, joinHalves(tenthCentroid[0], tenthCentroid[1]));
        r[6] = _mm512_mask_cvtepu32_ps(none, anyTenth, tenthFirst);
        r[7] = _mm512_mask_cvtepu32_ps(none, anyTenth, _mm512_add_epi32(tenthFirst, tenthCount));
        r[8] = _mm512_mask_cvtepu32_ps(none, anyHalf, halfFirst);
        r[9] = _mm512_mask_cvtepu32_ps(none, anyHalf, _mm512_add_epi32(halfFirst, halfCount));
        for (int k = 1; k <= 9; ++k)
            r[9 + k] = _mm512_add_ps(_mm512_mul_ps(r[k], step), origin);
        r[19] = _mm512_cvtepu32_ps(row(f.first));
        r[20] = _mm512_cvtepu32_ps(row(f.last));
        r[21] = _mm512_cvtepu32_ps(row(f.apex));
        r[25] = joinHalves(sum[0], sum[1]);
        r[22] = _mm512_mul_ps(r[25], _mm512_set1_ps(kAreaFactor));
        r[23] = _mm512_setzero_ps();
        r[24] = _mm512_cvtepu32_ps(count);
        r[26] = joinHalves(running[0], running[1]);
        r[27] = _mm512_cvtepu32_ps(tenthCount);
        r[28] = joinHalves(tenthSum[0], tenthSum[1]);
        r[29] = joinHalves(tenthRunning[0], tenthRunning[1]);
        r[30] = r[31] = _mm512_setzero_ps();

        __m512 head[16], tail[16];
        transpose16(r, head);
        transpose16(r + 16, tail);
        const size_t here = runs - g < 16 ? runs - g : 16;
        for (size_t j = 0; j < here; ++j) {
            float* record = &out[g + j].fReserved0;
            _mm512_storeu_ps(record, head[j]);
            _mm512_mask_storeu_ps(record + 16, 0x3FFF, tail[j]);
        }
    }
}

template <bool kNarrow>
ZX_AVX512_INLINE void detectBatches(const Scan& scan, const uint64_t* bits, std::vector<CPeakDetect::tagPeak>& peaks,
                                    DWORD& dwMostIntense, DWORD& dwWidest)
{
    const DWORD* s = scan.s;
    const size_t words = (size_t(scan.n) + 63) / 64;
    // The borders of the runs in turn: a start, the sample past its end,
    // the next start and so on.
    DWORD borders[2 * kBatchRoom];
    DWORD starts[kBatchRoom], ends[kBatchRoom], apexes[kBatchRoom];
    DWORD shorter[kBatchRoom], longer[kBatchRoom];   // runs of 3 to 64 samples and longer ones
    BatchFigures figures;
    size_t found = 0;   // borders
    size_t used = 0;    // records written
    DWORD bestApex = 0;
    DWORD bestCount = 0;
    size_t w = 0;   // the next word
    while (w <= words) {
        // The borders of the words up to the one that fills a batch, or up
        // to one word past the samples (a run that ends with them has its
        // border there), in a loop of its own whose state stays in
        // registers.
        {
            size_t at = w, count = found;
            uint64_t carry = at > 0 ? bits[at - 1] >> 63 : 0;
            while (at <= words) {
                const uint64_t x = bits[at];
                const uint64_t change = x ^ ((x << 1) | carry);
                carry = x >> 63;
                ++at;
                if (change == 0)
                    continue;   // no border here (most of a sparse spectrum)
                appendBits(change, 64 * (at - 1), borders, count);
                if (count >= 2 * kBatch)
                    break;
            }
            w = at;
            found = count;
        }
        const size_t runs = found / 2;
        if (runs == 0)
            continue;   // only past the last word: the loop ends

        // The runs of 3 to 64 samples and the longer ones apart (those of
        // one or two need no list), 16 at a time without branching on which
        // is which: the borders split into starts and ends, the numbers of
        // the runs of each length packed to the end of their list. Whole
        // rows of 16 are written; those past the runs are never read.
        size_t shortRuns = 0, longRuns = 0;
        const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m512i evens = _mm512_add_epi32(lanes, lanes);
        const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
        for (size_t g = 0; g < runs; g += 16) {
            const __mmask16 live = runs - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (runs - g)) - 1);
            const __m512i low = _mm512_loadu_si512(borders + 2 * g), high = _mm512_loadu_si512(borders + 2 * g + 16);
            const __m512i start = _mm512_permutex2var_epi32(low, evens, high);
            const __m512i end = _mm512_sub_epi32(_mm512_permutex2var_epi32(low, odds, high), _mm512_set1_epi32(1));
            _mm512_storeu_si512(starts + g, start);
            _mm512_storeu_si512(ends + g, end);
            const __m512i span = _mm512_sub_epi32(end, start);
            const __m512i number = _mm512_add_epi32(lanes, _mm512_set1_epi32(int32_t(g)));
            const __mmask16 isTiny = _mm512_mask_cmplt_epu32_mask(live, span, _mm512_set1_epi32(2));
            const __mmask16 isLong = _mm512_mask_cmpge_epu32_mask(live, span, _mm512_set1_epi32(64));
            const __mmask16 isShort = _kandn_mask16(_kor_mask16(isTiny, isLong), live);
            _mm512_storeu_si512(shorter + shortRuns, _mm512_maskz_compress_epi32(isShort, number));
            _mm512_storeu_si512(longer + longRuns, _mm512_maskz_compress_epi32(isLong, number));
            shortRuns += size_t(__builtin_popcount(_cvtmask16_u32(isShort)));
            longRuns += size_t(__builtin_popcount(_cvtmask16_u32(isLong)));
        }
        // The run still open moves to the front.
        borders[0] = borders[2 * runs];
        found -= 2 * runs;

        tinyRunFigures(s, starts, ends, runs, figures);
        for (size_t j = 0; j < shortRuns; ++j) {
            const DWORD k = shorter[j];
            apexes[k] = highestOfShortRun(s + starts[k], ends[k] - starts[k] + 1);
        }
        for (size_t j = 0; j < shortRuns; ++j) {
            const DWORD k = shorter[j];
            RunFigures f;
            figuresOfShortRun<kNarrow>(s, starts[k], ends[k] - starts[k] + 1, apexes[k], f);
            figures.put(k, f);
        }
        for (size_t j = 0; j < longRuns; ++j) {
            const DWORD k = longer[j];
            const DWORD count = ends[k] - starts[k] + 1;
            if (kNarrow && count <= 128)
                apexes[k] = highestOfMediumRun(s + starts[k], count);
        }
        for (size_t j = 0; j < longRuns; ++j) {
            const DWORD k = longer[j];
            const DWORD count = ends[k] - starts[k] + 1;
            RunFigures f;
            if (kNarrow && count <= 128)
                figuresOfMediumRun(s, starts[k], count, apexes[k], f);
            else if (count <= kChunk)
                figuresOfLongRun<kNarrow>(s, starts[k], count, f);
            else
                f.start = starts[k], f.end = ends[k];   // its record is made below
            figures.put(k, f);
        }
        // Records the caller's vector holds from an earlier scan are
        // written over whole; it grows (zeroed first) only past them.
        const size_t first = used;
        used = first + runs;
        if (peaks.size() < used)
            peaks.resize(used);
        writeRecords(scan, figures, starts, ends, runs, peaks.data() + first);
        for (size_t j = 0; j < longRuns; ++j) {
            const DWORD k = longer[j];
            if (ends[k] - starts[k] >= kChunk) {
                CPeakDetect::tagPeak& peak = peaks[first + k];
                peak = CPeakDetect::tagPeak{};
                figures.apex[k] = analyseRun(scan, peak, starts[k], ends[k]);
            }
        }

        // The most intense and the widest run of the batch, the first of
        // equal ones, when they beat those before.
        __m512i topApex = _mm512_setzero_si512(), topCount = _mm512_setzero_si512();
        for (size_t g = 0; g < runs; g += 16) {
            const __mmask16 live = runs - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (runs - g)) - 1);
            topApex = _mm512_max_epu32(topApex, _mm512_maskz_loadu_epi32(live, figures.apex + g));
            topCount = _mm512_max_epu32(topCount, _mm512_sub_epi32(_mm512_maskz_loadu_epi32(live, ends + g),
                                                                   _mm512_maskz_loadu_epi32(live, starts + g)));
        }
        const DWORD apex = _mm512_reduce_max_epu32(topApex);
        const DWORD count = _mm512_reduce_max_epu32(topCount) + 1;
        if (apex > bestApex) {
            size_t k = 0;
            while (figures.apex[k] != apex)
                ++k;
            bestApex = apex;
            dwMostIntense = DWORD(first + k);
        }
        if (count > bestCount) {
            size_t k = 0;
            while (ends[k] - starts[k] + 1 != count)
                ++k;
            bestCount = count;
            dwWidest = DWORD(first + k);
        }
    }
    peaks.resize(used);
}

ZX_AVX512 void detectRunsAvx512(const Scan& scan, DWORD thr, std::vector<CPeakDetect::tagPeak>& peaks,
                                DWORD& dwMostIntense, DWORD& dwWidest)
{
    const std::unique_ptr<uint64_t[]> bits(new uint64_t[(size_t(scan.n) + 63) / 64 + 2]);
    if (markAtOrAbove(scan.s, scan.n, thr, bits.get()) < kNarrowLimit)
        detectBatches<true>(scan, bits.get(), peaks, dwMostIntense, dwWidest);
    else
        detectBatches<false>(scan, bits.get(), peaks, dwMostIntense, dwWidest);
}

bool haveAvx512()
{
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                             __builtin_cpu_supports("popcnt");
    return have;
}
#define ZX_HAVE_AVX512_DETECTION 1
#endif

std::atomic<zx::peakscan::DetectionIsa> g_widestIsa{zx::peakscan::DetectionIsa::Avx512};

// Reads a record's index field as a sample index within [0, count).
bool indexOf(float f, DWORD count, DWORD& index)
{
    if (!(f >= 0.0f) || !(f < static_cast<float>(count)) || f != std::floor(f))
        return false;
    index = static_cast<DWORD>(f);
    return index < count;
}

}  // namespace

zx::peakscan::DetectionIsa zx::peakscan::limitDetectionIsa(DetectionIsa widest)
{
    return g_widestIsa.exchange(widest);
}

ZX_VECTOR_PASS DWORD zx::peakscan::nextAtOrAbove(const DWORD* s, DWORD i, DWORD n, DWORD thr)
{
    return findAtOrAbove(s, i, n, thr);
}

ZX_VECTOR_PASS DWORD zx::peakscan::highestSample(const DWORD* s, DWORD n)
{
    DWORD m = 0;
    for (DWORD k = 0; k < n; ++k)
        m = s[k] > m ? s[k] : m;
    return m;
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
    m_pSamples = m_samples.data();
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
    m_pSamples = m_samples.data();
    m_dwCount = dwCount;
    SetThresholds(fNoiseMultiplier);
}

CPeakDetect::CPeakDetect(DWORD dwMassLimit, const DWORD* pSamples, DWORD dwCount, float fStartMass,
                         float fMassRange, DWORD dwSamplesPerMassUnit, DWORD dwBaseline, float fNoise,
                         float fNoiseMultiplier, Borrowed)
    : CPeakDetect(dwMassLimit, fStartMass, fMassRange, dwSamplesPerMassUnit, dwBaseline, fNoise)
{
    if (pSamples == nullptr || dwCount < 5)
        throw NotEnoughSamplesException();
    m_fMassStep = fMassRange / static_cast<float>(dwCount);
    m_pSamples = pSamples;
    m_dwCount = dwCount;
    SetThresholds(fNoiseMultiplier);
}

CPeakDetect::CPeakDetect(const CPeakDetect& other)
{
    *this = other;
}

CPeakDetect& CPeakDetect::operator=(const CPeakDetect& other)
{
    if (this == &other)
        return *this;
    const bool owned = other.m_pSamples == other.m_samples.data();
    m_dwMassLimit = other.m_dwMassLimit;
    m_fStartMass = other.m_fStartMass;
    m_fMassRange = other.m_fMassRange;
    m_fMassStep = other.m_fMassStep;
    m_dwSamplesPerMassUnit = other.m_dwSamplesPerMassUnit;
    m_samples = owned ? other.m_samples : std::vector<DWORD>{};
    m_pSamples = owned ? m_samples.data() : other.m_pSamples;
    m_dwCount = other.m_dwCount;
    m_dwBaseline = other.m_dwBaseline;
    m_fNoise = other.m_fNoise;
    m_dwDerivativeThreshold = other.m_dwDerivativeThreshold;
    m_dwSignalThreshold = other.m_dwSignalThreshold;
    m_dwHeightThreshold = other.m_dwHeightThreshold;
    // The centroiding state is set afresh by every CentroidPeaks call.
    return *this;
}

std::vector<DWORD> CPeakDetect::TakeSamples()
{
    m_dwCount = 0;
    m_pSamples = nullptr;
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
    m_pSamples = nullptr;
    m_dwCount = 0;
}

DWORD CPeakDetect::DetectSignal(std::vector<tagPeak>& peaks, DWORD& dwMostIntense,
                                DWORD& dwWidest) const
{
    dwMostIntense = 0;
    dwWidest = 0;
    const Scan scan{m_pSamples, m_dwCount, m_fStartMass, m_fMassStep};
    [[maybe_unused]] const zx::peakscan::DetectionIsa widest = g_widestIsa.load(std::memory_order_relaxed);
#ifdef ZX_HAVE_AVX512_DETECTION
    if (widest >= zx::peakscan::DetectionIsa::Avx512 && haveAvx512()) {
        // Writes over the records the vector holds (and drops the rest).
        detectRunsAvx512(scan, m_dwSignalThreshold, peaks, dwMostIntense, dwWidest);
        return static_cast<DWORD>(peaks.size());
    }
#endif
    peaks.clear();
#ifdef ZX_HAVE_AVX2_DETECTION
    if (widest >= zx::peakscan::DetectionIsa::Avx2 && zx::cpu::hasAvx2()) {
        detectRunsAvx2(scan, m_dwSignalThreshold, peaks, dwMostIntense, dwWidest);
        return static_cast<DWORD>(peaks.size());
    }
#endif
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
    analyseRun(Scan{m_pSamples, m_dwCount, m_fStartMass, m_fMassStep}, peak, start, end);
    return true;
}

bool CPeakDetect::PeakWidths(tagPeak& peak) const
{
    DWORD start = 0, end = 0;
    if (!RunOf(peak, start, end))
        return false;
    widthsOf(Scan{m_pSamples, m_dwCount, m_fStartMass, m_fMassStep}, peak, start, end);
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
