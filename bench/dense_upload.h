// The dense, noisy profile scan of dense_scan.h as the instrument uploads
// it: the scan head (zero level 100 with deviation 10), then the words.
#pragma once
#include <cstring>
#include <vector>

#include "dense_scan.h"
#include "instlink/MSIOScanEvent.h"

namespace zx::bench {

inline std::vector<uint8_t> denseUpload(double low, double high, uint32_t perAmu) {
    const std::vector<uint32_t> words = denseFlaggedWords(low, high, perAmu);
    std::vector<uint8_t> bytes(kScanHeadSize + 4 * words.size());
    _fi_scan_index index{};
    index.m_nPacketType = 0;
    index.m_nNumberPackets = static_cast<int32_t>(words.size());
    index.m_dLowMass = low;
    index.m_dHighMass = high;
    const double stats[4] = {100, 10, 100, 10};
    std::memcpy(bytes.data(), &index, sizeof index);
    std::memcpy(bytes.data() + sizeof index, stats, sizeof stats);
    std::memcpy(bytes.data() + kScanHeadSize, words.data(), 4 * words.size());
    return bytes;
}

}  // namespace zx::bench
