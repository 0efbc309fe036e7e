// Key codes and window message numbers of the grids and their editors, and
// the warning sound that cells and editors give.
//
// Keys are the system's virtual-key codes; Qt key events are turned into
// them (and into characters) by VirtualKeyFromQt. The editors hand keys to
// their grid as posted WM_KEYDOWN messages with these codes.
#pragma once
#include <Qt>

#include "platform/base/wintypes.h"
#include "platform/gui/messages.h"

namespace zx::widgetry {

constexpr UINT VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11,
               VK_ESCAPE = 0x1B, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25,
               VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_F2 = 0x71;

constexpr UINT WM_CLOSE = 0x0010, WM_KEYDOWN = 0x0100, WM_CHAR = 0x0102, WM_COMMAND = 0x0111,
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

}  // namespace zx::widgetry
