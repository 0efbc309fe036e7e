/*
 * Runs the detector gain calibration as a wizard page and, once confirmed, writes the voltage
 * found to the instrument. Showing the page starts a worker thread that shares m_Params with it;
 * Next signals hEvents[0] to begin the run, and hEvents[1] asks the worker to stop. The worker's
 * messages bring log lines and its end back to the page, which then offers Finish if there is a
 * result. While a run is on, the host's own upload poll stands down, and StopWorker() is the
 * common way out that releases the events and resumes the poll.
 */
#include "velorin/shell/DiagPageAdvanced.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/base/cnum.h"
#include "platform/com/comerror.h"
#include "platform/gui/prompts.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/SilenceBoxes.h"

using namespace zx::gui;

// ---- the confirmation --------------------------------------------------------------------

CWarningDialog::CWarningDialog(QWidget* parent) : Dialog(parent) {
    setWindowTitle("Confirm Set Electron Multipler Voltage");
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    setControlId(icon, IDI_WARNING);
    auto* text = new QLabel(
        "WARNING: You are about to change the electron multiplier voltage. Excessive voltage will reduce the "
        "multiplier life. To set the voltage, click OK. To quit, click Cancel",
        this);
    text->setWordWrap(true);
    text->setMinimumWidth(320);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(text, 1);
    layout->addLayout(top);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new QPushButton("OK", this);
    // No click handler is connected here; the buttons are told apart by their control ids, and
    // OnWizardFinish compares the result of DoModal with IDOK.
    setControlId(ok, IDOK);
    ok->setDefault(true);
    auto* cancel = new QPushButton("Cancel", this);
    setControlId(cancel, IDCANCEL);
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);
}

// ---- the page ----------------------------------------------------------------------------------

CDiagPageAdvanced::CDiagPageAdvanced() : PropertyPage(IDD), m_Ticks(zx::msg::tickCount), m_Log(this, IDC_LOG) {
    SetHeaderTitle("Detector Gain Calibration");
    SetHeaderSubTitle("Electron multiplier voltage optimization");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_Log.Box(), 1);
    m_pRunTime = new QLabel("Run Time: 00:00", this);
    setControlId(m_pRunTime, IDC_RUN_TIME);
    layout->addWidget(m_pRunTime);
    // Both handlers ignore the message parameters and read m_Params, which the worker shares with
    // the page.
    onMessage(detgain::WmStatusChanged(), [this](WPARAM w, LPARAM l) { return OnStatusChanged(w, l); });
    onMessage(detgain::WmOutputMessage(), [this](WPARAM w, LPARAM l) { return OnOutputMessage(w, l); });
}

CDiagPageAdvanced::~CDiagPageAdvanced() {
    if (m_bTimer) KillTimer(kRunTimer);
    m_bTimer = false;
    if (!m_Worker.IsWaiting()) StopWorker();
}

void CDiagPageAdvanced::standDown(bool on) {
    // The host is told only when the state changes, so standDown(false) may be called from several
    // places without resuming the poll twice.
    if (on == m_bStoodDown) return;
    m_bStoodDown = on;
    auto* sheet = dynamic_cast<CDiagnosticsSheet*>(GetSheet());
    if (sheet && sheet->GetFrame()->Host().standDownPoll) sheet->GetFrame()->Host().standDownPoll(on);
}

bool CDiagPageAdvanced::OnSetActive() {
    // A worker of an earlier activation is stopped before a new one starts.
    StopWorker();
    if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    // Manual-reset and unsignalled: once set, an event stays set, so a stop asked for early is
    // still seen when the worker next looks.
    m_Params.hEvents[0] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    m_Params.hEvents[1] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    m_Params.pPage = this;
    // Zero means no result yet; OnStatusChanged offers Finish only for another value. It is
    // cleared before the start so that it cannot wipe out what the new worker writes.
    m_Params.dResultVoltage = 0;
    m_Worker.Start(DetectorGainCalibrationThread, &m_Params, CWizardWorker::Priority::AboveNormal);
    m_Log.Clear();
    AppendLine("Make sure the center mass is located in a low intensity region");
    AppendLine("Press the next button to start detector gain calibration!");
    return true;
}

LRESULT CDiagPageAdvanced::OnWizardNext() {
    if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_DISABLEDFINISH);
    AppendLine("Calibration process started");
    // The worker drains the uploads itself from now on.
    standDown(true);
    // Signalled only after the poll has stood down, so that the two do not compete for the same
    // uploads.
    if (m_Params.hEvents[0]) SetEvent(m_Params.hEvents[0]);
    m_dwStartTick = m_Ticks();
    SetTimer(kRunTimer, 1000);
    m_bTimer = true;
    return kStay;
}

void CDiagPageAdvanced::OnTimer(UINT id) {
    if (id != kRunTimer) return;
    // Milliseconds to whole seconds: 125400 ms gives 125, shown as 02:05. Minutes are not folded
    // into hours, so 6000 seconds reads 100:00.
    const DWORD elapsed = (m_Ticks() - m_dwStartTick) / 1000;
    // Minutes and seconds, as the text the page starts from.
    m_pRunTime->setText(QString::fromStdString(zx::cformat("Run Time: %02d:%02d", int(elapsed / 60), int(elapsed % 60))));
}

LRESULT CDiagPageAdvanced::OnOutputMessage(WPARAM, LPARAM) {
    AppendLine(m_Params.strMessage);
    return 0;
}

LRESULT CDiagPageAdvanced::OnStatusChanged(WPARAM, LPARAM) {
    // The worker's last word: it takes no more scans, so the poll resumes
    // now, whether or not the wizard is still shown.
    standDown(false);
    if (m_Params.dResultVoltage != 0)
        if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_FINISH);
    // Ended before Next started it (another program took the instrument,
    // or the run could not begin): Next has nothing left to start.
    if (!m_bTimer && !m_Worker.IsWaiting())
        if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_BACK);
    // Must follow the test above, which uses m_bTimer to tell whether Next had been pressed.
    if (m_bTimer) {
        KillTimer(kRunTimer);
        m_bTimer = false;
    }
    return 0;
}

bool CDiagPageAdvanced::SayPutBack(const std::string& text) {
    // False tells the caller that the text was not shown here, as there is no worker or the page
    // is already waiting for it to end.
    if (!m_Worker.Exists() || m_Worker.IsWaiting()) return false;
    AppendLine(text);
    return true;
}

std::string CDiagPageAdvanced::VoltageNotSetText(double volts) {
    return zx::cformat(
        "The detector voltage was not set to %.0f V: a host run took the instrument while the "
        "question was up, and the instrument keeps the run's method until the run has ended. Set "
        "the voltage in the tune parameters once the run has ended.",
        volts);
}

bool CDiagPageAdvanced::OnWizardFinish() {
    // A wait for the worker is already under way; a second finish must not start inside it.
    if (m_Worker.IsWaiting()) return false;
    {
        // The confirmation runs a loop of its own: the sheet stays as it is
        // meanwhile.
        PropertySheet::WaitScope busy(GetSheet());
        CWarningDialog dlg(this);
        if (dlg.DoModal() == IDOK) {
            try {
                MSIOHelper().SetControlBlockValue(0, CBDetector, m_Params.dResultVoltage);
            } catch (const std::exception& e) {
                // A host run that came while the question was up holds the
                // instrument: the server keeps the run's voltage.
                if (IsHostRunRefusal(e))
                    messageBox(this, VoltageNotSetText(m_Params.dResultVoltage),
                               "Detector Gain Calibration", MB_OK | MB_ICONWARNING);
                else if (const auto* com = dynamic_cast<const zx::com::ComError*>(&e);
                         com && com->Error() == RPC_E_TIMEOUT)
                    ServerSilenceBox(this, e.what(), "Detector Gain Calibration", MB_ICONERROR);
                else
                    messageBox(this, e.what(), "Detector Gain Calibration", MB_OK | MB_ICONERROR);
            }
        }
    }
    // Reached after OK, Cancel and a failed write alike: in each case the worker is stopped and
    // the diagnostics are closed.
    StopWorker();
    if (auto* s = dynamic_cast<CDiagnosticsSheet*>(GetSheet())) s->GetFrame()->ShowDiagnostics(false);
    return false;
}

LRESULT CDiagPageAdvanced::OnWizardBack() {
    if (m_Worker.IsWaiting()) return kStay;
    StopWorker();
    if (auto* s = dynamic_cast<CDiagnosticsSheet*>(GetSheet())) s->ShowPage(0);
    return kStay;
}

void CDiagPageAdvanced::OnCancel() {
    if (m_Worker.IsWaiting()) return;
    StopWorker();
}

void CDiagPageAdvanced::RequestStop() {
    // Only signals and returns at once, unlike StopWorker(), which also waits and cleans up.
    if (m_Worker.Exists() && m_Params.hEvents[1]) SetEvent(m_Params.hEvents[1]);
}

bool CDiagPageAdvanced::StopWorker(bool leaving) {
    // True from this method means that the worker is gone, its events are closed and the poll is
    // running again. False means that a wait is already in progress or the worker outlived this
    // one.
    if (m_Worker.IsWaiting()) return false;
    if (m_Worker.Exists()) {
        if (m_Params.hEvents[1]) SetEvent(m_Params.hEvents[1]);
        PropertySheet::WaitScope busy(GetSheet());
        m_Worker.Wait(leaving);
    }
    // A worker left running still uses its events.
    if (m_Worker.Exists()) return false;
    for (HANDLE& h : m_Params.hEvents) {
        if (h) CloseHandle(h);
        // Cleared so that later calls neither signal nor close a dead handle.
        h = nullptr;
    }
    // Covers a worker that was stopped before its final status message was handled, which would
    // otherwise leave the poll standing down.
    standDown(false);
    return true;
}
