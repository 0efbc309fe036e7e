/*
 * Builds scans in memory and feeds them to a scan event as raw bytes, so that tests can measure
 * peaks whose shape they know. RenderScan computes the samples or packets from a signal, while
 * UploadProfile takes finished samples; both fill a scan index and end in upload, which puts the
 * head in front of the data. The index is copied at that point, so its counts and totals must be
 * complete before the call. The only state that outlives a call is the noise seed, which belongs
 * to the caller. Writing reference files is independent of all this.
 */
#include "velorin/autotune/testing/Calibrant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "velorin/autotune/DetectorGain.h"

// The instrument's ion law is the one the detector gain calibration
// measures against.
static_assert(calibrant::kIonWordScale == detgain::kSampleScale);
static_assert(calibrant::kLawGain == detgain::kTargetGain);
static_assert(calibrant::kGainPerArea == detgain::kAreaToGain);

namespace calibrant {

// Binary mode keeps the line ends as they are on every platform. A mass of 609.28 becomes the line
// "609.280000 100". The folder must already exist, and a failed write is not reported.
void WriteReferenceFile(const std::string& path, const std::vector<double>& masses) {
    std::string text = "Calibrant ES+\n";
    for (double m : masses) text += zx::cformat("%.6f 100\n", m);
    std::ofstream(zx::mapPath(path), std::ios::binary) << text;
}

namespace {

// Low byte first whatever the host's byte order: 0x80000005 is stored as 05 00 00 80.
void putWord(std::vector<uint8_t>& out, uint32_t w) {
    const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    out.insert(out.end(), b, b + 4);
}

// Without a seed, or with a deviation of 0 or less, the result is 0 and the seed does not move.
// The same seed always gives the same noise.
double noiseOf(uint32_t* seed, double deviation) {
    if (!seed || deviation <= 0) return 0;
    // Uniform with the deviation asked for.
    *seed = *seed * 1103515245u + 12345u;
    // Takes bits 8 to 23, because the lowest bits of such a generator repeat after a few draws. u
    // runs from -0.5 to 0.5, and a uniform spread of width 1 has a deviation of 1/sqrt(12), hence
    // the factor below: a deviation of 2 gives values within about 3.46 of zero.
    const double u = double((*seed >> 8) & 0xFFFF) / 65535.0 - 0.5;
    return u * deviation * std::sqrt(12.0);
}

// The 104-byte head (the scan index, then the DC and zero levels, each as
// mean and deviation) and the data, as the instrument uploads a scan.
void upload(CMSIOScanEvent& scan, const MBS_ScanIndex& index, double zeroMean, double zeroSDev,
            const std::vector<uint8_t>& data) {
    const double stats[4] = {zeroMean, zeroSDev, zeroMean, zeroSDev};
    std::vector<uint8_t> bytes(kScanHeadSize);
    // The index and the 32 bytes of levels must fit in kScanHeadSize together, or these copies run
    // past the buffer.
    std::memcpy(bytes.data(), &index, sizeof index);
    std::memcpy(bytes.data() + sizeof index, stats, sizeof stats);
    bytes.insert(bytes.end(), data.begin(), data.end());
    scan.UploadInternalScanData(bytes.data(), static_cast<unsigned long>(bytes.size()), false, false);
}

}  // namespace

void RenderScan(const zx::sim::ScanSignal& signal, const ScanSetup& setup, int32_t scanNumber, double startTime,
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
        // Both ends of the range get a point: a span of 10 at 8 points per amu gives 81 points,
        // 0.125 apart. An empty or reversed range gives one point and a step of 0, and peaks are
        // then left out. The cap bounds the memory; the step is derived from n, so the last point
        // still falls on highMass.
        const uint32_t n = static_cast<uint32_t>(std::min(std::floor(span * res) + 1, 4.0e6));
        const double step = n > 1 ? span / (n - 1) : 0.0;
        std::vector<double> values(n, signal.baseline);
        for (const zx::sim::SimPeak& p : signal.peaks) {
            const double reach = 5 * p.width;
            if (p.mass + reach < setup.lowMass || p.mass - reach > setup.highMass || step <= 0) continue;
            // Makes p.width the full width at half height: at a distance of half the width the
            // exponent is -ln 2 and the factor 0.5. At the reach of five widths it is 2 to the
            // power -100, so nothing visible is cut off.
            const double k = 4 * std::log(2.0) / (p.width * p.width);
            // The range test above keeps both indices usable once they are clamped. For a peak at
            // 101 of width 0.1, with a low mass of 100 and a step of 0.125, samples 4 to 12 are
            // filled.
            const double from = std::max(0.0, std::floor((p.mass - reach - setup.lowMass) / step));
            const double to = std::min(double(n - 1), std::ceil((p.mass + reach - setup.lowMass) / step));
            for (uint32_t i = static_cast<uint32_t>(from); i <= static_cast<uint32_t>(to); ++i) {
                const double d = setup.lowMass + i * step - p.mass;
                values[i] += p.height * std::exp(-k * d * d);
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            double v = values[i] + (noisy ? noiseOf(seed, signal.baselineNoise) : 0.0);
            // Noise may take a sample below zero, and the value must stay within 28 bits to keep
            // clear of the flag in the top bit. The totals below use this rounded value, so they
            // agree with the uploaded words.
            v = std::clamp(std::round(v), 0.0, double(0x0FFFFFFF));
            putWord(data, static_cast<uint32_t>(v) | 0x80000000u);
            index.m_dTIC += v;
            // Strictly greater, so of equal samples the one at the lowest mass is the base peak.
            if (v > index.m_dBasePeakIntensity) {
                index.m_dBasePeakIntensity = v;
                index.m_dBasePeakMass = setup.lowMass + i * step;
            }
        }
        index.m_nPacketType = 0;
        index.m_nNumberPackets = static_cast<int32_t>(n);
    } else {
        std::vector<zx::sim::SimPeak> inRange;
        for (const zx::sim::SimPeak& p : signal.peaks)
            if (p.mass >= setup.lowMass && p.mass <= setup.highMass) inRange.push_back(p);
        // Packets go out in ascending mass whatever the order of the signal's peaks; the sort
        // works on a copy.
        std::sort(inRange.begin(), inRange.end(),
                  [](const zx::sim::SimPeak& a, const zx::sim::SimPeak& b) { return a.mass < b.mass; });
        for (const zx::sim::SimPeak& p : inRange) {
            lr_data_pkt_type pkt{};
            // The packet gets the height without its fraction, while the totals keep it: 1234.7 is
            // stored as 1234. Baseline and noise do not alter the packets and appear only in the
            // head.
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
    upload(scan, index, signal.baseline, signal.baselineNoise, data);
}

// The total and base peak in the index stay 0, since the samples are not summed here. An empty
// list uploads a head with no data.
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
    // Values are masked, not clamped as in RenderScan: 0x10000000 would become 0, so callers must
    // stay within 28 bits.
    for (uint32_t v : values) putWord(data, (v & 0x0FFFFFFFu) | 0x80000000u);
    upload(scan, index, zeroMean, zeroSDev, data);
}

}  // namespace calibrant
