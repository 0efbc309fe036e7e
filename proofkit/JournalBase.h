// The common ground of the installer's journals: each journal reads its
// file into lines (CLogFile), turns them into records and counters in its
// Parse, and drops the lines again. Keywords and paths compare without case.
// A journal that could not be read is simply empty, with ReadFailed set.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proofkit/LogFile.h"

namespace proofkit {

// Text compared without case (keywords, dispositions, paths).
bool sameText(std::string_view a, std::string_view b);
// The key under which a journal path is compared: without case, and with
// '\' and '/' taken as the same separator.
std::string pathKey(std::string_view path);

// Every journal record; OnRecord is a visiting hook that records leave empty.
class CJournalRecord {
  public:
    virtual ~CJournalRecord() = default;
    virtual void OnRecord() {}
};

class CJournalBase {
  public:
    CJournalBase() = default;
    CJournalBase(const CJournalBase&) = delete;
    CJournalBase& operator=(const CJournalBase&) = delete;
    virtual ~CJournalBase() = default;

    // Drops the lines, then the records and counters.
    virtual void Reset();
    // Deletes every record and sets every counter to 0.
    virtual void ClearRecords();
    virtual void VisitRecord(int index);
    // Reads the file and parses it, whatever the read gave.
    virtual void Load(const std::string& path);

    int GetRecordCount() const { return int(records_.size()); }
    bool ReadFailed() const { return log_.ReadFailed(); }
    void ClearLines() { log_.Clear(); }

    // Line tests of the journal readers (all without case).
    static bool LineStartsWith(std::string_view line, std::string_view keyword);
    static std::string ValueAfterKeyword(std::string_view line, std::string_view keyword);
    static std::string GetTabField(std::string_view line, int index);
    static bool FirstTabFieldIs(std::string_view line, std::string_view keyword);
    static bool IsBlankLine(std::string_view line);
    int GetFirstDataLine() const { return HasUnderlinedHeader() ? 2 : 0; }
    // A title line with a line of "=====" under it.
    bool HasUnderlinedHeader() const;

  protected:
    virtual void Parse() = 0;
    // Zeroes the journal's own counters (called by ClearRecords).
    virtual void ClearCounters() {}

    std::vector<std::unique_ptr<CJournalRecord>> records_;
    CLogFile log_;
};

}  // namespace proofkit
