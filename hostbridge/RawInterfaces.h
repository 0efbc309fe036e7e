// The interfaces of the raw file object, the MS acquisition writer and the
// raw spectrum summary object, in vtable order after IDispatch.
#pragma once
#include <span>

#include "hostbridge/MbsTypes.h"
#include "platform/com/dispatch.h"

using LPWSTR = OLECHAR*;
using DATE = double;

// raw file object
struct IXRawStore : IDispatch {
    static constexpr IID iid = zx::com::guid("{1F251063-3C61-4C6D-9E9D-6DA9A83AC3A5}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT Open(BSTR szFileName) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetFileName(BSTR* p) = 0;
    virtual HRESULT GetCreatorID(BSTR* p) = 0;
    virtual HRESULT GetVersionNumber(LONG* p) = 0;
    virtual HRESULT GetCreationDate(DATE* p) = 0;
    virtual HRESULT IsError(LONG* p) = 0;
    virtual HRESULT IsNewFile(LONG* p) = 0;
    virtual HRESULT GetErrorCode(LONG* p) = 0;
    virtual HRESULT GetErrorMessage(BSTR* p) = 0;
    virtual HRESULT GetWarningMessage(BSTR* p) = 0;
    virtual HRESULT GetSeqRowNumber(LONG* p) = 0;
    virtual HRESULT GetSeqRowSampleType(LONG* p) = 0;
    virtual HRESULT GetSeqRowDataPath(BSTR* p) = 0;
    virtual HRESULT GetSeqRowRawFileName(BSTR* p) = 0;
    virtual HRESULT GetSeqRowSampleName(BSTR* p) = 0;
    virtual HRESULT GetSeqRowSampleID(BSTR* p) = 0;
    virtual HRESULT GetSeqRowComment(BSTR* p) = 0;
    virtual HRESULT GetSeqRowLevelName(BSTR* p) = 0;
    virtual HRESULT GetSeqRowUserText(LONG nIndex, BSTR* p) = 0;
    virtual HRESULT GetSeqRowInstrumentMethod(BSTR* p) = 0;
    virtual HRESULT GetSeqRowProcessingMethod(BSTR* p) = 0;
    virtual HRESULT GetSeqRowCalibrationFile(BSTR* p) = 0;
    virtual HRESULT GetSeqRowVial(BSTR* p) = 0;
    virtual HRESULT GetSeqRowInjectionVolume(double* p) = 0;
    virtual HRESULT GetSeqRowSampleWeight(double* p) = 0;
    virtual HRESULT GetSeqRowSampleVolume(double* p) = 0;
    virtual HRESULT GetSeqRowISTDAmount(double* p) = 0;
    virtual HRESULT GetSeqRowDilutionFactor(double* p) = 0;
    virtual HRESULT GetSeqRowUserLabel(LONG nIndex, BSTR* p) = 0;
    virtual HRESULT InAcquisition(LONG* p) = 0;
    virtual HRESULT GetNumberOfControllers(LONG* p) = 0;
    virtual HRESULT GetControllerType(LONG nIndex, LONG* p) = 0;
    virtual HRESULT SetCurrentController(LONG nControllerType, LONG nControllerNumber) = 0;
    virtual HRESULT GetCurrentController(LONG* pnType, LONG* pnNumber) = 0;
    virtual HRESULT GetNumSpectra(LONG* p) = 0;
    virtual HRESULT GetNumStatusLog(LONG* p) = 0;
    virtual HRESULT GetNumErrorLog(LONG* p) = 0;
    virtual HRESULT GetNumTuneData(LONG* p) = 0;
    virtual HRESULT GetMassResolution(double* p) = 0;
    virtual HRESULT GetExpectedRunTime(double* p) = 0;
    virtual HRESULT GetNumTrailerExtra(LONG* p) = 0;
    virtual HRESULT GetLowMass(double* p) = 0;
    virtual HRESULT GetHighMass(double* p) = 0;
    virtual HRESULT GetStartTime(double* p) = 0;
    virtual HRESULT GetEndTime(double* p) = 0;
    virtual HRESULT GetMaxIntegratedIntensity(double* p) = 0;
    virtual HRESULT GetMaxIntensity(LONG* p) = 0;
    virtual HRESULT GetFirstSpectrumNumber(LONG* p) = 0;
    virtual HRESULT GetLastSpectrumNumber(LONG* p) = 0;
    virtual HRESULT GetInstrumentID(LONG* p) = 0;
    virtual HRESULT GetInletID(LONG* p) = 0;
    virtual HRESULT GetErrorFlag(LONG* p) = 0;
    virtual HRESULT GetSampleVolume(double* p) = 0;
    virtual HRESULT GetSampleWeight(double* p) = 0;
    virtual HRESULT GetVialNumber(LONG* p) = 0;
    virtual HRESULT GetInjectionVolume(double* p) = 0;
    virtual HRESULT GetFlags(BSTR* p) = 0;
    virtual HRESULT GetAcquisitionFileName(BSTR* p) = 0;
    virtual HRESULT GetInstrumentDescription(BSTR* p) = 0;
    virtual HRESULT GetAcquisitionDate(BSTR* p) = 0;
    virtual HRESULT GetOperator(BSTR* p) = 0;
    virtual HRESULT GetComment1(BSTR* p) = 0;
    virtual HRESULT GetComment2(BSTR* p) = 0;
    virtual HRESULT GetSampleAmountUnits(BSTR* p) = 0;
    virtual HRESULT GetInjectionAmountUnits(BSTR* p) = 0;
    virtual HRESULT GetSampleVolumeUnits(BSTR* p) = 0;
    virtual HRESULT RefreshViewOfFile() = 0;
    virtual HRESULT Open2(LPWSTR szPath) = 0;
    virtual HRESULT Create(LPWSTR szFileName, LPWSTR szSampleName, LPWSTR szSampleID, LPWSTR szComment,
                           LPWSTR szInstMethod, LPWSTR szDescription, LPWSTR szSubStorage) = 0;
    virtual HRESULT Save(LONG bPartial) = 0;
};

// MS acquisition writer
struct IXVirMS : IDispatch {
    static constexpr IID iid = zx::com::guid("{7AA22C65-698F-44A0-AB71-6170D2CC71A6}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT Create(LPWSTR szFileName) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetFileName(BSTR* pbstrFileName) = 0;
    virtual HRESULT get_IsError(LONG* p) = 0;
    virtual HRESULT get_ErrorCode(LONG* p) = 0;
    virtual HRESULT get_IsValid(LONG* p) = 0;
    virtual HRESULT WriteErrorLog(float fTime, LPWSTR szError) = 0;
    virtual HRESULT WriteInstID(LPWSTR szName, LPWSTR szModel, LPWSTR szSerialNumber, LPWSTR szSoftwareRev,
                                LPWSTR ExpType) = 0;
    virtual HRESULT WriteRunHeaderInfo(double dExpectedRunTime, double dMassResolution, LPWSTR szComment1,
                                       LPWSTR szComment2) = 0;
    virtual HRESULT WriteData(unsigned char* pcData, LONG nDataSize, MBS_PacketTypes eType) = 0;
    virtual HRESULT SetTrailerHeaderNumFields(LONG nFields) = 0;
    virtual HRESULT WriteTrailerHeader() = 0;
    virtual HRESULT SetTrailerHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType, LONG nPrecision) = 0;
    virtual HRESULT SetStatusLogHeaderNumFields(LONG nFields) = 0;
    virtual HRESULT WriteStatusLogHeader() = 0;
    virtual HRESULT SetStatusLogHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType,
                                            LONG nPrecision) = 0;
    virtual HRESULT SetTuneDataHeaderNumFields(LONG nFields) = 0;
    virtual HRESULT WriteTuneDataHeader() = 0;
    virtual HRESULT SetTuneDataHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType, LONG nPrecision) = 0;
    virtual HRESULT WriteTuneData(unsigned char* pcData) = 0;
    virtual HRESULT WriteStatusLog(float fTime, unsigned char* pcData) = 0;
    virtual HRESULT WriteTrailer(unsigned char* pcData) = 0;
    virtual HRESULT WriteScanIndex(MBS_ScanIndex* pIndex) = 0;
    virtual HRESULT InitializeScanEvent(MBS_ScanEvent* pEvent) = 0;
    virtual HRESULT InitMethodScanEvents() = 0;
    virtual HRESULT SetMethodScanEvent(LONG nSegment, LONG nScanEvent, MBS_ScanEvent* pEvent) = 0;
    virtual HRESULT WriteMethodScanEvents() = 0;
    virtual HRESULT get_NumSpectra(LONG* p) = 0;
    virtual HRESULT get_StatusBufferSize(ULONG* p) = 0;
    virtual HRESULT get_TuneBufferSize(ULONG* p) = 0;
};

// raw spectrum summary object (not extensible)
struct IXRawInfo : IDispatch {
    static constexpr IID iid = zx::com::guid("{501913E2-7F92-46FB-BA7E-82A8BAEB0ECB}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT GetRawSpectrumInfo(BSTR bstrFileName, double dRTFrom, double dRTTo, VARIANT* ppsaraw,
                                       double* pdFirstMass, double* pdLastMass, BSTR* pbstrEncoded,
                                       LONG bUseFilter) = 0;
    virtual HRESULT GetTraceDataPoints(BSTR bstrRawfile, BSTR bstrMassrange, VARIANT* ppsaref) = 0;
};
