// The raw file object, the MS acquisition writer and the raw spectrum
// summary object of the bridge.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostbridge/MassList.h"
#include "hostbridge/Objects.h"
#include "hostbridge/ScanFilter.h"
#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/tessfile/RawChro.h"

namespace hostbridge {

// A header of a record kind under construction: its field count and the
// fields set so far (a field index must lie below the count).
class HeaderBuilder {
public:
    // Stores n unchecked and leaves items_ alone. After setCount(3) setField accepts the indexes
    // 0, 1 and 2; after zero or a negative count it accepts none. A new builder starts at zero, so
    // the count has to be given before the first field.
    void setCount(long n) { count_ = n; }
    // The announced count, not the number of fields filled in: after setCount(3) and a single
    // setField it is still 3.
    long count() const { return count_; }
    // False for an index outside 0 to count - 1 or an unknown data type.
    bool setField(long idx, std::string label, int32_t dataType, long precision);
    // The byte size of one record.
    uint32_t bufferSize() const;
    // Returned by value, so the caller gets an object separate from the builder, which can go on
    // being changed or be destroyed.
    CGenericDataHeader header() const;

private:
    long count_ = 0;
    // Nothing in setCount keeps the length of this vector equal to count_, so code that needs the
    // number of fields should ask count() and not items_.size().
    std::vector<CGenericDataItem> items_;
};

}  // namespace hostbridge

// Raw files: create, save, read.
class CXRawStore final : public hostbridge::BridgeObject<IXRawStore> {
public:
    using BridgeObject::BridgeObject;
    // The override keyword makes the compiler insist on a virtual destructor in a base. That is
    // what lets a delete through a base pointer reach this class and release file_.
    ~CXRawStore() override;

    // file_ is a single owner, so an object has one file open at a time; a client that compares
    // two files needs two objects.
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
    // Changes which run the members after it describe. It does not touch the tolerances, which are
    // plain fields of the object.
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
    // This and the next three members are declared earlier here than in IXRawStore. That is
    // harmless, since an override takes the slot of the base declaration; only the order in the
    // interface matters to clients.
    HRESULT RefreshViewOfFile() override;
    HRESULT Open2(LPWSTR szPath) override;
    // The last three strings, method, description and sub-storage, match the arguments of
    // copyMethod in the same order. As copyMethod can throw, the exception has to be caught before
    // it would cross the COM boundary, where only an HRESULT may pass.
    HRESULT Create(LPWSTR szFileName, LPWSTR szSampleName, LPWSTR szSampleID, LPWSTR szComment, LPWSTR szInstMethod, LPWSTR szDescription, LPWSTR szSubStorage) override;
    HRESULT Save(LONG bPartial) override;

    // Scan navigation, filters, per-scan records, mass lists, chromatograms
    // and averaged spectra.
    HRESULT GetFilters(VARIANT* pvarFilterArray, LONG* pnArraySize) override;
    // Both directions between time and scan number are needed by the time-based members, which
    // find the scan first and then do the work of their scan-based twins.
    HRESULT ScanNumFromRT(double dRT, LONG* pnScanNumber) override;
    HRESULT RTFromScanNum(LONG nScanNumber, double* pdRT) override;
    HRESULT GetFilterForScanNum(LONG nScanNumber, BSTR* pbstrFilter) override;
    HRESULT GetFilterForScanRT(double dRT, BSTR* pbstrFilter) override;
    HRESULT GetMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList, VARIANT* pvarPeakFlags, LONG* pnArraySize) override;
    // Differs from the form above only in its first argument, which is the case atTime exists for:
    // the time becomes a scan number and the rest runs unchanged.
    HRESULT GetMassListFromRT(double* pdRT, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList, VARIANT* pvarPeakFlags, LONG* pnArraySize) override;
    HRESULT GetNextMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList, VARIANT* pvarPeakFlags, LONG* pnArraySize) override;
    HRESULT GetPrevMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList, VARIANT* pvarPeakFlags, LONG* pnArraySize) override;
    HRESULT IsProfileScanForScanNum(LONG nScanNumber, LONG* pbIsProfileScan) override;
    HRESULT IsCentroidScanForScanNum(LONG nScanNumber, LONG* pbIsCentroidScan) override;
    HRESULT GetScanHeaderInfoForScanNum(LONG nScanNumber, LONG* pnNumPackets, double* pdStartTime, double* pdLowMass, double* pdHighMass, double* pdTIC, double* pdBasePeakMass, double* pdBasePeakIntensity, LONG* pnNumChannels, LONG* pbUniformTime, double* pdFrequency) override;
    HRESULT GetStatusLogForScanNum(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) override;
    HRESULT GetStatusLogForRT(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) override;
    HRESULT GetStatusLogLabelsForScanNum(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels, LONG* pnArraySize) override;
    HRESULT GetStatusLogLabelsForRT(double* pdRT, VARIANT* pvarLabels, LONG* pnArraySize) override;
    HRESULT GetStatusLogValueForScanNum(LONG nScanNumber, BSTR bstrLabel, double* pdStatusLogRT, VARIANT* pvarValue) override;
    HRESULT GetStatusLogValueForRT(double* pdRT, BSTR bstrLabel, VARIANT* pvarValue) override;
    // The list form and the single-value form further down read the same record; recordMember
    // covers both, so a change to how records are found belongs there.
    HRESULT GetTrailerExtraForScanNum(LONG nScanNumber, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) override;
    HRESULT GetTrailerExtraForRT(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) override;
    HRESULT GetTrailerExtraLabelsForScanNum(LONG nScanNumber, VARIANT* pvarLabels, LONG* pnArraySize) override;
    HRESULT GetTrailerExtraLabelsForRT(double* pdRT, VARIANT* pvarLabels, LONG* pnArraySize) override;
    HRESULT GetTrailerExtraValueForScanNum(LONG nScanNumber, BSTR bstrLabel, VARIANT* pvarValue) override;
    HRESULT GetTrailerExtraValueForRT(double* pdRT, BSTR bstrLabel, VARIANT* pvarValue) override;
    HRESULT GetErrorLogItem(LONG nItemNumber, double* pdRT, BSTR* pbstrErrorMessage) override;
    HRESULT GetTuneData(LONG nSegmentNumber, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) override;
    HRESULT GetNumInstMethods(LONG* pnNumInstMethods) override;
    HRESULT GetInstMethod(LONG nInstMethodItem, BSTR* pbstrInstMethod) override;
    // The text form of the single chromatogram. It fills filterText of a ChroRequest, where the
    // record forms fill filterRecord.
    HRESULT GetChroData(LONG nChroType1, LONG nChroOperator, LONG nChroType2, BSTR bstrFilter, BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime, double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue, VARIANT* pvarChroData, VARIANT* pvarPeakFlags, LONG* pnArraySize) override;
    HRESULT GetTuneDataValue(LONG nSegmentNumber, BSTR bstrLabel, VARIANT* pvarValue) override;
    HRESULT GetTuneDataLabels(LONG nSegmentNumber, VARIANT* pvarLabels, LONG* pnArraySize) override;
    HRESULT GetInstName(BSTR* p) override;
    HRESULT GetInstModel(BSTR* p) override;
    HRESULT GetInstSerialNumber(BSTR* p) override;
    HRESULT GetInstSoftwareVersion(BSTR* p) override;
    HRESULT GetInstHardwareVersion(BSTR* p) override;
    HRESULT GetInstFlags(BSTR* p) override;
    HRESULT GetInstNumChannelLabels(LONG* p) override;
    HRESULT GetInstChannelLabel(LONG nChannelLabelNumber, BSTR* p) override;
    HRESULT GetNumberOfControllersOfType(LONG nControllerType, LONG* p) override;
    HRESULT GetAverageMassList(LONG* pnFirstAvgScanNumber, LONG* pnLastAvgScanNumber, LONG* pnFirstBkg1ScanNumber, LONG* pnLastBkg1ScanNumber, LONG* pnFirstBkg2ScanNumber, LONG* pnLastBkg2ScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList, VARIANT* pvarPeakFlags, LONG* pnArraySize) override;
    HRESULT GetChroData2(LONG nChroType1, LONG nChroOperator, LONG nChroType2, MBS_Filter* pFilter, BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime, double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue, MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize) override;
    HRESULT GetMassListFromScanNum2(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize) override;
    HRESULT GetMassListFromRT2(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize) override;
    HRESULT GetChroData2Multi(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, LONG* pnChroTraceType, double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType, LONG* pnSmoothingValue, double* pdDelay, MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize, LONG nEntries) override;
    // Shares stepFromTime with GetPrevScanRTFromRT; the two differ in the direction flag.
    HRESULT GetNextScanRTFromRT(double dRT, MBS_Filter* pFilter, double* pdNextRT) override;
    HRESULT get_MassTolerance(double* p) override;
    HRESULT put_MassTolerance(double v) override;
    HRESULT get_EnergyTolerance(double* p) override;
    HRESULT put_EnergyTolerance(double v) override;
    HRESULT GetPrevScanRTFromRT(double dRT, MBS_Filter* pFilter, double* pdNextRT) override;
    HRESULT GetAverageMassList2(LONG* pnScanNumbers, LONG nNumScanNumbers, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize, LONG* pnFirstScanNumber, LONG* pnLastScanNumber, double* pdStartRT, double* pdEndRT, LONG* pnAveragedScans) override;
    HRESULT InitializeFilter(MBS_Filter* pFilter) override;
    HRESULT get_MassToleranceUnit(LONG* p) override;
    // The field behind this is an int32_t, and a new object starts with MBS_ToleranceUnit_AMU.
    HRESULT put_MassToleranceUnit(LONG v) override;
    HRESULT get_IsValid(LONG* pVal) override;
    HRESULT GetChroData3(LONG nChroType1, LONG nChroOperator, LONG nChroType2, MBS_Filter* pFilter, BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime, double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue, MBS_DataPeak_Float** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize) override;
    HRESULT GetMassListFromScanNum3(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize) override;
    HRESULT GetMassListFromRT3(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize) override;
    HRESULT GetChroData3Multi(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, LONG* pnChroTraceType, double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType, LONG* pnSmoothingValue, double* pdDelay, MBS_DataPeak_Float** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize, LONG nEntries) override;
    HRESULT GetFilterForScanNum2(LONG nScanNumber, MBS_Filter* pFilter) override;
    HRESULT GetFilterForScanRT2(double dRT, MBS_Filter* pFilter) override;
    HRESULT GetFilters2(MBS_Filter** ppFilters, LONG* pnArraySize) override;
    HRESULT GetChroData4(LONG nChroType1, MBS_Filter* pFilter, MBS_MassRange* pMassRanges, LONG nMassRanges, double dDelay, double* pdStartTime, double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue, MBS_DataPeak** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize) override;
    HRESULT GetChroData4Multi(MBS_Filter** ppFilter, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, LONG* pnChroTraceType, double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType, LONG* pnSmoothingValue, double* pdDelay, MBS_DataPeak** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize, LONG nEntries) override;
    HRESULT GetMassListFromScanNum4(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize, MBS_ExtraPeakLabel** ppXExtraPeakLabels, LONG* pnExtraLabelsArraySize) override;
    HRESULT GetMassListFromRT4(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize, MBS_ExtraPeakLabel** ppXExtraPeakLabels, LONG* pnExtraLabelsArraySize) override;
    HRESULT GetMassListFromScanNum5(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize, MBS_ExtraPeakLabel** ppXExtraPeakLabels, LONG* pnExtraLabelsArraySize) override;
    HRESULT GetMassListFromRT5(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize, MBS_ExtraPeakLabel** ppXExtraPeakLabels, LONG* pnExtraLabelsArraySize) override;

    // Belongs to the object and not to the open file. With the default unit below, a new object
    // tests masses with a tolerance of 0.2 AMU.
    double m_dMassTolerance = 0.2;
    // Has no unit field beside it; m_nMassToleranceUnit is for the mass tolerance.
    double m_dEnergyTolerance = 0.01;
    // Reinterprets the number in m_dMassTolerance: the same 0.2 means another width in another
    // unit, so code that changes one usually has to set both.
    int32_t m_nMassToleranceUnit = MBS_ToleranceUnit_AMU;

    // The filter test with the object's tolerances (a null controller is
    // the current MS controller).
    int ScanEventPassesFilter(const CFilter* filter, const hostfile::_fi_scan_index* index,
                              const hostfile::CVirtualMS* ms, const hostfile::CScanEvent* event) const;
    // Replaces the points of the traces with those of the current
    // controller's scans from first to last (-1: the run's ends).
    void ComputeChromatogram(CRawChro* const* traces, int count, long first, long last);

private:
    // Packs the three public fields into one value for the filter test. It is a copy, so a later
    // put_ call does not affect a test already under way.
    hostbridge::Tolerances tolerances() const;
    // Takes the controller as an argument instead of using controller_, so the same test also
    // works for one that is not selected.
    bool inWindow(double t, const hostfile::CVirtualData* c) const;
    // The counterpart of inWindow for scan numbers. A number should pass it before it is used to
    // look up a scan record.
    bool inRange(long n, const hostfile::CVirtualData* c) const;
    // Delivers the filter in the internal CFilter form, from which the text and the record members
    // can both be made.
    HRESULT filterOfScan(LONG nScanNumber, CFilter* out);
    // One body for the four members that return the filter of a scan. byTime chooses whether dRT
    // or nScanNumber counts, and the other is then a filler; put converts the CFilter to the
    // caller's type, a BSTR or an MBS_Filter.
    template <class Out, class Put>
    HRESULT filterMember(bool byTime, double dRT, LONG nScanNumber, Out* out, Put put);
    // Labels and values are parallel, entry i of one naming entry i of the other, and a single
    // size is returned for both, so the vectors must be equally long.
    HRESULT putLists(const std::vector<std::string>& labels, const std::vector<std::string>& values,
                     VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize);
    // The status log is searched by time. A query by scan first has to find the time of that scan,
    // which is why statusLogForScan has an additional time output.
    HRESULT statusLogAt(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize);
    HRESULT statusLogForScan(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels, VARIANT* pvarValues,
                             LONG* pnArraySize);
    // Covers trailer and tune data, told apart by kind; n is a scan number for the first and a
    // segment number for the second. With single set, bstrLabel and pvarValue are in use,
    // otherwise the two list arguments and the size.
    HRESULT recordMember(hostfile::HeaderKind kind, LONG n, VARIANT* pvarLabels, VARIANT* pvarValues,
                         LONG* pnArraySize, bool single, BSTR bstrLabel, VARIANT* pvarValue);
    // byScan is called with the scan found for *pdRT, so the three trailer members by time need no
    // code of their own for the record.
    template <class F>
    HRESULT trailerAtTime(double* pdRT, F byScan);
    // The pointer to member picks one string of CInstID, so the text getters of the instrument
    // share their checks and differ in a single argument.
    HRESULT instText(BSTR* p, std::string hostfile::CInstID::*field);
    // Chromatograms: one request of the single members.
    struct ChroRequest {
        // The struct has no default values: braces set left-out members to zero, but a plain local
        // variable would hold random pointers. The order is that of the first three arguments of
        // GetChroData.
        LONG type1, op, type2;
        // Borrowed, like the other pointers here. The text has to live until the request has been
        // worked off, and copying the struct copies the address and not the string.
        const std::string* filterText;  // GetChroData
        // Used in place of filterText; a request fills the one that fits the calling member and
        // leaves the other null.
        MBS_Filter* filterRecord;       // the record forms
        // Still owned by the caller of the COM member, so the helpers must not free them. With
        // form4 the ranges come from rangeArray instead.
        BSTR ranges1, ranges2;
        // Decides which of the following members are read: true means rangeArray with rangeCount
        // and neither an operator nor a second type.
        bool form4;                     // one trace, ranges as records
        MBS_MassRange* rangeArray;
        // The length of rangeArray, which carries no end mark of its own.
        LONG rangeCount;
        double delay;
        // Points at the caller's variable and not at a copy, so when the ends of the run are put
        // in place of the given times, the caller sees the times really used.
        double* start;
        double* end;
        LONG smoothType, smoothPoints;
        // Lets a member add checks that need the final start and end times. An empty std::function
        // throws when called, so it has to be tested first.
        std::function<HRESULT()> extraChecks;  // after the whole-run substitution
    };
    // Ownership of the finished trace passes to the caller through out. The request is const, yet
    // the times behind its start and end pointers can still be changed.
    HRESULT chroSingle(const ChroRequest& q, std::unique_ptr<CRawChro>* out);
    // Takes the request by value, so it can complete its own copy, for instance with extraChecks.
    // Rec is the point type of the calling member, and labels has no place in GetChroData2, which
    // returns no label records.
    template <class Rec>
    HRESULT chroRecords(ChroRequest q, Rec** ppXDataPeaks, MBS_DataPeakLabelInfo** labels, LONG* pnArraySize,
                        bool rounded);
    // Serves the three Multi members. form4 chooses between pbstrMassRanges and the pair
    // ppMassRanges and pnMassRanges, so the unused side can be null. The entry count comes from
    // the client, so it has to be checked before any array is read.
    template <class Rec>
    HRESULT chroMulti(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                      LONG* pnChroTraceType, double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType,
                      LONG* pnSmoothingValue, double* pdDelay, Rec** ppXDataPeaks, MBS_DataPeakLabelInfo** labels,
                      LONG* pnArraySize, LONG nEntries, bool form4);
    // The result is a time and not a scan number, so a client can pass it back in as dRT and walk
    // through the matching scans.
    HRESULT stepFromTime(double dRT, MBS_Filter* pFilter, double* pdNextRT, bool forward);
    // Averaged spectra.
    HRESULT AverageScanRanges(LONG* first1, LONG* last1, LONG* first2, LONG* last2, const CFilter* filter,
                              LONG* profile, hostfile::CRawScan* averaged);
    // Mass lists.
    long stepPassing(long s, const CFilter* f, bool forward);
    // Has no direction, unlike stepPassing. Both return a bare number without an HRESULT, so the
    // caller has to recognise the case of no matching scan from the value before using it.
    long nearestPassingScan(long s, const CFilter* f);
    // The common core of the mass list members: it leaves the result in w, and the callers turn
    // that into VARIANTs or records. Width is const here, so writing a peak width back is up to
    // the callers.
    HRESULT extractMassList(LONG* pnScanNumber, const CFilter* f, LONG cutType, LONG cutValue, LONG maxPeaks,
                            LONG centroid, const double* width, hostbridge::MassListWork* w);
    // step tells the three members by scan number apart: stay at the scan, go to the next or go to
    // the previous. The other arguments are theirs unchanged.
    HRESULT massListVariant(int step, LONG* pnScanNumber, BSTR bstrFilter, LONG cutType, LONG cutValue,
                            LONG maxPeaks, LONG centroid, double* width, VARIANT* pvarMassList,
                            VARIANT* pvarPeakFlags, LONG* pnArraySize);
    // The general form of trailerAtTime, used where the work is given as a callable that takes the
    // scan. The time is passed by pointer so that it can be updated for the scan chosen.
    template <class F>
    HRESULT atTime(double* pdRT, F byScan);
    // The template is only declared here, as are the other private ones. Its body must be visible
    // in the source file that calls it, or the program does not link.
    template <class Rec>
    HRESULT massListRecords(LONG* pnScanNumber, MBS_Filter* pFilter, LONG cutType, LONG cutValue, LONG maxPeaks,
                            LONG centroid, double* width, LONG** ppnSegmentSizes, MBS_MassRange** ppMassRanges,
                            LONG* pnMassRanges, Rec** ppXDataPeaks, LONG* pnArraySize);
    // Returns nothing, so it fits the destructor as well as Close. file_ and the three controller
    // pointers have to be cleared together, since a pointer left behind would refer to a run of a
    // file that is no longer open.
    void closeFile();
    // Copies the named sub-storage of a method file into the raw file; an
    // unreadable method file is left out, a failure to store it throws.
    void copyMethod(const std::string& methodFile, const std::string& description, const std::string& subStorage);
    // For values of the file as a whole, which need file_ but no selected controller. f reads the
    // value and T follows the caller's pointer, for example LONG or double.
    template <class T, class F>
    HRESULT fileValue(T* p, F f);
    template <class F>
    HRESULT fileText(BSTR* p, F f);
    // For values of the selected run. With msOnly set another kind of controller is not enough, as
    // the value exists only for MS runs.
    template <class T, class F>
    HRESULT runValue(T* p, bool msOnly, F f);
    template <class F>
    HRESULT runText(BSTR* p, F f);

    // The one owning pointer of the four; null means that no file is open, which has to be tested
    // before any use.
    std::unique_ptr<hostfile::CRawfile> file_;
    // The selected controller through its general type. It owns nothing, and it is null in a new
    // object.
    hostfile::CVirtualData* controller_ = nullptr;
    hostfile::CVirtualData* nonMsController_ = nullptr;
    // Has the derived type, so scan events and filters can be reached without a cast. Code that
    // needs them must test this pointer, because controller_ can be set while this one is null.
    hostfile::CVirtualMS* msController_ = nullptr;
};

// A range text in the notation of a filter's mass ranges ("100-110, 200");
// 0x80002108 (and no ranges) when it does not parse.
HRESULT ParseMassRangeText(const std::string& text, std::vector<CMassRange>* ranges);

// MS acquisition writer.
class CXVirMS final : public hostbridge::BridgeObject<IXVirMS> {
public:
    using BridgeObject::BridgeObject;
    // Once the body has run, the members go in reverse order of declaration: the header builders
    // first, then events_, and writer_ last.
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
    // Can create the builder, so it comes first; the SetTrailerHeaderField calls and
    // WriteTrailerHeader work on what it left.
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
    // Prepares events_, which SetMethodScanEvent then fills in memory and WriteMethodScanEvents
    // hands to the writer.
    HRESULT InitMethodScanEvents() override;
    HRESULT SetMethodScanEvent(LONG nSegment, LONG nScanEvent, MBS_ScanEvent* pEvent) override;
    HRESULT WriteMethodScanEvents() override;
    HRESULT get_NumSpectra(LONG* p) override;
    HRESULT get_StatusBufferSize(ULONG* p) override;
    HRESULT get_TuneBufferSize(ULONG* p) override;

private:
    // Takes the unique_ptr by reference so that it can create the builder in trailer_, status_ or
    // tune_, whichever the caller names.
    HRESULT setNumFields(std::unique_ptr<hostbridge::HeaderBuilder>& b, LONG n);
    // none is the code to answer when b is still empty. The caller supplies it, so the three
    // record kinds can report different errors from one body.
    HRESULT setField(std::unique_ptr<hostbridge::HeaderBuilder>& b, HRESULT none, LONG idx, LPWSTR label,
                     MBS_DataTypes type, LONG precision);
    // kind has to fit the builder passed in b; nothing in the types ties the two together, so a
    // wrong pair would store one header as another.
    HRESULT writeHeader(std::unique_ptr<hostbridge::HeaderBuilder>& b, HRESULT none, hostfile::HeaderKind kind);

    // Null until Create has succeeded, so the writing members have to check it first.
    std::unique_ptr<hostfile::CVirtualMS> writer_;
    std::unique_ptr<hostfile::CMSScanEvents> events_;
    // Three independent builders, so the headers can be prepared in any order or interleaved
    // without mixing their fields.
    std::unique_ptr<hostbridge::HeaderBuilder> trailer_, status_, tune_;
};

// Spectrum summaries of raw files.
class CXRawInfo final : public hostbridge::BridgeObject<IXRawInfo> {
public:
    using BridgeObject::BridgeObject;

    // The class has no data members, so nothing is kept from one call to the next and a file
    // opened for a call has to be closed within it.
    HRESULT GetRawSpectrumInfo(BSTR bstrFileName, double dRTFrom, double dRTTo, VARIANT* ppsaraw, double* pdFirstMass, double* pdLastMass, BSTR* pbstrEncoded, LONG bUseFilter) override;
    HRESULT GetTraceDataPoints(BSTR bstrRawfile, BSTR bstrMassrange, VARIANT* ppsaref) override;
};
