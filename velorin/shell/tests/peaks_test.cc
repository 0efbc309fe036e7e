// The peak displays: three plots drawn offscreen (traces probed at their
// masses), the header and full scale on the recording context, relative
// intensities, zooming while scans arrive, bounded values, and a capture.
#include <QImage>

#include "platform/gui/qtdc.h"
#include "platform/gui/recdc.h"
#include "shell_fixture.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/VelorinDoc.h"

using namespace shelltest;
using namespace zx::gui;

namespace {

struct Peaks : CTunePeaks {
    using CTunePeaks::GetYNormValue;
    Rect dataRect(int pos) const {
        Rect r;
        GetDataRect(pos, 0, r);
        return r;
    }
    int xOf(int pos, double mass) const { return m_pXAxes[size_t(pos)].GetPixelPosOfValue(mass); }
    double xStart(int pos) const { return m_pXAxes[size_t(pos)].GetStart(); }
    double xEnd(int pos) const { return m_pXAxes[size_t(pos)].GetEnd(); }
};

class PeaksTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        block.SetValue(MCBLastScanEvent, 2);
        for (uint32_t i = 0; i < 3; ++i) doc.SetDisplayed(i, true);
        peaks.Initialise(&doc);
    }
    // Scan events 0, 1, 2 with a peak each at 105, 205, 305.
    void feed(const double heights[3], const double zooms[3]) {
        for (uint32_t i = 0; i < 3; ++i)
            peaks.OnScanEventData(i, scanEvent(i, 0, 100 + 100 * i, 110 + 100 * i, {{105.0 + 100 * i, heights[i]}}, zooms[i]),
                                  block);
    }
    CVelorinDoc doc;
    CMSIOControlBlock block;
    Peaks peaks;
};

constexpr COLORREF kTrace = rgb(0, 128, 128);

// The highest row of a column that shows the trace's colour, or -1.
int traceTop(const QImage& img, int x, const Rect& r) {
    for (int y = r.top; y < r.bottom; ++y)
        if (pixelAt(img, x, y) == kTrace) return y;
    return -1;
}

std::vector<std::string> texts(const RecordingDC& dc) {
    std::vector<std::string> out;
    for (const Call* c : dc.find("extTextOut")) out.push_back(c->text);
    return out;
}

bool hasText(const RecordingDC& dc, const std::string& part) {
    for (const std::string& t : texts(dc))
        if (t.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(PeaksTest, ThreePlotsShowTheirTracesAtTheirMasses) {
    const double heights[3] = {4e7, 8e7, 2e7}, zooms[3] = {1, 1, 1};
    feed(heights, zooms);
    ASSERT_EQ(peaks.GetXAxisCount(), 3);
    auto dc = QtDC::memory(900, 300);
    dc->fillSolidRect(Rect{0, 0, 900, 300}, rgb(255, 255, 255));
    ASSERT_TRUE(peaks.Draw(dc.get(), Rect{0, 0, 900, 300}));
    const QImage& img = *dc->image();
    saveCapture(img, "tune_peak_displays");
    for (int pos = 0; pos < 3; ++pos) {
        const Rect r = peaks.dataRect(pos);
        ASSERT_GT(r.width(), 50);
        const int at = peaks.xOf(pos, 105.0 + 100 * pos);
        const int top = traceTop(img, at, r);
        ASSERT_GE(top, 0) << "plot " << pos;
        // Absolute display: the peak stands at its share of full scale.
        const double share = heights[pos] / CTunePeaks::kFullScale;
        EXPECT_NEAR(double(r.bottom - top) / r.height(), share, 0.05) << "plot " << pos;
        const int away = peaks.xOf(pos, 101.0 + 100 * pos);
        EXPECT_GT(traceTop(img, away, r), r.bottom - 4) << "flat away from the peak, plot " << pos;
    }
    EXPECT_NEAR(peaks.xStart(2), 300, 1e-9);
    EXPECT_NEAR(peaks.xEnd(2), 310, 1e-9);
}

// A zoom factor of 10 shows a tenth of full scale: a peak of that height
// reaches the top, and the header says so.
TEST_F(PeaksTest, ZoomTenShowsATenthOfFullScale) {
    const double heights[3] = {13421772, 1e7, 1e7}, zooms[3] = {10, 1, 1};
    feed(heights, zooms);
    EXPECT_EQ(peaks.GetZoomFactor(0), 10u);
    EXPECT_NEAR(peaks.GetYNormValue(0), 13421772.7, 1e-6);
    EXPECT_EQ(peaks.GetYNormValue(1), CTunePeaks::kFullScale);
    RecordingDC dc(Rect{0, 0, 900, 300});
    ASSERT_TRUE(peaks.Draw(&dc, Rect{0, 0, 900, 300}));
    EXPECT_TRUE(hasText(dc, ", Zoom: 10")) << ::testing::PrintToString(texts(dc));
    EXPECT_TRUE(hasText(dc, "BPI:  1.34e+07, BPM: 105.00"));
    const Rect r = peaks.dataRect(0);
    int highest = r.bottom;
    for (const Call* c : dc.find("polyline"))
        for (const Point& p : c->pts)
            if (p.x >= r.left && p.x < r.right) highest = std::min(highest, p.y);
    EXPECT_LE(highest, r.top + 1) << "the peak reaches the top of its plot";
}

TEST_F(PeaksTest, RelativeDisplayPutsTheHighestBasePeakAt100) {
    const double heights[3] = {4e7, 8e7, 2e7}, zooms[3] = {1, 1, 1};
    feed(heights, zooms);
    peaks.EnableShowFullYData(false);
    EXPECT_FALSE(peaks.IsAbsolute());
    RecordingDC dc(Rect{0, 0, 900, 300});
    peaks.Draw(&dc, Rect{0, 0, 900, 300});
    dc.clear();
    peaks.Draw(&dc, Rect{0, 0, 900, 300});  // every plot's base peak known
    std::vector<std::string> headers;
    for (const std::string& t : texts(dc))
        if (t.rfind("Width(1/2H)", 0) == 0) headers.push_back(t.substr(t.find("RI:")));
    EXPECT_EQ(headers, (std::vector<std::string>{"RI:  50%", "RI: 100%", "RI:  25%"}));
    EXPECT_NEAR(peaks.GetYNormValue(0), 8e7, 8e7 * 0.01);
}

// A zoomed plot keeps its range while scans arrive; after a reset it
// follows its scan event's range again.
TEST_F(PeaksTest, ZoomHoldsWhileScansArriveUntilReset) {
    const double heights[3] = {4e7, 8e7, 2e7}, zooms[3] = {1, 1, 1};
    feed(heights, zooms);
    EXPECT_FALSE(peaks.SetXExtents(3, 1, 2)) << "no such plot";
    ASSERT_TRUE(peaks.SetXExtents(1, 202, 208));
    EXPECT_TRUE(peaks.IsZoomed(1));
    peaks.OnScanEventData(1, scanEvent(1, 0, 220, 230, {{225, 1e7}}), block);
    EXPECT_EQ(peaks.xStart(1), 202);
    EXPECT_EQ(peaks.xEnd(1), 208);
    ASSERT_TRUE(peaks.ResetZoom(1));
    EXPECT_FALSE(peaks.IsZoomed(1));
    EXPECT_FALSE(peaks.ResetZoom(7));
    peaks.OnScanEventData(1, scanEvent(1, 0, 240, 250, {{245, 1e7}}), block);
    EXPECT_EQ(peaks.xStart(1), 240);
    EXPECT_EQ(peaks.xEnd(1), 250);
}

// Instrument values that size or divide: a zoom of 0 counts as 1, a last
// scan event past a method's size shows no more than the list holds.
TEST_F(PeaksTest, BoundedZoomAndPlotCount) {
    // A scan event whose zoom was never set (a count of 0 in its record).
    CMSIOScanEvent unzoomed = scanEvent(0, 0, 100, 110, {{105, 1e7}});
    unzoomed.ClearFlags(CMSIOScanEvent::kZoomMask);
    peaks.OnScanEventData(0, unzoomed, block);
    EXPECT_EQ(peaks.GetZoomFactor(0), 1u);
    EXPECT_EQ(peaks.GetYNormValue(0), CTunePeaks::kFullScale);

    // Switched off: the plots are set up again with the next scan.
    doc.SetDisplayed(1, false);
    peaks.OnScanEventData(0, scanEvent(0, 0, 100, 110, {{105, 1e7}}), block);
    EXPECT_EQ(peaks.GetXAxisCount(), 2);
    // Not displayed: nothing changes.
    peaks.OnScanEventData(1, scanEvent(1, 0, 200, 210, {{205, 1e7}}), block);
    EXPECT_EQ(peaks.GetXAxisCount(), 2);
    EXPECT_EQ(peaks.xStart(0), 100);
    EXPECT_NE(peaks.xStart(1), 200) << "scan event 1 is on no plot";
}
