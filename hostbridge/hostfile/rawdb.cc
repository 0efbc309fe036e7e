#include "hostbridge/hostfile/rawdb.h"
#include "hostbridge/hostfile/rawclaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"

namespace hostfile {

namespace {

// Pages of new files: small, because every commit writes each page it
// touched whole to the log, and a scan's commit touches a few partly filled
// pages (of its packets, its index and its status-log record) beside the
// pages its data fills: with small pages a small scan costs a few times its
// bytes, not a hundred. Files made with other page sizes keep theirs.
constexpr int kPageSize = 4096;
// Reads map the file (up to this much of it) instead of reading it a page
// at a time: a large scan's chain of small pages is copied from memory.
constexpr long long kMapBytes = 1ll << 30;

const char* const kSchema = R"sql(
CREATE TABLE file_header(
  id INTEGER PRIMARY KEY CHECK (id = 1), creator TEXT NOT NULL, version INTEGER NOT NULL,
  created INTEGER NOT NULL, in_acquisition INTEGER NOT NULL, in_acquisition2 INTEGER NOT NULL);
CREATE TABLE seq_row(
  id INTEGER PRIMARY KEY CHECK (id = 1), row_number INTEGER, sample_type INTEGER,
  injection_volume REAL, sample_weight REAL, sample_volume REAL, istd_amount REAL, dilution_factor REAL,
  level TEXT, sample_name TEXT, sample_id TEXT, comment TEXT,
  user_text0 TEXT, user_text1 TEXT, user_text2 TEXT, user_text3 TEXT, user_text4 TEXT,
  inst_method TEXT, proc_method TEXT, raw_file_name TEXT, data_path TEXT, vial TEXT, cal_file TEXT);
CREATE TABLE user_label(idx INTEGER PRIMARY KEY, text TEXT NOT NULL);
CREATE TABLE controller(
  id INTEGER PRIMARY KEY, device_type INTEGER NOT NULL, device_index INTEGER NOT NULL,
  random_order INTEGER NOT NULL DEFAULT 0, UNIQUE (device_type, device_index));
CREATE TABLE run_header(
  controller INTEGER PRIMARY KEY REFERENCES controller(id),
  first_spectrum INTEGER, last_spectrum INTEGER, num_spectra INTEGER,
  num_status_log INTEGER, num_error_log INTEGER, num_trailer INTEGER, num_tune INTEGER,
  max_integrated_intensity REAL, low_mass REAL, high_mass REAL, start_time REAL, end_time REAL,
  max_intensity INTEGER, instrument_id INTEGER, inlet_id INTEGER, error_flag INTEGER,
  sample_volume REAL, sample_weight REAL, vial_number INTEGER, injection_volume REAL, flags BLOB,
  acq_file_name TEXT, inst_desc TEXT, acq_date TEXT, operator TEXT, comment1 TEXT, comment2 TEXT,
  sample_amount_units TEXT, injection_amount_units TEXT, sample_volume_units TEXT,
  mass_resolution REAL, expected_run_time REAL);
CREATE TABLE inst_id(
  controller INTEGER PRIMARY KEY REFERENCES controller(id), record_field INTEGER,
  name TEXT, model TEXT, serial_number TEXT, software_rev TEXT, hardware_rev TEXT, flags TEXT);
CREATE TABLE channel_label(controller INTEGER, idx INTEGER, text TEXT, PRIMARY KEY (controller, idx));
CREATE TABLE data_header(
  controller INTEGER, kind INTEGER, idx INTEGER, label TEXT, data_type INTEGER, size INTEGER,
  precision INTEGER, scientific INTEGER, PRIMARY KEY (controller, kind, idx));
-- The records are keyed by their primary key alone, so that a record's
-- commit touches one b-tree for it, and the status log's index by time,
-- which finds a scan's record (files made before keep a row id and a second
-- b-tree for the key; the statements are the same for both).
CREATE TABLE status_log(controller INTEGER, seq INTEGER, time REAL, record BLOB, PRIMARY KEY (controller, seq))
  WITHOUT ROWID;
CREATE INDEX status_log_time ON status_log(controller, time);
CREATE TABLE tune_data(controller INTEGER, seq INTEGER, record BLOB, PRIMARY KEY (controller, seq)) WITHOUT ROWID;
CREATE TABLE trailer(controller INTEGER, seq INTEGER, record BLOB, PRIMARY KEY (controller, seq)) WITHOUT ROWID;
CREATE TABLE error_log(controller INTEGER, seq INTEGER, time REAL, text TEXT, PRIMARY KEY (controller, seq))
  WITHOUT ROWID;
CREATE TABLE scan_event(controller INTEGER, position INTEGER, key INTEGER, event BLOB,
  PRIMARY KEY (controller, position));
-- Keyed by its primary key alone and without an index by time, so that a
-- scan's commit touches one b-tree for it (files made before keep a row id,
-- a second b-tree and the time index; the statements are the same for
-- both).
CREATE TABLE scan_index(
  controller INTEGER, scan_number INTEGER, data_offset INTEGER, trailer_offset INTEGER,
  scan_type_index INTEGER, packet_type INTEGER, num_packets INTEGER, start_time REAL, tic REAL,
  base_peak_intensity REAL, base_peak_mass REAL, low_mass REAL, high_mass REAL, packet_ids BLOB,
  PRIMARY KEY (controller, scan_number)) WITHOUT ROWID;
CREATE TABLE scan_packet(id INTEGER PRIMARY KEY, controller INTEGER, packet_type INTEGER, data BLOB);
CREATE TABLE inst_method(idx INTEGER PRIMARY KEY, name TEXT, description TEXT, data BLOB);
)sql";

std::mutex gWritersLock;
std::map<std::string, std::weak_ptr<RawDb>>& writers() {
    static std::map<std::string, std::weak_ptr<RawDb>> m;
    return m;
}

// ------------------------------------------------------------ writer lock
//
// A raw file being written is claimed across processes by an
// open-file-description write lock on byte 1 of a hidden lock file beside it
// (".<name>.rawlock"). Byte 0 guards taking and dropping the claim, so that
// the last writer removes the lock file without racing a new claim. Such
// locks conflict between two opens of one process as between processes and
// vanish with a process that dies. The lock file is never the raw file
// itself: closing another descriptor of a database file would drop the
// store's own locks on it.

constexpr off_t kGuardByte = kRawClaimGuardByte, kWritingByte = kRawClaimByte;

bool setLock(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

std::string lockPathOf(const std::string& path) {
    std::filesystem::path p(AbsolutePath(path));
    std::string dir = p.parent_path().string();
    if (char* real = ::realpath(dir.c_str(), nullptr)) {
        dir = real;
        std::free(real);
    }
    return RawClaimPath(dir, p.filename().string());
}

// The system's error number of the connection's last failure when the file
// system failed (a full disk is ENOSPC: SQLite says "full" for nothing
// else), 0 otherwise: such a failure is told as the system tells it ("No
// space left on device"), not by SQLite's kind of error.
int systemError(sqlite3* db) {
    const int kind = sqlite3_extended_errcode(db) & 0xFF;
    if (kind == SQLITE_FULL) return ENOSPC;
    const int sys = sqlite3_system_errno(db);
    return kind == SQLITE_IOERR && sys > 0 ? sys : 0;
}

// The system's error number of a failed open of the file at path by SQLite
// on db, 0 when the file system did not refuse it (or db is null: no
// memory for the connection). SQLite tries a file it could not open for
// writing again for reading, and keeps the error number of that second
// try: for a file still to be made that is ENOENT whatever refused the
// creation (no space, a failing disk, a folder not to be written), so the
// creation is tried once more to learn it (a file so made is removed).
int openSystemError(sqlite3* db, const std::string& path, bool creates) {
    if (!db) return 0;
    const int sys = sqlite3_system_errno(db);
    if (!creates || (sys != 0 && sys != ENOENT)) return sys;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return 0;
    }
    return errno == EEXIST ? 0 : errno;
}

// Removes the lock file at lockPath when no store holds its claim (its
// writer was killed, or none came), and first what the claim kept
// (alsoRemove): under the guard, so that no claim is being taken
// meanwhile; a claim that opened the file before it went finds it no longer
// named and takes a new one. A lock file in use, or one whose guard is held
// this moment, stays, and so does what it keeps. make: the lock file is
// made for the look when it is not there.
void removeUnclaimed(const std::string& lockPath, bool make,
                     const std::function<void()>& alsoRemove = {}) {
    const int fd =
        ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (make ? O_CREAT : 0), 0666);
    if (fd < 0) return;
    if (setLock(fd, F_WRLCK, kGuardByte, false)) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kWritingByte;
        fl.l_len = 1;
        if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK &&
            zx::stillNamed(fd, lockPath)) {
            if (alsoRemove) alsoRemove();
            ::unlink(lockPath.c_str());
        }
    }
    ::close(fd);  // drops the guard
}

// The lock file a killed writer left (see removeUnclaimed).
void removeStaleLock(const std::string& lockPath) { removeUnclaimed(lockPath, false); }

constexpr std::string_view kCreating = ".creating";

// The building file of a new raw file at path (see RawDb::createWhole).
std::string buildingPathOf(const std::string& path) {
    const std::filesystem::path p(path);
    return (p.parent_path().empty() ? std::string(".") : p.parent_path().string()) + "/." +
           p.filename().string() + std::string(kCreating);
}

// A building file and the journal or log SQLite keeps beside it.
void removeBuilding(const std::string& building) {
    RemoveRawFile(building);
    ::unlink((building + "-journal").c_str());
}

// What a creation of <folder>/<name> killed before its rename left: its
// building file and its journal. A creation holds the claim on its raw
// file from before its building file is made until the file is renamed or
// removed, so a killed one leaves its lock file beside them with nobody
// holding the claim: they are removed under the guard of that lock file
// (see removeUnclaimed), and the lock file after them. A file of that
// hidden name without a lock file beside it is none of a store's (a user's
// own): it stays. A claim held, or a guard held this moment, leaves them.
void removeOrphanedBuilding(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    removeUnclaimed(lockPathOf(path), false, [&] { removeBuilding(buildingPathOf(path)); });
}

// What killed writers left in a folder: stale lock files (see
// removeStaleLock), hidden files named ".<name>.rawlock", and the building
// files of creations killed before their rename (removeOrphanedBuilding),
// ".<name>.creating" with their journals and logs.
void removeLeftovers(const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> locks, building;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() < 2 || name[0] != '.') continue;
        if (name.ends_with(kRawClaimSuffix)) {
            if (name.size() > kRawClaimSuffix.size() + 1) locks.push_back(it->path().string());
            continue;
        }
        for (std::string_view suffix : {"-journal", "-wal", "-shm"})
            if (name.ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
                break;
            }
        if (name.size() > kCreating.size() + 1 && name.ends_with(kCreating))
            building.push_back(name.substr(1, name.size() - 1 - kCreating.size()));
    }
    std::sort(building.begin(), building.end());
    building.erase(std::unique(building.begin(), building.end()), building.end());
    for (const std::string& name : building) removeOrphanedBuilding(folder, name);
    for (const std::string& lock : locks) removeStaleLock(lock);
}

}  // namespace

// The claim on a raw file being written (see above).
class WriterLock {
public:
    // Claims the file at path; null when another open holds the claim.
    // Throws Error when the lock file cannot be made.
    static std::unique_ptr<WriterLock> claim(const std::string& path) {
        std::string lockPath = lockPathOf(path);
        for (int attempt = 0;; ++attempt) {
            int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0) throw Error("cannot lock " + path + ": " + std::strerror(errno));
            // The guard is held only for a few calls by anyone, so waiting
            // for it is short.
            if (!setLock(fd, F_WRLCK, kGuardByte, true)) {
                ::close(fd);
                throw Error("cannot lock " + path + ": " + std::strerror(errno));
            }
            if (!zx::stillNamed(fd, lockPath)) {  // its last user removed it meanwhile
                ::close(fd);
                if (attempt > 100) throw Error("cannot lock " + path);
                continue;
            }
            bool claimed = setLock(fd, F_WRLCK, kWritingByte, false);
            setLock(fd, F_UNLCK, kGuardByte, false);
            if (!claimed) {
                ::close(fd);
                return nullptr;
            }
            return std::unique_ptr<WriterLock>(new WriterLock(fd, std::move(lockPath)));
        }
    }

    ~WriterLock() {
        // Removes the lock file under the guard: nobody else can hold the
        // claim meanwhile, and a later claim opens a new file.
        if (setLock(fd_, F_WRLCK, kGuardByte, true) && zx::stillNamed(fd_, lockPath_)) ::unlink(lockPath_.c_str());
        ::close(fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    WriterLock(int fd, std::string lockPath) : fd_(fd), lockPath_(std::move(lockPath)) {}
    int fd_;
    std::string lockPath_;
};

namespace {

// Whether path still names the file of that device and inode.
bool stillNames(const std::string& path, const std::pair<uint64_t, uint64_t>& id) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == id.first &&
           static_cast<uint64_t>(st.st_ino) == id.second;
}

// Copies the log on db into the file as far as readers let it, waiting for
// no lock: true once everything is in the file (synced), and when the copy
// failed (what is left stays in the log beside the file); false while
// readers, or another program's copy, keep some of it back.
bool copyLogAsReadersLet(sqlite3* db) {
    int logFrames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    return rc == SQLITE_OK ? copied >= logFrames : rc != SQLITE_BUSY && rc != SQLITE_LOCKED;
}

// The connections of ended stores whose files are not yet complete by
// themselves (see kCompleteRetryMs), and the thread that completes them.
// It runs while any is left, and ends with the last. Never destroyed: a
// store may end while the process ends.
class Completions {
public:
    static Completions& instance() {
        static Completions* const c = new Completions;
        return *c;
    }

    // Takes the connection db of the ended store of the file at path
    // (device and inode id), with every statement finalised.
    void add(sqlite3* db, std::string path, std::pair<uint64_t, uint64_t> id) {
        std::lock_guard<std::mutex> g(lock_);
        left_.push_back(Left{db, std::move(path), id});
        if (running_) return;
        if (thread_.joinable()) thread_.join();  // it ended with its last file
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }

    bool running() {
        std::lock_guard<std::mutex> g(lock_);
        if (!running_ && thread_.joinable()) thread_.join();
        return running_;
    }

private:
    struct Left {
        sqlite3* db;
        std::string path;
        std::pair<uint64_t, uint64_t> id;
    };

    // Whether the file is complete by itself (the log copied as far as
    // readers let it), or no longer the file of its name (removed or
    // replaced): its connection may close then.
    static bool done(const Left& f) { return !stillNames(f.path, f.id) || copyLogAsReadersLet(f.db); }

    void loop() {
        std::unique_lock<std::mutex> g(lock_);
        while (!left_.empty()) {
            std::vector<Left> files = std::move(left_);
            left_.clear();
            g.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kCompleteRetryMs));
            std::vector<Left> still;
            for (Left& f : files) {
                if (done(f))
                    sqlite3_close_v2(f.db);  // the last connection to the file removes the log
                else
                    still.push_back(std::move(f));
            }
            g.lock();
            left_.insert(left_.end(), std::make_move_iterator(still.begin()),
                         std::make_move_iterator(still.end()));
        }
        running_ = false;
    }

    std::mutex lock_;
    std::vector<Left> left_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace

bool CompletingRawFiles() { return Completions::instance().running(); }

void fail(sqlite3* db, const char* what) {
    if (!db) throw Error(std::string(what) + ": out of memory");
    if (const int sys = systemError(db)) throw Error(std::strerror(sys));
    throw Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK)
        fail(db, "prepare");
}
Stmt::~Stmt() { sqlite3_finalize(st_); }

Stmt& Stmt::bind(int i, int64_t v) {
    if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) fail(db_, "bind");
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    if (sqlite3_bind_double(st_, i, v) != SQLITE_OK) fail(db_, "bind");
    return *this;
}
Stmt& Stmt::bind(int i, const std::string& v) {
    if (sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}
Stmt& Stmt::bindBlob(int i, const void* data, size_t size) {
    static const uint8_t empty = 0;
    if (sqlite3_bind_blob64(st_, i, data ? data : &empty, size, SQLITE_STATIC) != SQLITE_OK) fail(db_, "bind");
    return *this;
}
bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(st_);
    fail(db_, "step");
}
void Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}
std::string Stmt::text(int col) const {
    const unsigned char* t = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
}
std::vector<uint8_t> Stmt::blob(int col) const {
    const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    if (!p || n <= 0) return {};
    if (static_cast<uint64_t>(n) > kMaxBlob) throw Error("stored value too large");
    return std::vector<uint8_t>(p, p + n);
}

void Stmt::blobInto(int col, std::vector<uint8_t>* out) const {
    const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    if (!p || n <= 0) {
        out->clear();
        return;
    }
    if (static_cast<uint64_t>(n) > kMaxBlob) throw Error("stored value too large");
    out->assign(p, p + n);
}

RawDb::RawDb(const std::string& path, bool create, bool readOnly, const InitialRows& initial)
    : path_(path), readOnly_(readOnly) {
    // A file that any store, of this process or another, has open for
    // writing is neither written by a second one nor replaced.
    // A lock that a killed writer left goes when its file is opened again,
    // and every such lock of the folder when a file in it is written; so
    // does what a creation killed before its rename left there.
    const std::string lockPath = lockPathOf(path);
    if (!readOnly) {
        writerLock_ = WriterLock::claim(path);
        if (!writerLock_) throw Error("the raw file is being written by another program: " + path);
        removeLeftovers(std::filesystem::path(lockPath).parent_path().string());
    } else {
        removeStaleLock(lockPath);
    }
    if (create) {
        RemoveRawFile(path);
        createWhole(initial);
    }
    // A reader opens for reading and writing too when it may, so that it can
    // recover the log of a writer that was killed; it never writes.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK && readOnly) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
        // The system's reason, as a failed write says it (alone for the
        // file just made: its creation failed).
        const int sys = openSystemError(db_, path, false);
        std::string msg = sys ? std::strerror(sys) : db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (create) RemoveRawFile(path);
        throw Error(create && sys ? msg : "cannot open " + path + ": " + msg);
    }
    try {
        if (!readOnly) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) throw Error("cannot open " + path);
            fileId_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        }
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_extended_result_codes(db_, 1);
        exec(zx::cformat("PRAGMA mmap_size=%lld", kMapBytes).c_str());
        // A file that is not one of ours fails here.
        Stmt check(db_, "SELECT version FROM file_header WHERE id = 1");
        if (!check.step()) throw Error("not a raw file: " + path);
        if (!readOnly) {
            exec("PRAGMA journal_mode=WAL");
            // Rule 3: a commit reaches the operating system at once and the
            // disk when the store's thread next syncs the log (kSyncMs),
            // always before the log is copied into the file; so the file
            // survives a power failure whole.
            exec("PRAGMA synchronous=NORMAL");
            // The page cache keeps its default size: the pages that every
            // scan's commit touches are the most recently used and stay,
            // while a larger cache only costs fresh memory to fill.
            // The log file keeps its size up to its limit when it starts
            // over, so that the next pass writes into room the file system
            // has already given it.
            exec(zx::cformat("PRAGMA journal_size_limit=%lld", kLogLimitBytes).c_str());
            Stmt ps(db_, "PRAGMA page_size");
            const int64_t pageSize = std::max<int64_t>(ps.step() ? ps.i64(0) : 0, 512);
            checkpointFrames_ = static_cast<int>(kCheckpointBytes / pageSize);
            paceFrames_ = static_cast<int>((kLogLimitBytes - kPaceBeforeLimitBytes) / pageSize);
            restartLeftFrames_ = static_cast<int>(std::max<int64_t>(kRestartLeftBytes / pageSize, 1));
            // The store's thread and its connection, made here so that a
            // store that could not keep its log on the disk is not opened.
            // The log hook of each commit only tells the thread that the log
            // grew (and replaces SQLite's own checkpoints at commits).
            if (sqlite3_open_v2(path.c_str(), &checkpointDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                nullptr) != SQLITE_OK) {
                if (const int sys = openSystemError(checkpointDb_, path, false))
                    throw Error("cannot open " + path + ": " + std::strerror(sys));
                fail(checkpointDb_, ("cannot open " + path).c_str());
            }
            sqlite3_extended_result_codes(checkpointDb_, 1);
            sqlite3_wal_autocheckpoint(checkpointDb_, 0);
            for (const char* sql : {"PRAGMA synchronous=NORMAL", "SELECT count(*) FROM file_header"})
                if (sqlite3_exec(checkpointDb_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                    fail(checkpointDb_, ("cannot open " + path).c_str());
            sqlite3_wal_hook(db_, &RawDb::onCommit, this);
            checkpointer_ = std::thread([this] { checkpointLoop(); });
        }
    } catch (...) {
        stopCheckpointer();
        cache_.clear();
        for (sqlite3_stmt*& st : txn_) sqlite3_finalize(std::exchange(st, nullptr));
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (create) RemoveRawFile(path);
        throw;
    }
}

RawDb::~RawDb() {
    stopCheckpointer();
    // What no commit point took is dropped (rule 3).
    rollback();
    cache_.clear();
    for (sqlite3_stmt*& st : txn_) sqlite3_finalize(std::exchange(st, nullptr));
    if (!readOnly_ && db_ && !completeAlone()) {
        // Completed once its readers let go (kCompleteRetryMs).
        sqlite3_wal_hook(db_, nullptr, nullptr);
        Completions::instance().add(std::exchange(db_, nullptr), path_, fileId_);
        return;
    }
    sqlite3_close_v2(db_);
}

bool RawDb::completeAlone() {
    // A store whose log could not be kept on the disk, or whose file went,
    // has nothing more to complete.
    return !failure().empty() || !stillNames(path_, fileId_) || copyLogAsReadersLet(db_);
}

// Rule 1: a new file is never seen half made. Its tables and first rows are
// written in one transaction into a file of its own beside the name (a
// hidden name that the claim on the raw file keeps to this store), synced,
// and then renamed to the name, so that the name holds either no file or
// one that opens. A file of that hidden name is what a creation killed
// before its rename left: it is removed first (and with every other one of
// the folder whose claim nobody holds, as the store opens).
void RawDb::createWhole(const InitialRows& initial) {
    const std::filesystem::path p(path_);
    const std::string building = buildingPathOf(path_);
    removeBuilding(building);
    auto closeAndRemove = [&] {
        for (sqlite3_stmt*& st : txn_) sqlite3_finalize(std::exchange(st, nullptr));
        cache_.clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        inTxn_ = false;
        RemoveRawFile(building);
    };
    if (sqlite3_open_v2(building.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // The system's reason alone, as a failed write says it.
        const int sys = openSystemError(db_, building, true);
        const std::string msg = sys    ? std::strerror(sys)
                                : db_ ? "cannot create " + path_ + ": " + sqlite3_errmsg(db_)
                                      : "cannot create " + path_ + ": out of memory";
        closeAndRemove();
        throw Error(msg);
    }
    try {
        sqlite3_extended_result_codes(db_, 1);
        exec(zx::cformat("PRAGMA page_size=%d", kPageSize).c_str());
        // Rollback journal while it is built, synced at its commit: the file
        // is whole on the disk before it gets its name. The log mode is set
        // last, so that it is kept in the file and no log is left beside it.
        exec("PRAGMA synchronous=FULL");
        exec("BEGIN");
        inTxn_ = true;
        exec(kSchema);
        if (initial) initial(*this);
        exec("COMMIT");
        inTxn_ = false;
        exec("PRAGMA journal_mode=WAL");
    } catch (...) {
        closeAndRemove();
        throw;
    }
    cache_.clear();
    for (sqlite3_stmt*& st : txn_) sqlite3_finalize(std::exchange(st, nullptr));
    const bool closed = sqlite3_close(db_) == SQLITE_OK;
    db_ = nullptr;
    if (!closed || ::rename(building.c_str(), path_.c_str()) != 0) {
        const std::string why = closed ? std::strerror(errno) : "the new file could not be closed";
        RemoveRawFile(building);
        throw Error("cannot create " + path_ + ": " + why);
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void RawDb::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        if (const int sys = systemError(db_)) throw Error(std::strerror(sys));
        throw Error(msg);
    }
}

void RawDb::run(Txn which) {
    static const char* const kSql[kTxnCount] = {"BEGIN IMMEDIATE", "COMMIT", "SAVEPOINT scan_index",
                                                "RELEASE scan_index", "BEGIN"};
    sqlite3_stmt*& st = txn_[which];
    if (!st && sqlite3_prepare_v2(db_, kSql[which], -1, &st, nullptr) != SQLITE_OK) fail(db_, kSql[which]);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) fail(db_, kSql[which]);
}

Stmt& RawDb::cached(int slot, std::string_view sql) {
    if (slot >= static_cast<int>(cache_.size())) cache_.resize(static_cast<size_t>(slot) + 1);
    auto& s = cache_[static_cast<size_t>(slot)];
    if (!s) s = std::make_unique<Stmt>(db_, sql);
    else if (std::string_view(sqlite3_sql(s->handle())) != sql)
        throw Error("statement slot " + std::to_string(slot) + " is used for two statements");
    s->reset();
    return *s;
}

void RawDb::checkStillThere() const {
    if (!stillNames(path_, fileId_))
        throw Error("the raw file was removed or replaced while it was written: " + path_);
}

void RawDb::begin() {
    if (readOnly_) throw Error("file opened for reading");
    // A writer whose file went away learns it at its next write, instead of
    // writing on into a file nobody can open.
    checkStillThere();
    if (const std::string why = failure(); !why.empty()) throw Error(why);
    if (inTxn_) return;
    letRestartGoFirst();
    run(kBegin);
    inTxn_ = true;
}

// A restart of the log that the store's thread readies goes first: the
// writer waits for it between its transactions, at most kRestartPauseMs,
// then for the thread's restart under way (its wait for readers ends by
// the pause's end, but a thread held up before it began may run past it),
// at most kRestartPauseMs more; it holds no lock of SQLite meanwhile. A writer that writes faster than the copies of
// its log go waits as long at most for them to catch up, from
// kPaceBeforeLimitBytes before the log's limit on: so the log keeps its
// bound and no scan waits for more than a moment.
void RawDb::letRestartGoFirst() {
    std::unique_lock<std::mutex> g(signalLock_);
    if (restartAsked_) {
        writerWaits_ = true;
        ++parks_;
        parkedUntil_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestartPauseMs);
        restartSignal_.notify_all();
        restartSignal_.wait_until(g, parkedUntil_, [this] { return !restartAsked_ || stopping_; });
        restartSignal_.wait_for(g, std::chrono::milliseconds(kRestartPauseMs),
                                [this] { return !restartLocking_; });
        writerWaits_ = false;
    } else if (logFrames_ >= paceFrames_) {
        restartSignal_.wait_for(g, std::chrono::milliseconds(kRestartPauseMs), [this] {
            return restartAsked_ || stopping_ || logFrames_ - copiedFrames_ <= restartLeftFrames_;
        });
    }
}

void RawDb::commit() {
    if (!inTxn_) return;
    run(kCommit);
    inTxn_ = false;
}

void RawDb::checkpoint() {
    commit();
    // A restart that the store's thread readies ends at once: this store is
    // held, so nothing is committed meanwhile, and what the thread copies
    // need not be copied here. A checkpoint of the thread running meanwhile
    // is waited for (one checkpoint at a time).
    {
        std::lock_guard<std::mutex> s(signalLock_);
        saverWaits_ = true;
    }
    restartSignal_.notify_all();
    std::lock_guard<std::mutex> g(checkpointLock_);
    {
        std::lock_guard<std::mutex> s(signalLock_);
        saverWaits_ = false;
    }
    if (const std::string why = failure(); !why.empty()) throw Error(why);
    // Copies the log into the file as far as no reader still uses it; a
    // copy syncs the log first (and the file after). What readers keep back
    // (or another program's checkpoint) is left in the log, which is then
    // synced itself: either way everything committed is on the disk when
    // this returns.
    int logFrames = 0, copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        noteFailure(db_, rc);
        fail(db_, "checkpoint");
    }
    if ((rc != SQLITE_OK || copied < logFrames) && !syncLog(db_, false)) throw Error(failure());
    std::lock_guard<std::mutex> s(signalLock_);
    unsynced_ = false;
    if (rc == SQLITE_OK) copiedFrames_ = copied;
}

std::string RawDb::failure() const {
    std::lock_guard<std::mutex> g(signalLock_);
    return failure_;
}

// A sync or copy of the log that failed: the store is written no more (the
// system may have dropped what it failed to write, and a later sync that
// succeeds would not bring it back). The first reason is kept.
void RawDb::noteFailure(sqlite3* db, int rc) {
    std::string why;
    if (const int sys = systemError(db))
        why = std::strerror(sys);
    else
        why = std::string("the log could not be copied into the file: ") + sqlite3_errstr(rc);
    std::lock_guard<std::mutex> g(signalLock_);
    if (failure_.empty()) failure_ = why;
}

// The log (or the file) synced alone, through SQLite's own file of it on
// the connection db: the log for what readers keep from being copied into
// the file (a copy that takes nothing syncs nothing); the file for what a
// copy that did not reach the log's end wrote to it (SQLite syncs the file
// at a copy that does, after all the copies before).
bool RawDb::syncLog(sqlite3* db, bool file) {
    sqlite3_file* f = nullptr;
    std::string why;
    if (sqlite3_file_control(db, "main",
                             file ? SQLITE_FCNTL_FILE_POINTER : SQLITE_FCNTL_JOURNAL_POINTER,
                             &f) != SQLITE_OK ||
        !f || !f->pMethods) {
        why = file ? "the file could not be synced" : "the log beside the file could not be synced";
    } else {
        errno = 0;
        if (f->pMethods->xSync(f, SQLITE_SYNC_NORMAL) == SQLITE_OK) return true;
        why = std::strerror(errno ? errno : EIO);
    }
    std::lock_guard<std::mutex> g(signalLock_);
    if (failure_.empty()) failure_ = why;
    return false;
}

int RawDb::onCommit(void* self, sqlite3*, const char*, int frames) {
    auto* db = static_cast<RawDb*>(self);
    std::lock_guard<std::mutex> g(db->signalLock_);
    // The log starts over after a complete checkpoint: count from there.
    if (frames < db->framesAtCheckpoint_) db->framesAtCheckpoint_ = 0;
    if (frames < db->logFrames_) {  // a new pass of the log
        db->copiedFrames_ = 0;
        ++db->passes_;
    }
    db->logFrames_ = frames;
    if (!db->unsynced_) {
        db->unsynced_ = true;
        db->syncDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncMs);
        db->signal_.notify_one();
    }
    if (frames - db->framesAtCheckpoint_ >= db->checkpointFrames_ && !db->checkpointWanted_) {
        db->checkpointWanted_ = true;
        db->framesAtCheckpoint_ = frames;
        db->signal_.notify_one();
    }
    // A restart being readied copies what came.
    if (db->restartAsked_) db->restartSignal_.notify_all();
    return SQLITE_OK;
}

void RawDb::checkpointLoop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> g(signalLock_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (stopping_) {
            // The last commits are on the disk before the store closes,
            // whoever reads the file.
            if (unsynced_) {
                unsynced_ = false;
                g.unlock();
                std::lock_guard<std::mutex> c(checkpointLock_);
                if (failure().empty()) syncLog(checkpointDb_, false);
            }
            return;
        }
        if (checkpointWanted_ || (unsynced_ && now >= syncDue_) || (restartWanted_ && now >= restartDue_)) {
            checkpointWanted_ = unsynced_ = restartWanted_ = false;
            g.unlock();
            checkpointInBackground();
            g.lock();
        } else if (unsynced_ || restartWanted_) {
            signal_.wait_until(g, !restartWanted_ ? syncDue_
                                  : !unsynced_    ? restartDue_
                                                  : std::min(syncDue_, restartDue_));
        } else {
            signal_.wait(g);
        }
    }
}

namespace {
// The busy handler of the thread's wait for readers: it waits until a
// deadline, in steps of 0.1 ms.
struct RestartWait {
    std::chrono::steady_clock::time_point until;
    static int handler(void* self, int) {
        if (std::chrono::steady_clock::now() >= static_cast<RestartWait*>(self)->until) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return 1;
    }
};
// The least time left of the writer's pause for the thread's wait for
// readers: with less, the writer goes on without it.
constexpr auto kRestartMargin = std::chrono::milliseconds(2);
}  // namespace

void RawDb::checkpointInBackground() {
    std::lock_guard<std::mutex> g(checkpointLock_);
    if (!failure().empty()) return;
    int logFrames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &logFrames, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        return noteFailure(checkpointDb_, rc);
    // Readers hold states that keep the copy back (or another program's
    // checkpoint runs): the log is synced alone.
    const bool heldBack = rc != SQLITE_OK || copied < logFrames;
    if (heldBack && !syncLog(checkpointDb_, false)) return;
    const auto now = std::chrono::steady_clock::now();
    int latest;
    {
        std::lock_guard<std::mutex> s(signalLock_);
        if (rc == SQLITE_OK) copiedFrames_ = copied;
        latest = logFrames_;
        if (rc != SQLITE_OK) {
            // Copied when the other checkpoint has ended.
            restartWanted_ = true;
            restartDue_ = now + std::chrono::milliseconds(kRestartRetryMs);
        }
    }
    // A writer faster than the copies is slowed near the log's limit until
    // they catch up (letRestartGoFirst).
    restartSignal_.notify_all();
    if (rc != SQLITE_OK) return;
    // Once the log has grown by a checkpoint's size it is readied to start
    // over: copied on without pause while the writer commits faster than
    // the copies catch up, and the rest copied with the writer held off a
    // moment.
    if (latest < checkpointFrames_) return;
    // Little is left to copy (twice as much when readers still read what
    // is left: they end their reads meanwhile).
    const bool caughtUp = latest - copied <= (heldBack ? 2 : 1) * restartLeftFrames_;
    if (caughtUp && readyRestart()) return;
    std::lock_guard<std::mutex> s(signalLock_);
    restartWanted_ = true;
    // Readers kept the copy or the restart back, or the writer left it no
    // pause: tried again soon. A writer faster than the copies: copied on
    // at once.
    restartDue_ = now + std::chrono::milliseconds(caughtUp || heldBack ? kRestartRetryMs : 0);
}

bool RawDb::readyRestart() {
    using Clock = std::chrono::steady_clock;
    // The file synced first, while the writer goes on: SQLite syncs it only
    // at a copy that reaches the log's end, for all the copies before, and
    // that copy is to take no more than the writer's last transaction.
    if (!syncLog(checkpointDb_, true)) return true;
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kRestartAskMs);
    unsigned pass;
    {
        // The writer waits at the start of its next transaction (a writer
        // that writes without pause would never leave the log all copied).
        std::lock_guard<std::mutex> s(signalLock_);
        restartAsked_ = true;
        pass = passes_;
    }
    struct Release {
        RawDb& db;
        ~Release() {
            {
                std::lock_guard<std::mutex> s(db.signalLock_);
                db.restartAsked_ = db.restartLocking_ = false;
            }
            db.restartSignal_.notify_all();
        }
    } release{*this};
    int before = -1;
    Clock::time_point heldSince = Clock::now();
    for (;;) {
        // The rest copied as far as readers let it, without SQLite's write
        // lock: a writer that no longer waits goes on meanwhile.
        int logFrames = 0, copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                 &logFrames, &copied);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return false;
        if (rc != SQLITE_OK) {
            noteFailure(checkpointDb_, rc);
            return true;  // the store is written no more
        }
        std::unique_lock<std::mutex> s(signalLock_);
        if (passes_ != pass) return true;  // the log started over meanwhile
        copiedFrames_ = copied;
        restartSignal_.notify_all();
        const Clock::time_point now = Clock::now();
        // Everything committed is in the file.
        const bool complete = copied >= logFrames && logFrames_ <= copied;
        if (complete && (saverWaits_ || (writerWaits_ && now + kRestartMargin < parkedUntil_))) {
            // Nothing is committed meanwhile: readers that still read the
            // log (states from before the copy) are waited for, within the
            // writer's pause, with SQLite's write lock (which copies
            // nothing now). Readers that begin from here on read the file
            // alone, and the writer's next transaction starts the log over.
            RestartWait wait{saverWaits_ ? now + std::chrono::milliseconds(kRestartWaitMs)
                                         : parkedUntil_};
            restartLocking_ = true;
            s.unlock();
            sqlite3_busy_handler(checkpointDb_, &RestartWait::handler, &wait);
            const int restarted = sqlite3_wal_checkpoint_v2(
                checkpointDb_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
            sqlite3_busy_handler(checkpointDb_, nullptr, nullptr);
            if (restarted == SQLITE_BUSY || restarted == SQLITE_LOCKED) return false;
            if (restarted != SQLITE_OK) noteFailure(checkpointDb_, restarted);
            return true;
        }
        if (saverWaits_ || stopping_ || now >= giveUp) return complete;
        if (!complete && copied == before) {
            // Readers hold the copy back: tried again in a moment, for at
            // most kRestartWaitMs (then again after kRestartRetryMs).
            if (now >= heldSince + std::chrono::milliseconds(kRestartWaitMs)) return false;
            restartSignal_.wait_for(s, std::chrono::milliseconds(1),
                                    [this] { return saverWaits_ || stopping_; });
            continue;
        }
        heldSince = now;
        if (complete || (logFrames_ - copied < restartLeftFrames_ / 2 &&
                         !(writerWaits_ &&
                           now + std::chrono::milliseconds(kRestartPauseMs / 2) < parkedUntil_))) {
            // What is left (the writer's transaction under way, if any) is
            // copied from the start of the writer's next wait, which then
            // has all its time for it: the copy's syncs take only what came
            // since those here.
            const unsigned seen = parks_;
            if (!complete && copied != before) {
                s.unlock();
                if (!syncLog(checkpointDb_, false) || !syncLog(checkpointDb_, true)) return true;
                s.lock();
            }
            restartSignal_.wait_until(s, giveUp, [&] {
                return (parks_ != seen && writerWaits_) || passes_ != pass || saverWaits_ ||
                       stopping_;
            });
        }
        before = copied;
    }
}

void RawDb::stopCheckpointer() {
    if (checkpointer_.joinable()) {
        {
            std::lock_guard<std::mutex> g(signalLock_);
            stopping_ = true;
        }
        signal_.notify_one();
        restartSignal_.notify_all();
        checkpointer_.join();
    }
    sqlite3_close_v2(std::exchange(checkpointDb_, nullptr));
}

void RawDb::rollback() {
    if (!inTxn_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    inTxn_ = false;
}

std::shared_ptr<RawDb> RawDb::findWriter(const std::string& absPath) {
    std::lock_guard<std::mutex> g(gWritersLock);
    auto it = writers().find(absPath);
    if (it == writers().end()) return nullptr;
    auto p = it->second.lock();
    if (!p) writers().erase(it);
    return p;
}

void RawDb::addWriter(const std::string& absPath, const std::shared_ptr<RawDb>& db) {
    std::lock_guard<std::mutex> g(gWritersLock);
    writers()[absPath] = db;
}

void RemoveRawFile(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

void DiscardRawFile(const std::string& path) {
    std::unique_ptr<WriterLock> claim;
    try {
        claim = WriterLock::claim(path);
    } catch (const Error&) {
        return;  // without a lock file there is no way to tell: keep it
    }
    if (claim) RemoveRawFile(path);
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace hostfile
