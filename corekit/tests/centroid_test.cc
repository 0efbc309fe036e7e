#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "corekit/Centroid.h"
#include "corekit/PeakDetect.h"
#include "corekit_fixture.h"

namespace {

struct Gauss {
    double mass, height, sigma;
};

// A profile scan: baseline 100 with a small fixed ripple (well inside the
// derivative threshold of 20) and Gaussian peaks.
std::vector<DWORD> profile(double startMass, double range, DWORD spmu, const std::vector<Gauss>& peaks)
{
    const DWORD n = DWORD(range * spmu);
    const double step = double(float(range) / float(n));
    std::vector<DWORD> s(n);
    for (DWORD i = 0; i < n; ++i) {
        const double m = double(float(startMass)) + i * step;
        double v = 100 + double((i * 7919u) % 5) - 2;
        for (const Gauss& g : peaks)
            v += g.height * std::exp(-(m - g.mass) * (m - g.mass) / (2 * g.sigma * g.sigma));
        s[i] = DWORD(v);
    }
    return s;
}

// Baseline 100, noise 10, multiplier 2: signal threshold 120, derivative and
// height threshold 20.
CPeakDetect detector(const std::vector<DWORD>& s, double startMass, double range, DWORD spmu,
                     DWORD massLimit = 2000)
{
    return CPeakDetect(massLimit, s.data(), DWORD(s.size()), DWORD(s.size()), float(startMass), float(range),
                       spmu, 100, 10.0f, 2.0f, false);
}

// Reads the records as the instrument's centroid format describes them.
struct Centroid {
    double intensity;
    double mass;
    bool shifted;
};

std::vector<Centroid> decode(const std::vector<BYTE>& data, DWORD count)
{
    std::vector<Centroid> out;
    for (DWORD k = 0; k < count; ++k) {
        const BYTE* r = &data[k * 8];
        const DWORD raw = DWORD(r[1]) | DWORD(r[2]) << 8 | DWORD(r[3]) << 16;
        const bool shifted = (r[0] & 0x80) != 0;
        EXPECT_EQ(r[0] & 0x7F, 0);
        const double whole = double(r[4] | r[5] << 8);
        const double fraction = double(r[6] | r[7] << 8) / 65536.0;
        out.push_back({shifted ? raw * 256.0 : double(raw), whole + fraction, shifted});
    }
    return out;
}

struct CentroidRun {
    DWORD count = 0;
    DWORD largest = 0;
    std::vector<BYTE> data;
    _fi_scan_index index{};
    std::vector<CPeakDetect::tagPeak> peaks;
    std::vector<Centroid> centroids;
};

CentroidRun centroid(CPeakDetect& p, DWORD capacityRecords = 1000, bool mergeAlways = false)
{
    CentroidRun r;
    r.data.assign(capacityRecords * 8 + 16, 0xEE);
    std::memset(&r.index, 0xFF, sizeof r.index);
    r.count = p.CentroidPeaks(&r.peaks, r.data.data(), capacityRecords * 8, &r.index, r.largest, mergeAlways);
    r.centroids = decode(r.data, r.count);
    return r;
}

const std::vector<Gauss> kPeaks = {
    {103.25, 1.0e5, 0.12}, {108.5, 5.0e4, 0.2}, {112.71, 2.0e5, 0.1}, {117.0, 2.0e7, 0.15}};

TEST(CentroidPeaks, KnownPeaksGiveTheirMasses)
{
    const double step = 1.0 / 64;
    const std::vector<DWORD> s = profile(100, 20, 64, kPeaks);
    CPeakDetect p = detector(s, 100, 20, 64);
    CentroidRun r = centroid(p);
    ASSERT_EQ(r.count, kPeaks.size());
    double total = 0;
    for (size_t k = 0; k < kPeaks.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(r.centroids[k].mass, kPeaks[k].mass, step);
        // Sum of heights x 0.02986 at 64 samples per mass unit.
        const double area = kPeaks[k].height * kPeaks[k].sigma * std::sqrt(2 * M_PI) * 64 * 0.02986;
        EXPECT_NEAR(r.centroids[k].intensity, area, area * 0.05);
        EXPECT_NEAR(r.peaks[k].fCentroidMass, r.centroids[k].mass, 1.0 / 65536 + 1e-4);
        EXPECT_NEAR(r.peaks[k].fApexMass, kPeaks[k].mass, step);
        EXPECT_LT(r.peaks[k].fStartMass, kPeaks[k].mass);
        EXPECT_GT(r.peaks[k].fEndMass, kPeaks[k].mass);
        total += r.centroids[k].intensity;
    }
    EXPECT_EQ(r.largest, 3u);
    EXPECT_TRUE(r.centroids[3].shifted);   // above 2^23 - 1
    EXPECT_FALSE(r.centroids[0].shifted);
    // The scan index fields are whole doubles.
    EXPECT_EQ(r.index.m_nNumberPackets, 4);
    EXPECT_NEAR(r.index.m_dTIC, total, 256.0 * r.count);   // decoding loses the shifted bits
    EXPECT_NEAR(r.index.m_dBasePeakMass, r.centroids[3].mass, 1.0 / 65536);
    EXPECT_NEAR(r.index.m_dBasePeakIntensity, r.centroids[3].intensity, 256);
    const BYTE* tail = reinterpret_cast<const BYTE*>(&r.index.m_dLowMass);
    for (size_t b = 0; b < 16; ++b)
        EXPECT_EQ(tail[b], 0xFF) << "fields it does not own are left alone";
    for (size_t b = r.count * 8; b < r.data.size(); ++b)
        ASSERT_EQ(r.data[b], 0xEE);
}

TEST(CentroidPeaks, ShoulderAndTail)
{
    // A low broad peak rising into a high narrow one: the derivative goes flat
    // on the shoulder and rises again. The shoulder and the main peak are
    // centroids of their own, each at its own mass, and the tail after the
    // main peak stays with it.
    const double step = 1.0 / 64;
    const std::vector<DWORD> s = profile(100, 10, 64, {{104.0, 300, 0.3}, {104.9, 5000, 0.1}});
    CPeakDetect p = detector(s, 100, 10, 64);
    CentroidRun r = centroid(p);
    ASSERT_EQ(r.count, 2u);
    EXPECT_NEAR(r.centroids[0].mass, 104.0, step);
    EXPECT_NEAR(r.centroids[1].mass, 104.9, step);
    EXPECT_EQ(r.largest, 1u);
}

TEST(CentroidPeaks, LowFlatShelfIsDropped)
{
    // A rise onto a shelf that stays flat for more than one mass unit is kept
    // only when the shelf stands at least the height threshold (20) above the
    // signal threshold (120).
    for (DWORD shelf : {130u, 160u}) {
        SCOPED_TRACE(shelf);
        std::vector<DWORD> s(640, 100);
        for (DWORD i = 0; i < 6; ++i) {
            s[200 + i] = 100 + (shelf - 100) * i / 6;
            s[400 - i] = s[200 + i];
        }
        for (DWORD i = 206; i <= 394; ++i)
            s[i] = shelf;
        CPeakDetect p = detector(s, 100, 10, 64);
        CentroidRun r = centroid(p);
        if (shelf == 130) {
            EXPECT_EQ(r.count, 0u);
        } else {
            ASSERT_EQ(r.count, 1u);
            EXPECT_NEAR(r.centroids[0].mass, 100 + 300.0 / 64, 2.0 / 64);
        }
    }
}

TEST(CentroidPeaks, FlatCountStartsAgainAfterARise)
{
    // A peak falls onto a shelf that stays flat for most of a mass unit (its
    // tail), rises again onto a low shelf (18 above the threshold, below the
    // height threshold) and falls. The low shelf's flat count starts where
    // its rise ends, so 30 flat samples keep it as a centroid of its own; the
    // tail's count is not carried over.
    std::vector<DWORD> s(640, 100);
    for (int i = 100; i < 220; ++i) {
        const double g = 5000 * std::exp(-(i - 150) * (i - 150) / 72.0);
        s[size_t(i)] = std::max(DWORD(100 + g), i > 150 ? DWORD(125) : DWORD(100));
    }
    const DWORD ramp[] = {129, 133, 137};
    for (int k = 0; k < 3; ++k)
        s[size_t(220 + k)] = ramp[k];
    for (int i = 223; i < 254; ++i)
        s[size_t(i)] = 138;
    const DWORD fall[] = {134, 130, 126, 122, 118, 110};
    for (int k = 0; k < 6; ++k)
        s[size_t(254 + k)] = fall[k];
    CPeakDetect p = detector(s, 100, 10, 64);
    CentroidRun r = centroid(p);
    ASSERT_EQ(r.count, 2u);
    EXPECT_NEAR(r.centroids[0].mass, 100 + 152.0 / 64, 2.0 / 64);
    EXPECT_NEAR(r.centroids[1].mass, 100 + 238.0 / 64, 4.0 / 64);
}

TEST(CentroidPeaks, CloseCentroidsMerge)
{
    // Two peaks 0.2 mass units apart become one centroid at their mean
    // weighted by their intensity.
    const std::vector<DWORD> s = profile(100, 10, 64, {{104.0, 1.0e5, 0.04}, {104.2, 5.0e4, 0.04}});
    CPeakDetect p = detector(s, 100, 10, 64);
    CentroidRun r = centroid(p);
    ASSERT_EQ(r.count, 1u);
    EXPECT_NEAR(r.centroids[0].mass, (104.0 * 2 + 104.2) / 3, 1.0 / 64);
}

TEST(CentroidPeaks, NothingAboveTheThreshold)
{
    const std::vector<DWORD> s = profile(100, 10, 64, {});
    CPeakDetect p = detector(s, 100, 10, 64);
    CentroidRun r = centroid(p);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.peaks.empty());
    EXPECT_EQ(r.index.m_nNumberPackets, 0);
    EXPECT_EQ(r.index.m_dTIC, 0.0);
    EXPECT_EQ(r.data[0], 0xEE);
}

TEST(CentroidPeaks, PeakOpenAtTheEndOfTheScan)
{
    const std::vector<DWORD> s = profile(100, 10, 64, {{104.0, 1.0e5, 0.1}, {110.2, 1.0e5, 0.1}});
    CPeakDetect p = detector(s, 100, 10, 64);
    CentroidRun r = centroid(p);
    ASSERT_EQ(r.count, 2u);
    EXPECT_NEAR(r.centroids[0].mass, 104.0, 1.0 / 64);
    EXPECT_GT(r.centroids[1].mass, 109.8);
    EXPECT_LT(r.centroids[1].mass, 110.0);
}

// Centroiding reports what it cannot do to the error log.
struct CentroidLog : CorekitTest {};

TEST_F(CentroidLog, OutputBufferIsNeverOverrun)
{
    const std::vector<DWORD> s = profile(100, 20, 64, kPeaks);
    CPeakDetect p = detector(s, 100, 20, 64);
    for (DWORD capacity : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(capacity);
        CentroidRun r = centroid(p, capacity);
        EXPECT_EQ(r.count, capacity);
        EXPECT_EQ(r.index.m_nNumberPackets, int32_t(capacity));
        EXPECT_EQ(r.peaks.size(), capacity);
        for (size_t b = capacity * 8; b < r.data.size(); ++b)
            ASSERT_EQ(r.data[b], 0xEE);
        for (DWORD k = 0; k < capacity; ++k)
            EXPECT_NEAR(r.centroids[k].mass, kPeaks[k].mass, 1.0 / 64);
    }
    // Without a buffer nothing is written.
    DWORD largest = 7;
    EXPECT_EQ(p.CentroidPeaks(nullptr, nullptr, 800, nullptr, largest, false), 0u);
    EXPECT_EQ(largest, 0u);
    const std::string log = errorLog();
    EXPECT_NE(log.find("CPeakDetect::CentroidPeaks: the data packet is full; 2 centroids written, 2 left out."),
              std::string::npos) << log;
    // A buffer that holds them all: nothing more is reported.
    centroid(p, 4);
    EXPECT_EQ(errorLog(), log);
}

TEST_F(CentroidLog, SamplesPerMassUnit)
{
    // The intensity is normalised to 64 samples per mass unit: the same peaks
    // sampled at 128 per unit keep their intensity instead of becoming 0.
    const std::vector<DWORD> s64 = profile(100, 20, 64, kPeaks);
    const std::vector<DWORD> s128 = profile(100, 20, 128, kPeaks);
    CPeakDetect p64 = detector(s64, 100, 20, 64);
    CPeakDetect p128 = detector(s128, 100, 20, 128);
    CentroidRun r64 = centroid(p64);
    CentroidRun r128 = centroid(p128);
    ASSERT_EQ(r64.count, kPeaks.size());
    ASSERT_EQ(r128.count, kPeaks.size());
    for (size_t k = 0; k < kPeaks.size(); ++k) {
        EXPECT_NEAR(r128.centroids[k].mass, kPeaks[k].mass, 1.0 / 128);
        EXPECT_NEAR(r128.centroids[k].intensity, r64.centroids[k].intensity, r64.centroids[k].intensity * 0.02);
    }

    // No samples per mass unit: no centroids, nothing written.
    CPeakDetect p0 = detector(s64, 100, 20, 0);
    CentroidRun r0 = centroid(p0);
    EXPECT_EQ(r0.count, 0u);
    EXPECT_EQ(r0.index.m_nNumberPackets, 0);
    EXPECT_EQ(r0.data[0], 0xEE);
    EXPECT_NE(errorLog().find("CPeakDetect::CentroidPeaks: the scan has no samples per mass unit; no centroids."),
              std::string::npos);
}

TEST(CentroidPeaks, MassLimitAtOrBelowTheRampStart)
{
    const std::vector<DWORD> s = profile(100, 20, 64, kPeaks);
    CPeakDetect reference = detector(s, 100, 20, 64, 2000);
    const CentroidRun expected = centroid(reference);
    for (DWORD limit : {0u, 63u, 64u}) {
        SCOPED_TRACE(limit);
        CPeakDetect p = detector(s, 100, 20, 64, limit);
        CentroidRun r = centroid(p);
        ASSERT_EQ(r.count, expected.count);
        EXPECT_EQ(r.data, expected.data);
    }
}

// Noisy peaks of three widths (runs from a few positions to more than a
// block of 64) every 53 samples, so that peaks and runs fall across the
// blocks in every way; integer arithmetic only.
std::vector<DWORD> noisyPeaks(DWORD n, DWORD raise, int64_t scale = 1)
{
    std::vector<DWORD> s(n);
    uint32_t seed = n;
    for (DWORD i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        int64_t v = 100 + int64_t((seed >> 16) % 49u) - 24;
        const DWORD k = (i + 26) / 53;
        const int64_t d = int64_t(i) - int64_t(k) * 53;
        const int64_t W = k % 3 == 0 ? 6 : k % 3 == 1 ? 24 : 90;
        const int64_t h = (300 + int64_t((k * 2654435761u) >> 16) % 60000) * scale;
        if (d > -W && d < W)
            v += h * (W * W - d * d) * (W * W - d * d) / (W * W * W * W);
        s[i] = DWORD(v) + raise;
    }
    return s;
}

TEST(CentroidPeaks, RaisedScanGivesTheSameRecords)
{
    // Small samples and heights are summed a run of positions at a time,
    // samples from 2^29 up one position at a time. Raising every sample and
    // the baseline by 2^29 keeps every height above the threshold and every
    // derivative, so both ways must give the same bytes, at every scan
    // length.
    // The last scan's weighted sums could reach 2^53 for all that its
    // samples tell (the raised one is summed in doubles), but its heights
    // keep them below.
    constexpr DWORD kRaise = 1u << 29;
    for (DWORD n : {5u, 6u, 69u, 70u, 71u, 133u, 1000u, 3001u, 128000u}) {
        const int64_t scale = n == 128000 ? 12 : 1;
        const std::vector<DWORD> low = noisyPeaks(n, 0, scale);
        const std::vector<DWORD> high = noisyPeaks(n, kRaise, scale);
        for (bool merge : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << " samples" << (merge ? ", merging always" : ""));
            CPeakDetect a(2000, low.data(), n, n, 100.0f, float(n) / 64, 64, 100, 10.0f, 2.0f, false);
            CPeakDetect b(2000, high.data(), n, n, 100.0f, float(n) / 64, 64, 100 + kRaise, 10.0f, 2.0f, false);
            ASSERT_EQ(b.GetSignalThreshold(), a.GetSignalThreshold() + kRaise);
            const CentroidRun ra = centroid(a, n, merge);
            const CentroidRun rb = centroid(b, n, merge);
            ASSERT_EQ(ra.count, rb.count);
            EXPECT_EQ(ra.data, rb.data);
            ASSERT_EQ(ra.peaks.size(), rb.peaks.size());
            if (!ra.peaks.empty()) {
                EXPECT_EQ(std::memcmp(ra.peaks.data(), rb.peaks.data(), ra.peaks.size() * sizeof(CPeakDetect::tagPeak)),
                          0);
            }
            EXPECT_EQ(std::memcmp(&ra.index, &rb.index, sizeof ra.index), 0);
            EXPECT_EQ(ra.largest, rb.largest);
            if (n >= 1000 && !merge) {
                EXPECT_GT(ra.count, n / 106) << "about a centroid a peak";
            }
        }
    }
}

TEST(CentroidPeaks, RecordEncoding)
{
    struct Case {
        DWORD intensity;
        double mass;
        BYTE bytes[8];
    } cases[] = {
        {16777216, 123.5, {0x80, 0x00, 0x00, 0x01, 123, 0, 0x00, 0x80}},
        {8388607, 1.25, {0x00, 0xFF, 0xFF, 0x7F, 1, 0, 0x00, 0x40}},
        {8388608, 258.0, {0x80, 0x00, 0x80, 0x00, 2, 1, 0, 0}},
        {0x12345, 1999.75, {0x00, 0x45, 0x23, 0x01, 0xCF, 0x07, 0x00, 0xC0}},
        {1, -3.0, {0x00, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intensity);
        const tagCentroidPkt pkt = MakeCentroidPkt(c.intensity, c.mass);
        EXPECT_EQ(std::memcmp(&pkt, c.bytes, 8), 0);
    }
}

}  // namespace
