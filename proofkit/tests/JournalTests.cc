/*
 * Feeds small handwritten journals to the readers and checks the lines, fields, records and
 * counters that come out. The cases start at the bottom, with how CLogFile cuts bytes into lines
 * and CStringSplitter cuts lines into fields, and move up to the file, settings, verification and
 * redistributables journals built on such text. Tests write bytes into a temporary folder, load
 * them from there and compare the result with a table or with hand-counted entries. No state
 * passes between tests, but some load one journal object twice to see that the second load
 * replaces the first.
 */
#include <gtest/gtest.h>

#include "Fixture.h"
#include "platform/testkit/testkit.h"
#include "proofkit/FileJournal.h"
#include "proofkit/SettingsJournal.h"
#include "proofkit/VerifyJournal.h"

using namespace proofkit;
using proofkit::test::writeJournal;

namespace {

// Sends the bytes through a real file and copies the lines out before the temporary folder goes
// away. The expected result of 1 makes it fit only for input with content, since Read answers 0
// for an empty file.
std::vector<std::string> linesOf(const std::string& bytes) {
    zx::test::TempDir dir;
    CLogFile log;
    EXPECT_EQ(log.Read(writeJournal(dir.path(), "j.log", bytes)), 1);
    std::vector<std::string> out;
    for (int i = 0; i < log.GetLineCount(); ++i) out.push_back(log.GetLine(i));
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

// CR LF, a lone CR and a lone LF each end one line, and an end at the very end of the file adds no
// empty line after it. So "a\n" gives one line, while "\n\n" gives two empty ones.
TEST(LogFile, LineEnds) {
    // The zero-byte case passes its length, 7, because a string built from the bare literal would
    // already stop at the zero and the reader would never meet it.
    const struct {
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n", {"a"}},
        {"a\rb\nc\r\n", {"a", "b", "c"}},
        {"a\r\r\n", {"a", ""}},                      // CR CR LF: one empty line after the text line
        {std::string("a\nb\0c\nd", 7), {"a", "b"}},  // nothing after a zero byte is seen
        {"\n\n", {"", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linesOf(c.bytes), c.lines) << testing::PrintToString(c.bytes);
}

// One CLogFile serves all the reads, so the good read at the end also shows that an earlier
// failure does not stick to the object.
TEST(LogFile, UnreadableFilesFail) {
    zx::test::TempDir dir;
    CLogFile log;
    // An empty file counts as a failed read, just like a missing one, so a caller cannot tell the
    // two apart by the result.
    EXPECT_EQ(log.Read(writeJournal(dir.path(), "empty.log", "")), 0);
    EXPECT_TRUE(log.ReadFailed());
    EXPECT_EQ(log.Read(dir.path() + "/missing.log"), 0);
    EXPECT_TRUE(log.ReadFailed());
    EXPECT_EQ(log.Read(dir.path()), 0) << "a folder";
    // An index outside the lines gives empty text instead of an error. Here nothing is loaded;
    // further down, index 1 is one past the only line.
    EXPECT_EQ(log.GetLine(-1), "");
    EXPECT_EQ(log.Read(writeJournal(dir.path(), "ok.log", "x")), 1);
    EXPECT_FALSE(log.ReadFailed());
    EXPECT_EQ(log.GetLine(1), "");
}

// Two separators in a row enclose an empty field, and a leading one makes the first field empty,
// so columns keep their positions. Only the empty piece after the last separator is dropped, and
// an empty line has no fields at all.
TEST(StringSplitter, Fields) {
    const struct {
        std::string line;
        Lines fields;
    } cases[] = {
        {"a\t\tb", {"a", "", "b"}}, {"a\tb\t", {"a", "b"}},  // no trailing empty field
        {"\tb", {"", "b"}},         {"", {}},
        {" a \t b ", {"a", "b"}},  // fields come back trimmed
    };
    for (const auto& c : cases) {
        CStringSplitter s;
        s.Split(c.line, '\t');
        Lines got;
        for (int i = 0; i < s.GetFieldCount(); ++i) got.push_back(s.GetField(i));
        EXPECT_EQ(got, c.fields) << testing::PrintToString(c.line);
        // Asking for the field just past the last one must give empty text, so callers can read
        // optional columns without checking the count first.
        EXPECT_EQ(s.GetField(s.GetFieldCount()), "");
    }
}

// The helpers differ in how they treat blanks. LineStartsWith compares from the very first
// character, while FirstTabFieldIs trims the field first, so a leading blank defeats the one and
// not the other. Both ignore case.
TEST(JournalBase, LineTests) {
    EXPECT_TRUE(CJournalBase::LineStartsWith("hive\tX", "Hive"));
    EXPECT_FALSE(CJournalBase::LineStartsWith(" Hive", "Hive"));
    EXPECT_FALSE(CJournalBase::LineStartsWith("Hiv", "Hive"));
    // The value is whatever follows the keyword, trimmed at both ends; a line with another keyword
    // gives empty text, the same as a keyword without a value.
    EXPECT_EQ(CJournalBase::ValueAfterKeyword("Hive\tHKEY_LOCAL_MACHINE ", "Hive"),
              "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(CJournalBase::ValueAfterKeyword("Key\tx", "Hive"), "");
    // Fields count from 0 and come back trimmed; an index the line does not reach gives empty
    // text.
    EXPECT_EQ(CJournalBase::GetTabField("  a\tb  ", 1), "b");
    EXPECT_EQ(CJournalBase::GetTabField("no tabs here", 3), "");
    EXPECT_TRUE(CJournalBase::FirstTabFieldIs(" verifiedfile\tx", "VerifiedFile"));
    EXPECT_TRUE(CJournalBase::IsBlankLine(" \t\f"));
}

// The header rule, seen through a journal: the first two lines are skipped
// only when the second begins with five equals signs.
TEST(JournalBase, UnderlinedHeader) {
    // In the first case the title line is itself a valid entry, so the 2 proves that it was
    // skipped and that only b and c remain. In the third case the indented underline does not
    // count as one: nothing is skipped, and the underline becomes an entry of its own between a
    // and b, which makes 3.
    zx::test::TempDir dir;
    const struct {
        std::string text;
        int records;
    } cases[] = {
        {"OnInstalledFile\ta\n=====\nOnInstalledFile\tb\nOnInstalledFile\tc\n", 2},
        {"Title\n=====and more\nOnInstalledFile\tb\n", 1},
        {"OnInstalledFile\ta\n =====\nOnInstalledFile\tb\n", 3},  // a blank before the underline
        {"OnInstalledFile\ta\n", 1},                              // one line is never underlined
    };
    // The same file name is written again for each case, and a fresh journal loads it, so no
    // records carry over.
    for (const auto& c : cases) {
        CFileJournal j;
        j.Load(writeJournal(dir.path(), "f.log", c.text));
        EXPECT_EQ(j.GetRecordCount(), c.records) << c.text;
    }
}

namespace {

struct Counts {
    int32_t attempts, passes;
};

// Only install entries feed these two counters; the uninstall and folder cases below expect both
// to stay 0.
Counts installCounts(const CFileJournal& j) {
    return {j.GetInstallAttempts(), j.GetInstallPasses()};
}

}  // namespace

// Neighbouring lines that name one path merge into a single entry. The first line that settles the
// outcome wins: locked before installed stays "FAIL (locked)" with no pass, while installed before
// locked stays "PASS" with one pass.
TEST(FileJournal, EntriesOfOnePath) {
    zx::test::TempDir dir;
    // The shared tail of every line: path, date, time, size and version, each behind a TAB. With
    // the path the same throughout, each case must collapse into one record.
    const std::string p = "\tC:\\App\\a.dll\t4\\18\\2013\t14:30:25\t1024\t2.1\n";
    // The action numbers expected here are 1 for install, 2 for uninstall, 4 for creating a folder
    // and 0 for a keyword the journal does not know. An unknown keyword still makes a record, with
    // the outcome "UNKNOWN".
    const struct {
        std::string lines;
        int32_t action;
        std::string disposition;
        int32_t installAttempts, installPasses;
    } cases[] = {
        {"OnInstallingFile" + p + "OnInstalledFile" + p, 1, "PASS", 1, 1},
        {"OnInstallingFile" + p, 1, "Action attempted but not completed", 1, 0},
        {"OnInstallingFile" + p + "OnFileLocked" + p + "OnInstalledFile" + p, 1, "FAIL (locked)", 1,
         0},
        {"OnInstallingFile" + p + "OnFileReadOnly" + p, 1, "FAIL (read-only)", 1, 0},
        {"OnInstallingFile" + p + "OnFileError" + p, 1, "FAIL (unspecified reason)", 1, 0},
        {"OnInstallingFile" + p + "OnInstalledFile" + p + "OnFileLocked" + p, 1, "PASS", 1, 1},
        {"OnInstalledFile" + p, 1, "PASS", 0,
         1},  // a completion without attempt: the counts differ
        {"OnUninstallingFile" + p + "OnUninstalledFile" + p, 2, "PASS", 0, 0},
        {"OnCreatingFolder" + p + "OnCreatedFolder" + p, 4, "PASS", 0, 0},
        {"SomethingElse" + p, 0, "UNKNOWN", 0, 0},
        // An installed entry counts one pass, whatever lines follow it, so
        // its counts agree with its PASS.
        {"OnInstallingFile" + p + "OnInstalledFile" + p + "OnFileLocked" + p + "OnFileError" + p, 1,
         "PASS", 1, 1},
        {"OnInstallingFile" + p + "OnInstalledFile" + p + "OnInstalledFile" + p, 1, "PASS", 1, 1},
    };
    for (const auto& c : cases) {
        CFileJournal j;
        j.Load(writeJournal(dir.path(), "f.log", c.lines));
        // Stops the test before record 0 is read below if the lines did not merge or gave no
        // record.
        ASSERT_EQ(j.GetRecordCount(), 1) << c.lines;
        const CFileRecord& r = *j.GetRecord(0);
        EXPECT_EQ(r.GetAction(), c.action) << c.lines;
        EXPECT_EQ(r.GetDisposition(), c.disposition) << c.lines;
        EXPECT_EQ(installCounts(j).attempts, c.installAttempts) << c.lines;
        EXPECT_EQ(installCounts(j).passes, c.installPasses) << c.lines;
    }
}

// Entries end at a blank line or at a change of path, and lines are joined only with their direct
// neighbours. The last A.dll line therefore starts a new entry although the path was seen before,
// and the NewRecord line adds none, which leaves 4.
TEST(FileJournal, DetailsCountersAndGrouping) {
    zx::test::TempDir dir;
    CFileJournal j;
    j.Load(writeJournal(
        dir.path(), "f.log",
        "OnInstallingFile\tC:\\App\\A.dll\n"
        "OnInstalledFile\tc:\\app\\a.DLL\t4\\18\\2013\t14:30\t99\t?\n"  // same path in another case
        "\n"
        "OnInstallingFile\tC:\\App\\A.dll\n"  // a blank line ends the entry
        "OnRemovingFolder\tC:\\Old\n"
        "OnRemovedFolder\tC:\\Old\n"
        "RetainingFile\tC:\\App\\A.dll\n"  // the same path after another one
        "NewRecord\tx\n"));
    ASSERT_EQ(j.GetRecordCount(), 4);
    const CFileRecord& a = *j.GetRecord(0);
    EXPECT_EQ(a.GetFile(), "C:\\App\\A.dll") << "the path as written on the entry's first line";
    // The date was written with backslashes and comes only from the second line of the entry, so
    // this checks both the change to slashes and that later lines fill in details the first one
    // lacked.
    EXPECT_EQ(a.GetDate(), "4/18/2013");
    EXPECT_EQ(a.GetSize(), "99");
    EXPECT_EQ(a.GetVersion(), "NA") << "a version of ? is none";
    EXPECT_EQ(j.GetRecord(1)->GetDisposition(), "Action attempted but not completed");
    // Details that no line of the entry supplied read as "NA", not as empty text.
    EXPECT_EQ(j.GetRecord(1)->GetDate(), "NA");
    EXPECT_EQ(j.GetRecord(2)->GetActionName(), "Remove Folder");
    EXPECT_EQ(j.GetRecord(3)->GetActionName(), "Retain File");
    // Entries 0 and 1 are both install attempts, but only entry 0 has a completion line, hence 2
    // attempts and 1 pass.
    EXPECT_EQ(j.GetInstallAttempts(), 2);
    EXPECT_EQ(j.GetInstallPasses(), 1);
    EXPECT_EQ(j.GetRemoveFolderAttempts(), 1);
    EXPECT_EQ(j.GetRemoveFolderPasses(), 1);
    // A retained file has an attempt line and no completion here, so it counts as an attempt
    // without a pass.
    EXPECT_EQ(j.GetRetainAttempts(), 1);
    EXPECT_EQ(j.GetRetainPasses(), 0);

    // Withdrawing an install entry takes its attempt and pass away.
    j.RemoveRecord(0);
    EXPECT_EQ(j.GetRecordCount(), 3);
    EXPECT_EQ(j.GetInstallAttempts(), 1);
    EXPECT_EQ(j.GetInstallPasses(), 0);
    // After the removal the valid indexes are 0 to 2, so 3 is out of range and must change
    // nothing.
    j.RemoveRecord(3);
    EXPECT_EQ(j.GetRecordCount(), 3);

    // A new load replaces everything; a missing file leaves nothing.
    j.Load(dir.path() + "/missing.log");
    // The counters must go back to 0 together with the records; otherwise the totals of the
    // previous journal would be carried into the next.
    EXPECT_EQ(j.GetRecordCount(), 0);
    EXPECT_EQ(j.GetInstallAttempts(), 0);
    EXPECT_EQ(j.GetRemoveFolderPasses(), 0);
    EXPECT_TRUE(j.ReadFailed());
}

// Paths are compared with backslash and slash taken as equal. Otherwise the completion would
// become a second entry and the attempt would stay open.
TEST(FileJournal, EntriesOfTheBothSeparatorsAreOne) {
    zx::test::TempDir dir;
    CFileJournal j;
    j.Load(writeJournal(dir.path(), "f.log",
                        "OnInstallingFile\tC:\\App\\a.dll\nOnInstalledFile\tC:/App/a.dll\n"));
    ASSERT_EQ(j.GetRecordCount(), 1);
    EXPECT_EQ(j.GetRecord(0)->GetDisposition(), "PASS");
}

// A Hive line or a begin marker opens a new record, and the lines after it fill that record until
// the next opener. Keywords are matched as prefixes without regard to case.
TEST(SettingsJournal, Blocks) {
    zx::test::TempDir dir;
    CSettingsJournal j;
    j.Load(writeJournal(dir.path(), "s.log",
                        "Disposition\tpass\n"  // before the first block: ignored
                        "Hive\tHKEY_LOCAL_MACHINE \n"
                        "DeleteKey\tSOFTWARE\\Old\n"
                        "Disposition\tPassed\n"
                        "HIVE\tHKLM\n"
                        "Keyboard\n"  // "Key" as a prefix
                        "DeleteLabel\tColour\n"
                        "Value\t3\n"
                        "Type\tREG_DWORD\n"
                        "Disposition\tnot merged\n"
                        "Hive\tHKCU\n"
                        "Disposition\tpass\n"
                        "Hive\tHKCU\n"
                        "CreateKey\tSOFTWARE\\New\n"
                        "Disposition\n"
                        "<BEGIN_REG_FILE\tsetup.reg>\n"
                        "REGEDIT4\n"
                        "\n"
                        "  [HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n"
                        "<END_REG_FILE\tMerged>\n"
                        "<BEGIN_REG_FILE\tbroken.reg>\n"
                        "line\n"
                        "Hive\tHKLM\n"
                        "DeleteLabel\tName\n"
                        "Disposition\tsuccess\n"
                        "<BEGIN_REG_FILE>\n"
                        "<END_REG_FILE>\n"));
    // In order: the DeleteKey block, the HIVE block, the bare HKCU block, the CreateKey block,
    // setup.reg, broken.reg, the DeleteLabel block and the marker without a name.
    ASSERT_EQ(j.GetRecordCount(), 8);
    // Both kinds of record share one list, and static_cast does not check which kind it gets, so
    // an index must be used with the helper that matches its block. Each call returns a copy,
    // because the deduced return type drops the reference.
    const auto setting = [&](int i) { return static_cast<const CSettingRecord&>(*j.GetRecord(i)); };
    const auto regFile = [&](int i) {
        return static_cast<const CDotRegfileRecord&>(*j.GetRecord(i));
    };

    EXPECT_EQ(setting(0).GetType(), CRegRecordBase::kDeleteKey);
    EXPECT_EQ(setting(0).GetHive(), "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(setting(0).GetKey(), "SOFTWARE\\Old");
    EXPECT_EQ(setting(0).GetDisposition(), "PASS");

    // DeleteLabel alone would give kDeleteValue, as record 6 shows; the Value and Type lines after
    // it turn this block into kSetValue.
    EXPECT_EQ(setting(1).GetType(), CRegRecordBase::kSetValue)
        << "the last line that sets a type decides";
    // "Keyboard" starts with "Key", so the rest of the word is taken as the key's value.
    EXPECT_EQ(setting(1).GetKey(), "board");
    EXPECT_EQ(setting(1).GetLabel(), "Colour");
    EXPECT_EQ(setting(1).GetValue(), "3");
    EXPECT_EQ(setting(1).GetValueType(), "REG_DWORD");
    EXPECT_EQ(setting(1).GetDisposition(), "FAIL");

    // A block with a hive but no key or label has no type. It still keeps its outcome, yet it
    // belongs to none of the counters below.
    EXPECT_EQ(setting(2).GetType(), CRegRecordBase::kNone);
    EXPECT_EQ(setting(2).GetDisposition(), "PASS");
    EXPECT_EQ(setting(3).GetType(), CRegRecordBase::kCreateKey);
    EXPECT_EQ(setting(3).GetDisposition(), "UNKNOWN");

    EXPECT_EQ(regFile(4).GetRegFile(), "setup.reg");
    EXPECT_EQ(regFile(4).GetDisposition(), "PASS");
    // The content keeps its blank line and its leading spaces, since the text between the markers
    // is file content and not journal syntax. Lines count from 0, so index 3 is past the end.
    ASSERT_EQ(regFile(4).GetLineCount(), 3);
    EXPECT_EQ(regFile(4).GetLine(1), "");
    EXPECT_EQ(regFile(4).GetLine(2), "  [HKEY_LOCAL_MACHINE\\SOFTWARE\\X]");
    EXPECT_EQ(regFile(4).GetLine(3), "");

    // The block has no end marker, so it never gets an outcome. The Hive line that cuts it off
    // opens record 6 and is not added to the content.
    EXPECT_EQ(regFile(5).GetDisposition(), "UNKNOWN") << "a Hive line ends the .reg block";
    EXPECT_EQ(regFile(5).GetLineCount(), 1);
    EXPECT_EQ(setting(6).GetType(), CRegRecordBase::kDeleteValue);
    EXPECT_EQ(setting(6).GetDisposition(), "PASS");
    EXPECT_EQ(regFile(7).GetRegFile(), "<BEGIN_REG_FILE") << "without a TAB the marker is the name";
    EXPECT_EQ(regFile(7).GetDisposition(), "UNKNOWN");

    // The attempts add up to 7 for 8 records: the block of type kNone is left out, and its PASS is
    // missing from the passes too. Of the three .reg blocks only setup.reg has an end marker that
    // says merged.
    const struct {
        int32_t attempts, passes;
    } expected[] = {{3, 1}, {1, 0}, {1, 1}, {1, 0}, {1, 1}};
    // The order must follow the table above, because the loop pairs the two by position.
    const std::pair<int32_t, int32_t> got[] = {
        {j.GetRegFileAttempts(), j.GetRegFilePasses()},
        {j.GetCreateKeyAttempts(), j.GetCreateKeyPasses()},
        {j.GetDeleteKeyAttempts(), j.GetDeleteKeyPasses()},
        {j.GetSetValueAttempts(), j.GetSetValuePasses()},
        {j.GetDeleteValueAttempts(), j.GetDeleteValuePasses()},
    };
    for (size_t k = 0; k < std::size(expected); ++k) {
        EXPECT_EQ(got[k].first, expected[k].attempts) << k;
        EXPECT_EQ(got[k].second, expected[k].passes) << k;
    }
}

// Case and outer blanks are ignored. Words outside the known set, including an empty one, become
// "UNKNOWN" instead of counting as a failure.
TEST(SettingsJournal, DispositionWords) {
    const struct {
        const char* word;
        const char* normalised;
    } cases[] = {{"pass", "PASS"},       {" Merged ", "PASS"}, {"SUCCESS", "PASS"},
                 {"passed", "PASS"},     {"fail", "FAIL"},     {"FAILED", "FAIL"},
                 {"not merged", "FAIL"}, {"", "UNKNOWN"},      {"maybe", "UNKNOWN"}};
    for (const auto& c : cases) EXPECT_EQ(NormalizeDisposition(c.word), c.normalised) << c.word;
}

// A blank line does not end an entry here, unlike in the file journal: the second Disposition
// after it still belongs to a.dll and replaces the "fail".
TEST(VerifyJournal, EntriesAndLookup) {
    zx::test::TempDir dir;
    CVerifyJournal j;
    j.Load(writeJournal(dir.path(), "v.log",
                        "Disposition\tpass\n"  // before the first entry: ignored
                        "VerifiedFile\tC:\\App\\a.dll\n"
                        "Disposition\tfail\n"
                        "\n"
                        "Disposition\tPASSED\n"  // the last one decides
                        "VerifiedFile\tC:\\App\\dup.dll\n"
                        "Disposition\tRETAINEDDUPLICATE\n"
                        "VerifiedFile\n"
                        "VerifiedFile\tC:\\App\\b.dll\n"
                        "VerifiedFile\tC:\\App\\c.dll\n"
                        "Disposition\tbogus\n"));
    // The entries are a, dup, one without a path, b and c. A VerifiedFile line without a value
    // still makes a record.
    ASSERT_EQ(j.GetRecordCount(), 5);
    EXPECT_EQ(j.GetRecord(0)->GetDisposition(), "PASS");
    EXPECT_EQ(j.GetRecord(1)->GetDisposition(), "RETAIN_DUPLICATE");
    EXPECT_EQ(j.GetRecord(2)->GetFile(), "");
    EXPECT_EQ(j.GetRecord(2)->GetDisposition(), "UNKNOWN");
    EXPECT_EQ(j.GetRecord(4)->GetDisposition(), "UNKNOWN");
    // Attempts: a, the empty entry, b, c (the retained duplicate counts neither way).
    EXPECT_EQ(j.GetAttempts(), 4);
    EXPECT_EQ(j.GetPasses(), 1);

    ASSERT_NE(j.FindRecord("c:/app/A.DLL"), nullptr) << "without case, either separator";
    EXPECT_EQ(j.FindRecord("C:\\App\\zzz.dll"), nullptr);

    // Marking works with the same loose comparison as the lookup, and a path the journal does not
    // hold is ignored.
    j.MarkMatched("C:\\APP\\A.DLL");
    j.MarkMatched("C:\\nowhere");
    Lines left;
    // GetFirstUnmatched must come first, since it places the cursor that GetNextUnmatched moves
    // on; null ends the walk.
    for (CVerifyRecord* v = j.GetFirstUnmatched(); v; v = j.GetNextUnmatched())
        left.push_back(v->GetFile());
    // Of the five paths only a.dll was taken out. The retained duplicate and the entry with the
    // empty path are still there, so neither is dropped from the map on its own.
    EXPECT_EQ(left.size(), 4u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "C:\\App\\a.dll"), 0);
}

// "merged" is a pass for a setting but unknown for a verified file, so the two functions that
// normalise outcomes cannot stand in for each other.
TEST(VerifyJournal, OutcomeWords) {
    const struct {
        const char* word;
        const char* normalised;
    } cases[] = {{"Success", "PASS"},
                 {"failed", "FAIL"},
                 {"RetainDuplicate", "RETAIN_DUPLICATE"},
                 {"merged", "UNKNOWN"},
                 {"", "UNKNOWN"}};
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeVerifyDisposition(c.word), c.normalised) << c.word;
}

// Lines are cut at TABs without trimming, blank lines are skipped, and fields after the third are
// ignored. A line with only a name is an entry with outcome 0.
TEST(RedistributablesJournal, Lines) {
    zx::test::TempDir dir;
    CRedistributablesJournal j;
    j.Load(writeJournal(dir.path(), "r.log",
                        "Runtime \t 1.2\t0\r\n"
                        "\n"
                        "Framework\t\t 1\n"
                        "Tool\t3.0\tnot a number\n"
                        "Lonely\n"
                        "Big\t1\t99999999999\textra\n"));
    ASSERT_EQ(j.GetEntryCount(), 5);
    EXPECT_EQ(j.GetEntry(0).name, "Runtime ") << "names stay untrimmed";
    EXPECT_EQ(j.GetEntry(0).version, " 1.2");
    EXPECT_EQ(j.GetEntry(0).outcome, 0);
    // The empty middle field keeps its place; if it were dropped, the outcome would slide into the
    // version column.
    EXPECT_EQ(j.GetEntry(1).version, "");
    EXPECT_EQ(j.GetEntry(1).outcome, 1);
    EXPECT_EQ(j.GetEntry(2).outcome, 0) << "text that is no number reads as success";
    EXPECT_EQ(j.GetEntry(3).outcome, 0);
    EXPECT_NE(j.GetEntry(4).outcome, 0) << "a number past 32 bits still fails";
    // Framework with 1 and Big with its oversized number are the two failures; the unreadable and
    // the absent number count as passed.
    EXPECT_EQ(j.GetFailureCount(), 2);

    // The second load starts the failure count again at 0 instead of adding to the 2 from before.
    j.Load(writeJournal(dir.path(), "r2.log", "Only\t1\t0\n"));
    EXPECT_EQ(j.GetEntryCount(), 1);
    EXPECT_EQ(j.GetFailureCount(), 0);
    j.Load(dir.path() + "/missing");
    EXPECT_EQ(j.GetEntryCount(), 0);
}
