// The notification-area icon, the bitmap toolbox, the animation helpers and
// the multi-line caption.
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/gui/guitest.h"
#include "platform/gui/recdc.h"
#include "widgetry/ui/AnimBitmap.h"
#include "widgetry/ui/BitmapToolbox.h"
#include "widgetry/ui/MultiLineString.h"
#include "widgetry/ui/TrayIcon.h"

using namespace zx::gui;

// ---- notification-area icon --------------------------------------------------------------

TEST(TrayIcon, RecordsWhatItWouldShow) {
    // The request list is shared by all tray icons, so entries left by earlier tests are dropped
    // before counting.
    CTrayIcon::ClearRequests();
    Wnd owner, other;
    CTrayIcon tray;
    tray.SetIcon(CreateIconHandle(Bitmap::create(16, 16)), "early");
    tray.Delete();
    tray.ShowInfoBalloon("t", "x", 1000, CTrayIcon::BalloonInfo);
    EXPECT_TRUE(CTrayIcon::Requests().empty()) << "nothing before Create";

    ASSERT_TRUE(tray.Create(&owner, 0x8001, 5));
    // The repeated call reports success although it changes nothing: the entry checked below still
    // has the first owner, message and id.
    EXPECT_TRUE(tray.Create(&other, 0x9000, 6));
    ASSERT_EQ(CTrayIcon::Requests().size(), 1u) << "a second Create keeps the first icon";
    const auto& add = CTrayIcon::Requests()[0];
    EXPECT_EQ(add.op, CTrayIcon::NIM_ADD);
    EXPECT_EQ(add.owner, &owner);
    EXPECT_EQ(add.id, 5u);
    EXPECT_EQ(add.callbackMessage, 0x8001u);
    EXPECT_EQ(add.cbSize, 952u);
    EXPECT_EQ(add.flags, 7u);

    const HICON kept = CreateIconHandle(Bitmap::create(16, 16));
    // Clean-up is off for the first use because the same handle is passed again below; only that
    // second use may destroy it.
    tray.SetIconCleanup(false);
    tray.SetIcon(kept, std::string(200, 'a').c_str());
    EXPECT_TRUE(IsIconHandle(kept)) << "without clean-up the caller keeps the icon";
    // The tip is cut to 127 characters, and a null tip, as passed next, becomes an empty one.
    EXPECT_EQ(CTrayIcon::Requests().back().tip, std::string(127, 'a'));
    tray.SetIconCleanup(true);
    tray.SetIcon(kept, nullptr);
    EXPECT_FALSE(IsIconHandle(kept)) << "with clean-up the icon is destroyed after use";
    EXPECT_EQ(CTrayIcon::Requests().back().tip, "");

    // Every argument is out of range on purpose: the title is cut from 80 to 63 characters, the
    // text from 300 to 255, and the kind 7 falls back to no icon.
    tray.ShowInfoBalloon(std::string(80, 't').c_str(), std::string(300, 'x').c_str(), 4000,
                         CTrayIcon::eBalloonIcon(7));
    const auto& balloon = CTrayIcon::Requests().back();
    EXPECT_EQ(balloon.cbSize, 936u);
    EXPECT_EQ(balloon.flags, CTrayIcon::NIF_INFO);
    EXPECT_EQ(balloon.infoFlags, 0u) << "an unknown kind shows no icon";
    EXPECT_EQ(balloon.info.size(), 255u);
    EXPECT_EQ(balloon.infoTitle.size(), 63u);
    EXPECT_EQ(balloon.timeout, 4000u);
    tray.ShowInfoBalloon(nullptr, nullptr, 0, CTrayIcon::BalloonError);
    EXPECT_TRUE(CTrayIcon::Requests().back().info.empty());

    tray.Delete();
    EXPECT_EQ(CTrayIcon::Requests().back().op, CTrayIcon::NIM_DELETE);
    EXPECT_FALSE(tray.IsCreated());
}

// A tray icon is put on the desktop only once it has its picture (and only
// where the desktop has a notification area): showing one without a picture
// is what Qt warns about ("No Icon set") at every start.
TEST(TrayIcon, IsShownOnlyWithItsPicture) {
    // A Qt message handler is a plain function pointer, so the lambda cannot capture; a static
    // list is what it can still reach. Being static, the list outlives a run and is cleared first.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        warnings << m;
    });
    Wnd owner;
    CTrayIcon tray;
    ASSERT_TRUE(tray.Create(&owner, 0x8001, 5));
    // The Qt icon is a child of the owner window. That is how the test finds it here, and why
    // deleting the owner further down takes the icon with it.
    QSystemTrayIcon* icon = owner.findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->isVisible()) << "no picture yet";

    Bitmap red = Bitmap::create(16, 16, rgb(255, 0, 0));
    tray.SetIcon(CreateIconHandle(red), "ready");
    // Compared with what the desktop offers, so that the test also holds on a machine without a
    // notification area.
    EXPECT_EQ(icon->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(icon->icon().pixmap(16, 16).toImage().pixel(8, 8), qRgb(255, 0, 0));
    EXPECT_EQ(icon->toolTip(), "ready");
    tray.SetIcon(CreateIconHandle(Bitmap()), "none");
    EXPECT_FALSE(icon->isVisible()) << "a picture that did not load takes it off again";
    tray.Delete();
    EXPECT_EQ(owner.findChild<QSystemTrayIcon*>(), nullptr);

    // An icon whose owner went first went with it: removing it later is harmless.
    auto* gone = new Wnd;
    CTrayIcon orphan;
    ASSERT_TRUE(orphan.Create(gone, 0x8001, 5));
    orphan.SetIcon(CreateIconHandle(red), "ready");
    // The owner is deleted while the tray object still counts as created, so Delete then has to
    // cope with a Qt icon that no longer exists.
    delete gone;
    orphan.Delete();
    EXPECT_FALSE(orphan.IsCreated());

    // The earlier handler goes back before the final check, so a failure there is reported in the
    // usual way.
    qInstallMessageHandler(previous);
    EXPECT_FALSE(warnings.join('\n').contains("No Icon set")) << warnings.join('\n').toStdString();
}

// ---- bitmap toolbox --------------------------------------------------------------------------

namespace {

// Records the callbacks in the order they arrive, with the region's number, so that a test can
// compare whole sequences. Rolls are kept apart because one drag can produce many of them.
struct Toolbox : CBitmapToolbox {
    std::vector<std::string> calls;
    std::vector<Point> rolls;
    void OnMouseLeftClick(int r) override { calls.push_back("click " + std::to_string(r)); }
    void OnMouseLeftDown(int r) override { calls.push_back("down " + std::to_string(r)); }
    void OnMouseLeftUp(int r) override { calls.push_back("up " + std::to_string(r)); }
    void OnMouseLeftRoll(int r, const Point& d, const Point&) override {
        (void)r;
        rolls.push_back(d);
    }
};

// Each picture has one flat colour, so a single pixel tells which picture was painted. The hidden
// region covers the same rectangle as the button and is added before it, so a press there reaches
// the button only if disabled regions are skipped.
void makeToolbox(Toolbox& t) {
    Bitmap pics[5];
    const COLORREF colours[5] = {rgb(200, 200, 200), rgb(120, 120, 120), rgb(255, 255, 0), rgb(0, 0, 255),
                                 rgb(0, 255, 0)};
    for (int i = 0; i < 5; ++i) pics[i] = Bitmap::create(100, 40, colours[i]);
    ASSERT_TRUE(t.Initialise(pics, true));
    CBitmapToolboxRgn button, knob, hidden;
    button.Initialise(1, Rect{0, 0, 40, 40}, "Button", false);
    button.SetHotspot(Rect{0, 0, 40, 40});
    hidden.Initialise(3, Rect{0, 0, 40, 40}, "Hidden", false);
    hidden.SetHotspot(Rect{0, 0, 40, 40});
    hidden.SetEnable(false);
    knob.Initialise(2, Rect{50, 0, 90, 40}, "Knob", true);
    // The circle is smaller than the knob's rectangle: it reaches from 55 to 85 across, while the
    // rectangle runs from 50 to 90.
    knob.SetHotspot(Point{70, 20}, 15);
    t.AddRegion(hidden);
    t.AddRegion(button);
    t.AddRegion(knob);
}

}  // namespace

TEST(BitmapToolbox, CircleHotspotTruncatesTheDistance) {
    CBitmapToolboxRgn r;
    r.SetHotspot(Point{50, 50}, 10);
    // The offset (7, 8) is 10.63 long, truncated to 10 and so still within the radius; (8, 8) is
    // 11.31 long, truncated to 11 and outside.
    EXPECT_TRUE(r.IsPointInHotspot(Point{57, 58}));
    EXPECT_FALSE(r.IsPointInHotspot(Point{58, 58}));
    // A region that was never given a hotspot contains no point, not even the origin.
    CBitmapToolboxRgn none;
    EXPECT_FALSE(none.IsPointInHotspot(Point{0, 0}));
}

TEST(BitmapToolbox, PressMoveAndRelease) {
    Toolbox t;
    makeToolbox(t);
    EXPECT_EQ(t.width(), 100);
    // A disabled region does not hide the enabled one behind it.
    QTest::mousePress(&t, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(t.GetRegionLook(1), CBitmapToolbox::Pressed);
    // (95, 35) lies outside both the button and the knob, so no other region can take over the
    // press.
    QTest::mouseMove(&t, QPoint(95, 35));
    EXPECT_EQ(t.GetRegionLook(1), CBitmapToolbox::Background) << "an ordinary region lets go when the mouse leaves";
    QTest::mouseRelease(&t, Qt::LeftButton, {}, QPoint(95, 35));
    // The release is still reported to the region that was pressed; only the click depends on
    // where the button came up.
    EXPECT_EQ(t.calls, (std::vector<std::string>{"down 1", "up 1"})) << "released elsewhere: no click";

    t.calls.clear();
    QTest::mouseClick(&t, Qt::LeftButton, {}, QPoint(20, 20));
    // The click is reported last, after the release.
    EXPECT_EQ(t.calls, (std::vector<std::string>{"down 1", "up 1", "click 1"}));

    t.calls.clear();
    QTest::mousePress(&t, Qt::LeftButton, {}, QPoint(70, 20));
    // (80, 5) is 18 pixels from the knob's centre and so outside its circle of 15, yet the drag
    // goes on. The roll is measured from the press at (70, 20): 80 - 70 = 10, and 20 - 5 = 15
    // because up counts as positive.
    QTest::mouseMove(&t, QPoint(80, 5));
    EXPECT_EQ(t.GetRegionLook(2), CBitmapToolbox::Pressed) << "a knob keeps its pressed look while dragged";
    ASSERT_FALSE(t.rolls.empty());
    EXPECT_EQ(t.rolls.back(), (Point{10, 15})) << "right and up are positive";
    QTest::mouseRelease(&t, Qt::LeftButton, {}, QPoint(80, 5));
    EXPECT_EQ(t.calls.front(), "down 2");
    // -1 means that no region is held.
    EXPECT_EQ(t.GetPressedRegion(), -1);
}

TEST(BitmapToolbox, PaintsNothingBeforeInitialise) {
    Toolbox t;
    t.resize(20, 20);
    const QImage before = t.grab().toImage();
    EXPECT_EQ(before.width(), 20);  // painting without pictures does not fail
    Toolbox made;
    makeToolbox(made);
    made.GetRegion(2)->SetChecked(true);
    const QImage img = made.grab().toImage();
    EXPECT_EQ(QColor(img.pixel(70, 20)), QColor(0, 255, 0)) << "a checked region shows the checked picture";
    // x = 45 lies in the gap between the button, which ends at 40, and the knob, which starts at
    // 50, so the background picture shows there.
    EXPECT_EQ(QColor(img.pixel(45, 20)), QColor(200, 200, 200));
}

// ---- animation ----------------------------------------------------------------------------------

TEST(AnimBitmap, FramesComeFromTheGrid) {
    CAnimBitmap a;
    // A sheet of 100 by 40 cut into frames of 20 by 20 gives five columns and two rows, just
    // enough for the ten frames.
    ASSERT_TRUE(a.Initialise(Bitmap::create(100, 40), 10, Size{20, 20}));
    EXPECT_EQ(a.GetFramesPerRow(), 5);
    EXPECT_EQ(a.GetRows(), 2);
    RecordingDC dc(Rect{0, 0, 100, 100});
    // Each Render moves on by one frame and Play does not go back to the start, so seven rounds
    // leave frame 7 as the next to be drawn.
    for (int i = 0; i < 7; ++i) {
        a.Play(CAnimBitmap::PlayOnceStop);
        a.Render(&dc, Rect{0, 0, 20, 20}, false);
    }
    // The seven blits of the loop are dropped, so that the search below finds only the one under
    // test.
    dc.clear();
    a.Render(&dc, Rect{10, 10, 20, 16}, true);  // frame 7, in a rectangle smaller than a frame
    const auto blits = dc.find("stretchBitmap");
    ASSERT_EQ(blits.size(), 1u);
    ASSERT_EQ(blits[0]->pts.size(), 2u);
    // Frames count from 0 and run along the rows: 7 is column 2 of row 1, hence (40, 20). The
    // target is 10 by 6, so the source ends at (50, 26).
    EXPECT_EQ(blits[0]->pts[0], (Point{40, 20})) << "frame 7 of five per row";
    EXPECT_EQ(blits[0]->pts[1], (Point{50, 26})) << "only what fits the rectangle";
    EXPECT_EQ(blits[0]->rect, (Rect{10, 10, 20, 16})) << "centred in it";
}

TEST(AnimBitmap, PlayStatesEndWhereTheySay) {
    // Three renders play the three frames exactly once. Rewinding then leaves frame 0 current,
    // stopping leaves the last one, 2; either way the last frame is drawn too, which makes three
    // blits.
    for (auto [state, frame] : {std::pair{CAnimBitmap::PlayOnceRewind, 0u}, std::pair{CAnimBitmap::PlayOnceStop, 2u}}) {
        CAnimBitmap a;
        ASSERT_TRUE(a.Initialise(Bitmap::create(60, 20), 3, Size{20, 20}));
        a.Play(state);
        RecordingDC dc(Rect{0, 0, 100, 100});
        for (int i = 0; i < 3; ++i) a.Render(&dc, Rect{0, 0, 20, 20}, false);
        EXPECT_EQ(a.GetCurrentFrame(), frame);
        EXPECT_EQ(a.GetState(), CAnimBitmap::Stopped);
        EXPECT_EQ(dc.find("stretchBitmap").size(), 3u);
    }
    CAnimIcon icon;
    // Without a window Initialise fails, after which Play must leave the state at Stopped and
    // Update must do no harm.
    EXPECT_FALSE(icon.Initialise(nullptr, "Widgetry", {}));
    icon.Play(CAnimIcon::PlayOnceRewind);
    EXPECT_EQ(icon.GetState(), CAnimIcon::Stopped);
    icon.Update();
    Wnd w;
    ASSERT_TRUE(icon.Initialise(&w, "Widgetry", {1, 2, 3}));
    icon.Play(CAnimIcon::PlayOnceStop);
    for (int i = 0; i < 3; ++i) icon.Update();
    // GetShownIcon gives the value from the list, GetIndex its position counted from 0, so the
    // third icon is 3 at index 2.
    EXPECT_EQ(icon.GetShownIcon(), 3u);
    EXPECT_EQ(icon.GetIndex(), 2);
    EXPECT_EQ(icon.GetState(), CAnimIcon::Stopped);
}

// ---- multi-line captions ---------------------------------------------------------------------------

TEST(MultiLineString, SplitsAndPlacesLines) {
    CMultiLineString m;
    // A carriage return with its line feed is one break. An empty text still has one line, and a
    // break at the end opens another, empty one.
    m.SetText("a\r\nbb");
    ASSERT_EQ(m.Lines().size(), 2u);
    EXPECT_EQ(m.Lines()[1].text, "bb");
    m.SetText("");
    EXPECT_EQ(m.Lines().size(), 1u);
    m.SetText("abc\n");
    EXPECT_EQ(m.Lines().size(), 2u);

    // Synthetic metrics: a 16-pixel em gives 8-pixel characters and 16-pixel lines.
    RecordingDC dc(Rect{0, 0, 200, 200});
    dc.selectFont(Font{"Arial", -16});
    m.SetText("a\nbb");
    m.CalcLinePositions(&dc, CMultiLineString::Centre, 0);
    // Positions are relative to the anchor point. Two lines of 16 make a block 32 high, so it
    // starts at -16; "a" is 8 wide and starts at -4, "bb" is 16 wide and starts at -8.
    EXPECT_EQ(std::make_pair(m.Lines()[0].x, m.Lines()[0].y), std::make_pair(-4, -16));
    EXPECT_EQ(std::make_pair(m.Lines()[1].x, m.Lines()[1].y), std::make_pair(-8, 0));
    // The angle is in tenths of a degree, so 900 is a quarter turn, which takes (x, y) to (y, -x).
    m.CalcLinePositions(&dc, CMultiLineString::Centre, 900);
    // The turn is computed in floating point and truncated: 3.9999... becomes 3.
    EXPECT_EQ(std::make_pair(m.Lines()[0].x, m.Lines()[0].y), std::make_pair(-16, 3)) << "(-4,-16) turned";
    // (-8, 0) turned. With y at 0 the rounding error of the turn has nothing to act on, so 8
    // survives the truncation.
    EXPECT_EQ(std::make_pair(m.Lines()[1].x, m.Lines()[1].y), std::make_pair(0, 8));
}
