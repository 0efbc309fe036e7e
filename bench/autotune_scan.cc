// The autotune engine's work on one captured scan, on the hard case of a
// 2000-amu profile scan at 64 samples per amu (128001 samples, one peak per
// amu on a noisy baseline): the whole GetBasePeakStats of one scan (the
// capture's hand-off, the peak detection, the choice of the peak in the
// tune window and the statistics) and the reinjection check's sums of it,
// each next to a memcpy of the same scan in the same run. vs_memcpy: the
// bytes per second over the memcpy's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/dense_scan.h"
#include "bench/scratch.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/ScanAnalysis.h"
#include "velorin/autotune/testing/Calibrant.h"
#include "velorin/autotune/testing/CalibrantInstrument.h"
#include "velorin/link/fake/FakeMSIOHelper.h"

namespace {

const std::vector<uint32_t>& words() {
    static const std::vector<uint32_t> w = zx::bench::denseFlaggedWords(0, 2000, 64);
    return w;
}

const CMSIOScanEvent& scan() {
    static const CMSIOScanEvent s = [] {
        CMSIOScanEvent e(0);
        calibrant::UploadProfile(e, 0, 2000, words(), 100, 10);
        return e;
    }();
    return s;
}

void BM_MemcpyScan(benchmark::State& state) {
    const std::vector<uint32_t>& w = words();
    std::vector<uint32_t> out(w.size());
    for (auto _ : state) {
        std::memcpy(out.data(), w.data(), w.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.size() * sizeof(uint32_t)));
}

// One GetBasePeakStats of one scan in the High Mass Target's window, the
// scan handed over as the user-interface thread hands it (a copy into the
// capture); the server link is the scripted stand-in with the instrument's
// auto-mode answers, the clock the fast one.
void BM_BasePeakStats(benchmark::State& state) {
    // A machine root of the benchmark's own, removed at its end.
    const zx::bench::Scratch root("autotune_bench", zx::bench::Scratch::kMachineRoot);
    CFakeMSIOHelper fake;
    ScopedServerLink scoped(fake);
    CFastEngineClock clock;
    CCalibrantInstrument instrument(fake, clock, calibrant::Model());
    CAutotuneRun run(&clock);
    const CMSIOControlBlock block;
    clock.onSleep = [&](uint32_t) { run.OnScanEventUploaded(0, scan(), block); };
    BasePeakStats stats;
    int n = 0;
    for (auto _ : state) {
        n += run.GetBasePeakStats(1961.6f, 1981.6f, 1, 1, stats, true);
        fake.ClearCalls();
    }
    if (n != int(state.iterations())) state.SkipWithError("a scan was not analysed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words().size() * sizeof(uint32_t)));
}

// The reinjection check's sums, per scan: every sample word added, and as
// the check does for each tune mass, the ten scans' sums weighted and
// cleared for the next mass.
void BM_ReinjectionSums(benchmark::State& state) {
    CReinjectionSum sum(10);
    int scans = 0;
    for (auto _ : state) {
        sum.Add(words());
        if (++scans == 10) {
            sum.Weigh();
            benchmark::DoNotOptimize(sum.Largest());
            sum.Clear();
            scans = 0;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words().size() * sizeof(uint32_t)));
}

}  // namespace

BENCHMARK(BM_MemcpyScan);
BENCHMARK(BM_BasePeakStats);
BENCHMARK(BM_ReinjectionSums);

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(argc, argv,
                                    {{"BM_BasePeakStats", "BM_MemcpyScan", "bytes_per_second", "vs_memcpy"},
                                     {"BM_ReinjectionSums", "BM_MemcpyScan", "bytes_per_second", "vs_memcpy"}});
}
