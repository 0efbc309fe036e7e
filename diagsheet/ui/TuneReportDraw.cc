/*
 * Draws the separate parts of the report, each into a rectangle given by the caller. The functions
 * select a font first and measure texts with it, so column widths and line heights follow the
 * resolution of the context. Texts are clipped to their column or region, and rows are placed by
 * adding up text heights. The table functions for peaks and background ions return the height they
 * used, so that the caller can stack further calls below. Nothing is kept between calls, and the
 * font and pen of the context are put back.
 */
#include "diagsheet/ui/TuneReportDraw.h"

#include <algorithm>
#include <array>
#include <vector>

#include "diagsheet/ui/ReportStrings.h"
#include "platform/base/cnum.h"

using namespace zx::gui;
using diagsheet::ReportString;

namespace TuneDraw {

namespace {

// Puts back the font and pen selected on entry.
class KeepObjects {
public:
    // Has to be created before a function's first selectFont or selectPen, since it records what
    // is selected at that moment. Early returns then restore it as well.
    explicit KeepObjects(DC& dc) : dc_(dc), font_(dc.font()), pen_(dc.pen()) {}
    ~KeepObjects() {
        dc_.selectFont(font_);
        dc_.selectPen(pen_);
    }
    KeepObjects(const KeepObjects&) = delete;
    KeepObjects& operator=(const KeepObjects&) = delete;

private:
    DC& dc_;
    Font font_;
    Pen pen_;
};

// Numbers of the report in the "C" locale: the program's locale follows the
// user's environment, the report's texts do not.
std::string fmt(const char* format, double v) {
    return zx::cformat(format, v);
}

// Text with its top-left corner at (x, y), clipped to clip.
void textAt(DC& dc, int x, int y, const Rect& clip, const std::string& text) {
    dc.extTextOut(x, y, ETO_CLIPPED, &clip, text);
}

// Text with its right edge at right.
void textRight(DC& dc, int right, int y, const Rect& clip, const std::string& text) {
    // Measured with the font selected now, so the font must be chosen before the call. With right
    // = 500 a text 80 wide starts at 420; a text wider than the column loses its beginning, not
    // its end.
    dc.extTextOut(right - dc.textExtent(text).cx, y, ETO_CLIPPED, &clip, text);
}

// The frame of a rectangle, corner to corner round from the top left.
void frame(DC& dc, int L, int T, int R, int B) {
    dc.moveTo(L, T);
    dc.lineTo(R, T);
    dc.lineTo(R, B);
    dc.lineTo(L, B);
    dc.lineTo(L, T);
}

const Pen kBlackPen{PenStyle::Solid, 1, rgb(0, 0, 0)};
const Pen kDashPen{PenStyle::Dash, 1, rgb(0, 0, 0)};

}  // namespace

Font ReportFont(DC& dc, int points, bool bold) {
    Font f;
    f.face = "Ariel";
    // A negative height asks for the size of the characters themselves, without the extra leading
    // of the cell. At 360 dots per inch, 8 points give 360 * 8 / 72 = 40, so -40.
    f.height = -mulDiv(dc.deviceCaps(DeviceCap::LogPixelsY), points, 72);
    f.width = 0;
    f.weight = bold ? FW_BOLD : FW_NORMAL;
    return f;
}

// ---- header block -------------------------------------------------------------------------

void Draw(const CTuneHeader& header, DC& dc, const Rect& rect) {
    KeepObjects keep(dc);
    dc.selectFont(ReportFont(dc, 8, false));
    const std::string lab = ReportString(24911), inst = ReportString(24912), file = ReportString(24913),
                      tune = ReportString(24914), report = ReportString(24915), serial = ReportString(25041),
                      user = header.UserFieldName + ": ", userName = ReportString(25042),
                      computer = ReportString(25043);
    // One label width serves both columns: the widest of the nine labels, so that the values line
    // up. The user field's label is measured even when its row is not printed.
    int w = 0, h = 0;
    for (const std::string* s : {&lab, &inst, &file, &tune, &report, &serial, &user, &userName, &computer}) {
        const Size e = dc.textExtent(*s);
        w = std::max(w, e.cx);
        h = std::max(h, e.cy);
    }
    // Used for the serial number, user field value, user name and computer name; the other fields
    // print as nothing when they are empty.
    auto na = [](const std::string& v) { return v.empty() ? std::string("NA") : v; };

    const int L = rect.left;
    const int mid = L + rect.width() / 2;
    Rect col{L, rect.top, mid, rect.bottom};
    int y = rect.top;
    // Holds col and y by reference, so shifting col and resetting y below is enough to send the
    // later rows to the second column.
    auto row = [&](const std::string& label, const std::string& value) {
        textAt(dc, col.left, y, col, label);
        textAt(dc, col.left + w, y, col, value);
        y += h;
    };
    row(lab, header.Lab);
    row(inst, header.Instrument);
    row(serial, na(header.SerialNumber));
    if (!header.UserFieldName.empty()) row(user, na(header.UserFieldValue));

    col.offset(mid - L, 0);
    y = rect.top;
    row(file, header.Filename);
    row(tune, header.TuneDate);
    row(report, header.ReportDate);
    row(userName, na(header.UserName));
    row(computer, na(header.ComputerName));
}

// ---- parameter table ----------------------------------------------------------------------

namespace {
struct ParamRow {
    uint32_t label;
    std::string setPoint;
    std::string actual;
};

// Chooses the rows by instrument type, in the order they are printed. A quantity with only a set
// point or only a reading gets "n/a" in the other column.
std::vector<ParamRow> parameterRows(const CTuneParameters& p, eMSIO_InstrumentTypeID type) {
    const std::string na = "n/a";
    if (type == MSIO_TYPE_LC)
        return {
            {25025, fmt("%.0lf", p.SPProbeTemp), fmt("%.0lf", p.RBProbeTemp)},
            {25005, fmt("%.1lf", p.SPNeedleVoltage), fmt("%.1lf", p.RBNeedleVoltage)},
            {24929, fmt("%.0lf", p.SPDetectorVolts), fmt("%.0lf", p.RBDetectorVolts)},
            {24937, fmt("%.1lf", p.SPRFLensBias), fmt("%.1lf", p.RBRFLensBias)},
            {24925, fmt("%.1lf", p.SPIonEnergy), na},
            {24926, fmt("%.1lf", p.SPIonEnergyRamp), na},
            {24927, fmt("%.1lf", p.SPLoMassRes), na},
            {24928, fmt("%.1lf", p.SPHiMassRes), na},
            {25006, fmt("%.0lf", p.SPLCCone), fmt("%.0lf", p.RBLCCone)},
            {25035, fmt("%.0lf", p.RFFrequency), na},
            {25036, fmt("%.2lf", p.LinearityAdjust), na},
            {25037, fmt("%.0lf", p.LMResMidPoint), na},
            {25038, fmt("%.0lf", p.HMResMidPoint), na},
        };
    // Four readings change sign here: electron energy, both lenses and the detector voltage. A
    // reading of -70 is printed as 70 and so compares directly with its set point. The LC rows
    // print the detector reading unchanged.
    if (type == MSIO_TYPE_GC)
        return {
            {24932, fmt("%.2lf", p.SPSourceTemp), fmt("%.2lf", p.RBSourceTemp)},
            {24933, fmt("%.1lf", p.SPInterfaceTemp), fmt("%.1lf", p.RBInterfaceTemp)},
            {24934, fmt("%.1lf", p.SPEmission), fmt("%.1lf", p.RBEmission)},
            {24922, fmt("%.0lf", p.SPElectronEnergy), fmt("%.0lf", -p.RBElectronEnergy)},
            {24921, fmt("%.1lf", p.SPRepeller), fmt("%.1lf", p.RBRepeller)},
            {24923, fmt("%.0lf", p.SPLens1), fmt("%.0lf", -p.RBLens1)},
            {24924, fmt("%.0lf", p.SPLens2), fmt("%.0lf", -p.RBLens2)},
            {24925, fmt("%.1lf", p.SPIonEnergy), na},
            {24926, fmt("%.1lf", p.SPIonEnergyRamp), na},
            {24927, fmt("%.1lf", p.SPLoMassRes), na},
            {24928, fmt("%.1lf", p.SPHiMassRes), na},
            {24936, fmt("%.0lf", p.SPDetectorVolts), fmt("%.0lf", -p.RBDetectorVolts)},
            {24930, na, fmt("%.2lf", p.RBFilamentCurrent)},
            {24931, na, fmt("%.2lf", p.RBSrcTrapRatio)},
        };
    return {
        {24927, fmt("%.1lf", p.SPLoMassRes), na},
        {24928, fmt("%.1lf", p.SPHiMassRes), na},
    };
}
}  // namespace

void Draw(const CTuneParameters& params, DC& dc, const Rect& rect, eMSIO_InstrumentTypeID type) {
    KeepObjects keep(dc);
    const int L = rect.left, W = rect.width();
    // Labels take 60 % of the width and the two number columns 20 % each: with L = 0 and W = 500
    // the right edges are 300, 400 and 500.
    const int labelRight = L + 60 * W / 100, setRight = L + 80 * W / 100;
    const Rect labelCol{L, rect.top, labelRight, rect.bottom};
    const Rect setCol{labelRight, rect.top, setRight, rect.bottom};
    const Rect actualCol{setRight, rect.top, rect.right, rect.bottom};
    int y = rect.top;

    dc.selectFont(ReportFont(dc, 8, true));
    if (type == MSIO_TYPE_LC) textAt(dc, L, y, labelCol, ReportString(24892));
    textRight(dc, setRight, y, setCol, ReportString(24902));
    const std::string actual = ReportString(24903);
    textRight(dc, rect.right, y, actualCol, actual);
    y += dc.textExtent(actual).cy;

    dc.selectFont(ReportFont(dc, 8, false));
    for (const auto& r : parameterRows(params, type)) {
        const std::string label = ReportString(r.label);
        textAt(dc, L, y, labelCol, label);
        textRight(dc, setRight, y, setCol, r.setPoint);
        textRight(dc, rect.right, y, actualCol, r.actual);
        y += dc.textExtent(label).cy;
    }
}

// ---- tune peaks -------------------------------------------------------------------------------

int PeakPixelPosOfValueX(double value, double minimum, double range, int pixels) {
    if (range == 0) return 0;
    // Adding 0.5 before the cut to int rounds to the nearest pixel as long as the value is not
    // below the minimum. For 502 in a range of 4 from 500, over 200 pixels: 2 * 200 / 4 = 100.
    return static_cast<int>((value - minimum) * pixels / range + 0.5);
}

int PeakPixelPosOfValueY(double value, double minimum, double range, int pixels) {
    if (range == 0) return 0;
    // Turned over because pixels count downwards: the highest value gives 0 and the minimum the
    // full height. With a range of 200 from 0 over 100 pixels, 50 gives 150 * 100 / 200 = 75.
    return static_cast<int>((range - (value - minimum)) * pixels / range + 0.5);
}

void Draw(const CTunePeak& peak, DC& dc, const Rect& rect) {
    KeepObjects keep(dc);
    dc.selectFont(ReportFont(dc, 8, false));
    dc.selectPen(kBlackPen);
    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;

    frame(dc, L, T, R, B);

    const Size ab = dc.textExtent("00");
    const int a = ab.cx, b = ab.cy;
    const int axis = B - 2 * b;
    dc.moveTo(L, axis);
    dc.lineTo(R, axis);

    const int left = L + a, right = R - a;
    const int mid = left + (right - left) / 2;
    for (int x : {left, mid, right}) {
        dc.moveTo(x, axis);
        dc.lineTo(x, axis + b / 2);
    }

    const int labelY = B - 2 * b + b / 2;
    textAt(dc, left, labelY, rect, fmt("%.0lf", peak.StartMass));
    const std::string end = fmt("%.0lf", peak.EndMass);
    const Size endSize = dc.textExtent(end);
    textAt(dc, right - endSize.cx, labelY, rect, end);
    const int h = endSize.cy;

    const int top = T + h / 2;
    const Rect labels{left, T + h / 2, right, axis};
    textAt(dc, left, top, labels, ReportString(24909));
    textAt(dc, left, top + h, labels, ReportString(24910));
    textAt(dc, mid, top, labels, fmt("%.2lf", peak.Mass));
    textAt(dc, mid, top + h, labels, fmt("%.2lf", peak.Width));

    // Leaves room above the trace for the two text lines and one more line height of space.
    const int traceTop = top + 3 * h;
    const int traceWidth = right - left, traceHeight = axis - traceTop;
    const double* data = peak.GetDataBuffer();
    const int n = data ? peak.GetDataBufferSize() : 0;
    const double range = peak.EndMass - peak.StartMass;
    // Without a mass range or a height there is no trace to map.
    if (n > 1 && range != 0 && peak.DataMax != 0) {
        // Points are spaced by range / n, so the last one lies a step short of the end: 400 points
        // from 500 to 504 run to 503.99.
        const double step = range / n;
        for (int i = 0; i < n; ++i) {
            const int x = left + PeakPixelPosOfValueX(peak.StartMass + i * step, peak.StartMass, range, traceWidth);
            // Zero lies on the axis and DataMax at the top of the trace area; values are expected
            // between the two, as nothing here limits the lines to the box.
            const int y = traceTop + PeakPixelPosOfValueY(data[i], 0, peak.DataMax, traceHeight);
            if (i == 0) dc.moveTo(x, y);
            else dc.lineTo(x, y);
        }
    }
}

// Prints one line at the top of rect, either the heading or one peak, and returns its height, or 0
// if it printed nothing.
int DrawTable(const CTunePeak& peak, DC& dc, const Rect& rect, eMSIO_InstrumentTypeID type, bool heading) {
    KeepObjects keep(dc);
    dc.selectFont(ReportFont(dc, 8, true));
    // Measured in bold for both kinds of line; measuring after the switch to the normal font could
    // give the rows other columns than the heading. With 580 pixels and c = 80 the other five
    // columns get 100 each.
    const int c = dc.textExtent("00000.00").cx;
    const int w = (rect.width() - c) / 5;
    std::array<Rect, 6> cols;
    int x = rect.left;
    for (int i = 0; i < 6; ++i) {
        const int width = i == 0 ? c : w;
        cols[i] = Rect{x, rect.top, x + width, rect.bottom};
        x += width;
    }
    auto put = [&](int i, const std::string& text) {
        textRight(dc, cols[i].right, rect.top, cols[i], text);
        return dc.textExtent(text).cy;
    };
    if (heading) {
        if (type != MSIO_TYPE_GC) return 0;
        int h = 0;
        const uint32_t ids[] = {24895, 24896, 24897, 24898, 24899, 24900};
        for (int i = 0; i < 6; ++i) h = put(i, ReportString(ids[i]));
        return h;
    }
    dc.selectFont(ReportFont(dc, 8, false));
    // Above m/z 500 the intensities are shown a tenth of their size.
    auto scaled = [&](double v) { return peak.Mass > 500.0 && v != 0 ? v / 10.0 : v; };
    // The masses in columns 0 and 3 are not scaled. At mass 502 an intensity of 1000 is printed as
    // 100; at exactly 500 it stays 1000.
    put(0, fmt("%.2lf", peak.Mass));
    put(1, fmt("%.0lf", scaled(peak.Intensity)));
    put(2, fmt("%.2lf", scaled(peak.RelInt)));
    put(3, fmt("%.2lf", peak.IsotopeMass));
    put(4, fmt("%.0lf", scaled(peak.IsotopeInt)));
    return put(5, fmt("%.2lf", scaled(peak.IsotopeRelInt)));
}

// Prints one ion per call, or a heading of two lines: a title and the column names. The returned
// height covers both: a title 40 high counts as 50 with its gap, and names 32 high bring the total
// to 82.
int DrawTable(const CTuneBackgroundIon& ion, DC& dc, const Rect& rect, bool heading) {
    KeepObjects keep(dc);
    dc.selectFont(ReportFont(dc, 8, true));
    const int c = dc.textExtent("00000.00").cx;
    const int w = (rect.width() - c) / 2;
    const Rect cols[3] = {Rect{rect.left, rect.top, rect.left + c, rect.bottom},
                          Rect{rect.left + c, rect.top, rect.left + c + w, rect.bottom},
                          Rect{rect.left + c + w, rect.top, rect.left + c + 2 * w, rect.bottom}};
    int y = rect.top;
    auto row = [&](const std::string (&texts)[3]) {
        int h = 0;
        for (int i = 0; i < 3; ++i) {
            textRight(dc, cols[i].right, y, cols[i], texts[i]);
            h = dc.textExtent(texts[i]).cy;
        }
        y += h;
    };
    if (heading) {
        dc.selectFont(ReportFont(dc, 10, true));
        const std::string title = ReportString(24890);
        textAt(dc, rect.left, y, rect, title);
        y += 5 * dc.textExtent(title).cy / 4;
        dc.selectFont(ReportFont(dc, 8, true));
        row({ReportString(24895), ReportString(24896), ReportString(24897)});
    } else {
        dc.selectFont(ReportFont(dc, 8, false));
        row({fmt("%.2lf", ion.Mass), fmt("%.0lf", ion.Intensity), fmt("%.2lf", ion.RelInt)});
    }
    return y - rect.top;
}

// ---- calibrations ----------------------------------------------------------------------------

int CalPixelPosOfValueX(double value, double minimum, double range, int pixels) {
    if (range == 0) return 0;
    return static_cast<int>((value - minimum) * pixels / range + 0.5);
}

int CalPixelPosOfValueY(double value, double top, double span1, double span2, int pixels) {
    if (span1 + span2 == 0) return 0;
    // The argument top is the value at pixel 0, and the two spans together are the full height.
    // With top 2, both spans 2 and 100 pixels, the value 2 gives 0, 0 gives 50 and -2 gives 100.
    return static_cast<int>(-(value - top) * pixels / (span1 + span2) + 0.5);
}

// Two calls on one rectangle build one table: the call with labels writes the row labels and the
// right-hand value column, the call without them adds its values in the middle column.
void Draw(const CTuneCalibration& cal, DC& dc, const Rect& rect, bool labels) {
    if (!cal.Active) return;
    KeepObjects keep(dc);
    const int L = rect.left, W = rect.width();
    const int labelRight = L + 60 * W / 100, midRight = L + 80 * W / 100;
    const Rect labelCol{L, rect.top, labelRight, rect.bottom};
    const Rect valueCol = labels ? Rect{midRight, rect.top, rect.right, rect.bottom}
                                 : Rect{labelRight, rect.top, midRight, rect.bottom};

    dc.selectFont(ReportFont(dc, 8, true));
    textAt(dc, L, rect.top, rect, ReportString(24891));
    const std::string colHead = ReportString(labels ? 25033 : 25034);
    textRight(dc, valueCol.right, rect.top, valueCol, colHead);
    int y = rect.top + 5 * dc.textExtent(colHead).cy / 4;

    dc.selectFont(ReportFont(dc, 8, false));
    const std::string typeLabel = ReportString(24904);
    textAt(dc, L, y, labelCol, typeLabel);
    std::string type;
    switch (cal.TuneType) {
    case 0: type = ReportString(25008); break;
    case 1: type = ReportString(25007); break;
    case 2: type = ReportString(25032); break;
    default: type = std::to_string(static_cast<long long>(cal.TuneType)); break;
    }
    textRight(dc, valueCol.right, y, valueCol, type);
    y += dc.textExtent(typeLabel).cy;

    // A FailType other than 0 puts text 24917 where the RMS number would stand, the same text the
    // status line uses for a report that did not pass.
    const struct {
        uint32_t label;
        std::string value;
    } rows[] = {
        {25009, std::to_string(static_cast<long long>(cal.MissedPeaks))},
        {25013, fmt("%.4lf", cal.StdDev)},
        {25014, cal.FailType != 0 ? ReportString(24917) : fmt("%.4lf", cal.RMS)},
        {25015, fmt("%.4lf", cal.Residual)},
        {25017, fmt("%.4lf", cal.MinCalRef)},
        {25018, fmt("%.4lf", cal.MaxCalRef)},
    };
    for (const auto& r : rows) {
        const std::string label = ReportString(r.label);
        if (labels) textAt(dc, L, y, labelCol, label);
        textRight(dc, valueCol.right, y, valueCol, r.value);
        // Advances by the label's height even when the label is not drawn, which keeps the values
        // of both calls on the same lines.
        y += dc.textExtent(label).cy;
    }
}

// Plots the mass errors or, with residual set, the residuals against the reference masses. Fewer
// than two peaks give no mass axis, so nothing is drawn, not even the frame. RefPeak is expected
// in rising order, because its first and last entries are taken as the ends of the axis.
void DrawRefPk(const CTuneCalibration& cal, DC& dc, const Rect& rect, bool residual, int titleNumber) {
    const int n = int(cal.GetPeakCount());
    if (n < 2) return;
    KeepObjects keep(dc);
    dc.selectFont(ReportFont(dc, 8, false));
    dc.selectPen(kBlackPen);
    const auto& ys = residual ? cal.ResidualPeak : cal.MassError;

    double maxV = -256, minV = 256;
    for (int i = 0; i < n; ++i) {
        maxV = std::max(maxV, ys[i]);
        minV = std::min(minV, ys[i]);
    }
    // The largest distance from zero, used in both directions so that zero stays in the middle:
    // values from -0.3 to 0.1 give 0.3.
    double S = std::max(maxV, -minV);
    // Widens the scale so that the dashed pass limits fall inside the plot.
    if (residual && cal.ResidualPass > S) S = cal.ResidualPass;

    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
    frame(dc, L, T, R, B);
    const Size ab = dc.textExtent("00");
    const int a = ab.cx, b = ab.cy;

    std::string title;
    if (residual) {
        title = "Calculated Calibration";
    } else {
        static const char* const kTitles[] = {"Slow Calibration %.2lf Da/S", "Fast Calibration %.2lf Da/S",
                                              "Slow LM Shift %.2lf Da/S",    "Slow Mass Shift %.2lf Da/S",
                                              "Fast LM Shift %.2lf Da/S",    "Fast Mass Shift %.2lf Da/S"};
        if (titleNumber >= 0 && titleNumber <= 5) title = fmt(kTitles[titleNumber], cal.CurrentScanSpeed);
        else if (titleNumber == 6) title = "Manual Mass Shift";
    }
    int lastWidth = 0;
    if (!title.empty()) {
        textAt(dc, L + a, T + b / 2, Rect{L, T + b / 2, R, B}, title);
        lastWidth = dc.textExtent(title).cx;
    }

    // Margins in units of a two-digit text: four widths on the left for the value labels, two on
    // the right, two and a half heights above for the title and two below for the masses.
    const int pl = L + 4 * a, pr = R - 2 * a, pt = T + b / 2 + 2 * b, pb = B - 2 * b;
    const int pw = pr - pl, ph = pb - pt;
    const double first = cal.RefPeak[0], last = cal.RefPeak[n - 1];
    // All values 0: a span of 1 keeps the zero line in the middle.
    const double span = S > 0 ? S : 1.0;
    auto X = [&](double m) { return pl + CalPixelPosOfValueX(m, first, last - first, pw); };
    auto Y = [&](double v) { return pt + CalPixelPosOfValueY(v, span, span, span, ph); };

    dc.moveTo(pl, pb);
    dc.lineTo(pl, pt);
    dc.moveTo(X(first), Y(0));
    dc.lineTo(X(last), Y(0));

    // Index 0 is a valid start even if no value replaces it. The comparisons are strict, so of
    // equal extremes the first peak gets the label.
    int iMax = 0, iMin = 0;
    double vMax = -127, vMin = 127;
    for (int i = 0; i < n; ++i) {
        if (ys[i] > vMax) {
            vMax = ys[i];
            iMax = i;
        }
        if (ys[i] < vMin) {
            vMin = ys[i];
            iMin = i;
        }
    }

    for (int i = 0; i < n; ++i) {
        const int x = X(cal.RefPeak[i]), y = Y(ys[i]);
        const Size th = dc.textExtent("00");
        const int d = th.cy / 4;
        frame(dc, x - d, y - d, x + d, y + d);
        const std::string mass = fmt("%.2lf", cal.RefPeak[i]);
        const Size ms = dc.textExtent(mass);
        // The end peaks are labelled below the axis, the highest and lowest inner peaks at their
        // point; the others get only the box. An extreme at one of the ends is not labelled twice.
        if (i == 0 || i == n - 1) {
            textAt(dc, x - ms.cx / 2, pb + ms.cy / 2, rect, mass);
            dc.moveTo(x, pb + ms.cy / 2);
            dc.lineTo(x, pb);
            lastWidth = ms.cx;
        } else if (i == iMax || i == iMin) {
            textAt(dc, x - ms.cx / 2, y - ms.cy / 2, rect, mass);
            lastWidth = ms.cx;
        }
    }

    dc.moveTo(X(first), pb);
    dc.lineTo(X(last), pb);

    if (residual) {
        dc.selectPen(kDashPen);
        for (double v : {cal.ResidualPass, -cal.ResidualPass}) {
            dc.moveTo(X(first), Y(v));
            dc.lineTo(X(last), Y(v));
        }
        dc.selectPen(kBlackPen);
    }

    const int x0 = X(first);
    // A tick is half as long as the label measured before it is wide: first the last peak's mass,
    // then the preceding value. A value label 40 wide starts 60 pixels left of the axis and ends
    // 20 left of it, which leaves room for the tick.
    for (double v : {-S, 0.0, S}) {
        const int y = Y(v);
        dc.moveTo(x0, y);
        dc.lineTo(x0 - lastWidth / 2, y);
        const std::string label = fmt("%.2lf", v);
        const Size ls = dc.textExtent(label);
        textAt(dc, x0 - 3 * (ls.cx / 2), y - ls.cy / 2, rect, label);
        lastWidth = ls.cx;
    }

    // Needs a loop of its own: drawing the boxes and label lines above moves the current position,
    // which would break the line from peak to peak.
    for (int i = 0; i < n; ++i) {
        const int x = X(cal.RefPeak[i]), y = Y(ys[i]);
        if (i == 0) dc.moveTo(x, y);
        else dc.lineTo(x, y);
    }
}

void DrawRefValues(const CTuneCalibration& cal, DC& dc, const Rect& rect, bool withoutResidual) {
    KeepObjects keep(dc);
    dc.selectFont(ReportFont(dc, 8, true));
    const int c = dc.textExtent("00000.00").cx;
    const int count = withoutResidual ? 5 : 6;
    const int w = (rect.width() - c) / (count - 1);
    std::vector<Rect> cols;
    int x = rect.left;
    for (int i = 0; i < count; ++i) {
        const int width = i == 0 ? c : w;
        cols.push_back(Rect{x, rect.top, x + width, rect.bottom});
        x += width;
    }
    int y = rect.top;
    // Gets six texts in both cases and prints the first count of them, so the residual has to stay
    // last.
    auto row = [&](const std::vector<std::string>& texts) {
        int h = 0;
        for (int i = 0; i < count; ++i) {
            textRight(dc, cols[i].right, y, cols[i], texts[i]);
            h = dc.textExtent(texts[i]).cy;
        }
        y += h;
    };
    row({ReportString(25019), ReportString(25020), ReportString(25021), ReportString(25022), ReportString(25023),
         ReportString(25024)});
    dc.selectFont(ReportFont(dc, 8, false));
    const int n = int(cal.GetPeakCount());
    // A RealPeak of exactly -1.0 stands for a peak that was not found and prints as "Missed"; the
    // other cells of the row are still filled in.
    for (int i = 0; i < n; ++i) {
        row({fmt("%.2lf", cal.RefPeak[i]), fmt("%.2lf", cal.SearchLow[i]), fmt("%.2lf", cal.SearchHigh[i]),
             cal.RealPeak[i] == -1.0 ? std::string("Missed") : fmt("%.2lf", cal.RealPeak[i]),
             fmt("%.2lf", cal.MassError[i]), fmt("%.2lf", cal.ResidualPeak[i])});
    }
}

// ---- diagnostic messages -----------------------------------------------------------------------

namespace {
// Ties one flag bit to its text. Without lineBreak the next text goes on in the same line, as
// after bits 15, 21, 22 and 23.
struct Warning {
    int bit;
    uint32_t text;
    bool lineBreak;
};
// In the order the texts are printed (not the order of the bits).
constexpr Warning kWarnings[] = {
    {8, 24870, true},  {7, 24871, true},  {6, 24872, true},  {5, 24873, true},  {4, 24874, true},
    {3, 24875, true},  {2, 24876, true},  {0, 24877, true},  {1, 24878, true},  {9, 24879, true},
    {10, 24880, true}, {11, 24881, true}, {12, 24882, true}, {13, 24883, true}, {14, 24884, true},
    {15, 24938, false}, {16, 24885, true}, {17, 24886, true}, {18, 24887, true}, {19, 24888, true},
    {20, 25029, true}, {21, 24868, false}, {22, 24867, false}, {23, 24866, false}, {24, 24997, true},
    {26, 24998, true}, {27, 24999, true}, {28, 25000, true}, {29, 25001, true}, {30, 25002, true},
};
}  // namespace

// Replaces whatever text held. No flags give the single text 24869; otherwise the set bits are
// taken in table order, so 0x101 gives 24870 for bit 8 first and then 24877 for bit 0. Bits 25 and
// 31 have no row and add nothing.
void ParseWarnings(DWORD flags, std::string& text) {
    text.clear();
    if (flags == 0) {
        text = ReportString(24869);
        return;
    }
    for (const auto& w : kWarnings) {
        if (!(flags & (DWORD{1} << w.bit))) continue;
        text += ReportString(w.text);
        if (w.lineBreak) text += "\r\n";
    }
}

void Draw(const CTuneDiagMessages& diag, DC& dc, const Rect& rect) {
    KeepObjects keep(dc);
    dc.selectFont(ReportFont(dc, 10, true));
    const std::string title = ReportString(24889);
    textAt(dc, rect.left, rect.top, rect, title);
    const int titleH = dc.textExtent(title).cy;
    dc.selectFont(ReportFont(dc, 8, false));
    const int h = dc.textExtent("yY").cy;
    Rect area = rect;
    area.top += 5 * titleH / 4;
    // Keeps one text line free at the bottom: a region 300 high with a title of 40 and lines of 30
    // leaves 300 - 50 - 30 = 220 for the messages.
    area.bottom -= h;
    std::string text;
    ParseWarnings(diag.WarningFlags, text);
    dc.drawText(text, area, DT_LEFT | DT_TOP | DT_WORDBREAK);
}

}  // namespace TuneDraw
