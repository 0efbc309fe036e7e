// The server side: bus names, class objects and the table of served
// objects, all used on the serving thread; the bus loop only receives and
// sends.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/bus/loop.h"
#include "platform/bus/proto.h"
#include "platform/bus/wire.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"

namespace zx::bus {

using detail::BusLoop;

namespace {

// A sink that turns the event calls of one advise into signals.
class SignalSink final : public IDispatch {
public:
    SignalSink(std::string path, uint32_t cookie, const IID& iid)
        : path_(std::move(path)), cookie_(cookie), iid_(iid) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IUnknown::iid || riid == IDispatch::iid) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        // The event interface itself only through a typed wrapper; else the
        // connection point keeps the sink as IDispatch.
        if (riid == iid_) return proto::wrapDispatch(this, riid, ppv);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* c) override {
        if (c) *c = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** i) override {
        if (i) *i = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // One-way: the signal is queued for the bus and the firing code goes on.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    void detach() { live_ = false; }

private:
    std::atomic<ULONG> refs_{1};
    std::string path_;
    uint32_t cookie_;
    IID iid_;
    bool live_ = true;
};

struct Advise {
    com::ComPtr<IConnectionPoint> point;
    DWORD pointCookie = 0;
    SignalSink* sink = nullptr;  // one reference
};

struct Served {
    com::ComPtr<IDispatch> disp;
    std::string owner;      // unique bus name of the client
    uint32_t ownerPid = 0;  // its process (0: unknown)
    std::map<uint32_t, Advise> advises;
};

// What the bus's credentials say of a client connection.
struct Peer {
    uid_t uid = static_cast<uid_t>(-1);
    uint32_t pid = 0;  // 0: not known
    // Its process's key (in State::processes when followed; a connection
    // whose process is not known has a key of its own, in no entry; 0:
    // none, a caller not served), and whether that
    // process has ended while the connection stays on the bus (a process
    // it started keeps its socket): it was dropped then, and its calls are
    // refused from then on (said once in the log).
    uint64_t process = 0;
    bool ended = false;
    bool refusalSaid = false;
};

// A client process that the server follows: its connections that called
// here, and the loop's watch of its end.
struct ClientProcess {
    uint32_t pid = 0;
    uint64_t watch = 0;
    std::set<std::string> connections;
};

// What a served call answers; empty when its member took the answer for
// later (LaterAnswer), which then sends it.
using Answer = std::function<void(sdbus::MethodReply&)>;
// A call's answer when it ran nothing, by the HRESULT given (its other
// values empty).
using Refusal = std::function<Answer(HRESULT)>;
// A served call's work, run on the serving thread for its sender.
using Work = std::function<Answer(const std::string& sender)>;

// A call kept until it is answered, and what it answers if the server
// stops first.
struct KeptCall {
    sdbus::MethodCall call;
    Answer stopped;
};

// A call from a connection whose credentials the bus has not told yet:
// held, in the order the calls came, until they come.
struct HeldCall {
    sdbus::MethodCall call;
    Refusal refused;
    Work work;
    HRESULT stopping = RPC_E_DISCONNECTED;  // its answer if the server stops first
};
struct Asking {
    std::vector<HeldCall> calls;
    bool left = false;  // the connection left the bus meanwhile
    bool boundSaid = false;
};

// Everything here belongs to the serving thread, except what the loop
// thread keeps (below), which only it touches.
struct State {
    BusLoop* loop = nullptr;
    // The serving thread's own connection when it serves it itself (a
    // thread without another event loop); else the loop's connection is
    // used and calls are posted to the serving thread.
    std::unique_ptr<sdbus::IConnection> own;
    DWORD thread = 0;
    bool embedding = false;
    bool running = false;
    // The names are given up for the server's end: a creation or a lock is
    // refused from then on (CO_E_SERVER_STOPPING).
    bool ending = false;
    // A started server's end is looked at later, between calls (endAfterCall:
    // once the call in hand is over).
    bool endPosted = false;
    bool endAfterCall = false;
    std::vector<CLSID> classes;
    std::vector<std::string> names;  // the bus names taken, as taken (the root may be given up later)
    std::map<uint64_t, Served> objects;
    std::map<std::string, int> locks;  // by client
    uint64_t nextObject = 1;
    uint32_t nextCookie = 1;
    // Bus objects to drop, and how many calls are being served (a call may
    // wait and serve another meanwhile; a reply goes first: it still reads
    // the object's method table).
    std::vector<std::string> toErase;
    int inCall = 0;
    // Loop thread only (the serving thread's when it serves its own
    // connection):
    std::map<std::string, std::unique_ptr<sdbus::IObject>> busObjects;
    std::map<std::string, Peer> peers;  // by client, until it leaves the bus
    // The connections whose credentials have been asked of the bus and not
    // told yet, with their calls meanwhile; the bus's own object, which is
    // asked.
    std::map<std::string, Asking> asking;
    std::unique_ptr<sdbus::IProxy> driver;
    std::map<uint64_t, ClientProcess> processes;
    uint64_t nextProcess = 1;
    // The calls to be answered (now, or later by their member), and the
    // bus objects that go once theirs are (a reply reads its object's
    // method table).
    std::map<uint64_t, KeptCall> calls;
    uint64_t nextCall = 1;
    std::set<std::string> eraseAfterAnswers;
    // Calls whose answer a member took for later and has not given yet
    // (any thread gives it; the count is looked at on the serving thread).
    std::atomic<size_t> later{0};
};

State& st() {
    static auto* s = new State;
    return *s;
}

bool direct() { return st().own != nullptr; }
sdbus::IConnection& conn() { return direct() ? *st().own : st().loop->connection(); }

// Runs fn where the connection is used: the loop's thread, or the serving
// thread itself.
void onBus(std::function<void()> fn) {
    if (!direct()) return st().loop->post(std::move(fn));
    if (GetCurrentThreadId() == st().thread) return fn();
    msg::postCall(st().thread, std::move(fn));
}
// The same, always later: for dropping a bus object, which may be the one
// whose call is being handled.
void onBusLater(std::function<void()> fn) {
    // On the loop, a round later: the reply to the call in hand (queued
    // after this) still reads the object's method table.
    if (!direct()) return st().loop->post([fn = std::move(fn)] { st().loop->post(fn); });
    msg::postCall(st().thread, std::move(fn));
}
bool callAwaitsAnswer(const std::string& path) {
    return std::any_of(st().calls.begin(), st().calls.end(),
                       [&](const auto& c) { return path == c.second.call.getPath(); });
}
// Where the connection is used: the bus objects of paths go, except one
// that a call still to be answered was made on: that one goes once the
// call is answered (answerCall).
void eraseBusObjects(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        if (callAwaitsAnswer(p)) st().eraseAfterAnswers.insert(p);
        else st().busObjects.erase(p);
    }
}
void flushErase() {
    if (st().toErase.empty()) return;
    onBusLater([paths = std::exchange(st().toErase, {})] { eraseBusObjects(paths); });
}

void onBusSync(const std::function<void()>& fn) {
    if (!direct()) return st().loop->runSync(fn);
    fn();  // the serving thread only
}

HRESULT SignalSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    if (!live_) return S_OK;
    Writer w;
    const UINT n = params ? params->cArgs : 0;
    w.u32(n);
    for (UINT i = 0; i < n; ++i)
        if (HRESULT hr = w.variant(params->rgvarg[i]); FAILED(hr)) return hr;
    onBus([path = path_, cookie = cookie_, id, bytes = std::move(w.data())] {
        auto it = st().busObjects.find(path);
        if (it == st().busObjects.end()) return;
        try {
            auto sig = it->second->createSignal(proto::kObjectIface, proto::kEventSignal);
            sig << cookie << static_cast<int32_t>(id) << bytes;
            it->second->emitSignal(sig);
        } catch (const sdbus::Error&) {
        }
    });
    return S_OK;
}

// ------------------------------------------------------------ the loop side

void processEnded(uint64_t process);

// Only callers of this user are served.
bool sameUser(const Peer& p) { return p.uid == ::geteuid(); }

// Loop thread: the process of the client connection sender is followed
// from its first call on, one watch for all of its connections. A
// connection whose process has ended before its first call is taken for
// ended at once.
void followProcess(const std::string& sender, Peer* p) {
    for (auto& [key, proc] : st().processes) {
        if (proc.pid != p->pid) continue;
        proc.connections.insert(sender);
        p->process = key;
        return;
    }
    const uint64_t key = st().nextProcess++;
    // The end is heard on the loop's thread; it is taken where the
    // connection is served (there, or the serving thread).
    const DWORD servingThread = direct() ? st().thread : 0;
    const uint64_t watch = st().loop->watchProcess(p->pid, [key, servingThread] {
        if (servingThread) msg::postCall(servingThread, [key] { processEnded(key); });
        else processEnded(key);
    });
    if (!watch) {
        p->ended = true;
        return;
    }
    st().processes[key] = ClientProcess{p->pid, watch, {sender}};
    p->process = key;
}

// Loop thread: a connection that left the bus is no longer its process's;
// the process is no longer followed once none of its connections is left.
void forgetConnection(const std::string& name, const Peer& p) {
    auto it = st().processes.find(p.process);
    if (it == st().processes.end()) return;
    it->second.connections.erase(name);
    if (!it->second.connections.empty()) return;
    st().loop->unwatchProcess(it->second.watch);
    st().processes.erase(it);
}

// The client whose call the serving thread serves (see currentCaller).
thread_local Caller tCaller;
// The bus's number of the call the serving thread serves (0: none).
thread_local uint64_t tCall = 0;
// An Invoke being served, whose answer its member may take for later.
struct LaterSlot {
    uint64_t call = 0;
    bool taken = false;
};
thread_local LaterSlot* tLaterSlot = nullptr;

// The caller of the calls served while it lives; scopes nest, as a call
// may wait and serve another meanwhile.
class CallerScope {
public:
    explicit CallerScope(Caller c) : previous_(std::exchange(tCaller, std::move(c))) {}
    ~CallerScope() { tCaller = std::move(previous_); }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    Caller previous_;
};

void replyNow(const sdbus::MethodCall& call, const std::function<void(sdbus::MethodReply&)>& fill) {
    try {
        auto reply = call.createReply();
        fill(reply);
        reply.send();
    } catch (const sdbus::Error&) {
        // The caller has gone meanwhile (an answer given later).
    }
}

void afterCall();

// Where the connection is used: answers the call id (a connection that
// broke meanwhile gets nothing), and lets its object go if it was to.
void answerCall(uint64_t id, const Answer& answer) {
    auto it = st().calls.find(id);
    if (it == st().calls.end()) return;
    const std::string path = it->second.call.getPath();
    try {
        replyNow(it->second.call, answer);
    } catch (const sdbus::Error&) {
    }
    st().calls.erase(it);
    if (st().eraseAfterAnswers.count(path) && !callAwaitsAnswer(path)) {
        st().eraseAfterAnswers.erase(path);
        st().busObjects.erase(path);
    }
}

// The answer of a call that ran nothing: hr, and empty values for the rest
// of its reply.
template <class... Rest>
Refusal refusal(Rest... rest) {
    return [=](HRESULT hr) -> Answer {
        return [=](sdbus::MethodReply& r) {
            r << static_cast<int32_t>(hr);
            ((r << rest), ...);
        };
    };
}

Answer hrOnly(HRESULT hr) { return refusal()(hr); }

// Runs a call's work on the serving thread as its caller, the call's id
// current (a member that answers later takes it from there).
Answer runWork(uint64_t id, const Caller& caller, const Work& work) {
    ++st().inCall;
    CallerScope scope(caller);
    const uint64_t outer = std::exchange(tCall, id);
    Answer a = work(caller.name);
    tCall = outer;
    --st().inCall;
    return a;
}

// Keeps the call on the loop thread and runs work on the serving thread;
// the reply it builds is sent from the loop thread (from the serving
// thread when it serves its own connection). A caller of another
// user, or one on a connection whose process has ended (a process it
// started, which shares its socket, calls on it), is answered
// refused(E_ACCESSDENIED) at once, and nothing runs. A call the server
// cannot hand to its serving thread any more (that thread has ended) is
// answered refused(stopping).
void admit(const sdbus::MethodCall& call, const Peer& peer, const Refusal& refused, Work work, HRESULT stopping) {
    if (!sameUser(peer)) {
        replyNow(call, refused(E_ACCESSDENIED));
        return;
    }
    if (peer.ended) {
        if (!std::exchange(st().peers[call.getSender()].refusalSaid, true))
            debugOutput(cformat("bus: calls on the connection %s are refused: its process %u has ended, and a "
                                "connection's objects belong to the process that made it (a process it "
                                "started shares its socket)\n",
                                call.getSender().c_str(), static_cast<unsigned>(peer.pid)));
        replyNow(call, refused(E_ACCESSDENIED));
        return;
    }
    Caller caller{call.getSender(), peer.pid, peer.process};
    // The call is kept until it is answered: now, or later by its member.
    const uint64_t id = st().nextCall++;
    st().calls.emplace(id, KeptCall{call, refused(stopping)});
    if (direct()) {
        // Already on the serving thread, but inside the bus library's
        // dispatch, which holds the connection's lock: the work runs once
        // the dispatch is over (next in this thread's queue, in the order
        // the calls came). Run inside it, a call would take the server's
        // locks under the connection's, while the server uses the
        // connection with its locks held (a client's method lock kept
        // between its calls, an event fired): the two orders together are
        // a lock cycle. A connection the server has stopped serving
        // meanwhile runs nothing more (its calls were answered as it
        // stopped).
        const bool queued = msg::postCall(
            st().thread, [id, connection = st().own.get(), caller = std::move(caller), work = std::move(work)] {
                if (st().own.get() != connection) return;
                Answer answer = runWork(id, caller, work);
                if (answer) answerCall(id, answer);
                flushErase();
                afterCall();
            });
        if (!queued) answerCall(id, refused(stopping));
        return;
    }
    BusLoop* loop = st().loop;
    const bool queued = msg::postCall(st().thread, [loop, id, caller = std::move(caller), work] {
        Answer answer = runWork(id, caller, work);
        loop->post([id, answer, erase = std::exchange(st().toErase, {})] {
            if (answer) answerCall(id, answer);
            eraseBusObjects(erase);
        });
        afterCall();
    });
    if (!queued) answerCall(id, refused(stopping));
}

// How long the bus may take to tell a connection's credentials: only that
// connection's calls wait for them meanwhile.
constexpr uint64_t kCredentialsTimeoutUs = 25000000;
// Most calls held for one connection while its credentials are asked (a
// client calls one at a time on each of its connections).
constexpr size_t kMaxHeldCalls = 256;

void credentialsCame(const std::string& sender, sdbus::MethodReply* reply);

// Where the connection is used: asks the bus for the credentials of the
// connection sender, without waiting for them (credentialsCame takes the
// answer). The bus may be slow to answer (many clients connecting at once
// keep it busy); every other connection's calls are served meanwhile.
void askCredentials(const std::string& sender) {
    try {
        if (!st().driver) st().driver = sdbus::createProxy(conn(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto ask = st().driver->createMethodCall("org.freedesktop.DBus", "GetConnectionCredentials");
        ask << sender;
        st().driver->callMethod(
            ask,
            [sender](sdbus::MethodReply& reply, const sdbus::Error* error) {
                credentialsCame(sender, error ? nullptr : &reply);
            },
            kCredentialsTimeoutUs);
    } catch (const sdbus::Error&) {
        credentialsCame(sender, nullptr);
    }
}

// Where the connection is used: the bus told the credentials of sender
// (reply null: it could not). They are kept until the connection leaves
// the bus, its process followed from now on, and the calls held for it
// are served in the order they came. One whose user cannot be had is
// nobody's: its calls are refused, and it is asked again at its next call.
void credentialsCame(const std::string& sender, sdbus::MethodReply* reply) {
    auto node = st().asking.extract(sender);
    if (node.empty()) return;  // the server stopped meanwhile and answered its calls
    Asking& asked = node.mapped();
    Peer p;
    if (reply && !asked.left) {
        try {
            std::map<std::string, sdbus::Variant> creds;
            *reply >> creds;
            if (auto u = creds.find("UnixUserID"); u != creds.end()) p.uid = u->second.get<uint32_t>();
            if (auto i = creds.find("ProcessID"); i != creds.end()) p.pid = i->second.get<uint32_t>();
        } catch (const sdbus::Error&) {
            p = Peer{};
        }
    }
    if (p.uid != static_cast<uid_t>(-1)) {
        if (p.pid != 0 && sameUser(p)) followProcess(sender, &p);
        // A connection whose process is not known is a client of its own.
        if (p.process == 0 && !p.ended && sameUser(p)) p.process = st().nextProcess++;
        st().peers[sender] = p;
    }
    for (HeldCall& h : asked.calls) admit(h.call, p, h.refused, std::move(h.work), h.stopping);
}

// Where the connection is used: serves a call (admit) once the bus has
// told its sender's credentials. A connection's first call asks for them;
// its calls wait meanwhile, in order, and no other connection's do.
// stopping: what the call answers when the server stops before it is
// served (CO_E_SERVER_STOPPING for a class's: its client then activates
// the class anew).
void serve(const sdbus::MethodCall& call, const Refusal& refused, Work work,
           HRESULT stopping = RPC_E_DISCONNECTED) {
    const std::string sender = call.getSender();
    if (auto it = st().peers.find(sender); it != st().peers.end()) {
        const Peer peer = it->second;
        admit(call, peer, refused, std::move(work), stopping);
        return;
    }
    auto [at, first] = st().asking.try_emplace(sender);
    Asking& asking = at->second;
    if (asking.calls.size() >= kMaxHeldCalls) {
        // Not known yet as a caller of this user: refused as one that is not.
        if (!std::exchange(asking.boundSaid, true))
            debugOutput(cformat("bus: the connection %s sent %zu calls before the bus told who it is; the "
                                "further ones are refused\n",
                                sender.c_str(), kMaxHeldCalls));
        replyNow(call, refused(E_ACCESSDENIED));
        return;
    }
    asking.calls.push_back(HeldCall{call, refused, std::move(work), stopping});
    if (first) askCredentials(sender);
}

// Where the connection is used: the server stops or ends, and the calls
// that reached it are answered as such (each its stopping answer): the
// ones still held for their sender's credentials and, when all is set,
// the ones kept for an answer too (whose work the serving thread will not
// run, or whose answer will not come). No caller is left to hear only
// that the server left the bus.
void answerAsStopping(bool all) {
    for (auto& [sender, asking] : std::exchange(st().asking, {}))
        for (HeldCall& h : asking.calls) replyNow(h.call, h.refused(h.stopping));
    if (!all) return;
    for (auto& [id, kept] : std::exchange(st().calls, {})) replyNow(kept.call, kept.stopped);
}

// Whether the caller is the client that made s: the connection that made
// it, or another connection of the same process (the client side calls
// from each thread on a connection of that thread's own; the process is
// the one the bus knows from the connection's credentials).
bool madeBy(const Served& s, const Caller& c) { return c.name == s.owner || (c.pid != 0 && c.pid == s.ownerPid); }

// Serves a call to the object id for the client that made it: work runs
// with the object (which a member it calls may release: it keeps what it
// needs). Else the call runs nothing and is answered refused(hr):
// RPC_E_DISCONNECTED when the object is gone, E_ACCESSDENIED when another
// client made it (its path is no secret: the bus lists it to everyone).
void serveObject(const sdbus::MethodCall& call, uint64_t id, Refusal refused,
                 std::function<Answer(Served&)> work) {
    serve(call, refused, [id, refused, work = std::move(work)](const std::string&) -> Answer {
        auto it = st().objects.find(id);
        if (it == st().objects.end()) return refused(RPC_E_DISCONNECTED);
        if (!madeBy(it->second, tCaller)) return refused(E_ACCESSDENIED);
        return work(it->second);
    });
}

void checkEnd();

void dropAdvises(Served& s) {
    for (auto& [cookie, a] : s.advises) {
        a.point->Unadvise(a.pointCookie);
        a.sink->detach();
        a.sink->Release();
    }
    s.advises.clear();
}

// Serving thread: drops an object (its advises first, so it can go).
void releaseObject(uint64_t id) {
    auto it = st().objects.find(id);
    if (it == st().objects.end()) return;
    Served s = std::move(it->second);
    st().objects.erase(it);
    dropAdvises(s);
    s.disp.reset();
    st().toErase.push_back(proto::objectPath(id));
    if (!st().inCall) flushErase();
    checkEnd();
}

// Whether no client holds an object or a lock here, and no answer is
// still to come.
bool idle() {
    if (!st().objects.empty() || st().later.load() > 0) return false;
    for (auto& [client, n] : st().locks)
        if (n > 0) return false;
    return true;
}

// Where the connection is used: the server's bus names go, in the order
// they were taken. A client that finds one of them free starts a new
// server, which takes the names in the same order: it gets that one, and
// may meet a later one still held here. Then it gives way and answers the
// calls that reached it as a server that ends (see stop), and its client
// activates the class again, until this server has given up all of them.
void releaseNames() {
    for (const std::string& name : st().names) {
        try {
            conn().releaseName(name);
        } catch (const sdbus::Error&) {
        }
    }
    st().names.clear();
}

// Where the connection is used: what the bus has sent is handed to the
// handlers (served calls are kept, or held for their sender's
// credentials).
void dispatchArrived() {
    try {
        while (conn().processPendingRequest()) {
        }
    } catch (const sdbus::Error&) {
    }
}

// Serving thread: every call that reached the server so far has been
// served (answered, or handed to this thread and run).
void serveWhatArrived() {
    onBusSync([] { dispatchArrived(); });
    msg::processCalls();
}

// Serving thread, between calls: the end of a server that nothing holds.
// Its names go first, so no new client finds it; a call that reached it
// before they went is served then, a creation or a lock refused as
// CO_E_SERVER_STOPPING (its client starts a new server). So no client
// meets a server that ends, and none that made an object loses it.
bool endServing() {
    State& s = st();
    if (!s.running || s.inCall > 0 || !idle()) return false;
    s.ending = true;
    onBusSync([] { releaseNames(); });
    // What the bus routed here by name came before the answer to the
    // release: it is all in hand now. A call whose sender's credentials
    // the bus has not told yet is answered as one that met a server that
    // is ending.
    serveWhatArrived();
    onBusSync([] { answerAsStopping(false); });
    debugOutput("bus: the server's last client has gone; it ends\n");
    return true;
}

// A server started for its clients ends when nothing is left for them;
// that is looked at between calls, as the next thing this thread does.
void checkEnd() {
    if (!st().embedding || !st().running || st().ending || st().endPosted || !idle()) return;
    st().endPosted = true;
    msg::postCall(st().thread, [] {
        st().endPosted = false;
        if (st().inCall > 0) {
            st().endAfterCall = true;
        } else if (st().embedding && endServing()) {
            PostQuitMessage(0);
        }
    });
}

void afterCall() {
    if (st().inCall == 0 && std::exchange(st().endAfterCall, false)) checkEnd();
}

// Serving thread: everything a client that left held (its connection
// left the bus, or its process ended: how). One that held nothing here
// (any other connection of the bus, a server that ended) changes nothing:
// a server that waits for its first object keeps waiting. What the objects
// do as they go is the server's own work, also when a served call waits
// meanwhile.
void dropClient(const std::string& client, const char* how) {
    CallerScope serversOwn{Caller{}};
    std::vector<uint64_t> ids;
    for (auto& [id, s] : st().objects)
        if (s.owner == client) ids.push_back(id);
    const auto lock = st().locks.find(client);
    const bool locked = lock != st().locks.end() && lock->second > 0;
    if (lock != st().locks.end()) st().locks.erase(lock);
    if (!ids.empty() || locked)
        debugOutput(cformat("bus: client %s left (%s); its %zu objects%s go\n", client.c_str(), how, ids.size(),
                            locked ? " and its lock" : ""));
    for (uint64_t id : ids) releaseObject(id);
    if (locked) checkEnd();
}

constexpr const char* kLeftTheBus = "its connection left the bus";
constexpr const char* kProcessEnded = "its process ended";

void registerObject(uint64_t id);

void registerClass(const CLSID& clsid) {
    auto obj = sdbus::createObject(conn(), proto::classPath(clsid));
    obj->registerMethod(proto::kClassIface, proto::kCreate, "", "is", [clsid](sdbus::MethodCall call) {
        serve(call, refusal(std::string()), [clsid](const std::string& sender) -> Answer {
            if (st().ending)
                return [](sdbus::MethodReply& r) { r << static_cast<int32_t>(CO_E_SERVER_STOPPING) << std::string(); };
            com::ComPtr<IClassFactory> factory;
            HRESULT hr = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IClassFactory::iid,
                                          factory.putVoid());
            com::ComPtr<IDispatch> disp;
            if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IDispatch::iid, disp.putVoid());
            if (FAILED(hr)) return [hr](sdbus::MethodReply& r) { r << static_cast<int32_t>(hr) << std::string(); };
            const uint64_t id = st().nextObject++;
            st().objects[id] = Served{disp, sender, tCaller.pid, {}};
            const std::string path = proto::objectPath(id);
            // The object is on the bus before the caller learns its path.
            onBusSync([id] { registerObject(id); });
            return [path](sdbus::MethodReply& r) { r << static_cast<int32_t>(S_OK) << path; };
        }, CO_E_SERVER_STOPPING);
    });
    obj->registerMethod(proto::kClassIface, proto::kLock, "b", "i", [](sdbus::MethodCall call) {
        bool lock = false;
        call >> lock;
        serve(call, refusal(), [lock](const std::string& sender) -> Answer {
            if (lock && st().ending) return hrOnly(CO_E_SERVER_STOPPING);
            int& n = st().locks[sender];
            if (lock) {
                ++n;
            } else if (n > 0) {
                --n;
                checkEnd();
            }
            return hrOnly(S_OK);
        }, lock ? CO_E_SERVER_STOPPING : S_OK);  // (a lock goes with the server)
    });
    obj->finishRegistration();
    st().busObjects[proto::classPath(clsid)] = std::move(obj);
}

// Loop thread: the bus object of a served object. Its members serve the
// client that made the object only (serveObject).
void registerObject(uint64_t id) {
    const std::string path = proto::objectPath(id);
    auto obj = sdbus::createObject(conn(), path);
    obj->registerMethod(proto::kObjectIface, proto::kInvoke, "iqay", "iay", [id](sdbus::MethodCall call) {
        int32_t dispid = 0;
        uint16_t flags = 0;
        std::vector<uint8_t> args;
        call >> dispid >> flags >> args;
        serveObject(call, id, refusal(std::vector<uint8_t>()),
                    [dispid, flags, args = std::move(args)](Served& s) -> Answer {
                        com::ComPtr<IDispatch> disp = s.disp;  // the call may release the object
                        std::vector<uint8_t> reply;
                        // Its member may take the answer for later.
                        LaterSlot slot{tCall};
                        LaterSlot* const outer = std::exchange(tLaterSlot, &slot);
                        const int32_t hr = proto::serveInvoke(disp.get(), dispid, flags, args, &reply);
                        tLaterSlot = outer;
                        if (slot.taken) return nullptr;
                        return [hr, reply = std::move(reply)](sdbus::MethodReply& r) { r << hr << reply; };
                    });
    });
    obj->registerMethod(proto::kObjectIface, proto::kGetIDs, "s", "iu", [id](sdbus::MethodCall call) {
        std::string name;
        call >> name;
        serveObject(call, id, refusal(static_cast<uint32_t>(DISPID_UNKNOWN)), [name](Served& s) -> Answer {
            DISPID dispid = DISPID_UNKNOWN;
            std::u16string w = toUtf16(name);
            LPOLESTR names[] = {w.data()};
            const HRESULT hr = s.disp->GetIDsOfNames(GUID_NULL, names, 1, 0, &dispid);
            return [hr, dispid](sdbus::MethodReply& r) {
                r << static_cast<int32_t>(hr) << static_cast<uint32_t>(dispid);
            };
        });
    });
    auto findPoint = [](Served& s, const std::string& iidText, com::ComPtr<IConnectionPoint>* point) {
        auto iid = com::parseGuid(iidText);
        if (!iid) return E_INVALIDARG;
        com::ComPtr<IConnectionPointContainer> cpc;
        if (FAILED(s.disp->QueryInterface(IConnectionPointContainer::iid, cpc.putVoid())))
            return CONNECT_E_NOCONNECTION;
        return cpc->FindConnectionPoint(*iid, point->put());
    };
    obj->registerMethod(proto::kObjectIface, proto::kFindPoint, "s", "i", [id, findPoint](sdbus::MethodCall call) {
        std::string iid;
        call >> iid;
        serveObject(call, id, refusal(), [iid, findPoint](Served& s) -> Answer {
            com::ComPtr<IConnectionPoint> point;
            return hrOnly(findPoint(s, iid, &point));
        });
    });
    obj->registerMethod(proto::kObjectIface, proto::kEnumPoints, "", "is", [id](sdbus::MethodCall call) {
        serveObject(call, id, refusal(std::string()), [](Served& s) -> Answer {
            com::ComPtr<IConnectionPointContainer> cpc;
            com::ComPtr<IEnumConnectionPoints> e;
            HRESULT hr = s.disp->QueryInterface(IConnectionPointContainer::iid, cpc.putVoid());
            if (SUCCEEDED(hr)) hr = cpc->EnumConnectionPoints(e.put());
            std::string iids;
            for (IConnectionPoint* p = nullptr; SUCCEEDED(hr) && e && e->Next(1, &p, nullptr) == S_OK;) {
                IID iid{};
                if (SUCCEEDED(p->GetConnectionInterface(&iid)))
                    iids += (iids.empty() ? "" : ";") + com::formatGuid(iid);
                p->Release();
            }
            if (FAILED(hr)) iids.clear();
            return [hr, iids](sdbus::MethodReply& r) { r << static_cast<int32_t>(hr) << iids; };
        });
    });
    obj->registerMethod(proto::kObjectIface, proto::kAdvise, "s", "iu", [id, findPoint, path](sdbus::MethodCall call) {
        std::string iidText;
        call >> iidText;
        serveObject(call, id, refusal(uint32_t{0}), [id, iidText, findPoint, path](Served& s) -> Answer {
            com::ComPtr<IConnectionPoint> point;
            HRESULT hr = findPoint(s, iidText, &point);
            uint32_t cookie = 0;
            if (SUCCEEDED(hr)) {
                cookie = st().nextCookie++;
                auto* sink = new SignalSink(path, cookie, *com::parseGuid(iidText));
                DWORD pc = 0;
                hr = point->Advise(sink, &pc);
                if (SUCCEEDED(hr)) {
                    st().objects[id].advises[cookie] = Advise{point, pc, sink};
                } else {
                    sink->Release();
                    cookie = 0;
                }
            }
            return [hr, cookie](sdbus::MethodReply& r) { r << static_cast<int32_t>(hr) << cookie; };
        });
    });
    obj->registerMethod(proto::kObjectIface, proto::kUnadvise, "u", "i", [id](sdbus::MethodCall call) {
        uint32_t cookie = 0;
        call >> cookie;
        serveObject(call, id, refusal(), [cookie](Served& s) -> Answer {
            auto a = s.advises.find(cookie);
            if (a == s.advises.end()) return hrOnly(CONNECT_E_NOCONNECTION);
            const HRESULT hr = a->second.point->Unadvise(a->second.pointCookie);
            a->second.sink->detach();
            a->second.sink->Release();
            s.advises.erase(a);
            return hrOnly(hr);
        });
    });
    obj->registerMethod(proto::kObjectIface, proto::kRelease, "", "i", [id](sdbus::MethodCall call) {
        serveObject(call, id, refusal(), [id](Served&) -> Answer {
            releaseObject(id);
            return hrOnly(S_OK);
        });
    });
    obj->registerSignal(proto::kObjectIface, proto::kEventSignal, "uiay");
    obj->finishRegistration();
    st().busObjects[path] = std::move(obj);
}

// Loop thread: notices clients that leave the bus.
void watchClients() {
    conn().addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [](sdbus::Message& m) {
            std::string name, oldOwner, newOwner;
            try {
                m >> name >> oldOwner >> newOwner;
            } catch (const sdbus::Error&) {
                return;
            }
            if (name.empty() || name[0] != ':' || !newOwner.empty()) return;
            // (The bus answers a connection's credentials before it says
            // the connection left; this is for one that left first.)
            if (auto a = st().asking.find(name); a != st().asking.end()) a->second.left = true;
            bool dropped = false;
            if (auto p = st().peers.find(name); p != st().peers.end()) {
                dropped = p->second.ended;  // by its process's end, before
                forgetConnection(name, p->second);
                st().peers.erase(p);
            }
            if (dropped) return;
            // On the serving thread too (direct), after the bus library's
            // dispatch and the calls that came before (serve).
            msg::postCall(st().thread, [name] { dropClient(name, kLeftTheBus); });
        },
        sdbus::floating_slot);
}

// Loop thread: a followed client process has ended. Its connections are
// dropped as if they had left the bus, whatever process keeps their
// sockets open (one it started, which shares them): its objects, locks
// and advises go, and the server's end is looked at. The calls that still
// come on them are refused (serve); when they do leave the bus, nothing is
// dropped again.
void processEnded(uint64_t process) {
    auto it = st().processes.find(process);
    if (it == st().processes.end()) return;  // its connections have all left the bus
    std::vector<std::string> names(it->second.connections.begin(), it->second.connections.end());
    st().processes.erase(it);  // the loop has closed its watch
    for (const std::string& name : names)
        if (auto p = st().peers.find(name); p != st().peers.end()) p->second.ended = true;
    auto drop = [names] {
        for (const std::string& name : names) dropClient(name, kProcessEnded);
    };
    if (direct()) drop();
    else msg::postCall(st().thread, drop);
}

// A class in words for a person: its ProgID when it has one, and its CLSID.
std::string classInWords(const CLSID& clsid) {
    std::string words = com::formatGuid(clsid);
    LPOLESTR progId = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId) {
        words = "\"" + toUtf8(std::u16string_view(progId)) + "\" " + words;
        CoTaskMemFree(progId);
    }
    return words;
}

// The process that owns name on the bus; 0 when none or unknown (on the
// connection's thread).
uint32_t ownerPid(const std::string& name) {
    try {
        auto driver = sdbus::createProxy(conn(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto call = driver->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixProcessID");
        call << name;
        auto reply = driver->callMethod(call, 5000000);
        uint32_t pid = 0;
        reply >> pid;
        return pid;
    } catch (const sdbus::Error&) {
        return 0;
    }
}

// Why the name of clsid could not be taken, in words for a person; *taken
// tells whether another connection has it (the bus refused it as owned, or
// its owner is known).
std::string nameRefusal(const CLSID& clsid, const std::string& name, const sdbus::Error& e, bool* taken) {
    const uint32_t pid = ownerPid(name);
    *taken = pid != 0 || e.getName() == "org.freedesktop.DBus.Error.FileExists";
    if (pid)
        return cformat("%s is served already in this machine root (%s) by process %u", classInWords(clsid).c_str(),
                       ownMachineRoot().c_str(), pid);
    return "the bus name " + name + " of " + classInWords(clsid) + " could not be taken: " + e.getMessage();
}

}  // namespace

Caller currentCaller() { return tCaller; }

LaterAnswer answerLater() {
    LaterSlot* slot = tLaterSlot;
    if (!slot || slot->taken || slot->call == 0) return LaterAnswer();
    slot->taken = true;
    st().later.fetch_add(1);
    return LaterAnswer(slot->call);
}

LaterAnswer::~LaterAnswer() {
    if (call_) {
        const com::ErrorInfo never{GUID_NULL, "Bus", "The server never answered the call."};
        answer(E_UNEXPECTED, nullptr, &never);
    }
}

LaterAnswer::LaterAnswer(LaterAnswer&& other) noexcept : call_(std::exchange(other.call_, 0)) {}

LaterAnswer& LaterAnswer::operator=(LaterAnswer&& other) noexcept {
    if (this != &other) {
        LaterAnswer old(std::move(*this));  // answered, when it was not yet
        call_ = std::exchange(other.call_, 0);
    }
    return *this;
}

void LaterAnswer::answer(HRESULT hr, const VARIANT* result, const com::ErrorInfo* error) {
    const uint64_t id = std::exchange(call_, 0);
    if (!id) return;
    std::vector<uint8_t> reply;
    const int32_t sent = proto::laterReply(hr, result, error, &reply);
    // (A call the server no longer has was answered as it stopped.)
    onBus([id, sent, reply = std::move(reply)] {
        answerCall(id, [&](sdbus::MethodReply& r) { r << sent << reply; });
    });
    // The server's end is looked at on the serving thread once nothing is
    // still to be answered.
    if (st().later.fetch_sub(1) == 1) {
        if (GetCurrentThreadId() == st().thread) checkEnd();
        else msg::postCall(st().thread, [] { checkEnd(); });
    }
}

bool LocalServer::embeddingRequested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = foldCase(argv[i]);
        if (a == "-embedding" || a == "/embedding") return true;
    }
    return false;
}

HRESULT LocalServer::start(std::span<const CLSID> classes, bool embedding, std::string* why) {
    std::string reason;
    auto fail = [&](HRESULT hr) {
        if (why) *why = reason;
        if (hr == CO_E_OBJISREG && embedding)
            debugOutput("bus: another server of this root serves the classes; this one, started for a client, "
                        "gives way (" + reason + ")\n");
        else
            debugOutput("bus: the classes are not served: " + reason + "\n");
        return hr;
    };
    BusLoop* loop = BusLoop::get();
    if (!loop) {
        const std::string address = busAddress();
        reason = address.empty() ? "no message bus can be reached (the machine root's own bus could not be started)"
                                 : "the message bus at " + address + " cannot be reached";
        return fail(CO_E_SERVER_EXEC_FAILURE);
    }
    msg::ensureQueue();
    State& s = st();
    s.loop = loop;
    s.thread = GetCurrentThreadId();
    s.embedding = embedding;
    s.ending = false;
    s.classes.assign(classes.begin(), classes.end());
    // A thread without another event loop serves its own connection from
    // its waits, which spares every call two hand-overs between threads.
    if (!msg::hasWakeHook()) {
        try {
            s.own = sdbus::createSessionBusConnectionWithAddress(loop->address());
        } catch (const sdbus::Error& e) {
            reason = "the message bus at " + loop->address() + " cannot be reached: " + e.getMessage();
            return fail(CO_E_SERVER_EXEC_FAILURE);
        }
        msg::setFdWatch(msg::FdWatch{
            [](int* fd, short* events, int* timeoutMs) {
                try {
                    auto pd = st().own->getEventLoopPollData();
                    *fd = pd.fd;
                    *events = static_cast<short>(pd.events);
                    *timeoutMs = pd.getPollTimeout();
                } catch (const sdbus::Error&) {
                    *fd = -1;  // the bus is gone: nobody can reach a started server any more
                    if (st().embedding) PostQuitMessage(0);
                }
            },
            [] {
                try {
                    while (st().own->processPendingRequest()) {
                    }
                } catch (const sdbus::Error&) {
                }
            }});
    }
    if (!direct()) {
        loop->setOnLost([thread = s.thread, embedding] {
            if (embedding) msg::postCall(thread, [] { PostQuitMessage(0); });
        });
    }
    // The names are this machine root's (busNameOf): servers of other
    // roots on the same bus serve their own. A server takes all of its
    // names or none.
    HRESULT hr = S_OK;
    onBusSync([&] {
        try {
            watchClients();
        } catch (const sdbus::Error& e) {
            reason = "the server cannot follow its clients on the message bus: " + e.getMessage();
            hr = CO_E_SERVER_EXEC_FAILURE;
            return;
        }
        for (const CLSID& c : s.classes) {
            const std::string name = busNameOf(c);
            try {
                registerClass(c);
                conn().requestName(name);
                s.names.push_back(name);
            } catch (const sdbus::Error& e) {
                bool taken = false;
                reason = nameRefusal(c, name, e, &taken);
                hr = taken ? CO_E_OBJISREG : CO_E_SERVER_EXEC_FAILURE;
                return;
            }
        }
    });
    if (FAILED(hr)) {
        stop();
        return fail(hr);
    }
    s.running = true;
    return S_OK;
}

void LocalServer::stop() {
    State& s = st();
    if (!s.loop || (!s.running && s.classes.empty() && !direct())) return;
    s.running = false;
    // A creation or a lock that still comes is refused as one that met a
    // server that ends (its client activates the class anew).
    s.ending = true;
    std::vector<uint64_t> ids;
    for (auto& [id, o] : s.objects) ids.push_back(id);
    for (uint64_t id : ids) releaseObject(id);
    s.locks.clear();
    onBusSync([&] {
        releaseNames();
        // What the bus routed here by name came before the answer to the
        // release. Each call that reached the server and is still to be
        // answered is answered now, as one that met a server that ends
        // (a creation or a lock CO_E_SERVER_STOPPING, a member of an
        // object that went with it RPC_E_DISCONNECTED): the server may
        // stop with its names (its loop ended) or give way to another one
        // after it took some of them, and no client is left to hear only
        // that it left the bus.
        dispatchArrived();
        answerAsStopping(true);
        s.driver.reset();
        for (const CLSID& c : s.classes) s.busObjects.erase(proto::classPath(c));
        for (auto& [key, proc] : s.processes) s.loop->unwatchProcess(proc.watch);
        s.processes.clear();
        s.peers.clear();
        for (const std::string& p : s.eraseAfterAnswers) s.busObjects.erase(p);
        s.eraseAfterAnswers.clear();
    });
    s.names.clear();
    s.classes.clear();
    if (direct()) {
        s.calls.clear();
        s.eraseAfterAnswers.clear();
        s.busObjects.clear();
        msg::setFdWatch({});
        s.own.reset();
    }
}

bool LocalServer::endIfIdle() { return endServing(); }

LocalServer::~LocalServer() { stop(); }

size_t LocalServer::objectCount() { return st().objects.size(); }

size_t LocalServer::adviseCount() {
    size_t n = 0;
    for (auto& [id, o] : st().objects) n += o.advises.size();
    return n;
}

size_t LocalServer::laterCount() { return st().later.load(); }

size_t LocalServer::lockCount() {
    size_t n = 0;
    for (auto& [c, k] : st().locks) n += static_cast<size_t>(k);
    return n;
}

std::string busNameOf(REFCLSID clsid) {
    // FNV-1a (64 bits) of the root's canonical path: every process of a
    // root, whatever path or working folder it was given, finds the same.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : ownMachineRoot()) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return cformat("org.pathmere.Zorvex.R%016llX.C", static_cast<unsigned long long>(h)) + proto::hexOf(clsid);
}

// ------------------------------------------------------------- registry

namespace {

LONG writeValue(const std::string& path, std::string_view name, std::string_view value) {
    HKEY k = nullptr;
    LONG r = reg::createKey(HKEY_CLASSES_ROOT, path, &k);
    if (r == ERROR_SUCCESS) {
        r = reg::setString(k, name, value);
        reg::closeKey(k);
    }
    return r;
}

std::string fileNameOf(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

HRESULT registerLocalServer(std::span<const com::ClassEntry> classes, const GUID& appId,
                            std::string_view appName, std::string_view exePath) {
    const std::string app = com::formatGuid(appId);
    LONG r = writeValue("AppID\\" + app, "", appName);
    if (!r) r = writeValue("AppID\\" + fileNameOf(exePath), "AppID", app);
    for (const com::ClassEntry& e : classes) {
        const std::string clsid = com::formatGuid(*e.clsid);
        const std::string key = "CLSID\\" + clsid;
        if (!r) r = writeValue(e.progId, "", e.description);
        if (!r) r = writeValue(std::string(e.progId) + "\\CLSID", "", clsid);
        if (!r) r = writeValue(e.viProgIdKey, "", e.description);
        if (!r) r = writeValue(std::string(e.viProgIdKey) + "\\CLSID", "", clsid);
        if (!r) r = writeValue(std::string(e.viProgIdKey) + "\\CurVer", "", e.progId);
        if (!r) r = writeValue(key, "", e.description);
        if (!r) r = writeValue(key, "AppID", app);
        if (!r) r = writeValue(key + "\\ProgID", "", e.progId);
        if (!r) r = writeValue(key + "\\VersionIndependentProgID", "", e.viProgIdValue);
        if (!r) r = writeValue(key + "\\LocalServer32", "", exePath);
    }
    return r ? SELFREG_E_CLASS : S_OK;
}

HRESULT unregisterLocalServer(std::span<const com::ClassEntry> classes, const GUID& appId,
                              std::string_view exePath) {
    HRESULT hr = S_OK;
    auto remove = [&](const std::string& key) {
        const LONG r = reg::deleteTree(HKEY_CLASSES_ROOT, key);
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) hr = SELFREG_E_CLASS;
    };
    for (const com::ClassEntry& e : classes) {
        remove(e.progId);
        remove(e.viProgIdKey);
        remove("CLSID\\" + com::formatGuid(*e.clsid));
    }
    remove("AppID\\" + com::formatGuid(appId));
    remove("AppID\\" + fileNameOf(exePath));
    return hr;
}

}  // namespace zx::bus
