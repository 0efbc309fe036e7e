// Scan uploads as the instrument sends them: the 104-byte head (scan index
// and four noise statistics), then the points or packets.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "instlink/MSIOScanEvent.h"

struct UploadHead {
    _fi_scan_index index{};
    double stats[4] = {};  // DC mean, DC sdev, zero mean, zero sdev
};
static_assert(sizeof(UploadHead) == 104);

inline std::vector<uint8_t> makeUpload(const UploadHead& head, const void* data, size_t size) {
    std::vector<uint8_t> out(sizeof head + size);
    std::memcpy(out.data(), &head, sizeof head);
    if (size) std::memcpy(out.data() + sizeof head, data, size);
    return out;
}

// A profile upload of intensities from low to high mass.
inline std::vector<uint8_t> profileUpload(const std::vector<uint32_t>& points, double low,
                                          double high, double zeroMean = 0, double zeroSDev = 0) {
    UploadHead h;
    h.index.m_nPacketType = 0;
    h.index.m_nNumberPackets = static_cast<int32_t>(points.size());
    h.index.m_dLowMass = low;
    h.index.m_dHighMass = high;
    h.stats[2] = zeroMean;
    h.stats[3] = zeroSDev;
    return makeUpload(h, points.data(), points.size() * 4);
}

// A Gaussian peak of the given width at half height on a flat baseline.
inline std::vector<uint32_t> gaussianScan(double low, double high, uint32_t perAmu, double centre,
                                          double fwhm, double apex, uint32_t baseline) {
    const uint32_t n = static_cast<uint32_t>((high - low) * perAmu) + 1;
    const double sigma = fwhm / (2 * std::sqrt(2 * std::log(2.0)));
    std::vector<uint32_t> pts(n);
    for (uint32_t i = 0; i < n; ++i) {
        const double m = low + i * (high - low) / (n - 1);
        pts[i] = baseline + static_cast<uint32_t>(apex * std::exp(-0.5 * std::pow((m - centre) / sigma, 2)));
    }
    return pts;
}

// One centroid packet as the instrument sends it.
inline void putPacket(std::vector<uint8_t>& out, uint8_t flags, uint32_t intensity, uint16_t whole,
                      uint16_t frac) {
    const uint8_t p[8] = {flags,         uint8_t(intensity), uint8_t(intensity >> 8),
                          uint8_t(intensity >> 16), uint8_t(whole),      uint8_t(whole >> 8),
                          uint8_t(frac), uint8_t(frac >> 8)};
    out.insert(out.end(), p, p + 8);
}
