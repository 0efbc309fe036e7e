/*
 * Checks how CDataAxes turns a dataset into drawing calls. The fixture draws on a recording device
 * context, so its tests look at the points of the recorded polyline, polygon and lineTo calls,
 * while the last test paints a memory image and counts pixels. The order is the same throughout:
 * set extents and options, fill the dataset's buffer and release it, draw, and then ask for the
 * data rectangle and the axis positions that belong to that drawing.
 */
#include "widgetry/ui/DataAxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "platform/gui/guitest.h"
#include "platform/gui/qtdc.h"
#include "platform/gui/recdc.h"

using namespace zx::gui;

namespace {

// Trace ink is told apart from axis ink by this colour, so it has to equal the pen colour the axes
// give the trace.
constexpr COLORREF kData = rgb(0, 128, 128);

// One trace on a 1000 x 400 page, x 0..100, y 0..100 %.
struct Plot : ::testing::Test {
    CDataAxes axes;
    RecordingDC dc{Rect{0, 0, 1000, 400}};
    Rect data;

    void SetUp() override {
        ASSERT_TRUE(axes.Initialise(1, 1));
        axes.SetXExtents(0, 0, 100, -1, 0);
        axes.SetYExtents(0, 0, 100, -1, 0);
    }
    // ys must be at least as long as xs, whose size drives the loop. A failed ASSERT_TRUE leaves
    // this helper but not the test that called it.
    void fill(const std::vector<double>& xs, const std::vector<int32_t>& ys, bool profile) {
        double* x = nullptr;
        int32_t* y = nullptr;
        ASSERT_TRUE(axes.Dataset(0, 0).GetDataBuffer(int(xs.size()), profile, &x, &y));
        for (size_t i = 0; i < xs.size(); ++i) x[i] = xs[i], y[i] = ys[i];
        axes.Dataset(0, 0).ReleaseBuffer();
    }
    void draw() {
        dc.clear();
        ASSERT_TRUE(axes.Draw(&dc, Rect{0, 0, 1000, 400}));
        axes.GetDataRect(0, 0, data);
    }
    // The data pen's lines.
    std::vector<const Call*> traceLines() const {
        std::vector<const Call*> out;
        for (const Call* c : dc.find("lineTo"))
            if (c->pen.color == kData) out.push_back(c);
        return out;
    }
};

}  // namespace

TEST_F(Plot, DenseProfileDrawsAtMostTwoPointsPerPixelColumn) {
    const int n = 100000;
    std::vector<double> xs(n);
    std::vector<int32_t> ys(n);
    std::mt19937 rng(11);
    for (int i = 0; i < n; ++i) xs[size_t(i)] = i * (100.0 / n), ys[size_t(i)] = int32_t(rng() % 100000);
    // Index 70000 lies at x = 70000 * 0.001 = 70, and 250000 is above the random values, which end
    // at 99999, so the base peak is known exactly.
    ys[70000] = 250000;
    fill(xs, ys, true);
    draw();

    auto lines = dc.find("polyline");
    ASSERT_EQ(lines.size(), 1u);
    std::map<int, int> perColumn;
    for (const Point& p : lines[0]->pts) ++perColumn[p.x];
    for (auto [x, count] : perColumn) EXPECT_LE(count, 2) << "column " << x;
    // At least width - 1 columns must hold a point: thinning out the points may not leave gaps.
    EXPECT_GT(perColumn.size(), size_t(data.width() - 2));
    // The base peak is the top of the axis and is remembered.
    int top = 1 << 30;
    // Pixel y grows downwards, so the smallest y is the highest point.
    for (const Point& p : lines[0]->pts) top = std::min(top, p.y);
    EXPECT_EQ(top, data.top);
    double px = 0, py = 0;
    axes.GetTraceBasePeak(0, 0, px, py);
    EXPECT_DOUBLE_EQ(px, 70.0);
    EXPECT_EQ(py, 250000);
}

TEST_F(Plot, CentroidsAreSticksEvenWithTraceFill) {
    axes.EnableTraceFill(true);
    fill({10, 20, 30}, {50, 100, 25}, false);
    draw();
    EXPECT_TRUE(dc.find("polyline").empty() || dc.find("polyline").front()->pen.color != kData);
    EXPECT_TRUE(dc.find("polygon").empty());
    auto sticks = traceLines();
    ASSERT_EQ(sticks.size(), 3u);
    const CAxis& y = axes.GetYAxis()[0];
    // The largest intensity is 100, so normalising to percent leaves 50, 100 and 25 as they are
    // and the axis can be asked for them directly.
    const int tops[] = {y.GetPixelPosOfValue(50), y.GetPixelPosOfValue(100), y.GetPixelPosOfValue(25)};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sticks[i]->pts[0].y, tops[i]);
        EXPECT_EQ(sticks[i]->pts[1], (Point{sticks[i]->pts[0].x, data.bottom}));
    }
}

TEST_F(Plot, FilledProfileClosesBelowTheDataRectangle) {
    axes.EnableTraceFill(true);
    fill({10, 50, 90}, {10, 100, 10}, true);
    draw();
    auto polys = dc.find("polygon");
    ASSERT_EQ(polys.size(), 1u);
    const auto& pts = polys[0]->pts;
    ASSERT_GE(pts.size(), 4u);
    // The last two points close the outline: straight down from the end of the trace, then back to
    // below its start. Both lie one pixel under the data rectangle.
    EXPECT_EQ(pts[pts.size() - 2], (Point{pts[pts.size() - 3].x, data.bottom + 1}));
    EXPECT_EQ(pts.back(), (Point{pts.front().x, data.bottom + 1}));
}

TEST_F(Plot, FullYDataSpansTheAxisWhateverItsExtents) {
    axes.SetYExtents(0, 0, 50, -1, 0);
    fill({10, 50, 90}, {10, 400, 10}, true);
    axes.EnableShowFullYData(true);
    draw();
    auto lines = dc.find("polyline");
    ASSERT_EQ(lines.size(), 1u);
    int top = 1 << 30, bottom = -1;
    for (const Point& p : lines[0]->pts) top = std::min(top, p.y), bottom = std::max(bottom, p.y);
    EXPECT_EQ(top, data.top);
    const CAxis& y = axes.GetYAxis()[0];
    // 10 of 400 is 2.5 %, so the lowest point lies 97.5 % of the axis length below its top; adding
    // 0.5 rounds to the nearest pixel.
    EXPECT_EQ(bottom, y.GetPixelPosOfTopLeft().y + int((100 - 2.5) * y.GetLength() / 100 + 0.5));  // 10 of 400
}

// Nothing above 0 to normalise to: the intensities are drawn as they are
// instead of being divided by zero.
TEST_F(Plot, TraceWithoutPositiveIntensitiesIsDrawnUnnormalised) {
    axes.SetYExtents(0, -50, 50, -1, 0);
    fill({10, 50, 90}, {0, -20, -40}, true);
    draw();
    auto lines = dc.find("polyline");
    ASSERT_EQ(lines.size(), 1u);
    const CAxis& y = axes.GetYAxis()[0];
    std::vector<int> ys;
    for (const Point& p : lines[0]->pts) ys.push_back(p.y);
    for (int v : {0, -20, -40}) EXPECT_NE(std::find(ys.begin(), ys.end(), y.GetPixelPosOfValue(v)), ys.end()) << v;
}

TEST(DataAxesImage, TraceStaysInsideItsDataRectangle) {
    auto img = QtDC::memory(600, 300);
    CDataAxes axes;
    ASSERT_TRUE(axes.Initialise(1, 1));
    axes.SetXExtents(0, 40, 60, -1, 0);  // zoomed into the middle of the trace
    axes.SetYExtents(0, 0, 50, -1, 0);   // the base peak runs off the top
    axes.EnableTraceFill(true);
    double* x = nullptr;
    int32_t* y = nullptr;
    ASSERT_TRUE(axes.Dataset(0, 0).GetDataBuffer(101, true, &x, &y));
    // The peak is 1000 at x = 50. At the visible ends, 40 and 60, y is 900 or 90 %, still above
    // the axis end of 50 %, so the fill should span the full width.
    for (int i = 0; i <= 100; ++i) x[i] = i, y[i] = 1000 - std::abs(i - 50) * 10;
    axes.Dataset(0, 0).ReleaseBuffer();
    ASSERT_TRUE(axes.Draw(img.get(), Rect{0, 0, 600, 300}));

    Rect data;
    axes.GetDataRect(0, 0, data);
    int inside = 0, outside = 0;
    for (int py = 0; py < 300; ++py)
        for (int px = 0; px < 600; ++px)
            if (img->getPixel(px, py) == kData) ++(data.contains(Point{px, py}) ? inside : outside);
    EXPECT_GT(inside, data.width() * data.height() / 2);  // filled from the peak region down
    EXPECT_EQ(outside, 0);
}
