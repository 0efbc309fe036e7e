// The module's exports.
#include "hostbridge/Module.h"

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return hostbridge::module().getClassObject(clsid, riid, ppv);
}

HRESULT DllCanUnloadNow() {
    return hostbridge::module().canUnloadNow();
}

HRESULT DllRegisterServer() {
    return hostbridge::module().registerServer();
}

HRESULT DllUnregisterServer() {
    return hostbridge::module().unregisterServer();
}

}  // extern "C"
