// Stored instrument methods: the sub-storages of a method file, copied
// through the compound-file storage layer into a temporary compound file and
// kept in the raw file as that file's bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "hostbridge/hostfile/rawdb.h"
#include "platform/base/cnum.h"
#include "platform/storage/storage.h"

namespace hostfile {

namespace {

using zx::IStorage;
using zx::IStream;
using zx::StgRef;

constexpr DWORD kReadRoot = zx::STGM_READ | zx::STGM_SHARE_DENY_WRITE;
// Structured storage wants child elements opened for exclusive use, whatever sharing the root
// allows.
constexpr DWORD kReadChild = zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreateRoot = zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreateChild = zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE;
// The named sub-storage is copied at depth 1, so 64 nested levels pass and a storage at depth 65
// throws, which bounds the recursion.
constexpr int kMaxDepth = 64;

// Throws for failure codes only, with the code in hex after the text, as in "cannot open x
// (0x80030002)".
void check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) throw Error(what + zx::cformat(" (0x%08X)", static_cast<unsigned>(hr)));
}

// Copies one storage's children into another, recursively. total counts the
// stream bytes copied so far, which stay within the bound of a stored value.
void copyChildren(IStorage* from, IStorage* to, int depth, uint64_t& total) {
    if (depth > kMaxDepth) throw Error("method storage nested too deeply");
    std::vector<zx::STATSTG> elements;
    check(from->EnumElements(&elements), "cannot list method storage");
    for (const auto& e : elements) {
        if (e.type == zx::STGTY_STORAGE) {
            StgRef<IStorage> src, dst;
            check(from->OpenStorage(e.name, kReadChild, src.put()), "cannot open storage " + e.name);
            check(to->CreateStorage(e.name, kCreateChild, dst.put()), "cannot create storage " + e.name);
            // A storage's class id is not among its children, so it has to be carried over
            // separately.
            check(dst->SetClass(e.clsid), "cannot set class of " + e.name);
            copyChildren(src.get(), dst.get(), depth + 1, total);
        } else if (e.type == zx::STGTY_STREAM) {
            // The size is tested alone first because the sum could wrap: with total 10 and a size
            // of 2^64 - 5 it would come to 5 and pass.
            if (e.size > kMaxBlob || total + e.size > kMaxBlob) throw Error("method too large");
            total += e.size;
            StgRef<IStream> src, dst;
            check(from->OpenStream(e.name, kReadChild, src.put()), "cannot open stream " + e.name);
            check(to->CreateStream(e.name, kCreateChild, dst.put()), "cannot create stream " + e.name);
            std::vector<uint8_t> buf(static_cast<size_t>(e.size));
            ULONG got = 0;
            // An empty stream has already been created in the copy by now, so it is kept, only
            // without a read or write.
            if (!buf.empty()) {
                check(src->Read(buf.data(), static_cast<ULONG>(buf.size()), &got), "cannot read stream " + e.name);
                if (got != buf.size()) throw Error("short stream " + e.name);
                ULONG put = 0;
                check(dst->Write(buf.data(), got, &put), "cannot write stream " + e.name);
                if (put != got) throw Error("short write of " + e.name);
            }
        }
    }
}

// A fresh, empty file for a temporary compound file.
std::string tempName() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    std::string t = dir + "/zxmethod_XXXXXX";
    // mkstemp fills in the X's in place and creates the file, which reserves the name. From here
    // on the caller has to unlink it.
    int fd = ::mkstemp(t.data());
    if (fd < 0) throw Error("cannot make a temporary file in " + dir);
    ::close(fd);
    return t;
}

// Makes a compound file at path holding the listed sub-storages of root
// (those that exist); false when none exists.
bool copySubStorages(IStorage* root, const std::vector<std::string>& names, const std::string& path) {
    StgRef<IStorage> out;
    check(zx::StgCreateDocfile(path, kCreateRoot, out.put()), "cannot create " + path);
    zx::STATSTG rootStat;
    // The root's class id is copied when it can be read; unlike for the sub-storages below, a
    // failure here does not stop the copy.
    if (SUCCEEDED(root->Stat(&rootStat, zx::STATFLAG_NONAME))) out->SetClass(rootStat.clsid);
    // Shared by all the names, so the size bound holds for the sub-storages together, not for each
    // one.
    uint64_t total = 0;
    bool any = false;
    for (const auto& name : names) {
        StgRef<IStorage> src, dst;
        HRESULT hr = root->OpenStorage(name, kReadChild, src.put());
        // Only a missing sub-storage is skipped; another failure, such as a sharing conflict,
        // throws. One that exists but is empty still makes the result true.
        if (hr == STG_E_FILENOTFOUND) continue;
        check(hr, "cannot open storage " + name);
        zx::STATSTG st;
        check(src->Stat(&st, zx::STATFLAG_NONAME), "cannot read storage " + name);
        check(out->CreateStorage(name, kCreateChild, dst.put()), "cannot create storage " + name);
        check(dst->SetClass(st.clsid), "cannot set class of " + name);
        copyChildren(src.get(), dst.get(), 1, total);
        any = true;
    }
    // Committed even when nothing was copied; the file then exists at path and the caller removes
    // it.
    check(out->Commit(zx::STGC_DEFAULT), "cannot write " + path);
    return any;
}

std::vector<uint8_t> readWhole(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw Error("cannot read " + path);
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Counts the bytes of the whole compound file, its own structure included, so a method
        // whose streams passed the bound in copyChildren can still be refused here.
        if (out.size() + n > kMaxBlob) {
            std::fclose(f);
            throw Error("method too large");
        }
        out.insert(out.end(), buf, buf + n);
    }
    // fread returns 0 at the end and on an error alike; ferror tells them apart and must be asked
    // before fclose.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) throw Error("cannot read " + path);
    return out;
}

}  // namespace

// On success the caller owns the file named in tmpName and has to delete it. When none of the
// sub-storages exists tmpName stays empty without an error; when something throws, the temporary
// file is removed first.
void CreateTmpStgFromExistingStg(const std::string& methodFile, const std::vector<std::string>& subStorages,
                                 std::string* tmpName) {
    tmpName->clear();
    StgRef<IStorage> root;
    check(zx::StgOpenStorage(methodFile, kReadRoot, root.put()), "cannot open method file " + methodFile);
    // Made only after the method file has opened, so a failed open leaves no temporary file
    // behind.
    std::string t = tempName();
    try {
        if (copySubStorages(root.get(), subStorages, t)) {
            *tmpName = t;
            return;
        }
    } catch (...) {
        ::unlink(t.c_str());
        throw;
    }
    ::unlink(t.c_str());
}

// Answers false only when the raw file is not open for writing in mode 1. Sub-storages are stored
// one by one, so if a later one throws, the earlier ones have already been handed to
// storeMethodData.
bool CRawfile::StoreMethod(const std::string& tmpStorage, const std::vector<std::string>& descriptions,
                           const std::vector<std::string>& subStorages) {
    if (mode_ != 1 || !db_) return false;
    StgRef<IStorage> root;
    check(zx::StgOpenStorage(tmpStorage, kReadRoot, root.put()), "cannot open " + tmpStorage);
    for (size_t i = 0; i < subStorages.size(); ++i) {
        // Each sub-storage is kept as a compound file holding it alone.
        std::string one = tempName();
        try {
            // Descriptions pair with names by index, and a missing sub-storage is passed over
            // without shifting them. With names A, B, C and two descriptions, C is stored with an
            // empty one.
            if (copySubStorages(root.get(), {subStorages[i]}, one))
                storeMethodData(subStorages[i], i < descriptions.size() ? descriptions[i] : std::string(),
                                readWhole(one));
        } catch (...) {
            ::unlink(one.c_str());
            throw;
        }
        ::unlink(one.c_str());
    }
    return true;
}

// Writes to a ".part" file beside the target and renames it, so path keeps its former content
// until the new bytes are complete. False covers both a method that cannot be had and a failed
// write.
bool CRawfile::GetMethodFile(long item, const std::string& path) const {
    std::vector<uint8_t> data;
    if (!GetMethod(item, &data)) return false;
    std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Each call stands left of "&& ok" so that it runs even after an earlier failure; otherwise a
    // short write would skip the fclose. The fsync precedes the rename, so the name does not move
    // to data still unwritten.
    ok = (std::fflush(f) == 0) && ok;
    ok = (::fsync(::fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (ok && std::rename(part.c_str(), path.c_str()) == 0) return true;
    ::unlink(part.c_str());
    return false;
}

}  // namespace hostfile
