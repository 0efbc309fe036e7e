// zorvex-demo: the host's side of the demo installed on the machine root in
// ZORVEX_ROOT, where the system is installed already (zorvex-install): the
// demo's instrument method file with its tune file (a copy of the default
// one: a run needs its set points, the source temperature of a fresh
// instrument never gets ready), the analysis time given in minutes:
//
//   zorvex-demo [--analysis-time MINUTES]      (default 0.5)
//
// scripts/run-demo then runs the method through the instrument server.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "instlink/MethodDocument.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"

namespace {

constexpr double kDefaultAnalysisTime = 0.5;  // minutes

[[noreturn]] void fail(const std::string& step, const std::string& why) {
    std::fprintf(stderr, "zorvex-demo: %s failed: %s\n", step.c_str(), why.c_str());
    std::exit(1);
}

void step(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(zx::mapPath(path).c_str(), &st) == 0;
}

std::string storageName() {
    std::string name;
    CMSStrings::GetStorageName(name);
    return name;
}

// ---- the method document ----------------------------------------------------

CMethodScan fullScan(const std::string& name, double lo, double hi, const char* format,
                     double scanTime, double minutes) {
    return {name,
            {{"SE_LO_MASS", FormatScanValue(lo)},
             {"SE_HI_MASS", FormatScanValue(hi)},
             {"SE_LO_TIME", FormatScanValue(0)},
             {"SE_HI_TIME", FormatScanValue(minutes)},
             {"PEAKFORMAT", format},
             {"SCANTIME", FormatScanValue(scanTime)},
             {"NEGATIVE", "+ve"},
             {"DMLCLOCONE", FormatScanValue(20)}}};
}

CMethodScan simScan(const std::string& name, double mass, double dwell, double minutes) {
    return {name,
            {{"DMCENTREMASS", FormatScanValue(mass)},
             {"DMCENTRESPAN", FormatScanValue(1)},
             {"SE_LO_TIME", FormatScanValue(0)},
             {"SE_HI_TIME", FormatScanValue(minutes)},
             {"SCANTIME", FormatScanValue(dwell)},
             {"NEGATIVE", "+ve"},
             {"DMLCLOCONE", FormatScanValue(25)}}};
}

// Two full scans (profile 100-200, centroid 50-500) and a group of three
// SIM scans, under the method's own tune file.
std::string demoMethodDocument(double minutes, const std::string& tuneFile) {
    CMethodDocumentContent c;
    c.analysisTime = minutes;
    c.tuneFile = tuneFile;
    c.selectedTuneFile = tuneFile;
    c.fullScans = {fullScan("Full profile", 100, 200, "Profile", 0.5, minutes),
                   fullScan("Full centroid", 50, 500, "Centroid", 0.5, minutes)};
    c.simGroups = {{"SIM group",
                    {simScan("SIM 1", 150, 0.1, minutes), simScan("SIM 2", 250.5, 0.1, minutes),
                     simScan("SIM 3", 350, 0.1, minutes)}}};
    return BuildMethodDocument(c);
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = kDefaultAnalysisTime;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--analysis-time" && i + 1 < argc) {
            char* end = nullptr;
            const double v = zx::cstrtod(argv[++i], &end);
            if (!end || *end || !(v > 0) || v > 600)
                fail("reading the command line",
                     "--analysis-time takes minutes, more than 0 and at most 600");
            minutes = v;
        } else {
            fail("reading the command line", "unknown option " + a);
        }
    }
    if (!std::getenv("ZORVEX_ROOT"))
        fail("start", "ZORVEX_ROOT is not set (run it through scripts/run-demo)");
    std::printf("zorvex-demo: machine root %s\n", zx::machineRoot().c_str());
    // The system installed: its install path and default tune file.
    std::string key, installPath;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
    if (settings.Read("InstallPath", installPath) != ERROR_SUCCESS || installPath.empty() ||
        installPath == "Unknown")
        fail("start", "the system is not installed in this machine root (run zorvex-install first)");
    CMSStrings logs;  // the logs go to the install folder from now on
    if (!InstlinkInit()) fail("start", "instrument library: " + InstlinkLoadError());
    std::string tunePath;
    CMSStrings::GetDefaultStorage(tunePath);
    if (!exists(tunePath))
        fail("start", "the default tune file " + zx::mapPath(tunePath) +
                          " is missing (run zorvex-install first)");

    // The instrument method file.
    const std::string methodDir = zx::installDir() + "/methods",
                      dataDir = zx::installDir() + "/data";  // the host's raw files
    std::error_code ec;
    std::filesystem::create_directories(methodDir, ec);
    std::filesystem::create_directories(dataDir, ec);
    const std::string methodPath = methodDir + "/demo.meth";
    // The method's tune file: the default one's settings under a name of
    // its own (the tune program's title names it during the run), named in
    // the document in this machine's one form (the default tune file's name
    // joins the install folder and a path in the host's form).
    const std::string demoTune =
        zx::mapPath(tunePath.substr(0, tunePath.find_last_of("\\/") + 1) + "demo.tune");
    std::filesystem::copy_file(zx::mapPath(tunePath), demoTune,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) fail("writing the method's tune file", demoTune + ": " + ec.message());
    {
        CMSME_MethodFile file;
        file.SetXMLMethod(demoMethodDocument(minutes, demoTune));
        CStorageEnh st;
        if (!st.Open(methodPath, storageName(), true, false) || !file.Write(st, true))
            fail("writing the method", "cannot write " + methodPath);
        st.Close();
    }
    step("method: " + methodPath);
    step("  tune file: " + demoTune);
    step(zx::cformat("  %.2f min: a full profile scan (m/z 100-200), a full centroid scan "
                     "(m/z 50-500), a group of 3 SIM scans (m/z 150, 250.5, 350)",
                     minutes));
    InstlinkTerm();
    return 0;
}

