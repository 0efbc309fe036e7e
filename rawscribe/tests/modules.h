// The module pair a caller of the raw data writer loads: the bridge
// registered, then Rawscribe loaded by file name.
#pragma once
#include <dlfcn.h>

#include "platform/com/server.h"

// Rawscribe's handle, or null when the bridge or Rawscribe cannot be loaded.
inline void* LoadRawscribeWithBridge() {
    CoInitialize(nullptr);
    void* bridge = dlopen(zx::com::moduleFilePath("Hostbridge.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!bridge) return nullptr;
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
    if (!reg || reg() != S_OK) return nullptr;
    return dlopen(zx::com::moduleFilePath("Rawscribe.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
}
