// Decoding stored packets into peaks: every layout of profile words, segment
// lists and centroid packets gives the same peaks whether the scan is fresh
// or reused from a smaller or a larger earlier scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"

namespace {

using namespace hostfile;

struct Peak {
    double intensity, mass;
};
struct Segment {
    double first, last;
    std::vector<Peak> peaks;
};

// Profile words: a value with bit 31 set is a point, anything else is skipped.
std::vector<uint8_t> words(const std::vector<uint32_t>& w) {
    std::vector<uint8_t> out(4 * w.size());
    std::memcpy(out.data(), w.data(), out.size());
    return out;
}

constexpr uint32_t P = 0x80000000u;

// Segment records (28 bytes): first and last mass, step, byte offset; a
// record with a NaN first mass closes the list.
std::vector<uint8_t> segments(const std::vector<Segment>& segs, const std::vector<int64_t>& offsets) {
    std::vector<uint8_t> out;
    for (size_t k = 0; k <= segs.size(); ++k) {
        uint8_t r[28] = {};
        if (k < segs.size()) {
            const float first = static_cast<float>(segs[k].first), last = static_cast<float>(segs[k].last);
            const double step = segs[k].peaks.size() > 1 ? segs[k].peaks[1].mass - segs[k].peaks[0].mass : 0.0;
            std::memcpy(r + 4, &first, 4);
            std::memcpy(r + 8, &last, 4);
            std::memcpy(r + 12, &step, 8);
            std::memcpy(r + 20, &offsets[k], 8);
        } else {
            std::memset(r + 4, 0xFF, 16);
            std::memcpy(r + 20, &offsets[k], 8);
        }
        out.insert(out.end(), r, r + 28);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<uint8_t> profile, centroid, index;
    double low, high;
    bool profileScan;
    std::vector<Segment> expect;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    // The instrument's layout: a leading zero word, then one word per point;
    // no segment list, so the points spread evenly from low to high mass.
    c.push_back({"leading zero word, evenly spaced",
                 words({0, P | 5, P | 0x0FFFFFFF, P | 7, P | 0}),
                 {},
                 {},
                 100,
                 103,
                 true,
                 {{100, 103, {{5, 100}, {268435455, 101}, {7, 102}, {0, 103}}}}});
    // Bits 28 to 30 are not intensity; a non-point word amid the points is
    // skipped without a gap in the masses.
    c.push_back({"flag bits and a word amid the points",
                 words({0, P | 0x70000003, 12, P | 4, 0, 0, P | 9}),
                 {},
                 {},
                 10,
                 12,
                 true,
                 {{10, 12, {{3, 10}, {4, 11}, {9, 12}}}}});
    // Two segments from the segment list, each from its offset to the next.
    {
        std::vector<Segment> segs = {{200, 201, {{1, 200}, {2, 200.5}, {3, 201}}}, {300, 300.25, {{4, 300}, {5, 300.25}}}};
        c.push_back({"two segments",
                     words({0, P | 1, P | 2, P | 3, P | 4, P | 5}),
                     {},
                     segments(segs, {0, 16, 24}),
                     0,
                     0,
                     true,
                     segs});
    }
    // A long run, whose length is not a multiple of the points decoded
    // side by side (the last few take the plain loop).
    {
        std::vector<uint32_t> w = {0};
        Segment seg{50, 50 + 0.5 * 20002, {}};
        for (uint32_t k = 0; k < 20003; ++k) {
            w.push_back(P | (k * 37));
            seg.peaks.push_back({static_cast<double>(k * 37), 50 + 0.5 * k});
        }
        c.push_back({"long run", words(w), {}, {}, seg.first, seg.last, true, {seg}});
    }
    // Centroid packets: 24-bit intensity, times 256 with bit 7 of byte 0;
    // integer mass and its fraction in 1/65536.
    c.push_back({"centroids",
                 {},
                 {0x00, 0x10, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x80, 0x80, 0x01, 0x02, 0x03, 0x90, 0x01, 0x00, 0x40},
                 {},
                 300,
                 400,
                 false,
                 {{300, 400, {{16, 300.5}, {0x030201 * 256.0, 400.25}}}}});
    return c;
}

void expectScan(const Case& c, const CRawScan& scan, const char* how) {
    SCOPED_TRACE(std::string(c.name) + ", " + how);
    EXPECT_EQ(scan.profile, c.profileScan);
    ASSERT_EQ(scan.segments.size(), c.expect.size());
    for (size_t s = 0; s < c.expect.size(); ++s) {
        const auto& got = scan.segments[s];
        const auto& want = c.expect[s];
        EXPECT_DOUBLE_EQ(got.firstMass, want.first);
        EXPECT_DOUBLE_EQ(got.lastMass, want.last);
        ASSERT_EQ(got.peaks.size(), want.peaks.size());
        // The first peak that differs, if any.
        for (size_t i = 0; i < want.peaks.size(); ++i) {
            const _fi_data_peak& g = got.peaks[i];
            if (g.intensity == want.peaks[i].intensity && g.mass == want.peaks[i].mass && g.reserved[0] == 0 &&
                g.reserved[1] == 0)
                continue;
            ADD_FAILURE() << "segment " << s << " peak " << i << ": " << g.intensity << " at " << g.mass
                          << ", expected " << want.peaks[i].intensity << " at " << want.peaks[i].mass;
            break;
        }
    }
}

TEST(Decode, EveryLayoutGivesThePinnedPeaksFreshOrReused) {
    // A reused scan starts out larger than any case: more segments, more
    // peaks, and reserved fields that are not zero.
    CRawScan big;
    big.segments.resize(3);
    for (auto& seg : big.segments) seg.peaks.assign(50, _fi_data_peak{7, 7, {7, 7}});
    // Or smaller: some peaks are overwritten, the rest are new.
    CRawScan small;
    small.segments.resize(1);
    small.segments[0].peaks.assign(2, _fi_data_peak{7, 7, {7, 7}});
    for (const Case& c : cases()) {
        _fi_scan_index ix;
        ix.m_nPacketType = c.profileScan ? kProfile : kCentroid;
        ix.m_dLowMass = c.low;
        ix.m_dHighMass = c.high;
        expectScan(c, DecodeScanBytes(ix, c.profile, c.centroid, c.index), "fresh");
        CRawScan grown = small;
        DecodeScanBytesInto(ix, c.profile, c.centroid, c.index, &grown);
        expectScan(c, grown, "reused, smaller");
        CRawScan reused = big;
        DecodeScanBytesInto(ix, c.profile, c.centroid, c.index, &reused);
        expectScan(c, reused, "reused");
        // Reused again by the same case (a scan read twice in a row).
        DecodeScanBytesInto(ix, c.profile, c.centroid, c.index, &reused);
        expectScan(c, reused, "reused twice");
    }
}

}  // namespace
