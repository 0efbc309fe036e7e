// Keyboard shortcuts (accelerator tables): keys that issue commands to a
// window. A table is a module's resource kept as a readable list; a window
// that has one attached answers its keys by sending itself WM_COMMAND
// (menu.h) with the command. Windows of their own (modeless dialogs) try
// the main window's table first, so the program's shortcuts work wherever
// the focus is.
//
// Keys are the system's virtual-key codes with FVIRTKEY (letters and digits
// are their upper-case characters, VK_F1.. the function keys), or a
// character without it; FSHIFT, FCONTROL and FALT must match the modifiers
// held exactly.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/wintypes.h"

class QKeyEvent;
class QWidget;

namespace zx::gui {

constexpr UINT FVIRTKEY = 0x01, FSHIFT = 0x04, FCONTROL = 0x08, FALT = 0x10;
constexpr UINT VK_INSERT = 0x2D, VK_DELETE = 0x2E, VK_F1 = 0x70;

struct AccelEntry {
    UINT flags;    // FVIRTKEY | FSHIFT | FCONTROL | FALT
    UINT key;      // virtual-key code (FVIRTKEY) or character
    UINT command;  // sent as WM_COMMAND
};

// Registers (or replaces) a module's accelerator table.
void registerAccelerators(std::string_view module, uint32_t id, std::span<const AccelEntry> table);

// Gives a window the table of a module (false, and none, when it is not
// registered); a null window or id 0 takes the window's table away.
bool setWindowAccelerators(QWidget* window, std::string_view module, uint32_t id);

// The command of a key press in the window's table, or 0.
UINT acceleratorCommand(const QWidget* window, const QKeyEvent* key);

// Tries the window's table on a key press: a match sends WM_COMMAND with
// the command to the window (when it is a message target) and answers true.
bool TranslateAccelerator(QWidget* window, const QKeyEvent* key);

}  // namespace zx::gui
