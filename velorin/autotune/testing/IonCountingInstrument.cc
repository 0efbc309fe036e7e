/*
 * Simulates single-ion scans for the detector gain calibration, from the gain law to the uploaded
 * bytes. Calls to the fake link update the read-backs, while the clock's sleeps add up until a
 * scan time has passed; then samples are drawn for the current voltage and bias, packed as a
 * profile scan and queued. Both paths work on the fake's control block 0 under its lock. The noise
 * and the ion positions come from a seed that advances with each scan, so a run can be repeated.
 */
#include "velorin/autotune/testing/IonCountingInstrument.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "corekit/PeakDetect.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "velorin/autotune/DetectorGain.h"

namespace ioncount {

namespace {

constexpr uint32_t kPointFlag = 0x80000000u;
constexpr uint32_t kIntensityMask = 0x0FFFFFFFu;

// Rounds to the nearest word. The negated test sends NaN to 0 along with negative values, and the
// cap keeps large intensities out of the flag bits.
uint32_t toWord(double intensity) {
    const double w = intensity * detgain::kSampleScale;
    if (!(w > 0)) return 0;
    return w >= kIntensityMask ? kIntensityMask : uint32_t(w + 0.5);
}

}  // namespace

// Each lawSlope volts multiply the gain by e: with the defaults, 1800 V gives about 2.718 times
// the target gain.
double GainAt(const Model& model, double voltage) {
    if (model.flatGain > 0) return model.flatGain;
    return detgain::kTargetGain * std::exp((voltage - model.lawVoltage) / model.lawSlope);
}

double IonAreaAt(const Model& model, double voltage) { return GainAt(model, voltage) / detgain::kAreaToGain; }

int IonsPerSecond(const Model& model, double bias) {
    if (bias < 0) return 0;
    return int(std::lround(model.flowScale * std::exp(-bias / model.flowDecay)));
}

std::vector<uint32_t> ScanSamples(const Model& model, double low, double high, double pointsPerAmu,
                                  double scanTime, double voltage, double bias, uint32_t& seed) {
    // The extra sample counts both ends of the range: 100 amu at 8 points per amu make 801.
    const double stepped = std::floor(std::max(0.0, high - low) * std::max(1.0, pointsPerAmu)) + 1;
    const size_t n = size_t(std::clamp(std::max(stepped, model.samplesPerSecond * scanTime), 2.0, 4.0e6));
    std::mt19937 rng(seed++);
    // The distribution needs a positive deviation, so a model without noise gets a tiny one and
    // never draws from it.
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
    // Four baseline samples stay free on each side of an ion: with width 3 a slot has 11 samples
    // and the ion fills samples 4 to 6.
    const size_t slot = width + 8;
    std::vector<size_t> slots(n / slot);
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
    // Ions beyond the number of slots are dropped: 16384 samples in slots of 11 hold at most 1489.
    ions = std::min<int>(ions, int(slots.size()));
    const double height = IonAreaAt(model, voltage) / double(width);
    for (int i = 0; i < ions; ++i) {
        // A partial shuffle: each ion draws from the slots not yet taken, so no two share one.
        std::uniform_int_distribution<size_t> pick(size_t(i), slots.size() - 1);
        std::swap(slots[size_t(i)], slots[pick(rng)]);
        const size_t at = slots[size_t(i)] * slot + 4;
        for (size_t k = 0; k < width; ++k) values[at + k] += height;
    }
    std::vector<uint32_t> words(n);
    std::transform(values.begin(), values.end(), words.begin(), toWord);
    return words;
}

void UploadProfile(CMSIOScanEvent& scan, double low, double high, const std::vector<uint32_t>& samples,
                   int32_t scanNumber) {
    _fi_scan_index ix{};
    ix.m_nScanNumber = scanNumber;
    ix.m_dLowMass = low;
    ix.m_dHighMass = high;
    ix.m_nPacketType = 0;
    ix.m_nNumberPackets = int32_t(samples.size());
    const double stats[4] = {0, 0, 0, 0};
    std::vector<uint8_t> bytes(kScanHeadSize + 4 * samples.size());
    static_assert(sizeof ix + sizeof stats == kScanHeadSize);
    std::memcpy(bytes.data(), &ix, sizeof ix);
    std::memcpy(bytes.data() + sizeof ix, stats, sizeof stats);
    uint8_t* out = bytes.data() + kScanHeadSize;
    for (const uint32_t s : samples) {
        // Stored low byte first whatever the host's byte order, with the flag added after masking.
        const uint32_t w = (s & kIntensityMask) | kPointFlag;
        out[0] = uint8_t(w), out[1] = uint8_t(w >> 8), out[2] = uint8_t(w >> 16), out[3] = uint8_t(w >> 24);
        out += 4;
    }
    scan.UploadInternalScanData(bytes.data(), (unsigned long)bytes.size(), false, false);
}

}  // namespace ioncount

CIonCountingInstrument::CIonCountingInstrument(CFakeMSIOHelper& fake, CFastEngineClock& clock, ioncount::Model model)
    : m_Fake(fake), m_Clock(clock), m_Model(model) {
    m_Fake.onCall = [this](const CFakeMSIOHelper::Call& c) { react(c); };
    m_Clock.onSleep = [this](uint32_t ms) { advance(ms); };
}

CIonCountingInstrument::~CIonCountingInstrument() {
    // Both hooks capture this object, so they must be gone before it is.
    m_Fake.onCall = nullptr;
    m_Clock.onSleep = nullptr;
}

void CIonCountingInstrument::react(const CFakeMSIOHelper::Call& c) {
    if (c.op != "SetControlBlockValue" || c.args.size() < 3 || c.args[0] != 0) return;
    std::lock_guard lk(m_Fake.lock());
    CMSIOControlBlock& cb = m_Fake.controlBlocks[0];
    const int member = int(c.args[1]);
    if (member == CBLCRFLensBias) cb.SetValue(CBLCRFLensBiasRdbk, c.args[2]);
    if (member == CBDetector) cb.SetValue(CBDetectorRdbk, c.args[2]);
}

void CIonCountingInstrument::advance(uint32_t ms) {
    std::lock_guard lk(m_Fake.lock());
    const CMSIOControlBlock& cb = m_Fake.controlBlocks[0];
    const CMSIOScanEvent& se = m_Fake.scanEvents[0];
    const double scanTime = std::max(0.05, cb.GetValue(CBScanTime));
    m_nSinceScan += ms;
    if (m_nSinceScan < uint64_t(scanTime * 1000)) return;
    // Time beyond the scan time is dropped, and one long sleep makes one scan: at 0.5 s, three
    // sleeps of 200 ms give a scan at 600 ms and the count restarts from 0.
    m_nSinceScan = 0;
    if (se.GetSEScan() == 0) return;
    const double low = se.GetSELoMass(), high = se.GetSEHiMass();
    const auto samples = ioncount::ScanSamples(m_Model, low, high, cb.GetValue(CBProfileRes), scanTime,
                                               cb.GetValue(CBDetector), cb.GetValue(CBLCRFLensBias), m_nSeed);
    CMSIOScanEvent scan = se;
    ioncount::UploadProfile(scan, low, high, samples, ++m_nScans);
    // The latest scan of the scan event is the one waiting.
    auto& uploads = m_Fake.uploads;
    uploads.erase(std::remove_if(uploads.begin(), uploads.end(), [](const auto& u) { return u.first == 0; }),
                  uploads.end());
    uploads.emplace_back(0u, std::move(scan));
}
