/*
 * Loads the three configured ids from the registry once, at construction, then closes the key and
 * reopens it for each single write. A setter changes the copy in memory first, then the registry
 * value.
 */
#include "instlink/MSIdentity.h"

#include "corekit/MSStrings.h"

namespace {
std::string settingsKey() {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + "\\Settings";
}
}  // namespace

CMSConfig::CMSConfig() {
    m_Key.Open(HKEY_LOCAL_MACHINE, settingsKey(), true);
    int value = 0;
    // A value that cannot be read leaves the built-in default of that id alone, so each falls back
    // independently.
    if (m_Key.Read("SystemID", value) == ERROR_SUCCESS) m_Identity.SetSystemID(value);
    if (m_Key.Read("SourceID", value) == ERROR_SUCCESS) m_Identity.SetSourceID(value);
    if (m_Key.Read("DetectorID", value) == ERROR_SUCCESS) m_Identity.SetDetectorID(value);
    m_Key.Close();
}

CMSConfig::~CMSConfig() = default;

void CMSConfig::writeValue(const char* name, int value) {
    m_Key.ReOpen(true);
    m_Key.Write(name, value);
    m_Key.Close();
}

void CMSConfig::SetSystemID(int id) {
    m_Identity.SetSystemID(id);
    writeValue("SystemID", id);
}

void CMSConfig::SetSourceID(int id) {
    m_Identity.SetSourceID(id);
    writeValue("SourceID", id);
}

void CMSConfig::SetDetectorID(int id) {
    m_Identity.SetDetectorID(id);
    writeValue("DetectorID", id);
}
