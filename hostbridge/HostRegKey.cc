/*
 * Resolves a registry path below the host's product key, probes at construction whether the key is
 * there, and reads its REG_SZ values as text, integer or double. Between calls an object normally
 * holds a path and validity flags rather than a handle. A read passes through OpenIfNeeded and
 * CloseIfOpenedHere, so a handle the caller got from Open stays open across reads. A failed Open
 * clears m_bValid, after which OpenIfNeeded and Close refuse. The numeric-setting class builds on
 * this and takes its limits and format from a subkey named after the setting.
 */
#include "hostbridge/HostRegKey.h"

#include <cerrno>
#include <limits>

#include "hostbridge/HostbridgeLib.h"
#include "platform/base/cnum.h"

CMBRegKey::CMBRegKey(HKEY root, const std::string& text, int bCreate, int bSaveOnDestroy)
    : m_bSaveOnDestroy(bSaveOnDestroy) {
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) return;
    m_hRoot = root;
    m_strPath = text.empty() ? hostbridge::kHostRegistryRoot : hostbridge::kHostRegistryPrefix + text;
    setUp(bCreate);
}

CMBRegKey::CMBRegKey(const CMBRegKey& parent, const std::string& text, int bCreate, int bSaveOnDestroy)
    : m_bSaveOnDestroy(bSaveOnDestroy) {
    if (!parent.IsValid()) return;
    m_hRoot = parent.m_hRoot;
    m_strPath = text.empty() ? parent.m_strPath : parent.m_strPath + "\\" + text;
    setUp(bCreate);
}

void CMBRegKey::setUp(int bCreate) {
    m_bAttached = 1;
    m_bValid = 1;
    if (!Open()) {
        // The failed Open has just cleared the flag, and Create does not set it; without this line
        // a newly created key would count as invalid and Close would refuse to release its handle.
        m_bValid = 1;
        if (!bCreate || !Create()) {
            m_bValid = 0;
            return;
        }
    }
    Close();
}

// The handle is not copied, so two objects never close the same one; the copy starts closed and
// opens the path itself when it is read.
CMBRegKey::CMBRegKey(const CMBRegKey& o)
    : m_hRoot(o.m_hRoot), m_strPath(o.m_strPath), m_bValid(o.m_bValid), m_bAttached(o.m_bAttached),
      m_bSaveOnDestroy(o.m_bSaveOnDestroy) {}

CMBRegKey& CMBRegKey::operator=(const CMBRegKey& o) {
    if (this == &o) return *this;
    // Close comes before the flags are overwritten, because it consults the validity of the key
    // this object still names.
    if (m_hKey) Close();
    m_hKey = nullptr;
    m_hRoot = o.m_hRoot;
    m_strPath = o.m_strPath;
    m_bValid = o.m_bValid;
    m_bAttached = o.m_bAttached;
    m_bSaveOnDestroy = o.m_bSaveOnDestroy;
    m_bOpenedHere = 0;
    return *this;
}

CMBRegKey::~CMBRegKey() {
    if (m_hKey) zx::reg::closeKey(m_hKey);
}

int CMBRegKey::Open() {
    if (m_hKey) return 1;
    if (!m_hRoot || zx::reg::openKey(m_hRoot, m_strPath, &m_hKey) != ERROR_SUCCESS) {
        m_hKey = nullptr;
        m_bValid = 0;
        return 0;
    }
    return 1;
}

int CMBRegKey::Create() {
    if (m_hKey) return 1;
    if (!m_hRoot || zx::reg::createKey(m_hRoot, m_strPath, &m_hKey) != ERROR_SUCCESS) {
        m_hKey = nullptr;
        return 0;
    }
    return 1;
}

int CMBRegKey::Close() {
    if (!IsValid()) return 0;
    if (!m_hKey) return 1;
    if (zx::reg::closeKey(m_hKey) != ERROR_SUCCESS) return 0;
    m_hKey = nullptr;
    return 1;
}

int CMBRegKey::OpenIfNeeded() {
    if (!IsValid()) return 0;
    if (m_hKey) return 1;
    if (!Open()) return 0;
    m_bOpenedHere = 1;
    return 1;
}

int CMBRegKey::CloseIfOpenedHere() {
    if (!m_bOpenedHere) return 1;
    m_bOpenedHere = 0;
    return Close();
}

int CMBRegKey::ReadString(const std::string& name, std::string* value) {
    if (!OpenIfNeeded()) return 0;
    DWORD type = 0, size = 0;
    std::string text;
    bool ok = zx::reg::queryValue(m_hKey, name, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
              zx::reg::getString(m_hKey, name, &text) == ERROR_SUCCESS;
    // The handle is released before the result is judged, so a missing value or one of another
    // type does not leave the key open.
    int closed = CloseIfOpenedHere();
    if (!ok || !closed) return 0;
    if (value) *value = text;
    return 1;
}

int CMBRegKey::ReadLong(const std::string& name, uint32_t* value) {
    std::string text;
    if (!ReadString(name, &text)) return 0;
    // Parsed in 64 bits and cut to 32, so the text "-1" arrives as 0xFFFFFFFF and ReadValues casts
    // it back to -1.
    long long v = zx::cstrtoll(text.c_str(), nullptr, 0);
    if (value) *value = static_cast<uint32_t>(v);
    return 1;
}

int CMBRegKey::ReadDouble(const std::string& name, double* value) {
    std::string text;
    if (!ReadString(name, &text)) return 0;
    if (value) *value = zx::cstrtod(text.c_str());
    return 1;
}

CMBDoubleValKey::CMBDoubleValKey(const CMBRegKey& parent, const std::string& text, const std::string& valueName,
                                 int bCreate, int bSaveOnDestroy)
    : CMBRegKey(parent, text, bCreate, bSaveOnDestroy),
      m_dMinimum(std::numeric_limits<double>::lowest()),
      m_dMaximum(std::numeric_limits<double>::max()),
      m_strValueName(valueName) {
    ReadValues();
}

int CMBDoubleValKey::ReadValues() {
    if (!Open()) return 0;
    // The setting's own key is read where it exists; a missing one is not
    // made, so a read leaves the registry as it found it.
    CMBRegKey setting(*this, m_strValueName, 0, m_bSaveOnDestroy);
    if (setting.IsValid()) {
        setting.ReadDouble("Minimum", &m_dMinimum);
        setting.ReadDouble("Maximum", &m_dMaximum);
        setting.ReadDouble("Default", &m_dDefault);
        uint32_t v;
        if (setting.ReadLong("Max Length", &v)) m_nMaxLength = static_cast<int32_t>(v);
        if (setting.ReadLong("Precision", &v)) m_nPrecision = static_cast<int32_t>(v);
    }
    // A missing setting key or value is no failure: the member concerned keeps its initial value,
    // which for the limits is the whole range of double.
    return Close();
}

int OpenMassSpecDefaultsKey(CMBRegKey& key) {
    key = CMBRegKey(HKEY_LOCAL_MACHINE, "Defaults\\Mass Spectrometer", 0, 0);
    return key.IsValid();
}
