/*
 * Reads and writes the values of one registry key, as locale-independent text or as binary, and
 * turns integer lists and window placements into text and back. Open stores root and path, and
 * ReOpen turns them into the handle that value and enumeration calls work on, so an open must have
 * succeeded first. Numeric reads fetch UTF-8 text through ReadText and then parse it, while
 * numeric writes format the number and go through writeText; the binary overloads bypass text.
 * Close drops only the handle, so the stored root and path still serve ReOpen and
 * DeleteEmptySubKey.
 */
#include "corekit/RegistryKey.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/base/cnum.h"
#include "platform/base/text.h"

CCorekitApp& CCorekitApp::Instance() {
    static CCorekitApp* app = new CCorekitApp;  // never destroyed: see the header
    return *app;
}

// setlocale may answer a pointer into storage that a later call overwrites, so the name is copied
// in the return statement, before the guard releases the lock. A null locale only queries the
// current name.
std::string SafeSetLocale(int category, const char* locale) {
    std::lock_guard<std::mutex> guard(CCorekitApp::Instance().LocaleLock());
    const char* now = std::setlocale(category, locale);
    return now ? std::string(now) : std::string();
}

namespace {

// Integer text the way the settings have always been read: leading blanks
// skipped, an optional sign, digits up to the first other character; no
// digits read as 0. Out-of-range numbers saturate.
int parseInt(const char* text) {
    const long long v = zx::cstrtoll(text);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int>(v);
}

// Unsigned decimal text: a leading minus negates modulo 2^32, as the C
// library's unsigned conversion does for a 32-bit number; magnitudes beyond
// 32 bits saturate.
DWORD parseDword(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // With the sign already consumed, a second sign or a blank after it also counts as no digits,
    // so "+-5" and "- 5" give 0.
    if (*p < '0' || *p > '9') return 0;  // no digits
    const unsigned long long mag = zx::cstrtoull(p);
    if (mag > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    const DWORD v = static_cast<DWORD>(mag);
    // "-1" has magnitude 1 and gives 4294967295; a magnitude beyond 32 bits has already returned
    // the maximum, whatever its sign.
    return negative ? static_cast<DWORD>(0u - v) : v;
}

LONG writeText(HKEY key, std::string_view name, std::string_view text) {
    return zx::reg::setString(key, name, text);
}

}  // namespace

CRegistryKey::CRegistryKey() = default;

CRegistryKey::CRegistryKey(HKEY root, std::string_view path) { Open(root, path, true); }

CRegistryKey::~CRegistryKey() { Close(); }

LONG CRegistryKey::Open(HKEY root, std::string_view path, bool create) {
    m_hRoot = root;
    m_strPath = std::string(path);
    return ReOpen(create);
}

LONG CRegistryKey::ReOpen(bool create) {
    if (!m_hRoot || m_strPath.empty()) return -1;
    // Releasing the old handle first means that any failure below leaves the object closed, with
    // IsOpen answering false.
    Close();
    // A created key is always used through a handle of its own open. The
    // loop is bounded: a key deleted again between create and open is
    // reported rather than chased.
    for (int attempt = 0;; ++attempt) {
        HKEY h = nullptr;
        const LONG r = zx::reg::openKey(m_hRoot, m_strPath, &h);
        if (r == ERROR_SUCCESS) {
            m_hKey = h;
            return ERROR_SUCCESS;
        }
        // Attempts 0 and 1 may each create the key, and attempt 2 only opens it: at most three
        // opens and two creates. Errors other than a missing key are answered at once.
        if (r != ERROR_FILE_NOT_FOUND || !create || attempt >= 2) return r;
        HKEY made = nullptr;
        if (const LONG c = zx::reg::createKey(m_hRoot, m_strPath, &made)) return c;
        zx::reg::closeKey(made);
    }
}

// Clearing the handle makes a second call do nothing, which matters since ReOpen and the
// destructor both call this.
void CRegistryKey::Close() {
    if (m_hKey) {
        zx::reg::closeKey(m_hKey);
        m_hKey = nullptr;
    }
}

LONG CRegistryKey::ReadText(std::string_view name, std::string& text) const {
    // The value's bytes, at most the text buffer; a value that does not fit
    // answers ERROR_MORE_DATA.
    uint8_t buf[kTextBufferBytes];
    DWORD size = sizeof buf;
    if (const LONG r = zx::reg::queryValue(m_hKey, name, nullptr, buf, &size)) return r;
    // The data is UTF-16LE; it ends at its terminator or at the end of the
    // data (a missing terminator is supplied, an odd last byte dropped).
    std::u16string w;
    // Units are put together byte by byte, so the host's byte order doesn't matter: 0x31 0x00
    // gives '1'. With size 5 the loop takes offsets 0 and 2 and stops at 4.
    for (DWORD i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
        if (c == 0) break;
        w += c;
    }
    text = zx::toUtf8(w);
    return ERROR_SUCCESS;
}

LONG CRegistryKey::Read(std::string_view name, std::string& value) const {
    return ReadText(name, value);
}

LONG CRegistryKey::Read(std::string_view name, int& value) const {
    std::string text;
    if (const LONG r = ReadText(name, text)) return r;
    value = parseInt(text.c_str());
    return ERROR_SUCCESS;
}

LONG CRegistryKey::Read(std::string_view name, DWORD& value) const {
    std::string text;
    if (const LONG r = ReadText(name, text)) return r;
    value = parseDword(text.c_str());
    return ERROR_SUCCESS;
}

LONG CRegistryKey::Read(std::string_view name, double& value) const {
    std::string text;
    if (const LONG r = ReadText(name, text)) return r;
    value = zx::cstrtod(text.c_str());
    return ERROR_SUCCESS;
}

LONG CRegistryKey::Read(std::string_view name, bool& value) const {
    int n = 0;
    // n is an int, so this picks the overload that parses a signed number: "2" reads as true, and
    // text without digits, such as "yes", as false.
    if (const LONG r = Read(name, n)) return r;
    value = n != 0;
    return ERROR_SUCCESS;
}

LONG CRegistryKey::Write(std::string_view name, std::string_view value) const {
    return writeText(m_hKey, name, value);
}

// Without this overload a string literal would go to the bool one, because pointer to bool is a
// standard conversion and is preferred over the user-defined one to string_view. Null is written
// as empty text.
LONG CRegistryKey::Write(std::string_view name, const char* value) const {
    return writeText(m_hKey, name, value ? std::string_view(value) : std::string_view());
}

LONG CRegistryKey::Write(std::string_view name, int value) const {
    return writeText(m_hKey, name, zx::cformat("%d", value));
}

LONG CRegistryKey::Write(std::string_view name, DWORD value) const {
    return writeText(m_hKey, name, zx::cformat("%u", value));
}

LONG CRegistryKey::Write(std::string_view name, double value) const {
    return writeText(m_hKey, name, zx::cformat("%.15e", value));
}

LONG CRegistryKey::Write(std::string_view name, bool value) const {
    return writeText(m_hKey, name, value ? "1" : "0");
}

LONG CRegistryKey::ReadBinary(std::string_view name, DWORD& value) const {
    // Zero-filled so that a value shorter than four bytes reads with its missing high bytes as 0:
    // the single byte 0x05 gives 5.
    uint8_t b[4] = {};
    DWORD size = sizeof b;
    if (const LONG r = zx::reg::queryValue(m_hKey, name, nullptr, b, &size)) return r;
    value = DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
    return ERROR_SUCCESS;
}

LONG CRegistryKey::ReadBinary(std::string_view name, int& value) const {
    DWORD v = 0;
    if (const LONG r = ReadBinary(name, v)) return r;
    value = static_cast<int>(v);
    return ERROR_SUCCESS;
}

LONG CRegistryKey::ReadBinary(std::string_view name, bool& value) const {
    DWORD v = 0;
    if (const LONG r = ReadBinary(name, v)) return r;
    value = v != 0;
    return ERROR_SUCCESS;
}

LONG CRegistryKey::ReadBinary(std::string_view name, void* data, DWORD& size) const {
    return zx::reg::queryValue(m_hKey, name, nullptr, data, &size);
}

LONG CRegistryKey::WriteBinary(std::string_view name, DWORD value) const {
    return zx::reg::setDword(m_hKey, name, value);
}

LONG CRegistryKey::WriteBinary(std::string_view name, int value) const {
    return WriteBinary(name, static_cast<DWORD>(value));
}

LONG CRegistryKey::WriteBinary(std::string_view name, bool value) const {
    return WriteBinary(name, static_cast<DWORD>(value ? 1 : 0));
}

LONG CRegistryKey::WriteBinary(std::string_view name, const void* data, DWORD size) const {
    return zx::reg::setValue(m_hKey, name, REG_BINARY, data, size);
}

int CRegistryKey::Enum(bool keys, std::vector<std::string>& names) const {
    names.clear();
    for (DWORD i = 0;; ++i) {
        std::string name;
        const LONG r = keys ? zx::reg::enumKey(m_hKey, i, &name) : zx::reg::enumValue(m_hKey, i, &name);
        // The index runs until the call answers anything but success, so the end of the list and
        // an error both finish the loop, and the names gathered so far are kept.
        if (r != ERROR_SUCCESS) break;
        names.push_back(std::move(name));
    }
    return static_cast<int>(names.size());
}

int CRegistryKey::EnumKeys(std::vector<std::string>& names) const { return Enum(true, names); }

int CRegistryKey::EnumValues(std::vector<std::string>& names) const { return Enum(false, names); }

BOOL CRegistryKey::HasSubKey(std::string_view name) const {
    for (DWORD i = 0;; ++i) {
        std::string sub;
        if (zx::reg::enumKey(m_hKey, i, &sub) != ERROR_SUCCESS) return FALSE;
        if (zx::equalsNoCase(sub, name)) return TRUE;
    }
}

LONG CRegistryKey::DeleteEmptySubKey(std::string_view name) const {
    if (!m_hRoot || name.empty()) return -1;
    // The full path comes from the stored path, not the handle, so this works after Close too:
    // "A\B" with name "C" deletes "A\B\C" below the root.
    std::string full = m_strPath;
    full += '\\';
    full += name;
    return zx::reg::deleteKey(m_hRoot, full);
}

std::string CRegistryKey::ToString(const int* values, int count) {
    std::string out;
    if (!values || count <= 0) return out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        out += zx::cformat("%d", values[i]);
    }
    return out;
}

int CRegistryKey::FromString(std::string_view text, int* values, int count) {
    if (!values || count <= 0) return 0;
    int stored = 0;
    std::string acc;
    for (size_t i = 0; i < text.size() && stored < count; ++i) {
        acc += text[i];
        // A piece ends at a comma or at the last character. It still holds its comma, where
        // parseInt stops. In "5,,7" the middle piece is just "," and is stored as 0, so later
        // numbers keep their positions; "5," stores one number, and empty text none.
        if (text[i] == ',' || i + 1 == text.size()) {
            values[stored++] = parseInt(acc.c_str());
            acc.clear();
        }
    }
    return stored;
}

std::string CRegistryKey::ToString(const WINDOWPLACEMENT& wp) {
    // The order here must match the indices in the FromString counterpart. The casts are needed
    // because braces don't allow narrowing UINT to int; a value above the int range is written as
    // negative and cast back to the same bits there.
    const int v[10] = {static_cast<int>(wp.flags),
                       static_cast<int>(wp.showCmd),
                       wp.ptMinPosition.x,
                       wp.ptMinPosition.y,
                       wp.ptMaxPosition.x,
                       wp.ptMaxPosition.y,
                       wp.rcNormalPosition.left,
                       wp.rcNormalPosition.top,
                       wp.rcNormalPosition.right,
                       wp.rcNormalPosition.bottom};
    return ToString(v, 10);
}

void CRegistryKey::FromString(std::string_view text, WINDOWPLACEMENT& wp) {
    int v[10] = {};
    FromString(text, v, 10);
    wp.flags = static_cast<UINT>(v[0]);
    wp.showCmd = static_cast<UINT>(v[1]);
    wp.ptMinPosition = {v[2], v[3]};
    wp.ptMaxPosition = {v[4], v[5]};
    wp.rcNormalPosition = {v[6], v[7], v[8], v[9]};
}
