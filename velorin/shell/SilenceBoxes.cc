/*
 * Shows message boxes that carry a Qt property as their mark, and closes them later by searching
 * the application's top-level widgets for it, so no list of open boxes is kept.
 * InstallServerSilenceBoxes gives the link both actions as callbacks.
 */
#include "velorin/shell/SilenceBoxes.h"

#include <QApplication>
#include <QMessageBox>

#include "platform/gui/prompts.h"
#include "platform/gui/windowboxes.h"
#include "velorin/link/ServerLink.h"

namespace {
// The mark of such a box.
constexpr const char* kSilenceBox = "velorin.serverSilence";
constexpr const char* kCaption = "Velorin";
}  // namespace

void ServerSilenceBox(QWidget* owner, const std::string& text, const char* caption, UINT icon) {
    zx::gui::Prompt p;
    p.kind = zx::gui::Prompt::Kind::MessageBox;
    p.text = text;
    p.caption = caption;
    p.type = zx::gui::MB_OK | icon;
    // A box answered by the hook is never created, so CloseServerSilenceBoxes does not count it.
    if (zx::gui::answerFromHook(p)) return;
    QMessageBox box(owner);
    box.setText(QString::fromStdString(text));
    box.setWindowTitle(QString::fromUtf8(caption));
    // The mask leaves only the icon bits of the type; 0 matches no case and sets no icon.
    switch (icon & 0xF0) {
        case zx::gui::MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case zx::gui::MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case zx::gui::MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    box.setStandardButtons(QMessageBox::Ok);
    // Has to be set before runDialog, which returns only once the box is closed.
    box.setProperty(kSilenceBox, true);
    zx::gui::runDialog(box);
}

int CloseServerSilenceBoxes() {
    int closed = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // A box without the property yields an invalid QVariant, which reads as false, so other
        // message boxes stay open.
        if (!box || !box->isVisible() || !box->property(kSilenceBox).toBool()) continue;
        box->done(QMessageBox::Ok);
        ++closed;
    }
    return closed;
}

void InstallServerSilenceBoxes(IMSIOHelper& link) {
    link.SetSilenceBoxes(
        {[](const std::string& text) { ServerSilenceBox(nullptr, text, kCaption, 0); },
         [] { CloseServerSilenceBoxes(); }});
}
