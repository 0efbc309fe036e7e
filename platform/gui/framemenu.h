// A frame's menu bar from a menu (menu.h). Each top-level popup is filled
// as it opens: the frame first gets WM_INITMENU (wParam the menu), so it
// can change the menu, then every item takes the frame's update route
// (enabled, check, text). A chosen item posts WM_COMMAND to the frame.
#pragma once
#include "platform/gui/frame.h"
#include "platform/gui/menu.h"

namespace zx::gui {

constexpr UINT WM_INITMENU = 0x0116;

// Gives the frame a menu bar showing menu (which must outlive the frame's
// use of it); null takes the menu bar away.
void setFrameMenu(FrameWnd* frame, Menu* menu);

}  // namespace zx::gui
