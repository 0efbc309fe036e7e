// BSTR: a length-prefixed UTF-16 text. The pointer addresses the first
// character; the 32-bit byte length lies just before it and a zero
// character follows the text. A null BSTR is an empty text.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com/hresult.h"

using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);
// len characters from text (uninitialised when text is null), plus terminator.
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
// len bytes from data (uninitialised when data is null), plus a zero character.
BSTR SysAllocStringByteLen(const char* data, UINT len);
// Replaces *bstr by a copy of text; FALSE without memory (the old one stays).
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT len);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

namespace zx::com {

// A new BSTR from UTF-8 (null without memory).
BSTR allocBstr(std::string_view utf8);
BSTR allocBstr(std::u16string_view text);
// The text of a BSTR as UTF-8 (empty for null).
std::string bstrToUtf8(const OLECHAR* bstr);
std::u16string_view bstrView(const OLECHAR* bstr);

// An owning BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::string_view utf8) : s_(allocBstr(utf8)) {}
    explicit Bstr(std::u16string_view text) : s_(allocBstr(text)) {}
    Bstr(const Bstr& o) : s_(o.s_ ? SysAllocStringLen(o.s_, SysStringLen(o.s_)) : nullptr) {}
    Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ~Bstr() { SysFreeString(s_); }
    Bstr& operator=(Bstr o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    static Bstr adopt(BSTR s) {
        Bstr b;
        b.s_ = s;
        return b;
    }
    BSTR get() const { return s_; }
    // Frees what is held and answers a place for an out-parameter.
    BSTR* put() {
        SysFreeString(std::exchange(s_, nullptr));
        return &s_;
    }
    BSTR detach() { return std::exchange(s_, nullptr); }
    UINT length() const { return SysStringLen(s_); }
    std::string utf8() const { return bstrToUtf8(s_); }

private:
    BSTR s_ = nullptr;
};

}  // namespace zx::com
