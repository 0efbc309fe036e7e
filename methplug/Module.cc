/*
 * Publishes the method class to COM: the class table ties its id and ProgIDs to a factory
 * function, and one application object hands the tables to the server module.
 */
#include "methplug/Module.h"

#include "methplug/XVelorinMethZorvex.h"

namespace {

HRESULT createMethod(IUnknown* outer, zx::com::ModuleLock* lock, REFIID riid, void** ppv) {
    return zx::com::createObject<CXVelorinMethZorvex>(outer, lock, riid, ppv);
}

constexpr zx::com::ClassEntry kClasses[] = {
    {&CLSID_XVelorinMethZorvex, "Methplug.XVelorinMethZorvex.1", "Methplug.XVelorinMethZorvex",
     "Methplug.XVelorinMethZorvex", "XVelorinMethZorvex Class", zx::com::ThreadingModel::Apartment, true,
     &createMethod},
};

constexpr zx::com::TypeLibEntry kTypeLib{LIBID_METHPLUGLib, 1, 0, "Methplug 1.0 Type Library"};

}  // namespace

CMethplugApp::CMethplugApp() : m_Module(kClasses, &kTypeLib, &kClasses) {}

CMethplugApp& CMethplugApp::Get() {
    // Built on the first call and shared by later ones.
    static CMethplugApp app;
    return app;
}
