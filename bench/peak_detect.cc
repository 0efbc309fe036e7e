// Peak detection and centroiding over a 2000-amu profile scan at 64 samples
// per amu (128000 samples), each next to a memcpy of the same buffer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "corekit/Centroid.h"
#include "corekit/PeakDetect.h"

namespace {

constexpr float kStartMass = 50.0f;
constexpr float kRange = 2000.0f;
constexpr DWORD kPerAmu = 64;

// Baseline 100 with a ripple of a few counts and a peak every 10 amu
// (FWHM about 0.3 amu) of varying height.
const std::vector<DWORD>& spectrum()
{
    static const std::vector<DWORD> s = [] {
        const DWORD n = DWORD(kRange) * kPerAmu;
        const double step = double(kRange) / n;
        std::vector<DWORD> v(n);
        uint32_t seed = 1;
        for (DWORD i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            const double m = kStartMass + i * step;
            const double nearest = std::round((m - 55.0) / 10.0) * 10.0 + 55.0;
            const double height = 2000.0 + 1.0e5 * std::fmod(nearest * 0.37, 1.0);
            const double d = m - nearest;
            v[i] = DWORD(100.0 + double((seed >> 16) % 9) - 4.0 + height * std::exp(-d * d / (2 * 0.13 * 0.13)));
        }
        return v;
    }();
    return s;
}

CPeakDetect detector()
{
    const std::vector<DWORD>& s = spectrum();
    return CPeakDetect(2000, s.data(), DWORD(s.size()), DWORD(s.size()), kStartMass, kRange, kPerAmu, 100,
                       10.0f, 2.0f, false);
}

int64_t bytes() { return int64_t(spectrum().size() * sizeof(DWORD)); }

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<DWORD>& s = spectrum();
    std::vector<DWORD> copy(s.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), s.data(), s.size() * sizeof(DWORD));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_Memcpy);

void BM_DetectSignal(benchmark::State& state)
{
    const CPeakDetect p = detector();
    std::vector<CPeakDetect::tagPeak> peaks;
    peaks.reserve(4000);
    DWORD most = 0, widest = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.DetectSignal(peaks, most, widest));
        benchmark::ClobberMemory();
    }
    state.counters["peaks"] = double(peaks.size());
    state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_DetectSignal);

// As a scan upload uses it: copy the samples in, then detect.
void BM_ConstructAndDetect(benchmark::State& state)
{
    std::vector<CPeakDetect::tagPeak> peaks;
    peaks.reserve(4000);
    DWORD most = 0, widest = 0;
    for (auto _ : state) {
        const CPeakDetect p = detector();
        benchmark::DoNotOptimize(p.DetectSignal(peaks, most, widest));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_ConstructAndDetect);

void BM_CentroidPeaks(benchmark::State& state)
{
    CPeakDetect p = detector();
    std::vector<BYTE> packet(spectrum().size() * sizeof(tagCentroidPkt));
    _fi_scan_index index{};
    DWORD largest = 0, count = 0;
    for (auto _ : state) {
        count = p.CentroidPeaks(nullptr, packet.data(), DWORD(packet.size()), &index, largest, false);
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
    state.counters["centroids"] = double(count);
    state.SetBytesProcessed(state.iterations() * bytes());
}
BENCHMARK(BM_CentroidPeaks);

}  // namespace

BENCHMARK_MAIN();
