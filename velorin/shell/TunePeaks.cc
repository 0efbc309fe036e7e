/*
 * Turns displayed scan events into a row of spectrum plots and scales and labels them.
 * OnScanEventData asks the document for the event's display position, sets the axes up again when
 * the number of plots changed, then stores zoom factor, spectrum and width for that position.
 * GetYNormValue and DrawHeader later work from these stored values. m_bAbsolute selects the scale,
 * and ApplyIntensityMode must follow a change of it or of the axes.
 */
#include "velorin/shell/TunePeaks.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "velorin/shell/TuneShell.h"
#include "velorin/shell/VelorinDoc.h"

using namespace zx::gui;

CTunePeaks::CTunePeaks() {
    m_nZoom.fill(1);
    m_dWidth.fill(0);
    // m_bAbsolute already starts as true, so this class's own method would return early; the base
    // is told directly.
    CDataAxes::EnableShowFullYData(true);
}

CTunePeaks::~CTunePeaks() = default;

bool CTunePeaks::Initialise(CVelorinDoc* doc) {
    Release();
    m_pDoc = doc;
    m_nZoom.fill(1);
    SetHeaderLines(2);
    return true;
}

void CTunePeaks::OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    if (!m_pDoc) return;
    uint32_t count = 0;
    const uint32_t position = m_pDoc->GetDisplayPosition(index, LastScanEventOf(block), count);
    // Done before the position test, so an event that is not displayed can still bring the layout
    // up to date.
    if (int(count) != m_nXAxes) {
        if (count > 0) CDataAxes::Initialise(int(count), 1);
        else Release();
        ApplyIntensityMode();
    }
    if (position >= uint32_t(m_nXAxes) || position >= uint32_t(kPositions)) return;
    const int pos = int(position);

    const double zoom = std::trunc(event.GetValue(DMZoom));
    // 2.7 counts as 2 and 0.5 as 1. The upper bound is applied before the conversion, as a larger
    // double would not fit an unsigned.
    m_nZoom[size_t(pos)] = zoom >= 1 ? unsigned(std::min(zoom, double(UINT_MAX))) : 1u;
    // A plot the operator zoomed keeps its range; after ResetZoom the next event restores the full
    // one here.
    if (!IsZoomed(pos)) CAxes::SetXExtents(pos, event.GetValue(SELoMass), event.GetValue(SEHiMass), -1, 0);

    unsigned long points = 0;
    bool profile = false;
    if (!event.GetScanInfo(points, profile) || points > static_cast<unsigned long>(INT_MAX)) points = 0;
    double* x = nullptr;
    int32_t* y = nullptr;
    CAxesDataset& data = Dataset(pos, 0);
    if (data.GetDataBuffer(int(points), profile, &x, &y)) {
        unsigned long basePeak = 0;
        // On failure the buffer is zeroed so that no leftover numbers are drawn as a spectrum.
        if (!event.GetScanData(points, profile, y, x, basePeak)) {
            std::fill(x, x + points, 0.0);
            std::fill(y, y + points, 0);
        }
        data.ReleaseBuffer();
    }
    m_dWidth[size_t(pos)] = event.GetValue(SIWidthHalfHeight);
}

bool CTunePeaks::SetXExtents(int position, double low, double high) {
    return position >= 0 && position < m_nXAxes && CAxes::SetXExtents(position, low, high, -1, 1);
}

bool CTunePeaks::ResetZoom(int position) {
    CAxis* axis = GetXAxis(position);
    if (!axis) return false;
    axis->ResetZoomed();
    return true;
}

bool CTunePeaks::IsZoomed(int position) const {
    return position >= 0 && position < m_nXAxes && m_pXAxes[size_t(position)].IsZoomed();
}

void CTunePeaks::EnableShowFullYData(bool absolute) {
    if (absolute == m_bAbsolute) return;
    m_bAbsolute = absolute;
    CDataAxes::EnableShowFullYData(absolute);
    ApplyIntensityMode();
}

void CTunePeaks::ApplyIntensityMode() {
    for (int i = 0; i < m_nYAxes; ++i) {
        CAxis* axis = GetYAxis(i);
        if (m_bAbsolute) {
            SetYExtents(i, 0, kFullScale, -1, 0);
            axis->SetAnnoFormat(CAxis::eExponential);
        } else {
            SetYExtents(i, 0, 100, -1, 0);
            axis->ForceMinAnnoIncrement(50);
            axis->SetAnnoFormat(CAxis::eFixed);
        }
    }
}

unsigned CTunePeaks::GetZoomFactor(int position) const {
    return position >= 0 && position < kPositions ? m_nZoom[size_t(position)] : 1u;
}

double CTunePeaks::GetWidthHalfHeight(int position) const {
    return position >= 0 && position < kPositions ? m_dWidth[size_t(position)] : 0.0;
}

double CTunePeaks::GetYNormValue(int trace) {
    // A zoom factor of 4 gives 134217727 / 4 = 33554431.75 as the full height.
    if (m_bAbsolute) return kFullScale / double(std::max(1u, GetZoomFactor(trace)));
    // Starting at 1 keeps the divisor in DrawHeader above zero when no plot has data.
    double highest = 1;
    for (int i = 0; i < m_nDatasets; ++i) highest = std::max(highest, m_pBasePeakY[size_t(i)]);
    return highest;
}

void CTunePeaks::DrawHeader(DC* dc, const Rect& rect, int trace) {
    double mass = 0, intensity = 0;
    // With 3 plots, trace 2 gives 2 and 0; max keeps the division valid when there are no plots.
    GetTraceBasePeak(trace % std::max(1, m_nXAxes), trace / std::max(1, m_nXAxes), mass, intensity);
    const double width = GetWidthHalfHeight(trace);
    const std::string first =
        m_bAbsolute ? zx::cformat("Width(1/2H): %2.3f, Zoom: %u", width, GetZoomFactor(trace))
                    : zx::cformat("Width(1/2H): %2.3f , RI: %3.0f%%", width, intensity * 100 / GetYNormValue(trace));
    const std::string second = zx::cformat("BPI: %9.2e, BPM: %.2lf", intensity, mass);
    dc->extTextOut(rect.left, rect.top, ETO_CLIPPED, &rect, first);
    dc->extTextOut(rect.left, rect.top + dc->textMetrics().height, ETO_CLIPPED, &rect, second);
}
