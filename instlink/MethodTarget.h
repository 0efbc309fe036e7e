// The method in force as the target of an instrument-method document: the
// one adapter through which the server and the method plug-in apply a
// document (ApplyMethodDocument) to a CMSMethodFile.
//
// The method takes the tune file, the scan structure, the scan values and
// the system values. The run options (analysis time, stop condition, GC
// inlet, whether the probe ramp runs) belong to the acquisition, not to the
// method: they are kept in GetRunOptions() for the caller to pass on to the
// instrument. The probe ramp's stages go to the registry (StoreProbeRamp).
#pragma once
#include <optional>
#include <string>

#include "instlink/MSMethod.h"
#include "instlink/MethodApply.h"

// What a document set for the run besides the method; unset when the
// document left it alone.
struct CMethodRunOptions {
    std::optional<double> analysisTime;   // minutes
    std::optional<bool> stopAfterInstr;   // end the run when the other device stops
    std::optional<double> gcInletConfig;  // GCInletConfig (0 GC, 1 DCI, 2 DIP)
    // The ramp runs when stages were stored; false when the document holds
    // none or they could not be stored.
    std::optional<bool> probeRampActive;
    bool operator==(const CMethodRunOptions&) const = default;
};

class CMethodTarget : public IMethodDocumentTarget {
  public:
    // method: the method that takes the document. configured: the identity
    // the instrument is configured for (the registry's when not given);
    // members it lacks are not set and a tune file of another ion source is
    // refused. gcInletConfig: the GC inlet in force until the document sets
    // one.
    explicit CMethodTarget(CMSMethodFile& method, double gcInletConfig = 0);
    CMethodTarget(CMSMethodFile& method, const CMSIdentity& configured, double gcInletConfig = 0);

    const CMethodRunOptions& GetRunOptions() const { return m_Options; }
    // Why the last tune file could not be loaded; empty after a success.
    const std::string& GetTuneFileError() const { return m_strTuneError; }
    enum class TuneFileFailure {
        None,
        Unopened,     // the file or its instrument sub-storage cannot be opened
        Unreadable,   // its method stream cannot be read
        OtherSource,  // it was made for another ion source
    };
    TuneFileFailure GetTuneFileFailure() const { return m_eTuneFailure; }

    // Reads the tune parameter file into a method of its own and swaps it
    // in only when the whole file was read and was made for the configured
    // ion source: a failure leaves the method and the value sources as
    // they were.
    bool LoadTuneFile(const std::string& path) override;
    // The same from a tune file read before (CTuneFileImage::Read), with
    // the default control blocks from defaults: no disk work (without
    // defaults they are read from the default tune file).
    bool LoadTuneImage(const CTuneFileImage& file, std::shared_ptr<const CTuneFileImage> defaults);
    std::string GetDefaultTuneFile() const override;
    CMSIdentity GetIdentity() const override { return m_Configured; }
    int GetInstrumentId() const override;

    void SetAnalysisTime(double minutes) override { m_Options.analysisTime = minutes; }
    void SetStopAfterInstr(bool on) override { m_Options.stopAfterInstr = on; }
    void SetGCInletConfig(double value) override { m_Options.gcInletConfig = value; }
    double GetGCInletConfig() const override {
        return m_Options.gcInletConfig.value_or(m_dInletInForce);
    }
    void SetProbeRamp(int inletConfig, const std::vector<CProbeRampStage>& stages) override;

    CMSIOControlBlock& DefaultControlBlock() override;
    void SetScanEventCount(unsigned count) override;
    CMSIOControlBlock& ControlBlock(unsigned index) override;
    void SetScanEventName(unsigned index, const std::string& name) override;
    void SetScanEventPlacement(unsigned index, const CMethodScanPlacement& placement) override;
    bool SetScanEventValue(unsigned index, std::string_view element, double value) override;

  private:
    CMSIOScanEvent& scanEvent(unsigned index);

    CMSMethodFile& m_Method;
    CMSIdentity m_Configured;
    double m_dInletInForce = 0;
    CMethodRunOptions m_Options;
    std::string m_strTuneError;
    TuneFileFailure m_eTuneFailure = TuneFileFailure::None;
};
