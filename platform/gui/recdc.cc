/*
 * Turns drawing and state calls into Call entries in calls_, each with its arguments and a
 * snapshot of what is selected in st_, and paints nothing. The selected state itself lives in the
 * base class; the overrides change it and record, and the order of these two steps decides whether
 * the snapshot shows the old or the new state. Text is measured by measure_ if it exists,
 * otherwise from em().
 */
#include "platform/gui/recdc.h"

#include <algorithm>

#include "platform/gui/qtdc.h"

namespace zx::gui {

RecordingDC::RecordingDC(const Rect& page, int dpiX, int dpiY, bool printing, Metrics metrics)
    : page_(page), dpiX_(dpiX), dpiY_(dpiY), printing_(printing), metrics_(metrics), clip_(page) {
    // Used for measuring only, never drawn on. It stays null for synthetic metrics, and the other
    // methods test for that.
    if (metrics_ == Metrics::Real) measure_ = QtDC::memory(1, 1, dpiX, dpiY);
}

// Defined here because destroying measure_ needs the complete QtDC, which the header only
// forward-declares.
RecordingDC::~RecordingDC() = default;

// Appends an entry and returns it for the caller to fill in. The reference is good only until the
// next record, as a growing calls_ moves its elements; pointers from find and findText end the
// same way, and with clear().
Call& RecordingDC::record(std::string op) {
    Call c;
    c.op = std::move(op);
    c.font = st_.font;
    c.pen = st_.pen;
    c.brush = st_.brush;
    c.textAlign = st_.textAlign;
    c.rop2 = st_.rop2;
    c.bkMode = st_.bkMode;
    c.textColor = st_.textColor;
    calls_.push_back(std::move(c));
    return calls_.back();
}

Call& RecordingDC::recordRect(std::string op, const Rect& r) {
    Call& c = record(std::move(op));
    c.rect = r;
    c.hasRect = true;
    return c;
}

std::vector<const Call*> RecordingDC::find(std::string_view op) const {
    std::vector<const Call*> out;
    for (const auto& c : calls_)
        if (c.op == op) out.push_back(&c);
    return out;
}

const Call* RecordingDC::findText(std::string_view text) const {
    for (const auto& c : calls_)
        if ((c.op == "extTextOut" || c.op == "drawText") && c.text == text) return &c;
    return nullptr;
}

// Recorded before the state changes, so the new pen must be written over the old one in the
// snapshot. selectFont changes the state first and needs no such step.
Pen RecordingDC::selectPen(const Pen& p) {
    record("selectPen").pen = p;
    return DC::selectPen(p);
}

Brush RecordingDC::selectBrush(const Brush& b) {
    record("selectBrush").brush = b;
    return DC::selectBrush(b);
}

Font RecordingDC::selectFont(const Font& f) {
    Font old = DC::selectFont(f);
    if (measure_) measure_->selectFont(f);
    record("selectFont");
    return old;
}

BkMode RecordingDC::setBkMode(BkMode m) {
    BkMode old = DC::setBkMode(m);
    record("setBkMode");
    return old;
}

COLORREF RecordingDC::setTextColor(COLORREF c) {
    COLORREF old = DC::setTextColor(c);
    record("setTextColor").color = c;
    return old;
}

Rop2 RecordingDC::setRop2(Rop2 r) {
    Rop2 old = DC::setRop2(r);
    record("setRop2");
    return old;
}

int RecordingDC::saveDC() {
    record("saveDC");
    return DC::saveDC();
}

// Recorded after the restore, even a failed one, so the snapshot shows the resulting state.
// measure_ has a font selection of its own and must be given the restored font to stay in step
// with st_.
bool RecordingDC::restoreDC(int saved) {
    const bool ok = DC::restoreDC(saved);
    if (measure_) measure_->selectFont(st_.font);
    record("restoreDC").x = saved;
    return ok;
}

// With height 0, 300 dots per inch give 8 * 300 / 72 = 33.3, so 33; 96 give 10.7, so 11.
int RecordingDC::em() const {
    if (st_.font.height < 0) return -st_.font.height;
    if (st_.font.height > 0) return st_.font.height;
    return mulDiv(8, dpiY_, 72);
}

TextMetric RecordingDC::textMetrics() {
    if (measure_) return measure_->textMetrics();
    const int e = em();
    TextMetric tm;
    tm.height = e;
    tm.ascent = e - e / 5;
    tm.descent = e / 5;
    tm.aveCharWidth = std::max(1, e / 2);
    tm.maxCharWidth = std::max(1, e);
    return tm;
}

Size RecordingDC::textExtent(std::string_view text) {
    if (measure_) return measure_->textExtent(text);
    int n = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so a letter of two bytes counts once.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    const int e = em();
    return Size{n * std::max(1, e / 2), e};
}

void RecordingDC::extTextOut(int x, int y, UINT options, const Rect* rect, std::string_view text) {
    Call& c = record("extTextOut");
    c.x = x;
    c.y = y;
    c.flags = options;
    if (rect) {
        c.rect = *rect;
        c.hasRect = true;
    }
    c.text = std::string(text);
}

int RecordingDC::drawText(std::string_view text, Rect& rect, UINT format) {
    const Rect given = rect;
    const int h = layoutText(*this, text, rect, format, nullptr);
    // A call that only measures leaves no entry, so findText does not find it.
    if (format & DT_CALCRECT) return h;
    Call& c = recordRect("drawText", given);
    c.flags = format;
    c.text = std::string(text);
    // Here y is the height of the laid out text, not a position.
    c.y = h;
    return h;
}

Point RecordingDC::moveTo(int x, int y) {
    Call& c = record("moveTo");
    c.x = x;
    c.y = y;
    return DC::moveTo(x, y);
}

void RecordingDC::lineTo(int x, int y) {
    Call& c = record("lineTo");
    c.x = x;
    c.y = y;
    // x and y are the end point; the start is pos_, read before it moves on. After moveTo(1, 2),
    // lineTo(30, 2) stores {1, 2} and {30, 2}.
    c.pts = {pos_, Point{x, y}};
    pos_ = Point{x, y};
}

void RecordingDC::rectangle(const Rect& r) {
    recordRect("rectangle", r);
}

void RecordingDC::ellipse(const Rect& r) {
    recordRect("ellipse", r);
}

void RecordingDC::polygon(const std::vector<Point>& pts) { record("polygon").pts = pts; }
void RecordingDC::polyline(const std::vector<Point>& pts) { record("polyline").pts = pts; }

void RecordingDC::fillRect(const Rect& r, const Brush& b) {
    Call& c = recordRect("fillRect", r);
    c.brush = b;
    c.color = b.color;
}

void RecordingDC::frameRect(const Rect& r, const Brush& b) {
    Call& c = recordRect("frameRect", r);
    c.brush = b;
    c.color = b.color;
}

void RecordingDC::invertRect(const Rect& r) {
    recordRect("invertRect", r);
}

void RecordingDC::setPixel(int x, int y, COLORREF col) {
    Call& c = record("setPixel");
    c.x = x;
    c.y = y;
    c.color = col;
}

COLORREF RecordingDC::getPixel(int, int) { return 0xFFFFFFFF; }

void RecordingDC::bitBlt(int x, int y, int w, int h, DC& src, int sx, int sy, Rop rop) {
    Call& c = record("bitBlt");
    c.x = x;
    c.y = y;
    c.rect = Rect{x, y, x + w, y + h};
    c.hasRect = true;
    c.pts = {Point{sx, sy}};
    c.flags = UINT(rop);
    (void)src;
}

void RecordingDC::drawBitmap(const Bitmap& bmp, int x, int y, Rop rop) {
    Call& c = record("drawBitmap");
    c.x = x;
    c.y = y;
    c.rect = Rect{x, y, x + bmp.width(), y + bmp.height()};
    c.hasRect = true;
    c.flags = UINT(rop);
}

void RecordingDC::stretchBitmap(const Bitmap&, const Rect& dst, const Rect& src) {
    Call& c = recordRect("stretchBitmap", dst);
    c.pts = {Point{src.left, src.top}, Point{src.right, src.bottom}};
}

void RecordingDC::transparentBlt(const Bitmap&, const Rect& dst, const Rect& src, COLORREF mask) {
    Call& c = recordRect("transparentBlt", dst);
    c.pts = {Point{src.left, src.top}, Point{src.right, src.bottom}};
    c.color = mask;
}

void RecordingDC::selectClipRect(const Rect& r) {
    // Replaces the clip instead of narrowing it, but keeps it within the page; the entry holds r
    // uncut.
    clip_ = r.intersected(page_);
    recordRect("selectClipRect", r);
}

void RecordingDC::intersectClipRect(const Rect& r) {
    clip_ = clip_.intersected(r);
    recordRect("intersectClipRect", r);
}

void RecordingDC::excludeClipRect(const Rect& r) {
    recordRect("excludeClipRect", r);
}

void RecordingDC::resetClip() {
    clip_ = page_;
    record("resetClip");
}

void RecordingDC::restoreClip() {
    if (clipStack_.empty()) return;
    clip_ = clipStack_.back();
    clipStack_.pop_back();
}

Rect RecordingDC::clipBox() { return clip_; }

int RecordingDC::deviceCaps(DeviceCap cap) {
    switch (cap) {
    case DeviceCap::LogPixelsX: return dpiX_;
    case DeviceCap::LogPixelsY: return dpiY_;
    case DeviceCap::HorzRes: return page_.width();
    case DeviceCap::VertRes: return page_.height();
    // 25.4 mm per inch, times ten to stay in integers: 1000 pixels at 300 dots per inch are 254000
    // / 3000, rounded to 85.
    case DeviceCap::HorzSizeMm: return mulDiv(page_.width(), 254, dpiX_ * 10);
    case DeviceCap::VertSizeMm: return mulDiv(page_.height(), 254, dpiY_ * 10);
    }
    return 0;
}

std::unique_ptr<DC> RecordingDC::createCompatible(int w, int h) {
    if (w <= 0 || h <= 0) return nullptr;
    // The new context has its own list, so calls made on it do not appear in this one.
    return std::make_unique<RecordingDC>(Rect{0, 0, w, h}, dpiX_, dpiY_, false, metrics_);
}

}  // namespace zx::gui
