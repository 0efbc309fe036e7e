// Validation of a host method's instrument part: the method document read
// from the method file's instrument sub-storage, parsed, and the tune file
// it names checked.
#include <filesystem>

#include "acqhost/engine/MSIO.h"
#include "acqhost/engine/VelorinMethod.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "platform/base/paths.h"
#include "platform/storage/storage.h"
#include "platform/xml/xml.h"

std::string CMSIO::ValidateMethod(IUnknown* storageObject) {
    CVelorinMethod* method = LockInstMethod();
    struct Release {
        CMSIO& m;
        ~Release() { m.UnlockInstMethod(); }
    } release{*this};

    zx::IStorage* storage = nullptr;
    if (!storageObject ||
        FAILED(storageObject->QueryInterface(zx::IStorage::iid, reinterpret_cast<void**>(&storage))) ||
        !storage)
        return "Failure attempting to access the method file storage.";
    struct StorageRelease {
        zx::IStorage* s;
        ~StorageRelease() { s->Release(); }
    } storageRelease{storage};

    std::string xml;
    {
        CStorageEnh attached;
        attached.Open(storage);
        CMSME_MethodFile document;
        if (!document.Read(attached)) return "Method file invalid: internal exception.";
        xml = document.GetXMLMethod();
    }
    CVelorinMethod::WriteXMLFile(m_strInstallPath + "\\methods\\ValidateMethod.xml", xml);
    // A document that does not parse is a failure; there is no case in
    // which the parser is missing and the method passes unread.
    zx::xml::Document dom;
    if (!dom.loadXML(xml)) return "Loading XML from Method File.";
    if (!method->ValidateTuneFile(xml)) return "Failure attempting to access the tune file.";
    return {};
}

std::string CMSIO::ValidateMethodFile(const std::string& path) {
    if (path.empty()) return "Method file parameter invalid.";
    std::error_code ec;
    if (!std::filesystem::exists(zx::mapPath(path), ec)) return "Method file not found.";
    // Read-only and sharing with readers: the host keeps its method file
    // open while it asks.
    const DWORD mode = zx::STGM_READ | zx::STGM_SHARE_DENY_WRITE;
    // A sub-storage is always opened exclusively within its root.
    const DWORD subMode = zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE;
    zx::IStorage* root = nullptr;
    if (FAILED(zx::StgOpenStorage(path, mode, &root)) || !root)
        return "Method file invalid: failed to open root storage";
    zx::IStorage* sub = nullptr;
    if (FAILED(root->OpenStorage("Pathmere Zorvex", subMode, &sub)) || !sub) {
        root->Release();
        return "Method file invalid: failed to open Pathmere Zorvex storage";
    }
    std::string result;
    try {
        result = ValidateMethod(sub);
    } catch (...) {
        result = "Method file invalid: internal exception.";
    }
    sub->Release();
    root->Release();
    return result;
}
