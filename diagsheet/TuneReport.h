// The tune and calibration report: one document (CTuneReportFile) that owns
// its records and stores them as INI text (CIniFile) in a ".zorvexreport"
// file, one section per record:
//   "Header", "Parameters", "TunePeak1".."TunePeak4",
//   "BackgroundIon1".."BackgroundIon3", "Calibration1".."Calibration8",
//   "DiagnosticMsg".
// Callers fill the records' public members directly and get references to
// the records from the document; the document owns them.
//
// Diagsheet reads no registry value and no instrument identity itself: the
// caller passes the instrument type to WriteReport and fills the header
// (serial number, user field, user and computer names, laboratory).
#pragma once
#include <array>
#include <memory>
#include <string>

#include "platform/base/wintypes.h"

class CIniFile;

// The instrument type; the data model defines the same enumeration.
#ifndef ZX_EMSIO_INSTRUMENTTYPEID_DEFINED
#define ZX_EMSIO_INSTRUMENTTYPEID_DEFINED
enum eMSIO_InstrumentTypeID : int {
    MSIO_TYPE_UNKNOWN = -1,
    MSIO_TYPE_LC = 0,  // the LC/MS model
    MSIO_TYPE_GC = 1,  // the GC/MS model
};
#endif

// Section "Header".
class CTuneHeader {
public:
    CTuneHeader();
    virtual ~CTuneHeader();
    CTuneHeader(const CTuneHeader&) = delete;
    CTuneHeader& operator=(const CTuneHeader&) = delete;

    bool Read(CIniFile& ini);
    bool Write(CIniFile& ini);

    std::string Lab;
    std::string Instrument;
    std::string Filename;    // name and extension of the report file
    std::string TuneDate;
    std::string ReportDate;  // stamped by WriteReport
    bool Pass = false;
    eMSIO_InstrumentTypeID TypeID = MSIO_TYPE_LC;
    std::string SerialNumber;
    std::string UserFieldName;  // empty: no user field
    std::string UserFieldValue;
    std::string UserName;
    std::string ComputerName;

protected:
    void Release();
};

// Section "Parameters": set points ("SP") and read-backs ("RB") of the tune
// parameters. Which keys are written and read depends on the instrument type.
class CTuneParameters {
public:
    CTuneParameters();
    virtual ~CTuneParameters();
    CTuneParameters(const CTuneParameters&) = delete;
    CTuneParameters& operator=(const CTuneParameters&) = delete;

    bool Read(CIniFile& ini, eMSIO_InstrumentTypeID type);
    bool Write(CIniFile& ini, eMSIO_InstrumentTypeID type);
    // Writes value under key with two decimals in the current section.
    bool WriteElement(CIniFile& ini, const char* key, double value);

    bool Active = false;  // the parameter table is shown
    double SPNeedleVoltage = 0;  // kV
    double RBNeedleVoltage = 0;
    double SPProbeTemp = 0;  // degrees C; key "SPSourceTemp" for the LC model
    double RBProbeTemp = 0;  // key "RBSourceTemp" for the LC model
    double SPLCCone = 0;     // V
    double RBLCCone = 0;
    double SPInterfaceTemp = 0;  // degrees C
    double RBInterfaceTemp = 0;
    double SPEmission = 0;  // uA
    double RBEmission = 0;
    double SPRepeller = 0;  // V
    double RBRepeller = 0;
    double SPElectronEnergy = 0;  // eV
    double RBElectronEnergy = 0;
    double SPLens1 = 0;  // V
    double RBLens1 = 0;
    double SPLens2 = 0;  // V
    double RBLens2 = 0;
    double SPIonEnergy = 0;      // V
    double SPIonEnergyRamp = 0;  // mV/amu
    double SPLoMassRes = 0;
    double SPHiMassRes = 0;
    double SPDetectorVolts = 0;  // V
    double RBDetectorVolts = 0;
    double RBFilamentCurrent = 0;  // A
    double RBSrcTrapRatio = 0;
    double SPPostDetectorVolts = 0;
    double SPSourceTemp = 0;  // degrees C, GC model
    double RBSourceTemp = 0;
    double SPRFLensBias = 0;  // V
    double RBRFLensBias = 0;
    double RFFrequency = 0;
    double LinearityAdjust = 0;
    double LMResMidPoint = 0;
    double HMResMidPoint = 0;

protected:
    void Release();
};

// Sections "TunePeak1".."TunePeak4": one tune peak with its profile.
class CTunePeak {
public:
    CTunePeak();
    virtual ~CTunePeak();
    CTunePeak(const CTunePeak&) = delete;
    CTunePeak& operator=(const CTunePeak&) = delete;

    bool Read(CIniFile& ini);
    bool Write(CIniFile& ini);

    // Replaces the profile buffer by one of n values (contents unset, for the
    // caller to fill) and answers it; n below 1, or a buffer that cannot be
    // allocated, leaves no buffer, DataSize 0 and answers null.
    double* AllocateDataBuffer(int n);
    double* GetDataBuffer() { return Data.get(); }
    const double* GetDataBuffer() const { return Data.get(); }
    int GetDataBufferSize() const { return DataSize; }

    bool Active = false;
    double Mass = 0;       // centroid m/z
    double Intensity = 0;
    double RelInt = 0;     // percent of tune peak 1
    double Width = 0;      // at 10 % height
    double IsotopeMass = 0;
    double IsotopeInt = 0;
    double IsotopeRelInt = 0;  // percent of the peak
    double StartMass = 0;  // first mass of the profile
    double EndMass = 0;    // the profile runs towards it
    double DataMax = 0;    // largest profile value; set by the filler
    int DataSize = 0;      // number of profile values in Data
    std::unique_ptr<double[]> Data;  // profile intensities, evenly spaced

protected:
    void Release();
};

// Sections "BackgroundIon1".."BackgroundIon3".
class CTuneBackgroundIon {
public:
    CTuneBackgroundIon();
    virtual ~CTuneBackgroundIon();
    CTuneBackgroundIon(const CTuneBackgroundIon&) = delete;
    CTuneBackgroundIon& operator=(const CTuneBackgroundIon&) = delete;

    bool Read(CIniFile& ini);
    bool Write(CIniFile& ini);

    bool Active = false;
    double Mass = 0;
    double Intensity = 0;
    double RelInt = 0;

protected:
    void Release();
};

// Sections "Calibration1".."Calibration8": one mass-calibration result with
// its table of reference peaks. The slots have fixed roles on the printed
// page: 0 slow calibration, 1 fast calibration, 2 slow low-mass shift, 3 slow
// mass shift, 4 fast low-mass shift, 5 fast mass shift, 6 manual
// calibration, 7 spare (stored, never printed).
class CTuneCalibration {
public:
    static constexpr DWORD kMaxPeaks = 30;  // entries of each peak array
    using PeakArray = std::array<double, kMaxPeaks>;

    CTuneCalibration();
    virtual ~CTuneCalibration();
    CTuneCalibration(const CTuneCalibration&) = delete;
    CTuneCalibration& operator=(const CTuneCalibration&) = delete;

    bool Read(CIniFile& ini);
    bool Write(CIniFile& ini);

    // The number of reference peaks that the arrays hold: NumbPeak, at most
    // kMaxPeaks. Everything that walks the peaks goes to this count.
    DWORD GetPeakCount() const;

    // Copies a calibration result into the record: the first count entries
    // (at most kMaxPeaks) of the six arrays and the statistics. The
    // coefficients, NumbCoeff and ResidualPass are not touched.
    bool ImportPeaks(bool active, DWORD& count, const double* refPeak, const double* searchLow,
                     const double* searchHigh, const double* realPeak, const double* massError,
                     const double* residualPeak, DWORD& failType, double& minCalRef,
                     double& maxCalRef, double& scanSpeed, int tuneType, DWORD missedPeaks,
                     double stdDev, double rms, double residual);
    // The reverse for the peak table: count, the first count entries of the
    // six arrays (each must hold kMaxPeaks), the calibrated range and the
    // scan speed. The other parameters are not used.
    bool ExportPeaks(bool active, DWORD& count, double* refPeak, double* searchLow,
                     double* searchHigh, double* realPeak, double* massError,
                     double* residualPeak, DWORD& failType, double& minCalRef, double& maxCalRef,
                     double& scanSpeed, int tuneType, DWORD missedPeaks, double stdDev,
                     double rms, double residual);

    bool Active = false;
    int TuneType = 0;  // 0 autotune, 1 calibration, 2 manual
    DWORD MissedPeaks = 0;
    DWORD FailType = 0;  // 0: the fit succeeded
    int NumbCoeff = 0;
    double Coeff0 = 0;
    double Coeff1 = 0;
    double Coeff2 = 0;
    double Coeff3 = 0;
    double Coeff4 = 0;
    double StdDev = 0;
    double RMS = 0;
    double Residual = 0;  // largest residual, m/z
    double MinCalRef = 0;
    double MaxCalRef = 0;
    DWORD NumbPeak = 0;  // see GetPeakCount
    PeakArray RefPeak{};
    PeakArray SearchLow{};
    PeakArray SearchHigh{};
    PeakArray RealPeak{};  // -1.0: the peak was missed
    PeakArray MassError{};
    PeakArray ResidualPeak{};
    double ResidualPass = 0;
    double CurrentScanSpeed = 0;  // Da/s

protected:
    void Release();
};

// Section "DiagnosticMsg": the word of diagnostic warning flags.
class CTuneDiagMessages {
public:
    CTuneDiagMessages();
    virtual ~CTuneDiagMessages();
    CTuneDiagMessages(const CTuneDiagMessages&) = delete;
    CTuneDiagMessages& operator=(const CTuneDiagMessages&) = delete;

    bool Read(CIniFile& ini);
    bool Write(CIniFile& ini);
    void SendMessageW(DWORD flags) { WarningFlags = flags; }

    DWORD WarningFlags = 0;

protected:
    void Release();
};

// The report document.
class CTuneReportFile {
public:
    static constexpr DWORD kPeaks = 4;
    static constexpr DWORD kBackgroundIons = 3;
    static constexpr DWORD kCalibrations = 8;

    // OpenReport flags.
    static constexpr int kOpenRead = 1;     // read the file
    static constexpr int kOpenCreate = 2;   // set the header's Filename from the path
    static constexpr int kOpenReplace = 4;  // with kOpenCreate: start from an empty file

    CTuneReportFile();
    virtual ~CTuneReportFile();
    CTuneReportFile(const CTuneReportFile&) = delete;
    CTuneReportFile& operator=(const CTuneReportFile&) = delete;

    // Binds the document to the file at path. With kOpenCreate the header's
    // Filename becomes the path's file name; with kOpenReplace as well, the
    // file's present contents are disregarded and the next WriteReport
    // replaces the file whole (the old file stays until that write is
    // complete). With kOpenRead the answer is ReadReport's, else true.
    virtual bool OpenReport(const std::string& path, int flags);

    // Reads every section; missing sections and keys give the defaults.
    bool ReadReport();
    // Stamps ReportDate and writes every section, the parameters for the type
    // given. The file is replaced only when the whole report was written;
    // false when it could not be.
    bool WriteReport(eMSIO_InstrumentTypeID type);

    // The local date in the user's short form, two blanks, the local time.
    static void GetCurrentDateTimeString(std::string& text);

    CTuneHeader& GetHeader() { return *m_pHeader; }
    CTuneParameters& GetParameters() { return *m_pParameters; }
    CTuneDiagMessages& GetDiagMessages() { return *m_pDiagMessages; }
    // An index at or beyond the count gives the last record.
    CTunePeak& GetPeak(DWORD index);
    CTuneBackgroundIon& GetBackgroundIon(DWORD index);
    CTuneCalibration& GetCalibration(DWORD index);

protected:
    template <typename Visit>
    bool VisitParts(Visit&& visit);

    // Destroyed in reverse order: peaks, background ions, diagnostic
    // messages, calibrations, parameters, header, INI accessor.
    std::string m_strPath;
    std::unique_ptr<CIniFile> m_pIniFile;
    std::unique_ptr<CTuneHeader> m_pHeader;
    std::unique_ptr<CTuneParameters> m_pParameters;
    std::unique_ptr<std::array<CTuneCalibration, kCalibrations>> m_pCalibrations;
    std::unique_ptr<CTuneDiagMessages> m_pDiagMessages;
    std::unique_ptr<std::array<CTuneBackgroundIon, kBackgroundIons>> m_pBackgroundIons;
    std::unique_ptr<std::array<CTunePeak, kPeaks>> m_pPeaks;
};
