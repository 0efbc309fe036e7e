#include "velorin/link/MSIOHelper.h"

#include <optional>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/bus/marshal.h"
#include "platform/com/bstr.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "velorin/link/FrameRegistry.h"
#include "velorin/link/ServerEventSink.h"
#include "velorin/link/TuneProxyClient.h"

using namespace zx::com;
using acqhost::IDualTuneProxy;

namespace {

constexpr const char* kCaption = "Velorin";
constexpr const char* kTitleSuffix = " - Velorin";

[[noreturn]] void notConnected() { throw ComError(RPC_E_DISCONNECTED); }

VARIANT_BOOL vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// A new stream over memory for a record the server writes.
ComPtr<zx::IStream> newStream() {
    ComPtr<zx::IStream> s;
    checkResult(CreateStreamOnHGlobal(nullptr, TRUE, s.put()));
    return s;
}

// The title names the file as this machine does (a path built the Windows
// way, "...\methods\default.tune", shows with this machine's separators).
void retitle(const std::string& path) {
    velorin::SetFrameTitle(velorin::kMainFrameClass, zx::mapPath(path) + kTitleSuffix);
}

}  // namespace

CMSIOHelper::CMSIOHelper() : m_pSink(new CServerEventSink(this)) {}

CMSIOHelper::~CMSIOHelper() {
    if (IsConnected()) Disconnect();
    m_pSink->Detach();  // events still queued for it do nothing now
    m_pSink->Release();
}

// ---- connection ------------------------------------------------------------------------

bool CMSIOHelper::Connect() {
    {
        std::lock_guard lock(m_Lock);
        m_ConnectThread = std::this_thread::get_id();
    }
    zx::IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
        zx::prompt::messageBox("CreateStreamOnHGlobal failed", kCaption, zx::prompt::MB_OK);
        return false;
    }
    {
        std::lock_guard lock(m_Lock);
        if (m_pMarshalStream) m_pMarshalStream->Release();
        m_pMarshalStream = stream;
    }
    // The server answers the dual interface through the bus's proxy.
    zx::bus::installActivator();
    velorin::registerTuneProxyClient();
    ComPtr<IDualTuneProxy> server;
    if (FAILED(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_ALL, acqhost::kIidTuneProxyDual,
                              server.putVoid())) ||
        !server)
        return false;
    {
        std::lock_guard lock(m_Lock);
        m_pServer = server;
    }
    const bool advised = m_pSink->Advise(server.get());
    HRESULT marshalled;
    {
        std::lock_guard lock(m_Lock);
        marshalled = CoMarshalInterface(m_pMarshalStream, acqhost::kIidTuneProxyDual, server.get(), MSHCTX_INPROC,
                                        nullptr, MSHLFLAGS_TABLEWEAK);
    }
    if (SUCCEEDED(marshalled)) OnUIReady(true);  // its error reaches the caller
    return marshalled == S_OK && advised;
}

void CMSIOHelper::Disconnect() {
    // Each step is taken whatever the one before did: the server may be gone.
    try {
        OnUIReady(false);
    } catch (const ComError&) {
    }
    m_pSink->Unadvise();
    ComPtr<IDualTuneProxy> server;
    zx::IStream* stream = nullptr;
    {
        std::lock_guard lock(m_Lock);
        stream = std::exchange(m_pMarshalStream, nullptr);
        if (stream) {
            // The record points at the object without holding it: it goes
            // before the object does.
            stream->Seek(0, zx::STREAM_SEEK_SET, nullptr);
            CoReleaseMarshalData(stream);
        }
        server = std::move(m_pServer);
        m_pServer = nullptr;
    }
    server.reset();
    if (stream) stream->Release();
}

bool CMSIOHelper::Reconnect() {
    if (IsConnected()) {
        // A server that is slow to answer is not a lost one: the connection
        // (and the calls the jobs make on it meanwhile) goes only when its
        // server has gone.
        try {
            zx::bus::CallTimeoutScope probe(kReconnectProbeMs);
            GetInstrumentIdentifiedFlag();
            return true;  // it answers again
        } catch (const ComError& e) {
            if (e.Error() == RPC_E_TIMEOUT) return false;  // busy: kept, asked again later
            if (e.Error() != RPC_E_DISCONNECTED) return true;  // it answered, with an error of its own
        }
    }
    CLSID clsid{};
    if (FAILED(clsidFromProgId(acqhost::kProgIdTuneProxy, &clsid)) || !zx::bus::isServed(clsid)) return false;
    if (IsConnected()) Disconnect();
    try {
        return Connect();
    } catch (const ComError&) {
        return false;  // the new server went again before it answered
    }
}

bool CMSIOHelper::IsConnected() const {
    std::lock_guard lock(m_Lock);
    return bool(m_pServer);
}

ComPtr<IDualTuneProxy> CMSIOHelper::GetTuneProxy() {
    std::lock_guard lock(m_Lock);
    if (!m_pMarshalStream || !m_pServer) notConnected();
    m_pMarshalStream->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    ComPtr<IDualTuneProxy> proxy;
    if (FAILED(CoUnmarshalInterface(m_pMarshalStream, acqhost::kIidTuneProxyDual, proxy.putVoid())) || !proxy)
        notConnected();
    return proxy;
}

template <class F>
void CMSIOHelper::Call(F&& call) {
    std::optional<zx::bus::CallTimeoutScope> deadline;
    {
        std::lock_guard lock(m_Lock);
        if (std::this_thread::get_id() != m_ConnectThread) deadline.emplace(kJobCallTimeoutMs);
    }
    ComPtr<IDualTuneProxy> proxy = GetTuneProxy();
    clearErrorInfo();
    const HRESULT hr = call(proxy.get());
    proxy.reset();  // released when the call is done, failed or not
    checkResult(hr);
}

template <class F>
bool CMSIOHelper::CallForText(std::string& text, F&& call) {
    Bstr answer;
    Call([&](IDualTuneProxy* p) { return call(p, answer.put()); });
    if (!answer.get()) return false;
    text = answer.utf8();
    return true;
}

template <class Record, class F>
bool CMSIOHelper::Transfer(Record& record, F&& call) {
    ComPtr<zx::IStream> stream = newStream();
    VARIANT_BOOL ok = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return call(p, stream.get(), &ok); });
    if (!ok) return false;
    // A stream that holds no record is the call's failure, never a record
    // of zeros.
    if (!record.OnConvert(stream.get()))
        throw ComError(E_FAIL, ErrorInfo{acqhost::kIidTuneProxyDual, kCaption,
                                          "The record the server sent could not be read."});
    return true;
}

void CMSIOHelper::ShowBox(const std::string& text) {
    zx::msg::MessageTarget* window = GetMainWindow();
    auto show = [text] { zx::prompt::messageBox(text, kCaption, zx::prompt::MB_OK); };
    if (!window || !zx::msg::isTarget(window)) show();
    else zx::msg::callOnThread(window->ownerThreadId(), show);
}

// ---- local state -----------------------------------------------------------------------

void CMSIOHelper::SetSingleStepMode(bool on) { ::SetSingleStepMode(on ? TRUE : FALSE); }
bool CMSIOHelper::GetSingleStepMode() { return ::GetSingleStepMode(); }

// ---- server operations -------------------------------------------------------------------

bool CMSIOHelper::GetModifiedFlag() {
    VARIANT_BOOL v = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->get_ModifiedFlag(&v); });
    return v != 0;
}
void CMSIOHelper::SetModifiedFlag(bool modified) {
    Call([&](IDualTuneProxy* p) { return p->put_ModifiedFlag(vb(modified)); });
}
void CMSIOHelper::SetStopUploads() {
    Call([](IDualTuneProxy* p) { return p->SetStopUploads(); });
}
bool CMSIOHelper::GetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double& value) {
    Call([&](IDualTuneProxy* p) { return p->get_ScanEventValue(scanEvent, member, &value); });
    return true;
}
bool CMSIOHelper::SetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double value) {
    Call([&](IDualTuneProxy* p) { return p->put_ScanEventValue(scanEvent, member, value); });
    return true;
}
bool CMSIOHelper::GetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double& value) {
    Call([&](IDualTuneProxy* p) { return p->get_ControlBlockValue(controlBlock, member, &value); });
    return true;
}
bool CMSIOHelper::SetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double value) {
    Call([&](IDualTuneProxy* p) { return p->put_ControlBlockValue(controlBlock, member, value); });
    return true;
}
uint32_t CMSIOHelper::GetCurrentUploadTransferSpeed() {
    ULONG v = 0;
    Call([&](IDualTuneProxy* p) { return p->get_CurrentUploadTransferSpeed(&v); });
    return v;
}
bool CMSIOHelper::GetInstrumentIdentifiedFlag() {
    VARIANT_BOOL v = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->get_InstrumentIdentifiedFlag(&v); });
    return v != 0;
}
bool CMSIOHelper::GetAcquisitionFilename(std::string& name) {
    return CallForText(name, [](IDualTuneProxy* p, BSTR* out) { return p->get_AcquisitionFilename(out); });
}
bool CMSIOHelper::SetAcquisitionFilename(const std::string& name) {
    Bstr text(name);
    Call([&](IDualTuneProxy* p) { return p->put_AcquisitionFilename(text.get()); });
    return true;
}
void CMSIOHelper::UpdateCalibration() {
    Call([](IDualTuneProxy* p) { return p->UpdateCalibration(); });
}
void CMSIOHelper::UpdateScanSpeedCompensation() {
    Call([](IDualTuneProxy* p) { return p->UpdateScanSpeedCompensation(); });
}
bool CMSIOHelper::GetSingleStepUpload() {
    VARIANT_BOOL v = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->get_SingleStepUpload(&v); });
    return v != 0;
}
void CMSIOHelper::SetSingleStepUpload(bool on) {
    Call([&](IDualTuneProxy* p) { return p->put_SingleStepUpload(vb(on)); });
}
bool CMSIOHelper::GetSingleStepDownload() {
    VARIANT_BOOL v = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->get_SingleStepDownload(&v); });
    return v != 0;
}
void CMSIOHelper::SetSingleStepDownload(bool on) {
    Call([&](IDualTuneProxy* p) { return p->put_SingleStepDownload(vb(on)); });
}
void CMSIOHelper::HardwareResetRequest() {
    Call([](IDualTuneProxy* p) { return p->HardwareResetRequest(); });
}
double CMSIOHelper::GetGCInletConfig() {
    double v = 0;
    Call([&](IDualTuneProxy* p) { return p->get_GCInletConfig(&v); });
    return v;
}
void CMSIOHelper::SetGCInletConfig(double value) {
    Call([&](IDualTuneProxy* p) { return p->put_GCInletConfig(value); });
}
bool CMSIOHelper::GetControlBlockName(uint32_t controlBlock, std::string& name) {
    return CallForText(name, [&](IDualTuneProxy* p, BSTR* out) { return p->get_ControlBlockName(controlBlock, out); });
}
bool CMSIOHelper::SetControlBlockName(uint32_t controlBlock, const std::string& name) {
    Bstr text(name);
    Call([&](IDualTuneProxy* p) { return p->put_ControlBlockName(controlBlock, text.get()); });
    return true;
}
bool CMSIOHelper::GetScanEventName(uint32_t scanEvent, std::string& name) {
    return CallForText(name, [&](IDualTuneProxy* p, BSTR* out) { return p->get_ScanEventName(scanEvent, out); });
}
bool CMSIOHelper::SetScanEventName(uint32_t scanEvent, const std::string& name) {
    Bstr text(name);
    Call([&](IDualTuneProxy* p) { return p->put_ScanEventName(scanEvent, text.get()); });
    return true;
}
bool CMSIOHelper::CheckCalibrationIsValidForSE(uint32_t scanEvent, double& calMin, double& calMax) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->CheckCalibrationIsValidForSE(scanEvent, &calMin, &calMax, &ok); });
    return ok != 0;
}
bool CMSIOHelper::GetControlBlock(uint32_t controlBlock, CMSIOControlBlock& block) {
    return Transfer(block, [&](IDualTuneProxy* p, IUnknown* s, VARIANT_BOOL* ok) {
        return p->GetControlBlock(controlBlock, s, ok);
    });
}
bool CMSIOHelper::GetScanEvent(uint32_t scanEvent, CMSIOScanEvent& event) {
    return Transfer(event, [&](IDualTuneProxy* p, IUnknown* s, VARIANT_BOOL* ok) {
        return p->GetScanEvent(scanEvent, s, ok);
    });
}
bool CMSIOHelper::FetchNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) {
    LONG index = static_cast<LONG>(scanEvent);
    const bool got = Transfer(event, [&](IDualTuneProxy* p, IUnknown* s, VARIANT_BOOL* ok) {
        return p->GetNextUploadDirtyScanEvent(&index, s, ok);
    });
    scanEvent = index < 0 ? 0u : static_cast<uint32_t>(index);
    return got;
}
std::string CMSIOHelper::UploadFailureText(const ComError& e) {
    return zx::cformat("CMSIOHelper::GetNextUploadDirtyScanEvent() failed.%s\n%08x\n", e.ErrorMessage().c_str(),
                       static_cast<unsigned>(e.Error()));
}
bool CMSIOHelper::GetNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) {
    try {
        return FetchNextUploadDirtyScanEvent(scanEvent, event);
    } catch (const ComError& e) {
        ShowBox(UploadFailureText(e));
        return false;
    } catch (...) {
        return false;
    }
}
bool CMSIOHelper::ImportTuneFile(const std::string& path, bool saveCurrentTune) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->ImportTuneFile(text.get(), vb(saveCurrentTune), &ok); });
    if (ok) retitle(path);
    return ok != 0;
}
void CMSIOHelper::ExportTuneFile(const std::string& path) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;  // not consulted
    Call([&](IDualTuneProxy* p) { return p->ExportTuneFile(text.get(), &ok); });
    retitle(path);
}
bool CMSIOHelper::ExportTuneCopy(const std::string& path) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->ExportTuneFile(text.get(), &ok); });
    return ok != 0;
}
bool CMSIOHelper::ImportTuneCopy(const std::string& path) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->ImportTuneFile(text.get(), VARIANT_FALSE, &ok); });
    return ok != 0;
}
void CMSIOHelper::LockInstMethod() {
    Call([](IDualTuneProxy* p) { return p->LockInstMethod(); });
}
void CMSIOHelper::UnLockInstMethod() {
    Call([](IDualTuneProxy* p) { return p->UnLockInstMethod(); });
}
void CMSIOHelper::ApplyTuneMasses(uint32_t numTuneMasses, uint32_t currentControlBlock) {
    Call([&](IDualTuneProxy* p) { return p->ApplyTuneMasses(numTuneMasses, currentControlBlock); });
}
void CMSIOHelper::RestoreDefaultMethod() {
    Call([](IDualTuneProxy* p) { return p->RestoreDefaultMethod(); });
}
void CMSIOHelper::DetectorTuningMethodReset() {
    Call([](IDualTuneProxy* p) { return p->DetectorTuningMethodReset(); });
}
void CMSIOHelper::AutoTuneMethodReset(double loMass, double hiMass, double probeTemp, double detectorVoltage,
                                      bool lowMassOption, double pressuriseTime, double injectionTime) {
    Call([&](IDualTuneProxy* p) {
        return p->AutoTuneMethodReset(loMass, hiMass, probeTemp, detectorVoltage, vb(lowMassOption), pressuriseTime,
                                      injectionTime);
    });
}
std::string CMSIOHelper::GetTuneReport() {
    std::string text;
    CallForText(text, [](IDualTuneProxy* p, BSTR* out) { return p->get_TuneReport(out); });
    return text;
}
void CMSIOHelper::SetTuneReport(const std::string& report) {
    Bstr text(report);
    Call([&](IDualTuneProxy* p) { return p->put_TuneReport(text.get()); });
}
int32_t CMSIOHelper::GetInstrumentTypeID() {
    LONG v = -1;
    Call([&](IDualTuneProxy* p) { return p->get_InstrumentTypeID(&v); });
    return v;
}
bool CMSIOHelper::GetDiskRawFileName(std::string& name) {
    std::string text;
    CallForText(text, [](IDualTuneProxy* p, BSTR* out) { return p->get_DiskRawFileName(out); });
    name = text;
    return true;
}
double CMSIOHelper::GetValueMax(MSIOCBDataMember member) {
    double v = 0;
    Call([&](IDualTuneProxy* p) { return p->get_ValueMax(member, &v); });
    return v;
}
double CMSIOHelper::GetValueMin(MSIOCBDataMember member) {
    double v = 0;
    Call([&](IDualTuneProxy* p) { return p->get_ValueMin(member, &v); });
    return v;
}
void CMSIOHelper::UpdateGainEqualisation() {
    Call([](IDualTuneProxy* p) { return p->UpdateGainEqualisation(); });
}
void CMSIOHelper::OnUIReady(bool ready) {
    Call([&](IDualTuneProxy* p) { return p->OnUIReady(vb(ready)); });
}
bool CMSIOHelper::CanTuneExit() {
    try {
        VARIANT_BOOL v = VARIANT_FALSE;
        Call([&](IDualTuneProxy* p) { return p->CanTuneExit(&v); });
        return v == -1;  // exactly VARIANT_TRUE
    } catch (...) {
        return true;
    }
}
