#include "platform/gui/windowboxes.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <vector>

namespace zx::gui {

namespace {

// A box, a dialog or a hold, in the order they came.
struct Entry {
    int id = 0;
    QPointer<QWidget> box;  // null for a hold
    bool hold = false;
    bool inFront = false;  // shown by showInFront
    bool adopted = false;  // a box Qt's own dialogs opened modal, made the window's own
};

class Boxes final : public QObject {
public:
    QPointer<QMainWindow> window;
    std::function<bool()> closeOpen;

    int add(QWidget* box, bool hold, bool inFront, bool adopted = false) {
        prune();
        Entry e;
        e.id = ++nextId_;
        e.box = box;
        e.hold = hold;
        e.inFront = inFront;
        e.adopted = adopted;
        entries_.push_back(e);
        install();
        return e.id;
    }
    // The filter stands while a window keeps its close (it sees the boxes
    // Qt's own dialogs open) and while a box is up.
    void install() {
        if (!installed_ && qApp) {
            qApp->installEventFilter(this);
            installed_ = true;
        }
    }
    void remove(int id) {
        std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
        prune();
    }

    // The entries up now (a hold, a box shown), front last: in the order
    // they came, those shown in front after the others.
    std::vector<const Entry*> up() const {
        std::vector<const Entry*> out;
        for (bool front : {false, true})
            for (const Entry& e : entries_)
                if (e.inFront == front && (e.hold || (e.box && e.box->isVisible()))) out.push_back(&e);
        return out;
    }
    const Entry* front() const {
        const auto all = up();
        return all.empty() ? nullptr : all.back();
    }
    bool inFrontUp() const {
        return std::any_of(entries_.begin(), entries_.end(),
                           [](const Entry& e) { return e.inFront && e.box && e.box->isVisible(); });
    }
    bool holdUp() const {
        return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.hold; });
    }
    // The window's menu bar and close are the operator's: under a box shown
    // in front, under a hold (whose command the program's exit overrides)
    // and while the program's rule says so.
    bool menusOpen() const { return window && (inFrontUp() || holdUp() || (closeOpen && closeOpen())); }
    bool closeReaches() const { return menusOpen(); }

    // The boxes up, raised in their order; the front one active.
    void bringToFront() {
        const auto all = up();
        for (const Entry* e : all)
            if (e->box) e->box->raise();
        if (!all.empty() && all.back()->box) all.back()->box->activateWindow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        const QEvent::Type type = e->type();
        if (type == QEvent::Show || type == QEvent::Hide) {
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow()) {
                if (type == QEvent::Show) adopt(widget);
                else disown(widget);
            }
            return false;
        }
        if (type != QEvent::Close && type != QEvent::WindowActivate && !isInput(type)) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        const Entry* front = this->front();
        if (!widget || !front) return false;
        QWidget* top = widget->window();
        const bool popup = top->windowType() == Qt::Popup || top->windowType() == Qt::ToolTip;
        // The desktop's tray icon is the program's way out (its menu's Exit)
        // under every box, as the window's close is.
        if (isTrayIcon(top)) return false;
        QWidget* frontBox = front->box;
        if (type == QEvent::Close) {
            // The window system's close (the program's own closes pass).
            if (!e->spontaneous() || !widget->isWindow() || popup || widget == frontBox) return false;
            if (widget == window && closeReaches()) return false;
            e->ignore();
            return true;
        }
        if (type == QEvent::WindowActivate) {
            if (widget->isWindow() && !popup && widget != frontBox) bringToFront();
            return false;
        }
        if (popup) return false;
        // A menu's key (Alt and its letter) opens the window's menu while
        // its menus are the operator's: from the box in front, or from the
        // window itself while a hold stands in front.
        const bool keysForTheMenus = frontBox ? ownedBy(top, frontBox) : top == window.data();
        if (keysForTheMenus && (type == QEvent::KeyPress || type == QEvent::ShortcutOverride) && menusOpen() &&
            opensAMenu(static_cast<QKeyEvent*>(e), type == QEvent::KeyPress)) {
            e->accept();
            return true;
        }
        if (frontBox && ownedBy(top, frontBox)) return false;
        if (window && top == window && menusOpen()) {
            auto* bar = qobject_cast<QMenuBar*>(window->menuWidget());
            if (bar && (widget == bar || bar->isAncestorOf(widget))) return false;
        }
        if (type == QEvent::MouseButtonPress) bringToFront();
        // Taken here: no shortcut of a window that takes no input fires.
        if (type == QEvent::ShortcutOverride) e->accept();
        return true;
    }

public:
    // Boxes gone (destroyed) leave no entry; without entries the filter goes.
    void prune() {
        std::erase_if(entries_, [](const Entry& e) { return !e.hold && e.box.isNull(); });
        if (entries_.empty() && !window && installed_ && qApp) {
            qApp->removeEventFilter(this);
            installed_ = false;
        }
    }

private:
    // The box itself, or a window of its own (its child).
    static bool ownedBy(QWidget* top, QWidget* box) {
        for (QWidget* w = top; w; w = w->parentWidget())
            if (w == box) return true;
        return false;
    }
    // Qt's window of a tray icon, where the desktop's notification area
    // embeds one (an X11 tray; a tray that speaks D-Bus has none here).
    static bool isTrayIcon(const QWidget* top) {
        return top->inherits("QSystemTrayIconSys") || top->objectName() == QLatin1String("QSystemTrayIconSys");
    }
    // A window that Qt's own dialogs open for their own questions (a file
    // dialog's "... already exists. Do you want to replace it?", its "File
    // not found", a print dialog's properties) runs modal in Qt's sense
    // (exec), which would drop the window's close and keep the box shown in
    // front behind it: as it is about to be shown, it becomes one of the
    // window's boxes (the last that came, in front of the one that opened
    // it), without Qt's modality. Its loop is Qt's own; it ends with the
    // program's loops as the others do.
    void adopt(QWidget* w) {
        if (!window || w == window || w->windowModality() == Qt::NonModal) return;
        if (w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip) return;
        if (std::any_of(entries_.begin(), entries_.end(), [w](const Entry& e) { return e.box == w; })) return;
        w->setWindowModality(Qt::NonModal);
        if (!w->parentWidget()) {
            w->winId();
            if (QWindow* own = w->windowHandle(); own && window->windowHandle())
                own->setTransientParent(window->windowHandle());
        }
        add(w, false, false, true);
        // In front once the window system shows it.
        QMetaObject::invokeMethod(this, [this] { bringToFront(); }, Qt::QueuedConnection);
    }
    void disown(QWidget* w) {
        std::erase_if(entries_, [w](const Entry& e) { return e.adopted && e.box == w; });
    }
    static bool isInput(QEvent::Type type) {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease: return true;
        default: return false;
        }
    }
    // A key that names a menu of the window's menu bar (Alt and the menu's
    // underlined letter), while no menu is open; open: it opens it.
    bool opensAMenu(QKeyEvent* e, bool open) {
        auto* bar = window ? qobject_cast<QMenuBar*>(window->menuWidget()) : nullptr;
        if (!bar || !bar->isVisible() || QApplication::activePopupWidget() || !(e->modifiers() & Qt::AltModifier))
            return false;
        const QKeySequence pressed(e->keyCombination());
        for (QAction* a : bar->actions())
            if (a->menu() && a->isEnabled() && a->isVisible() && QKeySequence::mnemonic(a->text()) == pressed) {
                if (open) bar->setActiveAction(a);
                return true;
            }
        return false;
    }
    std::vector<Entry> entries_;
    int nextId_ = 0;
    bool installed_ = false;
};

// Made on the application's thread at the first box; it lives as long as
// the process.
Boxes& boxes() {
    static auto* b = new Boxes;
    return *b;
}

}  // namespace

void keepCloseOf(QMainWindow* window, std::function<bool()> closeOpen) {
    Boxes& b = boxes();
    b.window = window;
    b.closeOpen = window ? std::move(closeOpen) : std::function<bool()>();
    if (window) b.install();
    else b.prune();
}

QMainWindow* windowKeepingItsClose() { return boxes().window; }

int runDialog(QDialog& dialog) {
    Boxes& b = boxes();
    const int id = b.add(&dialog, false, false);
    QPointer<QDialog> alive(&dialog);
    int result = QDialog::Rejected;
    if (!b.window) {
        result = dialog.exec();
    } else {
        // The window's own, without Qt's modality (which would drop the
        // window's close).
        dialog.setModal(false);
        dialog.setWindowModality(Qt::NonModal);
        if (!dialog.parentWidget()) {
            dialog.winId();
            if (QWindow* own = dialog.windowHandle(); own && b.window->windowHandle())
                own->setTransientParent(b.window->windowHandle());
        }
        QEventLoop loop;
        QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
        dialog.show();
        b.bringToFront();
        loop.exec(QEventLoop::DialogExec);
        if (alive) {
            // Its loop ended before its answer: the program ends.
            if (alive->isVisible()) alive->done(QDialog::Rejected);
            result = alive->result();
        }
    }
    b.remove(id);
    return result;
}

void showInFront(QWidget* box) {
    if (!box) return;
    Boxes& b = boxes();
    box->setWindowModality(Qt::NonModal);
    if (!b.window) {
        box->show();
        return;
    }
    b.add(box, false, true);
    QObject::connect(box, &QObject::destroyed, &b, [&b] { b.prune(); }, Qt::QueuedConnection);
    box->show();
    b.bringToFront();
}

QWidget* boxInFront() {
    const Entry* front = boxes().front();
    return front ? front->box.data() : nullptr;
}

InputHold::InputHold() : id_(boxes().add(nullptr, true, false)) {}

InputHold::~InputHold() { boxes().remove(id_); }

}  // namespace zx::gui
