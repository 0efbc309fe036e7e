// The workstation's audit database: one SQLite file holding history
// records of 14 texts each, in the order appended.
//
// Rules:
//  1. Records have an increasing id (never reused, also after deletes);
//     record order is id order.
//  2. Every append is a transaction of its own, synced to the disk before
//     it is answered (WAL, synchronous FULL): a process killed while it
//     appends loses at most the record being appended.
//  3. openDatabase with an empty path makes a fresh database under
//     <machine root>/audit; FileName then holds its path.
//  4. DeleteDatabase removes every record and keeps the database open;
//     the file's own removal is RemoveDatabaseFile, which refuses any file
//     that is not an audit database.
//  5. Failures answer false (or -1 for a count) and never throw.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace hostfile {

constexpr int kAuditFields = 14;
using AuditRecord = std::array<std::string, kAuditFields>;

// A snapshot of the records (their ids, in order) with a cursor.
class CHistoryLogSet {
public:
    long GetRecordCount() const { return static_cast<long>(ids_.size()); }
    void MoveFirst() { pos_ = 0; }
    void MoveNext() {
        if (pos_ < ids_.size()) ++pos_;
    }
    bool IsEOF() const { return pos_ >= ids_.size(); }
    // Deletes the current record; false when there is none or it fails.
    bool Delete();
    void Close() { ids_.clear(); }

private:
    friend class CBrenmoorDatabase;
    sqlite3* db_ = nullptr;
    std::vector<int64_t> ids_;
    size_t pos_ = 0;
};

class CBrenmoorDatabase {
public:
    CBrenmoorDatabase(const std::string& path, int tableType);
    ~CBrenmoorDatabase();
    CBrenmoorDatabase(const CBrenmoorDatabase&) = delete;
    CBrenmoorDatabase& operator=(const CBrenmoorDatabase&) = delete;

    // Opens (create: or creates) the database file (rule 3).
    bool openDatabase(const std::string& path, int tableType, bool create);
    bool IsOpen() const { return db_ != nullptr; }
    bool AppendHistoryRecord(const AuditRecord& record);
    long GetNumberOfRecords() const;
    // Null when no database is open or its records cannot be read.
    std::unique_ptr<CHistoryLogSet> GetAllHistoryRecords() const;
    // The records in order (for readers of the log); false (and no records)
    // when no database is open or its records cannot be read.
    bool ReadRecords(std::vector<AuditRecord>* out) const;
    bool DeleteDatabase();

    // Whether the file at path is an audit database.
    static bool IsAuditDatabase(const std::string& path);
    // Removes an audit database file with its companions; refuses (false)
    // a path that holds something else.
    static bool RemoveDatabaseFile(const std::string& path);

    std::string FileName;

private:
    void close();
    sqlite3* db_ = nullptr;
    int tableType_ = 0;
};

}  // namespace hostfile
