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
//
// Readers of a raw file get a CVirtualUV for each controller of device type
// 4 (CRawfile::SetVirtualDataObject) and read back what the writer wrote:
//  U1. Scans are found by number (1 to the number written) and by time as
//      MS scans are (rule 8).
//  U2. Channel readings: a packet of type 12 (channel UV) holds one reading
//      per channel, each a 64-bit IEEE double in little-endian byte order,
//      channel A first; the channel packets of a scan are read joined, in
//      the order written, and packets of other types are passed over. A
//      scan holds a reading of channel k (0 for A) when k lies below its
//      index's number of channels and below kMaxUVChannels, and its channel
//      packets hold the reading's eight bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"

namespace hostfile {

// Channels A to D.
constexpr int kMaxUVChannels = 4;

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

// One scan of a channel detector as read back: its index and its channel
// readings (rule U2), channel A first.
struct UVScan {
    _fi_uv_scan_index index;
    std::vector<double> readings;
};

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

    // Reading (rules U1, U2).
    bool GetUVScanIndex(long scanNumber, _fi_uv_scan_index* out) const;
    long FindScanPosition(double time) const;
    // The scans that exist from first to last, in scan-number order.
    std::vector<UVScan> GetUVScans(long first, long last) const;

private:
    friend class CRawfile;
    CVirtualUV() = default;
    template <class F>
    bool step(F&& f);
    void deletePackets(const std::vector<int64_t>& ids);
    std::vector<int64_t> pendingIds_;
    uint64_t pendingBytes_ = 0;
    uint64_t dataOffset_ = 0;
};

}  // namespace hostfile
