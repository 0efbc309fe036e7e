/*
 * Turns focus changes and Enter into messages posted to the nearest ancestor widget that is a
 * message target, skipping layout containers in between; without such an ancestor nothing is
 * posted.
 */
#include "methodpad/ui/PR_Edit.h"

#include <QKeyEvent>

#include "platform/gui/messages.h"

UINT WM_PR_EDIT_GET_FOCUS() {
    static const UINT msg = zx::gui::registerWindowMessage(kPrEditGetFocusName);
    return msg;
}

UINT WM_PR_EDIT_KILL_FOCUS() {
    static const UINT msg = zx::gui::registerWindowMessage(kPrEditKillFocusName);
    return msg;
}

CPR_Edit::CPR_Edit(QWidget* parent) : QLineEdit(parent) {}

void CPR_Edit::postToParent(UINT msg) {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* target = dynamic_cast<zx::gui::MessageTarget*>(w)) {
            zx::gui::postMessage(target, msg, 0, 0);
            return;
        }
    }
}

void CPR_Edit::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        postToParent(WM_PR_EDIT_ENTER);
        // Accepting the key and returning early keeps QLineEdit from handling Enter too, so its
        // returnPressed signal is not emitted.
        e->accept();
        return;
    }
    QLineEdit::keyPressEvent(e);
}

void CPR_Edit::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    postToParent(WM_PR_EDIT_GET_FOCUS());
    update();
}

void CPR_Edit::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    postToParent(WM_PR_EDIT_KILL_FOCUS());
    update();
}
