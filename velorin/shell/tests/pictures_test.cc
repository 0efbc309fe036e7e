// The tune program's pictures, read from the files compiled into the
// library: every picture its tables name loads at its size with its known
// pixels, and the main window draws them (tool bar, activity animations,
// the view's header band and separator, the window icon).
#include <QAction>
#include <QIcon>

#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/tests/program_fixture.h"

using namespace shelltest;
using namespace zx::gui;

namespace {

constexpr QRgb kNone = 0;  // a transparent pixel

struct Probe {
    int x, y;
    QRgb colour;  // opaque #RRGGBB, or kNone
};

// A pixel as the probes name it: transparent ones as kNone.
QRgb probeColour(const QImage& img, int x, int y) {
    const QRgb p = img.pixel(x, y);
    return qAlpha(p) == 0 ? kNone : (p | 0xFF000000u);
}

void expectProbes(const QImage& img, std::initializer_list<Probe> probes, const std::string& what) {
    ASSERT_FALSE(img.isNull()) << what;
    for (const Probe& p : probes)
        EXPECT_EQ(probeColour(img, p.x, p.y), p.colour ? (p.colour | 0xFF000000u) : kNone)
            << what << " at " << p.x << "," << p.y;
}

class PicturesTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(start());
    }
};

}  // namespace

// Each picture the tables name, at its size, with pixels of its own colours.
TEST(Pictures, EveryNamedPictureLoadsWithItsKnownPixels) {
    RegisterFrameResources();
    RegisterVelorinResources();
    wizard::RegisterWizardResources();
    struct Case {
        const char* module;
        UINT id;
        bool icon;
        int width, height;
        std::initializer_list<Probe> probes;
    };
    const Case cases[] = {
        {kVelorinFrameResources, IDB_HEADER_LC, false, 260, 40,
         {{0, 0, 0x57A0CF}, {20, 32, 0xEBF5FF}, {82, 9, 0xFFFFFF}, {259, 20, 0x3E7CB1}}},
        {kVelorinFrameResources, IDB_HEADER_GC, false, 260, 40,
         {{0, 0, 0x57A0CF}, {20, 32, 0xEBF5FF}, {82, 9, 0x4C8FC1}, {130, 20, 0xFFFFFF}}},
        {kVelorinFrameResources, IDB_HEADER_BACKGROUND, false, 8, 40, {{4, 0, 0x57A0CF}, {0, 39, 0x285A96}}},
        {kVelorinFrameResources, IDB_PANE_SEPARATOR, false, 8, 4, {{4, 2, 0xECF0F6}}},
        {kVelorinFrameResources, IDB_SEPARATOR_LINE, false, 8, 2, {{4, 0, 0x285A96}, {4, 1, 0xC8D7EB}}},
        {kVelorinFrameResources, IDR_MAINFRAME, true, 32, 32,
         {{0, 0, kNone}, {16, 1, 0x559DCD}, {14, 18, 0xF0F8FF}, {16, 30, 0x295C97}}},
        {kVelorinResources, IDI_TRAY_GREEN, true, 16, 16, {{8, 8, 0x00C800}, {13, 11, 0x303030}, {5, 5, 0xFFFFFF}}},
        {kVelorinResources, IDI_TRAY_YELLOW, true, 16, 16, {{8, 8, 0xF0C800}, {14, 11, kNone}}},
        {kVelorinResources, IDI_TRAY_RED, true, 16, 16, {{8, 8, 0xE00000}, {13, 11, 0x303030}}},
        {kVelorinResources, IDI_TRAY_START, true, 16, 16, {{8, 8, 0xA8A8C8}, {5, 1, 0x303030}, {0, 0, kNone}}},
        {kVelorinResources, IDI_TRAY_UNLIT, true, 16, 16, {{8, 8, 0x909090}, {5, 5, 0xFFFFFF}}},
        {kVelorinResources, IDI_TRAY_BLUE, true, 16, 16, {{8, 8, 0x0078F0}, {13, 11, 0x303030}}},
        {kVelorinResources, IDB_INSTSTATUS_BANNER, false, 40, 52,
         {{19, 6, 0xFFFFFF}, {18, 25, 0x1F5FA0}, {20, 26, 0x9DBFE2}, {20, 50, 0x4070A0}}},
        {kVelorinResources, IDB_INSTSTATUS_BANNER_FILL, false, 8, 52, {{4, 6, 0xFFFFFF}, {4, 50, 0x4070A0}}},
        {kVelorinResources, IDB_OPTIONS_BANNER, false, 16, 56, {{8, 6, 0xFFFFFF}, {8, 54, 0x4070A0}}},
        {kVelorinResources, IDB_OPTIONS_BANNER_FILL, false, 8, 56, {{4, 28, 0xDFEAF6}, {4, 54, 0x4070A0}}},
        {wizard::kResourceModule, wizard::IDB_WATERMARK, false, 40, 120,
         {{0, 0, 0x1F3F8F}, {10, 55, 0xFFFFFF}, {20, 60, 0x4F7FCF}, {20, 90, 0x7F9FDF}}},
        {wizard::kResourceModule, wizard::IDB_HEADER, false, 32, 32, {{0, 0, 0xEEF2FA}, {16, 16, 0x2F5FAF}}},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.module) + (c.icon ? " icon " : " bitmap ") + std::to_string(c.id);
        const Bitmap b = c.icon ? loadIcon(c.module, c.id) : loadBitmap(c.module, c.id);
        ASSERT_FALSE(b.isNull()) << what;
        EXPECT_EQ(b.width(), c.width) << what;
        EXPECT_EQ(b.height(), c.height) << what;
        expectProbes(*b.image(), c.probes, what);
    }
}

// The tool bar's buttons show their 16 x 15 pictures cut from the strip.
TEST_F(PicturesTest, ToolBarButtonsShowTheirPictures) {
    CAnimToolBar* bar = frame()->GetAnimToolBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->iconSize(), QSize(16, 15));
    struct Case {
        UINT command;
        std::initializer_list<Probe> probes;
    };
    const Case cases[] = {
        {ID_START_ACQUIRING, {{4, 4, 0x00A000}, {9, 7, 0x00A000}, {0, 4, kNone}}},   // a green arrow
        {ID_STOP_ACQUIRING, {{3, 4, 0xC80000}, {7, 7, 0xC80000}, {1, 7, kNone}}},    // a red square
        {ID_FILE_PRINT, {{4, 8, 0x969696}, {1, 7, 0x3C3C3C}, {6, 4, 0xFFFFFF}}},     // a printer
    };
    for (const Case& c : cases) {
        QAction* a = bar->ActionOf(c.command);
        ASSERT_NE(a, nullptr) << c.command;
        expectProbes(a->icon().pixmap(16, 15).toImage().convertToFormat(QImage::Format_ARGB32), c.probes,
                     "button " + std::to_string(c.command));
    }
    // Drawn on the bar: the start button's arrow is there.
    bar->ActionOf(ID_START_ACQUIRING)->setEnabled(true);  // drawn in its own colours
    const QImage shot = bar->grab().toImage();
    const Rect start = bar->GetItemRect(bar->CommandToIndex(ID_START_ACQUIRING));
    int green = 0;
    for (int y = start.top; y < start.bottom; ++y)
        for (int x = start.left; x < start.right; ++x) green += (shot.pixel(x, y) & 0xFFFFFF) == 0x00A000;
    EXPECT_GE(green, 20);
}

// The idle light grows and falls back (its second picture shows again as
// the fourth); the acquiring bars run left to right.
TEST_F(PicturesTest, ActivityAnimationsShowTheirFrames) {
    AnimateCtrl* anim = frame()->GetAnimation();
    ASSERT_NE(anim, nullptr);
    auto frameShot = [&](int k) {
        anim->Play(k, k, 1);
        return anim->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    };
    ASSERT_EQ(anim->size(), QSize(24, 22));

    ASSERT_TRUE(anim->Open(kVelorinFrameResources, IDR_ANIM_IDLE));
    ASSERT_EQ(anim->FrameCount(), 4);
    expectProbes(frameShot(0), {{10, 8, 0x005AC8}, {11, 10, 0x78B4F0}}, "idle 0");
    expectProbes(frameShot(1), {{7, 9, 0x005AC8}, {9, 9, 0x78B4F0}}, "idle 1");
    expectProbes(frameShot(2), {{9, 4, 0x005AC8}, {5, 8, 0x005AC8}, {12, 11, 0x78B4F0}}, "idle 2");
    EXPECT_EQ(frameShot(3), frameShot(1));
    EXPECT_NE(frameShot(0), frameShot(1));

    ASSERT_TRUE(anim->Open(kVelorinFrameResources, IDR_ANIM_ACQUIRING));
    ASSERT_EQ(anim->FrameCount(), 8);
    const Probe bars[8] = {{2, 4, 0x009600},  {5, 5, 0x009600},  {7, 5, 0x009600},  {10, 5, 0x009600},
                           {12, 5, 0x009600}, {15, 4, 0x009600}, {18, 5, 0x009600}, {20, 5, 0x009600}};
    for (int k = 0; k < 8; ++k)
        expectProbes(frameShot(k), {bars[k], {12, 20, 0x3C3C3C}}, "acquiring " + std::to_string(k));
}

// The view's header band: the instrument's picture at the top left, its
// background stretched to the right; the separator line under the upper
// panes (the peak list's window lies over it).
TEST_F(PicturesTest, TheViewDrawsItsHeaderBandAndSeparator) {
    CVelorinView* v = view();
    ASSERT_NE(v, nullptr);
    v->resize(900, 700);
    // The view's own drawing, without the panes over it.
    QImage shot(v->size(), QImage::Format_ARGB32);
    v->render(&shot, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    const Rect r{4, 4, v->width() - 4, v->height() - 4};  // the client area less its 4-pixel margin
    const bool lc = TuneInstrumentId() == 0;
    expectProbes(shot,
                 {{r.left, r.top, 0x57A0CF},
                  {r.left + 20, r.top + 32, 0xEBF5FF},
                  {r.left + 82, r.top + 9, lc ? 0xFFFFFFu : 0x4C8FC1u},
                  {r.right - 10, r.top, 0x57A0CF},
                  {r.right - 10, r.top + 39, 0x285A96}},
                 "header");
    const int y = r.height() * 2 / 3 - 4 + 15;
    expectProbes(shot, {{r.left + 100, y, 0x285A96}, {r.left + 100, y + 1, 0xC8D7EB}}, "separator");
}

TEST_F(PicturesTest, TheMainWindowCarriesTheProgramsIcon) {
    const QImage icon = frame()->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    expectProbes(icon, {{0, 0, kNone}, {16, 1, 0x559DCD}, {14, 18, 0xF0F8FF}}, "window icon");
}
