// The Hostbridge type library: its classes, their interfaces and the
// bridge's own result codes. Every interface is a dual interface: its
// members are called through the vtable or by dispatch.
#pragma once
#include <span>

#include "hostbridge/MbsTypes.h"
#include "platform/com/dispatch.h"

namespace hostbridge {

// Root key of the host data system's settings under HKEY_LOCAL_MACHINE.
inline constexpr const char* kHostRegistryRoot = "Software\\Brenmoor\\Vantoram";
inline constexpr const char* kHostRegistryPrefix = "Software\\Brenmoor\\Vantoram\\";

inline constexpr GUID LIBID_HOSTBRIDGELib = zx::com::guid("{E463B98A-CF08-435B-AFB3-25C1CFC0FF9C}");

inline constexpr CLSID CLSID_XRawStore = zx::com::guid("{F709991C-35FD-4A95-9432-ACEBD7E248EF}");
inline constexpr CLSID CLSID_XSequence = zx::com::guid("{361673D3-E11D-47C8-BE59-926681DC4A52}");
inline constexpr CLSID CLSID_XVirMS = zx::com::guid("{B7B7FAF8-5EB2-4DB8-8B59-4397912D6911}");
inline constexpr CLSID CLSID_XVirUV = zx::com::guid("{494C88F9-C573-4DF5-A255-329882DEE083}");
inline constexpr CLSID CLSID_XInstMethod = zx::com::guid("{8B511861-C0E9-4453-8C99-1E327D4238DB}");
inline constexpr CLSID CLSID_RellixAuditDB = zx::com::guid("{FBFC7E11-C35D-491B-A3A5-08DBD3C484C0}");
inline constexpr CLSID CLSID_XRawInfo = zx::com::guid("{1A7357B5-F7CB-487B-A0C5-82398E8B95E9}");

// Result codes of the bridge (failure severity, facility 0).
inline constexpr HRESULT HB_E_NO_DATA = ZX_HR(0x80002101);            // no data of the requested kind
inline constexpr HRESULT HB_E_NO_RAWFILE = ZX_HR(0x80002103);         // no raw file open
inline constexpr HRESULT HB_E_NO_CONTROLLER = ZX_HR(0x80002104);      // no (known) current controller
inline constexpr HRESULT HB_E_NOT_MS_CONTROLLER = ZX_HR(0x80002105);  // not MS, or argument unsuited
inline constexpr HRESULT HB_E_BAD_FILTER = ZX_HR(0x80002107);         // filter text not a filter
inline constexpr HRESULT HB_E_BAD_MASS_RANGE = ZX_HR(0x80002108);     // mass-range text unparsable
inline constexpr HRESULT HB_E_CREATE_RAWFILE = ZX_HR(0x80002109);
inline constexpr HRESULT HB_E_SAVE_RAWFILE = ZX_HR(0x8000210A);
inline constexpr HRESULT HB_E_NO_MS_STREAM = ZX_HR(0x8000210B);
inline constexpr HRESULT HB_E_CREATE_MS_STREAM = ZX_HR(0x8000210C);
inline constexpr HRESULT HB_E_NO_UV_STREAM = ZX_HR(0x8000210D);
inline constexpr HRESULT HB_E_CREATE_UV_STREAM = ZX_HR(0x8000210E);
inline constexpr HRESULT HB_E_TRAILER_FIELDS = ZX_HR(0x8000210F);     // trailer field count not set
inline constexpr HRESULT HB_E_STATUSLOG_FIELDS = ZX_HR(0x80002110);   // status-log field count not set
inline constexpr HRESULT HB_E_TUNEDATA_FIELDS = ZX_HR(0x80002111);    // tune-data field count not set
inline constexpr HRESULT HB_E_NO_SCAN_EVENTS = ZX_HR(0x80002112);     // method scan events not initialised
inline constexpr HRESULT HB_E_NO_METHOD = ZX_HR(0x80002113);          // no method (or audit database) open
inline constexpr HRESULT HB_E_METHOD_MISSING = ZX_HR(0x80002114);     // method file missing or made new
inline constexpr HRESULT HB_E_METHOD_OPEN_13498 = ZX_HR(0x80002116);  // host error 13498 on opening

}  // namespace hostbridge

// The interfaces, one per class: the sequence, UV writer, method header and
// audit objects.
#include "hostbridge/BridgeInterfaces.h"

// The raw file object, the MS writer and the spectrum summary object.
#include "hostbridge/RawInterfaces.h"
