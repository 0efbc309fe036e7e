// The host data system's registry settings: a key addressed below the
// host's product key (or below another such key), opened only while a
// value is read, and the description of one numeric setting ("Minimum",
// "Maximum", "Default", "Max Length", "Precision", REG_SZ texts in the "C"
// locale).
//
// Reading never creates a key, and numbers are read with the "C" locale
// conversions, so the process locale is never switched.
#pragma once
#include <cstdint>
#include <string>

#include "platform/base/registry.h"

class CMBRegKey {
public:
    explicit CMBRegKey(int bSaveOnDestroy = 0) : m_bSaveOnDestroy(bSaveOnDestroy) {}
    // A key under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER: the host prefix
    // followed by the text. bCreate creates a missing key.
    CMBRegKey(HKEY root, const std::string& text, int bCreate, int bSaveOnDestroy);
    // A key below a parent key (an empty text names the parent itself).
    CMBRegKey(const CMBRegKey& parent, const std::string& text, int bCreate, int bSaveOnDestroy);
    CMBRegKey(const CMBRegKey& other);
    CMBRegKey& operator=(const CMBRegKey& other);
    virtual ~CMBRegKey();
    virtual int SaveValues() { return 0; }

    int IsValid() const { return m_bAttached && m_bValid; }
    int Open();
    int Create();
    int Close();
    int OpenIfNeeded();
    int CloseIfOpenedHere();

    // The output is written only on success.
    int ReadString(const std::string& name, std::string* value);
    // Base 0: a leading 0x reads hexadecimal, a leading 0 octal.
    int ReadLong(const std::string& name, uint32_t* value);
    int ReadDouble(const std::string& name, double* value);

protected:
    void setUp(int bCreate);

    HKEY m_hKey = nullptr;
    HKEY m_hRoot = nullptr;
    std::string m_strPath;  // full path below the root
    int m_bValid = 0;
    int m_bAttached = 0;
    int m_bSaveOnDestroy = 0;
    int m_bOpenedHere = 0;
};

class CMBDoubleValKey : public CMBRegKey {
public:
    CMBDoubleValKey(const CMBRegKey& parent, const std::string& text, const std::string& valueName, int bCreate,
                    int bSaveOnDestroy);
    int ReadValues();

    double m_dMinimum;
    double m_dMaximum;
    double m_dDefault = 0.0;
    int32_t m_nMaxLength = 9;
    int32_t m_nPrecision = 2;
    std::string m_strValueName;
};

// The host's mass-spectrometer defaults ("Defaults\Mass Spectrometer").
int OpenMassSpecDefaultsKey(CMBRegKey& key);
