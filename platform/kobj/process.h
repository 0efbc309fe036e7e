// Running processes by executable name, and the role of this process.
//
// Executable names compare without case and without a trailing ".exe", so
// "Acqhost.exe" finds a running `acqhost`.
//
// One machine may run the system several times, each in a machine root of
// its own (platform/base/paths.h): a process of the system counts for
// another only when both are the same user's and run in the same root
// (findProcessesOfThisRoot). A process's root is the one its environment
// chose when it started, so a program sets ZORVEX_ROOT before it starts,
// never after.
#pragma once
#include <cstdint>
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

// The machine root a process runs in, as a canonical path: the one its
// environment chose at its start (/proc/<pid>/environ), a relative one taken
// from its working folder (this process: ownMachineRoot). Empty when the
// process is not this user's, has gone, or shows no environment (it is in
// the middle of starting its program).
std::string machineRootOf(int pid);
// This process's machine root, as a canonical path (nothing is made).
std::string ownMachineRoot();
// The processes findProcesses(name) gives that are this user's and run in
// this process's machine root: the ones a program of the system asks
// about when it asks whether the server, the tune program or the launcher
// runs.
std::vector<ProcessEntry> findProcessesOfThisRoot(std::string_view name);

// The processes that hold the file at path open (this one among them), as
// far as this process may look into them (this user's): their pids. None
// for a file that is not there.
std::vector<int> processesHoldingFile(const std::string& path);

// File-name part of this process's executable.
std::string currentExecutableName();

// A process in words for a person: "<executable name> (process <pid>)",
// "process <pid>" when its name cannot be had (it has gone), "" for pid 0.
// The name is shown as data (nameAsData): whatever the executable is named,
// the words are one line of bounded length that ends with its pid.
std::string processInWords(uint32_t pid);
// processInWords' words taken apart: the name as they show it (empty for
// "process <pid>") and the pid; false for any other text.
bool parseProcessInWords(std::string_view words, std::string& name, uint32_t& pid);
// The path of a process's executable, empty when it cannot be read (the
// process has gone, or is not this user's).
std::string executablePathOf(uint32_t pid);

// A name (of a program, a file) as data within a sentence: every control
// character (C0 and C1, DEL, the line and paragraph separators, the marks
// that turn the direction of the text) and every byte that is no part of
// UTF-8 becomes '?', and a name of more than maxChars characters is
// shortened in its middle, its start and its end kept about an ellipsis
// (U+2026), maxChars characters in all.
constexpr size_t kNameShownChars = 48;
std::string nameAsData(std::string_view name, size_t maxChars = kNameShownChars);

// Starts a program (argv[0] its path) with this process's environment and
// the entries of env ("NAME=value") in place of those of the same name, its
// standard input from /dev/null and its standard output and error appended
// to the file output; answers its pid, -1 when it cannot be started. The
// caller waits for it.
int startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& output);

}  // namespace zx
