// The tune object's contract between the server and its clients, as its
// type library gives it: the class and its ProgID, the dispatch and dual
// interfaces with their DISPIDs, and the event interface ITuneEvent. The
// server implements IDualTuneProxy (TuneProxy.h); the tune program's link
// calls it. Header only: a client includes it without linking the server.
#pragma once
#include <span>

#include "platform/com/dispatch.h"
#include "platform/com/hresult.h"

namespace acqhost {

using zx::com::guid;

inline constexpr CLSID kClsidTuneProxy = guid("{3E0676B1-835F-4ABB-8D2C-EB47BBD2D865}");
inline constexpr IID kIidTuneProxyDisp = guid("{B3701A2F-CCEB-4387-A6F8-443AE5E5811C}");
inline constexpr IID kIidTuneProxyDual = guid("{B2E95023-8B16-478E-9A91-14C567590EA5}");
inline constexpr IID kIidTuneEvent = guid("{B8ED4CB8-26A2-4637-A0CA-A9B77F457002}");
inline constexpr const char* kProgIdTuneProxy = "Acqhost.TuneProxy";

// The answer of every call of a client (any server object but the host's
// virtual instrument) that would change the instrument, the method the
// server holds, the tune it keeps for a host run or the acquisition file
// name, or export a tune file, while the host holds the instrument for its
// run: from its Lock, its Operate or its preparation until its run has
// ended and been rolled back, or until it leaves without a run
// (CMSIO::MayChange). Nothing was changed and no file written; the error
// information says why (kHostRunHoldsText). Reads, the tune report, the
// method lock and the event registration go on.
inline constexpr HRESULT kHostRunHoldsInstrument = ZX_HR(0x80040A01);
inline constexpr const char* kHostRunHoldsText =
    "A host run holds the instrument: the instrument, the run's method and the tune kept for the "
    "run cannot be changed, nor a tune file saved from it, until the run has ended or its host "
    "has given the instrument back.";

// The answer of a call whose files the disk held past the server's bound
// (a minute: a tune file imported or exported, the default tune file a
// method is made from, a host's method validation): nothing of it was taken,
// and the error information names the file and says so ("... the disk
// took more than 60 s"). The server serves every other call meanwhile.
inline constexpr HRESULT kCallFilesHeld = ZX_HR(0x80040A02);
// The answer of such a call while the disk holds the files of so many of
// its client's calls already (CCallFiles::kShare: another client's calls
// are not refused for them), or, answered or not, of so many calls of the
// clients that do not hold the instrument (CCallFiles::kOthers: the calls
// of the host that holds it have room of their own, CCallFiles::kRoom, and
// are refused only once that room is full of its own), or of all clients
// (CCallFiles::kMostThreads), that the server starts no more of them:
// nothing was done, and the error information says which.
inline constexpr HRESULT kCallFilesBusy = ZX_HR(0x80040A03);
// The answer of an export, or of an import asked to save the instrument's
// tune into the default tune file first, whose file the disk did not take
// (no room, a folder that takes no new file, a file that cannot be put in
// its target's place): the target is as it was, an import took nothing (the
// instrument keeps its tune), and the error information names the file and
// gives the disk's reason ("The default tune file <path> could not be
// written: ...: No space left on device.").
inline constexpr HRESULT kTuneFileNotWritten = ZX_HR(0x80040A04);
// How long a client waits for a call whose answer needs files: longer
// than the server's bound on them, so that it gets the disk's reason.
inline constexpr int kCallFilesWaitMs = 75000;

// DISPIDs of ITuneEvent.
enum TuneEvent : DISPID {
    kEvLockDisplay = 1,
    kEvUpdateCurrentScanEvent,
    kEvReinitAndUpdateLists,
    kEvDisableSourceSaver,
    kEvDisplayBaloonIcon,
    kEvOnMethodChanged,
    kEvUIMessageBox,
    kEvSetUITitle,
    kEvPingUI,
};

// DISPIDs of ITuneProxy (property pairs share one).
enum TuneMember : DISPID {
    kTmModifiedFlag = 1,
    kTmSetStopUploads,
    kTmScanEventValue,
    kTmControlBlockValue,
    kTmCurrentUploadTransferSpeed,
    kTmInstrumentIdentifiedFlag,
    kTmAcquisitionFilename,
    kTmUpdateCalibration,
    kTmUpdateScanSpeedCompensation,
    kTmSingleStepMode,
    kTmSingleStepUpload,
    kTmSingleStepDownload,
    kTmHardwareResetRequest,
    kTmGCInletConfig,
    kTmControlBlockName,
    kTmScanEventName,
    kTmCheckCalibrationIsValidForSE,
    kTmGetControlBlock,
    kTmGetScanEvent,
    kTmGetNextUploadDirtyScanEvent,
    kTmImportTuneFile,
    kTmExportTuneFile,
    kTmLockInstMethod,
    kTmUnLockInstMethod,
    kTmApplyTuneMasses,
    kTmRestoreDefaultMethod,
    kTmDetectorTuningMethodReset,
    kTmAutoTuneMethodReset,
    kTmTuneReport,
    kTmInstrumentTypeID,
    kTmDiskRawFileName,
    kTmValueMax,
    kTmValueMin,
    kTmUpdateGainEqualisation,
    kTmOnUIReady,
    kTmCanTuneExit,
    // Whether the host holds the instrument for its run (the gate of
    // kHostRunHoldsInstrument), also before its run is set up.
    kTmHostHoldsInstrument,
    // Who holds the instrument for a host run, in words for a person: the
    // program and its process as the server knows its client
    // ("zorvex-host (process 1234)"); empty while nobody holds it.
    kTmHostHolder,
};

// The dual interface: every member answers an HRESULT, its result in the
// last parameter.
struct IDualTuneProxy : IDispatch {
    static constexpr IID iid = kIidTuneProxyDual;
    // The server's dispatch table (defined by the server).
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT get_ModifiedFlag(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_ModifiedFlag(VARIANT_BOOL v) = 0;
    virtual HRESULT SetStopUploads() = 0;
    virtual HRESULT get_ScanEventValue(ULONG se, LONG member, double* v) = 0;
    virtual HRESULT put_ScanEventValue(ULONG se, LONG member, double v) = 0;
    virtual HRESULT get_ControlBlockValue(ULONG cb, LONG member, double* v) = 0;
    virtual HRESULT put_ControlBlockValue(ULONG cb, LONG member, double v) = 0;
    virtual HRESULT get_CurrentUploadTransferSpeed(ULONG* v) = 0;
    virtual HRESULT get_InstrumentIdentifiedFlag(VARIANT_BOOL* v) = 0;
    virtual HRESULT get_AcquisitionFilename(BSTR* v) = 0;
    virtual HRESULT put_AcquisitionFilename(BSTR v) = 0;
    virtual HRESULT UpdateCalibration() = 0;
    virtual HRESULT UpdateScanSpeedCompensation() = 0;
    virtual HRESULT get_SingleStepMode(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_SingleStepMode(VARIANT_BOOL v) = 0;
    virtual HRESULT get_SingleStepUpload(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_SingleStepUpload(VARIANT_BOOL v) = 0;
    virtual HRESULT get_SingleStepDownload(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_SingleStepDownload(VARIANT_BOOL v) = 0;
    virtual HRESULT HardwareResetRequest() = 0;
    virtual HRESULT get_GCInletConfig(double* v) = 0;
    virtual HRESULT put_GCInletConfig(double v) = 0;
    virtual HRESULT get_ControlBlockName(ULONG cb, BSTR* v) = 0;
    virtual HRESULT put_ControlBlockName(ULONG cb, BSTR v) = 0;
    virtual HRESULT get_ScanEventName(ULONG se, BSTR* v) = 0;
    virtual HRESULT put_ScanEventName(ULONG se, BSTR v) = 0;
    virtual HRESULT CheckCalibrationIsValidForSE(ULONG se, double* calMin, double* calMax,
                                                 VARIANT_BOOL* ok) = 0;
    virtual HRESULT GetControlBlock(ULONG cb, IUnknown* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT GetScanEvent(ULONG se, IUnknown* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT GetNextUploadDirtyScanEvent(LONG* se, IUnknown* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT ImportTuneFile(BSTR path, VARIANT_BOOL saveCurrent, VARIANT_BOOL* ok) = 0;
    virtual HRESULT ExportTuneFile(BSTR path, VARIANT_BOOL* ok) = 0;
    virtual HRESULT LockInstMethod() = 0;
    virtual HRESULT UnLockInstMethod() = 0;
    virtual HRESULT ApplyTuneMasses(ULONG count, ULONG currentBlock) = 0;
    virtual HRESULT RestoreDefaultMethod() = 0;
    virtual HRESULT DetectorTuningMethodReset() = 0;
    virtual HRESULT AutoTuneMethodReset(double loMass, double hiMass, double probeTemp,
                                        double detectorVoltage, VARIANT_BOOL lowMassOption,
                                        double pressuriseTime, double injectionTime) = 0;
    virtual HRESULT get_TuneReport(BSTR* v) = 0;
    virtual HRESULT put_TuneReport(BSTR v) = 0;
    virtual HRESULT get_InstrumentTypeID(LONG* v) = 0;
    virtual HRESULT get_DiskRawFileName(BSTR* v) = 0;
    virtual HRESULT get_ValueMax(LONG member, double* v) = 0;
    virtual HRESULT get_ValueMin(LONG member, double* v) = 0;
    virtual HRESULT UpdateGainEqualisation() = 0;
    virtual HRESULT OnUIReady(VARIANT_BOOL ready) = 0;
    virtual HRESULT CanTuneExit(VARIANT_BOOL* v) = 0;
    virtual HRESULT get_HostHoldsInstrument(VARIANT_BOOL* v) = 0;
    virtual HRESULT get_HostHolder(BSTR* v) = 0;
};

}  // namespace acqhost
