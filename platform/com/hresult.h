// Result codes of the component layer. An HRESULT is a 32-bit value whose
// sign bit marks a failure; facility and code fill the lower bits.
//
// Other layers define a few of the common codes themselves; every code here
// is guarded, so whichever header comes first defines it, always with the
// same value.
#pragma once
#include "platform/base/wintypes.h"

using SCODE = int32_t;

#ifndef SUCCEEDED
// Tests the sign and not equality with S_OK, so S_FALSE counts as a success; code that must tell
// the two apart compares with S_OK.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#endif
#ifndef MAKE_HRESULT
// Joins the parts by OR without masking them, so a code above 0xFFFF would spill into the facility
// bits. For example, (1, 7, 5) gives 0x80000000 | 0x00070000 | 0x5 = 0x80070005, the value of
// E_ACCESSDENIED.
#define MAKE_HRESULT(sev, fac, code) \
    static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) | static_cast<uint32_t>(code))
#endif
#ifndef HRESULT_FROM_WIN32
// Zero and negative values pass unchanged, so 0 stays S_OK and a failing HRESULT is not wrapped a
// second time. A positive error keeps its low 16 bits: 5 becomes 0x80070005, which is
// E_ACCESSDENIED. The argument appears more than once in the expansion, so it must have no side
// effects.
#define HRESULT_FROM_WIN32(err) \
    (static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err) \
                                    : static_cast<HRESULT>((static_cast<uint32_t>(err) & 0xFFFF) | 0x80070000u))
#endif

// Codes with the top bit set are too large for a positive int32_t; the step through uint32_t keeps
// their 32 bits and the cast to HRESULT makes them negative, which is what FAILED tests.
#define ZX_HR(v) static_cast<HRESULT>(static_cast<uint32_t>(v))

#ifndef S_OK
#define S_OK ZX_HR(0x00000000)
#endif
#ifndef S_FALSE
// A success with a reservation: CoInitializeEx answers it for a repeated call on a thread,
// canUnloadNow for a module still in use.
#define S_FALSE ZX_HR(0x00000001)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ZX_HR(0x80004001)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ZX_HR(0x80004002)
#endif
#ifndef E_POINTER
#define E_POINTER ZX_HR(0x80004003)
#endif
#ifndef E_ABORT
#define E_ABORT ZX_HR(0x80004004)
#endif
#ifndef E_FAIL
#define E_FAIL ZX_HR(0x80004005)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED ZX_HR(0x8000FFFF)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED ZX_HR(0x80070005)
#endif
#ifndef E_HANDLE
#define E_HANDLE ZX_HR(0x80070006)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ZX_HR(0x8007000E)
#endif
#ifndef E_INVALIDARG
// 0x57 is 87, so HRESULT_FROM_WIN32(87) gives this same value.
#define E_INVALIDARG ZX_HR(0x80070057)
#endif

// Activation and registration.
#ifndef CLASS_E_NOAGGREGATION
#define CLASS_E_NOAGGREGATION ZX_HR(0x80040110)
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE ZX_HR(0x80040111)
#endif
#ifndef REGDB_E_READREGDB
#define REGDB_E_READREGDB ZX_HR(0x80040150)
#endif
#ifndef REGDB_E_WRITEREGDB
#define REGDB_E_WRITEREGDB ZX_HR(0x80040151)
#endif
#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG ZX_HR(0x80040154)
#endif
#ifndef CO_E_NOTINITIALIZED
#define CO_E_NOTINITIALIZED ZX_HR(0x800401F0)
#endif
#ifndef CO_E_CLASSSTRING
// CLSIDFromString answers this for malformed text; IIDFromString turns it into E_INVALIDARG.
#define CO_E_CLASSSTRING ZX_HR(0x800401F3)
#endif
#ifndef CO_E_DLLNOTFOUND
#define CO_E_DLLNOTFOUND ZX_HR(0x800401F8)
#endif
#ifndef CO_E_ERRORINDLL
// loadModule answers this for a file that loads but exports neither DllGetClassObject nor
// DllGetTypeLib, as opposed to CO_E_DLLNOTFOUND for one that cannot be loaded.
#define CO_E_ERRORINDLL ZX_HR(0x800401F9)
#endif
#ifndef CO_E_OBJISREG
#define CO_E_OBJISREG ZX_HR(0x800401FB)
#endif
#ifndef CO_E_OBJNOTCONNECTED
#define CO_E_OBJNOTCONNECTED ZX_HR(0x800401FD)
#endif
#ifndef CO_E_SERVER_STOPPING
#define CO_E_SERVER_STOPPING ZX_HR(0x80004028)
#endif
#ifndef CO_E_SERVER_EXEC_FAILURE
#define CO_E_SERVER_EXEC_FAILURE ZX_HR(0x80080005)
#endif

// Calls to other processes.
#ifndef RPC_E_SERVERFAULT
#define RPC_E_SERVERFAULT ZX_HR(0x80010105)
#endif
#ifndef RPC_E_DISCONNECTED
#define RPC_E_DISCONNECTED ZX_HR(0x80010108)
#endif
#ifndef RPC_E_TIMEOUT
#define RPC_E_TIMEOUT ZX_HR(0x8001011F)
#endif

// Dispatch.
#ifndef DISP_E_UNKNOWNINTERFACE
#define DISP_E_UNKNOWNINTERFACE ZX_HR(0x80020001)
#endif
#ifndef DISP_E_MEMBERNOTFOUND
#define DISP_E_MEMBERNOTFOUND ZX_HR(0x80020003)
#endif
#ifndef DISP_E_PARAMNOTFOUND
#define DISP_E_PARAMNOTFOUND ZX_HR(0x80020004)
#endif
#ifndef DISP_E_TYPEMISMATCH
#define DISP_E_TYPEMISMATCH ZX_HR(0x80020005)
#endif
#ifndef DISP_E_UNKNOWNNAME
#define DISP_E_UNKNOWNNAME ZX_HR(0x80020006)
#endif
#ifndef DISP_E_NONAMEDARGS
#define DISP_E_NONAMEDARGS ZX_HR(0x80020007)
#endif
#ifndef DISP_E_BADVARTYPE
#define DISP_E_BADVARTYPE ZX_HR(0x80020008)
#endif
#ifndef DISP_E_EXCEPTION
#define DISP_E_EXCEPTION ZX_HR(0x80020009)
#endif
#ifndef DISP_E_OVERFLOW
#define DISP_E_OVERFLOW ZX_HR(0x8002000A)
#endif
#ifndef DISP_E_BADINDEX
#define DISP_E_BADINDEX ZX_HR(0x8002000B)
#endif
#ifndef DISP_E_UNKNOWNLCID
#define DISP_E_UNKNOWNLCID ZX_HR(0x8002000C)
#endif
#ifndef DISP_E_ARRAYISLOCKED
#define DISP_E_ARRAYISLOCKED ZX_HR(0x8002000D)
#endif
#ifndef DISP_E_BADPARAMCOUNT
#define DISP_E_BADPARAMCOUNT ZX_HR(0x8002000E)
#endif
#ifndef DISP_E_PARAMNOTOPTIONAL
#define DISP_E_PARAMNOTOPTIONAL ZX_HR(0x8002000F)
#endif
#ifndef DISP_E_BADCALLEE
#define DISP_E_BADCALLEE ZX_HR(0x80020010)
#endif
#ifndef DISP_E_NOTACOLLECTION
#define DISP_E_NOTACOLLECTION ZX_HR(0x80020011)
#endif
#ifndef DISP_E_DIVBYZERO
#define DISP_E_DIVBYZERO ZX_HR(0x80020012)
#endif

// Connection points.
#ifndef CONNECT_E_NOCONNECTION
#define CONNECT_E_NOCONNECTION ZX_HR(0x80040200)
#endif
#ifndef CONNECT_E_ADVISELIMIT
#define CONNECT_E_ADVISELIMIT ZX_HR(0x80040201)
#endif
#ifndef CONNECT_E_CANNOTCONNECT
#define CONNECT_E_CANNOTCONNECT ZX_HR(0x80040202)
#endif
