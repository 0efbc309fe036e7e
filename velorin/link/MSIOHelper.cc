// Until the connection is built the link holds none: every operation
// answers as it does without a connection.
#include "velorin/link/MSIOHelper.h"

#include "instlink/SharedSettings.h"
#include "platform/com/comerror.h"

namespace {

[[noreturn]] void notConnected() { throw zx::com::ComError(RPC_E_DISCONNECTED); }

}  // namespace

CMSIOHelper::CMSIOHelper() = default;
CMSIOHelper::~CMSIOHelper() = default;

bool CMSIOHelper::Connect() { return false; }
void CMSIOHelper::Disconnect() {}
bool CMSIOHelper::IsConnected() const { return false; }

void CMSIOHelper::SetSingleStepMode(bool on) { ::SetSingleStepMode(on ? TRUE : FALSE); }
bool CMSIOHelper::GetSingleStepMode() { return ::GetSingleStepMode(); }

bool CMSIOHelper::GetModifiedFlag() { notConnected(); }
void CMSIOHelper::SetModifiedFlag(bool) { notConnected(); }
void CMSIOHelper::SetStopUploads() { notConnected(); }
bool CMSIOHelper::GetScanEventValue(uint32_t, MSIOSEDataMember, double&) { notConnected(); }
bool CMSIOHelper::SetScanEventValue(uint32_t, MSIOSEDataMember, double) { notConnected(); }
bool CMSIOHelper::GetControlBlockValue(uint32_t, MSIOCBDataMember, double&) { notConnected(); }
bool CMSIOHelper::SetControlBlockValue(uint32_t, MSIOCBDataMember, double) { notConnected(); }
uint32_t CMSIOHelper::GetCurrentUploadTransferSpeed() { notConnected(); }
bool CMSIOHelper::GetInstrumentIdentifiedFlag() { notConnected(); }
bool CMSIOHelper::GetAcquisitionFilename(std::string&) { notConnected(); }
bool CMSIOHelper::SetAcquisitionFilename(const std::string&) { notConnected(); }
void CMSIOHelper::UpdateCalibration() { notConnected(); }
void CMSIOHelper::UpdateScanSpeedCompensation() { notConnected(); }
bool CMSIOHelper::GetSingleStepUpload() { notConnected(); }
void CMSIOHelper::SetSingleStepUpload(bool) { notConnected(); }
bool CMSIOHelper::GetSingleStepDownload() { notConnected(); }
void CMSIOHelper::SetSingleStepDownload(bool) { notConnected(); }
void CMSIOHelper::HardwareResetRequest() { notConnected(); }
double CMSIOHelper::GetGCInletConfig() { notConnected(); }
void CMSIOHelper::SetGCInletConfig(double) { notConnected(); }
bool CMSIOHelper::GetControlBlockName(uint32_t, std::string&) { notConnected(); }
bool CMSIOHelper::SetControlBlockName(uint32_t, const std::string&) { notConnected(); }
bool CMSIOHelper::GetScanEventName(uint32_t, std::string&) { notConnected(); }
bool CMSIOHelper::SetScanEventName(uint32_t, const std::string&) { notConnected(); }
bool CMSIOHelper::CheckCalibrationIsValidForSE(uint32_t, double&, double&) { notConnected(); }
bool CMSIOHelper::GetControlBlock(uint32_t, CMSIOControlBlock&) { notConnected(); }
bool CMSIOHelper::GetScanEvent(uint32_t, CMSIOScanEvent&) { notConnected(); }
bool CMSIOHelper::GetNextUploadDirtyScanEvent(uint32_t&, CMSIOScanEvent&) { return false; }
bool CMSIOHelper::ImportTuneFile(const std::string&, bool) { notConnected(); }
void CMSIOHelper::ExportTuneFile(const std::string&) { notConnected(); }
void CMSIOHelper::LockInstMethod() { notConnected(); }
void CMSIOHelper::UnLockInstMethod() { notConnected(); }
void CMSIOHelper::ApplyTuneMasses(uint32_t, uint32_t) { notConnected(); }
void CMSIOHelper::RestoreDefaultMethod() { notConnected(); }
void CMSIOHelper::DetectorTuningMethodReset() { notConnected(); }
void CMSIOHelper::AutoTuneMethodReset(double, double, double, double, bool, double, double) { notConnected(); }
std::string CMSIOHelper::GetTuneReport() { notConnected(); }
void CMSIOHelper::SetTuneReport(const std::string&) { notConnected(); }
int32_t CMSIOHelper::GetInstrumentTypeID() { notConnected(); }
bool CMSIOHelper::GetDiskRawFileName(std::string&) { notConnected(); }
double CMSIOHelper::GetValueMax(MSIOCBDataMember) { notConnected(); }
double CMSIOHelper::GetValueMin(MSIOCBDataMember) { notConnected(); }
void CMSIOHelper::UpdateGainEqualisation() { notConnected(); }
void CMSIOHelper::OnUIReady(bool) { notConnected(); }
bool CMSIOHelper::CanTuneExit() { return true; }
