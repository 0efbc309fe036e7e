// An event sink that records what a tune object tells it: each event's
// DISPID with its first argument (a flag as "1"/"0", a text as it came).
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"

namespace acqtest {

using zx::com::bstrToUtf8;

struct Event {
    DISPID id;
    std::string arg;  // a flag as "1"/"0", a text as it came
    bool operator==(const Event&) const = default;
};

class Sink final : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IUnknown::iid || riid == IDispatch::iid) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        std::string arg;
        if (p && p->cArgs >= 1) {
            const VARIANT& v = p->rgvarg[0];
            arg = v.vt == VT_BOOL ? (v.boolVal ? "1" : "0") : v.vt == VT_BSTR ? bstrToUtf8(v.bstrVal) : "";
        }
        events.push_back({id, arg});
        if (onEvent) onEvent();
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::vector<Event> events;
    std::function<void()> onEvent;
};

}  // namespace acqtest
