/*
 * Computes what a calibrant-filled instrument shows under given set points. SignalFor combines the
 * law's parts: HasBeam decides whether there are peaks at all, MeasuredMass places them and
 * BaseWidthAt sets their widths. IonScanSamples separately builds the raw words of an ion counting
 * scan from the gain and flow laws. The functions keep no state between calls; only IonScanSamples
 * is random, through the caller's seed.
 */
#include "acqhost/sim/calibrant/Calibrant.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"

namespace zx::sim::calibrant {

namespace {

// Na+, K+ and Cs+, and the sodium iodide clusters (NaI)nNa+ for n = 1 to
// 13 (monoisotopic, less the electron).
constexpr double kCalibrantMasses[] = {
    22.9892,   38.9632,   132.9049,  172.8835,  322.7777,  472.6719,  622.5662,  772.4604,
    922.3547,  1072.2489, 1222.1432, 1372.0374, 1521.9317, 1671.8259, 1821.7201, 1971.6144,
};

// A target mass this close to a calibrant mass is that calibrant peak.
constexpr double kSamePeak = 0.05;

}  // namespace

std::span<const double> CalibrantMasses() { return kCalibrantMasses; }

double RateOf(const ScanSetup& setup) {
    return setup.scanTime != 0 ? (setup.highMass - setup.lowMass) / setup.scanTime : 0.0;
}

Model DeviceModel(std::vector<double> referenceMasses) {
    // Fields not set here keep the Model defaults, among them the target masses, the width slopes
    // and beamFrom, so the beam spans HM mid points 13496 to 13700.
    Model m;
    m.referenceMasses = std::move(referenceMasses);
    m.ions = IonWindow{};
    m.e0 = 0.02;
    m.e1 = 4.0e-5;
    m.e2 = 1.0e-8;
    m.eLow = 5.0e-4;
    m.speedTerm = 1.0e-5;
    m.hmOptimum = 13500;
    m.lmOptimum = 55;
    m.linearityOptimum = -0.05;
    m.beamTo = 200;
    return m;
}

double MeasuredMass(const Model& model, double m, double rate) {
    // The error is taken at the true mass. In the device model, mass 100 at rate 0 shows as
    // 100.0606, of which the low-mass bend gives 0.0365.
    double shown = m + model.e0 + model.e1 * m + model.e2 * m * m + model.speedTerm * rate;
    if (m < kLowMassBend) shown += model.eLow * (kLowMassBend - m);
    return shown;
}

bool HasBeam(const Model& model, const ScanSetup& setup) {
    const double d = setup.hmMidPoint - model.hmOptimum;
    return d >= model.beamFrom && d <= model.beamTo;
}

double BaseWidthAt(const Model& model, double m, const ScanSetup& setup) {
    if (!HasBeam(model, setup)) return 0;
    double b = model.idealBaseWidth;
    // With the default model, an HM mid point 2 above the optimum widens 0.8 to 1.1. The LM term
    // has the opposite sign: raising that mid point narrows the peaks.
    if (m >= 1500)
        b += model.kHM * (setup.hmMidPoint - model.hmOptimum);
    else if (m < 500)
        b -= model.kLM * (setup.lmMidPoint - model.lmOptimum);
    else
        b += model.kLinearity * (setup.linearity - model.linearityOptimum);
    return std::max(b, 0.05);
}

void HmBand(const Model& model, double tolerance, double& from, double& to) {
    // Inverts the HM branch of BaseWidthAt, so kHM must not be 0. A tolerance of 0.15 at the
    // default slope gives the optimum plus and minus 1.
    from = model.hmOptimum - tolerance / model.kHM;
    to = model.hmOptimum + tolerance / model.kHM;
}

ScanSignal SignalFor(const Model& model, const ScanSetup& setup) {
    ScanSignal s;
    s.baseline = model.baseline;
    s.baselineNoise = model.noise;
    s.heightNoise = 0;
    if (!HasBeam(model, setup)) return s;
    const double rate = RateOf(setup);
    // The Gaussian whose run above baseline + noise x multiplier spans the
    // base width.
    const double excess = std::max(model.noise * model.noiseMultiplier, 1.0);
    // Ratio of the width at the excess level to the width at half height; height must be above
    // excess. For 1e6 over 20 it is about 3.95, so a base width of 0.8 plus a step of 0.125 gives
    // a peak width of 0.234.
    const double shape = std::sqrt(std::log(model.height / excess) / std::log(2.0));
    // The detector measures a run of n samples as n - 1 steps: the run is
    // made one step wider than the base width.
    const double step = setup.peakFormat == 1 ? 1.0 / std::clamp(setup.profileRes, 1.0, 255.0) : 0.0;
    auto add = [&](double m) {
        SimPeak p;
        p.mass = MeasuredMass(model, m, rate);
        p.height = model.height;
        p.width = (BaseWidthAt(model, m, setup) + step) / shape;
        s.peaks.push_back(p);
    };
    for (double m : model.referenceMasses) add(m);
    // A target that is already a reference mass would otherwise be drawn twice and double the
    // peak: 172.8829 is skipped beside 172.8835.
    for (double m : model.targetMasses)
        if (std::none_of(model.referenceMasses.begin(), model.referenceMasses.end(),
                         [&](double r) { return std::fabs(r - m) < kSamePeak; }))
            add(m);
    return s;
}

std::vector<double> ReadReferenceFile(const std::string& path) {
    std::ifstream in(zx::mapPath(path), std::ios::binary);
    std::vector<double> masses;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        char* end = nullptr;
        const double m = zx::cstrtod(line.c_str(), &end);
        // A line that does not start with a usable number is skipped and reading goes on; file
        // order and duplicates are kept.
        if (end != line.c_str() && m > 0 && std::isfinite(m)) masses.push_back(m);
    }
    return masses;
}

// ---- ion counting ----------------------------------------------------------------------

namespace {

// An intensity as the raw detector's word, clamped to its 28 bits.
uint32_t ionWord(double intensity) {
    const double w = intensity * kIonWordScale;
    if (!(w > 0)) return 0;
    return w >= 0x0FFFFFFFu ? 0x0FFFFFFFu : uint32_t(w + 0.5);
}

}  // namespace

double GainAt(const IonWindow& model, double voltage) {
    if (model.flatGain > 0) return model.flatGain;
    // Each lawSlope volts multiply the gain by e.
    return kLawGain * std::exp((voltage - model.lawVoltage) / model.lawSlope);
}

double IonAreaAt(const IonWindow& model, double voltage) { return GainAt(model, voltage) / kGainPerArea; }

int IonsPerSecond(const IonWindow& model, double bias) {
    if (bias < 0) return 0;
    // At the defaults, bias 0 gives 2000 ions per second and bias 4 gives 736.
    return int(std::lround(model.flowScale * std::exp(-bias / model.flowDecay)));
}

std::vector<uint32_t> IonScanSamples(const IonWindow& model, double low, double high, double pointsPerAmu,
                                     double scanTime, double voltage, double bias, uint32_t& seed) {
    const double stepped = std::floor(std::max(0.0, high - low) * std::max(1.0, pointsPerAmu)) + 1;
    // At the default rate, 2 amu at 8 points per amu scanned for 1 s gets 16384 samples, not 17.
    const size_t n = size_t(std::clamp(std::max(stepped, model.samplesPerSecond * scanTime), 2.0, 4.0e6));
    // The whole scan draws from one seed value; the increment gives the next scan other noise.
    std::mt19937 rng(seed++);
    // The distribution requires a deviation above 0, so the tiny floor stands in for 0 and noisy
    // skips the draw.
    std::normal_distribution<double> noise(0.0, std::max(model.baselineNoise, 1e-300));
    const bool noisy = model.baselineNoise > 0;
    const bool weak = high >= model.weakFrom && low <= model.weakTo;
    int ions = weak ? int(std::lround(IonsPerSecond(model, bias) * scanTime)) : 0;
    const double base = model.baseline + (ions > 0 ? model.ionBaselineShift : 0);

    std::vector<double> values(n);
    for (double& v : values) v = base + (noisy ? noise(rng) : 0.0);
    // Every ion in a slot of its own, with room for the samples the
    // counting takes before and after it.
    const size_t width = size_t(std::max(1, model.ionWidth));
    // Four free samples on each side of an ion. With width 3, 16384 samples hold 1489 slots, and
    // ions beyond that number are dropped.
    const size_t slot = width + 8;
    std::vector<size_t> slots(n / slot);
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
    ions = std::min<int>(ions, int(slots.size()));
    const double height = IonAreaAt(model, voltage) / double(width);
    for (int i = 0; i < ions; ++i) {
        // A partial shuffle: each step picks among the slots not yet taken, so no two ions share
        // one.
        std::uniform_int_distribution<size_t> pick(size_t(i), slots.size() - 1);
        std::swap(slots[size_t(i)], slots[pick(rng)]);
        const size_t at = slots[size_t(i)] * slot + 4;
        for (size_t k = 0; k < width; ++k) values[at + k] += height;
    }
    std::vector<uint32_t> words(n);
    std::transform(values.begin(), values.end(), words.begin(), ionWord);
    return words;
}

}  // namespace zx::sim::calibrant
