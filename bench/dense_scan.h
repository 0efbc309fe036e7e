// The hard case of a profile scan as the instrument sends it: one peak per
// amu (sigma 0.13 amu, heights from 500 to 50500 counts) on a baseline of 100
// with uniform noise of +-24 counts, so that the noise crosses a threshold of
// 120 again and again between the peaks; every word carries the point flag
// (bit 31) above its intensity.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace zx::bench {

inline std::vector<uint32_t> denseFlaggedWords(double low, double high, uint32_t perAmu, uint32_t seed = 7) {
    const uint32_t n = static_cast<uint32_t>((high - low) * perAmu) + 1;
    std::vector<uint32_t> words(n);
    for (uint32_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        const double m = low + i * (high - low) / (n - 1);
        const double nearest = std::round(m);
        const double height = 500.0 + 5.0e4 * std::fmod(nearest * 0.37, 1.0);
        const double d = m - nearest;
        const double v = 100.0 + double((seed >> 16) % 49u) - 24.0 + height * std::exp(-d * d / (2 * 0.13 * 0.13));
        words[i] = static_cast<uint32_t>(v) | 0x80000000u;
    }
    return words;
}

}  // namespace zx::bench
