// The engine's own small peak detector for the tune peaks of a report: it
// works on one profile window of integer intensities (the summed scans of
// the reinjection check), classifies the slope of every sample, follows
// rising and falling edges, merges peaks whose apices lie close together,
// drops narrow ones and keeps at most five. Independent of corekit's
// CPeakDetect.
//
// Samples are 64-bit: a window of summed and weighted scans does not fit
// 32 bits. A window needs at least five samples for the slope rule; a
// shorter one retains no peak.
#pragma once
#include <cstdint>
#include <span>

// One candidate peak. Positions are sample indices while the peak is being
// found and masses once it is finished; intensities are raw until they are
// multiplied by the intensity scale at the end.
struct ScanPeak {
    int32_t components = 0;  // 1, plus one for every neighbour merged in
    double apex = 0;
    double height = 0;
    double start = 0;
    double startValue = 0;
    double end = 0;
    double endValue = 0;
    double width = 0;       // samples while found; at the end the half-height width (amu)
    double tenthWidth = 0;  // width at a tenth of the height (amu)
};

// At most this many peaks are retained per window.
constexpr int kMaxWindowPeaks = 5;

// 0, or -1 for an empty window. start mass = centre - width / 2, mass step
// = width / count, intensity scale = reference / the largest sample (0 when
// that is not above 0).
int FindPeaksInWindow(double centre, double width, int64_t reference, std::span<const int64_t> samples,
                      int& retained, ScanPeak& best);
// 0, or -1 for an empty window; best is written only when a peak is retained.
int DetectPeaks(double startMass, double massStep, double scale, std::span<const int64_t> samples, int& retained,
                ScanPeak& best);
// The scaled sample at a mass of the window; 0 outside it, for an empty
// window, and for a window of no width or with a centre or width that is not
// finite.
double SampleAtMass(double mass, double centre, double width, int64_t reference, std::span<const int64_t> samples);
