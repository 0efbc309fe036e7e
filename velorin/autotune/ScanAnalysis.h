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

// At most this many peaks of one scan are looked at: the first ones, in
// scan order.
constexpr size_t kMaxScanPeaks = 1000;

// What the measurement keeps from scan to scan: the scan's samples without
// their flags.
struct BasePeakScratch {
    std::vector<DWORD> samples;
};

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

// The peak of a profile scan to measure, among the peaks that corekit's
// detector finds (every run of samples at or above the signal threshold,
// at most the first kMaxScanPeaks): the most intense one of the window
// [low, high] (a later one wins a tie); when the window covers the whole
// scan, the most intense of the scan. With no peak in the window the most
// intense of the scan, moved to unless quiet (quiet: it stays with an apex
// of 0).
//
// Only the runs the choice looks at are measured: the scan is walked once
// for the bound and the most intense run, and the runs around the window
// are analysed with the detector's own routine, so the records are those
// the detector would write for them.
BasePeakChoice ChooseBasePeak(const CMSIOScanEvent& scan, float low, float high, bool quiet, double noiseMultiplier,
                              BasePeakScratch& scratch);

// Whether the walk of a scan may use the processor's vector instructions
// (it does when the processor has them); tests compare both passes.
void AllowVectorScanWalk(bool allow);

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
// multiplied by the mass's weight. Sized to the longest scan, so a scan of
// any length is summed whole. Scans are added into 32-bit sums, which hold
// any kMaxPartialScans scans without wrapping, and carried into 64-bit
// totals before more scans come and when the sums are weighed.
class CReinjectionSum {
public:
    // (2^31 - 1) / 10 per sample: this many scans fit 32 unsigned bits.
    static constexpr int kMaxPartialScans = 20;

    explicit CReinjectionSum(int64_t weight = 1) : m_nWeight(weight) {}
    // Adds the samples of a scan; answers false (and adds nothing) when the
    // scan holds no consistent samples.
    bool Add(const CMSIOScanEvent& scan);
    void Add(std::span<const uint32_t> words);
    // Multiplies every total by the weight and finds the largest.
    void Weigh();
    void Clear();

    // After Weigh: the weighted totals of the last scan added's samples
    // (its count of them).
    std::span<const int64_t> Samples() const { return {m_Sums.data(), m_nCount}; }
    int64_t Largest() const { return m_nLargest; }
    int64_t Weight() const { return m_nWeight; }

private:
    void carry();

    std::vector<int64_t> m_Sums;
    std::vector<uint32_t> m_Partial;
    int m_nPartialScans = 0;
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
