// A memory drawing context that collects the painting of a window and
// copies the part to repaint (the target's clip box) to the window in one
// step when it is released; and the decoration painting steps of the dialogs
// (tiled or centred wallpaper, banner strip).
#pragma once
#include <memory>

#include "platform/gui/dc.h"

class QWidget;

class CDblBufferDC {
public:
    CDblBufferDC();
    CDblBufferDC(zx::gui::DC* dc, const zx::gui::Bitmap* wallpaper, bool tile);
    CDblBufferDC(QWidget* window, const zx::gui::Bitmap* wallpaper, bool tile);
    virtual ~CDblBufferDC();

    // Each answers the memory context to paint into, or null when the buffer
    // cannot be set up (paint directly then).
    zx::gui::DC* Initialise(zx::gui::DC* dc, const zx::gui::Bitmap* wallpaper, bool tile);
    zx::gui::DC* Initialise(QWidget* window, const zx::gui::Bitmap* wallpaper, bool tile);

    zx::gui::DC* GetDC() const { return m_pMemDC.get(); }
    operator zx::gui::DC*() const { return m_pMemDC.get(); }
    const zx::gui::Rect& GetUpdateBox() const { return m_rcUpdateBox; }

    // Copies the update box to the target and frees the buffer.
    void Release();

    static void PasteWallpaper(zx::gui::DC* dc, const zx::gui::Rect& rect, const zx::gui::Bitmap& bitmap, bool tile);
    static void PasteBanner(zx::gui::DC* dc, const zx::gui::Rect& rect, const zx::gui::Bitmap& banner,
                            const zx::gui::Bitmap& fill, const char* text);
    static void FillBackground(zx::gui::DC* dc, const zx::gui::Rect& rect, zx::gui::COLORREF colour);

private:
    CDblBufferDC(const CDblBufferDC&);
    CDblBufferDC& operator=(const CDblBufferDC&);
    bool operator==(const CDblBufferDC&) const;

    bool m_bInitialised = false;
    QWidget* m_pWnd = nullptr;
    zx::gui::DC* m_pDC = nullptr;
    std::unique_ptr<zx::gui::DC> m_pMemDC;  // holds the buffer bitmap
    zx::gui::Rect m_rcUpdateBox;
};
