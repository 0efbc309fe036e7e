// The instrument packet format: a 32-byte header followed by the sections
// that the header's flags announce, in a fixed order. Everything is
// little-endian; word n is the 32-bit word at byte 4n of the header.
//
// Header:
//   bytes 0-1  major and minor version (sent 1.1), bytes 2-3 build (sent 0)
//   word 1     section flags in bits 0-14 and 24, system id bits 15-20,
//              source id bits 21-22, detector id bit 23
//   word 2     payload length in bits 0-23 (header not included); the upper
//              byte is 0 when sent and ignored when received
//   words 3-7  the scan-event record the packet concerns
//
// Sections, in this order when their flag is set:
//   0x01 master read-back (20)    0x02 control read-back (72)
//   0x04 master values (20)       0x08 control values (28)
//   0x10 mass calibration table: count n, then n 32-bit values
//   0x20 gain equalisation table: count n, then n 32-bit values
//   0x40 scan speed compensation: 8n + 64 bytes (88 for n = 3)
//   0x1000 scan data: the rest of the payload
//   0x2000 boot image (the only section of its packet): one word per record
//
// Everything read from the wire is outside input: ParsePayload checks each
// section and each count against the bytes that are really there, in 64
// bits, and refuses the packet whole when they do not fit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"

namespace zx::link {

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kMaxChunk = 64000;
constexpr uint32_t kLengthMask = 0xFFFFFF;  // 24 bits of payload length
constexpr uint32_t kMaxOffset = 0xFFFFFF;   // 24 bits of a chunk's offset

enum PacketFlag : uint32_t {
    kMasterRdbk = 0x01,
    kControlRdbk = 0x02,
    kMasterVal = 0x04,
    kControlVal = 0x08,
    kMassCalibration = 0x10,
    kGainEqualisation = 0x20,
    kScanSpeed = 0x40,
    kScanData = 0x1000,
    kBootImage = 0x2000,
    kRestarted = 0x4000,
    kHardwareReset = 0x1000000,
};
constexpr uint32_t kFlagBits = 0x7FFFu | kHardwareReset;

constexpr uint32_t kMasterRdbkSize = sizeof(tagCeMSIOMasterControlBlockRdbk);
constexpr uint32_t kControlRdbkSize = sizeof(tagCeMSIOControlBlockRdbk);
constexpr uint32_t kMasterValSize = sizeof(tagCeMSIOMasterControlBlockVal);
constexpr uint32_t kControlValSize = sizeof(tagCeMSIOControlBlockVal);
constexpr uint32_t kScanSpeedCount = 3;
constexpr uint32_t kScanSpeedSize = 8 * kScanSpeedCount + 64;
static_assert(kMasterRdbkSize == 20 && kControlRdbkSize == 72 && kMasterValSize == 20 &&
              kControlValSize == 28 && kScanSpeedSize == 88);

struct PacketHeader {
    uint8_t major = 1;
    uint8_t minor = 1;
    uint16_t build = 0;
    uint32_t flags = 0;     // PacketFlag bits
    uint32_t identity = 0;  // bits 0-5 system, 6-7 source, 8 detector
    uint32_t length = 0;    // payload bytes, 24 bits
    tagCeMSIOScanEvent scanEvent{};

    unsigned ScanEventNumber() const { return scanEvent.words[0] & 0x1FF; }
    unsigned ControlBlockNumber() const { return (scanEvent.words[0] >> 9) & 0x1FF; }
};

void EncodeHeader(const PacketHeader& header, uint8_t* out);  // 32 bytes
PacketHeader DecodeHeader(const uint8_t* in);                 // 32 bytes

inline uint32_t GetWord(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutWord(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
// An f32 record: the value as a 32-bit float, then 0xFFFFFFFF.
void PutF32Record(uint8_t* p, double value);

// Where the sections of one received payload are.
struct PacketSections {
    const uint8_t* masterRdbk = nullptr;
    const uint8_t* controlRdbk = nullptr;
    const uint8_t* masterVal = nullptr;
    const uint8_t* controlVal = nullptr;
    const uint8_t* scanData = nullptr;  // with the 0x1000 flag: what is left
    // With the mass calibration flag: the table's words, after its count.
    const uint8_t* massCalibration = nullptr;
    uint32_t massCalibrationCount = 0;
    uint32_t scanDataLength = 0;
    uint32_t consumed = 0;  // bytes before the scan data
};
// False, with the reason, when the payload does not hold what the flags
// announce (a section or a table count that runs past its end).
bool ParsePayload(uint32_t flags, const uint8_t* payload, uint32_t length, PacketSections& out,
                  std::string* why);

// The largest payload a valid received packet can have: the four records,
// two tables of at most tableEntries values, the scan speed section and a
// scan of at most scanPoints profile points with its head. Never above the
// 24 bits of the length field.
uint32_t LargestValidPayload(uint32_t tableEntries, uint32_t scanPoints);

// One formula of the scan speed section: its coefficient count and its
// first three coefficients.
struct SpeedFormula {
    uint32_t count = 3;
    double coeffs[3] = {0.0, 1.0, 0.0};
};
// The 88 bytes of the 0x40 section: n = 3, the three compensation values,
// the offset formula (count as an f32 record) and the gradient formula
// (count as a plain 32-bit integer).
void WriteScanSpeedSection(uint8_t* out, const double compensation[3], const SpeedFormula& offset,
                           const SpeedFormula& gradient);

// The boot image from the text of a ".ldr" file: 8-byte records
// ("0x" + four hex digits + CR LF); each becomes one word with the value of
// its four digits. False, with the reason, when the size is not a multiple
// of 8 or a record's digits are not hexadecimal.
bool ConvertBootImage(std::string_view text, std::vector<uint32_t>& words, std::string* why);

}  // namespace zx::link
