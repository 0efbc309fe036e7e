// The Methplug type library: the method plug-in's class and its dual
// interface. The vtable follows IDispatch in DISPID order, each getter
// before its putter.
#pragma once
#include <span>

#include "platform/com/dispatch.h"

inline constexpr GUID LIBID_METHPLUGLib = zx::com::guid("{F990094E-91BB-4A6A-ADCE-7C68D3A60545}");
// The class id that the class table in Module.cc ties to its factory.
inline constexpr CLSID CLSID_XVelorinMethZorvex = zx::com::guid("{DEBC80EA-6CCF-4303-A7A4-6524EC294040}");

// Early-bound callers reach these methods by vtable slot, late-bound ones by DISPID. Inserting,
// removing or reordering a method shifts the slots behind it and breaks callers built against this
// layout.
struct IXVelorinMethZorvex : IDispatch {
    static constexpr IID iid = zx::com::guid("{F1863523-B15B-41B8-A126-101829AB12E8}");
    // Defined in XVelorinMethZorvex.cc; its numbers must agree with the trailing ones here, and a
    // putter shares its getter's number.
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT Open(BSTR Filename) = 0;                            // 1
    virtual HRESULT get_AcquisitionTime(double* pVal) = 0;              // 2
    virtual HRESULT get_AcquisitionType(LONG* pVal) = 0;                // 3
    // SaveChanges is handed on to the method file's Write as a yes or no; zero does not skip that
    // call.
    virtual HRESULT Close(LONG SaveChanges) = 0;                        // 4
    virtual HRESULT get_StartMass(double* pVal) = 0;                    // 5
    virtual HRESULT put_StartMass(double newVal) = 0;
    virtual HRESULT get_EndMass(double* pVal) = 0;                      // 6
    virtual HRESULT put_EndMass(double newVal) = 0;
    virtual HRESULT get_StartVoltage(double* pVal) = 0;                 // 7
    virtual HRESULT put_StartVoltage(double newVal) = 0;
    virtual HRESULT get_EndVoltage(double* pVal) = 0;                   // 8
    // Accepted and ignored, since get_EndVoltage reads 0.
    virtual HRESULT put_EndVoltage(double newVal) = 0;
    virtual HRESULT get_IonMode(LONG* pVal) = 0;                        // 9
    virtual HRESULT put_IonMode(LONG newVal) = 0;
    virtual HRESULT get_IsNegativePolarity(LONG* pVal) = 0;             // 10
    virtual HRESULT put_IsNegativePolarity(LONG newVal) = 0;
    // Selects the scan that the per-scan properties work on, zero-based, full scans before SIM
    // scans.
    virtual HRESULT get_CurrentScanEventIndex(int16_t* pVal) = 0;       // 11
    virtual HRESULT put_CurrentScanEventIndex(int16_t newVal) = 0;
    // Has no putter: the value is recounted from the document at each read.
    virtual HRESULT get_MaxScanEventIndex(int16_t* pVal) = 0;           // 12
    virtual HRESULT get_ScanTime(double* pVal) = 0;                     // 13
    virtual HRESULT put_ScanTime(double newVal) = 0;
    virtual HRESULT get_ScanType(LONG* pVal) = 0;                       // 14
    virtual HRESULT put_ScanType(LONG newVal) = 0;
    virtual HRESULT get_StartRetentionTime(double* pVal) = 0;           // 15
    virtual HRESULT put_StartRetentionTime(double newVal) = 0;
    virtual HRESULT get_EndRetentionTime(double* pVal) = 0;             // 16
    virtual HRESULT put_EndRetentionTime(double newVal) = 0;
    // 17 to 20 are commands in property form: a nonzero value asks for a scan to be added or
    // removed, zero does nothing.
    virtual HRESULT put_NewFullScan(int16_t newVal) = 0;                // 17
    virtual HRESULT put_NewSIMScan(int16_t newVal) = 0;                 // 18
    virtual HRESULT put_RemoveFullScan(int16_t newVal) = 0;             // 19
    virtual HRESULT put_RemoveSIM(int16_t newVal) = 0;                  // 20
    virtual HRESULT get_Analysis(double* pVal) = 0;                     // 21
    virtual HRESULT put_Analysis(double newVal) = 0;
    virtual HRESULT get_StopAtLC(LONG* pVal) = 0;                       // 22
    virtual HRESULT put_StopAtLC(LONG newVal) = 0;
};
