/*
 * Hosts an ActiveX-style control inside a Qt parent and talks to it only through late-bound
 * IDispatch calls. Create must succeed before the other calls have effect: without a control,
 * Invoke returns E_POINTER and nothing reaches the screen. Outgoing calls pack their arguments
 * into VARIANTs and pass through CNavBar::Invoke. Events come back the other way, from the
 * connection point to Sink::Invoke and on to the handler held in m_OnChanged. Destroy undoes the
 * connection before it lets the control go.
 */
#include "velorin/shell/NavBar.h"

#include <atomic>

#include "corekit/MSStrings.h"
#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/server.h"
#include "platform/com/variant.h"
#include "platform/gui/control.h"
#include "platform/gui/window.h"

namespace {

// Registers the controls module found beside the program (once a process).
bool RegisterControlsModule() {
    // The static's initialiser runs once, so a failure is remembered too: later calls return false
    // without trying again.
    static const bool registered = [] {
        const std::string path = zx::com::moduleFilePath("Widgetryctl.dll");
        if (path.empty()) return false;
        const HRESULT hr = zx::com::registerModule("Widgetryctl.dll");
        if (FAILED(hr))
            CMSStrings::WriteLog(0, "Tune: the controls module %s cannot be registered (0x%08X)", path.c_str(),
                                 unsigned(hr));
        return SUCCEEDED(hr);
    }();
    return registered;
}

}  // namespace

// Reference-counted receiver of the control's events. The count starts at 1 for CNavBar's own
// reference; the connection point holds its own, so the sink can outlive the CNavBar that made it.
struct CNavBar::Sink final : IDispatch {
    std::atomic<ULONG> refs{1};
    GUID events{};
    std::function<void(int16_t)>* handler = nullptr;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The event interface is answered with the IDispatch pointer, because its events arrive
        // through Invoke.
        if (!ppv) return E_POINTER;
        *ppv = (riid == IUnknown::iid || riid == IDispatch::iid || riid == events) ? static_cast<IDispatch*>(this)
                                                                                  : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        // The count is kept in a local because the members are gone after the delete.
        const ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != DISPID_ChangedState || !handler || !*handler) return S_OK;
        int16_t state = 0;
        if (p && p->cArgs >= 1) {
            zx::com::Variant v;
            // rgvarg is in reverse order, so the first argument is the last element: with cArgs 1
            // that is index 0, with 3 it is index 2. An argument that is missing or cannot be
            // converted leaves the state 0.
            if (VariantChangeType(&v, &p->rgvarg[p->cArgs - 1], 0, VT_I2) == S_OK) state = v.iVal;
        }
        (*handler)(state);
        return S_OK;
    }
};

CNavBar::CNavBar() = default;

CNavBar::~CNavBar() { Destroy(); }

// Also run at the start of Create, so it must work when nothing has been made.
void CNavBar::Destroy() {
    if (m_pPoint) m_pPoint->Unadvise(m_dwCookie);
    m_pPoint = nullptr;
    if (m_pSink) {
        // Cleared before the release: a sink still referenced elsewhere then ignores events
        // instead of following a pointer into a destroyed CNavBar.
        m_pSink->handler = nullptr;
        m_pSink->Release();
        m_pSink = nullptr;
    }
    m_pControl = nullptr;  // releasing the control destroys its window
}

bool CNavBar::Create(const std::string& windowName, const zx::gui::Rect& rect, QWidget* parent, int id) {
    Destroy();
    HRESULT hr = zx::com::createInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IDispatch::iid, m_pControl.putVoid());
    // The second attempt is made only when the first failed and the module could be registered.
    if (FAILED(hr) && RegisterControlsModule())
        hr = zx::com::createInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IDispatch::iid, m_pControl.putVoid());
    if (FAILED(hr)) return false;
    zx::com::ComPtr<IWidgetControl> ctl;
    QWidget* window = nullptr;
    if (m_pControl->QueryInterface(IWidgetControl::iid, ctl.putVoid()) != S_OK ||
        ctl->CreateControlWindow(parent, &window) != S_OK || !window) {
        Destroy();
        return false;
    }
    // A QPointer, so GetSafeHwnd gives null once the control's window has been destroyed.
    m_pWindow = window;
    window->setObjectName(QString::fromStdString(windowName));
    window->setGeometry(rect.left, rect.top, rect.width(), rect.height());
    zx::gui::setControlId(window, id);
    window->show();

    m_pSink = new Sink();
    m_pSink->events = *zx::com::parseGuid(kEventIid);
    // The sink points at the member rather than copying it, so a handler set after Create is used
    // as well.
    m_pSink->handler = &m_OnChanged;
    zx::com::ComPtr<IConnectionPointContainer> cpc;
    // Failing to connect does not fail Create; the control is then shown without its events.
    if (m_pControl->QueryInterface(IConnectionPointContainer::iid, cpc.putVoid()) == S_OK &&
        cpc->FindConnectionPoint(m_pSink->events, m_pPoint.put()) == S_OK)
        m_pPoint->Advise(m_pSink, &m_dwCookie);
    return true;
}

HRESULT CNavBar::Invoke(DISPID id, WORD flags, std::vector<VARIANT>& args) {
    if (!m_pControl) return E_POINTER;
    // A property put must pass its value as an argument named DISPID_PROPERTYPUT; a method call
    // here has no named arguments.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS p{args.data(), flags == DISPATCH_PROPERTYPUT ? &named : nullptr, UINT(args.size()),
                 flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    zx::com::Variant result;
    const HRESULT hr = m_pControl->Invoke(id, GUID_NULL, 0, flags, &p, &result, nullptr, nullptr);
    // Frees what the arguments own, such as the strings CreateNavBar allocates, once the control
    // has returned.
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
}

void CNavBar::CreateNavBar(const std::string& first, bool firstLeftArrow, const std::string& second,
                           bool secondLeftArrow, bool firstVisible) {
    auto boolean = [](bool b) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        // VARIANT_TRUE is -1, not 1, so the bool is mapped rather than assigned.
        v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return v;
    };
    auto text = [](const std::string& s) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = zx::com::allocBstr(s);
        return v;
    };
    // Arguments go last first.
    std::vector<VARIANT> args{boolean(firstVisible), boolean(secondLeftArrow), text(second), boolean(firstLeftArrow),
                              text(first)};
    Invoke(DISPID_CreateNavBar, DISPATCH_METHOD, args);
}

void CNavBar::ToggleState() {
    std::vector<VARIANT> none;
    Invoke(DISPID_ToggleState, DISPATCH_METHOD, none);
}

void CNavBar::SetBackColor(zx::gui::COLORREF colour) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = LONG(colour);
    std::vector<VARIANT> args{v};
    Invoke(DISPID_BackColor, DISPATCH_PROPERTYPUT, args);
}
