// Starting other programs.
//
// Every program the system starts begins with an empty signal mask and
// every signal at its default action, whatever the starting thread blocks
// or the starting process ignores for itself (the instrument server blocks
// SIGINT and SIGTERM for the thread that waits for them; a program started
// in the background of a script ignores SIGINT): a program it starts ends
// when it is asked to, also one that outlives it (the machine root's own
// message bus, a server started by activation, the tune program).
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zx {

// posix_spawn (posix_spawnp when search) from that clean start, with the
// file actions given (may be null) and further POSIX_SPAWN_* flags
// (POSIX_SPAWN_SETSID). 0 with *pid set, else the error number.
int spawnProgram(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, short flags,
                 char* const argv[], char* const envp[], bool search = false);

// Starts argv (argv[0] the program's path) with this process's environment,
// detached from this process: in a process group of its own (in this
// session) and nobody's child here, so it outlives this process and leaves
// no zombie. 0, else the error number of the start.
int startDetached(const std::vector<std::string>& argv);

// This process's environment with the entries given ("NAME=value") in place
// of its own of those names, the given ones last.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);

// The null-ended array of C strings an exec takes, pointing into texts
// (which must outlive it).
std::vector<char*> execArray(const std::vector<std::string>& texts);

}  // namespace zx
