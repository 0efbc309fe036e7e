/*
 * Moves a method file's header and audit trail between two root streams and in-memory copies.
 * Construction fills the copies through load when a storage is at hand; callers then edit them
 * through the accessors, and the edits reach the file only through SaveToDisk, called directly or
 * by the destructor. The stream helpers and the trail's own conversion throw Error, which load and
 * SaveToDisk catch and turn into setError, so callers look at the error state, newFile or the
 * returned 0.
 */
#include "hostbridge/hostfile/instmethod.h"

#include <sys/stat.h>

#include "hostbridge/hostfile/filehdr.h"
#include "hostbridge/hostfile/userinfo.h"

namespace hostfile {

namespace {

constexpr const char* kHeaderStream = "FileHeader";
constexpr const char* kAuditStream = "AuditTrail";
// 67108864 bytes, checked against the stream's stated size before the buffer is allocated; it also
// keeps the size within the ULONG that Read takes.
constexpr uint64_t kMaxStream = 64u << 20;

// The bytes of a root stream; false when there is no such stream.
bool readStream(zx::IStorage* root, const char* name, std::vector<uint8_t>* out) {
    zx::StgRef<zx::IStream> s;
    HRESULT hr = root->OpenStream(name, zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, s.put());
    if (hr == STG_E_FILENOTFOUND) return false;
    if (FAILED(hr)) throw Error(std::string("cannot open stream ") + name);
    zx::STATSTG st;
    if (FAILED(s->Stat(&st, zx::STATFLAG_NONAME)) || st.size > kMaxStream) throw Error("stream too large");
    out->resize(static_cast<size_t>(st.size));
    ULONG got = 0;
    // An empty stream is not read and still counts as present, with out left empty. A Read that
    // succeeds but delivers fewer bytes is a failure.
    if (!out->empty() && (FAILED(s->Read(out->data(), static_cast<ULONG>(out->size()), &got)) || got != out->size()))
        throw Error(std::string("cannot read stream ") + name);
    return true;
}

void writeStream(zx::IStorage* root, const char* name, const std::vector<uint8_t>& bytes) {
    zx::StgRef<zx::IStream> s;
    if (FAILED(root->CreateStream(name, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, s.put())))
        throw Error(std::string("cannot create stream ") + name);
    ULONG put = 0;
    if (!bytes.empty() &&
        (FAILED(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &put)) || put != bytes.size()))
        throw Error(std::string("cannot write stream ") + name);
}

}  // namespace

std::vector<uint8_t> CAuditTrail::Serialize() const {
    // The limit Deserialize applies to the count: 100000 entries pass, 100001 throw. The fields
    // below must be written in the order Deserialize reads them.
    if (entries.size() > kMaxAuditEntries) throw Error("audit trail too long");
    LeWriter w;
    w.u32(static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        w.u64(e.time);
        w.text(e.user);
        w.text(e.text);
    }
    return std::move(w.out);
}

CAuditTrail CAuditTrail::Deserialize(const std::vector<uint8_t>& bytes) {
    LeReader r(bytes);
    uint32_t n = r.u32();
    if (n > kMaxAuditEntries) throw Error("audit trail count out of range");
    CAuditTrail t;
    for (uint32_t i = 0; i < n; ++i) {
        Entry e;
        e.time = r.u64();
        e.user = r.text();
        e.text = r.text();
        t.entries.push_back(std::move(e));
    }
    return t;
}

// The second argument is ignored: the file is opened for reading and writing whatever mode is
// passed.
CInstMethod::CInstMethod(const std::string& path, int) {
    fileName_ = path;
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        // root_ stays null here, so SaveToDisk has nothing to write to and answers 0.
        newFile = 1;
        return;
    }
    HRESULT hr = zx::StgOpenStorage(path, zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &root_);
    if (FAILED(hr)) {
        root_ = nullptr;
        setError(1, "cannot open the method file " + path);
        return;
    }
    load();
}

CInstMethod::CInstMethod(zx::IStorage* root) : root_(root) {
    if (root_) {
        root_->AddRef();
        zx::STATSTG st;
        if (SUCCEEDED(root_->Stat(&st, zx::STATFLAG_DEFAULT))) fileName_ = st.name;
    }
    load();
}

CInstMethod::~CInstMethod() {
    // Saving needs root_, so it comes before the Release.
    if (saveFlag) SaveToDisk();
    if (root_) root_->Release();
}

void CInstMethod::load() {
    if (!root_) {
        setError(1, "no storage");
        return;
    }
    try {
        std::vector<uint8_t> bytes;
        if (!readStream(root_, kHeaderStream, &bytes)) {
            newFile = 1;
            return;
        }
        header_ = DeserializeHeader(bytes);
        // A missing trail is no error and leaves audit_ empty. If the trail is damaged, header_
        // has already been filled when the error is set.
        if (readStream(root_, kAuditStream, &bytes)) audit_ = CAuditTrail::Deserialize(bytes);
    } catch (const std::exception& e) {
        setError(kErrorNotHostFile, e.what());
    }
}

int CInstMethod::SaveToDisk() {
    if (!root_) return 0;
    try {
        // The stamps go on a copy that replaces header_ only after the commit, so a failed save
        // leaves the header in memory unchanged.
        CHeader h = header_;
        h.WhoChangedId = UserLogonName();
        h.changeTime = NowFileTime();
        writeStream(root_, kHeaderStream, SerializeHeader(h));
        writeStream(root_, kAuditStream, audit_.Serialize());
        if (FAILED(root_->Commit(zx::STGC_DEFAULT))) throw Error("cannot write the method file");
        header_ = h;
        newFile = 0;
        return 1;
    } catch (const std::exception& e) {
        setError(2, e.what());
        return 0;
    }
}

}  // namespace hostfile
