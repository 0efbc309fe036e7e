#include "acqhost/objects/TuneProxy.h"

#include <type_traits>

#include "acqhost/engine/VelorinMethod.h"
#include "acqhost/objects/FileCalls.h"
#include "acqhost/objects/ObjectCount.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/storage/storage.h"

using namespace zx::com;

namespace acqhost {
namespace {

VARIANT_BOOL vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// The tune report text: the tune program's own, kept for the process.
std::mutex gReportLock;
std::string gTuneReport;

constexpr DispMember kMembers[] = {
    boolPropertyGet<&IDualTuneProxy::get_ModifiedFlag>(kTmModifiedFlag, "ModifiedFlag"),
    propertyPut<&IDualTuneProxy::put_ModifiedFlag>(kTmModifiedFlag, "ModifiedFlag"),
    method<&IDualTuneProxy::SetStopUploads>(kTmSetStopUploads, "SetStopUploads"),
    propertyGet<&IDualTuneProxy::get_ScanEventValue>(kTmScanEventValue, "ScanEventValue"),
    propertyPut<&IDualTuneProxy::put_ScanEventValue>(kTmScanEventValue, "ScanEventValue"),
    propertyGet<&IDualTuneProxy::get_ControlBlockValue>(kTmControlBlockValue, "ControlBlockValue"),
    propertyPut<&IDualTuneProxy::put_ControlBlockValue>(kTmControlBlockValue, "ControlBlockValue"),
    propertyGet<&IDualTuneProxy::get_CurrentUploadTransferSpeed>(kTmCurrentUploadTransferSpeed, "CurrentUploadTransferSpeed"),
    boolPropertyGet<&IDualTuneProxy::get_InstrumentIdentifiedFlag>(kTmInstrumentIdentifiedFlag, "InstrumentIdentifiedFlag"),
    propertyGet<&IDualTuneProxy::get_AcquisitionFilename>(kTmAcquisitionFilename, "AcquisitionFilename"),
    propertyPut<&IDualTuneProxy::put_AcquisitionFilename>(kTmAcquisitionFilename, "AcquisitionFilename"),
    method<&IDualTuneProxy::UpdateCalibration>(kTmUpdateCalibration, "UpdateCalibration"),
    method<&IDualTuneProxy::UpdateScanSpeedCompensation>(kTmUpdateScanSpeedCompensation, "UpdateScanSpeedCompensation"),
    boolPropertyGet<&IDualTuneProxy::get_SingleStepMode>(kTmSingleStepMode, "SingleStepMode"),
    propertyPut<&IDualTuneProxy::put_SingleStepMode>(kTmSingleStepMode, "SingleStepMode"),
    boolPropertyGet<&IDualTuneProxy::get_SingleStepUpload>(kTmSingleStepUpload, "SingleStepUpload"),
    propertyPut<&IDualTuneProxy::put_SingleStepUpload>(kTmSingleStepUpload, "SingleStepUpload"),
    boolPropertyGet<&IDualTuneProxy::get_SingleStepDownload>(kTmSingleStepDownload, "SingleStepDownload"),
    propertyPut<&IDualTuneProxy::put_SingleStepDownload>(kTmSingleStepDownload, "SingleStepDownload"),
    method<&IDualTuneProxy::HardwareResetRequest>(kTmHardwareResetRequest, "HardwareResetRequest"),
    propertyGet<&IDualTuneProxy::get_GCInletConfig>(kTmGCInletConfig, "GCInletConfig"),
    propertyPut<&IDualTuneProxy::put_GCInletConfig>(kTmGCInletConfig, "GCInletConfig"),
    propertyGet<&IDualTuneProxy::get_ControlBlockName>(kTmControlBlockName, "ControlBlockName"),
    propertyPut<&IDualTuneProxy::put_ControlBlockName>(kTmControlBlockName, "ControlBlockName"),
    propertyGet<&IDualTuneProxy::get_ScanEventName>(kTmScanEventName, "ScanEventName"),
    propertyPut<&IDualTuneProxy::put_ScanEventName>(kTmScanEventName, "ScanEventName"),
    boolMethod<&IDualTuneProxy::CheckCalibrationIsValidForSE>(kTmCheckCalibrationIsValidForSE, "CheckCalibrationIsValidForSE"),
    boolMethod<&IDualTuneProxy::GetControlBlock>(kTmGetControlBlock, "GetControlBlock"),
    boolMethod<&IDualTuneProxy::GetScanEvent>(kTmGetScanEvent, "GetScanEvent"),
    boolMethod<&IDualTuneProxy::GetNextUploadDirtyScanEvent>(kTmGetNextUploadDirtyScanEvent, "GetNextUploadDirtyScanEvent"),
    boolMethod<&IDualTuneProxy::ImportTuneFile>(kTmImportTuneFile, "ImportTuneFile"),
    boolMethod<&IDualTuneProxy::ExportTuneFile>(kTmExportTuneFile, "ExportTuneFile"),
    method<&IDualTuneProxy::LockInstMethod>(kTmLockInstMethod, "LockInstMethod"),
    method<&IDualTuneProxy::UnLockInstMethod>(kTmUnLockInstMethod, "UnLockInstMethod"),
    method<&IDualTuneProxy::ApplyTuneMasses>(kTmApplyTuneMasses, "ApplyTuneMasses"),
    method<&IDualTuneProxy::RestoreDefaultMethod>(kTmRestoreDefaultMethod, "RestoreDefaultMethod"),
    method<&IDualTuneProxy::DetectorTuningMethodReset>(kTmDetectorTuningMethodReset, "DetectorTuningMethodReset"),
    method<&IDualTuneProxy::AutoTuneMethodReset>(kTmAutoTuneMethodReset, "AutoTuneMethodReset"),
    propertyGet<&IDualTuneProxy::get_TuneReport>(kTmTuneReport, "TuneReport"),
    propertyPut<&IDualTuneProxy::put_TuneReport>(kTmTuneReport, "TuneReport"),
    propertyGet<&IDualTuneProxy::get_InstrumentTypeID>(kTmInstrumentTypeID, "InstrumentTypeID"),
    propertyGet<&IDualTuneProxy::get_DiskRawFileName>(kTmDiskRawFileName, "DiskRawFileName"),
    propertyGet<&IDualTuneProxy::get_ValueMax>(kTmValueMax, "ValueMax"),
    propertyGet<&IDualTuneProxy::get_ValueMin>(kTmValueMin, "ValueMin"),
    method<&IDualTuneProxy::UpdateGainEqualisation>(kTmUpdateGainEqualisation, "UpdateGainEqualisation"),
    method<&IDualTuneProxy::OnUIReady>(kTmOnUIReady, "OnUIReady"),
    boolMethod<&IDualTuneProxy::CanTuneExit>(kTmCanTuneExit, "CanTuneExit"),
    boolPropertyGet<&IDualTuneProxy::get_HostHoldsInstrument>(kTmHostHoldsInstrument, "HostHoldsInstrument"),
    propertyGet<&IDualTuneProxy::get_HostHolder>(kTmHostHolder, "HostHolder"),
};

// The method holder under the method lock for one scope.
struct Holder {
    Holder() : method(engine().LockInstMethod()) {}
    ~Holder() { engine().UnlockInstMethod(); }
    CVelorinMethod* operator->() const { return method; }
    CVelorinMethod* method;
};

// A call that changes the instrument, the method the server holds, the
// tune kept for a host run or the acquisition file name asks the engine's
// gate before it does anything, so that a member that reshapes the
// method in steps starts none of them while the host holds the instrument
// (each step asks again: the gate is the engine's). The host's holding
// begins only with a host call on the main thread, which serves this call
// too, and ends only once its run's tune is back on the instrument: the
// look and the change are not parted by it. The change gets the method
// holder.
template <class Change>
HRESULT unlessHostRunHolds(Change&& change) {
    Holder h;
    if (!engine().MayChange())
        return reportError(kIidTuneProxyDual, "Acqhost", kHostRunHoldsText,
                           kHostRunHoldsInstrument);
    if constexpr (std::is_invocable_v<Change, Holder&>) {
        if constexpr (std::is_same_v<std::invoke_result_t<Change, Holder&>, HRESULT>)
            return change(h);
        else
            change(h);
    } else {
        change();
    }
    return S_OK;
}

using zx::com::Variant;

// The disk's reason for a tune object's call whose files it held past the
// bound.
HRESULT filesHeld(const std::string& what) {
    return reportError(kIidTuneProxyDual, "Acqhost", diskHeldText(what), kCallFilesHeld);
}

// A change of the method that makes it afresh (its default blocks from the
// default tune file): the default tune file is read apart (FileCalls.h),
// and the change made from it once read, as the member's answer. A call
// the gate refuses is answered so at once, and nothing is read.
template <class Change>
HRESULT withDefaultTune(Change change) {
    if (!engine().CallMayChange()) return unlessHostRunHolds([] {});
    auto files = std::make_shared<CTuneCallFiles>();
    CMSStrings::GetDefaultStorage(files->defaultTuneFile);
    const std::string what = "The default tune file " + files->defaultTuneFile + " could not be read";
    return answerWithFiles<IDualTuneProxy, CTuneCallFiles>(
        0, files, [](CTuneCallFiles& f) { f.Do(); },
        [change](CTuneCallFiles& f, Variant&) {
            return unlessHostRunHolds([&](Holder& h) {
                CVelorinMethod::DefaultsFrom defaults(*h.method, f.defaults);
                change(h, f);
            });
        },
        [what](Variant&) { return filesHeld(what); }, [](const Variant&) {});
}

// Reduces the method to one scan event and one control block.
void reduceToOne(CMSMethod* m) {
    while (m->GetSECount() >= 2) m->DeleteSE(m->GetSECount() - 1);
    while (m->GetCBCount() >= 2) m->DeleteCB(m->GetCBCount() - 1);
}

void applyTuneMasses(Holder& h, ULONG count, ULONG currentBlock);
void autoTuneMethodReset(Holder& h, double loMass, double hiMass, double probeTemp,
                         double detectorVoltage, bool lowMassOption, double pressuriseTime,
                         double injectionTime);

template <class Record>
void writeStream(IUnknown* stream, const Record& record) {
    if (!stream) return;
    zx::IStream* s = nullptr;
    if (SUCCEEDED(stream->QueryInterface(zx::IStream::iid, reinterpret_cast<void**>(&s))) && s) {
        record.OnSave(s);
        s->Release();
    }
}

}  // namespace

std::span<const DispMember> IDualTuneProxy::dispatchMembers() { return kMembers; }

CTuneProxy::CTuneProxy(IUnknown* outer, ModuleLock* module)
    : ComObjectBase(outer, module), m_Events(this, kIidTuneEvent) {
    // (The event interface's key is the registration's: see
    // registerTuneEventInterface. No call waits for a registry write.)
    objectCount().fetch_add(1);
}

CTuneProxy::~CTuneProxy() {
    // A client that went away without saying so is no target any more, and
    // the method lock it held is given back.
    CAcqhostApp::instance().UnregisterTuneProxy(this);
    while (m_nMethodLocks > 0) {
        --m_nMethodLocks;
        engine().UnlockInstMethod();
    }
    m_Events.clear();
    objectCount().fetch_sub(1);
}

void* CTuneProxy::findInterface(REFIID riid) {
    if (riid == IDispatch::iid || riid == kIidTuneProxyDual || riid == kIidTuneProxyDisp)
        return static_cast<IDualTuneProxy*>(this);
    if (riid == IConnectionPointContainer::iid) return static_cast<IConnectionPointContainer*>(this);
    if (riid == ISupportErrorInfo::iid) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT CTuneProxy::EnumConnectionPoints(IEnumConnectionPoints** e) {
    return enumConnectionPoints(m_Events, e);
}

HRESULT CTuneProxy::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    return findConnectionPoint(m_Events, riid, point);
}

// ---- events -------------------------------------------------------------------------

bool CTuneProxy::fire(DISPID id, std::span<VARIANT> args) {
    // A snapshot with a reference on each sink: a sink that unadvises
    // during the firing stays alive until it is done.
    for (const ComPtr<IUnknown>& sink : m_Events.sinks()) {
        ComPtr<IDispatch> d;
        if (FAILED(sink->QueryInterface(IDispatch::iid, d.putVoid())) || !d) return false;
        DISPPARAMS dp{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        if (FAILED(d->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr)))
            return false;
    }
    return true;
}

namespace {
// The arguments of one firing, cleared after it (a text made for this
// call is freed with them).
struct EventArgs {
    VARIANT v[2];
    EventArgs() {
        for (VARIANT& a : v) VariantInit(&a);
    }
    ~EventArgs() {
        for (VARIANT& a : v) VariantClear(&a);
    }
};
}  // namespace

bool CTuneProxy::fireFlag(DISPID id, bool flag) {
    EventArgs a;
    a.v[0].vt = VT_BOOL;
    a.v[0].boolVal = vb(flag);
    return fire(id, std::span<VARIANT>(a.v, 1));
}

bool CTuneProxy::fireText(DISPID id, const std::string& text) {
    EventArgs a;
    a.v[0].vt = VT_BSTR;
    a.v[0].bstrVal = allocBstr(text);
    return fire(id, std::span<VARIANT>(a.v, 1));
}

bool CTuneProxy::FireDisplayBaloonIcon(long type, const std::string& text) {
    EventArgs a;  // last argument first
    a.v[0].vt = VT_BSTR;
    a.v[0].bstrVal = allocBstr(text);
    a.v[1].vt = VT_I4;
    a.v[1].lVal = static_cast<LONG>(type);
    return fire(kEvDisplayBaloonIcon, std::span<VARIANT>(a.v, 2));
}

// ---- members -------------------------------------------------------------------------

HRESULT CTuneProxy::get_ModifiedFlag(VARIANT_BOOL* v) {
    *v = vb(engine().GetModifiedFlag());
    return S_OK;
}
HRESULT CTuneProxy::put_ModifiedFlag(VARIANT_BOOL v) {
    // (The flag goes with the tune kept for a host run.)
    return unlessHostRunHolds([&] { engine().SetModifiedFlag(v != 0); });
}
HRESULT CTuneProxy::SetStopUploads() {
    return unlessHostRunHolds([] { engine().SetStopUploads(true); });
}
HRESULT CTuneProxy::get_ScanEventValue(ULONG se, LONG member, double* v) {
    if (!engine().GetScanEventValue(se, member, v)) *v = 0.0;
    return S_OK;
}
HRESULT CTuneProxy::put_ScanEventValue(ULONG se, LONG member, double v) {
    return unlessHostRunHolds([&] { engine().SetScanEventValue(se, member, v); });
}
HRESULT CTuneProxy::get_ControlBlockValue(ULONG cb, LONG member, double* v) {
    if (!engine().GetValue(cb, member, v)) *v = 0.0;
    return S_OK;
}
HRESULT CTuneProxy::put_ControlBlockValue(ULONG cb, LONG member, double v) {
    // The engine's gate answers (a host run's acquisition mode and control
    // state among them: a write that came once a run is set up would end the
    // run or hold it up for good), but for the operator's stop of their own
    // acquisition, which it never refuses: refused, the call says so.
    Holder h;
    engine().SetValue(cb, member, v);
    return S_OK;
}
HRESULT CTuneProxy::get_CurrentUploadTransferSpeed(ULONG* v) {
    *v = engine().GetUploadTransferSpeed();
    return S_OK;
}
HRESULT CTuneProxy::get_InstrumentIdentifiedFlag(VARIANT_BOOL* v) {
    // An instrument that no longer answers (its link broke, it fell
    // silent) is not shown as identified: the tune program shows it lost.
    *v = vb(engine().IsInstrumentIdentified() && engine().IsInstrumentAnswering());
    return S_OK;
}
HRESULT CTuneProxy::get_AcquisitionFilename(BSTR* v) {
    std::string name;
    engine().GetRawFileName(name);
    *v = allocBstr(name);
    return S_OK;
}
HRESULT CTuneProxy::put_AcquisitionFilename(BSTR v) {
    return unlessHostRunHolds([&] { engine().SetTuneRawFileName(bstrToUtf8(v)); });
}
HRESULT CTuneProxy::UpdateCalibration() {
    return unlessHostRunHolds([] { engine().RequestCalibrationResend(); });
}
HRESULT CTuneProxy::UpdateScanSpeedCompensation() {
    return unlessHostRunHolds([] { engine().RequestScanSpeedCompensationResend(); });
}
HRESULT CTuneProxy::get_SingleStepMode(VARIANT_BOOL* v) {
    *v = VARIANT_FALSE;
    return S_OK;
}
HRESULT CTuneProxy::put_SingleStepMode(VARIANT_BOOL) { return S_OK; }
HRESULT CTuneProxy::get_SingleStepUpload(VARIANT_BOOL* v) {
    *v = vb(engine().IsSingleStepUpload());
    return S_OK;
}
HRESULT CTuneProxy::put_SingleStepUpload(VARIANT_BOOL v) {
    return unlessHostRunHolds([&] { engine().SetSingleStepUpload(v != 0); });
}
HRESULT CTuneProxy::get_SingleStepDownload(VARIANT_BOOL* v) {
    *v = vb(engine().IsSingleStepDownload());
    return S_OK;
}
HRESULT CTuneProxy::put_SingleStepDownload(VARIANT_BOOL v) {
    return unlessHostRunHolds([&] { engine().SetSingleStepDownload(v != 0); });
}
HRESULT CTuneProxy::HardwareResetRequest() {
    return unlessHostRunHolds([] { engine().RequestHardwareReset(); });
}
HRESULT CTuneProxy::get_GCInletConfig(double* v) {
    *v = engine().GetGCInletConfig();
    return S_OK;
}
HRESULT CTuneProxy::put_GCInletConfig(double v) {
    return unlessHostRunHolds([&] { engine().SetGCInletConfig(v); });
}
HRESULT CTuneProxy::get_ControlBlockName(ULONG cb, BSTR* v) {
    std::string name;
    if (!engine().GetControlBlockName(cb, name)) name.clear();
    *v = allocBstr(name);
    return S_OK;
}
HRESULT CTuneProxy::put_ControlBlockName(ULONG cb, BSTR v) {
    return unlessHostRunHolds([&] { engine().SetControlBlockName(cb, bstrToUtf8(v)); });
}
HRESULT CTuneProxy::get_ScanEventName(ULONG se, BSTR* v) {
    std::string name;
    if (!engine().GetScanEventName(se, name)) name.clear();
    *v = allocBstr(name);
    return S_OK;
}
HRESULT CTuneProxy::put_ScanEventName(ULONG se, BSTR v) {
    return unlessHostRunHolds([&] { engine().SetScanEventName(se, bstrToUtf8(v)); });
}
HRESULT CTuneProxy::CheckCalibrationIsValidForSE(ULONG se, double* calMin, double* calMax,
                                                 VARIANT_BOOL* ok) {
    *ok = vb(engine().IsScanEventInCalibrationRange(se, calMin, calMax));
    return S_OK;
}
HRESULT CTuneProxy::GetControlBlock(ULONG cb, IUnknown* stream, VARIANT_BOOL* ok) {
    CMSIOControlBlock block;
    const bool got = engine().GetControlBlock(cb, block);
    writeStream(stream, block);
    *ok = vb(got);
    return S_OK;
}
HRESULT CTuneProxy::GetScanEvent(ULONG se, IUnknown* stream, VARIANT_BOOL* ok) {
    CMSIOScanEvent event;
    const bool got = engine().GetScanEvent(se, event);
    writeStream(stream, event);
    *ok = vb(got);
    return S_OK;
}
HRESULT CTuneProxy::GetNextUploadDirtyScanEvent(LONG* se, IUnknown* stream, VARIANT_BOOL* ok) {
    CMSIOScanEvent event;
    unsigned index = *se < 0 ? 0u : static_cast<unsigned>(*se);
    const bool got = engine().GetNextUploadDirtyScanEvent(&index, event);
    *se = got ? static_cast<LONG>(index) : 0;
    writeStream(stream, event);
    *ok = vb(got);
    return S_OK;
}
// An import and an export do their files apart (FileCalls.h): the
// instrument's tune is taken first (an export's, or an import's save into
// the default tune file), the files written beside their targets and read,
// and the file read taken once it is, as the answer. The file written takes
// its target's place before a done answer only: an export's once written,
// an import's save once the gate lets the import through and its file can
// be taken. A failure past the bound names the file the disk held; a file
// the disk refused (no room, a folder that takes no new file) fails the
// call with the disk's reason (kTuneFileNotWritten), and an import whose
// save into the default tune file was refused takes nothing.
HRESULT CTuneProxy::ImportTuneFile(BSTR path, VARIANT_BOOL saveCurrent, VARIANT_BOOL* ok) {
    *ok = VARIANT_FALSE;
    const std::string file = bstrToUtf8(path);
    auto files = std::make_shared<CTuneCallFiles>();
    if (const HRESULT hr = unlessHostRunHolds([&](Holder& h) { h->PrepareImport(*files, file, saveCurrent != 0); });
        FAILED(hr))
        return hr;
    return answerWithFiles<IDualTuneProxy, CTuneCallFiles>(
        0, files, [](CTuneCallFiles& f) { f.Do(); },
        [](CTuneCallFiles& f, Variant& took) {
            took.vt = VT_BOOL;
            took.boolVal = VARIANT_FALSE;
            return unlessHostRunHolds([&](Holder& h) -> HRESULT {
                if (f.ToPlace() && CVelorinMethod::CheckTuneImage(f.read)) {
                    f.placeFirst = true;
                    return S_OK;
                }
                f.done = h->TakeImport(f);
                took.boolVal = vb(f.done);
                if (!f.done && f.saving && f.WriteRefused())
                    return reportError(kIidTuneProxyDual, "Acqhost",
                                       f.WriteFailure() + " The tune parameter file " + f.readFile +
                                           " was not loaded: the instrument keeps its tune.",
                                       kTuneFileNotWritten);
                return S_OK;
            });
        },
        [files](Variant&) { return filesHeld(files->Doing()); }, [ok](const Variant& took) { *ok = took.boolVal; });
}
HRESULT CTuneProxy::ExportTuneFile(BSTR path, VARIANT_BOOL* ok) {
    // While the host holds the instrument its settings are the run's (or
    // about to be): no tune file is written from them, and the tune kept
    // for the run stays.
    *ok = VARIANT_FALSE;
    const std::string file = bstrToUtf8(path);
    auto files = std::make_shared<CTuneCallFiles>();
    if (const HRESULT hr = unlessHostRunHolds([&](Holder& h) { h->PrepareExport(*files, file); }); FAILED(hr))
        return hr;
    return answerWithFiles<IDualTuneProxy, CTuneCallFiles>(
        0, files, [](CTuneCallFiles& f) { f.Do(); },
        [](CTuneCallFiles& f, Variant& written) {
            // The settings were taken as the call came: what is written is
            // the answer, whoever holds the instrument now.
            if (f.ToPlace()) {
                f.placeFirst = true;
                return S_OK;
            }
            Holder h;
            f.done = h->TakeExport(f);
            written.vt = VT_BOOL;
            written.boolVal = vb(f.done);
            if (!f.done && f.WriteRefused())
                return reportError(kIidTuneProxyDual, "Acqhost", f.WriteFailure(), kTuneFileNotWritten);
            return S_OK;
        },
        [files](Variant&) { return filesHeld(files->Doing()); },
        [ok](const Variant& written) { *ok = written.boolVal; });
}
HRESULT CTuneProxy::LockInstMethod() {
    engine().LockInstMethod();
    ++m_nMethodLocks;
    return S_OK;
}
HRESULT CTuneProxy::UnLockInstMethod() {
    // Only a lock this object took is given back.
    if (m_nMethodLocks <= 0) return S_OK;
    --m_nMethodLocks;
    engine().UnlockInstMethod();
    return S_OK;
}
HRESULT CTuneProxy::ApplyTuneMasses(ULONG count, ULONG currentBlock) {
    if (count > MaxScanEvents || count > MaxControls) return E_INVALIDARG;
    return withDefaultTune(
        [count, currentBlock](Holder& h, const CTuneCallFiles&) { applyTuneMasses(h, count, currentBlock); });
}

namespace {
void applyTuneMasses(Holder& h, ULONG count, ULONG currentBlock) {
    // The instrument's settings are the method's start; the default tune
    // file is the operator's, written only when they save.
    h->CopyFromMSIO();
    CMSMethod* m = h->GetMethod();
    unsigned long index = 0;
    while (m->GetSECount() < count && m->AddSE(index)) {
    }
    while (m->GetSECount() > count && m->DeleteSE(m->GetSECount() - 1)) {
    }
    const CMSIOControlBlock* source = m->LockCB(currentBlock);
    const CMSIOControlBlock original = source ? *source : CMSIOControlBlock();
    while (m->GetCBCount() < count && m->AddCB(index)) {
        if (CMSIOControlBlock* added = m->LockCB(index); added && source) {
            const std::string name = added->GetName();
            *added = original;
            added->SetName(name);
        }
    }
    while (m->GetCBCount() > count && m->DeleteCB(m->GetCBCount() - 1)) {
    }
    for (unsigned long i = 0; i < m->GetSECount(); ++i)
        if (CMSIOScanEvent* se = m->LockSE(i)) se->SetValue(SEControl, static_cast<double>(i));
    h->ApplyToMSIO();
}
}  // namespace

HRESULT CTuneProxy::RestoreDefaultMethod() {
    return withDefaultTune([](Holder& h, const CTuneCallFiles& f) { h->RestoreDefaultImage(f); });
}
HRESULT CTuneProxy::DetectorTuningMethodReset() {
    return withDefaultTune([](Holder& h, const CTuneCallFiles&) {
        // Copied, not saved into the default tune file: that file is the
        // operator's, and the detector gain calibration keeps the operator's
        // tune in a copy of its own before it comes here.
        h->CopyFromMSIO();
        reduceToOne(h->GetMethod());
        h->ApplyToMSIO();
    });
}
HRESULT CTuneProxy::AutoTuneMethodReset(double loMass, double hiMass, double probeTemp,
                                        double detectorVoltage, VARIANT_BOOL lowMassOption,
                                        double pressuriseTime, double injectionTime) {
    const bool lowMass = lowMassOption != 0;
    return withDefaultTune([=](Holder& h, const CTuneCallFiles&) {
        autoTuneMethodReset(h, loMass, hiMass, probeTemp, detectorVoltage, lowMass, pressuriseTime,
                            injectionTime);
    });
}

namespace {
void autoTuneMethodReset(Holder& h, double loMass, double hiMass, double probeTemp,
                         double detectorVoltage, bool lowMassOption, double pressuriseTime,
                         double injectionTime) {
    // The instrument's settings are copied, not saved into the default tune
    // file: that file is the operator's, and the job keeps the operator's
    // tune in a copy of its own before it changes anything; every
    // acquisition of the job comes here again with the autotune settings in
    // force.
    h->CopyFromMSIO();
    CMSMethod* m = h->GetMethod();
    reduceToOne(m);
    if (CMSIOScanEvent* se = m->LockSE(0)) {
        se->SetName("Autotune");
        se->SetValue(SELoTime, 0);
        se->SetValue(SEHiTime, 0);
        se->SetValue(SELoMass, loMass);
        se->SetValue(SEHiMass, hiMass);
        se->SetValue(SEWeight, 1);
        se->SetValue(DMZoom, 10);
        se->SetValue(SEScan, 0);
    }
    for (int member = 0; member < CBMembers; ++member) {
        const uint32_t source = CMSIOControlBlock::GetSource(member);
        if (source == MSIO_SOURCE_LOCAL || source == MSIO_SOURCE_CORE)
            CMSIOControlBlock::SetSource(member, MSIO_SOURCE_GLOBAL);
    }
    if (CMSIOControlBlock* cb = m->LockCB(0)) {
        cb->SetValue(CBLCConeDAC, 75);
        cb->SetValue(CBNegative, 0);
    }
    if (CMSIOControlBlock* g = m->LockDefaultCB(MSIO_DEFAULT_GLOBAL, eMSIO_SourceMode(0), false)) {
        const std::pair<int, double> values[] = {{CBLCSourceMode, 0},
                                                 {CBNegative, 0},
                                                 {CBPeakFormat, 1},
                                                 {CBProfileRes, 64},
                                                 {CBScanTime, 1},
                                                 {MCBAcquMode, 1},
                                                 {MCBAcquControl, 4},
                                                 {CBOperate, 1},
                                                 {CBLCNitrogen, 1},
                                                 {CBLCSourceTemp, probeTemp},
                                                 {CBLCNeedle, 3},
                                                 {CBDetector, detectorVoltage},
                                                 {CBGain, 0},
                                                 {CBLCCalResPress, 0},
                                                 {CBLCSwitchFlow, 0},
                                                 {CBDebugParam, 0},
                                                 {SEQLCInjectFromRefInlet, 0},
                                                 {SEQLCPressuriseTime, pressuriseTime},
                                                 {SEQLCInjectionTime, injectionTime},
                                                 {MCBIonCountingThresh, 0},
                                                 {MCBAutoMode, 0}};
        for (const auto& [member, value] : values) g->SetValue(member, value);
        if (!lowMassOption) g->SetValue(CBIonEnergyRamp, 0.2);
        g->SetValue(MCBDisablePrePulse, 1);  // the pre-pulse enabled
        g->SetValue(MCBDisablePrescan, 1);   // the prescan enabled
    }
    h->ApplyToMSIO();
}
}  // namespace

HRESULT CTuneProxy::get_TuneReport(BSTR* v) {
    std::lock_guard lock(gReportLock);
    *v = allocBstr(gTuneReport);
    return S_OK;
}
HRESULT CTuneProxy::put_TuneReport(BSTR v) {
    std::lock_guard lock(gReportLock);
    gTuneReport = bstrToUtf8(v);
    return S_OK;
}
HRESULT CTuneProxy::get_InstrumentTypeID(LONG* v) {
    *v = engine().GetInstrumentTypeID();
    return S_OK;
}
HRESULT CTuneProxy::get_DiskRawFileName(BSTR* v) {
    std::string name;
    engine().GetAcquisitionFileName(name);
    *v = allocBstr(name);
    return S_OK;
}
HRESULT CTuneProxy::get_ValueMax(LONG member, double* v) {
    *v = CMSIO::GetMax(member);
    return S_OK;
}
HRESULT CTuneProxy::get_ValueMin(LONG member, double* v) {
    *v = CMSIO::GetMin(member);
    return S_OK;
}
HRESULT CTuneProxy::UpdateGainEqualisation() {
    return unlessHostRunHolds([] { engine().RequestGainEqualisationResend(); });
}
HRESULT CTuneProxy::OnUIReady(VARIANT_BOOL ready) {
    if (ready) {
        CAcqhostApp::instance().SetTuneProxy(this);
        engine().MarkAllScanEventsUploaded();
    } else {
        CAcqhostApp::instance().UnregisterTuneProxy(this);
    }
    return S_OK;
}
HRESULT CTuneProxy::get_HostHoldsInstrument(VARIANT_BOOL* v) {
    *v = vb(engine().HostHoldsInstrument());
    return S_OK;
}
HRESULT CTuneProxy::get_HostHolder(BSTR* v) {
    *v = allocBstr(engine().HostHolderName());
    return S_OK;
}
HRESULT CTuneProxy::CanTuneExit(VARIANT_BOOL* v) {
    // The live objects of the server and the locks its clients hold.
    const size_t keeping =
        static_cast<size_t>(std::max(objectCount().load(), 0)) + zx::bus::LocalServer::lockCount();
    *v = vb(keeping <= 1);
    return S_OK;
}

}  // namespace acqhost
