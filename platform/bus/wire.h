// The byte form in which automation values cross between processes.
//
// Rules:
//  - Little-endian, fixed widths. A VARIANT is its type (16 bits) and its
//    value: numbers in their own width, a BSTR as a 32-bit count of UTF-16
//    units (0xFFFFFFFF for a null BSTR) and the units, an array as its
//    element type, dimension count, (count, lower bound) per dimension from
//    the first, then the elements with the first dimension fastest.
//  - A by-reference VARIANT travels as the value it points at, with
//    VT_BYREF kept in its type, so the receiver can build a slot for it.
//  - Interfaces travel as null, as the contents of a stream (a tag, a
//    32-bit length and the bytes; the receiver gets a memory stream at
//    position 0), or as a read-only copy of a storage (its class id and
//    elements, streams with their bytes, sub-storages in turn; the receiver
//    gets a storage opened for reading). Any other object is refused
//    (DISP_E_TYPEMISMATCH). Streams larger than kMaxBlob are refused.
//  - A stream that a call's callee changed goes back to the caller as its
//    image: the seek position (64 bits), whether the contents follow (8
//    bits; not when only the position moved), then a 32-bit length and the
//    bytes. The caller's own stream object takes the image (its contents
//    replaced, its position set), so a stream passed to a member that fills
//    it comes back filled, as it would through a real interface pointer.
//  - Every count read is checked against what is left of the input before
//    anything is allocated; nesting is limited. A reader that meets bad
//    input stops and reports failure; it never reads past its input.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.h"

namespace zx::bus {

// The contents and seek position of a stream.
struct StreamImage {
    uint64_t position = 0;
    bool hasBytes = false;  // else only the position moved
    std::vector<uint8_t> bytes;
    bool operator==(const StreamImage&) const = default;
};
// Makes the stream o hold the image (contents and position).
HRESULT applyStreamImage(IUnknown* o, const StreamImage& image);

class Writer {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(const void* p, size_t n);
    void text(std::string_view s);          // UTF-8 with a 32-bit length
    void bstr(const OLECHAR* s);            // null kept apart from empty
    // Writes v; by-reference values are written as what they point at.
    HRESULT variant(const VARIANT& v, int depth = 0);
    HRESULT array(VARTYPE elementVt, SAFEARRAY* psa, int depth);
    HRESULT object(IUnknown* o);
    // The image of the stream o; E_NOINTERFACE when o is no stream,
    // DISP_E_OVERFLOW when it is larger than kMaxBlob (nothing is written).
    HRESULT streamImage(IUnknown* o);

    std::vector<uint8_t>& data() { return buf_; }

private:
    std::vector<uint8_t> buf_;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? data_.size() - pos_ : 0; }

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    bool bytes(void* out, size_t n);
    std::string text();
    // A new BSTR (null for a null one) in *out.
    bool bstr(BSTR* out);
    // A VARIANT into out (cleared first). For an argument (refVt given) a
    // by-reference value comes back as the value, with *refVt set to the
    // type it referred to (VT_VARIANT for a VARIANT reference); *refVt is
    // VT_EMPTY for a value. Without refVt a by-reference value is refused.
    bool variant(VARIANT* out, VARTYPE* refVt = nullptr, int depth = 0);
    bool streamImage(StreamImage* out);

private:
    bool take(size_t n);
    bool array(VARTYPE elementVt, SAFEARRAY** out, int depth);
    bool object(IUnknown** out);
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Limits of what is accepted from a peer.
constexpr int kMaxDepth = 4;
constexpr uint32_t kMaxDims = 8;
constexpr uint32_t kMaxBlob = 64u << 20;
constexpr int kMaxStorageDepth = 8;

}  // namespace zx::bus
