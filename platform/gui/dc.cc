/*
 * Implements the parts of the drawing layer that do not depend on an output device: rectangle and
 * scaling arithmetic, bitmaps held in a QImage, system colours, the DC's selected state and text
 * layout. A derived context hears of state changes through stateChanged() and takes part in save
 * and restore through saveClip() and restoreClip(). layoutText measures through the context and
 * returns placed lines without drawing them; stripMnemonic and breakParagraph prepare the text for
 * it.
 */
#include "platform/gui/dc.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zx::gui {

// Rects that do not meet would give a right edge left of the left one, or a bottom above the top;
// Rect{} is answered in place of that.
Rect Rect::intersected(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
    if (r.isEmpty()) return Rect{};
    return r;
}

// Works in 64 bits so the product cannot overflow, and on absolute values so halves round away
// from zero: 7 * 1 / 2 gives (7 + 1) / 2 = 4, and -7 * 1 / 2 gives -4. A zero divisor answers -1,
// which a caller cannot tell from a true -1.
int mulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const int64_t p = int64_t(a) * int64_t(b);
    const bool neg = (p < 0) != (c < 0);
    const int64_t ap = p < 0 ? -p : p;
    const int64_t ac = c < 0 ? -int64_t(c) : int64_t(c);
    const int64_t q = (ap + ac / 2) / ac;
    return int(neg ? -q : q);
}

// ---- Bitmap ----------------------------------------------------------------------

static QColor toQColor(COLORREF c) { return QColor(getR(c), getG(c), getB(c)); }

Bitmap Bitmap::create(int w, int h, COLORREF fill) {
    Bitmap b;
    if (w <= 0 || h <= 0) return b;
    b.img_ = std::make_shared<QImage>(w, h, QImage::Format_ARGB32);
    b.img_->fill(toQColor(fill));
    return b;
}

Bitmap Bitmap::fromFile(std::string_view path) {
    return fromImage(QImage(QString::fromUtf8(path.data(), qsizetype(path.size()))));
}

Bitmap Bitmap::fromImage(const QImage& image) {
    Bitmap b;
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return b;
    // With one 32-bit format, pixel() and setPixel() deal in colours; an indexed image would take
    // palette indices in setPixel.
    b.img_ = std::make_shared<QImage>(image.convertToFormat(QImage::Format_ARGB32));
    return b;
}

int Bitmap::width() const { return img_ ? img_->width() : 0; }
int Bitmap::height() const { return img_ ? img_->height() : 0; }

COLORREF Bitmap::pixel(int x, int y) const {
    if (!img_ || !img_->valid(x, y)) return 0xFFFFFFFF;
    const QRgb p = img_->pixel(x, y);
    return rgb(qRed(p), qGreen(p), qBlue(p));
}

void Bitmap::setPixel(int x, int y, COLORREF c) {
    if (img_ && img_->valid(x, y)) img_->setPixel(x, y, qRgb(getR(c), getG(c), getB(c)));
}

// ---- system colours ------------------------------------------------------------

COLORREF sysColor(SysColor c) {
    // The palette belongs to QApplication; with no application, or a plain QCoreApplication, the
    // fixed colours below are used.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        const QPalette pal = QApplication::palette();
        QColor q;
        switch (c) {
        case SysColor::Window: q = pal.color(QPalette::Base); break;
        case SysColor::WindowText: q = pal.color(QPalette::WindowText); break;
        case SysColor::BtnFace: q = pal.color(QPalette::Button); break;
        case SysColor::BtnText: q = pal.color(QPalette::ButtonText); break;
        case SysColor::Highlight: q = pal.color(QPalette::Highlight); break;
        case SysColor::HighlightText: q = pal.color(QPalette::HighlightedText); break;
        case SysColor::GrayText: q = pal.color(QPalette::Disabled, QPalette::Text); break;
        }
        return rgb(q.red(), q.green(), q.blue());
    }
    switch (c) {
    case SysColor::Window: return rgb(255, 255, 255);
    case SysColor::WindowText: return rgb(0, 0, 0);
    case SysColor::BtnFace: return rgb(240, 240, 240);
    case SysColor::BtnText: return rgb(0, 0, 0);
    case SysColor::Highlight: return rgb(0, 120, 215);
    case SysColor::HighlightText: return rgb(255, 255, 255);
    case SysColor::GrayText: return rgb(109, 109, 109);
    }
    return 0;
}

// ---- DC --------------------------------------------------------------------------

DC::DC() = default;
DC::~DC() = default;

Pen DC::selectPen(const Pen& p) {
    Pen old = st_.pen;
    st_.pen = p;
    stateChanged();
    return old;
}

Brush DC::selectBrush(const Brush& b) {
    Brush old = st_.brush;
    st_.brush = b;
    stateChanged();
    return old;
}

Font DC::selectFont(const Font& f) {
    Font old = st_.font;
    st_.font = f;
    stateChanged();
    return old;
}

// These four store their value without calling stateChanged(), unlike pen, brush, font and ROP, so
// a derived context is not told of them.
COLORREF DC::setTextColor(COLORREF c) { return std::exchange(st_.textColor, c); }
COLORREF DC::setBkColor(COLORREF c) { return std::exchange(st_.bkColor, c); }
BkMode DC::setBkMode(BkMode m) { return std::exchange(st_.bkMode, m); }
UINT DC::setTextAlign(UINT a) { return std::exchange(st_.textAlign, a); }

Rop2 DC::setRop2(Rop2 r) {
    Rop2 old = std::exchange(st_.rop2, r);
    stateChanged();
    return old;
}

int DC::saveDC() {
    saved_.push_back(st_);
    saveClip();
    return int(saved_.size());
}

bool DC::restoreDC(int saved) {
    const int n = int(saved_.size());
    // Negative numbers count back from the newest save: with three saved, -1 becomes 3 and undoes
    // one level, -3 becomes 1 and undoes all three.
    if (saved < 0) saved = n + 1 + saved;
    if (saved < 1 || saved > n) return false;
    while (int(saved_.size()) >= saved) {
        st_ = saved_.back();
        saved_.pop_back();
        // Called once for each state popped, to stay paired with saveClip().
        restoreClip();
    }
    stateChanged();
    return true;
}

void DC::textOut(int x, int y, std::string_view text) { extTextOut(x, y, 0, nullptr, text); }

Point DC::moveTo(int x, int y) { return std::exchange(pos_, Point{x, y}); }

// ---- formatted text layout --------------------------------------------------------

std::string stripMnemonic(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            // "A && B" becomes "A & B", while "&File" becomes "File"; a lone '&' at the end is
            // dropped too.
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

static size_t utf8Next(std::string_view s, size_t i) {
    // Skips continuation bytes (10xxxxxx), so a line is not cut inside a UTF-8 character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// Breaks one paragraph into lines no wider than maxWidth, at blanks where it
// can and inside a word only when the word alone is too wide.
static void breakParagraph(DC& dc, std::string_view para, int maxWidth, std::vector<std::string>& out) {
    if (para.empty()) {
        out.emplace_back();
        return;
    }
    size_t start = 0;
    while (start < para.size()) {
        size_t lastBreak = std::string_view::npos;
        size_t i = start;
        size_t fitEnd = start;
        while (i < para.size()) {
            const size_t next = utf8Next(para, i);
            // The first character is accepted however wide it is; otherwise the line would be
            // empty and start would not advance.
            if (dc.textExtent(para.substr(start, next - start)).cx > maxWidth && i > start) break;
            if (para[i] == ' ') lastBreak = i;
            fitEnd = next;
            i = next;
        }
        if (fitEnd >= para.size()) {
            out.emplace_back(para.substr(start));
            break;
        }
        size_t end = fitEnd, resume = fitEnd;
        // With one unit per character and maxWidth 6, "ab cd ef" overflows at 'e' with lastBreak
        // at 5, so the line is "ab cd" and the next starts at 'e'. A blank at start itself is no
        // break, as it would give an empty line.
        if (lastBreak != std::string_view::npos && lastBreak > start) {
            end = lastBreak;
            resume = lastBreak;
        }
        std::string_view line = para.substr(start, end - start);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        out.emplace_back(line);
        start = resume;
        while (start < para.size() && para[start] == ' ') ++start;
    }
}

// Lines are appended to *lines, which is not cleared first, and placed against rect as it was
// passed in. rect changes only with DT_CALCRECT; the return value is the total height either way.
int layoutText(DC& dc, std::string_view raw, Rect& rect, UINT format, std::vector<TextLine>* lines) {
    const std::string text = (format & DT_NOPREFIX) ? std::string(raw) : stripMnemonic(raw);
    const TextMetric tm = dc.textMetrics();
    const int lineH = tm.height;
    std::vector<std::string> ls;
    if (format & DT_SINGLELINE) {
        std::string one;
        for (char c : text)
            if (c != '\r' && c != '\n') one += c;
        ls.push_back(one);
    } else {
        size_t start = 0;
        std::vector<std::string_view> paras;
        std::string_view sv(text);
        // The <= lets an empty text yield one empty paragraph, so its height is one line.
        while (start <= sv.size()) {
            size_t nl = sv.find('\n', start);
            std::string_view p = sv.substr(start, nl == std::string_view::npos ? sv.npos : nl - start);
            if (!p.empty() && p.back() == '\r') p.remove_suffix(1);
            paras.push_back(p);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        // A trailing line break ends the last line; it does not open one.
        if (paras.size() > 1 && paras.back().empty()) paras.pop_back();
        for (auto p : paras) {
            if (format & DT_WORDBREAK)
                breakParagraph(dc, p, std::max(rect.width(), 1), ls);
            else
                ls.emplace_back(p);
        }
    }
    const int total = lineH * int(ls.size());
    int y = rect.top;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = rect.top + (rect.height() - lineH) / 2;
        else if (format & DT_BOTTOM) y = rect.bottom - lineH;
    }
    int maxW = 0;
    for (const auto& s : ls) {
        const int w = dc.textExtent(s).cx;
        maxW = std::max(maxW, w);
        int x = rect.left;
        if (format & DT_CENTER) x = rect.left + (rect.width() - w) / 2;
        else if (format & DT_RIGHT) x = rect.right - w;
        if (lines) lines->push_back(TextLine{s, x, y, w});
        y += lineH;
    }
    if (format & DT_CALCRECT) {
        rect.bottom = rect.top + total;
        // Text wrapped onto several lines keeps the width it was wrapped to; otherwise the right
        // edge moves to fit the widest line, which can shrink or widen rect.
        if (!(format & DT_WORDBREAK) || ls.size() <= 1) rect.right = rect.left + maxW;
    }
    return total;
}

}  // namespace zx::gui
