// Drawing a long trace: a 1,000,000-point noisy profile reduced to the
// minimum and maximum of each pixel column and drawn, axes included, into a
// 1000-pixel-wide image; beside it the copy of the same points (x values
// and intensities) with memcpy. vs_memcpy: the points per second drawn over
// those copied.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/gui/app.h"
#include "platform/gui/qtdc.h"
#include "widgetry/ui/DataAxes.h"

#include "bench_main.h"
#include "scratch.h"

namespace {

constexpr int kPoints = 1000000;

struct Trace {
    std::vector<double> x;
    std::vector<int32_t> y;
};

// A profile over 100..1100 with noise on every point and a peak every 50
// units: dense and ragged, so that every column keeps a real minimum and
// maximum.
const Trace& trace() {
    static const Trace t = [] {
        Trace made;
        made.x.resize(kPoints);
        made.y.resize(kPoints);
        std::mt19937 rng(5);
        for (int i = 0; i < kPoints; ++i) {
            const double x = 100.0 + i * (1000.0 / kPoints);
            const double d = std::fmod(x, 50.0) - 25.0;
            made.x[size_t(i)] = x;
            made.y[size_t(i)] = int32_t(200000.0 / (1.0 + d * d) + rng() % 5000);
        }
        return made;
    }();
    return t;
}

void BM_MemcpySamePoints(benchmark::State& state) {
    const Trace& t = trace();
    std::vector<double> x(t.x.size());
    std::vector<int32_t> y(t.y.size());
    for (auto _ : state) {
        std::memcpy(x.data(), t.x.data(), t.x.size() * sizeof(double));
        std::memcpy(y.data(), t.y.data(), t.y.size() * sizeof(int32_t));
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}
BENCHMARK(BM_MemcpySamePoints)->Unit(benchmark::kMillisecond);

void BM_ReduceAndDrawTrace(benchmark::State& state) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    zx::bench::ownQtRuntimeFolder();
    zx::gui::ensureApplication("bench");
    const Trace& t = trace();
    CDataAxes axes;
    axes.Initialise(1, 1);
    axes.SetXExtents(0, 100, 1100, -1, 0);
    axes.SetYExtents(0, 0, 100, -1, 0);
    double* x = nullptr;
    int32_t* y = nullptr;
    axes.Dataset(0, 0).GetDataBuffer(kPoints, true, &x, &y);
    std::memcpy(x, t.x.data(), t.x.size() * sizeof(double));
    std::memcpy(y, t.y.data(), t.y.size() * sizeof(int32_t));
    axes.Dataset(0, 0).ReleaseBuffer();
    auto image = zx::gui::QtDC::memory(1000, 400);
    for (auto _ : state) {
        image->fillSolidRect(zx::gui::Rect{0, 0, 1000, 400}, zx::gui::rgb(255, 255, 255));
        axes.Draw(image.get(), zx::gui::Rect{0, 0, 1000, 400});
        benchmark::DoNotOptimize(image->getPixel(500, 200));
    }
    zx::gui::Rect data;
    axes.GetDataRect(0, 0, data);
    state.counters["columns"] = data.width();
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}
BENCHMARK(BM_ReduceAndDrawTrace)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(
        argc, argv, {{"BM_ReduceAndDrawTrace", "BM_MemcpySamePoints", "items_per_second", "vs_memcpy"}});
}
