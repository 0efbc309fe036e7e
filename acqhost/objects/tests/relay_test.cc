// The relay of the engine's messages to the registered tune object's
// sinks, and the objects' rules for locks and registration, in one process.
#include "acqhost/engine/tests/engine_fixture.h"
#include "acqhost/objects/TuneProxy.h"
#include "acqhost/objects/tests/tune_sink.h"
#include "corekit/RegistryKey.h"
#include "platform/com/bstr.h"
#include "platform/msg/msg.h"

using namespace zx::com;
using acqhost::CAcqhostApp;
using acqhost::CTuneProxy;

namespace {

using acqtest::Event;
using acqtest::Sink;

struct TuneClient {
    ComPtr<IDispatch> object;
    CTuneProxy* proxy = nullptr;
    Sink sink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    TuneClient() {
        EXPECT_EQ(acqhost::serverModule().getClassObject(acqhost::kClsidTuneProxy, IClassFactory::iid,
                                                         factory.putVoid()),
                  S_OK);
        EXPECT_EQ(factory->CreateInstance(nullptr, IDispatch::iid, object.putVoid()), S_OK);
        proxy = static_cast<CTuneProxy*>(static_cast<acqhost::IDualTuneProxy*>(object.get()));
        ComPtr<IConnectionPointContainer> cpc;
        EXPECT_EQ(object.as(&cpc), S_OK);
        EXPECT_EQ(cpc->FindConnectionPoint(acqhost::kIidTuneEvent, point.put()), S_OK);
        EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);
    }
    ~TuneClient() {
        if (point) release();  // the object goes before its sink
    }
    // Lets go of the object (the connection point holds it too).
    void release() {
        if (cookie) point->Unadvise(cookie);
        point = nullptr;
        object = nullptr;
        proxy = nullptr;
    }
    ComPtr<IClassFactory> factory;
};

}  // namespace

struct RelayTest : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        zx::msg::ensureQueue();
        acqhost::setEngine(msio.get());
        CAcqhostApp::instance().attach(*msio, GetCurrentThreadId());
        ASSERT_TRUE(msio->Initialise());
        zx::msg::processCalls();
    }
    void TearDown() override {
        CAcqhostApp::instance().SetTuneProxy(nullptr);
        CAcqhostApp::instance().detach(*msio);
        zx::msg::processCalls();
        acqhost::setEngine(nullptr);
        EngineTest::TearDown();
    }
};

// A tune program that becomes ready during a locked run catches up: the
// display lock, the source saver and the run's title, in that order. A
// newer title posted before the replay is handled does not disturb it (the
// replay carries its own copy).
TEST_F(RelayTest, ReadyTuneProgramCatchesUpWithTheLockedRunAndItsTitle) {
    msio->PostAppThreadMessage(kMsgLockDisplay, 1);
    msio->PostAppThreadMessage(kMsgDisableSourceSaver, 1);
    msio->PostAppThreadMessage(kMsgSetUITitle, 0, "run1.met - Velorin");
    msio->PostAppThreadMessage(kMsgUIMessageBox, 0, "dropped: nobody listens");
    zx::msg::processCalls();

    TuneClient tune;
    ASSERT_EQ(tune.proxy->OnUIReady(VARIANT_TRUE), S_OK);
    msio->PostAppThreadMessage(kMsgSetUITitle, 0, "run2.met - Velorin");
    zx::msg::processCalls();
    const std::vector<Event> want = {{acqhost::kEvLockDisplay, "1"},
                                     {acqhost::kEvDisableSourceSaver, "1"},
                                     {acqhost::kEvSetUITitle, "run1.met - Velorin"},
                                     {acqhost::kEvSetUITitle, "run2.met - Velorin"}};
    EXPECT_EQ(tune.sink.events, want);
}

// Only the registered object's sinks hear events; an object that is not
// registered cannot take the registration away; a destroyed registered
// object is no target any more.
TEST_F(RelayTest, OnlyTheRegisteredObjectHearsAndOnlyItCanUnregister) {
    TuneClient first, second;
    first.proxy->OnUIReady(VARIANT_TRUE);
    second.proxy->OnUIReady(VARIANT_TRUE);
    zx::msg::processCalls();
    first.sink.events.clear();
    second.sink.events.clear();

    first.proxy->OnUIReady(VARIANT_FALSE);  // not registered: no effect
    msio->PostAppThreadMessage(kMsgOnMethodChanged);
    zx::msg::processCalls();
    EXPECT_TRUE(first.sink.events.empty());
    EXPECT_EQ(second.sink.events, (std::vector<Event>{{acqhost::kEvOnMethodChanged, ""}}));

    second.release();  // destroyed while registered
    EXPECT_EQ(CAcqhostApp::instance().GetTuneProxy(), nullptr);
    EXPECT_FALSE(CAcqhostApp::instance().PingUI());
}

// A sink that unadvises itself while an event is fired is not used after
// it has gone: the firing works on its own references.
TEST_F(RelayTest, SinkUnadvisingDuringAFiringIsKeptAliveUntilItIsDone) {
    TuneClient tune;
    tune.proxy->OnUIReady(VARIANT_TRUE);
    zx::msg::processCalls();
    tune.sink.onEvent = [&] {
        if (tune.cookie) tune.point->Unadvise(std::exchange(tune.cookie, 0));
        EXPECT_GE(tune.sink.refs.load(), 2u);  // the firing's own reference
    };
    EXPECT_TRUE(tune.proxy->FireReinitAndUpdateLists());
    EXPECT_EQ(tune.sink.refs.load(), 1u);
}

// The method lock a tune object took is given back when the object goes
// (its client left the bus); an unlock by an object that holds nothing
// leaves another holder's lock alone.
TEST_F(RelayTest, MethodLockFollowsItsHolder) {
    TuneClient holder, other;
    ASSERT_EQ(holder.proxy->LockInstMethod(), S_OK);
    ASSERT_EQ(other.proxy->UnLockInstMethod(), S_OK);  // refused: holds nothing
    std::atomic<bool> got{false};
    auto tryLock = [&] {
        std::thread t([&] {
            msio->LockInstMethod();
            got = true;
            msio->UnlockInstMethod();
        });
        t.join();
    };
    std::thread waiter(tryLock);
    Sleep(100);
    EXPECT_FALSE(got.load());  // still the holder's
    holder.release();  // the client is gone
    waiter.join();
    EXPECT_TRUE(got.load());
}

// Without a launcher registered the tune program cannot be started: a clean
// false. A registered tune object without sinks answers the ping.
TEST_F(RelayTest, StartingTheTuneProgramWithoutALauncherFailsCleanly) {
    EXPECT_FALSE(CAcqhostApp::StartTuneUIProxy());
    ComPtr<IClassFactory> factory;
    ComPtr<IDispatch> object;
    ASSERT_EQ(acqhost::serverModule().getClassObject(acqhost::kClsidTuneProxy, IClassFactory::iid,
                                                     factory.putVoid()),
              S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IDispatch::iid, object.putVoid()), S_OK);
    auto* proxy = static_cast<CTuneProxy*>(static_cast<acqhost::IDualTuneProxy*>(object.get()));
    proxy->OnUIReady(VARIANT_TRUE);
    EXPECT_TRUE(CAcqhostApp::instance().PingUI());
}

namespace {

// A stand-in for the launcher's UI proxy, served by this process: counts the
// LaunchUI calls and answers VARIANT_TRUE.
struct FakeLauncher final : IDispatch, IClassFactory {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid == IUnknown::iid || riid == IDispatch::iid) *ppv = static_cast<IDispatch*>(this);
        if (riid == IClassFactory::iid) *ppv = static_cast<IClassFactory*>(this);
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != 1) return DISP_E_MEMBERNOTFOUND;
        ++launches;
        if (result) {
            result->vt = VT_BOOL;
            result->boolVal = VARIANT_TRUE;
        }
        return S_OK;
    }
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override { return QueryInterface(riid, ppv); }
    HRESULT LockServer(BOOL) override { return S_OK; }
    int launches = 0;
};

constexpr CLSID kClsidLauncher = guid("{DC793CB9-F401-4BFE-833D-3A92427A46F6}");

// A sink that no longer answers (its tune program has gone).
struct DeadSink final : IDispatch {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IUnknown::iid || riid == IDispatch::iid ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return RPC_E_DISCONNECTED;
    }
};

}  // namespace

// The start-the-tune-program message posted to the main thread: with a
// registered tune program that answers the ping nothing is started; with
// none, or one whose ping fails, the launcher is created and asked to
// launch, and its answer is read as the flag it returns.
TEST_F(RelayTest, StartUIMessageLaunchesTheTuneProgramOnlyWhenNoneAnswers) {
    CRegistryKey(HKEY_CLASSES_ROOT, std::string(acqhost::kProgIdLauncher) + "\\CLSID")
        .Write("", formatGuid(kClsidLauncher));
    FakeLauncher launcher;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidLauncher, static_cast<IClassFactory*>(&launcher), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    auto deliver = [] {
        ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), acqhost::kMsgStartUI, 0, 0));
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_TRUE(CAcqhostApp::instance().OnThreadMessage(m));
    };

    deliver();  // nobody registered
    EXPECT_EQ(launcher.launches, 1);
    EXPECT_TRUE(CAcqhostApp::StartTuneUIProxy());
    EXPECT_EQ(launcher.launches, 2);

    {
        TuneClient tune;
        tune.proxy->OnUIReady(VARIANT_TRUE);
        zx::msg::processCalls();
        deliver();  // it answers the ping
        EXPECT_EQ(launcher.launches, 2);
        EXPECT_EQ(tune.sink.events.back(), (Event{acqhost::kEvPingUI, ""}));

        DeadSink dead;
        DWORD deadCookie = 0;
        ASSERT_EQ(tune.point->Advise(&dead, &deadCookie), S_OK);
        deliver();  // its program has gone
        EXPECT_EQ(launcher.launches, 3);
        tune.point->Unadvise(deadCookie);
    }
    MSG other{};
    other.message = acqhost::kMsgStartUI + 1;
    EXPECT_FALSE(CAcqhostApp::instance().OnThreadMessage(other));
    CoRevokeClassObject(cookie);
}

// Each class answers error information for its dual interface and no other.
TEST_F(RelayTest, EachClassSupportsErrorInfoForItsDualInterfaceOnly) {
    const struct {
        CLSID clsid;
        IID dual, disp;
    } classes[] = {{acqhost::kClsidVirInst, acqhost::kIidVirInstDual, acqhost::kIidVirInstDisp},
                   {acqhost::kClsidStatus, acqhost::kIidStatusDual, acqhost::kIidStatusDisp},
                   {acqhost::kClsidTuneProxy, acqhost::kIidTuneProxyDual, acqhost::kIidTuneProxyDisp}};
    for (const auto& c : classes) {
        ComPtr<IClassFactory> factory;
        ComPtr<acqhost::ISupportErrorInfo> info;
        ASSERT_EQ(acqhost::serverModule().getClassObject(c.clsid, IClassFactory::iid,
                                                         factory.putVoid()),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, acqhost::ISupportErrorInfo::iid, info.putVoid()),
                  S_OK);
        EXPECT_EQ(info->InterfaceSupportsErrorInfo(c.dual), S_OK);
        EXPECT_EQ(info->InterfaceSupportsErrorInfo(c.disp), S_FALSE);
        EXPECT_EQ(info->InterfaceSupportsErrorInfo(IDispatch::iid), S_FALSE);
    }
}

namespace {
// A dual interface whose members throw, as an engine call might.
struct IThrowingDual : IDispatch {
    static constexpr IID iid = guid("{6A1F0C2E-2B7D-4C55-9E1A-3F0D4B2C7E91}");
    virtual HRESULT Allocate(LONG* r) = 0;
    virtual HRESULT Fail(LONG* r) = 0;
};
struct Throwing final : IThrowingDual {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT Allocate(LONG*) override { throw std::bad_alloc(); }
    HRESULT Fail(LONG*) override { throw std::runtime_error("engine"); }
};
}  // namespace

// An exception escaping a member is the caller's failure with error
// information for the member's dual interface, never a crash of the server.
TEST(AcqhostDispatch, ExceptionBecomesErrorInformationOfTheDualInterface) {
    constexpr DispMember table[] = {acqhost::method<&IThrowingDual::Allocate>(1, "Allocate"),
                                    acqhost::boolMethod<&IThrowingDual::Fail>(2, "Fail")};
    Throwing object;
    const struct {
        DISPID id;
        HRESULT hr;
        const char* text;
    } cases[] = {{1, E_OUTOFMEMORY, acqhost::kOutOfMemoryText},
                 {2, E_UNEXPECTED, acqhost::kInternalFailureText}};
    for (const auto& c : cases) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        Variant result;
        EXCEPINFO excep{};
        const HRESULT hr = dispInvoke(table, static_cast<IThrowingDual*>(&object), c.id,
                                      DISPATCH_METHOD, &none, &result, &excep, nullptr);
        EXPECT_EQ(hr, DISP_E_EXCEPTION) << c.id;
        EXPECT_EQ(excep.scode, c.hr) << c.id;
        EXPECT_EQ(bstrToUtf8(excep.bstrDescription), c.text);
        EXPECT_EQ(bstrToUtf8(excep.bstrSource), "Acqhost");
        ClearExcepInfo(&excep);
    }
}
