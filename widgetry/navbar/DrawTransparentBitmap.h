// Draws a bitmap with its top-left corner at (x, y), leaving every pixel of
// the transparent colour showing what lies beneath.
#pragma once
#include "platform/gui/dc.h"

namespace widgetry {

inline void DrawTransparentBitmap(zx::gui::DC& dc, const zx::gui::Bitmap& bmp, int16_t x, int16_t y,
                                  zx::gui::COLORREF transparent) {
    if (bmp.isNull()) return;
    const zx::gui::Rect src{0, 0, bmp.width(), bmp.height()};
    const zx::gui::Rect dst{x, y, x + bmp.width(), y + bmp.height()};
    dc.transparentBlt(bmp, dst, src, transparent);
}

}  // namespace widgetry
