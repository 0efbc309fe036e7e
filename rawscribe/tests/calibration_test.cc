// The calibration exports of Rawscribe, loaded by file name as the
// calibration class loads them: reference files, matching, the curve fit
// (checked against LAPACK's least squares) and the ion-abundance criteria.
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/Calibration.h"
#include "rawscribe/Rawscribe.h"
#include "rawscribe/tests/modules.h"

namespace {


// The text the exports send, collected.
std::u16string gText;
void collect(const char16_t* t) { gText += t; }

SAFEARRAY* peakArray(const std::vector<std::pair<double, double>>& peaks) {
    SAFEARRAYBOUND b[2] = {{2, 0}, {static_cast<ULONG>(peaks.size()), 0}};
    SAFEARRAY* sa = SafeArrayCreate(VT_R8, 2, b);
    void* d = nullptr;
    SafeArrayAccessData(sa, &d);
    for (size_t k = 0; k < peaks.size(); ++k) {
        static_cast<double*>(d)[2 * k] = peaks[k].first;
        static_cast<double*>(d)[2 * k + 1] = peaks[k].second;
    }
    SafeArrayUnaccessData(sa);
    return sa;
}

SAFEARRAY* intArray(const std::vector<int32_t>& v) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(v.size()));
    void* d = nullptr;
    SafeArrayAccessData(sa, &d);
    if (!v.empty()) std::memcpy(d, v.data(), v.size() * 4);
    SafeArrayUnaccessData(sa);
    return sa;
}

template <class T>
std::vector<T> elements(SAFEARRAY* sa) {
    std::vector<T> out;
    if (!sa) return out;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, SafeArrayGetDim(sa), &lo);
    SafeArrayGetUBound(sa, SafeArrayGetDim(sa), &hi);
    size_t n = static_cast<size_t>(hi - lo + 1) * (SafeArrayGetDim(sa) == 2 ? 2 : 1);
    out.resize(n);
    void* d = nullptr;
    SafeArrayAccessData(sa, &d);
    if (n) std::memcpy(out.data(), d, n * sizeof(T));
    SafeArrayUnaccessData(sa);
    return out;
}

// Rows of a match call: five arrays with a guard element past the capacity.
struct Rows {
    static constexpr int kCapacity = 31;
    double a[5][kCapacity + 1];
    Rows() {
        for (auto& r : a)
            for (double& x : r) x = 777;
    }
    bool guardsIntact() const {
        for (auto& r : a)
            if (r[kCapacity] != 777) return false;
        return true;
    }
};

struct MatchResult {
    HRESULT hr;
    std::vector<int32_t> match;
    int32_t matched = -9, missed = -9, rows = 0;
    double first = -9, last = -9, sdev = -9, rms = -9;
};

class Calibration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.load());
        gText.clear();
    }
    void TearDown() override {
        for (SAFEARRAY* sa : owned) SafeArrayDestroy(sa);
    }
    SAFEARRAY* keep(SAFEARRAY* sa) {
        owned.push_back(sa);
        return sa;
    }
    std::string file(const std::string& text) {
        std::string p = dir.path() + "/ref.REF";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    MatchResult match(SAFEARRAY* ref, SAFEARRAY* raw, double threshold, double first, double next, Rows& r,
                      int32_t capacity = Rows::kCapacity) {
        MatchResult m;
        SAFEARRAY* ma = nullptr;
        m.hr = x.matches(threshold, first, next, ref, raw, &ma, &m.matched, &m.missed, &m.first, &m.last, collect,
                         &m.rows, capacity, r.a[0], r.a[1], r.a[2], r.a[3], r.a[4], nullptr, &m.sdev, &m.rms);
        m.match = elements<int32_t>(ma);
        if (ma) SafeArrayDestroy(ma);
        return m;
    }

    zx::test::TempRoot root;
    zx::test::TempDir dir;
    RawscribeExports x;
    std::vector<SAFEARRAY*> owned;
};

TEST_F(Calibration, ReferenceFileKeywordsAndPeakLines) {
    struct Case {
        std::string text;
        double low, high;
        HRESULT hr;
        int32_t flags;
        std::vector<double> pairs;
    } cases[] = {
        {"Calibrant es+ and AI+\n500.5 1e3\n", 0, 2000, S_OK, 80, {500.5, 1000}},
        {"Calibrant\r\n500.5\tx\t1000\r\n0 100\n100 -1\n1 2 3 4\n", 0, 2000, S_OK, 255, {500.5, 1000}},
        // The ends of the window belong to it; comments and sections are passed over.
        {"EI+\n;100 5\n[S] 1\n99.99 1\n100 2\n200 3\n200.01 4\n", 100, 200, S_OK, 1, {100, 2, 200, 3}},
        {"ES-\n300 1\n", 0, 200, E_FAIL, 32, {}},
        // The first line takes part in the peak test.
        {"150 7\n", 0, 200, S_OK, 255, {150, 7}},
        // A line far past any reference file's (a damaged file) fails the
        // file, instead of being read into memory whole.
        {"ES+\n100 2\n" + std::string(2 << 20, '5'), 0, 200, E_FAIL, 16, {}},
    };
    for (const Case& c : cases) {
        std::u16string path = zx::toUtf16(file(c.text));
        double lo = c.low, hi = c.high;
        int32_t flags = -1;
        SAFEARRAY* peaks = nullptr;
        EXPECT_EQ(x.refInfo(path.c_str(), &lo, &hi, &flags, &peaks), c.hr) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
        EXPECT_EQ(lo, c.low);
        EXPECT_EQ(hi, c.high);
        EXPECT_EQ(elements<double>(peaks), c.pairs) << c.text;
        SafeArrayDestroy(peaks);
        // Without an array the file still tells whether a peak lies in the window.
        EXPECT_EQ(x.refInfo(path.c_str(), &lo, &hi, &flags, nullptr), c.hr);
    }
    double lo = 0, hi = 1;
    int32_t flags = -1;
    EXPECT_EQ(x.refInfo(u"/nonexistent/ref.REF", &lo, &hi, &flags, nullptr), E_FAIL);
    EXPECT_EQ(flags, 0);
}

// Mended: a field is a number only when all of it is. A field that only
// starts like one ("7;\xda...", "100x", "1e2;") makes its line no peak,
// as do hexadecimal, "inf", "nan", a number too large for a double and a
// comma for the point; whole decimal numbers, with sign and exponent, are.
TEST_F(Calibration, AFieldIsANumberOnlyWhenAllOfItIs) {
    struct Case {
        std::string line;
        std::vector<double> pairs;
    } cases[] = {
        {"7;\xda\x93 5", {}},
        {"100x 5", {}},
        {"100 5abc", {}},
        {"132.9049 Cs+ 1e2;", {}},
        {"0x1A 5", {}},
        {"inf 5", {}},
        {"100 nan", {}},
        {"1e999 5", {}},
        {"100,5 3", {}},
        {"100 -", {}},
        {"22.9892 Na+ 100", {22.9892, 100}},
        {"+100.5 1E2", {100.5, 100}},
        {".5e3 7.", {500, 7}},
    };
    for (const Case& c : cases) {
        const std::u16string path = zx::toUtf16(file("ES+\n" + c.line + "\n"));
        double lo = 0, hi = 2000;
        int32_t flags = 0;
        SAFEARRAY* peaks = nullptr;
        EXPECT_EQ(x.refInfo(path.c_str(), &lo, &hi, &flags, &peaks), c.pairs.empty() ? E_FAIL : S_OK) << c.line;
        EXPECT_EQ(elements<double>(peaks), c.pairs) << c.line;
        SafeArrayDestroy(peaks);
    }
}

// Mended: a reference file is read only when it is a regular file: a FIFO
// (no writer will ever come) or a folder named as one fails at once
// instead of holding the calibration's worker.
TEST_F(Calibration, AReferenceFileThatIsNoRegularFileFailsAtOnce) {
    const std::string fifo = dir.path() + "/fifo.REF";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir.path()}) {
        double lo = 0, hi = 2000;
        int32_t flags = -1;
        const std::u16string p = zx::toUtf16(path);
        EXPECT_EQ(x.refInfo(p.c_str(), &lo, &hi, &flags, nullptr), E_FAIL) << path;
        EXPECT_EQ(flags, 0) << path;
    }
}

TEST_F(Calibration, ReferenceNumbersReadWithPointUnderCommaLocaleWhichIsLeftAlone) {
    zx::test::CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "no comma-decimal locale";
    std::string before = setlocale(LC_ALL, nullptr);
    std::u16string path = zx::toUtf16(file("ES+\n500.25 12.5\n"));
    double lo = 0, hi = 1000;
    int32_t flags = 0;
    SAFEARRAY* peaks = keep(nullptr);
    owned.pop_back();
    ASSERT_EQ(x.refInfo(path.c_str(), &lo, &hi, &flags, &peaks), S_OK);
    keep(peaks);
    EXPECT_EQ(elements<double>(peaks), (std::vector<double>{500.25, 12.5}));
    EXPECT_EQ(std::string(setlocale(LC_ALL, nullptr)), before);
}

TEST_F(Calibration, MatchingFollowsThePredictedMasses) {
    SAFEARRAY* ref = keep(peakArray({{100, 100}, {200, 100}, {300, 100}}));
    SAFEARRAY* raw = keep(peakArray({{100.3, 50}, {300.2, 80}}));
    Rows r;
    MatchResult m = match(ref, raw, 0, 4, 2, r);
    ASSERT_EQ(m.hr, S_OK);
    EXPECT_EQ(m.match, (std::vector<int32_t>{0, -1, 1}));
    EXPECT_EQ(m.matched, 2);
    EXPECT_EQ(m.missed, 1);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.first, 100);
    EXPECT_EQ(m.last, 300);
    // Row 1 is searched at 200.3, row 2 at 300.3 (the missed row's prediction).
    EXPECT_DOUBLE_EQ(r.a[1][1], 198.3);
    EXPECT_DOUBLE_EQ(r.a[2][2], 302.3);
    EXPECT_EQ(r.a[3][1], -1);
    EXPECT_NEAR(r.a[4][0], 0.3, 1e-12);
    EXPECT_EQ(r.a[4][1], 0);
    EXPECT_NEAR(r.a[4][2], 0.2, 1e-12);
    double mean = 0.5 / 3;
    EXPECT_NEAR(m.rms, std::sqrt((0.09 + 0.04) / 3), 1e-12);
    EXPECT_NEAR(m.sdev, std::sqrt((std::pow(0.3 - mean, 2) + mean * mean + std::pow(0.2 - mean, 2)) / 3), 1e-12);
    EXPECT_EQ(gText,
              u"\nCalibration\nRef-Peak\tSearch-Window\t\tReal-Peak\tMass-Error\tAbundance\n"
              u"0100.00\t\t0096.00-0104.00\t\t0100.30\t\t0000.30\t\t0050.00\n"
              u"0200.00\t\t0198.30-0202.30\t\tmissed\n"
              u"0300.00\t\t0298.30-0302.30\t\t0300.20\t\t0000.20\t\t0080.00\n");
}

TEST_F(Calibration, WindowSearchBoundsAndThreshold) {
    struct Case {
        std::vector<std::pair<double, double>> raw;
        double threshold;
        int32_t expected;
        const char* why;
    } cases[] = {
        {{{96, 10}}, 0, -1, "a peak at predicted - window is outside"},
        {{{104, 10}}, 0, 0, "a peak at predicted + window is inside"},
        {{{100, 0}}, 0, -1, "threshold 0 % still asks for a positive intensity"},
        {{{99, 100}, {150, 2000}}, 5, -1, "100 is not above 5 % of 2000"},
        {{{99, 101}, {150, 2000}}, 5, 0, "101 is"},
        {{{99, 50}, {100, 60}}, 0, 1, "the most intense wins"},
        {{{99, 500}, {101, 500}}, 0, 0, "the first of equal intensities"},
        {{}, 0, -1, "no raw peaks"},
    };
    SAFEARRAY* ref = keep(peakArray({{100, 100}}));
    for (const Case& c : cases) {
        gText.clear();
        SAFEARRAY* raw = keep(peakArray(c.raw));
        Rows r;
        MatchResult m = match(ref, raw, c.threshold, 4, 2, r);
        ASSERT_EQ(m.match.size(), 1u) << c.why;
        EXPECT_EQ(m.match[0], c.expected) << c.why;
        EXPECT_EQ(m.hr, c.expected < 0 ? E_FAIL : S_OK) << c.why;
        if (c.expected < 0) {
            EXPECT_EQ(gText, u"First reference peak not found, Peak search aborted\n") << c.why;
            EXPECT_EQ(m.rows, 0) << c.why;
            EXPECT_EQ(m.missed, 1) << c.why;
        }
    }
    // 99 lies inside the window but the first peak of the range is at 99.5.
    SAFEARRAY* raw = keep(peakArray({{99.5, 300}, {100.5, 200}}));
    Rows r;
    EXPECT_EQ(match(ref, raw, 0, 4, 2, r).match, (std::vector<int32_t>{0}));
}

// Forty reference peaks do not fit rows sized for 31: the call says so and
// writes nothing, neither rows nor text (it used to write past the arrays).
TEST_F(Calibration, MoreReferencePeaksThanRowsIsRefusedWithoutWriting) {
    std::vector<std::pair<double, double>> refs, raws;
    for (int k = 0; k < 40; ++k) {
        refs.emplace_back(100 + 20 * k, 100);
        raws.emplace_back(100.1 + 20 * k, 1000);
    }
    SAFEARRAY* ref = keep(peakArray(refs));
    SAFEARRAY* raw = keep(peakArray(raws));
    Rows r;
    MatchResult m = match(ref, raw, 0, 4, 2, r);
    EXPECT_EQ(m.hr, RAWSCRIBE_E_TOO_MANY_PEAKS);
    EXPECT_EQ(m.rows, 0);
    EXPECT_TRUE(r.guardsIntact());
    EXPECT_EQ(r.a[0][0], 777);
    EXPECT_TRUE(gText.empty());
    // A row counter that starts late counts against the capacity too.
    refs.resize(30);
    SAFEARRAY* ref30 = keep(peakArray(refs));
    SAFEARRAY* ma = nullptr;
    int32_t matched, missed, rows = 2;
    double first, last, sdev, rms;
    EXPECT_EQ(x.matches(0, 4, 2, ref30, raw, &ma, &matched, &missed, &first, &last, collect, &rows, Rows::kCapacity,
                        r.a[0], r.a[1], r.a[2], r.a[3], r.a[4], nullptr, &sdev, &rms),
              RAWSCRIBE_E_TOO_MANY_PEAKS);
    EXPECT_TRUE(r.guardsIntact());
    SafeArrayDestroy(ma);
    // With room for all of them the match is complete.
    double big[5][40];
    rows = 0;
    ma = nullptr;
    ASSERT_EQ(x.matches(0, 4, 2, ref, raw, &ma, &matched, &missed, &first, &last, collect, &rows, 40, big[0], big[1],
                        big[2], big[3], big[4], nullptr, &sdev, &rms),
              S_OK);
    EXPECT_EQ(matched, 40);
    SafeArrayDestroy(ma);
}

struct FitResult {
    HRESULT hr;
    std::vector<double> coeff, residuals;
    double sdev = -9, rms = -9, largest = -9;
    double out[Rows::kCapacity + 1];
};

FitResult runFit(const RawscribeExports& x, SAFEARRAY* ref, SAFEARRAY* raw, const std::vector<int32_t>& match, int order,
                 int mode, double maxSDev = 1, double maxRes = 1, int weighted = 0, int allowed = 2,
                 int capacity = Rows::kCapacity) {
    FitResult f;
    for (double& d : f.out) d = 777;
    SAFEARRAY* ma = intArray(match);
    SAFEARRAY *co = nullptr, *re = nullptr;
    f.hr = x.fit(weighted, allowed, order, maxSDev, maxRes, ref, raw, ma, &co, &re, &f.sdev, &f.rms, &f.largest, collect,
                 f.out, capacity, mode);
    f.coeff = elements<double>(co);
    f.residuals = elements<double>(re);
    SafeArrayDestroy(ma);
    if (co) SafeArrayDestroy(co);
    if (re) SafeArrayDestroy(re);
    return f;
}

TEST_F(Calibration, FitEdgeCases) {
    SAFEARRAY* ref = keep(peakArray({{100, 1}, {200, 1}, {300, 1}}));
    SAFEARRAY* raw = keep(peakArray({{100.1, 4}, {200.1, 4}, {300.1, 4}}));
    // Constant errors with order 0.
    FitResult f = runFit(x, ref, raw, {0, 1, 2}, 0, CALTYPE_SLOW);
    ASSERT_EQ(f.hr, S_OK);
    ASSERT_EQ(f.coeff.size(), 1u);
    EXPECT_NEAR(f.coeff[0], 0.1, 1e-12);
    for (double r : f.residuals) EXPECT_NEAR(r, 0, 1e-12);
    EXPECT_NEAR(f.rms, 0.1, 1e-12);
    EXPECT_EQ(f.out[3], 777);

    // Order 2 through three points fits exactly.
    SAFEARRAY* raw2 = keep(peakArray({{100.1, 4}, {200.3, 4}, {300.2, 4}}));
    f = runFit(x, ref, raw2, {0, 1, 2}, 2, CALTYPE_SLOW);
    ASSERT_EQ(f.hr, S_OK);
    EXPECT_NEAR(f.sdev, 0, 1e-9);
    EXPECT_LT(f.largest, 1e-9);

    // Two points for three coefficients, or a negative allowance: 1104, nothing written.
    gText.clear();
    for (auto [match, allowed] : {std::pair{std::vector<int32_t>{0, -1, 2}, 2}, {std::vector<int32_t>{0, 1, 2}, -1}}) {
        f = runFit(x, ref, raw2, match, 2, CALTYPE_SLOW, 1, 1, 0, allowed);
        EXPECT_EQ(f.hr, RAWSCRIBE_TOO_FEW_POINTS);
        EXPECT_TRUE(f.coeff.empty());
        EXPECT_EQ(f.out[0], 777);
    }
    EXPECT_TRUE(gText.empty());
    // 1104 means a run of missed peaks longer than allowed, as the
    // calibration reads it ("Too many unmatched consecutive reference peaks").
    SAFEARRAY* ref5 = keep(peakArray({{100, 1}, {150, 1}, {200, 1}, {250, 1}, {300, 1}}));
    SAFEARRAY* raw5 = keep(peakArray({{100.1, 4}, {150.1, 4}, {200.1, 4}, {250.1, 4}, {300.1, 4}}));
    EXPECT_EQ(runFit(x, ref5, raw5, {0, -1, 2, -1, 4}, 1, CALTYPE_SLOW, 1, 1, 0, 1).hr, S_OK);
    EXPECT_EQ(runFit(x, ref5, raw5, {0, -1, -1, 3, 4}, 1, CALTYPE_SLOW, 1, 1, 0, 1).hr, RAWSCRIBE_TOO_FEW_POINTS);

    // The middle reference missed: rows labelled with the first and the third mass.
    gText.clear();
    f = runFit(x, ref, raw, {0, -1, 2}, 1, CALTYPE_SLOW);
    ASSERT_EQ(f.hr, S_OK);
    EXPECT_EQ(gText, u"\nRef-Peak\tResidual\n0100.00\t\t00.0000\n0300.00\t\t00.0000\n\n");

    // Type 2 lists the rows in reverse reference order.
    gText.clear();
    f = runFit(x, ref, raw2, {0, 1, 2}, 0, CALTYPE_SLOW_LM, 1, 0.05);
    ASSERT_EQ(f.hr, S_OK);
    EXPECT_EQ(gText, u"\nRef-Peak\tResidual\n0300.00\t\t00.0000\n0200.00\t\t-0.1000**\n0100.00\t\t00.1000**\n\n");
    EXPECT_NEAR(f.coeff[0], -0.2, 1e-12);  // (173 - raw) - (173 - ref)
}

TEST_F(Calibration, ResidualMarksAndDeviationLimitAreExclusive) {
    // Order 0 through errors 0 and 0.5: residuals -0.25 and 0.25, SD 0.25.
    SAFEARRAY* ref = keep(peakArray({{100, 1}, {200, 1}}));
    SAFEARRAY* raw = keep(peakArray({{100, 4}, {200.5, 4}}));
    FitResult f = runFit(x, ref, raw, {0, 1}, 0, CALTYPE_SLOW, 0.25, 0.25);
    EXPECT_EQ(f.hr, S_OK);
    EXPECT_EQ(gText, u"\nRef-Peak\tResidual\n0100.00\t\t-0.2500\n0200.00\t\t00.2500\n\n");
    EXPECT_EQ(f.largest, 0.25);
    gText.clear();
    f = runFit(x, ref, raw, {0, 1}, 0, CALTYPE_SLOW, 0.2, 0.2);
    EXPECT_EQ(f.hr, RAWSCRIBE_SDEV_TOO_LARGE);
    EXPECT_EQ(f.coeff.size(), 1u);  // delivered all the same
    EXPECT_EQ(gText, u"\nRef-Peak\tResidual\n0100.00\t\t-0.2500**\n0200.00\t\t00.2500**\n\n");
}

// Types 2 and 4 measure from the raw peak of the last matched reference
// when the last one was missed, instead of reading before the raw list.
TEST_F(Calibration, DistanceTypesWithLastReferenceMissedStayInTheRawList) {
    SAFEARRAY* ref = keep(peakArray({{100, 1}, {150, 1}, {200, 1}, {250, 1}}));
    SAFEARRAY* raw = keep(peakArray({{100.1, 4}, {150.1, 4}, {200.1, 4}}));
    for (int mode : {CALTYPE_SLOW_LM, CALTYPE_SCAN_SPEED_OFFSET}) {
        FitResult f = runFit(x, ref, raw, {0, 1, 2, -1}, 1, mode);
        ASSERT_EQ(f.hr, S_OK) << mode;
        EXPECT_NEAR(f.coeff[0], -0.1, 1e-12);
        EXPECT_NEAR(f.coeff[1], 0, 1e-12);
    }
    // Match indexes outside the raw list are refused.
    FitResult f = runFit(x, ref, raw, {0, 1, 2, 3}, 1, CALTYPE_SLOW);
    EXPECT_EQ(f.hr, E_INVALIDARG);
    f = runFit(x, ref, raw, {0, 1, 2}, 1, CALTYPE_SLOW);
    EXPECT_EQ(f.hr, E_INVALIDARG);
}

TEST_F(Calibration, FitPointsBeyondTheCallersResidualArrayAreRefused) {
    std::vector<std::pair<double, double>> refs, raws;
    std::vector<int32_t> m;
    for (int k = 0; k < 40; ++k) {
        refs.emplace_back(100 + 20 * k, 1);
        raws.emplace_back(100.1 + 20 * k, 4);
        m.push_back(k);
    }
    SAFEARRAY* ref = keep(peakArray(refs));
    SAFEARRAY* raw = keep(peakArray(raws));
    FitResult f = runFit(x, ref, raw, m, 2, CALTYPE_SLOW);
    EXPECT_EQ(f.hr, RAWSCRIBE_E_TOO_MANY_PEAKS);
    EXPECT_EQ(f.out[Rows::kCapacity], 777);
    EXPECT_EQ(runFit(x, ref, raw, m, 8, CALTYPE_SLOW).hr, E_INVALIDARG);  // more coefficients than any caller keeps
}

// Singular values that vanish next to the largest one are dropped: two
// points with one raw mass and order 1 still give the best constant.
TEST_F(Calibration, VanishingSingularValuesAreDropped) {
    SAFEARRAY* ref = keep(peakArray({{100, 1}, {100.2, 1}}));
    SAFEARRAY* raw = keep(peakArray({{100.4, 4}}));
    FitResult f = runFit(x, ref, raw, {0, 0}, 1, CALTYPE_SLOW);
    ASSERT_EQ(f.hr, S_OK);
    for (double c : f.coeff) EXPECT_TRUE(std::isfinite(c));
    EXPECT_NEAR(f.coeff[0] + f.coeff[1] * 100.4, 0.3, 1e-9);
}

// A fit that comes out non-finite (masses too small for the arithmetic, or
// numbers that are no numbers) is a failure, not a result: E_FAIL and
// nothing written, as for a decomposition that fails.
TEST_F(Calibration, NonFiniteFitIsAFailure) {
    const double tiny = 1e-310;  // denormal
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> ref, raw;
        int order;
    } cases[] = {
        {"denormal masses", {{tiny, 1}, {2 * tiny, 1}, {3 * tiny, 1}}, {{1.5 * tiny, 4}, {2.5 * tiny, 4}, {3.1 * tiny, 4}}, 1},
        {"a raw mass that is no number", {{100, 1}, {200, 1}, {300, 1}}, {{100.1, 4}, {nan, 4}, {300.1, 4}}, 1},
        {"an infinite reference mass", {{100, 1}, {HUGE_VAL, 1}, {300, 1}}, {{100.1, 4}, {200.1, 4}, {300.1, 4}}, 1},
    };
    for (const Case& c : cases) {
        gText.clear();
        FitResult f = runFit(x, keep(peakArray(c.ref)), keep(peakArray(c.raw)), {0, 1, 2}, c.order, CALTYPE_SLOW);
        EXPECT_EQ(f.hr, E_FAIL) << c.what;
        EXPECT_TRUE(f.coeff.empty()) << c.what;
        EXPECT_TRUE(f.residuals.empty()) << c.what;
        EXPECT_EQ(f.out[0], 777) << c.what;
        EXPECT_EQ(f.sdev, -9) << c.what;
        EXPECT_TRUE(gText.empty()) << c.what;
    }
}

// A weighted fit of noisy errors agrees with LAPACK's least squares.
TEST_F(Calibration, WeightedFitAgreesWithLapack) {
    std::vector<std::pair<double, double>> refs, raws;
    std::vector<int32_t> m;
    uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1u << 24) - 0.5;
    };
    for (int k = 0; k < 25; ++k) {
        double raw = 80 + 77.7 * k;
        double err = 0.1 - 2e-4 * raw + 5e-8 * raw * raw - 1e-11 * raw * raw * raw + 0.01 * noise();
        raws.emplace_back(raw, 100 + 37 * k);
        refs.emplace_back(raw - err, 100);
        m.push_back(k);
    }
    SAFEARRAY* ref = keep(peakArray(refs));
    SAFEARRAY* raw = keep(peakArray(raws));
    FitResult f = runFit(x, ref, raw, m, 3, CALTYPE_SLOW, 1, 1, 1);
    ASSERT_EQ(f.hr, S_OK);
    // The same problem in powers of X / 1000, column-major for LAPACK.
    const int N = 25, c = 4;
    std::vector<double> A(N * c), b(N);
    for (int k = 0; k < N; ++k) {
        double w = std::sqrt(raws[k].second), xk = raws[k].first / 1000;
        for (int j = 0; j < c; ++j) A[j * N + k] = w * std::pow(xk, j);
        b[k] = w * (raws[k].first - refs[k].first);
    }
    std::vector<double> s(c);
    int rank = 0;
    ASSERT_EQ(LAPACKE_dgelss(LAPACK_COL_MAJOR, N, c, 1, A.data(), N, b.data(), N, s.data(), -1, &rank), 0);
    for (int j = 0; j < c; ++j)
        EXPECT_NEAR(f.coeff[j] * std::pow(1000.0, j), b[j], 1e-9 * std::max(1.0, std::fabs(b[j]))) << j;
}

TEST_F(Calibration, IonAbundanceCriteria) {
    const std::vector<double> bfbMasses = {50, 75, 95, 96, 173, 174, 175, 176, 177};
    const std::vector<double> good = {40, 85, 100, 9, 1.99, 99, 8, 99, 8};
    auto spectrum = [&](std::vector<double> inten) {
        std::vector<std::pair<double, double>> p;
        for (size_t k = 0; k < inten.size(); ++k) p.emplace_back(bfbMasses[k], inten[k]);
        return keep(peakArray(p));
    };
    std::vector<std::pair<double, double>> refPairs;
    for (double mass : bfbMasses) refPairs.emplace_back(mass, 100);
    SAFEARRAY* ref = keep(peakArray(refPairs));
    std::vector<int32_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    auto run = [&](int kind, int adjust, SAFEARRAY* raw, std::vector<int32_t> match, std::vector<int32_t>& codes) {
        SAFEARRAY* ma = intArray(match);
        SAFEARRAY* co = nullptr;
        HRESULT hr = x.abundance(kind, adjust, ref, raw, ma, &co);
        codes = elements<int32_t>(co);
        SafeArrayDestroy(ma);
        if (co) SafeArrayDestroy(co);
        return hr;
    };
    std::vector<int32_t> codes;
    std::vector<int32_t> all255(9, 255);

    EXPECT_EQ(run(IONCHECK_BFB, 0, spectrum(good), all, codes), S_OK);
    EXPECT_EQ(codes, all255);
    // A ratio exactly at its bound passes (96 at 0.09 of 95).
    auto edge = good;
    edge[3] = 9.0;
    EXPECT_EQ(run(IONCHECK_BFB, 0, spectrum(edge), all, codes), S_OK);

    // 50 at 0.45 of 95: fails, or its code comes down until the ratio is at most 0.4.
    auto high50 = good;
    high50[0] = 45;
    EXPECT_EQ(run(IONCHECK_BFB, 0, spectrum(high50), all, codes), E_FAIL);
    EXPECT_EQ(run(IONCHECK_BFB, 1, spectrum(high50), all, codes), S_OK);
    EXPECT_EQ(codes[0], 226);  // the first code with code / 255 * 45 <= 40
    codes[0] = 255;
    EXPECT_EQ(codes, all255);

    // 75 at 0.2 of 95: the code of 95 comes down, lifting every ratio against 95.
    auto low75 = good;
    low75[1] = 20;
    EXPECT_EQ(run(IONCHECK_BFB, 0, spectrum(low75), all, codes), E_FAIL);
    EXPECT_EQ(run(IONCHECK_BFB, 1, spectrum(low75), all, codes), S_OK);
    EXPECT_LT(codes[2], 255);
    EXPECT_GE(20.0 * codes[1] / (100.0 * codes[2]), 0.3);
    EXPECT_LT(codes[0], 255);  // 50 rose above its maximum against the lowered 95

    // An unmatched ion fails instead of reading a missing peak.
    auto missing = all;
    missing[6] = -1;
    EXPECT_EQ(run(IONCHECK_BFB, 0, spectrum(good), missing, codes), E_FAIL);
    // A reference ion without intensity fails at once.
    auto zero95 = good;
    zero95[2] = 0;
    EXPECT_EQ(run(IONCHECK_BFB, 1, spectrum(zero95), all, codes), E_FAIL);
    EXPECT_EQ(codes, all255);
    // FC43 and FC70 have no criteria here.
    for (int kind : {IONCHECK_FC43, IONCHECK_FC70}) {
        EXPECT_EQ(run(kind, 1, spectrum(good), all, codes), E_FAIL);
        EXPECT_EQ(codes, all255);
    }
    // Too short a match list for the compound.
    EXPECT_EQ(run(IONCHECK_DFTPP, 0, spectrum(good), all, codes), E_FAIL);
}

TEST_F(Calibration, DftppBoundsOnOneSideOnly) {
    const std::vector<double> masses = {51, 68, 69, 70, 127, 197, 198, 199, 275, 365, 441, 442, 443};
    const std::vector<double> good = {40, 0.5, 50, 0.4, 50, 0.5, 100, 7, 20, 1, 10, 60, 12};
    std::vector<std::pair<double, double>> refPairs;
    for (double mass : masses) refPairs.emplace_back(mass, 100);
    SAFEARRAY* ref = keep(peakArray(refPairs));
    std::vector<int32_t> all(13);
    for (int k = 0; k < 13; ++k) all[k] = k;
    struct Case {
        size_t ion;
        double intensity;
        HRESULT hr;
        const char* why;
    } cases[] = {
        {99, 0, S_OK, "every ratio inside"},
        {9, 0.75, E_FAIL, "365 below its minimum of 0.0076"},
        {9, 1000, S_OK, "365 has no maximum"},
        {5, 9.91, E_FAIL, "197 above its maximum of 0.099"},
        {5, 0, S_OK, "197 has no minimum"},
    };
    for (const Case& c : cases) {
        auto inten = good;
        if (c.ion < inten.size()) inten[c.ion] = c.intensity;
        std::vector<std::pair<double, double>> p;
        for (size_t k = 0; k < 13; ++k) p.emplace_back(masses[k], inten[k]);
        SAFEARRAY* raw = keep(peakArray(p));
        SAFEARRAY* ma = keep(intArray(all));
        SAFEARRAY* co = nullptr;
        EXPECT_EQ(x.abundance(IONCHECK_DFTPP, 0, ref, raw, ma, &co), c.hr) << c.why;
        if (co) SafeArrayDestroy(co);
    }
}

// ---- the whole road through a raw file written by Rawscribe ---------------

int32_t oneScanEvent(int32_t row, int32_t, int32_t key, double* value) {
    if (row != 0) {
        if (key == 0) *value = 0;
        return key == 0 ? 0 : 1;
    }
    switch (key) {
    case 0: *value = 1; return 0;
    case 1: *value = 1; return 0;
    case 2: *value = 3; return 0;
    case 3: *value = 0; return 0;
    case 4: *value = 0; return 0;  // centroid
    case 5: *value = 2; return 0;
    case 8: *value = 1; return 0;
    case 10: *value = 1; return 0;
    case 11: *value = 100; return 0;
    case 12: *value = 2000; return 0;
    default: return 1;
    }
}

// A centroid scan: per peak the 24-bit intensity and the mass as 16.16.
std::vector<unsigned char> centroidScan(const std::vector<std::pair<double, uint32_t>>& peaks) {
    std::vector<unsigned char> d;
    for (auto [mass, inten] : peaks) {
        unsigned char p[8] = {0, static_cast<unsigned char>(inten & 0xFF), static_cast<unsigned char>(inten >> 8 & 0xFF),
                              static_cast<unsigned char>(inten >> 16 & 0xFF)};
        uint16_t ip = static_cast<uint16_t>(mass);
        uint16_t fp = static_cast<uint16_t>((mass - ip) * 65536);
        std::memcpy(p + 4, &ip, 2);
        std::memcpy(p + 6, &fp, 2);
        d.insert(d.end(), p, p + 8);
    }
    return d;
}

double massError(double m) { return 0.05 + 1e-4 * m + 2e-8 * m * m; }

TEST_F(Calibration, SyntheticCalibrantRecoversTheMassError) {
    // Raw masses on the 1/64 grid, so the raw file keeps them exactly; the
    // reference masses are the raw masses less the known error.
    const double nominal[] = {132.9, 172.88, 322.8, 472.7, 622.6, 772.5, 922.4, 1072.2,
                              1222.1, 1372.0, 1521.9, 1671.8, 1821.7, 1971.6};
    std::vector<std::pair<double, uint32_t>> scanPeaks;
    std::string refText = "NaI CsI calibrant ES+\n";
    for (double m : nominal) {
        double raw = std::round(m * 64) / 64;
        scanPeaks.emplace_back(raw, 5000);
        scanPeaks.emplace_back(raw + 0.5, 40);  // a small neighbour inside every window
        refText += zx::cformat("%.17g\t%d\n", raw - massError(raw), 100);
    }
    std::u16string refPath = zx::toUtf16(file(refText));
    std::u16string rawPath = zx::toUtf16(dir.path() + "/RawFileCal.RAW");

    IXRawStore* store = nullptr;
    IXVirMS* ms = nullptr;
    ASSERT_EQ(x.create(rawPath.c_str(), &store, &ms, 1.0, u"Zorvexion", u"ZX", u"1", u"S", oneScanEvent), 1);
    for (int s = 1; s <= 3; ++s) {
        auto data = centroidScan(scanPeaks);
        MBS_ScanIndex ix{};
        ix.m_nScanNumber = s;
        ix.m_nPacketType = 1;
        ix.m_nNumberPackets = static_cast<int32_t>(scanPeaks.size());
        ix.m_dStartTime = 0.1 * s;
        ix.m_dLowMass = 100;
        ix.m_dHighMass = 2000;
        ASSERT_EQ(x.writeScan(ms, 0, data.data(), static_cast<LONG>(data.size()), &ix), 1);
    }
    ASSERT_EQ(x.close(store, ms), 1);

    double lo = 100, hi = 2000;
    int32_t flags = 0;
    SAFEARRAY *ref = nullptr, *raw = nullptr, *ma = nullptr, *co = nullptr, *re = nullptr;
    ASSERT_EQ(x.refInfo(refPath.c_str(), &lo, &hi, &flags, &ref), S_OK);
    keep(ref);
    EXPECT_EQ(flags, REFFILE_ES_POS);
    double first = 0, last = 0;
    char16_t text[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    ASSERT_EQ(x.spectrum(rawPath.c_str(), 0, DBL_MAX, &raw, &first, &last, text, 2, 1), S_OK);
    keep(raw);
    EXPECT_EQ(text[1], 0);  // the text is cut to the buffer
    EXPECT_EQ(text[2], u'x');
    Rows r;
    MatchResult m = match(ref, raw, 1, 4, 2, r);
    ASSERT_EQ(m.hr, S_OK);
    EXPECT_EQ(m.matched, 14);
    EXPECT_EQ(m.missed, 0);
    // The first rows of the table as the operator reads them.
    EXPECT_EQ(gText.substr(0, 172),
              u"\nCalibration\nRef-Peak\tSearch-Window\t\tReal-Peak\tMass-Error\tAbundance\n"
              u"0132.84\t\t0128.84-0136.84\t\t0132.91\t\t0000.06\t\t5000.00\n"
              u"0172.81\t\t0170.87-0174.87\t\t0172.88\t\t0000.07\t\t5000.00\n");

    gText.clear();
    ma = keep(intArray(m.match));
    double sdev = 0, rms = 0, largest = 0, res[Rows::kCapacity];
    ASSERT_EQ(x.fit(0, 2, 2, 0.2, 0.3, ref, raw, ma, &co, &re, &sdev, &rms, &largest, collect, res, Rows::kCapacity,
                    CALTYPE_SLOW),
              S_OK);
    keep(co);
    keep(re);
    auto c = elements<double>(co);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_NEAR(c[0], 0.05, 0.05 * 1e-9);
    EXPECT_NEAR(c[1], 1e-4, 1e-4 * 1e-9);
    EXPECT_NEAR(c[2], 2e-8, 2e-8 * 1e-9);
    EXPECT_LT(sdev, 1e-10);
    EXPECT_LT(largest, 1e-10);
    // Residuals of a few 1e-14 print as zero, some with their sign.
    std::string table = zx::toUtf8(gText);
    EXPECT_EQ(table.rfind("\nRef-Peak\tResidual\n0132.84\t\t", 0), 0u) << table;
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2 + 14 + 1);
    EXPECT_EQ(table.find("**"), std::string::npos);
}

}  // namespace
