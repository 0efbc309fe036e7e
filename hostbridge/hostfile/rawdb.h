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
// copies the log into the file (SQLite syncs the log before a copy, and the
// file after one that reaches the log's end, before the log may start
// over), once the log has grown by kCheckpointBytes since the last copy and
// at the latest kSyncMs after a commit that no sync has taken yet; when
// readers hold states of the file that keep back the copy (or another
// program's checkpoint runs), it syncs the log alone. So while scans come,
// the log is on the disk about once a second: a power failure takes at most
// the scans of the last second or so (and never damages the file). Every
// save and the end of every writer do the same before they answer (see
// hostfile.h rule 3), so what they committed is on the disk then, whoever
// reads the file; so is the last commit before the store closes. A scan's
// write copies nothing and syncs nothing itself, but where SQLite does:
// the log's header, once, at the write that starts the log over.
//
// SQLite starts the log over from its beginning at a writer's transaction
// that begins when everything in the log has been copied and no reader
// still reads it. A writer that writes without pause never leaves the log
// all copied, so once the log has grown by kCheckpointBytes the thread
// copies on without pause until at most kRestartLeftBytes are left behind
// the latest commit (twice that when readers still read some of it). It
// then syncs what the copies wrote to the file, asks the writer to wait at
// the start of its transactions, at most kRestartPauseMs each time, and
// copies the rest, each last transaction from the start of such a wait:
// once all is copied while the writer waits, it waits within that pause
// for readers that still read the log (with SQLite's write lock, when
// nothing is left to copy), and the writer's next transaction starts the
// log over. The thread asks so for at most kRestartAskMs, for at most
// kRestartWaitMs while readers hold the copy back, and again after
// kRestartRetryMs when readers or the writer left it no complete copy. A
// save ends the asking at once (the store is held: nothing is committed
// meanwhile). A writer faster than the disk takes the copies (about 2
// bytes for each byte it commits), or than readers that hold them back
// let them go, is slowed from kPaceBeforeLimitBytes before the log's limit
// on: each transaction waits, at most kRestartPauseMs, until the copy is
// within kRestartLeftBytes of its latest commit. Nothing that holds
// SQLite's write lock copies anything while the writer waits for it: no
// transaction waits longer than about kRestartPauseMs for the log, twice
// that when the thread is held up between its check of the pause and its
// restart (the writer then waits, at most kRestartPauseMs more, for the
// restart under way to end), beside SQLite's sync of the log's header as
// it starts over.
//
// So the log stays within about kLogLimitBytes while readers read briefly
// and the disk takes the copy of one transaction with its two syncs within
// kRestartPauseMs, or the writer leaves a pause between its scans now and
// then (the file keeps that size from then on, ready for the next pass);
// a run needs that much free space beyond its file. A writer that writes
// without pause on a slower (or busier) disk, and readers that without
// pause hold states of the file longer than kRestartWaitMs (large scans
// read back to back on a busy machine), keep the log from starting over:
// it then grows, with the writer slowed, until they pause.
inline constexpr long long kCheckpointBytes = 8ll << 20;
inline constexpr long long kLogLimitBytes = 2 * kCheckpointBytes;
inline constexpr int kSyncMs = 1000;
inline constexpr long long kRestartLeftBytes = 2ll << 20;
inline constexpr int kRestartWaitMs = 12;
inline constexpr int kRestartRetryMs = 50;
// How long the thread asks the writer to wait for the restart, and the
// writer at most for it each time.
inline constexpr int kRestartAskMs = 1000;
inline constexpr int kRestartPauseMs = 20;
// A writer faster than the copies is slowed from this much before the
// log's limit on, so that what it writes while the copy catches up stays
// within the limit.
inline constexpr long long kPaceBeforeLimitBytes = 4ll << 20;

// The end of a store open for writing. Its last copy of the log (at the
// end of its last writer, or its final save) takes what no reader still
// reads; a reader of another process (or of this one) that holds a state
// of the file from before keeps the rest in the log: the file alone then
// holds only the scans copied before that state, and says it is being
// acquired. SQLite copies the rest when the last connection to the file
// closes, and only when that connection may write the file; a reader may
// keep its connection open once it has let go of its state, or may read
// the file for reading only. So the store's connection outlives the store
// in that case: a thread of the process copies the log again every
// kCompleteRetryMs, holding no lock of SQLite in between (a copy that
// takes nothing costs a look at the log's index), until everything is in
// the file, synced, and then closes it. The file is then complete by
// itself once its readers have let go of the states before its end,
// whether they keep it open or not. The claim on the file goes with the
// store: another writer may take the file meanwhile (its own end does the
// same), and a file removed or replaced under its name is let go at once.
// A process that ends before the readers let go leaves the rest in the
// log beside the file, where every scan stays and every reader finds it:
// the close of the last connection to the file copies it then, when that
// connection may write the file (the library's readers may).
inline constexpr int kCompleteRetryMs = 100;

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
    // Commits and checkpoints: copies the log into the file as far as no
    // reader still uses it, and syncs the log itself when that is not all:
    // everything committed is on the disk when it returns. Throws Error
    // when that fails, and when a sync or copy of the store's thread failed
    // before. Made while the store is held.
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
    // for the readers; false when readers or the writer kept it back.
    bool readyRestart();
    void letRestartGoFirst();
    // Syncs the log (or the file) through SQLite's own file of it on the
    // connection db; false, with the failure noted, when that failed.
    bool syncLog(sqlite3* db, bool file);
    // The reason of the first failed sync or copy, empty while none failed.
    std::string failure() const;
    void noteFailure(sqlite3* db, int rc);
    void stopCheckpointer();
    // Builds the new file beside its name and moves it there whole.
    void createWhole(const InitialRows& initial);
    // Throws when the path no longer names the file this store opened.
    void checkStillThere() const;
    // At the store's end: the log copied as far as readers let it; false
    // while some of it is left (the file alone is not complete).
    bool completeAlone();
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
    // its transactions), the writer waiting for it (until parkedUntil_), a
    // save waiting for the thread's checkpoint (the store is held: nothing
    // is committed meanwhile), and the thread's wait for readers with
    // SQLite's write lock, which the writer lets end.
    bool restartAsked_ = false, writerWaits_ = false, saverWaits_ = false, restartLocking_ = false;
    std::chrono::steady_clock::time_point parkedUntil_;
    std::condition_variable restartSignal_;
    // The passes of the log so far (it started over that often), and the
    // writer's waits for a restart so far.
    unsigned passes_ = 0, parks_ = 0;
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
