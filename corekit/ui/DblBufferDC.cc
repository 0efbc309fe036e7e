/*
 * Collects the painting of a window in a memory context and copies it to the target in one step.
 * Initialise creates a context of the client size, clips it to the target's clip box and lays down
 * the background; the caller then paints into it, and Release, which the destructor also calls,
 * copies the box across. The target context is borrowed and has to outlive the buffer.
 */
#include "corekit/ui/DblBufferDC.h"

#include "platform/gui/window.h"

using namespace zx::gui;

CDblBufferDC::CDblBufferDC() = default;

CDblBufferDC::CDblBufferDC(DC* dc, const Bitmap* wallpaper, bool tile) { Initialise(dc, wallpaper, tile); }

CDblBufferDC::CDblBufferDC(QWidget* window, const Bitmap* wallpaper, bool tile) {
    Initialise(window, wallpaper, tile);
}

CDblBufferDC::~CDblBufferDC() { Release(); }

DC* CDblBufferDC::Initialise(DC* dc, const Bitmap* wallpaper, bool tile) {
    // An earlier buffer is first copied to its own target, before that target is replaced.
    Release();
    if (!dc || !dc->window()) return nullptr;
    m_pDC = dc;
    const Rect client = dc->clientRect();
    m_pMemDC = dc->createCompatible(client.width(), client.height());
    if (!m_pMemDC) {
        m_pDC = nullptr;
        return nullptr;
    }
    m_rcUpdateBox = dc->clipBox();
    m_pMemDC->resetClip();
    // Both contexts use the same coordinates and the same clip, so Release can take one box as
    // source and destination.
    m_pMemDC->selectClipRect(m_rcUpdateBox);
    if (wallpaper && !wallpaper->isNull())
        PasteWallpaper(m_pMemDC.get(), client, *wallpaper, tile);
    else
        FillBackground(m_pMemDC.get(), m_rcUpdateBox, sysColor(SysColor::Window));
    m_bInitialised = true;
    return m_pMemDC.get();
}

DC* CDblBufferDC::Initialise(QWidget* window, const Bitmap* wallpaper, bool tile) {
    Release();
    if (!window) return nullptr;
    // A window can be drawn on only while it paints: its paint context.
    DC* dc = activePaintDC(window);
    if (!dc) return nullptr;
    DC* mem = Initialise(dc, wallpaper, tile);
    // Set after the inner call, whose Release clears m_pWnd.
    if (mem) m_pWnd = window;
    return mem;
}

void CDblBufferDC::Release() {
    if (m_bInitialised && m_pDC && m_pMemDC) {
        m_pDC->bitBlt(m_rcUpdateBox.left, m_rcUpdateBox.top, m_rcUpdateBox.width(), m_rcUpdateBox.height(),
                      *m_pMemDC, m_rcUpdateBox.left, m_rcUpdateBox.top, Rop::SrcCopy);
    }
    // With the state cleared, a second call, such as the destructor's after an explicit Release,
    // copies nothing.
    m_bInitialised = false;
    m_pMemDC.reset();
    m_pDC = nullptr;
    m_pWnd = nullptr;
}

void CDblBufferDC::PasteWallpaper(DC* dc, const Rect& rect, const Bitmap& bitmap, bool tile) {
    if (!dc) return;
    const int bw = bitmap.width(), bh = bitmap.height();
    // A bitmap without size covers nothing (and must not stall the tiling).
    if (bitmap.isNull() || bw <= 0 || bh <= 0) return;
    if (tile) {
        // Tiles are drawn whole: a width of 20 with 8-pixel tiles draws at 0, 8 and 16, and the
        // last one runs on to 24 unless the context clips it.
        for (int y = 0; y < rect.height(); y += bh)
            for (int x = 0; x < rect.width(); x += bw) dc->drawBitmap(bitmap, rect.left + x, rect.top + y);
        return;
    }
    FillBackground(dc, rect, bitmap.pixel(0, 0));
    dc->drawBitmap(bitmap, (rect.width() - bw) / 2, (rect.height() - bh) / 2);
}

void CDblBufferDC::PasteBanner(DC* dc, const Rect& rect, const Bitmap& banner, const Bitmap& fill,
                               const char* text) {
    if (!dc) return;
    const int bw = banner.width(), bh = banner.height();
    if (!banner.isNull()) dc->drawBitmap(banner, rect.left, rect.top);
    const int fw = fill.width();
    if (!fill.isNull() && fw > 0)
        for (int x = bw; x < rect.width(); x += fw) dc->drawBitmap(fill, rect.left + x, rect.top);
    if (!text) return;
    const BkMode old = dc->setBkMode(BkMode::Transparent);
    const TextMetric tm = dc->textMetrics();
    Rect tr{rect.left + bw + tm.aveCharWidth, rect.top + tm.ascent / 3, rect.width(), bh};
    // This call only measures the wrapped text; the bottom is then cut to the banner height before
    // the real drawing.
    dc->drawText(text, tr, DT_CALCRECT | DT_WORDBREAK);
    if (tr.bottom > bh) tr.bottom = bh;
    dc->drawText(text, tr, DT_WORDBREAK);
    dc->setBkMode(old);
}

void CDblBufferDC::FillBackground(DC* dc, const Rect& rect, COLORREF colour) {
    if (dc) dc->fillSolidRect(rect, colour);
}
