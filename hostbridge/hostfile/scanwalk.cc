// Walking a controller's scans: the scan indexes of a range, the scans next
// to a scan number, and reading a scan's packets with statements kept on
// the connection (rule 23).
#include <algorithm>
#include <cstring>

#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/hostfile/rawdb.h"

namespace hostfile {

namespace {
// Statement slots of the store (hostfile.cc keeps 0 to 19).
enum Slot { kIndexRange = 20, kPacketIds = 21, kPacket = 22, kNext = 23, kPrev = 24 };
}  // namespace

// A missing db_, a first above last and a range without scans all give the same empty vector.
std::vector<_fi_scan_index> CVirtualMS::GetScanIndexes(long first, long last) const {
    std::vector<_fi_scan_index> out;
    if (!db_ || first > last) return out;
    auto held = hold();
    Stmt& s = db_->cached(kIndexRange,
                          "SELECT " HOSTFILE_SCAN_INDEX_COLUMNS " FROM scan_index WHERE controller = ? AND scan_number BETWEEN ? AND ? ORDER BY scan_number");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(first)).bind(3, static_cast<int64_t>(last));
    // The most rows that distinct scan numbers can fill: 5 to 7 gives 3. Should the table hold a
    // scan number twice, the loop stops at this count, so the result never outgrows the range.
    const int64_t bound = static_cast<int64_t>(last) - first + 1;
    while (s.step()) {
        if (static_cast<int64_t>(out.size()) >= bound) break;
        readScanIndexRow(s, &out.emplace_back());
    }
    // The loop can stop in the middle of the rows, and a stepped statement holds its read open
    // until it is reset.
    s.reset();
    return out;
}

// False means no db_ or no index row for the scan, and out is then untouched. A scan whose packet
// rows are all missing still answers true, with out emptied.
bool CVirtualMS::ReadPackets(long scanNumber, std::vector<std::pair<int, std::vector<uint8_t>>>* out) const {
    if (!db_) return false;
    auto held = hold();
    ReadSnapshot snapshot(*db_);
    Stmt& s = db_->cached(kPacketIds, "SELECT packet_ids FROM scan_index WHERE controller = ? AND scan_number = ?");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(scanNumber));
    if (!s.step()) {
        s.reset();
        return false;
    }
    std::vector<uint8_t> list = s.blob(0);
    s.reset();
    // At most 16 ids are taken, and trailing bytes that fill no whole id are dropped: a list of 20
    // bytes gives 2 ids.
    const size_t n = std::min<size_t>(list.size() / sizeof(int64_t), 16);
    size_t used = 0;
    Stmt& p = db_->cached(kPacket, "SELECT packet_type, data FROM scan_packet WHERE id = ? AND controller = ?");
    for (size_t k = 0; k < n; ++k) {
        int64_t id;
        std::memcpy(&id, list.data() + k * sizeof id, sizeof id);
        // SQLite refuses new bindings on a statement that has been stepped, so it is reset before
        // each id.
        p.reset();
        p.bind(1, id).bind(2, controllerId_);
        if (!p.step()) continue;
        // Entries already in out are overwritten in place, so their byte buffers can be used
        // again. An id without a packet row does not advance used: with ids a, b, c and b missing,
        // c lands in entry 1 and the resize below cuts off older entries.
        if (out->size() <= used) out->emplace_back();
        auto& [type, bytes] = (*out)[used++];
        type = p.i32(0);
        p.blobInto(1, &bytes);
    }
    p.reset();
    out->resize(used);
    return true;
}

bool CVirtualMS::ReadScan(const _fi_scan_index& index, CRawScan* out) const {
    if (!db_) return false;
    auto held = hold();
    ReadSnapshot snapshot(*db_);
    Stmt& s = db_->cached(kPacketIds, "SELECT packet_ids FROM scan_index WHERE controller = ? AND scan_number = ?");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(index.m_nScanNumber));
    // Kept per thread so that its memory serves the next call; the clear drops the ids of the
    // previous scan.
    thread_local std::vector<int64_t> ids;
    ids.clear();
    if (!s.step()) {
        s.reset();
        return false;
    }
    // This pointer belongs to SQLite and ends with the reset, so the ids are copied out first. The
    // copy goes byte by byte because the blob need not be aligned for int64_t.
    const uint8_t* list = static_cast<const uint8_t*>(sqlite3_column_blob(s.handle(), 0));
    const size_t n = std::min<size_t>(static_cast<size_t>(sqlite3_column_bytes(s.handle(), 0)) / sizeof(int64_t), 16);
    for (size_t k = 0; k < n; ++k) {
        int64_t id;
        std::memcpy(&id, list + k * sizeof id, sizeof id);
        ids.push_back(id);
    }
    s.reset();
    decodeStored(index, ids, out);
    return true;
}

long CVirtualMS::NextScanNumber(long scanNumber) const {
    if (!db_) return -1;
    auto held = hold();
    Stmt& s = db_->cached(kNext, "SELECT min(scan_number) FROM scan_index WHERE controller = ? AND scan_number > ?");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(scanNumber));
    // An aggregate without GROUP BY gives one row even when nothing matches, holding NULL, so the
    // null test is what detects the last scan. For scans 3 and 8, 3 gives 8 and 8 gives -1.
    long r = s.step() && !s.isNull(0) ? static_cast<long>(s.i64(0)) : -1;
    s.reset();
    return r;
}

long CVirtualMS::PrevScanNumber(long scanNumber) const {
    if (!db_) return -1;
    auto held = hold();
    Stmt& s = db_->cached(kPrev, "SELECT max(scan_number) FROM scan_index WHERE controller = ? AND scan_number < ?");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(scanNumber));
    // As in NextScanNumber, NULL means that no lower scan exists and becomes -1. The value is read
    // before the reset ends the row.
    long r = s.step() && !s.isNull(0) ? static_cast<long>(s.i64(0)) : -1;
    s.reset();
    return r;
}

// The event is built from the index entry alone, without reading the store: any packet type other
// than kProfile gives profile 0, and the entry's low and high mass become the single mass range.
CScanEvent DefaultScanEvent(const _fi_scan_index& ix) {
    CScanEvent e;
    e.profile = ix.m_nPacketType == hostfile::kProfile ? 1 : 0;
    e.accurateMass = 2;  // accurate mass off
    e.massRanges.push_back({ix.m_dLowMass, ix.m_dHighMass});
    return e;
}

}  // namespace hostfile
