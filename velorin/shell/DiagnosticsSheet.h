// The tune and calibration wizard: a modeless property sheet in wizard form
// (CDiagnosticsSheet) living as a child inside a small popup frame
// (CDiagnosticsSheetFrame) that the main frame creates once, hidden, and
// shows or hides (ShowDiagnostics). Every showing of a hidden wizard builds
// the sheet anew, at its first page.
//
// Pages, by index (the pages move between each other only with ShowPage
// and answer "stay" to Next and Back):
//   0 main page (job choice)          4 manual mass-scale calibration inputs
//   1 full system autotune run        5 manual mass-scale calibration run
//   2 mass-scale calibration run      6 manual ion abundance check inputs
//   3 detector gain calibration       7 manual ion abundance check run
//
// No page is destroyed while its job runs or while it waits for its
// worker: a job runs from the start of its page's worker to the end of the
// wait for it (Finish, Cancel, Back). Hiding the wizard then (its close
// box) keeps the job's page active, and showing it again shows the sheet as
// it is, with the job's progress (no rebuild); while a page waits, the
// button row does nothing.
//
// What the wizard asks of the program goes through CWizardHost: the main
// frame's ShowDiagnostics (without one the frame shows and hides itself the
// same way), and the poll that must stand down while the detector gain
// worker takes scans itself.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gui/propsheet.h"
#include "velorin/shell/DiagPageAdvanced.h"
#include "velorin/shell/DiagPageFullAutotune.h"
#include "velorin/shell/DiagPageManual.h"
#include "velorin/shell/MainFrm.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
class CDiagnosticsSheetFrame;

namespace wizard {

// Texts and resources of the wizard.
constexpr const char* kResourceModule = "VelorinWizard";
constexpr uint32_t IDB_WATERMARK = 152, IDB_HEADER = 153;
constexpr const char* kWizardTitle = "Instrument Tuning and Calibration";

// The program's side of the wizard.
struct CWizardHost {
    // CMainFrame::ShowDiagnostics.
    std::function<void(bool)> showDiagnostics;
    // True: the tune program's poll stands down (the detector gain worker
    // takes the uploaded scans itself); false: it polls again.
    std::function<void(bool)> standDownPoll;
};

// Registers the wizard's pictures (once).
void RegisterWizardResources();

// The program's wizard: installs the main frame's factory of the wizard
// frame (shown and hidden through the main frame's ShowDiagnostics; the
// program's poll stood down through standDownPoll) and the run pages'
// factory of the autotune engine on the clock given (null: the system's;
// it outlives every engine).
void InstallProgramWizard(std::function<void(bool)> standDownPoll, CEngineClock* clock = nullptr);

}  // namespace wizard

// The first page: the choice of the job.
// The main page: Next shows the chosen job's page; a job that changes the
// instrument (all but the manual calibration) is refused in a box while
// anyone holds the instrument (autotune::WhoHolds): a host run, or the
// values of a job that ended during a host run waiting to be put back
// (autotune::PendingPutBack; kPutBackPendingText says so then).
class CDiagPageMain : public zx::gui::PropertyPage {
public:
    static constexpr int IDD = 151;
    static constexpr int IDC_FULL = 900, IDC_CALIBRATION = 901, IDC_MANUAL = 902, IDC_DETECTOR = 903;
    static constexpr int IDC_DESCRIPTION = 1049;
    static constexpr const char* kPutBackPendingText =
        "The settings the last job changed are not back on the instrument yet: a host run held the instrument "
        "when the job ended. They are put back once the run has ended; start the job then.";

    CDiagPageMain();
    bool OnInitDialog() override;
    bool OnSetActive() override;
    LRESULT OnWizardNext() override;
    void OnCancel() override;
    void OnCommand(int id) override;
    bool DoDataExchange(bool save) override;

    int m_nChoice = 0;

private:
    void showDescription(int id);
};

class CDiagnosticsSheet : public zx::gui::PropertySheet {
public:
    explicit CDiagnosticsSheet(CDiagnosticsSheetFrame* frame);
    ~CDiagnosticsSheet() override;

    CDiagnosticsSheetFrame* GetFrame() const { return m_pFrame; }
    // Index of the active page; ShowPage makes a page active.
    int GetActiveIndex() const { return PropertySheet::GetActiveIndex(); }
    void ShowPage(int index) { SetActivePage(index); }
    // True while a page's job runs (its worker exists).
    bool JobRuns() const;
    // The wizard's share of the poll's fan-out: to the active page while it
    // is page 1 or 2 (the runs that acquire live scans).
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);
    void PostNcDestroy() override;

    CDiagPageMain m_Main;
    CDiagPageFullAutotune m_FullAutotune, m_Calibration, m_ManualRun, m_IonCheckRun;
    CDiagPageAdvanced m_Advanced;
    CDiagPageManCali m_ManCali;
    CDiagPageManCheck m_ManCheck;

private:
    CDiagnosticsSheetFrame* m_pFrame;
};

class CDiagnosticsSheetFrame : public zx::gui::Wnd, public IDiagnosticsFrame {
public:
    // A popup window with a caption, owned by owner (the main frame), not
    // shown; it builds its sheet at once. Its size is the sheet's and stays
    // so (it cannot be resized).
    explicit CDiagnosticsSheetFrame(QWidget* owner, wizard::CWizardHost host = {});
    ~CDiagnosticsSheetFrame() override;

    // False when the sheet could not be built.
    bool IsCreated() const { return m_pSheet != nullptr; }
    CDiagnosticsSheet* GetSheet() const { return m_pSheet; }
    const wizard::CWizardHost& Host() const { return m_Host; }

    bool CreateSheet();
    // Builds the sheet anew and centres the frame on its owner; while a job
    // of the present sheet runs, or a page waits, the sheet is kept as it is.
    void RebuildSheet();
    // What the main frame's ShowDiagnostics does with the wizard (through
    // the host when it has one): true shows it, rebuilt at its first page
    // when it was hidden and no job runs; false hides it, at its first page
    // unless a job runs.
    void ShowDiagnostics(bool show);

    // The main frame's view of the wizard.
    QWidget* Window() override { return this; }
    void RebuildAtFirstPage() override { RebuildSheet(); }
    bool JobRuns() const override { return m_pSheet && m_pSheet->JobRuns(); }
    void SetActivePage(int index) override;
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) override;
    void StopJobs() override;
    void SayOnJobPage(const std::string& text) override;
    bool StopJobsAndWait(bool leaving) override;
    bool LeaveJobs() override;

    // Called by the sheet when it goes.
    void SheetDestroyed(CDiagnosticsSheet* sheet);

protected:
    void closeEvent(QCloseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void OnSize(UINT type, int cx, int cy) override;

private:
    void centreOnOwner();

    wizard::CWizardHost m_Host;
    CDiagnosticsSheet* m_pSheet = nullptr;
};
