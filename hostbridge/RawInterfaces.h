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
    // BridgeObject::findInterface compares the requested id with this constant and then with
    // IDispatch's, and answers both with the same pointer. Clients carry the number in their own
    // binaries, so a changed signature or slot order needs a new interface under a new id.
    static constexpr IID iid = zx::com::guid("{1F251063-3C61-4C6D-9E9D-6DA9A83AC3A5}");
    // Static, so it takes no vtable slot. A span refers to its elements without owning them, so
    // the table behind it has to outlive whoever reads it.
    static std::span<const zx::com::DispMember> dispatchMembers();

    // IUnknown fills slots 0 to 2 and IDispatch 3 to 6, so Open is slot 7, Close 8 and GetFileName
    // 9. Clients of a dual interface call by slot, which is why a new member belongs at the very
    // end: one inserted here would send later calls to a neighbouring method.
    virtual HRESULT Open(BSTR szFileName) = 0;
    virtual HRESULT Close() = 0;
    // By the COM rule for out strings the callee allocates and the caller frees with
    // SysFreeString. The variable passed in should hold no string yet, because it is overwritten
    // and not released.
    virtual HRESULT GetFileName(BSTR* p) = 0;
    virtual HRESULT GetCreatorID(BSTR* p) = 0;
    virtual HRESULT GetVersionNumber(LONG* p) = 0;
    // A DATE counts days from 30 December 1899, with the time of day as the fraction: 2.5 is noon
    // on 1 January 1900. GetAcquisitionDate hands back text instead.
    virtual HRESULT GetCreationDate(DATE* p) = 0;
    // Two results come back. The HRESULT tells whether the question could be answered and *p holds
    // the answer, so a caller has to look at both.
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
    // nIndex is a position across the file's controllers, whereas SetCurrentController wants a
    // type and a number. GetNumberOfControllersOfType gives the count for one type.
    virtual HRESULT GetControllerType(LONG nIndex, LONG* p) = 0;
    // The choice is state of the object, not of the call: later queries about the run read from
    // the controller selected here, and two callers sharing one object share the selection too.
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
    // A LONG ends at 2147483647, while the integrated intensity one slot earlier is a double and
    // has no such limit in practice.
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
    // Scan navigation, filters and per-scan records; mass lists; chromatograms.
    virtual HRESULT GetFilters(VARIANT* pvarFilterArray, LONG* pnArraySize) = 0;
    // The time goes in by value, so the call cannot report the time of the scan it chose.
    // RTFromScanNum on the returned number gives that.
    virtual HRESULT ScanNumFromRT(double dRT, LONG* pnScanNumber) = 0;
    virtual HRESULT RTFromScanNum(LONG nScanNumber, double* pdRT) = 0;
    virtual HRESULT GetFilterForScanNum(LONG nScanNumber, BSTR* pbstrFilter) = 0;
    virtual HRESULT GetFilterForScanRT(double dRT, BSTR* pbstrFilter) = 0;
    // The scan number goes by pointer, so the call can start from the caller's number and write
    // back another one. A loop over scans should keep its counter in a separate variable. The four
    // LONGs after the filter have the same type, so the compiler does not notice when two are
    // swapped.
    virtual HRESULT GetMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList,
                                           VARIANT* pvarPeakFlags, LONG* pnArraySize) = 0;
    // As with the scan number above, the time is passed by pointer and may differ after the call;
    // copy it first if the requested value is still needed.
    virtual HRESULT GetMassListFromRT(double* pdRT, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList,
                                      VARIANT* pvarPeakFlags, LONG* pnArraySize) = 0;
    virtual HRESULT GetNextMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList,
                                               VARIANT* pvarPeakFlags, LONG* pnArraySize) = 0;
    // The signature equals that of GetNextMassListFromScanNum in the slot before. If the two
    // changed places the program would still build and run, but existing clients would walk the
    // scans in the opposite direction.
    virtual HRESULT GetPrevMassListFromScanNum(LONG* pnScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, VARIANT* pvarMassList,
                                               VARIANT* pvarPeakFlags, LONG* pnArraySize) = 0;
    virtual HRESULT IsProfileScanForScanNum(LONG nScanNumber, LONG* pbIsProfileScan) = 0;
    virtual HRESULT IsCentroidScanForScanNum(LONG nScanNumber, LONG* pbIsCentroidScan) = 0;
    // Ten outputs follow the scan number, six of them doubles in a row from pdStartTime to
    // pdBasePeakIntensity. Only their position tells them apart.
    virtual HRESULT GetScanHeaderInfoForScanNum(LONG nScanNumber, LONG* pnNumPackets, double* pdStartTime,
                                                double* pdLowMass, double* pdHighMass, double* pdTIC,
                                                double* pdBasePeakMass, double* pdBasePeakIntensity,
                                                LONG* pnNumChannels, LONG* pbUniformTime, double* pdFrequency) = 0;
    // Status records are written with a time (IXVirMS::WriteStatusLog) and not with a scan number.
    // A query by scan therefore has a separate output for the time of the record it found.
    virtual HRESULT GetStatusLogForScanNum(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels,
                                           VARIANT* pvarValues, LONG* pnArraySize) = 0;
    // Here one pointer carries both the requested time and any time handed back, where the form by
    // scan number has pdStatusLogRT for the second.
    virtual HRESULT GetStatusLogForRT(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) = 0;
    virtual HRESULT GetStatusLogLabelsForScanNum(LONG nScanNumber, double* pdStatusLogRT, VARIANT* pvarLabels,
                                                 LONG* pnArraySize) = 0;
    virtual HRESULT GetStatusLogLabelsForRT(double* pdRT, VARIANT* pvarLabels, LONG* pnArraySize) = 0;
    // bstrLabel is an input, so it stays the caller's to free. The value comes back in a VARIANT
    // because the data type differs from field to field; the caller clears it with VariantClear.
    virtual HRESULT GetStatusLogValueForScanNum(LONG nScanNumber, BSTR bstrLabel, double* pdStatusLogRT,
                                                VARIANT* pvarValue) = 0;
    virtual HRESULT GetStatusLogValueForRT(double* pdRT, BSTR bstrLabel, VARIANT* pvarValue) = 0;
    // Unlike the status log forms there is no time output: trailer records are written without a
    // time, through IXVirMS::WriteTrailer.
    virtual HRESULT GetTrailerExtraForScanNum(LONG nScanNumber, VARIANT* pvarLabels, VARIANT* pvarValues,
                                              LONG* pnArraySize) = 0;
    virtual HRESULT GetTrailerExtraForRT(double* pdRT, VARIANT* pvarLabels, VARIANT* pvarValues,
                                         LONG* pnArraySize) = 0;
    virtual HRESULT GetTrailerExtraLabelsForScanNum(LONG nScanNumber, VARIANT* pvarLabels, LONG* pnArraySize) = 0;
    virtual HRESULT GetTrailerExtraLabelsForRT(double* pdRT, VARIANT* pvarLabels, LONG* pnArraySize) = 0;
    virtual HRESULT GetTrailerExtraValueForScanNum(LONG nScanNumber, BSTR bstrLabel, VARIANT* pvarValue) = 0;
    virtual HRESULT GetTrailerExtraValueForRT(double* pdRT, BSTR bstrLabel, VARIANT* pvarValue) = 0;
    virtual HRESULT GetErrorLogItem(LONG nItemNumber, double* pdRT, BSTR* pbstrErrorMessage) = 0;
    // Tune data is addressed by segment number, not by scan or time, so a scan number passed here
    // would be taken for a segment.
    virtual HRESULT GetTuneData(LONG nSegmentNumber, VARIANT* pvarLabels, VARIANT* pvarValues, LONG* pnArraySize) = 0;
    virtual HRESULT GetNumInstMethods(LONG* pnNumInstMethods) = 0;
    virtual HRESULT GetInstMethod(LONG nInstMethodItem, BSTR* pbstrInstMethod) = 0;
    // The two range texts belong to the two chromatogram types on either side of the operator.
    // Start and end are pointers because the call can replace them with the times it really used.
    virtual HRESULT GetChroData(LONG nChroType1, LONG nChroOperator, LONG nChroType2, BSTR bstrFilter,
                                BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime,
                                double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue, VARIANT* pvarChroData,
                                VARIANT* pvarPeakFlags, LONG* pnArraySize) = 0;
    virtual HRESULT RefreshViewOfFile() = 0;
    virtual HRESULT GetTuneDataValue(LONG nSegmentNumber, BSTR bstrLabel, VARIANT* pvarValue) = 0;
    virtual HRESULT GetTuneDataLabels(LONG nSegmentNumber, VARIANT* pvarLabels, LONG* pnArraySize) = 0;
    virtual HRESULT GetInstName(BSTR* p) = 0;
    virtual HRESULT GetInstModel(BSTR* p) = 0;
    virtual HRESULT GetInstSerialNumber(BSTR* p) = 0;
    virtual HRESULT GetInstSoftwareVersion(BSTR* p) = 0;
    virtual HRESULT GetInstHardwareVersion(BSTR* p) = 0;
    virtual HRESULT GetInstFlags(BSTR* p) = 0;
    virtual HRESULT GetInstNumChannelLabels(LONG* p) = 0;
    virtual HRESULT GetInstChannelLabel(LONG nChannelLabelNumber, BSTR* p) = 0;
    virtual HRESULT GetNumberOfControllersOfType(LONG nControllerType, LONG* p) = 0;
    // Three pairs of scan numbers, one to average and two for background, come as six LONG
    // pointers in a row. Being pointers, they can be written back like the single scan number of
    // the other mass list members.
    virtual HRESULT GetAverageMassList(LONG* pnFirstAvgScanNumber, LONG* pnLastAvgScanNumber,
                                       LONG* pnFirstBkg1ScanNumber, LONG* pnLastBkg1ScanNumber,
                                       LONG* pnFirstBkg2ScanNumber, LONG* pnLastBkg2ScanNumber, BSTR bstrFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth,
                                       VARIANT* pvarMassList, VARIANT* pvarPeakFlags, LONG* pnArraySize) = 0;
    // The first of the record forms: the filter comes in as an MBS_Filter instead of text, and the
    // points leave as an array of structures instead of a VARIANT. The caller passes the address
    // of a pointer, not a buffer, and reads the length from pnArraySize.
    virtual HRESULT GetChroData2(LONG nChroType1, LONG nChroOperator, LONG nChroType2, MBS_Filter* pFilter,
                                 BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime,
                                 double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue,
                                 MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize) = 0;
    // ppnSegmentSizes has no count of its own; the counts handed back are pnMassRanges and
    // pnArraySize. Here ppMassRanges is an output, unlike the argument of the same name in
    // GetChroData4Multi.
    virtual HRESULT GetMassListFromScanNum2(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                            MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                            MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize) = 0;
    virtual HRESULT GetMassListFromRT2(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                       MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks,
                                       LONG* pnArraySize) = 0;
    // Works on nEntries traces in one call. What GetChroData2 takes by value, such as the
    // smoothing type and the delay, becomes an array here, and nEntries is the only length given:
    // with 3, the call may read elements 0 to 2, so no input array may be shorter.
    virtual HRESULT GetChroData2Multi(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, LONG* pnChroTraceType,
                                      double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType,
                                      LONG* pnSmoothingValue, double* pdDelay, MBS_DataPeak** ppXDataPeaks,
                                      LONG* pnArraySize, LONG nEntries) = 0;
    virtual HRESULT GetNextScanRTFromRT(double dRT, MBS_Filter* pFilter, double* pdNextRT) = 0;
    virtual HRESULT get_MassTolerance(double* p) = 0;
    // The number has no unit of its own; it is read in the unit of get_MassToleranceUnit. As the
    // two are set by separate calls, a filter query made between them would see a new value with
    // an old unit, or the reverse.
    virtual HRESULT put_MassTolerance(double v) = 0;
    virtual HRESULT get_EnergyTolerance(double* p) = 0;
    virtual HRESULT put_EnergyTolerance(double v) = 0;
    // Split from GetNextScanRTFromRT by the four tolerance accessors, and it has to stay there to
    // keep its slot. The output is called pdNextRT here as well, although the step goes backwards.
    virtual HRESULT GetPrevScanRTFromRT(double dRT, MBS_Filter* pFilter, double* pdNextRT) = 0;
    // Takes an explicit list of nNumScanNumbers scans, where GetAverageMassList takes first and
    // last numbers, so the scans need not be adjacent.
    virtual HRESULT GetAverageMassList2(LONG* pnScanNumbers, LONG nNumScanNumbers, LONG** ppnSegmentSizes,
                                        MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks,
                                        LONG* pnArraySize, LONG* pnFirstScanNumber, LONG* pnLastScanNumber,
                                        double* pdStartRT, double* pdEndRT, LONG* pnAveragedScans) = 0;
    virtual HRESULT InitializeFilter(MBS_Filter* pFilter) = 0;
    virtual HRESULT get_MassToleranceUnit(LONG* p) = 0;
    virtual HRESULT put_MassToleranceUnit(LONG v) = 0;
    // A plain wide string ended by a null character. A BSTR can be passed here, but such a string
    // must not be passed to Open: both are OLECHAR pointers, so it compiles, yet a BSTR has its
    // length stored in front of the characters and a plain string does not.
    virtual HRESULT Open2(LPWSTR szPath) = 0;
    // Seven strings of one type, so only their order tells the file name from the sample name or
    // the comment.
    virtual HRESULT Create(LPWSTR szFileName, LPWSTR szSampleName, LPWSTR szSampleID, LPWSTR szComment,
                           LPWSTR szInstMethod, LPWSTR szDescription, LPWSTR szSubStorage) = 0;
    virtual HRESULT Save(LONG bPartial) = 0;
    virtual HRESULT get_IsValid(LONG* pVal) = 0;
    // Adds a second array of label records beside the points. A single pnArraySize covers both, so
    // element i of one goes with element i of the other.
    virtual HRESULT GetChroData3(LONG nChroType1, LONG nChroOperator, LONG nChroType2, MBS_Filter* pFilter,
                                 BSTR bstrMassRanges1, BSTR bstrMassRanges2, double dDelay, double* pdStartTime,
                                 double* pdEndTime, LONG nSmoothingType, LONG nSmoothingValue,
                                 MBS_DataPeak_Float** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo,
                                 LONG* pnArraySize) = 0;
    // Same arguments as GetMassListFromScanNum2 except for the point type, MBS_DataPeak_Float. The
    // two structures are separate types, so a client cannot share one reading loop through a cast.
    virtual HRESULT GetMassListFromScanNum3(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                            MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                            MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize) = 0;
    virtual HRESULT GetMassListFromRT3(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                       MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                       MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize) = 0;
    virtual HRESULT GetChroData3Multi(MBS_Filter** ppFilter, BSTR* pbstrMassRanges, LONG* pnChroTraceType,
                                      double* pdStartTime, double* pdEndTime, LONG* pnSmoothingType,
                                      LONG* pnSmoothingValue, double* pdDelay, MBS_DataPeak_Float** ppXDataPeaks,
                                      MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize,
                                      LONG nEntries) = 0;
    // Fills a record that the caller supplies, so unlike the text form there is no string to free
    // afterwards.
    virtual HRESULT GetFilterForScanNum2(LONG nScanNumber, MBS_Filter* pFilter) = 0;
    virtual HRESULT GetFilterForScanRT2(double dRT, MBS_Filter* pFilter) = 0;
    // Here the double pointer is an output that receives one array of records. In the Multi
    // chromatogram members MBS_Filter** is an input, an array of pointers to separate records.
    virtual HRESULT GetFilters2(MBS_Filter** ppFilters, LONG* pnArraySize) = 0;
    // Has one chromatogram type and no operator, and takes its ranges as nMassRanges records
    // instead of two texts, so nothing has to be parsed.
    virtual HRESULT GetChroData4(LONG nChroType1, MBS_Filter* pFilter, MBS_MassRange* pMassRanges, LONG nMassRanges,
                                 double dDelay, double* pdStartTime, double* pdEndTime, LONG nSmoothingType,
                                 LONG nSmoothingValue, MBS_DataPeak** ppXDataPeaks,
                                 MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo, LONG* pnArraySize) = 0;
    // One level deeper than GetChroData4: ppMassRanges[i] points to the ranges of trace i and
    // pnMassRanges[i] is their number. With counts 2 and 1, the first trace sums up two ranges and
    // the second one.
    virtual HRESULT GetChroData4Multi(MBS_Filter** ppFilter, MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                      LONG* pnChroTraceType, double* pdStartTime, double* pdEndTime,
                                      LONG* pnSmoothingType, LONG* pnSmoothingValue, double* pdDelay,
                                      MBS_DataPeak** ppXDataPeaks, MBS_DataPeakLabelInfo** ppXDataPeaksLabelInfo,
                                      LONG* pnArraySize, LONG nEntries) = 0;
    // Extends the third form by a second output array with its own count, because the extra labels
    // need not match the points in number.
    virtual HRESULT GetMassListFromScanNum4(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                            MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                            MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize,
                                            MBS_ExtraPeakLabel** ppXExtraPeakLabels,
                                            LONG* pnExtraLabelsArraySize) = 0;
    virtual HRESULT GetMassListFromRT4(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                       MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                       MBS_DataPeak_Float** ppXDataPeaks, LONG* pnArraySize,
                                       MBS_ExtraPeakLabel** ppXExtraPeakLabels, LONG* pnExtraLabelsArraySize) = 0;
    // Combines the extra labels of the fourth form with the MBS_DataPeak points of the second.
    virtual HRESULT GetMassListFromScanNum5(LONG* pnScanNumber, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                            MBS_MassRange** ppMassRanges, LONG* pnMassRanges,
                                            MBS_DataPeak** ppXDataPeaks, LONG* pnArraySize,
                                            MBS_ExtraPeakLabel** ppXExtraPeakLabels,
                                            LONG* pnExtraLabelsArraySize) = 0;
    virtual HRESULT GetMassListFromRT5(double* pdRT, MBS_Filter* pFilter, LONG nIntensityCutoffType, LONG nIntensityCutoffValue, LONG nMaxNumberOfPeaks, LONG bCentroidResult, double* pdCentroidPeakWidth, LONG** ppnSegmentSizes,
                                       MBS_MassRange** ppMassRanges, LONG* pnMassRanges, MBS_DataPeak** ppXDataPeaks,
                                       LONG* pnArraySize, MBS_ExtraPeakLabel** ppXExtraPeakLabels,
                                       LONG* pnExtraLabelsArraySize) = 0;
};

// MS acquisition writer
struct IXVirMS : IDispatch {
    // A separate id from the raw file object: writer and reader are different classes, and
    // findInterface of one does not answer for the other.
    static constexpr IID iid = zx::com::guid("{7AA22C65-698F-44A0-AB71-6170D2CC71A6}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT Create(LPWSTR szFileName) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetFileName(BSTR* pbstrFileName) = 0;
    virtual HRESULT get_IsError(LONG* p) = 0;
    virtual HRESULT get_ErrorCode(LONG* p) = 0;
    virtual HRESULT get_IsValid(LONG* p) = 0;
    // The time is a float here but a double in the reading members. A float 0.1 widened to double
    // is about 0.1000000015, so a time read back should not be compared for exact equality.
    virtual HRESULT WriteErrorLog(float fTime, LPWSTR szError) = 0;
    virtual HRESULT WriteInstID(LPWSTR szName, LPWSTR szModel, LPWSTR szSerialNumber, LPWSTR szSoftwareRev,
                                LPWSTR ExpType) = 0;
    virtual HRESULT WriteRunHeaderInfo(double dExpectedRunTime, double dMassResolution, LPWSTR szComment1,
                                       LPWSTR szComment2) = 0;
    // Carries an explicit byte count, since packet data varies in length. The record writers below
    // take only a pointer.
    virtual HRESULT WriteData(unsigned char* pcData, LONG nDataSize, MBS_PacketTypes eType) = 0;
    // First of three steps: announce the number of fields, set the fields, then write the header.
    // The status log and tune data headers follow the same pattern.
    virtual HRESULT SetTrailerHeaderNumFields(LONG nFields) = 0;
    // Comes after the SetTrailerHeaderField calls in use, although its slot lies before that
    // member.
    virtual HRESULT WriteTrailerHeader() = 0;
    // nIdx counts from zero and must lie below the announced number: with 4 fields, 0 to 3 are
    // accepted.
    virtual HRESULT SetTrailerHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType, LONG nPrecision) = 0;
    virtual HRESULT SetStatusLogHeaderNumFields(LONG nFields) = 0;
    virtual HRESULT WriteStatusLogHeader() = 0;
    virtual HRESULT SetStatusLogHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType,
                                            LONG nPrecision) = 0;
    virtual HRESULT SetTuneDataHeaderNumFields(LONG nFields) = 0;
    virtual HRESULT WriteTuneDataHeader() = 0;
    virtual HRESULT SetTuneDataHeaderField(LONG nIdx, LPWSTR szLabel, MBS_DataTypes eDataType, LONG nPrecision) = 0;
    // No length is passed, so the buffer must hold a full record as laid out by the tune data
    // header; get_TuneBufferSize tells how many bytes that is.
    virtual HRESULT WriteTuneData(unsigned char* pcData) = 0;
    virtual HRESULT WriteStatusLog(float fTime, unsigned char* pcData) = 0;
    // Takes neither a time nor a size. The record layout is that of the trailer header fields, so
    // the caller has to pack its buffer in the same order and with the same types.
    virtual HRESULT WriteTrailer(unsigned char* pcData) = 0;
    virtual HRESULT WriteScanIndex(MBS_ScanIndex* pIndex) = 0;
    virtual HRESULT InitializeScanEvent(MBS_ScanEvent* pEvent) = 0;
    virtual HRESULT InitMethodScanEvents() = 0;
    // Addresses one cell of a table by segment and event number. InitMethodScanEvents comes before
    // the first such call and WriteMethodScanEvents after the last.
    virtual HRESULT SetMethodScanEvent(LONG nSegment, LONG nScanEvent, MBS_ScanEvent* pEvent) = 0;
    virtual HRESULT WriteMethodScanEvents() = 0;
    virtual HRESULT get_NumSpectra(LONG* p) = 0;
    // Depends on the status log header fields, so ask after they are set and before allocating the
    // buffer for WriteStatusLog.
    virtual HRESULT get_StatusBufferSize(ULONG* p) = 0;
    virtual HRESULT get_TuneBufferSize(ULONG* p) = 0;
};

// raw spectrum summary object (not extensible)
struct IXRawInfo : IDispatch {
    static constexpr IID iid = zx::com::guid("{501913E2-7F92-46FB-BA7E-82A8BAEB0ECB}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    // Names its file in each call, so no open step comes first. The input bUseFilter stands behind
    // the outputs, and moving it would break the calling sequence of existing clients.
    virtual HRESULT GetRawSpectrumInfo(BSTR bstrFileName, double dRTFrom, double dRTTo, VARIANT* ppsaraw,
                                       double* pdFirstMass, double* pdLastMass, BSTR* pbstrEncoded,
                                       LONG bUseFilter) = 0;
    virtual HRESULT GetTraceDataPoints(BSTR bstrRawfile, BSTR bstrMassrange, VARIANT* ppsaref) = 0;
};
