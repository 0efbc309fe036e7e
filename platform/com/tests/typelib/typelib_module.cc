// A module that holds a type library and nothing else: the library
// {6C1A0B10-2B0E-4F6C-9D2E-0A0B0C0D0E10} 1.0, named "TestLib", with no
// types. It can be unloaded once no library object lives.
#include "platform/com/bstr.h"
#include "platform/com/typeinfo.h"

namespace {

constexpr GUID kLibId = zx::com::guid("{6C1A0B10-2B0E-4F6C-9D2E-0A0B0C0D0E10}");

zx::com::ModuleLock gLock;

class TestLib final : public ITypeLib, public zx::com::ComObjectBase {
public:
    TestLib(IUnknown* outer, zx::com::ModuleLock* lock) : ComObjectBase(outer, lock) {}
    ZX_COM_DELEGATING_UNKNOWN

    UINT GetTypeInfoCount() override { return 0; }
    HRESULT GetTypeInfo(UINT, ITypeInfo**) override { return TYPE_E_ELEMENTNOTFOUND; }
    HRESULT GetTypeInfoOfGuid(REFGUID, ITypeInfo**) override { return TYPE_E_ELEMENTNOTFOUND; }
    HRESULT GetLibAttr(GUID* libid, WORD* major, WORD* minor) override {
        *libid = kLibId;
        *major = 1;
        *minor = 0;
        return S_OK;
    }
    HRESULT GetDocumentation(INT index, BSTR* name) override {
        if (index != -1) return TYPE_E_ELEMENTNOTFOUND;
        *name = zx::com::allocBstr(std::string_view("TestLib"));
        return S_OK;
    }

protected:
    void* findInterface(REFIID riid) override { return riid == ITypeLib::iid ? static_cast<ITypeLib*>(this) : nullptr; }
};

}  // namespace

extern "C" {
HRESULT DllGetTypeLib(ITypeLib** lib) {
    return zx::com::createObject<TestLib>(nullptr, &gLock, ITypeLib::iid, reinterpret_cast<void**>(lib));
}
HRESULT DllCanUnloadNow() { return gLock.count() == 0 ? S_OK : S_FALSE; }
}
