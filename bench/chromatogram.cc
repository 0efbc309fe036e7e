// One pass of four traces (the TIC and three mass ranges) over a
// 10,000-scan file of dense, noisy profile scans, beside reading the same
// scans' packets from the file without decoding them. vs_undecoded_read:
// the pass's scans per second over the plain read's. The file (some 315 MB)
// lives in a machine root of the program's own, removed at its end; one that
// cannot be written fails both benchmarks with the reason, what was written
// of it removed at once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbridge/ChroEngine.h"
#include "hostbridge/hostfile/hostfile.h"

#include "bench_main.h"
#include "scratch.h"

namespace {

constexpr int kScans = 10000;
constexpr int kPoints = 1000 * 8;  // 100 to 1100 amu, 8 points per amu

const std::string& tempFolder() {
    static const zx::bench::Scratch scratch("chromatogram", zx::bench::Scratch::kMachineRoot);
    return scratch.path();
}

// Noise everywhere, a few peaks that move with the scan number.
std::vector<uint8_t> profileScan(int scan) {
    std::vector<uint8_t> d(4 * (kPoints + 1), 0);
    uint32_t seed = 2654435761u * static_cast<uint32_t>(scan);
    for (int i = 0; i < kPoints; ++i) {
        seed = seed * 1664525u + 1013904223u;
        uint32_t y = (seed >> 20) & 0x3FF;
        const int peak = (i + scan) % 800;
        if (peak < 6) y += 100000u * static_cast<uint32_t>(6 - peak);
        uint32_t w = 0x80000000u | (y & 0x0FFFFFFFu);
        std::memcpy(d.data() + 4 * (i + 1), &w, 4);
    }
    return d;
}

std::vector<uint8_t> profileIndex() {
    std::vector<uint8_t> out(56, 0);
    float first = 100.f, last = 100.f + (kPoints - 1) / 8.f;
    double step = 1.0 / 8;
    int64_t end = 4 * (kPoints + 1);
    std::memcpy(out.data() + 4, &first, 4);
    std::memcpy(out.data() + 8, &last, 4);
    std::memcpy(out.data() + 12, &step, 8);
    std::memset(out.data() + 32, 0xFF, 16);
    std::memcpy(out.data() + 48, &end, 8);
    return out;
}

// The file to read, written once: its path, empty when it could not be
// written, the reason in failure.
struct RawFile {
    std::string path, failure;
};

// Writes the file; the reason when it could not.
std::string writeRawFile(const std::string& p) {
    hostfile::CRawfile raw(p, 1);
    if (raw.IsError()) return "creating " + p + " failed: " + raw.GetErrorMessage();
    {
        hostfile::CVirtualMS w(p, -1, 0);
        if (w.IsError() || !w.WriteInstMassResolution(0.5, 0))
            return "starting the MS controller of " + p + " failed: " + w.GetErrorMessage();
        auto idx = profileIndex();
        for (int s = 1; s <= kScans; ++s) {
            auto data = profileScan(s);
            hostfile::_fi_scan_index ix;
            ix.m_nScanNumber = s;
            ix.m_nPacketType = hostfile::kProfile;
            ix.m_nNumberPackets = kPoints;
            ix.m_dStartTime = s * 0.002;
            ix.m_dTIC = 1e6 + s;
            ix.m_dLowMass = 100;
            ix.m_dHighMass = 1100;
            if (!w.WriteInstData(data.data(), data.size(), hostfile::kProfile) ||
                !w.WriteInstData(idx.data(), idx.size(), hostfile::kProfileIndex) || !w.WriteInstScanIndex(ix))
                return "writing scan " + std::to_string(s) + " of " + std::to_string(kScans) + " to " + p +
                       " failed: " + w.GetErrorMessage();
        }
    }
    if (!raw.OnFinish(0)) return "finishing " + p + " failed: " + raw.GetErrorMessage();
    return {};
}

const RawFile& rawFile() {
    static const RawFile file = [] {
        RawFile f;
        const std::string p = tempFolder() + "/profile.raw";
        f.failure = writeRawFile(p);
        if (f.failure.empty()) {
            f.path = p;
        } else {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((p + suffix).c_str());
            f.failure = "the file to read could not be written: " + f.failure;
        }
        return f;
    }();
    return file;
}

void BM_ReadPacketsUndecoded(benchmark::State& state) {
    if (rawFile().path.empty()) {
        state.SkipWithError(rawFile().failure.c_str());
        return;
    }
    hostfile::CRawfile raw(rawFile().path, 0);
    hostfile::CVirtualMS* ms = raw.GetVirtualMS();
    if (!ms) {
        state.SkipWithError("no MS controller");
        return;
    }
    std::vector<std::pair<int, std::vector<uint8_t>>> packets;
    for (auto _ : state) {
        size_t bytes = 0;
        for (const auto& ix : ms->GetScanIndexes(1, kScans)) {
            ms->ReadPackets(ix.m_nScanNumber, &packets);
            for (const auto& p : packets) bytes += p.second.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kScans);
    state.SetLabel("items are scans");
}
BENCHMARK(BM_ReadPacketsUndecoded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FourTracePass(benchmark::State& state) {
    if (rawFile().path.empty()) {
        state.SkipWithError(rawFile().failure.c_str());
        return;
    }
    hostfile::CRawfile raw(rawFile().path, 0);
    hostfile::CVirtualMS* ms = raw.GetVirtualMS();
    if (!ms) {
        state.SkipWithError("no MS controller");
        return;
    }
    CRawChro tic(MBS_ChroTICTrace, nullptr, 0.0, 1);
    CRawChro a(MBS_ChroMassRangeTrace, nullptr, 0.0, 1), b(MBS_ChroMassRangeTrace, nullptr, 0.0, 1),
        c(MBS_ChroMassRangeTrace, nullptr, 0.0, 1);
    a.AddMassRange(200.0, 210.0);
    b.AddMassRange(500.0, 500.0);  // one mass, widened by the mass resolution
    c.AddMassRange(800.0, 850.0);
    CRawChro* traces[] = {&tic, &a, &b, &c};
    for (auto _ : state) {
        hostbridge::ComputeMsChromatogram(*ms, traces, 4, -1, -1, hostbridge::Tolerances{});
        if (a.points.size() != kScans) {
            state.SkipWithError("missing points");
            break;
        }
        benchmark::DoNotOptimize(c.points.data());
    }
    state.SetItemsProcessed(state.iterations() * kScans);
    state.SetLabel("items are scans");
}
BENCHMARK(BM_FourTracePass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(
        argc, argv, {{"BM_FourTracePass", "BM_ReadPacketsUndecoded", "items_per_second", "vs_undecoded_read"}});
}
