#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acqhost/engine/FileBeside.h"
#include "acqhost/engine/VelorinMethod.h"
#include "platform/testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// The names in the folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A file written beside its target takes the target's place in one step,
// and the target holds what the call's end says: the new file once the call
// is done (nothing beside it), and once it is not, the old file as it was
// (its bytes and its permissions) or no file where there was none, also
// after the new file took its place. A file that could not take the place
// leaves the target as it was.
TEST(FileBeside, TheTargetIsWhatTheCallsEndSaysAndNothingOfTheCallStandsBesideIt) {
    struct Case {
        const char* what;
        bool existing;  // the target is there before
        bool place;     // the file is put in the target's place
        bool done;      // the call ends done (Keep), else TakeBack
    };
    const Case cases[] = {
        {"a new file, done", false, true, true},
        {"a new file put in place, not done", false, true, false},
        {"a new file not put in place, not done", false, false, false},
        {"over an existing file, done", true, true, true},
        {"over an existing file put in place, not done", true, true, false},
        {"over an existing file not put in place, not done", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zx::test::TempDir dir;
        const std::string target = dir.path() + "/out.tune";
        if (c.existing) {
            std::ofstream(target) << "before";
            ::chmod(target.c_str(), 0640);
        }
        CFileBeside file;
        file.Aim(target);
        EXPECT_EQ(file.Target(), fs::canonical(dir.path()).string() + "/out.tune");
        EXPECT_EQ(fs::path(file.Beside()).parent_path(), fs::path(file.Target()).parent_path());
        std::ofstream(file.Beside()) << "after";
        if (c.place) {
            std::string error;
            ASSERT_TRUE(file.Place(error)) << error;
            EXPECT_EQ(zx::test::readFile(target), "after");
        }
        if (c.done)
            file.Keep();
        else
            file.TakeBack();
        const bool stands = c.existing || (c.done && c.place);
        EXPECT_EQ(namesIn(dir.path()), stands ? std::vector<std::string>{"out.tune"} : std::vector<std::string>{});
        if (c.done) {
            EXPECT_EQ(zx::test::readFile(target), "after");
        }
        if (!c.done && c.existing) {
            EXPECT_EQ(zx::test::readFile(target), "before");
            struct stat st;
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        }
    }
}

// A file that cannot take the target's place (the target is a folder) says
// why, and the call's end leaves the target as it was and nothing beside it.
TEST(FileBeside, AFileThatCannotTakeThePlaceSaysWhyAndLeavesTheTargetAsItWas) {
    zx::test::TempDir dir;
    const std::string target = dir.path() + "/out.tune";
    fs::create_directories(target + "/inside");
    CFileBeside file;
    file.Aim(target);
    std::ofstream(file.Beside()) << "after";
    std::string error;
    EXPECT_FALSE(file.Place(error));
    EXPECT_FALSE(error.empty());
    file.Keep();
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.tune"});
    EXPECT_TRUE(fs::is_directory(target + "/inside"));
}

// A tune call's file written beside a target that cannot take it (the
// target became a folder meanwhile) is tried once, the call then answers
// that it was not written, and its end leaves nothing of it.
TEST(FileBeside, ATuneFileThatCannotTakeItsPlaceIsTriedOnceAndGoes) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string target = dir.path() + "/out.tune";
    CTuneCallFiles files;
    files.writeFile = target;
    files.writeImage = {1, 2, 3, 4};
    files.writeText = true;
    files.Do();
    ASSERT_TRUE(files.writtenBeside) << files.writeError;
    ASSERT_TRUE(files.ToPlace());
    EXPECT_EQ(namesIn(dir.path()).size(), 1u) << "the file written beside";
    fs::create_directories(target + "/inside");
    files.Place();
    EXPECT_FALSE(files.written);
    EXPECT_NE(files.writeError, "");
    EXPECT_FALSE(files.ToPlace()) << "tried once";
    files.Keep();
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.tune"});
}
