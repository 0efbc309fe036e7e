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

void ShowTuneProgram(QWidget*) {
    if (!zx::findProcessesOfThisRoot("Velorin.exe").empty()) return;  // already running: it shows itself
    std::string install;
    CMSStrings::GetInstallPath(install);
    const std::string program = zx::mapPath(install + "\\system\\programs\\Velorin.exe");
    zx::startDetached({program, "-ShowTune", "-Standard"});
}
