// Drawing on a window outside its paint handler (rubber bands, drag
// feedback in XOR mode).
//
// A ClientDC takes a picture of the window as it is painted now and draws
// on that picture; while the context lives, the window shows the picture
// (every drawing call schedules a repaint), so XOR feedback drawn twice
// leaves exactly the pixels it found. When the context goes, the window
// paints itself again. Whatever the window would paint meanwhile is held
// back until then.
//
// The release hook, for tests, sees the picture as the context leaves it.
#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/gui/qtdc.h"

namespace zx::gui {

namespace detail {
// Holds the picture so that it exists before the drawing context on it.
struct ClientPicture {
    explicit ClientPicture(QWidget* w);
    std::unique_ptr<QImage> picture;
};
class ClientPaintFilter;
}  // namespace detail

class ClientDC : private detail::ClientPicture, public QtDC {
public:
    explicit ClientDC(QWidget* window);
    ~ClientDC() override;

    QWidget* window() const override { return wnd_.data(); }
    Rect clientRect() override;

    void extTextOut(int x, int y, UINT options, const Rect* rect, std::string_view text) override;
    void lineTo(int x, int y) override;
    void rectangle(const Rect& r) override;
    void ellipse(const Rect& r) override;
    void polygon(const std::vector<Point>& pts) override;
    void polyline(const std::vector<Point>& pts) override;
    void fillRect(const Rect& r, const Brush& b) override;
    void frameRect(const Rect& r, const Brush& b) override;
    void invertRect(const Rect& r) override;
    void setPixel(int x, int y, COLORREF c) override;
    void bitBlt(int x, int y, int w, int h, DC& src, int sx, int sy, Rop rop = Rop::SrcCopy) override;
    void drawBitmap(const Bitmap& bmp, int x, int y, Rop rop = Rop::SrcCopy) override;
    void stretchBitmap(const Bitmap& bmp, const Rect& dst, const Rect& src) override;
    void transparentBlt(const Bitmap& bmp, const Rect& dst, const Rect& src, COLORREF mask) override;

    // Called as each client context is released, with its window and the
    // picture it leaves; an empty function removes the hook.
    static void setReleaseHook(std::function<void(QWidget*, const QImage&)> hook);

private:
    void shown();

    QPointer<QWidget> wnd_;
    std::unique_ptr<detail::ClientPaintFilter> filter_;
};

}  // namespace zx::gui
