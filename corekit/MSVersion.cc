/*
 * Mirrors three version numbers between memory and the registry through one key object, which the
 * constructor opens and Store reopens for each write, closing it after use.
 */
#include "corekit/MSVersion.h"

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"

namespace {
std::string settingsKey() {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + "\\Settings";
}
}  // namespace

CMSVersion::CMSVersion() : m_pKey(std::make_unique<CRegistryKey>()) {
    CMSStrings logs;  // points the system logs into the install folder
    m_pKey->Open(HKEY_LOCAL_MACHINE, settingsKey(), true);
    DWORD v = 0;
    // A failed read keeps the member's default: 1, 1 or 0.
    if (m_pKey->Read("OSMajorVer", v) == ERROR_SUCCESS) m_byMajor = static_cast<uint8_t>(v);
    if (m_pKey->Read("OSMinorVer", v) == ERROR_SUCCESS) m_byMinor = static_cast<uint8_t>(v);
    if (m_pKey->Read("OSBuild", v) == ERROR_SUCCESS) m_wBuild = static_cast<uint16_t>(v);
    m_pKey->Close();
}

// Defined here because unique_ptr's deleter needs the complete CRegistryKey, which the header only
// declares.
CMSVersion::~CMSVersion() = default;

void CMSVersion::Store(const char* name, DWORD value) {
    m_pKey->ReOpen(true);
    m_pKey->Write(name, value);
    m_pKey->Close();
}

void CMSVersion::SetOSMajorVer(DWORD value) {
    m_byMajor = static_cast<uint8_t>(value);
    // Passes the narrowed field, not the argument, so memory and registry get the same number: 300
    // becomes 44.
    Store("OSMajorVer", m_byMajor);
}

void CMSVersion::SetOSMinorVer(DWORD value) {
    m_byMinor = static_cast<uint8_t>(value);
    Store("OSMinorVer", m_byMinor);
}

void CMSVersion::SetOSBuild(DWORD value) {
    m_wBuild = static_cast<uint16_t>(value);
    Store("OSBuild", m_wBuild);
}
