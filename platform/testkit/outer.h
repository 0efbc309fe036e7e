// An outer object for aggregation tests: it answers IUnknown itself and
// hands every other interface to the inner object it holds.
#pragma once
#include "platform/com/unknown.h"

namespace zx::test {

class Outer final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IUnknown::iid) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    IUnknown* inner = nullptr;
    ULONG refs = 1;
};

}  // namespace zx::test
