/*
 * Ties the bridge's COM classes to the server module that registers and creates them. A constant
 * table pairs each class identifier and its registry names with a creation function, and module()
 * hands that table and the type library entry to one shared ServerModule. Loading the library runs
 * FIO_Init before any of this is used. Two further functions write and remove the registry key of
 * the installed product version.
 */
#include "hostbridge/Module.h"

#include "hostbridge/Objects.h"
#include "platform/base/registry.h"
#include "hostbridge/tessfile/Tessfile.h"

// Recursive, so a thread that already holds it may lock it again, with one unlock per lock.
std::recursive_mutex gRellixLocaleCritSection;

namespace hostbridge {
namespace {

using zx::com::ClassEntry;
using zx::com::ModuleLock;
using zx::com::ThreadingModel;

// Each instantiation is a plain function of one signature, so the table can store its address.
template <class T>
HRESULT create(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return zx::com::createObject<T>(outer, lock, riid, ppv);
}

// In registration order.
constexpr ClassEntry kClasses[] = {
    {&CLSID_XRawStore, "Hostbridge.XRawStore.1", "Hostbridge.XRawStore", "Hostbridge.XRawStore",
     "XRawStore Class", ThreadingModel::Both, true, &create<CXRawStore>},
    {&CLSID_XSequence, "Hostbridge.XSequence.1", "Hostbridge.XSequence", "Hostbridge.XSequence",
     "XSequence Class", ThreadingModel::Both, true, &create<CXSequence>},
    {&CLSID_XVirMS, "Hostbridge.XVirMS.1", "Hostbridge.XVirMS", "Hostbridge.XVirMS", "XVirMS Class",
     ThreadingModel::Both, true, &create<CXVirMS>},
    {&CLSID_XVirUV, "Hostbridge.XVirUV.1", "Hostbridge.XVirUV", "Hostbridge.XVirUV", "XVirUV Class",
     ThreadingModel::Both, true, &create<CXVirUV>},
    {&CLSID_XInstMethod, "Hostbridge.XInstMethod.1", "Hostbridge.XInstMethod", "Hostbridge.XInstMethod",
     "XInstMethod Class", ThreadingModel::Both, false, &create<CXInstMethod>},
    // The audit class keeps its older version-independent key.
    {&CLSID_RellixAuditDB, "Hostbridge.RellixAuditDB.1", "Hostbridge.XBrenmoorDB", "Hostbridge.RellixAuditDB",
     "RellixAuditDB Class", ThreadingModel::Apartment, false, &create<CXBrenmoorDB>},
    {&CLSID_XRawInfo, "Hostbridge.XRawInfo.1", "Hostbridge.XRawInfo", "Hostbridge.XRawInfo", "XRawInfo Class",
     ThreadingModel::Apartment, false, &create<CXRawInfo>},
};

constexpr zx::com::TypeLibEntry kTypeLib{LIBID_HOSTBRIDGELib, 1, 0, "Hostbridge 1.0 Type Library"};

// Start of the library: once when it is loaded, before any object exists.
struct LibraryStart {
    // Runs during static initialization, after the mutex above, but in no fixed order relative to
    // globals of other source files.
    LibraryStart() { FIO_Init(); }
} gLibraryStart;

}  // namespace

// The module is built on the first call, and the language makes that safe when threads race. Later
// calls return the same object.
zx::com::ServerModule& module() {
    static zx::com::ServerModule m(kClasses, &kTypeLib, &kClasses);
    return m;
}

// The build is written only if the key could be created. The key is closed on either path, and any
// registry error becomes SELFREG_E_CLASS.
HRESULT registerInstalledVersion() {
    HKEY key = nullptr;
    LONG r = zx::reg::createKey(HKEY_LOCAL_MACHINE, std::string(kInstalledVersionKey) + "\\" + ZX_PRODUCT_VERSION, &key);
    if (r == ERROR_SUCCESS) r = zx::reg::setString(key, "Build Version", ZX_PRODUCT_BUILD);
    if (key) zx::reg::closeKey(key);
    return r == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// A key that is already gone counts as success, so unregistering twice works. The result of
// removing the parent key is ignored.
HRESULT unregisterInstalledVersion() {
    const LONG r = zx::reg::deleteTree(HKEY_LOCAL_MACHINE, std::string(kInstalledVersionKey) + "\\" + ZX_PRODUCT_VERSION);
    zx::reg::deleteKey(HKEY_LOCAL_MACHINE, kInstalledVersionKey);  // only when no other version is left
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

}  // namespace hostbridge
