#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/hostfile/rawclaim.h"
#include "hostbridge/hostfile/tests/faultvfs/faultvfs.h"
#include "hostbridge/hostfile/tests/scan_content.h"
#include "hostbridge/hostfile/uv.h"
#include "platform/base/cnum.h"
#include "platform/testkit/testkit.h"

namespace {

using namespace hostfile;

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Profile data as the instrument lays it out: a leading zero word, then one
// word per point with bit 31 set.
std::vector<uint8_t> profileData(const std::vector<uint32_t>& intensities) {
    std::vector<uint8_t> out(4 * (intensities.size() + 1), 0);
    for (size_t i = 0; i < intensities.size(); ++i) {
        uint32_t w = 0x80000000u | (intensities[i] & 0x0FFFFFFFu);
        std::memcpy(out.data() + 4 * (i + 1), &w, 4);
    }
    return out;
}

using scantest::profileIndex;

std::vector<uint8_t> centroidPacket(uint32_t intensity, double mass) {
    std::vector<uint8_t> p(8, 0);
    if (intensity > 0x7FFFFF) {
        intensity >>= 8;
        p[0] = 0x80;
    }
    p[1] = intensity & 0xFF;
    p[2] = (intensity >> 8) & 0xFF;
    p[3] = (intensity >> 16) & 0xFF;
    uint16_t ip = static_cast<uint16_t>(mass);
    uint16_t fp = static_cast<uint16_t>((mass - ip) * 65536);
    p[4] = ip & 0xFF;
    p[5] = ip >> 8;
    p[6] = fp & 0xFF;
    p[7] = fp >> 8;
    return p;
}

_fi_scan_index indexFor(int scan, double time, int type, int packets, double low, double high) {
    _fi_scan_index ix;
    ix.m_nScanNumber = scan;
    ix.m_dStartTime = time;
    ix.m_nPacketType = type;
    ix.m_nNumberPackets = packets;
    ix.m_dLowMass = low;
    ix.m_dHighMass = high;
    ix.m_dTIC = 100.0 * scan;
    ix.m_dBasePeakIntensity = 10.0 * scan;
    return ix;
}

// Writes profile scan n (five points over 100 to 104, intensity n at the apex).
bool writeProfileScan(CVirtualMS& w, int n, double time) {
    auto data = profileData({0, 1, static_cast<uint32_t>(n), 1, 0});
    auto idx = profileIndex(100.f, 104.f, 1.0, static_cast<int64_t>(data.size()));
    w.WriteInstData(data.data(), data.size(), hostfile::kProfile);
    w.WriteInstData(idx.data(), idx.size(), hostfile::kProfileIndex);
    return w.WriteInstScanIndex(indexFor(n, time, hostfile::kProfile, 5, 100, 104)) != 0;
}

CGenericDataItem field(const char* label, int type, int precision) {
    CGenericDataItem it;
    it.label = label;
    it.dataType = static_cast<MBS_DataTypes>(type);
    it.precision = precision;
    it.size = static_cast<uint32_t>(FieldSize(type, precision));
    return it;
}

CGenericDataHeader statusHeader() {
    CGenericDataHeader h;
    h.Add(field("Vacuum", kDouble, 8));
    h.Add(field("Source", kULong, 4));
    h.Add(field("Name", kWCharString, 4));
    return h;
}

class HostFile : public ::testing::Test {
protected:
    zx::test::TempDir dir;
    std::string path = dir.path() + "/run.raw";
};

TEST_F(HostFile, WrittenRunReadsBack) {
    auto ix = indexFor(5, 2.5, hostfile::kCentroid, 2, 150, 251);
    ix.m_nlScanTypeIndex = 1;
    {
        CRawfile raw(path, 1);
        ASSERT_EQ(raw.IsError(), 0) << raw.GetErrorMessage();
        EXPECT_TRUE(raw.SetSampleName("Sample 'A'; DROP TABLE x"));
        CVirtualMS w(path, -1, 0);
        ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
        CInstID id;
        id.recordField = 1;
        id.InstName = "Zorvexion";
        id.InstSerialNumber = "SN-42";
        EXPECT_TRUE(w.WriteInstIDData(id));
        EXPECT_TRUE(w.WriteInstExpectedRunTime(12.5));
        EXPECT_TRUE(w.WriteInstMassResolution(0.5, 0));
        CMSScanEvents events;
        CScanEvent full;
        full.massRanges = {{100, 104}};
        CScanEvent sim = full;
        sim.scanType = 3;
        sim.massRanges = {{150, 151}, {250, 251}, {350, 351}};
        events.Insert(sim, 1);
        events.Insert(full, 0);
        EXPECT_TRUE(w.RandomOrder(1));
        EXPECT_TRUE(w.WriteScanEventData(events));
        EXPECT_TRUE(w.WriteStatusLogHeader(statusHeader()));
        std::vector<uint8_t> rec(statusHeader().RecordSize(), 0);
        ASSERT_EQ(rec.size(), 20u);
        for (int n = 1; n <= 4; ++n) {
            double vac = 1e-5 * n;
            std::memcpy(rec.data(), &vac, 8);
            EXPECT_TRUE(w.WriteStatusLog(static_cast<float>(n * 0.5), rec.data(), rec.size()));
            ASSERT_TRUE(writeProfileScan(w, n, n * 0.5));
        }
        auto c = centroidPacket(0x12345678, 250.5);
        auto c2 = centroidPacket(300, 150.25);
        c.insert(c.end(), c2.begin(), c2.end());
        EXPECT_TRUE(w.WriteInstData(c.data(), c.size(), hostfile::kCentroid));
        EXPECT_EQ(w.WriteInstScanIndex(ix), 1);
        EXPECT_TRUE(w.WriteErrorLog({1.5f, "Vacuum low"}));
        raw.saveFlag = 1;
        EXPECT_EQ(raw.OnFinish(0), 1);
    }
    CRawfile r(path, 0);
    ASSERT_EQ(r.IsError(), 0) << r.GetErrorMessage();
    EXPECT_FALSE(r.InAcquisition());
    EXPECT_EQ(r.SeqRow().SampleName, "Sample 'A'; DROP TABLE x");
    ASSERT_EQ(r.NumberOfVirtualControllers(), 1);
    EXPECT_EQ(r.SetVirtualDataObject(hostfile::kUV, 1), nullptr);
    auto* ms = static_cast<CVirtualMS*>(r.SetVirtualDataObject(hostfile::kMS, 1));
    ASSERT_NE(ms, nullptr);
    const RunHeader& h = ms->GetRunHeader();
    EXPECT_EQ(h.firstSpectrum, 1);
    EXPECT_EQ(h.lastSpectrum, 5);
    EXPECT_EQ(ms->NumSpectra(), 5);
    EXPECT_EQ(h.numStatusLog, 4);
    EXPECT_EQ(h.numErrorLog, 1);
    EXPECT_DOUBLE_EQ(h.expectedRunTime, 12.5);
    EXPECT_DOUBLE_EQ(h.massResolution, 0.5);
    EXPECT_DOUBLE_EQ(h.lowMass, 100);
    EXPECT_DOUBLE_EQ(h.highMass, 251);
    EXPECT_DOUBLE_EQ(h.startTime, 0.5);
    EXPECT_DOUBLE_EQ(h.endTime, 2.5);
    EXPECT_EQ(h.maxIntensity, 50);
    EXPECT_EQ(ms->GetInstID().InstSerialNumber, "SN-42");
    EXPECT_TRUE(ms->RandomOrderFlag());

    auto evs = ms->GetScanEvents();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].first, 0);
    EXPECT_EQ(evs[1].second.massRanges.size(), 3u);
    EXPECT_EQ(ms->GetScanEvent(ix).scanType, 3);

    CRawScan s;
    ASSERT_TRUE(ms->GetScan(3, &s));
    ASSERT_EQ(s.segments.size(), 1u);
    ASSERT_EQ(s.segments[0].peaks.size(), 5u);
    EXPECT_DOUBLE_EQ(s.segments[0].peaks[2].mass, 102);
    EXPECT_DOUBLE_EQ(s.segments[0].peaks[2].intensity, 3);
    ASSERT_TRUE(ms->GetScan(5, &s));
    EXPECT_FALSE(s.profile);
    ASSERT_EQ(s.segments[0].peaks.size(), 2u);
    EXPECT_DOUBLE_EQ(s.segments[0].peaks[0].intensity, 0x123456 << 8);
    EXPECT_DOUBLE_EQ(s.segments[0].peaks[0].mass, 250.5);
    EXPECT_DOUBLE_EQ(s.segments[0].peaks[1].mass, 150.25);
    // A scan object that held another scan (profile after centroid, the same
    // size again) reads a scan as a fresh one does.
    CRawScan reused;
    for (long n : {3, 5, 3, 3, 1, 5}) {
        SCOPED_TRACE(n);
        CRawScan fresh;
        ASSERT_TRUE(ms->GetScan(n, &fresh));
        reused.processingMode = 7;
        reused.massResolution = 2;
        ASSERT_TRUE(ms->GetScan(n, &reused));
        EXPECT_EQ(reused.profile, fresh.profile);
        EXPECT_EQ(reused.processingMode, fresh.processingMode);
        EXPECT_EQ(reused.massResolution, fresh.massResolution);
        ASSERT_EQ(reused.segments.size(), fresh.segments.size());
        for (size_t g = 0; g < fresh.segments.size(); ++g) {
            const auto& a = reused.segments[g];
            const auto& b = fresh.segments[g];
            EXPECT_EQ(a.firstMass, b.firstMass);
            EXPECT_EQ(a.lastMass, b.lastMass);
            ASSERT_EQ(a.peaks.size(), b.peaks.size());
            EXPECT_EQ(std::memcmp(a.peaks.data(), b.peaks.data(), a.peaks.size() * sizeof(_fi_data_peak)), 0);
        }
    }
    _fi_scan_index got;
    ASSERT_TRUE(ms->GetScanIndex(2, &got));
    EXPECT_EQ(got.m_ulDataOffset, 24u);  // one profile scan of 24 bytes before it

    float t = 0;
    std::vector<uint8_t> rec;
    ASSERT_TRUE(ms->GetStatusLogAtTime(1.2, &t, &rec));
    EXPECT_FLOAT_EQ(t, 1.0f);
    double vac;
    std::memcpy(&vac, rec.data(), 8);
    EXPECT_DOUBLE_EQ(vac, 2e-5);
    CErrorLogItem err;
    ASSERT_TRUE(ms->GetErrorLog(0, &err));
    EXPECT_EQ(err.text, "Vacuum low");
    EXPECT_EQ(ms->GetHeader(hostfile::kStatusLog)[2].size, 8u);

    // An independent reader opens the file.
    std::string out;
    ASSERT_EQ(zx::test::runCommand("sqlite3 -readonly '" + path + "' 'SELECT count(*) FROM scan_index'", &out), 0);
    EXPECT_EQ(out, "5\n");
}

TEST_F(HostFile, TimeMapsToScan) {
    CVirtualMS w(path, -1, 0);
    ASSERT_EQ(w.IsError(), 0);
    EXPECT_EQ(w.FindScanPosition(1.0), -1);
    // Gaps between the scan numbers, and two scans with one start time.
    for (auto [n, t] : {std::pair{1, 1.0}, {2, 2.0}, {5, 2.0}, {9, 4.0}, {10, 7.5}})
        ASSERT_TRUE(writeProfileScan(w, n, t));
    struct Case {
        double t;
        long scan;
    } cases[] = {{0.2, 1}, {1.0, 1}, {1.99, 1}, {2.0, 5}, {3.9, 5}, {4.0, 9}, {7.4, 9}, {7.5, 10}, {1e9, 10}};
    for (const auto& c : cases) EXPECT_EQ(w.FindScanPosition(c.t), c.scan) << c.t;
    // A file made before kept its scan indexes with a row id and an index by
    // time: it reads the same.
    const std::string old = dir.path() + "/old.raw";
    ASSERT_EQ(zx::test::runCommand("sqlite3 '" + path + "' \".backup '" + old + "'\""), 0);
    ASSERT_EQ(zx::test::runCommand(
                  "sqlite3 '" + old +
                  "' 'CREATE TABLE s AS SELECT * FROM scan_index; DROP TABLE scan_index; "
                  "CREATE TABLE scan_index(controller INTEGER, scan_number INTEGER, data_offset INTEGER, "
                  "trailer_offset INTEGER, scan_type_index INTEGER, packet_type INTEGER, num_packets INTEGER, "
                  "start_time REAL, tic REAL, base_peak_intensity REAL, base_peak_mass REAL, low_mass REAL, "
                  "high_mass REAL, packet_ids BLOB, PRIMARY KEY (controller, scan_number)); "
                  "CREATE INDEX scan_index_time ON scan_index(controller, start_time); "
                  "INSERT INTO scan_index SELECT * FROM s; DROP TABLE s;'"),
              0);
    CRawfile f(old, 0);
    ASSERT_EQ(f.IsError(), 0) << f.GetErrorMessage();
    CVirtualMS* ms = f.GetVirtualMS();
    ASSERT_NE(ms, nullptr);
    for (const auto& c : cases) EXPECT_EQ(ms->FindScanPosition(c.t), c.scan) << "old layout, " << c.t;
    CRawScan scan;
    ASSERT_TRUE(ms->GetScan(5, &scan));
    ASSERT_EQ(scan.NumPeaks(), 5u);
    EXPECT_EQ(scan.segments[0].peaks[2].intensity, 5.0);
    EXPECT_EQ(ms->NextScanNumber(5), 9);
}

// The run header row is written only now and then during a run; a reader
// (of a writer that goes on or was killed) still sees every scan in the run
// header, and the row is whole once the writer ends.
TEST_F(HostFile, RunHeaderCountsEveryScanWhileItsRowLags) {
    {
        CVirtualMS w(path, -1, 0);
        ASSERT_EQ(w.IsError(), 0);
        for (int n = 1; n <= 70; ++n) {
            auto data = profileData({1, static_cast<uint32_t>(n), 1});
            ASSERT_TRUE(w.WriteInstData(data.data(), data.size(), hostfile::kProfile));
            // Masses that widen now and then, so that low and high come from
            // scans after the row's last writing.
            ASSERT_EQ(w.WriteInstScanIndex(indexFor(2 * n, 0.5 * n, hostfile::kProfile, 3, 100 - n % 7, 104 + n % 67)), 1);
            if (n % 23 != 0 && n != 66) continue;
            CRawfile r(path, 0);
            ASSERT_EQ(r.IsError(), 0);
            const RunHeader& got = r.SetVirtualDataObject(hostfile::kMS, 1)->GetRunHeader();
            const RunHeader& want = w.GetRunHeader();
            SCOPED_TRACE(n);
            EXPECT_EQ(got.numSpectra, n);
            EXPECT_EQ(got.firstSpectrum, 2);
            EXPECT_EQ(got.lastSpectrum, 2 * n);
            EXPECT_EQ(got.startTime, 0.5);
            EXPECT_EQ(got.endTime, 0.5 * n);
            EXPECT_EQ(got.lowMass, want.lowMass);
            EXPECT_EQ(got.highMass, 104 + std::min(n, 66));
            EXPECT_EQ(got.maxIntegratedIntensity, 200.0 * n);
            EXPECT_EQ(got.maxIntensity, 20 * n);
        }
    }
    std::string out;
    ASSERT_EQ(zx::test::runCommand("sqlite3 -readonly '" + path +
                                       "' 'SELECT num_spectra, first_spectrum, last_spectrum, low_mass, high_mass, "
                                       "end_time, max_intensity, max_integrated_intensity FROM run_header'",
                                   &out),
              0);
    EXPECT_EQ(out, "70|2|140|94.0|170.0|35.0|1400|14000.0\n");
}

TEST_F(HostFile, RefusedWritesAnswerFalse) {
    CVirtualMS w(path, -1, 0);
    ASSERT_EQ(w.IsError(), 0);
    uint8_t rec[20] = {};
    EXPECT_FALSE(w.WriteStatusLog(0.1f, rec, 20)) << "no header written";
    CGenericDataHeader bad;
    bad.Add(field("Bad size", kDouble, 8));
    bad.Add(field("Bad type", 99, 8));
    EXPECT_FALSE(w.WriteStatusLogHeader(bad));
    EXPECT_FALSE(w.WriteStatusLogHeader(CGenericDataHeader{})) << "no fields";
    ASSERT_TRUE(w.WriteStatusLogHeader(statusHeader()));
    EXPECT_FALSE(w.WriteStatusLog(0.1f, rec, 19)) << "record shorter than the header";
    EXPECT_FALSE(w.WriteStatusLog(0.1f, nullptr, 20));
    EXPECT_TRUE(w.WriteStatusLog(0.1f, rec, 20));
    EXPECT_FALSE(w.WriteTuneData(rec, 20)) << "no tune header";
    EXPECT_FALSE(w.WriteInstData(rec, 8, 2)) << "unknown packet type";

    ASSERT_TRUE(writeProfileScan(w, 5, 1.0));
    EXPECT_FALSE(writeProfileScan(w, 5, 2.0)) << "scan number not rising";
    EXPECT_FALSE(writeProfileScan(w, 6, 0.5)) << "time falling";
    EXPECT_FALSE(writeProfileScan(w, 0, 3.0));
    EXPECT_TRUE(writeProfileScan(w, 6, 1.0));
    EXPECT_EQ(w.NumSpectra(), 2);
    EXPECT_TRUE(w.GetPackets(6).size() == 2) << "packets of refused scans are dropped";
}

TEST_F(HostFile, FailedCreateLeavesNoFile) {
    std::string bad = dir.path() + "/missing/dir/run.raw";
    CRawfile raw(bad, 1);
    EXPECT_NE(raw.IsError(), 0);
    EXPECT_FALSE(exists(bad));
    CRawfile none(dir.path() + "/none.raw", 0);
    EXPECT_NE(none.IsError(), 0);
    EXPECT_FALSE(exists(dir.path() + "/none.raw"));
    // A file that is not a raw file is refused.
    std::string junk = dir.path() + "/junk.raw";
    FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("not a database", f);
    std::fclose(f);
    CRawfile j(junk, 0);
    EXPECT_NE(j.IsError(), 0);
}

TEST_F(HostFile, CloseWithoutSaveDropsUncommittedRecords) {
    {
        CRawfile raw(path, 1);
        ASSERT_EQ(raw.IsError(), 0);
        EXPECT_TRUE(raw.SetComment("kept?"));
        raw.saveFlag = 0;
    }
    CRawfile r(path, 0);
    ASSERT_EQ(r.IsError(), 0);
    EXPECT_EQ(r.SeqRow().Comment, "");
    EXPECT_TRUE(r.InAcquisition());
}

TEST_F(HostFile, RulesAtTheEdges) {
    {
        CRawfile first(path, 1);
        CVirtualMS w(path, -1, 0);
        ASSERT_TRUE(writeProfileScan(w, 1, 1.0));
    }
    {
        // Creating again replaces the file.
        CRawfile again(path, 1);
        ASSERT_EQ(again.IsError(), 0);
        again.saveFlag = 1;
    }
    CRawfile r(path, 0);
    EXPECT_EQ(r.NumberOfVirtualControllers(), 0);

    // The 65th MS controller of a file is refused.
    for (int n = 1; n <= 64; ++n) {
        CVirtualMS w(path, -1, 0);
        ASSERT_EQ(w.IsError(), 0) << n;
        EXPECT_EQ(w.Number(), n);
    }
    CVirtualMS extra(path, -1, 0);
    EXPECT_NE(extra.IsError(), 0);

    // A scan without a method scan event has a full scan over its range.
    CVirtualMS w2(dir.path() + "/other.raw", -1, 0);
    auto ix = indexFor(1, 1.0, kCentroid, 0, 120, 180);
    ix.m_nlScanTypeIndex = 7;
    CScanEvent e = w2.GetScanEvent(ix);
    EXPECT_EQ(e.scanType, 0);
    ASSERT_EQ(e.massRanges.size(), 1u);
    EXPECT_EQ(e.massRanges[0].low, 120);
    EXPECT_EQ(e.massRanges[0].high, 180);

    // A status record asked for before the first one is the first one.
    ASSERT_TRUE(w2.WriteStatusLogHeader(statusHeader()));
    std::vector<uint8_t> rec(20, 0);
    ASSERT_TRUE(w2.WriteStatusLog(2.0f, rec.data(), rec.size()));
    float t = 0;
    ASSERT_TRUE(w2.GetStatusLogAtTime(0.5, &t, nullptr));
    EXPECT_EQ(t, 2.0f);

    // Stored scan events are bounded when read back.
    CScanEvent big;
    big.massRanges.resize(3);
    auto bytes = big.serialize();
    EXPECT_THROW(CScanEvent::deserialize(bytes.data(), bytes.size() - 1), Error);
    int32_t tooMany = kMaxMassRanges + 1;
    size_t countAt = 4 + 27 * 4 + 3 * 8 + 4;  // version, words, doubles, reaction count
    std::memcpy(bytes.data() + countAt, &tooMany, 4);
    EXPECT_THROW(CScanEvent::deserialize(bytes.data(), bytes.size()), Error);
}

// A run header row without flags (NULL, as another writer may leave it)
// reads as all flags clear; nothing is copied from the missing value.
TEST_F(HostFile, RunHeaderWithoutFlagsReadsAsClearFlags) {
    {
        CVirtualMS w(path, -1, 0);
        ASSERT_EQ(w.IsError(), 0);
        ASSERT_TRUE(writeProfileScan(w, 1, 0.5));
    }
    ASSERT_EQ(zx::test::runCommand("sqlite3 '" + path + "' 'UPDATE run_header SET flags = NULL'"), 0);
    CRawfile r(path, 0);
    ASSERT_EQ(r.IsError(), 0) << r.GetErrorMessage();
    CVirtualData* ms = r.SetVirtualDataObject(hostfile::kMS, 1);
    ASSERT_NE(ms, nullptr);
    const RunHeader& h = ms->GetRunHeader();
    EXPECT_EQ(h.numSpectra, 1);
    for (uint8_t f : h.flags) EXPECT_EQ(f, 0);
}

// A channel detector's scans read back by number and time, each with the
// readings its channel packets hold, no more than its index's channel
// count (bounded to channels A to D) and the bytes there are.
TEST_F(HostFile, ChannelDetectorScansReadBack) {
    auto packet = [](std::initializer_list<double> values) {
        std::vector<uint8_t> out;
        for (double v : values) {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        }
        return out;
    };
    struct Scan {
        std::vector<uint8_t> data;
        int channels;
        std::vector<double> readings;
    } scans[] = {
        {packet({1.5, -2.0}), 2, {1.5, -2.0}},
        {packet({3.0, 4.0}), 4, {3.0, 4.0}},         // fewer readings than channels
        {packet({5.0, 6.0}), 1, {5.0}},              // more readings than channels
        {packet({7.0, 8.0, 9.0, 10.0, 11.0}), 1000000, {7.0, 8.0, 9.0, 10.0}},
        {packet({12.0}), -3, {}},
        {std::vector<uint8_t>(12, 0), 2, {0.0}},     // a reading and a half
    };
    {
        CVirtualUV w(path, 1, -1, 0);
        ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
        for (size_t k = 0; k < std::size(scans); ++k) {
            ASSERT_TRUE(w.WriteInstData(scans[k].data.data(), scans[k].data.size(), 12, 0, 1));
            _fi_uv_scan_index ix;
            ix.m_nPacketType = 12;
            ix.m_nNumberOfChannels = scans[k].channels;
            ix.m_dStartTime = 1.0 + static_cast<double>(k);
            ASSERT_EQ(w.WriteInstScanIndex(ix), 1);
        }
    }
    CRawfile r(path, 0);
    ASSERT_EQ(r.IsError(), 0) << r.GetErrorMessage();
    auto* uv = dynamic_cast<CVirtualUV*>(r.SetVirtualDataObject(hostfile::kUV, 1));
    ASSERT_NE(uv, nullptr);
    std::vector<UVScan> got = uv->GetUVScans(1, 100);
    ASSERT_EQ(got.size(), std::size(scans));
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].index.m_nScanNumber, static_cast<int>(k + 1));
        EXPECT_EQ(got[k].index.m_nNumberOfChannels, scans[k].channels);
        EXPECT_EQ(got[k].index.m_nNumberPackets, 1);
        EXPECT_EQ(got[k].readings, scans[k].readings) << k;
    }
    EXPECT_EQ(uv->GetUVScans(3, 4).size(), 2u);
    EXPECT_TRUE(uv->GetUVScans(4, 3).empty());
    _fi_uv_scan_index ix;
    ASSERT_TRUE(uv->GetUVScanIndex(2, &ix));
    EXPECT_EQ(ix.m_dStartTime, 2.0);
    EXPECT_FALSE(uv->GetUVScanIndex(7, &ix));
    struct {
        double time;
        long scan;
    } times[] = {{0.0, 1}, {1.0, 1}, {2.5, 2}, {6.0, 6}, {99.0, 6}};
    for (auto t : times) EXPECT_EQ(uv->FindScanPosition(t.time), t.scan) << t.time;
}

TEST(RawScan, CentroidAndSum) {
    CRawScan a;
    a.profile = true;
    a.segments.resize(1);
    for (int i = 0; i < 7; ++i) {
        _fi_data_peak p{};
        p.mass = 100 + 0.25 * i;
        p.intensity = std::vector<double>{0, 10, 40, 10, 0, 0, 8}[static_cast<size_t>(i)];
        a.segments[0].peaks.push_back(p);
    }
    CRawScan b = a;
    CRawScan sum;
    sum += a;
    sum += b;
    ASSERT_TRUE(sum.profile) << "profile scans on one axis add point by point";
    EXPECT_DOUBLE_EQ(sum.segments[0].peaks[2].intensity, 80);
    sum.ToCentroid();
    ASSERT_EQ(sum.segments[0].peaks.size(), 2u);
    EXPECT_DOUBLE_EQ(sum.segments[0].peaks[0].intensity, 80);
    EXPECT_NEAR(sum.segments[0].peaks[0].mass, 100.5, 1e-12);  // symmetric peak
    EXPECT_DOUBLE_EQ(sum.segments[0].peaks[1].mass, 101.5);     // peak at the segment end

    // Centroids within half the mass resolution merge, others are inserted.
    CRawScan c, d;
    c.segments.resize(1);
    d.segments.resize(1);
    c.segments[0].peaks = {{5, 100.0, {}}, {7, 200.0, {}}};
    d.segments[0].peaks = {{1, 100.2, {}}, {2, 150.0, {}}};
    c += d;
    ASSERT_EQ(c.segments[0].peaks.size(), 3u);
    EXPECT_DOUBLE_EQ(c.segments[0].peaks[0].intensity, 6);
    EXPECT_DOUBLE_EQ(c.segments[0].peaks[1].mass, 150);
}

// A writer that saves after every scan until it is killed.
ZX_CHILD_MAIN(endless_writer) {
    const std::string& path = args.at(0);
    CRawfile raw(path, 1);
    CVirtualMS w(path, -1, 0);
    if (raw.IsError() || w.IsError()) return 2;
    raw.OnFinish(1);
    for (int n = 1;; ++n) {
        if (!writeProfileScan(w, n, n * 0.01)) return 3;
        if (n % 3 == 0) raw.OnFinish(1);
    }
}

TEST_F(HostFile, FollowedWhileGrowingAndSurvivesKill) {
    pid_t child = zx::test::spawnChild("endless_writer", {path});
    std::unique_ptr<CRawfile> reader;
    ASSERT_TRUE(zx::test::waitUntil([&] {
        reader = std::make_unique<CRawfile>(path, 0);
        return reader->IsError() == 0 && reader->NumberOfVirtualControllers() == 1;
    }));
    auto* ms = static_cast<CVirtualMS*>(reader->SetVirtualDataObject(hostfile::kMS, 1));
    ASSERT_NE(ms, nullptr);
    long seen = ms->NumSpectra();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(zx::test::waitUntil([&] {
            reader->ReMapViewOfFile();
            return ms->NumSpectra() > seen;
        }));
        EXPECT_EQ(ms->GetRunHeader().lastSpectrum, ms->NumSpectra());
        seen = ms->NumSpectra();
    }
    ::kill(child, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(child), 128 + SIGKILL);
    reader.reset();

    CRawfile after(path, 0);
    ASSERT_EQ(after.IsError(), 0) << after.GetErrorMessage();
    auto* m = static_cast<CVirtualMS*>(after.SetVirtualDataObject(hostfile::kMS, 1));
    ASSERT_NE(m, nullptr);
    long n = m->NumSpectra();
    EXPECT_GE(n, seen);
    for (long s = 1; s <= n; ++s) {
        CRawScan scan;
        ASSERT_TRUE(m->GetScan(s, &scan)) << s;
        ASSERT_EQ(scan.segments.at(0).peaks.size(), 5u);
        EXPECT_DOUBLE_EQ(scan.segments[0].peaks[2].intensity, static_cast<double>(s));
    }
    EXPECT_FALSE(m->GetScan(n + 1, nullptr));
}

}  // namespace

namespace {

TEST_F(HostFile, MethodThatCannotBeReadIsRefused) {
    std::string junk = dir.path() + "/junk.meth";
    FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("not a compound file", f);
    std::fclose(f);
    std::string tmp = "unchanged";
    for (const std::string& m : {junk, dir.path() + "/missing.meth"})
        EXPECT_THROW(CreateTmpStgFromExistingStg(m, {"Pathmere Zorvex"}, &tmp), Error) << m;
    EXPECT_EQ(tmp, "");
    CRawfile raw(path, 1);
    ASSERT_EQ(raw.IsError(), 0);
    EXPECT_THROW(raw.StoreMethod(junk, {"d"}, {"Pathmere Zorvex"}), Error);
    EXPECT_EQ(raw.OnFinish(0), 1);
    EXPECT_TRUE(raw.MethodNames().empty());
}

}  // namespace

namespace {

// A save copies the log into the file itself: the file without its log
// already holds every saved scan, and a scan after the save lives only in
// the log until the next save.
TEST_F(HostFile, SaveCheckpointsTheLogIntoTheFile) {
    CRawfile raw(path, 1);
    CVirtualMS w(path, -1, 0);
    ASSERT_EQ(raw.IsError() + w.IsError(), 0);
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(writeProfileScan(w, n, n * 0.1));
    ASSERT_EQ(raw.OnFinish(1), 1);
    ASSERT_TRUE(writeProfileScan(w, 4, 0.4));
    std::string copy = dir.path() + "/copy.raw", out;
    auto scansInCopy = [&] {
        ::unlink(copy.c_str());
        EXPECT_EQ(zx::test::runCommand("cp '" + path + "' '" + copy + "'"), 0);
        EXPECT_EQ(zx::test::runCommand("sqlite3 '" + copy + "' 'SELECT count(*) FROM scan_index'", &out), 0);
        return out;
    };
    EXPECT_EQ(scansInCopy(), "3\n");
    ASSERT_EQ(raw.OnFinish(1), 1);
    EXPECT_EQ(scansInCopy(), "4\n");
}

}  // namespace

namespace {

// A file being written is claimed: a second store that would write it (a
// new raw file or a writer of its own) is refused and the failed creation
// removes nothing; once the first store ends, the name is free again.
TEST_F(HostFile, FileBeingWrittenIsNeitherReplacedNorRemoved) {
    auto raw = std::make_unique<CRawfile>(path, 1);
    CVirtualMS w(path, -1, 0);
    ASSERT_EQ(raw->IsError() + w.IsError(), 0);
    ASSERT_TRUE(writeProfileScan(w, 1, 0.1));
    raw->OnFinish(1);
    {
        CRawfile again(path, 1);
        EXPECT_NE(again.IsError(), 0);
        DiscardRawFile(path);
    }
    ASSERT_TRUE(exists(path));
    ASSERT_TRUE(writeProfileScan(w, 2, 0.2)) << "the first writer goes on";
    raw->OnFinish(0);
    raw.reset();
    {
        CRawfile reader(path, 0);
        ASSERT_EQ(reader.IsError(), 0);
        EXPECT_EQ(reader.GetVirtualMS()->NumSpectra(), 2);
    }
}

TEST_F(HostFile, WriterLearnsAtItsNextWriteThatItsFileWentAway) {
    CRawfile raw(path, 1);
    CVirtualMS w(path, -1, 0);
    ASSERT_TRUE(writeProfileScan(w, 1, 0.1));
    RemoveRawFile(path);
    EXPECT_FALSE(writeProfileScan(w, 2, 0.2));
    EXPECT_NE(w.IsError(), 0);
    EXPECT_NE(w.GetErrorMessage().find("removed"), std::string::npos) << w.GetErrorMessage();
    EXPECT_EQ(raw.OnFinish(0), 0);
}

}  // namespace

namespace {

// A raw file object and the writer of the same path share one store; two
// threads using the two objects at once are serialised on it: every scan
// and every save succeeds and the file holds what was written. The saves
// come between the scans for certain: before the first scan and every
// hundredth the writer waits for the next save to end (a writer that
// writes without a pause may otherwise keep the store until its last scan,
// as it did on a loaded machine).
TEST_F(HostFile, RawFileAndWriterOnTwoThreadsShareTheStoreSafely) {
    CRawfile raw(path, 1);
    CVirtualMS w(path, -1, 0);
    ASSERT_EQ(raw.IsError() + w.IsError(), 0);
    constexpr int kScans = 400;
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    int failedSaves = 0;
    std::thread other([&] {
        while (!done) {
            failedSaves += raw.SetComment("run " + std::to_string(saves)) ? 0 : 1;
            failedSaves += raw.OnFinish(1) ? 0 : 1;
            raw.MethodNames();
            ++saves;
        }
    });
    int failedScans = 0, waitsMet = 0;
    for (int n = 1; n <= kScans; ++n) {
        if (n % 100 == 1) {
            const int before = saves;
            waitsMet += zx::test::waitUntil([&] { return saves > before; }, 60000) ? 1 : 0;
        }
        failedScans += writeProfileScan(w, n, n * 0.01) ? 0 : 1;
    }
    done = true;
    other.join();
    EXPECT_EQ(failedScans, 0) << w.GetErrorMessage();
    EXPECT_EQ(failedSaves, 0) << raw.GetErrorMessage();
    EXPECT_EQ(waitsMet, kScans / 100) << "a save did not come between the scans";
    ASSERT_EQ(raw.OnFinish(0), 1);
    CRawfile reader(path, 0);
    ASSERT_EQ(reader.IsError(), 0);
    EXPECT_EQ(reader.GetVirtualMS()->NumSpectra(), kScans);
}

}  // namespace

namespace {

// A writer that makes (or joins) its raw file and is then killed before
// its first scan; with "store" the raw file object creates the file first,
// as the raw data writer does for a file of its own.
ZX_CHILD_MAIN(writer_without_scans) {
    const std::string& path = args.at(0);
    std::unique_ptr<CRawfile> raw;
    if (args.at(1) == "store") {
        raw = std::make_unique<CRawfile>(path, 1);
        if (raw->IsError()) return 2;
    }
    CVirtualMS w(path, -1, 0);
    if (w.IsError()) return 3;
    for (;;) ::pause();
}

// Sound behaviour: a raw file opens from the moment it has its name. The
// name holds either no file or one whose tables, header and MS controller
// are there, also while its writer lives and after it was killed before its
// first scan; a creation killed before the file was whole (its hidden
// building file left beside the name) leaves the name free.
TEST_F(HostFile, ARawFileOpensFromItsCreationOnWhenItsWriterIsKilled) {
    for (const char* how : {"writer", "store"}) {
        SCOPED_TRACE(how);
        RemoveRawFile(path);
        pid_t child = zx::test::spawnChild("writer_without_scans", {path, how});
        // Looked at as soon as the name holds a file: it opens.
        auto opensWithController = [&] {
            CRawfile reader(path, 0);
            if (reader.IsError()) return reader.GetErrorMessage();
            auto* ms = static_cast<CVirtualMS*>(reader.SetVirtualDataObject(hostfile::kMS, 1));
            if (!ms) return std::string("no MS controller");
            return ms->NumSpectra() == 0 ? std::string() : std::string("scans");
        };
        ASSERT_TRUE(zx::test::waitUntil([&] { return exists(path); }));
        if (std::string("writer") == how) {
            EXPECT_EQ(opensWithController(), "");
        }
        // With the raw file object the controller follows at the writer's
        // join; the file opens all along.
        EXPECT_TRUE(zx::test::waitUntil([&] { return opensWithController().empty(); }));
        ::kill(child, SIGKILL);
        EXPECT_EQ(zx::test::waitChild(child), 128 + SIGKILL);
        EXPECT_EQ(opensWithController(), "");
    }

    // A creation that died before its rename left only its building file.
    const std::string other = dir.path() + "/other.raw", building = dir.path() + "/.other.raw.creating";
    FILE* f = std::fopen(building.c_str(), "w");
    std::fputs("half made", f);
    std::fclose(f);
    EXPECT_FALSE(exists(other));
    {
        CRawfile raw(other, 1);
        ASSERT_EQ(raw.IsError(), 0) << raw.GetErrorMessage();
        EXPECT_FALSE(exists(building));
    }
    CRawfile reader(other, 0);
    EXPECT_EQ(reader.IsError(), 0) << reader.GetErrorMessage();
}

}  // namespace

namespace {

// Sound behaviour: the claim of a killed writer (its hidden lock file)
// does not stay behind: it goes when its file is next opened, and with
// every other such lock of the folder when a file there is next written. A
// live writer's lock stays, and so does its claim. Another process sees a
// live writer's claim held, and none in a killed writer's lock file or
// where there is no lock file.
TEST_F(HostFile, LockOfAKilledWriterGoesWhenItsFileOrFolderIsNextUsed) {
    auto lockOf = [&](const std::string& name) { return dir.path() + "/." + name + ".rawlock"; };
    auto rawOf = [&](const std::string& name) { return dir.path() + "/" + name; };
    auto writer = [&](const std::string& name) {
        const pid_t child = zx::test::spawnChild("writer_without_scans", {rawOf(name), "writer"});
        EXPECT_TRUE(zx::test::waitUntil([&] { return exists(rawOf(name)) && exists(lockOf(name)); }));
        return child;
    };
    // All three are written at once (each new writer would clear the
    // folder's stale locks), then two of them are killed.
    const pid_t killed = writer("killed.raw"), removed = writer("removed.raw"), live = writer("live.raw");
    for (pid_t child : {killed, removed}) {
        ::kill(child, SIGKILL);
        EXPECT_EQ(zx::test::waitChild(child), 128 + SIGKILL);
    }
    for (const char* name : {"killed.raw", "removed.raw", "live.raw"}) EXPECT_TRUE(exists(lockOf(name))) << name;
    EXPECT_TRUE(RawClaimHeld(lockOf("live.raw")));
    for (const char* name : {"killed.raw", "removed.raw", "never.raw"})
        EXPECT_FALSE(RawClaimHeld(lockOf(name))) << name;

    // Opened again: its own stale lock goes, no other.
    {
        CRawfile reader(rawOf("killed.raw"), 0);
        EXPECT_EQ(reader.IsError(), 0) << reader.GetErrorMessage();
    }
    EXPECT_FALSE(exists(lockOf("killed.raw")));
    EXPECT_TRUE(exists(lockOf("removed.raw")));
    {
        CRawfile reader(rawOf("live.raw"), 0);
        EXPECT_EQ(reader.IsError(), 0) << reader.GetErrorMessage();
    }
    EXPECT_TRUE(exists(lockOf("live.raw")));

    // A file removed by hand leaves its lock until the folder is written.
    RemoveRawFile(rawOf("removed.raw"));
    {
        CRawfile made(rawOf("new.raw"), 1);
        ASSERT_EQ(made.IsError(), 0) << made.GetErrorMessage();
        EXPECT_FALSE(exists(lockOf("removed.raw")));
        EXPECT_TRUE(exists(lockOf("live.raw")));
        CRawfile again(rawOf("live.raw"), 1);
        EXPECT_NE(again.IsError(), 0) << "the live writer's claim holds";
    }
    ::kill(live, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(live), 128 + SIGKILL);
}

// A writer whose creation of its raw file is held (its building file and
// that file's journal made, its commit not yet on the disk) until the test
// kills it, or removes the marker: then the creation goes on.
ZX_CHILD_MAIN(held_creation) {
    zxFaultVfsHoldCreation(args.at(1).c_str());
    CRawfile raw(args.at(0), 1);
    return raw.IsError() ? 2 : 0;
}

// Mended: a writer killed while it created its raw file left the file's
// hidden building file (".<name>.creating") and its journal in the folder
// for good: only a creation of the same name removed them. Sound behaviour:
// the next writer of the folder removes them, as it removes the stale
// locks; the building file of a creation that goes on in another process
// stays, and that creation completes.
TEST_F(HostFile, ACreationKilledBeforeItsRenameLeavesNothingOnceTheFolderIsNextWritten) {
    auto rawOf = [&](const std::string& name) { return dir.path() + "/" + name; };
    auto buildingOf = [&](const std::string& name) {
        return dir.path() + "/." + name + ".creating";
    };
    auto markerOf = [&](const std::string& name) { return dir.path() + "/held-" + name; };
    auto held = [&](const std::string& name) {
        const pid_t child = zx::test::spawnChild("held_creation", {rawOf(name), markerOf(name)});
        EXPECT_TRUE(zx::test::waitUntil([&] { return exists(markerOf(name)); }, 60000)) << name;
        return child;
    };
    const pid_t killed = held("killed.raw"), live = held("live.raw");
    ::kill(killed, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(killed), 128 + SIGKILL);
    for (const char* name : {"killed.raw", "live.raw"}) {
        EXPECT_TRUE(exists(buildingOf(name))) << name;
        EXPECT_TRUE(exists(buildingOf(name) + "-journal")) << name;
        EXPECT_FALSE(exists(rawOf(name))) << name;
    }

    // The folder's next writer, of a name of its own.
    {
        CRawfile next(rawOf("next.raw"), 1);
        ASSERT_EQ(next.IsError(), 0) << next.GetErrorMessage();
    }
    EXPECT_FALSE(exists(buildingOf("killed.raw")));
    EXPECT_FALSE(exists(buildingOf("killed.raw") + "-journal"));
    EXPECT_FALSE(exists(dir.path() + "/.killed.raw.rawlock"));
    EXPECT_FALSE(exists(rawOf("killed.raw")));
    EXPECT_TRUE(exists(buildingOf("live.raw")));
    EXPECT_TRUE(exists(buildingOf("live.raw") + "-journal"));

    // Only what a store made goes: hidden files of the same pattern that no
    // creation's claim left (a user's own) stay as they are, also after
    // the next writer of the folder.
    for (const char* name : {"notes", "plan.raw"}) {
        FILE* own = std::fopen(buildingOf(name).c_str(), "w");
        ASSERT_NE(own, nullptr);
        std::fputs("the user's own", own);
        std::fclose(own);
    }
    {
        CRawfile after(rawOf("after.raw"), 1);
        ASSERT_EQ(after.IsError(), 0) << after.GetErrorMessage();
    }
    for (const char* name : {"notes", "plan.raw"}) {
        EXPECT_EQ(zx::test::readFile(buildingOf(name)), "the user's own") << name;
        EXPECT_FALSE(exists(dir.path() + "/." + std::string(name) + ".rawlock")) << name;
    }

    // The live creation goes on, whole.
    ASSERT_EQ(::unlink(markerOf("live.raw").c_str()), 0);
    EXPECT_EQ(zx::test::waitChild(live), 0);
    CRawfile reader(rawOf("live.raw"), 0);
    EXPECT_EQ(reader.IsError(), 0) << reader.GetErrorMessage();
    for (const char* name : {"killed.raw", "live.raw", "next.raw"})
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            EXPECT_FALSE(exists(buildingOf(name) + suffix)) << name << suffix;
}

// A writer whose disk fills up: it writes scans until one is refused,
// then tries one more, and leaves "<scans written> <reason>" in a file.
ZX_CHILD_MAIN(writer_on_full_disk) {
    zxFaultVfsSetDiskBytes(1000000);
    const std::string& path = args.at(0);
    auto raw = std::make_unique<CRawfile>(path, 1);
    auto w = std::make_unique<CVirtualMS>(path, -1, 0);
    if (raw->IsError() || w->IsError()) return 2;
    int n = 1;
    while (n < 100000 && writeProfileScan(*w, n, n * 0.01)) ++n;
    const std::string reason = w->GetErrorMessage();
    if (writeProfileScan(*w, n, n * 0.01)) return 3;
    w.reset();
    raw.reset();
    FILE* f = std::fopen(args.at(1).c_str(), "w");
    std::fprintf(f, "%d %s", n - 1, reason.c_str());
    std::fclose(f);
    return 0;
}

// Sound behaviour: on a full disk a scan's write fails with the system's
// reason, and the file keeps every scan written before it, readable
// through the library and by sqlite3, on the full disk.
TEST_F(HostFile, FullDiskRefusesTheScanWithTheReasonAndKeepsTheScansBefore) {
    const std::string result = dir.path() + "/result";
    ASSERT_EQ(zx::test::waitChild(zx::test::spawnChild("writer_on_full_disk", {path, result})), 0);
    const std::string said = zx::test::readFile(result);
    const long written = std::atol(said.c_str());
    EXPECT_GE(written, 3);
    EXPECT_EQ(said.substr(said.find(' ') + 1), "No space left on device");

    CRawfile reader(path, 0);
    ASSERT_EQ(reader.IsError(), 0) << reader.GetErrorMessage();
    auto* ms = reader.GetVirtualMS();
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->NumSpectra(), written);
    for (long s = 1; s <= written; ++s) {
        CRawScan scan;
        ASSERT_TRUE(ms->GetScan(s, &scan)) << s;
        ASSERT_EQ(scan.segments.at(0).peaks.size(), 5u);
        EXPECT_DOUBLE_EQ(scan.segments[0].peaks[2].intensity, static_cast<double>(s));
    }
    std::string out;
    EXPECT_EQ(zx::test::runCommand("sqlite3 -readonly '" + path +
                                       "' 'SELECT min(scan_number), max(scan_number), count(*) FROM scan_index'",
                                   &out),
              0);
    EXPECT_EQ(out, zx::cformat("1|%ld|%ld\n", written, written));
}

// A creation of the raw file (path) as the server makes it, the raw file
// object first, then its writer, each on its own, by a process whose file
// layer refuses every creation with the error number given (0: none),
// dropped to the user nobody first when asked and run as root (so that a
// folder not to be written refuses it). Leaves "<raw file object's
// reason>|<writer's reason>" in the result file (opened before the drop);
// 77 when nobody cannot reach the folder.
ZX_CHILD_MAIN(creation_refused) {
    const std::string& path = args.at(0);
    FILE* result = std::fopen(args.at(1).c_str(), "w");
    if (!result) return 2;
    if (args.at(3) == "nobody" && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0))
        return 3;
    if (::access(std::filesystem::path(path).parent_path().c_str(), X_OK) != 0) return 77;
    zxFaultVfsFailCreations(std::atoi(args.at(2).c_str()));
    const std::string raw = CRawfile(path, 1).GetErrorMessage();
    const std::string writer = CVirtualMS(path, -1, 0).GetErrorMessage();
    std::fprintf(result, "%s|%s", raw.c_str(), writer.c_str());
    std::fclose(result);
    return 0;
}

// Mended: a creation that failed at the open of its file said SQLite's
// "unable to open database file", where a write that failed says the
// system's reason. Sound behaviour: a creation refused at its open says the
// system's reason too, the raw file object and the writer alike ("No space
// left on device"), and leaves no file: a failing or full disk under the
// file layer, a file system without a free inode, and a folder that is not
// to be written (the claim's lock file in it already).
TEST_F(HostFile, CreationRefusedAtItsOpenSaysTheSystemsReason) {
    struct Case {
        const char* name;
        int layerRefuses;    // the file layer refuses the open with this
        bool noInodeLeft;    // a file system of two inodes (the folder, the lock file)
        bool readOnlyFolder; // written by nobody, the lock file there already
        const char* why;
    };
    const Case cases[] = {
        {"a failing disk", EIO, false, false, "Input/output error"},
        {"a full disk", ENOSPC, false, false, "No space left on device"},
        {"no inode left", 0, true, false, "No space left on device"},
        {"a folder not to be written", 0, false, true, "Permission denied"},
    };
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.path() + zx::cformat("/case%d", ++n);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        struct Unmount {
            std::string folder;
            bool mounted = false;
            ~Unmount() {
                if (mounted) zx::test::runCommand("umount -l '" + folder + "' 2>&1");
                ::chmod(folder.c_str(), 0755);
            }
        } unmount{folder};
        if (c.noInodeLeft) {
            std::string out;
            if (zx::test::runCommand("mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs '" + folder + "' 2>&1", &out) != 0) {
                std::printf("skipped: this machine does not let the test mount a file system (%s)\n", out.c_str());
                continue;
            }
            unmount.mounted = true;
        }
        const std::string file = folder + "/run.raw";
        if (c.readOnlyFolder) {
            const std::string lock = folder + "/.run.raw.rawlock";
            std::fclose(std::fopen(lock.c_str(), "w"));
            ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        }
        const std::string result = dir.path() + "/result";
        const int rc = zx::test::runChild("creation_refused",
                                          {file, result, std::to_string(c.layerRefuses),
                                           c.readOnlyFolder ? "nobody" : "self"});
        if (rc == 77) {
            std::printf("skipped: the user nobody cannot reach %s\n", folder.c_str());
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(zx::test::readFile(result), std::string(c.why) + "|" + c.why);
        for (const char* left : {"/run.raw", "/run.raw-wal", "/.run.raw.creating", "/.run.raw.creating-journal"})
            EXPECT_FALSE(exists(folder + left)) << left;
    }
}

}  // namespace

namespace {

// Files made before the pages became small (64 KiB pages) open, read and
// take more scans as before.
TEST_F(HostFile, FileWithLargePagesOpensAndTakesMoreScans) {
    {
        CRawfile raw(path, 1);
        CVirtualMS w(path, -1, 0);
        for (int n = 1; n <= 3; ++n) ASSERT_TRUE(writeProfileScan(w, n, n * 0.1));
        ASSERT_EQ(raw.OnFinish(0), 1);
    }
    ASSERT_EQ(scantest::toLargePages(path), "");
    {
        CRawfile raw(path, 0);
        ASSERT_EQ(raw.IsError(), 0) << raw.GetErrorMessage();
        EXPECT_EQ(raw.GetVirtualMS()->NumSpectra(), 3);
    }
    {
        CVirtualMS w(path, -1, 0);
        ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
        for (int n = 4; n <= 6; ++n) ASSERT_TRUE(writeProfileScan(w, n, n * 0.1)) << w.GetErrorMessage();
    }
    CRawfile raw(path, 0);
    ASSERT_EQ(raw.IsError(), 0) << raw.GetErrorMessage();
    auto* ms = static_cast<CVirtualMS*>(raw.SetVirtualDataObject(hostfile::kMS, 2));
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->NumSpectra(), 3);
    for (long s = 4; s <= 6; ++s) {
        CRawScan scan;
        ASSERT_TRUE(ms->GetScan(s, &scan)) << s;
        EXPECT_DOUBLE_EQ(scan.segments.at(0).peaks.at(2).intensity, static_cast<double>(s));
    }
}

}  // namespace
