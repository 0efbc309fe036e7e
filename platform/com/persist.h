// Property persistence and scripting safety of controls: a control saves
// and loads its persisted properties by name through a property bag that
// its host keeps, and tells a script host which of its interfaces are safe
// for untrusted callers and data.
#pragma once
#include <map>
#include <string>

#include "platform/com/variant.h"

struct IErrorLog;  // not used: errors of a load are answered as HRESULTs

struct IPropertyBag : IUnknown {
    static constexpr IID iid = zx::com::guid("{55272A00-42CB-11CE-8135-00AA004BB851}");
    // E_INVALIDARG when the bag has no value of that name.
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
    virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;
};

struct IPersist : IUnknown {
    static constexpr IID iid = zx::com::guid("{0000010C-0000-0000-C000-000000000046}");
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistPropertyBag : IPersist {
    static constexpr IID iid = zx::com::guid("{37D84F60-42CB-11CE-8135-00AA004BB851}");
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* bag, IErrorLog* log) = 0;
    virtual HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) = 0;
};

// The persistence interfaces a script host asks about (ids only).
inline constexpr IID IID_IPersistStreamInit = zx::com::guid("{7FD52380-4E07-101B-AE2D-08002B2EC713}");
inline constexpr IID IID_IPersistStorage = zx::com::guid("{0000010A-0000-0000-C000-000000000046}");
inline constexpr IID IID_IPersistMemory = zx::com::guid("{BD1AE5E0-A6AE-11CE-BD37-504200C10000}");

constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

struct IObjectSafety : IUnknown {
    static constexpr IID iid = zx::com::guid("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
    virtual HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) = 0;
};

namespace zx::com {

// A property bag in memory, for hosts that keep a control's properties
// themselves (names compared as given). Lives on its owner's stack or as a
// member: its reference count does not end it.
class MemoryPropertyBag final : public IPropertyBag {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = (riid == IUnknown::iid || riid == IPropertyBag::iid) ? static_cast<IPropertyBag*>(this) : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (!name || !value) return E_POINTER;
        auto it = values_.find(name);
        if (it == values_.end()) return E_INVALIDARG;
        // The caller's wanted type (when given) is honoured.
        const VARTYPE want = value->vt;
        VariantClear(value);
        if (want == VT_EMPTY) return VariantCopy(value, &it->second);
        return VariantChangeType(value, &it->second, 0, want);
    }
    HRESULT Write(LPCOLESTR name, VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        Variant& slot = values_[name];
        VariantClear(&slot);
        return VariantCopy(&slot, value);
    }
    const std::map<std::u16string, Variant>& values() const { return values_; }

private:
    std::map<std::u16string, Variant> values_;
};

}  // namespace zx::com
