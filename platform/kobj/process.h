// Running processes by executable name, and the role of this process.
//
// Executable names compare without case and without a trailing ".exe", so
// "Acqhost.exe" finds a running `acqhost`.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zx {

struct ProcessEntry {
    int pid = 0;
    std::string exeName;  // file-name part of the executable
};

// Every process of the machine that /proc shows.
std::vector<ProcessEntry> processSnapshot();
// The processes whose executable name matches name.
std::vector<ProcessEntry> findProcesses(std::string_view name);
bool sameExecutableName(std::string_view a, std::string_view b);

// File-name part of this process's executable.
std::string currentExecutableName();

// Role of this process among the system's programs: 0 the instrument
// server ("Acqhost.exe"), 1 the tune program ("Velorin.exe"), 2 any other.
enum ProcessRole : int { kRoleServer = 0, kRoleTuneProgram = 1, kRoleOther = 2 };
int processRoleOf(std::string_view exeName);
// The role of this process: the override when one is set, else by name.
int hostProcessRole();
// Sets the role this process reports (tests run as any role); -1 clears it.
void setHostProcessRoleOverride(int role);

}  // namespace zx
