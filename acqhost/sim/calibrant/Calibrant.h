// The calibrant instrument's law: what the simulated instrument full of
// calibrant shows for a scan, as a pure function of the method's set points
// and the scan's range, so that a tune or calibration job has answers to
// find and a test knows them.
//
//  - Peaks at the calibrant's masses and at the three tune target masses
//    (where no calibrant mass lies), each shown with the mass error
//        e(m) = e0 + e1 m + e2 m^2 + eLow (173 - m) below m/z 173
//    (the mass scale bends below the first sodium iodide cluster) plus a
//    scan-speed term k x rate (amu per amu/s of the scan). The mass
//    correction a calibration downloads is the instrument's own
//    (zx::sim::CorrectedMass): the law is what it shows without one.
//  - Widths set by the resolution set points with known optima: the base
//    width the engine's peak detector sees (the run of samples above the
//    baseline plus noise x noise multiplier) is, for masses from 1500 up,
//    ideal + kHM (HM mid point - optimum); below 500, ideal - kLM (LM mid
//    point - optimum); between, ideal + kLin (linearity - optimum); never
//    below 0.05. The peaks are Gaussians whose full width at half height
//    gives that base width.
//  - A beam only within a band of HM mid points around the optimum: outside
//    it the scan holds the baseline alone (under-resolved peaks stay
//    visible far above the optimum, over-resolved ones vanish just below).
//  - The RF frequency search (auto mode 1) finds rfOptimum after
//    rfSearchMs.
//  - Ion counting (IonWindow, for the detector gain calibration): in a
//    raw detector scan (profile resolution "Raw ADC" and above) the
//    instrument shows single ions of the weak calibrant signal, at a rate
//    set by the RF lens bias and with an area that grows with the
//    multiplier voltage by a known law (below).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acqhost/sim/SimulatedInstrument.h"

namespace zx::sim::calibrant {

// The method a scan is made with.
struct ScanSetup {
    double lowMass = 0, highMass = 0;
    double scanTime = 1;  // seconds
    int peakFormat = 1;   // 0 centroid, 1 profile
    double profileRes = 8;  // points per amu of a profile scan
    double hmMidPoint = 0, lmMidPoint = 0, linearity = 0;
};

// The raw detector's words hold the intensity with eleven fractional bits.
constexpr double kIonWordScale = 2048.0;
// The gain at the law's voltage, and the gain of an ion of unit area
// (intensity x samples, against the baseline).
constexpr double kLawGain = 450000.0;
constexpr double kGainPerArea = 9536.0;

// The weak calibrant signal of ion counting. Its law:
//
//   gain(V) = kLawGain x exp((V - lawVoltage) / lawSlope)
//   area of one ion = gain / kGainPerArea
//   ions per second = flowScale x exp(-bias / flowDecay) for an RF lens
//                     bias of 0 or more; none below (the lens turns them back)
//
// so the voltage for a gain of kLawGain is lawVoltage. Each ion is a run of
// ionWidth samples of equal height on the baseline, in a slot of its own
// (ions never merge); samples are intensity x kIonWordScale. A scan has as
// many samples as its range at its points per amu, and at least
// samplesPerSecond x its scan time: a narrow window is dwelt on, not
// stepped over.
//
// Knobs for the calibration's failures: flatGain (> 0: every ion has this
// gain whatever the voltage), ionBaselineShift (added to the baseline while
// ions flow, so areas taken against the ion-free baseline can be negative).
struct IonWindow {
    double baseline = 10.5;  // intensity units
    double baselineNoise = 0.3;
    double ionBaselineShift = 0;
    int ionWidth = 3;
    double lawVoltage = 1600;
    double lawSlope = 200;  // volts per unit of ln(gain)
    double flatGain = 0;
    double flowScale = 2000, flowDecay = 4;
    double samplesPerSecond = 16384;
    // Single ions are seen only in scans whose range reaches into this window.
    double weakFrom = 0, weakTo = 2000;
};

double GainAt(const IonWindow& ions, double voltage);
double IonAreaAt(const IonWindow& ions, double voltage);
int IonsPerSecond(const IonWindow& ions, double bias);
// The sample words of one profile scan of the window; seed advances.
std::vector<uint32_t> IonScanSamples(const IonWindow& ions, double low, double high, double pointsPerAmu,
                                     double scanTime, double voltage, double bias, uint32_t& seed);

// Where the mass scale bends: the low-mass term applies below it.
constexpr double kLowMassBend = 173.0;

struct Model {
    std::vector<double> referenceMasses;
    // With a weak-signal window the instrument counts ions.
    std::optional<IonWindow> ions;
    std::vector<double> targetMasses = {172.8829, 1072.2494, 1971.6149};
    double height = 1.0e6;
    double baseline = 100, noise = 10;
    double noiseMultiplier = 2;  // the engine's, for the base widths
    // Mass error and scan-speed term.
    double e0 = 0.05, e1 = 1.0e-4, e2 = 2.0e-8, eLow = 0;
    double speedTerm = 2.0e-5;
    // Widths.
    double idealBaseWidth = 0.8;
    double hmOptimum = 13900, lmOptimum = 75, linearityOptimum = -0.07;
    double kHM = 0.15, kLM = 0.015, kLinearity = 8;
    // The beam's band of HM mid points, relative to the optimum.
    double beamFrom = -4, beamTo = 25;
    // RF frequency search.
    double rfOptimum = 241500000;
    uint32_t rfSearchMs = 3000;
};

// The calibrant the instrument holds unless told otherwise: sodium iodide
// clusters (NaI)nNa+ for n = 0 to 13 (the tune targets among them) with
// potassium and caesium, in ascending mass. The low-mass calibration's
// masses are those up to the first cluster at m/z 173.
std::span<const double> CalibrantMasses();

// The calibrant of the instrument program (zorvex-calibrantdevice): the
// calibrant of these masses as the instrument comes, tuned to its
// resolution set points' start values (HM 13500, LM 55, linearity -0.05,
// with a beam up to 200 above the HM optimum, so the autotune's coarse
// search from above finds it), counting ions in raw detector scans, with a
// smaller mass error than the test model's and a bend below m/z 173.
Model DeviceModel(std::vector<double> referenceMasses);

// The mass the instrument shows for true mass m in a scan of this rate,
// without a mass correction.
double MeasuredMass(const Model& model, double m, double ratePerSecond);
// The scan rate of a setup, amu per second (0 for a scan time of 0).
double RateOf(const ScanSetup& setup);
// The base width the detector sees at mass m under the setup; 0 without a beam.
double BaseWidthAt(const Model& model, double m, const ScanSetup& setup);
bool HasBeam(const Model& model, const ScanSetup& setup);
// The HM mid points at which the high target's base width lies within
// ideal +- tolerance.
void HmBand(const Model& model, double tolerance, double& from, double& to);

// The peaks, baseline and noise of a scan under the setup (no height noise).
ScanSignal SignalFor(const Model& model, const ScanSetup& setup);

// The calibrant masses of a reference file: after its heading, every line
// whose first field is a mass above 0 (C notation). Empty when the file
// cannot be read.
std::vector<double> ReadReferenceFile(const std::string& path);

}  // namespace zx::sim::calibrant
