// The acquisition chain: the simulated instrument, the pipe link, the
// server and the raw file it writes, with profile scans of 2000 amu at 64
// points per amu (512 kB a scan).
//  - BM_AcquisitionChain: the chain as the demo runs it, with real
//    processes: the simulated instrument (acqhost --link=device), the server
//    (acqhost --link=client, started over the bus) and this program as the
//    host (as zorvex-host). One host run of a method with one full profile
//    scan at the shortest scan time the instrument allows a profile scan
//    (0.08 s; the method asks for 0.02 s), analysis time 0.1 minute. Scans
//    per second and bytes per second kept in the raw file (by the
//    instrument's clock: the file's scans over the time from the first
//    scan's start to the last one's end); every scan kept (the instrument's
//    scan numbers without a gap, and as many scans as the run's time
//    holds); the server's CPU share (its CPU time over the run's wall time)
//    and its CPU time per scan.
//  - BM_ChainCapacity: what the link, the server's engine and the raw file
//    take when the instrument sends as fast as they take it: the
//    instrument's end of the pipes fed with the simulated instrument's
//    scan packets (built beforehand), the server's engine on the "Client"
//    link of this process reading them and writing each, with its status
//    record, into a raw file opened as a run opens it, closed at the end
//    (its final save included). Bytes per second kept, every scan kept, and
//    the server's CPU share (this process's CPU time but that of the thread
//    playing the instrument, over the wall time). Scans that have not all
//    reached the raw file within kCapacityDeadline fail it.
//  - BM_RawStoreRun: bench_raw_write's store run of 512 KB profile scans
//    (create, 400 scans each with its status record, close) in the same
//    process and machine root, the anchor: vs_store_run is the chain's
//    bytes per second over the store's.
// The programs it starts are built beside it; one that is missing, or a
// chain that cannot be set up, fails the program. Everything the chain
// made goes with its folder at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acqhost/engine/MSIO.h"
#include "acqhost/link/Packet.h"
#include "acqhost/sim/SimulatedInstrument.h"
#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/SharedSettings.h"
#include "instlink/MSME_Method.h"
#include "instlink/MethodDocument.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/msg/msg.h"
#include "platform/kobj/process.h"

#include "bench_main.h"
#include "bus_bench.h"
#include "host_calls.h"
#include "raw_store.h"
#include "scratch.h"

namespace {

using namespace zx::com;
using namespace zx::bench;  // bin, call and VirInst's DISPIDs

constexpr double kScanTime = 0.02;       // s, the method's; a profile scan takes 0.08 at least
constexpr double kProfileScanTime = 0.08;  // s, the shortest profile scan
constexpr double kAnalysisTime = 0.1;    // min
constexpr int kStateTimeoutMs = 60000;

// The server processes whose bus is address.
std::vector<int> serversOn(const std::string& address) {
    const std::string mine = "ZORVEX_BUS_ADDRESS=" + address;
    std::vector<int> pids;
    for (const auto& d : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = d.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmd(d.path() / "cmdline");
        std::string exe;
        std::getline(cmd, exe, '\0');
        if (std::filesystem::path(exe).filename() != "acqhost") continue;
        std::ifstream env(d.path() / "environ");
        for (std::string e; std::getline(env, e, '\0');)
            if (e == mine) pids.push_back(std::stoi(pid));
    }
    return pids;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && rest >> field; ++k) {
        if (k == 14) utime = std::stoul(field);
        if (k == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The chain's world: machine roots of the instrument and of the host side
// (which is this program's too), a bus each, the pipes they share, the
// instrument running, the server registered and the method written.
struct Chain {
    zx::bench::Scratch scratch{"zx-bench-chain"};
    std::string base = scratch.path(), method;
    std::unique_ptr<zx::bus::PrivateDaemon> deviceBus, serverBus;
    pid_t device = -1;
    bool ok = false;
    std::string failure;
    int runs = 0;

    Chain() {
        for (const char* program : {"acqhost", "zorvex-install", "zorvex-demo"})
            if (::access(bin(program).c_str(), X_OK) != 0) {
                failure = std::string(program) + " is not built beside this program";
                return;
            }
        for (const char* sub : {"/device", "/server", "/pipes", "/device-bus", "/server-bus"})
            std::filesystem::create_directories(base + sub);
        ::setenv("ZORVEX_ROOT", (base + "/server").c_str(), 1);
        ::setenv("ZORVEX_PIPE_DIR", (base + "/pipes").c_str(), 1);
        deviceBus = std::make_unique<zx::bus::PrivateDaemon>(base + "/device-bus");
        serverBus = std::make_unique<zx::bus::PrivateDaemon>(base + "/server-bus");
        if (!deviceBus->ok() || !serverBus->ok()) {
            failure = "the chain's buses did not start: " + busFailure();
            return;
        }
        ::setenv("ZORVEX_BUS_ADDRESS", serverBus->address().c_str(), 1);
        const std::string log = base + "/programs.log";
        // The system installed as the scripts install it (every component
        // registered, the server with the "Client" link).
        failure = "installing the system or the host's side failed";
        if (runProgram({bin("zorvex-install"), "--link=client"}, {}, log) != 0 ||
            runProgram({bin("zorvex-demo"), "--analysis-time", "0.1"}, {}, log) != 0) {
            // What they said goes with the chain's folder: shown here.
            std::ifstream said(log);
            std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(said), {}).c_str());
            return;
        }
        failure = "the method could not be written";
        if (!writeMethod()) return;
        device = zx::startProgram({bin("acqhost"), "--link=device"},
                       {"ZORVEX_ROOT=" + base + "/device",
                        "ZORVEX_BUS_ADDRESS=" + deviceBus->address()},
                       base + "/device.log");
        CoInitialize(nullptr);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(20000);
        failure = "the simulated instrument did not start";
        ok = device > 0;
    }
    ~Chain() {
        if (device > 0) {
            ::kill(device, SIGTERM);
            ::waitpid(device, nullptr, 0);
        }
        for (int pid : serversOn(serverBus ? serverBus->address() : "")) ::kill(pid, SIGKILL);
        deviceBus.reset();
        serverBus.reset();
    }

    // One full profile scan over the instrument's mass range at its finest
    // sampling and shortest scan time, under the demo's tune file.
    bool writeMethod() {
        const std::string methods = zx::installDir() + "/methods";
        method = methods + "/chain.meth";
        const std::vector<std::pair<const char*, double>> values = {
            {"SE_LO_MASS", 1},       {"SE_HI_MASS", 2001},          {"SE_LO_TIME", 0},
            {"SE_HI_TIME", kAnalysisTime}, {"SCANTIME", kScanTime}, {"PROFILERES", 64},
            {"DMLCLOCONE", 20}};
        CMethodScan scan{"Full profile", {}};
        for (const auto& [element, v] : values) scan.leaves.push_back({element, FormatScanValue(v)});
        scan.leaves.push_back({"PEAKFORMAT", "Profile"});
        scan.leaves.push_back({"NEGATIVE", "+ve"});
        CMethodDocumentContent c;
        c.analysisTime = kAnalysisTime;
        c.tuneFile = c.selectedTuneFile = methods + "/demo.tune";
        c.fullScans = {scan};
        CMSME_MethodFile file;
        file.SetXMLMethod(BuildMethodDocument(c));
        CStorageEnh st;
        const bool written = st.Open(method, "Pathmere Zorvex", true, false) && file.Write(st, true);
        st.Close();
        return written;
    }
};

Chain& chain() {
    static Chain c;
    return c;
}

// The state's name as the server shows it ("Post Run").
std::string stateName(LONG s) {
    std::string name;
    CMSStrings::GetString(name, static_cast<eMSIO_Control>(s));
    return name.empty() ? "state " + std::to_string(s) : name;
}

// Polls the state every 100 ms (a host's pace: every call costs the server
// time too) until it is wanted; false on a failure or after the time-out,
// with why in *why: the state and the server's status line, which says
// what failed (a raw file that could not be written: "No space left on
// device" ...).
bool waitState(IDispatch* vi, LONG wanted, std::string* why) {
    LONG last = -1;
    for (int waited = 0; waited < kStateTimeoutMs; waited += 100) {
        Variant s;
        if (!call(vi, kGetStatus, {}, &s)) {
            *why = "the server did not answer GetStatus (" + serverStatus() + ")";
            return false;
        }
        last = s.lVal;
        if (s.lVal == wanted) return true;
        if (s.lVal == 8 || s.lVal == 10) {  // ERROR, NOTCONNECTED
            *why = std::string("the server reports ") + stateName(last) + " (" + serverStatus() + ")";
            return false;
        }
        zx::msg::waitKeepingCalls([] { return false; }, 100);
    }
    *why = zx::cformat("still %s after %d s, waiting for %s (", stateName(last).c_str(), kStateTimeoutMs / 1000,
                       stateName(wanted).c_str()) +
           serverStatus() + ")";
    return false;
}

struct RunFigures {
    long scans = 0;
    bool gapless = true;
    double first = 0, last = 0;  // start times, minutes
    int64_t bytes = 0;
};

bool readRaw(const std::string& raw, RunFigures& f) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(raw.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT scan_number, start_time FROM scan_index ORDER BY scan_number", -1,
                       &st, nullptr);
    long previous = 0;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        const long n = sqlite3_column_int64(st, 0);
        const double t = sqlite3_column_double(st, 1);
        if (f.scans == 0) f.first = t;
        f.last = t;
        if (f.scans > 0 && n != previous + 1) f.gapless = false;
        previous = n;
        ++f.scans;
    }
    sqlite3_finalize(st);
    st = nullptr;
    sqlite3_prepare_v2(db, "SELECT sum(length(data)) FROM scan_packet WHERE packet_type = 0", -1, &st,
                       nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW) f.bytes = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return true;
}

void BM_RawStoreRun(benchmark::State& state) {
    if (!chain().ok) {
        state.SkipWithError(chain().failure.c_str());
        return;
    }
    const std::string path = zx::installDir() + "/data/store.raw";
    const zx::bench::ServerRun& run = zx::bench::serverRun(zx::bench::kLargeProfileScans);
    double slowest = 0;
    std::string failure;
    for (auto _ : state) {
        zx::bench::removeRaw(path);
        if (!zx::bench::writeStoreRun(path, run, &slowest, &failure)) break;
    }
    zx::bench::removeRaw(path);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * run.scans);
    state.SetBytesProcessed(state.iterations() * run.bytes());
    state.SetLabel("the store alone: create, scans with their status records, close");
}
BENCHMARK(BM_RawStoreRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_AcquisitionChain(benchmark::State& state) {
    Chain& c = chain();
    if (!c.ok) {
        state.SkipWithError(c.failure.c_str());
        return;
    }
    double scansPerSecond = 0, cpuShare = 0, cpuPerScan = 0, kept = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::string raw = zx::installDir() + zx::cformat("/data/chain%d.raw", ++c.runs);
        ComPtr<IDispatch> vi;
        std::string why;
        auto fail = [&](const std::string& what) { state.SkipWithError((what + ": " + why).c_str()); };
        if (!(vi = zx::bench::virInst())) {
            why = "Acqhost.VirInst could not be made";
            fail("the run could not be prepared");
            return;
        }
        Variant prepared;
        if (!call(vi.get(), kLock) || !call(vi.get(), kOperate, {variantI4(1)}) ||
            !call(vi.get(), kPrepareForRun,
                  {variantText(raw), variantText(c.method), variantText(""), variantI4(0),
                   variantI4(0), variantText(""), variantR8(0), variantI4(0)},
                  &prepared) ||
            prepared.boolVal == VARIANT_FALSE) {
            why = "the server refused it (" + serverStatus() + ")" + zx::bench::freeSpaceNote(raw);
            fail("the run could not be prepared");
            return;
        }
        if (!waitState(vi.get(), 4, &why)) {
            fail("the run could not be prepared");
            return;
        }
        const std::vector<int> servers = serversOn(c.serverBus->address());
        if (servers.size() != 1) {
            why = zx::cformat("%zu servers on the chain's bus", servers.size());
            fail("the run did not start");
            return;
        }
        if (!call(vi.get(), kStartRun)) {
            why = "StartRun failed (" + serverStatus() + ")";
            fail("the run did not start");
            return;
        }
        if (!waitState(vi.get(), 6, &why)) {
            fail("the run did not start");
            return;
        }
        const double cpu0 = cpuSeconds(servers[0]), dcpu0 = cpuSeconds(c.device);
        const auto t0 = std::chrono::steady_clock::now();
        if (!waitState(vi.get(), 7, &why)) {
            why += zx::bench::freeSpaceNote(raw);
            fail("the run did not end");
            return;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpuSeconds(servers[0]) - cpu0;
        state.counters["instrument_cpu_share"] = (cpuSeconds(c.device) - dcpu0) / wall;
        if (!waitState(vi.get(), 1, &why)) {
            fail("the run's end was not reported");
            return;
        }
        if (!call(vi.get(), kUnlock)) {
            why = "Unlock failed";
            fail("the run's end was not reported");
            return;
        }
        vi = nullptr;
        RunFigures f;
        const bool read = readRaw(raw, f);
        zx::bench::removeRaw(raw);
        if (!read || f.scans < 2) {
            state.SkipWithError((raw + (read ? zx::cformat(" holds %ld scans", f.scans) : " cannot be read")).c_str());
            return;
        }
        // Every scan the run's time holds is kept: one per scan time from
        // 0 to the analysis time (the instrument's clock), numbered without
        // a gap.
        const double span = (f.last - f.first) * 60 + kProfileScanTime;
        const double expected = kAnalysisTime * 60 / kProfileScanTime;
        if (!f.gapless) state.SkipWithError("scans missing from the raw file");
        kept = f.scans / expected;
        scansPerSecond = f.scans / span;
        bytes += f.bytes;
        cpuShare = cpu / wall;
        cpuPerScan = cpu * 1000 / f.scans;
        state.SetIterationTime(span);
    }
    state.SetBytesProcessed(bytes);
    state.counters["scans_per_second"] = scansPerSecond;
    state.counters["scans_kept_of_run_time"] = kept;
    state.counters["server_cpu_share"] = cpuShare;
    state.counters["server_cpu_ms_per_scan"] = cpuPerScan;
    state.SetLabel("instrument, pipes, server, raw file");
}
BENCHMARK(BM_AcquisitionChain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// ---- the chain's capacity ---------------------------------------------------------

constexpr unsigned kCapacityScans = 400;
// For every scan of a pass to reach the raw file: some 205 MB, a few
// seconds on a quiet machine.
constexpr auto kCapacityDeadline = std::chrono::seconds(120);

// The simulated instrument's scan packets for scan event 0 on block 0.
const std::vector<std::vector<uint8_t>>& capacityPackets() {
    static const std::vector<std::vector<uint8_t>> packets = [] {
        std::vector<std::vector<uint8_t>> out;
        uint32_t seed = 34;
        for (unsigned k = 0; k < kCapacityScans; ++k) {
            zx::sim::ScanRequest r;
            r.lowMass = 1;
            r.highMass = 2001;
            r.pointsPerAmu = 64;
            r.scanTime = kProfileScanTime;
            r.scanNumber = static_cast<int32_t>(k + 1);
            r.startTime = k * kProfileScanTime / 60;
            std::vector<uint8_t> scan;
            zx::sim::MakeScan(r, seed, scan);
            zx::link::PacketHeader h;
            h.flags = zx::link::kScanData;
            h.length = static_cast<uint32_t>(scan.size());
            std::vector<uint8_t> bytes(zx::link::kHeaderSize);
            zx::link::EncodeHeader(h, bytes.data());
            bytes.insert(bytes.end(), scan.begin(), scan.end());
            out.push_back(std::move(bytes));
        }
        return out;
    }();
    return packets;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void BM_ChainCapacity(benchmark::State& state) {
    if (!chain().ok) {
        state.SkipWithError(chain().failure.c_str());
        return;
    }
    const auto& packets = capacityPackets();
    SetHostProcessRoleOverride(kRoleServer);
    InstlinkInit();
    // The instrument's end of the pipes, in a folder of their own.
    const std::string pipes = chain().base + "/capacity-pipes";
    std::filesystem::create_directories(pipes);
    ::setenv("ZORVEX_PIPE_DIR", pipes.c_str(), 1);
    HANDLE out = CreateNamedPipe("\\\\.\\PIPE\\PIPE00", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 2,
                                 64000, 64000, 1000, nullptr);
    HANDLE in = CreateNamedPipe("\\\\.\\PIPE\\PIPE01", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2,
                                64000, 64000, 1000, nullptr);
    int64_t bytes = 0;
    double cpuShare = 0, cpuPerScan = 0;
    bool kept = true;
    std::string missing;
    {
        CMSIO msio;
        std::atomic<unsigned> handed{0};
        MSIORunHooks hooks;
        // A received scan, as the link holds it, to the raw output.
        hooks.writeRawScan = [&](unsigned number, const CMSIOScanEvent& scan, const CMSIOControlBlock& cb) {
            const std::vector<uint8_t>& data = scan.GetData();
            MBS_ScanIndex index = scan.GetScanIndex();
            msio.WriteRawScan(number, data.data(), data.size(), &index, cb);
            ++handed;
        };
        msio.SetRunHooks(hooks);
        msio.SetLinkMode(MSIO_LINK_CLIENT);
        const bool linked = msio.Initialise() && (ConnectNamedPipe(out, nullptr) ||
                                                  ::GetLastError() == ERROR_PIPE_CONNECTED);
        if (!linked) state.SkipWithError("the server's link could not be started");
        msio.SetMasterValue(0, MCBAcquModeRdbk, MSIO_ACQU_TUNEFILE);
        for (auto _ : state) {
            if (!linked) break;
            const std::string raw = zx::installDir() + zx::cformat("/data/capacity%d.raw", ++chain().runs);
            const unsigned target = handed + kCapacityScans;
            const auto t0 = std::chrono::steady_clock::now();
            const double cpu0 = processCpuSeconds();
            if (!msio.OpenRawOutput(raw, 10.0, true)) {
                state.SkipWithError(("the raw output could not be opened: " + msio.GetRawOpenFailure()).c_str());
                break;
            }
            msio.SetAcquiring(true);
            double instrumentCpu = 0;
            std::atomic<bool> stop{false};
            std::thread instrument([&] {
                const double c0 = threadCpuSeconds();
                for (const auto& p : packets)
                    for (size_t at = 0; at < p.size() && !stop; at += zx::link::kMaxChunk) {
                        DWORD n = 0;
                        if (!WriteFile(out, p.data() + at,
                                       DWORD(std::min<size_t>(zx::link::kMaxChunk, p.size() - at)), &n, nullptr))
                            stop = true;
                    }
                instrumentCpu = threadCpuSeconds() - c0;
            });
            const auto deadline = std::chrono::steady_clock::now() + kCapacityDeadline;
            while (handed < target && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const unsigned reached = handed + kCapacityScans - target;
            if (reached < kCapacityScans) {
                // The instrument's writes stopped (a blocked one cancelled).
                stop = true;
                CancelIoEx(out, nullptr);
            }
            instrument.join();
            msio.CloseRawOutput();
            if (reached < kCapacityScans) {
                zx::bench::removeRaw(raw);
                state.SkipWithError(zx::cformat("%u of %u scans reached the raw file within %lld s", reached,
                                                kCapacityScans, (long long)kCapacityDeadline.count())
                                        .c_str());
                break;
            }
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double cpu = processCpuSeconds() - cpu0 - instrumentCpu;
            state.SetIterationTime(wall);
            RunFigures f;
            if (!readRaw(raw, f) || f.scans != long(kCapacityScans) || !f.gapless) {
                missing = zx::cformat("%ld of %u scans in the raw file%s", f.scans, kCapacityScans,
                                      f.gapless ? "" : ", with gaps") +
                          zx::bench::freeSpaceNote(raw);
                kept = false;
            }
            bytes += f.bytes;
            cpuShare = cpu / wall;
            cpuPerScan = cpu * 1000 / kCapacityScans;
            zx::bench::removeRaw(raw);
        }
        msio.KillThread();
    }
    CloseHandle(out);
    CloseHandle(in);
    InstlinkTerm();
    ::setenv("ZORVEX_PIPE_DIR", (chain().base + "/pipes").c_str(), 1);
    if (!kept) state.SkipWithError(("scans missing from the raw file: " + missing).c_str());
    state.SetBytesProcessed(bytes);
    state.counters["server_cpu_share"] = cpuShare;
    state.counters["server_cpu_ms_per_scan"] = cpuPerScan;
    state.SetLabel("pipes, server engine, raw file");
}
BENCHMARK(BM_ChainCapacity)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();


}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(argc, argv,
                                    {{"BM_AcquisitionChain", "BM_RawStoreRun", "bytes_per_second", "vs_store_run"},
                                     {"BM_ChainCapacity", "BM_RawStoreRun", "bytes_per_second", "vs_store_run"}});
}
