#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/com/comerror.h"
#include "platform/msg/handle.h"
#include "platform/msg/targets.h"
#include "platform/testkit/testkit.h"
#include "velorin/autotune/DetectorGain.h"
#include "velorin/autotune/testing/CalibrantInstrument.h"
#include "tunecal/tests/EngineFixture.h"
#include "velorin/link/fake/FakeMSIOHelper.h"

#include "RunHarness.h"

namespace {

// ---- counting and fitting ------------------------------------------------------------

int32_t S(double intensity) { return int32_t(std::lround(intensity * 2048)); }

// A scan of baseline samples (intensity 10) with runs of ions of the given
// lengths and heights, each preceded by `before` baseline samples.
struct IonRun {
    int length;
    double height;
};
std::vector<int32_t> scanWith(const std::vector<IonRun>& runs, int before = 6, int after = 6) {
    std::vector<int32_t> s;
    for (const IonRun& r : runs) {
        s.insert(s.end(), size_t(before), S(10));
        s.insert(s.end(), size_t(r.length), S(r.height));
    }
    s.insert(s.end(), size_t(after), S(10));
    return s;
}

TEST(CountIons, RunsUpTo18SamplesAreSingleIonsLongerOnesMultiple) {
    struct Case {
        const char* what;
        std::vector<IonRun> runs;
        int single, multiple;
    } cases[] = {
        {"one sample", {{1, 20}}, 1, 0},
        {"18 samples", {{18, 20}}, 1, 0},
        {"19 samples", {{19, 20}}, 0, 1},
        {"one of each and a short one", {{18, 20}, {19, 20}, {2, 30}}, 2, 1},
        {"nothing above the threshold", {{5, 12}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const IonCount n = CountIonsIn(scanWith(c.runs), 12, 10.0);
        EXPECT_EQ(n.singleIons, c.single);
        EXPECT_EQ(n.multipleIons, c.multiple);
    }
}

TEST(CountIons, AnIonsAreaTakesTheTwoSamplesBeforeAndTheTwoAfterTheOneThatEndsIt) {
    // baseline mean 10; before: 11, 12 (the two kept), 13 earlier is pushed
    // out; the ion 30, 40; the sample ending it (5) is not taken; after: 14, 15;
    // then 16 is no longer part of it.
    const std::vector<int32_t> s = {S(13), S(11), S(12), S(30), S(40), S(5), S(14), S(15), S(16)};
    const IonCount n = CountIonsIn(s, 20, 10.0);
    EXPECT_EQ(n.singleIons, 1);
    EXPECT_NEAR(n.area, (11 - 10) + (12 - 10) + (30 - 10) + (40 - 10) + (14 - 10) + (15 - 10), 1e-9);
    EXPECT_EQ(n.peak, S(40));
}

TEST(CountIons, AnIonAtTheScansEndIsNotCounted) {
    const IonCount n = CountIonsIn(std::vector<int32_t>{S(10), S(30), S(30)}, 20, 10.0);
    EXPECT_EQ(n.singleIons + n.multipleIons, 0);
    EXPECT_NEAR(n.area, 40, 1e-9);
}

TEST(FitLine, LeastSquaresLineOfTheSecondMemberOnTheFirst) {
    struct Case {
        const char* what;
        std::vector<GainPoint> points;
        double intercept, slope, correlation;
    } cases[] = {
        {"exact rising line", {{1, 12}, {2, 14}, {3, 16}}, 10, 2, 1},
        {"exact falling line", {{0, 5}, {2, 1}}, 5, -2, -1},
        {"scattered", {{1, 1}, {2, 3}, {3, 2}}, 1, 0.5, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LineFit f = FitLine(c.points);
        EXPECT_NEAR(f.intercept, c.intercept, 1e-12);
        EXPECT_NEAR(f.slope, c.slope, 1e-12);
        EXPECT_NEAR(f.correlation, c.correlation, 1e-12);
    }
}

// Sound behaviour: no line through fewer than two points or points of one
// gain (a zero denominator), rather than a division's accident.
TEST(FitLine, NoLineWithoutTwoDifferentXValues) {
    const std::vector<std::vector<GainPoint>> cases = {{}, {{1, 2}}, {{3, 1}, {3, 2}, {3, 5}}};
    for (const auto& points : cases) {
        const LineFit f = FitLine(points);
        EXPECT_TRUE(std::isnan(f.slope));
        EXPECT_TRUE(std::isnan(f.intercept));
    }
}

TEST(FitLogLinear, FitsTheVoltageOnTheLogarithmOfTheGainInPlace) {
    std::vector<GainPoint> p = {{std::exp(10.0), 1000}, {std::exp(11.0), 1200}, {std::exp(12.5), 1500}};
    const LineFit f = FitLogLinear(p);
    EXPECT_NEAR(f.slope, 200, 1e-9);
    EXPECT_NEAR(f.intercept, -1000, 1e-7);
    EXPECT_NEAR(f.correlation, 1, 1e-12);
    EXPECT_NEAR(p[0].gain, 10.0, 1e-12);
    EXPECT_NEAR(p[2].gain, 12.5, 1e-12);
}

// Points on V = 1600 + 200 ln(G / 4.5E+5) with the first ones pulled off the line.
std::vector<GainPoint> pointsWithLowOutliers(int n, std::vector<double> offsets) {
    std::vector<GainPoint> p;
    for (int i = 0; i < n; ++i) {
        const double v = 1400 + 50 * i;
        const double off = size_t(i) < offsets.size() ? offsets[size_t(i)] : 0;
        p.push_back({450000 * std::exp((v + off - 1600) / 200), v});
    }
    return p;
}

TEST(FitDroppingLowest, DropsTheLowestPointsUntilTheFitIsGoodOrSixRemain) {
    struct Case {
        const char* what;
        std::vector<double> offsets;  // of the lowest points, volts
        int first, count;
    } cases[] = {
        {"a good fit keeps all eight", {}, 0, 8},
        {"one bad lowest point is dropped", {-60}, 1, 7},
        {"two bad lowest points are dropped", {-90, 40}, 2, 6},
        // The correlation stays below 0.9975 with 6 points: the dropping
        // stops at 5 points, below six.
        {"three bad points stop below six", {-90, 40, -60, 0, 0, 60, -60, 60}, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = pointsWithLowOutliers(8, c.offsets);
        const GainFit f = FitDroppingLowest(p);
        EXPECT_EQ(f.first, c.first);
        EXPECT_EQ(f.count, c.count);
    }
}

// Eight points whose fit has a correlation of 0.99: the lowest points are
// dropped one by one, each refit from the measured gains, until the
// correlation reaches 0.9975 or fewer than six points remain.
TEST(FitDroppingLowest, AnEightPointFitOfCorrelation099) {
    struct Case {
        const char* what;
        std::vector<double> offsets;  // of the points from the lowest, volts
        int first, count;
    } cases[] = {
        {"good after one drop", {-65}, 1, 7},
        {"good after two drops", {-40, 30, 0, 0, 0, 5, -5, 5}, 2, 6},
        {"never good: stops below six", {-20, 20, -20, 20, -20}, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = pointsWithLowOutliers(8, c.offsets);
        auto fitFrom = [&](int first) {
            std::vector<GainPoint> rest(p.begin() + first, p.end());
            return FitLogLinear(rest);
        };
        EXPECT_NEAR(fitFrom(0).correlation, 0.99, 0.0015);
        const GainFit f = FitDroppingLowest(p);
        EXPECT_EQ(f.first, c.first);
        EXPECT_EQ(f.count, c.count);
        EXPECT_EQ(f.first + f.count, 8);
        // Each dropped point was dropped for a correlation below 0.9975.
        for (int k = 0; k < f.first; ++k) EXPECT_LT(fitFrom(k).correlation, 0.9975) << "fit from point " << k;
        // The fit kept is the one of the points left, from their measured gains.
        const LineFit kept = fitFrom(f.first);
        EXPECT_EQ(f.line.correlation, kept.correlation);
        EXPECT_EQ(f.line.slope, kept.slope);
        EXPECT_EQ(f.line.intercept, kept.intercept);
        if (f.count >= 6) {
            EXPECT_GE(f.line.correlation, 0.9975);
        }
    }
}

// Sound behaviour: a voltage only from positive gains that are not all equal,
// a finite fit rising with the gain and a voltage within the detector's
// range; otherwise the reason and no voltage.
TEST(EvaluateGainPoints, AVoltageOnlyFromPointsThatAllowASoundOne) {
    auto law = [](std::vector<double> volts, double slope = 200, double target = 1600) {
        std::vector<GainPoint> p;
        for (double v : volts) p.push_back({450000 * std::exp((v - target) / slope), v});
        return p;
    };
    struct Case {
        const char* what;
        std::vector<GainPoint> points;
        bool ok;
        const char* why;  // its start
    } cases[] = {
        {"the law's points", law({1400, 1450, 1500, 1550, 1600, 1650}), true, ""},
        {"one point", law({1400}), false, "Too few points"},
        {"a zero gain", {{0, 1400}, {2e5, 1450}, {3e5, 1500}}, false, "A gain of zero or less"},
        {"a negative gain", {{-5e4, 1400}, {2e5, 1450}, {3e5, 1500}}, false, "A gain of zero or less"},
        {"a NaN gain", {{std::nan(""), 1400}, {2e5, 1450}, {3e5, 1500}}, false, "A gain of zero or less"},
        {"equal gains", {{4e5, 1400}, {4e5, 1450}, {4e5, 1500}}, false, "The gain does not change"},
        {"falling gains", law({1400, 1450, 1500}, -200), false, "The fit does not rise"},
        {"a voltage above the range", law({2600, 2650, 2700, 2750, 2800, 2850}, 200, 3500), false, "The voltage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GainResult r = EvaluateGainPoints(c.points, 0, 3000);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << r.why;
        if (c.ok) {
            EXPECT_NEAR(r.voltage, 1600, 1e-6);
        }
    }
}

// ---- the worker on the calibrant instrument counting ions -------------------------------

// The page: records what the worker says, on the thread that made it.
class RecordingPage : public zx::msg::MessageTarget {
public:
    explicit RecordingPage(DetectorGainParams& block) : m_Block(block) {}
    LRESULT handleMessage(UINT msg, WPARAM, LPARAM) override {
        if (msg == detgain::WmOutputMessage()) messages.push_back(m_Block.strMessage);
        if (msg == detgain::WmStatusChanged()) ++statusChanged;
        return 0;
    }
    std::vector<std::string> messages;
    int statusChanged = 0;

private:
    DetectorGainParams& m_Block;
};

class DetectorGainRun : public ::testing::Test {
protected:
    // A run ended before it changed anything: no reset of the method,
    // nothing loaded, the flag untouched, the detector as it was.
    void expectNothingChanged();
    DetectorGainRun() : use(fake), page(block) {
        block.pPage = &page;
        block.pClock = &clock;
        block.hEvents[0] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        block.hEvents[1] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        std::lock_guard lk(fake.lock());
        fake.controlBlocks[0].SetValue(CBDetector, 1234);
        fake.controlBlocks[0].SetValue(CBLCRFLensBias, 4.5);
        fake.scanEvents[0].SetValue(DMCentreMass, 500);
        savedDetector = fake.controlBlocks[0].GetValue(CBDetector);
        savedBias = fake.controlBlocks[0].GetValue(CBLCRFLensBias);
        CMSStrings::GetInstallPath(install);
    }
    ~DetectorGainRun() override {
        if (worker) {
            SetEvent(block.hEvents[1]);
            finish();
        }
        CloseHandle(block.hEvents[0]);
        CloseHandle(block.hEvents[1]);
    }

    void start(bool go = true) {
        worker = CreateThread(nullptr, 0, DetectorGainCalibrationThread, &block, CREATE_SUSPENDED, nullptr);
        ResumeThread(worker);
        if (go) SetEvent(block.hEvents[0]);
    }
    // Waits for the worker, handling its sends; bounded.
    bool finish(int timeoutMs = 120000) {
        const bool ended = zx::msg::waitKeepingMessages(
            [&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, timeoutMs);
        if (ended) {
            CloseHandle(worker);
            worker = nullptr;
        }
        return ended;
    }
    double cb(MSIOCBDataMember m) {
        std::lock_guard lk(fake.lock());
        return fake.controlBlocks[0].GetValue(m);
    }
    bool said(const std::string& text) const {
        return std::find(page.messages.begin(), page.messages.end(), text) != page.messages.end();
    }
    std::string dataFile() const { return zx::test::readFile(install + "/cali/Autotune.csv"); }
    // Sound behaviour: the operator's tune file is the operator's. The run
    // kept the operator's tune in the jobs' copy before it changed anything
    // and loaded it again at its end (never saving into, nor loading, the
    // default tune file), with the tune as modified as it found it.
    void expectOperatorsTuneBack(bool modified) {
        const auto calls = fake.Calls();
        std::vector<std::string> tunes;
        for (const auto& c : calls)
            if (c.op.find("Tune") != std::string::npos || c.op == "DetectorTuningMethodReset" ||
                c.op == "RestoreDefaultMethod")
                tunes.push_back(c.op + (c.text.empty() ? "" : " " + c.text));
        const std::string copy = autotune::OperatorTuneCopyPath();
        EXPECT_EQ(tunes, (std::vector<std::string>{"ExportTuneCopy " + copy, "DetectorTuningMethodReset",
                                                   "ImportTuneCopy " + copy}));
        const auto flags = fake.CallsOf("SetModifiedFlag");
        ASSERT_EQ(flags.size(), 1u);
        EXPECT_EQ(flags[0].args, (std::vector<double>{modified ? 1.0 : 0.0}));
    }

    EngineRoot root;
    std::string install;
    double savedDetector = 0, savedBias = 0;
    CFakeMSIOHelper fake;
    ScopedServerLink use;
    CFastEngineClock clock;
    DetectorGainParams block;
    RecordingPage page;
    HANDLE worker = nullptr;
};

TEST_F(DetectorGainRun, FindsTheVoltageOfTheInstrumentsLaw) {
    calibrant::IonWindow model;
    CCalibrantInstrument instrument(fake, clock, model);
    start();
    ASSERT_TRUE(finish());

    harness::ExpectGainsByTheLaw(model, block.dResultVoltage);
    EXPECT_GE(block.dFitCorrelation, 0.9975);
    EXPECT_TRUE(said("Tune process completed"));
    EXPECT_EQ(page.statusChanged, 1);
    // The instrument has its own RF lens bias and detector voltage back, and
    // the operator's tune.
    EXPECT_EQ(cb(CBDetector), savedDetector);
    EXPECT_EQ(cb(CBLCRFLensBias), savedBias);
    expectOperatorsTuneBack(false);

    // The data file's lines in their formats (numbers with points, whatever
    // the locale).
    const std::string data = dataFile();
    std::istringstream in(data);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "   Voltage, Totol Ion,Single Ion, Multi Ion,     Area");
    const std::regex scanLine(R"( *\d+\.\d, *\d+, *\d+, *\d+, *-?\d+\.\d{4})");
    const std::regex totalLine(R"(total, *\d+, , , *-?\d+\.\d{4},Gain =, *\d+\.\d{4})");
    const std::regex pointLine(R"( *\d+\.\d{4}, *\d+\.\d{4})");
    int scans = 0, totals = 0, points = 0;
    bool table = false;
    std::vector<std::string> rest;
    while (std::getline(in, line)) {
        if (line == "Multiplier voltage,Gain") {
            table = true;
            continue;
        }
        if (!table) {
            if (std::regex_match(line, scanLine)) ++scans;
            else if (std::regex_match(line, totalLine)) ++totals;
            else ADD_FAILURE() << "unexpected line: " << line;
        } else if (std::regex_match(line, pointLine)) {
            ++points;
        } else {
            rest.push_back(line);
        }
    }
    EXPECT_EQ(totals, 8);
    EXPECT_EQ(points, 8);
    EXPECT_EQ(scans, 80);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_TRUE(std::regex_match(rest[0], std::regex(R"(Multiplier voltage = -?\d+\.\d{6} \+ \d+\.\d{6} \* ln\(gain\))")))
        << rest[0];
    EXPECT_TRUE(std::regex_match(rest[1], std::regex(R"( r=\d\.\d{6})"))) << rest[1];
    EXPECT_TRUE(std::regex_match(rest[2], std::regex(R"(Voltage for gain of 4\.5E\+5 = \d+\.\d{6})"))) << rest[2];
    // The single-scan file stays empty.
    EXPECT_EQ(zx::test::readFile(install + "/cali/SingleScan.csv"), "");
}

// Sound behaviour: gains of zero or less, gains that do not change with the
// voltage and gains that fall with it give no voltage (rather than the logarithm of a non-positive
// number or a zero denominator turned into a detector voltage).
TEST_F(DetectorGainRun, NegativeAreasFlatOrFallingGainsGiveNoVoltage) {
    struct Case {
        const char* what;
        calibrant::IonWindow model;
        const char* why;
    };
    calibrant::IonWindow negative;
    negative.ionWidth = 1;
    negative.ionBaselineShift = -4;
    negative.lawVoltage = 2100;  // small ions over the whole range
    calibrant::IonWindow flat;
    flat.flatGain = 400000;
    calibrant::IonWindow falling;
    falling.lawSlope = -200;
    const Case cases[] = {
        {"negative areas", negative,
         "A gain of zero or less was measured (ion areas at or below the baseline), no voltage found."},
        // The gains differ only by the counting's noise: the fit says nothing.
        {"flat gains", flat, nullptr},
        {"falling gains", falling, "The fit does not rise with the gain, no voltage found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page.messages.clear();
        page.statusChanged = 0;
        ResetEvent(block.hEvents[0]);
        CCalibrantInstrument instrument(fake, clock, c.model);
        start();
        ASSERT_TRUE(finish());
        EXPECT_EQ(block.dResultVoltage, 0);
        if (c.why) {
            EXPECT_TRUE(said(c.why)) << ::testing::PrintToString(page.messages);
        }
        EXPECT_FALSE(said("Tune process completed"));
        EXPECT_EQ(page.statusChanged, 1);
        EXPECT_EQ(dataFile().find("Voltage for gain"), std::string::npos);
    }
}

TEST_F(DetectorGainRun, AStopBeforeTheStartRestoresAndWritesNoDataFile) {
    block.dResultVoltage = 0;
    start(false);
    // The worker prepares the instrument, then waits for the start.
    ASSERT_TRUE(zx::test::waitUntil([&] { return fake.CountOf("DetectorTuningMethodReset") == 1; }));
    SetEvent(block.hEvents[1]);
    ASSERT_TRUE(finish(10000));
    EXPECT_EQ(page.statusChanged, 1);
    EXPECT_TRUE(page.messages.empty());
    expectOperatorsTuneBack(false);
    EXPECT_EQ(cb(CBDetector), savedDetector);
    EXPECT_EQ(cb(CBLCRFLensBias), savedBias);
    EXPECT_EQ(block.dResultVoltage, 0);
    EXPECT_FALSE(std::ifstream(install + "/cali/Autotune.csv").good());
}

// Sound behaviour: a flow that no RF lens bias brings up gives up at each
// centre after one more descent from the top (instead of descending again
// without end), and the run ends with its message.
TEST_F(DetectorGainRun, AFlowNoBiasBringsUpEndsAfterTheLastCentre) {
    calibrant::IonWindow model;
    // Ions in the wide window, none in any of the narrow ones (500 to 519.5
    // in steps of 0.5).
    model.weakFrom = 515.2;
    model.weakTo = 515.3;
    CCalibrantInstrument instrument(fake, clock, model);
    start();
    ASSERT_TRUE(finish());
    ASSERT_FALSE(page.messages.empty());
    EXPECT_EQ(page.messages.back(), "Peak too strong, try a weaker peak at different mass range");
    EXPECT_EQ(block.dResultVoltage, 0);
    EXPECT_EQ(page.statusChanged, 1);
    // Each of the 40 centres took two descents of eleven scans.
    EXPECT_EQ(std::count_if(page.messages.begin(), page.messages.end(),
                            [](const std::string& m) { return m.rfind("Flow=", 0) == 0; }),
              40 * 22);
}

// Sound behaviour: a server error ends the run through the restoring end
// with a message, instead of ending the program.
TEST_F(DetectorGainRun, AServerErrorEndsTheRunThroughTheRestoringEnd) {
    CCalibrantInstrument instrument(fake, clock, calibrant::IonWindow{});
    fake.FailNext("GetScanEventValue", E_FAIL);
    start();
    ASSERT_TRUE(finish());
    ASSERT_FALSE(page.messages.empty());
    EXPECT_EQ(page.messages.back().rfind("Server error, tune aborted: ", 0), 0u) << page.messages.back();
    EXPECT_EQ(page.statusChanged, 1);
    expectOperatorsTuneBack(false);
    EXPECT_EQ(cb(CBDetector), savedDetector);
    EXPECT_EQ(block.dResultVoltage, 0);
}

// The tune left as modified as the run found it, whichever way it ends:
// with a voltage, stopped before its start, or by a server error.
TEST_F(DetectorGainRun, TheTuneIsLeftAsModifiedAsTheRunFoundIt) {
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"a voltage found",
         [&] {
             start();
             ASSERT_TRUE(finish());
             EXPECT_GT(block.dResultVoltage, 0);
         }},
        {"stopped before its start",
         [&] {
             start(false);
             ASSERT_TRUE(zx::test::waitUntil([&] { return fake.CountOf("DetectorTuningMethodReset") == 1; }));
             SetEvent(block.hEvents[1]);
             ASSERT_TRUE(finish(10000));
         }},
        {"a server error",
         [&] {
             fake.FailNext("GetScanEventValue", E_FAIL);
             start();
             ASSERT_TRUE(finish());
         }},
    };
    for (const Case& c : cases)
        for (bool modified : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (modified ? ", unsaved changes" : ", saved"));
            ResetEvent(block.hEvents[0]);
            ResetEvent(block.hEvents[1]);
            block.dResultVoltage = 0;
            fake.ClearCalls();
            fake.modifiedFlag = modified;
            CCalibrantInstrument instrument(fake, clock, calibrant::IonWindow{});
            c.run();
            expectOperatorsTuneBack(modified);
            EXPECT_EQ(fake.modifiedFlag, modified);
        }
}

// The operator's tune cannot be kept: the run ends before it changed
// anything (no reset of the method, nothing loaded, the flag untouched),
// saying where the copy should have gone.
TEST_F(DetectorGainRun, ATuneThatCannotBeKeptEndsTheRunBeforeAnythingChanged) {
    CCalibrantInstrument instrument(fake, clock, calibrant::IonWindow{});
    fake.exportCopyResult = false;
    fake.modifiedFlag = true;
    start();
    ASSERT_TRUE(finish());
    ASSERT_FALSE(page.messages.empty());
    EXPECT_EQ(page.messages.back(), "The instrument's tune cannot be kept in " +
                                        zx::mapPath(autotune::OperatorTuneCopyPath()) + ", tune aborted!");
    expectNothingChanged();
}

// Mended: where the disk refused the copy (the server fails the call with
// acqhost::kTuneFileNotWritten) its reason was lost; the run's message
// says it, and nothing changed.
TEST_F(DetectorGainRun, ATuneTheDiskRefusesToKeepEndsTheRunSayingTheDisksReason) {
    CCalibrantInstrument instrument(fake, clock, calibrant::IonWindow{});
    const std::string copy = zx::mapPath(autotune::OperatorTuneCopyPath());
    const std::string refused =
        "The tune parameter file " + copy + " could not be written: it could not be saved: No space left on device.";
    fake.FailNext("ExportTuneCopy", acqhost::kTuneFileNotWritten, 1, refused);
    fake.modifiedFlag = true;
    start();
    ASSERT_TRUE(finish());
    ASSERT_FALSE(page.messages.empty());
    EXPECT_EQ(page.messages.back(), "The instrument's tune cannot be kept in " + copy + ", tune aborted! " + refused);
    expectNothingChanged();
}

void DetectorGainRun::expectNothingChanged() {
    EXPECT_EQ(page.statusChanged, 1);
    for (const char* op : {"DetectorTuningMethodReset", "ImportTuneCopy", "ImportTuneFile", "RestoreDefaultMethod",
                           "SetModifiedFlag", "SetControlBlockValue", "SetScanEventValue"})
        EXPECT_EQ(fake.CountOf(op), 0u) << op;
    EXPECT_EQ(cb(CBDetector), savedDetector);
    EXPECT_EQ(block.dResultVoltage, 0);
}

// Mended: the server gone while the worker waits for scans ends the run on
// the first failed fetch, with one message on the page (no box, no fetch
// after it), through the restoring end.
TEST_F(DetectorGainRun, TheFirstFailedScanFetchEndsTheRunWithOneMessage) {
    CCalibrantInstrument instrument(fake, clock, calibrant::IonWindow{});
    fake.FailNext("GetNextUploadDirtyScanEvent", RPC_E_DISCONNECTED, -1);
    start();
    ASSERT_TRUE(finish());
    EXPECT_EQ(fake.CountOf("GetNextUploadDirtyScanEvent"), 1u);
    const auto errors = std::count_if(page.messages.begin(), page.messages.end(), [](const std::string& m) {
        return m.rfind("Server error, tune aborted: ", 0) == 0;
    });
    EXPECT_EQ(errors, 1);
    ASSERT_FALSE(page.messages.empty());
    EXPECT_EQ(page.messages.back().rfind("Server error, tune aborted: ", 0), 0u) << page.messages.back();
    EXPECT_EQ(page.statusChanged, 1);
    expectOperatorsTuneBack(false);
    EXPECT_EQ(block.dResultVoltage, 0);
}

// Sound behaviour: the scan buffers take the scan's own size, so a full
// 2000-amu scan at 128 points per amu (256001 samples) is read whole; a scan
// without samples is no scan.
TEST_F(DetectorGainRun, ScanBuffersFollowTheScanAndEmptyScansAreNoScans) {
    CDetectorGainCalibration run(block);
    std::vector<uint32_t> big(256001, 2048 * 10);
    big[255999] = 2048 * 40;  // one ion near the end
    CMSIOScanEvent scan = fake.scanEvents[0];
    CMSIOScanEvent empty = fake.scanEvents[0];
    calibrant::UploadProfile(scan, 0, 2000, big, 0, 0, 1);
    fake.QueueUpload(0, empty);
    fake.QueueUpload(0, scan);
    int single = 0, multiple = 0, peak = 0;
    double area = 0;
    ASSERT_EQ(run.CountIons(20, 10.0, single, multiple, peak, area), 0);
    EXPECT_EQ(single, 1);
    EXPECT_EQ(peak, 2048 * 40);
    // Nothing more arrives: no scan, after the bounded wait (its margin and
    // two scan cycles of the method, on the engine's clock; the clock runs
    // as fast as the worker polls, so how far it gets beyond depends on the
    // machine's load).
    const uint64_t before = clock.Now();
    EXPECT_EQ(run.CountIons(20, 10.0, single, multiple, peak, area), -1);
    EXPECT_GE(clock.Now() - before, CAutotuneRun::kCaptureMarginMs + 2 * autotune::MethodScanCycleMs());
}

}  // namespace
