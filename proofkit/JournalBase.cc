/*
 * Holds what the journals share: text comparison, record storage and helpers for picking lines
 * apart. Load reads the log and then calls the derived class's Parse, which fills records_.
 * Clearing the records also clears the derived class's counters, so the two stay in step.
 */
#include "proofkit/JournalBase.h"

#include "platform/base/text.h"

namespace proofkit {

namespace {
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

bool sameText(std::string_view a, std::string_view b) { return a == b || zx::equalsNoCase(a, b); }

// Folds case and turns backslashes into slashes, for comparing paths only; the result is not meant
// for display.
std::string pathKey(std::string_view path) {
    std::string k = zx::foldCase(path);
    for (char& c : k)
        if (c == '\\') c = '/';
    return k;
}

void CJournalBase::Reset() {
    log_.Clear();
    ClearRecords();
}

void CJournalBase::ClearRecords() {
    while (!records_.empty()) records_.pop_back();
    ClearCounters();
}

// An index out of range does nothing.
void CJournalBase::VisitRecord(int index) {
    if (index >= 0 && index < GetRecordCount()) records_[size_t(index)]->OnRecord();
}

void CJournalBase::Load(const std::string& path) {
    log_.Read(path);
    Parse();
}

bool CJournalBase::LineStartsWith(std::string_view line, std::string_view keyword) {
    // Keywords are ASCII, so a byte-wise fold decides.
    if (line.size() < keyword.size()) return false;
    for (size_t i = 0; i < keyword.size(); ++i)
        if (asciiLower(line[i]) != asciiLower(keyword[i])) return false;
    return true;
}

std::string CJournalBase::ValueAfterKeyword(std::string_view line, std::string_view keyword) {
    // A line without the keyword gives an empty string, the same as a keyword with nothing after
    // it.
    if (!LineStartsWith(line, keyword)) return {};
    return trim(line.substr(keyword.size()));
}

std::string CJournalBase::GetTabField(std::string_view line, int index) {
    CStringSplitter splitter;
    splitter.Split(trim(line), '\t');
    return splitter.GetField(index);
}

bool CJournalBase::FirstTabFieldIs(std::string_view line, std::string_view keyword) {
    return sameText(GetTabField(line, 0), keyword);
}

bool CJournalBase::IsBlankLine(std::string_view line) { return trim(line).empty(); }

bool CJournalBase::HasUnderlinedHeader() const {
    return log_.GetLineCount() >= 2 && log_.GetLine(1).compare(0, 5, "=====") == 0;
}

}  // namespace proofkit
