// Validation of a host method's instrument part: the method document read
// from the method file's instrument sub-storage (or given), its copy kept
// for diagnosis, parsed, and the tune file it names checked. The files are
// read apart (CValidationFiles::Read) and judged under the method lock.
#include "acqhost/engine/MSIO.h"
#include "acqhost/engine/VelorinMethod.h"
#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "platform/storage/storage.h"

CValidationFiles CMSIO::ValidationFiles(const std::string& methodFile) {
    CValidationFiles files;
    files.methodFile = methodFile;
    CMSStrings::GetDefaultStorage(files.defaultTuneFile);
    files.xmlCopy = m_strInstallPath + "\\methods\\ValidateMethod.xml";
    return files;
}

bool CMSIO::ReadValidationDocument(IUnknown* storageObject, CValidationFiles& files) {
    zx::IStorage* storage = nullptr;
    if (!storageObject ||
        FAILED(storageObject->QueryInterface(zx::IStorage::iid, reinterpret_cast<void**>(&storage))) ||
        !storage) {
        files.failure = "Failure attempting to access the method file storage.";
        return false;
    }
    try {
        CStorageEnh attached;
        attached.Open(storage);
        CMSME_MethodFile document;
        if (document.Read(attached))
            files.xml = document.GetXMLMethod();
        else
            files.failure = "Method file invalid: internal exception.";
    } catch (...) {
        files.failure = "Method file invalid: internal exception.";
    }
    storage->Release();
    return files.failure.empty();
}

std::string CMSIO::JudgeValidation(const CValidationFiles& files) {
    if (!files.failure.empty()) return files.failure;
    if (files.tuneFile.empty()) return {};
    CVelorinMethod* method = LockInstMethod();
    struct Release {
        CMSIO& m;
        ~Release() { m.UnlockInstMethod(); }
    } release{*this};
    // The tune file is taken into the method by a caller that may change
    // it. Another host's validation while one holds the instrument judges
    // it only: the holder's method is not its to change, and a refusal is
    // no failure of the file.
    return method->ValidateTuneImage(files, CallMayChange()) ? std::string() : std::string(kMethodTuneFileFailure);
}

std::string CMSIO::ValidateMethod(IUnknown* storage) {
    CValidationFiles files = ValidationFiles({});
    if (ReadValidationDocument(storage, files)) files.Read();
    return JudgeValidation(files);
}

std::string CMSIO::ValidateMethodFile(const std::string& path) {
    if (path.empty()) return "Method file parameter invalid.";
    CValidationFiles files = ValidationFiles(path);
    files.Read();
    return JudgeValidation(files);
}
