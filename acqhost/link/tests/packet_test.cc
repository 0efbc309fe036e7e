/*
 * Pins the packet format down to its bytes and checks the limits that protect the parser. Expected
 * bytes are written out by hand instead of being produced by the code under test, so a change in
 * layout or byte order shows up as a difference. The refusal tests run tables of malformed inputs,
 * each under its own trace name. The last test covers the names of the link modes. No state passes
 * from one test to another.
 */
#include "acqhost/link/Packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "acqhost/link/LinkTransport.h"

using namespace zx::link;

namespace {

// Takes ints so that the lists need no casts; each value is cut to its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(uint8_t(b));
    return v;
}

}  // namespace

TEST(PacketHeader, GoldenBytes) {
    PacketHeader h;
    h.flags = kMasterVal | kControlVal | kScanSpeed | kHardwareReset;
    h.identity = 0x1 | (0x2 << 6) | (0x1 << 8);  // system 1, source 2, detector 1
    h.length = 0x0123456;
    // Gives 0x00040403, which is sent as 03 04 04 00.
    h.scanEvent.words[0] = 3 | (2 << 9) | (1 << 18);
    h.scanEvent.words[1] = 0x11223344;
    h.scanEvent.words[2] = 0x55667788;
    h.scanEvent.words[3] = 64;
    // 128000 is 0x1F400, so its bytes are 00 F4 01 00 and show the order within a word.
    h.scanEvent.words[4] = 128000;
    uint8_t out[32];
    EncodeHeader(h, out);
    const auto expected = bytes({1,    1,    0,    0,     // version 1.1.0
                                 0x4C, 0x80, 0xC0, 0x01,  // flags 0x0100004C | identity << 15
                                 0x56, 0x34, 0x12, 0x00,  // length, upper byte 0
                                 0x03, 0x04, 0x04, 0x00,  // se 3, cb 2, scan on
                                 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                                 0x40, 0x00, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00});
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), expected);

    // Received: the length's upper byte is ignored.
    out[11] = 0xAB;
    // The decoded length must still be 0x0123456, although the top byte of its word is now 0xAB.
    const PacketHeader back = DecodeHeader(out);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.identity, h.identity);
    EXPECT_EQ(back.length, 0x0123456u);
    EXPECT_EQ(back.ScanEventNumber(), 3u);
    EXPECT_EQ(back.ControlBlockNumber(), 2u);
}

// With a missing gradient formula its count is a plain 3, while the offset
// formula's count is the float 3.0 followed by 0xFFFFFFFF.
TEST(ScanSpeedSection, GoldenBytes) {
    // These values are exact in a 32-bit float, so their bit patterns can be compared without a
    // tolerance.
    const double comp[3] = {1.5, -2.0, 0.25};
    SpeedFormula offset;
    offset.count = 3;
    offset.coeffs[0] = 0.5;
    offset.coeffs[1] = 1.0;
    offset.coeffs[2] = -1.0;
    const SpeedFormula missing;  // 3; 0, 1, 0
    uint8_t out[kScanSpeedSize];
    // A byte that the writer skips keeps 0xCC and fails the comparison; a zeroed buffer could hide
    // it.
    std::memset(out, 0xCC, sizeof out);
    WriteScanSpeedSection(out, comp, offset, missing);
    // Builds the record from the bit pattern without PutF32Record, so that an error there is not
    // repeated in the expectation.
    const auto f32 = [](uint32_t bits) {
        return bytes({int(bits & 0xFF), int(bits >> 8 & 0xFF), int(bits >> 16 & 0xFF),
                      int(bits >> 24), 0xFF, 0xFF, 0xFF, 0xFF});
    };
    std::vector<uint8_t> expected = bytes({3, 0, 0, 0});
    for (uint32_t b : {0x3FC00000u, 0xC0000000u, 0x3E800000u}) {
        auto r = f32(b);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    // The first pattern, 0x40400000, is the offset formula's count as 3.0; its three coefficients
    // follow.
    for (uint32_t b : {0x40400000u, 0x3F000000u, 0x3F800000u, 0xBF800000u}) {
        auto r = f32(b);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    // The gradient count takes four bytes, with no 0xFFFFFFFF after it.
    for (int b : {3, 0, 0, 0}) expected.push_back(uint8_t(b));
    for (uint32_t b : {0x00000000u, 0x3F800000u, 0x00000000u}) {
        auto r = f32(b);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    // Checks the hand-built expectation itself: 4 + 24 + 32 + 4 + 24.
    ASSERT_EQ(expected.size(), 88u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 88), expected);
}

TEST(BootImage, RecordsBecomeWords) {
    std::vector<uint32_t> words;
    std::string why;
    // The first record mixes upper and lower case digits, and both must be accepted.
    ASSERT_TRUE(ConvertBootImage("0x1A2b\r\n0xFFFF\r\n0x0000\r\n", words, &why)) << why;
    EXPECT_EQ(words, (std::vector<uint32_t>{0x1A2B, 0xFFFF, 0x0000}));

    // The second case starts with a good record, so its word has to be dropped again when the next
    // one fails.
    struct Case {
        const char* name;
        std::string text;
    } refused[] = {
        {"23 bytes: not a multiple of 8", std::string("0x1A2B\r\n0xFFFF\r\n0x0000\r", 23)},
        // Sound behaviour: a record that is not hexadecimal refuses the file
        // instead of sending a word made of garbage.
        {"a record that is not hexadecimal", "0x1A2B\r\n0xZZ01\r\n"},
        {"a sign among the digits", "0x-001\r\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ConvertBootImage(c.text, words, &why));
        EXPECT_TRUE(words.empty());
        EXPECT_FALSE(why.empty());
    }
}

// Every section and count is checked against the payload that is really
// there (sound behaviour: no read past the payload, no underflow of the
// scan data's length).
TEST(ParsePayload, SectionsAndCountsAgainstTheLength) {
    // The two read-backs take 20 + 72 = 92 bytes, which leaves 108 of the 200 for the scan data.
    std::vector<uint8_t> payload(200, 0);
    PacketSections s;
    std::string why;

    ASSERT_TRUE(ParsePayload(kMasterRdbk | kControlRdbk | kScanData, payload.data(), 200, s, &why));
    EXPECT_EQ(s.masterRdbk, payload.data());
    EXPECT_EQ(s.controlRdbk, payload.data() + 20);
    EXPECT_EQ(s.consumed, 92u);
    EXPECT_EQ(s.scanDataLength, 108u);

    // Tables are skipped by their counts: 4 + 4n, and 8n + 64.
    PutWord(payload.data(), 2);
    // The mass table with two values ends at byte 12, where the scan speed count stands. With n =
    // 1 that section takes 72 bytes, so the scan data starts at 84.
    PutWord(payload.data() + 12, 1);
    ASSERT_TRUE(
        ParsePayload(kMassCalibration | kScanSpeed | kScanData, payload.data(), 200, s, &why));
    EXPECT_EQ(s.consumed, 12u + 72u);
    // The mass correction's words, for the simulated instrument to keep.
    EXPECT_EQ(s.massCalibration, payload.data() + 4);
    EXPECT_EQ(s.massCalibrationCount, 2u);

    // The large counts are chosen so that a size computed in 32 bits would look small: 4 + 4n
    // gives 4 for 2^30 and 0 for 0xFFFFFFFF, and 8n + 64 gives 64 for 0x20000000. The 139 bytes
    // are one short of the four records.
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t count;  // the first word
        uint32_t length;
    } bad[] = {
        {"master read-back in a short payload", kMasterRdbk, 0, 19},
        {"all four records in 139 bytes", kMasterRdbk | kControlRdbk | kMasterVal | kControlVal, 0,
         139},
        {"a table count of 2^30", kMassCalibration, 0x40000000u, 200},
        {"a table count that wraps 32 bits", kGainEqualisation, 0xFFFFFFFFu, 200},
        {"a speed count that wraps 32 bits", kScanSpeed, 0x20000000u, 200},
        {"a table without room for its count", kMassCalibration, 0, 3},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        // Rewrites the first word for each case; the cases made of records alone do not read it as
        // a count.
        PutWord(payload.data(), c.count);
        EXPECT_FALSE(ParsePayload(c.flags, payload.data(), c.length, s, &why));
    }
}

TEST(PacketLimits, LargestValidPayloadStaysWithin24Bits) {
    // The 8 is the count words of two empty tables and the 104 is the scan head.
    EXPECT_EQ(LargestValidPayload(0, 0), 20u + 72 + 20 + 28 + 8 + 88 + 104);
    // An entry costs 8 bytes, 4 in each of the two tables, and a scan point costs 4.
    EXPECT_EQ(LargestValidPayload(2001, 2000u * 64 + 1), 340u + 8 * 2001 + 4 * (2000u * 64 + 1));
    // The sum is far beyond 32 bits here, so a wrapped result would miss the cap.
    EXPECT_EQ(LargestValidPayload(0, 0xFFFFFFFFu), kLengthMask);
}

TEST(LinkMode, StartOptionNames) {
    EXPECT_EQ(ParseLinkMode("usb"), kLinkUsb);
    EXPECT_EQ(ParseLinkMode("Client"), kLinkClient);
    EXPECT_EQ(ParseLinkMode("DEVICE"), kLinkDevice);
    // An unknown name must stay distinct from USB, whose mode is 0.
    EXPECT_EQ(ParseLinkMode("pipe"), -1);
    EXPECT_STREQ(LinkModeName(kLinkDevice), "device");
}
