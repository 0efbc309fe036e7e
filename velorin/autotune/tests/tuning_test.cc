// Deep tune and resolution tune: the firmware's RF frequency search, the
// coarse HM search and its line, the width-driven parameter searches.
#include <gtest/gtest.h>

#include <cmath>

#include "velorin/autotune/ScanAnalysis.h"

#include "RunHarness.h"

using harness::Harness;
using namespace autotune;

namespace {

// A scan over 1950..1990 amu whose one flat-topped peak at 1971 is `width`
// wide at its base (800 samples: 0.05 amu a step); none when width < 0.
CMSIOScanEvent peakOfWidth(double width) {
    std::vector<uint32_t> v(800, 100);
    if (width >= 0) {
        const uint32_t steps = static_cast<uint32_t>(std::lround(width / 0.05));
        for (uint32_t i = 420; i <= 420 + steps; ++i) v[i] = 8000;
    }
    CMSIOScanEvent scan(0);
    calibrant::UploadProfile(scan, 1950, 1990, v, 100, 10);
    return scan;
}

// Scans whose peak width follows the value of a member (the instrument's
// answer to the parameter being searched), offered whenever the engine
// waits.
void widthsFollow(Harness& h, MSIOCBDataMember member, std::function<double(double)> widthOf) {
    h.clock.onSleep = [&h, member, widthOf](uint32_t) {
        h.engine->OnScanEventUploaded(0, peakOfWidth(widthOf(h.Cb(member))), CMSIOControlBlock());
    };
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(CoarseFit, TheLineThroughFourPoints) {
    // Single precision, as the engine keeps the line.
    const CoarseFit f = FitCoarseSearch({0.9f, 1.0f, 1.1f, 1.2f}, {14000, 13990, 13980, 13970}, 1.0);
    ASSERT_TRUE(f.ok);
    EXPECT_NEAR(f.slope, -100, 0.1);
    EXPECT_NEAR(f.intercept, 14090, 0.1);
    EXPECT_NEAR(f.nextStart, 13950, 0.1);
    EXPECT_NEAR(f.optimum, 13990, 0.1);
    EXPECT_NEAR(FitCoarseSearch({0.9f, 1.0f, 1.1f, 1.2f}, {14000, 13990, 13980, 13970}, 0.5).optimum, 14040, 0.1);
    // Four equal widths make no line; nor does a width that is not a number.
    EXPECT_FALSE(FitCoarseSearch({1.0f, 1.0f, 1.0f, 1.0f}, {14000, 13990, 13980, 13970}, 1.0).ok);
    EXPECT_FALSE(FitCoarseSearch({1.0f, NAN, 1.1f, 1.2f}, {14000, 13990, 13980, 13970}, 1.0).ok);
}

TEST(DeepTune, TheFirmwareSearchAndItsFailures) {
    struct Case {
        const char* what;
        bool responds, stops;
        uint32_t searchMs;
        int endStatus;
        bool ok;
        const char* text;
        bool rfWritten;
    } cases[] = {
        {"found", true, true, 3000, 2, true, "RF Frequency Optimum 241500000.00.", true},
        {"ended with 3", true, true, 3000, 3, true, nullptr, false},
        {"never running", false, true, 3000, 2, false, "Timmed out waiting for target to register ... RUNNING.", false},
        {"never ending", true, true, 100000000, 2, false,
         "Timmed out waiting for target to register ... NOT RUNNING.", false},
        {"never idle", true, false, 3000, 2, false, "Timmed out waiting for target to register ... STANDBY.", true},
    };
    for (const Case& c : cases) {
        Harness h;
        h.Steps();
        h.instrument->autoModeResponds = c.responds;
        h.instrument->autoModeStops = c.stops;
        h.instrument->model.rfSearchMs = c.searchMs;
        h.instrument->rfSearchEndStatus = c.endStatus;
        EXPECT_EQ(h.engine->DeepTune(), c.ok) << c.what;
        if (c.text) {
            EXPECT_TRUE(h.page.Said(c.text)) << c.what << "\n" << h.page.Log();
        }
        EXPECT_EQ(h.Writes(MCBRFFrequency).size(), c.rfWritten ? 1u : 0u) << c.what;
        EXPECT_EQ(h.Text(h.autotune, "DeepTuneSuccessful"), c.ok ? "1" : "0") << c.what;
        EXPECT_EQ(h.page.statuses, c.ok ? (std::vector<int>{5, 6, 8}) : c.responds ? (std::vector<int>{5, 6, 7})
                                                                                   : (std::vector<int>{5, 7}))
            << c.what;
        EXPECT_EQ((h.engine->FailureWord() & FAIL_DEEP_TUNE) != 0, !c.ok) << c.what;
        EXPECT_EQ(h.page.Said("5) That the calibrant is the correct auto-calibrant"), !c.ok) << c.what;
        EXPECT_EQ(h.Writes(MCBAutoMode), (std::vector<double>{1, 0})) << c.what;
    }
}

TEST(OptimiseParameter, StepsUntilTheWidthIsWithinTolerance) {
    Harness h;
    h.Steps();
    // 0.95 wide at 13905 and 0.85 at 13904: one step, then converged.
    widthsFollow(h, MCBHMResMidPoint, [](double hm) { return hm >= 13905 ? 0.95 : 0.85; });
    double value = 13905;
    EXPECT_TRUE(h.engine->OptimiseParameter(5, 1961.6f, 1981.6f, 0.4, 100, "HM Res Mid Point", MCBHMResMidPoint,
                                            16256, 128, value, -1, false));
    EXPECT_EQ(value, 13904);
    EXPECT_EQ(h.Writes(MCBHMResMidPoint), (std::vector<double>{13905, 13904}));
    EXPECT_TRUE(h.page.Said("under-resolved (Width 0.95,Ideal=0.80)... increasing reso (new HM Res Mid Point=13904.00)"))
        << h.page.Log();
    EXPECT_TRUE(h.page.Said("Optimum HM Res Mid Point = 13904.00 (Width 0.85)"));

    // Too narrow: the value moves the other way.
    h.page.lines.clear();
    widthsFollow(h, MCBLMResMidPoint, [](double lm) { return lm >= 60 ? 0.6 : 0.8; });
    value = 60;
    EXPECT_TRUE(h.engine->OptimiseParameter(5, 152.9f, 192.9f, 0.4, 100, "LM Res Mid Point(fine)", MCBLMResMidPoint,
                                            224, 32, value, 1, true));
    EXPECT_EQ(value, 59);
    EXPECT_TRUE(h.page.Said("over-resolved (Width 0.60,Ideal=0.80)... decreasing reso (new LM Res Mid Point(fine)=59.00)"));
}

TEST(OptimiseParameter, LimitsFailuresAndTheLoopLimit) {
    {
        // Beyond the maximum: the value written stays within the member's
        // limits, and the search ends at the limit.
        Harness h;
        h.Steps();
        widthsFollow(h, MCBHMResMidPoint, [](double) { return 0.3; });
        double value = 1e9;
        EXPECT_TRUE(h.engine->OptimiseParameter(5, 1961.6f, 1981.6f, 0.4, 100, "HM Res Mid Point", MCBHMResMidPoint,
                                                16256, 128, value, -1, false));
        EXPECT_EQ(value, 16256);
        EXPECT_EQ(h.Writes(MCBHMResMidPoint), (std::vector<double>{16256}));
        EXPECT_TRUE(h.page.Said("WARNING: new HM Res Mid Point=1000000001.00 GT max ... setting optimum to max=16256.000000"))
            << h.page.Log();
        // A value that is not a number is never written.
        h.fake.ClearCalls();
        value = NAN;
        EXPECT_FALSE(h.engine->OptimiseParameter(5, 1961.6f, 1981.6f, 0.4, 100, "HM Res Mid Point",
                                                 MCBHMResMidPoint, 16256, 128, value, -1, false));
        EXPECT_TRUE(h.Writes(MCBHMResMidPoint).empty());
        h.engine->SetHMResMidPoint(NAN);
        h.engine->SetHMResMidPoint(-1e12);
        EXPECT_EQ(h.Writes(MCBHMResMidPoint), (std::vector<double>{128}));
    }
    {
        // Eleven scans in a row without a peak.
        Harness h;
        h.Steps();
        widthsFollow(h, MCBHMResMidPoint, [](double) { return -1; });
        double value = 13900;
        EXPECT_FALSE(h.engine->OptimiseParameter(5, 1961.6f, 1981.6f, 0.4, 100, "HM Res Mid Point",
                                                 MCBHMResMidPoint, 16256, 128, value, -1, false));
        EXPECT_EQ(count(h.page.Log(), "Scan failed on fractured peak"), 11);
        EXPECT_TRUE(h.page.Said("Exiting after 10 failures"));
        EXPECT_NE(h.engine->FailureWord() & FAIL_WIDTH_OPTIMISATION, 0u);
    }
    {
        // An over-resolved peak narrower than 0.01 never converges: the loop
        // limit ends the search.
        Harness h;
        h.autotune.Write("ResoTuneLoopMax", DWORD{3});
        h.Steps();
        widthsFollow(h, MCBHMResMidPoint, [](double) { return 0.0; });
        double value = 13900;
        EXPECT_FALSE(h.engine->OptimiseParameter(5, 1961.6f, 1981.6f, 0.4, 100, "HM Res Mid Point",
                                                 MCBHMResMidPoint, 16256, 128, value, -1, false));
        EXPECT_EQ(count(h.page.Log(), "Scan failed on over-resolved peak"), 4);
        EXPECT_TRUE(h.page.Said("WARNING: failed to optimize loop 4"));
        EXPECT_EQ(h.Writes(MCBHMResMidPoint), (std::vector<double>(4, 13900)));
        EXPECT_NE(h.engine->FailureWord() & FAIL_WIDTH_OPTIMISATION, 0u);
    }
}

TEST(CoarseSearch, ReinjectsAfterTwentyOneIterationsAndGivesUpAtTheLoopLimit) {
    Harness h;
    h.autotune.Write("ResoTuneLoopMax", DWORD{22});
    h.instrument->model.beamFrom = 1e9;  // no beam anywhere
    h.PumpOnSleep();
    EXPECT_FALSE(h.engine->OptimiseResolution());
    std::vector<double> expected;
    for (int k = 0; k < 20; ++k) expected.push_back(13600 + 10 * k);
    expected.insert(expected.end(), {13780, 13790, 13800});
    EXPECT_EQ(h.Writes(MCBHMResMidPoint), expected);
    EXPECT_EQ(count(h.page.Log(), "Reinjecting prior to during resolution tune"), 1);
    EXPECT_EQ(h.Writes(CBLCCalResPress), (std::vector<double>{0, 1, 0}));
    EXPECT_TRUE(h.page.Said("Could not  initialise HM Resolution Mid Point on 1972 target peak.\n Could not detect peak."));
    EXPECT_NE(h.engine->FailureWord() & FAIL_COARSE_HM_SEARCH, 0u);
    EXPECT_EQ(h.Number(h.autotune, "AutoHMResMidPointSearchStart"), 13600);
}

TEST(CoarseSearch, TheFirstBeamSetsTheDirection) {
    struct Case {
        double width;      // the base width at 13900, the first HM with a beam
        double beamFrom;   // relative to the optimum
        std::vector<double> next;  // the HM values written after 13900
    } cases[] = {
        {3.5, 10, {13895, 13895, 13894, 13893, 13892}},  // too wide: 5 down, then step -1
        {2.5, 5, {13900, 13899, 13898, 13897}},          // step -1
        {1.5, -4, {13900, 13901, 13902, 13903}},         // step +1
    };
    for (const Case& c : cases) {
        Harness h;
        calibrant::Model& m = h.instrument->model;
        m.hmOptimum = 13900 - (c.width - m.idealBaseWidth) / m.kHM;
        m.beamFrom = c.beamFrom;
        h.PumpOnSleep();
        h.engine->OptimiseResolution();
        const std::vector<double> writes = h.Writes(MCBHMResMidPoint);
        const auto first = std::find(writes.begin(), writes.end(), 13900.0);
        ASSERT_NE(first, writes.end()) << c.width;
        EXPECT_EQ(std::vector<double>(first + 1, first + 1 + static_cast<long>(c.next.size())), c.next) << c.width;
        EXPECT_TRUE(h.page.Said("HM Res=13900.00 (Ave. Width=")) << c.width;
    }
}

// Four equal widths make no line: the coarse search fails (bit 23) instead
// of writing what a division by zero makes of the HM mid point.
TEST(CoarseSearch, EqualWidthsFailTheSearchAndWriteNothingUnbounded) {
    Harness h;
    h.Steps();
    widthsFollow(h, MCBHMResMidPoint, [](double hm) { return hm >= 13700 ? 1.2 : -1; });
    EXPECT_FALSE(h.engine->OptimiseResolution());
    EXPECT_NE(h.engine->FailureWord() & FAIL_COARSE_HM_SEARCH, 0u);
    for (double v : h.Writes(MCBHMResMidPoint)) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GE(v, 128);
        EXPECT_LE(v, 16256);
    }
    EXPECT_EQ(h.Number(h.autotune, "AutoHMResMidPointSearchStart"), 13600);
    EXPECT_FALSE(h.page.Said("y = "));
}

TEST(ResolutionTune, FindsTheCalibrantsOptimaAndStoresTheNextStart) {
    Harness h;
    h.PumpOnSleep();
    const calibrant::Model& m = h.instrument->model;
    EXPECT_TRUE(h.engine->ResolutionTune());
    EXPECT_EQ(h.page.statuses, (std::vector<int>{13, 14, 16}));
    EXPECT_EQ(h.Text(h.autotune, "ResolutionTuneSuccessful"), "1");
    // Where the law puts them, the widths measured on a grid of 1/8 amu.
    harness::ExpectTunedByTheLaw(m, h.Cb(MCBHMResMidPoint), h.Cb(MCBLMResMidPoint), h.Cb(MCBLinearityAdjust));
    // The line and the next search start (HM at base width 1.0, less 40).
    const double next = h.Number(h.autotune, "AutoHMResMidPointSearchStart");
    EXPECT_NEAR(next, h.engine->ResolutionSlope() + h.engine->ResolutionIntercept() - 40, 1e-3);
    EXPECT_NEAR(next, m.hmOptimum + 0.2 / m.kHM - 40, 2.0);
    EXPECT_EQ(h.Number(h.autotune, "AutoLMResMidPointSearchStart"), h.Cb(MCBLMResMidPoint));
}
