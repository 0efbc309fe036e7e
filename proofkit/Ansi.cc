/*
 * Converts UTF-8 text to an 8-bit code page one character at a time. toWinAnsi copies ASCII bytes
 * straight through and hands the rest to decode, whose code point fromCodePoint maps to a single
 * byte. The output is never longer than the input, so one reserve is enough.
 */
#include "proofkit/Ansi.h"

#include <array>
#include <cstdint>

namespace proofkit {

namespace {

// Code points of the bytes 0x80 to 0x9F; 0 where the code page has none.
constexpr std::array<char32_t, 32> kHigh{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char fromCodePoint(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return char(cp);
    // The zero gaps in kHigh cannot match, because code point 0 has already returned; U+20AC
    // matches at index 0 and gives 0x80.
    for (size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == cp) return char(0x80 + i);
    return '?';
}

// Decodes one well-formed UTF-8 sequence at s[i]; 0 length when there is none.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Bytes from 0xF5 up land in the three-byte branch above, so they are turned down here.
    if (c >= 0xF5) n = 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 would give 0), surrogates and values past U+10FFFF; the
    // 0xC2 limit above already excludes two-byte overlongs.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string toWinAnsi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t n = decode(text, i, cp);
        if (n == 0) {
            out += char(c);
            ++i;
        } else {
            out += fromCodePoint(cp);
            i += n;
        }
    }
    return out;
}

}  // namespace proofkit
