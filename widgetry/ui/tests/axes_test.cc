#include "widgetry/ui/Axes.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/guitest.h"
#include "platform/gui/qtdc.h"
#include "platform/gui/recdc.h"
#include "platform/testkit/testkit.h"

using namespace zx::gui;

namespace {

// The recording context measures a font of em e with characters e/2 wide:
// 15 points at 96 dpi is a 20-pixel em, so " 20" is 30 pixels wide.
constexpr int kPoints = 15;

std::vector<std::string> texts(const RecordingDC& dc) {
    std::vector<std::string> out;
    for (const Call* c : dc.find("extTextOut")) out.push_back(c->text);
    return out;
}

// The tick lines: vertical segments starting on the axis line at y.
std::vector<std::pair<int, int>> ticksAt(const RecordingDC& dc, int y) {
    std::vector<std::pair<int, int>> out;  // (x, length)
    for (const Call* c : dc.find("lineTo"))
        if (c->pts.size() == 2 && c->pts[0].x == c->pts[1].x && c->pts[0].y == y && c->pts[1].y > y)
            out.emplace_back(c->pts[0].x, c->pts[1].y - y);
    return out;
}

struct HorizontalAxis {
    CAxis axis;
    RecordingDC dc{Rect{0, 0, 800, 600}};
    explicit HorizontalAxis(double start, double end) {
        axis.SetFontSize(kPoints);
        axis.SetExtents(start, end, -1, 0);
    }
    // Draws with a placed length of 300 pixels (the allowance is the widest annotation).
    bool draw(int x = 10, int y = 50) {
        axis.Prepare(&dc);
        return axis.Draw(&dc, x, y, 300 + axis.GetAnnoMaxSize().cx);
    }
};

}  // namespace

TEST(Axis, WorkedExampleTicksEveryFiveWithFourMinorTicksBetween) {
    HorizontalAxis h(0, 20);
    ASSERT_TRUE(h.draw());
    EXPECT_EQ(h.axis.GetAnnoMaxSize().cx, 30);
    EXPECT_EQ(h.axis.GetLength(), 300);
    EXPECT_EQ(h.axis.GetMajorIncrement(), 5);
    EXPECT_EQ(h.axis.GetMinorSubdivisions(), 5);
    EXPECT_EQ(h.axis.GetMajorTickCount(), 5);
    EXPECT_EQ(texts(h.dc), (std::vector<std::string>{"0", "5", "10", "15", "20"}));

    // Major ticks 8 pixels long (20-pixel em / 2.4), minor ones 5, one pixel per 1/15 unit.
    std::vector<int> major, minor;
    for (auto [x, len] : ticksAt(h.dc, 50)) (len == 8 ? major : minor).push_back(x);
    EXPECT_EQ(major, (std::vector<int>{10, 85, 160, 235, 310}));
    EXPECT_EQ(minor.size(), 16u);
    // Annotations centred under their tick, one pixel below it.
    const Call* five = h.dc.findText("5");
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->x, 85 - 5);
    EXPECT_EQ(five->y, 50 + 8 + 1);
}

TEST(Axis, TenSubdivisionsAnnotateTheHalfWayTickInAnyLocale) {
    for (bool comma : {false, true}) {
        std::unique_ptr<zx::test::CommaLocale> locale;
        if (comma) locale = std::make_unique<zx::test::CommaLocale>();
        HorizontalAxis h(0, 2);  // one decimal place: " 2.0" is 40 pixels
        ASSERT_TRUE(h.draw());
        EXPECT_EQ(h.axis.GetMajorIncrement(), 1);
        EXPECT_EQ(h.axis.GetMinorSubdivisions(), 10);
        EXPECT_EQ(texts(h.dc), (std::vector<std::string>{"0.0", "0.5", "1.0", "1.5", "2.0"}));
    }
}

TEST(Axis, ExtentsAndDecimalPlaces) {
    struct Case {
        double a, b;
        int format;
        double start, end, range;
        int dp;
    } cases[] = {
        {10, 10, 0, 9.99995, 10.00005, 0.0001, 6},  // too small a range is centred
        {20, 0, 0, 0, 20, 20, 0},                   // swapped
        {0, 5, 0, 0, 5, 5, 1},
        {0, 1, 0, 0, 1, 1, 2},
        {0, 0.5, 0, 0, 0.5, 0.5, 2},
        {0, 0.1, 0, 0, 0.1, 0.1, 3},
        {0, 1000, 1, 0, 1000, 1000, 2},  // exponential annotations: always 2
    };
    for (const auto& c : cases) {
        CAxis a;
        a.SetAnnoFormat(CAxis::AxisFormat(c.format));
        a.SetExtents(c.a, c.b, -1, 0);
        EXPECT_NEAR(a.GetStart(), c.start, 1e-12) << c.a << ".." << c.b;
        EXPECT_NEAR(a.GetEnd(), c.end, 1e-12) << c.a << ".." << c.b;
        EXPECT_NEAR(a.GetRange(), c.range, 1e-12) << c.a << ".." << c.b;
        EXPECT_EQ(a.GetDecimalPlaces(), c.dp) << c.a << ".." << c.b;
    }
}

TEST(Axis, ZoomsKeepTheLastPlainExtentsAndMarkTheZoomedEnds) {
    HorizontalAxis h(0, 100);
    h.axis.SetExtents(10, 50, -1, 1);
    h.axis.SetExtents(20, 100, -1, 1);
    EXPECT_TRUE(h.axis.IsZoomed());
    ASSERT_TRUE(h.draw());
    // Only the start moved off the full extents: one triangle, apex at the left end.
    auto marks = h.dc.find("polyline");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0]->pts.front(), (Point{10, 50}));
    EXPECT_EQ(marks[0]->pts[1], (Point{15, 45}));

    h.axis.ResetZoomed();
    EXPECT_FALSE(h.axis.IsZoomed());
    EXPECT_EQ(h.axis.GetStart(), 0);
    EXPECT_EQ(h.axis.GetEnd(), 100);
    EXPECT_EQ(h.axis.GetDecimalPlaces(), 0);
}

TEST(Axis, TooShortAnAxisIsNotDrawn) {
    HorizontalAxis h(0, 20);
    h.axis.Prepare(&h.dc);
    EXPECT_FALSE(h.axis.IsLengthValid(30 + 14));
    EXPECT_FALSE(h.axis.Draw(&h.dc, 0, 0, 30 + 14));
    EXPECT_TRUE(h.dc.find("lineTo").empty());
    EXPECT_TRUE(h.axis.Draw(&h.dc, 0, 0, 30 + 15));
}

TEST(Axis, HugeExtentsWithATinyRangeStillFinishDrawing) {
    HorizontalAxis h(1e20, 1e20);  // increment far below the values' resolution
    EXPECT_TRUE(h.draw());
}

// Two X axes side by side, one Y axis, with labels.
struct Grid : ::testing::Test {
    CAxes axes;
    RecordingDC dc{Rect{0, 0, 640, 480}};
    void SetUp() override {
        ASSERT_TRUE(axes.Initialise(2, 1));
        axes.SetFontSize(kPoints);
        axes.SetXExtents(0, 0, 10, -1, 0);
        axes.SetXExtents(1, 10, 20, -1, 0);
        axes.SetYExtents(0, 0, 100, -1, 0);
        axes.SetXLabel("m/z");
        axes.SetYLabel("Ab");
        ASSERT_TRUE(axes.Draw(&dc, Rect{0, 0, 640, 480}));
    }
};

TEST_F(Grid, DataRectanglesAndPointInfoAgree) {
    Rect left, right;
    axes.GetDataRect(0, 0, left);
    axes.GetDataRect(1, 0, right);
    EXPECT_EQ(left.top, right.top);
    EXPECT_LE(left.right, right.left);
    const CAxis& x1 = axes.GetXAxis()[1];
    EXPECT_EQ(right.left, x1.GetPixelPosOfTopLeft().x);

    Point p;
    ASSERT_TRUE(axes.GetPixelPosOfValue(1, 0, 15, 50, p));
    double x = 0, y = 0;
    int xi = -1, yi = -1;
    ASSERT_TRUE(axes.GetPointInfo(p, x, y, &xi, &yi));
    EXPECT_EQ(xi, 1);
    EXPECT_EQ(yi, 0);
    EXPECT_NEAR(x, 15, 0.1);
    EXPECT_NEAR(y, 50, 1);

    EXPECT_FALSE(axes.GetPointInfo(Point{1, 1}, x, y, nullptr, nullptr));  // the label's margin
    EXPECT_FALSE(axes.GetPixelPosOfValue(2, 0, 0, 0, p));
    EXPECT_EQ(p, (Point{0, 0}));
}

// The Y label is drawn once, whole, turned to read upward and centred on
// the height; its glyphs fill a band one text height wide at the left edge
// (x 2 to 22 for "Ab"), and every text left of the Y axis line (its tick
// numbers) starts right of that band.
TEST_F(Grid, LabelsXCentredAtTheBottomYTurnedOnceBesideTheTickNumbers) {
    const Call* x = dc.findText("m/z");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->y, 480 - 2);
    EXPECT_EQ(x->textAlign, TA_LEFT | TA_BASELINE);

    std::vector<const Call*> turned;
    for (const Call* c : dc.find("extTextOut"))
        if (c->font.escapement == 900) turned.push_back(c);
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_EQ(turned[0]->text, "Ab");
    EXPECT_EQ(turned[0]->textAlign, TA_LEFT | TA_TOP);
    EXPECT_EQ(turned[0]->x, 2);
    EXPECT_EQ(turned[0]->y, (480 + 20) / 2);  // from 250 up to 230

    const CAxis& y = axes.GetYAxis()[0];
    const int axisLine = y.GetPixelPosOfTopLeft().x + y.GetWidth();
    int numbers = 0;
    for (const Call* c : dc.find("extTextOut"))
        if (c->font.escapement == 0 && c->x < axisLine) {
            ++numbers;
            EXPECT_GT(c->x, 2 + 20) << c->text;
        }
    EXPECT_GT(numbers, 2);
}

namespace {

// The columns of an image that hold ink (any pixel not white) between rows
// top and bottom, with the rows the ink spans in each.
struct InkColumn {
    bool inked = false;
    int top = 1 << 30, bottom = -1;
};
std::vector<InkColumn> inkColumns(const QImage& img, int top, int bottom) {
    std::vector<InkColumn> out(size_t(img.width()));
    for (int x = 0; x < img.width(); ++x)
        for (int y = top; y <= bottom; ++y)
            if ((img.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) {
                InkColumn& c = out[size_t(x)];
                c.inked = true;
                c.top = std::min(c.top, y);
                c.bottom = std::max(c.bottom, y);
            }
    return out;
}

}  // namespace

// What a user sees on the axis control's plot: "Intensity " beside tick
// numbers of eight digits, drawn for real offscreen. The label stands alone
// at the left, one blank column at least between it and the numbers, and
// reads once: its ink is no longer than the label's own text.
TEST(Axes, TurnedYLabelReadsOnceClearOfEightDigitTickNumbers) {
    std::unique_ptr<QtDC> dc = QtDC::memory(600, 300);
    ASSERT_TRUE(dc);
    CAxes axes;
    ASSERT_TRUE(axes.Initialise(1, 1));
    axes.SetFont("Verdana");
    axes.SetFontSize(8);
    axes.SetXExtents(0, 0, 20, 1, 0);
    axes.SetYExtents(0, 0, 98765432, 0, 0);
    axes.SetXLabel("Time (mins)");
    axes.SetYLabel("Intensity ");
    ASSERT_TRUE(axes.Draw(dc.get(), Rect{0, 0, 600, 300}));
    const QImage img = *dc->image();
    zx::gui::test::saveCapture(img, "axes_turned_y_label");

    // Above the X axis's band, the left part holds only the label and the
    // Y axis's numbers and ticks.
    Rect data;
    axes.GetDataRect(0, 0, data);
    const std::vector<InkColumn> cols = inkColumns(img, 0, data.bottom - 1);
    int x = 0;
    while (x < data.left && !cols[size_t(x)].inked) ++x;
    const int labelLeft = x;
    int labelTop = 1 << 30, labelBottom = -1;
    while (x < data.left && cols[size_t(x)].inked) {
        labelTop = std::min(labelTop, cols[size_t(x)].top);
        labelBottom = std::max(labelBottom, cols[size_t(x)].bottom);
        ++x;
    }
    const int labelRight = x - 1;
    int gap = 0;
    while (x < data.left && !cols[size_t(x)].inked) ++gap, ++x;
    ASSERT_LT(x, data.left) << "the tick numbers follow the label";
    EXPECT_GE(gap, 1) << "label x " << labelLeft << " to " << labelRight;

    Font font = CAxes::StandardFont(dc.get(), "Verdana", 8);
    dc->selectFont(font);
    const Size label = dc->textExtent("Intensity");
    EXPECT_LE(labelRight - labelLeft + 1, label.cy) << "one text height wide";
    EXPECT_LE(labelBottom - labelTop + 1, label.cx) << "one label long";
    EXPECT_GE(labelBottom - labelTop + 1, label.cx * 3 / 4);
    // Centred on the height.
    EXPECT_NEAR((labelTop + labelBottom) / 2, 300 / 2, label.cx / 4);
}

TEST(Axes, NoAxesNothingToDraw) {
    CAxes axes;
    EXPECT_FALSE(axes.Initialise(0, 1));
    EXPECT_EQ(axes.GetXAxisCount(), 0);
    RecordingDC dc{Rect{0, 0, 100, 100}};
    EXPECT_FALSE(axes.Draw(&dc, Rect{0, 0, 100, 100}));
    EXPECT_FALSE(axes.SetXExtents(0, 0, 1, -1, 0));
}
