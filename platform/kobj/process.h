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

// Starts a program (argv[0] its path) with this process's environment and
// the entries of env ("NAME=value") in place of those of the same name, its
// standard input from /dev/null and its standard output and error appended
// to the file output; answers its pid, -1 when it cannot be started. The
// caller waits for it.
int startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& output);

}  // namespace zx
