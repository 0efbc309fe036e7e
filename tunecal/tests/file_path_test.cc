/*
 * Checks CheckFilePath against real temporary folders: which paths it accepts, the exact text it
 * reports for the others, and that it creates one missing folder level but not two.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/testkit/testkit.h"
#include "tunecal/FilePath.h"

namespace {

// A path that doesn't exist and one that is a plain file both give false.
bool isDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* kFolderFails = "Failed to create directory: invalid path format.\n";
const char* kTooLong = "File path is too long, exceeding 200 characters.\n";
const char* kInvalid =
    "File has one of the invalid characters.\nSPACE, CARRIAGE RETURN, NEW LINE, /:*?\"<>|. \r\n\n";
const char* kEmpty = "Invalid file name: empty file name.\n";

}  // namespace

TEST(CheckFilePath, MessagesByCase) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string d = dir.path();
    // A path of exactly n characters in the existing folder.
    auto ofLength = [&](size_t n) {
        // The filler takes what the folder, slash and extension leave: with a 20-character folder,
        // n = 200 gives 200 - 21 - 4 = 175 letters. A smaller n than those parts need would wrap
        // the unsigned subtraction.
        std::string p = d + "/";
        const std::string ext = ".raw";
        return p + std::string(n - p.size() - ext.size(), 'a') + ext;
    };
    struct Case {
        std::string path;
        // Empty means the path must be accepted; the expected return value is derived from this.
        std::string messages;
    } cases[] = {
        {d + "/run1.raw", ""},
        {ofLength(200), ""},
        {ofLength(201), kTooLong},
        {d + "/run.1.raw", kInvalid},  // a dot before the extension
        {d + "/run 1.raw", kInvalid},
        {d + "/run*.raw", kInvalid},
        {d + "/run1.a b", ""},  // the extension is not tested
        {d + "/.raw", kEmpty},
        {d + "/", kEmpty},
        {d + "/missing/deeper/run.raw", kFolderFails},
        {"run.raw", kFolderFails},
        {d + "/missing/deeper/" + std::string(200, 'x') + ".raw",
         std::string(kFolderFails) + kTooLong},
    };
    for (const Case& c : cases) {
        // Stale text proves that the call replaces the string, even on success, instead of
        // appending.
        std::string messages = "left over";
        EXPECT_EQ(CheckFilePath(c.path, messages), c.messages.empty()) << c.path;
        EXPECT_EQ(messages, c.messages) << c.path;
    }
    // A refused path must not leave its first missing level behind.
    EXPECT_FALSE(isDir(d + "/missing"));
}

TEST(CheckFilePath, CreatesTheLastMissingFolderLevel) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::string messages;
    EXPECT_TRUE(CheckFilePath(dir.path() + "/new/run.raw", messages)) << messages;
    EXPECT_TRUE(isDir(dir.path() + "/new"));
    // Paths built the Windows way are accepted.
    EXPECT_TRUE(CheckFilePath(dir.path() + "\\other\\run.raw", messages)) << messages;
    // Found under a forward slash, so the backslashes acted as separators.
    EXPECT_TRUE(isDir(dir.path() + "/other"));
}
