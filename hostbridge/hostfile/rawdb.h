// The SQLite store under a raw file: one connection, its statements, and the
// process-wide table of stores open for writing (one per path).
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"

namespace hostfile {

// The log of a store open for writing and how much of it a power failure
// may take. A thread of the store's own (with a connection of its own)
// copies the log into the file, syncing the log first and the file after,
// once the log has grown by kCheckpointBytes since the last copy and at
// the latest kSyncMs after a commit that no sync has taken yet; when
// readers hold states of the file that keep back the copy, it syncs the
// log alone. So while scans come, the log is on the disk about once a
// second: a power failure takes at most the scans of the last second or so
// (and never damages the file). The writing thread never copies or syncs
// the log (only saves and the end of a writer do, see hostfile.h rule 3).
//
// The log starts over from its beginning at a writer's commit when
// everything in it has been copied and no reader still reads it. A writer
// that writes without pause never leaves the log all copied, so once the
// log has grown by kCheckpointBytes the thread copies on without pause
// until at most kRestartLeftBytes are left behind the latest commit (twice
// that when readers still read some of it); it then asks the writer to
// wait at the start of its next transaction, copies the rest, waiting at
// most kRestartWaitMs for readers to end their reads of earlier states;
// the writer's next commit starts the log over. The writer waits so at
// most kRestartPauseMs (and goes on with the log as it is when that did
// not do). A writer faster than the disk takes the copies (about 2 bytes
// for each byte it commits), or than readers that hold them back let them
// go, is slowed from kPaceBeforeLimitBytes before the log's limit on: each
// transaction waits, at most kRestartPauseMs, until the copy is within
// kRestartLeftBytes of its latest commit. So no transaction waits longer
// than about kRestartPauseMs for the log. What readers kept back is tried
// again after kRestartRetryMs. So the log stays within about
// kLogLimitBytes (a few MiB more while the writer outruns the disk) while
// readers read briefly (the file keeps that size from then on, ready for
// the next pass), and a run needs that much free space beyond its file.
// Readers that without pause hold states of the file longer than
// kRestartWaitMs (large scans read back to back on a busy machine) keep
// the log from starting over: it then grows, while the writer goes on
// slowed, until they pause.
inline constexpr long long kCheckpointBytes = 8ll << 20;
inline constexpr long long kLogLimitBytes = 2 * kCheckpointBytes;
inline constexpr int kSyncMs = 1000;
inline constexpr long long kRestartLeftBytes = 2ll << 20;
inline constexpr int kRestartWaitMs = 12;
inline constexpr int kRestartRetryMs = 50;
// How long the thread waits for the writer to come to its next
// transaction (a writer that does not come meanwhile writes nothing), and
// the writer at most for the restart.
inline constexpr int kRestartAskMs = 200;
inline constexpr int kRestartPauseMs = 20;
// A writer faster than the copies is slowed from this much before the
// log's limit on, so that what it writes while the copy catches up stays
// within the limit.
inline constexpr long long kPaceBeforeLimitBytes = 4ll << 20;

class Stmt {
public:
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, const std::string& v);
    Stmt& bindBlob(int i, const void* data, size_t size);
    // One step: true while a row is there.
    bool step();
    void run() {
        while (step()) {
        }
    }
    void reset();

    int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
    int32_t i32(int col) const { return static_cast<int32_t>(sqlite3_column_int64(st_, col)); }
    double dbl(int col) const { return sqlite3_column_double(st_, col); }
    std::string text(int col) const;
    std::vector<uint8_t> blob(int col) const;
    // The same into a vector whose storage is reused.
    void blobInto(int col, std::vector<uint8_t>* out) const;
    bool isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
    sqlite3_stmt* handle() const { return st_; }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

class WriterLock;

class RawDb {
public:
    // The rows a new file holds from its creation on, written in the
    // transaction that creates its tables.
    using InitialRows = std::function<void(RawDb&)>;
    // Opens an existing file (create false) or makes a new one (rule 1).
    // A store opened for writing claims the file across processes; a file
    // that another store claims is refused. Throws Error.
    RawDb(const std::string& path, bool create, bool readOnly, const InitialRows& initial = {});
    ~RawDb();

    // Serialises the users of the store: a raw file object and the writers
    // of its path share one connection, its statement cache and its open
    // transaction, and may run on different threads. Every public call of
    // the library that touches the store holds this for its whole length.
    std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock<std::recursive_mutex>(mu_); }
    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    void exec(const char* sql);
    // The transaction statements of every scan, prepared once: a write
    // transaction, its commit, and the savepoint of a scan index with its
    // release.
    // A read transaction (ReadSnapshot) begins with kBeginRead and ends
    // with kCommit.
    enum Txn { kBegin, kCommit, kSavepoint, kRelease, kBeginRead, kTxnCount };
    void run(Txn which);
    // A statement prepared once per slot; a slot is one statement for good
    // (another text in the same slot throws Error).
    Stmt& cached(int slot, std::string_view sql);
    // The statement of a slot already made by cached().
    sqlite3_stmt* cachedHandle(int slot) const { return cache_[static_cast<size_t>(slot)]->handle(); }
    // Makes sure a write transaction is open. Throws Error with the reason
    // once a sync or copy of the log has failed (see kSyncMs): from then on
    // nothing said to be written can be trusted to reach the disk.
    void begin();
    // Commits the open transaction (if any).
    void commit();
    void rollback();
    // Commits and checkpoints: syncs the log to the disk and copies it into
    // the file as far as no reader still uses it. Throws Error when that
    // fails, and when a sync or copy of the store's thread failed before.
    void checkpoint();
    bool readOnly() const { return readOnly_; }

    // The store open for writing at an absolute path, if any.
    static std::shared_ptr<RawDb> findWriter(const std::string& absPath);
    static void addWriter(const std::string& absPath, const std::shared_ptr<RawDb>& db);

private:
    static int onCommit(void* self, sqlite3*, const char*, int frames);
    void checkpointLoop();
    // One round of the store's thread: copies (and syncs) the log, or syncs
    // it alone; readies the log to start over once it has grown.
    void checkpointInBackground();
    // The copy of the rest of the log while the writer waits, and the wait
    // for the readers; false when readers kept it back.
    bool readyRestart();
    void letRestartGoFirst();
    // The reason of the first failed sync or copy, empty while none failed.
    std::string failure() const;
    void noteFailure(sqlite3* db, int rc);
    void stopCheckpointer();
    // Builds the new file beside its name and moves it there whole.
    void createWhole(const InitialRows& initial);
    // Throws when the path no longer names the file this store opened.
    void checkStillThere() const;
    std::recursive_mutex mu_;
    // The checkpoints of the store's thread (on a connection of its own).
    std::thread checkpointer_;
    sqlite3* checkpointDb_ = nullptr;
    std::mutex checkpointLock_;  // one checkpoint at a time
    mutable std::mutex signalLock_;
    std::condition_variable signal_;
    bool checkpointWanted_ = false, stopping_ = false;
    // A restart of the log that readers kept back, tried again then.
    bool restartWanted_ = false;
    std::chrono::steady_clock::time_point restartDue_;
    // A restart asked of the writer (it lets it go first at the start of
    // its next transaction), and the writer waiting for it.
    bool restartAsked_ = false, writerWaits_ = false;
    std::condition_variable restartSignal_;
    // Commits since the last sync of the log, and when the first of them
    // is to be synced at the latest.
    bool unsynced_ = false;
    std::chrono::steady_clock::time_point syncDue_;
    // The log's frames at the latest commit and at the last checkpoint
    // asked for, and the frames of kCheckpointBytes and kRestartLeftBytes.
    int logFrames_ = 0, framesAtCheckpoint_ = 0, checkpointFrames_ = 0, paceFrames_ = 0, restartLeftFrames_ = 0;
    // The frames of the log copied so far.
    int copiedFrames_ = 0;
    std::string failure_;
    std::unique_ptr<WriterLock> writerLock_;  // released after the connection closes
    std::pair<uint64_t, uint64_t> fileId_{};  // device and inode of the file written
    sqlite3* db_ = nullptr;
    std::string path_;
    bool readOnly_ = false;
    bool inTxn_ = false;
    std::vector<std::unique_ptr<Stmt>> cache_;
    sqlite3_stmt* txn_[kTxnCount] = {};
};

// One read transaction over the statements of a call, when no transaction
// is open on the store: each statement alone would take and drop the file's
// read lock and look at the file again, and all of them see one state of
// the file. Within an open transaction (a writer's) it does nothing. Made
// while the store is held.
class ReadSnapshot {
public:
    explicit ReadSnapshot(RawDb& db) : db_(db) {
        if (sqlite3_get_autocommit(db.handle()) != 0) {
            db.run(RawDb::kBeginRead);
            began_ = true;
        }
    }
    ~ReadSnapshot() {
        if (!began_) return;
        try {
            db_.run(RawDb::kCommit);
        } catch (...) {
            // Ending a transaction that only read cannot lose anything.
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    RawDb& db_;
    bool began_ = false;
};

[[noreturn]] void fail(sqlite3* db, const char* what);

// The columns of a scan index row, in the order readScanIndexRow takes them
// (first in a statement's result).
#define HOSTFILE_SCAN_INDEX_COLUMNS                                                            \
    "data_offset, trailer_offset, scan_type_index, scan_number, packet_type, num_packets, " \
    "start_time, tic, base_peak_intensity, base_peak_mass, low_mass, high_mass"
inline void readScanIndexRow(const Stmt& s, _fi_scan_index* out) {
    *out = _fi_scan_index{};
    out->m_ulDataOffset = static_cast<uint32_t>(s.i64(0));
    out->m_nlTrailerOffset = s.i32(1);
    out->m_nlScanTypeIndex = s.i32(2);
    out->m_nScanNumber = s.i32(3);
    out->m_nPacketType = s.i32(4);
    out->m_nNumberPackets = s.i32(5);
    out->m_dStartTime = s.dbl(6);
    out->m_dTIC = s.dbl(7);
    out->m_dBasePeakIntensity = s.dbl(8);
    out->m_dBasePeakMass = s.dbl(9);
    out->m_dLowMass = s.dbl(10);
    out->m_dHighMass = s.dbl(11);
}

}  // namespace hostfile
