// The bridge module: its class table, its start and the locale lock.
#pragma once
#include <mutex>

#include "platform/com/server.h"

namespace hostbridge {

// The module object: class table, type library and module lock count.
zx::com::ServerModule& module();

}  // namespace hostbridge

// Serialises the bridge's restore of the run time's locale to the user's
// default; the module's only lock.
extern std::recursive_mutex gRellixLocaleCritSection;
