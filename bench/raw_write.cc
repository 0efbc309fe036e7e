// Writing profile scans through the raw data writer (2000 amu at 64 points
// per amu, 512 KB a scan) beside plain buffered fwrite of the same bytes.
// Compare the bytes_per_second of the two.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"

namespace {

constexpr int kPoints = 2000 * 64;

std::string tempFolder() {
    static std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/raw_write_XXXXXX";
        if (!mkdtemp(t.data())) std::abort();
        setenv("ZORVEX_ROOT", t.c_str(), 1);
        return t;
    }();
    return dir;
}

std::vector<unsigned char> profileScan() {
    std::vector<unsigned char> d(4 * (kPoints + 1), 0);
    for (int i = 0; i < kPoints; ++i) {
        uint32_t w = 0x80000000u | static_cast<uint32_t>((i * 2654435761u) & 0xFFFFF);
        std::memcpy(d.data() + 4 * (i + 1), &w, 4);
    }
    return d;
}

MBS_ScanIndex indexFor(int scan) {
    MBS_ScanIndex ix{};
    ix.m_nScanNumber = scan;
    ix.m_nPacketType = 0;
    ix.m_nNumberPackets = kPoints;
    ix.m_dStartTime = scan * 0.01;
    ix.m_dLowMass = 1;
    ix.m_dHighMass = 2001;
    return ix;
}

struct Writer {
    CreateRawFileFn create = nullptr;
    WriteRawScanAndIndexFn write = nullptr;
    CloseRawFileFn close = nullptr;
    bool load() {
        tempFolder();
        CoInitialize(nullptr);
        void* bridge = dlopen(zx::com::moduleFilePath("Hostbridge.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        void* lib = dlopen(zx::com::moduleFilePath("Rawscribe.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!bridge || !lib) return false;
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
        if (!reg || reg() != S_OK) return false;
        create = reinterpret_cast<CreateRawFileFn>(dlsym(lib, "CreateRawFile"));
        write = reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(lib, "WriteRawScanAndIndex"));
        close = reinterpret_cast<CloseRawFileFn>(dlsym(lib, "CloseRawFile"));
        return create && write && close;
    }
};

void BM_RawWriteProfileScans(benchmark::State& state) {
    static Writer w;
    static bool loaded = w.load();
    if (!loaded) {
        state.SkipWithError("modules not found");
        return;
    }
    std::string path = tempFolder() + "/bench.raw";
    std::u16string name = zx::toUtf16(path);
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    if (w.create(name.c_str(), &raw, &ms, 10.0, u"Z", u"M", u"R", u"S", nullptr) != 1) {
        state.SkipWithError("CreateRawFile failed");
        return;
    }
    auto data = profileScan();
    int scan = 0;
    for (auto _ : state) {
        MBS_ScanIndex ix = indexFor(++scan);
        if (w.write(ms, 0, data.data(), static_cast<LONG>(data.size()), &ix) != 1) {
            state.SkipWithError("write failed");
            break;
        }
    }
    w.close(raw, ms);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size() + sizeof(MBS_ScanIndex)));
    state.SetLabel("items are scans");
}
BENCHMARK(BM_RawWriteProfileScans)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_FwriteSameBytes(benchmark::State& state) {
    std::string path = tempFolder() + "/bench.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        state.SkipWithError("fopen failed");
        return;
    }
    auto data = profileScan();
    int scan = 0;
    for (auto _ : state) {
        MBS_ScanIndex ix = indexFor(++scan);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fwrite(&ix, 1, sizeof ix, f);
    }
    std::fclose(f);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size() + sizeof(MBS_ScanIndex)));
}
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
