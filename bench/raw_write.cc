// Writing and reading profile scans (2000 amu at 64 points per amu, 512 KB a
// scan) through the raw data writer and the bridge's file library, each
// beside its anchors on the same bytes:
//  - a whole run: create, kScans scans, close (the final checkpoint
//    included), with the slowest single scan write as a counter;
//  - buffered fwrite of the same bytes; fwrite + fdatasync at the store's
//    own sync points (a checkpoint, which syncs, each time its log has
//    grown by the store's checkpoint size, 8 MiB, about every 16 scans; and
//    at the end), and also every 64 MiB, the store's sync points before its
//    pages became small, for comparison with earlier figures; plain SQLite
//    inserting the same blobs, one transaction a scan, with a write-ahead
//    log and synchronous NORMAL as the store, but 64 KiB pages and a
//    checkpoint every 1024 or 4096 frames (64 or 256 MiB);
//  - reading one scan by number and every scan in order, decoded, beside
//    reading the same packets' bytes without decoding (SQLite through the
//    store's own file layer, as the store reads them);
//  - with the store's run, and with a run of small centroid scans, what
//    reaches the disk: the bytes written per byte of the finished file
//    and the log's largest size.
// Each figure is set beside its anchors as ratio counters (vs_...): the
// bytes per second over the anchor's. Every writing run is timed alike: the
// previous file removed first, the last one after the timed loop. A write
// that fails fails its benchmark with the reason. The files live in a
// machine root of the program's own, removed at its end.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <errno.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/hostfile/rawdb.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"

#include "bench_main.h"
#include "raw_store.h"
#include "scratch.h"

namespace {

using namespace zx::bench;

// The store's sync points: every checkpoint size of its log, in MiB.
constexpr int kSyncMiB = static_cast<int>(hostfile::kCheckpointBytes >> 20);
static_assert(int64_t(kSyncMiB) << 20 == hostfile::kCheckpointBytes, "whole MiB");
// The store's sync points before its pages became small: every 1024 log
// frames of 64 KiB.
constexpr int kFormerSyncMiB = 64;

const std::string& tempFolder() {
    static const Scratch scratch("raw_write", Scratch::kMachineRoot);
    return scratch.path();
}

bool writeRun(const std::string& path, const std::vector<unsigned char>& data, double* slowest,
              std::string* failure) {
    tempFolder();
    return writeStoreRun(path, data, slowest, failure);
}

// What failed on path, with errno's reason.
std::string ioFailure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + " failed: " + std::strerror(errno);
}

// Anchors: fwrite, buffered or synced every syncMiB MiB, timed as the
// store's run is (the previous file removed in the loop, the last one after
// it).
void fwriteRun(benchmark::State& state, bool durable, int syncMiB) {
    std::string path = tempFolder() + "/bench.bin";
    auto data = profileScan();
    const int64_t syncBytes = int64_t(syncMiB) << 20;
    std::string failure;
    for (auto _ : state) {
        ::unlink(path.c_str());
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            failure = ioFailure("creating", path);
            break;
        }
        int64_t sinceSync = 0;
        for (int scan = 1; scan <= kScans && failure.empty(); ++scan) {
            MBS_ScanIndex ix = indexFor(scan);
            if (std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
                std::fwrite(&ix, 1, sizeof ix, f) != sizeof ix)
                failure = ioFailure("writing", path);
            sinceSync += int64_t(data.size() + sizeof ix);
            if (failure.empty() && durable && sinceSync >= syncBytes) {
                if (std::fflush(f) != 0 || fdatasync(fileno(f)) != 0) failure = ioFailure("syncing", path);
                sinceSync = 0;
            }
        }
        if (failure.empty() && (std::fflush(f) != 0 || (durable && fdatasync(fileno(f)) != 0)))
            failure = ioFailure(durable ? "syncing" : "writing", path);
        if (std::fclose(f) != 0 && failure.empty()) failure = ioFailure("closing", path);
        if (!failure.empty()) break;
    }
    ::unlink(path.c_str());
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * kScans);
    state.SetBytesProcessed(state.iterations() * runBytes());
}

void BM_FwriteSameBytes(benchmark::State& state) { fwriteRun(state, false, kSyncMiB); }
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// state.range(0): the MiB between two syncs.
void BM_FwriteFdatasyncSameBytes(benchmark::State& state) {
    fwriteRun(state, true, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_FwriteFdatasyncSameBytes)
    ->Arg(kSyncMiB)
    ->Arg(kFormerSyncMiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Anchor: plain SQLite, the same blobs, one transaction a scan, a
// write-ahead log and synchronous NORMAL as the store, 64 KiB pages, a
// checkpoint every state.range(0) frames and at the end.
void BM_SqlitePlainSameBlobs(benchmark::State& state) {
    std::string path = tempFolder() + "/plain.db";
    auto data = profileScan();
    double slowest = 0;
    for (auto _ : state) {
        removeRaw(path);
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && exec(db, "PRAGMA page_size=65536") &&
                  exec(db, "PRAGMA journal_mode=WAL") && exec(db, "PRAGMA synchronous=NORMAL") &&
                  exec(db, ("PRAGMA wal_autocheckpoint=" + std::to_string(state.range(0))).c_str()) &&
                  exec(db, "CREATE TABLE scan(id INTEGER PRIMARY KEY, data BLOB, ix BLOB)");
        sqlite3_stmt* ins = nullptr;
        ok = ok && sqlite3_prepare_v2(db, "INSERT INTO scan(id, data, ix) VALUES (?, ?, ?)", -1, &ins, nullptr) ==
                       SQLITE_OK;
        for (int scan = 1; scan <= kScans && ok; ++scan) {
            auto t0 = std::chrono::steady_clock::now();
            MBS_ScanIndex ix = indexFor(scan);
            ok = exec(db, "BEGIN IMMEDIATE");
            sqlite3_bind_int(ins, 1, scan);
            sqlite3_bind_blob(ins, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
            sqlite3_bind_blob(ins, 3, &ix, sizeof ix, SQLITE_STATIC);
            ok = ok && sqlite3_step(ins) == SQLITE_DONE;
            sqlite3_reset(ins);
            ok = ok && exec(db, "COMMIT");
            double ms1 = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            slowest = std::max(slowest, ms1);
        }
        sqlite3_finalize(ins);
        ok = ok && sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
        const std::string why = ok ? "" : "plain SQLite failed on " + path + ": " + sqlite3_errmsg(db);
        sqlite3_close(db);
        if (!ok) {
            removeRaw(path);
            state.SkipWithError(why.c_str());
            return;
        }
    }
    removeRaw(path);
    state.counters["slowest_scan_ms"] = slowest;
    state.SetItemsProcessed(state.iterations() * kScans);
    state.SetBytesProcessed(state.iterations() * runBytes());
}
BENCHMARK(BM_SqlitePlainSameBlobs)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ------------------------------------------------- what reaches the disk
//
// Beside the store's runs: the bytes that the process's writes hand to the
// file system (the log's and the file's, the checkpoints' included) per
// byte of the finished file, and the largest size the log reached (looked
// at every millisecond while the run goes on).
class DiskUse {
public:
    explicit DiskUse(const std::string& path) : log_(path + "-wal"), start_(bytesWritten()) {
        watcher_ = std::thread([this] {
            while (!done_) {
                struct stat st;
                if (::stat(log_.c_str(), &st) == 0) peak_ = std::max<int64_t>(peak_, st.st_size);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~DiskUse() { stop(); }
    // The counters of a run whose file is at path.
    void report(benchmark::State& state, const std::string& path) {
        stop();
        struct stat st;
        const double stored = ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? double(st.st_size) : NAN;
        state.counters["disk_bytes_per_stored_byte"] = double(bytesWritten() - start_) / stored;
        state.counters["log_peak_bytes"] = double(peak_);
    }

private:
    // The bytes this process has written so far ("wchar" of its I/O record).
    static int64_t bytesWritten() {
        std::FILE* f = std::fopen("/proc/self/io", "r");
        long long n = -1;
        char key[32];
        while (f && std::fscanf(f, "%31s %lld", key, &n) == 2 && std::strcmp(key, "wchar:") != 0) n = -1;
        if (f) std::fclose(f);
        return n;
    }
    void stop() {
        done_ = true;
        if (watcher_.joinable()) watcher_.join();
    }
    std::string log_;
    int64_t start_;
    std::atomic<bool> done_{false};
    std::atomic<int64_t> peak_{0};
    std::thread watcher_;
};

void BM_RawWriteRun(benchmark::State& state) {
    std::string path = tempFolder() + "/bench.raw";
    auto data = profileScan();
    double slowest = 0;
    std::string failure;
    for (auto _ : state) {
        removeRaw(path);
        DiskUse disk(path);
        if (!writeRun(path, data, &slowest, &failure)) break;
        disk.report(state, path);
    }
    removeRaw(path);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    state.counters["slowest_scan_ms"] = slowest;
    state.SetItemsProcessed(state.iterations() * kScans);
    state.SetBytesProcessed(state.iterations() * runBytes());
    state.SetLabel("create, scans, close");
}
BENCHMARK(BM_RawWriteRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same for a run of small centroid scans (200 peaks, 1.6 KB each), as
// the instrument's centroid scans are.
void BM_RawWriteCentroidRun(benchmark::State& state) {
    constexpr int kCentroidScans = 2000, kPeaks = 200;
    std::string path = tempFolder() + "/centroid.raw";
    std::vector<unsigned char> peaks(8 * kPeaks);
    for (int i = 0; i < kPeaks; ++i) {
        const uint32_t word[2] = {(static_cast<uint32_t>(i * 2654435761u) & 0x7FFFFFu) << 8,
                                  static_cast<uint32_t>(100 + 5 * i)};
        std::memcpy(peaks.data() + 8 * i, word, 8);
    }
    Writer* w = writer();
    for (auto _ : state) {
        removeRaw(path);
        DiskUse disk(path);
        const std::u16string name = zx::toUtf16(path);
        IXRawStore* raw = nullptr;
        IXVirMS* ms = nullptr;
        bool ok = w && w->create(name.c_str(), &raw, &ms, 10.0, u"Z", u"M", u"R", u"S", nullptr) == 1;
        for (int scan = 1; scan <= kCentroidScans && ok; ++scan) {
            MBS_ScanIndex ix = indexFor(scan);
            ix.m_nPacketType = 1;
            ix.m_nNumberPackets = kPeaks;
            ok = w->write(ms, 0, peaks.data(), static_cast<LONG>(peaks.size()), &ix) == 1;
        }
        ok = (!w || !ms || w->close(raw, ms) == 1) && ok;
        if (!ok) {
            state.SkipWithError("writing the run failed");
            break;
        }
        disk.report(state, path);
    }
    removeRaw(path);
    state.SetItemsProcessed(state.iterations() * kCentroidScans);
    state.SetBytesProcessed(state.iterations() * kCentroidScans * int64_t(peaks.size() + sizeof(MBS_ScanIndex)));
    state.SetLabel("create, centroid scans, close");
}
BENCHMARK(BM_RawWriteCentroidRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---------------------------------------------------------------- reading

// A finished run to read (written once): its path, empty when it could not
// be written (what was written of it removed), the reason in failure.
struct ReadFile {
    std::string path, failure;
};
const ReadFile& readFile() {
    static const ReadFile file = [] {
        ReadFile f;
        const std::string p = tempFolder() + "/read.raw";
        removeRaw(p);
        double slowest = 0;
        if (writeRun(p, profileScan(), &slowest, &f.failure)) {
            f.path = p;
        } else {
            removeRaw(p);
            f.failure = "the run to read could not be written: " + f.failure;
        }
        return f;
    }();
    return file;
}

int64_t scanBytes() { return int64_t(4 * (kPoints + 1) + 40); }

// The packets of one scan by number, or of every scan in order, read with
// SQLite through the store's file layer; each packet's bytes go to
// onPacket.
template <class OnPacket>
void readPackets(benchmark::State& state, OnPacket onPacket) {
    if (readFile().path.empty()) {
        state.SkipWithError(readFile().failure.c_str());
        return;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(readFile().path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError(("opening " + readFile().path + " failed: " + sqlite3_errmsg(db)).c_str());
        sqlite3_close(db);
        return;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM scan_packet WHERE id BETWEEN ?1 AND ?2 ORDER BY id", -1, &st,
                       nullptr);
    const bool all = state.range(0) != 0;
    int64_t scans = 0;
    long next = 1;
    for (auto _ : state) {
        // Each scan's two packets (profile and index) have consecutive ids.
        const long first = all ? 1 : next, last = all ? kScans : next;
        sqlite3_bind_int64(st, 1, 2 * first - 1);
        sqlite3_bind_int64(st, 2, 2 * last);
        while (sqlite3_step(st) == SQLITE_ROW)
            onPacket(static_cast<const unsigned char*>(sqlite3_column_blob(st, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        sqlite3_reset(st);
        scans += last - first + 1;
        next = next % kScans + 1;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(scans);
    state.SetBytesProcessed(scans * scanBytes());
    state.SetLabel(all ? "every scan in order" : "one scan by number");
}

// Anchor: the same packets' bytes, read with SQLite as the store reads
// them and copied out, not decoded.
void BM_ReadPacketBytes(benchmark::State& state) {
    std::vector<unsigned char> bytes;
    readPackets(state, [&](const unsigned char* p, size_t size) {
        bytes.assign(p, p + size);
        benchmark::DoNotOptimize(bytes.data());
    });
}
BENCHMARK(BM_ReadPacketBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoded: one scan by number (state.range(0) 0), read into a fresh scan,
// or every scan in order (1), walked as the bridge's walks do: the range's
// indexes, then each scan into one reused scan.
void BM_ReadScans(benchmark::State& state) {
    if (readFile().path.empty()) {
        state.SkipWithError(readFile().failure.c_str());
        return;
    }
    hostfile::CRawfile file(readFile().path, 0);
    auto* ms = file.GetVirtualMS();
    if (!ms) {
        state.SkipWithError("no MS controller");
        return;
    }
    const bool all = state.range(0) != 0;
    int64_t scans = 0;
    long next = 1;
    hostfile::CRawScan walked;
    for (auto _ : state) {
        if (all) {
            for (const auto& ix : ms->GetScanIndexes(1, kScans)) {
                if (!ms->ReadScan(ix, &walked)) {
                    state.SkipWithError("scan missing");
                    return;
                }
                benchmark::DoNotOptimize(walked.segments.data());
                ++scans;
            }
        } else {
            hostfile::CRawScan scan;
            if (!ms->GetScan(next, &scan)) {
                state.SkipWithError("scan missing");
                return;
            }
            benchmark::DoNotOptimize(scan.segments.data());
            ++scans;
            next = next % kScans + 1;
        }
    }
    if (all && scans != int64_t(state.iterations()) * kScans) state.SkipWithError("scans missing");
    state.SetItemsProcessed(scans);
    state.SetBytesProcessed(scans * scanBytes());
    state.SetLabel(all ? "every scan in order" : "one scan by number");
}
BENCHMARK(BM_ReadScans)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    static const std::string syncedAnchor = "BM_FwriteFdatasyncSameBytes/" + std::to_string(kSyncMiB);
    return zx::bench::runBenchmarks(
        argc, argv,
        {{"BM_RawWriteRun", "BM_FwriteSameBytes", "bytes_per_second", "vs_fwrite"},
         {"BM_RawWriteRun", syncedAnchor.c_str(), "bytes_per_second", "vs_fwrite_fdatasync"},
         {"BM_RawWriteRun", "BM_SqlitePlainSameBlobs/1024", "bytes_per_second", "vs_plain_sqlite"},
         {"BM_ReadScans/0", "BM_ReadPacketBytes/0", "bytes_per_second", "vs_undecoded_read"},
         {"BM_ReadScans/1", "BM_ReadPacketBytes/1", "bytes_per_second", "vs_undecoded_read"}});
}
