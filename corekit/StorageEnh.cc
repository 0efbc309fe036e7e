/*
 * Keeps up to three levels open at once (root, current sub-storage, current stream) and moves
 * typed values through the stream as little-endian bytes. One of the open calls has to succeed
 * first, then OpenStream, and after that the Read and Write overloads work at the stream's own
 * position, so values must be read back in the order they were written. The typed overloads go
 * through ReadExact and WriteAll, which use the shared stream pointer and last result. Close takes
 * the levels down from the inside out, and the functions that open a root or adopt a storage begin
 * with it, so one object can be used for several files in turn.
 */
#include "corekit/StorageEnh.h"

#include <cstring>
#include <vector>

#include "platform/base/text.h"

using namespace zx;

namespace {

constexpr DWORD kRootReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRootReadOnly = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr DWORD kSubReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// Sub-storages and streams are opened share-exclusive even for reading, as structured storage
// requires of nested elements; only the root may use deny-write.
constexpr DWORD kSubReadOnly = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kStreamCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kStreamOpen = STGM_READ | STGM_SHARE_EXCLUSIVE;
// Pins the combined mode words at compile time, so a changed flag or combination stops the build
// instead of opening files in another mode.
static_assert(kRootReadWrite == 0x12 && kRootReadOnly == 0x20);
static_assert((STGM_CREATE | kRootReadWrite) == 0x1012 && (STGM_CREATE | kRootReadOnly) == 0x1020);
static_assert(kSubReadWrite == 0x12 && kSubReadOnly == 0x10);
static_assert((STGM_CREATE | kSubReadWrite) == 0x1012 && (STGM_CREATE | kSubReadOnly) == 0x1010);
static_assert(kStreamCreate == 0x1012 && kStreamOpen == 0x10);

// Shifting makes the stored order independent of the host: 0x12345 in 4 bytes becomes 45 23 01 00.
void putLE(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLE(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // The cast must come before the shift: a byte promotes only to int, and the 8-byte case shifts
    // by up to 56.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

CStorageEnh::CStorageEnh() = default;

CStorageEnh::~CStorageEnh() { Close(); }

bool CStorageEnh::Open(std::string_view path, std::string_view subStorage, bool create, bool readOnly) {
    Close();
    const DWORD subMode = readOnly ? kSubReadOnly : kSubReadWrite;
    m_hResult = StgOpenStorage(path, readOnly ? kRootReadOnly : kRootReadWrite, &m_pRoot);
    if (SUCCEEDED(m_hResult)) {
        m_hResult = m_pRoot->OpenStorage(subStorage, subMode, &m_pStorage);
        if (FAILED(m_hResult) && create)
            m_hResult = m_pRoot->CreateStorage(subStorage, STGM_CREATE | subMode, &m_pStorage);
        // When the sub-storage fails, the root stays open in m_pRoot until the next Close.
        return SUCCEEDED(m_hResult);
    }
    if (!create) return false;
    // Only a missing file or a file that is no compound file is made anew; a
    // damaged compound file, one held by another, or one we may not open
    // stays as it is.
    if (m_hResult != STG_E_FILENOTFOUND && m_hResult != STG_E_FILEALREADYEXISTS) return false;
    m_hResult = StgCreateDocfile(path, STGM_CREATE | (readOnly ? kRootReadOnly : kRootReadWrite), &m_pRoot);
    if (SUCCEEDED(m_hResult)) m_hResult = m_pRoot->CreateStorage(subStorage, STGM_CREATE | subMode, &m_pStorage);
    return SUCCEEDED(m_hResult);
}

bool CStorageEnh::OpenInto(std::string_view path, std::string_view into, std::string_view subStorage) {
    Close();
    m_hResult = StgOpenStorageInto(path, into, kRootReadWrite, &m_pRoot);
    if (SUCCEEDED(m_hResult)) {
        m_hResult = m_pRoot->OpenStorage(subStorage, kSubReadWrite, &m_pStorage);
        if (FAILED(m_hResult)) m_hResult = m_pRoot->CreateStorage(subStorage, STGM_CREATE | kSubReadWrite, &m_pStorage);
        return SUCCEEDED(m_hResult);
    }
    // As Open makes a file anew (a missing one, or one that is no compound
    // file), into is made anew.
    if (m_hResult != STG_E_FILENOTFOUND && m_hResult != STG_E_FILEALREADYEXISTS) return false;
    m_hResult = StgCreateDocfile(into, STGM_CREATE | kRootReadWrite, &m_pRoot);
    if (SUCCEEDED(m_hResult)) m_hResult = m_pRoot->CreateStorage(subStorage, STGM_CREATE | kSubReadWrite, &m_pStorage);
    return SUCCEEDED(m_hResult);
}

bool CStorageEnh::Open(IStorage* storage) {
    Close();
    // m_pRoot stays null, which is how Close knows not to release this storage; it also makes
    // OpenSubStorage answer false.
    m_pStorage = storage;
    return true;
}

bool CStorageEnh::OpenRootStorage(std::string_view path, std::string_view, bool readOnly) {
    Close();
    // No current storage is set yet, so OpenStream answers false until OpenSubStorage has
    // succeeded.
    m_hResult = StgOpenStorage(path, readOnly ? kRootReadOnly : kRootReadWrite, &m_pRoot);
    return SUCCEEDED(m_hResult);
}

bool CStorageEnh::OpenSubStorage(std::string_view name, bool readOnly) {
    // A refusal for want of a root, storage or stream makes no call and leaves the last result as
    // it was, so the returned bool has to be checked too.
    if (!m_pRoot) return false;
    // The stream belongs to the old sub-storage and goes first. Both are gone even if the new name
    // then fails to open.
    ReleaseStream();
    if (m_pStorage) {
        m_pStorage->Release();
        m_pStorage = nullptr;
    }
    m_hResult = m_pRoot->OpenStorage(name, readOnly ? kSubReadOnly : kSubReadWrite, &m_pStorage);
    return SUCCEEDED(m_hResult);
}

bool CStorageEnh::OpenStream(std::string_view name, bool create) {
    if (!m_pStorage) return false;
    ReleaseStream();
    m_hResult = create ? m_pStorage->CreateStream(name, kStreamCreate, &m_pStream)
                       : m_pStorage->OpenStream(name, kStreamOpen, &m_pStream);
    return SUCCEEDED(m_hResult);
}

void CStorageEnh::ReleaseStream() {
    if (m_pStream) m_pStream->Release();
    m_pStream = nullptr;
}

// A second call finds null pointers and does nothing. The last result changes only when the commit
// fails, so an earlier result outlives a successful close.
void CStorageEnh::Close() {
    ReleaseStream();
    if (m_pRoot) {
        if (m_pStorage) m_pStorage->Release();
        // The release writes the file as well; committing first lets a
        // failure (a full disk) be seen.
        const HRESULT hr = m_pRoot->Commit(STGC_DEFAULT);
        if (FAILED(hr)) m_hResult = hr;
        m_pRoot->Release();
    }
    m_pStorage = nullptr;
    m_pRoot = nullptr;
}

bool CStorageEnh::ReadExact(void* buffer, ULONG count) {
    if (!m_pStream) return false;
    ULONG got = 0;
    m_hResult = m_pStream->Read(buffer, count, &got);
    // A short read, as at the end of the stream, gives false although the last result may still be
    // a success code.
    return SUCCEEDED(m_hResult) && got == count;
}

bool CStorageEnh::WriteAll(const void* buffer, ULONG count) {
    if (!m_pStream) return false;
    ULONG written = 0;
    m_hResult = m_pStream->Write(buffer, count, &written);
    return SUCCEEDED(m_hResult);
}

bool CStorageEnh::Read(int& value) {
    uint8_t b[4];
    if (!ReadExact(b, 4)) return false;
    // Narrowing to 32 bits before the signed cast restores negatives: FF FF FF FF reads as -1.
    value = static_cast<int32_t>(static_cast<uint32_t>(getLE(b, 4)));
    return true;
}

bool CStorageEnh::Read(DWORD& value) {
    uint8_t b[4];
    if (!ReadExact(b, 4)) return false;
    value = static_cast<DWORD>(getLE(b, 4));
    return true;
}

bool CStorageEnh::Read(double& value) {
    static_assert(sizeof(double) == 8);
    uint8_t b[8];
    if (!ReadExact(b, 8)) return false;
    const uint64_t bits = getLE(b, 8);
    std::memcpy(&value, &bits, 8);
    return true;
}

bool CStorageEnh::Read(bool& value) {
    uint8_t b;
    if (!ReadExact(&b, 1)) return false;
    value = b != 0;
    return true;
}

bool CStorageEnh::Read(std::u16string& value) {
    uint8_t b[4];
    if (!ReadExact(b, 4)) return false;
    const uint64_t count = getLE(b, 4);
    if (count == 0) {
        value.clear();
        return true;
    }
    // The count comes from the file: it must fit in what the stream holds.
    uint64_t pos = 0;
    // Moving by 0 from the current position only asks where the stream stands, here just after the
    // count.
    m_hResult = m_pStream->Seek(0, STREAM_SEEK_CUR, &pos);
    if (FAILED(m_hResult)) return false;
    STATSTG st;
    m_hResult = m_pStream->Stat(&st, STATFLAG_NONAME);
    if (FAILED(m_hResult)) return false;
    // The comparison keeps the unsigned subtraction from wrapping to a huge remainder.
    const uint64_t left = st.size > pos ? st.size - pos : 0;
    // Computed in 64 bits, so doubling the largest 32-bit count cannot wrap. A count of 10 needs
    // 20 bytes and is refused when 12 are left, before anything is allocated.
    if (count * 2 > left) {
        m_hResult = STG_E_READFAULT;
        return false;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(count * 2));
    if (!ReadExact(raw.data(), static_cast<ULONG>(raw.size()))) return false;
    std::u16string text(static_cast<size_t>(count), u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(getLE(&raw[2 * i], 2));
    value = std::move(text);
    return true;
}

bool CStorageEnh::Read(std::string& value) {
    std::u16string text;
    if (!Read(text)) return false;
    value = toUtf8(text);
    return true;
}

bool CStorageEnh::Read(void* buffer, ULONG count, ULONG* countRead) {
    if (!m_pStream) return false;
    m_hResult = m_pStream->Read(buffer, count, countRead);
    return SUCCEEDED(m_hResult);
}

bool CStorageEnh::Write(int value) {
    uint8_t b[4];
    putLE(b, static_cast<uint32_t>(value), 4);
    return WriteAll(b, 4);
}

bool CStorageEnh::Write(DWORD value) {
    uint8_t b[4];
    putLE(b, value, 4);
    return WriteAll(b, 4);
}

bool CStorageEnh::Write(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    uint8_t b[8];
    putLE(b, bits, 8);
    return WriteAll(b, 8);
}

bool CStorageEnh::Write(bool value) {
    const uint8_t b = value ? 1 : 0;
    return WriteAll(&b, 1);
}

bool CStorageEnh::Write(std::u16string_view text) {
    // At this limit the units take 4294967294 bytes, which still fits a 32-bit ULONG; one unit
    // more would make 2^32 and wrap to 0.
    if (text.size() > 0x7FFFFFFF) {  // more than a stream can take
        m_hResult = STG_E_MEDIUMFULL;
        return false;
    }
    const auto count = static_cast<uint32_t>(text.size());
    uint8_t b[4];
    putLE(b, count, 4);
    // The count goes out before the units, so a failure further down leaves a count in the stream
    // without its text.
    if (!WriteAll(b, 4)) return false;
    if (count == 0) return true;
    std::vector<uint8_t> raw(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) putLE(&raw[2 * i], text[i], 2);
    return WriteAll(raw.data(), static_cast<ULONG>(raw.size()));
}

// The pointer overloads are needed: without them a text pointer would convert to bool in
// preference to a string view, and one byte would be stored.
bool CStorageEnh::Write(const char16_t* text) { return Write(std::u16string_view(text ? text : u"")); }

// The converted temporary lives until the whole expression ends, so the view stays valid during
// the call.
bool CStorageEnh::Write(std::string_view text) { return Write(std::u16string_view(toUtf16(text))); }

bool CStorageEnh::Write(const char* text) { return Write(std::string_view(text ? text : "")); }

bool CStorageEnh::Write(const void* buffer, ULONG count, ULONG* countWritten) {
    if (!m_pStream) return false;
    m_hResult = m_pStream->Write(buffer, count, countWritten);
    return SUCCEEDED(m_hResult);
}
