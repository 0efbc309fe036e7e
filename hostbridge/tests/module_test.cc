// The bridge module loaded by file name, registered, its classes created
// by ProgID and CLSID, aggregation and unloading, and unregistration.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "hostbridge/HostbridgeLib.h"
#include "hostbridge/Module.h"
#include "hostbridge/tessfile/Tessfile.h"
#include "platform/base/registry.h"
#include "platform/com/server.h"
#include "platform/testkit/outer.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;
using namespace hostbridge;

namespace {

using Export = HRESULT (*)();

// One row holds what registration must write for a class and how the class must behave when
// created. The iid is the interface requested at creation, and aggregatable selects which half of
// the aggregation check applies.
struct Class {
    const char* progId;
    const char* viProgId;
    CLSID clsid;
    IID iid;
    bool aggregatable;
    const char* threading;
};

// The same rows drive the checks after registration and after unregistration. The
// version-independent name is spelled out because it cannot be derived by cutting off ".1": the
// audit row pairs RellixAuditDB.1 with XBrenmoorDB.
const Class kClasses[] = {
    {"Hostbridge.XRawStore.1", "Hostbridge.XRawStore", CLSID_XRawStore, IXRawStore::iid, true, "Both"},
    {"Hostbridge.XSequence.1", "Hostbridge.XSequence", CLSID_XSequence, IXSequence::iid, true, "Both"},
    {"Hostbridge.XVirMS.1", "Hostbridge.XVirMS", CLSID_XVirMS, IXVirMS::iid, true, "Both"},
    {"Hostbridge.XVirUV.1", "Hostbridge.XVirUV", CLSID_XVirUV, IXVirUV::iid, true, "Both"},
    {"Hostbridge.XInstMethod.1", "Hostbridge.XInstMethod", CLSID_XInstMethod, IXInstMethod::iid, false, "Both"},
    {"Hostbridge.RellixAuditDB.1", "Hostbridge.XBrenmoorDB", CLSID_RellixAuditDB, IRellixAuditDB::iid, false,
     "Apartment"},
    {"Hostbridge.XRawInfo.1", "Hostbridge.XRawInfo", CLSID_XRawInfo, IXRawInfo::iid, false, "Apartment"},
};

// The "<missing>" marker tells an absent key from a key that exists without the value asked for.
// The Programmable check and the last CLSID check depend on that difference.
std::string regDefault(const std::string& key, const char* name = "") {
    HKEY k = nullptr;
    if (zx::reg::openKey(HKEY_CLASSES_ROOT, key, &k) != ERROR_SUCCESS) return "<missing>";
    std::string v;
    zx::reg::getString(k, name, &v);
    zx::reg::closeKey(k);
    return v;
}

// Indexes count up from 0 until enumKey stops succeeding. An absent key also gives an empty list,
// so an empty result does not prove that the parent key exists.
std::vector<std::string> subKeys(const std::string& key) {
    std::vector<std::string> out;
    HKEY k = nullptr;
    if (zx::reg::openKey(HKEY_CLASSES_ROOT, key, &k) != ERROR_SUCCESS) return out;
    std::string name;
    for (DWORD i = 0; zx::reg::enumKey(k, i, &name) == ERROR_SUCCESS; ++i) out.push_back(name);
    zx::reg::closeKey(k);
    return out;
}

// The host's installed versions of the product: (version, build) pairs.
std::vector<std::pair<std::string, std::string>> installedVersions() {
    std::vector<std::pair<std::string, std::string>> out;
    HKEY k = nullptr;
    if (zx::reg::openKey(HKEY_LOCAL_MACHINE, kInstalledVersionKey, &k) != ERROR_SUCCESS) return out;
    std::string name;
    for (DWORD i = 0; zx::reg::enumKey(k, i, &name) == ERROR_SUCCESS; ++i) {
        HKEY v = nullptr;
        // The marker stays in the pair if the version's subkey cannot be opened, so the entry is
        // still listed and the comparison shows what is wrong.
        std::string build = "<missing>";
        if (zx::reg::openKey(k, name, &v) == ERROR_SUCCESS) {
            zx::reg::getString(v, "Build Version", &build);
            zx::reg::closeKey(v);
        }
        out.emplace_back(name, build);
    }
    zx::reg::closeKey(k);
    return out;
}

using zx::test::Outer;

}  // namespace

// The steps form one test because each builds on the one before: creation needs the registration,
// and the unload checks need all earlier objects released. The temporary root is set up before
// anything is registered.
TEST(HostbridgeModule, LoadRegisterCreateAggregateUnloadUnregister) {
    zx::test::TempRoot root;
    std::string path = moduleFilePath("Hostbridge.dll");
    ASSERT_FALSE(path.empty());
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps the
    // module's symbols from serving other libraries.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    auto reg = reinterpret_cast<Export>(dlsym(lib, "DllRegisterServer"));
    auto unreg = reinterpret_cast<Export>(dlsym(lib, "DllUnregisterServer"));
    auto canUnload = reinterpret_cast<Export>(dlsym(lib, "DllCanUnloadNow"));
    ASSERT_TRUE(reg && unreg && canUnload && dlsym(lib, "DllGetClassObject"));

    ASSERT_EQ(reg(), S_OK);
    EXPECT_EQ(regDefault("TypeLib\\{E463B98A-CF08-435B-AFB3-25C1CFC0FF9C}\\1.0"), "Hostbridge 1.0 Type Library");
    // Mended: the host's record of the installed build, which the server
    // reads for every raw file it writes (its absence was an error logged
    // with each one).
    EXPECT_EQ(installedVersions(), (std::vector<std::pair<std::string, std::string>>{{ZX_PRODUCT_VERSION, ZX_PRODUCT_BUILD}}));
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.progId);
        std::string clsKey = "CLSID\\" + formatGuid(c.clsid);
        EXPECT_EQ(regDefault(c.progId + std::string("\\CLSID")), formatGuid(c.clsid));
        EXPECT_EQ(regDefault(c.viProgId + std::string("\\CurVer")), c.progId);
        EXPECT_EQ(regDefault(clsKey + "\\ProgID"), c.progId);
        // The registered path must be the one opened above. COM then loads the same file, dlopen
        // shares one loaded copy, and canUnload counts the objects made through the registry.
        EXPECT_EQ(regDefault(clsKey + "\\InprocServer32"), path);
        EXPECT_EQ(regDefault(clsKey + "\\InprocServer32", "ThreadingModel"), c.threading);
        EXPECT_EQ(regDefault(clsKey + "\\TypeLib"), "{E463B98A-CF08-435B-AFB3-25C1CFC0FF9C}");
        EXPECT_NE(regDefault(clsKey + "\\Programmable"), "<missing>");

        // By versioned ProgID, by version-independent ProgID (through
        // CurVer) and by CLSID.
        for (const std::string& name : {std::string(c.progId), std::string(c.viProgId), formatGuid(c.clsid)}) {
            // The pointer is filled with the c.iid interface but held as IDispatch, so each
            // interface in the table has to derive from IDispatch.
            ComPtr<IDispatch> obj;
            ASSERT_EQ(createInstance(name, nullptr, CLSCTX_INPROC_SERVER, c.iid, obj.putVoid()), S_OK) << name;
            ComPtr<IDispatch> disp;
            EXPECT_EQ(obj->QueryInterface(IDispatch::iid, disp.putVoid()), S_OK);
            EXPECT_EQ(canUnload(), S_FALSE);
        }
        // The pointers of the inner loop are gone by now. S_OK means that nothing holds the
        // module, S_FALSE that something still does.
        EXPECT_EQ(canUnload(), S_OK);

        // Aggregation.
        Outer outer;
        ComPtr<IUnknown> inner;
        // COM requires an aggregated object to be asked for IUnknown at creation. The outer object
        // gets the inner one's own IUnknown and controls its lifetime through it.
        HRESULT hr = CoCreateInstance(c.clsid, &outer, CLSCTX_INPROC_SERVER, IUnknown::iid, inner.putVoid());
        if (!c.aggregatable) {
            EXPECT_EQ(hr, CLASS_E_NOAGGREGATION);
            EXPECT_EQ(inner.get(), nullptr);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        // This is a borrowed pointer; the reference stays with inner.
        outer.inner = inner.get();
        ComPtr<IDispatch> viaOuter;
        ASSERT_EQ(outer.QueryInterface(c.iid, viaOuter.putVoid()), S_OK);
        ComPtr<IUnknown> identity;
        ASSERT_EQ(viaOuter->QueryInterface(IUnknown::iid, identity.putVoid()), S_OK);
        EXPECT_EQ(identity.get(), &outer);  // the aggregate's one identity
        // References taken through the aggregate are counted on the outer object, so both must be
        // dropped before its count can be back at 1.
        identity.reset();
        viaOuter.reset();
        EXPECT_EQ(outer.refs, 1u);
        EXPECT_EQ(canUnload(), S_FALSE);
        // Cleared before inner is released, so that outer is not left with a dangling pointer.
        outer.inner = nullptr;
        inner.reset();
        EXPECT_EQ(canUnload(), S_OK);
    }
    // The audit class answers to its older key, not to its own name.
    CLSID audit{};
    EXPECT_EQ(clsidFromProgId("Hostbridge.XBrenmoorDB", &audit), S_OK);
    EXPECT_EQ(audit, CLSID_RellixAuditDB);
    // The name fails as a ProgID although the class's VersionIndependentProgID value still gives
    // it, as the next check shows.
    EXPECT_EQ(clsidFromProgId("Hostbridge.RellixAuditDB", &audit), CO_E_CLASSSTRING);
    EXPECT_EQ(regDefault("CLSID\\" + formatGuid(CLSID_RellixAuditDB) + "\\VersionIndependentProgID"),
              "Hostbridge.RellixAuditDB");

    // Class objects and their locks keep the module as objects do.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_XRawStore, CLSCTX_INPROC_SERVER, nullptr, IClassFactory::iid,
                               factory.putVoid()),
              S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);  // a held class object keeps the module
    factory->LockServer(TRUE);
    EXPECT_EQ(factory->CreateInstance(nullptr, IUnknown::iid, nullptr), E_POINTER);
    factory.reset();
    EXPECT_EQ(canUnload(), S_FALSE);  // so does a lock
    // A lock belongs to the module and not to the factory that set it, so a new factory can undo
    // it. Each LockServer(TRUE) needs its LockServer(FALSE), or the module stays held.
    ASSERT_EQ(CoGetClassObject(CLSID_XRawStore, CLSCTX_INPROC_SERVER, nullptr, IClassFactory::iid,
                               factory.putVoid()),
              S_OK);
    factory->LockServer(FALSE);
    factory.reset();
    EXPECT_EQ(canUnload(), S_OK);

    // Unregistration removes every key it wrote, and only those.
    ASSERT_EQ(unreg(), S_OK);
    for (const Class& c : kClasses) {
        EXPECT_EQ(regDefault(c.progId), "<missing>");
        EXPECT_EQ(regDefault(c.viProgId), "<missing>");
    }
    EXPECT_TRUE(subKeys("CLSID").empty());
    EXPECT_EQ(regDefault("CLSID"), "");  // the CLSID key itself stays
    EXPECT_TRUE(subKeys("TypeLib").empty());
    EXPECT_TRUE(installedVersions().empty());
    HKEY host = nullptr;
    // Asked separately because installedVersions gives an empty list both for a removed key and
    // for a key without versions.
    EXPECT_EQ(zx::reg::openKey(HKEY_LOCAL_MACHINE, kInstalledVersionKey, &host), ERROR_FILE_NOT_FOUND);
    ComPtr<IUnknown> gone;
    EXPECT_EQ(createInstance("Hostbridge.XRawStore", nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, gone.putVoid()),
              CO_E_CLASSSTRING);
    EXPECT_EQ(CoCreateInstance(CLSID_XRawStore, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, gone.putVoid()),
              REGDB_E_CLASSNOTREG);
    // COM lets go of the modules it loaded itself before the test gives up its own handle.
    CoFreeUnusedLibraries();
    dlclose(lib);
}

TEST(HostbridgeModule, ObjectsAnswerOnlyTheirInterfaces) {
    zx::test::TempRoot root;
    // The upper-case spelling shows that the lookup of the module file ignores case. The test
    // calls the export directly, so it needs no registration.
    void* lib = dlopen(moduleFilePath("HOSTBRIDGE.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib);
    auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(lib, "DllGetClassObject"));
    ComPtr<IClassFactory> factory;
    // An interface id stands where a class id belongs, which gives an id that no class has.
    EXPECT_EQ(getClassObject(IXRawStore::iid, IClassFactory::iid, factory.putVoid()), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(getClassObject(CLSID_XVirMS, IClassFactory::iid, factory.putVoid()), S_OK);
    ComPtr<IXVirMS> writer;
    ASSERT_EQ(factory->CreateInstance(nullptr, IXVirMS::iid, writer.putVoid()), S_OK);
    ComPtr<IXRawStore> other;
    EXPECT_EQ(writer->QueryInterface(IXRawStore::iid, other.putVoid()), E_NOINTERFACE);
    // Starts at 9 so that the 0 below must have been written by the call.
    UINT count = 9;
    EXPECT_EQ(writer->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // Both pointers are released before dlclose, because their Release code lives in the module
    // being closed.
    writer.reset();
    factory.reset();
    dlclose(lib);
}

TEST(HostbridgeModule, LibraryStartInitialisesTheHostLibraryOnce) {
    // This program carries the module's code too: its start ran once at load.
    EXPECT_EQ(FIO_InitCount(), 1);
}
