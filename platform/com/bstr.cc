/*
 * Allocates, measures, replaces and frees length-prefixed strings. New blocks all come from
 * allocBytes, and the pointer handed out lies kPrefix bytes inside the block, so it must go back
 * through SysFreeString rather than free. Lengths are read from the prefix, not found by looking
 * for a zero, so text with embedded zeros keeps its full length.
 */
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/text.h"

namespace {

// Layout of one allocation: [uint32 byte length][text][zero character].
constexpr size_t kPrefix = sizeof(uint32_t);
constexpr size_t kMaxBytes = 0x7FFFFFF0;

// Null data gives zero-filled text. Two characters take 4 + 4 + 2 = 10 bytes, and the caller gets
// the address at offset 4.
BSTR allocBytes(const void* data, size_t bytes) {
    if (bytes > kMaxBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    uint32_t len = static_cast<uint32_t>(bytes);
    std::memcpy(block, &len, kPrefix);
    if (data) std::memcpy(block + kPrefix, data, bytes);
    else std::memset(block + kPrefix, 0, bytes);
    // Written as two single bytes because an odd byte count puts the terminator at an odd address.
    block[kPrefix + bytes] = 0;
    block[kPrefix + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + kPrefix);
}

size_t textLength(const OLECHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return allocBytes(text, textLength(text) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
    return allocBytes(text, size_t{len} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* data, UINT len) {
    return allocBytes(data, len);
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    if (!bstr) return FALSE;
    // The copy is made before the old string is freed, so text may point into *bstr. Null text
    // leaves *bstr null and still answers TRUE.
    BSTR n = text ? SysAllocString(text) : nullptr;
    if (text && !n) return FALSE;
    SysFreeString(*bstr);
    *bstr = n;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT len) {
    if (!bstr) return FALSE;
    BSTR n = SysAllocStringLen(text, len);
    if (!n) return FALSE;
    SysFreeString(*bstr);
    *bstr = n;
    return TRUE;
}

void SysFreeString(BSTR bstr) {
    if (bstr) std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    uint32_t len;
    std::memcpy(&len, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
    return len;
}

UINT SysStringLen(BSTR bstr) {
    // An odd byte length rounds down: 5 bytes count as 2 characters.
    return SysStringByteLen(bstr) / sizeof(OLECHAR);
}

namespace zx::com {

BSTR allocBstr(std::u16string_view text) {
    return allocBytes(text.data(), text.size() * sizeof(OLECHAR));
}

BSTR allocBstr(std::string_view utf8) {
    return allocBstr(std::u16string_view(toUtf16(utf8)));
}

std::u16string_view bstrView(const OLECHAR* bstr) {
    if (!bstr) return {};
    return std::u16string_view(bstr, SysStringLen(const_cast<BSTR>(bstr)));
}

std::string bstrToUtf8(const OLECHAR* bstr) {
    return toUtf8(bstrView(bstr));
}

}  // namespace zx::com
