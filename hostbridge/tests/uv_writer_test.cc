// The UV acquisition writer over real raw files, read back by an
// independent reader of the file's database and, channel by channel, by the
// raw file object's chromatograms.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>

#include "hostbridge/Objects.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;
using namespace hostbridge;

namespace {

// One lock serves every COM object created in this file, the writer and the raw store alike.
zx::com::ModuleLock gLock;

// Creation is checked with EXPECT because a gtest ASSERT returns without a value and so cannot be
// used in a function that returns one. A failed creation is recorded, and the pointer is returned
// anyway.
ComPtr<IXVirUV> makeUV() {
    ComPtr<IXVirUV> p;
    EXPECT_EQ(zx::com::createObject<CXVirUV>(nullptr, &gLock, IXVirUV::iid, p.putVoid()), S_OK);
    return p;
}

// One query's rows, every column as text, columns joined by '|'.
std::vector<std::string> query(const std::string& path, const char* sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // Read-only mode keeps the check from altering the file, and a missing file fails here instead
    // of being created empty.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // A statement that failed to prepare stays null, so the loop is skipped and the failure shows
    // up as an empty result.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            // SQLite returns a null pointer for an SQL NULL. It becomes empty text here, so
            // expected rows cannot tell NULL from an empty string.
            const unsigned char* t = sqlite3_column_text(st, c);
            row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(row);
    }
    // The statement has to be finalized first, because sqlite3_close refuses a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class UVWriter : public ::testing::Test {
protected:
    // Declaration order matters: path is built from dir and path16 from path. Since uv comes last
    // it is destroyed first, while the directory object still exists.
    zx::test::TempDir dir;
    std::string path = dir.path() + "/uv.raw";
    std::u16string path16 = zx::toUtf16(path);
    ComPtr<IXVirUV> uv = makeUV();
};

TEST_F(UVWriter, WritesIdentityRunTimePacketsAndIndexes) {
    ASSERT_EQ(uv->Create(path16.data()), S_OK);
    // Null and empty arguments are mixed: null for the serial number and the first label, empty
    // for the software revision and the third label. Neither kind of missing label may produce a
    // channel_label row or use up a channel number.
    Bstr model("UV-2"), l2("280 nm"), l4("254 nm"), empty("");
    // Only the second and fourth labels: they become channels 0 and 1.
    ASSERT_EQ(uv->WriteInstID(Bstr("Detector").get(), model.get(), nullptr, empty.get(), nullptr, l2.get(),
                              empty.get(), l4.get()),
              S_OK);
    ASSERT_EQ(uv->WriteRunHeaderInfo(0), S_OK);  // 0 is written too
    uint8_t packet[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Any packet type passes unchanged, the profile index type included.
    ASSERT_EQ(uv->WriteData(packet, sizeof packet, MBS_PacketTypes_CHANNEL_UV_TYPE, 2), S_OK);
    ASSERT_EQ(uv->WriteData(packet, 4, MBS_PacketTypes_PROF_INDEX_TYPE, 1), S_OK);
    // The index closes the scan: the packets written since the previous index belong to it. The
    // two packets above therefore go to scan 1, and the single one below to scan 2.
    MBS_UVScanIndex ix{12, 2, 0.5, 1234.5};
    ASSERT_EQ(uv->WriteScanIndex(&ix), S_OK);
    ASSERT_EQ(uv->WriteData(packet, sizeof packet, MBS_PacketTypes_CHANNEL_UV_TYPE, 2), S_OK);
    MBS_UVScanIndex ix2{12, 2, 0.75, 99};
    ASSERT_EQ(uv->WriteScanIndex(&ix2), S_OK);
    MBS_UVScanIndex back{12, 2, 0.25, 1};  // start times do not fall
    EXPECT_EQ(uv->WriteScanIndex(&back), E_FAIL);
    ASSERT_EQ(uv->Close(), S_OK);

    // Device type 4 with index 1 is the same pair the read-back test passes to
    // SetCurrentController.
    EXPECT_EQ(query(path, "SELECT device_type, device_index FROM controller"), std::vector<std::string>{"4|1"});
    EXPECT_EQ(query(path, "SELECT record_field, name, model, serial_number, software_rev FROM inst_id"),
              std::vector<std::string>{"1|Detector|UV-2||"});
    EXPECT_EQ(query(path, "SELECT idx, text FROM channel_label ORDER BY idx"),
              (std::vector<std::string>{"0|280 nm", "1|254 nm"}));
    // The refused third index must leave no trace, so the count stays 2 and the end time 0.75. The
    // intensity is the larger of 1234.5 and 99, not the latest.
    EXPECT_EQ(query(path, "SELECT num_spectra, expected_run_time, start_time, end_time, max_integrated_intensity "
                          "FROM run_header"),
              std::vector<std::string>{"2|0.0|0.5|0.75|1234.5"});
    // Scan 1 holds 8 + 4 = 12 bytes, which is why scan 2 starts at offset 12. The packet_ids blob
    // takes eight bytes per packet: 16 for the two of scan 1, 8 for the one of scan 2.
    EXPECT_EQ(query(path, "SELECT scan_number, data_offset, packet_type, num_channels, start_time, tic, "
                          "length(packet_ids) FROM uv_scan_index ORDER BY scan_number"),
              (std::vector<std::string>{"1|0|12|2|0.5|1234.5|16", "2|12|12|2|0.75|99.0|8"}));
    EXPECT_EQ(query(path, "SELECT packet_type, hex(data) FROM scan_packet ORDER BY id"),
              (std::vector<std::string>{"12|0102030405060708", "3|01020304", "12|0102030405060708"}));
}

// Channel readings as a channel packet holds them: 64-bit doubles, least
// significant byte first.
std::vector<uint8_t> channelPacket(const std::vector<double>& readings) {
    std::vector<uint8_t> out;
    for (double r : readings) {
        // Shifting the bit pattern fixes the byte order whatever the host uses. A reading of 1.0
        // has the bits 0x3FF0000000000000 and comes out as six zero bytes, then F0 and 3F.
        const uint64_t bits = std::bit_cast<uint64_t>(r);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    return out;
}

// The reading of channel k in scan s (1 on), and the scan's start time.
double readingOf(int k, int s) {
    // The three channels differ within each scan used here, so a swapped channel shows. Scan 2,
    // for example, gives 0.25, 0.5 and 500000.
    return k == 0 ? 0.125 * s : k == 1 ? -3.5 + s * s : 1e6 / s;
}
double uvTimeOf(int s) {
    return 0.05 * s;
}

// What the UV writer wrote reads back through the raw file object: each
// channel's trace holds that channel's reading of every scan, at the
// scan's time, in the single and the multi-trace forms.
TEST_F(UVWriter, ChannelTracesReadBackAsWritten) {
    constexpr int kScans = 12, kChannels = 3;
    ASSERT_EQ(uv->Create(path16.data()), S_OK);
    // The first three label slots are filled, giving channels 0 to 2, and the fourth stays null.
    ASSERT_EQ(uv->WriteInstID(Bstr("Detector").get(), nullptr, nullptr, nullptr, Bstr("254 nm").get(),
                              Bstr("280 nm").get(), Bstr("320 nm").get(), nullptr),
              S_OK);
    for (int s = 1; s <= kScans; ++s) {
        std::vector<double> r;
        for (int k = 0; k < kChannels; ++k) r.push_back(readingOf(k, s));
        auto data = channelPacket(r);
        if (s == 5) {
            // Split over two channel packets with another kind between them.
            uint8_t other[] = {0xFF, 0xFF, 0xFF, 0xFF};
            // The first 8 bytes carry channel 0 and the remaining 16 carry channels 1 and 2. A
            // reader has to keep counting channels across packets and pass over the 0xFF bytes, or
            // scan 5 reads back wrong.
            ASSERT_EQ(uv->WriteData(data.data(), 8, MBS_PacketTypes_CHANNEL_UV_TYPE, 1), S_OK);
            ASSERT_EQ(uv->WriteData(other, sizeof other, MBS_PacketTypes_PROF_INDEX_TYPE, 1), S_OK);
            ASSERT_EQ(uv->WriteData(data.data() + 8, 16, MBS_PacketTypes_CHANNEL_UV_TYPE, 2), S_OK);
        } else {
            ASSERT_EQ(uv->WriteData(data.data(), static_cast<LONG>(data.size()), MBS_PacketTypes_CHANNEL_UV_TYPE,
                                    kChannels),
                      S_OK);
        }
        // Written after the scan's packets, since the index is what ties them to this scan and its
        // time.
        MBS_UVScanIndex ix{MBS_PacketTypes_CHANNEL_UV_TYPE, kChannels, uvTimeOf(s), r[0] + r[1] + r[2]};
        ASSERT_EQ(uv->WriteScanIndex(&ix), S_OK);
    }
    ASSERT_EQ(uv->Close(), S_OK);

    ComPtr<IXRawStore> store;
    ASSERT_EQ(zx::com::createObject<CXRawStore>(nullptr, &gLock, IXRawStore::iid, store.putVoid()), S_OK);
    ASSERT_EQ(store->Open2(path16.data()), S_OK);
    ASSERT_EQ(store->SetCurrentController(4, 1), S_OK);

    for (LONG k = 0; k < kChannels; ++k) {
        SCOPED_TRACE(k);
        // Zero for both ends asks for the whole run. The call writes back the times of the first
        // and last scan, which are checked below.
        double start = 0, end = 0;
        zx::com::Variant data;
        LONG n = 0;
        ASSERT_EQ(store->GetChroData(k, 0, 0, nullptr, nullptr, nullptr, 0.0, &start, &end, 0, 0, &data, nullptr, &n),
                  S_OK);
        EXPECT_EQ(start, uvTimeOf(1));
        EXPECT_EQ(end, uvTimeOf(kScans));
        ASSERT_EQ(n, kScans);
        ASSERT_EQ(data.vt, VT_ARRAY | VT_R8);
        void* raw = nullptr;
        ASSERT_EQ(SafeArrayAccessData(data.parray, &raw), S_OK);
        const double* d = static_cast<const double*>(raw);
        for (int s = 1; s <= kScans; ++s) {
            // Times and readings alternate in the array, and n counts pairs rather than doubles.
            // Scan 3 is at elements 4 and 5. Exact equality holds because the same functions
            // produced the written values.
            EXPECT_EQ(d[2 * (s - 1)], uvTimeOf(s));
            EXPECT_EQ(d[2 * (s - 1) + 1], readingOf(k, s));
        }
        // A SAFEARRAY that is still locked cannot be destroyed, so access ends before the variant
        // goes out of scope.
        SafeArrayUnaccessData(data.parray);

        // A window of scans 4 to 7, with the records' scan numbers.
        MBS_DataPeak* peaks = nullptr;
        start = uvTimeOf(4);
        // The margin keeps scan 7 (0.35) inside the window despite rounding and stays short of
        // scan 8 (0.40). The lower end is exactly scan 4's time, so that bound has to be
        // inclusive.
        end = uvTimeOf(7) + 0.01;
        ASSERT_EQ(store->GetChroData2(k, 0, 0, nullptr, nullptr, nullptr, 0.0, &start, &end, 0, 0, &peaks, &n), S_OK);
        ASSERT_EQ(n, 4);
        for (int i = 0; i < 4; ++i) {
            // Scan positions count from the start of the run, not from the start of the window.
            EXPECT_EQ(peaks[i].nScanPosition, 4 + i);
            EXPECT_EQ(peaks[i].dPosition, uvTimeOf(4 + i));
            EXPECT_EQ(peaks[i].dIntensity, readingOf(k, 4 + i));
        }
        // The caller owns the returned records and has to free them on each pass.
        CoTaskMemFree(peaks);
    }

    // All channels in one request, in another order; a delay moves its own
    // trace only.
    LONG types[] = {MBS_ChroChannelCTrace, MBS_ChroChannelATrace, MBS_ChroChannelBTrace}, smooth[] = {0, 0, 0},
         sizes[3] = {};
    // Only the second request, the A trace, is delayed, so its scan 2 moves from 0.1 to 0.6 while
    // the others stay put.
    double delays[] = {0.0, 0.5, 0.0};
    MBS_DataPeak* out[3] = {};
    double start = 0, end = 0;
    ASSERT_EQ(store->GetChroData2Multi(nullptr, nullptr, types, &start, &end, smooth, nullptr, delays, out, sizes, 3),
              S_OK);
    // Maps each request slot to its channel: the C, A and B traces are channels 2, 0 and 1.
    const int channelOf[] = {2, 0, 1};
    for (int t = 0; t < 3; ++t) {
        ASSERT_EQ(sizes[t], kScans) << t;
        for (int s = 1; s <= kScans; ++s) {
            EXPECT_EQ(out[t][s - 1].dIntensity, readingOf(channelOf[t], s)) << t << " " << s;
            // The delay is added in floating point, so times are compared within a few units in
            // the last place, while intensities must match exactly.
            EXPECT_DOUBLE_EQ(out[t][s - 1].dPosition, uvTimeOf(s) + delays[t]);
            EXPECT_EQ(out[t][s - 1].nScanPosition, s);
        }
        CoTaskMemFree(out[t]);
    }
    // The single-precision form.
    MBS_DataPeak* rounded[1] = {};
    LONG one[] = {MBS_ChroChannelCTrace}, none[] = {0}, size[1] = {};
    // Both ends return to zero to ask for the whole run again, whatever the previous call left in
    // them.
    start = end = 0;
    ASSERT_EQ(store->GetChroData4Multi(nullptr, nullptr, nullptr, one, &start, &end, none, nullptr, nullptr, rounded,
                                       nullptr, size, 1),
              S_OK);
    ASSERT_EQ(size[0], kScans);
    // Values such as 1e6 / 3 have no exact single-precision form, so the comparison is made at
    // float precision.
    for (int s = 1; s <= kScans; ++s) EXPECT_FLOAT_EQ(rounded[0][s - 1].dIntensity, readingOf(2, s));
    CoTaskMemFree(rounded[0]);

    // A channel that was not recorded, and a filter for a channel detector.
    double s0 = 0, e0 = 0;
    zx::com::Variant data;
    LONG n = 0;
    // Channels run from 0 to 2, so kChannels is the first number without data.
    EXPECT_EQ(store->GetChroData(kChannels, 0, 0, nullptr, nullptr, nullptr, 0.0, &s0, &e0, 0, 0, &data, nullptr, &n),
              HB_E_NO_DATA);
    // Channel 0 does have data, so the error can only come from the filter.
    EXPECT_EQ(store->GetChroData(0, 0, 0, Bstr("ms").get(), nullptr, nullptr, 0.0, &s0, &e0, 0, 0, &data, nullptr, &n),
              HB_E_NOT_MS_CONTROLLER);
}

TEST_F(UVWriter, StateAndArgumentFailures) {
    // Starts at 1 so that the 0 expected after the closed-state calls must have been written by
    // one of them.
    LONG v = 1;
    MBS_UVScanIndex ix{};
    std::u16string empty;
    // The calls run in order while the array is being initialized, all before any stream is open;
    // the loop afterwards only compares the stored results.
    struct Case {
        const char* what;
        HRESULT got;
        HRESULT expected;
    } closed[] = {
        {"Close", uv->Close(), HB_E_NO_UV_STREAM},
        {"IsError", uv->get_IsError(&v), HB_E_NO_UV_STREAM},
        {"WriteRunHeaderInfo", uv->WriteRunHeaderInfo(1), HB_E_NO_UV_STREAM},
        {"WriteScanIndex", uv->WriteScanIndex(&ix), HB_E_NO_UV_STREAM},
        {"IsValid", uv->get_IsValid(&v), S_OK},
        {"Create null", uv->Create(nullptr), E_POINTER},
        {"Create empty", uv->Create(empty.data()), E_INVALIDARG},
    };
    for (const Case& c : closed) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(v, 0);
    // The parent directory does not exist, so the file cannot be created. The successful Create
    // that follows shows that a failed one leaves the object usable.
    std::u16string bad = zx::toUtf16(dir.path() + "/missing/x.raw");
    EXPECT_EQ(uv->Create(bad.data()), HB_E_CREATE_UV_STREAM);

    ASSERT_EQ(uv->Create(path16.data()), S_OK);
    EXPECT_EQ(uv->get_IsValid(&v), S_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(uv->WriteScanIndex(nullptr), E_POINTER);
    EXPECT_EQ(uv->WriteErrorLog(1.0f, empty.data()), E_INVALIDARG);
    Bstr name;
    EXPECT_EQ(uv->GetFileName(name.put()), S_OK);
    EXPECT_EQ(name.utf8(), path);
}

}  // namespace
