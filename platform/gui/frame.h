// The main window of a document program and its bars: a frame with a rebar
// (bands holding a tool bar and other controls), a status bar of panes, a
// central view, its placement on the screen, and command routing with the
// enable, check and text updates of the items that issue commands.
//
// Rules:
//  - Commands are numbers. A tool bar button, a menu item or a shortcut
//    sends its frame WM_COMMAND with the command in wParam. The frame routes
//    it: the active view first, then the frame itself, then the program
//    (setProgramTarget); the first target with a handler takes it.
//  - Updates follow the same route: the first target with an update handler
//    fills the item's CmdUI (enabled, check, text). A command that has a
//    handler but no update handler is enabled; one without either is
//    disabled (it would do nothing).
//  - The frame updates its tool bar buttons, its status panes and its title
//    when the program is idle (IdleUpdate, called by the program's loop);
//    menus are updated as they open.
//  - Tool bars and animations are resources of a module, kept as readable
//    tables: a tool bar is one strip of button pictures with the command of
//    each button (0 for a separator); an animation is a list of frames.
//  - Texts of a command come from the current resource module's string
//    table: "status text\ntool tip".
#pragma once
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/dc.h"
#include "platform/gui/menu.h"
#include "platform/gui/messages.h"

class QAction;
class QStatusBar;

namespace zx::gui {

constexpr UINT WM_CLOSE = 0x0010;

// The framework's ids: bars and panes.
constexpr UINT AFX_IDW_TOOLBAR = 0xE800, AFX_IDW_STATUS_BAR = 0xE801, AFX_IDW_REBAR = 0xE81C;
constexpr UINT ID_SEPARATOR = 0;
constexpr UINT ID_INDICATOR_CAPS = 0xE701, ID_INDICATOR_NUM = 0xE702;
// The idle text of the message pane ("Ready").
constexpr UINT AFX_IDS_IDLEMESSAGE = 0xE001;

// Show commands of ShowWindow and the window placement.
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOWMAXIMIZED = 3, SW_SHOW = 5,
              SW_MINIMIZE = 6, SW_RESTORE = 9;
constexpr UINT WPF_RESTORETOMAXIMIZED = 0x2;

// ---- updates and routing ------------------------------------------------------------

// What an update handler says about one item.
struct CmdUI {
    UINT id = 0;
    bool enabled = false;
    int check = 0;  // 0 clear, 1 ticked
    bool hasText = false;
    std::string text;

    void Enable(bool on = true) { enabled = on; }
    void SetCheck(int c = 1) { check = c; }
    void SetText(std::string_view t) {
        hasText = true;
        text = std::string(t);
    }
};

// Something that takes commands: a table of handlers by command.
class CommandTarget {
public:
    virtual ~CommandTarget();

    // Runs the command's handler; false when this target has none.
    virtual bool OnCmdMsg(UINT id);
    // Fills ui from the update handler; false when this target has neither
    // an update handler nor a command handler for the item.
    virtual bool OnUpdateCmdUI(CmdUI& ui);
    bool HasCommand(UINT id) const;
    // Whether an update handler of this target fills the item.
    bool HasUpdateHandler(UINT id) const;

protected:
    void OnCommand(UINT id, std::function<void()> handler);
    void OnCommandRange(UINT first, UINT last, std::function<void(UINT)> handler);
    void OnUpdate(UINT id, std::function<void(CmdUI&)> handler);
    void OnUpdateRange(UINT first, UINT last, std::function<void(CmdUI&)> handler);

private:
    struct Range {
        UINT first, last;
        std::function<void(UINT)> run;
    };
    struct UpdateRange {
        UINT first, last;
        std::function<void(CmdUI&)> run;
    };
    std::vector<Range> commands_;
    std::vector<UpdateRange> updates_;
};

// The program's own target, last on every frame's route (null: none).
void setProgramTarget(CommandTarget* target);
CommandTarget* programTarget();

// ---- resources ------------------------------------------------------------------------

struct ToolBarResource {
    int buttonWidth, buttonHeight;
    const char* strip;            // file of the strip: one picture per button that is not a separator
    std::span<const UINT> items;  // commands in order; ID_SEPARATOR for a separator
};
void registerToolBar(std::string_view module, uint32_t id, const ToolBarResource& toolBar);

struct AnimationResource {
    std::span<const char* const> frames;  // files of the pictures, of one size
    int frameMs;                          // how long each frame shows
};
void registerAnimation(std::string_view module, uint32_t id, const AnimationResource& animation);

// ---- bars -------------------------------------------------------------------------------

// A tool bar from a resource: buttons that send their command to a target.
class ToolBar : public QToolBar {
public:
    explicit ToolBar(QWidget* parent = nullptr);
    ~ToolBar() override;

    // Loads the buttons; false when the module or id is unknown.
    bool LoadToolBar(std::string_view module, uint32_t id);
    // Where the buttons' commands go (WM_COMMAND).
    void SetCommandTarget(MessageTarget* target) { target_ = target; }
    // Tool tips and fly-by status texts (the message pane shows a button's
    // status text while the pointer is over it).
    void EnableToolTips(bool on);

    int GetCount() const;
    // The command of a button (ID_SEPARATOR for a separator); ~0u when there
    // is no such button.
    UINT GetItemID(int index) const;
    int CommandToIndex(UINT id) const;  // -1 when no button has it
    bool DeleteButton(int index);
    // The rectangle of a button in the bar's coordinates.
    Rect GetItemRect(int index) const;
    QAction* ActionOf(UINT id) const;

    // Runs the update route for every button.
    void UpdateButtons(const std::function<bool(CmdUI&)>& update);

    // Whether a point of the bar belongs to a tool (for its tool tip); -1
    // when there is none. Derived bars leave out their own controls.
    virtual int OnToolHitTest(Point p) const;

protected:
    bool event(QEvent* e) override;

private:
    struct Item {
        UINT id;
        QAction* action;
    };
    std::vector<Item> items_;
    MessageTarget* target_ = nullptr;
    bool tips_ = false;
};

// The activity animation: frames of an animation resource, played in a loop.
class AnimateCtrl : public QWidget {
public:
    explicit AnimateCtrl(QWidget* parent = nullptr);
    ~AnimateCtrl() override;

    // Opens an animation; false (and nothing open) when it is unknown.
    bool Open(std::string_view module, uint32_t id);
    // Plays frames from..to (to -1: the last), repeat times (-1: forever).
    bool Play(int from = 0, int to = -1, int repeat = -1);
    bool Stop();
    void Close();

    bool IsPlaying() const { return timer_.isActive(); }
    int CurrentFrame() const { return frame_; }
    int FrameCount() const { return int(frames_.size()); }
    std::string OpenModule() const { return module_; }
    uint32_t OpenId() const { return id_; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void step();
    std::vector<Bitmap> frames_;
    std::string module_;
    uint32_t id_ = 0;
    QTimer timer_;
    int frame_ = 0, from_ = 0, to_ = 0, repeat_ = -1;
};

// A status bar of panes: the message pane (ID_SEPARATOR, stretching) and
// fixed panes sized by the text of their string id.
class StatusBar : public QWidget {
public:
    explicit StatusBar(QWidget* parent = nullptr);
    ~StatusBar() override;

    bool SetIndicators(std::span<const UINT> ids);
    int CommandToIndex(UINT id) const;
    int GetCount() const { return int(panes_.size()); }
    UINT GetItemID(int index) const;
    bool SetPaneText(int index, std::string_view text);
    std::string GetPaneText(int index) const;
    bool IsPaneEnabled(int index) const;
    void EnablePane(int index, bool on);
    // The message pane's text.
    void SetMessageText(std::string_view text);
    std::string GetMessageText() const;

    void UpdatePanes(const std::function<bool(CmdUI&)>& update);

private:
    struct Pane {
        UINT id;
        QLabel* label;
        bool enabled;
    };
    std::vector<Pane> panes_;
};

// A rebar: one row of bands along the top of the frame.
class ReBar : public QToolBar {
public:
    explicit ReBar(QWidget* parent = nullptr);
    enum Style : UINT { RBBS_GRIPPERALWAYS = 0x80, RBBS_FIXEDSIZE = 0x2, RBBS_FIXEDBMP = 0x20 };
    // Adds a band holding the bar or control; false for a null widget.
    bool AddBar(QWidget* bar, UINT style);
    int GetBandCount() const { return int(bands_.size()); }
    QWidget* GetBand(int index) const;

private:
    std::vector<QWidget*> bands_;
};

// ---- placement --------------------------------------------------------------------------

struct WindowPlacement {
    UINT flags = 0;
    int showCmd = SW_SHOWNORMAL;
    Point ptMinPosition{-1, -1};
    Point ptMaxPosition{-1, -1};
    Rect rcNormalPosition;
};
bool GetWindowPlacement(const QWidget* w, WindowPlacement& wp);
bool SetWindowPlacement(QWidget* w, const WindowPlacement& wp);
// Shows, hides, minimises, maximises or restores a window as the system's
// show commands do; answers whether it was visible before.
bool ShowWindow(QWidget* w, int cmd);

// ---- the frame ---------------------------------------------------------------------------

class FrameWnd : public QMainWindow, public MessageTarget, public CommandTarget {
public:
    explicit FrameWnd(QWidget* parent = nullptr);
    ~FrameWnd() override;

    // Messages: handlers by number (WM_COMMAND is routed, see the rules).
    void onMessage(UINT msg, std::function<LRESULT(WPARAM, LPARAM)> h) { handlers_[msg] = std::move(h); }
    LRESULT handleMessage(UINT msg, WPARAM w, LPARAM l) override { return WindowProc(msg, w, l); }
    virtual LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l);
    bool PostMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) { return postMessage(this, msg, w, l); }
    LRESULT SendMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) { return sendMessage(this, msg, w, l); }

    // The view in the middle of the frame and its command target.
    void SetActiveView(QWidget* view, CommandTarget* target);
    QWidget* GetActiveView() const { return view_; }
    CommandTarget* GetActiveViewTarget() const { return view_ ? viewTarget_ : nullptr; }

    // Routes a command; false when no target took it.
    bool RouteCommand(UINT id);
    // Fills ui along the route; false when no target knows the item (it is
    // then disabled).
    bool RouteUpdate(CmdUI& ui);

    // The bars the frame shows (set up by the derived frame's creation).
    void SetToolBar(ToolBar* bar) { toolBar_ = bar; }
    void SetStatusBar(StatusBar* bar);
    void SetReBar(ReBar* bar);
    ToolBar* GetToolBar() const { return toolBar_; }
    StatusBar* GetStatusBar() const { return statusBar_; }
    ReBar* GetReBar() const { return reBar_; }
    // The message pane's text (nothing without a status bar).
    void SetMessageText(std::string_view text);
    void SetMessageText(UINT stringId);

    // The title; the document's part is combined with the program's name:
    // "<document> - <program>".
    void SetTitle(std::string_view title) { appTitle_ = std::string(title); }
    const std::string& GetTitle() const { return appTitle_; }
    void UpdateFrameTitleForDocument(std::string_view documentTitle);
    void SetWindowText(std::string_view text);
    std::string GetWindowText() const;

    // Runs the updates of the bars and the title (the program calls it when
    // it is idle).
    virtual void IdleUpdate();

    // Closing: OnClose decides; the default destroys the window.
    virtual void OnClose();
    // The frame's window is going: its last chance to save what it keeps.
    virtual void OnDestroy() {}
    // Closes for good (no question): the program's exit starts.
    void DestroyWindow();
    bool IsDestroyed() const { return destroyed_; }

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    // A key the frame's shortcut table takes (see accelerators); the
    // default takes none. It is asked before the window that has the focus
    // anywhere in the frame, so a child that takes every key (a grid) does
    // not keep the frame's shortcuts from working.
    virtual bool TranslateShortcut(QKeyEvent* e);
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    std::map<UINT, std::function<LRESULT(WPARAM, LPARAM)>> handlers_;
    QPointer<QWidget> view_;
    CommandTarget* viewTarget_ = nullptr;
    ToolBar* toolBar_ = nullptr;
    StatusBar* statusBar_ = nullptr;
    ReBar* reBar_ = nullptr;
    std::string appTitle_;
    bool destroyed_ = false;
    bool closing_ = false;
};

}  // namespace zx::gui
