// The installer's verification journal ("VerifiedFile" entries with their
// "Disposition") and its redistributable-packages journal (one package per
// line: name, version, outcome number).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "proofkit/JournalBase.h"

namespace proofkit {

// "PASS", "FAIL", "RETAIN_DUPLICATE" or "UNKNOWN" for a verification outcome.
std::string NormalizeVerifyDisposition(std::string_view word);

class CVerifyRecord : public CJournalRecord {
  public:
    CVerifyRecord(std::string file, std::string disposition)
        : file_(std::move(file)), disposition_(std::move(disposition)) {}
    void OnRecord() override {}
    const std::string& GetFile() const { return file_; }
    const std::string& GetDisposition() const { return disposition_; }

  private:
    std::string file_, disposition_;
};

class CVerifyJournal : public CJournalBase {
  public:
    CVerifyJournal() : cursor_(unmatched_.end()) {}
    CVerifyRecord* GetRecord(int index) const {
        return static_cast<CVerifyRecord*>(records_.at(size_t(index)).get());
    }
    // Appends the record and files it under its path in both maps; a later
    // record of the same path hides an earlier one from the maps.
    void AddRecord(std::unique_ptr<CVerifyRecord> record);
    CVerifyRecord* FindRecord(std::string_view path) const;
    // Takes a path out of the verified files not yet shown.
    void MarkMatched(std::string_view path);
    // The verified files not yet shown, in the map's order; null at the end.
    CVerifyRecord* GetFirstUnmatched();
    CVerifyRecord* GetNextUnmatched();

    int32_t GetAttempts() const { return attempts_; }
    int32_t GetPasses() const { return passes_; }

  protected:
    void Parse() override;
    void ClearCounters() override;

  private:
    std::map<std::string, CVerifyRecord*> byPath_;
    std::map<std::string, CVerifyRecord*> unmatched_;
    std::map<std::string, CVerifyRecord*>::iterator cursor_;
    int32_t attempts_ = 0, passes_ = 0;
};

class CRedistributablesJournal {
  public:
    struct Entry {
        std::string name, version;
        int32_t outcome = 0;  // 0 passed; anything else failed
    };

    virtual ~CRedistributablesJournal() = default;
    // Replaces the entries with the file's; a missing file leaves none.
    void Load(const std::string& path);
    int GetEntryCount() const { return int(entries_.size()); }
    const Entry& GetEntry(int index) const { return entries_.at(size_t(index)); }
    int32_t GetFailureCount() const { return failures_; }

  private:
    void ParseLine(const std::string& line);
    void CountFailures();

    std::vector<Entry> entries_;
    int32_t failures_ = 0;
};

}  // namespace proofkit
