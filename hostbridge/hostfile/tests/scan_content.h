// Scans and status-log records whose content follows from their number, as
// the instrument server writes them, for tests that write in one process
// and check in another: what a scan holds is known from its number alone.
#pragma once
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "platform/testkit/testkit.h"

namespace scantest {

// The library's segment records of a profile scan: one segment from first
// to last mass, then the closing record at the data's end.
inline std::vector<uint8_t> profileIndex(float first, float last, double step, int64_t endOffset) {
    std::vector<uint8_t> out(56, 0);
    std::memcpy(out.data() + 4, &first, 4);
    std::memcpy(out.data() + 8, &last, 4);
    std::memcpy(out.data() + 12, &step, 8);
    std::memset(out.data() + 28 + 4, 0xFF, 16);
    std::memcpy(out.data() + 48, &endOffset, 8);
    return out;
}

// The intensity of point (or peak) i of scan n: 1 to 2^24, so that sums are
// exact.
inline uint32_t intensityOf(int n, size_t i) {
    return ((static_cast<uint32_t>(n) * 2654435761u) ^ (static_cast<uint32_t>(i) * 40503u)) % 0xFFFFFFu + 1;
}

// A scan as the server writes it: its data packet (profile points, 4 bytes
// each, or centroid peaks, 8 bytes each, about `bytes` long), the profile
// scan's segment records, and its index, whose total ion current is the sum
// of its intensities.
struct Scan {
    bool profile = false;
    std::vector<uint8_t> data, segments;
    hostfile::_fi_scan_index index;
    std::vector<uint32_t> intensities;
};

inline Scan scanOf(int n, bool profile, size_t bytes) {
    Scan s;
    s.profile = profile;
    const size_t count = std::max<size_t>(bytes / (profile ? 4 : 8), 2);
    s.data.resize(count * (profile ? 4 : 8));
    double tic = 0, bpi = 0, bpm = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = intensityOf(n, i);
        s.intensities.push_back(v);
        tic += v;
        const double mass = 100 + (profile ? 0.01 : 0.25) * static_cast<double>(i);
        if (v > bpi) {
            bpi = v;
            bpm = mass;
        }
        uint8_t* p = s.data.data() + i * (profile ? 4 : 8);
        if (profile) {
            const uint32_t word = 0x80000000u | v;
            std::memcpy(p, &word, 4);
        } else {
            // Flags, 24-bit intensity, integer mass, mass fraction.
            p[0] = 0;
            p[1] = v & 0xFF;
            p[2] = (v >> 8) & 0xFF;
            p[3] = (v >> 16) & 0xFF;
            const uint16_t whole = static_cast<uint16_t>(mass);
            const uint16_t fraction = static_cast<uint16_t>((mass - whole) * 65536);
            std::memcpy(p + 4, &whole, 2);
            std::memcpy(p + 6, &fraction, 2);
        }
    }
    hostfile::_fi_scan_index& ix = s.index;
    ix.m_nScanNumber = n;
    ix.m_dStartTime = 0.001 * n;
    ix.m_nPacketType = profile ? hostfile::kProfile : hostfile::kCentroid;
    ix.m_nNumberPackets = static_cast<int32_t>(count);
    ix.m_nlScanTypeIndex = profile ? 0 : 1;
    ix.m_dLowMass = 100;
    ix.m_dHighMass = 100 + (profile ? 0.01 : 0.25) * static_cast<double>(count - 1);
    ix.m_dTIC = tic;
    ix.m_dBasePeakIntensity = bpi;
    ix.m_dBasePeakMass = bpm;
    if (profile)
        s.segments = profileIndex(100.f, static_cast<float>(ix.m_dHighMass), 0.01, static_cast<int64_t>(s.data.size()));
    return s;
}

// The status-log header the tests write: kStatusFields doubles and the
// scan's number.
constexpr int kStatusFields = 24;
inline CGenericDataHeader statusHeader() {
    CGenericDataHeader h;
    for (int k = 0; k <= kStatusFields; ++k) {
        CGenericDataItem it;
        it.label = "Read-back " + std::to_string(k);
        it.dataType = static_cast<MBS_DataTypes>(k < kStatusFields ? hostfile::kDouble : hostfile::kULong);
        it.precision = k < kStatusFields ? 8 : 4;
        it.size = static_cast<uint32_t>(it.precision);
        h.Add(std::move(it));
    }
    return h;
}
inline std::vector<uint8_t> statusRecord(int n) {
    std::vector<uint8_t> out(kStatusFields * 8 + 4);
    for (int k = 0; k < kStatusFields; ++k) {
        const double v = n + 0.01 * k;
        std::memcpy(out.data() + 8 * k, &v, 8);
    }
    const uint32_t number = static_cast<uint32_t>(n);
    std::memcpy(out.data() + kStatusFields * 8, &number, 4);
    return out;
}

// Writes scan n with its status-log record before it, as the server does;
// false when the writer refused any of it.
inline bool writeScan(hostfile::CVirtualMS& w, const Scan& s) {
    const std::vector<uint8_t> record = statusRecord(s.index.m_nScanNumber);
    // Stamped at or just below the scan's start time, as the server does.
    float time = static_cast<float>(s.index.m_dStartTime);
    if (static_cast<double>(time) > s.index.m_dStartTime) time = std::nextafter(time, -HUGE_VALF);
    if (!w.WriteStatusLog(time, record.data(), record.size())) return false;
    if (!w.WriteInstData(s.data.data(), s.data.size(), s.profile ? hostfile::kProfile : hostfile::kCentroid))
        return false;
    if (s.profile && !w.WriteInstData(s.segments.data(), s.segments.size(), hostfile::kProfileIndex)) return false;
    return w.WriteInstScanIndex(s.index) == 1;
}

// What differs between scan n as the library decodes it and as it was
// written (its points, their sum against the stored total, its index);
// empty when nothing does.
inline std::string checkDecoded(const hostfile::CVirtualMS& ms, const Scan& want) {
    const int n = want.index.m_nScanNumber;
    const std::string of = "scan " + std::to_string(n) + ": ";
    hostfile::_fi_scan_index ix;
    if (!ms.GetScanIndex(n, &ix)) return of + "no index";
    if (ix.m_dTIC != want.index.m_dTIC || ix.m_nNumberPackets != want.index.m_nNumberPackets ||
        ix.m_dStartTime != want.index.m_dStartTime || ix.m_nPacketType != want.index.m_nPacketType)
        return of + "index differs";
    hostfile::CRawScan scan;
    if (!ms.GetScan(n, &scan)) return of + "cannot be read";
    double sum = 0;
    size_t i = 0;
    for (const auto& segment : scan.segments)
        for (const hostfile::_fi_data_peak& p : segment.peaks) {
            if (i >= want.intensities.size() || p.intensity != want.intensities[i])
                return of + "point " + std::to_string(i) + " differs";
            sum += p.intensity;
            ++i;
        }
    if (i != want.intensities.size())
        return of + std::to_string(i) + " points instead of " + std::to_string(want.intensities.size());
    if (sum != ix.m_dTIC) return of + "decoded sum differs from the stored total";
    return "";
}

// The same with plain SQLite on the file's tables (no library): the
// scan's stored packets byte for byte and its status-log record
// (controller is the file's row id of the writer's controller).
inline std::string checkStored(sqlite3* db, int64_t controller, const Scan& want) {
    const int n = want.index.m_nScanNumber;
    const std::string of = "scan " + std::to_string(n) + ": ";
    auto blobs = [&](const char* sql, int64_t a, int64_t b, std::vector<std::vector<uint8_t>>* out) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(db));
        sqlite3_bind_int64(st, 1, a);
        sqlite3_bind_int64(st, 2, b);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
            out->emplace_back(p, p + sqlite3_column_bytes(st, 0));
        }
        std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return why;
    };
    std::vector<std::vector<uint8_t>> ids, packets, records;
    std::string why = blobs("SELECT packet_ids FROM scan_index WHERE controller = ?1 AND scan_number = ?2",
                            controller, n, &ids);
    if (!why.empty()) return of + why;
    if (ids.size() != 1 || ids[0].size() != (want.profile ? 16u : 8u)) return of + "no index or packet list";
    for (size_t k = 0; k < ids[0].size() / 8; ++k) {
        int64_t id;
        std::memcpy(&id, ids[0].data() + 8 * k, 8);
        why = blobs("SELECT data FROM scan_packet WHERE id = ?1 AND controller = ?2", id, controller, &packets);
        if (!why.empty()) return of + why;
    }
    if (packets.size() != ids[0].size() / 8 || packets[0] != want.data ||
        (want.profile && packets[1].size() != want.segments.size()))
        return of + "stored packets differ";
    why = blobs("SELECT record FROM status_log WHERE controller = ?1 AND seq = ?2", controller, n - 1, &records);
    if (!why.empty()) return of + why;
    if (records.size() != 1 || records[0] != statusRecord(n)) return of + "status-log record differs";
    return "";
}

// Turns a file into one of 64 KiB pages, as files were made before the
// pages became small (with plain sqlite3). Empty when it did, else what
// sqlite3 said.
inline std::string toLargePages(const std::string& path) {
    std::string out;
    const int rc = zx::test::runCommand("sqlite3 '" + path +
                                            "' 'PRAGMA journal_mode=DELETE; PRAGMA page_size=65536; VACUUM; "
                                            "PRAGMA journal_mode=WAL; PRAGMA page_size' 2>&1",
                                        &out);
    return rc == 0 && out.size() >= 6 && out.substr(out.rfind('\n', out.size() - 2) + 1) == "65536\n"
               ? std::string()
               : "sqlite3 could not make 64 KiB pages of " + path + ": " + out;
}

// A plain SQLite reader's hold on one state of a raw file: the file opened
// with the flags given (SQLITE_OPEN_READWRITE, as the sqlite3 command and
// Python's module open it, or SQLITE_OPEN_READONLY) and a read transaction
// begun, which holds that state until it ends; *scans is the scan count
// it sees. Null when that failed.
inline sqlite3* holdStateOf(const std::string& path, int flags, int* scans) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const bool held = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                      sqlite3_prepare_v2(db, "SELECT count(*) FROM scan_index", -1, &st, nullptr) == SQLITE_OK &&
                      sqlite3_step(st) == SQLITE_ROW;
    *scans = held ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    if (!held) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace scantest
