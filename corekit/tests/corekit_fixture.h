// Shared test fixture: a fresh machine root whose install path names its
// real install folder, with the system logs pointed there.
#pragma once
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"

inline std::string productKey(const std::string& sub = "") {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + sub;
}

struct CorekitTest : ::testing::Test {
    zx::test::TempRoot root;
    std::string install;

    void SetUp() override {
        install = zx::installDir();
        CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
        ASSERT_EQ(settings.Write("InstallPath", install), 0);
        CMSStrings logs;
    }
    std::string errorLog() const { return zx::test::readFile(install + "/XERROR.LOG"); }
    std::string statusLog() const { return zx::test::readFile(install + "/XSTATUS.LOG"); }

    // The stored text of a value (empty when missing) and whether it exists,
    // once the registry's writer has made the writes handed to it (a healed
    // default among them).
    static bool stored(const std::string& key, const char* name, std::string* text = nullptr) {
        zx::reg::writesApartMade();
        CRegistryKey k;
        if (k.Open(HKEY_LOCAL_MACHINE, key, false)) return false;
        std::string t;
        const bool ok = k.Read(name, t) == 0;
        if (text) *text = t;
        return ok;
    }
    static void put(const std::string& key, const char* name, const std::string& text) {
        CRegistryKey k(HKEY_LOCAL_MACHINE, key);
        ASSERT_EQ(k.Write(name, text), 0);
    }
};

using zx::test::CommaLocale;
