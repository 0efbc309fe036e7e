// The instrument's firmware version, kept in the product's "\Settings" key as
// "OSMajorVer", "OSMinorVer" and "OSBuild" (unsigned decimal text). Read when
// the object is made; each setter writes its value at once.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/base/wintypes.h"

class CRegistryKey;

class CMSVersion {
public:
    CMSVersion();
    virtual ~CMSVersion();

    DWORD GetOSMajorVer() const { return m_byMajor; }
    DWORD GetOSMinorVer() const { return m_byMinor; }
    DWORD GetOSBuild() const { return m_wBuild; }

    // Each stores the value cut to its field's width (8, 8, 16 bits) and
    // writes it to the registry.
    void SetOSMajorVer(DWORD value);
    void SetOSMinorVer(DWORD value);
    void SetOSBuild(DWORD value);

private:
    CMSVersion(const CMSVersion&) = delete;
    CMSVersion& operator=(const CMSVersion&) = delete;
    bool operator==(const CMSVersion&) const = delete;

    void Store(const char* name, DWORD value);

    std::unique_ptr<CRegistryKey> m_pKey;
    uint8_t m_byMajor = 1;
    uint8_t m_byMinor = 1;
    uint16_t m_wBuild = 0;
};
