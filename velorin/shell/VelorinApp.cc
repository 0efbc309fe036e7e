#include "velorin/shell/VelorinApp.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "corekit/MSStrings.h"
#include "creditpanel/AboutBox.h"
#include "instlink/MSIdentity.h"
#include "instlink/SharedSettings.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "platform/base/strtable.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "platform/gui/windowboxes.h"
#include "velorin/autotune/Holder.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/DiskWait.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/StartUp.h"
#include "velorin/shell/VelorinDoc.h"
#include "velorin/shell/VelorinView.h"

using namespace zx::gui;

namespace {

CVelorinApp* g_pApp = nullptr;

// The program's boxes are titled with its name.
constexpr const char* kCaption = "Velorin";

int Box(const std::string& text, UINT type) { return messageBox(nullptr, text, kCaption, type); }

// ---- SIGTERM: the frame closes quietly, in order -----------------------------------------
// Set by the signal handler itself, before the event loop hears of it: a
// poll already under way must not report the server's loss then.
std::atomic<bool> g_bEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free);

int g_nTermPipe[2] = {-1, -1};
void OnTerm(int) {
    g_bEnding.store(true);
    const char c = 't';
    [[maybe_unused]] const ssize_t n = ::write(g_nTermPipe[1], &c, 1);
}

// ---- the watcher's box ------------------------------------------------------------------
std::mutex g_BoxLock;
std::condition_variable g_BoxDone;
bool g_bExiting = false;

// How often an open box of the watcher's looks whether its question still
// stands.
constexpr int kWatcherBoxLookMs = 500;

// Whether a host run waits for this program to end: the question of the
// watcher's box ("Exit Tune and Acquisition will continue"). A server that
// does not answer leaves it standing; one that has gone took the run with
// it.
bool HostRunWaitsForTune() {
    try {
        WindowUpkeepScope brief;
        return autotune::ServerHolder() == autotune::Holder::HostRunWaiting;
    } catch (const zx::com::ComError& e) {
        return e.Error() == RPC_E_TIMEOUT;
    }
}

// Shown by the user-interface thread, in front of the main window and of
// every box and dialog, the window's own (zx::gui::showInFront: the
// program goes on meanwhile), while the watcher
// waits for it to be closed (or for the program to end). It names the host
// (autotune::HeldByText). A run given up before its box came is not asked
// about, and the box closes itself once no host run waits any more (its
// host gave it up, or left), so no box outlives its question and none is
// left over for a run that has gone.
void ShowWatcherBox(const std::string& text) {
    auto closed = std::make_shared<bool>(false);
    auto done = [closed] {
        std::lock_guard lk(g_BoxLock);
        *closed = true;
        g_BoxDone.notify_all();
    };
    QMetaObject::invokeMethod(qApp, [text, done] {
        std::string heldBy;
        {
            WindowUpkeepScope brief;  // a server that hangs holds the window up briefly once
            if (!HostRunWaitsForTune()) {
                done();
                return;
            }
            heldBy = autotune::HeldByText(autotune::HostHolderNow());
        }
        Prompt p;
        p.kind = Prompt::Kind::MessageBox;
        p.text = heldBy.empty() ? text : text + "\n\n" + heldBy;
        p.caption = kCaption;
        p.type = MB_OK;
        if (answerFromHook(p)) {
            done();
            return;
        }
        // It speaks to the tune window: it stands in front of it and of any
        // other box or dialog up, the window's own box until it is
        // answered, and comes back in front whenever the window or one of
        // them is activated (a click in it). What it asks stays open:
        // closing the window, or File > Exit (also from the box, Alt+F),
        // ends the program as any close does, and the box goes with it.
        QMainWindow* window = g_pApp ? g_pApp->GetMainFrame() : nullptr;
        auto* box = new QMessageBox(QMessageBox::NoIcon, kCaption, QString::fromStdString(p.text),
                                    QMessageBox::Ok, window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        QObject::connect(box, &QMessageBox::finished, box, [done] { done(); });
        QObject::connect(box, &QObject::destroyed, [done] { done(); });
        // The window closed and the program's loop ended: the box goes at
        // once, before the exit's own work.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, box, [box] {
            box->done(QMessageBox::Ok);
            box->deleteLater();
        });
        auto* look = new QTimer(box);
        QObject::connect(look, &QTimer::timeout, box, [box, look] {
            if (HostRunWaitsForTune()) return;
            look->stop();
            CMSStrings::WriteLog(0, "Velorin: the host run that waited for Tune to exit no longer waits: its box "
                                    "was closed.");
            box->done(QMessageBox::Ok);
            box->deleteLater();
        });
        look->start(kWatcherBoxLookMs);
        showInFront(box);
    }, Qt::QueuedConnection);
    std::unique_lock lk(g_BoxLock);
    g_BoxDone.wait(lk, [&] { return *closed || g_bExiting; });
}

// Why the program cannot start while a host run holds the tune/acquisition
// mutex, naming the host as the server words it.
std::string AcquisitionRunningText() {
    const std::string heldBy = autotune::HeldByText(autotune::HostHolderNow());
    return heldBy.empty() ? std::string(kAcquisitionRunningText)
                          : std::string(kAcquisitionRunningText) + "\n\n" + heldBy;
}

// Without a person (the offscreen platform) every question takes its
// default answer, and its text goes to the standard error.
void InstallUnattendedAnswers() {
    if (QGuiApplication::platformName() != "offscreen") return;
    setAnswerHook([](const Prompt& p) -> std::optional<Answer> {
        std::fprintf(stderr, "velorin: %s%s%s\n", p.caption.c_str(), p.caption.empty() ? "" : ": ", p.text.c_str());
        std::fflush(stderr);
        switch (p.kind) {
        case Prompt::Kind::MessageBox:
            switch (p.type & 0xF) {
            case MB_YESNO: return Answer::with(IDNO);
            case MB_YESNOCANCEL:
            case MB_OKCANCEL:
            case MB_RETRYCANCEL: return Answer::with(IDCANCEL);
            default: return Answer::with(IDOK);
            }
        case Prompt::Kind::PopupMenu: return Answer::with(0);
        default: return Answer::with(IDCANCEL);
        }
    });
}

}  // namespace

CVelorinApp* TheVelorinApp() { return g_pApp; }

CVelorinApp::CVelorinApp() {
    g_pApp = this;
    g_bEnding.store(false);
    MSIOHelper().SetEnding(false);
    m_dwLastPollTick = Now();
    m_PumpTimer.setSingleShot(true);
    m_PumpTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_PumpTimer, &QTimer::timeout, this, [this] {
        PumpStep();
        ScheduleNextStep();
    });
    setProgramTarget(this);
    OnCommand(ID_APP_ABOUT, [this] { OnAppAbout(); });
    if (qApp) qApp->installEventFilter(this);
}

CVelorinApp::~CVelorinApp() {
    if (qApp) qApp->removeEventFilter(this);
    if (programTarget() == this) setProgramTarget(nullptr);
    if (g_pApp == this) {
        g_pApp = nullptr;
        g_bEnding.store(false);
        MSIOHelper().SetEnding(false);
    }
}

DWORD CVelorinApp::Now() const { return m_Tick ? m_Tick() : zx::msg::tickCount(); }

// ---- start ------------------------------------------------------------------------------

int CVelorinApp::Main(const std::vector<std::string>& args) {
    ensureApplication("velorin");
    qApp->setQuitOnLastWindowClosed(false);
    qApp->installEventFilter(this);
    InstallUnattendedAnswers();
    RegisterVelorinResources();
    RegisterFrameResources();

    // The data model works only beside the server's settings block: one
    // clear box says why the program cannot start.
    SetInstlinkMessageBoxHandler([](const std::string&) {});
    if (!InstlinkInit()) {
        Box(kNoServerText, MB_OK | MB_ICONERROR);
        return 1;
    }

    if (::pipe(g_nTermPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_nTermPipe[0], QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, qApp, [this] {
            char c;
            [[maybe_unused]] const ssize_t n = ::read(g_nTermPipe[0], &c, 1);
            if (m_pMainFrame) m_pMainFrame->CloseQuietly();
            else QApplication::exit(0);
        });
        std::signal(SIGTERM, OnTerm);
    }

    if (!InitInstance(args)) {
        ExitInstance();
        return m_nExitCode;
    }
    Run();
    const int code = ExitInstance();
    if (m_bJobAbandoned || diskwait::WorkLeft()) {
        // A job's worker still waits in a call to a server that does not
        // answer, or a tune file's work for its disk: what it uses is left
        // alone, and the process ends here (nothing of it is torn down
        // under it).
        std::fflush(nullptr);
        ::_exit(code);
    }
    return code;
}

bool CVelorinApp::InitInstance(const std::vector<std::string>& args) {
    m_nExitCode = 1;
    // The program's own resources are where the framework looks (the
    // commands' texts, the grids' context menus).
    setResourceModule(kVelorinFrameResources);
    setAppModule(kVelorinFrameResources);
    setApplicationTitle(kCaption);
    // A window without a title of its own shows the program's caption, as
    // every other window and box of the program does.
    QCoreApplication::setApplicationName(QString::fromUtf8(kCaption));
    // 1. The component layer.
    if (FAILED(CoInitialize(nullptr))) {
        Box(zx::loadString(kVelorinFrameResources, IDS_OLE_INIT_FAILED), MB_OK);
        return false;
    }
    // 2. Call security: the component layer reaches only this user's
    // servers over the user's own bus, so there is nothing to configure.

    // 3.-5. Switches; the link type only when no server runs.
    m_CmdInfo = CNewCommandLineInfo();
    ParseCommandLine(m_CmdInfo, args);
    const bool serverRunning = IsServerProcessRunning();
    std::string mutexName = kSingleInstanceMutex;
    if (!serverRunning) {
        if (m_CmdInfo.m_bClient) SetMSIOType(1);
        if (m_CmdInfo.m_bDevice) {
            mutexName = kSingleInstanceMutexDevice;
            SetMSIOType(2);
        }
    }

    // 6.-8. The single-instance mutex, then the server's tune/acquisition mutex.
    m_pLocks = std::make_unique<CTuneLocks>(m_Waiter);
    switch (m_pLocks->Take(mutexName)) {
    case CTuneLocks::Result::Taken: break;
    case CTuneLocks::Result::NoSingleInstance: return false;
    case CTuneLocks::Result::NoServer: Box(kNoServerText, MB_OK); return false;
    case CTuneLocks::Result::AcquisitionRunning: Box(AcquisitionRunningText(), MB_OK); return false;
    }

    // 9. The watcher of refused acquisitions.
    m_pWatcher = std::make_unique<CAcquisitionRequestWatcher>(m_WatcherBox ? m_WatcherBox : ShowWatcherBox);
    if (!m_pWatcher->Start()) {
        Box(kNoWatcherText, MB_OK);
        return false;
    }

    // 10.-12. Show flag, view modes, single-step mode.
    if (m_CmdInfo.m_bShowTune) MSIOHelper().SetShowTune(true);
    if (m_CmdInfo.m_bDeveloper) {
        SetSuperUserMode(true);
        SetMasterUserTuneViewMode(0);
    } else {
        SetMasterUserTuneViewMode(m_CmdInfo.m_bEngineer ? 1 : m_CmdInfo.m_bAdvanced ? 2 : 3);
    }
    if (!serverRunning && m_CmdInfo.m_bSingleStepMode) {
        MSIOHelper().SetShowTune(true);
        ::SetSingleStepMode(TRUE);
    }
    MSIOHelper().SetSourceSaverInhibitSetter([this](bool inhibit) { SetSourceSaverInhibit(inhibit); });

    // 14. The profile lives in the program's own settings file.
    setProgramName("velorin");

    // 15.-16. The configured instrument and its ion source.
    std::string name;
    if (!CMSStrings::GetInstrumentName(name)) {
        Box(kNotConfiguredText, MB_OK | MB_ICONERROR);
        return false;
    }
    const int id = CMSStrings::GetInstrumentId();
    if (id == 0) {
        CMSConfig().SetSourceID(MSIO_ID_ESAP);
    } else if (id == 1) {
        CMSConfig().SetSourceID(MSIO_ID_EICI);
        m_dwSourceSaverActivationTime = DWORD(CMSStrings::GetSourceSaverActivationTime() * 60000.0f);
        m_dwIdleTime = 0;
    }

    // A job's put-back that the program's last end left undone waits to be
    // made (the main window's upkeep makes it once no host run holds the
    // instrument).
    autotune::PendingPutBack::Resume();

    // 17.-20. Document, frame and view; the frame builds the wizard.
    wizard::InstallProgramWizard([this](bool on) { SetPollStoodDown(on); }, m_pEngineClock);
    if (!CreateMainWindow()) return false;
    m_nExitCode = 0;
    return true;
}

bool CVelorinApp::CreateMainWindow() {
    m_pDoc = std::make_unique<CVelorinDoc>();
    auto* frame = new CMainFrame();
    if (!frame->Create(m_pDoc.get())) {
        delete frame;
        return false;
    }
    m_pMainFrame = frame;
    QObject::connect(frame, &QObject::destroyed, this, [this] { m_pMainFrame = nullptr; });
    if (m_CmdInfo.m_nShellCommand == CCommandLineInfo::FileOpen) {
        // A document named on the command line is opened without the server.
        m_pDoc->SetTitle(m_CmdInfo.m_strFileName);
    } else if (!m_pDoc->OnNewDocument()) {
        return false;
    }
    if (!frame->CreateView()) return false;
    int show = SW_HIDE;
    if (MSIOHelper().GetShowTune())
        show = SW_SHOWNORMAL;
    else if (!QSystemTrayIcon::isSystemTrayAvailable())
        show = SW_SHOWMINIMIZED;  // without a tray the program stays in reach
    ShowWindow(frame, show);
    frame->IdleUpdate();
    frame->update();
    return true;
}

int CVelorinApp::Run() {
    StartPump();
    if (m_pMainFrame) qApp->exec();
    StopPump();
    return 0;
}

int CVelorinApp::ExitInstance() {
    if (m_bExited) return m_nExitCode;
    m_bExited = true;
    BeginEnding();
    StopPump();
    m_pPollView = nullptr;
    {
        std::lock_guard lk(g_BoxLock);
        g_bExiting = true;
        g_BoxDone.notify_all();
    }
    if (m_pWatcher) m_pWatcher->Stop();
    // The wizard's workers end before the link goes. One that cannot end
    // because it waits for a server that does not answer is not waited for
    // (Main then ends the process, leaving it and what it uses alone).
    if (m_pMainFrame && !m_pMainFrame->EndJobs()) {
        m_bJobAbandoned = true;
        CMSStrings::WriteLog(0, "Velorin: the program ended while a job still waited for the instrument server, "
                                "which does not answer; the instrument may keep the job's settings.");
    }
    // Nothing waits for a host run to end: the values of a job that ended
    // while one held the instrument are left to the next start (the error
    // log says so).
    autotune::PendingPutBack::Abandon();
    if (m_pMainFrame && !m_bJobAbandoned) m_pMainFrame->DestroyWizard();
    if (m_pLocks)
        m_pLocks->Release([] {
            IMSIOHelper& link = MSIOHelper();
            try {
                if (link.IsConnected()) link.Disconnect();
            } catch (const zx::com::ComError&) {
                // The server has gone: the exit goes on.
            }
        });
    if (m_bJobAbandoned) return m_nExitCode;
    if (m_pMainFrame) delete m_pMainFrame;
    m_pDoc.reset();
    return m_nExitCode;
}

// ---- the pump ---------------------------------------------------------------------------

void CVelorinApp::SetPollView(IPollView* view) { m_pPollView = view; }

void CVelorinApp::StartPump() {
    if (!m_PumpTimer.isActive()) m_PumpTimer.start(0);
}

void CVelorinApp::StopPump() { m_PumpTimer.stop(); }

void CVelorinApp::BeginEnding() {
    g_bEnding.store(true);
    MSIOHelper().SetEnding(true);
}

bool CVelorinApp::IsEnding() { return g_pApp && g_bEnding.load(); }

void CVelorinApp::PumpStep() {
    // The window's upkeep: a server that hangs holds it up only briefly.
    WindowUpkeepScope upkeep;
    const DWORD now = Now();
    SourceSaverClock(now);
    if (m_pPollView && !m_bPollStoodDown && !IsEnding()) {
        if (m_bPaused && DWORD(now - m_dwPauseUntil) < 0x80000000u) m_bPaused = false;
        if (!m_bPaused && DWORD(now - m_dwLastPollTick) > m_dwPollInterval) {
            PollServer();
            m_dwLastPollTick = now;
        }
    }
    IdleUpdate(now);
}

bool CVelorinApp::PollServer() {
    // A poll that shows a box runs the event loop meanwhile: no poll inside it.
    if (!m_pPollView || m_bPolling || m_bPollStoodDown || IsEnding()) return false;
    bool got = false;
    m_bPolling = true;
    try {
        got = m_pPollView->PollUploadedScanEvents();
    } catch (const zx::com::ComError&) {
        got = false;  // the server has gone: the next step polls again
    }
    m_bPolling = false;
    if (!got) {
        m_bPaused = true;
        m_dwPauseUntil = Now() + kEmptyPollPauseMs;
    }
    return got;
}

void CVelorinApp::ScheduleNextStep() {
    // Without a poll to make (no poll view, or the poll stood down) the
    // step only keeps the clocks: once per interval, never at once.
    DWORD delay = kPollIntervalMs;
    if (m_pPollView && !m_bPollStoodDown && !IsEnding()) {
        const DWORD now = Now();
        DWORD due = m_dwLastPollTick + m_dwPollInterval + 1;
        if (m_bPaused && int32_t(m_dwPauseUntil - due) > 0) due = m_dwPauseUntil;
        const int32_t left = int32_t(due - now);
        delay = left <= 0 ? 0 : std::min<DWORD>(DWORD(left), kPollIntervalMs);
    }
    m_PumpTimer.start(int(delay));
}

void CVelorinApp::SourceSaverClock(DWORD now) {
    if (!m_bActivityStarted) {
        m_dwLastActivity = now;
        m_bActivityStarted = true;
    }
    // Not counted while inhibited, off, or while anyone but the operator
    // holds the instrument (a job works on it: its settings are the job's
    // until it puts the tune back; a host run's method is the run's).
    if (m_bSourceSaverInhibit || m_dwSourceSaverActivationTime == 0 ||
        (m_pMainFrame && autotune::KeepsOperatorOut(m_pMainFrame->WhoHolds()))) {
        m_dwLastActivity = now;
        return;
    }
    m_dwIdleTime = now - m_dwLastActivity;
    if (m_dwIdleTime > m_dwSourceSaverActivationTime) {
        ActivateSourceSaver();
        m_dwLastActivity = now;
    }
}

void CVelorinApp::ActivateSourceSaver() {
    IMSIOHelper& link = MSIOHelper();
    bool wrote = false;
    try {
        double v = 0;
        link.GetControlBlockValue(0, CBOperate, v);
        if (v == 1.0) {
            link.SetControlBlockValue(0, CBOperate, 0.0);
            wrote = true;
        }
        link.GetControlBlockValue(0, CBGCRefInlet, v);
        if (v == 1.0) {
            link.SetControlBlockValue(0, CBGCRefInlet, 0.0);
            wrote = true;
        }
        link.GetControlBlockValue(0, CBGCCIGasFlow, v);
        if (v != 0.0) {
            link.SetControlBlockValue(0, CBGCCIGasFlow, 0.0);
            wrote = true;
        }
    } catch (const zx::com::ComError&) {
        // The server has gone: what was switched off is logged.
    }
    if (wrote) CMSStrings::WriteLog(2, "Source saver activated.");
}

void CVelorinApp::IdleUpdate(DWORD now) {
    // The bars, panes and title follow about four times a second.
    if (!m_pMainFrame || DWORD(now - m_dwLastIdleUpdate) < 250) return;
    m_dwLastIdleUpdate = now;
    m_pMainFrame->IdleUpdate();
}

bool CVelorinApp::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: m_dwLastActivity = Now(); break;
    default: break;
    }
    return QObject::eventFilter(watched, e);
}

// ---- commands ---------------------------------------------------------------------------

void CVelorinApp::OnAppAbout() {
    std::string name;
    CMSStrings::GetInstrumentName(name);
    LaunchZorvexAboutBox((name + " Tune").c_str(), nullptr);
}
