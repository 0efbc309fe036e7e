// On-the-fly centroiding of a profile scan held by a CPeakDetect.
//
// One pass over the samples follows the direction of a five-point derivative
// through each peak (flat, rising, falling). State 0 is outside a peak, 1
// inside one, 2 in the tail after a peak was emitted. Shoulders (a flat stretch
// that rises again) and tails (a flat stretch after the fall) are split from
// the main peak and emitted as centroids of their own; each emitted centroid
// is first cached, so that the next one can merge into it when they lie close
// together, and is written when a centroid apart from it comes.
//
// The height at position i is that of the leading sample i + 2 of the
// derivative window, so the centroid sums weight each height with the index
// of the sample it belongs to, and the indices kept in peak records are
// sample indices (position + 2).
//
// Most positions inside a peak only add their height to the sums. Where the
// heights and derivatives of a scan allow exact integer arithmetic, the pass
// finds the directions 64 positions at a time as bit masks and sums the
// positions between two others as one run (CentroidByRuns); the state
// machine takes a step only at the others. Every other scan takes one step a
// position (CentroidLoop). Both give the same records, bit for bit.
#include <array>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZX_CENTROID_AVX2 1
#endif

#include "corekit/Centroid.h"
#include "corekit/MSStrings.h"
#include "corekit/PeakDetect.h"
#include "corekit/PeakDetectScan.h"
#include "platform/base/cpu.h"

namespace {

constexpr double kAreaFactor = 0.02986;
constexpr int64_t kLead = 2;   // the height at position i is that of sample i + kLead

// The sums over a run of positions inside a peak: heights t (leading sample
// minus the threshold, exact integers up to 2^24), their sum, their sum
// weighted by the position within the run, and the highest with its first
// position in the run.
struct RunTotals {
    uint64_t S = 0;
    uint64_t byOffset = 0;
    DWORD top = 0;
    int64_t topAt = 0;
};

constexpr int kRunBlock = 32;   // positions summed at a time

ZX_INLINE RunTotals runTotals(const DWORD* x, int len, DWORD thr)
{
    RunTotals r;
    r.top = x[0] - thr;
    for (int k = 0; k < len; ++k) {
        const DWORD t = x[k] - thr;
        r.S += t;
        r.byOffset += uint64_t(k) * t;
        r.topAt = t > r.top ? k : r.topAt;
        r.top = t > r.top ? t : r.top;
    }
    return r;
}

// The directions of 64 consecutive positions and whether their leading
// samples are at or above the signal threshold, a bit for each position.
struct DirectionWord {
    uint64_t rising = 0;
    uint64_t falling = 0;
    uint64_t above = 0;
};

// The five-point derivative in 32 bits (exact where every sample is below
// 2^31 / 3); dthr is the derivative threshold held below 2^31.
ZX_INLINE void directionBits(const DWORD* s, int64_t p, int count, int32_t dthr, DWORD thr, DirectionWord& w)
{
    w = DirectionWord{};
    for (int k = 0; k < count; ++k) {
        const DWORD* q = s + p + k;
        const int32_t d = int32_t(q[2] - q[-2] + 2 * (q[1] - q[-1]));
        w.rising |= uint64_t(d > dthr) << k;
        w.falling |= uint64_t(d < -dthr) << k;
        w.above |= uint64_t(q[2] >= thr) << k;
    }
}

#if defined(__SSE2__)
// directionBits for 64 positions, 4 at a time (the base instruction set of
// x86-64). Unsigned samples are compared as signed ones with the sign bit
// flipped.
ZX_INLINE void directionWordSse2(const DWORD* s, int64_t p, int32_t dthr, DWORD thr, DirectionWord& w)
{
    const __m128i up = _mm_set1_epi32(dthr);
    const __m128i down = _mm_set1_epi32(-dthr);
    const __m128i flip = _mm_set1_epi32(int32_t(0x80000000u));
    const __m128i below = _mm_set1_epi32(int32_t((thr ^ 0x80000000u) - 1));   // thr > 0 here
    uint64_t rising = 0, falling = 0, above = 0;
    for (int g = 0; g < 16; ++g) {
        const DWORD* q = s + p + 4 * g;
        const __m128i m2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 2));
        const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
        const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
        const __m128i d = _mm_add_epi32(_mm_sub_epi32(p2, m2), _mm_slli_epi32(_mm_sub_epi32(p1, m1), 1));
        rising |= uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(d, up))))) << (4 * g);
        falling |= uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(down, d))))) << (4 * g);
        above |= uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_xor_si128(p2, flip), below)))))
                 << (4 * g);
    }
    w.rising = rising;
    w.falling = falling;
    w.above = above;
}
#endif

#ifdef ZX_CENTROID_AVX2
// The AVX2 forms are inlined into the pass built for AVX2 (they are not
// forced inline: the pass's steps are built for the base instruction set
// first).
#define ZX_AVX2 __attribute__((target("avx2")))

// Lanes kept for the first len of kRunBlock positions: 8 words from
// kRunBlock - len + 8 g on for the group g.
constexpr auto kLaneWindow = [] {
    std::array<int32_t, 2 * kRunBlock> window{};
    for (int k = 0; k < kRunBlock; ++k)
        window[size_t(k)] = -1;
    return window;
}();

// runTotals for up to kRunBlock positions, reading kRunBlock samples from x
// whatever len is; the position of the highest only when it is above bar
// (else 0). Per lane: S the heights, G the heights weighted by their group
// (the offset of a position is 8 x its group + its lane); with heights up to
// 2^24 every lane figure stays below 2^31.
static_assert(kRunBlock == 32, "runTotalsAvx2 sums four groups of 8");

ZX_AVX2 inline RunTotals runTotalsAvx2(const DWORD* x, int len, DWORD thr, float bar)
{
    const __m256i limit = _mm256_set1_epi32(int32_t(thr));
    const int32_t* window = kLaneWindow.data() + kRunBlock - len;
    __m256i t[kRunBlock / 8];
    for (int g = 0; g < kRunBlock / 8; ++g)
        t[g] = _mm256_and_si256(
            _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8 * g)), limit),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 8 * g)));
    const __m256i u3 = t[3];
    const __m256i u23 = _mm256_add_epi32(t[2], u3);
    const __m256i u123 = _mm256_add_epi32(t[1], u23);
    const __m256i S = _mm256_add_epi32(t[0], u123);
    const __m256i G = _mm256_add_epi32(u123, _mm256_add_epi32(u23, u3));
    const __m256i V = _mm256_add_epi32(_mm256_slli_epi32(G, 3),
                                       _mm256_mullo_epi32(S, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    // Lanes in pairs (below 2^32), then in 64 bits.
    const __m128i zero = _mm_setzero_si128();
    const __m128i v4 = _mm_add_epi32(_mm256_castsi256_si128(V), _mm256_extracti128_si256(V, 1));
    __m128i v2 = _mm_add_epi64(_mm_unpacklo_epi32(v4, zero), _mm_unpackhi_epi32(v4, zero));
    v2 = _mm_add_epi64(v2, _mm_unpackhi_epi64(v2, v2));
    __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(S), _mm256_extracti128_si256(S, 1));
    s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 1));
    const __m256i M = _mm256_max_epi32(_mm256_max_epi32(t[0], t[1]), _mm256_max_epi32(t[2], t[3]));
    __m128i m4 = _mm_max_epi32(_mm256_castsi256_si128(M), _mm256_extracti128_si256(M, 1));
    m4 = _mm_max_epi32(m4, _mm_unpackhi_epi64(m4, m4));
    m4 = _mm_max_epi32(m4, _mm_shuffle_epi32(m4, 1));

    RunTotals r;
    r.S = uint32_t(_mm_cvtsi128_si32(s4));
    r.byOffset = uint64_t(_mm_cvtsi128_si64(v2));
    r.top = DWORD(_mm_cvtsi128_si32(m4));
    if (float(r.top) > bar) {
        const __m256i top = _mm256_broadcastd_epi32(m4);
        uint32_t at = 0;
        for (int g = 0; g < kRunBlock / 8; ++g)
            at |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(t[g], top)))) << (8 * g);
        r.topAt = __builtin_ctz(at);
    }
    return r;
}

ZX_AVX2 inline void directionWordAvx2(const DWORD* s, int64_t p, int32_t dthr, DWORD thr, DirectionWord& w)
{
    const __m256i up = _mm256_set1_epi32(dthr);
    const __m256i down = _mm256_set1_epi32(-dthr);
    const __m256i limit = _mm256_set1_epi32(int32_t(thr));
    uint64_t rising = 0, falling = 0, above = 0;
    for (int g = 0; g < 8; ++g) {
        const DWORD* q = s + p + 8 * g;
        const __m256i m2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 2));
        const __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 1));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
        const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
        const __m256i d = _mm256_add_epi32(_mm256_sub_epi32(p2, m2), _mm256_slli_epi32(_mm256_sub_epi32(p1, m1), 1));
        rising |= uint64_t(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(d, up))))) << (8 * g);
        falling |= uint64_t(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(down, d)))))
                   << (8 * g);
        above |= uint64_t(unsigned(_mm256_movemask_ps(
                     _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_max_epu32(p2, limit), p2)))))
                 << (8 * g);
    }
    w.rising = rising;
    w.falling = falling;
    w.above = above;
}
#endif

}  // namespace

tagCentroidPkt MakeCentroidPkt(DWORD intensity, double mass)
{
    tagCentroidPkt pkt{};
    if (intensity > kCentroidMaxUnshifted) {
        pkt.flags = kCentroidShifted;
        intensity >>= 8;
    }
    pkt.intensity[0] = uint8_t(intensity & 0xFF);
    pkt.intensity[1] = uint8_t((intensity >> 8) & 0xFF);
    pkt.intensity[2] = uint8_t((intensity >> 16) & 0xFF);

    if (!(mass > 0.0))
        mass = 0.0;
    if (mass > 65535.0 + 65535.0 / 65536.0)
        mass = 65535.0 + 65535.0 / 65536.0;
    const uint32_t whole = uint32_t(mass);
    const uint32_t fraction = uint32_t((mass - double(whole)) * 65536.0);
    pkt.massWhole[0] = uint8_t(whole & 0xFF);
    pkt.massWhole[1] = uint8_t(whole >> 8);
    pkt.massFraction[0] = uint8_t(fraction & 0xFF);
    pkt.massFraction[1] = uint8_t(fraction >> 8);
    return pkt;
}

void CPeakDetect::InitialiseCentroid(float fRampStartMass, float fBaseSeparation, float fEndSeparation)
{
    m_fRampStartMass = fRampStartMass;
    m_fBaseSeparation = fBaseSeparation;
    // The separation ramps from its base at the ramp start to its end value
    // at the mass limit; without a mass limit above the ramp start there is
    // no ramp.
    const float span = static_cast<float>(m_dwMassLimit) - fRampStartMass;
    m_fRampSlope = span > 0.0f ? (fEndSeparation - fBaseSeparation) / span : 0.0f;

    m_cached = Cached{};
    m_dwCentroids = 0;
    m_dwDropped = 0;
    m_dTotalIntensity = 0;
    m_dwLargestIntensity = 0;
    m_dLargestMass = 0;
    m_dwLargestNumber = 0;
}

// The state of one centroiding pass and its steps, inlined into the passes.
// Sum is the type of the sums of heights: double, or an exact integer when
// every sum of the scan stays below 2^53 (where double sums are exact, so
// both give the same figures).
template <class Sum>
struct CPeakDetect::CentroidRun {
    struct Sums {
        Sum S{};
        Sum W{};
        float fMax = 0;
        int64_t lMaxIndex = 0;
        float fStart = 0;
        ZX_INLINE void Add(float t, int64_t i)   // the height t at position i
        {
            if (t > fMax) {
                fMax = t;
                lMaxIndex = i;
            }
            S += Sum(t);
            W += Sum(i + kLead) * Sum(t);
        }
    };

    CPeakDetect& detect;
    const DWORD* s;
    DWORD derivativeThreshold;
    DWORD heightThreshold;
    DWORD samplesPerMassUnit;
    DWORD signalThreshold;
    int64_t count;             // of samples
    int state = 0;             // 0 outside a peak, 1 inside one, 2 in its tail
    Sums sMain{}, sSecond{}, sComp{};
    bool bPrecursor = false;   // P: a shoulder precursor is pending
    bool bComp = false;        // C: complementary sums are being accumulated
    bool bTailSplit = false;   // D: a tail split point is saved
    int64_t lFirst = 0;
    int64_t lSaved = 0;
    DWORD dwCountDown = 0;

    ZX_INLINE Direction CalculateDerivative(int64_t i) const
    {
        const int64_t d = int64_t(s[i + 2]) + 2 * int64_t(s[i + 1]) - 2 * int64_t(s[i - 1]) - int64_t(s[i - 2]);
        const int64_t magnitude = d < 0 ? -d : d;
        if (magnitude <= int64_t(derivativeThreshold))
            return Flat;
        return d > 0 ? Rising : Falling;
    }

    ZX_INLINE void StartNewPeak(float t, int64_t i)
    {
        bPrecursor = bTailSplit = bComp = false;
        sMain.S = Sum(t);
        sMain.W = Sum(i + kLead) * Sum(t);
        sMain.fMax = t;
        sMain.lMaxIndex = i;
        sMain.fStart = t;
        lFirst = i;
    }

    ZX_INLINE void DoMainSums(float t, int64_t i) { sMain.Add(t, i); }

    ZX_INLINE void DoComplimentarySumsIfRequired(float t, int64_t i)
    {
        if (bComp)
            sComp.Add(t, i);
    }

    ZX_INLINE void DoPeakSums(float t, int64_t i)
    {
        DoComplimentarySumsIfRequired(t, i);
        DoMainSums(t, i);
    }

    ZX_INLINE void UseComplimentarySumsIfPrecursorFound()
    {
        if (bPrecursor) {
            bComp = false;
            sMain = sComp;
        }
    }

    // Counts a flat stretch down: after one mass unit of flat samples a peak
    // that is no higher than the height threshold is dropped (false).
    ZX_INLINE bool CountDown(float t, int64_t i)
    {
        if (dwCountDown == 0) {
            if (t < static_cast<float>(heightThreshold))
                return false;
            dwCountDown = samplesPerMassUnit;
        } else {
            --dwCountDown;
        }
        DoPeakSums(t, i);
        return true;
    }

    // One position i: the height x of its leading sample, the direction o
    // there and the direction c at the position before.
    ZX_INLINE void Step(int64_t i, DWORD x, Direction o, Direction c)
    {
        if (x < signalThreshold) {
            if (state == 1) {
                if (c == Falling) {
                    if (bPrecursor) {
                        bPrecursor = false;
                        Output(0, lSaved, lFirst, sSecond);
                    }
                    Output(1, lFirst, i, sMain);
                }
                state = 0;
            } else if (state == 2) {
                if (c == Falling)
                    Output(1, lFirst, i, sMain);
                else if (bTailSplit)
                    Output(1, lFirst, lSaved, sSecond);
                state = 0;
            }
            return;
        }

        const float t = static_cast<float>(x - signalThreshold);
        switch (state) {
        case 0:
            if (o == Rising) {
                StartNewPeak(t, i);
                state = 1;
            }
            break;

        case 1:
            if (c == Flat) {
                if (o == Flat) {
                    if (!CountDown(t, i))
                        state = 0;
                } else if (o == Rising) {
                    // A shoulder: keep what came before it and sum what
                    // follows it on its own as well.
                    if (!bPrecursor) {
                        bPrecursor = true;
                        bComp = true;
                        lSaved = lFirst;
                        sSecond = sMain;
                        lFirst = i;
                        sComp = {};
                        sComp.lMaxIndex = i;
                        sComp.fStart = t;
                    }
                    if (!CountDown(t, i))
                        state = 0;
                } else {
                    UseComplimentarySumsIfPrecursorFound();
                    DoPeakSums(t, i);
                }
            } else if (c == Rising) {
                if (o == Flat) {
                    dwCountDown = samplesPerMassUnit;
                    DoPeakSums(t, i);
                } else if (o == Rising) {
                    DoPeakSums(t, i);
                } else {
                    UseComplimentarySumsIfPrecursorFound();
                    DoPeakSums(t, i);
                }
            } else {
                if (o == Flat) {
                    if (bPrecursor) {
                        bPrecursor = false;
                        Output(0, lSaved, lFirst, sSecond);
                    }
                    DoMainSums(t, i);
                    Output(1, lFirst, i, sMain);
                    bTailSplit = false;
                    dwCountDown = samplesPerMassUnit;
                    lFirst = i + 1;
                    state = 2;
                } else if (o == Rising) {
                    if (bPrecursor) {
                        bPrecursor = false;
                        Output(0, lSaved, lFirst, sSecond);
                    }
                    Output(1, lFirst, i, sMain);
                    StartNewPeak(t, i);
                } else {
                    DoPeakSums(t, i);
                }
            }
            break;

        case 2:
            if (c == Flat) {
                if (o == Flat) {
                    if (dwCountDown != 0) {
                        --dwCountDown;
                        DoMainSums(t, i);
                    } else {
                        if (bTailSplit)
                            Output(2, lFirst, lSaved, sSecond);
                        state = 0;
                    }
                } else if (o == Rising) {
                    if (bTailSplit)
                        Output(2, lFirst, lSaved, sSecond);
                    StartNewPeak(t, i);
                    state = 1;
                } else {
                    DoMainSums(t, i);
                }
            } else if (c == Falling) {
                if (o == Flat) {
                    sSecond = sMain;
                    bTailSplit = true;
                    lSaved = i;
                    DoMainSums(t, i);
                } else if (o == Rising) {
                    Output(2, lFirst, i, sMain);
                    StartNewPeak(t, i);
                    state = 1;
                } else {
                    DoMainSums(t, i);
                }
            }
            break;
        }
    }

    // Adds the positions [b, e) inside a peak or its tail, where the
    // leading samples are at or above the threshold and every position
    // would only add its height: in a peak to the peak sums, in a tail to
    // the main sums only. Heights are exact integers here.
    template <bool kAvx2>
    ZX_INLINE void AddRun(int64_t b, int64_t e)
    {
        const bool comp = state == 1 && bComp;
        const float bar = comp && sComp.fMax < sMain.fMax ? sComp.fMax : sMain.fMax;
        Sum S = 0, W = 0;
        DWORD top = 0;
        int64_t topAt = -1;
        for (int64_t k = b; k < e; k += kRunBlock) {
            const int len = int(e - k < kRunBlock ? e - k : kRunBlock);
            const DWORD* x = s + k + kLead;
            RunTotals part;
#ifdef ZX_CENTROID_AVX2
            if (kAvx2 && k + kLead + kRunBlock <= count)
                part = runTotalsAvx2(x, len, signalThreshold, bar);
            else
#endif
                part = runTotals(x, len, signalThreshold);
            S += part.S;
            W += part.byOffset + Sum(k + kLead) * part.S;
            if (topAt < 0 || part.top > top) {
                top = part.top;
                topAt = k + part.topAt;
            }
        }
        auto add = [&](Sums& sums) {
            sums.S += S;
            sums.W += W;
            if (float(top) > sums.fMax) {
                sums.fMax = float(top);
                sums.lMaxIndex = topAt;
            }
        };
        if (comp)
            add(sComp);
        add(sMain);
    }

    // The pass of CentroidByRuns (below).
    template <bool kAvx2>
    ZX_INLINE void Walk()
    {
        const DWORD thr = signalThreshold;
        const int64_t n = count;
        const int32_t dthr = derivativeThreshold > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(derivativeThreshold);
        constexpr int64_t first = 2;   // positions first .. end - 1; word w holds first + 64 w + bit
        const int64_t end = n - 3;

        DirectionWord word;
        int64_t loaded = -1;                    // the word in `word`
        uint64_t risingIn = 0, fallingIn = 0;   // bit 0: the position before the word
        auto load = [&](int64_t w) {
            const int64_t p = first + 64 * w;
            if (loaded == w - 1) {
                risingIn = word.rising >> 63;
                fallingIn = word.falling >> 63;
            } else {
                const Direction before = p - 1 >= first ? CalculateDerivative(p - 1) : Flat;
                risingIn = before == Rising;
                fallingIn = before == Falling;
            }
            if (end - p >= 64) {
#ifdef ZX_CENTROID_AVX2
                if (kAvx2)
                    directionWordAvx2(s, p, dthr, thr, word);
                else
#endif
#if defined(__SSE2__)
                if (thr > 0)
                    directionWordSse2(s, p, dthr, thr, word);
                else
#endif
                    directionBits(s, p, 64, dthr, thr, word);
            } else {
                directionBits(s, p, int(end - p), dthr, thr, word);
            }
            loaded = w;
        };

        int64_t pos = first;
        bool afterRun = false;   // the position before pos was summed with a run
        while (pos < end) {
            if (state == 0 && s[pos + kLead] < thr) {
                const DWORD lead = zx::peakscan::nextAtOrAbove(s, DWORD(pos + kLead), DWORD(n - 1), thr);
                if (lead >= n - 1)
                    break;
                pos = int64_t(lead) - kLead;
            }
            const int64_t w = (pos - first) >> 6;
            if (w != loaded)
                load(w);
            const int64_t base = first + 64 * w;
            const uint64_t from = ~uint64_t(0) << ((pos - first) & 63);
            if (state == 0) {
                const uint64_t starts = word.above & word.rising & from;
                if (!starts) {
                    pos = base + 64;
                    continue;
                }
                pos = base + __builtin_ctzll(starts);
                Step(pos, s[pos + kLead], Rising, Flat);   // outside a peak the direction before is not looked at
                ++pos;
                continue;
            }
            // Positions that only add their heights: the direction stays
            // rising or falling. Inside a peak without a shoulder pending
            // also every falling one (the peak sums go on as they were) and a
            // flat one after a rise (which restarts the flat count as well:
            // done below, when a step comes to look at the count).
            const uint64_t rising2 = word.rising << 1 | risingIn, falling2 = word.falling << 1 | fallingIn;
            const uint64_t flat = ~(word.rising | word.falling);
            const uint64_t quiet =
                word.above & ((word.rising & rising2) | (state == 1 && !bPrecursor
                                                             ? word.falling | (flat & rising2)
                                                             : word.falling & falling2));
            const uint64_t events = ~quiet & from;
            if (!events) {
                AddRun<kAvx2>(pos, base + 64);
                pos = base + 64;
                afterRun = true;
                continue;
            }
            const int64_t e = base + __builtin_ctzll(events);
            if (e > pos) {
                AddRun<kAvx2>(pos, e < end ? e : end);
                afterRun = true;
            }
            if (e >= end)
                break;
            // The directions at e and at the position before it.
            const int at = int(e - base);
            const Direction o = (word.rising >> at & 1) ? Rising : (word.falling >> at & 1) ? Falling : Flat;
            const Direction c = (rising2 >> at & 1) ? Rising : (falling2 >> at & 1) ? Falling : Flat;
            // Flat before e and summed with a run: it came after a rise.
            if (afterRun && c == Flat)
                dwCountDown = samplesPerMassUnit;
            Step(e, s[e + kLead], o, c);
            afterRun = false;
            pos = e + 1;
        }
        if (state == 1)
            Output(1, lFirst, n - 3, sMain);
    }

    // Hands the sums over as a centroid; they start again from 0.
    ZX_INLINE void Output(int type, int64_t first, int64_t last, Sums& sums)
    {
        detect.OutputCentroidPkt(type, first, last, double(sums.S), double(sums.W), sums.fMax, sums.lMaxIndex,
                                 sums.fStart);
        sums.S = Sum{};
        sums.W = Sum{};
    }
};

DWORD CPeakDetect::CachedIntensity() const
{
    // Sums of heights grow with the sampling density; intensities are given
    // for 64 samples per mass unit.
    const double v = m_cached.S * kAreaFactor * 64.0 / double(m_dwSamplesPerMassUnit);
    if (!(v > 0.0))
        return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

void CPeakDetect::OutputCentroidPkt(int type, int64_t first, int64_t last, double S, double W, float fMax,
                                    int64_t lMaxIndex, float fStart)
{
    const double index = S > 0 ? W / S : double(first + last) / 2 + kLead;
    const double m = index * double(m_fMassStep) + double(m_fStartMass);

    bool merge = false;
    if (m_cached.bValid) {
        double separation = m_fBaseSeparation;
        const double mean = (m_cached.dMass + m) / 2;
        if (mean > m_fRampStartMass)
            separation += (mean - m_fRampStartMass) * m_fRampSlope;
        const double distance = m - m_cached.dMass;
        if (distance <= 0.25)
            merge = true;
        else if (!m_bMergeAlways && distance >= separation)
            merge = false;
        else if (type == 2 || m_cached.nType == 0)
            merge = true;
        else
            // Apart when the valley before the new centroid is deeper than
            // three quarters of both maxima.
            merge = !(m_cached.fMax - fStart > 0.75f * m_cached.fMax &&
                      fMax - fStart > 0.75f * fMax);
    }

    if (merge) {
        m_cached.S += S;
        m_cached.lLast = last;
        if (m_cached.S > 0)
            m_cached.dMass += (m - m_cached.dMass) * S / m_cached.S;
    } else {
        if (m_cached.bValid &&
            double(m_cached.lLast - m_cached.lFirst) > double(m_dwSamplesPerMassUnit) * 0.25)
            OutputCachedCentroid(CachedIntensity());
        m_cached.bValid = true;
        m_cached.lFirst = first;
        m_cached.lLast = last;
        m_cached.fStart = fStart;
        m_cached.S = S;
        m_cached.dMass = m;
    }
    m_cached.nType = type;
    if (fMax > m_cached.fMax) {
        m_cached.fMax = fMax;
        m_cached.lMaxIndex = lMaxIndex;
    }
}

void CPeakDetect::OutputCachedCentroid(DWORD intensity)
{
    if (!m_cached.bValid)
        return;
    m_cached.bValid = false;
    if (m_cbOutLeft < sizeof(tagCentroidPkt)) {
        ++m_dwDropped;
        m_cached.fMax = 0;
        return;
    }
    const tagCentroidPkt pkt = MakeCentroidPkt(intensity, m_cached.dMass);
    std::memcpy(m_pOut, &pkt, sizeof pkt);
    m_pOut += sizeof pkt;
    m_cbOutLeft -= sizeof pkt;

    m_dTotalIntensity += intensity;
    if (intensity > m_dwLargestIntensity) {
        m_dwLargestIntensity = intensity;
        m_dLargestMass = m_cached.dMass;
        m_dwLargestNumber = m_dwCentroids;
    }
    if (m_pPeaks) {
        tagPeak peak{};
        peak.fStartIndex = static_cast<float>(m_cached.lFirst + kLead);
        peak.fEndIndex = static_cast<float>(m_cached.lLast + kLead);
        peak.fApexIndex = static_cast<float>(m_cached.lMaxIndex + kLead);
        peak.fCentroidIndex = m_fMassStep != 0.0f
            ? static_cast<float>((m_cached.dMass - double(m_fStartMass)) / double(m_fMassStep))
            : 0.0f;
        peak.fStartMass = MassOf(peak.fStartIndex);
        peak.fEndMass = MassOf(peak.fEndIndex);
        peak.fApexMass = MassOf(peak.fApexIndex);
        peak.fCentroidMass = static_cast<float>(m_cached.dMass);
        peak.fStartIntensity = m_cached.fMax;
        peak.fApexIntensity = m_cached.fMax;
        m_pPeaks->push_back(peak);   // at the centroid's number
    }
    ++m_dwCentroids;
    m_cached.fMax = 0;
}

template <class Sum>
void CPeakDetect::CentroidLoop()
{
    CentroidRun<Sum> r{*this, m_pSamples, m_dwDerivativeThreshold, m_dwHeightThreshold, m_dwSamplesPerMassUnit,
                       m_dwSignalThreshold, m_dwCount};
    r.dwCountDown = m_dwSamplesPerMassUnit;
    const DWORD* s = m_pSamples;
    const DWORD thr = m_dwSignalThreshold;
    const int64_t n = m_dwCount;
    Direction c = Flat;
    for (int64_t i = 2; i < n - 3; ++i) {
        if (r.state == 0 && s[i + 2] < thr) {
            // Outside a peak only a leading sample at or above the
            // threshold can start one; the direction before it is not
            // looked at. (The search is a call of its own: not made while
            // the next sample is one already.)
            const DWORD lead = zx::peakscan::nextAtOrAbove(s, DWORD(i + 2), DWORD(n - 1), thr);
            if (lead >= n - 1)
                break;
            i = int64_t(lead) - 2;
        }
        const Direction o = r.CalculateDerivative(i);
        r.Step(i, s[i + 2], o, c);
        c = o;
    }
    if (r.state == 1)
        r.Output(1, r.lFirst, n - 3, r.sMain);
}

namespace {

// The pass over runs, built for AVX2 and for the base instruction set.
#ifdef ZX_CENTROID_AVX2
template <class Run>
ZX_AVX2 void walkAvx2(Run& r)
{
    r.template Walk<true>();
}
#endif

template <class Run>
void walkPlain(Run& r)
{
    r.template Walk<false>();
}

}  // namespace

// The pass of CentroidLoop<uint64_t> for scans whose heights are exact as
// floats, whose derivatives fit in 32 bits and whose sums of heights stay
// below 2^53. The directions are found 64 positions at a time as bit masks;
// the positions that would only add their heights to the sums are summed as
// runs, and only the others take a step of the state machine. Outside a
// peak only positions that rise at or above the threshold are looked at.
void CPeakDetect::CentroidByRuns()
{
    CentroidRun<uint64_t> r{*this, m_pSamples, m_dwDerivativeThreshold, m_dwHeightThreshold,
                            m_dwSamplesPerMassUnit, m_dwSignalThreshold, m_dwCount};
    r.dwCountDown = m_dwSamplesPerMassUnit;
#ifdef ZX_CENTROID_AVX2
    if (zx::cpu::hasAvx2()) {
        walkAvx2(r);
        return;
    }
#endif
    walkPlain(r);
}

DWORD CPeakDetect::CentroidPeaks(std::vector<tagPeak>* peaks, BYTE* pData, DWORD cbData,
                                 _fi_scan_index* pScanIndex, DWORD& dwLargest, bool bMergeAlways)
{
    InitialiseCentroid(64.0f, 0.6f, 0.6f);
    m_pPeaks = peaks;
    if (peaks)
        peaks->clear();
    m_pOut = pData;
    m_cbOutLeft = pData ? cbData : 0;
    m_bMergeAlways = bMergeAlways;
    dwLargest = 0;

    if (m_dwSamplesPerMassUnit == 0) {
        CMSStrings::WriteLog(0, "CPeakDetect::CentroidPeaks: the scan has no samples per mass unit; no centroids.");
    } else {
        // Exact integer sums when no sum can reach 2^53 (where double sums
        // are exact too, so both give the same figures): the weighted sums
        // stay below (count + 2)^2 / 2 x the largest height, and that is below
        // (count + 2)^2 x the highest sample (kept below 2^53 with room, as
        // a height rounded to float may be a little larger).
        const DWORD highest = zx::peakscan::highestSample(m_pSamples, m_dwCount);
        const double square = (double(m_dwCount) + 2.0) * (double(m_dwCount) + 2.0);
        const DWORD thr = m_dwSignalThreshold;
        const DWORD tallest = highest > thr ? highest - thr : 0;
        // The pass over runs takes heights as they are: up to 2^24 they are
        // exact as floats; samples below 2^29 keep the derivative in 32 bits.
        if (tallest <= (1u << 24) && highest < (1u << 29) && square * double(tallest) < 2 * 4503599627370496.0)
            CentroidByRuns();
        else if (square * double(highest) < 4503599627370496.0)
            CentroidLoop<uint64_t>();
        else
            CentroidLoop<double>();
        OutputCachedCentroid(CachedIntensity());
    }

    if (m_dwDropped > 0)
        CMSStrings::WriteLog(0, "CPeakDetect::CentroidPeaks: the data packet is full; %u centroids written, %u left out.",
                             m_dwCentroids, m_dwDropped);
    if (pScanIndex) {
        pScanIndex->m_nNumberPackets = static_cast<int32_t>(m_dwCentroids);
        pScanIndex->m_dTIC = m_dTotalIntensity;
        pScanIndex->m_dBasePeakIntensity = m_dwLargestIntensity;
        pScanIndex->m_dBasePeakMass = m_dLargestMass;
    }
    dwLargest = m_dwLargestNumber;
    m_pPeaks = nullptr;
    m_pOut = nullptr;
    return m_dwCentroids;
}
