// Conversion of one uploaded profile scan (2000 amu at 64 points per amu)
// by the scan event, as the server does it for every scan, beside a plain
// copy of the same bytes: a sparse scan of unflagged words, and the hard case
// of a dense, noisy scan flagged as the instrument sends it. vs_memcpy: the
// bytes per second over the copy's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/kobj/process.h"

#include "bench_main.h"
#include "dense_upload.h"
#include "scratch.h"

namespace {

constexpr double kLow = 1.0;
constexpr double kHigh = 2001.0;
constexpr uint32_t kPerAmu = 64;

// The upload: the 104-byte head, then one word per point: a noisy baseline
// with a peak of half-height width 0.6 amu every 50 amu.
std::vector<uint8_t> makeUpload() {
    const uint32_t n = static_cast<uint32_t>((kHigh - kLow) * kPerAmu) + 1;
    std::vector<uint8_t> bytes(kScanHeadSize + 4 * size_t(n));
    _fi_scan_index index{};
    index.m_nPacketType = 0;
    index.m_nNumberPackets = static_cast<int32_t>(n);
    index.m_dLowMass = kLow;
    index.m_dHighMass = kHigh;
    const double stats[4] = {100, 5, 100, 5};
    std::memcpy(bytes.data(), &index, sizeof index);
    std::memcpy(bytes.data() + sizeof index, stats, sizeof stats);
    const double sigma = 0.6 / 2.3548;
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < n; ++i) {
        const double m = kLow + i * (kHigh - kLow) / (n - 1);
        const double d = std::fmod(m, 50.0) - 25.0;
        seed = seed * 1103515245u + 12345u;
        const uint32_t noise = (seed >> 16) % 10;
        const uint32_t v = 95 + noise + static_cast<uint32_t>(50000 * std::exp(-0.5 * d * d / (sigma * sigma)));
        std::memcpy(bytes.data() + kScanHeadSize + 4 * size_t(i), &v, 4);
    }
    return bytes;
}

// The dense, noisy upload: zero level 100 with deviation 10 in the head.
std::vector<uint8_t> makeDenseUpload() { return zx::bench::denseUpload(kLow, kHigh, kPerAmu); }

// A machine root of the benchmark's own, and the library loaded as the
// server (with its settings block).
struct Setup {
    Setup() {
        // The product's settings key with the install folder, so that the
        // settings the upload reads are found (and the logs go there).
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
        settings.Write("InstallPath", zx::installDir());
        CMSStrings logs;
        SetHostProcessRoleOverride(kRoleServer);
        InstlinkInit();
    }
    ~Setup() { InstlinkTerm(); }
    zx::bench::Scratch root{"scan_upload", zx::bench::Scratch::kMachineRoot};
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_MemcpySameBytes(benchmark::State& state) {
    const std::vector<uint8_t> upload = makeUpload();
    std::vector<uint8_t> copy(upload.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), upload.data(), upload.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(upload.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

void uploadLoop(benchmark::State& state, const std::vector<uint8_t>& upload) {
    setup();
    CMSIOScanEvent se(0);
    for (auto _ : state) {
        se.UploadInternalScanData(upload.data(), static_cast<unsigned long>(upload.size()), false, true);
        benchmark::DoNotOptimize(se.GetData().data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(upload.size()));
    state.counters["width"] = GetSharedWidthHalfHeight();
}

void BM_UploadProfileScan(benchmark::State& state) { uploadLoop(state, makeUpload()); }
BENCHMARK(BM_UploadProfileScan)->Unit(benchmark::kMicrosecond);

void BM_UploadDenseProfileScan(benchmark::State& state) { uploadLoop(state, makeDenseUpload()); }
BENCHMARK(BM_UploadDenseProfileScan)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(argc, argv,
                                    {{"BM_UploadProfileScan", "BM_MemcpySameBytes", "bytes_per_second", "vs_memcpy"},
                                     {"BM_UploadDenseProfileScan", "BM_MemcpySameBytes", "bytes_per_second", "vs_memcpy"}});
}
