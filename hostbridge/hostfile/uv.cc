/*
 * Stores the scans of a UV controller in the file's database and reads them back. Packets go in
 * first: WriteInstData inserts each one and remembers its row id, and WriteInstScanIndex then ties
 * the remembered ids to one scan, updates the run header and commits. Reading runs the other way,
 * from the index row to its packet ids, to the packet bytes, to the doubles they hold. Writers
 * depend on start times never falling, since the search by time relies on it.
 */
#include "hostbridge/hostfile/uv.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "hostbridge/hostfile/rawdb.h"

namespace hostfile {

namespace {

// Bounds both sides: WriteInstData refuses a seventeenth packet, and readUVIndexRow takes no more
// ids than this from a row.
constexpr size_t kMaxPacketsPerScan = 16;
constexpr int kChannelPacket = 12;  // the channel UV packet type
constexpr size_t kReadingSize = 8;

// The columns of a UV scan index row, in the order readUVIndexRow takes
// them.
#define HOSTFILE_UV_INDEX_COLUMNS "scan_number, data_offset, packet_type, num_channels, start_time, tic, packet_ids"

// Column positions 0 to 6 follow HOSTFILE_UV_INDEX_COLUMNS, so a change to that list must be made
// here too. Fields without a column keep their zero defaults.
void readUVIndexRow(const Stmt& s, _fi_uv_scan_index* out, std::vector<int64_t>* packetIds) {
    *out = _fi_uv_scan_index{};
    out->m_nScanNumber = s.i32(0);
    out->m_ulDataOffset = static_cast<uint32_t>(s.i64(1));
    out->m_nPacketType = s.i32(2);
    out->m_nNumberOfChannels = s.i32(3);
    out->m_dStartTime = s.dbl(4);
    out->m_dTIC = s.dbl(5);
    const auto* list = static_cast<const uint8_t*>(sqlite3_column_blob(s.handle(), 6));
    // The packet count comes from the blob's length: 24 bytes give 3 ids, and a tail shorter than
    // 8 bytes is dropped.
    const size_t n = std::min(static_cast<size_t>(sqlite3_column_bytes(s.handle(), 6)) / sizeof(int64_t),
                              kMaxPacketsPerScan);
    packetIds->clear();
    for (size_t k = 0; k < n; ++k) {
        int64_t id;
        // Copied rather than cast, because the blob need not be aligned for int64_t.
        std::memcpy(&id, list + k * sizeof id, sizeof id);
        packetIds->push_back(id);
    }
    out->m_nNumberPackets = static_cast<int32_t>(n);
}

// One reading of a channel packet: eight bytes, least significant first.
double readingAt(const uint8_t* p) {
    // Built from the last byte down, so the result does not depend on the machine's byte order: 00
    // 00 00 00 00 00 F0 3F becomes 0x3FF0000000000000, which is 1.0.
    uint64_t bits = 0;
    for (int i = static_cast<int>(kReadingSize) - 1; i >= 0; --i) bits = (bits << 8) | p[i];
    return std::bit_cast<double>(bits);
}

}  // namespace

CVirtualUV::CVirtualUV(const std::string& fileName, int, long, long) {
    openWriter(fileName, hostfile::kUV);
    if (IsError()) return;
    auto held = hold();
    try {
        db_->begin();
        db_->exec(
            "CREATE TABLE IF NOT EXISTS uv_scan_index(controller INTEGER, scan_number INTEGER, data_offset INTEGER, "
            "packet_type INTEGER, num_channels INTEGER, start_time REAL, tic REAL, packet_ids BLOB, "
            "PRIMARY KEY (controller, scan_number))");
        // Scan numbers start at 1 for a new controller, so rows already under its id would clash
        // with the primary key. coalesce turns the null maximum of an empty set into 0.
        Stmt s(db_->handle(), "SELECT coalesce(max(scan_number), 0) FROM uv_scan_index WHERE controller = ?");
        s.bind(1, controllerId_);
        s.step();
        if (s.i64(0) != 0) throw Error("new UV controller already has scans");
    } catch (const std::exception& e) {
        setError(e);
        // The constructor does not throw for this; the later write calls see the flag and refuse.
        writable_ = false;
        db_->rollback();
    }
}

// Packets still pending belong to no scan, so their rows are deleted before the writer ends.
// Exceptions are swallowed because a destructor must not let them out.
CVirtualUV::~CVirtualUV() {
    auto held = hold();
    if (writable_ && db_ && !pendingIds_.empty()) {
        try {
            db_->begin();
            deletePackets(pendingIds_);
        } catch (...) {
        }
    }
    endWriter();
}

// Runs f inside a transaction and under the lock, turning an exception into the stored error and
// false. It does not commit; that is left to WriteInstScanIndex.
template <class F>
bool CVirtualUV::step(F&& f) {
    if (!writable_ || !db_) return false;
    auto held = hold();
    try {
        db_->begin();
        f();
        return true;
    } catch (const std::exception& e) {
        setError(e);
        return false;
    }
}

void CVirtualUV::deletePackets(const std::vector<int64_t>& ids) {
    Stmt d(db_->handle(), "DELETE FROM scan_packet WHERE id = ?");
    for (int64_t id : ids) {
        d.reset();
        d.bind(1, id).run();
    }
}

bool CVirtualUV::WriteInstData(const uint8_t* data, size_t size, int type, long, int) {
    // Null data is accepted only together with size 0, as an empty packet.
    if (!writable_ || (!data && size) || size > hostfile::kMaxBlob) return false;
    if (pendingIds_.size() >= kMaxPacketsPerScan) return false;
    return step([&] {
        Stmt& ps = db_->cached(5, "INSERT INTO scan_packet(controller, packet_type, data) VALUES (?, ?, ?)");
        ps.bind(1, controllerId_).bind(2, type).bindBlob(3, data, size).run();
        // Read straight after the insert, while the lock is held, so the id is that of this
        // packet. A failed insert throws before the id and the bytes are counted.
        pendingIds_.push_back(sqlite3_last_insert_rowid(db_->handle()));
        pendingBytes_ += size;
    });
}

int CVirtualUV::WriteInstScanIndex(const _fi_uv_scan_index& ix) {
    // Taken out first, so the next scan starts with no packets however this call ends.
    std::vector<int64_t> ids = std::exchange(pendingIds_, {});
    uint64_t bytes = std::exchange(pendingBytes_, 0);
    if (!writable_ || !db_) return 0;
    auto held = hold();
    RunHeader& h = runHeader_;
    // NaN compares false with everything and would slip past the order test, hence isfinite. An
    // equal time passes: after 1.50, another 1.50 is stored and 1.49 is refused.
    if (!std::isfinite(ix.m_dStartTime) || (h.numSpectra > 0 && ix.m_dStartTime < h.endTime)) {
        step([&] { deletePackets(ids); });
        return 0;
    }
    RunHeader old = h;
    try {
        db_->begin();
        int32_t scan = h.numSpectra + 1;
        Stmt& s = db_->cached(30,
                              "INSERT INTO uv_scan_index(controller, scan_number, data_offset, packet_type, "
                              "num_channels, start_time, tic, packet_ids) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        // The offset is the sum before this scan: if the first scan's packets total 32 bytes, it
        // gets 0 and the second gets 32.
        s.bind(1, controllerId_).bind(2, scan).bind(3, static_cast<int64_t>(dataOffset_))
            .bind(4, ix.m_nPacketType).bind(5, ix.m_nNumberOfChannels).bind(6, ix.m_dStartTime).bind(7, ix.m_dTIC)
            .bindBlob(8, ids.data(), ids.size() * sizeof(int64_t)).run();
        if (h.numSpectra == 0) {
            h.firstSpectrum = scan;
            h.startTime = ix.m_dStartTime;
        }
        h.lastSpectrum = scan;
        h.numSpectra = scan;
        h.endTime = ix.m_dStartTime;
        h.maxIntegratedIntensity = std::max(h.maxIntegratedIntensity, ix.m_dTIC);
        saveRunHeader();
        db_->commit();
        // Moves on only after the commit, so a failed scan leaves no gap in the offsets.
        dataOffset_ += bytes;
        return 1;
    } catch (const std::exception& e) {
        setError(e);
        // The rollback covers the database only; the header in memory has to be put back by hand.
        h = old;
        db_->rollback();
        return 0;
    }
}

bool CVirtualUV::GetUVScanIndex(long scanNumber, _fi_uv_scan_index* out) const {
    if (!db_) return false;
    auto held = hold();
    Stmt s(db_->handle(),
           "SELECT " HOSTFILE_UV_INDEX_COLUMNS " FROM uv_scan_index WHERE controller = ? AND scan_number = ?");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(scanNumber));
    if (!s.step()) return false;
    std::vector<int64_t> ids;
    readUVIndexRow(s, out, &ids);
    return true;
}

// Gives the last scan starting at or before t, the first scan when t precedes them all, or -1 when
// there are none. With starts 0.1, 0.2 and 0.3, t = 0.25 gives 2 and t = 0.05 gives 1.
long CVirtualUV::FindScanPosition(double t) const {
    if (!db_) return -1;
    auto held = hold();
    ReadSnapshot snapshot(*db_);
    // Start times never fall as scan numbers rise.
    Stmt s(db_->handle(), "SELECT max(scan_number) FROM uv_scan_index WHERE controller = ? AND start_time <= ?");
    s.bind(1, controllerId_).bind(2, t);
    // max over no rows still yields one row, holding null, so the null test decides.
    if (s.step() && !s.isNull(0)) return static_cast<long>(s.i64(0));
    Stmt f(db_->handle(), "SELECT min(scan_number) FROM uv_scan_index WHERE controller = ?");
    f.bind(1, controllerId_);
    return f.step() && !f.isNull(0) ? static_cast<long>(f.i64(0)) : -1;
}

std::vector<UVScan> CVirtualUV::GetUVScans(long first, long last) const {
    std::vector<UVScan> out;
    if (!db_ || first > last) return out;
    auto held = hold();
    ReadSnapshot snapshot(*db_);
    Stmt s(db_->handle(), "SELECT " HOSTFILE_UV_INDEX_COLUMNS
                          " FROM uv_scan_index WHERE controller = ? AND scan_number BETWEEN ? AND ? "
                          "ORDER BY scan_number");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(first)).bind(3, static_cast<int64_t>(last));
    Stmt p(db_->handle(), "SELECT packet_type, data FROM scan_packet WHERE id = ? AND controller = ?");
    const int64_t bound = static_cast<int64_t>(last) - first + 1;
    std::vector<int64_t> ids;
    uint8_t bytes[kMaxUVChannels * kReadingSize];
    while (static_cast<int64_t>(out.size()) < bound && s.step()) {
        UVScan& scan = out.emplace_back();
        readUVIndexRow(s, &scan.index, &ids);
        // The clamp keeps want within the bytes buffer: 3 channels ask for 24 bytes, 9 for 32, a
        // negative count for none.
        const size_t want = static_cast<size_t>(std::clamp(scan.index.m_nNumberOfChannels, 0, kMaxUVChannels)) *
                            kReadingSize;
        size_t have = 0;
        for (int64_t id : ids) {
            if (have >= want) break;
            p.reset();
            p.bind(1, id).bind(2, controllerId_);
            // A missing row or another packet type is passed over, and the later packets still
            // join on.
            if (!p.step() || p.i32(0) != kChannelPacket) continue;
            const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(p.handle(), 1));
            // Takes only what is still wanted: with want 32, two packets of 20 bytes give 20 and
            // then 12.
            const size_t n = std::min(static_cast<size_t>(sqlite3_column_bytes(p.handle(), 1)), want - have);
            if (n) std::memcpy(bytes + have, data, n);
            have += n;
        }
        // Only whole readings count: 20 joined bytes give two, and the last 4 are left out.
        for (size_t k = 0; k + kReadingSize <= have; k += kReadingSize) scan.readings.push_back(readingAt(bytes + k));
    }
    return out;
}

}  // namespace hostfile
