#include "velorin/shell/VelorinView.h"

#include <QApplication>
#include <QFocusEvent>
#include <algorithm>

#include "corekit/MSStrings.h"
#include "corekit/ui/DblBufferDC.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/strtable.h"
#include "platform/com/comerror.h"
#include "platform/gui/app.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "platform/gui/windowboxes.h"
#include "platform/base/prompt.h"
#include "velorin/link/MSIOHelper.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/DiskWait.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/InstStatusDlg.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/NavBar.h"
#include "velorin/shell/TuneDigiReadback.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/TuneShell.h"
#include "velorin/shell/TuneTray.h"
#include "widgetry/ui/MouseTracker.h"

using namespace zx::gui;

namespace {
constexpr DWORD kGridStyle =
    CListDisplay::WS_CHILD | CListDisplay::WS_BORDER | CListDisplay::WS_VSCROLL;  // clipping children
constexpr Rect kInitialPaneRect{10, 10, 200, 100};
// How long after the last size change the view counts as resized.
constexpr int kResizeSettleMs = 150;
}  // namespace

CVelorinView::CVelorinView(QWidget* parent)
    : Wnd(parent),
      m_pPeaks(std::make_unique<CTunePeaks>()),
      m_pPeakList(std::make_unique<CTunePeakList>()),
      m_pExtraList(std::make_unique<CTuneExtraParameterList>()),
      m_pTray(std::make_unique<CTuneTray>()),
      m_pNavBar(std::make_unique<CNavBar>()),
      m_pTracker(std::make_unique<CMouseTracker>()) {
    // The install folder as this machine names it (the registry may hold it
    // the Windows way): the file dialogs start in its folders.
    CMSStrings::GetInstallPath(m_strInstallPath);
    m_strInstallPath = zx::mapPath(m_strInstallPath);
    m_pPeaks->EnableShowFullYData(m_bFixedIntensity);
    m_pPeaks->EnableTraceFill(m_bFilledTraces);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    EnableToolTips(true);
    m_ResizeEnd.setSingleShot(true);
    QObject::connect(&m_ResizeEnd, &QTimer::timeout, this, [this] { OnExitSizeMove(); });
    m_pNavBar->OnChangedState([this](int16_t) { OnNavBarChangedState(); });
    RegisterCommands();
}

CVelorinView::~CVelorinView() {
    OnDestroy();
    if (m_pDoc) m_pDoc->RemoveView(this);
    // The panes go before the window that holds them.
    m_pNavBar.reset();
    m_pTray.reset();
    m_pExtraList.reset();
    m_pPeakList.reset();
    if (m_pStatusDlg) m_pStatusDlg->DestroyWindow();
}

bool CVelorinView::Create(CVelorinDoc* doc) {
    if (!doc) return false;
    m_pDoc = doc;
    doc->AddView(this);
    return true;
}

CMainFrame* CVelorinView::GetMainFrame() const { return dynamic_cast<CMainFrame*>(window()); }

void CVelorinView::OnDestroy() {
    if (CVelorinApp* app = TheVelorinApp(); app && app->GetPollView() == this) app->SetPollView(nullptr);
}

// ---- set-up and layout ------------------------------------------------------------------

void CVelorinView::CreatePeakListWindow() {
    if (m_pPeakList->HasWindow()) return;
    m_pPeakList->Create(kGridStyle | CListDisplay::WS_VISIBLE, kInitialPaneRect, this, kPeakListId);
}

void CVelorinView::CreateExtraListWindow() {
    if (m_pExtraList->HasWindow()) return;
    m_pExtraList->Create(kGridStyle, kInitialPaneRect, this, kExtraListId);
    m_pExtraList->setVisible(false);  // shown through the navigation bar
}

void CVelorinView::OnInitialUpdate() {
    if (!m_pDoc) return;
    m_pDoc->SetTitle(CurrentTuneFile());
    m_pPeaks->Initialise(m_pDoc);
    m_pPeakList->Initialise(m_pDoc);
    CreatePeakListWindow();
    OnMethodChanged();
    if (!m_pStatusDlg) {
        auto* dlg = new CInstStatusDlg();
        dlg->Initialise(m_pDoc);
        dlg->Create(nullptr);
        m_pStatusDlg = dlg;
    } else {
        m_pStatusDlg->Initialise(m_pDoc);
    }
    m_pTray->Create(this, m_pDoc);
    m_pTracker->SetShape(CMouseTracker::eHorizontalRange);
    m_pTracker->SetGrid(1);
    m_pTracker->SetEndpointLineLen(5);
    m_pTracker->SetHandleSize(0);
    m_pTracker->SetAxes(m_pPeaks.get());
    if (!m_pNavBar->GetSafeHwnd() && m_pNavBar->Create("ExtraParamList", kInitialPaneRect, this, kNavBarId)) {
        m_pNavBar->CreateNavBar("Show Per Method Parameters", true, "Hide Per Method Parameters", false, true);
        m_pNavBar->SetBackColor(kNavBarColour);
    }
    LayoutPanes();
    if (CMainFrame* frame = GetMainFrame()) frame->PostCreate();
    if (CVelorinApp* app = TheVelorinApp()) app->SetPollView(this);
}

Rect CVelorinView::InnerRect() const {
    Rect r = GetClientRect();
    r.deflate(4);
    return r;
}

int CVelorinView::HeaderHeight() const {
    const Bitmap b = loadBitmap(kVelorinFrameResources, TuneInstrumentId() == 0 ? IDB_HEADER_LC : IDB_HEADER_GC);
    return b.isNull() ? 0 : b.height();
}

void CVelorinView::LayoutPanes() {
    const Rect r = InnerRect();
    const int w = r.width(), h = r.height();
    const int y = r.top + HeaderHeight() + 4;
    const int d = h * 2 / 3 - 4;
    if (m_pExtraList->HasWindow()) {
        const int l = w * 2 / 5 - 2 - 24;
        m_pExtraList->setGeometry(r.right - l, y, l, d - y);
        if (m_pExtraList->isVisible()) m_pExtraList->update();
    }
    m_pTracker->SetLimitRect(r);
    PlaceNavBar();
    if (m_pPeakList->HasWindow()) {
        const Bitmap sep = loadBitmap(kVelorinFrameResources, IDB_PANE_SEPARATOR);
        const int top = d + 4 + (sep.isNull() ? 0 : sep.height()) + 4;
        m_pPeakList->setGeometry(r.left, top, w - 2, h / 3 - 4);
        m_pPeakList->update();
    }
}

Rect CVelorinView::NavBarRect() const {
    const Rect r = InnerRect();
    const int w = r.width(), h = r.height();
    const int y = r.top + HeaderHeight() + 4;
    const int bottom = h * 2 / 3 - 4;
    const bool extraShown = m_pExtraList->HasWindow() && m_pExtraList->isVisible();
    const int x = extraShown ? r.right + 2 - w * 2 / 5 : r.right - kNavBarWidth;
    return Rect{x, y, x + kNavBarWidth, bottom};
}

void CVelorinView::PlaceNavBar() {
    QWidget* nav = m_pNavBar->GetSafeHwnd();
    if (!nav) return;
    const Rect n = NavBarRect();
    const QRect want(n.left, n.top, n.width(), n.height());
    if (nav->geometry() != want) nav->setGeometry(want);
}

Rect CVelorinView::PlotRect() const {
    // The plots fill the upper area left of the navigation bar's strip.
    const Rect r = InnerRect();
    const Rect nav = NavBarRect();
    return Rect{r.left, nav.top, nav.left - 2, nav.bottom};
}

void CVelorinView::OnSize(UINT, int, int) {
    LayoutPanes();
    OnEnterSizeMove();
    m_ResizeEnd.start(kResizeSettleMs);
}

void CVelorinView::OnEnterSizeMove() { m_bResizing = true; }

void CVelorinView::OnExitSizeMove() {
    m_bResizing = false;
    update();
}

// ---- painting -------------------------------------------------------------------------------

bool CVelorinView::OnEraseBkgnd(DC&) { return true; }

void CVelorinView::OnPaint(DC& paintDc) {
    CDblBufferDC buffer(&paintDc, nullptr, false);
    DC* dc = buffer.GetDC() ? buffer.GetDC() : &paintDc;
    const Rect client = GetClientRect();
    dc->fillSolidRect(client, sysColor(SysColor::Window));
    const Rect r = InnerRect();

    // 1. The header band.
    const Bitmap picture = loadBitmap(kVelorinFrameResources, TuneInstrumentId() == 0 ? IDB_HEADER_LC : IDB_HEADER_GC);
    const Bitmap background = loadBitmap(kVelorinFrameResources, IDB_HEADER_BACKGROUND);
    const int band = picture.isNull() ? 0 : picture.height();
    if (!background.isNull() && band > 0)
        dc->stretchBitmap(background, Rect{r.left, r.top, r.right, r.top + band},
                          Rect{0, 0, background.width(), background.height()});
    if (!picture.isNull()) dc->drawBitmap(picture, r.left, r.top);

    // 2. The navigation bar's strip and the plots, unless the window is
    // being moved or sized.
    if (!m_bResizing) {
        PlaceNavBar();
        m_pPeaks->Draw(dc, PlotRect());
    }

    // 3. The separator under the upper panes.
    const Bitmap line = loadBitmap(kVelorinFrameResources, IDB_SEPARATOR_LINE);
    if (!line.isNull()) {
        const int y = r.height() * 2 / 3 - 4 + 15;
        dc->stretchBitmap(line, Rect{r.left, y, r.right, y + line.height()}, Rect{0, 0, line.width(), line.height()});
    }
    buffer.Release();
}

// ---- the poll and the fan-out ---------------------------------------------------------------

bool CVelorinView::PollUploadedScanEvents() {
    if (m_bPrinting || !m_pDoc) return false;
    IMSIOHelper& link = MSIOHelper();
    if (!link.IsConnected() && !m_bServerUnavailable) return false;
    // A server that does not answer is not asked: the link watches it, and
    // the displays keep what they show until it answers again.
    if (link.ServerSilentForMs() > 0) return false;
    if (m_bServerUnavailable) {
        // After the server stopped answering, the uploads are asked for
        // again (and their failure reported) only once it answers again:
        // the old connection, or a new one to a server started again.
        try {
            link.GetInstrumentIdentifiedFlag();
            m_bServerUnavailable = false;
        } catch (const zx::com::ComError&) {
            if (!Reconnect()) return false;
        }
    }
    int64_t fetched = -1;
    bool received = false;
    CMSIOControlBlock block;
    uint32_t index = 0;
    CMSIOScanEvent event;
    m_LastBatch.clear();
    // The uploads are fetched as GetNextUploadDirtyScanEvent does, its box
    // shown here: a batch that ends on a failure marks the server gone at
    // once, so its loss is told once, even after scans of the same batch.
    bool lost = false;
    auto next = [&] {
        try {
            return link.FetchNextUploadDirtyScanEvent(index, event);
        } catch (const zx::com::ComError& e) {
            // Not answering is no loss: the link says it once.
            if (e.Error() == RPC_E_TIMEOUT) return false;
            lost = true;
            // A program that is ending tells nothing: its server may be
            // ending with it.
            if (!CVelorinApp::IsEnding())
                zx::prompt::messageBox(CMSIOHelper::UploadFailureText(e), "Velorin", zx::prompt::MB_OK);
            return false;
        }
    };
    // A batch takes each scan event once: one that comes again (its next
    // scan arrived while the batch was fetched) is the batch's last, and
    // what follows waits for the next poll. A server whose scans come as
    // fast as they are fetched thus never keeps this thread from its other
    // work (the jobs' messages among it).
    try {
        while (next()) {
            const bool again = std::find(m_LastBatch.begin(), m_LastBatch.end(), index) != m_LastBatch.end();
            m_LastBatch.push_back(index);
            const uint32_t cb = ToIndex(event.GetValue(SEControl));
            if (int64_t(cb) != fetched) {
                fetched = cb;
                try {
                    CMSIOControlBlock fresh;
                    if (link.GetControlBlock(cb, fresh)) block = fresh;
                } catch (const zx::com::ComError&) {
                    // The block fetched before stays in place for the fan-out.
                }
            }
            OnScanEventData(index, event, block);
            if (m_FanOutObserver) m_FanOutObserver(index, event);
            const int mode = int(block.GetValue(MCBAcquMode));
            if (mode != m_nLastAcquMode) {
                m_nLastAcquMode = mode;
                if (CMainFrame* frame = GetMainFrame()) {
                    frame->SetAnimation(mode == 1 || mode == 2 ? IDR_ANIM_ACQUIRING : IDR_ANIM_IDLE);
                    m_bInstrumentIdentified = link.GetInstrumentIdentifiedFlag();
                    if (m_bInstrumentIdentified) frame->PlayAnimation();
                }
            }
            received = true;
            if (again) break;
        }
    } catch (const zx::com::ComError&) {
        // The server has gone: the batch ends; the next step polls again.
    }
    auto serverGone = [&] {
        if (m_bInstrumentIdentified)
            if (CMainFrame* frame = GetMainFrame()) frame->StopAnimation();
        m_bInstrumentIdentified = false;
        m_bServerUnavailable = true;
        m_dwLastReconnect = reconnectClock();
    };
    if (received && !lost && !m_bInstrumentIdentified) {
        // Scans flow again after the instrument was lost.
        try {
            m_bInstrumentIdentified = link.GetInstrumentIdentifiedFlag();
            if (m_bInstrumentIdentified)
                if (CMainFrame* frame = GetMainFrame()) frame->PlayAnimation();
        } catch (const zx::com::ComError&) {
        }
    }
    if (fetched >= 0) {
        ++m_nBatchRepaints;
        Rect plots;
        m_pPeaks->GetRect(plots);
        InvalidateRect(plots.isEmpty() ? PlotRect() : plots);
    }
    if (lost) {
        serverGone();
    } else if (!received) {
        try {
            const bool identified = link.GetInstrumentIdentifiedFlag();
            if (CMainFrame* frame = GetMainFrame()) {
                if (identified && !m_bInstrumentIdentified) frame->PlayAnimation();
                if (!identified && m_bInstrumentIdentified) frame->StopAnimation();
            }
            m_bInstrumentIdentified = identified;
        } catch (const zx::com::ComError& e) {
            if (e.Error() != RPC_E_TIMEOUT) serverGone();
        }
    }
    // No instrument answers (or no server): the lamp no longer shows its
    // last read-back.
    if (!m_bInstrumentIdentified && (lost || !received))
        if (CMainFrame* frame = GetMainFrame())
            if (CAnimToolBar* bar = frame->GetAnimToolBar(); bar && bar->GetReadback())
                bar->GetReadback()->OnInstrumentLost();
    return received;
}

// The program's clock (a test may give it its own).
DWORD CVelorinView::reconnectClock() {
    const CVelorinApp* app = TheVelorinApp();
    return app ? app->Now() : zx::msg::tickCount();
}

bool CVelorinView::Reconnect() {
    const DWORD now = reconnectClock();
    if (now - m_dwLastReconnect < kReconnectIntervalMs) return false;
    m_dwLastReconnect = now;
    IMSIOHelper& link = MSIOHelper();
    if (!link.Reconnect()) return false;
    m_bServerUnavailable = false;
    // The new server's method and lists.
    try {
        ReinitAndUpdateLists();
    } catch (const zx::com::ComError&) {
    }
    return true;
}

void CVelorinView::OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    m_pPeakList->OnScanEventData(index, event, block);
    m_pExtraList->OnScanEventData(index, event, block);
    m_pPeaks->OnScanEventData(index, event, block);
    m_pTray->OnScanEventData(index, event, block);
    if (m_pStatusDlg) m_pStatusDlg->OnScanEventData(index, event, block);
    if (CMainFrame* frame = GetMainFrame()) frame->OnScanEventData(index, event, block);
}

// ---- the registered messages ------------------------------------------------------------------

void CVelorinView::LockDisplay(bool lock) {
    m_bDisplayLocked = lock;
    ApplyInputLock();
    if (!lock && m_pDoc) {
        m_pDoc->SetTitle(CurrentTuneFile());
        if (CMainFrame* frame = GetMainFrame()) frame->RetitleFromDocument();
    }
}

void CVelorinView::SetHolder(autotune::Holder holder) {
    const bool locked = autotune::KeepsOperatorOut(holder);
    if (locked == m_bHeldLocked) return;
    m_bHeldLocked = locked;
    ApplyInputLock();
}

void CVelorinView::ApplyInputLock() {
    const bool lock = m_bDisplayLocked || m_bHeldLocked;
    if (m_pPeakList->HasWindow()) m_pPeakList->LockInput(lock);
    if (m_pExtraList->HasWindow()) m_pExtraList->DisableInput(lock);
}

bool CVelorinView::SetAutoIntensityRanging(bool on) {
    const bool previous = !m_bFixedIntensity;
    m_bFixedIntensity = !on;
    m_pPeaks->EnableShowFullYData(m_bFixedIntensity);
    update();
    return previous;
}

void CVelorinView::OnMethodChanged() {
    if (!m_pDoc) return;
    m_pExtraList->Initialise(m_pDoc, 6);
    CreateExtraListWindow();
}

void CVelorinView::ReinitAndUpdateLists() {
    if (!m_pDoc) return;
    m_pPeakList->Initialise(m_pDoc);
    CreatePeakListWindow();
    OnMethodChanged();
    UpdateCurrentScanEvent();
}

void CVelorinView::UpdateCurrentScanEvent() {
    if (!m_pDoc) return;
    IMSIOHelper& link = MSIOHelper();
    const uint32_t index = m_pDoc->GetCurrentScanEvent();
    try {
        CMSIOScanEvent event;
        if (!link.GetScanEvent(index, event)) return;
        const uint32_t cb = ToIndex(event.GetValue(SEControl));
        CMSIOControlBlock block;
        link.GetControlBlock(cb, block);
        OnScanEventData(index, event, block);
    } catch (const zx::com::ComError&) {
        // The server has gone: the displays keep what they show.
    }
}

void CVelorinView::OnNavBarChangedState() {
    if (!m_pExtraList->HasWindow()) return;
    const bool show = !m_pExtraList->isVisible();
    m_pExtraList->setVisible(show);
    PlaceNavBar();
    update();
    if (show) m_pExtraList->setFocus();
}

// ---- mouse ---------------------------------------------------------------------------------

int CVelorinView::PlotAt(Point p, double* mass, double* intensity) const {
    double x = 0, y = 0;
    int xi = -1, yi = -1;
    if (m_pPeaks->GetXAxisCount() <= 0 || !m_pPeaks->GetPointInfo(p, x, y, &xi, &yi) || xi < 0) return -1;
    // Only a point inside the plot's data area counts.
    Rect data;
    m_pPeaks->GetDataRect(xi, 0, data);
    if (!data.contains(p)) return -1;
    if (mass) *mass = x;
    if (intensity) *intensity = y;
    return xi;
}

void CVelorinView::ShowPaneText(const std::string& text) {
    if (CMainFrame* frame = GetMainFrame()) frame->SetMessageText(text);
}

void CVelorinView::OnMouseMove(UINT, Point p) { ShowReadOut(p); }

void CVelorinView::ShowReadOut(Point p) {
    double mass = 0, intensity = 0;
    const int plot = PlotAt(p, &mass, &intensity);
    if (plot < 0) {
        ShowPaneText(zx::loadString(kVelorinFrameResources, IDS_IDLE_MESSAGE));
        return;
    }
    ShowPaneText(PointInfoText(mass, intensity, m_bFixedIntensity, m_pPeaks->IsZoomed(plot)));
}

std::string CVelorinView::PointInfoText(double mass, double intensity, bool fixedIntensity, bool zoomed) {
    std::string text = fixedIntensity ? zx::cformat("Mass : %.4lf, Intensity : %.2e", mass, intensity)
                                      : zx::cformat("Mass : %.4lf, Intensity %% : %.2lf", mass, intensity);
    if (zoomed) text += "; Zoomed (Double-click to restore)";
    return text;
}

void CVelorinView::OnLButtonDown(UINT, Point p) {
    const int plot = PlotAt(p);
    if (plot < 0) return;
    Rect data;
    m_pPeaks->GetDataRect(plot, 0, data);
    m_pTracker->SetLimitRect(data);
    m_pTracker->SetStartEnd(p, p);
    // Each press starts with no shape: the drag gives it one (a range once
    // it is more than a few pixels wide), so a click alone never zooms to
    // the width of a pixel.
    m_pTracker->SetShape(CMouseTracker::eNone);
    const bool dragged = m_pTracker->Range(this, p);
    m_pTracker->SetLimitRect(InnerRect());
    if (!dragged) return;
    const auto shape = m_pTracker->GetShape();
    if (shape != CMouseTracker::eRectangle && shape != CMouseTracker::eHorizontalRange) return;
    Point a, b;
    m_pTracker->GetStartEnd(a, b);
    double lo = 0, hi = 0, y = 0;
    int xi = -1, yi = -1;
    if (!m_pPeaks->GetPointInfo(a, lo, y, &xi, &yi) || !m_pPeaks->GetPointInfo(b, hi, y, &xi, &yi)) return;
    if (m_pPeaks->SetXExtents(plot, std::min(lo, hi), std::max(lo, hi))) update();
    ShowReadOut(b);
}

void CVelorinView::OnLButtonDblClk(UINT, Point p) {
    const int plot = PlotAt(p);
    if (plot >= 0 && m_pPeaks->ResetZoom(plot)) update();
    ShowReadOut(p);  // the read-out no longer says "Zoomed"
}

bool CVelorinView::OnToolTipNeedText(int ctrlId, std::string& text) {
    const QPoint at = mapFromGlobal(QCursor::pos());
    if (ctrlId == int(kPeakListId) && m_pPeakList->HasWindow()) {
        text = m_pPeakList->HandleOnToolTipNeedText(Point{at.x() - m_pPeakList->x(), at.y() - m_pPeakList->y()});
        return !text.empty();
    }
    if (ctrlId == int(kExtraListId) && m_pExtraList->HasWindow()) {
        text = m_pExtraList->HandleOnToolTipNeedText(Point{at.x() - m_pExtraList->x(), at.y() - m_pExtraList->y()});
        return !text.empty();
    }
    if (ctrlId == 0) return false;
    text = zx::loadString(kVelorinFrameResources, UINT(ctrlId));
    if (text.empty()) text = zx::loadString(kVelorinResources, UINT(ctrlId));
    return !text.empty();
}

void CVelorinView::focusInEvent(QFocusEvent* e) {
    Wnd::focusInEvent(e);
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o); w && w->isVisible() && w->focusPolicy() != Qt::NoFocus) {
            w->setFocus();
            return;
        }
}

// ---- messages --------------------------------------------------------------------------------

LRESULT CVelorinView::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_COMMAND) {
        if (CMainFrame* frame = GetMainFrame()) return frame->RouteCommand(UINT(w & 0xFFFF)) ? 0 : 1;
        return OnCmdMsg(UINT(w & 0xFFFF)) ? 0 : 1;
    }
    if (msg == WM_INITMENUPOPUP) {
        OnInitMenuPopup(reinterpret_cast<Menu*>(w));
        return 0;
    }
    if (msg == WM_TUNETRAY_NOTIFICATION()) return m_pTray->OnNotify(w, l);
    return Wnd::WindowProc(msg, w, l);
}

namespace {
// While a box or dialog of the program is up, or a tune file's work waits
// for its disk, the window's content takes no input, and of its commands
// only the exit runs (from the menus a box leaves open, or the tray's).
bool OnlyTheExitRuns() { return diskwait::Waiting() || zx::gui::boxInFront() != nullptr; }
// What the window still does then: the exit, and the status bar's panes.
bool RunsUnderABox(UINT id) {
    return id == ID_APP_EXIT || id == ID_TRAY_EXIT || id == ID_SEPARATOR || id == ID_INDICATOR_SPEED ||
           id == zx::gui::ID_INDICATOR_CAPS || id == zx::gui::ID_INDICATOR_NUM;
}
}  // namespace

bool CVelorinView::OnUpdateCmdUI(CmdUI& ui) {
    WindowUpkeepScope upkeep;
    if (OnlyTheExitRuns() && !RunsUnderABox(ui.id)) {
        ui.Enable(false);
        return true;
    }
    if (!CommandTarget::OnUpdateCmdUI(ui)) return false;
    if (const autotune::Holder holder = WhoHolds();
        IsInstrumentCommand(ui.id) && autotune::KeepsOperatorOut(holder) && !StopsOwnAcquisition(ui.id, holder))
        ui.Enable(false);
    return true;
}

bool CVelorinView::StopsOwnAcquisition(UINT id, autotune::Holder holder) const {
    if (id != ID_STOP_ACQUIRING || holder != autotune::Holder::HostSession) return false;
    double mode = 0;
    try {
        MSIOHelper().GetControlBlockValue(0, MCBAcquMode, mode);
    } catch (const zx::com::ComError&) {
        return false;
    }
    return int(mode) == MSIO_ACQU_TUNEFILE;
}

bool CVelorinView::OnCmdMsg(UINT id) {
    if (OnlyTheExitRuns() && !RunsUnderABox(id)) return true;  // taken, without effect
    // Hardware Reset refuses in a box of its own (OnHardwareReset); the
    // operator's stop of their own acquisition is never refused here.
    if (IsInstrumentCommand(id) && id != ID_HARDWARE_RESET && id != ID_HARDWARE_RESET_KEY && HasCommand(id) &&
        !(id == ID_STOP_ACQUIRING && StopsOwnAcquisition(id, WhoHoldsNow())) && KeptOut())
        return true;  // taken, without effect
    return CommandTarget::OnCmdMsg(id);
}

void CVelorinView::OnInitMenuPopup(Menu* menu) {
    if (!menu) return;
    bool plain = false;
    for (const Menu::Item& it : menu->Items())
        if (!it.popup && !(it.flags & MF_SEPARATOR)) plain = true;
    if (!plain) return;
    const bool onlyTheExit = OnlyTheExitRuns();
    for (const Menu::Item& it : menu->Items()) {
        if (it.popup || (it.flags & MF_SEPARATOR)) continue;
        // Under a box, or while a tune file waits for its disk, the exit
        // alone is offered (the tray's menu opens then too).
        if (onlyTheExit && !RunsUnderABox(it.id)) {
            menu->EnableMenuItem(it.id, MF_BYCOMMAND | MF_GRAYED);
            continue;
        }
        // An item the view has no update rule for keeps the state the menu
        // gave it (the tray grays the wizard's item by the source mode).
        if (!HasUpdateHandler(it.id)) continue;
        CmdUI ui;
        ui.id = it.id;
        if (!OnUpdateCmdUI(ui)) ui.enabled = false;
        menu->EnableMenuItem(it.id, MF_BYCOMMAND | (ui.enabled ? MF_ENABLED : MF_GRAYED));
        menu->CheckMenuItem(it.id, MF_BYCOMMAND | (ui.check ? MF_CHECKED : MF_UNCHECKED));
        if (ui.hasText) menu->ModifyMenuText(it.id, MF_BYCOMMAND, ui.text);
    }
}
