// The delimited text file: line kinds, block nesting, field splitting and
// joining, and the digits-only delimiter form.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/testkit/testkit.h"
#include "widgetry/core/TextFile.h"

namespace {

// Binary mode keeps each "\r\n" exactly as the test spells it. The stream is a temporary that
// closes at the end of its statement, so the file is complete before the path is returned. A
// second call with the same directory replaces t.txt.
std::string writeFile(const zx::test::TempDir& dir, const std::string& text) {
    std::string path = dir.path() + "/t.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A section needs a character between its brackets, so "[]" and a lone "[" count as data. The kind
// depends on the very first character: a blank before "[A]" makes it data too.
TEST(TextFile, LineKinds) {
    struct Case {
        const char* text;
        int kind;
    } cases[] = {{"[A]", TEXTLINE_SECTION}, {"[]", TEXTLINE_DATA},        {"[", TEXTLINE_DATA},
                 {"", TEXTLINE_EMPTY},      {nullptr, TEXTLINE_EMPTY},    {";x", TEXTLINE_COMMENT},
                 {" [A]", TEXTLINE_DATA},   {"{", TEXTLINE_BLOCK_START}, {"}", TEXTLINE_BLOCK_END}};
    for (const Case& c : cases) EXPECT_EQ(CTextFile::ParseLineType(c.text), c.kind) << (c.text ? c.text : "null");
}

TEST(TextFile, BlockLevelFollowsReadLinesAndWindowsLineEndsAreAccepted) {
    zx::test::TempDir dir;
    CTextFile f(writeFile(dir, "{\r\n{\n\n}\r\n12.5\t100\r\n"), CTextFile::modeRead | CTextFile::shareDenyNone);
    std::string line;
    int kind = -1;
    // The four lines are "{", "{", an empty one and "}", which take the block level through 1, 2,
    // 2 and 1.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.ReadTextString(line, &kind));
    EXPECT_EQ(kind, TEXTLINE_BLOCK_END);
    EXPECT_EQ(f.GetBlockLevel(), 1);
    std::vector<std::string> fields;
    EXPECT_EQ(f.ReadFields(fields, &kind), 2);
    EXPECT_EQ(fields, (std::vector<std::string>{"12.5", "100"}));  // no '\r' left on the last field
    // At the end of the file the result is -1 rather than a field count, and the fields of the
    // previous line are cleared, so a caller can't mistake them for new ones.
    EXPECT_EQ(f.ReadFields(fields, &kind), -1);
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(kind, TEXTLINE_EMPTY);
    f.GoToStart();
    EXPECT_EQ(f.GetBlockLevel(), 0);
    // Skipped lines still count towards nesting: passing over the two "{" lines brings the level
    // from 0 to 2.
    f.SkipLine(2);
    EXPECT_EQ(f.GetBlockLevel(), 2);
}

TEST(TextFile, FieldSplitting) {
    struct Case {
        const char* delimiters;
        bool skip;
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {" \t", true, "  12.5\t 100 ", {"12.5", "100"}},
        {"\t", false, "", {""}},
        {"\t", false, "a\tb\t", {"a", "b", ""}},
        {"\t", false, "a\t\tb", {"a", "", "b"}},
        {"\t", true, "a b\tc", {"a b", "c"}},  // a blank that is no delimiter stays in its field
    };
    // With skip set, runs of delimiters act as one and those at either end add no fields. Without
    // it, n delimiters give n + 1 fields, so "a\tb\t" gives three and an empty line gives one
    // empty field. No file needs to be open for parsing.
    for (const Case& c : cases) {
        CTextFile f;
        f.SetDelimiters(c.delimiters, c.skip);
        std::vector<std::string> fields;
        EXPECT_EQ(f.ParseFields(c.line, fields), static_cast<int>(c.fields.size())) << c.line;
        EXPECT_EQ(fields, c.fields) << c.line;
    }
}

TEST(TextFile, WrittenFieldsReadBack) {
    zx::test::TempDir dir;
    std::string path = dir.path() + "/out.csv";
    CTextFile f;
    std::string line;
    f.BuildFields(line, {"x", "y"});
    EXPECT_EQ(line, "x\ty\n");
    // Cleared so that the next check shows an empty field list adds nothing, not even a line end.
    line.clear();
    f.BuildFields(line, {});
    EXPECT_EQ(line, "");
    ASSERT_TRUE(f.Open(path, CTextFile::modeCreate | CTextFile::modeWrite | CTextFile::typeText));
    f.SetDelimiters(",", true);
    int kind = -1;
    // The kind is found although the text carries its line end, and writing a block start raises
    // the level just as reading one does.
    EXPECT_TRUE(f.WriteTextString("{\n", &kind));
    EXPECT_EQ(kind, TEXTLINE_BLOCK_START);
    EXPECT_EQ(f.GetBlockLevel(), 1);
    EXPECT_TRUE(f.WriteFields({"1.5", "2"}, &kind));
    f.Close();
    EXPECT_EQ(zx::test::readFile(path), "{\n1.5,2\n");
    EXPECT_THROW(CTextFile(dir.path() + "/missing/none.txt", CTextFile::modeRead), CTextFileException);
}

// A line past the bound is refused with an error that names it, instead of
// being read into memory whole; a line at the bound, with either line end,
// still reads.
TEST(TextFile, OverlongLineIsRefusedWithAClearError) {
    zx::test::TempDir dir;
    // The bound leaves out the line end: the "\r\n" case occupies two bytes more than the bound
    // and still reads, while one further character before the "\n" is refused.
    const std::string longest(CTextFile::kMaxLineLength, '7');
    struct Case {
        std::string text;
        bool refused;
    } cases[] = {
        {longest + "\n1\t2\n", false},
        {longest + "\r\n1\t2\n", false},
        {longest + "8\n1\t2\n", true},
        {"1\t2\n" + longest + "89", true},  // no line end at all
    };
    for (const Case& c : cases) {
        CTextFile f(writeFile(dir, c.text), CTextFile::modeRead);
        // Starts with a value so that the final check can tell a line cleared by the refusal from
        // one that was never touched.
        std::string line = "old";
        int kind = -1;
        if (c.text.starts_with("1\t2")) {
            ASSERT_TRUE(f.ReadTextString(line, &kind));
        }
        if (!c.refused) {
            ASSERT_TRUE(f.ReadTextString(line, &kind));
            EXPECT_EQ(line, longest);
            // Getting two fields from "1\t2" shows that the long line's end was consumed in full
            // and the reader stands at the start of the next line.
            std::vector<std::string> fields;
            EXPECT_EQ(f.ReadFields(fields, &kind), 2);
            continue;
        }
        try {
            f.ReadTextString(line, &kind);
            ADD_FAILURE() << "an overlong line was read";
        } catch (const CTextFileException& e) {
            EXPECT_EQ(e.m_error, EFBIG);
            // The message spells the bound as a number, so a change to kMaxLineLength must be made
            // in this text as well.
            EXPECT_NE(std::string(e.what()).find("t.txt holds a line longer than 1048576 bytes"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(line.empty());
    }
}

TEST(TextFile, VerboseDelimiters) {
    // Each delimiter becomes its character code in three decimal digits: tab is 9, giving "009",
    // and comma is 44, giving "044". A shorter group, as in "9" below, is still read as one code.
    EXPECT_EQ(CDelimiters::GetVerbose("\t,"), "009044");
    EXPECT_EQ(CDelimiters::GetActual("009044"), "\t,");
    EXPECT_EQ(CDelimiters::GetActual("9"), "\t");
    EXPECT_EQ(CDelimiters::GetActual(CDelimiters::GetVerbose(" ;|")), " ;|");
}

}  // namespace
