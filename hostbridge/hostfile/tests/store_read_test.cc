// Reading large values back as the raw store reads them (its file mapped
// into memory): what is read is what was last committed, whichever
// connection or program wrote it, in files of small and of large pages.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/hostfile/rawdb.h"
#include "platform/testkit/testkit.h"

namespace {

using namespace hostfile;

// Bytes that differ from page to page and from one seed to another.
std::vector<uint8_t> pattern(uint32_t seed, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// The first offset at which two values differ, or "equal".
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return "differs from byte " + std::to_string(i) + " on";
    return "equal";
}

class StoreRead : public ::testing::Test {
protected:
    zx::test::TempDir dir;
    std::string path = dir.path() + "/run.raw";
};

// The value of packet row 1 as a reader of its own connection reads it now.
std::vector<uint8_t> readPacket(RawDb& reader) {
    Stmt s(reader.handle(), "SELECT data FROM scan_packet WHERE id = 1");
    return s.step() ? s.blob(0) : std::vector<uint8_t>{};
}

// Sound behaviour: what a reader read never outlives its transaction. A
// value that the writer writes over in place (the same pages, same size)
// and checkpoints into the file reads back as it now is, not as it was when
// the reader last read those pages; with small pages and large ones alike.
TEST_F(StoreRead, ValueWrittenOverSinceTheLastReadReadsAsNowWritten) {
    struct Case {
        const char* name;
        size_t bytes;
        bool largePages;
    };
    const Case cases[] = {
        {"small pages, a value of 80 KiB", 80 << 10, false},
        {"small pages, a value of 600 KiB", 600 << 10, false},
        {"64 KiB pages", 600 << 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveRawFile(path);
        {
            RawDb made(path, true, false, [](RawDb& db) {
                db.exec("INSERT INTO file_header VALUES (1, 'test', 1, 0, 1, 0)");
            });
        }
        if (c.largePages) {
            std::string out;
            ASSERT_EQ(zx::test::runCommand(
                          "sqlite3 '" + path +
                              "' 'PRAGMA journal_mode=DELETE; PRAGMA page_size=65536; VACUUM; "
                              "PRAGMA journal_mode=WAL; PRAGMA page_size' 2>&1",
                          &out),
                      0)
                << out;
            ASSERT_NE(out.find("65536"), std::string::npos) << out;
        }
        RawDb writer(path, false, false);
        auto write = [&](const char* sql, uint32_t seed) {
            auto held = writer.hold();
            writer.begin();
            const std::vector<uint8_t> value = pattern(seed, c.bytes);
            Stmt s(writer.handle(), sql);
            s.bindBlob(1, value.data(), value.size());
            s.run();
            writer.checkpoint();
            // Everything is in the file: the reader's next transaction reads
            // the file alone.
            int logFrames = -1, copied = -2;
            ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                &logFrames, &copied),
                      SQLITE_OK);
            ASSERT_EQ(logFrames, copied);
        };
        write("INSERT INTO scan_packet(id, controller, packet_type, data) VALUES (1, 1, 0, ?)", 0);
        RawDb reader(path, false, true);
        for (uint32_t round = 1; round <= 3; ++round) {
            ASSERT_EQ(firstDifference(readPacket(reader), pattern(round - 1, c.bytes)), "equal")
                << round;
            write("UPDATE scan_packet SET data = ? WHERE id = 1", round);
        }
        EXPECT_EQ(firstDifference(readPacket(reader), pattern(3, c.bytes)), "equal");
    }
}

constexpr int kLargeScans = 48;
constexpr size_t kLargeScanBytes = 512 << 10;

// Writes kLargeScans scans of kLargeScanBytes (packet bytes pattern(n)),
// saving every eighth, then closes the file.
ZX_CHILD_MAIN(large_scan_writer) {
    const std::string& path = args.at(0);
    CRawfile raw(path, 1);
    CVirtualMS w(path, -1, 0);
    if (raw.IsError() || w.IsError()) return 2;
    raw.OnFinish(1);
    for (int n = 1; n <= kLargeScans; ++n) {
        const std::vector<uint8_t> data = pattern(static_cast<uint32_t>(n), kLargeScanBytes);
        w.WriteInstData(data.data(), data.size(), kProfile);
        _fi_scan_index ix{};
        ix.m_nScanNumber = n;
        ix.m_dStartTime = n * 0.01;
        ix.m_nPacketType = kProfile;
        ix.m_nNumberPackets = static_cast<int>(kLargeScanBytes / 4 - 1);
        ix.m_dLowMass = 100;
        ix.m_dHighMass = 2100;
        if (!w.WriteInstScanIndex(ix)) return 3;
        if (n % 8 == 0 && raw.OnFinish(1) != 1) return 4;
    }
    return raw.OnFinish(0) == 1 ? 0 : 5;
}

// The packet bytes of scan s as reader reads them.
std::vector<uint8_t> scanBytes(const CVirtualMS& ms, long s) {
    for (auto& [type, bytes] : ms.GetPackets(s))
        if (type == kProfile) return bytes;
    return {};
}

// Sound behaviour: a program that reads large scans while another writes
// them (its log copied into the file meanwhile, in the background and at
// each save) reads every scan whole, the newest and older ones, and the
// finished file holds them all.
TEST_F(StoreRead, LargeScansReadWholeWhileAnotherProgramWritesThem) {
    const pid_t child = zx::test::spawnChild("large_scan_writer", {path});
    std::unique_ptr<CRawfile> reader;
    CVirtualMS* ms = nullptr;
    ASSERT_TRUE(zx::test::waitUntil(
        [&] {
            reader = std::make_unique<CRawfile>(path, 0);
            if (reader->IsError() || reader->NumberOfVirtualControllers() != 1) return false;
            ms = static_cast<CVirtualMS*>(reader->SetVirtualDataObject(kMS, 1));
            return ms != nullptr;
        },
        60000));
    long seen = 0;
    ASSERT_TRUE(zx::test::waitUntil(
        [&] {
            reader->ReMapViewOfFile();
            const long n = ms->NumSpectra();
            for (long s : {n, n - 1, n / 2, seen}) {
                if (s < 1) continue;
                const std::string diff = firstDifference(
                    scanBytes(*ms, s), pattern(static_cast<uint32_t>(s), kLargeScanBytes));
                EXPECT_EQ(diff, "equal") << "scan " << s << " of " << n;
                if (diff != "equal") return true;
            }
            seen = n;
            return n == kLargeScans;
        },
        120000));
    ASSERT_EQ(zx::test::waitChild(child, 120000), 0);
    reader.reset();

    CRawfile after(path, 0);
    ASSERT_EQ(after.IsError(), 0) << after.GetErrorMessage();
    auto* m = static_cast<CVirtualMS*>(after.SetVirtualDataObject(kMS, 1));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->NumSpectra(), kLargeScans);
    for (long s = 1; s <= kLargeScans; ++s)
        ASSERT_EQ(
            firstDifference(scanBytes(*m, s), pattern(static_cast<uint32_t>(s), kLargeScanBytes)),
            "equal")
            << "scan " << s;
}

}  // namespace
