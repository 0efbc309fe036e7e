// The calibrant instrument's scan source: the calibrant's peaks under the
// method's resolution, single ions in raw detector scans, and the masses it
// takes from reference files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "acqhost/sim/calibrant/CalibrantSource.h"
#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/testkit/testkit.h"

using namespace zx::sim;

namespace {

std::vector<double> builtIn() {
    const auto m = calibrant::CalibrantMasses();
    return {m.begin(), m.end()};
}

// The raw detector's setting: the raw resolution first, then profile (a raw
// resolution set on a profile block turns it to centroid).
CMSIOControlBlock rawDetector(double voltage, double bias) {
    CMSIOControlBlock cb;
    cb.SetValue(CBProfileRes, 128);
    cb.SetValue(CBPeakFormat, MSIO_PEAK_PROFILE);
    cb.SetValue(CBDetector, voltage);
    cb.SetValue(CBLCRFLensBias, bias);
    return cb;
}

// The runs of samples above the middle between the baseline and an ion's
// top: their count and the height of their samples above the baseline.
struct Runs {
    int count = 0;
    double height = 0;
};
Runs runsOf(const std::vector<uint32_t>& words, double baseline, double top) {
    Runs r;
    bool in = false;
    for (uint32_t w : words) {
        const double v = w / calibrant::kIonWordScale;
        if (v > (baseline + top) / 2) {
            if (!in) ++r.count;
            in = true;
            r.height = v - baseline;
        } else {
            in = false;
        }
    }
    return r;
}

}  // namespace

// In a raw detector scan the instrument shows single ions of the weak
// signal: as many a second as the RF lens bias lets through, each a run of
// three samples whose area (intensity x samples) is the law's for the
// detector voltage; the same scan number draws the same ions. Other scans
// show the calibrant's peaks.
TEST(CalibrantSource, RawDetectorScansHoldSingleIonsByTheLaw) {
    const calibrant::Model model = calibrant::DeviceModel(builtIn());
    const calibrant::IonWindow& ions = *model.ions;
    const CalibrantSource source(model);
    struct Case {
        double voltage, bias;
    } cases[] = {{1600, 4}, {1400, 2}, {1700, -1}};
    for (const Case& c : cases) {
        const CMSIOControlBlock method = rawDetector(c.voltage, c.bias);
        ScanRequest r;
        r.lowMass = 500;
        r.highMass = 500.03;
        r.pointsPerAmu = 128;
        r.scanTime = 1;
        r.scanNumber = 7;
        r.method = &method;
        ASSERT_TRUE(CalibrantSource::IsRawDetectorScan(r));
        const ScanSignal s = source.Signal(r);
        EXPECT_TRUE(s.peaks.empty());
        ASSERT_EQ(s.points.size(), size_t(ions.samplesPerSecond));
        const double area = calibrant::IonAreaAt(ions, method.GetValue(CBDetector));
        const Runs runs = runsOf(s.points, ions.baseline, ions.baseline + area / ions.ionWidth);
        EXPECT_EQ(runs.count, calibrant::IonsPerSecond(ions, c.bias)) << c.voltage;
        if (runs.count > 0) {
            EXPECT_NEAR(runs.height * ions.ionWidth, area, 5 * ions.baselineNoise) << c.voltage;
        }
        EXPECT_EQ(source.Signal(r).points, s.points);
    }
    EXPECT_EQ(calibrant::IonsPerSecond(ions, 4), 736);
    EXPECT_EQ(calibrant::IonsPerSecond(ions, -1), 0);

    // Centroid at the raw resolution, or profile at 64 points per amu: the
    // calibrant's peaks.
    CMSIOControlBlock centroid;
    centroid.SetValue(CBPeakFormat, MSIO_PEAK_PROFILE);
    centroid.SetValue(CBProfileRes, 128);
    ASSERT_EQ(centroid.GetValue(CBPeakFormat), MSIO_PEAK_CENTROID);
    centroid.SetValue(MCBHMResMidPoint, model.hmOptimum);
    CMSIOControlBlock profile;
    profile.SetValue(CBPeakFormat, MSIO_PEAK_PROFILE);
    profile.SetValue(CBProfileRes, 64);
    profile.SetValue(MCBHMResMidPoint, model.hmOptimum);
    for (const CMSIOControlBlock* m : {&centroid, &profile}) {
        ScanRequest r;
        r.kind = m == &centroid ? ScanKind::Centroid : ScanKind::Profile;
        r.lowMass = 0;
        r.highMass = 2000;
        r.pointsPerAmu = uint32_t(m->GetValue(CBProfileRes));
        r.scanTime = 2;
        r.method = m;
        EXPECT_FALSE(CalibrantSource::IsRawDetectorScan(r));
        const ScanSignal s = source.Signal(r);
        EXPECT_TRUE(s.points.empty());
        EXPECT_EQ(s.peaks.size(), builtIn().size());
    }
}

// The built-in calibrant: sodium iodide clusters with potassium and
// caesium, ascending, the tune targets among them (so they are not shown
// twice), the low-mass calibration's four up to m/z 173. Its mass error
// bends below 173.
TEST(CalibrantSource, TheBuiltInCalibrantAndItsMassError) {
    const std::vector<double> masses = builtIn();
    ASSERT_EQ(masses.size(), 16u);
    EXPECT_TRUE(std::is_sorted(masses.begin(), masses.end()));
    EXPECT_EQ(std::count_if(masses.begin(), masses.end(), [](double m) { return m < calibrant::kLowMassBend; }), 4);
    const calibrant::Model model = calibrant::DeviceModel(masses);
    for (double t : model.targetMasses)
        EXPECT_LT(std::fabs(*std::min_element(masses.begin(), masses.end(),
                                              [&](double a, double b) { return std::fabs(a - t) < std::fabs(b - t); }) -
                            t),
                  0.001)
            << t;
    calibrant::ScanSetup setup;
    setup.highMass = 2000;
    setup.scanTime = 8;
    setup.hmMidPoint = model.hmOptimum;
    EXPECT_EQ(calibrant::SignalFor(model, setup).peaks.size(), masses.size());

    const double rate = 250;
    auto error = [&](double m) { return calibrant::MeasuredMass(model, m, rate) - m; };
    const double smooth = model.e0 + model.speedTerm * rate;
    EXPECT_NEAR(error(173), smooth + model.e1 * 173 + model.e2 * 173 * 173, 1e-12);
    EXPECT_NEAR(error(23) - (smooth + model.e1 * 23 + model.e2 * 23 * 23), model.eLow * 150, 1e-12);

    // Tuned as it comes: a beam at the resolution's start values and far
    // enough above for the autotune's search from 13600, none below.
    for (const auto& [hm, beam] : {std::pair{13500.0, true}, {13600.0, true}, {13700.0, true}, {13495.0, false}}) {
        setup.hmMidPoint = hm;
        EXPECT_EQ(calibrant::HasBeam(model, setup), beam) << hm;
    }
    EXPECT_EQ(model.lmOptimum, CMSIOControlBlock::kDefaultLMResMidPoint);
    EXPECT_EQ(model.hmOptimum, CMSIOControlBlock::kDefaultHMResMidPoint);
    EXPECT_EQ(model.linearityOptimum, CMSIOControlBlock::kDefaultLinearityAdjust);
}

// The reference files the system ships (beside the programs, whence the
// install copies them): the calibrant this instrument shows, the low-mass
// passes' file up to the first sodium iodide cluster (m/z 173, where their
// fit reflects the mass axis), the high-mass passes' from there up, the
// checks' and the manual calibration's the whole calibrant.
TEST(CalibrantSource, TheShippedReferenceFilesHoldTheCalibrant) {
    const std::string ref = std::string(ZX_BIN_DIR) + "/data/cali/ref/";
    const std::vector<double> all = builtIn();
    std::vector<double> low, high;
    for (double m : all) (m < calibrant::kLowMassBend ? low : high).push_back(m);
    high.insert(high.begin(), low.back());
    const std::pair<const char*, std::vector<double>> files[] = {
        {"NaI_KI_CsI_QUAV_Low.REF", low}, {"NaI_KI_CsI_QUAV_High.REF", high}, {"NaI_KI_CsI_QUAV.REF", all},
        {"NaI_KI_CsI_Standard.REF", all}, {"Ref_Manual.REF", all}};
    for (const auto& [name, masses] : files) EXPECT_EQ(calibrant::ReadReferenceFile(ref + name), masses) << name;
}

// A reference file's masses: every line after the heading whose first field
// is a mass above 0; other lines are skipped; no file, no masses.
TEST(CalibrantSource, ReferenceFileMasses) {
    zx::test::TempDir dir;
    const std::string path = dir.path() + "/NaI.REF";
    std::ofstream(path) << "NaI ES+\n22.9892 100\n\nnot a mass\n172.8835\t80\n-3 5\n1971.6144 10 x\n";
    EXPECT_EQ(calibrant::ReadReferenceFile(path), (std::vector<double>{22.9892, 172.8835, 1971.6144}));
    EXPECT_TRUE(calibrant::ReadReferenceFile(dir.path() + "/missing.REF").empty());
}
