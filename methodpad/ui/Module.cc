// The editor's server module: its classes, their registration with the
// scripting control's component categories, and the module exports.
#include "methodpad/ui/Interface.h"
#include "platform/base/debug.h"
#include "platform/com/categories.h"
#include "platform/com/server.h"

namespace {

using zx::com::ClassEntry;
using zx::com::ModuleLock;

// These two ids are constants because the class table and the category calls must name the same
// class; a differing copy would put the category entries on a class that was not registered.
inline constexpr CLSID CLSID_CorekitCtrl = zx::com::guid("{43FC37F2-F23B-438F-BE55-577CB6A44503}");
inline constexpr CLSID CLSID_CorekitPropPage = zx::com::guid("{88205AB7-32F2-450D-B27B-7D7FF3733C6E}");

// Each instantiation is a plain function whose address fits the constexpr class table below, so a
// class is added with one table row and no factory of its own.
template <class T>
HRESULT create(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return zx::com::createObject<T>(outer, lock, riid, ppv);
}

// The scripting control is placed by the editor's own pages only, which
// reach it through their channel; an object made by its class is its
// identity alone and serves no page.
constexpr ClassEntry kClasses[] = {
    {&CLSID_Interface, "Velorin.EditorInterface", "Velorin.EditorInterface", "Velorin.EditorInterface",
     "Interface Class", zx::com::ThreadingModel::Apartment, false, &create<CInterface>},
    {&CLSID_CorekitCtrl, "METHODPAD.CorekitCtrl.1", "METHODPAD.CorekitCtrl", "METHODPAD.CorekitCtrl",
     "Corekit Control", zx::com::ThreadingModel::Apartment, false, &zx::com::createPlainPropPage},
    {&CLSID_CorekitPropPage, "METHODPAD.CorekitPropPage.1", "METHODPAD.CorekitPropPage", "METHODPAD.CorekitPropPage",
     "Corekit Property Page", zx::com::ThreadingModel::Apartment, false, &zx::com::createPlainPropPage},
};

// The type library entry has static storage like the class table, because the module object is
// given the addresses of both.
constexpr zx::com::TypeLibEntry kTypeLib{zx::com::guid("{18AD3101-FDE9-4BD9-9230-6CAF4FF8A6E8}"), 1, 0,
                                         "Methodpad ActiveX Control module"};

// The module object is built by whichever export is called first, and all four exports share that
// one instance.
zx::com::ServerModule& module() {
    static zx::com::ServerModule m(kClasses, &kTypeLib, &kClasses);
    return m;
}

// Both directions go through here so that registering and unregistering act on the same class.
// Only the scripting control is entered in categories, not the other two classes.
HRESULT classInCategory(REFCATID catid, bool add) {
    return add ? zx::com::registerClassInCategory(CLSID_CorekitCtrl, catid)
               : zx::com::unregisterClassInCategory(CLSID_CorekitCtrl, catid);
}

}  // namespace

extern "C" {
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) { return module().getClassObject(clsid, riid, ppv); }
HRESULT DllCanUnloadNow() { return module().canUnloadNow(); }

HRESULT DllRegisterServer() {
    // Class registration comes first and its failure ends the call, so no category is created or
    // filled for a class that could not be registered.
    HRESULT hr = module().registerServer();
    if (FAILED(hr)) return hr;
    if (FAILED(zx::com::createComponentCategory(CATID_SafeForScripting, u"Controls that are safely scriptable")))
        zx::debugOutput("Failed to create component category (scriptable)!\n");
    if (FAILED(zx::com::createComponentCategory(CATID_SafeForInitializing, u"Controls safely initializable from persistent data")))
        zx::debugOutput("Failed to create component category (persistence)!\n");
    if (FAILED(classInCategory(CATID_SafeForScripting, true)))
        zx::debugOutput("Failed to register control as safe for scripting!\n");
    // The result of this last step is what the caller receives; failures in the category steps
    // before it are written to the debug output only.
    hr = classInCategory(CATID_SafeForInitializing, true);
    if (FAILED(hr)) zx::debugOutput("Failed to register control as safe for initializing!\n");
    return hr;
}

HRESULT DllUnregisterServer() {
    // If the classes cannot be unregistered, the category entries are left as they were and the
    // error is returned.
    HRESULT hr = module().unregisterServer();
    if (FAILED(hr)) return hr;
    classInCategory(CATID_SafeForScripting, false);
    return classInCategory(CATID_SafeForInitializing, false);
}
}
