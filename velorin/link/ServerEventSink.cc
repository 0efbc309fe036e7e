/*
 * Receives the server's event calls and passes them on to the program. Invoke picks the event by
 * its DISPID, converts the arguments it needs and posts a registered message to the owner's main
 * window, or calls the owner's setter directly. The owner, the connection point and its cookie
 * share one lock, which is dropped before a message is posted, the setter runs or the server is
 * asked to advise or unadvise. Advise starts the subscription, Unadvise ends it and Detach cuts
 * the owner off; the object deletes itself with its last reference.
 */
#include "velorin/link/ServerEventSink.h"

#include <utility>

#include "acqhost/objects/TuneProxyTypes.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "velorin/link/ServerLink.h"

using namespace zx::com;
using namespace acqhost;

namespace {

// The events by name, their DISPIDs their positions.
constexpr const char* kEventNames[] = {"LockDisplay",      "UpdateCurrentScanEvent", "ReinitAndUpdateLists",
                                       "DisableSourceSaver", "DisplayBaloonIcon",    "OnMethodChanged",
                                       "UIMessageBox",     "SetUITitle",             "PingUI"};

// The cast must name the type postText allocates, since the message layer hands the pointer back
// as a plain integer.
void freeText(LPARAM l) { delete reinterpret_cast<std::u16string*>(l); }

// Argument pos (0 = the first parameter) converted to vt; false when it is
// missing or does not convert.
bool argument(const DISPPARAMS* params, UINT pos, VARTYPE vt, Variant* out) {
    if (!params || pos >= params->cArgs || !params->rgvarg) return false;
    Variant v;
    // COM stores arguments last first: with cArgs 2, pos 0 reads rgvarg[1] and pos 1 reads
    // rgvarg[0]. The bounds check above must come first, because the unsigned index would wrap.
    if (FAILED(VariantCopyInd(&v, &params->rgvarg[params->cArgs - 1 - pos]))) return false;
    return SUCCEEDED(VariantChangeType(out, &v, 0, vt));
}

// A missing or unconvertible argument counts as false, so LockDisplay without one posts an unlock.
bool flagArgument(const DISPPARAMS* params) {
    Variant v;
    return argument(params, 0, VT_I4, &v) && v.lVal != 0;
}

}  // namespace

// Call it once per message: a second call would make a second owner of the same pointer and free
// it twice.
std::unique_ptr<std::u16string> TakeEventText(uintptr_t param) {
    return std::unique_ptr<std::u16string>(reinterpret_cast<std::u16string*>(param));
}

CServerEventSink::CServerEventSink(IMSIOHelper* owner) : m_pOwner(owner) {}

ULONG CServerEventSink::Release() {
    // Keep the result of the decrement: another thread may change the count afterwards, and no
    // member may be touched after the delete.
    const ULONG n = --m_nRefs;
    if (n == 0) delete this;
    return n;
}

HRESULT CServerEventSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The event interface is answered with the object's IDispatch.
    if (riid == IUnknown::iid || riid == IDispatch::iid || riid == kIidTuneEvent) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CServerEventSink::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CServerEventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT CServerEventSink::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        // Just the first entry is a member name; further ones name parameters, stay unknown here
        // and turn the answer into DISP_E_UNKNOWNNAME.
        const std::string name = names[i] && i == 0 ? zx::toUtf8(std::u16string_view(names[i])) : std::string();
        // The DISPID is the position plus one: LockDisplay at 0 gives 1, PingUI at 8 gives 9.
        // Reordering the table changes the ids.
        for (DISPID d = 0; d < DISPID(std::size(kEventNames)); ++d)
            if (!name.empty() && zx::equalsNoCase(name, kEventNames[d])) ids[i] = d + 1;
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CServerEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO*, UINT*) {
    if (result) VariantInit(result);
    switch (id) {
    case kEvLockDisplay:
        post(kWM_MSIO_LOCKDISPLAY, flagArgument(params) ? 1 : 0);
        return S_OK;
    case kEvUpdateCurrentScanEvent:
        post(kWM_MSIO_UPDATECURRENTSE, 0);
        return S_OK;
    case kEvReinitAndUpdateLists:
        post(kWM_MSIO_REINITANDUPDATELISTS, 0);
        return S_OK;
    case kEvDisableSourceSaver: {
        // The setter is copied under the lock and run outside it, so it may call into the sink
        // without deadlocking.
        std::function<void(bool)> setter;
        {
            std::lock_guard lock(m_Lock);
            if (m_pOwner) setter = m_pOwner->GetSourceSaverInhibitSetter();
        }
        if (setter) setter(flagArgument(params));
        return S_OK;
    }
    case kEvDisplayBaloonIcon: {
        Variant type, text;
        if (!argument(params, 0, VT_I4, &type) || !argument(params, 1, VT_BSTR, &text)) return DISP_E_TYPEMISMATCH;
        // The type is widened with its sign, so -1 is still -1 when the handler converts the
        // WPARAM back.
        postText(kWM_MSIO_TRAYBALLOONMSG, static_cast<WPARAM>(static_cast<intptr_t>(type.lVal)), &text, true);
        return S_OK;
    }
    case kEvOnMethodChanged:
        post(kWM_MSIO_METHODCHANGED, 0);
        return S_OK;
    case kEvUIMessageBox:
    case kEvSetUITitle: {
        Variant text;
        if (!argument(params, 0, VT_BSTR, &text)) return DISP_E_TYPEMISMATCH;
        if (id == kEvUIMessageBox) {
            // Holding the lock during the call keeps Detach from taking the owner away meanwhile;
            // NoteServerMessage must therefore not call back into the sink.
            std::lock_guard lock(m_Lock);
            if (m_pOwner) m_pOwner->NoteServerMessage(zx::toUtf8(bstrView(text.bstrVal)));
        }
        postText(id == kEvUIMessageBox ? kWM_MSIO_MSGBOX : kWM_MSIO_UITITLE, 0, &text, false);
        return S_OK;
    }
    case kEvPingUI:
        return S_OK;  // answering is all
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
}

void CServerEventSink::post(const char* name, WPARAM wParam) {
    zx::msg::MessageTarget* window = nullptr;
    {
        std::lock_guard lock(m_Lock);
        if (m_pOwner) window = m_pOwner->GetMainWindow();
    }
    if (window) zx::msg::postMessage(window, zx::msg::registerWindowMessage(name), wParam, 0);
}

void CServerEventSink::postText(const char* name, WPARAM type, const VARIANT* text, bool inLParam) {
    // The caller's VARIANT is cleared when Invoke returns, before the queued message is handled,
    // hence a copy.
    auto copy = std::make_unique<std::u16string>(bstrView(text->bstrVal));
    zx::msg::MessageTarget* window = nullptr;
    {
        std::lock_guard lock(m_Lock);
        if (m_pOwner) window = m_pOwner->GetMainWindow();
    }
    if (!window) return;  // the copy goes here
    const LPARAM owned = reinterpret_cast<LPARAM>(copy.release());
    // From here the message layer owns the copy: the handler takes it, or
    // the layer frees it when the message is dropped.
    zx::msg::postOwnedMessage(window, zx::msg::registerWindowMessage(name),
                              inLParam ? type : static_cast<WPARAM>(owned), owned, &freeText);
}

bool CServerEventSink::Advise(IUnknown* server) {
    if (!server) return false;
    ComPtr<IConnectionPointContainer> container;
    if (server->QueryInterface(IConnectionPointContainer::iid, container.putVoid()) != S_OK) return false;
    IConnectionPoint* point = nullptr;
    if (container->FindConnectionPoint(kIidTuneEvent, &point) != S_OK) return false;
    container.reset();
    {
        std::lock_guard lock(m_Lock);
        if (m_pConnectionPoint) m_pConnectionPoint->Release();
        // The reference from FindConnectionPoint passes to the member, so the local pointer is not
        // released here.
        m_pConnectionPoint = point;
    }
    ComPtr<IUnknown> self;
    if (QueryInterface(IUnknown::iid, self.putVoid()) != S_OK) return false;
    DWORD cookie = 0;
    // Called without the lock, because the server may call the sink back before this returns and
    // the event handlers take the same lock.
    const HRESULT hr = point->Advise(self.get(), &cookie);
    if (hr != S_OK) return false;
    std::lock_guard lock(m_Lock);
    m_dwCookie = cookie;
    return true;
}

void CServerEventSink::Unadvise() {
    // Point and cookie are taken out under the lock, so two callers cannot release the same point
    // twice. Another round follows until both are empty, which also ends a subscription stored
    // meanwhile.
    for (;;) {
        IConnectionPoint* point = nullptr;
        DWORD cookie = 0;
        {
            std::lock_guard lock(m_Lock);
            if (!m_dwCookie && !m_pConnectionPoint) return;
            point = std::exchange(m_pConnectionPoint, nullptr);
            cookie = std::exchange(m_dwCookie, 0);
        }
        // A raised error is swallowed so that the point is still released below.
        try {
            if (point && cookie) point->Unadvise(cookie);  // its answer does not matter
        } catch (...) {
        }
        if (point) point->Release();
    }
}

bool CServerEventSink::IsAdvised() const {
    std::lock_guard lock(m_Lock);
    return m_dwCookie != 0;
}

// The server's reference can keep the sink alive longer than its owner, so the owner must detach
// before it is destroyed.
void CServerEventSink::Detach() {
    std::lock_guard lock(m_Lock);
    m_pOwner = nullptr;
}
