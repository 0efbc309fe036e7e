// Instrument method files: compound files in which every instrument keeps
// its method in a sub-storage of its own and the host keeps its file header
// (stream "FileHeader", filehdr.h) and audit trail (stream "AuditTrail") at
// the root. CInstMethod reads and writes only those two streams; the
// instruments' sub-storages are left as they are.
//
// Rules:
//  1. A method object holds its own reference to the root storage, so a
//     caller may release its storage while the object lives; the file is
//     written when the object saves (SaveToDisk commits the root) and closed
//     when the last reference goes.
//  2. A root without a file header is a new file (newFile 1, no error). A
//     header or audit trail that cannot be read sets error 13498; a file
//     that cannot be opened sets error 1.
//  3. SaveToDisk writes both streams, stamps the changer id and change time
//     and commits; it answers 0 when anything of that fails. Destroying an
//     object whose save flag is set saves it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "platform/storage/storage.h"

namespace hostfile {

// The host's audit trail of a method file: entries in the order added.
class CAuditTrail {
public:
    struct Entry {
        uint64_t time = 0;  // FILETIME value
        std::string user, text;
    };
    std::vector<Entry> entries;

    std::vector<uint8_t> Serialize() const;
    // Throws Error for a damaged trail (at most kMaxAuditEntries entries).
    static CAuditTrail Deserialize(const std::vector<uint8_t>& bytes);
};
constexpr uint32_t kMaxAuditEntries = 100000;

class CInstMethod : public CBaseIO {
public:
    // Opens the method file of that name (mode 0: read and write).
    CInstMethod(const std::string& path, int mode);
    // Attaches to the root storage of an open method file (rule 1).
    explicit CInstMethod(zx::IStorage* root);
    ~CInstMethod() override;
    CInstMethod(const CInstMethod&) = delete;
    CInstMethod& operator=(const CInstMethod&) = delete;

    CHeader& Header() { return header_; }
    CAuditTrail& AuditTrail() { return audit_; }
    // Non-zero: saved (rule 3).
    int SaveToDisk();

private:
    void load();
    zx::IStorage* root_ = nullptr;
    CHeader header_;
    CAuditTrail audit_;
};

}  // namespace hostfile
