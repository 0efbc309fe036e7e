/*
 * Pins the byte format, result codes, sharing rules and rewrite behaviour of CStorageEnh, which
 * keeps typed values in the streams of a compound file. A test opens a storage, then a stream,
 * then reads or writes; it ends the object's scope or calls Close before the finished file is
 * examined. oleTree lists the file with a separate Python reader, so that a mistake made alike in
 * writing and reading still shows. Two child programs take part from other processes, one to meet
 * the locks and one to die in the middle of a write.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "corekit/StorageEnh.h"
#include "platform/testkit/testkit.h"

using namespace zx;
namespace fs = std::filesystem;

namespace {

// The expected tree lines spell this name out, so a change here has to be made there too.
const char kSub[] = "Pathmere Zorvex";

// The bytes are taken as unsigned char, since a negative char would index before the digits. The
// lower-case result matches what Python's hex() prints in oleTree.
std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The tree of a compound file as the independent reader sees it: one line
// per element ("R clsid" for the root, "D 'path' clsid", "S 'path' hex").
std::set<std::string> oleTree(const std::string& path) {
    // The script is passed to the shell inside double quotes, so it must hold no double quote,
    // dollar sign, backquote or backslash of its own. The \n escapes are already real line breaks
    // by then.
    const std::string script =
        "import sys, olefile\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "print('R', o.root.clsid)\n"
        "for e in o.listdir(streams=True, storages=True):\n"
        "    p = '/'.join(e)\n"
        "    if o.get_type(p) == olefile.STGTY_STREAM:\n"
        "        print('S', repr(p), o.openstream(p).read().hex())\n"
        "    else:\n"
        "        print('D', repr(p), o.getclsid(p))\n";
    std::string out;
    // Error output is joined to the listing so that a failed run shows Python's message. Anything
    // else printed there would also become a line of the tree.
    const int rc = test::runCommand("/usr/bin/python3 -c \"" + script + "\" '" + path + "' 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// The bytes of one stream, read through CStorageEnh.
std::string streamBytes(const std::string& path, const char* stream) {
    CStorageEnh s;
    if (!s.Open(path, kSub, false, true) || !s.OpenStream(stream, false)) return "<none>";
    std::string out;
    char buf[4096];
    ULONG n = 0;
    while (s.Read(buf, sizeof buf, &n) && n) out.append(buf, n);
    return out;
}

// Shifting gives the low byte first whatever the byte order of the machine: 0xFFFFFFFB becomes FB
// FF FF FF.
std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

TEST(StorageEnh, ValuesHaveTheirByteFormOnDiskAndReadBack) {
    test::TempDir dir;
    const std::string path = dir.path() + "/method.meth";
    // Seven ASCII units, one each for the next two characters and a surrogate pair for the last:
    // ten characters but eleven units, so a count of characters would be caught.
    const std::u16string wide = u"Zorvex \u00fc\u20ac\U0001D11E";  // 11 UTF-16 units
    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(path, kSub, true, false));
        ASSERT_TRUE(s.OpenStream("Data", true));
        // The argument's type picks the stored form: 4 bytes for int and DWORD, 8 for double, 1
        // for bool, a count and UTF-16 units for strings. The call with a length stores the bare
        // bytes.
        EXPECT_TRUE(s.Write(-5));
        EXPECT_TRUE(s.Write(DWORD{0xDEADBEEF}));
        EXPECT_TRUE(s.Write(1.5));
        EXPECT_TRUE(s.Write(true));
        EXPECT_TRUE(s.Write(false));
        EXPECT_TRUE(s.Write(""));
        EXPECT_TRUE(s.Write("abc"));
        EXPECT_TRUE(s.Write(wide));
        EXPECT_TRUE(s.Write("raw!", 4, nullptr));
        ASSERT_TRUE(s.OpenStream("Text", true));
        // At two bytes a unit plus the count this makes 12004 bytes.
        EXPECT_TRUE(s.Write(std::string(6000, 'T')));  // beyond the small-stream limit
        EXPECT_EQ(s.GetLastResult(), S_OK);
    }
    // Strings with zero bytes inside need their explicit lengths, or they would end at the first
    // zero. The le32(0) after the two bools is the whole of the empty string.
    std::string expected = le32(0xFFFFFFFB) + le32(0xDEADBEEF) +
                           std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8) + "\x01" + std::string(1, '\0') +
                           le32(0) + le32(3) + std::string("a\0b\0c\0", 6) + le32(11);
    // Low byte first, also within the surrogate pair: D834 DD1E is stored as 34 D8 1E DD.
    for (char16_t c : wide) expected += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    expected += "raw!";
    EXPECT_EQ(hexOf(streamBytes(path, "Data")), hexOf(expected));

    // The independent reader sees the same tree and bytes.
    std::string text = le32(6000);
    for (int i = 0; i < 6000; ++i) text += std::string("T\0", 2);
    const std::set<std::string> tree = oleTree(path);
    // No class id was set, so the line ends with the blank after the path.
    EXPECT_EQ(tree.count("D 'Pathmere Zorvex' "), 1u) << *tree.begin();
    EXPECT_EQ(tree.count("S 'Pathmere Zorvex/Data' " + hexOf(expected)), 1u);
    EXPECT_EQ(tree.count("S 'Pathmere Zorvex/Text' " + hexOf(text)), 1u);
    // The root, the sub-storage and the two streams, and nothing besides.
    EXPECT_EQ(tree.size(), 4u);

    CStorageEnh s;
    ASSERT_TRUE(s.Open(path, kSub, false, true));
    ASSERT_TRUE(s.OpenStream("Data", false));
    int i = 0;
    DWORD d = 0;
    double x = 0;
    // The targets start with values other than the expected ones, so a read that succeeds without
    // storing anything is noticed.
    bool t = false, f = true;
    std::string empty = "kept?", abc;
    std::u16string w;
    char raw[4];
    ULONG n = 0;
    // The stream holds no type tags, so the reads must repeat the types and order of the writes.
    EXPECT_TRUE(s.Read(i));
    EXPECT_TRUE(s.Read(d));
    EXPECT_TRUE(s.Read(x));
    EXPECT_TRUE(s.Read(t));
    EXPECT_TRUE(s.Read(f));
    EXPECT_TRUE(s.Read(empty));
    EXPECT_TRUE(s.Read(abc));
    EXPECT_TRUE(s.Read(w));
    EXPECT_TRUE(s.Read(raw, 4, &n));
    EXPECT_EQ(i, -5);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(x, 1.5);
    EXPECT_TRUE(t);
    EXPECT_FALSE(f);
    EXPECT_EQ(empty, "");  // a stored count of 0 empties the target
    EXPECT_EQ(abc, "abc");
    EXPECT_EQ(w, wide);
    EXPECT_EQ(std::string(raw, n), "raw!");
    // At the end: typed reads fail, though the read call itself succeeds.
    EXPECT_FALSE(s.Read(i));
    EXPECT_EQ(s.GetLastResult(), S_OK);
    EXPECT_TRUE(s.Read(raw, 4, &n));
    EXPECT_EQ(n, 0u);
}

// Streams holding hand-made stored strings.
TEST(StorageEnh, StoredStringCountsAreChecked) {
    test::TempDir dir;
    const std::string path = dir.path() + "/strings.meth";
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        HRESULT result;
        std::u16string after;  // the target starts as u"previous"
    };
    // Short promises 3 units, 6 bytes, but holds 4. Huge must fail on its count without the target
    // being touched. NoCount ends inside the count itself, which is a plain end of data: false,
    // but with S_OK.
    const Case cases[] = {
        {"Zero", le32(0), true, S_OK, u""},
        {"Two", le32(2) + std::string("h\0i\0", 4), true, S_OK, u"hi"},
        {"Short", le32(3) + std::string("h\0i\0", 4), false, STG_E_READFAULT, u"previous"},
        {"Huge", le32(0xFFFFFFFF) + "xx", false, STG_E_READFAULT, u"previous"},
        {"NoCount", std::string("\1\0", 2), false, S_OK, u"previous"},
    };
    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(path, kSub, true, false));
        for (const auto& c : cases) {
            ASSERT_TRUE(s.OpenStream(c.name, true));
            // The overload with a length adds no count of its own, so the stream holds just the
            // bytes of the case.
            ASSERT_TRUE(s.Write(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), nullptr));
        }
    }
    CStorageEnh s;
    ASSERT_TRUE(s.Open(path, kSub, false, true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.OpenStream(c.name, false));
        std::u16string target = u"previous";
        EXPECT_EQ(s.Read(target), c.ok);
        EXPECT_EQ(s.GetLastResult(), c.result);
        EXPECT_TRUE(target == c.after);
    }
}

TEST(StorageEnh, OpenCreatesOnlyWhenAsked) {
    test::TempDir dir;
    const std::string path = dir.path() + "/new.meth";
    CStorageEnh s;
    EXPECT_FALSE(s.Open(path, kSub, false, false));
    EXPECT_EQ(s.GetLastResult(), STG_E_FILENOTFOUND);
    EXPECT_FALSE(s.Open(path, kSub, false, true));
    // The failed opens must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(s.Open(path, kSub, true, false));
    EXPECT_NE(s.GetStorageRoot(), nullptr);
    s.Close();
    EXPECT_EQ(oleTree(path).count("D 'Pathmere Zorvex' "), 1u);

    // A missing sub-storage: created with create, else the open fails.
    EXPECT_FALSE(s.Open(path, "Other", false, false));
    EXPECT_EQ(s.GetLastResult(), STG_E_FILENOTFOUND);
    EXPECT_FALSE(s.Open(path, "Other", true, true));  // read-only cannot create it
    EXPECT_EQ(s.GetLastResult(), STG_E_ACCESSDENIED);
    // The refused opens before this hold no lock that would block it, though Close was not called
    // in between.
    EXPECT_TRUE(s.Open(path, "Other", true, false));
    s.Close();
    EXPECT_TRUE(s.Open(path, "Other", false, true));
    EXPECT_FALSE(s.OpenStream("Data", false));
    EXPECT_EQ(s.GetLastResult(), STG_E_FILENOTFOUND);
    EXPECT_FALSE(s.OpenStream("Data", true));  // read-only
    EXPECT_EQ(s.GetLastResult(), STG_E_ACCESSDENIED);

    // No storage: false, the last result stays.
    s.Close();
    EXPECT_FALSE(s.OpenStream("Data", true));
    EXPECT_FALSE(s.OpenSubStorage(kSub, false));
    int v = 0;
    EXPECT_FALSE(s.Read(v));
    EXPECT_FALSE(s.Write(v));
    // This is still the result of the read-only OpenStream above; neither Close nor the four calls
    // after it changed it.
    EXPECT_EQ(s.GetLastResult(), STG_E_ACCESSDENIED);
}

TEST(StorageEnh, RootThenSubStorage) {
    test::TempDir dir;
    const std::string path = dir.path() + "/plug.meth";
    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(path, kSub, true, false));
        ASSERT_TRUE(s.OpenStream("Data", true));
        ASSERT_TRUE(s.Write("old"));
    }
    CStorageEnh s;
    // The file has no storage of the name given here, yet the open succeeds: the sub-storage is
    // chosen later with OpenSubStorage.
    ASSERT_TRUE(s.OpenRootStorage(path, "ignored", false));
    // The host's part of the file goes through the root.
    StgRef<IStream> host;
    ASSERT_EQ(s.GetStorageRoot()->CreateStream("Host", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                               host.put()),
              S_OK);
    ASSERT_EQ(host->Write("h", 1, nullptr), S_OK);
    // Gives up the test's own reference to the host stream before the storage is closed.
    host.reset();
    ASSERT_TRUE(s.OpenSubStorage(kSub, false));
    ASSERT_TRUE(s.OpenStream("Data", true));
    ASSERT_TRUE(s.Write("new"));
    s.Close();
    EXPECT_EQ(s.GetStorageRoot(), nullptr);
    const auto tree = oleTree(path);
    EXPECT_EQ(tree.count("S 'Host' 68"), 1u);
    // The stream holds the new value alone: opening an existing stream with create replaces its
    // content.
    EXPECT_EQ(tree.count("S 'Pathmere Zorvex/Data' " + hexOf(le32(3) + std::string("n\0e\0w\0", 6))), 1u);
}

TEST(StorageEnh, AdoptedStorageStaysTheCallers) {
    test::TempDir dir;
    StgRef<IStorage> root, sub;
    ASSERT_EQ(StgCreateDocfile(dir.path() + "/host.meth", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                               root.put()),
              S_OK);
    ASSERT_EQ(root->CreateStorage(kSub, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.put()), S_OK);
    {
        CStorageEnh s;
        EXPECT_TRUE(s.Open(sub.get()));
        // An adopted storage has no root known to the object, so GetStorageRoot stays null
        // although streams can be opened.
        EXPECT_EQ(s.GetStorageRoot(), nullptr);
        ASSERT_TRUE(s.OpenStream("Data", true));
        ASSERT_TRUE(s.Write("xml"));
        s.Close();
        EXPECT_FALSE(s.OpenStream("Data", false));  // forgotten
        EXPECT_TRUE(s.Open(sub.get()));
        ASSERT_TRUE(s.OpenStream("Data", false));
        std::string text;
        EXPECT_TRUE(s.Read(text));
        EXPECT_EQ(text, "xml");
    }  // the destructor closes too
    // Still one reference, the caller's: AddRef answers 2.
    EXPECT_EQ(sub->AddRef(), 2u);
    // Takes back the reference added as a probe, so that sub is again the sole owner.
    EXPECT_EQ(sub->Release(), 1u);
    std::vector<STATSTG> items;
    EXPECT_EQ(sub->EnumElements(&items), S_OK);
    EXPECT_EQ(items.size(), 1u);
}

TEST(StorageEnh, DamagedOrForeignFiles) {
    test::TempRoot machine;
    test::TempDir dir;
    const std::string good = dir.path() + "/good.meth";
    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(good, kSub, true, false));
        ASSERT_TRUE(s.OpenStream("Data", true));
        ASSERT_TRUE(s.Write(std::string(3000, 'd')));
    }
    const std::string bytes = test::readFile(good);

    // A damaged compound file is refused, also with create, and kept as it is.
    for (const std::string& damaged : {bytes.substr(0, 100), bytes.substr(0, bytes.size() - 512)}) {
        // The first copy is shorter than the 512-byte header of a compound file; the second keeps
        // the header but lacks the last 512 bytes.
        const std::string path = dir.path() + "/damaged.meth";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        CStorageEnh s;
        for (bool readOnly : {true, false}) {
            EXPECT_FALSE(s.Open(path, kSub, true, readOnly));
            EXPECT_TRUE(s.GetLastResult() == STG_E_INVALIDHEADER || s.GetLastResult() == STG_E_DOCFILECORRUPT)
                << std::hex << s.GetLastResult();
            s.Close();
        }
        EXPECT_EQ(test::readFile(path), damaged);
    }

    // A file that is no compound file: refused without create, replaced with
    // create, but only once the new file is written.
    const std::string path = dir.path() + "/foreign.meth";
    std::ofstream(path) << "some other program's file";
    CStorageEnh s;
    EXPECT_FALSE(s.Open(path, kSub, false, false));
    EXPECT_EQ(s.GetLastResult(), STG_E_FILEALREADYEXISTS);
    ASSERT_TRUE(s.Open(path, kSub, true, false));
    ASSERT_TRUE(s.OpenStream("Data", true));
    ASSERT_TRUE(s.Write("replacement"));
    // The replacement reaches this path only with Close, so until then the old content can still
    // be read here.
    EXPECT_EQ(test::readFile(path), "some other program's file");
    s.Close();
    EXPECT_EQ(s.GetLastResult(), S_OK);
    EXPECT_EQ(streamBytes(path, "Data"), le32(11) + std::string("r\0e\0p\0l\0a\0c\0e\0m\0e\0n\0t\0", 22));
}

ZX_CHILD_MAIN(storage_open) {
    // args: path, "ro" or "rw", expected result; exit 0 when it matches.
    CStorageEnh s;
    // The return value is not needed, since the last result tells both success and the kind of
    // failure.
    s.Open(args.at(0), kSub, false, args.at(1) == "ro");
    return s.GetLastResult() == static_cast<HRESULT>(std::stoul(args.at(2))) ? 0 : 1;
}

ZX_CHILD_MAIN(storage_create_and_die) {
    // Replaces a foreign file, writes, and dies before closing.
    CStorageEnh s;
    // Status 1 reports a failed preparation. SIGKILL cannot be caught, so no destructor runs and
    // nothing gets closed.
    if (!s.Open(args.at(0), kSub, true, false) || !s.OpenStream("Data", true) || !s.Write("lost")) return 1;
    ::raise(SIGKILL);
    // Reached only if the signal did not end the process. The parent expects 128 + 9 = 137, so 1
    // and 2 both fail the test.
    return 2;
}

TEST(StorageEnh, ShareModesAgainstAnotherProcess) {
    test::TempDir dir;
    const std::string path = dir.path() + "/shared.meth";
    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(path, kSub, true, false));
    }
    auto child = [&](const char* how, HRESULT expected) {
        // Result codes travel as unsigned decimal text: 0x80030020 is sent as 2147680288 and cast
        // back to HRESULT by the child. The call gives 0 when the child met the expected result.
        return test::runChild("storage_open", {path, how, std::to_string(static_cast<uint32_t>(expected))});
    };
    {
        // A read-write open shuts out readers and writers alike.
        CStorageEnh writer;
        ASSERT_TRUE(writer.Open(path, kSub, false, false));
        EXPECT_EQ(child("ro", STG_E_SHAREVIOLATION), 0);
        EXPECT_EQ(child("rw", STG_E_SHAREVIOLATION), 0);
        CStorageEnh other;  // the same holds between objects of one process
        EXPECT_FALSE(other.Open(path, kSub, false, true));
        EXPECT_EQ(other.GetLastResult(), STG_E_SHAREVIOLATION);
    }
    {
        // A read-only open admits further readers but no writer.
        CStorageEnh reader;
        ASSERT_TRUE(reader.Open(path, kSub, false, true));
        EXPECT_EQ(child("ro", S_OK), 0);
        EXPECT_EQ(child("rw", STG_E_SHAREVIOLATION), 0);
    }
    EXPECT_EQ(child("rw", S_OK), 0);

    // A writer that dies before it closes leaves the file it replaces alone.
    const std::string foreign = dir.path() + "/foreign.txt";
    std::ofstream(foreign) << "keep me";
    EXPECT_EQ(test::runChild("storage_create_and_die", {foreign}), 128 + SIGKILL);
    EXPECT_EQ(test::readFile(foreign), "keep me");
    EXPECT_EQ(child("rw", S_OK), 0);  // its locks died with it
}

TEST(StorageEnh, RewriteKeepsEverythingElse) {
    test::TempDir dir;
    const std::string path = dir.path() + "/hostfile.meth";
    constexpr DWORD rw = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    {
        // The host's file: its own storages, streams and class ids beside ours.
        StgRef<IStorage> root, host, nested, ours;
        ASSERT_EQ(StgCreateDocfile(path, rw | STGM_CREATE, root.put()), S_OK);
        // The ids run from 01 up to 10 and from F0 down to E1 in hex, so swapped ids or reordered
        // bytes would show in the listing.
        StgClassId rootId{}, hostId{};
        for (int i = 0; i < 16; ++i) {
            rootId[i] = static_cast<uint8_t>(i + 1);
            hostId[i] = static_cast<uint8_t>(0xF0 - i);
        }
        ASSERT_EQ(root->SetClass(rootId), S_OK);
        // A failed ASSERT leaves this lambda but not the test; a stream missing for that reason is
        // caught by the count of lines below. The stream is released on return, before the next
        // one is made.
        auto put = [](IStorage* stg, const char* name, const std::string& bytes) {
            StgRef<IStream> st;
            ASSERT_EQ(stg->CreateStream(name, rw, st.put()), S_OK);
            ASSERT_EQ(st->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
        };
        put(root.get(), "\x05SummaryInformation", std::string("\xFE\xFF\0\0summary", 11));
        ASSERT_EQ(root->CreateStorage("Vantoram Method", rw, host.put()), S_OK);
        ASSERT_EQ(host->SetClass(hostId), S_OK);
        // The sizes 700, 0 and 9000 cover a small stream, an empty one and one beyond the
        // 4096-byte small-stream limit.
        put(host.get(), "Header", std::string(700, 'h'));
        put(host.get(), "Empty", "");
        ASSERT_EQ(host->CreateStorage("Devices", rw, nested.put()), S_OK);
        put(nested.get(), "Pump", std::string(9000, 'p'));
        ASSERT_EQ(root->CreateStorage(kSub, rw, ours.put()), S_OK);
        put(ours.get(), "Data", le32(1) + std::string("o\0", 2));
        // A neighbour of Data in the same storage, which must survive although Data is replaced.
        put(ours.get(), "Text", "printout");
    }
    std::set<std::string> before = oleTree(path);
    // The root, three storages at two levels below it plus ours in that number, and six streams
    // make ten lines.
    ASSERT_EQ(before.size(), 10u);

    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(path, kSub, false, false));
        ASSERT_TRUE(s.OpenStream("Data", true));
        // The stream grows from 6 bytes to 44, a count and 20 units, so it cannot simply be
        // overwritten in its old length.
        ASSERT_TRUE(s.Write("<INSTRUMENT_METHOD/>"));
    }
    std::set<std::string> after = oleTree(path);
    const std::string oldData = "S 'Pathmere Zorvex/Data' " + hexOf(le32(1) + std::string("o\0", 2));
    const std::u16string xml = u"<INSTRUMENT_METHOD/>";
    std::string newBytes = le32(static_cast<uint32_t>(xml.size()));
    for (char16_t c : xml) newBytes += std::string{static_cast<char>(c), '\0'};
    // Erasing must find the old Data line before and the new one after. What remains has to be
    // equal, including the class ids in the root and storage lines.
    ASSERT_EQ(before.erase(oldData), 1u);
    ASSERT_EQ(after.erase("S 'Pathmere Zorvex/Data' " + hexOf(newBytes)), 1u);
    EXPECT_EQ(after, before);
}

}  // namespace
