#include "hostbridge/hostfile/rawdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"

namespace hostfile {

namespace {

// Pages of new files: small, because every commit writes each page it
// touched whole to the log, and a scan's commit touches a few partly filled
// pages (of its packets, its index and its status-log record) beside the
// pages its data fills: with small pages a small scan costs a few times its
// bytes, not a hundred. Files made with other page sizes keep theirs. The
// log's writes are joined and the file's pages read ahead (the file layer
// below), so a large scan's many pages cost few system calls, written or
// read.
constexpr int kPageSize = 4096;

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
CREATE TABLE status_log(controller INTEGER, seq INTEGER, time REAL, record BLOB, PRIMARY KEY (controller, seq));
CREATE INDEX status_log_time ON status_log(controller, time);
CREATE TABLE tune_data(controller INTEGER, seq INTEGER, record BLOB, PRIMARY KEY (controller, seq));
CREATE TABLE trailer(controller INTEGER, seq INTEGER, record BLOB, PRIMARY KEY (controller, seq));
CREATE TABLE error_log(controller INTEGER, seq INTEGER, time REAL, text TEXT, PRIMARY KEY (controller, seq));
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

constexpr off_t kGuardByte = 0, kWritingByte = 1;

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
    return (dir == "/" ? dir : dir + "/") + "." + p.filename().string() + ".rawlock";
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

// Removes the lock file at lockPath when no store holds its claim (its
// writer was killed): under the guard, so that no claim is being taken
// meanwhile; a claim that opened the file before it went finds it no longer
// named and takes a new one. A lock file in use, or one whose guard is held
// this moment, stays.
void removeStaleLock(const std::string& lockPath) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    if (setLock(fd, F_WRLCK, kGuardByte, false)) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kWritingByte;
        fl.l_len = 1;
        if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK && zx::stillNamed(fd, lockPath))
            ::unlink(lockPath.c_str());
    }
    ::close(fd);  // drops the guard
}

// The stale lock files of a folder (see removeStaleLock): hidden files named
// ".<name>.rawlock".
void removeStaleLocks(const std::string& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 9 && name[0] == '.' && name.ends_with(".rawlock")) removeStaleLock(it->path().string());
    }
}

// ------------------------------------------------------------ the file layer
//
// The stores' files pass through a layer of their own over the system's:
//  - Writes that follow each other are joined. SQLite writes each frame of
//    the log as two writes (its header, then its page), and a checkpoint
//    copies the log into the file page by page, so a scan of many small
//    pages would cost three system calls a page. The layer keeps the frames
//    of a transaction and hands them to the system in few writes, the last
//    when the transaction's last frame (the commit frame, whose header
//    names the file's size) is complete, so a commit still reaches the
//    operating system at once, before SQLite makes it visible to readers;
//    and it keeps the pages a checkpoint copies into the file until the
//    checkpoint syncs it, handing them over by blocks of the file
//    (kFileBlockBytes, whole where the pages run on): the system then
//    caches each block's pages together, and reading them back costs no
//    more than with large pages.
//  - Reads of the file that follow each other are read ahead. SQLite reads
//    a large value (a scan's data) from its chain of pages a page at a
//    time, straight from the file: a read of a small page that starts where
//    the one before it ended reads the next kAheadBytes at once, and the
//    reads that follow are copied from there. What was read ahead is
//    trusted only until anything but a read is done with the file or its
//    log's index (a lock, a write, a sync, ...), as each transaction does
//    when it begins and ends. Within a transaction no page that SQLite reads
//    from the file changes (a checkpoint running meanwhile copies in only
//    pages that the transaction reads from the log; a file without a log is
//    written only under a lock that readers keep out), so what was read
//    ahead is what a read would find. A read ahead that fails is dropped
//    and the read goes to the system. Large pages (files made with 64 KiB
//    pages) are read as they were, a read a page.
//  - Anything else done with a file (a read, a sync, a lock, a write
//    elsewhere, its size) writes what is kept first.
//  - For tests of a full disk on any machine: with ZORVEX_TEST_DISK_BYTES=N
//    in the environment, N bytes in all reach the files of the process's
//    stores, and every write after them is refused as a full disk refuses
//    it (ENOSPC, SQLite's "full").

constexpr const char* kStoreVfs = "zorvex-raw-store";
constexpr int kLogHeaderBytes = 32, kFrameHeaderBytes = 24;
// At most this much is kept: the system's layer takes no single write of
// 128 KiB or more.
constexpr int kJoinedBytes = 124 << 10;
// As much is read ahead (the system's layer takes no single read of 128 KiB
// or more either), for reads of pages up to kAheadLargestRead.
constexpr int kAheadBytes = kJoinedBytes, kAheadLargestRead = 16 << 10;
// The blocks of the file that its joined writes keep to.
constexpr int kFileBlockBytes = 64 << 10;
sqlite3_vfs* gSystemVfs = nullptr;
bool gDiskLimited = false;
std::atomic<long long> gDiskLeft{0};

// Raw memory that SQLite allocates and the layer's xOpen fills in.
struct StoreFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
    bool joined;                 // the log, or the file (joined while a checkpoint copies into it)
    bool commitFramePending;     // the commit frame's header was kept
    unsigned char* kept;         // the bytes not yet written, from keptAt
    int keptBytes;
    sqlite3_int64 keptAt;
    bool readAhead;              // the file (not its log or journal)
    unsigned char* ahead;        // the bytes read ahead, from aheadAt
    int aheadBytes;
    sqlite3_int64 aheadAt;
    sqlite3_int64 readEnd;       // where the last read ended (-1: no read since the last other call)
    sqlite3_int64 sizeSeen;      // the file's size since the last other call (-1: not looked at)
};
StoreFile* storeOf(sqlite3_file* f) { return reinterpret_cast<StoreFile*>(f); }
sqlite3_file* realOf(sqlite3_file* f) { return storeOf(f)->real; }

int writeThrough(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (gDiskLimited && gDiskLeft.fetch_sub(n) < n) {
        errno = ENOSPC;
        return SQLITE_FULL;
    }
    return realOf(f)->pMethods->xWrite(realOf(f), p, n, at);
}

int writeKept(sqlite3_file* f) {
    StoreFile* sf = storeOf(f);
    if (sf->keptBytes == 0) return SQLITE_OK;
    const int n = std::exchange(sf->keptBytes, 0);
    sf->commitFramePending = false;
    return writeThrough(f, sf->kept, n, sf->keptAt);
}

// Forgets what was read ahead.
void dropAhead(sqlite3_file* f) {
    StoreFile* sf = storeOf(f);
    sf->aheadBytes = 0;
    sf->readEnd = -1;
    sf->sizeSeen = -1;
}
// What is kept written, what was read ahead forgotten: before anything but
// a read is done with a file.
int settle(sqlite3_file* f) {
    dropAhead(f);
    return writeKept(f);
}

bool inAhead(const StoreFile* sf, int n, sqlite3_int64 at) {
    return sf->aheadBytes > 0 && at >= sf->aheadAt && at + n <= sf->aheadAt + sf->aheadBytes;
}

// Reads what follows at (as far as the file goes) into the read-ahead
// bytes; on any failure nothing is read ahead.
void fillAhead(sqlite3_file* f, sqlite3_int64 at) {
    StoreFile* sf = storeOf(f);
    sqlite3_file* real = realOf(f);
    sf->aheadBytes = 0;
    if (sf->sizeSeen < 0 && real->pMethods->xFileSize(real, &sf->sizeSeen) != SQLITE_OK) {
        sf->sizeSeen = -1;
        return;
    }
    const int n = static_cast<int>(std::min<sqlite3_int64>(kAheadBytes, sf->sizeSeen - at));
    if (n <= 0) return;
    if (!sf->ahead && !(sf->ahead = static_cast<unsigned char*>(std::malloc(kAheadBytes)))) return;
    if (real->pMethods->xRead(real, sf->ahead, n, at) != SQLITE_OK) return;
    sf->aheadAt = at;
    sf->aheadBytes = n;
}

int storeClose(sqlite3_file* f) {
    settle(f);
    std::free(storeOf(f)->kept);
    std::free(storeOf(f)->ahead);
    return realOf(f)->pMethods->xClose(realOf(f));
}
int storeRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    if (const int rc = writeKept(f); rc != SQLITE_OK) return rc;
    StoreFile* sf = storeOf(f);
    if (sf->readAhead && n > 0) {
        const bool onRun = at == sf->readEnd;
        sf->readEnd = at + n;
        if (onRun && n <= kAheadLargestRead && !inAhead(sf, n, at)) fillAhead(f, at);
        if (inAhead(sf, n, at)) {
            std::memcpy(p, sf->ahead + (at - sf->aheadAt), static_cast<size_t>(n));
            return SQLITE_OK;
        }
    }
    return realOf(f)->pMethods->xRead(realOf(f), p, n, at);
}
int storeWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    StoreFile* sf = storeOf(f);
    dropAhead(f);
    if (!sf->joined) return writeThrough(f, p, n, at);
    if (sf->keptBytes > 0 && (at != sf->keptAt + sf->keptBytes || sf->keptBytes + n > kJoinedBytes ||
                              (!sf->log && at % kFileBlockBytes == 0)))
        if (const int rc = writeKept(f); rc != SQLITE_OK) return rc;
    if (n > kJoinedBytes) return writeThrough(f, p, n, at);
    if (!sf->kept && !(sf->kept = static_cast<unsigned char*>(std::malloc(kJoinedBytes))))
        return writeThrough(f, p, n, at);
    if (sf->keptBytes == 0) sf->keptAt = at;
    std::memcpy(sf->kept + sf->keptBytes, p, static_cast<size_t>(n));
    sf->keptBytes += n;
    if (!sf->log) return SQLITE_OK;
    // A frame header that names the file's size (bytes 4 to 7) is the
    // commit frame's: its page ends the transaction's frames.
    const auto* b = static_cast<const unsigned char*>(p);
    if (n == kFrameHeaderBytes && at >= kLogHeaderBytes) {
        sf->commitFramePending = (b[4] | b[5] | b[6] | b[7]) != 0;
        return SQLITE_OK;
    }
    return sf->commitFramePending ? writeKept(f) : SQLITE_OK;
}
int storeTruncate(sqlite3_file* f, sqlite3_int64 size) {
    if (const int rc = settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int storeSync(sqlite3_file* f, int flags) {
    if (const int rc = settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int storeFileSize(sqlite3_file* f, sqlite3_int64* size) {
    if (const int rc = writeKept(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int storeLock(sqlite3_file* f, int l) {
    if (const int rc = settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xLock(realOf(f), l);
}
int storeUnlock(sqlite3_file* f, int l) {
    if (const int rc = settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xUnlock(realOf(f), l);
}
int storeCheckReserved(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int storeFileControl(sqlite3_file* f, int op, void* arg) {
    if (const int rc = settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int storeSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int storeDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int storeShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    dropAhead(f);
    return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
}
int storeShmLock(sqlite3_file* f, int offset, int n, int flags) {
    if (const int rc = settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void storeShmBarrier(sqlite3_file* f) {
    settle(f);
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int storeShmUnmap(sqlite3_file* f, int deleteFlag) {
    dropAhead(f);
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int storeFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    if (const int rc = writeKept(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xFetch(realOf(f), at, n, out);
}
int storeUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return realOf(f)->pMethods->xUnfetch(realOf(f), at, p); }

const sqlite3_io_methods kStoreIo = {
    3, storeClose, storeRead, storeWrite, storeTruncate, storeSync, storeFileSize, storeLock, storeUnlock,
    storeCheckReserved, storeFileControl, storeSectorSize, storeDeviceCharacteristics, storeShmMap, storeShmLock,
    storeShmBarrier, storeShmUnmap, storeFetch, storeUnfetch};

int storeOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    StoreFile* sf = storeOf(f);
    sf->real = reinterpret_cast<sqlite3_file*>(sf + 1);
    sf->log = (flags & SQLITE_OPEN_WAL) != 0;
    sf->joined = (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_DB)) != 0;
    sf->commitFramePending = false;
    sf->kept = nullptr;
    sf->keptBytes = 0;
    sf->keptAt = 0;
    sf->readAhead = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    sf->ahead = nullptr;
    sf->aheadBytes = 0;
    sf->aheadAt = 0;
    sf->readEnd = -1;
    sf->sizeSeen = -1;
    sf->base.pMethods = nullptr;
    const int rc = gSystemVfs->xOpen(gSystemVfs, name, sf->real, flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    // The system's files are of the layer's version (3).
    if (!sf->real->pMethods || sf->real->pMethods->iVersion < 3) {
        if (sf->real->pMethods) sf->real->pMethods->xClose(sf->real);
        return SQLITE_CANTOPEN;
    }
    sf->base.pMethods = &kStoreIo;
    return SQLITE_OK;
}

}  // namespace

// The layer's name; null (the system's own) when it cannot be set up.
const char* RawStoreVfs() {
    static const char* const name = []() -> const char* {
        gSystemVfs = sqlite3_vfs_find(nullptr);
        if (!gSystemVfs || gSystemVfs->iVersion < 1) return nullptr;
        if (const char* limit = std::getenv("ZORVEX_TEST_DISK_BYTES"); limit && *limit) {
            gDiskLimited = true;
            gDiskLeft = std::atoll(limit);
        }
        static sqlite3_vfs vfs = *gSystemVfs;
        vfs.zName = kStoreVfs;
        vfs.szOsFile = static_cast<int>(sizeof(StoreFile)) + gSystemVfs->szOsFile;
        vfs.xOpen = storeOpen;
        vfs.pNext = nullptr;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kStoreVfs : nullptr;
    }();
    return name;
}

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
    // and every such lock of the folder when a file in it is written.
    const std::string lockPath = lockPathOf(path);
    if (!readOnly) {
        writerLock_ = WriterLock::claim(path);
        if (!writerLock_) throw Error("the raw file is being written by another program: " + path);
        removeStaleLocks(std::filesystem::path(lockPath).parent_path().string());
    } else {
        removeStaleLock(lockPath);
    }
    if (create) {
        RemoveRawFile(path);
        createWhole(initial);
    }
    // A reader opens for reading and writing too when it may, so that it can
    // recover the log of a writer that was killed; it never writes.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, RawStoreVfs());
    if (rc != SQLITE_OK && readOnly) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, RawStoreVfs());
    }
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (create) RemoveRawFile(path);
        throw Error("cannot open " + path + ": " + msg);
    }
    try {
        if (!readOnly) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) throw Error("cannot open " + path);
            fileId_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        }
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_extended_result_codes(db_, 1);
        // A file that is not one of ours fails here.
        Stmt check(db_, "SELECT version FROM file_header WHERE id = 1");
        if (!check.step()) throw Error("not a raw file: " + path);
        if (!readOnly) exec("PRAGMA journal_mode=WAL");
        // Rule 3: a commit reaches the operating system at once and the
        // disk at the next checkpoint, which syncs the log before copying
        // it into the file; so the file survives a power failure whole.
        if (!readOnly) {
            exec("PRAGMA synchronous=NORMAL");
            // The page cache keeps its default size: the pages that every
            // scan's commit touches are the most recently used and stay,
            // while a larger cache only costs fresh memory to fill.
            exec(zx::cformat("PRAGMA journal_size_limit=%lld", kCheckpointBytes).c_str());
            Stmt ps(db_, "PRAGMA page_size");
            const int64_t pageSize = ps.step() ? ps.i64(0) : 0;
            checkpointFrames_ = static_cast<int>(kCheckpointBytes / std::max<int64_t>(pageSize, 512));
            // The periodic checkpoint runs on a thread of its own with its
            // own connection, so that the writer never waits for it: the
            // log hook of each commit only tells it that the log has grown.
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
    sqlite3_close_v2(db_);
}

// Rule 1: a new file is never seen half made. Its tables and first rows are
// written in one transaction into a file of its own beside the name (a
// hidden name that the claim on the raw file keeps to this store), synced,
// and then renamed to the name, so that the name holds either no file or
// one that opens. A file of that hidden name is what a creation killed
// before its rename left: it is removed first.
void RawDb::createWhole(const InitialRows& initial) {
    const std::filesystem::path p(path_);
    const std::string building =
        (p.parent_path().empty() ? std::string(".") : p.parent_path().string()) + "/." +
        p.filename().string() + ".creating";
    RemoveRawFile(building);
    auto closeAndRemove = [&] {
        for (sqlite3_stmt*& st : txn_) sqlite3_finalize(std::exchange(st, nullptr));
        cache_.clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        inTxn_ = false;
        RemoveRawFile(building);
    };
    if (sqlite3_open_v2(building.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        RawStoreVfs()) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        closeAndRemove();
        throw Error("cannot create " + path_ + ": " + msg);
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
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != fileId_.first ||
        static_cast<uint64_t>(st.st_ino) != fileId_.second)
        throw Error("the raw file was removed or replaced while it was written: " + path_);
}

void RawDb::begin() {
    if (readOnly_) throw Error("file opened for reading");
    // A writer whose file went away learns it at its next write, instead of
    // writing on into a file nobody can open.
    checkStillThere();
    if (inTxn_) return;
    run(kBegin);
    inTxn_ = true;
}

void RawDb::commit() {
    if (!inTxn_) return;
    run(kCommit);
    inTxn_ = false;
}

void RawDb::checkpoint() {
    commit();
    // Syncs the log (everything committed is on the disk from here on),
    // then copies it into the file as far as no reader still uses it.
    // Readers following the file are not waited for: what they still use
    // stays in the synced log. A periodic checkpoint running meanwhile is
    // waited for (one checkpoint at a time).
    std::lock_guard<std::mutex> g(checkpointLock_);
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
        fail(db_, "checkpoint");
    std::lock_guard<std::mutex> s(signalLock_);
    framesAtCheckpoint_ = 0;
}

int RawDb::onCommit(void* self, sqlite3* handle, const char*, int frames) {
    auto* db = static_cast<RawDb*>(self);
    bool catchUp = false;
    {
        std::lock_guard<std::mutex> g(db->signalLock_);
        // The log starts over after a complete checkpoint: count from there.
        if (frames < db->framesAtCheckpoint_) db->framesAtCheckpoint_ = 0;
        if (frames < db->framesAtCatchUp_) db->framesAtCatchUp_ = 0;
        if (frames - db->framesAtCheckpoint_ >= db->checkpointFrames_ && !db->checkpointWanted_) {
            db->checkpointWanted_ = true;
            db->framesAtCheckpoint_ = frames;
            db->signal_.notify_one();
        }
        // The log starts over only when a checkpoint has copied all of it
        // before the next write: a writer faster than the periodic copies
        // would make it grow without end. Past twice the bound the writer
        // copies what is left itself (once per bound of growth, so that a
        // reader holding an old state of the file costs it no more).
        if (frames >= 2 * db->checkpointFrames_ && frames - db->framesAtCatchUp_ >= db->checkpointFrames_) {
            db->framesAtCatchUp_ = frames;
            catchUp = true;
        }
    }
    if (catchUp) {
        std::lock_guard<std::mutex> g(db->checkpointLock_);
        sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
}

void RawDb::checkpointLoop() {
    sqlite3* ck = nullptr;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(signalLock_);
            signal_.wait(g, [this] { return checkpointWanted_ || stopping_; });
            if (stopping_) break;
            checkpointWanted_ = false;
        }
        std::lock_guard<std::mutex> g(checkpointLock_);
        if (!ck) {
            if (sqlite3_open_v2(path_.c_str(), &ck, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, RawStoreVfs()) !=
                SQLITE_OK) {
                sqlite3_close_v2(ck);
                ck = nullptr;
                continue;  // the next save checkpoints
            }
            sqlite3_busy_timeout(ck, 5000);
            sqlite3_exec(ck, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        }
        sqlite3_wal_checkpoint_v2(ck, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_close_v2(ck);
}

void RawDb::stopCheckpointer() {
    if (!checkpointer_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(signalLock_);
        stopping_ = true;
    }
    signal_.notify_one();
    checkpointer_.join();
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
