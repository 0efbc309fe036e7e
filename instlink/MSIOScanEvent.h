// One scan event: a scan that the instrument repeats during an acquisition
// (a full scan over a mass range or a SIM scan around a centre mass), its
// time window, its control block, its place in a group of SIM scans, and
// the last scan of it that the instrument uploaded, with that scan's index
// and noise statistics.
//
// The 20-byte device record travels unchanged to and from the instrument;
// the 27 members are read and written as doubles in engineering units
// through one catalogue, m_sDevice, which also names each member's element
// in the instrument-method document.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/Centroid.h"
#include "instlink/MCAHandler.h"
#include "platform/base/wintypes.h"

class CMSIOControlBlock;
namespace zx {
class IStream;
}

// The scan-event members, in catalogue order: X(enumerator, accessor name).
// clang-format off
#define ZX_SE_MEMBERS(X) \
    X(DMSEName, Unsupported)                   /*  0 */ \
    X(DMZoom, DMZoom)                          /*  1 */ \
    X(DMCentreMass, DMCentreMass)              /*  2 */ \
    X(DMMassSpan, DMMassSpan)                  /*  3 */ \
    X(SEScan, SEScan)                          /*  4 */ \
    X(SEWeight, SEWeight)                      /*  5 */ \
    X(SEScanEvent, SEScanEvent)                /*  6 */ \
    X(SEControl, SEControl)                    /*  7 */ \
    X(SELoTime, SELoTime)                      /*  8 */ \
    X(SEHiTime, SEHiTime)                      /*  9 */ \
    X(SELoMass, SELoMass)                      /* 10 */ \
    X(SEHiMass, SEHiMass)                      /* 11 */ \
    X(SEGroup, SEGroupSE)                      /* 12 */ \
    X(SEGroupFlag, SEGroupFlag)                /* 13 */ \
    X(SEGroupMembers, SEGroupMembers)          /* 14 */ \
    X(SIScanNumber, SIScanNumber)              /* 15 */ \
    X(SIStartTime, SIStartTime)                /* 16 */ \
    X(SITIC, SITIC)                            /* 17 */ \
    X(SIBasePeakIntensity, SIBasePeakIntensity)/* 18 */ \
    X(SIBasePeakMass, SIBasePeakMass)          /* 19 */ \
    X(SILowMass, SILowMass)                    /* 20 */ \
    X(SIHighMass, SIHighMass)                  /* 21 */ \
    X(SIDCLevelMean, SIDCLevelMean)            /* 22 */ \
    X(SIDCLevelSDev, SIDCLevelSDev)            /* 23 */ \
    X(SIZeroLevelMean, SIZeroLevelMean)        /* 24 */ \
    X(SIZeroLevelSDev, SIZeroLevelSDev)        /* 25 */ \
    X(SIWidthHalfHeight, SIWidthHalfHeight)    /* 26 */
// clang-format on

#define ZX_SE_ENUMERATOR(name, acc) name,
enum MSIOSEDataMember : int32_t { ZX_SE_MEMBERS(ZX_SE_ENUMERATOR) SEMembers };
#undef ZX_SE_ENUMERATOR
using eMSIOSEDataMember = MSIOSEDataMember;
static_assert(SEMembers == 27);

// The device record: five little-endian 32-bit words.
//   word 0: bits 0-8 SEScanEvent, 9-17 SEControl, 18 SEScan, 19-22 SEWeight,
//           23-31 SEGroup
//   word 1: bits 0-23 SELoTime (1/6000 min), 24-25 SEGroupFlag, 26-31 kept
//   word 2: bits 0-23 SEHiTime (1/6000 min), 24-31 SEGroupMembers
//   word 3: SELoMass (1/64 amu)
//   word 4: SEHiMass (1/64 amu)
struct tagCeMSIOScanEvent {
    uint32_t words[5];
};
static_assert(sizeof(tagCeMSIOScanEvent) == 20);

// A centroid packet of the instrument's scan data (8 bytes).
using lr_data_pkt_type = tagCentroidPkt;

// The 104-byte head of a scan: the scan index and four noise statistics.
constexpr uint32_t kScanHeadSize = 104;

class CMSIOScanEvent {
  public:
    static constexpr DWORD kZoomMask = 0xFFFFu;
    static constexpr DWORD kFlagValueChanged = 1u << 16;  // record to download
    static constexpr DWORD kFlagUpdated = 1u << 17;       // updated for the tune program
    static constexpr uint32_t kUnassigned = 511;

    using Getter = double (CMSIOScanEvent::*)() const;
    using Setter = bool (CMSIOScanEvent::*)(double);
    using LimitFn = double (*)();

    // One catalogue row.
    struct MemberProps {
        LimitFn dispMin = nullptr;
        LimitFn dispMax = nullptr;
        uint32_t dps = 0;
        LimitFn internalMin = nullptr;
        LimitFn internalMax = nullptr;
        uint32_t internalDps = 0;
        LimitFn scale = nullptr;  // device counts per unit
        Getter getter = nullptr;
        Setter setter = nullptr;
        const char* xmlElement = nullptr;
    };
    static const std::array<MemberProps, SEMembers> m_sDevice;

    CMSIOScanEvent();
    explicit CMSIOScanEvent(unsigned long n);
    CMSIOScanEvent(const CMSIOScanEvent& other);
    CMSIOScanEvent& operator=(const CMSIOScanEvent& other);
    virtual ~CMSIOScanEvent();
    bool operator==(const CMSIOScanEvent& other) const;
    bool operator!=(const CMSIOScanEvent& other) const { return !(*this == other); }

    void Initialise(unsigned long n);

    // Get<member>() and Set<member>(double) for every member.
#define ZX_SE_DECLARE_ACCESSORS(name, acc) \
    double Get##acc() const;               \
    bool Set##acc(double value);
    ZX_SE_MEMBERS(ZX_SE_DECLARE_ACCESSORS)
#undef ZX_SE_DECLARE_ACCESSORS

    // ---- limit functions -------------------------------------------------
    static double GetZero() { return 0; }
    static double GetDoubleMin() { return 0; }
    static double GetBitMin() { return 0; }
    static double GetMassMinInst() { return 0; }
    static double GetDMCentreMassMin() { return 0; }
    static double GetMassSpanMin() { return 0; }
    static double GetSEWeightMin() { return 0; }
    static double GetSEScanEventMin() { return 0; }
    static double GetSEGroupFlagMin() { return 0; }
    static double GetSEGroupMembersMin() { return 0; }
    static double GetSEControlMin() { return 0; }
    static double GetTimeMin() { return 0; }
    static double GetSIScanNumberMin() { return 0; }
    static double GetBitMax() { return 1; }
    static double GetUnityPrec() { return 1; }
    static double GetMassMin() { return 1; }
    static double GetMassMinDisp() { return 1; }
    static double GetDMZoomMin() { return 1; }
    static double GetDoubleMax();
    static double GetDMZoomMax() { return 10000; }
    static double GetDMMassSpanDispMin() { return 0.03125; }
    static double GetDMCentreMassMinDisp() { return 0.03125 * 0.5 + 1; }
    static double GetMassMax();   // scan-event mass range - 1
    static double GetMassMax0();  // range - 1.015625
    static double GetMassMax2();  // range - 2
    static double GetMassPrec() { return 64; }
    static double GetSEWeightMax() { return 15; }
    static double GetSEScanEventMax() { return 511; }
    static double GetSEControlMax() { return 511; }
    static double GetSEGroupFlagMax() { return 3; }
    static double GetSEGroupMembersMax() { return 256; }
    static double GetTimeMax() { return 2796.2025; }
    static double GetTimePrec() { return 6000; }
    static double GetSIScanNumberMax() { return 2147483647; }

    // ---- by member id (an id outside 0..26 reads neutral values) ----------
    double GetValue(int member) const;
    bool SetValue(int member, double value);
    // Stores the value; true when it differs from what value held.
    bool GetValue(int member, double& value) const;
    static double GetMin(int member);
    static double GetMax(int member);
    static double GetInternalMin(int member);
    static double GetInternalMax(int member);
    static uint32_t GetDPs(int member);
    static uint32_t GetInternalDPs(int member);
    static double GetPrec(int member);
    static std::string GetXMLElement(int member);
    // The first member whose XML element name is exactly name; SEMembers
    // when none.
    static int GetMSIOSEDataMember(std::string_view name);

    // ---- device record -----------------------------------------------------
    uint32_t GetScanEvent() const;
    uint32_t GetControlBlock() const;
    uint32_t GetGroupSE() const;
    uint32_t GetGroupFlag() const;
    bool IsAssigned() const { return GetScanEvent() <= 510; }
    void GetInternal(tagCeMSIOScanEvent& out) const { out = m_sRecord; }
    void GetInternal(tagCeMSIOScanEvent* out) const {
        if (out) *out = m_sRecord;
    }
    // The record echoed by the other end of the link; taken over only on the
    // "Device" link.
    void UploadInternal(const tagCeMSIOScanEvent& record);
    void UploadInternal(const tagCeMSIOScanEvent* record);

    // ---- name and flags ---------------------------------------------------------
    std::string GetName() const { return m_strName; }
    void GetName(std::string& name) const { name = m_strName; }
    void SetName(std::string_view name);
    DWORD GetFlags() const { return m_dwFlags; }
    void ClearFlags(DWORD bits) { m_dwFlags &= ~bits; }
    void SetFlags(DWORD bits) { m_dwFlags |= bits; }

    // ---- scan data ---------------------------------------------------------------
    // One scan uploaded by the instrument: the 104-byte head, then the
    // points or packets. second has no effect.
    void UploadInternalScanData(const unsigned char* bytes, unsigned long size, bool mca,
                                bool second);
    // The scan the simulated instrument makes for this scan event.
    bool SimulateUploadScanData(const CMSIOControlBlock& cb, double startTime, double scanTime);
    void EmptyInternalScanData();
    // 104 + the data length, or 0 without data.
    unsigned long GetInternalScanSize() const;
    // Writes the head and the data (GetInternalScanSize bytes).
    unsigned long GetInternalScanData(unsigned char* out) const;
    bool GetScanInfo(unsigned long& count, bool& profile) const;
    bool GetScanData(unsigned long count, bool& profile, int32_t* intensities, double* masses,
                     unsigned long& basePeak) const;
    static void CreateCentroidPkt(unsigned long intensity, float mass, lr_data_pkt_type& packet);

    const _fi_scan_index& GetScanIndex() const { return m_sScanIndex; }
    const std::array<double, 4>& GetStatistics() const { return m_dStats; }
    const std::vector<uint8_t>& GetData() const { return m_Data; }
    const CMCAHandler* GetMCAHandler() const { return m_pMCA.get(); }

    // ---- groups of SIM scans -------------------------------------------------
    void InitialiseGroupSEData(const CMSIOScanEvent& first);
    // False when nothing was started, next holds no packet or the group is
    // full.
    bool AppendGroupSEData(const CMSIOScanEvent& next);
    bool IsOverlapped(const CMSIOScanEvent& other) const;

    // ---- stream form ---------------------------------------------------------------
    // OnSave rewinds the stream and writes the image; OnConvert rewinds and
    // reads one. A short, truncated or inconsistent image is refused whole:
    // false, the scan event unchanged.
    bool OnSave(zx::IStream* stream) const;
    bool OnConvert(zx::IStream* stream);
    void AppendTo(std::vector<uint8_t>& image) const;
    bool ReadFrom(const uint8_t* image, size_t size);

  protected:
    static uint32_t ConvertToInternal(int member, double value);
    static uint32_t ConvertToInternalMass(int member, double value);
    static double ConvertFromInternal(int member, uint32_t count);
    static double ConvertFromInternalMass(int member, uint32_t count);
    void RecalcMassMembersFromScanValues();

  private:
    struct Field {
        uint8_t word;
        uint8_t shift;
        uint8_t bits;
    };
    static Field FieldOf(int member);
    uint32_t getField(int member) const;
    bool setField(int member, uint32_t count);
    double getRecord(int member) const;
    bool setRecord(int member, double value);
    bool setMassRecord(int member, double value);
    void setData(std::vector<uint8_t>&& data);

    tagCeMSIOScanEvent m_sRecord{};
    std::vector<uint8_t> m_Data;
    std::unique_ptr<CMCAHandler> m_pMCA;
    _fi_scan_index m_sScanIndex{};
    std::array<double, 4> m_dStats{};  // DC mean, DC sdev, zero mean, zero sdev
    std::string m_strName;
    DWORD m_dwFlags = 0;
    float m_fCentreMass = 0;
    float m_fMassSpan = 0;
};
