// The plug-in module loaded by file name: registration, creation by ProgID
// and CLSID, calls by dispatch, aggregation and unloading.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "methplug/MethplugLib.h"
#include "platform/base/registry.h"
#include "platform/com/server.h"
#include "platform/testkit/outer.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;

namespace {

using Export = HRESULT (*)();

// The test loads the plug-in as a shared library, registers it, creates its class in several ways
// and unregisters it. Registry results are read back through this helper, whose "<missing>" tells
// an absent key from an empty value, and calls by name go through invoke. DllCanUnloadNow serves
// as the check on object lifetime: S_FALSE while an object lives, S_OK once the last is released.
// Registration must precede every creation, since creation looks up the keys.
std::string regDefault(const std::string& key, const char* name = "") {
    HKEY k = nullptr;
    if (zx::reg::openKey(HKEY_CLASSES_ROOT, key, &k) != ERROR_SUCCESS) return "<missing>";
    std::string v;
    zx::reg::getString(k, name, &v);
    zx::reg::closeKey(k);
    return v;
}

using zx::test::Outer;

// A name that cannot be resolved returns the lookup's own HRESULT, and nothing is invoked.
HRESULT invoke(IDispatch* d, const char16_t* name, WORD flags, std::vector<Variant>& args, VARIANT* result) {
    DISPID id = DISPID_UNKNOWN;
    auto* n = const_cast<LPOLESTR>(name);
    HRESULT hr = d->GetIDsOfNames(GUID_NULL, &n, 1, 0, &id);
    if (FAILED(hr)) return hr;
    // Automation passes a property's new value as an argument named DISPID_PROPERTYPUT, so a put
    // has one named argument and a get has none.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{args.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr, static_cast<UINT>(args.size()),
                 flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    return d->Invoke(id, GUID_NULL, 0, flags, &p, result, nullptr, nullptr);
}

}  // namespace

TEST(MethplugModule, RegistersAndServesItsClass) {
    zx::test::TempRoot root;
    const std::string path = moduleFilePath("Methplug.dll");
    ASSERT_FALSE(path.empty());
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    auto reg = reinterpret_cast<Export>(dlsym(lib, "DllRegisterServer"));
    auto unreg = reinterpret_cast<Export>(dlsym(lib, "DllUnregisterServer"));
    auto canUnload = reinterpret_cast<Export>(dlsym(lib, "DllCanUnloadNow"));
    ASSERT_TRUE(reg && unreg && canUnload && dlsym(lib, "DllGetClassObject"));
    ASSERT_EQ(reg(), S_OK);

    const std::string clsKey = "CLSID\\{DEBC80EA-6CCF-4303-A7A4-6524EC294040}";
    EXPECT_EQ(regDefault("TypeLib\\{F990094E-91BB-4A6A-ADCE-7C68D3A60545}\\1.0"), "Methplug 1.0 Type Library");
    EXPECT_EQ(regDefault("Methplug.XVelorinMethZorvex.1\\CLSID"), "{DEBC80EA-6CCF-4303-A7A4-6524EC294040}");
    EXPECT_EQ(regDefault("Methplug.XVelorinMethZorvex\\CurVer"), "Methplug.XVelorinMethZorvex.1");
    EXPECT_EQ(regDefault(clsKey), "XVelorinMethZorvex Class");
    EXPECT_EQ(regDefault(clsKey + "\\InprocServer32"), path);
    EXPECT_EQ(regDefault(clsKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    // Only the key's presence matters here, whatever its default value.
    EXPECT_NE(regDefault(clsKey + "\\Programmable"), "<missing>");

    for (const char* name : {"Methplug.XVelorinMethZorvex", "Methplug.XVelorinMethZorvex.1",
                             "{DEBC80EA-6CCF-4303-A7A4-6524EC294040}"}) {
        ComPtr<IDispatch> obj;
        ASSERT_EQ(createInstance(name, nullptr, CLSCTX_ALL, IXVelorinMethZorvex::iid, obj.putVoid()), S_OK) << name;
        EXPECT_EQ(canUnload(), S_FALSE);
        // By dispatch: the scan index of a fresh object, and a refused one.
        std::vector<Variant> none;
        Variant result;
        // The name is in lower case on purpose: lookup by name must ignore case.
        ASSERT_EQ(invoke(obj.get(), u"currentscaneventindex", DISPATCH_PROPERTYGET, none, &result), S_OK);
        EXPECT_EQ(result.vt, VT_I2);
        EXPECT_EQ(result.iVal, 0);
        std::vector<Variant> index(1);
        // The value goes in as a 32-bit integer although the property takes an int16_t, so the
        // call also covers the conversion. A fresh object has no scans, so index 3 is refused with
        // 10015, which is 0x271F, OR 0x80000000.
        index[0].vt = VT_I4;
        index[0].lVal = 3;
        EXPECT_EQ(invoke(obj.get(), u"CurrentScanEventIndex", DISPATCH_PROPERTYPUT, index, nullptr),
                  ZX_HR(0x8000271F));
        Variant volts;
        ASSERT_EQ(invoke(obj.get(), u"EndVoltage", DISPATCH_PROPERTYGET, none, &volts), S_OK);
        EXPECT_EQ(volts.vt, VT_R8);
    }
    // Each pass of the loop released its object at the closing brace, so none is left.
    EXPECT_EQ(canUnload(), S_OK);

    // The class can be aggregated.
    Outer outer;
    ComPtr<IUnknown> inner;
    // COM requires an aggregated object to be requested as IUnknown; this pointer controls the
    // inner object's own lifetime.
    ASSERT_EQ(CoCreateInstance(CLSID_XVelorinMethZorvex, &outer, CLSCTX_INPROC_SERVER, IUnknown::iid, inner.putVoid()),
              S_OK);
    outer.inner = inner.get();
    ComPtr<IXVelorinMethZorvex> viaOuter;
    ASSERT_EQ(outer.QueryInterface(IXVelorinMethZorvex::iid, viaOuter.putVoid()), S_OK);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(viaOuter->QueryInterface(IUnknown::iid, identity.putVoid()), S_OK);
    // By COM's identity rule, asking the inner object's interface for IUnknown must lead to the
    // outer object.
    EXPECT_EQ(identity.get(), &outer);
    // Pointers got through the outer object go first, while it can still take their releases; the
    // inner reference goes last and ends the object.
    identity.reset();
    viaOuter.reset();
    outer.inner = nullptr;
    inner.reset();
    EXPECT_EQ(canUnload(), S_OK);

    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(regDefault("Methplug.XVelorinMethZorvex.1\\CLSID"), "<missing>");
    CLSID clsid{};
    // With the keys gone, the ProgID no longer resolves to a CLSID.
    EXPECT_EQ(clsidFromProgId("Methplug.XVelorinMethZorvex", &clsid), CO_E_CLASSSTRING);
}
