// The wizard's detector gain calibration page and its voltage confirmation.
//
// Each activation makes two manual-reset events (start, stop) and starts
// the detector gain worker (velorin/autotune/DetectorGain.h) at above-normal
// priority; the worker prepares the instrument and waits. Next sets the
// start event and a run-time clock; the worker's messages fill the page's
// text box; when it ends with a voltage, Finish is offered, and Finish
// asks CWarningDialog before the voltage goes to the instrument. Back,
// Cancel and Finish always stop the worker (stop event, then a wait that
// keeps messages flowing) before anything else happens.
//
// While the worker measures it takes the uploaded scans itself: the tune
// program's poll stands down from Next until the worker ends (its last
// message) or is stopped, whether or not the wizard is shown then.
#pragma once
#include <functional>
#include <string>

#include "platform/gui/propsheet.h"
#include "velorin/autotune/DetectorGain.h"
#include "velorin/shell/WizardLog.h"
#include "velorin/shell/WizardWorker.h"

class QLabel;
class QPlainTextEdit;

// "Confirm Set Electron Multipler Voltage": OK sets the voltage.
class CWarningDialog : public zx::gui::Dialog {
public:
    static constexpr int IDD = 183;
    static constexpr int IDI_WARNING = 184;
    explicit CWarningDialog(QWidget* parent = nullptr);
};

class CDiagPageAdvanced : public zx::gui::PropertyPage {
public:
    static constexpr int IDD = 510;
    static constexpr int IDC_LOG = 1078, IDC_RUN_TIME = 1080;
    static constexpr UINT kRunTimer = 2;

    CDiagPageAdvanced();
    ~CDiagPageAdvanced() override;

    bool OnSetActive() override;
    LRESULT OnWizardNext() override;
    LRESULT OnWizardBack() override;
    // Finish: the voltage found is set once the operator confirms it; a
    // host run that holds the instrument by then keeps the run's, and the
    // page says so (VoltageNotSetText).
    bool OnWizardFinish() override;
    static std::string VoltageNotSetText(double volts);
    void OnCancel() override;
    void OnTimer(UINT id) override;
    LRESULT OnStatusChanged(WPARAM, LPARAM);
    LRESULT OnOutputMessage(WPARAM, LPARAM);
    // A line about the run's put-back, made after its end (a host run took
    // the instrument): said while the page shows the ended run; false
    // (nothing said) otherwise.
    bool SayPutBack(const std::string& text);
    // Stops the worker and waits for it; leaving (the main window closes,
    // the program ends), one held by a server that does not answer is not
    // waited for (CWizardWorker), and its block stays as it is. False then.
    bool StopWorker(bool leaving = false);
    // Asks a running worker to stop, without waiting (the program ends).
    void RequestStop();

    // The clock of the run-time text (the system's tick count unless a
    // test gives its own) and of the worker (null: the system's).
    void SetTickSource(std::function<DWORD()> ticks) { m_Ticks = std::move(ticks); }
    void SetWorkerClock(CEngineClock* clock) { m_Params.pClock = clock; }

    const DetectorGainParams& Params() const { return m_Params; }
    const std::string& LogText() const { return m_Log.Text(); }
    bool HasWorker() const { return m_Worker.Exists(); }
    bool IsWaiting() const { return m_Worker.IsWaiting(); }

private:
    void AppendLine(const std::string& text) { m_Log.AppendLine(text); }
    void standDown(bool on);

    DetectorGainParams m_Params;
    CWizardWorker m_Worker;
    std::function<DWORD()> m_Ticks;
    DWORD m_dwStartTick = 0;
    bool m_bTimer = false;
    bool m_bStoodDown = false;
    CWizardLog m_Log;
    QLabel* m_pRunTime = nullptr;
};
