/*
 * Runs a small COM class in a child process, so that bus tests have a real server whose state they
 * can read and steer. The child entry point makes a class factory, registers it, starts the one
 * shared LocalServer and reads messages until a quit message comes; then it stops the server,
 * revokes the classes and releases the factory, in that order. Calls reach TestObject through the
 * dispatch table of its interface. The server, the release log and the note of what the thread
 * sees between calls live at file scope, so one object can report on what happened to others.
 */
#include "platform/bus/tests/test_server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <numeric>

#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/storage/storage.h"
#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;

namespace bustest {
namespace {

// Shared by the child's main function, which starts and stops it, and by the objects, whose count
// members read their numbers from it.
zx::bus::LocalServer gServer;
ModuleLock gLock;

// Gives the "<name> <pid>" form in which the caller members answer, so a test can compare the
// texts as they are.
std::string inText(const zx::bus::Caller& c) { return c.name + " " + std::to_string(c.pid); }
std::string gAfterCall = "(not seen)";
std::string gReleased;  // kReleased

// The order of the methods here does not set their dispatch ids; kMembers pairs each method with
// an id from the header's Member enum. A new member needs an entry there as well, or it cannot be
// reached by id.
struct IBusTest : IDispatch {
    static constexpr IID iid = guid("{3E0C9A51-7D2B-4C88-9F1A-5B6C7D8E9F04}");
    virtual HRESULT Echo(BSTR text, BSTR* out) = 0;
    virtual HRESULT Scale(double a, double b, double* result) = 0;
    virtual HRESULT Matrix(LONG rows, LONG cols, VARIANT* out) = 0;
    virtual HRESULT Total(VARIANT values, double* sum) = 0;
    virtual HRESULT Reverse(VARIANT bytes, VARIANT* out) = 0;
    virtual HRESULT Fail(BSTR why) = 0;
    virtual HRESULT Fire(LONG value) = 0;
    virtual HRESULT ObjectCount(LONG* n) = 0;
    virtual HRESULT AdviseCount(LONG* n) = 0;
    virtual HRESULT ProcessId(LONG* pid) = 0;
    virtual HRESULT Pause(LONG ms) = 0;
    virtual HRESULT Quit() = 0;
    virtual HRESULT Swap(BSTR* text, double* value) = 0;
    virtual HRESULT FillStream(IUnknown* stream, BSTR text) = 0;
    virtual HRESULT StreamLength(IUnknown* stream, LONG* n) = 0;
    virtual HRESULT StreamRef(IUnknown** stream, LONG how) = 0;
    virtual HRESULT Root(BSTR* root) = 0;
    virtual HRESULT Caller(BSTR* who) = 0;
    virtual HRESULT Maker(BSTR* who) = 0;
    virtual HRESULT AfterCall(BSTR* who) = 0;
    virtual HRESULT LockCount(LONG* n) = 0;
    virtual HRESULT Released(BSTR* makers) = 0;
    virtual HRESULT Later(BSTR marker, LONG how, BSTR* out) = 0;
    virtual HRESULT LaterCount(LONG* n) = 0;
    static std::span<const DispMember> dispatchMembers();
};

// Entries made with dispGet are property reads whose single out parameter is the value; those made
// with dispMethod are plain calls. The table follows the interface because it takes the addresses
// of its methods, and dispatchMembers is defined after both for the same reason.
const DispMember kMembers[] = {
    dispMethod<&IBusTest::Echo>(kEcho, "Echo"),
    dispMethod<&IBusTest::Scale>(kScale, "Scale"),
    dispMethod<&IBusTest::Matrix>(kMatrix, "Matrix"),
    dispMethod<&IBusTest::Total>(kTotal, "Total"),
    dispMethod<&IBusTest::Reverse>(kReverse, "Reverse"),
    dispMethod<&IBusTest::Fail>(kFail, "Fail"),
    dispMethod<&IBusTest::Fire>(kFire, "Fire"),
    dispGet<&IBusTest::ObjectCount>(kObjectCount, "ObjectCount"),
    dispGet<&IBusTest::AdviseCount>(kAdviseCount, "AdviseCount"),
    dispGet<&IBusTest::ProcessId>(kProcessId, "ProcessId"),
    dispMethod<&IBusTest::Pause>(kPause, "Pause"),
    dispMethod<&IBusTest::Quit>(kQuit, "Quit"),
    dispMethod<&IBusTest::Swap>(kSwap, "Swap"),
    dispMethod<&IBusTest::FillStream>(kFillStream, "FillStream"),
    dispMethod<&IBusTest::StreamLength>(kStreamLength, "StreamLength"),
    dispMethod<&IBusTest::StreamRef>(kStreamRef, "StreamRef"),
    dispGet<&IBusTest::Root>(kRoot, "Root"),
    dispGet<&IBusTest::Caller>(kCaller, "Caller"),
    dispGet<&IBusTest::Maker>(kMaker, "Maker"),
    dispGet<&IBusTest::AfterCall>(kAfterCall, "AfterCall"),
    dispGet<&IBusTest::LockCount>(kLockCount, "LockCount"),
    dispGet<&IBusTest::Released>(kReleased, "Released"),
    dispMethod<&IBusTest::Later>(kLater, "Later"),
    dispGet<&IBusTest::LaterCount>(kLaterCount, "LaterCount"),
};
std::span<const DispMember> IBusTest::dispatchMembers() { return kMembers; }

class TestObject final : public DispatchImpl<IBusTest>, public IConnectionPointContainer, public ComObjectBase {
public:
    // Whoever is calling while the constructor runs is kept as the maker. It has to be read here,
    // since later calls may come from other clients.
    TestObject(IUnknown* outer, ModuleLock* module)
        : ComObjectBase(outer, module), events_(this, kEventsIid), maker_(inText(zx::bus::currentCaller())) {}
    // The log outlives the object, so a client can ask another object who made the ones already
    // gone. Lines stand in the order of destruction.
    ~TestObject() { gReleased += maker_ + "\n"; }
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT Echo(BSTR text, BSTR* out) override {
        *out = allocBstr("echo:" + bstrToUtf8(text));
        return S_OK;
    }
    HRESULT Scale(double a, double b, double* result) override {
        *result = a * b;
        return S_OK;
    }
    // Each element holds row * 10 + column, so a swapped index shows: row 1, column 2 is 12, while
    // row 2, column 1 is 21.
    HRESULT Matrix(LONG rows, LONG cols, VARIANT* out) override {
        SAFEARRAYBOUND b[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(cols), 0}};
        SAFEARRAY* psa = SafeArrayCreate(VT_R8, 2, b);
        for (LONG c = 0; c < cols; ++c)
            for (LONG r = 0; r < rows; ++r) {
                LONG idx[2] = {r, c};
                double v = r * 10 + c;
                SafeArrayPutElement(psa, idx, &v);
            }
        // Frees what the caller's VARIANT held before its fields are overwritten; from then on the
        // VARIANT owns the new array.
        VariantClear(out);
        out->vt = VT_ARRAY | VT_R8;
        out->parray = psa;
        return S_OK;
    }
    // Adds up all elements of a VT_R8 array of any number of dimensions by walking its storage as
    // one flat run. An array passed by reference has another vt and is refused.
    HRESULT Total(VARIANT values, double* sum) override {
        if (values.vt != (VT_ARRAY | VT_R8)) return E_INVALIDARG;
        size_t n = 1;
        for (UINT d = 1; d <= SafeArrayGetDim(values.parray); ++d) {
            LONG lo, hi;
            SafeArrayGetLBound(values.parray, d, &lo);
            SafeArrayGetUBound(values.parray, d, &hi);
            // Bounds include both ends, so 0..1 by 0..2 gives 2 * 3 = 6 elements. An empty
            // dimension has its upper bound one below its lower one and makes n 0, for a sum of 0.
            n *= static_cast<size_t>(hi - lo + 1);
        }
        const double* d = static_cast<const double*>(values.parray->pvData);
        *sum = std::accumulate(d, d + n, 0.0);
        return S_OK;
    }
    // Takes a byte array whose lower bound is 0, so that hi + 1 is its length. For {1, 2, 3} hi is
    // 2 and dst[0] gets src[2], which is 3; for an empty array hi is -1 and the loop does not run.
    HRESULT Reverse(VARIANT bytes, VARIANT* out) override {
        if (bytes.vt != (VT_ARRAY | VT_UI1)) return E_INVALIDARG;
        LONG hi;
        SafeArrayGetUBound(bytes.parray, 1, &hi);
        SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(hi + 1));
        auto* src = static_cast<const BYTE*>(bytes.parray->pvData);
        auto* dst = static_cast<BYTE*>(psa->pvData);
        for (LONG i = 0; i <= hi; ++i) dst[i] = src[hi - i];
        VariantClear(out);
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = psa;
        return S_OK;
    }
    HRESULT Fail(BSTR why) override {
        return reportError(IBusTest::iid, "BusTest", bstrToUtf8(why), E_INVALIDARG);
    }
    // Calls the event on each advised sink within this call. A sink without IDispatch is skipped
    // and the result of Invoke is ignored, so one failing sink does not keep the event from the
    // next; with no sinks the call still succeeds.
    HRESULT Fire(LONG value) override {
        for (auto& s : events_.sinks()) {
            ComPtr<IDispatch> d;
            if (FAILED(s->QueryInterface(IDispatch::iid, d.putVoid()))) continue;
            Variant arg;
            arg.vt = VT_I4;
            arg.lVal = value;
            // One positional argument and no named ones.
            DISPPARAMS dp{&arg, nullptr, 1, 0};
            d->Invoke(kOnValue, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
        }
        return S_OK;
    }
    HRESULT ObjectCount(LONG* n) override {
        *n = static_cast<LONG>(gServer.objectCount());
        return S_OK;
    }
    HRESULT AdviseCount(LONG* n) override {
        *n = static_cast<LONG>(gServer.adviseCount());
        return S_OK;
    }
    HRESULT ProcessId(LONG* pid) override {
        *pid = static_cast<LONG>(::getpid());
        return S_OK;
    }
    HRESULT Pause(LONG ms) override {
        Sleep(static_cast<DWORD>(ms));
        return S_OK;
    }
    // Ends the process in the middle of the call: the method never returns, and neither
    // destructors nor the orderly stop at the end of the child's main function run.
    HRESULT Quit() override { ::_exit(3); }
    // Both parameters go in and come back changed: "ab" and 2.5 return as "ab!" and 5. The old
    // text is copied before its BSTR is freed, because the new one is built from it.
    HRESULT Swap(BSTR* text, double* value) override {
        const std::string old = bstrToUtf8(*text);
        SysFreeString(*text);
        *text = allocBstr(old + "!");
        *value *= 2;
        return S_OK;
    }

    // Overwrites from the start without cutting the stream, so a longer one keeps its tail:
    // "abcdef" filled with "xy" becomes "xycdef". The position ends up right after the written
    // text.
    HRESULT FillStream(IUnknown* stream, BSTR text) override {
        ComPtr<zx::IStream> s;
        if (!stream || FAILED(stream->QueryInterface(zx::IStream::iid, s.putVoid()))) return E_INVALIDARG;
        const std::string t = bstrToUtf8(text);
        ULONG n = 0;
        s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
        return s->Write(t.data(), static_cast<ULONG>(t.size()), &n);
    }
    // The length comes from Stat, so the 64-byte buffer does not limit it. The read moves the
    // stream's position but leaves its contents alone.
    HRESULT StreamLength(IUnknown* stream, LONG* n) override {
        ComPtr<zx::IStream> s;
        if (!stream || FAILED(stream->QueryInterface(zx::IStream::iid, s.putVoid()))) return E_INVALIDARG;
        zx::STATSTG st;
        s->Stat(&st, zx::STATFLAG_NONAME);
        char buf[64];
        ULONG got = 0;
        s->Read(buf, sizeof buf, &got);
        *n = static_cast<LONG>(st.size);
        return S_OK;
    }
    // With how 0 the caller's pointer stays and only the stream behind it changes. In the other
    // cases the pointer itself is replaced, so the reference that came in is released first.
    HRESULT StreamRef(IUnknown** stream, LONG how) override {
        if (how == 0) {
            ComPtr<zx::IStream> s;
            if (!*stream || FAILED((*stream)->QueryInterface(zx::IStream::iid, s.putVoid()))) return E_INVALIDARG;
            ULONG n = 0;
            s->Seek(0, zx::STREAM_SEEK_END, nullptr);
            return s->Write("!", 1, &n);
        }
        if (*stream) (*stream)->Release();
        *stream = nullptr;
        if (how == 1) {
            // The reference made here passes to the caller through *stream, hence no Release. The
            // position is left behind "new", at 3.
            zx::IStream* s = nullptr;
            CreateStreamOnHGlobal(nullptr, TRUE, &s);
            ULONG n = 0;
            s->Write("new", 3, &n);
            *stream = s;
        } else {
            *stream = static_cast<IBusTest*>(this);
            // The pointer handed out must carry a reference of its own, as the caller will release
            // it.
            AddRef();
        }
        return S_OK;
    }

    HRESULT Root(BSTR* root) override {
        *root = allocBstr(zx::machineRoot());
        return S_OK;
    }

    HRESULT Caller(BSTR* who) override {
        *who = allocBstr(inText(zx::bus::currentCaller()));
        // The posted function runs from this thread's queue once the present call is over, so it
        // notes what currentCaller gives outside that call. Until it has run, gAfterCall keeps its
        // earlier text.
        zx::msg::postCall(GetCurrentThreadId(), [] { gAfterCall = inText(zx::bus::currentCaller()); });
        return S_OK;
    }
    HRESULT Maker(BSTR* who) override {
        *who = allocBstr(maker_);
        return S_OK;
    }
    HRESULT AfterCall(BSTR* who) override {
        *who = allocBstr(gAfterCall);
        return S_OK;
    }
    HRESULT LockCount(LONG* n) override {
        *n = static_cast<LONG>(gServer.lockCount());
        return S_OK;
    }
    HRESULT Released(BSTR* makers) override {
        *makers = allocBstr(gReleased);
        return S_OK;
    }

    // Takes the answer away from the call and gives it to a thread, so that the method returns at
    // once and the client's result comes from later.answer. The thread captures no pointer to the
    // object, which may therefore be released while the answer is pending. The S_OK returned below
    // is not the client's result once an answer has been taken.
    HRESULT Later(BSTR marker, LONG how, BSTR* out) override {
        const std::string file = bstrToUtf8(marker);
        zx::bus::LaterAnswer later = zx::bus::answerLater();
        if (!later) {
            *out = allocBstr("now:" + file);
            return S_OK;
        }
        std::thread([later = std::move(later), file, how]() mutable {
            while (!std::filesystem::exists(file)) Sleep(10);
            // Returning destroys the captured LaterAnswer without answer having been called.
            if (how == 2) return;  // dropped unanswered
            if (how == 1) {
                const ErrorInfo why{IBusTest::iid, "BusTest", "the disk said no"};
                later.answer(E_INVALIDARG, nullptr, &why);
                return;
            }
            Variant r;
            r.vt = VT_BSTR;
            r.bstrVal = allocBstr("later:" + file);
            later.answer(S_OK, &r);
        }).detach();
        return S_OK;
    }
    HRESULT LaterCount(LONG* n) override {
        *n = static_cast<LONG>(gServer.laterCount());
        return S_OK;
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override {
        return enumConnectionPoints(events_, e);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        return findConnectionPoint(events_, riid, point);
    }

protected:
    // Each cast picks the base subobject of the interface asked for; with several bases these
    // addresses differ, and a plain this would give callers the wrong vtable. IDispatch is reached
    // through IBusTest, its only path here.
    void* findInterface(REFIID riid) override {
        if (riid == IBusTest::iid || riid == IDispatch::iid) return static_cast<IBusTest*>(this);
        if (riid == IConnectionPointContainer::iid) return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }

private:
    ConnectionPoint events_;
    std::string maker_;
};

HRESULT createTestObject(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv) {
    return createObject<TestObject>(outer, module, riid, ppv);
}

// Used both for registration and by the child's ServerModule, so the class that is registered and
// the one the factory makes stay the same.
const ClassEntry kClasses[] = {
    {&kClsid, kProgId, "ZxBusTest.Object", "ZxBusTest.Object", "BusTest Class", ThreadingModel::Apartment, false,
     &createTestObject},
};

}  // namespace

// Registers this very executable as the server. The options become words of the command line,
// which the child's main function looks for.
void registerServer(bool viaQueue, bool slowEnd) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminating zero, which is why one byte of the buffer was kept free. If it
    // fails, n is -1 and the path becomes empty.
    exe[n > 0 ? n : 0] = 0;
    // The quotes keep a path with spaces in one piece. With both options on, the command is
    // "<path>" --zx-child=bus_server queue slow-end.
    const std::string command = std::string("\"") + exe + "\" --zx-child=bus_server" + (viaQueue ? " queue" : "") +
                                (slowEnd ? " slow-end" : "");
    zx::bus::registerLocalServer(kClasses, kAppId, "BusTest", command);
}

}  // namespace bustest

// The server: registers its class object, serves until its clients are
// gone (started with -Embedding) and ends. With "second-class" it serves
// kSecondClsid too; with "term-stops" SIGTERM ends its loop (as the
// instrument server's), and it stops with its names.
ZX_CHILD_MAIN(bus_server) {
    // Matches whole arguments only, in any position.
    auto has = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
    const bool embedding = has("-Embedding");
    if (has("queue")) zx::msg::setWakeHook([] {});
    if (has("term-stops")) {
        // SIGTERM is blocked before the waiting thread and the server start, because new threads
        // inherit the mask; the signal then stays pending for sigwait instead of killing the
        // process.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        // The queue must exist before the other thread can post WM_QUIT to this one.
        zx::msg::ensureQueue();
        std::thread([term, main = GetCurrentThreadId()] {
            int sig = 0;
            sigwait(&term, &sig);
            PostThreadMessage(main, WM_QUIT, 0, 0);
        }).detach();
    }
    // The module is static and so lives until the process exits, past the factory's last use. The
    // detached reference is the one released at the very end.
    auto* factory = [] {
        ComPtr<IClassFactory> f;
        static ServerModule module(bustest::kClasses, nullptr, &bustest::kClasses);
        module.getClassObject(bustest::kClsid, IClassFactory::iid, f.putVoid());
        return f.detach();
    }();
    DWORD cookie = 0, secondCookie = 0;
    CoRegisterClassObject(bustest::kClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    std::vector<CLSID> classes = {bustest::kClsid};
    if (has("second-class")) {
        // The same factory stands behind both class ids, so the second class makes TestObjects
        // too.
        CoRegisterClassObject(bustest::kSecondClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                              &secondCookie);
        classes.push_back(bustest::kSecondClsid);
    }
    std::string why;
    // Giving way to another server ends with 0 and only when started with -Embedding; the same
    // clash in a server started by hand is printed and ends with 2, like other failures.
    if (const HRESULT started = bustest::gServer.start(classes, embedding, &why); FAILED(started)) {
        // Started for a client while another server took the name: that
        // one serves the client, and this one gives way without a word.
        if (started == CO_E_OBJISREG && embedding) return 0;
        std::fprintf(stderr, "bus_server: %s\n", why.c_str());
        return 2;
    }
    // As the instrument server does: one started for a client that never
    // came (another server served it, and ended before this one took the
    // names) ends once no client can still be waiting for it.
    const UINT_PTR noClient = embedding ? SetThreadTimer(0, bustest::kNoClientEndMs) : 0;
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0)) {
        // Without -Embedding noClient is 0 and this branch is off. The timer is killed at its
        // first tick, so idleness is checked once; a server in use by then simply goes on.
        if (noClient && m.message == WM_TIMER && m.wParam == noClient) {
            KillThreadTimer(noClient);
            if (bustest::gServer.endIfIdle()) PostQuitMessage(0);
        }
    }
    // The wait comes before stop, so the server is still started while it lingers.
    if (has("slow-end")) Sleep(300);
    bustest::gServer.stop();
    if (secondCookie) CoRevokeClassObject(secondCookie);
    CoRevokeClassObject(cookie);
    factory->Release();
    return 0;
}
