#include "velorin/autotune/testing/Calibrant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "velorin/autotune/DetectorGain.h"

namespace calibrant {

double RateOf(const ScanSetup& setup) {
    return setup.scanTime != 0 ? (setup.highMass - setup.lowMass) / setup.scanTime : 0.0;
}

Model DeviceModel(std::vector<double> referenceMasses) {
    Model m;
    m.referenceMasses = std::move(referenceMasses);
    m.e0 = 0.02;
    m.e1 = 4.0e-5;
    m.e2 = 1.0e-8;
    m.speedTerm = 1.0e-5;
    return m;
}

double MeasuredMass(const Model& model, double m, double rate) {
    double shown = m + model.e0 + model.e1 * m + model.e2 * m * m + model.speedTerm * rate;
    const long at = std::lround(m) - model.correctionFrom;
    if (at >= 0 && static_cast<size_t>(at) < model.correction.size())
        shown -= model.correction[static_cast<size_t>(at)] / 64.0;
    return shown;
}

bool HasBeam(const Model& model, const ScanSetup& setup) {
    const double d = setup.hmMidPoint - model.hmOptimum;
    return d >= model.beamFrom && d <= model.beamTo;
}

double BaseWidthAt(const Model& model, double m, const ScanSetup& setup) {
    if (!HasBeam(model, setup)) return 0;
    double b = model.idealBaseWidth;
    if (m >= 1500)
        b += model.kHM * (setup.hmMidPoint - model.hmOptimum);
    else if (m < 500)
        b -= model.kLM * (setup.lmMidPoint - model.lmOptimum);
    else
        b += model.kLinearity * (setup.linearity - model.linearityOptimum);
    return std::max(b, 0.05);
}

void HmBand(const Model& model, double tolerance, double& from, double& to) {
    from = model.hmOptimum - tolerance / model.kHM;
    to = model.hmOptimum + tolerance / model.kHM;
}

Signal SignalFor(const Model& model, const ScanSetup& setup) {
    Signal s;
    s.baseline = model.baseline;
    s.noise = model.noise;
    if (!HasBeam(model, setup)) return s;
    const double rate = RateOf(setup);
    // The Gaussian whose run above baseline + noise x multiplier spans the
    // base width.
    const double excess = std::max(model.noise * model.noiseMultiplier, 1.0);
    const double shape = std::sqrt(std::log(model.height / excess) / std::log(2.0));
    // The detector measures a run of n samples as n - 1 steps: the run is
    // made one step wider than the base width.
    const double step = setup.peakFormat == 1 ? 1.0 / std::clamp(setup.profileRes, 1.0, 255.0) : 0.0;
    auto add = [&](double m) {
        Peak p;
        p.mass = MeasuredMass(model, m, rate);
        p.height = model.height;
        p.width = (BaseWidthAt(model, m, setup) + step) / shape;
        s.peaks.push_back(p);
    };
    for (double m : model.referenceMasses) add(m);
    for (double m : model.targetMasses) add(m);
    return s;
}

void WriteReferenceFile(const std::string& path, const std::vector<double>& masses) {
    std::string text = "Calibrant ES+\n";
    for (double m : masses) text += zx::cformat("%.6f 100\n", m);
    std::ofstream(zx::mapPath(path), std::ios::binary) << text;
}

std::vector<double> ReadReferenceFile(const std::string& path) {
    std::ifstream in(zx::mapPath(path), std::ios::binary);
    std::vector<double> masses;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        char* end = nullptr;
        const double m = zx::cstrtod(line.c_str(), &end);
        if (end != line.c_str() && m > 0) masses.push_back(m);
    }
    return masses;
}

namespace {

void putWord(std::vector<uint8_t>& out, uint32_t w) {
    const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    out.insert(out.end(), b, b + 4);
}

double noiseOf(uint32_t* seed, double deviation) {
    if (!seed || deviation <= 0) return 0;
    // Uniform with the deviation asked for.
    *seed = *seed * 1103515245u + 12345u;
    const double u = double((*seed >> 8) & 0xFFFF) / 65535.0 - 0.5;
    return u * deviation * std::sqrt(12.0);
}

// The 104-byte head (the scan index, then the DC and zero levels, each as
// mean and deviation) and the data, as the instrument uploads a scan.
void upload(CMSIOScanEvent& scan, const MBS_ScanIndex& index, double zeroMean, double zeroSDev,
            const std::vector<uint8_t>& data) {
    const double stats[4] = {zeroMean, zeroSDev, zeroMean, zeroSDev};
    std::vector<uint8_t> bytes(kScanHeadSize);
    std::memcpy(bytes.data(), &index, sizeof index);
    std::memcpy(bytes.data() + sizeof index, stats, sizeof stats);
    bytes.insert(bytes.end(), data.begin(), data.end());
    scan.UploadInternalScanData(bytes.data(), static_cast<unsigned long>(bytes.size()), false, false);
}

}  // namespace

void RenderScan(const Signal& signal, const ScanSetup& setup, int32_t scanNumber, double startTime,
                CMSIOScanEvent& scan, bool noisy, uint32_t* seed) {
    MBS_ScanIndex index{};
    index.m_nScanNumber = scanNumber;
    index.m_dStartTime = startTime;
    index.m_dLowMass = setup.lowMass;
    index.m_dHighMass = setup.highMass;
    std::vector<uint8_t> data;
    if (setup.peakFormat == 1) {
        const double span = std::max(0.0, setup.highMass - setup.lowMass);
        const double res = std::clamp(setup.profileRes, 1.0, 255.0);
        const uint32_t n = static_cast<uint32_t>(std::min(std::floor(span * res) + 1, 4.0e6));
        const double step = n > 1 ? span / (n - 1) : 0.0;
        std::vector<double> values(n, signal.baseline);
        for (const Peak& p : signal.peaks) {
            const double reach = 5 * p.width;
            if (p.mass + reach < setup.lowMass || p.mass - reach > setup.highMass || step <= 0) continue;
            const double k = 4 * std::log(2.0) / (p.width * p.width);
            const double from = std::max(0.0, std::floor((p.mass - reach - setup.lowMass) / step));
            const double to = std::min(double(n - 1), std::ceil((p.mass + reach - setup.lowMass) / step));
            for (uint32_t i = static_cast<uint32_t>(from); i <= static_cast<uint32_t>(to); ++i) {
                const double d = setup.lowMass + i * step - p.mass;
                values[i] += p.height * std::exp(-k * d * d);
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            double v = values[i] + (noisy ? noiseOf(seed, signal.noise) : 0.0);
            v = std::clamp(std::round(v), 0.0, double(0x0FFFFFFF));
            putWord(data, static_cast<uint32_t>(v) | 0x80000000u);
            index.m_dTIC += v;
            if (v > index.m_dBasePeakIntensity) {
                index.m_dBasePeakIntensity = v;
                index.m_dBasePeakMass = setup.lowMass + i * step;
            }
        }
        index.m_nPacketType = 0;
        index.m_nNumberPackets = static_cast<int32_t>(n);
    } else {
        std::vector<Peak> inRange;
        for (const Peak& p : signal.peaks)
            if (p.mass >= setup.lowMass && p.mass <= setup.highMass) inRange.push_back(p);
        std::sort(inRange.begin(), inRange.end(), [](const Peak& a, const Peak& b) { return a.mass < b.mass; });
        for (const Peak& p : inRange) {
            lr_data_pkt_type pkt{};
            CMSIOScanEvent::CreateCentroidPkt(static_cast<unsigned long>(p.height), static_cast<float>(p.mass), pkt);
            const auto* b = reinterpret_cast<const uint8_t*>(&pkt);
            data.insert(data.end(), b, b + sizeof pkt);
            index.m_dTIC += p.height;
            if (p.height > index.m_dBasePeakIntensity) {
                index.m_dBasePeakIntensity = p.height;
                index.m_dBasePeakMass = p.mass;
            }
        }
        index.m_nPacketType = 1;
        index.m_nNumberPackets = static_cast<int32_t>(inRange.size());
    }
    upload(scan, index, signal.baseline, signal.noise, data);
}

void UploadProfile(CMSIOScanEvent& scan, double low, double high, const std::vector<uint32_t>& values,
                   double zeroMean, double zeroSDev, int32_t scanNumber, double startTime) {
    MBS_ScanIndex index{};
    index.m_nScanNumber = scanNumber;
    index.m_dStartTime = startTime;
    index.m_dLowMass = low;
    index.m_dHighMass = high;
    index.m_nPacketType = 0;
    index.m_nNumberPackets = static_cast<int32_t>(values.size());
    std::vector<uint8_t> data;
    for (uint32_t v : values) putWord(data, (v & 0x0FFFFFFFu) | 0x80000000u);
    upload(scan, index, zeroMean, zeroSDev, data);
}

// ---- ion counting ----------------------------------------------------------------------

namespace {

// An intensity as the instrument's word (x 2048), clamped to its 28 bits.
uint32_t ionWord(double intensity) {
    const double w = intensity * detgain::kSampleScale;
    if (!(w > 0)) return 0;
    return w >= 0x0FFFFFFFu ? 0x0FFFFFFFu : uint32_t(w + 0.5);
}

}  // namespace

double GainAt(const IonWindow& model, double voltage) {
    if (model.flatGain > 0) return model.flatGain;
    return detgain::kTargetGain * std::exp((voltage - model.lawVoltage) / model.lawSlope);
}

double IonAreaAt(const IonWindow& model, double voltage) { return GainAt(model, voltage) / detgain::kAreaToGain; }

int IonsPerSecond(const IonWindow& model, double bias) {
    if (bias < 0) return 0;
    return int(std::lround(model.flowScale * std::exp(-bias / model.flowDecay)));
}

std::vector<uint32_t> IonScanSamples(const IonWindow& model, double low, double high, double pointsPerAmu,
                                  double scanTime, double voltage, double bias, uint32_t& seed) {
    const double stepped = std::floor(std::max(0.0, high - low) * std::max(1.0, pointsPerAmu)) + 1;
    const size_t n = size_t(std::clamp(std::max(stepped, model.samplesPerSecond * scanTime), 2.0, 4.0e6));
    std::mt19937 rng(seed++);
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
    const size_t slot = width + 8;
    std::vector<size_t> slots(n / slot);
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
    ions = std::min<int>(ions, int(slots.size()));
    const double height = IonAreaAt(model, voltage) / double(width);
    for (int i = 0; i < ions; ++i) {
        std::uniform_int_distribution<size_t> pick(size_t(i), slots.size() - 1);
        std::swap(slots[size_t(i)], slots[pick(rng)]);
        const size_t at = slots[size_t(i)] * slot + 4;
        for (size_t k = 0; k < width; ++k) values[at + k] += height;
    }
    std::vector<uint32_t> words(n);
    std::transform(values.begin(), values.end(), words.begin(), ionWord);
    return words;
}

}  // namespace calibrant
