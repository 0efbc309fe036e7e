/*
 * Splits a typed path into folder and file name, creates the folder if needed, then tests length
 * and name. The tests run one after another without stopping, so one call can report several
 * problems, and the result is simply whether any message was added. The folder may be created even
 * when a later test fails.
 */
#include "tunecal/FilePath.h"

#include <sys/stat.h>

#include <string_view>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"

namespace {

constexpr size_t kMaxPathLength = 200;
// The characters a file name may not hold, in the order the message lists them.
constexpr std::string_view kInvalidNameChars = "/:*?\"<>|. \r\n";

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool CheckFilePath(const std::string& path, std::string& messages) {
    // Drive, folder, file name and extension.
    size_t start = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        start = 2;
    size_t nameStart = start;
    for (size_t i = start; i < path.size(); ++i)
        if (isSeparator(path[i])) nameStart = i + 1;
    const std::string folder = path.substr(0, nameStart);
    std::string name = path.substr(nameStart);
    // Cuts at the last dot, so "run.1.raw" leaves "run.1", whose remaining dot is refused below.
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);

    messages.clear();

    std::string dir = folder;
    while (dir.size() > 1 && isSeparator(dir.back())) dir.pop_back();
    struct stat st {};
    // A bare file name has no folder part, so local stays empty and the path is refused without
    // calling mkdir.
    const std::string local = dir.empty() ? std::string() : zx::mapPath(dir);
    const bool exists = !local.empty() && ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!exists && (local.empty() || ::mkdir(local.c_str(), 0777) != 0))
        messages += "Failed to create directory: invalid path format.\n";

    // Counted in UTF-16 units, not UTF-8 bytes.
    if (zx::toUtf16(path).size() > kMaxPathLength)
        messages +=
            zx::cformat("File path is too long, exceeding %d characters.\n", int(kMaxPathLength));

    if (name.find_first_of(kInvalidNameChars) != std::string::npos)
        messages += zx::cformat(
            "File has one of the invalid characters.\nSPACE, CARRIAGE RETURN, NEW LINE, %s\n",
            std::string(kInvalidNameChars).c_str());
    else if (name.empty())
        messages += "Invalid file name: empty file name.\n";

    return messages.empty();
}
