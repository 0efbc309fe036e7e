// The tune program's object: members by number on the engine, scan events
// and control blocks as streams, the method reshaped for autotune, and the
// ITuneEvent connection point that the application's relay fires.
#pragma once
#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "platform/com/unknown.h"

namespace acqhost {

// Carries calls that arrive by dispatch id or through the dual interface to the process-wide
// engine, so the object itself keeps little beyond its event sinks and its count of method locks.
// Most members that change something pass one gate, which takes the method lock and fails the call
// with kHostRunHoldsInstrument while a host run holds the instrument. Members that rebuild the
// method or move tune files have their file work done apart first, then change the method under
// that lock. In the other direction, the Fire calls pack their arguments into variants and invoke
// each advised sink in turn.
class CTuneProxy final : public zx::com::DispatchImpl<IDualTuneProxy>,
                         public IConnectionPointContainer,
                         public SupportErrorInfoFor<kIidTuneProxyDual>,
                         public zx::com::ComObjectBase {
  public:
    CTuneProxy(IUnknown* outer, zx::com::ModuleLock* module);
    // Unregisters before anything else, then gives back the locks still counted: after two
    // LockInstMethod calls and one UnLockInstMethod, one engine unlock is made here.
    ~CTuneProxy();
    ZX_COM_DELEGATING_UNKNOWN

    // The events, fired on the main thread on a snapshot of the sinks; the
    // first failing sink ends the firing (false).
    bool FireLockDisplay(bool lock) { return fireFlag(kEvLockDisplay, lock); }
    bool FireUpdateCurrentScanEvent() { return fire(kEvUpdateCurrentScanEvent, {}); }
    bool FireReinitAndUpdateLists() { return fire(kEvReinitAndUpdateLists, {}); }
    bool FireDisableSourceSaver(bool disable) { return fireFlag(kEvDisableSourceSaver, disable); }
    // The text goes in slot 0 and the type in slot 1, because DISPPARAMS holds arguments in
    // reverse order.
    bool FireDisplayBaloonIcon(long type, const std::string& text);
    bool FireOnMethodChanged() { return fire(kEvOnMethodChanged, {}); }
    bool FireUIMessageBox(const std::string& text) { return fireText(kEvUIMessageBox, text); }
    bool FireSetUITitle(const std::string& text) { return fireText(kEvSetUITitle, text); }
    bool FirePingUI() { return fire(kEvPingUI, {}); }

    HRESULT get_ModifiedFlag(VARIANT_BOOL* v) override;
    HRESULT put_ModifiedFlag(VARIANT_BOOL v) override;
    HRESULT SetStopUploads() override;
    // A failed lookup gives 0.0 with S_OK, so a caller can't tell it from a stored zero.
    HRESULT get_ScanEventValue(ULONG se, LONG member, double* v) override;
    HRESULT put_ScanEventValue(ULONG se, LONG member, double v) override;
    HRESULT get_ControlBlockValue(ULONG cb, LONG member, double* v) override;
    HRESULT put_ControlBlockValue(ULONG cb, LONG member, double v) override;
    HRESULT get_CurrentUploadTransferSpeed(ULONG* v) override;
    // True only while the instrument is both identified and answering.
    HRESULT get_InstrumentIdentifiedFlag(VARIANT_BOOL* v) override;
    HRESULT get_AcquisitionFilename(BSTR* v) override;
    HRESULT put_AcquisitionFilename(BSTR v) override;
    HRESULT UpdateCalibration() override;
    HRESULT UpdateScanSpeedCompensation() override;
    HRESULT get_SingleStepMode(VARIANT_BOOL* v) override;
    HRESULT put_SingleStepMode(VARIANT_BOOL v) override;
    HRESULT get_SingleStepUpload(VARIANT_BOOL* v) override;
    HRESULT put_SingleStepUpload(VARIANT_BOOL v) override;
    HRESULT get_SingleStepDownload(VARIANT_BOOL* v) override;
    HRESULT put_SingleStepDownload(VARIANT_BOOL v) override;
    HRESULT HardwareResetRequest() override;
    HRESULT get_GCInletConfig(double* v) override;
    HRESULT put_GCInletConfig(double v) override;
    HRESULT get_ControlBlockName(ULONG cb, BSTR* v) override;
    HRESULT put_ControlBlockName(ULONG cb, BSTR v) override;
    HRESULT get_ScanEventName(ULONG se, BSTR* v) override;
    HRESULT put_ScanEventName(ULONG se, BSTR v) override;
    HRESULT CheckCalibrationIsValidForSE(ULONG se, double* calMin, double* calMax,
                                         VARIANT_BOOL* ok) override;
    HRESULT GetControlBlock(ULONG cb, IUnknown* stream, VARIANT_BOOL* ok) override;
    HRESULT GetScanEvent(ULONG se, IUnknown* stream, VARIANT_BOOL* ok) override;
    // A negative index starts the search at 0. When nothing is found the index comes back as 0, so
    // ok must be checked before it is used.
    HRESULT GetNextUploadDirtyScanEvent(LONG* se, IUnknown* stream, VARIANT_BOOL* ok) override;
    HRESULT ImportTuneFile(BSTR path, VARIANT_BOOL saveCurrent, VARIANT_BOOL* ok) override;
    HRESULT ExportTuneFile(BSTR path, VARIANT_BOOL* ok) override;
    HRESULT LockInstMethod() override;
    HRESULT UnLockInstMethod() override;
    // With count 3, five events and one block become three of each; added blocks copy currentBlock
    // if it exists but keep their own names, and event i is set to use block i.
    HRESULT ApplyTuneMasses(ULONG count, ULONG currentBlock) override;
    HRESULT RestoreDefaultMethod() override;
    HRESULT DetectorTuningMethodReset() override;
    HRESULT AutoTuneMethodReset(double loMass, double hiMass, double probeTemp,
                                double detectorVoltage, VARIANT_BOOL lowMassOption,
                                double pressuriseTime, double injectionTime) override;
    HRESULT get_TuneReport(BSTR* v) override;
    HRESULT put_TuneReport(BSTR v) override;
    HRESULT get_InstrumentTypeID(LONG* v) override;
    HRESULT get_DiskRawFileName(BSTR* v) override;
    HRESULT get_ValueMax(LONG member, double* v) override;
    HRESULT get_ValueMin(LONG member, double* v) override;
    HRESULT UpdateGainEqualisation() override;
    HRESULT OnUIReady(VARIANT_BOOL ready) override;
    // This object counts itself, so a total of 1 allows the exit, while a second object or a
    // server lock makes it 2 and refuses.
    HRESULT CanTuneExit(VARIANT_BOOL* v) override;
    HRESULT get_HostHoldsInstrument(VARIANT_BOOL* v) override;
    HRESULT get_HostHolder(BSTR* v) override;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

  protected:
    void* findInterface(REFIID riid) override;

  private:
    // With no sinks advised this returns true, so success doesn't mean that a client received the
    // event.
    bool fire(DISPID id, std::span<VARIANT> args);
    bool fireFlag(DISPID id, bool flag);
    bool fireText(DISPID id, const std::string& text);

    zx::com::ConnectionPoint m_Events;
    int m_nMethodLocks = 0;  // LockInstMethod calls of this object not yet undone
};

}  // namespace acqhost
