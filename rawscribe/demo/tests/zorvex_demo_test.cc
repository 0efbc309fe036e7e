// zorvex-demo run as a real process on a fresh machine root: the files it
// leaves are checked with the sqlite3 command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"

namespace {

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string demo() { return std::string(ZX_BIN_DIR) + "/zorvex-demo 2>&1"; }

TEST(ZorvexDemo, AcquiresAndLeavesMethodAndRawFile) {
    zx::test::TempRoot root;
    std::string out;
    ASSERT_EQ(zx::test::runCommand(demo(), &out), 0) << out;
    const std::string method = zx::installDir() + "/methods/demo.meth",
                      raw = zx::installDir() + "/data/demo.raw";
    EXPECT_TRUE(isFile(method)) << method;
    ASSERT_TRUE(isFile(raw)) << raw;
    EXPECT_NE(out.find("without the instrument server, which is not built yet"), std::string::npos)
        << out;

    // 20 cycles of two full scans and one assembled SIM group.
    std::string count;
    ASSERT_EQ(zx::test::runCommand("sqlite3 -readonly '" + raw +
                                       "' 'SELECT count(*), max(scan_number) FROM scan_index'",
                                   &count),
              0);
    EXPECT_EQ(count, "60|60\n");

    // A second run on the same root finds the installation done and
    // replaces the files.
    ASSERT_EQ(zx::test::runCommand(demo(), &out), 0) << out;
    EXPECT_NE(out.find("default tune file present"), std::string::npos) << out;
    ASSERT_EQ(zx::test::runCommand(
                  "sqlite3 -readonly '" + raw + "' 'SELECT count(*) FROM scan_index'", &count),
              0);
    EXPECT_EQ(count, "60\n");
}

TEST(ZorvexDemo, FailedStepExitsNonZeroWithItsName) {
    zx::test::TempRoot root;
    // The data folder is taken by a file: the raw file cannot be created.
    const std::string data = zx::installDir() + "/data";
    std::filesystem::remove_all(data);
    std::ofstream(data) << "not a folder";
    std::string out;
    EXPECT_NE(zx::test::runCommand(demo(), &out), 0) << out;
    EXPECT_NE(out.find("zorvex-demo: creating the raw file failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("not built yet"), std::string::npos) << out;
}

}  // namespace
