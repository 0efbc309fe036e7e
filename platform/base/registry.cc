#include "platform/base/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <mutex>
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
bool handingOver() { return tlsApartScope && !tlsApartWriter; }

// How long the registry writer's attempt waits for the write lock before it
// lets go of the writer connection (another thread's write may take it) and
// tries again.
constexpr int kApartSliceMs = 1000;

// Whether the process's end has given up on the registry writer's writes
// (its bound passed): it makes nothing more, and says what it leaves.
bool apartGivenUp();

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
        const std::string path = machineRoot() + "/registry.db";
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
void handValue(const std::string& keyPath, std::string_view name, DWORD type, const void* data, DWORD size);
void handKey(const std::string& keyPath);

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
        handKey(path);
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
        handValue(path, name, type, data, size);
        return ERROR_SUCCESS;
    }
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

// The registry writer's queue. Made once and never destroyed: the writer
// may still run while the process exits.
struct Handed {
    std::string root;  // the machine root current when it was handed over
    std::function<void()> write;
    std::function<void()> settle;  // once it is made, said or dropped
};
// A value handed over under an ApartWrites, as this process reads it.
struct Pending {
    std::string root;
    DWORD type;
    std::string data;
    uint64_t seq;
};
struct Apart {
    std::mutex lock;
    std::condition_variable work, done;
    std::condition_variable stop;  // the pause between attempts waits on it
    std::deque<Handed> queue;
    uint64_t handed = 0, made = 0;
    bool running = false;
    // The process's end gave up on what is left: it is said, not made.
    std::atomic<bool> givenUp{false};
    // The writer's last attempt was refused for the store's lock.
    std::atomic<bool> lockRefused{false};
    // Where what is not made is said (the debug output when empty).
    std::function<void(const std::string&)> say;
    // The values handed over and not yet settled, by their key's and name's
    // folded paths; their number, read without the lock.
    std::unordered_map<std::string, Pending> pending;
    std::atomic<size_t> pendingCount{0};
    uint64_t pendingSeq = 0;
};

Apart& apart() {
    static Apart* a = [] {
        auto* made = new Apart;
        // A forked child makes none of its parent's writes.
        ::pthread_atfork([] { apart().lock.lock(); }, [] { apart().lock.unlock(); },
                         [] {
                             Apart& c = apart();
                             new (&c.work) std::condition_variable;
                             new (&c.done) std::condition_variable;
                             new (&c.stop) std::condition_variable;
                             c.queue.clear();
                             c.pending.clear();
                             c.pendingCount = 0;
                             c.made = c.handed;
                             c.running = false;
                             c.givenUp = false;
                             c.lockRefused = false;
                             c.lock.unlock();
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

void apartLoop() {
    tlsApartWriter = true;
    Apart& a = apart();
    std::unique_lock lk(a.lock);
    for (;;) {
        a.work.wait(lk, [&] { return !a.queue.empty(); });
        Handed h = std::move(a.queue.front());
        a.queue.pop_front();
        lk.unlock();
        // A write for a root that is no longer current (a test's that has
        // ended) is dropped.
        if (machineRoot() == h.root) {
            tlsApartRoot = &h.root;
            tlsKeyNotMade.clear();
            h.write();
            tlsApartRoot = nullptr;
        }
        if (h.settle) h.settle();
        h = Handed{};
        lk.lock();
        ++a.made;
        a.done.notify_all();
    }
}

// How long the process's end waits, once it has given up on what is left,
// for the writer to say it.
constexpr int kWritesApartSayBoundMs = 2000;

void madeAtExit() {
    if (writesApartMade(kWritesApartExitBoundMs)) return;
    Apart& a = apart();
    uint64_t target = 0, left = 0;
    {
        std::lock_guard lk(a.lock);
        a.givenUp = true;
        target = a.handed;
    }
    a.stop.notify_all();
    // The writer goes through what is left without the store, saying each
    // write it does not make; what it does not reach is counted.
    {
        std::unique_lock lk(a.lock);
        if (!a.done.wait_for(lk, std::chrono::milliseconds(kWritesApartSayBoundMs),
                             [&] { return a.made >= target; }))
            left = target - a.made;
    }
    if (left)
        sayApart(zx::cformat("%llu registry write%s not written: the process ended before the store took %s.",
                             static_cast<unsigned long long>(left), left == 1 ? " was" : "s were",
                             left == 1 ? "it" : "them"));
}

// Queues a write for the registry writer; before(a) runs under the queue's
// lock first.
template <class Before>
void handOver(Handed h, Before before) {
    // The log writer is started first, so that its end at the process's
    // exit comes after this one and takes what this one says.
    static const bool once = (zx::logs::start(), std::atexit(madeAtExit) == 0);
    (void)once;
    Apart& a = apart();
    {
        std::lock_guard lk(a.lock);
        before(a);
        ++a.handed;
        a.queue.push_back(std::move(h));
        if (!a.running) {
            a.running = true;
            std::thread(apartLoop).detach();
        }
    }
    a.work.notify_one();
}

std::string pendingSlot(const std::string& keyPath, std::string_view name) {
    std::string slot;
    for (const auto& part : splitPath(keyPath)) slot += foldCase(part) + '\\';
    slot += '\0';
    slot += foldCase(name);
    return slot;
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

bool anyPending() { return apart().pendingCount.load() != 0; }

bool pendingValue(const std::string& keyPath, std::string_view name, DWORD* type, std::string* data) {
    const std::string slot = pendingSlot(keyPath, name);
    const std::string root = machineRoot();
    Apart& a = apart();
    std::lock_guard lk(a.lock);
    const auto it = a.pending.find(slot);
    if (it == a.pending.end() || it->second.root != root) return false;
    *type = it->second.type;
    *data = it->second.data;
    return true;
}

void handValue(const std::string& keyPath, std::string_view name, DWORD type, const void* data, DWORD size) {
    const std::string slot = pendingSlot(keyPath, name);
    std::string bytes(static_cast<const char*>(data), size);
    const std::string root = machineRoot();
    auto seq = std::make_shared<uint64_t>(0);
    Handed h{root,
             [keyPath, name = std::string(name), type, bytes] {
                 HKEY k = createWhole(keyPath);
                 setValue(k, name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
                 if (k) closeKey(k);
             },
             [slot, seq] {
                 Apart& a = apart();
                 {
                     std::lock_guard lk(a.lock);
                     const auto it = a.pending.find(slot);
                     if (it != a.pending.end() && it->second.seq == *seq) a.pending.erase(it);
                     a.pendingCount = a.pending.size();
                 }
                 store().ownWrites.fetch_add(1);  // what this process reads may change
             }};
    handOver(std::move(h), [&](Apart& a) {
        *seq = ++a.pendingSeq;
        a.pending[slot] = Pending{root, type, std::move(bytes), *seq};
        a.pendingCount = a.pending.size();
    });
    store().ownWrites.fetch_add(1);
}

void handKey(const std::string& keyPath) {
    handOver(Handed{machineRoot(),
                    [keyPath] {
                        if (HKEY k = createWhole(keyPath)) closeKey(k);
                    },
                    {}},
             [](Apart&) {});
}

}  // namespace

ApartWrites::ApartWrites() : outer_(tlsApartScope) { tlsApartScope = true; }
ApartWrites::~ApartWrites() { tlsApartScope = outer_; }

void writeApart(std::function<void()> write) {
    handOver(Handed{machineRoot(), std::move(write), {}}, [](Apart&) {});
}

bool writesApartMade(int timeoutMs) {
    Apart& a = apart();
    std::unique_lock lk(a.lock);
    const uint64_t target = a.handed;
    return a.done.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] { return a.made >= target; });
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
