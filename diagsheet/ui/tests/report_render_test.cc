// The report drawn with real fonts: on an image at 300 dpi (pixel probes)
// and printed to PDF through the print dialog (text read back by pdftotext).
#include <gtest/gtest.h>

#include <QImage>

#include "diagsheet/ui/TuneReportDisplay.h"
#include "diagsheet/ui/TuneReportDraw.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/gui/qtdc.h"
#include "platform/gui/window.h"
#include "platform/testkit/testkit.h"
#include "report_fixture.h"

using namespace zx::gui;
using reporttest::kPageH;
using reporttest::kPageW;

namespace {

bool dark(const QImage& img, int x, int y) {
    const QRgb p = img.pixel(x, y);
    return qRed(p) + qGreen(p) + qBlue(p) < 3 * 128;
}

int darkInRow(const QImage& img, int y, int x0, int x1) {
    int n = 0;
    for (int x = x0; x < x1; ++x) n += dark(img, x, y);
    return n;
}

int darkInBox(const QImage& img, const Rect& r) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y) n += darkInRow(img, y, r.left, r.right);
    return n;
}

struct Rendered {
    std::unique_ptr<QtDC> dc;
    CTuneReportDisplay::Layout layout;
    QImage& img() { return *dc->image(); }
};

// Draws a report on a white A4 image at 300 dpi and works out its regions
// from the same fonts.
Rendered render(CTuneReportDisplay& r) {
    Rendered out;
    out.dc = QtDC::memory(kPageW, kPageH, 300, 300);
    out.dc->fillSolidRect(Rect{0, 0, kPageW, kPageH}, rgb(255, 255, 255));
    r.SetMargins(5, 1, 5, 2);
    r.Draw(*out.dc, Rect{0, 0, kPageW, kPageH}, 1);
    out.dc->selectFont(TuneDraw::ReportFont(*out.dc, 16, true));
    const int h = out.dc->textExtent("AutoTune Report").cy;
    out.layout = CTuneReportDisplay::ComputeLayout(Rect{124, 35 + 5 * h / 4, 2356, 3438 - h});
    return out;
}


}  // namespace

TEST(ReportImage, FramesTracesAndTablesStandInTheirRegions) {
    CTuneReportDisplay r;
    reporttest::fillFull(r);
    Rendered out = render(r);
    const QImage& img = out.img();
    const auto& l = out.layout;
    // Title text at the top, centred.
    EXPECT_GT(darkInBox(img, Rect{900, 35, 1580, 100}), 500);
    EXPECT_EQ(darkInBox(img, Rect{124, 35, 700, 100}), 0);
    // The first tune-peak box: its top and left frame lines, and a trace inside.
    const int boxRight = l.peakTraces.left + l.peakTraces.width() / 2;
    EXPECT_EQ(darkInRow(img, l.peakTraces.top, l.peakTraces.left, boxRight), boxRight - l.peakTraces.left);
    EXPECT_TRUE(dark(img, l.peakTraces.left, l.peakTraces.top + 300));
    EXPECT_GT(darkInBox(img, Rect{l.peakTraces.left + 40, l.peakTraces.top + 200, boxRight - 40,
                                  l.peakTraces.bottom - 150}),
              300);
    // Nothing drawn right of the second box (two active peaks of four).
    EXPECT_EQ(darkInBox(img, Rect{l.peakTraces.left + 2 * (boxRight - l.peakTraces.left) + 2, l.peakTraces.top + 5,
                                  l.peakTraces.right, l.peakTraces.bottom - 100}),
              0);
    // Calibration plot frame in plot B and its values table in C.
    EXPECT_EQ(darkInRow(img, l.plotB.top, l.plotB.left, l.plotB.right), l.plotB.width());
    EXPECT_GT(darkInBox(img, Rect{l.tableC.left, l.tableC.top, l.tableC.right, l.tableC.top + 120}), 500);
    // Background ions below plot E, all three rows on the page.
    EXPECT_GT(darkInBox(img, Rect{l.backgroundIons.left, l.backgroundIons.top, l.backgroundIons.right,
                                  l.backgroundIons.top + 60}),
              200);
    const int rowsTop = l.backgroundIons.top + 60 + 40;
    EXPECT_GT(darkInBox(img, Rect{l.backgroundIons.left, rowsTop, l.backgroundIons.right, l.backgroundIons.bottom}),
              300);
    // Diagnostic messages below table F.
    EXPECT_GT(darkInBox(img, Rect{l.diagnostics.left, l.diagnostics.top, l.diagnostics.right,
                                  l.diagnostics.top + 60}),
              300);
}

TEST(ReportImage, ResidualPlotShowsItsPassBandAtTheEdges) {
    CTuneReportDisplay r;
    reporttest::fillCalibration(r.GetCalibration(6), 1.0, {0.3, -0.5, 0.4, 0.2});
    Rendered out = render(r);
    const QImage& img = out.img();
    out.dc->selectFont(TuneDraw::ReportFont(*out.dc, 8, false));
    const Size ab = out.dc->textExtent("00");
    const Rect& b = out.layout.plotB;
    const int pl = b.left + 4 * ab.cx, pr = b.right - 2 * ab.cx;
    const int pt = b.top + ab.cy / 2 + 2 * ab.cy, pb = b.bottom - 2 * ab.cy;
    const int span = pr - pl - 2;
    // Dashed: partly dark along the top edge of the plot area.
    const int top = darkInRow(img, pt, pl + 1, pr - 1);
    EXPECT_GT(top, span / 3);
    EXPECT_LT(top, span * 95 / 100);
    // The bottom edge holds the solid x axis as well.
    EXPECT_GT(darkInRow(img, pb, pl + 1, pr - 1), span * 95 / 100);
    // Halfway between the band and the zero line there is nothing but the y axis.
    EXPECT_LE(darkInRow(img, pt + (pb - pt) / 4, pl + 30, pr - 30), 0);
}

TEST(ReportPrint, PrintsTheReportFileToPdf) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string path = dir.path() + "/Calibration_261212093000.zorvexreport";
    {
        CTuneReportFile doc;
        ASSERT_TRUE(doc.OpenReport(path, CTuneReportFile::kOpenCreate | CTuneReportFile::kOpenReplace));
        reporttest::fillFull(doc);
        ASSERT_TRUE(doc.WriteReport(MSIO_TYPE_LC));
    }
    const std::string pdf = dir.path() + "/report.pdf";
    std::vector<Prompt> asked;
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        asked.push_back(p);
        return Answer::with(IDOK, pdf);
    });
    CTuneReportDisplay doc;
    ASSERT_TRUE(doc.OpenReport(path, CTuneReportFile::kOpenCreate));
    doc.OnPrintReport();
    setAnswerHook({});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Prompt::Kind::Print);
    std::string text;
    ASSERT_EQ(zx::test::runCommand("pdftotext '" + pdf + "' -", &text), 0);
    for (const char* want : {"AutoTune Report", "AutoTune Status: Pass", "Reviewed By:", "Laboratory:",
                             "Pathmere Applications Lab", "Tune Parameters", "Mass Calibration Results",
                             "Background Check Results", "100.00", "150.00", "200.00", "Diagnostic Messages",
                             "Source/Trap fault. Source maintenance is required.", "The lens 1 value is unusual.",
                             "(Peak widths are measured at 10% height)"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(ReportPrint, CancelPrintsNothingAndErrorsAreReported) {
    zx::test::TempDir dir;
    struct Case {
        DWORD extended;
        std::string message;  // empty: no message box
    };
    const Case cases[] = {
        {0, ""},
        {PDERR_NODEFAULTPRN, "No default printer. Go to Start->Printers and Faxes to add a printer."},
        {PDERR_PRINTERNOTFOUND, "Printer error! Re-add a printer."},
    };
    for (const auto& c : cases) {
        std::vector<Prompt> asked;
        setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
            asked.push_back(p);
            return Answer::with(p.kind == Prompt::Kind::Print ? IDCANCEL : IDOK, "", c.extended);
        });
        CTuneReportDisplay::PrintReportFile(dir.path() + "/missing.zorvexreport");
        setAnswerHook({});
        if (c.message.empty()) {
            EXPECT_EQ(asked.size(), 1u);
        } else {
            ASSERT_EQ(asked.size(), 2u);
            EXPECT_EQ(asked[1].kind, Prompt::Kind::MessageBox);
            EXPECT_EQ(asked[1].text, c.message);
        }
    }
}

TEST(ReportPrint, AnUnreadableFilePrintsTheDefaults) {
    zx::test::TempDir dir;
    const std::string pdf = dir.path() + "/empty.pdf";
    setAnswerHook([&](const Prompt&) -> std::optional<Answer> { return Answer::with(IDOK, pdf); });
    CTuneReportDisplay::PrintReportFile(dir.path() + "/missing.zorvexreport");
    setAnswerHook({});
    std::string text;
    ASSERT_EQ(zx::test::runCommand("pdftotext '" + pdf + "' -", &text), 0);
    EXPECT_NE(text.find("AutoTune Status: Fail"), std::string::npos) << text;
    EXPECT_NE(text.find("No messages."), std::string::npos) << text;
}
