// Windows and dialogs: Qt widgets whose events call the handlers the
// system's classes override (OnPaint, OnSize, OnLButtonDown, OnTimer ...),
// that receive window messages (posted or sent, see messages.h), and that
// find their child controls by numeric control id.
#pragma once
#include <QCloseEvent>
#include <QDialog>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QToolTip>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "platform/gui/dc.h"
#include "platform/gui/messages.h"
#include "platform/gui/qtdc.h"

namespace zx::gui {

// Dialog results and command ids.
constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;

// Size types of OnSize.
constexpr UINT SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2;

// Mouse key flags of the mouse handlers.
constexpr UINT MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8, MK_MBUTTON = 0x10;

// Control ids of child widgets.
void setControlId(QWidget* w, int id);
int controlId(const QWidget* w);  // 0 when it has none
QWidget* findControl(const QWidget* parent, int id);

UINT mouseFlags(const QMouseEvent* e);

// The context a window paints with while its paint handler runs (null
// outside it): the only time a window can be drawn on.
DC* activePaintDC(const QWidget* w);
void setActivePaintDC(const QWidget* w, DC* dc);

// The window behaviour shared by plain windows and dialogs.
template <class QBase>
class WindowImpl : public QBase, public MessageTarget {
public:
    explicit WindowImpl(QWidget* parent = nullptr) : QBase(parent) {}

    // Messages: a handler per message number; WindowProc looks them up.
    void onMessage(UINT msg, std::function<LRESULT(WPARAM, LPARAM)> h) { handlers_[msg] = std::move(h); }
    LRESULT handleMessage(UINT msg, WPARAM w, LPARAM l) override { return WindowProc(msg, w, l); }
    virtual LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) {
        auto it = handlers_.find(msg);
        return it == handlers_.end() ? 0 : it->second(w, l);
    }
    bool PostMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) { return postMessage(this, msg, w, l); }
    LRESULT SendMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) { return sendMessage(this, msg, w, l); }

    // Timers: OnTimer(id) every elapse milliseconds until KillTimer.
    UINT SetTimer(UINT id, UINT elapseMs) {
        KillTimer(id);
        const int t = QObject::startTimer(int(elapseMs));
        if (t == 0) return 0;
        timers_[id] = t;
        return id;
    }
    bool KillTimer(UINT id) {
        auto it = timers_.find(id);
        if (it == timers_.end()) return false;
        QObject::killTimer(it->second);
        timers_.erase(it);
        return true;
    }

    QWidget* GetDlgItem(int id) const { return findControl(this, id); }
    Rect GetClientRect() const { return Rect{0, 0, this->width(), this->height()}; }
    void Invalidate(bool = true) { this->update(); }
    void InvalidateRect(const Rect& r, bool = true) { this->update(r.left, r.top, r.width(), r.height()); }
    void EnableToolTips(bool on = true) { toolTips_ = on; }

    // Handlers the system's classes override.
    virtual void OnPaint(DC& dc) { (void)dc; }
    // Answers true when it painted the background itself.
    virtual bool OnEraseBkgnd(DC& dc) {
        dc.fillSolidRect(GetClientRect(), sysColor(SysColor::BtnFace));
        return true;
    }
    virtual void OnSize(UINT type, int cx, int cy) { (void)type, (void)cx, (void)cy; }
    virtual void OnLButtonDown(UINT flags, Point p) { (void)flags, (void)p; }
    virtual void OnLButtonUp(UINT flags, Point p) { (void)flags, (void)p; }
    virtual void OnLButtonDblClk(UINT flags, Point p) { (void)flags, (void)p; }
    virtual void OnRButtonDown(UINT flags, Point p) { (void)flags, (void)p; }
    virtual void OnRButtonUp(UINT flags, Point p) { (void)flags, (void)p; }
    virtual void OnMouseMove(UINT flags, Point p) { (void)flags, (void)p; }
    virtual void OnKeyDown(UINT key, UINT repeat, UINT flags) { (void)key, (void)repeat, (void)flags; }
    virtual void OnTimer(UINT id) { (void)id; }
    // The text of a control's tool tip; false shows none.
    virtual bool OnToolTipNeedText(int ctrlId, std::string& text) { (void)ctrlId, (void)text; return false; }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter painter(this);
        const QRect r = e->rect();
        QtDC dc(&painter, this, Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()});
        setActivePaintDC(this, &dc);
        OnEraseBkgnd(dc);
        OnPaint(dc);
        setActivePaintDC(this, nullptr);
    }
    void resizeEvent(QResizeEvent* e) override {
        QBase::resizeEvent(e);
        const UINT type = this->isMaximized() ? SIZE_MAXIMIZED : this->isMinimized() ? SIZE_MINIMIZED : SIZE_RESTORED;
        OnSize(type, e->size().width(), e->size().height());
    }
    void mousePressEvent(QMouseEvent* e) override {
        const Point p{int(e->position().x()), int(e->position().y())};
        if (e->button() == Qt::LeftButton) OnLButtonDown(mouseFlags(e), p);
        else if (e->button() == Qt::RightButton) OnRButtonDown(mouseFlags(e), p);
        else QBase::mousePressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        const Point p{int(e->position().x()), int(e->position().y())};
        if (e->button() == Qt::LeftButton) OnLButtonUp(mouseFlags(e), p);
        else if (e->button() == Qt::RightButton) OnRButtonUp(mouseFlags(e), p);
        else QBase::mouseReleaseEvent(e);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        const Point p{int(e->position().x()), int(e->position().y())};
        if (e->button() == Qt::LeftButton) OnLButtonDblClk(mouseFlags(e), p);
        else QBase::mouseDoubleClickEvent(e);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        OnMouseMove(mouseFlags(e), Point{int(e->position().x()), int(e->position().y())});
    }
    void keyPressEvent(QKeyEvent* e) override {
        OnKeyDown(UINT(e->key()), e->isAutoRepeat() ? 1 : 0, UINT(e->modifiers()));
        QBase::keyPressEvent(e);
    }
    void timerEvent(QTimerEvent* e) override {
        for (auto& [id, t] : timers_)
            if (t == e->timerId()) {
                OnTimer(id);
                return;
            }
        QBase::timerEvent(e);
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ToolTip) {
            auto* he = static_cast<QHelpEvent*>(e);
            QWidget* child = this->childAt(he->pos());
            while (child && child != this && controlId(child) == 0) child = child->parentWidget();
            const int id = child && child != this ? controlId(child) : 0;
            std::string text;
            if (toolTips_ && id != 0 && OnToolTipNeedText(id, text) && !text.empty())
                QToolTip::showText(he->globalPos(), QString::fromStdString(text), this);
            else
                QToolTip::hideText();
            return true;
        }
        return QBase::event(e);
    }

private:
    std::map<UINT, std::function<LRESULT(WPARAM, LPARAM)>> handlers_;
    std::map<UINT, int> timers_;
    bool toolTips_ = false;
};

using Wnd = WindowImpl<QWidget>;

// A dialog: OnInitDialog before it is first shown; buttons with control ids
// 1 and 2 call OnOK and OnCancel, other buttons with an id OnCommand; Escape
// and the close box cancel. DoModal runs it modally (runDialog,
// windowboxes.h) and answers the value given to EndDialog; a modeless dialog is made with Create and ended with
// DestroyWindow. OnDestroy runs when the dialog's window goes (at the end of
// DoModal, or in DestroyWindow), then PostNcDestroy.
class Dialog : public WindowImpl<QDialog> {
public:
    explicit Dialog(QWidget* parent = nullptr);
    ~Dialog() override;

    virtual int DoModal();
    virtual bool Create(QWidget* parent = nullptr);
    void EndDialog(int result);
    void DestroyWindow();
    // Runs DoDataExchange in the direction given; false when it refused.
    bool UpdateData(bool save = true);
    bool IsModeless() const { return modelessCreated_; }

    virtual bool OnInitDialog() { return true; }
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnClose();
    virtual void OnDestroy() {}
    virtual void PostNcDestroy() {}
    virtual void OnCommand(int id) { (void)id; }
    // Moves data between the controls and the members (save: to the members).
    virtual bool DoDataExchange(bool save) { (void)save; return true; }

    // Wires the buttons that carry control ids (called before the first show;
    // call it again for buttons added later).
    void connectButtons();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;
    void accept() override;
    bool OnEraseBkgnd(DC& dc) override;

private:
    bool initialised_ = false;
    bool modelessCreated_ = false;
    bool destroyed_ = false;
};

}  // namespace zx::gui
