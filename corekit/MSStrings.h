// The product's registry layout, fixed names, install path, instrument id,
// the texts of the shared enumerations and the system log files.
//
// Getters heal the registry: a missing value is written back with its
// default before the default is returned. A key that cannot be opened is
// reported to the error log as "CMSStrings::<function>: Could not open
// registry key." and the default is returned. Nothing is cached.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

// Acquisition modes.
enum eMSIO_Acqu_Mode : int32_t {
    MSIO_ACQU_TUNE = 0,
    MSIO_ACQU_TUNEFILE = 1,  // "Tune Acquisition"
    MSIO_ACQU_ACQUISITION = 2,
    MSIO_ACQU_CALIBRATION = 3,
};
constexpr int kMSIOAcquModes = 4;

// Control states of the instrument (as reported to the host).
enum eMSIO_Control : int32_t {
    MSIO_VI_INITIALIZING = 0,
    MSIO_VI_READYTODOWNLOAD = 1,
    MSIO_VI_DOWNLOADING = 2,
    MSIO_VI_PREPARINGFORRUN = 3,
    MSIO_VI_READYFORRUN = 4,
    MSIO_VI_WAITINGFORCONTACTCLOSURE = 5,
    MSIO_VI_RUNNING = 6,
    MSIO_VI_POSTRUN = 7,
    MSIO_VI_ERROR = 8,
    MSIO_VI_BUSY = 9,
    MSIO_VI_NOTCONNECTED = 10,
    MSIO_VI_STANDBY = 11,
    MSIO_VI_OFF = 12,
    MSIO_VI_SERVERFAILED = 13,
    MSIO_VI_LAMPWARMUP = 14,
    MSIO_VI_NOTREADY = 15,
    MSIO_VI_DIRECTCONTROL = 16,
};
constexpr int kMSIOControlStates = 17;

// Peak formats of a scan.
enum eMSIO_PeakFormat : int32_t {
    MSIO_PEAK_CENTROID = 0,
    MSIO_PEAK_PROFILE = 1,
    MSIO_PEAK_SIM = 2,
    MSIO_PEAK_MCA = 3,
};
constexpr int kMSIOPeakFormats = 4;

class CMSStrings {
public:
    // Points the three system logs into the install folder (the machine
    // root's default install folder while no install path is set). Before
    // the first object the logs are in that default folder too.
    CMSStrings();
    virtual ~CMSStrings();

    // --- Fixed names and ids -------------------------------------------
    static constexpr int m_cnInstrumentId = 0;
    static constexpr const char* m_lpcszInstrumentName = "Zorvexion";
    // Calibration type names, indexed by the type of the formula getters.
    static constexpr std::array<const char*, 7> astrCaliType = {
        "CALIBRATION_SLOW",  "CALIBRATION_FAST",    "CALIBRATION_SLOW_LM", "CALIBRATION_SLOW_HM",
        "SCAN_SPEED_OFFSET", "SCAN_SPEED_GRADIENT", "CALIBRATION_MANUAL"};
    // The name of a calibration type; empty outside the table.
    static std::string GetCaliTypeName(int type);

    static void GetRegistryKey(std::string& key);      // "SOFTWARE\Valdor Instruments\Pathmere Zorvex"
    static void GetAppRegistryBase(std::string& base);  // "Valdor Instruments\Pathmere Zorvex"
    static std::string GetAutotuneMassModeRegKey();     // "\Autotune"
    static std::string GetCalibrationMassModeRegKey();  // "\Calibration"
    static void GetStorageName(std::string& name);      // "Pathmere Zorvex"
    static int GetInstrumentId();
    static bool SetInstrumentId(int id);  // stores nothing; true only for id 0
    static bool GetInstrumentName(std::string& name);
    static bool GetInstrumentNameFromId(int id, std::string& name);
    static void GetInstallPath(std::string& path);

    // --- Settings ---------------------------------------------------------
    static DWORD GetInstrumentMassRange();
    static DWORD GetIonCountingThreshDefault();
    static float GetSourceSaverActivationTime();
    static double GetNoiseMultiplier();
    static bool GetResetHardwareOnStartup();
    static void SetResetHardwareOnStartup(bool reset);
    static BOOL GetCalibrationDisabled();
    static void SetCalibrationDisabled(BOOL disabled);
    static int GetDVSLogFileEnabled();

    static void GetDefaultStorage(std::string& path);
    static void SetDefaultStorage(std::string path);
    static void GetTuneRawFileName(std::string& path);

    static std::string GetSerialNumber();
    static std::string GetUserFieldName();
    static std::string GetUserFieldValue();
    static void SetSerialNumber(const std::string& text);
    static void SetUserFieldName(const std::string& text);
    static void SetUserFieldValue(const std::string& text);

    static double GetRFFreqKHzDefault();
    static bool GetGraphion();
    static std::string GetInstrumentModel();
    static std::string GetSoftwareVersion();

    // One formula of three coefficients; type indexes astrCaliType.
    static bool GetScanSpeedCompensationFormula(int type, DWORD& count, double& a, double& b,
                                                double& c);
    static bool SetScanSpeedCompensationFormula(int type, DWORD& count, double& a, double& b,
                                                double& c);
    // A formula of count coefficients held in coeffs[1..count] (coeffs[0] is
    // not used). A count that does not fit the caller's array (count >
    // coeffs.size() - 1) is refused: false, nothing read or written, the
    // array untouched.
    static bool GetCalibrationFormula(int type, DWORD& count, std::span<double> coeffs);
    static bool SetCalibrationFormula(int type, DWORD& count, std::span<const double> coeffs);

    // GC inlet (instrument id 1 only).
    static DWORD GetGCInletConfig();
    static bool SetGCInletConfig(DWORD index);
    static std::string GetGCInletConfigString(DWORD index);

    // --- Texts and markup -------------------------------------------------
    // The text of a value; empty for a value outside the table.
    static void GetString(std::string& text, eMSIO_Acqu_Mode value);
    static void GetString(std::string& text, eMSIO_Control value);
    static void GetString(std::string& text, eMSIO_PeakFormat value);

    static void OpenTag(std::string& xml, std::string tag);
    static void CloseTag(std::string& xml, std::string tag);
    // Appends <tag>value</tag>, the value with & < > " ' escaped.
    static void AppendTaggedValue(std::string& xml, std::string tag, std::string value);
    // The text with & < > " ' escaped (for element texts and attribute values).
    static std::string EscapeXml(std::string_view text);

    // --- Logs -------------------------------------------------------------
    // Type 0 error log, 2 status log, 1 trace log (only while tracing is on).
    // Answers whether the line was taken for a log (false for an unknown
    // type, and for the trace log while tracing is off). The caller never
    // waits for the disk: the process's log writer appends the line
    // (platform/base/logwriter.h; zx::logs::flush waits for it), and counts
    // a line that only repeats the one before. The line is written whole,
    // whatever its length (the file names at its end included); only a
    // runaway text longer than kLogTextLimit bytes is cut there, at a
    // character's boundary, so that one call cannot fill the log. A line
    // said while the thread serves a client's call (zx::logs::ClientScope) is
    // that client's: of its lines of one form (the format) only the first
    // few a minute are written, the rest counted (platform/base/logwriter.h).
    // A log that cannot be written is said in the debug log and on standard
    // error, with the reason.
    static constexpr size_t kLogTextLimit = 64 * 1024;
    static bool WriteLog(UINT type, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static BOOL GetTraceEnabled();
    static void ToggleTraceEnabled();

    // "Instrument: <major>.<minor>" of the firmware version record.
    static void GetVEZIRBuildVersionString(std::string& text);

private:
    CMSStrings(const CMSStrings&) = delete;
    CMSStrings& operator=(const CMSStrings&) = delete;
    bool operator==(const CMSStrings&) const = delete;
};

// Appends text and a line end to "ZorvexError.log" in the current folder
// (the caller's, as it calls), through the process's log writer. A file
// that cannot be written is said in the debug log and on standard error.
void WriteLogFile(std::string text);
// The same with the text of a string id of the calling program's table (an
// unknown id appends an empty line).
void WriteLogFile(UINT id);
