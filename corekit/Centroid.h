// The instrument's centroid data format and the scan index record that
// accompanies every scan (the raw data writer's scan index layout).
//
// CPeakDetect::CentroidPeaks (corekit/PeakDetect.h) writes one
// tagCentroidPkt per centroid into a scan's data packet.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/base/wintypes.h"

// Scan index of one scan, 72 bytes; its layout is a file and interface
// format.
struct _fi_scan_index {
    uint32_t m_ulDataOffset;
    int32_t m_nlTrailerOffset;
    int32_t m_nlScanTypeIndex;
    int32_t m_nScanNumber;
    int32_t m_nPacketType;       // 0 profile, 1 centroid
    int32_t m_nNumberPackets;    // profile points or centroid packets
    double m_dStartTime;
    double m_dTIC;
    double m_dBasePeakIntensity;
    double m_dBasePeakMass;
    double m_dLowMass;
    double m_dHighMass;
};
static_assert(sizeof(_fi_scan_index) == 72);
static_assert(offsetof(_fi_scan_index, m_nPacketType) == 16);
static_assert(offsetof(_fi_scan_index, m_nNumberPackets) == 20);
static_assert(offsetof(_fi_scan_index, m_dStartTime) == 24);
static_assert(offsetof(_fi_scan_index, m_dTIC) == 32);
static_assert(offsetof(_fi_scan_index, m_dBasePeakIntensity) == 40);
static_assert(offsetof(_fi_scan_index, m_dBasePeakMass) == 48);
static_assert(offsetof(_fi_scan_index, m_dLowMass) == 56);
static_assert(offsetof(_fi_scan_index, m_dHighMass) == 64);

// One centroid, 8 bytes:
//   byte 0     flags: bit 7 set when the intensity was above 2^23 - 1 and has
//              been shifted right by 8; the other bits are 0
//   bytes 1-3  intensity (after the shift), least significant byte first
//   bytes 4-5  integer part of the mass, little-endian
//   bytes 6-7  fractional part of the mass x 65536, little-endian
struct tagCentroidPkt {
    uint8_t flags;
    uint8_t intensity[3];
    uint8_t massWhole[2];
    uint8_t massFraction[2];
};
static_assert(sizeof(tagCentroidPkt) == 8);
static_assert(offsetof(tagCentroidPkt, intensity) == 1);
static_assert(offsetof(tagCentroidPkt, massWhole) == 4);
static_assert(offsetof(tagCentroidPkt, massFraction) == 6);

constexpr uint8_t kCentroidShifted = 0x80;          // flags: intensity shifted right by 8
constexpr DWORD kCentroidMaxUnshifted = 8388607;    // 2^23 - 1

// The record of one centroid. A mass outside 0 to 65536 is held at the
// nearest end of that range.
tagCentroidPkt MakeCentroidPkt(DWORD intensity, double mass);
