// The instrument method header object: keeps the host's part of a method
// file (file header and audit trail) valid for a client that writes only
// its own sub-storage. A save that fails answers E_FAIL, SaveAs included.
#include <sys/stat.h>

#include "hostbridge/BridgeObjects.h"
#include "hostbridge/RawText.h"
#include "hostbridge/hostfile/filehdr.h"
#include "hostbridge/hostfile/userinfo.h"

using hostbridge::Frame;

namespace {
// SaveAs stamps this kind and the description below into the header of each method it writes.
constexpr uint16_t kMethodInterfaceKind = 256;
constexpr const char* kMethodInterfaceDescription = "Created using Rellix method interface";

zx::IStorage* storageOf(ULONG* p) {
    // The interface passes a storage pointer under the type ULONG*. Nothing here can check it, so
    // the caller must really hand over an IStorage.
    return reinterpret_cast<zx::IStorage*>(p);
}
}  // namespace

CXInstMethod::~CXInstMethod() {
    // An exception leaving a destructor would end the process, so one thrown while letting the
    // method go is swallowed.
    try {
        detach();
    } catch (...) {
    }
}

void CXInstMethod::detach() {
    if (!method_) return;
    // The flag that Save and SaveAs raise for writing is lowered before the object is destroyed,
    // so letting a method go does not count as saving it.
    method_->saveFlag = 0;
    method_.reset();
}

// Takes ownership of a freshly opened method and keeps it only if it opened without error and
// already existed. Otherwise method_ is untouched and the refused object is destroyed on return.
HRESULT CXInstMethod::attach(std::unique_ptr<hostfile::CInstMethod> m) {
    if (!m) return hostbridge::HB_E_NO_METHOD;
    if (!m->IsError() && !m->newFile) {
        method_ = std::move(m);
        return S_OK;
    }
    // The order of the tests matters: newFile is asked first, so a method that was not there is
    // reported as missing even if it also carries an error code.
    HRESULT hr = m->newFile                                                         ? hostbridge::HB_E_METHOD_MISSING
                 : m->GetErrorCode() == hostfile::kErrorNotHostFile ? hostbridge::HB_E_METHOD_OPEN_13498
                                                                                    : hostbridge::HB_E_NO_METHOD;
    m->saveFlag = 0;
    return hr;
}

HRESULT CXInstMethod::Open(BSTR szFileName) {
    return Open2(szFileName);
}

HRESULT CXInstMethod::Open2(LPWSTR szFileName) {
    // The former method is let go before the name is checked, so even a call with a bad name
    // leaves nothing open. Open3 and SaveAs do the same.
    detach();
    return Frame().fileName(szFileName).run([&] {
        std::string path = hostbridge::hostPath(szFileName);
        struct stat st;
        // A path that does not exist is answered here, before the library is given it.
        if (::stat(path.c_str(), &st) != 0) return hostbridge::HB_E_METHOD_MISSING;
        return attach(std::make_unique<hostfile::CInstMethod>(path, 0));
    });
}

HRESULT CXInstMethod::Close() {
    // There is no state check, so closing with nothing open succeeds.
    return Frame().run([&] {
        detach();
        return S_OK;
    });
}

HRESULT CXInstMethod::Save() {
    return Frame().state(method_ != nullptr, hostbridge::HB_E_NO_METHOD).run([&] {
        // SaveToDisk is called with saveFlag raised and saveFlag2 lowered, the same pair of
        // settings that SaveAs uses.
        method_->saveFlag = 1;
        method_->saveFlag2 = 0;
        if (!method_->SaveToDisk()) return E_FAIL;
        method_->saveFlag = 0;
        return S_OK;
    });
}

HRESULT CXInstMethod::Open3(ULONG* pdwRootStorage) {
    detach();
    return Frame().out(pdwRootStorage).run([&] {
        return attach(std::make_unique<hostfile::CInstMethod>(storageOf(pdwRootStorage)));
    });
}

HRESULT CXInstMethod::SaveAs(ULONG* pdwRootStorage) {
    detach();
    return Frame().out(pdwRootStorage).run([&] {
        // The object is kept without going through attach, so a storage that holds no method yet
        // is not refused as a new file.
        method_ = std::make_unique<hostfile::CInstMethod>(storageOf(pdwRootStorage));
        try {
            // The header and audit trail are replaced whole, so nothing the storage held in them
            // before is carried over. The current user is entered both as creator and as last
            // changer.
            method_->AuditTrail() = hostfile::CAuditTrail{};
            hostfile::CHeader h;
            h.OnCreate();
            h.kind = kMethodInterfaceKind;
            h.WriteDesc(kMethodInterfaceDescription);
            std::string user = hostfile::UserLogonName();
            h.WhoChangedId = user;
            h.WhoCreatedId = user;
            method_->Header() = h;
            method_->saveFlag = 1;
            method_->saveFlag2 = 0;
            int saved = method_->SaveToDisk();
            method_->saveFlag = 0;
            // A storage that could not be written keeps nothing attached.
            if (!saved) {
                detach();
                return E_FAIL;
            }
            // The method stays attached after success, so the client can write its own sub-storage
            // and then call Save.
            return S_OK;
        } catch (...) {
            // The half-prepared method is dropped before the exception goes on to Frame, so a
            // later Save cannot find it.
            detach();
            throw;
        }
    });
}

std::span<const zx::com::DispMember> IXInstMethod::dispatchMembers() {
    using zx::com::dispMethod;
    // Open3 and SaveAs take a raw storage pointer and are not in this table, so late-bound clients
    // cannot reach them by dispatch id.
    static const zx::com::DispMember table[] = {
        dispMethod<&IXInstMethod::Open>(1, "Open"),
        dispMethod<&IXInstMethod::Open2>(2, "Open2"),
        dispMethod<&IXInstMethod::Close>(3, "Close"),
        dispMethod<&IXInstMethod::Save>(4, "Save"),
    };
    return table;
}
