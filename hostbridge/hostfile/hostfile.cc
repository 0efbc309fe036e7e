/*
 * Stores and reads raw files as SQLite databases. CRawfile opens or creates the file and hands out
 * one view per controller; a CVirtualData or CVirtualMS made with a file name is a writer that
 * shares the store of its path with other writers. Writes gather in an open transaction until a
 * scan index, a save or the end of the writer commits them. Packets wait in pendingIds_ until
 * WriteInstScanIndex ties them to a scan. The cached runHeader_ runs ahead of its stored row, and
 * loadCaches makes up the difference. The store's lock is recursive, so methods holding it may
 * call each other.
 */
#include "hostbridge/hostfile/hostfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "hostbridge/hostfile/rawdb.h"
#include "hostbridge/hostfile/uv.h"

namespace hostfile {

namespace {

// ------------------------------------------------------------ byte records

class ByteWriter {
public:
    void i32(int32_t v) { put(&v, 4); }
    void f64(double v) { put(&v, 8); }
    // Copies the value's bytes as they lie in memory, so records carry the byte order of the
    // machine. ByteReader::get is the exact counterpart.
    void put(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    std::vector<uint8_t> out;
};

class ByteReader {
public:
    ByteReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    int32_t i32() {
        int32_t v;
        get(&v, 4);
        return v;
    }
    double f64() {
        double v;
        get(&v, 8);
        return v;
    }
    // Checked before the caller sizes a vector by it, so a damaged record cannot ask for a huge
    // allocation. 0 and max itself are both allowed.
    int32_t count(int32_t max) {
        int32_t n = i32();
        if (n < 0 || n > max) throw Error("scan event record: count out of range");
        return n;
    }
    void get(void* d, size_t n) {
        // pos_ moves only after this test has passed and so never exceeds n_; the subtraction
        // cannot wrap.
        if (n > n_ - pos_) throw Error("scan event record too short");
        std::memcpy(d, p_ + pos_, n);
        pos_ += n;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

constexpr int32_t kScanEventVersion = 1;

// FILETIME counts 100 ns steps from 1601, so microseconds since 1970 are multiplied by 10 and
// shifted by the distance between the two epochs. One second after the start of 1970 gives
// 10000000 + 116444736000000000 = 116444736010000000.
uint64_t nowFileTime() {
    using namespace std::chrono;
    auto t = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<uint64_t>(t) * 10u + 116444736000000000ull;
}

std::string creatorName() {
    const char* u = std::getenv("USER");
    return u && *u ? u : "unknown";
}

// Header rows of a new file, inside the caller's transaction.
void initNewFile(RawDb& db, const std::string& path) {
    // A new file starts with in_acquisition at 1. The flag is cleared when the last owner's writer
    // ends or when CRawfile::OnFinish is called with partial 0, so a file whose writer was killed
    // still shows it.
    Stmt h(db.handle(),
           "INSERT INTO file_header(id, creator, version, created, in_acquisition, in_acquisition2) "
           "VALUES (1, ?, ?, ?, 1, 0)");
    h.bind(1, creatorName()).bind(2, 1).bind(3, static_cast<int64_t>(nowFileTime())).run();
    std::filesystem::path p(path);
    Stmt s(db.handle(),
           "INSERT INTO seq_row(id, row_number, sample_type, injection_volume, sample_weight, sample_volume, "
           "istd_amount, dilution_factor, level, sample_name, sample_id, comment, user_text0, user_text1, "
           "user_text2, user_text3, user_text4, inst_method, proc_method, raw_file_name, data_path, vial, "
           "cal_file) VALUES (1, 1, 0, 0, 0, 0, 0, 1, '', '', '', '', '', '', '', '', '', '', '', ?, ?, '', '')");
    // The path is split in two: "/data/run/a.raw" is stored as raw_file_name "a.raw" and data_path
    // "/data/run".
    s.bind(1, p.filename().string()).bind(2, p.parent_path().string()).run();
}

// A new file (rule 1) with its header rows and the rows of more, all made
// in the transaction that creates it.
std::shared_ptr<RawDb> createStore(const std::string& path, const RawDb::InitialRows& more = {}) {
    return std::make_shared<RawDb>(path, true, false, [&](RawDb& db) {
        initNewFile(db, path);
        if (more) more(db);
    });
}

// Resets a cached statement when the call ends, so that a reader holds no
// read transaction between calls (it must see the next commit).
struct ResetAfter {
    Stmt& s;
    ~ResetAfter() { s.reset(); }
};

// The run header row is brought up to date at every this many scans (and
// whenever a record or a setting is written, and at the end of a writer);
// readers add the scans indexed since (rule 7), at most this many.
constexpr int32_t kRunHeaderEvery = 64;

// Adds a scan to the run header (rule 7).
void addScan(RunHeader& h, const _fi_scan_index& ix) {
    // The first scan sets the lower bounds outright. The row starts with zeros, and taking the
    // minimum with 0 would hold lowMass at 0 for good.
    if (h.numSpectra == 0) {
        h.firstSpectrum = ix.m_nScanNumber;
        h.startTime = ix.m_dStartTime;
        h.lowMass = ix.m_dLowMass;
        h.highMass = ix.m_dHighMass;
    }
    h.lastSpectrum = ix.m_nScanNumber;
    h.numSpectra += 1;
    h.endTime = ix.m_dStartTime;
    h.lowMass = std::min(h.lowMass, ix.m_dLowMass);
    h.highMass = std::max(h.highMass, ix.m_dHighMass);
    h.maxIntegratedIntensity = std::max(h.maxIntegratedIntensity, ix.m_dTIC);
    // Converting a double beyond the range of int32_t is undefined, so the value is clamped first:
    // an intensity of 3e9 is kept as 2147483647.
    double bpi = std::clamp(ix.m_dBasePeakIntensity, 0.0, 2147483647.0);
    h.maxIntensity = std::max(h.maxIntensity, static_cast<int32_t>(bpi));
}

// loadCaches reads these columns by position with a running index. A column added here needs its
// read at the same place there.
const char* const kRunHeaderColumns =
    "first_spectrum, last_spectrum, num_spectra, num_status_log, num_error_log, num_trailer, num_tune, "
    "max_integrated_intensity, low_mass, high_mass, start_time, end_time, max_intensity, instrument_id, "
    "inlet_id, error_flag, sample_volume, sample_weight, vial_number, injection_volume, flags, "
    "acq_file_name, inst_desc, acq_date, operator, comment1, comment2, sample_amount_units, "
    "injection_amount_units, sample_volume_units, mass_resolution, expected_run_time";

}  // namespace

// ------------------------------------------------------------ generic data

int32_t FieldSize(int32_t type, long precision) {
    // The size in bytes of one field in a record. For the string types precision is the length in
    // characters, so a length of 10 takes 10 bytes as kCharString and 20 as kWCharString. -1 marks
    // an unknown type or a length outside 0 to 65536, and GetHeader and writeHeader refuse a
    // header with such a field.
    switch (type) {
    case kNull: return 0;
    case kChar: case kTrueFalse: case kYesNo: case kOnOff: case kUChar: return 1;
    case kShort: case kUShort: return 2;
    case kLong: case kULong: case kFloat: return 4;
    case kDouble: return 8;
    case kCharString: return precision < 0 || precision > 65536 ? -1 : static_cast<int32_t>(precision);
    case kWCharString: return precision < 0 || precision > 65536 ? -1 : static_cast<int32_t>(2 * precision);
    default: return -1;
    }
}

// ------------------------------------------------------------ scan events

std::vector<uint8_t> CScanEvent::serialize() const {
    // deserialize reads the same fields in the same order, with nothing in the record to tell them
    // apart, so a change here needs the same change there and a new kScanEventVersion. An event
    // without lists takes 156 bytes: 4 for the version, 27 flags of 4, 3 doubles and 5 counts of
    // 4. A reaction adds 28 and a mass range 16.
    ByteWriter w;
    w.i32(kScanEventVersion);
    for (int32_t v : {massAnalyzer, polarityPositive, profile, ionizationMode, sourceCIDFlag, sourceCIDType, cvFlag,
                      cvType, turboScanFlag, dependent, wideband, supplementalActivation, custom, accurateMass,
                      sectorScan, lock, fieldFreeRegion, ultra, enhanced, ecd, corona, photoIonization, mpd, scanType,
                      detector, msOrder, valid})
        w.i32(v);
    w.f64(ecdValue);
    w.f64(mpdValue);
    w.f64(detectorValue);
    w.i32(static_cast<int32_t>(reactions.size()));
    for (const auto& r : reactions) {
        w.f64(r.precursorMass);
        w.f64(r.energy);
        w.i32(r.energyValid);
        w.i32(r.activationType);
        w.i32(r.multipleActivation);
    }
    w.i32(static_cast<int32_t>(massRanges.size()));
    for (const auto& m : massRanges) {
        w.f64(m.low);
        w.f64(m.high);
    }
    for (const auto* v : {&sourceFragmentationValues, &compensationVoltageValues, &massCalibrators}) {
        w.i32(static_cast<int32_t>(v->size()));
        for (double d : *v) w.f64(d);
    }
    return std::move(w.out);
}

// Throws Error for another version, a count out of range or a record that ends early. Bytes after
// the last list are not looked at.
CScanEvent CScanEvent::deserialize(const uint8_t* data, size_t size) {
    ByteReader r(data, size);
    if (r.i32() != kScanEventVersion) throw Error("scan event record: unknown version");
    CScanEvent e;
    for (int32_t* v : {&e.massAnalyzer, &e.polarityPositive, &e.profile, &e.ionizationMode, &e.sourceCIDFlag,
                       &e.sourceCIDType, &e.cvFlag, &e.cvType, &e.turboScanFlag, &e.dependent, &e.wideband,
                       &e.supplementalActivation, &e.custom, &e.accurateMass, &e.sectorScan, &e.lock,
                       &e.fieldFreeRegion, &e.ultra, &e.enhanced, &e.ecd, &e.corona, &e.photoIonization, &e.mpd,
                       &e.scanType, &e.detector, &e.msOrder, &e.valid})
        *v = r.i32();
    e.ecdValue = r.f64();
    e.mpdValue = r.f64();
    e.detectorValue = r.f64();
    e.reactions.resize(static_cast<size_t>(r.count(hostfile::kMaxReactions)));
    for (auto& x : e.reactions) {
        x.precursorMass = r.f64();
        x.energy = r.f64();
        x.energyValid = r.i32() != 0;
        x.activationType = r.i32();
        x.multipleActivation = r.i32() != 0;
    }
    e.massRanges.resize(static_cast<size_t>(r.count(hostfile::kMaxMassRanges)));
    for (auto& m : e.massRanges) {
        m.low = r.f64();
        m.high = r.f64();
    }
    for (auto* v : {&e.sourceFragmentationValues, &e.compensationVoltageValues, &e.massCalibrators}) {
        v->resize(static_cast<size_t>(r.count(hostfile::kMaxValues)));
        for (double& d : *v) d = r.f64();
    }
    return e;
}

// events_ stays sorted by key, which the binary search relies on. A known key has its event
// replaced, and that works even when the list is full; only a new key is refused at
// kMaxScanEvents. With keys 1 and 3 present, key 2 goes in before 3.
bool CMSScanEvents::Insert(const CScanEvent& event, int32_t key) {
    auto it = std::lower_bound(events_.begin(), events_.end(), key,
                               [](const auto& p, int32_t k) { return p.first < k; });
    if (it != events_.end() && it->first == key) {
        it->second = event;
        return true;
    }
    if (events_.size() >= static_cast<size_t>(hostfile::kMaxScanEvents)) return false;
    events_.insert(it, {key, event});
    return true;
}

// ------------------------------------------------------------ base

void CBaseIO::setError(long code, const std::string& message) {
    error_ = true;
    errorCode_ = code;
    errorMessage_ = message;
}

// ------------------------------------------------------------ controller

CVirtualData::~CVirtualData() = default;

// Without a store it returns a lock that holds nothing, so callers can take it before they test
// db_.
std::unique_lock<std::recursive_mutex> CVirtualData::hold() const {
    return db_ ? db_->hold() : std::unique_lock<std::recursive_mutex>();
}

void CVirtualData::setError(const std::exception& e) {
    error_ = true;
    errorCode_ = 1;
    errorMessage_ = e.what();
}

// Runs one write inside the store's transaction and leaves that transaction open; the commit comes
// later, from a scan index or the end of the writer. An exception becomes the error state and
// false, without a rollback, so records written earlier in the same transaction survive. Callers
// move their cached counters on only after true.
template <class F>
bool CVirtualData::writeStep(F&& f) {
    auto held = hold();
    if (!writable_ || !db_) return false;
    try {
        db_->begin();
        f();
        return true;
    } catch (const std::exception& e) {
        setError(e);
        return false;
    }
}

// Rebuilds the cached state of one controller from the file. controllerId_ and info_ must be set
// before the call, since the queries and the device fields use them. It throws on damage, which
// openWriter and CRawfile's constructor path turn into an error state or pass on.
void CVirtualData::loadCaches() {
    // One state of the file for the row and what came after it.
    ReadSnapshot snapshot(*db_);
    {
        Stmt s(db_->handle(), std::string("SELECT ") + kRunHeaderColumns + " FROM run_header WHERE controller = ?");
        s.bind(1, controllerId_);
        if (!s.step()) throw Error("controller without run header");
        RunHeader& h = runHeader_;
        int c = 0;
        h.firstSpectrum = s.i32(c++);
        h.lastSpectrum = s.i32(c++);
        h.numSpectra = s.i32(c++);
        h.numStatusLog = s.i32(c++);
        h.numErrorLog = s.i32(c++);
        h.numTrailerExtra = s.i32(c++);
        h.numTuneData = s.i32(c++);
        h.maxIntegratedIntensity = s.dbl(c++);
        h.lowMass = s.dbl(c++);
        h.highMass = s.dbl(c++);
        h.startTime = s.dbl(c++);
        h.endTime = s.dbl(c++);
        h.maxIntensity = s.i32(c++);
        h.instrumentId = s.i32(c++);
        h.inletId = static_cast<int16_t>(s.i32(c++));
        h.errorFlag = static_cast<int16_t>(s.i32(c++));
        h.sampleVolume = s.dbl(c++);
        h.sampleWeight = s.dbl(c++);
        h.vialNumber = static_cast<int16_t>(s.i32(c++));
        h.injectionVolume = s.dbl(c++);
        auto flags = s.blob(c++);
        std::memset(h.flags, 0, sizeof h.flags);
        // A NULL value has no bytes (and no storage) to copy.
        if (!flags.empty()) std::memcpy(h.flags, flags.data(), std::min(flags.size(), sizeof h.flags));
        for (std::string* t : {&h.acquisitionFileName, &h.instrumentDescription, &h.acquisitionDate, &h.operatorName,
                               &h.comment1, &h.comment2, &h.sampleAmountUnits, &h.injectionAmountUnits,
                               &h.sampleVolumeUnits})
            *t = s.text(c++);
        h.massResolution = s.dbl(c++);
        h.expectedRunTime = s.dbl(c++);
        h.deviceType = info_.deviceType;
        h.deviceIndex = info_.number;
    }
    {
        // The records written since the row was last brought up to date:
        // it is not written with every record (rule 3).
        Stmt r(db_->handle(),
               "SELECT (SELECT count(*) FROM status_log WHERE controller = ?1 AND seq >= ?2), "
               "(SELECT count(*) FROM error_log WHERE controller = ?1 AND seq >= ?3), "
               "(SELECT count(*) FROM trailer WHERE controller = ?1 AND seq >= ?4), "
               "(SELECT count(*) FROM tune_data WHERE controller = ?1 AND seq >= ?5)");
        RunHeader& h = runHeader_;
        // Records are numbered from 0, so those with seq at or above the stored count are the ones
        // the row does not know. With 10 stored and records 0 to 12 in the table, 3 are added and
        // the count becomes 13.
        r.bind(1, controllerId_).bind(2, h.numStatusLog).bind(3, h.numErrorLog).bind(4, h.numTrailerExtra)
            .bind(5, h.numTuneData);
        if (!r.step()) throw Error("controller without records");
        int c = 0;
        for (int32_t* n : {&h.numStatusLog, &h.numErrorLog, &h.numTrailerExtra, &h.numTuneData}) {
            const int64_t more = r.i64(c++);
            // The limit is worked out in 64 bits before the addition, so the int32_t counter
            // cannot overflow.
            if (more < 0 || more > INT32_MAX - int64_t{*n}) throw Error("record count out of range");
            *n += static_cast<int32_t>(more);
        }
    }
    {
        // The scans indexed since the row was last brought up to date.
        Stmt& f = db_->cached(14,
                              "SELECT scan_number, start_time, tic, base_peak_intensity, low_mass, high_mass "
                              "FROM scan_index WHERE controller = ?1 AND scan_number > ?2 ORDER BY scan_number");
        ResetAfter done{f};
        // With scans in the row, only those above its last number are added. An empty row starts
        // from the lowest possible number and so takes them all, and addScan then sets the first
        // scan and the lower bounds.
        f.bind(1, controllerId_).bind(2, runHeader_.numSpectra > 0 ? int64_t{runHeader_.lastSpectrum} : INT64_MIN);
        while (f.step()) {
            _fi_scan_index ix;
            ix.m_nScanNumber = f.i32(0);
            ix.m_dStartTime = f.dbl(1);
            ix.m_dTIC = f.dbl(2);
            ix.m_dBasePeakIntensity = f.dbl(3);
            ix.m_dLowMass = f.dbl(4);
            ix.m_dHighMass = f.dbl(5);
            addScan(runHeader_, ix);
        }
    }
    {
        Stmt s(db_->handle(),
               "SELECT record_field, name, model, serial_number, software_rev, hardware_rev, flags FROM inst_id "
               "WHERE controller = ?");
        s.bind(1, controllerId_);
        // Cleared first because the labels below are appended: a second load, as ReMapViewOfFile
        // does, would otherwise double them.
        instId_ = CInstID{};
        if (s.step()) {
            instId_.recordField = s.i32(0);
            instId_.InstName = s.text(1);
            instId_.InstModel = s.text(2);
            instId_.InstSerialNumber = s.text(3);
            instId_.SoftwareRev = s.text(4);
            instId_.HardwareRev = s.text(5);
            instId_.Flags = s.text(6);
        }
        Stmt l(db_->handle(), "SELECT text FROM channel_label WHERE controller = ? ORDER BY idx LIMIT 256");
        l.bind(1, controllerId_);
        while (l.step()) instId_.ChannelLabels.push_back(l.text(0));
    }
    // Prepares the two values writeRecord tests, for the three header kinds, which must therefore
    // have the values 0 to 2. A kind without stored fields counts as having no header.
    for (int k = 0; k < 3; ++k) {
        CGenericDataHeader h = GetHeader(static_cast<hostfile::HeaderKind>(k));
        headerWritten_[k] = h.NumFields() > 0;
        recordSize_[k] = h.RecordSize();
    }
}

// Writes from runHeader_, so a caller changes the cache first and restores it if this fails. It
// starts no transaction itself; its callers have done so. The sample, vial and instrument columns
// are not among those it updates.
bool CVirtualData::saveRunHeader() {
    const RunHeader& h = runHeader_;
    // The number selects the cached statement, and another SQL text in this file has another
    // number. Reusing one for a different text would mix up two statements.
    Stmt& s = db_->cached(0,
                          "UPDATE run_header SET first_spectrum=?1, last_spectrum=?2, num_spectra=?3, "
                          "num_status_log=?4, num_error_log=?5, num_trailer=?6, num_tune=?7, "
                          "max_integrated_intensity=?8, low_mass=?9, high_mass=?10, start_time=?11, end_time=?12, "
                          "max_intensity=?13, mass_resolution=?14, expected_run_time=?15, comment1=?16, "
                          "comment2=?17 WHERE controller=?18");
    s.bind(1, h.firstSpectrum).bind(2, h.lastSpectrum).bind(3, h.numSpectra).bind(4, h.numStatusLog)
        .bind(5, h.numErrorLog).bind(6, h.numTrailerExtra).bind(7, h.numTuneData)
        .bind(8, h.maxIntegratedIntensity).bind(9, h.lowMass).bind(10, h.highMass).bind(11, h.startTime)
        .bind(12, h.endTime).bind(13, h.maxIntensity).bind(14, h.massResolution).bind(15, h.expectedRunTime)
        .bind(16, h.comment1).bind(17, h.comment2).bind(18, controllerId_);
    s.run();
    return true;
}

CGenericDataHeader CVirtualData::GetHeader(HeaderKind kind) const {
    auto held = hold();
    CGenericDataHeader h;
    Stmt s(db_->handle(),
           "SELECT idx, label, data_type, precision, scientific FROM data_header WHERE controller = ? AND kind = ? "
           "ORDER BY idx");
    s.bind(1, controllerId_).bind(2, static_cast<int>(kind));
    while (s.step()) {
        // The size is derived again from type and precision, and the stored size column is not
        // consulted. The indexes must run 0, 1, 2 without a gap; a missing or doubled field
        // throws, because the layout of every record depends on this list.
        int32_t size = FieldSize(s.i32(2), s.i32(3));
        if (s.i32(0) != h.NumFields() || h.NumFields() >= kMaxFields || size < 0) throw Error("data header damaged");
        CGenericDataItem it;
        it.label = s.text(1);
        it.dataType = static_cast<MBS_DataTypes>(s.i32(2));
        it.size = static_cast<uint32_t>(size);
        it.precision = s.i32(3);
        it.scientific = s.i32(4) != 0;
        h.Add(std::move(it));
    }
    return h;
}

bool CVirtualData::writeHeader(hostfile::HeaderKind kind, const CGenericDataHeader& header) {
    auto held = hold();
    if (header.NumFields() <= 0 || header.NumFields() > kMaxFields) return false;
    for (int i = 0; i < header.NumFields(); ++i) {
        int32_t size = FieldSize(header[i].dataType, header[i].precision);
        // The size the caller states must be the one GetHeader will derive later, for example 4
        // for a kLong field. Otherwise records would be accepted in one layout and read in
        // another.
        if (size < 0 || static_cast<uint32_t>(size) != header[i].size) return false;
    }
    bool ok = writeStep([&] {
        // The old fields go first, so a new header with fewer fields leaves none of the former
        // ones behind.
        Stmt d(db_->handle(), "DELETE FROM data_header WHERE controller = ? AND kind = ?");
        d.bind(1, controllerId_).bind(2, static_cast<int>(kind)).run();
        Stmt s(db_->handle(),
               "INSERT INTO data_header(controller, kind, idx, label, data_type, size, precision, scientific) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (int i = 0; i < header.NumFields(); ++i) {
            const CGenericDataItem& it = header[i];
            s.reset();
            s.bind(1, controllerId_).bind(2, static_cast<int>(kind)).bind(3, i)
                .bind(4, it.label).bind(5, static_cast<int>(it.dataType)).bind(6, static_cast<int64_t>(it.size)).bind(7, it.precision)
                .bind(8, it.scientific ? 1 : 0).run();
        }
    });
    // From here on writeRecord accepts records of the new size only. After a failure the earlier
    // values stay in force.
    if (ok) {
        headerWritten_[kind] = true;
        recordSize_[kind] = header.RecordSize();
    }
    return ok;
}

// Needs a header of the same kind to be written first, and a record of exactly the size that
// header gives. The time is read for status log records alone, which is why the tune and trailer
// callers can pass a null pointer.
bool CVirtualData::writeRecord(hostfile::HeaderKind kind, const float* time, const uint8_t* record, size_t size) {
    auto held = hold();
    if (!headerWritten_[kind] || !record || size != recordSize_[kind]) return false;
    int32_t* counter = kind == hostfile::kStatusLog ? &runHeader_.numStatusLog
                       : kind == hostfile::kTuneData ? &runHeader_.numTuneData
                                                     : &runHeader_.numTrailerExtra;
    // The count so far is the number of the new record: the first gets 0. The counter moves only
    // after success, which keeps the numbers free of gaps, as the count in loadCaches expects.
    int32_t seq = *counter;
    bool ok = writeStep([&] {
        if (kind == hostfile::kStatusLog) {
            Stmt& s = db_->cached(1, "INSERT INTO status_log(controller, seq, time, record) VALUES (?, ?, ?, ?)");
            s.bind(1, controllerId_).bind(2, seq).bind(3, static_cast<double>(*time)).bindBlob(4, record, size).run();
        } else {
            Stmt& s = kind == hostfile::kTuneData
                          ? db_->cached(2, "INSERT INTO tune_data(controller, seq, record) VALUES (?, ?, ?)")
                          : db_->cached(3, "INSERT INTO trailer(controller, seq, record) VALUES (?, ?, ?)");
            s.bind(1, controllerId_).bind(2, seq).bindBlob(3, record, size).run();
        }
    });
    // The run header row is not written with the record: readers count the
    // records beyond it (rule 3), so a record's commit touches its own
    // pages alone.
    if (ok) ++*counter;
    return ok;
}

// Finds the last record at or before t, and among equal times the one written last. A time before
// the first record gives the first one. With records at 1.0, 2.0 and 2.0, a t of 2.5 gives the
// second at 2.0 and a t of 0.5 gives the one at 1.0. False means there is no record at all.
bool CVirtualData::GetStatusLogAtTime(double t, float* time, std::vector<uint8_t>* record) const {
    auto held = hold();
    Stmt s(db_->handle(),
           "SELECT time, record FROM status_log WHERE controller = ?1 AND time <= ?2 ORDER BY time DESC, seq DESC "
           "LIMIT 1");
    s.bind(1, controllerId_).bind(2, t);
    if (!s.step()) {
        Stmt f(db_->handle(), "SELECT time, record FROM status_log WHERE controller = ? ORDER BY time, seq LIMIT 1");
        f.bind(1, controllerId_);
        if (!f.step()) return false;
        if (time) *time = static_cast<float>(f.dbl(0));
        if (record) *record = f.blob(1);
        return true;
    }
    if (time) *time = static_cast<float>(s.dbl(0));
    if (record) *record = s.blob(1);
    return true;
}

// n counts from 0. With record null the call only tells whether the record exists.
bool CVirtualData::GetRecord(hostfile::HeaderKind kind, long n, std::vector<uint8_t>* record) const {
    auto held = hold();
    const char* sql = kind == hostfile::kStatusLog ? "SELECT record FROM status_log WHERE controller = ? AND seq = ?"
                      : kind == hostfile::kTuneData ? "SELECT record FROM tune_data WHERE controller = ? AND seq = ?"
                                                    : "SELECT record FROM trailer WHERE controller = ? AND seq = ?";
    Stmt s(db_->handle(), sql);
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(n));
    if (!s.step()) return false;
    if (record) *record = s.blob(0);
    return true;
}

bool CVirtualData::GetErrorLog(long item, CErrorLogItem* out) const {
    auto held = hold();
    Stmt s(db_->handle(), "SELECT time, text FROM error_log WHERE controller = ? AND seq = ?");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(item));
    if (!s.step()) return false;
    if (out) {
        out->time = static_cast<float>(s.dbl(0));
        out->text = s.text(1);
    }
    return true;
}

bool CVirtualData::WriteInstIDData(const CInstID& id) {
    auto held = hold();
    bool ok = writeStep([&] {
        // An update is enough: openWriter inserted the row together with the controller.
        Stmt s(db_->handle(),
               "UPDATE inst_id SET record_field=?, name=?, model=?, serial_number=?, software_rev=?, hardware_rev=?, "
               "flags=? WHERE controller=?");
        s.bind(1, id.recordField).bind(2, id.InstName).bind(3, id.InstModel).bind(4, id.InstSerialNumber)
            .bind(5, id.SoftwareRev).bind(6, id.HardwareRev).bind(7, id.Flags).bind(8, controllerId_).run();
        Stmt d(db_->handle(), "DELETE FROM channel_label WHERE controller = ?");
        d.bind(1, controllerId_).run();
        Stmt l(db_->handle(), "INSERT INTO channel_label(controller, idx, text) VALUES (?, ?, ?)");
        // The 256 is also the limit loadCaches reads with, so a label beyond it is not stored.
        for (size_t i = 0; i < id.ChannelLabels.size() && i < 256; ++i) {
            l.reset();
            l.bind(1, controllerId_).bind(2, static_cast<int64_t>(i)).bind(3, id.ChannelLabels[i]).run();
        }
    });
    if (ok) instId_ = id;
    return ok;
}

bool CVirtualData::WriteInstExpectedRunTime(double minutes) {
    auto held = hold();
    // saveRunHeader writes what the cache holds, so the new value has to go in before the write
    // and the old one comes back if the write fails.
    double old = runHeader_.expectedRunTime;
    runHeader_.expectedRunTime = minutes;
    bool ok = writeStep([&] { saveRunHeader(); });
    if (!ok) runHeader_.expectedRunTime = old;
    return ok;
}

// A null pointer leaves that comment as it is, while an empty string clears it.
bool CVirtualData::WriteRunHeaderComments(const std::string* c1, const std::string* c2) {
    auto held = hold();
    RunHeader old = runHeader_;
    if (c1) runHeader_.comment1 = *c1;
    if (c2) runHeader_.comment2 = *c2;
    bool ok = writeStep([&] { saveRunHeader(); });
    if (!ok) runHeader_ = old;
    return ok;
}

bool CVirtualData::WriteStatusLogHeader(const CGenericDataHeader& header) {
    return writeHeader(hostfile::kStatusLog, header);
}

bool CVirtualData::WriteStatusLog(float time, const uint8_t* record, size_t size) {
    return writeRecord(hostfile::kStatusLog, &time, record, size);
}

bool CVirtualData::WriteErrorLog(const CErrorLogItem& item) {
    auto held = hold();
    // Numbered like the other records, from 0, by the cached count. That count goes up only once
    // the insert has worked.
    int32_t seq = runHeader_.numErrorLog;
    const bool ok = writeStep([&] {
        Stmt s(db_->handle(), "INSERT INTO error_log(controller, seq, time, text) VALUES (?, ?, ?, ?)");
        s.bind(1, controllerId_).bind(2, seq).bind(3, static_cast<double>(item.time)).bind(4, item.text).run();
    });
    if (ok) ++runHeader_.numErrorLog;
    return ok;
}

// ------------------------------------------------------------ MS writer

CVirtualMS::CVirtualMS(const std::string& fileName, long, long) {
    openWriter(fileName, hostfile::kMS);
}

// Opens the store for a new writer in one of three ways: it joins the store a live writer of the
// same path has, opens the existing file, or creates one. Failures do not leave this method; they
// set the error state.
void CVirtualData::openWriter(const std::string& fileName, int deviceType) {
    fileName_ = fileName;
    writable_ = true;
    info_.deviceType = deviceType;
    try {
        if (fileName.empty()) throw Error("no file name");
        std::string abs = hostfile::AbsolutePath(fileName);
        // The controller and its run header are in the file from the moment
        // the writer has it: a file the writer made holds them from its
        // creation on, a file it joined from the commit that follows, so
        // the file opens with the controller whenever its writer is killed.
        auto addController = [&](RawDb& db) {
            // Works on the db it is handed and not on db_, which is still null while createStore
            // runs this for a new file.
            Stmt c(db.handle(), "SELECT count(*) FROM controller WHERE device_type = ?");
            c.bind(1, deviceType);
            c.step();
            int64_t n = c.i64(0);
            if (n >= hostfile::kMaxControllersOfType) throw Error("too many controllers of the type");
            // Controllers are numbered from 1 within their type: with two of the type in the file
            // the new one is number 3.
            info_.number = static_cast<int32_t>(n + 1);
            Stmt ins(db.handle(), "INSERT INTO controller(device_type, device_index) VALUES (?, ?)");
            ins.bind(1, info_.deviceType).bind(2, info_.number).run();
            // The row id links the run header, the instrument id and everything the writer stores
            // later to this controller, so it must be read before the next insert changes it.
            controllerId_ = sqlite3_last_insert_rowid(db.handle());
            Stmt rh(db.handle(),
                    "INSERT INTO run_header(controller, first_spectrum, last_spectrum, num_spectra, num_status_log, "
                    "num_error_log, num_trailer, num_tune, max_integrated_intensity, low_mass, high_mass, start_time, "
                    "end_time, max_intensity, instrument_id, inlet_id, error_flag, sample_volume, sample_weight, "
                    "vial_number, injection_volume, flags, acq_file_name, inst_desc, acq_date, operator, comment1, "
                    "comment2, sample_amount_units, injection_amount_units, sample_volume_units, mass_resolution, "
                    "expected_run_time) VALUES (?1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                    "zeroblob(8), ?2, '', '', '', '', '', '', '', '', 0, 0)");
            rh.bind(1, controllerId_).bind(2, fileName).run();
            Stmt id(db.handle(), "INSERT INTO inst_id(controller, record_field) VALUES (?, 0)");
            id.bind(1, controllerId_).run();
        };
        bool created = false;
        db_ = RawDb::findWriter(abs);
        if (!db_) {
            struct stat st;
            if (::stat(fileName.c_str(), &st) == 0) {
                db_ = std::make_shared<RawDb>(fileName, false, false);
            } else {
                db_ = createStore(fileName, addController);
                created = true;
            }
            RawDb::addWriter(abs, db_);
        }
        auto held = hold();
        // createStore has already added the controller of a new file; adding it again here would
        // make a second one.
        if (!created) {
            db_->begin();
            addController(*db_);
            db_->commit();
        }
        loadCaches();
    } catch (const std::exception& e) {
        setError(e);
        // With this cleared the write methods answer false, and ending the writer does not touch
        // the file.
        writable_ = false;
        if (db_) {
            auto held = hold();
            db_->rollback();
        }
    }
}

CVirtualMS::~CVirtualMS() { Finish(); }

bool CVirtualMS::Finish() {
    // An ended writer answers again how its end went, so the destructor may call Finish after an
    // explicit one without writing anything twice.
    if (!writable_ || !db_) return !finishFailed_;
    auto held = hold();
    try {
        // Ending the device commits its data (not packets that no index
        // took).
        if (!pendingIds_.empty()) {
            db_->begin();
            // The exchange empties pendingIds_ before the deletes run, so a delete that throws
            // does not leave the ids to be used again.
            deletePackets(std::exchange(pendingIds_, {}));
        }
    } catch (...) {
        // What endWriter commits then fails alike and says why.
    }
    return endWriter();
}

bool CVirtualData::endWriter() {
    if (!writable_ || !db_) return !finishFailed_;
    auto held = hold();
    // Cleared before the work starts, so a second call takes the early return whether or not this
    // one succeeds.
    writable_ = false;
    try {
        // The run header row as the writer leaves it. What the writer
        // committed is on the disk when its end answers, also when a raw
        // file object or another writer still shares the store.
        db_->begin();
        saveRunHeader();
        // The acquisition flags cover the whole file, so they are cleared only by a writer that is
        // the sole owner of the store. While another writer or a CRawfile shares it, they stay for
        // that one's end.
        if (db_.use_count() == 1)
            db_->exec("UPDATE file_header SET in_acquisition = 0, in_acquisition2 = 0");
        db_->checkpoint();
        return true;
    } catch (const std::exception& e) {
        // Said, not swallowed: what was committed before stays (in the log
        // beside the file when the closing copy failed), the rest goes.
        setError(e);
        finishFailed_ = true;
        db_->rollback();
        return false;
    }
}

bool CVirtualMS::WriteInstMassResolution(double resolution, long) {
    auto held = hold();
    double old = runHeader_.massResolution;
    runHeader_.massResolution = resolution;
    bool ok = writeStep([&] { saveRunHeader(); });
    if (!ok) runHeader_.massResolution = old;
    return ok;
}

bool CVirtualMS::WriteTuneDataHeader(const CGenericDataHeader& h) { return writeHeader(hostfile::kTuneData, h); }
bool CVirtualMS::WriteTrailerHeader(const CGenericDataHeader& h) { return writeHeader(hostfile::kTrailer, h); }
bool CVirtualMS::WriteTuneData(const uint8_t* r, size_t n) { return writeRecord(hostfile::kTuneData, nullptr, r, n); }
bool CVirtualMS::WriteTrailerExtraData(const uint8_t* r, size_t n) {
    return writeRecord(hostfile::kTrailer, nullptr, r, n);
}

bool CVirtualMS::RandomOrder(int on) {
    return writeStep([&] {
        Stmt s(db_->handle(), "UPDATE controller SET random_order = ? WHERE id = ?");
        s.bind(1, on ? 1 : 0).bind(2, controllerId_).run();
    });
}

// Replaces the controller's whole event list. The position column keeps the order of events, by
// rising key, in which GetScanEvents returns them.
bool CVirtualMS::WriteScanEventData(const CMSScanEvents& events) {
    return writeStep([&] {
        Stmt d(db_->handle(), "DELETE FROM scan_event WHERE controller = ?");
        d.bind(1, controllerId_).run();
        Stmt s(db_->handle(), "INSERT INTO scan_event(controller, position, key, event) VALUES (?, ?, ?, ?)");
        int pos = 0;
        for (const auto& [key, ev] : events.Events()) {
            auto bytes = ev.serialize();
            s.reset();
            s.bind(1, controllerId_).bind(2, pos++).bind(3, key).bindBlob(4, bytes.data(), bytes.size()).run();
        }
    });
}

bool CVirtualMS::WriteInstData(const uint8_t* data, size_t size, int type) {
    auto held = hold();
    // A null pointer is accepted with size 0, as an empty packet.
    if (!writable_ || (!data && size) || size > hostfile::kMaxBlob) return false;
    if (type != hostfile::kProfile && type != hostfile::kCentroid && type != hostfile::kProfileIndex) return false;
    // Sixteen is also the most packet ids that readScanIndex and GetPackets take from one scan, so
    // a further packet would be stored but not read back.
    if (pendingIds_.size() >= 16) return false;
    return writeStep([&] {
        Stmt& ps = db_->cached(5, "INSERT INTO scan_packet(controller, packet_type, data) VALUES (?, ?, ?)");
        ps.bind(1, controllerId_).bind(2, type).bindBlob(3, data, size).run();
        // The packet row names no scan. Its id waits here until WriteInstScanIndex stores it in
        // packet_ids, or until a refused scan or the end of the writer deletes the row.
        pendingIds_.push_back(sqlite3_last_insert_rowid(db_->handle()));
        // Index packets do not count towards the data offset: a profile of 1000 bytes with an
        // index of 64 moves it on by 1000.
        if (type != hostfile::kProfileIndex) pendingDataBytes_ += size;
    });
}

void CVirtualMS::deletePackets(const std::vector<int64_t>& ids) {
    Stmt d(db_->handle(), "DELETE FROM scan_packet WHERE id = ?");
    for (int64_t id : ids) {
        d.reset();
        d.bind(1, id).run();
    }
}

// Ties the waiting packets to a scan and commits, together with the records written since the last
// commit. Answers 1 when the scan is in the file and 0 otherwise.
int CVirtualMS::WriteInstScanIndex(const _fi_scan_index& ix) {
    auto held = hold();
    // The waiting packets are taken over before any test, so whatever happens to this scan, the
    // next one starts with none.
    std::vector<int64_t> ids = std::move(pendingIds_);
    pendingIds_.clear();
    uint64_t dataBytes = std::exchange(pendingDataBytes_, 0);
    if (!writable_ || !db_) return 0;
    RunHeader& h = runHeader_;
    // Scan numbers start at 1 and must rise, while start times must be finite and may repeat but
    // not fall. After scan 10 at 1.5, another scan 10 and a scan 11 at 1.4 are refused, and a scan
    // 12 at 1.5 is taken. FindScanPosition halves over the scan numbers and depends on this order.
    bool refused = ix.m_nScanNumber < 1 || !std::isfinite(ix.m_dStartTime) ||
                   (h.numSpectra > 0 && (ix.m_nScanNumber <= h.lastSpectrum || ix.m_dStartTime < h.endTime));
    if (refused) {
        // The packets of a refused scan go with it.
        writeStep([&] { deletePackets(ids); });
        return 0;
    }
    // The cache is changed before the commit is known to succeed, so copies are kept for the way
    // back.
    RunHeader old = h;
    uint64_t oldOffset = dataOffset_;
    // The run header row is written with every kRunHeaderEvery-th scan only:
    // a scan's commit then touches its packets and its index alone.
    const bool saveHeader = h.numSpectra % kRunHeaderEvery == 0;
    // These two tell the handler below how far the work got, and so how much has to be undone.
    bool inSavepoint = false, indexed = false;
    try {
        db_->begin();
        // A failed index undoes itself alone: the records written since the
        // last commit stay in the open transaction, as the counters say. A
        // lone insert undoes itself; with the run header a savepoint does.
        if (saveHeader) {
            db_->run(RawDb::kSavepoint);
            inSavepoint = true;
        }
        Stmt& s = db_->cached(4,
                              "INSERT INTO scan_index(controller, scan_number, data_offset, trailer_offset, "
                              "scan_type_index, packet_type, num_packets, start_time, tic, base_peak_intensity, "
                              "base_peak_mass, low_mass, high_mass, packet_ids) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        // The scan stores the offset as it was before its own data. With 5000 reached and 1000
        // bytes waiting, it stores 5000 and the next scan gets 6000.
        s.bind(1, controllerId_).bind(2, ix.m_nScanNumber).bind(3, static_cast<int64_t>(dataOffset_))
            .bind(4, ix.m_nlTrailerOffset).bind(5, ix.m_nlScanTypeIndex).bind(6, ix.m_nPacketType)
            .bind(7, ix.m_nNumberPackets).bind(8, ix.m_dStartTime).bind(9, ix.m_dTIC)
            .bind(10, ix.m_dBasePeakIntensity).bind(11, ix.m_dBasePeakMass).bind(12, ix.m_dLowMass)
            .bind(13, ix.m_dHighMass).bindBlob(14, ids.data(), ids.size() * sizeof(int64_t)).run();
        dataOffset_ += dataBytes;
        addScan(h, ix);
        // numSpectra was tested before this scan was added, so the row is written with a
        // controller's 1st, 65th and 129th scan. It must come after addScan to include the scan
        // itself.
        if (saveHeader) {
            saveRunHeader();
            db_->run(RawDb::kRelease);
            inSavepoint = false;
        }
        // An exception after this point comes from the commit, so undoing the insert alone no
        // longer helps and the whole transaction is rolled back.
        indexed = true;
        db_->commit();
        return 1;
    } catch (const std::exception& e) {
        setError(e);
        h = old;
        dataOffset_ = oldOffset;
        if (inSavepoint) {
            try {
                // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so RELEASE
                // has to follow. The outer transaction with its earlier records stays open.
                db_->exec("ROLLBACK TO scan_index");
                db_->exec("RELEASE scan_index");
                return 0;
            } catch (const std::exception&) {
            }
        }
        // A lone insert that failed is undone and the transaction stays
        // open, unless the failure ended it.
        if (!indexed && !saveHeader && !sqlite3_get_autocommit(db_->handle())) return 0;
        db_->rollback();
        return 0;
    }
}

// The caller must hold the store's lock, since the cached statement is shared. False means there
// is no such scan; either output may be null.
bool CVirtualMS::readScanIndex(long scanNumber, _fi_scan_index* out, std::vector<int64_t>* packetIds) const {
    Stmt& s = db_->cached(10,
                          "SELECT " HOSTFILE_SCAN_INDEX_COLUMNS ", packet_ids FROM scan_index WHERE controller = ? AND scan_number = ?");
    ResetAfter done{s};
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(scanNumber));
    if (!s.step()) return false;
    if (out) readScanIndexRow(s, out);
    if (packetIds) {
        packetIds->clear();
        // packet_ids is column 12, right after the twelve index columns, so the position changes
        // if that list does. The pointer is good only until the statement is reset, which happens
        // on return, and the ids are therefore copied out here.
        const uint8_t* list = static_cast<const uint8_t*>(sqlite3_column_blob(db_->cachedHandle(10), 12));
        const size_t n = std::min<size_t>(static_cast<size_t>(sqlite3_column_bytes(db_->cachedHandle(10), 12)) /
                                              sizeof(int64_t),
                                          16);
        for (size_t k = 0; k < n; ++k) {
            int64_t id;
            // Copied bytewise because a blob need not be aligned for int64_t. The division above
            // drops an incomplete id at the end: 28 bytes give 3 ids.
            std::memcpy(&id, list + k * sizeof id, sizeof id);
            packetIds->push_back(id);
        }
    }
    return true;
}

bool CVirtualMS::GetScanIndex(long scanNumber, _fi_scan_index* out) const {
    auto held = hold();
    return readScanIndex(scanNumber, out, nullptr);
}

long CVirtualMS::FindScanPosition(double t) const {
    auto held = hold();
    // Start times never fall as scan numbers rise (rule 6), so the last scan
    // at or before t is found by halving the scan numbers on the primary
    // key: no index by time is kept up at every scan.
    Stmt& s = db_->cached(13,
                          "SELECT scan_number, start_time FROM scan_index WHERE controller = ?1 AND scan_number >= ?2 "
                          "ORDER BY scan_number LIMIT 1");
    ResetAfter done{s};
    // The first scan at or above a number: false when there is none.
    auto atOrAbove = [&](int64_t n, int64_t* number, double* time) {
        s.reset();
        s.bind(1, controllerId_).bind(2, n);
        if (!s.step()) return false;
        *number = s.i64(0);
        *time = s.dbl(1);
        return true;
    };
    int64_t lo = 0;
    double time = 0;
    // No scan at all gives -1.
    if (!atOrAbove(INT64_MIN, &lo, &time)) return -1;
    // Written as a negation so that a NaN time also ends here and gives the first scan.
    if (!(time <= t)) return static_cast<long>(lo);  // before the first scan
    int64_t hi = INT64_MAX;  // no scan at or above hi is at or before t
    // Throughout the loop lo is a scan at or before t, and nothing from hi upwards is. With scans
    // 1, 2 and 5 at 0.1, 0.2 and 0.5 and t = 0.3, a probe at 3 finds scan 5, which is too late, so
    // hi becomes 3 and the answer is 2. Gaps in the numbers do no harm, as a probe moves up to the
    // next scan there is.
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        int64_t number = 0;
        if (atOrAbove(mid, &number, &time) && number < hi && time <= t)
            lo = number;
        else
            hi = mid;
    }
    return static_cast<long>(lo);
}

std::vector<std::pair<int32_t, CScanEvent>> CVirtualMS::GetScanEvents() const {
    auto held = hold();
    std::vector<std::pair<int32_t, CScanEvent>> out;
    Stmt s(db_->handle(), "SELECT key, event FROM scan_event WHERE controller = ? ORDER BY position");
    s.bind(1, controllerId_);
    while (s.step()) {
        if (out.size() >= static_cast<size_t>(hostfile::kMaxScanEvents)) throw Error("too many scan events");
        auto b = s.blob(1);
        out.emplace_back(s.i32(0), CScanEvent::deserialize(b.data(), b.size()));
    }
    return out;
}

bool CVirtualMS::RandomOrderFlag() const {
    auto held = hold();
    Stmt s(db_->handle(), "SELECT random_order FROM controller WHERE id = ?");
    s.bind(1, controllerId_);
    return s.step() && s.i32(0) != 0;
}

// The scan type index of a scan is matched against the key its event was written under, not
// against its position. A scan without a stored event gets one derived from its index entry.
CScanEvent CVirtualMS::GetScanEvent(const _fi_scan_index& ix) const {
    auto held = hold();
    Stmt s(db_->handle(), "SELECT event FROM scan_event WHERE controller = ? AND key = ? LIMIT 1");
    s.bind(1, controllerId_).bind(2, ix.m_nlScanTypeIndex);
    if (s.step()) {
        auto b = s.blob(0);
        return CScanEvent::deserialize(b.data(), b.size());
    }
    return DefaultScanEvent(ix);
}

// Returns type and bytes of the packets in the order they were written. An unknown scan gives an
// empty list, and a packet whose row is gone is left out.
std::vector<std::pair<int, std::vector<uint8_t>>> CVirtualMS::GetPackets(long scanNumber) const {
    auto held = hold();
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    Stmt s(db_->handle(), "SELECT packet_ids FROM scan_index WHERE controller = ? AND scan_number = ?");
    s.bind(1, controllerId_).bind(2, static_cast<int64_t>(scanNumber));
    if (!s.step()) return out;
    std::vector<uint8_t> list = s.blob(0);
    size_t n = std::min<size_t>(list.size() / sizeof(int64_t), 16);
    Stmt p(db_->handle(), "SELECT packet_type, data FROM scan_packet WHERE id = ? AND controller = ?");
    for (size_t k = 0; k < n; ++k) {
        int64_t id;
        std::memcpy(&id, list.data() + k * sizeof id, sizeof id);
        p.reset();
        p.bind(1, id).bind(2, controllerId_);
        if (p.step()) out.emplace_back(p.i32(0), p.blob(1));
    }
    return out;
}

bool CVirtualMS::GetScan(long scanNumber, CRawScan* out) const {
    auto held = hold();
    if (!db_) return false;
    // Index and packets are read in several statements; the snapshot makes them see one state of
    // the file even while a writer commits.
    ReadSnapshot snapshot(*db_);
    _fi_scan_index ix;
    thread_local std::vector<int64_t> ids;
    if (!readScanIndex(scanNumber, &ix, &ids)) return false;
    // With out null the call only tells whether the scan exists.
    if (!out) return true;
    decodeStored(ix, ids, out);
    // As a scan read afresh: the settings of the caller's last scan go.
    const CRawScan fresh;
    out->massResolution = fresh.massResolution;
    out->processingMode = fresh.processingMode;
    return true;
}

void CVirtualMS::decodeStored(const _fi_scan_index& ix, const std::vector<int64_t>& ids, CRawScan* out) const {
    // The packets' types first (their bytes are not read for that). A
    // scan's one profile packet is decoded straight from its row; other
    // packets are joined, type by type, into buffers kept from call to call.
    // The scan's storage is reused.
    thread_local std::vector<uint8_t> bytes[3];
    thread_local std::vector<int> types;
    for (auto& b : bytes) b.clear();
    // -1 stays for an id whose row is missing or belongs to another controller; the loop below
    // passes over it.
    types.assign(ids.size(), -1);
    int profiles = 0;
    {
        Stmt& t = db_->cached(12, "SELECT packet_type FROM scan_packet WHERE id = ? AND controller = ?");
        ResetAfter done{t};
        for (size_t k = 0; k < ids.size(); ++k) {
            t.reset();
            t.bind(1, ids[k]).bind(2, controllerId_);
            if (!t.step()) continue;
            types[k] = t.i32(0);
            profiles += types[k] == hostfile::kProfile;
        }
    }
    Stmt& p = db_->cached(11, "SELECT packet_type, data FROM scan_packet WHERE id = ? AND controller = ?");
    ResetAfter done{p};
    auto rowBytes = [&](size_t k) -> ByteSpan {
        p.reset();
        p.bind(1, ids[k]).bind(2, controllerId_);
        // Packets of another type than the first pass saw count as empty, so bytes never reach the
        // wrong buffer.
        if (!p.step() || p.i32(0) != types[k]) return {};
        const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(db_->cachedHandle(11), 1));
        const size_t size = static_cast<size_t>(sqlite3_column_bytes(db_->cachedHandle(11), 1));
        if (size > hostfile::kMaxBlob) throw Error("stored value too large");
        return data ? ByteSpan(data, size) : ByteSpan();
    };
    // The value ids.size() stands for no single profile packet.
    size_t single = ids.size();
    for (size_t k = 0; k < ids.size(); ++k) {
        const int type = types[k];
        if (type != hostfile::kProfile && type != hostfile::kCentroid && type != hostfile::kProfileIndex) continue;
        // A lone profile packet is only noted here and read after the loop, because reading a
        // further packet would end the life of its bytes. Two or more profile packets are joined
        // in bytes[0] instead.
        if (type == hostfile::kProfile && profiles == 1) {
            single = k;
            continue;
        }
        const ByteSpan b = rowBytes(k);
        std::vector<uint8_t>& dst = bytes[type == hostfile::kProfile ? 0 : type == hostfile::kCentroid ? 1 : 2];
        dst.insert(dst.end(), b.begin(), b.end());
    }
    // The row's bytes stay valid until the statement is stepped or reset.
    const ByteSpan profile = single < ids.size() ? rowBytes(single) : ByteSpan(bytes[0]);
    // Decoding must finish before this method returns, since ResetAfter then resets the statement
    // whose row profile may point into.
    DecodeScanBytesInto(ix, profile, bytes[1], bytes[2], out);
}

// ------------------------------------------------------------ raw file

CRawfile::CRawfile(const std::string& path, int mode) : mode_(mode) {
    fileName_ = path;
    try {
        if (path.empty()) throw Error("no file name");
        // Mode 1 creates the file and registers its store as a writer, so device writers opened on
        // the same path join it. Mode 0 opens an existing regular file and registers nothing.
        if (mode == 1) {
            db_ = createStore(path);
            auto held = holdDb();
            RawDb::addWriter(hostfile::AbsolutePath(path), db_);
            load();
            return;
        } else if (mode == 0) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error("no such file: " + path);
            db_ = std::make_shared<RawDb>(path, false, true);
        } else {
            throw Error("unknown mode");
        }
        load();
    } catch (const std::exception& e) {
        // Dropping the store after a failure lets the methods that test db_ answer with their
        // empty result.
        setError(1, e.what());
        views_.clear();
        db_.reset();
    }
}

std::unique_lock<std::recursive_mutex> CRawfile::holdDb() const {
    return db_ ? db_->hold() : std::unique_lock<std::recursive_mutex>();
}

CRawfile::~CRawfile() {
    // With saveFlag set the file is finished as a complete one, which clears its acquisition
    // flags. This comes first, while the store and the views still exist.
    if (saveFlag && db_ && mode_ == 1) OnFinish(0);
    // The lock is a local and so is released at the end of this body, before the db_ member lets
    // go of the store it belongs to.
    auto held = holdDb();
    current_ = nullptr;
    views_.clear();
}

// Reads the file-wide rows into the cache and may run again on the same object, so its lists are
// reset first. A missing file header is an error, but a missing sequence row leaves seqRow_ as it
// is.
void CRawfile::load() {
    {
        Stmt s(db_->handle(), "SELECT creator, version, created, in_acquisition, in_acquisition2 FROM file_header");
        if (!s.step()) throw Error("raw file without header");
        header_.WhoCreatedId = s.text(0);
        header_.version = static_cast<uint16_t>(s.i64(1));
        header_.creationTime = static_cast<uint64_t>(s.i64(2));
        inAcquisition_[0] = s.i32(3);
        inAcquisition_[1] = s.i32(4);
    }
    {
        Stmt s(db_->handle(),
               "SELECT row_number, sample_type, injection_volume, sample_weight, sample_volume, istd_amount, "
               "dilution_factor, level, sample_name, sample_id, comment, user_text0, user_text1, user_text2, "
               "user_text3, user_text4, inst_method, proc_method, raw_file_name, data_path, vial, cal_file FROM seq_row");
        if (s.step()) {
            CSeqRow& r = seqRow_;
            r.rowNumber = s.i32(0);
            r.sampleType = s.i32(1);
            r.injectionVolume = s.dbl(2);
            r.sampleWeight = s.dbl(3);
            r.sampleVolume = s.dbl(4);
            r.istdAmount = s.dbl(5);
            r.dilutionFactor = s.dbl(6);
            int c = 7;
            for (std::string* t : {&r.level, &r.SampleName, &r.sampleId, &r.Comment, &r.userText[0], &r.userText[1],
                                   &r.userText[2], &r.userText[3], &r.userText[4], &r.instMethod, &r.procMethod,
                                   &r.rawFileName, &r.dataPath, &r.vial, &r.calFile})
                *t = s.text(c++);
        }
    }
    controllers_.clear();
    {
        Stmt s(db_->handle(), "SELECT device_type, device_index FROM controller ORDER BY id LIMIT 320");
        while (s.step()) controllers_.push_back({s.i32(0), s.i32(1)});
    }
    // Five empty labels are set up, and the query lets only indexes 0 to 4 through, so the
    // assignment stays inside the vector.
    userLabels_.assign(5, std::string());
    {
        Stmt s(db_->handle(), "SELECT idx, text FROM user_label WHERE idx BETWEEN 0 AND 4");
        while (s.step()) userLabels_[static_cast<size_t>(s.i32(0))] = s.text(1);
    }
}

// Type -1 asks for the controllers of all types.
long CRawfile::NumberOfVirtualControllersOfType(int type) const {
    if (type == -1) return NumberOfVirtualControllers();
    return static_cast<long>(
        std::count_if(controllers_.begin(), controllers_.end(), [&](const auto& c) { return c.deviceType == type; }));
}

std::string CRawfile::UserLabel(int i) const {
    return i >= 0 && i < static_cast<int>(userLabels_.size()) ? userLabels_[static_cast<size_t>(i)] : std::string();
}

// Selects a controller and builds its view on first use. Later calls return the same object, so a
// pointer handed out stays good for the life of this CRawfile. Null means that the file has no
// such controller, and then nothing is selected either.
CVirtualData* CRawfile::SetVirtualDataObject(int type, int number) {
    auto held = holdDb();
    current_ = nullptr;
    if (!db_) return nullptr;
    for (auto& v : views_)
        if (v->info_.deviceType == type && v->info_.number == number) return current_ = v.get();
    Stmt s(db_->handle(), "SELECT id FROM controller WHERE device_type = ? AND device_index = ?");
    s.bind(1, type).bind(2, number);
    if (!s.step()) return nullptr;
    std::unique_ptr<CVirtualData> v;
    // The class chosen here is what makes the cast in GetVirtualMS valid: a view of type kMS is a
    // CVirtualMS.
    if (type == hostfile::kMS)
        v.reset(new CVirtualMS());
    else if (type == hostfile::kUV)
        v.reset(new CVirtualUV());
    else
        v.reset(new CVirtualData());
    v->db_ = db_;
    v->fileName_ = fileName_;
    v->controllerId_ = s.i64(0);
    v->info_ = {type, number};
    // Runs after the identity fields are set, and before the view joins views_, so a view whose
    // load throws is discarded.
    v->loadCaches();
    views_.push_back(std::move(v));
    return current_ = views_.back().get();
}

// Fetches the first MS controller without changing the caller's selection: SetVirtualDataObject
// overwrites current_, so the old value is put back.
CVirtualMS* CRawfile::GetVirtualMS() {
    CVirtualData* keep = current_;
    CVirtualData* v = SetVirtualDataObject(hostfile::kMS, 1);
    current_ = keep;
    return static_cast<CVirtualMS*>(v);
}

bool CRawfile::SetSampleName(const std::string& s) {
    auto held = holdDb();
    if (mode_ != 1 || !db_) return false;
    // The change stays in the open transaction; it is committed by a later OnFinish or by a writer
    // that shares the store.
    db_->begin();
    Stmt st(db_->handle(), "UPDATE seq_row SET sample_name = ?");
    st.bind(1, s).run();
    seqRow_.SampleName = s;
    return true;
}

bool CRawfile::SetComment(const std::string& s) {
    auto held = holdDb();
    if (mode_ != 1 || !db_) return false;
    db_->begin();
    Stmt st(db_->handle(), "UPDATE seq_row SET comment = ?");
    st.bind(1, s).run();
    seqRow_.Comment = s;
    return true;
}

// Adds a method each time and does not replace one of the same name. Too large a method throws
// before the transaction starts.
void CRawfile::storeMethodData(const std::string& name, const std::string& description,
                               const std::vector<uint8_t>& data) {
    auto held = holdDb();
    if (data.size() > hostfile::kMaxBlob) throw Error("method too large");
    db_->begin();
    Stmt st(db_->handle(), "INSERT INTO inst_method(name, description, data) VALUES (?, ?, ?)");
    st.bind(1, name).bind(2, description).bindBlob(3, data.data(), data.size()).run();
}

std::vector<std::pair<std::string, std::string>> CRawfile::MethodNames() const {
    auto held = holdDb();
    std::vector<std::pair<std::string, std::string>> out;
    if (!db_) return out;
    Stmt s(db_->handle(), "SELECT name, description FROM inst_method ORDER BY idx LIMIT 1024");
    while (s.step()) out.emplace_back(s.text(0), s.text(1));
    return out;
}

// item counts from 0 in the same order as MethodNames, so entry 2 of that list is item 2 here.
bool CRawfile::GetMethod(long item, std::vector<uint8_t>* data) const {
    auto held = holdDb();
    if (!db_ || item < 0) return false;
    Stmt s(db_->handle(), "SELECT data FROM inst_method ORDER BY idx LIMIT 1 OFFSET ?");
    s.bind(1, static_cast<int64_t>(item));
    if (!s.step()) return false;
    if (data) *data = s.blob(0);
    return true;
}

// A non-zero partial saves what is there but leaves the file marked as in acquisition, for a save
// in the middle of a run. Answers 0 for a file opened for reading, and also when the save fails.
int CRawfile::OnFinish(int partial) {
    auto held = holdDb();
    if (mode_ != 1 || !db_) return 0;
    try {
        db_->begin();
        if (!partial) {
            db_->exec("UPDATE file_header SET in_acquisition = 0, in_acquisition2 = 0");
            inAcquisition_[0] = inAcquisition_[1] = 0;
        }
        // Every save is a checkpoint: what it saved is on the disk.
        db_->checkpoint();
        return 1;
    } catch (const std::exception& e) {
        setError(2, e.what());
        return 0;
    }
}

// Brings the caches up to what a writer has committed since. The views are refreshed in place, so
// pointers to them remain valid, and one snapshot covers the file rows and the controllers.
int CRawfile::ReMapViewOfFile() {
    auto held = holdDb();
    if (!db_) return 0;
    ReadSnapshot snapshot(*db_);
    load();
    for (auto& v : views_) v->loadCaches();
    return 1;
}

}  // namespace hostfile
