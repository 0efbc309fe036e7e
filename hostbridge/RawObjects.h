// The raw file object, the MS acquisition writer and the raw spectrum
// summary object of the bridge.
#pragma once
#include <memory>
#include <vector>

#include "hostbridge/Objects.h"
#include "hostbridge/hostfile/hostfile.h"

namespace hostbridge {

// A header of a record kind under construction: its field count and the
// fields set so far (a field index must lie below the count).
class HeaderBuilder {
public:
    void setCount(long n) { count_ = n; }
    long count() const { return count_; }
    // False for an index outside 0 to count - 1 or an unknown data type.
    bool setField(long idx, std::string label, int32_t dataType, long precision);
    // The byte size of one record.
    uint32_t bufferSize() const;
    CGenericDataHeader header() const;

private:
    long count_ = 0;
    std::vector<CGenericDataItem> items_;
};

}  // namespace hostbridge

// Raw files: create, save, read.
class CXRawStore final : public hostbridge::BridgeObject<IXRawStore> {
public:
    using BridgeObject::BridgeObject;
    ~CXRawStore() override;

    HRESULT Open(BSTR szFileName) override;
    HRESULT Close() override;
    HRESULT GetFileName(BSTR* p) override;
    HRESULT GetCreatorID(BSTR* p) override;
    HRESULT GetVersionNumber(LONG* p) override;
    HRESULT GetCreationDate(DATE* p) override;
    HRESULT IsError(LONG* p) override;
    HRESULT IsNewFile(LONG* p) override;
    HRESULT GetErrorCode(LONG* p) override;
    HRESULT GetErrorMessage(BSTR* p) override;
    HRESULT GetWarningMessage(BSTR* p) override;
    HRESULT GetSeqRowNumber(LONG* p) override;
    HRESULT GetSeqRowSampleType(LONG* p) override;
    HRESULT GetSeqRowDataPath(BSTR* p) override;
    HRESULT GetSeqRowRawFileName(BSTR* p) override;
    HRESULT GetSeqRowSampleName(BSTR* p) override;
    HRESULT GetSeqRowSampleID(BSTR* p) override;
    HRESULT GetSeqRowComment(BSTR* p) override;
    HRESULT GetSeqRowLevelName(BSTR* p) override;
    HRESULT GetSeqRowUserText(LONG nIndex, BSTR* p) override;
    HRESULT GetSeqRowInstrumentMethod(BSTR* p) override;
    HRESULT GetSeqRowProcessingMethod(BSTR* p) override;
    HRESULT GetSeqRowCalibrationFile(BSTR* p) override;
    HRESULT GetSeqRowVial(BSTR* p) override;
    HRESULT GetSeqRowInjectionVolume(double* p) override;
    HRESULT GetSeqRowSampleWeight(double* p) override;
    HRESULT GetSeqRowSampleVolume(double* p) override;
    HRESULT GetSeqRowISTDAmount(double* p) override;
    HRESULT GetSeqRowDilutionFactor(double* p) override;
    HRESULT GetSeqRowUserLabel(LONG nIndex, BSTR* p) override;
    HRESULT InAcquisition(LONG* p) override;
    HRESULT GetNumberOfControllers(LONG* p) override;
    HRESULT GetControllerType(LONG nIndex, LONG* p) override;
    HRESULT SetCurrentController(LONG nControllerType, LONG nControllerNumber) override;
    HRESULT GetCurrentController(LONG* pnType, LONG* pnNumber) override;
    HRESULT GetNumSpectra(LONG* p) override;
    HRESULT GetNumStatusLog(LONG* p) override;
    HRESULT GetNumErrorLog(LONG* p) override;
    HRESULT GetNumTuneData(LONG* p) override;
    HRESULT GetMassResolution(double* p) override;
    HRESULT GetExpectedRunTime(double* p) override;
    HRESULT GetNumTrailerExtra(LONG* p) override;
    HRESULT GetLowMass(double* p) override;
    HRESULT GetHighMass(double* p) override;
    HRESULT GetStartTime(double* p) override;
    HRESULT GetEndTime(double* p) override;
    HRESULT GetMaxIntegratedIntensity(double* p) override;
    HRESULT GetMaxIntensity(LONG* p) override;
    HRESULT GetFirstSpectrumNumber(LONG* p) override;
    HRESULT GetLastSpectrumNumber(LONG* p) override;
    HRESULT GetInstrumentID(LONG* p) override;
    HRESULT GetInletID(LONG* p) override;
    HRESULT GetErrorFlag(LONG* p) override;
    HRESULT GetSampleVolume(double* p) override;
    HRESULT GetSampleWeight(double* p) override;
    HRESULT GetVialNumber(LONG* p) override;
    HRESULT GetInjectionVolume(double* p) override;
    HRESULT GetFlags(BSTR* p) override;
    HRESULT GetAcquisitionFileName(BSTR* p) override;
    HRESULT GetInstrumentDescription(BSTR* p) override;
    HRESULT GetAcquisitionDate(BSTR* p) override;
    HRESULT GetOperator(BSTR* p) override;
    HRESULT GetComment1(BSTR* p) override;
    HRESULT GetComment2(BSTR* p) override;
    HRESULT GetSampleAmountUnits(BSTR* p) override;
    HRESULT GetInjectionAmountUnits(BSTR* p) override;
    HRESULT GetSampleVolumeUnits(BSTR* p) override;
    HRESULT RefreshViewOfFile() override;
    HRESULT Open2(LPWSTR szPath) override;
    HRESULT Create(LPWSTR szFileName, LPWSTR szSampleName, LPWSTR szSampleID, LPWSTR szComment, LPWSTR szInstMethod, LPWSTR szDescription, LPWSTR szSubStorage) override;
    HRESULT Save(LONG bPartial) override;

    double m_dMassTolerance = 0.2;
    double m_dEnergyTolerance = 0.01;
    int32_t m_nMassToleranceUnit = MBS_ToleranceUnit_AMU;

private:
    void closeFile();
    // Copies the named sub-storage of a method file into the raw file; an
    // unreadable method file is left out, a failure to store it throws.
    void copyMethod(const std::string& methodFile, const std::string& description, const std::string& subStorage);
    template <class T, class F>
    HRESULT fileValue(T* p, F f);
    template <class F>
    HRESULT fileText(BSTR* p, F f);
    template <class T, class F>
    HRESULT runValue(T* p, bool msOnly, F f);
    template <class F>
    HRESULT runText(BSTR* p, F f);

    std::unique_ptr<hostfile::CRawfile> file_;
    hostfile::CVirtualData* controller_ = nullptr;
    hostfile::CVirtualData* nonMsController_ = nullptr;
    hostfile::CVirtualMS* msController_ = nullptr;
};

// MS acquisition writer.
class CXVirMS final : public hostbridge::BridgeObject<IXVirMS> {
public:
    using BridgeObject::BridgeObject;
    ~CXVirMS() override;

    HRESULT Create(LPWSTR szFileName) override;
    HRESULT Close() override;
    HRESULT GetFileName(BSTR* pbstrFileName) override;
    HRESULT get_IsError(LONG* p) override;
    HRESULT get_ErrorCode(LONG* p) override;
    HRESULT get_IsValid(LONG* p) override;
    HRESULT WriteErrorLog(float fTime, LPWSTR szError) override;
    HRESULT WriteInstID(LPWSTR szName, LPWSTR szModel, LPWSTR szSerialNumber, LPWSTR szSoftwareRev, LPWSTR ExpType) override;
    HRESULT WriteRunHeaderInfo(double dExpectedRunTime, double dMassResolution, LPWSTR szComment1, LPWSTR szComment2) override;
    HRESULT WriteData(unsigned char* pcData, LONG nDataSize, MBS_PacketTypes eType) override;
    HRESULT SetTrailerHeaderNumFields(LONG nFields) override;
    HRESULT WriteTrailerHeader() override;
    HRESULT SetTrailerHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType, LONG nPrecision) override;
    HRESULT SetStatusLogHeaderNumFields(LONG nFields) override;
    HRESULT WriteStatusLogHeader() override;
    HRESULT SetStatusLogHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType, LONG nPrecision) override;
    HRESULT SetTuneDataHeaderNumFields(LONG nFields) override;
    HRESULT WriteTuneDataHeader() override;
    HRESULT SetTuneDataHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType, LONG nPrecision) override;
    HRESULT WriteTuneData(unsigned char* pcData) override;
    HRESULT WriteStatusLog(float fTime, unsigned char* pcData) override;
    HRESULT WriteTrailer(unsigned char* pcData) override;
    HRESULT WriteScanIndex(MBS_ScanIndex* pIndex) override;
    HRESULT InitializeScanEvent(MBS_ScanEvent* pEvent) override;
    HRESULT InitMethodScanEvents() override;
    HRESULT SetMethodScanEvent(LONG nSegment, LONG nScanEvent, MBS_ScanEvent* pEvent) override;
    HRESULT WriteMethodScanEvents() override;
    HRESULT get_NumSpectra(LONG* p) override;
    HRESULT get_StatusBufferSize(ULONG* p) override;
    HRESULT get_TuneBufferSize(ULONG* p) override;

private:
    HRESULT setNumFields(std::unique_ptr<hostbridge::HeaderBuilder>& b, LONG n);
    HRESULT setField(std::unique_ptr<hostbridge::HeaderBuilder>& b, HRESULT none, LONG idx, LPWSTR label,
                     MBS_DataTypes type, LONG precision);
    HRESULT writeHeader(std::unique_ptr<hostbridge::HeaderBuilder>& b, HRESULT none, hostfile::HeaderKind kind);

    std::unique_ptr<hostfile::CVirtualMS> writer_;
    std::unique_ptr<hostfile::CMSScanEvents> events_;
    std::unique_ptr<hostbridge::HeaderBuilder> trailer_, status_, tune_;
};

// Spectrum summaries of raw files.
class CXRawInfo final : public hostbridge::BridgeObject<IXRawInfo> {
public:
    using BridgeObject::BridgeObject;

    HRESULT GetRawSpectrumInfo(BSTR bstrFileName, double dRTFrom, double dRTTo, VARIANT* ppsaraw, double* pdFirstMass, double* pdLastMass, BSTR* pbstrEncoded, LONG bUseFilter) override;
    HRESULT GetTraceDataPoints(BSTR bstrRawfile, BSTR bstrMassrange, VARIANT* ppsaref) override;
};
