// The bus protocol between proxies and local servers. Internal to the bus
// layer.
//
// Class object at /zx/class/<clsid hex>, interface kClassIface:
//   Create() -> (i hr, s objectPath)       a new object for the caller
//   Lock(b)  -> (i hr)                      LockServer
// Object at /zx/obj/<n>, interface kObjectIface:
//   Invoke(i dispid, q flags, ay args) -> (i hr, ay reply)
//   GetIDsOfNames(s name) -> (i hr, u dispid)
//   FindConnectionPoint(s iid) -> (i hr)
//   ConnectionPoints() -> (i hr, s iids)    the points' iids, ';' between
//   Advise(s iid) -> (i hr, u cookie)       the caller's sink subscribes
//   Unadvise(u cookie) -> (i hr)
//   Release() -> (i hr)
//   signal Event(u cookie, i dispid, ay args)
//
// args: u32 count, the VARIANTs as in rgvarg (last parameter first), u32
// named count and the named DISPIDs, u8 whether a result is wanted.
// reply: the result VARIANT, u32 argErr, the EXCEPINFO (u16 code, i32
// scode, source, description, help file as BSTRs, u32 help context), the
// error information (u8 present, iid text, source, description), then u32
// count of by-reference values and (u32 index, VARIANT) for each (none for
// a member the object does not have: it changed nothing), then u32
// count of the stream arguments the member changed in place and (u32
// index, stream image) for each. An out-value that cannot be carried (an
// object that is no stream or storage, a stream beyond the size limit)
// fails the call with the reason, and no out-values are sent. A call
// that ran nothing (refused, its object gone, its arguments unreadable)
// has a failed hr and an empty reply.
//
// Every object member serves only the client that made the object (its
// connection or another of its process); any other caller gets
// E_ACCESSDENIED and empty values. So does every call on a connection
// whose process has ended (a process it started shares its socket).
#pragma once
#include <string>
#include <vector>

#include "platform/com/dispatch.h"

namespace zx::bus::proto {

inline constexpr const char* kClassIface = "org.pathmere.Zorvex.ClassObject";
inline constexpr const char* kObjectIface = "org.pathmere.Zorvex.Dispatch";
inline constexpr const char* kCreate = "Create";
inline constexpr const char* kLock = "Lock";
inline constexpr const char* kInvoke = "Invoke";
inline constexpr const char* kGetIDs = "GetIDsOfNames";
inline constexpr const char* kFindPoint = "FindConnectionPoint";
inline constexpr const char* kEnumPoints = "ConnectionPoints";
inline constexpr const char* kAdvise = "Advise";
inline constexpr const char* kUnadvise = "Unadvise";
inline constexpr const char* kRelease = "Release";
inline constexpr const char* kEventSignal = "Event";

// Most arguments of one call accepted from a peer.
constexpr uint32_t kMaxArgs = 64;

std::string hexOf(const GUID& g);
std::string classPath(REFCLSID clsid);
std::string objectPath(uint64_t id);

// A typed wrapper over a dispatch object for iid, when one was registered
// (registerInterfaceProxy); E_NOINTERFACE otherwise. d keeps its reference.
HRESULT wrapDispatch(IDispatch* d, REFIID iid, void** ppv);

// Client: applies a reply to the caller's arguments and out-values.
HRESULT readInvokeReply(int32_t hr, const std::vector<uint8_t>& reply, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr);

// Server: runs one Invoke request against disp; answers hr and the reply.
int32_t serveInvoke(IDispatch* disp, int32_t dispid, uint16_t flags, const std::vector<uint8_t>& args,
                    std::vector<uint8_t>* reply);

// Server: the reply of an Invoke answered later (LaterAnswer): the
// member's hr, its result and its error information, as serveInvoke
// gives them for a member that returned so, with no by-reference values
// or streams.
int32_t laterReply(HRESULT memberHr, const VARIANT* result, const com::ErrorInfo* error,
                   std::vector<uint8_t>* reply);

}  // namespace zx::bus::proto
