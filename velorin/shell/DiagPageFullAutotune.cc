/*
 * Runs one autotune job on a worker thread and shows its progress, result and closing choices on a
 * wizard page. Activation builds an engine through the installed factory and starts the worker;
 * status codes reaching OnStatusChanged then drive the log, the run-time counter and the Print and
 * Finish buttons, while output text comes through the shared string m_strOutput. The ways out ask
 * the engine to stop, wait for the worker and save the log. The engine is released only after the
 * worker has ended, because the worker calls it through the page's own pointer.
 */
#include "velorin/shell/DiagPageFullAutotune.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/com/server.h"
#include "platform/gui/prompts.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/DetectorGain.h"
#include "tunecal/AutotuneTables.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/VelorinView.h"
#include "widgetry/core/TextFile.h"

using namespace zx::gui;

namespace {
// Empty until SetAutotuneEngineFactory is called; StartRun then starts no job.
AutotuneEngineFactory gEngineFactory;

// SayPutBack looks for exactly this text in the log to take it out again, so both uses must share
// the constant. The leading line break leaves an empty line above the advice.
const char* const kCancelAdvice =
    "\r\nSelect 'Cancel' to exit and restore previous instrument settings.\r\nScroll up to check error message(s)";
const char* const kFinishAdvice = "\r\nSelect 'Finish' to exit and accept these results.";
// Once the job's put-back has been made by itself (a host run took the
// instrument), Cancel has nothing left to restore.
const char* const kCancelAfterPutBackAdvice = "\r\nSelect 'Cancel' to exit.\r\nScroll up to check error message(s)";
// "Detector Tune Failed!": the engine never sends it, the page still reacts.
constexpr int kDetectorTuneFailed = 11;
}  // namespace

void SetAutotuneEngineFactory(AutotuneEngineFactory factory) { gEngineFactory = std::move(factory); }

namespace {

// The autotune engine's run object as the page's engine: the calls pass
// through; its boxes are owned by the page, its report is printed as the
// tune view prints a stored one.
class CAutotuneRunEngine : public IAutotuneEngine {
public:
    // Both callbacks keep the bare page pointer, so this engine must not outlive the page it was
    // made for.
    CAutotuneRunEngine(QWidget* page, CEngineClock* clock) : m_Run(clock) {
        m_Run.SetMessageBoxFunction([page](const std::string& text, const std::string& caption, UINT type) {
            return zx::gui::messageBox(page, text, caption, type);
        });
        m_Run.SetReportPrinter([page](const std::string& path) { PrintTuneReportFile(path, page); });
    }
    bool Run(int mode, std::string* output, zx::msg::MessageTarget* page) override {
        return m_Run.Run(mode, output, page);
    }
    void RequestStop() override { m_Run.RequestStop(); }
    // Passed on explicitly, as the interface's default would turn a leaving stop into a plain
    // RequestStop.
    void Leave() override { m_Run.Leave(); }
    void AcceptResults() override { m_Run.AcceptResults(); }
    void RestoreSettings() override { m_Run.RestoreSettings(); }
    bool PrintReport() override { return m_Run.PrintReport(); }
    bool OnScanEventUploaded(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) override {
        return m_Run.OnScanEventUploaded(index, event, block);
    }

private:
    CAutotuneRun m_Run;
};

}  // namespace

AutotuneEngineFactory AutotuneRunEngineFactory(CEngineClock* clock) {
    return [clock](QWidget* page) -> std::unique_ptr<IAutotuneEngine> {
        return std::make_unique<CAutotuneRunEngine>(page, clock);
    };
}


CDiagPageFullAutotune::CDiagPageFullAutotune() : PropertyPage(IDD), m_Log(this, IDC_LOG) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_Log.Box(), 1);
    auto* row = new QHBoxLayout;
    m_pRunTime = new QLabel("Run Time (mins):  0.00", this);
    setControlId(m_pRunTime, IDC_RUN_TIME);
    m_pPrint = new QPushButton("&Print Report", this);
    setControlId(m_pPrint, IDC_PRINT_REPORT);
    row->addWidget(m_pRunTime);
    row->addStretch(1);
    row->addWidget(m_pPrint);
    layout->addLayout(row);
    // The message ids belong to detgain, the detector gain code; the engine has to send these same
    // two for its codes and text to arrive here.
    onMessage(detgain::WmStatusChanged(), [this](WPARAM w, LPARAM l) { return OnStatusChanged(w, l); });
    onMessage(detgain::WmOutputMessage(), [this](WPARAM w, LPARAM l) { return OnOutputMessage(w, l); });
}

CDiagPageFullAutotune::~CDiagPageFullAutotune() {
    // The engine is deleted only once the worker that uses it has ended.
    if (m_pEngine && m_Worker.Exists()) {
        m_pEngine->Leave();
        m_Worker.Wait();
    }
    if (m_Worker.Exists()) return;  // a wait further up is still running
    m_pEngine.reset();
}

// Set the mode before activation: the worker reads it when it starts the job, and the code
// handling reads it again. Mode 0 treats a calibration result as a step on the way, and mode 3
// finishes without accepting results.
void CDiagPageFullAutotune::SetMode(short mode, const std::string& title, const std::string& subtitle) {
    m_nMode = mode;
    SetHeaderTitle(title);
    SetHeaderSubTitle(subtitle);
}

bool CDiagPageFullAutotune::OnInitDialog() {
    connectButtons();
    return true;
}

void CDiagPageFullAutotune::setRunTime(const std::string& text, bool enabled) {
    m_pRunTime->setText(QString::fromStdString(text));
    m_pRunTime->setEnabled(enabled);
}

// Buttons and counter text are reset before StartRun, so codes from the new job change a page that
// is already in its starting state.
bool CDiagPageFullAutotune::OnSetActive() {
    if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_DISABLEDFINISH);
    setRunTime("Run Time(mins):  0.00", false);
    m_pPrint->setEnabled(false);
    StartRun();
    return true;
}

// Runs on the worker thread. COM is set up per thread, so it is initialised here and released once
// the job returns. Run's result is not used: the page learns the outcome from the status codes
// alone.
DWORD CDiagPageFullAutotune::AutotuneThread(void* param) {
    auto* page = static_cast<CDiagPageFullAutotune*>(param);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    page->m_pEngine->Run(page->m_nMode, &page->m_strOutput, page);
    CoUninitialize();
    return 0;
}

void CDiagPageFullAutotune::StartRun() {
    // One job at a time: a page that still has one lets it end first.
    if (m_Worker.Exists()) return;
    if (!gEngineFactory) return;
    // The engine has to be in place before the worker starts, since AutotuneThread uses m_pEngine
    // without testing it.
    m_pEngine = gEngineFactory(this);
    if (!m_pEngine) return;
    // Cleared before the start; done later, it could wipe out the final code of a job that ends
    // quickly.
    m_bJobEnded = false;
    m_pPrint->show();
    if (!m_Worker.Start(&CDiagPageFullAutotune::AutotuneThread, this, CWizardWorker::Priority::Normal))
        m_pEngine.reset();
}

// The message carries no text itself. The worker's side fills m_strOutput and must leave it
// unchanged until this handler returns.
LRESULT CDiagPageFullAutotune::OnOutputMessage(WPARAM, LPARAM) {
    AppendLine(m_strOutput);
    return 0;
}

// May be called twice for one job, by the stop code and again by the final code; m_bTimer makes
// the second call do nothing. The label keeps the last time, greyed.
void CDiagPageFullAutotune::StopTimer() {
    if (!m_bTimer) return;
    KillTimer(kRunTimer);
    m_pRunTime->setEnabled(false);
    m_bTimer = false;
}

LRESULT CDiagPageFullAutotune::OnStatusChanged(WPARAM w, LPARAM) {
    using namespace autotune;
    const int code = int(w);
    // Codes outside the stage table are dropped here, before one is used to look up its text.
    if (code < 0 || code >= int(kStageStatus.size())) return 0;
    // The two timer codes only steer the counter, so they leave no line in the log.
    if (code != STAGE_STOP_TIMER && code != STAGE_START_TIMER) AppendLine(std::string(StageStatusText(code)));
    // Common ending for all final codes. ok picks the advice and opens Finish, which otherwise
    // stays disabled so that Cancel is the way out; report says whether Print Report has something
    // to print.
    auto finished = [&](bool ok, bool report) {
        m_bJobEnded = true;
        StopTimer();
        m_pPrint->setEnabled(report);
        AppendLine(ok ? kFinishAdvice : kCancelAdvice);
        if (ok)
            if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_FINISH);
    };
    switch (code) {
    case STAGE_SETUP_FAILED:
    case STAGE_AUTOTUNE_FAILED:
    case STAGE_MANUAL_FAILED:
        finished(false, true);
        break;
    // In mode 1 a failed calibration ends the job here; in mode 0 it only adds its line to the
    // log, and the timer and buttons stay as they are.
    case kDetectorTuneFailed:
    case STAGE_CALIBRATION_FAILED:
        // A full autotune goes on to its own final code.
        if (m_nMode != 0) finished(false, true);
        break;
    case STAGE_AUTOTUNE_SUCCESSFUL:
    case STAGE_MANUAL_SUCCESSFUL:
        finished(true, true);
        break;
    case STAGE_CALIBRATION_SUCCESSFUL:
        if (m_nMode != 0) finished(true, true);
        break;
    // The ion abundance check passes false for the report in both outcomes, so Print Report stays
    // disabled.
    case STAGE_ION_CHECK_FAILED:
        finished(false, false);
        break;
    case STAGE_ION_CHECK_SUCCESSFUL:
        finished(true, false);
        break;
    case STAGE_STOP_TIMER:
        StopTimer();
        break;
    // Counting begins again from zero at each start code, so time spent before it is not included.
    case STAGE_START_TIMER:
        m_pRunTime->setEnabled(true);
        m_fSeconds = 0;
        SetTimer(kRunTimer, 1000);
        m_bTimer = true;
        break;
    default:
        break;
    }
    return 0;
}

bool CDiagPageFullAutotune::SayPutBack(const std::string& text) {
    // Refused while a wait is under way, because the operator's decision has then been made
    // already, and before the final code, because no advice has been given yet.
    if (!m_Worker.Exists() || m_Worker.IsWaiting() || !m_bJobEnded) return false;
    // The put-back was the restoring that Cancel offered: the advice goes,
    // and comes again after the note without it.
    const bool advised = m_Log.RemoveLast(kCancelAdvice);
    AppendLine(text);
    if (advised) AppendLine(kCancelAfterPutBackAdvice);
    return true;
}

void CDiagPageFullAutotune::OnTimer(UINT id) {
    if (id != kRunTimer) return;
    m_fSeconds += 1;
    // Shown as decimal minutes, not minutes and seconds: 90 ticks give 90 / 60, shown as 1.50.
    setRunTime(zx::cformat("Run Time(mins): %2.2f", double(m_fSeconds) / 60), true);
}

void CDiagPageFullAutotune::OnCommand(int id) {
    if (id == IDC_PRINT_REPORT) OnPrintReport();
}

void CDiagPageFullAutotune::OnPrintReport() {
    if (m_pEngine) m_pEngine->PrintReport();
}

void CDiagPageFullAutotune::OnScanEventData(uint32_t index, const CMSIOScanEvent& event,
                                            const CMSIOControlBlock& block) {
    if (m_pEngine) m_pEngine->OnScanEventUploaded(index, event, block);
}

void CDiagPageFullAutotune::RequestStop() {
    // Uses the engine's leaving stop, not its plain one. The engine is kept, as the worker may
    // still be inside it.
    if (m_pEngine && m_Worker.Exists()) m_pEngine->Leave();
}

void CDiagPageFullAutotune::WaitForWorker(bool leaving) {
    // The wait lets messages through, so a second press can arrive here while the first call is
    // still waiting.
    if (m_Worker.IsWaiting()) return;
    {
        PropertySheet::WaitScope busy(GetSheet());
        m_Worker.Wait(leaving);
    }
    // A worker left running still uses the engine.
    if (!m_Worker.Exists()) m_pEngine.reset();
}

bool CDiagPageFullAutotune::LeaveRun() {
    // No worker gives true at once. A wait already running further up gives false, and that outer
    // call completes the ending.
    if (!m_Worker.Exists() || m_Worker.IsWaiting()) return !m_Worker.Exists();
    if (m_pEngine) m_pEngine->Leave();
    WaitForWorker(true);
    return !m_Worker.Exists();
}

bool CDiagPageFullAutotune::OnWizardFinish() {
    if (m_Worker.IsWaiting()) return false;
    auto* sheet = dynamic_cast<CDiagnosticsSheet*>(GetSheet());
    if (sheet) sheet->GetFrame()->ShowDiagnostics(false);
    if (m_pEngine) {
        // Acceptance goes first: the stop ends the job's wait for a decision, which must be known
        // by then. Mode 3, the ion abundance check, has no results to accept.
        if (m_nMode != 3) m_pEngine->AcceptResults();
        m_pEngine->RequestStop();
    }
    WaitForWorker();
    SaveStatusLog();
    m_Log.Clear();
    // The job has ended: the hidden wizard goes back to its first page.
    if (sheet) sheet->GetFrame()->ShowDiagnostics(false);
    return false;
}

void CDiagPageFullAutotune::OnReset() {
    if (m_Worker.IsWaiting()) return;
    StopRun();
    OnCancel();
}

void CDiagPageFullAutotune::StopRun(bool leaving) {
    if (m_Worker.IsWaiting()) return;
    if (m_Worker.Exists()) {
        // After the final code the job is only waiting, so its log must not claim that the user
        // terminated it.
        if (!m_bJobEnded) {
            AppendLine("Process terminated by user.");
            AppendLine("Waiting for current process to terminate...");
        }
        if (m_pEngine) leaving ? m_pEngine->Leave() : m_pEngine->RequestStop();
        WaitForWorker(leaving);
    }
    // Saved only after the wait, so lines that arrive while the worker winds down are in the file;
    // clearing first would lose them all.
    SaveStatusLog();
    m_Log.Clear();
}

void CDiagPageFullAutotune::OnCancel() {
    if (m_bTimer) {
        KillTimer(kRunTimer);
        m_bTimer = false;
    }
    if (m_pEngine) m_pEngine->RestoreSettings();
}

bool CDiagPageFullAutotune::SaveStatusLog() {
    std::string path;
    CMSStrings::GetInstallPath(path);
    path += "\\Cali\\report\\Zorvex_status.log";
    // Created or emptied: the file holds exactly this run's text, its last
    // line ended as every other.
    CTextFile file;
    // Callers here ignore a failure, so a file that cannot be opened does not hold up Finish or
    // Cancel.
    if (!file.Open(path, CTextFile::modeCreate | CTextFile::modeWrite | CTextFile::typeText)) return false;
    // A log of "A\r\nB" is written as "A\r\nB\r\n"; an empty log writes no text, not a lone blank
    // line.
    const std::string text = m_Log.Text().empty() ? std::string() : m_Log.Text() + "\r\n";
    const bool ok = file.WriteTextString(text.c_str(), nullptr);
    file.Close();
    return ok;
}
