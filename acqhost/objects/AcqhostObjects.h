// The server's three classes and its application side: "Acqhost.VirInst"
// (the host data system's instrument), "Acqhost.PrivateStatus" (the status
// display's window on the engine) and "Acqhost.TuneProxy" (the tune
// program's object, with its ITuneEvent connection point), all acting on the
// one engine, and CAcqhostApp, which relays the engine's messages to the
// registered tune object's event sinks on the main thread.
//
// Every call arrives on the main thread (the bus serves it there); the
// engine's other threads only post. Each object holds a lock on the server
// module from construction to destruction, so a server started by
// activation ends after its last client.
#pragma once
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "acqhost/engine/MSIO.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "platform/base/logwriter.h"
#include "platform/bus/bus.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/kobj/kobj.h"
#include "platform/msg/msg.h"

namespace acqhost {

using zx::com::guid;

inline constexpr GUID kLibId = guid("{5B6FF5C0-ABC5-4EEB-9784-034C831FFA5C}");
inline constexpr CLSID kClsidStatus = guid("{5B6FF5C3-ABC5-4EEB-9784-034C831FFA5C}");
inline constexpr CLSID kClsidVirInst = guid("{5B6FF5C6-ABC5-4EEB-9784-034C831FFA5C}");
inline constexpr GUID kAppId = kClsidVirInst;
inline constexpr IID kIidStatusDisp = guid("{5B6FF5C1-ABC5-4EEB-9784-034C831FFA5C}");
inline constexpr IID kIidStatusDual = guid("{5B6FF5C2-ABC5-4EEB-9784-034C831FFA5C}");
inline constexpr IID kIidVirInstDisp = guid("{5B6FF5C4-ABC5-4EEB-9784-034C831FFA5C}");
inline constexpr IID kIidVirInstDual = guid("{5B6FF5C5-ABC5-4EEB-9784-034C831FFA5C}");

inline constexpr const char* kProgIdVirInst = "Acqhost.VirInst";
inline constexpr const char* kProgIdStatus = "Acqhost.PrivateStatus";

// The three classes, in the order their class objects are made.
std::span<const zx::com::ClassEntry> classTable();
// The server module over the class table (its lock counts the objects).
zx::com::ServerModule& serverModule();
// The tune event interface's key (HKEY_CLASSES_ROOT\Interface\{IID}), so
// that event calls marshal to the tune program: written when the server is
// registered and removed with it, never while the server serves (a
// registry write may wait for another process's write lock).
HRESULT registerTuneEventInterface();
HRESULT unregisterTuneEventInterface();

// Error information beside a failure: each class answers it for its dual
// interface (S_OK) and for no other interface (S_FALSE).
struct ISupportErrorInfo : IUnknown {
    static constexpr IID iid = guid("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};
template <const IID& DualIid>
class SupportErrorInfoFor : public ISupportErrorInfo {
  public:
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == DualIid ? S_OK : S_FALSE;
    }
};

// The members of every class through dispatch. An exception that escapes
// a member becomes error information for the member's dual interface, from
// "Acqhost": E_OUTOFMEMORY for a failed allocation, E_UNEXPECTED for
// anything else.
//
// Each call runs as its caller's for the engine's gate (CMSIO::MayChange):
// the host's for an interface that says so (kCaller, the virtual
// instrument's, naming the object), a client's for any other, so no member
// of any object changes what the host holds, and no virtual instrument but
// the session's owner changes the instrument or the run. A call the gate
// refused anywhere in it answers with the refusal (kHostRunHoldsInstrument,
// with why), whatever the member made of it.
inline constexpr const char* kOutOfMemoryText = "Out of memory.";
inline constexpr const char* kInternalFailureText = "An unexpected error has occurred.";

template <class Dual>
constexpr CMSIO::Caller callerOf() {
    if constexpr (requires { Dual::kCaller; })
        return Dual::kCaller;
    else
        return CMSIO::Caller::Client;
}

template <auto M>
HRESULT invokeGuarded(void* object, zx::com::DispArgs& a) {
    using Dual = typename zx::com::detail::MemberTraits<decltype(M)>::Class;
    // A host's call names the virtual instrument it came through, by the
    // identity it was given at its making: the engine knows the session's
    // owner by it.
    CMSIO::HostId host = 0;
    if constexpr (callerOf<Dual>() == CMSIO::Caller::Host) host = static_cast<const Dual*>(object)->HostIdentity();
    CMSIO::CallerScope call(callerOf<Dual>(), host);
    // The log lines the call says are its client's: one client's calls cost
    // the logs a bounded number of lines (platform/base/logwriter.h).
    zx::logs::ClientScope lines(zx::bus::currentCaller().pid);
    HRESULT hr = S_OK;
    try {
        hr = zx::com::detail::invokeMember<M>(object, a);
    } catch (const std::bad_alloc&) {
        hr = zx::com::reportError(Dual::iid, "Acqhost", kOutOfMemoryText, E_OUTOFMEMORY);
    } catch (...) {
        hr = zx::com::reportError(Dual::iid, "Acqhost", kInternalFailureText, E_UNEXPECTED);
    }
    if (call.Refused())
        return zx::com::reportError(Dual::iid, "Acqhost",
                                    call.Refusal().empty() ? std::string(kHostRunHoldsText) : call.Refusal(),
                                    kHostRunHoldsInstrument);
    return hr;
}
// A member whose result is a flag (a BOOL, which the dual interface gives
// as long 1 or 0, or a VARIANT_BOOL): through dispatch it is a VARIANT_BOOL.
template <auto M>
HRESULT invokeBoolResult(void* object, zx::com::DispArgs& a) {
    const HRESULT hr = invokeGuarded<M>(object, a);
    VARIANT* r = a.result();
    if (SUCCEEDED(hr) && r && (r->vt == VT_I4 || r->vt == VT_I2)) {
        const bool on = r->vt == VT_I4 ? r->lVal != 0 : r->iVal != 0;
        r->vt = VT_BOOL;
        r->boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return hr;
}
template <auto M>
constexpr zx::com::DispMember method(DISPID id, const char* name) {
    return {id, name, DISPATCH_METHOD, &invokeGuarded<M>};
}
template <auto M>
constexpr zx::com::DispMember boolMethod(DISPID id, const char* name) {
    return {id, name, DISPATCH_METHOD, &invokeBoolResult<M>};
}
template <auto M>
constexpr zx::com::DispMember propertyGet(DISPID id, const char* name) {
    return {id, name, DISPATCH_PROPERTYGET, &invokeGuarded<M>};
}
template <auto M>
constexpr zx::com::DispMember boolPropertyGet(DISPID id, const char* name) {
    return {id, name, DISPATCH_PROPERTYGET, &invokeBoolResult<M>};
}
template <auto M>
constexpr zx::com::DispMember propertyPut(DISPID id, const char* name) {
    return {id, name, DISPATCH_PROPERTYPUT, &invokeGuarded<M>};
}

// The start-the-tune-program message: posted to the main thread, its
// handler (OnStartUI) starts the tune program through the launcher unless
// one answers already.
constexpr UINT kMsgStartUI = WM_USER + 9;
inline constexpr const char* kProgIdLauncher = "VelorinEx.UIProxy";
// The event a host run sets to ask the tune program to let go of the
// instrument (an auto-reset event).
inline constexpr const char* kTuneAcquisitionEvent = "Global\\Zorvex_Tune_Acquisition_Event";

// The engine the objects act on; set once by the program (or a test).
CMSIO& engine();
void setEngine(CMSIO* msio);
bool hasEngine();

// What a server that ended before its calls' ends (killed, crashed) left
// beside the tune files it writes itself, the default tune file and the
// tune kept for a host run, goes (zx::StgClearLeftFiles): asked once the
// engine is set, done apart as a call's files are (no thread that serves
// calls waits for that disk). Files left beside another target go with the
// next write in their folder.
void clearFilesLeftBeforeStart();

class CTuneProxy;

// The application's relay: one per process.
class CAcqhostApp {
  public:
    static CAcqhostApp& instance();

    // The thread that relays (the main thread): the engine's message sink
    // queues each message there, in posting order.
    void attach(CMSIO& msio, DWORD mainThreadId);
    void detach(CMSIO& msio);
    void PostAppThreadMessage(const AppMessage& m);

    // Registers (p) the target of the events, and replays the display
    // lock, the source-saver state and, while the display is locked, the
    // title. Null clears it.
    void SetTuneProxy(CTuneProxy* p);
    // Clears the registration only when p is the registered object (an
    // object that is not registered cannot unregister another).
    void UnregisterTuneProxy(CTuneProxy* p);
    CTuneProxy* GetTuneProxy();
    // False without a registered object or when its ping failed.
    bool PingUI();
    // Creates the launcher's UI proxy and asks it to start the tune
    // program; false when there is no launcher or it could not.
    static bool StartTuneUIProxy();
    // The start-the-tune-program message: the tune program is started when
    // none is registered or its ping fails.
    void OnStartUI();
    // A thread message of the main thread's loop; true when it was this
    // application's (kMsgStartUI).
    bool OnThreadMessage(const MSG& m);

    // The tune/acquisition event, made at start (the tune program opens it
    // before any run wants the instrument) and closed at exit. False, with
    // a note to the debugger output, when it cannot be made: start-up goes
    // on without it.
    bool CreateTuneAcquisitionEvent();
    void CloseTuneAcquisitionEvent();

    // The relay of one message (on the main thread).
    void relay(const AppMessage& m);

  private:
    std::recursive_mutex m_RelayLock;
    CTuneProxy* m_pTuneProxy = nullptr;
    bool m_bDisplayLocked = false;
    bool m_bSourceSaverDisabled = false;
    std::optional<std::string> m_KeptTitle;
    DWORD m_dwMainThread = 0;
    std::unique_ptr<zx::NamedEvent> m_pTuneAcquisitionEvent;
};

}  // namespace acqhost
