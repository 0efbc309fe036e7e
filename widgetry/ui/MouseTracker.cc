/*
 * Runs a mouse drag as one blocking call and leaves the result in m_ptStart and m_ptEnd. Track and
 * Range set the points and choose the step handler through m_bFixedStart, then TrackHandle clips
 * the pointer, draws the shape and feeds application events to that handler until one ends the
 * drag. The XOR drawing rests on one rule: what is on the window always matches the current points
 * and m_eShape, so drawing the same shape again removes it. Code that changes the points or the
 * kind during a drag must therefore redraw in the same step.
 */
#include "widgetry/ui/MouseTracker.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "platform/gui/capture.h"
#include "platform/gui/clientdc.h"

using namespace zx::gui;

namespace {

Rect normalised(Rect r) {
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);
    return r;
}

// Rounds a non-negative coordinate to the nearest multiple of grid: with grid 5, 12 becomes 10 and
// 13 becomes 15. A grid of 1 or less turns snapping off.
int snap(int v, int grid) {
    if (grid <= 1) return v;
    return grid * int(double(v) / grid + 0.5);
}

// Hands the application's events to the drag while it runs.
class DragFilter : public QObject {
public:
    // Installed on the application, so fn_ sees events before their receivers do, whichever object
    // they are meant for. The destructor removes it, which ties the filtering to the object's
    // scope.
    explicit DragFilter(std::function<bool(QEvent*)> fn) : fn_(std::move(fn)) { qApp->installEventFilter(this); }
    ~DragFilter() override { qApp->removeEventFilter(this); }
    // True swallows the event; false lets it go on to its receiver.
    bool eventFilter(QObject*, QEvent* e) override { return fn_(e); }

private:
    std::function<bool(QEvent*)> fn_;
};

}  // namespace

CMouseTracker::CMouseTracker() = default;

CMouseTracker::~CMouseTracker() = default;

// Sorted on entry, so the caller may give the corners in either order.
void CMouseTracker::SetLimitRect(const Rect& r) { m_rcLimit = normalised(r); }

// m_nHandleSize is half the side: size 4 gives a square 8 across.
Rect CMouseTracker::GetRectAroundPoint(const Point& pt) const {
    return Rect{pt.x - m_nHandleSize, pt.y - m_nHandleSize, pt.x + m_nHandleSize, pt.y + m_nHandleSize};
}

// Shapes other than the rectangle have just the two corner handles. Edge handles sit at the
// middle, rounded toward the start: from 10 to 31 that is 20. eBody has no rectangle, so it
// answers false and leaves rect alone.
bool CMouseTracker::GetHandleRect(int hit, Rect& rect) const {
    const Point s = m_ptStart, e = m_ptEnd;
    if (m_eShape != eRectangle && hit != eStartCorner && hit != eEndCorner) return false;
    Point p;
    switch (hit) {
    case eStartCorner: p = s; break;
    case eEndXStartY: p = Point{e.x, s.y}; break;
    case eEndCorner: p = e; break;
    case eStartXEndY: p = Point{s.x, e.y}; break;
    case eStartYEdge: p = Point{(e.x - s.x) / 2 + s.x, s.y}; break;
    case eEndXEdge: p = Point{e.x, (e.y - s.y) / 2 + s.y}; break;
    case eEndYEdge: p = Point{(e.x - s.x) / 2 + s.x, e.y}; break;
    case eStartXEdge: p = Point{s.x, (e.y - s.y) / 2 + s.y}; break;
    default: return false;
    }
    rect = GetRectAroundPoint(p);
    return true;
}

// An empty limit rectangle means no limit.
bool CMouseTracker::IsValidStartEnd(const Point& a, const Point& b) const {
    return m_rcLimit.isEmpty() || (m_rcLimit.contains(a) && m_rcLimit.contains(b));
}

int CMouseTracker::HitTest(const Point& pt) const {
    if (m_nHandleSize <= 0) return eNothing;
    // Handles are tried before the body, so they win where they overlap it; among overlapping
    // handles the lowest code wins. On a shape of zero size that is the start corner.
    for (int h = eStartCorner; h <= eStartXEdge; ++h) {
        Rect r;
        if (GetHandleRect(h, r) && r.contains(pt)) return h;
    }
    // The points may be in any order here, since SetStartEnd stores them as given; the box is
    // sorted and then widened by the handle size.
    Rect box{std::min(m_ptStart.x, m_ptEnd.x), std::min(m_ptStart.y, m_ptEnd.y), std::max(m_ptStart.x, m_ptEnd.x),
             std::max(m_ptStart.y, m_ptEnd.y)};
    box.left -= m_nHandleSize, box.top -= m_nHandleSize, box.right += m_nHandleSize, box.bottom += m_nHandleSize;
    if (!box.contains(pt)) return eNothing;
    if (m_eShape == eRectangle) return eBody;
    const double dx = m_ptEnd.x - m_ptStart.x, dy = m_ptEnd.y - m_ptStart.y;
    const double len = std::sqrt(dx * dx + dy * dy);
    // Start and end coincide, so there is no direction to project on and the division below would
    // be by zero.
    if (len == 0) return eBody;
    const double px = pt.x - m_ptStart.x, py = pt.y - m_ptStart.y;
    // t is the distance along the line from the start, dist the distance to the side of it. For a
    // line from (0,0) to (30,40) and a point (18,26), t is 31.6 of 50 and dist 1.2, which hits the
    // body at handle size 4.
    const double t = (px * dx + py * dy) / len;
    const double dist = (py * dx - px * dy) / len;
    return t >= 0 && t <= len && std::fabs(dist) <= m_nHandleSize ? eBody : eNothing;
}

bool CMouseTracker::SetCursor(QWidget* wnd, unsigned nHitTest) const {
    if (!wnd || nHitTest != HTCLIENT) return false;
    const QPoint q = wnd->mapFromGlobal(QCursor::pos());
    const Point p{q.x(), q.y()};
    Qt::CursorShape shape;
    switch (HitTest(p)) {
    case eStartCorner:
    case eEndCorner: shape = Qt::SizeFDiagCursor; break;
    case eEndXStartY:
    case eStartXEndY: shape = Qt::SizeBDiagCursor; break;
    case eStartYEdge:
    case eEndYEdge: shape = Qt::SizeVerCursor; break;
    case eEndXEdge:
    case eStartXEdge: shape = Qt::SizeHorCursor; break;
    case eBody: shape = Qt::SizeAllCursor; break;
    default:
        // Away from the shape the cross appears inside the limit rectangle; elsewhere false is
        // returned with the cursor untouched.
        if (!m_rcLimit.contains(p)) return false;
        shape = Qt::CrossCursor;
        break;
    }
    wnd->setCursor(shape);
    return true;
}

bool CMouseTracker::DrawHandles(DC* dc) {
    if (!IsValidStartEnd(m_ptStart, m_ptEnd)) return false;
    // The previous brush is kept and selected again at the end, so the caller's DC keeps its
    // brush.
    const Brush old = dc->selectBrush(Brush::solid(rgb(255, 255, 255)));
    for (int h = eStartCorner; h <= eStartXEdge; ++h) {
        Rect r;
        if (GetHandleRect(h, r)) dc->rectangle(r);
    }
    dc->selectBrush(old);
    return true;
}

// Under the XOR pen the same call both draws and erases, provided the points and m_eShape are the
// same both times. eNone draws nothing.
void CMouseTracker::DrawShape(DC* dc, const Point& a, const Point& b) const {
    const int L = m_nEndpointLineLen;
    switch (m_eShape) {
    case eRectangle: dc->polyline({a, {b.x, a.y}, b, {a.x, b.y}, a}); break;
    case eLine:
        dc->moveTo(a.x, a.y);
        dc->lineTo(b.x, b.y);
        break;
    // The bar stands at b.x and ignores a.x, because during a Range drag the two may differ by up
    // to 10 pixels. The horizontal range uses b.y in the same way.
    case eVerticalRange:
        dc->moveTo(b.x - L, a.y);
        dc->lineTo(b.x + L + 1, a.y);
        dc->moveTo(b.x - L, b.y);
        dc->lineTo(b.x + L + 1, b.y);
        dc->moveTo(b.x, a.y);
        dc->lineTo(b.x, b.y);
        break;
    case eHorizontalRange:
        dc->moveTo(a.x, b.y - L);
        dc->lineTo(a.x, b.y + L + 1);
        dc->moveTo(b.x, b.y - L);
        dc->lineTo(b.x, b.y + L + 1);
        dc->moveTo(a.x, b.y);
        dc->lineTo(b.x, b.y);
        break;
    default: break;
    }
}

bool CMouseTracker::ClipMouse(QWidget* wnd, const Point& point, int hit) {
    Rect clip;
    if (m_rcLimit.isEmpty()) {
        clip = Rect{0, 0, wnd->width(), wnd->height()};
    } else if (hit == eBody) {
        // Moving the body must keep both points inside the limit, so the limit is shifted by the
        // pointer's distance from each point and the three areas are intersected. In one axis,
        // with limit 0 to 100, start 20, end 50 and a press at 30, the shifted ranges are 10 to
        // 110 and -20 to 80, which leaves 10 to 80 for the pointer.
        Rect byStart = m_rcLimit, byEnd = m_rcLimit;
        byStart.offset(point.x - m_ptStart.x, point.y - m_ptStart.y);
        byEnd.offset(point.x - m_ptEnd.x, point.y - m_ptEnd.y);
        clip = m_rcLimit.intersected(normalised(byStart)).intersected(normalised(byEnd));
    } else {
        clip = m_rcLimit;
    }
    // With no room for the pointer, neither m_rcClip nor the capture is touched.
    if (clip.isEmpty()) return false;
    m_rcClip = clip;
    SetCapture(wnd);
    return true;
}

bool CMouseTracker::Range(QWidget* wnd, const Point& point) {
    Release();
    m_bFixedStart = true;
    // The new shape starts with no size at the press, and its end corner is then dragged.
    m_ptStart = m_ptEnd = point;
    return TrackHandle(wnd, point, eEndCorner);
}

bool CMouseTracker::Track(QWidget* wnd, const Point& point, bool useHandles) {
    Release();
    m_bFixedStart = false;
    // A press that hits nothing makes TrackHandle return false with the points unchanged.
    if (useHandles) return TrackHandle(wnd, point, HitTest(point));
    m_ptStart = m_ptEnd = point;
    return TrackHandle(wnd, point, eEndCorner);
}

bool CMouseTracker::TrackHandle(QWidget* wnd, const Point& point, int hit) {
    // These checks come before the cursor, the DC or the window is touched, so a refusal needs no
    // cleanup.
    if (!wnd || hit == eNothing || !IsValidStartEnd(m_ptStart, m_ptEnd)) return false;
    const bool captured = ClipMouse(wnd, point, hit);

    ClientDC dc(wnd);
    QApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
    dc.selectPen(Pen{PenStyle::Dot, 1, rgb(255, 255, 255)});
    dc.setRop2(Rop2::XorPen);
    // Puts the starting shape on the window; the first drag step relies on it being there to
    // erase.
    DrawShape(&dc, m_ptStart, m_ptEnd);
    m_ptSavedStart = m_ptStart;
    m_ptSavedEnd = m_ptEnd;

    bool cancelled = false, finished = false;
    if (captured) {
        // The pointer is held inside the clip area: positions beyond it
        // count as its edge.
        const QPointer<QWidget> alive(wnd);
        auto position = [&](const QMouseEvent* me) {
            const QPoint q = alive->mapFromGlobal(me->globalPosition().toPoint());
            // Right and bottom lie outside the rectangle, hence the - 1: a clip from 0 to 100
            // gives positions 0 to 99.
            return Point{std::clamp(q.x(), m_rcClip.left, m_rcClip.right - 1),
                         std::clamp(q.y(), m_rcClip.top, m_rcClip.bottom - 1)};
        };
        DragFilter filter([&](QEvent* e) {
            // Events that arrive after the drag has ended pass through, and the check on alive
            // keeps position from mapping through a destroyed window.
            if (finished || !alive) return false;
            switch (e->type()) {
            case QEvent::KeyPress:
                if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) cancelled = finished = true;
                return true;  // other keys are dropped during a drag
            case QEvent::MouseButtonPress:
                if (static_cast<QMouseEvent*>(e)->button() != Qt::RightButton) return false;
                cancelled = finished = true;
                return true;
            case QEvent::MouseMove:
            case QEvent::MouseButtonRelease: {
                auto* me = static_cast<QMouseEvent*>(e);
                // Releasing another button does not end the drag. The left release goes through
                // the handler like a move, so its position still counts.
                if (e->type() == QEvent::MouseButtonRelease && me->button() != Qt::LeftButton) return false;
                const unsigned msg = e->type() == QEvent::MouseMove ? WM_MOUSEMOVE : WM_LBUTTONUP;
                const Point m = position(me);
                finished = m_bFixedStart ? HandleMouseFixedStart(&dc, point, msg, m, hit)
                                         : HandleMouse(&dc, point, msg, m, hit);
                return true;
            }
            default: return false;
            }
        });
        RunModalLoop([&] { return finished; });
    }

    // Erases the shape at the current points, so it must come before the points are restored or
    // swapped below.
    DrawShape(&dc, m_ptStart, m_ptEnd);
    QApplication::restoreOverrideCursor();
    m_rcClip = Rect{};
    // Capture is released only if this window still holds it, so another window's capture is left
    // alone.
    if (GetCapture() == wnd) ReleaseCapture();

    if (cancelled) {
        m_ptStart = m_ptSavedStart;
        m_ptEnd = m_ptSavedEnd;
        return false;
    }
    // Each axis is sorted by itself, so the corners may mix: (30,10) and (5,40) become (5,10) and
    // (30,40).
    if (m_ptEnd.x < m_ptStart.x) std::swap(m_ptStart.x, m_ptEnd.x);
    if (m_ptEnd.y < m_ptStart.y) std::swap(m_ptStart.y, m_ptEnd.y);
    return true;
}

bool CMouseTracker::HandleMouse(DC* dc, const Point& anchor, unsigned msg, const Point& m, int hit) {
    Point s = m_ptStart, e = m_ptEnd;
    switch (hit) {
    case eStartCorner: s = m; break;
    case eEndXStartY: e.x = m.x, s.y = m.y; break;
    case eEndCorner: e = m; break;
    case eStartXEndY: s.x = m.x, e.y = m.y; break;
    case eStartYEdge: s.y = m.y; break;
    case eEndXEdge: e.x = m.x; break;
    case eEndYEdge: e.y = m.y; break;
    case eStartXEdge: s.x = m.x; break;
    case eBody:
        // Moves from the saved points by the pointer's whole travel since the press, so snapping
        // errors do not add up from step to step. A start of (20,20) pressed at (30,30) and
        // dragged to (37,28) goes to (27,18) before snapping.
        s = Point{m_ptSavedStart.x + m.x - anchor.x, m_ptSavedStart.y + m.y - anchor.y};
        e = Point{m_ptSavedEnd.x + m.x - anchor.x, m_ptSavedEnd.y + m.y - anchor.y};
        break;
    default: break;
    }
    // Range bars stay straight.
    if (m_eShape == eVerticalRange) {
        // The end being dragged passes its x to the other end; the horizontal range does the same
        // with y.
        if (hit == eStartCorner || hit == eStartXEndY || hit == eStartXEdge) e.x = s.x;
        if (hit == eEndXStartY || hit == eEndCorner || hit == eEndXEdge) s.x = e.x;
    } else if (m_eShape == eHorizontalRange) {
        if (hit == eStartCorner || hit == eEndXStartY || hit == eStartYEdge) e.y = s.y;
        if (hit == eEndCorner || hit == eStartXEndY || hit == eEndYEdge) s.y = e.y;
    }
    // Both points are snapped, including one that is not being dragged.
    s = Point{snap(s.x, m_nGrid), snap(s.y, m_nGrid)};
    e = Point{snap(e.x, m_nGrid), snap(e.y, m_nGrid)};

    if ((s != m_ptStart || e != m_ptEnd) && IsValidStartEnd(s, e)) {
        // Draws the new shape and then erases the old one; with XOR the order does not change the
        // final picture. The points follow at once so that the next step erases the right shape.
        DrawShape(dc, s, e);
        DrawShape(dc, m_ptStart, m_ptEnd);
        m_ptStart = s;
        m_ptEnd = e;
    }
    // A release ends the drag even if this step was refused; the last accepted points then stand.
    return msg == WM_LBUTTONUP;
}

bool CMouseTracker::HandleMouseFixedStart(DC* dc, const Point&, unsigned msg, const Point& m, int hit) {
    // The start stays put here, so hits that would move just the start change nothing.
    Point e = m_ptEnd;
    switch (hit) {
    case eEndXStartY:
    case eEndXEdge: e.x = m.x; break;
    case eEndCorner: e = m; break;
    case eStartXEndY:
    case eEndYEdge: e.y = m.y; break;
    default: break;
    }
    if (e != m_ptEnd && IsValidStartEnd(m_ptStart, e)) {
        const int dx = std::abs(e.x - m_ptStart.x), dy = std::abs(e.y - m_ptStart.y);
        // Both thresholds are exclusive: a drag of 25 by 4 is a horizontal range, 25 by 11 a
        // rectangle, and 10 by 10 still eNone.
        const eRubberShape shape = dx > 10 && dy > 10 ? eRectangle
                                   : dy > 10          ? eVerticalRange
                                   : dx > 10          ? eHorizontalRange
                                                      : eNone;
        if (shape != m_eShape) {
            DrawShape(dc, m_ptStart, m_ptEnd);  // erase with the old kind
            m_eShape = shape;
            // m_eShape has to change between the two calls, since DrawShape reads it: the erase
            // needs the old kind and this draw the new one.
            DrawShape(dc, m_ptStart, e);
        } else {
            DrawShape(dc, m_ptStart, e);
            DrawShape(dc, m_ptStart, m_ptEnd);
        }
        m_ptEnd = e;
    }
    return msg == WM_LBUTTONUP;
}
