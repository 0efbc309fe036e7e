// A fresh machine root with the install path in the registry, and direct
// access to the product's registry keys.
#pragma once
#include <string>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"

struct EngineRoot {
    zx::test::TempRoot root;
    CRegistryKey settings, autotune, calibration, product;

    EngineRoot() {
        std::string key;
        CMSStrings::GetRegistryKey(key);
        product.Open(HKEY_LOCAL_MACHINE, key, true);
        settings.Open(HKEY_LOCAL_MACHINE, key + "\\Settings", true);
        autotune.Open(HKEY_LOCAL_MACHINE, key + "\\Autotune", true);
        calibration.Open(HKEY_LOCAL_MACHINE, key + "\\Calibration", true);
        settings.Write("InstallPath", zx::installDir());
        CMSStrings logs;  // points the system logs into this root's install folder
    }
    std::string text(const CRegistryKey& k, const std::string& name) const {
        std::string v = "<missing>";
        k.Read(name, v);
        return v;
    }
    double number(const CRegistryKey& k, const std::string& name) const {
        double v = -12345;
        k.Read(name, v);
        return v;
    }
    std::string statusLog() const { return zx::test::readFile(zx::mapPath(zx::installDir() + "/XSTATUS.LOG")); }
    std::string errorLog() const { return zx::test::readFile(zx::mapPath(zx::installDir() + "/XERROR.LOG")); }
};
