// The report page on the recording context: synthetic metrics at 300 dpi
// (a font of N points has an em of MulDiv(300, N, 72) pixels: 8 pt 33,
// 10 pt 42, 16 pt 67; its text is that high and every character half the em
// wide), so every position below follows from the page layout by hand.
#include <gtest/gtest.h>

#include "diagsheet/ui/TuneReportDisplay.h"
#include "diagsheet/ui/TuneReportDraw.h"
#include "platform/gui/guitest.h"
#include "platform/gui/recdc.h"
#include "report_fixture.h"

using namespace zx::gui;
using reporttest::kPageH;
using reporttest::kPageW;

namespace {

struct Display : CTuneReportDisplay {
    using CTuneReportDisplay::DrawPeakWidthMeasuredText;
    using CTuneReportDisplay::DrawTitle;
};

// Draws a report as printed: A4 at 300 dpi, margins 5, 1, 5, 2.
std::unique_ptr<RecordingDC> drawPage(CTuneReportDisplay& r, int page = 1, bool printing = true) {
    auto dc = std::make_unique<RecordingDC>(Rect{0, 0, kPageW, kPageH}, 300, 300, printing);
    r.SetMargins(5, 1, 5, 2);
    r.Draw(*dc, Rect{0, 0, kPageW, kPageH}, page);
    return dc;
}

Point at(const Call* c) { return c ? Point{c->x, c->y} : Point{-1, -1}; }

const Call* text(const RecordingDC& dc, std::string_view t) { return dc.findText(t); }

// The lineTo calls that start at from, in order.
std::vector<Point> pathFrom(const RecordingDC& dc, Point from, size_t count) {
    const auto& calls = dc.calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op != "moveTo" || Point{calls[i].x, calls[i].y} != from) continue;
        std::vector<Point> out;
        for (size_t k = i + 1; k < calls.size() && out.size() < count && calls[k].op == "lineTo"; ++k)
            out.push_back(Point{calls[k].x, calls[k].y});
        if (out.size() == count) return out;
    }
    return {};
}

}  // namespace

// After the title block the drawing rectangle is (124, 118, 2356, 3287):
// W 2232, H 3169, half 1116, p 31, y0 = 118 + 253 = 371.
TEST(ReportPage, TitleAndStatusLinesFrameTheDrawingRectangle) {
    Display r;
    reporttest::fillFull(r);
    auto dc = drawPage(r);
    // Margins 5 % of 2480 = 124, 1 % and 2 % of 3508 = 35 and 70.
    EXPECT_EQ(at(text(*dc, "AutoTune Report")), (Point{124 + (2232 - 15 * 33) / 2, 35}));
    EXPECT_EQ(text(*dc, "AutoTune Report")->font.height, -67);
    EXPECT_EQ(text(*dc, "AutoTune Report")->font.face, "Ariel");
    EXPECT_EQ(text(*dc, "AutoTune Report")->font.weight, FW_BOLD);
    EXPECT_EQ(at(text(*dc, "Reviewed By:_____________________")), (Point{124, 3438 - 42}));
    EXPECT_EQ(at(text(*dc, "Date:_____________________")), (Point{1240, 3438 - 42}));
    EXPECT_EQ(at(text(*dc, "AutoTune Status: Pass")), (Point{124 + (2232 - 21 * 33) / 2, 3354 - 67}));
    // The page is drawn transparent in black, and both are put back.
    EXPECT_EQ(text(*dc, "AutoTune Report")->bkMode, BkMode::Transparent);
    EXPECT_EQ(text(*dc, "AutoTune Report")->textColor, rgb(0, 0, 0));
    EXPECT_EQ(dc->bkMode(), BkMode::Opaque);
}

TEST(ReportPage, RegionsStandWhereTheLayoutPutsThem) {
    Display r;
    reporttest::fillFull(r);
    auto dc = drawPage(r);
    struct Case {
        const char* text;
        Point where;
    };
    const Case cases[] = {
        {"Laboratory: ", {124, 118}},                          // header block: L, T
        {"Pathmere Applications Lab", {124 + 15 * 16, 118}},   // values after the widest label
        {"Serial Number: ", {124, 118 + 2 * 33}},
        {"Filename: ", {1240, 118}},                           // right column at mid
        {"Computer Name: ", {1240, 118 + 4 * 33}},
        {"Tune Parameters", {1271, 371}},                      // parameter table: L + half + p, y0
        {"Set Point", {1271 + 868 - 9 * 16, 371}},             // right edge at 80 % of 1085
        {"Actual", {2356 - 6 * 16, 371}},
        {"Probe Temperature (\u00B0C)", {1271, 404}},
        {"Mass Calibration Results", {1271, 1068}},            // summary: y0 + 22 % = 371 + 697
        {"Slow", {2356 - 4 * 16, 1068}},
        {"Fast", {1271 + 868 - 4 * 16, 1068}},
        {"Calibration Type", {1271, 1068 + 41}},
        {"Ref-Peak", {1271, 1575}},                            // table C: y0 + 38 %
        {"Slow Calibration 1.50 Da/S", {124 + 32, 1923 + 16}}, // plot B: y0 + 49 %
        {"Fast Calibration 9.00 Da/S", {124 + 32, 2684 + 16}}, // plot E: y0 + 73 %
        {"Slow LM Shift 3.00 Da/S", {124 + 32, 1606 + 16}},    // plot A, left half
        {"Slow Mass Shift 4.00 Da/S", {124 + 542 + 32, 1606 + 16}},  // plot A, right half
        {"Fast LM Shift 5.00 Da/S", {124 + 32, 2335 + 16}},    // plot D: y0 + 62 %
        {"Fast Mass Shift 6.00 Da/S", {124 + 542 + 32, 2335 + 16}},
        {"(Peak widths are measured at 10% height)", {124 + (1085 - 40 * 16) / 2, 1575 - 33}},
        {"Background Check Results", {124, 3032 + 31}},        // below plot E
        {"Diagnostic Messages", {1271, 3096}},                 // below table F
    };
    for (const auto& c : cases) EXPECT_EQ(at(text(*dc, c.text)), c.where) << c.text;
    // The second summary reuses the region; table F holds record 1's peaks.
    auto refPeaks = dc->find("extTextOut");
    int refHeadings = 0;
    for (auto* c : refPeaks) refHeadings += c->text == "Ref-Peak";
    EXPECT_EQ(refHeadings, 2);
}

TEST(ReportPage, TunePeakTracesSplitTheirRegionWithTicksAndLabels) {
    Display r;
    reporttest::fillFull(r);
    auto dc = drawPage(r);
    // Traces region (124, 371, 1209, 1575), lifted above the note to 1542,
    // split in two boxes 542 wide: (124..666) and (666..1208).
    EXPECT_EQ(pathFrom(*dc, {124, 371}, 4),
              (std::vector<Point>{{666, 371}, {666, 1542}, {124, 1542}, {124, 371}}));
    EXPECT_EQ(pathFrom(*dc, {666, 371}, 4),
              (std::vector<Point>{{1208, 371}, {1208, 1542}, {666, 1542}, {666, 371}}));
    // Axis at 1542 - 2 x 33; ticks 16 long at L + a, the middle and R - a.
    EXPECT_EQ(pathFrom(*dc, {124, 1476}, 1), (std::vector<Point>{{666, 1476}}));
    for (int x : {156, 395, 634}) EXPECT_EQ(pathFrom(*dc, {x, 1476}, 1), (std::vector<Point>{{x, 1492}})) << x;
    EXPECT_EQ(at(text(*dc, "68")), (Point{156, 1492}));        // StartMass 67.5
    EXPECT_EQ(at(text(*dc, "70")), (Point{634 - 32, 1492}));   // EndMass 70.5, right edge at R - a
    EXPECT_EQ(at(text(*dc, "m/z:")), (Point{156, 387}));
    // Numbers in the "C" locale whatever the process locale ("69.00").
    const Call* mass = text(*dc, "69.00");
    ASSERT_NE(mass, nullptr);
    EXPECT_EQ(at(mass), (Point{395, 387}));
    EXPECT_EQ(at(text(*dc, "0.65")), (Point{395, 420}));
    EXPECT_EQ(mass->rect, (Rect{156, 387, 634, 1476}));
    // The trace: point 0 (value 0) on the axis, the maximum (point 20) at the
    // top of the trace area (387 + 3 x 33 = 486).
    auto trace = pathFrom(*dc, {156, 1476}, 39);
    ASSERT_EQ(trace.size(), 39u);
    EXPECT_EQ(trace[19], (Point{156 + 239, 486}));
}

TEST(ReportPage, CalibrationPlotsMapShiftsAndLabelTheirAxis) {
    Display r;
    reporttest::fillFull(r);
    auto dc = drawPage(r);
    // Plot B (124, 1923, 1209, 2272): plot area x 252..1145, y 2005..2206.
    // Shifts 0.1, -0.3, 0.2 at 69, 219, 502: S = 0.3.
    EXPECT_EQ(pathFrom(*dc, {124, 1923}, 4),
              (std::vector<Point>{{1209, 1923}, {1209, 2272}, {124, 2272}, {124, 1923}}));
    EXPECT_EQ(pathFrom(*dc, {252, 2206}, 1), (std::vector<Point>{{252, 2005}}));  // y axis
    EXPECT_EQ(pathFrom(*dc, {252, 2072}, 2), (std::vector<Point>{{561, 2206}, {1145, 2038}}));  // the line
    // y labels "-0.30", "0.00", "0.30" left of x0 at 3 half widths, centred on their value.
    const Call* minus = nullptr;
    const Call* plus = nullptr;
    for (auto* c : dc->find("extTextOut")) {
        if (c->text == "-0.30" && c->y == 2206 - 16) minus = c;
        if (c->text == "0.30" && c->y == 2005 - 16) plus = c;
    }
    ASSERT_NE(minus, nullptr);
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(minus->x, 252 - 3 * 40);
    EXPECT_EQ(plus->x, 252 - 3 * 32);
    // The first and last reference masses under the plot with their ticks.
    EXPECT_EQ(pathFrom(*dc, {252, 2206 + 16}, 1), (std::vector<Point>{{252, 2206}}));
    EXPECT_EQ(pathFrom(*dc, {1145, 2206 + 16}, 1), (std::vector<Point>{{1145, 2206}}));
}

TEST(ReportPage, BackgroundIonsAndDiagnosticsStayOnThePage) {
    Display r;
    reporttest::fillFull(r);
    auto dc = drawPage(r);
    // Background ions below plot E: heading at 3063 + 52, rows 33 apart.
    EXPECT_EQ(at(text(*dc, "Mass")), (Point{252 - 64, 3115}));
    EXPECT_EQ(at(text(*dc, "100.00")), (Point{252 - 96, 3148}));
    EXPECT_EQ(at(text(*dc, "150.00")), (Point{252 - 96, 3181}));
    EXPECT_EQ(at(text(*dc, "200.00")), (Point{252 - 96, 3214}));
    // Diagnostic text area: top 3096 + 52, bottom 3287 - 33.
    auto msgs = dc->find("drawText");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->rect, (Rect{1271, 3148, 2356, 3254}));
    EXPECT_EQ(msgs[0]->text,
              "Source/Trap fault. Source maintenance is required.\r\nThe lens 1 value is unusual.\r\n"
              "Deep Tune FailedResolution Tune Failed");
    // Nothing but the status and signature lines reaches below 3287.
    for (const auto& c : dc->calls()) {
        if (c.op != "extTextOut" || c.text == "AutoTune Status: Pass" || c.text.rfind("Reviewed", 0) == 0 ||
            c.text.rfind("Date:", 0) == 0)
            continue;
        EXPECT_LE(c.y + (-c.font.height), 3287) << c.text;
    }
}

TEST(ReportPage, PageTwoDrawsTheTitleAndHeaderOnly) {
    Display r;
    reporttest::fillFull(r);
    auto dc = drawPage(r, 2);
    EXPECT_NE(text(*dc, "AutoTune Report"), nullptr);
    EXPECT_NE(text(*dc, "Laboratory: "), nullptr);
    EXPECT_EQ(text(*dc, "Tune Parameters"), nullptr);
    EXPECT_EQ(text(*dc, "Diagnostic Messages"), nullptr);
    EXPECT_TRUE(dc->find("lineTo").empty());
}

TEST(ReportPage, AnEmptyReportShowsTitleHeaderAndMessagesAndFails) {
    Display r;
    auto dc = drawPage(r, 1, false);
    EXPECT_NE(text(*dc, "AutoTune Status: Fail"), nullptr);
    EXPECT_EQ(text(*dc, "Reviewed By:_____________________"), nullptr);  // only on paper
    EXPECT_NE(text(*dc, "Diagnostic Messages"), nullptr);
    EXPECT_EQ(dc->find("drawText")[0]->text, "No messages.");
    EXPECT_TRUE(dc->find("lineTo").empty());
    EXPECT_EQ(text(*dc, "Mass Calibration Results"), nullptr);
}

TEST(ReportPage, MarginsMoveTheDrawingArea) {
    // 5 % of a 4800 pixel page: the drawing area starts 240 pixels in.
    Display r;
    RecordingDC dc(Rect{0, 0, 4800, 6000}, 300, 300, true);
    r.SetMargins(5, 1, 5, 2);
    r.Draw(dc, Rect{0, 0, 4800, 6000}, 1);
    EXPECT_EQ(text(dc, "Laboratory: ")->x, 240);
}

TEST(ReportPage, RecordThreeTakesAllOfPlotAreaAWithoutRecordTwo) {
    Display r;
    reporttest::fillCalibration(r.GetCalibration(3), 4.0, {0.1, 0.2, -0.1});
    auto dc = drawPage(r);
    // Plot A is (124, 1606, 1209, 1923).
    EXPECT_EQ(pathFrom(*dc, {124, 1606}, 2), (std::vector<Point>{{1209, 1606}, {1209, 1923}}));
    EXPECT_EQ(at(text(*dc, "Slow Mass Shift 4.00 Da/S")), (Point{156, 1622}));
}

TEST(ReportPage, ManualCalibrationShowsResidualsWithThePassBand) {
    Display r;
    reporttest::fillCalibration(r.GetCalibration(6), 1.0, {0.3, -0.5, 0.4, 0.2});  // residuals within 0.05
    auto dc = drawPage(r);
    EXPECT_NE(text(*dc, "Manual Mass Shift"), nullptr);
    EXPECT_NE(text(*dc, "Calculated Calibration"), nullptr);
    EXPECT_NE(text(*dc, "Residual"), nullptr);  // table C with the residual column
    // Residual plot in plot B (plot area y 2005..2206): S = ResidualPass 0.3,
    // so the dashed pass band lies on the top and bottom edges.
    std::vector<const Call*> dashed;
    for (auto* c : dc->find("lineTo"))
        if (c->pen.style == PenStyle::Dash) dashed.push_back(c);
    ASSERT_EQ(dashed.size(), 2u);
    EXPECT_EQ(dashed[0]->pts, (std::vector<Point>{{252, 2005}, {1145, 2005}}));
    EXPECT_EQ(dashed[1]->pts, (std::vector<Point>{{252, 2206}, {1145, 2206}}));
}

// ---- the parts on their own ------------------------------------------------------------------

TEST(ReportParts, PixelMappings) {
    EXPECT_EQ(TuneDraw::PeakPixelPosOfValueX(150, 100, 100, 200), 100);
    EXPECT_EQ(TuneDraw::CalPixelPosOfValueX(150, 100, 100, 200), 100);
    EXPECT_EQ(TuneDraw::PeakPixelPosOfValueY(1000, 0, 1000, 990), 0);    // the maximum at the top
    EXPECT_EQ(TuneDraw::PeakPixelPosOfValueY(0, 0, 1000, 990), 990);     // 0 on the axis
    EXPECT_EQ(TuneDraw::CalPixelPosOfValueY(-0.3, 0.3, 0.3, 0.3, 200), 200);
    EXPECT_EQ(TuneDraw::PeakPixelPosOfValueX(5, 5, 0, 100), 0);          // no range: no division
}

TEST(ReportParts, TablesHeadingsAndRows) {
    RecordingDC dc(Rect{0, 0, 1000, 1000}, 300, 300, true);
    CTunePeak peak;
    EXPECT_EQ(TuneDraw::DrawTable(peak, dc, Rect{0, 0, 800, 100}, MSIO_TYPE_LC, true), 0);
    EXPECT_TRUE(dc.calls().size() <= 4u && dc.find("extTextOut").empty());
    EXPECT_EQ(TuneDraw::DrawTable(peak, dc, Rect{0, 0, 800, 100}, MSIO_TYPE_GC, true), 33);
    EXPECT_NE(dc.findText("Iso Rel Intensity"), nullptr);
    // Above m/z 500 the intensities show a tenth.
    peak.Mass = 502;
    peak.Intensity = 12340;
    peak.RelInt = 0;
    dc.clear();
    TuneDraw::DrawTable(peak, dc, Rect{0, 0, 800, 100}, MSIO_TYPE_GC, false);
    EXPECT_NE(dc.findText("1234"), nullptr);
    EXPECT_NE(dc.findText("0.00"), nullptr);
    EXPECT_EQ(peak.Intensity, 12340);
    // Background-ion heading: 5/4 of the 10-point title plus the 8-point heading.
    CTuneBackgroundIon ion;
    EXPECT_EQ(TuneDraw::DrawTable(ion, dc, Rect{0, 0, 800, 300}, true), 52 + 33);
    EXPECT_EQ(TuneDraw::DrawTable(ion, dc, Rect{0, 0, 800, 300}, false), 33);
}

TEST(ReportParts, HeaderRowsAndUserField) {
    RecordingDC dc(Rect{0, 0, 1000, 1000}, 300, 300, true);
    CTuneHeader h;
    TuneDraw::Draw(h, dc, Rect{0, 0, 1000, 300});
    // Three rows left, five right; empty values "NA" where the table says.
    int na = 0;
    for (auto* c : dc.find("extTextOut")) na += c->text == "NA";
    EXPECT_EQ(na, 3);  // serial number, user name, computer name
    EXPECT_EQ(dc.find("extTextOut").size(), 16u);
    dc.clear();
    h.UserFieldName = "Batch";
    TuneDraw::Draw(h, dc, Rect{0, 0, 1000, 300});
    ASSERT_NE(dc.findText("Batch: "), nullptr);
    EXPECT_EQ(at(dc.findText("Batch: ")), (Point{0, 99}));
    EXPECT_EQ(dc.find("extTextOut").size(), 18u);
}

TEST(ReportParts, ParameterRowsForTheInstrumentTypes) {
    RecordingDC dc(Rect{0, 0, 1000, 1000}, 300, 300, true);
    CTuneParameters p;
    p.RBElectronEnergy = 70;
    p.RBLens1 = 0;
    TuneDraw::Draw(p, dc, Rect{0, 0, 1000, 800}, MSIO_TYPE_GC);
    EXPECT_EQ(dc.findText("Tune Parameters"), nullptr);
    EXPECT_NE(dc.findText("-70"), nullptr);
    EXPECT_NE(dc.findText("-0"), nullptr);
    EXPECT_NE(dc.findText("Emission Current (\u00B5A)"), nullptr);
    dc.clear();
    TuneDraw::Draw(p, dc, Rect{0, 0, 1000, 800}, eMSIO_InstrumentTypeID(7));
    // Heading (2) plus two rows of three.
    EXPECT_EQ(dc.find("extTextOut").size(), 2u + 6u);
}

TEST(ReportParts, CalibrationSummaryAndTable) {
    RecordingDC dc(Rect{0, 0, 1000, 1000}, 300, 300, true);
    CTuneCalibration cal;
    reporttest::fillCalibration(cal, 1.0, {0.1});
    cal.Active = false;
    TuneDraw::Draw(cal, dc, Rect{0, 0, 1000, 400}, true);
    EXPECT_TRUE(dc.find("extTextOut").empty());
    cal.Active = true;
    cal.FailType = 2;
    cal.TuneType = 1;
    TuneDraw::Draw(cal, dc, Rect{0, 0, 1000, 400}, true);
    EXPECT_NE(dc.findText("Fail"), nullptr);
    EXPECT_NE(dc.findText("Calibration"), nullptr);
    EXPECT_NE(dc.findText("0.0123"), nullptr);
    // One reference peak: no plot, a table of one row; a missed peak.
    dc.clear();
    cal.RealPeak[0] = -1.0;
    TuneDraw::DrawRefPk(cal, dc, Rect{0, 0, 1000, 400}, false, 0);
    EXPECT_TRUE(dc.calls().empty());
    TuneDraw::DrawRefValues(cal, dc, Rect{0, 0, 1000, 400}, false);
    EXPECT_NE(dc.findText("Missed"), nullptr);
    EXPECT_EQ(dc.find("extTextOut").size(), 12u);
}

TEST(ReportParts, WarningTextsInTableOrder) {
    struct Case {
        DWORD flags;
        std::string want;
    };
    const Case cases[] = {
        {0, "No messages."},
        {(1u << 0) | (1u << 8),
         "Source/Trap fault. Source maintenance is required.\r\nThe lens 1 value is unusual.\r\n"},
        {(1u << 21) | (1u << 22), "Deep Tune FailedResolution Tune Failed"},
        {1u << 25, ""},
        {(1u << 31) | (1u << 25), ""},
        {1u << 30, "Rel. intensity of High mass isotope ion out of range. Repeat autotune or clean source.\r\n"},
        {1u << 15, "Missed To Many Reference Peaks"},
    };
    for (const auto& c : cases) {
        std::string text = "stale";
        TuneDraw::ParseWarnings(c.flags, text);
        EXPECT_EQ(text, c.want) << std::hex << c.flags;
    }
}
