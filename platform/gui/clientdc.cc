/*
 * Draws into an off-screen copy of a window and lets an event filter show that copy in place of
 * the window's own painting. The bases are built first: ClientPicture renders the window, then
 * QtDC is set up on that image, and only then is the filter installed. Each overridden drawing
 * call changes the image through QtDC and asks for a repaint; the destructor hands the image to
 * the release hook, removes the filter and lets the window paint itself.
 */
#include "platform/gui/clientdc.h"

#include <QEvent>
#include <QPainter>
#include <mutex>

namespace zx::gui {

namespace detail {

ClientPicture::ClientPicture(QWidget* w) {
    const QSize size = w ? w->size() : QSize();
    // A null or empty window still gets a 1 x 1 image, so QtDC has something to draw on.
    picture = std::make_unique<QImage>(size.isEmpty() ? QSize(1, 1) : size, QImage::Format_ARGB32_Premultiplied);
    picture->fill(Qt::white);
    // The window paints itself into the picture (children included) before
    // the filter that shows the picture is in place.
    if (w && !size.isEmpty()) w->render(picture.get());
}

// Paints the picture in place of the window while a client context lives.
class ClientPaintFilter : public QObject {
public:
    explicit ClientPaintFilter(const QImage* picture) : picture_(picture) {}
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() != QEvent::Paint) return false;
        QPainter p(static_cast<QWidget*>(obj));
        p.drawImage(0, 0, *picture_);
        // Ends the paint event here, so the window's own paint handler does not draw over the
        // picture.
        return true;
    }

private:
    const QImage* picture_;
};

}  // namespace detail

namespace {
std::mutex hookMutex;
std::function<void(QWidget*, const QImage&)>& releaseHook() {
    static std::function<void(QWidget*, const QImage&)> hook;
    return hook;
}
}  // namespace

ClientDC::ClientDC(QWidget* window)
    : detail::ClientPicture(window), QtDC(picture.get()), wnd_(window),
      filter_(std::make_unique<detail::ClientPaintFilter>(picture.get())) {
    if (window) window->installEventFilter(filter_.get());
}

ClientDC::~ClientDC() {
    // The hook is copied under the lock and called without it, so a hook may itself call
    // setReleaseHook without deadlock.
    std::function<void(QWidget*, const QImage&)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = releaseHook();
    }
    if (hook) hook(wnd_.data(), *picture);
    // wnd_ is null when no window was given or it has since been destroyed.
    if (wnd_) {
        wnd_->removeEventFilter(filter_.get());
        wnd_->update();
    }
}

void ClientDC::setReleaseHook(std::function<void(QWidget*, const QImage&)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    releaseHook() = std::move(hook);
}

// The size is that of the picture taken at construction and does not follow a later resize.
Rect ClientDC::clientRect() { return Rect{0, 0, picture->width(), picture->height()}; }

// update() only queues a paint, so several drawing calls before the next event pass are shown
// together.
void ClientDC::shown() {
    if (wnd_) wnd_->update();
}

void ClientDC::extTextOut(int x, int y, UINT options, const Rect* rect, std::string_view text) {
    QtDC::extTextOut(x, y, options, rect, text);
    shown();
}
void ClientDC::lineTo(int x, int y) {
    QtDC::lineTo(x, y);
    shown();
}
void ClientDC::rectangle(const Rect& r) {
    QtDC::rectangle(r);
    shown();
}
void ClientDC::ellipse(const Rect& r) {
    QtDC::ellipse(r);
    shown();
}
void ClientDC::polygon(const std::vector<Point>& pts) {
    QtDC::polygon(pts);
    shown();
}
void ClientDC::polyline(const std::vector<Point>& pts) {
    QtDC::polyline(pts);
    shown();
}
void ClientDC::fillRect(const Rect& r, const Brush& b) {
    QtDC::fillRect(r, b);
    shown();
}
void ClientDC::frameRect(const Rect& r, const Brush& b) {
    QtDC::frameRect(r, b);
    shown();
}
void ClientDC::invertRect(const Rect& r) {
    QtDC::invertRect(r);
    shown();
}
void ClientDC::setPixel(int x, int y, COLORREF c) {
    QtDC::setPixel(x, y, c);
    shown();
}
void ClientDC::bitBlt(int x, int y, int w, int h, DC& src, int sx, int sy, Rop rop) {
    QtDC::bitBlt(x, y, w, h, src, sx, sy, rop);
    shown();
}
void ClientDC::drawBitmap(const Bitmap& bmp, int x, int y, Rop rop) {
    QtDC::drawBitmap(bmp, x, y, rop);
    shown();
}
void ClientDC::stretchBitmap(const Bitmap& bmp, const Rect& dst, const Rect& src) {
    QtDC::stretchBitmap(bmp, dst, src);
    shown();
}
void ClientDC::transparentBlt(const Bitmap& bmp, const Rect& dst, const Rect& src, COLORREF mask) {
    QtDC::transparentBlt(bmp, dst, src, mask);
    shown();
}

}  // namespace zx::gui
