/*
 * Moves a sequence between memory and its SQLite file. Loading picks the file itself or a
 * rolled-back private copy, checks the application id, then fills header, settings, labels, rows
 * and row texts, in that order because the texts need their rows. Saving empties the tables and
 * writes them all again inside one transaction. Both directions share one column list and one list
 * of row texts, so a column added to a row has to be added to the schema, the list, the reader and
 * the writer together. Helpers report failure by throwing, and the constructor and the save turn
 * that into a stored error.
 */
#include "hostbridge/hostfile/sequence.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "hostbridge/hostfile/rawdb.h"
#include "hostbridge/hostfile/userinfo.h"

namespace hostfile {

namespace {

constexpr int32_t kSequenceAppId = 0x5A585351;  // marks a file as a sequence

// Each statement does nothing when its table exists, so a save can run them on a new and on an
// existing file. The check on id limits header and settings to one row each. In seq_label and
// seq_text, kind 0 is a user text and kind 1 an extra text.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS seq_header(id INTEGER PRIMARY KEY CHECK (id = 1), creator TEXT, changer TEXT,
  description TEXT, version INTEGER, kind INTEGER, created INTEGER, changed INTEGER);
CREATE TABLE IF NOT EXISTS seq_info(id INTEGER PRIMARY KEY CHECK (id = 1), bracket_type INTEGER,
  column_config INTEGER, processing_mode INTEGER, tray TEXT);
CREATE TABLE IF NOT EXISTS seq_column(idx INTEGER PRIMARY KEY, width INTEGER, position INTEGER);
CREATE TABLE IF NOT EXISTS seq_label(kind INTEGER, idx INTEGER, text TEXT, PRIMARY KEY (kind, idx));
CREATE TABLE IF NOT EXISTS seq_row(idx INTEGER PRIMARY KEY, revision INTEGER, row_number INTEGER,
  sample_type INTEGER, injection_volume REAL, sample_weight REAL, sample_volume REAL, istd_amount REAL,
  dilution_factor REAL, level TEXT, sample_name TEXT, sample_id TEXT, comment TEXT, inst_method TEXT,
  proc_method TEXT, raw_file TEXT, path TEXT, vial TEXT, cal_file TEXT, barcode TEXT, barcode_status INTEGER);
CREATE TABLE IF NOT EXISTS seq_text(row INTEGER, kind INTEGER, idx INTEGER, text TEXT,
  PRIMARY KEY (row, kind, idx));
)sql";

// Twenty columns, without idx, which both statements put in front. Reading and writing address
// them by position, so the order here must match the numbers used in read and SaveToDisk.
constexpr const char* kRowColumns =
    "revision, row_number, sample_type, injection_volume, sample_weight, sample_volume, istd_amount, "
    "dilution_factor, level, sample_name, sample_id, comment, inst_method, proc_method, raw_file, path, vial, "
    "cal_file, barcode, barcode_status";

// The texts of a row kept in seq_row, in column order.
std::array<std::string*, 11> rowTexts(CSeqRow& r) {
    // The pointers lead into the given row, so the reader assigns through them and the writer
    // binds from them. The order must follow level to barcode in kRowColumns, or texts would
    // change places.
    return {&r.level, &r.SampleName, &r.sampleId, &r.Comment, &r.instMethod, &r.procMethod,
            &r.rawFileName, &r.dataPath, &r.vial, &r.calFile, &r.barcode};
}

// Owns one SQLite handle for the length of a load or a save and turns SQLite errors into
// exceptions. It is opened without SQLite's own mutex, so one connection must not be used by two
// threads at once.
class Connection {
public:
    Connection(const std::string& path, int flags) {
        // SQLite usually hands out a handle even when opening fails, and the message lives in it,
        // so the text is copied before the close. The close has to happen here because a
        // constructor that throws gets no destructor call.
        if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw Error("cannot open the sequence file: " + msg);
        }
        // Waits up to 5 seconds for a lock held by another connection before a statement fails as
        // busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Connection() { sqlite3_close_v2(db_); }
    sqlite3* handle() const { return db_; }
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "failed";
            // SQLite allocated this text, so it is freed here once msg holds a copy.
            sqlite3_free(err);
            throw Error(msg);
        }
    }
    // SQLite reports 0 for a database that never had an id set, which includes a file just
    // created.
    int32_t appId() {
        Stmt s(db_, "PRAGMA application_id");
        return s.step() ? s.i32(0) : 0;
    }
    // Counts every entry of the schema, indexes too; 0 means that the database is still empty.
    int64_t tables() {
        Stmt s(db_, "SELECT count(*) FROM sqlite_master");
        return s.step() ? s.i64(0) : 0;
    }

private:
    sqlite3* db_ = nullptr;
};

// Whether the file holds the journal of a transaction that its writer did
// not finish, which a reader without write access cannot roll back.
bool needsRollback(const std::string& path) {
    // Opening alone does not read the database, so a small query is run to bring the journal to
    // light. Only the extended code for a needed rollback answers true; another failure answers
    // false and comes up again in the normal read.
    Connection c(path, SQLITE_OPEN_READONLY);
    return sqlite3_exec(c.handle(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK &&
           sqlite3_extended_errcode(c.handle()) == SQLITE_READONLY_ROLLBACK;
}

// A private copy of a sequence file and its journal in a folder of its own,
// removed with the object; opened for writing, SQLite rolls the copy back
// to the last committed sequence.
class RolledBackCopy {
public:
    // Either finishes with a file and journal that belong together or throws. It gives up after 5
    // attempts.
    explicit RolledBackCopy(const std::string& path) {
        namespace fs = std::filesystem;
        std::error_code ec;
        // mkdtemp replaces the six X in place, so it needs a writable string, and tmpl holds the
        // real folder name afterwards.
        std::string tmpl = (fs::temp_directory_path(ec) / "zx-sequence-XXXXXX").string();
        if (ec || !::mkdtemp(tmpl.data())) throw Error("cannot make a folder for reading the sequence");
        dir_ = tmpl;
        // SQLite finds a journal by the database name plus "-journal", so the two copies have to
        // keep that pairing.
        copy_ = dir_ + "/sequence";
        // The journal first: a rollback by someone else meanwhile leaves a
        // file that the copied journal rolls back the same way. A file or
        // journal that changed while it was copied (a writer came by) is
        // copied again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Both stamps are taken before any copying and compared after it, so a change at any
            // point in between shows up as a difference.
            const Stamp before{path}, journalBefore{path + "-journal"};
            // An earlier attempt may have copied a journal that has since gone. Left here, it
            // would be rolled back into a file it does not belong to.
            fs::remove(copy_ + "-journal", ec);
            if (journalBefore.exists && !fs::copy_file(path + "-journal", copy_ + "-journal",
                                                       fs::copy_options::overwrite_existing, ec))
                continue;
            if (!fs::copy_file(path, copy_, fs::copy_options::overwrite_existing, ec)) continue;
            if (Stamp{path} == before && Stamp{path + "-journal"} == journalBefore) return;
        }
        // The destructor does not run when the constructor throws, so the folder is removed here.
        fs::remove_all(dir_, ec);
        throw Error("the sequence file kept changing while it was read");
    }
    ~RolledBackCopy() {
        std::error_code ec;
        // The overload with an error code is used so that a failed removal throws nothing out of
        // the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    // A second object with the same folder name would delete the files under the first.
    RolledBackCopy(const RolledBackCopy&) = delete;
    RolledBackCopy& operator=(const RolledBackCopy&) = delete;
    const std::string& path() const { return copy_; }

private:
    // What tells a file's versions apart: its identity, size and change time.
    struct Stamp {
        explicit Stamp(const std::string& p) {
            struct stat st;
            exists = ::stat(p.c_str(), &st) == 0;
            // A missing file keeps all fields at zero, so two stamps of a missing journal compare
            // equal and a file without a journal passes the check.
            if (!exists) return;
            device = st.st_dev;
            inode = st.st_ino;
            size = st.st_size;
            changedSec = st.st_mtim.tv_sec;
            changedNsec = st.st_mtim.tv_nsec;
        }
        // Compares every field, exists included, so a journal that appears or vanishes counts as a
        // change.
        bool operator==(const Stamp&) const = default;
        bool exists = false;
        uint64_t device = 0, inode = 0;
        int64_t size = 0, changedSec = 0, changedNsec = 0;
    };
    std::string dir_, copy_;
};

}  // namespace

// Without a file name SaveToDisk fails with error 3, so FileName has to be set before the first
// save.
CSequence::CSequence() {
    newFile = 1;
    header_.OnCreate();
    header_.WhoCreatedId = header_.WhoChangedId = UserLogonName();
}

CSequence::CSequence(const std::string& path, int readOnly, int) : readOnly_(readOnly != 0) {
    fileName_ = path;
    struct stat st;
    // Any failure of stat counts as no file. The name is already stored, so a later save creates
    // the file there.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        newFile = 1;
        header_.OnCreate();
        header_.WhoCreatedId = header_.WhoChangedId = UserLogonName();
        return;
    }
    try {
        load();
    } catch (const std::exception& e) {
        // Nothing is thrown to the caller, who sees error 1 and no rows. Rows are dropped because
        // the failure may have come when only some were filled; header and settings read before it
        // keep their values.
        rows_.clear();
        setError(1, e.what());
    }
}

CSequence::~CSequence() {
    // The result is not looked at, so a caller who needs to know whether the save worked calls
    // SaveToDisk beforehand.
    if (saveFlag) SaveToDisk();
}

// Going from 3 rows to 5 appends rows numbered 4 and 5, and going down to 2 drops the last ones;
// rows that stay keep their numbers. Resizing can move the rows, so pointers from SeqRow must be
// fetched again afterwards.
bool CSequence::Rows(int n) {
    if (n < 0 || n > kMaxSeqRows) return false;
    size_t old = rows_.size();
    rows_.resize(static_cast<size_t>(n));
    for (size_t i = old; i < rows_.size(); ++i) rows_[i].rowNumber = static_cast<int32_t>(i + 1);
    return true;
}

CSeqRow* CSequence::SeqRow(int i) {
    return i >= 0 && i < Rows() ? &rows_[static_cast<size_t>(i)] : nullptr;
}

// An index out of range gives an empty string, the same answer as a label that is not set.
std::string CSequence::UserLabel(int i) const {
    return i >= 0 && i < kSeqUserFields ? info_.labels_[static_cast<size_t>(i)] : std::string();
}

std::string CSequence::UserLabelEx(int i) const {
    return i >= 0 && i < kSeqExtraFields ? info_.labelsEx_[static_cast<size_t>(i)] : std::string();
}

void CSequence::load() {
    if (readOnly_ && needsRollback(fileName_)) {
        RolledBackCopy copy(fileName_);
        // The copy is opened for writing so that SQLite can roll it back. It has to outlive the
        // read, since its destructor deletes the files.
        read(copy.path(), false);
        return;
    }
    read(fileName_, readOnly_);
}

// Throws on the first thing that does not fit and may by then have changed some members; the
// constructor deals with that.
void CSequence::read(const std::string& path, bool readOnly) {
    Connection c(path, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
    if (c.appId() != kSequenceAppId) throw Error("not a sequence file");
    {
        Stmt s(c.handle(), "SELECT creator, changer, description, version, kind, created, changed FROM seq_header");
        if (!s.step()) throw Error("sequence without header");
        header_.WhoCreatedId = s.text(0);
        header_.WhoChangedId = s.text(1);
        header_.Description = s.text(2);
        header_.version = static_cast<uint16_t>(s.i64(3));
        header_.kind = static_cast<uint16_t>(s.i64(4));
        // Times are stored as signed 64-bit integers because SQLite has no unsigned type; the cast
        // back restores the same bits.
        header_.creationTime = static_cast<uint64_t>(s.i64(5));
        header_.changeTime = static_cast<uint64_t>(s.i64(6));
    }
    {
        Stmt s(c.handle(), "SELECT bracket_type, column_config, processing_mode, tray FROM seq_info");
        if (!s.step()) throw Error("sequence without settings");
        info_.bracketType = s.i32(0);
        info_.columnConfig = s.i32(1);
        info_.processingMode = s.i32(2);
        tray_ = s.text(3);
    }
    {
        Stmt s(c.handle(), "SELECT idx, width, position FROM seq_column");
        while (s.step()) {
            int i = s.i32(0);
            // An index from the file is checked before it addresses the fixed arrays, and a bad
            // one rejects the whole file. Columns without a row keep their defaults.
            if (!CSequenceInfo::inColumns(i)) throw Error("column index out of range");
            info_.widths_[static_cast<size_t>(i)] = static_cast<short>(s.i32(1));
            info_.positions_[static_cast<size_t>(i)] = static_cast<short>(s.i32(2));
        }
    }
    {
        Stmt s(c.handle(), "SELECT kind, idx, text FROM seq_label");
        while (s.step()) {
            int kind = s.i32(0), i = s.i32(1);
            if (kind == 0 && i >= 0 && i < kSeqUserFields)
                info_.labels_[static_cast<size_t>(i)] = s.text(2);
            else if (kind == 1 && i >= 0 && i < kSeqExtraFields)
                info_.labelsEx_[static_cast<size_t>(i)] = s.text(2);
            else
                throw Error("label index out of range");
        }
    }
    {
        Stmt n(c.handle(), "SELECT count(*), coalesce(min(idx), 0), coalesce(max(idx), -1) FROM seq_row");
        n.step();
        int64_t count = n.i64(0);
        // The idx values are unique as primary key, so count, lowest and highest together prove
        // that they run from 0 without a gap. Rows 0, 1 and 3 give count 3 and highest 3 instead
        // of 2, and are refused. An empty table gives 0, 0 and -1 and passes. The limit is tested
        // before memory is taken for the rows.
        if (count > kMaxSeqRows || n.i64(1) != 0 || n.i64(2) != count - 1) throw Error("sequence rows damaged");
        rows_.assign(static_cast<size_t>(count), CSeqRow{});
        Stmt s(c.handle(), std::string("SELECT idx, ") + kRowColumns + " FROM seq_row ORDER BY idx");
        while (s.step()) {
            CSeqRow& r = rows_.at(static_cast<size_t>(s.i64(0)));
            r.revision = s.i32(1);
            r.rowNumber = s.i32(2);
            r.sampleType = s.i32(3);
            r.injectionVolume = s.dbl(4);
            r.sampleWeight = s.dbl(5);
            r.sampleVolume = s.dbl(6);
            r.istdAmount = s.dbl(7);
            r.dilutionFactor = s.dbl(8);
            int col = 9;
            // The texts fill columns 9 to 19, which leaves col at 20 for the barcode status.
            for (std::string* t : rowTexts(r)) *t = s.text(col++);
            r.barcodeStatus = s.i32(col);
        }
        Stmt t(c.handle(), "SELECT row, kind, idx, text FROM seq_text");
        while (t.step()) {
            int64_t row = t.i64(0);
            int kind = t.i32(1), i = t.i32(2);
            // Tested at full 64-bit width before the cast, so a huge or negative row number cannot
            // wrap into a valid one.
            if (row < 0 || row >= count) throw Error("row text of no row");
            CSeqRow& r = rows_[static_cast<size_t>(row)];
            if (kind == 0 && i >= 0 && i < kSeqUserFields)
                r.userText[i] = t.text(3);
            else if (kind == 1 && i >= 0 && i < kSeqExtraFields)
                r.userTextEx[i] = t.text(3);
            else
                throw Error("row text index out of range");
        }
    }
}

// Answers 1 only after the commit. Failures come back as 0 with an error number: 3 for no name, 4
// for read-only, 2 for anything thrown while writing.
int CSequence::SaveToDisk() {
    if (fileName_.empty()) {
        setError(3, "the sequence has no file name");
        return 0;
    }
    if (readOnly_) {
        setError(4, "the sequence was opened for reading only");
        return 0;
    }
    try {
        Connection c(fileName_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // SQLite does not change this setting inside a transaction, so it comes before BEGIN.
        c.exec("PRAGMA synchronous = FULL");
        // Takes the write lock at once, so no other writer can change the file between the check
        // below and the inserts.
        c.exec("BEGIN IMMEDIATE");
        try {
            // A new or empty database has no tables and is accepted; one with tables needs the
            // sequence id, so a database of another kind is not emptied by the deletes below.
            if (c.appId() != kSequenceAppId && c.tables() != 0) throw Error("the file is not a sequence file");
            c.exec(kSchema);
            c.exec(("PRAGMA application_id = " + std::to_string(kSequenceAppId)).c_str());
            for (const char* t : {"seq_header", "seq_info", "seq_column", "seq_label", "seq_row", "seq_text"})
                c.exec((std::string("DELETE FROM ") + t).c_str());
            // The new changer and time go into a copy, which replaces header_ only after the
            // commit, so a failed save leaves the header in memory as it was.
            CHeader h = header_;
            h.WhoChangedId = UserLogonName();
            h.changeTime = NowFileTime();
            Stmt hs(c.handle(),
                    "INSERT INTO seq_header(id, creator, changer, description, version, kind, created, changed) "
                    "VALUES (1, ?, ?, ?, ?, ?, ?, ?)");
            hs.bind(1, h.WhoCreatedId).bind(2, h.WhoChangedId).bind(3, h.Description).bind(4, int{h.version})
                .bind(5, int{h.kind}).bind(6, static_cast<int64_t>(h.creationTime))
                .bind(7, static_cast<int64_t>(h.changeTime)).run();
            Stmt is(c.handle(),
                    "INSERT INTO seq_info(id, bracket_type, column_config, processing_mode, tray) "
                    "VALUES (1, ?, ?, ?, ?)");
            is.bind(1, info_.bracketType).bind(2, info_.columnConfig).bind(3, info_.processingMode).bind(4, tray_).run();
            Stmt cs(c.handle(), "INSERT INTO seq_column(idx, width, position) VALUES (?, ?, ?)");
            for (int i = 0; i < kSeqColumns; ++i) {
                // A statement that has run has to be reset before SQLite accepts new bindings.
                cs.reset();
                cs.bind(1, i).bind(2, int{info_.widths_[static_cast<size_t>(i)]})
                    .bind(3, int{info_.positions_[static_cast<size_t>(i)]}).run();
            }
            Stmt ls(c.handle(), "INSERT INTO seq_label(kind, idx, text) VALUES (?, ?, ?)");
            for (int i = 0; i < kSeqUserFields; ++i) {
                ls.reset();
                ls.bind(1, 0).bind(2, i).bind(3, info_.labels_[static_cast<size_t>(i)]).run();
            }
            for (int i = 0; i < kSeqExtraFields; ++i) {
                ls.reset();
                ls.bind(1, 1).bind(2, i).bind(3, info_.labelsEx_[static_cast<size_t>(i)]).run();
            }
            Stmt rs(c.handle(), std::string("INSERT INTO seq_row(idx, ") + kRowColumns +
                                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            Stmt ts(c.handle(), "INSERT INTO seq_text(row, kind, idx, text) VALUES (?, ?, ?, ?)");
            // The position in the vector becomes idx, which gives the gapless numbering from 0
            // that read demands. The rowNumber is stored apart from it and may differ.
            for (size_t k = 0; k < rows_.size(); ++k) {
                CSeqRow& r = rows_[k];
                rs.reset();
                rs.bind(1, static_cast<int64_t>(k)).bind(2, r.revision).bind(3, r.rowNumber).bind(4, r.sampleType)
                    .bind(5, r.injectionVolume).bind(6, r.sampleWeight).bind(7, r.sampleVolume).bind(8, r.istdAmount)
                    .bind(9, r.dilutionFactor);
                // Parameters count from 1 and idx is the first, so the texts take 10 to 20 and the
                // barcode status 21.
                int col = 10;
                for (std::string* t : rowTexts(r)) rs.bind(col++, *t);
                rs.bind(col, r.barcodeStatus).run();
                // One loop covers both kinds of text: i from 0 to 4 is a user text, 5 to 19 an
                // extra text. For i = 7 that stores kind 1 with index 2.
                for (int i = 0; i < kSeqUserFields + kSeqExtraFields; ++i) {
                    bool user = i < kSeqUserFields;
                    const std::string& text = user ? r.userText[i] : r.userTextEx[i - kSeqUserFields];
                    // Empty texts get no row, which keeps the table small; on reading, a missing
                    // text leaves the default of the fresh row.
                    if (text.empty()) continue;
                    ts.reset();
                    ts.bind(1, static_cast<int64_t>(k)).bind(2, user ? 0 : 1)
                        .bind(3, user ? i : i - kSeqUserFields).bind(4, text).run();
                }
            }
            c.exec("COMMIT");
            header_ = h;
            newFile = 0;
            return 1;
        } catch (...) {
            // Called directly instead of through exec, which could throw and replace the error
            // that is being passed on. The statements of the inner block are already destroyed at
            // this point.
            sqlite3_exec(c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception& e) {
        setError(2, e.what());
        return 0;
    }
}

}  // namespace hostfile
