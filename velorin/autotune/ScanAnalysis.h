// What the engine measures in the scans it captures, as plain functions of
// the scans: the target peak of one profile scan (base width, half-height
// width, apex intensity, centroid mass), the averages and spreads over
// several scans, the summed scans of the reinjection check, and the
// straight line of the coarse HM resolution search.
//
// Every count and span comes from the instrument and is checked before use:
// a scan without a consistent sample count or without a positive mass span
// is skipped, the detector never reads past the samples, and no more peaks
// than the bound are kept.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corekit/PeakDetect.h"

class CMSIOScanEvent;

// The measurements of the peak chosen in one scan.
struct BasePeakRecord {
    float leftBase = 0, rightBase = 0;
    float baseWidth = 0, halfWidth = 0;
    float apex = 0, centroid = 0;
};

enum class ScanOutcome {
    Peak,               // measured
    NoPeak,             // no peak in the scan
    Unusable,           // no consistent samples, or no positive mass span
    NotEnoughSamples,   // fewer samples than the detector needs
};

// At most this many peaks of one scan are looked at.
constexpr size_t kMaxScanPeaks = 1000;

struct BasePeakChoice {
    ScanOutcome outcome = ScanOutcome::NoPeak;
    BasePeakRecord record;
    // Set when no peak lay in the window and the most intense one was
    // taken instead (quiet clear): its centroid mass.
    bool moved = false;
    float movedTo = 0;
    // For the error log of a scan with too few samples.
    unsigned long sampleCount = 0;
    float startMass = 0, span = 0;
};

// The peak of a profile scan to measure: the most intense one of the
// window [low, high] (a later one wins a tie); when the window covers the
// whole scan, the most intense of the scan. With no peak in the window the
// most intense of the scan (moved, unless quiet, when its apex reads 0).
// peaks is scratch space kept by the caller from scan to scan.
BasePeakChoice ChooseBasePeak(const CMSIOScanEvent& scan, float low, float high, bool quiet, double noiseMultiplier,
                              std::vector<CPeakDetect::tagPeak>& peaks);

// The ten outputs of a measurement over several scans, in the engine's
// order.
struct BasePeakStats {
    float baseWidthMean = 0.001f, baseWidthSpread = 0.001f;
    float halfWidthMean = 0.001f, halfWidthSpread = 0.001f;
    float apexMean = 0.001f, apexSpread = 0.001f;
    float centroidMean = 0.001f, centroidSpread = 0.001f;
    float lowestLeftBase = 2000.0f, highestRightBase = 1.0f;
};

// Means (each sum starts at 0.001) and spreads: S = 0.001 + the squared
// deviations of the values at or above the mean; spread = sqrt(S / n) + S.
BasePeakStats AverageBasePeaks(std::span<const BasePeakRecord> records);

// The summed scans of one tune mass in the reinjection check: every sample
// word (bit 31 cleared) divided by 10, added up over the scans, then
// multiplied by the mass's weight. Sized to the longest scan; 64-bit, so a
// scan of any length near full scale sums without wrapping.
class CReinjectionSum {
public:
    explicit CReinjectionSum(int64_t weight = 1) : m_nWeight(weight) {}
    // Adds the samples of a scan; answers false (and adds nothing) when the
    // scan holds no consistent samples.
    bool Add(const CMSIOScanEvent& scan);
    void Add(std::span<const uint32_t> words);
    // Multiplies every sum by the weight and finds the largest.
    void Weigh();
    void Clear();

    // The samples of the last scan added (its count).
    std::span<const int64_t> Samples() const { return {m_Sums.data(), m_nCount}; }
    int64_t Largest() const { return m_nLargest; }
    int64_t Weight() const { return m_nWeight; }

private:
    std::vector<int64_t> m_Sums;
    size_t m_nCount = 0;
    int64_t m_nWeight;
    int64_t m_nLargest = 0;
};

// The sample words of a profile scan as the instrument sent them (sample i
// is word i), or empty when the scan holds none consistently.
std::span<const uint32_t> ProfileWords(const CMSIOScanEvent& scan);

// The line of the coarse HM search: HM mid point against base width.
struct CoarseFit {
    bool ok = false;  // false: degenerate or not finite
    float slope = 0, intercept = 0;
    double nextStart = 0;  // HM at base width 1.0, less 40
    double optimum = 0;    // HM at the target width
};
CoarseFit FitCoarseSearch(const std::array<float, 4>& baseWidths, const std::array<float, 4>& hmValues,
                          double targetWidth);
