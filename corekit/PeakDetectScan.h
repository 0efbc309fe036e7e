// Scanning helpers shared by peak detection and centroiding: searches for
// the borders of runs of samples at or above a threshold.
#pragma once
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/wintypes.h"

// The passes over whole spectra are built for AVX2 as well as for the base
// instruction set (the loader picks what the processor has); the helpers are
// inlined into them, and their loops are written so that the compiler
// vectorises them. Not under the thread sanitizer: the loader's choice runs
// before the sanitizer is set up, and instrumented, it cannot.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ZX_VECTOR_PASS __attribute__((target_clones("avx2", "default")))
#else
#define ZX_VECTOR_PASS
#endif
#define ZX_INLINE inline __attribute__((always_inline))

namespace zx::peakscan {

// The searches for the borders of a run test blocks of samples without
// branching first (most of a spectrum is baseline, and most of a peak is
// above the threshold) and walk sample by sample only in the block that holds
// the border. Unsigned samples are compared as signed numbers with the sign
// bit flipped.
constexpr DWORD kBlock = 64;
constexpr DWORD kFlip = 0x80000000u;

// Whether a block holds a sample at or above thr (below it): its highest
// (lowest) sample tells.
ZX_INLINE bool blockHasAtOrAbove(const DWORD* p, DWORD thr)
{
    DWORD m = 0;
    for (DWORD k = 0; k < kBlock; ++k)
        m = p[k] > m ? p[k] : m;
    return m >= thr;
}

ZX_INLINE bool blockHasBelow(const DWORD* p, DWORD thr)
{
    DWORD m = 0xFFFFFFFFu;
    for (DWORD k = 0; k < kBlock; ++k)
        m = p[k] < m ? p[k] : m;
    return m < thr;
}

// Bit k of the answer is set when sample p[k] (of 16) is above `above`, both
// compared with the sign bit flipped.
ZX_INLINE unsigned aboveMask16(const DWORD* p, int32_t above)
{
#if defined(__SSE2__)
    const __m128i flip = _mm_set1_epi32(int32_t(kFlip));
    const __m128i limit = _mm_set1_epi32(above);
    unsigned mask = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * q)), flip);
        mask |= unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, limit)))) << (4 * q);
    }
    return mask;
#else
    unsigned mask = 0;
    for (int k = 0; k < 16; ++k)
        mask |= unsigned(int32_t(p[k] ^ kFlip) > above) << k;
    return mask;
#endif
}

// First index in [i, n) whose sample is at or above thr (kAbove) or below it
// (n when none). Whole blocks are passed over first, then 16 samples at a
// time.
template <bool kAbove>
ZX_INLINE DWORD findFirst(const DWORD* s, DWORD i, DWORD n, DWORD thr, bool skipBlocks)
{
    if (thr == 0)
        return kAbove ? (i < n ? i : n) : n;
    const int32_t above = int32_t((thr - 1) ^ kFlip);
    if (skipBlocks) {
        while (n - i >= kBlock && !(kAbove ? blockHasAtOrAbove(s + i, thr) : blockHasBelow(s + i, thr)))
            i += kBlock;
    }
    while (n - i >= 16) {
        const unsigned m = kAbove ? aboveMask16(s + i, above) : ~aboveMask16(s + i, above) & 0xFFFFu;
        if (m)
            return i + DWORD(__builtin_ctz(m));
        i += 16;
    }
    while (i < n && (s[i] >= thr) != kAbove)
        ++i;
    return i;
}

// Along a spectrum: the first sample at or above thr, the first below it.
ZX_INLINE DWORD findAtOrAbove(const DWORD* s, DWORD i, DWORD n, DWORD thr)
{
    return findFirst<true>(s, i, n, thr, true);
}

ZX_INLINE DWORD findBelow(const DWORD* s, DWORD i, DWORD n, DWORD thr)
{
    return findFirst<false>(s, i, n, thr, true);
}

// Within a peak: the first sample in [i, n) at or above thr (n when none),
// and the last one in [i, n) (there must be one).
ZX_INLINE DWORD firstAtOrAbove(const DWORD* s, DWORD i, DWORD n, DWORD thr)
{
    return findFirst<true>(s, i, n, thr, false);
}

ZX_INLINE DWORD lastAtOrAbove(const DWORD* s, DWORD i, DWORD n, DWORD thr)
{
    if (thr == 0)
        return n - 1;
    const int32_t above = int32_t((thr - 1) ^ kFlip);
    while (n - i >= 16) {
        const unsigned m = aboveMask16(s + n - 16, above);
        if (m)
            return n - 16 + DWORD(31 - __builtin_clz(m));
        n -= 16;
    }
    while (s[n - 1] < thr)
        --n;
    return n - 1;
}

// The widest instruction set that peak detection may use when the processor
// has it (all of them unless narrowed); answers the limit set before. Tests
// narrow it to compare the passes written for each set on one machine.
enum class DetectionIsa { Base, Avx2, Avx512 };
DetectionIsa limitDetectionIsa(DetectionIsa widest);

// findAtOrAbove as a pass of its own.
DWORD nextAtOrAbove(const DWORD* s, DWORD i, DWORD n, DWORD thr);
// The highest of n samples (0 when none).
DWORD highestSample(const DWORD* s, DWORD n);

}  // namespace zx::peakscan
