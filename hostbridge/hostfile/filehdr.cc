/*
 * Turns a CHeader into the bytes of the host's file header and back, with the little-endian reader
 * and writer that other file records share. Reading checks the magic and the fixed size before any
 * field, and throws Error for lengths that run past the data.
 */
#include "hostbridge/hostfile/filehdr.h"

#include "hostbridge/hostfile/userinfo.h"

namespace hostfile {

namespace {
constexpr uint8_t kMagic[4] = {'Z', 'X', 'F', 'H'};
constexpr size_t kKindOffset = 34;
constexpr size_t kVersionOffset = 36;
}  // namespace

void CHeader::OnCreate() {
    creationTime = changeTime = NowFileTime();
    version = kFileHeaderVersion;
}

void LeWriter::text(const std::string& s) {
    if (s.size() > kMaxHeaderText) throw Error("text too long for the file");
    u32(static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

uint64_t LeReader::bytes(int n) {
    // Comparing with what is left, instead of adding n to pos_, cannot overflow; the first test
    // keeps the subtraction from wrapping after a seek past the end.
    if (pos_ > b_.size() || static_cast<size_t>(n) > b_.size() - pos_) throw Error("record too short");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b_[pos_ + static_cast<size_t>(i)]) << (8 * i);
    pos_ += static_cast<size_t>(n);
    return v;
}

std::string LeReader::text() {
    uint32_t n = u32();
    // u32 has just succeeded, so pos_ is within the data and the subtraction cannot wrap.
    if (n > kMaxHeaderText || n > b_.size() - pos_) throw Error("record text out of range");
    std::string s(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return s;
}

std::vector<uint8_t> SerializeHeader(const CHeader& h) {
    LeWriter w;
    w.out.assign(kMagic, kMagic + 4);
    w.u32(kFileHeaderFixedSize);
    w.u64(h.creationTime);
    w.u64(h.changeTime);
    // 24 bytes are written so far (4 + 4 + 8 + 8); the resize adds the 10 reserved zeros up to
    // offset 34.
    w.out.resize(kKindOffset, 0);
    w.u16(h.kind);
    static_assert(kKindOffset + 2 == kVersionOffset);
    w.u16(h.version);
    w.u16(0);
    w.text(h.WhoCreatedId);
    w.text(h.WhoChangedId);
    w.text(h.Description);
    return std::move(w.out);
}

CHeader DeserializeHeader(const std::vector<uint8_t>& b) {
    if (b.size() < kFileHeaderFixedSize || !std::equal(kMagic, kMagic + 4, b.begin()))
        throw Error("no file header of the host");
    LeReader r(b, 4);
    if (r.u32() != kFileHeaderFixedSize) throw Error("file header of an unknown size");
    CHeader h;
    h.creationTime = r.u64();
    h.changeTime = r.u64();
    r.seek(kKindOffset);
    h.kind = r.u16();
    h.version = r.u16();
    r.seek(kFileHeaderFixedSize);
    h.WhoCreatedId = r.text();
    h.WhoChangedId = r.text();
    h.Description = r.text();
    return h;
}

}  // namespace hostfile
