// The instrument's centroid data format and the scan index record that
// accompanies every scan (the raw data writer's scan index layout).
//
// CPeakDetect::CentroidPeaks (corekit/PeakDetect.h) writes one
// tagCentroidPkt per centroid into a scan's data packet.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hostbridge/MbsCore.h"
#include "platform/base/wintypes.h"

// Scan index of one scan: the bridge's scan index record.
using _fi_scan_index = MBS_ScanIndex;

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
