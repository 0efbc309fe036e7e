/*
 * Ties the control classes to the entry points that COM calls on the module. kClasses maps a class
 * id to its names and creation function, and the one ServerModule behind module() serves class
 * objects from it and registers it. DllRegisterServer enters the classes first, then the control
 * details from kControls, then the component categories; DllUnregisterServer starts with the
 * classes as well. The exported category functions are thin wrappers that the registration code
 * here also uses.
 */
#include "widgetry/module/Module.h"

#include <string>

#include "platform/base/debug.h"
#include "platform/com/bstr.h"
#include "widgetry/animbitmap/AnimateBitmapCtrl.h"
#include "widgetry/axisctrl/AxisCtrl.h"
#include "widgetry/filebox/FileBoxCtrl.h"
#include "widgetry/listeditor/ListEditorCtrl.h"
#include "widgetry/module/PropPage.h"
#include "widgetry/module/TypeInfo.h"
#include "widgetry/navbar/NavBarCtrl.h"

namespace widgetry {
namespace {

using zx::com::ClassEntry;
using zx::com::ModuleLock;
using zx::com::ThreadingModel;

// The instance is always created without an outer object, so a request to aggregate is refused
// first; otherwise the caller would get an object that ignores its outer unknown.
template <class T>
HRESULT create(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return zx::com::createObject<T>(nullptr, lock, riid, ppv);
}

// The version suffix is joined by literal concatenation, so prog must be a string literal:
// "WIDGETRY.NavBarCtrl" yields "WIDGETRY.NavBarCtrl.1" beside the unversioned name. In ZX_PAGE the
// class id is also a template argument and must be a compile-time constant.
#define ZX_CTL(cls, clsid, prog, desc) \
    {&clsid, prog ".1", prog, prog, desc, ThreadingModel::Apartment, false, &create<cls>}
// The property pages hold one line of static text and exchange no data.
#define ZX_PAGE(clsid, prog, desc) \
    {&clsid, prog ".1", prog, prog, desc, ThreadingModel::Apartment, false, &createPropPage<clsid>}
// A new control needs its row and its page's row here, a row in kControls, and one in kPages of
// PropPage.cc, without which GetPages returns an empty list for it.
constexpr ClassEntry kClasses[] = {
    ZX_CTL(CAnimateBitmapCtrlCtrl, CLSID_AnimateBitmapCtrl, "WIDGETRY.AnimateBitmapCtrlCtrl", "AnimateBitmapCtrl Control"),
    ZX_PAGE(CLSID_AnimateBitmapCtrlPropPage, "WIDGETRY.AnimateBitmapCtrlPropPage", "AnimateBitmapCtrl Property Page"),
    ZX_CTL(CAxisCtrlCtrl, CLSID_AxisCtrl, "WIDGETRY.AxisCtrlCtrl", "AxisCtrl Control"),
    ZX_PAGE(CLSID_AxisCtrlPropPage, "WIDGETRY.AxisCtrlPropPage", "AxisCtrl Property Page"),
    ZX_CTL(CFileBoxCtrl, CLSID_FileBox, "WIDGETRY.FileBoxCtrl", "FileBox Control"),
    ZX_PAGE(CLSID_FileBoxPropPage, "WIDGETRY.FileBoxPropPage", "FileBox Property Page"),
    ZX_CTL(CListEditorCtrlCtrl, CLSID_ListEditorCtrl, "WIDGETRY.ListEditorCtrlCtrl", "ListEditorCtrl Control"),
    ZX_PAGE(CLSID_ListEditorCtrlPropPage, "WIDGETRY.ListEditorCtrlPropPage", "ListEditorCtrl Property Page"),
    ZX_CTL(CNavBarCtrl, CLSID_NavBar, "WIDGETRY.NavBarCtrl", "NavBar Control"),
    ZX_PAGE(CLSID_NavBarPropPage, "WIDGETRY.NavBarPropPage", "NavBar Property Page"),
};
#undef ZX_CTL
#undef ZX_PAGE

constexpr zx::com::TypeLibEntry kTypeLib{LIBID_WIDGETRYLib, 1, 0, "WIDGETRY ActiveX Control module"};

// Lists the controls only; the property pages are registered as plain classes through kClasses.
constexpr zx::com::ControlEntry kControls[] = {
    {&CLSID_AnimateBitmapCtrl, 1, true},
    {&CLSID_AxisCtrl, 2, true},
    {&CLSID_ListEditorCtrl, 3, true},
    {&CLSID_FileBox, 137, false},
    {&CLSID_NavBar, 138, false},
};

}  // namespace

zx::com::ServerModule& module() {
    // Built on the first call, which makes it independent of the order in which static objects of
    // other source files are initialised.
    static zx::com::ServerModule m(kClasses, &kTypeLib, &kClasses);
    return m;
}

}  // namespace widgetry

using namespace widgetry;


extern "C" {

HRESULT CreateComponentCategory(CATID catid, const OLECHAR* description) {
    // A null description is passed on as an empty one, since a string view must not be built from
    // a null pointer.
    return zx::com::createComponentCategory(catid, description ? std::u16string_view(description) : u"");
}

HRESULT RegisterCLSIDInCategory(REFCLSID clsid, CATID catid) { return zx::com::registerClassInCategory(clsid, catid); }

HRESULT UnRegisterCLSIDInCategory(REFCLSID clsid, CATID catid) {
    return zx::com::unregisterClassInCategory(clsid, catid);
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return module().getClassObject(clsid, riid, ppv);
}

HRESULT DllCanUnloadNow() {
    return module().canUnloadNow();
}

// WIDGETRYLib 1.0, which registration names by this module's path.
HRESULT DllGetTypeLib(ITypeLib** lib) {
    return GetTypeLib(lib);
}

HRESULT DllRegisterServer() {
    HRESULT hr = module().registerServer();
    // Without the class entries the remaining steps have nothing to build on, so a failure here or
    // in registerControls ends registration at once.
    if (FAILED(hr)) return hr;
    hr = module().registerControls(kControls);
    if (FAILED(hr)) return hr;

    // Failures to create a category are only logged, and the registrations below are still
    // attempted.
    if (FAILED(CreateComponentCategory(CATID_SafeForScripting, u"Controls that are safely scriptable")))
        zx::debugOutput("Failed to create component category (scriptable)!\n");
    if (FAILED(CreateComponentCategory(CATID_SafeForInitializing, u"Controls safely initializable from persistent data")))
        zx::debugOutput("Failed to create component category (persistence)!\n");
    // The result is that of the list editor's last category call.
    const CLSID* safe[] = {&CLSID_FileBox, &CLSID_NavBar, &CLSID_AxisCtrl, &CLSID_ListEditorCtrl};
    // CLSID_AnimateBitmapCtrl is not in this list, so it is registered as a control but enters
    // neither category. A failed call is logged and the loop goes on.
    for (const CLSID* c : safe) {
        hr = RegisterCLSIDInCategory(*c, CATID_SafeForScripting);
        if (FAILED(hr)) zx::debugOutput("Failed to register control as safe for scripting!\n");
        hr = RegisterCLSIDInCategory(*c, CATID_SafeForInitializing);
        if (FAILED(hr)) zx::debugOutput("Failed to register control as safe for initializing!\n");
    }
    return hr;
}

HRESULT DllUnregisterServer() {
    HRESULT hr = module().unregisterServer();
    // If the classes could not be removed, the category entries are left untouched.
    if (FAILED(hr)) return hr;
    hr = UnRegisterCLSIDInCategory(CLSID_AxisCtrl, CATID_SafeForScripting);
    hr = UnRegisterCLSIDInCategory(CLSID_AxisCtrl, CATID_SafeForInitializing);
    hr = UnRegisterCLSIDInCategory(CLSID_ListEditorCtrl, CATID_SafeForScripting);
    hr = UnRegisterCLSIDInCategory(CLSID_ListEditorCtrl, CATID_SafeForInitializing);
    return hr;
}

}  // extern "C"
