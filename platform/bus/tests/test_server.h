// A small local server for the bus tests: one class with a few members and
// one event, served by this test program started as a child process.
#pragma once
#include "platform/com/dispatch.h"

namespace bustest {

inline constexpr CLSID kClsid = zx::com::guid("{3E0C9A51-7D2B-4C88-9F1A-5B6C7D8E9F01}");
inline constexpr GUID kAppId = zx::com::guid("{3E0C9A51-7D2B-4C88-9F1A-5B6C7D8E9F02}");
inline constexpr IID kEventsIid = zx::com::guid("{3E0C9A51-7D2B-4C88-9F1A-5B6C7D8E9F03}");
inline constexpr const char* kProgId = "ZxBusTest.Object.1";
// A second class the server serves when started with "second-class" (its
// name taken after the first one's).
inline constexpr CLSID kSecondClsid = zx::com::guid("{3E0C9A51-7D2B-4C88-9F1A-5B6C7D8E9F05}");

enum Member : DISPID {
    kEcho = 1,
    kScale,
    kMatrix,
    kTotal,
    kReverse,
    kFail,
    kFire,
    kObjectCount,
    kAdviseCount,
    kProcessId,
    kPause,
    kQuit,
    kSwap,
    kFillStream,    // (IUnknown* stream, BSTR text): writes text at the stream's start
    kStreamLength,  // (IUnknown* stream, LONG* n): reads the stream only
    kStreamRef,     // (IUnknown** stream, LONG how): 0 appends "!", 1 puts a new
                    // stream ("new"), 2 puts an object that is no stream
    kRoot,          // the server's machine root
    // Whose calls the object saw, each as "<unique bus name> <pid>":
    kCaller,        // this call's caller (and notes what the thread sees after the call)
    kMaker,         // the caller when the object was made
    kAfterCall,     // what the serving thread saw after the last kCaller call, between calls
    kLockCount,     // the locks (LockServer) clients hold in the server
    kReleased,      // the makers of the objects released so far, a line each, in order
    kLater,         // (BSTR marker, LONG how, BSTR* out): answered later, by a thread of its
                    // own once the file marker exists: how 0 "later:" + marker, 1 a failure
                    // (E_INVALIDARG, "the disk said no"), 2 never (the answer dropped);
                    // in process it answers at once
    kLaterCount,    // the calls whose answer is still to come
};

constexpr DISPID kOnValue = 1;  // the event: OnValue(LONG)

// Registers the class with this test program as its server. viaQueue:
// the server's main thread behaves like one with an event loop of its own
// (a wake hook), so calls reach it through its message queue. slowEnd: the
// server takes a while (300 ms) to end once its loop is over, as a server
// that closes what it held then.
void registerServer(bool viaQueue = false, bool slowEnd = false);

// How long a started server waits for its first client: longer than a
// client waits for the server it started (the activation time).
constexpr unsigned kNoClientEndMs = 12000;

}  // namespace bustest
