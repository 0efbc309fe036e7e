/*
 * Checks the typed binary layer that CFileEnh puts over a CFile, and the way CFileName takes paths
 * apart. CFileEnh works at the position of the file it is given, so a test that writes and then
 * reads has to seek the file itself in between. Expected results are spelled out as raw bytes,
 * which pins the stored format and not just the round trip. The path tests cover both slash styles
 * and the lookup of a real file from a Windows path.
 */
#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"
#include "widgetry/core/FileEnh.h"
#include "widgetry/core/FileName.h"

namespace {

// Going through uint32_t makes the shifts independent of the sign: 2 gives 02 00 00 00 and -1
// gives four FF bytes.
std::vector<uint8_t> le32(int32_t v) {
    const uint32_t u = uint32_t(v);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

}  // namespace

TEST(FileEnh, WritesTypedValuesLittleEndianAndReadsThemBack) {
    CMemFile f;
    CFileEnh w(&f);
    w.Write(int32_t(-2));
    w.Write(DWORD(0xA1B2C3D4));
    w.Write(1.5);
    w.Write(true);
    // The string count is in UTF-16 units, not UTF-8 bytes: "Aé" takes three bytes in the source
    // but is stored as count 2 and four bytes of text. A literal converts to bool more readily
    // than to std::string, so the expected bytes also guard the choice of overload.
    w.Write("Aé");
    const std::vector<uint8_t> want = {0xFE, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,
                                       1,    2,    0,    0,    0,    'A',  0,    0xE9, 0};
    EXPECT_EQ(f.bytes(), want);

    f.Seek(0, CFile::begin);
    int32_t i;
    DWORD d;
    double x;
    bool b;
    std::string s;
    // Values carry no type marks in the file, so they must be read in the order in which they were
    // written.
    ASSERT_TRUE(w.Read(i) && w.Read(d) && w.Read(x) && w.Read(b) && w.Read(s));
    EXPECT_EQ(i, -2);
    EXPECT_EQ(d, 0xA1B2C3D4u);
    EXPECT_EQ(x, 1.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "Aé");
    EXPECT_FALSE(w.Read(i)) << "a read past the end reports the short read";
}

TEST(FileEnh, EmptyStringIsTheCountAlone) {
    CMemFile f;
    CFileEnh(&f).Write("");
    EXPECT_EQ(f.bytes(), std::vector<uint8_t>(4, 0));
}

TEST(FileEnh, ReadEdgeCases) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        std::string text;  // the destination starts as "keep"
    };
    std::vector<uint8_t> two = le32(2);
    two.insert(two.end(), {'h', 0, 'i', 0});
    // Claims three characters but holds one, so the count is readable and the text runs short.
    std::vector<uint8_t> shortText = le32(3);
    shortText.insert(shortText.end(), {'h', 0});
    const Case cases[] = {
        {"count 0 keeps the destination", le32(0), true, "keep"},
        {"two characters", two, true, "hi"},
        {"fewer characters than counted", shortText, false, "keep"},
        // The sound behaviour: a count that is negative or larger than the
        // file could hold fails before anything is sized from it.
        {"negative count is refused", le32(-1), false, "keep"},
        {"huge count is refused", le32(0x7FFFFFFF), false, "keep"},
        {"no count at all", {1, 0}, false, "keep"},
    };
    // A zero count succeeds yet leaves "keep" in place, so a caller that reuses a string must
    // clear it first if it wants an empty result.
    for (const auto& c : cases) {
        CMemFile f(c.bytes);
        CFileEnh r(&f);
        std::string s = "keep";
        EXPECT_EQ(r.Read(s), c.ok) << c.name;
        EXPECT_EQ(s, c.text) << c.name;
    }
    const std::vector<uint8_t> byte2 = {2};
    CMemFile f(byte2);
    bool b = false;
    EXPECT_TRUE(CFileEnh(&f).Read(b) && b) << "any non-zero byte reads as true";
}

TEST(FileName, SplitsWindowsAndSystemPaths) {
    struct Case {
        const char* path;
        const char *drive, *dir, *file, *ext, *noDot;
    };
    // The last column holds the final three characters of the extension: ".tune" gives "une",
    // while ".gz" is just three long and keeps its dot. Only the last dot starts an extension,
    // hence "archive.tar" as the file part.
    const Case cases[] = {
        {"C:\\data\\run.tune", "C:", "\\data\\", "run", ".tune", "une"},
        {"C:/data/run.tune", "C:", "/data/", "run", ".tune", "une"},
        {"/home/lab/data\\run.xml", "", "/home/lab/data\\", "run", ".xml", "xml"},
        {"d:report", "d:", "", "report", "", ""},
        {"archive.tar.gz", "", "", "archive.tar", ".gz", ".gz"},
        {"", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        CFileName n(c.path);
        EXPECT_EQ(n.GetDrive(), c.drive) << c.path;
        EXPECT_EQ(n.GetDirectory(), c.dir) << c.path;
        EXPECT_EQ(n.GetFilename(), c.file) << c.path;
        EXPECT_EQ(n.GetExtension(), c.ext) << c.path;
        EXPECT_EQ(n.GetExtensionNoDot(), c.noDot) << c.path;
        EXPECT_EQ(n.GetFullPath(), n.GetDriveAndDir() + n.GetFileAndExt()) << c.path;
    }
    CFileName n("C:\\data\\run.tune");
    // The new extension is passed with its dot, and both joined forms pick it up.
    n.SetExtension(".xml");
    EXPECT_EQ(n.GetFullPath(), "C:\\data\\run.xml");
    EXPECT_EQ(n.GetFileAndExt(), "run.xml");
}

TEST(FileName, SystemPathDropsTheDriveAndFindsTheFile) {
    zx::test::TempDir dir;
    { CDiskFile(dir.path() + "/Run.TUNE", CDiskFile::modeCreate | CDiskFile::modeWrite); }
    std::string windowsDir = dir.path();
    for (char& c : windowsDir)
        if (c == '/') c = '\\';
    // This path differs from the real one in its drive, its slashes and the case of the file name.
    // The result must carry the name as it is stored on disk, so the file has to exist beforehand.
    const CFileName n(("C:" + windowsDir + "\\run.tune").c_str());
    EXPECT_EQ(n.GetSystemPath(), dir.path() + "/Run.TUNE");
}
