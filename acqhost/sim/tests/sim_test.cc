#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "acqhost/sim/SimulatedInstrument.h"
#include "corekit/MSStrings.h"

using namespace zx::sim;

namespace {

struct Profile {
    _fi_scan_index index;
    std::vector<uint32_t> counts;
};

Profile profileOf(const std::vector<uint8_t>& bytes) {
    Profile p;
    std::memcpy(&p.index, bytes.data(), sizeof p.index);
    for (size_t at = kScanHeadSize; at + 4 <= bytes.size(); at += 4) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + at, 4);
        EXPECT_TRUE(w & 0x80000000u);
        p.counts.push_back(w & 0x0FFFFFFFu);
    }
    return p;
}

// The local maxima above ten times the baseline, as masses.
std::vector<double> peakMasses(const Profile& p) {
    std::vector<double> masses;
    const double step = (p.index.m_dHighMass - p.index.m_dLowMass) / (p.counts.size() - 1);
    for (size_t i = 1; i + 1 < p.counts.size(); ++i)
        if (p.counts[i] > 10 * kBaseline && p.counts[i] >= p.counts[i - 1] &&
            p.counts[i] > p.counts[i + 1])
            masses.push_back(p.index.m_dLowMass + i * step);
    return masses;
}

}  // namespace

// Peaks stay where they are from scan to scan; heights and baseline carry
// noise, so two scans differ.
TEST(SimulatedScan, ProfilePeaksAreStableAndNoisy) {
    ScanRequest r;
    r.lowMass = 100;
    r.highMass = 700;
    r.pointsPerAmu = 16;
    uint32_t seed = 7;
    std::vector<uint8_t> a, b;
    MakeScan(r, seed, a);
    r.scanNumber = 2;
    MakeScan(r, seed, b);
    const Profile pa = profileOf(a), pb = profileOf(b);
    ASSERT_EQ(pa.counts.size(), 600u * 16 + 1);
    EXPECT_EQ(pa.index.m_nNumberPackets, int32_t(pa.counts.size()));
    EXPECT_EQ(pb.index.m_nScanNumber, 2);
    const std::vector<double> peaks = peakMasses(pa);
    ASSERT_EQ(peaks.size(), 3u);  // 118.1, 322, 622
    for (size_t k = 0; k < peaks.size(); ++k)
        EXPECT_NEAR(peaks[k], PeaksInRange(100, 700)[k].mass, 0.07);
    EXPECT_EQ(peakMasses(pb), peaks);
    EXPECT_NEAR(pa.index.m_dBasePeakMass, 622.0, 0.07);
    EXPECT_NE(pa.counts, pb.counts);
    // Baseline around its level, never zero everywhere.
    EXPECT_NEAR(pa.counts[16 * 50], kBaseline, 5 * kBaselineNoise);
}

TEST(SimulatedScan, CentroidAndSimScans) {
    ScanRequest r;
    r.kind = ScanKind::Centroid;
    r.lowMass = 300;
    r.highMass = 1000;
    uint32_t seed = 1;
    std::vector<uint8_t> bytes;
    MakeScan(r, seed, bytes);
    _fi_scan_index ix;
    std::memcpy(&ix, bytes.data(), sizeof ix);
    EXPECT_EQ(ix.m_nPacketType, 1);
    EXPECT_EQ(ix.m_nNumberPackets, 3);  // 322, 622, 922
    EXPECT_EQ(bytes.size(), kScanHeadSize + 3 * 8);

    // A SIM scan around a mass of the sample sees its peak; far from any,
    // the one peak of an empty range lies in its middle.
    r.kind = ScanKind::Sim;
    r.lowMass = 621.5;
    r.highMass = 622.5;
    MakeScan(r, seed, bytes);
    std::memcpy(&ix, bytes.data(), sizeof ix);
    EXPECT_EQ(ix.m_nNumberPackets, 1);
    EXPECT_GT(ix.m_dBasePeakIntensity, 1e6);
}

TEST(SimulatedHardware, TemperatureSettlesInAFewSeconds) {
    double t = 20;
    for (int ms = 0; ms < 3000; ms += 100) t = SettleTowards(t, 150, 100);
    EXPECT_NEAR(t, 150, 150 * 0.04);
    for (int ms = 0; ms < 3000; ms += 100) t = SettleTowards(t, 150, 100);
    EXPECT_EQ(t, 150);
}

TEST(SimulatedHardware, ControlReadback) {
    struct Case {
        int mode, readback, setPoint, next;
    } cases[] = {
        {0, MSIO_VI_READYTODOWNLOAD, MSIO_VI_DOWNLOADING,
         MSIO_VI_DOWNLOADING},                                   // follows the set point
        {0, MSIO_VI_RUNNING, MSIO_VI_RUNNING, MSIO_VI_RUNNING},  // the run clock ends a run
        {0, MSIO_VI_READYFORRUN, MSIO_VI_WAITINGFORCONTACTCLOSURE,
         MSIO_VI_WAITINGFORCONTACTCLOSURE},
        {2, MSIO_VI_POSTRUN, MSIO_VI_READYTODOWNLOAD, MSIO_VI_READYTODOWNLOAD},
        {9, 3, 4, 3},  // a mode outside the tables keeps the read-back
        {0, 40, 4, 40},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NextSimulatedReadback(c.mode, c.readback, c.setPoint), c.next)
            << c.mode << " " << c.readback << " " << c.setPoint;
}
