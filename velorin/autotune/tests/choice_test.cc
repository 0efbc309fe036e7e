// The choice of the peak to measure walks only the runs it needs: it must
// choose exactly the record the detector's full list gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "corekit/PeakDetect.h"
#include "instlink/MSIOScanEvent.h"
#include "velorin/autotune/ScanAnalysis.h"
#include "velorin/autotune/testing/Calibrant.h"
#include "platform/testkit/testkit.h"

namespace {

// The choice made on every peak the detector lists (the first
// kMaxScanPeaks of them), as the measurement is specified.
BasePeakChoice reference(const CMSIOScanEvent& scan, float low, float high, bool quiet, double multiplier) {
    BasePeakChoice c;
    const auto words = ProfileWords(scan);
    const double first = scan.GetSILowMass(), span = scan.GetSIHighMass() - first;
    const DWORD count = DWORD(words.size());
    std::vector<CPeakDetect::tagPeak> peaks;
    DWORD most = 0, widest = 0;
    // The pointer is set one word before the data, so index 1 is the first sample. The samples per
    // amu are cut to a whole number: 321 samples over 40 amu give 8.025, passed as 8.
    const CPeakDetect d(0, reinterpret_cast<const DWORD*>(words.data()) - 1, count + 1, count, float(first),
                        float(span), DWORD(double(count) / span), DWORD(scan.GetSIZeroLevelMean()),
                        float(scan.GetSIZeroLevelSDev()), float(multiplier), true);
    d.DetectSignal(peaks, most, widest);
    if (peaks.empty()) return c;
    // Cutting the list can drop the peak that most points at, so its index is then found again
    // among those kept. The strict comparison leaves the first of equally intense peaks chosen.
    if (peaks.size() > kMaxScanPeaks) {
        peaks.resize(kMaxScanPeaks);
        if (most >= kMaxScanPeaks) {
            most = 0;
            for (DWORD i = 1; i < kMaxScanPeaks; ++i)
                if (peaks[i].fApexIntensity > peaks[most].fApexIntensity) most = i;
        }
    }
    CPeakDetect::tagPeak chosen = peaks[most];
    // A window that covers the whole scan skips the search and keeps the most intense peak.
    if (low > float(first) || high < float(scan.GetSIHighMass())) {
        // Only the apex is cleared, so a quiet search that finds nothing returns the most intense
        // peak's masses and widths with an apex of 0.
        chosen.fApexIntensity = 0;
        bool found = false;
        for (const auto& p : peaks) {
            // Ending here relies on the peaks being listed by rising centroid.
            if (p.fCentroidMass > high) break;
            // With >= the later of two equally intense peaks in the window wins.
            if (p.fCentroidMass >= low && p.fApexIntensity >= chosen.fApexIntensity) {
                chosen = p;
                found = true;
            }
        }
        if (!found && !quiet) {
            chosen = peaks[most];
            c.moved = true;
            c.movedTo = chosen.fCentroidMass;
        }
    }
    c.outcome = ScanOutcome::Peak;
    c.record = {chosen.fStartMass, chosen.fEndMass, chosen.fEndMass - chosen.fStartMass,
                chosen.fHalfEndMass - chosen.fHalfStartMass, chosen.fApexIntensity, chosen.fCentroidMass};
    return c;
}

// Peaks every `every` amu (sigma 0.13 amu) on a baseline of 100 with noise
// of +-noise counts, as the instrument's flagged words.
CMSIOScanEvent spectrum(double low, double high, uint32_t perAmu, double every, int noise, uint32_t seed) {
    // The extra sample puts one on both ends: 1950 to 1990 at 8 per amu gives 321 samples, exactly
    // 0.125 amu apart.
    const uint32_t n = uint32_t((high - low) * perAmu) + 1;
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        // The sequence wraps at 32 bits and depends on the seed alone, so each run tests the same
        // spectra.
        seed = seed * 1103515245u + 12345u;
        const double m = low + i * (high - low) / (n - 1);
        // A spacing of 1e9 rounds to a nearest peak at mass 0, so far below 1950 that its height
        // vanishes and only noise is left.
        const double nearest = std::round(m / every) * every;
        // Heights vary from peak to peak between 500 and 50500: at 1960, 725.2 leaves 0.2, which
        // gives 10500.
        const double height = 500.0 + 5.0e4 * std::fmod(nearest * 0.37, 1.0);
        const double d = m - nearest;
        v[i] = uint32_t(100.0 + double((seed >> 16) % uint32_t(2 * noise + 1)) - noise +
                        height * std::exp(-d * d / (2 * 0.13 * 0.13)));
    }
    CMSIOScanEvent scan(0);
    calibrant::UploadProfile(scan, low, high, v, 100, 10);
    return scan;
}

// Compares bytes, so a float that differs in its last bit fails.
bool same(const BasePeakRecord& a, const BasePeakRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(PeakChoice, TheRunsWalkedGiveTheDetectorsRecord) {
    zx::test::TempRoot root;  // the settings and logs it touches
    struct Scan {
        const char* what;
        CMSIOScanEvent scan;
    } scans[] = {
        {"dense noisy, 2000 amu", spectrum(0, 2000, 64, 1, 24, 7)},
        {"sparse, 2000 amu", spectrum(0, 2000, 64, 10, 4, 1)},
        {"tune window", spectrum(1950, 1990, 8, 1, 24, 3)},
        {"noise only", spectrum(1950, 1990, 8, 1e9, 30, 5)},
    };
    // The first two windows cover every scan here and take the path without a search. 1200 to 1100
    // is reversed and can hold no peak, so it forces the move to the most intense one.
    struct Window {
        float low, high;
        bool quiet;
    } windows[] = {
        {0, 2000, false},      {-10, 3000, false},  {1961.6f, 1981.6f, false}, {1961.6f, 1981.6f, true},
        {500.2f, 510.9f, false}, {3.0f, 3.1f, false}, {1989.0f, 1989.05f, true}, {1200, 1100, false},
        {1950, 1960, false},
    };
    // The plain pass, and the vector one where the processor has it.
    for (bool vector : {false, true}) {
        AllowVectorScanWalk(vector);
        // One scratch serves all scans and windows of a pass, so anything left from a larger scan
        // that changed a later choice would show up as a mismatch.
        BasePeakScratch scratch;
        for (const Scan& s : scans)
            for (const Window& w : windows) {
                const BasePeakChoice want = reference(s.scan, w.low, w.high, w.quiet, 2);
                const BasePeakChoice got = ChooseBasePeak(s.scan, w.low, w.high, w.quiet, 2, scratch);
 const std::string what = std::string(vector ? "vector " : "plain ") + s.what + " [" + std::to_string(w.low) + ", " +
                                         std::to_string(w.high) + "]" + (w.quiet ? " quiet" : "");
                ASSERT_EQ(got.outcome, want.outcome) << what;
                EXPECT_TRUE(same(got.record, want.record)) << what << ": " << got.record.centroid << " "
                                                           << want.record.centroid;
                EXPECT_EQ(got.moved, want.moved) << what;
                EXPECT_EQ(got.movedTo, want.movedTo) << what;
            }
    }
    // The switch outlives this test, so the vector walk is allowed again for whatever runs next in
    // the process.
    AllowVectorScanWalk(true);
}
