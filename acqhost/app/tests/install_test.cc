// The set-up of a machine root: zorvex-install as the scripts run it, and
// the install rule (cmake --install with the install folder as the prefix),
// which installs the files and then registers through the installed
// zorvex-install. Checked in the root's registry and install folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "platform/base/registry.h"
#include "platform/testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& name) { return std::string(ZX_BIN_DIR) + "/" + name; }

// The default value of a key under HKEY_CLASSES_ROOT ("" when missing).
std::string classesValue(const std::string& key) {
    HKEY k = nullptr;
    std::string value;
    if (zx::reg::openKey(HKEY_CLASSES_ROOT, key, &k) != ERROR_SUCCESS) return {};
    zx::reg::getString(k, "", &value);
    zx::reg::closeKey(k);
    return value;
}

// What a ProgID's class is served by: the module of an in-process class, the
// command line of a local server ("" when the class is not registered).
std::string serverOf(const std::string& progId) {
    const std::string clsid = classesValue(progId + "\\CLSID");
    if (clsid.empty()) return {};
    const std::string inproc = classesValue("CLSID\\" + clsid + "\\InprocServer32");
    return inproc.empty() ? classesValue("CLSID\\" + clsid + "\\LocalServer32") : inproc;
}

std::string installPath() {
    std::string key, path;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey(HKEY_LOCAL_MACHINE, key + "\\Settings").Read("InstallPath", path);
    return path;
}

// The system's calibration files as the repository holds them (relative
// path, content).
std::vector<std::pair<std::string, std::string>> shippedCalibrationFiles() {
    std::vector<std::pair<std::string, std::string>> files;
    const fs::path from = fs::path(ZX_SOURCE_DIR) / "tunecal";
    for (const auto& e : fs::recursive_directory_iterator(from / "cali"))
        if (e.is_regular_file())
            files.emplace_back(fs::relative(e.path(), from).string(), zx::test::readFile(e.path().string()));
    return files;
}

void expectCalibrationFilesIn(const std::string& installFolder) {
    const auto shipped = shippedCalibrationFiles();
    // The autotune method the engine loads and the reference files its
    // passes name.
    std::vector<std::string> names;
    for (const auto& [name, content] : shipped) names.push_back(name);
    for (const char* wanted : {"cali/methods/autosave.tune", "cali/ref/NaI_KI_CsI_Standard.REF",
                               "cali/ref/NaI_KI_CsI_QUAV.REF", "cali/ref/NaI_KI_CsI_QUAV_Low.REF",
                               "cali/ref/NaI_KI_CsI_QUAV_High.REF", "cali/ref/Ref_Manual.REF"})
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
    for (const auto& [name, content] : shipped)
        EXPECT_TRUE(zx::test::readFile(installFolder + "/" + name) == content) << name;
    for (const char* folder : {"cali/data", "cali/report", "methods", "data"})
        EXPECT_TRUE(fs::is_directory(installFolder + "/" + folder)) << folder;
}

}  // namespace

// On a fresh root: the settings (the product's keys among them), the
// default tune file, the calibration files, and every component the processes create registered from the
// programs beside it (the server with the link it was given). A second run
// keeps the operator's default tune file.
TEST(ZorvexInstall, InstallsAndRegistersTheSystemInAFreshRoot) {
    zx::test::TempRoot root;
    std::string out;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-install") + "' --link=client 2>&1", &out), 0) << out;
    EXPECT_EQ(installPath(), zx::installDir());
    std::string tune;
    CMSStrings::GetDefaultStorage(tune);
    EXPECT_EQ(zx::mapPath(tune), zx::installDir() + "/methods/default.tune");
    EXPECT_TRUE(fs::is_regular_file(zx::mapPath(tune))) << out;
    expectCalibrationFilesIn(zx::installDir());
    // The product's keys that the system's programs open without creating
    // them (the server writes its calibration setting there as it starts):
    // there, and nothing went to the error log.
    std::string key;
    CMSStrings::GetRegistryKey(key);
    for (const char* sub : {"", "\\Autotune", "\\Calibration"}) {
        CRegistryKey product;
        EXPECT_EQ(product.Open(HKEY_LOCAL_MACHINE, key + sub, false), ERROR_SUCCESS) << sub;
    }
    { CMSStrings logs; }  // this root's error log
    CMSStrings::SetCalibrationDisabled(0);
    EXPECT_EQ(zx::test::readFile(zx::installDir() + "/XERROR.LOG"), "");

    EXPECT_EQ(serverOf("Hostbridge.XRawStore"), bin("libhostbridge.so"));
    EXPECT_EQ(serverOf("Hostbridge.XVirMS"), bin("libhostbridge.so"));
    EXPECT_EQ(serverOf("Acqhost.VirInst"), "\"" + bin("acqhost") + "\" --link=client");
    EXPECT_EQ(serverOf("Acqhost.TuneProxy"), "\"" + bin("acqhost") + "\" --link=client");
    EXPECT_EQ(serverOf("VelorinEx.UIProxy"), "\"" + bin("velorinex") + "\"");
    if (fs::exists(bin("libwidgetryctl.so"))) {
        EXPECT_EQ(serverOf("WIDGETRY.NavBarCtrl.1"), bin("libwidgetryctl.so"));
    }

    // Again: the default tune file the operator saved is kept.
    const std::string saved = zx::test::readFile(zx::mapPath(tune));
    { std::ofstream(zx::installDir() + "/cali/ref/Ref_Manual.REF") << "damaged"; }
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-install") + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("default tune file present"), std::string::npos) << out;
    EXPECT_EQ(zx::test::readFile(zx::mapPath(tune)), saved);
    expectCalibrationFilesIn(zx::installDir());  // the product's own files renewed
    EXPECT_EQ(serverOf("Acqhost.VirInst"), "\"" + bin("acqhost") + "\"");
}

TEST(ZorvexInstall, RefusesWhatItCannotInstall) {
    zx::test::TempRoot root;
    const struct {
        std::string args, said;
    } cases[] = {
        {"--link=serial", "zorvex-install: reading the command line failed: unknown option --link=serial"},
        {"--data /nonexistent", "zorvex-install: installing the data files failed: the system's data files are not "
                                "in /nonexistent (no cali/methods/autosave.tune)"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(zx::test::runCommand("'" + bin("zorvex-install") + "' " + c.args + " 2>&1", &out), 1) << c.args;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
    }
    EXPECT_EQ(serverOf("Acqhost.VirInst"), "");  // nothing registered
}

// The install rule with this root's install folder as the prefix: the
// server, the bridge, the writer and the calibration files land in it, and
// the installed zorvex-install registers them there (the installed
// programs, not the build's). A prefix that is no machine root's install
// folder gets the files only.
TEST(ZorvexInstall, TheInstallRuleInstallsAndRegistersTheSystem) {
    zx::test::TempRoot root;
    const std::string build = fs::path(ZX_BIN_DIR).parent_path().string(), prefix = root.path() + "/install",
                      programs = prefix + "/system/programs";
    std::string out;
    ASSERT_EQ(zx::test::runCommand("cmake --install '" + build + "' --prefix '" + prefix +
                                       "' --component system 2>&1",
                                   &out),
              0)
        << out;
    for (const char* file : {"acqhost", "zorvex-install", "libhostbridge.so", "librawscribe.so"})
        EXPECT_TRUE(fs::is_regular_file(programs + "/" + file)) << file;
    expectCalibrationFilesIn(prefix);
    EXPECT_EQ(installPath(), prefix);
    EXPECT_EQ(serverOf("Hostbridge.XRawStore"), programs + "/libhostbridge.so");
    EXPECT_EQ(serverOf("Acqhost.VirInst"), "\"" + programs + "/acqhost\"");
    EXPECT_TRUE(fs::is_regular_file(prefix + "/methods/default.tune"));

    zx::test::TempDir elsewhere;
    ASSERT_EQ(zx::test::runCommand("cmake --install '" + build + "' --prefix '" + elsewhere.path() +
                                       "/opt' --component system 2>&1",
                                   &out),
              0)
        << out;
    EXPECT_NE(out.find("Not registered: " + elsewhere.path() + "/opt is no machine root's install folder"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::is_regular_file(elsewhere.path() + "/opt/system/programs/acqhost"));
}
