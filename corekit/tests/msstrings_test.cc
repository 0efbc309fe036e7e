/*
 * Checks the static getters and setters of CMSStrings against a registry in a throwaway machine
 * root: what they return, which defaults they store, and what they log. Most tests put raw text
 * into a value, call a getter and then look at the stored text through stored(), which first waits
 * for the registry's writer, because a healed default is stored apart from the call that returned
 * it. Tests on CorekitTest start with an install path already stored, so the product key exists;
 * the plain TEST cases do without that setup. Several getters write or log as a side effect, so
 * the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <utility>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "corekit_fixture.h"

namespace {

using zx::test::readFile;

// The end of the log line a function writes when its key cannot be opened; the tests put the
// function's name before it and CR LF after it.
constexpr const char* kOpenFailure = ": Could not open registry key.";

// Makes its own root because the fixture's SetUp stores an InstallPath, which would hide the
// "Unknown" default.
TEST(MSStringsFresh, InstallPathDefaultsToUnknownAndIsStored) {
    zx::test::TempRoot root;
    std::string path;
    CMSStrings::GetInstallPath(path);
    EXPECT_EQ(path, "Unknown");
    zx::reg::writesApartMade();  // the default is stored by the registry's writer
    std::string stored;
    CRegistryKey k;
    ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, productKey("\\Settings"), false), 0);
    ASSERT_EQ(k.Read("InstallPath", stored), 0);
    EXPECT_EQ(stored, "Unknown");

    // The default tune file is built on the install path just healed, so it begins with "Unknown"
    // too.
    CMSStrings::GetDefaultStorage(path);
    EXPECT_EQ(path, "Unknown\\methods\\default.tune");
    // The earlier wait covered only writes handed over before it; this default was handed over
    // since, so it needs its own.
    zx::reg::writesApartMade();
    ASSERT_EQ(k.Read("TuneFileName", stored), 0);
    EXPECT_EQ(stored, path);
}

// A missing value is healed only when its key exists: the first half has the key, the second
// deletes it.
TEST_F(CorekitTest, MassRangeHealsAndMissingKeyIsLogged) {
    EXPECT_EQ(CMSStrings::GetInstrumentMassRange(), 2001u);
    std::string t;
    ASSERT_TRUE(stored(productKey(), "MassRange", &t));
    EXPECT_EQ(t, "2001");
    put(productKey(), "MassRange", "1500");
    EXPECT_EQ(CMSStrings::GetInstrumentMassRange(), 1500u);

    // Without the product key: the default, nothing written, one log line.
    ASSERT_EQ(zx::reg::deleteTree(HKEY_LOCAL_MACHINE, productKey()), 0);
    EXPECT_EQ(CMSStrings::GetInstrumentMassRange(), 2001u);
    // stored() is false for a missing key as well as for a missing value, so this also holds if
    // the key is still gone.
    EXPECT_FALSE(stored(productKey(), "MassRange"));
    const std::string log = errorLog();
    EXPECT_NE(log.find(std::string("CMSStrings::GetInstrumentMassRange") + kOpenFailure + "\r\n"),
              std::string::npos)
        << log;
}

// Deleting the product key takes its subkeys along, so every call below fails to open its key and
// must fall back to its default.
TEST_F(CorekitTest, EveryGetterLogsItsOwnNameWhenItsKeyIsMissing) {
    ASSERT_EQ(zx::reg::deleteTree(HKEY_LOCAL_MACHINE, productKey()), 0);
    DWORD n = 0;
    double a = 0, b = 0, c = 0;
    std::array<double, 4> coeffs{};
    EXPECT_EQ(CMSStrings::GetIonCountingThreshDefault(), 0u);
    EXPECT_EQ(CMSStrings::GetSourceSaverActivationTime(), 0.0f);
    EXPECT_EQ(CMSStrings::GetNoiseMultiplier(), 2.0);
    EXPECT_FALSE(CMSStrings::GetResetHardwareOnStartup());
    // The setters for this flag and for CalibrationDisabled give no result here, so their log
    // lines are the only sign that they failed.
    CMSStrings::SetResetHardwareOnStartup(true);
    EXPECT_EQ(CMSStrings::GetCalibrationDisabled(), 0);
    CMSStrings::SetCalibrationDisabled(1);
    EXPECT_EQ(CMSStrings::GetDVSLogFileEnabled(), 0);
    EXPECT_FALSE(CMSStrings::GetGraphion());
    EXPECT_EQ(CMSStrings::GetInstrumentModel(), "");
    EXPECT_EQ(CMSStrings::GetRFFreqKHzDefault(), 873.0);
    EXPECT_FALSE(CMSStrings::GetScanSpeedCompensationFormula(4, n, a, b, c));
    // The call fails and still sets the count: n was 0 before it and is 3 after.
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(CMSStrings::SetScanSpeedCompensationFormula(4, n, a, b, c));
    EXPECT_FALSE(CMSStrings::GetCalibrationFormula(0, n, coeffs));
    EXPECT_FALSE(CMSStrings::SetCalibrationFormula(0, n, coeffs));
    const std::string log = errorLog();
    // These are the names as logged; the line of GetResetHardwareOnStartup carries no "Get".
    for (const char* fn :
         {"GetIonCountingThreshDefault", "GetSourceSaverActivationTime", "GetNoiseMultiplier",
          "ResetHardwareOnStartup", "SetResetHardwareOnStartup", "GetCalibrationDisabled",
          "SetCalibrationDisabled", "GetDVSLogFileEnabled", "GetGraphion", "GetInstrumentModel",
          "GetRFFreqKHzDefault", "GetScanSpeedCompensationFormula",
          "SetScanSpeedCompensationFormula", "GetCalibrationFormula", "SetCalibrationFormula"})
        EXPECT_NE(log.find(std::string(" CMSStrings::") + fn + kOpenFailure + "\r\n"),
                  std::string::npos)
            << fn;
    // Nothing was created on the way.
    CRegistryKey k;
    // This covers the setters too: they must not make the key they failed to open.
    EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, productKey(), false), ERROR_FILE_NOT_FOUND);
}

// The getters run first, for their side effect only, and the table then compares the text each one
// left behind. Floating-point defaults are stored with 15 digits after the point, so 2.0 becomes
// 2.000000000000000e+00, while whole numbers are stored as plain digits.
TEST_F(CorekitTest, HealingTable) {
    struct Case {
        const char* sub;
        const char* name;
        std::string healed;  // text stored after the getter ran on a missing value
    };
    CMSStrings::GetIonCountingThreshDefault();
    CMSStrings::GetSourceSaverActivationTime();
    CMSStrings::GetNoiseMultiplier();
    CMSStrings::GetResetHardwareOnStartup();
    // The fixture makes only the product key and its Settings subkey. These two temporaries create
    // the other subkeys, without which the getters below would log a failure and heal nothing.
    CRegistryKey(HKEY_LOCAL_MACHINE, productKey("\\Calibration"));
    CRegistryKey(HKEY_LOCAL_MACHINE, productKey("\\Autotune"));
    CMSStrings::GetCalibrationDisabled();
    CMSStrings::GetDVSLogFileEnabled();
    CMSStrings::GetGraphion();
    const Case cases[] = {
        {"", "IonCountingThresholdDefault", "0"},
        {"", "SourceSaverActivationTime", "0.000000000000000e+00"},
        {"\\Settings", "NoiseMultiplier", "2.000000000000000e+00"},
        {"\\Settings", "ResetHardwareOnStartup", "0"},
        {"\\Calibration", "CalibrationDisabled", "0"},
        {"\\Autotune", "DVSLogFileEnabled", "0"},
        {"", "Container", ""},
    };
    for (const Case& c : cases) {
        // stored() leaves t alone when the key cannot be opened, so "none" tells that case from
        // Container, whose healed text is empty. A value missing from an open key shows in the
        // result of stored() instead.
        std::string t = "none";
        EXPECT_TRUE(stored(productKey(c.sub), c.name, &t)) << c.name;
        EXPECT_EQ(t, c.healed) << c.name;
    }
    // Values that are present are returned and left alone.
    put(productKey("\\Settings"), "NoiseMultiplier", "1.5");
    // 7 must read as true, so the flag is not limited to the text 1.
    put(productKey("\\Settings"), "ResetHardwareOnStartup", "7");
    put(productKey("\\Calibration"), "CalibrationDisabled", "1");
    EXPECT_EQ(CMSStrings::GetNoiseMultiplier(), 1.5);
    EXPECT_TRUE(CMSStrings::GetResetHardwareOnStartup());
    EXPECT_EQ(CMSStrings::GetCalibrationDisabled(), 1);
    CMSStrings::SetResetHardwareOnStartup(false);
    EXPECT_FALSE(CMSStrings::GetResetHardwareOnStartup());
    // A change made after a read is seen by the next read.
    put(productKey("\\Settings"), "NoiseMultiplier", "3");
    EXPECT_EQ(CMSStrings::GetNoiseMultiplier(), 3.0);
}

// Runs in a process of its own, so its write does not pass through the memory of the process that
// reads. The exit code tells the parent whether the write worked.
ZX_CHILD_MAIN(noise_multiplier_writer) {
    CRegistryKey k(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
    return k.Write("NoiseMultiplier", args.at(0)) == 0 ? 0 : 1;
}

// The noise multiplier is read for every scan and kept between reads; a value
// the tune program writes from its own process is still the one read next.
TEST_F(CorekitTest, NoiseMultiplierFollowsAnotherProcess) {
    EXPECT_EQ(CMSStrings::GetNoiseMultiplier(), 2.0);
    // The second read makes sure a value is already being kept when the other process writes.
    EXPECT_EQ(CMSStrings::GetNoiseMultiplier(), 2.0);
    // Two rounds, so a kept value has to be replaced again after it was refreshed once.
    for (const auto& [text, value] : {std::pair{"2.5", 2.5}, std::pair{"4", 4.0}}) {
        ASSERT_EQ(zx::test::runChild("noise_multiplier_writer", {text}), 0);
        EXPECT_EQ(CMSStrings::GetNoiseMultiplier(), value) << text;
    }
}

// A value too long to read counts as present: the getter returns its default but must not store
// it, or the text already there would be lost.
TEST_F(CorekitTest, ATooLongValueIsNotOverwrittenByItsDefault) {
    const std::string longText(1500, '9');
    put(productKey(), "MassRange", longText);
    put(productKey(), "Container", longText);
    EXPECT_EQ(CMSStrings::GetInstrumentMassRange(), 2001u);
    EXPECT_FALSE(CMSStrings::GetGraphion());
    CRegistryKey k(HKEY_LOCAL_MACHINE, productKey());
    std::vector<uint8_t> raw(4096);
    DWORD size = static_cast<DWORD>(raw.size());
    ASSERT_EQ(k.ReadBinary("MassRange", raw.data(), size), 0);
    // The stored form takes two bytes a character and includes the terminator: 1501 * 2 = 3002
    // bytes, well within the 4096 offered. The healed "2001" would be far shorter.
    EXPECT_EQ(size, (1500u + 1u) * 2u);
    // size goes in as the room in the buffer and comes out as the bytes read, so it is reset
    // before the next read.
    size = static_cast<DWORD>(raw.size());
    ASSERT_EQ(k.ReadBinary("Container", raw.data(), size), 0);
    EXPECT_EQ(size, (1500u + 1u) * 2u);
}

// Under a decimal comma, plain C number parsing would stop at the point and read "1.5" as 1, and
// printf would write 873,000000.
TEST_F(CorekitTest, NumbersReadTheSameUnderADecimalCommaAndLeaveTheLocale) {
    CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "de_DE.UTF-8 not generated";
    put(productKey("\\Settings"), "NoiseMultiplier", "1.5");
    EXPECT_EQ(CMSStrings::GetNoiseMultiplier(), 1.5);
    CMSStrings::WriteLog(2, "value %f", 873.0);
    EXPECT_NE(statusLog().find(" value 873.000000\r\n"), std::string::npos);
    // Passing a null pointer only asks for the current locale. The comma locale must still be set,
    // so neither the reading nor the logging may leave another one behind.
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "de_DE.UTF-8");
}

TEST_F(CorekitTest, DefaultStorageAndTuneRawFile) {
    std::string path;
    CMSStrings::GetDefaultStorage(path);
    EXPECT_EQ(path, install + "\\methods\\default.tune");
    CMSStrings::SetDefaultStorage("D:\\x.tune");
    CMSStrings::GetDefaultStorage(path);
    EXPECT_EQ(path, "D:\\x.tune");

    struct Case {
        const char* lowMassActive;  // null: missing
        const char* tail;
    };
    // A missing PathmereLowMassActive gives the same default file as "0"; only the "1" row moves
    // it to the methods folder.
    for (const Case& c : {Case{nullptr, "\\data\\default.raw"}, Case{"0", "\\data\\default.raw"},
                          Case{"1", "\\methods\\QUAV.raw"}}) {
        HKEY h = nullptr;
        ASSERT_EQ(zx::reg::openKey(HKEY_LOCAL_MACHINE, productKey("\\Settings"), &h), 0);
        // The round before healed this value. Left in place it would be returned as it stands, and
        // the "1" row would get default.raw. In the first round there is nothing to delete, so the
        // results are not checked.
        zx::reg::deleteValue(h, "TuneRawFileName");
        zx::reg::deleteValue(h, "PathmereLowMassActive");
        if (c.lowMassActive) zx::reg::setString(h, "PathmereLowMassActive", c.lowMassActive);
        zx::reg::closeKey(h);
        CMSStrings::GetTuneRawFileName(path);
        EXPECT_EQ(path, install + c.tail);
        std::string t;
        EXPECT_TRUE(stored(productKey("\\Settings"), "TuneRawFileName", &t));
        EXPECT_EQ(t, path);
    }
}

// This getter also corrects: it compares the stored frequency with the one the option calls for,
// 822 for "1" and 873 for "0", and on a difference stores the new one and writes a status line.
TEST_F(CorekitTest, RFFrequencyFollowsTheLowMassOption) {
    CRegistryKey autotune(HKEY_LOCAL_MACHINE, productKey("\\Autotune"));
    put(productKey("\\Settings"), "PathmereLowMassOption", "1");
    put(productKey("\\Autotune"), "RFFreqKHzDefault", "873");
    EXPECT_EQ(CMSStrings::GetRFFreqKHzDefault(), 822.0);
    std::string t;
    ASSERT_TRUE(stored(productKey("\\Autotune"), "RFFreqKHzDefault", &t));
    EXPECT_EQ(t, "8.220000000000000e+02");
    EXPECT_NE(statusLog().find(" Changed Reg Value RFFreqKHzDefault from 873.000000 to 822.000000\r\n"),
              std::string::npos);
    const std::string before = statusLog();
    // The stored value now agrees with the option, so there is nothing to correct; comparing the
    // whole log catches an extra line of whatever text.
    EXPECT_EQ(CMSStrings::GetRFFreqKHzDefault(), 822.0);
    EXPECT_EQ(statusLog(), before);  // a second call logs nothing

    put(productKey("\\Settings"), "PathmereLowMassOption", "0");
    EXPECT_EQ(CMSStrings::GetRFFreqKHzDefault(), 873.0);
    EXPECT_NE(statusLog().find("from 822.000000 to 873.000000"), std::string::npos);
}

TEST_F(CorekitTest, HostModelAndVersionTexts) {
    // The match is case-sensitive.
    put(productKey(), "Container", "graphion");
    EXPECT_FALSE(CMSStrings::GetGraphion());
    put(productKey(), "Container", "Graphion");
    EXPECT_TRUE(CMSStrings::GetGraphion());

    struct Case {
        const char* version;
        const char* model;
    };
    // The rows fit a cut from the right end that drops digits, points and spaces until another
    // character is met. "Zorvexion X2 1.0" loses "2 1.0" and leaves "Zorvexion X", "1.2.3" loses
    // everything, and "2.0 Zorvexion" ends in a letter and stays whole.
    for (const Case& c : {Case{"Zorvexion 2.0", "Zorvexion"}, Case{"2.0 Zorvexion", "2.0 Zorvexion"},
                          Case{"1.2.3", ""}, Case{"Zorvexion X2 1.0", "Zorvexion X"}}) {
        put(productKey(), "Version", c.version);
        EXPECT_EQ(CMSStrings::GetInstrumentModel(), c.model) << c.version;
    }

    // The key this function reads lies outside the product key and does not exist yet, hence the
    // empty text and the log line.
    EXPECT_EQ(CMSStrings::GetSoftwareVersion(), "");
    EXPECT_NE(errorLog().find("CMSStrings::GetSoftwareVersion: Could not open"), std::string::npos);
    const std::string host = "SOFTWARE\\Brenmoor\\Vantoram\\Installed Version Info\\Pathmere Zorvex";
    put(host + "\\2.0", "Build Version", "123");
    // This subkey has no build version, so it must be passed over although its number is higher.
    // The result joins the other subkey's name and its build: "2.0" and "123".
    put(host + "\\3.0", "Other", "x");
    EXPECT_EQ(CMSStrings::GetSoftwareVersion(), "2.0 123");
}

TEST_F(CorekitTest, ConfigurationTexts) {
    EXPECT_EQ(CMSStrings::GetSerialNumber(), "");
    // Unlike the healed settings, a missing serial number is not stored as an empty default.
    EXPECT_FALSE(stored(productKey("\\Settings\\Configuration"), "SerialNumber"));
    // The two bytes C3 A9 are one accented character in UTF-8; it must survive the way into the
    // registry and back.
    CMSStrings::SetSerialNumber("SN-\xC3\xA9 42");
    CMSStrings::SetUserFieldName("Lab");
    CMSStrings::SetUserFieldValue("B12");
    EXPECT_EQ(CMSStrings::GetSerialNumber(), "SN-\xC3\xA9 42");
    EXPECT_EQ(CMSStrings::GetUserFieldName(), "Lab");
    EXPECT_EQ(CMSStrings::GetUserFieldValue(), "B12");
}

TEST_F(CorekitTest, ScanSpeedFormula) {
    CRegistryKey cal(HKEY_LOCAL_MACHINE, productKey("\\Calibration"));
    DWORD n = 0;
    // The nines are none of the defaults, so the checks below show that each output was really
    // set.
    double a = 9, b = 9, c = 9;
    ASSERT_TRUE(CMSStrings::GetScanSpeedCompensationFormula(4, n, a, b, c));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 1.0);
    EXPECT_EQ(c, 0.0);
    std::vector<std::string> names;
    // The defaults 0, 1, 0 are only returned, not healed into the registry.
    EXPECT_EQ(cal.EnumValues(names), 0);  // nothing written

    n = 3, a = 0.5, b = -1.25, c = 1e-7;
    ASSERT_TRUE(CMSStrings::SetScanSpeedCompensationFormula(5, n, a, b, c));
    std::string t;
    // Suffixes count from 0, so the third coefficient, c, is stored under 2. Type 5 selects the
    // gradient name, where type 4 is the offset.
    EXPECT_TRUE(stored(productKey("\\Calibration"), "Coeff_SCAN_SPEED_GRADIENT_2", &t));
    EXPECT_EQ(t, "1.000000000000000e-07");
    double a2 = 0, b2 = 0, c2 = 0;
    ASSERT_TRUE(CMSStrings::GetScanSpeedCompensationFormula(5, n, a2, b2, c2));
    // Exact comparison is meant: the stored digits are enough to give these values back unchanged.
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(c2, c);
    // Both ends of the type range are tried; 7 has no type name either.
    EXPECT_FALSE(CMSStrings::GetScanSpeedCompensationFormula(7, n, a2, b2, c2));
    EXPECT_FALSE(CMSStrings::GetScanSpeedCompensationFormula(-1, n, a2, b2, c2));
}

// Coefficients sit in elements 1 to n of the caller's array and element 0 is not used, so n
// coefficients need n + 1 elements.
TEST_F(CorekitTest, CalibrationFormulaNeverGoesPastTheCallersArray) {
    CRegistryKey cal(HKEY_LOCAL_MACHINE, productKey("\\Calibration"));
    // 99 marks the unused element: it must not turn up in the registry.
    std::array<double, 6> in{99, 1.5, 2.5, 3.5, 4.5, 5.5};
    DWORD n = 5;
    ASSERT_TRUE(CMSStrings::SetCalibrationFormula(6, n, in));
    std::string t;
    EXPECT_TRUE(stored(productKey("\\Calibration"), "Coeff_CALIBRATION_MANUAL_0", &t));
    // Array places and stored suffixes differ by one: element 1 is stored under suffix 0 and
    // element 5 under suffix 4, so suffix 5 must not exist.
    EXPECT_EQ(t, "1.500000000000000e+00");
    EXPECT_FALSE(stored(productKey("\\Calibration"), "Coeff_CALIBRATION_MANUAL_5"));

    std::array<double, 6> out{};
    DWORD got = 0;
    ASSERT_TRUE(CMSStrings::GetCalibrationFormula(6, got, out));
    EXPECT_EQ(got, 5u);
    // Element 0 keeps the 0 it started with, as the getter fills only elements 1 to 5.
    EXPECT_EQ(out, (std::array<double, 6>{0, 1.5, 2.5, 3.5, 4.5, 5.5}));

    // A stored count larger than the array is refused; nothing is touched.
    std::array<double, 3> small{7, 7, 7};
    got = 1;
    EXPECT_FALSE(CMSStrings::GetCalibrationFormula(6, got, small));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(small, (std::array<double, 3>{7, 7, 7}));
    // Three coefficients need four elements, and small has three: the count equals the array's
    // size and is still one too many.
    n = 3;
    EXPECT_FALSE(CMSStrings::SetCalibrationFormula(6, n, small));
    EXPECT_FALSE(CMSStrings::GetCalibrationFormula(6, got, std::span<double>()));
    EXPECT_NE(errorLog().find("CMSStrings::GetCalibrationFormula: 5 coefficients do not fit"),
              std::string::npos);
    // This is the largest 32-bit count. Adding one for the unused element in 32 bits would wrap to
    // 0 and seem to fit, so the bounds check has to hold without that sum.
    put(productKey("\\Calibration"), "CoeffNum_CALIBRATION_MANUAL", "4294967295");
    EXPECT_FALSE(CMSStrings::GetCalibrationFormula(6, got, out));
}

TEST(MSStringsTexts, EnumerationTextsAndTags) {
    std::string t = "x";
    CMSStrings::GetString(t, MSIO_VI_OFF);
    EXPECT_EQ(t, "Off");
    CMSStrings::GetString(t, static_cast<eMSIO_Control>(5));
    EXPECT_EQ(t, "Waiting For Contact Closure");
    CMSStrings::GetString(t, MSIO_VI_DIRECTCONTROL);
    EXPECT_EQ(t, "Direct Control");
    CMSStrings::GetString(t, MSIO_PEAK_MCA);
    EXPECT_EQ(t, "MCA");
    CMSStrings::GetString(t, MSIO_ACQU_TUNEFILE);
    EXPECT_EQ(t, "Tune Acquisition");
    // Values outside the enumeration must clear the text, not leave the "x" from before.
    for (int bad : {-1, 17, 1000}) {
        t = "x";
        CMSStrings::GetString(t, static_cast<eMSIO_Control>(bad));
        EXPECT_EQ(t, "");
    }
    t = "x";
    CMSStrings::GetString(t, static_cast<eMSIO_PeakFormat>(4));
    EXPECT_EQ(t, "");
    t = "x";
    CMSStrings::GetString(t, static_cast<eMSIO_Acqu_Mode>(-2));
    EXPECT_EQ(t, "");
    EXPECT_EQ(CMSStrings::GetCaliTypeName(7), "");
    EXPECT_EQ(CMSStrings::GetCaliTypeName(4), "SCAN_SPEED_OFFSET");

    std::string xml;
    CMSStrings::OpenTag(xml, "LIST");
    CMSStrings::AppendTaggedValue(xml, "NAME", "Scan 1");
    // Holds all five characters that XML has predefined entities for, so each replacement is seen
    // once or more.
    CMSStrings::AppendTaggedValue(xml, "TEXT", "a<b & \"c\" > 'd'");
    CMSStrings::CloseTag(xml, "LIST");
    EXPECT_EQ(xml,
              "<LIST><NAME>Scan 1</NAME><TEXT>a&lt;b &amp; &quot;c&quot; &gt; &apos;d&apos;</TEXT>"
              "</LIST>");
    // An independent parser reads the value back as it was given.
    zx::test::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // xmllint reads it.
    std::ofstream(dir.path() + "/t.xml") << xml;
    std::string out;
    // Comes after the exact comparison, so a machine without xmllint skips only the second
    // opinion.
    if (zx::test::runCommand("command -v xmllint >/dev/null", nullptr) != 0)
        GTEST_SKIP() << "xmllint missing";
    ASSERT_EQ(zx::test::runCommand("xmllint --xpath 'string(/LIST/TEXT)' " + dir.path() + "/t.xml",
                                   &out),
              0);
    // Drops the line end xmllint prints. If the output were nothing but line ends, npos + 1 wraps
    // to 0 and the text is empty.
    EXPECT_EQ(out.substr(0, out.find_last_not_of('\n') + 1), "a<b & \"c\" > 'd'");
}

TEST(MSStringsNames, FixedNames) {
    std::string s;
    CMSStrings::GetRegistryKey(s);
    EXPECT_EQ(s, "SOFTWARE\\Valdor Instruments\\Pathmere Zorvex");
    CMSStrings::GetAppRegistryBase(s);
    EXPECT_EQ(s, "Valdor Instruments\\Pathmere Zorvex");
    CMSStrings::GetStorageName(s);
    EXPECT_EQ(s, "Pathmere Zorvex");
    // Both names start with a backslash because they are appended directly to the product key.
    EXPECT_EQ(CMSStrings::GetAutotuneMassModeRegKey(), "\\Autotune");
    EXPECT_EQ(CMSStrings::GetCalibrationMassModeRegKey(), "\\Calibration");
    EXPECT_EQ(CMSStrings::GetInstrumentId(), 0);
    EXPECT_TRUE(CMSStrings::SetInstrumentId(0));
    EXPECT_FALSE(CMSStrings::SetInstrumentId(1));
    // A failed lookup must leave the caller's text as it was.
    s = "keep";
    EXPECT_FALSE(CMSStrings::GetInstrumentNameFromId(1, s));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(CMSStrings::GetInstrumentNameFromId(0, s));
    EXPECT_EQ(s, "Zorvexion");
    // The GC inlet belongs to instrument id 1 only.
    EXPECT_FALSE(CMSStrings::SetGCInletConfig(1));
    EXPECT_EQ(CMSStrings::GetGCInletConfig(), 0u);
    // The text lookup takes its number as an argument and works even though setting the inlet was
    // refused.
    EXPECT_EQ(CMSStrings::GetGCInletConfigString(2), "GC");
}

}  // namespace
