// The tune view's printing: a three-page tune page report (the peak
// displays, the tune peak list, the per-method parameter list), and the
// printing of a stored tune or calibration report file.
#include "diagsheet/ui/TuneReportDisplay.h"
#include "platform/base/strtable.h"
#include "platform/gui/prompts.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/TuneShell.h"
#include "velorin/shell/VelorinView.h"

#include <QDateTime>
#include <QLocale>

using namespace zx::gui;

namespace {

// The page fonts: "Ariel" (the font mapper finds a matching face), the
// character height from the device's vertical resolution.
Font PageFont(DC& dc, int points, bool bold) {
    // A negative height asks for the height of the characters rather than of the line cell, as in
    // a Windows LOGFONT. At 600 dots per inch, 16 points give 600 * 16 / 72, so -133.
    Font f;
    f.face = "Ariel";
    f.height = -mulDiv(dc.deviceCaps(DeviceCap::LogPixelsY), points, 72);
    f.weight = bold ? FW_BOLD : FW_NORMAL;
    return f;
}

}  // namespace

void PrintTuneReportFile(const std::string& path, QWidget* owner) {
    // The display is freed when this function returns, so it serves one file and one print run.
    auto report = std::make_unique<CTuneReportDisplay>();
    report->OpenReport(path, 2);
    report->OnPrintReport(owner);
}

bool CVelorinView::OnPreparePrinting(PrintInfo& info) {
    // Set before the print dialog runs. When preparation succeeds the flag stays set until
    // OnEndPrinting; when it fails it is cleared below.
    m_bPrinting = true;
    info.minPage = 1;
    info.maxPage = 3;
    info.dialogFlags |= PD_NOWARNING | PD_NONETWORKBUTTON;
    if (DoPreparePrinting(this, info)) return true;
    m_bPrinting = false;
    // A refusal that leaves no error code ends quietly; a box comes up just for a real printer
    // error.
    if (info.extendedError != 0) {
        const UINT id = info.extendedError == PDERR_NODEFAULTPRN ? IDS_NO_DEFAULT_PRINTER : IDS_PRINTER_ERROR;
        messageBox(this, zx::loadString(kVelorinFrameResources, id), "Velorin", MB_OK);
    }
    return false;
}

void CVelorinView::OnBeginPrinting(DC&, PrintInfo&) {}

void CVelorinView::OnEndPrinting(DC&, PrintInfo&) { m_bPrinting = false; }

void CVelorinView::OnPrint(DC& dc, PrintInfo& info) {
    // 1. The header texts.
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    m_strPrintDateTime = (locale.toString(now.date(), QLocale::ShortFormat) + "  " +
                          locale.toString(now.time(), QLocale::ShortFormat))
                             .toStdString();
    const int id = TuneInstrumentId();
    m_strPrintInstrument = id == 0 ? "Zorvexion" : id == 1 ? "Ondrelion" : "Unknown";

    // 2. The bands and the content.
    const Rect d = info.drawRect;
    // The bands are whole-number percentages of the page height: with 1000 units the title takes 0
    // to 80, the sub-header 80 to 120 and the content the rest.
    Rect title{d.left, d.top, d.right, d.top + d.height() * 8 / 100};
    const Rect subTitle{d.left, title.bottom, d.right, title.bottom + d.height() * 4 / 100};
    Rect content = d;
    // The top is replaced on the next line, so the one-unit margin remains at the left, right and
    // bottom.
    content.deflate(1);
    content.top = subTitle.bottom;

    switch (info.curPage) {
    case 1:
        DrawPageHeader(dc, title, 1);
        DrawPageSubHeader(dc, subTitle);
        m_pPeaks->Draw(&dc, content);
        // The plots lay themselves out for the screen again at the next paint.
        update();
        break;
    case 2:
    case 3: {
        // The lists draw on the same device context, so its background colour is kept and put back
        // before the header texts are drawn.
        const COLORREF background = dc.bkColor();
        if (info.curPage == 2)
            m_pPeakList->RenderToDC(&dc, content);
        else
            m_pExtraList->RenderToDC(&dc, content);
        dc.setBkColor(background);
        DrawPageHeader(dc, title, info.curPage);
        DrawPageSubHeader(dc, subTitle);
        break;
    }
    default: break;
    }
}

void CVelorinView::DrawPageHeader(DC& dc, Rect& band, int page) {
    const Font old = dc.selectFont(PageFont(dc, 16, true));
    const std::string text = "Tune Page Report " + std::to_string(page) + " of 3";
    const Size s = dc.textExtent(text);
    const BkMode mode = dc.setBkMode(BkMode::Transparent);
    // Centred by halving the spare width: a text 400 wide in a band of 1000 starts 300 from the
    // left edge. The band also clips it.
    dc.extTextOut(band.left + (band.width() - s.cx) / 2, band.top, ETO_CLIPPED, &band, text);
    // Moves the caller's band down past the text by one and a quarter text heights, 125 for a text
    // 100 high. OnPrint has worked out the sub-header's band from the title's bottom by then, so
    // that band stays put.
    band.top += 5 * s.cy / 4;
    dc.setBkMode(mode);
    dc.selectFont(old);
}

void CVelorinView::DrawPageSubHeader(DC& dc, const Rect& band) {
    const Font old = dc.selectFont(PageFont(dc, 10, false));
    const BkMode mode = dc.setBkMode(BkMode::Transparent);
    const int half = band.left + band.width() / 2;
    // Each text is clipped to its own half, so a long instrument name cannot run into the date.
    const Rect left{band.left, band.top, half, band.bottom};
    const Rect right{half, band.top, band.right, band.bottom};
    dc.extTextOut(left.left, left.top, ETO_CLIPPED, &left, "Instrument ID: " + m_strPrintInstrument);
    dc.extTextOut(right.left, right.top, ETO_CLIPPED, &right, "Date and Time: " + m_strPrintDateTime);
    dc.setBkMode(mode);
    dc.selectFont(old);
}
