// The navigation bar hosted offscreen: its state, its events and its
// colours probed on the rendered window.
#include <gtest/gtest.h>

#include <QTest>
#include <optional>

#include "platform/testkit/testkit.h"
#include "widgetry/module/tests/ControlHost.h"

using namespace ctltest;

namespace {

const IID kEvents = zx::com::guid("{C2077396-87C7-4A72-9341-D160C323A5A4}");
constexpr zx::gui::COLORREF kGrey = zx::gui::rgb(90, 90, 90);
constexpr zx::gui::COLORREF kWhite = zx::gui::rgb(255, 255, 255);

int lightPixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (zx::gui::getR(pixel(img, x, y)) > 160) ++n;
    return n;
}

class NavBar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registerControls(), S_OK);
        ctl.emplace("WIDGETRY.NavBarCtrl.1");
        bar().advise(kEvents);
        wnd = bar().window(24, 200);
        ASSERT_TRUE(wnd);
    }
    QImage image() { return wnd->grab().toImage(); }

    zx::test::TempRoot root;
    std::optional<Control> ctl;
    Control& bar() { return *ctl; }
    QWidget* wnd = nullptr;
};

TEST_F(NavBar, BeforeCreationOnlyTheGreyBackground) {
    EXPECT_EQ(bar().get("BarState")->num(), 0);
    const QImage img = image();
    EXPECT_EQ(findColour(img, kGrey).count, img.width() * img.height());
}

TEST_F(NavBar, ToggleSwitchesCaptionArrowAndFiresTheNewState) {
    bar().call("CreateNavBar", {v("Full Scan"), v(int16_t(-1)), v("SIM"), v(int16_t(0)), v(int16_t(-1))});
    EXPECT_EQ(bar().get("BarState")->num(), 0);
    const QImage before = image();
    EXPECT_EQ(pixel(before, 0, 0), kGrey);
    // The arrow sits at (b, b) with b = (24 - 5) / 2 = 9: a left arrow has
    // its tip at the left column's middle row, a right arrow at the right.
    EXPECT_EQ(pixel(before, 9, 13), kWhite);
    EXPECT_EQ(pixel(before, 13, 9), kWhite);
    EXPECT_EQ(pixel(before, 9, 9), kGrey);
    // The caption: light (white, smoothed) text below the arrow.
    EXPECT_GT(lightPixels(before.copy(0, 30, 24, 170)), 20);

    bar().call("ToggleState");
    EXPECT_EQ(bar().get("BarState")->num(), 1);
    ASSERT_EQ(bar().events().size(), 1u);
    EXPECT_EQ(bar().events()[0].id, 1);
    EXPECT_EQ(bar().events()[0].args.at(0).iVal, 1);
    const QImage after = image();
    EXPECT_EQ(pixel(after, 9, 9), kWhite);    // right arrow: left column full
    EXPECT_EQ(pixel(after, 13, 9), kGrey);
    EXPECT_NE(before.copy(0, 30, 24, 170), after.copy(0, 30, 24, 170));

    // A click toggles back.
    QTest::mouseClick(wnd, Qt::LeftButton, {}, QPoint(12, 100));
    EXPECT_EQ(bar().get("BarState")->num(), 0);
    ASSERT_EQ(bar().events().size(), 2u);
    EXPECT_EQ(bar().events()[1].args.at(0).iVal, 0);
}

TEST_F(NavBar, ContextHelpClickAsksForHelpAndKeepsTheState) {
    bar().call("CreateNavBar", {v("A"), v(int16_t(0)), v("B"), v(int16_t(0)), v(int16_t(-1))});
    bar().put("GetContextHelp", v(LONG(1)));
    QTest::mouseClick(wnd, Qt::LeftButton, {}, QPoint(12, 100));
    ASSERT_EQ(bar().events().size(), 1u);
    EXPECT_EQ(bar().events()[0].id, 2);
    EXPECT_EQ(bar().get("BarState")->num(), 0);
    // ToggleState in help mode fires what a switch would have given.
    bar().call("ToggleState");
    ASSERT_EQ(bar().events().size(), 2u);
    EXPECT_EQ(bar().events()[1].args.at(0).iVal, 1);
    EXPECT_EQ(bar().get("BarState")->num(), 0);
}

}  // namespace
