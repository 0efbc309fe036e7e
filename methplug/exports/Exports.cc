// The module's exports.
#include "methplug/Module.h"

extern "C" {

// Each of the four C entry points forwards its arguments to the module that CMethplugApp::Get()
// gives and returns the module's HRESULT unchanged.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return CMethplugApp::Get().GetModule().getClassObject(clsid, riid, ppv);
}

HRESULT DllCanUnloadNow() {
    return CMethplugApp::Get().GetModule().canUnloadNow();
}

HRESULT DllRegisterServer() {
    return CMethplugApp::Get().GetModule().registerServer();
}

HRESULT DllUnregisterServer() {
    return CMethplugApp::Get().GetModule().unregisterServer();
}

}  // extern "C"
