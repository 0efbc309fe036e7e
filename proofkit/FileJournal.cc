/*
 * Turns the lines of a file journal into records and per-action counts. Parse splits each line
 * into a descriptor, and BuildRecords then groups neighbouring descriptors with the same path and
 * runs their event words through the kEvents table to settle one action and disposition. The
 * descriptors live only during Parse; the records and counters stay until the next parse or reset.
 * Counters are only added to while building, so they must be zeroed first.
 */
#include "proofkit/FileJournal.h"

#include <array>

namespace proofkit {

namespace {

constexpr const char* kAttempted = "Action attempted but not completed";
// A blank line becomes a descriptor with this event and path, which ends the run of equal paths
// before it. Two entries for the same file with a blank line between them therefore stay two
// records.
constexpr const char* kSeparatorEvent = "NewRecord";
constexpr const char* kSeparatorPath = "NewRecordFile";
constexpr const char* kInstalledEvent = "OnInstalledFile";

// An attempt sets the action and a provisional disposition, a completion turns it into a pass
// unless the entry has failed, and a failure blocks the passes that follow it in the entry.
enum class Kind { Attempt, Completion, Failure };

struct EventRule {
    const char* word;
    Kind kind;
    int32_t action;           // for attempts and completions
    const char* failureText;  // for failures
};

// The event words of the journal and what each does within an entry.
constexpr std::array<EventRule, 15> kEvents{{
    {"OnInstallingFile", Kind::Attempt, CFileRecord::kInstallFile, nullptr},
    {"OnInstalledFile", Kind::Completion, CFileRecord::kInstallFile, nullptr},
    {"OnUninstallingFile", Kind::Attempt, CFileRecord::kUninstallFile, nullptr},
    {"OnUninstalledFile", Kind::Completion, CFileRecord::kUninstallFile, nullptr},
    {"OnRemovingFile", Kind::Attempt, CFileRecord::kRemoveFile, nullptr},
    {"OnRemovedFile", Kind::Completion, CFileRecord::kRemoveFile, nullptr},
    {"OnCreatingFolder", Kind::Attempt, CFileRecord::kCreateFolder, nullptr},
    {"OnCreatedFolder", Kind::Completion, CFileRecord::kCreateFolder, nullptr},
    {"OnRemovingFolder", Kind::Attempt, CFileRecord::kRemoveFolder, nullptr},
    {"OnRemovedFolder", Kind::Completion, CFileRecord::kRemoveFolder, nullptr},
    {"RetainingFile", Kind::Attempt, CFileRecord::kRetainFile, nullptr},
    {"RetainedFile", Kind::Completion, CFileRecord::kRetainFile, nullptr},
    {"OnFileLocked", Kind::Failure, 0, "FAIL (locked)"},
    {"OnFileReadOnly", Kind::Failure, 0, "FAIL (read-only)"},
    {"OnFileError", Kind::Failure, 0, "FAIL (unspecified reason)"},
}};

// Indexed by CFileRecord::Action, so the order must follow the enum values.
constexpr std::array<const char*, 8> kActionNames{"Unknown",     "Install File",  "Uninstall File",
                                                  "Remove File", "Create Folder", "Remove Folder",
                                                  "Retain File", "Verify File"};

std::string orNA(const std::string& s) { return s.empty() ? "NA" : s; }

std::string slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

}  // namespace

CFileRecord::CFileRecord(int32_t action, std::string file, std::string date, std::string time,
                         std::string size, std::string version, std::string disposition)
    : action_(action),
      file_(std::move(file)),
      date_(std::move(date)),
      time_(std::move(time)),
      size_(std::move(size)),
      version_(std::move(version)),
      disposition_(std::move(disposition)) {}

std::string CFileRecord::GetDate() const { return orNA(date_); }
std::string CFileRecord::GetTime() const { return orNA(time_); }
std::string CFileRecord::GetSize() const { return orNA(size_); }
std::string CFileRecord::GetVersion() const { return orNA(version_); }

// Zero, negative values and values past the table all give "Unknown".
std::string CFileRecord::ActionName(int32_t action) {
    return action >= 1 && action < int32_t(kActionNames.size()) ? kActionNames[size_t(action)]
                                                                : kActionNames[0];
}

void CFileJournal::Reset() {
    descriptors_.clear();
    CJournalBase::Reset();
}

// ClearRecords in the base class calls this, so the counts go whenever the records do.
void CFileJournal::ClearCounters() {
    installAttempts_ = installPasses_ = 0;
    uninstallAttempts_ = uninstallPasses_ = 0;
    removeFileAttempts_ = removeFilePasses_ = 0;
    createFolderAttempts_ = createFolderPasses_ = 0;
    removeFolderAttempts_ = removeFolderPasses_ = 0;
    retainAttempts_ = retainPasses_ = 0;
}

void CFileJournal::RemoveRecord(int index) {
    // An index out of range is ignored here, whereas GetRecord would throw from at().
    if (index < 0 || index >= GetRecordCount()) return;
    if (GetRecord(index)->GetAction() == CFileRecord::kInstallFile) {
        --installAttempts_;
        --installPasses_;
    }
    records_.erase(records_.begin() + index);
}

void CFileJournal::Parse() {
    descriptors_.clear();
    for (int i = GetFirstDataLine(); i < log_.GetLineCount(); ++i) {
        const std::string line = trim(log_.GetLine(i));
        auto d = std::make_unique<CFileRecordDescriptor>();
        if (line.empty()) {
            d->event = kSeparatorEvent;
            d->path = kSeparatorPath;
        } else {
            CStringSplitter s;
            s.Split(line, '\t');
            d->event = s.GetField(0);
            d->path = s.GetField(1);
            d->date = slashes(s.GetField(2));
            d->time = s.GetField(3);
            d->size = s.GetField(4);
            d->version = s.GetField(5);
            // An empty version makes the record report "NA" instead of the question mark.
            if (d->version == "?") d->version.clear();
        }
        descriptors_.push_back(std::move(d));
    }
    // The descriptors hold their own strings, so the lines can go before the records are built.
    // ClearRecords also zeroes the counters that BuildRecords adds to.
    ClearLines();
    ClearRecords();
    BuildRecords();
    descriptors_.clear();
}

void CFileJournal::BuildRecords() {
    // Both tables are indexed by action. Slot 0 is null because kUnknown has no counter, so an
    // attempt or completion rule in kEvents must carry an action from 1 to 6; a new action needs a
    // slot in each table.
    int32_t* attempts[7] = {nullptr,
                            &installAttempts_,
                            &uninstallAttempts_,
                            &removeFileAttempts_,
                            &createFolderAttempts_,
                            &removeFolderAttempts_,
                            &retainAttempts_};
    int32_t* passes[7] = {nullptr,
                          &installPasses_,
                          &uninstallPasses_,
                          &removeFilePasses_,
                          &createFolderPasses_,
                          &removeFolderPasses_,
                          &retainPasses_};

    size_t i = 0;
    while (i < descriptors_.size()) {
        const CFileRecordDescriptor& first = *descriptors_[i];
        // The key ignores case and the kind of slash, so C:\App\a.dll and c:/app/A.DLL belong to
        // one entry. The record keeps the spelling of the first line.
        const std::string key = pathKey(first.path);
        // The entry covers the descriptors from i up to, but not including, end.
        size_t end = i + 1;
        while (end < descriptors_.size() && pathKey(descriptors_[end]->path) == key) ++end;

        int32_t action = CFileRecord::kUnknown;
        // Only an installed line fills the date, time, size and version; records of other actions
        // keep them empty and show "NA".
        std::string disposition, event, date, time, size, version;
        const CFileRecordDescriptor* completion = nullptr;
        bool failed = false;
        bool installPassCounted = false;
        for (size_t k = i; k < end; ++k) {
            const CFileRecordDescriptor& d = *descriptors_[k];
            // Once set, completion stays set, so each later line of the entry takes the branch
            // below and never reaches the rules. Installing followed by installed gives one
            // attempt, one pass and "PASS"; with a locked line between them the result stays "FAIL
            // (locked)" with one attempt and no pass.
            if (sameText(d.event, kInstalledEvent)) completion = &d;
            if (completion) {
                // Once the file is installed, the entry is decided; a later
                // completion line of the entry only refreshes the details.
                // The entry counts one install pass, however many lines
                // follow, so its counts agree with its disposition.
                if (!failed) {
                    action = CFileRecord::kInstallFile;
                    date = completion->date;
                    time = completion->time;
                    size = completion->size;
                    version = completion->version;
                    disposition = "PASS";
                    if (!installPassCounted) {
                        ++installPasses_;
                        installPassCounted = true;
                    }
                }
                continue;
            }
            // Holds the last event word seen before any installed line; the separator test after
            // the loop relies on it.
            event = d.event;
            for (const EventRule& rule : kEvents) {
                if (!sameText(d.event, rule.word)) continue;
                switch (rule.kind) {
                    case Kind::Attempt:
                        action = rule.action;
                        disposition = kAttempted;
                        ++*attempts[rule.action];
                        break;
                    case Kind::Completion:
                        if (!failed) {
                            action = rule.action;
                            disposition = "PASS";
                            // Counted per line, unlike install passes: two removed lines in one
                            // entry add two passes.
                            ++*passes[rule.action];
                        }
                        break;
                    case Kind::Failure:
                        // The action is left alone, so the record still names what was being
                        // attempted; a failure with no attempt before it stays "Unknown".
                        disposition = rule.failureText;
                        failed = true;
                        break;
                }
                // Leaves the rule loop after the first match; the breaks above only leave the
                // switch.
                break;
            }
        }
        // Reached with no text when none of the entry's event words matched a rule; such an entry
        // still gets a record.
        if (disposition.empty()) disposition = "UNKNOWN";
        if (!sameText(event, kSeparatorEvent))
            records_.push_back(std::make_unique<CFileRecord>(action, first.path, date, time, size,
                                                             version, disposition));
        i = end;
    }
}

}  // namespace proofkit
