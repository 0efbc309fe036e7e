/*
 * Formats and parses numbers through one shared "C" locale object: the parsers pass it to the _l
 * functions, while formatting installs it on the calling thread around vsnprintf.
 */
#include "platform/base/cnum.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zx {

locale_t cLocale() {
    // Made once, on first use, and never freed, so the handle stays valid for later callers.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

CLocaleScope::CLocaleScope() : previous_(uselocale(cLocale())) {}
CLocaleScope::~CLocaleScope() { uselocale(previous_); }

std::string vcformat(const char* fmt, va_list args) {
    CLocaleScope scope;
    char small[256];
    va_list copy;
    // The first vsnprintf uses up the list it is given; args must stay unread for the second.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    // n excludes the terminator: 255 characters fit in small, 256 take the 257-byte buffer.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string cformat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = vcformat(fmt, args);
    va_end(args);
    return s;
}

double cstrtod(const char* text, char** end) { return strtod_l(text, end, cLocale()); }

long long cstrtoll(const char* text, char** end, int base) {
    return strtoll_l(text, end, base, cLocale());
}

unsigned long long cstrtoull(const char* text, char** end, int base) {
    return strtoull_l(text, end, base, cLocale());
}

}  // namespace zx
