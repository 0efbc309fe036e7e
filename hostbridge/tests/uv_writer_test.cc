// The UV acquisition writer over real raw files, read back by an
// independent reader of the file's database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "hostbridge/Objects.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;
using namespace hostbridge;

namespace {

zx::com::ModuleLock gLock;

ComPtr<IXVirUV> makeUV() {
    ComPtr<IXVirUV> p;
    EXPECT_EQ(zx::com::createObject<CXVirUV>(nullptr, &gLock, IXVirUV::iid, p.putVoid()), S_OK);
    return p;
}

// One query's rows, every column as text, columns joined by '|'.
std::vector<std::string> query(const std::string& path, const char* sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class UVWriter : public ::testing::Test {
protected:
    zx::test::TempDir dir;
    std::string path = dir.path() + "/uv.raw";
    std::u16string path16 = zx::toUtf16(path);
    ComPtr<IXVirUV> uv = makeUV();
};

TEST_F(UVWriter, WritesIdentityRunTimePacketsAndIndexes) {
    ASSERT_EQ(uv->Create(path16.data()), S_OK);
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
    MBS_UVScanIndex ix{12, 2, 0.5, 1234.5};
    ASSERT_EQ(uv->WriteScanIndex(&ix), S_OK);
    ASSERT_EQ(uv->WriteData(packet, sizeof packet, MBS_PacketTypes_CHANNEL_UV_TYPE, 2), S_OK);
    MBS_UVScanIndex ix2{12, 2, 0.75, 99};
    ASSERT_EQ(uv->WriteScanIndex(&ix2), S_OK);
    MBS_UVScanIndex back{12, 2, 0.25, 1};  // start times do not fall
    EXPECT_EQ(uv->WriteScanIndex(&back), E_FAIL);
    ASSERT_EQ(uv->Close(), S_OK);

    EXPECT_EQ(query(path, "SELECT device_type, device_index FROM controller"), std::vector<std::string>{"4|1"});
    EXPECT_EQ(query(path, "SELECT record_field, name, model, serial_number, software_rev FROM inst_id"),
              std::vector<std::string>{"1|Detector|UV-2||"});
    EXPECT_EQ(query(path, "SELECT idx, text FROM channel_label ORDER BY idx"),
              (std::vector<std::string>{"0|280 nm", "1|254 nm"}));
    EXPECT_EQ(query(path, "SELECT num_spectra, expected_run_time, start_time, end_time, max_integrated_intensity "
                          "FROM run_header"),
              std::vector<std::string>{"2|0.0|0.5|0.75|1234.5"});
    EXPECT_EQ(query(path, "SELECT scan_number, data_offset, packet_type, num_channels, start_time, tic, "
                          "length(packet_ids) FROM uv_scan_index ORDER BY scan_number"),
              (std::vector<std::string>{"1|0|12|2|0.5|1234.5|16", "2|12|12|2|0.75|99.0|8"}));
    EXPECT_EQ(query(path, "SELECT packet_type, hex(data) FROM scan_packet ORDER BY id"),
              (std::vector<std::string>{"12|0102030405060708", "3|01020304", "12|0102030405060708"}));
}

TEST_F(UVWriter, StateAndArgumentFailures) {
    LONG v = 1;
    MBS_UVScanIndex ix{};
    std::u16string empty;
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
