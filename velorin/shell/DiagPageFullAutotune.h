// The wizard page on which one job of the autotune engine runs and is
// watched (four instances, by run mode: 0 full system autotune, 1 mass-scale
// calibration, 2 manual mass-scale calibration, 3 manual ion abundance
// check). Activating it starts the job on a worker thread at normal
// priority; the page shows the engine's stage texts and output, a run-time
// counter, and offers Print Report, Finish (accept) and Cancel (restore).
//
// The engine reaches the page only by sending "WM_STATUSCHANGED" (the stage
// status code) and "WM_OUTPUTMESSAGE" (the job's output text waits in the
// page's output string); the page reaches the engine only through its stop
// and accept flags. Finish and Cancel wait for the worker with a wait that
// keeps messages flowing, then delete the engine; while they wait, their
// handlers and the row do nothing if pressed again.
//
// The engine is made by the factory the program installs
// (SetAutotuneEngineFactory with AutotuneRunEngineFactory: the autotune
// engine's run object, CAutotuneRun, behind IAutotuneEngine, its message
// boxes owned by the page and its report printed as the tune view prints
// a stored report); tests install scripted engines.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gui/propsheet.h"
#include "velorin/shell/WizardLog.h"
#include "velorin/shell/WizardWorker.h"

class CEngineClock;
class CMSIOControlBlock;
class CMSIOScanEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// What the run page uses of the autotune engine.
class IAutotuneEngine {
public:
    virtual ~IAutotuneEngine() = default;
    // Runs the job on the calling (worker) thread.
    virtual bool Run(int mode, std::string* output, zx::msg::MessageTarget* page) = 0;
    virtual void RequestStop() = 0;
    // A stop as the program leaves: the job's wind-down waits for the
    // server only briefly (CAutotuneRun::Leave).
    virtual void Leave() { RequestStop(); }
    virtual void AcceptResults() = 0;
    virtual void RestoreSettings() = 0;
    virtual bool PrintReport() = 0;
    virtual bool OnScanEventUploaded(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) = 0;
};
// Made on the user-interface thread for the page that runs the job.
using AutotuneEngineFactory = std::function<std::unique_ptr<IAutotuneEngine>(QWidget* page)>;
void SetAutotuneEngineFactory(AutotuneEngineFactory factory);
// The program's factory: the autotune engine's run object on the clock
// given (null: the system's clock; the clock outlives every engine).
AutotuneEngineFactory AutotuneRunEngineFactory(CEngineClock* clock = nullptr);

class CDiagPageFullAutotune : public zx::gui::PropertyPage {
public:
    static constexpr int IDD = 177;
    static constexpr int IDC_LOG = 1042, IDC_PRINT_REPORT = 1061, IDC_RUN_TIME = 1064;
    static constexpr UINT kRunTimer = 1;

    CDiagPageFullAutotune();
    ~CDiagPageFullAutotune() override;

    void SetMode(short mode, const std::string& title, const std::string& subtitle);
    int GetMode() const { return m_nMode; }

    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnWizardFinish() override;
    void OnReset() override;
    void OnCancel() override;
    void OnTimer(UINT id) override;
    void OnCommand(int id) override;
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);
    // Asks a running job to stop as the program leaves, without waiting.
    void RequestStop();
    // Stops the job as the user does (said in its log while the job still
    // runs; a job that reached its end, failed or not, only waits for the
    // decision and is not terminated), waits until it has ended and saves
    // the status log. Leaving (the main window closes), a worker held by a
    // server that does not answer is not waited for (CWizardWorker): the
    // engine stays then.
    void StopRun(bool leaving = false);
    // The program leaves: asks the job to stop and waits for it as a
    // leaving wait does; false when its worker was left running.
    bool LeaveRun();

    LRESULT OnStatusChanged(WPARAM code, LPARAM);
    LRESULT OnOutputMessage(WPARAM, LPARAM);
    void OnPrintReport();
    // A line about the job's put-back, made after the job's end (a host run
    // took the instrument): said while the job waits for Finish or Cancel;
    // false (nothing said) otherwise. Cancel then has nothing left to
    // restore: the page no longer says it restores the previous settings.
    bool SayPutBack(const std::string& text);

    // The run log as the page keeps it (lines joined by "\r\n").
    const std::string& LogText() const { return m_Log.Text(); }
    bool HasEngine() const { return m_pEngine != nullptr; }
    bool HasWorker() const { return m_Worker.Exists(); }
    bool IsWaiting() const { return m_Worker.IsWaiting(); }
    bool SaveStatusLog();

private:
    void StartRun();
    void WaitForWorker(bool leaving = false);
    void AppendLine(const std::string& text) { m_Log.AppendLine(text); }
    void StopTimer();
    void setRunTime(const std::string& text, bool enabled);
    static DWORD AutotuneThread(void* page);

    int m_nMode = 0;
    std::unique_ptr<IAutotuneEngine> m_pEngine;
    CWizardWorker m_Worker;
    std::string m_strOutput;  // the engine's output text
    CWizardLog m_Log;
    bool m_bTimer = false;
    bool m_bJobEnded = false;  // the job's final code came: it waits for Finish or Cancel
    float m_fSeconds = 0;
    QPushButton* m_pPrint = nullptr;
    QLabel* m_pRunTime = nullptr;
};
