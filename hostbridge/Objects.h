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

// Sequences of the host.
class CXSequence final : public hostbridge::BridgeObject<IXSequence> {
public:
    using BridgeObject::BridgeObject;
};

// UV acquisition writer.
class CXVirUV final : public hostbridge::BridgeObject<IXVirUV> {
public:
    using BridgeObject::BridgeObject;
};

// Header of instrument method files.
class CXInstMethod final : public hostbridge::BridgeObject<IXInstMethod> {
public:
    using BridgeObject::BridgeObject;
};

// Audit database ("Hostbridge.RellixAuditDB.1").
class CXBrenmoorDB final : public hostbridge::BridgeObject<IRellixAuditDB> {
public:
    using BridgeObject::BridgeObject;
};

#include "hostbridge/RawObjects.h"
