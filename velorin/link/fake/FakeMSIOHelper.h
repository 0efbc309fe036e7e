// A scripted stand-in for the server link, for tests of the tune program,
// its wizard and the autotune engine: an instrument model in memory
// (control blocks, scan events, names, flags), a queue of uploaded scan
// events, a log of every call, scripted answers and failures.
//
// Put it in place with ScopedServerLink (ServerLink.h). It is safe to call
// from several threads; a test reads and changes its state through the
// accessors below (or under lock() for several fields at once).
//
// What it does with each operation:
//  - values, names and records come from the model: control block n and
//    scan event n exist for n below the model's counts (a value of a block
//    or event beyond them reads 0 and a set is recorded but stored nowhere);
//    names of blocks or events beyond them answer no string (false);
//  - GetNextUploadDirtyScanEvent and FetchNextUploadDirtyScanEvent pop the
//    upload queue (false when empty); both are logged under the first name;
//  - Reconnect is logged and answers like Connect, false while every call
//    fails (FailAll: the server has gone);
//  - the method operations (ApplyTuneMasses, AutoTuneMethodReset, ...) are
//    only recorded unless a test gives a reaction (onCall);
//  - the acquisition file name is the model's unless a raw output is open
//    (rawOutputFile), as the server refuses it then;
//  - ValueMin/ValueMax answer the member's catalogue limits;
//  - as the server, every operation that changes the instrument, the
//    method, the tune or the acquisition file name, and every export of a
//    tune file, is refused while the host holds the instrument (control
//    block 0 in acquisition mode 2, or hostHolds: its Lock or Operate came
//    before its run): ComError with acqhost::kHostRunHoldsInstrument, the
//    model unchanged (refusesWhileHostRunHolds turns that off); but the
//    stop of the tune program's own acquisition (MCBAcquControl 7 on
//    control block 0 in acquisition mode 1 or 3) goes through;
//  - a scripted failure raises zx::com::ComError (or, for
//    GetNextUploadDirtyScanEvent, answers false; for CanTuneExit, true), as
//    the real link does.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/com/hresult.h"
#include "velorin/link/ServerLink.h"

class CFakeMSIOHelper : public IMSIOHelper {
public:
    // One recorded call: the operation's name (the real link's member name,
    // e.g. "SetControlBlockValue"), its numeric arguments in order (booleans
    // as 0/1) and its text argument, if any.
    struct Call {
        std::string op;
        std::vector<double> args;
        std::string text;
    };

    // The model starts with one control block and one scan event.
    CFakeMSIOHelper();
    ~CFakeMSIOHelper() override;

    // ---- the model (lock() while touching several parts from a test) ------
    std::recursive_mutex& lock() { return m_Lock; }
    std::vector<CMSIOControlBlock> controlBlocks;
    std::vector<CMSIOScanEvent> scanEvents;
    // Uploaded scan events waiting to be fetched, in order.
    std::deque<std::pair<uint32_t, CMSIOScanEvent>> uploads;

    // Scripted answers.
    bool connectResult = true;
    bool modifiedFlag = false;
    bool identified = true;
    uint32_t transferSpeed = 0;
    bool hasAcquisitionFilename = true;
    std::string acquisitionFilename;
    // The raw file the server writes, empty while it writes none: as the
    // server, a put of the acquisition file name then changes nothing and a
    // get answers this file.
    std::string rawOutputFile;
    std::string diskRawFileName;
    std::string tuneReport;
    bool singleStepMode = false, singleStepUpload = false, singleStepDownload = false;
    double gcInletConfig = 0;
    int32_t instrumentTypeID = 0;
    bool importResult = true;
    // The answers of ExportTuneCopy and ImportTuneCopy.
    bool exportCopyResult = true, importCopyResult = true;
    bool canTuneExit = true;
    bool refusesWhileHostRunHolds = true;
    // The host holds the instrument before its run is set up (its Lock or
    // Operate came): HostHoldsInstrument answers true, and changes are
    // refused as during a run.
    bool hostHolds = false;
    // Who holds it, as the server words it (HostHolder answers it while the
    // host holds the instrument, and nothing otherwise).
    std::string hostHolder;
    // The answer of ExportTuneFile when it is not refused.
    bool exportResult = true;
    // CheckCalibrationIsValidForSE: valid when the scan event's masses lie
    // within [calMin, calMax]; no calibration at all when !hasCalibration.
    bool hasCalibration = true;
    double calMin = 0, calMax = 2000;
    // The main window's title as the retitles after Import/ExportTuneFile
    // leave it (the real link sets it on the main frame).
    std::string title;

    // ---- scripting --------------------------------------------------------------
    // The next `times` calls of op fail with hr (times < 0: every call),
    // and the server's words for it when said is given.
    void FailNext(const std::string& op, HRESULT hr, int times = 1, const std::string& said = {});
    // Every call of every operation fails with hr from now on (the server
    // has gone); S_OK ends it.
    void FailAll(HRESULT hr);
    // The server has not answered for silentMs, as the real link finds one
    // that hangs longer than a job's call waits: every call fails at once
    // with RPC_E_TIMEOUT and the link's text, and the silence is counted
    // (ServerSilenceMs, ServerSilentForMs); 0 ends it.
    void StopAnswering(uint64_t silentMs);
    // Called (outside the lock) after each call has been recorded and before
    // it is answered, so a test can change the model in reaction.
    std::function<void(const Call&)> onCall;
    // Adds an uploaded scan event.
    void QueueUpload(uint32_t scanEvent, const CMSIOScanEvent& event);

    // ---- what happened --------------------------------------------------------
    std::vector<Call> Calls() const;
    std::vector<Call> CallsOf(const std::string& op) const;
    size_t CountOf(const std::string& op) const;
    void ClearCalls();

    // ---- the link --------------------------------------------------------------
    bool Connect() override;
    void Disconnect() override;
    bool IsConnected() const override;
    bool Reconnect() override;
    uint64_t ServerSilenceMs() const override;
    uint64_t ServerSilentForMs() const override;
    void SetSingleStepMode(bool on) override;
    bool GetSingleStepMode() override;
    bool GetModifiedFlag() override;
    void SetModifiedFlag(bool modified) override;
    void SetStopUploads() override;
    bool GetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double& value) override;
    bool SetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double value) override;
    bool GetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double& value) override;
    bool SetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double value) override;
    uint32_t GetCurrentUploadTransferSpeed() override;
    bool GetInstrumentIdentifiedFlag() override;
    bool GetAcquisitionFilename(std::string& name) override;
    bool SetAcquisitionFilename(const std::string& name) override;
    void UpdateCalibration() override;
    void UpdateScanSpeedCompensation() override;
    bool GetSingleStepUpload() override;
    void SetSingleStepUpload(bool on) override;
    bool GetSingleStepDownload() override;
    void SetSingleStepDownload(bool on) override;
    void HardwareResetRequest() override;
    double GetGCInletConfig() override;
    void SetGCInletConfig(double value) override;
    bool GetControlBlockName(uint32_t controlBlock, std::string& name) override;
    bool SetControlBlockName(uint32_t controlBlock, const std::string& name) override;
    bool GetScanEventName(uint32_t scanEvent, std::string& name) override;
    bool SetScanEventName(uint32_t scanEvent, const std::string& name) override;
    bool CheckCalibrationIsValidForSE(uint32_t scanEvent, double& calMin, double& calMax) override;
    bool GetControlBlock(uint32_t controlBlock, CMSIOControlBlock& block) override;
    bool GetScanEvent(uint32_t scanEvent, CMSIOScanEvent& event) override;
    bool GetNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) override;
    bool FetchNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) override;
    bool ImportTuneFile(const std::string& path, bool saveCurrentTune) override;
    bool ExportTuneFile(const std::string& path) override;
    bool ExportTuneCopy(const std::string& path) override;
    bool ImportTuneCopy(const std::string& path) override;
    void LockInstMethod() override;
    void UnLockInstMethod() override;
    void ApplyTuneMasses(uint32_t numTuneMasses, uint32_t currentControlBlock) override;
    void RestoreDefaultMethod() override;
    void DetectorTuningMethodReset() override;
    void AutoTuneMethodReset(double loMass, double hiMass, double probeTemp, double detectorVoltage,
                             bool lowMassOption, double pressuriseTime, double injectionTime) override;
    std::string GetTuneReport() override;
    void SetTuneReport(const std::string& report) override;
    int32_t GetInstrumentTypeID() override;
    bool GetDiskRawFileName(std::string& name) override;
    double GetValueMax(MSIOCBDataMember member) override;
    double GetValueMin(MSIOCBDataMember member) override;
    void UpdateGainEqualisation() override;
    void OnUIReady(bool ready) override;
    bool CanTuneExit() override;
    bool HostHoldsInstrument() override;
    std::string HostHolder() override;

private:
    // Whether a host holds the instrument (its flag, or a host run's mode);
    // under m_Lock.
    bool holdsLocked() const;
    // Records the call, runs onCall and answers the scripted failure for it
    // (S_OK when none).
    HRESULT enter(const std::string& op, std::vector<double> args = {}, std::string text = {});
    // enter(), raising the failure.
    void call(const std::string& op, std::vector<double> args = {}, std::string text = {});

    mutable std::recursive_mutex m_Lock;
    std::vector<Call> m_Calls;
    std::map<std::string, int> m_Failures;  // op -> calls left (negative: all)
    std::map<std::string, HRESULT> m_FailureCodes;
    std::map<std::string, std::string> m_FailureWords;
    HRESULT m_AllFail = S_OK;
    uint64_t m_nSilentForMs = 0;
    bool m_bConnected = false;
};
