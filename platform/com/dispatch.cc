/*
 * Both ends of late-bound calls, plus event connections. A client builds VARIANT arguments and
 * calls invokeMethod; on the object's side dispInvoke finds a table entry, wraps the parameters in
 * DispArgs and runs the member's invoker. A failing member leaves its text through reportError in
 * a thread-local slot, which dispInvoke empties before the call and moves into the EXCEPINFO
 * afterwards, so the text must be set on the calling thread. Connection points keep one reference
 * per sink under a mutex and hand out snapshots; enumerators walk a fixed list of points.
 */
#include "platform/com/dispatch.h"

#include <algorithm>
#include <atomic>

#include "platform/base/text.h"
#include "platform/com/bstr.h"

// Wiping the struct after freeing drops the old pointers, so calling this twice does not free a
// text twice.
void ClearExcepInfo(EXCEPINFO* e) {
    if (!e) return;
    SysFreeString(e->bstrSource);
    SysFreeString(e->bstrDescription);
    SysFreeString(e->bstrHelpFile);
    *e = EXCEPINFO{};
}

namespace zx::com {

Variant variantI4(LONG value) {
    Variant v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

Variant variantUnknown(IUnknown* object) {
    Variant v;
    v.vt = VT_UNKNOWN;
    v.punkVal = object;
    // The VARIANT gives up a reference when it is cleared, so it needs one besides the caller's. A
    // null object still yields VT_UNKNOWN, with a null pointer.
    if (object) object->AddRef();
    return v;
}

Variant variantR8(double value) {
    Variant v;
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

Variant variantText(std::string_view utf8) {
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = allocBstr(utf8);
    return v;
}

// args is taken by value, so reversing it leaves the caller's vector alone: {a, b, c} goes out as
// c, b, a. The DISPPARAMS points into args and is good only during the call. Since only
// DISPATCH_METHOD is passed, a dispInvoke table answers with methods and property gets, not puts.
HRESULT invokeMethod(IDispatch* object, DISPID id, std::vector<Variant> args, VARIANT* result,
                     EXCEPINFO* excep) {
    if (!object) return E_POINTER;
    std::reverse(args.begin(), args.end());
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    // Takes the return value when the caller wants none, and frees whatever it holds on leaving.
    Variant ignored;
    return object->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, result ? result : &ignored, excep,
                          nullptr);
}

namespace {
// One slot per thread, so failures on different threads do not mix; tError counts only while
// tHasError is true.
thread_local bool tHasError = false;
thread_local ErrorInfo tError;
}  // namespace

void setErrorInfo(const ErrorInfo& info) {
    tError = info;
    tHasError = true;
}

void clearErrorInfo() {
    tHasError = false;
    tError = ErrorInfo{};
}

bool takeErrorInfo(ErrorInfo* info) {
    if (!tHasError) return false;
    // A null info just discards the error. The moved-from strings are reset by the clear that
    // follows.
    if (info) *info = std::move(tError);
    clearErrorInfo();
    return true;
}

HRESULT reportError(REFIID iid, std::string_view source, std::string_view description, HRESULT hr) {
    setErrorInfo(ErrorInfo{iid, std::string(source), std::string(description)});
    return hr;
}

VARIANT* DispArgs::at(UINT pos) const {
    if (!params_ || pos >= params_->cArgs || !params_->rgvarg) return nullptr;
    // rgvarg is stored last argument first: with cArgs = 3, position 0 is rgvarg[2] and position 2
    // is rgvarg[0]. The range check above keeps the subtraction from wrapping.
    VARIANT* v = &params_->rgvarg[params_->cArgs - 1 - pos];
    // An optional argument left out arrives as VT_ERROR DISP_E_PARAMNOTFOUND.
    if (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND) return nullptr;
    return v;
}

HRESULT DispArgs::get(UINT pos, VARTYPE vt, VARIANT* out) const {
    VARIANT* v = at(pos);
    if (!v) return DISP_E_PARAMNOTFOUND;
    HRESULT hr = VariantChangeType(out, v, 0, vt);
    // Only a failed conversion is reported here; a missing argument returns earlier, leaving it to
    // the caller to decide whether that matters.
    if (FAILED(hr)) badArgument(pos);
    return hr;
}

void DispArgs::badArgument(UINT pos) const {
    // The index reported is the one in rgvarg, not the parameter position: position 0 of 3
    // arguments gives 2.
    if (argErr_ && params_) *argErr_ = params_->cArgs - 1 - pos;
}

HRESULT dispGetIDsOfNames(std::span<const DispMember> table, LPOLESTR* names, UINT count, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    HRESULT hr = S_OK;
    // Only the member name is resolved; named parameters are not offered.
    std::string name = names[0] ? toUtf8(std::u16string_view(names[0])) : std::string();
    ids[0] = DISPID_UNKNOWN;
    // The first match in table order wins, so of names differing only in case the later one can't
    // be reached by name.
    for (const DispMember& m : table) {
        if (equalsNoCase(m.name, name)) {
            ids[0] = m.id;
            break;
        }
    }
    if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    // Asking for a member plus one parameter name gives {member id, DISPID_UNKNOWN} and
    // DISP_E_UNKNOWNNAME: the first id is still usable although the call fails.
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT dispInvoke(std::span<const DispMember> table, void* object, DISPID id, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
    if (!params) return E_INVALIDARG;
    if (excep) *excep = EXCEPINFO{};
    // The one named argument allowed is the value of a property put, which
    // is also the last positional one.
    if (params->cNamedArgs > 1 ||
        (params->cNamedArgs == 1 &&
         (!params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)))
        return DISP_E_NONAMEDARGS;
    const DispMember* member = nullptr;
    for (const DispMember& m : table) {
        // A get and a put may share a DISPID, so the search goes on past an entry whose flags
        // don't fit. Flags of 3 (method or get) match a get entry; a put entry accepts 4 and 8.
        if (m.id != id) continue;
        // A property get may also be called as a method.
        WORD accepts = m.flags == DISPATCH_PROPERTYGET ? WORD(DISPATCH_PROPERTYGET | DISPATCH_METHOD) : m.flags;
        if (m.flags == DISPATCH_PROPERTYPUT) accepts |= DISPATCH_PROPERTYPUTREF;
        if (accepts & flags) {
            member = &m;
            break;
        }
    }
    if (!member) return DISP_E_MEMBERNOTFOUND;
    // Init rather than clear: the old content of result is taken as uninitialized and is not
    // freed. For a put it is left untouched.
    if (result && member->flags != DISPATCH_PROPERTYPUT) VariantInit(result);
    DispArgs args(params, result, argErr);
    // Drops text left by an earlier call on this thread, which would otherwise be attributed to
    // this one.
    clearErrorInfo();
    HRESULT hr;
    try {
        hr = member->invoke(object, args);
    } catch (...) {
        // C++ exceptions must not cross the interface boundary, so they become a plain failure
        // code.
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        clearErrorInfo();
        return hr;
    }
    // Argument problems are the dispatcher's own codes; member failures
    // travel as exceptions with the member's HRESULT and error text.
    switch (hr) {
    // The test is on the code alone, so a member returning one of these itself also loses its
    // error text and fills no EXCEPINFO.
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_PARAMNOTOPTIONAL:
    case DISP_E_TYPEMISMATCH:
    case DISP_E_OVERFLOW:
    case DISP_E_PARAMNOTFOUND:
    case DISP_E_BADVARTYPE:
        clearErrorInfo();
        return hr;
    default: break;
    }
    ErrorInfo info;
    // Taken even when excep is null, so the slot is empty on return; such a caller gets the
    // member's own HRESULT instead of DISP_E_EXCEPTION.
    bool have = takeErrorInfo(&info);
    if (!excep) return hr;
    excep->scode = hr;
    if (have) {
        excep->bstrSource = allocBstr(info.source);
        excep->bstrDescription = allocBstr(info.description);
    }
    return DISP_E_EXCEPTION;
}

// ------------------------------------------------------ connection points

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IUnknown::iid || riid == IConnectionPoint::iid) {
        *ppv = static_cast<IConnectionPoint*>(this);
        // Counts on the container, which therefore stays alive as long as a client holds the
        // point.
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = eventIid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    void* p = nullptr;
    // The reference gained by QueryInterface becomes the list's own, released by Unadvise or
    // clear. The sink is queried before the lock is taken, so its code never runs under the mutex.
    if (FAILED(sink->QueryInterface(eventIid_, &p)) || !p) {
        if (FAILED(sink->QueryInterface(IDispatch::iid, &p)) || !p) return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lock(mutex_);
    DWORD c = nextCookie_++;
    // Zero is what a failed Advise leaves in the cookie, so the counter skips it on wrapping:
    // 0xFFFFFFFF is followed by 1.
    if (nextCookie_ == 0) nextCookie_ = 1;
    sinks_.emplace_back(c, static_cast<IUnknown*>(p));
    *cookie = c;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    IUnknown* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& e) { return e.first == cookie; });
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        sink = it->second;
        sinks_.erase(it);
    }
    sink->Release();  // outside the lock: the sink may call back
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** e) {
    if (e) *e = nullptr;
    return E_NOTIMPL;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::sinks() const {
    std::lock_guard lock(mutex_);
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(sinks_.size());
    for (auto& e : sinks_) out.emplace_back(e.second);
    return out;
}

size_t ConnectionPoint::size() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

// The list is swapped out under the lock and released after it, so a sink calling back finds an
// empty list and no held mutex. The cookie counter runs on.
void ConnectionPoint::clear() {
    std::vector<std::pair<DWORD, IUnknown*>> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(sinks_);
    }
    for (auto& e : old) e.second->Release();
}

HRESULT findConnectionPoint(std::span<ConnectionPoint* const> points, REFIID riid,
                            IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    for (ConnectionPoint* p : points) {
        if (p->eventIid() == riid) {
            *point = p;
            p->AddRef();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

namespace {

// Walks a list fixed at construction; only next_ changes, guarded by m_, and it stays at or below
// points_.size(). The count starts at 1, which is the creator's reference.
class PointEnumerator final : public IEnumConnectionPoints {
public:
    PointEnumerator(std::vector<ComPtr<IConnectionPoint>> points, size_t next)
        : points_(std::move(points)), next_(next) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IUnknown::iid) && !(riid == IEnumConnectionPoints::iid)) return E_NOINTERFACE;
        *ppv = static_cast<IEnumConnectionPoints*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is kept in a local because refs_ is gone after the delete.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!out) return E_POINTER;
        // Without fetched, a caller asking for several could not tell how many slots were filled.
        if (count > 1 && !fetched) return E_INVALIDARG;
        std::lock_guard lock(m_);
        ULONG n = 0;
        for (; n < count && next_ < points_.size(); ++n, ++next_) {
            out[n] = points_[next_].get();
            out[n]->AddRef();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        std::lock_guard lock(m_);
        // Cannot underflow, as next_ never passes the end. With 3 points and next_ at 2, Skip(5)
        // moves to 3 and answers S_FALSE.
        const size_t left = points_.size() - next_;
        next_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(m_);
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnectionPoints** e) override {
        if (!e) return E_POINTER;
        // Locked so the copy starts from a settled position; afterwards the two move
        // independently.
        std::lock_guard lock(m_);
        *e = new PointEnumerator(points_, next_);
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
    std::mutex m_;
    std::vector<ComPtr<IConnectionPoint>> points_;
    size_t next_;
};

}  // namespace

HRESULT enumConnectionPoints(std::span<IConnectionPoint* const> points, IEnumConnectionPoints** e) {
    if (!e) return E_POINTER;
    std::vector<ComPtr<IConnectionPoint>> held;
    held.reserve(points.size());
    for (IConnectionPoint* p : points) held.emplace_back(p);
    *e = new PointEnumerator(std::move(held), 0);
    return S_OK;
}

}  // namespace zx::com
