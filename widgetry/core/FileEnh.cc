/*
 * Two byte streams, one over memory and one over a disk file, sit under a typed layer that turns
 * numbers, flags and texts into little-endian bytes. Each typed value passes through a byte
 * buffer, so the stored layout does not depend on the machine. The position belongs to the stream,
 * so values must be read back in the order they were written. A short typed read answers false,
 * while a failing write surfaces as the stream's exception.
 */
#include "widgetry/core/FileEnh.h"

#include <cerrno>
#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/text.h"

// ---- CMemFile ---------------------------------------------------------------------

CMemFile::CMemFile(std::span<const uint8_t> readOnly) : readOnly_(readOnly), isReadOnly_(true) {}

// The span over own_ goes stale once Write resizes the vector, so it is fetched anew for each use.
std::span<const uint8_t> CMemFile::data() const {
    return isReadOnly_ ? readOnly_ : std::span<const uint8_t>(own_);
}

std::vector<uint8_t> CMemFile::bytes() const {
    auto d = data();
    return {d.begin(), d.end()};
}

UINT CMemFile::Read(void* buffer, UINT count) {
    const auto d = data();
    // Seek may leave the position past the end; without this test the unsigned subtraction below
    // would wrap.
    if (pos_ >= d.size()) return 0;
    const uint64_t n = std::min<uint64_t>(count, d.size() - pos_);
    std::memcpy(buffer, d.data() + pos_, n);
    pos_ += n;
    return UINT(n);
}

void CMemFile::Write(const void* buffer, UINT count) {
    if (isReadOnly_) throw CFileException("write to a read-only memory file");
    // Writing past the end fills the gap with zeros: with 4 bytes held, 2 bytes written at
    // position 10 give 12, of which 4 to 9 are zero.
    if (pos_ + count > own_.size()) own_.resize(pos_ + count);
    if (count) std::memcpy(own_.data() + pos_, buffer, count);
    pos_ += count;
}

uint64_t CMemFile::Seek(int64_t offset, SeekPosition from) {
    const int64_t base = from == begin ? 0 : from == current ? int64_t(pos_) : int64_t(data().size());
    const int64_t to = base + offset;
    // Checked before pos_ changes, so a refused seek leaves the position as it was.
    if (to < 0) throw CFileException("seek before the start of a memory file");
    pos_ = uint64_t(to);
    return pos_;
}

// ---- CDiskFile --------------------------------------------------------------------

CDiskFile::CDiskFile(std::string_view path, UINT flags) : path_(zx::mapPath(path)) {
    // Only modeCreate empties an existing file; the "r+b" modes keep its contents and need it to
    // exist.
    const char* mode = "rb";
    if (flags & modeCreate)
        mode = (flags & modeReadWrite) ? "w+b" : "wb";
    else if (flags & (modeWrite | modeReadWrite))
        mode = "r+b";
    f_ = std::fopen(path_.c_str(), mode);
    if (!f_) throw CFileException("cannot open " + path_ + ": " + std::strerror(errno));
}

CDiskFile::~CDiskFile() { Close(); }

void CDiskFile::Close() {
    if (f_) std::fclose(f_);
    // The null makes a second Close, or the destructor after it, do nothing.
    f_ = nullptr;
}

UINT CDiskFile::Read(void* buffer, UINT count) { return f_ ? UINT(std::fread(buffer, 1, count, f_)) : 0; }

void CDiskFile::Write(const void* buffer, UINT count) {
    if (!f_ || std::fwrite(buffer, 1, count, f_) != count) throw CFileException("cannot write " + path_);
}

uint64_t CDiskFile::Seek(int64_t offset, SeekPosition from) {
    const int whence = from == begin ? SEEK_SET : from == current ? SEEK_CUR : SEEK_END;
    if (!f_ || std::fseek(f_, offset, whence) != 0) throw CFileException("cannot seek in " + path_);
    return GetPosition();
}

uint64_t CDiskFile::GetPosition() const {
    const long p = f_ ? std::ftell(f_) : 0;
    return p < 0 ? 0 : uint64_t(p);
}

// Measures by seeking to the end, then returns to the old position so that the next read or write
// is not displaced.
uint64_t CDiskFile::GetLength() const {
    if (!f_) return 0;
    const long here = std::ftell(f_);
    std::fseek(f_, 0, SEEK_END);
    const long len = std::ftell(f_);
    std::fseek(f_, here, SEEK_SET);
    return len < 0 ? 0 : uint64_t(len);
}

// ---- CFileEnh ---------------------------------------------------------------------

namespace {

template <class U>
U fromLE(const uint8_t* b) {
    // The lowest byte comes first: 0x34, 0x12 gives 0x1234.
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= U(b[i]) << (8 * i);
    return v;
}

template <class U>
void toLE(U v, uint8_t* b) {
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Bytes of a short read are still consumed, so the position has moved even on false.
bool CFileEnh::readBytes(void* p, UINT n) { return m_pFile && m_pFile->Read(p, n) == n; }

bool CFileEnh::Read(int32_t& v) {
    uint8_t b[4];
    if (!readBytes(b, 4)) return false;
    v = int32_t(fromLE<uint32_t>(b));
    return true;
}

bool CFileEnh::Read(DWORD& v) {
    uint8_t b[4];
    if (!readBytes(b, 4)) return false;
    v = fromLE<uint32_t>(b);
    return true;
}

bool CFileEnh::Read(double& v) {
    uint8_t b[8];
    if (!readBytes(b, 8)) return false;
    const uint64_t bits = fromLE<uint64_t>(b);
    std::memcpy(&v, &bits, 8);
    return true;
}

bool CFileEnh::Read(bool& v) {
    uint8_t b;
    if (!readBytes(&b, 1)) return false;
    v = b != 0;
    return true;
}

bool CFileEnh::Read(std::string& text) {
    int32_t n = 0;
    if (!Read(n)) return false;
    if (n == 0) return true;
    // The count is bounded by what the file still holds before anything is sized from it.
    const uint64_t pos = m_pFile->GetPosition(), len = m_pFile->GetLength();
    // The order matters: a negative n would turn huge as unsigned, and len - pos would wrap if pos
    // were larger. With 8 bytes left, n = 5 needs 10 and fails.
    if (n < 0 || pos > len || uint64_t(n) * 2 > len - pos) return false;
    std::vector<uint8_t> raw(size_t(n) * 2);
    if (!readBytes(raw.data(), UINT(raw.size()))) return false;
    std::u16string u(size_t(n), u'\0');
    for (int32_t i = 0; i < n; ++i) u[size_t(i)] = char16_t(fromLE<uint16_t>(&raw[size_t(i) * 2]));
    text = zx::toUtf8(u);
    return true;
}

bool CFileEnh::Write(int32_t v) { return Write(DWORD(v)); }

bool CFileEnh::Write(DWORD v) {
    uint8_t b[4];
    toLE<uint32_t>(v, b);
    m_pFile->Write(b, 4);
    return true;
}

bool CFileEnh::Write(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    uint8_t b[8];
    toLE<uint64_t>(bits, b);
    m_pFile->Write(b, 8);
    return true;
}

bool CFileEnh::Write(bool v) {
    const uint8_t b = v ? 1 : 0;
    m_pFile->Write(&b, 1);
    return true;
}

bool CFileEnh::Write(const char* text) {
    const std::u16string u = zx::toUtf16(text ? text : "");
    // Counts UTF-16 units, not UTF-8 bytes: a character outside the basic plane counts as 2.
    Write(int32_t(u.size()));
    if (!u.empty()) {
        std::vector<uint8_t> raw(u.size() * 2);
        for (size_t i = 0; i < u.size(); ++i) toLE<uint16_t>(uint16_t(u[i]), &raw[i * 2]);
        m_pFile->Write(raw.data(), UINT(raw.size()));
    }
    return true;
}
