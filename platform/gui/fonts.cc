/*
 * Translates between the drawing code's Font and QFont. toQFont replaces the face through a fixed
 * table and turns the height into a pixel size; fromQFont reads a QFont back, with a negative
 * height. Faces are not mapped back, so "Arial" returns from a round trip as "Liberation Sans".
 */
#include "platform/gui/fonts.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <array>
#include <algorithm>
#include <cmath>

#include "platform/base/text.h"

namespace zx::gui {

namespace {
struct FaceMap {
    const char* system;
    const char* installed;
};
constexpr std::array kFaces{
    FaceMap{"Arial", "Liberation Sans"},
    FaceMap{"Ariel", "Liberation Sans"},
    FaceMap{"Helvetica", "Liberation Sans"},
    FaceMap{"MS Sans Serif", "Liberation Sans"},
    FaceMap{"MS Shell Dlg", "Liberation Sans"},
    FaceMap{"MS Shell Dlg 2", "Liberation Sans"},
    FaceMap{"Tahoma", "DejaVu Sans"},
    FaceMap{"Verdana", "DejaVu Sans"},
    FaceMap{"Times New Roman", "Liberation Serif"},
    FaceMap{"Courier New", "Liberation Mono"},
    FaceMap{"Courier", "Liberation Mono"},
    FaceMap{"", "Liberation Sans"},
};
}  // namespace

std::string mapFontFace(std::string_view face) {
    for (const auto& m : kFaces)
        if (zx::equalsNoCase(face, m.system)) return m.installed;
    return std::string(face);
}

QFont toQFont(const Font& f, QPaintDevice* device, bool printing) {
    QFont q(QString::fromStdString(mapFontFace(f.face)));
    q.setStyleHint(QFont::SansSerif);
    // Weight 0 counts as unspecified and becomes 400; others are held to 100 to 900, so 1000
    // becomes 900.
    q.setWeight(QFont::Weight(std::clamp(f.weight == 0 ? FW_NORMAL : f.weight, 100, 900)));
    q.setItalic(f.italic);
    q.setUnderline(f.underline);
    q.setStrikeOut(f.strikeOut);
    int strategy = QFont::PreferDefault;
    if (printing) strategy |= QFont::PreferNoShaping;
    q.setStyleStrategy(QFont::StyleStrategy(strategy));
    q.setHintingPreference(QFont::PreferNoHinting);
    const int dpiY = device ? device->logicalDpiY() : 96;
    int pixel = 0;
    if (f.height < 0) {
        pixel = -f.height;
    } else if (f.height > 0) {
        // Cell height: scale the em so that ascent + descent fill it.
        QFont probe = q;
        // The probe measures the cell of a 100-pixel em: if it is 115, a height of 23 gives 23 *
        // 100 / 115 = 20 pixels.
        probe.setPixelSize(100);
        QFontMetricsF fm(probe);
        const double cell = fm.ascent() + fm.descent();
        pixel = cell > 0 ? int(std::lround(f.height * 100.0 / cell)) : f.height;
    } else {
        // At 96 dpi this is 10.67, rounded to 11 pixels.
        pixel = int(std::lround(8.0 * dpiY / 72.0));  // the default 8-point font
    }
    q.setPixelSize(std::max(pixel, 1));
    return q;
}

Font fromQFont(const QFont& q, int dpiY) {
    Font f;
    f.face = q.family().toStdString();
    // A font sized in points has pixelSize() -1, so its points are converted: 9 points at 96 dpi
    // give 12 pixels.
    const int px = q.pixelSize() > 0 ? q.pixelSize() : int(std::lround(q.pointSizeF() * dpiY / 72.0));
    f.height = -std::max(px, 1);
    f.weight = int(q.weight());
    f.italic = q.italic();
    f.underline = q.underline();
    f.strikeOut = q.strikeOut();
    return f;
}

}  // namespace zx::gui
