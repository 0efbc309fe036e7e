#include "velorin/shell/MainFrm.h"

#include <QApplication>
#include <QKeyEvent>
#include <QStatusBar>
#include <QTimer>
#include <cstdio>

#include "corekit/MSStrings.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/base/strtable.h"
#include "platform/base/text.h"
#include "platform/com/comerror.h"
#include "platform/gui/accel.h"
#include "platform/gui/app.h"
#include "platform/gui/framemenu.h"
#include "platform/gui/prompts.h"
#include "platform/gui/windowboxes.h"
#include "platform/msg/msg.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/link/FrameRegistry.h"
#include "velorin/link/ServerEventSink.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiagnosticsSheet.h"
#include "velorin/shell/DiskWait.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/SilenceBoxes.h"
#include "velorin/shell/TuneDigiReadback.h"
#include "velorin/shell/TuneShell.h"
#include "velorin/shell/TuneTray.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinDoc.h"
#include "velorin/shell/VelorinView.h"

using namespace zx::gui;

namespace {

DiagnosticsFrameFactory g_DiagnosticsFactory;

constexpr UINT kIndicators[] = {ID_SEPARATOR, ID_INDICATOR_SPEED, ID_INDICATOR_CAPS, ID_INDICATOR_NUM};

// The text an event message owns, as UTF-8 (empty for none).
std::string EventText(uintptr_t param) {
    std::unique_ptr<std::u16string> text = TakeEventText(param);
    return text ? zx::toUtf8(*text) : std::string();
}

}  // namespace

void SetDiagnosticsFrameFactory(DiagnosticsFrameFactory factory) { g_DiagnosticsFactory = std::move(factory); }

// ---- the tool bar --------------------------------------------------------------------

CAnimToolBar::CAnimToolBar(QWidget* parent) : ToolBar(parent), m_pReadback(new CTuneDigiReadback()) {}

CAnimToolBar::~CAnimToolBar() {
    // The lamp goes with the bar whether or not its window was made.
    if (m_pReadback && !m_pReadback->parent()) delete m_pReadback;
    m_pReadback = nullptr;
}

bool CAnimToolBar::OnCreate(std::string_view module, uint32_t id) {
    if (!LoadToolBar(module, id)) return false;
    m_pReadback->Initialise();
    if (!m_pReadback->Create(0, PanelRect(), this, kPanelId)) return false;
    m_pReadback->show();
    return true;
}

Rect CAnimToolBar::PanelRect() const {
    const Size ideal = m_pReadback ? m_pReadback->GetIdealSize() : Size{};
    Rect r{0, 1, width(), height() - 1};
    r.right -= 5;
    r.left = r.right - ideal.cx;
    return r;
}

int CAnimToolBar::OnToolHitTest(Point p) const {
    if (m_pReadback && m_pReadback->parent() == this && m_pReadback->geometry().contains(QPoint(p.x, p.y)))
        return -1;
    return ToolBar::OnToolHitTest(p);
}

void CAnimToolBar::resizeEvent(QResizeEvent* e) {
    ToolBar::resizeEvent(e);
    if (m_pReadback && m_pReadback->parent() == this) {
        const Rect r = PanelRect();
        m_pReadback->setGeometry(r.left, r.top, r.width(), r.height());
        m_pReadback->update();
    }
}

// ---- the frame ----------------------------------------------------------------------------

UINT CMainFrame::Message(const char* name) { return registerWindowMessage(name); }

CMainFrame::CMainFrame() {
    setObjectName(velorin::kMainFrameClass);
    SetTitle("Velorin");
    RegisterHandlers();
}

CMainFrame::~CMainFrame() {
    if (MSIOHelper().GetMainWindow() == this) {
        MSIOHelper().SetMainWindow(nullptr);
        MSIOHelper().SetSilenceBoxes({});
    }
    if (mainWindow() == this) setMainWindow(nullptr);
    if (windowKeepingItsClose() == this) keepCloseOf(nullptr, {});
    m_pRegistration.reset();
}

bool CMainFrame::Create(CVelorinDoc* doc) {
    m_pDoc = doc;
    RegisterFrameResources();
    const Bitmap icon = loadIcon(kVelorinFrameResources, IDR_MAINFRAME);
    if (icon.image()) setWindowIcon(QIcon(QPixmap::fromImage(*icon.image())));

    // Rebar, tool bar, animation.
    m_pReBar = new ReBar(this);
    setControlId(m_pReBar, AFX_IDW_REBAR);
    SetReBar(m_pReBar);
    m_pToolBar = new CAnimToolBar(this);
    if (!m_pToolBar->OnCreate(kVelorinFrameResources, IDR_MAINFRAME)) return false;
    m_pToolBar->SetCommandTarget(this);
    SetToolBar(m_pToolBar);
    if (GetMasterUserTuneViewMode() > 1) {
        const int i = m_pToolBar->CommandToIndex(ID_INSTRUMENT_STATUS);
        if (i >= 0) {
            m_pToolBar->DeleteButton(i);
            if (m_pToolBar->GetItemID(i) == ID_SEPARATOR) m_pToolBar->DeleteButton(i);
        }
    }
    m_pAnimation = new AnimateCtrl(this);
    m_pAnimation->setFixedSize(24, 22);
    setControlId(m_pAnimation, IDC_ANIMATION);
    m_pReBar->AddBar(m_pToolBar, ReBar::RBBS_GRIPPERALWAYS | ReBar::RBBS_FIXEDBMP);
    m_pReBar->AddBar(m_pAnimation, ReBar::RBBS_FIXEDSIZE | ReBar::RBBS_FIXEDBMP);

    // Status bar and tips.
    m_pStatusBar = new StatusBar(this);
    {
        ResourceModuleScope scope(kVelorinFrameResources);
        m_pStatusBar->SetIndicators(kIndicators);
    }
    SetStatusBar(m_pStatusBar);
    m_pToolBar->EnableToolTips(true);

    // The menu and the shortcuts.
    if (!m_Menu.LoadMenu(kVelorinFrameResources, IDR_MAINFRAME)) return false;
    setFrameMenu(this, &m_Menu);
    setWindowAccelerators(this, kVelorinFrameResources, IDR_MAINFRAME);
    setMainWindow(this);
    // Every box and dialog of the program is the window's own, and while a
    // host run waits for the program to end (as the last look found) the
    // window's close and its menus stay the operator's under each of them.
    keepCloseOf(this, [this] { return m_ServerHolder == autotune::Holder::HostRunWaiting; });

    ApplyPlacement();
    PostCreate();
    m_pRegistration = std::make_unique<velorin::FrameRegistration>(
        velorin::kMainFrameClass, this, [this](const std::string& title) { SetBaseTitle(title); },
        [this] { BringForward(); });

    if (!m_pWizard && g_DiagnosticsFactory) {
        m_pWizard = g_DiagnosticsFactory(this);
        if (m_pWizard && m_pWizard->Window()) {
            QWidget* w = m_pWizard->Window();
            w->setWindowTitle(QString::fromStdString(zx::loadString(kVelorinFrameResources, IDS_WIZARD_TITLE)));
        }
    }
    SetMessageText(zx::loadString(kVelorinFrameResources, IDS_IDLE_MESSAGE));
    return true;
}

bool CMainFrame::CreateView() {
    auto* view = new CVelorinView(this);
    SetActiveView(view, view);
    if (!view->Create(m_pDoc)) return false;
    view->OnInitialUpdate();
    return true;
}

CVelorinView* CMainFrame::GetView() const { return dynamic_cast<CVelorinView*>(GetActiveView()); }

void CMainFrame::PostCreate() {
    if (CTuneDigiReadback* led = m_pToolBar ? m_pToolBar->GetReadback() : nullptr) led->Initialise();
    SetAnimation(IDR_ANIM_IDLE);
    MSIOHelper().SetMainWindow(this);
    InstallServerSilenceBoxes(MSIOHelper());
}

void CMainFrame::ApplyPlacement() {
    const Size full = fullScreenSize();
    WindowPlacement wp;
    wp.flags = UINT(profileInt(kSection, "WindowPosFlags", 0));
    wp.showCmd = SW_HIDE;  // the frame keeps its place but stays invisible
    wp.ptMinPosition = Point{profileInt(kSection, "WindowPosMinX", -1), profileInt(kSection, "WindowPosMinY", -1)};
    wp.ptMaxPosition = Point{profileInt(kSection, "WindowPosMaxX", -1), profileInt(kSection, "WindowPosMaxY", -1)};
    wp.rcNormalPosition = Rect{profileInt(kSection, "WindowPosLeft", 0), profileInt(kSection, "WindowPosTop", 0),
                               profileInt(kSection, "WindowPosRight", full.cx),
                               profileInt(kSection, "WindowPosBottom", full.cy)};
    SetWindowPlacement(this, wp);
}

void CMainFrame::SaveWindowPlacement() {
    WindowPlacement wp;
    if (!GetWindowPlacement(this, wp)) return;
    writeProfileInt(kSection, "WindowPosFlags", isMaximized() ? int(WPF_RESTORETOMAXIMIZED) : 0);
    writeProfileInt(kSection, "WindowPosShowCmd", wp.showCmd);
    writeProfileInt(kSection, "WindowPosMinX", wp.ptMinPosition.x);
    writeProfileInt(kSection, "WindowPosMinY", wp.ptMinPosition.y);
    writeProfileInt(kSection, "WindowPosMaxX", wp.ptMaxPosition.x);
    writeProfileInt(kSection, "WindowPosMaxY", wp.ptMaxPosition.y);
    writeProfileInt(kSection, "WindowPosLeft", wp.rcNormalPosition.left);
    writeProfileInt(kSection, "WindowPosTop", wp.rcNormalPosition.top);
    writeProfileInt(kSection, "WindowPosRight", wp.rcNormalPosition.right);
    writeProfileInt(kSection, "WindowPosBottom", wp.rcNormalPosition.bottom);
}

void CMainFrame::ShowMainWindow(bool show) {
    if (!show) {
        hide();
        return;
    }
    int cmd = profileInt(kSection, "WindowPosShowCmd", SW_SHOWNORMAL);
    if (cmd == SW_HIDE || cmd == SW_SHOWMINIMIZED) cmd = SW_SHOWNORMAL;
    ShowWindow(this, cmd);
    raise();
    activateWindow();
    update();
}

void CMainFrame::BringForward() {
    // Shown with SW_RESTORE: a hidden, minimised or maximised window comes
    // back at its normal size and place, in front.
    ShowWindow(this, SW_RESTORE);
    raise();
    activateWindow();
}

void CMainFrame::ShowDiagnostics(bool show) {
    if (!m_pWizard || !m_pWizard->Window()) return;
    QWidget* w = m_pWizard->Window();
    if (show) {
        ShowWindow(this, SW_SHOW);
        if (!w->isVisible()) {
            m_pWizard->RebuildAtFirstPage();
            w->show();
        }
        w->raise();
        w->activateWindow();
    } else {
        // A running job's page stays active, to be shown again as it is.
        if (!m_pWizard->JobRuns()) m_pWizard->SetActivePage(0);
        if (w->isVisible()) w->hide();
    }
}

bool CMainFrame::IsDiagnosticsVisible() const {
    return m_pWizard && m_pWizard->Window() && m_pWizard->Window()->isVisible();
}

void CMainFrame::SetAnimation(UINT id) {
    if (!m_pAnimation || id == m_nCurrentAnimation) return;
    m_pAnimation->Open(kVelorinFrameResources, id);
    m_nCurrentAnimation = id;
}

void CMainFrame::PlayAnimation() {
    if (m_pAnimation) m_pAnimation->Play(0, -1, -1);
}

void CMainFrame::StopAnimation() {
    if (m_pAnimation) m_pAnimation->Stop();
}

void CMainFrame::OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    if (m_pToolBar && m_pToolBar->GetReadback()) m_pToolBar->GetReadback()->OnScanEventData(index, event, block);
    if (m_pWizard) m_pWizard->OnScanEventData(index, event, block);
}

void CMainFrame::OnClose() {
    if (m_bClosing) return;  // this close still waits for a job to end
    SaveWindowPlacement();
    if (diskwait::Waiting()) {
        // A tune file's work waits for its disk: it is the operator's
        // answer about their tune (its save, or the file that takes its
        // place), so the exit asks nothing more, and it does not wait for
        // the disk (DiskWait.h).
        CVelorinApp::BeginEnding();
        LeaveWizard();
        DestroyWindow();
        return;
    }
    if (CVelorinView* view = GetView()) {
        // While a job runs the instrument holds the job's settings, not the
        // operator's: the job is stopped first, and its end puts the
        // operator's tune back, unsaved changes and all; the question is
        // about that tune.
        if (m_pWizard && m_pWizard->JobRuns()) {
            m_bClosing = true;
            if (QWidget* w = m_pWizard->Window()) w->hide();
            m_pWizard->StopJobsAndWait(true);
            m_bClosing = false;
            if (CVelorinApp::IsEnding()) return;  // ended meanwhile (SIGTERM)
        }
        bool modified = false;
        try {
            modified = MSIOHelper().GetModifiedFlag();
        } catch (const zx::com::ComError&) {
            modified = false;  // the server has gone: nothing of it to save
        }
        if (modified && !view->PromptSaveOnExit()) return;
    }
    CVelorinApp::BeginEnding();
    LeaveWizard();
    DestroyWindow();
}

void CMainFrame::CloseQuietly() {
    CVelorinApp::BeginEnding();
    SaveWindowPlacement();
    LeaveWizard();
    DestroyWindow();
}

void CMainFrame::LeaveWizard() {
    if (!m_pWizard) return;
    m_pWizard->StopJobs();
    if (QWidget* w = m_pWizard->Window()) w->hide();
}

bool CMainFrame::EndJobs() { return !m_pWizard || m_pWizard->LeaveJobs(); }

void CMainFrame::DestroyWizard() {
    if (!m_pWizard) return;
    m_pWizard->StopJobs();
    m_pWizard.reset();  // each page waits for its worker
}

void CMainFrame::OnDestroy() {
    if (CVelorinView* view = GetView()) view->OnDestroy();
    QApplication::exit(0);  // (quit would ask the windows again)
}

void CMainFrame::OnInitMenu() {
    if (GetMasterUserTuneViewMode() > 1) {
        m_Menu.DeleteMenu(ID_INSTRUMENT_STATUS, MF_BYCOMMAND);
        m_Menu.DeleteMenu(ID_TRACE, MF_BYCOMMAND);
        m_Menu.DeleteMenu(ID_MENU_ENGINEER_ITEM, MF_BYCOMMAND);
    }
    const int id = TuneInstrumentId();
    if (id == 0) m_Menu.ModifyMenuText(ID_HELP_CONTENTS, MF_BYCOMMAND, "Zorvexion Contents and &Index");
    if (id == 1) m_Menu.ModifyMenuText(ID_HELP_CONTENTS, MF_BYCOMMAND, "Ondrelion Contents and &Index");
}

void CMainFrame::UpdateTransferSpeed(CmdUI& ui) {
    ui.Enable(true);
    // No rate to show while the server or the instrument does not answer:
    // the last one would be stale.
    if (CVelorinView* view = GetView(); view && (view->IsServerUnavailable() || !view->GetInstrumentIdentified())) {
        ui.SetText("Unavailable");
        return;
    }
    try {
        char text[48];
        std::snprintf(text, sizeof text, "%.6u bytes/sec", unsigned(MSIOHelper().GetCurrentUploadTransferSpeed()));
        ui.SetText(text);
    } catch (const zx::com::ComError&) {
        ui.SetText("Unavailable");
    }
}

void CMainFrame::IdleUpdate() {
    // Who holds the instrument: one look at the server for the upkeep.
    LookAtServerHolder();
    if (CVelorinView* view = GetView()) view->SetHolder(WhoHolds());
    // The values of a job that ended while a host run held the instrument,
    // put back once the run has left it (a look at the server a second
    // while one waits, none otherwise).
    const CVelorinApp* app = TheVelorinApp();
    autotune::PendingPutBack::Look(app ? app->Now() : zx::msg::tickCount());
    // One the program's last end left undone is told to the operator once
    // made.
    if (std::string said = autotune::PendingPutBack::TakeSaid(); !said.empty())
        QTimer::singleShot(0, this, [this, said = std::move(said)] { messageBox(this, said, "Velorin", MB_OK); });
    // One made for a job whose page is still up is said there too.
    if (std::string note = autotune::PendingPutBack::TakePageNote(); !note.empty() && m_pWizard)
        m_pWizard->SayOnJobPage(note);
    // The document's title, when it changed, becomes the frame's.
    if (m_pDoc && (!m_bTitleSeen || m_pDoc->GetTitle() != m_strLastDocTitle)) {
        m_strLastDocTitle = m_pDoc->GetTitle();
        m_bTitleSeen = true;
        SetBaseTitle(m_strLastDocTitle.empty() ? GetTitle() : m_strLastDocTitle + " - " + GetTitle());
    }
    ShowTitle();
    FrameWnd::IdleUpdate();
}

void CMainFrame::LookAtServerHolder() {
    try {
        m_ServerHolder = autotune::ServerHolder();
    } catch (const zx::com::ComError&) {
        return;  // the server does not answer: its last answer stands
    }
    // The file a host run's method named goes with the run; who holds the
    // instrument is asked while someone does.
    if (!autotune::IsHostRun(m_ServerHolder)) {
        m_strHostMethodFile.clear();
        m_strHostHolder.clear();
        return;
    }
    try {
        m_strHostHolder = MSIOHelper().HostHolder();
    } catch (const zx::com::ComError&) {
        // the server does not answer: the last name stands
    }
}

autotune::Holder CMainFrame::WhoHoldsNow() {
    // A job holds it whatever the server says: no call that a server that
    // hangs could hold up.
    if (!JobRuns()) LookAtServerHolder();
    return WhoHolds();
}

autotune::Holder CMainFrame::WhoElseHoldsNow() {
    LookAtServerHolder();
    return autotune::WhoHolds(false, m_ServerHolder);
}

std::string CMainFrame::HolderTitle(autotune::Holder holder) const {
    switch (holder) {
    case autotune::Holder::HostRunWaiting:
    case autotune::Holder::HostRunRunning:
        return "Acquisition method" + (m_strHostMethodFile.empty() ? std::string() : " " + m_strHostMethodFile) +
               (holder == autotune::Holder::HostRunWaiting ? ", waiting for Tune to exit - " : ", running - ") +
               GetTitle();
    case autotune::Holder::HostSession: {
        // The operator's tune is still on the instrument, the host's run
        // not yet; unless the host took it over from a job, whose settings
        // it holds until they are put back.
        std::string shown = m_strBaseTitle;
        if (JobRuns())
            shown = "the job's settings - " + GetTitle();
        else if (autotune::PendingPutBack::Pending())
            shown = "the last job's settings, until the operator's tune is put back - " + GetTitle();
        else if (autotune::PendingPutBack::JobSettingsRemain())
            shown = "the last job's settings, the operator's tune not put back - " + GetTitle();
        if (!m_strHostHolder.empty())
            shown += " (" + autotune::HostInWords(m_strHostHolder) +
                     ": end its acquisition, or close that program)";
        return "Held by a host for an acquisition: " + shown;
    }
    case autotune::Holder::PutBackWaiting:
        return "The last job's settings, until the operator's tune is put back - " + GetTitle();
    default:
        // A put-back that could not load the operator's tune: the window
        // does not name their file over the job's settings.
        if (autotune::PendingPutBack::JobSettingsRemain())
            return "The last job's settings, the operator's tune not put back - " + GetTitle();
        return {};
    }
}

void CMainFrame::SetBaseTitle(const std::string& title) {
    m_strBaseTitle = title;
    ShowTitle();
}

void CMainFrame::ShowTitle() {
    // What the instrument runs: a host run's method while it holds it, also
    // while a job's page is still up.
    const std::string holder = HolderTitle(autotune::ShownHolder(JobRuns(), m_ServerHolder));
    const std::string shown = holder.empty() ? m_strBaseTitle : holder;
    // A tune file's work that waits for its disk says so first.
    const std::string waiting = diskwait::Saying();
    SetWindowText(waiting.empty() ? shown : waiting + " - " + shown);
}

void CMainFrame::SayDiskWait() {
    const std::string waiting = diskwait::Saying();
    SetMessageText(waiting.empty() ? zx::loadString(kVelorinFrameResources, IDS_IDLE_MESSAGE) : waiting);
    ShowTitle();
}

bool CMainFrame::TranslateShortcut(QKeyEvent* e) {
    // F1 asks for the tune window's help, as its Help menu item does.
    if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier) {
        PostMessage(WM_COMMAND, ID_HELP_TUNE_WINDOW, 0);
        return true;
    }
    return TranslateAccelerator(this, e);
}

void CMainFrame::RegisterHandlers() {
    OnUpdate(ID_INDICATOR_SPEED, [this](CmdUI& ui) { UpdateTransferSpeed(ui); });
    OnCommand(ID_APP_EXIT, [this] { PostMessage(WM_CLOSE); });
    OnCommand(ID_VIEW_TOOLBAR, [this] {
        if (m_pReBar) m_pReBar->setVisible(!m_pReBar->isVisible());
    });
    OnUpdate(ID_VIEW_TOOLBAR, [this](CmdUI& ui) {
        ui.Enable(true);
        ui.SetCheck(m_pReBar && m_pReBar->isVisibleTo(this) ? 1 : 0);
    });
    OnCommand(ID_VIEW_STATUS_BAR, [this] {
        if (m_pStatusBar) statusBar()->setVisible(!statusBar()->isVisible());
    });
    OnUpdate(ID_VIEW_STATUS_BAR, [this](CmdUI& ui) {
        ui.Enable(true);
        ui.SetCheck(statusBar()->isVisibleTo(this) ? 1 : 0);
    });

    // The registered messages. What the window does on the server's events
    // (and a job's notices) is its upkeep: a server that stopped answering
    // right after it sent one holds the window up only briefly, so a close,
    // Exit or SIGTERM that comes meanwhile is taken at once.
    auto view = [this] { return GetView(); };
    auto upkeep = [](auto handler) {
        return [handler](WPARAM w, LPARAM l) -> LRESULT {
            WindowUpkeepScope scope;
            return handler(w, l);
        };
    };
    onMessage(Message(kWM_MSIO_LOCKDISPLAY), upkeep([view](WPARAM w, LPARAM) -> LRESULT {
        if (CVelorinView* v = view()) v->LockDisplay(w == 1);
        return 0;
    }));
    onMessage(Message(kWM_MSIO_UPDATECURRENTSE), upkeep([view](WPARAM, LPARAM) -> LRESULT {
        if (CVelorinView* v = view()) v->UpdateCurrentScanEvent();
        return 0;
    }));
    onMessage(Message(kWM_MSIO_REINITANDUPDATELISTS), upkeep([view](WPARAM, LPARAM) -> LRESULT {
        if (CVelorinView* v = view()) v->ReinitAndUpdateLists();
        return 0;
    }));
    onMessage(Message(kWM_MSIO_METHODCHANGED), upkeep([view](WPARAM, LPARAM) -> LRESULT {
        if (CVelorinView* v = view()) v->OnMethodChanged();
        return 0;
    }));
    onMessage(Message("WM_MSIO_AUTONORMALISEDISPLAY"), [view](WPARAM w, LPARAM l) -> LRESULT {
        CVelorinView* v = view();
        if (!v) return 0;
        const bool previous = v->SetAutoIntensityRanging(w == 1);
        if (l) *reinterpret_cast<int*>(l) = previous ? 1 : 0;
        return 0;
    });
    onMessage(Message(kWM_MSIO_MSGBOX), [this](WPARAM w, LPARAM) -> LRESULT {
        const std::string text = EventText(w);
        messageBox(this, text, "Velorin", MB_OK);
        return 0;
    });
    // The server names the tune file of a host run's method as it loads it
    // ("<file> - Velorin"): the title names it while the run holds the
    // instrument, as what the window shows.
    onMessage(Message(kWM_MSIO_UITITLE), upkeep([this](WPARAM w, LPARAM) -> LRESULT {
        std::string file = EventText(w);
        constexpr std::string_view kSuffix = " - Velorin";
        if (file.ends_with(kSuffix)) file.resize(file.size() - kSuffix.size());
        LookAtServerHolder();
        m_strHostMethodFile = file.empty() ? file : zx::mapPath(file);
        ShowTitle();
        return 0;
    }));
    onMessage(Message(kWM_MSIO_TRAYBALLOONMSG), [view](WPARAM w, LPARAM l) -> LRESULT {
        const std::string text = EventText(uintptr_t(l));
        if (CVelorinView* v = view(); v && v->GetTray()) v->GetTray()->ShowBalloon(text, int(w));
        return 0;
    });
    onMessage(Message("WM_MSIO_TRAYBALLOON"), [view](WPARAM w, LPARAM l) -> LRESULT {
        const std::string text = zx::loadString(kVelorinResources, UINT(l));
        if (text.empty()) return 0;
        if (CVelorinView* v = view(); v && v->GetTray()) v->GetTray()->ShowBalloon(text, int(w));
        return 0;
    });
    onMessage(WM_MSIO_SETTRAYICON(), [view](WPARAM w, LPARAM l) -> LRESULT {
        const char* text = reinterpret_cast<const char*>(l);
        if (CVelorinView* v = view(); v && v->GetTray()) v->GetTray()->SetIcon(UINT(w), text ? text : "");
        return 0;
    });
    onMessage(WM_INITMENU, [this](WPARAM, LPARAM) -> LRESULT {
        OnInitMenu();
        return 0;
    });
}
