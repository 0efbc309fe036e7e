// The read-back LED: the state it takes from the read-backs, the tray icon
// it sends to the main window (flashing on a clock the test drives), and
// the lamp's colours probed at its centre.
#include "shell_fixture.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneDigiReadback.h"

using namespace shelltest;
using namespace zx::gui;

namespace {

// The panel with its flash timer driven by the test: each Tick is one
// period of the timer.
struct Panel : CTuneDigiReadback {
    // Calls the timer handler directly, so the flash advances one phase per call and no test waits
    // on real time.
    void Tick() { OnTimer(kFlashTimer); }
};

// The defaults are all zero, so a call that names only the vacuum can't reach ready: readbacks(3)
// gives state 3, while readbacks(3, 1, 1, 1) gives kReady.
CMSIOControlBlock readbacks(double vacuum, double operate = 0, double vacOk = 0, double door = 0) {
    CMSIOControlBlock b;
    b.SetValue(MCBVacStatusRdbk, vacuum);
    b.SetValue(CBOperate, operate);
    b.SetValue(MCBVacOKRdbk, vacOk);
    b.SetValue(MCBDoorSwitchRdbk, door);
    return b;
}

// Takes the lamp as a 16-pixel square at the left edge, centred vertically. For a panel 20 high
// the probe is at x 8, y (20 - 16) / 2 + 8 = 10.
COLORREF lampCentre(QWidget& panel) {
    const QImage img = panel.grab().toImage();
    return pixelAt(img, 8, (img.height() - 16) / 2 + 8);
}

}  // namespace

TEST_F(ShellTest, ReadbacksFromPumpingToReadyChooseTheTrayIcon) {
    Panel panel;
    ASSERT_TRUE(panel.Initialise());
    panel.resize(panel.GetIdealSize().cx, panel.GetIdealSize().cy);
    EXPECT_EQ(panel.GetState(0), 9u) << "before the first read-back";
    EXPECT_TRUE(main.icons.empty());
    const CMSIOScanEvent se = scanEvent(0, 0, 100, 110);

    // The order of the rows matters: one panel goes through them all, and whether an icon is sent
    // depends on the state the row before left. A null text marks a row that must send nothing;
    // its icon is not looked at.
    struct Step {
        CMSIOControlBlock block;
        DWORD state;
        UINT icon;
        const char* text;
    } steps[] = {
        {readbacks(1), 1, IDI_TRAY_UNLIT, "Pumping"},  // flashing, dark at first
        {readbacks(3), 3, IDI_TRAY_YELLOW, "Pumped"},
        {readbacks(3, 1, 1, 0), 3, 0, nullptr},  // door open: still pumped, nothing sent
        {readbacks(3, 1, 1, 1), CTuneDigiReadback::kReady, IDI_TRAY_GREEN, "Ready"},
        {readbacks(0, 1, 1, 1), 0, IDI_TRAY_RED, "Vent"},
        {readbacks(5), 5, IDI_TRAY_UNLIT, "Undefined"},
        {readbacks(5, 1, 1, 1), 5, 0, nullptr},
    };
    for (const auto& s : steps) {
        // Cleared for each row, so that the count below is of this scan event's icons alone.
        main.icons.clear();
        panel.OnScanEventData(0, se, s.block);
        EXPECT_EQ(panel.GetState(0), s.state);
        if (!s.text) {
            EXPECT_TRUE(main.icons.empty()) << "an unchanged state sends nothing";
            continue;
        }
        // An assertion, because the lines after it index the first icon.
        ASSERT_EQ(main.icons.size(), 1u) << s.text;
        EXPECT_EQ(main.icons[0].icon, s.icon) << s.text;
        EXPECT_EQ(main.icons[0].text, s.text);
    }
    EXPECT_EQ(panel.GetStateCount(0), 10u);
}

// While pumping the lamp flashes every 500 ms and the tray icon follows it:
// 143 lit, 504 dark.
TEST_F(ShellTest, PumpingAlternatesTheTrayIconWithTheFlash) {
    Panel panel;
    ASSERT_TRUE(panel.Initialise());
    panel.resize(16, 20);
    // Entering the pumping state already sends the unlit icon, so the first Tick below is the one
    // that lights the lamp.
    panel.OnScanEventData(0, CMSIOScanEvent(), readbacks(1));
    ASSERT_TRUE(panel.IsFlashing());
    EXPECT_EQ(CLEDArray::kFlashPeriodMs, 500u);
    std::vector<UINT> icons;
    std::vector<COLORREF> lamps;
    for (int i = 0; i < 4; ++i) {
        main.icons.clear();
        panel.Tick();
        ASSERT_EQ(main.icons.size(), 1u);
        icons.push_back(main.icons[0].icon);
        lamps.push_back(lampCentre(panel));
    }
    EXPECT_EQ(icons, (std::vector<UINT>{IDI_TRAY_YELLOW, IDI_TRAY_UNLIT, IDI_TRAY_YELLOW, IDI_TRAY_UNLIT}));
    EXPECT_EQ(lamps[0], CLEDArray::s_crLit[5]) << "lit in the pumping colour";
    EXPECT_NE(lamps[1], CLEDArray::s_crLit[5]);
    EXPECT_EQ(lamps[2], lamps[0]);

    // The icons are not cleared after the last Tick, so the ready icon is looked for at the back
    // of the list.
    panel.OnScanEventData(0, CMSIOScanEvent(), readbacks(3, 1, 1, 1));
    EXPECT_FALSE(panel.IsFlashing()) << "ready does not flash";
    EXPECT_EQ(main.icons.back().icon, IDI_TRAY_GREEN);
}

TEST_F(ShellTest, LampColoursAtTheirCentres) {
    Panel panel;
    ASSERT_TRUE(panel.Initialise());
    panel.resize(16, 20);
    struct Case {
        CMSIOControlBlock block;
        COLORREF colour;
        const char* name;
    } cases[] = {
        {readbacks(3, 1, 1, 1), rgb(0x00, 0xFF, 0x00), "ready"},
        {readbacks(3), rgb(0xFF, 0xCE, 0x00), "pumped"},
        {readbacks(0), rgb(0xFF, 0x00, 0x00), "vent"},
        {readbacks(4), rgb(0xFF, 0x00, 0x00), "tripped"},
    };
    for (const auto& c : cases) {
        panel.OnScanEventData(0, CMSIOScanEvent(), c.block);
        EXPECT_EQ(lampCentre(panel), c.colour) << c.name;
    }
    // The tripped case has just left the lamp red, so a panel that kept its old colour would fail
    // here.
    panel.OnScanEventData(0, CMSIOScanEvent(), readbacks(5));
    EXPECT_NE(lampCentre(panel), rgb(0xFF, 0x00, 0x00)) << "undefined: the lamp is dark";
    panel.OnScanEventData(0, CMSIOScanEvent(), readbacks(3, 1, 1, 1));
    // Four times the panel's 16 by 20, which keeps its proportions.
    QImage big = panel.grab().toImage().scaled(64, 80);
    saveCapture(big, "readback_led");
}

TEST_F(ShellTest, ReadbackWithoutMainWindowSendsNothing) {
    // SetUp has registered the main window with the link, so it is taken away before the panel
    // exists.
    link.SetMainWindow(nullptr);
    Panel panel;
    ASSERT_TRUE(panel.Initialise());
    // Vent is a change from the initial state 9 and would send the red icon if there were a
    // window.
    panel.OnScanEventData(0, CMSIOScanEvent(), readbacks(0));
    EXPECT_EQ(panel.GetState(0), 0u);
    EXPECT_TRUE(main.icons.empty());
}
