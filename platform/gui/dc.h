// The drawing context: the one interface through which the system's drawing
// code paints. Coordinates are device units (pixels of the screen, the image
// or the printer). Objects (pen, brush, font) are plain values: selecting one
// answers the object that was selected before, so a drawing routine can put
// it back when it is done.
//
// Two backends implement it: QtDC (screen widgets, images, printers, PDF)
// and RecordingDC (keeps every call with its arguments for tests).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

class QImage;
class QWidget;

namespace zx::gui {

using COLORREF = DWORD;  // 0x00BBGGRR

constexpr COLORREF rgb(int r, int g, int b) {
    return COLORREF(r & 0xFF) | (COLORREF(g & 0xFF) << 8) | (COLORREF(b & 0xFF) << 16);
}
constexpr int getR(COLORREF c) { return int(c & 0xFF); }
constexpr int getG(COLORREF c) { return int((c >> 8) & 0xFF); }
constexpr int getB(COLORREF c) { return int((c >> 16) & 0xFF); }

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int cx = 0, cy = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool isEmpty() const { return right <= left || bottom <= top; }
    bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void offset(int dx, int dy) { left += dx; right += dx; top += dy; bottom += dy; }
    void deflate(int d) { left += d; top += d; right -= d; bottom -= d; }
    Rect intersected(const Rect& o) const;
    bool operator==(const Rect&) const = default;
};

// Windows' multiply-divide: a * b / c computed wide and rounded to the
// nearest integer (halves away from zero); -1 when c is 0.
int mulDiv(int a, int b, int c);

// ---- objects ---------------------------------------------------------------

enum class PenStyle { Solid, Dash, Dot, DashDot, DashDotDot, Null };

struct Pen {
    PenStyle style = PenStyle::Solid;
    int width = 1;  // 0 draws one pixel wide as well
    COLORREF color = 0;
    bool operator==(const Pen&) const = default;
};

// A bitmap: an image of 32-bit pixels, shared by copies (like a handle).
class Bitmap {
public:
    Bitmap() = default;
    // A new bitmap of w x h filled with one colour (null for a size <= 0).
    static Bitmap create(int w, int h, COLORREF fill = rgb(255, 255, 255));
    // The picture of a file: a Qt resource (":/...") or a path on disk;
    // null when it does not load.
    static Bitmap fromFile(std::string_view path);
    static Bitmap fromImage(const QImage& image);

    bool isNull() const { return !img_; }
    int width() const;
    int height() const;
    COLORREF pixel(int x, int y) const;
    void setPixel(int x, int y, COLORREF c);
    const QImage* image() const { return img_.get(); }
    QImage* image() { return img_.get(); }
    bool operator==(const Bitmap& o) const { return img_ == o.img_; }

private:
    std::shared_ptr<QImage> img_;
};

enum class BrushKind { Solid, Hatched, Pattern, Null };
enum class Hatch { Horizontal, Vertical, FDiagonal, BDiagonal, Cross, DiagCross };

struct Brush {
    BrushKind kind = BrushKind::Solid;
    COLORREF color = rgb(255, 255, 255);
    Hatch hatch = Hatch::Horizontal;
    Bitmap pattern;  // for BrushKind::Pattern
    static Brush solid(COLORREF c) { return Brush{BrushKind::Solid, c, Hatch::Horizontal, {}}; }
    static Brush hatched(Hatch h, COLORREF c) { return Brush{BrushKind::Hatched, c, h, {}}; }
    static Brush fromBitmap(const Bitmap& b) { return Brush{BrushKind::Pattern, 0, Hatch::Horizontal, b}; }
    static Brush null() { return Brush{BrushKind::Null, 0, Hatch::Horizontal, {}}; }
    bool operator==(const Brush&) const = default;
};

constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;

// A font as the system asks for it. A negative height is the character
// height (em) in device units, a positive one the cell height, 0 a default.
struct Font {
    std::string face = "MS Sans Serif";
    int height = 0;
    int width = 0;  // average character width; 0 = natural
    int weight = FW_NORMAL;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    int escapement = 0;  // tenths of a degree
    bool operator==(const Font&) const = default;
};

struct TextMetric {
    int height = 0;  // ascent + descent
    int ascent = 0;
    int descent = 0;
    int internalLeading = 0;
    int externalLeading = 0;
    int aveCharWidth = 0;
    int maxCharWidth = 0;
};

// ---- modes and flags ---------------------------------------------------------

enum class BkMode { Transparent = 1, Opaque = 2 };
enum class Rop2 { CopyPen, XorPen, Not, NotXorPen };
enum class Rop { SrcCopy, SrcInvert, SrcAnd, SrcPaint, DstInvert, PatCopy };

// Text alignment of textOut/extTextOut (combine one of each group).
constexpr UINT TA_LEFT = 0, TA_RIGHT = 2, TA_CENTER = 6;
constexpr UINT TA_TOP = 0, TA_BOTTOM = 8, TA_BASELINE = 24;

// extTextOut options.
constexpr UINT ETO_OPAQUE = 0x2, ETO_CLIPPED = 0x4;

// drawText format.
constexpr UINT DT_LEFT = 0x0, DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_TOP = 0x0, DT_VCENTER = 0x4,
               DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40,
               DT_NOCLIP = 0x100, DT_CALCRECT = 0x400, DT_NOPREFIX = 0x800,
               DT_END_ELLIPSIS = 0x8000;

enum class DeviceCap { LogPixelsX, LogPixelsY, HorzRes, VertRes, HorzSizeMm, VertSizeMm };

enum class SysColor { Window, WindowText, BtnFace, BtnText, Highlight, HighlightText, GrayText };
// The colours of the desktop's palette (fixed defaults without an application).
COLORREF sysColor(SysColor c);

// ---- the drawing context -----------------------------------------------------

class DC {
public:
    virtual ~DC();
    DC(const DC&) = delete;
    DC& operator=(const DC&) = delete;

    // Selection: each answers the object selected before.
    virtual Pen selectPen(const Pen& p);
    virtual Brush selectBrush(const Brush& b);
    virtual Font selectFont(const Font& f);
    const Pen& pen() const { return st_.pen; }
    const Brush& brush() const { return st_.brush; }
    const Font& font() const { return st_.font; }

    // Colours and modes; each answers the previous setting.
    virtual COLORREF setTextColor(COLORREF c);
    virtual COLORREF setBkColor(COLORREF c);
    virtual BkMode setBkMode(BkMode m);
    virtual Rop2 setRop2(Rop2 r);
    virtual UINT setTextAlign(UINT a);
    COLORREF textColor() const { return st_.textColor; }
    COLORREF bkColor() const { return st_.bkColor; }
    BkMode bkMode() const { return st_.bkMode; }
    Rop2 rop2() const { return st_.rop2; }
    UINT textAlign() const { return st_.textAlign; }

    // Saves the selected objects, colours, modes and clipping; restoreDC(-1)
    // goes back to the last save, restoreDC(n) to save number n.
    virtual int saveDC();
    virtual bool restoreDC(int saved);

    // Text.
    virtual TextMetric textMetrics() = 0;
    virtual Size textExtent(std::string_view text) = 0;
    virtual void textOut(int x, int y, std::string_view text);
    virtual void extTextOut(int x, int y, UINT options, const Rect* rect, std::string_view text) = 0;
    // Formatted text in a rectangle (alignment, word breaks, line breaks at
    // "\r\n" and "\n"); answers the height of the text. DT_CALCRECT only
    // measures and updates rect.
    virtual int drawText(std::string_view text, Rect& rect, UINT format) = 0;

    // Lines and shapes (the pen outlines, the brush fills).
    virtual Point moveTo(int x, int y);
    virtual void lineTo(int x, int y) = 0;
    Point currentPosition() const { return pos_; }
    virtual void rectangle(const Rect& r) = 0;
    virtual void ellipse(const Rect& r) = 0;
    virtual void polygon(const std::vector<Point>& pts) = 0;
    virtual void polyline(const std::vector<Point>& pts) = 0;
    virtual void fillRect(const Rect& r, const Brush& b) = 0;
    void fillSolidRect(const Rect& r, COLORREF c) { fillRect(r, Brush::solid(c)); }
    virtual void frameRect(const Rect& r, const Brush& b) = 0;
    virtual void invertRect(const Rect& r) = 0;
    virtual void setPixel(int x, int y, COLORREF c) = 0;
    virtual COLORREF getPixel(int x, int y) = 0;

    // Bitmaps. Blits copy from another context (a memory context) or draw a
    // bitmap; the transparent blit leaves the pixels of the mask colour out.
    virtual void bitBlt(int x, int y, int w, int h, DC& src, int sx, int sy, Rop rop = Rop::SrcCopy) = 0;
    virtual void drawBitmap(const Bitmap& bmp, int x, int y, Rop rop = Rop::SrcCopy) = 0;
    virtual void stretchBitmap(const Bitmap& bmp, const Rect& dst, const Rect& src) = 0;
    virtual void transparentBlt(const Bitmap& bmp, const Rect& dst, const Rect& src, COLORREF mask) = 0;

    // Clipping: replace, intersect, exclude; resetClip removes every limit.
    virtual void selectClipRect(const Rect& r) = 0;
    virtual void intersectClipRect(const Rect& r) = 0;
    virtual void excludeClipRect(const Rect& r) = 0;
    virtual void resetClip() = 0;
    // The smallest rectangle holding the visible part.
    virtual Rect clipBox() = 0;

    // Device.
    virtual int deviceCaps(DeviceCap cap) = 0;
    virtual bool isPrinting() const { return false; }
    // The window this context paints, when it paints one.
    virtual QWidget* window() const { return nullptr; }
    // The window's client rectangle (or the page, the image) in device units.
    virtual Rect clientRect() = 0;
    // A memory context of w x h pixels for off-screen painting, compatible
    // with this one; null when it cannot be made.
    virtual std::unique_ptr<DC> createCompatible(int w, int h) = 0;

protected:
    DC();
    struct State {
        Pen pen;
        Brush brush;
        Font font;
        COLORREF textColor = 0;
        COLORREF bkColor = rgb(255, 255, 255);
        BkMode bkMode = BkMode::Opaque;
        Rop2 rop2 = Rop2::CopyPen;
        UINT textAlign = TA_LEFT | TA_TOP;
    };
    // Backends keep their own clip state; these hooks save and restore it.
    virtual void saveClip() {}
    virtual void restoreClip() {}
    virtual void stateChanged() {}

    State st_;
    Point pos_;
    std::vector<State> saved_;
};

// ---- helpers shared by the backends -------------------------------------------

// One laid-out line of formatted text: its text and its top-left corner.
struct TextLine {
    std::string text;
    int x = 0, y = 0, width = 0;
};

// Lays out text for drawText with the context's current font. Answers the
// total height; lines get their positions inside rect.
int layoutText(DC& dc, std::string_view text, Rect& rect, UINT format, std::vector<TextLine>* lines);

// Removes the '&' mnemonic markers ("&&" stays one '&').
std::string stripMnemonic(std::string_view text);

}  // namespace zx::gui
