/*
 * Converts a tune report between its in-memory records and the sections of one INI file.
 * CTuneReportFile owns the CIniFile and one set of records. For both reading and writing it walks
 * them in the same fixed order, selects a section, and lets the record transfer its own keys. The
 * records share that selected section, so a record's Read or Write is valid only after SetSection.
 * The header goes first because its TypeID decides which parameter keys are read. Tables of key
 * names and member pointers keep the two directions in step.
 */
#include "diagsheet/TuneReport.h"

#include <locale.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <span>

#include "diagsheet/IniFile.h"
#include "platform/base/cnum.h"

namespace {

// ---------------------------------------------------------------------------
// Parameter keys, in file order.

struct ParameterKey {
    const char* key;
    // Pairing the key with a member pointer lets one table drive both directions: Write and Read
    // apply it to the record as this->*member.
    double CTuneParameters::*member;
};

using P = CTuneParameters;

// LC/MS model. "SPSourceTemp" and "RBSourceTemp" hold the probe temperature.
constexpr ParameterKey kLcKeys[] = {
    {"SPLCCone", &P::SPLCCone},
    {"RBLCCone", &P::RBLCCone},
    {"SPNeedleVoltage", &P::SPNeedleVoltage},
    {"RBNeedleVoltage", &P::RBNeedleVoltage},
    {"SPSourceTemp", &P::SPProbeTemp},
    {"RBSourceTemp", &P::RBProbeTemp},
    {"SPRFLensBias", &P::SPRFLensBias},
    {"RBRFLensBias", &P::RBRFLensBias},
    {"RFFrequency", &P::RFFrequency},
    {"LinearityAdjust", &P::LinearityAdjust},
    {"LMResMidPoint", &P::LMResMidPoint},
    {"HMResMidPoint", &P::HMResMidPoint},
};

// GC/MS model.
constexpr ParameterKey kGcKeys[] = {
    {"SPSourceTemp", &P::SPSourceTemp},
    {"RBSourceTemp", &P::RBSourceTemp},
    {"SPInterfaceTemp", &P::SPInterfaceTemp},
    {"RBInterfaceTemp", &P::RBInterfaceTemp},
    {"SPEmission", &P::SPEmission},
    {"RBEmission", &P::RBEmission},
    {"SPRepeller", &P::SPRepeller},
    {"RBRepeller", &P::RBRepeller},
    {"SPElectronEnergy", &P::SPElectronEnergy},
    {"RBElectronEnergy", &P::RBElectronEnergy},
    {"SPLens1", &P::SPLens1},
    {"RBLens1", &P::RBLens1},
    {"SPLens2", &P::SPLens2},
    {"RBLens2", &P::RBLens2},
    {"RBFilamentCurrent", &P::RBFilamentCurrent},
    {"RBSrcTrapRatio", &P::RBSrcTrapRatio},
    {"SPPostDetectorVolts", &P::SPPostDetectorVolts},
};

// Every type. The reader stops before the last key: an LC report keeps the
// post-detector voltage it had.
constexpr ParameterKey kCommonKeys[] = {
    {"SPIonEnergy", &P::SPIonEnergy},
    {"SPIonEnergyRamp", &P::SPIonEnergyRamp},
    {"SPLoMassRes", &P::SPLoMassRes},
    {"SPHiMassRes", &P::SPHiMassRes},
    {"SPDetectorVolts", &P::SPDetectorVolts},
    {"RBDetectorVolts", &P::RBDetectorVolts},
    {"SPPostDetectorVolts", &P::SPPostDetectorVolts},
};
// Of the 7 common keys, indexes 0 to 5 are read. The exclusion goes by position, so a new key must
// be inserted before SPPostDetectorVolts; appended after it, the new key would be skipped and the
// post-detector voltage read for every type.
constexpr size_t kCommonKeysRead = std::size(kCommonKeys) - 1;

// The spans refer to the constant tables above, so they stay valid after the return. A type that
// is neither LC nor GC gets an empty span and is stored with the common keys alone.
std::span<const ParameterKey> typeKeys(eMSIO_InstrumentTypeID type) {
    if (type == MSIO_TYPE_LC) return kLcKeys;
    if (type == MSIO_TYPE_GC) return kGcKeys;
    return {};
}

// Digits after the decimal point for each parameter; 70.126 is stored as "70.13", so a value read
// back may differ from the one written.
constexpr int kParameterPrecision = 2;

// ---------------------------------------------------------------------------
// Calibration keys.

constexpr int kCalPrecision = 4;
// Peak arrays keep two decimals where coefficients and the scan speed keep four: 69.12346 becomes
// "69.12" here and "69.1235" there.
constexpr int kCalPeakPrecision = 2;

struct CalDoubleKey {
    const char* key;
    double CTuneCalibration::*member;
};

// All five coefficients are transferred whatever NumbCoeff says; that count is stored as a value
// and does not limit the table.
constexpr CalDoubleKey kCoeffKeys[] = {
    {"Coeff0", &CTuneCalibration::Coeff0}, {"Coeff1", &CTuneCalibration::Coeff1},
    {"Coeff2", &CTuneCalibration::Coeff2}, {"Coeff3", &CTuneCalibration::Coeff3},
    {"Coeff4", &CTuneCalibration::Coeff4}, {"StdDev", &CTuneCalibration::StdDev},
    {"RMS", &CTuneCalibration::RMS},       {"Residual", &CTuneCalibration::Residual},
    {"MinCalRef", &CTuneCalibration::MinCalRef}, {"MaxCalRef", &CTuneCalibration::MaxCalRef},
};

// Older key names of the same doubles, read after the primary keys (so they
// win when both are present) and written beside them.
constexpr CalDoubleKey kLegacyDoubleKeys[] = {
    {"dStdDev", &CTuneCalibration::StdDev},
    {"dRMS", &CTuneCalibration::RMS},
    {"dResidual", &CTuneCalibration::Residual},
};

struct CalPeakKey {
    const char* prefix;  // followed by the peak index
    // Points to a whole array member; the peak index is applied after the member is resolved, as
    // in (this->*member)[i].
    CTuneCalibration::PeakArray CTuneCalibration::*member;
};

// The order is also a contract with ImportPeaks and ExportPeaks, which match their pointer arrays
// to this table by index. Reordering or inserting an entry here without changing both of those
// would put values in the wrong array.
constexpr CalPeakKey kPeakKeys[] = {
    {"RefPeak", &CTuneCalibration::RefPeak},
    {"SearchLow", &CTuneCalibration::SearchLow},
    {"SearchHigh", &CTuneCalibration::SearchHigh},
    {"RealPeak", &CTuneCalibration::RealPeak},
    {"MassError", &CTuneCalibration::MassError},
    {"ResidualPeak", &CTuneCalibration::ResidualPeak},
};

// Used when a calibration section has no CurrentScanSpeed value; the other calibration numbers
// fall back to 0.
constexpr double kDefaultScanSpeed = 4.0;

// Merges several lambdas into one callable by inheriting from them and exposing each call
// operator. Overload resolution then prefers a lambda taking an exact record type over a generic
// one, which is how CTuneParameters gets its extra type argument.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Peak indexes in keys start at 0, so prefix "RefPeak" with index 0 gives "RefPeak0", unlike
// section numbers, which start at 1.
std::string peakKey(const char* prefix, DWORD i) { return prefix + std::to_string(i); }

}  // namespace

// ---------------------------------------------------------------------------
// CTuneHeader

CTuneHeader::CTuneHeader() = default;
CTuneHeader::~CTuneHeader() = default;
void CTuneHeader::Release() {}

// Each field is reset to its default when its key is missing or empty, so nothing from a
// previously read report survives here. The result is true even for an empty section.
bool CTuneHeader::Read(CIniFile& ini) {
    ini.Read("Lab", Lab, "");
    ini.Read("Instrument", Instrument, "");
    ini.Read("Filename", Filename, "");
    ini.Read("TuneDate", TuneDate, "");
    ini.Read("ReportDate", ReportDate, "");
    ini.Read("Pass", Pass, false);
    // The accessor has no overload for the enum, so the number passes through an int. It is not
    // checked against the known types; an unknown number simply selects no type-specific parameter
    // keys later.
    int type = 0;
    ini.Read("TypeID", type, 0);
    TypeID = static_cast<eMSIO_InstrumentTypeID>(type);
    ini.Read("SerialNumber", SerialNumber, "");
    ini.Read("UserFieldName", UserFieldName, "");
    ini.Read("UserFieldValue", UserFieldValue, "");
    ini.Read("UserName", UserName, "");
    ini.Read("ComputerName", ComputerName, "");
    return true;
}

bool CTuneHeader::Write(CIniFile& ini) {
    ini.Write("Lab", Lab);
    ini.Write("Instrument", Instrument);
    ini.Write("Filename", Filename);
    ini.Write("TuneDate", TuneDate);
    ini.Write("ReportDate", ReportDate);
    ini.Write("Pass", Pass);
    ini.Write("TypeID", static_cast<int>(TypeID));
    ini.Write("SerialNumber", SerialNumber);
    ini.Write("UserFieldName", UserFieldName);
    ini.Write("UserFieldValue", UserFieldValue);
    ini.Write("UserName", UserName);
    ini.Write("ComputerName", ComputerName);
    return true;
}

// ---------------------------------------------------------------------------
// CTuneParameters

CTuneParameters::CTuneParameters() = default;
CTuneParameters::~CTuneParameters() = default;
void CTuneParameters::Release() {}

bool CTuneParameters::WriteElement(CIniFile& ini, const char* key, double value) {
    ini.Write(key, value, kParameterPrecision);
    return true;
}

// The type comes from the caller and selects the key table, while the TypeID line in the file
// comes from the header record. ReadReport goes by the header's value, so the two need to agree
// for the type-specific keys to be read back.
bool CTuneParameters::Write(CIniFile& ini, eMSIO_InstrumentTypeID type) {
    ini.Write("Active", Active);
    for (const ParameterKey& k : typeKeys(type)) WriteElement(ini, k.key, this->*k.member);
    // For GC, SPPostDetectorVolts is in both tables. The second write replaces the line in place
    // with the same field's value, so the section still holds one such line.
    for (const ParameterKey& k : kCommonKeys) WriteElement(ini, k.key, this->*k.member);
    return true;
}

bool CTuneParameters::Read(CIniFile& ini, eMSIO_InstrumentTypeID type) {
    ini.Read("Active", Active, false);
    for (const ParameterKey& k : typeKeys(type)) ini.Read(k.key, this->*k.member, 0.0);
    // Stops short of SPPostDetectorVolts. A GC report has already read it through its own table;
    // for other types the member keeps its present value instead of becoming 0.
    for (size_t i = 0; i < kCommonKeysRead; ++i)
        ini.Read(kCommonKeys[i].key, this->*kCommonKeys[i].member, 0.0);
    return true;
}

// ---------------------------------------------------------------------------
// CTunePeak

CTunePeak::CTunePeak() = default;
CTunePeak::~CTunePeak() { Release(); }

// Drops the data buffer and marks the peak inactive; the scalar fields and DataMax keep their
// values. DataSize must fall to 0 with the buffer, since it tells how many elements Data holds.
void CTunePeak::Release() {
    Data.reset();
    DataSize = 0;
    Active = false;
}

// Replaces the buffer with one of n elements and returns a pointer that the record still owns; it
// is invalid after the next allocation, Release or Read. The elements are uninitialised, so the
// caller must fill them before Write.
double* CTunePeak::AllocateDataBuffer(int n) {
    Data.reset();
    DataSize = 0;
    if (n < 1) return nullptr;
    // The nothrow form turns a failed allocation into a null return. DataSize is set only on
    // success, so it never claims elements that do not exist.
    Data.reset(new (std::nothrow) double[static_cast<size_t>(n)]);
    if (Data) DataSize = n;
    return Data.get();
}

bool CTunePeak::Write(CIniFile& ini) {
    ini.Write("Active", Active);
    ini.Write("Mass", Mass, 2);
    ini.Write("Intensity", Intensity, 2);
    ini.Write("RelInt", RelInt, 2);
    ini.Write("Width", Width, 2);
    ini.Write("IsotopeMass", IsotopeMass, 2);
    ini.Write("IsotopeInt", IsotopeInt, 2);
    ini.Write("IsotopeRelInt", IsotopeRelInt, 2);
    ini.Write("StartMass", StartMass, 2);
    ini.Write("EndMass", EndMass, 2);
    // A missing buffer is written with count 0, which reads back as a null buffer. Array elements
    // use exponent notation, so precision 2 means three significant digits: 1234.5 is stored as
    // 1.23e+03.
    ini.Write("Data", Data.get(), Data ? DataSize : 0, 2);
    return true;
}

bool CTunePeak::Read(CIniFile& ini) {
    Release();
    ini.Read("Active", Active, false);
    ini.Read("Mass", Mass, 0.0);
    ini.Read("Intensity", Intensity, 0.0);
    ini.Read("RelInt", RelInt, 0.0);
    ini.Read("Width", Width, 0.0);
    ini.Read("IsotopeMass", IsotopeMass, 0.0);
    ini.Read("IsotopeInt", IsotopeInt, 0.0);
    ini.Read("IsotopeRelInt", IsotopeRelInt, 0.0);
    ini.Read("StartMass", StartMass, 0.0);
    ini.Read("EndMass", EndMass, 0.0);
    // Fills three members together: the buffer, its element count and the largest element. DataMax
    // is not written to the file but worked out again on each read.
    ini.Read("Data", Data, DataSize, DataMax);
    return true;
}

// ---------------------------------------------------------------------------
// CTuneBackgroundIon

CTuneBackgroundIon::CTuneBackgroundIon() = default;
CTuneBackgroundIon::~CTuneBackgroundIon() = default;
void CTuneBackgroundIon::Release() {}

bool CTuneBackgroundIon::Write(CIniFile& ini) {
    ini.Write("Active", Active);
    ini.Write("Mass", Mass, 2);
    ini.Write("Intensity", Intensity, 2);
    ini.Write("RelInt", RelInt, 2);
    return true;
}

bool CTuneBackgroundIon::Read(CIniFile& ini) {
    ini.Read("Active", Active, false);
    ini.Read("Mass", Mass, 0.0);
    ini.Read("Intensity", Intensity, 0.0);
    ini.Read("RelInt", RelInt, 0.0);
    return true;
}

// ---------------------------------------------------------------------------
// CTuneCalibration

CTuneCalibration::CTuneCalibration() = default;
CTuneCalibration::~CTuneCalibration() { Release(); }
// Clears only the active flag. The peak arrays keep their old contents, so users must stay below
// GetPeakCount.
void CTuneCalibration::Release() { Active = false; }

// Limits the count to the capacity of the peak arrays, because NumbPeak may hold a larger number.
// Loops over the arrays should use this value.
DWORD CTuneCalibration::GetPeakCount() const { return std::min(NumbPeak, kMaxPeaks); }

bool CTuneCalibration::Write(CIniFile& ini) {
    // The limited count serves both the NumbPeak line and the loop below, so the stored count
    // matches the peak lines written.
    const DWORD peaks = GetPeakCount();
    ini.Write("Active", Active);
    ini.Write("TuneType", TuneType);
    ini.Write("FailType", FailType);
    ini.Write("MissedPeaks", MissedPeaks);
    ini.Write("NumbCoeff", NumbCoeff);
    for (const CalDoubleKey& k : kCoeffKeys) ini.Write(k.key, this->*k.member, kCalPrecision);
    ini.Write("NumbPeak", peaks);
    ini.Write("ResidualPass", ResidualPass, 2);
    ini.Write("CurrentScanSpeed", CurrentScanSpeed, kCalPrecision);
    // The older names must carry the same values as the primary keys. Read lets them win, and keys
    // not written stay in an existing file, so leaving these out would let an old value override
    // the new one.
    ini.Write("nTuneType", TuneType);
    ini.Write("ulMissedPeaks", MissedPeaks);
    for (const CalDoubleKey& k : kLegacyDoubleKeys) ini.Write(k.key, this->*k.member, kCalPrecision);
    // When an existing section held more peaks than now, the surplus lines remain in the file; the
    // smaller NumbPeak keeps Read from reaching them.
    for (DWORD i = 0; i < peaks; ++i)
        for (const CalPeakKey& k : kPeakKeys)
            ini.Write(peakKey(k.prefix, i), (this->*k.member)[i], kCalPeakPrecision);
    return true;
}

bool CTuneCalibration::Read(CIniFile& ini) {
    Release();
    ini.Read("Active", Active, false);
    ini.Read("TuneType", TuneType, 0);
    ini.Read("FailType", FailType, DWORD{0});
    ini.Read("MissedPeaks", MissedPeaks, DWORD{0});
    ini.Read("NumbCoeff", NumbCoeff, 0);
    for (const CalDoubleKey& k : kCoeffKeys) ini.Read(k.key, this->*k.member, 0.0);
    ini.Read("NumbPeak", NumbPeak, DWORD{0});
    // Limits the count from the file before it is used as a loop bound, so an oversized number
    // cannot index past the peak arrays.
    NumbPeak = GetPeakCount();
    ini.Read("ResidualPass", ResidualPass, 0.0);
    ini.Read("CurrentScanSpeed", CurrentScanSpeed, kDefaultScanSpeed);
    // The value just read serves as the default, so an absent older key changes nothing. With
    // TuneType=1 and nTuneType=2 the result is 2; with TuneType=1 alone it stays 1. These reads
    // must therefore follow the primary ones.
    ini.Read("nTuneType", TuneType, TuneType);
    ini.Read("ulMissedPeaks", MissedPeaks, MissedPeaks);
    for (const CalDoubleKey& k : kLegacyDoubleKeys) ini.Read(k.key, this->*k.member, this->*k.member);
    // Entries from NumbPeak upward are not reset and may still hold values of an earlier read.
    for (DWORD i = 0; i < NumbPeak; ++i)
        for (const CalPeakKey& k : kPeakKeys) ini.Read(peakKey(k.prefix, i), (this->*k.member)[i], 0.0);
    return true;
}

// Copies a calibration result from the caller's separate arrays into this record. Each array must
// hold at least min(count, kMaxPeaks) elements. The coefficients, NumbCoeff and ResidualPass are
// not part of the transfer and keep their values; the reference arguments are only read.
bool CTuneCalibration::ImportPeaks(bool active, DWORD& count, const double* refPeak,
                                   const double* searchLow, const double* searchHigh,
                                   const double* realPeak, const double* massError,
                                   const double* residualPeak, DWORD& failType,
                                   double& minCalRef, double& maxCalRef, double& scanSpeed,
                                   int tuneType, DWORD missedPeaks, double stdDev, double rms,
                                   double residual) {
    Active = active;
    NumbPeak = std::min(count, kMaxPeaks);
    // Same order as kPeakKeys: entry a here is copied into the member of table entry a.
    const double* const sources[] = {refPeak, searchLow, searchHigh, realPeak, massError, residualPeak};
    for (size_t a = 0; a < std::size(kPeakKeys); ++a)
        std::copy_n(sources[a], NumbPeak, (this->*kPeakKeys[a].member).begin());
    FailType = failType;
    MinCalRef = minCalRef;
    MaxCalRef = maxCalRef;
    CurrentScanSpeed = scanSpeed;
    TuneType = tuneType;
    MissedPeaks = missedPeaks;
    StdDev = stdDev;
    RMS = rms;
    Residual = residual;
    return true;
}

// The counterpart of ImportPeaks for the arrays, the calibration range and the scan speed. The
// unnamed parameters are ignored, so the fail type argument comes back unchanged.
bool CTuneCalibration::ExportPeaks(bool, DWORD& count, double* refPeak, double* searchLow,
                                   double* searchHigh, double* realPeak, double* massError,
                                   double* residualPeak, DWORD&, double& minCalRef,
                                   double& maxCalRef, double& scanSpeed, int, DWORD, double,
                                   double, double) {
    // The incoming count is overwritten, not taken as a capacity; each target array must have room
    // for GetPeakCount elements, at most kMaxPeaks.
    count = GetPeakCount();
    double* const targets[] = {refPeak, searchLow, searchHigh, realPeak, massError, residualPeak};
    for (size_t a = 0; a < std::size(kPeakKeys); ++a)
        std::copy_n((this->*kPeakKeys[a].member).begin(), count, targets[a]);
    minCalRef = MinCalRef;
    maxCalRef = MaxCalRef;
    scanSpeed = CurrentScanSpeed;
    return true;
}

// ---------------------------------------------------------------------------
// CTuneDiagMessages

CTuneDiagMessages::CTuneDiagMessages() = default;
CTuneDiagMessages::~CTuneDiagMessages() = default;
void CTuneDiagMessages::Release() {}

bool CTuneDiagMessages::Write(CIniFile& ini) {
    ini.Write("WarningFlags", WarningFlags);
    return true;
}

bool CTuneDiagMessages::Read(CIniFile& ini) {
    ini.Read("WarningFlags", WarningFlags, DWORD{0});
    return true;
}

// ---------------------------------------------------------------------------
// CTuneReportFile

CTuneReportFile::CTuneReportFile()
    : m_pIniFile(std::make_unique<CIniFile>()),
      m_pHeader(std::make_unique<CTuneHeader>()),
      m_pParameters(std::make_unique<CTuneParameters>()),
      m_pCalibrations(std::make_unique<std::array<CTuneCalibration, kCalibrations>>()),
      m_pDiagMessages(std::make_unique<CTuneDiagMessages>()),
      m_pBackgroundIons(std::make_unique<std::array<CTuneBackgroundIon, kBackgroundIons>>()),
      m_pPeaks(std::make_unique<std::array<CTunePeak, kPeaks>>()) {}

CTuneReportFile::~CTuneReportFile() = default;

// An index past the end yields the last record instead of failing, so a caller cannot detect a bad
// index from the result.
CTunePeak& CTuneReportFile::GetPeak(DWORD index) { return (*m_pPeaks)[std::min(index, kPeaks - 1)]; }

CTuneBackgroundIon& CTuneReportFile::GetBackgroundIon(DWORD index) {
    return (*m_pBackgroundIons)[std::min(index, kBackgroundIons - 1)];
}

CTuneCalibration& CTuneReportFile::GetCalibration(DWORD index) {
    return (*m_pCalibrations)[std::min(index, kCalibrations - 1)];
}

// Binds the report to a path and acts on the flags. Without kOpenRead the file's contents are not
// loaded and the records keep their present values, apart from the file name set on create.
bool CTuneReportFile::OpenReport(const std::string& path, int flags) {
    m_strPath = path;
    m_pIniFile->Initialise(path);
    if (flags & kOpenCreate) {
        // Takes effect only together with kOpenCreate. The old file stays on disk until the next
        // write, but a read requested in the same call already sees it as empty.
        if (flags & kOpenReplace) m_pIniFile->DiscardContents();
        // Accepts both separators, so "C:\tunes\a.ini" and "/tunes/a.ini" both give "a.ini"; a
        // path without one is used whole. If kOpenRead is also set, the header read replaces this
        // name with the stored one.
        const size_t sep = path.find_last_of("/\\");
        m_pHeader->Filename = sep == std::string::npos ? path : path.substr(sep + 1);
    }
    if (flags & kOpenRead) return ReadReport();
    return true;
}

// Selects each section in file order and hands its record to visit; answers
// whether every visit answered true.
template <typename Visit>
bool CTuneReportFile::VisitParts(Visit&& visit) {
    CIniFile& ini = *m_pIniFile;
    bool ok = true;
    // Records use bare key names, and "Active" occurs in several sections, so the section has to
    // be selected before each visit.
    ini.SetSection("Header");
    // The visit stands to the left of && so that it runs even after an earlier part answered
    // false; swapping the operands would skip the remaining parts.
    ok = visit(*m_pHeader) && ok;
    ini.SetSection("Parameters");
    ok = visit(*m_pParameters) && ok;
    for (DWORD i = 0; i < kPeaks; ++i) {
        // Sections count from 1 while the array counts from 0: record 0 is stored in "TunePeak1".
        ini.SetSection(zx::cformat("TunePeak%u", i + 1));
        ok = visit((*m_pPeaks)[i]) && ok;
    }
    for (DWORD i = 0; i < kBackgroundIons; ++i) {
        ini.SetSection(zx::cformat("BackgroundIon%u", i + 1));
        ok = visit((*m_pBackgroundIons)[i]) && ok;
    }
    for (DWORD i = 0; i < kCalibrations; ++i) {
        ini.SetSection(zx::cformat("Calibration%u", i + 1));
        ok = visit((*m_pCalibrations)[i]) && ok;
    }
    ini.SetSection("DiagnosticMsg");
    ok = visit(*m_pDiagMessages) && ok;
    return ok;
}

bool CTuneReportFile::ReadReport() {
    CIniFile& ini = *m_pIniFile;
    // Without the batch each key would read the file again, and a change made to it meanwhile
    // could mix two versions in one report.
    ini.BeginBatch();
    // The header comes first, so the parameters read with its type.
    const bool ok = VisitParts(Overloaded{
        [&](CTuneParameters& p) { return p.Read(ini, m_pHeader->TypeID); },
        [&](auto& part) { return part.Read(ini); },
    });
    // Drops the in-memory copy so that later reads see the file again. Nothing was written, so the
    // answer carries no information and is ignored.
    ini.EndBatch();
    return ok;
}

bool CTuneReportFile::WriteReport(eMSIO_InstrumentTypeID type) {
    // The date must be set before the parts are visited, since the header is the first to be
    // written.
    GetCurrentDateTimeString(m_pHeader->ReportDate);
    CIniFile& ini = *m_pIniFile;
    ini.BeginBatch();
    const bool ok = VisitParts(Overloaded{
        [&](CTuneParameters& p) { return p.Write(ini, type); },
        [&](auto& part) { return part.Write(ini); },
    });
    // EndBatch is on the left so that it runs whatever ok holds; otherwise a false part would
    // leave the batch open and the file unwritten. True means that every part succeeded and the
    // file holds the report.
    return ini.EndBatch() && ok;
}

// Formats the present local time as date, two blanks, time. In the "C" locale this looks like
// "03/05/24  14:07:09"; other locales give other layouts, so the text is meant for display and not
// for parsing.
void CTuneReportFile::GetCurrentDateTimeString(std::string& text) {
    // The user's date and time formats come from the environment (LC_TIME),
    // whatever locale the process itself runs in.
    const time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    // The empty name makes newlocale take the setting from the environment without touching the
    // process locale. It returns null when that names a locale that is not installed, and the "C"
    // locale is used instead.
    locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    const locale_t loc = user ? user : zx::cLocale();
    char date[128];
    char clock[128];
    // A result of 0 leaves the buffer contents undefined, so it is made an empty string before it
    // is joined below.
    if (::strftime_l(date, sizeof date, "%x", &local, loc) == 0) date[0] = '\0';
    if (::strftime_l(clock, sizeof clock, "%X", &local, loc) == 0) clock[0] = '\0';
    // Frees only the locale created here, after its last use; the fallback from zx::cLocale() is
    // not this function's to free.
    if (user) ::freelocale(user);
    text = std::string(date) + "  " + clock;
}
