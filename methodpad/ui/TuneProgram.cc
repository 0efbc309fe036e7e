#include "methodpad/ui/TuneProgram.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobj/process.h"

namespace {

// Gone: no longer listed, or ended and waiting to be collected.
bool processGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

}  // namespace

void TerminateProcessesByName(std::string_view name, int graceMs) {
    std::vector<int> asked;
    for (const zx::ProcessEntry& p : zx::findProcessesOfThisRoot(name)) {
        if (p.pid == getpid() || p.pid <= 1) continue;
        if (kill(p.pid, SIGTERM) == 0) asked.push_back(p.pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (int pid : asked) {
        while (!processGone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!processGone(pid)) kill(pid, SIGKILL);
    }
}

#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "platform/base/spawn.h"
#include "platform/msg/published.h"

namespace {

// The class of the tune program's main window, by which it is found.
constexpr const char* kTuneWindowClass = "PathmereZorvex_Velorin";

}  // namespace

void ShowTuneProgram(QWidget*) {
    // A running tune program comes forward, out of the tray or the task bar.
    if (zx::msg::BringPublishedWindowForward(kTuneWindowClass)) return;
    if (!zx::findProcessesOfThisRoot("Velorin.exe").empty()) {
        // Its window is not there (yet): a second program would only wait
        // for the first one and give up.
        CMSStrings::WriteLog(0, "Auto Tune: the tune program runs, but its window could not be brought forward "
                                "(it may still be starting).");
        return;
    }
    std::string install;
    CMSStrings::GetInstallPath(install);
    const std::string program = zx::mapPath(install + "\\system\\programs\\Velorin.exe");
    zx::startDetached({program, "-ShowTune", "-Standard"});
}
