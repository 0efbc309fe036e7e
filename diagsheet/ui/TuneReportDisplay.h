// The printed tune report: a report document that lays the whole report out
// on one page of a drawing context (title and status lines, then each part
// in a fixed region), and the printing of a report file through the print
// dialog.
#pragma once
#include <string>

#include "diagsheet/TuneReport.h"
#include "platform/gui/dc.h"

class QWidget;

class CTuneReportDisplay : public CTuneReportFile {
public:
    CTuneReportDisplay();
    ~CTuneReportDisplay() override;

    // Page margins in percent of the page's width (left, right) and height
    // (top, bottom).
    void SetMargins(int left, int top, int right, int bottom);
    // Draws the report on a page; page 1 holds everything, other pages only
    // the title and header blocks.
    void Draw(zx::gui::DC& dc, const zx::gui::Rect& page, int pageNumber);

    // Prints the file at the document's path through the print dialog.
    void OnPrintReport(QWidget* parent = nullptr);
    // Prints a report file through the print dialog.
    static void PrintReportFile(const std::string& path, QWidget* parent = nullptr);

    // The regions of the page, in the order the page draws them.
    struct Layout {
        zx::gui::Rect header, peakTable, peakTraces, parameters, calSummary, plotA, plotB, tableC, plotD, plotE,
            tableF, diagnostics, backgroundIons;
    };
    // The regions for the rectangle left below the title block.
    static Layout ComputeLayout(const zx::gui::Rect& rc);

protected:
    void DrawTitle(zx::gui::DC& dc, zx::gui::Rect& rect);
    void DrawPeakWidthMeasuredText(zx::gui::DC& dc, zx::gui::Rect& rect);

    zx::gui::Rect m_rcMargins;  // left, top, right, bottom in percent
};
