/*
 * Shows the instrument server's status line in a small dialog inside a host's window and exports
 * that control as a COM class. The host asks the component object for a window, which builds the
 * control and its dialog; showing the dialog starts the first read and a timer for later ones.
 * Each read runs on a detached worker thread that posts its answer to the application's event
 * loop, where the label is changed. Dialog and worker share a reference-counted record, so either
 * may end first. The module refuses to unload while a worker is counted.
 */
#include "statlamp/ui/StatlampCtrl.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QResizeEvent>
#include <atomic>
#include <thread>

#include "corekit/MSStrings.h"
#include "platform/com/server.h"
#include "platform/gui/control.h"
#include "statlamp/StatusReader.h"

namespace statlamp {

using namespace zx::com;

namespace {
std::atomic<int> gPollsInFlight{0};
}  // namespace

int pollsInFlight() { return gPollsInFlight.load(); }

// A read under way: the worker answers through the host's event loop, and
// only while the dialog still exists (alive and dlg are touched on the
// host's thread only).
struct CStatusDlg::Poll {
    bool alive = true;
    bool running = false;
    // A single flag rather than a count, so requests made during a read merge. Ticks at 2, 4 and 6
    // s of a 7 s read lead to one more read, not three.
    bool again = false;
    CStatusDlg* dlg = nullptr;
};

CStatusDlg::CStatusDlg(QWidget* parent) : zx::gui::Dialog(parent), m_poll(std::make_shared<Poll>()) {
    m_poll->dlg = this;
    setWindowFlags(Qt::Widget);
    QFont font("MS Sans Serif");
    font.setPointSize(8);
    setFont(font);
    auto* group = new QGroupBox("Zorvexion Status", this);
    zx::gui::setControlId(group, IDC_GROUP);
    auto* text = new QLabel(kAwaiting, this);
    zx::gui::setControlId(text, IDC_STATUS);
    text->setAlignment(Qt::AlignCenter);
    resize(186 * 6 / 4, 95 * 13 / 8);
}

// The worker may outlive the dialog and holds its own reference to the record, so the destructor
// only marks it; a later answer sees the mark and leaves dlg alone.
CStatusDlg::~CStatusDlg() { m_poll->alive = false; }

bool CStatusDlg::OnInitDialog() {
    Dialog::OnInitDialog();
    static_cast<QGroupBox*>(GetDlgItem(IDC_GROUP))
        ->setTitle(QString::fromStdString(statusTitle(CMSStrings::GetInstrumentId())));
    OnSize(zx::gui::SIZE_RESTORED, width(), height());
    UpdateStatus();
    m_nTimer = SetTimer(kPollTimer, kPollMs);
    return true;
}

void CStatusDlg::UpdateStatus() {
    if (m_poll->running) {
        m_poll->again = true;  // one more read when this one ends
        return;
    }
    m_poll->running = true;
    // The lambda captures this copy and not the dialog's this pointer, which could dangle by the
    // time the server answers.
    std::shared_ptr<Poll> poll = m_poll;
    // Raised before the thread exists, so the worker is counted from its first instruction; the
    // catch below takes it back when no thread starts.
    ++gPollsInFlight;
    try {
        std::thread([poll] {
            // COM is set up per thread. readServerStatus lets go of its interface pointers before
            // it returns, so none is left when CoUninitialize runs.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            std::optional<std::string> text = readServerStatus();
            CoUninitialize();
            // Posted to the application object rather than to the dialog, which may be gone; Qt
            // runs the lambda on the application's thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [poll, text = std::move(text)] {
                    // Cleared before UpdateStatus is called below: with running still true, that
                    // call would only set again and start nothing.
                    poll->running = false;
                    if (!poll->alive) return;
                    poll->dlg->ShowStatus(text ? *text : kUnavailable);
                    if (poll->again) {
                        poll->again = false;
                        poll->dlg->UpdateStatus();
                    }
                },
                Qt::QueuedConnection);
            --gPollsInFlight;
        }).detach();
    } catch (const std::system_error&) {
        --gPollsInFlight;
        m_poll->running = false;
        ShowStatus(kUnavailable);
    }
}

void CStatusDlg::ShowStatus(const std::string& text) {
    static_cast<QLabel*>(GetDlgItem(IDC_STATUS))->setText(QString::fromStdString(text));
}

std::string CStatusDlg::StatusLine() const {
    return static_cast<QLabel*>(GetDlgItem(IDC_STATUS))->text().toStdString();
}

void CStatusDlg::OnTimer(UINT) { UpdateStatus(); }

void CStatusDlg::OnSize(UINT, int cx, int cy) {
    QWidget* group = GetDlgItem(IDC_GROUP);
    if (!group) return;
    // A 300 by 160 dialog gives a box of 280 by 140 at (10, 10) and a text of 250 by 90 at (25,
    // 35).
    group->setGeometry(10, 10, cx - 20, cy - 20);
    group->update();
    if (QWidget* text = GetDlgItem(IDC_STATUS)) {
        // The group's inside less 15 at the sides and 25 at top and bottom.
        text->setGeometry(10 + 15, 10 + 25, (cx - 20) - 30, (cy - 20) - 50);
        text->update();
    }
}

// Zeroing the id makes a second call do nothing; a read under way is not waited for.
void CStatusDlg::OnDestroy() {
    if (m_nTimer) KillTimer(m_nTimer);
    m_nTimer = 0;
}

// ---- the control ------------------------------------------------------------------------

CStatlampCtrl::CStatlampCtrl(QWidget* parent) : QWidget(parent) {}

int CStatlampCtrl::OnCreate() {
    if (m_pStatusDlg) return 0;
    m_pStatusDlg = new CStatusDlg(this);
    m_pStatusDlg->setGeometry(0, 0, width(), height());
    m_pStatusDlg->show();  // initialises it: the first read starts
    return 0;
}

void CStatlampCtrl::OnResetState() {
    if (m_pStatusDlg) m_pStatusDlg->UpdateStatus();
}

void CStatlampCtrl::AboutBox(QWidget* parent) {
    QMessageBox box(QMessageBox::NoIcon, "About Statlamp Control", "Statlamp Control, Version 1.0",
                    QMessageBox::Ok, parent);
    box.exec();
}

void CStatlampCtrl::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (m_pStatusDlg) {
        m_pStatusDlg->setGeometry(0, 0, e->size().width(), e->size().height());
        m_pStatusDlg->update();
    }
}

// ---- the component object ------------------------------------------------------------------

namespace {

struct IDStatlamp : IDispatch {
    static constexpr IID iid = DIID__DStatlamp;
    virtual HRESULT AboutBox() = 0;
    static std::span<const DispMember> dispatchMembers();
};

const DispMember kMembers[] = {dispMethod<&IDStatlamp::AboutBox>(DISPID_ABOUTBOX, "AboutBox")};
std::span<const DispMember> IDStatlamp::dispatchMembers() { return kMembers; }

class StatlampObject final : public DispatchImpl<IDStatlamp>, public IWidgetControl, public ComObjectBase {
public:
    StatlampObject(IUnknown* outer, ModuleLock* lock) : ComObjectBase(outer, lock) {}
    // The host may have deleted the parent widget, and the control with it; the QPointer is then
    // null and delete does nothing.
    ~StatlampObject() { delete m_ctrl.data(); }
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT AboutBox() override {
        CStatlampCtrl::AboutBox(m_ctrl.data());
        return S_OK;
    }

    HRESULT CreateControlWindow(QWidget* parent, QWidget** window) override {
        if (!window) return E_POINTER;
        *window = nullptr;
        if (!m_ctrl) {
            auto* ctrl = new CStatlampCtrl(parent);
            if (ctrl->OnCreate() != 0) {
                delete ctrl;
                return E_FAIL;
            }
            m_ctrl = ctrl;
        } else if (m_ctrl->parentWidget() != parent) {
            // Qt hides a widget whose parent changes, so the host has to show it again after
            // moving it.
            m_ctrl->setParent(parent);
        }
        *window = m_ctrl.data();
        return S_OK;
    }
    HRESULT GetControlWindow(QWidget** window) override {
        if (!window) return E_POINTER;
        *window = m_ctrl.data();
        // S_FALSE also passes SUCCEEDED, so a caller has to look at the pointer to learn that
        // there is no window.
        return *window ? S_OK : S_FALSE;
    }
    // The line reads the same while the host's page is designed.
    HRESULT SetUserMode(BOOL) override { return S_OK; }

protected:
    void* findInterface(REFIID riid) override {
        // The object has several bases at different addresses; each cast picks the one whose
        // vtable the caller will use, and IDispatch is answered through IDStatlamp.
        if (riid == IDStatlamp::iid || riid == IDispatch::iid) return static_cast<IDStatlamp*>(this);
        if (riid == IWidgetControl::iid) return static_cast<IWidgetControl*>(this);
        return nullptr;
    }

private:
    QPointer<CStatlampCtrl> m_ctrl;
};

HRESULT createStatlamp(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return createObject<StatlampObject>(outer, lock, riid, ppv);
}

const ClassEntry kClasses[] = {
    {&CLSID_Statlamp, "Velorin.StatusControl.1", "Velorin.StatusControl", "Velorin.StatusControl",
     "Statlamp Control", ThreadingModel::Apartment, false, &createStatlamp},
    {&CLSID_StatlampPropPage, "Velorin.StatlampPropPage.1", "Velorin.StatlampPropPage", "Velorin.StatlampPropPage",
     "Statlamp Property Page", ThreadingModel::Apartment, false, &createPlainPropPage},
};
// A control of the host's toolbox, not an insertable document object.
const ControlEntry kControls[] = {{&CLSID_Statlamp, 1, false}};
const TypeLibEntry kTypeLib{LIBID_STATLAMPLib, 1, 0, "Statlamp ActiveX Control module"};

ServerModule& serverModule() {
    static ServerModule m(kClasses, &kTypeLib, &kClasses);
    return m;
}

}  // namespace

}  // namespace statlamp

extern "C" {
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return statlamp::serverModule().getClassObject(clsid, riid, ppv);
}
HRESULT DllCanUnloadNow() {
    // A read still running is code of this module.
    if (statlamp::pollsInFlight() > 0) return S_FALSE;
    return statlamp::serverModule().canUnloadNow();
}
HRESULT DllRegisterServer() {
    const HRESULT hr = statlamp::serverModule().registerServer();
    // Control entries are written only after the classes are registered; a failure here leaves
    // them out.
    if (FAILED(hr)) return hr;
    return statlamp::serverModule().registerControls(statlamp::kControls);
}
HRESULT DllUnregisterServer() { return statlamp::serverModule().unregisterServer(); }
}
