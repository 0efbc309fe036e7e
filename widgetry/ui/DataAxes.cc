/*
 * Draws one dataset per pair of axes and remembers the base peak each trace was scaled by.
 * Initialise() has to succeed first, since it allocates the datasets and the two peak arrays,
 * which share one index. The setters only mark pen, brush and font as stale; Draw() rebuilds them
 * when needed, has the base class draw the axes and then goes through the traces. For each trace,
 * DrawData() reduces the data to column points, stores the peak, and reads it back through
 * GetYNormValue() to scale the heights.
 */
#include "widgetry/ui/DataAxes.h"

#include "platform/base/text.h"

using namespace zx::gui;

CDataAxes::CDataAxes() = default;

// The class is named because a virtual call in a destructor would not reach a derived override
// anyway.
CDataAxes::~CDataAxes() { CDataAxes::Release(); }

void CDataAxes::Release() {
    CAxes::Release();
    m_pDatasets.reset();
    m_pBasePeakX.reset();
    m_pBasePeakY.reset();
    m_nDatasets = 0;
}

bool CDataAxes::Initialise(int nX, int nY) {
    // Starting from empty makes a repeated call legal, and leaves no arrays and a count of 0 if
    // the base class fails.
    Release();
    if (!CAxes::Initialise(nX, nY)) return false;
    // Three X axes and two Y axes give 6 datasets; the last pair, (2, 1), has index 2 + 1 * 3 = 5.
    m_nDatasets = nX * nY;
    m_pDatasets.reset(new CAxesDataset[size_t(m_nDatasets)]);
    // The trailing parentheses zero the array, so peaks read as 0 before the first draw.
    m_pBasePeakX.reset(new double[size_t(m_nDatasets)]());
    m_pBasePeakY.reset(new double[size_t(m_nDatasets)]());
    return true;
}

void CDataAxes::SetDrawObjDirty() {
    CAxes::SetDrawObjDirty();
    m_bDrawObjDirty = true;
}

void CDataAxes::SetDataColor(unsigned long c) {
    if (COLORREF(c) != m_crData) m_bDrawObjDirty = true;
    m_crData = COLORREF(c);
}

void CDataAxes::SetHdrFont(const char* face) {
    const std::string f = face ? face : "";
    // The comparison ignores case, so changing "Arial" to "arial" stores the new spelling without
    // a rebuild. A null face counts as an empty name.
    if (!zx::equalsNoCase(f, m_strHdrFontFace)) m_bDrawObjDirty = true;
    m_strHdrFontFace = f;
}

void CDataAxes::SetHdrFontSize(int points) {
    if (points != m_nHdrFontSize) m_bDrawObjDirty = true;
    m_nHdrFontSize = points;
}

void CDataAxes::SetHdrTextColor(unsigned long c) {
    if (COLORREF(c) != m_crHdrText) m_bDrawObjDirty = true;
    m_crHdrText = COLORREF(c);
}

void CDataAxes::GetTraceBasePeak(int x, int y, double& px, double& py) const {
    px = py = 0;
    // The null test covers calls made before Initialise() or after Release(); the outputs are
    // already 0 by then.
    if (x < 0 || x >= m_nXAxes || y < 0 || y >= m_nYAxes || !m_pBasePeakX) return;
    const int k = GetDatasetIndex(x, y);
    px = m_pBasePeakX[size_t(k)];
    py = m_pBasePeakY[size_t(k)];
}

// The index is not checked. DrawData() calls this after storing the trace's peak, so an override
// can rely on the current value.
double CDataAxes::GetYNormValue(int trace) { return m_pBasePeakY[size_t(trace)]; }

void CDataAxes::DrawHeader(DC*, const Rect&, int) {}

void CDataAxes::CreateDrawingObjects(DC* dc) {
    m_bObjectsForPrinting = dc->isPrinting();
    // Printers get black whatever the data colour, which is why the printing state is remembered
    // with the objects.
    const COLORREF c = m_bObjectsForPrinting ? rgb(0, 0, 0) : m_crData;
    m_penData = Pen{PenStyle::Solid, 0, c};
    m_brData = Brush::solid(c);
    m_fontHdr = StandardFont(dc, m_strHdrFontFace, m_nHdrFontSize);
    m_bDrawObjDirty = false;
}

bool CDataAxes::Draw(DC* dc, const Rect& rect) {
    // Switching between screen and printer forces a rebuild even if no setting changed.
    if (m_bDrawObjDirty || m_bObjectsForPrinting != dc->isPrinting()) CreateDrawingObjects(dc);
    const Pen oldPen = dc->pen();
    const Brush oldBrush = dc->brush();
    // Selected before the metrics are read, because the header height is measured in this font: 2
    // lines of height 15 reserve 30.
    const Font oldFont = dc->selectFont(m_fontHdr);
    const COLORREF oldText = dc->textColor();
    const BkMode oldBk = dc->bkMode();
    SetHeaderHeight(m_nHeaderLines * dc->textMetrics().height);
    const bool ok = CAxes::Draw(dc, rect);
    if (ok) DrawAllData(dc, rect);
    // Runs even when the axes could not be drawn, so the caller gets its drawing state back either
    // way.
    dc->setBkMode(oldBk);
    dc->setTextColor(oldText);
    dc->selectFont(oldFont);
    dc->selectBrush(oldBrush);
    dc->selectPen(oldPen);
    return ok;
}

void CDataAxes::DrawAllData(DC* dc, const Rect&) {
    dc->selectFont(m_fontHdr);
    dc->setTextColor(dc->isPrinting() ? rgb(0, 0, 0) : m_crHdrText);
    dc->setBkMode(BkMode::Transparent);
    for (int r = 0; r < m_nYAxes; ++r) {
        for (int c = 0; c < m_nXAxes; ++c) {
            const int k = GetDatasetIndex(c, r);
            Rect data;
            GetDataRect(c, r, data);
            // The trace is clipped to its own rectangle, within whatever
            // clipping the caller had.
            const int saved = dc->saveDC();
            dc->intersectClipRect(data);
            DrawData(dc, k, m_pXAxes[size_t(c)], m_pYAxes[size_t(r)], data);
            // Undone before the header is drawn, as the header lies outside the data rectangle.
            // The trace comes first, so its new base peak is available to DrawHeader().
            dc->restoreDC(saved);
            if (m_nHeaderLines > 0) {
                Rect header;
                GetHeaderRect(c, r, header);
                DrawHeader(dc, header, k);
            }
        }
    }
}

int CDataAxes::PrepareData(DC*, const CAxesDataset& data, const CAxis& xAxis, const Rect& rect,
                           std::vector<zx::plot::ColumnPoint>& points, double& bpX, double& bpY) {
    // Only X is turned into pixels here; the points keep raw intensities, which DrawData() scales.
    return zx::plot::ReduceToColumns(data, xAxis.GetScale(), xAxis.GetEnd(), rect.left, rect.right, points, bpX,
                                     bpY);
}

void CDataAxes::DrawData(DC* dc, int k, const CAxis& xAxis, const CAxis& yAxis, const Rect& rect) {
    const CAxesDataset& data = m_pDatasets[size_t(k)];
    // Cleared first, so a trace that has become empty does not keep the peak of an earlier draw.
    m_pBasePeakX[size_t(k)] = m_pBasePeakY[size_t(k)] = 0;
    if (data.GetDataPoints() == 0) return;
    double bpX = 0, bpY = 0;
    const int n = PrepareData(dc, data, xAxis, rect, m_columns, bpX, bpY);
    // Must be stored before GetYNormValue() below, which reads it from the array.
    m_pBasePeakX[size_t(k)] = bpX;
    m_pBasePeakY[size_t(k)] = bpY;
    if (n == 0) return;

    const double norm = GetYNormValue(k);
    zx::plot::AxisScale y = yAxis.GetScale();
    // y is a copy, so showing the full 0 to 100 range leaves the axis itself unchanged.
    if (m_bShowFullYData) y.start = 0, y.range = 100;
    m_points.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const zx::plot::ColumnPoint& c = m_columns[size_t(i)];
        // With a norm of 200, an intensity of 50 is placed at 25 percent.
        m_points[size_t(i)] = Point{c.x, y.PixelY(zx::plot::Normalise(c.y, norm))};
    }

    dc->selectPen(m_penData);
    if (!data.IsProfile()) {
        // Centroids: a stick from each column's maximum down to the axis.
        for (int i = 1; i < n; i += 2) {
            dc->moveTo(m_points[size_t(i)].x, m_points[size_t(i)].y);
            dc->lineTo(m_points[size_t(i)].x, rect.bottom);
        }
    } else if (m_bTraceFill) {
        dc->selectBrush(m_brData);
        const int lastX = m_points.back().x, firstX = m_points.front().x;
        // The two closing corners lie one pixel below the rectangle, so clipping hides the
        // outline's bottom edge. The next draw resizes m_points, which drops them again.
        m_points.push_back(Point{lastX, rect.bottom + 1});
        m_points.push_back(Point{firstX, rect.bottom + 1});
        dc->polygon(m_points);
    } else {
        dc->polyline(m_points);
    }
}
