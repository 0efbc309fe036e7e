// The bridge module: its class table, its start and the locale lock.
#pragma once
#include <mutex>

#include "platform/com/server.h"

namespace hostbridge {

// The module object: class table, type library and module lock count.
zx::com::ServerModule& module();

// The host data system's record of this product's installed build, kept
// under HKEY_LOCAL_MACHINE (the instrument server writes it into every raw
// file as the software revision): one sub-key per installed version, named
// by the version, holding its "Build Version". Registration writes it,
// unregistration removes it (and the product's key when no other version
// is left).
constexpr const char* kInstalledVersionKey = "SOFTWARE\\Brenmoor\\Vantoram\\Installed Version Info\\Pathmere Zorvex";
HRESULT registerInstalledVersion();
HRESULT unregisterInstalledVersion();

}  // namespace hostbridge

// Serialises the bridge's restore of the run time's locale to the user's
// default; the module's only lock.
extern std::recursive_mutex gRellixLocaleCritSection;
