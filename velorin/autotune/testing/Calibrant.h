// The calibrant test instrument's scan source: what an instrument full of
// calibrant shows for a scan, as a pure function of the method's set points
// and the scan's range, so that a test knows the answers a tune job must
// find.
//
//  - Peaks at the masses of a reference file the test writes, and at the
//    three tune target masses, each shifted by a known mass error
//    e(m) = e0 + e1 m + e2 m^2 plus a scan-speed term k x rate (amu per
//    second of the scan).
//  - Widths set by the resolution set points with known optima: the base
//    width the engine's peak detector sees (the run of samples above the
//    baseline plus noise x noise multiplier) is, for masses from 1500 up,
//    ideal + kHM (HM mid point - optimum); below 500, ideal - kLM (LM mid
//    point - optimum); between, ideal + kLin (linearity - optimum); never
//    below 0.05. The peaks are Gaussians whose full width at half height
//    gives that base width.
//  - A beam only within a band of HM mid points around the optimum: outside
//    it the scan holds the baseline alone.
//  - The RF frequency search (auto mode 1) finds rfOptimum after
//    rfSearchMs.
//
//  - Ion counting (IonWindow, for the detector gain calibration): in a
//    weak-signal mass window a profile scan holds single ions, at a rate
//    set by the RF lens bias and with an area that grows with the
//    multiplier voltage by a known law (below).
//
// The signal is what the simulated instrument's scan source seam asks for
// (peaks with mass, height and full width at half height, a baseline and
// its noise); RenderScan makes the scan of it for the in-process tests, the
// way the instrument uploads it (the 104-byte head, then the points or
// packets).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CMSIOScanEvent;

namespace calibrant {

struct Peak {
    double mass = 0;
    double height = 0;
    double width = 0.6;  // full width at half height, amu
};

struct Signal {
    std::vector<Peak> peaks;
    double baseline = 100;
    double noise = 10;  // deviation of every point, counts
};

// The method a scan is made with.
struct ScanSetup {
    double lowMass = 0, highMass = 0;
    double scanTime = 1;  // seconds
    int peakFormat = 1;   // 0 centroid, 1 profile
    double profileRes = 8;  // points per amu of a profile scan
    double hmMidPoint = 0, lmMidPoint = 0, linearity = 0;
};

// The weak-signal window of ion counting. Its law:
//
//   gain(V) = 4.5E+5 x exp((V - lawVoltage) / lawSlope)
//   area of one ion = gain / 9536   (intensity x samples, as the detector
//                                    gain calibration measures it against
//                                    the baseline)
//   ions per second = flowScale x exp(-bias / flowDecay) for an RF lens
//                     bias of 0 or more; none below (the lens turns them back)
//
// so the voltage for a gain of 4.5E+5 is lawVoltage. Each ion is a run of
// ionWidth samples of equal height on the baseline, in a slot of its own
// (ions never merge); samples are intensity x 2048, as the instrument's
// words. A scan has as many samples as its range at its points per amu,
// and at least samplesPerSecond x its scan time: a narrow window is dwelt
// on, not stepped over.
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

struct Model {
    std::vector<double> referenceMasses;
    // With a weak-signal window the instrument counts ions: its profile
    // scans reaching into the window hold single ions.
    std::optional<IonWindow> ions;
    std::vector<double> targetMasses = {172.8829, 1072.2494, 1971.6149};
    double height = 1.0e6;
    double baseline = 100, noise = 10;
    double noiseMultiplier = 2;  // the engine's, for the base widths
    // Mass error and scan-speed term.
    double e0 = 0.05, e1 = 1.0e-4, e2 = 2.0e-8;
    double speedTerm = 2.0e-5;
    // Widths.
    double idealBaseWidth = 0.8;
    double hmOptimum = 13900, lmOptimum = 75, linearityOptimum = -0.07;
    double kHM = 0.15, kLM = 0.015, kLinearity = 8;
    // The beam's band of HM mid points, relative to the optimum.
    double beamFrom = -4, beamTo = 25;
    // The mass correction the server downloaded (the calibration class's
    // table: entry of whole mass m at m - correctionFrom, in 1/64 amu); the
    // instrument takes it off every mass it shows.
    std::vector<int32_t> correction;
    int correctionFrom = 0;
    // RF frequency search.
    double rfOptimum = 241500000;
    uint32_t rfSearchMs = 3000;
};

// The calibrant of the instrument played in a process of its own: the
// calibrant of these masses with a smaller mass error, which the slow and
// fast check passes accept without a downloaded correction (that
// instrument does not apply one).
Model DeviceModel(std::vector<double> referenceMasses);

// The mass the instrument shows for true mass m in a scan of this rate,
// after its mass correction.
double MeasuredMass(const Model& model, double m, double ratePerSecond);
// The scan rate of a setup, amu per second (0 for a scan time of 0).
double RateOf(const ScanSetup& setup);
// The base width the detector sees at mass m under the setup; 0 without a beam.
double BaseWidthAt(const Model& model, double m, const ScanSetup& setup);
bool HasBeam(const Model& model, const ScanSetup& setup);
// The HM mid points at which the high target's base width lies within
// ideal +- tolerance.
void HmBand(const Model& model, double tolerance, double& from, double& to);

Signal SignalFor(const Model& model, const ScanSetup& setup);

// Writes a reference file of calibrant masses (heading, then "mass
// intensity" lines in the C locale); reads the masses of one back.
void WriteReferenceFile(const std::string& path, const std::vector<double>& masses);
std::vector<double> ReadReferenceFile(const std::string& path);

// The scan of a signal, noise-free unless noisy (seed advances), uploaded
// into the scan event: profile (points per amu from the setup) or centroid
// (one packet per peak in range); the head carries the scan number, the
// start time (minutes), the range and the baseline and its noise as the
// zero level.
void RenderScan(const Signal& signal, const ScanSetup& setup, int32_t scanNumber, double startTime,
                CMSIOScanEvent& scan, bool noisy = false, uint32_t* seed = nullptr);

// Uploads a profile scan of these sample values (without flags) from low
// to high into the scan event, with the zero level in its head.
void UploadProfile(CMSIOScanEvent& scan, double low, double high, const std::vector<uint32_t>& values,
                   double zeroMean, double zeroSDev, int32_t scanNumber = 1, double startTime = 0);

}  // namespace calibrant
