// The audit database object: an audit database of the workstation and the
// session with the compliance-records service. Every write that fails
// answers a failure, so no audit record is lost silently.
#include "hostbridge/BridgeObjects.h"
#include "hostbridge/RawText.h"
#include "hostbridge/hostfile/userinfo.h"
#include "platform/base/text.h"

using hostbridge::Frame;
using hostbridge::HB_E_NO_METHOD;

namespace {

std::u16string u16(const std::string& s) {
    // The logon, computer and display names arrive as UTF-8 strings, while the service calls and
    // tracking records take UTF-16, so the constructor passes each of the three through here.
    return zx::toUtf16(s);
}

// A text argument as UTF-8 (NULL is empty).
std::string text(BSTR s) {
    // AppendRecord sends each argument through here, so an audit field the client leaves NULL is
    // stored as an empty string and does not fail the record.
    return hostbridge::utf8(s);
}

// FileName = name + extension, FilePath = drive + directory (with its
// trailing separator) of a path written either way.
void splitPath(std::u16string_view path, std::u16string* name, std::u16string* dir) {
    // Both separators are searched at once, so the last one of either kind is the cut:
    // "C:\data/run1.raw" gives the directory "C:\data/" and the name "run1.raw". A path that ends
    // in a separator gives an empty name.
    size_t cut = path.find_last_of(u"\\/");
    if (cut == std::u16string_view::npos) {
        // Only a drive ("D:run1.raw") or nothing before the name.
        size_t drive = path.size() >= 2 && path[1] == u':' ? 2 : 0;
        *dir = std::u16string(path.substr(0, drive));
        *name = std::u16string(path.substr(drive));
        return;
    }
    *dir = std::u16string(path.substr(0, cut + 1));
    *name = std::u16string(path.substr(cut + 1));
}

}  // namespace

// Init must succeed before a session can be registered. The user, computer and application names
// are filled in either way. Construction itself reports no failure: the outcome shows later in
// get_CompliantModeOn and TrackFile.
CXBrenmoorDB::CXBrenmoorDB(IUnknown* outer, zx::com::ModuleLock* module) : BridgeObject(outer, module) {
    HRESULT init = cfr_.Init();
    userName_ = u16(hostfile::UserLogonName());
    computerName_ = u16(hostfile::ComputerName());
    userFullName_ = u16(hostfile::UserDisplayName());
    applicationName_ = u"Rellix";
    if (FAILED(init)) {
        // No compliance service on this workstation: not in compliant mode.
        compliantMode_ = 0;
        return;
    }
    // Three outcomes are kept apart. Success lets TrackFile work, a missing configuration switches
    // compliant mode off, and another failure leaves compliantMode_ at its initial value while
    // TrackFile answers E_FAIL because no session was registered.
    HRESULT hr = cfr_.RegisterAppSession(computerName_.c_str(), userName_.c_str(), userFullName_.c_str(),
                                         applicationName_.c_str(), u"", u"", u"", u"", u"Device Name");
    if (SUCCEEDED(hr))
        sessionRegistered_ = 1;
    else if (hr == hostbridge::CFR_E_NO_CONFIGURATION)
        compliantMode_ = 0;
}

CXBrenmoorDB::~CXBrenmoorDB() {
    // Resetting here lets the database go before the destructor of any member runs, whatever order
    // the members are declared in.
    db_.reset();
}

HRESULT CXBrenmoorDB::Close() {
    // Closing needs an open database: a second Close in a row answers HB_E_NO_METHOD.
    return Frame().state(db_ != nullptr, HB_E_NO_METHOD).run([&] {
        db_.reset();
        return S_OK;
    });
}

HRESULT CXBrenmoorDB::OpenDatabase(BSTR pDatabasePath, MBS_TableType eType, LONG bCreate) {
    // An empty path is refused before the body runs, so that call leaves a database already open
    // as it was.
    return Frame().value(hostbridge::given(pDatabasePath)).run([&] {
        // From here the former database is gone, even if the new one then fails to open. The table
        // type is remembered because ResetAuditLogDatabase makes its new database with it.
        db_.reset();
        tableType_ = eType;
        auto db = std::make_unique<hostfile::CBrenmoorDatabase>("", 0);
        // A database that cannot be opened or made is reported, and none is
        // kept.
        if (!db->openDatabase(hostbridge::hostPath(pDatabasePath), eType, bCreate != 0)) return E_FAIL;
        db_ = std::move(db);
        return S_OK;
    });
}

HRESULT CXBrenmoorDB::GetDatabaseFileName(BSTR* p) {
    // The caller's string must be null on entry. A BSTR already there would be overwritten below
    // and leak, so it is refused.
    if (!p || *p) return E_INVALIDARG;
    return Frame().run([&] {
        // No open database is not an error here: the call succeeds and the string stays null.
        if (!db_) return S_OK;
        *p = zx::com::allocBstr(db_->FileName);
        return *p ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CXBrenmoorDB::DeleteDatabase() {
    // Only the database is deleted; db_ itself stays set, so the state checks still pass until
    // Close, OpenDatabase or ResetAuditLogDatabase replaces or drops it.
    return Frame().state(db_ != nullptr, HB_E_NO_METHOD).run([&] { return db_->DeleteDatabase() ? S_OK : E_FAIL; });
}

HRESULT CXBrenmoorDB::AppendRecord(BSTR pUser_ID, BSTR pUser_Name, BSTR pComputer_Name, BSTR pChange_Type,
                                   BSTR pOld_Row, BSTR pNew_Row, BSTR pItem_being_changed, BSTR pOld_value,
                                   BSTR pNew_value, BSTR pdata_ID1, BSTR pdata_ID2, BSTR pdata_ID3, BSTR pdata_ID4,
                                   BSTR pdata_ID5) {
    return Frame().state(db_ != nullptr, HB_E_NO_METHOD).run([&] {
        // The record is filled by position, so the order of these fourteen values must follow the
        // order of the fields in AuditRecord. Two swapped texts would compile and be stored under
        // the wrong heading.
        hostfile::AuditRecord r = {text(pUser_ID),   text(pUser_Name),  text(pComputer_Name),
                                   text(pChange_Type), text(pOld_Row),  text(pNew_Row),
                                   text(pItem_being_changed), text(pOld_value), text(pNew_value),
                                   text(pdata_ID1),  text(pdata_ID2),   text(pdata_ID3),
                                   text(pdata_ID4),  text(pdata_ID5)};
        return db_->AppendHistoryRecord(r) ? S_OK : E_FAIL;
    });
}

HRESULT CXBrenmoorDB::ResetAuditLogDatabase(BSTR* pDataBaseFile) {
    if (!pDataBaseFile || !hostbridge::given(*pDataBaseFile)) return E_INVALIDARG;
    return Frame().run([&] {
        // The path is copied out of the caller's string first, because that string is freed before
        // the new database is made.
        std::string path = hostbridge::hostPath(*pDataBaseFile);
        // Only the audit database's own file is deleted: the open database's
        // file, or (none open) a file that is an audit database.
        bool own = db_ ? hostfile::AbsolutePath(path) == hostfile::AbsolutePath(db_->FileName)
                       : hostfile::CBrenmoorDatabase::IsAuditDatabase(path);
        if (!own) return E_INVALIDARG;
        // The open database is released before its file is removed. From this point a failure
        // leaves no database open.
        if (db_) {
            db_->DeleteDatabase();
            db_.reset();
        }
        if (!hostfile::CBrenmoorDatabase::RemoveDatabaseFile(path)) return E_FAIL;
        // The old name is freed and nulled together, so a failure below hands back a null string
        // and not a dangling one.
        SysFreeString(*pDataBaseFile);
        *pDataBaseFile = nullptr;
        // As in OpenDatabase, the new database goes into db_ only after it has opened. Its file
        // name is then returned through the same parameter that brought the old one.
        auto db = std::make_unique<hostfile::CBrenmoorDatabase>("", 0);
        if (!db->openDatabase("", tableType_, true)) return E_FAIL;
        db_ = std::move(db);
        *pDataBaseFile = zx::com::allocBstr(db_->FileName);
        return *pDataBaseFile ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CXBrenmoorDB::GetTotalNumberOfRecords(LONG* p) {
    if (!p) return E_INVALIDARG;
    return Frame().run([&] {
        // Without a database the call succeeds and leaves the caller's number as it was.
        if (!db_) return S_OK;
        long n = db_->GetNumberOfRecords();
        // A negative count is the library's sign of failure and is not passed on as a number.
        if (n < 0) return E_FAIL;
        *p = static_cast<LONG>(n);
        return S_OK;
    });
}

HRESULT CXBrenmoorDB::TrimRecords(LONG n) {
    return Frame().value(n >= 0).run([&] {
        if (!db_) return S_OK;
        auto set = db_->GetAllHistoryRecords();
        if (!set) return E_FAIL;
        // k is the number of records to remove from the front, so the last n remain. With 10
        // records and n = 3, k is 7 and records 1 to 7 go; with n = 10 or more the loop does not
        // run, and n = 0 removes them all.
        long k = set->GetRecordCount() - n;
        set->MoveFirst();
        for (; k > 0; --k) {
            // A failed deletion ends the trim at once; records removed before it are not put back
            // here.
            if (!set->Delete()) return E_FAIL;
            set->MoveNext();
        }
        set->Close();
        return S_OK;
    });
}

HRESULT CXBrenmoorDB::TrackFile(BSTR pFilePath) {
    return Frame().run([&] {
        // Tracking depends on the session registered in the constructor, not on an open database.
        if (!sessionRegistered_) return E_FAIL;
        hostbridge::FileTrackingRecord r;
        r.UserName = userName_;
        r.UserFullName = userFullName_;
        r.ComputerName = computerName_;
        r.ApplicationName = applicationName_;
        // A null path is read as an empty one, which gives an empty name and directory.
        splitPath(pFilePath ? std::u16string_view(pFilePath) : std::u16string_view(), &r.FileName, &r.FilePath);
        r.FileStatus = 0;
        if (FAILED(cfr_.LogFileTrackingRecord(r))) return E_FAIL;
        // The record is logged first and then committed under the same name and directory. Success
        // is answered only when both steps worked.
        if (FAILED(cfr_.CommitAllRecords(r.FileName, r.FilePath))) return E_FAIL;
        return S_OK;
    });
}

HRESULT CXBrenmoorDB::get_CompliantModeOn(LONG* pVal) {
    // The value was settled in the constructor, so it can be read with no database open.
    if (!pVal) return E_INVALIDARG;
    *pVal = compliantMode_;
    return S_OK;
}

std::span<const zx::com::DispMember> IRellixAuditDB::dispatchMembers() {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    // The numbers are the dispatch ids that late-bound clients call by, so an existing one must
    // keep its member; 3 is not used. The table is static because the returned span only points at
    // it.
    static const zx::com::DispMember table[] = {
        dispMethod<&IRellixAuditDB::Close>(1, "Close"),
        dispMethod<&IRellixAuditDB::OpenDatabase>(2, "OpenDatabase"),
        dispMethod<&IRellixAuditDB::GetDatabaseFileName>(4, "GetDatabaseFileName"),
        dispMethod<&IRellixAuditDB::DeleteDatabase>(5, "DeleteDatabase"),
        dispMethod<&IRellixAuditDB::AppendRecord>(6, "AppendRecord"),
        dispMethod<&IRellixAuditDB::ResetAuditLogDatabase>(7, "ResetAuditLogDatabase"),
        dispMethod<&IRellixAuditDB::GetTotalNumberOfRecords>(8, "GetTotalNumberOfRecords"),
        dispMethod<&IRellixAuditDB::TrimRecords>(9, "TrimRecords"),
        dispMethod<&IRellixAuditDB::TrackFile>(0xa, "TrackFile"),
        dispGet<&IRellixAuditDB::get_CompliantModeOn>(0xb, "CompliantModeOn"),
    };
    return table;
}
