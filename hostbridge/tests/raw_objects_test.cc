// The MS acquisition writer and the raw file object over real raw files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "hostbridge/Objects.h"
#include "platform/base/text.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;
using namespace hostbridge;

namespace {

// Shared by the objects made here, and static so that it outlives the fixtures that hold them.
zx::com::ModuleLock gLock;

template <class T, class I>
ComPtr<I> make() {
    ComPtr<I> p;
    EXPECT_EQ(zx::com::createObject<T>(nullptr, &gLock, I::iid, p.putVoid()), S_OK);
    return p;
}

// Callers keep the result in a named variable, because the interfaces take a plain pointer to its
// characters and a temporary would be gone after the statement.
std::u16string u16(const std::string& s) {
    return zx::toUtf16(s);
}

// Fields not set here are zero. The low mass of 100 is the value that the raw file object reports
// later through GetLowMass.
MBS_ScanIndex centroidIndex(int scan, double time) {
    MBS_ScanIndex ix{};
    ix.m_nScanNumber = scan;
    ix.m_nPacketType = 1;
    ix.m_dStartTime = time;
    ix.m_dLowMass = 100;
    ix.m_dHighMass = 200;
    return ix;
}

// Declared last, ms is released before the folder with its raw file is removed. Tests that read
// the file back close the writer first.
class RawObjects : public ::testing::Test {
protected:
    zx::test::TempRoot root;  // the settings and logs it touches
    zx::test::TempDir dir;
    std::string path = dir.path() + "/a.raw";
    std::u16string path16 = u16(path);
    ComPtr<IXVirMS> ms = make<CXVirMS, IXVirMS>();
};

TEST_F(RawObjects, WriterLifecycleAndNames) {
    // Starts at 1 so that the 0 after the failed Create calls must come from get_IsValid.
    LONG valid = 1;
    EXPECT_EQ(ms->Close(), HB_E_NO_MS_STREAM);
    EXPECT_EQ(ms->Create(nullptr), E_POINTER);
    std::u16string empty;
    EXPECT_EQ(ms->Create(empty.data()), E_INVALIDARG);
    // The folder "missing" is not created, so the name is well formed but the file cannot be made.
    std::u16string bad = u16(dir.path() + "/missing/x.raw");
    EXPECT_EQ(ms->Create(bad.data()), HB_E_CREATE_MS_STREAM);
    EXPECT_EQ(ms->get_IsValid(&valid), S_OK);
    EXPECT_EQ(valid, 0);

    std::u16string second = u16(dir.path() + "/b.raw");
    ASSERT_EQ(ms->Create(path16.data()), S_OK);
    ASSERT_EQ(ms->Create(second.data()), S_OK);  // closes the first writer
    Bstr name;
    ASSERT_EQ(ms->GetFileName(name.put()), S_OK);
    EXPECT_EQ(name.utf8(), dir.path() + "/b.raw");
    // An out string must come in as null. A filled one is refused and left as it was, so the
    // caller still owns it and frees it here.
    BSTR keep = zx::com::allocBstr("caller's");
    EXPECT_EQ(ms->GetFileName(&keep), E_INVALIDARG);
    EXPECT_EQ(zx::com::bstrToUtf8(keep), "caller's");
    SysFreeString(keep);
    // The same member by name through dispatch.
    std::u16string member = u"isvalid";
    LPOLESTR names[] = {member.data()};
    DISPID id = 0;
    ASSERT_EQ(ms->GetIDsOfNames(GUID{}, names, 1, 0, &id), S_OK);
    // Clients may have stored this number, so renumbering the members would break them.
    EXPECT_EQ(id, 6);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(ms->Invoke(id, GUID{}, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 1);
    EXPECT_EQ(ms->Close(), S_OK);
    EXPECT_EQ(ms->get_IsValid(&valid), S_OK);
    EXPECT_EQ(valid, 0);
}

TEST_F(RawObjects, HeaderBuildersAndRecords) {
    ASSERT_EQ(ms->Create(path16.data()), S_OK);
    unsigned char rec[16] = {};
    // A record before its header is refused, and the caller hears of it.
    EXPECT_EQ(ms->WriteStatusLog(0.1f, rec), E_FAIL);
    EXPECT_EQ(ms->WriteTuneData(rec), E_FAIL);
    Bstr label(std::string_view("Vacuum"));
    // The number of fields has to be set before any field, so even index 0 is refused here.
    EXPECT_EQ(ms->SetStatusLogHeaderField(0, label.get(), MBS_DataTypes_DOUBLE, 8), HB_E_STATUSLOG_FIELDS);
    ASSERT_EQ(ms->SetStatusLogHeaderNumFields(2), S_OK);
    struct Case {
        LONG idx;
        MBS_DataTypes type;
        HRESULT want;
    } cases[] = {{2, MBS_DataTypes_DOUBLE, E_INVALIDARG}, {-1, MBS_DataTypes_DOUBLE, E_INVALIDARG},
                 {0, static_cast<MBS_DataTypes>(77), E_INVALIDARG}, {0, MBS_DataTypes_DOUBLE, S_OK},
                 {1, MBS_DataTypes_ULONG, S_OK}};
    // With two fields the valid indexes are 0 and 1, so 2 and -1 fail. The refused calls leave
    // nothing behind that would count in the size below.
    for (const Case& c : cases)
        EXPECT_EQ(ms->SetStatusLogHeaderField(c.idx, label.get(), c.type, 8), c.want) << c.idx;
    ULONG size = 0;
    EXPECT_EQ(ms->get_StatusBufferSize(&size), S_OK);
    // A DOUBLE takes 8 bytes and a ULONG 4, together 12. Both fields were set with 8 as the last
    // argument, so the size follows from the type and not from that argument.
    EXPECT_EQ(size, 12u);
    // The third field is not set yet and adds nothing, so the size stays at 12.
    ASSERT_EQ(ms->SetStatusLogHeaderNumFields(3), S_OK);  // keeps the fields set
    EXPECT_EQ(ms->get_StatusBufferSize(&size), S_OK);
    EXPECT_EQ(size, 12u);
    // Going from 3 straight to 2 would not show a reset. The count of 0 drops the fields, and the
    // two new ones are unset, which gives a size of 0.
    ASSERT_EQ(ms->SetStatusLogHeaderNumFields(0), S_OK);  // starts afresh
    ASSERT_EQ(ms->SetStatusLogHeaderNumFields(2), S_OK);
    EXPECT_EQ(ms->get_StatusBufferSize(&size), S_OK);
    EXPECT_EQ(size, 0u);
    ms->SetStatusLogHeaderField(0, label.get(), MBS_DataTypes_DOUBLE, 8);
    ms->SetStatusLogHeaderField(1, label.get(), MBS_DataTypes_ULONG, 4);
    ASSERT_EQ(ms->WriteStatusLogHeader(), S_OK);
    // Writing the header used up the builder, so there is no size to report and a second write is
    // refused too. A null pointer is still answered with its own error.
    EXPECT_EQ(ms->get_StatusBufferSize(&size), E_FAIL);
    EXPECT_EQ(ms->get_StatusBufferSize(nullptr), E_INVALIDARG);
    EXPECT_EQ(ms->WriteStatusLogHeader(), HB_E_STATUSLOG_FIELDS);
    EXPECT_EQ(ms->WriteStatusLog(0.1f, rec), S_OK);
    EXPECT_EQ(ms->WriteStatusLog(0.2f, nullptr), E_POINTER);
    EXPECT_EQ(ms->WriteTrailerHeader(), HB_E_TRAILER_FIELDS);
    // Closes the writer before the file is opened for reading below.
    ms->Close();

    hostfile::CRawfile f(path, 0);
    auto* c = f.SetVirtualDataObject(0, 1);
    ASSERT_NE(c, nullptr);
    // Three status records were tried: one before the header, one valid and one null. Only the
    // valid one is counted.
    EXPECT_EQ(c->GetRunHeader().numStatusLog, 1);
    EXPECT_EQ(c->GetHeader(hostfile::kStatusLog).RecordSize(), 12u);
}

TEST_F(RawObjects, PacketsIndexesAndScanEvents) {
    ASSERT_EQ(ms->Create(path16.data()), S_OK);
    EXPECT_EQ(ms->WriteRunHeaderInfo(0.01, 0.7, nullptr, nullptr), S_OK);

    MBS_ScanEvent e;
    // Fills the event with its defaults first; the lines below then change single fields.
    EXPECT_EQ(ms->InitializeScanEvent(&e), S_OK);
    EXPECT_EQ(ms->SetMethodScanEvent(0, 0, &e), HB_E_NO_SCAN_EVENTS);
    ASSERT_EQ(ms->InitMethodScanEvents(), S_OK);
    // The event holds only a pointer to this range, so the range must live as long as e is passed
    // to calls.
    MBS_MassRange range{100, 200};
    e.arrMassRanges = &range;
    e.nNumMassRanges = 1;
    e.eIonizationMode = static_cast<MBS_IonizationMode>(0);  // electron impact: library default kept
    e.eMSOrder = static_cast<MBS_MSOrder>(-1);
    EXPECT_EQ(ms->SetMethodScanEvent(0, 0, &e), S_OK);
    ASSERT_EQ(ms->WriteMethodScanEvents(), S_OK);
    // Writing the events ends the current set, so another InitMethodScanEvents is needed before
    // the next event can be set.
    EXPECT_EQ(ms->SetMethodScanEvent(0, 1, &e), HB_E_NO_SCAN_EVENTS);
    e.nNumMassRanges = 51;
    ASSERT_EQ(ms->InitMethodScanEvents(), S_OK);
    EXPECT_EQ(ms->SetMethodScanEvent(0, 1, &e), E_INVALIDARG);

    // Profile index records: 40 bytes make two library records, a
    // 0xFFFFFFFF offset becomes -1; 50 bytes still make two.
    unsigned char idx[50];
    std::memset(idx, 0, sizeof idx);
    // Each caller record is 20 bytes long, so this fills the second one, its offset included, with
    // 0xFF. In the 50-byte call, 50 / 20 gives 2 records and the last 10 bytes are dropped.
    std::memset(idx + 20, 0xFF, 20);
    EXPECT_EQ(ms->WriteData(idx, 40, MBS_PacketTypes_PROF_INDEX_TYPE), S_OK);
    EXPECT_EQ(ms->WriteData(idx, 50, MBS_PacketTypes_PROF_INDEX_TYPE), S_OK);
    // This refused packet must not reach the file; the count of two packets below confirms it.
    EXPECT_EQ(ms->WriteData(idx, 8, MBS_PacketTypes_HR_SP_TYPE), E_FAIL);
    MBS_ScanIndex a = centroidIndex(1, 0.5);
    a.m_ulDataOffset = 1234;
    ASSERT_EQ(ms->WriteScanIndex(&a), S_OK);
    MBS_ScanIndex b = centroidIndex(2, 0.6);
    // The two offsets differ on purpose, 1234 and 999, so that equal values in the file cannot
    // have come from the caller.
    b.m_ulDataOffset = 999;
    ASSERT_EQ(ms->WriteScanIndex(&b), S_OK);
    // Scan 2 is already written. The refused repeat is not counted, so the number of spectra stays
    // at 2.
    EXPECT_EQ(ms->WriteScanIndex(&b), E_FAIL) << "a refused index is a failure";
    EXPECT_EQ(ms->WriteScanIndex(nullptr), E_POINTER);
    LONG n = 0;
    EXPECT_EQ(ms->get_NumSpectra(&n), S_OK);
    EXPECT_EQ(n, 2);
    ms->Close();

    hostfile::CRawfile f(path, 0);
    // The cast relies on this data object being the MS one, which is the kind that ms wrote.
    auto* c = static_cast<hostfile::CVirtualMS*>(f.SetVirtualDataObject(0, 1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetRunHeader().expectedRunTime, 0.0);
    EXPECT_EQ(c->GetRunHeader().massResolution, 0.7);
    auto events = c->GetScanEvents();
    // The second set was begun but not written, so one event is left in the file.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(c->RandomOrderFlag()) << "one scan event sets no random order";
    EXPECT_EQ(events[0].second.ionizationMode, hostfile::CScanEvent{}.ionizationMode);
    // The order is kept in one unsigned byte, where -1 reads back as 255.
    EXPECT_EQ(events[0].second.msOrder, 255);
    auto packets = c->GetPackets(1);
    ASSERT_EQ(packets.size(), 2u);
    // A library record is 28 bytes long, so two of them make 56.
    EXPECT_EQ(packets[0].second.size(), 56u);
    EXPECT_EQ(packets[1].second.size(), 56u);
    int64_t off;
    // The second record starts at byte 28 and its offset lies 20 bytes into it, so the 8 bytes are
    // read from 48. They are copied out because that address need not be aligned for an int64_t.
    std::memcpy(&off, packets[0].second.data() + 28 + 20, 8);
    EXPECT_EQ(off, -1);
    hostfile::_fi_scan_index ia, ib;
    ASSERT_TRUE(c->GetScanIndex(1, &ia));
    ASSERT_TRUE(c->GetScanIndex(2, &ib));
    EXPECT_EQ(ia.m_ulDataOffset, ib.m_ulDataOffset) << "the caller's data offset is not passed";
}

TEST_F(RawObjects, RawFileObject) {
    ComPtr<IXRawStore> store = make<CXRawStore, IXRawStore>();
    Bstr s;
    // Without an open raw file the object gives the same error for each of these calls, and also
    // for Open2 on a path where no file exists yet.
    EXPECT_EQ(store->Close(), HB_E_NO_RAWFILE);
    EXPECT_EQ(store->Open2(path16.data()), HB_E_NO_RAWFILE);
    EXPECT_EQ(store->GetFileName(s.put()), HB_E_NO_RAWFILE);
    std::u16string bad = u16(dir.path() + "/missing/x.raw");
    EXPECT_EQ(store->Create(bad.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), HB_E_CREATE_RAWFILE);
    EXPECT_EQ(store->GetFileName(s.put()), HB_E_NO_RAWFILE);

    // The apostrophe checks that quotes in a text survive storage; the raw file is an SQLite
    // database, where a quote ends a literal.
    std::u16string sample = u"Sample 1", comment = u"it's";
    ASSERT_EQ(store->Create(path16.data(), sample.data(), nullptr, comment.data(), nullptr, nullptr, nullptr), S_OK);
    // The writer works on the same file while store still has it open, and Save must succeed both
    // before and after the writer closes.
    ASSERT_EQ(ms->Create(path16.data()), S_OK);
    MBS_ScanIndex ix = centroidIndex(1, 0.5);
    ASSERT_EQ(ms->WriteScanIndex(&ix), S_OK);
    EXPECT_EQ(store->Save(1), S_OK);
    EXPECT_EQ(store->Save(1), S_OK);
    ms->Close();
    EXPECT_EQ(store->Save(0), S_OK);
    EXPECT_EQ(store->Close(), S_OK);
    // Puts the bytes 41 42 and six zeros into the flags. GetFlags must stop at the first zero and
    // return "AB".
    ASSERT_EQ(zx::test::runCommand("sqlite3 '" + path + "' \"UPDATE run_header SET flags = x'4142000000000000'\""), 0);

    // A name written the Windows way finds the file.
    std::string windows = path.substr(0, path.size() - 5) + "A.RAW";
    for (char& ch : windows)
        if (ch == '/') ch = '\\';
    std::u16string windows16 = u16(windows);
    ASSERT_EQ(store->Open2(windows16.data()), S_OK);
    double d = 0;
    // Opening a file selects no controller, so data calls fail, while the sequence row texts below
    // can already be read.
    EXPECT_EQ(store->GetLowMass(&d), HB_E_NO_CONTROLLER);
    EXPECT_EQ(store->GetSeqRowSampleName(s.put()), S_OK);
    EXPECT_EQ(s.utf8(), "Sample 1");
    EXPECT_EQ(store->GetSeqRowComment(s.put()), S_OK);
    EXPECT_EQ(s.utf8(), "it's");
    for (LONG i : {-1, 5}) {
        EXPECT_EQ(store->GetSeqRowUserText(i, s.put()), E_INVALIDARG);
        EXPECT_EQ(store->GetSeqRowUserLabel(i, s.put()), E_INVALIDARG);
    }
    ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
    for (auto [type, number] : {std::pair<LONG, LONG>{5, 1}, {0, 0}, {0, 65}})
        EXPECT_EQ(store->SetCurrentController(type, number), E_INVALIDARG);
    // Unlike the pairs above, this one passes the argument check but has no data in the file. The
    // failed call also drops the earlier selection, so GetLowMass fails until a controller is set
    // again.
    EXPECT_EQ(store->SetCurrentController(4, 1), E_FAIL);
    EXPECT_EQ(store->GetLowMass(&d), HB_E_NO_CONTROLLER);
    ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
    EXPECT_EQ(store->GetLowMass(&d), S_OK);
    EXPECT_EQ(d, 100.0);
    EXPECT_EQ(store->GetFlags(s.put()), S_OK);
    EXPECT_EQ(s.utf8(), "AB");
    BSTR keep = zx::com::allocBstr("x");
    EXPECT_EQ(store->GetComment1(&keep), E_INVALIDARG);
    SysFreeString(keep);
    EXPECT_EQ(store->RefreshViewOfFile(), S_OK);
    // Both start at -1, so the 0 and 1 below must come from the object and show that the refresh
    // kept the selection.
    LONG type = -1, number = -1;
    EXPECT_EQ(store->GetCurrentController(&type, &number), S_OK);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(number, 1);
    DATE created = 0;
    ASSERT_EQ(store->GetCreationDate(&created), S_OK);
    // OLE dates count days from 30 December 1899, and 1 January 1970 is day 25569. Seconds are
    // divided by 86400, so 43200 seconds after that midnight is 25569.5. The tolerance of one day
    // covers any offset between local time and UTC.
    double now = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;  // OLE date of now (UTC)
    EXPECT_NEAR(created, now, 1.0);
    EXPECT_EQ(store->Close(), S_OK);
}

}  // namespace

namespace {

// Used both to build the method file and to check the stored copy, so the two cannot drift apart.
constexpr const char* kSub = "Pathmere Zorvex";

// A method file: the sub-storage with its two streams, and another
// sub-storage that is not copied.
std::vector<uint8_t> writeMethodFile(const std::string& file) {
    std::vector<uint8_t> data(70000);
    // Gives a repeatable pattern: byte 1 is 7919 >> 3 = 989, cut to 221. At 70000 bytes the stream
    // is longer than a 16-bit length can express.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7919) >> 3);
    zx::StgRef<zx::IStorage> root, sub, other;
    const DWORD rw = zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE;
    EXPECT_EQ(zx::StgCreateDocfile(file, rw, root.put()), S_OK);
    EXPECT_EQ(root->CreateStorage(kSub, rw, sub.put()), S_OK);
    EXPECT_EQ(root->CreateStorage("Other", rw, other.put()), S_OK);
    // The bytes of "Text" are "me" in little-endian UTF-16, which GetInstMethod has to return as
    // text later.
    for (auto [name, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"Data", data},
                               {"Text", std::vector<uint8_t>{'m', 0, 'e', 0}}}) {
        zx::StgRef<zx::IStream> st;
        ULONG put = 0;
        EXPECT_EQ(sub->CreateStream(name, rw, st.put()), S_OK);
        EXPECT_EQ(st->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &put), S_OK);
    }
    EXPECT_EQ(root->Commit(zx::STGC_DEFAULT), S_OK);
    return data;
}

// A stream that cannot be opened gives an empty vector, which then fails the caller's comparison.
// The buffer holds 1048576 bytes, well above the 70000 written; a longer stream would be cut
// there.
std::vector<uint8_t> readStream(zx::IStorage* sub, const char* name) {
    zx::StgRef<zx::IStream> st;
    std::vector<uint8_t> out(1 << 20);
    ULONG got = 0;
    if (sub->OpenStream(name, zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, st.put()) != S_OK) return {};
    EXPECT_EQ(st->Read(out.data(), static_cast<ULONG>(out.size()), &got), S_OK);
    out.resize(got);
    return out;
}

}  // namespace

TEST_F(RawObjects, CreateCopiesTheInstrumentMethod) {
    std::string method = dir.path() + "/run.meth";
    std::vector<uint8_t> data = writeMethodFile(method);
    std::u16string method16 = u16(method), desc = u"MS method", sub = u16(kSub);
    std::string damaged = dir.path() + "/damaged.meth";
    // The first 3000 bytes keep the start of the compound file but lose most of the 70000-byte
    // stream.
    ASSERT_EQ(zx::test::runCommand("head -c 3000 '" + method + "' > '" + damaged + "'"), 0);
    std::u16string missing16 = u16(dir.path() + "/missing.meth"), damaged16 = u16(damaged);

    struct Case {
        const char16_t* method;
        const char16_t* sub;
        bool stored;
    } cases[] = {
        {method16.c_str(), sub.c_str(), true},
        {missing16.c_str(), sub.c_str(), false},
        {damaged16.c_str(), sub.c_str(), false},
        {method16.c_str(), u"Not There", false},
        {method16.c_str(), nullptr, false},
    };
    // Each case creates the raw file at the same path. The first stores a method, so the empty
    // lists of the later ones also show that Create starts the file anew. A method that cannot be
    // copied does not make Create fail.
    for (const Case& c : cases) {
        ComPtr<IXRawStore> store = make<CXRawStore, IXRawStore>();
        // The parameters are not const, hence the casts. One case passes a string literal, so
        // Create must not write through them.
        ASSERT_EQ(store->Create(path16.data(), nullptr, nullptr, nullptr, const_cast<LPWSTR>(c.method), desc.data(),
                                const_cast<LPWSTR>(c.sub)),
                  S_OK);
        EXPECT_EQ(store->Save(0), S_OK);
        EXPECT_EQ(store->Close(), S_OK);

        hostfile::CRawfile raw(path, 0);
        ASSERT_EQ(raw.IsError(), 0) << raw.GetErrorMessage();
        auto names = raw.MethodNames();
        if (!c.stored) {
            EXPECT_TRUE(names.empty());
            continue;
        }
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].first, kSub);
        EXPECT_EQ(names[0].second, "MS method");
        std::string copy = dir.path() + "/copy.meth";
        ASSERT_TRUE(raw.GetMethodFile(0, copy));
        EXPECT_FALSE(raw.GetMethodFile(1, copy));
        zx::StgRef<zx::IStorage> root, s;
        ASSERT_EQ(zx::StgOpenStorage(copy, zx::STGM_READ | zx::STGM_SHARE_DENY_WRITE, root.put()), S_OK);
        std::vector<zx::STATSTG> top;
        ASSERT_EQ(root->EnumElements(&top), S_OK);
        ASSERT_EQ(top.size(), 1u) << "only the named sub-storage is copied";
        ASSERT_EQ(root->OpenStorage(kSub, zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, s.put()), S_OK);
        EXPECT_EQ(readStream(s.get(), "Data"), data);
        EXPECT_EQ(readStream(s.get(), "Text"), (std::vector<uint8_t>{'m', 0, 'e', 0}));

        // The stored method's text through the raw file object.
        ComPtr<IXRawStore> reader = make<CXRawStore, IXRawStore>();
        ASSERT_EQ(reader->Open2(path16.data()), S_OK);
        LONG count = 0;
        EXPECT_EQ(reader->GetNumInstMethods(nullptr), E_INVALIDARG);
        ASSERT_EQ(reader->GetNumInstMethods(&count), S_OK);
        EXPECT_EQ(count, 1);
        Bstr text;
        ASSERT_EQ(reader->GetInstMethod(0, text.put()), S_OK);
        EXPECT_EQ(text.utf8(), "me");
        EXPECT_EQ(reader->GetInstMethod(1, text.put()), E_INVALIDARG);
    }
}

namespace {

// Each identity written replaces the whole record: a text left out of a
// later call is empty, not the text of the earlier call.
TEST_F(RawObjects, WriteInstIDWritesAFreshIdentity) {
    ASSERT_EQ(ms->Create(path16.data()), S_OK);
    // The variable none is a valid pointer to an empty text. The second call mixes it with null
    // pointers, and both must clear what the first call stored.
    std::u16string name = u"Zorvex", model = u"M1", serial = u"SN-1", rev = u"2.0", none;
    ASSERT_EQ(ms->WriteInstID(name.data(), model.data(), serial.data(), rev.data(), nullptr), S_OK);
    ASSERT_EQ(ms->WriteInstID(none.data(), nullptr, none.data(), nullptr, nullptr), S_OK);
    ASSERT_EQ(ms->Close(), S_OK);
    hostfile::CRawfile file(path, 0);
    ASSERT_EQ(file.IsError(), 0);
    // The reference points into the object held by file, so file has to stay alive for the checks
    // below.
    const hostfile::CInstID& id = file.GetVirtualMS()->GetInstID();
    EXPECT_EQ(id.recordField, 1);
    for (const std::string* text : {&id.InstName, &id.InstModel, &id.InstSerialNumber, &id.SoftwareRev})
        EXPECT_EQ(*text, "");
}

}  // namespace
