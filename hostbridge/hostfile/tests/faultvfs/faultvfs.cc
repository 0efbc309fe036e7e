#include "hostbridge/hostfile/tests/faultvfs/faultvfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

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
std::atomic<bool> gFailSyncs{false};
std::atomic<long long> gLogBytes{0};
std::mutex gSyncsLock;
std::deque<int64_t> gLogSyncs;
constexpr size_t kKeptSyncs = 4096;

struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool log, database;
    bool raw;  // a raw file's (its name holds ".raw"): the budgets apply
};
sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int faultClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
int faultRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return realOf(f)->pMethods->xRead(realOf(f), p, n, at); }
int faultWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    const auto* ff = reinterpret_cast<FaultFile*>(f);
    if (ff->raw && (gDisk.refuses(n) || (ff->database && gFiles.refuses(n)))) {
        errno = ENOSPC;
        return SQLITE_FULL;
    }
    const int rc = realOf(f)->pMethods->xWrite(realOf(f), p, n, at);
    if (rc == SQLITE_OK && ff->log) gLogBytes += n;
    return rc;
}
int faultTruncate(sqlite3_file* f, sqlite3_int64 size) { return realOf(f)->pMethods->xTruncate(realOf(f), size); }
int faultSync(sqlite3_file* f, int flags) {
    if (gFailSyncs) {
        errno = EIO;
        return SQLITE_IOERR_FSYNC;
    }
    const int rc = realOf(f)->pMethods->xSync(realOf(f), flags);
    if (rc == SQLITE_OK && reinterpret_cast<FaultFile*>(f)->log) {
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
int faultShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void faultShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int faultShmUnmap(sqlite3_file* f, int deleteFlag) { return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag); }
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
    ff->base.pMethods = nullptr;
    const int rc = gReal->xOpen(gReal, name, ff->real, flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    if (!ff->real->pMethods || ff->real->pMethods->iVersion < 3) {
        if (ff->real->pMethods) ff->real->pMethods->xClose(ff->real);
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

void zxFaultVfsFailSyncs(int on) { gFailSyncs = on != 0; }

int zxFaultVfsLogSyncTimes(int64_t* out, int max) {
    std::lock_guard<std::mutex> g(gSyncsLock);
    int n = 0;
    const size_t from = gLogSyncs.size() > static_cast<size_t>(max) ? gLogSyncs.size() - static_cast<size_t>(max) : 0;
    for (size_t i = from; i < gLogSyncs.size(); ++i) out[n++] = gLogSyncs[i];
    return n;
}

}  // extern "C"
