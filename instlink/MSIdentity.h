// The instrument's identity (system, source fitting, detector polarity) and
// the configured identity kept in the registry.
#pragma once
#include "corekit/RegistryKey.h"
#include "instlink/MSIOTypes.h"

class CMSIdentity {
  public:
    CMSIdentity() = default;
    // The ids are stored as given, without a check against the enumerations, so an unlisted number
    // is kept as it is.
    CMSIdentity(int system, int source, int detector)
        : m_nSystemID(system), m_nSourceID(source), m_nDetectorID(detector) {}
    CMSIdentity(const CMSIdentity&) = default;
    CMSIdentity& operator=(const CMSIdentity&) = default;
    virtual ~CMSIdentity() = default;

    void Initialise(int system, int source, int detector) {
        m_nSystemID = system;
        m_nSourceID = source;
        m_nDetectorID = detector;
    }
    int GetSystemID() const { return m_nSystemID; }
    int GetSourceID() const { return m_nSourceID; }
    int GetDetectorID() const { return m_nDetectorID; }
    void SetSystemID(int id) { m_nSystemID = id; }
    void SetSourceID(int id) { m_nSourceID = id; }
    void SetDetectorID(int id) { m_nDetectorID = id; }

    // All three ids must agree: (13, 1, 0) and (13, 1, 1) are different identities.
    bool operator==(const CMSIdentity& o) const {
        return m_nSystemID == o.m_nSystemID && m_nSourceID == o.m_nSourceID &&
               m_nDetectorID == o.m_nDetectorID;
    }
    bool operator!=(const CMSIdentity& o) const { return !(*this == o); }

  private:
    // Without arguments an identity is (12, 3, 0): LC prototype, no source, positive only.
    int m_nSystemID = MSIO_ID_LCPROTOTYPE;
    int m_nSourceID = MSIO_ID_NONE;
    int m_nDetectorID = MSIO_ID_POSONLY;
};

// The configured identity: HKEY_LOCAL_MACHINE <product key>\Settings, values
// "SystemID", "SourceID", "DetectorID"; read once, at construction.
class CMSConfig {
  public:
    CMSConfig();
    virtual ~CMSConfig();
    CMSConfig(const CMSConfig&) = delete;
    CMSConfig& operator=(const CMSConfig&) = delete;

    // Hands out a copy; changing it affects neither this object nor the registry.
    CMSIdentity GetIdentity() const { return m_Identity; }
    int GetSystemID() const { return m_Identity.GetSystemID(); }
    int GetSourceID() const { return m_Identity.GetSourceID(); }
    int GetDetectorID() const { return m_Identity.GetDetectorID(); }
    void SetSystemID(int id);
    void SetSourceID(int id);
    void SetDetectorID(int id);

  private:
    void writeValue(const char* name, int value);

    CRegistryKey m_Key;
    // The fallback for values the registry does not supply, (12, 2, 1), which differs from the
    // default of CMSIdentity in source and detector. With only "SourceID" stored, as 1, the
    // configured identity becomes (12, 1, 1).
    CMSIdentity m_Identity{MSIO_ID_LCPROTOTYPE, MSIO_ID_ESAP, MSIO_ID_POSNEG};
};
