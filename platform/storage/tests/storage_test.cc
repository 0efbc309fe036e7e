#include "platform/storage/storage.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"

using namespace zx;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kRwExcl = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRdExcl = STGM_READ | STGM_SHARE_EXCLUSIVE;

HRESULT putStream(IStorage* stg, const std::string& name, const std::string& bytes) {
    StgRef<IStream> s;
    HRESULT hr = stg->CreateStream(name, kRwExcl | STGM_CREATE, s.put());
    if (FAILED(hr)) return hr;
    ULONG n = 0;
    hr = s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n);
    return FAILED(hr) ? hr : (n == bytes.size() ? S_OK : E_FAIL);
}

std::string getStream(IStorage* stg, const std::string& name, HRESULT* result = nullptr) {
    StgRef<IStream> s;
    HRESULT hr = stg->OpenStream(name, kRdExcl, s.put());
    if (result) *result = hr;
    if (FAILED(hr)) return {};
    STATSTG st;
    s->Stat(&st, STATFLAG_NONAME);
    std::string out(st.size, '\0');
    ULONG n = 0;
    s->Read(out.data(), static_cast<ULONG>(out.size()), &n);
    out.resize(n);
    return out;
}

// A small file: streams at the root, a sub-storage with a stream and a
// nested storage, a class id on the sub-storage.
void writeSample(const std::string& path) {
    StgRef<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(path, kRwExcl | STGM_CREATE, root.put()), S_OK);
    ASSERT_EQ(putStream(root.get(), "Alpha", "first stream"), S_OK);
    ASSERT_EQ(putStream(root.get(), "Empty", ""), S_OK);
    StgRef<IStorage> sub;
    ASSERT_EQ(root->CreateStorage("Pathmere Zorvex", kRwExcl | STGM_CREATE, sub.put()), S_OK);
    StgClassId id{};
    for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(sub->SetClass(id), S_OK);
    ASSERT_EQ(putStream(sub.get(), "Data", std::string(5000, 'x') + "end"), S_OK);
    StgRef<IStorage> deep;
    ASSERT_EQ(sub->CreateStorage("Deep", kRwExcl, deep.put()), S_OK);
    ASSERT_EQ(putStream(deep.get(), "Leaf", std::string("\0\1\2\3", 4)), S_OK);
}

TEST(Storage, WrittenTreeReadsBack) {
    test::TempDir dir;
    const std::string path = dir.path() + "/sample.stg";
    writeSample(path);

    StgRef<IStorage> root;
    ASSERT_EQ(StgOpenStorage(path, STGM_READ | STGM_SHARE_DENY_WRITE, root.put()), S_OK);
    std::vector<STATSTG> top;
    ASSERT_EQ(root->EnumElements(&top), S_OK);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(getStream(root.get(), "alpha"), "first stream");  // names compare without case
    EXPECT_EQ(getStream(root.get(), "Empty"), "");
    StgRef<IStorage> sub;
    ASSERT_EQ(root->OpenStorage("Pathmere Zorvex", kRdExcl, sub.put()), S_OK);
    STATSTG st;
    ASSERT_EQ(sub->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.type, STGTY_STORAGE);
    EXPECT_EQ(st.clsid[0], 0xA0);
    EXPECT_EQ(st.clsid[15], 0xAF);
    EXPECT_EQ(getStream(sub.get(), "Data"), std::string(5000, 'x') + "end");
    StgRef<IStorage> deep;
    ASSERT_EQ(sub->OpenStorage("Deep", kRdExcl, deep.put()), S_OK);
    EXPECT_EQ(getStream(deep.get(), "Leaf"), std::string("\0\1\2\3", 4));
}

TEST(Storage, CallErrors) {
    test::TempDir dir;
    const std::string path = dir.path() + "/sample.stg";
    writeSample(path);
    StgRef<IStorage> r;
    EXPECT_EQ(StgOpenStorage(dir.path() + "/none.stg", kRdExcl, r.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(StgOpenStorage(dir.path() + "/no/such.stg", kRdExcl, r.put()), STG_E_PATHNOTFOUND);
    EXPECT_EQ(StgCreateDocfile(path, kRwExcl, r.put()), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(StgCreateDocfile(dir.path() + "/x.stg", STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_CREATE, r.put()),
              STG_E_INVALIDFLAG);
    EXPECT_EQ(StgOpenStorage(path, kRwExcl | STGM_TRANSACTED, r.put()), STG_E_INVALIDFLAG);

    StgRef<IStorage> ro;
    ASSERT_EQ(StgOpenStorage(path, STGM_READ | STGM_SHARE_DENY_WRITE, ro.put()), S_OK);
    StgRef<IStream> s;
    EXPECT_EQ(ro->CreateStream("New", kRwExcl | STGM_CREATE, s.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(ro->OpenStream("Alpha", kRwExcl, s.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(ro->OpenStream("Alpha", STGM_READ | STGM_SHARE_DENY_NONE, s.put()), STG_E_INVALIDFLAG);
    EXPECT_EQ(ro->OpenStream("Pathmere Zorvex", kRdExcl, s.put()), STG_E_FILENOTFOUND);
    ASSERT_EQ(ro->OpenStream("Alpha", kRdExcl, s.put()), S_OK);
    StgRef<IStream> again;
    EXPECT_EQ(ro->OpenStream("Alpha", kRdExcl, again.put()), STG_E_ACCESSDENIED);
    EXPECT_EQ(s->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
    s.reset();
    EXPECT_EQ(ro->OpenStream("Alpha", kRdExcl, again.put()), S_OK);

    StgRef<IStorage> rw;
    ro.reset();
    again.reset();
    ASSERT_EQ(StgOpenStorage(path, kRwExcl, rw.put()), S_OK);
    struct NameCase {
        std::string name;
        HRESULT hr;
    };
    const NameCase names[] = {
        {"", STG_E_INVALIDNAME},
        {"a/b", STG_E_INVALIDNAME},
        {"a\\b", STG_E_INVALIDNAME},
        {"a:b", STG_E_INVALIDNAME},
        {"a!b", STG_E_INVALIDNAME},
        {std::string(32, 'n'), STG_E_INVALIDNAME},
        {std::string(31, 'n'), S_OK},
        {"\xC3\xA9t\xC3\xA9", S_OK},
        {"\xFF", STG_E_INVALIDNAME},
        {"ALPHA", STG_E_FILEALREADYEXISTS},  // without STGM_CREATE, and without case
    };
    for (const auto& c : names) {
        StgRef<IStream> n;
        EXPECT_EQ(rw->CreateStream(c.name, kRwExcl, n.put()), c.hr) << c.name;
    }
}

TEST(Storage, CreateReplacesElementAndRevertsOldObjects) {
    test::TempDir dir;
    const std::string path = dir.path() + "/sample.stg";
    writeSample(path);
    StgRef<IStorage> root;
    ASSERT_EQ(StgOpenStorage(path, kRwExcl, root.put()), S_OK);
    {
        StgRef<IStream> open;
        ASSERT_EQ(root->OpenStream("Alpha", kRdExcl, open.put()), S_OK);
        StgRef<IStream> s;
        EXPECT_EQ(root->CreateStream("Alpha", kRwExcl | STGM_CREATE, s.put()), STG_E_ACCESSDENIED);
    }
    ASSERT_EQ(putStream(root.get(), "Alpha", "second"), S_OK);
    StgRef<IStorage> sub;
    ASSERT_EQ(root->OpenStorage("Pathmere Zorvex", kRwExcl, sub.put()), S_OK);
    StgRef<IStorage> deep;
    ASSERT_EQ(sub->OpenStorage("Deep", kRwExcl, deep.put()), S_OK);
    sub.reset();
    // Replacing the sub-storage by a stream of that name reverts what was open inside it.
    ASSERT_EQ(putStream(root.get(), "Pathmere Zorvex", "now a stream"), S_OK);
    StgRef<IStream> leaf;
    EXPECT_EQ(deep->OpenStream("Leaf", kRdExcl, leaf.put()), STG_E_REVERTED);
    std::vector<STATSTG> top;
    ASSERT_EQ(root->EnumElements(&top), S_OK);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].name, "Alpha");
    EXPECT_EQ(top[0].size, 6u);
    EXPECT_EQ(top[2].type, STGTY_STREAM);
    // Releasing the root closes the file: what is still held is reverted.
    StgRef<IStream> alpha;
    ASSERT_EQ(root->OpenStream("Alpha", kRdExcl, alpha.put()), S_OK);
    root.reset();
    char c;
    EXPECT_EQ(alpha->Read(&c, 1, nullptr), STG_E_REVERTED);
    EXPECT_EQ(deep->Commit(STGC_DEFAULT), STG_E_REVERTED);

    ASSERT_EQ(StgOpenStorage(path, kRdExcl, root.put()), S_OK);  // the release wrote the file
    EXPECT_EQ(getStream(root.get(), "Alpha"), "second");
    EXPECT_EQ(getStream(root.get(), "Pathmere Zorvex"), "now a stream");
}

TEST(Storage, LinkedNamesShareTheFile) {
    test::TempDir dir;
    const std::string path = dir.path() + "/target.stg";
    writeSample(path);
    const std::string link = dir.path() + "/link.stg";
    fs::create_symlink(path, link);
    StgRef<IStorage> viaLink, direct;
    ASSERT_EQ(StgOpenStorage(link, kRwExcl, viaLink.put()), S_OK);
    EXPECT_EQ(StgOpenStorage(path, STGM_READ | STGM_SHARE_DENY_NONE, direct.put()), STG_E_SHAREVIOLATION);
    ASSERT_EQ(putStream(viaLink.get(), "Alpha", "through the link"), S_OK);
    viaLink.reset();
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(StgOpenStorage(path, kRdExcl, direct.put()), S_OK);
    EXPECT_EQ(getStream(direct.get(), "Alpha"), "through the link");
}

TEST(Storage, StreamPositionAndSize) {
    // The same calls on a memory stream and on a stream of a file.
    test::TempDir dir;
    StgRef<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(dir.path() + "/s.stg", kRwExcl | STGM_CREATE, root.put()), S_OK);
    StgRef<IStream> fileStream, memStream;
    ASSERT_EQ(root->CreateStream("S", kRwExcl, fileStream.put()), S_OK);
    ASSERT_EQ(CreateMemoryStream(memStream.put()), S_OK);
    for (IStream* s : {fileStream.get(), memStream.get()}) {
        ULONG n = 0;
        ASSERT_EQ(s->Write("abcdef", 6, &n), S_OK);
        EXPECT_EQ(n, 6u);
        uint64_t pos = 99;
        ASSERT_EQ(s->Seek(-2, STREAM_SEEK_END, &pos), S_OK);
        EXPECT_EQ(pos, 4u);
        char buf[8] = {};
        ASSERT_EQ(s->Read(buf, 8, &n), S_OK);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(std::string(buf, 2), "ef");
        EXPECT_EQ(s->Read(buf, 8, &n), S_OK);  // at the end: S_OK, nothing read
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(s->Seek(-1, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
        EXPECT_EQ(s->Seek(0, 7, &pos), STG_E_INVALIDFUNCTION);
        ASSERT_EQ(s->Seek(2, STREAM_SEEK_END, nullptr), S_OK);  // past the end: the gap reads 0
        ASSERT_EQ(s->Write("Z", 1, nullptr), S_OK);
        ASSERT_EQ(s->SetSize(10), S_OK);
        STATSTG st;
        ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
        EXPECT_EQ(st.size, 10u);
        EXPECT_EQ(st.type, STGTY_STREAM);
        ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(s->Read(buf, 8, &n), S_OK);
        EXPECT_EQ(std::string(buf, 8), std::string("abcdef\0\0", 8));
        ASSERT_EQ(s->Read(buf, 8, &n), S_OK);
        EXPECT_EQ(std::string(buf, n), std::string("Z\0", 2));
        ASSERT_EQ(s->SetSize(3), S_OK);
        ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(s->Read(buf, 8, &n), S_OK);
        EXPECT_EQ(std::string(buf, n), "abc");
        EXPECT_EQ(s->SetSize(kMaxStreamSize + 1), STG_E_MEDIUMFULL);
    }
}

struct ShareCase {
    DWORD first, second;
    HRESULT expected;
};
const ShareCase kShareCases[] = {
    {kRwExcl, kRwExcl, STG_E_SHAREVIOLATION},
    {kRwExcl, STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_SHAREVIOLATION},
    {kRwExcl, STGM_READ | STGM_SHARE_DENY_NONE, STG_E_SHAREVIOLATION},
    {STGM_READ | STGM_SHARE_DENY_WRITE, STGM_READ | STGM_SHARE_DENY_WRITE, S_OK},
    {STGM_READ | STGM_SHARE_DENY_WRITE, kRwExcl, STG_E_SHAREVIOLATION},
    {STGM_READ | STGM_SHARE_DENY_WRITE, STGM_READWRITE | STGM_SHARE_DENY_NONE, STG_E_SHAREVIOLATION},
    {STGM_READ | STGM_SHARE_DENY_NONE, STGM_READWRITE | STGM_SHARE_DENY_NONE, S_OK},
    {STGM_READ | STGM_SHARE_DENY_NONE, STGM_READ | STGM_SHARE_DENY_READ, STG_E_SHAREVIOLATION},
    {STGM_READ | STGM_SHARE_DENY_NONE, STGM_READ | STGM_SHARE_EXCLUSIVE, STG_E_SHAREVIOLATION},
    {STGM_WRITE | STGM_SHARE_DENY_NONE, STGM_READ | STGM_SHARE_DENY_READ, S_OK},
};

ZX_CHILD_MAIN(share_expect) {
    StgRef<IStorage> r;
    const HRESULT hr = StgOpenStorage(args.at(0), static_cast<DWORD>(std::stoul(args.at(1))), r.put());
    return hr == static_cast<HRESULT>(std::stoul(args.at(2))) ? 0 : 1;
}

TEST(Storage, ShareModesWithinAndAcrossProcesses) {
    test::TempDir dir;
    const std::string path = dir.path() + "/share.stg";
    writeSample(path);
    for (const auto& c : kShareCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
        StgRef<IStorage> a, b;
        ASSERT_EQ(StgOpenStorage(path, c.first, a.put()), S_OK);
        EXPECT_EQ(StgOpenStorage(path, c.second, b.put()), c.expected);
        b.reset();
        EXPECT_EQ(test::runChild("share_expect", {path, std::to_string(c.second),
                                                  std::to_string(static_cast<uint32_t>(c.expected))}),
                  0);
    }
    // The lock file goes with its last user.
    EXPECT_FALSE(fs::exists(dir.path() + "/.share.stg.zxlock"));
}

TEST(Storage, DamagedFilesAreRefusedAndKept) {
    test::TempRoot machine;  // the format library's complaints go to its debug log
    test::TempDir dir;
    const std::string good = dir.path() + "/good.stg";
    writeSample(good);
    const std::string bytes = test::readFile(good);
    ASSERT_GT(bytes.size(), 2048u);

    struct Case {
        std::string name;
        std::string content;
        HRESULT expected;  // 0: any failure
    };
    std::vector<Case> cases = {
        {"empty", "", STG_E_FILEALREADYEXISTS},
        {"text", "plain text, no compound file", STG_E_FILEALREADYEXISTS},
        {"signature only", bytes.substr(0, 8), STG_E_INVALIDHEADER},
        {"half header", bytes.substr(0, 300), STG_E_INVALIDHEADER},
        {"header only", bytes.substr(0, 512), 0},
        {"truncated", bytes.substr(0, bytes.size() / 2), 0},
        {"one sector short", bytes.substr(0, bytes.size() - 512), 0},
    };
    std::string badOrder = bytes;
    badOrder[0x1C] = 0;
    cases.push_back({"byte order", badOrder, STG_E_INVALIDHEADER});
    std::string badFat = bytes;
    for (size_t i = 0x4C; i < 0x4C + 16; ++i) badFat[i] = '\x7F';  // first FAT sectors far outside
    cases.push_back({"fat outside", badFat, 0});
    std::string badDir = bytes;
    badDir[0x30] = '\x70';  // directory start outside the file
    cases.push_back({"directory outside", badDir, 0});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/bad.stg";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        for (DWORD mode : {kRwExcl, STGM_READ | STGM_SHARE_DENY_WRITE}) {
            StgRef<IStorage> r;
            const HRESULT hr = StgOpenStorage(path, mode, r.put());
            if (c.expected)
                EXPECT_EQ(hr, c.expected);
            else
                EXPECT_TRUE(hr == STG_E_INVALIDHEADER || hr == STG_E_DOCFILECORRUPT) << std::hex << hr;
            EXPECT_FALSE(r);
        }
        EXPECT_EQ(test::readFile(path), c.content);
    }
}

// The bytes this process has read so far (every read call counts, the
// holes of a sparse file too).
uint64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Mended: a large file of another kind is refused as no compound file from
// its first bytes, without being read whole (the opener was held while
// hundreds of megabytes were read); a file that starts as one is read.
TEST(Storage, ALargeFileOfAnotherKindIsRefusedWithoutReadingItWhole) {
    test::TempDir dir;
    const std::string path = dir.path() + "/large.tune";
    constexpr off_t kSize = off_t(256) << 20;
    {
        std::ofstream(path, std::ios::binary) << "This is no tune file.";
    }
    ASSERT_EQ(::truncate(path.c_str(), kSize), 0);  // sparse: nothing more on the disk
    ASSERT_GT(bytesReadByProcess(), 0u) << "no read count for this process";
    for (DWORD mode : {kRwExcl, STGM_READ | STGM_SHARE_DENY_WRITE}) {
        const uint64_t before = bytesReadByProcess();
        StgRef<IStorage> r;
        EXPECT_EQ(StgOpenStorage(path, mode, r.put()), STG_E_FILEALREADYEXISTS);
        EXPECT_FALSE(r);
        EXPECT_LT(bytesReadByProcess() - before, uint64_t(1) << 20);
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);

    // A compound file is still read whole.
    const std::string good = dir.path() + "/good.stg";
    writeSample(good);
    const uint64_t size = fs::file_size(good);
    const uint64_t before = bytesReadByProcess();
    StgRef<IStorage> r;
    ASSERT_EQ(StgOpenStorage(good, kRdExcl, r.put()), S_OK);
    EXPECT_GE(bytesReadByProcess() - before, size);
}

TEST(Storage, CreateOverOtherFileReplacesItOnlyWhenWritten) {
    test::TempDir dir;
    const std::string path = dir.path() + "/other.txt";
    std::ofstream(path) << "not a compound file";
    ::chmod(path.c_str(), 0640);
    StgRef<IStorage> r;
    ASSERT_EQ(StgCreateDocfile(path, kRwExcl | STGM_CREATE, r.put()), S_OK);
    ASSERT_EQ(putStream(r.get(), "S", "new"), S_OK);
    EXPECT_EQ(test::readFile(path), "not a compound file");
    ASSERT_EQ(r->Commit(STGC_DEFAULT), S_OK);
    r.reset();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its permissions
    ASSERT_EQ(StgOpenStorage(path, kRdExcl, r.put()), S_OK);
    EXPECT_EQ(getStream(r.get(), "S"), "new");
    r.reset();
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "other.txt");  // no temporary file left
}

// A change kept in another file beside the file (StgOpenStorageInto, as a
// call writes a file its answer may still take back): the file is only
// read and stays byte for byte as it was; the other file holds the whole
// tree with the change, and the file's permissions. Several such opens of
// one file go together (each reads it, denying writers only), and one is
// refused where opening the file itself for writing would be.
TEST(Storage, AChangeKeptInAnotherFileLeavesTheFileAsItWas) {
    test::TempDir dir;
    const std::string path = dir.path() + "/kept.stg";
    writeSample(path);
    ::chmod(path.c_str(), 0640);
    const std::string before = test::readFile(path);
    const std::string file = StgFilePath(path);
    const std::string into[2] = {StgNameBeside(file, "call"), StgNameBeside(file, "call")};
    ASSERT_NE(into[0], into[1]);
    EXPECT_EQ(fs::path(into[0]).parent_path(), fs::path(file).parent_path());
    {
        StgRef<IStorage> a, b;
        ASSERT_EQ(StgOpenStorageInto(path, into[0], kRwExcl, a.put()), S_OK);
        ASSERT_EQ(StgOpenStorageInto(path, into[1], kRwExcl, b.put()), S_OK) << "two at once";
        StgRef<IStorage> writer;
        EXPECT_EQ(StgOpenStorage(path, kRwExcl, writer.put()), STG_E_SHAREVIOLATION) << "writers are denied";
        ASSERT_EQ(putStream(a.get(), "Alpha", "changed"), S_OK);
        ASSERT_EQ(putStream(b.get(), "Alpha", "changed too"), S_OK);
    }
    EXPECT_EQ(test::readFile(path), before);
    for (const auto& [f, alpha] : {std::pair{into[0], "changed"}, std::pair{into[1], "changed too"}}) {
        SCOPED_TRACE(f);
        struct stat st;
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        StgRef<IStorage> r;
        ASSERT_EQ(StgOpenStorage(f, kRdExcl, r.put()), S_OK);
        EXPECT_EQ(getStream(r.get(), "Alpha"), alpha);
        StgRef<IStorage> sub;
        ASSERT_EQ(r->OpenStorage("Pathmere Zorvex", kRdExcl, sub.put()), S_OK);
        EXPECT_EQ(getStream(sub.get(), "Data"), std::string(5000, 'x') + "end") << "the rest of the tree kept";
    }
    ::chmod(path.c_str(), 0440);
    StgRef<IStorage> r;
    if (::geteuid() != 0) {
        EXPECT_EQ(StgOpenStorageInto(path, into[0], kRwExcl, r.put()), STG_E_ACCESSDENIED) << "a read-only file";
    }
    EXPECT_EQ(StgOpenStorageInto(dir.path() + "/none.stg", into[0], kRwExcl, r.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(StgOpenStorageInto(path, into[0], kRdExcl, r.put()), STG_E_INVALIDFLAG);
}

ZX_CHILD_MAIN(commit_small_disk) {
    // A file size limit stands in for a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    StgRef<IStorage> r;
    if (StgOpenStorage(args.at(0), kRwExcl, r.put()) != S_OK) return 2;
    if (putStream(r.get(), "Big", std::string(1 << 20, 'b')) != S_OK) return 3;
    return r->Commit(STGC_DEFAULT) == STG_E_MEDIUMFULL ? 0 : 1;
}

TEST(Storage, FullDiskKeepsTheOldFile) {
    test::TempDir dir;
    const std::string path = dir.path() + "/full.stg";
    writeSample(path);
    const std::string before = test::readFile(path);
    EXPECT_EQ(test::runChild("commit_small_disk", {path}), 0);
    EXPECT_EQ(test::readFile(path), before);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "full.stg");
}

// A process of this system that made files beside others in the folder
// (args: the folder) and ended without removing them, as a killed one
// does: one named for a call, what a file held ("kept", for a file that is
// gone since and for one still there), a copy on its way to being kept,
// the storage's temporary files (one beside a file, one beside the call's
// file), and one written as an older make names them. It writes the names,
// one a line, to <folder>/made.
ZX_CHILD_MAIN(leave_files_beside) {
    const std::string folder = args.at(0);
    const std::string call = StgNameBeside(StgFilePath(folder + "/a.stg"), "call");
    // "<folder>/.a.stg.<pid>-<start>-call<n>.zxtmp": the process's tag.
    const std::string base = fs::path(call).filename().string();
    const std::string tag = base.substr(std::string(".a.stg.").size(),
                                        base.rfind("call") - std::string(".a.stg.").size());
    const std::vector<std::pair<std::string, std::string>> made = {
        {call, "call"},
        {StgNameBeside(StgFilePath(folder + "/gone.stg"), "kept"), "what gone.stg held"},
        {StgNameBeside(StgFilePath(folder + "/there.stg"), "kept"), "what there.stg held"},
        {StgNameBeside(StgFilePath(folder + "/there.stg"), "keeping"), "what there.stg held, in part"},
        {folder + "/.a.stg." + tag + "7.zxtmp", "a temporary file"},
        {folder + "/." + base + "." + tag + "3.zxtmp", "the call's file on its way"},
        {folder + "/.a.stg." + std::to_string(::getpid()) + "-call9.zxtmp", "an older make's"},
        {folder + "/.a.stg." + std::to_string(::getpid()) + "-4.zxtmp", "an older make's temporary file"},
    };
    std::string names;
    for (const auto& [file, text] : made) {
        std::ofstream(file) << text;
        names += fs::path(file).filename().string() + "\n";
    }
    std::ofstream(folder + "/made") << names;
    return 0;
}

// Sound behaviour: what a process that ended in the middle of its writes
// left beside the files of a folder (killed while the file written beside a
// target waited for its sync, or at its put in place) goes with the next
// write of any file in that folder; where the file it was beside is gone,
// what that file held is put back in its place, and never over a file that
// stands. Mended: the file written beside a target was never removed (its
// temporary file's name begins "..NAME."), the others only when that same
// target was written again. A running process's files stay (this one's,
// and one of an older make whose process runs), as do the lock file of a
// file in use and files that are not the system's; a file named for a
// process whose number runs again in a later process (its start differs)
// goes. Files named for another machine's process (a shared folder) stay.
TEST(Storage, WhatEndedProcessesLeftGoesWithTheNextWriteInTheFolder) {
    test::TempRoot root;  // the ended child says what it does in a root of its own
    test::TempDir dir;
    const std::string folder = fs::canonical(dir.path()).string();
    std::ofstream(folder + "/there.stg") << "there as it stands";
    // A file in use: its lock file.
    writeSample(folder + "/held.stg");
    StgRef<IStorage> held;
    ASSERT_EQ(StgOpenStorage(folder + "/held.stg", STGM_READ | STGM_SHARE_DENY_WRITE, held.put()), S_OK);
    ASSERT_TRUE(fs::exists(folder + "/.held.stg.zxlock"));
    const pid_t child = test::spawnChild("leave_files_beside", {folder});
    ASSERT_GT(child, 0);
    ASSERT_EQ(test::waitChild(child), 0);
    std::vector<std::string> left;
    {
        std::istringstream in(test::readFile(folder + "/made"));
        for (std::string line; std::getline(in, line);) left.push_back(line);
    }
    ASSERT_EQ(left.size(), 8u);
    fs::remove(folder + "/made");

    // This process's own, running.
    const std::string mine = StgNameBeside(StgFilePath(folder + "/a.stg"), "call");
    std::ofstream(mine) << "this process's call";
    const std::string mineName = fs::path(mine).filename().string();  // ".a.stg.<pid>-<start>-<machine>-call<n>.zxtmp"
    const std::string machine = mineName.substr(mineName.rfind("call") - 9, 8);
    const std::string pid = std::to_string(::getpid()) + "-";
    const std::string olderMine = folder + "/.b.stg." + pid + "call1.zxtmp";
    std::ofstream(olderMine) << "an older make's, its process running";
    // This process's number, given to another process started earlier.
    const std::string reused = folder + "/.b.stg." + pid + "1-" + machine + "-call2.zxtmp";
    std::ofstream(reused) << "an ended process's";
    // The ended child's number on another machine sharing the folder.
    const std::string otherMachine = folder + "/.b.stg." + std::to_string(child) + "-5-" +
                                     (machine == "ffffffff" ? "00000000" : "ffffffff") + "-call3.zxtmp";
    std::ofstream(otherMachine) << "another machine's, its process maybe running";
    // A lock file nobody holds (its last user killed).
    std::ofstream(folder + "/.free.stg.zxlock") << "";
    // Not the system's.
    for (const char* other : {".notes.txt", ".a.stg.zxtmp", ".a.stg.12x-3.zxtmp", "a.stg.123-4.zxtmp", ".a.stg.-4.zxtmp"})
        std::ofstream(folder + "/" + other) << "someone's";

    // The next write in the folder: another file, written whole.
    writeSample(folder + "/written.stg");

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {".a.stg.-4.zxtmp", ".a.stg.12x-3.zxtmp", ".a.stg.zxtmp", ".held.stg.zxlock",
                                         ".notes.txt",      "a.stg.123-4.zxtmp",  "gone.stg",     "held.stg",
                                         "there.stg",       "written.stg",        mineName,
                                         fs::path(olderMine).filename().string(),
                                         fs::path(otherMachine).filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(test::readFile(folder + "/gone.stg"), "what gone.stg held") << "put back where it was gone";
    EXPECT_EQ(test::readFile(folder + "/there.stg"), "there as it stands") << "never over a file that stands";
    StgRef<IStorage> written;
    EXPECT_EQ(StgOpenStorage(folder + "/written.stg", kRdExcl, written.put()), S_OK);

    // The folder cleared when a program starts: the same, with no write.
    std::ofstream(reused) << "an ended process's";
    std::ofstream(folder + "/.free.stg.zxlock") << "";
    StgClearLeftFiles(folder);
    EXPECT_FALSE(fs::exists(reused));
    EXPECT_FALSE(fs::exists(folder + "/.free.stg.zxlock"));
    EXPECT_TRUE(fs::exists(folder + "/.held.stg.zxlock"));
    EXPECT_TRUE(fs::exists(mine));
}

// Rewrites the file again and again; stream "Gen" holds the generation and
// stream "Body" a large block whose every byte derives from it.
std::string body(uint32_t gen) {
    std::string s(3 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + gen * 13) & 0xFF);
    return s;
}

ZX_CHILD_MAIN(commit_loop) {
    StgRef<IStorage> r;
    if (StgOpenStorage(args.at(0), kRwExcl, r.put()) != S_OK) return 2;
    for (uint32_t gen = 1;; ++gen) {
        if (putStream(r.get(), "Gen", std::to_string(gen)) != S_OK) return 3;
        if (putStream(r.get(), "Body", body(gen)) != S_OK) return 3;
        if (r->Commit(STGC_DEFAULT) != S_OK) return 4;
    }
}

TEST(Storage, KilledDuringCommitLeavesOldOrNewFile) {
    test::TempDir dir;
    const std::string path = dir.path() + "/crash.stg";
    {
        StgRef<IStorage> r;
        ASSERT_EQ(StgCreateDocfile(path, kRwExcl | STGM_CREATE, r.put()), S_OK);
        ASSERT_EQ(putStream(r.get(), "Gen", "0"), S_OK);
        ASSERT_EQ(putStream(r.get(), "Body", body(0)), S_OK);
    }
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 4; ++round) {
        // A replaced file has a new inode and a new time (inode numbers alone repeat).
        auto inode = [&] {
            struct stat st {};
            ::stat(path.c_str(), &st);
            return std::pair(st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
        };
        const pid_t child = test::spawnChild("commit_loop", {path});
        ASSERT_GT(child, 0);
        // Let it replace the file one to three times, then kill it at some
        // moment of a later commit.
        const int commits = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < commits; ++i) {
            const auto was = inode();
            ASSERT_TRUE(test::waitUntil([&] { return inode() != was; }, 20000));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        ::kill(child, SIGKILL);
        EXPECT_EQ(test::waitChild(child), 128 + SIGKILL);

        StgRef<IStorage> r;
        ASSERT_EQ(StgOpenStorage(path, kRwExcl, r.put()), S_OK) << "round " << round;
        const uint32_t gen = static_cast<uint32_t>(std::stoul(getStream(r.get(), "Gen")));
        EXPECT_GE(gen, static_cast<uint32_t>(commits));
        EXPECT_TRUE(getStream(r.get(), "Body") == body(gen)) << "round " << round;
    }
    // The next commit clears what the killed writers left behind.
    StgRef<IStorage> r;
    ASSERT_EQ(StgOpenStorage(path, kRwExcl, r.put()), S_OK);
    ASSERT_EQ(putStream(r.get(), "Gen", "0"), S_OK);
    ASSERT_EQ(r->Commit(STGC_DEFAULT), S_OK);
    r.reset();
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "crash.stg");
}

}  // namespace

namespace {

// Once the format library is in use, its messages go to the debug output
// and never to stderr, those without a domain as well as its own domains'.
TEST(Storage, FormatLibraryMessagesGoToTheDebugOutputNotStderr) {
    test::TempRoot machine;
    test::TempDir dir;
    writeSample(dir.path() + "/sample.stg");  // puts the format library to use

    const std::string errPath = dir.path() + "/stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE* err = std::fopen(errPath.c_str(), "w");
    ASSERT_TRUE(saved >= 0 && err);
    ::dup2(::fileno(err), 2);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", "complaint without a domain");
    g_log("libgsf", G_LOG_LEVEL_WARNING, "%s", "complaint of the library");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(err);

    EXPECT_EQ(test::readFile(errPath), "");
    const std::string log = test::readFile(runDir() + "/debug.log");
    for (const char* text : {"complaint without a domain", "complaint of the library"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

}  // namespace
