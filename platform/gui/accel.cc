/*
 * Matches key presses against per-window shortcut tables and turns a hit into a WM_COMMAND
 * message. Tables are registered under a case-folded module name and an id, then copied to a
 * window when attached, so registering one again leaves attached windows on their old copy until
 * they are attached again. One mutex guards both maps.
 */
#include "platform/gui/accel.h"

#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/gui/menu.h"

namespace zx::gui {

namespace {

std::mutex gMutex;
std::map<std::string, std::map<uint32_t, std::vector<AccelEntry>>> gTables;
std::map<const QWidget*, std::vector<AccelEntry>> gAttached;

// The virtual-key code of a Qt key, 0 for keys no table names.
UINT virtualKey(int key) {
    // Qt's codes for these letters and digits equal their upper-case ASCII values, so they pass
    // through; F5 becomes 0x70 + 4 = 0x74.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) return UINT(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + UINT(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    default: return 0;
    }
}

}  // namespace

void registerAccelerators(std::string_view module, uint32_t id, std::span<const AccelEntry> table) {
    std::lock_guard lk(gMutex);
    gTables[foldCase(module)][id].assign(table.begin(), table.end());
}

bool setWindowAccelerators(QWidget* window, std::string_view module, uint32_t id) {
    if (!window) return false;
    std::lock_guard lk(gMutex);
    // Erasing before the lookup means a failed attach also leaves the window without a table.
    gAttached.erase(window);
    if (id == 0) return false;
    auto it = gTables.find(foldCase(module));
    if (it == gTables.end()) return false;
    auto jt = it->second.find(id);
    if (jt == it->second.end()) return false;
    gAttached[window] = jt->second;
    // The table goes with the window.
    QObject::connect(window, &QObject::destroyed, [window] {
        // The QWidget part is already destroyed when this signal fires, so the pointer serves only
        // as a map key.
        std::lock_guard lk2(gMutex);
        gAttached.erase(window);
    });
    return true;
}

UINT acceleratorCommand(const QWidget* window, const QKeyEvent* key) {
    if (!window || !key) return 0;
    const Qt::KeyboardModifiers m = key->modifiers();
    const UINT held = (m & Qt::ShiftModifier ? FSHIFT : 0) | (m & Qt::ControlModifier ? FCONTROL : 0) |
                      (m & Qt::AltModifier ? FALT : 0);
    const UINT vk = virtualKey(key->key());
    const QString text = key->text();
    const UINT ch = text.size() == 1 ? UINT(text.at(0).unicode()) : 0;
    std::lock_guard lk(gMutex);
    auto it = gAttached.find(window);
    if (it == gAttached.end()) return 0;
    for (const AccelEntry& e : it->second) {
        if (e.flags & FVIRTKEY) {
            // Modifiers must match exactly: Ctrl+Shift gives held 0x0C, which an entry with only
            // FCONTROL (0x08) does not match. The first matching entry wins.
            if (vk != 0 && e.key == vk && (e.flags & (FSHIFT | FCONTROL | FALT)) == held) return e.command;
        } else if (ch != 0 && e.key == ch && (held & (FCONTROL | FALT)) == 0) {
            return e.command;
        }
    }
    return 0;
}

bool TranslateAccelerator(QWidget* window, const QKeyEvent* key) {
    // The mutex is released once this returns, so a WM_COMMAND handler can change accelerators
    // without deadlocking.
    const UINT cmd = acceleratorCommand(window, key);
    if (cmd == 0) return false;
    if (auto* target = dynamic_cast<MessageTarget*>(window)) sendMessage(target, WM_COMMAND, cmd, 0);
    return true;
}

}  // namespace zx::gui
