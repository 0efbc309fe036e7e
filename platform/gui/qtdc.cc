/*
 * Carries out the drawing context's operations with a QPainter. The selected pen, brush, font,
 * colours and modes live in a shared state and are turned into Qt objects when a call draws, so
 * the painter itself holds little between calls. The painter is borrowed from a window's painting,
 * owned together with an image, or attached later for a device such as a printer; while there is
 * none, drawing does nothing, but measuring and clip bookkeeping still work. The clip in force is
 * the caller's clip cut down to the base area, and it is handed to the painter whenever either
 * changes.
 */
#include "platform/gui/qtdc.h"

#include <QFontMetrics>
#include <QPaintDevice>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "platform/gui/fonts.h"

namespace zx::gui {

namespace {
QColor qc(COLORREF c) { return QColor(getR(c), getG(c), getB(c)); }
// Rect's right and bottom lie just outside the area, so width and height carry over unchanged.
QRect qr(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }
// QRect's own right() is the last column inside, one less than Rect's: a QRect at 0 with width 10
// has right() 9 but must give 10 here.
Rect fromQ(const QRect& r) { return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Pen modes that combine with the pixels already there become Qt raster operations; a plain copy
// pen becomes ordinary painting.
QPainter::CompositionMode ropMode(Rop2 r) {
    switch (r) {
    case Rop2::XorPen: return QPainter::RasterOp_SourceXorDestination;
    case Rop2::Not: return QPainter::RasterOp_NotDestination;
    case Rop2::NotXorPen: return QPainter::RasterOp_NotSourceXorDestination;
    case Rop2::CopyPen: break;
    }
    return QPainter::CompositionMode_SourceOver;
}
}  // namespace

QtDC::QtDC(QPainter* painter, QWidget* window, const Rect& paintRect)
    : painter_(painter), device_(painter ? painter->device() : nullptr), window_(window) {
    // The paint rectangle is the outer limit of all clipping in this context; selecting a larger
    // clip does not widen it.
    base_ = QRegion(qr(paintRect));
    if (painter_) painter_->setRenderHint(QPainter::Antialiasing, false);
    applyClip();
}

QtDC::QtDC(QImage* image) : image_(image), device_(image) {
    // A missing or null image leaves the context without a painter, so drawing calls return early.
    if (image_ && !image_->isNull()) {
        ownPainter_ = std::make_unique<QPainter>(image_);
        painter_ = ownPainter_.get();
        painter_->setRenderHint(QPainter::Antialiasing, false);
        base_ = QRegion(0, 0, image_->width(), image_->height());
        applyClip();
    }
}

// Starts without a painter. Fonts can be measured against the device at once; drawing begins with
// attachPainter.
QtDC::QtDC(QPaintDevice* device, bool printing) : device_(device), printing_(printing) {}

std::unique_ptr<QtDC> QtDC::memory(int w, int h, int dpiX, int dpiY) {
    // Gives null for an empty size or when the image cannot be allocated, so callers must check
    // the result.
    if (w <= 0 || h <= 0) return nullptr;
    auto img = std::make_unique<QImage>(w, h, QImage::Format_ARGB32_Premultiplied);
    if (img->isNull()) return nullptr;
    img->fill(Qt::white);
    // Qt stores resolution in dots per metre: 96 dpi is 96 / 0.0254 = 3779.5, rounded to 3780,
    // which reads back as 96.
    img->setDotsPerMeterX(int(std::lround(dpiX / 0.0254)));
    img->setDotsPerMeterY(int(std::lround(dpiY / 0.0254)));
    QImage* raw = img.get();
    std::unique_ptr<QtDC> dc(new QtDC(raw));
    // The context paints through the raw pointer; moving the owner in afterwards leaves the image
    // at the same address.
    dc->ownImage_ = std::move(img);
    return dc;
}

QtDC::~QtDC() {
    // Ends the painter while its image still exists, whatever the order of the members: a painter
    // must not outlive its device.
    ownPainter_.reset();
}

void QtDC::attachPainter(QPainter* p) {
    painter_ = p;
    if (painter_) {
        painter_->setRenderHint(QPainter::Antialiasing, false);
        // The painter brings no paint rectangle, so the whole device becomes the base area. The
        // font is built again for this painter, and a clip selected earlier is applied to it.
        base_ = QRegion(0, 0, device_->width(), device_->height());
        fontValid_ = false;
        applyClip();
    }
}

// The painter belongs to the caller and is neither ended nor deleted here.
void QtDC::detachPainter() { painter_ = nullptr; }

// The font is the one Qt object kept between calls; pens and brushes are built anew for each use
// and need no invalidating.
void QtDC::stateChanged() { fontValid_ = false; }

const QFont& QtDC::qfont() {
    // Converted on first use after a change, because the result depends on the device and on
    // whether it prints.
    if (!fontValid_) {
        qfont_ = toQFont(st_.font, device_, printing_);
        fontValid_ = true;
    }
    return qfont_;
}

QPen QtDC::qpen() const {
    if (st_.pen.style == PenStyle::Null) return QPen(Qt::NoPen);
    QPen p(qc(st_.pen.color));
    // Widths up to 1, negative ones included, become Qt's width 0: a line one device pixel wide
    // under any transform. A width of 3 stays 3.
    p.setWidth(std::max(st_.pen.width, 0) <= 1 ? 0 : st_.pen.width);
    p.setCapStyle(Qt::FlatCap);
    p.setJoinStyle(Qt::MiterJoin);
    switch (st_.pen.style) {
    case PenStyle::Dash: p.setStyle(Qt::DashLine); break;
    case PenStyle::Dot: p.setStyle(Qt::DotLine); break;
    case PenStyle::DashDot: p.setStyle(Qt::DashDotLine); break;
    case PenStyle::DashDotDot: p.setStyle(Qt::DashDotDotLine); break;
    default: p.setStyle(Qt::SolidLine); break;
    }
    return p;
}

QBrush QtDC::qbrush(const Brush& b) const {
    switch (b.kind) {
    case BrushKind::Null: return QBrush(Qt::NoBrush);
    case BrushKind::Solid: return QBrush(qc(b.color));
    case BrushKind::Pattern:
        // A pattern brush without a bitmap paints nothing.
        if (b.pattern.isNull()) return QBrush(Qt::NoBrush);
        return QBrush(*b.pattern.image());
    case BrushKind::Hatched: {
        Qt::BrushStyle s = Qt::HorPattern;
        switch (b.hatch) {
        case Hatch::Horizontal: s = Qt::HorPattern; break;
        case Hatch::Vertical: s = Qt::VerPattern; break;
        case Hatch::FDiagonal: s = Qt::BDiagPattern; break;
        case Hatch::BDiagonal: s = Qt::FDiagPattern; break;
        case Hatch::Cross: s = Qt::CrossPattern; break;
        case Hatch::DiagCross: s = Qt::DiagCrossPattern; break;
        }
        return QBrush(qc(b.color), s);
    }
    }
    return QBrush(Qt::NoBrush);
}

// With a base of 0 to 100 and a clip of 50 to 150, drawing reaches 50 to 100. Without a clip the
// base alone counts.
QRegion QtDC::effectiveClip() const { return clip_ ? (*clip_ & base_) : base_; }

void QtDC::applyClip() {
    if (!painter_) return;
    painter_->setClipRegion(effectiveClip());
}

void QtDC::applyRop(QPainter::CompositionMode mode) {
    // Callers wrap this in save and restore, so the mode does not leak into later calls such as
    // fillRect, which sets none.
    if (!painter_) return;
    // Raster operations exist on raster devices only; elsewhere plain copy.
    if (image_ || (device_ && device_->devType() == QInternal::Widget))
        painter_->setCompositionMode(mode);
    else
        painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// ---- text --------------------------------------------------------------------------

TextMetric QtDC::textMetrics() {
    QFontMetrics fm(qfont(), device_);
    TextMetric tm;
    tm.ascent = fm.ascent();
    tm.descent = fm.descent();
    tm.height = tm.ascent + tm.descent;
    // The part of the line height beyond the font's pixel size: ascent 12 and descent 3 with pixel
    // size 13 leave 2. Never negative.
    tm.internalLeading = std::max(0, tm.height - qfont().pixelSize());
    tm.externalLeading = std::max(0, fm.leading());
    tm.aveCharWidth = fm.averageCharWidth();
    tm.maxCharWidth = fm.maxWidth();
    return tm;
}

Size QtDC::textExtent(std::string_view text) {
    // Measures with the same font and the same height rule as extTextOut, so the extent matches
    // the box that opaque text fills.
    QFontMetrics fm(qfont(), device_);
    return Size{fm.horizontalAdvance(qs(text)), fm.ascent() + fm.descent()};
}

void QtDC::extTextOut(int x, int y, UINT options, const Rect* rect, std::string_view text) {
    if (!painter_) return;
    QFontMetrics fm(qfont(), device_);
    const QString s = qs(text);
    const int w = fm.horizontalAdvance(s);
    const int h = fm.ascent() + fm.descent();
    // The alignment packs two choices into separate bits. With a width of 41, centred text at x
    // 100 starts at 100 - 20 = 80.
    const UINT ha = st_.textAlign & 6, va = st_.textAlign & 24;
    int left = x;
    if (ha == TA_CENTER) left = x - w / 2;
    else if (ha == TA_RIGHT) left = x - w;
    // Qt draws from the baseline, so y is converted. With ascent 12, descent 3 and y 50, the
    // baseline is 62 for top, 50 for baseline and 47 for bottom alignment.
    int baseline = y + fm.ascent();
    if (va == TA_BASELINE) baseline = y;
    else if (va == TA_BOTTOM) baseline = y - fm.descent();

    // Clip, mode, rotation, font and pen set below all end with the restore.
    painter_->save();
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (rect && (options & ETO_CLIPPED)) painter_->setClipRegion(effectiveClip() & QRegion(qr(*rect)));
    // Filled before the rotation, so the rectangle stays upright even under turned text.
    if (rect && (options & ETO_OPAQUE)) painter_->fillRect(qr(*rect), qc(st_.bkColor));
    // Escaped (rotated) text turns about its reference point, counter-clockwise.
    int dx = left, dy = baseline;
    // Escapement counts tenths of a degree: 900 becomes rotate(-90), and Qt's positive angles run
    // clockwise. The origin moves to the reference point, so the text position must become
    // relative to it.
    if (st_.font.escapement != 0) {
        painter_->translate(x, y);
        painter_->rotate(-st_.font.escapement / 10.0);
        dx = left - x;
        dy = baseline - y;
    }
    // Opaque mode fills just the text's own box, in the rotated coordinates so that it turns with
    // the text. It is skipped when ETO_OPAQUE is given.
    if (st_.bkMode == BkMode::Opaque && !(options & ETO_OPAQUE))
        painter_->fillRect(QRect(dx, dy - fm.ascent(), w, h), qc(st_.bkColor));
    painter_->setFont(qfont());
    painter_->setPen(qc(st_.textColor));
    painter_->drawText(QPoint(dx, dy), s);
    painter_->restore();
}

int QtDC::drawText(std::string_view text, Rect& rect, UINT format) {
    std::vector<TextLine> lines;
    const int h = layoutText(*this, text, rect, format, &lines);
    // The height is returned in either case; with DT_CALCRECT, or without a painter, nothing is
    // drawn.
    if ((format & DT_CALCRECT) || !painter_) return h;
    const UINT oldAlign = st_.textAlign;
    // Each line's x and y are passed on as its top left corner, so the caller's alignment must not
    // shift them again. It is put back after the loop.
    st_.textAlign = TA_LEFT | TA_TOP;
    for (const auto& l : lines)
        extTextOut(l.x, l.y, (format & DT_NOCLIP) ? 0 : ETO_CLIPPED, &rect, l.text);
    st_.textAlign = oldAlign;
    return h;
}

// ---- lines and shapes -------------------------------------------------------------

void QtDC::lineTo(int x, int y) {
    // The current position moves even when nothing can be drawn, so a chain of lineTo calls
    // continues from the right point.
    if (painter_) {
        painter_->save();
        applyRop(ropMode(st_.rop2));
        painter_->setPen(qpen());
        painter_->drawLine(pos_.x, pos_.y, x, y);
        painter_->restore();
    }
    pos_ = Point{x, y};
}

void QtDC::rectangle(const Rect& r) {
    if (!painter_ || r.isEmpty()) return;
    painter_->save();
    applyRop(ropMode(st_.rop2));
    // The fill covers the whole rectangle first and the outline goes over its edge, so with a null
    // pen the fill still reaches the full size.
    painter_->fillRect(qr(r), qbrush(st_.brush));
    painter_->setBrush(Qt::NoBrush);
    painter_->setPen(qpen());
    // Qt's outline with a one-pixel pen covers one pixel more than the given size. For 10 to 20
    // the width passed is 9, which draws columns 10 to 19.
    if (st_.pen.style != PenStyle::Null) painter_->drawRect(QRect(r.left, r.top, r.width() - 1, r.height() - 1));
    painter_->restore();
}

void QtDC::ellipse(const Rect& r) {
    if (!painter_ || r.isEmpty()) return;
    painter_->save();
    applyRop(ropMode(st_.rop2));
    painter_->setBrush(qbrush(st_.brush));
    painter_->setPen(qpen());
    // Reduced by one for the same reason as in rectangle, so the outline stays inside r.
    painter_->drawEllipse(QRect(r.left, r.top, r.width() - 1, r.height() - 1));
    painter_->restore();
}

void QtDC::polygon(const std::vector<Point>& pts) {
    // Qt closes the shape itself, so the first point need not be repeated at the end.
    if (!painter_ || pts.empty()) return;
    QPolygon poly;
    for (auto p : pts) poly << QPoint(p.x, p.y);
    painter_->save();
    applyRop(ropMode(st_.rop2));
    painter_->setBrush(qbrush(st_.brush));
    painter_->setPen(qpen());
    painter_->drawPolygon(poly);
    painter_->restore();
}

void QtDC::polyline(const std::vector<Point>& pts) {
    // A line needs two points. The shape stays open and unfilled, and the current position does
    // not move.
    if (!painter_ || pts.size() < 2) return;
    QPolygon poly;
    for (auto p : pts) poly << QPoint(p.x, p.y);
    painter_->save();
    applyRop(ropMode(st_.rop2));
    painter_->setPen(qpen());
    painter_->drawPolyline(poly);
    painter_->restore();
}

void QtDC::fillRect(const Rect& r, const Brush& b) {
    if (!painter_ || r.isEmpty()) return;
    // Works without save and restore, since fillRect with a brush leaves the painter's own pen and
    // brush alone.
    painter_->fillRect(qr(r), qbrush(b));
}

void QtDC::frameRect(const Rect& r, const Brush& b) {
    if (!painter_ || r.isEmpty()) return;
    // The frame is four strips one pixel thick, painted with the brush and not the pen, all inside
    // r: for a bottom of 10 the last strip is row 9.
    const QBrush q = qbrush(b);
    painter_->fillRect(QRect(r.left, r.top, r.width(), 1), q);
    painter_->fillRect(QRect(r.left, r.bottom - 1, r.width(), 1), q);
    painter_->fillRect(QRect(r.left, r.top, 1, r.height()), q);
    painter_->fillRect(QRect(r.right - 1, r.top, 1, r.height()), q);
}

void QtDC::invertRect(const Rect& r) {
    if (!painter_ || r.isEmpty()) return;
    painter_->save();
    // Combining with white by exclusive or flips each colour bit on a raster device, so a second
    // call on the same rectangle brings the picture back.
    applyRop(QPainter::RasterOp_SourceXorDestination);
    painter_->fillRect(qr(r), Qt::white);
    painter_->restore();
}

void QtDC::setPixel(int x, int y, COLORREF c) {
    if (!painter_) return;
    painter_->fillRect(QRect(x, y, 1, 1), qc(c));
}

COLORREF QtDC::getPixel(int x, int y) {
    // Pixels can be read from an image alone; a window or printer context, or a point outside the
    // image, gives 0xFFFFFFFF.
    if (!image_ || !image_->valid(x, y)) return 0xFFFFFFFF;
    const QRgb p = image_->pixel(x, y);
    return rgb(qRed(p), qGreen(p), qBlue(p));
}

// ---- bitmaps ---------------------------------------------------------------------

static QPainter::CompositionMode bltMode(Rop rop) {
    // The default replaces the target pixels outright; the other three combine source and target
    // bit by bit.
    switch (rop) {
    case Rop::SrcInvert: return QPainter::RasterOp_SourceXorDestination;
    case Rop::SrcAnd: return QPainter::RasterOp_SourceAndDestination;
    case Rop::SrcPaint: return QPainter::RasterOp_SourceOrDestination;
    default: return QPainter::CompositionMode_Source;
    }
}

void QtDC::bitBlt(int x, int y, int w, int h, DC& src, int sx, int sy, Rop rop) {
    if (!painter_ || w <= 0 || h <= 0) return;
    // These two operations use no source pixels, so they are settled before the source is looked
    // at and work with any kind of source.
    if (rop == Rop::DstInvert) {
        invertRect(Rect{x, y, x + w, y + h});
        return;
    }
    if (rop == Rop::PatCopy) {
        fillRect(Rect{x, y, x + w, y + h}, st_.brush);
        return;
    }
    auto* q = dynamic_cast<QtDC*>(&src);
    // Pixels can be copied just from a context that draws on an image; another source is ignored.
    if (!q || !q->image_) return;
    // A painter owned by the source is ended while its image is read, then begun again below.
    if (q->painter_ && q->ownPainter_) q->painter_->end();
    painter_->save();
    applyRop(bltMode(rop));
    painter_->drawImage(QRect(x, y, w, h), *q->image_, QRect(sx, sy, w, h));
    painter_->restore();
    if (q->ownPainter_ && !q->ownPainter_->isActive()) {
        // A painter that begins again has default settings, so the clip must be set once more.
        // Pens, brushes and fonts are set by the drawing calls themselves.
        q->ownPainter_->begin(q->image_);
        q->applyClip();
    }
}

void QtDC::drawBitmap(const Bitmap& bmp, int x, int y, Rop rop) {
    if (!painter_ || bmp.isNull()) return;
    painter_->save();
    applyRop(bltMode(rop));
    painter_->drawImage(QPoint(x, y), *bmp.image());
    painter_->restore();
}

void QtDC::stretchBitmap(const Bitmap& bmp, const Rect& dst, const Rect& src) {
    if (!painter_ || bmp.isNull() || dst.isEmpty() || src.isEmpty()) return;
    // Qt scales the source part to the target's size when the two differ.
    painter_->drawImage(qr(dst), *bmp.image(), qr(src));
}

void QtDC::transparentBlt(const Bitmap& bmp, const Rect& dst, const Rect& src, COLORREF mask) {
    if (!painter_ || bmp.isNull() || dst.isEmpty() || src.isEmpty()) return;
    // Works on a copy, so the bitmap keeps its pixels. The 32-bit format is what lets the loop
    // read each row as QRgb values.
    QImage part = bmp.image()->copy(qr(src)).convertToFormat(QImage::Format_ARGB32);
    const QRgb key = qRgb(getR(mask), getG(mask), getB(mask));
    for (int yy = 0; yy < part.height(); ++yy) {
        // The top byte, alpha, is left out of the comparison: a mask of red 255, green 0, blue 255
        // matches 0xFFFF00FF. A match becomes 0, fully transparent. This happens before scaling,
        // while the mask colour is still exact.
        auto* line = reinterpret_cast<QRgb*>(part.scanLine(yy));
        for (int xx = 0; xx < part.width(); ++xx)
            if ((line[xx] & 0x00FFFFFF) == (key & 0x00FFFFFF)) line[xx] = 0;
    }
    painter_->save();
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->drawImage(qr(dst), part);
    painter_->restore();
}

// ---- clipping --------------------------------------------------------------------

void QtDC::selectClipRect(const Rect& r) {
    // Replaces the earlier clip instead of narrowing it.
    clip_ = QRegion(qr(r));
    applyClip();
}

void QtDC::intersectClipRect(const Rect& r) {
    clip_ = clip_ ? (*clip_ & QRegion(qr(r))) : QRegion(qr(r));
    applyClip();
}

void QtDC::excludeClipRect(const Rect& r) {
    // With no clip selected there is nothing to cut from, so the base area serves as the start.
    clip_ = (clip_ ? *clip_ : base_) - QRegion(qr(r));
    applyClip();
}

void QtDC::resetClip() {
    // Drawing is still held to the base area afterwards.
    clip_.reset();
    applyClip();
}

void QtDC::restoreClip() {
    // A restore without a saved clip changes nothing.
    if (clipStack_.empty()) return;
    clip_ = clipStack_.back();
    clipStack_.pop_back();
    applyClip();
}

// The smallest rectangle around the clip, which may also cover parts that excludeClipRect cut out.
Rect QtDC::clipBox() { return fromQ(effectiveClip().boundingRect()); }

// ---- device ------------------------------------------------------------------------

int QtDC::deviceCaps(DeviceCap cap) {
    if (!device_) return 0;
    switch (cap) {
    case DeviceCap::LogPixelsX: return device_->logicalDpiX();
    case DeviceCap::LogPixelsY: return device_->logicalDpiY();
    case DeviceCap::HorzRes: return device_->width();
    case DeviceCap::VertRes: return device_->height();
    case DeviceCap::HorzSizeMm: return device_->widthMM();
    case DeviceCap::VertSizeMm: return device_->heightMM();
    }
    return 0;
}

Rect QtDC::clientRect() {
    // The window's size comes first, since the painter's device need not be the window itself.
    if (window_) return Rect{0, 0, window_->width(), window_->height()};
    if (device_) return Rect{0, 0, device_->width(), device_->height()};
    return Rect{};
}

std::unique_ptr<DC> QtDC::createCompatible(int w, int h) {
    // Carries this device's resolution over to the new image, or 96 dpi without a device. Like
    // memory, it gives null for an empty size.
    const int dx = device_ ? device_->logicalDpiX() : 96;
    const int dy = device_ ? device_->logicalDpiY() : 96;
    return memory(w, h, dx, dy);
}

}  // namespace zx::gui
