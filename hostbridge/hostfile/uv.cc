#include "hostbridge/hostfile/uv.h"

#include <cmath>
#include <utility>

#include "hostbridge/hostfile/rawdb.h"

namespace hostfile {

namespace {
constexpr size_t kMaxPacketsPerScan = 16;
}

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
        Stmt s(db_->handle(), "SELECT coalesce(max(scan_number), 0) FROM uv_scan_index WHERE controller = ?");
        s.bind(1, controllerId_);
        s.step();
        if (s.i64(0) != 0) throw Error("new UV controller already has scans");
    } catch (const std::exception& e) {
        setError(e);
        writable_ = false;
        db_->rollback();
    }
}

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
    if (!writable_ || (!data && size) || size > hostfile::kMaxBlob) return false;
    if (pendingIds_.size() >= kMaxPacketsPerScan) return false;
    return step([&] {
        Stmt& ps = db_->cached(5, "INSERT INTO scan_packet(controller, packet_type, data) VALUES (?, ?, ?)");
        ps.bind(1, controllerId_).bind(2, type).bindBlob(3, data, size).run();
        pendingIds_.push_back(sqlite3_last_insert_rowid(db_->handle()));
        pendingBytes_ += size;
    });
}

int CVirtualUV::WriteInstScanIndex(const _fi_uv_scan_index& ix) {
    std::vector<int64_t> ids = std::exchange(pendingIds_, {});
    uint64_t bytes = std::exchange(pendingBytes_, 0);
    if (!writable_ || !db_) return 0;
    auto held = hold();
    RunHeader& h = runHeader_;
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
        dataOffset_ += bytes;
        return 1;
    } catch (const std::exception& e) {
        setError(e);
        h = old;
        db_->rollback();
        return 0;
    }
}

}  // namespace hostfile
