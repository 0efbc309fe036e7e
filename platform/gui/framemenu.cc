#include "platform/gui/framemenu.h"

#include <QMenu>
#include <QMenuBar>

namespace zx::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Fills a popup from a menu's items, each item updated along the frame's route.
void fill(QMenu* qm, const Menu& menu, FrameWnd* frame) {
    qm->clear();
    for (const Menu::Item& it : menu.Items()) {
        if (it.flags & MF_SEPARATOR) {
            qm->addSeparator();
            continue;
        }
        if (it.popup) {
            QMenu* sub = qm->addMenu(qs(it.text));
            const Menu* child = it.popup.get();
            QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, child, frame] { fill(sub, *child, frame); });
            continue;
        }
        CmdUI ui;
        ui.id = it.id;
        if (!frame->RouteUpdate(ui)) ui.enabled = false;
        QAction* a = qm->addAction(qs(ui.hasText ? ui.text : it.text));
        a->setEnabled(ui.enabled && !(it.flags & (MF_GRAYED | MF_DISABLED)));
        if (ui.check || (it.flags & MF_CHECKED)) {
            a->setCheckable(true);
            a->setChecked(true);
        }
        const UINT id = it.id;
        QObject::connect(a, &QAction::triggered, frame, [frame, id] { frame->PostMessage(WM_COMMAND, id, 0); });
    }
}

}  // namespace

void setFrameMenu(FrameWnd* frame, Menu* menu) {
    if (!frame) return;
    if (!menu) {
        frame->setMenuBar(nullptr);
        return;
    }
    auto* bar = new QMenuBar(frame);
    for (int pos = 0; pos < menu->GetMenuItemCount(); ++pos) {
        const Menu::Item& top = menu->Items()[size_t(pos)];
        if (!top.popup) continue;
        QMenu* qm = bar->addMenu(qs(top.text));
        QObject::connect(qm, &QMenu::aboutToShow, qm, [qm, menu, frame, pos] {
            frame->SendMessage(WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
            if (Menu* sub = menu->GetSubMenu(pos)) fill(qm, *sub, frame);
        });
    }
    frame->setMenuBar(bar);
}

}  // namespace zx::gui
