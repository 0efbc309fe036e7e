// Component categories: which classes implement which category (for
// example "safe for scripting"), kept in HKEY_CLASSES_ROOT:
//   Component Categories\{catid}\<locale in hex> = description
//   CLSID\{clsid}\Implemented Categories\{catid}
//   CLSID\{clsid}\Required Categories\{catid}
// The standard manager is built into the layer: CoCreateInstance of
// CLSID_StdComponentCategoriesMgr (in process) answers it.
#pragma once
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"

using CATID = GUID;
using REFCATID = const GUID&;

struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    OLECHAR szDescription[128];
};

struct ICatRegister : IUnknown {
    static constexpr IID iid = zx::com::guid("{0002E012-0000-0000-C000-000000000046}");
    virtual HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) = 0;
    virtual HRESULT UnRegisterCategories(ULONG count, CATID* ids) = 0;
    virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
    virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
    virtual HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
    virtual HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
};

inline constexpr CLSID CLSID_StdComponentCategoriesMgr = zx::com::guid("{0002E005-0000-0000-C000-000000000046}");
inline constexpr CATID CATID_SafeForScripting = zx::com::guid("{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
inline constexpr CATID CATID_SafeForInitializing = zx::com::guid("{7DD95802-9882-11CF-9FA9-00AA006C42C4}");

namespace zx::com {
// The class object of the built-in manager.
HRESULT categoriesClassObject(REFIID riid, void** ppv);

// What a module's registration does through the manager: a category with its
// English description (cut to 127 characters), and a class put into or taken
// out of a category it implements.
HRESULT createComponentCategory(REFCATID catid, std::u16string_view description);
HRESULT registerClassInCategory(REFCLSID clsid, REFCATID catid);
HRESULT unregisterClassInCategory(REFCLSID clsid, REFCATID catid);
}  // namespace zx::com
