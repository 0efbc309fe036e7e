// The editor's server module: its classes, their registration and the
// module exports.
#include "methodpad/ui/Interface.h"
#include "platform/com/server.h"

namespace {

using zx::com::ClassEntry;
using zx::com::ModuleLock;

template <class T>
HRESULT create(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return zx::com::createObject<T>(outer, lock, riid, ppv);
}

constexpr ClassEntry kClasses[] = {
    {&CLSID_Interface, "Velorin.EditorInterface", "Velorin.EditorInterface", "Velorin.EditorInterface",
     "Interface Class", zx::com::ThreadingModel::Apartment, false, &create<CInterface>},
};

constexpr zx::com::TypeLibEntry kTypeLib{zx::com::guid("{18AD3101-FDE9-4BD9-9230-6CAF4FF8A6E8}"), 1, 0,
                                         "Methodpad ActiveX Control module"};

zx::com::ServerModule& module() {
    static zx::com::ServerModule m(kClasses, &kTypeLib, &kClasses);
    return m;
}

}  // namespace

extern "C" {
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) { return module().getClassObject(clsid, riid, ppv); }
HRESULT DllCanUnloadNow() { return module().canUnloadNow(); }
HRESULT DllRegisterServer() { return module().registerServer(); }
HRESULT DllUnregisterServer() { return module().unregisterServer(); }
}
