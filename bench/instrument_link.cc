// The instrument link's receive side with profile scans of 2000 amu at 64
// points per amu (512 kB each):
//  - BM_ReceiveProfileScan: one packet of the simulated instrument's scan
//    (a few peaks on a noisy baseline) parsed, its scan converted into the
//    scan event and handed to the raw output; BM_ReceiveDenseProfileScan the
//    same with the hard case, a dense, noisy scan (one peak per amu, noise
//    crossing the threshold between them); both beside BM_MemcpyScanPacket,
//    a plain copy of the same bytes;
//  - BM_PipeLinkEndToEnd: packets written into the "Device" pipe in 64000-
//    byte chunks as the simulated instrument's channel writes them, read,
//    parsed, converted and handed over by a "Client" engine's own I/O
//    thread; bytes per second until the last scan is handed over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acqhost/engine/MSIO.h"
#include "acqhost/link/Packet.h"
#include "acqhost/sim/SimulatedInstrument.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/pipe/pipe.h"

#include "dense_scan.h"

using namespace zx::link;

namespace {

// One scan-data packet for scan event 0 on control block 0.
std::vector<uint8_t> scanPacket(int32_t number) {
    zx::sim::ScanRequest r;
    r.lowMass = 1;
    r.highMass = 2001;
    r.pointsPerAmu = 64;
    r.scanNumber = number;
    uint32_t seed = 99 + number;
    std::vector<uint8_t> scan;
    zx::sim::MakeScan(r, seed, scan);
    PacketHeader h;
    h.flags = kScanData;
    h.length = static_cast<uint32_t>(scan.size());
    std::vector<uint8_t> bytes(kHeaderSize);
    EncodeHeader(h, bytes.data());
    bytes.insert(bytes.end(), scan.begin(), scan.end());
    return bytes;
}

// The same packet with the dense, noisy scan (zero level 100, deviation 10).
std::vector<uint8_t> denseScanPacket() {
    const std::vector<uint32_t> words = zx::bench::denseFlaggedWords(1, 2001, 64);
    _fi_scan_index ix{};
    ix.m_nScanNumber = 1;
    ix.m_nPacketType = 0;
    ix.m_nNumberPackets = static_cast<int32_t>(words.size());
    ix.m_dLowMass = 1;
    ix.m_dHighMass = 2001;
    const double stats[4] = {100, 10, 100, 10};
    PacketHeader h;
    h.flags = kScanData;
    h.length = static_cast<uint32_t>(kScanHeadSize + 4 * words.size());
    std::vector<uint8_t> bytes(kHeaderSize + h.length);
    EncodeHeader(h, bytes.data());
    std::memcpy(bytes.data() + kHeaderSize, &ix, sizeof ix);
    std::memcpy(bytes.data() + kHeaderSize + sizeof ix, stats, sizeof stats);
    std::memcpy(bytes.data() + kHeaderSize + kScanHeadSize, words.data(), 4 * words.size());
    return bytes;
}

// A machine root of the benchmark's own, the data model loaded as in the
// server, and a "Client" engine ready to take scans for a raw file.
struct Setup {
    Setup() {
        char tmpl[] = "/tmp/zx-bench-link-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("ZORVEX_ROOT", root.c_str(), 1);
        ::setenv("ZORVEX_PIPE_DIR", (root + "/pipes").c_str(), 1);
        std::filesystem::create_directories(root + "/pipes");
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
        settings.Write("InstallPath", zx::installDir());
        CMSStrings logs;
        SetHostProcessRoleOverride(kRoleServer);
        InstlinkInit();
    }
    ~Setup() {
        InstlinkTerm();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

Setup& setup() {
    static Setup s;
    return s;
}

struct ClientEngine {
    CMSIO msio;
    std::atomic<uint64_t> handed{0};
    std::atomic<unsigned> scans{0};
    explicit ClientEngine(bool keepLink) {
        msio.SetLinkMode(MSIO_LINK_CLIENT);
        msio.Initialise();
        if (!keepLink) msio.KillThread();
        MSIORunHooks hooks;
        hooks.writeRawScan = [this](unsigned, const CMSIOScanEvent& scan,
                                    const CMSIOControlBlock&) {
            handed += scan.GetData().size();
            ++scans;
        };
        msio.SetRunHooks(hooks);
        msio.SetMasterValue(0, MCBAcquModeRdbk, MSIO_ACQU_TUNEFILE);
        msio.SetRawWriterHeld(true);
        msio.SetAcquiring(true);
    }
};

void receiveLoop(benchmark::State& state, const std::vector<uint8_t>& packet) {
    setup();
    ClientEngine client(false);
    for (auto _ : state) {
        CLightWeightCS data(client.msio.DataLock());
        client.msio.ApplyPacket(packet.data(), packet.data() + kHeaderSize);
    }
    if (client.scans != state.iterations()) state.SkipWithError("a scan was not handed over");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}

void BM_ReceiveProfileScan(benchmark::State& state) { receiveLoop(state, scanPacket(1)); }
BENCHMARK(BM_ReceiveProfileScan)->Unit(benchmark::kMicrosecond);

void BM_ReceiveDenseProfileScan(benchmark::State& state) { receiveLoop(state, denseScanPacket()); }
BENCHMARK(BM_ReceiveDenseProfileScan)->Unit(benchmark::kMicrosecond);

void BM_MemcpyScanPacket(benchmark::State& state) {
    const std::vector<uint8_t> packet = scanPacket(1);
    std::vector<uint8_t> copy(packet.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), packet.data(), packet.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}
BENCHMARK(BM_MemcpyScanPacket)->Unit(benchmark::kMicrosecond);

void BM_PipeLinkEndToEnd(benchmark::State& state) {
    setup();
    constexpr unsigned kScans = 64;
    std::vector<std::vector<uint8_t>> packets;
    for (unsigned k = 0; k < kScans; ++k) packets.push_back(scanPacket(int32_t(k + 1)));
    uint64_t total = 0;
    for (const auto& p : packets) total += p.size();
    // The instrument's end: its outbound pipe, written chunk by chunk; the
    // client engine connects to it once.
    HANDLE out = CreateNamedPipe("\\\\.\\PIPE\\PIPE00", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 2,
                                 64000, 64000, 1000, nullptr);
    HANDLE in = CreateNamedPipe("\\\\.\\PIPE\\PIPE01", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2,
                                64000, 64000, 1000, nullptr);
    ClientEngine client(true);
    ConnectNamedPipe(out, nullptr);
    for (auto _ : state) {
        const unsigned target = client.scans + kScans;
        std::thread writer([&] {
            for (const auto& p : packets)
                for (size_t at = 0; at < p.size(); at += kMaxChunk) {
                    DWORD n = 0;
                    WriteFile(out, p.data() + at, DWORD(std::min<size_t>(kMaxChunk, p.size() - at)),
                              &n, nullptr);
                }
        });
        while (client.scans < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
        writer.join();
    }
    client.msio.KillThread();
    CloseHandle(out);
    CloseHandle(in);
    state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_PipeLinkEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
