// The registry store: keys and typed values kept in <root>/registry.db
// (SQLite, WAL, one transaction per write), shared by every process that
// uses the same root.
//
// Behaviour follows the Windows registry where the system relies on it:
// key paths are backslash-separated and case-insensitive, as are value
// names; values are REG_SZ (UTF-16LE with terminator), REG_DWORD or
// REG_BINARY bytes; every call answers a Windows error code; creating a key
// creates its missing intermediates; only a key without sub-keys can be
// deleted; enumeration runs by index until ERROR_NO_MORE_ITEMS. Sub-keys
// enumerate in case-insensitive name order, values in the order they were
// first written.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

struct RegKeyHandle;
using HKEY = RegKeyHandle*;

// The predefined roots (the hives).
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

namespace zx::reg {

// Opens parent\subKey. An empty subKey opens the parent itself again.
// ERROR_FILE_NOT_FOUND when the key does not exist.
LONG openKey(HKEY parent, std::string_view subKey, HKEY* result);
// Opens parent\subKey, creating it and its missing intermediates.
// *created (optional) tells whether the key is new.
LONG createKey(HKEY parent, std::string_view subKey, HKEY* result, bool* created = nullptr);
LONG closeKey(HKEY key);

// Reads a value. With data null only *size is set. When *size is smaller
// than the value, ERROR_MORE_DATA is answered and *size holds the size
// needed; the buffer is not touched. type may be null.
LONG queryValue(HKEY key, std::string_view name, DWORD* type, void* data, DWORD* size);
LONG setValue(HKEY key, std::string_view name, DWORD type, const void* data, DWORD size);
LONG deleteValue(HKEY key, std::string_view name);

LONG enumKey(HKEY key, DWORD index, std::string* name);
LONG enumValue(HKEY key, DWORD index, std::string* name, DWORD* type = nullptr);

// Deletes parent\subKey when it has no sub-keys (ERROR_ACCESS_DENIED otherwise).
LONG deleteKey(HKEY parent, std::string_view subKey);
// Deletes parent\subKey with everything below it.
LONG deleteTree(HKEY parent, std::string_view subKey);

// Conveniences over queryValue/setValue for the common types. getString
// reads the value whole even when another process grows it meanwhile;
// getDword answers ERROR_UNSUPPORTED_TYPE for a value that is not a
// REG_DWORD.
LONG setString(HKEY key, std::string_view name, std::string_view utf8);
LONG getString(HKEY key, std::string_view name, std::string* utf8);
LONG setDword(HKEY key, std::string_view name, DWORD value);
LONG getDword(HKEY key, std::string_view name, DWORD* value);

// A stamp of the store's contents: it moves whenever any process changes the
// store of the current machine root through these calls (every write moves a
// counter shared through <root>/registry.db-stamp), and when the root
// changes, so that a value read once can be kept while the stamp stays.
// Costs no key lookup and, where the root's shared write counter can be
// mapped, no lock of the database either; all 0 when the store cannot be
// opened.
struct ChangeStamp {
    uint64_t connection = 0;
    int64_t version = 0;
    int64_t changes = 0;
    bool operator==(const ChangeStamp&) const = default;
};
ChangeStamp changeStamp();

// Reads never wait for a write: the store is read through a connection of
// its own, in WAL mode, so a read of this process goes on while another
// thread or process writes. A write waits for the store's write lock while
// another process holds it, as long as the busy timeout (kBusyTimeoutMs),
// and fails after that; creating a key that exists takes no write lock.
inline constexpr int kBusyTimeoutMs = 15000;

// Writes no caller waits for: a thread that serves calls, the instrument's
// link or a run's watch hands its registry writes to the process's
// registry writer (a thread of its own), which makes them one after the
// other in the order they were handed over, in the machine root that was
// current then (a write for a root that is no longer current, a test's
// that has ended, is dropped). No write handed over is lost in silence:
//  - A write the store refuses for its write lock (another process holds
//    it, however long) is tried again until it is made; the writes handed
//    over after it wait behind it, so none overtakes it. An attempt holds
//    the writer connection for a second at most, and between attempts the
//    writer holds nothing, so another thread's write is not held behind it.
//  - A write that fails for another reason (the disk full, an I/O error,
//    its key deleted) is not tried again; it is said once in the log set
//    by setWritesApartLog, with its key, value and the reason.
//  - At the process's end what is handed over is made within
//    kWritesApartExitBoundMs. What is not made then is given up: each such
//    write is said in that log (its key and value, and that it was not
//    written), before the process's log writer ends.
//  - A value or key handed over under ApartWrites outlives a kill of the
//    process: until it is made it is kept in the process's journal beside
//    the store (<root>/registry.db-pending-<pid>-<tag>, a file mapped into
//    memory, so that keeping it is a memory write, no wait for the disk).
//    The journal is made with the first write handed over (or by
//    prepareWritesApart); one that cannot be made is said once, with the
//    reason. The next process that opens the store (its first use of the
//    root, or its writer's first write there) takes over what the journal
//    of a killed process holds: it reads those values as written at once
//    and its writer makes them before its own (or says them, as its own);
//    a journal whose process lives is locked, and left alone. A value too
//    large for a record of the journal (kJournalRecordRoom bytes with its
//    key and name), or a record a crash damaged, is said at the take-over,
//    with its key. A write handed over as a call (writeApart) is not kept:
//    the take-over says how many a killed process left.
// What waits is bounded: a value or key handed over again while its
// earlier write still waits replaces that write (the later is made, in the
// later's place in the order; only the latest value of a key's value
// waits), and at most kWritesApartBound writes holding kWritesApartBytes
// wait at once. A write past the bound is not taken: it answers
// ERROR_NOT_ENOUGH_QUOTA (writeApart false) and is said in that log with
// its key, value and the reason.
// writesApartMade waits until every write handed over before the call is
// made, replaced or said, at most timeoutMs, and answers whether it was;
// writesApartPending answers how many writes wait (the one being made
// among them).
inline constexpr int kWritesApartExitBoundMs = 5000;
inline constexpr size_t kWritesApartBound = 256;
inline constexpr size_t kWritesApartBytes = 8u << 20;
inline constexpr size_t kJournalRecordRoom = 992;
bool writeApart(std::function<void()> write);
// Makes the process's journal now, in the current machine root, rather
// than with the first write handed over (the caller waits for the disk
// meanwhile): a program whose calls hand values over calls it as it starts,
// so that the first value it answers outlives a kill as well.
void prepareWritesApart();
bool writesApartMade(int timeoutMs = 30000);
size_t writesApartPending();

// While an ApartWrites lives on a thread, the value writes and key
// creations that thread makes (setValue and what is built on it, createKey)
// are handed to the registry writer as writeApart hands its writes, in the
// same order, and answer ERROR_SUCCESS at once (ERROR_NOT_ENOUGH_QUOTA past
// the bound): a thread that serves calls or reads the instrument writes as
// it always did and waits for no store, nor reads it to write. Keys are
// opened and created by their path, the store not looked at (*created is
// false): a read through such a handle finds the key when it is there, and
// a value written through it makes the key when it is missing. This
// process reads a value so handed over as it was written (queryValue and
// what is built on it), from the hand-over until the writer has made it or
// said why not; the change stamp moves at both. Other processes read what
// is made. Deletions are not handed over: they are made on the spot.
// With Made::whereMissing a value is a default put back: the writer makes
// it only where its key exists and the value is still missing then, and it
// does not read back as written (a write of the value itself that waits
// already is left as it is).
class ApartWrites {
public:
    enum class Made { always, whereMissing };
    explicit ApartWrites(Made made = Made::always);
    ~ApartWrites();
    ApartWrites(const ApartWrites&) = delete;
    ApartWrites& operator=(const ApartWrites&) = delete;

private:
    bool outer_;
    bool outerWhereMissing_;
};

// Where the registry writer says a write it did not make (one line, no
// end): the error log, set by the layer that keeps it; the debug output
// (platform/base/debug.h) until then.
void setWritesApartLog(std::function<void(const std::string& line)> say);

}  // namespace zx::reg
