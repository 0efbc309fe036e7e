/*
 * Runs the component side that controls share, while a derived class supplies the member table,
 * the window and its extra properties through virtuals. A script call enters at Invoke and is
 * dispatched through the member table; ThrowError leaves its id in pendingError_, from which
 * Invoke fills the exception record. Loading, defaulting and saving share one path, exchange,
 * where PropExchange decides per value whether to read, default or write. The window appears only
 * when a host asks for it, so property state lives in the members and is pushed to the window if
 * there is one.
 */
#include "widgetry/module/ControlBase.h"

#include <algorithm>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/gui/dc.h"
#include "widgetry/module/Module.h"
#include "widgetry/module/PropPage.h"
#include "widgetry/module/Strings.h"

namespace widgetry {

using zx::com::Variant;

// ------------------------------------------------------------ exchange

bool PropExchange::read(const char* name, VARTYPE vt, VARIANT* out) {
    if (!bag_) return false;
    zx::com::Bstr n{std::string_view(name)};
    VariantInit(out);
    // The preset type tells the bag which type is wanted. A bag may still deliver another one, so
    // the type is checked again at the end and a mismatch counts as a missing value.
    out->vt = vt;
    if (FAILED(bag_->Read(n.get(), out, nullptr))) {
        VariantInit(out);
        return false;
    }
    return out->vt == vt;
}

void PropExchange::write(const char* name, VARIANT* v) {
    if (!bag_) return;
    zx::com::Bstr n{std::string_view(name)};
    HRESULT hr = bag_->Write(n.get(), v);
    // A failure is remembered but does not stop the exchange: later values are still written, and
    // a later success does not clear it. With several failures, result() reports the last.
    if (FAILED(hr)) hr_ = hr;
}

void PropExchange::Short(const char* name, int16_t& v, int16_t def) {
    Variant x;
    if (loading_) {
        v = read(name, VT_I2, &x) ? x.iVal : def;
        return;
    }
    x.vt = VT_I2;
    x.iVal = v;
    write(name, &x);
}

void PropExchange::Long(const char* name, LONG& v, LONG def) {
    Variant x;
    if (loading_) {
        v = read(name, VT_I4, &x) ? x.lVal : def;
        return;
    }
    x.vt = VT_I4;
    x.lVal = v;
    write(name, &x);
}

void PropExchange::Bool(const char* name, bool& v, bool def) {
    Variant x;
    if (loading_) {
        v = read(name, VT_BOOL, &x) ? x.boolVal != 0 : def;
        return;
    }
    x.vt = VT_BOOL;
    // Automation's true is -1, not 1, so the bool is converted explicitly. Loading accepts any
    // non-zero value as true.
    x.boolVal = v ? VARIANT_TRUE : 0;
    write(name, &x);
}

void PropExchange::String(const char* name, std::string& v, const std::string& def) {
    Variant x;
    if (loading_) {
        v = read(name, VT_BSTR, &x) ? zx::com::bstrToUtf8(x.bstrVal) : def;
        return;
    }
    x.vt = VT_BSTR;
    x.bstrVal = zx::com::allocBstr(v);
    write(name, &x);
}

// ------------------------------------------------------------- control

CControlBase::CControlBase(IUnknown* outer, zx::com::ModuleLock* module, const CLSID& clsid, const IID& dispIid,
                           const IID& eventIid, bool safeForScripting)
    : ComObjectBase(outer, module),
      clsid_(clsid),
      dispIid_(dispIid),
      safe_(safeForScripting),
      events_(this, eventIid) {}

CControlBase::~CControlBase() {
    // The QPointer is already null if a parent widget destroyed the window first, so this cannot
    // delete it twice.
    delete window_.data();
}

void CControlBase::finalRelease() {
    events_.clear();
}

void* CControlBase::findInterface(REFIID riid) {
    // Each cast selects the base subobject whose vtable belongs to the requested interface.
    // Returning plain this as void* would give callers the wrong vtable for most of them.
    if (riid == IDispatch::iid || riid == dispIid_) return static_cast<IDispatch*>(this);
    if (riid == IConnectionPointContainer::iid) return static_cast<IConnectionPointContainer*>(this);
    if (riid == IPersistPropertyBag::iid || riid == IPersist::iid) return static_cast<IPersistPropertyBag*>(this);
    if (riid == IWidgetControl::iid) return static_cast<IWidgetControl*>(this);
    if (riid == ISpecifyPropertyPages::iid) return static_cast<ISpecifyPropertyPages*>(this);
    if (riid == IProvideClassInfo::iid) return static_cast<IProvideClassInfo*>(this);
    // A control constructed with safeForScripting false does not expose the interface at all, so
    // hosts cannot negotiate these options with it.
    if (safe_ && riid == IObjectSafety::iid) return static_cast<IObjectSafety*>(this);
    return nullptr;
}

HRESULT CControlBase::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

namespace {

// A type of the registered WIDGETRYLib 1.0, in the caller's locale.
HRESULT registeredType(REFGUID guid, LCID lcid, ITypeInfo** info) {
    zx::com::ComPtr<ITypeLib> lib;
    // The version 1.0 must agree with kTypeLib in Module.cc, or the lookup misses the library that
    // registration entered.
    const HRESULT hr = LoadRegTypeLib(LIBID_WIDGETRYLib, 1, 0, lcid, lib.put());
    return FAILED(hr) ? hr : lib->GetTypeInfoOfGuid(guid, info);
}

}  // namespace

HRESULT CControlBase::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return registeredType(dispIid_, lcid, info);
}

HRESULT CControlBase::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    return registeredType(clsid_, 0, info);
}

HRESULT CControlBase::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    return zx::com::dispGetIDsOfNames(Members(), names, count, ids);
}

HRESULT CControlBase::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* excep, UINT* argErr) {
    // Cleared before the call so that an id left by a ThrowError outside Invoke is not attributed
    // to this member.
    pendingError_ = 0;
    const HRESULT hr = zx::com::dispInvoke(Members(), DispatchObject(), id, flags, params, result, excep, argErr);
    // The control's own errors carry their string id as the exception code.
    if (hr == DISP_E_EXCEPTION && excep && pendingError_) {
        excep->wCode = static_cast<WORD>(pendingError_);
        // An EXCEPINFO carries its error in either wCode or scode, and the unused one must be
        // zero.
        excep->scode = 0;
    }
    pendingError_ = 0;
    return hr;
}

HRESULT CControlBase::ThrowError(UINT id) {
    // Zero means no pending error, so ids must be non-zero, and they must fit 16 bits to survive
    // the cast in Invoke. The HRESULT built from id 380 (0x17C) is 0x800A017C.
    pendingError_ = id;
    return zx::com::reportError(dispIid_, "", LoadString(id), CustomCtlError(id));
}

HRESULT CControlBase::EnumConnectionPoints(IEnumConnectionPoints** e) {
    return zx::com::enumConnectionPoints(events_, e);
}

HRESULT CControlBase::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    return zx::com::findConnectionPoint(events_, riid, point);
}

// Safe for untrusted callers on the dispatch interface and for untrusted
// data on the persistence interfaces, and nothing else.
HRESULT CControlBase::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled) return E_POINTER;
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    *enabled = 0;
    void* itf = nullptr;
    // The query only tests whether the object, seen through its outer unknown, has the interface.
    // The reference it adds is given back at once.
    if (FAILED(outerQueryInterface(riid, &itf))) return E_NOINTERFACE;
    static_cast<IUnknown*>(itf)->Release();
    if (riid == IDispatch::iid) {
        *enabled = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
        return S_OK;
    }
    if (riid == IPersistPropertyBag::iid || riid == IID_IPersistStreamInit || riid == IID_IPersistStorage ||
        riid == IID_IPersistMemory) {
        *enabled = INTERFACESAFE_FOR_UNTRUSTED_DATA;
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CControlBase::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
    // A request that asks for nothing succeeds even for an interface the object lacks.
    if (mask == 0 && enabled == 0) return S_OK;
    void* itf = nullptr;
    if (FAILED(outerQueryInterface(riid, &itf))) return E_FAIL;
    static_cast<IUnknown*>(itf)->Release();
    // Nothing is stored, as the options are fixed per interface; the call only confirms them. For
    // IDispatch, mask and enabled must both be exactly the caller flag: adding the data flag to
    // either gives E_FAIL.
    if (riid == IDispatch::iid)
        return mask == INTERFACESAFE_FOR_UNTRUSTED_CALLER && enabled == INTERFACESAFE_FOR_UNTRUSTED_CALLER ? S_OK : E_FAIL;
    if (riid == IPersistPropertyBag::iid || riid == IID_IPersistStreamInit || riid == IID_IPersistStorage ||
        riid == IID_IPersistMemory)
        return mask == INTERFACESAFE_FOR_UNTRUSTED_DATA && enabled == INTERFACESAFE_FOR_UNTRUSTED_DATA ? S_OK : E_FAIL;
    return E_FAIL;
}

HRESULT CControlBase::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
}

// The order of the exchange is stock properties, then the derived class's own, then the loaded
// hook. Only writes can set an error, so loading returns S_OK even when values were missing and
// took their defaults.
HRESULT CControlBase::exchange(IPropertyBag* bag, bool loading) {
    PropExchange px(bag, loading);
    px.Long("BackColor", backColor_, LONG(0x80000005));
    px.Bool("Enabled", enabled_, true);
    DoPropExchange(px);
    if (loading) {
        OnPropertiesLoaded();
        // Cleared after OnPropertiesLoaded, so that setters called from that hook do not leave a
        // freshly loaded control marked as modified.
        modified_ = false;
        InvalidateControl();
    }
    return px.result();
}

HRESULT CControlBase::InitNew() {
    // With no bag, read fails for each value, which gives a new control its defaults through the
    // same code as Load.
    return exchange(nullptr, true);
}

HRESULT CControlBase::Load(IPropertyBag* bag, IErrorLog*) {
    if (!bag) return E_POINTER;
    return exchange(bag, true);
}

HRESULT CControlBase::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
    if (!bag) return E_POINTER;
    HRESULT hr = exchange(bag, false);
    // The modified flag survives a failed save, so the host can still see that there is something
    // to store. The last parameter is ignored, because the properties are written in full
    // regardless.
    if (SUCCEEDED(hr) && clearDirty) modified_ = false;
    return hr;
}

HRESULT CControlBase::CreateControlWindow(QWidget* parent, QWidget** window) {
    if (!window) return E_POINTER;
    *window = nullptr;
    // The window is built once and handed out again on later calls. If its parent destroyed it
    // meanwhile, the QPointer is null and a new one is built.
    if (!window_) {
        QWidget* w = OnCreateWindow(parent);
        if (!w) return E_FAIL;
        window_ = w;
        // Enabled may have been set or loaded before a window existed, so the stored state is
        // applied here.
        w->setEnabled(enabled_);
    } else if (window_->parentWidget() != parent) {
        // Qt hides a widget when its parent changes, so the window has to be shown again
        // afterwards.
        window_->setParent(parent);
    }
    *window = window_.data();
    return S_OK;
}

HRESULT CControlBase::GetControlWindow(QWidget** window) {
    if (!window) return E_POINTER;
    *window = window_.data();
    // S_FALSE passes SUCCEEDED, so a caller must check the pointer and not only the result.
    return *window ? S_OK : S_FALSE;
}

HRESULT CControlBase::SetUserMode(BOOL run) {
    userMode_ = run != 0;
    InvalidateControl();
    return S_OK;
}

HRESULT CControlBase::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = nullptr;
    const CLSID* page = PropertyPageOf(clsid_);
    if (!page) return S_OK;
    // The array is task memory that the caller frees. The count is set last, so a failed
    // allocation leaves a consistent empty list.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->pElems[0] = *page;
    pages->cElems = 1;
    return S_OK;
}

HRESULT CControlBase::get_BackColor(LONG* v) {
    *v = backColor_;
    return S_OK;
}

HRESULT CControlBase::put_BackColor(LONG v) {
    // The raw OLE colour is kept, so a system colour stays symbolic when read back or saved and is
    // resolved only in BackColor().
    backColor_ = v;
    SetModifiedFlag();
    InvalidateControl();
    return S_OK;
}

HRESULT CControlBase::get_Enabled(LONG* v) {
    *v = enabled_ ? 1 : 0;
    return S_OK;
}

HRESULT CControlBase::put_Enabled(LONG v) {
    enabled_ = v != 0;
    if (window_) window_->setEnabled(enabled_);
    SetModifiedFlag();
    return S_OK;
}

HRESULT CControlBase::Refresh() {
    // Paints immediately, whereas InvalidateControl only schedules a paint that Qt can merge with
    // others.
    if (window_) window_->repaint();
    return S_OK;
}

void CControlBase::InvalidateControl() {
    if (window_) window_->update();
}

DWORD CControlBase::TranslateColor(LONG oleColor) {
    const DWORD c = static_cast<DWORD>(oleColor);
    // Only a top byte of 0x80 marks a system colour, whose index is the low byte: 0x80000005 gives
    // index 5, the window colour. Otherwise the top byte is dropped, so 0x02FF0000 becomes
    // 0x00FF0000.
    if ((c & 0xFF000000u) != 0x80000000u) return c & 0x00FFFFFFu;
    switch (c & 0xFFu) {
    case 5: return zx::gui::sysColor(zx::gui::SysColor::Window);
    case 8: return zx::gui::sysColor(zx::gui::SysColor::WindowText);
    case 15: return zx::gui::sysColor(zx::gui::SysColor::BtnFace);
    case 18: return zx::gui::sysColor(zx::gui::SysColor::BtnText);
    case 13: return zx::gui::sysColor(zx::gui::SysColor::Highlight);
    case 14: return zx::gui::sysColor(zx::gui::SysColor::HighlightText);
    case 17: return zx::gui::sysColor(zx::gui::SysColor::GrayText);
    default: return zx::gui::sysColor(zx::gui::SysColor::Window);
    }
}

void CControlBase::FireEvent(DISPID id, std::initializer_list<VARIANT> args) {
    std::vector<VARIANT> rev(args.begin(), args.end());
    // DISPPARAMS holds arguments last first, so the list {a, b} is sent as b, a.
    std::reverse(rev.begin(), rev.end());
    DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
    for (auto& sink : events_.sinks()) {
        zx::com::ComPtr<IDispatch> d;
        // A sink without IDispatch is skipped, and a sink's failure is ignored, so one sink does
        // not keep the event from the next.
        if (FAILED(sink->QueryInterface(IDispatch::iid, d.putVoid()))) continue;
        d->Invoke(id, IUnknown::iid, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
    }
    // The sinks share one argument array, so it is cleared only after the loop. The callers'
    // VARIANTs were copied bitwise, so they must not clear them as well.
    for (VARIANT& v : rev) VariantClear(&v);
}

VARIANT vShort(int16_t v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I2;
    x.iVal = v;
    return x;
}

VARIANT vBool(bool v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BOOL;
    x.boolVal = v ? VARIANT_TRUE : 0;
    return x;
}

VARIANT vDouble(double v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}

VARIANT vBstr(const std::string& v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = zx::com::allocBstr(v);
    return x;
}

}  // namespace widgetry
