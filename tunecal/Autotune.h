// The autotune engine's settings: loaded from the registry at the start of
// every run and healed on the way (a missing value is created with its
// default, an out-of-range one replaced by it, each logged), most of them
// copied to "<name>_Backup"; a run that is not accepted writes the backups
// back. The five success flags mark how far the last run got; a server
// start recovers the settings and the mass calibration when any is false.
//
// Values live in the registry as text (booleans 0 or 1, integers decimal,
// doubles "%.15e"), under the product key's "\Settings", "\Autotune" and
// "\Calibration" keys, which the object keeps open for its life.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corekit/RegistryKey.h"
#include "tunecal/VelorinCalibration.h"

class CMSIOControlBlock;

// One entry of the tune mass target table.
struct TuneMassTarget {
    const char* name;
    int member;
    double targetMass;
    double window;
    double reserved[4];
    double minBasePeakIntensity;
};

// One entry of the resolution parameter table.
struct ResolutionParameter {
    const char* name;
    int member;
    double start, current, defaultValue, minimum, maximum, step;
};

class CAutotune {
public:
    enum class Key : uint8_t { Settings, Autotune, Calibration };
    static constexpr int kTypes = CVelorinCalibration::kTypes;

    // Opens the keys (creating missing ones) and reads the start values.
    explicit CAutotune(CCalibrationLink* link = nullptr);
    virtual ~CAutotune();
    CAutotune(const CAutotune&) = delete;
    CAutotune& operator=(const CAutotune&) = delete;

    void LoadSettings();
    void RestoreSettings();
    // True when all five success flags are set; otherwise restores every
    // backed-up setting and the mass calibration (which sets the flags) and
    // answers false.
    bool RecoverIncompleteRun();
    // Writes the tuned values of an accepted run and the resolution-tune
    // flag (a mass-scale calibration, which runs no resolution tune, leaves
    // it true).
    void StoreTunedValues(const CMSIOControlBlock& tuned);
    void SaveAutotuneValue(std::string_view name, double value);

    // Reader family: read, heal, log, and write the backup when asked.
    bool ReadSettingBool(bool writeBackup, CRegistryKey& key, std::string_view name, bool& value, bool def);
    bool ReadSettingInt(bool writeBackup, CRegistryKey& key, std::string_view name, int& value, int def, int min,
                        int max);
    bool ReadSettingDWord(bool writeBackup, CRegistryKey& key, std::string_view name, DWORD& value, DWORD def,
                          DWORD min, DWORD max);
    bool ReadSettingFloat(bool writeBackup, CRegistryKey& key, std::string_view name, float& value, float def,
                          float min, float max);
    bool ReadSettingDouble(bool writeBackup, CRegistryKey& key, std::string_view name, double& value, double def,
                           double min, double max);
    bool ReadSettingString(bool writeBackup, CRegistryKey& key, std::string_view name, std::string& value,
                           const std::string& def);
    // Restore family: from the backup; with writeValue the value is written
    // under the setting's own name.
    bool RestoreSettingBool(bool writeValue, CRegistryKey& key, std::string_view name, bool& value, bool def);
    bool RestoreSettingInt(bool writeValue, CRegistryKey& key, std::string_view name, int& value, int def, int min,
                           int max);
    bool RestoreSettingDWord(bool writeValue, CRegistryKey& key, std::string_view name, DWORD& value, DWORD def,
                             DWORD min, DWORD max);
    bool RestoreSettingDouble(bool writeValue, CRegistryKey& key, std::string_view name, double& value, double def,
                              double min, double max);
    bool RestoreSettingString(bool writeValue, CRegistryKey& key, std::string_view name, std::string& value,
                              const std::string& def);

    // A loaded setting by name (numbers, booleans as 0 or 1) or text; 0 or
    // empty for a name not loaded.
    double GetSetting(std::string_view name) const;
    std::string GetSettingText(std::string_view name) const;

    // Process-wide tables the settings fill.
    static std::array<TuneMassTarget, 3>& TuneMassTargets();
    static std::array<ResolutionParameter, 3>& ResolutionParameters();

    CRegistryKey& KeyOf(Key key);

    // Start values read by the constructor.
    std::string m_strTuneRawFileName;
    double m_dDetectorVoltage = 700;
    bool m_bLowMassOption = true;
    double m_dNoiseMultiplier = 2;
    bool m_bDeepTuneSuccessful = false;
    bool m_bResolutionTuneSuccessful = false;
    bool m_bCalibrationSuccessful = false;
    bool m_bScanSpeedCompSuccessful = false;
    bool m_bTunePeaksSuccessful = false;

    // Derived by LoadSettings.
    int m_nResolutionMetric = 0;        // 0 base width, 1 half-height width
    int m_nCalibrationPeakFormat = 0;   // 0 centroid, 1 profile
    std::string m_strInstallPath;
    // Per calibration type.
    std::array<double, kTypes> m_dTypeScanTime{};
    std::array<double, kTypes> m_dTypeLowMass{};
    std::array<double, kTypes> m_dTypeHighMass{};
    std::array<std::string, kTypes> m_strTypeReferenceFile;
    std::array<std::string, kTypes> m_strTypeRawFile;

    int m_nRunMode = 0;            // 0 full autotune, 1 mass-scale calibration, 2 and 3 manual
    uint32_t m_dwFailureWord = 0;
    std::array<std::unique_ptr<CVelorinCalibration>, kTypes> m_pCalibration;

private:
    // Reads (restore false) or restores (restore true) every row of the
    // settings table.
    void settingsPass(bool restore);
    void derive();
    void readPeakFormat();

    CCalibrationLink* m_pLink = nullptr;
    CRegistryKey m_productKey, m_settingsKey, m_autotuneKey, m_calibrationKey;
    std::map<std::string, double, std::less<>> m_values;
    std::map<std::string, std::string, std::less<>> m_texts;
};

// The call the instrument server makes once while its engine is built:
// an autotune object made for it runs the recovery and is destroyed.
// link marks the server's cached calibration stale. True when nothing had
// to be recovered.
bool RecoverIncompleteAutotuneRun(CCalibrationLink* link);
