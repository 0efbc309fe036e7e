/*
 * Tags widgets with numeric ids through a Qt property, tracks the context each widget is painting
 * with, and drives a dialog from first show to teardown. Button clicks, Escape and the close box
 * all reach virtual handlers, whose defaults end the dialog through EndDialog. DoModal and
 * DestroyWindow share destroyed_, so whichever comes first runs the teardown handlers and the
 * other skips them.
 */
#include "platform/gui/window.h"

#include <QAbstractButton>
#include <QVariant>
#include <map>
#include <mutex>

#include "platform/gui/windowboxes.h"

namespace zx::gui {

static const char* const kIdProperty = "zxControlId";

void setControlId(QWidget* w, int id) {
    if (w) w->setProperty(kIdProperty, id);
}

int controlId(const QWidget* w) {
    if (!w) return 0;
    const QVariant v = w->property(kIdProperty);
    return v.isValid() ? v.toInt() : 0;
}

QWidget* findControl(const QWidget* parent, int id) {
    if (!parent || id == 0) return nullptr;
    // The search covers nested children too; with duplicate ids the first match wins.
    for (QWidget* w : parent->findChildren<QWidget*>())
        if (controlId(w) == id) return w;
    return nullptr;
}

namespace {
std::mutex gPaintMutex;
std::map<const QWidget*, DC*> gPainting;
}  // namespace

DC* activePaintDC(const QWidget* w) {
    std::lock_guard lk(gPaintMutex);
    auto it = gPainting.find(w);
    return it == gPainting.end() ? nullptr : it->second;
}

void setActivePaintDC(const QWidget* w, DC* dc) {
    std::lock_guard lk(gPaintMutex);
    if (dc) gPainting[w] = dc;
    else gPainting.erase(w);
}

UINT mouseFlags(const QMouseEvent* e) {
    UINT f = 0;
    // buttons() holds what is still down, so a release omits its own button. Left press with Shift
    // gives 0x1 | 0x4 = 5.
    if (e->buttons() & Qt::LeftButton) f |= MK_LBUTTON;
    if (e->buttons() & Qt::RightButton) f |= MK_RBUTTON;
    if (e->buttons() & Qt::MiddleButton) f |= MK_MBUTTON;
    if (e->modifiers() & Qt::ShiftModifier) f |= MK_SHIFT;
    if (e->modifiers() & Qt::ControlModifier) f |= MK_CONTROL;
    return f;
}

Dialog::Dialog(QWidget* parent) : WindowImpl<QDialog>(parent) {}
Dialog::~Dialog() = default;

int Dialog::DoModal() {
    modelessCreated_ = false;
    // Cleared so that running the same object again repeats OnInitDialog.
    initialised_ = false;
    destroyed_ = false;
    const int r = runDialog(*this);
    if (!destroyed_) {
        destroyed_ = true;
        OnDestroy();
        PostNcDestroy();
    }
    return r;
}

bool Dialog::Create(QWidget* parent) {
    if (parent) setParent(parent, windowFlags() | Qt::Dialog);
    modelessCreated_ = true;
    setModal(false);
    show();
    return true;
}

// Uses done(), since accept() and reject() are overridden to call OnOK and OnCancel and would
// recurse.
void Dialog::EndDialog(int result) { done(result); }

void Dialog::DestroyWindow() {
    if (destroyed_) return;
    // Set before the handlers, so a nested call returns at once.
    destroyed_ = true;
    hide();
    OnDestroy();
    PostNcDestroy();
}

bool Dialog::UpdateData(bool save) { return DoDataExchange(save); }

void Dialog::OnOK() {
    if (!UpdateData(true)) return;
    EndDialog(IDOK);
}

void Dialog::OnCancel() { EndDialog(IDCANCEL); }

void Dialog::OnClose() { OnCancel(); }

void Dialog::connectButtons() {
    for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
        const int id = controlId(b);
        if (id == 0 || b->property("zxWired").toBool()) continue;
        // Marks the button so a repeated call doesn't connect it twice and run its command twice
        // per click.
        b->setProperty("zxWired", true);
        QObject::connect(b, &QAbstractButton::clicked, this, [this, id] {
            if (id == IDOK) OnOK();
            else if (id == IDCANCEL) OnCancel();
            else OnCommand(id);
        });
    }
}

void Dialog::showEvent(QShowEvent* e) {
    if (!initialised_) {
        initialised_ = true;
        destroyed_ = false;
        OnInitDialog();
        // Follows OnInitDialog so that buttons created there are wired too.
        connectButtons();
    }
    WindowImpl<QDialog>::showEvent(e);
}

void Dialog::closeEvent(QCloseEvent* e) {
    // Qt must not close the dialog itself; an OnClose override may keep it open.
    e->ignore();
    OnClose();
}

void Dialog::reject() { OnCancel(); }
void Dialog::accept() { OnOK(); }

bool Dialog::OnEraseBkgnd(DC& dc) {
    dc.fillSolidRect(GetClientRect(), sysColor(SysColor::BtnFace));
    return true;
}

}  // namespace zx::gui
