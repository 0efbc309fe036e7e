// The tune program's main window: a rebar with the tool bar (and its
// read-back lamp) and the activity animation, a status bar whose
// transfer-speed pane shows the server's upload rate, the tune view, and,
// kept hidden beside it, the frame of the tune and calibration wizard.
//
// It is the single receiver of the program's registered messages, through
// which the server's events, the autotune engine and the read-back lamp
// reach the windows; it remembers its placement in the profile and asks
// before closing while the server holds unsaved tune changes. A SIGTERM
// closes it quietly (CloseQuietly): the placement is saved, no question.
// A close while a job runs stops the job and waits for its end; a job held
// by a server that does not answer is not waited for: the close goes on
// (its question, from what the server last answered) within a few seconds.
// A close while a tune file's work waits for its disk ends the program
// without its question and without waiting (DiskWait.h). Every box and
// dialog of the program is the window's own (zx::gui::keepCloseOf): while
// a host run waits for the program to end, the window's close and File >
// Exit stay the operator's under any of them.
// Its upkeep (IdleUpdate) makes the put-back of a job that ended while a
// host run held the instrument once the run has left it
// (autotune::PendingPutBack: one look at the server a second while one
// waits, none otherwise), and asks the server who holds the instrument
// (WhoHolds): the tune view's commands, the tray's menu and the grids go by
// that answer, and while a host run or a waiting put-back holds the
// instrument (a job's page still up or not: autotune::ShownHolder) the
// title says what the window shows. A put-back made tells the page of the
// job it came from, while that page is up (IDiagnosticsFrame::SayOnJobPage).
//
// The wizard is reached through a seam: the wizard's code installs a
// factory of its frame (SetDiagnosticsFrameFactory); without one there is
// no wizard frame and the commands that show it do nothing.
#pragma once
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gui/frame.h"
#include "platform/gui/menu.h"
#include "velorin/autotune/Holder.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
class CTuneDigiReadback;
class CVelorinDoc;
class CVelorinView;
namespace velorin {
class FrameRegistration;
}

// What the main frame asks of the wizard's frame.
class IDiagnosticsFrame {
public:
    virtual ~IDiagnosticsFrame() = default;
    virtual QWidget* Window() = 0;
    // Builds the wizard anew at its first page (before it is shown), unless
    // a job runs.
    virtual void RebuildAtFirstPage() = 0;
    // Whether a page of the wizard runs a job (its worker exists).
    virtual bool JobRuns() const = 0;
    virtual void SetActivePage(int index) = 0;
    // The wizard's share of the display fan-out (its active page and, during
    // a run, the autotune engine).
    virtual void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) = 0;
    // Asks every running job to stop, without waiting for it.
    virtual void StopJobs() = 0;
    // A line for the page of the job whose put-back was made after a host
    // run (autotune::PendingPutBack::TakePageNote), while that page is up
    // and its job waits for the operator; nothing otherwise.
    virtual void SayOnJobPage(const std::string&) {}
    // Stops every running job and waits until each has ended (its end puts
    // back what it changed), handling messages meanwhile. Leaving (the main
    // window closes), a job whose worker is held by a server that does not
    // answer is not waited for (CWizardWorker): false when one still runs.
    virtual bool StopJobsAndWait(bool leaving) {
        StopJobs();
        return !leaving || !JobRuns();
    }
    // The program ends: asks every job to stop and waits for each as a
    // leaving wait does; false when one was left running (what its worker
    // uses must then not be torn down).
    virtual bool LeaveJobs() {
        StopJobs();
        return true;
    }
};
using DiagnosticsFrameFactory = std::function<std::unique_ptr<IDiagnosticsFrame>(QWidget* owner)>;
void SetDiagnosticsFrameFactory(DiagnosticsFrameFactory factory);

// The tool bar with the read-back lamp at its right end.
class CAnimToolBar : public zx::gui::ToolBar {
public:
    static constexpr UINT kPanelId = 61454;
    static constexpr int kPanelPositions = 8;

    explicit CAnimToolBar(QWidget* parent = nullptr);
    ~CAnimToolBar() override;

    // Loads the buttons and makes the lamp; false when either fails.
    bool OnCreate(std::string_view module, uint32_t id);
    CTuneDigiReadback* GetReadback() const { return m_pReadback; }
    // No tool (and no tool tip) over the lamp.
    int OnToolHitTest(zx::gui::Point p) const override;
    // Where the lamp goes: 5 pixels in from the right end, its ideal width.
    zx::gui::Rect PanelRect() const;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    CTuneDigiReadback* m_pReadback;
};

class CMainFrame : public zx::gui::FrameWnd {
public:
    static constexpr const char* kSection = "Settings";

    CMainFrame();
    ~CMainFrame() override;

    // Makes the frame's windows (hidden) for the document: the bars, the
    // placement, the wizard frame; false when a step fails.
    bool Create(CVelorinDoc* doc);
    // Makes the view (its initial update connects the panes and starts the
    // poll); false when it fails.
    bool CreateView();

    CVelorinView* GetView() const;
    CVelorinDoc* GetDocument() const { return m_pDoc; }
    CAnimToolBar* GetAnimToolBar() const { return m_pToolBar; }
    zx::gui::AnimateCtrl* GetAnimation() const { return m_pAnimation; }
    zx::gui::Menu& GetMenu() { return m_Menu; }
    UINT GetCurrentAnimation() const { return m_nCurrentAnimation; }

    // The post-creation set-up: the lamp, the idle animation, and this frame
    // as the server link's main window.
    void PostCreate();

    void ShowMainWindow(bool show);
    // Asked by another program (the method editor's Auto Tune): the window
    // is shown restored (hidden, minimised or maximised, it comes back at
    // its normal size and place) and comes to the front.
    void BringForward();
    void ShowDiagnostics(bool show);
    bool IsDiagnosticsVisible() const;
    // Whether a job of the wizard runs (shown or not).
    bool JobRuns() const { return m_pWizard && m_pWizard->JobRuns(); }
    // Who holds the instrument (autotune::WhoHolds): a job of this program
    // and a waiting put-back as they are now, the server's share as the
    // last upkeep read it (IdleUpdate asks the server once). What the
    // menus, the bars, the tray and the grids offer goes by it.
    autotune::Holder WhoHolds() const { return autotune::WhoHolds(JobRuns(), m_ServerHolder); }
    // The same with the server asked now (unless a job holds the
    // instrument): what a command that acts goes by, as the holder may have
    // changed since the upkeep. A server that does not answer leaves the
    // last answer in place.
    autotune::Holder WhoHoldsNow();
    // Who holds it besides a job of this program, the server asked now:
    // what the exit's question goes by (the close has stopped the jobs; one
    // still held by a server that does not answer is left behind).
    autotune::Holder WhoElseHoldsNow();
    // Who holds the instrument for a host run, as the server words it
    // ("zorvex-host (process 1234)"), as the last look found it; empty
    // while nobody does.
    const std::string& HostHolderName() const { return m_strHostHolder; }
    // The title while a host run or a waiting put-back holds the
    // instrument (what the window then shows), or empty: the title is then
    // the one last given (the document's, the link's, the jobs'). A host
    // that holds the instrument before its run is set up is named (as every
    // box names it: autotune::HostInWords), with how to get the instrument
    // back; what the instrument runs meanwhile is
    // the operator's tune, or the settings of a job it took over until they
    // are put back.
    std::string HolderTitle(autotune::Holder holder) const;
    IDiagnosticsFrame* GetDiagnosticsFrame() const { return m_pWizard.get(); }

    void SetAnimation(UINT id);
    void PlayAnimation();
    void StopAnimation();

    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);

    // The placement into the profile, the unsaved-changes question, then the
    // close (the program ends).
    void OnClose() override;
    // The close of a SIGTERM: placement saved, no question.
    void CloseQuietly();
    // Ends the wizard: its jobs are stopped and their workers waited for.
    // The program calls it as it ends, once its loops have returned: a
    // close (which may come inside a wait for a worker, or inside a box a
    // worker asked for) only stops the jobs, hides the wizard and ends the
    // loops, so no page goes while something further down still uses it.
    void DestroyWizard();
    // Before DestroyWizard, as the program ends: stops the jobs and waits
    // for their workers as a leaving wait does (CWizardWorker); false when a
    // worker held by a server that does not answer was left running (the
    // wizard must then stay as it is).
    bool EndJobs();
    void SaveWindowPlacement();

    // The menu as it opens: items of the lower view modes removed, the help
    // item named for the instrument.
    void OnInitMenu();

    void IdleUpdate() override;
    // The status bar and the title say what a tune file's work that waits
    // for its disk does (diskwait::Saying), or again what they said before
    // once none does.
    void SayDiskWait();
    // The document's title becomes the frame's again at the next upkeep,
    // also when it has not changed (a title the server gave stood
    // meanwhile).
    void RetitleFromDocument() { m_bTitleSeen = false; }

    // The registered messages by name (the same number in every module).
    static UINT Message(const char* name);

protected:
    void OnDestroy() override;
    bool TranslateShortcut(QKeyEvent* e) override;

private:
    void RegisterHandlers();
    void ApplyPlacement();
    void LeaveWizard();
    void UpdateTransferSpeed(zx::gui::CmdUI& ui);
    // Reads the server's share of the holder (a failed read keeps the last).
    void LookAtServerHolder();
    // The title given (the document's, the link's, the jobs'), shown unless
    // the holder's title stands in its place.
    void SetBaseTitle(const std::string& title);
    void ShowTitle();

    zx::gui::StatusBar* m_pStatusBar = nullptr;
    CAnimToolBar* m_pToolBar = nullptr;
    zx::gui::AnimateCtrl* m_pAnimation = nullptr;
    zx::gui::ReBar* m_pReBar = nullptr;
    std::unique_ptr<IDiagnosticsFrame> m_pWizard;
    UINT m_nCurrentAnimation = 0;

    CVelorinDoc* m_pDoc = nullptr;
    zx::gui::Menu m_Menu;
    std::string m_strLastDocTitle;
    bool m_bTitleSeen = false;
    bool m_bClosing = false;  // a close waits for the jobs to end
    autotune::Holder m_ServerHolder = autotune::Holder::Nobody;
    std::string m_strBaseTitle = "Velorin";
    // The file the server named when it loaded a host run's method (its
    // WM_MSIO_UITITLE), kept while a host run holds the instrument.
    std::string m_strHostMethodFile;
    // Who holds the instrument for a host run (HostHolderName).
    std::string m_strHostHolder;
    std::unique_ptr<velorin::FrameRegistration> m_pRegistration;
};
