// The client side: activation, the class-object proxy and the dispatch
// proxy with its connection points.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/base/registry.h"
#include "platform/base/spawn.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/bus/loop.h"
#include "platform/bus/proto.h"
#include "platform/bus/wire.h"
#include "platform/msg/msg.h"

namespace zx::bus {

using detail::BusLoop;

namespace {

std::atomic<int> gCallTimeoutMs{10000};
thread_local int tCallTimeoutMs = 0;  // this thread's own (CallTimeoutScope); 0: the process's
std::atomic<int> gActivationTimeoutMs{10000};

int currentCallTimeout() { return tCallTimeoutMs > 0 ? tCallTimeoutMs : gCallTimeoutMs.load(); }

std::mutex gMakersLock;
std::map<std::string, InterfaceProxyMaker>& makers() {
    static auto* m = new std::map<std::string, InterfaceProxyMaker>;
    return *m;
}

// A call that got no answer by its deadline is RPC_E_TIMEOUT: the server
// may be slow, not gone. sd-bus reports its own time-out as Timeout (a call
// made on the calling thread) or as NoReply (one made through the loop, the
// same name as a peer that left without answering), so the time spent
// tells them apart, whatever the error is called. Before the deadline, an
// error says the peer is gone (it left the bus without answering, its name
// has no owner, the connection broke): RPC_E_DISCONNECTED.
HRESULT hresultOfError(const sdbus::Error& e, std::chrono::steady_clock::time_point deadline) {
    const std::string& name = e.getName();
    if (name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.TimedOut")
        return RPC_E_TIMEOUT;
    if (std::chrono::steady_clock::now() >= deadline) return RPC_E_TIMEOUT;
    return RPC_E_DISCONNECTED;
}

// One remote object (or class object): its bus name, path and the sd-bus
// proxy, which lives on the loop's thread.
struct Remote {
    BusLoop* loop;
    std::string name;
    std::string path;
    std::unique_ptr<sdbus::IProxy> proxy;  // loop thread only
};

// The outcome of one call, filled on the loop's thread.
struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    HRESULT hr = S_OK;
    std::vector<uint8_t> payload;
    int32_t remoteHr = 0;
    std::string text;
    uint32_t number = 0;
    std::string error;  // the bus's name of the error, when the call failed
};

// Calls method with the given arguments and waits at most the call
// time-out. The reply is (i hr [, ay payload | s text | u number]).
enum class ReplyShape { Hr, HrPayload, HrText, HrNumber };

void readReply(sdbus::MethodReply& reply, ReplyShape shape, Pending* p) {
    reply >> p->remoteHr;
    if (shape == ReplyShape::HrPayload) reply >> p->payload;
    if (shape == ReplyShape::HrText) reply >> p->text;
    if (shape == ReplyShape::HrNumber) reply >> p->number;
}

// A connection of the calling thread's own for plain calls, so a call
// needs no hand-over to the loop's thread. Calls that make a client the
// owner of something (creating, advising, locking) go through the loop's
// connection instead: it lives as long as the process, while this one ends
// with its thread.
struct ThreadBus {
    std::string address;
    std::unique_ptr<sdbus::IConnection> conn;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies;
};

sdbus::IProxy* threadProxy(const Remote& r) {
    thread_local ThreadBus bus;
    if (!bus.conn || bus.address != r.loop->address()) {
        bus.proxies.clear();
        bus.conn.reset();
        bus.conn = sdbus::createSessionBusConnectionWithAddress(r.loop->address());
        bus.address = r.loop->address();
    }
    auto& proxy = bus.proxies[{r.name, r.path}];
    if (!proxy) proxy = sdbus::createProxy(*bus.conn, r.name, r.path);
    return proxy.get();
}

template <class Fill>
HRESULT callDirect(const std::shared_ptr<Remote>& r, const char* iface, const char* method, Fill fill,
                   ReplyShape shape, Pending* out) {
    const int timeoutMs = currentCallTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    try {
        sdbus::IProxy* proxy = threadProxy(*r);
        auto call = proxy->createMethodCall(iface, method);
        fill(call);
        auto reply = proxy->callMethod(call, static_cast<uint64_t>(timeoutMs) * 1000u);
        readReply(reply, shape, out);
        return S_OK;
    } catch (const sdbus::Error& e) {
        out->error = e.getName();
        return hresultOfError(e, deadline);
    }
}

template <class Fill>
HRESULT callRemote(const std::shared_ptr<Remote>& r, const char* iface, const char* method, Fill fill,
                   ReplyShape shape, Pending* out, bool direct = false) {
    if (direct && !r->loop->onLoopThread()) return callDirect(r, iface, method, fill, shape, out);
    auto p = std::make_shared<Pending>();
    const int timeoutMs = currentCallTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    r->loop->post([r, p, iface, method, fill, shape, timeoutMs, deadline] {
        auto finish = [p](HRESULT hr, const sdbus::Error* err = nullptr) {
            std::lock_guard lk(p->m);
            p->hr = hr;
            if (err) p->error = err->getName();
            p->done = true;
            p->cv.notify_all();
        };
        try {
            auto call = r->proxy->createMethodCall(iface, method);
            fill(call);
            r->proxy->callMethod(
                call,
                [p, shape, finish, deadline](sdbus::MethodReply& reply, const sdbus::Error* err) {
                    if (err) return finish(hresultOfError(*err, deadline), err);
                    try {
                        std::lock_guard lk(p->m);
                        readReply(reply, shape, p.get());
                    } catch (const sdbus::Error&) {
                        return finish(RPC_E_DISCONNECTED);
                    }
                    finish(S_OK);
                },
                static_cast<uint64_t>(timeoutMs) * 1000u);
        } catch (const sdbus::Error& e) {
            finish(hresultOfError(e, deadline), &e);
        }
    });
    std::unique_lock lk(p->m);
    // The loop times the call out itself; this bound only guards a loop
    // that is stuck.
    if (!p->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs + 2000), [&] { return p->done; }))
        return RPC_E_TIMEOUT;
    out->error = p->error;
    if (FAILED(p->hr)) return p->hr;
    out->remoteHr = p->remoteHr;
    out->payload = std::move(p->payload);
    out->text = std::move(p->text);
    out->number = p->number;
    return S_OK;
}

std::shared_ptr<Remote> makeRemote(BusLoop* loop, const std::string& name, const std::string& path,
                                   sdbus::signal_handler onEvent = nullptr) {
    // The proxy is made and dropped on the loop's thread.
    std::shared_ptr<Remote> r(new Remote{loop, name, path, nullptr}, [](Remote* x) {
        x->loop->post([x] {
            x->proxy.reset();
            delete x;
        });
    });
    loop->runSync([&] {
        r->proxy = sdbus::createProxy(loop->connection(), name, path);
        if (onEvent) r->proxy->registerSignalHandler(proto::kObjectIface, proto::kEventSignal, onEvent);
        r->proxy->finishRegistration();
    });
    return r;
}

// ------------------------------------------------------- dispatch proxy

struct Sink {
    com::ComPtr<IDispatch> sink;
    DWORD thread;
};

// The sinks advised through one proxy, shared with the signal handler.
struct SinkTable {
    std::mutex m;
    std::map<uint32_t, Sink> byCookie;
};

// Delivers an event to its sink on the advising thread. The sink is looked
// up there, at the call, not here on the bus's thread: so no thread but the
// advising one ever holds a sink, and once its advise or its proxy is gone
// (on that thread) nothing calls or releases it any more, whatever events
// were still on their way (a sink may be an object that ends with them).
void deliver(const std::shared_ptr<SinkTable>& table, uint32_t cookie, int32_t dispid,
             std::vector<uint8_t> payload) {
    DWORD thread = 0;
    {
        std::lock_guard lk(table->m);
        auto it = table->byCookie.find(cookie);
        if (it == table->byCookie.end()) return;
        thread = it->second.thread;
    }
    std::weak_ptr<SinkTable> weak = table;
    msg::postCall(thread, [weak, cookie, dispid, payload = std::move(payload)] {
        const auto sinks = weak.lock();
        if (!sinks) return;
        com::ComPtr<IDispatch> sink;
        {
            std::lock_guard lk(sinks->m);
            auto it = sinks->byCookie.find(cookie);
            if (it == sinks->byCookie.end()) return;
            sink = it->second.sink;
        }
        Reader rd(payload);
        const uint32_t n = rd.u32();
        if (!rd.ok() || n > rd.left() / 2) return;
        std::vector<com::Variant> args(n);
        for (auto& a : args) rd.variant(&a);
        if (!rd.ok()) return;
        DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, n, 0};
        sink->Invoke(dispid, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
    });
}

class DispatchProxy;

class ProxyPoint final : public IConnectionPoint {
public:
    ProxyPoint(DispatchProxy* owner, REFIID iid) : owner_(owner), iid_(iid) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = iid_;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** c) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** e) override {
        if (e) *e = nullptr;
        return E_NOTIMPL;
    }

private:
    DispatchProxy* owner_;
    IID iid_;
};

class DispatchProxy final : public IDispatch, public IConnectionPointContainer {
public:
    DispatchProxy(BusLoop* loop, const std::string& name, const std::string& path)
        : sinks_(std::make_shared<SinkTable>()) {
        std::weak_ptr<SinkTable> weak = sinks_;
        remote_ = makeRemote(loop, name, path, [weak](sdbus::Signal& sig) {
            auto table = weak.lock();
            if (!table) return;
            uint32_t cookie = 0;
            int32_t dispid = 0;
            std::vector<uint8_t> payload;
            try {
                sig >> cookie >> dispid >> payload;
            } catch (const sdbus::Error&) {
                return;
            }
            deliver(table, cookie, dispid, std::move(payload));
        });
    }
    ~DispatchProxy() {
        // The sinks go here, on the thread that lets the proxy go, not with
        // the table on the bus's thread, which may hold it for an event.
        std::map<uint32_t, Sink> advised;
        {
            std::lock_guard lk(sinks_->m);
            advised.swap(sinks_->byCookie);
        }
        for (auto& [iid, p] : points_) delete p;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IUnknown::iid || riid == IDispatch::iid) {
            *ppv = static_cast<IDispatch*>(this);
        } else if (riid == IConnectionPointContainer::iid) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else {
            return proto::wrapDispatch(this, riid, ppv);
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG n = --refs_;
        if (n == 0) {
            releaseRemote();
            delete this;
        }
        return n;
    }

    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!names || !ids) return E_POINTER;
        HRESULT result = S_OK;
        for (UINT i = 0; i < count; ++i) {
            const std::string name = names[i] ? toUtf8(std::u16string_view(names[i])) : std::string();
            {
                std::lock_guard lk(m_);
                auto it = idCache_.find(foldCase(name));
                if (it != idCache_.end()) {
                    ids[i] = it->second;
                    continue;
                }
            }
            Pending p;
            HRESULT hr = callRemote(
                remote_, proto::kObjectIface, proto::kGetIDs, [name](sdbus::MethodCall& c) { c << name; },
                ReplyShape::HrNumber, &p, true);
            if (FAILED(hr)) return hr;
            if (FAILED(p.remoteHr)) {
                ids[i] = DISPID_UNKNOWN;
                result = p.remoteHr;
                continue;
            }
            ids[i] = static_cast<DISPID>(p.number);
            std::lock_guard lk(m_);
            idCache_[foldCase(name)] = ids[i];
        }
        return result;
    }

    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        Writer w;
        const UINT n = params ? params->cArgs : 0;
        const UINT named = params ? params->cNamedArgs : 0;
        w.u32(n);
        for (UINT i = 0; i < n; ++i) {
            if (HRESULT hr = w.variant(params->rgvarg[i]); FAILED(hr)) {
                if (argErr) *argErr = i;
                return hr;
            }
        }
        w.u32(named);
        for (UINT i = 0; i < named; ++i) w.u32(static_cast<uint32_t>(params->rgdispidNamedArgs[i]));
        w.u8(result ? 1 : 0);
        Pending p;
        auto& bytes = w.data();
        HRESULT hr = callRemote(
            remote_, proto::kObjectIface, proto::kInvoke,
            [id, flags, &bytes](sdbus::MethodCall& c) {
                c << static_cast<int32_t>(id) << static_cast<uint16_t>(flags) << bytes;
            },
            ReplyShape::HrPayload, &p, true);
        if (FAILED(hr)) return hr;
        return proto::readInvokeReply(p.remoteHr, p.payload, params, result, excep, argErr);
    }

    // The server object's points, each a point of this proxy.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override {
        if (!e) return E_POINTER;
        *e = nullptr;
        Pending p;
        HRESULT hr = callRemote(remote_, proto::kObjectIface, proto::kEnumPoints, [](sdbus::MethodCall&) {},
                                ReplyShape::HrText, &p);
        if (FAILED(hr)) return hr;
        if (FAILED(p.remoteHr)) return p.remoteHr;
        std::vector<IConnectionPoint*> points;
        for (size_t at = 0; at < p.text.size();) {
            size_t end = p.text.find(';', at);
            if (end == std::string::npos) end = p.text.size();
            if (auto iid = com::parseGuid(p.text.substr(at, end - at))) points.push_back(point(*iid));
            at = end + 1;
        }
        return com::enumConnectionPoints(points, e);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Pending p;
        const std::string iid = com::formatGuid(riid);
        HRESULT hr = callRemote(
            remote_, proto::kObjectIface, proto::kFindPoint, [iid](sdbus::MethodCall& c) { c << iid; },
            ReplyShape::Hr, &p);
        if (FAILED(hr)) return hr;
        if (FAILED(p.remoteHr)) return p.remoteHr;
        *out = point(riid);
        AddRef();
        return S_OK;
    }

    HRESULT advise(REFIID iid, IUnknown* sink, DWORD* cookie) {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        com::ComPtr<IDispatch> disp;
        if (FAILED(sink->QueryInterface(IDispatch::iid, disp.putVoid())))
            return CONNECT_E_CANNOTCONNECT;
        Pending p;
        const std::string text = com::formatGuid(iid);
        HRESULT hr = callRemote(
            remote_, proto::kObjectIface, proto::kAdvise, [text](sdbus::MethodCall& c) { c << text; },
            ReplyShape::HrNumber, &p);
        if (FAILED(hr)) return hr;
        if (FAILED(p.remoteHr)) return p.remoteHr;
        msg::ensureQueue();  // events come to this thread's queue
        {
            std::lock_guard lk(sinks_->m);
            sinks_->byCookie[p.number] = Sink{disp, GetCurrentThreadId()};
        }
        *cookie = p.number;
        return S_OK;
    }

    HRESULT unadvise(DWORD cookie) {
        {
            std::lock_guard lk(sinks_->m);
            if (!sinks_->byCookie.erase(cookie)) return CONNECT_E_NOCONNECTION;
        }
        Pending p;
        HRESULT hr = callRemote(
            remote_, proto::kObjectIface, proto::kUnadvise,
            [cookie](sdbus::MethodCall& c) { c << static_cast<uint32_t>(cookie); }, ReplyShape::Hr, &p);
        if (FAILED(hr)) return hr;
        return p.remoteHr;
    }

private:
    // The proxy's point for iid (made once; it lives as long as the proxy).
    ProxyPoint* point(REFIID iid) {
        std::lock_guard lk(m_);
        ProxyPoint*& pt = points_[com::formatGuid(iid)];
        if (!pt) pt = new ProxyPoint(this, iid);
        return pt;
    }

    // The server object goes with the proxy's last reference; nobody waits
    // for the answer.
    void releaseRemote() {
        auto r = remote_;
        r->loop->post([r] {
            try {
                auto call = r->proxy->createMethodCall(proto::kObjectIface, proto::kRelease);
                r->proxy->callMethod(call, [r](sdbus::MethodReply&, const sdbus::Error*) {}, 5000000);
            } catch (const sdbus::Error&) {
            }
        });
    }

    std::atomic<ULONG> refs_{1};
    std::shared_ptr<Remote> remote_;
    std::shared_ptr<SinkTable> sinks_;
    std::mutex m_;
    std::map<std::string, DISPID> idCache_;
    std::map<std::string, ProxyPoint*> points_;
};

HRESULT ProxyPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IUnknown::iid || riid == IConnectionPoint::iid) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
ULONG ProxyPoint::AddRef() { return owner_->AddRef(); }
ULONG ProxyPoint::Release() { return owner_->Release(); }
HRESULT ProxyPoint::GetConnectionPointContainer(IConnectionPointContainer** c) {
    if (!c) return E_POINTER;
    *c = owner_;
    owner_->AddRef();
    return S_OK;
}
HRESULT ProxyPoint::Advise(IUnknown* sink, DWORD* cookie) { return owner_->advise(iid_, sink, cookie); }
HRESULT ProxyPoint::Unadvise(DWORD cookie) { return owner_->unadvise(cookie); }

// ------------------------------------------------------ class-object proxy

using Deadline = std::chrono::steady_clock::time_point;
Deadline activationDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(gActivationTimeoutMs.load());
}
HRESULT activate(BusLoop* loop, REFCLSID clsid, const std::string& name, Deadline deadline);

// Whether a call to a class met a server that is ending: it refused as
// such, or its name had no owner when the call reached the bus (the
// server gave it up before). A new server is then activated for the call.
bool metEndingServer(HRESULT hr, const Pending& p) {
    if (SUCCEEDED(hr)) return p.remoteHr == CO_E_SERVER_STOPPING;
    return hr == RPC_E_DISCONNECTED && (p.error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                        p.error == "org.freedesktop.DBus.Error.NameHasNoOwner");
}

class FactoryProxy final : public IClassFactory {
public:
    FactoryProxy(BusLoop* loop, const std::string& name, REFCLSID clsid)
        : loop_(loop), name_(name), clsid_(clsid), remote_(makeRemote(loop, name, proto::classPath(clsid))) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IUnknown::iid || riid == IClassFactory::iid) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG n = --refs_;
        if (n == 0) {
            // Each lock still held is given back, once: a server that has
            // gone holds none any more, and is not asked again.
            for (int held = locks_.load(); held > 0; --held) LockServer(FALSE);
            delete this;
        }
        return n;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Pending p;
        HRESULT hr = callServed([&] {
            p.error.clear();
            return callRemote(remote_, proto::kClassIface, proto::kCreate, [](sdbus::MethodCall&) {},
                              ReplyShape::HrText, &p);
        }, p);
        if (FAILED(hr)) return hr;
        if (FAILED(p.remoteHr)) return p.remoteHr;
        auto* proxy = new DispatchProxy(loop_, name_, p.text);
        hr = proxy->QueryInterface(riid, ppv);
        proxy->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        Pending p;
        auto send = [&] {
            p.error.clear();
            return callRemote(
                remote_, proto::kClassIface, proto::kLock, [lock](sdbus::MethodCall& c) { c << (lock != FALSE); },
                ReplyShape::Hr, &p);
        };
        // An unlock is for the server that has the lock.
        HRESULT hr = lock ? callServed(send, p) : send();
        if (FAILED(hr)) return hr;
        if (SUCCEEDED(p.remoteHr)) locks_ += lock ? 1 : -1;
        return p.remoteHr;
    }

private:
    // Makes a call that gives the client something of the server's (an
    // object, a lock): one that meets a server giving up its name is made
    // again to the server activated in its place, within the activation
    // time-out.
    template <class Send>
    HRESULT callServed(Send send, Pending& p) {
        const Deadline deadline = activationDeadline();
        for (;;) {
            const HRESULT hr = send();
            if (!metEndingServer(hr, p) || std::chrono::steady_clock::now() >= deadline) return hr;
            if (HRESULT a = activate(loop_, clsid_, name_, deadline); FAILED(a)) return a;
        }
    }

    std::atomic<ULONG> refs_{1};
    std::atomic<int> locks_{0};
    BusLoop* loop_;
    std::string name_;
    CLSID clsid_;
    std::shared_ptr<Remote> remote_;
};

// The command of LocalServer32: a quoted path or the first word, then the
// words that follow.
std::vector<std::string> splitCommand(const std::string& cmd) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < cmd.size()) {
        while (i < cmd.size() && cmd[i] == ' ') ++i;
        if (i >= cmd.size()) break;
        if (cmd[i] == '"') {
            size_t end = cmd.find('"', i + 1);
            if (end == std::string::npos) end = cmd.size();
            out.push_back(cmd.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = cmd.find(' ', i);
            if (end == std::string::npos) end = cmd.size();
            out.push_back(cmd.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// Starts the server detached from this process (it outlives its client).
bool startServer(std::vector<std::string> args) {
    args.push_back("-Embedding");
    return startDetached(args) == 0;
}

// A server owns the class's name: when none does, the registered
// executable is started and waited for until the deadline. What is waited
// for is any server taking the name, not only the one started here: two
// clients that start servers at the same moment each start one, and the
// one that takes the names first serves both (the other gives way and
// ends). The name's owners are followed from before the look at the name,
// so even a server that takes it and gives it up again at once (its client
// was quick) is seen: the caller's call then finds the name without an
// owner and activates the class again (see FactoryProxy::callServed).
HRESULT activate(BusLoop* loop, REFCLSID clsid, const std::string& name, Deadline deadline) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    sdbus::Slot watch;
    bool owned = false;
    loop->runSync([&] {
        try {
            watch = loop->connection().addMatch(
                "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                "member='NameOwnerChanged',arg0='" +
                    name + "'",
                [taken](sdbus::Message& m) {
                    std::string n, oldOwner, newOwner;
                    try {
                        m >> n >> oldOwner >> newOwner;
                    } catch (const sdbus::Error&) {
                        return;
                    }
                    if (!newOwner.empty()) *taken = true;
                });
        } catch (const sdbus::Error&) {
            // Without the watch the name is still looked at below.
        }
        owned = loop->hasOwner(name);
    });
    // The watch is dropped on the loop's thread, as it was made.
    auto drop = [&] { loop->runSync([&] { watch.reset(); }); };
    if (owned) {
        drop();
        return S_OK;
    }
    HKEY key = nullptr;
    std::string command;
    if (reg::openKey(HKEY_CLASSES_ROOT, "CLSID\\" + com::formatGuid(clsid) + "\\LocalServer32", &key) !=
        ERROR_SUCCESS) {
        drop();
        return REGDB_E_CLASSNOTREG;
    }
    const LONG r = reg::getString(key, "", &command);
    reg::closeKey(key);
    auto args = splitCommand(command);
    HRESULT hr = S_OK;
    if (r != ERROR_SUCCESS || args.empty()) {
        hr = REGDB_E_CLASSNOTREG;
    } else if (!startServer(args)) {
        hr = CO_E_SERVER_EXEC_FAILURE;
    } else {
        while (!owned && !*taken) {
            if (std::chrono::steady_clock::now() >= deadline) {
                hr = CO_E_SERVER_EXEC_FAILURE;
                break;
            }
            ::usleep(10000);
            loop->runSync([&] { owned = loop->hasOwner(name); });
        }
    }
    drop();
    return hr;
}

}  // namespace

void setCallTimeout(int ms) { gCallTimeoutMs = ms > 0 ? ms : 1; }
int callTimeout() { return currentCallTimeout(); }

CallTimeoutScope::CallTimeoutScope(int ms) : previous_(tCallTimeoutMs) { tCallTimeoutMs = ms > 0 ? ms : 1; }
CallTimeoutScope::~CallTimeoutScope() { tCallTimeoutMs = previous_; }
void setActivationTimeout(int ms) { gActivationTimeoutMs = ms > 0 ? ms : 1; }

namespace proto {

HRESULT wrapDispatch(IDispatch* d, REFIID iid, void** ppv) {
    InterfaceProxyMaker maker = nullptr;
    {
        std::lock_guard lk(gMakersLock);
        auto it = makers().find(com::formatGuid(iid));
        if (it != makers().end()) maker = it->second;
    }
    if (!maker) return E_NOINTERFACE;
    d->AddRef();
    return maker(d, ppv);
}

}  // namespace proto

void registerInterfaceProxy(REFIID iid, InterfaceProxyMaker maker) {
    std::lock_guard lk(gMakersLock);
    makers()[com::formatGuid(iid)] = maker;
}

HRESULT getLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    BusLoop* loop = BusLoop::get();
    if (!loop) return CO_E_SERVER_EXEC_FAILURE;
    const std::string name = busNameOf(clsid);
    if (HRESULT hr = activate(loop, clsid, name, activationDeadline()); FAILED(hr)) return hr;
    auto* f = new FactoryProxy(loop, name, clsid);
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

bool isServed(REFCLSID clsid) {
    BusLoop* loop = BusLoop::get();
    if (!loop) return false;
    const std::string name = busNameOf(clsid);
    bool owned = false;
    loop->runSync([&] { owned = loop->hasOwner(name); });
    return owned;
}

void installActivator() {
    com::setLocalServerActivator(
        [](REFCLSID clsid, REFIID riid, void** ppv) { return getLocalClassObject(clsid, riid, ppv); });
}

}  // namespace zx::bus
