// The sequence object over real sequence files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hostbridge/Objects.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;
using namespace hostbridge;

namespace {

// The objects are created with a pointer to this lock, so it sits at namespace scope, where it
// outlives every object the tests make.
zx::com::ModuleLock gLock;

ComPtr<IXSequence> makeSequence() {
    ComPtr<IXSequence> p;
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(zx::com::createObject<CXSequence>(nullptr, &gLock, IXSequence::iid, p.putVoid()), S_OK);
    return p;
}

using TextGet = HRESULT (IXSequence::*)(BSTR*);
using TextPut = HRESULT (IXSequence::*)(BSTR);
using NumGet = HRESULT (IXSequence::*)(LONG*);
using NumPut = HRESULT (IXSequence::*)(LONG);
using RealGet = HRESULT (IXSequence::*)(double*);
using RealPut = HRESULT (IXSequence::*)(double);

// Pointers to members let one loop write and read every text column; the name both labels failures
// and goes into the test text.
struct TextProp {
    const char* name;
    TextGet get;
    TextPut put;
};
// The round trip below covers exactly the columns listed here, so a new text column of the row
// needs a line in this table to be tested.
const TextProp kRowTexts[] = {
    {"CalLevel", &IXSequence::get_CalLevel, &IXSequence::put_CalLevel},
    {"SampleName", &IXSequence::get_SampleName, &IXSequence::put_SampleName},
    {"SampleID", &IXSequence::get_SampleID, &IXSequence::put_SampleID},
    {"Comment", &IXSequence::get_Comment, &IXSequence::put_Comment},
    {"InstMethodFile", &IXSequence::get_InstMethodFile, &IXSequence::put_InstMethodFile},
    {"ProcMethodFile", &IXSequence::get_ProcMethodFile, &IXSequence::put_ProcMethodFile},
    {"RawFile", &IXSequence::get_RawFile, &IXSequence::put_RawFile},
    {"Path", &IXSequence::get_Path, &IXSequence::put_Path},
    {"CalibrationFile", &IXSequence::get_CalibrationFile, &IXSequence::put_CalibrationFile},
    {"Vial", &IXSequence::get_Vial, &IXSequence::put_Vial},
    {"Barcode", &IXSequence::get_Barcode, &IXSequence::put_Barcode},
};
struct NumProp {
    const char* name;
    NumGet get;
    NumPut put;
    LONG top;  // the largest value the row keeps
};
// The test writes top - r for row r, so three rows store 3, 2 and 1 as BarcodeStatus. More rows
// would push the small ranges below zero, where SampleType, for one, is refused. Row starts at -5
// to show that negative numbers are kept.
const NumProp kRowNumbers[] = {
    {"Revision", &IXSequence::get_Revision, &IXSequence::put_Revision, 0x7FFFFFFF},
    {"Row", &IXSequence::get_Row, &IXSequence::put_Row, -5},
    {"SampleType", &IXSequence::get_SampleType, &IXSequence::put_SampleType, 8},
    {"BarcodeStatus", &IXSequence::get_BarcodeStatus, &IXSequence::put_BarcodeStatus, 3},
};
struct RealProp {
    const char* name;
    RealGet get;
    RealPut put;
};
const RealProp kRowReals[] = {
    {"InjectionVolume", &IXSequence::get_InjectionVolume, &IXSequence::put_InjectionVolume},
    {"SampleWeight", &IXSequence::get_SampleWeight, &IXSequence::put_SampleWeight},
    {"SampleVolume", &IXSequence::get_SampleVolume, &IXSequence::put_SampleVolume},
    {"ISTDAmount", &IXSequence::get_ISTDAmount, &IXSequence::put_ISTDAmount},
    {"DilutionFactor", &IXSequence::get_DilutionFactor, &IXSequence::put_DilutionFactor},
};

// A distinct text per row, field and index (with characters beyond ASCII).
std::string textFor(int row, const std::string& field, int index = 0) {
    // For example, row 1, field "user", index 2 gives "user r1 i2 µ€", so a text stored under the
    // wrong row, field or index cannot compare equal. Row -1 stands for labels, which belong to
    // the whole sequence.
    return field + " r" + std::to_string(row) + " i" + std::to_string(index) + " µ€";
}

std::string get(IXSequence* s, TextGet g) {
    // A fresh Bstr is used for each call because the text getters refuse an out-parameter that
    // already holds a string.
    Bstr b;
    EXPECT_EQ((s->*g)(b.put()), S_OK);
    return b.utf8();
}

// The order of the members matters: path is built from dir, and since members are destroyed in
// reverse, the sequence is released before the directory object goes away.
class Sequence : public ::testing::Test {
protected:
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::u16string path = zx::toUtf16(dir.path() + "/a.seq");
    ComPtr<IXSequence> s = makeSequence();
};

TEST_F(Sequence, EveryColumnAndLimitRoundTrips) {
    constexpr int kRows = 3;
    ASSERT_EQ(s->Create2(path.data()), S_OK);
    // BracketType 4 and ProcessingMode 1 are the largest values accepted; the range test below
    // shows 5 and 2 refused.
    ASSERT_EQ(s->put_BracketType(4), S_OK);
    ASSERT_EQ(s->put_ColumnConfig(-77), S_OK);
    ASSERT_EQ(s->put_ProcessingMode(1), S_OK);
    ASSERT_EQ(s->put_TrayConfiguration(Bstr("tray 96").get()), S_OK);
    // Widths rise while positions fall, so swapped fields or shifted columns show up: column 3
    // holds width 103 and position 17. The valid indexes are 0 to 20.
    for (short c = 0; c <= 20; ++c) {
        ASSERT_EQ(s->put_ColumnWidth(c, static_cast<short>(100 + c)), S_OK);
        ASSERT_EQ(s->put_TypeToColumnPosition(c, static_cast<short>(20 - c)), S_OK);
    }
    for (LONG i = 0; i < 5; ++i) ASSERT_EQ(s->put_UserLabel(i, Bstr(textFor(-1, "label", i)).get()), S_OK);
    for (LONG i = 0; i < 15; ++i) ASSERT_EQ(s->put_ExtraLabel(i, Bstr(textFor(-1, "extra label", i)).get()), S_OK);
    // Rows must exist before one can be selected, so the count is set first.
    ASSERT_EQ(s->put_NumSeqRows(kRows), S_OK);
    for (int r = 0; r < kRows; ++r) {
        // The row properties have no row argument; they act on the selected row, so the selection
        // has to come before each group of puts and gets.
        ASSERT_EQ(s->put_CurrentSeqRow(r), S_OK);
        for (const TextProp& p : kRowTexts) ASSERT_EQ((s.get()->*p.put)(Bstr(textFor(r, p.name)).get()), S_OK);
        for (const NumProp& p : kRowNumbers) ASSERT_EQ((s.get()->*p.put)(p.top - r), S_OK) << p.name;
        // Adding 0.125 is exact in binary, so the values can be compared with plain equality after
        // the round trip.
        for (const RealProp& p : kRowReals) ASSERT_EQ((s.get()->*p.put)(r + 0.125), S_OK);
        for (LONG i = 0; i < 5; ++i) ASSERT_EQ(s->put_UserText(i, Bstr(textFor(r, "user", i)).get()), S_OK);
        for (LONG i = 0; i < 15; ++i) ASSERT_EQ(s->put_ExtraText(i, Bstr(textFor(r, "extra", i)).get()), S_OK);
    }
    ASSERT_EQ(s->Save(), S_OK);
    // Closing first makes sure that the values checked below come from the file and not from the
    // object's memory.
    ASSERT_EQ(s->Close(), S_OK);

    // The second argument 1 opens the file read-only. Selecting a row is still allowed then, which
    // the reading loop relies on.
    ASSERT_EQ(s->Open2(path.data(), 1), S_OK);
    LONG v = 0;
    EXPECT_EQ(s->get_IsNewFile(&v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(s->get_BracketType(&v), S_OK);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(s->get_ColumnConfig(&v), S_OK);
    EXPECT_EQ(v, -77);
    EXPECT_EQ(s->get_ProcessingMode(&v), S_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(get(s.get(), &IXSequence::get_TrayConfiguration), "tray 96");
    for (short c = 0; c <= 20; ++c) {
        short w = 0, pos = 0;
        EXPECT_EQ(s->get_ColumnWidth(c, &w), S_OK);
        EXPECT_EQ(s->get_TypeToColumnPosition(c, &pos), S_OK);
        EXPECT_EQ(w, 100 + c);
        EXPECT_EQ(pos, 20 - c);
    }
    for (LONG i = 0; i < 5; ++i) {
        Bstr b;
        EXPECT_EQ(s->get_UserLabel(i, b.put()), S_OK);
        EXPECT_EQ(b.utf8(), textFor(-1, "label", i));
    }
    for (LONG i = 0; i < 15; ++i) {
        Bstr b;
        EXPECT_EQ(s->get_ExtraLabel(i, b.put()), S_OK);
        EXPECT_EQ(b.utf8(), textFor(-1, "extra label", i));
    }
    EXPECT_EQ(s->get_NumSeqRows(&v), S_OK);
    // A wrong count ends the test here, as the loop would otherwise go on to select rows that do
    // not exist.
    ASSERT_EQ(v, kRows);
    for (int r = 0; r < kRows; ++r) {
        ASSERT_EQ(s->put_CurrentSeqRow(r), S_OK);
        for (const TextProp& p : kRowTexts) EXPECT_EQ(get(s.get(), p.get), textFor(r, p.name)) << p.name;
        for (const NumProp& p : kRowNumbers) {
            EXPECT_EQ((s.get()->*p.get)(&v), S_OK);
            EXPECT_EQ(v, p.top - r) << p.name;
        }
        for (const RealProp& p : kRowReals) {
            double d = 0;
            EXPECT_EQ((s.get()->*p.get)(&d), S_OK);
            EXPECT_EQ(d, r + 0.125) << p.name;
        }
        for (LONG i = 0; i < 5; ++i) {
            Bstr b;
            EXPECT_EQ(s->get_UserText(i, b.put()), S_OK);
            EXPECT_EQ(b.utf8(), textFor(r, "user", i));
        }
        for (LONG i = 0; i < 15; ++i) {
            Bstr b;
            EXPECT_EQ(s->get_ExtraText(i, b.put()), S_OK);
            EXPECT_EQ(b.utf8(), textFor(r, "extra", i));
        }
    }
    Bstr creator;
    EXPECT_EQ(s->GetCreatorID(creator.put()), S_OK);
    // The creator depends on the machine that runs the test, so only its presence is checked.
    EXPECT_FALSE(creator.utf8().empty());
    DATE created = 0;
    EXPECT_EQ(s->GetCreationDate(&created), S_OK);
    // A DATE counts days from 30 December 1899, and 40000 falls in July 2009. The bound catches a
    // zero date or one counted from another epoch.
    EXPECT_GT(created, 40000.0);  // after 2009
}

TEST_F(Sequence, OpenCreateSaveStates) {
    std::u16string missing = zx::toUtf16(dir.path() + "/none.seq");
    std::u16string empty;
    LONG v = 0;
    // A failed open leaves the object without a sequence, so the property call that follows gives
    // the same error.
    EXPECT_EQ(s->Open2(missing.data(), 0), HB_E_NO_SEQUENCE);
    EXPECT_EQ(s->get_IsNewFile(&v), HB_E_NO_SEQUENCE);
    // A null name and an empty name are told apart: the first is a pointer error, the second an
    // invalid argument.
    EXPECT_EQ(s->Open2(nullptr, 0), E_POINTER);
    EXPECT_EQ(s->Create2(empty.data()), E_INVALIDARG);
    EXPECT_EQ(s->get_MaxUserFields(&v), HB_E_NO_SEQUENCE);
    EXPECT_EQ(s->Close(), HB_E_NO_SEQUENCE);

    ASSERT_EQ(s->Create2(path.data()), S_OK);
    EXPECT_EQ(s->get_IsNewFile(&v), S_OK);
    EXPECT_NE(v, 0);
    // The field limits are constants, 5 and 15, yet they are answered only while a sequence is
    // present, as the failed call above shows.
    EXPECT_EQ(s->get_MaxUserFields(&v), S_OK);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(s->get_MaxExtraFields(&v), S_OK);
    EXPECT_EQ(v, 15);
    ASSERT_EQ(s->Save(), S_OK);
    // The save has just put the file on disk, so creating it again is refused. The attempt also
    // drops the sequence the object held, which the next check shows.
    EXPECT_EQ(s->Create2(path.data()), HB_E_SEQUENCE_EXISTS);
    EXPECT_EQ(s->get_IsNewFile(&v), HB_E_NO_SEQUENCE);

    ASSERT_EQ(s->Open2(path.data(), 1), S_OK);
    EXPECT_EQ(s->get_CurrentSeqRow(&v), S_OK);
    // Opening selects no row, and -1 reports that.
    EXPECT_EQ(v, -1);
    EXPECT_EQ(s->Save(), HB_E_SEQUENCE_READ_ONLY);
    // Read-only applies to the open sequence and not just to its file: saving under another name
    // is refused as well.
    EXPECT_EQ(s->SaveAs(Bstr("x.seq").get()), HB_E_SEQUENCE_READ_ONLY);
    std::u16string second = zx::toUtf16(dir.path() + "/b.seq");
    ASSERT_EQ(s->Create2(second.data()), S_OK);  // clears the read-only flag
    EXPECT_EQ(s->Save(), S_OK);

    // A sequence made without a name cannot be saved until it has one.
    ASSERT_EQ(s->CreateNew(), S_OK);
    EXPECT_EQ(s->Save(), E_FAIL);
    std::u16string third = zx::toUtf16(dir.path() + "/c.seq");
    // Saving under a name gives the unnamed sequence its file, and opening that file proves it was
    // written.
    EXPECT_EQ(s->SaveAs(third.data()), S_OK);
    EXPECT_EQ(s->Open2(third.data(), 0), S_OK);

    // A file that is not a sequence neither opens nor is written over.
    std::string other = dir.path() + "/notes.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the open below.
    std::ofstream(other) << "not a sequence";
    std::u16string other16 = zx::toUtf16(other);
    EXPECT_EQ(s->Open2(other16.data(), 0), HB_E_NO_SEQUENCE);
    // The failed open left nothing to save, so a new sequence is needed before SaveAs can be tried
    // on the foreign file.
    ASSERT_EQ(s->CreateNew(), S_OK);
    EXPECT_EQ(s->SaveAs(other16.data()), E_FAIL);
    std::ifstream in(other);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The error code alone would not show that the file was left alone, so its content is compared
    // too.
    EXPECT_EQ(kept, "not a sequence");
}

// Counts and indexes read from a file are bounded: a damaged file does not
// open.
TEST_F(Sequence, DamagedFileIsRefused) {
    ASSERT_EQ(s->Create2(path.data()), S_OK);
    ASSERT_EQ(s->put_NumSeqRows(2), S_OK);
    ASSERT_EQ(s->Save(), S_OK);
    ASSERT_EQ(s->Close(), S_OK);
    // Each statement breaks one rule of a valid file: a row index far beyond the two rows, a text
    // index of 5, and column 21 where the last one is 20.
    const char* damage[] = {
        "UPDATE seq_row SET idx = 99999 WHERE idx = 1",
        "INSERT INTO seq_text(row, kind, idx, text) VALUES (0, 0, 5, 'x')",
        "INSERT INTO seq_column(idx, width, position) VALUES (21, 1, 1)",
    };
    std::string file = zx::toUtf8(path);
    for (const char* sql : damage) {
        std::string copy = file + ".damaged";
        // Every statement works on a new copy, so each refusal has a single cause and the original
        // stays whole for the final check.
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        sqlite3* db = nullptr;
        // The file is changed through SQLite directly, because the object's own setters would
        // refuse such indexes.
        ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        // The connection is closed before the object opens the copy, so a lock or open handle
        // cannot be the reason for the refusal.
        sqlite3_close(db);
        std::u16string copy16 = zx::toUtf16(copy);
        EXPECT_EQ(s->Open2(copy16.data(), 1), HB_E_NO_SEQUENCE) << sql;
    }
    // The undamaged original still opens, which ties the refusals above to the damage and shows
    // that the object remains usable after them.
    EXPECT_EQ(s->Open2(path.data(), 1), S_OK);
}

// Begins a save of the sequence file as a save does it (one transaction
// that replaces the rows), with so small a page cache that changed pages
// reach the file before the commit; says so in the marker file and waits to
// be killed.
ZX_CHILD_MAIN(sequence_save_killed) {
    sqlite3* db = nullptr;
    // The first argument is the sequence file, the second the marker. Each failing step returns
    // its own code, 2 to 4, so the parent can tell an early exit from the kill.
    if (sqlite3_open_v2(args.at(0).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
    if (sqlite3_exec(db,
                     "PRAGMA synchronous = FULL; PRAGMA cache_size = 10; BEGIN IMMEDIATE; DELETE FROM seq_row; "
                     "DELETE FROM seq_text",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return 3;
    // 500 rows with 1000 bytes of filler each come to about half a megabyte, far more than ten
    // cached pages hold, so SQLite has to write changed pages out while the transaction is still
    // open.
    const std::string filler(1000, 'u');
    for (int k = 0; k < 500; ++k) {
        std::string sql = "INSERT INTO seq_row(idx, sample_name, comment) VALUES (" + std::to_string(k) +
                          ", 'uncommitted', '" + filler + "')";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
    }
    // The marker is written only after the last insert, so when the parent sees it the file is
    // already in its half-saved state.
    std::ofstream(args.at(1)) << "saving";
    // A handled signal would end a single pause, hence the loop. The connection stays open with no
    // commit or rollback, so the journal is left behind when the process dies.
    for (;;) ::pause();
}

// A sequence whose save was killed half-way (the file holding some of the
// new pages, its rollback journal beside it) opens read-only with the last
// committed sequence, and the read-only open leaves the file and the
// journal as they are; a read-write open then rolls the file back.
TEST_F(Sequence, ReadOnlyOpenAfterAKilledSaveReadsTheLastCommittedSequence) {
    ASSERT_EQ(s->Create2(path.data()), S_OK);
    ASSERT_EQ(s->put_NumSeqRows(3), S_OK);
    for (LONG r = 0; r < 3; ++r) {
        ASSERT_EQ(s->put_CurrentSeqRow(r), S_OK);
        ASSERT_EQ(s->put_SampleName(Bstr(textFor(r, "committed")).get()), S_OK);
    }
    ASSERT_EQ(s->Save(), S_OK);
    ASSERT_EQ(s->Close(), S_OK);
    // SQLite names the rollback journal after the database file with "-journal" added.
    const std::string file = zx::toUtf8(path), journal = file + "-journal", marker = dir.path() + "/saving";
    // These bytes are read before the child starts, as the reference that later shows whether the
    // file was really changed.
    const std::string committed = zx::test::readFile(file);

    pid_t child = zx::test::spawnChild("sequence_save_killed", {file, marker});
    ASSERT_TRUE(zx::test::waitUntil([&] { return std::filesystem::exists(marker); }));
    ::kill(child, SIGKILL);
    // SIGKILL cannot be caught, so SQLite gets no chance to roll back. The expected status, 128 +
    // 9 = 137, also rules out that the child ended by itself with one of its error codes.
    ASSERT_EQ(zx::test::waitChild(child), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(journal));
    const std::string leftFile = zx::test::readFile(file), leftJournal = zx::test::readFile(journal);
    ASSERT_NE(leftFile, committed);  // the killed save's pages are in the file

    // An ASSERT inside this lambda leaves only the lambda, so the steps after a call still run
    // when it fails.
    auto expectCommitted = [&] {
        LONG n = 0;
        EXPECT_EQ(s->get_NumSeqRows(&n), S_OK);
        ASSERT_EQ(n, 3);
        for (LONG r = 0; r < 3; ++r) {
            ASSERT_EQ(s->put_CurrentSeqRow(r), S_OK);
            EXPECT_EQ(get(s.get(), &IXSequence::get_SampleName), textFor(r, "committed"));
        }
    };
    // The read-only open has to come first: the read-write open below rolls the file back and
    // removes the journal, after which there would be nothing left to test here.
    ASSERT_EQ(s->Open2(path.data(), 1), S_OK);
    expectCommitted();
    ASSERT_EQ(s->Close(), S_OK);
    // The comparison comes after the close, so it covers anything that opening, reading or closing
    // might have written.
    EXPECT_EQ(zx::test::readFile(file), leftFile);
    EXPECT_EQ(zx::test::readFile(journal), leftJournal);

    ASSERT_EQ(s->Open2(path.data(), 0), S_OK);
    expectCommitted();
    // The journal disappears once the rollback is complete; while it is there, the file itself
    // still holds pages of the killed save.
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(s->Open2(path.data(), 1), S_OK);
}

TEST_F(Sequence, RowSelectionFollowsTheRowCount) {
    ASSERT_EQ(s->Create2(path.data()), S_OK);
    ASSERT_EQ(s->put_NumSeqRows(4), S_OK);
    // With four rows the valid selections are 0 to 3. The value -1 is what the getter reports for
    // no selection, but it cannot be set.
    EXPECT_EQ(s->put_CurrentSeqRow(4), HB_E_NO_SEQ_ROW);
    EXPECT_EQ(s->put_CurrentSeqRow(-1), HB_E_NO_SEQ_ROW);
    LONG v = 0;
    ASSERT_EQ(s->put_CurrentSeqRow(2), S_OK);
    // The name marks the row, so the check after growing shows that the selection still means the
    // same row and not just the same number.
    ASSERT_EQ(s->put_SampleName(Bstr("third").get()), S_OK);
    ASSERT_EQ(s->put_NumSeqRows(5), S_OK);  // grows: row 2 stays selected
    EXPECT_EQ(s->get_CurrentSeqRow(&v), S_OK);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(get(s.get(), &IXSequence::get_SampleName), "third");
    // A negative count is refused and changes nothing.
    EXPECT_EQ(s->put_NumSeqRows(-1), E_INVALIDARG);
    EXPECT_EQ(s->get_NumSeqRows(&v), S_OK);
    EXPECT_EQ(v, 5);
    // Shrinking to two rows leaves rows 0 and 1. The selection does not move to a remaining row,
    // so the row getters fail until a new one is chosen.
    ASSERT_EQ(s->put_NumSeqRows(2), S_OK);  // drops row 2: no selection
    EXPECT_EQ(s->get_CurrentSeqRow(&v), S_OK);
    EXPECT_EQ(v, -1);
    Bstr b;
    EXPECT_EQ(s->get_SampleName(b.put()), HB_E_NO_SEQ_ROW);
    EXPECT_EQ(s->get_SampleName(nullptr), HB_E_NO_SEQ_ROW);  // the row is checked before the pointer
}

TEST_F(Sequence, RangesIndexesAndOutPointers) {
    ASSERT_EQ(s->Create2(path.data()), S_OK);
    ASSERT_EQ(s->put_NumSeqRows(1), S_OK);
    ASSERT_EQ(s->put_CurrentSeqRow(0), S_OK);
    Bstr b("x");
    short w = 0;
    // The calls run while this array is being built, in the order written, and the loop afterwards
    // only compares results. A sequence with one selected row must therefore be ready before this
    // point.
    struct Case {
        const char* what;
        HRESULT got;
        HRESULT expected;
    } cases[] = {
        {"SampleType 9", s->put_SampleType(9), E_INVALIDARG},
        {"SampleType -1", s->put_SampleType(-1), E_INVALIDARG},
        {"BarcodeStatus 4", s->put_BarcodeStatus(4), E_INVALIDARG},
        {"BracketType 5", s->put_BracketType(5), E_INVALIDARG},
        {"ProcessingMode 2", s->put_ProcessingMode(2), E_INVALIDARG},
        {"UserText 5", s->put_UserText(5, b.get()), HB_E_FIELD_INDEX},
        {"UserLabel 5", s->put_UserLabel(5, b.get()), HB_E_FIELD_INDEX},
        {"ExtraText 14", s->put_ExtraText(14, b.get()), S_OK},
        {"ExtraText 15", s->put_ExtraText(15, b.get()), HB_E_FIELD_INDEX},
        {"ExtraLabel -1", s->put_ExtraLabel(-1, b.get()), HB_E_FIELD_INDEX},
        {"ColumnWidth 21", s->get_ColumnWidth(21, &w), HB_E_COLUMN_INDEX},
        {"ColumnWidth -1", s->put_ColumnWidth(-1, 3), HB_E_COLUMN_INDEX},
        {"index before pointer", s->get_UserText(5, nullptr), HB_E_FIELD_INDEX},
        {"null out-pointer", s->get_UserText(0, nullptr), E_POINTER},
        {"null file name out-pointer", s->GetFileName(nullptr), E_POINTER},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // Text out-parameters must arrive empty: a string already there is
    // neither overwritten (it would leak) nor freed.
    BSTR keep = zx::com::allocBstr("caller's");
    EXPECT_EQ(s->get_SampleName(&keep), E_INVALIDARG);
    EXPECT_EQ(s->GetFileName(&keep), E_INVALIDARG);
    EXPECT_EQ(zx::com::bstrToUtf8(keep), "caller's");
    SysFreeString(keep);
}

}  // namespace

namespace {

// The id starts at -1, the value Automation uses for an unknown name, so a failed lookup cannot
// match an expected id by chance. The empty GUID fills a parameter that Automation reserves.
DISPID idOf(IDispatch* d, const char* name) {
    std::u16string n = zx::toUtf16(name);
    LPOLESTR names[] = {n.data()};
    DISPID id = -1;
    EXPECT_EQ(d->GetIDsOfNames(GUID{}, names, 1, 0, &id), S_OK) << name;
    return id;
}

// Automation clients reach the members by name and DISPID.
TEST(BridgeDispatch, MembersAnswerUnderTheirIds) {
    zx::test::TempRoot root;
    ComPtr<IXSequence> seq = makeSequence();
    ComPtr<IXVirUV> uv;
    ASSERT_EQ(zx::com::createObject<CXVirUV>(nullptr, &gLock, IXVirUV::iid, uv.putVoid()), S_OK);
    ComPtr<IXInstMethod> method;
    ASSERT_EQ(zx::com::createObject<CXInstMethod>(nullptr, &gLock, IXInstMethod::iid, method.putVoid()), S_OK);
    ComPtr<IRellixAuditDB> audit;
    ASSERT_EQ(zx::com::createObject<CXBrenmoorDB>(nullptr, &gLock, IRellixAuditDB::iid, audit.putVoid()), S_OK);
    // The numbers are a contract: early-bound clients have them built in, so giving a member
    // another id would break those clients even if its name stayed the same. The object pointers
    // are only borrowed from the ComPtrs above.
    struct Case {
        IDispatch* object;
        const char* name;
        DISPID id;
    } cases[] = {
        {seq.get(), "Open", 1},           {seq.get(), "GetWarningMessage", 0xf},
        {seq.get(), "BracketType", 0x10}, {seq.get(), "CurrentSeqRow", 0x18},
        {seq.get(), "BarcodeStatus", 0x2d}, {seq.get(), "Open2", 0x2e},
        {seq.get(), "ExtraText", 0x34},   {seq.get(), "CreateNew", 0x35},
        {uv.get(), "WriteRunHeaderInfo", 9}, {method.get(), "Save", 4},
        {audit.get(), "GetDatabaseFileName", 4}, {audit.get(), "CompliantModeOn", 0xb},
    };
    for (const Case& c : cases) EXPECT_EQ(idOf(c.object, c.name), c.id) << c.name;

    // A property put and get by dispatch.
    ASSERT_EQ(seq->CreateNew(), S_OK);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 3;
    // Automation requires the new value of a property put to be passed as a named argument with
    // this special id, so the parameters count one argument and one named argument.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&value, &named, 1, 1};
    EXPECT_EQ(seq->Invoke(0x10, GUID{}, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    zx::com::Variant result;
    // Id 0x10 is BracketType in the table above; put and get share it and differ only in the flag.
    // Reading back 3 as VT_I4 shows that the dispatch path reaches the property in both
    // directions.
    EXPECT_EQ(seq->Invoke(0x10, GUID{}, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 3);
}

}  // namespace
