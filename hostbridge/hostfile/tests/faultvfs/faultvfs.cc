#include "hostbridge/hostfile/tests/faultvfs/faultvfs.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

sqlite3_vfs* gReal = nullptr;
// A budget of bytes: writes beyond it are refused.
struct Budget {
    std::atomic<bool> limited{false};
    std::atomic<long long> left{0};
    void set(long long bytes) {
        left = bytes;
        limited = bytes >= 0;
    }
    bool refuses(int n) { return limited && left.fetch_sub(n) < n; }
};
Budget gDisk, gFiles;
// While a file of this name is there, the raw files take no more bytes.
// (The environment's text, set when the library is loaded.)
const char* gFullFilesWhen = nullptr;
bool filesFullNow() { return gFullFilesWhen && ::access(gFullFilesWhen, F_OK) == 0; }
std::atomic<bool> gFailSyncs{false};
// Where a held creation says it is held (null: none is held); a copy of its
// own (a plain pointer, so that it is set before the library's
// constructors run).
std::mutex gHoldLock;
char* gHoldCreation = nullptr;
// While the file this names is there, raw files take no write (null: no
// hold); the writes waiting now, which the marker's ".held" file shows.
char* gHoldWrites = nullptr;
std::mutex gHeldLock;
int gHeldWrites = 0;
// The same for the syncs of raw files themselves, and the syncs held now.
char* gHoldFileSyncs = nullptr;
int gHeldFileSyncs = 0;
// The system's error number every creation of a raw file's database fails
// with (0: none fails).
std::atomic<int> gFailCreations{0};
std::atomic<long long> gLogBytes{0};
// The bytes of gLogBytes written before the start of a log sync that ended.
std::atomic<long long> gSyncedLogBytes{0};
// The rate of a slow disk (0: none), and the bytes written to each raw
// file since its last sync, by name.
std::atomic<long long> gDiskRate{0};
std::mutex gDirtyLock;
std::map<std::string, long long> gDirty;
// The bytes written to raw files by connections that held the write lock
// of their log meanwhile.
std::atomic<long long> gCopiedUnderWriteLock{0};
std::mutex gSyncsLock;
std::deque<int64_t> gLogSyncs;
constexpr size_t kKeptSyncs = 4096;

struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool log, database;
    bool raw;  // a raw file's (its name holds ".raw"): the budgets apply
    bool writeLocked;   // holds the write lock of the log (a database file's)
    std::string* name;  // a raw file's
};
// The write lock of a log is the first lock of its shared index.
constexpr int kLogWriteLock = 0;
sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int faultClose(sqlite3_file* f) {
    delete std::exchange(reinterpret_cast<FaultFile*>(f)->name, nullptr);
    return realOf(f)->pMethods->xClose(realOf(f));
}
int faultRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return realOf(f)->pMethods->xRead(realOf(f), p, n, at); }

// A file holding this process's pid, made whole (written, then renamed).
void writePidFile(const std::string& path) {
    const std::string part = path + ".part";
    if (FILE* out = std::fopen(part.c_str(), "w")) {
        std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
        std::fclose(out);
        std::rename(part.c_str(), path.c_str());
    }
}

// A write (or sync) to a raw file while the hold's marker is there: the
// first one held makes marker.held (its pid); each waits until the test
// removes the marker; the last one to go on removes marker.held. hold is
// the hold's marker, heldNow the count of those it holds.
void holdWhileMarked(char* const& hold, int& heldNow) {
    std::string marker;
    {
        std::lock_guard<std::mutex> g(gHoldLock);
        if (!hold) return;
        marker = hold;
    }
    if (::access(marker.c_str(), F_OK) != 0) return;
    const std::string held = marker + ".held";
    {
        std::lock_guard<std::mutex> g(gHeldLock);
        if (heldNow++ == 0) writePidFile(held);
    }
    for (int waited = 0; waited < 600000 && ::access(marker.c_str(), F_OK) == 0; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> g(gHeldLock);
    if (--heldNow == 0) ::unlink(held.c_str());
}
void holdWrite() { holdWhileMarked(gHoldWrites, gHeldWrites); }

int faultWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    const auto* ff = reinterpret_cast<FaultFile*>(f);
    if (ff->raw) holdWrite();
    if (ff->raw && (gDisk.refuses(n) || (ff->database && (gFiles.refuses(n) || filesFullNow())))) {
        errno = ENOSPC;
        return SQLITE_FULL;
    }
    const int rc = realOf(f)->pMethods->xWrite(realOf(f), p, n, at);
    if (rc == SQLITE_OK && ff->raw && gDiskRate > 0) {
        std::lock_guard<std::mutex> g(gDirtyLock);
        gDirty[*ff->name] += n;
    }
    if (rc == SQLITE_OK && ff->log) gLogBytes += n;
    if (rc == SQLITE_OK && ff->writeLocked) gCopiedUnderWriteLock += n;
    return rc;
}
int faultTruncate(sqlite3_file* f, sqlite3_int64 size) { return realOf(f)->pMethods->xTruncate(realOf(f), size); }
// A creation at its journal's first sync: the marker made (its pid), then
// the wait for the test's kill, or for the test to remove the marker (the
// creation goes on).
void holdCreation(const std::string& journal) {
    if (!journal.ends_with(".creating-journal")) return;
    std::string marker;
    {
        std::lock_guard<std::mutex> g(gHoldLock);
        if (!gHoldCreation) return;
        marker = gHoldCreation;  // one creation held
        std::free(std::exchange(gHoldCreation, nullptr));
    }
    writePidFile(marker);
    for (int waited = 0; waited < 120000 && ::access(marker.c_str(), F_OK) == 0; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int faultSync(sqlite3_file* f, int flags) {
    if (const auto* ff = reinterpret_cast<FaultFile*>(f); ff->raw) {
        holdCreation(*ff->name);
        if (ff->database && !ff->name->ends_with(".creating")) holdWhileMarked(gHoldFileSyncs, gHeldFileSyncs);
    }
    if (gFailSyncs) {
        errno = EIO;
        return SQLITE_IOERR_FSYNC;
    }
    if (const auto* ff = reinterpret_cast<FaultFile*>(f); ff->raw && gDiskRate > 0) {
        long long dirty = 0;
        {
            std::lock_guard<std::mutex> g(gDirtyLock);
            dirty = std::exchange(gDirty[*ff->name], 0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(dirty * 1000000 / gDiskRate));
    }
    const long long written = gLogBytes;
    const int rc = realOf(f)->pMethods->xSync(realOf(f), flags);
    if (rc == SQLITE_OK && reinterpret_cast<FaultFile*>(f)->log) {
        long long synced = gSyncedLogBytes;
        while (synced < written && !gSyncedLogBytes.compare_exchange_weak(synced, written)) {
        }
        std::lock_guard<std::mutex> g(gSyncsLock);
        gLogSyncs.push_back(faultvfs::nowMicros());
        if (gLogSyncs.size() > kKeptSyncs) gLogSyncs.pop_front();
    }
    return rc;
}
int faultFileSize(sqlite3_file* f, sqlite3_int64* size) { return realOf(f)->pMethods->xFileSize(realOf(f), size); }
int faultLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
int faultUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
int faultCheckReserved(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int faultFileControl(sqlite3_file* f, int op, void* arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); }
int faultSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int faultDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int faultShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
}
// Whether the file's connection holds its log's write lock, as it changes.
void noteWriteLock(sqlite3_file* f, bool held) {
    auto* ff = reinterpret_cast<FaultFile*>(f);
    if (ff->raw) ff->writeLocked = held;
}
int faultShmLock(sqlite3_file* f, int offset, int n, int flags) {
    const int rc = realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
    if (rc == SQLITE_OK && (flags & SQLITE_SHM_EXCLUSIVE) && offset <= kLogWriteLock &&
        kLogWriteLock < offset + n)
        noteWriteLock(f, (flags & SQLITE_SHM_LOCK) != 0);
    return rc;
}
void faultShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int faultShmUnmap(sqlite3_file* f, int deleteFlag) {
    noteWriteLock(f, false);
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int faultFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return realOf(f)->pMethods->xFetch(realOf(f), at, n, out);
}
int faultUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return realOf(f)->pMethods->xUnfetch(realOf(f), at, p); }

const sqlite3_io_methods kFaultIo = {
    3, faultClose, faultRead, faultWrite, faultTruncate, faultSync, faultFileSize, faultLock, faultUnlock,
    faultCheckReserved, faultFileControl, faultSectorSize, faultDeviceCharacteristics, faultShmMap, faultShmLock,
    faultShmBarrier, faultShmUnmap, faultFetch, faultUnfetch};

int faultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* ff = reinterpret_cast<FaultFile*>(f);
    ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
    ff->log = (flags & SQLITE_OPEN_WAL) != 0;
    ff->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    ff->raw = name && std::strstr(name, ".raw") != nullptr;
    ff->writeLocked = false;
    ff->name = ff->raw ? new std::string(name) : nullptr;
    ff->base.pMethods = nullptr;
    if (const int refused = gFailCreations; refused && ff->raw && ff->database && (flags & SQLITE_OPEN_CREATE)) {
        delete std::exchange(ff->name, nullptr);
        errno = refused;
        return SQLITE_CANTOPEN;
    }
    const int rc = gReal->xOpen(gReal, name, ff->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        delete std::exchange(ff->name, nullptr);
        return rc;
    }
    if (!ff->real->pMethods || ff->real->pMethods->iVersion < 3) {
        if (ff->real->pMethods) ff->real->pMethods->xClose(ff->real);
        delete std::exchange(ff->name, nullptr);
        return SQLITE_CANTOPEN;
    }
    ff->base.pMethods = &kFaultIo;
    return SQLITE_OK;
}

// Registered in place of the default layer when the library is loaded.
__attribute__((constructor)) void registerFaultVfs() {
    gReal = sqlite3_vfs_find(nullptr);
    if (!gReal) std::abort();
    if (const char* bytes = std::getenv("ZORVEX_TEST_DISK_BYTES"); bytes && *bytes)
        zxFaultVfsSetDiskBytes(std::atoll(bytes));
    if (const char* flag = std::getenv("ZORVEX_TEST_FULL_FILES_WHEN"); flag && *flag)
        gFullFilesWhen = flag;
    if (const char* marker = std::getenv("ZORVEX_TEST_HOLD_CREATION"); marker && *marker)
        zxFaultVfsHoldCreation(marker);
    if (const char* marker = std::getenv("ZORVEX_TEST_HOLD_WRITES"); marker && *marker)
        zxFaultVfsHoldWrites(marker);
    if (const char* marker = std::getenv("ZORVEX_TEST_HOLD_FILE_SYNCS"); marker && *marker)
        zxFaultVfsHoldFileSyncs(marker);
    if (const char* error = std::getenv("ZORVEX_TEST_FAIL_CREATION"); error && *error)
        zxFaultVfsFailCreations(std::atoi(error));
    static sqlite3_vfs vfs = *gReal;
    vfs.zName = "zx-test-fault";
    vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + gReal->szOsFile;
    vfs.xOpen = faultOpen;
    vfs.pNext = nullptr;
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) std::abort();
}

}  // namespace

int64_t faultvfs::nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

extern "C" {

void zxFaultVfsSetDiskBytes(long long bytes) { gDisk.set(bytes); }

void zxFaultVfsSetFileBytes(long long bytes) { gFiles.set(bytes); }

long long zxFaultVfsLogBytes() { return gLogBytes; }

long long zxFaultVfsUnsyncedLogBytes() { return gLogBytes - gSyncedLogBytes; }

void zxFaultVfsSetDiskRate(long long bytesPerSecond) {
    std::lock_guard<std::mutex> g(gDirtyLock);
    gDirty.clear();
    gDiskRate = bytesPerSecond;
}

long long zxFaultVfsBytesCopiedUnderWriteLock() { return gCopiedUnderWriteLock; }

void zxFaultVfsFailSyncs(int on) { gFailSyncs = on != 0; }

void zxFaultVfsHoldCreation(const char* marker) {
    std::lock_guard<std::mutex> g(gHoldLock);
    std::free(std::exchange(gHoldCreation, marker ? ::strdup(marker) : nullptr));
}

void zxFaultVfsHoldWrites(const char* marker) {
    std::lock_guard<std::mutex> g(gHoldLock);
    std::free(std::exchange(gHoldWrites, marker ? ::strdup(marker) : nullptr));
}

void zxFaultVfsHoldFileSyncs(const char* marker) {
    std::lock_guard<std::mutex> g(gHoldLock);
    std::free(std::exchange(gHoldFileSyncs, marker ? ::strdup(marker) : nullptr));
}

void zxFaultVfsFailCreations(int systemError) { gFailCreations = systemError; }

int zxFaultVfsLogSyncTimes(int64_t* out, int max) {
    std::lock_guard<std::mutex> g(gSyncsLock);
    int n = 0;
    const size_t from = gLogSyncs.size() > static_cast<size_t>(max) ? gLogSyncs.size() - static_cast<size_t>(max) : 0;
    for (size_t i = from; i < gLogSyncs.size(); ++i) out[n++] = gLogSyncs[i];
    return n;
}

}  // extern "C"
