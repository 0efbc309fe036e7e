// The mass calibration of the instrument as it lives in the registry: per
// calibration type a polynomial with a valid flag, the statistics of the
// last calibration, the inputs of the manual calibration and of the
// ion-abundance check. One calibration of a type is done by Rawscribe
// (loaded by file name): reference file, calibrant spectrum, matching and
// curve fit. The class also backs the calibration up and restores it, and
// builds the tables that the server downloads to the instrument.
//
// The tune program and the instrument server share this code; the server's
// name for it is CAcqhostCalibration.
//
// TABLE INDEXING (the server's packet writer relies on it): the mass
// correction table and the intensity gain table hold one entry per whole
// mass from the scan events' lowest internal mass (CMSIOScanEvent
// internal minimum of SELoMass, "mmin") to their highest (internal maximum
// of SEHiMass); the entry of mass m is table[m - mmin], and the entry
// count is the highest mass - mmin + 1 (see GetTableMassRange).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corekit/RegistryKey.h"
#include "rawscribe/Calibration.h"

class CTuneCalibration;

// What the calibration asks of the instrument server. The tune program
// passes its server link; the server passes an object that marks its own
// cached tables stale. Without one, the instrument type is the data
// model's instrument id and the update requests go nowhere.
class CCalibrationLink {
public:
    virtual ~CCalibrationLink() = default;
    // 0 LC/MS, 1 GC/MS; anything else: the type cannot be determined.
    virtual int GetInstrumentTypeID() = 0;
    virtual void UpdateCalibration() = 0;
    virtual void UpdateScanSpeedCompensation() = 0;
    virtual void UpdateGainEqualisation() = 0;
};

// Bits of the calibration failure word.
enum : uint32_t {
    CALFAIL_REFERENCE = 0x2000,       // reference file unreadable, unsuitable or not matched
    CALFAIL_NO_RAW_FILE = 0x10000,    // no raw file
    CALFAIL_INTERNAL = 0x20000,       // internal error of the fit; also no instrument type or no Rawscribe
    CALFAIL_MISSED_PEAKS = 0x40000,   // too many unmatched reference peaks
    CALFAIL_SDEV = 0x80000,           // standard deviation of the fitted curve too large
    CALFAIL_RESIDUAL = 0x100000,      // residual too large
};

class CVelorinCalibration {
public:
    static constexpr int kTypes = 7;
    static constexpr int kMaxCoefficients = 8;  // per type; the fit delivers order + 1
    static constexpr int kReadCoefficients = 5;
    static constexpr int kMaxPeaks = 31;        // rows of one matching

    // Ion-check criteria sets.
    struct IonSet {
        const char* name;
        std::span<const double> masses;
        const char* defaultIntensities;
    };
    static const std::array<IonSet, 4> kIonSets;

    explicit CVelorinCalibration(CCalibrationLink* link = nullptr);
    virtual ~CVelorinCalibration();
    CVelorinCalibration(const CVelorinCalibration&) = delete;
    CVelorinCalibration& operator=(const CVelorinCalibration&) = delete;

    void ReadFileNames();
    // One calibration of a type (0 to 6); record may be null. The failure
    // word, 0 for a pass. Only a pass changes the type's coefficients.
    uint32_t Calibrate(int type, CTuneCalibration* record, int mode, double scanRate, double thresholdFactor);
    // Writes the last results and, when the last calibration of the type
    // passed, its coefficients; then asks the server to re-read them.
    void StoreResults(int type);
    bool CheckIonAbundance(bool computeGains);
    void BackupAndResetCalibration();
    void RestoreCalibrationBackup();
    bool LoadRawFileLibrary();
    bool UnloadRawFileLibrary();

    // Whole masses mmin and mmax of the tables (see the header comment).
    static void GetTableMassRange(int& minMass, int& maxMass);
    // Without a table (empty span): the entry count. With a table of at
    // least that many entries: fills it (entry of mass m at m - mmin),
    // writes "\cali\dac.csv" and answers the count; 0 when it is too small.
    int BuildMassCorrectionTable(std::span<int32_t> table);
    // The same for the gain table from the ion intensities; 0 when they do
    // not parse.
    int BuildIntensityGainTable(std::span<int32_t> table);
    // 3; the first three coefficients of type 5 when out is given.
    int GetScanSpeedGradient(std::vector<double>* out) const;

    // Ion intensities: the set's hex digit, then two hex digits per ion.
    static bool ParseIonIntensities(const std::string& text, int& set, std::vector<uint8_t>& bytes);
    static std::string FormatIonIntensities(int set, const std::vector<int32_t>& bytes);

    // Accessors.
    const std::string& GetResultMessage() const { return m_strResultMessage; }
    const std::string& GetReferenceFile() const { return m_strReferenceFile; }
    const std::string& GetRawFile() const { return m_strRawFile; }
    bool GetSpecifyRT() const { return m_bSpecifyRT; }
    double GetRTStart() const { return m_dRTStart; }
    double GetRTEnd() const { return m_dRTEnd; }
    int GetMissedRefPeaks() const { return m_nMissedRefPeaks; }
    double GetSDev() const { return m_dSDev; }
    double GetDeltaRMS() const { return m_dDeltaRMS; }
    double GetMaxAbsResidual() const { return m_dMaxAbsResidual; }
    double GetMinCalRefMass() const { return m_dMinCalRefMass; }
    double GetMaxCalRefMass() const { return m_dMaxCalRefMass; }
    int GetIonCheck() const { return m_nIonCheck; }
    const std::string& GetIonIntensities() const { return m_strIonIntensities; }
    bool GetCoeffFlag(int type) const { return type >= 0 && type < kTypes && m_bCoeffFlag[type]; }
    uint32_t GetCoeffNum(int type) const { return type >= 0 && type < kTypes ? m_dwCoeffNum[type] : 0; }
    double GetCoeff(int type, int i) const {
        return type >= 0 && type < kTypes && i >= 0 && i < kMaxCoefficients ? m_dCoeff[type][i] : 0;
    }

private:
    int instrumentType();
    void setIdentity(int type);
    double evaluate(int type, double x) const;
    bool fillIntensityGainTable(std::span<int32_t> table, int set, const std::vector<uint8_t>& bytes) const;
    SAFEARRAY* createIonReference(int set) const;

    std::array<uint32_t, kTypes> m_dwCoeffNum{};
    double m_dCoeff[kTypes][kMaxCoefficients] = {};
    std::array<bool, kTypes> m_bCoeffFlag{};
    std::array<bool, kTypes> m_bPassed{};  // the last calibration of the type passed
    std::string m_strInstallPath;
    std::unique_ptr<CRegistryKey> m_pSettingsKey;
    std::unique_ptr<CRegistryKey> m_pCalibrationKey;
    std::string m_strReferenceFile;
    std::string m_strRawFile;
    bool m_bSpecifyRT = false;
    double m_dRTStart = 0, m_dRTEnd = 0;
    double m_dPassMaxSDev = 0;
    double m_dPassMaxAbsResidual = 0;
    double m_dPassMaxMissedRefPeaks = 0;
    int m_nPolynomialOrder = 2;
    std::string m_strIonRawFile;
    bool m_bIonSpecifyRT = false;
    double m_dIonRTStart = 0, m_dIonRTEnd = 0;
    int m_nIonCheck = 2;
    int m_nMissedRefPeaks = 0;
    double m_dSDev = 0;
    double m_dDeltaRMS = 0;
    double m_dMaxAbsResidual = 0;
    double m_dMinCalRefMass = 0, m_dMaxCalRefMass = 0;
    std::string m_strIonIntensities;
    std::string m_strIonIntensitiesKept;
    std::string m_strResultMessage;

    CCalibrationLink* m_pLink = nullptr;
    void* m_hRawscribe = nullptr;
    GetReferenceFileInfoFn m_pGetReferenceFileInfo = nullptr;
    GetRawSpectrumInfoFn m_pGetRawSpectrumInfo = nullptr;
    GetRefRawMatchesFn m_pGetRefRawMatches = nullptr;
    GetRawMatchesCurveCoeffsFn m_pGetRawMatchesCurveCoeffs = nullptr;
    CheckIonAbundanceCriteriaFn m_pCheckIonAbundanceCriteria = nullptr;
};

// The server's name for the same class, with the names its download uses.
class CAcqhostCalibration : public CVelorinCalibration {
public:
    using CVelorinCalibration::CVelorinCalibration;
    int GetMassCalibrationTable(std::span<int32_t> table) { return BuildMassCorrectionTable(table); }
    int GetGainEqualisationTable(std::span<int32_t> table) { return BuildIntensityGainTable(table); }
    int GetScanSpeedCompensation(std::vector<double>* out) const { return GetScanSpeedGradient(out); }
};

// The text collected from Rawscribe's table callbacks during the last
// calibration of the process (emptied at every calibration's start).
std::string CalibrationProgressTextSoFar();
