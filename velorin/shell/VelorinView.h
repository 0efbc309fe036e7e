// The tune view: the tune program's one view. It owns the panes of the tune
// window (the peak displays, the tune peak list, the per-method parameter
// list and the navigation bar that shows or hides it), the scan status
// dialog and the tray icon; it lays them out over a painted background,
// turns mouse actions on the peak displays into zooming and status-bar
// read-outs, polls the server for uploaded scan events and fans each one
// out to every display, carries out the registered messages the main frame
// passes on, handles the program's commands and prints itself as a
// three-page tune page report.
//
// Server errors (zx::com::ComError from the link) never leave the view: a
// poll ends its batch, a command reports the error once in a box.
#pragma once
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/frame.h"
#include "platform/gui/printing.h"
#include "platform/gui/window.h"
#include "velorin/autotune/Holder.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/InstStatusDlg.h"
#include "velorin/shell/VelorinDoc.h"

class CInstStatusDlg;
class CMainFrame;
class CMouseTracker;
class CNavBar;
class CTuneExtraParameterList;
class CTunePeakList;
class CTunePeaks;
class CTuneTray;
namespace zx::gui {
class Menu;
}

// Prints a stored tune or calibration report file through the print dialog.
void PrintTuneReportFile(const std::string& path, QWidget* owner);

class CVelorinView : public zx::gui::Wnd,
                     public zx::gui::CommandTarget,
                     public zx::gui::PrintableView,
                     public CVelorinDoc::View,
                     public IPollView {
public:
    static constexpr zx::gui::COLORREF kNavBarColour = zx::gui::rgb(87, 160, 207);
    static constexpr int kNavBarWidth = 20;
    static constexpr UINT kPeakListId = 155, kExtraListId = 157, kNavBarId = 1033;

    explicit CVelorinView(QWidget* parent = nullptr);
    ~CVelorinView() override;

    // The view of the document (it registers with it).
    bool Create(CVelorinDoc* doc);
    CVelorinDoc* GetDocument() const { return m_pDoc; }
    CMainFrame* GetMainFrame() const;

    void OnInitialUpdate();
    void LayoutPanes();
    // The view's window is going: polling stops.
    void OnDestroy();

    // ---- the poll and the fan-out ---------------------------------------------------
    bool PollUploadedScanEvents() override;
    // A new connection to a server that serves the tune object again; false
    // while none does, or when the last try was too recent.
    bool Reconnect();
    static constexpr DWORD kReconnectIntervalMs = 1000;
    static DWORD reconnectClock();
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) override;

    // ---- the registered messages ----------------------------------------------------
    void LockDisplay(bool lock);
    bool SetAutoIntensityRanging(bool on);
    void OnMethodChanged();
    void ReinitAndUpdateLists();
    void UpdateCurrentScanEvent();
    void OnNavBarChangedState();

    // ---- commands ----------------------------------------------------------------------
    // The unsaved-changes question when the main window closes; true: close.
    bool PromptSaveOnExit();
    // Leaving without the changes: the instrument takes the saved tune again.
    void DropUnsavedTune(const std::string& current);
    // Who holds the instrument (autotune::Holder, asked of the main frame):
    // as the last upkeep found it, for what the menus, bars and the tray
    // offer; and asked now, for a command that acts. Without a main frame
    // nobody (the server is asked now, for a command).
    autotune::Holder WhoHolds() const;
    autotune::Holder WhoHoldsNow() const;
    // Who the server refused a command for: the host run holding the
    // instrument now, else (it has gone since) the one given.
    autotune::Holder RefusingHolder(autotune::Holder otherwise) const;
    // While anyone but the operator holds the instrument (a job of the
    // wizard that runs or waits for Finish or Cancel, a host run that waits
    // for this program to end, a put-back that waits: KeepsOperatorOut),
    // the instrument does not hold the operator's tune, so nothing of the
    // main window or the tray acts on the instrument or writes or loads a
    // tune file (IsInstrumentCommand; the grids take no input then). Asks
    // now; when it is kept out a host run's or a put-back's holder says why
    // in a box (KeptOutText, through SayKeptOut; a job's commands stay
    // silent), and the answer is true: the command stops there. A command
    // asks again after each of its questions and dialogs (a run may come
    // while one is up).
    bool KeptOut();
    // Says in a box (text, nothing when empty) that the holder keeps the
    // operator out. What it says holds only while that holder holds the
    // instrument: the box closes itself once the window's upkeep finds
    // another (a host run given up, or ended).
    void SayKeptOut(autotune::Holder holder, const std::string& text);
    // Why the operator's command does nothing while that holder holds the
    // instrument (empty for nobody, a tune acquisition and a job). A host
    // that holds it is named as the server words it (hostHolder, when
    // given), with how to get the instrument back (autotune::HeldByText).
    static std::string KeptOutText(autotune::Holder holder, const std::string& hostHolder = {});
    // Who holds the instrument for a host run as the last look at the
    // server found it (the main frame's; empty without one).
    std::string HostHolder() const;
    // The tune exported into path (File > Save, Save As, the exit's save),
    // as long as the disk takes (DiskWait.h): Yes when the server wrote it;
    // otherwise a box said why: Refused while the host holds the
    // instrument, Failed when the file could not be written; or Left, with
    // no box, when the program ended while the disk held the file (the
    // server's answer decides it).
    enum class Saved { Yes, Refused, Failed, Left };
    Saved ExportTune(const std::string& path);
    // The write test of a file the operator saves into (CanWriteFile), as
    // long as the disk takes: why it cannot be saved (empty: it can);
    // nothing when the program ended meanwhile.
    static std::optional<std::string> WriteTest(const std::string& path);
    // The frame's upkeep tells the view who holds the instrument: the grids
    // take no input while anyone but the operator does, nor while the
    // display is locked (LockDisplay).
    void SetHolder(autotune::Holder holder);
    // Whether a file can be written (opened for reading and writing, never
    // truncated; one byte read and written back). A file that is not there
    // is never made for the test: its name is judged (not too long) and its
    // folder (there, a folder, and one this user may write in), so that no
    // empty file of that name stands while a box is up, nor is left behind
    // by a save that does not happen or a program killed meanwhile. On
    // failure error holds "File <path> cannot be saved.\n\n" and the cause.
    static bool CanWriteFile(const std::string& path, std::string& error);
    // The text of a file error's cause (0 to 14; other: "Unknown Error.").
    static const char* FileErrorText(int cause);
    void OpenTuneFile(const std::string& path);
    // Why a file cannot be loaded as a tune parameter file (it does not
    // exist, is a folder, a dangling link, not a regular file, empty, not a
    // tune file, damaged, holds values no instrument could hold, or was made
    // for another source), or empty when it can. Judged in this program
    // before the server is asked, so the server's tune stays as it is.
    static std::string TuneFileProblem(const std::string& path);
    // The current tune file (CMSStrings::GetDefaultStorage) as this machine
    // names it: what the title, the boxes and the options show.
    static std::string CurrentTuneFile();

    // ---- printing ------------------------------------------------------------------------
    bool OnPreparePrinting(zx::gui::PrintInfo& info) override;
    void OnBeginPrinting(zx::gui::DC& dc, zx::gui::PrintInfo& info) override;
    void OnPrint(zx::gui::DC& dc, zx::gui::PrintInfo& info) override;
    void OnEndPrinting(zx::gui::DC& dc, zx::gui::PrintInfo& info) override;
    void DrawPageHeader(zx::gui::DC& dc, zx::gui::Rect& band, int page);
    void DrawPageSubHeader(zx::gui::DC& dc, const zx::gui::Rect& band);
    bool IsPrinting() const { return m_bPrinting; }

    // ---- the panes -------------------------------------------------------------------------
    CTunePeaks* GetPeaks() const { return m_pPeaks.get(); }
    CTunePeakList* GetPeakList() const { return m_pPeakList.get(); }
    CTuneExtraParameterList* GetExtraList() const { return m_pExtraList.get(); }
    CNavBar* GetNavBar() const { return m_pNavBar.get(); }
    CTuneTray* GetTray() const { return m_pTray.get(); }
    CInstStatusDlg* GetStatusDialog() const { return m_pStatusDlg.data(); }
    bool IsFixedIntensity() const { return m_bFixedIntensity; }
    bool IsFilledTraces() const { return m_bFilledTraces; }
    int GetLastAcquisitionMode() const { return m_nLastAcquMode; }
    bool GetInstrumentIdentified() const { return m_bInstrumentIdentified; }
    bool IsServerUnavailable() const { return m_bServerUnavailable; }
    // The scan events the last batch fanned out, in order, and how many
    // batches repainted the plots.
    const std::vector<uint32_t>& GetFanOuts() const { return m_LastBatch; }
    int GetBatchRepaints() const { return m_nBatchRepaints; }
    // Called with every scan event the poll fans out (for measurements).
    void SetFanOutObserver(std::function<void(uint32_t, const CMSIOScanEvent&)> observer) {
        m_FanOutObserver = std::move(observer);
    }
    // The status pane's read-out of a point on a plot.
    static std::string PointInfoText(double mass, double intensity, bool fixedIntensity, bool zoomed);
    // The area the peak displays draw into.
    zx::gui::Rect PlotRect() const;
    // The navigation bar's strip as the painting places it.
    zx::gui::Rect NavBarRect() const;
    bool IsResizing() const { return m_bResizing; }
    void OnEnterSizeMove();
    void OnExitSizeMove();

    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
    // Every update handler, from the bars, the menu bar or a popup menu, is
    // the window's upkeep (WindowUpkeepScope): its reads of the server never
    // hold the window up long.
    bool OnUpdateCmdUI(zx::gui::CmdUI& ui) override;
    // A command that acts on the instrument (IsInstrumentCommand) does
    // nothing while anyone but the operator holds it (KeptOut). While a
    // box or dialog of the program is up (zx::gui::boxInFront), or a tune
    // file's work waits for its disk (DiskWait.h), no command but the exit
    // does anything, and the update handlers gray them: the menus that a
    // box leaves open while a host run waits offer Exit alone.
    bool OnCmdMsg(UINT id) override;
    // Whether a command acts on the instrument or its tune: grayed, and
    // without effect, while anyone but the operator holds the instrument.
    static bool IsInstrumentCommand(UINT id);
    // Whether the command is the operator's Stop Acquiring of their own
    // tune acquisition while the host holds the instrument before its run
    // is set up: it is offered and acts (the server lets that stop through),
    // so the operator's acquisition can always be stopped.
    bool StopsOwnAcquisition(UINT id, autotune::Holder holder) const;

protected:
    void OnPaint(zx::gui::DC& dc) override;
    bool OnEraseBkgnd(zx::gui::DC& dc) override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnMouseMove(UINT flags, zx::gui::Point p) override;
    void OnLButtonDown(UINT flags, zx::gui::Point p) override;
    void OnLButtonDblClk(UINT flags, zx::gui::Point p) override;
    bool OnToolTipNeedText(int ctrlId, std::string& text) override;
    void focusInEvent(QFocusEvent* e) override;

private:
    void RegisterCommands();
    // The client rectangle shrunk by 4 on each side.
    zx::gui::Rect InnerRect() const;
    int HeaderHeight() const;
    // Moves the navigation bar to its strip.
    void PlaceNavBar();
    // The plot under a point (its display position), or -1.
    int PlotAt(zx::gui::Point p, double* mass = nullptr, double* intensity = nullptr) const;
    void ShowPaneText(const std::string& text);
    // The status pane's read-out of the point (the idle text off the plots).
    void ShowReadOut(zx::gui::Point p);
    // Runs a command's body; a server error is reported once in a box.
    void Guard(const char* what, const std::function<void()>& body);
    void OnInitMenuPopup(zx::gui::Menu* menu);
    void CreatePeakListWindow();
    void CreateExtraListWindow();

    // Commands.
    void OnFileOpen();
    void OnFileSave();
    void OnFileSaveAs();
    void OnStartAcquiring();
    void OnUpdateStartAcquiring(zx::gui::CmdUI& ui);
    void OnStopAcquiring();
    void OnUpdateStopAcquiring(zx::gui::CmdUI& ui);
    void OnOptions();
    void OnInstrumentStatus();
    void OnUpdateInstrumentStatus(zx::gui::CmdUI& ui);
    void OnInletConfig(UINT id);
    void OnUpdateInletConfig(zx::gui::CmdUI& ui);
    void OnVent();
    void OnUpdateVent(zx::gui::CmdUI& ui);
    void OnHardwareReset();
    void OnToggleExtraList();
    void OnUpdateToggleExtraList(zx::gui::CmdUI& ui);
    void OnResetZoom();
    void HandleEditCommand(UINT id);
    void OnUpdateEditCommand(zx::gui::CmdUI& ui);
    void OnPrintReport();
    // The unsaved-changes dialogue before another file is loaded: false
    // when the operator cancels; saveFirst tells whether the current file
    // is to be saved first.
    bool AskSaveBeforeOpen(const std::string& current, bool& saveFirst);
    // Has the server load a tune file (saving the current one first when
    // asked); a file that cannot be loaded gets one box and changes nothing.
    // On success the file becomes the current tune file, unmodified.
    bool LoadTuneFile(const std::string& path, bool saveFirst);

    CVelorinDoc* m_pDoc = nullptr;
    std::unique_ptr<CTunePeaks> m_pPeaks;
    std::unique_ptr<CTunePeakList> m_pPeakList;
    std::unique_ptr<CTuneExtraParameterList> m_pExtraList;
    QPointer<CInstStatusDlg> m_pStatusDlg;
    std::unique_ptr<CTuneTray> m_pTray;
    std::unique_ptr<CNavBar> m_pNavBar;
    std::string m_strPrintInstrument;
    std::string m_strPrintDateTime;
    std::string m_strInstallPath;
    bool m_bResizing = false;
    bool m_bPrinting = false;
    bool m_bFixedIntensity = false;
    bool m_bFilledTraces = false;
    bool m_bDisplayLocked = false;  // LockDisplay
    bool m_bHeldLocked = false;     // SetHolder
    // Gives the grids' input the locks' state.
    void ApplyInputLock();
    bool m_bInstrumentIdentified = false;
    int m_nLastAcquMode = -1;
    std::unique_ptr<CMouseTracker> m_pTracker;
    QTimer m_ResizeEnd;
    // The server stopped answering: uploads wait until it answers again,
    // or until a server started again serves the tune object (Reconnect,
    // tried at most once every kReconnectIntervalMs).
    bool m_bServerUnavailable = false;
    DWORD m_dwLastReconnect = 0;
    std::vector<uint32_t> m_LastBatch;
    int m_nBatchRepaints = 0;
    std::function<void(uint32_t, const CMSIOScanEvent&)> m_FanOutObserver;
    // A command's server error is reported once.
    bool m_bReportingError = false;
};
