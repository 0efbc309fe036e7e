/*
 * Translates between the instrument's wire bytes and the program's structures. Outgoing data is
 * written field by field into buffers the caller has sized; incoming payloads are walked section
 * by section, and the result points into the payload instead of copying it, so the payload must
 * outlive the PacketSections. The functions share no state and can be called in any order, but
 * ParsePayload needs the flags and length that DecodeHeader delivers.
 */
#include "acqhost/link/Packet.h"

#include <cstring>

namespace zx::link {

void EncodeHeader(const PacketHeader& h, uint8_t* out) {
    out[0] = h.major;
    out[1] = h.minor;
    out[2] = uint8_t(h.build);
    out[3] = uint8_t(h.build >> 8);
    // The masks keep the identity in bits 15 to 23, between the two groups of flags. Identity
    // 0x181 shifted by 15 is 0xC08000; with flags 0x0100004C the word is 0x01C0804C.
    PutWord(out + 4, (h.flags & kFlagBits) | ((h.identity & 0x1FF) << 15));
    PutWord(out + 8, h.length & kLengthMask);
    for (int i = 0; i < 5; ++i) PutWord(out + 12 + 4 * i, h.scanEvent.words[i]);
}

PacketHeader DecodeHeader(const uint8_t* in) {
    PacketHeader h;
    h.major = in[0];
    h.minor = in[1];
    h.build = uint16_t(in[2] | in[3] << 8);
    const uint32_t w1 = GetWord(in + 4);
    h.flags = w1 & kFlagBits;
    h.identity = (w1 >> 15) & 0x1FF;
    h.length = GetWord(in + 8) & kLengthMask;
    for (int i = 0; i < 5; ++i) h.scanEvent.words[i] = GetWord(in + 12 + 4 * i);
    return h;
}

void PutF32Record(uint8_t* p, double value) {
    const float f = static_cast<float>(value);
    uint32_t bits;
    // Copying the bits avoids reading a float through an integer pointer. 1.5 gives 0x3FC00000.
    std::memcpy(&bits, &f, 4);
    PutWord(p, bits);
    PutWord(p + 4, 0xFFFFFFFFu);
}

bool ParsePayload(uint32_t flags, const uint8_t* payload, uint32_t length, PacketSections& out,
                  std::string* why) {
    // Clears what an earlier packet left. A refusal can still leave the sections found before it,
    // so use the result only after true.
    out = PacketSections{};
    // Stays at or below length throughout, so length - at cannot underflow.
    uint64_t at = 0;
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (length > 0 && !payload) return fail("payload missing");
    // A section whose flag is clear takes no bytes, leaves its pointer null and counts as success.
    auto take = [&](uint32_t flag, uint64_t size, const uint8_t** where) {
        if (!(flags & flag)) return true;
        if (size > length - at) return false;
        if (where) *where = payload + at;
        at += size;
        return true;
    };
    if (!take(kMasterRdbk, kMasterRdbkSize, &out.masterRdbk))
        return fail("master read-back truncated");
    if (!take(kControlRdbk, kControlRdbkSize, &out.controlRdbk))
        return fail("control read-back truncated");
    if (!take(kMasterVal, kMasterValSize, &out.masterVal)) return fail("master values truncated");
    if (!take(kControlVal, kControlValSize, &out.controlVal))
        return fail("control values truncated");
    // Tables: a count, then that many words; the count is checked against
    // what is left before it is used.
    for (uint32_t flag :
         {uint32_t(kMassCalibration), uint32_t(kGainEqualisation), uint32_t(kScanSpeed)}) {
        if (!(flags & flag)) continue;
        if (length - at < 4) return fail("table count truncated");
        // In 64 bits the size cannot wrap: a scan speed count of 0x20000000 would give 64 in 32
        // bits and pass.
        const uint64_t n = GetWord(payload + at);
        const uint64_t size = flag == kScanSpeed ? 8 * n + 64 : 4 + 4 * n;
        if (size > length - at) return fail("table longer than the payload");
        // The other two tables are measured and stepped over, without a pointer to them.
        if (flag == kMassCalibration) {
            out.massCalibration = payload + at + 4;
            out.massCalibrationCount = static_cast<uint32_t>(n);
        }
        at += size;
    }
    out.consumed = static_cast<uint32_t>(at);
    if (flags & kScanData) {
        out.scanData = payload ? payload + at : nullptr;
        out.scanDataLength = static_cast<uint32_t>(length - at);
    }
    return true;
}

// Adds up in 64 bits before the cap. Without table entries or points it is 340 bytes.
uint32_t LargestValidPayload(uint32_t tableEntries, uint32_t scanPoints) {
    const uint64_t size = uint64_t(kMasterRdbkSize) + kControlRdbkSize + kMasterValSize +
                          kControlValSize + 2 * (4 + 4 * uint64_t(tableEntries)) + kScanSpeedSize +
                          kScanHeadSize + 4 * uint64_t(scanPoints);
    return size > kLengthMask ? kLengthMask : static_cast<uint32_t>(size);
}

// Offsets follow from the sizes: 4 for the count, 24 for the compensation, 8 and 24 for the offset
// formula, 4 and 24 for the gradient, 88 in total.
void WriteScanSpeedSection(uint8_t* out, const double compensation[3], const SpeedFormula& offset,
                           const SpeedFormula& gradient) {
    PutWord(out, kScanSpeedCount);
    for (int i = 0; i < 3; ++i) PutF32Record(out + 4 + 8 * i, compensation[i]);
    PutF32Record(out + 28, offset.count);
    for (int i = 0; i < 3; ++i) PutF32Record(out + 36 + 8 * i, offset.coeffs[i]);
    PutWord(out + 60, gradient.count);
    for (int i = 0; i < 3; ++i) PutF32Record(out + 64 + 8 * i, gradient.coeffs[i]);
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool ConvertBootImage(std::string_view text, std::vector<uint32_t>& words, std::string* why) {
    words.clear();
    if (text.size() % 8 != 0) {
        if (why) *why = "size is not a multiple of 8";
        return false;
    }
    words.reserve(text.size() / 8);
    // Characters 2 to 5 of a record hold the digits, highest first: "1A2b" becomes 0x1A2B. Empty
    // text succeeds with no words.
    for (size_t k = 0; k < text.size(); k += 8) {
        uint32_t v = 0;
        for (size_t i = 2; i < 6; ++i) {
            const int d = hexValue(text[k + i]);
            if (d < 0) {
                // Drops the words already converted, so a refused file leaves no partial image.
                words.clear();
                if (why) *why = "record " + std::to_string(k / 8) + " is not hexadecimal";
                return false;
            }
            v = v << 4 | uint32_t(d);
        }
        words.push_back(v);
    }
    return true;
}

}  // namespace zx::link
