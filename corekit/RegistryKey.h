// Typed access to one registry key, and the library's locale lock.
//
// Numbers are stored as REG_SZ text in the "C" locale ("%d", "%u", "%.15e",
// booleans as 0 or 1) so that a stored number reads the same in every user
// locale; ReadBinary/WriteBinary store them as REG_DWORD or REG_BINARY.
// Every operation answers the Windows error code of its registry call
// (0 = success); a read that fails leaves the caller's variable untouched.
// Conversions never switch the process locale.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/WinGeometry.h"
#include "platform/base/registry.h"
#include "platform/base/wintypes.h"

// The library's application object: it owns the locale lock, one per
// process. Made on first use and never destroyed, so threads that still run
// at exit can use the lock.
class CCorekitApp {
public:
    static CCorekitApp& Instance();
    std::mutex& LocaleLock() { return m_localeLock; }

    CCorekitApp(const CCorekitApp&) = delete;
    CCorekitApp& operator=(const CCorekitApp&) = delete;

private:
    CCorekitApp() = default;
    std::mutex m_localeLock;
};

// Sets the process locale for a category (LC_ALL, LC_NUMERIC, ...) under the
// locale lock. The one way modules switch the process locale. Answers the
// name of the locale now in force for the category (copied while the lock is
// held), or an empty text when the request fails.
std::string SafeSetLocale(int category, const char* locale);

class CRegistryKey {
public:
    // Access rights asked for by every open and create.
    static constexpr DWORD kAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
    // Capacity of the text read buffer in bytes (1024 UTF-16 units).
    static constexpr DWORD kTextBufferBytes = 2048;
    // Capacity of the name buffers of the enumerations, in UTF-16 units
    // including the terminator.
    static constexpr DWORD kNameBufferChars = 512;

    CRegistryKey();
    // Opens root\path, creating it when missing; the result is not reported
    // (use Open when it matters).
    CRegistryKey(HKEY root, std::string_view path);
    virtual ~CRegistryKey();

    // Stores root and path and opens them (see ReOpen). -1 when the root is
    // null or the path empty.
    LONG Open(HKEY root, std::string_view path, bool create);
    // Opens the stored root and path again; with create, a missing key is
    // created (with its missing intermediates) and then opened.
    LONG ReOpen(bool create);
    void Close();
    bool IsOpen() const { return m_hKey != nullptr; }

    LONG Read(std::string_view name, std::string& value) const;
    LONG Read(std::string_view name, int& value) const;
    LONG Read(std::string_view name, DWORD& value) const;
    LONG Read(std::string_view name, double& value) const;
    LONG Read(std::string_view name, bool& value) const;

    LONG Write(std::string_view name, std::string_view value) const;
    LONG Write(std::string_view name, const char* value) const;
    LONG Write(std::string_view name, int value) const;
    LONG Write(std::string_view name, DWORD value) const;
    LONG Write(std::string_view name, double value) const;
    LONG Write(std::string_view name, bool value) const;

    LONG ReadBinary(std::string_view name, int& value) const;
    LONG ReadBinary(std::string_view name, DWORD& value) const;
    LONG ReadBinary(std::string_view name, bool& value) const;
    // Reads up to size bytes into data; size becomes the value's byte count.
    LONG ReadBinary(std::string_view name, void* data, DWORD& size) const;

    LONG WriteBinary(std::string_view name, int value) const;
    LONG WriteBinary(std::string_view name, DWORD value) const;
    LONG WriteBinary(std::string_view name, bool value) const;
    LONG WriteBinary(std::string_view name, const void* data, DWORD size) const;

    // Replaces names with the sub-key (value) names of the open key, in
    // enumeration order; answers their number.
    int EnumKeys(std::vector<std::string>& names) const;
    int EnumValues(std::vector<std::string>& names) const;
    // Whether the open key has a sub-key of that name, compared without case.
    BOOL HasSubKey(std::string_view name) const;
    // Deletes root\path\name when it has no sub-keys; -1 without a root or
    // with an empty name.
    LONG DeleteEmptySubKey(std::string_view name) const;

    // Integer lists as "10,-3,0" text.
    static std::string ToString(const int* values, int count);
    // Parses up to count comma-separated integers; answers how many were stored.
    static int FromString(std::string_view text, int* values, int count);
    // A window placement as ten comma-separated integers (flags, showCmd,
    // min x/y, max x/y, normal left/top/right/bottom); missing numbers read
    // as 0; the length field is left alone.
    static std::string ToString(const WINDOWPLACEMENT& placement);
    static void FromString(std::string_view text, WINDOWPLACEMENT& placement);

private:
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;
    bool operator==(const CRegistryKey&) const = delete;

    LONG ReadText(std::string_view name, std::string& text) const;
    int Enum(bool keys, std::vector<std::string>& names) const;

    HKEY m_hRoot = nullptr;
    std::string m_strPath;
    HKEY m_hKey = nullptr;
};
