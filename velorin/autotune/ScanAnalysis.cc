#include "velorin/autotune/ScanAnalysis.h"

#include <algorithm>
#include <cmath>

#include "instlink/MSIOScanEvent.h"

namespace {

DWORD toDword(double v) {
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

BasePeakRecord recordOf(const CPeakDetect::tagPeak& p) {
    BasePeakRecord r;
    r.leftBase = p.fStartMass;
    r.rightBase = p.fEndMass;
    r.baseWidth = p.fEndMass - p.fStartMass;
    r.halfWidth = p.fHalfEndMass - p.fHalfStartMass;
    r.apex = p.fApexIntensity;
    r.centroid = p.fCentroidMass;
    return r;
}

}  // namespace

std::span<const uint32_t> ProfileWords(const CMSIOScanEvent& scan) {
    unsigned long count = 0;
    bool profile = false;
    if (scan.GetScanIndex().m_nPacketType != 0 || !scan.GetScanInfo(count, profile)) return {};
    const std::vector<uint8_t>& data = scan.GetData();
    // The held words: one leading word, then the samples.
    if (data.size() != 4 * (uint64_t(count) + 1)) return {};
    return {reinterpret_cast<const uint32_t*>(data.data()) + 1, count};
}

BasePeakChoice ChooseBasePeak(const CMSIOScanEvent& scan, float low, float high, bool quiet, double noiseMultiplier,
                              std::vector<CPeakDetect::tagPeak>& peaks) {
    BasePeakChoice c;
    const std::span<const uint32_t> words = ProfileWords(scan);
    const double first = scan.GetSILowMass(), last = scan.GetSIHighMass();
    const double span = last - first;
    if (words.empty() || !(span > 0) || !std::isfinite(span) || !std::isfinite(first)) {
        c.outcome = ScanOutcome::Unusable;
        return c;
    }
    const DWORD count = static_cast<DWORD>(words.size());
    c.sampleCount = count;
    c.startMass = static_cast<float>(first);
    c.span = static_cast<float>(span);
    DWORD mostIntense = 0, widest = 0;
    try {
        // The detector reads the samples packed: word i + 1 is sample i.
        const CPeakDetect detect(0, reinterpret_cast<const DWORD*>(words.data()) - 1, count + 1, count, c.startMass,
                                 c.span, toDword(std::trunc(double(count) / span)),
                                 toDword(std::trunc(scan.GetSIZeroLevelMean())),
                                 static_cast<float>(scan.GetSIZeroLevelSDev()), static_cast<float>(noiseMultiplier),
                                 true);
        detect.DetectSignal(peaks, mostIntense, widest);
    } catch (const CPeakDetect::NotEnoughSamplesException&) {
        c.outcome = ScanOutcome::NotEnoughSamples;
        return c;
    }
    if (peaks.empty()) return c;
    if (peaks.size() > kMaxScanPeaks) {
        peaks.resize(kMaxScanPeaks);
        if (mostIntense >= kMaxScanPeaks) {
            mostIntense = 0;
            for (DWORD i = 1; i < kMaxScanPeaks; ++i)
                if (peaks[i].fApexIntensity > peaks[mostIntense].fApexIntensity) mostIntense = i;
        }
    }
    CPeakDetect::tagPeak chosen = peaks[mostIntense];
    if (low > c.startMass || high < static_cast<float>(last)) {
        chosen.fApexIntensity = 0;
        bool found = false;
        for (const CPeakDetect::tagPeak& p : peaks) {
            if (p.fCentroidMass > high) break;
            if (p.fCentroidMass >= low && p.fApexIntensity >= chosen.fApexIntensity) {
                chosen = p;
                found = true;
            }
        }
        if (!found && !quiet) {
            chosen = peaks[mostIntense];
            c.moved = true;
            c.movedTo = chosen.fCentroidMass;
        }
    }
    c.outcome = ScanOutcome::Peak;
    c.record = recordOf(chosen);
    return c;
}

BasePeakStats AverageBasePeaks(std::span<const BasePeakRecord> records) {
    BasePeakStats s;
    const size_t n = records.size();
    if (n == 0) return s;
    float sums[4] = {0.001f, 0.001f, 0.001f, 0.001f};
    for (const BasePeakRecord& r : records) {
        s.lowestLeftBase = std::min(s.lowestLeftBase, r.leftBase);
        s.highestRightBase = std::max(s.highestRightBase, r.rightBase);
        sums[0] += r.baseWidth;
        sums[1] += r.halfWidth;
        sums[2] += r.apex;
        sums[3] += r.centroid;
    }
    float* means[4] = {&s.baseWidthMean, &s.halfWidthMean, &s.apexMean, &s.centroidMean};
    float* spreads[4] = {&s.baseWidthSpread, &s.halfWidthSpread, &s.apexSpread, &s.centroidSpread};
    float BasePeakRecord::*fields[4] = {&BasePeakRecord::baseWidth, &BasePeakRecord::halfWidth, &BasePeakRecord::apex,
                                        &BasePeakRecord::centroid};
    const float count = static_cast<float>(n);
    for (int k = 0; k < 4; ++k) {
        const float mean = sums[k] / count;
        float S = 0.001f;
        for (const BasePeakRecord& r : records) {
            const float v = r.*fields[k];
            if (v >= mean) S += (v - mean) * (v - mean);
        }
        *means[k] = mean;
        *spreads[k] = std::sqrt(S / count) + S;
    }
    return s;
}

bool CReinjectionSum::Add(const CMSIOScanEvent& scan) {
    const std::span<const uint32_t> words = ProfileWords(scan);
    if (words.empty()) return false;
    Add(words);
    return true;
}

void CReinjectionSum::Add(std::span<const uint32_t> words) {
    if (words.size() > m_Sums.size()) m_Sums.resize(words.size(), 0);
    m_nCount = words.size();
    int64_t* sums = m_Sums.data();
    for (size_t i = 0; i < words.size(); ++i) sums[i] += int64_t((words[i] & 0x7FFFFFFFu) / 10u);
}

void CReinjectionSum::Weigh() {
    m_nLargest = 0;
    for (size_t i = 0; i < m_nCount; ++i) {
        m_Sums[i] *= m_nWeight;
        m_nLargest = std::max(m_nLargest, m_Sums[i]);
    }
}

void CReinjectionSum::Clear() {
    std::fill(m_Sums.begin(), m_Sums.end(), 0);
    m_nCount = 0;
    m_nLargest = 0;
}

CoarseFit FitCoarseSearch(const std::array<float, 4>& baseWidths, const std::array<float, 4>& hmValues,
                          double targetWidth) {
    CoarseFit f;
    float a = 0, b = 0, sigA = 0, sigB = 0, chi2 = 0, q = 0;
    if (!CPeakDetect::LinearFit(baseWidths.data(), hmValues.data(), nullptr, 4, false, a, b, sigA, sigB, chi2, q))
        return f;
    f.slope = b;
    f.intercept = a;
    f.nextStart = double(b) + double(a) - 40;
    f.optimum = targetWidth * double(b) + double(a);
    f.ok = std::isfinite(a) && std::isfinite(b) && std::isfinite(f.nextStart) && std::isfinite(f.optimum);
    return f;
}
