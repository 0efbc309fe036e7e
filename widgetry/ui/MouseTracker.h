// Dragging a shape over a plot window: a rubber-band rectangle, a line, or
// a vertical or horizontal range bar with end caps. While the button is
// held the tracker owns the mouse capture and runs its own nested loop,
// drawing the shape in XOR mode on the window (a dotted one-pixel pen), so
// the plot underneath needs no repaint and is exactly as before when the
// shape is erased.
//
// Track drags a handle of the current shape (or a new shape by its end
// corner); Range drags the end of a new shape whose kind follows the drag:
// a rectangle when both sides exceed 10 pixels, a vertical or horizontal
// range when only one does, nothing below that. Escape or a right click
// cancels and restores the points; a completed drag leaves them with
// start <= end in x and y.
//
// Points are client pixels of the window. A limit rectangle keeps both
// points inside it (the pointer is held inside it during a drag); dragged
// coordinates snap to a pixel grid. A drag step whose points would leave the
// limit (snapping can push one over its edge) is not drawn and changes
// nothing, so the XOR feedback always matches the points.
#pragma once
#include <QWidget>

#include "platform/gui/dc.h"

class CDataAxes;

class CMouseTracker {
public:
    enum eRubberShape { eNone = 0, eRectangle = 1, eLine = 2, eVerticalRange = 4, eHorizontalRange = 8 };
    enum eHitTest {
        eNothing = -1,
        eStartCorner = 0,   // start
        eEndXStartY = 1,    // (end.x, start.y)
        eEndCorner = 2,     // end
        eStartXEndY = 3,    // (start.x, end.y)
        eStartYEdge = 4,    // middle of the start-y edge
        eEndXEdge = 5,      // middle of the end-x edge
        eEndYEdge = 6,      // middle of the end-y edge
        eStartXEdge = 7,    // middle of the start-x edge
        eBody = 8,          // moves the whole shape
    };
    // The hit-test code of a window's set-cursor message for its client area.
    static constexpr unsigned HTCLIENT = 1;

    CMouseTracker();
    virtual ~CMouseTracker();

    void SetShape(eRubberShape s) { m_eShape = s; }
    eRubberShape GetShape() const { return m_eShape; }
    void SetGrid(int g) { m_nGrid = g; }
    void SetEndpointLineLen(int len) { m_nEndpointLineLen = len; }
    void SetHandleSize(int size) { m_nHandleSize = size; }
    void SetLimitRect(const zx::gui::Rect& r);
    void SetAxes(CDataAxes* axes) { m_pAxes = axes; }
    void SetStartEnd(const zx::gui::Point& start, const zx::gui::Point& end) { m_ptStart = start, m_ptEnd = end; }
    void GetStartEnd(zx::gui::Point& start, zx::gui::Point& end) const { start = m_ptStart, end = m_ptEnd; }

    // Each answers true for a completed drag, false when it could not start
    // or was cancelled.
    bool Track(QWidget* wnd, const zx::gui::Point& point, bool useHandles);
    bool Range(QWidget* wnd, const zx::gui::Point& point);
    bool DrawHandles(zx::gui::DC* dc);
    // For the window's set-cursor message: shows what a press would grab.
    bool SetCursor(QWidget* wnd, unsigned nHitTest) const;

protected:
    virtual void Release() {}

    int HitTest(const zx::gui::Point& pt) const;
    bool GetHandleRect(int hit, zx::gui::Rect& rect) const;
    zx::gui::Rect GetRectAroundPoint(const zx::gui::Point& pt) const;
    bool IsValidStartEnd(const zx::gui::Point& a, const zx::gui::Point& b) const;
    bool ClipMouse(QWidget* wnd, const zx::gui::Point& point, int hit);
    bool TrackHandle(QWidget* wnd, const zx::gui::Point& point, int hit);
    // One mouse message of the drag (WM_MOUSEMOVE or WM_LBUTTONUP at m);
    // each answers whether it ends the drag.
    bool HandleMouse(zx::gui::DC* dc, const zx::gui::Point& anchor, unsigned msg, const zx::gui::Point& m, int hit);
    bool HandleMouseFixedStart(zx::gui::DC* dc, const zx::gui::Point& anchor, unsigned msg, const zx::gui::Point& m,
                               int hit);
    void DrawShape(zx::gui::DC* dc, const zx::gui::Point& a, const zx::gui::Point& b) const;

    static constexpr unsigned WM_MOUSEMOVE = 0x0200;
    static constexpr unsigned WM_LBUTTONUP = 0x0202;

    zx::gui::Point m_ptStart;
    zx::gui::Point m_ptEnd;
    zx::gui::Point m_ptSavedStart;
    zx::gui::Point m_ptSavedEnd;
    bool m_bFixedStart = false;
    eRubberShape m_eShape = eRectangle;
    zx::gui::Rect m_rcLimit;
    int m_nGrid = 1;
    int m_nEndpointLineLen = 10;
    int m_nHandleSize = 4;
    CDataAxes* m_pAxes = nullptr;

private:
    CMouseTracker(const CMouseTracker&);
    CMouseTracker& operator=(const CMouseTracker&);
    bool operator==(const CMouseTracker&) const { return true; }
    bool operator!=(const CMouseTracker&) const { return false; }

    zx::gui::Rect m_rcClip;  // where the pointer is held during a drag (client pixels)
};
