/*
 * Exercises a registry key wrapper that stores numbers as text, reads them back and hands on the
 * status codes of the registry. Most tests share a fixture that opens one key below a temporary
 * root; the others build their own keys or use only the static text conversions. A rule that runs
 * through them is that a failed read leaves the caller's variable as it was, whereas enumerations
 * empty the caller's list first. Locale tests change state of the whole process, so the order of
 * switching, reading and restoring matters there.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "corekit/RegistryKey.h"
#include "corekit_fixture.h"
#include "platform/base/text.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Test\\Key";

// A new fixture object is made for each test, so values written by one are not seen through the
// members of another. root is declared before key and thus destroyed after it: the key closes
// while its root still exists.
struct RegistryKeyTest : ::testing::Test {
    zx::test::TempRoot root;
    CRegistryKey key;
    void SetUp() override { ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kKey, true), 0); }
    // Writes a raw REG_SZ value.
    void text(const char* name, const std::string& t) { ASSERT_EQ(key.Write(name, t), 0); }
};

TEST(RegistryKeyOpen, CreateOnlyWhenAskedAndNoCallForEmptyPath) {
    zx::test::TempRoot root;
    CRegistryKey k;
    // Opening without the create flag must not leave the key behind; the same path is created only
    // by the second call.
    EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B", false), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(k.IsOpen());
    EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B", true), 0);
    EXPECT_TRUE(k.IsOpen());
    k.Close();
    EXPECT_FALSE(k.IsOpen());
    EXPECT_EQ(k.ReOpen(false), 0);  // root and path are kept after Close

    CRegistryKey empty;
    // An empty path or a null root is answered with -1 by the wrapper, which is not one of the
    // registry's own error codes.
    EXPECT_EQ(empty.Open(HKEY_LOCAL_MACHINE, "", true), -1);
    EXPECT_EQ(empty.Open(nullptr, "SOFTWARE\\A", true), -1);
    EXPECT_FALSE(empty.IsOpen());

    // A closed object hands a null handle to the registry.
    CRegistryKey closed;
    int v = 5;
    EXPECT_NE(closed.Read("x", v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_NE(closed.Write("x", 1), 0);
    // The stale entry shows that the list is emptied even when there is nothing to enumerate.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(closed.EnumKeys(names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(closed.HasSubKey("x"));
}

TEST_F(RegistryKeyTest, NumbersAreCLocaleTextAndReadTheSameUnderADecimalComma) {
    ASSERT_EQ(key.Write("d", 2.0), 0);
    ASSERT_EQ(key.Write("i", -17), 0);
    // 4000000000 is above the largest int, so a detour through a signed type would store a
    // negative number.
    ASSERT_EQ(key.Write("u", DWORD{4000000000u}), 0);
    ASSERT_EQ(key.Write("b", true), 0);
    // Doubles of up to 16 significant digits come back exactly from their
    // "%.15e" text.
    const std::vector<double> exact = {0.1, -1234.56789012345, 6.02214076e23, 1e-300};
    for (size_t n = 0; n < exact.size(); ++n)
        ASSERT_EQ(key.Write("x" + std::to_string(n), exact[n]), 0);
    std::string s;
    ASSERT_EQ(key.Read("d", s), 0);
    EXPECT_EQ(s, "2.000000000000000e+00");
    ASSERT_EQ(key.Read("u", s), 0);
    EXPECT_EQ(s, "4000000000");
    ASSERT_EQ(key.Read("b", s), 0);
    EXPECT_EQ(s, "1");
    text("half", "1.5");

    // The values were written before this switch, so text from one locale is read under another.
    // Without the German locale the rest is skipped, but the checks of the stored text above have
    // already run.
    CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "de_DE.UTF-8 not generated";
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        std::setlocale(LC_ALL, locale);
        double d = 0, half = 0;
        int i = 0;
        DWORD u = 0;
        EXPECT_EQ(key.Read("d", d), 0);
        EXPECT_EQ(d, 2.0);
        for (size_t n = 0; n < exact.size(); ++n) {
            double x = 0;
            EXPECT_EQ(key.Read("x" + std::to_string(n), x), 0);
            EXPECT_EQ(x, exact[n]);
        }
        EXPECT_EQ(key.Read("half", half), 0);
        EXPECT_EQ(half, 1.5);
        EXPECT_EQ(key.Read("i", i), 0);
        EXPECT_EQ(i, -17);
        EXPECT_EQ(key.Read("u", u), 0);
        EXPECT_EQ(u, 4000000000u);
        // Writing under the decimal comma must still produce a point, otherwise the stored text
        // would depend on the user's locale.
        ASSERT_EQ(key.Write("w", 0.25), 0);
        ASSERT_EQ(key.Read("w", s), 0);
        EXPECT_EQ(s, "2.500000000000000e-01");
        EXPECT_EQ(CRegistryKey::ToString(std::vector<int>{1, -2}.data(), 2), "1,-2");
        // The process locale is left as it was.
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), locale);
    }
}

TEST_F(RegistryKeyTest, IntegerBoolAndUnparsableText) {
    // Parsing skips leading blanks and stops at the first character that is no digit, so "  42abc"
    // is 42 and text without digits is 0. As a DWORD, -3 wraps to 2^32 - 3 = 4294967293. Numbers
    // that are too large stop at the upper end of each type, and a bool is true for anything but
    // 0.
    struct Case {
        const char* stored;
        int asInt;
        DWORD asDword;
        bool asBool;
    };
    const Case cases[] = {
        {"0", 0, 0, false},           {"7", 7, 7, true},
        {"letters", 0, 0, false},     {"  42abc", 42, 42, true},
        {"-3", -3, 4294967293u, true}, {"", 0, 0, false},
        {"99999999999", 2147483647, 4294967295u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        text("v", c.stored);
        // The starting values differ from every expected result, so a read that reports success
        // without writing is noticed.
        int i = -1;
        DWORD u = 1;
        bool b = !c.asBool;
        EXPECT_EQ(key.Read("v", i), 0);
        EXPECT_EQ(key.Read("v", u), 0);
        EXPECT_EQ(key.Read("v", b), 0);
        EXPECT_EQ(i, c.asInt);
        EXPECT_EQ(u, c.asDword);
        EXPECT_EQ(b, c.asBool);
    }
}

TEST_F(RegistryKeyTest, FailedReadsLeaveTheVariable) {
    int i = 11;
    double d = 1.25;
    std::string s = "keep";
    EXPECT_EQ(key.Read("missing", i), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Read("missing", d), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Read("missing", s), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(i, 11);
    EXPECT_EQ(d, 1.25);
    EXPECT_EQ(s, "keep");

    // 1023 characters and the terminator fill the 2048-byte buffer; one more
    // does not fit.
    text("fits", std::string(1023, 'a'));
    // 1024 characters and the terminator take 1025 * 2 = 2050 bytes, two more than the buffer has.
    text("long", std::string(1024, 'a'));
    EXPECT_EQ(key.Read("fits", s), 0);
    EXPECT_EQ(s.size(), 1023u);
    s = "keep";
    EXPECT_EQ(key.Read("long", s), ERROR_MORE_DATA);
    // Numbers are read through the same text buffer, so an overlong text fails with the same code
    // before any parsing.
    EXPECT_EQ(key.Read("long", i), ERROR_MORE_DATA);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 11);
}

TEST_F(RegistryKeyTest, TextIsUtf16AndOtherTypesReadSafely) {
    // The literal is split before the e, because a hex escape takes in every hex digit that
    // follows and \x9Fe would be one escape.
    const std::string t = "Gr\xC3\xBC\xC3\x9F" "e";  // Grüße
    ASSERT_EQ(key.Write("t", t), 0);
    std::vector<uint8_t> bytes(64);
    DWORD size = static_cast<DWORD>(bytes.size());
    ASSERT_EQ(key.ReadBinary("t", bytes.data(), size), 0);
    EXPECT_EQ(size, (5u + 1u) * 2u);  // five UTF-16 units and the terminator
    std::string back;
    ASSERT_EQ(key.Read("t", back), 0);
    EXPECT_EQ(back, t);

    // A full buffer without a terminator and a value of another type.
    std::vector<uint8_t> full(2048, 'A');
    // 2048 bytes of 0x41 make 1024 units of 0x4141 and leave no room for a terminator, so the
    // reader must stop at the size it was given.
    ASSERT_EQ(key.WriteBinary("full", full.data(), 2048), 0);
    EXPECT_EQ(key.Read("full", back), 0);
    EXPECT_EQ(zx::toUtf16(back), std::u16string(1024, u'\x4141'));
    // The DWORD is stored as the bytes 41 00 00 00, which as UTF-16 is an A followed by a
    // terminator.
    ASSERT_EQ(key.WriteBinary("dw", DWORD{0x41}), 0);
    EXPECT_EQ(key.Read("dw", back), 0);
    EXPECT_EQ(back, "A");
}

TEST_F(RegistryKeyTest, BinaryValues) {
    ASSERT_EQ(key.WriteBinary("d", DWORD{0xDEADBEEF}), 0);
    ASSERT_EQ(key.WriteBinary("i", -2), 0);
    ASSERT_EQ(key.WriteBinary("b", true), 0);
    DWORD d = 0;
    int i = 0;
    bool b = false;
    EXPECT_EQ(key.ReadBinary("d", d), 0);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(key.ReadBinary("i", i), 0);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(key.ReadBinary("b", b), 0);
    EXPECT_TRUE(b);

    const uint8_t blob[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(key.WriteBinary("blob", blob, 6), 0);
    // The blob has 6 bytes and a DWORD takes 4. The read is refused as a whole, and d keeps its 7
    // instead of the first four bytes.
    d = 7;
    EXPECT_EQ(key.ReadBinary("blob", d), ERROR_MORE_DATA);  // more than 4 bytes
    EXPECT_EQ(d, 7u);
    uint8_t out[8] = {};
    DWORD size = sizeof out;
    EXPECT_EQ(key.ReadBinary("blob", out, size), 0);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(out[5], 6);
    // size is the room on the way in and the length of the value on the way out, also on failure,
    // so a caller can learn from it how much to provide.
    size = 2;
    EXPECT_EQ(key.ReadBinary("blob", out, size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
}

TEST_F(RegistryKeyTest, EnumerationSubKeysAndDeletion) {
    // Both objects create their keys and keep them open to the end of the test. Settings gets a
    // child, which later prevents its deletion, and Deep itself is not listed because only direct
    // children are.
    CRegistryKey a(HKEY_LOCAL_MACHINE, std::string(kKey) + "\\Settings\\Deep");
    CRegistryKey b(HKEY_LOCAL_MACHINE, std::string(kKey) + "\\Other");
    ASSERT_EQ(key.Write("one", 1), 0);
    ASSERT_EQ(key.Write("two", 2), 0);
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(key.EnumKeys(names), 2);
    EXPECT_EQ(names, (std::vector<std::string>{"Other", "Settings"}));
    EXPECT_EQ(key.EnumValues(names), 2);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    // Names match without regard to case but only as a whole, so the prefix Sett is not found.
    EXPECT_TRUE(key.HasSubKey("settings"));
    EXPECT_FALSE(key.HasSubKey("Sett"));

    EXPECT_EQ(key.DeleteEmptySubKey("Settings"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(key.HasSubKey("Settings"));
    EXPECT_EQ(key.DeleteEmptySubKey(""), -1);
    EXPECT_EQ(CRegistryKey().DeleteEmptySubKey("x"), -1);
    // Other has no children and can go although b still holds it open; afterwards one subkey is
    // left.
    EXPECT_EQ(key.DeleteEmptySubKey("Other"), 0);
    EXPECT_EQ(key.EnumKeys(names), 1);
}

TEST(RegistryKeyText, IntegerLists) {
    const int three[3] = {10, -3, 0};
    EXPECT_EQ(CRegistryKey::ToString(three, 3), "10,-3,0");
    EXPECT_EQ(CRegistryKey::ToString(three, 0), "");
    EXPECT_EQ(CRegistryKey::ToString(nullptr, 3), "");

    struct Case {
        const char* text;
        int count;
        int stored;
        std::vector<int> values;
    };
    // An empty item before a comma counts as 0, while a comma at the end adds nothing: \",7\"
    // stores 0 and 7, \"5,\" only 5. The count caps what is stored, so further items are ignored.
    const Case cases[] = {
        {"10,-3,0", 2, 2, {10, -3}},
        {"5,", 4, 1, {5}},
        {",7", 4, 2, {0, 7}},
        {"", 4, 0, {}},
        {"1,2,3", 0, 0, {}},
        {" 4x,8", 4, 2, {4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The 99s show that slots beyond the stored values are not touched.
        std::vector<int> out(4, 99);
        EXPECT_EQ(CRegistryKey::FromString(c.text, out.data(), c.count), c.stored);
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(out[i], c.values[i]);
        for (size_t i = c.values.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 99);
    }
    EXPECT_EQ(CRegistryKey::FromString("1,2", nullptr, 2), 0);
}

// The text holds flags, showCmd, the two points and the rectangle in that order. length is left
// out, so the reader has to fill it in separately, and a shorter text sets the missing fields to 0
// instead of keeping their former values.
TEST(RegistryKeyText, WindowPlacement) {
    WINDOWPLACEMENT wp;
    wp.length = 44;
    wp.flags = 2;
    wp.showCmd = 3;
    wp.ptMinPosition = {-1, -2};
    wp.ptMaxPosition = {5, 6};
    wp.rcNormalPosition = {10, 20, 810, 620};
    const std::string t = CRegistryKey::ToString(wp);
    EXPECT_EQ(t, "2,3,-1,-2,5,6,10,20,810,620");
    WINDOWPLACEMENT back;
    back.length = 7;
    CRegistryKey::FromString(t, back);
    EXPECT_EQ(back.length, 7u);  // not touched
    EXPECT_EQ(CRegistryKey::ToString(back), t);

    CRegistryKey::FromString("1,1,4", back);
    EXPECT_EQ(CRegistryKey::ToString(back), "1,1,4,0,0,0,0,0,0,0");
}

TEST(SafeSetLocale, SwitchesUnderTheLockAndAnswersTheName) {
    // Copied into a string at once, since a later setlocale call may overwrite the buffer its
    // pointer refers to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(SafeSetLocale(LC_NUMERIC, "C"), "C");
    // An unknown locale gives an empty name and no exception.
    EXPECT_EQ(SafeSetLocale(LC_ALL, "no_SUCH.locale"), "");
    // Threads switching at once all get an answer (the lock keeps the
    // answers from being torn by another switch).
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) EXPECT_EQ(SafeSetLocale(LC_NUMERIC, "C"), "C");
        });
    // Joining has to come first: destroying a thread that is still joinable ends the process, and
    // a thread still switching could undo the restored locale below.
    for (auto& th : threads) th.join();
    SafeSetLocale(LC_ALL, before.c_str());
}

}  // namespace
