/*
 * Lays out and draws a grid of linear plot axes and converts between values and pixels on them.
 * CAxes::Draw hands its font and colours to each axis, lets Prepare measure the annotations, draws
 * the labels, divides the remaining space and then has each axis draw itself. Setters on an axis
 * mostly just raise a dirty flag, one for pens and fonts and one for tick spacing; Prepare and
 * Draw do the work later. The order matters, because the layout and the tick spacing both use the
 * sizes Prepare measured. Pixel queries answer from the origin and length that the last draw left
 * behind.
 */
#include "widgetry/ui/Axes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/base/cnum.h"
#include "platform/base/text.h"

using namespace zx::gui;

const double CAxis::s_lfErr = 0.0001;
const double CAxis::s_lfMinimumRange = 0.0001;
const int CAxis::s_nAxisWidth = 1;
const int CAxis::s_nTickWidth = 1;
const int CAxis::s_nTickToFontGap = 1;
const int CAxis::s_nMinimumLength = 15;

namespace {

// Extents and zoom tests treat values this close as equal.
constexpr double kSame = 1.1920928955078125e-7;  // 2^-23
// The tolerance is absolute, not relative to the values. The smallest range SetExtents sets,
// 0.0001, is more than 800 times as wide.
bool same(double a, double b) { return std::fabs(a - b) <= kSame; }

// A tick walk that cannot move (an increment lost against huge extents)
// or would run past any screen stops.
constexpr int kMaxMajorSteps = 100000;

// Space between the turned Y label and the rectangle's left edge, and
// between the label and the axes.
constexpr int kLabelGap = 2;

}  // namespace

// ---- CAxis ------------------------------------------------------------------------------

CAxis::CAxis() = default;

CAxis::~CAxis() = default;

bool CAxis::SetExtents(double a, double b, int dp, int zoomMode) {
    // Reversed ends are swapped, and a range that is too small is widened around its middle, so
    // later divisions by the range do not meet zero. Extents 5 and 5 become 4.99995 and 5.00005.
    if (a > b) std::swap(a, b);
    double r = b - a;
    if (r < s_lfMinimumRange) {
        const double a0 = a;
        a = a0 + r / 2 - 0.00005;
        b = a0 + r / 2 + 0.00005;
        r = 0.0001;
    }
    // Automatic places grow as the range shrinks: a range of 10 gives 0, 3 gives 1, and 0.1 gives
    // int(1 + 2.5) = 3. The exponential format overrides even an explicit count with 2.
    if (m_eAnnoFormat == eExponential) dp = 2;
    else if (dp < 0) dp = r > 5 ? 0 : r > 1 ? 1 : int(std::log10(1 / r) + 2.5);

    // Returning here leaves the dirty flag alone, so setting the same extents before each draw
    // does not cause the ticks to be calculated again.
    if (same(m_lfStart, a) && same(m_lfEnd, b) && dp == m_nDecimalPlaces) return true;

    if (zoomMode == 0) {
        m_lfFullStart = a;
        m_lfFullEnd = b;
    } else {
        // Keep the full extents exact when the current ones carry them.
        if (!same(m_lfStart, a) && same(m_lfFullStart, m_lfStart)) m_lfFullStart = m_lfStart;
        if (!same(m_lfEnd, b) && same(m_lfFullEnd, m_lfEnd)) m_lfFullEnd = m_lfEnd;
    }
    m_lfStart = a;
    m_lfEnd = b;
    m_lfRange = r;
    m_nDecimalPlaces = dp;
    m_bAxisInfoDirty = true;
    return true;
}

// Passing -1 chooses the decimal places afresh from the full range, since the count in use may
// have been picked for the narrower zoomed one.
void CAxis::ResetZoomed() { SetExtents(m_lfFullStart, m_lfFullEnd, -1, 0); }

bool CAxis::IsZoomed() const { return !(same(m_lfStart, m_lfFullStart) && same(m_lfEnd, m_lfFullEnd)); }

// Tick spacing depends on annotation width for a horizontal axis and on height for a vertical one,
// so a turn makes it stale.
void CAxis::SetOrientation(AxisOrient o) {
    if (o != m_eOrient) m_bAxisInfoDirty = true;
    m_eOrient = o;
}

// The drawing flag makes the next Prepare measure the annotations in the new format. The decimal
// places are not touched here; they follow at the next SetExtents, so choose the format before the
// extents.
void CAxis::SetAnnoFormat(AxisFormat f) {
    if (f != m_eAnnoFormat) m_bDrawObjDirty = true;
    m_eAnnoFormat = f;
}

// Zero or a negative value lifts the minimum. A positive one is merely a floor: CalcAxisInfo uses
// it when it exceeds the spacing the annotations need.
void CAxis::ForceMinAnnoIncrement(double inc) {
    if (inc <= 0) {
        m_lfForcedMinAnnoIncrement = -1.0;
    } else {
        if (same(m_lfForcedMinAnnoIncrement, inc)) return;
        m_lfForcedMinAnnoIncrement = inc + s_lfErr;
    }
    m_bAxisInfoDirty = true;
}

// CAxes::Draw calls the colour and font setters on each draw. Comparing first keeps the cached
// pens, font and measurements valid when nothing changed.
void CAxis::SetAxisColor(unsigned long c) {
    if (COLORREF(c) != m_crAxis) m_bDrawObjDirty = true;
    m_crAxis = COLORREF(c);
}

void CAxis::SetTextColor(unsigned long c) {
    if (COLORREF(c) != m_crText) m_bDrawObjDirty = true;
    m_crText = COLORREF(c);
}

// A null face is stored as an empty name. Faces that differ only in letter case count as the same
// font and cause no rebuild.
void CAxis::SetFont(const char* face) {
    const std::string f = face ? face : "";
    if (!zx::equalsNoCase(f, m_strFontFace)) m_bDrawObjDirty = true;
    m_strFontFace = f;
}

void CAxis::SetFontSize(int points) {
    if (points != m_nFontSize) m_bDrawObjDirty = true;
    m_nFontSize = points;
}

// The scale is a snapshot by value; it does not follow later changes to extents, origin or length.
zx::plot::AxisScale CAxis::GetScale() const {
    return zx::plot::AxisScale{m_lfStart, m_lfRange, m_eOrient == eHorizontal ? m_nOriginX : m_nOriginY, m_nLength};
}

int CAxis::GetPixelPosOfValueX(double v) const { return GetPixelPosOfValueX(v, m_lfStart, m_lfRange); }
int CAxis::GetPixelPosOfValueX(double v, double start, double range) const {
    return zx::plot::AxisScale{start, range, m_nOriginX, m_nLength}.PixelX(v);
}
int CAxis::GetPixelPosOfValueY(double v) const { return GetPixelPosOfValueY(v, m_lfStart, m_lfRange); }
int CAxis::GetPixelPosOfValueY(double v, double start, double range) const {
    return zx::plot::AxisScale{start, range, m_nOriginY, m_nLength}.PixelY(v);
}
double CAxis::GetValueOfPixelPosX(int p) const { return GetScale().ValueX(p); }
double CAxis::GetValueOfPixelPosY(int p) const { return GetScale().ValueY(p); }

int CAxis::GetPixelPosOfValue(double v) const {
    return m_eOrient == eHorizontal ? GetPixelPosOfValueX(v) : GetPixelPosOfValueY(v);
}
int CAxis::GetPixelPosOfValue(double v, double start, double range) const {
    return m_eOrient == eHorizontal ? GetPixelPosOfValueX(v, start, range) : GetPixelPosOfValueY(v, start, range);
}
double CAxis::GetValueOfPixelPos(int p) const {
    return m_eOrient == eHorizontal ? GetValueOfPixelPosX(p) : GetValueOfPixelPosY(p);
}

// Needs the sizes from Prepare. With annotations 30 pixels wide, a horizontal axis needs a length
// of at least 45, leaving the minimum of 15. SetOriginPosAndLength applies the same limit.
bool CAxis::IsLengthValid(int length) const {
    return length - (m_eOrient == eHorizontal ? m_nAnnoMaxWidth : m_nAnnoMaxHeight) >= s_nMinimumLength;
}

std::string CAxis::Annotation(double v) const {
    return m_eAnnoFormat == eExponential ? zx::cformat("%0.2e", v) : zx::cformat("%0.*lf", m_nDecimalPlaces, v);
}

// Tick lengths follow the font's pixel size so that they scale with the device. 9 points at 96
// pixels per inch give p = 12, hence a major tick of 5 and a minor one of 3.
void CAxis::CreateDrawingObjects(DC* dc) {
    m_penAxis = Pen{PenStyle::Solid, s_nAxisWidth, m_crAxis};
    m_penTick = Pen{PenStyle::Solid, s_nTickWidth, m_crAxis};
    m_font = CAxes::StandardFont(dc, m_strFontFace, m_nFontSize);
    const int p = mulDiv(m_nFontSize, dc->deviceCaps(DeviceCap::LogPixelsY), 72);
    m_nMajorTickLength = int(p / 2.4);
    m_nMinorTickLength = p / 4;
    m_bDrawObjDirty = false;
}

// Measures just the two ends of the extents, taking them as the widest texts. The space flag in
// the formats reserves room for a sign on positive numbers. The band is the annotation size across
// the axis plus the major tick and 2 pixels: a text height of 15 with a tick of 5 gives 22 for a
// horizontal axis.
void CAxis::CalcAnnotationMaxSize(DC* dc, int decimalPlaces) {
    const Font old = dc->selectFont(m_font);
    m_nAnnoMaxHeight = dc->textMetrics().height;
    auto text = [&](double v) {
        return m_eAnnoFormat == eExponential ? zx::cformat("% 0.2e", v) : zx::cformat("% 0.*lf", decimalPlaces, v);
    };
    m_nAnnoMaxWidth = std::max(dc->textExtent(text(m_lfStart)).cx, dc->textExtent(text(m_lfEnd)).cx);
    m_nWidth = (m_eOrient == eHorizontal ? m_nAnnoMaxHeight : m_nAnnoMaxWidth) + m_nMajorTickLength + 2;
    dc->selectFont(old);
}

// Leaves the tick spacing flag raised, because the spacing also needs the length, which is known
// only in Draw. Until the axis is drawn, each call therefore measures again.
int CAxis::Prepare(DC* dc) {
    if (!m_bAxisInfoDirty && !m_bDrawObjDirty) return m_nWidth;
    m_nWidth = 0;
    m_nAnnoMaxWidth = m_nAnnoMaxHeight = 0;
    if (m_bDrawObjDirty) CreateDrawingObjects(dc);
    CalcAnnotationMaxSize(dc, m_nDecimalPlaces);
    return m_nWidth;
}

void CAxis::CalcAxisInfo(DC*) {
    const int anno = m_eOrient == eHorizontal ? m_nAnnoMaxWidth : m_nAnnoMaxHeight;
    // The value distance covered by two annotations. Half steps are annotated too when the
    // subdivisions are even, so a factor of two leaves each text its own room. Annotations of 25
    // pixels on 400 pixels for a range of 100 give 12.5.
    double b = 2.0 * anno * m_lfRange / m_nLength;
    if (m_lfForcedMinAnnoIncrement > 0 && m_lfForcedMinAnnoIncrement > b) b = m_lfForcedMinAnnoIncrement;
    // The smallest step the annotations can show. A finer spacing would print the same number on
    // neighbouring ticks.
    const double d = 1.0 / std::pow(10.0, m_nDecimalPlaces);
    if (b < d) b = d;
    // Climbs by decades from that step until the needed spacing fits. For 12.5 with no decimals, e
    // goes 1, 10, 100 and i ends at 2; the finite test stops the climb if e overflows.
    double e = d;
    int i = 0;
    while (e < b && std::isfinite(e)) e *= 10, ++i;
    int g = 10;
    double f;
    // Tries the finest division of the decade first. For 12.5, 100 / 5 = 20 is enough; for 22 it
    // is not, and 100 / 4 = 25 is taken.
    if (e / 5 >= b) {
        f = e / 5;
    } else if (i >= 2 && e / 4 >= b) {
        // A quarter needs i of at least 2, because a quarter of ten steps is 2.5 steps and cannot
        // be shown. At exactly 2 the major step is 25 small steps, which divide evenly by 5 but
        // not by 10.
        f = e / 4;
        if (i == 2) g = 5;
    } else if (e / 2 >= b) {
        f = e / 2;
    } else {
        f = e;
    }
    // Keeps minor ticks from being finer than the smallest step shown: a major step of 2 with no
    // decimals gets 2 subdivisions, not 10.
    g = std::min(g, int(f / d + 0.5));
    m_lfMajorIncrement = f;
    m_nMinorSubdivisions = std::max(g, 1);
    // The tolerance, here a fraction of one increment, keeps a tick that lies on an end of the
    // range when rounding puts the quotient slightly past a whole number.
    m_lfFirstMajorTick = std::ceil(m_lfStart / f - s_lfErr) * f;
    m_lfLastMajorTick = std::floor(m_lfEnd / f + s_lfErr) * f;
    // Adding 1.5 counts both ends and rounds: ticks 0 to 100 by 20 give 6.5, so 6. If no major
    // tick falls inside, the difference is minus one increment and the count becomes 0. The cap at
    // 1e9 keeps the conversion to int in range.
    const double count = (m_lfLastMajorTick - m_lfFirstMajorTick) / f + 1.5;
    m_nMajorTickCount = count > 0 ? int(std::min(count, 1e9)) : 0;
    m_bAxisInfoDirty = false;
}

// Turns the caller's anchor into the top left corner of the axis. For a vertical axis at x 59 and
// y 300 with length 200, a band width of 40 and text height of 15, the length becomes 185 and the
// origin (19, 115). A length that is too short answers false after the origin has moved, but keeps
// the old length, so the stored length does not drop below the minimum.
bool CAxis::SetOriginPosAndLength(int x, int y, int length) {
    length -= m_eOrient == eHorizontal ? m_nAnnoMaxWidth : m_nAnnoMaxHeight;
    if (m_eOrient == eVertical) {
        x -= m_nWidth;
        y -= length;
    }
    m_nOriginX = x;
    m_nOriginY = y;
    if (length < s_nMinimumLength) return false;
    if (length != m_nLength) m_bAxisInfoDirty = true;
    m_nLength = length;
    return true;
}

// The length must be set before CalcAxisInfo, which divides by it. The device context's pen, font,
// colour, background mode and alignment are put back at the end, so consecutive axes do not affect
// one another.
bool CAxis::Draw(DC* dc, int x, int y, int length) {
    if (!SetOriginPosAndLength(x, y, length)) return false;
    const Pen oldPen = dc->pen();
    const Font oldFont = dc->font();
    const COLORREF oldText = dc->textColor();
    const BkMode oldBk = dc->bkMode();
    const UINT oldAlign = dc->setTextAlign(TA_LEFT | TA_TOP);
    if (m_bDrawObjDirty) CreateDrawingObjects(dc);
    if (m_bAxisInfoDirty) CalcAxisInfo(dc);
    DrawAxis(dc);
    dc->setTextAlign(oldAlign);
    dc->setBkMode(oldBk);
    dc->setTextColor(oldText);
    dc->selectFont(oldFont);
    dc->selectPen(oldPen);
    return true;
}

void CAxis::DrawAxis(DC* dc) {
    dc->selectFont(m_font);
    dc->setTextColor(m_crText);
    dc->setBkMode(BkMode::Transparent);
    dc->selectPen(m_penAxis);
    const int c = m_nMinorTickLength;
    if (m_eOrient == eHorizontal) {
        dc->moveTo(m_nOriginX, m_nOriginY);
        dc->lineTo(m_nOriginX + m_nLength + 1, m_nOriginY);
        DrawTicksX(dc);
        dc->selectPen(m_penAxis);
        const int x0 = m_nOriginX, x1 = m_nOriginX + m_nLength, y0 = m_nOriginY;
        // The tip sits on the end of the line and the base lies one minor tick length inward,
        // pointing out to the values beyond the zoomed end.
        if (!same(m_lfStart, m_lfFullStart)) dc->polyline({{x0, y0}, {x0 + c, y0 - c}, {x0 + c, y0 + c}, {x0, y0}});
        if (!same(m_lfEnd, m_lfFullEnd)) dc->polyline({{x1, y0}, {x1 - c, y0 - c}, {x1 - c, y0 + c}, {x1, y0}});
    } else {
        // The origin is the left edge of the band, so the axis line lies one band width to its
        // right, at the x given to Draw.
        const int xa = m_nOriginX + m_nWidth;
        dc->moveTo(xa, m_nOriginY);
        dc->lineTo(xa, m_nOriginY + m_nLength + 1);
        DrawTicksY(dc);
        dc->selectPen(m_penAxis);
        const int yt = m_nOriginY, yb = m_nOriginY + m_nLength;
        if (!same(m_lfStart, m_lfFullStart)) dc->polyline({{xa, yt}, {xa - c, yt + c}, {xa + c, yt + c}, {xa, yt}});
        if (!same(m_lfEnd, m_lfFullEnd)) dc->polyline({{xa, yb}, {xa - c, yb - c}, {xa + c, yb - c}, {xa, yb}});
    }
}

// Walks upward from one increment before the first major tick, so that the minor ticks ahead of it
// appear as well. For extents 10 to 100 with increment 20 and 10 subdivisions, the walk starts at
// 0, skips the values below 10 and draws 10, 12 and so on.
void CAxis::DrawTicksX(DC* dc) {
    dc->selectPen(m_penTick);
    const double inc = m_lfMajorIncrement;
    const int g = m_nMinorSubdivisions;
    const double s = inc / g;
    const double top = m_lfEnd + s_lfErr, bottom = m_lfStart - s_lfErr;
    double m = m_lfFirstMajorTick - inc;
    for (int steps = 0; m <= top && steps < kMaxMajorSteps; ++steps) {
        double v = m;
        for (int i = 0; i < g; ++i, v += s) {
            if (v < bottom) continue;
            if (v > top) break;
            const int p = GetPixelPosOfValueX(v);
            // The value tolerance is absolute, and at the smallest range it is as wide as the
            // range itself. This pixel test is what then keeps ticks on the axis.
            if (p < m_nOriginX || p > m_nOriginX + m_nLength) continue;
            dc->moveTo(p, m_nOriginY);
            // The start of an increment and its exact middle get a long tick and a number. With 5
            // subdivisions there is no middle, so just the major ticks are numbered.
            if (i == 0 || 2 * i == g) {
                const std::string text = Annotation(v);
                const Size ext = dc->textExtent(text);
                dc->textOut(p - ext.cx / 2, m_nOriginY + m_nMajorTickLength + s_nTickToFontGap, text);
                dc->moveTo(p, m_nOriginY);
                dc->lineTo(p, m_nOriginY + m_nMajorTickLength);
            } else if (m_bMinorTicks) {
                dc->lineTo(p, m_nOriginY + m_nMinorTickLength);
            }
        }
        const double next = m + inc;
        // With huge values the increment can be too small to change m, and the loop would repeat
        // the same tick until the step limit.
        if (next == m) break;
        m = next;
    }
}

// Mirrors DrawTicksX but walks downward from one increment above the last major tick, so the skip
// and the break swap ends. Keep the two methods in step when changing tick rules.
void CAxis::DrawTicksY(DC* dc) {
    dc->selectPen(m_penTick);
    const double inc = m_lfMajorIncrement;
    const int g = m_nMinorSubdivisions;
    const double s = inc / g;
    const double top = m_lfEnd + s_lfErr, bottom = m_lfStart - s_lfErr;
    const int xa = m_nOriginX + m_nWidth;
    double m = m_lfLastMajorTick + inc;
    for (int steps = 0; m >= bottom && steps < kMaxMajorSteps; ++steps) {
        double v = m;
        for (int i = 0; i < g; ++i, v -= s) {
            if (v > top) continue;
            if (v < bottom) break;
            const int p = GetPixelPosOfValueY(v);
            if (p < m_nOriginY || p > m_nOriginY + m_nLength) continue;
            dc->moveTo(xa, p);
            if (i == 0 || 2 * i == g) {
                dc->lineTo(xa - m_nMajorTickLength, p);
                const std::string text = Annotation(v);
                const Size ext = dc->textExtent(text);
                // Subtracting the text's width aligns the numbers on the right, one pixel clear of
                // the tick; half the height centres them on it.
                dc->textOut(xa - m_nMajorTickLength - ext.cx - 1, p - ext.cy / 2, text);
            } else if (m_bMinorTicks) {
                dc->lineTo(xa - m_nMinorTickLength, p);
            }
        }
        const double next = m - inc;
        if (next == m) break;
        m = next;
    }
}

// ---- CAxes ------------------------------------------------------------------------------

CAxes::CAxes() = default;

// A virtual call in a destructor does not reach derived classes; the qualified name makes plain
// that this class's Release runs.
CAxes::~CAxes() { CAxes::Release(); }

void CAxes::Release() {
    m_pXAxes.reset();
    m_pYAxes.reset();
    m_nXAxes = m_nYAxes = 0;
}

// Releases first, so a bad count leaves an empty grid rather than the old one, and axis pointers
// handed out earlier become invalid either way. New axes start out horizontal, so just the
// vertical ones need turning.
bool CAxes::Initialise(int nX, int nY) {
    Release();
    if (nX < 1 || nY < 1) return false;
    m_pXAxes.reset(new CAxis[size_t(nX)]);
    m_pYAxes.reset(new CAxis[size_t(nY)]);
    for (int i = 0; i < nY; ++i) m_pYAxes[size_t(i)].SetOrientation(CAxis::eVertical);
    m_nXAxes = nX;
    m_nYAxes = nY;
    return true;
}

// Axes cache font heights and tick lengths without remembering the device. Call this before
// drawing on a device of another resolution, or the old sizes may be used again.
void CAxes::SetDrawObjDirty() {
    for (int i = 0; i < m_nXAxes; ++i) m_pXAxes[size_t(i)].SetDrawObjDirty();
    for (int i = 0; i < m_nYAxes; ++i) m_pYAxes[size_t(i)].SetDrawObjDirty();
}

// The pointer belongs to the grid and lasts until the next Initialise or Release.
CAxis* CAxes::GetXAxis(int index) { return index >= 0 && index < m_nXAxes ? &m_pXAxes[size_t(index)] : nullptr; }
CAxis* CAxes::GetYAxis(int index) { return index >= 0 && index < m_nYAxes ? &m_pYAxes[size_t(index)] : nullptr; }

bool CAxes::SetXExtents(int index, double start, double end, int dp, int zoomMode) {
    CAxis* a = GetXAxis(index);
    return a && a->SetExtents(start, end, dp, zoomMode);
}

bool CAxes::SetYExtents(int index, double start, double end, int dp, int zoomMode) {
    CAxis* a = GetYAxis(index);
    return a && a->SetExtents(start, end, dp, zoomMode);
}

void CAxes::GetDataRect(int xi, int yi, Rect& rect) const {
    if (xi < 0 || xi >= m_nXAxes || yi < 0 || yi >= m_nYAxes) {
        rect = Rect{};
        return;
    }
    const CAxis& x = m_pXAxes[size_t(xi)];
    const CAxis& y = m_pYAxes[size_t(yi)];
    rect.left = x.GetPixelPosOfTopLeft().x;
    rect.top = y.GetPixelPosOfTopLeft().y;
    // The extra pixel takes in the end value, which lies at origin plus length: a left edge of 60
    // and a length of 200 give a right edge of 261.
    rect.right = rect.left + x.GetLength() + 1;
    rect.bottom = rect.top + y.GetLength() + 1;
}

void CAxes::GetHeaderRect(int xi, int yi, Rect& rect) const {
    GetDataRect(xi, yi, rect);
    // An empty rectangle can only mean a bad index here, as a real data rectangle is at least one
    // pixel wide.
    if (rect == Rect{}) return;
    rect.bottom = m_pYAxes[size_t(yi)].GetPixelPosOfTopLeft().y;
    rect.top = rect.bottom - m_nHeaderHeight;
}

// With good indexes the point is filled in even when it lies outside the data rectangle; the
// result tells whether it is inside. A bad index gives a zero point and false.
bool CAxes::GetPixelPosOfValue(int xi, int yi, double x, double y, Point& pt) const {
    if (xi < 0 || xi >= m_nXAxes || yi < 0 || yi >= m_nYAxes) {
        pt = Point{};
        return false;
    }
    pt = Point{m_pXAxes[size_t(xi)].GetPixelPosOfValue(x), m_pYAxes[size_t(yi)].GetPixelPosOfValue(y)};
    Rect r;
    GetDataRect(xi, yi, r);
    return r.contains(pt);
}

// Finds the row and the column separately, counting both end pixels as part of an axis. Header
// bands belong to no vertical axis, so a point there answers false, and the outputs are then left
// untouched. Either index pointer may be null.
bool CAxes::GetPointInfo(const Point& pt, double& x, double& y, int* xIndex, int* yIndex) const {
    int yi = -1, xi = -1;
    for (int i = 0; i < m_nYAxes && yi < 0; ++i) {
        const CAxis& a = m_pYAxes[size_t(i)];
        const int top = a.GetPixelPosOfTopLeft().y;
        if (pt.y >= top && pt.y <= top + a.GetLength()) yi = i;
    }
    for (int i = 0; i < m_nXAxes && xi < 0; ++i) {
        const CAxis& a = m_pXAxes[size_t(i)];
        const int left = a.GetPixelPosOfTopLeft().x;
        if (pt.x >= left && pt.x <= left + a.GetLength()) xi = i;
    }
    if (xi < 0 || yi < 0) return false;
    if (xIndex) *xIndex = xi;
    if (yIndex) *yIndex = yi;
    x = m_pXAxes[size_t(xi)].GetValueOfPixelPos(pt.x);
    y = m_pYAxes[size_t(yi)].GetValueOfPixelPos(pt.y);
    return true;
}

Font CAxes::StandardFont(DC* dc, const std::string& face, int points) {
    Font f;
    f.face = face;
    // A negative height asks for the character height rather than the cell height, as in GDI: 9
    // points at 96 pixels per inch give -12.
    f.height = -mulDiv(points, dc->deviceCaps(DeviceCap::LogPixelsY), 72);
    f.width = 0;
    f.weight = FW_NORMAL;
    return f;
}

Rect CAxes::DrawLabels(DC* dc, const Rect& rect) {
    Rect r = rect;
    const COLORREF oldText = dc->setTextColor(m_crLabelText);
    const BkMode oldBk = dc->setBkMode(BkMode::Transparent);
    const UINT oldAlign = dc->textAlign();
    const Font oldFont = dc->font();
    const Font font = StandardFont(dc, m_strFontFace, m_nFontSize);
    if (!m_strYLabel.empty()) {
        // Turned a quarter left, reading upward, drawn once and centred on
        // the height: the text's top lies against the left edge, so its
        // glyphs fill a band one text height wide there. The axes start
        // right of that band, so the widest tick numbers never reach it.
        Font turned = font;
        // The angle is in tenths of a degree.
        turned.escapement = 900;
        dc->selectFont(turned);
        dc->setTextAlign(TA_LEFT | TA_TOP);
        const Size ext = dc->textExtent(m_strYLabel);  // along the text, across it
        // The text runs upward from this point, so half its length is added to the middle. In a
        // height of 200, a text 80 long starts 140 down and ends 60 down.
        dc->textOut(r.left + kLabelGap, r.top + (r.height() + ext.cx) / 2, m_strYLabel);
        r.left += kLabelGap + ext.cy + kLabelGap;
    }
    if (!m_strXLabel.empty()) {
        dc->selectFont(font);
        dc->setTextAlign(TA_LEFT | TA_BASELINE);
        const Size ext = dc->textExtent(m_strXLabel);
        // Uses the rectangle already narrowed by the Y label, so the X label is centred on the
        // part the axes share.
        dc->textOut(r.left + (r.width() - ext.cx) / 2, r.bottom - 2, m_strXLabel);
        r.bottom -= ext.cy + 2;
    }
    dc->selectFont(oldFont);
    dc->setTextAlign(oldAlign);
    dc->setBkMode(oldBk);
    dc->setTextColor(oldText);
    return r;
}

// Answers false when there are no axes or the space is too small, though the frame and the labels
// may already be drawn by then. Printing replaces the text and axis colours with black without
// changing the stored ones.
bool CAxes::Draw(DC* dc, const Rect& rect) {
    m_rcRender = rect;
    const bool printing = dc->isPrinting();
    if (printing) dc->frameRect(rect, Brush::solid(rgb(0, 0, 0)));
    if (m_nXAxes < 1 || m_nYAxes < 1) return false;

    const COLORREF text = printing ? rgb(0, 0, 0) : m_crText;
    const COLORREF axis = printing ? rgb(0, 0, 0) : m_crAxis;
    m_crLabelText = text;
    for (CAxis* axes : {m_pXAxes.get(), m_pYAxes.get()}) {
        const int n = axes == m_pXAxes.get() ? m_nXAxes : m_nYAxes;
        for (int i = 0; i < n; ++i) {
            CAxis& a = axes[i];
            a.SetFont(m_strFontFace.c_str());
            a.SetFontSize(m_nFontSize);
            a.SetTextColor(text);
            a.SetAxisColor(axis);
            a.Prepare(dc);
        }
    }

    const Rect inner = DrawLabels(dc, rect);
    // The first axis of each kind sets the layout for the grid, and whole division leaves spare
    // pixels unused. An inner width of 400, a Y band of 40 and two horizontal axes give each a
    // length of 180.
    const int x0 = inner.left + m_pYAxes[0].GetWidth();
    const int xLength = (inner.right - x0) / m_nXAxes;
    const int yb = inner.bottom - m_pXAxes[0].GetWidth();
    const int yHeight = (yb - inner.top) / m_nYAxes;
    // Tested before any axis is drawn, so a rectangle that is too small does not end up with part
    // of the grid.
    if (!m_pXAxes[0].IsLengthValid(xLength) || !m_pYAxes[0].IsLengthValid(yHeight - m_nHeaderHeight)) return false;

    // The axis lines lie one pixel outside the data area, below it and to its left, so plotted
    // points do not cover them. Vertical axis 0 is the lowest; taking the header height off each
    // length leaves its band free above the axis.
    for (int k = 0; k < m_nXAxes; ++k) m_pXAxes[size_t(k)].Draw(dc, x0 + k * xLength, yb + 1, xLength);
    for (int k = 0; k < m_nYAxes; ++k)
        m_pYAxes[size_t(k)].Draw(dc, x0 - 1, yb - k * yHeight, yHeight - m_nHeaderHeight);
    return true;
}
