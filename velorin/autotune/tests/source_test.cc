// The calibrant as the simulated instrument's scan source: the scans the
// instrument renders from it measure as the calibrant says.
#include <gtest/gtest.h>

#include "velorin/autotune/ScanAnalysis.h"
#include "acqhost/sim/calibrant/CalibrantSource.h"

#include "RunHarness.h"
#include "platform/testkit/testkit.h"

TEST(CalibrantSource, TheSimulatedInstrumentsScansMeasureAsTheModelSays) {
    zx::test::TempRoot root;  // the settings and logs it touches
    calibrant::Model model;
    zx::sim::CalibrantSource source(model);
    struct Case {
        double hm;
        bool beam;
    } cases[] = {{model.hmOptimum, true}, {model.hmOptimum + 2, true}, {model.hmOptimum - 50, false}};
    for (const Case& c : cases) {
        CMSIOControlBlock method;
        method.SetValue(MCBHMResMidPoint, c.hm);
        zx::sim::ScanRequest r;
        r.kind = zx::sim::ScanKind::Profile;
        r.lowMass = 1961.6149;
        r.highMass = 1981.6149;
        r.pointsPerAmu = 8;
        r.scanTime = 0.4;
        r.method = &method;
        const calibrant::ScanSetup setup = zx::sim::CalibrantSource::SetupOf(r);
        EXPECT_EQ(setup.hmMidPoint, c.hm);
        // Averaged over scans of the instrument's noise.
        std::vector<BasePeakRecord> records;
        BasePeakScratch scratch;
        uint32_t seed = 7;
        for (int k = 0; k < 20; ++k) {
            std::vector<uint8_t> bytes;
            zx::sim::MakeScan(r, source, seed, bytes);
            CMSIOScanEvent scan(0);
            scan.UploadInternalScanData(bytes.data(), static_cast<unsigned long>(bytes.size()), false, false);
            const BasePeakChoice choice = ChooseBasePeak(scan, 1966.6f, 1976.6f, true, model.noiseMultiplier, scratch);
            if (choice.outcome == ScanOutcome::Peak && choice.record.apex > 1000) records.push_back(choice.record);
        }
        if (!c.beam) {
            EXPECT_TRUE(records.empty()) << c.hm;
            continue;
        }
        ASSERT_EQ(records.size(), 20u) << c.hm;
        const BasePeakStats st = AverageBasePeaks(records);
        EXPECT_NEAR(st.baseWidthMean, calibrant::BaseWidthAt(model, 1971.6149, setup), 0.15) << c.hm;
        // (The detector spreads the span over the sample count, not the
        // count less one: mid-window that is 0.06 amu off.)
        EXPECT_NEAR(st.centroidMean, calibrant::MeasuredMass(model, 1971.6149, 20 / 0.4), 0.1) << c.hm;
    }
}
