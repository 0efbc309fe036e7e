// Compound-file storage: storages holding named streams and sub-storages,
// with the open and share modes of the system's file code.
//
// A root storage loads the whole tree of its file into memory. In direct
// mode (the only mode offered) every change goes to that tree; Commit of any
// storage of the file, or the last Release of the root, writes the whole
// file to a temporary file in the same folder and renames it over the
// original only once it is complete and synced, so the file on disk is
// always either the old one or the new one. Elements that nobody touches are
// written back as they were read, class ids included.
//
// Share modes hold between the objects of one process and between
// processes: every root takes locks on a lock file next to the file
// (".NAME.zxlock", removed when its last user closes).
//
// Objects are component objects (IUnknown, QueryInterface by their interface
// ids), so they can be passed where an IUnknown is taken. They are
// reference counted: AddRef/Release, starting at one reference for the
// object a call hands out. Releasing the root closes the file; child
// objects still held then answer STG_E_REVERTED.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/com/unknown.h"
#include "platform/storage/stgerror.h"

namespace zx {

// Open modes: access | share | create.
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_DIRECT = 0x00000000;
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;  // not offered: STG_E_INVALIDFLAG

constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

constexpr DWORD STGC_DEFAULT = 0;

constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;

// A class id in the byte order of the file.
using StgClassId = std::array<uint8_t, 16>;

// Longest element name, in UTF-16 code units.
constexpr size_t kMaxElementName = 31;
// Largest stream the file format holds.
constexpr uint64_t kMaxStreamSize = 0xFFFFFFFFull;

struct STATSTG {
    std::string name;  // UTF-8; the path for a root, empty with STATFLAG_NONAME
    DWORD type = 0;    // STGTY_*
    uint64_t size = 0;  // streams: byte count
    DWORD mode = 0;     // the mode the object was opened with
    StgClassId clsid{};  // storages
};

class IStream : public ::IUnknown {
public:
    static constexpr IID iid = com::guid("{0000000C-0000-0000-C000-000000000046}");
    // Answers the object for IUnknown and for this interface.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!(riid == ::IUnknown::iid) && !(riid == iid)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;
    // Reads up to cb bytes at the seek position; fewer at the end (S_OK).
    virtual HRESULT Read(void* buffer, ULONG cb, ULONG* read) = 0;
    // Writes cb bytes at the seek position, growing the stream as needed.
    virtual HRESULT Write(const void* buffer, ULONG cb, ULONG* written) = 0;
    virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(uint64_t size) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

protected:
    virtual ~IStream() = default;
};

class IStorage : public ::IUnknown {
public:
    static constexpr IID iid = com::guid("{0000000B-0000-0000-C000-000000000046}");
    // Answers the object for IUnknown and for this interface.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!(riid == ::IUnknown::iid) && !(riid == iid)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;
    // Names compare without case; 1 to 31 UTF-16 units, none of / \ : !
    virtual HRESULT CreateStream(std::string_view name, DWORD mode, IStream** out) = 0;
    virtual HRESULT OpenStream(std::string_view name, DWORD mode, IStream** out) = 0;
    virtual HRESULT CreateStorage(std::string_view name, DWORD mode, IStorage** out) = 0;
    virtual HRESULT OpenStorage(std::string_view name, DWORD mode, IStorage** out) = 0;
    // The direct children, in the order they are kept.
    virtual HRESULT EnumElements(std::vector<STATSTG>* out) = 0;
    virtual HRESULT SetClass(const StgClassId& clsid) = 0;
    // Writes the whole file (see above) when anything changed.
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

protected:
    virtual ~IStorage() = default;
};

// Creates a compound file. Without STGM_CREATE an existing file gives
// STG_E_FILEALREADYEXISTS; with it the file is replaced, but only when the
// new one is written (Commit or the last Release). Needs write access.
HRESULT StgCreateDocfile(std::string_view path, DWORD mode, IStorage** out);

// Opens a compound file. STG_E_FILENOTFOUND / STG_E_PATHNOTFOUND when it is
// missing, STG_E_FILEALREADYEXISTS when the file is no compound file,
// STG_E_INVALIDHEADER or STG_E_DOCFILECORRUPT when it is damaged,
// STG_E_SHAREVIOLATION when another open's share mode forbids this one.
HRESULT StgOpenStorage(std::string_view path, DWORD mode, IStorage** out);

// Opens the compound file at path for a change that is kept in another
// file, into (a file of the caller's own beside it, which the caller then
// puts in the file's place or removes): as StgOpenStorage with mode (which
// needs write access, and is refused as it would be for the file itself),
// but the file is only read, and its share lock is taken for reading and
// denying writers, so that several such opens of one file go together. A
// commit or the last release writes the whole tree to into (replaced when
// there, as the file itself would be), with the file's permissions.
HRESULT StgOpenStorageInto(std::string_view path, std::string_view into, DWORD mode, IStorage** out);

// The file a root storage of path reads and writes: the path mapped into
// this machine (mapPath), links followed.
std::string StgFilePath(std::string_view path);

// A name, new in this process, for a file of its own beside file (a path as
// StgFilePath gives it): ".NAME.<pid>-<start>-<machine>-<kind><n>.zxtmp",
// where start is the moment the process started (in the system's clock
// ticks since the machine started), which tells it from a later process
// given the same number, and machine the first 8 digits of the machine's
// id. The storage's own temporary files are named so too, without a kind
// (".NAME.<pid>-<start>-<machine>-<n>.zxtmp", beside the file they become).
std::string StgNameBeside(const std::string& file, std::string_view kind);

// Clears the folder of what ended processes left in it: the files named as
// StgNameBeside and the storage's temporary files name them (also of an
// older make, ".NAME.<pid>-<n>.zxtmp" and ".NAME.<pid>-<kind><n>.zxtmp")
// whose process of this machine is no longer there (no process has its
// number, or the one that has it started at another moment; an older make's
// only once no process has its number), and the lock files (".NAME.zxlock")
// that no open holds. Files of another machine's processes stay. A file of the kind "kept" is what NAME held while a
// change of it could still be taken back: where NAME is missing it is put
// back in NAME's place (never over a NAME made meanwhile), and removed
// otherwise. A running process's files stay, whatever their age. Every
// write of a file (a commit) clears its folder so first; a program clears
// the folders of its own files so when it starts. File work: never on a
// thread that must not wait for a disk.
void StgClearLeftFiles(const std::string& folder);

// A storage result in words for a person: the system's own reason for the
// failure behind it when it is the last failure of this thread's storage
// calls ("No space left on device", "File name too long"), else
// stgErrorText's words for the result.
std::string StgFailureText(HRESULT hr);

// A stream over memory, empty, read-write.
HRESULT CreateMemoryStream(IStream** out);
// The same for callers written against global memory handles: only a null
// handle (a new, empty block) is offered; the memory always goes with the
// stream's last reference.
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL deleteOnRelease, IStream** out);

// Holds one reference and releases it.
template <class T>
class StgRef {
public:
    StgRef() = default;
    explicit StgRef(T* p) : p_(p) {}
    StgRef(const StgRef& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    StgRef& operator=(const StgRef& o) {
        if (o.p_) o.p_->AddRef();
        reset();
        p_ = o.p_;
        return *this;
    }
    ~StgRef() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace zx
