/*
 * Renders one scan into bytes from a request and a signal, and steps simulated hardware through
 * time. The shorter MakeScan overloads fetch a signal and end in the one taking a ScanSignal,
 * which shifts the peaks by the mass correction, renders points or packets, and writes the head
 * last from totals gathered on the way. Randomness comes from the caller's seed alone, so the
 * number of draws is part of the result. SimulatedHardware remembers when its set points last
 * changed; the read-back functions keep no state.
 */
#include "acqhost/sim/SimulatedInstrument.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"

namespace zx::sim {

namespace {

// The sample: masses spread over the instrument's range.
constexpr SimPeak kSample[] = {
    {118.1, 2.0e6}, {322.0, 5.0e6},  {622.0, 8.0e6},
    {922.0, 4.0e6}, {1222.0, 3.0e6}, {1522.0, 1.5e6},
};

constexpr uint32_t kPointFlag = 0x80000000u;
constexpr uint32_t kIntensityMask = 0x0FFFFFFFu;

// Uniform in [0, 1).
double uniform(uint32_t& seed) {
    // The state wraps modulo 2^32. Low bits of such a generator repeat quickly, so only the upper
    // 24 are used.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) * (1.0 / 16777216.0);
}

// Roughly normal, mean 0 and deviation 1 (sum of four uniforms).
double gaussian(uint32_t& seed) {
    // Four uniforms have mean 2 and variance 1/3, hence the 2.0 and the square root of 3. No value
    // lies beyond about 3.46.
    return (uniform(seed) + uniform(seed) + uniform(seed) + uniform(seed) - 2.0) * 1.7320508;
}

void put(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t toCount(double v) {
    // The negated test also sends NaN to 0 and keeps it from the cast.
    if (!(v > 0)) return 0;
    return v >= kIntensityMask ? kIntensityMask : static_cast<uint32_t>(v + 0.5);
}

}  // namespace

std::vector<SimPeak> PeaksInRange(double low, double high) {
    std::vector<SimPeak> peaks;
    for (const SimPeak& p : kSample)
        if (p.mass >= low && p.mass <= high) peaks.push_back(p);
    // A range of 700 to 800 holds no sample mass and gets one peak at 750; a reversed range gets
    // none.
    if (peaks.empty() && high >= low) peaks.push_back({(low + high) / 2, 1.0e6});
    return peaks;
}

namespace {

class Sample : public ScanSource {
  public:
    ScanSignal Signal(const ScanRequest& r) const override {
        ScanSignal s;
        s.peaks = PeaksInRange(r.lowMass, std::max(r.lowMass, r.highMass));
        return s;
    }
};

// A peak's shape: a Gaussian of the peak's width at half height.
struct Shape {
    double mass, height, sigma, reach;
    // 2.35482 is a Gaussian's full width at half height over its deviation. Five widths out, the
    // value has fallen to height x 2^-100, so little is lost by stopping at reach.
    explicit Shape(const SimPeak& p, double h)
        : mass(p.mass), height(h), sigma(p.width / 2.35482), reach(5 * p.width) {}
    double at(double m) const {
        const double d = m - mass;
        return height * std::exp(-0.5 * d * d / (sigma * sigma));
    }
};

}  // namespace

std::shared_ptr<const ScanSource> SampleSource() {
    static const std::shared_ptr<const ScanSource> sample = std::make_shared<Sample>();
    return sample;
}

ScanSignal PeakListSource::Signal(const ScanRequest&) const { return m_Signal; }

void MakeScan(const ScanRequest& r, const ScanSource& source, uint32_t& seed,
              std::vector<uint8_t>& bytes, uint32_t maxPoints) {
    MakeScan(r, source.Signal(r), seed, bytes, maxPoints);
}

void MakeScan(const ScanRequest& r, uint32_t& seed, std::vector<uint8_t>& bytes,
              uint32_t maxPoints) {
    MakeScan(r, *SampleSource(), seed, bytes, maxPoints);
}

double CorrectedMass(const ScanRequest& r, double mass) {
    if (r.massCorrection.empty() || !std::isfinite(mass)) return mass;
    // The index is checked as a double before the cast, which is undefined for negative or huge
    // values. With massCorrectionFrom 10, mass 322.4 uses entry 312; an entry of 32 shows it at
    // 321.9.
    const double at = std::round(mass) - r.massCorrectionFrom;
    if (at < 0 || at >= double(r.massCorrection.size())) return mass;
    return mass - r.massCorrection[static_cast<size_t>(at)] / 64.0;
}

void MakeScan(const ScanRequest& r, const ScanSignal& signal, uint32_t& seed,
              std::vector<uint8_t>& bytes, uint32_t maxPoints) {
    const double low = r.lowMass, high = std::max(r.lowMass, r.highMass);
    // Each peak where the instrument shows it and its height this scan,
    // with its noise; peaks without a width show nothing.
    std::vector<Shape> peaks;
    for (SimPeak p : signal.peaks) {
        // Drawn even for a peak dropped below or a height noise of 0, so the seed's advance
        // depends only on the number of peaks.
        const double h = p.height * (1.0 + signal.heightNoise * gaussian(seed));
        p.mass = CorrectedMass(r, p.mass);
        if (p.width > 0 && std::isfinite(p.width) && std::isfinite(p.mass))
            peaks.emplace_back(p, h);
    }
    const double noise = signal.baselineNoise;

    _fi_scan_index ix{};
    ix.m_nlScanTypeIndex = r.scanEvent;
    ix.m_nScanNumber = r.scanNumber;
    ix.m_dStartTime = r.startTime;
    ix.m_dLowMass = low;
    ix.m_dHighMass = high;
    ix.m_dBasePeakMass = low;
    const double stats[4] = {signal.baseline, noise, signal.baseline, noise};

    // Expects counts without the point flag. The strict comparison keeps the first of equally high
    // points as the base peak.
    auto track = [&](uint32_t v, double mass) {
        ix.m_dTIC += v;
        if (v > ix.m_dBasePeakIntensity) {
            ix.m_dBasePeakIntensity = v;
            ix.m_dBasePeakMass = mass;
        }
    };

    if (r.kind == ScanKind::Profile && !signal.points.empty()) {
        // The source's own points, as many as fit (a single one repeated).
        const uint32_t n = static_cast<uint32_t>(std::clamp<size_t>(
            signal.points.size(), 2, std::max<uint32_t>(maxPoints, 2)));
        // n is at least 2, so the divisor is never 0.
        const double step = (high - low) / (n - 1);
        bytes.resize(kScanHeadSize + 4 * size_t(n));
        uint8_t* out = bytes.data() + kScanHeadSize;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = signal.points[std::min<size_t>(i, signal.points.size() - 1)] & kIntensityMask;
            put(out + 4 * size_t(i), c | kPointFlag);
            track(c, low + i * step);
        }
        ix.m_nPacketType = 0;
        ix.m_nNumberPackets = static_cast<int32_t>(n);
    } else if (r.kind == ScanKind::Profile) {
        // From 300 to 302 at 16 points per amu gives 33 points, both ends included. The count
        // stays a double until clamped, so a huge range cannot overflow the integer.
        double count = std::floor((high - low) * std::max<uint32_t>(r.pointsPerAmu, 1)) + 1;
        const uint32_t n =
            static_cast<uint32_t>(std::clamp(count, 2.0, double(std::max<uint32_t>(maxPoints, 2))));
        const double step = (high - low) / (n - 1);
        std::vector<double> values(n);
        // One noise draw per point, before any peak is added: where the peaks lie does not change
        // the seed's advance.
        for (double& v : values) v = signal.baseline + noise * gaussian(seed);
        // Each peak reaches the points within five widths of it.
        for (const Shape& p : peaks) {
            size_t first = 0, end = n;
            if (step > 0) {
                // With low 300, step 0.0625 and a peak at 301 of width 0.1, reach is 0.5 and
                // points 8 to 24 are touched. Clamping makes the run empty for a peak out of reach
                // of the range.
                const double a = std::ceil((p.mass - p.reach - low) / step);
                const double b = std::floor((p.mass + p.reach - low) / step) + 1;
                first = static_cast<size_t>(std::clamp(a, 0.0, double(n)));
                end = static_cast<size_t>(std::clamp(b, 0.0, double(n)));
            } else if (std::fabs(low - p.mass) >= p.reach) {
                // With a zero step all points share one mass, so a peak adds to all or none.
                end = 0;
            }
            for (size_t i = first; i < end; ++i) values[i] += p.at(low + i * step);
        }
        bytes.resize(kScanHeadSize + 4 * size_t(n));
        uint8_t* out = bytes.data() + kScanHeadSize;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = toCount(values[i]);
            put(out + 4 * size_t(i), c | kPointFlag);
            track(c, low + i * step);
        }
        ix.m_nPacketType = 0;
        ix.m_nNumberPackets = static_cast<int32_t>(n);
    } else {
        std::vector<std::pair<double, uint32_t>> sticks;
        if (r.kind == ScanKind::Sim) {
            const double centre = (low + high) / 2;
            // The single count sums the baseline, every peak's value at the centre and one noise
            // draw, so a peak outside the range can still add its tail.
            double v = signal.baseline;
            for (const Shape& p : peaks) v += p.at(centre);
            sticks.emplace_back(centre, toCount(v + noise * gaussian(seed)));
        } else {
            // Centroids are peak heights without the baseline. The range is tested on the
            // corrected mass, so a correction can move a peak into or out of the scan.
            for (const Shape& p : peaks)
                if (p.mass >= low && p.mass <= high) sticks.emplace_back(p.mass, toCount(p.height));
            std::stable_sort(sticks.begin(), sticks.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        bytes.resize(kScanHeadSize + 8 * sticks.size());
        uint8_t* out = bytes.data() + kScanHeadSize;
        for (size_t i = 0; i < sticks.size(); ++i) {
            lr_data_pkt_type pkt{};
            CMSIOScanEvent::CreateCentroidPkt(sticks[i].second, static_cast<float>(sticks[i].first),
                                              pkt);
            std::memcpy(out + 8 * i, &pkt, 8);
            track(sticks[i].second, sticks[i].first);
        }
        ix.m_nPacketType = 1;
        ix.m_nNumberPackets = static_cast<int32_t>(sticks.size());
    }
    // Written last because track fills ix up to here. Each branch has already sized bytes to
    // include the head.
    std::memcpy(bytes.data(), &ix, sizeof ix);
    std::memcpy(bytes.data() + sizeof ix, stats, sizeof stats);
}

double SettleTowards(double readback, double setPoint, uint32_t elapsedMs) {
    const double tau = kSettleSeconds / 4.0;
    // From 0 towards 100, 750 ms (one tau) gives 63.2. Splitting the time over several calls gives
    // the same curve until the snap below ends it.
    const double next = setPoint + (readback - setPoint) * std::exp(-(elapsedMs / 1000.0) / tau);
    return std::fabs(next - setPoint) < 0.05 ? setPoint : next;
}

int NextSimulatedReadback(int mode, int readback, int setPoint) {
    if (mode < 0 || mode > 3 || readback < 0 || readback > 16 || setPoint < 0 || setPoint > 16)
        return readback;
    int n = CMSIOControlBlock::NextAcquControlRdbk(mode, readback, setPoint);
    if (setPoint == MSIO_VI_WAITINGFORCONTACTCLOSURE) n = MSIO_VI_WAITINGFORCONTACTCLOSURE;
    if (n == MSIO_VI_POSTRUN && setPoint == MSIO_VI_RUNNING) return readback;
    return n;
}

void SimulatedHardware::Step(uint32_t now, bool vacuumOn, int autoMode) {
    // The first call starts both timers at now, even when the set points equal the members'
    // initial values.
    const bool first = !std::exchange(m_bStarted, true);
    if (first || vacuumOn != m_bVacuumOn) {
        m_bVacuumOn = vacuumOn;
        m_dwVacuumSince = now;
    }
    // Unsigned subtraction carries across a clock wrap: 0xFFFFFF00 to 0x00000100 is 512 ms.
    m_nVacuum = !m_bVacuumOn                          ? kVacuumVented
                : now - m_dwVacuumSince < kPumpDownMs ? kVacuumPumping
                                                      : kVacuumPumped;
    if (first || autoMode != m_nAutoMode) {
        m_nAutoMode = autoMode;
        m_dwAutoSince = now;
    }
    switch (m_nAutoMode) {
        case 1:
            // Timed from the change of mode: passing mode 1 again does not restart the search, a
            // Step with another mode must come between.
            if (now - m_dwAutoSince < kRFSearchMs) {
                m_nAutoStatus = kAutoModeRunning;
            } else {
                m_nAutoStatus = kAutoModeDone;
                // Written only here, so the last result stays readable after the mode changes and
                // while a later search runs.
                m_dAutoResult = kRFSearchOptimum;
            }
            break;
        case 2:
            m_nAutoStatus = kAutoModeRunning;
            break;
        default:
            m_nAutoStatus = kAutoModeIdle;
            break;
    }
}

}  // namespace zx::sim
