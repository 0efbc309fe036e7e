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

namespace {

// The full width at half height of the peak around point apex, from the
// points on either side (linear between the two points that cross half
// the height above the baseline).
double widthAt(const Profile& p, size_t apex, double baseline) {
    const double step = (p.index.m_dHighMass - p.index.m_dLowMass) / (p.counts.size() - 1);
    const double half = (p.counts[apex] - baseline) / 2 + baseline;
    auto crossing = [&](int dir) {
        size_t i = apex;
        while (i > 0 && i + 1 < p.counts.size() && p.counts[i] >= half) i += dir;
        const double a = p.counts[i], b = p.counts[i - dir];
        return (double(i) - dir * (half - a) / (b - a)) * step;
    };
    return crossing(1) - crossing(-1);
}

// A profile scan of the signal from low to high.
Profile render(const ScanSignal& signal, double low, double high, uint32_t pointsPerAmu,
               std::vector<uint8_t>& bytes) {
    ScanRequest r;
    r.lowMass = low;
    r.highMass = high;
    r.pointsPerAmu = pointsPerAmu;
    uint32_t seed = 3;
    MakeScan(r, PeakListSource(signal), seed, bytes);
    return profileOf(bytes);
}

ScanSignal testSignal() {
    ScanSignal s;
    s.peaks = {{250.5, 4.0e6, 1.2}, {150.0, 2.0e6, 0.5}};
    s.baseline = 50;
    s.baselineNoise = 5;
    s.heightNoise = 0;
    return s;
}

}  // namespace

// A source of the test's own: its peaks where it puts them, as wide and as
// high as it says, on its baseline and noise, which the head reports as
// the zero level; the points per amu the request asks for, beyond 64.
TEST(ScanSource, PeakListShowsItsPeaksOnItsBaseline) {
    std::vector<uint8_t> bytes;
    const Profile p = render(testSignal(), 100, 300, 128, bytes);
    ASSERT_EQ(p.counts.size(), 200u * 128 + 1);
    double stats[4];
    std::memcpy(stats, bytes.data() + sizeof(_fi_scan_index), sizeof stats);
    EXPECT_EQ(std::vector<double>(stats, stats + 4), (std::vector<double>{50, 5, 50, 5}));

    const struct {
        double mass, height, width;
    } expected[] = {{150.0, 2.0e6, 0.5}, {250.5, 4.0e6, 1.2}};
    const std::vector<double> found = peakMasses(p);
    ASSERT_EQ(found.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const auto& e = expected[k];
        EXPECT_NEAR(found[k], e.mass, 1.0 / 128) << e.mass;
        const size_t apex = size_t((found[k] - 100) * 128 + 0.5);
        EXPECT_NEAR(p.counts[apex], e.height + 50, 5 * 5) << e.mass;
        EXPECT_NEAR(widthAt(p, apex, 50), e.width, 0.01) << e.mass;
    }
    EXPECT_NEAR(p.index.m_dBasePeakMass, 250.5, 1.0 / 128);
    // The baseline between the peaks: its level and its noise.
    double sum = 0, squares = 0;
    const size_t from = (170 - 100) * 128, to = (230 - 100) * 128;
    for (size_t i = from; i < to; ++i) {
        sum += p.counts[i];
        squares += double(p.counts[i]) * p.counts[i];
    }
    const double mean = sum / (to - from);
    EXPECT_NEAR(mean, 50, 0.5);
    EXPECT_NEAR(std::sqrt(squares / (to - from) - mean * mean), 5, 0.5);
}

// Without noise every point is the baseline plus each peak within five of
// its widths, also a peak outside the range whose tail reaches into it.
TEST(ScanSource, EveryPointWithinAPeaksReachCarriesIt) {
    ScanSignal s;
    s.peaks = {{99.7, 1.0e6, 0.4}, {104.03, 3.0e5, 0.25}, {112.0, 1.0e6, 0.1}};
    s.baseline = 20;
    s.baselineNoise = 0;
    s.heightNoise = 0;
    std::vector<uint8_t> bytes;
    const Profile p = render(s, 100, 110, 100, bytes);
    ASSERT_EQ(p.counts.size(), 1001u);
    for (size_t i = 0; i < p.counts.size(); ++i) {
        const double m = 100 + i * 0.01;
        double v = 20;
        for (const SimPeak& k : s.peaks) {
            const double d = m - k.mass, sigma = k.width / 2.35482;
            if (std::fabs(d) < 5 * k.width) v += k.height * std::exp(-0.5 * d * d / (sigma * sigma));
        }
        ASSERT_NEAR(p.counts[i], v, 1.0) << "at " << m;
    }
    EXPECT_GT(p.counts[0], 20u + 100000);  // the tail of the peak at 99.7
}

// Centroid scans carry one packet per peak inside the range, in mass
// order, whatever order the source gives them in; a SIM scan sees the
// peaks at its centre.
TEST(ScanSource, CentroidAndSimScansOfASource) {
    const PeakListSource source(testSignal());
    ScanRequest r;
    r.kind = ScanKind::Centroid;
    r.lowMass = 100;
    r.highMass = 300;
    uint32_t seed = 1;
    std::vector<uint8_t> bytes;
    MakeScan(r, source, seed, bytes);
    _fi_scan_index ix;
    std::memcpy(&ix, bytes.data(), sizeof ix);
    ASSERT_EQ(ix.m_nNumberPackets, 2);
    ASSERT_EQ(bytes.size(), kScanHeadSize + 2 * 8);
    const double masses[2] = {150.0, 250.5}, heights[2] = {2.0e6, 4.0e6};
    for (int k = 0; k < 2; ++k) {
        const uint8_t* pkt = bytes.data() + kScanHeadSize + 8 * k;
        const uint32_t intensity = uint32_t(pkt[1]) | uint32_t(pkt[2]) << 8 | uint32_t(pkt[3]) << 16;
        const double mass = (pkt[4] | pkt[5] << 8) + (pkt[6] | pkt[7] << 8) / 65536.0;
        EXPECT_NEAR(mass, masses[k], 1e-4);
        EXPECT_EQ(pkt[0], 0);  // not scaled
        EXPECT_EQ(intensity, uint32_t(heights[k]));
    }

    r.kind = ScanKind::Sim;
    r.lowMass = 149.5;
    r.highMass = 150.5;
    MakeScan(r, source, seed, bytes);
    std::memcpy(&ix, bytes.data(), sizeof ix);
    ASSERT_EQ(ix.m_nNumberPackets, 1);
    EXPECT_NEAR(ix.m_dBasePeakIntensity, 2.0e6 + 50, 50);
}

// The instrument shows every mass through the mass correction it was sent
// (the entry of the whole mass nearest the peak, in 1/64 amu, taken off),
// in profile and centroid scans alike; masses beyond the table stay.
TEST(ScanSource, MassesShowThroughTheMassCorrection) {
    const PeakListSource source(testSignal());  // peaks at 150 and 250.5
    std::vector<int32_t> table(301, 0);          // masses 0 to 300
    table[150] = 32;                             // 0.5 amu
    table[251] = -64;                            // -1 amu
    ScanRequest r;
    r.kind = ScanKind::Centroid;
    r.lowMass = 100;
    r.highMass = 300;
    r.massCorrection = table;
    uint32_t seed = 1;
    std::vector<uint8_t> bytes;
    MakeScan(r, source, seed, bytes);
    ASSERT_EQ(bytes.size(), kScanHeadSize + 2 * 8);
    const double shown[2] = {149.5, 251.5};
    for (int k = 0; k < 2; ++k) {
        const uint8_t* pkt = bytes.data() + kScanHeadSize + 8 * k;
        EXPECT_NEAR((pkt[4] | pkt[5] << 8) + (pkt[6] | pkt[7] << 8) / 65536.0, shown[k], 1e-4);
    }
    r.kind = ScanKind::Profile;
    r.pointsPerAmu = 128;
    MakeScan(r, source, seed, bytes);
    const std::vector<double> found = peakMasses(profileOf(bytes));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0], 149.5, 1.0 / 128);
    EXPECT_NEAR(found[1], 251.5, 1.0 / 128);
    // A table from mass 200 on leaves the peak at 150 where it is.
    r.massCorrectionFrom = 200;
    r.massCorrection = std::span<const int32_t>(table).subspan(200);
    EXPECT_EQ(CorrectedMass(r, 150), 150);
    EXPECT_EQ(CorrectedMass(r, 250.5), 251.5);
    EXPECT_EQ(CorrectedMass(r, 501), 501);
}

// A source that gives a profile scan's points itself: the scan is those
// points (intensity bits only) from the low to the high mass, whatever the
// points per amu, and its head carries the source's baseline and noise.
TEST(ScanSource, ASourcesOwnPointsAreTheScan) {
    ScanSignal s;
    s.baseline = 21504;
    s.baselineNoise = 600;
    s.points = {21504, 0xF0000000u | 30000, 21504, 21504, 40000};
    const PeakListSource source(s);
    ScanRequest r;
    r.lowMass = 500;
    r.highMass = 500.03;
    r.pointsPerAmu = 128;
    uint32_t seed = 1;
    std::vector<uint8_t> bytes;
    MakeScan(r, source, seed, bytes);
    const Profile p = profileOf(bytes);
    EXPECT_EQ(p.counts, (std::vector<uint32_t>{21504, 30000, 21504, 21504, 40000}));
    EXPECT_EQ(p.index.m_nNumberPackets, 5);
    EXPECT_NEAR(p.index.m_dBasePeakMass, 500.03, 1e-9);
    double stats[4];
    std::memcpy(stats, bytes.data() + sizeof(_fi_scan_index), sizeof stats);
    EXPECT_EQ(stats[0], 21504);
    EXPECT_EQ(stats[1], 600);
    // No more than the scan's largest count.
    MakeScan(r, source, seed, bytes, 3);
    EXPECT_EQ(profileOf(bytes).counts.size(), 3u);
}

// The instrument's own states on its clock: it pumps down for a few seconds
// after start (and again after its vacuum was switched off and on), its
// vacuum OK read-back is the vacuum switch, its door is closed; auto mode 1 searches for a few seconds and ends with its
// optimum, mode 2 runs at once, mode 0 idles.
TEST(SimulatedHardware, PumpsDownAndRunsItsAutoModes) {
    struct Step {
        uint32_t at;
        bool vacuum;
        int mode;
        int vacuumStatus, autoStatus;
        double result;
    } steps[] = {
        {0, true, 0, kVacuumPumping, kAutoModeIdle, 0},
        {kPumpDownMs - 1, true, 0, kVacuumPumping, kAutoModeIdle, 0},
        {kPumpDownMs, true, 0, kVacuumPumped, kAutoModeIdle, 0},
        {5000, true, 1, kVacuumPumped, kAutoModeRunning, 0},
        {5000 + kRFSearchMs - 1, true, 1, kVacuumPumped, kAutoModeRunning, 0},
        {5000 + kRFSearchMs, true, 1, kVacuumPumped, kAutoModeDone, kRFSearchOptimum},
        {20000, true, 1, kVacuumPumped, kAutoModeDone, kRFSearchOptimum},
        {20100, true, 2, kVacuumPumped, kAutoModeRunning, kRFSearchOptimum},
        {20200, true, 0, kVacuumPumped, kAutoModeIdle, kRFSearchOptimum},
        {20300, true, 5, kVacuumPumped, kAutoModeIdle, kRFSearchOptimum},
        {20400, true, 1, kVacuumPumped, kAutoModeRunning, kRFSearchOptimum},  // searches again
        {21000, false, 0, kVacuumVented, kAutoModeIdle, kRFSearchOptimum},
        {22000, true, 0, kVacuumPumping, kAutoModeIdle, kRFSearchOptimum},
        {22000 + kPumpDownMs, true, 0, kVacuumPumped, kAutoModeIdle, kRFSearchOptimum},
    };
    // The same on a clock about to wrap.
    for (const uint32_t start : {0u, 0xFFFFF000u}) {
        SimulatedHardware hw;
        for (const Step& s : steps) {
            hw.Step(start + s.at, s.vacuum, s.mode);
            EXPECT_EQ(hw.VacuumStatus(), s.vacuumStatus) << s.at;
            EXPECT_EQ(hw.VacuumOK(), s.vacuum) << s.at;
            EXPECT_TRUE(hw.DoorClosed());
            EXPECT_EQ(hw.AutoModeStatus(), s.autoStatus) << s.at;
            EXPECT_EQ(hw.AutoModeResult(), s.result) << s.at;
        }
    }
}
