// Menus: menu resources kept as readable tables, loaded into menus that the
// program changes item by item (found, deleted, grayed, checked, renamed by
// position or by command), and popup menus tracked at a point.
//
// Rules:
//  - A menu resource is registered once per module and id; loading it gives
//    a menu of its own (changes never reach the resource or other loads).
//  - Items are addressed by position (MF_BYPOSITION) or by command
//    (MF_BYCOMMAND, the default); a command is looked for in the menu and
//    then in its submenus, depth first. A position or command that is not
//    there answers failure and changes nothing.
//  - TrackPopupMenu first sends WM_INITMENUPOPUP to its owner (wParam the
//    Menu*, lParam 0; a submenu gets it, with its own Menu*, when it opens),
//    so the owner can gray and check items. The popup then goes through the
//    answer hook of prompts.h (kind PopupMenu, the menu and the point), so a
//    test chooses a command (its result; 0 dismisses the menu); without an
//    answer the menu is shown at the point. The chosen command is posted to
//    the owner as WM_COMMAND (wParam the command), or only answered with
//    TPM_RETURNCMD.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/messages.h"

namespace zx::gui {

constexpr UINT WM_COMMAND = 0x0111, WM_INITMENUPOPUP = 0x0117;

// Item flags and addressing.
constexpr UINT MF_BYCOMMAND = 0x0, MF_BYPOSITION = 0x400, MF_ENABLED = 0x0, MF_GRAYED = 0x1, MF_DISABLED = 0x2,
               MF_UNCHECKED = 0x0, MF_CHECKED = 0x8, MF_POPUP = 0x10, MF_SEPARATOR = 0x800,
               MF_DEFAULT = 0x1000;
// What a lookup that finds nothing answers.
constexpr UINT kNoMenuItem = 0xFFFFFFFF;

// TrackPopupMenu flags.
constexpr UINT TPM_LEFTBUTTON = 0x0, TPM_RIGHTBUTTON = 0x2, TPM_NONOTIFY = 0x80, TPM_RETURNCMD = 0x100;

// One row of a menu resource, in the order the items appear: depth 0 for the
// entries of the menu itself, one deeper for the items of the popup entry
// above. A popup entry has no command and at least one row below it; a
// separator has no text.
struct MenuEntry {
    int depth;
    UINT id;           // command; 0 for separators and popups
    const char* text;  // null for a separator
    UINT flags = 0;    // MF_GRAYED, MF_CHECKED, MF_POPUP, MF_SEPARATOR
};

// Registers (or replaces) one menu resource of a module; the table is
// checked whole (every depth at most one below the row above, popups with
// items, separators without text) and refused (false) when it does not fit.
bool registerMenu(std::string_view module, uint32_t id, std::span<const MenuEntry> entries);

class Menu {
public:
    struct Item {
        UINT id = 0;
        std::string text;
        UINT flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR, MF_POPUP
        std::unique_ptr<Menu> popup;
    };

    Menu();
    Menu(const Menu& other);
    Menu& operator=(const Menu& other);
    ~Menu();

    // Loads a registered menu resource; false (and an empty menu) when the
    // module or id is unknown.
    bool LoadMenu(std::string_view module, uint32_t id);

    int GetMenuItemCount() const { return int(items_.size()); }
    // The command at a position: kNoMenuItem for a popup or a position that
    // is not there, 0 for a separator.
    UINT GetMenuItemID(int pos) const;
    // The submenu at a position, or null.
    Menu* GetSubMenu(int pos) const;
    // An item's text (empty when the item is not there).
    std::string GetMenuString(UINT item, UINT flags) const;
    bool ModifyMenuText(UINT item, UINT flags, std::string_view text);
    // The item's flags (MF_GRAYED, MF_CHECKED, ...), or kNoMenuItem.
    UINT GetMenuState(UINT item, UINT flags) const;
    bool DeleteMenu(UINT item, UINT flags);
    // Inserts a command (or, with MF_SEPARATOR, a separator) before the item
    // addressed by item and flags; by position, a position at the end (or
    // kNoMenuItem) appends. flags may carry MF_GRAYED or MF_CHECKED for the
    // new item. False when the item is not there.
    bool InsertMenu(UINT item, UINT flags, UINT newId, std::string_view text);
    // flags: the addressing and MF_ENABLED, MF_GRAYED or MF_DISABLED; answers
    // the previous enabling flags, or kNoMenuItem.
    UINT EnableMenuItem(UINT item, UINT flags);
    // flags: the addressing and MF_CHECKED or MF_UNCHECKED; answers the
    // previous check flag, or kNoMenuItem.
    UINT CheckMenuItem(UINT item, UINT flags);
    // The default item, shown in bold; kNoMenuItem clears it.
    bool SetDefaultItem(UINT item, bool byPosition);
    // Its position or command, or kNoMenuItem when there is none.
    UINT GetDefaultItem(bool byPosition) const;

    const std::vector<Item>& Items() const { return items_; }

    // Tracks the menu as a popup at a point of the screen for its owner
    // window; see the rules above. Answers the chosen command with
    // TPM_RETURNCMD, otherwise whether one was chosen.
    int TrackPopupMenu(UINT flags, int x, int y, MessageTarget* owner);

private:
    friend struct MenuTableReader;
    // The menu and position of an item, or false.
    bool find(UINT item, UINT flags, Menu*& menu, int& pos) const;
    // Sets the flags of mask to those given; answers their previous state.
    UINT SetItemFlags(UINT item, UINT flags, UINT mask);

    std::vector<Item> items_;
    int default_ = -1;  // position of the default item
};

}  // namespace zx::gui
