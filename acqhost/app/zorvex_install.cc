// zorvex-install: installs the system in a machine root (ZORVEX_ROOT, else
// the user's own), from the programs and modules beside it. The one set-up
// of a machine: scripts/run-demo, scripts/run-tune, the install rule and the
// tests that run the system's processes all install through it.
//
//   zorvex-install [--link=usb|client|device] [--data DIR]
//
// It installs, in this order:
//   - the settings: the product's registry keys that the system's programs
//     open without creating them (the product key, its "Autotune" and
//     "Calibration" keys: their values are healed or written there), the
//     install path (the root's install folder, unless one is set) and the
//     default tune file (written when there is none: a run needs its set
//     points; one full scan "FS 1:" at the instrument's defaults);
//   - the install folder's own folders (methods, data, the calibration's
//     cali/data, cali/report, cali/methods, cali/ref) and the system's data
//     files from DIR (default: the folder "data" beside the program): the
//     autotune method cali/methods/autosave.tune and the calibrant reference
//     files in cali/ref;
//   - every component the system's processes create, registered in the
//     root's registry: the host data bridge (Hostbridge, whose raw file and
//     writer objects the server's raw data writer creates), the user-interface
//     controls module (when built), the instrument server (acqhost, started
//     for its clients with the --link given here) and the tune program
//     launcher (velorinex).
// Each step it took is printed; a step that fails ends it with exit 1 and
// "zorvex-install: <step> failed: <why>".
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSIdentity.h"
#include "instlink/MSMethod.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "platform/kobj/process.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& step, const std::string& why) {
    std::fprintf(stderr, "zorvex-install: %s failed: %s\n", step.c_str(), why.c_str());
    std::exit(1);
}

void step(const std::string& text) {
    std::printf("zorvex-install: %s\n", text.c_str());
    std::fflush(stdout);
}

// The product's keys, then the install path: the root's install folder
// unless one is set. The programs create the keys of the settings they
// own as they need them; the product key and its "Autotune" and
// "Calibration" keys they only open (a value they heal or write there, the
// server's calibration setting as it starts among them, would otherwise go
// to the error log as a key that could not be opened).
std::string installSettings() {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    for (const char* sub : {"", "\\Autotune", "\\Calibration"}) {
        CRegistryKey product;
        if (product.Open(HKEY_LOCAL_MACHINE, key + sub, true) != ERROR_SUCCESS)
            fail("installation", "cannot create the registry key " + key + sub);
    }
    CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
    std::string installPath;
    if (settings.Read("InstallPath", installPath) != ERROR_SUCCESS || installPath.empty() ||
        installPath == "Unknown") {
        if (settings.Write("InstallPath", zx::installDir()) != ERROR_SUCCESS)
            fail("installation", "cannot store the install path in the registry");
    }
    CMSStrings::GetInstallPath(installPath);
    return installPath;
}

void installDefaultTuneFile() {
    std::string tunePath, storage;
    CMSStrings::GetDefaultStorage(tunePath);
    CMSStrings::GetStorageName(storage);
    std::error_code ec;
    if (fs::exists(zx::mapPath(tunePath), ec)) {
        step("default tune file present: " + zx::mapPath(tunePath));
        return;
    }
    fs::create_directories(fs::path(zx::mapPath(tunePath)).parent_path(), ec);
    // One full scan on control block 0, named as the server names every
    // scan event it loads ("FS 1:"): the method a new instrument runs.
    CMSMethodFile tune;
    CStorageEnh st;
    unsigned long scan = 0, block = 0;
    bool built = tune.Initialise(CMSConfig().GetIdentity()) && tune.AddSE(scan) && tune.AddCB(block);
    if (built) {
        tune.LockSE(scan)->SetSEControl(double(block));
        tune.LockSE(scan)->SetName("FS 1:");
    }
    if (!built || !st.Open(tunePath, storage, true, false) || !tune.Write(st, false))
        fail("installation", "cannot write the default tune file " + tunePath + " " + tune.GetLastError());
    st.Close();
    step("default tune file written: " + zx::mapPath(tunePath));
}

// The system's data files of dataDir/cali into the install folder's cali.
void installDataFiles(const std::string& dataDir, const std::string& installFolder) {
    const fs::path from = fs::path(dataDir) / "cali", to = fs::path(installFolder) / "cali";
    std::error_code ec;
    if (!fs::is_regular_file(from / "methods" / "autosave.tune", ec))
        fail("installing the data files", "the system's data files are not in " + dataDir +
                                              " (no cali/methods/autosave.tune)");
    int copied = 0;
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_directory()) {
            fs::create_directories(target, ec);
            continue;
        }
        if (!it->is_regular_file()) continue;
        if (fs::exists(target) && fs::equivalent(it->path(), target)) continue;  // installed in place
        fs::create_directories(target.parent_path(), ec);
        if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec) && ec)
            fail("installing the data files", target.string() + ": " + ec.message());
        ++copied;
    }
    if (ec) fail("installing the data files", from.string() + ": " + ec.message());
    step("data files installed in " + to.string() + " (" + std::to_string(copied) + " copied)");
}

// Runs a program beside this one with its registration switch.
void runRegistration(const std::string& program, const std::vector<std::string>& args, bool required) {
    const std::string path = zx::programDir() + "/" + program;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (required) fail("registering " + program, path + " is missing");
        return;
    }
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    const int pid = zx::startProgram(argv, {}, "/dev/stderr");
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        fail("registering " + program, "it could not be started");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("registering " + program, "it ended with status " + std::to_string(status));
    step("registered " + program);
}

void registerModule(const char* dll, bool required) {
    const HRESULT hr = zx::com::registerModule(dll);
    if (hr == CO_E_DLLNOTFOUND && !required) return;
    if (FAILED(hr)) fail(std::string("registering ") + dll, zx::com::errorMessageOf(hr));
    step(std::string("registered ") + dll + " (" + zx::com::moduleFilePath(dll) + ")");
}

}  // namespace

int main(int argc, char** argv) {
    std::string link, dataDir = zx::programDir() + "/data";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--link=usb" || a == "--link=client" || a == "--link=device") {
            link = a;
        } else if (a == "--data" && i + 1 < argc) {
            dataDir = argv[++i];
        } else {
            fail("reading the command line", "unknown option " + a +
                                                 " (zorvex-install [--link=usb|client|device] [--data DIR])");
        }
    }
    step("machine root " + zx::machineRoot());
    const std::string installPath = installSettings();
    CMSStrings logs;  // the logs go to the install folder from now on
    if (!InstlinkInit()) fail("installation", "instrument library: " + InstlinkLoadError());
    step("install path " + installPath);
    installDefaultTuneFile();
    const std::string installFolder = zx::mapPath(installPath);
    std::error_code ec;
    for (const char* d : {"methods", "data", "cali/data", "cali/report", "cali/methods", "cali/ref"})
        fs::create_directories(installFolder + "/" + d, ec);
    installDataFiles(dataDir, installFolder);
    InstlinkTerm();

    if (FAILED(CoInitialize(nullptr))) fail("registration", "the component layer could not be initialised");
    registerModule("Hostbridge.dll", true);
    registerModule("Widgetryctl.dll", false);
    runRegistration("acqhost", link.empty() ? std::vector<std::string>{"/SelfRegister"}
                                            : std::vector<std::string>{link, "/SelfRegister"},
                    true);
    runRegistration("velorinex", {"/RegServer"}, false);
    CoUninitialize();
    step("done");
    return 0;
}
