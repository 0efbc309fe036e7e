// Writing and reading raw files through the raw data writer and the
// bridge's file library, as the server writes them (raw_store.h): for each
// of the server's scan sizes (0.5 KB centroid, 25 KB and 512 KB profile
// scans, the profile scans dense and noisy) a whole run, each scan's
// status-log record written before it as the server does; create, scans,
// close (the final checkpoint included). Beside each run, from the same
// program run:
//  - the anchor, plain SQLite writing the same rows with the same settings:
//    the schema and the page size of a file the store wrote, a write-ahead
//    log, synchronous NORMAL and a checkpoint each time the log has grown
//    by the store's checkpoint size, as the store; the rows that file holds
//    from its creation written at the start, then each scan's rows (its
//    status record, its packets, its index) in a transaction of its own,
//    and the connection closed at the end (its final checkpoint included);
//  - for the 512 KB scans also buffered fwrite of the same bytes, and
//    fwrite + fdatasync at the store's sync points (a checkpoint, which
//    syncs, each time its log has grown by the store's checkpoint size,
//    8 MiB; and at the end), and every 64 MiB, for comparison with earlier
//    figures;
//  - reading one scan by number and every scan in order, decoded, beside
//    reading the same packets' bytes without decoding (SQLite on the
//    store's file).
// Each run reports what reaches the disk: the bytes the process's writes
// hand to the file system (the log's and the file's, the checkpoints' and
// the closing's included) per byte of the finished file
// (disk_bytes_per_stored_byte) and per scan, the log's largest size
// (log_peak_bytes) and the slowest single scan write (slowest_scan_ms).
// Each figure is set beside its anchors as ratio counters (vs_...): the
// bytes per second over the anchor's, and the disk bytes per stored byte
// over the anchor's (disk_bytes_vs_plain_sqlite). Every writing run is timed
// alike: the previous file removed first, the last one after the timed
// loop. The runs are named by scan size: /0 the centroid, /1 the 25 KB and
// /2 the 512 KB profile scans. A write that fails fails its benchmark with
// the reason. The files live in a machine root of the program's own,
// removed at its end.
#include <benchmark/benchmark.h>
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
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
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

const ServerRun& runOf(const benchmark::State& state) {
    return serverRun(static_cast<ScanSize>(state.range(0)));
}

// What failed on path, with errno's reason.
std::string ioFailure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + " failed: " + std::strerror(errno);
}

// ------------------------------------------------- what reaches the disk
//
// Beside a run: the bytes that the process's writes hand to the file system
// (the log's and the file's, the checkpoints' included) per byte of the
// finished file and per scan, and the largest size the log reached (looked
// at every millisecond while the run goes on).
// The figures of a benchmark's runs, added up.
struct DiskTotals {
    double stored = 0, written = 0, scans = 0, logPeak = 0;
    void report(benchmark::State& state) const {
        state.counters["disk_bytes_per_stored_byte"] = written / stored;
        state.counters["disk_bytes_per_scan"] = written / scans;
        state.counters["log_peak_bytes"] = logPeak;
    }
};

// One run's, looked at from its start to its end.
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
    // The run of scans whose finished file is at path, added to totals.
    void addTo(DiskTotals& totals, const std::string& path, int scans) {
        stop();
        struct stat st;
        totals.stored += ::stat(path.c_str(), &st) == 0 ? double(st.st_size) : NAN;
        totals.written += double(bytesWritten() - start_);
        totals.scans += scans;
        totals.logPeak = std::max(totals.logPeak, double(peak_));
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

// The end of a benchmark of runs whose last file is at path: the file
// removed, then the failure, or the runs' figures.
void endRun(benchmark::State& state, const ServerRun& run, const std::string& path, const std::string& failure,
            const DiskTotals& totals, double slowest, const std::string& label) {
    removeRaw(path);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    totals.report(state);
    state.counters["slowest_scan_ms"] = slowest;
    state.SetItemsProcessed(state.iterations() * run.scans);
    state.SetBytesProcessed(state.iterations() * run.bytes());
    state.SetLabel(label);
}

// ------------------------------------------------------- the store's runs

// state.range(0): the scan size (ScanSize).
void BM_RawWriteRun(benchmark::State& state) {
    const ServerRun& run = runOf(state);
    const std::string path = tempFolder() + "/bench.raw";
    double slowest = 0;
    std::string failure;
    DiskTotals totals;
    for (auto _ : state) {
        removeRaw(path);
        DiskUse disk(path);
        if (!writeStoreRun(path, run, &slowest, &failure)) break;
        disk.addTo(totals, path, run.scans);
    }
    endRun(state, run, path, failure, totals, slowest,
           std::string(run.label) + zx::cformat(" with status records of %zu B", statusLog().record.size()) +
               ": create, scans, close");
}

// -------------------------------------------- the anchor: plain SQLite

// A value of a row, as SQLite gives it; the blobs and texts of all rows
// kept once each.
using Value = std::variant<std::monostate, int64_t, double, std::shared_ptr<const std::string>, std::string>;

// What a file the store wrote holds, to write again with plain SQLite: its
// page size, its schema, and of each table its insert and its rows, those
// of every scan (rowsPerScan of them a scan, in order) or those it had
// from its creation (rowsPerScan 0).
struct StoreRows {
    int pageSize = 0;
    std::vector<std::string> schema;
    struct Table {
        std::string insert;
        std::vector<std::vector<Value>> rows;
        size_t rowsPerScan = 0;
    };
    std::vector<Table> tables;
    std::string failure;
};

// The rows of a store run of run's scans, written once (untimed) and read
// back.
StoreRows storeRows(const ServerRun& run) {
    StoreRows out;
    const std::string path = tempFolder() + "/rows.raw";
    removeRaw(path);
    double slowest = 0;
    if (!writeStoreRun(path, run, &slowest, &out.failure)) {
        removeRaw(path);
        out.failure = "the store's run to copy could not be written: " + out.failure;
        return out;
    }
    sqlite3* db = nullptr;
    auto failed = [&](const std::string& what) {
        out.failure = what + " " + path + " failed: " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        removeRaw(path);
        return out;
    };
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return failed("opening");
    auto each = [&](const std::string& sql, auto onRow) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    };
    auto text = [](sqlite3_stmt* st, int col) {
        const unsigned char* t = sqlite3_column_text(st, col);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    if (!each("PRAGMA page_size", [&](sqlite3_stmt* st) { out.pageSize = sqlite3_column_int(st, 0); }))
        return failed("reading the page size of");
    std::vector<std::string> tables;
    if (!each("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
              "ORDER BY rowid",
              [&](sqlite3_stmt* st) {
                  out.schema.push_back(text(st, 2));
                  if (text(st, 0) == "table") tables.push_back(text(st, 1));
              }))
        return failed("reading the schema of");
    std::unordered_map<std::string_view, std::shared_ptr<const std::string>> kept;
    for (const std::string& name : tables) {
        StoreRows::Table t;
        int columns = 0;
        const bool read = each("SELECT * FROM \"" + name + "\"", [&](sqlite3_stmt* st) {
            columns = sqlite3_column_count(st);
            std::vector<Value> row;
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER: row.emplace_back(int64_t(sqlite3_column_int64(st, c))); break;
                case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, c)); break;
                case SQLITE_TEXT: row.emplace_back(text(st, c)); break;
                case SQLITE_BLOB: {
                    const char* b = static_cast<const char*>(sqlite3_column_blob(st, c));
                    auto blob = std::make_shared<const std::string>(b ? b : "", size_t(sqlite3_column_bytes(st, c)));
                    auto [at, added] = kept.try_emplace(std::string_view(*blob), blob);
                    row.emplace_back(at->second);
                    break;
                }
                default: row.emplace_back(std::monostate{});
                }
            }
            t.rows.push_back(std::move(row));
        });
        if (!read) return failed("reading the table " + name + " of");
        if (t.rows.empty()) continue;
        std::string marks;
        for (int c = 0; c < columns; ++c) marks += c == 0 ? "?" : ", ?";
        t.insert = "INSERT INTO \"" + name + "\" VALUES (" + marks + ")";
        const size_t scans = size_t(run.scans);
        t.rowsPerScan = t.rows.size() >= scans && t.rows.size() % scans == 0 ? t.rows.size() / scans : 0;
        out.tables.push_back(std::move(t));
    }
    sqlite3_close(db);
    removeRaw(path);
    return out;
}

bool exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Writes rows [from, to) of t with its insert statement st.
bool insertRows(sqlite3_stmt* st, const StoreRows::Table& t, size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) {
        int c = 1;
        for (const Value& v : t.rows[r]) {
            if (const auto* i = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st, c, *i);
            else if (const auto* d = std::get_if<double>(&v)) sqlite3_bind_double(st, c, *d);
            else if (const auto* b = std::get_if<std::shared_ptr<const std::string>>(&v))
                sqlite3_bind_blob(st, c, (*b)->data(), int((*b)->size()), SQLITE_STATIC);
            else if (const auto* s = std::get_if<std::string>(&v))
                sqlite3_bind_text(st, c, s->data(), int(s->size()), SQLITE_STATIC);
            else sqlite3_bind_null(st, c);
            ++c;
        }
        const bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
        if (!ok) return false;
    }
    return true;
}

// Anchor: plain SQLite writing the rows of the store's run of the same
// scans with the store's settings (state.range(0): the scan size).
void BM_SqliteSameRows(benchmark::State& state) {
    const ServerRun& run = runOf(state);
    const StoreRows rows = storeRows(run);
    if (!rows.failure.empty()) {
        state.SkipWithError(rows.failure.c_str());
        return;
    }
    const std::string path = tempFolder() + "/plain.db";
    double slowest = 0;
    std::string failure;
    DiskTotals totals;
    for (auto _ : state) {
        removeRaw(path);
        DiskUse disk(path);
        sqlite3* db = nullptr;
        std::vector<sqlite3_stmt*> inserts;
        bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  exec(db, "PRAGMA page_size=" + std::to_string(rows.pageSize)) &&
                  exec(db, "PRAGMA journal_mode=WAL") && exec(db, "PRAGMA synchronous=NORMAL") &&
                  exec(db, "PRAGMA wal_autocheckpoint=" +
                               std::to_string(hostfile::kCheckpointBytes / std::max(rows.pageSize, 512))) &&
                  exec(db, "PRAGMA journal_size_limit=" + std::to_string(hostfile::kLogLimitBytes)) &&
                  exec(db, "BEGIN");
        for (size_t i = 0; i < rows.schema.size() && ok; ++i) ok = exec(db, rows.schema[i]);
        for (const StoreRows::Table& t : rows.tables) {
            sqlite3_stmt* st = nullptr;
            ok = ok && sqlite3_prepare_v2(db, t.insert.c_str(), -1, &st, nullptr) == SQLITE_OK;
            inserts.push_back(st);
            if (ok && t.rowsPerScan == 0) ok = insertRows(st, t, 0, t.rows.size());
        }
        ok = ok && exec(db, "COMMIT");
        for (int k = 0; k < run.scans && ok; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            ok = exec(db, "BEGIN");
            for (size_t i = 0; i < rows.tables.size() && ok; ++i) {
                const StoreRows::Table& t = rows.tables[i];
                if (t.rowsPerScan > 0)
                    ok = insertRows(inserts[i], t, size_t(k) * t.rowsPerScan, size_t(k + 1) * t.rowsPerScan);
            }
            ok = ok && exec(db, "COMMIT");
            slowest = std::max(
                slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        for (sqlite3_stmt* st : inserts) sqlite3_finalize(st);
        if (!ok) failure = "plain SQLite failed on " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        // Closing the last connection checkpoints the log into the file.
        if (sqlite3_close(db) != SQLITE_OK && ok) failure = "closing " + path + " failed";
        if (!failure.empty()) break;
        disk.addTo(totals, path, run.scans);
    }
    endRun(state, run, path, failure, totals, slowest,
           std::string(run.label) + ": plain SQLite, the same rows and settings");
}

// The anchors before the runs set beside them.
BENCHMARK(BM_SqliteSameRows)
    ->DenseRange(0, kScanSizes - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ------------------------------------- the anchors of the 512 KB scans

// fwrite of the large profile run's bytes, buffered or synced every
// syncMiB MiB, timed as the store's run is (the previous file removed in
// the loop, the last one after it).
void fwriteRun(benchmark::State& state, bool durable, int syncMiB) {
    const ServerRun& run = serverRun(kLargeProfileScans);
    std::string path = tempFolder() + "/bench.bin";
    const int64_t syncBytes = int64_t(syncMiB) << 20;
    const std::vector<unsigned char>& record = statusLog().record;
    std::string failure;
    for (auto _ : state) {
        ::unlink(path.c_str());
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            failure = ioFailure("creating", path);
            break;
        }
        int64_t sinceSync = 0;
        for (int k = 0; k < run.scans && failure.empty(); ++k) {
            const MBS_ScanIndex ix = run.indexFor(k);
            const std::vector<unsigned char>& data = run.data[size_t(k) % run.data.size()];
            if (std::fwrite(record.data(), 1, record.size(), f) != record.size() ||
                std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
                std::fwrite(&ix, 1, sizeof ix, f) != sizeof ix)
                failure = ioFailure("writing", path);
            sinceSync += run.scanBytes(k);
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
    state.SetItemsProcessed(state.iterations() * run.scans);
    state.SetBytesProcessed(state.iterations() * run.bytes());
    state.SetLabel(run.label);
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

BENCHMARK(BM_RawWriteRun)->DenseRange(0, kScanSizes - 1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---------------------------------------------------------------- reading

// A finished run of 512 KB scans to read (written once): its path, empty
// when it could not be written (what was written of it removed), the reason
// in failure.
struct ReadFile {
    std::string path, failure;
};
const ReadFile& readFile() {
    static const ReadFile file = [] {
        ReadFile f;
        const std::string p = tempFolder() + "/read.raw";
        removeRaw(p);
        double slowest = 0;
        if (writeStoreRun(p, serverRun(kLargeProfileScans), &slowest, &f.failure)) {
            f.path = p;
        } else {
            removeRaw(p);
            f.failure = "the run to read could not be written: " + f.failure;
        }
        return f;
    }();
    return file;
}

// The bytes read of a scan: its points and its segment list.
int64_t scanBytes() { return int64_t(serverRun(kLargeProfileScans).data[0].size() + 40); }
int readScans() { return serverRun(kLargeProfileScans).scans; }

// The packets of one scan by number, or of every scan in order, read with
// SQLite; each packet's bytes go to onPacket.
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
        const long first = all ? 1 : next, last = all ? readScans() : next;
        sqlite3_bind_int64(st, 1, 2 * first - 1);
        sqlite3_bind_int64(st, 2, 2 * last);
        while (sqlite3_step(st) == SQLITE_ROW)
            onPacket(static_cast<const unsigned char*>(sqlite3_column_blob(st, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        sqlite3_reset(st);
        scans += last - first + 1;
        next = next % readScans() + 1;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(scans);
    state.SetBytesProcessed(scans * scanBytes());
    state.SetLabel(all ? "every scan in order" : "one scan by number");
}

// Anchor: the same packets' bytes, read with SQLite and copied out, not
// decoded.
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
            for (const auto& ix : ms->GetScanIndexes(1, readScans())) {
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
            next = next % readScans() + 1;
        }
    }
    if (all && scans != int64_t(state.iterations()) * readScans()) state.SkipWithError("scans missing");
    state.SetItemsProcessed(scans);
    state.SetBytesProcessed(scans * scanBytes());
    state.SetLabel(all ? "every scan in order" : "one scan by number");
}
BENCHMARK(BM_ReadScans)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    static const std::string syncedAnchor = "BM_FwriteFdatasyncSameBytes/" + std::to_string(kSyncMiB);
    static const std::string large = "BM_RawWriteRun/" + std::to_string(kLargeProfileScans);
    std::vector<zx::bench::Ratio> ratios = {
        {large.c_str(), "BM_FwriteSameBytes", "bytes_per_second", "vs_fwrite"},
        {large.c_str(), syncedAnchor.c_str(), "bytes_per_second", "vs_fwrite_fdatasync"},
        {"BM_ReadScans/0", "BM_ReadPacketBytes/0", "bytes_per_second", "vs_undecoded_read"},
        {"BM_ReadScans/1", "BM_ReadPacketBytes/1", "bytes_per_second", "vs_undecoded_read"}};
    // Each run beside plain SQLite writing the same rows.
    static std::vector<std::string> names;
    for (int size = 0; size < kScanSizes; ++size) {
        names.push_back("BM_RawWriteRun/" + std::to_string(size));
        names.push_back("BM_SqliteSameRows/" + std::to_string(size));
    }
    for (size_t i = 0; i < names.size(); i += 2) {
        ratios.push_back({names[i].c_str(), names[i + 1].c_str(), "bytes_per_second", "vs_plain_sqlite"});
        ratios.push_back(
            {names[i].c_str(), names[i + 1].c_str(), "disk_bytes_per_stored_byte", "disk_bytes_vs_plain_sqlite"});
    }
    return zx::bench::runBenchmarks(argc, argv, ratios);
}
