// The method document loader of the current method holder: a host method
// file's instrument method document, applied to the holder's method through
// the one set of rules the server and the method plug-in share
// (ApplyMethodDocument). The document's tune file goes to the engine at
// once; its run options (analysis time, stop condition, GC inlet, probe
// ramp) go straight to the engine; the scan structure, the scan values and
// the system values go into the method, which the run preparation applies.

#include <filesystem>

#include "acqhost/engine/MSIO.h"
#include "acqhost/engine/VelorinMethod.h"
#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MethodApply.h"
#include "instlink/MethodTarget.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/storage/storage.h"
#include "platform/xml/xml.h"

namespace {

// The holder's method as the document's target, with the run options and
// the tune file routed to the engine.
class CEngineMethodTarget : public CMethodTarget {
  public:
    CEngineMethodTarget(CVelorinMethod& holder, CMSIO& msio, const CMSIdentity& configured)
        : CMethodTarget(*holder.GetMethod(), configured, msio.GetGCInletConfig()),
          m_Holder(holder),
          m_MSIO(msio) {}

    // The tune file becomes the engine's settings at once, and the tune
    // program's title names it. A run's preparation read it before
    // (files): no disk work here.
    bool LoadTuneFile(const std::string& path) override {
        if (!(m_pFiles && path == m_pFiles->tuneFile ? m_Holder.ReadTuneImage(path, m_pFiles->tune)
                                                      : m_Holder.ReadTuneFile(path)))
            return false;
        m_Holder.ApplyToMSIO();
        m_MSIO.AnnounceTuneTitle(path + " - Velorin");
        return true;
    }
    void UseFiles(const CRunFiles* files) { m_pFiles = files; }
    void SetAnalysisTime(double minutes) override {
        CMethodTarget::SetAnalysisTime(minutes);
        m_MSIO.SetAnalysisStopTime(minutes);
    }
    void SetStopAfterInstr(bool on) override {
        CMethodTarget::SetStopAfterInstr(on);
        m_MSIO.SetStopAfterOtherDevice(on);
    }
    void SetGCInletConfig(double value) override {
        CMethodTarget::SetGCInletConfig(value);
        m_MSIO.SetGCInletConfig(value);
    }
    double GetGCInletConfig() const override { return m_MSIO.GetGCInletConfig(); }
    void SetProbeRamp(int inletConfig, const std::vector<CProbeRampStage>& stages) override {
        CMethodTarget::SetProbeRamp(inletConfig, stages);
        m_MSIO.SetProbeRampActive(GetRunOptions().probeRampActive.value_or(false));
    }

  private:
    CVelorinMethod& m_Holder;
    CMSIO& m_MSIO;
    const CRunFiles* m_pFiles = nullptr;
};

}  // namespace

void CRunFiles::Read() {
    defaultTune = std::make_shared<const CTuneFileImage>(CTuneFileImage::Read(defaultTuneFile));
    if (methodFile.empty()) return;
    std::string name;
    CMSStrings::GetStorageName(name);
    CStorageEnh storage;
    if (!storage.Open(methodFile, name, false, true)) {
        methodError = kErrOpenForRead;
        methodFailure = CVelorinMethod::GetErrorText(kErrOpenForRead);
        return;
    }
    auto read = std::make_unique<CMSME_MethodFile>();
    const bool ok = read->Read(storage);
    storage.Close();
    if (!ok) {
        methodError = kErrRead;
        methodFailure = CVelorinMethod::GetErrorText(kErrRead);
        return;
    }
    const std::string xml = read->GetXMLMethod();
    document = std::move(read);
    // A copy for diagnosis; nothing reads it back.
    CVelorinMethod::WriteXMLFile(lastMethodCopy, xml);
    // A document that cannot be read is a failure: the run must not go on
    // as if the method had been loaded.
    std::string error;
    if (!ReadMethodDocument(xml, plan, error)) {
        methodFailure = error;
        return;
    }
    tuneFile = TuneFileToLoad(plan, defaultTuneFile);
    if (!tuneFile.empty()) tune = CTuneFileImage::Read(tuneFile);
}

bool CVelorinMethod::ApplyRunFiles(CRunFiles& files) {
    m_strLoadFailure.clear();
    if (!m_MSIO.MayChange()) return false;
    m_MSIO.LockInstMethod();  // the caller holds it; entered again
    struct Unlock {
        CMSIO& msio;
        ~Unlock() { msio.UnlockInstMethod(); }
    } unlock{m_MSIO};
    if (files.defaultTune) m_pRunDefaults = files.defaultTune;
    if (files.methodFile.empty()) return true;
    if (!files.methodFailure.empty()) {
        if (files.methodError) m_nLastError = files.methodError;
        m_strLoadFailure = files.methodFailure;
        return false;
    }
    if (files.document) m_pDocument = std::move(files.document);
    // The method takes the default tune file's blocks as it was read for
    // the run (the engine's settings copied for it kept the ones it had).
    if (m_pRunDefaults) m_pMethod->ApplyDefaults(*m_pRunDefaults, 6);
    CEngineMethodTarget target(*this, m_MSIO, CMSConfig().GetIdentity());
    target.UseFiles(&files);
    std::string error;
    if (!ApplyMethodDocument(files.plan, target, error)) {
        m_strLoadFailure = error;
        return false;
    }
    return true;
}

bool CVelorinMethod::LoadMethodFile(const std::string& path) {
    CRunFiles files;
    files.methodFile = path;
    files.defaultTuneFile = defaultTuneFile();
    files.lastMethodCopy = m_MSIO.GetInstallPath() + "\\methods\\LastMethod.xml";
    files.Read();
    return ApplyRunFiles(files);
}

bool CVelorinMethod::ValidateTuneFile(std::string_view xml) {
    return ValidateMethodTuneFile(xml, defaultTuneFile(),
                                  [this](const std::string& tune) { return ReadTuneFile(tune); })
        .empty();
}

bool CVelorinMethod::ValidateTuneImage(const CValidationFiles& files, bool load) {
    return ValidateMethodTuneFile(files.xml, files.defaultTuneFile,
                                  [&](const std::string& tune) {
                                      // Only the tune file the files read is judged.
                                      if (tune != files.tuneFile) return false;
                                      return load ? ReadTuneImage(tune, files.tune, files.defaultTune)
                                                  : CheckTuneImage(files.tune);
                                  })
        .empty();
}

void CValidationFiles::Read() {
    try {
        if (!methodFile.empty()) {
            std::error_code ec;
            if (!std::filesystem::exists(zx::mapPath(methodFile), ec)) {
                failure = "Method file not found.";
                return;
            }
            // Read-only and sharing with readers: the host keeps its method
            // file open while it asks. A sub-storage is always opened
            // exclusively within its root.
            zx::IStorage* root = nullptr;
            if (FAILED(zx::StgOpenStorage(methodFile, zx::STGM_READ | zx::STGM_SHARE_DENY_WRITE, &root)) || !root) {
                failure = "Method file invalid: failed to open root storage";
                return;
            }
            zx::IStorage* sub = nullptr;
            if (FAILED(root->OpenStorage("Pathmere Zorvex", zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, &sub)) || !sub) {
                root->Release();
                failure = "Method file invalid: failed to open Pathmere Zorvex storage";
                return;
            }
            {
                CStorageEnh attached;
                attached.Open(sub);
                CMSME_MethodFile document;
                if (document.Read(attached))
                    xml = document.GetXMLMethod();
                else
                    failure = "Method file invalid: internal exception.";
            }
            sub->Release();
            root->Release();
            if (!failure.empty()) return;
        }
        CVelorinMethod::WriteXMLFile(xmlCopy, xml);
        // A document that does not parse is a failure; there is no case in
        // which the parser is missing and the method passes unread.
        zx::xml::Document dom;
        if (!dom.loadXML(xml)) {
            failure = kMethodLoadFailure;
            return;
        }
        // The tune file the document names, read to be judged (the
        // judgement itself is the method holder's).
        const std::string answer = ValidateMethodTuneFile(xml, defaultTuneFile, [&](const std::string& tune) {
            tuneFile = tune;
            return true;
        });
        if (!answer.empty()) {
            failure = answer;
            return;
        }
        if (tuneFile.empty()) return;
        tune = CTuneFileImage::Read(tuneFile);
        defaultTune = std::make_shared<const CTuneFileImage>(CTuneFileImage::Read(defaultTuneFile));
    } catch (...) {
        failure = "Method file invalid: internal exception.";
    }
}

bool CVelorinMethod::WriteXMLFile(const std::string& path, const std::string& text) {
    return zx::writeCrLfFile(path, text);
}
