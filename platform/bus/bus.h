// Out-of-process components (local servers) over D-Bus.
//
// Rules:
//  - The bus: ZORVEX_BUS_ADDRESS when set (tests start a private daemon and
//    set it), else the user's session bus (DBUS_SESSION_BUS_ADDRESS), else
//    one private dbus-daemon per machine root, started on first use and
//    found by every process of the root through run/bus.address.
//  - A class served by a local server is registered with its executable
//    (CLSID\{clsid}\LocalServer32) and an AppID. Its bus name is derived from
//    its CLSID and the machine root (busNameOf), so the servers of several
//    roots share one bus side by side and a root's clients reach only their
//    own root's server. installActivator() makes CoCreateInstance and
//    CoGetClassObject with CLSCTX_LOCAL_SERVER (or CLSCTX_ALL without an
//    in-process server) reach it: when nobody owns the bus name, the
//    registered executable is started with "-Embedding" and waited for (at
//    most the activation time-out), else CO_E_SERVER_EXEC_FAILURE. Two
//    clients that do so at the same moment start a server each: the one
//    that takes the names first serves both; the other finds them taken
//    (CO_E_OBJISREG), gives way and ends, which is no failure. So a server
//    takes its names before it touches what it serves (the instrument
//    server before it opens the instrument's link). The activation waits
//    for any server to take the name, and one that took it and gave it up
//    again meanwhile is activated anew for the call (see below).
//  - One server process serves every object of its classes: each creation
//    makes a new object there. The client holds a proxy implementing
//    IDispatch (by DISPID and by name; typed arguments, by-reference out
//    values, EXCEPINFO and error information cross) and
//    IConnectionPointContainer (Advise subscribes the sink; the events
//    arrive as signals and are delivered on the thread that advised, when
//    it next waits in platform/msg). registerInterfaceProxy adds typed
//    client wrappers for further interface ids.
//  - Every call has a time-out (setCallTimeout, 10 s by default; a thread
//    may give its own calls another for a while, CallTimeoutScope): a dead
//    server answers RPC_E_DISCONNECTED, one that does not answer in time
//    RPC_E_TIMEOUT (a slow server is not a lost one). Events are one-way:
//    firing never waits for a client.
//  - What crosses: the VARIANT types of the wire form (platform/bus/wire.h).
//  - Server: LocalServer::start on the main thread; every incoming call is
//    served on that thread through its platform/msg queue (run it with
//    GetMessage); a member whose answer needs long work answers later
//    (LaterAnswer), and the thread serves other calls meanwhile. Only
//    callers of the same uid are served (E_ACCESSDENIED
//    for others). An object's members (calls, connection points, its
//    release) serve the client that made it only: its connection, or
//    another connection of its process (the client side calls from each
//    thread on a connection of that thread's own). Any other client that
//    calls it by its path (the bus lists the paths to everyone) is refused
//    with E_ACCESSDENIED, and the object is untouched. The served code can
//    ask whose call it serves (currentCaller). When a client leaves the bus
//    (or dies) its objects, locks and advises are released. A client
//    connection is also known by its process (the bus's credentials,
//    asked of the bus at the connection's first call: that connection's
//    calls wait for the answer, in the order they came, and no other
//    connection's do, as a bus kept busy by many clients connecting
//    answers late): when that process ends, its connections are dropped
//    the same way at once, whatever process keeps their sockets open (a
//    child it forked), and the calls that still come on them are refused
//    with E_ACCESSDENIED and make nothing: a connection's objects belong to
//    the process that made the connection. A server started with -Embedding
//    posts WM_QUIT to its main thread when its last object and lock are
//    gone, having given up its names first (endIfIdle): a client never
//    meets a server that ends. A creation that reaches one that is giving
//    up its names is refused as CO_E_SERVER_STOPPING, and the client side
//    then activates the class again (a new server), as it does for a
//    creation whose name has no owner by the time its call reaches the bus.
//    So is one that reaches a server that stops with its names (stop) or
//    gives way after it took some of them (start): every call that reached
//    a server is answered before the server leaves the bus.
//  - Lifetime on the client: the proxy's last Release releases the server
//    object.
#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/dispatch.h"
#include "platform/com/server.h"

namespace zx::bus {

// ------------------------------------------------------------------ bus

// The address this process uses (see above); empty when no bus can be had.
std::string busAddress();

// A dbus-daemon of its own for tests and tools, ended with the object.
class PrivateDaemon {
public:
    // Starts the daemon with its socket in dir; ok() tells whether it runs.
    explicit PrivateDaemon(const std::string& dir);
    ~PrivateDaemon();
    PrivateDaemon(const PrivateDaemon&) = delete;
    PrivateDaemon& operator=(const PrivateDaemon&) = delete;
    bool ok() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string address_;
};

// Time-outs in milliseconds. callTimeout: the one the calling thread's
// calls have now.
void setCallTimeout(int ms);
int callTimeout();
void setActivationTimeout(int ms);

// The calling thread's calls have the time-out given (instead of the
// process's) while the object lives; scopes nest.
class CallTimeoutScope {
public:
    explicit CallTimeoutScope(int ms);
    ~CallTimeoutScope();
    CallTimeoutScope(const CallTimeoutScope&) = delete;
    CallTimeoutScope& operator=(const CallTimeoutScope&) = delete;

private:
    int previous_;
};

// The bus name of a class in this process's machine root
// ("org.pathmere.Zorvex.R" + 16 hex digits of the root's canonical path +
// ".C" + the CLSID's 32 hex digits).
std::string busNameOf(REFCLSID clsid);

// ------------------------------------------------------------- registry

// Writes the ProgID keys, CLSID\{clsid} with LocalServer32 = exePath and
// AppID = appId, and AppID\{appId} (named appName) with the executable's
// file name under AppID. No InprocServer32 is written.
HRESULT registerLocalServer(std::span<const com::ClassEntry> classes, const GUID& appId,
                            std::string_view appName, std::string_view exePath);
HRESULT unregisterLocalServer(std::span<const com::ClassEntry> classes, const GUID& appId,
                              std::string_view exePath);

// ----------------------------------------------------------------- client

// Makes CLSCTX_LOCAL_SERVER requests go over the bus (idempotent).
void installActivator();

// The class object of a local server class (a proxy factory).
HRESULT getLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// Whether a server serves the class now (owns its bus name); nothing is
// started.
bool isServed(REFCLSID clsid);

// A typed wrapper: given a dispatch object (one reference handed over),
// answers an object that implements the interface (one reference). Used for
// client proxies asked for iid, and on the server for a remote event sink
// asked for its event interface (without a wrapper the sink offers only
// IDispatch, and events are fired through Invoke).
using InterfaceProxyMaker = HRESULT (*)(IDispatch* proxy, void** ppv);
void registerInterfaceProxy(REFIID iid, InterfaceProxyMaker maker);

// ----------------------------------------------------------------- server

// The client connection whose call the serving thread serves now: its
// unique bus name and its process id (from the bus's credentials of the
// call). Outside a served call (an object made in process, the server's
// own work) the name is empty and the pid 0. The class factory's
// CreateInstance for a client's creation runs within its call, so an
// object can note who made it. A client process may call from several
// connections (one per calling thread), so the pid, not the name, tells
// one client process from another; zx::processInWords
// (platform/kobj/process.h) puts the pid in words. The process key is the
// server's own number for the client process (the one it follows): the
// same for each of its connections, and never given to another client
// (a pid may be reused once its process has ended); a connection whose
// process is not known has a key of its own. Outside a served call it is
// 0. What the serving thread does while a served call waits in a message
// loop (timers, posted work) still sees that call's caller.
struct Caller {
    std::string name;
    uint32_t pid = 0;
    uint64_t process = 0;
};
Caller currentCaller();

// A served call's answer, given later. A member whose answer needs work
// that must not hold up the serving thread (a file on a slow disk) takes
// its call's answer (answerLater, on the serving thread, within its served
// Invoke) and returns: nothing is sent for the call then, and the serving
// thread serves every other call meanwhile. The answer is given once
// (answer, from any thread): the member's HRESULT, its result and, for a
// failure, its error information, as the member's own return would have
// given them (a failure reaches the caller as its exception information).
// No by-reference value goes back with it. One never given is answered
// E_UNEXPECTED when the object goes. The caller waits for it as long as
// its own call time-out: a member that answers later bounds its work
// within the time-out its callers give that call. Outside a served Invoke
// (a call in process, or a second take) answerLater answers an empty
// object, and the member answers within its call.
class LaterAnswer {
public:
    LaterAnswer() = default;
    ~LaterAnswer();
    LaterAnswer(LaterAnswer&& other) noexcept;
    LaterAnswer& operator=(LaterAnswer&& other) noexcept;
    LaterAnswer(const LaterAnswer&) = delete;
    LaterAnswer& operator=(const LaterAnswer&) = delete;
    explicit operator bool() const { return call_ != 0; }
    void answer(HRESULT hr, const VARIANT* result = nullptr, const com::ErrorInfo* error = nullptr);

private:
    friend LaterAnswer answerLater();
    explicit LaterAnswer(uint64_t call) : call_(call) {}
    uint64_t call_ = 0;
};
LaterAnswer answerLater();

class LocalServer {
public:
    // Whether the command line asks for a server started by activation.
    static bool embeddingRequested(int argc, char** argv);

    // Serves the classes whose class objects this process registered with
    // CoRegisterClassObject; the calling thread becomes the serving thread.
    // Fails when the bus cannot be reached, or with CO_E_OBJISREG when a
    // name is owned already (by another server of this root); *why then
    // says which, in words for the user (the class and the process that
    // serves it), and no name is kept (the calls that reached it
    // meanwhile are answered as stop answers them). A server started by
    // activation that meets CO_E_OBJISREG gives way quietly: its client is
    // served by the other one.
    HRESULT start(std::span<const CLSID> classes, bool embedding, std::string* why = nullptr);
    // Gives the names up and drops every object. The calls that reached
    // the server and are still to be answered are answered then: a
    // creation or a lock CO_E_SERVER_STOPPING (its client activates the
    // class anew), any other RPC_E_DISCONNECTED.
    void stop();
    // The end of a server whose own rule says it may end (serving thread,
    // between calls): false while a client holds an object or a lock here.
    // Else the names go first, so that no new client finds the server; the
    // calls that reached it before are served, a creation or a lock
    // refused with CO_E_SERVER_STOPPING (its client then starts a new
    // server); answers true, and the caller ends its loop. A server started
    // with -Embedding does this itself when its last object and lock go.
    bool endIfIdle();
    ~LocalServer();

    // Served objects, advises and locks (LockServer) held by clients, in
    // this process (serving thread); calls whose answer is still to come
    // (LaterAnswer).
    static size_t objectCount();
    static size_t adviseCount();
    static size_t lockCount();
    static size_t laterCount();
};

}  // namespace zx::bus
