// The module's type library, WIDGETRYLib 1.0, as type information that a
// host reads to bind to a control by name: per control its class, its
// dispatch interface (the control's own member table: the same names and
// DISPIDs it answers at run time) and its event interface (names, DISPIDs
// and parameter types of the events it fires), then the enumerations.
//
// The module serves it through its DllGetTypeLib export; hosts and the
// controls themselves load it by its id and version through the component
// layer (LoadRegTypeLib), as registration names it.
#pragma once
#include "platform/com/typeinfo.h"

namespace widgetry {

HRESULT GetTypeLib(ITypeLib** lib);

}  // namespace widgetry
