#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/strtable.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

namespace {

TEST(CNumbers, SameTextAndValuesUnderACommaLocale) {
    zx::test::CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "de_DE.UTF-8 not generated";
    EXPECT_EQ(zx::cformat("%.1f", 1.5), "1.5");
    EXPECT_DOUBLE_EQ(zx::cstrtod("1.5"), 1.5);
    const double x = 0.1 + 0.2;
    const std::string t = zx::cformat("%.15e", x);
    EXPECT_EQ(zx::cstrtod(t.c_str()), zx::cstrtod(zx::cformat("%.15e", x).c_str()));
    EXPECT_EQ(zx::cformat("%.15e", 2.0), "2.000000000000000e+00");
    // The process locale is left as the program set it.
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "de_DE.UTF-8");
}

TEST(Text, Utf16RoundTripAndFolding) {
    const std::string s = "Zorvex \xC3\xA9\xF0\x9F\x98\x80";  // é and an emoji
    EXPECT_EQ(zx::toUtf8(zx::toUtf16(s)), s);
    EXPECT_EQ(zx::toUtf16("\xF0\x9F\x98\x80").size(), 2u);
    EXPECT_TRUE(zx::equalsNoCase("Acqhost.EXE", "acqhost.exe"));
    EXPECT_TRUE(zx::equalsNoCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
    EXPECT_EQ(zx::toUtf8(zx::toUtf16("\xFF")), "\xEF\xBF\xBD");
}

TEST(Text, OverlongAndOutOfRangeSequencesAreMalformed) {
    // Each malformed byte reads as U+FFFD; an overlong form never stands for
    // the character it spells ("\xC0\xAE" is not a dot).
    const struct {
        const char* in;
        std::u16string out;
    } cases[] = {
        {"\xC0\xAE", u"\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x80\x80\xAE", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(zx::toUtf16(c.in), c.out) << c.in;
    EXPECT_NE(zx::foldCase("\xC0\xAE\xC0\xAE"), "..");
}

TEST(Paths, OverlongDotsDoNotNameTheParentFolder) {
    zx::test::TempRoot root;
    const std::string methods = zx::installDir() + "/methods";
    const std::string mapped = zx::mapPath(methods + "\\\xC0\xAE\xC0\xAE\\data");
    EXPECT_EQ(mapped.find("/../"), std::string::npos) << mapped;
}

TEST(Paths, BackslashesAndCaseInsensitiveLookup) {
    zx::test::TempRoot root;
    const std::string install = zx::installDir();
    ASSERT_TRUE(std::filesystem::is_directory(install + "/methods"));
    std::ofstream(install + "/methods/Default.Tune") << "x";
    EXPECT_EQ(zx::mapPath(install + "\\METHODS\\default.tune"), install + "/methods/Default.Tune");
    // A file that does not exist yet keeps its given name in the found folder.
    EXPECT_EQ(zx::mapPath(install + "\\Methods\\new.tune"), install + "/methods/new.tune");
}

TEST(Paths, AProgramNamedTheWindowsWayFindsItsInstalledName) {
    zx::test::TempRoot root;
    const std::string programs = zx::installDir() + "/system/programs";
    std::ofstream(programs + "/velorin") << "x";
    EXPECT_EQ(zx::mapPath(zx::installDir() + "\\system\\programs\\Velorin.exe"), programs + "/velorin");
    // A file that exists with its suffix keeps it; only the last component
    // is mapped; a name without the program stays as given.
    std::ofstream(programs + "/Tool.EXE") << "x";
    EXPECT_EQ(zx::mapPath(programs + "/tool.exe"), programs + "/Tool.EXE");
    EXPECT_EQ(zx::mapPath(programs + "/missing.exe"), programs + "/missing.exe");
    EXPECT_EQ(zx::mapPath(programs + "/velorin.exe/x"), programs + "/velorin.exe/x");
}

constexpr zx::StringEntry kTable[] = {{100, "first"}, {101, "second"}};

TEST(StringTables, LookupByModuleAndCurrent) {
    zx::registerStrings("test", kTable);
    EXPECT_EQ(zx::loadString("test", 101), "second");
    EXPECT_EQ(zx::loadString("test", 7), "");
    EXPECT_EQ(zx::loadString("none", 100), "");
    zx::setCurrentStringModule("test");
    EXPECT_EQ(zx::loadString(100), "first");
}

}  // namespace
