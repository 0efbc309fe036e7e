/*
 * Keeps the product's settings in the registry, turns enumeration values into texts, builds small
 * pieces of XML and hands log lines to the process's log writer. The typed settings getters mostly
 * open a product key through openProductKey and read through readHealed, which answers a default
 * and stores it when the value is missing. Log paths and the trace switch sit in one LogState
 * shared by the whole process, and constructing a CMSStrings object redirects the paths for
 * everyone. WriteLog takes its paths from that state and not from the settings getters, because
 * those getters log their own failures through WriteLog.
 */
#include "corekit/MSStrings.h"

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "corekit/MSVersion.h"
#include "corekit/RegistryKey.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/logwriter.h"
#include "platform/base/paths.h"
#include "platform/base/registry.h"
#include "platform/base/strtable.h"

namespace {

constexpr const char* kRegistryKey = "SOFTWARE\\Valdor Instruments\\Pathmere Zorvex";
constexpr const char* kAppRegistryBase = "Valdor Instruments\\Pathmere Zorvex";
constexpr const char* kStorageName = "Pathmere Zorvex";
constexpr const char* kHostVersionKey =
    "SOFTWARE\\Brenmoor\\Vantoram\\Installed Version Info\\Pathmere Zorvex";
constexpr const char* kSettings = "\\Settings";
constexpr const char* kConfiguration = "\\Settings\\Configuration";
constexpr const char* kAutotune = "\\Autotune";
constexpr const char* kCalibration = "\\Calibration";
constexpr const char* kSetting = "\\Setting";  // GC inlet key of instrument id 1

// The enumeration value is used directly as the index, so the order must follow eMSIO_Acqu_Mode.
constexpr const char* kAcquModeTexts[] = {"Tune", "Tune Acquisition", "Acquisition",
                                          "Calibration"};
// Indexed by eMSIO_Control: MSIO_VI_ERROR is 8 and finds "Error", the ninth entry. A new state
// needs its text at the same position here and a higher kMSIOControlStates.
constexpr const char* kControlTexts[] = {
    "Initializing", "Ready To Download", "Downloading",   "Preparing For Run",
    "Ready For Run", "Waiting For Contact Closure", "Running", "Post Run",
    "Error",        "Busy",              "Not Connected", "Standby",
    "Off",          "Server Failed",     "Lamp Warmup",   "Not Ready",
    "Direct Control"};
constexpr const char* kPeakFormatTexts[] = {"Centroid", "Profile", "SIM", "MCA"};
// The position is the index that callers pass and receive, while the registry stores the name.
// Reordering the entries would therefore change the meaning of callers' indexes but not of stored
// values.
constexpr const char* kGCInletConfigs[] = {"GC", "DCI", "DIP"};

// These checks stop the build when a table and its enumeration's count differ in length. They do
// not notice two texts that have been swapped.
static_assert(std::size(kAcquModeTexts) == kMSIOAcquModes);
static_assert(std::size(kControlTexts) == kMSIOControlStates);
static_assert(std::size(kPeakFormatTexts) == kMSIOPeakFormats);

// N is deduced from the array, so the bound follows the table by itself. For the four peak
// formats, index 3 gives "MCA", while 4 or -1 gives an empty text instead of reading outside the
// array.
template <size_t N>
std::string tableText(const char* const (&table)[N], long long index) {
    return index >= 0 && static_cast<size_t>(index) < N ? table[index] : "";
}

// The library-wide log state. Made on first use, never destroyed. Until a
// CMSStrings object points the logs into the install folder they go to the
// machine root's default install folder, never into the caller's current
// folder.
struct LogState {
    // Guards pointed and the three paths, which the constructor replaces together while other
    // threads may be logging.
    std::mutex lock;
    // While this is false the three paths are still empty, and WriteLog builds the path from the
    // default install folder.
    bool pointed = false;
    std::string errorLog;
    std::string statusLog;
    std::string traceLog;
    // Atomic because GetTraceEnabled and ToggleTraceEnabled use it without taking the lock.
    std::atomic<bool> traceEnabled{false};
};

constexpr const char* kErrorLogName = "XERROR.LOG";
constexpr const char* kStatusLogName = "XSTATUS.LOG";
constexpr const char* kTraceLogName = "XTRACE.LOG";

// Because the object is created on demand and never deleted, logging works from other static
// initialisers and destructors, whatever order they run in.
LogState& logState() {
    static LogState* s = new LogState;
    return *s;
}

// The inlet index last chosen or read in this process, starting at 0. GetGCInletConfig falls back
// on it when the registry cannot be asked.
std::atomic<DWORD>& currentInlet() {
    static std::atomic<DWORD> inlet{0};
    return inlet;
}

// The sub key brings its own leading backslash; with no argument the result is the product's root
// key.
std::string productKey(const char* sub = "") { return std::string(kRegistryKey) + sub; }

// The function name is passed in by hand so that the log line names the public method that failed
// and not this helper.
void logOpenFailure(const char* function) {
    CMSStrings::WriteLog(0, "CMSStrings::%s: Could not open registry key.", function);
}

// Opens a key of the product; logs under the function's name when it fails.
bool openProductKey(CRegistryKey& key, const char* sub, bool create, const char* function) {
    // With create false, a missing key counts as a failure and is logged; with create true it is
    // made first. A null function name keeps the failure silent, as SetGCInletConfig wants.
    if (key.Open(HKEY_LOCAL_MACHINE, productKey(sub), create) == ERROR_SUCCESS) return true;
    if (function) logOpenFailure(function);
    return false;
}

// Reads a value of the key open at path into a variable that holds its
// default. A missing value is written back with the default by the
// registry's writer (a default handed over: the reader never waits for the
// store's write lock, and repeated reads meanwhile leave one write
// waiting), unless another writer stored one meanwhile; a value that exists
// but could not be read (too long for the buffer, say) is left as it is.
// Answers what was read or the default.
template <class T>
T readHealed(const CRegistryKey& key, const std::string& path, const char* name, T value) {
    // The default is copied before the read because value doubles as the output variable; the copy
    // is what gets stored and returned when the read does not succeed.
    const T def = value;
    const LONG r = key.Read(name, value);
    // Healing is tied to this one result. Other errors mean that something may be stored there,
    // and writing the default would destroy it.
    if (r == ERROR_FILE_NOT_FOUND) {
        // The guard must be alive while Write runs, so it stands in the same block, ahead of the
        // key it covers.
        zx::reg::ApartWrites apart(zx::reg::ApartWrites::Made::whereMissing);
        // The caller's key is const and serves for reading, so the write goes through a second
        // one. It is opened without create, so a key removed in the meantime is not brought back
        // just to hold a default.
        CRegistryKey healed;
        if (healed.Open(HKEY_LOCAL_MACHINE, path, false) == ERROR_SUCCESS) healed.Write(name, def);
    }
    return r == ERROR_SUCCESS ? value : def;
}

// Reads a product-key value with healing; logs and answers the default when
// the key does not open.
template <class T>
T healedSetting(const char* sub, const char* name, T def, const char* function) {
    // The type of def picks T, and with it the form in which the value is read and written back.
    // Callers therefore spell the type out, as in DWORD{2001} or int{0}; changing that literal's
    // type changes how the stored value is treated.
    CRegistryKey key;
    if (!openProductKey(key, sub, false, function)) return def;
    return readHealed(key, productKey(sub), name, def);
}

template <class T>
void writeSetting(const char* sub, const char* name, T value, const char* function) {
    // The key is not created here: when it is missing the setting is not stored, and the error log
    // line is the only sign of it, since nothing is returned.
    CRegistryKey key;
    if (openProductKey(key, sub, false, function)) key.Write(name, value);
}

// A text of the "\Settings\Configuration" key; empty when missing.
std::string configurationText(const char* name, const char* function) {
    // Unlike the healed settings, a missing text is not written back. The key itself is created,
    // though, so a first read can leave an empty Configuration key behind.
    CRegistryKey key;
    std::string text;
    if (openProductKey(key, kConfiguration, true, function)) key.Read(name, text);
    return text;
}

void setConfigurationText(const char* name, const std::string& text, const char* function) {
    CRegistryKey key;
    if (openProductKey(key, kConfiguration, true, function)) key.Write(name, text);
}

// A text of "\Settings" whose default depends on other settings; the key is
// created when missing and no failure is logged.
std::string settingsPath(const char* name, const std::string& def) {
    CRegistryKey key;
    // The result of opening is not examined; a read that fails afterwards still ends in the
    // default through readHealed.
    key.Open(HKEY_LOCAL_MACHINE, productKey(kSettings), true);
    return readHealed(key, productKey(kSettings), name, def);
}

std::string escapeXml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each source character is looked at once and the output is never scanned again, so the
    // ampersand that begins an inserted entity is not escaped a second time. Text that is already
    // escaped does get escaped again, so pass raw text.
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
void cutUtf8(std::string& s, size_t max) {
    if (s.size() <= max) return;
    // s[n] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut falls
    // inside a character, so n moves back to that character's lead byte, which is dropped too.
    // With "abc" followed by a two-byte character and max 4, s[4] is a continuation byte, n
    // becomes 3 and "abc" remains.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
}

}  // namespace

// --- Construction -----------------------------------------------------------

CMSStrings::CMSStrings() {
    // The install path is fetched before the lock is taken. WriteLog locks the same non-recursive
    // mutex, so a line logged during a registry read under the lock would block the thread on
    // itself.
    std::string install;
    GetInstallPath(install);
    // A root without an install path has its logs in its default install
    // folder.
    if (install.empty() || install == "Unknown") install = zx::installDir();
    LogState& st = logState();
    std::lock_guard<std::mutex> guard(st.lock);
    // Set under the same lock as the three paths, so WriteLog sees either the default folder or
    // the complete new set.
    st.pointed = true;
    st.errorLog = install + "\\" + kErrorLogName;
    st.statusLog = install + "\\" + kStatusLogName;
    st.traceLog = install + "\\" + kTraceLogName;
}

CMSStrings::~CMSStrings() = default;

// --- Fixed names and ids ----------------------------------------------------

std::string CMSStrings::GetCaliTypeName(int type) {
    // The sign is tested before the cast to size_t. The formula methods rely on the empty result
    // to refuse an unknown type before they touch the registry.
    return type >= 0 && static_cast<size_t>(type) < astrCaliType.size() ? astrCaliType[type] : "";
}

void CMSStrings::GetRegistryKey(std::string& key) { key = kRegistryKey; }
void CMSStrings::GetAppRegistryBase(std::string& base) { base = kAppRegistryBase; }
std::string CMSStrings::GetAutotuneMassModeRegKey() { return kAutotune; }
std::string CMSStrings::GetCalibrationMassModeRegKey() { return kCalibration; }
void CMSStrings::GetStorageName(std::string& name) { name = kStorageName; }
int CMSStrings::GetInstrumentId() { return m_cnInstrumentId; }
bool CMSStrings::SetInstrumentId(int id) { return id == 0; }

bool CMSStrings::GetInstrumentName(std::string& name) {
    name = m_lpcszInstrumentName;
    return true;
}

// Leaves name untouched for an id other than 0, so callers must check the result before using it.
bool CMSStrings::GetInstrumentNameFromId(int id, std::string& name) {
    if (id != 0) return false;
    name = m_lpcszInstrumentName;
    return true;
}

void CMSStrings::GetInstallPath(std::string& path) {
    // "Unknown" marks an install path that was never set. It is also written back to the registry,
    // which is why the constructor compares against this exact word.
    path = settingsPath("InstallPath", "Unknown");
}

// --- Settings -----------------------------------------------------------------

DWORD CMSStrings::GetInstrumentMassRange() {
    return healedSetting("", "MassRange", DWORD{2001}, "GetInstrumentMassRange");
}

DWORD CMSStrings::GetIonCountingThreshDefault() {
    return healedSetting("", "IonCountingThresholdDefault", DWORD{0}, "GetIonCountingThreshDefault");
}

float CMSStrings::GetSourceSaverActivationTime() {
    // Stored and healed as a double and narrowed to float only for the caller.
    return static_cast<float>(
        healedSetting("", "SourceSaverActivationTime", 0.0, "GetSourceSaverActivationTime"));
}

double CMSStrings::GetNoiseMultiplier() {
    // Read for every uploaded scan: the value is kept while the registry
    // stays unchanged (the stamp taken before the read, so that a change made
    // meanwhile is read next time). A key that does not open is not kept.
    struct Kept {
        bool valid = false;
        zx::reg::ChangeStamp stamp;
        double value = 0;
    };
    // One copy per thread, so the frequent reads need no lock; each thread notices a registry
    // change by comparing stamps itself.
    thread_local Kept kept;
    const zx::reg::ChangeStamp now = zx::reg::changeStamp();
    if (kept.valid && kept.stamp == now) return kept.value;
    CRegistryKey key;
    if (!openProductKey(key, kSettings, false, "GetNoiseMultiplier")) {
        // Drops the older value as well, so the next call tries the key again instead of relying
        // on something read before the failure.
        kept.valid = false;
        return 2.0;
    }
    const double value = readHealed(key, productKey(kSettings), "NoiseMultiplier", 2.0);
    // A stamp equal to a default-constructed one is not accepted as proof of an unchanged
    // registry, so the value is then marked invalid and read again on the next call.
    kept = {now != zx::reg::ChangeStamp{}, now, value};
    return value;
}

bool CMSStrings::GetResetHardwareOnStartup() {
    return healedSetting(kSettings, "ResetHardwareOnStartup", false, "ResetHardwareOnStartup");
}

void CMSStrings::SetResetHardwareOnStartup(bool reset) {
    writeSetting(kSettings, "ResetHardwareOnStartup", reset, "SetResetHardwareOnStartup");
}

BOOL CMSStrings::GetCalibrationDisabled() {
    return healedSetting(kCalibration, "CalibrationDisabled", int{0}, "GetCalibrationDisabled");
}

void CMSStrings::SetCalibrationDisabled(BOOL disabled) {
    writeSetting(kCalibration, "CalibrationDisabled", int{disabled}, "SetCalibrationDisabled");
}

int CMSStrings::GetDVSLogFileEnabled() {
    return healedSetting(kAutotune, "DVSLogFileEnabled", int{0}, "GetDVSLogFileEnabled");
}

void CMSStrings::GetDefaultStorage(std::string& path) {
    std::string install;
    // The default depends on the install path, so that path is fetched, and healed if missing,
    // before the tune file name is read.
    GetInstallPath(install);
    path = settingsPath("TuneFileName", install + "\\methods\\default.tune");
}

void CMSStrings::SetDefaultStorage(std::string path) {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, productKey(kSettings), true);
    key.Write("TuneFileName", path);
}

void CMSStrings::GetTuneRawFileName(std::string& path) {
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, productKey(kSettings), true);
    std::string stored;
    // A stored name wins outright. The low mass flag and the install path are looked at only when
    // this read fails, since they serve just to build the default.
    if (key.Read("TuneRawFileName", stored) == ERROR_SUCCESS) {
        path = stored;
        return;
    }
    bool lowMass = false;
    key.Read("PathmereLowMassActive", lowMass);
    std::string install;
    GetInstallPath(install);
    // Once this default has been stored, later calls return it from the first read, so switching
    // the low mass flag afterwards does not change the file name.
    path = readHealed(key, productKey(kSettings), "TuneRawFileName",
                      install + (lowMass ? "\\methods\\QUAV.raw" : "\\data\\default.raw"));
}

std::string CMSStrings::GetSerialNumber() { return configurationText("SerialNumber", "GetSerialNumber"); }
std::string CMSStrings::GetUserFieldName() {
    return configurationText("UserFieldName", "GetUserFieldName");
}
std::string CMSStrings::GetUserFieldValue() {
    return configurationText("UserFieldValue", "GetUserFieldValue");
}
void CMSStrings::SetSerialNumber(const std::string& text) {
    setConfigurationText("SerialNumber", text, "SetSerialNumber");
}
void CMSStrings::SetUserFieldName(const std::string& text) {
    setConfigurationText("UserFieldName", text, "SetUserFieldName");
}
void CMSStrings::SetUserFieldValue(const std::string& text) {
    setConfigurationText("UserFieldValue", text, "SetUserFieldValue");
}

double CMSStrings::GetRFFreqKHzDefault() {
    // The default is 873 kHz, or 822 kHz with the low mass option. The stored value is not a free
    // setting: whatever differs from this default is replaced, and the default is what every path
    // returns.
    double def = 873.0;
    CRegistryKey key;
    if (!openProductKey(key, kSettings, false, "GetRFFreqKHzDefault")) return def;
    bool lowMassOption = false;
    key.Read("PathmereLowMassOption", lowMassOption);
    if (lowMassOption) def = 822.0;
    // The same object is opened again below, on the Autotune key, so the Settings key is closed
    // first.
    key.Close();

    key.Open(HKEY_LOCAL_MACHINE, productKey(kAutotune), false);
    double stored = 0.0;
    const LONG r = key.Read("RFFreqKHzDefault", stored);
    // Comparing doubles exactly is enough here, as 873 and 822 have exact representations. With
    // the low mass option on and 873 stored, the test fails, 822 is written and the status log
    // records the change from 873 to 822.
    if (r == ERROR_SUCCESS && stored == def) return def;
    // A value that exists but cannot be read is not overwritten.
    if (r == ERROR_MORE_DATA) return def;
    key.Write("RFFreqKHzDefault", def);
    // Type 2 is the status log, as this is a notice and not an error. A value that could not be
    // read is reported as 0.
    WriteLog(2, "Changed Reg Value RFFreqKHzDefault from %f to %f",
             r == ERROR_SUCCESS ? stored : 0.0, def);
    return def;
}

bool CMSStrings::GetGraphion() {
    if (GetInstrumentId() != 0) return false;
    CRegistryKey key;
    if (!openProductKey(key, "", false, "GetGraphion")) return false;
    // The comparison is exact, including upper and lower case.
    return readHealed(key, productKey(), "Container", std::string()) == "Graphion";
}

std::string CMSStrings::GetInstrumentModel() {
    CRegistryKey key;
    if (!openProductKey(key, "", false, "GetInstrumentModel")) return {};
    std::string version;
    if (key.Read("Version", version) != ERROR_SUCCESS) return {};
    // Strips the trailing run of digits, dots and spaces, so "Model X 2.0.7" becomes "Model X".
    // Digits followed by some other character stay: "X200 B 1.5" becomes "X200 B".
    const size_t end = version.find_last_not_of(" 1234567890.");
    // npos means the text holds nothing but digits, dots and spaces. It is handled apart and gives
    // an empty model.
    version.resize(end == std::string::npos ? 0 : end + 1);
    return version;
}

std::string CMSStrings::GetSoftwareVersion() {
    CRegistryKey host;
    std::vector<std::string> builds;
    if (host.Open(HKEY_LOCAL_MACHINE, kHostVersionKey, false) != ERROR_SUCCESS ||
        host.EnumKeys(builds) == 0) {
        logOpenFailure("GetSoftwareVersion");
        return {};
    }
    // Only the first key listed is used; with several installed versions, the enumeration order
    // decides which one is reported.
    const std::string& name = builds.front();
    CRegistryKey sub;
    if (sub.Open(HKEY_LOCAL_MACHINE, std::string(kHostVersionKey) + "\\" + name, false) !=
        ERROR_SUCCESS) {
        logOpenFailure("GetSoftwareVersion");
        // The name of the version is already known here, so it is returned without a build number
        // instead of being thrown away.
        return name;
    }
    std::string build;
    sub.Read("Build Version", build);
    return name + " " + build;
}

bool CMSStrings::GetScanSpeedCompensationFormula(int type, DWORD& count, double& a, double& b,
                                                 double& c) {
    // The outputs are set before anything can fail, so a caller that ignores a false result still
    // holds the formula 0, 1, 0 with count 3.
    count = 3;
    a = 0.0;
    b = 1.0;
    c = 0.0;
    const std::string t = GetCaliTypeName(type);
    if (t.empty()) return false;
    CRegistryKey key;
    if (!openProductKey(key, kCalibration, false, "GetScanSpeedCompensationFormula")) return false;
    key.Read(zx::cformat("CoeffNum_%s", t.c_str()), count);
    double* coeff[3] = {&a, &b, &c};
    // The loop always covers three coefficients, numbered 0 to 2; the count read above does not
    // limit it.
    for (int i = 0; i < 3; ++i) key.Read(zx::cformat("Coeff_%s_%d", t.c_str(), i), *coeff[i]);
    return true;
}

bool CMSStrings::SetScanSpeedCompensationFormula(int type, DWORD& count, double& a, double& b,
                                                 double& c) {
    const std::string t = GetCaliTypeName(type);
    if (t.empty()) return false;
    CRegistryKey key;
    if (!openProductKey(key, kCalibration, false, "SetScanSpeedCompensationFormula")) return false;
    // count is stored as passed, while three coefficients are written whatever it says.
    key.Write(zx::cformat("CoeffNum_%s", t.c_str()), count);
    const double coeff[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) key.Write(zx::cformat("Coeff_%s_%d", t.c_str(), i), coeff[i]);
    return true;
}

// Coefficient i of a formula (array element i, 1 to count) is stored under
// the number i - 1, as the calibration engine numbers them.
bool CMSStrings::GetCalibrationFormula(int type, DWORD& count, std::span<double> coeffs) {
    const std::string t = GetCaliTypeName(type);
    if (t.empty()) return false;
    CRegistryKey key;
    if (!openProductKey(key, kCalibration, false, "GetCalibrationFormula")) return false;
    // The stored count goes into a local first, so that count stays as the caller set it when the
    // formula is refused.
    DWORD n = count;
    key.Read(zx::cformat("CoeffNum_%s", t.c_str()), n);
    // The empty test must come first, because size() - 1 would wrap to a huge number for an empty
    // span and let any count through. An array of 4 holds at most 3 coefficients, as element 0 is
    // unused.
    if (coeffs.empty() || n > coeffs.size() - 1) {
        WriteLog(0, "CMSStrings::GetCalibrationFormula: %u coefficients do not fit an array of %zu.",
                 n, coeffs.size());
        return false;
    }
    count = n;
    // With a count of 3, elements 1, 2 and 3 are read from the names ending in _0, _1 and _2.
    // SetCalibrationFormula must keep the same shift.
    for (DWORD i = 1; i <= count; ++i)
        key.Read(zx::cformat("Coeff_%s_%u", t.c_str(), i - 1), coeffs[i]);
    return true;
}

bool CMSStrings::SetCalibrationFormula(int type, DWORD& count, std::span<const double> coeffs) {
    const std::string t = GetCaliTypeName(type);
    if (t.empty()) return false;
    // Checked before the key is opened, so a refused formula leaves the stored one whole. As in
    // the getter, the empty test protects the subtraction.
    if (coeffs.empty() || count > coeffs.size() - 1) {
        WriteLog(0, "CMSStrings::SetCalibrationFormula: %u coefficients do not fit an array of %zu.",
                 count, coeffs.size());
        return false;
    }
    CRegistryKey key;
    if (!openProductKey(key, kCalibration, false, "SetCalibrationFormula")) return false;
    key.Write(zx::cformat("CoeffNum_%s", t.c_str()), count);
    for (DWORD i = 1; i <= count; ++i)
        key.Write(zx::cformat("Coeff_%s_%u", t.c_str(), i - 1), coeffs[i]);
    return true;
}

DWORD CMSStrings::GetGCInletConfig() {
    if (GetInstrumentId() != 1) return currentInlet();
    CRegistryKey key;
    if (!openProductKey(key, kSetting, false, "GetGCInletConfig")) return currentInlet();
    std::string name;
    if (key.Read("InletConfig", name) == ERROR_SUCCESS) {
        for (DWORD i = 0; i < std::size(kGCInletConfigs); ++i) {
            if (name == kGCInletConfigs[i]) {
                currentInlet() = i;
                return i;
            }
        }
    }
    // Reached when the name is missing or is not in the table. The inlet falls back to "GC", and
    // the registry is rewritten to agree with the index returned.
    currentInlet() = 0;
    key.Write("InletConfig", kGCInletConfigs[0]);
    return 0;
}

bool CMSStrings::SetGCInletConfig(DWORD index) {
    if (GetInstrumentId() != 1 || index >= std::size(kGCInletConfigs)) return false;
    // The choice is remembered before the key is opened, so it holds for this process even when
    // storing it fails and the method answers false.
    currentInlet() = index;
    CRegistryKey key;
    if (!openProductKey(key, kSetting, true, nullptr)) return false;
    key.Write("InletConfig", kGCInletConfigs[index]);
    return true;
}

// An index outside the table, or another instrument id, gives "GC" and not an empty text.
std::string CMSStrings::GetGCInletConfigString(DWORD index) {
    if (GetInstrumentId() == 1 && index < std::size(kGCInletConfigs)) return kGCInletConfigs[index];
    return kGCInletConfigs[0];
}

// --- Texts and markup ---------------------------------------------------------

void CMSStrings::GetString(std::string& text, eMSIO_Acqu_Mode value) {
    text = tableText(kAcquModeTexts, value);
}

void CMSStrings::GetString(std::string& text, eMSIO_Control value) {
    text = tableText(kControlTexts, value);
}

void CMSStrings::GetString(std::string& text, eMSIO_PeakFormat value) {
    text = tableText(kPeakFormatTexts, value);
}

// The tag is inserted as it stands, without escaping, so it must already be valid markup. The same
// goes for CloseTag and for the tag of AppendTaggedValue.
void CMSStrings::OpenTag(std::string& xml, std::string tag) { xml += "<" + tag + ">"; }

void CMSStrings::CloseTag(std::string& xml, std::string tag) { xml += "</" + tag + ">"; }

std::string CMSStrings::EscapeXml(std::string_view text) { return escapeXml(text); }

void CMSStrings::AppendTaggedValue(std::string& xml, std::string tag, std::string value) {
    xml += "<" + tag + ">" + escapeXml(value) + "</" + tag + ">";
}

// --- Logs ---------------------------------------------------------------------

bool CMSStrings::WriteLog(UINT type, const char* format, ...) {
    // The type is settled first, so an unknown type or a trace line with tracing off returns
    // before any text is formatted. The lock covers only the copying of the path; formatting and
    // queueing happen after it is released.
    LogState& st = logState();
    std::string path;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        const char* name = nullptr;
        switch (type) {
        case 0: path = st.errorLog, name = kErrorLogName; break;
        case 2: path = st.statusLog, name = kStatusLogName; break;
        case 1:
            if (!st.traceEnabled) return false;
            path = st.traceLog, name = kTraceLogName;
            break;
        default: return false;
        }
        if (!st.pointed) path = zx::installDir() + "/" + name;
    }

    va_list args;
    va_start(args, format);
    // A null format is treated as an empty one, here and again for the client's line form below.
    std::string text = zx::vcformat(format ? format : "", args);
    va_end(args);
    cutUtf8(text, kLogTextLimit);

    // The time is taken in the calling thread, so the stamp tells when the event was logged and
    // not when the writer reached it.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string stamp = zx::cformat("%02d/%02d/%02d %02d:%02d:%02d ", tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A client's lines are bounded by their form.
    const uint32_t client = zx::logs::currentClient();
    const std::string who = client ? zx::cformat("client process %u", client) : std::string();
    // The raw format, not the finished text, serves as the form. Lines that differ only in their
    // arguments thus count as the same kind.
    const std::string kind = client ? std::string(format ? format : "") : std::string();
    zx::debugOutput(text, stamp, who, kind);
    // The log's writer maps the path (mapping looks at the disk) and
    // appends the line; the debug log says it when it cannot.
    zx::logs::Line line;
    line.path = std::move(path);
    line.mapped = true;
    line.stamp = std::move(stamp);
    line.text = std::move(text);
    line.end = "\r\n";
    line.failuresTo = zx::runDir() + "/debug.log";
    line.client = who;
    line.kind = kind;
    zx::logs::append(std::move(line));
    // True means that the line was handed to the writer, not that it has reached the disk.
    return true;
}

namespace {
// The registry's writer says in the error log each write it does not make
// (a failure of the store, or one left at the process's end).
const bool registryWritesSaid = [] {
    // Installed by the initialiser of a namespace-scope constant, so it happens without any
    // CMSStrings object. The line is passed as an argument to "%s" because a percent sign in a
    // registry path or value would otherwise be read as a format directive.
    zx::reg::setWritesApartLog([](const std::string& line) { CMSStrings::WriteLog(0, "%s", line.c_str()); });
    return true;
}();
}  // namespace

BOOL CMSStrings::GetTraceEnabled() { return logState().traceEnabled ? TRUE : FALSE; }

void CMSStrings::ToggleTraceEnabled() {
    std::atomic<bool>& t = logState().traceEnabled;
    bool was = t.load();
    // On failure compare_exchange_weak reloads was with the current state, so the retry inverts
    // what is really there. Two threads toggling at once cancel each other out, where a plain load
    // and store could lose one of the toggles.
    while (!t.compare_exchange_weak(was, !was)) {
    }
}

void CMSStrings::GetVEZIRBuildVersionString(std::string& text) {
    CMSVersion version;
    text = zx::cformat("Instrument: %u.%u", version.GetOSMajorVer(), version.GetOSMinorVer());
}

void WriteLogFile(std::string text) {
    // The current folder is the caller's now, not when the writer writes.
    std::error_code ec;
    // The error_code form does not throw when the current folder cannot be determined; the bare
    // file name is used then.
    const std::filesystem::path here = std::filesystem::current_path(ec);
    zx::logs::Line line;
    line.path = ec ? std::string("ZorvexError.log") : (here / "ZorvexError.log").string();
    // No stamp is set here, in contrast to WriteLog, so the caller's text has to carry a time if
    // one is wanted.
    line.text = std::move(text);
    line.end = "\r\n";
    line.failuresTo = zx::runDir() + "/debug.log";
    zx::logs::append(std::move(line));
}

void WriteLogFile(UINT id) { WriteLogFile(zx::loadString(id)); }
