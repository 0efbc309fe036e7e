// The animated bitmap control hosted offscreen: its white area with its
// name drawn from (10, 10), and its about box called by name.
#include <gtest/gtest.h>

#include <optional>

#include "platform/gui/prompts.h"
#include "platform/gui/window.h"
#include "platform/testkit/testkit.h"
#include "widgetry/module/tests/ControlHost.h"

using namespace ctltest;

namespace {

constexpr zx::gui::COLORREF kWhite = zx::gui::rgb(255, 255, 255);

class AnimateBitmap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(registerControls(), S_OK); }
    zx::test::TempRoot root;
};

TEST_F(AnimateBitmap, DrawsItsNameOnWhite) {
    Control ctl("WIDGETRY.AnimateBitmapCtrlCtrl.1");
    ASSERT_TRUE(ctl);
    QWidget* wnd = ctl.window(200, 60);
    ASSERT_TRUE(wnd);
    const QImage img = wnd->grab().toImage();
    // The text is the only thing on the white area, and it starts at (10, 10).
    int text = 0, outside = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            if (pixel(img, x, y) == kWhite) continue;
            ++text;
            if (x < 10 || y < 10) ++outside;
        }
    EXPECT_GT(text, 50);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(pixel(img, 199, 59), kWhite);
}

TEST_F(AnimateBitmap, AboutBoxNamesTheControl) {
    Control ctl("WIDGETRY.AnimateBitmapCtrlCtrl.1");
    ASSERT_TRUE(ctl);
    std::optional<zx::gui::Prompt> shown;
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        shown = p;
        return zx::gui::Answer::with(zx::gui::IDOK);
    });
    EXPECT_EQ(ctl.call("AboutBox")->hr, S_OK);
    zx::gui::setAnswerHook({});
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->caption, "About AnimateBitmapCtrl Control");
    EXPECT_EQ(shown->text, "AnimateBitmapCtrl Control, Version 1.0");
}

}  // namespace
