// Detection and centroiding pinned bit for bit on whole spectra: every
// field of every record, every centroid byte and the scan index figures
// must stay what they are whenever the passes over the samples are
// reworked. The spectra are made with integer arithmetic only, so that the
// pinned figures depend on nothing but the code under test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "corekit/Centroid.h"
#include "corekit/PeakDetect.h"

namespace {

constexpr DWORD kPerAmu = 64;
constexpr DWORD kSamples = 2000 * kPerAmu;

// Baseline 100 with uniform noise of +-noise counts; a bell-shaped peak
// h (W^2 - d^2)^2 / W^4 (W = 24 samples) every `every` samples, heights
// between 300 and 60000; every seventh peak has a shoulder 20 samples
// later, so that runs merge, and every eleventh a notch below a tenth of
// its height. `flag` is set in every word (the instrument's
// point flag).
std::vector<DWORD> spectrum(uint32_t seed, DWORD every, int noise, DWORD flag = 0)
{
    constexpr int64_t W = 24;
    std::vector<DWORD> s(kSamples);
    for (DWORD i = 0; i < kSamples; ++i) {
        seed = seed * 1103515245u + 12345u;
        int64_t v = 100 + int64_t((seed >> 16) % uint32_t(2 * noise + 1)) - noise;
        const DWORD k = (i + every / 2) / every;   // the nearest peak
        const int64_t d = int64_t(i) - int64_t(k) * every;
        const int64_t h = 300 + int64_t((k * 2654435761u) >> 16) % 60000;
        auto bell = [&](int64_t at, int64_t height) {
            if (at > -W && at < W)
                v += height * (W * W - at * at) * (W * W - at * at) / (W * W * W * W);
        };
        bell(d, h);
        if (k % 7 == 3)
            bell(d - 20, h / 3);
        if (k % 11 == 5 && d == -8)
            v = 130 + h / 20;   // a notch below a tenth of the height
        s[i] = DWORD(v) | flag;
    }
    return s;
}

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t k = 0; k < n; ++k)
            h = (h ^ b[k]) * 1099511628211ull;
    }
    template <class T> void add(const T& v) { add(&v, sizeof v); }
};

CPeakDetect detector(const std::vector<DWORD>& s)
{
    return CPeakDetect(2000, s.data(), DWORD(s.size()), DWORD(s.size()), 50.0f, 2000.0f, kPerAmu, 100, 10.0f,
                       2.0f, false);
}

struct Spectrum {
    const char* what;
    std::vector<DWORD> samples;
    DWORD peaks;            // records found by detection
    uint64_t detection;     // hash of the records, the most intense and the widest
    DWORD centroids[2];     // centroids without and with merging always
    uint64_t centroiding[2];
};

std::vector<Spectrum> spectra()
{
    return {
        {"dense and noisy", spectrum(7, 64, 24), 4570, 0x11852def08da62a9ull, {2001, 1966},
         {0xc9d4be34a54723feull, 0xf7272b2a10b06040ull}},
        {"sparse", spectrum(1, 640, 4), 201, 0x36e2ce9370b46d6ull, {200, 196},
         {0x4dd4ce08546dd9e4ull, 0x3ed5789f790a298ull}},
        // Every word at or above the threshold: one run over the whole scan,
        // longer than the sums' chunks.
        {"flagged words", spectrum(3, 64, 24, 0x80000000u), 1, 0x78a710308f54a20aull, {2000, 1},
         {0x4075f9eb73b92a51ull, 0x4c4f7dc192870af7ull}},
    };
}

TEST(ScanGolden, DetectionRecordsBitForBit)
{
    for (const Spectrum& c : spectra()) {
        // Over a copy of the samples and over the caller's own (through a
        // copy of the detector, which looks at the same samples).
        const CPeakDetect borrowing(2000, c.samples.data(), DWORD(c.samples.size()), 50.0f, 2000.0f, kPerAmu,
                                    100, 10.0f, 2.0f, CPeakDetect::Borrowed{});
        for (const CPeakDetect& p : {detector(c.samples), CPeakDetect(borrowing)}) {
            SCOPED_TRACE(testing::Message() << c.what << (p.GetSamples() == c.samples.data() ? ", borrowed" : ""));
            std::vector<CPeakDetect::tagPeak> peaks;
            DWORD most = 0, widest = 0;
            const DWORD n = p.DetectSignal(peaks, most, widest);
            Fnv f;
            f.add(peaks.data(), peaks.size() * sizeof(CPeakDetect::tagPeak));
            f.add(most);
            f.add(widest);
            EXPECT_EQ(n, c.peaks);
            EXPECT_EQ(f.h, c.detection);
        }
    }
}

TEST(ScanGolden, CentroidsBitForBit)
{
    for (const Spectrum& c : spectra()) {
        for (int merge = 0; merge < 2; ++merge) {
            SCOPED_TRACE(testing::Message() << c.what << (merge ? ", merging always" : ""));
            CPeakDetect p = detector(c.samples);
            std::vector<BYTE> packet(kSamples * sizeof(tagCentroidPkt));
            std::vector<CPeakDetect::tagPeak> peaks;
            _fi_scan_index index{};
            DWORD largest = 0;
            const DWORD n = p.CentroidPeaks(&peaks, packet.data(), DWORD(packet.size()), &index, largest, merge != 0);
            Fnv f;
            f.add(packet.data(), size_t(n) * sizeof(tagCentroidPkt));
            f.add(peaks.data(), peaks.size() * sizeof(CPeakDetect::tagPeak));
            f.add(index.m_nNumberPackets);
            f.add(index.m_dTIC);
            f.add(index.m_dBasePeakIntensity);
            f.add(index.m_dBasePeakMass);
            f.add(largest);
            EXPECT_EQ(n, c.centroids[merge]);
            EXPECT_EQ(f.h, c.centroiding[merge]);
        }
    }
}

}  // namespace
