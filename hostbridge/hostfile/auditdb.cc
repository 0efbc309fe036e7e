/*
 * Keeps an append-only style log of text records in one SQLite file, which an application id marks
 * as an audit database. openDatabase must succeed first; until then the record calls answer false,
 * null or -1. Appends run as single statements outside a transaction, so SQLite commits each by
 * itself. A CHistoryLogSet holds record ids and borrows the database's connection, so it must not
 * delete through it once the database is closed or reopened. The static file functions open a
 * connection of their own.
 */
#include "hostbridge/hostfile/auditdb.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "hostbridge/hostfile/rawdb.h"
#include "hostbridge/hostfile/userinfo.h"
#include "platform/base/paths.h"

namespace hostfile {

namespace {

constexpr int32_t kAuditAppId = 0x5A584144;  // marks a file as an audit database

// The CHECK allows audit_info a single row, with id 1. AUTOINCREMENT keeps the highest id ever
// given, so ids go on rising even after the table has been emptied.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit_info(id INTEGER PRIMARY KEY CHECK (id = 1), table_type INTEGER);
CREATE TABLE IF NOT EXISTS audit_record(id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT, user_name TEXT, computer_name TEXT, change_type TEXT, old_row TEXT, new_row TEXT,
  item TEXT, old_value TEXT, new_value TEXT, data_id1 TEXT, data_id2 TEXT, data_id3 TEXT, data_id4 TEXT,
  data_id5 TEXT);
)sql";

// Element i of an AuditRecord belongs to column i of this list, for the insert as well as the
// select. Reordering it would shift the texts of new records against stored ones.
constexpr const char* kFields =
    "user_id, user_name, computer_name, change_type, old_row, new_row, item, old_value, new_value, data_id1, "
    "data_id2, data_id3, data_id4, data_id5";

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int32_t appId(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int32_t id = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        id = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return id;
}

// A fresh file name under <root>/audit.
std::string freshPath() {
    // Time, process id and counter together keep names apart between processes and between calls
    // within one. As the counter moves on at every pass, a name already taken is not tried again.
    static std::atomic<int> counter{0};
    std::filesystem::path dir = std::filesystem::path(zx::machineRoot()) / "audit";
    std::filesystem::create_directories(dir);
    for (;;) {
        std::string name = "AuditLog-" + std::to_string(NowFileTime()) + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".db";
        std::filesystem::path p = dir / name;
        if (!std::filesystem::exists(p)) return p.string();
    }
}

}  // namespace

// The cursor and the id list stay as they are: the caller still has to call MoveNext, and
// GetRecordCount keeps the count of the snapshot.
bool CHistoryLogSet::Delete() {
    if (!db_ || IsEOF()) return false;
    try {
        Stmt s(db_, "DELETE FROM audit_record WHERE id = ?");
        s.bind(1, ids_[pos_]).run();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

CBrenmoorDatabase::CBrenmoorDatabase(const std::string& path, int tableType) : FileName(path), tableType_(tableType) {}

CBrenmoorDatabase::~CBrenmoorDatabase() {
    close();
}

void CBrenmoorDatabase::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool CBrenmoorDatabase::openDatabase(const std::string& pathIn, int tableType, bool create) {
    // Closing first means that a failed open leaves no database open, not the previous one.
    close();
    try {
        std::string path = pathIn.empty() ? freshPath() : pathIn;
        if (pathIn.empty()) create = true;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // SQLite hands out a handle even when the open fails, and it has to be closed too.
            close();
            return false;
        }
        sqlite3_busy_timeout(db_, 5000);
        if (!exec(db_, "PRAGMA journal_mode = WAL") || !exec(db_, "PRAGMA synchronous = FULL")) {
            close();
            return false;
        }
        // A database of ours opens without a write lock; a new one gets its
        // tables in one transaction.
        if (appId(db_) != kAuditAppId) {
            if (!create || !exec(db_, "BEGIN IMMEDIATE")) {
                close();
                return false;
            }
            // Asked again under the write lock: another process may have made the tables between
            // the first look and BEGIN IMMEDIATE. Then nothing is left to create and the commit is
            // an empty one.
            bool ok = appId(db_) == kAuditAppId;
            if (!ok) {
                Stmt s(db_, "SELECT count(*) FROM sqlite_master");
                // Tables are made only in a file that has none, so a foreign SQLite database is
                // refused even with create set.
                bool empty = s.step() && s.i64(0) == 0;
                ok = empty && exec(db_, kSchema) &&
                     exec(db_, ("PRAGMA application_id = " + std::to_string(kAuditAppId)).c_str());
                if (ok) {
                    Stmt i(db_, "INSERT INTO audit_info(id, table_type) VALUES (1, ?)");
                    i.bind(1, tableType).run();
                }
            }
            if (!ok || !exec(db_, "COMMIT")) {
                exec(db_, "ROLLBACK");
                close();
                return false;
            }
        }
        FileName = path;
        tableType_ = tableType;
        return true;
    } catch (const std::exception&) {
        close();
        return false;
    }
}

bool CBrenmoorDatabase::AppendHistoryRecord(const AuditRecord& r) {
    if (!db_) return false;
    try {
        Stmt s(db_, std::string("INSERT INTO audit_record(") + kFields +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // SQLite counts parameters from 1 and the array from 0. The fourteen question marks above
        // must match kAuditFields.
        for (int i = 0; i < kAuditFields; ++i) s.bind(i + 1, r[static_cast<size_t>(i)]);
        s.run();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

long CBrenmoorDatabase::GetNumberOfRecords() const {
    if (!db_) return -1;
    try {
        Stmt s(db_, "SELECT count(*) FROM audit_record");
        return s.step() ? static_cast<long>(s.i64(0)) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

std::unique_ptr<CHistoryLogSet> CBrenmoorDatabase::GetAllHistoryRecords() const {
    if (!db_) return nullptr;
    try {
        auto set = std::make_unique<CHistoryLogSet>();
        // The connection is borrowed, not owned. Records appended after this call are not in the
        // set.
        set->db_ = db_;
        Stmt s(db_, "SELECT id FROM audit_record ORDER BY id");
        while (s.step()) set->ids_.push_back(s.i64(0));
        return set;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool CBrenmoorDatabase::ReadRecords(std::vector<AuditRecord>* out) const {
    out->clear();
    if (!db_) return false;
    try {
        Stmt s(db_, std::string("SELECT ") + kFields + " FROM audit_record ORDER BY id");
        while (s.step()) {
            AuditRecord r;
            for (int i = 0; i < kAuditFields; ++i) r[static_cast<size_t>(i)] = s.text(i);
            out->push_back(std::move(r));
        }
        return true;
    } catch (const std::exception&) {
        // A failure half way leaves no partial list: the caller gets all the records or none.
        out->clear();
        return false;
    }
}

bool CBrenmoorDatabase::DeleteDatabase() {
    return db_ && exec(db_, "DELETE FROM audit_record");
}

bool CBrenmoorDatabase::IsAuditDatabase(const std::string& path) {
    struct stat st;
    // The check for a regular file comes first, so that a directory or a pipe is never opened.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    sqlite3* db = nullptr;
    bool yes = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
               appId(db) == kAuditAppId;
    sqlite3_close_v2(db);
    return yes;
}

bool CBrenmoorDatabase::RemoveDatabaseFile(const std::string& path) {
    if (!IsAuditDatabase(path)) return false;
    // The main file alone decides the result; the companions may well not exist.
    bool ok = ::unlink(path.c_str()) == 0;
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    return ok;
}

}  // namespace hostfile
