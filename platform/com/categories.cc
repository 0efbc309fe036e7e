/*
 * Keeps component categories and the classes' memberships in them as keys under HKEY_CLASSES_ROOT.
 * The helpers at the end obtain a manager through CoCreateInstance and make one call on it; the
 * manager turns that call into registry keys named by formatted GUIDs. Implemented and required
 * memberships share one add and one remove routine and are told apart by the subkey name passed
 * in. The manager holds no category data itself, so instances need no coordination beyond the
 * registry. Batches are not undone: a failure part-way leaves the earlier entries as they are.
 */
#include "platform/com/categories.h"

#include <algorithm>
#include <string>

#include "platform/base/cnum.h"
#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/server.h"

namespace zx::com {
namespace {

LONG createKey(const std::string& path, HKEY* key) {
    return reg::createKey(HKEY_CLASSES_ROOT, path, key);
}

HRESULT fromRegError(LONG r) {
    // Puts the low 16 bits of the code under 0x8007, so access denied (5) becomes 0x80070005.
    return r == ERROR_SUCCESS ? S_OK : HRESULT(0x80070000u | (DWORD(r) & 0xFFFFu));
}

// The class's list of implemented or required categories.
HRESULT addClassCategories(REFCLSID clsid, ULONG count, const CATID* ids, const char* list) {
    if (count && !ids) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
        HKEY k = nullptr;
        // The key's existence is the whole record of membership, so no value is written and the
        // handle is closed at once.
        LONG r = createKey("CLSID\\" + formatGuid(clsid) + "\\" + list + "\\" + formatGuid(ids[i]), &k);
        if (k) reg::closeKey(k);
        if (r != ERROR_SUCCESS) return fromRegError(r);
    }
    return S_OK;
}

HRESULT removeClassCategories(REFCLSID clsid, ULONG count, const CATID* ids, const char* list) {
    if (count && !ids) return E_POINTER;
    const std::string base = "CLSID\\" + formatGuid(clsid) + "\\" + list;
    for (ULONG i = 0; i < count; ++i) {
        LONG r = reg::deleteTree(HKEY_CLASSES_ROOT, base + "\\" + formatGuid(ids[i]));
        // A category that is already absent counts as removed, so repeating an unregistration
        // succeeds and the loop goes on to the remaining ids.
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return fromRegError(r);
    }
    reg::deleteKey(HKEY_CLASSES_ROOT, base);  // only when no category is left
    return S_OK;
}

class CategoriesManager final : public ICatRegister, public ComObjectBase {
public:
    CategoriesManager(IUnknown* outer, ModuleLock* lock) : ComObjectBase(outer, lock) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) override {
        if (count && !infos) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            HKEY k = nullptr;
            LONG r = createKey("Component Categories\\" + formatGuid(infos[i].catid), &k);
            if (r == ERROR_SUCCESS) {
                // At most 127 characters, whether or not the record is terminated.
                const OLECHAR* text = infos[i].szDescription;
                size_t n = 0;
                while (n < 127 && text[n]) ++n;
                // The value name is the locale in hex without padding, so 0x0409 is stored under
                // "409". Descriptions for several locales can thus sit side by side in one
                // category key.
                r = reg::setString(k, cformat("%lx", static_cast<unsigned long>(infos[i].lcid)),
                                   toUtf8(std::u16string_view(text, n)));
            }
            if (k) reg::closeKey(k);
            if (r != ERROR_SUCCESS) return fromRegError(r);
        }
        return S_OK;
    }
    HRESULT UnRegisterCategories(ULONG count, CATID* ids) override {
        if (count && !ids) return E_POINTER;
        // Deletion results are not reported: the call answers S_OK even for a category that was
        // not there. Class entries that name the category are left in place.
        for (ULONG i = 0; i < count; ++i) reg::deleteTree(HKEY_CLASSES_ROOT, "Component Categories\\" + formatGuid(ids[i]));
        return S_OK;
    }
    HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
        return addClassCategories(clsid, count, ids, "Implemented Categories");
    }
    HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
        return removeClassCategories(clsid, count, ids, "Implemented Categories");
    }
    HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
        return addClassCategories(clsid, count, ids, "Required Categories");
    }
    HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) override {
        return removeClassCategories(clsid, count, ids, "Required Categories");
    }

protected:
    void* findInterface(REFIID riid) override {
        return riid == ICatRegister::iid ? static_cast<ICatRegister*>(this) : nullptr;
    }
};

// The one instance is a static that reference counting never destroys, so the counts are constants
// and QueryInterface hands out its pointer without AddRef.
class ManagerFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = (riid == IUnknown::iid || riid == IClassFactory::iid) ? static_cast<IClassFactory*>(this) : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return createObject<CategoriesManager>(nullptr, nullptr, riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT categoriesClassObject(REFIID riid, void** ppv) {
    static ManagerFactory factory;
    return factory.QueryInterface(riid, ppv);
}

namespace {

// Runs fn on a newly created manager and returns its HRESULT, or returns the creation failure
// without running fn. The ComPtr gives up its reference on return, so fn must not keep the bare
// pointer.
HRESULT withManager(auto&& fn) {
    ComPtr<ICatRegister> cr;
    const HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                        ICatRegister::iid, cr.putVoid());
    return FAILED(hr) ? hr : fn(cr.get());
}

}  // namespace

HRESULT createComponentCategory(REFCATID catid, std::u16string_view description) {
    return withManager([&](ICatRegister* cr) {
        CATEGORYINFO info{};
        info.catid = catid;
        info.lcid = 0x0409;
        // Leaves room for the terminator in the 128-unit array: a description of 200 units is cut
        // to 127 and the zero goes to index 127.
        const size_t n = std::min<size_t>(description.size(), 127);
        std::char_traits<OLECHAR>::copy(info.szDescription, description.data(), n);
        info.szDescription[n] = 0;
        return cr->RegisterCategories(1, &info);
    });
}

HRESULT registerClassInCategory(REFCLSID clsid, REFCATID catid) {
    return withManager([&](ICatRegister* cr) {
        // A local copy is needed because the interface takes a pointer to a non-const id.
        CATID id = catid;
        return cr->RegisterClassImplCategories(clsid, 1, &id);
    });
}

HRESULT unregisterClassInCategory(REFCLSID clsid, REFCATID catid) {
    return withManager([&](ICatRegister* cr) {
        CATID id = catid;
        return cr->UnRegisterClassImplCategories(clsid, 1, &id);
    });
}

}  // namespace zx::com
