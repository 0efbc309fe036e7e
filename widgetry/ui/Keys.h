// Key codes and window message numbers of the grids and their editors, the
// warning sound that cells and editors give, and what the library's child
// windows share (creation, tool tips).
//
// Keys are the system's virtual-key codes; Qt key events are turned into
// them (and into characters) by VirtualKeyFromQt. The editors hand keys to
// their grid as posted WM_KEYDOWN messages with these codes.
#pragma once
#include <QEvent>
#include <QWidget>
#include <Qt>
#include <functional>
#include <string>

#include "platform/base/wintypes.h"
#include "platform/gui/dc.h"
#include "platform/gui/menu.h"
#include "platform/gui/messages.h"

namespace zx::widgetry {

constexpr UINT VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11,
               VK_ESCAPE = 0x1B, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25,
               VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_F2 = 0x71;

using zx::gui::WM_COMMAND;
constexpr UINT WM_CLOSE = 0x0010, WM_KEYDOWN = 0x0100, WM_CHAR = 0x0102,
               WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203,
               WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205;

// The virtual-key code of a Qt key, 0 for keys the grids do not use by code.
UINT VirtualKeyFromQt(int qtKey);
// Whether a modifier is held now.
bool IsKeyDown(UINT vk);

// Warning sounds: the system's warning (cells) and default sound (editors).
// Every sound is counted, so that a test can see it was given.
void MessageBeep(UINT type);
int BeepCount();

// Window styles the library's child windows understand in Create.
constexpr DWORD WS_VISIBLE = 0x10000000;

// Makes w a child window of parent with a class name, control id and place.
void CreateChildWindow(QWidget* w, const char* className, DWORD style, const zx::gui::Rect& rect,
                       QWidget* parent, UINT id);

// Answers a tool-tip request of w with the text for the point (an empty
// text hides the tip); false for any other event.
bool HandleToolTipEvent(QWidget* w, QEvent* e, const std::function<std::string(const zx::gui::Point&)>& textAt);

}  // namespace zx::widgetry
