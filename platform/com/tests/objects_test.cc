// Objects of the component layer: aggregation, dispatch, connection points
// and activation through registered class objects.
#include <gtest/gtest.h>

#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;

namespace {

// Builds a small object, Calc, on the layer's base classes and uses it from several sides:
// directly, inside an aggregating Outer, through IDispatch, as a source of events for Sink, and
// through activation. A call by DISPID goes through kCalcMembers to the typed ICalc method, and
// Add passes its sum on to the connected sinks. Most Calc objects count on the shared gLock, so a
// test must release its objects or the counts expected elsewhere no longer hold.
struct ICalc : IDispatch {
    static constexpr IID iid = guid("{6C1A0B10-2B0E-4F6C-9D2E-0A0B0C0D0E01}");
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT Scale(double factor, VARIANT* values) = 0;
    virtual HRESULT Fail() = 0;
    static std::span<const DispMember> dispatchMembers();
};

// Getter and setter share DISPID 2 and are told apart by the flags of the Invoke call.
const DispMember kCalcMembers[] = {
    dispMethod<&ICalc::Add>(1, "Add"),
    dispGet<&ICalc::get_Name>(2, "Name"),
    dispPut<&ICalc::put_Name>(2, "Name"),
    dispMethod<&ICalc::Scale>(3, "Scale"),
    dispMethod<&ICalc::Fail>(4, "Fail"),
};
std::span<const DispMember> ICalc::dispatchMembers() {
    return kCalcMembers;
}

struct IEvents : IUnknown {
    static constexpr IID iid = guid("{6C1A0B10-2B0E-4F6C-9D2E-0A0B0C0D0E02}");
    virtual HRESULT Changed(LONG value) = 0;
};

// Counts the living Calc objects made with it. The tests expect exact values, so it has to be back
// at 0 when a test ends.
ModuleLock gLock;

// An object that can stand alone or be aggregated. With an outer object its interfaces answer with
// the outer identity and count references there; innerUnknown is the way to the object itself.
class Calc final : public DispatchImpl<ICalc>, public IConnectionPointContainer, public ComObjectBase {
public:
    Calc(IUnknown* outer, ModuleLock* module) : ComObjectBase(outer, module), events_(this, IEvents::iid) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        // The cast relies on Advise having refused sinks that do not answer IEvents. The sum is
        // stored before the sinks are told.
        for (auto& s : events_.sinks()) static_cast<IEvents*>(s.get())->Changed(*sum);
        return S_OK;
    }
    HRESULT get_Name(BSTR* name) override {
        // An empty name is returned as a null BSTR, the usual form of an empty string; otherwise
        // the caller gets a new string to free.
        if (!name) return E_POINTER;
        *name = name_.empty() ? nullptr : allocBstr(std::string_view(name_));
        return S_OK;
    }
    HRESULT put_Name(BSTR name) override {
        name_ = bstrToUtf8(name);
        return S_OK;
    }
    HRESULT Scale(double factor, VARIANT* values) override {
        // The type must match exactly, since the data is changed in place as doubles and no
        // conversion takes place.
        if (!values || values->vt != (VT_ARRAY | VT_R8)) return E_INVALIDARG;
        double* d = nullptr;
        SafeArrayAccessData(values->parray, reinterpret_cast<void**>(&d));
        LONG hi = 0;
        SafeArrayGetUBound(values->parray, 1, &hi);
        // hi is the last index and not a count, hence the <=. For the two-element vector in the
        // tests hi is 1.
        for (LONG i = 0; i <= hi; ++i) d[i] *= factor;
        SafeArrayUnaccessData(values->parray);
        return S_OK;
    }
    // Leaves a description and a source behind beside the HRESULT; the dispatch layer hands them
    // to a caller that passes an EXCEPINFO.
    HRESULT Fail() override { return reportError(ICalc::iid, "Calc", "nothing to do", E_FAIL); }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override {
        return enumConnectionPoints(events_, e);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        return findConnectionPoint(events_, riid, point);
    }

protected:
    // Returns a pointer without counting it. The casts matter because the result is a void pointer
    // and the bases lie at different addresses; ICalc derives from IDispatch, so one pointer
    // serves both.
    void* findInterface(REFIID riid) override {
        if (riid == ICalc::iid || riid == IDispatch::iid) return static_cast<ICalc*>(this);
        if (riid == IConnectionPointContainer::iid) return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }

private:
    std::string name_;
    ConnectionPoint events_;
};

// An outer object that aggregates a Calc.
class Outer final : public IUnknown, public ComObjectBase {
public:
    Outer(IUnknown* outer, ModuleLock* module) : ComObjectBase(outer, module) {
        // An aggregated object may be asked for nothing but IUnknown at creation; that pointer
        // controls the inner object itself. A constructor cannot return an HRESULT, so a failure
        // leaves as an exception.
        HRESULT hr = createObject<Calc>(innerUnknown(), &gLock, IUnknown::iid, inner_.putVoid());
        if (FAILED(hr)) throw hr;
    }
    ZX_COM_DELEGATING_UNKNOWN
protected:
    void* findInterface(REFIID riid) override {
        void* p = nullptr;
        // The inner ICalc pointer is handed out as it is. Its reference was counted on this outer
        // object, so it is taken back here, and the QueryInterface that called findInterface
        // counts instead. Without the Release the outer object would never go away.
        if (riid == ICalc::iid && SUCCEEDED(inner_->QueryInterface(riid, &p))) {
            Release();  // the inner QueryInterface counted on us; findInterface must not
            return p;
        }
        return nullptr;
    }

private:
    // The inner object's own IUnknown, which does not delegate; holding it keeps the inner object
    // alive without a reference cycle.
    ComPtr<IUnknown> inner_;
};

// Lives on the stack, so Release just counts down and deletes nothing. refs starts at 1 for the
// test's own hold, which lets a test read off how many references others have.
struct Sink final : IEvents {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IUnknown::iid || riid == IEvents::iid) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Changed(LONG value) override {
        last = value;
        ++calls;
        return S_OK;
    }
    ULONG refs = 1;
    LONG last = 0;
    int calls = 0;
};

}  // namespace

TEST(Objects, ReferenceCountsAndModuleLock) {
    ComPtr<ICalc> calc;
    ASSERT_EQ(createObject<Calc>(nullptr, &gLock, ICalc::iid, calc.putVoid()), S_OK);
    EXPECT_EQ(gLock.count(), 1);
    ComPtr<IUnknown> unk1, unk2;
    ASSERT_EQ(calc->QueryInterface(IUnknown::iid, unk1.putVoid()), S_OK);
    ComPtr<IDispatch> disp;
    ASSERT_EQ(calc->QueryInterface(IDispatch::iid, disp.putVoid()), S_OK);
    ASSERT_EQ(disp->QueryInterface(IUnknown::iid, unk2.putVoid()), S_OK);
    // COM identity: whichever interface is asked, IUnknown must give the same pointer, so that
    // clients can compare objects.
    EXPECT_EQ(unk1.get(), unk2.get());  // one identity
    // Starts as a non-null value to show that a failed QueryInterface clears the result.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(calc->QueryInterface(IEvents::iid, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    calc.reset();
    disp.reset();
    unk1.reset();
    // Three of the four references are gone, but unk2 still holds the object, so the module stays
    // locked until it is released as well.
    EXPECT_EQ(gLock.count(), 1);
    unk2.reset();
    EXPECT_EQ(gLock.count(), 0);
}

TEST(Objects, AggregatedInnerDelegatesToOuter) {
    // A lock of its own keeps the outer object's count apart from that of the inner Calc, which
    // uses gLock.
    ModuleLock outerLock;
    ComPtr<IUnknown> outer;
    ASSERT_EQ(createObject<Outer>(nullptr, &outerLock, IUnknown::iid, outer.putVoid()), S_OK);
    ComPtr<ICalc> calc;
    ASSERT_EQ(outer->QueryInterface(ICalc::iid, calc.putVoid()), S_OK);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(calc->QueryInterface(IUnknown::iid, identity.putVoid()), S_OK);
    EXPECT_EQ(identity.get(), outer.get());  // the inner interface answers the outer identity
    LONG sum = 0;
    EXPECT_EQ(calc->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    // The aggregated Calc counts on its module like any other object; the refused creation below
    // must not leave a second count behind.
    EXPECT_EQ(gLock.count(), 1);
    // Asking for anything but IUnknown with an outer object is refused.
    ComPtr<ICalc> wrong;
    EXPECT_EQ(createObject<Calc>(outer.get(), &gLock, ICalc::iid, wrong.putVoid()), CLASS_E_NOAGGREGATION);
    // The references taken through calc and identity count on the outer object. Once the last one
    // goes, the outer object releases inner_, and both locks drop to 0.
    identity.reset();
    calc.reset();
    outer.reset();
    EXPECT_EQ(gLock.count(), 0);
    EXPECT_EQ(outerLock.count(), 0);
}

TEST(Objects, DispatchByNameAndId) {
    ComPtr<IDispatch> d;
    ASSERT_EQ(createObject<Calc>(nullptr, &gLock, IDispatch::iid, d.putVoid()), S_OK);
    // Member names are matched without regard to case, so "aDD" finds Add.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"aDD")};
    DISPID id = 0;
    ASSERT_EQ(d->GetIDsOfNames(IID{}, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Subtract")};
    EXPECT_EQ(d->GetIDsOfNames(IID{}, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);

    // Add("40", 2) with the sum as the return value; arguments come last first.
    Variant args[2];
    // args[1] is the first parameter and args[0] the second. The text "40" and the 16-bit 2 are
    // both converted to LONG, and the omitted third parameter becomes the result, 42.
    args[1].vt = VT_BSTR;
    args[1].bstrVal = allocBstr(std::string_view("40"));
    args[0].vt = VT_I2;
    args[0].iVal = 2;
    DISPPARAMS p{args, nullptr, 2, 0};
    Variant result;
    ASSERT_EQ(d->Invoke(1, IID{}, 0, DISPATCH_METHOD, &p, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);

    // The same with a by-reference out-argument.
    LONG out = 0;
    Variant three[3];
    three[2].vt = VT_I4;
    three[2].lVal = 1;
    three[1].vt = VT_I4;
    three[1].lVal = 1;
    // With all three arguments given, the sum goes through the pointer into out and no result
    // VARIANT is needed.
    three[0].vt = VT_I4 | VT_BYREF;
    three[0].plVal = &out;
    DISPPARAMS p3{three, nullptr, 3, 0};
    ASSERT_EQ(d->Invoke(1, IID{}, 0, DISPATCH_METHOD, &p3, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(out, 2);
    // The pointer refers to the local out, so it is dropped before the Variant is destroyed.
    three[0].vt = VT_EMPTY;

    // Property put and get.
    Variant value;
    value.vt = VT_BSTR;
    value.bstrVal = allocBstr(std::string_view("abc"));
    // By convention the new value of a property put is a named argument with this DISPID, hence
    // the one name beside the one argument.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&value, &named, 1, 1};
    ASSERT_EQ(d->Invoke(2, IID{}, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant name;
    ASSERT_EQ(d->Invoke(2, IID{}, 0, DISPATCH_PROPERTYGET, &none, &name, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.vt, VT_BSTR);
    EXPECT_EQ(bstrToUtf8(name.bstrVal), "abc");

    // Array argument changed in place.
    Variant arr;
    arr.vt = VT_ARRAY | VT_R8;
    arr.parray = SafeArrayCreateVector(VT_R8, 0, 2);
    double* data;
    SafeArrayAccessData(arr.parray, reinterpret_cast<void**>(&data));
    data[0] = 1.5;
    data[1] = -2;
    SafeArrayUnaccessData(arr.parray);
    Variant scale[2];
    scale[1].vt = VT_R8;
    scale[1].dblVal = 2;
    scale[0].vt = VT_VARIANT | VT_BYREF;
    // Wrapping arr by reference lets Scale work on this very array and not on a copy, so -2
    // becomes -4 here.
    scale[0].pvarVal = &arr;
    DISPPARAMS ps{scale, nullptr, 2, 0};
    ASSERT_EQ(d->Invoke(3, IID{}, 0, DISPATCH_METHOD, &ps, nullptr, nullptr, nullptr), S_OK);
    scale[0].vt = VT_EMPTY;
    LONG i1 = 1;
    double v = 0;
    SafeArrayGetElement(arr.parray, &i1, &v);
    EXPECT_EQ(v, -4);

    // Failures: exception information, wrong counts, types and members.
    EXCEPINFO ex{};
    // With an EXCEPINFO the member's own code moves into scode and the call answers
    // DISP_E_EXCEPTION. Without one, as in the second call to Fail, E_FAIL comes back directly.
    EXPECT_EQ(d->Invoke(4, IID{}, 0, DISPATCH_METHOD, &none, nullptr, &ex, nullptr), DISP_E_EXCEPTION);
    EXPECT_EQ(ex.scode, E_FAIL);
    EXPECT_EQ(bstrToUtf8(ex.bstrDescription), "nothing to do");
    EXPECT_EQ(bstrToUtf8(ex.bstrSource), "Calc");
    // The strings in the structure belong to the caller and are freed here.
    ClearExcepInfo(&ex);
    EXPECT_EQ(d->Invoke(4, IID{}, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), E_FAIL);
    Variant four[4];
    DISPPARAMS p4{four, nullptr, 4, 0};
    // Add has three parameters, so four arguments are too many. Too few is a different error,
    // checked at the end of this test.
    EXPECT_EQ(d->Invoke(1, IID{}, 0, DISPATCH_METHOD, &p4, nullptr, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
    Variant bad[2];
    bad[1].vt = VT_BSTR;
    bad[1].bstrVal = allocBstr(std::string_view("x"));
    bad[0].vt = VT_I4;
    DISPPARAMS pb{bad, nullptr, 2, 0};
    // Starts at a value that is no valid index, to show that the call really sets it. The text "x"
    // is the first parameter but sits at index 1 of the reversed array.
    UINT argErr = 99;
    EXPECT_EQ(d->Invoke(1, IID{}, 0, DISPATCH_METHOD, &pb, &result, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);  // index into rgvarg
    EXPECT_EQ(d->Invoke(9, IID{}, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(d->Invoke(1, IID{}, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_PARAMNOTOPTIONAL);
}

TEST(Objects, ConnectionPoints) {
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(createObject<Calc>(nullptr, &gLock, IConnectionPointContainer::iid, cpc.putVoid()), S_OK);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(IEvents::iid, cp.put()), S_OK);
    ComPtr<IConnectionPoint> none;
    // Calc implements ICalc but sends no events through it, so there is no connection point for
    // it.
    EXPECT_EQ(cpc->FindConnectionPoint(ICalc::iid, none.put()), CONNECT_E_NOCONNECTION);
    Sink sink;
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // The connection holds one reference beside the test's own.
    EXPECT_EQ(sink.refs, 2u);
    ComPtr<ICalc> calc;
    ASSERT_EQ(cpc->QueryInterface(ICalc::iid, calc.putVoid()), S_OK);
    LONG sum;
    calc->Add(20, 1, &sum);
    EXPECT_EQ(sink.last, 21);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    // A cookie is good for one Unadvise; after that it names no connection.
    EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    calc->Add(1, 1, &sum);
    // The second Add came after the disconnect, so the count stays at 1.
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.refs, 1u);
    // A sink without the event interface cannot connect.
    ComPtr<IUnknown> notASink;
    createObject<Calc>(nullptr, &gLock, IUnknown::iid, notASink.putVoid());
    // Answers IUnknown but not IEvents, so Advise has to turn it down when it asks for the event
    // interface.
    struct Plain final : IUnknown {
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            *ppv = riid == IUnknown::iid ? this : nullptr;
            return *ppv ? S_OK : E_NOINTERFACE;
        }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
    } plain;
    EXPECT_EQ(cp->Advise(&plain, &cookie), CONNECT_E_CANNOTCONNECT);
    // A sink still connected when the object goes is released with it.
    ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
    // The sink stays connected on purpose. These three pointers all hold the same object, so it
    // goes with the last of them and must then give back its reference to the sink.
    cp.reset();
    calc.reset();
    cpc.reset();
    EXPECT_EQ(sink.refs, 1u);
}

// The points of a container one after the other; the enumerator keeps the
// object alive, and a clone goes on from the same place.
TEST(Objects, ConnectionPointsAreEnumerated) {
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(createObject<Calc>(nullptr, &gLock, IConnectionPointContainer::iid, cpc.putVoid()), S_OK);
    ComPtr<IEnumConnectionPoints> e;
    ASSERT_EQ(cpc->EnumConnectionPoints(e.put()), S_OK);
    ComPtr<IConnectionPoint> found;
    ASSERT_EQ(cpc->FindConnectionPoint(IEvents::iid, found.put()), S_OK);
    found.reset();
    cpc.reset();  // the enumerator holds the object now

    IConnectionPoint* got[2] = {};
    // Starts at 9 so that the later checks show the count being written, also when it is 0.
    ULONG n = 9;
    // The refused call must not move the position, as the next one still finds the first point.
    EXPECT_EQ(e->Next(2, got, nullptr), E_INVALIDARG);  // more than one needs the count
    // Two were asked for and one exists: S_FALSE with a count of 1. The returned pointer is
    // counted even so and has to be released.
    EXPECT_EQ(e->Next(2, got, &n), S_FALSE);
    ASSERT_EQ(n, 1u);
    IID iid{};
    EXPECT_EQ(got[0]->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IEvents::iid);
    Sink sink;
    DWORD cookie = 0;
    EXPECT_EQ(got[0]->Advise(&sink, &cookie), S_OK);
    EXPECT_EQ(got[0]->Unadvise(cookie), S_OK);
    got[0]->Release();
    EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping past the end answers S_FALSE and leaves the enumerator at the end, hence the second
    // Reset.
    EXPECT_EQ(e->Skip(2), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    ComPtr<IEnumConnectionPoints> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    // Moves the original past its one point after the clone was taken, which shows that the two
    // positions are independent.
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
    ASSERT_EQ(clone->Next(1, got, &n), S_OK);  // the clone still stands at the start
    got[0]->Release();
}

TEST(Activation, RegisteredClassObjectsAndLocalServerSeam) {
    zx::test::TempRoot root;
    constexpr CLSID clsid = guid("{6C1A0B10-2B0E-4F6C-9D2E-0A0B0C0D0E03}");
    ComPtr<IUnknown> obj;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.putVoid()),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::iid, obj.putVoid()),
              REGDB_E_CLASSNOTREG);
    int asked = 0;
    // The lambda refers to locals of this test, so it must be removed again before they go out of
    // scope.
    setLocalServerActivator([&](REFCLSID c, REFIID, void** ppv) {
        ++asked;
        EXPECT_EQ(c, clsid);
        *ppv = nullptr;
        return CO_E_SERVER_EXEC_FAILURE;
    });
    // CLSCTX_ALL includes the local server, and no in-process module is registered for the class,
    // so the activator is asked once and its error code comes back unchanged.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IUnknown::iid, obj.putVoid()), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(asked, 1);
    setLocalServerActivator(nullptr);

    static const ClassEntry entry{&clsid, "Test.Calc.1", "Test.Calc", "Test.Calc", "Calc Class",
                                  ThreadingModel::Both, true,
                                  [](IUnknown* outer, ModuleLock* m, REFIID riid, void** ppv) {
                                      // The lambda captures nothing, so it converts to the plain
                                      // function pointer CreatorFn. The object counts on the lock
                                      // it is given and not on gLock, which is what canUnloadNow
                                      // sees below.
                                      return createObject<Calc>(outer, m, riid, ppv);
                                  }};
    // The module keeps a span over the table and not a copy, so entry has to live as long as the
    // module; both are static. There is no type library, hence the null pointer.
    static ServerModule module(std::span<const ClassEntry>(&entry, 1), nullptr, &entry);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(module.getClassObject(clsid, IClassFactory::iid, factory.putVoid()), S_OK);
    DWORD cookie = 0;
    // From here on the process serves the class itself, so creation succeeds without a registry
    // entry or an activator.
    ASSERT_EQ(CoRegisterClassObject(clsid, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ComPtr<ICalc> calc;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, ICalc::iid, calc.putVoid()), S_OK);
    // Revoking ends new activations, but the object already created lives on in calc.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    // The class object would also keep the module in use, so it is released first; the S_FALSE
    // below is then due to calc alone.
    factory.reset();
    EXPECT_EQ(module.canUnloadNow(), S_FALSE);  // the object lives
    calc.reset();
    EXPECT_EQ(module.canUnloadNow(), S_OK);
    // With the registration revoked and the activator removed, the class is as unknown as at the
    // start.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, ICalc::iid, calc.putVoid()),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is still a success and adds to the thread's count, so two CoUninitialize calls are
    // needed to balance it.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}

TEST(Activation, ModuleFileNamesFoundWithoutCase) {
    // This layer's own library stands in for a module named the Windows way.
    std::string path = moduleFilePath("C:\\Program Files\\X\\ZX_Com.DLL");
    ASSERT_FALSE(path.empty());
    // The Windows folder is ignored and the name compared without case: ZX_Com.DLL becomes zx_com
    // and matches libzx_com.so.
    EXPECT_TRUE(path.ends_with("/libzx_com.so")) << path;
    // An unknown module and an empty name both give an empty path, which callers have to check
    // before loading.
    EXPECT_EQ(moduleFilePath("NoSuchModule.dll"), "");
    EXPECT_EQ(moduleFilePath(""), "");
}
