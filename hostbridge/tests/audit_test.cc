// The audit database object over real database files, and its compliance
// service client against a service of the tests' own under the service's
// ProgID: a class object of this process, and the same service as a program
// of its own reached over a private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "hostbridge/Objects.h"
#include "hostbridge/hostfile/userinfo.h"
#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/com/server.h"
#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;
using namespace hostbridge;

namespace {

zx::com::ModuleLock gLock;

ComPtr<IRellixAuditDB> makeAudit() {
    ComPtr<IRellixAuditDB> p;
    EXPECT_EQ(zx::com::createObject<CXBrenmoorDB>(nullptr, &gLock, IRellixAuditDB::iid, p.putVoid()), S_OK);
    return p;
}

// ------------------------------------------------------------ audit records

// The records of a database file as an independent reader sees them, in
// the order of their ids.
std::vector<std::vector<std::string>> readRecords(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM audit_record ORDER BY id", -1, &st, nullptr), SQLITE_OK);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> r;
        for (int c = 1; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            r.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The record count while another process writes; 0 before the table is
// there.
size_t countRecords(const std::string& path) {
    sqlite3* db = nullptr;
    size_t n = 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM audit_record", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = static_cast<size_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Appends record n: its 14 texts say n and their position.
HRESULT append(IRellixAuditDB* a, int n, const std::string& oldValue = "") {
    std::vector<Bstr> t;
    for (int i = 0; i < 14; ++i) t.emplace_back("r" + std::to_string(n) + "f" + std::to_string(i));
    if (!oldValue.empty()) t[7] = Bstr(oldValue);
    return a->AppendRecord(t[0].get(), t[1].get(), t[2].get(), t[3].get(), t[4].get(), t[5].get(), t[6].get(),
                           t[7].get(), t[8].get(), t[9].get(), t[10].get(), t[11].get(), t[12].get(), t[13].get());
}

std::string fileName(IRellixAuditDB* a) {
    Bstr b;
    EXPECT_EQ(a->GetDatabaseFileName(b.put()), S_OK);
    return b.utf8();
}

class Audit : public ::testing::Test {
protected:
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::string path = dir.path() + "/audit.db";
    Bstr path16{path};
    ComPtr<IRellixAuditDB> a = makeAudit();
};

TEST_F(Audit, AppendTrimAndReset) {
    ASSERT_EQ(a->OpenDatabase(path16.get(), eMBS_AuditLog, 1), S_OK);
    EXPECT_EQ(fileName(a.get()), path);
    for (int n = 0; n < 10; ++n) ASSERT_EQ(append(a.get(), n), S_OK);
    LONG count = 0;
    EXPECT_EQ(a->GetTotalNumberOfRecords(&count), S_OK);
    EXPECT_EQ(count, 10);

    EXPECT_EQ(a->TrimRecords(-1), E_INVALIDARG);
    EXPECT_EQ(a->TrimRecords(10), S_OK);  // at the count: nothing goes
    ASSERT_EQ(a->TrimRecords(3), S_OK);   // the oldest go first
    auto records = readRecords(path);
    ASSERT_EQ(records.size(), 3u);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 14; ++i)
            EXPECT_EQ(records[k][i], "r" + std::to_string(7 + k) + "f" + std::to_string(i));
    ASSERT_EQ(append(a.get(), 10), S_OK);  // ids keep rising after deletes
    EXPECT_EQ(readRecords(path).back()[0], "r10f0");

    // Reset deletes this database's file and starts a fresh one.
    BSTR name = zx::com::allocBstr(path);
    ASSERT_EQ(a->ResetAuditLogDatabase(&name), S_OK);
    std::string fresh = zx::com::bstrToUtf8(name);
    SysFreeString(name);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_EQ(fileName(a.get()), fresh);
    EXPECT_EQ(a->GetTotalNumberOfRecords(&count), S_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(append(a.get(), 1), S_OK);
    EXPECT_EQ(readRecords(fresh).size(), 1u);
    EXPECT_EQ(a->TrimRecords(0), S_OK);
    EXPECT_EQ(readRecords(fresh).size(), 0u);
}

// Values holding the separators of the service's record text are kept as
// they are: a value can neither break a record nor make a second one.
TEST_F(Audit, SeparatorsInValuesReadBackUnchanged) {
    const std::string tricky = "a!!b||c~|~ComputerId||9!!UserId||9~|~";
    ASSERT_EQ(a->OpenDatabase(path16.get(), eMBS_HistoryLog, 1), S_OK);
    ASSERT_EQ(append(a.get(), 0, tricky), S_OK);
    ASSERT_EQ(append(a.get(), 1), S_OK);
    auto records = readRecords(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0][7], tricky);
    EXPECT_EQ(records[1][7], "r1f7");
    EXPECT_EQ(UnescapeTrackingValue(EscapeTrackingValue(zx::toUtf16(tricky))), zx::toUtf16(tricky));
    EXPECT_EQ(EscapeTrackingValue(zx::toUtf16(tricky)).find_first_of(u"!|"), std::u16string::npos);
}

// Without a database, or when the database cannot be written, every write
// answers a failure; nothing is reported as stored that was not.
TEST_F(Audit, FailedWritesAnswerFailures) {
    LONG count = 42;
    std::vector<std::pair<const char*, HRESULT>> before = {
        {"Close", a->Close()},
        {"AppendRecord", append(a.get(), 0)},
        {"DeleteDatabase", a->DeleteDatabase()},
        {"GetTotalNumberOfRecords", a->GetTotalNumberOfRecords(&count)},
        {"TrimRecords", a->TrimRecords(1)},
        {"TrackFile", a->TrackFile(Bstr("/data/run1.raw").get())},
    };
    const HRESULT expected[] = {HB_E_NO_METHOD, HB_E_NO_METHOD, HB_E_NO_METHOD, S_OK, S_OK, E_FAIL};
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].second, expected[i]) << before[i].first;
    EXPECT_EQ(count, 42);

    std::string missing = dir.path() + "/none.db";
    std::string text = dir.path() + "/notes.txt";
    std::ofstream(text) << "not a database";
    EXPECT_EQ(a->OpenDatabase(Bstr(missing).get(), eMBS_AuditLog, 0), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(a->OpenDatabase(Bstr(text).get(), eMBS_AuditLog, 1), E_FAIL);
    EXPECT_EQ(append(a.get(), 0), HB_E_NO_METHOD);

    ASSERT_EQ(a->OpenDatabase(path16.get(), eMBS_AuditLog, 1), S_OK);
    EXPECT_EQ(a->OpenDatabase(Bstr("").get(), eMBS_AuditLog, 1), E_INVALIDARG);
    EXPECT_EQ(fileName(a.get()), path);  // still open
    // A database whose file became read-only refuses the append.
    ASSERT_EQ(a->Close(), S_OK);
    EXPECT_EQ(a->Close(), HB_E_NO_METHOD);
    ASSERT_EQ(a->OpenDatabase(path16.get(), eMBS_AuditLog, 0), S_OK);
    {
        sqlite3* lock = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &lock), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(append(a.get(), 0), E_FAIL);  // another writer holds the file past the wait
        sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(lock);
    }
    EXPECT_EQ(append(a.get(), 1), S_OK);
}

// Overwrites the root page of the record table with junk, as a damaged disk
// leaves it; the file header stays, so the file still opens as an audit
// database.
void damageRecordTable(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int64_t root = 0, pageSize = 0;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master "
                                     "WHERE name = 'audit_record'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    root = sqlite3_column_int64(st, 0);
    pageSize = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_GT(root, 1);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * pageSize);
    std::string junk(static_cast<size_t>(pageSize), '\xAB');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
}

// A damaged audit database ("database disk image is malformed") makes the
// readers of its records answer failures; nothing throws out of the
// library, and the object's members answer E_FAIL instead of ending the
// process.
TEST_F(Audit, DamagedDatabaseAnswersFailuresWithoutThrowing) {
    {
        hostfile::CBrenmoorDatabase db("", 0);
        ASSERT_TRUE(db.openDatabase(path, eMBS_AuditLog, true));
        for (int n = 0; n < 50; ++n) {
            hostfile::AuditRecord r;
            r.fill(std::string(200, static_cast<char>('a' + n % 26)));
            ASSERT_TRUE(db.AppendHistoryRecord(r));
        }
        std::vector<hostfile::AuditRecord> records;
        ASSERT_TRUE(db.ReadRecords(&records));
        EXPECT_EQ(records.size(), 50u);
    }
    damageRecordTable(path);

    hostfile::CBrenmoorDatabase db("", 0);
    ASSERT_TRUE(db.openDatabase(path, eMBS_AuditLog, false));
    std::vector<hostfile::AuditRecord> records(1);
    bool read = true;
    std::unique_ptr<hostfile::CHistoryLogSet> set;
    EXPECT_NO_THROW(read = db.ReadRecords(&records));
    EXPECT_FALSE(read);
    EXPECT_TRUE(records.empty());
    EXPECT_NO_THROW(set = db.GetAllHistoryRecords());
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(db.GetNumberOfRecords(), -1);

    ASSERT_EQ(a->OpenDatabase(path16.get(), eMBS_AuditLog, 0), S_OK);
    LONG count = 42;
    EXPECT_EQ(a->GetTotalNumberOfRecords(&count), E_FAIL);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(a->TrimRecords(1), E_FAIL);
}

// Reset deletes the audit database's own file only: a path the caller names
// that is something else is refused and kept.
TEST_F(Audit, ResetDeletesOnlyTheDatabaseFile) {
    std::string other = dir.path() + "/precious.txt";
    std::ofstream(other) << "keep me";
    ASSERT_EQ(a->OpenDatabase(path16.get(), eMBS_AuditLog, 1), S_OK);
    BSTR name = zx::com::allocBstr(other);
    EXPECT_EQ(a->ResetAuditLogDatabase(&name), E_INVALIDARG);
    EXPECT_EQ(zx::com::bstrToUtf8(name), other);
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(fileName(a.get()), path);
    ASSERT_EQ(a->Close(), S_OK);
    EXPECT_EQ(a->ResetAuditLogDatabase(&name), E_INVALIDARG);  // none open: not an audit database
    EXPECT_TRUE(std::filesystem::exists(other));
    SysFreeString(name);
    EXPECT_EQ(a->ResetAuditLogDatabase(nullptr), E_INVALIDARG);
}

// Appends until killed, each record numbered.
ZX_CHILD_MAIN(endless_auditor) {
    hostfile::CBrenmoorDatabase db("", 0);
    if (!db.openDatabase(args.at(0), 2, true)) return 2;
    for (int n = 0;; ++n) {
        hostfile::AuditRecord r;
        for (int i = 0; i < 14; ++i) r[static_cast<size_t>(i)] = "r" + std::to_string(n) + "f" + std::to_string(i);
        if (!db.AppendHistoryRecord(r)) return 3;
    }
}

// A writer killed while it appends loses at most the record being written:
// every record seen before the kill is there, in order, and complete.
TEST_F(Audit, KilledWriterLosesAtMostTheRecordBeingWritten) {
    struct Child {
        pid_t pid;
        ~Child() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                zx::test::waitChild(pid);
            }
        }
    } child{zx::test::spawnChild("endless_auditor", {path})};
    size_t seen = 0;
    ASSERT_TRUE(zx::test::waitUntil([&] {
        seen = countRecords(path);
        return seen >= 20;
    }));
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(child.pid), 128 + SIGKILL);
    child.pid = 0;
    auto records = readRecords(path);
    ASSERT_GE(records.size(), seen);
    for (size_t n = 0; n < records.size(); ++n)
        for (int i = 0; i < 14; ++i) ASSERT_EQ(records[n][i], "r" + std::to_string(n) + "f" + std::to_string(i));
}

// ------------------------------------------------------------ the service

constexpr CLSID kFakeServiceClsid = zx::com::guid("{3D0E5B7A-6A51-4C2E-9F4B-7E2C1A9D0B55}");

// What the fake service received and how it answers. Served as a local
// server, it also appends every call to a file: one line per call, the
// member's name and then the texts it received, separated by tabs.
struct ServiceLog {
    HRESULT registerAnswer = S_OK;
    HRESULT commitAnswer = S_OK;
    std::vector<std::vector<std::u16string>> registrations;  // 4 texts, then the 5 extras
    std::vector<std::u16string> records;
    std::vector<std::pair<std::u16string, std::u16string>> commits;
    std::string file;

    void write(const char* member, const std::vector<std::u16string>& texts) const {
        if (file.empty()) return;
        std::string line = member;
        for (const std::u16string& t : texts) line += "\t" + zx::toUtf8(t);
        std::ofstream(file, std::ios::app) << line << "\n";
    }
};
ServiceLog gLog;

struct IFakeRecords : ICFRRecords {
    static std::span<const zx::com::DispMember> dispatchMembers();
    virtual HRESULT RegisterAppSession(BSTR computer, BSTR user, BSTR full, BSTR app, VARIANT* extras,
                                       LONG* answer) = 0;
    virtual HRESULT CommitAllRecords(BSTR first, BSTR second, LONG* answer) = 0;
    virtual HRESULT LogFileTrackingRecord(BSTR record, LONG* answer) = 0;
};

class FakeService final : public zx::com::DispatchImpl<IFakeRecords>, public zx::com::ComObjectBase {
public:
    FakeService(IUnknown* outer, zx::com::ModuleLock* m) : ComObjectBase(outer, m) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT RegisterAppSession(BSTR computer, BSTR user, BSTR full, BSTR app, VARIANT* extras, LONG*) override {
        std::vector<std::u16string> r = {std::u16string(zx::com::bstrView(computer)),
                                         std::u16string(zx::com::bstrView(user)),
                                         std::u16string(zx::com::bstrView(full)),
                                         std::u16string(zx::com::bstrView(app))};
        if (!extras || extras->vt != (VT_ARRAY | VT_BSTR)) return E_INVALIDARG;
        for (LONG i = 0; i < 5; ++i) {
            BSTR b = nullptr;
            if (FAILED(SafeArrayGetElement(extras->parray, &i, &b))) return E_INVALIDARG;
            r.emplace_back(zx::com::bstrView(b));
            SysFreeString(b);
        }
        gLog.write("RegisterAppSession", r);
        gLog.registrations.push_back(std::move(r));
        return gLog.registerAnswer;
    }
    HRESULT CommitAllRecords(BSTR first, BSTR second, LONG*) override {
        gLog.commits.emplace_back(zx::com::bstrView(first), zx::com::bstrView(second));
        gLog.write("CommitAllRecords", {gLog.commits.back().first, gLog.commits.back().second});
        return gLog.commitAnswer;
    }
    HRESULT LogFileTrackingRecord(BSTR record, LONG*) override {
        gLog.records.emplace_back(zx::com::bstrView(record));
        gLog.write("LogFileTrackingRecord", {gLog.records.back()});
        return S_OK;
    }

protected:
    void* findInterface(REFIID riid) override {
        if (riid == ICFRRecords::iid || riid == IDispatch::iid) return static_cast<IFakeRecords*>(this);
        return nullptr;
    }
};

std::span<const zx::com::DispMember> IFakeRecords::dispatchMembers() {
    using zx::com::dispMethod;
    static const zx::com::DispMember table[] = {
        dispMethod<&IFakeRecords::RegisterAppSession>(1, "RegisterAppSession"),
        dispMethod<&IFakeRecords::CommitAllRecords>(2, "CommitAllRecords"),
        dispMethod<&IFakeRecords::LogFileTrackingRecord>(3, "LogFileTrackingRecord"),
    };
    return table;
}

const zx::com::ClassEntry kFakeServiceClass[] = {
    {&kFakeServiceClsid, kComplianceProgId, "CFRDBService.CFRRecords", "CFRDBService.CFRRecords",
     "Compliance records", zx::com::ThreadingModel::Both, false,
     [](IUnknown* outer, zx::com::ModuleLock* m, REFIID riid, void** ppv) {
         return zx::com::createObject<FakeService>(outer, m, riid, ppv);
     }},
};

// The fake's class object registered in this process while the object
// lives.
class ServedClass {
public:
    ServedClass() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(module_.getClassObject(kFakeServiceClsid, IClassFactory::iid, factory.putVoid()), S_OK);
        EXPECT_EQ(CoRegisterClassObject(kFakeServiceClsid, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                        &cookie_),
                  S_OK);
    }
    ~ServedClass() { CoRevokeClassObject(cookie_); }

private:
    zx::com::ServerModule module_{kFakeServiceClass, nullptr, kFakeServiceClass};
    DWORD cookie_ = 0;
};

// The fake registered under the service's ProgID while the object lives.
class RegisteredService {
public:
    RegisteredService() {
        gLog = ServiceLog{};
        HKEY key = nullptr;
        EXPECT_EQ(zx::reg::createKey(HKEY_CLASSES_ROOT, std::string(kComplianceProgId) + "\\CLSID", &key),
                  ERROR_SUCCESS);
        zx::reg::setString(key, "", zx::com::formatGuid(kFakeServiceClsid));
        zx::reg::closeKey(key);
    }

private:
    ServedClass served_;
};

// A tracking text back into its fields (values unescaped).
std::map<std::u16string, std::u16string> parseTracking(std::u16string text) {
    std::map<std::u16string, std::u16string> fields;
    EXPECT_TRUE(text.ends_with(u"~|~"));
    text.resize(text.size() - 3);
    size_t start = 0;
    for (;;) {
        size_t end = text.find(u"!!", start);
        std::u16string field = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        size_t bar = field.find(u"||");
        EXPECT_NE(bar, std::u16string::npos);
        EXPECT_TRUE(fields.emplace(field.substr(0, bar), UnescapeTrackingValue(field.substr(bar + 2))).second);
        if (end == std::u16string::npos) break;
        start = end + 2;
    }
    return fields;
}

TEST(TrackingText, WrittenAsTheServiceReadsIt) {
    FileTrackingRecord r;
    r.FileName = u"run1.raw";
    r.FilePath = u"D:\\data\\";
    r.UserName = u"U";
    r.ComputerName = u"C";
    r.ApplicationName = u"Rellix";
    EXPECT_EQ(FileTrackingText(r),
              u"ComputerId||0!!UserId||0!!ApplicationId||0!!DatasetID||0!!FileId||0!!FileStatus||0!!CRC||0!!"
              u"FileName||run1.raw!!FilePath||D:\\data\\!!Comments||!!FileRefNumber||!!UserName||U!!"
              u"UserFullName||!!ComputerName||C!!ApplicationName||Rellix!!DatasetName||~|~");
}

// The session the audit object registers for this user and computer.
std::vector<std::u16string> expectedRegistration() {
    return {zx::toUtf16(hostfile::ComputerName()),
            zx::toUtf16(hostfile::UserLogonName()),
            zx::toUtf16(hostfile::UserDisplayName()).substr(0, 128),
            u"Rellix",
            u"",
            u"",
            u"",
            u"",
            u"Device Name"};
}

// The file the tracking tests report, and the record the service gets for it.
constexpr const char* kTrackedFile = "D:\\data\\run1.raw";
FileTrackingRecord expectedTracking() {
    FileTrackingRecord r;
    r.FileName = u"run1.raw";
    r.FilePath = u"D:\\data\\";
    r.UserName = zx::toUtf16(hostfile::UserLogonName());
    r.UserFullName = zx::toUtf16(hostfile::UserDisplayName());
    r.ComputerName = zx::toUtf16(hostfile::ComputerName());
    r.ApplicationName = u"Rellix";
    return r;
}

TEST(ComplianceService, TrackFileSendsTheRecordAndCommits) {
    zx::test::TempRoot root;
    RegisteredService service;
    ComPtr<IRellixAuditDB> a = makeAudit();
    ASSERT_EQ(gLog.registrations.size(), 1u);
    EXPECT_EQ(gLog.registrations[0], expectedRegistration());
    LONG mode = 0;
    EXPECT_EQ(a->get_CompliantModeOn(&mode), S_OK);
    EXPECT_EQ(mode, 1);

    ASSERT_EQ(a->TrackFile(Bstr(kTrackedFile).get()), S_OK);
    ASSERT_EQ(gLog.records.size(), 1u);
    EXPECT_EQ(gLog.records[0], FileTrackingText(expectedTracking()));
    ASSERT_EQ(gLog.commits.size(), 1u);
    EXPECT_EQ(gLog.commits[0], std::make_pair(std::u16string(u"run1.raw"), std::u16string(u"D:\\data\\")));

    // A name with the separators arrives as one field, unchanged.
    const std::u16string tricky = u"we!!ird||x~|~ComputerId||7.raw";
    ASSERT_EQ(a->TrackFile(Bstr(u"/data/" + tricky).get()), S_OK);
    auto fields = parseTracking(gLog.records.back());
    EXPECT_EQ(fields.size(), 16u);
    EXPECT_EQ(fields[u"FileName"], tricky);
    EXPECT_EQ(fields[u"ComputerId"], u"0");

    // A bare file name has no path: refused before the service is asked.
    EXPECT_EQ(a->TrackFile(Bstr("run1.raw").get()), E_FAIL);
    EXPECT_EQ(gLog.records.size(), 2u);
    gLog.commitAnswer = CFR_E_GENERAL_ERROR;
    EXPECT_EQ(a->TrackFile(Bstr("/data/run2.raw").get()), E_FAIL);
}

TEST(ComplianceService, RegistrationAnswersSetTheModes) {
    zx::test::TempRoot root;
    struct Case {
        const char* what;
        bool registered;
        HRESULT answer;
        LONG compliant;
        HRESULT track;
    } cases[] = {
        {"accepted", true, S_OK, 1, S_OK},
        {"auditing not configured", true, CFR_E_NO_CONFIGURATION, 0, E_FAIL},
        {"general error", true, CFR_E_GENERAL_ERROR, 1, E_FAIL},
        // No service on the workstation: not in compliant mode.
        {"no service", false, S_OK, 0, E_FAIL},
    };
    for (const Case& c : cases) {
        std::unique_ptr<RegisteredService> service;
        if (c.registered) service = std::make_unique<RegisteredService>();
        gLog.registerAnswer = c.answer;
        ComPtr<IRellixAuditDB> a = makeAudit();
        LONG mode = -1;
        EXPECT_EQ(a->get_CompliantModeOn(&mode), S_OK);
        EXPECT_EQ(mode, c.compliant) << c.what;
        EXPECT_EQ(a->TrackFile(Bstr("/data/run1.raw").get()), c.track) << c.what;
        EXPECT_EQ(a->get_CompliantModeOn(nullptr), E_INVALIDARG);
    }
}

TEST(ComplianceService, RegistrationTextsAreCheckedAndCut) {
    zx::test::TempRoot root;
    RegisteredService service;
    CCFRUtil client;
    ASSERT_EQ(client.Init(), S_OK);
    std::u16string longName(200, u'n');
    // An empty user is refused without asking the service ...
    EXPECT_EQ(client.RegisterAppSession(u"C", u"", longName.c_str(), u"App", u"", u"", u"", u"", u""), E_FAIL);
    EXPECT_TRUE(gLog.registrations.empty());
    EXPECT_EQ(client.RegisterAppSession(u"C", nullptr, u"", u"App", u"", u"", u"", u"", u""), E_FAIL);
    // ... unless the workstation allows empty texts.
    HKEY key = nullptr;
    ASSERT_EQ(zx::reg::createKey(HKEY_CURRENT_USER, kAllowEmptyKey, &key), ERROR_SUCCESS);
    zx::reg::setDword(key, kAllowEmptyValue, 1);
    zx::reg::closeKey(key);
    std::u16string longExtra(300, u'x');
    gLog.registerAnswer = S_OK;
    EXPECT_EQ(client.RegisterAppSession(u"C", u"", longName.c_str(), u"", longExtra.c_str(), u"", u"", u"", u"d"),
              S_OK);
    ASSERT_EQ(gLog.registrations.size(), 1u);
    EXPECT_EQ(gLog.registrations[0][1], u"TheUnknownUser");
    EXPECT_EQ(gLog.registrations[0][2], longName.substr(0, 128));
    EXPECT_EQ(gLog.registrations[0][3], u"TheUnknownApp");
    EXPECT_EQ(gLog.registrations[0][4], longExtra.substr(0, 255));
    // A refusal is recorded with its reason.
    gLog.registerAnswer = CFR_E_CONFIG_OR_CONNECTION;
    EXPECT_EQ(client.RegisterAppSession(u"C", u"U", u"", u"App", u"", u"", u"", u"", u""), CFR_E_CONFIG_OR_CONNECTION);
    EXPECT_NE(client.lastErrorText().find("Database Configuration problem"), std::string::npos);
    EXPECT_EQ(CCFRUtil::GetServiceErrorName(CFR_E_NO_CONFIGURATION), "cl_DB_SERVICE_NO_CONFIGURATION");
    EXPECT_EQ(CCFRUtil::GetServiceErrorName(E_FAIL), "");
}

// ------------------------------------------------- the service as a local server

constexpr GUID kFakeServiceAppId = zx::com::guid("{3D0E5B7A-6A51-4C2E-9F4B-7E2C1A9D0B56}");

// The fake service as a program of its own: serves the class over the bus
// and appends what it receives to the file args[0] (its first line: "pid"
// and its process id). args[1] "unconfigured": answers the session
// registration that auditing is not configured.
ZX_CHILD_MAIN(compliance_service) {
    gLog.file = args.at(0);
    if (args.at(1) == "unconfigured") gLog.registerAnswer = CFR_E_NO_CONFIGURATION;
    gLog.write("pid", {zx::toUtf16(std::to_string(::getpid()))});
    const bool embedding = std::find(args.begin(), args.end(), "-Embedding") != args.end();
    ServedClass served;
    zx::bus::LocalServer server;
    const CLSID classes[] = {kFakeServiceClsid};
    if (FAILED(server.start(classes, embedding))) return 2;
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0)) {
    }
    server.stop();
    return 0;
}

// A service program that dies before it serves anything.
ZX_CHILD_MAIN(compliance_service_dies) {
    return 3;
}

// Each test: a fresh root, a private bus, and requests for local servers
// going over it.
class ComplianceOverBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.ok()) << "dbus-daemon did not start";
        setenv("ZORVEX_BUS_ADDRESS", daemon_.address().c_str(), 1);
        zx::bus::installActivator();
    }
    void TearDown() override {
        zx::bus::setActivationTimeout(zx::test::kActivationMs);
        zx::bus::setCallTimeout(10000);
        unsetenv("ZORVEX_BUS_ADDRESS");
    }

    // Registers the service's ProgID with command as its local server.
    void registerService(const std::string& command) {
        ASSERT_EQ(zx::bus::registerLocalServer(kFakeServiceClass, kFakeServiceAppId, "CFRDBService", command), S_OK);
    }
    // This test program as the service, started as the child main name.
    std::string serviceCommand(const char* name, const char* answer = "ok") {
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        return "\"" + exe + "\" --zx-child=" + name + " \"" + log + "\" " + answer;
    }

    // The service's log: one row per line, its tab-separated texts.
    std::vector<std::vector<std::string>> received() const {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(zx::test::readFile(log));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> row;
            std::istringstream fields(line);
            for (std::string f; std::getline(fields, f, '\t');) row.push_back(f);
            if (line.ends_with('\t')) row.emplace_back();
            rows.push_back(std::move(row));
        }
        return rows;
    }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    zx::bus::PrivateDaemon daemon_{dir_.path()};
    std::string log = dir_.path() + "/received.txt";
};

// Gone, or dead and not yet reaped (the started service is not our child).
bool processGone(pid_t pid) {
    std::string stat = zx::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::vector<std::string> utf8Row(const char* member, const std::vector<std::u16string>& texts) {
    std::vector<std::string> row{member};
    for (const std::u16string& t : texts) row.push_back(zx::toUtf8(t));
    return row;
}

TEST_F(ComplianceOverBus, TrackFileReachesTheServiceProcessAsTheSameText) {
    registerService(serviceCommand("compliance_service"));
    ComPtr<IRellixAuditDB> a = makeAudit();
    LONG mode = 0;
    EXPECT_EQ(a->get_CompliantModeOn(&mode), S_OK);
    EXPECT_EQ(mode, 1);
    ASSERT_EQ(a->TrackFile(Bstr(kTrackedFile).get()), S_OK);

    auto rows = received();
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[0][0], "pid");
    EXPECT_NE(rows[0][1], std::to_string(::getpid()));  // served by another process
    EXPECT_EQ(rows[1], utf8Row("RegisterAppSession", expectedRegistration()));  // the array of extras crossed
    EXPECT_EQ(rows[2], utf8Row("LogFileTrackingRecord", {FileTrackingText(expectedTracking())}));
    EXPECT_EQ(rows[3], utf8Row("CommitAllRecords", {u"run1.raw", u"D:\\data\\"}));
}

// Without a service that answers, the workstation is not in compliant mode
// and the audit object is created within the activation time-out; files are
// then refused at once.
TEST_F(ComplianceOverBus, NoServingProgramMeansNotCompliantWithoutHanging) {
    const int activationMs = 1000;
    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"program missing", "\"" + dir_.path() + "/no-such-service\""},
        {"program dies at start", serviceCommand("compliance_service_dies")},
        // The service's own answer crosses the bus as its code.
        {"auditing not configured", serviceCommand("compliance_service", "unconfigured")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registerService(c.command);
        zx::bus::setActivationTimeout(activationMs);
        const auto start = std::chrono::steady_clock::now();
        ComPtr<IRellixAuditDB> a = makeAudit();
        LONG mode = -1;
        EXPECT_EQ(a->get_CompliantModeOn(&mode), S_OK);
        EXPECT_EQ(mode, 0);
        EXPECT_EQ(a->TrackFile(Bstr(kTrackedFile).get()), E_FAIL);
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_LT(spent, std::chrono::milliseconds(activationMs + 5000));
    }
}

// A service killed during the session: the next file fails in time instead
// of waiting on the dead peer.
TEST_F(ComplianceOverBus, AServiceKilledMidSessionFailsTheNextFile) {
    registerService(serviceCommand("compliance_service"));
    ComPtr<IRellixAuditDB> a = makeAudit();
    ASSERT_EQ(a->TrackFile(Bstr(kTrackedFile).get()), S_OK);
    auto rows = received();
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows[0].size(), 2u);
    const pid_t pid = static_cast<pid_t>(std::stol(rows[0][1]));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return processGone(pid); }));

    zx::bus::setCallTimeout(2000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a->TrackFile(Bstr(kTrackedFile).get()), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000 + 5000));
    EXPECT_EQ(received().size(), rows.size());
    LONG mode = -1;
    EXPECT_EQ(a->get_CompliantModeOn(&mode), S_OK);
    EXPECT_EQ(mode, 1);  // set by the registration answer only
}

}  // namespace
