/*
 * Checks the text that CIniFile puts in an INI file and the values it makes of text found there.
 * The fixture binds one accessor to a file in a temporary directory and selects section "S". From
 * there a test either writes through the accessor and inspects the raw file, or plants raw text
 * and reads it through the accessor. The selected section is state that lasts until the next
 * SetSection, so tests that switch sections have to switch back before they use "S" again.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "diagsheet/IniFile.h"
#include "platform/testkit/testkit.h"

namespace {

using zx::test::readFile;

// Binary mode keeps "\r\n" and 8-bit characters exactly as given. The stream is a temporary, so
// the file is closed and complete when the statement ends.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using zx::test::CommaLocale;

class IniFileTest : public ::testing::Test {
protected:
    // Must stay declared before path, whose initialiser calls dir.path().
    zx::test::TempDir dir;
    std::string path = dir.path() + "/test.ini";
    CIniFile ini;
    void SetUp() override {
        ini.Initialise(path);
        ini.SetSection("S");
    }
    // The value text of key in the file (the line after "key=").
    std::string stored(const std::string& key) {
        const std::string text = readFile(path);
        // The leading line break ties the match to the start of a line, so "Int" is not found
        // inside "NoInt". It also means that a key on the very first line is not found; here a
        // section line comes first.
        const size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) return "<missing>";
        // The 2 stands for the line break before the key and the "=" after it.
        const size_t start = at + key.size() + 2;
        return text.substr(start, text.find('\n', start) - start);
    }
};

TEST_F(IniFileTest, ValueEncodings) {
    const int ints[] = {4, 5, 6};
    const double doubles[] = {150.0, -0.25};
    ini.Write("Int", -12);
    ini.Write("Word", DWORD{7});
    ini.Write("Double", 2.5, 3);
    ini.Write("Text", "a = b; # c");
    ini.Write("Flag", true);
    ini.Write("Ints", ints, 3);
    ini.Write("NoInts", static_cast<const int*>(nullptr), 0);
    ini.Write("Doubles", doubles, 2, 2);

    EXPECT_EQ(stored("Int"), "-12");
    EXPECT_EQ(stored("Word"), "7l");
    EXPECT_EQ(stored("Double"), "2.500");
    EXPECT_EQ(stored("Text"), "a = b; # c");
    EXPECT_EQ(stored("Flag"), "true");
    EXPECT_EQ(stored("Ints"), "3,4,5,6");
    EXPECT_EQ(stored("NoInts"), "0");
    EXPECT_EQ(stored("Doubles"), "2,1.50e+02,-2.50e-01");

    int i = 0;
    DWORD w = 0;
    double d = 0;
    std::string s;
    bool b = false;
    ini.Read("Int", i, 0);
    ini.Read("Word", w, DWORD{0});
    ini.Read("Double", d, 0.0);
    ini.Read("Text", s, "");
    ini.Read("Flag", b, false);
    EXPECT_EQ(i, -12);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(s, "a = b; # c");
    EXPECT_TRUE(b);

    std::unique_ptr<int[]> ia;
    // Starting at -1 shows that the read itself sets the count to 0 for an empty array.
    int count = -1, imax = -1;
    ini.Read("NoInts", ia, count, imax);
    EXPECT_EQ(ia, nullptr);
    EXPECT_EQ(count, 0);
    std::unique_ptr<double[]> da;
    double dmax = 0;
    ini.Read("Doubles", da, count, dmax);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(da[0], 150.0);
    EXPECT_EQ(da[1], -0.25);
    EXPECT_EQ(dmax, 150.0);
}

// The file says "[s]" and "v" while the reads ask for "S" and "V", so every case also depends on
// names matching without regard to case. The numeric default 99 tells a missing value from text
// that parses as 0: "" gives 99, "TRUE" gives 0. Out of range, the int read stops at 2147483647,
// while "-1" read as a DWORD wraps to 0xFFFFFFFF.
TEST_F(IniFileTest, ScalarReadsFromStoredText) {
    struct Case {
        const char* text;
        int asInt;
        DWORD asWord;
        double asDouble;
        bool asBool;  // read with default true
    };
    const Case cases[] = {
        {"", 99, 99, 99.0, true},                  // empty value keeps the default
        {"  42  ", 42, 42, 42.0, true},            // blanks around the value
        {"7l", 7, 7, 7.0, true},                   // the unsigned form
        {"-1", -1, 0xFFFFFFFFu, -1.0, true},
        {"4294967295l", 2147483647, 0xFFFFFFFFu, 4294967295.0, true},
        {"12abc", 12, 12, 12.0, true},
        {"1,50", 1, 1, 1.5, true},                 // decimal comma
        {"TRUE", 0, 0, 0.0, true},
        {"False", 0, 0, 0.0, false},
        {"yes", 0, 0, 0.0, true},                  // not a bool word: default
        {"-3.75", -3, static_cast<DWORD>(-3), -3.75, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(path, std::string("[s]\nv=") + c.text + "\n");
        int i = 0;
        DWORD w = 0;
        double d = 0;
        bool b = false;
        ini.Read("V", i, 99);
        ini.Read("V", w, DWORD{99});
        ini.Read("V", d, 99.0);
        ini.Read("V", b, true);
        EXPECT_EQ(i, c.asInt);
        EXPECT_EQ(w, c.asWord);
        EXPECT_DOUBLE_EQ(d, c.asDouble);
        EXPECT_EQ(b, c.asBool);
    }
}

TEST_F(IniFileTest, LongNumberIsCutTo255Characters) {
    const std::string tiny = "0." + std::string(300, '0') + "5";
    writeText(path, "[S]\nv=" + tiny + "\nw=" + std::string(300, 'x') + "\n");
    // The default is -1 as well, so a result of 0.0 can only come from parsing the shortened text.
    double d = -1;
    ini.Read("v", d, -1.0);
    EXPECT_EQ(d, 0.0);  // the 5 lies beyond the 255th character
    std::string s;
    ini.Read("w", s, "");
    EXPECT_EQ(s.size(), 300u);  // strings are not cut below 8191 characters
}

// The first number is the count and decides how many values come back. In the comma-locale case
// the count 3 is followed by six pieces, which pair up as 1.50e+02, -2.25e-01 and 3.00e+00.
// "2,1,2,3,4" also has twice the announced pieces, yet stays 1 and 2.
TEST_F(IniFileTest, ArrayReads) {
    struct Case {
        const char* text;
        int count;
        std::vector<double> values;
        double maximum;
    };
    const Case cases[] = {
        {"3,7", 3, {7, 0, 0}, 7},                        // missing values are 0
        {"2,-3,-5", 2, {-3, -5}, 0},                     // maximum never below 0
        {"2,1,2,3,4", 2, {1, 2}, 2},                     // extra values ignored
        {"3,,5", 3, {0, 5, 0}, 5},
        {"-4,1,2", 0, {}, 0},
        {"", 0, {}, 0},
        // Written under a comma locale: "%.2e" halves joined back together.
        {"3,1,50e+02,-2,25e-01,3,00e+00", 3, {150, -0.225, 3}, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(path, std::string("[S]\na=") + c.text + "\n");
        std::unique_ptr<double[]> values;
        int count = -1;
        double maximum = -1;
        ini.Read("a", values, count, maximum);
        ASSERT_EQ(count, c.count);
        EXPECT_EQ(values == nullptr, c.count == 0);
        for (int i = 0; i < count; ++i) EXPECT_DOUBLE_EQ(values[i], c.values[i]) << i;
        EXPECT_EQ(maximum, c.maximum);

        std::unique_ptr<int[]> ints;
        int imax = -1;
        // The int reader has to agree on the count for the same texts, including the one with
        // split decimals.
        ini.Read("a", ints, count, imax);
        EXPECT_EQ(count, c.count);
    }
    // A count in the file is limited before it sizes the buffer: 2000000000 becomes
    // kMaxArrayCount, and the entries without text are 0.
    writeText(path, "[S]\na=2000000000,1\n");
    std::unique_ptr<int[]> ints;
    int count = 0, imax = 0;
    ini.Read("a", ints, count, imax);
    EXPECT_EQ(count, CIniFile::kMaxArrayCount);
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[count - 1], 0);
}

// A decimal comma would be indistinguishable from the array separator, so the stored text keeps
// the point whatever the locale.
TEST_F(IniFileTest, CommaLocaleWritesAndReadsTheSameText) {
    CommaLocale locale;
    if (!locale.ok()) GTEST_SKIP() << "de_DE.UTF-8 not available";
    const double doubles[] = {1.5, 2.25e-3};
    ini.Write("D", 1.25, 2);
    ini.Write("A", doubles, 2, 2);
    EXPECT_EQ(stored("D"), "1.25");
    EXPECT_EQ(stored("A"), "2,1.50e+00,2.25e-03");
    double d = 0;
    ini.Read("D", d, 0.0);
    EXPECT_EQ(d, 1.25);
    std::unique_ptr<double[]> a;
    int count = 0;
    double maximum = 0;
    ini.Read("A", a, count, maximum);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(a[1], 2.25e-3);
}

// The replaced line takes the caller's spelling and loses its blanks, while the section line keeps
// its own "[s]". Line ends come out as "\n". "Added" goes before the blank line that closes the
// section, and that blank line then separates "[Fresh]".
TEST_F(IniFileTest, KeepsTheFileAroundWhatItWrites) {
    writeText(path,
              "; made by hand\r\n"
              "[Other]\r\n"
              "Key=other\r\n"
              "\r\n"
              "[s]\r\n"
              "  KEY  =  old  \r\n"
              "; a comment\r\n"
              "Unknown=kept\r\n"
              "\r\n");
    ini.Write("key", "new");  // replaced in place, section and key without case
    ini.Write("Added", 1);    // after the last line of the section
    ini.SetSection("Fresh");
    ini.Write("k", "v");      // a new section at the end
    EXPECT_EQ(readFile(path),
              "; made by hand\n"
              "[Other]\n"
              "Key=other\n"
              "\n"
              "[s]\n"
              "key=new\n"
              "; a comment\n"
              "Unknown=kept\n"
              "Added=1\n"
              "\n"
              "[Fresh]\n"
              "k=v\n");

    ini.SetSection("OTHER");
    std::string s;
    ini.Read("key", s, "");
    EXPECT_EQ(s, "other");
    ini.SetSection("Missing");
    ini.Read("key", s, "default");
    EXPECT_EQ(s, "default");
}

TEST_F(IniFileTest, SectionsHoldTheirOwnKeys) {
    ini.SetSection("A");
    ini.Write("K", 1);
    ini.SetSection("B");
    ini.Write("K", 2);
    int a = 0, b = 0;
    ini.SetSection("a");
    ini.Read("k", a, 0);
    ini.SetSection("b");
    ini.Read("k", b, 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
}

// Each CR and each LF turns into one blank, hence two blanks after "one" and one before "Key".
// Otherwise the rest of the value would be read as a section of its own.
TEST_F(IniFileTest, LineBreaksInAValueCannotStartALine) {
    ini.Write("Lab", "one\r\n[Injected]\nKey=value");
    ini.SetSection("Injected");
    std::string s;
    ini.Read("Key", s, "none");
    EXPECT_EQ(s, "none");
    ini.SetSection("S");
    ini.Read("Lab", s, "");
    EXPECT_EQ(s, "one  [Injected] Key=value");
}

// These bytes are not valid UTF-8 and are taken as Windows-1252, where 0x80 is the euro sign; in
// Latin-1 it would be a control character.
TEST_F(IniFileTest, ReadsEightBitWindowsText) {
    writeText(path, "[S]\nLab=Caf\xE9 \xB5g \x80\n");
    std::string s;
    ini.Read("Lab", s, "");
    EXPECT_EQ(s, "Caf\xC3\xA9 \xC2\xB5g \xE2\x82\xAC");
}

TEST_F(IniFileTest, BatchWritesTheFileOnceAndDiscardStartsEmpty) {
    writeText(path, "[S]\nOld=1\n");
    ini.BeginBatch();
    ini.Write("New", 2);
    EXPECT_EQ(readFile(path), "[S]\nOld=1\n");  // nothing on disk yet
    int v = 0;
    ini.Read("New", v, 0);
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(ini.EndBatch());
    EXPECT_EQ(readFile(path), "[S]\nOld=1\nNew=2\n");

    // From here reads see an empty document although the file on disk is unchanged.
    ini.DiscardContents();
    ini.Read("Old", v, -1);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(readFile(path), "[S]\nOld=1\nNew=2\n");  // the file stays until written
    ini.BeginBatch();
    ini.Write("Only", 3);
    EXPECT_TRUE(ini.EndBatch());
    EXPECT_EQ(readFile(path), "[S]\nOnly=3\n");
}

TEST(IniFile, MissingFileGivesDefaultsAndWindowsPathsMap) {
    zx::test::TempDir dir;
    CIniFile ini;
    ini.Initialise(dir.path() + "\\Sub\\x.ini");
    ini.SetSection("S");
    int v = 5;
    ini.Read("K", v, 9);
    EXPECT_EQ(v, 9);
    // The directory appears after Initialise and in lower case, so the stored path must be
    // resolved when the file is used, not when it is set.
    std::filesystem::create_directory(dir.path() + "/sub");
    ini.Write("K", 1);
    EXPECT_EQ(readFile(dir.path() + "/sub/x.ini"), "[S]\nK=1\n");
}

}  // namespace
