#include "widgetry/core/AxesDataset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/testkit/testkit.h"

using zx::plot::AxisScale;
using zx::plot::ColumnPoint;

namespace {

// A dataset with the given x values and intensities.
void fill(CAxesDataset& d, const std::vector<double>& xs, const std::vector<int32_t>& ys, bool profile = true) {
    double* x = nullptr;
    int32_t* y = nullptr;
    ASSERT_TRUE(d.GetDataBuffer(int(xs.size()), profile, &x, &y));
    for (size_t i = 0; i < xs.size(); ++i) x[i] = xs[i], y[i] = ys[i];
    d.ReleaseBuffer();
}

std::vector<double> xValues(const CAxesDataset& d) {
    std::vector<double> out;
    double x, y;
    for (int i = 0; d.GetDataPoint(i, x, y); ++i) out.push_back(x);
    return out;
}

}  // namespace

TEST(AxesDataset, EvenlySpacedBuffersGetTheirXValuesOnRelease) {
    CAxesDataset d;
    int32_t* y = nullptr;
    ASSERT_TRUE(d.GetDataBuffer(1, 7.5, 9.0, &y));
    y[0] = 3;
    EXPECT_EQ(d.GetDataPoints(), 0);  // invisible until released
    d.ReleaseBuffer();
    EXPECT_EQ(xValues(d), std::vector<double>{7.5});
    EXPECT_TRUE(d.IsProfile());

    ASSERT_TRUE(d.GetDataBuffer(3, 0.0, 10.0, &y));
    y[0] = y[1] = y[2] = 0;
    d.ReleaseBuffer();
    EXPECT_EQ(xValues(d), (std::vector<double>{0, 5, 10}));

    // A refused size discards the old data.
    EXPECT_FALSE(d.GetDataBuffer(0, false, nullptr, nullptr));
    EXPECT_EQ(d.GetDataPoints(), 0);
    double x, v;
    EXPECT_FALSE(d.GetDataPoint(0, x, v));
}

TEST(AxesDataset, ClipboardTextHasOneLinePerPointAndNoFinalLineEnd) {
    for (bool comma : {false, true}) {
        std::unique_ptr<zx::test::CommaLocale> locale;
        if (comma) locale = std::make_unique<zx::test::CommaLocale>();
        CAxesDataset d;
        fill(d, {1.5, -250.25}, {100, -7});
        void* block = nullptr;
        ASSERT_EQ(d.GetDataPoints(&block), 2);
        const std::u16string text(static_cast<const char16_t*>(block));
        std::free(block);
        EXPECT_EQ(text, u"+1.50000000e+00, +1.00000000e+02\r\n-2.50250000e+02, -7.00000000e+00");
    }
    CAxesDataset empty;
    void* block = &empty;
    EXPECT_EQ(empty.GetDataPoints(&block), 0);
    EXPECT_EQ(block, nullptr);
}

TEST(AxesDataset, BasePeakIsTheFirstLargestPositiveIntensity) {
    struct Case {
        std::vector<int32_t> y;
        int expected;
    } cases[] = {
        {{0, 5, 5, 2}, 1},
        {{0, 0, 0, 0}, -1},
        {{-3, -1, -2, -9}, -1},
        {{1, 2, 3, 4}, 3},
    };
    for (const auto& c : cases) {
        CAxesDataset d;
        fill(d, {1, 2, 3, 4}, c.y);
        EXPECT_EQ(d.FindBasePeak(), c.expected);
    }
}

TEST(AxesDataset, PointsInRange) {
    CAxesDataset d;
    fill(d, {10, 20, 30, 40, 50}, {1, 2, 3, 4, 5});
    struct Case {
        double a, b;
        int count, first, last;
    } cases[] = {
        {0, 100, 5, 0, 4},  // everything
        {0, 35, 3, 0, 3},   // from the start: last is the first point at or past b
        {15, 35, 2, 1, 3},
        {20, 40, 2, 1, 3},
        {41, 100, 1, 4, 5},  // to the end: last is the point count
        {60, 70, 0, 0, 0},   // past the end
        {12, 18, 0, 0, 0},   // between two points
    };
    for (const auto& c : cases) {
        int first = -1, last = -1;
        EXPECT_EQ(d.GetDataPointsInRange(c.a, c.b, first, last), c.count) << c.a << ".." << c.b;
        EXPECT_EQ(first, c.first) << c.a << ".." << c.b;
        EXPECT_EQ(last, c.last) << c.a << ".." << c.b;
    }
    CAxesDataset empty;
    int first = -1, last = -1;
    EXPECT_EQ(empty.GetDataPointsInRange(5, 6, first, last), 0);
}

// A 100-pixel column range over x 0..100 (one unit a pixel).
struct Reduction : ::testing::Test {
    AxisScale axis{0, 100, 10, 100};
    std::vector<ColumnPoint> pts;
    double bpX = -1, bpY = -1;
    int reduce(const CAxesDataset& d) { return zx::plot::ReduceToColumns(d, axis, 100, 10, 111, pts, bpX, bpY); }
};

TEST_F(Reduction, DenseProfileKeepsEachColumnsFullExtentInTwoPoints) {
    // 100,000 noisy points, 1000 a column; the base peak sits at x = 42.
    CAxesDataset d;
    const int n = 100000;
    double* x = nullptr;
    int32_t* y = nullptr;
    ASSERT_TRUE(d.GetDataBuffer(n, true, &x, &y));
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) {
        x[i] = i * (100.0 / n);
        y[i] = int32_t(rng() % 1000);
    }
    y[42000] = 5000;
    y[60400] = -4000;
    d.ReleaseBuffer();

    const int made = reduce(d);
    ASSERT_EQ(made % 2, 0);
    // One column per pixel from 10 to 110, plus the closing one at the right edge.
    EXPECT_LE(made, 2 * 102);
    std::vector<int> perColumn(200, 0);
    for (int i = 0; i < made; ++i) ++perColumn[size_t(pts[size_t(i)].x)];
    for (int c : perColumn) EXPECT_LE(c, 2);
    EXPECT_DOUBLE_EQ(bpX, 42.0);
    EXPECT_EQ(bpY, 5000);
    bool sawPeak = false, sawDip = false;
    for (int i = 0; i < made; i += 2) {
        sawPeak |= pts[size_t(i + 1)].x == 52 && pts[size_t(i + 1)].y == 5000;
        sawDip |= pts[size_t(i)].x == 70 && pts[size_t(i)].y == -4000;
    }
    EXPECT_TRUE(sawPeak);
    EXPECT_TRUE(sawDip);
}

TEST_F(Reduction, ZoomedTraceStartsInTheColumnLeftOfTheEdgeAndEndsPastTheRight) {
    axis = AxisScale{20, 10, 10, 100};  // x 20..30 over 100 pixels
    CAxesDataset d;
    fill(d, {0, 5, 19, 21, 25, 31, 40}, {1, 2, 3, 4, 5, 6, 7});
    const int made = zx::plot::ReduceToColumns(d, axis, 30, 10, 111, pts, bpX, bpY);
    ASSERT_EQ(made, 8);
    // 19, 21, 25, 31 (40 is never walked); pixels round toward zero after adding 0.5.
    const std::vector<int> columns{1, 20, 60, 120};
    for (int i = 0; i < made; ++i) EXPECT_EQ(pts[size_t(i)].x, columns[size_t(i / 2)]);
    EXPECT_EQ(pts[0].y, 3);
    EXPECT_EQ(bpY, 6);  // the point past the right edge is walked too
    EXPECT_EQ(bpX, 31);
}

TEST_F(Reduction, NothingVisibleMakesNoPoints) {
    CAxesDataset d;
    fill(d, {200, 300}, {1, 2});
    EXPECT_EQ(reduce(d), 0);
    EXPECT_EQ(bpY, 0);
    CAxesDataset empty;
    EXPECT_EQ(reduce(empty), 0);
}

// x values that jump back and forth meet far more columns than the buffer
// holds: the reduction stops at the buffer's end instead of writing past it.
TEST_F(Reduction, UnorderedXValuesNeverWritePastTheBuffer) {
    CAxesDataset d;
    std::vector<double> xs;
    std::vector<int32_t> ys;
    for (int i = 0; i < 5000; ++i) xs.push_back(i % 2 ? 90.0 - i % 80 : 1.0 + i % 80), ys.push_back(i);
    fill(d, xs, ys);
    const int made = reduce(d);
    EXPECT_LE(size_t(made), pts.size());
    EXPECT_EQ(pts.size(), size_t(101 * 2 + 12));
}

TEST(Normalise, ZeroNormLeavesTheIntensityUnscaled) {
    EXPECT_DOUBLE_EQ(zx::plot::Normalise(50, 200), 25);
    EXPECT_DOUBLE_EQ(zx::plot::Normalise(-3, 0), -3);  // no division by zero
}

TEST(AxisScale, MapsValuesToPixelsAndHoldsWildValues) {
    const AxisScale h{0, 20, 10, 300};
    EXPECT_EQ(h.PixelX(5), 85);
    EXPECT_EQ(h.PixelX(0.05), 11);  // 0.75 rounds up
    const AxisScale v{0, 100, 50, 200};
    EXPECT_EQ(v.PixelY(0), 250);
    EXPECT_EQ(v.PixelY(100), 50);
    EXPECT_DOUBLE_EQ(v.ValueY(150), 50);
    EXPECT_EQ(zx::plot::Round(1e300), 1 << 30);
    EXPECT_EQ(zx::plot::Round(std::nan("")), -(1 << 30));
}
