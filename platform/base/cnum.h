// Number text in the "C" locale, whatever locale the process runs in.
// The conversions use a private C locale object on the calling thread only,
// so the process locale is never switched (a process-wide switch races with
// every other thread that formats or parses numbers).
#pragma once
#include <cstdarg>
#include <cstdint>
#include <locale.h>
#include <string>

namespace zx {

locale_t cLocale();

std::string cformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vcformat(const char* fmt, va_list args);

// strtod / strtol / strtoul in the "C" locale; end may be null.
double cstrtod(const char* text, char** end = nullptr);
long long cstrtoll(const char* text, char** end = nullptr, int base = 10);
unsigned long long cstrtoull(const char* text, char** end = nullptr, int base = 10);

// Runs a block with the thread's locale set to "C" (for library code that
// formats through the C run time itself), restoring the thread's previous
// locale on exit. Only the calling thread is affected.
class CLocaleScope {
public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

}  // namespace zx
