// Automation dispatch: IDispatch, calls by DISPID with their arguments as
// VARIANTs, names looked up without case, failures with exception
// information, and connection points for events.
//
// An interface that can be called by dispatch lists its members once, as a
// static table (dispatchMembers()), built with dispMethod/dispGet/dispPut
// from the member functions themselves; DispatchImpl<I> then provides the
// IDispatch members of every class that implements I.
#pragma once
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/variant.h"

using DISPID = LONG;
using MEMBERID = DISPID;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments of a call, last argument first in rgvarg.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct ITypeInfo;  // see typeinfo.h; DispatchImpl serves none (E_NOTIMPL), controls do

struct IDispatch : IUnknown {
    static constexpr IID iid = zx::com::guid("{00020400-0000-0000-C000-000000000046}");
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;
};

// Frees the texts of an EXCEPINFO and zeroes it.
void ClearExcepInfo(EXCEPINFO* e);

namespace zx::com {

// ------------------------------------------------------------ error info

// The error information of the calling thread: what the last failing member
// reported beside its HRESULT.
struct ErrorInfo {
    GUID iid{};
    std::string source;
    std::string description;
};

void setErrorInfo(const ErrorInfo& info);
void clearErrorInfo();
// Answers and clears the thread's error information; false when none.
bool takeErrorInfo(ErrorInfo* info);
// Records the error information and answers hr, for `return reportError(...)`.
HRESULT reportError(REFIID iid, std::string_view source, std::string_view description, HRESULT hr);

// ------------------------------------------------------------- calling

// A client's side of a call by DISPID: the arguments as VARIANTs of one
// value each (a text as a new BSTR), given first to last; the call reverses
// them as dispatch wants. result and excep may be null.
Variant variantI4(LONG value);
Variant variantR8(double value);
Variant variantText(std::string_view utf8);
// An interface argument: the VARIANT holds a reference of its own.
Variant variantUnknown(IUnknown* object);
HRESULT invokeMethod(IDispatch* object, DISPID id, std::vector<Variant> args = {},
                     VARIANT* result = nullptr, EXCEPINFO* excep = nullptr);

// ------------------------------------------------------------- arguments

class DispArgs {
public:
    DispArgs(DISPPARAMS* params, VARIANT* result, UINT* argErr)
        : params_(params), result_(result), argErr_(argErr) {}
    UINT count() const { return params_ ? params_->cArgs : 0; }
    // The argument at position pos (0 = first parameter), or null.
    VARIANT* at(UINT pos) const;
    // The argument converted to vt into out (which the caller clears).
    HRESULT get(UINT pos, VARTYPE vt, VARIANT* out) const;
    VARIANT* result() const { return result_; }
    void badArgument(UINT pos) const;

private:
    DISPPARAMS* params_;
    VARIANT* result_;
    UINT* argErr_;
};

using DispInvoker = HRESULT (*)(void* object, DispArgs& args);

struct DispMember {
    DISPID id;
    const char* name;
    WORD flags;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    DispInvoker invoke;
};

HRESULT dispGetIDsOfNames(std::span<const DispMember> table, LPOLESTR* names, UINT count, DISPID* ids);
// Calls the member of the table; object is the interface pointer the table
// was made for.
HRESULT dispInvoke(std::span<const DispMember> table, void* object, DISPID id, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argErr);

// -------------------------------------------------- binding to members

namespace detail {

template <class T>
struct ArgBinder;  // how one parameter type is taken from the arguments

// Plain values.
template <class T, VARTYPE VT, class Field>
struct ValueBinder {
    Variant v;
    bool retval = false;
    HRESULT bind(DispArgs& a, UINT pos, bool) {
        if (!a.at(pos)) return DISP_E_PARAMNOTOPTIONAL;
        return a.get(pos, VT, &v);
    }
    T value() { return static_cast<T>(Field::get(v)); }
    HRESULT finish(DispArgs&) { return S_OK; }
};

#define ZX_DISP_FIELD(name, member)                            \
    struct name {                                             \
        static auto get(const VARIANT& v) { return v.member; } \
    };
ZX_DISP_FIELD(FieldI4, lVal)
ZX_DISP_FIELD(FieldUI4, ulVal)
ZX_DISP_FIELD(FieldI2, iVal)
ZX_DISP_FIELD(FieldUI1, bVal)
ZX_DISP_FIELD(FieldR4, fltVal)
ZX_DISP_FIELD(FieldR8, dblVal)
ZX_DISP_FIELD(FieldBstr, bstrVal)
ZX_DISP_FIELD(FieldDisp, pdispVal)
ZX_DISP_FIELD(FieldUnk, punkVal)
#undef ZX_DISP_FIELD

template <> struct ArgBinder<LONG> : ValueBinder<LONG, VT_I4, FieldI4> {};
template <> struct ArgBinder<ULONG> : ValueBinder<ULONG, VT_UI4, FieldUI4> {};
template <> struct ArgBinder<int16_t> : ValueBinder<int16_t, VT_I2, FieldI2> {};  // also VARIANT_BOOL
template <> struct ArgBinder<BYTE> : ValueBinder<BYTE, VT_UI1, FieldUI1> {};
template <> struct ArgBinder<float> : ValueBinder<float, VT_R4, FieldR4> {};
template <> struct ArgBinder<double> : ValueBinder<double, VT_R8, FieldR8> {};  // also DATE
template <> struct ArgBinder<BSTR> : ValueBinder<BSTR, VT_BSTR, FieldBstr> {};
template <> struct ArgBinder<IDispatch*> : ValueBinder<IDispatch*, VT_DISPATCH, FieldDisp> {};
template <> struct ArgBinder<IUnknown*> : ValueBinder<IUnknown*, VT_UNKNOWN, FieldUnk> {};

template <>
struct ArgBinder<VARIANT> {
    Variant v;
    HRESULT bind(DispArgs& a, UINT pos, bool) {
        VARIANT* in = a.at(pos);
        if (!in) {  // a missing VARIANT argument arrives as "missing"
            v.vt = VT_ERROR;
            v.scode = DISP_E_PARAMNOTFOUND;
            return S_OK;
        }
        return VariantCopyInd(&v, in);
    }
    VARIANT value() { return v; }  // shallow: the callee does not own it
    HRESULT finish(DispArgs&) { return S_OK; }
};

// Where an out-parameter's value goes: the caller's by-reference argument
// of type byrefVt, else byValue; a missing last argument is the return
// value, kept in temp.
template <class T>
HRESULT bindOutSlot(DispArgs& a, UINT pos, bool last, VARTYPE byrefVt, T* temp, T* byValue, T** ptr,
                    bool* retval) {
    VARIANT* in = a.at(pos);
    if (!in) {
        if (!last) return DISP_E_PARAMNOTOPTIONAL;
        *retval = true;
        *ptr = temp;
        return S_OK;
    }
    *ptr = in->vt == byrefVt ? static_cast<T*>(in->byref) : byValue;
    return S_OK;
}

// Out-parameters: a by-reference argument of the same type is passed
// through; a missing last argument is the return value.
template <class T, VARTYPE VT>
struct OutBinder {
    T temp{};
    T* ptr = nullptr;
    bool retval = false;
    HRESULT bind(DispArgs& a, UINT pos, bool last) {
        // Passed by value, the argument's result is dropped.
        return bindOutSlot<T>(a, pos, last, VT | VT_BYREF, &temp, &temp, &ptr, &retval);
    }
    T* value() { return ptr; }
    HRESULT finish(DispArgs& a) {
        if (retval && a.result()) {
            VariantClear(a.result());
            a.result()->vt = VT;
            std::memcpy(&a.result()->llVal, &temp, sizeof(T));
            temp = T{};
        }
        release();
        return S_OK;
    }
    void release() {
        if constexpr (std::is_same_v<T, BSTR>) {
            SysFreeString(temp);
        } else if constexpr (std::is_same_v<T, IDispatch*> || std::is_same_v<T, IUnknown*>) {
            if (temp) temp->Release();
        }
        temp = T{};
    }
    ~OutBinder() { release(); }
};

template <> struct ArgBinder<LONG*> : OutBinder<LONG, VT_I4> {};
template <> struct ArgBinder<ULONG*> : OutBinder<ULONG, VT_UI4> {};
template <> struct ArgBinder<int16_t*> : OutBinder<int16_t, VT_I2> {};
template <> struct ArgBinder<float*> : OutBinder<float, VT_R4> {};
template <> struct ArgBinder<double*> : OutBinder<double, VT_R8> {};
template <> struct ArgBinder<BSTR*> : OutBinder<BSTR, VT_BSTR> {};
template <> struct ArgBinder<IDispatch**> : OutBinder<IDispatch*, VT_DISPATCH> {};
template <> struct ArgBinder<IUnknown**> : OutBinder<IUnknown*, VT_UNKNOWN> {};

template <>
struct ArgBinder<VARIANT*> {
    Variant temp;
    VARIANT* ptr = nullptr;
    bool retval = false;
    HRESULT bind(DispArgs& a, UINT pos, bool last) {
        // A VARIANT passed directly is the caller's own slot.
        return bindOutSlot<VARIANT>(a, pos, last, VT_VARIANT | VT_BYREF, &temp, a.at(pos), &ptr, &retval);
    }
    VARIANT* value() { return ptr; }
    HRESULT finish(DispArgs& a) {
        if (retval && a.result()) {
            VariantClear(a.result());
            std::memcpy(a.result(), &temp, sizeof(VARIANT));
            VariantInit(&temp);
        }
        return S_OK;
    }
};

// Enumerations travel as VT_I4.
template <class T>
    requires std::is_enum_v<T>
struct ArgBinder<T> {
    Variant v;
    HRESULT bind(DispArgs& a, UINT pos, bool) {
        if (!a.at(pos)) return DISP_E_PARAMNOTOPTIONAL;
        return a.get(pos, VT_I4, &v);
    }
    T value() { return static_cast<T>(v.lVal); }
    HRESULT finish(DispArgs&) { return S_OK; }
};

// The array of an argument (by value or by reference); null when it holds
// none.
inline SAFEARRAY* argumentArray(const VARIANT* in) {
    if (!in || !(in->vt & VT_ARRAY)) return nullptr;
    if (in->vt & VT_BYREF) return in->pparray ? *in->pparray : nullptr;
    return in->parray;
}

// Number of elements of a one-dimensional array; -1 for any other.
inline LONG vectorLength(SAFEARRAY* psa) {
    LONG lo = 0, hi = -1;
    if (!psa || SafeArrayGetDim(psa) != 1 || FAILED(SafeArrayGetLBound(psa, 1, &lo)) ||
        FAILED(SafeArrayGetUBound(psa, 1, &hi)))
        return -1;
    return hi - lo + 1;
}

// An array argument, lent to the member (the caller keeps it).
template <>
struct ArgBinder<SAFEARRAY*> {
    SAFEARRAY* psa = nullptr;
    HRESULT bind(DispArgs& a, UINT pos, bool) {
        VARIANT* in = a.at(pos);
        if (!in) return DISP_E_PARAMNOTOPTIONAL;
        const VARTYPE vt = in->vt & ~VT_BYREF;
        if (vt == VT_EMPTY || vt == VT_NULL) return S_OK;
        if (!(vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
        psa = argumentArray(in);
        return S_OK;
    }
    SAFEARRAY* value() { return psa; }
    HRESULT finish(DispArgs&) { return S_OK; }
};

// An array out-parameter: the caller's by-reference array, or the return
// value when it is the missing last argument.
template <>
struct ArgBinder<SAFEARRAY**> {
    SAFEARRAY* temp = nullptr;
    SAFEARRAY** ptr = nullptr;
    bool retval = false;
    HRESULT bind(DispArgs& a, UINT pos, bool last) {
        VARIANT* in = a.at(pos);
        if (!in) {
            if (!last) return DISP_E_PARAMNOTOPTIONAL;
            retval = true;
            ptr = &temp;
            return S_OK;
        }
        const bool arrayRef = (in->vt & (VT_ARRAY | VT_BYREF)) == (VT_ARRAY | VT_BYREF) && in->pparray;
        ptr = arrayRef ? in->pparray : &temp;
        return S_OK;
    }
    SAFEARRAY** value() { return ptr; }
    HRESULT finish(DispArgs& a) {
        if (retval && a.result() && temp) {
            VARTYPE vt = VT_EMPTY;
            SafeArrayGetVartype(temp, &vt);
            VariantClear(a.result());
            a.result()->vt = VT_ARRAY | vt;
            a.result()->parray = std::exchange(temp, nullptr);
        }
        return S_OK;
    }
    ~ArgBinder() {
        if (temp) SafeArrayDestroy(temp);
    }
};

// A byte buffer: the data of a VT_UI1 array (null for an empty one). When
// the next parameter is its length, a length beyond the array is refused
// (E_INVALIDARG), so a member never reads past what the caller sent.
template <>
struct ArgBinder<BYTE*> {
    BYTE* ptr = nullptr;
    HRESULT bind(DispArgs& a, UINT pos, bool) {
        VARIANT* in = a.at(pos);
        if (!in) return DISP_E_PARAMNOTOPTIONAL;
        const VARTYPE vt = in->vt & ~VT_BYREF;
        if (vt == VT_EMPTY || vt == VT_NULL) return checkLength(a, pos, 0);
        if (vt != (VT_ARRAY | VT_UI1)) return DISP_E_TYPEMISMATCH;
        SAFEARRAY* psa = argumentArray(in);
        const LONG n = vectorLength(psa);
        if (n < 0) return DISP_E_TYPEMISMATCH;
        ptr = n > 0 ? static_cast<BYTE*>(psa->pvData) : nullptr;
        return checkLength(a, pos, n);
    }
    static HRESULT checkLength(DispArgs& a, UINT pos, LONG n) {
        VARIANT* next = a.at(pos + 1);
        if (!next) return S_OK;
        Variant len;
        if (FAILED(a.get(pos + 1, VT_I4, &len))) return S_OK;  // not a length
        return len.lVal < 0 || len.lVal > n ? E_INVALIDARG : S_OK;
    }
    BYTE* value() { return ptr; }
    HRESULT finish(DispArgs&) { return S_OK; }
};

// A plain record (fixed layout, no pointers of its own) travels as a VT_UI1
// array of exactly its size; passed by reference, the member's changes go
// back into the caller's array.
template <class T>
    requires(std::is_class_v<T> && std::is_trivially_copyable_v<T>)
struct ArgBinder<T*> {
    T rec{};
    SAFEARRAY* back = nullptr;
    HRESULT bind(DispArgs& a, UINT pos, bool) {
        VARIANT* in = a.at(pos);
        if (!in) return DISP_E_PARAMNOTOPTIONAL;
        if ((in->vt & ~VT_BYREF) != (VT_ARRAY | VT_UI1)) return DISP_E_TYPEMISMATCH;
        SAFEARRAY* psa = argumentArray(in);
        if (vectorLength(psa) != static_cast<LONG>(sizeof(T))) return DISP_E_TYPEMISMATCH;
        std::memcpy(&rec, psa->pvData, sizeof(T));
        if (in->vt & VT_BYREF) back = psa;
        return S_OK;
    }
    T* value() { return &rec; }
    HRESULT finish(DispArgs&) {
        if (back) std::memcpy(back->pvData, &rec, sizeof(T));
        return S_OK;
    }
};

template <class M>
struct MemberTraits;
template <class C, class... A>
struct MemberTraits<HRESULT (C::*)(A...)> {
    using Class = C;
    using Args = std::tuple<A...>;
};

template <auto M, size_t... I>
HRESULT invokeWith(void* object, DispArgs& a, std::index_sequence<I...>) {
    using Traits = MemberTraits<decltype(M)>;
    using Args = typename Traits::Args;
    constexpr size_t n = sizeof...(I);
    std::tuple<ArgBinder<std::tuple_element_t<I, Args>>...> binders;
    if (a.count() > n) return DISP_E_BADPARAMCOUNT;
    HRESULT hr = S_OK;
    auto bindOne = [&](auto& b, UINT pos) {
        if (FAILED(hr)) return;
        hr = b.bind(a, pos, pos + 1 == n);
        if (FAILED(hr)) a.badArgument(pos);
    };
    (void)bindOne;  // unused for members without parameters
    (bindOne(std::get<I>(binders), static_cast<UINT>(I)), ...);
    if (FAILED(hr)) return hr;
    auto* self = static_cast<typename Traits::Class*>(object);
    hr = (self->*M)(std::get<I>(binders).value()...);
    if (FAILED(hr)) return hr;
    (std::get<I>(binders).finish(a), ...);
    return hr;
}

template <auto M>
HRESULT invokeMember(void* object, DispArgs& a) {
    using Args = typename MemberTraits<decltype(M)>::Args;
    return invokeWith<M>(object, a, std::make_index_sequence<std::tuple_size_v<Args>>{});
}

}  // namespace detail

// Helpers for members that take arrays.
using detail::argumentArray;
using detail::vectorLength;

// Table entries bound to a member function of the interface.
template <auto M>
constexpr DispMember dispMethod(DISPID id, const char* name) {
    return {id, name, DISPATCH_METHOD, &detail::invokeMember<M>};
}
template <auto M>
constexpr DispMember dispGet(DISPID id, const char* name) {
    return {id, name, DISPATCH_PROPERTYGET, &detail::invokeMember<M>};
}
template <auto M>
constexpr DispMember dispPut(DISPID id, const char* name) {
    return {id, name, DISPATCH_PROPERTYPUT, &detail::invokeMember<M>};
}

// The IDispatch members of a class implementing I (I::dispatchMembers()
// answers the table). With no table the interface is dispatch-only by name
// and answers DISP_E_MEMBERNOTFOUND.
template <class I>
class DispatchImpl : public I {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return dispGetIDsOfNames(I::dispatchMembers(), names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        return dispInvoke(I::dispatchMembers(), static_cast<I*>(this), id, flags, params, result,
                          excep, argErr);
    }
};

}  // namespace zx::com

// --------------------------------------------------------- connection points

struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct IConnectionPoint : IUnknown {
    static constexpr IID iid = zx::com::guid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** e) = 0;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID iid = zx::com::guid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;
};

// The connection points of a container, one after the other: Next hands
// out up to count points (one reference each) and answers S_FALSE when it
// ran short; Clone starts at the same place.
struct IEnumConnectionPoints : IUnknown {
    static constexpr IID iid = zx::com::guid("{B196B285-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** e) = 0;
};

namespace zx::com {

// One connection point of an object (the container): it lives inside the
// object and shares its reference count. Sinks are held by the interface
// of the event (or IDispatch when they offer only that) until Unadvise or
// until the container clears the point.
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, REFIID eventIid)
        : container_(container), eventIid_(eventIid) {}
    ~ConnectionPoint() { clear(); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return container_->AddRef(); }
    ULONG Release() override { return container_->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** e) override;

    const IID& eventIid() const { return eventIid_; }
    // A snapshot of the sinks, so a sink may unadvise while events fire.
    std::vector<ComPtr<IUnknown>> sinks() const;
    size_t size() const;
    void clear();

private:
    IConnectionPointContainer* container_;
    IID eventIid_;
    mutable std::mutex mutex_;
    DWORD nextCookie_ = 1;
    std::vector<std::pair<DWORD, IUnknown*>> sinks_;
};

// FindConnectionPoint over an object's points.
HRESULT findConnectionPoint(std::span<ConnectionPoint* const> points, REFIID riid,
                            IConnectionPoint** point);
// EnumConnectionPoints over an object's points (in the given order); the
// enumerator holds a reference on each point, and so on their container.
HRESULT enumConnectionPoints(std::span<IConnectionPoint* const> points, IEnumConnectionPoints** e);
// The same for an object with one point.
inline HRESULT findConnectionPoint(ConnectionPoint& only, REFIID riid, IConnectionPoint** point) {
    ConnectionPoint* points[] = {&only};
    return findConnectionPoint(points, riid, point);
}
inline HRESULT enumConnectionPoints(ConnectionPoint& only, IEnumConnectionPoints** e) {
    IConnectionPoint* points[] = {&only};
    return enumConnectionPoints(points, e);
}

}  // namespace zx::com
