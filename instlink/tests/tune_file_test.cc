/*
 * Tests how a method, with its scan events and control blocks, is stored in a compound file and
 * read back. The helpers write and read a CMSMethodFile and swap the raw bytes of its "Data"
 * stream, so a test can save a good method, change chosen offsets and read it again. Those offsets
 * follow the layout EmptyMethodLayout checks: heading, two settings lists, value sources, then
 * events and blocks as lists of id and value pairs. Other tests cover the method's arrays, the
 * default blocks kept in the default tune file, and edits of stored values without loading a
 * method.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "corekit/StorageEnh.h"
#include "instlink/MSMethod.h"
#include "instlink_fixture.h"
#include "platform/storage/storage.h"

namespace {

const std::string kSub = "Pathmere Zorvex";
const CMSIdentity kLC(12, 2, 1);

struct TuneFileTest : ServerTest {
    zx::test::TempDir dir;
    std::string path() const { return dir.path() + "/method.tune"; }
};

// The result is asked for after Close, so a failure that shows only while the storage is being
// closed also makes this false.
bool writeMethod(CMSMethodFile& m, const std::string& file) {
    CStorageEnh st;
    if (!st.Open(file, kSub, true, false)) return false;
    const bool ok = m.Write(st, true);
    st.Close();
    return ok && SUCCEEDED(st.GetLastResult());
}

// Opens for reading only. When Read refuses the file, the reason stays in the method's
// GetLastError, which the tests look at after the storage is closed.
bool readMethod(CMSMethodFile& m, const std::string& file) {
    CStorageEnh st;
    if (!st.Open(file, kSub, false, true)) return false;
    const bool ok = m.Read(st);
    st.Close();
    return ok;
}

// An empty result means a stream of no bytes or one that could not be opened. A test that needs
// the stream to exist must check for that itself.
std::vector<uint8_t> streamBytes(const std::string& file, const char* name) {
    CStorageEnh st;
    std::vector<uint8_t> out;
    if (!st.Open(file, kSub, false, true) || !st.OpenStream(name, false)) return out;
    uint8_t buf[4096];
    ULONG n = 0;
    while (st.Read(buf, sizeof buf, &n) && n) out.insert(out.end(), buf, buf + n);
    return out;
}

// The stream must end where bytes ends, with no tail of the old data, or the cases that cut it
// short would test nothing. It returns void because it uses ASSERT; a failure there leaves only
// this helper, and the calling test runs on.
void replaceData(const std::string& file, const std::vector<uint8_t>& bytes) {
    CStorageEnh st;
    ASSERT_TRUE(st.Open(file, kSub, false, false));
    ASSERT_TRUE(st.OpenStream("Data", true));
    ULONG n = 0;
    ASSERT_TRUE(st.Write(bytes.data(), ULONG(bytes.size()), &n));
    st.Close();
}

template <class T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// A method of two scan events and two control blocks.
void fill(CMSMethodFile& m) {
    ASSERT_TRUE(m.Initialise(kLC));
    m.SetDefault(MSIO_DEFAULT_MANUALTUNE);
    m.SetSimScans(1);
    m.SetMasterSettings({CBScanTime, CBLCSourceMode});
    m.SetSystemSettings({CBLCSourceTemp});
    unsigned long i = 0;
    for (double hi : {5.0, 12.5}) {
        // AddSE and AddCB hand back the index of the new entry through i, which nothing else here
        // changes. Both arrays grow in step, so the event and the block of one round share an
        // index.
        m.AddSE(i);
        CMSIOScanEvent* se = m.LockSE(i);
        se->SetName("SIM " + std::to_string(i));
        se->SetSEHiTime(hi);
        se->SetSELoMass(150 + i);
        // 250 + 1/64 is exact in binary, so the reading tests can compare it for equality.
        se->SetSEHiMass(250.015625);
        se->SetSEControl(double(i));
        se->SetSEGroupSE(7);
        se->SetDMZoom(4);
        m.AddCB(i);
        m.LockCB(i)->SetCBLCNeedle(1 + i);
    }
    // The global default block is part of the "Data" stream too, so it gets a value of its own for
    // the round trip to show.
    m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->SetCBDetector(900);
}

}  // namespace

TEST_F(TuneFileTest, RoundTripThroughACompoundFile) {
    CMSMethodFile m;
    fill(m);
    ASSERT_TRUE(writeMethod(m, path()));

    CMSMethodFile back;
    ASSERT_TRUE(readMethod(back, path())) << back.GetLastError();
    EXPECT_TRUE(back.GetIdentity() == kLC);
    EXPECT_EQ(back.GetDefault(), MSIO_DEFAULT_MANUALTUNE);
    EXPECT_EQ(back.GetSimScans(), 1u);
    EXPECT_EQ(back.GetMasterSettings(), m.GetMasterSettings());
    EXPECT_EQ(back.GetSystemSettings(), m.GetSystemSettings());
    ASSERT_EQ(back.GetSECount(), 2u);
    ASSERT_EQ(back.GetCBCount(), 2u);
    for (unsigned long i = 0; i < 2; ++i) {
        const CMSIOScanEvent* a = m.LockSE(i);
        const CMSIOScanEvent* b = back.LockSE(i);
        EXPECT_TRUE(*a == *b) << i;
        EXPECT_EQ(b->GetSEControl(), double(i));
        EXPECT_EQ(b->GetSEGroupSE(), double(i));  // groups are not kept
        EXPECT_EQ(b->GetSEHiMass(), 250.015625);
        EXPECT_EQ(back.LockCB(i)->GetCBLCNeedle(), 1.0 + i);
        EXPECT_EQ(back.LockCB(i)->GetName(), "Control" + std::to_string(i));
    }
    EXPECT_EQ(back.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->GetCBDetector(),
              m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->GetCBDetector());
    // The method's run time is the latest end time of its events, here that of the second.
    EXPECT_EQ(back.GetTotalRuntime(), 12.5);
    // The per-scan list: the master list, then every member with a local
    // value source.
    std::vector<int32_t> perScan = m.GetMasterSettings();
    for (int id = 0; id < CBMembers; ++id)
        if (CMSIOControlBlock::GetSource(id) & MSIO_SOURCE_LOCAL) perScan.push_back(id);
    EXPECT_EQ(back.GetPerScanSettings(), perScan);

    // The independent reader sees the sub-storage, "Data" of version 2 and
    // an empty "Text".
    const std::string script =
        "import sys, struct, olefile\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "d = o.openstream('Pathmere Zorvex/Data').read()\n"
        "print(*struct.unpack('<iiIIIIII', d[:32]), len(o.openstream('Pathmere Zorvex/Text').read()))\n";
    std::string out;
    // The script stands in double quotes for the shell, so it may use only single quotes itself.
    // Errors go to the same output, which makes a Python failure visible in the message.
    ASSERT_EQ(zx::test::runCommand("/usr/bin/python3 -c \"" + script + "\" '" + path() + "' 2>&1", &out), 0)
        << out;
    // In order: version 2, default 2, two scan events, two control blocks, one SIM scan, the
    // identity 12 2 1, and the length of "Text". The counts therefore lie at offsets 8 and 12,
    // where DamagedFilesAreRefused changes them.
    EXPECT_EQ(out, "2 2 2 2 1 12 2 1 0\n");
}

TEST_F(TuneFileTest, EmptyMethodLayout) {
    CMSMethodFile m;
    ASSERT_TRUE(m.Initialise(CMSIdentity(12, 2, 0)));
    m.SetMasterSettings({5, 6});
    ASSERT_TRUE(writeMethod(m, path()));
    const auto d = streamBytes(path(), "Data");
    // heading 32, lists 4 + 8 and 4, value sources 4 + 129 x 8,
    // the global default block 4 + 4 + 4 + 129 x 12
    ASSERT_EQ(d.size(), 32u + 12 + 4 + 1036 + 1560);
    // 32 + 12 + 4 = 48 is where the value sources begin, with their count: one for each of the 129
    // control-block members.
    uint32_t v;
    std::memcpy(&v, d.data() + 48, 4);
    EXPECT_EQ(v, 129u);
    CMSMethodFile back;
    ASSERT_TRUE(readMethod(back, path()));
    EXPECT_EQ(back.GetSECount(), 0u);
    EXPECT_TRUE(back.GetIdentity() == CMSIdentity(12, 2, 0));
    EXPECT_EQ(back.GetPerScanSettings(), back.GetMasterSettings());
    EXPECT_EQ(streamBytes(path(), "Text").size(), 0u);
}

TEST_F(TuneFileTest, StoredNumbersAbove510AreUnassigned) {
    CMSMethodFile m;
    fill(m);
    ASSERT_TRUE(writeMethod(m, path()));
    auto d = streamBytes(path(), "Data");
    // fill() stores two master settings and one system setting, so the lists take 4 + 8 and 4 + 4
    // bytes. With 4 + 129 x 8 for the value sources, the first scan event starts at 1088.
    const size_t firstSE = 32 + 4 + 8 + 4 + 4 + 4 + 129 * 8;
    double number;
    std::memcpy(&number, d.data() + firstSE, 8);
    // Makes sure the computed offset really holds the number of event 0 before it is overwritten.
    ASSERT_EQ(number, 0.0);
    put(d, firstSE, 600.0);
    // The number is stored a second time as a member. In front of its value lie the leading number
    // (8), the name length (4), "SIM 0" (10), the member count (4), the pairs before it at 12
    // bytes each, and its own 4-byte id.
    const size_t numberValue = firstSE + 8 + 4 + 2 * 5 + 4 + SEScanEvent * 12 + 4;
    std::memcpy(&number, d.data() + numberValue, 8);
    ASSERT_EQ(number, 0.0);
    put(d, numberValue, 600.0);
    replaceData(path(), d);
    CMSMethodFile back;
    ASSERT_TRUE(readMethod(back, path()));
    EXPECT_EQ(back.LockSE(0)->GetScanEvent(), 511u);
    // The second event was not edited and keeps its number, so the change stays with the one
    // event.
    EXPECT_EQ(back.LockSE(1)->GetScanEvent(), 1u);
}

// A damaged "Data" stream is refused with a reason and the method keeps
// what it held.
TEST_F(TuneFileTest, DamagedFilesAreRefused) {
    CMSMethodFile m;
    fill(m);
    ASSERT_TRUE(writeMethod(m, path()));
    const auto good = streamBytes(path(), "Data");
    // The value sources follow the heading, the master list of two and the system list of one, at
    // 52.
    const size_t sources = 32 + 4 + 8 + 4 + 4;
    const size_t firstSE = sources + 4 + 129 * 8;
    const size_t seMembers = firstSE + 8 + 4 + 2 * 5;  // after "SIM 0"
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    auto cut = [](size_t keep) -> Edit { return [=](std::vector<uint8_t>& b) { b.resize(keep); }; };
    auto u32 = [](size_t off, uint32_t v) -> Edit { return [=](std::vector<uint8_t>& b) { put(b, off, v); }; };
    auto f64 = [](size_t off, double v) -> Edit { return [=](std::vector<uint8_t>& b) { put(b, off, v); }; };
    // The value of a member in the first scan event and in the last block.
    const size_t seValue = seMembers + 4 + SELoMass * 12 + 4;
    // Counted back from the end: the stream closes with the 129 pairs of the last block, so member
    // k begins (129 - k) x 12 bytes before it.
    const size_t needleValue = good.size() - (CBMembers - CBLCNeedle) * 12 + 4;
    // The reason is a piece of the expected message, so a file refused for another cause fails the
    // case. 0x40000000 list entries of 4 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic.
    // The cut at firstSE + 50 falls between pairs: 26 bytes come before them and 24 are two whole
    // pairs.
    struct Case {
        const char* what;
        Edit edit;
        const char* reason;
    } cases[] = {
        {"version 1", u32(0, 1), "version 1"},
        {"empty", cut(0), "empty"},
        {"cut in the heading", cut(20), "heading"},
        {"cut in the value sources", cut(sources + 100), "value sources"},
        {"cut in a scan event", cut(firstSE + 50), "damaged"},
        {"cut in the last control block", cut(good.size() - 3), "damaged"},
        {"scan-event count beyond the file", u32(8, 511), "scan-event count"},
        {"control-block count beyond the limit", u32(12, 600), "control-block count"},
        {"master list beyond the file", u32(32, 0x40000000), "settings list"},
        {"master list with an unknown member", u32(36, 129), "unknown member"},
        {"value-source member out of range", u32(sources + 4, 200), "value sources"},
        {"scan-event member count 28", u32(seMembers, 28), "member count"},
        {"scan-event member id 27", u32(seMembers + 4, 27), "member id"},
        {"scan-event name beyond the file", u32(firstSE + 8, 0x7FFFFFFF), "name"},
        {"control-block member id 129", u32(good.size() - 12, 129), "member id"},
        // Values the instrument could never hold are refused, not loaded
        // as whatever the setters make of them.
        {"scan-event value NaN", f64(seValue, std::nan("")), "not a number"},
        {"control-block value infinite", f64(needleValue, HUGE_VAL), "not a number"},
        {"control-block value absurd", f64(needleValue, 1e300), "far outside its limits"},
        {"scan-event number NaN", f64(firstSE, std::nan("")), "not a number"},
    };
    for (const Case& c : cases) {
        // Starts from the good stream each time, so a case holds only its own damage.
        std::vector<uint8_t> bytes = good;
        c.edit(bytes);
        replaceData(path(), bytes);
        CMSMethodFile held;
        // The method is filled before the failed read, so that anything applied before the refusal
        // would replace values checked below.
        fill(held);
        EXPECT_FALSE(readMethod(held, path())) << c.what;
        EXPECT_NE(held.GetLastError().find(c.reason), std::string::npos) << c.what << ": " << held.GetLastError();
        EXPECT_EQ(held.GetSECount(), 2u) << c.what;
        EXPECT_EQ(held.GetDefault(), MSIO_DEFAULT_MANUALTUNE) << c.what;
        EXPECT_EQ(held.LockSE(1)->GetName(), "SIM 1") << c.what;
    }
    CMSMethodFile none;
    CStorageEnh st;
    // A newly created sub-storage has no streams yet, so Read must name the missing "Data" in its
    // reason.
    ASSERT_TRUE(st.Open(dir.path() + "/other.tune", kSub, true, false));
    EXPECT_FALSE(none.Read(st));
    EXPECT_NE(none.GetLastError().find("\"Data\""), std::string::npos);
}

// Every control-block member at either end of its limits is read: the
// refusal of values far outside them never takes a file this system wrote.
TEST_F(TuneFileTest, MembersAtTheirLimitsReadBack) {
    CMSMethodFile m;
    fill(m);
    for (int id = 0; id < CBMembers; ++id) {
        // Block 0 takes the lower limits and block 1 the upper ones, so one file holds both ends
        // for all 129 members.
        m.LockCB(0)->SetValue(id, CMSIOControlBlock::GetMin(id));
        m.LockCB(1)->SetValue(id, CMSIOControlBlock::GetMax(id));
    }
    ASSERT_TRUE(writeMethod(m, path()));
    CMSMethodFile back;
    EXPECT_TRUE(readMethod(back, path())) << back.GetLastError();
}

// Check judges a file as Read does, tells the identity it was made for and
// applies nothing, not even the value sources the processes share.
TEST_F(TuneFileTest, CheckJudgesAsReadAndAppliesNothing) {
    CMSMethodFile m;
    fill(m);
    const uint32_t before = CMSIOControlBlock::GetSource(CBLCNeedle);
    // Picks a source other than the current one, 2 if it is 1 and 1 otherwise. The file then
    // differs from the process, and a Check that applied it would be noticed.
    CMSIOControlBlock::SetSource(CBLCNeedle, before == 1 ? 2 : 1);
    ASSERT_TRUE(writeMethod(m, path()));
    // The sources belong to the whole process, so the old one is put back before the check, and
    // for later tests too.
    CMSIOControlBlock::SetSource(CBLCNeedle, before);

    CStorageEnh st;
    ASSERT_TRUE(st.Open(path(), kSub, false, true));
    CMSIdentity identity;
    // Starts with old text to show that a successful Check clears it.
    std::string error = "stale";
    EXPECT_TRUE(CMSMethodFile::Check(st, identity, error));
    st.Close();
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(identity == kLC);
    EXPECT_EQ(CMSIOControlBlock::GetSource(CBLCNeedle), before);

    auto bytes = streamBytes(path(), "Data");
    bytes.resize(bytes.size() - 3);
    replaceData(path(), bytes);
    ASSERT_TRUE(st.Open(path(), kSub, false, true));
    EXPECT_FALSE(CMSMethodFile::Check(st, identity, error));
    st.Close();
    CMSMethodFile read;
    EXPECT_FALSE(readMethod(read, path()));
    // For the same damage both ways must give the same words, not just the same verdict.
    EXPECT_EQ(error, read.GetLastError());
}

namespace {

// A storage that refuses the "Data" stream and takes any other in memory.
class RefusingStorage final : public zx::IStorage {
  public:
    // Decides what CreateStream does. It must be set before the storage is used, since calling an
    // empty std::function throws.
    std::function<HRESULT(std::string_view, zx::IStream**)> create;
    // Fixed counts: the object lives on the test's stack and must not delete itself when the
    // storage wrapper lets go of it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT CreateStream(std::string_view name, DWORD, zx::IStream** out) override { return create(name, out); }
    // No stream ever exists beforehand, so a writer has to create each one through CreateStream.
    HRESULT OpenStream(std::string_view, DWORD, zx::IStream**) override { return STG_E_FILENOTFOUND; }
    HRESULT CreateStorage(std::string_view, DWORD, zx::IStorage**) override { return E_NOTIMPL; }
    HRESULT OpenStorage(std::string_view, DWORD, zx::IStorage**) override { return E_NOTIMPL; }
    HRESULT EnumElements(std::vector<zx::STATSTG>*) override { return E_NOTIMPL; }
    HRESULT SetClass(const zx::StgClassId&) override { return S_OK; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Stat(zx::STATSTG*, DWORD) override { return E_NOTIMPL; }
};

// A memory stream that takes at most limit bytes.
class ShortStream final : public zx::IStream {
  public:
    explicit ShortStream(ULONG limit) : left(limit) {}
    ULONG AddRef() override { return ++refs; }
    // The count starts at 1 for whoever receives the pointer. The last Release deletes the object,
    // so it must be made with new.
    ULONG Release() override {
        const ULONG r = --refs;
        if (!r) delete this;
        return r;
    }
    HRESULT Read(void*, ULONG, ULONG* read) override {
        if (read) *read = 0;
        return S_OK;
    }
    // With 100 bytes left, a write of 150 takes 100 and returns STG_E_MEDIUMFULL, with the 100 in
    // *written. The bytes are only counted, not kept, which is why Read has nothing to give.
    HRESULT Write(const void*, ULONG cb, ULONG* written) override {
        const ULONG n = std::min(cb, left);
        left -= n;
        if (written) *written = n;
        return n == cb ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT Seek(int64_t, DWORD, uint64_t* p) override {
        if (p) *p = 0;
        return S_OK;
    }
    HRESULT SetSize(uint64_t) override { return S_OK; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Stat(zx::STATSTG*, DWORD) override { return E_NOTIMPL; }
    ULONG refs = 1;
    ULONG left;
};

}  // namespace

// Write must stop at the first lost stream: "Text" may not be created after "Data" has failed, and
// the failure must be returned. Room for 100 bytes lets the 32-byte heading through, so the second
// case fails in the middle of the data.
TEST_F(TuneFileTest, LostDataIsReportedEvenWhenTextIsWritten) {
    CMSMethodFile m;
    fill(m);
    struct Case {
        const char* what;
        bool dataCreated;
        ULONG dataRoom;
    } cases[] = {{"Data not created", false, 0}, {"Data cut short", true, 100}};
    for (const Case& c : cases) {
        RefusingStorage storage;
        bool textWritten = false;
        storage.create = [&](std::string_view name, zx::IStream** out) -> HRESULT {
            if (name == "Data") {
                if (!c.dataCreated) return STG_E_ACCESSDENIED;
                *out = new ShortStream(c.dataRoom);
                return S_OK;
            }
            textWritten = true;
            *out = new ShortStream(1000);
            return S_OK;
        };
        CStorageEnh st;
        // The wrapper is declared after the storage it points to, so it is destroyed first.
        ASSERT_TRUE(st.Open(&storage));
        EXPECT_FALSE(m.Write(st, true)) << c.what;
        EXPECT_NE(m.GetLastError().find("Data"), std::string::npos) << c.what;
        EXPECT_FALSE(textWritten) << c.what;
        st.Close();
    }
}

TEST_F(TuneFileTest, MethodArrays) {
    CMSMethod m;
    ASSERT_TRUE(m.Initialise(kLC));
    unsigned long i = 0;
    const double ends[] = {5.0, 12.5, 3.0};
    for (double end : ends) {
        // As in fill(), i comes back as the index of the new entry; here event i uses block i
        // until a block is deleted.
        m.AddSE(i);
        m.LockSE(i)->SetSEHiTime(end);
        m.LockSE(i)->SetSEControl(double(i));
        m.AddCB(i);
    }
    // The latest end counts: neither the last event's 3.0 nor the sum 20.5.
    EXPECT_EQ(m.GetTotalRuntime(), 12.5);
    EXPECT_EQ(m.LockCB(2)->GetName(), "Control2");
    EXPECT_TRUE(m.LockCB(2)->GetFlags() & CMSIOControlBlock::kFlagUpdated);
    EXPECT_EQ(m.LockSE(3), nullptr);

    // Deleting a control block: later indexes follow it, its users go to 0.
    EXPECT_TRUE(m.DeleteCB(1));
    EXPECT_FALSE(m.DeleteCB(2));
    EXPECT_EQ(m.LockSE(0)->GetSEControl(), 0);
    EXPECT_EQ(m.LockSE(1)->GetSEControl(), 0);
    EXPECT_EQ(m.LockSE(2)->GetSEControl(), 1);

    EXPECT_TRUE(m.DeleteSE(0));
    EXPECT_FALSE(m.DeleteSE(2));
    ASSERT_EQ(m.GetSECount(), 2u);
    // The remaining events are numbered anew from 0, and the old event 1 with its end of 12.5
    // comes first.
    EXPECT_EQ(m.LockSE(0)->GetScanEvent(), 0u);
    EXPECT_EQ(m.LockSE(1)->GetScanEvent(), 1u);
    EXPECT_EQ(m.LockSE(0)->GetSEHiTime(), 12.5);

    // The nine defaults are nine objects; anything else is null.
    std::set<const CMSIOControlBlock*> seen{m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, eMSIO_SourceMode(7), true)};
    for (int which : {2, 4})
        for (int mode : {0, 1})
            for (bool neg : {false, true})
                seen.insert(m.LockDefaultCB(MethodDefault(which), eMSIO_SourceMode(mode), neg));
    EXPECT_EQ(seen.size(), 9u);
    // A single null would count as a ninth object in the set, so it is ruled out separately.
    EXPECT_EQ(seen.count(nullptr), 0u);
    EXPECT_EQ(m.LockDefaultCB(MethodDefault(3), MSIO_SOURCEMODE_ESI_EI, false), nullptr);
    EXPECT_EQ(m.LockDefaultCB(MSIO_DEFAULT_MANUALTUNE, eMSIO_SourceMode(2), false), nullptr);
    EXPECT_EQ(m.LockDefaultCB(MSIO_DEFAULT_AUTOTUNE, eMSIO_SourceMode(-1), true), nullptr);
}

TEST_F(TuneFileTest, DefaultControlBlocksInTheDefaultTuneFile) {
    const std::string tune = dir.path() + "/default.tune";
    // Must come before Initialise, because that is where a method takes its default blocks from
    // the default tune file.
    CMSStrings::SetDefaultStorage(tune);
    CMSMethodFile m;
    ASSERT_TRUE(m.Initialise(kLC));
    m.LockDefaultCB(MSIO_DEFAULT_MANUALTUNE, MSIO_SOURCEMODE_APCI_CI, true)->SetCBDetector(1234);
    m.LockDefaultCB(MSIO_DEFAULT_MANUALTUNE, MSIO_SOURCEMODE_APCI_CI, true)->SetName("manual 3");
    m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->SetCBDetector(800);
    EXPECT_TRUE(m.WriteDefaultCB(MSIO_DEFAULT_MANUALTUNE, MSIO_SOURCEMODE_APCI_CI, true));
    EXPECT_TRUE(m.WriteDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false));
    EXPECT_FALSE(m.WriteDefaultCB(MethodDefault(3), MSIO_SOURCEMODE_ESI_EI, false));
    EXPECT_FALSE(m.WriteDefaultCB(MSIO_DEFAULT_AUTOTUNE, eMSIO_SourceMode(2), false));
    // A default block has a stream of its own. "manual 3" is 8 units, hence 16 bytes, next to
    // three 32-bit words and 129 pairs of 12 bytes.
    EXPECT_EQ(streamBytes(tune, "CBDefaultManualTune3").size(), 4u + 4 + 16 + 4 + 129 * 12);

    CMSMethodFile other;  // another identity: its defaults come from the file
    ASSERT_TRUE(other.Initialise(CMSIdentity(12, 2, 0)));
    const CMSIOControlBlock* d = other.LockDefaultCB(MSIO_DEFAULT_MANUALTUNE, MSIO_SOURCEMODE_APCI_CI, true);
    EXPECT_EQ(d->GetCBDetector(),
              m.LockDefaultCB(MSIO_DEFAULT_MANUALTUNE, MSIO_SOURCEMODE_APCI_CI, true)->GetCBDetector());
    EXPECT_EQ(d->GetName(), "manual 3");
    EXPECT_EQ(other.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->GetCBDetector(),
              m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->GetCBDetector());
    // No auto-tune block was written to the file, so this one has the built-in values for the
    // method's identity.
    EXPECT_EQ(other.LockDefaultCB(MSIO_DEFAULT_AUTOTUNE, MSIO_SOURCEMODE_ESI_EI, false)->GetCBDetector(),
              CMSIOControlBlock(12, 2, 0).GetCBDetector());

    // A default tune file that cannot be written is reported.
    CMSStrings::SetDefaultStorage(dir.path() + "/no/such/folder/default.tune");
    EXPECT_FALSE(m.WriteDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false));
    EXPECT_FALSE(m.GetLastError().empty());
}

namespace {

// The values a control block holds for members given in engineering units
// (each as the block stores it).
std::vector<std::pair<int, double>> heldValues(const std::vector<std::pair<int, double>>& wanted) {
    // Passing each value through a block first gives the number the block really holds, which may
    // be rounded. The edited file and the one written by the method are then compared from the
    // same numbers. A new block for each member keeps them from affecting one another.
    std::vector<std::pair<int, double>> out;
    for (const auto& [m, v] : wanted) {
        CMSIOControlBlock cb;
        cb.SetValue(m, v);
        out.emplace_back(m, cb.GetValue(m));
    }
    return out;
}

// SetControlBlockValues is static and works on the stored bytes, so no method is loaded here. As
// in writeMethod, the storage's result is read after Close.
bool editFile(const std::string& file, const std::vector<std::pair<int, double>>& values, std::string& error) {
    CStorageEnh st;
    if (!st.Open(file, kSub, false, false)) return false;
    const bool ok = CMSMethodFile::SetControlBlockValues(st, values, error);
    st.Close();
    return ok && SUCCEEDED(st.GetLastResult());
}

}  // namespace

// Sound behaviour: an edit of a file's stored control blocks changes those
// members in every block and the global default block and nothing else:
// its "Data" stream is byte for byte what the method would write with the
// members set so, its other streams stay as they were, and a block whose
// list lacks a member gets it at its list's end.
TEST_F(TuneFileTest, SetControlBlockValuesIsAnExactEdit) {
    // The default tune file is the method file itself, so it also holds a "CBDefaultGlobal" stream
    // that the edit must leave alone.
    CMSStrings::SetDefaultStorage(path());
    CMSMethodFile m;
    fill(m);
    m.LockCB(1)->SetName("Operator's block");
    ASSERT_TRUE(writeMethod(m, path()));
    ASSERT_TRUE(m.WriteDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false));
    const auto defaults = streamBytes(path(), "CBDefaultGlobal");
    ASSERT_FALSE(defaults.empty());
    const auto values = heldValues({{CBDetector, 1612.3},
                                    {CBGain, 5},
                                    {MCBRFFrequency, 239876543},
                                    {MCBLinearityAdjust, -0.03},
                                    {MCBLMResMidPoint, 71},
                                    {MCBHMResMidPoint, 13911}});

    // What the method writes with the members set in every block.
    const std::string expectedFile = dir.path() + "/expected.tune";
    // From here on m itself holds the new values. The later write to path() therefore already
    // contains them, and the second edit has only the missing pair to add.
    for (const auto& [member, value] : values) {
        for (unsigned long i = 0; i < m.GetCBCount(); ++i) m.LockCB(i)->SetValue(member, value);
        m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->SetValue(member, value);
    }
    ASSERT_TRUE(writeMethod(m, expectedFile));
    const auto expected = streamBytes(expectedFile, "Data");

    std::string error;
    ASSERT_TRUE(editFile(path(), values, error)) << error;
    EXPECT_TRUE(streamBytes(path(), "Data") == expected);
    EXPECT_EQ(streamBytes(path(), "CBDefaultGlobal"), defaults);
    EXPECT_TRUE(streamBytes(path(), "Text").empty());
    CMSMethodFile back;
    ASSERT_TRUE(readMethod(back, path())) << back.GetLastError();
    EXPECT_EQ(back.LockCB(1)->GetName(), "Operator's block");

    // The last block without its HM mid point: it gets it at its end.
    ASSERT_TRUE(writeMethod(m, path()));
    auto lacking = streamBytes(path(), "Data");
    const size_t list = lacking.size() - CBMembers * 12;  // the last block's pairs
    const size_t pair = list + MCBHMResMidPoint * 12;
    lacking.erase(lacking.begin() + long(pair), lacking.begin() + long(pair + 12));
    // The pair count stands in the four bytes before the list. It must go down with the erased
    // pair, or the reader would refuse the stream as damaged.
    put(lacking, list - 4, uint32_t(CBMembers - 1));
    replaceData(path(), lacking);
    ASSERT_TRUE(editFile(path(), values, error)) << error;
    // The expected bytes with the one pair moved to the end. Since the last block closes the
    // stream, the end of its list is the end of the stream. Twelve bytes went and twelve came
    // back, so the offsets match.
    auto moved = expected;
    std::vector<uint8_t> hm(moved.begin() + long(pair), moved.begin() + long(pair + 12));
    moved.erase(moved.begin() + long(pair), moved.begin() + long(pair + 12));
    moved.insert(moved.end(), hm.begin(), hm.end());
    EXPECT_TRUE(streamBytes(path(), "Data") == moved);
}

// A stream the reader would refuse, a member that does not exist, a value
// no instrument could hold, or a file opened for reading only: false with
// the reason, and the file as it was.
TEST_F(TuneFileTest, SetControlBlockValuesRefusesAndChangesNothing) {
    CMSMethodFile m;
    fill(m);
    ASSERT_TRUE(writeMethod(m, path()));
    const auto good = streamBytes(path(), "Data");
    const std::vector<std::pair<int, double>> detector{{CBDetector, 1600}};
    // The control-block ids run from 0 to 128, which makes CBMembers, 129, the first that does not
    // exist. The stream cut by 5 bytes keeps three of the last value's eight.
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        std::vector<std::pair<int, double>> values;
        const char* reason;
    } cases[] = {
        {"a member beyond the last", good, {{CBMembers, 1}}, "no control-block member 129"},
        {"a value that is not a number", good, {{CBDetector, std::nan("")}}, "not a number"},
        {"a value far outside its limits", good, {{CBDetector, 1e12}}, "far outside its limits"},
        {"a stream cut short", std::vector<uint8_t>(good.begin(), good.end() - 5), detector, "damaged"},
        {"a stream of version 1", [&] {
             auto b = good;
             put(b, 0, int32_t(1));
             return b;
         }(), detector, "version 1"},
    };
    for (const Case& c : cases) {
        replaceData(path(), c.stream);
        // The whole file is compared, not only "Data", so a write to any other part of it would
        // show as well.
        const std::string before = zx::test::readFile(path());
        std::string error;
        EXPECT_FALSE(editFile(path(), c.values, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(zx::test::readFile(path()) == before) << c.what;
    }
    replaceData(path(), good);
    const std::string before = zx::test::readFile(path());
    CStorageEnh st;
    // Stream and values are good here, so the only thing left to fail is the write to a storage
    // opened for reading.
    ASSERT_TRUE(st.Open(path(), kSub, false, true));
    std::string error;
    EXPECT_FALSE(CMSMethodFile::SetControlBlockValues(st, detector, error));
    EXPECT_NE(error.find("could not be written"), std::string::npos) << error;
    st.Close();
    EXPECT_TRUE(zx::test::readFile(path()) == before);
}
