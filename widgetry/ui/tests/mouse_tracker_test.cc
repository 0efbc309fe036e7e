/*
 * Drives CMouseTracker through whole drags over a painted plot window and checks the points,
 * shape, cursor and hit codes it ends with. Range and Track run a loop of their own and return
 * only when the drag is over, so the input is queued first and delivered from inside that loop.
 * Screen images are compared as well: one taken before the drag, one during it, and one handed
 * over by the ClientDC release hook, which must equal the first if the XOR drawing was fully
 * erased.
 */
#include "widgetry/ui/MouseTracker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <functional>
#include <vector>

#include "platform/gui/capture.h"
#include "platform/gui/clientdc.h"
#include "platform/gui/guitest.h"
#include "platform/gui/window.h"
#include "widgetry/ui/DataAxes.h"

using namespace zx::gui;

namespace {

// A plot window: axes and a profile trace, so that the XOR feedback runs
// over text, lines and a filled area.
class PlotWindow : public Wnd {
public:
    PlotWindow() {
        axes.Initialise(1, 1);
        axes.SetXExtents(0, 0, 100, -1, 0);
        axes.SetYExtents(0, 0, 100, -1, 0);
        axes.EnableTraceFill(true);
        int32_t* y = nullptr;
        axes.Dataset(0, 0).GetDataBuffer(200, 0.0, 100.0, &y);
        // The samples run from 0 to 100, except that indexes 91 to 109 get 400 more and so
        // overshoot the extent of 100 set above; index 100, for example, becomes 64 + 400 = 464.
        // The buffer is written between GetDataBuffer and ReleaseBuffer.
        for (int i = 0; i < 200; ++i) y[i] = (i * 37) % 101 + (i > 90 && i < 110 ? 400 : 0);
        axes.Dataset(0, 0).ReleaseBuffer();
        resize(400, 300);
    }
    void OnPaint(DC& dc) override { axes.Draw(&dc, GetClientRect()); }
    CDataAxes axes;
};

// QImage's comparison also compares formats, so each image is brought to the same one before it is
// tested for equality.
QImage rgb32(const QImage& img) { return img.convertToFormat(QImage::Format_RGB32); }

struct Tracking : ::testing::Test {
    PlotWindow w;
    CMouseTracker tracker;
    QImage before, during, released;

    void SetUp() override {
        w.show();
        QApplication::processEvents();
        // Taken after the pending events are processed and before any tracking, as the reference
        // for the later comparisons.
        before = rgb32(w.grab().toImage());
        ClientDC::setReleaseHook([this](QWidget*, const QImage& img) { released = rgb32(img); });
    }
    // The hook captures this fixture, so it must be gone before the fixture is destroyed.
    void TearDown() override { ClientDC::setReleaseHook({}); }

    // sendEvent delivers at once, so a step has been handled when the next one starts. As in Qt,
    // button is what caused the event and buttons is what is still held afterwards, which is why
    // release passes NoButton for the latter.
    void mouse(QEvent::Type type, Point p, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPointF local(p.x, p.y);
        QMouseEvent e(type, local, local, w.mapToGlobal(local), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&w, &e);
    }
    void move(Point p) { mouse(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
    void release(Point p) { mouse(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
    void key(int k) {
        QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(&w, &e);
    }
    // What the window shows now.
    void look() { during = rgb32(w.grab().toImage()); }
    // Runs a script of input inside the drag's own loop.
    void script(std::function<void()> steps) { QTimer::singleShot(0, &w, std::move(steps)); }
};

}  // namespace

// Set up as a scan view zooms: horizontal range, grid 1, end caps 5, no
// handles, limited to the data rectangle.
TEST_F(Tracking, RangeDragEndsAsTheShapeOfItsExtent) {
    // The expected shape depends on the extent of the drag, not on the shape set beforehand: 30
    // pixels count as an extent in a direction, 4 or 5 do not.
    struct Case {
        int dx, dy;
        CMouseTracker::eRubberShape shape;
    } cases[] = {
        {30, 4, CMouseTracker::eHorizontalRange},
        {30, 30, CMouseTracker::eRectangle},
        {4, 30, CMouseTracker::eVerticalRange},
        {5, 5, CMouseTracker::eNone},
    };
    Rect data;
    w.axes.GetDataRect(0, 0, data);
    const Point p0{data.left + 60, data.top + 40};
    for (const auto& c : cases) {
        // Range replaces the shape with the one it recognised, so the starting shape has to be set
        // again for each case.
        tracker.SetShape(CMouseTracker::eHorizontalRange);
        tracker.SetGrid(1);
        tracker.SetEndpointLineLen(5);
        tracker.SetHandleSize(0);
        tracker.SetLimitRect(data);
        const Point p1{p0.x + c.dx, p0.y + c.dy};
        script([&] {
            // Stopping half way, at (15, 2) for the first case, makes the second move erase a
            // shape already drawn before drawing the next.
            move(Point{p0.x + c.dx / 2, p0.y + c.dy / 2});
            move(p1);
            // The feedback exists only while the drag runs, so it has to be captured before the
            // release.
            look();
            release(p1);
        });
        ASSERT_TRUE(tracker.Range(&w, p0)) << c.dx << "x" << c.dy;
        EXPECT_EQ(tracker.GetShape(), c.shape) << c.dx << "x" << c.dy;
        Point s, e;
        tracker.GetStartEnd(s, e);
        EXPECT_EQ(s, p0);
        EXPECT_EQ(e, p1);
        // Drawn while dragging (nothing for the smallest drag); the image as
        // it was once the XOR drawing is undone.
        EXPECT_EQ(during == before, c.shape == CMouseTracker::eNone) << c.dx << "x" << c.dy;
        EXPECT_TRUE(released == before) << c.dx << "x" << c.dy;
        EXPECT_EQ(GetCapture(), nullptr);
    }
}

TEST_F(Tracking, EscapeOrARightClickRestoresThePointsExactly) {
    for (bool escape : {true, false}) {
        tracker.SetShape(CMouseTracker::eRectangle);
        tracker.SetStartEnd(Point{50, 50}, Point{150, 120});
        // No button release is sent: the Escape key or the right click alone has to end the loop.
        // The move comes first so that there is a changed end point to take back.
        script([&] {
            move(Point{210, 190});
            if (escape) key(Qt::Key_Escape);
            else mouse(QEvent::MouseButtonPress, Point{210, 190}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
        });
        EXPECT_FALSE(tracker.Track(&w, Point{150, 120}, true));  // grabs the end corner
        Point s, e;
        tracker.GetStartEnd(s, e);
        EXPECT_EQ(s, (Point{50, 50}));
        EXPECT_EQ(e, (Point{150, 120}));
        EXPECT_TRUE(released == before);
    }
}

TEST_F(Tracking, LosingTheCaptureEndsTheDragWhereItStands) {
    tracker.SetStartEnd(Point{10, 10}, Point{50, 50});
    // Only the capture is dropped, without a release event; the drag still counts as completed and
    // keeps the last position.
    script([&] {
        move(Point{80, 70});
        ReleaseCapture();
    });
    EXPECT_TRUE(tracker.Track(&w, Point{50, 50}, true));
    Point s, e;
    tracker.GetStartEnd(s, e);
    EXPECT_EQ(e, (Point{80, 70}));
    EXPECT_TRUE(released == before);
}

TEST_F(Tracking, NothingToGrabStartsNoDrag) {
    // No input is queued in this test, because each Track must return before it starts waiting for
    // any.
    tracker.SetStartEnd(Point{10, 10}, Point{50, 50});
    tracker.SetHandleSize(0);
    EXPECT_FALSE(tracker.Track(&w, Point{50, 50}, true));
    // With handles available again, the next two refusals can only come from the press position
    // and the limit.
    tracker.SetHandleSize(4);
    EXPECT_FALSE(tracker.Track(&w, Point{200, 200}, true));  // beside the shape
    tracker.SetLimitRect(Rect{100, 100, 300, 300});
    EXPECT_FALSE(tracker.Track(&w, Point{50, 50}, true));  // points outside the limit
    Point s, e;
    tracker.GetStartEnd(s, e);
    EXPECT_EQ(e, (Point{50, 50}));
}

TEST_F(Tracking, DragsEndWhereTheirHandleWasLetGo) {
    struct Case {
        const char* what;
        int grid;
        // An empty rectangle sets no limit. The right and bottom edges are exclusive and the sides
        // may be given swapped: in the body case the right edge 250 lets the end reach 249, so the
        // 50 wide shape starts at 199.
        Rect limit;
        // A corner goes to the pointer and keeps no offset from the press: pressed at (51, 49) and
        // moved to (63, 77), it snaps to (65, 75), whereas keeping the offset would give (60, 80).
        Point start, end, press;
        bool handles;
        std::vector<Point> moves;  // released at the last one
        // Start is the upper left point afterwards, so a drag from (200, 100) to (120, 60) comes
        // back with its ends exchanged.
        Point wantStart, wantEnd;
    } cases[] = {
        {"end corner snapped to a grid of 5", 5, {}, {10, 10}, {50, 50}, {51, 49}, true, {{63, 77}}, {10, 10}, {65, 75}},
        {"new shape dragged right to left", 1, {}, {0, 0}, {0, 0}, {200, 100}, false, {{120, 60}}, {120, 60},
         {200, 100}},
        // The pointer is held where the first point would leave the limit.
        {"body moved towards a corner", 1, {250, 200, 50, 50}, {100, 100}, {150, 140}, {120, 120}, true,
         {{300, 10}}, {199, 50}, {249, 90}},
        // Snapping past the limit's edge is neither drawn nor kept, so the
        // XOR feedback still matches the points and erases cleanly.
        {"snap past the limit ignored", 5, {0, 0, 49, 49}, {10, 10}, {40, 40}, {40, 40}, true,
         {{48, 48}, {29, 31}}, {10, 10}, {30, 30}},
    };
    for (const auto& c : cases) {
        // A new tracker for each case keeps the grid and limit of one from reaching the next.
        CMouseTracker t;
        t.SetGrid(c.grid);
        t.SetLimitRect(c.limit);
        t.SetStartEnd(c.start, c.end);
        script([&] {
            for (const Point& p : c.moves) move(p);
            release(c.moves.back());
        });
        ASSERT_TRUE(t.Track(&w, c.press, c.handles)) << c.what;
        Point s, e;
        t.GetStartEnd(s, e);
        EXPECT_EQ(s, c.wantStart) << c.what;
        EXPECT_EQ(e, c.wantEnd) << c.what;
        EXPECT_TRUE(released == before) << c.what;
    }
}

TEST_F(Tracking, CursorShowsWhatAPressWouldGrab) {
    tracker.SetLimitRect(Rect{20, 20, 300, 250});
    tracker.SetStartEnd(Point{100, 100}, Point{200, 150});
    struct Case {
        Point p;
        Qt::CursorShape shape;
    } cases[] = {
        {{100, 100}, Qt::SizeFDiagCursor}, {{200, 100}, Qt::SizeBDiagCursor}, {{150, 150}, Qt::SizeVerCursor},
        {{100, 125}, Qt::SizeHorCursor},   {{150, 125}, Qt::SizeAllCursor},   {{250, 200}, Qt::CrossCursor},
    };
    for (const auto& c : cases) {
        // SetCursor is given no point, so the real pointer is moved to the place under test.
        QCursor::setPos(w.mapToGlobal(QPoint(c.p.x, c.p.y)));
        ASSERT_TRUE(tracker.SetCursor(&w, CMouseTracker::HTCLIENT)) << c.p.x << "," << c.p.y;
        EXPECT_EQ(w.cursor().shape(), c.shape) << c.p.x << "," << c.p.y;
    }
    QCursor::setPos(w.mapToGlobal(QPoint(5, 5)));  // outside the limit: the window keeps its cursor
    EXPECT_FALSE(tracker.SetCursor(&w, CMouseTracker::HTCLIENT));
    EXPECT_FALSE(tracker.SetCursor(&w, 2));
}

TEST(TrackerHitTest, HandlesAndBody) {
    // Codes 0 to 3 are the corners clockwise from the start, 4 to 7 the middles of the sides
    // clockwise from the top, 8 the body and -1 a miss. For the line, x = 20 lies at y = 15 on the
    // segment, so (20, 28) misses by 13 pixels.
    struct Probe : CMouseTracker {
        using CMouseTracker::HitTest;
    } t;
    t.SetStartEnd(Point{10, 10}, Point{50, 30});
    struct Case {
        CMouseTracker::eRubberShape shape;
        Point p;
        int hit;
    } cases[] = {
        {CMouseTracker::eRectangle, {10, 10}, 0}, {CMouseTracker::eRectangle, {50, 10}, 1},
        {CMouseTracker::eRectangle, {50, 30}, 2}, {CMouseTracker::eRectangle, {10, 30}, 3},
        {CMouseTracker::eRectangle, {30, 10}, 4}, {CMouseTracker::eRectangle, {50, 20}, 5},
        {CMouseTracker::eRectangle, {30, 30}, 6}, {CMouseTracker::eRectangle, {10, 20}, 7},
        {CMouseTracker::eRectangle, {20, 25}, 8}, {CMouseTracker::eRectangle, {80, 80}, -1},
        {CMouseTracker::eLine, {50, 10}, -1},  // a line has no corner handles but its ends
        {CMouseTracker::eLine, {30, 20}, 8},   // on the segment
        {CMouseTracker::eLine, {20, 28}, -1},  // inside the box, off the segment
    };
    for (const auto& c : cases) {
        t.SetShape(c.shape);
        EXPECT_EQ(t.HitTest(c.p), c.hit) << c.p.x << "," << c.p.y;
    }
}
