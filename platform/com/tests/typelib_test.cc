// Type libraries loaded by their registered id and version: which version
// and locale entry is taken, what a module that cannot serve it answers,
// and that the module stays loaded while the library lives.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/base/registry.h"
#include "platform/com/server.h"
#include "platform/com/typeinfo.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;

namespace {

// Upper case and braces matter here: the text goes into the registry path and is later compared
// with what formatGuid returns for the loaded library.
constexpr const char* kLibId = "{6C1A0B10-2B0E-4F6C-9D2E-0A0B0C0D0E10}";
const std::string kModule = std::string(ZX_BIN_DIR) + "/libzx_com_testtypelib.so";

// Writes the module path as the default value of the entry's linux key. A failed ASSERT leaves
// this helper only, so the calling test goes on without the entry.
void registerEntry(const std::string& versionAndLocale, const std::string& path) {
    HKEY k = nullptr;
    ASSERT_EQ(zx::reg::createKey(HKEY_CLASSES_ROOT, std::string("TypeLib\\") + kLibId + "\\" + versionAndLocale + "\\linux",
                                 &k),
              ERROR_SUCCESS);
    ASSERT_EQ(zx::reg::setString(k, "", path), ERROR_SUCCESS);
    zx::reg::closeKey(k);
}

}  // namespace

TEST(TypeLibraries, LoadedByIdVersionAndLocaleAsRegistered) {
    zx::test::TempRoot root;
    // No library exists at this path, so an entry that names it shows which entry was picked:
    // taking it gives TYPE_E_CANTLOADLIBRARY instead of S_OK.
    const std::string missing = root.path() + "/gone.so";
    registerEntry("1.0\\0", kModule);
    registerEntry("1.0\\409", missing);  // US English only
    registerEntry("1.a\\0", missing);
    registerEntry("1.c\\0", kModule);    // the highest 1.x
    registerEntry("1.c\\407", missing);  // German only
    registerEntry("2.0\\0", std::string(ZX_BIN_DIR) + "/libzx_com.so");  // holds no type library
    registerEntry("3.0\\0", kModule);    // answers its 1.0
    registerEntry("x.y\\0", kModule);    // not a version

    struct Case {
        const char* what;
        WORD major, minor;
        LCID lcid;
        HRESULT hr;
    };
    // With locale 0x407, version 1.0 has no entry of its own while 1.c has a dead one, so S_OK
    // shows that the version is settled before the locale. Asking for 1.1 must pass over the dead
    // 1.a and reach 1.c. Minor 0xd lies above 0xc, the highest registered.
    const Case cases[] = {
        {"the version asked for", 1, 0, 0, S_OK},
        {"the version, before a later minor", 1, 0, 0x407, S_OK},
        {"the locale's own entry first", 1, 0, 0x409, TYPE_E_CANTLOADLIBRARY},
        {"another locale of the language falls back to all", 1, 0, 0x809, S_OK},
        {"a later minor: the highest", 1, 1, 0, S_OK},
        {"no minor as high", 1, 0xd, 0, TYPE_E_LIBNOTREGISTERED},
        {"a module without a type library", 2, 0, 0, TYPE_E_CANTLOADLIBRARY},
        {"a module serving another version", 3, 0, 0, TYPE_E_CANTLOADLIBRARY},
        {"a version not registered", 4, 0, 0, TYPE_E_LIBNOTREGISTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<ITypeLib> lib;
        EXPECT_EQ(LoadRegTypeLib(guid(kLibId), c.major, c.minor, c.lcid, lib.put()), c.hr);
        // A failed load must leave the pointer empty.
        EXPECT_EQ(bool(lib), c.hr == S_OK);
        if (!lib) continue;
        GUID libid{};
        WORD major = 0, minor = 9;
        ASSERT_EQ(lib->GetLibAttr(&libid, &major, &minor), S_OK);
        EXPECT_EQ(formatGuid(libid), kLibId);
        EXPECT_EQ(major, 1);
    }
    // This id differs from the registered one in its last digit only.
    ComPtr<ITypeLib> none;
    EXPECT_EQ(LoadRegTypeLib(guid("{6C1A0B10-2B0E-4F6C-9D2E-0A0B0C0D0E11}"), 1, 0, 0, none.put()),
              TYPE_E_LIBNOTREGISTERED);
    // The library is registered, so the null out-pointer alone causes this error.
    EXPECT_EQ(LoadRegTypeLib(guid(kLibId), 1, 0, 0, nullptr), E_POINTER);
}

// The library keeps its module loaded; once it is released the module can
// be unloaded.
TEST(TypeLibraries, ModuleStaysLoadedWhileItsLibraryLives) {
    zx::test::TempRoot root;
    registerEntry("1.0\\0", kModule);
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadRegTypeLib(guid(kLibId), 1, 0, 0, lib.put()), S_OK);
    // Asks for unloading while lib still holds a reference; the calls through lib below need the
    // module's code to be present.
    CoFreeUnusedLibraries();
    BSTR name = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name), S_OK);
    EXPECT_EQ(bstrToUtf8(name), "TestLib");
    SysFreeString(name);
    // RTLD_NOLOAD loads nothing: it returns a handle only when the module is already in the
    // process. That handle counts as a reference, so it must be closed, or the module would still
    // be found at the end.
    void* loaded = dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(loaded);
    dlclose(loaded);

    // The release has to come first, since it is what brings the module's lock count to zero
    // before unused libraries are freed.
    lib.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD));
}
