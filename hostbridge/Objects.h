// The seven classes of the bridge. Each serves its one dual interface (and
// IDispatch) and holds a lock on the module while it lives; the classes
// that allow aggregation answer through their outer object when they have
// one. Objects start with nothing open.
#pragma once
#include "hostbridge/HostbridgeLib.h"
#include "platform/com/dispatch.h"
#include "platform/com/unknown.h"

namespace hostbridge {

template <class I>
class BridgeObject : public zx::com::DispatchImpl<I>, public zx::com::ComObjectBase {
public:
    BridgeObject(IUnknown* outer, zx::com::ModuleLock* module) : ComObjectBase(outer, module) {}
    ZX_COM_DELEGATING_UNKNOWN

protected:
    void* findInterface(REFIID riid) override {
        if (riid == I::iid || riid == IDispatch::iid) return static_cast<I*>(this);
        return nullptr;
    }
};

}  // namespace hostbridge

#include "hostbridge/BridgeObjects.h"
#include "hostbridge/RawObjects.h"
