/*
 * Checks a detector that cuts a spectrum into runs of samples at or above a signal threshold and
 * fills one record per run with its borders, apex, centroid, sums and widths. Small spectra have
 * their results worked out by hand, while long generated ones are compared with a plain scan in
 * double precision. Detection is then compared with itself: short runs against the full analysis,
 * and wider instruction sets against the base one, byte for byte. Generated spectra use fixed
 * seeds, so a failing run number comes back on the next start. The remaining tests cover the
 * static helpers for line fitting and the incomplete gamma function, including the inputs they
 * refuse.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "corekit/PeakDetect.h"
#include "corekit/PeakDetectScan.h"
#include "platform/testkit/testkit.h"

namespace {

using Peak = CPeakDetect::tagPeak;

// Baseline 100, noise 10, multiplier 2: signal threshold 120.
CPeakDetect detector(const std::vector<DWORD>& s, float startMass = 0.0f, float range = 0.0f)
{
    // A range of 0 stands for the sample count, so with the default start mass of 0 a mass equals
    // its index. Tests that pass their own range get a step of range / count, for example 2.5 / 5
    // = 0.5.
    if (range == 0.0f)
        range = float(s.size());   // mass step 1
    // Several callers pass a braced list, whose temporary vector is gone once the statement ends.
    // The detector must therefore hold its own copy of the samples and not this pointer.
    return CPeakDetect(0, s.data(), DWORD(s.size()), DWORD(s.size()), startMass, range, 1, 100, 10.0f,
                       2.0f, false);
}

TEST(PeakDetectConstruction, SampleCountAndBufferLength)
{
    const std::vector<DWORD> words(8, 100);
    // Five samples are the fewest accepted. Packed input carries one leading word that is no
    // sample, so 5 samples need 6 words, and a buffer of 8 words holds at most 7.
    struct Case {
        const char* what;
        DWORD bufferWords, count;
        bool packed, throws;
    } cases[] = {
        {"four samples", 8, 4, false, true},
        {"five samples", 8, 5, false, false},
        {"unpacked, buffer shorter than the count", 5, 6, false, true},
        {"packed needs count + 1 words", 5, 5, true, true},
        {"packed with count + 1 words", 6, 5, true, false},
        {"packed, whole buffer", 8, 7, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The construction sits in a lambda so that the throwing and the accepting branch below
        // run exactly the same call.
        auto make = [&] {
            CPeakDetect p(0, words.data(), c.bufferWords, c.count, 0, 10, 1, 100, 10, 2, c.packed);
        };
        if (c.throws)
            EXPECT_THROW(make(), CPeakDetect::NotEnoughSamplesException);
        else
            EXPECT_NO_THROW(make());
    }
    EXPECT_THROW(CPeakDetect(0, nullptr, 10, 10, 0, 10, 1, 100, 10, 2, false),
                 CPeakDetect::NotEnoughSamplesException);
}

// The derivative threshold is noise times multiplier cut to an integer, and the signal threshold
// adds the baseline: 2.5 * 3 = 7.5 gives 7 and 107. A negative, NaN or infinite product counts as
// 0, which leaves the baseline alone as signal threshold. A finite product that is too large
// saturates instead: 1e30 * 1e3 still fits a float but not 32 bits. The sum saturates on its own
// as well, since 0xFFFFFFF0 has room for 15 more and not for 20.
TEST(PeakDetectConstruction, ThresholdsFromNoise)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        DWORD baseline;
        float noise, multiplier;
        DWORD derivative, signal;
    } cases[] = {
        {"plain", 100, 10.0f, 2.0f, 20, 120},
        {"truncated toward zero", 100, 2.5f, 3.0f, 7, 107},
        {"negative noise", 100, -10.0f, 2.0f, 0, 100},
        {"negative multiplier", 100, 10.0f, -2.0f, 0, 100},
        {"NaN noise", 100, nan, 2.0f, 0, 100},
        {"infinite multiplier", 100, 10.0f, inf, 0, 100},
        {"product beyond 32 bits saturates", 100, 1e30f, 1e3f, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"baseline + threshold saturates", 0xFFFFFFF0u, 10.0f, 2.0f, 20, 0xFFFFFFFFu},
    };
    // Five samples satisfy the constructor; their values have no part in the thresholds.
    const std::vector<DWORD> s(5, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPeakDetect p(0, s.data(), 5, 5, 0, 5, 1, c.baseline, c.noise, c.multiplier, false);
        EXPECT_EQ(p.GetDerivativeThreshold(), c.derivative);
        EXPECT_EQ(p.GetSignalThreshold(), c.signal);
    }
}

// The hand-computed part of a record, in sample indices; the end index is inclusive.
struct Expected {
    float start, end, apex, centroid;
};

// mostIntense and widest are positions in the list of peaks, not sample indices, and both are 0
// when no peak is found. Centroids weight each index by its whole intensity, without subtracting
// the baseline: samples 200 and 400 at indices 1 and 2 give (200 + 800) / 600 = 1.667. For 130,
// 140, 150 at 2 to 4 the result is 1280 / 420, written in the table as 3 + 20 / 420.
TEST(PeakDetectSignal, SmallSpectra)
{
    struct Case {
        const char* what;
        std::vector<DWORD> samples;
        std::vector<Expected> peaks;
        DWORD mostIntense, widest;
    } cases[] = {
        {"at the threshold belongs, below does not", {100, 120, 100, 119, 100}, {{1, 1, 1, 1}}, 0, 0},
        {"one-sample peak: centroid on the sample", {100, 100, 500, 100, 100}, {{2, 2, 2, 2}}, 0, 0},
        {"intensity-weighted mean", {100, 200, 400, 100, 100}, {{1, 2, 2, 1.0f + 400.0f / 600.0f}}, 0, 0},
        {"tie for the apex names the earlier peak", {100, 300, 100, 300, 100, 100},
         {{1, 1, 1, 1}, {3, 3, 3, 3}}, 0, 0},
        {"first apex of equal samples within a peak", {100, 300, 300, 100, 100}, {{1, 2, 1, 1.5f}}, 0, 0},
        {"run open at the end of the spectrum", {100, 100, 130, 140, 150}, {{2, 4, 4, 3.0f + 20.0f / 420.0f}}, 0, 0},
        {"peak at sample 0", {200, 200, 100, 100, 100}, {{0, 1, 0, 0.5f}}, 0, 0},
        {"most intense and widest differ", {100, 900, 100, 150, 150, 150, 100},
         {{1, 1, 1, 1}, {3, 5, 3, 4}}, 0, 1},
        {"nothing above the threshold", {100, 119, 0, 119, 100}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPeakDetect p = detector(c.samples);
        std::vector<Peak> peaks(3);   // emptied by the call
        // 99 is no valid answer for any case, so the expected 0 shows that the call wrote both
        // values, even with no peaks.
        DWORD most = 99, widest = 99;
        ASSERT_EQ(p.DetectSignal(peaks, most, widest), c.peaks.size());
        // The size has to be asserted before the loop, which indexes both lists by the same k.
        ASSERT_EQ(peaks.size(), c.peaks.size());
        EXPECT_EQ(most, c.mostIntense);
        EXPECT_EQ(widest, c.widest);
        for (size_t k = 0; k < peaks.size(); ++k) {
            const Peak& r = peaks[k];
            const Expected& e = c.peaks[k];
            EXPECT_EQ(r.fStartIndex, e.start);
            EXPECT_EQ(r.fEndIndex, e.end);
            EXPECT_EQ(r.fApexIndex, e.apex);
            EXPECT_FLOAT_EQ(r.fCentroidIndex, e.centroid);
            EXPECT_GE(r.fCentroidIndex, r.fStartIndex);
            EXPECT_LE(r.fCentroidIndex, r.fEndIndex);
            // Both borders belong to the run, hence the + 1: a run from 3 to 5 has 3 points.
            EXPECT_EQ(r.fPointCount, e.end - e.start + 1);
            EXPECT_FLOAT_EQ(r.fArea, r.fSum * 0.02986f);
            EXPECT_FLOAT_EQ(r.fApexIntensity, float(c.samples[size_t(e.apex)]));
        }
    }
}

// Widths are measured on the samples strictly between the two borders. A run of one sample has
// none, so the start indices stay at -1 and the count at 0, while area, masses and running sum are
// still filled in. The mass of index 2 is 50 + 2 * 0.5 = 51.
TEST(PeakDetectSignal, OneSamplePeakRecord)
{
    CPeakDetect p = detector({100, 100, 500, 100, 100}, 50.0f, 2.5f);   // mass step 0.5
    std::vector<Peak> peaks;
    DWORD most, widest;
    ASSERT_EQ(p.DetectSignal(peaks, most, widest), 1u);
    const Peak& r = peaks[0];
    EXPECT_EQ(r.fHalfStartIndex, -1.0f);
    EXPECT_EQ(r.fTenthStartIndex, -1.0f);
    EXPECT_EQ(r.fTenthCount, 0.0f);
    EXPECT_FLOAT_EQ(r.fArea, 500 * 0.02986f);
    EXPECT_FLOAT_EQ(r.fCentroidMass, 51.0f);
    EXPECT_FLOAT_EQ(r.fApexMass, 51.0f);
    EXPECT_FLOAT_EQ(r.fRunningSum, 500.0f);
}

TEST(PeakDetectSignal, WidthsAndTenthHeightCentroid)
{
    // Interior samples 1..4 of the run 0..5; apex 5000: half level 2500,
    // tenth level 500. The sample of 200 breaks the tenth-height samples; the
    // centroid is their intensity-weighted mean index all the same.
    CPeakDetect p = detector({130, 600, 5000, 200, 600, 130}, 10.0f, 3.0f);   // step 0.5
    std::vector<Peak> peaks;
    DWORD most, widest;
    ASSERT_EQ(p.DetectSignal(peaks, most, widest), 1u);
    const Peak& r = peaks[0];
    // The end index is the start plus the number of samples that reach the level, not the last
    // such sample. Only sample 2 reaches 2500, so the end is 2 + 1 = 3 and the width in mass is
    // one step of 0.5.
    EXPECT_EQ(r.fHalfStartIndex, 2.0f);
    EXPECT_EQ(r.fHalfEndIndex, 3.0f);
    EXPECT_FLOAT_EQ(r.fHalfEndMass - r.fHalfStartMass, 0.5f);
    // Samples 1, 2 and 4 reach 500, so the count is 3 and the end is 1 + 3 = 4. Counting to one
    // past the last of them would give 5, because the gap at sample 3 is not counted.
    EXPECT_EQ(r.fTenthStartIndex, 1.0f);
    EXPECT_EQ(r.fTenthCount, 3.0f);
    EXPECT_EQ(r.fTenthEndIndex, 4.0f);
    EXPECT_FLOAT_EQ(r.fTenthSum, 6200.0f);
    // The running sum adds up the partial sums after each sample that reaches the level: 600, then
    // 5600, then 6200, 12400 together.
    EXPECT_FLOAT_EQ(r.fTenthRunningSum, 600.0f + 5600.0f + 6200.0f);
    EXPECT_FLOAT_EQ(r.fTenthCentroidIndex, (1 * 600.0f + 2 * 5000.0f + 4 * 600.0f) / 6200.0f);
    EXPECT_FLOAT_EQ(r.fTenthCentroidMass, 10.0f + 0.5f * r.fTenthCentroidIndex);
    EXPECT_FLOAT_EQ(r.fSum, 6660.0f);
}

TEST(PeakDetectSignal, PackedWords)
{
    // Word 0 is not a sample; flag bits 28 to 31 are not intensity.
    const std::vector<DWORD> words = {0xFFFFFFFFu, 0x80000064u, 0xF0000064u, 0x900001F4u,
                                      0x8000012Cu, 0xA0000064u, 0x80000064u};
    // The buffer length of 7 includes the leading word, and the count of 6 does not. Masking the
    // flags turns 0x900001F4 into 0x1F4 = 500; had the flags stayed in, every sample would lie
    // above the threshold and form one run.
    CPeakDetect p(0, words.data(), DWORD(words.size()), 6, 0, 6, 1, 100, 10, 2, true);
    const std::vector<DWORD> expected = {100, 100, 500, 300, 100, 100};
    EXPECT_EQ(std::vector<DWORD>(p.GetSamples(), p.GetSamples() + 6), expected);
    std::vector<Peak> peaks;
    DWORD most, widest;
    ASSERT_EQ(p.DetectSignal(peaks, most, widest), 1u);
    EXPECT_EQ(peaks[0].fStartIndex, 2.0f);
    EXPECT_EQ(peaks[0].fEndIndex, 3.0f);
    EXPECT_EQ(peaks[0].fApexIntensity, 500.0f);
}

// The record of the run [start, end] computed the plain way, in double.
Peak plainRecord(const std::vector<DWORD>& s, size_t start, size_t end)
{
    // Zeroing matters here, because fHalfEndIndex and fTenthCount are used as counters below.
    // Masses, area, point count and apex intensity are not computed and stay 0, so they must not
    // be compared against this record.
    Peak r{};
    double sum = 0, byIndex = 0, running = 0, partial = 0;
    size_t apex = start;
    for (size_t j = start; j <= end; ++j) {
        sum += s[j];
        byIndex += double(j) * s[j];
        partial += s[j];
        running += partial;
        // The strict comparison keeps the first of several equal highest samples, the same rule
        // the small spectra expect.
        if (s[j] > s[apex])
            apex = j;
    }
    r.fStartIndex = float(start);
    r.fEndIndex = float(end);
    r.fApexIndex = float(apex);
    r.fCentroidIndex = float(byIndex / sum);
    r.fSum = float(sum);
    r.fRunningSum = float(running);
    // The levels are cut to integers before samples are compared with them: an apex of 301 gives
    // 150 and 30, so a sample of exactly 150 counts for the half width.
    const DWORD half = DWORD(s[apex] * 0.5), tenth = DWORD(s[apex] / 10.0);
    double tSum = 0, tByIndex = 0, tRunning = 0;
    r.fHalfStartIndex = r.fTenthStartIndex = -1;
    // The border samples are left out; a run of one or two samples never enters this loop.
    for (size_t j = start + 1; j < end; ++j) {
        if (s[j] >= half) {
            if (r.fHalfStartIndex < 0)
                r.fHalfStartIndex = float(j);
            // Holds a plain count until the start index is added after the loop. With no sample at
            // the level this becomes 0 + -1 = -1, the same as the start.
            r.fHalfEndIndex += 1;
        }
        if (s[j] >= tenth) {
            if (r.fTenthStartIndex < 0)
                r.fTenthStartIndex = float(j);
            r.fTenthCount += 1;
            tSum += s[j];
            tByIndex += double(j) * s[j];
            tRunning += tSum;
        }
    }
    r.fHalfEndIndex += r.fHalfStartIndex;
    r.fTenthEndIndex = r.fTenthStartIndex + r.fTenthCount;
    r.fTenthSum = float(tSum);
    r.fTenthRunningSum = float(tRunning);
    // With no sample at a tenth of the height there is nothing to divide by, and the centroid is
    // defined as 0.
    r.fTenthCentroidIndex = tSum > 0 ? float(tByIndex / tSum) : 0.0f;
    return r;
}

// Compares the fields that plainRecord fills, so a field added there needs a line here too.
// Indices and counts must match exactly, and sums to within a few float steps. The 1e-3 on
// centroids is slack only at low indices: from 16384 up neighbouring floats lie about 0.002 or
// more apart, so there the two values have to be the same float.
void expectSameRecord(const Peak& got, const Peak& want)
{
    EXPECT_EQ(got.fStartIndex, want.fStartIndex);
    EXPECT_EQ(got.fEndIndex, want.fEndIndex);
    EXPECT_EQ(got.fApexIndex, want.fApexIndex);
    EXPECT_NEAR(got.fCentroidIndex, want.fCentroidIndex, 1e-3);
    EXPECT_FLOAT_EQ(got.fSum, want.fSum);
    EXPECT_FLOAT_EQ(got.fRunningSum, want.fRunningSum);
    EXPECT_EQ(got.fHalfStartIndex, want.fHalfStartIndex);
    EXPECT_EQ(got.fHalfEndIndex, want.fHalfEndIndex);
    EXPECT_EQ(got.fTenthStartIndex, want.fTenthStartIndex);
    EXPECT_EQ(got.fTenthEndIndex, want.fTenthEndIndex);
    EXPECT_EQ(got.fTenthCount, want.fTenthCount);
    EXPECT_FLOAT_EQ(got.fTenthSum, want.fTenthSum);
    EXPECT_FLOAT_EQ(got.fTenthRunningSum, want.fTenthRunningSum);
    EXPECT_NEAR(got.fTenthCentroidIndex, want.fTenthCentroidIndex, 1e-3);
}

TEST(PeakDetectSignal, LongSpectraMatchAPlainScan)
{
    // Runs of every length with dips inside them, long stretches of baseline
    // between them, a run reaching the last sample; and a run longer than
    // 2^16 samples of intensities near the top of the 32-bit range, whole and
    // with dips.
    std::vector<DWORD> s(5000, 100);
    uint32_t seed = 12345;
    for (size_t i = 0; i < s.size();) {
        seed = seed * 1103515245u + 12345u;
        // The gap can be 0, which joins two runs into one. That is why the expected runs are found
        // again from the finished samples below and not noted down here.
        const size_t gap = (seed >> 16) % 70, len = 1 + (seed >> 8) % 90;
        i += gap;
        // The gap may already have carried i past the end, so the bound is tested before each
        // write. The smallest value written is 120, exactly the threshold, so a stretch is not
        // split by its own samples.
        for (size_t k = 0; k < len && i < s.size(); ++k, ++i)
            s[i] = 120 + DWORD((seed >> (k % 16)) % 5000) * DWORD(1 + k % 3);
    }
    s.back() = 500;
    std::vector<DWORD> huge(70100, 100);
    // The largest value is 0xF0000000 + 999 * 0x10000 = 0xF3E70000, still within 32 bits. Over
    // 70000 samples the running sum comes to about 9.9e18, more than a signed 64-bit integer can
    // hold but within an unsigned one.
    for (size_t j = 50; j < 70050; ++j)
        huge[j] = 0xF0000000u + DWORD(j % 1000) * 0x10000u;
    // The same with dips below a tenth of the height: the samples at a
    // tenth are no longer one stretch.
    std::vector<DWORD> dipped = huge;
    // The dips start just inside the run and stay clear of its last sample. At 1000 they are above
    // the threshold, so the run remains whole, yet far below a tenth of an apex near 4.1e9.
    for (size_t j = 51; j < 70049; j += 997)
        dipped[j] = 1000;

    for (const std::vector<DWORD>* spectrum : {&s, &huge, &dipped}) {
        const std::vector<DWORD>& v = *spectrum;
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t i = 0; i < v.size(); ++i) {
            // A run starts where the sample before it is below 120 or missing, and ends where the
            // next one is. A single sample meets both conditions in the same pass, so the start
            // has to be pushed first for back() to refer to it.
            if (v[i] >= 120 && (i == 0 || v[i - 1] < 120))
                runs.push_back({i, 0});
            if (v[i] >= 120 && (i + 1 == v.size() || v[i + 1] < 120))
                runs.back().second = i;
        }
        CPeakDetect p = detector(v);
        std::vector<Peak> peaks;
        DWORD most, widest;
        ASSERT_EQ(p.DetectSignal(peaks, most, widest), runs.size());
        for (size_t k = 0; k < peaks.size(); ++k) {
            SCOPED_TRACE(k);
            expectSameRecord(peaks[k], plainRecord(v, runs[k].first, runs[k].second));
            // One wrong record usually means many more, so the test ends at the first instead of
            // printing thousands of lines.
            if (HasFailure())
                return;
        }
    }
}

// Noise that crosses the threshold again and again makes runs of one and two
// samples between the peaks; detection writes their records by a shorter way,
// which must give every field, bit for bit, as the full analysis of the same
// run does (masses included, on a scale that is not the index).
TEST(PeakDetectSignal, ShortRunsOfNoisyDenseSpectraAsTheFullAnalysis)
{
    std::vector<DWORD> s(20000);
    uint32_t seed = 7;
    for (size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        // One bell every 64 samples, with d from -32 to 31. Far from its middle the bell adds
        // almost nothing and the noise of 76 to 124 reaches 120 only now and then, which makes the
        // short runs.
        const double d = double(i % 64) - 32.0;
        s[i] = DWORD(76 + (seed >> 16) % 49 + 3000.0 * std::exp(-d * d / 100.0));
    }
    s[0] = s[1] = 130;   // runs at both ends
    s.back() = 125;
    // The mass step is 312.5 / 20000 = 1/64 from a start of 50, so a mass mistaken for an index
    // shows up.
    const CPeakDetect p = detector(s, 50.0f, 312.5f);
    std::vector<Peak> peaks;
    DWORD most, widest;
    // The spectrum has about 312 bells, so more than 500 runs can only come about with noise runs
    // among them.
    ASSERT_GT(p.DetectSignal(peaks, most, widest), 500u);
    size_t shortRuns = 0;
    for (size_t k = 0; k < peaks.size(); ++k) {
        // Only the borders are handed over; AnalysePeak has to derive the rest from the detector's
        // samples. Starting from zeros keeps leftovers out of the byte comparison.
        Peak full{};
        full.fStartIndex = peaks[k].fStartIndex;
        full.fEndIndex = peaks[k].fEndIndex;
        ASSERT_TRUE(p.AnalysePeak(full));
        shortRuns += peaks[k].fPointCount <= 2.0f;
        ASSERT_EQ(std::memcmp(&full, &peaks[k], sizeof full), 0) << "run " << k << " at " << full.fStartIndex;
    }
    // Guards the test itself: without enough runs of one or two samples the comparison would say
    // little about the shorter way.
    EXPECT_GT(shortRuns, 100u);
}

TEST(PeakDetectSignal, CopiesOwnTheirSamples)
{
    std::vector<DWORD> s = {100, 100, 500, 100, 100};
    CPeakDetect a = detector(s);
    s[2] = 100;   // the caller's buffer may change
    // A copy must own a separate buffer. The inner copy is destroyed at once, and if it shared its
    // samples with the original, the last call on a would read freed memory.
    CPeakDetect b = a;
    { CPeakDetect c = a; }
    std::vector<Peak> peaks;
    DWORD most, widest;
    EXPECT_EQ(b.DetectSignal(peaks, most, widest), 1u);
    EXPECT_EQ(a.DetectSignal(peaks, most, widest), 1u);
}

TEST(PeakDetectSignal, AnalysePeakRefusesIndicesOutsideTheSamples)
{
    CPeakDetect p = detector({100, 200, 300, 200, 100});
    // With five samples the valid indices are 0 to 4, so an end of 5 is one too far. Borders come
    // as floats and must also be whole numbers in ascending order; NaN is refused too.
    struct Case {
        float start, end;
        bool ok;
    } cases[] = {{1, 3, true}, {3, 1, false}, {-1, 2, false}, {1, 5, false}, {0.5f, 2, false},
                 {std::numeric_limits<float>::quiet_NaN(), 2, false}};
    for (const Case& c : cases) {
        Peak r{};
        r.fStartIndex = c.start;
        r.fEndIndex = c.end;
        // Both calls get the same record, so a refusal by either must leave the apex at the 0 it
        // was initialised with.
        EXPECT_EQ(p.PeakWidths(r), c.ok) << c.start << ".." << c.end;
        EXPECT_EQ(p.AnalysePeak(r), c.ok) << c.start << ".." << c.end;
        if (c.ok) {
            EXPECT_EQ(r.fApexIndex, 2.0f);
            EXPECT_FLOAT_EQ(r.fCentroidIndex, 2.0f);
        } else {
            EXPECT_EQ(r.fApexIndex, 0.0f);
        }
    }
}

// Runs of every length that detection treats apart (1, 2, up to 64, up to
// 128, longer), their borders anywhere within blocks of 64 samples: bell
// shapes from the threshold up to 120 + scale, every third with a sample below
// a tenth of its height inside, every fifth with two equal highest samples
// past its middle; then a stretch where the samples cross the threshold at
// every one. n samples, the first and the last in runs.
std::vector<DWORD> runsOfEveryLength(size_t n, double scale, uint32_t seed)
{
    // Mostly lengths at or next to multiples of 16, 32 and 64, where code working in blocks goes
    // over to its remainder.
    static const size_t lengths[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 66, 100, 127, 128, 129, 130, 200, 300};
    std::vector<DWORD> s(n, 100);
    size_t i = 0, r = 0;
    while (i < n) {
        seed = seed * 1103515245u + 12345u;
        // The last run is cut to what is left, so no write passes the end whatever n is.
        const size_t len = std::min(lengths[(seed >> 8) % std::size(lengths)], n - i);
        double top = 0;
        for (size_t k = 0; k < len; ++k) {
            // Spreads the samples evenly between -1 and 1 without touching either: one sample
            // gives 0, the top of the bell, and three give -0.5, 0 and 0.5.
            const double x = 2.0 * double(k + 1) / double(len + 1) - 1.0;
            // A factor of 1/7 to 7/7 roughens the bell, so the apex is not always in the middle.
            // The 120 added first keeps each sample in the run.
            s[i + k] = 120 + DWORD(scale * (1.0 - x * x) * double(1 + (seed >> (k % 20)) % 7) / 7.0);
            top = std::max(top, double(s[i + k]));
        }
        // 121 is just above the threshold: the sample interrupts the stretch at a tenth of the
        // height without splitting the run.
        if (r % 3 == 1 && len >= 5)
            s[i + len / 3] = 121;
        // Both samples exceed the highest one so far by 7 and equal each other, so the apex must
        // be the first of the two. For a length of 6 they land on offsets 4 and 5, the last sample
        // of the run.
        if (r % 5 == 2 && len >= 6)
            s[i + len / 2 + 1] = s[i + len / 2 + 2] = DWORD(top) + 7;
        ++r;
        // At least one baseline sample is left between runs, so that neighbours cannot merge and
        // change the chosen lengths.
        i += len + 1 + (seed >> 20) % 70;
    }
    for (size_t k = n / 2; k < n / 2 + 130 && k + 1 < n; ++k)
        s[k] = k % 2 ? 121 : 100;
    s.front() = s.back() = 500;
    return s;
}

// Detection takes the widest instruction set the processor has; the passes
// written for every set must give the same records, bit for bit.
TEST(PeakDetectSignal, EveryInstructionSetGivesTheSameRecords)
{
    using zx::peakscan::DetectionIsa;
    // The limit outlives the detector it was set for. A failed ASSERT returns from the middle of
    // the test, and this destructor lifts the limit on that path too, so later tests are not held
    // to a narrower set.
    struct Restore {
        ~Restore() { zx::peakscan::limitDetectionIsa(DetectionIsa::Avx512); }
    } restore;
    // A run longer than 2^16 samples, below and above 2^20.
    std::vector<DWORD> longRun(70100, 100), longWide(70100, 100);
    for (size_t j = 50; j < 70050; ++j) {
        // The highest value is 130 + 996 * 50 + 1000 = 50930, below 2^20. Times 4096 it is about
        // 2.1e8, above 2^20 and still well within 32 bits.
        longRun[j] = 130 + DWORD(j % 997) * 50 + (j % 1499 == 0 ? 0 : 1000);
        longWide[j] = longRun[j] * 4096;
    }
    struct Case {
        const char* what;
        std::vector<DWORD> samples;
    } cases[] = {
        {"samples below 2^20, not a whole number of blocks", runsOfEveryLength(20000 + 37, 5.0e4, 3)},
        {"samples from 2^20 up", runsOfEveryLength(20000 + 5, 3.0e8, 11)},
        {"a run longer than 2^16 samples", longRun},
        {"a run longer than 2^16 samples from 2^20 up", longWide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CPeakDetect p = detector(c.samples, 50.0f, 312.5f);
        std::vector<Peak> want, got;
        DWORD wantMost = 0, wantWidest = 0, most = 0, widest = 0;
        // The records of the base set are the reference, so they have to be made before the limit
        // is raised.
        zx::peakscan::limitDetectionIsa(DetectionIsa::Base);
        p.DetectSignal(want, wantMost, wantWidest);
        ASSERT_GT(want.size(), 0u);
        for (const DetectionIsa isa : {DetectionIsa::Avx2, DetectionIsa::Avx512}) {
            SCOPED_TRACE(int(isa));
            zx::peakscan::limitDetectionIsa(isa);
            ASSERT_EQ(p.DetectSignal(got, most, widest), want.size());
            EXPECT_EQ(most, wantMost);
            EXPECT_EQ(widest, wantWidest);
            for (size_t k = 0; k < want.size(); ++k)
                ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(Peak)), 0)
                    << "run " << k << " at " << want[k].fStartIndex << ".." << want[k].fEndIndex;
        }
        // A vector the caller reuses holds the records of an earlier scan,
        // more or fewer than this one has: every one is written over whole.
        for (const size_t held : {want.size() / 2, want.size() + 50}) {
            // Runs under the last limit set in the loop above, Avx512. One vector is too small and
            // has to grow, the other is 50 records too long and has to shrink.
            std::vector<Peak> reused(held);
            // The pattern 0xA5 makes a byte that detection fails to write show up as a difference,
            // which zeros might hide.
            for (Peak& r : reused)
                std::memset(static_cast<void*>(&r), 0xA5, sizeof r);
            ASSERT_EQ(p.DetectSignal(reused, most, widest), want.size());
            EXPECT_EQ(std::memcmp(reused.data(), want.data(), want.size() * sizeof(Peak)), 0) << held;
        }
    }
}

// ---------------------------------------------------------------------------

const float kX[5] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f};
const float kY[5] = {14261, 14281, 14300, 14321, 14343};
const float kSig[5] = {0.1f, 0.05f, 0.11f, 0.15f, 0.1f};

TEST(LinearFit, WorkedExample)
{
    float a, b, sa, sb, chi2, q;
    ASSERT_TRUE(CPeakDetect::LinearFit(kX, kY, kSig, 5, true, a, b, sa, sb, chi2, q));
    EXPECT_NEAR(a, 14178.807, 0.05);
    EXPECT_NEAR(b, 81.709, 0.03);
    EXPECT_NEAR(sa, 0.17247, 1e-4);
    EXPECT_NEAR(sb, 0.12225, 1e-4);
    EXPECT_NEAR(chi2, 268.29, 1.0);
    EXPECT_LT(q, 1e-30f);   // Q(1.5, 134) is far below float resolution

    ASSERT_TRUE(CPeakDetect::LinearFit(kX, kY, nullptr, 5, false, a, b, sa, sb, chi2, q));
    EXPECT_NEAR(a, 14178.8, 0.02);
    EXPECT_NEAR(b, 81.6, 0.01);
    EXPECT_EQ(q, 1.0f);
    EXPECT_NEAR(chi2, 3.2, 0.05);
    EXPECT_NEAR(sa, 2.0133, 2e-3);
    EXPECT_NEAR(sb, 1.3064, 2e-3);
}

// A refused fit returns false and sets all six results to 0; they start at 1 here so that this can
// be seen. Fewer than three points leave no degree of freedom, equal x values give no slope, and a
// weight needs a sigma above 0.
TEST(LinearFit, RefusesWhatItCannotFit)
{
    const float same[3] = {2, 2, 2};
    const float zeroSig[3] = {0.1f, 0.0f, 0.1f};
    const float negSig[3] = {0.1f, -0.1f, 0.1f};
    struct Case {
        const char* what;
        const float *x, *y, *sig;
        int n;
        bool weighted;
    } cases[] = {
        {"two points", kX, kY, nullptr, 2, false},
        {"two points, weighted", kX, kY, kSig, 2, true},
        {"no points", kX, kY, nullptr, 0, false},
        {"negative count", kX, kY, nullptr, -3, false},
        {"x does not vary", same, kY, nullptr, 3, false},
        {"x does not vary, weighted", same, kY, kSig, 3, true},
        {"zero sigma", kX, kY, zeroSig, 3, true},
        {"negative sigma", kX, kY, negSig, 3, true},
        {"no sigmas", kX, kY, nullptr, 3, true},
        {"no x", nullptr, kY, nullptr, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float a = 1, b = 1, sa = 1, sb = 1, chi2 = 1, q = 1;
        EXPECT_FALSE(CPeakDetect::LinearFit(c.x, c.y, c.sig, c.n, c.weighted, a, b, sa, sb, chi2, q));
        EXPECT_EQ(a, 0.0f);
        EXPECT_EQ(b, 0.0f);
        EXPECT_EQ(sa, 0.0f);
        EXPECT_EQ(sb, 0.0f);
        EXPECT_EQ(chi2, 0.0f);
        EXPECT_EQ(q, 0.0f);
    }
    // Three points are enough; unweighted q is 1.
    float a, b, sa, sb, chi2, q;
    EXPECT_TRUE(CPeakDetect::LinearFit(kX, kY, nullptr, 3, false, a, b, sa, sb, chi2, q));
    EXPECT_EQ(q, 1.0f);
}

TEST(LinearFit, TestLinearFitAppendsToTheErrorLogFile)
{
    zx::test::TempRoot root;  // the settings and logs it touches
    zx::test::TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The log is written to the current directory, so the test moves into a temporary one first.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    CPeakDetect::TestLinearFit();
    CPeakDetect::TestLinearFit();
    const std::string text = zx::test::readFile(dir.path() + "/ZorvexError.log");
    // Going back comes before the checks and before dir is destroyed, so later tests do not run in
    // a directory that no longer exists.
    ASSERT_EQ(chdir(previous), 0);
    // Position 0 means the log starts with the fit. A slope of 81.7 and a sigma of 0.17 belong to
    // the weighted fit; the unweighted one would give 81.6 and 2.01.
    EXPECT_EQ(text.find("a = 14178.8"), 0u) << text;
    EXPECT_NE(text.find(", b = 81.7"), std::string::npos) << text;
    EXPECT_NE(text.find("\n Sigma a = 0.17"), std::string::npos) << text;
    EXPECT_NE(text.find("Q = 0.000000, "), std::string::npos) << text;
    // Searching from position 10 skips the first entry, so a hit can only come from the second
    // call.
    EXPECT_NE(text.find("a = 14178.8", 10), std::string::npos) << "appended a second time";
}

TEST(GammaQ, KnownValues)
{
    // 1.99 and 2.0 lie close around a + 1 for a = 1, the customary point for changing from the
    // series to the continued fraction.
    for (float x : {0.0f, 1e-3f, 0.1f, 0.5f, 1.0f, 1.5f, 1.99f, 2.0f, 2.5f, 5.0f, 10.0f, 20.0f, 50.0f}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(CPeakDetect::GammaQ(1.0f, x), std::exp(-double(x)), 1e-7);
        // Q(1/2, x) = erfc(sqrt x); Q(3, x) = e^-x (1 + x + x^2/2).
        EXPECT_NEAR(CPeakDetect::GammaQ(0.5f, x), std::erfc(std::sqrt(double(x))), 2e-7);
        const double q3 = std::exp(-double(x)) * (1 + x + double(x) * x / 2);
        // The tolerance is relative down to 1e-3 and fixed at 3e-10 below that; at x = 50 the
        // value itself is too small for a relative demand in float.
        EXPECT_NEAR(CPeakDetect::GammaQ(3.0f, x), q3, 3e-7 * std::max(q3, 1e-3));
    }
    EXPECT_NEAR(CPeakDetect::GamLn(0.5f), std::lgamma(0.5), 1e-6);
    EXPECT_NEAR(CPeakDetect::GamLn(1.0f), 0.0, 1e-6);
    EXPECT_NEAR(CPeakDetect::GamLn(10.0f), std::lgamma(10.0), 1e-5);
    // The value is about 361, where floats lie 3e-5 apart, so the tolerance grows with the
    // argument.
    EXPECT_NEAR(CPeakDetect::GamLn(100.5f), std::lgamma(100.5), 1e-4);
    EXPECT_EQ(CPeakDetect::Sqr(-3.0f), 9.0f);
}

// The domain is a above 0 and x from 0 up. NaN needs a test of its own, since it makes every
// ordering comparison false and would pass a plain check for x < 0.
TEST(GammaQ, Errors)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(CPeakDetect::GammaQ(0.0f, 1.0f), CPeakDetect::InvalidArgumentsToGammaQFunctionException);
    EXPECT_THROW(CPeakDetect::GammaQ(-1.0f, 1.0f), CPeakDetect::InvalidArgumentsToGammaQFunctionException);
    EXPECT_THROW(CPeakDetect::GammaQ(1.0f, -0.5f), CPeakDetect::InvalidArgumentsToGammaQFunctionException);
    EXPECT_THROW(CPeakDetect::GammaQ(nan, 1.0f), CPeakDetect::InvalidArgumentsToGammaQFunctionException);
    EXPECT_THROW(CPeakDetect::GammaQ(1.0f, nan), CPeakDetect::InvalidArgumentsToGammaQFunctionException);

    float r = 1, gln = 0;
    // The series for x = 0 is 0 without any summing; r starts at 1 to show that it is written.
    CPeakDetect::GSer(r, 2.0f, 0.0f, gln);
    EXPECT_EQ(r, 0.0f);
    EXPECT_THROW(CPeakDetect::GSer(r, 2.0f, -1.0f, gln), CPeakDetect::XLessThan0InGSerFunctionException);
    // Near x = a for a large a neither expansion converges within 100 terms.
    EXPECT_THROW(CPeakDetect::GammaQ(1e6f, 1e6f), CPeakDetect::MaxIterationsTooSmallInGSerFunctionException);
    // Two above a is enough to leave the series for the continued fraction, which gives up with
    // its own exception.
    EXPECT_THROW(CPeakDetect::GammaQ(1e6f, 1e6f + 2.0f), CPeakDetect::MaxIterationsTooSmallInGCfFunctionException);
}

}  // namespace
