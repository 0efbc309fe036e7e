// What the raw store promises about its file, tried with real processes: a
// writer (the library's MS writer, as the server uses it) in a process of
// its own, killed or refused, and readers in others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/hostfile/rawdb.h"
#include "hostbridge/hostfile/tests/faultvfs/faultvfs.h"
#include "hostbridge/hostfile/tests/scan_content.h"
#include "platform/testkit/testkit.h"

namespace {

using namespace hostfile;
using scantest::Scan;

// The kind and size of scan n of a run of the named sizes:
//  "centroid"  the server's small centroid scans (0.5 KB, one page);
//  "profile"   profile scans of 4 to 250 KB (many pages);
//  "large"     profile scans of 2 to 3 MB (more than the page cache);
//  "mixed"     the server's sizes in turn (0.5 KB centroid, 25, 95 and
//              250 KB profile) and one of 2.5 MB now and then;
//  "large profile"  profile scans of 100 to 250 KB.
Scan scanOf(const std::string& sizes, int n) {
    const uint32_t h = static_cast<uint32_t>(n) * 2654435761u;
    if (sizes == "centroid") return scantest::scanOf(n, false, 512);
    if (sizes == "profile") return scantest::scanOf(n, true, 4096 + h % ((250u << 10) - 4096));
    if (sizes == "large profile") return scantest::scanOf(n, true, (100u << 10) + h % (150u << 10));
    if (sizes == "large") return scantest::scanOf(n, true, (2u << 20) + h % (1u << 20));
    if (n % 25 == 0) return scantest::scanOf(n, true, 5u << 19);
    static const size_t kServerSizes[] = {512, 25 << 10, 95 << 10, 250 << 10};
    const size_t bytes = kServerSizes[static_cast<size_t>(n) % 4];
    return scantest::scanOf(n, bytes != 512, bytes);
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

long long sizeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A writer of its own controller on the file (made when missing) that
// writes scans of the named sizes, each after its status-log record as the
// server writes them, and reports each scan the library acknowledged (its
// index written) as a 32-bit number on the descriptor.
ZX_CHILD_MAIN(acknowledging_writer) {
    const std::string& path = args.at(0);
    const std::string& sizes = args.at(1);
    const int fd = std::atoi(args.at(2).c_str());
    CVirtualMS w(path, -1, 0);
    if (w.IsError() || !w.WriteStatusLogHeader(scantest::statusHeader())) return 2;
    for (int n = 1; n < 100000; ++n) {
        if (!scantest::writeScan(w, scanOf(sizes, n))) return 3;
        const int32_t ack = n;
        if (::write(fd, &ack, sizeof ack) != sizeof ack) return 4;
    }
    return 0;
}

// The file's scans 1 to last of the writer's controller (the number-th MS
// controller), as plain SQLite and as the library read them: each as
// written. Empty when all are.
std::string checkFile(const std::string& path, const std::string& sizes, int number, int last) {
    // Plain SQLite first, so that it is the first to open the file after
    // its writer died.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "sqlite3 cannot open the file";
    }
    std::string why;
    sqlite3_stmt* st = nullptr;
    int64_t controller = -1;
    if (sqlite3_prepare_v2(db, "SELECT id FROM controller WHERE device_type = 0 AND device_index = ?", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_int(st, 1, number);
        if (sqlite3_step(st) == SQLITE_ROW) controller = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    if (controller < 0) why = "sqlite3: no controller";
    for (int n = 1; n <= last && why.empty(); ++n) why = scantest::checkStored(db, controller, scanOf(sizes, n));
    if (why.empty() && sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK) {
        if (sqlite3_step(st) != SQLITE_ROW || std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) != "ok")
            why = "sqlite3: the file fails its check";
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    if (!why.empty()) return "sqlite3: " + why;

    CRawfile raw(path, 0);
    if (raw.IsError()) return raw.GetErrorMessage();
    auto* ms = static_cast<CVirtualMS*>(raw.SetVirtualDataObject(kMS, number));
    if (!ms) return "no MS controller";
    if (ms->NumSpectra() < last || ms->GetRunHeader().numStatusLog < last)
        return "the run header counts " + std::to_string(ms->NumSpectra()) + " scans and " +
               std::to_string(ms->GetRunHeader().numStatusLog) + " records";
    for (int n = 1; n <= last; ++n) {
        if (std::string w = scantest::checkDecoded(*ms, scanOf(sizes, n)); !w.empty()) return w;
        std::vector<uint8_t> record;
        if (!ms->GetRecord(kStatusLog, n - 1, &record) || record != scantest::statusRecord(n))
            return "the status-log record of scan " + std::to_string(n);
    }
    return "";
}

class Durability : public ::testing::Test {
protected:
    zx::test::TempDir dir;
    std::string path = dir.path() + "/run.raw";
};

// Sound behaviour: every scan whose index write returned success survives a
// SIGKILL of its writer at any moment after it: scans of one page, of many,
// of more than the page cache, and scans appended to a file of 64 KiB
// pages. The writer is killed right after the acknowledgement of a scan
// (and a varied moment later, while it writes the next), and the file holds
// every acknowledged scan whole, by plain SQLite and by the library: every
// one the writer acknowledged before it died, those still in the pipe after
// the kill included (it runs some scans ahead of the reading here).
TEST_F(Durability, AcknowledgedScansSurviveTheWritersKill) {
    struct Case {
        const char* name;
        const char* sizes;
        bool largePages;
    };
    const Case cases[] = {
        {"one-page centroid scans", "centroid", false},
        {"profile scans of 4 to 250 KB", "profile", false},
        {"scans beyond the page cache", "large", false},
        {"scans appended to a file of 64 KiB pages", "mixed", true},
    };
    // After which acknowledgement the writer is killed, and how many
    // microseconds later.
    const std::pair<int, int> kills[] = {{1, 0}, {2, 300}, {5, 0}, {9, 2000}};
    for (const Case& c : cases) {
        for (const auto& [acks, later] : kills) {
            SCOPED_TRACE(std::string(c.name) + ", killed after " + std::to_string(acks) + " + " +
                         std::to_string(later) + " us");
            RemoveRawFile(path);
            int number = 1;
            if (c.largePages) {
                {
                    CRawfile made(path, 1);
                    ASSERT_EQ(made.OnFinish(0), 1) << made.GetErrorMessage();
                    CVirtualMS first(path, -1, 0);
                    ASSERT_EQ(first.IsError(), 0) << first.GetErrorMessage();
                    ASSERT_TRUE(first.Finish()) << first.GetErrorMessage();
                }
                ASSERT_EQ(scantest::toLargePages(path), "");
                number = 2;
            }
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ASSERT_EQ(::fcntl(ends[1], F_SETFD, 0), 0);
            const pid_t child =
                zx::test::spawnChild("acknowledging_writer", {path, c.sizes, std::to_string(ends[1])});
            ::close(ends[1]);
            ASSERT_GT(child, 0);
            // The next acknowledgement in the pipe (0 at its end), waiting
            // at most a minute for it.
            auto nextAck = [&] {
                pollfd p{ends[0], POLLIN, 0};
                int32_t n = 0;
                if (::poll(&p, 1, 60000) != 1 || ::read(ends[0], &n, sizeof n) != sizeof n)
                    return 0;
                return static_cast<int>(n);
            };
            int acked = 0;
            while (acked < acks) {
                const int n = nextAck();
                if (n == 0) break;
                acked = n;
            }
            if (later > 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(later);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            ::kill(child, SIGKILL);
            EXPECT_EQ(zx::test::waitChild(child), 128 + SIGKILL);
            const bool stopped = acked < acks;
            // Every acknowledgement the writer gave before it died, up to
            // the pipe's end (its only writer is gone).
            for (int n; !stopped && (n = nextAck()) != 0;) acked = n;
            ::close(ends[0]);
            ASSERT_FALSE(stopped) << "the writer stopped acknowledging after " << acked;
            RecordProperty(std::string(c.sizes) + "_acknowledged_" + std::to_string(acks),
                           std::to_string(acked));
            EXPECT_EQ(checkFile(path, c.sizes, number, acked), "");
        }
    }
}

// A writer of `count` scans of the mixed sizes; it leaves the file `done`
// (holding its end's verdict) when it has ended.
ZX_CHILD_MAIN(mixed_writer) {
    const std::string& path = args.at(0);
    const int count = std::atoi(args.at(1).c_str());
    int rc = 0;
    {
        CVirtualMS w(path, -1, 0);
        if (w.IsError() || !w.WriteStatusLogHeader(scantest::statusHeader())) rc = 2;
        for (int n = 1; n <= count && rc == 0; ++n)
            if (!scantest::writeScan(w, scanOf("mixed", n))) rc = 3;
        if (rc == 0 && !w.Finish()) rc = 4;
    }
    FILE* f = std::fopen(args.at(2).c_str(), "w");
    std::fprintf(f, "%d", rc);
    std::fclose(f);
    return rc;
}

// The newest scan of n, the one before it and one picked further back.
std::vector<int> scansToRead(int n, uint32_t* pick) {
    if (n < 1) return {};
    *pick = *pick * 1664525u + 1013904223u;
    return {n, std::max(n - 1, 1), 1 + static_cast<int>(*pick % static_cast<uint32_t>(n))};
}

// What goes wrong in one pass of the library's reader over the newest
// scans of the named sizes (opened on the first pass that finds the
// controller).
std::string libraryPass(const std::string& path, const std::string& sizes,
                        std::unique_ptr<CRawfile>& raw, uint32_t* pick, long* checked) {
    if (!raw) {
        raw = std::make_unique<CRawfile>(path, 0);
        if (raw->IsError() || !raw->SetVirtualDataObject(kMS, 1)) {
            raw.reset();
            return "";
        }
    }
    raw->ReMapViewOfFile();
    auto* ms = static_cast<CVirtualMS*>(raw->SetVirtualDataObject(kMS, 1));
    const int n = static_cast<int>(ms->NumSpectra());
    if (ms->GetRunHeader().numStatusLog < n) return "the run header counts fewer records than scans";
    for (int s : scansToRead(n, pick)) {
        if (std::string why = scantest::checkDecoded(*ms, scanOf(sizes, s)); !why.empty())
            return why;
        ++*checked;
    }
    return "";
}

// The same with plain SQLite, in one read transaction.
std::string sqlitePass(sqlite3* db, const std::string& sizes, uint32_t* pick, long* checked) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    sqlite3_stmt* st = nullptr;
    std::string why;
    if (sqlite3_prepare_v2(db, "SELECT max(scan_number) FROM scan_index WHERE controller = 1", -1, &st, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW)
        why = sqlite3_errmsg(db);
    const int n = why.empty() ? sqlite3_column_int(st, 0) : 0;
    sqlite3_finalize(st);
    for (int s : scansToRead(n, pick)) {
        if (!why.empty()) break;
        why = scantest::checkStored(db, 1, scanOf(sizes, s));
        ++*checked;
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK && why.empty()) why = sqlite3_errmsg(db);
    return why;
}

// A reader that follows the file while it is written: the library's
// ("library") or plain SQLite ("sqlite"). Without pause it reads the newest
// scans and one further back, each checked whole, until the writer has
// ended, and leaves "checked N" or what went wrong in its result file. The
// scans are of the mixed sizes, or of those named after the result file.
ZX_CHILD_MAIN(following_reader) {
    const std::string& path = args.at(0);
    const bool library = args.at(1) == "library";
    const std::string& done = args.at(2);
    const std::string sizes = args.size() > 4 ? args.at(4) : "mixed";
    uint32_t pick = 12345;
    long checked = 0;
    std::string why;
    std::unique_ptr<CRawfile> raw;
    sqlite3* db = nullptr;
    while (!exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!library && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        why = std::string("cannot open: ") + sqlite3_errmsg(db);
    if (db) sqlite3_busy_timeout(db, 5000);
    // One pass more once the writer has ended.
    for (bool last = false; !last && why.empty();) {
        last = exists(done);
        try {
            why = library ? libraryPass(path, sizes, raw, &pick, &checked)
                          : sqlitePass(db, sizes, &pick, &checked);
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    raw.reset();
    sqlite3_close(db);
    FILE* f = std::fopen(args.at(3).c_str(), "w");
    std::fprintf(f, "%s", why.empty() ? ("checked " + std::to_string(checked)).c_str() : why.c_str());
    std::fclose(f);
    return why.empty() ? 0 : 1;
}

// Sound behaviour: readers in other processes that follow a file while it
// is written see only whole committed scans: every scan they read, of any
// size, holds its own points, their sum is its stored total, and no read
// fails.
TEST_F(Durability, ReadersInOtherProcessesSeeOnlyWholeScans) {
    const std::string done = dir.path() + "/done";
    const pid_t writer = zx::test::spawnChild("mixed_writer", {path, "400", done});
    std::vector<std::pair<pid_t, std::string>> readers;
    for (const char* how : {"library", "library", "sqlite"}) {
        const std::string result = dir.path() + "/reader" + std::to_string(readers.size());
        readers.emplace_back(zx::test::spawnChild("following_reader", {path, how, done, result}), result);
    }
    long long largestLog = 0;
    ASSERT_TRUE(zx::test::waitUntil(
        [&] {
            largestLog = std::max(largestLog, sizeOf(path + "-wal"));
            return exists(done);
        },
        240000));
    EXPECT_EQ(zx::test::waitChild(writer), 0) << zx::test::readFile(done);
    for (const auto& [reader, result] : readers) {
        EXPECT_EQ(zx::test::waitChild(reader, 60000), 0);
        const std::string said = zx::test::readFile(result);
        EXPECT_EQ(said.rfind("checked ", 0), 0u) << said;
        EXPECT_GT(std::atol(said.c_str() + said.find(' ') + 1), 0) << said;
    }
    EXPECT_EQ(checkFile(path, "mixed", 1, 400), "");
    // How far the log grew, for the record: readers that hold each state
    // of the file long (large scans on a loaded machine) keep it from
    // starting over at its limit (rawdb.h).
    RecordProperty("largest_log_bytes", std::to_string(largestLog));
}

}  // namespace

namespace {

// The largest size the log beside the file at path reaches, looked at every
// millisecond from its making until stop() (or its end, which a failed
// assertion reaches too: the watch never outlives the test).
class LogWatch {
public:
    explicit LogWatch(const std::string& path)
        : watch_([this, log = path + "-wal"] {
              while (!done_) {
                  largest_ = std::max(largest_.load(), sizeOf(log));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~LogWatch() { stop(); }
    void stop() {
        done_ = true;
        if (watch_.joinable()) watch_.join();
    }
    long long load() const { return largest_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<long long> largest_{0};
    std::thread watch_;
};

// Sound behaviour: a small centroid scan's commit (a 0.5 KB scan after its
// status-log record, as the server writes them) writes the pages it must to
// the log: its packet, its index, its status-log record and that record's
// index by time; not the run header's page with every record. A page more
// now and then, when one of them fills up and the file grows.
TEST_F(Durability, SmallCentroidScanCommitWritesItsOwnPagesToTheLog) {
    CVirtualMS w(path, -1, 0);
    ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
    ASSERT_TRUE(w.WriteStatusLogHeader(scantest::statusHeader()));
    constexpr long long kFrameBytes = 24 + 4096;
    std::vector<long long> frames;
    for (int n = 1; n <= 1000; ++n) {
        const Scan scan = scanOf("centroid", n);
        const long long before = zxFaultVfsLogBytes();
        ASSERT_TRUE(scantest::writeScan(w, scan)) << w.GetErrorMessage();
        if (n > 10) frames.push_back((zxFaultVfsLogBytes() - before) / kFrameBytes);
    }
    std::vector<long long> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    long long all = 0;
    for (long long f : frames) all += f;
    // The typical commit writes its four pages; all of them, with the pages
    // of the b-trees' growth, about five on average.
    EXPECT_EQ(sorted[sorted.size() / 2], 4);
    EXPECT_EQ(sorted.front(), 4);
    EXPECT_LT(static_cast<double>(all) / static_cast<double>(frames.size()), 6.0);
    RecordProperty("mean_frames_per_commit", std::to_string(static_cast<double>(all) / static_cast<double>(frames.size())));
}

// A writer that writes as fast as it can outruns the disk that takes the
// copies of its log: it is slowed a moment at a time, so the log starts
// over within its bound (a few MiB more at most) instead of growing with
// the run, and the file holds every scan.
TEST_F(Durability, LogStartsOverWithinItsBoundWhileTheWriterOutrunsTheDisk) {
    LogWatch largest(path);
    constexpr int kScans = 600;  // about 75 MB of profile scans
    {
        CVirtualMS w(path, -1, 0);
        ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
        ASSERT_TRUE(w.WriteStatusLogHeader(scantest::statusHeader()));
        for (int n = 1; n <= kScans; ++n) ASSERT_TRUE(scantest::writeScan(w, scanOf("profile", n))) << w.GetErrorMessage();
        EXPECT_TRUE(w.Finish()) << w.GetErrorMessage();
    }
    largest.stop();
    EXPECT_LE(largest.load(), kLogLimitBytes + (8ll << 20));
    EXPECT_EQ(checkFile(path, "profile", 1, kScans), "");
    RecordProperty("largest_log_bytes", std::to_string(largest.load()));
}

}  // namespace

namespace {

// A writer of `scans` mixed scans whose disk then fails as the case says,
// before it ends: "full" (no write reaches the disk), "full file" (the log
// is written but the file cannot grow to take it in: the disk fills under
// the closing copy) or "sync" (every sync fails). Then it writes on until a
// scan is refused (at most 10 s), and ends. It leaves "<acknowledged scans>
// <refusal's reason>|<end's verdict> <end's reason>" in its result file.
ZX_CHILD_MAIN(writer_whose_disk_fails) {
    const std::string& path = args.at(0);
    const std::string& how = args.at(1);
    std::string said;
    int acked = 0;
    {
        CVirtualMS w(path, -1, 0);
        if (w.IsError() || !w.WriteStatusLogHeader(scantest::statusHeader())) return 2;
        for (; acked < 20; ++acked)
            if (!scantest::writeScan(w, scanOf("mixed", acked + 1))) return 3;
        if (how == "full") zxFaultVfsSetDiskBytes(0);
        if (how == "full file") zxFaultVfsSetFileBytes(0);
        if (how == "sync") {
            zxFaultVfsFailSyncs(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until && scantest::writeScan(w, scanOf("mixed", acked + 1))) {
                ++acked;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            said = w.GetErrorMessage();
        }
        const bool ended = w.Finish();
        said += "|" + std::to_string(ended ? 1 : 0) + " " + w.GetErrorMessage();
    }
    zxFaultVfsSetDiskBytes(-1);
    zxFaultVfsSetFileBytes(-1);
    zxFaultVfsFailSyncs(0);
    FILE* f = std::fopen(args.at(2).c_str(), "w");
    std::fprintf(f, "%d %s", acked, said.c_str());
    std::fclose(f);
    return 0;
}

// Sound behaviour: every failure of the file is said. A writer whose disk
// fills up or fails as it ends reports that its end failed, with the
// system's reason; a sync that fails in the store's thread makes the next
// scan's write fail with its reason (and the end too). What the writer
// acknowledged stays readable: when the closing copy failed, from the log
// beside the file.
TEST_F(Durability, FailedEndAndFailedSyncAreSaidWithTheReason) {
    struct Case {
        const char* how;
        const char* refused;  // the reason of the refused scan's write
        const char* ended;    // the end's verdict and reason
    };
    const Case cases[] = {
        {"full", "", "0 No space left on device"},
        {"full file", "", "0 No space left on device"},
        {"sync", "Input/output error", "0 Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        RemoveRawFile(path);
        const std::string result = dir.path() + "/result";
        ASSERT_EQ(zx::test::runChild("writer_whose_disk_fails", {path, c.how, result}, 60000), 0);
        const std::string said = zx::test::readFile(result);
        const int acked = std::atoi(said.c_str());
        const size_t bar = said.find('|');
        ASSERT_NE(bar, std::string::npos) << said;
        EXPECT_EQ(said.substr(said.find(' ') + 1, bar - said.find(' ') - 1), c.refused) << said;
        EXPECT_EQ(said.substr(bar + 1), c.ended) << said;
        EXPECT_GE(acked, 20);
        if (std::string(c.how) != "sync") {
            EXPECT_TRUE(exists(path + "-wal")) << "the scans wait in the log";
        }
        EXPECT_EQ(checkFile(path, "mixed", 1, acked), "");
    }
}

// Sound behaviour: while scans come, the log is synced about once a second
// (a power failure takes at most the scans of about the last second),
// also while a reader holds an old state of the file, so that the log
// cannot be copied into it. Every commit is followed by a sync of the log
// within a few seconds (the bound with room for a loaded machine).
TEST_F(Durability, LogIsSyncedAboutOnceASecondWhileScansCome) {
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "a reader holds an old state" : "no reader");
        RemoveRawFile(path);
        CVirtualMS w(path, -1, 0);
        ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
        ASSERT_TRUE(w.WriteStatusLogHeader(scantest::statusHeader()));
        ASSERT_TRUE(scantest::writeScan(w, scanOf("centroid", 1)));
        sqlite3* reader = nullptr;
        if (pinned) {
            ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM scan_index;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        std::vector<int64_t> commits;
        for (int n = 2; n <= 60; ++n) {
            ASSERT_TRUE(scantest::writeScan(w, scanOf("centroid", n)));
            commits.push_back(faultvfs::nowMicros());
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        constexpr int64_t kWithinMicros = 4000000;
        EXPECT_TRUE(zx::test::waitUntil(
            [&] {
                const std::vector<int64_t> syncs = faultvfs::logSyncTimes();
                return !syncs.empty() && syncs.back() >= commits.back();
            },
            10000));
        const std::vector<int64_t> syncs = faultvfs::logSyncTimes();
        for (int64_t commit : commits) {
            const auto next = std::lower_bound(syncs.begin(), syncs.end(), commit);
            ASSERT_NE(next, syncs.end());
            EXPECT_LE(*next - commit, kWithinMicros);
        }
        if (reader) {
            sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(reader);
        }
    }
}

// Sound behaviour: the run header row is not written with every record,
// and readers still count every record committed (status log, tune data,
// trailer, error log) and every scan, while the writer goes on; so do
// readers of a file of the layout before (records with row ids, counts
// kept in the row).
TEST_F(Durability, ReadersCountEveryRecordWhileTheRunHeaderRowLags) {
    CVirtualMS w(path, -1, 0);
    ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
    ASSERT_TRUE(w.WriteStatusLogHeader(scantest::statusHeader()));
    ASSERT_TRUE(w.WriteTuneDataHeader(scantest::statusHeader()));
    ASSERT_TRUE(w.WriteTrailerHeader(scantest::statusHeader()));
    const std::vector<uint8_t> record = scantest::statusRecord(7);
    auto counts = [](const CVirtualData& c) {
        const RunHeader& h = c.GetRunHeader();
        return std::vector<long>{c.NumSpectra(), h.numStatusLog, h.numTuneData, h.numTrailerExtra, h.numErrorLog};
    };
    for (int n = 1; n <= 70; ++n) {
        ASSERT_TRUE(w.WriteTuneData(record.data(), record.size()));
        ASSERT_TRUE(w.WriteTrailerExtraData(record.data(), record.size()));
        if (n % 10 == 0) {
            ASSERT_TRUE(w.WriteErrorLog({static_cast<float>(n), "error " + std::to_string(n)}));
        }
        ASSERT_TRUE(scantest::writeScan(w, scanOf("centroid", n)));
        if (n % 9 != 0 && n != 70) continue;
        CRawfile r(path, 0);
        ASSERT_EQ(r.IsError(), 0) << r.GetErrorMessage();
        EXPECT_EQ(counts(*r.SetVirtualDataObject(kMS, 1)), (std::vector<long>{n, n, n, n, n / 10})) << n;
        float t = 0;
        std::vector<uint8_t> got;
        ASSERT_TRUE(r.SetVirtualDataObject(kMS, 1)->GetStatusLogAtTime(0.001 * n, &t, &got));
        EXPECT_EQ(got, scantest::statusRecord(n));
    }
    ASSERT_TRUE(w.Finish()) << w.GetErrorMessage();
    // The layout before, by an independent writer: records with row ids, a
    // second b-tree for their key and the counts in the run header row.
    std::string out;
    ASSERT_EQ(zx::test::runCommand(
                  "sqlite3 '" + path +
                      "' 'CREATE TABLE s AS SELECT * FROM status_log; DROP TABLE status_log; "
                      "CREATE TABLE status_log(controller INTEGER, seq INTEGER, time REAL, record BLOB, "
                      "PRIMARY KEY (controller, seq)); CREATE INDEX status_log_time ON status_log(controller, time); "
                      "INSERT INTO status_log SELECT * FROM s; DROP TABLE s;"
                      "UPDATE run_header SET num_status_log = 70, num_tune = 70, num_trailer = 70, num_error_log = 7' 2>&1",
                  &out),
              0)
        << out;
    CRawfile old(path, 0);
    ASSERT_EQ(old.IsError(), 0) << old.GetErrorMessage();
    EXPECT_EQ(counts(*old.SetVirtualDataObject(kMS, 1)), (std::vector<long>{70, 70, 70, 70, 7}));
    float t = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(old.SetVirtualDataObject(kMS, 1)->GetStatusLogAtTime(0.0355, &t, &got));
    EXPECT_EQ(got, scantest::statusRecord(35));
}

}  // namespace

namespace {

// A plain SQLite reader that holds one state of the file: it begins a read
// transaction, leaves the scan count it saw in the file `ready`, and ends it
// once the file `go` exists (at most a minute later).
ZX_CHILD_MAIN(reader_holding_the_file) {
    int scans = 0;
    sqlite3* db = scantest::holdStateOf(args.at(0), SQLITE_OPEN_READWRITE, &scans);
    if (!db) return 3;
    FILE* f = std::fopen(args.at(1).c_str(), "w");
    std::fprintf(f, "%d", scans);
    std::fclose(f);
    zx::test::waitUntil([&] { return exists(args.at(2)); }, 60000);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

// A reader of another process, as a case asks for it: none, one that holds
// a state of the file (reader_holding_the_file) or one that follows it
// (following_reader, with "library" or "sqlite"). It is let go and waited
// for when the case ends, also when an assertion ends it early.
class OtherReader {
public:
    OtherReader(const std::string& dir, const std::string& path, const std::string& how,
                const std::string& sizes)
        : go_(dir + "/go"), result_(dir + "/reader") {
        for (const std::string& p : {go_, result_, dir + "/ready"}) ::unlink(p.c_str());
        if (how == "holds") {
            pid_ = zx::test::spawnChild("reader_holding_the_file", {path, dir + "/ready", go_});
            if (!zx::test::waitUntil([&] { return exists(dir + "/ready"); }, 60000)) pid_ = -pid_;
        } else if (!how.empty()) {
            pid_ = zx::test::spawnChild("following_reader", {path, how, go_, result_, sizes});
        }
    }
    ~OtherReader() { end(); }
    // Whether it was there as asked (none asked for, or holding the file).
    bool ready() const { return pid_ >= 0; }
    // Lets it go and waits for it: its exit code (0 when none was asked
    // for), its result in *said.
    int end(std::string* said = nullptr) {
        if (pid_ == 0) return 0;
        FILE* f = std::fopen(go_.c_str(), "w");
        if (f) std::fclose(f);
        const int rc = zx::test::waitChild(std::abs(pid_), 60000);
        pid_ = 0;
        if (said) *said = zx::test::readFile(result_);
        return rc;
    }

private:
    std::string go_, result_;
    pid_t pid_ = 0;
};

// Sound behaviour: a save (partial or final) and the end of a writer answer
// success only once the log's frames of everything committed are on the
// disk, also while a reader in another process holds a state of the file
// across them (the log then cannot be copied into the file and is synced
// itself): a power failure right after keeps every scan written before.
TEST_F(Durability, SavesAndEndsSyncWhatTheyCommittedWhileAReaderHoldsTheFile) {
    struct Case {
        const char* name;
        bool rawFile;  // a raw file object shares the writer's store and saves it
        const char* reader;
    };
    const Case cases[] = {
        {"a writer alone", false, ""},
        {"a writer alone, a reader holds the file", false, "holds"},
        {"a raw file and its writer", true, ""},
        {"a raw file and its writer, a reader holds the file", true, "holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveRawFile(path);
        int written = 0;
        {
            std::unique_ptr<CRawfile> raw;
            if (c.rawFile) {
                raw = std::make_unique<CRawfile>(path, 1);
                ASSERT_EQ(raw->IsError(), 0) << raw->GetErrorMessage();
            }
            CVirtualMS w(path, -1, 0);
            ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
            ASSERT_TRUE(w.WriteStatusLogHeader(scantest::statusHeader()));
            auto writeScans = [&](int count) {
                for (int i = 0; i < count; ++i) {
                    if (!scantest::writeScan(w, scanOf("centroid", ++written))) return false;
                }
                return true;
            };
            ASSERT_TRUE(writeScans(20)) << w.GetErrorMessage();
            OtherReader reader(dir.path(), path, c.reader, "centroid");
            ASSERT_TRUE(reader.ready());
            // The store's thread copies the log as far as the reader lets it
            // (and syncs it) once a second: the rest is left to the saves.
            ASSERT_TRUE(writeScans(1)) << w.GetErrorMessage();
            EXPECT_TRUE(
                zx::test::waitUntil([] { return zxFaultVfsUnsyncedLogBytes() == 0; }, 20000));
            ASSERT_TRUE(writeScans(40)) << w.GetErrorMessage();
            if (raw) {
                ASSERT_EQ(raw->OnFinish(1), 1) << raw->GetErrorMessage();
                EXPECT_EQ(zxFaultVfsUnsyncedLogBytes(), 0) << "after the partial save";
                ASSERT_TRUE(writeScans(40)) << w.GetErrorMessage();
                ASSERT_EQ(raw->OnFinish(0), 1) << raw->GetErrorMessage();
                EXPECT_EQ(zxFaultVfsUnsyncedLogBytes(), 0) << "after the final save";
                ASSERT_TRUE(writeScans(20)) << w.GetErrorMessage();
            }
            ASSERT_TRUE(w.Finish()) << w.GetErrorMessage();
            EXPECT_EQ(zxFaultVfsUnsyncedLogBytes(), 0) << "after the writer's end";
            EXPECT_EQ(reader.end(), 0);
        }
        EXPECT_EQ(checkFile(path, "centroid", 1, written), "");
    }
}

// The times of the writer's lock waits in SQLite (its busy handler), in
// microseconds: a handler that waits as the store's own (at most 5 s for one
// lock) in steps of 0.2 ms and adds up the time it slept.
struct LockWaits {
    std::atomic<long long> micros{0};
    static int handler(void* self, int calls) {
        if (calls >= 25000) return 0;
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        static_cast<LockWaits*>(self)->micros +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  t0)
                .count();
        return 1;
    }
};

// How often the log beside a file has started over: the checkpoint number
// of its header (big-endian at byte 12), counted from 0 in a new log.
long restartsOfLog(const std::string& path) {
    FILE* f = std::fopen((path + "-wal").c_str(), "rb");
    unsigned char h[16] = {};
    const bool read = f && std::fread(h, 1, sizeof h, f) == sizeof h;
    if (f) std::fclose(f);
    return read ? (long(h[12]) << 24 | long(h[13]) << 16 | long(h[14]) << 8 | long(h[15])) : -1;
}

// A disk as slow as the rate (bytes a second) for as long as it lives
// (faultvfs: every sync takes the time the bytes written since take).
struct SlowDisk {
    explicit SlowDisk(long long rate) { zxFaultVfsSetDiskRate(rate); }
    ~SlowDisk() { zxFaultVfsSetDiskRate(0); }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;
};

// Sound behaviour: no scan write waits for a copy of the log into the file:
// the copies run beside the writer, and the writer is held only between two
// scans for the log to start over (at most kRestartPauseMs, on the store's
// own signal, holding no lock). Nothing that holds SQLite's write lock
// copies any of the log into the file, so the writer sleeps in SQLite's
// lock waits at most a moment. Scans of 100 to 250 KB written as fast as
// the store takes them, in runs of 20 with a pause of 40 ms between (as
// an instrument's scans come, in bursts), over several restarts of the
// log: alone, with readers in another process following the file, and on
// a slow disk (60 MB/s, where a copy and its syncs take tens of ms). The
// bound: no scan write sleeps in lock waits for more than kRestartPauseMs
// (20 ms) in all; none at all is the store's own behaviour, so a loaded
// machine keeps the bound, while a copy under the lock breaks it. The
// restarts are waited for, not timed: on a busy machine the copies get
// little of the pauses and a reader holds each state of the file longer,
// so the log starts over later (rawdb.h); the writer then writes on, in the
// same bursts, until it has started over as often as the case asks.
TEST_F(Durability, ScanWritesWaitForNoCopyOfTheLog) {
    struct Case {
        const char* reader;
        int diskMBs;    // the disk's speed, MB a second, when it is slow
        long restarts;  // at least, over the run
    };
    const Case cases[] = {{"", 0, 3}, {"sqlite", 0, 1}, {"library", 0, 1}, {"", 60, 2}};
    constexpr int kScans = 300;      // about 52 MB
    constexpr int kMaxScans = 3000;  // what the busiest machine is given for the restarts
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reader: ") + (*c.reader ? c.reader : "none") + ", disk of " +
                     std::to_string(c.diskMBs) + " MB/s");
        RemoveRawFile(path);
        SlowDisk disk(c.diskMBs * 1000000ll);
        const long long copiedBefore = zxFaultVfsBytesCopiedUnderWriteLock();
        OtherReader reader(dir.path(), path, c.reader, "large profile");
        LockWaits waits;
        long long worst = 0, all = 0;
        long restarts = 0;
        int written = 0;
        {
            CVirtualMS w(path, -1, 0);
            ASSERT_EQ(w.IsError(), 0) << w.GetErrorMessage();
            {
                const std::shared_ptr<RawDb> store = RawDb::findWriter(AbsolutePath(path));
                ASSERT_TRUE(store);
                auto held = store->hold();
                sqlite3_busy_handler(store->handle(), &LockWaits::handler, &waits);
            }
            ASSERT_TRUE(w.WriteStatusLogHeader(scantest::statusHeader()));
            for (int n = 1; n <= kMaxScans && (n <= kScans || restarts < c.restarts); ++n) {
                const Scan scan = scanOf("large profile", n);
                const long long before = waits.micros;
                ASSERT_TRUE(scantest::writeScan(w, scan)) << w.GetErrorMessage();
                worst = std::max(worst, waits.micros - before);
                written = n;
                if (n % 20 == 0) {
                    restarts = restartsOfLog(path);
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                }
            }
            all = waits.micros;
            restarts = restartsOfLog(path);
            EXPECT_TRUE(w.Finish()) << w.GetErrorMessage();
        }
        EXPECT_EQ(zxFaultVfsBytesCopiedUnderWriteLock() - copiedBefore, 0);
        std::string said;
        EXPECT_EQ(reader.end(&said), 0) << said;
        if (*c.reader) {
            EXPECT_EQ(said.rfind("checked ", 0), 0u) << said;
        }
        EXPECT_LE(worst, kRestartPauseMs * 1000ll);
        EXPECT_GE(restarts, c.restarts);
        RecordProperty(std::string("lock_wait_us_") + (*c.reader ? c.reader : "alone") +
                           std::to_string(c.diskMBs),
                       std::to_string(worst) + " at most, " + std::to_string(all) +
                           " in all; log restarts " + std::to_string(restarts) + " in " +
                           std::to_string(written) + " scans");
        EXPECT_EQ(checkFile(path, "large profile", 1, written), "");
    }
}

}  // namespace
