/*
 * Keeps the steps of a ramp and plots them as value over time. Drawing first works out the time
 * span and the highest value, then draws the axes for that range, which also yields the plot
 * rectangle, and last maps the holds and ramps into it. The time sum and the curve walk the steps
 * by the same rules and stop at the first step that is off, so a change to one must be made in the
 * other or the curve no longer ends at the right edge.
 */
#include "methodpad/ui/RampDisplay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/base/cnum.h"

using zx::gui::DC;
using zx::gui::Rect;

// Clear comes first so that a count below 1 leaves an empty display; the four vectors are sized
// together because SetStep checks an index against m_count alone.
void CRampDisplay::SetSize(int count) {
    Clear();
    if (count < 1) return;
    m_count = count;
    m_on.assign(size_t(count), 0);
    m_values.assign(size_t(count), 0.0);
    m_times.assign(size_t(count), 0.0);
    m_rates.assign(size_t(count), 0.0);
}

void CRampDisplay::SetStep(int index, bool on, double value, double time, double rate) {
    if (index < 0 || index >= m_count) return;
    const size_t i = size_t(index);
    m_on[i] = on ? 1 : 0;
    m_values[i] = value;
    m_times[i] = time;
    m_rates[i] = rate;
}

void CRampDisplay::Clear() {
    m_count = 0;
    m_on.clear();
    m_values.clear();
    m_times.clear();
    m_rates.clear();
}

// A step adds its hold time, and the ramp to the next one adds the difference of the values
// divided by the rate. With 50 held 1 minute at rate 10 and then 100 held 2 minutes, endTime is 1
// + 50/10 + 2 = 8. When the first step is off, all four figures stay 0.
CRampDisplay::Extents CRampDisplay::GetExtents() const {
    Extents e;
    double lowest = DBL_MAX, highest = 0;
    bool any = false;
    for (int i = 0; i < m_count && m_on[size_t(i)]; ++i) {
        const size_t s = size_t(i);
        any = true;
        e.endTime += m_times[s];
        if (i + 1 < m_count && m_on[s + 1] && m_rates[s] > 0)
            e.endTime += std::fabs(m_values[s + 1] - m_values[s]) / m_rates[s];
        lowest = std::min(lowest, m_values[s]);
        highest = std::max(highest, m_values[s]);
    }
    if (any) {
        e.lowest = lowest;
        e.highest = highest;
    }
    return e;
}

Rect CRampDisplay::DrawAxes(DC& dc, const Rect& rect, double timeFrom, double timeTo, double valueFrom,
                            double valueTo) const {
    zx::gui::Font font;
    font.face = "Ariel";
    font.height = -(8 * dc.deviceCaps(zx::gui::DeviceCap::LogPixelsY) / 72);
    font.weight = zx::gui::FW_NORMAL;
    const int saved = dc.saveDC();
    dc.selectFont(font);
    dc.selectPen(zx::gui::Pen{zx::gui::PenStyle::Solid, 0, zx::gui::rgb(0, 0, 0)});
    dc.setBkMode(zx::gui::BkMode::Transparent);

    const std::string tFrom = zx::cformat("%.*lf", 1, timeFrom), tTo = zx::cformat("%.*lf", 1, timeTo);
    const std::string vFrom = zx::cformat("%.*lf", 0, valueFrom), vTo = zx::cformat("%.*lf", 0, valueTo);
    const zx::gui::Size sTFrom = dc.textExtent(tFrom), sTTo = dc.textExtent(tTo), sVFrom = dc.textExtent(vFrom),
                        sVTo = dc.textExtent(vTo), sX = dc.textExtent(m_xUnit), sY = dc.textExtent(m_yUnit);
    // Half a text line is the unit for gaps and ticks, so the layout follows the font: with text
    // 12 high and the widest left label 30 wide, u is 6 and the left margin 30 + 12 = 42.
    const int u = sTFrom.cy / 2;

    Rect plot = rect;
    plot.top += sVTo.cy;
    plot.left += std::max({sY.cx, sVTo.cx, sVFrom.cx}) + 2 * u;
    plot.right -= u + sTTo.cx / 2;
    plot.bottom -= 2 * sVTo.cy;

    dc.intersectClipRect(rect);
    const int middleY = (plot.top + plot.bottom) / 2, centreX = (plot.left + plot.right) / 2;
    dc.textOut(plot.left - sTFrom.cx / 2, plot.bottom + u, tFrom);
    dc.textOut(plot.right - sTTo.cx / 2, plot.bottom + u, tTo);
    dc.textOut(centreX - sX.cx / 2, plot.bottom + u, m_xUnit);
    dc.textOut(plot.left - u - sVFrom.cx, plot.bottom - sVFrom.cy / 2, vFrom);
    dc.textOut(plot.left - u - sVTo.cx, plot.top - sVTo.cy / 2, vTo);
    dc.textOut(plot.left - u - sY.cx, middleY - sY.cy / 2, m_yUnit);

    dc.moveTo(plot.left - u, plot.top);
    dc.lineTo(plot.left, plot.top);
    dc.lineTo(plot.left, plot.bottom + u);
    dc.moveTo(plot.left - u, plot.bottom);
    dc.lineTo(plot.right, plot.bottom);
    dc.lineTo(plot.right, plot.bottom + u);
    dc.moveTo(plot.left - u / 2, middleY);
    dc.lineTo(plot.left, middleY);
    dc.moveTo(centreX, plot.bottom + u / 2);
    dc.lineTo(centreX, plot.bottom);
    dc.restoreDC(saved);

    plot.left += 1;
    plot.bottom -= 1;
    return plot;
}

void CRampDisplay::Draw(DC& dc, const Rect& rect) const {
    const Extents e = GetExtents();
    const Rect plot = DrawAxes(dc, rect, e.startTime, e.endTime, 0, e.highest);
    // An empty display still shows its axes, but there is no first value to start the curve from.
    if (m_count == 0) return;
    // Rounds to the nearest pixel: with plot.left 43, plot.right 243 and an end time of 8, t = 1
    // gives 43 + 25 = 68. The early return avoids a division by zero when the span is empty.
    auto x = [&](double t) {
        if (e.endTime == e.startTime) return plot.left;
        return plot.left + int((plot.right - plot.left) * (t - e.startTime) / (e.endTime - e.startTime) + 0.5);
    };
    auto y = [&](double v) {
        if (e.highest == 0) return plot.top;
        return plot.top + int((e.highest - v) * (plot.bottom - plot.top) / e.highest + 0.5);
    };
    const zx::gui::Pen previous = dc.selectPen(zx::gui::Pen{zx::gui::PenStyle::Solid, 0, zx::gui::rgb(255, 0, 0)});
    int currentY = y(m_values[0]);
    dc.moveTo(x(0), currentY);
    double t = 0;
    for (int i = 0; i < m_count && m_on[size_t(i)]; ++i) {
        const size_t s = size_t(i);
        t += m_times[s];
        dc.lineTo(x(t), currentY);
        if (i + 1 < m_count && m_on[s + 1] && m_rates[s] > 0) {
            t += std::fabs(m_values[s + 1] - m_values[s]) / m_rates[s];
            currentY = y(m_values[s + 1]);
            dc.lineTo(x(t), currentY);
        }
    }
    dc.selectPen(previous);
}

CStaticRamp::CStaticRamp(QWidget* parent) : zx::gui::Wnd(parent) {}

void CStaticRamp::OnPaint(DC& dc) {
    dc.fillSolidRect(GetClientRect(), zx::gui::sysColor(zx::gui::SysColor::Window));
    m_display.Draw(dc, GetClientRect());
}
