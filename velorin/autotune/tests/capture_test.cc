// Scan capture and peak measurement, calibrant injection, the readiness
// check and the read-back waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "velorin/autotune/ScanAnalysis.h"

#include "RunHarness.h"
#include "platform/testkit/testkit.h"

using harness::Harness;

namespace {

// A profile scan of 400 samples over 1950..1990 amu (0.1 amu a sample, as
// the detector counts them), baseline 100 with a noise of 10 in its head,
// and flat-topped peaks over sample ranges [from, to] at a height.
struct Flat {
    uint32_t from, to, height;
};
CMSIOScanEvent scanWith(std::initializer_list<Flat> peaks, double zero = 100, uint32_t count = 400,
                        double low = 1950, double high = 1990) {
    std::vector<uint32_t> v(count, 100);
    for (const Flat& p : peaks)
        for (uint32_t i = p.from; i <= p.to && i < count; ++i) v[i] = p.height;
    CMSIOScanEvent scan(0);
    calibrant::UploadProfile(scan, low, high, v, zero, 10);
    return scan;
}

// Base widths of 0.7, 0.8 and 0.9 amu (7, 8 and 9 steps).
CMSIOScanEvent widthScan(uint32_t steps) { return scanWith({{200, 200 + steps, 5000}}); }

}  // namespace

TEST(ScanStatistics, MeansAndSpreadsOfTheMeasuredPeaks) {
    struct Case {
        std::vector<float> widths;
        float mean, spread;
    } cases[] = {
        // (0.001 + 2.4) / 3; only 0.9 lies above it: S = 0.001 + 0.09967^2.
        {{0.7f, 0.8f, 0.9f}, 0.8003f, 0.0713f},
        {{0.5f}, 0.501f, 0.001f + std::sqrt(0.001f)},
        {{}, 0.001f, 0.001f},
    };
    for (const Case& c : cases) {
        std::vector<BasePeakRecord> records;
        for (float w : c.widths) records.push_back({1960, 1960 + w, w, w / 2, 1000, 1960 + w / 2});
        const BasePeakStats s = AverageBasePeaks(records);
        EXPECT_NEAR(s.baseWidthMean, c.mean, 2e-4) << c.widths.size();
        EXPECT_NEAR(s.baseWidthSpread, c.spread, 2e-4) << c.widths.size();
        EXPECT_EQ(s.lowestLeftBase, c.widths.empty() ? 2000.0f : 1960.0f);
    }
}

TEST(ScanCapture, BasePeakStatsOverCapturedScans) {
    Harness h;
    h.Steps();
    CAutotuneRun& run = *h.engine;
    BasePeakStats st;

    // Kind 1: every scan; the auto mode is 2 while capturing, 0 after.
    h.feed = {widthScan(7), widthScan(8), widthScan(9)};
    EXPECT_EQ(run.GetBasePeakStats(1960, 1980, 3, 1, st, false), 3);
    EXPECT_NEAR(st.baseWidthMean, 0.8003, 2e-4);
    EXPECT_NEAR(st.baseWidthSpread, 0.0713, 2e-4);
    EXPECT_NEAR(st.lowestLeftBase, 1970.0, 1e-3);
    EXPECT_NEAR(st.highestRightBase, 1970.9, 1e-3);
    EXPECT_NEAR(st.apexMean, (0.001 + 3 * 5000) / 3, 0.01);
    EXPECT_EQ(h.Writes(MCBAutoMode), (std::vector<double>{2, 0}));

    // Kind 3: five scans taken, only the fifth analysed; the means divide by 1.
    h.feed = {widthScan(3), widthScan(4), widthScan(5), widthScan(6), widthScan(9)};
    EXPECT_EQ(run.GetBasePeakStats(1960, 1980, 5, 3, st, false), 1);
    EXPECT_NEAR(st.baseWidthMean, 0.901, 2e-4);
    EXPECT_TRUE(h.feed.size() == 1);
}

// Mended: a capture waits for a scan at most two scan cycles of the
// method (scan events 0 and 2 scan, each on control block 0) and the
// margin; then it fails with a reason instead of waiting forever.
TEST(ScanCapture, ACaptureWithoutScansEndsWithinItsBound) {
    Harness h;
    h.Steps();
    h.SetCb(CBScanTime, 0.1);
    CAutotuneRun& run = *h.engine;
    run.SetCaptureMargin(300);  // the wall clock must pass it too: a short one
    BasePeakStats st;
    const uint64_t start = h.clock.Now();
    const auto realStart = std::chrono::steady_clock::now();
    const uint64_t cycle = uint64_t(2 * h.Cb(CBScanTime) * 1000);  // scan events 0 and 2
    const uint64_t bound = 300 + 2 * cycle;
    try {
        run.GetBasePeakStats(1960, 1980, 3, 1, st, false);
        ADD_FAILURE() << "the capture did not end";
    } catch (const autotune::InstrumentSilent& e) {
        EXPECT_NE(std::string(e.what()).find(zx::cformat("No scan came from the instrument for %.1f s (the method "
                                                         "scans for %.1f s)",
                                                         double(bound) / 1000, double(cycle) / 1000)),
                  std::string::npos)
            << e.what();
    }
    EXPECT_GE(h.clock.Now() - start, bound);
    EXPECT_GE(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(bound));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(bound + 5000));
    // A scan that comes in time is taken.
    h.feed = {widthScan(8)};
    EXPECT_EQ(run.GetBasePeakStats(1960, 1980, 1, 1, st, false), 1);
}

TEST(ScanCapture, ThePeakInTheWindowOrTheMostIntenseMovedTo) {
    Harness h;
    h.Steps();
    CAutotuneRun& run = *h.engine;
    BasePeakStats st;
    // The most intense peak at 1955 (sample 50), a smaller one at 1971.
    struct Case {
        bool inside;
        bool quiet;
        float centroid;
        float apex;
        bool moved;
    } cases[] = {
        {true, false, 1971.0f, 2000, false},
        {false, false, 1955.0f, 9000, true},
        {false, true, 1955.0f, 0, false},
    };
    for (const Case& c : cases) {
        h.page.lines.clear();
        CMSIOScanEvent scan = c.inside ? scanWith({{48, 52, 9000}, {208, 212, 2000}}) : scanWith({{48, 52, 9000}});
        h.feed = {scan};
        ASSERT_EQ(run.GetBasePeakStats(1961.6f, 1981.6f, 1, 1, st, c.quiet), 1);
        EXPECT_NEAR(st.centroidMean, 0.001 + c.centroid, 0.01) << c.inside << c.quiet;
        EXPECT_NEAR(st.apexMean, 0.001 + c.apex, 0.01) << c.inside << c.quiet;
        EXPECT_EQ(h.page.Said("***Moving Peak Target to 1955.00"), c.moved) << h.page.Log();
    }
    // A window that covers the scan takes the most intense peak as it is.
    h.feed = {scanWith({{48, 52, 9000}, {208, 212, 2000}})};
    ASSERT_EQ(run.GetBasePeakStats(1900, 2000, 1, 1, st, false), 1);
    EXPECT_NEAR(st.centroidMean, 0.001 + 1955.0, 0.01);
}

// Counts and spans come from the instrument: a scan without consistent
// samples, without a positive mass span, or with fewer samples than the
// detector needs is skipped without reading outside its data; a scan with
// more peaks than the bound keeps the bound's worth.
TEST(ScanCapture, ScansFromTheWireAreCheckedBeforeUse) {
    zx::test::TempRoot root;  // the settings and logs it touches
    BasePeakScratch scratch;
    CMSIOScanEvent centroid(0);
    zx::sim::ScanSignal signal;
    signal.peaks = {{1960, 1000, 0.5}};
    calibrant::ScanSetup centroidSetup;
    centroidSetup.lowMass = 1950;
    centroidSetup.highMass = 1990;
    centroidSetup.peakFormat = 0;
    calibrant::RenderScan(signal, centroidSetup, 1, 0, centroid);
    struct Case {
        const char* what;
        CMSIOScanEvent scan;
        ScanOutcome outcome;
    } cases[] = {
        {"centroid packets", centroid, ScanOutcome::Unusable},
        {"no span", scanWith({{200, 207, 5000}}, 100, 400, 1990, 1990), ScanOutcome::Unusable},
        {"negative span", scanWith({{200, 207, 5000}}, 100, 400, 1990, 1950), ScanOutcome::Unusable},
        {"three samples", scanWith({{1, 1, 5000}}, 100, 3), ScanOutcome::NotEnoughSamples},
        {"no peak", scanWith({}), ScanOutcome::NoPeak},
        {"a peak", scanWith({{200, 207, 5000}}), ScanOutcome::Peak},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseBasePeak(c.scan, 1950, 1990, false, 2, scratch).outcome, c.outcome) << c.what;

    // 1500 peaks, the most intense the last: the bound's first 1000 are
    // looked at, and the most intense among them chosen.
    std::vector<uint32_t> v(6000, 100);
    for (uint32_t k = 0; k < 1500; ++k) v[4 * k + 1] = k == 1499 ? 90000 : 1000 + k;
    CMSIOScanEvent many(0);
    calibrant::UploadProfile(many, 0, 600, v, 100, 10);
    const BasePeakChoice c = ChooseBasePeak(many, 0, 600, false, 2, scratch);
    ASSERT_EQ(c.outcome, ScanOutcome::Peak);
    EXPECT_EQ(c.record.apex, 1999.0f);
    // A window beyond the bound's peaks finds none there.
    const BasePeakChoice beyond = ChooseBasePeak(many, 590, 600, false, 2, scratch);
    EXPECT_TRUE(beyond.moved);
    EXPECT_EQ(beyond.record.apex, 1999.0f);
}

TEST(ScanCapture, TooFewSamplesAreLoggedAndSkipped) {
    Harness h;
    h.Steps();
    BasePeakStats st;
    h.feed = {scanWith({{1, 1, 5000}}, 100, 3)};
    EXPECT_EQ(h.engine->GetBasePeakStats(1950, 1990, 2, 1, st, false), 0);
    EXPECT_NEAR(st.baseWidthMean, 0.001, 1e-6);
    EXPECT_TRUE(h.page.Said("CAutotune::GetBasePeakStats: NotEnoughSamplesException thrown ... see Error log."));
    const std::string log = zx::test::readFile(zx::mapPath(zx::installDir() + "/XERROR.LOG"));
    EXPECT_NE(log.find("... ulNumSamples=3; fStartMass=1950.000000; fSpan=40.000000"), std::string::npos) << log;
}

// The user-interface thread offers scans as fast as it can while the worker
// captures: the worker only ever reads a scan that is whole (the
// sanitizers watch the hand-off).
TEST(ScanCapture, ScansOfferedConcurrentlyAreTakenWhole) {
    Harness h;
    h.Steps();
    h.clock.onSleep = nullptr;
    std::atomic<bool> done{false};
    const CMSIOScanEvent a = widthScan(7), b = scanWith({{100, 108, 5000}}, 100, 800, 1950, 2030);
    std::thread ui([&] {
        for (unsigned i = 0; !done; ++i) h.engine->OnScanEventUploaded(0, i % 2 ? a : b, CMSIOControlBlock());
    });
    BasePeakStats st;
    const int n = h.engine->GetBasePeakStats(1950, 2030, 20, 1, st, false);
    done = true;
    ui.join();
    EXPECT_EQ(n, 20);
    // Every scan measured 0.7 or 0.8 amu wide (the second scan's step is 0.1
    // as well).
    EXPECT_GE(st.baseWidthMean, 0.69f);
    EXPECT_LE(st.baseWidthMean, 0.81f);
}

TEST(Readiness, VacuumAndProbeTemperature) {
    struct Case {
        const char* what;
        bool vacuum;
        double setPoint, readBack;
        bool ready;
        bool waited;
    } cases[] = {
        {"not pumped", false, 350, 350, false, false},
        {"5.7 % off", true, 350, 330, true, false},
        // A set point of 0 counts as stable: no division by zero, no
        // endless wait.
        {"set point 0", true, 0, 25, true, false},
        {"far off until the stop", true, 350, 200, false, true},
    };
    for (const Case& c : cases) {
        Harness h;
        h.Steps();
        h.instrument->vacuumOK = c.vacuum;
        h.instrument->sourceTemperatureLag = c.setPoint - c.readBack;
        h.fake.SetControlBlockValue(0, CBLCSourceTemp, c.setPoint);
        int sleeps = 0;
        h.clock.onSleep = [&](uint32_t) {
            if (++sleeps == 5) h.engine->RequestStop();
        };
        std::string message;
        EXPECT_EQ(h.engine->CheckInstrumentReady(message), c.ready) << c.what;
        EXPECT_EQ(message.find("Autotune cannot start. Instrument is not pumped down") != std::string::npos,
                  !c.vacuum)
            << c.what;
        // The set point as the instrument holds it (whole degrees of its scale).
        const std::string waiting = zx::cformat("Waiting for probe temperature to stabilize at %d\u00b0.",
                                                static_cast<int>(h.Cb(CBLCSourceTemp)));
        EXPECT_EQ(h.page.Said(waiting), c.waited) << c.what << h.page.Log();
        EXPECT_EQ(sleeps, c.waited ? 5 : 0) << c.what;
    }
}

// Every wait for the instrument ends at the stop request, also one without
// a time-out.
TEST(ReadbackWaits, TimeOutsAndStops) {
    Harness h;
    h.Steps();
    CAutotuneRun& run = *h.engine;
    double v = 0;
    h.SetCb(MCBAcquControlRdbk, 4);
    uint64_t before = h.clock.Now();
    EXPECT_FALSE(run.WaitForControlBlockValue(0, MCBAcquControlRdbk, 4, v, 10000));
    EXPECT_EQ(h.clock.Now() - before, 100u);
    before = h.clock.Now();
    EXPECT_TRUE(run.WaitForControlBlockValue(0, MCBAcquControlRdbk, 6, v, 10000));
    EXPECT_EQ(h.clock.Now() - before, 10000u);
    before = h.clock.Now();
    EXPECT_TRUE(run.WaitWhileControlBlockValue(0, MCBAcquControlRdbk, 4, v, 30000));
    EXPECT_EQ(h.clock.Now() - before, 30000u);

    int sleeps = 0;
    h.clock.onSleep = [&](uint32_t) {
        if (++sleeps == 50) run.RequestStop();
    };
    EXPECT_TRUE(run.WaitForControlBlockValue(0, MCBAcquControlRdbk, 6, v, 0));
    EXPECT_EQ(sleeps, 50);
    EXPECT_TRUE(run.WaitWhileControlBlockValue(0, MCBAcquControlRdbk, 4, v, 0));
    EXPECT_EQ(sleeps, 50);  // stopped: no further wait
}

TEST(Injection, PressuriseThenSwitchFlowThenDelay) {
    Harness h;
    h.Steps();
    h.SetCb(SEQLCPressuriseTime, 4);
    h.autotune.Write("AutoPostInjectDelayTime", 2.0);
    h.engine->LoadSettings();
    h.fake.ClearCalls();
    const uint64_t before = h.clock.Slept();
    EXPECT_TRUE(h.engine->InjectCalibrant());
    EXPECT_EQ(h.clock.Slept() - before, 6000u);
    EXPECT_EQ(h.Writes(CBLCCalResPress), (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(h.Writes(CBLCSwitchFlow), (std::vector<double>{0, 1}));
    EXPECT_TRUE(h.page.Said("Pressurizing calibrant resevoir for 4.00 secs."));
    EXPECT_TRUE(h.page.Said("Post-injection delay = 2.00 secs."));
    // A stop while pressurising ends it with the reservoir still pressed
    // and no switch of the flow.
    h.fake.ClearCalls();
    h.clock.onSleep = [&](uint32_t) { h.engine->RequestStop(); };
    EXPECT_FALSE(h.engine->InjectCalibrant());
    EXPECT_EQ(h.Writes(CBLCSwitchFlow), (std::vector<double>{0}));
}
