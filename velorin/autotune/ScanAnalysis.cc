/*
 * Reduces profile scans to the few numbers that tuning works with. A scan's raw words are checked
 * and exposed without copying; one pass then finds the runs above the threshold and the highest
 * sample, and only runs that can decide the choice go through the detector. The records of several
 * scans are averaged, and a line is fitted through base widths and HM values. The reinjection sum
 * works apart from this: scans are added, weighed once, read, and cleared before the next use.
 */
#include "velorin/autotune/ScanAnalysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "instlink/MSIOScanEvent.h"
#include "platform/base/cpu.h"

namespace {

// Converting a double outside the range of DWORD is undefined, so the ends are clamped: NaN, zero
// and negatives give 0, 5e9 gives 0xFFFFFFFF, and 3.9 is cut to 3.
DWORD toDword(double v) {
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

BasePeakRecord recordOf(const CPeakDetect::tagPeak& p) {
    BasePeakRecord r;
    r.leftBase = p.fStartMass;
    r.rightBase = p.fEndMass;
    r.baseWidth = p.fEndMass - p.fStartMass;
    r.halfWidth = p.fHalfEndMass - p.fHalfStartMass;
    r.apex = p.fApexIntensity;
    r.centroid = p.fCentroidMass;
    return r;
}

}  // namespace

// The result points into the scan's own data, so it holds only while the scan lives and its data
// stays unchanged. Three samples need exactly 16 bytes: one leading word and three more.
std::span<const uint32_t> ProfileWords(const CMSIOScanEvent& scan) {
    unsigned long count = 0;
    bool profile = false;
    if (scan.GetScanIndex().m_nPacketType != 0 || !scan.GetScanInfo(count, profile)) return {};
    const std::vector<uint8_t>& data = scan.GetData();
    // The held words: one leading word, then the samples.
    if (data.size() != 4 * (uint64_t(count) + 1)) return {};
    return {reinterpret_cast<const uint32_t*>(data.data()) + 1, count};
}

namespace {

constexpr uint32_t kIntensity = 0x0FFFFFFFu;

// One pass over a scan's words (read only): the runs of samples (the
// intensity bits) at or above the threshold counted until one more than
// the bound starts (that run's first sample ends the part looked at), and
// the first sample of the highest intensity in that part.
struct Walk {
    size_t end = 0;   // samples looked at
    size_t runs = 0;  // runs among them, at most the bound
    uint32_t top = 0;
    size_t topAt = 0;
    bool above = false;  // the last sample looked at is at or above the threshold
};

// Continues a walk from sample i.
void walkOn(const uint32_t* w, size_t i, size_t n, uint32_t t, Walk& r) {
    for (; i < n; ++i) {
        const uint32_t v = w[i] & kIntensity;
        const bool above = v >= t;
        // Tested before the sample is taken in, so runs stays at the bound and end leaves out the
        // sample that would open one run too many.
        if (above && !r.above && r.runs == kMaxScanPeaks) break;
        r.runs += above && !r.above;
        r.above = above;
        if (v > r.top) {
            r.top = v;
            r.topAt = i;
        }
    }
    r.end = i;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same eight samples at a time. A block whose highest sample beats all
// before it is noted (rarely: only while the highest still grows), so the
// first sample of the highest intensity lies in the block noted last. A
// block in which the bound is reached is walked sample by sample.
__attribute__((target("avx2"))) void walkAvx2(const uint32_t* w, size_t n, uint32_t t, Walk& r) {
    const __m256i mask = _mm256_set1_epi32(int32_t(kIntensity));
    // Samples fit in 28 bits and t - 1 in [-1, 2^28): signed comparisons.
    const __m256i below = _mm256_set1_epi32(int32_t(t) - 1);
    __m256i best = _mm256_set1_epi32(-1);
    size_t block = n;
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)), mask);
        const uint32_t bits =
            uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(v, below))));
        // Keeps the bits whose predecessor is below the threshold; the last sample of the previous
        // block stands before bit 0. With bits 01100110 and above false, 00100010 is left: two
        // runs start, at samples 1 and 5.
        const uint32_t rising = bits & ~((bits << 1) | uint32_t(r.above));
        // Leaves before r is changed for this block, so walkOn can take the block up from its
        // first sample.
        if (rising && r.runs + size_t(__builtin_popcount(rising)) > kMaxScanPeaks) break;
        r.runs += size_t(__builtin_popcount(rising));
        r.above = (bits >> 7) & 1;
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(v, best), _mm256_set1_epi32(-1))) {
            __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
            m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1));
            r.top = uint32_t(_mm_cvtsi128_si32(m));
            best = _mm256_set1_epi32(int32_t(r.top));
            block = i;
        }
    }
    // The search ends because the noted block holds the maximum. It must come before walkOn, which
    // moves topAt only for a strictly higher sample in the rest.
    if (block < n) {
        r.topAt = block;
        while ((w[r.topAt] & kIntensity) != r.top) ++r.topAt;
    }
    walkOn(w, i, n, t, r);
}
#endif

std::atomic<bool> g_vectorWalk{true};

Walk walk(std::span<const uint32_t> words, uint32_t t) {
    Walk r;
#if defined(__x86_64__) && defined(__GNUC__)
    // The vector pass is compiled in whatever the processor, so support has to be asked for at run
    // time. Relaxed order is enough, as the flag only picks between passes with equal results.
    if (g_vectorWalk.load(std::memory_order_relaxed) && zx::cpu::hasAvx2()) {
        walkAvx2(words.data(), words.size(), t, r);
        return r;
    }
#endif
    walkOn(words.data(), 0, words.size(), t, r);
    return r;
}

}  // namespace

void AllowVectorScanWalk(bool allow) { g_vectorWalk = allow; }

BasePeakChoice ChooseBasePeak(const CMSIOScanEvent& scan, float low, float high, bool quiet, double noiseMultiplier,
                              BasePeakScratch& scratch) {
    BasePeakChoice c;
    const std::span<const uint32_t> words = ProfileWords(scan);
    const double first = scan.GetSILowMass(), last = scan.GetSIHighMass();
    const double span = last - first;
    if (words.empty() || !(span > 0) || !std::isfinite(span) || !std::isfinite(first)) {
        c.outcome = ScanOutcome::Unusable;
        return c;
    }
    const DWORD count = static_cast<DWORD>(words.size());
    c.sampleCount = count;
    c.startMass = static_cast<float>(first);
    c.span = static_cast<float>(span);
    // The buffer only grows and is not cleared: it may hold old samples except where runAt has
    // just copied a run, so the detector may be asked only about such runs.
    if (scratch.samples.size() < count) scratch.samples.resize(count);
    DWORD* s = scratch.samples.data();
    std::optional<CPeakDetect> detect;
    try {
        detect.emplace(0, s, count, c.startMass, c.span, toDword(std::trunc(double(count) / span)),
                       toDword(std::trunc(scan.GetSIZeroLevelMean())), static_cast<float>(scan.GetSIZeroLevelSDev()),
                       static_cast<float>(noiseMultiplier), CPeakDetect::Borrowed{});
    } catch (const CPeakDetect::NotEnoughSamplesException&) {
        c.outcome = ScanOutcome::NotEnoughSamples;
        return c;
    }
    const DWORD t = detect->GetSignalThreshold();
    if (t > kIntensity) return c;  // no sample can reach it
    const Walk w = walk(words, t);
    if (w.runs == 0) return c;

    // A run's record as the detector writes it, from its samples.
    auto runAt = [&](size_t from, size_t to) {
        for (size_t i = from; i <= to; ++i) s[i] = words[i] & kIntensity;
        CPeakDetect::tagPeak p{};
        p.fStartIndex = static_cast<float>(from);
        p.fEndIndex = static_cast<float>(to);
        detect->AnalysePeak(p);
        return p;
    };
    auto at = [&](size_t i) { return words[i] & kIntensity; };
    auto runAround = [&](size_t i, size_t& from, size_t& to) {
        from = to = i;
        while (from > 0 && at(from - 1) >= t) --from;
        while (to + 1 < w.end && at(to + 1) >= t) ++to;
    };
    size_t from = 0, to = 0;
    runAround(w.topAt, from, to);
    const CPeakDetect::tagPeak mostIntense = runAt(from, to);
    CPeakDetect::tagPeak chosen = mostIntense;
    if (low > c.startMass || high < static_cast<float>(last)) {
        // A fresh start for the comparison below. If the window holds no peak and quiet is set,
        // this record goes out with the other measures of the most intense run.
        chosen.fApexIntensity = 0;
        bool found = false;
        // Runs that end two samples before the window's low mass have their
        // centroid below it: the walk starts at the run there.
        const double lowAt = std::floor((double(low) - first) / (span / count)) - 1;
        // With 100 samples from mass 100 over a span of 50 the step is 0.5, so low 120 gives 40 -
        // 1 = 39. The cap keeps the conversion defined, and a window beyond the samples looked at
        // starts at w.end, which skips the loop.
        size_t i = lowAt > 0 ? std::min(static_cast<size_t>(std::min(lowAt, 1e15)), w.end) : 0;
        if (i < w.end && at(i) >= t) {
            // The start may fall in the middle of a run; going back to its first sample lets it be
            // measured whole.
            runAround(i, from, to);
            i = from;
        }
        while (i < w.end) {
            if (at(i) < t) {
                ++i;
                continue;
            }
            runAround(i, from, to);
            const CPeakDetect::tagPeak p = runAt(from, to);
            if (p.fCentroidMass > high) break;
            if (p.fCentroidMass >= low && p.fApexIntensity >= chosen.fApexIntensity) {
                chosen = p;
                found = true;
            }
            i = to + 1;
        }
        if (!found && !quiet) {
            chosen = mostIntense;
            c.moved = true;
            c.movedTo = chosen.fCentroidMass;
        }
    }
    c.outcome = ScanOutcome::Peak;
    c.record = recordOf(chosen);
    return c;
}

BasePeakStats AverageBasePeaks(std::span<const BasePeakRecord> records) {
    BasePeakStats s;
    const size_t n = records.size();
    if (n == 0) return s;
    float sums[4] = {0.001f, 0.001f, 0.001f, 0.001f};
    for (const BasePeakRecord& r : records) {
        s.lowestLeftBase = std::min(s.lowestLeftBase, r.leftBase);
        s.highestRightBase = std::max(s.highestRightBase, r.rightBase);
        sums[0] += r.baseWidth;
        sums[1] += r.halfWidth;
        sums[2] += r.apex;
        sums[3] += r.centroid;
    }
    // Sums, means, spreads and fields share one order; a change to one table has to be made in all
    // four.
    float* means[4] = {&s.baseWidthMean, &s.halfWidthMean, &s.apexMean, &s.centroidMean};
    float* spreads[4] = {&s.baseWidthSpread, &s.halfWidthSpread, &s.apexSpread, &s.centroidSpread};
    float BasePeakRecord::*fields[4] = {&BasePeakRecord::baseWidth, &BasePeakRecord::halfWidth, &BasePeakRecord::apex,
                                        &BasePeakRecord::centroid};
    const float count = static_cast<float>(n);
    // Widths 0.5 and 0.7 sum to 1.201, so the mean is 0.6005. Only 0.7 is at or above it, which
    // makes S about 0.0109 and the spread about 0.074 + 0.011 = 0.085.
    for (int k = 0; k < 4; ++k) {
        const float mean = sums[k] / count;
        float S = 0.001f;
        for (const BasePeakRecord& r : records) {
            const float v = r.*fields[k];
            if (v >= mean) S += (v - mean) * (v - mean);
        }
        *means[k] = mean;
        *spreads[k] = std::sqrt(S / count) + S;
    }
    return s;
}

bool CReinjectionSum::Add(const CMSIOScanEvent& scan) {
    const std::span<const uint32_t> words = ProfileWords(scan);
    if (words.empty()) return false;
    Add(words);
    return true;
}

namespace {

// partial[i] += (words[i] & 0x7FFFFFFF) / 10.
void addTenthsPlain(const uint32_t* words, uint32_t* partial, size_t n) {
    // Each sample is cut to a whole tenth before it is added, so 19 and 19 give 2, not 3. The
    // largest tenth is 214748364, and 20 of them make 4294967280, just under 2^32.
    for (size_t i = 0; i < n; ++i) partial[i] += (words[i] & 0x7FFFFFFFu) / 10u;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight at a time: x / 10 is the high part of x * 0xCCCCCCCD shifted by 3,
// taken for the even and the odd lanes apart.
__attribute__((target("avx2"))) void addTenthsAvx2(const uint32_t* words, uint32_t* partial, size_t n) {
    const __m256i mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i magic = _mm256_set1_epi32(int32_t(0xCCCCCCCDu));
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i)), mask);
        // The multiplication takes the low half of each 64-bit lane; the shift by 35 is 32 for the
        // high part and 3 more. For x = 25 this gives 2.
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, magic), 35);
        const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), magic), 35);
        const __m256i q = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
        __m256i* p = reinterpret_cast<__m256i*>(partial + i);
        _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), q));
    }
    addTenthsPlain(words + i, partial + i, n - i);
}
#endif

}  // namespace

void CReinjectionSum::Add(std::span<const uint32_t> words) {
    if (m_nPartialScans == kMaxPartialScans) carry();
    // Both vectors grow together, as carry walks them by one index. New places start at 0, so
    // shorter scans added before count as 0 there.
    if (words.size() > m_Partial.size()) {
        m_Partial.resize(words.size(), 0);
        m_Sums.resize(words.size(), 0);
    }
    // Samples and Weigh cover only the length of the last scan, even when a longer one came
    // before.
    m_nCount = words.size();
#if defined(__x86_64__) && defined(__GNUC__)
    if (zx::cpu::hasAvx2())
        addTenthsAvx2(words.data(), m_Partial.data(), words.size());
    else
#endif
        addTenthsPlain(words.data(), m_Partial.data(), words.size());
    ++m_nPartialScans;
}

void CReinjectionSum::carry() {
    for (size_t i = 0; i < m_Partial.size(); ++i) m_Sums[i] += m_Partial[i];
    std::fill(m_Partial.begin(), m_Partial.end(), 0u);
    m_nPartialScans = 0;
}

// Takes in the scans not carried yet, then multiplies in place, so a second call without Clear
// would apply the weight again.
void CReinjectionSum::Weigh() {
    carry();
    m_nLargest = 0;
    for (size_t i = 0; i < m_nCount; ++i) {
        m_Sums[i] *= m_nWeight;
        m_nLargest = std::max(m_nLargest, m_Sums[i]);
    }
}

void CReinjectionSum::Clear() {
    std::fill(m_Sums.begin(), m_Sums.end(), 0);
    std::fill(m_Partial.begin(), m_Partial.end(), 0u);
    m_nPartialScans = 0;
    m_nCount = 0;
    m_nLargest = 0;
}

CoarseFit FitCoarseSearch(const std::array<float, 4>& baseWidths, const std::array<float, 4>& hmValues,
                          double targetWidth) {
    CoarseFit f;
    float a = 0, b = 0, sigA = 0, sigB = 0, chi2 = 0, q = 0;
    if (!CPeakDetect::LinearFit(baseWidths.data(), hmValues.data(), nullptr, 4, false, a, b, sigA, sigB, chi2, q))
        return f;
    f.slope = b;
    f.intercept = a;
    // With slope 100 and intercept 500 this gives 560, and a target width of 0.7 gives 570 below.
    f.nextStart = double(b) + double(a) - 40;
    f.optimum = targetWidth * double(b) + double(a);
    // The fields are filled in even when a result is not finite, so a caller has to look at ok
    // first.
    f.ok = std::isfinite(a) && std::isfinite(b) && std::isfinite(f.nextStart) && std::isfinite(f.optimum);
    return f;
}
