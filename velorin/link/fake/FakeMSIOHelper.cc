/*
 * Answers the instrument server's operations from memory, so that code using the link can run
 * without a server. Operations are logged and judged by enter(), which returns a success or a
 * scripted failure; most go through call(), which turns a failure into a ComError before any state
 * is touched. After that the method takes m_Lock again and reads or changes the fields. A test
 * steers it by scripting failures, silence or a host run, by queueing uploads, and by reading the
 * log back. The lock is not held between the verdict and the state access, so another thread may
 * get in between.
 */
#include "velorin/link/fake/FakeMSIOHelper.h"

#include <algorithm>

#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "platform/com/comerror.h"

// Starts with one control block and one initialised scan event, so index 0 is valid for both and
// index 1 is already out of range.
CFakeMSIOHelper::CFakeMSIOHelper() : controlBlocks(1), scanEvents(1) { scanEvents[0].Initialise(0); }

CFakeMSIOHelper::~CFakeMSIOHelper() = default;

// A positive times fails that many calls and then lets them succeed: with 2, the third call
// passes. Zero switches the failure off, and a negative count is never used up, so it fails until
// it is replaced. The op must be spelled exactly as the methods pass it to enter().
void CFakeMSIOHelper::FailNext(const std::string& op, HRESULT hr, int times, const std::string& said) {
    std::lock_guard lk(m_Lock);
    m_Failures[op] = times;
    m_FailureCodes[op] = hr;
    m_FailureWords[op] = said;
}

// A failing code applies to all operations and outranks the counts set by FailNext, which are not
// used up meanwhile. Passing S_OK ends it.
void CFakeMSIOHelper::FailAll(HRESULT hr) {
    std::lock_guard lk(m_Lock);
    m_AllFail = hr;
}

// Nothing really waits: any value above zero makes operations fail at once with RPC_E_TIMEOUT, and
// zero makes the server answer again.
void CFakeMSIOHelper::StopAnswering(uint64_t silentMs) {
    std::lock_guard lk(m_Lock);
    m_nSilentForMs = silentMs;
}

uint64_t CFakeMSIOHelper::ServerSilenceMs() const {
    std::lock_guard lk(m_Lock);
    return m_nSilentForMs;
}

uint64_t CFakeMSIOHelper::ServerSilentForMs() const {
    std::lock_guard lk(m_Lock);
    return m_nSilentForMs;
}

// Fills the queue that FetchNextUploadDirtyScanEvent empties, oldest first. This is test setup and
// is not logged as a call.
void CFakeMSIOHelper::QueueUpload(uint32_t scanEvent, const CMSIOScanEvent& event) {
    std::lock_guard lk(m_Lock);
    uploads.emplace_back(scanEvent, event);
}

std::vector<CFakeMSIOHelper::Call> CFakeMSIOHelper::Calls() const {
    std::lock_guard lk(m_Lock);
    return m_Calls;
}

// Returns copies in the order the calls were made, so the result stays valid after ClearCalls.
std::vector<CFakeMSIOHelper::Call> CFakeMSIOHelper::CallsOf(const std::string& op) const {
    std::lock_guard lk(m_Lock);
    std::vector<Call> out;
    std::copy_if(m_Calls.begin(), m_Calls.end(), std::back_inserter(out), [&](const Call& c) { return c.op == op; });
    return out;
}

size_t CFakeMSIOHelper::CountOf(const std::string& op) const { return CallsOf(op).size(); }

// Empties the log only; scripted failures and their remaining counts stay in force.
void CFakeMSIOHelper::ClearCalls() {
    std::lock_guard lk(m_Lock);
    m_Calls.clear();
}

// The single gate for operations. The order decides which outcome wins: silence, then FailAll,
// then the host run's refusal, then the failure set for this operation. The call is logged before
// any of these, so refused and failed calls appear in the log too.
HRESULT CFakeMSIOHelper::enter(const std::string& op, std::vector<double> args, std::string text) {
    Call c{op, std::move(args), std::move(text)};
    std::function<void(const Call&)> react;
    {
        std::lock_guard lk(m_Lock);
        m_Calls.push_back(c);
        // Copied under the lock but run without it, so the callback can use methods that lock
        // m_Lock. Because the checks come afterwards, what the callback changes, such as a call to
        // StopAnswering, already affects this very call.
        react = onCall;
    }
    if (react) react(c);
    std::lock_guard lk(m_Lock);
    if (m_nSilentForMs > 0) return RPC_E_TIMEOUT;
    if (FAILED(m_AllFail)) return m_AllFail;
    // The operations the server refuses while a host run holds the
    // instrument.
    static const char* const kChanging[] = {"SetModifiedFlag",
                                            "SetStopUploads",
                                            "SetScanEventValue",
                                            "SetControlBlockValue",
                                            "SetAcquisitionFilename",
                                            "UpdateCalibration",
                                            "UpdateScanSpeedCompensation",
                                            "SetSingleStepUpload",
                                            "SetSingleStepDownload",
                                            "HardwareResetRequest",
                                            "SetGCInletConfig",
                                            "SetControlBlockName",
                                            "SetScanEventName",
                                            "ImportTuneFile",
                                            "ImportTuneCopy",
                                            "ApplyTuneMasses",
                                            "RestoreDefaultMethod",
                                            "DetectorTuningMethodReset",
                                            "AutoTuneMethodReset",
                                            "UpdateGainEqualisation",
                                            "ExportTuneFile",
                                            "ExportTuneCopy"};
    // But the stop of an acquisition of the tune program's own (a tune
    // acquisition, or a job's) while no host run is set up.
    const double mode = controlBlocks.empty() ? 0 : controlBlocks[0].GetValue(MCBAcquMode);
    // The arguments must match exactly: block 0, the acquisition control member, and the post-run
    // value. Any other write to a control block is refused like the rest.
    const bool ownStop = op == "SetControlBlockValue" &&
                         c.args == std::vector<double>{0, double(MCBAcquControl), double(MSIO_VI_POSTRUN)} &&
                         (int(mode) == MSIO_ACQU_TUNEFILE || int(mode) == MSIO_ACQU_CALIBRATION);
    // Refusal has to be switched on by refusesWhileHostRunHolds. Operations not in the list, such
    // as the getters, SetSingleStepMode and SetTuneReport, still pass. Returning here leaves a
    // FailNext count for the operation unspent.
    if (refusesWhileHostRunHolds && holdsLocked() && !ownStop &&
        std::find(std::begin(kChanging), std::end(kChanging), op) != std::end(kChanging))
        return acqhost::kHostRunHoldsInstrument;
    auto it = m_Failures.find(op);
    if (it == m_Failures.end() || it->second == 0) return S_OK;
    // Only positive counts go down, which is what makes a negative count permanent.
    if (it->second > 0) --it->second;
    return m_FailureCodes[op];
}

// Returns normally only when enter() succeeds, so callers may change state right after it without
// checking anything.
void CFakeMSIOHelper::call(const std::string& op, std::vector<double> args, std::string text) {
    const HRESULT hr = enter(op, std::move(args), std::move(text));
    if (SUCCEEDED(hr)) return;
    // (The real link's words for a server that does not answer.)
    if (hr == RPC_E_TIMEOUT && ServerSilentForMs() > 0)
        throw zx::com::ComError(hr, zx::com::ErrorInfo{{}, "Velorin", "The instrument server does not answer."});
    if (hr == acqhost::kHostRunHoldsInstrument)
        throw zx::com::ComError(hr, zx::com::ErrorInfo{acqhost::kIidTuneProxyDual, "Acqhost",
                                                       acqhost::kHostRunHoldsText});
    std::string said;
    {
        std::lock_guard lk(m_Lock);
        // Looked up by operation and not by cause, so words given to FailNext also accompany a
        // code that came from FailAll. Without words the error carries the code alone.
        if (auto it = m_FailureWords.find(op); it != m_FailureWords.end()) said = it->second;
    }
    if (!said.empty()) throw zx::com::ComError(hr, zx::com::ErrorInfo{acqhost::kIidTuneProxyDual, "Acqhost", said});
    throw zx::com::ComError(hr);
}

bool CFakeMSIOHelper::Connect() {
    // A scripted failure returns false and leaves m_bConnected as it was, whereas a connectResult
    // of false marks the link as disconnected.
    if (FAILED(enter("Connect"))) return false;
    std::lock_guard lk(m_Lock);
    m_bConnected = connectResult;
    return connectResult;
}

void CFakeMSIOHelper::Disconnect() {
    // The verdict is ignored on purpose of the state: even with a silent server the link ends up
    // disconnected and nothing is thrown.
    enter("Disconnect");
    std::lock_guard lk(m_Lock);
    m_bConnected = false;
}

bool CFakeMSIOHelper::Reconnect() {
    if (FAILED(enter("Reconnect"))) return false;
    std::lock_guard lk(m_Lock);
    m_bConnected = connectResult;
    return connectResult;
}

bool CFakeMSIOHelper::IsConnected() const {
    std::lock_guard lk(m_Lock);
    return m_bConnected;
}

void CFakeMSIOHelper::SetSingleStepMode(bool on) {
    // Uses enter() and drops its result, so the mode changes even when a failure is scripted,
    // unlike SetSingleStepUpload, which throws and keeps the old value.
    enter("SetSingleStepMode", {double(on)});
    std::lock_guard lk(m_Lock);
    singleStepMode = on;
}

bool CFakeMSIOHelper::GetSingleStepMode() {
    enter("GetSingleStepMode");
    std::lock_guard lk(m_Lock);
    return singleStepMode;
}

bool CFakeMSIOHelper::GetModifiedFlag() {
    call("GetModifiedFlag");
    std::lock_guard lk(m_Lock);
    return modifiedFlag;
}

void CFakeMSIOHelper::SetModifiedFlag(bool modified) {
    call("SetModifiedFlag", {double(modified)});
    std::lock_guard lk(m_Lock);
    modifiedFlag = modified;
}

void CFakeMSIOHelper::SetStopUploads() { call("SetStopUploads"); }

bool CFakeMSIOHelper::GetScanEventValue(uint32_t se, MSIOSEDataMember member, double& value) {
    call("GetScanEventValue", {double(se), double(member)});
    std::lock_guard lk(m_Lock);
    // An index past the end reads as 0.0 and still returns true, so the result does not tell a
    // caller that the event is missing.
    value = se < scanEvents.size() ? scanEvents[se].GetValue(member) : 0.0;
    return true;
}

bool CFakeMSIOHelper::SetScanEventValue(uint32_t se, MSIOSEDataMember member, double value) {
    call("SetScanEventValue", {double(se), double(member), value});
    std::lock_guard lk(m_Lock);
    // A write past the end is dropped yet reported as done; the vector never grows here.
    if (se < scanEvents.size()) scanEvents[se].SetValue(member, value);
    return true;
}

bool CFakeMSIOHelper::GetControlBlockValue(uint32_t cb, MSIOCBDataMember member, double& value) {
    call("GetControlBlockValue", {double(cb), double(member)});
    std::lock_guard lk(m_Lock);
    value = cb < controlBlocks.size() ? controlBlocks[cb].GetValue(member) : 0.0;
    return true;
}

bool CFakeMSIOHelper::SetControlBlockValue(uint32_t cb, MSIOCBDataMember member, double value) {
    call("SetControlBlockValue", {double(cb), double(member), value});
    std::lock_guard lk(m_Lock);
    // Writing the acquisition mode of block 0 has a side effect: holdsLocked() reads it, so
    // setting MSIO_ACQU_ACQUISITION counts as a host run from the next call on. With refusal
    // switched on, setting the mode back through this method is then refused too.
    if (cb < controlBlocks.size()) controlBlocks[cb].SetValue(member, value);
    return true;
}

uint32_t CFakeMSIOHelper::GetCurrentUploadTransferSpeed() {
    call("GetCurrentUploadTransferSpeed");
    std::lock_guard lk(m_Lock);
    return transferSpeed;
}

bool CFakeMSIOHelper::GetInstrumentIdentifiedFlag() {
    call("GetInstrumentIdentifiedFlag");
    std::lock_guard lk(m_Lock);
    return identified;
}

bool CFakeMSIOHelper::GetAcquisitionFilename(std::string& name) {
    call("GetAcquisitionFilename");
    std::lock_guard lk(m_Lock);
    // A raw output file takes precedence over the stored name. If neither is there, the method
    // returns false and leaves name untouched.
    if (!rawOutputFile.empty()) {
        name = rawOutputFile;
        return true;
    }
    if (!hasAcquisitionFilename) return false;
    name = acquisitionFilename;
    return true;
}

bool CFakeMSIOHelper::SetAcquisitionFilename(const std::string& name) {
    call("SetAcquisitionFilename", {}, name);
    std::lock_guard lk(m_Lock);
    // While a raw output file is set the new name is discarded, though the call succeeds and is
    // logged with that name.
    if (!rawOutputFile.empty()) return true;
    acquisitionFilename = name;
    // A separate flag is needed because an empty name may be set as well, and it must then read
    // back as present.
    hasAcquisitionFilename = true;
    return true;
}

void CFakeMSIOHelper::UpdateCalibration() { call("UpdateCalibration"); }
void CFakeMSIOHelper::UpdateScanSpeedCompensation() { call("UpdateScanSpeedCompensation"); }

bool CFakeMSIOHelper::GetSingleStepUpload() {
    call("GetSingleStepUpload");
    std::lock_guard lk(m_Lock);
    return singleStepUpload;
}

void CFakeMSIOHelper::SetSingleStepUpload(bool on) {
    call("SetSingleStepUpload", {double(on)});
    std::lock_guard lk(m_Lock);
    singleStepUpload = on;
}

bool CFakeMSIOHelper::GetSingleStepDownload() {
    call("GetSingleStepDownload");
    std::lock_guard lk(m_Lock);
    return singleStepDownload;
}

void CFakeMSIOHelper::SetSingleStepDownload(bool on) {
    call("SetSingleStepDownload", {double(on)});
    std::lock_guard lk(m_Lock);
    singleStepDownload = on;
}

void CFakeMSIOHelper::HardwareResetRequest() { call("HardwareResetRequest"); }

double CFakeMSIOHelper::GetGCInletConfig() {
    call("GetGCInletConfig");
    std::lock_guard lk(m_Lock);
    return gcInletConfig;
}

void CFakeMSIOHelper::SetGCInletConfig(double value) {
    call("SetGCInletConfig", {value});
    std::lock_guard lk(m_Lock);
    gcInletConfig = value;
}

bool CFakeMSIOHelper::GetControlBlockName(uint32_t cb, std::string& name) {
    call("GetControlBlockName", {double(cb)});
    std::lock_guard lk(m_Lock);
    // Unlike the value getters, the name and whole-object getters report a bad index with false
    // and do not write to their output.
    if (cb >= controlBlocks.size()) return false;
    name = controlBlocks[cb].GetName();
    return true;
}

bool CFakeMSIOHelper::SetControlBlockName(uint32_t cb, const std::string& name) {
    call("SetControlBlockName", {double(cb)}, name);
    std::lock_guard lk(m_Lock);
    if (cb < controlBlocks.size()) controlBlocks[cb].SetName(name);
    return true;
}

bool CFakeMSIOHelper::GetScanEventName(uint32_t se, std::string& name) {
    call("GetScanEventName", {double(se)});
    std::lock_guard lk(m_Lock);
    if (se >= scanEvents.size()) return false;
    name = scanEvents[se].GetName();
    return true;
}

bool CFakeMSIOHelper::SetScanEventName(uint32_t se, const std::string& name) {
    call("SetScanEventName", {double(se)}, name);
    std::lock_guard lk(m_Lock);
    if (se < scanEvents.size()) scanEvents[se].SetName(name);
    return true;
}

// The limits are inclusive: with a calibration of 50 to 1000, an event from 50 to 1000 is valid
// and one from 45 to 1000 is not. lo and hi receive the calibrated range even when the answer is
// false, and are zero only when there is no calibration or the range itself is zero.
bool CFakeMSIOHelper::CheckCalibrationIsValidForSE(uint32_t se, double& lo, double& hi) {
    call("CheckCalibrationIsValidForSE", {double(se)});
    std::lock_guard lk(m_Lock);
    lo = hi = 0;
    if (!hasCalibration) return false;
    lo = calMin;
    hi = calMax;
    if (se >= scanEvents.size()) return false;
    return scanEvents[se].GetValue(SELoMass) >= calMin && scanEvents[se].GetValue(SEHiMass) <= calMax;
}

bool CFakeMSIOHelper::GetControlBlock(uint32_t cb, CMSIOControlBlock& block) {
    call("GetControlBlock", {double(cb)});
    std::lock_guard lk(m_Lock);
    if (cb >= controlBlocks.size()) return false;
    block = controlBlocks[cb];
    return true;
}

bool CFakeMSIOHelper::GetScanEvent(uint32_t se, CMSIOScanEvent& event) {
    call("GetScanEvent", {double(se)});
    std::lock_guard lk(m_Lock);
    if (se >= scanEvents.size()) return false;
    event = scanEvents[se];
    return true;
}

// Folds a failed call into "nothing queued". Callers that need to tell the two apart use
// FetchNextUploadDirtyScanEvent, which lets the ComError through.
bool CFakeMSIOHelper::GetNextUploadDirtyScanEvent(uint32_t& se, CMSIOScanEvent& event) {
    try {
        return FetchNextUploadDirtyScanEvent(se, event);
    } catch (const zx::com::ComError&) {
        return false;
    }
}

bool CFakeMSIOHelper::FetchNextUploadDirtyScanEvent(uint32_t& se, CMSIOScanEvent& event) {
    // Logged and scripted under the name without "Fetch", so both variants share one entry. A
    // failure throws before the queue is touched, and the upload remains for the next call.
    call("GetNextUploadDirtyScanEvent");
    std::lock_guard lk(m_Lock);
    if (uploads.empty()) return false;
    se = uploads.front().first;
    event = uploads.front().second;
    uploads.pop_front();
    return true;
}

bool CFakeMSIOHelper::ImportTuneFile(const std::string& path, bool saveCurrentTune) {
    call("ImportTuneFile", {double(saveCurrentTune)}, path);
    std::lock_guard lk(m_Lock);
    // The title follows the file only when the import succeeds; the two copy operations further
    // down leave it alone.
    if (importResult) title = zx::mapPath(path) + " - Velorin";
    return importResult;
}

bool CFakeMSIOHelper::ExportTuneFile(const std::string& path) {
    call("ExportTuneFile", {}, path);
    std::lock_guard lk(m_Lock);
    if (exportResult) title = zx::mapPath(path) + " - Velorin";
    return exportResult;
}

bool CFakeMSIOHelper::ExportTuneCopy(const std::string& path) {
    call("ExportTuneCopy", {}, path);
    std::lock_guard lk(m_Lock);
    return exportCopyResult;
}

bool CFakeMSIOHelper::ImportTuneCopy(const std::string& path) {
    call("ImportTuneCopy", {}, path);
    std::lock_guard lk(m_Lock);
    return importCopyResult;
}

void CFakeMSIOHelper::LockInstMethod() { call("LockInstMethod"); }
void CFakeMSIOHelper::UnLockInstMethod() { call("UnLockInstMethod"); }

void CFakeMSIOHelper::ApplyTuneMasses(uint32_t n, uint32_t current) {
    call("ApplyTuneMasses", {double(n), double(current)});
}

void CFakeMSIOHelper::RestoreDefaultMethod() { call("RestoreDefaultMethod"); }
void CFakeMSIOHelper::DetectorTuningMethodReset() { call("DetectorTuningMethodReset"); }

void CFakeMSIOHelper::AutoTuneMethodReset(double loMass, double hiMass, double probeTemp, double detectorVoltage,
                                          bool lowMassOption, double pressuriseTime, double injectionTime) {
    // Logged in parameter order with the flag as 0 or 1, so lowMassOption is the fifth of the
    // seven numbers.
    call("AutoTuneMethodReset",
         {loMass, hiMass, probeTemp, detectorVoltage, double(lowMassOption), pressuriseTime, injectionTime});
}

std::string CFakeMSIOHelper::GetTuneReport() {
    call("GetTuneReport");
    std::lock_guard lk(m_Lock);
    return tuneReport;
}

void CFakeMSIOHelper::SetTuneReport(const std::string& report) {
    call("SetTuneReport", {}, report);
    std::lock_guard lk(m_Lock);
    tuneReport = report;
}

int32_t CFakeMSIOHelper::GetInstrumentTypeID() {
    call("GetInstrumentTypeID");
    std::lock_guard lk(m_Lock);
    return instrumentTypeID;
}

bool CFakeMSIOHelper::GetDiskRawFileName(std::string& name) {
    call("GetDiskRawFileName");
    std::lock_guard lk(m_Lock);
    name = diskRawFileName;
    return true;
}

double CFakeMSIOHelper::GetValueMax(MSIOCBDataMember member) {
    call("GetValueMax", {double(member)});
    // The limit comes from the control block class and not from this object's fields, so no lock
    // is taken after the call.
    return CMSIOControlBlock::GetMax(member);
}

double CFakeMSIOHelper::GetValueMin(MSIOCBDataMember member) {
    call("GetValueMin", {double(member)});
    return CMSIOControlBlock::GetMin(member);
}

void CFakeMSIOHelper::UpdateGainEqualisation() { call("UpdateGainEqualisation"); }
void CFakeMSIOHelper::OnUIReady(bool ready) { call("OnUIReady", {double(ready)}); }

bool CFakeMSIOHelper::HostHoldsInstrument() {
    call("HostHoldsInstrument");
    std::lock_guard lk(m_Lock);
    return holdsLocked();
}

std::string CFakeMSIOHelper::HostHolder() {
    call("HostHolder");
    std::lock_guard lk(m_Lock);
    // The holder's name is given out only while the instrument is held, so a name left in
    // hostHolder does not show afterwards.
    return holdsLocked() ? hostHolder : std::string();
}

// The caller must already hold m_Lock, as enter() does. Either the explicit flag or an acquisition
// mode in control block 0 counts as a host run, and the empty check protects the index.
bool CFakeMSIOHelper::holdsLocked() const {
    return hostHolds ||
           (!controlBlocks.empty() && int(controlBlocks[0].GetValue(MCBAcquMode)) == MSIO_ACQU_ACQUISITION);
}
bool CFakeMSIOHelper::CanTuneExit() {
    // A server that fails or stays silent must not keep the program from closing, so any failure
    // answers true and nothing is thrown.
    if (FAILED(enter("CanTuneExit"))) return true;
    std::lock_guard lk(m_Lock);
    return canTuneExit;
}
