// The raw data writer's store run, shared by the benchmarks that measure it
// (bench_raw_write) and those that set their figures beside it (the
// acquisition chain): profile scans of 2000 amu at 64 points per amu (512 kB
// each) written through Rawscribe's exports and the bridge into a new raw
// file, kScans of them, then the file closed (its final checkpoint
// included). The machine root is the caller's (ZORVEX_ROOT set before the
// first call).
#pragma once
#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"

namespace zx::bench {

constexpr int kPoints = 2000 * 64;
constexpr int kScans = 400;

inline std::vector<unsigned char> profileScan() {
    std::vector<unsigned char> d(4 * (kPoints + 1), 0);
    for (int i = 0; i < kPoints; ++i) {
        uint32_t w = 0x80000000u | static_cast<uint32_t>((i * 2654435761u) & 0xFFFFF);
        std::memcpy(d.data() + 4 * (i + 1), &w, 4);
    }
    return d;
}

inline MBS_ScanIndex indexFor(int scan) {
    MBS_ScanIndex ix{};
    ix.m_nScanNumber = scan;
    ix.m_nPacketType = 0;
    ix.m_nNumberPackets = kPoints;
    ix.m_dStartTime = scan * 0.01;
    ix.m_dLowMass = 1;
    ix.m_dHighMass = 2001;
    return ix;
}

inline void removeRaw(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

inline int64_t runBytes() {
    return int64_t(kScans) * int64_t(4 * (kPoints + 1) + sizeof(MBS_ScanIndex));
}

struct Writer {
    CreateRawFileFn create = nullptr;
    WriteRawScanAndIndexFn write = nullptr;
    CloseRawFileFn close = nullptr;
    std::string failure;  // why it could not be loaded
    bool load() {
        CoInitialize(nullptr);
        const std::string module = zx::com::moduleFilePath("Rawscribe.DLL");
        void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            failure = "the raw data writer could not be loaded (" + module + "): " + (why ? why : "no reason given");
            return false;
        }
        if (zx::com::registerModule("Hostbridge.dll") != S_OK) {
            failure = "the bridge (Hostbridge.dll) could not be registered: is it built beside the program?";
            return false;
        }
        create = reinterpret_cast<CreateRawFileFn>(dlsym(lib, "CreateRawFile"));
        write = reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(lib, "WriteRawScanAndIndex"));
        close = reinterpret_cast<CloseRawFileFn>(dlsym(lib, "CloseRawFile"));
        if (!create || !write || !close) failure = "the raw data writer (" + module + ") lacks its exports";
        return create && write && close;
    }
};

inline Writer& loadedWriter() {
    static Writer w;
    static bool loaded [[maybe_unused]] = w.load();
    return w;
}
inline Writer* writer() {
    Writer& w = loadedWriter();
    return w.failure.empty() ? &w : nullptr;
}

// The free space of the file system holding path's folder, as a note for a
// failed write.
inline std::string freeSpaceNote(const std::string& path) {
    struct statvfs fs {};
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return {};
    const double free = double(fs.f_bavail) * double(fs.f_frsize) / 1e6;
    return zx::cformat(" (%.1f MB free on its file system)", free);
}

// Writes a whole run through the raw data writer; the slowest scan write in
// milliseconds goes to *slowest. False on any failure, the reason in
// *failure.
inline bool writeStoreRun(const std::string& path, const std::vector<unsigned char>& data,
                          double* slowest, std::string* failure = nullptr) {
    std::string ignored;
    std::string& why = failure ? *failure : ignored;
    Writer* w = writer();
    if (!w) {
        why = loadedWriter().failure;
        return false;
    }
    std::u16string name = zx::toUtf16(path);
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    if (w->create(name.c_str(), &raw, &ms, 10.0, u"Z", u"M", u"R", u"S", nullptr) != 1) {
        why = "the raw data writer could not create " + path + freeSpaceNote(path);
        return false;
    }
    bool ok = true;
    for (int scan = 1; scan <= kScans && ok; ++scan) {
        MBS_ScanIndex ix = indexFor(scan);
        auto t0 = std::chrono::steady_clock::now();
        ok = w->write(ms, 0, data.data(), static_cast<LONG>(data.size()), &ix) == 1;
        double ms1 = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        *slowest = std::max(*slowest, ms1);
        if (!ok) why = zx::cformat("writing scan %d of %d to ", scan, kScans) + path + " failed" + freeSpaceNote(path);
    }
    const bool closed = w->close(raw, ms) == 1;
    if (ok && !closed) why = "closing " + path + " failed" + freeSpaceNote(path);
    return closed && ok;
}

}  // namespace zx::bench
