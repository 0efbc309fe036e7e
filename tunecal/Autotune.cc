// The autotune settings, the success flags and the recovery of a run that
// never finished.
#include "tunecal/Autotune.h"

#include <algorithm>
#include <cmath>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/base/cnum.h"

namespace {

// A number kind picks the registry type a setting is read and written with. PeakFormat and
// TypeTable name no plain setting: such a row marks the point in the order where settingsPass runs
// a special step.
enum class Kind : uint8_t { Bool, Int, DWord, Float, Double, String, PeakFormat, TypeTable };
// The bits act on different passes: kBackup counts when settings are loaded, kRestore when they
// are put back. With kBackup alone, as for AveragedScans, a backup is written but the setting is
// not restored from it; with kRestore alone, as for ScanSpeedLowMassK0, the restore reads a backup
// that the load pass does not write. A row with neither, such as PolynomialOrder, is only checked
// and healed on load.
enum : uint8_t {
    kBackup = 1,       // a backup is written on load
    kRestore = 2,      // restored from the backup
    kInstall = 4,      // the default text follows the install path
    kLowMassAlt = 8,   // the default is alt with the low-mass option
};
constexpr uint8_t kBR = kBackup | kRestore;
constexpr int kNoMember = -1;

using K = CAutotune::Key;

// Describes one setting for settingsPass. A String row needs a non-null text, which is appended to
// a std::string. A row with defaultFrom must come after the setting it names, because GetSetting
// yields 0 for one not read yet. Where member is set, min and max are ignored and may stay 0.
struct Row {
    K key;
    const char* name;
    Kind kind;
    double def = 0, min = 0, max = 0;
    uint8_t flags = 0;
    const char* text = nullptr;         // default of a string setting
    const char* defaultFrom = nullptr;  // a setting whose value is the default
    int member = kNoMember;             // control-block member giving the range
    double alt = 0;
};

// The settings of a run, in the order they are read.
const Row kRows[] = {
    {K::Autotune, "AveragedScans", Kind::Int, 5, 0, 20, kBackup},
    {K::Autotune, "AutoCalScanLoMass", Kind::Double, 0, 0, 2000, kBR},
    {K::Autotune, "AutoCalScanHiMass", Kind::Double, 2000, 0, 2000, kBR},
    {K::Autotune, "AutoCalScanLoTime", Kind::Double, 0, 0, 1, kBR},
    {K::Autotune, "AutoCalScanHiTime", Kind::Double, 1, 0, 1, kBR},
    {K::Autotune, "AutoCalScanPressuriseTime", Kind::Double, 15, 0, 60, kBR},
    {K::Autotune, "AutoInjectionTime", Kind::Double, 2.5, 0, 60, kBR},
    {K::Autotune, "AutoPostInjectDelayTime", Kind::Double, 15, 0, 60, kBR},
    {K::Autotune, "AutoPumpFlowRate", Kind::DWord, 200, 0, 1000, kBR},
    {K::Autotune, "AutoPumpFlowUnits", Kind::String, 0, 0, 0, kBR, "\u00b5L/min"},
    {K::Autotune, "AutoCalProbeTemp", Kind::Double, 350, 0, 756, kBR},
    {K::Autotune, "AutoHMResMidPointStart", Kind::Double, 13800, 0, 16383, kBR | kLowMassAlt, nullptr, nullptr,
     kNoMember, 13600},
    {K::Autotune, "AutoHMResMidPointStop", Kind::Double, 15000, 0, 16383, kBR},
    {K::Autotune, "AutoHMResMidPointCoarseSearchStep", Kind::Double, 10, 0.1, 100, kBR},
    {K::Autotune, "AutoHMResMidPointSearchStart", Kind::Double, 0, 128, 16383, kBackup, nullptr,
     "AutoHMResMidPointStart"},
    {K::Autotune, "AutoHMResMidPointSearchStop", Kind::Double, 0, 0, 16383, kBR, nullptr, "AutoHMResMidPointStop"},
    {K::Autotune, "AutoLMResMidPointSearchStart", Kind::Double, 55, 0, 255, kBR},
    {K::Autotune, "AutoHMResMidPointDefault", Kind::Double, 13500, 0, 16256, kBR},
    {K::Autotune, "AutoHMResMidPointRange", Kind::Double, 15, 0, 100, kBR},
    {K::Autotune, "AutoPeakWidthIdeal", Kind::Double, 0.8, 0, 2, kBR},
    {K::Autotune, "AutoPeakWidthTolerance", Kind::Double, 0.1, 0, 1, kBR},
    {K::Autotune, "AutoOptimiseBasePeakWidth", Kind::Bool, 1, 0, 0, kBR},
    {K::Autotune, "AutoDetectorVoltageSetupGain", Kind::Double, 100, 0, 1023, kBR},
    {K::Autotune, "ResoTuneLoopMax", Kind::DWord, 500, 0, 5023, kBR},
    {K::Autotune, "AutoTargetMassLow", Kind::Double, 172.8829, 0, 2000, kBR},
    {K::Autotune, "AutoTargetMassMid", Kind::Double, 1072.2494, 0, 2000, kBR},
    {K::Autotune, "AutoTargetMassHigh", Kind::Double, 1971.6149, 0, 2000, kBR},
    {K::Autotune, "AutoBPIMinLow", Kind::Double, 1000000, 0, 10000000, kBR},
    {K::Autotune, "AutoBPIMinMid", Kind::Double, 100000, 0, 10000000, kBR},
    {K::Autotune, "AutoBPIMinHigh", Kind::Double, 10000, 0, 10000000, kBR},
    // The instrument-wide values: their defaults are the control block's.
    {K::Autotune, "RFFrequency", Kind::Double, CMSIOControlBlock::kDefaultRFFrequency, 0, 4294967295.0, kBR},
    {K::Autotune, "LMResMidPoint", Kind::Double, CMSIOControlBlock::kDefaultLMResMidPoint, 0, 0, kBR, nullptr,
     nullptr, MCBLMResMidPoint},
    {K::Autotune, "HMResMidPoint", Kind::Double, CMSIOControlBlock::kDefaultHMResMidPoint, 0, 0, kBR, nullptr,
     nullptr, MCBHMResMidPoint},
    {K::Autotune, "LinearityAdjust", Kind::Double, CMSIOControlBlock::kDefaultLinearityAdjust, 0, 0, kBR, nullptr,
     nullptr, MCBLinearityAdjust},
    {K::Autotune, "LMRes", Kind::Double, 12.7, 0, 0, kBR, nullptr, nullptr, CBLMRes},
    {K::Autotune, "HMRes", Kind::Double, 12.5, 0, 0, kBR, nullptr, nullptr, CBHMRes},
    {K::Autotune, "IonEnergy", Kind::Double, 0.3, 0, 0, 0, nullptr, nullptr, CBIonEnergy},
    {K::Autotune, "IonEnergyRamp", Kind::Double, 0.3, 0, 0, 0, nullptr, nullptr, CBIonEnergyRamp},
    {K::Autotune, "RFLensBias", Kind::Double, 0, -10, 10, 0},
    {K::Autotune, "AutoCalibrationPeakFormat", Kind::PeakFormat},
    {K::Autotune, "AutoCalScanTime", Kind::Double, 0.2, 0, 8, kBR},
    {K::Autotune, "AutoCalScanLoMass", Kind::Double, 0, 0, 2000, kBR},
    {K::Autotune, "AutoCalScanHiMass", Kind::Double, 2000, 0, 2000, kBR},
    {K::Calibration, "ReferenceFile", Kind::String, 0, 0, 0, kBR | kInstall, "\\cali\\ref\\NaI_KI_CsI_Standard.REF"},
    {K::Calibration, "RawFile", Kind::String, 0, 0, 0, kBR, "RawFileCal.RAW"},
    {K::Calibration, "", Kind::TypeTable},
    {K::Calibration, "SpecifyRT", Kind::Bool, 1, 0, 0, kBR},
    {K::Calibration, "IonSpecifyRT", Kind::Bool, 1, 0, 0, kBR},
    {K::Calibration, "RTStart", Kind::Double, 0, 0, 2, kBR, nullptr, "AutoCalScanLoTime"},
    {K::Calibration, "IonRTStart", Kind::Double, 0, 0, 2, kBR, nullptr, "AutoCalScanLoTime"},
    {K::Calibration, "RTEnd", Kind::Double, 0, 0, 2, kBR, nullptr, "AutoCalScanHiTime"},
    {K::Calibration, "IonRTEnd", Kind::Double, 0, 0, 2, kBR, nullptr, "AutoCalScanHiTime"},
    {K::Calibration, "PassMaxSDev", Kind::Double, double(0.2f), 0, 1, kBR},
    {K::Calibration, "PassMaxAbsResidual", Kind::Double, double(0.3f), 0, 1, kBR},
    {K::Calibration, "PassMaxMissedRefPeaks", Kind::Double, 2, 0, 10, kBR},
    {K::Calibration, "DoScanSpeedCompensation", Kind::Bool, 1, 0, 0, kBR},
    {K::Calibration, "DoScanSpeedCompensationCheck", Kind::Bool, 1, 0, 0, kBR},
    {K::Calibration, "ScanSpeedCompPassMaxAbsMassError", Kind::Double, 0.2, 0, 1, kBR},
    {K::Calibration, "MissedRefPeaks", Kind::Int, 2, 0, 30, kBR},
    {K::Calibration, "SDev", Kind::Double, 0.2, 0, 100, kBR},
    {K::Calibration, "dDeltaRMS", Kind::Double, 0, 0, 100, kBR},
    {K::Calibration, "dMaxAbsResidual", Kind::Double, 0.3, 0, 3, kBR},
    {K::Calibration, "MinCalRefMass", Kind::Double, 0, 0, 2000, kBR},
    {K::Calibration, "MaxCalRefMass", Kind::Double, 2000, 0, 2000, kBR},
    {K::Calibration, "IntensityThresholdFactor", Kind::Double, 0.01, 0, 10, kBR},
    {K::Calibration, "NumScanSpeedLowMassCoeffs", Kind::DWord, 3, 0, 3, kRestore},
    {K::Calibration, "ScanSpeedLowMassK0", Kind::Double, 0, 0, 2000, kRestore},
    {K::Calibration, "ScanSpeedLowMassK1", Kind::Double, 1, 0, 2000, kRestore},
    {K::Calibration, "ScanSpeedLowMassK2", Kind::Double, 0, 0, 2000, kRestore},
    {K::Calibration, "NumScanSpeedHighMassCoeffs", Kind::DWord, 3, 0, 3, kRestore},
    {K::Calibration, "ScanSpeedHighMassK0", Kind::Double, 0, 0, 2000, kRestore},
    {K::Calibration, "ScanSpeedHighMassK1", Kind::Double, 1, 0, 2000, kRestore},
    {K::Calibration, "ScanSpeedHighMassK2", Kind::Double, 0, 0, 2000, kRestore},
    {K::Calibration, "PolynomialOrder", Kind::Int, 3, 0, 7, 0},
    {K::Calibration, "ScanSpeedSpan", Kind::Float, 40, 0, 2000, 0},
    {K::Calibration, "ScanSpeedSearchSpan", Kind::Float, 5, 0, 2000, 0},
    {K::Calibration, "ScanSpeedCompAcquSecs", Kind::Float, 5, 0, 2000, 0},
};

// The names that fill each calibration type, per pass set.
struct TypeRow {
    int set;  // 0 standard, 1 low-mass option, 2 both
    // Index into the m_dType and m_strType arrays, so two rows may share a type only when their
    // sets exclude each other, as type 3 does with sets 0 and 1.
    int type;
    // Rows may share a name, as types 3 and 0 of the low-mass set do with AutoCalScanTimeSlowHM.
    // They then read one registry value, and when it is missing the row met first decides what is
    // written.
    const char* scanTime;
    double scanTimeDefault;
    const char* lowMass;
    const char* highMass;
    const char* reference;
    const char* referenceDefault;  // after the install path
    const char* raw;
    const char* rawDefault;
};
const TypeRow kTypeRows[] = {
    {0, 3, "AutoCalScanTimeSlowHM", 8, "AutoCalScanLoMassQUAVHigh", "AutoCalScanHiMassQUAVHigh", "ReferenceFileStandard",
     "\\cali\\ref\\NaI_KI_CsI_Standard.REF", "RawFileStandardCal", "RawFileStandardCal.RAW"},
    {0, 5, "AutoCalScanTimeFastHM", 2, "AutoCalScanLoMassQUAVHigh", "AutoCalScanHiMassQUAVHigh", "ReferenceFileStandard",
     "\\cali\\ref\\NaI_KI_CsI_Standard.REF", "RawFileStandardScanSpeed", "RawFileStandardScanSpeed.RAW"},
    {0, 0, "AutoCalScanTimeStandard", 8, "AutoCalScanLoMassStandard", "AutoCalScanHiMassStandard",
     "ReferenceFileStandard", "\\cali\\ref\\NaI_KI_CsI_Standard.REF", "RawFileStandardSlowCheck",
     "RawFileStandardSlowCheck.RAW"},
    {0, 1, "AutoCalScanTimeFastHM", 2, "AutoCalScanLoMassStandard", "AutoCalScanHiMassStandard",
     "ReferenceFileStandard", "\\cali\\ref\\NaI_KI_CsI_Standard.REF", "RawFileStandardFastCheck",
     "RawFileStandardFastCheck.RAW"},
    {1, 2, "AutoCalScanTimeSlowLM", 8, "AutoCalScanLoMassQUAVLow", "AutoCalScanHiMassQUAVLow", "ReferenceFileQUAVLow",
     "\\cali\\ref\\NaI_KI_CsI_QUAV_Low.REF", "RawFileSlowLM", "RawFileSlowLM.RAW"},
    {1, 3, "AutoCalScanTimeSlowHM", 8, "AutoCalScanLoMassQUAVHigh", "AutoCalScanHiMassQUAVHigh", "ReferenceFileQUAVHigh",
     "\\cali\\ref\\NaI_KI_CsI_QUAV_High.REF", "RawFileSlowHM", "RawFileSlowHM.RAW"},
    {1, 4, "AutoCalScanTimeFastLM", 2, "AutoCalScanLoMassQUAVLow", "AutoCalScanHiMassQUAVLow", "ReferenceFileQUAVLow",
     "\\cali\\ref\\NaI_KI_CsI_QUAV_Low.REF", "RawFileFastLM", "RawFileFastLM.RAW"},
    {1, 5, "AutoCalScanTimeFastHM", 2, "AutoCalScanLoMassQUAVHigh", "AutoCalScanHiMassQUAVHigh", "ReferenceFileQUAVHigh",
     "\\cali\\ref\\NaI_KI_CsI_QUAV_high.REF", "RawFileFastHM", "RawFileFastHM.RAW"},
    {1, 0, "AutoCalScanTimeSlowHM", 8, "AutoCalScanLoMassQUAV", "AutoCalScanHiMassQUAV", "ReferenceFileQUAV",
     "\\cali\\ref\\NaI_KI_CsI_QUAV.REF", "RawFileSlowCheck", "RawFileSlowCheck.RAW"},
    {1, 1, "AutoCalScanTimeFastHM", 2, "AutoCalScanLoMassQUAV", "AutoCalScanHiMassQUAV", "ReferenceFileQUAV",
     "\\cali\\ref\\NaI_KI_CsI_QUAV.REF", "RawFileFastCheck", "RawFileFastCheck.RAW"},
    {2, 6, "AutoCalScanTimeManual", 2, "AutoCalScanLoMassManual", "AutoCalScanHiMassManual", "ReferenceFileManual",
     "\\cali\\ref\\Ref_Manual.REF", "RawFileManual", "Raw_Manual.RAW"},
};

// kFlagNames, kFlagKeys and the local flags arrays in the constructor, RestoreSettings and
// RecoverIncompleteRun are matched by index. Index 2, for example, is CalibrationSuccessful, kept
// under the calibration key and in m_bCalibrationSuccessful; a change of order has to be made in
// all of them.
constexpr const char* kFlagNames[5] = {"DeepTuneSuccessful", "ResolutionTuneSuccessful", "CalibrationSuccessful",
                                       "ScanSpeedCompSuccessful", "TunePeaksSuccessful"};
constexpr K kFlagKeys[5] = {K::Autotune, K::Autotune, K::Calibration, K::Calibration, K::Calibration};

// The backup sits beside its setting in the same key: LMRes is backed up as LMRes_Backup.
std::string backupName(std::string_view name) { return std::string(name) + "_Backup"; }

// A string_view need not end in a NUL, so the name is printed with an explicit length, which
// printf formats take as an int. Whole-number kinds show no decimals: 200 prints as 200, a Double
// of 0.2 as 0.20.
void logCreated(std::string_view name, double v, bool floating) {
    if (floating)
        CMSStrings::WriteLog(2, "Autotune: Creating Registry Key %.*s = %.2f", int(name.size()), name.data(), v);
    else
        CMSStrings::WriteLog(2, "Autotune: Creating Registry Key %.*s = %.0f", int(name.size()), name.data(), v);
}

void logInvalid(std::string_view name, double v, double def, bool floating) {
    if (floating)
        CMSStrings::WriteLog(2, "Autotune: Invalid Registry Key Value %.*s = %f Replacing with %f", int(name.size()),
                             name.data(), v, def);
    else
        CMSStrings::WriteLog(2, "Autotune: Invalid Registry Key Value %.*s = %.0f Replacing with %.0f",
                             int(name.size()), name.data(), v, def);
}

// Reads a value of the kind as a double.
LONG readAs(const CRegistryKey& key, std::string_view name, Kind kind, double& out) {
    LONG r = 0;
    // The type of each local selects the overload of Read. A double carries a 32-bit int or DWORD
    // exactly, so one numeric path serves these kinds without loss. The caller must look at the
    // returned code first: after a failed read, out is not a setting.
    switch (kind) {
    case Kind::Bool: {
        bool b = false;
        r = key.Read(name, b);
        out = b;
        break;
    }
    case Kind::Int: {
        int i = 0;
        r = key.Read(name, i);
        out = i;
        break;
    }
    case Kind::DWord: {
        DWORD d = 0;
        r = key.Read(name, d);
        out = d;
        break;
    }
    default: r = key.Read(name, out); break;
    }
    return r;
}

void writeAs(const CRegistryKey& key, std::string_view name, Kind kind, double v) {
    switch (kind) {
    case Kind::Bool: key.Write(name, v != 0); break;
    case Kind::Int: key.Write(name, static_cast<int>(v)); break;
    case Kind::DWord: key.Write(name, static_cast<DWORD>(v)); break;
    default: key.Write(name, v); break;
    }
}

bool floating(Kind k) { return k == Kind::Float || k == Kind::Double; }

// One number: read (and heal) or restore from its backup.
double readNumber(const CRegistryKey& key, std::string_view name, Kind kind, double def, double min, double max,
                  bool ranged, bool writeBackup) {
    double v = 0;
    // A failed read is treated as a missing value whatever the reason: the default is stored so
    // that the next read finds it. The default itself is not checked against the range.
    if (readAs(key, name, kind, v) != ERROR_SUCCESS) {
        v = def;
        writeAs(key, name, kind, v);
        logCreated(name, v, floating(kind));
    } else if (ranged && !(std::isfinite(v) && v >= min && v <= max)) {
        // A value that is no number (NaN) fails every comparison: it is
        // replaced like one out of the range, never written back.
        logInvalid(name, v, def, floating(kind));
        // AveragedScans, for example, allows 0 to 20: a stored 25 becomes 5 both in the registry
        // and in the result, while 20 passes because both ends are included.
        v = def;
        writeAs(key, name, kind, v);
    }
    if (kind == Kind::Float) v = static_cast<float>(v);
    // Comes after the healing, so the backup gets the accepted value and not the rejected one.
    if (writeBackup) writeAs(key, backupName(name), kind, v);
    return v;
}

// The counterpart of readNumber: the value comes from the _Backup entry and, with writeValue,
// replaces the setting. What a run left in the setting itself is not looked at, so a value changed
// by tuning gives way to the one saved on load.
double restoreNumber(const CRegistryKey& key, std::string_view name, Kind kind, double def, double min, double max,
                     bool ranged, bool writeValue) {
    const std::string backup = backupName(name);
    // Unsigned and floating settings heal their backup; booleans and signed
    // ones their own value.
    const bool healsBackup = kind == Kind::DWord || floating(kind);
    double v = 0;
    if (readAs(key, backup, kind, v) != ERROR_SUCCESS) {
        v = def;
        logCreated(backup, v, floating(kind));
        // With no LMRes_Backup, say, the default 12.7 is written to LMRes_Backup; with no
        // SpecifyRT_Backup, the default goes to SpecifyRT and no backup is made.
        writeAs(key, healsBackup ? backup : std::string(name), kind, v);
    } else if (ranged && !(std::isfinite(v) && v >= min && v <= max)) {
        // A backup that is no number is invalid like one out of the range.
        logInvalid(backup, v, def, floating(kind));
        v = def;
        if (kind == Kind::Int) writeAs(key, name, kind, v);
    }
    if (kind == Kind::Float) v = static_cast<float>(v);
    if (writeValue) writeAs(key, name, kind, v);
    return v;
}

// Text follows the same path as readNumber, with emptiness as the only test for a bad value.
// Nothing here checks that a file name leads to an existing file.
std::string readText(const CRegistryKey& key, std::string_view name, const std::string& def, bool writeBackup) {
    std::string v;
    if (key.Read(name, v) != ERROR_SUCCESS) {
        v = def;
        key.Write(name, v);
        CMSStrings::WriteLog(2, "Autotune: Creating Registry Key %.*s = %s", int(name.size()), name.data(), v.c_str());
    } else if (v.empty()) {
        CMSStrings::WriteLog(2, "Autotune: Invalid Registry Key Value %.*s is empty Replacing with %s",
                             int(name.size()), name.data(), def.c_str());
        v = def;
        key.Write(name, v);
    }
    if (writeBackup) key.Write(backupName(name), v);
    return v;
}

// A missing backup is created with the default; an empty one is replaced in the result only, and
// the setting receives that result when writeValue is set.
std::string restoreText(const CRegistryKey& key, std::string_view name, const std::string& def, bool writeValue) {
    const std::string backup = backupName(name);
    std::string v;
    if (key.Read(backup, v) != ERROR_SUCCESS) {
        v = def;
        CMSStrings::WriteLog(2, "Autotune: Creating Registry Key %s = %s", backup.c_str(), v.c_str());
        key.Write(backup, v);
    } else if (v.empty()) {
        CMSStrings::WriteLog(2, "Autotune: Invalid Registry Key Value %s is empty Replacing with %s", backup.c_str(),
                             def.c_str());
        v = def;
    }
    if (writeValue) key.Write(name, v);
    return v;
}

}  // namespace

// One table for the process, handed out by reference, so a change made through one CAutotune is
// seen by the others. derive overwrites masses and intensities by position, which fixes the order
// low, mid, high.
std::array<TuneMassTarget, 3>& CAutotune::TuneMassTargets() {
    static std::array<TuneMassTarget, 3> table = {{
        {"Low Mass Target", 0, 172.8829, 20.0, {0, 0, 0, 0}, 0},
        {"Mid Mass Target", 0, 1072.2494, 20.0, {0, 0, 0, 0}, 0},
        {"High Mass Target", 0, 1971.6149, 20.0, {0, 0, 0, 0}, 0},
    }};
    return table;
}

// Shared like TuneMassTargets. derive adjusts the entry at index 1, so HM Res Mid Point has to
// stay second.
std::array<ResolutionParameter, 3>& CAutotune::ResolutionParameters() {
    static std::array<ResolutionParameter, 3> table = {{
        {"LM Res Mid Point", MCBLMResMidPoint, 55, 55, 55, 30, 0, 1},
        {"HM Res Mid Point", MCBHMResMidPoint, 13500, 13500, 14255, 13250, 14700, 1},
        {"Linearity", MCBLinearityAdjust, -0.05, -0.05, -0.05, -0.07, -0.03, 0.01},
    }};
    return table;
}

// Opens the keys first, since the reads below go through them. The object starts with the flags
// and a few general settings only; m_values and m_texts are not filled until LoadSettings or
// RestoreSettings runs.
CAutotune::CAutotune(CCalibrationLink* link) : m_pLink(link) {
    std::string product;
    CMSStrings::GetRegistryKey(product);
    CMSStrings::GetInstallPath(m_strInstallPath);
    m_productKey.Open(HKEY_LOCAL_MACHINE, product, true);
    m_settingsKey.Open(HKEY_LOCAL_MACHINE, product + "\\Settings", true);
    m_autotuneKey.Open(HKEY_LOCAL_MACHINE, product + CMSStrings::GetAutotuneMassModeRegKey(), true);
    m_calibrationKey.Open(HKEY_LOCAL_MACHINE, product + CMSStrings::GetCalibrationMassModeRegKey(), true);

    m_settingsKey.Read("TuneRawFileName", m_strTuneRawFileName);
    ReadSettingDouble(false, m_settingsKey, "DetectorVoltage", m_dDetectorVoltage, 700, 0, 3000);
    // Needed before any settingsPass: it chooses the set of calibration type rows and the
    // alternative default of AutoHMResMidPointStart.
    ReadSettingBool(false, m_settingsKey, "PathmereLowMassOption", m_bLowMassOption, true);
    if (m_settingsKey.Read("NoiseMultiplier", m_dNoiseMultiplier) != ERROR_SUCCESS) {
        m_dNoiseMultiplier = 2;
        m_settingsKey.Write("NoiseMultiplier", m_dNoiseMultiplier);
    }
    bool* flags[5] = {&m_bDeepTuneSuccessful, &m_bResolutionTuneSuccessful, &m_bCalibrationSuccessful,
                      &m_bScanSpeedCompSuccessful, &m_bTunePeaksSuccessful};
    // A flag that does not exist yet is created as false, which RecoverIncompleteRun later takes
    // for an unfinished run.
    for (int i = 0; i < 5; ++i) ReadSettingBool(false, KeyOf(kFlagKeys[i]), kFlagNames[i], *flags[i], false);
}

CAutotune::~CAutotune() = default;

CRegistryKey& CAutotune::KeyOf(Key key) {
    switch (key) {
    case Key::Settings: return m_settingsKey;
    case Key::Autotune: return m_autotuneKey;
    default: return m_calibrationKey;
    }
}

// ---- reader and restore families ------------------------------------------------

bool CAutotune::ReadSettingBool(bool writeBackup, CRegistryKey& key, std::string_view name, bool& value, bool def) {
    value = readNumber(key, name, Kind::Bool, def, 0, 1, false, writeBackup) != 0;
    return true;
}
// The Read and Restore methods return true in every case: a missing or bad value is replaced by
// its default and logged, not reported to the caller.
bool CAutotune::ReadSettingInt(bool writeBackup, CRegistryKey& key, std::string_view name, int& value, int def,
                               int min, int max) {
    value = static_cast<int>(readNumber(key, name, Kind::Int, def, min, max, true, writeBackup));
    return true;
}
bool CAutotune::ReadSettingDWord(bool writeBackup, CRegistryKey& key, std::string_view name, DWORD& value, DWORD def,
                                 DWORD min, DWORD max) {
    value = static_cast<DWORD>(readNumber(key, name, Kind::DWord, def, min, max, true, writeBackup));
    return true;
}
// There is no restoring counterpart for float; the Float rows in the table carry no flags, so the
// restore pass skips them.
bool CAutotune::ReadSettingFloat(bool writeBackup, CRegistryKey& key, std::string_view name, float& value, float def,
                                 float min, float max) {
    value = static_cast<float>(readNumber(key, name, Kind::Float, def, min, max, true, writeBackup));
    return true;
}
bool CAutotune::ReadSettingDouble(bool writeBackup, CRegistryKey& key, std::string_view name, double& value,
                                  double def, double min, double max) {
    value = readNumber(key, name, Kind::Double, def, min, max, true, writeBackup);
    return true;
}
bool CAutotune::ReadSettingString(bool writeBackup, CRegistryKey& key, std::string_view name, std::string& value,
                                  const std::string& def) {
    value = readText(key, name, def, writeBackup);
    return true;
}
bool CAutotune::RestoreSettingBool(bool writeValue, CRegistryKey& key, std::string_view name, bool& value, bool def) {
    value = restoreNumber(key, name, Kind::Bool, def, 0, 1, false, writeValue) != 0;
    return true;
}
bool CAutotune::RestoreSettingInt(bool writeValue, CRegistryKey& key, std::string_view name, int& value, int def,
                                  int min, int max) {
    value = static_cast<int>(restoreNumber(key, name, Kind::Int, def, min, max, true, writeValue));
    return true;
}
bool CAutotune::RestoreSettingDWord(bool writeValue, CRegistryKey& key, std::string_view name, DWORD& value,
                                    DWORD def, DWORD min, DWORD max) {
    value = static_cast<DWORD>(restoreNumber(key, name, Kind::DWord, def, min, max, true, writeValue));
    return true;
}
bool CAutotune::RestoreSettingDouble(bool writeValue, CRegistryKey& key, std::string_view name, double& value,
                                     double def, double min, double max) {
    value = restoreNumber(key, name, Kind::Double, def, min, max, true, writeValue);
    return true;
}
bool CAutotune::RestoreSettingString(bool writeValue, CRegistryKey& key, std::string_view name, std::string& value,
                                     const std::string& def) {
    value = restoreText(key, name, def, writeValue);
    return true;
}

// ---- the settings table ------------------------------------------------------------

void CAutotune::settingsPass(bool restore) {
    // Files one number under its name in m_values, loaded or restored according to the pass. On a
    // restore, a row without kRestore returns early and keeps whatever an earlier load stored, or
    // no entry at all; GetSetting then answers 0.
    auto number = [&](const CRegistryKey& key, std::string_view name, Kind kind, double def, double min, double max,
                      uint8_t flags) {
        double v = 0;
        const bool ranged = kind != Kind::Bool;
        if (!restore)
            v = readNumber(key, name, kind, def, min, max, ranged, flags & kBackup);
        else if (flags & kRestore)
            v = restoreNumber(key, name, kind, def, min, max, ranged, true);
        else
            return;
        m_values[std::string(name)] = v;
    };
    auto text = [&](const CRegistryKey& key, std::string_view name, const std::string& def, uint8_t flags) {
        if (!restore)
            m_texts[std::string(name)] = readText(key, name, def, flags & kBackup);
        else if (flags & kRestore)
            m_texts[std::string(name)] = restoreText(key, name, def, true);
    };
    for (const Row& r : kRows) {
        const CRegistryKey& key = KeyOf(r.key);
        switch (r.kind) {
        case Kind::PeakFormat: readPeakFormat(); break;
        case Kind::String: text(key, r.name, (r.flags & kInstall ? m_strInstallPath : std::string()) + r.text, r.flags); break;
        case Kind::TypeTable:
            for (const TypeRow& t : kTypeRows) {
                if (t.set != 2 && t.set != (m_bLowMassOption ? 1 : 0)) continue;
                number(m_autotuneKey, t.scanTime, Kind::Double, t.scanTimeDefault, 0, 8, kBR);
                number(m_autotuneKey, t.lowMass, Kind::Double, 0, 0, 2000, kBR);
                number(m_autotuneKey, t.highMass, Kind::Double, 2000, 0, 2000, kBR);
                text(m_calibrationKey, t.reference, m_strInstallPath + t.referenceDefault, kBR);
                text(m_calibrationKey, t.raw, t.rawDefault, kBR);
                m_dTypeScanTime[t.type] = GetSetting(t.scanTime);
                m_dTypeLowMass[t.type] = GetSetting(t.lowMass);
                m_dTypeHighMass[t.type] = GetSetting(t.highMass);
                m_strTypeReferenceFile[t.type] = GetSettingText(t.reference);
                m_strTypeRawFile[t.type] = GetSettingText(t.raw);
            }
            break;
        default: {
            // Three sources, of which the last that applies wins: the row's own default, its
            // low-mass alternative, then the current value of another setting. On a load with the
            // low-mass option and an empty registry, AutoHMResMidPointStart becomes 13600, and
            // AutoHMResMidPointSearchStart, read later, takes 13600 too.
            double def = r.def;
            if ((r.flags & kLowMassAlt) && m_bLowMassOption) def = r.alt;
            if (r.defaultFrom) def = GetSetting(r.defaultFrom);
            double min = r.min, max = r.max;
            if (r.member != kNoMember) {
                // A member's display limits may run downwards (HM Res: 25
                // to 0); the range between them is what a value must lie in.
                const double a = CMSIOControlBlock::GetMin(r.member), b = CMSIOControlBlock::GetMax(r.member);
                // Limits of 25 and 0 become a range of 0 to 25; taken as they come, no value could
                // satisfy both tests and each would be replaced by the default.
                min = std::min(a, b);
                max = std::max(a, b);
            }
            number(key, r.name, r.kind, def, min, max, r.flags);
            break;
        }
        }
    }
}

// The format is kept in the registry as a word and in the object as 0 or 1. Both passes call this,
// and it reads the setting itself: no backup is written or consulted.
void CAutotune::readPeakFormat() {
    std::string text;
    if (m_autotuneKey.Read("AutoCalibrationPeakFormat", text) != ERROR_SUCCESS) {
        m_nCalibrationPeakFormat = CMSStrings::GetInstrumentId() == 1 ? 1 : 0;
        m_autotuneKey.Write("AutoCalibrationPeakFormat", m_nCalibrationPeakFormat ? "Profile" : "Centroid");
    } else if (text == "Centroid") {
        m_nCalibrationPeakFormat = 0;
    } else if (text == "Profile") {
        m_nCalibrationPeakFormat = 1;
    } else {
        // The comparison is case sensitive, so profile in lower case also lands here and becomes
        // Centroid, even on instrument 1.
        m_nCalibrationPeakFormat = 0;
        m_autotuneKey.Write("AutoCalibrationPeakFormat", "Centroid");
        CMSStrings::WriteLog(0, "Autotune: Bad AutoCalibrationPeakFormat string = %s resetting to Centroid default.",
                             text.c_str());
    }
    m_texts["AutoCalibrationPeakFormat"] = m_nCalibrationPeakFormat ? "Profile" : "Centroid";
}

// Needs a finished settingsPass, since a name absent from m_values would count as 0. The settings
// used here all carry kRestore, so a restore without an earlier load is enough.
void CAutotune::derive() {
    m_nResolutionMetric = GetSetting("AutoOptimiseBasePeakWidth") != 0 ? 0 : 1;
    ResolutionParameter& hm = ResolutionParameters()[1];
    const double def = GetSetting("AutoHMResMidPointDefault"), range = GetSetting("AutoHMResMidPointRange");
    // With the default 13500 and range 15, start is 13500 and the limits are 13485 and 13515,
    // replacing those in the static table.
    hm.start = def;
    hm.minimum = def - range;
    hm.maximum = def + range;
    auto& targets = TuneMassTargets();
    const char* masses[3] = {"AutoTargetMassLow", "AutoTargetMassMid", "AutoTargetMassHigh"};
    const char* bpi[3] = {"AutoBPIMinLow", "AutoBPIMinMid", "AutoBPIMinHigh"};
    for (int i = 0; i < 3; ++i) {
        targets[i].targetMass = GetSetting(masses[i]);
        targets[i].minBasePeakIntensity = GetSetting(bpi[i]);
    }
}

// Belongs at the start of a run. The pass copies the current values into their backups, so a call
// after tuning has changed them would replace the saved state with the changed one.
void CAutotune::LoadSettings() {
    settingsPass(false);
    derive();
    m_pCalibration[0] = std::make_unique<CVelorinCalibration>(m_pLink);
    m_pCalibration[0]->BackupAndResetCalibration();
}

// Can run without LoadSettings before it, as in RecoverIncompleteRun: the values come from the
// registry's backups, and a calibration object is made when none exists.
void CAutotune::RestoreSettings() {
    settingsPass(true);
    derive();
    readPeakFormat();
    if (!m_pCalibration[0]) m_pCalibration[0] = std::make_unique<CVelorinCalibration>(m_pLink);
    m_pCalibration[0]->RestoreCalibrationBackup();
    bool* flags[5] = {&m_bDeepTuneSuccessful, &m_bResolutionTuneSuccessful, &m_bCalibrationSuccessful,
                      &m_bScanSpeedCompSuccessful, &m_bTunePeaksSuccessful};
    // Marks the restored state as complete, so the next recovery check finds nothing to do. It
    // comes last so that flags left false by a broken run stay false until settings and
    // calibration are back, and a restore cut short is tried again at the next check.
    for (int i = 0; i < 5; ++i) {
        KeyOf(kFlagKeys[i]).Write(kFlagNames[i], true);
        *flags[i] = true;
    }
}

// True means that the last run had finished and nothing was put back; false means that a restore
// has just been made.
bool CAutotune::RecoverIncompleteRun() {
    bool* flags[5] = {&m_bDeepTuneSuccessful, &m_bResolutionTuneSuccessful, &m_bCalibrationSuccessful,
                      &m_bScanSpeedCompSuccessful, &m_bTunePeaksSuccessful};
    bool all = true;
    for (int i = 0; i < 5; ++i) {
        // The flags are read afresh from the registry, and each gets a backup entry. The read
        // stands outside the && below, so the members after a false flag are still refreshed.
        ReadSettingBool(true, KeyOf(kFlagKeys[i]), kFlagNames[i], *flags[i], false);
        all = all && *flags[i];
    }
    if (all) return true;
    m_pCalibration[0] = std::make_unique<CVelorinCalibration>(m_pLink);
    RestoreSettings();
    m_pCalibration[0].reset();
    return false;
}

// Writes to the registry alone: m_values keeps the old numbers until the next pass. The backups
// are not touched either, so a later restore brings back the values saved before the run, except
// for IonEnergy and RFLensBias, whose rows have no kRestore.
void CAutotune::StoreTunedValues(const CMSIOControlBlock& tuned) {
    m_autotuneKey.Write("RFFrequency", tuned.GetMCBRFFrequency());
    m_autotuneKey.Write("LMResMidPoint", tuned.GetMCBLMResMidPoint());
    m_autotuneKey.Write("HMResMidPoint", tuned.GetMCBHMResMidPoint());
    m_autotuneKey.Write("LinearityAdjust", tuned.GetMCBLinearityAdjust());
    m_autotuneKey.Write("LMRes", tuned.GetCBLMRes());
    m_autotuneKey.Write("HMRes", tuned.GetCBHMRes());
    m_autotuneKey.Write("IonEnergy", tuned.GetCBIonEnergy());
    m_autotuneKey.Write("RFLensBias", tuned.GetCBLCRFLensBias());
    // A mass-scale calibration runs no resolution tune: writing the cleared
    // flag would make the next server start undo the accepted calibration.
    if (m_nRunMode == 1) m_bResolutionTuneSuccessful = true;
    // In other run modes the flag goes out as the tune left it; false makes the next
    // RecoverIncompleteRun restore the backups over the values just written.
    m_autotuneKey.Write("ResolutionTuneSuccessful", m_bResolutionTuneSuccessful);
}

// Works without the member keys: the path is asked for again at each call, whereas m_autotuneKey
// stays on the one opened in the constructor. The value is neither checked against the table's
// range nor copied to m_values; a listed setting saved out of its range is replaced by the default
// at the next load.
void CAutotune::SaveAutotuneValue(std::string_view name, double value) {
    std::string product;
    CMSStrings::GetRegistryKey(product);
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, product + CMSStrings::GetAutotuneMassModeRegKey(), true);
    key.Write(name, value);
    key.Close();
}

double CAutotune::GetSetting(std::string_view name) const {
    // Looking up with a string_view requires a map that supports transparent lookup. An unknown or
    // misspelt name yields 0.0, which cannot be told from a stored 0.
    auto it = m_values.find(name);
    return it == m_values.end() ? 0.0 : it->second;
}

// An empty result means that the text has not been read: the passes replace empty text with a
// default, and each default in the tables is non-empty.
std::string CAutotune::GetSettingText(std::string_view name) const {
    auto it = m_texts.find(name);
    return it == m_texts.end() ? std::string() : it->second;
}

// Builds an object just for the check. On a registry without the five flags the constructor
// creates them as false, so the first call restores and returns false; that restore sets them, and
// a second call returns true.
bool RecoverIncompleteAutotuneRun(CCalibrationLink* link) {
    CAutotune autotune(link);
    return autotune.RecoverIncompleteRun();
}
