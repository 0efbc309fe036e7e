/*
 * Turns VARIANTs, safe arrays, strings, streams and storages into a flat little-endian byte form
 * and back. Writer appends to one buffer and reports trouble as an HRESULT; Reader walks the
 * received bytes and clears ok_ at the first bad or missing value, after which its reads yield
 * zeros or nothing. Both recurse through variant, array and object with a depth limit, and their
 * tags, widths and field order have to change together. Lengths and counts from the input are
 * checked against the bytes left before memory is set aside for them. Streams and storages travel
 * by value, so the reading side gets copies.
 */
#include "platform/bus/wire.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "platform/storage/storage.h"


namespace zx::bus {

using zx::IStorage;
using zx::IStream;

namespace {

// Width of a plain value of type vt in the byte form; 0 for the others.
size_t plainWidth(VARTYPE vt) {
    // Writer and Reader both ask this function, so a type added here crosses in both directions,
    // alone and as an array element. Zero sends the callers on to the types with a form of their
    // own.
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
        return 8;
    default:
        return 0;
    }
}

// Whether a dimension of count elements from lo has an upper bound
// (lo + count - 1) that a LONG holds.
bool boundsFit(uint32_t count, LONG lo) {
    // Worked out in 64 bits so that the sum cannot wrap: 3 elements from -1 end at 1, while 2
    // elements from 2147483647 would end at 2147483648 and are refused. A count of 0 from the
    // lowest LONG is refused too, as its bound would lie one below.
    const int64_t upper = int64_t{lo} + int64_t{count} - 1;
    return upper >= INT32_MIN && upper <= INT32_MAX;
}

// The first byte of an object's form. Reader::object refuses any other value, so a new kind needs
// a branch there and in Writer::object.
constexpr uint8_t kNullObject = 0;
constexpr uint8_t kStreamObject = 2;
constexpr uint8_t kStorageObject = 3;

// Appends the whole contents of a stream to out, after their 32-bit
// length; the stream's seek position is kept.
HRESULT appendStream(IStream* s, std::vector<uint8_t>* out) {
    uint64_t pos = 0;
    STATSTG st;
    if (HRESULT hr = s->Seek(0, STREAM_SEEK_CUR, &pos); FAILED(hr)) return hr;
    if (HRESULT hr = s->Stat(&st, STATFLAG_NONAME); FAILED(hr)) return hr;
    // Checked before the size is narrowed to size_t and ULONG below. The reader applies the same
    // limit.
    if (st.size > kMaxBlob) return DISP_E_OVERFLOW;
    const size_t at = out->size();
    // Leaves four bytes for the length, which is filled in only after the read, when the true
    // number of bytes is known.
    out->resize(at + 4 + static_cast<size_t>(st.size));
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    HRESULT hr = s->Read(out->data() + at + 4, static_cast<ULONG>(st.size), &got);
    // Cuts the buffer to what Read delivered: if Stat said 10 and 7 came, 7 bytes stay and the
    // length says 7.
    out->resize(at + 4 + got);
    // Low byte first, as Writer::u32 does it: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(got >> (8 * i));
    // The position is put back even when the read failed. What was appended stays in out then, so
    // a caller that goes on with the buffer must cut it itself.
    s->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr);
    return hr;
}

// Replaces what the stream holds by n bytes, the position at its start.
HRESULT refill(IStream* s, const uint8_t* data, size_t n) {
    if (HRESULT hr = s->Seek(0, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    // Emptied first, so that old contents longer than n leave no tail.
    if (HRESULT hr = s->SetSize(0); FAILED(hr)) return hr;
    ULONG written = 0;
    if (n) {
        if (HRESULT hr = s->Write(data, static_cast<ULONG>(n), &written); FAILED(hr)) return hr;
        // A short write that reports success still counts as a failure here.
        if (written != n) return STG_E_MEDIUMFULL;
    }
    return s->Seek(0, STREAM_SEEK_SET, nullptr);
}

// Writes the class id, the number of elements and then, for each element, its type byte, its name
// and its contents; a sub-storage's contents are this same form again. readStorage depends on
// exactly this order. After a failure the buffer holds a partial form.
HRESULT writeStorage(Writer& w, IStorage* stg, int depth) {
    if (depth > kMaxStorageDepth) return DISP_E_OVERFLOW;
    STATSTG self;
    if (HRESULT hr = stg->Stat(&self, STATFLAG_NONAME); FAILED(hr)) return hr;
    w.bytes(self.clsid.data(), self.clsid.size());
    std::vector<STATSTG> elements;
    if (HRESULT hr = stg->EnumElements(&elements); FAILED(hr)) return hr;
    w.u32(static_cast<uint32_t>(elements.size()));
    for (const STATSTG& e : elements) {
        w.u8(static_cast<uint8_t>(e.type));
        w.text(e.name);
        if (e.type == STGTY_STREAM) {
            StgRef<IStream> s;
            if (HRESULT hr = stg->OpenStream(e.name, STGM_READ | STGM_SHARE_EXCLUSIVE, s.put()); FAILED(hr)) return hr;
            if (HRESULT hr = appendStream(s.get(), &w.data()); FAILED(hr)) return hr;
        } else {
            StgRef<IStorage> sub;
            if (HRESULT hr = stg->OpenStorage(e.name, STGM_READ | STGM_SHARE_EXCLUSIVE, sub.put()); FAILED(hr))
                return hr;
            if (HRESULT hr = writeStorage(w, sub.get(), depth + 1); FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

}  // namespace

// A null object gives E_NOINTERFACE like one that is no stream. An image without bytes leaves the
// contents as they are and only moves the position.
HRESULT applyStreamImage(IUnknown* o, const StreamImage& image) {
    com::ComPtr<IStream> s;
    if (!o || FAILED(o->QueryInterface(IStream::iid, s.putVoid()))) return E_NOINTERFACE;
    if (image.hasBytes)
        if (HRESULT hr = refill(s.get(), image.bytes.data(), image.bytes.size()); FAILED(hr)) return hr;
    // Has to come last, because refill leaves the position at the start.
    return s->Seek(static_cast<int64_t>(image.position), STREAM_SEEK_SET, nullptr);
}

// Unlike object(), this form carries the seek position: eight bytes of position, a flag byte, the
// length and the contents. A stream of 5 bytes takes 8 + 1 + 4 + 5 = 18.
HRESULT Writer::streamImage(IUnknown* o) {
    com::ComPtr<IStream> s;
    if (!o || FAILED(o->QueryInterface(IStream::iid, s.putVoid()))) return E_NOINTERFACE;
    uint64_t pos = 0;
    if (HRESULT hr = s->Seek(0, STREAM_SEEK_CUR, &pos); FAILED(hr)) return hr;
    const size_t mark = buf_.size();
    u64(pos);
    u8(1);
    if (HRESULT hr = appendStream(s.get(), &buf_); FAILED(hr)) {
        // Takes back everything since mark, so a failed image leaves the buffer as it was.
        buf_.resize(mark);
        return hr;
    }
    return S_OK;
}

// When the input ends early, u8 gives 0 and the function returns through the branch without bytes,
// with ok_ already false. The result must therefore be checked before out is used.
bool Reader::streamImage(StreamImage* out) {
    out->position = u64();
    out->hasBytes = u8() != 0;
    out->bytes.clear();
    if (!out->hasBytes) return ok_;
    const uint32_t n = u32();
    if (!ok_ || n > left() || n > kMaxBlob) return ok_ = false;
    out->bytes.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                      data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
}

// The wider writers are built on this one, low half first, so the byte order is settled here:
// 0x1234 is written as 34 12.
void Writer::u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}
void Writer::u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
}
void Writer::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
}
void Writer::bytes(const void* p, size_t n) {
    if (n == 0) return;  // an empty array's storage may be null
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
}
void Writer::text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
}
// Null and empty strings stay apart: null is the length 0xFFFFFFFF with nothing after it, empty is
// the length 0. The argument must be a real BSTR, since its length is taken from SysStringLen;
// that also lets zeros inside the text through.
void Writer::bstr(const OLECHAR* s) {
    if (!s) {
        u32(0xFFFFFFFFu);
        return;
    }
    const UINT n = SysStringLen(const_cast<BSTR>(s));
    u32(n);
    for (UINT i = 0; i < n; ++i) u16(static_cast<uint16_t>(s[i]));
}

// Writes the type word and then the value. Failures found after the type word leave it in the
// buffer.
HRESULT Writer::variant(const VARIANT& v, int depth) {
    if (depth > kMaxDepth) return DISP_E_TYPEMISMATCH;
    const VARTYPE vt = v.vt;
    const bool byref = (vt & VT_BYREF) != 0;
    const VARTYPE base = vt & ~VT_BYREF;
    if (byref && !v.byref) return E_POINTER;
    // The type goes out with its VT_BYREF bit, from which the reader learns that the argument was
    // passed by reference.
    u16(vt);
    if (base & VT_ARRAY) {
        SAFEARRAY* psa = byref ? *v.pparray : v.parray;
        return array(base & VT_TYPEMASK, psa, depth);
    }
    if (size_t w = plainWidth(base)) {
        // The union's members share one address, so &llVal serves for each plain type. Only w
        // bytes are copied and written: a VT_I2 of 5 gives 05 00.
        const void* p = byref ? v.byref : static_cast<const void*>(&v.llVal);
        uint64_t value = 0;
        std::memcpy(&value, p, w);  // little-endian host
        for (size_t i = 0; i < w; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
        return S_OK;
    }
    switch (base) {
    case VT_EMPTY:
    case VT_NULL:
        return S_OK;
    case VT_BSTR:
        bstr(byref ? *v.pbstrVal : v.bstrVal);
        return S_OK;
    case VT_VARIANT:
        if (!byref) return DISP_E_TYPEMISMATCH;
        // The outer type word, 0x400C, is followed by the complete inner VARIANT. The raised depth
        // ends a chain of VARIANTs that point back at themselves.
        return variant(*v.pvarVal, depth + 1);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return object(byref ? *v.ppunkVal : v.punkVal);
    default:
        return DISP_E_BADVARTYPE;
    }
}

// A stream is tried before a storage, so an object offering both travels as a stream. Its seek
// position is not sent; the reader's copy starts at 0. An object that is neither cannot be sent.
HRESULT Writer::object(IUnknown* o) {
    if (!o) {
        u8(kNullObject);
        return S_OK;
    }
    com::ComPtr<IStream> stream;
    if (SUCCEEDED(o->QueryInterface(IStream::iid, stream.putVoid()))) {
        u8(kStreamObject);
        return appendStream(stream.get(), &buf_);
    }
    com::ComPtr<IStorage> storage;
    if (SUCCEEDED(o->QueryInterface(IStorage::iid, storage.putVoid()))) {
        u8(kStorageObject);
        return writeStorage(*this, storage.get(), 0);
    }
    return DISP_E_TYPEMISMATCH;
}

// Writes the number of dimensions, a count and lower bound for each, first dimension first, and
// then the elements in the order in which they lie in memory.
HRESULT Writer::array(VARTYPE elementVt, SAFEARRAY* psa, int depth) {
    if (!psa) {
        u32(0);  // no dimensions: a null array
        return S_OK;
    }
    const UINT dims = SafeArrayGetDim(psa);
    if (dims > kMaxDims) return DISP_E_TYPEMISMATCH;
    // The counts as the array holds them (its bounds lie last dimension
    // first); an array whose upper bound a LONG cannot hold is not sent,
    // as no reader takes it.
    size_t total = 1;
    for (UINT d = 1; d <= dims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[dims - d];
        if (!boundsFit(b.cElements, b.lLbound)) return DISP_E_OVERFLOW;
        total *= b.cElements;
    }
    u32(dims);
    for (UINT d = 1; d <= dims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[dims - d];
        u32(b.cElements);
        u32(static_cast<uint32_t>(b.lLbound));
    }
    const uint8_t* data = static_cast<const uint8_t*>(psa->pvData);
    const size_t elem = psa->cbElements;
    if (size_t w = plainWidth(elementVt)) {
        // Plain elements are copied as one block, so the array's own element size has to equal the
        // wire width. A 2 by 3 array of VT_R8 gives 6 * 8 = 48 bytes.
        if (w != elem) return DISP_E_TYPEMISMATCH;
        bytes(data, total * w);
        return S_OK;
    }
    for (size_t i = 0; i < total; ++i) {
        const uint8_t* e = data + i * elem;
        if (elementVt == VT_BSTR) {
            BSTR s;
            std::memcpy(&s, e, sizeof s);
            bstr(s);
        } else if (elementVt == VT_VARIANT) {
            if (HRESULT hr = variant(*reinterpret_cast<const VARIANT*>(e), depth + 1); FAILED(hr)) return hr;
        } else {
            return DISP_E_BADVARTYPE;
        }
    }
    return S_OK;
}

// Checks that n bytes are left but does not consume them; callers advance pos_. Since pos_ stays
// within the data, the subtraction cannot wrap, which pos_ + n could for a large n.
bool Reader::take(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t Reader::u8() {
    if (!take(1)) return 0;
    return data_[pos_++];
}
uint16_t Reader::u16() {
    if (!take(2)) return 0;
    uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}
// The halves are read in separate statements because the operands of one expression have no fixed
// order. If the input ends between them, the low half is still returned, so ok_ decides whether
// the number counts.
uint32_t Reader::u32() {
    uint32_t lo = u16();
    uint32_t hi = u16();
    return lo | (hi << 16);
}
uint64_t Reader::u64() {
    uint64_t lo = u32();
    uint64_t hi = u32();
    return lo | (hi << 32);
}
bool Reader::bytes(void* out, size_t n) {
    if (!take(n)) return false;
    if (n == 0) return true;  // an empty array has no storage to copy into
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
}
std::string Reader::text() {
    const uint32_t n = u32();
    if (!take(n)) return {};
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
}
// On success the caller owns the string; a null result with true is a null BSTR and no failure.
bool Reader::bstr(BSTR* out) {
    *out = nullptr;
    const uint32_t n = u32();
    if (!ok_) return false;
    if (n == 0xFFFFFFFFu) return true;
    // Each character takes two bytes, and dividing avoids an overflow of n * 2: with 5 bytes left,
    // at most 2 characters pass.
    if (n > left() / 2) return ok_ = false;
    std::u16string s(n, u'\0');
    for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(u16());
    *out = SysAllocStringLen(s.data(), n);
    return ok_;
}

// Expects out to be an initialised VARIANT, since it is cleared first. A by-reference argument
// comes back as its plain value, with its type in refVt: a reference to a VARIANT holding the
// VT_I4 7 gives VT_VARIANT there and VT_I4 7 in out. Callers that pass no refVt refuse references.
bool Reader::variant(VARIANT* out, VARTYPE* refVt, int depth) {
    VariantClear(out);
    if (refVt) *refVt = VT_EMPTY;
    if (depth > kMaxDepth) return ok_ = false;
    VARTYPE vt = u16();
    if (!ok_) return false;
    const bool byref = (vt & VT_BYREF) != 0;
    if (byref) {
        if (!refVt) return ok_ = false;  // only arguments may be by reference
        vt &= ~VT_BYREF;
        *refVt = vt;
    }
    if (vt & VT_ARRAY) {
        SAFEARRAY* psa = nullptr;
        if (!array(vt & VT_TYPEMASK, &psa, depth)) return false;
        // The type is set only once the value has been read, so a failed read leaves out empty and
        // its owner can clear it without harm.
        out->vt = vt;
        out->parray = psa;
        return true;
    }
    if (size_t w = plainWidth(vt)) {
        uint64_t value = 0;
        for (size_t i = 0; i < w; ++i) value |= uint64_t{u8()} << (8 * i);
        if (!ok_) return false;
        out->vt = vt;
        std::memcpy(&out->llVal, &value, w);
        return true;
    }
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        out->vt = vt;
        return true;
    case VT_BSTR: {
        BSTR s;
        if (!bstr(&s)) return false;
        out->vt = VT_BSTR;
        out->bstrVal = s;
        return true;
    }
    case VT_VARIANT:
        // A by-reference VARIANT: the value it held.
        if (!byref) return ok_ = false;
        // Reads straight into out, so no second VARIANT has to be allocated for the inner value.
        return variant(out, nullptr, depth + 1);
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* o = nullptr;
        if (!object(&o)) return false;
        if (o && vt == VT_DISPATCH) {
            o->Release();  // streams and storages are no dispatch objects
            return ok_ = false;
        }
        out->vt = vt;
        // The reference that object() returned now belongs to the VARIANT.
        out->punkVal = o;
        return true;
    }
    default:
        return ok_ = false;
    }
}

namespace {

// Fills stg from the reader (the form writeStorage wrote).
bool readStorage(Reader& rd, IStorage* stg, int depth) {
    if (depth > kMaxStorageDepth) return false;
    StgClassId clsid{};
    if (!rd.bytes(clsid.data(), clsid.size())) return false;
    stg->SetClass(clsid);
    const uint32_t count = rd.u32();
    // An element takes at least 5 bytes, one for its type and four for the length of its name.
    // With 12 bytes left, a count above 2 is refused before the loop starts.
    if (!rd.ok() || count > rd.left() / 5) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t type = rd.u8();
        const std::string name = rd.text();
        if (!rd.ok()) return false;
        if (type == STGTY_STREAM) {
            const uint32_t n = rd.u32();
            // Tested before the vector is sized, so a false length cannot ask for more memory than
            // the input itself has bytes.
            if (!rd.ok() || n > rd.left()) return false;
            std::vector<uint8_t> b(n);
            rd.bytes(b.data(), n);
            StgRef<IStream> s;
            if (FAILED(stg->CreateStream(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.put()))) return false;
            ULONG written = 0;
            if (n && FAILED(s->Write(b.data(), n, &written))) return false;
        } else if (type == STGTY_STORAGE) {
            StgRef<IStorage> sub;
            if (FAILED(stg->CreateStorage(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.put()))) return false;
            if (!readStorage(rd, sub.get(), depth + 1)) return false;
        } else {
            return false;
        }
    }
    return rd.ok();
}

// A file name for a storage copy, unique in this process.
std::string copyPath() {
    // The atomic counter gives threads different numbers; the process id in the name keeps
    // processes apart that share the temporary folder.
    static std::atomic<unsigned> n{0};
    return (std::filesystem::temp_directory_path() /
            ("zx-stgcopy-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".stg"))
        .string();
}

}  // namespace

// The caller owns the reference put in out. A null object is a success with *out null.
bool Reader::object(IUnknown** out) {
    *out = nullptr;
    const uint8_t tag = u8();
    if (!ok_) return false;
    if (tag == kNullObject) return true;
    if (tag == kStreamObject) {
        const uint32_t n = u32();
        if (!ok_ || n > left() || n > kMaxBlob) return ok_ = false;
        IStream* s = nullptr;
        if (FAILED(CreateMemoryStream(&s))) return ok_ = false;
        if (FAILED(refill(s, data_.data() + pos_, n))) {
            s->Release();
            return ok_ = false;
        }
        // Advanced only after the copy, which reads its bytes at pos_.
        pos_ += n;
        *out = s;
        return true;
    }
    if (tag == kStorageObject) {
        // Built as a compound file, then opened for reading only; the file
        // goes at once (the storage holds its tree in memory).
        const std::string path = copyPath();
        IStorage* stg = nullptr;
        if (FAILED(StgCreateDocfile(path, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &stg)))
            return ok_ = false;
        const bool filled = readStorage(*this, stg, 0);
        // The storage was opened exclusively, so it has to be released before the same path is
        // opened again below.
        stg->Release();
        IStorage* copy = nullptr;
        if (filled) StgOpenStorage(path, STGM_READ | STGM_SHARE_DENY_WRITE, &copy);
        // Runs whether or not the filling worked, so a refused input leaves no file behind. The
        // null check after it covers both a failed fill and a failed open.
        std::filesystem::remove(path);
        if (!copy) return ok_ = false;
        *out = copy;
        return true;
    }
    return ok_ = false;
}

// Mirrors Writer::array. On success the caller owns the array, and zero dimensions give a null
// array with true.
bool Reader::array(VARTYPE elementVt, SAFEARRAY** out, int depth) {
    *out = nullptr;
    const uint32_t dims = u32();
    if (!ok_ || dims > kMaxDims) return ok_ = false;
    if (dims == 0) return true;
    const size_t w = plainWidth(elementVt);
    // Other element types are refused before any bounds are read; they have no form inside an
    // array.
    if (!w && elementVt != VT_BSTR && elementVt != VT_VARIANT) return ok_ = false;
    // Every element takes at least w bytes (BSTRs 4, VARIANTs 2).
    const size_t least = w ? w : (elementVt == VT_BSTR ? 4 : 2);
    std::vector<SAFEARRAYBOUND> bounds(dims);
    bool empty = false;
    for (uint32_t d = 0; d < dims; ++d) {
        const uint32_t count = u32();
        const LONG lo = static_cast<LONG>(u32());
        if (!ok_) return false;
        if (!boundsFit(count, lo)) return ok_ = false;
        empty = empty || count == 0;
        bounds[d] = SAFEARRAYBOUND{count, lo};  // first dimension first, as SafeArrayCreate takes them
    }
    // The elements must fit in what is left; an empty array (any count 0)
    // has none, whatever its other dimensions say.
    size_t total = 0;
    if (!empty) {
        const size_t room = left() / least;
        total = 1;
        for (const SAFEARRAYBOUND& b : bounds) {
            // Compares by division so that the product cannot overflow; no count is 0 here. With
            // 100 bytes left and 8-byte elements, room is 12: 3 by 4 passes (1 <= 4, then 3 <= 3),
            // while 3 by 5 fails as 3 > 12 / 5 = 2.
            if (total > room / b.cElements) return ok_ = false;
            total *= b.cElements;
        }
    }
    // The elements start out zeroed, that is as null BSTRs or VT_EMPTY. The loop below needs this,
    // because variant() clears its target first, and so does destroying an array that is only
    // partly filled.
    SAFEARRAY* psa = SafeArrayCreate(elementVt, dims, bounds.data());
    if (!psa) return ok_ = false;
    uint8_t* data = static_cast<uint8_t*>(psa->pvData);
    if (w) {
        bytes(data, total * w);
    } else {
        for (size_t i = 0; i < total && ok_; ++i) {
            uint8_t* e = data + i * psa->cbElements;
            if (elementVt == VT_BSTR) {
                BSTR s;
                // Copies the pointer only; the string now belongs to the array and is freed with
                // it.
                if (bstr(&s)) std::memcpy(e, &s, sizeof s);
            } else {
                variant(reinterpret_cast<VARIANT*>(e), nullptr, depth + 1);
            }
        }
    }
    if (!ok_) {
        // Frees the elements read so far along with the array, so a failure halfway leaks nothing.
        SafeArrayDestroy(psa);
        return false;
    }
    *out = psa;
    return true;
}

}  // namespace zx::bus
