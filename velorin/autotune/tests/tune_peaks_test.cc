// The engine's own tune-peak detector and the tune peaks it writes into the
// report; the stop-aware sleep.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "diagsheet/TuneReport.h"
#include "velorin/autotune/TunePeaks.h"

#include "RunHarness.h"

namespace {

// Gaussian peaks (apex index, height, sigma in samples) on a zero baseline.
std::vector<int64_t> window(size_t n, std::initializer_list<std::array<double, 3>> peaks) {
    std::vector<int64_t> s(n, 0);
    for (size_t i = 0; i < n; ++i) {
        double v = 0;
        for (const auto& p : peaks) v += p[1] * std::exp(-0.5 * std::pow((double(i) - p[0]) / p[2], 2));
        s[i] = std::llround(v);
    }
    return s;
}

struct Detected {
    int result = 0;
    int retained = 0;
    ScanPeak best;
};

Detected detect(const std::vector<int64_t>& s, double step, double start = 0, double scale = 1) {
    Detected d;
    d.result = DetectPeaks(start, step, scale, s, d.retained, d.best);
    return d;
}

}  // namespace

TEST(TunePeaks, CloseApicesMergeAndDistantOnesStayApart) {
    // Step 0.1: merge distance 7 samples.
    struct Case {
        double second;  // apex of the second peak, samples
        int retained;
        int components;
    } cases[] = {
        {25, 1, 2},  // 0.5 amu apart: one peak spanning both
        {28, 2, 1},  // 0.8 amu apart: two peaks
    };
    for (const Case& c : cases) {
        const auto s = window(60, {{20, 1000, 1.2}, {c.second, 900, 1.2}});
        const Detected d = detect(s, 0.1);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.retained, c.retained) << c.second;
        if (c.retained == 1) {
            // The merged peak keeps the higher apex and spans both.
            EXPECT_EQ(d.best.components, c.components);
            EXPECT_NEAR(d.best.apex, 2.0, 1e-9);
            EXPECT_LT(d.best.start, 2.0 - 0.2);
            EXPECT_GT(d.best.end, 2.5 + 0.2);
        }
    }
}

TEST(TunePeaks, NarrowPeaksAreReplacedInTheLoopButOneAtTheLimitSurvivesTheEnd) {
    // Step 0.05: narrow limit 4 samples.
    // A blip of exactly 4 samples ends where a long rise begins: a width
    // must be greater than the limit to survive in the loop, so the peak
    // after it takes its place.
    const std::vector<int64_t> replaced = {0,   0,   0,   0,   24,  0,   2,   16,  0,   23,  47,  70,  94,  117, 141,
                                           164, 188, 211, 235, 258, 282, 305, 329, 352, 376, 400, 376, 352, 329, 305,
                                           282, 258, 235, 211, 188, 164, 141, 117, 94,  70,  47,  23,  0,   0,   0,
                                           0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
    Detected d = detect(replaced, 0.05);
    EXPECT_EQ(d.retained, 1);
    EXPECT_NEAR(d.best.apex, 25 * 0.05, 1e-9);
    EXPECT_EQ(d.best.height, 400);

    // At the end only a width below the limit is dropped: a last peak of 4
    // samples stays, one of 3 goes.
    std::vector<int64_t> big = {0, 0, 0, 0, 10, 40, 90, 100, 90, 40, 10, 0};
    big.resize(big.size() + 17, 0);
    std::vector<int64_t> four = big, three = big;
    four.insert(four.end(), {4, 0, 24});
    three.insert(three.end(), {1, 2});
    EXPECT_EQ(detect(four, 0.05).retained, 2);
    EXPECT_EQ(detect(three, 0.05).retained, 1);
}

TEST(TunePeaks, TiesPlateausAndScale) {
    // Two equal peaks: the later one is reported.
    Detected d = detect(window(80, {{20, 1000, 1.5}, {50, 1000, 1.5}}), 0.1, 100.0);
    EXPECT_EQ(d.retained, 2);
    EXPECT_NEAR(d.best.apex, 100.0 + 5.0, 1e-9);

    // A plateau at the top: its first sample is the apex.
    std::vector<int64_t> plateau = {0, 0, 0, 0, 100, 400, 900, 900, 900, 900, 400, 100, 0, 0, 0, 0, 0, 0, 0, 0};
    d = detect(plateau, 0.1);
    ASSERT_EQ(d.retained, 1);
    EXPECT_NEAR(d.best.apex, 0.6, 1e-9);
    EXPECT_EQ(d.best.height, 900);

    // Heights, edge values and widths scaled; half-height and tenth widths
    // count the inner samples at or above a half and a tenth.
    d = detect(plateau, 0.1, 0, 2.0);
    EXPECT_EQ(d.best.height, 1800);
    EXPECT_NEAR(d.best.width, 4 * 0.1, 1e-9);
    EXPECT_NEAR(d.best.tenthWidth, 8 * 0.1, 1e-9);
}

TEST(TunePeaks, WindowsTooShortOrEmptyRetainNothing) {
    ScanPeak best;
    best.height = 123;
    int retained = 9;
    // Empty: -1. Fewer than five samples: no slope rule, no peak, and no
    // sample outside the window is read (the sanitizers see to that).
    EXPECT_EQ(FindPeaksInWindow(500, 4, 100, {}, retained, best), -1);
    for (size_t n = 1; n < 5; ++n) {
        std::vector<int64_t> s(n, 50);
        s[n / 2] = 5000;
        retained = 9;
        EXPECT_EQ(FindPeaksInWindow(500, 4, 100, s, retained, best), 0) << n;
        EXPECT_EQ(retained, 0) << n;
    }
    EXPECT_EQ(best.height, 123);  // not written without a peak
    // No rising sample: nothing retained.
    std::vector<int64_t> flat(40, 7);
    EXPECT_EQ(FindPeaksInWindow(500, 4, 100, flat, retained, best), 0);
    EXPECT_EQ(retained, 0);
}

TEST(TunePeaks, SampleAtMassReadsTheWindowScaled) {
    std::vector<int64_t> s(40);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int64_t(i) * 10;
    // Window 498..502, 40 samples, largest 390: reference 780 doubles them.
    EXPECT_EQ(SampleAtMass(502.0, 500, 4, 780, s), 390 * 2);  // the upper end reads the last sample
    EXPECT_EQ(SampleAtMass(498.0, 500, 4, 780, s), 0);
    EXPECT_EQ(SampleAtMass(500.0, 500, 4, 390, s), 200);
    EXPECT_EQ(SampleAtMass(502.01, 500, 4, 390, s), 0);  // outside
    EXPECT_EQ(SampleAtMass(500, 500, 4, 390, {}), 0);
    std::vector<int64_t> zeros(10, 0);
    EXPECT_EQ(SampleAtMass(500, 500, 4, 390, zeros), 0);  // largest not above 0: scale 0
}

// Sound behaviour: a window of no width, or one whose centre or width is not
// finite, samples nothing at any mass (no sample position is computed from
// a NaN).
TEST(TunePeaks, AWindowOfNoWidthOrOffTheMassAxisSamplesNothing) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<int64_t> s(40, 100);
    struct Case {
        const char* what;
        double mass, centre, width;
    } cases[] = {
        {"no width, at its centre", 500, 500, 0},
        {"negative width", 500, 500, -4},
        {"infinite centre, infinite mass", inf, inf, 4},
        {"minus infinite centre and mass", -inf, -inf, 4},
        {"infinite width", 500, 500, inf},
        {"NaN centre", 500, nan, 4},
        {"NaN width", 500, 500, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SampleAtMass(c.mass, c.centre, c.width, 100, s), 0);
    }
    EXPECT_EQ(SampleAtMass(500, 500, 4, 100, s), 100);  // the same samples in a sound window
}

TEST(TunePeaks, MeasuredTunePeaksGoToTheReport) {
    harness::Harness h;
    CAutotuneRun& run = *h.engine;
    // Window 170.88 .. 174.88 of 40 samples; reference = the largest sample,
    // so the intensities are the raw sums.
    auto s = window(40, {{20, 5000, 1.5}, {30, 250, 1.5}});
    int64_t largest = 0;
    for (int64_t v : s) largest = std::max(largest, v);
    EXPECT_EQ(run.MeasureTunePeak(172.88, 4.0, 0, largest, s), 0);
    const CTunePeak& p = run.Report()->GetPeak(0);
    EXPECT_TRUE(p.Active);
    EXPECT_NEAR(p.Mass, 170.88 + 20 * 0.1, 1e-9);
    EXPECT_EQ(p.Intensity, 5000);
    EXPECT_EQ(p.RelInt, 100);
    EXPECT_NEAR(p.StartMass, 170.88, 1e-9);
    EXPECT_NEAR(p.EndMass, 174.88, 1e-9);
    EXPECT_NEAR(p.IsotopeMass, p.Mass + 1, 1e-9);
    EXPECT_EQ(p.IsotopeInt, double(s[30]));
    EXPECT_NEAR(p.IsotopeRelInt, 100.0 * double(s[30]) / 5000, 1e-9);
    ASSERT_EQ(p.DataSize, 40);
    EXPECT_EQ(p.DataMax, 5000);
    EXPECT_EQ(p.GetDataBuffer()[20], 5000);

    // The second peak relative to the first; an empty window leaves an
    // active record with zero values.
    auto half = window(40, {{20, 2500, 1.5}});
    run.MeasureTunePeak(1072.25, 4.0, 1, 2500, half);
    EXPECT_EQ(run.Report()->GetPeak(1).RelInt, 50);
    EXPECT_EQ(run.MeasureTunePeak(1971.61, 4.0, 2, 0, {}), -1);
    const CTunePeak& empty = run.Report()->GetPeak(2);
    EXPECT_TRUE(empty.Active);
    EXPECT_EQ(empty.Mass, 0);
    EXPECT_EQ(empty.Intensity, 0);
    EXPECT_EQ(empty.Width, 0);
}

TEST(EngineServices, SleepWithStopGoesInHalfSecondsAndEndsAtAStop) {
    harness::Harness h;
    CAutotuneRun& run = *h.engine;
    struct Case {
        int ms;
        uint64_t slept;
    } cases[] = {{1200, 1500}, {500, 500}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        const uint64_t before = h.clock.Slept();
        EXPECT_FALSE(run.SleepWithStop(c.ms)) << c.ms;
        EXPECT_EQ(h.clock.Slept() - before, c.slept) << c.ms;
    }
    // A stop during the second step ends the sleep after it.
    int steps = 0;
    h.clock.onSleep = [&](uint32_t) {
        if (++steps == 2) run.RequestStop();
    };
    const uint64_t before = h.clock.Slept();
    EXPECT_TRUE(run.SleepWithStop(10000));
    EXPECT_EQ(h.clock.Slept() - before, 1000u);
    h.clock.onSleep = nullptr;
}

TEST(EngineServices, SystemClockSleepEndsAtAStop) {
    CSystemEngineClock clock;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        stop = true;
        clock.Wake();
    });
    const uint64_t start = clock.Now();
    // Bounded by the minute it would otherwise take.
    EXPECT_FALSE(clock.Sleep(60000, stop, SleepKind::Poll));
    EXPECT_LT(clock.Now() - start, 30000u);
    stopper.join();
}
