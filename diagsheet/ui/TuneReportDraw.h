// Drawing of the report's parts on a drawing context, each in the rectangle
// that the page layout gives it (CTuneReportDisplay), with the report fonts:
// face "Ariel", a character height of N points at the device's vertical
// resolution, normal (400) or bold (700). Every routine puts back the font
// and pen that were selected when it was called.
#pragma once
#include <string>

#include "diagsheet/TuneReport.h"
#include "platform/gui/dc.h"

namespace TuneDraw {

using zx::gui::DC;
using zx::gui::Rect;

// The report font of the given size in points.
zx::gui::Font ReportFont(DC& dc, int points, bool bold);

// Header block: laboratory, instrument, serial number and user field on the
// left; file, dates, user and computer on the right.
void Draw(const CTuneHeader& header, DC& dc, const Rect& rect);

// Tune-parameter table for an instrument type: label, set point, actual.
void Draw(const CTuneParameters& params, DC& dc, const Rect& rect, eMSIO_InstrumentTypeID type);

// A framed tune-peak trace with its mass axis, mass and width.
void Draw(const CTunePeak& peak, DC& dc, const Rect& rect);
// The tune-peak table: the heading row (GC model only) or the peak's row;
// answers the height it took.
int DrawTable(const CTunePeak& peak, DC& dc, const Rect& rect, eMSIO_InstrumentTypeID type, bool heading);
// The background-ion table: the headings or the ion's row; answers the height.
int DrawTable(const CTuneBackgroundIon& ion, DC& dc, const Rect& rect, bool heading);

// Pixel mappings of the tune-peak traces.
int PeakPixelPosOfValueX(double value, double minimum, double range, int pixels);
int PeakPixelPosOfValueY(double value, double minimum, double range, int pixels);

// Calibration summary ("Mass Calibration Results"), with the labels (slow
// calibration, right column) or without (fast, middle column).
void Draw(const CTuneCalibration& cal, DC& dc, const Rect& rect, bool labels);
// Mass-shift plot (or residual plot) of the reference peaks.
void DrawRefPk(const CTuneCalibration& cal, DC& dc, const Rect& rect, bool residual, int titleNumber);
// Reference-peak table, with or without the residual column.
void DrawRefValues(const CTuneCalibration& cal, DC& dc, const Rect& rect, bool withoutResidual);

// Pixel mappings of the calibration plots.
int CalPixelPosOfValueX(double value, double minimum, double range, int pixels);
int CalPixelPosOfValueY(double value, double top, double span1, double span2, int pixels);

// The advice texts of the set warning bits ("No messages." for none).
void ParseWarnings(DWORD flags, std::string& text);
// "Diagnostic Messages" and the advice texts.
void Draw(const CTuneDiagMessages& diag, DC& dc, const Rect& rect);

}  // namespace TuneDraw
