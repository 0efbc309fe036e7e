#include "velorin/autotune/TunePeaks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// A sample distance of so many amu, truncated; a ratio that is a whole
// number in decimal (0.7 / 0.1) counts as that number.
int64_t distance(double amu, double step) {
    const double n = std::floor(amu / step + 1e-9);
    if (!(n >= 0)) return 0;
    return n > 1e15 ? int64_t(1e15) : static_cast<int64_t>(n);
}

int64_t largestOf(std::span<const int64_t> s) {
    int64_t m = std::numeric_limits<int64_t>::min();
    for (int64_t v : s) m = std::max(m, v);
    return m;
}

double scaleOf(int64_t reference, std::span<const int64_t> s) {
    const int64_t largest = largestOf(s);
    return largest > 0 ? double(reference) / double(largest) : 0.0;
}

// Walks an edge to a lower neighbour: one step left at most, along a
// falling run to the right.
size_t refineEdge(std::span<const int64_t> s, size_t k) {
    int64_t ref = s[k];
    size_t limit = k + 1;
    for (size_t j = k == 0 ? 0 : k - 1; j <= limit && j < s.size(); ++j) {
        if (s[j] >= 0 && s[j] < ref) {
            k = j;
            ref = s[j];
            limit = k + 1;
        }
    }
    return k;
}

}  // namespace

int DetectPeaks(double startMass, double massStep, double scale, std::span<const int64_t> s, int& retained,
                ScanPeak& best) {
    retained = 0;
    const size_t count = s.size();
    if (count == 0) return -1;
    // The slope rule needs two samples on each side; without a positive
    // step there are no masses.
    if (count < 5 || !(massStep > 0) || !std::isfinite(massStep)) return 0;

    const int64_t flatRun = distance(0.4, massStep);
    const int64_t narrow = distance(0.2, massStep);
    const int64_t merge = distance(0.7, massStep);

    // Slope classes: 1 rising, 2 falling, 0 flat; the two samples at each
    // end are flat.
    std::vector<uint8_t> cls(count, 0);
    for (size_t i = 2; i + 2 < count; ++i) {
        const int64_t d = (s[i - 2] + 2 * s[i - 1] - 2 * s[i + 1] - s[i + 2]) >> 3;
        cls[i] = d < 0 ? 1 : d > 0 ? 2 : 0;
    }

    ScanPeak peaks[kMaxWindowPeaks];
    int n = 0;
    auto complete = [&](size_t start, size_t end) {
        ScanPeak p;
        start = refineEdge(s, start);
        end = refineEdge(s, end);
        p.start = double(start);
        p.end = double(end);
        p.width = double(end) - double(start) + 1;
        p.apex = double(start);
        p.height = p.startValue = double(s[start]);
        p.endValue = double(s[end]);
        for (size_t i = start + 1; i <= end && i < count; ++i)
            if (double(s[i]) > p.height) {
                p.apex = double(i);
                p.height = double(s[i]);
            }
        p.components = 1;
        return p;
    };
    auto retain = [&](const ScanPeak& c) {
        if (n == 0) {
            peaks[n++] = c;
            return;
        }
        ScanPeak& last = peaks[n - 1];
        if (c.apex - last.apex <= double(merge)) {
            if (c.height > last.height) {
                last.apex = c.apex;
                last.height = c.height;
            }
            last.end = c.end;
            last.endValue = c.endValue;
            last.width = last.end - last.start + 1;
            ++last.components;
        } else if (last.width > double(narrow)) {
            peaks[n++] = c;
        } else {
            last = c;
        }
    };

    int state = 0, prev = 0;
    int64_t flat = 0;
    size_t start = 0;
    for (size_t i = 0; i < count && n < kMaxWindowPeaks;) {
        const int c = cls[i];
        if (i == count - 1) {
            if (state == 3) retain(complete(start, i));
            break;
        }
        bool ends = false;
        if (state == 0) {
            if (c == 1) {
                state = 3;
                start = i;
            }
        } else if (prev == 0) {
            if (c == 0) {
                ends = ++flat >= flatRun;
            } else if (c == 1) {
                ends = true;
            } else {
                flat = 0;
            }
        } else if (prev == 2 && c == 1) {
            ends = true;
            flat = 0;
        }
        prev = c;
        if (ends) {
            state = 0;
            retain(complete(start, i));
            continue;  // the index may open the next peak
        }
        ++i;
    }
    if (n > 0 && peaks[n - 1].width < double(narrow)) --n;

    double bestHeight = 0;
    int bestAt = -1;
    for (int k = 0; k < n; ++k) {
        ScanPeak& p = peaks[k];
        const size_t a = static_cast<size_t>(p.start), b = static_cast<size_t>(p.end);
        int64_t half = 0, tenth = 0;
        for (size_t i = a + 1; i < b && i < count; ++i) {
            if (double(s[i]) >= p.height / 2) ++half;
            if (double(s[i]) >= p.height / 10) ++tenth;
        }
        p.width = double(half) * massStep;
        p.tenthWidth = double(tenth) * massStep;
        p.apex = p.apex * massStep + startMass;
        p.start = p.start * massStep + startMass;
        p.end = p.end * massStep + startMass;
        p.height *= scale;
        p.startValue *= scale;
        p.endValue *= scale;
        // Against the whole-number part of the best so far: a later peak
        // wins a tie.
        if (p.height >= std::trunc(bestHeight)) {
            bestHeight = p.height;
            bestAt = k;
        }
    }
    retained = n;
    if (bestAt >= 0) best = peaks[bestAt];
    return 0;
}

int FindPeaksInWindow(double centre, double width, int64_t reference, std::span<const int64_t> samples,
                      int& retained, ScanPeak& best) {
    retained = 0;
    if (samples.empty()) return -1;
    const double start = centre - width / 2;
    const double step = width / double(samples.size());
    return DetectPeaks(start, step, scaleOf(reference, samples), samples, retained, best);
}

double SampleAtMass(double mass, double centre, double width, int64_t reference, std::span<const int64_t> samples) {
    const size_t count = samples.size();
    // A window of no width, or off the mass axis (a centre or width that is
    // not finite), has no sample at any mass.
    if (count == 0 || !(width > 0) || !std::isfinite(width) || !std::isfinite(centre)) return 0;
    const double low = centre - width / 2;
    if (!(mass >= low && mass <= centre + width / 2)) return 0;
    const double at = std::trunc((mass - low) / (width / double(count)) + 0.5);
    size_t i = at <= 0 ? 0 : static_cast<size_t>(std::min(at, double(count - 1)));
    return double(samples[i]) * scaleOf(reference, samples);
}
