// Machine root and Windows-style path handling.
//
// Everything the system keeps machine-wide lives below one folder, the root:
// ZORVEX_ROOT when set, else $XDG_DATA_HOME/pathmere-zorvex, else
// ~/.local/share/pathmere-zorvex. A process that was given its root by
// ZORVEX_ROOT keeps to it when the variable goes (a test's root that has
// ended): it never falls back to the user's root in the home folder. A
// process's first use of a root creates its folders (a root the process
// used and that was removed since is not made again by it):
//   registry.db   the registry store
//   registry.db-stamp  its change counter, moved by every write (mapped)
//   install/      the install folder (methods/, cali/, data/, system/programs/)
//   run/          named kernel objects, pipes, runtime files, debug.log
#pragma once
#include <string>
#include <string_view>

namespace zx {

std::string machineRoot();   // the root folder, created and seeded on first use

// The root folder that an environment chooses by the rule above, given its
// ZORVEX_ROOT, XDG_DATA_HOME and HOME (empty: unset); nothing is made. The
// processes of one root find each other by it (platform/kobj/process.h).
std::string rootChosenBy(std::string_view zorvexRoot, std::string_view xdgDataHome, std::string_view home);
std::string installDir();    // <root>/install
std::string runDir();        // <root>/run

// Turns a path built the Windows way into a path of this machine: '\' becomes
// '/', and every component that does not exist with the given case is looked
// up without case in its parent folder. Components that exist in no case are
// kept as given (so a file can still be created there). A last component
// that names a program the Windows way ("Velorin.exe") and exists in no case
// finds the program installed under its bare name ("velorin").
std::string mapPath(std::string_view path);

// The folder of the running program.
std::string programDir();

// Whether the open file fd is still the file that path names (not removed
// or replaced meanwhile), as lock files beside a file are checked.
bool stillNamed(int fd, const std::string& path);

}  // namespace zx
