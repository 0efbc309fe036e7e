/*
 * Builds a main window and its bars on Qt, with command ids linking buttons, panes and handlers. A
 * tool bar click is sent to the bar's target as WM_COMMAND; a FrameWnd receiving it offers the id
 * to the active view's target, then to itself, then to the program target, until one takes it.
 * IdleUpdate asks the same chain for the state of buttons and panes. Tool bars and animations load
 * from shared tables, so they must be registered first. Placement and closing each take two
 * stages, because the decoration's size and Qt's own close have to be waited for.
 */
#include "platform/gui/frame.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <QStatusBar>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>
#include <mutex>

#include "platform/base/strtable.h"
#include "platform/base/text.h"
#include "platform/gui/app.h"

namespace zx::gui {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Guards the two tables below, but not gProgramTarget. Their keys hold the module name after
// foldCase, so registering and looking up must both fold it.
std::mutex gResMutex;
std::map<std::pair<std::string, uint32_t>, ToolBarResource> gToolBars;
std::map<std::pair<std::string, uint32_t>, AnimationResource> gAnimations;
// A bare pointer that is not owned: it has to be set to null or replaced before the target it
// names is destroyed.
CommandTarget* gProgramTarget = nullptr;

// "status text\ntool tip" of a command, from the current resource module.
std::pair<std::string, std::string> commandTexts(UINT id) {
    // "Saves the file\nSave" gives the status text "Saves the file" and the tip "Save"; without a
    // line break the whole string is status text and the tip is empty.
    const std::string s = loadString(resourceModule(), id);
    const size_t nl = s.find('\n');
    if (nl == std::string::npos) return {s, std::string()};
    return {s.substr(0, nl), s.substr(nl + 1)};
}

}  // namespace

// ---- updates and routing ---------------------------------------------------------------

CommandTarget::~CommandTarget() = default;

// The first registered range that holds the id runs, so a later overlapping range never gets it.
// Answering true ends the routing, whatever the handler did.
bool CommandTarget::OnCmdMsg(UINT id) {
    for (const Range& r : commands_)
        if (id >= r.first && id <= r.last) {
            r.run(id);
            return true;
        }
    return false;
}

bool CommandTarget::HasCommand(UINT id) const {
    for (const Range& r : commands_)
        if (id >= r.first && id <= r.last) return true;
    return false;
}

// Looks at explicit update handlers only, while OnUpdateCmdUI also answers for a command that has
// none.
bool CommandTarget::HasUpdateHandler(UINT id) const {
    for (const UpdateRange& u : updates_)
        if (id >= u.first && id <= u.last) return true;
    return false;
}

bool CommandTarget::OnUpdateCmdUI(CmdUI& ui) {
    for (const UpdateRange& u : updates_)
        if (ui.id >= u.first && ui.id <= u.last) {
            u.run(ui);
            return true;
        }
    // A command that can be run but has no update handler counts as enabled. Without this its
    // button would be greyed, since the route would find nobody to answer for it.
    if (HasCommand(ui.id)) {
        ui.Enable(true);
        return true;
    }
    return false;
}

void CommandTarget::OnCommand(UINT id, std::function<void()> handler) {
    // A single command is kept as a range of one, with a wrapper that drops the id, so the lookups
    // need only one kind of entry.
    commands_.push_back(Range{id, id, [h = std::move(handler)](UINT) { h(); }});
}

void CommandTarget::OnCommandRange(UINT first, UINT last, std::function<void(UINT)> handler) {
    commands_.push_back(Range{first, last, std::move(handler)});
}

void CommandTarget::OnUpdate(UINT id, std::function<void(CmdUI&)> handler) {
    updates_.push_back(UpdateRange{id, id, std::move(handler)});
}

void CommandTarget::OnUpdateRange(UINT first, UINT last, std::function<void(CmdUI&)> handler) {
    updates_.push_back(UpdateRange{first, last, std::move(handler)});
}

void setProgramTarget(CommandTarget* target) { gProgramTarget = target; }
CommandTarget* programTarget() { return gProgramTarget; }

// ---- resources -------------------------------------------------------------------------

void registerToolBar(std::string_view module, uint32_t id, const ToolBarResource& toolBar) {
    std::lock_guard lk(gResMutex);
    // Registering the same module and id again replaces the entry; bars already loaded keep the
    // buttons they built.
    gToolBars[{foldCase(module), id}] = toolBar;
}

void registerAnimation(std::string_view module, uint32_t id, const AnimationResource& animation) {
    std::lock_guard lk(gResMutex);
    gAnimations[{foldCase(module), id}] = animation;
}

// ---- tool bar -----------------------------------------------------------------------------

ToolBar::ToolBar(QWidget* parent) : QToolBar(parent) {
    setMovable(false);
    setFloatable(false);
}

ToolBar::~ToolBar() = default;

bool ToolBar::LoadToolBar(std::string_view module, uint32_t id) {
    ToolBarResource res;
    {
        // The entry is copied out so that the lock is released before pictures are read and
        // actions made. An unknown resource returns before clear(), which leaves the present
        // buttons in place.
        std::lock_guard lk(gResMutex);
        auto it = gToolBars.find({foldCase(module), id});
        if (it == gToolBars.end()) return false;
        res = it->second;
    }
    clear();
    items_.clear();
    const Bitmap strip = res.strip ? Bitmap::fromFile(res.strip) : Bitmap();
    setIconSize(QSize(res.buttonWidth, res.buttonHeight));
    // Counts pictures, not items, because separators have none in the strip. With 16-pixel buttons
    // and the items A, separator, B, the picture of B is cut at x = 16.
    int picture = 0;
    for (UINT cmd : res.items) {
        if (cmd == ID_SEPARATOR) {
            items_.push_back(Item{cmd, addSeparator()});
            continue;
        }
        QPixmap pm;
        if (!strip.isNull() && strip.image())
            pm = QPixmap::fromImage(
                strip.image()->copy(picture * res.buttonWidth, 0, res.buttonWidth, res.buttonHeight));
        ++picture;
        QAction* a = addAction(QIcon(pm), QString());
        const auto [status, tip] = commandTexts(cmd);
        if (tips_) a->setToolTip(qs(tip));
        a->setStatusTip(qs(status));
        QObject::connect(a, &QAction::triggered, this, [this, cmd] {
            // The target is read at the click, so one set after loading is used too; without a
            // target the click does nothing.
            if (target_) sendMessage(target_, WM_COMMAND, cmd, 0);
        });
        items_.push_back(Item{cmd, a});
    }
    return true;
}

void ToolBar::EnableToolTips(bool on) {
    tips_ = on;
    for (const Item& it : items_)
        if (it.id != ID_SEPARATOR) it.action->setToolTip(on ? qs(commandTexts(it.id).second) : QString());
}

int ToolBar::GetCount() const { return int(items_.size()); }

UINT ToolBar::GetItemID(int index) const {
    if (index < 0 || index >= GetCount()) return ~0u;
    return items_[size_t(index)].id;
}

int ToolBar::CommandToIndex(UINT id) const {
    // Separators share one id, which therefore names no single item and answers -1.
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].id == id && id != ID_SEPARATOR) return int(i);
    return -1;
}

bool ToolBar::DeleteButton(int index) {
    if (index < 0 || index >= GetCount()) return false;
    // The action is deleted, so a pointer got earlier from ActionOf becomes invalid. Later items
    // move down one index: delete several from the end, or look each index up again.
    QAction* a = items_[size_t(index)].action;
    removeAction(a);
    delete a;
    items_.erase(items_.begin() + index);
    return true;
}

Rect ToolBar::GetItemRect(int index) const {
    if (index < 0 || index >= GetCount()) return {};
    const QRect r = actionGeometry(items_[size_t(index)].action);
    // QRect::right() is left + width - 1, but Rect excludes its right edge: left 10 and width 24
    // must give 34, not 33.
    return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

QAction* ToolBar::ActionOf(UINT id) const {
    const int i = CommandToIndex(id);
    return i < 0 ? nullptr : items_[size_t(i)].action;
}

void ToolBar::UpdateButtons(const std::function<bool(CmdUI&)>& update) {
    for (const Item& it : items_) {
        if (it.id == ID_SEPARATOR) continue;
        CmdUI ui;
        ui.id = it.id;
        // A command that nobody answers for is greyed, whatever the update left in ui.
        if (!update(ui)) ui.enabled = false;
        if (it.action->isEnabled() != ui.enabled) it.action->setEnabled(ui.enabled);
        // Once checkable, a button stays so: when check falls back to 0 it is released instead of
        // becoming a plain button. Any nonzero check shows as pressed, and the next update also
        // undoes the toggle Qt made on a click.
        it.action->setCheckable(ui.check != 0 || it.action->isCheckable());
        if (it.action->isCheckable() && it.action->isChecked() != (ui.check != 0)) it.action->setChecked(ui.check != 0);
    }
}

int ToolBar::OnToolHitTest(Point p) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].id == ID_SEPARATOR) continue;
        if (GetItemRect(int(i)).contains(p)) return int(items_[i].id);
    }
    return -1;
}

bool ToolBar::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* he = static_cast<QHelpEvent*>(e);
        // Hides a tip still on show when tips are off or the point lies on no button.
        if (!tips_ || OnToolHitTest(Point{he->pos().x(), he->pos().y()}) < 0) {
            QToolTip::hideText();
            e->ignore();
            return true;
        }
    }
    return QToolBar::event(e);
}

// ---- animation --------------------------------------------------------------------------------

AnimateCtrl::AnimateCtrl(QWidget* parent) : QWidget(parent) {
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

AnimateCtrl::~AnimateCtrl() = default;

bool AnimateCtrl::Open(std::string_view module, uint32_t id) {
    AnimationResource res;
    {
        std::lock_guard lk(gResMutex);
        auto it = gAnimations.find({foldCase(module), id});
        if (it == gAnimations.end()) {
            // Unlike a failed LoadToolBar, a failed Open drops what was loaded. Close takes no
            // lock itself, so it can be called with gResMutex held.
            Close();
            return false;
        }
        res = it->second;
    }
    // Has to come before the frames, module and id are stored, because it empties all three.
    Close();
    // A picture that does not load stays in the list as a null bitmap, so the later frames keep
    // their numbers; it is painted as nothing.
    for (const char* file : res.frames) frames_.push_back(Bitmap::fromFile(file));
    module_ = std::string(module);
    id_ = id;
    timer_.setInterval(res.frameMs > 0 ? res.frameMs : 100);
    update();
    return !frames_.empty();
}

bool AnimateCtrl::Play(int from, int to, int repeat) {
    if (frames_.empty()) return false;
    const int last = int(frames_.size()) - 1;
    // The range is forced into the loaded frames. With 5 frames, to = -1 means frame 4, and from 3
    // to 1 becomes 3 to 3, a single frame.
    from_ = std::clamp(from, 0, last);
    to_ = to < 0 ? last : std::clamp(to, from_, last);
    repeat_ = repeat;
    frame_ = from_;
    timer_.start();
    update();
    return true;
}

bool AnimateCtrl::Stop() {
    if (!timer_.isActive()) return false;
    timer_.stop();
    return true;
}

void AnimateCtrl::Close() {
    timer_.stop();
    frames_.clear();
    module_.clear();
    id_ = 0;
    frame_ = 0;
    update();
}

void AnimateCtrl::step() {
    if (frames_.empty()) return;
    // The repeat count falls only at the end of a pass: 2 becomes 1 and starts over, then 0 and
    // stops, which makes two passes. A count of 0 still plays one pass, and a negative one loops
    // until Stop or Close. The last frame stays on show.
    if (frame_ < to_) {
        ++frame_;
    } else if (repeat_ < 0 || --repeat_ > 0) {
        frame_ = from_;
    } else {
        timer_.stop();
    }
    update();
}

void AnimateCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (frames_.empty() || frame_ < 0 || frame_ >= int(frames_.size())) return;
    const Bitmap& b = frames_[size_t(frame_)];
    // A frame larger than the control gets a negative offset and is cut on both sides.
    if (b.image()) p.drawImage(QPoint((width() - b.width()) / 2, (height() - b.height()) / 2), *b.image());
}

// ---- status bar ---------------------------------------------------------------------------------

StatusBar::StatusBar(QWidget* parent) : QWidget(parent) {
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(2, 1, 2, 1);
    lay->setSpacing(2);
}

StatusBar::~StatusBar() = default;

bool StatusBar::SetIndicators(std::span<const UINT> ids) {
    // Deleting a label also takes it out of the layout, so the new panes start from an empty row.
    for (Pane& p : panes_) delete p.label;
    panes_.clear();
    auto* lay = static_cast<QHBoxLayout*>(layout());
    for (UINT id : ids) {
        auto* l = new QLabel(this);
        l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        if (id == ID_SEPARATOR) {
            // Stretch 1 gives this pane the width that the fixed panes leave over.
            lay->addWidget(l, 1);
        } else {
            // The id's string serves only as a measure: the pane is fixed to its width plus 4
            // pixels and then emptied. A longer text set later does not widen the pane.
            const std::string sizing = loadString(resourceModule(), id);
            l->setText(qs(sizing));
            l->setFixedWidth(l->sizeHint().width() + 4);
            l->setText(QString());
            lay->addWidget(l, 0);
        }
        panes_.push_back(Pane{id, l, true});
    }
    return true;
}

// Unlike the tool bar's lookup, this one finds ID_SEPARATOR, and answers its first pane; the
// message text depends on that.
int StatusBar::CommandToIndex(UINT id) const {
    for (size_t i = 0; i < panes_.size(); ++i)
        if (panes_[i].id == id) return int(i);
    return -1;
}

UINT StatusBar::GetItemID(int index) const {
    if (index < 0 || index >= GetCount()) return ~0u;
    return panes_[size_t(index)].id;
}

bool StatusBar::SetPaneText(int index, std::string_view text) {
    if (index < 0 || index >= GetCount()) return false;
    const QString t = qs(text);
    if (panes_[size_t(index)].label->text() != t) panes_[size_t(index)].label->setText(t);
    return true;
}

std::string StatusBar::GetPaneText(int index) const {
    if (index < 0 || index >= GetCount()) return {};
    return panes_[size_t(index)].label->text().toStdString();
}

bool StatusBar::IsPaneEnabled(int index) const {
    return index >= 0 && index < GetCount() && panes_[size_t(index)].enabled;
}

void StatusBar::EnablePane(int index, bool on) {
    if (index < 0 || index >= GetCount()) return;
    // Kept apart from the label's own flag, which Qt also turns off when a parent is disabled.
    panes_[size_t(index)].enabled = on;
    panes_[size_t(index)].label->setEnabled(on);
}

// Without an ID_SEPARATOR pane the index is -1, SetPaneText refuses it and the message is dropped.
void StatusBar::SetMessageText(std::string_view text) { SetPaneText(CommandToIndex(ID_SEPARATOR), text); }

std::string StatusBar::GetMessageText() const { return GetPaneText(CommandToIndex(ID_SEPARATOR)); }

void StatusBar::UpdatePanes(const std::function<bool(CmdUI&)>& update) {
    for (size_t i = 0; i < panes_.size(); ++i) {
        if (panes_[i].id == ID_SEPARATOR) continue;
        CmdUI ui;
        ui.id = panes_[i].id;
        if (!update(ui)) continue;  // a pane nobody updates keeps its state
        EnablePane(int(i), ui.enabled);
        // A handler that gives no text leaves the pane's old one standing.
        if (ui.hasText) SetPaneText(int(i), ui.text);
    }
}

// ---- rebar ---------------------------------------------------------------------------------------

ReBar::ReBar(QWidget* parent) : QToolBar(parent) {
    setMovable(false);
    setFloatable(false);
}

bool ReBar::AddBar(QWidget* bar, UINT style) {
    if (!bar) return false;
    // Freezes the size the bar has at this moment, so such a bar must be sized before it is added.
    if (style & RBBS_FIXEDSIZE)
        bar->setFixedSize(bar->size());
    else
        bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);  // the band takes the row
    addWidget(bar);
    bands_.push_back(bar);
    return true;
}

QWidget* ReBar::GetBand(int index) const {
    return index < 0 || index >= GetBandCount() ? nullptr : bands_[size_t(index)];
}

// ---- placement ---------------------------------------------------------------------------------

namespace {

// The window's decoration on each side, once the desktop has given it one
// (zero before the window was first shown, and where nothing decorates it).
QMargins frameMargins(const QWidget* w) {
    const QWindow* handle = w->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

// The placement's rectangle moved and cut so that it lies on the screen it
// is mostly on (as a placement stored on a bigger screen must still show).
QRect fitOnScreen(const QRect& outer) {
    // The centre decides the screen. If it lies on none, as when a monitor was removed, the
    // primary screen is used.
    const QScreen* screen = QGuiApplication::screenAt(outer.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return outer;
    const QRect area = screen->availableGeometry();
    // The size is cut first, since std::clamp below needs a lower bound no greater than the upper.
    // On an area 1920 wide starting at 0, a window 800 wide stored at 1500 moves to 1919 + 1 - 800
    // = 1120.
    QRect r(outer.topLeft(), QSize(std::min(outer.width(), area.width()), std::min(outer.height(), area.height())));
    r.moveLeft(std::clamp(r.left(), area.left(), area.right() + 1 - r.width()));
    r.moveTop(std::clamp(r.top(), area.top(), area.bottom() + 1 - r.height()));
    return r;
}

// Places a window so that its outer rectangle, decoration included, is
// outer: the position is the frame's, the size the client area's.
void applyOuterRect(QWidget* w, const QRect& outer, const QMargins& m) {
    // With margins of 8 left and right, an outer width of 800 leaves 784 for the client area,
    // which never falls below 1 pixel.
    w->resize(std::max(1, outer.width() - m.left() - m.right()), std::max(1, outer.height() - m.top() - m.bottom()));
    w->move(outer.topLeft());
}

// Until the desktop has told a new window the size of its decoration, its
// outer rectangle is only known as asked for: once the decoration is known
// the client area is sized again, so that the frame keeps the rectangle the
// placement gave it instead of growing past it.
// Once the window was sized otherwise meanwhile (by the program or the
// operator), the placement is no longer its to keep.
class PlacementKeeper : public QObject {
public:
    // The window is the parent, so the keeper dies with it. It notes the size as its reference, so
    // it must be made after the placement was applied.
    PlacementKeeper(QWidget* w, const QRect& outer, const QMargins& applied)
        : QObject(w), window_(w), outer_(outer), applied_(applied), size_(w->size()) {
        w->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o != window_ || (e->type() != QEvent::Show && e->type() != QEvent::Move && e->type() != QEvent::Resize))
            return false;
        // In these states the size is not the normal one, and the test below would take it for a
        // resize by someone else.
        if (window_->isMaximized() || window_->isMinimized() || window_->isFullScreen()) return false;
        if (window_->size() != size_) {
            // Deleting at once would destroy the object inside its own event filter.
            deleteLater();
            return false;
        }
        const QMargins m = frameMargins(window_);
        if (m != applied_) {
            // Stored before the resize, so that events raised by applyOuterRect do not find the
            // margins changed and apply them again.
            applied_ = m;
            applyOuterRect(window_, outer_, m);
            // Read back instead of computed, because the window's size limits may have altered
            // what was asked for.
            size_ = window_->size();
            if (!m.isNull()) deleteLater();  // the decoration is known for good
        }
        return false;
    }

private:
    QWidget* window_;
    QRect outer_;
    QMargins applied_;
    QSize size_;
};

}  // namespace

bool GetWindowPlacement(const QWidget* w, WindowPlacement& wp) {
    if (!w) return false;
    wp = WindowPlacement{};
    // The normal rectangle is the window's outer one, decoration included.
    const QMargins m = frameMargins(w);
    // While maximized or minimized, geometry() is not the size to restore; normalGeometry() is.
    const QRect client = (w->isMaximized() || w->isMinimized()) ? w->normalGeometry() : w->geometry();
    const QRect r = client.marginsAdded(m);
    wp.rcNormalPosition = Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    // Minimized is tested first, because a minimized window can be maximized as well.
    wp.showCmd = w->isMinimized() ? SW_SHOWMINIMIZED : w->isMaximized() ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    return true;
}

bool SetWindowPlacement(QWidget* w, const WindowPlacement& wp) {
    if (!w) return false;
    const Rect& r = wp.rcNormalPosition;
    // An empty rectangle leaves position and size alone, and only the show command is applied.
    if (r.width() > 0 && r.height() > 0) {
        const QObjectList children = w->children();  // a copy: deleting changes the list
        // A keeper from an earlier call would take the resize below for someone else's or pull the
        // window back to its old rectangle, so it goes at once. PlacementKeeper has no Q_OBJECT,
        // hence dynamic_cast instead of qobject_cast.
        for (QObject* child : children)
            if (auto* keeper = dynamic_cast<PlacementKeeper*>(child)) delete keeper;
        // A child's rectangle is relative to its parent, so only a top-level window is fitted to a
        // screen.
        const QRect outer = w->isWindow() ? fitOnScreen(QRect(r.left, r.top, r.width(), r.height()))
                                          : QRect(r.left, r.top, r.width(), r.height());
        const QMargins m = w->isWindow() ? frameMargins(w) : QMargins();
        applyOuterRect(w, outer, m);
        // Margins that are already known were subtracted above, and no later correction is needed.
        if (w->isWindow() && m.isNull()) new PlacementKeeper(w, outer, m);
    }
    // Comes last, so that the window appears in its place and the keeper is there to see the Show
    // event.
    ShowWindow(w, wp.showCmd);
    return true;
}

bool ShowWindow(QWidget* w, int cmd) {
    if (!w) return false;
    // The answer is whether the window was visible before, not whether the command worked.
    const bool was = w->isVisible();
    switch (cmd) {
    case SW_HIDE: w->hide(); break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE: w->showMinimized(); break;
    case SW_SHOWMAXIMIZED: w->showMaximized(); break;
    case SW_SHOWNORMAL:
    case SW_RESTORE: w->showNormal(); break;
    default: w->show(); break;
    }
    return was;
}

// ---- frame -----------------------------------------------------------------------------------------

FrameWnd::FrameWnd(QWidget* parent) : QMainWindow(parent) {
    // Filtering the application lets the frame see key presses meant for its child widgets. Qt
    // drops the filter when the frame is destroyed.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

FrameWnd::~FrameWnd() = default;

LRESULT FrameWnd::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    // Only the low 16 bits are the command id: 0x00018003 routes 0x8003. The answer is 0 when a
    // target took it and 1 when none did.
    if (msg == WM_COMMAND) return RouteCommand(UINT(w & 0xFFFF)) ? 0 : 1;
    if (msg == WM_CLOSE) {
        if (!destroyed_) OnClose();  // (a close that came before it ended)
        return 0;
    }
    // Not reached for WM_COMMAND and WM_CLOSE, so entries for them in handlers_ would not run. A
    // message without a handler answers 0.
    auto it = handlers_.find(msg);
    return it == handlers_.end() ? 0 : it->second(w, l);
}

void FrameWnd::SetActiveView(QWidget* view, CommandTarget* target) {
    view_ = view;
    viewTarget_ = target;
    // QMainWindow deletes the central widget it replaces, so the former view must not be used
    // again. A null view clears the pointers but leaves the old widget in the window.
    if (view && centralWidget() != view) setCentralWidget(view);
}

bool FrameWnd::RouteCommand(UINT id) {
    if (CommandTarget* v = GetActiveViewTarget(); v && v->OnCmdMsg(id)) return true;
    if (OnCmdMsg(id)) return true;
    if (CommandTarget* p = programTarget(); p && p->OnCmdMsg(id)) return true;
    return false;
}

bool FrameWnd::RouteUpdate(CmdUI& ui) {
    if (CommandTarget* v = GetActiveViewTarget(); v && v->OnUpdateCmdUI(ui)) return true;
    if (OnUpdateCmdUI(ui)) return true;
    if (CommandTarget* p = programTarget(); p && p->OnUpdateCmdUI(ui)) return true;
    // Reached when no target claimed the id, which greys its button.
    ui.enabled = false;
    return false;
}

void FrameWnd::SetStatusBar(StatusBar* bar) {
    statusBar_ = bar;
    if (bar) {
        bar->setParent(this);
        // The bar sits inside the status bar that QMainWindow makes on first use, and stretch 1
        // lets it fill the width.
        QMainWindow::statusBar()->addWidget(bar, 1);
        QMainWindow::statusBar()->setSizeGripEnabled(false);
    }
}

void FrameWnd::SetReBar(ReBar* bar) {
    reBar_ = bar;
    if (bar) addToolBar(Qt::TopToolBarArea, bar);
}

void FrameWnd::SetMessageText(std::string_view text) {
    if (statusBar_) statusBar_->SetMessageText(text);
}

void FrameWnd::SetMessageText(UINT stringId) { SetMessageText(loadString(resourceModule(), stringId)); }

void FrameWnd::UpdateFrameTitleForDocument(std::string_view documentTitle) {
    std::string t = std::string(documentTitle);
    // "Plan" with the application title "Editor" gives "Plan - Editor"; if one of the two is
    // empty, the other stands alone.
    if (!appTitle_.empty()) t = t.empty() ? appTitle_ : t + " - " + appTitle_;
    SetWindowText(t);
}

void FrameWnd::SetWindowText(std::string_view text) {
    const QString t = qs(text);
    if (windowTitle() != t) setWindowTitle(t);
}

std::string FrameWnd::GetWindowText() const { return windowTitle().toStdString(); }

void FrameWnd::IdleUpdate() {
    auto route = [this](CmdUI& ui) { return RouteUpdate(ui); };
    if (toolBar_) toolBar_->UpdateButtons(route);
    if (statusBar_) statusBar_->UpdatePanes(route);
}

void FrameWnd::OnClose() { DestroyWindow(); }

void FrameWnd::DestroyWindow() {
    if (destroyed_) return;
    // Set before OnDestroy, so that a nested call from there returns at once. It is not reset, so
    // OnDestroy runs once per frame.
    destroyed_ = true;
    OnDestroy();
    // Tells closeEvent to accept this close; otherwise it would refuse it and post another
    // WM_CLOSE.
    closing_ = true;
    close();
    closing_ = false;
}

void FrameWnd::closeEvent(QCloseEvent* e) {
    if (closing_) {
        e->accept();
        return;
    }
    // The close box: the frame decides (it may stay), once Qt's close has
    // ended. The frame's close may wait (a question, work that waits for
    // its disk) with the program's loop running, and Qt drops the window
    // system's closes of a window while its close is under way: a close
    // that comes meanwhile must reach the frame.
    e->ignore();
    // The message returns through WindowProc to OnClose. If that ends in DestroyWindow, a second
    // close event arrives with closing_ set and is accepted.
    PostMessage(WM_CLOSE);
}

void FrameWnd::keyPressEvent(QKeyEvent* e) {
    if (TranslateShortcut(e)) {
        e->accept();
        return;
    }
    QMainWindow::keyPressEvent(e);
}

// By default no key is a shortcut; answering true consumes the key.
bool FrameWnd::TranslateShortcut(QKeyEvent*) { return false; }

bool FrameWnd::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress && !destroyed_) {
        auto* w = qobject_cast<QWidget*>(watched);
        // The frame's own keys are left to keyPressEvent, which would otherwise try them twice,
        // and keys of other windows, such as dialogs, are not touched. Answering true keeps the
        // key from the child widget.
        if (w && w != this && w->window() == this && TranslateShortcut(static_cast<QKeyEvent*>(e))) return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

}  // namespace zx::gui
