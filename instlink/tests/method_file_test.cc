/*
 * Checks how CMSME_MethodFile stores a method document in an OLE compound file and reads it back.
 * Files are written through CStorageEnh into a temporary directory. Their raw bytes are then
 * fetched by a separate Python process using olefile, so a mistake shared by the writer and the
 * reader of this program still shows. The remaining cases cover what Read leaves in the object and
 * what Write returns when a stream is absent, cut short or not writable.
 */
#include <gtest/gtest.h>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "method_fixture.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

namespace {

std::string storageName() {
    std::string name;
    CMSStrings::GetStorageName(name);
    return name;
}

// The storage is a local, so it is destroyed before the caller opens the same path again. The
// result is false if either the open or the write fails.
bool writeMethod(const std::string& path, const std::string& xml, bool text) {
    CStorageEnh storage;
    if (!storage.Open(path, storageName(), true, false)) return false;
    CMSME_MethodFile file;
    file.SetXMLMethod(xml);
    return file.Write(storage, text);
}

// A stream of the method file as an independent reader sees it (hex).
std::string streamHex(const std::string& path, const std::string& stream) {
    std::string out;
    // The single quotes keep the path and the storage name whole when they hold blanks; neither
    // may contain a single quote itself.
    int rc = zx::test::runCommand("/usr/bin/python3 -c \"import olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
                                  "print(f.openstream(sys.argv[2]).read().hex())\" '" +
                                      path + "' '" + storageName() + "/" + stream + "'",
                                  &out);
    // Python's print adds a newline, which the loop below strips, so an empty stream comes back as
    // an empty string.
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Lower case, to match the output of Python's bytes.hex(). The unsigned loop variable keeps bytes
// from 0x80 up positive, so both table indexes stay within 0 to 15.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Expected layout of "Data": a 32-bit little-endian count of UTF-16 units, not bytes, then the
// units. "<a/>" gives 04 00 00 00, then 3c 00 61 00 2f 00 3e 00.
std::string storedString(const std::string& utf8) {
    std::u16string u = zx::toUtf16(utf8);
    uint32_t n = static_cast<uint32_t>(u.size());
    std::string count{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                      static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
    return count + fixture::utf16le(u);
}

// Reads the method file into a method that held prior; answers Read's
// result and the document held afterwards.
std::pair<bool, std::string> readMethod(const std::string& path, const std::string& prior) {
    CStorageEnh storage;
    EXPECT_TRUE(storage.Open(path, storageName(), false, true));
    CMSME_MethodFile file;
    // A known document is in place first, so the caller can tell a replaced document from one left
    // alone.
    file.SetXMLMethod(prior);
    bool ok = file.Read(storage);
    return {ok, file.GetXMLMethod()};
}

class MethodFile : public ::testing::Test {
protected:
    std::string file(const char* name) const { return dir.path() + "/" + name; }
    zx::test::TempRoot root;
    zx::test::TempDir dir;
};

}  // namespace

TEST_F(MethodFile, FixtureStreamsAsAnIndependentReaderSeesThem) {
    std::string path = file("fixture.meth");
    std::string xml = BuildMethodDocument(fixture::method());
    ASSERT_TRUE(writeMethod(path, xml, true));

    std::string golden = zx::test::readFile(fixture::goldenPath("method_report_lc.golden"));
    ASSERT_FALSE(golden.empty());
    // "Text" equals the golden bytes directly, while "Data" carries the count that storedString
    // puts in front.
    EXPECT_EQ(streamHex(path, "Text"), hex(golden));
    EXPECT_EQ(streamHex(path, "Data"), hex(storedString(xml)));

    EXPECT_EQ(readMethod(path, "<old/>"), std::make_pair(true, xml));
}

TEST_F(MethodFile, ReadingReplacesTheDocumentOrKeepsItOnFailure) {
    std::string empty = file("empty.meth"), cut = file("cut.meth");
    ASSERT_TRUE(writeMethod(empty, "", false));
    EXPECT_EQ(streamHex(empty, "Data"), "00000000");
    {
        // The inner block destroys this storage before readMethod opens the same file.
        CStorageEnh storage;
        ASSERT_TRUE(storage.Open(cut, storageName(), true, false));
        CMSME_MethodFile none;
        EXPECT_FALSE(none.Read(storage));  // no "Data" yet
        ASSERT_TRUE(storage.OpenStream("Data", true));
        DWORD count = 100;  // claims more characters than follow
        ASSERT_TRUE(storage.Write(count));
        ASSERT_TRUE(storage.Write(u"<a/>"));
    }
    // A stored empty document clears the old one; a cut one keeps it.
    EXPECT_EQ(readMethod(empty, "<old/>"), std::make_pair(true, std::string()));
    EXPECT_EQ(readMethod(cut, "<kept/>"), std::make_pair(false, std::string("<kept/>")));
}

TEST_F(MethodFile, WriteReportsStreamsThatCannotBeWritten) {
    // Built before the local named file below hides the fixture's file().
    std::string path = file("ro.meth");
    // Both streams exist from here on, so the failures below come from how the storage was opened,
    // not from absent streams.
    ASSERT_TRUE(writeMethod(path, "<INSTRUMENT_METHOD/>", true));
    CMSME_MethodFile file;
    file.SetXMLMethod("<INSTRUMENT_METHOD/>");
    CStorageEnh readOnly;
    ASSERT_TRUE(readOnly.Open(path, storageName(), false, true));
    EXPECT_FALSE(file.Write(readOnly, true));   // "Text" alone must not make it a success
    EXPECT_FALSE(file.Write(readOnly, false));
    CStorageEnh nothing;
    EXPECT_FALSE(file.Write(nothing, false));
}

TEST_F(MethodFile, UnparsableDocumentGivesAnEmptyReport) {
    std::string path = file("bad.meth");
    // Writing still succeeds: the broken document is stored as it stands and just its report is
    // empty.
    ASSERT_TRUE(writeMethod(path, "<INSTRUMENT_METHOD><DATA>", true));
    EXPECT_EQ(streamHex(path, "Text"), "");
    EXPECT_EQ(streamHex(path, "Data"), hex(storedString("<INSTRUMENT_METHOD><DATA>")));
}
