// Fonts: the faces the system names are mapped to installed faces with the
// same metrics (Liberation) or a close design (DejaVu).
#pragma once
#include <QFont>
#include <string>
#include <string_view>

#include "platform/gui/dc.h"

class QPaintDevice;

namespace zx::gui {

// The installed face that stands in for a face the system names; unknown
// faces are passed on for the font matcher.
std::string mapFontFace(std::string_view face);

// The Qt font for a system font on a device (pixel sizes in its units).
// Printed text is laid out without shaping, so that text extracted from a
// PDF has no ligatures.
QFont toQFont(const Font& f, QPaintDevice* device, bool printing);

// The system font that describes a Qt font on a device of dpiY dots per inch
// (a negative height: the character height in pixels).
Font fromQFont(const QFont& q, int dpiY);

}  // namespace zx::gui
