#include "platform/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"

namespace zx {
namespace {

// ---------------------------------------------------------------- modes

constexpr DWORD kAccessMask = 0x3;
constexpr DWORD kShareMask = 0x70;
constexpr DWORD kKnownFlags = kAccessMask | kShareMask | STGM_CREATE;

bool validMode(DWORD mode) {
    if (mode & ~kKnownFlags) return false;
    if ((mode & kAccessMask) == kAccessMask) return false;
    const DWORD share = mode & kShareMask;
    return share == 0 || share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_WRITE ||
           share == STGM_SHARE_DENY_READ || share == STGM_SHARE_DENY_NONE;
}
bool canWrite(DWORD mode) {
    const DWORD a = mode & kAccessMask;
    return a == STGM_WRITE || a == STGM_READWRITE;
}
bool canRead(DWORD mode) { return (mode & kAccessMask) != STGM_WRITE; }
bool deniesRead(DWORD mode) {
    const DWORD s = mode & kShareMask;
    return s == STGM_SHARE_EXCLUSIVE || s == STGM_SHARE_DENY_READ;
}
bool deniesWrite(DWORD mode) {
    const DWORD s = mode & kShareMask;
    return s == STGM_SHARE_EXCLUSIVE || s == STGM_SHARE_DENY_WRITE;
}

bool validName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '!' || c == '\0') return false;
    const std::u16string w = toUtf16(name);
    if (w.empty() || w.size() > kMaxElementName) return false;
    return toUtf8(w) == name;  // well-formed UTF-8 only
}

// ---------------------------------------------------------------- errors

// The system's reason for the last failure of this thread's storage calls:
// the result it gave, and the errno behind it.
thread_local HRESULT t_lastFailure = S_OK;
thread_local int t_lastErrno = 0;

HRESULT fromErrnoCode(int err, bool writing) {
    switch (err) {
    case ENOENT: return STG_E_FILENOTFOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return STG_E_ACCESSDENIED;
    case EMFILE:
    case ENFILE: return STG_E_TOOMANYOPENFILES;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return STG_E_MEDIUMFULL;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    default: return writing ? STG_E_WRITEFAULT : STG_E_READFAULT;
    }
}

HRESULT fromErrno(int err, bool writing) {
    const HRESULT hr = fromErrnoCode(err, writing);
    t_lastFailure = hr;
    t_lastErrno = err;
    return hr;
}

struct PathParts {
    std::string dir, base;
};
PathParts splitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The file's own path, so that every way of naming it (a link to it, a
// linked folder) shares one lock file and a rewrite replaces the file
// itself, not a link to it.
std::string canonicalPath(const std::string& path) {
    auto real = [](const std::string& p, std::string& out) {
        char* r = ::realpath(p.c_str(), nullptr);
        if (!r) return false;
        out = r;
        ::free(r);
        return true;
    };
    std::string out;
    if (real(path, out)) return out;
    const PathParts pp = splitPath(path);
    if (real(pp.dir, out)) return (out == "/" ? out : out + "/") + pp.base;
    return path;
}

// A missing file in an existing folder, or a missing folder.
HRESULT missing(const std::string& path) {
    struct stat st;
    const std::string dir = splitPath(path).dir;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return STG_E_PATHNOTFOUND;
    return STG_E_FILENOTFOUND;
}

// ---------------------------------------------------------------- share locks

// Byte 0 of the lock file guards the check-and-claim of the others; bytes
// 1-4 are held shared by every open that reads, writes, denies reading or
// denies writing. Open-file-description locks conflict between two opens of
// one process just as between processes, and vanish with a dead process.
constexpr off_t kGuard = 0, kHasRead = 1, kHasWrite = 2, kDenyRead = 3, kDenyWrite = 4;
constexpr auto kGuardWait = std::chrono::seconds(5);

bool setLock(int fd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool heldByOther(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

bool takeGuard(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kGuardWait;
    auto pause = std::chrono::microseconds(50);
    while (!setLock(fd, F_WRLCK, kGuard, 1)) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    return true;
}

class ShareLock {
public:
    ShareLock() = default;
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;
    ~ShareLock() { release(); }

    HRESULT acquire(const std::string& path, DWORD mode) {
        const PathParts pp = splitPath(path);
        lockPath_ = pp.dir + "/." + pp.base + ".zxlock";
        for (int attempt = 0;; ++attempt) {
            fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd_ < 0) {
                const int err = errno;
                if (err == ENOENT || err == ENOTDIR) return STG_E_PATHNOTFOUND;
                // A folder we cannot write in: nobody of us can replace the
                // file there, so readers go without a lock.
                if ((err == EACCES || err == EROFS || err == EPERM) && !canWrite(mode)) return S_OK;
                return fromErrno(err, true);
            }
            if (!takeGuard(fd_)) {
                closeFd();
                return STG_E_LOCKVIOLATION;
            }
            if (stillNamed(fd_, lockPath_)) break;
            closeFd();  // the last user removed it meanwhile: take the new one
            if (attempt > 100) return STG_E_LOCKVIOLATION;
        }
        HRESULT hr = S_OK;
        if ((canRead(mode) && heldByOther(fd_, kDenyRead)) ||
            (canWrite(mode) && heldByOther(fd_, kDenyWrite)) ||
            (deniesRead(mode) && heldByOther(fd_, kHasRead)) ||
            (deniesWrite(mode) && heldByOther(fd_, kHasWrite)))
            hr = STG_E_SHAREVIOLATION;
        if (hr == S_OK) {
            bool ok = true;
            if (canRead(mode)) ok = ok && setLock(fd_, F_RDLCK, kHasRead, 1);
            if (canWrite(mode)) ok = ok && setLock(fd_, F_RDLCK, kHasWrite, 1);
            if (deniesRead(mode)) ok = ok && setLock(fd_, F_RDLCK, kDenyRead, 1);
            if (deniesWrite(mode)) ok = ok && setLock(fd_, F_RDLCK, kDenyWrite, 1);
            if (!ok) hr = STG_E_LOCKVIOLATION;
        }
        if (hr != S_OK) {
            releaseLocked();
            return hr;
        }
        setLock(fd_, F_UNLCK, kGuard, 1);
        return S_OK;
    }

    void release() {
        if (fd_ < 0) return;
        if (!takeGuard(fd_)) {
            closeFd();
            return;
        }
        releaseLocked();
    }

private:
    // Called holding the guard: drops our claims and removes the lock file
    // when nobody else holds any.
    void releaseLocked() {
        setLock(fd_, F_UNLCK, kHasRead, 4);
        if (setLock(fd_, F_WRLCK, kHasRead, 4) && stillNamed(fd_, lockPath_))
            ::unlink(lockPath_.c_str());
        closeFd();
    }
    void closeFd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::string lockPath_;
};

// ---------------------------------------------------------------- the tree

struct Node {
    std::string name;
    bool isStorage = false;
    StgClassId clsid{};
    std::vector<uint8_t> data;
    std::vector<std::shared_ptr<Node>> children;
    bool open = false;     // an object has it open
    bool removed = false;  // replaced: objects on it are reverted
};

struct Tree {
    std::mutex mu;
    std::shared_ptr<Node> root;
    std::string path;  // empty for a memory stream
    std::string into;  // where the tree is written, when not to path (StgOpenStorageInto)
    DWORD mode = 0;    // the root's mode
    bool dirty = false;
    bool closed = false;
    ShareLock lock;
};

void markRemoved(Node& n) {
    n.removed = true;
    for (auto& c : n.children) markRemoved(*c);
}

std::shared_ptr<Node>* findChild(Node& parent, std::string_view name) {
    for (auto& c : parent.children)
        if (equalsNoCase(c->name, name)) return &c;
    return nullptr;
}

// The format library's complaints about damaged files (in its domains or
// in none) go to the debug output, not to the process's stderr; the caller
// gets the result code.
void gsfLog(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    debugOutput(std::string("storage: ") + (domain ? domain : "") + ": " + (message ? message : ""));
}

// One thread at a time encodes or decodes a file with the format library:
// it keeps tables of its own across its objects, which several threads
// writing files at once (the server's calls, each on a thread of its own)
// would share. Only memory is worked on under it, never the disk.
std::mutex& gsfLock() {
    static std::mutex lock;
    return lock;
}

void gsfInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        gsf_init();
        // Messages without a domain (null) come from the library too.
        for (const char* domain : {static_cast<const char*>(nullptr), "libgsf", "libgsf:msole"})
            g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                                  G_LOG_FLAG_RECURSION),
                              gsfLog, nullptr);
    });
}

// ---------------------------------------------------------------- reading a file

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr int kMaxDepth = 64;

struct Loader {
    uint64_t fileSize = 0;
    uint64_t loaded = 0;  // stream bytes so far: never more than the file holds

    HRESULT children(GsfInfile* in, Node& parent, int depth) {
        if (depth > kMaxDepth) return STG_E_DOCFILECORRUPT;
        const int n = gsf_infile_num_children(in);
        if (n < 0) return STG_E_DOCFILECORRUPT;
        if (static_cast<uint64_t>(n) > fileSize / 128) return STG_E_DOCFILECORRUPT;
        for (int i = 0; i < n; ++i) {
            const char* name = gsf_infile_name_by_index(in, i);
            GsfInput* child = gsf_infile_child_by_index(in, i);
            if (!name || !child) {
                if (child) g_object_unref(child);
                return STG_E_DOCFILECORRUPT;
            }
            auto node = std::make_shared<Node>();
            node->name = name;
            HRESULT hr = element(child, *node, depth);
            g_object_unref(child);
            if (FAILED(hr)) return hr;
            parent.children.push_back(std::move(node));
        }
        return S_OK;
    }

    HRESULT element(GsfInput* in, Node& node, int depth) {
        const int sub = GSF_IS_INFILE(in) ? gsf_infile_num_children(GSF_INFILE(in)) : -1;
        if (sub >= 0) {
            node.isStorage = true;
            if (GSF_IS_INFILE_MSOLE(in)) gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(in), node.clsid.data());
            return children(GSF_INFILE(in), node, depth + 1);
        }
        const gsf_off_t size = gsf_input_size(in);
        if (size < 0 || static_cast<uint64_t>(size) > fileSize - loaded) return STG_E_DOCFILECORRUPT;
        loaded += static_cast<uint64_t>(size);
        node.data.resize(static_cast<size_t>(size));
        size_t done = 0;
        while (done < node.data.size()) {
            const size_t chunk = std::min<size_t>(node.data.size() - done, 1 << 16);
            if (!gsf_input_read(in, chunk, node.data.data() + done)) return STG_E_DOCFILECORRUPT;
            done += chunk;
        }
        return S_OK;
    }
};

// The file's first bytes, up to the signature's length, against the
// signature: a file of another kind is refused before it is read whole (a
// large one would hold the opener for as long as reading it takes).
HRESULT checkSignature(int fd) {
    uint8_t head[sizeof kSignature];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fromErrno(errno, false);
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == 0 || std::memcmp(head, kSignature, got) != 0) return STG_E_FILEALREADYEXISTS;  // not a compound file
    return S_OK;
}

HRESULT readWhole(int fd, std::vector<uint8_t>& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fromErrno(errno, false);
    if (!S_ISREG(st.st_mode)) return STG_E_ACCESSDENIED;
    if (HRESULT hr = checkSignature(fd); FAILED(hr)) return hr;
    try {
        out.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t r = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fromErrno(errno, false);
        if (r == 0) break;  // shrank meanwhile
        done += static_cast<size_t>(r);
    }
    out.resize(done);
    return S_OK;
}

HRESULT parseFile(const std::vector<uint8_t>& bytes, Node& root) {
    const size_t head = std::min<size_t>(bytes.size(), sizeof kSignature);
    if (head == 0 || std::memcmp(bytes.data(), kSignature, head) != 0)
        return STG_E_FILEALREADYEXISTS;  // not a compound file
    if (bytes.size() < 512) return STG_E_INVALIDHEADER;
    const unsigned byteOrder = bytes[0x1C] | (bytes[0x1D] << 8);
    const unsigned sectorShift = bytes[0x1E] | (bytes[0x1F] << 8);
    if (byteOrder != 0xFFFE || (sectorShift != 9 && sectorShift != 12)) return STG_E_INVALIDHEADER;

    std::lock_guard formatLibrary(gsfLock());
    gsfInitOnce();
    GsfInput* input = gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE);
    if (!input) return STG_E_INSUFFICIENTMEMORY;
    GError* err = nullptr;
    GsfInfile* ole = gsf_infile_msole_new(input, &err);
    g_object_unref(input);
    if (err) g_error_free(err);
    if (!ole) return STG_E_INVALIDHEADER;
    root.isStorage = true;
    gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(ole), root.clsid.data());
    Loader loader;
    loader.fileSize = bytes.size();
    HRESULT hr;
    try {
        hr = loader.children(ole, root, 0);
    } catch (const std::bad_alloc&) {
        hr = STG_E_INSUFFICIENTMEMORY;
    }
    g_object_unref(ole);
    return hr;
}

// ---------------------------------------------------------------- writing a file

bool writeChildren(GsfOutfile* out, const Node& node) {
    for (const auto& c : node.children) {
        GsfOutput* o = gsf_outfile_new_child(out, c->name.c_str(), c->isStorage ? TRUE : FALSE);
        if (!o) return false;
        bool ok = true;
        if (c->isStorage) {
            gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(o), c->clsid.data());
            ok = writeChildren(GSF_OUTFILE(o), *c);
        } else if (!c->data.empty()) {
            ok = gsf_output_write(o, c->data.size(), c->data.data());
        }
        ok = gsf_output_close(o) && ok;
        g_object_unref(o);
        if (!ok) return false;
    }
    return true;
}

HRESULT serialise(const Node& root, std::vector<uint8_t>& out) {
    std::lock_guard formatLibrary(gsfLock());
    gsfInitOnce();
    GsfOutput* mem = gsf_output_memory_new();
    GsfOutfile* ole = gsf_outfile_msole_new(mem);
    bool ok = ole != nullptr;
    if (ok) {
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), root.clsid.data());
        ok = writeChildren(ole, root);
        ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;
        g_object_unref(ole);
    }
    if (!gsf_output_is_closed(mem)) ok = gsf_output_close(mem) && ok;  // the outfile closes its sink
    if (ok) {
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem));
        const gsf_off_t size = gsf_output_size(mem);
        try {
            out.assign(bytes, bytes + size);
        } catch (const std::bad_alloc&) {
            g_object_unref(mem);
            return STG_E_INSUFFICIENTMEMORY;
        }
    }
    g_object_unref(mem);
    return ok ? S_OK : STG_E_WRITEFAULT;
}

HRESULT writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 1 << 20));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fromErrno(errno, true);
        if (w == 0) return STG_E_WRITEFAULT;
        done += static_cast<size_t>(w);
    }
    return S_OK;
}

std::atomic<unsigned> tempCounter{0};

// ---------------------------------------------------------------- files a process leaves

// When a process started, in clock ticks since the machine started (the
// 22nd field of /proc/<pid>/stat), and whether it has ended and waits only
// to be reaped; nothing when it cannot be read (no such process).
struct ProcessStart {
    uint64_t ticks = 0;
    bool ended = false;
};
std::optional<ProcessStart> processStart(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The name in parentheses may hold anything: the fields follow the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ') return std::nullopt;
    p += 2;
    ProcessStart start;
    start.ended = *p == 'Z' || *p == 'X';
    for (int field = 3; field < 22; ++field) {  // the state is the 3rd
        p = std::strchr(p, ' ');
        if (!p) return std::nullopt;
        ++p;
    }
    if (*p < '0' || *p > '9') return std::nullopt;
    for (; *p >= '0' && *p <= '9'; ++p) start.ticks = start.ticks * 10 + static_cast<uint64_t>(*p - '0');
    return start;
}

// The machine's mark: the first 8 digits of its id (of its boot, where it
// has none), so that a process of another machine writing in a shared
// folder is never judged by this machine's processes.
const std::string& machineMark() {
    static const std::string mark = [] {
        for (const char* file : {"/etc/machine-id", "/proc/sys/kernel/random/boot_id"}) {
            char buf[128] = {};
            const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            std::string digits;
            for (ssize_t i = 0; i < n && digits.size() < 8; ++i)
                if ((buf[i] >= '0' && buf[i] <= '9') || (buf[i] >= 'a' && buf[i] <= 'f')) digits += buf[i];
            if (digits.size() == 8) return digits;
        }
        return std::string("00000000");
    }();
    return mark;
}

// What names this process's files beside others: "<pid>-<start>-<machine>-",
// its start telling it from an ended process that had the same number (a
// process forked from this one has a tag of its own).
std::string ownTag() {
    static std::mutex lock;
    static pid_t pid = 0;
    static std::string tag;
    std::lock_guard guard(lock);
    if (pid != ::getpid()) {
        pid = ::getpid();
        const std::optional<ProcessStart> start = processStart(pid);
        tag = std::to_string(pid) + "-" + std::to_string(start ? start->ticks : 0) + "-" + machineMark() + "-";
    }
    return tag;
}

// A file a process of this system made beside a file of the folder:
// ".<of>.<pid>-<start>-<machine>-<kind><n>.zxtmp" (the storage's own
// temporary files have no kind; those of an older make have neither start
// nor machine: ".<of>.<pid>-<kind><n>.zxtmp").
struct LeftName {
    std::string of;  // the file it was made beside
    pid_t pid = 0;
    std::optional<uint64_t> start;  // with the machine
    std::string machine;
    std::string kind;
};
bool allDigits(std::string_view s, size_t most) {
    if (s.empty() || s.size() > most) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
uint64_t number(std::string_view s) {
    uint64_t n = 0;
    for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
    return n;
}
std::optional<LeftName> leftName(std::string_view name) {
    constexpr std::string_view kEnd = ".zxtmp";
    if (name.size() < 2 + kEnd.size() || name[0] != '.' || name.substr(name.size() - kEnd.size()) != kEnd)
        return std::nullopt;
    const std::string_view body = name.substr(1, name.size() - 1 - kEnd.size());
    const size_t dot = body.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    LeftName left;
    left.of = std::string(body.substr(0, dot));
    std::string_view tag = body.substr(dot + 1);
    const size_t dash = tag.find('-');
    if (dash == std::string_view::npos || !allDigits(tag.substr(0, dash), 9)) return std::nullopt;
    left.pid = static_cast<pid_t>(number(tag.substr(0, dash)));
    tag = tag.substr(dash + 1);
    if (const size_t second = tag.find('-'); second != std::string_view::npos) {
        const size_t third = tag.find('-', second + 1);
        if (third != second + 9 || !allDigits(tag.substr(0, second), 19)) return std::nullopt;
        left.start = number(tag.substr(0, second));
        left.machine = std::string(tag.substr(second + 1, 8));
        for (char c : left.machine)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        tag = tag.substr(third + 1);
    }
    size_t letters = 0;
    while (letters < tag.size() && tag[letters] >= 'a' && tag[letters] <= 'z') ++letters;
    if (left.pid <= 0 || !allDigits(tag.substr(letters), 10)) return std::nullopt;
    left.kind = std::string(tag.substr(0, letters));
    return left;
}

// Whether the process that made the file has ended: a process of this
// machine, and no process has its number, or the one that has it started
// at another moment (the number was given again), or it has ended and
// waits to be reaped. One whose start cannot be told (a file of an older
// make, no process table to read) is taken as running once its number
// runs; one of another machine always.
bool makerEnded(const LeftName& left) {
    if (left.start && left.machine != machineMark()) return false;
    if (::kill(left.pid, 0) != 0 && errno == ESRCH) return true;
    const std::optional<ProcessStart> now = processStart(left.pid);
    if (!now) return false;
    if (now->ended) return true;
    return left.start && *left.start != 0 && now->ticks != 0 && *left.start != now->ticks;
}

// A lock file (".NAME.zxlock") that no open holds: removed as its last
// user removes it (ShareLock), so that an open coming meanwhile takes a
// new one.
void removeUnheldLock(int dirFd, const char* name) {
    const int fd = ::openat(dirFd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && setLock(fd, F_WRLCK, kGuard, 1)) {
        if (setLock(fd, F_WRLCK, kHasRead, 4)) {
            struct stat named;
            if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
                named.st_ino == st.st_ino)
                ::unlinkat(dirFd, name, 0);
        }
    }
    ::close(fd);
}

// What ended processes left in the folder beside its files (see
// StgClearLeftFiles).
void clearLeftFiles(const std::string& folder) {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return;
    const int dirFd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        constexpr std::string_view kLock = ".zxlock";
        if (name.size() > kLock.size() + 1 && name[0] == '.' && name.substr(name.size() - kLock.size()) == kLock) {
            removeUnheldLock(dirFd, e->d_name);
            continue;
        }
        const std::optional<LeftName> left = leftName(name);
        if (!left || !makerEnded(*left)) continue;
        struct stat st;
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // What a file held while its change could still be taken back: the
        // only whole copy when the process ended between its moves, put
        // back where the file is missing (never over one made meanwhile).
        if (left->kind == "kept") {
            struct stat of;
            const bool missing = ::fstatat(dirFd, left->of.c_str(), &of, AT_SYMLINK_NOFOLLOW) != 0;
            if (missing && errno != ENOENT) continue;  // cannot be told: left for a later look
            if (missing) {
                if (::renameat2(dirFd, e->d_name, dirFd, left->of.c_str(), RENAME_NOREPLACE) == 0) {
                    debugOutput(cformat("%s/%s was put back from what an ended process kept of it (%s).\n",
                                        folder.c_str(), left->of.c_str(), e->d_name));
                    continue;
                }
                if (errno == EINVAL || errno == ENOSYS) {  // a disk without that rename
                    if (::linkat(dirFd, e->d_name, dirFd, left->of.c_str(), 0) != 0) continue;
                    debugOutput(cformat("%s/%s was put back from what an ended process kept of it (%s).\n",
                                        folder.c_str(), left->of.c_str(), e->d_name));
                } else if (errno != EEXIST) {
                    continue;  // left for a later look
                }
            }
        }
        if (::unlinkat(dirFd, e->d_name, 0) != 0 && errno != ENOENT) {
            // Said once a process (another user's file, a folder it may not
            // change), not at every write in the folder.
            static std::mutex saidLock;
            static std::set<std::string> said;
            const std::string file = folder + "/" + e->d_name;
            const int err = errno;
            std::lock_guard guard(saidLock);
            if (said.size() < 256 && said.insert(file).second)
                debugOutput(cformat("%s, left by an ended process, could not be removed: %s\n", file.c_str(),
                                    std::strerror(err)));
        }
    }
    ::closedir(d);
}

// Writes the bytes next to path and renames them over it once complete and
// synced; on any failure the old file stays and the temporary one goes.
// The new file has the permissions and owner of the file like (path itself,
// or the file whose change is kept in path), and what ended processes left
// in the folder goes first (clearLeftFiles).
HRESULT replaceFile(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& like) {
    const PathParts pp = splitPath(path);
    const std::string likeDir = splitPath(like).dir;
    clearLeftFiles(likeDir);
    if (pp.dir != likeDir) clearLeftFiles(pp.dir);
    std::string tmp;
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        tmp = pp.dir + "/." + pp.base + "." + ownTag() + std::to_string(tempCounter++) + ".zxtmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return fromErrno(errno, true);
    }
    if (fd < 0) return STG_E_WRITEFAULT;
    struct stat old;
    if (::stat(like.c_str(), &old) == 0) {
        (void)::fchmod(fd, old.st_mode & 07777);
        (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
    HRESULT hr = writeAll(fd, bytes);
    if (SUCCEEDED(hr) && ::fsync(fd) != 0) hr = fromErrno(errno, true);
    if (::close(fd) != 0 && SUCCEEDED(hr)) hr = fromErrno(errno, true);
    if (SUCCEEDED(hr) && ::rename(tmp.c_str(), path.c_str()) != 0) hr = fromErrno(errno, true);
    if (FAILED(hr)) {
        ::unlink(tmp.c_str());
        return hr;
    }
    const int dfd = ::open(pp.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return S_OK;
}

// Called with the tree's mutex held.
HRESULT saveTree(Tree& t) {
    std::vector<uint8_t> bytes;
    HRESULT hr = serialise(*t.root, bytes);
    if (SUCCEEDED(hr)) hr = replaceFile(t.into.empty() ? t.path : t.into, bytes, t.path);
    if (SUCCEEDED(hr)) t.dirty = false;
    return hr;
}

// ---------------------------------------------------------------- objects

STATSTG statOf(const Node& n, DWORD mode, DWORD flags) {
    STATSTG s;
    if (!(flags & STATFLAG_NONAME)) s.name = n.name;
    s.type = n.isStorage ? STGTY_STORAGE : STGTY_STREAM;
    s.size = n.isStorage ? 0 : n.data.size();
    s.mode = mode;
    s.clsid = n.clsid;
    return s;
}

class StreamImpl final : public IStream {
public:
    StreamImpl(std::shared_ptr<Tree> tree, std::shared_ptr<Node> node, DWORD mode)
        : tree_(std::move(tree)), node_(std::move(node)), mode_(mode) {}

    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG r = --refs_;
        if (r == 0) {
            {
                std::lock_guard<std::mutex> g(tree_->mu);
                node_->open = false;
            }
            delete this;
        }
        return r;
    }

    HRESULT Read(void* buffer, ULONG cb, ULONG* read) override {
        if (read) *read = 0;
        if (!buffer && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (!canRead(mode_)) return STG_E_ACCESSDENIED;
        const auto& d = node_->data;
        const uint64_t avail = pos_ < d.size() ? d.size() - pos_ : 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, cb));
        if (n) std::memcpy(buffer, d.data() + pos_, n);
        pos_ += n;
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }

    HRESULT Write(const void* buffer, ULONG cb, ULONG* written) override {
        if (written) *written = 0;
        if (!buffer && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        if (cb == 0) return S_OK;
        if (pos_ + cb > kMaxStreamSize) return STG_E_MEDIUMFULL;
        auto& d = node_->data;
        try {
            if (pos_ + cb > d.size()) d.resize(static_cast<size_t>(pos_ + cb));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(d.data() + pos_, buffer, cb);
        pos_ += cb;
        tree_->dirty = true;
        if (written) *written = cb;
        return S_OK;
    }

    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        int64_t base;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos_); break;
        case STREAM_SEEK_END: base = static_cast<int64_t>(node_->data.size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        if ((move < 0 && base + move < 0) || (move > 0 && move > INT64_MAX - base))
            return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<uint64_t>(base + move);
        if (newPosition) *newPosition = pos_;
        return S_OK;
    }

    HRESULT SetSize(uint64_t size) override {
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        if (size > kMaxStreamSize) return STG_E_MEDIUMFULL;
        try {
            node_->data.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        tree_->dirty = true;
        return S_OK;
    }

    HRESULT Commit(DWORD) override {
        std::lock_guard<std::mutex> g(tree_->mu);
        return alive();
    }

    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        *stat = statOf(*node_, mode_, flags);
        return S_OK;
    }

private:
    ~StreamImpl() override = default;
    HRESULT alive() const { return tree_->closed || node_->removed ? STG_E_REVERTED : S_OK; }

    std::atomic<ULONG> refs_{1};
    std::shared_ptr<Tree> tree_;
    std::shared_ptr<Node> node_;
    DWORD mode_;
    uint64_t pos_ = 0;
};

class StorageImpl final : public IStorage {
public:
    StorageImpl(std::shared_ptr<Tree> tree, std::shared_ptr<Node> node, DWORD mode, bool isRoot)
        : tree_(std::move(tree)), node_(std::move(node)), mode_(mode), isRoot_(isRoot) {}

    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG r = --refs_;
        if (r == 0) {
            {
                std::lock_guard<std::mutex> g(tree_->mu);
                if (isRoot_) {
                    // Direct mode: what was changed is kept, as on a commit.
                    if (!tree_->closed && tree_->dirty && canWrite(tree_->mode)) (void)saveTree(*tree_);
                    tree_->closed = true;
                    tree_->lock.release();
                } else {
                    node_->open = false;
                }
            }
            delete this;
        }
        return r;
    }

    HRESULT CreateStream(std::string_view name, DWORD mode, IStream** out) override {
        return create(name, mode, false, reinterpret_cast<void**>(out));
    }
    HRESULT CreateStorage(std::string_view name, DWORD mode, IStorage** out) override {
        return create(name, mode, true, reinterpret_cast<void**>(out));
    }
    HRESULT OpenStream(std::string_view name, DWORD mode, IStream** out) override {
        return open(name, mode, false, reinterpret_cast<void**>(out));
    }
    HRESULT OpenStorage(std::string_view name, DWORD mode, IStorage** out) override {
        return open(name, mode, true, reinterpret_cast<void**>(out));
    }

    HRESULT EnumElements(std::vector<STATSTG>* out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        out->clear();
        for (const auto& c : node_->children) out->push_back(statOf(*c, 0, STATFLAG_DEFAULT));
        return S_OK;
    }

    HRESULT SetClass(const StgClassId& clsid) override {
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        node_->clsid = clsid;
        tree_->dirty = true;
        return S_OK;
    }

    HRESULT Commit(DWORD) override {
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (!tree_->dirty || !canWrite(tree_->mode)) return S_OK;
        return saveTree(*tree_);
    }

    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        *stat = statOf(*node_, mode_, flags);
        if (isRoot_ && !(flags & STATFLAG_NONAME)) stat->name = tree_->path;
        return S_OK;
    }

private:
    ~StorageImpl() override = default;
    HRESULT alive() const { return tree_->closed || node_->removed ? STG_E_REVERTED : S_OK; }

    // Elements inside a file are opened exclusively and with no more access
    // than their parent has.
    HRESULT checkChildMode(DWORD mode) const {
        if (!validMode(mode)) return STG_E_INVALIDFLAG;
        if ((mode & kShareMask) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
        if (canWrite(mode) && !canWrite(mode_)) return STG_E_ACCESSDENIED;
        return S_OK;
    }

    void* wrap(std::shared_ptr<Node> n, DWORD mode, bool storage) {
        n->open = true;
        if (storage) return static_cast<IStorage*>(new StorageImpl(tree_, std::move(n), mode, false));
        return static_cast<IStream*>(new StreamImpl(tree_, std::move(n), mode));
    }

    HRESULT create(std::string_view name, DWORD mode, bool storage, void** out) {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (HRESULT hr = checkChildMode(mode); FAILED(hr)) return hr;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        if (!validName(name)) return STG_E_INVALIDNAME;
        try {
            auto node = std::make_shared<Node>();
            node->name = std::string(name);
            node->isStorage = storage;
            if (auto* existing = findChild(*node_, name)) {
                if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
                if ((*existing)->open) return STG_E_ACCESSDENIED;
                markRemoved(**existing);
                *existing = node;  // keeps the element's place
            } else {
                node_->children.push_back(node);
            }
            tree_->dirty = true;
            *out = wrap(std::move(node), mode & ~STGM_CREATE, storage);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT open(std::string_view name, DWORD mode, bool storage, void** out) {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        std::lock_guard<std::mutex> g(tree_->mu);
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (mode & STGM_CREATE) return STG_E_INVALIDFLAG;
        if (HRESULT hr = checkChildMode(mode); FAILED(hr)) return hr;
        auto* found = validName(name) ? findChild(*node_, name) : nullptr;
        if (!found || (*found)->isStorage != storage) return STG_E_FILENOTFOUND;
        if ((*found)->open) return STG_E_ACCESSDENIED;
        try {
            *out = wrap(*found, mode, storage);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    std::atomic<ULONG> refs_{1};
    std::shared_ptr<Tree> tree_;
    std::shared_ptr<Node> node_;
    DWORD mode_;
    bool isRoot_;
};

// into: the file the tree is written to instead of the file itself (which
// is then only read, its lock taken for reading and denying writers).
HRESULT openRoot(std::string_view pathIn, DWORD mode, bool create, IStorage** out, std::string_view into = {}) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (pathIn.empty()) return STG_E_INVALIDNAME;
    if (!validMode(mode)) return STG_E_INVALIDFLAG;
    if (create && !canWrite(mode)) return STG_E_INVALIDFLAG;
    if (!create && (mode & STGM_CREATE)) return STG_E_INVALIDFLAG;
    try {
        auto tree = std::make_shared<Tree>();
        tree->path = canonicalPath(mapPath(pathIn));
        tree->into = into.empty() ? std::string() : mapPath(into);
        tree->mode = mode;
        tree->root = std::make_shared<Node>();
        tree->root->isStorage = true;
        const DWORD lockMode = into.empty() ? mode : STGM_READ | STGM_SHARE_DENY_WRITE;
        if (HRESULT hr = tree->lock.acquire(tree->path, lockMode); FAILED(hr)) return hr;

        // Without blocking: a FIFO or a device named as a compound file
        // would hold the opener until a writer came; it is refused below
        // (readWhole takes regular files only).
        const int fd = ::open(tree->path.c_str(), (canWrite(mode) ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
        const int openErr = errno;
        if (create) {
            if (fd >= 0) ::close(fd);
            if (fd >= 0 && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
            if (fd < 0 && openErr != ENOENT) return fromErrno(openErr, true);
            if (fd < 0 && missing(tree->path) == STG_E_PATHNOTFOUND) return STG_E_PATHNOTFOUND;
            // The new file reaches the disk on the first commit or the last
            // release; until then the old file stays as it is.
            tree->dirty = true;
        } else {
            if (fd < 0) return openErr == ENOENT ? missing(tree->path) : fromErrno(openErr, false);
            std::vector<uint8_t> bytes;
            HRESULT hr = readWhole(fd, bytes);
            ::close(fd);
            if (SUCCEEDED(hr)) hr = parseFile(bytes, *tree->root);
            if (FAILED(hr)) return hr;
        }
        *out = new StorageImpl(tree, tree->root, mode & ~STGM_CREATE, true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace

HRESULT StgCreateDocfile(std::string_view path, DWORD mode, IStorage** out) {
    return openRoot(path, mode, true, out);
}

HRESULT StgOpenStorage(std::string_view path, DWORD mode, IStorage** out) {
    return openRoot(path, mode, false, out);
}

HRESULT StgOpenStorageInto(std::string_view path, std::string_view into, DWORD mode, IStorage** out) {
    if (into.empty() || !canWrite(mode)) return STG_E_INVALIDFLAG;
    return openRoot(path, mode, false, out, into);
}

std::string StgFilePath(std::string_view path) { return canonicalPath(mapPath(path)); }

std::string StgNameBeside(const std::string& file, std::string_view kind) {
    static std::atomic<unsigned> counter{0};
    const PathParts pp = splitPath(file);
    return pp.dir + "/." + pp.base + "." + ownTag() + std::string(kind) + std::to_string(counter++) + ".zxtmp";
}

void StgClearLeftFiles(const std::string& folder) { clearLeftFiles(mapPath(folder)); }

std::string StgFailureText(HRESULT hr) {
    if (FAILED(hr) && hr == t_lastFailure && t_lastErrno != 0) return std::strerror(t_lastErrno);
    return stgErrorText(hr);
}

HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (hGlobal) return E_INVALIDARG;
    return CreateMemoryStream(out);
}

HRESULT CreateMemoryStream(IStream** out) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    try {
        auto tree = std::make_shared<Tree>();
        tree->root = std::make_shared<Node>();
        tree->mode = STGM_READWRITE;
        *out = new StreamImpl(tree, tree->root, STGM_READWRITE);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace zx
