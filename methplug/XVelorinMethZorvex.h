// The method plug-in object: opens a method file, serves single values of
// its instrument method on an XML document, adds and removes scans, and on
// Close writes the method back and has the host's header object save the
// host's part of the file.
//
// Scans are numbered 0 to F-1 for the FULL_SCAN elements and F to F+S-1 for
// the SIM_SCAN elements, in document order. A value of a scan is the
// element of that name with the scan's number (DMCENTREMASS: the SIM scan's
// number among the SIM scans), so documents are expected to carry one
// element of each name per scan, as the method editor writes them.
//
// A member needing a document when none is loaded, or an element the
// document lacks, answers E_FAIL and changes nothing; getters that fail
// leave their output untouched.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "methplug/MethplugLib.h"
#include "platform/com/unknown.h"
#include "platform/xml/xml.h"

class CMSME_MethodFile;

// The plug-in's error numbers and their HRESULTs.
class CError {
public:
    enum eCode : int16_t {
        OpenFailed = 10003,         // the method cannot be read from the file
        SaveFailed = 10012,         // the method cannot be written to the file
        BadIonMode = 10014,         // IonMode: not 0 or 1
        BadScanIndex = 10015,       // CurrentScanEventIndex: no such scan
        SIMForFullScan = 10016,     // ScanType: 2 for a full scan
        BadScanType = 10017,        // ScanType: not 0 to 3 for a full scan
        CopyFailed = 10018,         // NewFullScan, NewSIMScan: the copy does not load
        WrongScanKind = 10019,      // RemoveFullScan, RemoveSIM: the current scan is of the other kind
    };
    // 0 gives S_OK; any other number, sign-extended, OR 0x80000000.
    static HRESULT HResultFromCode(int16_t code);
};

class CXVelorinMethZorvex final : public zx::com::DispatchImpl<IXVelorinMethZorvex>,
                                  public zx::com::ComObjectBase {
public:
    CXVelorinMethZorvex(IUnknown* outer, zx::com::ModuleLock* module);
    ~CXVelorinMethZorvex() override;
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT Open(BSTR Filename) override;
    HRESULT get_AcquisitionTime(double* pVal) override;
    HRESULT get_AcquisitionType(LONG* pVal) override;
    HRESULT Close(LONG SaveChanges) override;
    HRESULT get_StartMass(double* pVal) override;
    HRESULT put_StartMass(double newVal) override;
    HRESULT get_EndMass(double* pVal) override;
    HRESULT put_EndMass(double newVal) override;
    HRESULT get_StartVoltage(double* pVal) override;
    HRESULT put_StartVoltage(double newVal) override;
    HRESULT get_EndVoltage(double* pVal) override;
    HRESULT put_EndVoltage(double newVal) override;
    HRESULT get_IonMode(LONG* pVal) override;
    HRESULT put_IonMode(LONG newVal) override;
    HRESULT get_IsNegativePolarity(LONG* pVal) override;
    HRESULT put_IsNegativePolarity(LONG newVal) override;
    HRESULT get_CurrentScanEventIndex(int16_t* pVal) override;
    HRESULT put_CurrentScanEventIndex(int16_t newVal) override;
    HRESULT get_MaxScanEventIndex(int16_t* pVal) override;
    HRESULT get_ScanTime(double* pVal) override;
    HRESULT put_ScanTime(double newVal) override;
    HRESULT get_ScanType(LONG* pVal) override;
    HRESULT put_ScanType(LONG newVal) override;
    HRESULT get_StartRetentionTime(double* pVal) override;
    HRESULT put_StartRetentionTime(double newVal) override;
    HRESULT get_EndRetentionTime(double* pVal) override;
    HRESULT put_EndRetentionTime(double newVal) override;
    HRESULT put_NewFullScan(int16_t newVal) override;
    HRESULT put_NewSIMScan(int16_t newVal) override;
    HRESULT put_RemoveFullScan(int16_t newVal) override;
    HRESULT put_RemoveSIM(int16_t newVal) override;
    HRESULT get_Analysis(double* pVal) override;
    HRESULT put_Analysis(double newVal) override;
    HRESULT get_StopAtLC(LONG* pVal) override;
    HRESULT put_StopAtLC(LONG newVal) override;

protected:
    void* findInterface(REFIID riid) override;

private:
    zx::xml::Node Element(const char* name, long index) const;
    HRESULT GetNumber(const char* name, long index, double* pVal) const;
    HRESULT PutNumber(const char* name, long index, double value);
    HRESULT GetText(const char* name, long index, std::string& text) const;
    HRESULT PutText(const char* name, long index, const std::string& text);
    // The index of the current scan's element of name (see the header).
    long ScanElementIndex(const char* name) const;
    bool CurrentIsFullScan() const { return m_nCurrentScan < m_nFullScans; }
    void CountScans();
    double LatestEndTime() const;
    void UpdateAnalysisTime();
    HRESULT AddScan(bool full);
    HRESULT RemoveScan(bool full);

    std::unique_ptr<CMSME_MethodFile> m_pMethodFile;
    std::string m_strInstallPath;
    CError m_Error;
    std::string m_strFileName;
    int16_t m_nCurrentScan = 0;
    int16_t m_nScanCount = 0;
    int32_t m_nFullScans = 0;
    int32_t m_nSIMScans = 0;
    std::string m_strXMLMethod;
    std::optional<zx::xml::Document> m_Document;
};
