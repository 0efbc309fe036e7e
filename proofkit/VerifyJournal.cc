/*
 * Reads the file verification journal and the list of redistributable packages.
 * CVerifyJournal::Parse makes one record per verified file and indexes it by path twice: one map
 * answers lookups, the other shrinks as callers mark files matched, so what is left can be walked
 * as unmatched. CRedistributablesJournal is independent of this and turns TAB-separated lines into
 * entries with a failure count.
 */
#include "proofkit/VerifyJournal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"

namespace proofkit {

namespace {
constexpr const char* kVerifiedFile = "VerifiedFile";
constexpr const char* kDisposition = "Disposition";
}  // namespace

// Unlike the registry journal's words, "merged" is no pass here, and a retained duplicate has a
// result of its own that Parse leaves out of the tallies.
std::string NormalizeVerifyDisposition(std::string_view word) {
    const std::string w = trim(word);
    for (const char* pass : {"pass", "passed", "success"})
        if (sameText(w, pass)) return "PASS";
    for (const char* fail : {"fail", "failed"})
        if (sameText(w, fail)) return "FAIL";
    for (const char* dup : {"RetainDuplicate", "retainedDuplicate"})
        if (sameText(w, dup)) return "RETAIN_DUPLICATE";
    return "UNKNOWN";
}

// Both maps hold plain pointers to records owned by records_, so they must be emptied whenever the
// records go. Clearing the map also invalidates the cursor, which is therefore set again
// afterwards.
void CVerifyJournal::ClearCounters() {
    attempts_ = passes_ = 0;
    byPath_.clear();
    unmatched_.clear();
    cursor_ = unmatched_.end();
}

// The pointers are taken before the move; moving the owner does not move the record, so they stay
// valid. When a path occurs twice the later record replaces the earlier in both maps, while
// records_ keeps both.
void CVerifyJournal::AddRecord(std::unique_ptr<CVerifyRecord> record) {
    const std::string key = pathKey(record->GetFile());
    byPath_[key] = record.get();
    unmatched_[key] = record.get();
    records_.push_back(std::move(record));
}

// Also finds records already marked as matched, since MarkMatched leaves this map alone.
CVerifyRecord* CVerifyJournal::FindRecord(std::string_view path) const {
    const auto it = byPath_.find(pathKey(path));
    return it == byPath_.end() ? nullptr : it->second;
}

void CVerifyJournal::MarkMatched(std::string_view path) {
    const auto it = unmatched_.find(pathKey(path));
    if (it == unmatched_.end()) return;
    // Erasing the entry under the cursor would leave it dangling, so the cursor steps on first. An
    // unknown path, or one marked before, changes nothing.
    if (cursor_ == it) ++cursor_;
    unmatched_.erase(it);
}

CVerifyRecord* CVerifyJournal::GetFirstUnmatched() {
    cursor_ = unmatched_.begin();
    return GetNextUnmatched();
}

// The cursor moves on before the record is returned, so the caller may mark that record as matched
// and continue the walk.
CVerifyRecord* CVerifyJournal::GetNextUnmatched() {
    if (cursor_ == unmatched_.end()) return nullptr;
    return (cursor_++)->second;
}

void CVerifyJournal::Parse() {
    ClearRecords();
    const int n = log_.GetLineCount();
    int i = GetFirstDataLine();
    while (i < n) {
        const std::string line = log_.GetLine(i);
        if (IsBlankLine(line) || !FirstTabFieldIs(line, kVerifiedFile)) {
            ++i;
            continue;
        }
        const std::string file = GetTabField(line, 1);
        std::string disposition;
        bool found = false;
        int j = i + 1;
        // Looks as far as the next verified file, where the outer loop resumes. If several
        // disposition lines occur, the last one counts.
        for (; j < n && !FirstTabFieldIs(log_.GetLine(j), kVerifiedFile); ++j) {
            const std::string other = log_.GetLine(j);
            if (!IsBlankLine(other) && FirstTabFieldIs(other, kDisposition)) {
                disposition = GetTabField(other, 1);
                found = true;
            }
        }
        // Counted first and taken back for retained duplicates: a pass, a fail and a retained
        // duplicate give 2 attempts and 1 pass. A file without a disposition line remains an
        // attempt.
        ++attempts_;
        if (found) {
            disposition = NormalizeVerifyDisposition(disposition);
            if (disposition == "PASS") ++passes_;
            // A retained duplicate counts neither as attempt nor as pass.
            if (disposition == "RETAIN_DUPLICATE") --attempts_;
        } else {
            disposition = "UNKNOWN";
        }
        AddRecord(std::make_unique<CVerifyRecord>(file, disposition));
        i = j;
    }
    ClearLines();
}

// Starts empty each time, so a missing or unreadable file leaves no entries and no failures from
// an earlier load.
void CRedistributablesJournal::Load(const std::string& path) {
    entries_.clear();
    failures_ = 0;
    const std::string local = zx::mapPath(path);
    if (local.empty()) return;
    std::ifstream in(local, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so the carriage return of a CR LF line end must be
        // cut here; otherwise it would stick to the last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) ParseLine(line);
    }
    CountFailures();
}

void CRedistributablesJournal::ParseLine(const std::string& line) {
    // Every TAB separates, so empty fields count; missing fields are empty.
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    // Makes the three reads below valid for short lines. Fields after the third are ignored.
    fields.resize(std::max<size_t>(fields.size(), 3));
    Entry e;
    e.name = fields[0];
    e.version = fields[1];
    // Text that is no number reads as 0; a number beyond 32 bits is held at
    // the nearest bound, so it still tells success from failure.
    long long v = zx::cstrtoll(fields[2].c_str(), nullptr, 10);
    // A plain cast could turn a failure into success: 4294967296 would become 0, but is held at
    // 2147483647 instead.
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    e.outcome = int32_t(v);
    entries_.push_back(std::move(e));
}

void CRedistributablesJournal::CountFailures() {
    failures_ = 0;
    // Zero alone means success; negative outcomes count as failures too.
    for (const Entry& e : entries_)
        if (e.outcome != 0) ++failures_;
}

}  // namespace proofkit
