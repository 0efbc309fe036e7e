// The instrument link's receive side with profile scans of 2000 amu at 64
// points per amu (512 kB each):
//  - BM_ReceiveProfileScan: one packet of the simulated instrument's scan
//    (a few peaks on a noisy baseline) parsed, its scan converted into the
//    scan event and handed to the raw output; BM_ReceiveDenseProfileScan the
//    same with the hard case, a dense, noisy scan (one peak per amu, noise
//    crossing the threshold between them); both beside BM_MemcpyScanPacket,
//    a plain copy of the same bytes (vs_memcpy: bytes per second over the
//    copy's);
//  - BM_PipeLinkEndToEnd: packets written into the "Device" pipe in 64000-
//    byte chunks as the simulated instrument's channel writes them, read,
//    parsed, converted and handed over by a "Client" engine's own I/O
//    thread; bytes per second until the last scan is handed over. Beside it
//    BM_PipeBytes, the anchor: the same packets written the same way into a
//    pipe pair of the same layer and read as the engine reads them (each
//    packet's header, then its payload in chunks of at most 64000 bytes),
//    neither parsed nor converted (vs_pipe_bytes: the link's bytes per
//    second over the plain read's). Both with the simulated instrument's
//    scans (argument 0) and the dense, noisy ones (1).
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

#include "bench_main.h"
#include "dense_scan.h"
#include "scratch.h"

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
std::vector<uint8_t> denseScanPacket(int32_t number) {
    static const std::vector<uint32_t> words = zx::bench::denseFlaggedWords(1, 2001, 64);
    _fi_scan_index ix{};
    ix.m_nScanNumber = number;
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
        ::setenv("ZORVEX_PIPE_DIR", (root.path() + "/pipes").c_str(), 1);
        std::filesystem::create_directories(root.path() + "/pipes");
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
        settings.Write("InstallPath", zx::installDir());
        CMSStrings logs;
        SetHostProcessRoleOverride(kRoleServer);
        InstlinkInit();
    }
    ~Setup() { InstlinkTerm(); }
    zx::bench::Scratch root{"instrument_link", zx::bench::Scratch::kMachineRoot};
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

void BM_ReceiveProfileScan(benchmark::State& state) { receiveLoop(state, scanPacket(1)); }
BENCHMARK(BM_ReceiveProfileScan)->Unit(benchmark::kMicrosecond);

void BM_ReceiveDenseProfileScan(benchmark::State& state) { receiveLoop(state, denseScanPacket(1)); }
BENCHMARK(BM_ReceiveDenseProfileScan)->Unit(benchmark::kMicrosecond);


// The scans of one pass through the pipes: the simulated instrument's
// (kind 0) or the dense, noisy ones (1), numbered from 1.
constexpr unsigned kPassScans = 64;
std::vector<std::vector<uint8_t>> passPackets(int64_t kind) {
    std::vector<std::vector<uint8_t>> packets;
    for (unsigned k = 0; k < kPassScans; ++k)
        packets.push_back(kind == 0 ? scanPacket(int32_t(k + 1)) : denseScanPacket(int32_t(k + 1)));
    return packets;
}

uint64_t totalBytes(const std::vector<std::vector<uint8_t>>& packets) {
    uint64_t total = 0;
    for (const auto& p : packets) total += p.size();
    return total;
}

// Writes the packets into out chunk by chunk, as the simulated instrument's
// channel does.
void writePackets(HANDLE out, const std::vector<std::vector<uint8_t>>& packets) {
    for (const auto& p : packets)
        for (size_t at = 0; at < p.size(); at += kMaxChunk) {
            DWORD n = 0;
            WriteFile(out, p.data() + at, DWORD(std::min<size_t>(kMaxChunk, p.size() - at)), &n, nullptr);
        }
}

// Reads exactly size bytes (a byte pipe may give fewer a call).
bool readFully(HANDLE in, uint8_t* to, size_t size) {
    for (size_t got = 0; got < size;) {
        DWORD n = 0;
        if (!ReadFile(in, to + got, DWORD(size - got), &n, nullptr) || n == 0) return false;
        got += n;
    }
    return true;
}

void BM_PipeBytes(benchmark::State& state) {
    setup();
    const std::vector<std::vector<uint8_t>> packets = passPackets(state.range(0));
    HANDLE out = CreateNamedPipe("\\\\.\\PIPE\\BENCHBYTES", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 64000, 64000,
                                 1000, nullptr);
    HANDLE in = CreateFile("\\\\.\\PIPE\\BENCHBYTES", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ConnectNamedPipe(out, nullptr);
    std::vector<uint8_t> buffer;
    for (auto _ : state) {
        std::thread writer([&] { writePackets(out, packets); });
        unsigned read = 0;
        for (; read < kPassScans; ++read) {
            uint8_t header[kHeaderSize];
            if (!readFully(in, header, kHeaderSize)) break;
            const uint32_t length = DecodeHeader(header).length & kLengthMask;
            buffer.resize(length);
            bool whole = true;
            for (uint32_t at = 0; at < length && whole; at += kMaxChunk)
                whole = readFully(in, buffer.data() + at, std::min(kMaxChunk, length - at));
            if (!whole) break;
            benchmark::DoNotOptimize(buffer.data());
        }
        writer.join();
        if (read != kPassScans) {
            state.SkipWithError("a packet was not read");
            break;
        }
    }
    CloseHandle(in);
    CloseHandle(out);
    state.SetBytesProcessed(int64_t(state.iterations() * totalBytes(packets)));
}
BENCHMARK(BM_PipeBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipeLinkEndToEnd(benchmark::State& state) {
    setup();
    const std::vector<std::vector<uint8_t>> packets = passPackets(state.range(0));
    // The instrument's end: its outbound pipe, written chunk by chunk; the
    // client engine connects to it once.
    HANDLE out = CreateNamedPipe("\\\\.\\PIPE\\PIPE00", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 2,
                                 64000, 64000, 1000, nullptr);
    HANDLE in = CreateNamedPipe("\\\\.\\PIPE\\PIPE01", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2,
                                64000, 64000, 1000, nullptr);
    ClientEngine client(true);
    ConnectNamedPipe(out, nullptr);
    for (auto _ : state) {
        const unsigned target = client.scans + kPassScans;
        std::thread writer([&] { writePackets(out, packets); });
        // The engine reads on while a scan goes missing: the writer ends
        // either way, the wait for the handed scans does not outlast 30 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (client.scans < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        writer.join();
        if (client.scans < target) {
            state.SkipWithError("a scan was not handed over");
            break;
        }
    }
    client.msio.KillThread();
    CloseHandle(out);
    CloseHandle(in);
    state.SetBytesProcessed(int64_t(state.iterations() * totalBytes(packets)));
}
BENCHMARK(BM_PipeLinkEndToEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(
        argc, argv,
        {{"BM_ReceiveProfileScan", "BM_MemcpyScanPacket", "bytes_per_second", "vs_memcpy"},
         {"BM_ReceiveDenseProfileScan", "BM_MemcpyScanPacket", "bytes_per_second", "vs_memcpy"},
         {"BM_PipeLinkEndToEnd/0", "BM_PipeBytes/0", "bytes_per_second", "vs_pipe_bytes"},
         {"BM_PipeLinkEndToEnd/1", "BM_PipeBytes/1", "bytes_per_second", "vs_pipe_bytes"}});
}
