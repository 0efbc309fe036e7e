/*
 * Turns Qt keys and modifiers into virtual-key codes and gives the child windows common helpers
 * for beeping, creation and tool tips. The functions stand alone; the one shared state is the beep
 * counter, an atomic that MessageBeep raises and BeepCount reads.
 */
#include "widgetry/ui/Keys.h"

#include "platform/gui/window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <atomic>

namespace zx::widgetry {

namespace {
std::atomic<int> g_beeps{0};
}

// Qt reports Shift+Tab as a key of its own, Key_Backtab; it gives VK_TAB too, so a caller that
// needs the direction asks IsKeyDown(VK_SHIFT).
UINT VirtualKeyFromQt(int k) {
    switch (k) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_F2: return VK_F2;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    default: return 0;
    }
}

bool IsKeyDown(UINT vk) {
    // Asks the window system for the modifiers at this moment, not those of the last event
    // handled.
    const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
    if (vk == VK_SHIFT) return m & Qt::ShiftModifier;
    if (vk == VK_CONTROL) return m & Qt::ControlModifier;
    return false;
}

void MessageBeep(UINT) {
    ++g_beeps;
    QApplication::beep();
}

int BeepCount() { return g_beeps; }

void CreateChildWindow(QWidget* w, const char* className, DWORD style, const zx::gui::Rect& rect,
                       QWidget* parent, UINT id) {
    if (parent) w->setParent(parent);
    w->setObjectName(className);
    zx::gui::setControlId(w, int(id));
    w->setGeometry(rect.left, rect.top, rect.width(), rect.height());
    // Shown last, with parent and place set; setParent itself hides a widget.
    if (style & WS_VISIBLE) w->show();
}

bool HandleToolTipEvent(QWidget* w, QEvent* e, const std::function<std::string(const zx::gui::Point&)>& textAt) {
    if (e->type() != QEvent::ToolTip) return false;
    auto* he = static_cast<QHelpEvent*>(e);
    const std::string text = textAt(zx::gui::Point{he->pos().x(), he->pos().y()});
    if (text.empty())
        QToolTip::hideText();
    else
        QToolTip::showText(he->globalPos(), QString::fromStdString(text), w);
    // True for an empty text as well, since the request has been answered.
    return true;
}

}  // namespace zx::widgetry
