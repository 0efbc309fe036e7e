// The module's exports.
#include "hostbridge/Module.h"
#include "hostbridge/hostfile/hostfile.h"

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return hostbridge::module().getClassObject(clsid, riid, ppv);
}

HRESULT DllCanUnloadNow() {
    // A raw file still being completed after its store ended keeps the
    // module's thread that completes it.
    if (hostfile::CompletingRawFiles()) return S_FALSE;
    return hostbridge::module().canUnloadNow();
}

// The classes, the type library, and the host's record of the installed
// build (read back as the software revision of every raw file).
HRESULT DllRegisterServer() {
    const HRESULT hr = hostbridge::module().registerServer();
    return FAILED(hr) ? hr : hostbridge::registerInstalledVersion();
}

HRESULT DllUnregisterServer() {
    const HRESULT hr = hostbridge::module().unregisterServer();
    const HRESULT version = hostbridge::unregisterInstalledVersion();
    return FAILED(hr) ? hr : version;
}

}  // extern "C"
