#include "platform/base/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/logwriter.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"

struct RegKeyHandle {
    uint32_t magic;
    int64_t id;
    // A key opened or created under an ApartWrites: its whole path (id 0),
    // looked up at each use.
    std::string pending;
};

namespace zx::reg {
namespace {

constexpr uint32_t kMagic = 0x5245474B;  // "REGK"

using Clock = std::chrono::steady_clock;

// The registry writer's own thread (writeApart) and the write it makes:
// set on that thread only. Its writes that the store refuses for the write
// lock are tried again until made; what it cannot write is said.
thread_local bool tlsApartWriter = false;
thread_local const std::string* tlsApartRoot = nullptr;  // the write's machine root
// The last key it could not create, to name the values meant for it.
thread_local std::string tlsKeyNotMade;
// An ApartWrites lives on this thread: its value writes and key creations
// are handed to the registry writer.
thread_local bool tlsApartScope = false;
// ... and hands them over as defaults, made only where missing.
thread_local bool tlsWhereMissing = false;
bool handingOver() { return tlsApartScope && !tlsApartWriter; }

// Takes over what the registry writers of killed processes left in their
// journals beside the store of root (once per root and process, at the
// store's first open).
void adoptLeftWrites(const std::string& root);

// How long the registry writer's attempt waits for the write lock before it
// lets go of the writer connection (another thread's write may take it) and
// tries again.
constexpr int kApartSliceMs = 1000;

// Whether the process's end has given up on the registry writer's writes
// (its bound passed): it makes nothing more, and says what it leaves.
bool apartGivenUp();
// Notes whether the registry writer waits for, or was refused, the store's
// write lock.
void noteApartAttempt(bool lockRefused);

// Whether a write refused for the store's lock since `since` waits on: as
// long as the busy timeout, a slice of it on the registry writer's thread,
// and no longer once the process's end has given up on that thread's
// writes.
bool keepWaiting(Clock::time_point since) {
    if (tlsApartWriter && apartGivenUp()) return false;
    return Clock::now() - since < std::chrono::milliseconds(tlsApartWriter ? kApartSliceMs : kBusyTimeoutMs);
}

// The writer connection's busy handler: the busy timeout, bounded as
// keepWaiting says.
int busyWait(void*, int count) {
    thread_local Clock::time_point since;
    if (count == 0) since = Clock::now();
    if (count == 0 && tlsApartWriter) noteApartAttempt(true);
    if (!keepWaiting(since)) return 0;
    ::usleep(1000u * std::min(1u << std::min(count, 5), 20u));
    return 1;
}

bool lockRefusal(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// The process id, kept (asked for on every registry call otherwise) and
// renewed in a forked child.
pid_t currentPid() {
    static pid_t pid = [] {
        ::pthread_atfork(nullptr, nullptr, [] { pid = ::getpid(); });
        return ::getpid();
    }();
    return pid;
}

const char* hiveName(HKEY k) {
    if (k == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (k == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (k == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    return nullptr;
}

// The store's connections of this process, for the current root: one that
// reads and one that writes, each serialised by a mutex of its own. The
// database is in WAL mode, where a read never waits for a write lock: a
// thread that reads a value (the instrument's link reads one for every
// scan) never queues behind a write of this process or another, which may
// wait for the write lock as long as the busy timeout while another
// process holds it. A read only waits for the writer when the store has
// never been set up (its first use in a new root).
class Connection {
public:
    explicit Connection(bool writer) : writer_(writer) {}
    std::mutex lock;

    // Opens the database of the current root when needed. Caller holds lock.
    sqlite3* db() {
        const std::string root = machineRoot();
        const std::string path = root + "/registry.db";
        if (db_ && (path != path_ || pid_ != currentPid())) {
            // A forked child must not use its parent's connection; a changed
            // root (tests) needs a new one.
            if (pid_ == currentPid()) {
                for (auto& [sql, c] : statements) sqlite3_finalize(c.st);
                sqlite3_close_v2(db_);
            }
            statements.clear();
            db_ = nullptr;
            unmapCounter();
        }
        if (db_) return db_;
        openRc = SQLITE_OK;
        sqlite3* d = writer_ ? openWriter(path, &openRc) : openReader(path);
        if (!d) return nullptr;
        db_ = d;
        ++generation_;
        path_ = path;
        pid_ = currentPid();
        mapCounter(path + "-stamp");
        adoptLeftWrites(root);
        return db_;
    }

    // The store's write counter, shared by every process of the root through
    // a mapped file: each write moves it before it begins and after it ends,
    // so that a reader can tell "nothing changed" without a read lock on the
    // database. Null when the file cannot be mapped.
    uint64_t* counter() const { return counter_; }
    void bumpCounter() {
        if (counter_) __atomic_fetch_add(counter_, 1, __ATOMIC_SEQ_CST);
    }

    // The connection's prepared statements, by their SQL text (a literal of
    // this file), so that a value read (every scan reads one) compiles
    // nothing. A statement in use by an outer Stmt is not handed out twice.
    struct Cached {
        sqlite3_stmt* st = nullptr;
        bool busy = false;
    };
    std::unordered_map<const char*, Cached> statements;
    // Why the database did not open (the writer's), the store's code.
    int openRc = SQLITE_OK;
    sqlite3* current() const { return db_; }
    uint64_t generation() const { return generation_; }

private:
    static sqlite3* openWriter(const std::string& path, int* rc) {
        sqlite3* d = nullptr;
        *rc = sqlite3_open_v2(path.c_str(), &d, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr);
        if (*rc != SQLITE_OK) {
            sqlite3_close_v2(d);
            return nullptr;
        }
        sqlite3_busy_handler(d, busyWait, nullptr);
        const char* schema =
            "PRAGMA journal_mode=WAL;"
            "PRAGMA synchronous=NORMAL;"
            "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
            " name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));"
            "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL,"
            " fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB, PRIMARY KEY(key, fold));"
            "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES"
            " (0,'HKEY_CLASSES_ROOT','hkey_classes_root'),"
            " (0,'HKEY_CURRENT_USER','hkey_current_user'),"
            " (0,'HKEY_LOCAL_MACHINE','hkey_local_machine');";
        // Processes that open a new store at the same moment race to set it
        // up; the loser is told SQLITE_BUSY without the busy handler being
        // asked (switching the journal mode, creating the schema), so it
        // tries again for as long as the busy handler would have waited.
        const Clock::time_point since = Clock::now();
        do {
            *rc = sqlite3_exec(d, schema, nullptr, nullptr, nullptr);
            if (!lockRefusal(*rc)) break;
            ::usleep(10000);
        } while (keepWaiting(since));
        if (*rc != SQLITE_OK) {
            sqlite3_close_v2(d);
            return nullptr;
        }
        return d;
    }

    // Opens a store that is set up already (its three hives there) to read
    // it; null otherwise. It takes no write lock: the journal mode is the
    // file's own (WAL) and nothing is written.
    static sqlite3* openReadConnection(const std::string& path) {
        sqlite3* d = nullptr;
        if (sqlite3_open_v2(path.c_str(), &d, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(d);
            return nullptr;
        }
        // A read waits only while another connection recovers the log
        // after a crash, never for a write lock.
        sqlite3_busy_timeout(d, kBusyTimeoutMs);
        sqlite3_stmt* st = nullptr;
        bool ready = sqlite3_exec(d, "PRAGMA query_only=1", nullptr, nullptr, nullptr) == SQLITE_OK &&
                     sqlite3_prepare_v2(d, "SELECT count(*) FROM keys WHERE parent=0", -1, &st, nullptr) ==
                         SQLITE_OK &&
                     sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 3;
        sqlite3_finalize(st);
        if (ready) return d;
        sqlite3_close_v2(d);
        return nullptr;
    }

    // A store not set up yet is set up by the writer first.
    static sqlite3* openReader(const std::string& path);

    void mapCounter(const std::string& file) {
        unmapCounter();
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        struct stat sb;
        // Only a file shorter than the counter is extended: a counter that
        // another process has already moved is not reset.
        bool ok = ::fstat(fd, &sb) == 0 &&
                  (sb.st_size >= off_t(sizeof(uint64_t)) || ::ftruncate(fd, sizeof(uint64_t)) == 0);
        void* m = ok ? ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
        ::close(fd);
        if (m != MAP_FAILED) counter_ = static_cast<uint64_t*>(m);
    }
    void unmapCounter() {
        if (counter_) ::munmap(counter_, sizeof(uint64_t));
        counter_ = nullptr;
    }

    const bool writer_;
    uint64_t* counter_ = nullptr;
    sqlite3* db_ = nullptr;
    std::string path_;
    pid_t pid_ = 0;
    uint64_t generation_ = 0;  // connections opened so far
};

struct Store {
    Connection reader{false};
    Connection writer{true};
    // The open key handles (any connection resolves them).
    std::mutex handles;
    std::unordered_set<RegKeyHandle*> live;
    // Writes this process made, for the change stamp.
    std::atomic<int64_t> ownWrites{0};
};

Store& store() {
    static Store* s = new Store;  // never destroyed: handles may be closed at exit
    return *s;
}

sqlite3* Connection::openReader(const std::string& path) {
    if (sqlite3* d = openReadConnection(path)) return d;
    {
        Connection& w = store().writer;
        std::lock_guard g(w.lock);
        if (!w.db()) return nullptr;
    }
    return openReadConnection(path);
}

// A statement of a connection, taken from its cache (the caller holds the
// connection's lock) and given back reset.
class Stmt {
public:
    Stmt(Connection& c, const char* sql) {
        sqlite3* db = c.current();
        Connection::Cached& cached = c.statements[sql];
        if (!cached.busy) {
            if (!cached.st && sqlite3_prepare_v2(db, sql, -1, &cached.st, nullptr) != SQLITE_OK) cached.st = nullptr;
            if (cached.st) {
                cached.busy = true;
                cached_ = &cached;
                s_ = cached.st;
                return;
            }
        }
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
    }
    ~Stmt() {
        if (cached_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
            cached_->busy = false;
        } else {
            sqlite3_finalize(s_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(int i, const void* p, DWORD n) {
        sqlite3_bind_blob(s_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
    std::string text(int c) {
        const auto* t = sqlite3_column_text(s_, c);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string();
    }
    const void* blob(int c) { return sqlite3_column_blob(s_, c); }
    int bytes(int c) { return sqlite3_column_bytes(s_, c); }

private:
    sqlite3_stmt* s_ = nullptr;
    Connection::Cached* cached_ = nullptr;
};

// Moves the store's write counter on entry and on exit of a writing call
// (the caller holds the writer's lock and has opened the database).
class WriteMark {
public:
    WriteMark() { store().writer.bumpCounter(); }
    ~WriteMark() {
        store().writer.bumpCounter();
        store().ownWrites.fetch_add(1);
    }
    WriteMark(const WriteMark&) = delete;
    WriteMark& operator=(const WriteMark&) = delete;
};

// A write transaction that rolls back unless committed. rc() and commit()
// answer the store's code.
class Tx {
public:
    explicit Tx(sqlite3* db) : db_(db), rc_(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) {}
    ~Tx() {
        if (rc_ == SQLITE_OK && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    int rc() const { return rc_; }
    int commit() {
        done_ = true;
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_;
    int rc_;
    bool done_ = false;
};

std::vector<std::string> splitPath(std::string_view p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('\\', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.emplace_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool keyExists(Connection& c, int64_t id) {
    Stmt s(c, "SELECT 1 FROM keys WHERE id=?");
    s.bind(1, id);
    return s.step() == SQLITE_ROW;
}

bool liveHandle(HKEY key) {
    Store& st = store();
    std::lock_guard g(st.handles);
    return st.live.count(key) && key->magic == kMagic;
}

LONG walk(Connection& c, int64_t start, std::string_view path, int64_t* out);

// Resolves a handle to its key id. Caller holds the connection's lock.
LONG resolve(Connection& c, HKEY key, int64_t* id) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (const char* hive = hiveName(key)) {
        Stmt s(c, "SELECT id FROM keys WHERE parent=0 AND name=?");
        s.bind(1, std::string_view(hive));
        if (s.step() != SQLITE_ROW) return ERROR_BADDB;
        *id = s.i64(0);
        return ERROR_SUCCESS;
    }
    if (!liveHandle(key)) return ERROR_INVALID_HANDLE;
    if (!key->pending.empty()) return walk(c, 0, key->pending, id);  // made by now, or not
    if (!keyExists(c, key->id)) return ERROR_KEY_DELETED;
    *id = key->id;
    return ERROR_SUCCESS;
}

int64_t findChild(Connection& c, int64_t parent, std::string_view name) {
    Stmt s(c, "SELECT id FROM keys WHERE parent=? AND fold=?");
    s.bind(1, parent).bind(2, foldCase(name));
    return s.step() == SQLITE_ROW ? s.i64(0) : 0;
}

LONG walk(Connection& c, int64_t start, std::string_view path, int64_t* out) {
    int64_t id = start;
    for (const auto& part : splitPath(path)) {
        if (part.size() > 255) return ERROR_INVALID_PARAMETER;
        id = findChild(c, id, part);
        if (!id) return ERROR_FILE_NOT_FOUND;
    }
    *out = id;
    return ERROR_SUCCESS;
}

HKEY newHandle(int64_t id, std::string pending = {}) {
    auto* h = new RegKeyHandle{kMagic, id, std::move(pending)};
    Store& st = store();
    std::lock_guard g(st.handles);
    st.live.insert(h);
    return h;
}

// A call on one of the store's connections: its lock held, its database
// open for the current root.
struct On {
    explicit On(Connection& conn) : c(conn), g(conn.lock), db(conn.db()) {}
    Connection& c;
    std::lock_guard<std::mutex> g;
    sqlite3* db;
};

// A write on the writer connection. A failure of the store answers
// ERROR_BADDB and keeps the store's code.
struct Writing : On {
    Writing() : On(store().writer) {}
    int rc = SQLITE_OK;
    LONG failed(int code) {
        rc = code;
        return ERROR_BADDB;
    }
};

// What a write changes, to say it when it is not made: a value of a key
// (written or deleted), or a key below a parent (created or deleted).
struct WriteWhat {
    bool isKey;
    const char* verb;  // "written", "created", "deleted"
    HKEY key;          // the value's key, or the parent
    std::string_view name;  // the value's name, or the key's path below the parent
    DWORD type = REG_NONE;  // a written value's data
    const void* data = nullptr;
    DWORD size = 0;
};

// The whole path of an open key ("HKEY_LOCAL_MACHINE\A\B"), read through
// the reader connection; false for a handle not open and a key deleted.
bool pathOf(HKEY key, std::string* path) {
    if (const char* hive = hiveName(key)) {
        *path = hive;
        return true;
    }
    if (!liveHandle(key)) return false;
    if (!key->pending.empty()) {
        *path = key->pending;
        return true;
    }
    On on(store().reader);
    if (!on.db) return false;
    path->clear();
    int64_t id = key->id;
    for (int depth = 0; id && depth < 256; ++depth) {
        Stmt s(on.c, "SELECT parent, name FROM keys WHERE id=?");
        s.bind(1, id);
        if (s.step() != SQLITE_ROW) return false;
        *path = path->empty() ? s.text(1) : s.text(1) + "\\" + *path;
        id = s.i64(0);
    }
    return true;
}

// The path of a key as the log names it.
std::string keyPathOf(HKEY key) {
    if (!hiveName(key) && !liveHandle(key)) return tlsKeyNotMade.empty() ? "(a key not open)" : tlsKeyNotMade;
    std::string path;
    return pathOf(key, &path) ? path : "(a deleted key)";
}

// A whole key path's hive and the path below it (false for no hive).
bool splitHive(std::string_view path, HKEY* hive, std::string* below) {
    const std::vector<std::string> parts = splitPath(path);
    if (parts.empty()) return false;
    const std::string first = foldCase(parts[0]);
    *hive = first == "hkey_local_machine" ? HKEY_LOCAL_MACHINE
            : first == "hkey_current_user" ? HKEY_CURRENT_USER
            : first == "hkey_classes_root" ? HKEY_CLASSES_ROOT
                                           : nullptr;
    below->clear();
    for (size_t i = 1; i < parts.size(); ++i) *below += (i > 1 ? "\\" : "") + parts[i];
    return *hive != nullptr;
}

// A value's data as the log shows it: a text quoted (its first 200
// characters), a DWORD as its number, other data by its size.
std::string valueText(DWORD type, const void* data, DWORD size) {
    const auto* b = static_cast<const unsigned char*>(data);
    if (type == REG_DWORD && size == 4)
        return zx::cformat("%u", unsigned(b[0] | b[1] << 8 | b[2] << 16 | unsigned(b[3]) << 24));
    if (type == REG_SZ) {
        constexpr size_t kShown = 200;
        std::u16string w;
        for (DWORD i = 0; i + 1 < size && w.size() <= kShown; i += 2) {
            const char16_t c = static_cast<char16_t>(b[i] | b[i + 1] << 8);
            if (c == 0) break;
            w += c;
        }
        const bool cut = w.size() > kShown;
        if (cut) w.resize(kShown);
        return "\"" + toUtf8(w) + (cut ? "...\"" : "\"");
    }
    return zx::cformat("%u bytes", unsigned(size));
}

bool apartLockRefused();
void sayApart(const std::string& line);

// The values handed to the registry writer under an ApartWrites and not yet
// made or said, which this process reads as written.
bool anyPending();
bool pendingValue(const std::string& keyPath, std::string_view name, DWORD* type, std::string* data);
LONG handValue(const std::string& keyPath, std::string_view name, DWORD type, const void* data, DWORD size);
LONG handKey(const std::string& keyPath);

// Says in the log that a write of the registry writer was not made, and
// why; answers r.
LONG notMade(const WriteWhat& what, LONG r, int rc) {
    const bool keyNotMade = !hiveName(what.key) && !liveHandle(what.key) && !tlsKeyNotMade.empty();
    std::string reason;
    switch (r) {
    case ERROR_TIMEOUT:
        reason = apartLockRefused() ? "the process ended while another process held the store's write lock"
                                    : "the process ended before the store took it";
        break;
    case ERROR_INVALID_HANDLE: reason = keyNotMade ? "its key was not created" : "its key is not open"; break;
    case ERROR_KEY_DELETED: reason = "its key was deleted"; break;
    case ERROR_ACCESS_DENIED: reason = "the key has sub-keys"; break;
    case ERROR_INVALID_PARAMETER: reason = "a name is longer than 255 characters"; break;
    case ERROR_BADDB: reason = rc != SQLITE_OK ? sqlite3_errstr(rc) : "the store is not set up"; break;
    default: reason = zx::cformat("error %ld", long(r)); break;
    }
    const std::string path = keyPathOf(what.key) + "\\" + std::string(what.name);
    std::string line = std::string(what.isKey ? "Registry key " : "Registry value ") + path;
    if (what.data || what.size) line += " = " + valueText(what.type, what.data, what.size);
    line += std::string(" was not ") + what.verb + ": " + reason + ".";
    if (what.isKey && std::string_view(what.verb) == "created") tlsKeyNotMade = path;
    sayApart(line);
    return r;
}

void noteApartAttempt(bool lockRefused);
void pauseApart();

// Makes a write on the writer connection: attempt(w) answers the registry
// code (a failure of the store through w.failed). On the registry writer's
// thread a write the store refuses for its lock is tried again until it is
// made (the writer connection let go between attempts), unless its machine
// root has ended; any other failure is said, and so is a write the
// process's end gives up on.
template <class Attempt>
LONG writeStore(const WriteWhat& what, Attempt attempt) {
    for (;;) {
        if (tlsApartWriter && apartGivenUp()) return notMade(what, ERROR_TIMEOUT, SQLITE_OK);
        LONG r;
        int rc;
        {
            Writing w;
            r = w.db ? attempt(w) : w.failed(w.c.openRc != SQLITE_OK ? w.c.openRc : SQLITE_CANTOPEN);
            rc = w.rc;
        }
        if (!tlsApartWriter) return r;
        noteApartAttempt(lockRefusal(rc));
        if (r == ERROR_SUCCESS) {
            if (what.isKey) tlsKeyNotMade.clear();
            return r;
        }
        if (lockRefusal(rc)) {
            if (machineRoot() != *tlsApartRoot) return r;  // a root that has ended (a test's)
            pauseApart();
            continue;
        }
        if (r == ERROR_FILE_NOT_FOUND && std::string_view(what.verb) == "deleted") return r;  // nothing to delete
        return notMade(what, r, rc);
    }
}

// Writes a default: the value where its key exists and the value is
// missing (a missing key is no failure).
LONG setWhereMissing(HKEY key, std::string_view name, DWORD type, const void* data, DWORD size) {
    return writeStore(WriteWhat{false, "written", key, name, type, data, size}, [&](Writing& on) -> LONG {
        WriteMark mark;
        Tx tx(on.db);
        if (tx.rc() != SQLITE_OK) return on.failed(tx.rc());
        int64_t id = 0;
        if (LONG r = resolve(on.c, key, &id)) return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
        Stmt s(on.c,
               "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?)"
               " ON CONFLICT(key, fold) DO NOTHING");
        s.bind(1, id).bind(2, name).bind(3, foldCase(name)).bind(4, type).bindBlob(5, data, size);
        if (int rc = s.step(); rc != SQLITE_DONE) return on.failed(rc);
        if (int rc = tx.commit(); rc != SQLITE_OK) return on.failed(rc);
        return ERROR_SUCCESS;
    });
}

// Under an ApartWrites: a handle of parent\subKey by its path, the store
// not looked at (a read through it finds the key when it is there).
LONG openByPath(HKEY parent, std::string_view subKey, HKEY* result, std::string* path) {
    if (!pathOf(parent, path)) return hiveName(parent) || liveHandle(parent) ? ERROR_KEY_DELETED : ERROR_INVALID_HANDLE;
    for (const auto& part : splitPath(subKey)) {
        if (part.size() > 255) return ERROR_INVALID_PARAMETER;
        *path += "\\" + part;
    }
    *result = newHandle(0, *path);
    return ERROR_SUCCESS;
}

}  // namespace

LONG openKey(HKEY parent, std::string_view subKey, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    if (handingOver()) {
        std::string path;
        return openByPath(parent, subKey, result, &path);
    }
    On on(store().reader);
    if (!on.db) return ERROR_BADDB;
    int64_t pid = 0, id = 0;
    if (LONG r = resolve(on.c, parent, &pid)) return r;
    if (LONG r = walk(on.c, pid, subKey, &id)) return r;
    *result = newHandle(id);
    return ERROR_SUCCESS;
}

LONG createKey(HKEY parent, std::string_view subKey, HKEY* result, bool* created) {
    if (!result) return ERROR_INVALID_PARAMETER;
    // A key that exists is opened as a read opens it: no write lock is
    // waited for (most creations are of keys made long ago).
    if (handingOver()) {
        std::string path;
        if (LONG r = openByPath(parent, subKey, result, &path)) return r;
        if (LONG r = handKey(path)) {
            closeKey(*result);
            *result = nullptr;
            return r;
        }
        if (created) *created = false;  // not looked for
        return ERROR_SUCCESS;
    }
    if (openKey(parent, subKey, result) == ERROR_SUCCESS) {
        if (created) *created = false;
        return ERROR_SUCCESS;
    }
    bool made = false;
    int64_t id = 0;
    const LONG r = writeStore(WriteWhat{true, "created", parent, subKey}, [&](Writing& on) -> LONG {
        WriteMark mark;
        Tx tx(on.db);
        if (tx.rc() != SQLITE_OK) return on.failed(tx.rc());
        made = false;
        if (LONG r = resolve(on.c, parent, &id)) return r;
        for (const auto& part : splitPath(subKey)) {
            if (part.size() > 255) return ERROR_INVALID_PARAMETER;
            int64_t child = findChild(on.c, id, part);
            if (!child) {
                Stmt ins(on.c, "INSERT INTO keys(parent, name, fold) VALUES(?,?,?)");
                ins.bind(1, id).bind(2, part).bind(3, foldCase(part));
                if (int rc = ins.step(); rc != SQLITE_DONE) return on.failed(rc);
                child = sqlite3_last_insert_rowid(on.db);
                made = true;
            }
            id = child;
        }
        if (int rc = tx.commit(); rc != SQLITE_OK) return on.failed(rc);
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) return r;
    if (created) *created = made;
    *result = newHandle(id);
    return ERROR_SUCCESS;
}

LONG closeKey(HKEY key) {
    if (hiveName(key)) return ERROR_SUCCESS;
    Store& st = store();
    std::lock_guard g(st.handles);
    if (!key || !st.live.erase(key)) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

LONG queryValue(HKEY key, std::string_view name, DWORD* type, void* data, DWORD* size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (anyPending()) {
        std::string path, bytes;
        DWORD t = REG_NONE;
        if (pathOf(key, &path) && pendingValue(path, name, &t, &bytes)) {
            const DWORD n = static_cast<DWORD>(bytes.size());
            if (type) *type = t;
            if (data) {
                if (*size < n) {
                    *size = n;
                    return ERROR_MORE_DATA;
                }
                if (n) std::memcpy(data, bytes.data(), n);
            }
            if (size) *size = n;
            return ERROR_SUCCESS;
        }
    }
    On on(store().reader);
    if (!on.db) return ERROR_BADDB;
    int64_t id = 0;
    if (LONG r = resolve(on.c, key, &id)) return r;
    Stmt s(on.c, "SELECT type, data FROM vals WHERE key=? AND fold=?");
    s.bind(1, id).bind(2, foldCase(name));
    if (s.step() != SQLITE_ROW) return ERROR_FILE_NOT_FOUND;
    const DWORD n = static_cast<DWORD>(s.bytes(1));
    if (type) *type = static_cast<DWORD>(s.i64(0));
    if (data) {
        if (*size < n) {
            *size = n;
            return ERROR_MORE_DATA;
        }
        if (n) std::memcpy(data, s.blob(1), n);
    }
    if (size) *size = n;
    return ERROR_SUCCESS;
}

LONG setValue(HKEY key, std::string_view name, DWORD type, const void* data, DWORD size) {
    if (size && !data) return ERROR_INVALID_PARAMETER;
    if (handingOver()) {
        std::string path;
        if (!pathOf(key, &path)) return hiveName(key) || liveHandle(key) ? ERROR_KEY_DELETED : ERROR_INVALID_HANDLE;
        if (name.size() > 255) return ERROR_INVALID_PARAMETER;
        return handValue(path, name, type, data, size);
    }
    // A default put back on the registry writer's own thread is made there.
    if (tlsApartScope && tlsWhereMissing) return setWhereMissing(key, name, type, data, size);
    return writeStore(WriteWhat{false, "written", key, name, type, data, size}, [&](Writing& on) -> LONG {
        WriteMark mark;
        Tx tx(on.db);
        if (tx.rc() != SQLITE_OK) return on.failed(tx.rc());
        int64_t id = 0;
        if (LONG r = resolve(on.c, key, &id)) return r;
        Stmt s(on.c,
               "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?)"
               " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
        s.bind(1, id).bind(2, name).bind(3, foldCase(name)).bind(4, type).bindBlob(5, data, size);
        if (int rc = s.step(); rc != SQLITE_DONE) return on.failed(rc);
        if (int rc = tx.commit(); rc != SQLITE_OK) return on.failed(rc);
        return ERROR_SUCCESS;
    });
}

LONG deleteValue(HKEY key, std::string_view name) {
    return writeStore(WriteWhat{false, "deleted", key, name}, [&](Writing& on) -> LONG {
        int64_t id = 0;
        if (LONG r = resolve(on.c, key, &id)) return r;
        WriteMark mark;
        Stmt s(on.c, "DELETE FROM vals WHERE key=? AND fold=?");
        s.bind(1, id).bind(2, foldCase(name));
        if (int rc = s.step(); rc != SQLITE_DONE) return on.failed(rc);
        return sqlite3_changes(on.db) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LONG enumKey(HKEY key, DWORD index, std::string* name) {
    On on(store().reader);
    if (!on.db) return ERROR_BADDB;
    int64_t id = 0;
    if (LONG r = resolve(on.c, key, &id)) return r;
    Stmt s(on.c, "SELECT name FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
    s.bind(1, id).bind(2, static_cast<int64_t>(index));
    if (s.step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
    if (name) *name = s.text(0);
    return ERROR_SUCCESS;
}

LONG enumValue(HKEY key, DWORD index, std::string* name, DWORD* type) {
    On on(store().reader);
    if (!on.db) return ERROR_BADDB;
    int64_t id = 0;
    if (LONG r = resolve(on.c, key, &id)) return r;
    Stmt s(on.c, "SELECT name, type FROM vals WHERE key=? ORDER BY rowid LIMIT 1 OFFSET ?");
    s.bind(1, id).bind(2, static_cast<int64_t>(index));
    if (s.step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
    if (name) *name = s.text(0);
    if (type) *type = static_cast<DWORD>(s.i64(1));
    return ERROR_SUCCESS;
}

namespace {

LONG deleteImpl(HKEY parent, std::string_view subKey, bool tree) {
    return writeStore(WriteWhat{true, "deleted", parent, subKey}, [&](Writing& on) -> LONG {
        WriteMark mark;
        Tx tx(on.db);
        if (tx.rc() != SQLITE_OK) return on.failed(tx.rc());
        int64_t pid = 0, id = 0;
        if (LONG r = resolve(on.c, parent, &pid)) return r;
        if (splitPath(subKey).empty()) return ERROR_ACCESS_DENIED;
        if (LONG r = walk(on.c, pid, subKey, &id)) return r;
        Stmt kids(on.c, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
        kids.bind(1, id);
        if (kids.step() == SQLITE_ROW && !tree) return ERROR_ACCESS_DENIED;
        Stmt del(on.c,
                 "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL"
                 " SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
                 " SELECT id FROM sub");
        del.bind(1, id);
        std::vector<int64_t> ids;
        int rc = SQLITE_OK;
        while ((rc = del.step()) == SQLITE_ROW) ids.push_back(del.i64(0));
        if (rc != SQLITE_DONE) return on.failed(rc);
        for (int64_t k : ids) {
            Stmt dv(on.c, "DELETE FROM vals WHERE key=?");
            dv.bind(1, k);
            Stmt dk(on.c, "DELETE FROM keys WHERE id=?");
            dk.bind(1, k);
            if ((rc = dv.step()) != SQLITE_DONE || (rc = dk.step()) != SQLITE_DONE) return on.failed(rc);
        }
        if ((rc = tx.commit()) != SQLITE_OK) return on.failed(rc);
        return ERROR_SUCCESS;
    });
}

}  // namespace

LONG deleteKey(HKEY parent, std::string_view subKey) { return deleteImpl(parent, subKey, false); }
LONG deleteTree(HKEY parent, std::string_view subKey) { return deleteImpl(parent, subKey, true); }

LONG setString(HKEY key, std::string_view name, std::string_view utf8) {
    std::u16string w = toUtf16(utf8);
    std::string bytes;
    bytes.reserve((w.size() + 1) * 2);
    for (char16_t c : w) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    bytes.append(2, '\0');
    return setValue(key, name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LONG getString(HKEY key, std::string_view name, std::string* utf8) {
    DWORD size = 0;
    if (LONG r = queryValue(key, name, nullptr, nullptr, &size)) return r;
    std::string buf;
    // Another process may grow the value between the two reads: read again
    // into a buffer with room to spare, so that a value that keeps growing
    // is caught up with.
    for (int attempt = 0;; ++attempt) {
        DWORD room = attempt == 0 ? size : size + size / 2 + 64;
        buf.assign(room, '\0');
        size = room;
        LONG r = queryValue(key, name, nullptr, buf.data(), &size);
        if (r == ERROR_SUCCESS) break;
        if (r != ERROR_MORE_DATA || attempt >= 16) return r;
    }
    buf.resize(size);
    std::u16string w;
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(buf[i]) |
                                                 (static_cast<unsigned char>(buf[i + 1]) << 8));
        if (c == 0) break;
        w += c;
    }
    if (utf8) *utf8 = toUtf8(w);
    return ERROR_SUCCESS;
}

LONG setDword(HKEY key, std::string_view name, DWORD value) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                          uint8_t(value >> 24)};
    return setValue(key, name, REG_DWORD, b, 4);
}

ChangeStamp changeStamp() {
    On on(store().reader);
    if (!on.db) return {};
    const int64_t own = store().ownWrites.load();
    // The shared write counter moves with the writes of every process,
    // ownWrites with this process's own.
    if (const uint64_t* c = on.c.counter())
        return {on.c.generation(), static_cast<int64_t>(__atomic_load_n(c, __ATOMIC_ACQUIRE)), own};
    // Without the counter: data_version moves with commits of other
    // connections, this process's writer among them (a read lock each time).
    Stmt s(on.c, "PRAGMA data_version");
    if (s.step() != SQLITE_ROW) return {};
    return {on.c.generation(), s.i64(0), own};
}

namespace {

// ---- The registry writer's journal -----------------------------------------
//
// The values and keys handed to the registry writer under ApartWrites wait
// in a journal of the process's own beside the store until they are made:
// <root>/registry.db-pending-<pid>-<tag>, a file of fixed size mapped into
// memory, its pages written once as it is made. Keeping a write there is a
// few memory writes under the queue's lock (no wait for the disk), and what
// was written to the mapping stays in the file when the process is killed.
// The process holds a lock on its journal (fcntl, the whole file) while it
// lives: a journal whose lock is free is one a killed process left, or one
// being made (no head yet, which its maker checks for). A record is free
// while its seq is 0; it is written whole and then its seq (an aligned
// 8-byte store, which a kill does not tear), and freed by clearing its seq
// once its write is made, said, or replaced by a later one kept in another
// record. The check tells a record that a crash of the machine damaged.

constexpr char kJournalMagic[8] = {'Z', 'X', 'R', 'E', 'G', 'P', 'N', 'D'};
constexpr uint32_t kJournalVersion = 1;
constexpr uint32_t kRecordBytes = 1024;
// A record for each write the bound lets wait, the one being made, and the
// one that replaces a waiting write (kept before the replaced one is freed).
constexpr uint32_t kJournalRecords = kWritesApartBound + 2;
constexpr char kJournalPrefix[] = "registry.db-pending-";

// The journal's layout: fixed-width fields at their natural alignment, no
// padding (the asserts hold it), in the machine's byte order (the file
// never leaves the machine).
struct JournalHead {
    char magic[8];
    uint32_t version;
    uint32_t recordBytes;
    uint32_t records;
    int32_t pid;
    int64_t madeNs;  // when it was made (CLOCK_REALTIME): journals left are taken over oldest first
    uint32_t calls;  // writes handed over as calls (not kept here) and not yet made
    uint8_t reserved[28];
};
static_assert(sizeof(JournalHead) == 64);
static_assert(offsetof(JournalHead, version) == 8 && offsetof(JournalHead, recordBytes) == 12);
static_assert(offsetof(JournalHead, records) == 16 && offsetof(JournalHead, pid) == 20);
static_assert(offsetof(JournalHead, madeNs) == 24 && offsetof(JournalHead, calls) == 32);

struct RecordHead {
    uint64_t seq;    // 0: free; else the write's place in the writer's order
    uint64_t check;  // FNV-1a of seq, the fields after check and the bytes kept
    uint8_t kind;    // Kind
    uint8_t cut;     // kCutData, kCutKey
    uint16_t keyBytes;
    uint16_t nameBytes;
    uint16_t reserved;
    uint32_t type;
    uint32_t dataBytes;  // the value's whole size (its bytes kept unless kCutData)
};
static_assert(sizeof(RecordHead) == 32);
static_assert(offsetof(RecordHead, check) == 8 && offsetof(RecordHead, kind) == 16);
static_assert(offsetof(RecordHead, cut) == 17 && offsetof(RecordHead, keyBytes) == 18);
static_assert(offsetof(RecordHead, nameBytes) == 20 && offsetof(RecordHead, type) == 24);
static_assert(offsetof(RecordHead, dataBytes) == 28);
// After the head: the key's whole path, the value's name, its data.
constexpr uint32_t kRecordRoom = kRecordBytes - sizeof(RecordHead);
static_assert(kRecordRoom == kJournalRecordRoom);
static_assert(kRecordRoom > 2 * 255);
constexpr size_t kJournalBytes = sizeof(JournalHead) + size_t(kRecordBytes) * kJournalRecords;
constexpr uint8_t kCutData = 1;  // the value's data is not kept, only its size
constexpr uint8_t kCutKey = 2;   // nor the key's whole path, only its start
// The most a journal that a killed process left may claim, checked before
// it is read.
constexpr uint32_t kMostRecordBytes = 1u << 16;
constexpr size_t kMostJournalBytes = 16u << 20;

// What a write handed to the registry writer is: a value, a key, a
// default put back where the value is missing, or a call (writeApart).
enum class Kind : uint8_t { value = 1, key = 2, missing = 3, call = 4 };

uint64_t fnv(uint64_t h, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

uint64_t recordCheck(const RecordHead& h, uint64_t seq, const char* bytes, size_t n) {
    uint64_t c = fnv(0xcbf29ce484222325ull, &seq, sizeof seq);
    c = fnv(c, reinterpret_cast<const char*>(&h) + offsetof(RecordHead, kind), sizeof h - offsetof(RecordHead, kind));
    return fnv(c, bytes, n);
}

// This process's journal (one at a time: the current machine root's).
struct Journal {
    std::string root, path;
    int fd = -1;
    unsigned char* base = nullptr;
    uint64_t gen = 0;  // moves with every journal made
    std::vector<uint32_t> free;
    JournalHead* head() const { return reinterpret_cast<JournalHead*>(base); }
    unsigned char* record(uint32_t r) const { return base + sizeof(JournalHead) + size_t(r) * kRecordBytes; }
};

// A journal that a killed process left, taken over by this process: held
// (its lock) while any of its writes is neither kept in this process's
// journal nor settled, then removed.
struct LeftJournal {
    std::string path;
    int fd = -1;
    size_t waiting = 0;
};

// A write handed to the registry writer.
struct Item {
    Kind kind = Kind::call;
    std::string root;  // the machine root current when it was handed over
    std::string slot;  // the key's or value's place (root, folded path and name); empty for a call
    std::string keyPath, name;
    DWORD type = REG_NONE;
    std::shared_ptr<const std::string> data;
    std::function<void()> call;
    int record = -1;  // its record in the journal of generation gen (-1: none)
    uint64_t gen = 0;
    std::shared_ptr<LeftJournal> origin;  // the left journal that keeps it meanwhile
    size_t bytes() const { return keyPath.size() + name.size() + (data ? data->size() : 0); }
};

// A value handed over under ApartWrites, as this process reads it.
struct Pending {
    DWORD type;
    std::shared_ptr<const std::string> data;
    uint64_t seq;
};

// The places in the writer's order: this process's own writes from kOwn on,
// what it takes over from left journals below (made first: it is older).
constexpr uint64_t kOwn = uint64_t(1) << 40;

// The registry writer's queue. Made once and never destroyed: the writer
// may still run while the process exits.
struct Apart {
    std::mutex lock;
    std::condition_variable work, done;
    std::condition_variable stop;  // the pause between attempts waits on it
    std::map<uint64_t, Item> queue;  // the writes waiting, by their place
    std::unordered_map<std::string, uint64_t> queued;  // a slot's waiting write
    uint64_t seq = kOwn;  // the last place given to a write of this process
    uint64_t low = kOwn;  // the first place given to a write taken over
    uint64_t inFlight = 0;  // the write being made (0: none)
    size_t bytes = 0;       // what the waiting writes hold, the one being made among them
    uint32_t calls = 0;     // calls waiting, the one being made among them
    bool running = false;
    bool ending = false;  // the process's end has removed the journal: none is made again
    // The process's end gave up on what is left: it is said, not made.
    std::atomic<bool> givenUp{false};
    // The writer's last attempt was refused for the store's lock.
    std::atomic<bool> lockRefused{false};
    // Where what is not made is said (the debug output when empty).
    std::function<void(const std::string&)> say;
    // The values handed over and not yet settled, by slot; their number,
    // read without the lock.
    std::unordered_map<std::string, Pending> pending;
    std::atomic<size_t> pendingCount{0};
    Journal journal;
    uint64_t journals = 0;       // journals made (their generations)
    std::string journalFailed;   // the root whose journal could not be made (said)
    std::vector<std::shared_ptr<LeftJournal>> left;
    std::vector<std::string> toSay;  // lines of a take-over, said by the writer
    bool saying = false;             // ... who says them now
    // The process's journal files are made and taken over one at a time
    // (before the queue's lock is taken); the root taken over.
    std::mutex files;
    std::string adoptedRoot;
};

Apart& apart() {
    static Apart* a = [] {
        auto* made = new Apart;
        // A forked child makes none of its parent's writes; the parent's
        // journal and those it took over stay the parent's (its locks are
        // not the child's).
        ::pthread_atfork(
            [] {
                apart().files.lock();
                apart().lock.lock();
            },
            [] {
                apart().lock.unlock();
                apart().files.unlock();
            },
            [] {
                Apart& c = apart();
                new (&c.work) std::condition_variable;
                new (&c.done) std::condition_variable;
                new (&c.stop) std::condition_variable;
                c.queue.clear();
                c.queued.clear();
                c.pending.clear();
                c.pendingCount = 0;
                c.inFlight = 0;
                c.bytes = 0;
                c.calls = 0;
                c.running = false;
                c.ending = false;
                c.givenUp = false;
                c.lockRefused = false;
                if (c.journal.base) ::munmap(c.journal.base, kJournalBytes);
                if (c.journal.fd >= 0) ::close(c.journal.fd);
                c.journal = Journal{};
                c.journalFailed.clear();
                for (auto& l : c.left) ::close(l->fd);
                c.left.clear();
                c.toSay.clear();
                c.saying = false;
                c.adoptedRoot.clear();
                c.lock.unlock();
                c.files.unlock();
            });
        return made;
    }();
    return *a;
}

bool apartGivenUp() { return apart().givenUp.load(); }
bool apartLockRefused() { return apart().lockRefused.load(); }
void noteApartAttempt(bool lockRefused) { apart().lockRefused = lockRefused; }

// Between two attempts of a write the store refused for its lock: the
// writer holds nothing meanwhile, and the process's end cuts the pause.
void pauseApart() {
    Apart& a = apart();
    std::unique_lock lk(a.lock);
    a.stop.wait_for(lk, std::chrono::milliseconds(10), [&] { return a.givenUp.load(); });
}

void sayApart(const std::string& line) {
    std::function<void(const std::string&)> say;
    {
        Apart& a = apart();
        std::lock_guard lk(a.lock);
        say = a.say;
    }
    if (say)
        say(line);
    else
        zx::debugOutput(line);
}

// The slot of a key (name null) or of a value of it, in a root.
std::string slotOf(const std::string& root, const std::string& keyPath, const std::string* name) {
    std::string slot = root;
    slot += '\0';
    for (const auto& part : splitPath(keyPath)) slot += foldCase(part) + '\\';
    if (name) {
        slot += '\0';
        slot += foldCase(*name);
    }
    return slot;
}

// ---- The journal, under the queue's lock -------------------------------------

void noteCalls(Apart& a) {
    if (a.journal.base) __atomic_store_n(&a.journal.head()->calls, a.calls, __ATOMIC_RELAXED);
}

void freeRecord(Apart& a, Item& it) {
    if (it.record < 0) return;
    if (a.journal.base && it.gen == a.journal.gen) {
        __atomic_store_n(reinterpret_cast<uint64_t*>(a.journal.record(uint32_t(it.record))), uint64_t{0},
                         __ATOMIC_RELEASE);
        a.journal.free.push_back(uint32_t(it.record));
    }
    it.record = -1;
}

// The left journal an item came from keeps it no longer.
void releaseOrigin(Item& it) {
    if (!it.origin) return;
    --it.origin->waiting;
    it.origin.reset();
}

// Keeps a value or key in the journal when its root's journal is made and
// has a record free.
void keepItem(Apart& a, Item& it, uint64_t seq) {
    Journal& j = a.journal;
    if (it.kind == Kind::call || it.record >= 0 || !j.base || j.root != it.root || j.free.empty()) return;
    const uint32_t r = j.free.back();
    j.free.pop_back();
    RecordHead h{};
    h.kind = uint8_t(it.kind);
    const size_t name = std::min<size_t>(it.name.size(), 255);
    size_t key = it.keyPath.size();
    if (key + name > kRecordRoom) {
        key = kRecordRoom - name;
        h.cut |= kCutKey | kCutData;
    }
    const size_t data = it.data ? it.data->size() : 0;
    if (key + name + data > kRecordRoom) h.cut |= kCutData;
    h.keyBytes = uint16_t(key);
    h.nameBytes = uint16_t(name);
    h.type = it.type;
    h.dataBytes = uint32_t(data);
    unsigned char* p = j.record(r);
    char* bytes = reinterpret_cast<char*>(p + sizeof(RecordHead));
    std::memcpy(bytes, it.keyPath.data(), key);
    std::memcpy(bytes + key, it.name.data(), name);
    size_t kept = key + name;
    if (!(h.cut & kCutData) && data) {
        std::memcpy(bytes + kept, it.data->data(), data);
        kept += data;
    }
    h.check = recordCheck(h, seq, bytes, kept);
    // The record is free (seq 0) until it is whole.
    std::memcpy(p + offsetof(RecordHead, check), reinterpret_cast<const char*>(&h) + offsetof(RecordHead, check),
                sizeof h - offsetof(RecordHead, check));
    __atomic_store_n(reinterpret_cast<uint64_t*>(p), seq, __ATOMIC_RELEASE);
    it.record = int(r);
    it.gen = j.gen;
    releaseOrigin(it);  // kept here now
}

// Puts a write in the queue at its place, replacing the write of the same
// slot that waits there (its record freed once the new one is kept). The
// caller holds the lock and has checked the bound.
void place(Apart& a, Item it, uint64_t seq) {
    keepItem(a, it, seq);
    if (const auto q = a.queued.find(it.slot); q != a.queued.end()) {
        const auto old = a.queue.find(q->second);
        releaseOrigin(old->second);
        freeRecord(a, old->second);
        a.bytes -= old->second.bytes();
        a.queue.erase(old);
        a.done.notify_all();  // a write waited for is replaced
    }
    if (it.kind == Kind::value) {
        a.pending[it.slot] = Pending{it.type, it.data, seq};
        a.pendingCount = a.pending.size();
    }
    a.bytes += it.bytes();
    a.queued[it.slot] = seq;
    a.queue.emplace(seq, std::move(it));
}

// A write has been made, said or dropped.
void settle(Apart& a, Item& it, uint64_t seq) {
    freeRecord(a, it);
    releaseOrigin(it);
    a.bytes -= it.bytes();
    if (it.kind == Kind::call) {
        --a.calls;
        noteCalls(a);
    }
    if (it.kind == Kind::value) {
        if (const auto p = a.pending.find(it.slot); p != a.pending.end() && p->second.seq == seq) a.pending.erase(p);
        a.pendingCount = a.pending.size();
    }
}

// Whether every write up to the place target is settled and every line of
// a take-over said.
bool settledUpTo(const Apart& a, uint64_t target) {
    return (a.queue.empty() || a.queue.begin()->first > target) && (a.inFlight == 0 || a.inFlight > target) &&
           a.toSay.empty() && !a.saying;
}

// ---- The journal's files ------------------------------------------------------

// Makes this process's journal in root: a new file, locked before anything
// is in it, filled with zeros (its blocks taken now: a store into the
// mapping never finds the disk full), mapped, every page written once, the
// head last. False with the reason when it cannot be made.
bool makeJournal(const std::string& root, Journal* j, int* error) {
    *error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint32_t tag = 0;
        if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != ssize_t(sizeof tag))
            tag = uint32_t(Clock::now().time_since_epoch().count()) ^ uint32_t(attempt);
        const std::string path = root + "/" + kJournalPrefix + std::to_string(currentPid()) + "-" + zx::cformat("%08x", tag);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *error = errno;
            return false;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &fl) != 0) {
            ::close(fd);  // another process takes it for a left one: it removes it
            continue;
        }
        const auto fail = [&] {
            *error = errno ? errno : EIO;
            ::unlink(path.c_str());
            ::close(fd);
            return false;
        };
        // Never destroyed: the writer may be making a journal while the
        // process exits.
        static const auto* zeros = new std::vector<char>(64 << 10, 0);
        for (size_t at = 0; at < kJournalBytes;) {
            const ssize_t n = ::pwrite(fd, zeros->data(), std::min(zeros->size(), kJournalBytes - at), off_t(at));
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return fail();
            }
            at += size_t(n);
        }
        void* m = ::mmap(nullptr, kJournalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return fail();
        auto* base = static_cast<unsigned char*>(m);
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        for (size_t at = 0; at < kJournalBytes; at += page) static_cast<volatile unsigned char*>(base)[at] = 0;
        JournalHead h{};
        std::memcpy(h.magic, kJournalMagic, sizeof h.magic);
        h.version = kJournalVersion;
        h.recordBytes = kRecordBytes;
        h.records = kJournalRecords;
        h.pid = int32_t(currentPid());
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        h.madeNs = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
        std::memcpy(base, &h, sizeof h);
        if (!zx::stillNamed(fd, path)) {  // taken for a left one before it was locked
            ::munmap(m, kJournalBytes);
            ::close(fd);
            continue;
        }
        j->root = root;
        j->path = path;
        j->fd = fd;
        j->base = base;
        j->free.clear();
        for (uint32_t r = kJournalRecords; r-- > 0;) j->free.push_back(r);
        return true;
    }
    *error = EEXIST;
    return false;
}

// A write that a left journal keeps.
struct LeftRecord {
    uint64_t seq = 0;
    Kind kind = Kind::value;
    uint8_t cut = 0;
    std::string keyPath, name;
    DWORD type = REG_NONE;
    uint32_t size = 0;
    std::string data;
};

struct LeftRead {
    int64_t madeNs = 0;
    int pid = 0;
    uint32_t calls = 0;
    std::vector<LeftRecord> records;  // in their order
    size_t damaged = 0;       // records that do not read back
    bool unreadable = false;  // not empty, and no journal head
};

// Reads a left journal whole (it is bounded first); every count in it is
// checked before it is used.
void readLeft(int fd, LeftRead* out) {
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        out->unreadable = true;
        return;
    }
    std::string buf(size_t(std::clamp<off_t>(sb.st_size, 0, off_t(kMostJournalBytes))), '\0');
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    buf.resize(got);
    JournalHead h{};
    if (buf.size() >= sizeof h) std::memcpy(&h, buf.data(), sizeof h);
    if (buf.size() < sizeof h || std::memcmp(h.magic, kJournalMagic, sizeof h.magic) != 0 ||
        h.version != kJournalVersion || h.recordBytes <= sizeof(RecordHead) || h.recordBytes > kMostRecordBytes ||
        size_t(h.records) > (kMostJournalBytes - sizeof h) / h.recordBytes) {
        // A journal being made has no head yet, nor anything else.
        out->unreadable = buf.find_first_not_of('\0') != std::string::npos;
        return;
    }
    out->madeNs = h.madeNs;
    out->pid = h.pid;
    out->calls = h.calls;
    const size_t room = h.recordBytes - sizeof(RecordHead);
    for (uint32_t r = 0; r < h.records; ++r) {
        const size_t at = sizeof h + size_t(r) * h.recordBytes;
        if (at + h.recordBytes > buf.size()) {
            ++out->damaged;  // the file is shorter than its head says
            break;
        }
        RecordHead rh;
        std::memcpy(&rh, buf.data() + at, sizeof rh);
        if (rh.seq == 0) continue;
        const char* bytes = buf.data() + at + sizeof rh;
        const bool cutData = rh.cut & kCutData;
        const size_t kept = size_t(rh.keyBytes) + rh.nameBytes + (cutData ? 0 : size_t(rh.dataBytes));
        if (rh.kind < uint8_t(Kind::value) || rh.kind > uint8_t(Kind::missing) || (rh.cut & ~(kCutData | kCutKey)) ||
            rh.nameBytes > 255 || kept > room || recordCheck(rh, rh.seq, bytes, kept) != rh.check) {
            ++out->damaged;
            continue;
        }
        LeftRecord lr;
        lr.seq = rh.seq;
        lr.kind = Kind(rh.kind);
        lr.cut = rh.cut;
        lr.keyPath.assign(bytes, rh.keyBytes);
        lr.name.assign(bytes + rh.keyBytes, rh.nameBytes);
        lr.type = rh.type;
        lr.size = rh.dataBytes;
        if (!cutData) lr.data.assign(bytes + rh.keyBytes + rh.nameBytes, rh.dataBytes);
        out->records.push_back(std::move(lr));
    }
    std::sort(out->records.begin(), out->records.end(),
              [](const LeftRecord& x, const LeftRecord& y) { return x.seq < y.seq; });
}

void apartLoop();

// Starts what the registry writer needs once: the log writer first, so
// that its end at the process's exit comes after the writer's and takes
// what that says.
void madeAtExit();
void startOnce() {
    static const bool once = (zx::logs::start(), std::atexit(madeAtExit) == 0);
    (void)once;
}
// Caller holds the lock.
void runWriter(Apart& a) {
    if (a.running) return;
    a.running = true;
    std::thread(apartLoop).detach();
}

void adoptLeftWrites(const std::string& root) {
    Apart& a = apart();
    std::lock_guard taking(a.files);
    std::vector<std::string> held;
    {
        std::lock_guard lk(a.lock);
        if (a.adoptedRoot == root) return;
        a.adoptedRoot = root;
        for (const auto& l : a.left) held.push_back(l->path);
    }
    struct Found {
        std::string path;
        int fd;
        LeftRead read;
    };
    std::vector<Found> found;
    if (DIR* d = ::opendir(root.c_str())) {
        const std::string own = kJournalPrefix + std::to_string(currentPid()) + "-";
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(kJournalPrefix, 0) != 0 || name.rfind(own, 0) == 0) continue;
            const std::string path = root + "/" + name;
            if (std::find(held.begin(), held.end(), path) != held.end()) continue;
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            // A journal whose process lives is locked; so is one another
            // process takes over now.
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (::fcntl(fd, F_SETLK, &fl) != 0 || !zx::stillNamed(fd, path)) {
                ::close(fd);
                continue;
            }
            Found f{path, fd, {}};
            readLeft(fd, &f.read);
            found.push_back(std::move(f));
        }
        ::closedir(d);
    }
    if (found.empty()) return;
    std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
        return std::tie(x.read.madeNs, x.path) < std::tie(y.read.madeNs, y.path);
    });
    const auto why = [](const Found& f) {
        return zx::cformat("process %d, which set it, was killed before the store took it", f.read.pid);
    };
    std::vector<std::shared_ptr<LeftJournal>> done;
    bool placed = false;
    {
        std::lock_guard lk(a.lock);
        size_t records = 0;
        for (const Found& f : found) records += f.read.records.size();
        uint64_t seq = a.low - records;
        a.low = seq;
        std::vector<std::string> lines;
        for (Found& f : found) {
            auto lj = std::make_shared<LeftJournal>();
            lj->path = f.path;
            lj->fd = f.fd;
            if (f.read.unreadable)
                lines.push_back("The registry writes that a killed process left in " + f.path +
                                " could not be read back: the file is damaged.");
            if (f.read.damaged)
                lines.push_back(zx::cformat("%zu registry write%s that process %d left in %s could not be read back: %s damaged.",
                                            f.read.damaged, f.read.damaged == 1 ? "" : "s", f.read.pid, f.path.c_str(),
                                            f.read.damaged == 1 ? "it is" : "they are"));
            if (f.read.calls)
                lines.push_back(zx::cformat("%u registry write%s of process %d %s not made: the process was killed before the store took %s.",
                                            f.read.calls, f.read.calls == 1 ? "" : "s", f.read.pid,
                                            f.read.calls == 1 ? "was" : "were", f.read.calls == 1 ? "it" : "them"));
            for (LeftRecord& r : f.read.records) {
                const uint64_t at = seq++;
                const std::string key = r.keyPath + (r.cut & kCutKey ? "..." : "");
                if (r.kind == Kind::key) {
                    if (r.cut) {
                        lines.push_back("Registry key " + key + " was not created: " + why(f) + ".");
                        continue;
                    }
                } else if (r.cut) {
                    lines.push_back("Registry value " + key + "\\" + r.name +
                                    zx::cformat(" = %u bytes was not written: ", unsigned(r.size)) + why(f) +
                                    ", and its journal kept only its size.");
                    continue;
                }
                Item it;
                it.kind = r.kind;
                it.root = root;
                it.keyPath = std::move(r.keyPath);
                it.name = std::move(r.name);
                it.type = r.type;
                if (r.kind != Kind::key) it.data = std::make_shared<const std::string>(std::move(r.data));
                it.slot = slotOf(root, it.keyPath, r.kind == Kind::key ? nullptr : &it.name);
                // A write this process handed over itself is newer; a
                // default finds its value or default waiting.
                const auto q = a.queued.find(it.slot);
                if (q != a.queued.end() && (q->second >= kOwn || r.kind == Kind::missing)) continue;
                it.origin = lj;
                ++lj->waiting;
                place(a, std::move(it), at);
                placed = true;
            }
            if (lj->waiting)
                a.left.push_back(lj);
            else
                done.push_back(lj);
        }
        a.toSay.insert(a.toSay.end(), lines.begin(), lines.end());
        if (placed || !a.toSay.empty()) runWriter(a);
    }
    for (const auto& l : done) {
        ::unlink(l->path.c_str());
        ::close(l->fd);
    }
    if (placed || !done.empty()) {
        startOnce();
        a.work.notify_one();
        store().ownWrites.fetch_add(1);  // what this process reads may change
    }
}

// Creates a key given by its whole path, on the registry writer's thread;
// null when it could not be (said there).
HKEY createWhole(const std::string& keyPath) {
    HKEY hive = nullptr, k = nullptr;
    std::string below;
    if (!splitHive(keyPath, &hive, &below)) {
        tlsKeyNotMade = keyPath;
        sayApart("Registry key " + keyPath + " was not created: it is in no hive.");
        return nullptr;
    }
    return createKey(hive, below, &k) == ERROR_SUCCESS ? k : nullptr;
}

// Writes a default, on the registry writer's thread.
void putBackDefault(const Item& it) {
    HKEY k = newHandle(0, it.keyPath);  // by its path: a missing key is nothing to heal
    setWhereMissing(k, it.name, it.type, it.data->data(), static_cast<DWORD>(it.data->size()));
    closeKey(k);
}

void make(Item& it) {
    switch (it.kind) {
    case Kind::call: it.call(); break;
    case Kind::key:
        if (HKEY k = createWhole(it.keyPath)) closeKey(k);
        break;
    case Kind::value: {
        HKEY k = createWhole(it.keyPath);
        setValue(k, it.name, it.type, it.data->data(), static_cast<DWORD>(it.data->size()));
        if (k) closeKey(k);
        break;
    }
    case Kind::missing: putBackDefault(it); break;
    }
}

// Makes this process's journal in root unless it is made (or could not
// be, which is said once); the journal of a root that is no longer current
// goes (its writes are dropped).
void makeJournalFor(const std::string& root) {
    Apart& a = apart();
    std::lock_guard files(a.files);
    Journal old;
    {
        std::lock_guard lk(a.lock);
        if (a.ending || a.journalFailed == root || (a.journal.base && a.journal.root == root)) return;
        old = std::move(a.journal);
        a.journal = Journal{};
    }
    if (old.base) ::munmap(old.base, kJournalBytes);
    if (old.fd >= 0) {
        ::unlink(old.path.c_str());
        ::close(old.fd);
    }
    Journal made;
    int error = 0;
    const bool ok = makeJournal(root, &made, &error);
    {
        std::lock_guard lk(a.lock);
        if (ok) {
            made.gen = ++a.journals;
            a.journal = std::move(made);
            noteCalls(a);
            for (auto& [seq, it] : a.queue)
                if (it.root == root) keepItem(a, it, seq);
            return;
        }
        a.journalFailed = root;
    }
    if (error != ENOENT)  // a root that is gone says nothing more
        sayApart(zx::cformat("The registry writer's journal could not be made in %s (%s): the registry values this "
                             "process sets are lost if it is killed before the store takes them.",
                             root.c_str(), std::strerror(error)));
}

// Removes the left journals none of whose writes needs them now.
void releaseLeft(Apart& a, std::unique_lock<std::mutex>& lk) {
    std::vector<std::shared_ptr<LeftJournal>> done;
    for (auto i = a.left.begin(); i != a.left.end();) {
        if ((*i)->waiting == 0) {
            done.push_back(*i);
            i = a.left.erase(i);
        } else {
            ++i;
        }
    }
    if (done.empty()) return;
    lk.unlock();
    for (const auto& l : done) {
        ::unlink(l->path.c_str());
        ::close(l->fd);
    }
    lk.lock();
}

// Before the writer makes a write: the lines of a take-over said, the
// journal of the current root made when a write of it waits outside one,
// the writes kept in it, left journals no longer needed removed.
void tidy(Apart& a, std::unique_lock<std::mutex>& lk, const std::string& root) {
    if (!a.toSay.empty()) {
        std::vector<std::string> lines;
        lines.swap(a.toSay);
        a.saying = true;
        lk.unlock();
        for (const auto& line : lines) sayApart(line);
        lk.lock();
        a.saying = false;
        a.done.notify_all();
    }
    bool wanted = false;
    for (const auto& [seq, it] : a.queue)
        if (it.root == root && it.kind != Kind::call && it.record < 0) {
            wanted = true;
            break;
        }
    if (wanted && !a.ending && a.journal.root != root && a.journalFailed != root) {
        lk.unlock();
        makeJournalFor(root);
        lk.lock();
    }
    if (a.journal.base && a.journal.root == root)
        for (auto& [seq, it] : a.queue)
            if (it.root == root) keepItem(a, it, seq);
    releaseLeft(a, lk);
}

void apartLoop() {
    tlsApartWriter = true;
    Apart& a = apart();
    std::unique_lock lk(a.lock);
    for (;;) {
        a.work.wait(lk, [&] { return !a.queue.empty() || !a.toSay.empty(); });
        const std::string front = a.queue.empty() ? std::string() : a.queue.begin()->second.root;
        lk.unlock();
        const std::string root = machineRoot();
        // What killed processes left is older than anything this process
        // makes in the root: it is taken over before.
        if (front == root) adoptLeftWrites(root);
        lk.lock();
        tidy(a, lk, root);
        if (a.queue.empty()) continue;
        auto node = a.queue.extract(a.queue.begin());
        const uint64_t seq = node.key();
        Item it = std::move(node.mapped());
        if (const auto q = a.queued.find(it.slot); !it.slot.empty() && q != a.queued.end() && q->second == seq)
            a.queued.erase(q);
        a.inFlight = seq;
        lk.unlock();
        // A write for a root that is no longer current (a test's that has
        // ended) is dropped.
        if (machineRoot() == it.root) {
            tlsApartRoot = &it.root;
            tlsKeyNotMade.clear();
            make(it);
            tlsApartRoot = nullptr;
        }
        it.call = nullptr;
        lk.lock();
        settle(a, it, seq);
        releaseLeft(a, lk);
        a.inFlight = 0;
        a.done.notify_all();
        if (it.kind == Kind::value) store().ownWrites.fetch_add(1);  // what this process reads may change
    }
}

// How long the process's end waits, once it has given up on what is left,
// for the writer to say it.
constexpr int kWritesApartSayBoundMs = 2000;

void madeAtExit() {
    Apart& a = apart();
    uint64_t left = 0;
    if (!writesApartMade(kWritesApartExitBoundMs)) {
        uint64_t target = 0;
        {
            std::lock_guard lk(a.lock);
            a.givenUp = true;
            target = a.seq;
        }
        a.stop.notify_all();
        // The writer goes through what is left without the store, saying
        // each write it does not make; what it does not reach is counted.
        std::unique_lock lk(a.lock);
        if (!a.done.wait_for(lk, std::chrono::milliseconds(kWritesApartSayBoundMs),
                             [&] { return settledUpTo(a, target); })) {
            for (const auto& [seq, it] : a.queue) left += seq <= target;
            left += a.inFlight && a.inFlight <= target;
        }
    }
    if (left)
        sayApart(zx::cformat("%llu registry write%s not written: the process ended before the store took %s.",
                             static_cast<unsigned long long>(left), left == 1 ? " was" : "s were",
                             left == 1 ? "it" : "them"));
    // Every write is made or said: the journal goes. One that still holds
    // a write (one not said, or handed over meanwhile) stays for the next
    // start.
    std::string path;
    {
        std::lock_guard lk(a.lock);
        a.ending = true;
        if (a.journal.base && a.queue.empty() && !a.inFlight) path = a.journal.path;
    }
    if (!path.empty()) ::unlink(path.c_str());
}

bool anyPending() { return apart().pendingCount.load() != 0; }

bool pendingValue(const std::string& keyPath, std::string_view name, DWORD* type, std::string* data) {
    const std::string n(name);
    const std::string slot = slotOf(machineRoot(), keyPath, &n);
    Apart& a = apart();
    std::lock_guard lk(a.lock);
    const auto it = a.pending.find(slot);
    if (it == a.pending.end()) return false;
    *type = it->second.type;
    *data = *it->second.data;
    return true;
}

// Hands a value, default or key to the registry writer, kept in the
// journal; past the bound it is refused and said.
LONG handEntry(Kind kind, const std::string& keyPath, std::string_view name, DWORD type, const void* data,
               DWORD size) {
    startOnce();
    Item it;
    it.kind = kind;
    it.root = machineRoot();
    it.keyPath = keyPath;
    it.type = type;
    if (kind != Kind::key) {
        it.name = std::string(name);
        it.data = std::make_shared<const std::string>(static_cast<const char*>(data), size);
    }
    it.slot = slotOf(it.root, keyPath, kind == Kind::key ? nullptr : &it.name);
    Apart& a = apart();
    std::string refused;
    {
        std::lock_guard lk(a.lock);
        const auto q = a.queued.find(it.slot);
        const Item* old = q == a.queued.end() ? nullptr : &a.queue.at(q->second);
        // A default finds its value, or its default, waiting already.
        if (old && kind == Kind::missing) return ERROR_SUCCESS;
        const char* held = a.lockRefused ? " (another process holds its write lock)" : "";
        if (!old && a.queue.size() >= kWritesApartBound)
            refused = zx::cformat("%zu writes wait for the store already%s", a.queue.size(), held);
        else if (a.bytes - (old ? old->bytes() : 0) + it.bytes() > kWritesApartBytes)
            refused = zx::cformat("the writes that wait for the store would hold more than %zu bytes%s",
                                  kWritesApartBytes, held);
        if (refused.empty()) {
            runWriter(a);
            place(a, std::move(it), ++a.seq);
        }
    }
    if (!refused.empty()) {
        sayApart(kind == Kind::key
                     ? "Registry key " + keyPath + " was not created: " + refused + "."
                     : "Registry value " + keyPath + "\\" + std::string(name) + " = " + valueText(type, data, size) +
                           " was not written: " + refused + ".");
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    a.work.notify_one();
    store().ownWrites.fetch_add(1);
    return ERROR_SUCCESS;
}

LONG handValue(const std::string& keyPath, std::string_view name, DWORD type, const void* data, DWORD size) {
    return handEntry(tlsWhereMissing ? Kind::missing : Kind::value, keyPath, name, type, data, size);
}

LONG handKey(const std::string& keyPath) { return handEntry(Kind::key, keyPath, {}, REG_NONE, nullptr, 0); }

}  // namespace

ApartWrites::ApartWrites(Made made) : outer_(tlsApartScope), outerWhereMissing_(tlsWhereMissing) {
    tlsApartScope = true;
    tlsWhereMissing = made == Made::whereMissing;
}
ApartWrites::~ApartWrites() {
    tlsApartScope = outer_;
    tlsWhereMissing = outerWhereMissing_;
}

bool writeApart(std::function<void()> write) {
    startOnce();
    Apart& a = apart();
    const std::string root = machineRoot();
    size_t waiting = 0;
    {
        std::lock_guard lk(a.lock);
        waiting = a.queue.size();
        if (waiting < kWritesApartBound) {
            Item it;
            it.kind = Kind::call;
            it.root = root;
            it.call = std::move(write);
            ++a.calls;
            noteCalls(a);
            runWriter(a);
            a.queue.emplace(++a.seq, std::move(it));
            waiting = 0;
        }
    }
    if (waiting) {
        sayApart(zx::cformat("A registry write was not made: %zu writes wait for the store already%s.", waiting,
                             apartLockRefused() ? " (another process holds its write lock)" : ""));
        return false;
    }
    a.work.notify_one();
    return true;
}

void prepareWritesApart() {
    startOnce();
    makeJournalFor(machineRoot());
}

bool writesApartMade(int timeoutMs) {
    Apart& a = apart();
    std::unique_lock lk(a.lock);
    const uint64_t target = a.seq;
    return a.done.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)),
                           [&] { return settledUpTo(a, target); });
}

size_t writesApartPending() {
    Apart& a = apart();
    std::lock_guard lk(a.lock);
    return a.queue.size() + (a.inFlight ? 1 : 0);
}

void setWritesApartLog(std::function<void(const std::string& line)> say) {
    Apart& a = apart();
    std::lock_guard lk(a.lock);
    a.say = std::move(say);
}

LONG getDword(HKEY key, std::string_view name, DWORD* value) {
    uint8_t b[4] = {};
    DWORD size = 4;
    DWORD type = REG_NONE;
    if (LONG r = queryValue(key, name, &type, b, &size)) return r == ERROR_MORE_DATA ? ERROR_UNSUPPORTED_TYPE : r;
    // Only a stored DWORD reads as one; the bytes of a text are no number.
    if (type != REG_DWORD || size != 4) return ERROR_UNSUPPORTED_TYPE;
    if (value) *value = DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
    return ERROR_SUCCESS;
}

}  // namespace zx::reg
