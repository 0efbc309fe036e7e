// The LED read-back panel: its description, its states and what its lamps
// show, by pixel probes at the lamps' centres.
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/gui/guitest.h"
#include "widgetry/ui/LEDArray.h"

using namespace zx::gui;

namespace {

constexpr const char* kTuneDescription =
    "1|10|9|Vent|1|2|Pumping|2|5|Venting|1|2|Pumped|1|5|Tripped|1|2|Undefined|0|2|Trip|1|2|Undefined|0|2|Ready|1|0|"
    "Establishing instrument comms...|0|2||";

struct Panel : CLEDArray {
    std::vector<DWORD> changes;
    void OnImageChange(DWORD led) override { changes.push_back(led); }
};

COLORREF centreOf(CLEDArray& panel, int led) {
    const QImage img = panel.grab().toImage();
    const int y = (img.height() - CLEDArray::s_nBmpSizeY) / 2 + 8;
    const QRgb p = img.pixel(18 * led + 8, y);
    return rgb(qRed(p), qGreen(p), qBlue(p));
}

}  // namespace

TEST(LEDArray, ReadsTheTuneProgramsDescription) {
    Panel panel;
    ASSERT_TRUE(panel.Initialise(kTuneDescription));
    EXPECT_EQ(panel.GetLEDCount(), 1u);
    EXPECT_EQ(panel.GetStateCount(0), 10u);
    EXPECT_EQ(panel.GetState(0), 9u);
    panel.resize(panel.GetIdealSize().cx, panel.GetIdealSize().cy);
    EXPECT_EQ(panel.ToolTipAt(Point{5, 5}), "Establishing instrument comms...");
    EXPECT_EQ(panel.ToolTipAt(Point{17, 5}), "") << "the gap beside a lamp has no tip";
    EXPECT_EQ(panel.GetIdealSize(), (Size{16, 20}));
    EXPECT_FALSE(panel.IsFlashing());
}

TEST(LEDArray, LampsShowTheirColoursAtTheirCentres) {
    CLEDArray panel;
    ASSERT_TRUE(panel.Initialise(DWORD(8)));
    for (DWORD i = 0; i < 8; ++i) {
        panel.InitLED(i, 2);
        panel.InitState(i, 0, {"off", 0, i});
        panel.InitState(i, 1, {"on", 1, i});
        panel.SetState(i, 1);
    }
    panel.resize(panel.GetIdealSize().cx, 20);
    const COLORREF want[8] = {0x00FF00, 0x00FFFF, 0x0000FF, 0xFFB500, 0xFF00EF, 0x00CEFF, 0xFF0000, 0xCEFF00};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(centreOf(panel, i), want[i]) << "image " << i;
    panel.SetState(2, 0);
    EXPECT_NE(centreOf(panel, 2), want[2]) << "an unlit lamp is dimmed";
    EXPECT_EQ(centreOf(panel, 3), want[3]);
}

TEST(LEDArray, TuneStatesLightTheirLamps) {
    Panel panel;
    ASSERT_TRUE(panel.Initialise(kTuneDescription));
    panel.resize(16, 20);
    EXPECT_NE(centreOf(panel, 0), COLORREF(0x0000FF)) << "establishing comms: red, unlit";
    panel.SetState(0, 8);  // Ready: lit green
    EXPECT_EQ(centreOf(panel, 0), COLORREF(0x00FF00));
    panel.SetState(0, 0);  // Vent: lit red
    EXPECT_EQ(centreOf(panel, 0), COLORREF(0x0000FF));
    EXPECT_EQ(panel.changes, (std::vector<DWORD>{0, 0}));
}

TEST(LEDArray, FlashingStartsAndStops) {
    Panel panel;
    ASSERT_TRUE(panel.Initialise(kTuneDescription));
    panel.SetState(0, 1);  // Pumping flashes
    EXPECT_TRUE(panel.IsFlashing());
    QTest::qWait(1100);
    EXPECT_GE(panel.changes.size(), 2u) << "each flash tells the derived class";
    panel.SetState(0, 3);
    EXPECT_FALSE(panel.IsFlashing());
}

TEST(LEDArray, IgnoresStatesAndLedsOutsideThePanel) {
    Panel panel;
    ASSERT_TRUE(panel.Initialise(kTuneDescription));
    panel.SetState(0, 9);   // the current state
    panel.SetState(0, 10);  // not below the count
    panel.SetState(3, 1);   // no such LED
    panel.InitState(5, 0, {"x", 1, 0});
    EXPECT_EQ(panel.GetState(0), 9u);
    EXPECT_TRUE(panel.changes.empty());
    EXPECT_EQ(panel.GetState(7), 0u);
}

// A description whose numbers do not fit is refused whole instead of
// indexing past the states it gave.
TEST(LEDArray, RefusesDescriptionsThatDoNotFit) {
    const char* bad[] = {
        "",
        "2|1|0|a|1|0||",               // two LEDs announced, one given
        "1|2|2|a|1|0|b|1|0|",          // current state not below the count
        "1|1|0|a|1|9|",                // image beyond the eight
        "1|1|0|a|x|0|",                // a mode that is no number
        "4000000000|",                 // a count the text cannot hold
        "1|100000|0|a|1|0|",           // the same for states
    };
    for (const char* d : bad) {
        Panel panel;
        ASSERT_TRUE(panel.Initialise(kTuneDescription));
        EXPECT_FALSE(panel.Initialise(d)) << d;
        EXPECT_EQ(panel.GetLEDCount(), 1u) << d << ": the panel keeps what it had";
    }
    Panel three;
    ASSERT_TRUE(three.Initialise("3|1|0|a|1|0|1|0|b|1|1|1|0|c|1|2||"));
    EXPECT_EQ(three.GetIdealSize(), (Size{52, 20}));
    Panel none;
    EXPECT_TRUE(none.Initialise(DWORD(0)));
    EXPECT_EQ(none.GetIdealSize(), (Size{0, 0}));
}
