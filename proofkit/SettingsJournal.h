// The installer's registry ("settings") journal: blocks of keyword lines,
// one per registry action (opened by "Hive"), and blocks that hold a whole
// .reg file between "<BEGIN_REG_FILE" and "<END_REG_FILE" lines.
#pragma once
#include <string>
#include <vector>

#include "proofkit/JournalBase.h"

namespace proofkit {

// "PASS", "FAIL" or "UNKNOWN" for a journal's disposition word.
std::string NormalizeDisposition(std::string_view word);

// What the report needs from any registry record: its type and its normalized disposition, both
// fixed at construction. In records made by CSettingsJournal the type also tells the class:
// kRegFile is a CDotRegfileRecord, any other value a CSettingRecord.
class CRegRecordBase : public CJournalRecord {
  public:
    // The values index the tallies in CSettingsJournal, and its parser tests kCreateKey to
    // kDeleteValue as one range, so keep them contiguous and resize the arrays when adding one.
    enum Type : int32_t {
        kNone = 0,
        kRegFile = 1,
        kCreateKey = 2,
        kDeleteKey = 3,
        kSetValue = 4,
        kDeleteValue = 5,
    };
    int32_t GetType() const { return type_; }
    const std::string& GetDisposition() const { return disposition_; }
    void OnRecord() override = 0;

  protected:
    CRegRecordBase(int32_t type, std::string disposition)
        : type_(type), disposition_(std::move(disposition)) {}

  private:
    int32_t type_ = 0;
    std::string disposition_;
};

// One .reg file block. The journal adds the lines after construction, in file order and without
// the marker lines.
class CDotRegfileRecord : public CRegRecordBase {
  public:
    CDotRegfileRecord(std::string regFile, std::string disposition)
        : CRegRecordBase(kRegFile, std::move(disposition)), regFile_(std::move(regFile)) {}
    void OnRecord() override {}
    const std::string& GetRegFile() const { return regFile_; }
    int GetLineCount() const { return int(lines_.size()); }
    std::string GetLine(int index) const;  // empty text out of range
    void AddLine(std::string line) { lines_.push_back(std::move(line)); }

  private:
    std::string regFile_;
    std::vector<std::string> lines_;
};

// One registry action. All five texts exist whatever the type; those that the block did not
// mention are empty, such as label and value for a created key.
class CSettingRecord : public CRegRecordBase {
  public:
    CSettingRecord(int32_t type, std::string hive, std::string key, std::string label,
                   std::string value, std::string valueType, std::string disposition)
        : CRegRecordBase(type, std::move(disposition)),
          hive_(std::move(hive)),
          key_(std::move(key)),
          label_(std::move(label)),
          value_(std::move(value)),
          valueType_(std::move(valueType)) {}
    void OnRecord() override {}
    const std::string& GetHive() const { return hive_; }
    const std::string& GetKey() const { return key_; }
    const std::string& GetLabel() const { return label_; }
    const std::string& GetValue() const { return value_; }
    const std::string& GetValueType() const { return valueType_; }

  private:
    std::string hive_, key_, label_, value_, valueType_;
};

// Holds the records in journal order, beside separate tallies per type.
class CSettingsJournal : public CJournalBase {
  public:
    // An index out of range throws std::out_of_range; a negative one does too, as the cast makes
    // it huge. The cast down is valid because Parse stores only classes derived from
    // CRegRecordBase. The journal keeps ownership, so the pointer dies with the record.
    CRegRecordBase* GetRecord(int index) const {
        return static_cast<CRegRecordBase*>(records_.at(size_t(index)).get());
    }

    // In each pair passes never exceed attempts, and the difference covers unknown outcomes as
    // well as failures.
    int32_t GetRegFileAttempts() const { return attempts_[CRegRecordBase::kRegFile]; }
    int32_t GetRegFilePasses() const { return passes_[CRegRecordBase::kRegFile]; }
    int32_t GetCreateKeyAttempts() const { return attempts_[CRegRecordBase::kCreateKey]; }
    int32_t GetCreateKeyPasses() const { return passes_[CRegRecordBase::kCreateKey]; }
    int32_t GetDeleteKeyAttempts() const { return attempts_[CRegRecordBase::kDeleteKey]; }
    int32_t GetDeleteKeyPasses() const { return passes_[CRegRecordBase::kDeleteKey]; }
    int32_t GetSetValueAttempts() const { return attempts_[CRegRecordBase::kSetValue]; }
    int32_t GetSetValuePasses() const { return passes_[CRegRecordBase::kSetValue]; }
    int32_t GetDeleteValueAttempts() const { return attempts_[CRegRecordBase::kDeleteValue]; }
    int32_t GetDeleteValuePasses() const { return passes_[CRegRecordBase::kDeleteValue]; }

  protected:
    void Parse() override;
    void ClearCounters() override;

  private:
    // Both take the index of a block's opening line and return the first index they did not
    // consume.
    int ParseRegistryBlock(int i);
    int ParseRegFileBlock(int i);

    // Indexed by CRegRecordBase::Type, hence six slots; slot 0 (kNone) is never counted.
    int32_t attempts_[6] = {};
    int32_t passes_[6] = {};
};

}  // namespace proofkit
