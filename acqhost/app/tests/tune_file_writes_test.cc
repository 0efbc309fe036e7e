// The tune files the server writes for its calls (an export, an import's
// save of the instrument's tune into the default tune file first) on a disk
// that refuses them, and with the server killed at each step of a file
// written beside its target: the simulated instrument (acqhost
// --link=device in a machine root and on a bus of its own), the server
// ("Client" link) started for the test's status object with the disk's
// holds (tests/holdopen) and, where it has no room, the full disk
// (velorin/shell/tests/fulldisk) preloaded, and its tune object.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"
#include "held_disk.h"
#include "tune_object.h"

using namespace zx::com;
using namespace acqtest;
namespace fs = std::filesystem;

namespace {

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names in the folder of the files a call leaves beside file (".NAME.*",
// and "..NAME.*", the storage's temporary file beside the call's own).
std::vector<std::string> leftBeside(const std::string& file) {
    const std::string name = fs::path(file).filename().string();
    std::vector<std::string> left;
    for (const std::string& n : namesIn(fs::path(file).parent_path().string()))
        if (n.rfind("." + name + ".", 0) == 0 || n.rfind(".." + name + ".", 0) == 0) left.push_back(n);
    return left;
}

}  // namespace

// The server with its tune object, started again as a test asks.
class TuneFileWrites : public HeldDisk {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HeldDisk::SetUp());
        CMSStrings::GetDefaultStorage(named_);
        defaultTune_ = fs::canonical(zx::mapPath(named_)).string();
    }
    void TearDown() override {
        letGoAll();
        tune_.reset();
        HeldDisk::TearDown();
    }
    // The server (a first time, or after the last one was killed) and its
    // tune object; env: more of its environment (a full disk).
    void start(const std::vector<std::string>& renamesOf, const std::vector<std::string>& syncsOf,
               const std::vector<std::string>& unlinksOf, const std::vector<std::string>& env = {}) {
        tune_.reset();
        status_ = nullptr;
        EnvironmentFor more(env);
        ASSERT_NO_FATAL_FAILURE(startServer({}, renamesOf, syncsOf, unlinksOf));
        ComPtr<IDispatch> tune;
        ASSERT_EQ(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 tune.putVoid()),
                  S_OK);
        tune_ = std::make_unique<TuneObject>(tune);
    }
    // The server killed (SIGKILL), once it has gone.
    void killServer() {
        const std::vector<int> servers = serversOn(serverBus_->address());
        ASSERT_EQ(servers.size(), 1u);
        ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));
    }
    // A cone voltage the instrument holds exactly.
    double cone(double v) const { return representable(CBLCConeDAC, v); }
    void setCone(double v) {
        ASSERT_EQ(tune_->put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(v)}), S_OK)
            << tune_->said();
    }
    void exportTo(const std::string& file) {
        Variant ok;
        ASSERT_EQ(tune_->run(acqhost::kTmExportTuneFile, {text(file)}, &ok), S_OK) << tune_->said();
        ASSERT_TRUE(ok.vt == VT_BOOL && ok.boolVal == VARIANT_TRUE) << file;
    }
    // The cone voltage a tune file holds, as its import gives it.
    double coneIn(const std::string& file) {
        Variant ok;
        EXPECT_EQ(tune_->run(acqhost::kTmImportTuneFile, {text(file), vbool(false)}, &ok), S_OK) << tune_->said();
        EXPECT_TRUE(ok.vt == VT_BOOL && ok.boolVal == VARIANT_TRUE) << file;
        return tune_->cb(CBLCConeDAC);
    }

    std::string named_;        // the default tune file as the server names it
    std::string defaultTune_;  // and as it stands on the disk
    std::unique_ptr<TuneObject> tune_;
};

// Mended: an export the disk refused (no room; a folder that cannot take
// the name of the file written beside the target) answered a bare FALSE,
// and an import asked to save the instrument's tune first, with no room for
// that save, answered TRUE and took the file: the tune the operator asked
// to keep was gone, and nothing said so. Sound behaviour: each fails
// (kTuneFileNotWritten) with words that name the file and give the disk's
// own reason; the target is as it was and nothing of the call stands beside
// it; the import takes nothing, and the instrument keeps its tune (as its
// reads show it) and the default tune file what it held.
TEST_F(TuneFileWrites, AFileTheDiskRefusesFailsTheCallWithTheDisksReasonAndChangesNothing) {
    const std::string full = fs::path(defaultTune_).parent_path().string();  // no room
    const std::string imported = dir_.path() + "/import.tune", fresh = full + "/fresh.tune",
                      existing = full + "/existing.tune", longName = dir_.path() + "/long/" + std::string(235, 'n') + ".tune";
    fs::create_directories(dir_.path() + "/long");
    ASSERT_NO_FATAL_FAILURE(start({}, {}, {},
                                  {"LD_PRELOAD=" + bin("libvelorin_test_fulldisk.so"),
                                   "ZORVEX_TEST_FULL_FOLDER=" + full, "ZORVEX_TEST_FULL_BYTES=0"}));
    const double operatorCone = cone(30), fileCone = cone(45);
    ASSERT_NO_FATAL_FAILURE(setCone(fileCone));
    ASSERT_NO_FATAL_FAILURE(exportTo(imported));
    // Files there before, written by another program.
    fs::copy_file(imported, existing);
    fs::copy_file(imported, longName);
    ASSERT_NO_FATAL_FAILURE(setCone(operatorCone));
    const Snapshot instrument = tune_->snapshot();

    struct Case {
        const char* what;
        DISPID member;
        std::vector<Variant> args;
        std::string target;
        std::string said;
    };
    const Case cases[] = {
        {"an export to a new file, no room", acqhost::kTmExportTuneFile, {text(fresh)}, fresh,
         "The tune parameter file " + fresh + " could not be written: it could not be saved: No space left on device."},
        {"an export over a file, no room", acqhost::kTmExportTuneFile, {text(existing)}, existing,
         "The tune parameter file " + existing +
             " could not be written: it could not be saved: No space left on device."},
        {"an export to a file whose folder cannot take the name written beside it", acqhost::kTmExportTuneFile,
         {text(longName)}, longName,
         "The tune parameter file " + longName + " could not be written: it could not be saved: File name too long."},
        {"an import saving the instrument's tune first, no room for the save", acqhost::kTmImportTuneFile,
         {text(imported), vbool(true)}, defaultTune_,
         "The default tune file " + named_ +
             " could not be written: it could not be saved: No space left on device. The tune parameter file " +
             imported + " was not loaded: the instrument keeps its tune."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool there = fs::exists(c.target);
        const std::string before = zx::test::readFile(c.target);
        Variant ok;
        EXPECT_EQ(tune_->run(c.member, c.args, &ok), acqhost::kTuneFileNotWritten);
        EXPECT_EQ(tune_->said(), c.said);
        EXPECT_EQ(fs::exists(c.target), there);
        EXPECT_EQ(zx::test::readFile(c.target), before) << "the target as it was";
        EXPECT_TRUE(waitFor([&] { return leftBeside(c.target).empty(); }, 30000))
            << ::testing::PrintToString(leftBeside(c.target));
        EXPECT_EQ(tune_->snapshot(), instrument) << "the instrument keeps its tune";
    }
    // The default tune file holds the tune it held (not the operator's).
    ASSERT_EQ(tune_->run(acqhost::kTmRestoreDefaultMethod), S_OK) << tune_->said();
    EXPECT_NE(tune_->cb(CBLCConeDAC), operatorCone);
}

// Mended: a server killed while the file written beside a target waited for
// its sync left "..NAME.<pid>-call<n>.zxtmp.<pid>-<m>.zxtmp" (a whole tune
// file, hidden) for good, and one killed at the put in place left the
// call's file and what the target held until that same target was written
// again. Sound behaviour: the server is killed (SIGKILL) at each step of an
// export over an existing file, the disk holding that step; once a server
// has started again and written one file in that folder, no file of the
// killed call stands, and the target is whole, as an independent reader
// finds it: what it held before the call until the call's file took its
// place, the call's file after. An import saving the instrument's tune
// first, killed while the default tune file's new file waits for its sync:
// the server's next start alone clears the default tune file's folder.
TEST_F(TuneFileWrites, AServerKilledAtEachStepOfAFileWrittenBesideItsTargetLeavesNothingOnceStartedAgain) {
    const std::string folder = fs::canonical(dir_.path()).string() + "/crash";
    fs::create_directories(folder);
    const std::string target = folder + "/out.tune", other = folder + "/other.tune";
    const std::string base = fs::path(defaultTune_).filename().string();
    // The disk's holds, by the part of the path it knows each by.
    const std::vector<std::string> renames = {"/crash/.out.tune.", "/crash/out.tune$"};
    const std::vector<std::string> syncs = {"/crash/..out.tune.", "/crash$", "/.." + base + "."};
    const std::vector<std::string> unlinks = {"-kept"};
    const Hold kBesideNamed{0, true}, kPutInPlace{1, true}, kWrittenSynced{0, "sync-"}, kFolderSynced{1, "sync-"},
        kDefaultSynced{2, "sync-"}, kKeptRemoved{0, "unlink-"};
    ASSERT_NO_FATAL_FAILURE(start(renames, syncs, unlinks));
    const double operatorCone = cone(30), fileCone = cone(45);

    // What a name left beside the target is.
    auto kind = [&](const std::string& n) -> std::string {
        if (n.rfind("..out.tune.", 0) == 0) return "written";
        if (n == ".out.tune.zxlock") return "lock";
        if (n.rfind(".out.tune.", 0) == 0 && n.find("-call") != std::string::npos) return "beside";
        if (n.rfind(".out.tune.", 0) == 0 && n.find("-kept") != std::string::npos) return "kept";
        return n;
    };
    struct Case {
        const char* what;
        std::vector<Hold> armed;      // before the call
        std::function<void()> reach;  // once it is made: until the disk holds it at the step
        std::set<std::string> left;   // what the killed call leaves (a lock file aside)
        bool placed;                  // the call's file took the target's place
        bool answered;                // and the call was answered done
    };
    auto held = [&](Hold h) { return [&, h] { ASSERT_TRUE(waitsForTheDisk(h)); }; };
    const Case cases[] = {
        {"the file written beside waits for its sync", {kWrittenSynced}, held(kWrittenSynced), {"written"}, false,
         false},
        {"the file written beside is being named", {kBesideNamed}, held(kBesideNamed), {"written"}, false, false},
        {"the folder's sync once it is named", {kFolderSynced}, held(kFolderSynced), {"beside"}, false, false},
        {"its put in the target's place", {kPutInPlace}, held(kPutInPlace), {"beside", "kept"}, false, false},
        {"the folder's sync once it is in place", {kPutInPlace},
         [&] {
             ASSERT_TRUE(waitsForTheDisk(kPutInPlace));
             hold(kFolderSynced);
             letGo(kPutInPlace);
             ASSERT_TRUE(waitsForTheDisk(kFolderSynced));
         },
         {"kept"}, true, false},
        {"the call answered, what the target held about to go", {kKeptRemoved}, held(kKeptRemoved), {"kept"}, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(setCone(fileCone));
        ASSERT_NO_FATAL_FAILURE(exportTo(target));
        ASSERT_NO_FATAL_FAILURE(setCone(operatorCone));
        // (What the target held goes once the call answered done has ended.)
        ASSERT_TRUE(waitFor([&] { return namesIn(folder) == std::vector<std::string>{"out.tune"}; }, 30000))
            << ::testing::PrintToString(namesIn(folder));
        for (Hold h : c.armed) hold(h);
        {
            HeldCall call(tune_->get(), acqhost::kTmExportTuneFile, {text(target)});
            c.reach();
            if (HasFatalFailure()) letGoAll();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_NO_FATAL_FAILURE(killServer());
            call.join();
            if (c.answered) {
                EXPECT_EQ(call.hr(), S_OK) << call.said();
                EXPECT_TRUE(call.flag()) << "answered done before what the target held goes";
            } else {
                EXPECT_NE(call.hr(), S_OK) << "never answered done";
            }
        }
        std::set<std::string> left;
        for (const std::string& n : leftBeside(target))
            if (kind(n) != "lock") left.insert(kind(n));
        EXPECT_EQ(left, c.left) << ::testing::PrintToString(leftBeside(target));
        letGoAll();

        ASSERT_NO_FATAL_FAILURE(start(renames, syncs, unlinks));
        ASSERT_NO_FATAL_FAILURE(exportTo(other));  // one write in that folder
        EXPECT_TRUE(
            waitFor([&] { return namesIn(folder) == std::vector<std::string>{"other.tune", "out.tune"}; }, 30000))
            << ::testing::PrintToString(namesIn(folder));
        EXPECT_EQ(streamsOf(target), "Pathmere Zorvex/Data,Pathmere Zorvex/Text");
        EXPECT_EQ(coneIn(target), c.placed ? operatorCone : fileCone);
        fs::remove(other);
    }

    // The import saving first, killed while the default tune file's new
    // file waits for its sync: cleared by the next start, with no write.
    const std::string before = zx::test::readFile(defaultTune_), streams = streamsOf(defaultTune_);
    ASSERT_NO_FATAL_FAILURE(setCone(operatorCone));
    hold(kDefaultSynced);
    {
        HeldCall call(tune_->get(), acqhost::kTmImportTuneFile, {text(target), vbool(true)});
        const bool heldThere = waitsForTheDisk(kDefaultSynced);
        if (!heldThere) letGoAll();
        ASSERT_TRUE(heldThere);
        ASSERT_NO_FATAL_FAILURE(killServer());
        call.join();
        EXPECT_NE(call.hr(), S_OK);
    }
    EXPECT_FALSE(leftBeside(defaultTune_).empty()) << "the killed call left its file";
    letGoAll();
    ASSERT_NO_FATAL_FAILURE(start(renames, syncs, unlinks));
    EXPECT_TRUE(waitFor([&] { return leftBeside(defaultTune_).empty(); }, 60000))
        << ::testing::PrintToString(leftBeside(defaultTune_));
    EXPECT_EQ(zx::test::readFile(defaultTune_), before);
    EXPECT_EQ(streamsOf(defaultTune_), streams);
}
