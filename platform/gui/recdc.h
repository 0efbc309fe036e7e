// A drawing context that keeps every call with its arguments, for tests.
//
// Text is measured either with fixed synthetic metrics (the default, so
// that tests can compute every position by hand) or with the real fonts at
// the context's resolution.
//
// Synthetic metrics of a font whose em is e pixels (e = -height for a
// negative height, the height itself for a positive one, 8 points at the
// context's vertical resolution for 0): text height e, ascent e - e / 5,
// every character (code point) e / 2 wide (at least 1), bold or not.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/dc.h"

namespace zx::gui {

class QtDC;

struct Call {
    std::string op;   // "extTextOut", "drawText", "lineTo", "rectangle", ...
    int x = 0, y = 0;  // position argument (start point for lineTo)
    Rect rect;         // rectangle argument (clip rectangle of extTextOut)
    bool hasRect = false;
    std::vector<Point> pts;  // polyline/polygon points; lineTo: {from, to}
    std::string text;
    UINT flags = 0;  // options, format or alignment
    COLORREF color = 0;
    Font font;  // selected when the call was made
    Pen pen;
    Brush brush;
    UINT textAlign = 0;
    Rop2 rop2 = Rop2::CopyPen;
    BkMode bkMode = BkMode::Opaque;
    COLORREF textColor = 0;
};

class RecordingDC : public DC {
public:
    enum class Metrics { Synthetic, Real };
    RecordingDC(const Rect& page, int dpiX = 96, int dpiY = 96, bool printing = false,
                Metrics metrics = Metrics::Synthetic);
    ~RecordingDC() override;

    const std::vector<Call>& calls() const { return calls_; }
    void clear() { calls_.clear(); }
    // Calls of one operation, optionally only those with the given text.
    std::vector<const Call*> find(std::string_view op) const;
    const Call* findText(std::string_view text) const;  // first text call with that text
    // A window to report as the one painted (for contexts of a window).
    void setWindow(QWidget* w) { window_ = w; }

    Pen selectPen(const Pen& p) override;
    Brush selectBrush(const Brush& b) override;
    Font selectFont(const Font& f) override;
    BkMode setBkMode(BkMode m) override;
    COLORREF setTextColor(COLORREF c) override;
    Rop2 setRop2(Rop2 r) override;
    int saveDC() override;
    bool restoreDC(int saved) override;

    TextMetric textMetrics() override;
    Size textExtent(std::string_view text) override;
    void extTextOut(int x, int y, UINT options, const Rect* rect, std::string_view text) override;
    int drawText(std::string_view text, Rect& rect, UINT format) override;

    Point moveTo(int x, int y) override;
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
    Rect clientRect() override { return page_; }
    std::unique_ptr<DC> createCompatible(int w, int h) override;

protected:
    void saveClip() override { clipStack_.push_back(clip_); }
    void restoreClip() override;

private:
    Call& record(std::string op);
    Call& recordRect(std::string op, const Rect& r);
    int em() const;

    Rect page_;
    int dpiX_, dpiY_;
    bool printing_;
    Metrics metrics_;
    std::unique_ptr<QtDC> measure_;
    QWidget* window_ = nullptr;
    Rect clip_;
    std::vector<Rect> clipStack_;
    std::vector<Call> calls_;
};

}  // namespace zx::gui
