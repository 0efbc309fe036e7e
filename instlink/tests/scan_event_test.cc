/*
 * Exercises CMSIOScanEvent from its packed settings record to the scan data it holds. Values set
 * on a scan event are limited, converted to integer steps and packed into 32-bit words, which the
 * tests inspect directly. Uploaded scans arrive as a 104-byte head followed by points or packets;
 * the scan event keeps them, and displays fetch them in two calls, first the count and then the
 * data. A profile upload can also write the peak width into the shared settings, so tests that
 * check the width put a known value there first.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <set>

#include "instlink/MSIOControlBlock.h"
#include "corekit/MSStrings.h"
#include "corekit/PeakDetect.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink_fixture.h"
#include "scan_fixture.h"

using S = CMSIOScanEvent;

namespace {

using ScanEventTest = ServerTest;

// Gives access to the raw words, so a test can check bit positions that a matching pair of setter
// and getter would hide.
tagCeMSIOScanEvent record(const S& se) {
    tagCeMSIOScanEvent r;
    se.GetInternal(r);
    return r;
}

void setSEMassRange(uint32_t range) {
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        b.seMassRange = range;
        return true;
    });
}

// What the displays read out of a scan event.
struct ReadOut {
    // Stays false when either the count or the data is refused.
    bool ok = false;
    bool profile = false;
    std::vector<int32_t> y;
    std::vector<double> x;
    // Index of the base peak within x and y, not a mass.
    unsigned long base = 0;
};
// The count must come first: it sizes both arrays, and GetScanData refuses a count that differs
// from the one held.
ReadOut readOut(const S& se) {
    ReadOut r;
    unsigned long count = 0;
    if (!se.GetScanInfo(count, r.profile)) return r;
    r.y.resize(count);
    r.x.resize(count);
    r.ok = se.GetScanData(count, r.profile, r.y.data(), r.x.data(), r.base);
    return r;
}

S uploaded(const std::vector<uint8_t>& bytes, bool mca = false) {
    S se(3);
    se.UploadInternalScanData(bytes.data(), static_cast<unsigned long>(bytes.size()), mca, true);
    return se;
}

}  // namespace

TEST(ScanEventCatalogue, NamesLimitsAndIds) {
    std::set<std::string> names;
    for (int m = 0; m < SEMembers; ++m) {
        const std::string xml = S::GetXMLElement(m);
        EXPECT_LE(xml.size(), 32u);
        // insert reports false for a name already seen, so two members sharing an element name
        // fail here.
        EXPECT_TRUE(names.insert(xml).second) << xml;
        EXPECT_EQ(S::GetMSIOSEDataMember(xml), m) << xml;
    }
    EXPECT_EQ(S::GetMSIOSEDataMember("SE_LO_MASS"), SELoMass);
    EXPECT_EQ(S::GetMSIOSEDataMember("UNSUPPORT"), DMSEName);
    // Lookup is case-sensitive, and SEMembers, one past the last member, is the answer for an
    // unknown name.
    EXPECT_EQ(S::GetMSIOSEDataMember("se_lo_mass"), SEMembers);
    EXPECT_EQ(S::GetXMLElement(DMMassSpan), "DMCENTRESPAN");
    EXPECT_EQ(S::GetXMLElement(SIWidthHalfHeight), "SIWIDTHHALHHEIGHT");
    EXPECT_EQ(S::GetXMLElement(SEMembers), "");
    // One mass step of 1/64 above 1: 65 / 64 = 1.015625.
    EXPECT_EQ(S::GetMin(DMCentreMass), 1.015625);
    EXPECT_EQ(S::GetMax(SEGroupMembers), 256);
    // The largest 24-bit count at 6000 steps per unit: 16777215 / 6000 = 2796.2025.
    EXPECT_EQ(S::GetMax(SELoTime), 2796.2025);
    EXPECT_EQ(S::GetPrec(SELoTime), 6000);
    EXPECT_EQ(S::GetInternalDPs(SIBasePeakMass), 6u);
    EXPECT_EQ(S::GetMax(SITIC), DBL_MAX);
    EXPECT_EQ(S::GetPrec(-1), 0.0);
}

TEST_F(ScanEventTest, InitialiseAndTheRecordBits) {
    S unassigned;
    EXPECT_FALSE(unassigned.IsAssigned());
    // The number has nine bits, so 600 is limited to 511, which is also the number that means
    // unassigned.
    EXPECT_EQ(S(600).GetScanEvent(), 511u);

    S se(7);
    EXPECT_TRUE(se.IsAssigned());
    EXPECT_EQ(se.GetGroupSE(), 7u);
    EXPECT_EQ(se.GetSEWeight(), 1);
    EXPECT_EQ(se.GetSELoMass(), 498);
    EXPECT_EQ(se.GetSEHiMass(), 502);
    EXPECT_EQ(se.GetDMCentreMass(), 500);
    EXPECT_EQ(se.GetDMMassSpan(), 4);
    EXPECT_EQ(se.GetDMZoom(), 1);
    EXPECT_EQ(se.GetFlags(), S::kFlagValueChanged | S::kFlagUpdated);
    const tagCeMSIOScanEvent r = record(se);
    // Word 0 holds the scan event number from bit 0, the weight from bit 19 and the group's scan
    // event from bit 23. The control value and the scan bit between them are still 0.
    EXPECT_EQ(r.words[0], 7u | (1u << 19) | (7u << 23));
    // Masses are stored in steps of 1/64: 498 * 64 = 31872 and 502 * 64 = 32128.
    EXPECT_EQ(r.words[3], 31872u);
    EXPECT_EQ(r.words[4], 32128u);

    // A new scan event starts with both flags set, so they are cleared to see which ones the
    // setters raise.
    se.ClearFlags(S::kFlagValueChanged | S::kFlagUpdated);
    EXPECT_TRUE(se.SetSEControl(300));
    EXPECT_TRUE(se.SetSEScan(1));
    EXPECT_TRUE(se.SetSEGroupFlag(3));
    EXPECT_TRUE(se.SetSEGroupMembers(17));
    // Setting the value already held reports no change.
    EXPECT_FALSE(se.SetSEGroupMembers(17));
    EXPECT_EQ(se.GetFlags(), S::kFlagValueChanged);
    const tagCeMSIOScanEvent r2 = record(se);
    EXPECT_EQ((r2.words[0] >> 9) & 0x1FF, 300u);
    EXPECT_EQ((r2.words[0] >> 18) & 1, 1u);
    // The group flag and the member count share their words with the low and high time, which take
    // the lower 24 bits.
    EXPECT_EQ(r2.words[1] >> 24, 3u);
    EXPECT_EQ(r2.words[2] >> 24, 17u);
    EXPECT_TRUE(se.SetSEScanEvent(511));
    EXPECT_FALSE(se.IsAssigned());
}

TEST_F(ScanEventTest, ConversionEdges) {
    // The word, shift and mask locate the member's field in the record. The count is the integer
    // expected there, after limiting and scaling: 0.005 * 6000 = 30 for a time, 100.015625 * 64 =
    // 6401 for a mass. Out-of-range values go to the nearest limit, so a mass of 0.5 becomes 1,
    // stored as 64.
    struct Case {
        int member;
        double value;
        int word;
        int shift;
        uint32_t mask;
        uint32_t count;
        double readBack;
    } cases[] = {
        {SELoTime, 2796.2025, 1, 0, 0xFFFFFF, 16777215, 2796.2025},
        {SELoTime, 5000, 1, 0, 0xFFFFFF, 16777215, 2796.2025},
        {SEHiTime, 0.005, 2, 0, 0xFFFFFF, 30, 0.005},
        {SELoMass, 0.5, 3, 0, 0xFFFFFFFF, 64, 1},
        {SELoMass, 100.015625, 3, 0, 0xFFFFFFFF, 6401, 100.015625},
        {SEHiMass, 1e9, 4, 0, 0xFFFFFFFF, 128000, 2000},
        {SEWeight, 20, 0, 19, 0xF, 15, 15},
        // A group of 256 keeps the largest count the record holds, not 0.
        {SEGroupMembers, 256, 2, 24, 0xFF, 255, 255},
    };
    for (const Case& c : cases) {
        S se(1);
        se.SetValue(c.member, c.value);
        EXPECT_EQ((record(se).words[c.word] >> c.shift) & c.mask, c.count) << c.member << " " << c.value;
        EXPECT_DOUBLE_EQ(se.GetValue(c.member), c.readBack) << c.member;
    }
}

TEST_F(ScanEventTest, ZoomCentreAndSpan) {
    S se(0);
    se.ClearFlags(S::kFlagValueChanged | S::kFlagUpdated);
    EXPECT_TRUE(se.SetDMZoom(5));
    EXPECT_EQ(se.GetFlags(), S::kFlagUpdated | 4u);
    EXPECT_FALSE(se.SetDMZoom(5));

    EXPECT_FALSE(se.SetDMCentreMass(500 + 1e-8));  // within 2^-23 of the centre
    // Moving the centre keeps the span of 4, so both limits follow to 598 and 602.
    EXPECT_TRUE(se.SetDMCentreMass(600));
    EXPECT_EQ(se.GetSELoMass(), 598);
    EXPECT_EQ(se.GetSEHiMass(), 602);
    // A new span is laid evenly around the centre: 600 - 5 and 600 + 5.
    EXPECT_TRUE(se.SetDMMassSpan(10));
    EXPECT_EQ(se.GetSELoMass(), 595);
    EXPECT_EQ(se.GetSEHiMass(), 605);
    EXPECT_EQ(se.GetDMMassSpan(), 10);
    EXPECT_FALSE(se.SetDMMassSpan(10));

    setSEMassRange(2100);
    S high(0);
    // The centre lands on step 127999 of 1/64. The span shrinks from 4 to two steps, which puts
    // the upper limit at 2000 and the lower one at 1999.96875.
    EXPECT_TRUE(high.SetDMCentreMass(1999.99));
    EXPECT_EQ(high.GetDMCentreMass(), 1999.984375);
    EXPECT_EQ(high.GetDMMassSpan(), 0.03125);
}

TEST_F(ScanEventTest, ComparisonAndAssignment) {
    // The two differ in number, and with it in their initial group scan event; the equality below
    // shows that neither is compared.
    S a(2), b(9);
    a.SetName("m/z 300");
    b.SetName("m/z 300");
    b.SetSEControl(4);  // not compared
    EXPECT_TRUE(a == b);
    b.SetSEHiTime(1.5);
    EXPECT_TRUE(a != b);

    const auto bytes = profileUpload({5, 6, 7}, 100, 102);
    // The first true asks for accumulation, which is what gives b its MCA handler.
    b.UploadInternalScanData(bytes.data(), bytes.size(), true, true);
    ASSERT_NE(b.GetMCAHandler(), nullptr);
    a = b;
    EXPECT_EQ(a.GetScanEvent(), 9u);
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(a.GetMCAHandler(), nullptr);  // accumulators stay with their scan event
    S keeps(4);
    keeps = S();  // an unassigned source leaves the number
    EXPECT_EQ(keeps.GetScanEvent(), 4u);
    const S copy(b);
    EXPECT_EQ(copy.GetScanEvent(), 9u);
    EXPECT_EQ(copy.GetName(), "m/z 300");
}

TEST_F(ScanEventTest, ProfileUploadSetsTheWidthAtHalfHeight) {
    // Starting from zero makes sure that the width checked below was written by this upload.
    ASSERT_EQ(GetSharedWidthHalfHeight(), 0.0);
    const auto pts = gaussianScan(100, 110, 64, 105, 0.5, 100000, 50);
    const auto bytes = profileUpload(pts, 100, 110, 50, 10);
    S se = uploaded(bytes);

    EXPECT_NEAR(GetSharedWidthHalfHeight(), 0.5, 0.04);
    EXPECT_NEAR(se.GetSIWidthHalfHeight(), 0.5, 0.04);
    // The held profile has one leading 32-bit word before the points, hence the + 1.
    ASSERT_EQ(se.GetData().size(), 4 * (pts.size() + 1));
    const ReadOut r = readOut(se);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.profile);
    ASSERT_EQ(r.y.size(), pts.size());
    EXPECT_EQ(r.x.front(), 100);
    EXPECT_EQ(r.x.back(), 110);
    EXPECT_EQ(uint32_t(r.y[r.base]), *std::max_element(pts.begin(), pts.end()));
    // The apex may fall between two samples, so one sample step of 1/64 is allowed.
    EXPECT_NEAR(r.x[r.base], 105, 1.0 / 64);
    EXPECT_TRUE(se.GetFlags() & S::kFlagUpdated);

    // The block handed on: head, then the data as held.
    std::vector<uint8_t> block(se.GetInternalScanSize());
    EXPECT_EQ(se.GetInternalScanData(block.data()), 104 + 4 * (pts.size() + 1));
    EXPECT_EQ(std::memcmp(block.data(), bytes.data(), 104), 0);
}

// The instrument flags its profile words above bit 27: the width comes from
// the intensities (the flags counted as signal would make the whole scan one
// peak), whether every word is flagged, only a later one, and whether the
// words lie aligned or not. The data kept are the words as received, flagged.
TEST_F(ScanEventTest, FlaggedProfileWordsGiveThePeakWidthNotTheScanWidth) {
    const auto pts = gaussianScan(100, 110, 64, 105, 0.5, 100000, 50);
    struct Case {
        const char* name;
        // Flag bits ORed into the first word and into the rest, so a scan whose first word looks
        // plain is covered too.
        uint32_t firstFlags, laterFlags;
        bool unaligned;
    } cases[] = {
        {"every word flagged", 0x80000000u, 0x80000000u, false},
        {"every word flagged, unaligned", 0x80000000u, 0x80000000u, true},
        {"only later words flagged", 0, 0x70000000u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset, a width left by the previous case could satisfy the check.
        ASSERT_TRUE(SetSharedWidthHalfHeight(0));
        std::vector<uint32_t> words = pts;
        words[0] |= c.firstFlags;
        for (size_t i = 1; i < words.size(); ++i) words[i] |= c.laterFlags;
        const auto bytes = profileUpload(words, 100, 110, 50, 10);
        // The extra byte moves the copy to an odd address, so no 32-bit word of the upload is
        // aligned.
        std::vector<uint8_t> shifted(bytes.size() + 1);
        std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
        const uint8_t* at = c.unaligned ? shifted.data() + 1 : bytes.data();
        S se(3);
        se.UploadInternalScanData(at, static_cast<unsigned long>(bytes.size()), false, true);
        EXPECT_NEAR(GetSharedWidthHalfHeight(), 0.5, 0.04);
        ASSERT_EQ(se.GetData().size(), 4 * (words.size() + 1));
        for (size_t i = 0; i < words.size(); ++i) {
            uint32_t held;
            std::memcpy(&held, se.GetData().data() + 4 * (i + 1), 4);
            // The top bit is expected on each held word, even on the first word of the last case,
            // which arrives without flags. The offset skips the leading word.
            ASSERT_EQ(held, words[i] | 0x80000000u) << i;
        }
    }
}

// The width written is that of the peak detection names most intense (the
// highest apex, the earlier of equal ones), whatever the shape of the scan:
// compared with detection over the intensities themselves.
TEST_F(ScanEventTest, UploadWidthIsTheMostIntenseDetectedPeaks) {
    const double low = 100, high = 140;
    const uint32_t perAmu = 64;
    // 40 * 64 + 1 = 2561 points, both ends included.
    const uint32_t n = uint32_t((high - low) * perAmu) + 1;
    // Noise from a fixed-seed generator, identical on each run, with a peak at each whole mass.
    // Unsigned arithmetic makes the overflow of the seed well defined.
    auto dense = [&](uint32_t seed) {
        std::vector<uint32_t> v(n);
        for (uint32_t i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            // d is the distance to the nearest whole mass. The height varies with that mass: for
            // 101, 101 * 0.37 = 37.37 leaves 0.37, so the peak is 500 + 18500 = 19000 high on a
            // base of about 100.
            const double m = low + i * (high - low) / (n - 1), d = m - std::round(m);
            v[i] = uint32_t(100 + double((seed >> 16) % 49u) - 24 +
                            (500 + 5e4 * std::fmod(std::round(m) * 0.37, 1.0)) * std::exp(-d * d / (2 * 0.13 * 0.13)));
        }
        return v;
    };
    struct Case {
        const char* name;
        std::vector<uint32_t> points;
    };
    std::vector<Case> cases;
    cases.push_back({"dense and noisy", dense(7)});
    {
        // Two peaks of equal apex and different widths: the earlier one.
        auto v = gaussianScan(low, high, perAmu, 110, 0.3, 40000, 100);
        const auto wide = gaussianScan(low, high, perAmu, 130, 0.9, 40000, 100);
        for (uint32_t i = 0; i < n; ++i) v[i] = std::max(v[i], wide[i]);
        cases.push_back({"equal apexes", v});
        // Mirroring the scan moves the wide peak from 130 to 110, ahead of the narrow one, so the
        // earlier peak is now the wide one.
        std::reverse(v.begin(), v.end());
        cases.push_back({"equal apexes, the wide one first", v});
    }
    {
        // The highest sample a lone spike beside a broad, lower peak.
        auto v = gaussianScan(low, high, perAmu, 120, 1.0, 30000, 100);
        // Index 640 lies at mass 110, well away from the broad peak at 120 and twice as high as
        // it.
        v[n / 4] = 60000;
        cases.push_back({"lone spike", v});
    }
    {
        // Peaks cut by the ends of the scan.
        auto v = gaussianScan(low, high, perAmu, low, 0.6, 30000, 100);
        cases.push_back({"peak at the start", v});
        std::reverse(v.begin(), v.end());
        cases.push_back({"peak at the end", v});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs must agree with what the upload below carries: the same low mass and span,
        // and the same 100 and 10. The points per unit mass are cut to a whole number, 2561 / 40
        // to 64.
        CPeakDetect detect(0, c.points.data(), n, n, float(low), float(high - low), DWORD(n / (high - low)), 100,
                           10.0f, float(CMSStrings::GetNoiseMultiplier()), false);
        std::vector<CPeakDetect::tagPeak> peaks;
        DWORD most = 0, widest = 0;
        // At least one peak is required, because peaks[most] is read next.
        ASSERT_GE(detect.DetectSignal(peaks, most, widest), 1u);
        const double expected = double(peaks[most].fHalfEndMass) - double(peaks[most].fHalfStartMass);
        std::vector<uint32_t> flagged = c.points;
        for (uint32_t& w : flagged) w |= 0x80000000u;
        // Plain and flagged words must give the same width. The cast gives both pointers one type,
        // which the braced list needs.
        for (const std::vector<uint32_t>* words : {&c.points, static_cast<const std::vector<uint32_t>*>(&flagged)}) {
            // A negative width cannot come from detection, so an upload that writes nothing is
            // noticed.
            ASSERT_TRUE(SetSharedWidthHalfHeight(-1));
            uploaded(profileUpload(*words, low, high, 100, 10));
            // Exact equality is intended: the upload must reach the same result as the detection
            // above, not just a close one.
            EXPECT_EQ(GetSharedWidthHalfHeight(), expected);
        }
    }

    // Nothing reaches the threshold: the width stays.
    ASSERT_TRUE(SetSharedWidthHalfHeight(0.7));
    uploaded(profileUpload(std::vector<uint32_t>(n, 119 | 0x80000000u), low, high, 100, 10));
    EXPECT_EQ(GetSharedWidthHalfHeight(), 0.7);
}

TEST_F(ScanEventTest, ProfileWithoutSpanLeavesTheWidthAlone) {
    ASSERT_TRUE(SetSharedWidthHalfHeight(0.7));
    const auto pts = gaussianScan(100, 110, 64, 105, 0.5, 100000, 50);
    // Equal low and high masses leave nothing to scale the points by, yet the points themselves
    // are still kept.
    S se = uploaded(profileUpload(pts, 300, 300, 50, 10));  // no span: no mass scale
    EXPECT_EQ(GetSharedWidthHalfHeight(), 0.7);
    EXPECT_EQ(se.GetData().size(), 4 * (pts.size() + 1));
}

TEST_F(ScanEventTest, UploadShapes) {
    // Exactly the head: the index is taken, no data kept.
    UploadHead h;
    h.index.m_nScanNumber = 42;
    h.index.m_nPacketType = 0;
    h.index.m_nNumberPackets = 10;
    S head = uploaded(makeUpload(h, nullptr, 0));
    EXPECT_EQ(head.GetSIScanNumber(), 42);
    EXPECT_EQ(head.GetInternalScanSize(), 0u);

    // A 32-bit float marked by FF FF FF FF in the upper half is widened.
    UploadHead f = h;
    const float tic = 1.5f;
    uint8_t* ticBytes = reinterpret_cast<uint8_t*>(&f.index.m_dTIC);
    // The float fills the low half of the double, on a little-endian host. Read as a plain double,
    // the FF bytes above it would make the value a NaN, so the mark cannot be mistaken for a real
    // total.
    std::memcpy(ticBytes, &tic, 4);
    std::memset(ticBytes + 4, 0xFF, 4);
    EXPECT_EQ(uploaded(makeUpload(f, nullptr, 0)).GetSITIC(), 1.5);

    // One point becomes two equal points, the base peak half way.
    S one = uploaded(profileUpload({777}, 200, 202));
    EXPECT_EQ(one.GetScanIndex().m_nNumberPackets, 2);
    // Half way between the limits, (200 + 202) / 2.
    EXPECT_EQ(one.GetSIBasePeakMass(), 201);
    const ReadOut r = readOut(one);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.y, (std::vector<int32_t>{777, 777}));
    EXPECT_EQ(r.base, 0u);

    // A profile of another length: the 40 bytes after the head are skipped.
    std::vector<uint8_t> odd(60, 0xAB);
    // The first byte after the 40 skipped ones, so it must appear at the start of the held data.
    // Of the 60 bytes, 20 remain.
    odd[40] = 1;
    h.index.m_nNumberPackets = 3;
    S other = uploaded(makeUpload(h, odd.data(), odd.size()));
    ASSERT_EQ(other.GetData().size(), 20u);
    EXPECT_EQ(other.GetData()[0], 1);
    // Three points would be held as 4 * (3 + 1) = 16 bytes. The 20 bytes here do not fit that, so
    // they are held but not handed out as a scan.
    EXPECT_FALSE(readOut(other).ok);
    // 39 bytes do not even cover the part to be skipped.
    EXPECT_EQ(uploaded(makeUpload(h, odd.data(), 39)).GetData().size(), 0u);

    // Short uploads keep nothing and leave the update bit alone.
    S shortOne(1);
    shortOne.ClearFlags(S::kFlagUpdated);
    const auto tiny = makeUpload(h, nullptr, 0);
    // One byte short of the 104-byte head.
    shortOne.UploadInternalScanData(tiny.data(), 103, false, true);
    EXPECT_FALSE(shortOne.GetFlags() & S::kFlagUpdated);
    shortOne.UploadInternalScanData(nullptr, 500, false, true);
    EXPECT_EQ(shortOne.GetInternalScanSize(), 0u);

    // Other packet types keep no data.
    h.index.m_nPacketType = 7;
    EXPECT_EQ(uploaded(makeUpload(h, odd.data(), odd.size())).GetData().size(), 0u);
}

TEST_F(ScanEventTest, CentroidUploadConverts) {
    std::vector<uint8_t> packets;
    // The last argument is the fraction of the mass in steps of 1/65536, so 0x8000 adds 0.5 and
    // 0x4000 adds 0.25.
    putPacket(packets, 0, 1000, 150, 0x8000);           // 150.5
    putPacket(packets, 0x80, 0x012345, 151, 0x4000);    // shifted: 0x01234500 at 151.25
    putPacket(packets, 0, 0x7FFFFF, 152, 0);
    UploadHead h;
    h.index.m_nPacketType = 1;
    h.index.m_nNumberPackets = 3;
    S se = uploaded(makeUpload(h, packets.data(), packets.size()));
    // Centroid packets are held as received, with no leading word, unlike a profile.
    EXPECT_EQ(se.GetData(), packets);
    ReadOut r = readOut(se);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.profile);
    EXPECT_EQ(r.x, (std::vector<double>{150.5, 151.25, 152}));
    EXPECT_EQ(r.y, (std::vector<int32_t>{1000, 0x01234500, 0x7FFFFF}));
    EXPECT_EQ(r.base, 1u);
    EXPECT_FALSE(se.GetScanData(2, r.profile, r.y.data(), r.x.data(), r.base));  // not the packet count

    lr_data_pkt_type pkt{};
    pkt.flags = 0x01;
    // This intensity needs more than 24 bits, so its lowest byte 0x67 is dropped and flag 0x80
    // marks the shift. The remaining 0x012345 is stored low byte first.
    S::CreateCentroidPkt(0x01234567, 151.25f, pkt);
    EXPECT_EQ(pkt.flags, 0x81);  // the caller's bits stay
    EXPECT_EQ(pkt.intensity[0], 0x45);
    EXPECT_EQ(pkt.intensity[2], 0x01);
    EXPECT_EQ(pkt.massWhole[0], 151);
    EXPECT_EQ(pkt.massFraction[1], 0x40);
    // An intensity that fits in 24 bits resets the flags to 0, including the 0x01 kept above.
    S::CreateCentroidPkt(10, 1.0f, pkt);
    EXPECT_EQ(pkt.flags, 0);
}

TEST_F(ScanEventTest, DeviceLinkTakesRecordsAndIgnoresUploads) {
    S mine(1), theirs(1);
    theirs.SetSELoMass(300);
    theirs.SetSEHiMass(310);
    mine.UploadInternal(record(theirs));
    EXPECT_EQ(mine.GetSELoMass(), 498);  // USB link: the record is an echo only
    EXPECT_TRUE(mine.GetFlags() & S::kFlagUpdated);

    // With this link type the record replaces the settings, and the centre follows from the new
    // limits: (300 + 310) / 2 = 305. Scan data uploads are then ignored.
    SetMSIOType(2);
    mine.UploadInternal(record(theirs));
    EXPECT_EQ(mine.GetSELoMass(), 300);
    EXPECT_EQ(mine.GetDMCentreMass(), 305);
    const auto bytes = profileUpload({1, 2, 3}, 100, 102);
    mine.UploadInternalScanData(bytes.data(), bytes.size(), false, true);
    EXPECT_EQ(mine.GetInternalScanSize(), 0u);
}

TEST_F(ScanEventTest, SimulatedScans) {
    CMSIOControlBlock cb(12, 2, 1);
    S se(0);
    se.SetSELoMass(100);
    se.SetSEHiMass(110);
    // The expected count follows from the mass range of 10 and the format: 10 * 64 + 1 = 641 and
    // 10 * 10 + 1 = 101 points for the first two, one packet per whole mass from 100 to 110 for
    // centroid, and a single packet for SIM.
    struct Case {
        double format;
        double res;
        int packetType;
        int count;
    } cases[] = {
        {MSIO_PEAK_PROFILE, 64, 0, 641},
        {MSIO_PEAK_MCA, 10, 0, 101},
        {MSIO_PEAK_CENTROID, 64, 1, 11},
        {MSIO_PEAK_SIM, 64, 1, 1},
    };
    // Start times must rise from scan to scan, or the scan numbering would begin again.
    double t = 1;
    for (const Case& c : cases) {
        cb.SetCBPeakFormat(c.format);
        cb.SetCBProfileRes(c.res);
        ASSERT_TRUE(se.SimulateUploadScanData(cb, t, 0.5));
        const _fi_scan_index& ix = se.GetScanIndex();
        EXPECT_EQ(ix.m_nPacketType, c.packetType);
        EXPECT_EQ(ix.m_nNumberPackets, c.count);
        EXPECT_EQ(ix.m_nlScanTypeIndex, 0);
        EXPECT_EQ(ix.m_dStartTime, t);
        // Eight bytes per centroid packet and four per profile point; a simulated profile has no
        // leading word, unlike an uploaded one.
        EXPECT_EQ(se.GetData().size(), size_t(c.count) * (c.packetType ? 8 : 4));
        EXPECT_GE(ix.m_dTIC, ix.m_dBasePeakIntensity);
        t += 1;
    }
    EXPECT_EQ(se.GetSIScanNumber(), 4);
    cb.SetCBProfileRes(200);  // 128 or more: the points follow the scan time
    cb.SetCBPeakFormat(MSIO_PEAK_PROFILE);
    // At 200 points per unit mass the range would give 2001 points; the 101 expected below shows
    // that the resolution no longer sets the count.
    ASSERT_TRUE(se.SimulateUploadScanData(cb, 0.5, 0.001));
    EXPECT_EQ(se.GetScanIndex().m_nNumberPackets, 101);
    EXPECT_EQ(se.GetSIScanNumber(), 1);  // an earlier start restarts the numbering
}

TEST_F(ScanEventTest, SimGroupsAssembleInOrder) {
    std::vector<S> members;
    const double masses[] = {150.5, 230.25, 310};
    const uint32_t intensities[] = {500, 9000, 1200};
    for (int i = 0; i < 3; ++i) {
        S se(10 + i);
        // The three members have numbers 10 to 12 but belong to group 20, so the test can tell the
        // group's number from a member's.
        se.SetSEGroupSE(20);
        se.SetSEGroupFlag(i == 0 ? 1 : i == 1 ? 2 : 3);
        se.SetSEGroupMembers(3);
        std::vector<uint8_t> p;
        lr_data_pkt_type pkt{};
        S::CreateCentroidPkt(intensities[i], float(masses[i]), pkt);
        p.assign(reinterpret_cast<uint8_t*>(&pkt), reinterpret_cast<uint8_t*>(&pkt) + 8);
        UploadHead h;
        h.index.m_nPacketType = 1;
        h.index.m_nNumberPackets = 1;
        // The index values of each member differ, since the group's own index is built from them
        // as members are added.
        h.index.m_dTIC = intensities[i];
        h.index.m_dBasePeakIntensity = intensities[i];
        h.index.m_dBasePeakMass = masses[i];
        h.index.m_dLowMass = masses[i] - 0.5;
        h.index.m_dHighMass = masses[i] + 0.5;
        const auto bytes = makeUpload(h, p.data(), p.size());
        se.UploadInternalScanData(bytes.data(), bytes.size(), false, true);
        members.push_back(se);
    }
    S group;
    EXPECT_FALSE(group.AppendGroupSEData(members[1]));  // nothing started
    // Must come before any append; it takes the group's number and the first member's packet.
    group.InitialiseGroupSEData(members[0]);
    EXPECT_EQ(group.GetScanEvent(), 20u);
    EXPECT_TRUE(group.AppendGroupSEData(members[1]));
    EXPECT_TRUE(group.AppendGroupSEData(members[2]));
    EXPECT_FALSE(group.AppendGroupSEData(members[2]));  // the group holds three

    const ReadOut r = readOut(group);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.y.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.x[i], masses[i]);
        EXPECT_EQ(uint32_t(r.y[i]), intensities[i]);
    }
    // The totals add up, 500 + 9000 + 1200, the base peak comes from the strongest member, and the
    // high mass from the last one, 310 + 0.5.
    EXPECT_EQ(group.GetSITIC(), 10700);
    EXPECT_EQ(group.GetSIBasePeakMass(), 230.25);
    EXPECT_EQ(group.GetSIHighMass(), 310.5);

    // A group size of 0 has room for its first packet only; an empty member
    // is not appended.
    S lone = members[0];
    lone.SetSEGroupMembers(0);
    S g2;
    g2.InitialiseGroupSEData(lone);
    EXPECT_EQ(g2.GetData().size(), 8u);
    EXPECT_FALSE(g2.AppendGroupSEData(members[1]));
    S g3;
    g3.InitialiseGroupSEData(members[0]);
    EXPECT_FALSE(g3.AppendGroupSEData(S(5)));
}

// Windows that just touch count as overlapping, so {0, 1} and {1, 2} do. The result must not
// depend on which scan event is asked.
TEST_F(ScanEventTest, OverlappingWindows) {
    struct Case {
        double lo1, hi1, lo2, hi2;
        bool overlap;
    } cases[] = {
        {0, 1, 1, 2, true}, {0, 1, 1.01, 2, false}, {0, 5, 1, 2, true}, {1, 2, 0, 5, true}, {3, 4, 0, 2, false},
    };
    for (const Case& c : cases) {
        S a(0), b(1);
        a.SetSELoTime(c.lo1);
        a.SetSEHiTime(c.hi1);
        b.SetSELoTime(c.lo2);
        b.SetSEHiTime(c.hi2);
        EXPECT_EQ(a.IsOverlapped(b), c.overlap) << c.lo1 << " " << c.lo2;
        EXPECT_EQ(b.IsOverlapped(a), c.overlap);
    }
}
