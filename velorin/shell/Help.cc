/*
 * Finds the help files through registry values under HKEY_LOCAL_MACHINE and opens them in the
 * platform's viewer. ShowPlatformHelp builds a file name from the command, asking the path
 * functions where needed; these keep what they read in globals guarded by g_Lock. Only successful
 * reads are remembered, so a failed one is tried again at the next call.
 */
#include "velorin/shell/Help.h"

#include <mutex>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "platform/gui/prompts.h"

namespace {

constexpr const char* kPlatformKey = "Software\\Valdor Rerodovezi\\Global";
constexpr const char* kHostKey = "Software\\Brenmoor\\Vantoram\\Global";

std::mutex g_Lock;
bool g_bInstalled = false;
bool g_bPlatformPathRead = false, g_bHostPathRead = false;
std::string g_strPlatformPath, g_strHostPath;

// A string value of HKEY_LOCAL_MACHINE\key, cut to limit characters; false
// when it cannot be read.
bool ReadValue(const char* key, const char* name, size_t limit, std::string& value) {
    CRegistryKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, key, false) != 0) return false;
    std::string v;
    if (k.Read(name, v) != 0) return false;
    if (v.size() > limit) v.resize(limit);
    value = v;
    return true;
}

}  // namespace

bool IsPlatformInstalled() {
    std::lock_guard lk(g_Lock);
    if (g_bInstalled) return true;
    std::string version;
    g_bInstalled = ReadValue(kPlatformKey, "Version", 128, version);
    return g_bInstalled;
}

bool GetPlatformPath(std::string& path) {
    // Asked before g_Lock is taken: IsPlatformInstalled locks the same mutex, which is not
    // recursive, so calling it under the lock would deadlock.
    const bool installed = IsPlatformInstalled();
    std::lock_guard lk(g_Lock);
    if (installed) {
        if (!g_bPlatformPathRead) g_bPlatformPathRead = ReadValue(kPlatformKey, "PlatformPath", 128, g_strPlatformPath);
        // An installed platform without a readable path fails here; the host's folder is not
        // tried.
        if (!g_bPlatformPathRead) return false;
        path = g_strPlatformPath;
        return true;
    }
    if (!g_bHostPathRead) {
        std::string host;
        g_bHostPathRead = ReadValue(kHostKey, "Vantoram Path", 128, host);
        if (g_bHostPathRead) g_strHostPath = host + "\\system\\programs";
    }
    if (!g_bHostPathRead) return false;
    path = g_strHostPath;
    return true;
}

void ShowPlatformHelp(QWidget* owner, UINT command, UINT data) {
    std::string file;
    switch (command) {
    case 1:
        if (IsPlatformInstalled()) ReadValue(kHostKey, "VantoramHelp", 255, file);
        break;
    case 4: {
        std::string install;
        CMSStrings::GetInstallPath(install);
        file = install + "\\System\\Programs\\htmlhelp.chm";
        // The help context applies to command 1 only; here and for command 11 the caller's data is
        // dropped.
        data = 0;
        break;
    }
    case 11: {
        std::string platform;
        if (GetPlatformPath(platform)) file = platform + "\\morvelglossary.chm";
        data = 0;
        break;
    }
    default: return;
    }
    zx::gui::openHelp(owner, file.empty() ? file : zx::mapPath(file), data);
}
