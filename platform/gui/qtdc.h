// The drawing context on a QPainter: widgets (inside their paint event),
// images (memory contexts), printers and PDF files.
#pragma once
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <memory>
#include <optional>

#include "platform/gui/dc.h"

class QPrinter;

namespace zx::gui {

class QtDC : public DC {
public:
    // Paints with a painter that the caller began (a widget's paint event:
    // window is the widget, paintRect the part to repaint).
    QtDC(QPainter* painter, QWidget* window, const Rect& paintRect);
    // Paints on an image that the caller owns.
    explicit QtDC(QImage* image);
    // A memory context owning an image of w x h pixels at the given dots per inch.
    static std::unique_ptr<QtDC> memory(int w, int h, int dpiX = 96, int dpiY = 96);
    ~QtDC() override;

    // The image behind a memory or image context (null otherwise).
    QImage* image() const { return image_; }
    QPainter* painter() const { return painter_; }

    TextMetric textMetrics() override;
    Size textExtent(std::string_view text) override;
    void extTextOut(int x, int y, UINT options, const Rect* rect, std::string_view text) override;
    int drawText(std::string_view text, Rect& rect, UINT format) override;

    void lineTo(int x, int y) override;
    void rectangle(const Rect& r) override;
    void ellipse(const Rect& r) override;
    void polygon(const std::vector<Point>& pts) override;
    void polyline(const std::vector<Point>& pts) override;
    void fillRect(const Rect& r, const Brush& b) override;
    void frameRect(const Rect& r, const Brush& b) override;
    void invertRect(const Rect& r) override;
    void setPixel(int x, int y, COLORREF c) override;
    COLORREF getPixel(int x, int y) override;

    void bitBlt(int x, int y, int w, int h, DC& src, int sx, int sy, Rop rop = Rop::SrcCopy) override;
    void drawBitmap(const Bitmap& bmp, int x, int y, Rop rop = Rop::SrcCopy) override;
    void stretchBitmap(const Bitmap& bmp, const Rect& dst, const Rect& src) override;
    void transparentBlt(const Bitmap& bmp, const Rect& dst, const Rect& src, COLORREF mask) override;

    void selectClipRect(const Rect& r) override;
    void intersectClipRect(const Rect& r) override;
    void excludeClipRect(const Rect& r) override;
    void resetClip() override;
    Rect clipBox() override;

    int deviceCaps(DeviceCap cap) override;
    bool isPrinting() const override { return printing_; }
    QWidget* window() const override { return window_; }
    Rect clientRect() override;
    std::unique_ptr<DC> createCompatible(int w, int h) override;

protected:
    // For printers: the painter begins when the job starts.
    QtDC(QPaintDevice* device, bool printing);
    void attachPainter(QPainter* p);
    void detachPainter();

    void saveClip() override { clipStack_.push_back(clip_); }
    void restoreClip() override;
    void stateChanged() override;

private:
    QPen qpen() const;
    QBrush qbrush(const Brush& b) const;
    void applyClip();
    void applyRop(QPainter::CompositionMode mode);
    QRegion effectiveClip() const;
    const QFont& qfont();

    QPainter* painter_ = nullptr;
    std::unique_ptr<QPainter> ownPainter_;
    std::unique_ptr<QImage> ownImage_;
    QImage* image_ = nullptr;
    QPaintDevice* device_ = nullptr;
    QWidget* window_ = nullptr;
    bool printing_ = false;
    QRegion base_;                 // what the device lets us paint
    std::optional<QRegion> clip_;  // the selected clipping, none = everything
    std::vector<std::optional<QRegion>> clipStack_;
    QFont qfont_;
    bool fontValid_ = false;
};

}  // namespace zx::gui
