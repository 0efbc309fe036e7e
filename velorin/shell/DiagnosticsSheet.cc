/*
 * Builds the tune and calibration wizard and steers it: the first page turns a job choice into a
 * page index, the sheet holds the eight pages, and the frame keeps at most one current sheet
 * inside a popup of fixed size. Page changes, scans and stop requests enter through the frame,
 * which passes them to the sheet and copes with having none. Sheet and frame point at each other,
 * so whichever lets go first has to empty the link before the sheet is deleted. Whether a page
 * still has a worker decides if the sheet may be replaced and if stopping has succeeded.
 */
#include "velorin/shell/DiagnosticsSheet.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "corekit/MSStrings.h"
#include "instlink/SharedSettings.h"
#include "platform/gui/app.h"
#include "platform/com/comerror.h"
#include "platform/gui/prompts.h"
#include "velorin/autotune/Holder.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"

using namespace zx::gui;

// ---- the main page ------------------------------------------------------------------------

namespace {

// Ties a radio button to the sheet page its job opens. The position in kChoices is also the
// button's group id and the value of m_nChoice, so the loops to 4 and the range check in
// OnWizardNext must change with the table. The third row, for instance, gives m_nChoice 2 and
// opens page 3.
struct Choice {
    int id;
    const char* text;
    int page;
};
// In group order: the order gives the choice value.
constexpr Choice kChoices[] = {
    {CDiagPageMain::IDC_FULL, "&Full System Autotune", 1},
    {CDiagPageMain::IDC_CALIBRATION, "&Mass Scale Calibration", 2},
    {CDiagPageMain::IDC_DETECTOR, "&Detector Gain Calibration", 3},
    {CDiagPageMain::IDC_MANUAL, "&Manual Mass Scale Calibration", 4},
};

// The instrument id matters only for the full autotune and the mass scale calibration, where 1
// selects the text without the LC system. An id outside the four choices gives an empty text,
// which blanks the label.
const char* description(int id, int instrument) {
    switch (id) {
    case CDiagPageMain::IDC_FULL:
        return instrument == 1 ? "A complete system tune and mass scale calibration using the in-built calibration "
                                 "system."
                               : "A complete system tune and calibration using the in-built calibration system. "
                                 "Requires an LC system to be connected to the detector.";
    case CDiagPageMain::IDC_CALIBRATION:
        return instrument == 1 ? "Performs a calibration of the system using the in-built calibration system."
                               : "Performs a mass scale calibration of the system using the in-built calibration "
                                 "system. Requires an LC system to be connected to the detector.";
    case CDiagPageMain::IDC_DETECTOR:
        return "Perform a detector gain calibration and set the electron multiplier voltage. Require 200uL/min flow "
               "of solvent.\nWarning: Excessive voltage on electron multipler may affect its life time.  ";
    case CDiagPageMain::IDC_MANUAL:
        return "Performs a calibration of the system using a previously acquired data file. It is possible to use "
               "alternative calibration compounds and reference files.";
    }
    return "";
}

// Gives null when the page has no sheet or sits in another kind of sheet, so callers test the
// result before they use it.
CDiagnosticsSheet* wizardSheetOf(const PropertyPage* page) {
    return dynamic_cast<CDiagnosticsSheet*>(page->GetSheet());
}

}  // namespace

CDiagPageMain::CDiagPageMain() : PropertyPage(IDD) {
    SetHideHeader(true);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        "This wizard guides you through the steps required to gain maximum performance from your instrument.", this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* group = new QButtonGroup(this);
    for (int i = 0; i < 4; ++i) {
        auto* b = new QRadioButton(kChoices[i].text, this);
        setControlId(b, kChoices[i].id);
        group->addButton(b, i);
        layout->addWidget(b);
    }
    auto* text = new QLabel(this);
    text->setWordWrap(true);
    text->setMinimumHeight(60);
    text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    setControlId(text, IDC_DESCRIPTION);
    layout->addWidget(text);
    layout->addStretch(1);
}

bool CDiagPageMain::OnInitDialog() {
    const int view = GetMasterUserTuneViewMode();
    // Hiding a button leaves the table and its numbering alone: the manual calibration is still
    // choice 3 when the detector button is hidden.
    if (QWidget* b = GetDlgItem(IDC_DETECTOR)) b->setVisible(view != 3);
    if (QWidget* b = GetDlgItem(IDC_MANUAL)) b->setVisible(view == 0);
    connectButtons();
    showDescription(IDC_FULL);
    return true;
}

bool CDiagPageMain::DoDataExchange(bool save) {
    if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_NEXT);
    if (save) {
        // Starting from -1 lets "no button checked" come out as a value of its own, which
        // OnWizardNext answers by staying on the page.
        m_nChoice = -1;
        for (int i = 0; i < 4; ++i)
            if (auto* b = qobject_cast<QRadioButton*>(GetDlgItem(kChoices[i].id)); b && b->isChecked()) m_nChoice = i;
    } else {
        for (int i = 0; i < 4; ++i)
            if (auto* b = qobject_cast<QRadioButton*>(GetDlgItem(kChoices[i].id))) b->setChecked(i == m_nChoice);
    }
    return true;
}

bool CDiagPageMain::OnSetActive() {
    // Each activation goes back to the first choice, so the value must be set before
    // UpdateData(false) copies it to the buttons, and the description is reset to match.
    m_nChoice = 0;
    if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_NEXT);
    UpdateData(false);
    showDescription(IDC_FULL);
    return true;
}

void CDiagPageMain::showDescription(int id) {
    if (auto* text = qobject_cast<QLabel*>(GetDlgItem(IDC_DESCRIPTION)))
        text->setText(QString::fromUtf8(description(id, CMSStrings::GetInstrumentId())));
}

void CDiagPageMain::OnCommand(int id) {
    for (const Choice& c : kChoices)
        if (c.id == id) {
            // The text follows the button pressed, and the exchange then brings m_nChoice up to
            // date from the buttons; ids that are not in the table fall through without effect.
            showDescription(id);
            UpdateData(true);
        }
}

// Every path answers kStay: the move to the job's page is made by ShowPage, because the chosen
// page is seldom the next one in order. Choice 3, for example, jumps from page 0 to page 4.
LRESULT CDiagPageMain::OnWizardNext() {
    UpdateData(true);
    if (m_nChoice < 0 || m_nChoice > 3) return kStay;
    // A job that changes the instrument waits while anyone holds it: a host
    // run (its method is not the operator's tune, which the job keeps and
    // puts back), or the last job's values waiting to be put back (it would
    // keep the host run's method as the operator's tune); the manual
    // calibration works on a raw file only.
    if (kChoices[m_nChoice].id != IDC_MANUAL) {
        autotune::Holder holder = autotune::Holder::Nobody;
        try {
            holder = autotune::WhoHolds(false);
        } catch (const zx::com::ComError&) {
            holder = autotune::WhoHolds(false, autotune::Holder::Nobody);  // the job says what the server does
        }
        // Values waiting to be put back take precedence in the message over whoever holds the
        // instrument; HostHolderNow is asked only when the holder is a host run.
        if (autotune::KeepsOperatorOut(holder)) {
            const std::string why =
                autotune::PendingPutBack::Pending()
                    ? std::string(kPutBackPendingText)
                    : CVelorinView::KeptOutText(holder, autotune::IsHostRun(holder) ? autotune::HostHolderNow() : "");
            // It holds while that holder holds the instrument, as the main
            // window's upkeep finds it: the box closes itself then.
            messageBox(this, why, wizard::kWizardTitle, MB_OK | MB_ICONINFORMATION, [holder] {
                // The application and its frame are looked up afresh each time the test is made,
                // since the box may stay open for long. Without a main frame the test answers
                // true, so the box is not closed on that account.
                const CVelorinApp* app = TheVelorinApp();
                const CMainFrame* frame = app ? app->GetMainFrame() : nullptr;
                return !frame || frame->WhoHolds() == holder;
            });
            return kStay;
        }
    }
    if (CDiagnosticsSheet* s = wizardSheetOf(this)) s->ShowPage(kChoices[m_nChoice].page);
    return kStay;
}

// Cancel goes through the frame, which hides the wizard and leaves the sheet in being.
void CDiagPageMain::OnCancel() {
    if (CDiagnosticsSheet* s = wizardSheetOf(this)) s->GetFrame()->ShowDiagnostics(false);
}

// ---- the sheet --------------------------------------------------------------------------------

CDiagnosticsSheet::CDiagnosticsSheet(CDiagnosticsSheetFrame* frame)
    : PropertySheet(wizard::kWizardTitle, 0), m_pFrame(frame) {
    SetFlags(PSH_WIZARD | PSH_WIZARD97);
    // The pictures only on a screen of more than 256 colours.
    if (ScreenBitsPerPixel() > 7) {
        // The pictures have to be registered before loadBitmap can look them up by module and id.
        wizard::RegisterWizardResources();
        SetWatermark(loadBitmap(wizard::kResourceModule, wizard::IDB_WATERMARK));
        SetHeaderBitmap(loadBitmap(wizard::kResourceModule, wizard::IDB_HEADER));
    }
    const std::string manual = "Manual Mass Scale Calibration";
    const std::string manualSub = "Manual Mass Scale calibration optimization.";
    const std::string check = "Manual Ion Abundance Check";
    const std::string checkSub =
        "Ion Abundance Check using a previously acquired data file and a manual\nreference file";
    // The first argument is the job's mode and not a page index: mode 2 belongs to pages 4 and 5,
    // which share their titles, and mode 3 to page 7.
    m_FullAutotune.SetMode(0, "Full System Autotune", "Performance optimization and mass scale calibration.");
    m_Calibration.SetMode(1, "Mass Scale Calibration", "Calibration optimization.");
    m_ManCali.SetMode(2, manual, manualSub);
    m_ManualRun.SetMode(2, manual, manualSub);
    m_IonCheckRun.SetMode(3, check, checkSub);
    // The order of these calls fixes the page indexes that kChoices and OnScanEventData rely on.
    // The pages are members of the sheet and are handed over by address, so they must not be
    // deleted on their own.
    AddPage(&m_Main);
    AddPage(&m_FullAutotune);
    AddPage(&m_Calibration);
    AddPage(&m_Advanced);
    AddPage(&m_ManCali);
    AddPage(&m_ManualRun);
    AddPage(&m_ManCheck);
    AddPage(&m_IonCheckRun);
}

CDiagnosticsSheet::~CDiagnosticsSheet() = default;

void CDiagnosticsSheet::OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    const int active = GetActiveIndex();
    // The test also makes the cast valid: pages 1 and 2 are both CDiagPageFullAutotune. Pages 5
    // and 7 have the same type but work from a file, so scans that arrive while they are active
    // are dropped.
    if (active == 1 || active == 2)
        static_cast<CDiagPageFullAutotune*>(GetActivePage())->OnScanEventData(index, event, block);
}

bool CDiagnosticsSheet::JobRuns() const {
    for (const CDiagPageFullAutotune* run : {&m_FullAutotune, &m_Calibration, &m_ManualRun, &m_IonCheckRun})
        if (run->HasWorker()) return true;
    return m_Advanced.HasWorker();
}

void CDiagnosticsSheet::PostNcDestroy() {
    // The frame must drop its pointer before the sheet deletes itself. The sheet therefore has to
    // come from new, and nothing may touch its members after the delete.
    if (m_pFrame) m_pFrame->SheetDestroyed(this);
    delete this;
}

// ---- the frame ----------------------------------------------------------------------------------

void wizard::InstallProgramWizard(std::function<void(bool)> standDownPoll, CEngineClock* clock) {
    SetDiagnosticsFrameFactory([standDownPoll](QWidget* owner) -> std::unique_ptr<IDiagnosticsFrame> {
        CWizardHost host;
        // The owner's type is tested when the call is made; with an owner that is not a
        // CMainFrame, showing and hiding do nothing.
        host.showDiagnostics = [owner](bool show) {
            if (auto* main = dynamic_cast<CMainFrame*>(owner)) main->ShowDiagnostics(show);
        };
        host.standDownPoll = standDownPoll;
        auto frame = std::make_unique<CDiagnosticsSheetFrame>(owner, std::move(host));
        // A frame without a sheet is given up here, so the caller gets either a usable wizard or
        // null.
        if (!frame->IsCreated()) return nullptr;
        return frame;
    });
    SetAutotuneEngineFactory(AutotuneRunEngineFactory(clock));
}

CDiagnosticsSheetFrame::CDiagnosticsSheetFrame(QWidget* owner, wizard::CWizardHost host)
    : Wnd(owner), m_Host(std::move(host)) {
    // A small popup window with a caption, owned by the main frame.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(wizard::kWizardTitle);
    setFocusPolicy(Qt::StrongFocus);
    // The sheet comes first because it fixes the frame's size, which centreOnOwner needs. A
    // failure shows only through IsCreated.
    CreateSheet();
    centreOnOwner();
}

CDiagnosticsSheetFrame::~CDiagnosticsSheetFrame() {
    // Deletes the sheet while the frame's own members still exist; Qt's deletion of child widgets
    // would come after they are gone. The pointer is emptied first, so a call back from the dying
    // sheet finds none.
    CDiagnosticsSheet* sheet = m_pSheet;
    m_pSheet = nullptr;
    delete sheet;
}

bool CDiagnosticsSheetFrame::CreateSheet() {
    // Calling this with a sheet in place is harmless and keeps that sheet. After a failure
    // m_pSheet stays null and a later call may try again.
    if (m_pSheet) return true;
    auto* sheet = new CDiagnosticsSheet(this);
    if (!sheet->Create(this)) {
        delete sheet;
        return false;
    }
    m_pSheet = sheet;
    sheet->adjustSize();
    // Takes the larger width and the larger height separately: a hint of 500 by 380 and an
    // adjusted size of 480 by 400 give 500 by 400.
    const QSize size = sheet->sizeHint().expandedTo(sheet->size());
    // The frame holds the sheet exactly and keeps that size: a frame the
    // window system or the operator made larger would show a strip of its
    // own under the sheet's buttons.
    setFixedSize(size);
    sheet->setGeometry(0, 0, size.width(), size.height());
    return true;
}

void CDiagnosticsSheetFrame::OnSize(UINT, int cx, int cy) {
    // Whatever size the frame is given, the sheet fills it.
    if (m_pSheet) m_pSheet->setGeometry(0, 0, cx, cy);
}

void CDiagnosticsSheetFrame::SheetDestroyed(CDiagnosticsSheet* sheet) {
    // The comparison keeps a late notice from an old sheet from clearing the pointer to its
    // successor.
    if (m_pSheet == sheet) m_pSheet = nullptr;
}

void CDiagnosticsSheetFrame::RebuildSheet() {
    // A running job keeps its sheet: it is shown as it is, with its progress;
    // so does a page that waits (its handler is still on the stack).
    if (m_pSheet && (m_pSheet->IsWaiting() || m_pSheet->JobRuns())) return;
    if (m_pSheet) {
        CDiagnosticsSheet* old = m_pSheet;
        // Emptied before the old sheet goes, since CreateSheet would otherwise return early and
        // build nothing.
        m_pSheet = nullptr;
        old->DestroyWindow();  // the sheet deletes itself
    }
    CreateSheet();
    centreOnOwner();
}

void CDiagnosticsSheetFrame::ShowDiagnostics(bool show) {
    // With a host the main frame does the showing and hiding, and the code below serves only a
    // frame without one.
    if (m_Host.showDiagnostics) {
        m_Host.showDiagnostics(show);
        return;
    }
    if (show) {
        // A wizard already in view is only brought to the front; rebuilding it would lose the page
        // the operator is on.
        if (!isVisible()) {
            RebuildSheet();
            this->show();
        }
        raise();
        activateWindow();
    } else {
        // A running job's page stays active: it goes on taking the scans.
        if (!JobRuns()) SetActivePage(0);
        if (isVisible()) hide();
    }
}

void CDiagnosticsSheetFrame::SetActivePage(int index) {
    if (m_pSheet) m_pSheet->ShowPage(index);
}

void CDiagnosticsSheetFrame::OnScanEventData(uint32_t index, const CMSIOScanEvent& event,
                                             const CMSIOControlBlock& block) {
    if (m_pSheet) m_pSheet->OnScanEventData(index, event, block);
}

// Passes the request to all five pages that can run a job, whether or not they have a worker, and
// waits for none of them here.
void CDiagnosticsSheetFrame::StopJobs() {
    if (!m_pSheet) return;
    for (CDiagPageFullAutotune* run :
         {&m_pSheet->m_FullAutotune, &m_pSheet->m_Calibration, &m_pSheet->m_ManualRun, &m_pSheet->m_IonCheckRun})
        run->RequestStop();
    m_pSheet->m_Advanced.RequestStop();
}

void CDiagnosticsSheetFrame::SayOnJobPage(const std::string& text) {
    if (!m_pSheet) return;
    // The jobs that change the instrument: one at a time has a worker.
    if (m_pSheet->m_FullAutotune.SayPutBack(text) || m_pSheet->m_Calibration.SayPutBack(text)) return;
    m_pSheet->m_Advanced.SayPutBack(text);
}

bool CDiagnosticsSheetFrame::StopJobsAndWait(bool leaving) {
    if (!m_pSheet) return true;
    for (CDiagPageFullAutotune* run :
         {&m_pSheet->m_FullAutotune, &m_pSheet->m_Calibration, &m_pSheet->m_ManualRun, &m_pSheet->m_IonCheckRun})
        if (run->HasWorker()) run->StopRun(leaving);
    if (m_pSheet->m_Advanced.HasWorker()) m_pSheet->m_Advanced.StopWorker(leaving);
    // The answer is taken from the workers that remain after the calls, so one page that keeps its
    // worker makes it false.
    return !JobRuns();
}

bool CDiagnosticsSheetFrame::LeaveJobs() {
    if (!m_pSheet) return true;
    // All jobs are asked to stop before the first one is waited for, so that they can wind down
    // side by side.
    StopJobs();
    bool ended = true;
    for (CDiagPageFullAutotune* run :
         {&m_pSheet->m_FullAutotune, &m_pSheet->m_Calibration, &m_pSheet->m_ManualRun, &m_pSheet->m_IonCheckRun})
        ended = run->LeaveRun() && ended;
    if (m_pSheet->m_Advanced.HasWorker()) ended = m_pSheet->m_Advanced.StopWorker(true) && ended;
    return ended;
}

void CDiagnosticsSheetFrame::closeEvent(QCloseEvent* e) {
    // The close box hides the wizard; the frame lives as long as the main frame.
    e->ignore();
    ShowDiagnostics(false);
}

void CDiagnosticsSheetFrame::focusInEvent(QFocusEvent* e) {
    Wnd::focusInEvent(e);
    // Hands the keyboard on to the sheet, as the frame has no controls of its own.
    if (m_pSheet) m_pSheet->setFocus();
}

void CDiagnosticsSheetFrame::centreOnOwner() {
    QWidget* owner = parentWidget();
    const QRect area = owner ? owner->geometry()
                             : (screen() ? screen()->availableGeometry() : QRect(0, 0, width(), height()));
    // An owner at (100, 100) of 800 by 600 has its centre at (499, 399), so a frame of 500 by 400
    // moves to (249, 199).
    move(area.center() - QPoint(width() / 2, height() / 2));
}
