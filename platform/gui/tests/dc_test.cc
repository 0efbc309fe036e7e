/*
 * Checks the drawing contexts and their helpers: rounding, font mapping, recorded calls, text
 * layout, pixels on an image and text in a PDF. RecordingDC tests rely on synthetic metrics, so
 * their numbers can be worked out by hand. QtDC tests draw on a white image inside an inner block,
 * so the context is destroyed before pixels are read. Where exact pixels depend on the font or
 * hatch, they count pixels within bounds instead.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPrinter>

#include "platform/gui/fonts.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/gui/qtdc.h"
#include "platform/gui/recdc.h"
#include "platform/testkit/testkit.h"

using namespace zx::gui;

namespace {

// Drops alpha, so that a pixel compares directly with rgb() values.
COLORREF px(QImage& img, int x, int y) {
    const QRgb p = img.pixel(x, y);
    return rgb(qRed(p), qGreen(p), qBlue(p));
}

QImage whiteImage(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    return img;
}

constexpr COLORREF kWhite = rgb(255, 255, 255);
constexpr COLORREF kBlack = rgb(0, 0, 0);
constexpr COLORREF kRed = rgb(255, 0, 0);

}  // namespace

TEST(MulDiv, RoundsToNearestLikeTheSystem) {
    struct Case { int a, b, c, want; };
    // Halves round away from zero: -5 * 3 / 2 = -7.5 gives -8. A zero divisor gives -1, and 2^30 *
    // 4 needs a product wider than 32 bits.
    for (auto t : {Case{8, 300, 72, 33}, Case{10, 300, 72, 42}, Case{16, 96, 72, 21}, Case{-5, 3, 2, -8},
                   Case{5, 3, 2, 8}, Case{7, 1, 0, -1}, Case{1 << 30, 4, 8, 1 << 29}})
        EXPECT_EQ(mulDiv(t.a, t.b, t.c), t.want) << t.a << "*" << t.b << "/" << t.c;
}

TEST(Fonts, SystemFacesMapToInstalledMetricFaces) {
    struct Case { const char* face; const char* want; };
    for (auto t : {Case{"Arial", "Liberation Sans"}, Case{"Ariel", "Liberation Sans"},
                   Case{"times new roman", "Liberation Serif"}, Case{"Courier New", "Liberation Mono"},
                   Case{"MS Sans Serif", "Liberation Sans"}, Case{"Verdana", "DejaVu Sans"}}) {
        EXPECT_EQ(mapFontFace(t.face), t.want);
        QFont q = toQFont(Font{t.face, -20}, nullptr, false);
        // QFontInfo tells which font was really matched, so this fails if the mapped face is not
        // installed.
        QFontInfo info(q);
        EXPECT_EQ(info.family().toStdString(), t.want) << t.face;
    }
    // The two calls differ only in the last argument, which therefore decides whether shaping is
    // avoided.
    EXPECT_TRUE(toQFont(Font{"Arial", -10}, nullptr, true).styleStrategy() & QFont::PreferNoShaping);
    EXPECT_FALSE(toQFont(Font{"Arial", -10}, nullptr, false).styleStrategy() & QFont::PreferNoShaping);
}

TEST(RecordingDC, KeepsCallsWithArgumentsAndSelectedObjects) {
    RecordingDC dc(Rect{0, 0, 1000, 800}, 300, 300, true);
    const Font f{"Ariel", -20, 0, FW_BOLD};
    Font before = dc.selectFont(f);
    EXPECT_EQ(before.height, 0);
    const Rect clip{10, 10, 100, 50};
    dc.extTextOut(12, 14, ETO_CLIPPED, &clip, "Mass");
    dc.moveTo(1, 2);
    dc.lineTo(30, 2);
    const Call* t = dc.findText("Mass");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->x, 12);
    EXPECT_EQ(t->y, 14);
    EXPECT_EQ(t->rect, clip);
    EXPECT_EQ(t->font.weight, FW_BOLD);
    auto lines = dc.find("lineTo");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->pts, (std::vector<Point>{{1, 2}, {30, 2}}));
    // Synthetic metrics: em 20 -> height 20, 10 per character.
    EXPECT_EQ(dc.textExtent("Mass"), (Size{40, 20}));
    // 20 - 20 / 5 = 16.
    EXPECT_EQ(dc.textMetrics().ascent, 16);
    EXPECT_TRUE(dc.isPrinting());
    EXPECT_EQ(dc.deviceCaps(DeviceCap::LogPixelsY), 300);
}

TEST(RecordingDC, SaveAndRestoreBringBackObjectsAndClip) {
    RecordingDC dc(Rect{0, 0, 200, 200});
    dc.selectPen(Pen{PenStyle::Dash, 2, kRed});
    const int n = dc.saveDC();
    dc.selectPen(Pen{});
    dc.selectClipRect(Rect{5, 5, 50, 50});
    EXPECT_EQ(dc.clipBox(), (Rect{5, 5, 50, 50}));
    // The pen and clip set after saveDC are both undone, which shows that the clip is saved along
    // with the objects.
    EXPECT_TRUE(dc.restoreDC(n));
    EXPECT_EQ(dc.pen().style, PenStyle::Dash);
    EXPECT_EQ(dc.clipBox(), (Rect{0, 0, 200, 200}));
    // The only saved state was used up by the restore above, so another one must fail.
    EXPECT_FALSE(dc.restoreDC(-1));
}

TEST(TextLayout, BreaksAtWordsAndLineBreaks) {
    RecordingDC dc(Rect{0, 0, 500, 500});
    dc.selectFont(Font{"Arial", -10});  // 5 per character, 10 per line
    Rect r{0, 0, 60, 200};  // 12 characters per line
    std::vector<TextLine> lines;
    // "one two three" would be 13 characters, 65 pixels, and does not fit in 60, so the line
    // breaks after "two". "three four" takes 50 and fits; the \r\n then forces the third line.
    const int h = layoutText(dc, "one two three four\r\nfive", r, DT_WORDBREAK, &lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "one two");
    EXPECT_EQ(lines[1].text, "three four");
    EXPECT_EQ(lines[2].text, "five");
    EXPECT_EQ(lines[2].y, 20);
    EXPECT_EQ(h, 30);
    Rect c{0, 0, 100, 0};
    dc.drawText("a&bc", c, DT_CALCRECT | DT_SINGLELINE);
    // The & marks a prefix and takes no room: three characters of 5 make 15. The rectangle shrinks
    // from 100 to the text's width.
    EXPECT_EQ(c, (Rect{0, 0, 15, 10}));
    Rect right{0, 0, 100, 10};
    lines.clear();
    layoutText(dc, "abc", right, DT_RIGHT | DT_SINGLELINE, &lines);
    // Three characters take 15, so right alignment in 100 starts them at 85.
    EXPECT_EQ(lines[0].x, 85);
}

TEST(QtDC, DrawsShapesClipsAndXors) {
    QImage img = whiteImage(100, 100);
    {
        QtDC dc(&img);
        dc.selectPen(Pen{PenStyle::Solid, 1, kBlack});
        dc.selectBrush(Brush::solid(kRed));
        dc.rectangle(Rect{10, 10, 30, 30});
        dc.selectClipRect(Rect{50, 50, 60, 60});
        // Larger than the clip on all sides, so the pixel at 45, 45 lies in the filled area and
        // stays white only through clipping.
        dc.fillSolidRect(Rect{40, 40, 80, 80}, kBlack);
        dc.resetClip();
        // On a white ground a white XOR pen gives black, and a second pass over the same line
        // gives white again. Row 90 is drawn once, row 91 twice.
        dc.setRop2(Rop2::XorPen);
        dc.selectPen(Pen{PenStyle::Solid, 1, rgb(255, 255, 255)});
        dc.moveTo(0, 90);
        dc.lineTo(99, 90);
        dc.moveTo(0, 91);
        dc.lineTo(99, 91);
        dc.moveTo(0, 91);
        dc.lineTo(99, 91);  // twice: back to white
    }
    EXPECT_EQ(px(img, 10, 10), kBlack);   // outline
    EXPECT_EQ(px(img, 29, 29), kBlack);   // outline ends inside the right/bottom edge
    EXPECT_EQ(px(img, 30, 30), kWhite);
    EXPECT_EQ(px(img, 20, 20), kRed);     // fill
    EXPECT_EQ(px(img, 55, 55), kBlack);   // inside the clip
    EXPECT_EQ(px(img, 45, 45), kWhite);   // outside the clip
    EXPECT_EQ(px(img, 50, 90), kBlack);   // white xor white
    EXPECT_EQ(px(img, 50, 91), kWhite);
}

TEST(QtDC, BlitsStretchesAndLeavesTheMaskColourOut) {
    Bitmap bmp = Bitmap::create(4, 4, kRed);
    bmp.setPixel(0, 0, rgb(0, 255, 0));
    QImage img = whiteImage(40, 40);
    {
        QtDC dc(&img);
        dc.drawBitmap(bmp, 0, 0);
        // 4 x 4 pixels onto 8 x 8, so the green corner pixel covers 10 to 11 in both directions.
        dc.stretchBitmap(bmp, Rect{10, 10, 18, 18}, Rect{0, 0, 4, 4});
        dc.transparentBlt(bmp, Rect{20, 20, 24, 24}, Rect{0, 0, 4, 4}, rgb(0, 255, 0));
        auto mem = dc.createCompatible(5, 5);
        ASSERT_NE(mem, nullptr);
        mem->fillSolidRect(Rect{0, 0, 5, 5}, rgb(0, 0, 255));
        // Covers 30 to 34 in both directions, which is why the checks look at 34 and 35.
        dc.bitBlt(30, 30, 5, 5, *mem, 0, 0);
    }
    EXPECT_EQ(px(img, 0, 0), rgb(0, 255, 0));
    EXPECT_EQ(px(img, 3, 3), kRed);
    EXPECT_EQ(px(img, 11, 11), rgb(0, 255, 0));  // stretched corner: 2x2
    EXPECT_EQ(px(img, 17, 17), kRed);
    EXPECT_EQ(px(img, 20, 20), kWhite);  // mask colour left out
    EXPECT_EQ(px(img, 21, 21), kRed);
    EXPECT_EQ(px(img, 34, 34), rgb(0, 0, 255));
    EXPECT_EQ(px(img, 35, 35), kWhite);
}

TEST(QtDC, BrushesHatchAndPattern) {
    QImage img = whiteImage(40, 20);
    Bitmap pat = Bitmap::create(2, 2, kWhite);
    pat.setPixel(0, 0, kRed);
    {
        QtDC dc(&img);
        dc.fillRect(Rect{0, 0, 20, 20}, Brush::hatched(Hatch::Cross, kBlack));
        dc.fillRect(Rect{20, 0, 40, 20}, Brush::fromBitmap(pat));
    }
    int black = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) black += px(img, x, y) == kBlack;
    // Of 400 pixels, none black would mean no hatch and all black a solid fill; the bounds leave
    // the exact line spacing open.
    EXPECT_GT(black, 20);
    EXPECT_LT(black, 300);
    int red = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 40; ++x) red += px(img, x, y) == kRed;
    // One pixel in four of the 2 x 2 pattern is red: 400 / 4 = 100, wherever the pattern starts,
    // since the area's sides are even.
    EXPECT_EQ(red, 100);
}

TEST(QtDC, TextIsClippedToItsRectangleAndAligned) {
    QImage img = whiteImage(200, 60);
    int w = 0;
    {
        QtDC dc(&img);
        dc.selectFont(Font{"Arial", -30, 0, FW_BOLD});
        dc.setBkMode(BkMode::Transparent);
        const Rect clip{0, 0, 30, 60};
        dc.extTextOut(0, 0, ETO_CLIPPED, &clip, "WWWWW");
        w = dc.textExtent("WWWWW").cx;
        // Shows that the text is wider than the 30 pixel clip; otherwise finding nothing outside
        // would prove nothing.
        EXPECT_GT(w, 60);
        // With TA_RIGHT, x is the right end of the text, so the "I" lies just left of 199.
        dc.setTextAlign(TA_RIGHT | TA_TOP);
        dc.textOut(199, 0, "I");
    }
    int inside = 0, outside = 0;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 30; ++x) inside += px(img, x, y) != kWhite;
        // Stops at 150 to keep the right-aligned "I" out of the count.
        for (int x = 30; x < 150; ++x) outside += px(img, x, y) != kWhite;
    }
    EXPECT_GT(inside, 50);
    EXPECT_EQ(outside, 0);
    int right = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 180; x < 200; ++x) right += px(img, x, y) != kWhite;
    EXPECT_GT(right, 10);
}

TEST(QtDC, EscapedTextRunsUpwards) {
    QImage img = whiteImage(60, 200);
    {
        QtDC dc(&img);
        dc.setBkMode(BkMode::Transparent);
        Font f{"Arial", -20};
        // Escapement counts in tenths of a degree.
        f.escapement = 900;  // 90 degrees: bottom to top
        dc.selectFont(f);
        dc.textOut(10, 190, "WWWWWW");
    }
    int high = 0, right = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 60; ++x)
            if (px(img, x, y) != kWhite) {
                // Ink above 130 is over 60 pixels from the start at 190, farther than a 20 pixel
                // high horizontal line could reach. Such a line would run past x 40 instead.
                high += y < 130;
                right += x > 40;
            }
    EXPECT_GT(high, 50);   // the text climbs from y 190 upwards
    EXPECT_EQ(right, 0);   // and stays in a column about 20 pixels wide
}

TEST(PrinterDC, PdfTextExtractsWithoutLigatures) {
    zx::test::TempDir dir;
    const std::string pdf = dir.path() + "/out.pdf";
    auto dc = PrinterDC::forPdf(pdf, 300);
    ASSERT_TRUE(dc);
    // The order is document, page, drawing, end of page, end of document; the file is read only
    // after endDoc.
    ASSERT_GT(dc->startDoc("Job"), 0);
    ASSERT_GT(dc->startPage(), 0);
    EXPECT_TRUE(dc->isPrinting());
    EXPECT_EQ(dc->deviceCaps(DeviceCap::LogPixelsY), 300);
    EXPECT_GT(dc->deviceCaps(DeviceCap::HorzRes), 2000);
    // 10 points at 300 dots per inch are 41.7 pixels, rounded to 42; negative, so it sets the em
    // size.
    dc->selectFont(Font{"Ariel", -mulDiv(10, 300, 72)});
    dc->textOut(100, 100, "office fluffy first");
    ASSERT_GT(dc->endPage(), 0);
    ASSERT_GT(dc->endDoc(), 0);
    std::string out;
    // Needs pdftotext on the machine; the final "-" sends the text to standard output.
    ASSERT_EQ(zx::test::runCommand("pdftotext '" + pdf + "' -", &out), 0);
    // The words hold ffi, fl and fi, which fonts often join into one glyph; extracted as ligature
    // characters, they would not match this plain string.
    EXPECT_NE(out.find("office fluffy first"), std::string::npos) << out;
}
