// The installer's file journal: one TAB-separated line per event on a file
// or folder (event, path, date, time, size, version). Consecutive lines of
// one path form an entry with one action, one disposition and the file's
// details; attempts and passes are counted per action kind.
#pragma once
#include <string>

#include "proofkit/JournalBase.h"

namespace proofkit {

// One journal line, split into its six fields.
class CFileRecordDescriptor {
  public:
    virtual ~CFileRecordDescriptor() = default;
    std::string event, path, date, time, size, version;
};

class CFileRecord : public CJournalRecord {
  public:
    enum Action : int32_t {
        kUnknown = 0,
        kInstallFile = 1,
        kUninstallFile = 2,
        kRemoveFile = 3,
        kCreateFolder = 4,
        kRemoveFolder = 5,
        kRetainFile = 6,
        kVerifyFile = 7,  // only the report uses it, for verification entries
    };

    CFileRecord(int32_t action, std::string file, std::string date, std::string time,
                std::string size, std::string version, std::string disposition);

    int32_t GetAction() const { return action_; }
    const std::string& GetFile() const { return file_; }
    std::string GetActionName() const { return ActionName(action_); }
    const std::string& GetDisposition() const { return disposition_; }
    // Each gives "NA" when its field is empty.
    std::string GetDate() const;
    std::string GetTime() const;
    std::string GetSize() const;
    std::string GetVersion() const;

    static std::string ActionName(int32_t action);

  private:
    int32_t action_;
    std::string file_, date_, time_, size_, version_, disposition_;
};

class CFileJournal : public CJournalBase {
  public:
    void Reset() override;

    CFileRecord* GetRecord(int index) const {
        return static_cast<CFileRecord*>(records_.at(size_t(index)).get());
    }
    // Deletes a record (later ones move down); an install record also takes
    // one from the install attempts and passes.
    void RemoveRecord(int index);

    int32_t GetInstallAttempts() const { return installAttempts_; }
    int32_t GetInstallPasses() const { return installPasses_; }
    int32_t GetUninstallAttempts() const { return uninstallAttempts_; }
    int32_t GetUninstallPasses() const { return uninstallPasses_; }
    int32_t GetRemoveFileAttempts() const { return removeFileAttempts_; }
    int32_t GetRemoveFilePasses() const { return removeFilePasses_; }
    int32_t GetCreateFolderAttempts() const { return createFolderAttempts_; }
    int32_t GetCreateFolderPasses() const { return createFolderPasses_; }
    int32_t GetRemoveFolderAttempts() const { return removeFolderAttempts_; }
    int32_t GetRemoveFolderPasses() const { return removeFolderPasses_; }
    int32_t GetRetainAttempts() const { return retainAttempts_; }
    int32_t GetRetainPasses() const { return retainPasses_; }

  protected:
    void Parse() override;
    void ClearCounters() override;

  private:
    void BuildRecords();

    std::vector<std::unique_ptr<CFileRecordDescriptor>> descriptors_;
    int32_t installAttempts_ = 0, installPasses_ = 0;
    int32_t uninstallAttempts_ = 0, uninstallPasses_ = 0;
    int32_t removeFileAttempts_ = 0, removeFilePasses_ = 0;
    int32_t createFolderAttempts_ = 0, createFolderPasses_ = 0;
    int32_t removeFolderAttempts_ = 0, removeFolderPasses_ = 0;
    int32_t retainAttempts_ = 0, retainPasses_ = 0;
};

}  // namespace proofkit
