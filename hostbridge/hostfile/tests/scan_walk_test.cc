// Walking a controller's scans, and a scan index that the store refuses
// part-way through an open transaction.
#include <gtest/gtest.h>

#include <cstring>

#include "hostbridge/hostfile/hostfile.h"
#include "platform/testkit/testkit.h"

using namespace hostfile;

namespace {

// Leaves packet count and intensity totals unset, so the tests here can't rely on those fields of
// the index.
_fi_scan_index indexOf(int scan, double time) {
    _fi_scan_index ix;
    ix.m_nScanNumber = scan;
    ix.m_dStartTime = time;
    ix.m_nPacketType = kCentroid;
    ix.m_dLowMass = 100;
    ix.m_dHighMass = 200;
    return ix;
}

bool writeScan(CVirtualMS& w, int scan, double time) {
    // Little-endian centroid peak: a flag byte, three intensity bytes (10, 0, 0 gives 10), then a
    // 16-bit whole mass and a 16-bit fraction (150 and 0 give 150.0).
    uint8_t packet[8] = {0, 10, 0, 0, 150, 0, 0, 0};  // intensity 10 at 150
    // The packet goes in before its index; if the packet is refused, the index is not attempted.
    return w.WriteInstData(packet, sizeof packet, kCentroid) && w.WriteInstScanIndex(indexOf(scan, time)) != 0;
}

}  // namespace

TEST(ScanWalk, WalksTheScansThatExist) {
    zx::test::TempDir dir;
    std::string path = dir.path() + "/gaps.raw";
    CVirtualMS w(path, -1, 0);
    for (int s : {2, 3, 7, 20}) ASSERT_TRUE(writeScan(w, s, s * 0.1));
    // Both bounds are scan numbers, not positions: 1 to 10 finds 2, 3 and 7 and leaves out 20.
    auto ix = w.GetScanIndexes(1, 10);
    ASSERT_EQ(ix.size(), 3u);
    EXPECT_EQ(ix[2].m_nScanNumber, 7);
    EXPECT_TRUE(w.GetScanIndexes(8, 19).empty());
    EXPECT_TRUE(w.GetScanIndexes(10, 1).empty());
    struct Case {
        // The start need not exist and is itself excluded: from 10 the neighbours are 20 and 7,
        // from 3 they are 7 and 2. -1 means there is none on that side.
        long from, next, prev;
    } cases[] = {{0, 2, -1}, {2, 3, -1}, {3, 7, 2}, {10, 20, 7}, {20, -1, 7}, {25, -1, 20}};
    for (const Case& c : cases) {
        EXPECT_EQ(w.NextScanNumber(c.from), c.next) << c.from;
        EXPECT_EQ(w.PrevScanNumber(c.from), c.prev) << c.from;
    }
    CRawScan scan;
    ASSERT_TRUE(w.ReadScan(ix[1], &scan));
    ASSERT_EQ(scan.NumPeaks(), 1u);
    EXPECT_EQ(scan.segments[0].peaks[0].mass, 150.0);
    EXPECT_EQ(scan.FindPeakPosition(150.0, 0), 0u);
    // With no peak at or above 150.5 the result equals the peak count, so it must be checked
    // before it is used as an index.
    EXPECT_EQ(scan.FindPeakPosition(150.5, 0), 1u);
}

TEST(ScanWalk, FailedIndexKeepsTheRecordsItsCountersCount) {
    // A scan index the store refuses part-way undoes itself alone: the
    // status-log record written before it in the same transaction stays,
    // so the run header's count matches the records in the file.
    zx::test::TempDir dir;
    std::string path = dir.path() + "/savepoint.raw";
    CRawfile raw(path, 1);
    CVirtualMS w(path, -1, 0);
    CGenericDataHeader h;
    CGenericDataItem it;
    it.label = "Vacuum";
    it.dataType = MBS_DataTypes_DOUBLE;
    it.precision = 2;
    it.size = 8;
    h.Add(it);
    ASSERT_TRUE(w.WriteStatusLogHeader(h));
    double v = 1.0;
    auto record = reinterpret_cast<const uint8_t*>(&v);
    ASSERT_TRUE(w.WriteStatusLog(0.1f, record, 8));
    ASSERT_TRUE(writeScan(w, 1, 0.1));
    // The trigger fires for scan 2 alone. ABORT undoes the failing statement but leaves the
    // surrounding transaction open, so the earlier status-log record is still pending there.
    ASSERT_EQ(zx::test::runCommand("sqlite3 '" + path +
                                   "' \"CREATE TRIGGER refuse BEFORE INSERT ON scan_index WHEN NEW.scan_number = 2 "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;\""),
              0);
    ASSERT_TRUE(w.WriteStatusLog(0.2f, record, 8));
    EXPECT_FALSE(writeScan(w, 2, 0.2));
    ASSERT_TRUE(writeScan(w, 3, 0.3));
    // Records at 0.1 and 0.2 count, as do scans 1 and 3.
    EXPECT_EQ(w.GetRunHeader().numStatusLog, 2);
    EXPECT_EQ(w.GetRunHeader().numSpectra, 2);
    // The command below reads through its own connection and sees only committed rows, so the file
    // is finished first.
    raw.OnFinish(0);

    std::string count;
    ASSERT_EQ(zx::test::runCommand("sqlite3 '" + path + "' 'SELECT count(*) FROM status_log'", &count), 0);
    EXPECT_EQ(count, "2\n");
    CRawfile reader(path, 0);
    auto* c = reader.SetVirtualDataObject(kMS, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetRunHeader().numStatusLog, 2);
    // This is a scan number, not a count: 3, though only two scans were stored.
    EXPECT_EQ(c->GetRunHeader().lastSpectrum, 3);
}
