// A job's put-back against the scripted server link, which refuses every
// change while a host run holds the instrument as the server does: what it
// says when it is made whole, when it is not, when a host run comes while it
// is made, and how its record is read (whole, or not at all).
#include "velorin/autotune/PutBack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"
#include "tunecal/tests/EngineFixture.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/DetectorGain.h"
#include "velorin/link/fake/FakeMSIOHelper.h"

using namespace autotune;

namespace {

size_t Occurrences(const std::string& all, const std::string& text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}
std::string ErrorLog() { return zx::test::readFile(zx::mapPath(zx::installDir() + "/XERROR.LOG")); }
std::string RecordFile() { return zx::mapPath(PendingPutBackPath()); }
std::string CopyFile() { return zx::mapPath(OperatorTuneCopyPath()); }
// The copies of the operator's tune that no job writes, beside the jobs'.
std::string KeptFile(const char* name = "operator.kept.tune") {
    return (std::filesystem::path(CopyFile()).parent_path() / name).string();
}
// What the jobs' copy holds (as a job's start left it; the server's own
// file, opaque here).
const std::string kOperatorsTune = "the operator's tune as the last job found it\n";

// A job's put-back as its end records it: the operator's tune kept in its
// copy, Operate and Nitrogen Gas saved off, the acquisition file name and
// the scanning of two scan events saved.
PutBackRecord JobRecord() {
    PutBackRecord r("job");
    r.SetFlag("tuneKept", true);
    r.SetFlag("modifiedAtStart", true);
    r.SetFlag("operateSaved", true);
    r.SetNumber("operate", 0);
    r.SetNumber("nitrogen", 0);
    r.SetFlag("tunedWritten", false);
    r.SetNumbers("tuned", std::vector<double>(std::size(kTunedMembers), 0));
    r.SetFlag("fileTuned", false);
    r.SetFlag("mastersBack", false);
    r.SetNumbers("masters", {0, 0, 0, 0});
    r.SetFlag("acquisitionFileSet", true);
    r.SetText("tuneRawFile", "C:\\Zorvex\\data\\tune.raw");
    r.SetFlag("scanEventsSaved", true);
    r.SetNumbers("scanning", {1});
    return r;
}

// Replaces the line of name (its "name=" start) with line, or removes it.
std::string WithLine(const std::string& text, const std::string& name, const std::string& line) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string l = text.substr(at, end - at);
        if (l.rfind(name + "=", 0) == 0) {
            if (!line.empty()) out += line + "\n";
        } else {
            out += l + "\n";
        }
        at = end + 1;
    }
    return out;
}

// The operator's instrument in the scripted server: the source on (a job
// left it so) and a host run's mode as asked.
struct Instrument {
    EngineRoot root;
    CFakeMSIOHelper fake;
    ScopedServerLink use{fake};
    Instrument() {
        std::filesystem::create_directories(std::filesystem::path(CopyFile()).parent_path());
        std::ofstream(CopyFile(), std::ios::binary) << kOperatorsTune;
        std::lock_guard lk(fake.lock());
        fake.controlBlocks[0].SetValue(CBOperate, 1);
        fake.controlBlocks[0].SetValue(CBLCNitrogen, 1);
        fake.controlBlocks[0].SetValue(CBLCCalResPress, 1);
    }
    ~Instrument() {
        PendingPutBack::SetStartHook({});
        PendingPutBack::Abandon();
        PendingPutBack::TakeSaid();
        PendingPutBack::ForgetUndone("the test ended");  // nothing left undone for the next test
    }
    void HostRun(bool holds) {
        std::lock_guard lk(fake.lock());
        fake.controlBlocks[0].SetValue(MCBAcquMode, holds ? MSIO_ACQU_ACQUISITION : MSIO_ACQU_TUNE);
    }
    double Value(MSIOCBDataMember m) {
        std::lock_guard lk(fake.lock());
        return fake.controlBlocks[0].GetValue(m);
    }
    // The main window's upkeep until no put-back waits or is made (true),
    // or it still waits after many looks.
    bool LookUntilMade() {
        for (int i = 0; i < 600; ++i) {
            PendingPutBack::Look(now += PendingPutBack::kEveryMs);
            if (!PendingPutBack::Pending()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The calls of op the server took or refused.
    size_t Calls(const std::string& op) { return fake.CountOf(op); }
    uint64_t now = 0;
};

// A job's put-back kept while a host run held the instrument, its record on
// the disk.
PutBack KeepJobsPutBack(Instrument& in) {
    std::string why;
    PutBack back = CAutotuneRun::ReadInstrumentBack(JobRecord(), why);
    EXPECT_TRUE(back) << why;
    in.HostRun(true);
    EXPECT_FALSE(PutBackUnlessHostRunHolds(
        back, [](const std::function<void()>& fn) { fn(); }, JobRecord()));
    EXPECT_TRUE(std::filesystem::exists(RecordFile()));
    in.HostRun(false);
    return back;
}

}  // namespace

// Mended: a record was taken whatever it held (a value missing read as off,
// a number that is none as 0, one too large as infinite), so a damaged one
// put "back" Operate on and said so. A record is read whole or refused,
// naming what is wrong.
TEST(PutBackRecords, AreReadWholeOrRefusedSayingWhy) {
    EngineRoot root;
    const std::string job = JobRecord().Format();
    std::string tunedWritten = WithLine(job, "tunedWritten", "tunedWritten=1");
    PutBackRecord gain("detector gain");
    gain.SetFlag("saved", true);
    gain.SetNumber("lensBias", -4.5);
    gain.SetNumber("detector", 1250);
    gain.SetFlag("tuneKept", true);
    gain.SetFlag("modifiedAtStart", false);
    gain.SetNumber("operate", 1);
    gain.SetNumber("nitrogen", 0);
    const std::string detector = gain.Format();
    struct Case {
        const char* name;
        std::string text;
        const char* why;  // empty: read whole
    };
    const Case cases[] = {
        {"a job's record as written", job, ""},
        {"a detector gain calibration's record as written", detector, ""},
        {"a word for a number", WithLine(job, "operate", "operate=nonsense"), "\"operate\""},
        {"numbers beyond a double and none",
         WithLine(tunedWritten, "tuned", "tuned=1e999 -1e999 nan 0 0 0 0"), "\"tuned\""},
        {"a number of 3000 digits", WithLine(job, "nitrogen", "nitrogen=" + std::string(3000, '1')),
         "\"nitrogen\""},
        {"Operate beyond its limits", WithLine(job, "operate", "operate=2"), "\"operate\""},
        {"a flag neither 0 nor 1", WithLine(job, "tuneKept", "tuneKept=yes"), "\"tuneKept\""},
        {"a field missing", WithLine(job, "operateSaved", ""), "\"operateSaved\" is missing"},
        {"tuned values too few", WithLine(job, "tuned", "tuned=0 0"), "\"tuned\""},
        {"scanning that is neither on nor off", WithLine(job, "scanning", "scanning=1 7"),
         "\"scanning\""},
        {"the detector beyond its limits", WithLine(detector, "detector", "detector=5000"),
         "\"detector\""},
        {"empty", "", "it is empty"},
        {"no kind", WithLine(job, "kind", ""), "it names no kind"},
        {"a kind not known", WithLine(job, "kind", "kind=tomorrow's job"),
         "is none this program knows"},
        {"a name twice", job + "operate=0\n", "it gives \"operate\" twice"},
        {"a line that is no name=value", job + "garbage\n", "line 16 is no \"name=value\""},
        {"longer than a record is", job + std::string(PutBackRecord::kMaxBytes, '#'),
         "longer than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const std::optional<PutBackRecord> record = PutBackRecord::Parse(c.text, &why);
        PutBack back = record ? ReadPutBack(*record, &why) : PutBack();
        if (*c.why == 0) {
            EXPECT_TRUE(back) << why;
            ASSERT_TRUE(record);
            EXPECT_EQ(record->Format(), c.text) << "written back as read";
        } else {
            EXPECT_FALSE(back);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// Mended: a record that could not be read was removed, said only in the
// error log, and the window named the operator's file over the job's
// settings. It is kept; the operator is told that nothing was put back and
// where their tune is; the title says the job's settings may remain until
// the operator opens or saves a tune file, which makes the record needless.
// Mended too: the box sent the operator to open the jobs' copy
// (operator.tune), which the next job's start writes over with the tune the
// instrument then runs, unsaved edits and all, no save asked. The box names
// a copy of it that no job writes (operator.kept.tune), made as the record
// is found unreadable; a start that finds it again keeps the same copy, and
// one that finds that copy holding another tune (the operator's, opened
// and saved) makes another beside it, never writing over it.
TEST(PutBackRecords, ADamagedRecordIsKeptAndTheOperatorToldNothingWasPutBack) {
    Instrument in;
    const std::string damaged = WithLine(JobRecord().Format(), "operate", "operate=nonsense");
    std::filesystem::create_directories(std::filesystem::path(RecordFile()).parent_path());
    std::ofstream(RecordFile(), std::ios::binary) << damaged;
    PendingPutBack::Resume();
    EXPECT_FALSE(PendingPutBack::Pending());
    EXPECT_TRUE(in.LookUntilMade());
    EXPECT_EQ(zx::test::readFile(RecordFile()), damaged) << "kept as it was";
    EXPECT_EQ(in.fake.Calls().size(), 0u) << "nothing written";
    EXPECT_EQ(in.Value(CBOperate), 1);
    const std::string said = PendingPutBack::TakeSaid();
    EXPECT_EQ(said.find("are back on the instrument"), std::string::npos) << said;
    EXPECT_NE(said.find("could not be put back"), std::string::npos) << said;
    EXPECT_NE(said.find("\"operate\""), std::string::npos) << said;
    // Where to open it: the kept copy, which holds what the jobs' copy held.
    EXPECT_NE(said.find("is kept in " + KeptFile() + ", a copy that no job writes. Open it to go on with it."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find(CopyFile()), std::string::npos) << said;
    EXPECT_EQ(zx::test::readFile(KeptFile()), kOperatorsTune);
    EXPECT_TRUE(PendingPutBack::JobSettingsRemain());
    const std::string log = ErrorLog();
    EXPECT_EQ(Occurrences(log, "cannot be read: \"operate\""), 1u) << log;
    EXPECT_EQ(Occurrences(log, "are back on the instrument"), 0u) << log;
    EXPECT_NE(log.find("Nothing of it was put back; the operator's tune of before the job is kept in " + KeptFile() +
                       " (a copy no job writes)."),
              std::string::npos)
        << log;

    // The next start finds it again: the same copy.
    PendingPutBack::Resume();
    EXPECT_NE(PendingPutBack::TakeSaid().find(KeptFile()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(KeptFile("operator.kept-2.tune")));
    // The operator saved another tune into it: it stays, and another is made.
    std::ofstream(KeptFile(), std::ios::binary) << "the operator's own, saved";
    PendingPutBack::Resume();
    EXPECT_NE(PendingPutBack::TakeSaid().find(KeptFile("operator.kept-2.tune")), std::string::npos);
    EXPECT_EQ(zx::test::readFile(KeptFile()), "the operator's own, saved");
    EXPECT_EQ(zx::test::readFile(KeptFile("operator.kept-2.tune")), kOperatorsTune);

    PendingPutBack::ForgetUndone("the operator opened a tune file");
    EXPECT_FALSE(PendingPutBack::JobSettingsRemain());
    EXPECT_FALSE(std::filesystem::exists(RecordFile()));
}

// Mended: "back" was said whenever no server call raised: with the
// operator's tune copy gone, or the server lost while it was made (whose
// record was removed too). It is said only when every step was made;
// otherwise the operator is told what was not put back and where their tune
// is kept, and the record stays for the next start.
TEST(PutBackRecords, APutBackSaysBackOnlyWhenEveryStepWasMade) {
    enum class Trouble { None, CopyGone, ServerLost };
    struct Case {
        const char* name;
        Trouble trouble;
        const char* notBack;  // what the operator is told was not put back
        bool jobSettingsRemain;
    };
    const Case cases[] = {
        {"every step made", Trouble::None, nullptr, false},
        // The server loads the saved tune file then: the operator's
        // unsaved changes are what is lost.
        {"the tune copy gone", Trouble::CopyGone, "the operator's tune could not be put back",
         false},
        {"the server lost at the tune's load", Trouble::ServerLost,
         "the operator's tune, Operate, Nitrogen Gas", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instrument in;
        KeepJobsPutBack(in);
        const size_t backBefore = Occurrences(ErrorLog(), "are back on the instrument");
        if (c.trouble == Trouble::CopyGone) {
            std::filesystem::remove(CopyFile());
            in.fake.importCopyResult = false;
        }
        if (c.trouble == Trouble::ServerLost)
            in.fake.onCall = [&](const CFakeMSIOHelper::Call& call) {
                if (call.op == "ImportTuneCopy") in.fake.FailAll(RPC_E_DISCONNECTED);
            };
        ASSERT_TRUE(in.LookUntilMade());
        in.fake.FailAll(S_OK);
        const std::string said = PendingPutBack::TakeSaid(), log = ErrorLog();
        if (!c.notBack) {
            EXPECT_EQ(said, "") << "made in this session: the title tells";
            EXPECT_EQ(Occurrences(log, "are back on the instrument"), backBefore + 1) << log;
            EXPECT_FALSE(std::filesystem::exists(RecordFile()));
            EXPECT_EQ(in.Value(CBOperate), 0);
            EXPECT_EQ(in.Value(CBLCCalResPress), 0);
        } else {
            EXPECT_EQ(Occurrences(log, "are back on the instrument"), backBefore) << log;
            EXPECT_NE(said.find(c.notBack), std::string::npos) << said;
            // Where the tune is: a copy no job writes, or the copy gone.
            EXPECT_NE(said.find(c.trouble == Trouble::CopyGone ? CopyFile() + ") is missing" : KeptFile()),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find("tries again at its next start"), std::string::npos) << said;
            EXPECT_TRUE(std::filesystem::exists(RecordFile())) << "kept until a put-back is made";
            std::string why;
            EXPECT_TRUE(ReadPutBack(*PutBackRecord::Parse(zx::test::readFile(RecordFile())), &why))
                << why;
        }
        EXPECT_EQ(PendingPutBack::JobSettingsRemain(), c.jobSettingsRemain);
        if (c.trouble == Trouble::CopyGone) {
            // What the server answered for is put back all the same.
            EXPECT_EQ(in.Value(CBOperate), 0);
            EXPECT_EQ(in.Value(CBLCCalResPress), 0);
        }
    }
}

// Mended: the put-back decided from one look and then wrote every step: a
// host run that came meanwhile lost its method (and its run), and the
// window then said nobody held the instrument. The server refuses the
// step; the put-back ends at it, waits again whole with its record, and is
// made once after the run has left.
TEST(PutBackRecords, AHostRunThatComesWhileAPutBackIsMadeKeepsTheInstrumentAndThePutBackFollowsIt) {
    struct Case {
        const char* name;
        bool atOnce;  // the job's end makes it (no run at its look), or the upkeep once a run has
                      // left
    };
    for (const Case c : {Case{"made at the job's end", true}, Case{"made by the upkeep", false}}) {
        SCOPED_TRACE(c.name);
        Instrument in;
        std::atomic<bool> comes{true};
        // The run comes as the put-back's first step goes to the server.
        in.fake.onCall = [&](const CFakeMSIOHelper::Call& call) {
            if (call.op == "ImportTuneCopy" && comes.exchange(false)) in.HostRun(true);
        };
        if (c.atOnce) {
            std::string why;
            const PutBack back = CAutotuneRun::ReadInstrumentBack(JobRecord(), why);
            EXPECT_FALSE(PutBackUnlessHostRunHolds(
                back, [](const std::function<void()>& fn) { fn(); }, JobRecord()));
        } else {
            KeepJobsPutBack(in);
            for (int i = 0; i < 600 && comes; ++i) {
                PendingPutBack::Look(in.now += PendingPutBack::kEveryMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_FALSE(comes);
        }
        // (Made on a thread of its own: it has come back to wait.)
        for (int i = 0; i < 100; ++i) PendingPutBack::Look(in.now += PendingPutBack::kEveryMs);
        EXPECT_TRUE(PendingPutBack::Pending());
        EXPECT_EQ(in.Calls("ImportTuneCopy"), 1u);
        EXPECT_EQ(in.Calls("SetControlBlockValue"), 0u) << "no step after the refused one";
        EXPECT_EQ(in.Value(CBOperate), 1) << "the run's";
        EXPECT_TRUE(std::filesystem::exists(RecordFile()));

        in.HostRun(false);
        ASSERT_TRUE(in.LookUntilMade());
        EXPECT_EQ(in.Calls("ImportTuneCopy"), 2u);
        EXPECT_EQ(in.Value(CBOperate), 0);
        EXPECT_FALSE(std::filesystem::exists(RecordFile()));
        const std::string log = ErrorLog();
        EXPECT_EQ(
            Occurrences(
                log,
                "the host run has ended: the operator's tune and the settings the job changed are "
                "back on the instrument."),
            1u)
            << log;
        EXPECT_EQ(Occurrences(log, "instrument server error"), 0u) << log;
    }
}

// Mended: with the operator's tune copy removed, the box and the error log
// said the tune was kept in the missing file. Sound behaviour: they say the
// copy is missing (or, present, that the server could not load it: no copy
// of it is offered to open), that the changes not saved before the job are
// lost and that the operator's tune file holds the tune as last saved; the
// operator is never sent to a file that is not there. For a put-back made
// after the run, a record the start cannot read, a put-back the program's
// end drops, and (mended too: the start's line said the tune was kept in
// the missing copy) one the start takes up again and makes.
TEST(PutBackRecords, TheBoxAndTheLogSayWhatIsTrueOfATuneCopyThatIsGone) {
    enum class When { MadeAfterTheRun, RecordUnreadable, DroppedAtTheEnd, ResumedAtTheStart };
    struct Case {
        const char* name;
        When when;
        bool copyThere;      // the copy stays (damaged: the server cannot load it)
        const char* copyIs;  // what the texts say of it
    };
    const Case cases[] = {
        {"made after the run, the copy removed", When::MadeAfterTheRun, false, "is missing"},
        {"made after the run, the copy not loaded", When::MadeAfterTheRun, true, "cannot be loaded"},
        {"a record that cannot be read, the copy removed", When::RecordUnreadable, false, "is missing"},
        {"dropped at the program's end, the copy removed", When::DroppedAtTheEnd, false, "is missing"},
        {"taken up again at the start, the copy removed", When::ResumedAtTheStart, false, "is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instrument in;
        std::string tuneFile;
        CMSStrings::GetDefaultStorage(tuneFile);
        tuneFile = zx::mapPath(tuneFile);
        std::filesystem::remove(KeptFile());
        in.fake.importCopyResult = false;
        // (The job's end kept its put-back with the copy there.)
        if (c.when == When::MadeAfterTheRun) KeepJobsPutBack(in);
        const size_t mark = ErrorLog().size();
        if (!c.copyThere) std::filesystem::remove(CopyFile());
        switch (c.when) {
        case When::MadeAfterTheRun:
            ASSERT_TRUE(in.LookUntilMade());
            break;
        case When::RecordUnreadable:
            std::filesystem::create_directories(std::filesystem::path(RecordFile()).parent_path());
            std::ofstream(RecordFile(), std::ios::binary) << "kind=job\n";
            PendingPutBack::Resume();
            break;
        case When::DroppedAtTheEnd:
            in.HostRun(true);
            PendingPutBack::Keep([](const Guard&) {});
            PendingPutBack::Abandon();
            break;
        case When::ResumedAtTheStart:
            std::ofstream(RecordFile(), std::ios::binary) << JobRecord().Format();
            PendingPutBack::Resume();
            ASSERT_TRUE(in.LookUntilMade());
            break;
        }
        const std::string said = PendingPutBack::TakeSaid(), log = ErrorLog().substr(mark);
        const std::string copyIs = "(" + CopyFile() + ") " + c.copyIs;
        EXPECT_NE(log.find("the copy of the operator's tune made before the job " + copyIs +
                           ": the changes not saved before the job are lost; the tune file " + tuneFile +
                           " holds the tune as it was last saved"),
                  std::string::npos)
            << log;
        if (c.when == When::ResumedAtTheStart) {
            EXPECT_NE(log.find("Autotune: the program's last end left a job's put-back undone: it is made once no "
                               "host run holds the instrument; the copy of the operator's tune made before the job " +
                               copyIs),
                      std::string::npos)
                << log;
        }
        if (c.when != When::DroppedAtTheEnd) {
            EXPECT_NE(said.find("The copy of your tune made before the job " + copyIs +
                                ": the changes you had not saved before the job are lost. Your tune file " +
                                tuneFile + " holds your tune as it was last saved."),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("Open it"), std::string::npos) << said;
        }
        for (const std::string& text : {said, log})
            for (const std::string& untrue : {"kept in " + CopyFile(), std::string("Your tune, as it was before the job, is"),
                                              std::string("the operator's tune of before the job is")})
                EXPECT_EQ(text.find(untrue), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(KeptFile())) << "no copy of a tune that cannot be loaded";
    }
}
