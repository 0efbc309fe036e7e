/*
 * Tests the buffer context, the painting helpers and the two dialog bases. Drawing is checked in
 * two ways: recording contexts list the calls made on them, and real widgets are grabbed into
 * images whose pixels are compared. The dialog tests go through the full life of a dialog, from
 * Initialise over show to DestroyWindow, and compare the window rectangle with what the profile
 * held before. Those that show a dialog create a TempRoot first.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "corekit/ui/DblBufferDC.h"
#include "corekit/ui/DialogPlus.h"
#include "platform/base/strtable.h"
#include "platform/gui/app.h"
#include "platform/gui/guitest.h"
#include "platform/gui/recdc.h"
#include "platform/testkit/testkit.h"

using namespace zx::gui;

namespace {

// A red banner of 30 x 12 and its blue fill of 10 x 12.
const BitmapEntry kBitmaps[] = {{100, ":/corekit/ui/tests/banner.png"}, {101, ":/corekit/ui/tests/banner-fill.png"}};
const zx::StringEntry kStrings[] = {{3010, "Instrument serial number"}};

// The constructor runs during static initialisation, so the bitmaps and strings are registered
// before a test asks for them.
struct Resources {
    Resources() {
        registerBitmaps("testapp", kBitmaps);
        zx::registerStrings("testapp", kStrings);
    }
};
const Resources kResources;

// A dialog with two controls, sized like a template of 200 x 100.
class TestDlg : public CDialogPlusEx {
public:
    // The controls and sizes are set by hand here. Id 3010 has a registered string and id 1 has
    // none, which the tool tip test relies on.
    explicit TestDlg(bool resizable = false) : CDialogPlusEx(500) {
        SetResizable(resizable);
        edit = new QLineEdit(this);
        edit->setGeometry(10, 10, 100, 20);
        zx::gui::setControlId(edit, 3010);
        ok = new QPushButton("OK", this);
        ok->setGeometry(10, 50, 60, 20);
        zx::gui::setControlId(ok, 1);
        setGeometry(40, 30, 200, 100);
    }
    // Lets a test make the exchange fail and so keep the dialog open on OK.
    bool DoDataExchange(bool) override { return dataOk; }
    // Keeps the layout rectangle the base class passed, for comparison after show.
    void CreateControls(const Rect& r) override { created = r; }
    using CDialogPlus::OnToolTipNeedText;
    QLineEdit* edit;
    QPushButton* ok;
    bool dataOk = true;
    Rect created;
};

void storePosition(const char* sec, Rect r) {
    writeProfileInt(sec, "WindowPosLeft", r.left);
    writeProfileInt(sec, "WindowPosTop", r.top);
    writeProfileInt(sec, "WindowPosRight", r.right);
    writeProfileInt(sec, "WindowPosBottom", r.bottom);
}

// Right and bottom are exclusive, in the same form as the stored rectangles.
Rect windowRect(const QWidget& w) {
    const QRect g = w.geometry();
    return Rect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

}  // namespace

TEST(DblBufferDC, PaintsIntoMemoryAndCopiesTheUpdateBoxOut) {
    RecordingDC noWindow(Rect{0, 0, 100, 100});
    {
        // A context without a window is refused: there is no memory context, and the destructor
        // copies nothing.
        CDblBufferDC buf(&noWindow, nullptr, true);
        EXPECT_EQ(buf.GetDC(), nullptr);
    }
    EXPECT_TRUE(noWindow.find("bitBlt").empty());

    QWidget w;
    RecordingDC target(Rect{0, 0, 100, 80});
    target.setWindow(&w);
    target.selectClipRect(Rect{10, 20, 60, 70});
    {
        CDblBufferDC buf(&target, nullptr, true);
        ASSERT_NE(buf.GetDC(), nullptr);
        EXPECT_EQ(buf.GetUpdateBox(), (Rect{10, 20, 60, 70}));
        // The memory context made by a RecordingDC is itself a RecordingDC, so its calls can be
        // inspected as well.
        auto* mem = static_cast<RecordingDC*>(buf.GetDC());
        ASSERT_EQ(mem->find("fillRect").size(), 1u);
        EXPECT_EQ(mem->find("fillRect")[0]->rect, (Rect{10, 20, 60, 70}));
        EXPECT_EQ(mem->find("fillRect")[0]->color, sysColor(SysColor::Window));
        // Nothing reaches the target while the buffer lives; the single copy comes when the block
        // ends.
        EXPECT_TRUE(target.find("bitBlt").empty());
    }
    auto blits = target.find("bitBlt");
    ASSERT_EQ(blits.size(), 1u);
    EXPECT_EQ(blits[0]->rect, (Rect{10, 20, 60, 70}));
    // The source point equals the destination corner, because both contexts share coordinates.
    EXPECT_EQ(blits[0]->pts[0], (Point{10, 20}));
}

TEST(DblBufferDC, WindowBufferShowsOnTheScreenInOneCopy) {
    struct W : Wnd {
        void OnPaint(DC&) override {
            // Built inside OnPaint, where the window has an active paint context, and copied out
            // when the method returns.
            CDblBufferDC buf(this, nullptr, true);
            ok = buf.GetDC() != nullptr;
            if (ok) buf.GetDC()->fillSolidRect(Rect{0, 0, 10, 10}, rgb(0, 128, 0));
        }
        bool ok = false;
    } w;
    w.resize(30, 30);
    QImage img = w.grab().toImage();
    EXPECT_TRUE(w.ok);
    // Pixel (3, 3) lies in the 10 x 10 square painted by OnPaint; (20, 20) lies outside it and
    // shows the buffer's background fill.
    EXPECT_EQ(QColor(img.pixel(3, 3)), QColor(0, 128, 0));
    EXPECT_EQ(QColor(img.pixel(20, 20)).rgb(), QColor(getR(sysColor(SysColor::Window)), getG(sysColor(SysColor::Window)), getB(sysColor(SysColor::Window))).rgb());
    CDblBufferDC outside(&w, nullptr, true);  // not painting: no context
    EXPECT_EQ(outside.GetDC(), nullptr);
}

TEST(DblBufferDC, WallpaperTilesAndAZeroSizedBitmapDrawsNothing) {
    RecordingDC dc(Rect{0, 0, 100, 100});
    Bitmap tile = Bitmap::create(8, 8);
    // Tiles of 8 x 8 over 20 x 10 need columns at 0, 8 and 16 and rows at 0 and 8, so six draws,
    // row by row.
    CDblBufferDC::PasteWallpaper(&dc, Rect{0, 0, 20, 10}, tile, true);
    std::vector<Point> at;
    for (auto* c : dc.find("drawBitmap")) at.push_back(Point{c->x, c->y});
    EXPECT_EQ(at, (std::vector<Point>{{0, 0}, {8, 0}, {16, 0}, {0, 8}, {8, 8}, {16, 8}}));
    dc.clear();
    CDblBufferDC::PasteWallpaper(&dc, Rect{0, 0, 20, 10}, Bitmap(), true);   // zero size: ends, draws nothing
    CDblBufferDC::PasteWallpaper(&dc, Rect{0, 0, 20, 10}, Bitmap(), false);
    CDblBufferDC::PasteBanner(&dc, Rect{0, 0, 50, 10}, Bitmap(), Bitmap(), nullptr);
    EXPECT_TRUE(dc.calls().empty());
    // Centred: the top-left pixel's colour, then the bitmap once in the middle.
    tile.setPixel(0, 0, rgb(1, 2, 3));
    // The offsets are whole-number halves: (21 - 8) / 2 = 6 and (11 - 8) / 2 = 1.
    CDblBufferDC::PasteWallpaper(&dc, Rect{0, 0, 21, 11}, tile, false);
    ASSERT_EQ(dc.find("fillRect").size(), 1u);
    EXPECT_EQ(dc.find("fillRect")[0]->color, rgb(1, 2, 3));
    ASSERT_EQ(dc.find("drawBitmap").size(), 1u);
    EXPECT_EQ(dc.find("drawBitmap")[0]->x, 6);
    EXPECT_EQ(dc.find("drawBitmap")[0]->y, 1);
}

TEST(DblBufferDC, BannerRepeatsItsFillAndWrapsItsTextAtTheBannerHeight) {
    RecordingDC dc(Rect{0, 0, 200, 100});
    dc.selectFont(Font{"Arial", -10});  // ascent 8, 5 per character
    const Bitmap banner = loadBitmap("testapp", 100), fill = loadBitmap("testapp", 101);
    // The banner covers 0 to 30; the fill follows at 30, 40 and 50, and its last copy runs past
    // the width of 55.
    CDblBufferDC::PasteBanner(&dc, Rect{0, 0, 55, 40}, banner, fill, "long banner text that wraps");
    std::vector<int> xs;
    for (auto* c : dc.find("drawBitmap")) xs.push_back(c->x);
    EXPECT_EQ(xs, (std::vector<int>{0, 30, 40, 50}));
    auto texts = dc.find("drawText");
    // The measuring call is not in the record, so only the real drawing counts.
    ASSERT_EQ(texts.size(), 1u);
    // left = banner width + average width 5, top = ascent / 3, right = width 55, bottom = banner height.
    EXPECT_EQ(texts[0]->rect, (Rect{35, 2, 55, 12}));
    EXPECT_EQ(texts[0]->flags & DT_WORDBREAK, DT_WORDBREAK);
    EXPECT_EQ(dc.bkMode(), BkMode::Opaque);  // restored
}

TEST(DialogPlusEx, FirstShowKeepsTheTemplatePlacement) {
    zx::test::TempRoot root;
    TestDlg d;
    d.Initialise("testapp", "First", nullptr);
    d.show();
    EXPECT_EQ(windowRect(d), (Rect{40, 30, 240, 130}));
    // Without a banner the layout rectangle is the 200 x 100 client area less 5 on each side.
    EXPECT_EQ(d.created, (Rect{5, 5, 195, 95}));
    d.DestroyWindow();
    // Destroying the dialog stores its exclusive right edge, 40 + 200.
    EXPECT_EQ(profileInt("First", "WindowPosRight", 0), 240);
}

TEST(DialogPlusEx, StoredPlacementIsWidenedAndKeptOnTheScreen) {
    zx::test::TempRoot root;
    const Size screen = fullScreenSize();
    struct Case {
        const char* name;
        Rect stored;
        bool resizable;
        Rect want;
    };
    // The template size is 200 x 100. A stored width of 50 grows to 200 while the height of 490
    // stays; -30 is shifted by 30; a right edge of screen.cx + 250 moves back by 251. The fixed
    // dialog takes only the corner (70, 80) and keeps its own size.
    const Case cases[] = {
        {"narrower is widened", Rect{10, 10, 60, 500}, true, Rect{10, 10, 210, 500}},
        {"negative left starts at 0", Rect{-30, 5, 270, 205}, true, Rect{0, 5, 300, 205}},
        {"beyond the right edge ends inside", Rect{screen.cx - 50, 5, screen.cx + 250, 205}, true,
         Rect{screen.cx - 301, 5, screen.cx - 1, 205}},
        {"not resizable: moved, not resized", Rect{70, 80, 400, 400}, false, Rect{70, 80, 270, 180}},
    };
    for (const auto& c : cases) {
        storePosition("Pos", c.stored);
        TestDlg d(c.resizable);
        d.Initialise("testapp", "Pos", nullptr);
        d.show();
        EXPECT_EQ(windowRect(d), c.want) << c.name;
        d.DestroyWindow();
    }
}

TEST(DialogPlusEx, ModelessOkHidesOnlyWhenTheDataExchangeSucceeds) {
    zx::test::TempRoot root;
    // Allocated with new because a modeless dialog deletes itself; the QPointer turns null when
    // that happens.
    auto* d = new TestDlg;
    QPointer<TestDlg> alive(d);
    d->Initialise("testapp", "Modeless", nullptr);
    ASSERT_TRUE(d->Create(500));
    d->dataOk = false;
    // The button has control id 1, and its click arrives at OnOK, which asks DoDataExchange before
    // hiding.
    d->ok->click();
    EXPECT_TRUE(d->isVisible());
    d->dataOk = true;
    d->ok->click();
    EXPECT_FALSE(d->isVisible());
    d->show();
    d->OnCancel();
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(alive);
    d->DestroyWindow();  // deletes itself afterwards
    // No event loop runs here, so the deferred deletion has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);
}

TEST(DialogPlus, BannerMovesControlsDownAndIsPainted) {
    zx::test::TempRoot root;
    TestDlg d;
    CDialogPlus::tagDPEXTRA extra;
    // No wallpaper id is given, so the default wallpaper is used.
    extra.flags = CDialogPlus::DPEXTRA_BANNER | CDialogPlus::DPEXTRA_WALLPAPER;
    extra.bannerId = 100;
    extra.bannerFillId = 101;
    d.Initialise("testapp", "Banner", &extra);
    EXPECT_EQ(d.GetBannerHeight(), 12);
    d.show();
    // The 12-pixel banner moves the edit from 10 to 22 and raises the height from 100 to 112.
    EXPECT_EQ(d.edit->y(), 22);
    EXPECT_EQ(d.height(), 112);
    Rect rc;
    d.CalcClientRect(rc);
    EXPECT_EQ(rc.top, 12);
    // Banner height 12 plus the margin of 5.
    EXPECT_EQ(d.created.top, 17);
    QImage img = d.grab().toImage();
    EXPECT_EQ(QColor(img.pixel(2, 2)), QColor(255, 0, 0));    // banner bitmap
    EXPECT_EQ(QColor(img.pixel(150, 2)), QColor(0, 0, 255));  // fill
    // The default wallpaper below the banner (its two greys).
    const QColor wall = QColor(img.pixel(190, 95));
    EXPECT_TRUE(wall == QColor(0xE4, 0xE4, 0xE4) || wall == QColor(0xD8, 0xD8, 0xD8)) << wall.name().toStdString();
    d.DestroyWindow();
}

TEST(DialogPlus, ToolTipsComeFromTheStringOfTheControlId) {
    TestDlg d;
    // The two-argument form sets no profile section; tool tips need only the module.
    d.Initialise("testapp", nullptr);
    std::string text;
    EXPECT_TRUE(d.OnToolTipNeedText(3010, text));
    EXPECT_EQ(text, "Instrument serial number");
    text = "x";
    EXPECT_TRUE(d.OnToolTipNeedText(1, text));  // no string: an empty tip
    EXPECT_EQ(text, "");
}
