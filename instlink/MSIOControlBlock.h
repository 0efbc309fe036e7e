// One control block: a complete set of instrument settings in the
// instrument's own packed form (four device records that travel unchanged to
// and from the instrument), offered member by member in engineering units.
//
// Every member has a row in the process-wide catalogue (limits, decimals,
// scale, accessors, availability, value source, tune view, XML name,
// description, log flags). Some rows are rewritten at run time when the
// instrument identifies itself; those changes and every read of a row hold
// the catalogue lock, so a reader never sees half a change.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostbridge/MbsCore.h"
#include "instlink/ElapsedTicks.h"
#include "instlink/MSIOTypes.h"
#include "platform/base/wintypes.h"

namespace zx {
class IStream;
}

// The device records, byte images in little-endian order.
struct tagCeMSIOMasterControlBlockVal {
    uint8_t bytes[20];
};
struct tagCeMSIOMasterControlBlockRdbk {
    uint8_t bytes[20];
};
struct tagCeMSIOControlBlockVal {
    uint8_t bytes[28];
};
struct tagCeMSIOControlBlockRdbk {
    uint8_t bytes[72];
};
static_assert(sizeof(tagCeMSIOMasterControlBlockVal) == 20);
static_assert(sizeof(tagCeMSIOMasterControlBlockRdbk) == 20);
static_assert(sizeof(tagCeMSIOControlBlockVal) == 28);
static_assert(sizeof(tagCeMSIOControlBlockRdbk) == 72);

class CMSIOControlBlock {
  public:
    // Flag bits.
    static constexpr DWORD kFlagValueChanged = 1u << 16;   // value record to download
    static constexpr DWORD kFlagUpdated = 1u << 17;        // updated for the tune program
    static constexpr DWORD kFlagMasterChanged = 1u << 18;  // master record to download
    static constexpr DWORD kFlagInjectRequest = 1u << 27;
    static constexpr int kRefInletStepShift = 19;
    static constexpr DWORD kRefInletStepMask = 0xFFu << kRefInletStepShift;
    static constexpr int kRefInletStepEnd = 255;

    // The defaults of the instrument-wide values kept under the product
    // key's "\Autotune": a new control block takes them when a value is
    // missing, and the autotune settings create and restore the same values
    // with them, so an installed instrument and a tuned one start alike.
    static constexpr double kDefaultRFFrequency = 240000000.0;
    static constexpr double kDefaultLMResMidPoint = 55;
    static constexpr double kDefaultHMResMidPoint = 13500;
    static constexpr double kDefaultLinearityAdjust = -0.05;

    using Getter = double (CMSIOControlBlock::*)() const;
    using Setter = bool (CMSIOControlBlock::*)(double);
    using LimitFn = double (*)();
    using AvailFn = bool (*)(int system, int source, int detector);

    // A limit or scale: a function when fn is set, else the constant value.
    struct Limit {
        double value = 0.0;
        LimitFn fn = nullptr;
        double operator()() const { return fn ? fn() : value; }
    };

    // One catalogue row.
    struct MemberProps {
        Limit dispMin;
        Limit dispMax;
        uint32_t dps = 0;
        Limit internalMin;
        Limit internalMax;  // below internalMin for an inverted range
        uint32_t internalDps = 0;
        Limit scale;  // counts per engineering unit
        Getter getter = nullptr;
        Setter setter = nullptr;
        AvailFn availability = nullptr;
        uint32_t defaultSource = 0;  // low byte eMSIOValueSource, bits 8-9 attributes
        uint32_t sourceChoice = 0;
        uint32_t tuneView = 0;
        const char* xmlElement = nullptr;
        const char* description = nullptr;
        uint32_t flags = 0;  // bits 0-3 MBS_DataTypes, 4 status log, 5 tune log, 6 see catalogue
    };

    CMSIOControlBlock();
    CMSIOControlBlock(int system, int source, int detector);
    CMSIOControlBlock(const CMSIOControlBlock& other);
    CMSIOControlBlock& operator=(const CMSIOControlBlock& other);
    virtual ~CMSIOControlBlock();
    bool operator==(const CMSIOControlBlock& other) const;
    bool operator!=(const CMSIOControlBlock& other) const { return !(*this == other); }

    // Get<member>() and Set<member>(double) for every member.
#define ZX_CB_DECLARE_ACCESSORS(name, acc, kind) \
    double Get##acc() const;                     \
    bool Set##acc(double value);
    ZX_CB_MEMBERS(ZX_CB_DECLARE_ACCESSORS)
#undef ZX_CB_DECLARE_ACCESSORS

    // Shared limit functions.
    static double GetMassMax();  // control-block mass range minus 1
    static double GetZero();

    // ---- by member id (an id outside 0..128 reads neutral values) ----------
    double GetValue(int member) const;
    // Stores the value; true when it differs from what value held.
    bool GetValue(int member, double& value) const;
    bool SetValue(int member, double value);
    static double GetMin(int member);
    static double GetMax(int member);
    static double GetInternalMin(int member);
    static double GetInternalMax(int member);
    static uint32_t GetDPs(int member);
    static uint32_t GetInternalDPs(int member);
    static double GetPrec(int member);
    static uint32_t GetSourceChoice(int member);
    static uint32_t GetTuneView(int member);
    static std::string GetXMLElement(int member);
    static std::string GetDescriptionStr(int member);
    static MBS_DataTypes GetGenericDataType(int member);
    static bool RequiredForStatusLog(int member);
    static bool RequiredForTuneLog(int member);
    // The member whose XML element name is exactly name; CBMembers when none.
    static int GetMSIOCBDataMember(std::string_view name);
    bool IsAvailable(int member, int system, int source, int detector) const;
    // The catalogue as shipped, before any run-time change.
    static const std::array<MemberProps, CBMembers> m_sDevice;
    // A consistent copy of one current row (an empty row for an unknown id).
    static MemberProps GetMemberProps(int member);

    // Table setters: change one column of one row for the whole process.
    static void SetDPs(int member, uint32_t decimals);
    static void SetDispMin(int member, LimitFn fn);
    static void SetDispMax(int member, LimitFn fn);
    static void SetInternalMin(int member, LimitFn fn);
    static void SetInternalMax(int member, LimitFn fn);
    static void SetPrec(int member, LimitFn fn);
    static void SetTuneView(int member, uint32_t view);

    // ---- conversions ------------------------------------------------------------
    // Device count of x; false (count 0) for a value that is not a number.
    static bool ConvertToInternal(int member, double x, uint32_t& count);
    static double ConvertFromInternal(int member, uint32_t count);
    // 12-bit two's-complement read-back fields.
    static bool ConvertToInternalMAX197Bipolar(int member, double x, int32_t& field);
    static double ConvertFromInternalMAX197Bipolar(int member, int32_t field);

    // ---- name ---------------------------------------------------------------------
    std::string GetName() const { return m_strName; }
    void GetName(std::string& name) const { name = m_strName; }
    void SetName(std::string_view name) { m_strName = name; }

    // ---- value sources (settings block) --------------------------------------------
    static uint32_t GetSource(int member);
    static bool SetSource(int member, uint32_t source);
    static bool InitialiseSourceToDefaults();

    // ---- identity and initialisation ------------------------------------------------
    void Initialise(int system, int source, int detector);
    static int InstrumentTypeID(int system, int source, int detector);
    static bool ResetInstrumentSpecificParameters(int type);
    int GetInstrumentTypeID() const { return m_nInstrumentTypeID; }

    // ---- texts ------------------------------------------------------------------------
    static bool GetTextFromValue(int member, uint32_t value, std::string& text);
    static double GetValueFromText(int member, const std::string& text);

    // ---- status-log and tune-data records ------------------------------------------
    void AddMemberValueToDataList(uint8_t*& cursor, int member) const;
    static uint32_t SizeOfGenericDataType(int member);

    // ---- device records ----------------------------------------------------------------
    void UploadInternal(const tagCeMSIOMasterControlBlockVal& record);
    void UploadInternal(const tagCeMSIOMasterControlBlockRdbk& record);
    void UploadInternal(const tagCeMSIOControlBlockVal& record);
    void UploadInternal(const tagCeMSIOControlBlockRdbk& record);
    const tagCeMSIOMasterControlBlockVal& GetMasterValues() const { return m_MasterVal; }
    const tagCeMSIOMasterControlBlockRdbk& GetMasterReadbacks() const { return m_MasterRdbk; }
    const tagCeMSIOControlBlockVal& GetValues() const { return m_Val; }
    const tagCeMSIOControlBlockRdbk& GetReadbacks() const { return m_Rdbk; }
    // Takes the master value and master read-back records of another block
    // as they stand (flags untouched): the server hands out control blocks
    // with the instrument-wide values of control block 0.
    void CopyMasterRecords(const CMSIOControlBlock& from) {
        m_MasterVal = from.m_MasterVal;
        m_MasterRdbk = from.m_MasterRdbk;
    }

    DWORD GetFlags() const { return m_dwFlags; }
    void ClearFlags(DWORD bits) { m_dwFlags &= ~bits; }
    void SetFlags(DWORD bits) { m_dwFlags |= bits; }
    int GetRefInletStep() const {
        return static_cast<int>((m_dwFlags & kRefInletStepMask) >> kRefInletStepShift);
    }
    DWORD GetLoConeMassCount() const { return m_dwLoConeMass; }
    DWORD GetHiConeMassCount() const { return m_dwHiConeMass; }
    DWORD GetSequenceTimes() const { return m_dwSeqTimes; }

    // ---- stream form ---------------------------------------------------------------
    // OnSave rewinds the stream and writes the image (169 bytes + 2 per name
    // unit); OnConvert rewinds and reads one. A short or inconsistent image
    // is refused whole: false, the control block unchanged.
    bool OnSave(zx::IStream* stream) const;
    bool OnConvert(zx::IStream* stream);

    // ---- LC cone rules -------------------------------------------------------------------
    void RecalcLCConeDACValues();
    void RecalcLCConeMembersFromDACValues();

    // ---- sequences ---------------------------------------------------------------------
    bool SequenceProcessor();
    bool PumpGCRefGasSequenceProcessor();
    bool GCProbeRampSequenceProcessor();
    // The timer of the reference-inlet sequence.
    CElapsedTicks& SequenceTimer() { return m_SeqTimer; }

    // ---- availability tests --------------------------------------------------------------
    static bool AlwaysAvailable(int system, int source, int detector);
    static bool NeverAvailable(int system, int source, int detector);
    static bool OnlyAvailableOnLC(int system, int source, int detector);
    static bool OnlyAvailableOnLCESP(int system, int source, int detector);
    static bool OnlyAvailableOnLCAPCI(int system, int source, int detector);
    static bool OnlyAvailableOnGC(int system, int source, int detector);
    static bool OnlyAvailableOnGCEI(int system, int source, int detector);
    static bool OnlyAvailableOnGCCI(int system, int source, int detector);
    static bool OnlyAvailableOnGCDCI(int system, int source, int detector);
    static bool OnlyAvailableOnGCDIP(int system, int source, int detector);
    static bool NotAvailableOnGCPosOnly(int system, int source, int detector);
    static bool NotAvailableOnLCPrototype(int system, int source, int detector);

    // ---- acquisition-control state tables (mode x row x column) -------------------------
    // index = mode * 289 + row * 17 + column
    static const std::array<uint8_t, 4 * 17 * 17> m_sAcquControlFSM;
    static const std::array<uint8_t, 4 * 17 * 17> m_sAcquControlRdbkFSM;
    // Next set point from the mode, set point and read-back; the set point
    // itself for an index outside the tables.
    static int NextAcquControl(int mode, int setPoint, int readback);
    // Next simulated read-back from the mode, read-back and set point.
    static int NextAcquControlRdbk(int mode, int readback, int setPoint);

  private:
    friend struct ControlBlockAccess;
    bool getPlainCount(int member, uint32_t& count) const;
    double getPlain(int member) const;
    bool setPlain(int member, double value);
    bool setPlainCount(int member, uint32_t count);
    double boardTestReadback(int member) const;
    void markChanged(int member);

    int32_t m_nInstrumentTypeID = -1;
    tagCeMSIOMasterControlBlockVal m_MasterVal{};
    tagCeMSIOMasterControlBlockRdbk m_MasterRdbk{};
    tagCeMSIOControlBlockVal m_Val{};
    tagCeMSIOControlBlockRdbk m_Rdbk{};
    std::string m_strName;
    DWORD m_dwFlags = 0;
    DWORD m_dwLoConeMass = 0;
    DWORD m_dwHiConeMass = 0;
    DWORD m_dwSeqTimes = 0;
    CElapsedTicks m_SeqTimer{true};
};
