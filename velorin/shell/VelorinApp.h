// The tune program's application object: its start (the switches, the
// kernel objects, the view modes, the configuration check, the document,
// frame and view), its main loop and its exit.
//
// The main loop is Qt's event loop. Beside it runs the pump step, on a
// timer, never spinning: it keeps the source saver's clock and, while a
// poll view is set, asks the view to poll the server at most once per 50 ms
// (one batch of scan events per poll), pausing 50 ms after a poll that
// found nothing and not at all while the view prints (the view answers
// false then). Any mouse or keyboard input the application sees restarts
// the source saver's idle clock.
//
// While the wizard's detector gain calibration takes the uploaded scans
// itself, the poll stands down (SetPollStoodDown), so no scan is taken by
// both. The start installs the tune and calibration wizard with the
// autotune engine (velorin/shell/DiagnosticsSheet.h).
//
// Server errors (zx::com::ComError from the link) never end the program:
// the source saver, the exit's disconnect and the pump's polls catch them.
//
// Once the program is ending (SIGTERM arrived, the main window is closing,
// or the exit runs) nothing polls the server any more: the pump makes no
// poll, and a poll under way when the ending began tells no failure (the
// server may go at the same moment). The link is told too: no call waits
// long for a server that does not answer then. The exit waits for the
// wizard's jobs to end; a job whose worker is held in a call to a server
// that does not answer is not waited for: the process ends without tearing
// down what the worker uses (the error log says so). Nor does it wait for a
// host run to end: the put-back of a job that ended while one held the
// instrument is dropped (the error log says that the operator's tune stays
// in its copy), nor for a tune file's work that waits for its disk (its
// thread is left as a job's worker is: DiskWait.h).
//
// The pump's steps are the window's upkeep (WindowUpkeepScope): their
// calls wait for a server that hangs only briefly, once; then the link
// answers them with what the server last answered until it answers again.
#pragma once
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/frame.h"
#include "platform/kobj/kobj.h"
#include "velorin/shell/CommandLine.h"

class CAcquisitionRequestWatcher;
class CEngineClock;
class CTuneLocks;
class CMainFrame;
class CVelorinDoc;
class CVelorinView;

// What the pump polls (the tune view).
class IPollView {
public:
    virtual ~IPollView() = default;
    // True when at least one scan event arrived.
    virtual bool PollUploadedScanEvents() = 0;
};

class CVelorinApp : public QObject, public zx::gui::CommandTarget {
public:
    static constexpr DWORD kPollIntervalMs = 50;
    static constexpr DWORD kEmptyPollPauseMs = 50;

    CVelorinApp();
    ~CVelorinApp() override;
    CVelorinApp(const CVelorinApp&) = delete;
    CVelorinApp& operator=(const CVelorinApp&) = delete;

    // The whole program: start, loop, exit; answers the exit status.
    int Main(const std::vector<std::string>& args);

    // The start sequence; false ends the program without a main window
    // (ExitCode tells with which status).
    bool InitInstance(const std::vector<std::string>& args);
    // Runs the event loop until the main window has closed.
    int Run();
    // The exit sequence; answers the exit status.
    int ExitInstance();
    int ExitCode() const { return m_nExitCode; }

    // ---- the pump ----------------------------------------------------------------
    void SetPollView(IPollView* view);
    IPollView* GetPollView() const { return m_pPollView; }
    // One step of the pump at the clock's now (the timer runs it).
    void PumpStep();
    // Polls the view; after a poll that found nothing no poll is made for
    // kEmptyPollPauseMs. Answers what the view answered.
    bool PollServer();
    // The program's ending began (any thread, and the SIGTERM handler):
    // no poll from now on. IsEnding tells whether it began (never without
    // an application object; a new one starts afresh).
    static void BeginEnding();
    static bool IsEnding();
    // True: no poll until it is set false again.
    void SetPollStoodDown(bool on) { m_bPollStoodDown = on; }
    bool IsPollStoodDown() const { return m_bPollStoodDown; }
    void SetSourceSaverInhibit(bool inhibit) { m_bSourceSaverInhibit = inhibit; }
    bool GetSourceSaverInhibit() const { return m_bSourceSaverInhibit; }
    void SetSourceSaverActivationTime(DWORD ms) { m_dwSourceSaverActivationTime = ms; }
    DWORD GetSourceSaverActivationTime() const { return m_dwSourceSaverActivationTime; }
    // Switches the GC/MS ion source to its saving state (control block 0).
    void ActivateSourceSaver();
    DWORD GetIdleTime() const { return m_dwIdleTime; }
    // The last user input the application saw (tick).
    DWORD GetLastActivity() const { return m_dwLastActivity; }
    // Starts or stops the pump's timer (Run starts it).
    void StartPump();
    void StopPump();

    // The clock (tests give their own).
    void SetTickSource(std::function<DWORD()> tick) { m_Tick = std::move(tick); }
    // The autotune engine's clock (null: the system's); given before the
    // start, it outlives the program's windows.
    void SetEngineClock(CEngineClock* clock) { m_pEngineClock = clock; }
    DWORD Now() const;

    // ---- the program's windows --------------------------------------------------
    CMainFrame* GetMainFrame() const { return m_pMainFrame; }
    CVelorinDoc* GetDocument() const { return m_pDoc.get(); }
    const CNewCommandLineInfo& GetCommandLine() const { return m_CmdInfo; }
    CAcquisitionRequestWatcher* GetWatcher() const { return m_pWatcher.get(); }

    // The about command.
    void OnAppAbout();

    // For tests: how the start waits for its mutexes and shows the
    // watcher's box (the real ones when not given).
    std::function<zx::WaitResult(zx::NamedMutex&, uint32_t)> m_Waiter;
    std::function<void(const std::string&)> m_WatcherBox;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void ScheduleNextStep();
    bool CreateMainWindow();
    void SourceSaverClock(DWORD now);
    void IdleUpdate(DWORD now);

    // Fields in the order the program keeps them.
    DWORD m_dwPollInterval = kPollIntervalMs;
    DWORD m_dwLastPollTick = 0;
    IPollView* m_pPollView = nullptr;
    // Set also by a job's worker through the server link.
    std::atomic<bool> m_bSourceSaverInhibit{false};
    DWORD m_dwSourceSaverActivationTime = 0;
    DWORD m_dwIdleTime = 0;

    DWORD m_dwLastActivity = 0;
    bool m_bActivityStarted = false;
    DWORD m_dwPauseUntil = 0;
    bool m_bPaused = false;
    DWORD m_dwLastIdleUpdate = 0;
    bool m_bPolling = false;
    bool m_bPollStoodDown = false;
    std::function<DWORD()> m_Tick;
    CEngineClock* m_pEngineClock = nullptr;
    QTimer m_PumpTimer;

    CNewCommandLineInfo m_CmdInfo;
    std::unique_ptr<CTuneLocks> m_pLocks;
    std::unique_ptr<CAcquisitionRequestWatcher> m_pWatcher;
    std::unique_ptr<CVelorinDoc> m_pDoc;
    CMainFrame* m_pMainFrame = nullptr;
    int m_nExitCode = 0;
    bool m_bExited = false;
    bool m_bJobAbandoned = false;  // the exit left a worker held by the server
};

// The one application object of the program (null outside it).
CVelorinApp* TheVelorinApp();
