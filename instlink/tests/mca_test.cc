/*
 * Checks the running average of profile scans and the samples of the normal distribution. Uploads
 * go through a scan event, which has an averaging handler while averaging is on; a handler is then
 * fed directly to see which input it refuses. Step order matters in the upload test, because the
 * sums carry from one upload to the next until the mass window changes.
 */
#include <gtest/gtest.h>

#include "instlink/MCAHandler.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink_fixture.h"
#include "scan_fixture.h"

namespace {

using AveragingTest = ServerTest;

// Skips the first 4 bytes, then takes the low 28 bits of the 32-bit words that follow. A tail
// shorter than a word is ignored.
std::vector<uint32_t> points(const CMSIOScanEvent& se) {
    std::vector<uint32_t> out;
    const auto& d = se.GetData();
    for (size_t i = 4; i + 4 <= d.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, d.data() + i, 4);
        out.push_back(w & 0x0FFFFFFF);
    }
    return out;
}

}  // namespace

TEST_F(AveragingTest, RunningMeanOfUploads) {
    struct Step {
        std::vector<uint32_t> in;
        double high;
        std::vector<uint32_t> out;
        double tic;            // 0: left as received
        double basePeakMass;
    } steps[] = {
        {{10, 20, 30}, 102, {10, 20, 30}, 0, 0},
        {{20, 40, 50}, 102, {15, 30, 40}, 85, 102},
        {{7, 8, 9}, 104, {7, 8, 9}, 0, 0},  // a new window restarts the sums
        {{9, 8, 7}, 104, {8, 8, 8}, 24, 100},  // equal averages: the first point
    };
    // One event serves the whole table, so the second step averages with the first: (10+20)/2,
    // (20+40)/2 and (30+50)/2 give 15, 30 and 40, a TIC of 85. The points lie at 100, 101 and 102,
    // which puts the base peak at 102.
    CMSIOScanEvent se(0);
    for (const Step& s : steps) {
        UploadHead h;
        h.index.m_nPacketType = 0;
        h.index.m_nNumberPackets = 3;
        h.index.m_dLowMass = 100;
        h.index.m_dHighMass = s.high;
        h.index.m_dTIC = -1;
        const auto bytes = makeUpload(h, s.in.data(), s.in.size() * 4);
        se.UploadInternalScanData(bytes.data(), bytes.size(), true, true);
        EXPECT_EQ(points(se), s.out);
        if (s.tic) {
            EXPECT_EQ(se.GetSITIC(), s.tic);
            EXPECT_EQ(se.GetSIBasePeakIntensity(), double(*std::max_element(s.out.begin(), s.out.end())));
            EXPECT_EQ(se.GetSIBasePeakMass(), s.basePeakMass);
        } else {
            EXPECT_EQ(se.GetSITIC(), -1);
        }
    }
    ASSERT_NE(se.GetMCAHandler(), nullptr);
    // Two, not four: the high mass going from 102 to 104 started the count again.
    EXPECT_EQ(se.GetMCAHandler()->GetScansSummed(), 2u);
    const auto bytes = profileUpload({1, 2, 3}, 100, 104);
    se.UploadInternalScanData(bytes.data(), bytes.size(), false, true);
    EXPECT_EQ(se.GetMCAHandler(), nullptr);  // averaging switched off
}

TEST(Averaging, RefusesWhatIsNoMatchingProfile) {
    CMCAHandler mca;
    std::vector<uint8_t> data(16, 0);
    _fi_scan_index ix{};
    ix.m_nPacketType = 1;
    ix.m_nNumberPackets = 3;
    EXPECT_FALSE(mca.ProcessScan(data.data(), 16, ix));  // centroid
    ix.m_nPacketType = 0;
    // Three points fill the 16 bytes exactly, one leading word and three data words.
    EXPECT_TRUE(mca.ProcessScan(data.data(), 16, ix));
    ix.m_nNumberPackets = 5;  // five points announced, four words given
    EXPECT_FALSE(mca.ProcessScan(data.data(), 16, ix));
    EXPECT_FALSE(mca.ProcessScan(nullptr, 16, ix));
    ix.m_nNumberPackets = 1;
    EXPECT_FALSE(mca.ProcessScan(data.data(), 4, ix));
    // The refused calls left the accepted scan's three points in place.
    EXPECT_EQ(mca.GetPoints(), 3u);
}

TEST(NormalDistribution, Samples) {
    CNormalDistribution nd;
    nd.Initialise(10, 0.5, 5, 2);  // samples at 9.5, 10, 10.5, 11, 11.5
    EXPECT_EQ(nd.GetCount(), 5u);
    EXPECT_DOUBLE_EQ(nd.GetNormDistSample(1), nd.NormDist(10));
    EXPECT_DOUBLE_EQ(nd.GetNormDistSample(0), nd.GetNormDistSample(2));
    // The peak height is 1/(sigma * sqrt(2 pi)); 0.25 is the square of the width 0.5.
    EXPECT_NEAR(nd.NormDist(10), 1 / std::sqrt(2 * 3.14159265358979 * 0.25), 1e-12);
    EXPECT_EQ(nd.GetNormDistSample(5), 0.0);
    CNormalDistribution one;
    one.Initialise(3, 1, 1, 0);
    EXPECT_DOUBLE_EQ(one.GetNormDistSample(0), one.NormDist(3));
    CNormalDistribution flat;
    flat.Initialise(0, 0, 2, 64);
    EXPECT_EQ(flat.GetNormDistSample(0), 0.0);
}
