// Menus from resource tables: what loading gives, the item operations by
// position and by command, and popup tracking answered by the test.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/gui/guitest.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"

using namespace zx::gui;

namespace {

// The first number is the depth: an entry one deeper than the one before belongs to that entry's
// popup, so 110 and 111 go into "&Inlet". At depth 0, "Tray" becomes a popup without the flag, and
// the entry with a null text becomes a separator.
constexpr MenuEntry kTray[] = {
    {0, 0, "Tray"},
    {1, 100, "&Open..."},
    {1, 0, "&Inlet", MF_POPUP},
    {2, 110, "&GC"},
    {2, 111, "&DCI", MF_CHECKED},
    {1, 120, "&Reset"},
    {1, 0, nullptr},
    {1, 130, "E&xit", MF_GRAYED},
};

struct MenuFixture : ::testing::Test {
    // Runs before each test, so registering the same module and id again has to succeed.
    void SetUp() override { ASSERT_TRUE(registerMenu("menutest", 7, kTray)); }
    void TearDown() override { setAnswerHook({}); }
};

// A window that keeps the commands and menu notices it gets.
struct Owner : Wnd {
    Owner() {
        onMessage(WM_COMMAND, [this](WPARAM w, LPARAM) {
            commands.push_back(UINT(w));
            return 0;
        });
        onMessage(WM_INITMENUPOPUP, [this](WPARAM w, LPARAM) {
            // The message carries the address of the menu about to show. The owner keeps it only
            // for comparison and does not own it.
            auto* m = reinterpret_cast<Menu*>(w);
            inits.push_back(m);
            m->EnableMenuItem(120, MF_BYCOMMAND | MF_GRAYED);  // the owner's update
            return 0;
        });
    }
    std::vector<UINT> commands;
    std::vector<Menu*> inits;
};

// Lists one level only; a popup appears by its own text, without its items.
std::vector<std::string> texts(const Menu& m) {
    std::vector<std::string> out;
    for (const auto& i : m.Items()) out.push_back((i.flags & MF_SEPARATOR) ? "-" : i.text);
    return out;
}

}  // namespace

TEST_F(MenuFixture, LoadsTheTableAsNestedMenus) {
    Menu bar;
    ASSERT_TRUE(bar.LoadMenu("MENUTEST", 7)) << "module names compare without case";
    ASSERT_EQ(bar.GetMenuItemCount(), 1);
    // The submenu belongs to bar. The failed load at the end of this test empties bar, so tray
    // must not be used after that.
    Menu* tray = bar.GetSubMenu(0);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(texts(*tray), (std::vector<std::string>{"&Open...", "&Inlet", "&Reset", "-", "E&xit"}));
    EXPECT_EQ(tray->GetMenuItemID(0), 100u);
    EXPECT_EQ(tray->GetMenuItemID(1), kNoMenuItem) << "a popup has no command";
    EXPECT_EQ(tray->GetMenuItemID(3), 0u) << "a separator";
    EXPECT_EQ(tray->GetMenuItemID(9), kNoMenuItem);
    EXPECT_EQ(tray->GetSubMenu(1)->GetMenuItemCount(), 2);
    EXPECT_EQ(tray->GetMenuState(111, MF_BYCOMMAND), UINT(MF_CHECKED)) << "found in the submenu";
    // Separators count as positions: "E&xit" is at 4 because the separator takes 3.
    EXPECT_EQ(tray->GetMenuState(4, MF_BYPOSITION), UINT(MF_GRAYED));
    EXPECT_FALSE(bar.LoadMenu("menutest", 8));
    EXPECT_EQ(bar.GetMenuItemCount(), 0);
}

TEST_F(MenuFixture, RefusesTablesThatDoNotNest) {
    // Each table breaks one rule: a jump from depth 0 to 2, a popup without items, a separator
    // that has a text, and a first entry that is not at depth 0.
    const MenuEntry deepJump[] = {{0, 0, "A"}, {2, 1, "x"}};
    const MenuEntry emptyPopup[] = {{0, 0, "A", MF_POPUP}, {0, 1, "x"}};
    const MenuEntry separatorWithText[] = {{0, 0, "A"}, {1, 1, "x", MF_SEPARATOR}};
    const MenuEntry startsDeep[] = {{1, 1, "x"}};
    for (auto t : {std::span<const MenuEntry>(deepJump), std::span<const MenuEntry>(emptyPopup),
                   std::span<const MenuEntry>(separatorWithText), std::span<const MenuEntry>(startsDeep)})
        EXPECT_FALSE(registerMenu("menutest", 9, t));
    Menu m;
    // None of the refused tables has left anything registered under id 9.
    EXPECT_FALSE(m.LoadMenu("menutest", 9));
}

// Changes to a loaded menu stay in that menu.
TEST_F(MenuFixture, ItemsChangeByPositionAndByCommandInTheirOwnCopy) {
    Menu bar;
    ASSERT_TRUE(bar.LoadMenu("menutest", 7));
    Menu* tray = bar.GetSubMenu(0);
    // Removes "&Inlet" with its submenu, and the later items move up by one. Four items remain, so
    // position 4 is refused below.
    EXPECT_TRUE(tray->DeleteMenu(1, MF_BYPOSITION));
    EXPECT_EQ(texts(*tray), (std::vector<std::string>{"&Open...", "&Reset", "-", "E&xit"}));
    // EnableMenuItem and CheckMenuItem return the state before the change, or kNoMenuItem if there
    // is no such item. That is why graying an enabled item gives MF_ENABLED here.
    EXPECT_EQ(tray->EnableMenuItem(0, MF_BYPOSITION | MF_GRAYED), UINT(MF_ENABLED));
    EXPECT_EQ(tray->GetMenuState(100, MF_BYCOMMAND), UINT(MF_GRAYED));
    EXPECT_EQ(tray->EnableMenuItem(130, MF_BYCOMMAND | MF_ENABLED), UINT(MF_GRAYED));
    EXPECT_EQ(tray->CheckMenuItem(120, MF_BYCOMMAND | MF_CHECKED), UINT(MF_UNCHECKED));
    EXPECT_TRUE(tray->ModifyMenuText(120, MF_BYCOMMAND, "Re&set all"));
    EXPECT_EQ(tray->GetMenuString(1, MF_BYPOSITION), "Re&set all");
    EXPECT_FALSE(tray->DeleteMenu(4711, MF_BYCOMMAND));
    EXPECT_FALSE(tray->DeleteMenu(4, MF_BYPOSITION));
    EXPECT_EQ(tray->EnableMenuItem(4711, MF_GRAYED), kNoMenuItem);

    // Position 1 is "Re&set all", command 120. GetDefaultItem takes false for the command and true
    // for the position. Deleting the item before it moves the default to position 0, and deleting
    // it as well leaves none.
    EXPECT_TRUE(tray->SetDefaultItem(1, true));
    EXPECT_EQ(tray->GetDefaultItem(false), 120u);
    EXPECT_TRUE(tray->DeleteMenu(0, MF_BYPOSITION));
    EXPECT_EQ(tray->GetDefaultItem(true), 0u) << "the default item moves with its item";
    EXPECT_TRUE(tray->DeleteMenu(0, MF_BYPOSITION));
    EXPECT_EQ(tray->GetDefaultItem(true), kNoMenuItem) << "and goes with it";

    Menu again;
    ASSERT_TRUE(again.LoadMenu("menutest", 7));
    EXPECT_EQ(again.GetSubMenu(0)->GetMenuItemCount(), 5) << "the resource is untouched";
}

// Insertion before an item found by position or by command (in a submenu
// too), at the end, and of a separator; the default item keeps its item.
TEST_F(MenuFixture, InsertsBeforeTheAddressedItemAndKeepsTheDefault) {
    Menu bar;
    ASSERT_TRUE(bar.LoadMenu("menutest", 7));
    Menu* tray = bar.GetSubMenu(0);
    ASSERT_TRUE(tray->SetDefaultItem(2, true));
    // "&Reset" was the default at position 2 and is pushed to 3. The default still names command
    // 120, so it follows the item and not the position.
    EXPECT_TRUE(tray->InsertMenu(120, MF_BYCOMMAND | MF_GRAYED, 140, "&Wizard..."));
    EXPECT_EQ(tray->GetDefaultItem(false), 120u);
    EXPECT_EQ(tray->GetMenuState(140, MF_BYCOMMAND), UINT(MF_GRAYED));
    EXPECT_TRUE(tray->InsertMenu(0, MF_BYPOSITION | MF_SEPARATOR, 0, ""));
    // kNoMenuItem as a position means the end of the menu.
    EXPECT_TRUE(tray->InsertMenu(kNoMenuItem, MF_BYPOSITION, 150, "&Last"));
    // Command 111 is in the submenu, so the new item goes there, and the count of the tray itself
    // does not grow.
    EXPECT_TRUE(tray->InsertMenu(111, MF_BYCOMMAND, 112, "D&IP"));
    EXPECT_EQ(texts(*tray),
              (std::vector<std::string>{"-", "&Open...", "&Inlet", "&Wizard...", "&Reset", "-", "E&xit", "&Last"}));
    EXPECT_EQ(texts(*tray->GetSubMenu(2)), (std::vector<std::string>{"&GC", "D&IP", "&DCI"}));
    EXPECT_FALSE(tray->InsertMenu(4711, MF_BYCOMMAND, 160, "x"));
    // Position 9 is beyond the end of eight items and is refused, unlike kNoMenuItem. The count
    // below is the five loaded items and the three added at this level.
    EXPECT_FALSE(tray->InsertMenu(9, MF_BYPOSITION, 160, "x"));
    EXPECT_EQ(tray->GetMenuItemCount(), 8);
}

// The owner updates the menu before it is shown; the chosen command is
// posted to it, or only answered with TPM_RETURNCMD.
TEST_F(MenuFixture, TrackedPopupTellsItsOwnerAndPostsTheChoice) {
    Owner owner;
    Menu bar;
    ASSERT_TRUE(bar.LoadMenu("menutest", 7));
    Menu* tray = bar.GetSubMenu(0);
    tray->SetDefaultItem(0, true);
    std::vector<std::string> shown;
    UINT resetState = 0;
    Point at;
    int answer = 130;
    // Holds answer by reference, so the calls below can change the choice without setting a new
    // hook.
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        if (p.kind != Prompt::Kind::PopupMenu) return std::nullopt;
        shown = texts(*p.menu);
        // Read inside the hook, while the popup would be showing, so a gray state proves that the
        // owner's update came first.
        resetState = p.menu->GetMenuState(2, MF_BYPOSITION);
        at = p.point;
        return Answer::with(answer);
    });
    // Without TPM_RETURNCMD the result tells only of success; the chosen 130 reaches the owner
    // later, when the events run.
    EXPECT_EQ(tray->TrackPopupMenu(TPM_LEFTBUTTON, 40, 50, &owner), 1);
    EXPECT_EQ(shown, texts(*tray));
    EXPECT_EQ(resetState, UINT(MF_GRAYED)) << "grayed by the owner before it showed";
    EXPECT_EQ(at, (Point{40, 50}));
    EXPECT_EQ(owner.inits, std::vector<Menu*>{tray});
    EXPECT_TRUE(owner.commands.empty()) << "posted, not sent";
    QCoreApplication::processEvents();
    EXPECT_EQ(owner.commands, std::vector<UINT>{130});

    answer = 0;  // dismissed
    // A dismissed popup gives 0 and posts no command, but the owner has still been told that it
    // was about to open.
    EXPECT_EQ(tray->TrackPopupMenu(TPM_LEFTBUTTON, 0, 0, &owner), 0);
    answer = 100;
    // The result is now the command itself, and the owner gets neither the command nor the notice.
    // The two notices counted below come from the calls before.
    EXPECT_EQ(tray->TrackPopupMenu(TPM_RETURNCMD | TPM_NONOTIFY, 0, 0, &owner), 100);
    QCoreApplication::processEvents();
    EXPECT_EQ(owner.commands, std::vector<UINT>{130}) << "nothing more posted";
    EXPECT_EQ(owner.inits.size(), 2u) << "TPM_NONOTIFY tells nobody";
}
