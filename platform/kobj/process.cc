/*
 * Answers questions about processes from the /proc file system, and starts new ones. A snapshot
 * gives process numbers with executable names; the searches narrow it by name and then by machine
 * root, which for another process is worked out from its environment and working folder by the
 * same rule as for this one. Nothing is kept between calls, and a process may end between two
 * reads, so what cannot be read is left out or answered empty. processInWords and
 * parseProcessInWords write and read one wording, so a change to either needs the other.
 */
#include "platform/kobj/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/spawn.h"
#include "platform/base/text.h"

extern char** environ;

namespace zx {

namespace {

std::string baseName(std::string_view path) {
    size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string readLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length comes from its result.
    std::string s(buf, static_cast<size_t>(n));
    // Linux adds this ending to the exe link once the program's file is unlinked or replaced.
    // Without the cut, a program updated while it runs would no longer be found by its name.
    constexpr std::string_view deleted = " (deleted)";
    if (s.size() > deleted.size() &&
        s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
    return s;
}

// The executable name of a process: its exe link, else argv[0], else comm.
std::string exeNameOf(const std::string& procDir) {
    std::string exe = readLink(procDir + "/exe");
    if (!exe.empty()) return baseName(exe);
    std::ifstream cmd(procDir + "/cmdline", std::ios::binary);
    std::string arg0;
    // The arguments in cmdline are separated by zero bytes, so reading up to the first one gives
    // argv[0].
    if (cmd && std::getline(cmd, arg0, '\0') && !arg0.empty()) return baseName(arg0);
    std::ifstream comm(procDir + "/comm");
    std::string name;
    if (comm) std::getline(comm, name);
    return name;
}

// A zombie: its state in stat (after the parenthesised name) is Z or X.
bool hasEnded(const std::string& procDir) {
    std::ifstream stat(procDir + "/stat");
    std::string s;
    // A stat that cannot be read means that the process is gone.
    if (!std::getline(stat, s)) return true;
    // The name may itself hold spaces and parentheses, so the last ")" is the one that closes it:
    // in "42 (a) b) Z 1" the state is the Z two characters after it.
    const size_t p = s.rfind(')');
    if (p == std::string::npos || p + 2 >= s.size()) return false;
    return s[p + 2] == 'Z' || s[p + 2] == 'X';
}

// root as a canonical path, a relative one taken from the folder cwd.
std::string canonicalRoot(const std::string& root, const std::string& cwd) {
    namespace fs = std::filesystem;
    fs::path p(root);
    if (p.is_relative()) {
        // A relative root without a known folder stays unknown (empty) rather than being taken
        // from this process's own folder.
        if (cwd.empty()) return {};
        p = fs::path(cwd) / p;
    }
    std::error_code ec;
    // Resolves links in the part of the path that exists and accepts a rest that does not, so two
    // spellings of one root compare equal as strings even before the folder is made.
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) c = p.lexically_normal();
    std::string out = c.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string stripExe(std::string_view name) {
    std::string folded = foldCase(name);
    // The length test leaves a name that is only ".exe" as it is, so the key of a name that is not
    // empty does not become empty here.
    if (folded.size() > 4 && folded.compare(folded.size() - 4, 4, ".exe") == 0)
        folded.resize(folded.size() - 4);
    return folded;
}

}  // namespace

bool sameExecutableName(std::string_view a, std::string_view b) {
    return !a.empty() && stripExe(a) == stripExe(b);
}

std::vector<ProcessEntry> processSnapshot() {
    std::vector<ProcessEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        // Only the entries of /proc made wholly of digits are processes. The cast matters: isdigit
        // is undefined for a negative char.
        if (!*n || !std::isdigit(static_cast<unsigned char>(*n))) continue;
        bool digits = true;
        for (const char* p = n; *p; ++p)
            digits = digits && std::isdigit(static_cast<unsigned char>(*p));
        if (!digits) continue;
        const std::string dir = std::string("/proc/") + n;
        if (hasEnded(dir)) continue;  // ended but not yet reaped: no longer running
        std::string name = exeNameOf(dir);
        if (name.empty()) continue;  // ended meanwhile, or a kernel thread
        out.push_back({std::atoi(n), std::move(name)});
    }
    ::closedir(d);
    return out;
}

std::vector<ProcessEntry> findProcesses(std::string_view name) {
    std::vector<ProcessEntry> out;
    for (auto& p : processSnapshot())
        if (sameExecutableName(p.exeName, name)) out.push_back(std::move(p));
    return out;
}

std::string machineRootOf(int pid) {
    // This process knows its root from its environment as it is now.
    if (pid == ::getpid()) return ownMachineRoot();
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st;
    // The folder of a process belongs to its effective user; another user's process is answered as
    // unknown.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return {};
    // This is the environment the program was started with; a later setenv in that process does
    // not normally show here.
    std::ifstream in(dir + "/environ", std::ios::binary);
    if (!in) return {};
    // The first entry of a name is the one the process's getenv answers.
    std::string zorvexRoot, xdg, home;
    bool seenRoot = false, seenXdg = false, seenHome = false, any = false;
    auto take = [](const std::string& entry, std::string_view name, bool& seen, std::string& value) {
        // The "=" must follow the name directly, so "HOMEPAGE=x" is not taken for HOME. An entry
        // with an empty value still counts as seen and hides later ones of that name.
        if (seen || entry.size() <= name.size() || entry.compare(0, name.size(), name) != 0 ||
            entry[name.size()] != '=')
            return;
        seen = true;
        value = entry.substr(name.size() + 1);
    };
    for (std::string entry; std::getline(in, entry, '\0');) {
        any = true;
        take(entry, "ZORVEX_ROOT", seenRoot, zorvexRoot);
        take(entry, "XDG_DATA_HOME", seenXdg, xdg);
        take(entry, "HOME", seenHome, home);
    }
    // No environment at all: a process in the middle of starting its
    // program (its environment is not in place yet), whose root is not known.
    if (in.bad() || !any) return {};
    return canonicalRoot(rootChosenBy(zorvexRoot, xdg, home), readLink(dir + "/cwd"));
}

std::string ownMachineRoot() {
    // An unset variable reads as empty, just as machineRootOf leaves it, so both give rootChosenBy
    // the same input.
    auto var = [](const char* name) -> std::string_view {
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    return canonicalRoot(rootChosenBy(var("ZORVEX_ROOT"), var("XDG_DATA_HOME"), var("HOME")), cwd);
}

std::vector<ProcessEntry> findProcessesOfThisRoot(std::string_view name) {
    // An unknown root is an empty string on both sides; without the test for empty below,
    // processes of unknown root would match each other.
    const std::string mine = ownMachineRoot();
    std::vector<ProcessEntry> out;
    for (auto& p : findProcesses(name))
        if (!mine.empty() && machineRootOf(p.pid) == mine) out.push_back(std::move(p));
    return out;
}

std::vector<int> processesHoldingFile(const std::string& path) {
    std::vector<int> out;
    // Files are compared by device and inode, so a holder that opened the file through a link or
    // another path is found too. A process that only maps the file, with its descriptor closed, is
    // not.
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        bool digits = *n != '\0';
        for (const char* p = n; *p; ++p)
            digits = digits && std::isdigit(static_cast<unsigned char>(*p));
        if (!digits) continue;
        const std::string fds = std::string("/proc/") + n + "/fd";
        DIR* f = ::opendir(fds.c_str());
        if (!f) continue;  // gone, or not this user's
        bool holds = false;
        while (dirent* fd = ::readdir(f)) {
            if (fd->d_name[0] == '.') continue;
            struct stat st {};
            // stat follows the descriptor's link to the open file itself; lstat would describe the
            // link in /proc.
            if (::stat((fds + "/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
                st.st_ino == file.st_ino) {
                holds = true;
                break;
            }
        }
        ::closedir(f);
        if (holds) out.push_back(std::atoi(n));
    }
    ::closedir(d);
    return out;
}

std::string currentExecutableName() { return baseName(readLink("/proc/self/exe")); }

// Gives "tune (process 42)", or "process 42" when the name cannot be read; pid 0 stands for no
// process and gives an empty text.
std::string processInWords(uint32_t pid) {
    if (pid == 0) return {};
    const std::string name = nameAsData(exeNameOf("/proc/" + std::to_string(pid)));
    const std::string process = "process " + std::to_string(pid);
    return name.empty() ? process : name + " (" + process + ")";
}

bool parseProcessInWords(std::string_view words, std::string& name, uint32_t& pid) {
    // The pid: the digits of the last "process <pid>", closed by ")" when a
    // name stands before it.
    constexpr std::string_view process = "process ";
    // Read from the end, since the name may itself contain " (process 7)". For "tune (process 42)"
    // the body has 16 characters, the digits begin at 14 and "process " at 6, which leaves the
    // first 4 as the name. name and pid are written only once all checks have passed.
    const bool named = !words.empty() && words.back() == ')';
    const std::string_view body = named ? words.substr(0, words.size() - 1) : words;
    size_t digits = body.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(body[digits - 1]))) --digits;
    const size_t count = body.size() - digits;
    // Ten digits are enough for the largest 32-bit number, and keep the sum below from overflowing
    // its 64 bits.
    if (count == 0 || count > 10 || digits < process.size() ||
        body.substr(digits - process.size(), process.size()) != process)
        return false;
    uint64_t value = 0;
    for (char c : body.substr(digits)) value = value * 10 + uint64_t(c - '0');
    if (value == 0 || value > UINT32_MAX) return false;
    const size_t start = digits - process.size();
    if (!named) {
        if (start != 0) return false;
        name.clear();
    } else {
        constexpr std::string_view open = " (";
        if (start < open.size() + 1 || body.substr(start - open.size(), open.size()) != open)
            return false;
        name = std::string(body.substr(0, start - open.size()));
    }
    pid = static_cast<uint32_t>(value);
    return true;
}

std::string executablePathOf(uint32_t pid) {
    if (pid == 0) return {};
    return readLink("/proc/" + std::to_string(pid) + "/exe");
}

// Makes a name fit to stand in a line of text: broken UTF-8 and characters that would break or
// reorder the line become "?". maxChars counts code points, not bytes, so a cut never splits a
// character.
std::string nameAsData(std::string_view name, size_t maxChars) {
    // The characters as they are shown, each as its UTF-8 (or '?').
    std::vector<std::string_view> chars;
    static constexpr std::string_view kReplaced = "?";
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
    for (size_t i = 0; i < name.size();) {
        const unsigned char b = byte(i);
        size_t length = 0;
        uint32_t code = 0;
        if (b < 0x80)
            length = 1, code = b;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2, code = b & 0x1Fu;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3, code = b & 0x0Fu;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4, code = b & 0x07u;
        // The length is checked first, so that the loop does not read past the end of the name.
        bool valid = length > 0 && i + length <= name.size();
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (byte(i + k) & 0xC0) == 0x80;
            code = (code << 6) | (byte(i + k) & 0x3Fu);
        }
        // Neither a longer form than needed, nor a surrogate, nor beyond
        // the last character.
        if (valid && ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
                      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF))
            valid = false;
        // Only one byte is skipped, so a broken lead byte does not swallow what follows: 0xE2
        // followed by "ab" gives "?ab".
        if (!valid) {
            chars.push_back(kReplaced);
            ++i;
            continue;
        }
        // Control characters, line and paragraph separators, and the marks that change the writing
        // direction.
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 ||
                             code == 0x2029 || code == 0x200E || code == 0x200F ||
                             (code >= 0x202A && code <= 0x202E) ||
                             (code >= 0x2066 && code <= 0x2069) || code == 0x061C;
        chars.push_back(control ? kReplaced : name.substr(i, length));
        i += length;
    }
    std::string out;
    auto append = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) out += chars[k];
    };
    if (chars.size() <= maxChars) {
        append(0, chars.size());
        return out;
    }
    // Below 3 there is no room for a character on each side of the ellipsis, so the name is simply
    // cut.
    if (maxChars < 3) {
        append(0, maxChars);
        return out;
    }
    // The ellipsis counts as one character: with maxChars 8 the head is 3 and the tail 4. The tail
    // gets the odd one.
    const size_t head = (maxChars - 1) / 2, tail = maxChars - 1 - head;
    append(0, head);
    out += "\u2026";
    append(chars.size() - tail, chars.size());
    return out;
}

int startProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& output) {
    if (argv.empty()) return -1;
    const std::vector<std::string> entries = zx::environmentWith(env);
    // These arrays hold bare pointers that own nothing, so argv and entries must outlive the
    // spawn.
    std::vector<char*> args = zx::execArray(argv), envp = zx::execArray(entries);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added: standard error is copied from output only
    // after that has been opened on the file, else it would go to this process's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // A failed start answers -1, whatever the call left in pid.
    if (spawnProgram(&pid, args[0], &fa, 0, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace zx
