// The host program's summary of a raw file (zorvex-host --read), on a file
// the raw data writer wrote with scans made as the server makes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "instlink/MSIOScanEvent.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/tests/modules.h"

namespace {

std::string bin(const std::string& name) { return std::string(ZX_BIN_DIR) + "/" + name; }

MBS_ScanIndex indexOf(int scan, int type, int packets, double tic, double startTime) {
    MBS_ScanIndex ix{};
    ix.m_nScanNumber = scan;
    ix.m_nPacketType = type;
    ix.m_nNumberPackets = packets;
    ix.m_dStartTime = startTime;
    ix.m_dLowMass = 100;
    ix.m_dHighMass = 400;
    ix.m_dTIC = tic;
    return ix;
}

MBS_ScanIndex indexOf(int scan, int type, int packets, double tic) {
    return indexOf(scan, type, packets, tic, 0.01 * scan);
}

// Centroid peaks as the server packs them (CreateCentroidPkt): an intensity
// above 2^23 - 1 is kept shifted right by 8 bits.
std::vector<unsigned char> centroidScan(const std::vector<std::pair<float, unsigned long>>& peaks) {
    std::vector<unsigned char> data;
    for (const auto& [mass, intensity] : peaks) {
        lr_data_pkt_type pkt{};
        CMSIOScanEvent::CreateCentroidPkt(intensity, mass, pkt);
        const auto* p = reinterpret_cast<const unsigned char*>(&pkt);
        data.insert(data.end(), p, p + sizeof pkt);
    }
    return data;
}

}  // namespace

// Mended: the summary compares a scan's decoded intensities with its stored
// total ion current as the format keeps centroid intensities: a peak above
// 2^23 - 1 reads back without its low 8 bits. A sound file of such scans
// sums to the stored TIC in every scan; a centroid scan whose TIC is more
// than its shifted peaks' low bits off, and a profile scan off by one, do
// not.
TEST(ZorvexHostSummary, CentroidPeaksKeptShiftedSumToTheStoredTicAsTheFormatStoresThem) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    RawscribeExports writer;
    ASSERT_TRUE(writer.load());
    const std::string path = dir.path() + "/summary.raw";
    const std::u16string name = zx::toUtf16(path);
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    ASSERT_EQ(writer.create(name.c_str(), &raw, &ms, 1.0, u"Zorvexion", u"ZX-1", u"2.0", u"SN-1", nullptr), 1);

    // Three sound centroid scans, each with two peaks kept shifted.
    const std::vector<std::pair<float, unsigned long>> peaks = {
        {150.25f, 9000123ul}, {250.5f, 5ul}, {300.75f, 40000255ul}};
    double tic = 0;
    for (const auto& [mass, intensity] : peaks) tic += double(intensity);
    int scan = 0;
    for (; scan < 3; ++scan) {
        std::vector<unsigned char> data = centroidScan(peaks);
        MBS_ScanIndex ix = indexOf(scan + 1, 1, int(peaks.size()), tic);
        ASSERT_EQ(writer.writeScan(ms, 0, data.data(), LONG(data.size()), &ix), 1);
    }
    // A centroid scan 511 off: more than its two shifted peaks can lose.
    {
        std::vector<unsigned char> data = centroidScan(peaks);
        MBS_ScanIndex ix = indexOf(++scan, 1, int(peaks.size()), tic + 511);
        ASSERT_EQ(writer.writeScan(ms, 0, data.data(), LONG(data.size()), &ix), 1);
    }
    // A profile scan one off: its points are kept whole.
    {
        std::vector<unsigned char> data(4 * 5, 0);
        double sum = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t word = 0x80000000u | (9000000u + i);
            std::memcpy(data.data() + 4 * (i + 1), &word, 4);
            sum += 9000000.0 + i;
        }
        MBS_ScanIndex ix = indexOf(++scan, 0, 4, sum + 1);
        ASSERT_EQ(writer.writeScan(ms, 0, data.data(), LONG(data.size()), &ix), 1);
    }
    ASSERT_EQ(writer.close(raw, ms), 1);

    std::string out;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-host") + "' --read '" + path + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find(": 5 scans, "), std::string::npos) << out;
    EXPECT_NE(out.find("decoded intensities sum to the stored TIC in 3 of 5 scans"), std::string::npos) << out;
}

// Mended: a scan read by its number is that scan, also when it shares its
// start time with the scans before it (scans the instrument stamped
// together): a file with two and with three scans of one start time reads
// every scan's own spectrum, each scan's base peak where it lies and its
// decoded intensities summing to its stored TIC.
TEST(ZorvexHostSummary, ScansSharingAStartTimeReadBackAsThemselves) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    RawscribeExports writer;
    ASSERT_TRUE(writer.load());
    const std::string path = dir.path() + "/tied.raw";
    const std::u16string name = zx::toUtf16(path);
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    ASSERT_EQ(writer.create(name.c_str(), &raw, &ms, 1.0, u"Zorvexion", u"ZX-1", u"2.0", u"SN-1", nullptr), 1);
    // Scans 2 and 3 start together, and so do 4, 5 and 6. Scan n has its
    // base peak at m/z 100 + 10n and a TIC of its own.
    const double times[] = {0.01, 0.02, 0.02, 0.03, 0.03, 0.03, 0.04};
    for (int n = 1; n <= 7; ++n) {
        const std::vector<std::pair<float, unsigned long>> peaks = {{float(100 + 10 * n), 1000ul * n},
                                                                    {390.5f, 7ul * n}};
        std::vector<unsigned char> data = centroidScan(peaks);
        MBS_ScanIndex ix = indexOf(n, 1, int(peaks.size()), 1007.0 * n, times[n - 1]);
        ASSERT_EQ(writer.writeScan(ms, 0, data.data(), LONG(data.size()), &ix), 1);
    }
    ASSERT_EQ(writer.close(raw, ms), 1);

    std::string out;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-host") + "' --read '" + path + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("m/z 100.00-400.00: 7 scans, base peak at m/z 110.00 (1), m/z 120.00 (1), m/z 130.00 (1), "
                       "m/z 140.00 (1), m/z 150.00 (1), m/z 160.00 (1), m/z 170.00 (1)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("decoded intensities sum to the stored TIC in 7 of 7 scans"), std::string::npos) << out;
}
