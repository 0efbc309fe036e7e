// Streams and storages as component objects: passed as values, and
// interface pointers handed to another thread through a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bus/marshal.h"
#include "platform/bus/wire.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;

namespace {

// The position is left after the text, so whoever reads this same stream must first seek to its
// start.
zx::StgRef<zx::IStream> streamWith(const std::string& text) {
    zx::StgRef<zx::IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    ULONG n = 0;
    s->Write(text.data(), static_cast<ULONG>(text.size()), &n);
    return s;
}

// Reads from the present position, with a single Read of at most 4096 bytes, and cuts the result
// to what came.
std::string readAll(zx::IStream* s) {
    std::string out(4096, '\0');
    ULONG n = 0;
    s->Read(out.data(), static_cast<ULONG>(out.size()), &n);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Objects, StreamsAndStoragesAnswerTheirInterfaces) {
    auto s = streamWith("x");
    struct Case {
        IID iid;
        HRESULT hr;
    };
    for (const Case& c : {Case{IUnknown::iid, S_OK}, Case{zx::IStream::iid, S_OK},
                          Case{zx::IStorage::iid, E_NOINTERFACE}}) {
        void* p = nullptr;
        EXPECT_EQ(s->QueryInterface(c.iid, &p), c.hr);
        // A successful query hands over a reference, which is given back here; a refused one is
        // expected to leave p null.
        if (p) static_cast<IUnknown*>(p)->Release();
    }
    zx::StgRef<zx::IStream> other;
    EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<void*>(1), TRUE, other.put()), E_INVALIDARG);
}

TEST(Objects, AStreamTravelsAsItsContentsAndAStorageAsAReadOnlyCopy) {
    zx::test::TempRoot root;
    auto s = streamWith("method bytes");
    // A position inside the text shows two things at once: the copy must still have all 12 bytes,
    // and the sender must still be at 3 afterwards.
    s->Seek(3, zx::STREAM_SEEK_SET, nullptr);
    Variant v;
    v.vt = VT_UNKNOWN;
    v.punkVal = s.get();
    // The variant gets a reference of its own, apart from the one that s holds.
    s->AddRef();
    zx::bus::Writer w;
    ASSERT_EQ(w.variant(v), S_OK);
    uint64_t pos = 0;
    // A move by 0 from the present position changes nothing and just reports it.
    s->Seek(0, zx::STREAM_SEEK_CUR, &pos);
    EXPECT_EQ(pos, 3u);  // the sender's position is kept
    Variant back;
    ASSERT_TRUE(zx::bus::Reader(w.data()).variant(&back));
    ComPtr<zx::IStream> got;
    ASSERT_EQ(back.punkVal->QueryInterface(zx::IStream::iid, got.putVoid()), S_OK);
    // Read without a seek, so the copy must arrive placed at its start.
    EXPECT_EQ(readAll(got.get()), "method bytes");

    // A storage with a stream and a sub-storage.
    const std::string path = root.path() + "/m.stg";
    zx::StgRef<zx::IStorage> stg;
    ASSERT_EQ(zx::StgCreateDocfile(path, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, stg.put()),
              S_OK);
    {
        // These references end with the block, so the parts opened for exclusive use are let go
        // before the storage is written to the wire.
        zx::StgRef<zx::IStream> a;
        stg->CreateStream("Header", zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, a.put());
        ULONG n;
        a->Write("hdr", 3, &n);
        zx::StgRef<zx::IStorage> sub;
        stg->CreateStorage("Devices", zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, sub.put());
        zx::StgRef<zx::IStream> b;
        sub->CreateStream("MS", zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, b.put());
        b->Write("ms-data", 7, &n);
    }
    Variant sv;
    sv.vt = VT_UNKNOWN;
    sv.punkVal = stg.get();
    stg->AddRef();
    zx::bus::Writer w2;
    ASSERT_EQ(w2.variant(sv), S_OK);
    Variant copy;
    ASSERT_TRUE(zx::bus::Reader(w2.data()).variant(&copy));
    ComPtr<zx::IStorage> c;
    ASSERT_EQ(copy.punkVal->QueryInterface(zx::IStorage::iid, c.putVoid()), S_OK);
    zx::StgRef<zx::IStorage> sub;
    // Created as "Devices" and opened as "devices": the copy must find names without regard to
    // case.
    ASSERT_EQ(c->OpenStorage("devices", zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, sub.put()), S_OK);
    zx::StgRef<zx::IStream> ms;
    ASSERT_EQ(sub->OpenStream("MS", zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, ms.put()), S_OK);
    EXPECT_EQ(readAll(ms.get()), "ms-data");
    zx::StgRef<zx::IStream> extra;
    // Any failure will do here; the point is that the copy takes no new stream.
    EXPECT_NE(c->CreateStream("More", zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, extra.put()), S_OK);
}

TEST(Marshal, AnInterfaceReachesAnotherThreadThroughAStream) {
    auto s = streamWith("shared");
    zx::StgRef<zx::IStream> carrier;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(zx::IStream::iid, s.get(), carrier.put()), S_OK);
    zx::IStream* raw = carrier.get();
    // CoGetInterfaceAndReleaseStream gives up a reference to the stream. This extra one is for it
    // to use, so carrier is still good for the second try below.
    raw->AddRef();
    std::string seen;
    std::thread t([&] {
        zx::IStream* got = nullptr;
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(raw, zx::IStream::iid, reinterpret_cast<void**>(&got)))) {
            // The position is still after the text that streamWith() wrote.
            got->Seek(0, zx::STREAM_SEEK_SET, nullptr);
            seen = readAll(got);
            got->Release();
        }
    });
    t.join();
    EXPECT_EQ(seen, "shared");
    // A record is unmarshaled once.
    carrier->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    void* again = nullptr;
    EXPECT_EQ(CoUnmarshalInterface(carrier.get(), zx::IStream::iid, &again), CO_E_OBJNOTCONNECTED);
    // Garbage is no record.
    auto junk = streamWith("not a marshal record");
    // Read from its start, so that the refusal comes from the content rather than from finding
    // nothing to read.
    junk->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(CoUnmarshalInterface(junk.get(), zx::IStream::iid, &again), E_INVALIDARG);
}

namespace {

// An object that counts its references and lives on the test's stack.
struct Counted final : IUnknown {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IUnknown::iid ? this : nullptr;
        // A refused interface leaves *ppv null and the count as it was; a granted one adds a
        // reference for the caller.
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // Nothing is deleted at 0, as the object is on the stack; the count is there for the test to
    // compare.
    ULONG Release() override { return --refs; }
    // Starts at 1 for the test's own reference. Atomic because four threads change it at the same
    // time.
    std::atomic<ULONG> refs{1};
};

}  // namespace

// A table-weak record holds no reference of its own: it can be unmarshaled
// any number of times (each a reference of the caller's) until it is
// released, and only the marshaler keeps the object alive.
TEST(Marshal, ATableWeakRecordIsUnmarshaledOftenAndHoldsNoReference) {
    Counted object;
    zx::StgRef<zx::IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    ASSERT_EQ(CoMarshalInterface(s.get(), IUnknown::iid, &object, MSHCTX_INPROC, nullptr, MSHLFLAGS_TABLEWEAK),
              S_OK);
    EXPECT_EQ(object.refs.load(), 1u);

    std::vector<std::thread> threads;
    std::atomic<int> got{0};
    // The threads share one stream and so one position. The seek and the unmarshal must be one
    // step, or another thread could move the position between them.
    std::mutex seek;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 100; ++k) {
                IUnknown* p = nullptr;
                {
                    std::lock_guard lk(seek);
                    s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
                    // A failure is not reported here but leaves got short of 400.
                    if (CoUnmarshalInterface(s.get(), IUnknown::iid, reinterpret_cast<void**>(&p)) != S_OK) continue;
                }
                if (p == &object) ++got;
                // Done outside the lock, so that references are taken and given back by several
                // threads at once.
                p->Release();
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads with 100 rounds each, every one of them getting the object itself.
    EXPECT_EQ(got.load(), 400);
    EXPECT_EQ(object.refs.load(), 1u);

    // The unmarshals left the position after the record; its release has to read it from the
    // start.
    s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(CoReleaseMarshalData(s.get()), S_OK);
    EXPECT_EQ(object.refs.load(), 1u);  // the record held none to give back
    s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    void* after = nullptr;
    EXPECT_EQ(CoUnmarshalInterface(s.get(), IUnknown::iid, &after), CO_E_OBJNOTCONNECTED);

    // Unknown flags are refused.
    EXPECT_EQ(CoMarshalInterface(s.get(), IUnknown::iid, &object, MSHCTX_INPROC, nullptr, 7), E_INVALIDARG);
    // The refused call must not have kept a reference.
    EXPECT_EQ(object.refs.load(), 1u);
}
