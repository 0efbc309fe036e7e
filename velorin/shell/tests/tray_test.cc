// The tray icon, offscreen: what it records it would show (icons, tips,
// balloons), its menu for each view mode and instrument, and the double
// click.
#include <QSystemTrayIcon>

#include "instlink/SharedSettings.h"
#include "shell_fixture.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneTray.h"
#include "velorin/shell/VelorinDoc.h"
#include "widgetry/ui/Keys.h"
#include "widgetry/ui/TrayIcon.h"

using namespace shelltest;
using namespace zx::gui;

namespace {

// Every case starts with a tray already created on view and doc, so the requests it reads begin
// with those that Create made. The requests are read from the class CTrayIcon and not from one
// tray, so a second tray's records would land in the same list.
class TrayTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The view mode is a setting outside the fixture and the menu test changes it, so it is
        // kept here and put back in TearDown.
        m_nMaster = GetMasterUserTuneViewMode();
        // Cleared before Create, so that record 0 is this tray's own NIM_ADD and not something an
        // earlier case left.
        CTrayIcon::ClearRequests();
        tray.Create(&view, &doc);
    }
    void TearDown() override {
        SetMasterUserTuneViewMode(m_nMaster);
        ShellTest::TearDown();
    }
    // Picks out the records that carry a balloon; those that only add the icon or change its
    // picture or tip lack NIF_INFO. The records are copied, so the result stays valid after
    // ClearRequests.
    std::vector<CTrayIcon::NotifyRecord> balloons() const {
        std::vector<CTrayIcon::NotifyRecord> out;
        for (const auto& r : CTrayIcon::Requests())
            if (r.flags & CTrayIcon::NIF_INFO) out.push_back(r);
        return out;
    }
    MainWindow view;  // keeps the commands sent to it
    CVelorinDoc doc;
    // Declared after view and doc, whose addresses it is given, so it is destroyed before them.
    CTuneTray tray;

private:
    int m_nMaster = 0;
};

// A control block with only the acquisition state set, as OnScanEventData takes it.
CMSIOControlBlock controlState(int state) {
    CMSIOControlBlock b;
    b.SetValue(MCBAcquControlRdbk, state);
    return b;
}

// The items of a menu as "text", "text (grayed)" or "-".
std::vector<std::string> items(const Menu& m) {
    std::vector<std::string> out;
    for (const auto& i : m.Items()) {
        if (i.flags & MF_SEPARATOR) out.push_back("-");
        else out.push_back(i.text + ((i.flags & MF_GRAYED) ? " (grayed)" : ""));
    }
    return out;
}

}  // namespace

TEST_F(TrayTest, CreatedWithTheStartIconAndTip) {
    EXPECT_EQ(tray.GetIconId(), IDI_TRAY_START);
    EXPECT_EQ(tray.GetToolTip(), "Establishing instrument comms...");
    const auto& r = CTrayIcon::Requests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0].op, CTrayIcon::NIM_ADD);
    EXPECT_EQ(r[0].owner, &view);
    EXPECT_EQ(r[0].id, CTuneTray::kIconId);
    EXPECT_EQ(r[0].callbackMessage, WM_TUNETRAY_NOTIFICATION());
    EXPECT_EQ(r.back().tip, "Establishing instrument comms...");
}

// The icon has its picture from the start (it is never shown without one)
// and shows the lamp of each state: its colour inside the dark rim.
TEST_F(TrayTest, ShowsTheLampPictureOfItsState) {
    QSystemTrayIcon* icon = view.findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);
    // Compared with what the platform offers, since an offscreen run may have no notification
    // area.
    EXPECT_EQ(icon->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());
    struct Case {
        UINT id;
        QRgb lamp;
    } cases[] = {{IDI_TRAY_START, 0xA8A8C8}, {IDI_TRAY_GREEN, 0x00C800}, {IDI_TRAY_YELLOW, 0xF0C800},
                 {IDI_TRAY_RED, 0xE00000},   {IDI_TRAY_UNLIT, 0x909090}, {IDI_TRAY_BLUE, 0x0078F0}};
    for (const auto& c : cases) {
        // The start icon is checked as Create left it, so its case must stay first: any SetIcon
        // before it would replace the picture.
        if (c.id != IDI_TRAY_START) tray.SetIcon(c.id, "state");
        const QImage img = icon->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(img.size(), QSize(16, 16)) << c.id;
        // The table gives colours without alpha; the opaque byte is added here, so 0x00C800 is
        // expected as 0xFF00C800.
        EXPECT_EQ(img.pixel(8, 8), 0xFF000000u | c.lamp) << c.id;
        EXPECT_EQ(img.pixel(13, 11), 0xFF303030u) << c.id;
        EXPECT_EQ(img.pixel(5, 5), 0xFFFFFFFFu) << c.id;
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << c.id;
    }
}

// The tip carries the link type and is cut where the notification area
// cuts it.
TEST_F(TrayTest, TipCarriesTheLinkSuffixAndIsCutAt127) {
    struct Case {
        int linkType;
        std::string text;
        std::string tip;
    } cases[] = {
        {0, "Ready", "Zorvexion: Ready"},
        {1, "Ready", "Zorvexion (Client): Ready"},
        {2, "Pumping", "Zorvexion (Device): Pumping"},
        {1, std::string(200, 'x'), ("Zorvexion (Client): " + std::string(200, 'x')).substr(0, 127)},
    };
    for (const auto& c : cases) {
        // The link type is set after the tray was created, so the suffix has to follow the
        // settings at SetIcon and cannot be one kept from Create. In the last case the prefix
        // takes 20 characters, which leaves 107 of the 200 x's.
        withSettingsBlock(c.linkType);
        tray.SetIcon(IDI_TRAY_GREEN, c.text);
        EXPECT_EQ(tray.GetIconId(), IDI_TRAY_GREEN);
        EXPECT_EQ(CTrayIcon::Requests().back().tip, c.tip) << c.linkType;
        EXPECT_NE(CTrayIcon::Requests().back().icon, 0u) << "an icon from the program's resources";
    }
}

// The error balloon comes once for each change into "Error" or "Server
// Failed", not for every scan in it.
TEST_F(TrayTest, ErrorBalloonOncePerChangeOfState) {
    withSettingsBlock(1);
    // Traced: 6 to 8 gives "Error", the next two 8s and the 6 nothing, 13 "Server Failed", its
    // repeat nothing, then 13 to 8 "Error" again, although no good state came between. That makes
    // three balloons.
    const int states[] = {6, 8, 8, 8, 6, 13, 13, 8, 8};
    for (int s : states) tray.OnScanEventData(0, CMSIOScanEvent(), controlState(s));
    const auto b = balloons();
    ASSERT_EQ(b.size(), 3u);
    const char* texts[] = {"Error", "Server Failed", "Error"};
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(b[i].info, texts[i]);
        EXPECT_EQ(b[i].infoTitle, "Zorvexion (Client)");
        EXPECT_EQ(b[i].infoFlags, DWORD(CTrayIcon::BalloonError));
        EXPECT_EQ(b[i].timeout, CTuneTray::kBalloonMs);
    }

    CTuneTray undocumented;
    undocumented.Create(&view, nullptr);
    // Drops the three balloons above as well as this tray's own creation, so that the empty list,
    // and the single balloon after it, are exact.
    CTrayIcon::ClearRequests();
    undocumented.OnScanEventData(0, CMSIOScanEvent(), controlState(8));
    EXPECT_TRUE(balloons().empty()) << "no document: no reaction to scans";

    tray.ShowBalloon("Method changed", 2);
    ASSERT_EQ(balloons().size(), 1u);
    EXPECT_EQ(balloons()[0].infoTitle, "Zorvexion") << "the server's balloons carry no link suffix";
    EXPECT_EQ(balloons()[0].infoFlags, 2u);
}

TEST_F(TrayTest, MenuForEachViewModeAndInstrument) {
    const std::string wizard = "&Instrument Tune and Calibration...";
    // The rows with source mode 1 have the wizard grayed, those of view modes 2 and 3 lack
    // Hardware Reset, and only those of instrument 1 keep Inlet Configuration.
    struct Case {
        int master;
        int instrument;
        double source;  // LC or GC source mode of control block 0
        std::vector<std::string> items;
    } cases[] = {
        {0, 0, 0, {"Manual &Tune...", wizard, "&Vent", "&Hardware Reset", "-", "E&xit"}},
        {1, 0, 1, {"Manual &Tune...", wizard + " (grayed)", "&Vent", "&Hardware Reset", "-", "E&xit"}},
        {2, 0, 0, {"Manual &Tune...", wizard, "&Vent", "-", "E&xit"}},
        {3, 0, 1, {"Manual &Tune...", wizard + " (grayed)", "&Vent", "-", "E&xit"}},
        {0, 1, 0, {"Manual &Tune...", wizard, "Inlet &Configuration", "&Vent", "&Hardware Reset", "-", "E&xit"}},
        {3, 1, 1, {"Manual &Tune...", wizard + " (grayed)", "Inlet &Configuration", "&Vent", "-", "E&xit"}},
    };
    for (const auto& c : cases) {
        SetMasterUserTuneViewMode(c.master);
        const ScopedTuneInstrumentId instrument(c.instrument);
        {
            // The lock ends with this inner block, before OnNotify has the tray read the source
            // mode through the link.
            std::lock_guard lk(link.lock());
            // One field of the block holds either model's source mode.
            link.controlBlocks[0].SetValue(c.instrument == 0 ? CBLCSourceMode : CBGCSourceMode, c.source);
        }
        // Emptied for each click, so that a size of 1 means this click opened exactly one menu.
        menus.clear();
        EXPECT_EQ(tray.OnNotify(CTuneTray::kIconId, zx::widgetry::WM_RBUTTONUP), 1);
        ASSERT_EQ(menus.size(), 1u);
        EXPECT_EQ(items(menus[0]), c.items) << "view mode " << c.master << ", instrument " << c.instrument;
        EXPECT_EQ(menus[0].GetDefaultItem(true), 0u) << "the first item is the default";
    }
    // The source mode cannot be read: the menu opens without its graying.
    SetMasterUserTuneViewMode(0);
    {
        std::lock_guard lk(link.lock());
        // Mode 1 would gray the wizard if it were read, so the plain text expected below can only
        // come from the failed read.
        link.controlBlocks[0].SetValue(CBLCSourceMode, 1);
    }
    link.FailNext("GetControlBlockValue", RPC_E_DISCONNECTED);
    menus.clear();
    EXPECT_EQ(tray.OnNotify(CTuneTray::kIconId, zx::widgetry::WM_RBUTTONUP), 1);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(items(menus[0])[1], wizard);
}

TEST_F(TrayTest, DoubleClickSendsTheFirstCommandAndOtherMessagesAreLeft) {
    EXPECT_EQ(tray.OnNotify(CTuneTray::kIconId, zx::widgetry::WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(view.commands, std::vector<UINT>{ID_MANUAL_TUNE}) << "sent, without a menu";
    EXPECT_TRUE(menus.empty());
    EXPECT_EQ(tray.OnNotify(CTuneTray::kIconId, zx::widgetry::WM_LBUTTONUP), 0);
    // The same right click opens the menu under kIconId; under another id it is left alone and
    // returns 0.
    EXPECT_EQ(tray.OnNotify(135, zx::widgetry::WM_RBUTTONUP), 0);
    EXPECT_TRUE(menus.empty());
    EXPECT_EQ(view.commands.size(), 1u);
}

TEST(TrayMenuItems, FoundByTextWithoutCaseAndActedOnByPosition) {
    RegisterVelorinResources();
    Menu bar;
    ASSERT_TRUE(bar.LoadMenu(kVelorinResources, IDR_TRAYMENU));
    // The submenu is reached through bar, which has to outlive this reference.
    Menu& menu = *bar.GetSubMenu(0);
    EXPECT_TRUE(CTuneTray::GrayMenuItem(menu, "&VENT"));
    EXPECT_NE(menu.GetMenuState(ID_VENT, MF_BYCOMMAND) & MF_GRAYED, 0u);
    EXPECT_TRUE(CTuneTray::DeleteMenuItem(menu, "inlet &configuration"));
    EXPECT_EQ(menu.GetMenuState(ID_INLET_GC, MF_BYCOMMAND), kNoMenuItem) << "with its submenu";
    EXPECT_FALSE(CTuneTray::DeleteMenuItem(menu, "Inlet &Configuration"));
    // Case is ignored but the ampersand counts as part of the text: "&VENT" finds "&Vent", "Vent"
    // does not.
    EXPECT_FALSE(CTuneTray::GrayMenuItem(menu, "Vent"));
}
