/*
 * Lays the tune report out on one page of a drawing context and sends a report file to a printer.
 * Draw turns the margin percentages into a rectangle, lets DrawTitle cut the title and bottom
 * lines off it, splits the rest with ComputeLayout and hands the regions to the TuneDraw
 * functions. The order counts: the regions are right only once DrawTitle has shrunk the rectangle,
 * and several are narrowed or moved while the page is drawn. Printing loads the report into a
 * fresh object and draws that on the printer's context.
 */
#include "diagsheet/ui/TuneReportDisplay.h"

#include <algorithm>
#include <exception>

#include "diagsheet/ui/ReportStrings.h"
#include "diagsheet/ui/TuneReportDraw.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"

using namespace zx::gui;
using diagsheet::ReportString;

CTuneReportDisplay::CTuneReportDisplay() = default;
CTuneReportDisplay::~CTuneReportDisplay() = default;

void CTuneReportDisplay::SetMargins(int left, int top, int right, int bottom) {
    m_rcMargins = Rect{left, top, right, bottom};
}

CTuneReportDisplay::Layout CTuneReportDisplay::ComputeLayout(const Rect& rc) {
    const int L = rc.left, T = rc.top, R = rc.right, B = rc.bottom;
    const int H = B - T, W = R - L;
    const int half = W / 2, p = H / 100;
    const int y0 = T + 8 * H / 100;
    // Offsets count from y0 but are percentages of the whole height, so pc(92) is about the bottom
    // edge. With T = 0 and H = 1000, y0 is 80, pc(38) is 460 and pc(84) is 920.
    auto pc = [&](int k) { return y0 + k * H / 100; };
    Layout l;
    l.header = Rect{L, T, R, y0};
    l.peakTable = Rect{L, y0, R, pc(10)};
    l.peakTraces = Rect{L, y0, L + half - p, pc(38)};
    l.parameters = Rect{L + half + p, y0, L + 2 * half, pc(22)};
    l.calSummary = Rect{L + half + p, pc(22), R, B};
    l.plotA = Rect{L, pc(38) + p, L + half - p, pc(49)};
    l.plotB = Rect{L, pc(49), L + half - p, pc(60)};
    l.tableC = Rect{L + half + p, pc(38), L + 2 * half, pc(62)};
    l.plotD = Rect{L, pc(62), L + half - p, pc(73)};
    l.plotE = Rect{L, pc(73), L + half - p, pc(84)};
    l.tableF = Rect{L + half + p, pc(62), L + 2 * half, pc(86)};
    // The last two regions share the strip left at the bottom of the page
    // (y0 + 84 % .. B, i.e. the last 8 % of the rectangle): the background
    // ions, a table of fixed height, below plot E on the left; the
    // diagnostic messages below table F on the right. Placed further down
    // they would fall on the status and signature lines and off the paper.
    l.backgroundIons = Rect{L, pc(84) + p, L + half - p, B};
    l.diagnostics = Rect{L + half + p, pc(86), L + 2 * half, B};
    return l;
}

void CTuneReportDisplay::Draw(DC& dc, const Rect& page, int pageNumber) {
    diagsheet::RegisterReportStrings();
    setResourceModule(diagsheet::kModule);
    const BkMode oldMode = dc.setBkMode(BkMode::Transparent);
    const COLORREF oldColor = dc.setTextColor(rgb(0, 0, 0));

    // Width and height are taken before any side moves, so the percentages of opposite sides refer
    // to the same full page: 5 % left and right of a page 5000 wide leave 250 to 4750.
    Rect rc = page;
    const int W = rc.width(), H = rc.height();
    rc.left += m_rcMargins.left * W / 100;
    rc.top += m_rcMargins.top * H / 100;
    rc.right -= m_rcMargins.right * W / 100;
    rc.bottom -= m_rcMargins.bottom * H / 100;

    DrawTitle(dc, rc);
    Layout l = ComputeLayout(rc);
    const eMSIO_InstrumentTypeID type = GetHeader().TypeID;

    TuneDraw::Draw(GetHeader(), dc, l.header);

    if (pageNumber == 1) {
        int peaks = 0;
        for (DWORD i = 0; i < kPeaks; ++i) peaks += GetPeak(i).Active ? 1 : 0;
        if (peaks > 0) {
            TuneDraw::DrawTable(GetPeak(0), dc, l.peakTable, type, true);
            // Comes before the strip is divided: the text is centred over the full width, and the
            // call raises the bottom edge so that the traces end above it.
            DrawPeakWidthMeasuredText(dc, l.peakTraces);
            // Active peaks share the strip equally; three of them in 900 pixels get 300 each. The
            // rectangle then steps right by its own width per drawn peak, so inactive peaks leave
            // no gap.
            l.peakTraces.right = l.peakTraces.left + l.peakTraces.width() / peaks;
            for (DWORD i = 0; i < kPeaks; ++i) {
                if (!GetPeak(i).Active) continue;
                TuneDraw::Draw(GetPeak(i), dc, l.peakTraces);
                l.peakTraces.offset(l.peakTraces.width(), 0);
            }
        }

        if (GetParameters().Active) TuneDraw::Draw(GetParameters(), dc, l.parameters, type);

        int ions = 0;
        for (DWORD i = 0; i < kBackgroundIons; ++i) ions += GetBackgroundIon(i).Active ? 1 : 0;
        if (ions > 0) {
            // Only the heading is printed here, none of ion 0's values, so ion 0 need not be
            // active. The returned heights move the top down until the region is full.
            l.backgroundIons.top += TuneDraw::DrawTable(GetBackgroundIon(0), dc, l.backgroundIons, true);
            for (DWORD i = 0; i < kBackgroundIons; ++i) {
                if (!GetBackgroundIon(i).Active) continue;
                if (l.backgroundIons.top >= l.backgroundIons.bottom) break;
                l.backgroundIons.top += TuneDraw::DrawTable(GetBackgroundIon(i), dc, l.backgroundIons, false);
            }
        }

        // The ascending order matters: 3 relies on 2 having already halved plot A, and 5 relies on
        // 4 in the same way for plot D.
        for (DWORD i = 0; i < 7; ++i) {
            const CTuneCalibration& cal = GetCalibration(i);
            if (!cal.Active) continue;
            switch (i) {
            case 0:
                TuneDraw::Draw(cal, dc, l.calSummary, true);
                TuneDraw::DrawRefPk(cal, dc, l.plotB, false, 0);
                TuneDraw::DrawRefValues(cal, dc, l.tableC, true);
                break;
            case 1:
                TuneDraw::Draw(cal, dc, l.calSummary, false);
                TuneDraw::DrawRefPk(cal, dc, l.plotE, false, 1);
                TuneDraw::DrawRefValues(cal, dc, l.tableF, true);
                break;
            case 2:
                l.plotA.right = l.plotA.left + l.plotA.width() / 2;
                TuneDraw::DrawRefPk(cal, dc, l.plotA, false, 2);
                break;
            case 3:
                // With calibration 2 active the region is already half as wide, so this moves it
                // to the right half; otherwise calibration 3 gets the full width. Plot A from 0 to
                // 400 becomes 0 to 200, then 200 to 400.
                if (GetCalibration(2).Active) l.plotA.offset(l.plotA.width(), 0);
                TuneDraw::DrawRefPk(cal, dc, l.plotA, false, 3);
                break;
            case 4:
                l.plotD.right = l.plotD.left + l.plotD.width() / 2;
                TuneDraw::DrawRefPk(cal, dc, l.plotD, false, 4);
                break;
            case 5:
                if (GetCalibration(4).Active) l.plotD.offset(l.plotD.width(), 0);
                TuneDraw::DrawRefPk(cal, dc, l.plotD, false, 5);
                break;
            case 6:
                TuneDraw::Draw(cal, dc, l.calSummary, true);
                TuneDraw::DrawRefPk(cal, dc, l.plotA, false, 6);
                TuneDraw::DrawRefPk(cal, dc, l.plotB, true, 6);
                TuneDraw::DrawRefValues(cal, dc, l.tableC, false);
                break;
            }
        }

        TuneDraw::Draw(GetDiagMessages(), dc, l.diagnostics);
    }

    dc.setTextColor(oldColor);
    dc.setBkMode(oldMode);
    setResourceModule(appModule());
}

// Works inwards from both ends: the lines drawn take their height off rect, and what is left on
// return is the space for the regions.
void CTuneReportDisplay::DrawTitle(DC& dc, Rect& rect) {
    const Font oldFont = dc.font();
    const Font big = TuneDraw::ReportFont(dc, 16, true);
    dc.selectFont(big);
    const std::string title = ReportString(24893);
    const Size ts = dc.textExtent(title);
    dc.extTextOut(rect.left + (rect.width() - ts.cx) / 2, rect.top, ETO_CLIPPED, &rect, title);
    rect.top += 5 * ts.cy / 4;

    // Only a printer gets these two texts; on other contexts the status line moves down into their
    // place. Two line heights are reserved for the one line printed.
    if (dc.isPrinting()) {
        dc.selectFont(TuneDraw::ReportFont(dc, 10, false));
        const std::string reviewed = ReportString(24919), date = ReportString(24920);
        const int h = dc.textExtent(reviewed).cy;
        dc.extTextOut(rect.left, rect.bottom - h, ETO_CLIPPED, &rect, reviewed);
        dc.extTextOut(rect.left + rect.width() / 2, rect.bottom - h, ETO_CLIPPED, &rect, date);
        rect.bottom -= 2 * h;
    }

    dc.selectFont(big);
    const std::string status = ReportString(24916) + ReportString(GetHeader().Pass ? 24918 : 24917);
    const Size ss = dc.textExtent(status);
    const Rect clip = rect;
    dc.extTextOut(rect.left + (rect.width() - ss.cx) / 2, rect.bottom - ss.cy, ETO_CLIPPED, &clip, status);
    rect.bottom -= ss.cy;
    dc.selectFont(oldFont);
}

void CTuneReportDisplay::DrawPeakWidthMeasuredText(DC& dc, Rect& rect) {
    const Font oldFont = dc.selectFont(TuneDraw::ReportFont(dc, 8, false));
    const std::string text = ReportString(25003);
    const Size s = dc.textExtent(text);
    // Text wider than the region starts at its left edge and is cut on the right: 460 pixels in a
    // region from 100 to 500 would otherwise start at 70.
    const int x = std::max(rect.left, rect.left + (rect.width() - s.cx) / 2);
    const int y = rect.bottom - s.cy;
    dc.extTextOut(x, y, ETO_CLIPPED, &rect, text);
    rect.bottom = y;
    dc.selectFont(oldFont);
}

// Prints from the file, not from this object: data changed in memory and margins set here do not
// reach the paper.
void CTuneReportDisplay::OnPrintReport(QWidget* parent) { PrintReportFile(m_strPath, parent); }

void CTuneReportDisplay::PrintReportFile(const std::string& path, QWidget* parent) {
    // Needed here already, since the messages below take their texts from the table before any
    // Draw has run.
    diagsheet::RegisterReportStrings();
    PrintDialogOptions options;  // no selection, no page numbers, no print-to-file box
    PrintDialogResult pd = printDialog(parent, options);
    if (pd.result != IDOK || !pd.dc) {
        if (pd.extendedError == 0) return;  // the user cancelled
        const uint32_t msg = pd.extendedError == PDERR_NODEFAULTPRN ? 25039 : 25040;
        messageBox(parent, ReportString(msg), applicationTitle(), MB_OK | MB_ICONWARNING);
        return;
    }
    PrinterDC& dc = *pd.dc;
    // A result of 0 or less from startDoc or endPage stops the printing, and the job is then
    // dropped with abortDoc instead of being finished.
    bool printing = dc.startDoc(applicationTitle()) > 0;
    const Rect page{0, 0, dc.deviceCaps(DeviceCap::HorzRes), dc.deviceCaps(DeviceCap::VertRes)};
    const int fromPage = 1, toPage = 1;
    for (int n = fromPage; n <= toPage && printing; ++n) {
        dc.startPage();
        try {
            CTuneReportDisplay display;
            display.OpenReport(path, kOpenRead);
            // Comes after OpenReport so that the header shows the time of printing, whatever date
            // the file brought.
            CTuneReportFile::GetCurrentDateTimeString(display.GetHeader().ReportDate);
            display.SetMargins(5, 1, 5, 2);
            display.Draw(dc, page, n);
        } catch (const std::exception&) {
            // A page that fails prints what it has.
        }
        printing = dc.endPage() > 0;
    }
    if (printing) dc.endDoc();
    else dc.abortDoc();
}
