/*
 * Parses the registry journal into records and tallies attempts and passes per record type. Parse
 * walks the lines and gives each opening line to one of two block parsers, which append one record
 * and return the index of the next line to look at. Keyword blocks are read through the kKeywords
 * table, while .reg blocks are kept line by line. Disposition words pass through
 * NormalizeDisposition before they are stored or counted.
 */
#include "proofkit/SettingsJournal.h"

#include <array>

namespace proofkit {

namespace {

constexpr const char* kHive = "Hive";
constexpr const char* kBeginRegFile = "<BEGIN_REG_FILE";
constexpr const char* kEndRegFile = "<END_REG_FILE";

// Names the local text in ParseRegistryBlock that receives a keyword's value.
enum class Field { Key, Label, Value, ValueType, Disposition };

struct KeywordRule {
    const char* keyword;
    Field field;
    int32_t type;  // the record type after the line; -1 leaves it
};

// Tested in this order; the first keyword that starts the line applies
// ("DeleteKey" before "Key", so a delete-key line is not a key line).
constexpr std::array<KeywordRule, 8> kKeywords{{
    {"DeleteKey", Field::Key, CRegRecordBase::kDeleteKey},
    {"CreateKey", Field::Key, CRegRecordBase::kCreateKey},
    {"Key", Field::Key, CRegRecordBase::kSetValue},
    {"Label", Field::Label, CRegRecordBase::kSetValue},
    {"DeleteLabel", Field::Label, CRegRecordBase::kDeleteValue},
    {"Value", Field::Value, CRegRecordBase::kSetValue},
    {"Type", Field::ValueType, CRegRecordBase::kSetValue},
    {"Disposition", Field::Disposition, -1},
}};

// The last TAB field of a marker line once its closing character is cut.
std::string markerField(const std::string& line) {
    // Trimming comes first so that the character cut is the marker's own last one and not trailing
    // space. "<BEGIN_REG_FILE", a TAB and "setup.reg>" give "setup.reg".
    std::string t = trim(line);
    if (!t.empty()) t.pop_back();
    CStringSplitter s;
    s.Split(t, '\t');
    return s.GetLastField();
}

}  // namespace

// Anything outside both lists, an empty word included, is "UNKNOWN", so a block without a
// disposition needs no special case.
std::string NormalizeDisposition(std::string_view word) {
    const std::string w = trim(word);
    for (const char* pass : {"pass", "passed", "merged", "success"})
        if (sameText(w, pass)) return "PASS";
    for (const char* fail : {"fail", "failed", "not merged"})
        if (sameText(w, fail)) return "FAIL";
    return "UNKNOWN";
}

std::string CDotRegfileRecord::GetLine(int index) const {
    if (index < 0 || index >= GetLineCount()) return {};
    return lines_[size_t(index)];
}

// Parse only adds to these tallies, so they must be zeroed before a journal is parsed again.
void CSettingsJournal::ClearCounters() {
    for (int t = 0; t < 6; ++t) attempts_[t] = passes_[t] = 0;
}

// Both block parsers return an index greater than the one they were given, which guarantees that
// the loop ends. Lines outside any block are skipped. The records hold their own copies of the
// text, so the lines can be dropped at the end.
void CSettingsJournal::Parse() {
    ClearRecords();
    int i = GetFirstDataLine();
    while (i < log_.GetLineCount()) {
        const std::string line = log_.GetLine(i);
        if (LineStartsWith(line, kHive))
            i = ParseRegistryBlock(i);
        else if (LineStartsWith(line, kBeginRegFile))
            i = ParseRegFileBlock(i);
        else
            ++i;
    }
    ClearLines();
}

// The last line with a typed keyword sets the record type: "Key" then "DeleteLabel" ends as
// kDeleteValue, while "Key", "Label" and "Value" end as kSetValue. A repeated keyword overwrites
// the earlier value.
int CSettingsJournal::ParseRegistryBlock(int i) {
    const std::string hive = ValueAfterKeyword(log_.GetLine(i), kHive);
    std::string key, label, value, valueType, disposition;
    int32_t type = CRegRecordBase::kNone;
    for (++i; i < log_.GetLineCount(); ++i) {
        const std::string line = log_.GetLine(i);
        // The opening line of the next block is not consumed; Parse sees it again at the returned
        // index.
        if (LineStartsWith(line, kHive) || LineStartsWith(line, kBeginRegFile)) break;
        for (const KeywordRule& rule : kKeywords) {
            if (!LineStartsWith(line, rule.keyword)) continue;
            const std::string v = ValueAfterKeyword(line, rule.keyword);
            switch (rule.field) {
                case Field::Key:
                    key = v;
                    break;
                case Field::Label:
                    label = v;
                    break;
                case Field::Value:
                    value = v;
                    break;
                case Field::ValueType:
                    valueType = v;
                    break;
                case Field::Disposition:
                    disposition = v;
                    break;
            }
            // A "Disposition" line has type -1, so it keeps the type that the lines before it have
            // set.
            if (rule.type >= 0) type = rule.type;
            break;
        }
    }
    disposition = NormalizeDisposition(disposition);
    // A block without a typed keyword stays kNone: it is recorded but not counted. An action that
    // is counted but has no passing disposition is an attempt without a pass.
    if (type >= CRegRecordBase::kCreateKey && type <= CRegRecordBase::kDeleteValue) {
        ++attempts_[type];
        if (disposition == "PASS") ++passes_[type];
    }
    records_.push_back(
        std::make_unique<CSettingRecord>(type, hive, key, label, value, valueType, disposition));
    return i;
}

int CSettingsJournal::ParseRegFileBlock(int i) {
    const std::string name = markerField(log_.GetLine(i));
    const int start = i + 1;
    int close = start;
    // Another opening line also stops the scan, so a block without its end marker cannot swallow
    // the blocks after it.
    while (close < log_.GetLineCount()) {
        const std::string line = log_.GetLine(close);
        if (LineStartsWith(line, kEndRegFile) || LineStartsWith(line, kHive) ||
            LineStartsWith(line, kBeginRegFile))
            break;
        ++close;
    }
    const bool ended =
        close < log_.GetLineCount() && LineStartsWith(log_.GetLine(close), kEndRegFile);
    const std::string disposition =
        ended ? NormalizeDisposition(markerField(log_.GetLine(close))) : "UNKNOWN";
    auto record = std::make_unique<CDotRegfileRecord>(name, disposition);
    ++attempts_[CRegRecordBase::kRegFile];
    if (disposition == "PASS") ++passes_[CRegRecordBase::kRegFile];
    // Stores the lines between the markers, without the markers. With the start marker at index 10
    // and the end marker at 14, these are 11 to 13.
    for (int k = start; k < close; ++k) record->AddLine(log_.GetLine(k));
    records_.push_back(std::move(record));
    // Steps over an end marker (15 in that example), but returns the index of a new opening line
    // itself so that Parse handles it.
    return ended ? close + 1 : close;
}

}  // namespace proofkit
