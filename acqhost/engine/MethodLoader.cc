// The method document loader of the current method holder: a host method
// file's instrument method document, applied to the holder's method through
// the one set of rules the server and the method plug-in share
// (ApplyMethodDocument). The document's tune file goes to the engine at
// once; its run options (analysis time, stop condition, GC inlet, probe
// ramp) go straight to the engine; the scan structure, the scan values and
// the system values go into the method, which the run preparation applies.

#include "acqhost/engine/MSIO.h"
#include "acqhost/engine/VelorinMethod.h"
#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MethodApply.h"
#include "instlink/MethodTarget.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"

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
    // program's title names it.
    bool LoadTuneFile(const std::string& path) override {
        if (!m_Holder.ReadTuneFile(path)) return false;
        m_Holder.ApplyToMSIO();
        m_MSIO.AnnounceTuneTitle(path + " - Velorin");
        return true;
    }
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
};

}  // namespace

bool CVelorinMethod::LoadMethodFile(const std::string& path) {
    m_strLoadFailure.clear();
    if (!m_MSIO.MayChange()) return false;
    m_MSIO.LockInstMethod();  // the caller holds it; entered again
    struct Unlock {
        CMSIO& msio;
        ~Unlock() { msio.UnlockInstMethod(); }
    } unlock{m_MSIO};

    std::string name;
    CMSStrings::GetStorageName(name);
    CStorageEnh storage;
    if (!storage.Open(path, name, false, true)) {
        m_nLastError = kErrOpenForRead;
        m_strLoadFailure = GetErrorText(kErrOpenForRead);
        return false;
    }
    if (!m_pDocument->Read(storage)) {
        m_nLastError = kErrRead;
        m_strLoadFailure = GetErrorText(kErrRead);
        return false;
    }
    const std::string xml = m_pDocument->GetXMLMethod();
    storage.Close();

    // A copy for diagnosis; nothing reads it back.
    WriteXMLFile(m_MSIO.GetInstallPath() + "\\methods\\LastMethod.xml", xml);

    // A document that cannot be read is a failure: the run must not go on
    // as if the method had been loaded.
    CMethodDocumentPlan plan;
    std::string error;
    if (!ReadMethodDocument(xml, plan, error)) {
        m_strLoadFailure = error;
        return false;
    }
    CEngineMethodTarget target(*this, m_MSIO, CMSConfig().GetIdentity());
    if (!ApplyMethodDocument(plan, target, error)) {
        m_strLoadFailure = error;
        return false;
    }
    return true;
}

bool CVelorinMethod::ValidateTuneFile(std::string_view xml) {
    return ValidateMethodTuneFile(xml, defaultTuneFile(),
                                  [this](const std::string& tune) { return ReadTuneFile(tune); })
        .empty();
}

bool CVelorinMethod::WriteXMLFile(const std::string& path, const std::string& text) {
    return zx::writeCrLfFile(path, text);
}
