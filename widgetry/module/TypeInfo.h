// The module's type library, WIDGETRYLib 1.0, as type information that a
// host reads to bind to a control by name: per control its class, its
// dispatch interface (the control's own member table: the same names and
// DISPIDs it answers at run time) and its event interface (names, DISPIDs
// and parameter types of the events it fires).
#pragma once
#include <array>
#include <span>

#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"

namespace widgetry {

struct EventParam {
    const char* name;
    VARTYPE vt;
};

struct EventDesc {
    DISPID id;
    const char* name;
    int count;  // parameters used of params
    std::array<EventParam, 3> params;
};

struct ControlTypes {
    const CLSID* clsid;
    const char* name;  // the class ("AxisCtrl")
    const IID* dispatch;
    const char* dispatchName;
    const IID* events;
    const char* eventsName;
    std::span<const EventDesc> eventList;
};

// The description of the control class clsid, null when the library has none.
const ControlTypes* ControlTypesOf(const CLSID& clsid);

// The type information of the control's class (its two interfaces) and of
// its dispatch interface over its member table.
HRESULT GetClassTypeInfo(const ControlTypes& types, std::span<const zx::com::DispMember> members, ITypeInfo** info);
HRESULT GetDispatchTypeInfo(const ControlTypes& types, std::span<const zx::com::DispMember> members,
                            ITypeInfo** info);

}  // namespace widgetry
