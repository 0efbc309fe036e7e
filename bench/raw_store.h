// The raw data writer's store run as the server writes it, shared by the
// benchmarks that measure it (bench_raw_write) and those that set their
// figures beside it (the acquisition chain): a new raw file made through
// Rawscribe's exports and the bridge, then for every scan, as the server
// writes it, first its status-log record (the control block's members that
// the status log takes, stamped with the scan's start time; the header
// with the first one) and then the scan and its index, and the file closed
// at the end (its final checkpoint included). The server's scan sizes:
//  - centroid scans of 64 peaks, 0.5 KB each (noisy masses and heights);
//  - profile scans of 390 amu at 16 points per amu, 25 KB each;
//  - profile scans of 2000 amu at 64 points per amu, 512 KB each;
// the profile scans dense and noisy (dense_scan.h: a peak on every amu over
// a noisy baseline), the hard case for anything that looks at the points.
// A run cycles through a few different scans of its size. The machine root
// is the caller's (ZORVEX_ROOT set before the first call).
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

#include "dense_scan.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/MSIdentity.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"

namespace zx::bench {

// The server's status log: one field per control-block member that the
// instrument has (an LC system with the electrospray/APCI source and both
// polarities) and that the status log takes, in member order; a record
// holds their values.
struct StatusLog {
    std::vector<int> members;
    std::vector<unsigned char> record;

    StatusLog() {
        const CMSIOControlBlock cb;
        const CMSIdentity id(MSIO_ID_LCPROTOTYPE, MSIO_ID_ESAP, MSIO_ID_POSNEG);
        size_t bytes = 0;
        for (int m = 0; m < CBMembers; ++m)
            if (cb.IsAvailable(m, id.GetSystemID(), id.GetSourceID(), id.GetDetectorID()) &&
                CMSIOControlBlock::RequiredForStatusLog(m)) {
                members.push_back(m);
                bytes += CMSIOControlBlock::SizeOfGenericDataType(m);
            }
        record.resize(bytes);
        uint8_t* cursor = record.data();
        for (int m : members) cb.AddMemberValueToDataList(cursor, m);
    }
    // The header's fields, as the server sets them before the first record.
    void setHeader(IXVirMS* w) const {
        w->SetStatusLogHeaderNumFields(static_cast<LONG>(members.size()));
        LONG index = 0;
        for (int m : members) {
            std::u16string label = zx::toUtf16(CMSIOControlBlock::GetDescriptionStr(m));
            w->SetStatusLogHeaderField(index++, label.data(), CMSIOControlBlock::GetGenericDataType(m),
                                       static_cast<LONG>(CMSIOControlBlock::SizeOfGenericDataType(m)));
        }
    }
};

inline const StatusLog& statusLog() {
    static const StatusLog log;
    return log;
}

enum ScanSize { kCentroidScans, kSmallProfileScans, kLargeProfileScans, kScanSizes };

// A run of one of the server's scan sizes: the scans to write in turn and
// their indexes (each scan's number and start time set as it is written).
struct ServerRun {
    const char* label;
    int scans;
    double scanSeconds;
    std::vector<std::vector<unsigned char>> data;
    std::vector<MBS_ScanIndex> index;

    // The bytes of scan k (from 0): its data, its index and its status record.
    int64_t scanBytes(int k) const {
        return int64_t(data[size_t(k) % data.size()].size() + sizeof(MBS_ScanIndex) + statusLog().record.size());
    }
    int64_t bytes() const {
        int64_t sum = 0;
        for (int k = 0; k < scans; ++k) sum += scanBytes(k);
        return sum;
    }
    // Scan k's index, numbered from 1.
    MBS_ScanIndex indexFor(int k) const {
        MBS_ScanIndex ix = index[size_t(k) % index.size()];
        ix.m_nScanNumber = k + 1;
        ix.m_dStartTime = k * scanSeconds / 60;
        return ix;
    }
};

namespace detail {

constexpr int kVariants = 8;  // different scans a run cycles through

inline ServerRun profileRun(const char* label, int scans, double scanSeconds, double low, double high,
                            uint32_t perAmu) {
    ServerRun run{label, scans, scanSeconds, {}, {}};
    for (uint32_t v = 0; v < kVariants; ++v) {
        const std::vector<uint32_t> words = denseFlaggedWords(low, high, perAmu, 7 + 104729 * v);
        MBS_ScanIndex ix{};
        ix.m_nPacketType = 0;
        ix.m_nNumberPackets = static_cast<int32_t>(words.size());
        ix.m_dLowMass = low;
        ix.m_dHighMass = high;
        for (size_t i = 0; i < words.size(); ++i) {
            const double intensity = double(words[i] & 0x7FFFFFFFu);
            ix.m_dTIC += intensity;
            if (intensity > ix.m_dBasePeakIntensity) {
                ix.m_dBasePeakIntensity = intensity;
                ix.m_dBasePeakMass = low + double(i) * (high - low) / double(words.size() - 1);
            }
        }
        std::vector<unsigned char> bytes(4 * words.size());
        std::memcpy(bytes.data(), words.data(), bytes.size());
        run.data.push_back(std::move(bytes));
        run.index.push_back(ix);
    }
    return run;
}

// Centroid scans of 64 peaks between m/z 100 and 1000: masses at random,
// heights of a few hundred to some 100000 counts.
inline ServerRun centroidRun(const char* label, int scans, double scanSeconds) {
    constexpr int kPeaks = 64;
    constexpr double low = 100, high = 1000;
    ServerRun run{label, scans, scanSeconds, {}, {}};
    uint32_t seed = 11;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return double((seed >> 8) & 0xFFFFFF) / double(0x1000000);
    };
    for (int v = 0; v < kVariants; ++v) {
        std::vector<double> masses(kPeaks);
        for (double& m : masses) m = low + (high - low) * next();
        std::sort(masses.begin(), masses.end());
        MBS_ScanIndex ix{};
        ix.m_nPacketType = 1;
        ix.m_nNumberPackets = kPeaks;
        ix.m_dLowMass = low;
        ix.m_dHighMass = high;
        std::vector<unsigned char> bytes(8 * kPeaks);
        for (int i = 0; i < kPeaks; ++i) {
            const unsigned long height = 300 + static_cast<unsigned long>(1e5 * next() * next());
            lr_data_pkt_type pkt{};
            CMSIOScanEvent::CreateCentroidPkt(height, static_cast<float>(masses[size_t(i)]), pkt);
            std::memcpy(bytes.data() + 8 * i, &pkt, 8);
            ix.m_dTIC += double(height);
            if (double(height) > ix.m_dBasePeakIntensity) {
                ix.m_dBasePeakIntensity = double(height);
                ix.m_dBasePeakMass = masses[size_t(i)];
            }
        }
        run.data.push_back(std::move(bytes));
        run.index.push_back(ix);
    }
    return run;
}

}  // namespace detail

inline const ServerRun& serverRun(ScanSize size) {
    static const ServerRun runs[kScanSizes] = {
        detail::centroidRun("centroid scans, 0.5 KB", 4000, 0.1),
        detail::profileRun("profile scans, 25 KB", 1600, 0.2, 100, 490, 16),
        detail::profileRun("profile scans, 512 KB", 400, 0.5, 1, 2001, 64),
    };
    return runs[size];
}

inline void removeRaw(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

struct Writer {
    CreateRawFileFn create = nullptr;
    WriteRawScanAndIndexFn write = nullptr;
    CloseRawFileFn close = nullptr;
    std::string failure;  // why it could not be loaded
    bool load() {
        CoInitialize(nullptr);
        // Where the writer's library should be: beside the program.
        std::string module = zx::com::moduleFilePath("Rawscribe.DLL");
        if (module.empty()) module = zx::programDir() + "/librawscribe.so";
        void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            failure = "the raw data writer " + module + " could not be loaded: " + (why ? why : "no reason given");
            return false;
        }
        if (zx::com::registerModule("Hostbridge.dll") != S_OK) {
            failure = "the bridge (Hostbridge.dll) could not be registered: is it built beside the program?";
            return false;
        }
        std::string missing;
        auto bind = [&](const char* name) {
            dlerror();
            void* f = dlsym(lib, name);
            if (!f) {
                const char* why = dlerror();
                missing += std::string(missing.empty() ? "" : "; ") + (why ? why : name);
            }
            return f;
        };
        create = reinterpret_cast<CreateRawFileFn>(bind("CreateRawFile"));
        write = reinterpret_cast<WriteRawScanAndIndexFn>(bind("WriteRawScanAndIndex"));
        close = reinterpret_cast<CloseRawFileFn>(bind("CloseRawFile"));
        if (!missing.empty()) failure = "the raw data writer " + module + " lacks its exports: " + missing;
        return missing.empty();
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

// What the writer said of its last failure (": reason"), empty when nothing.
inline std::string writerReason() {
    zx::com::ErrorInfo why;
    return zx::com::takeErrorInfo(&why) && !why.description.empty() ? ": " + why.description : std::string();
}

// Writes a whole run through the raw data writer as the server does; the
// slowest scan write (its status record and the scan, in milliseconds) goes
// to *slowest. False on any failure, the reason in *failure.
inline bool writeStoreRun(const std::string& path, const ServerRun& run, double* slowest,
                          std::string* failure = nullptr) {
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
    zx::com::clearErrorInfo();
    if (w->create(name.c_str(), &raw, &ms, 10.0, u"Z", u"M", u"R", u"S", nullptr) != 1) {
        why = "the raw data writer could not create " + path + writerReason() + freeSpaceNote(path);
        return false;
    }
    const StatusLog& log = statusLog();
    std::vector<unsigned char> record = log.record;
    bool ok = true;
    for (int k = 0; k < run.scans && ok; ++k) {
        MBS_ScanIndex ix = run.indexFor(k);
        const std::vector<unsigned char>& data = run.data[size_t(k) % run.data.size()];
        zx::com::clearErrorInfo();
        const auto t0 = std::chrono::steady_clock::now();
        if (k == 0) {
            log.setHeader(ms);
            ok = SUCCEEDED(ms->WriteStatusLogHeader());
        }
        ok = ok && SUCCEEDED(ms->WriteStatusLog(static_cast<float>(ix.m_dStartTime), record.data())) &&
             w->write(ms, 0, data.data(), static_cast<LONG>(data.size()), &ix) == 1;
        const double ms1 = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        *slowest = std::max(*slowest, ms1);
        if (!ok)
            why = zx::cformat("writing scan %d of %d to ", k + 1, run.scans) + path + " failed" + writerReason() +
                  freeSpaceNote(path);
    }
    zx::com::clearErrorInfo();
    const bool closed = w->close(raw, ms) == 1;
    if (ok && !closed) why = "closing " + path + " failed" + writerReason() + freeSpaceNote(path);
    return closed && ok;
}

}  // namespace zx::bench
