#include "platform/base/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/base/text.h"

namespace zx {
namespace fs = std::filesystem;

namespace {

std::string computeRoot() {
    auto var = [](const char* name) -> std::string_view {
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    // A process that was given its root keeps to the roots it is given:
    // once ZORVEX_ROOT is gone (a test's root that has ended and been
    // removed), it answers the last one given, gone with it, where nothing
    // more is made, rather than the user's own root in the home folder.
    // Never destroyed: threads that outlive main ask for the root.
    static auto* m = new std::mutex;
    static auto* lastGiven = new std::string;
    const std::string_view given = var("ZORVEX_ROOT");
    std::lock_guard lock(*m);
    if (!given.empty()) {
        if (*lastGiven != given) *lastGiven = given;
        return *lastGiven;
    }
    if (!lastGiven->empty()) return *lastGiven;
    return rootChosenBy({}, var("XDG_DATA_HOME"), var("HOME"));
}

void seed(const std::string& root) {
    // Never destroyed: threads that outlive main (the bus loop's) still
    // ask for the root while the process exits.
    static auto* m = new std::mutex;
    static auto* seeded = new std::set<std::string>;
    std::lock_guard lock(*m);
    if (seeded->count(root)) return;
    std::error_code ec;
    for (const char* sub : {"install/methods", "install/methods/templates", "install/cali/methods",
                            "install/cali/report", "install/data", "install/system/programs",
                            "run/pipe"})
        fs::create_directories(fs::path(root) / sub, ec);
    seeded->insert(root);
}

// The entry of dir whose name equals name without regard to case; empty
// when there is none (or name is empty).
std::string findNoCase(const std::string& dir, const std::string& name) {
    if (name.empty()) return {};
    std::string found;
    if (DIR* d = ::opendir(dir.c_str())) {
        const std::string want = foldCase(name);
        while (dirent* e = ::readdir(d)) {
            if (foldCase(e->d_name) == want) {
                found = e->d_name;
                break;
            }
        }
        ::closedir(d);
    }
    return found;
}

// "Name.exe" (any case) -> "Name"; other names -> empty.
std::string withoutExeSuffix(const std::string& name) {
    if (name.size() <= 4 || foldCase(name.substr(name.size() - 4)) != ".exe") return {};
    return name.substr(0, name.size() - 4);
}

}  // namespace

std::string rootChosenBy(std::string_view zorvexRoot, std::string_view xdgDataHome, std::string_view home) {
    if (!zorvexRoot.empty()) return std::string(zorvexRoot);
    if (!xdgDataHome.empty()) return std::string(xdgDataHome) + "/pathmere-zorvex";
    return std::string(home.empty() ? "/tmp" : home) + "/.local/share/pathmere-zorvex";
}

std::string machineRoot() {
    std::string root = computeRoot();
    seed(root);
    return root;
}

std::string installDir() { return machineRoot() + "/install"; }
std::string runDir() { return machineRoot() + "/run"; }

std::string mapPath(std::string_view in) {
    std::string p(in);
    for (char& c : p)
        if (c == '\\') c = '/';
    // Collapse doubled separators that joining "dir\" + "\file" produces.
    std::string q;
    q.reserve(p.size());
    for (char c : p)
        if (!(c == '/' && !q.empty() && q.back() == '/')) q += c;
    if (q.empty()) return q;

    struct stat st;
    if (::stat(q.c_str(), &st) == 0) return q;

    // Resolve component by component.
    std::string out = q[0] == '/' ? "/" : "";
    size_t i = q[0] == '/' ? 1 : 0;
    bool lost = false;  // once a component is missing, the rest is kept as given
    while (i <= q.size()) {
        size_t j = q.find('/', i);
        if (j == std::string::npos) j = q.size();
        std::string comp = q.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        std::string candidate = out + comp;
        if (!lost && ::stat(candidate.c_str(), &st) != 0) {
            std::string dir = out.empty() ? "." : out;
            std::string found = findNoCase(dir, comp);
            // A program named the Windows way ("Velorin.exe") is installed
            // under its bare name ("velorin").
            if (found.empty() && j == q.size()) found = findNoCase(dir, withoutExeSuffix(comp));
            if (!found.empty())
                candidate = out + found;
            else
                lost = true;
        }
        out = candidate;
        if (j < q.size()) out += '/';
    }
    return out;
}

std::string programDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

bool stillNamed(int fd, const std::string& path) {
    struct stat a, b;
    if (::fstat(fd, &a) != 0 || a.st_nlink == 0) return false;
    if (::lstat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace zx
