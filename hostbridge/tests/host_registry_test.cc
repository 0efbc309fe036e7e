// The host's registry settings as the trace engine reads them.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "hostbridge/ChroEngine.h"
#include "hostbridge/HostRegKey.h"
#include "platform/testkit/testkit.h"

namespace {

constexpr const char* kDefaults = "Software\\Brenmoor\\Vantoram\\Defaults\\Mass Spectrometer";

// Opens and never creates, so the check itself cannot produce the key it looks for.
bool keyExists(const std::string& path) {
    HKEY k = nullptr;
    if (zx::reg::openKey(HKEY_LOCAL_MACHINE, path, &k) != ERROR_SUCCESS) return false;
    zx::reg::closeKey(k);
    return true;
}

void setValues(const std::string& path, std::initializer_list<std::pair<const char*, const char*>> values) {
    HKEY k = nullptr;
    // An empty list still creates the key, which is how the tests set up a key without settings.
    ASSERT_EQ(zx::reg::createKey(HKEY_LOCAL_MACHINE, path, &k), ERROR_SUCCESS);
    for (auto [name, text] : values) zx::reg::setString(k, name, text);
    zx::reg::closeKey(k);
}

}  // namespace

TEST(HostRegistry, ReadingNeverCreatesAKey) {
    zx::test::TempRoot root;
    CMBRegKey key;
    // The result is 0 for a missing key and 1 once the key is open.
    EXPECT_EQ(OpenMassSpecDefaultsKey(key), 0);
    EXPECT_FALSE(keyExists(kDefaults));
    // With the defaults key but no setting under it, the value key keeps
    // its start values and leaves the registry as it was.
    setValues(kDefaults, {});
    ASSERT_EQ(OpenMassSpecDefaultsKey(key), 1);
    CMBDoubleValKey resolution(key, "", "Mass Resolution", 0, 0);
    EXPECT_EQ(resolution.m_dDefault, 0.0);
    EXPECT_EQ(resolution.m_nMaxLength, 9);
    EXPECT_EQ(resolution.m_nPrecision, 2);
    EXPECT_FALSE(keyExists(std::string(kDefaults) + "\\Mass Resolution"));
}

TEST(HostRegistry, NumbersReadInTheCLocaleWithoutSwitchingIt) {
    zx::test::TempRoot root;
    setValues(std::string(kDefaults) + "\\Mass Resolution",
              {{"Default", "0.25"}, {"Minimum", "-1.5"}, {"Max Length", "0x10"}, {"Precision", "010"}});
    zx::test::CommaLocale comma;
    // A null locale only asks for the current name. It is copied because a later setlocale call
    // may overwrite the returned text.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    CMBRegKey key;
    ASSERT_EQ(OpenMassSpecDefaultsKey(key), 1);
    CMBDoubleValKey resolution(key, "", "Mass Resolution", 0, 0);
    // A reader that followed the comma locale would stop at the point and give 0 here.
    EXPECT_EQ(resolution.m_dDefault, 0.25);
    EXPECT_EQ(resolution.m_dMinimum, -1.5);
    // Whole numbers follow the C prefixes: 0x10 is hexadecimal and gives 16, and 010 is octal and
    // gives 8, not 10.
    EXPECT_EQ(resolution.m_nMaxLength, 16);
    EXPECT_EQ(resolution.m_nPrecision, 8);
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before) << "the process locale was never switched";
}

TEST(HostRegistry, SingleMassHalfWidth) {
    zx::test::TempRoot root;
    hostfile::RunHeader rh;
    rh.massResolution = 0.7;
    // A nonzero resolution in the run header is used as it is. With 0 there, the same header gives
    // 0.5, 0.0 and 0.25 as the registry changes below, so the setting has to be read anew on each
    // call and not cached.
    EXPECT_EQ(hostbridge::SingleMassHalfWidth(rh), 0.7);
    rh.massResolution = 0;
    EXPECT_EQ(hostbridge::SingleMassHalfWidth(rh), 0.5) << "no defaults key";
    setValues(kDefaults, {});
    EXPECT_EQ(hostbridge::SingleMassHalfWidth(rh), 0.0) << "a key without the setting";
    // A value of another type than text is not read.
    HKEY k = nullptr;
    ASSERT_EQ(zx::reg::createKey(HKEY_LOCAL_MACHINE, std::string(kDefaults) + "\\Mass Resolution", &k), ERROR_SUCCESS);
    zx::reg::setDword(k, "Default", 3);
    // The 3 stored as a DWORD counts as no setting, hence 0.0 as with the bare key, not 3.0.
    EXPECT_EQ(hostbridge::SingleMassHalfWidth(rh), 0.0);
    zx::reg::setString(k, "Default", "0.25");
    zx::reg::closeKey(k);
    EXPECT_EQ(hostbridge::SingleMassHalfWidth(rh), 0.25);
}
