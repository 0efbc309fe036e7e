// Peak detection and centroiding over a 2000-amu profile scan at 64 samples
// per amu (128000 samples), sparse and dense-noisy, each next to a memcpy of
// the same buffer. vs_memcpy: the bytes per second over the memcpy's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "corekit/Centroid.h"
#include "corekit/PeakDetect.h"

#include "bench_main.h"

namespace {

constexpr float kStartMass = 50.0f;
constexpr float kRange = 2000.0f;
constexpr DWORD kPerAmu = 64;

// Two spectra, selected by the benchmark argument:
//  0 sparse: baseline 100 with a ripple of a few counts that never crosses
//    the threshold, a peak every 10 amu (FWHM about 0.3 amu) of varying
//    height;
//  1 dense and noisy (the hard case): one peak per amu on a baseline of 100
//    with noise of +-24 counts, so the noise crosses the threshold (120)
//    again and again between the peaks.
// Baseline 100 with uniform noise of +-noise counts and a Gaussian peak
// (sigma 0.13 amu) every `every` amu, its height from base to base + scale.
std::vector<DWORD> makeSpectrum(uint32_t seed, double every, double offset, double base, double scale, int noise)
{
    const DWORD n = DWORD(kRange) * kPerAmu;
    const double step = double(kRange) / n;
    std::vector<DWORD> v(n);
    for (DWORD i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        const double m = kStartMass + i * step;
        const double nearest = std::round((m - offset) / every) * every + offset;
        const double height = base + scale * std::fmod(nearest * 0.37, 1.0);
        const double d = m - nearest;
        v[i] = DWORD(100.0 + double((seed >> 16) % uint32_t(2 * noise + 1)) - noise +
                     height * std::exp(-d * d / (2 * 0.13 * 0.13)));
    }
    return v;
}

const std::vector<DWORD>& spectrum(int kind)
{
    static const std::vector<DWORD> spectra[2] = {makeSpectrum(1, 10.0, 55.0, 2000.0, 1.0e5, 4),
                                                  makeSpectrum(7, 1.0, 0.0, 500.0, 5.0e4, 24)};
    return spectra[kind];
}

const char* kindName(int kind) { return kind == 0 ? "sparse" : "dense noisy"; }

CPeakDetect detector(int kind)
{
    const std::vector<DWORD>& s = spectrum(kind);
    return CPeakDetect(2000, s.data(), DWORD(s.size()), DWORD(s.size()), kStartMass, kRange, kPerAmu, 100,
                       10.0f, 2.0f, false);
}

int64_t bytes() { return int64_t(spectrum(0).size() * sizeof(DWORD)); }

void BM_Memcpy(benchmark::State& state)
{
    const std::vector<DWORD>& s = spectrum(0);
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
    const int kind = int(state.range(0));
    const CPeakDetect p = detector(kind);
    std::vector<CPeakDetect::tagPeak> peaks;
    peaks.reserve(4000);
    DWORD most = 0, widest = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.DetectSignal(peaks, most, widest));
        benchmark::ClobberMemory();
    }
    state.counters["peaks"] = double(peaks.size());
    state.SetBytesProcessed(state.iterations() * bytes());
    state.SetLabel(kindName(kind));
}
BENCHMARK(BM_DetectSignal)->Arg(0)->Arg(1);

// As a scan upload uses it: copy the samples in, then detect.
void BM_ConstructAndDetect(benchmark::State& state)
{
    std::vector<CPeakDetect::tagPeak> peaks;
    peaks.reserve(4000);
    DWORD most = 0, widest = 0;
    const int kind = int(state.range(0));
    for (auto _ : state) {
        const CPeakDetect p = detector(kind);
        benchmark::DoNotOptimize(p.DetectSignal(peaks, most, widest));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes());
    state.SetLabel(kindName(kind));
}
BENCHMARK(BM_ConstructAndDetect)->Arg(0)->Arg(1);

void BM_CentroidPeaks(benchmark::State& state)
{
    const int kind = int(state.range(0));
    CPeakDetect p = detector(kind);
    std::vector<BYTE> packet(spectrum(kind).size() * sizeof(tagCentroidPkt));
    _fi_scan_index index{};
    DWORD largest = 0, count = 0;
    for (auto _ : state) {
        count = p.CentroidPeaks(nullptr, packet.data(), DWORD(packet.size()), &index, largest, false);
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
    state.counters["centroids"] = double(count);
    state.SetBytesProcessed(state.iterations() * bytes());
    state.SetLabel(kindName(kind));
}
BENCHMARK(BM_CentroidPeaks)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(argc, argv,
                                    {{"BM_DetectSignal", "BM_Memcpy", "bytes_per_second", "vs_memcpy"},
                                     {"BM_ConstructAndDetect", "BM_Memcpy", "bytes_per_second", "vs_memcpy"},
                                     {"BM_CentroidPeaks", "BM_Memcpy", "bytes_per_second", "vs_memcpy"}});
}
