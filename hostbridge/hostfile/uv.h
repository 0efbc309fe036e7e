// The UV (channel detector) writer of the host file library: a controller of
// device type 4 on a raw file, with its identity and channel labels, run
// time, data packets of any type and one scan index per scan.
//
// UV scan indexes live in the table uv_scan_index (made by the first UV
// writer of a file): the scan number (1, 2, ... in the order written), the
// data offset (rule 6: the sum of the byte sizes of all earlier packets),
// packet type, number of channels, start time, TIC and the packets' row ids.
// A scan index commits, as for MS scans (rule 3); start times do not fall
// and must be finite, or the index is refused (0) with its packets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"

namespace hostfile {

// The library's UV scan index (72 bytes).
struct _fi_uv_scan_index {
    uint32_t m_ulDataOffset = 0;
    int32_t m_nScanNumber = 0;
    int32_t m_nPacketType = 0;
    int32_t m_nNumberPackets = 0;
    int32_t m_nNumberOfChannels = 0;
    int32_t m_nReserved = 0;
    double m_dFrequency = 0;
    double m_dStartTime = 0;
    double m_dLowValue = 0;
    double m_dHighValue = 0;
    double m_dTIC = 0;
    uint8_t m_reserved[8] = {};
};
static_assert(sizeof(_fi_uv_scan_index) == 72);
static_assert(offsetof(_fi_uv_scan_index, m_nPacketType) == 8);
static_assert(offsetof(_fi_uv_scan_index, m_nNumberOfChannels) == 16);
static_assert(offsetof(_fi_uv_scan_index, m_dStartTime) == 32);
static_assert(offsetof(_fi_uv_scan_index, m_dTIC) == 56);

class CVirtualUV : public CVirtualData {
public:
    // Opens the writer of a new UV controller on the raw file of that name
    // (rule 2); deviceType is 1 for a channel detector. Check IsError.
    CVirtualUV(const std::string& fileName, int deviceType, long, long);
    ~CVirtualUV() override;
    // Keeps a packet for the next scan index; any packet type.
    bool WriteInstData(const uint8_t* data, size_t size, int type, long dataLength, int);
    // Stores the scan with its packets and commits; 0 when refused.
    int WriteInstScanIndex(const _fi_uv_scan_index& index);

private:
    template <class F>
    bool step(F&& f);
    void deletePackets(const std::vector<int64_t>& ids);
    std::vector<int64_t> pendingIds_;
    uint64_t pendingBytes_ = 0;
    uint64_t dataOffset_ = 0;
};

}  // namespace hostfile
