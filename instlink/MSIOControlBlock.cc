/*
 * Keeps an instrument's settings and read-backs as packed bit fields in byte records and
 * translates them to and from engineering units. A call by member id copies the member's catalogue
 * row, takes its getter or setter, converts with that row's limits and scale, and then reads or
 * writes the bits the layout table gives. Setters also apply the rules that tie members together,
 * and raise changed flags that the upload methods clear. The catalogue is shared by the whole
 * process under a reader-writer lock, and some settings live in a shared block instead of the
 * object. Because conversions use the current rows, the rows for the instrument type should be in
 * place before values are stored or read.
 */
#include "instlink/MSIOControlBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"

using C = CMSIOControlBlock;

namespace {

// ---- where each member lives in the device records -------------------------

enum class Rec : uint8_t { None, MasterVal, MasterRdbk, Val, Rdbk };

// The default rec of None means that a member has no place in the records. The plain accessors
// then read 0 and refuse writes, so a member without a layout entry does no harm to its
// neighbours.
struct FieldLoc {
    Rec rec = Rec::None;
    uint8_t offset = 0;    // byte offset of the 32-bit word
    uint8_t bit = 0;       // lowest bit of the field in that word
    uint8_t width = 0;     // bits
    bool bipolar = false;  // 12-bit two's-complement converter read-back
};

// Bit positions are inclusive at both ends, hence the added 1: mv(0, 9, 17) is 9 bits wide and
// holds counts 0 to 511.
constexpr FieldLoc mv(int off, int lo, int hi) {
    return {Rec::MasterVal, uint8_t(off), uint8_t(lo), uint8_t(hi - lo + 1), false};
}
constexpr FieldLoc mr(int off, int lo, int hi) {
    return {Rec::MasterRdbk, uint8_t(off), uint8_t(lo), uint8_t(hi - lo + 1), false};
}
constexpr FieldLoc v(int off, int lo, int hi) {
    return {Rec::Val, uint8_t(off), uint8_t(lo), uint8_t(hi - lo + 1), false};
}
constexpr FieldLoc r(int off, int lo, int hi) {
    return {Rec::Rdbk, uint8_t(off), uint8_t(lo), uint8_t(hi - lo + 1), false};
}
// Two 12-bit converter readings share one 32-bit word: this one takes bits 0 to 11 and hi12 takes
// bits 12 to 23. Both are marked bipolar, which sends them through the signed conversion.
constexpr FieldLoc lo12(int off) { return {Rec::Rdbk, uint8_t(off), 0, 12, true}; }
constexpr FieldLoc hi12(int off) { return {Rec::Rdbk, uint8_t(off), 12, 12, true}; }

// Members not assigned here keep Rec::None from the value-initialised array. Where one location is
// assigned to several members, they are views of the same bits: writing one changes what the
// others read, and only their catalogue rows make the numbers differ.
constexpr std::array<FieldLoc, CBMembers> buildLayout() {
    std::array<FieldLoc, CBMembers> t{};
    // master values
    t[MCBLastControl] = mv(0, 0, 8);
    t[MCBLastScanEvent] = mv(0, 9, 17);
    t[MCBHMResMidPoint] = mv(0, 18, 31);
    t[MCBRFLensRamp] = mv(4, 1, 8);
    t[MCBAcquControl] = mv(4, 9, 13);
    t[MCBAcquMode] = mv(4, 14, 16);
    t[MCBVacuum] = mv(4, 17, 17);
    t[MCBRFFreq_kHz] = mv(4, 18, 29);
    t[MCBDisablePrePulse] = mv(4, 30, 30);
    t[MCBDisablePrescan] = mv(4, 31, 31);
    t[MCBLinearityAdjust] = mv(8, 0, 7);
    t[MCBLMResMidPoint] = mv(8, 8, 15);
    t[MCBIonCountingThresh] = mv(8, 16, 23);
    // Same bits as MCBIonCountingThresh, so the two cannot hold different values. The SIM and
    // centroid thresholds have fields of their own in the next word.
    t[MCBIonCountingThreshProfile] = mv(8, 16, 23);
    t[MCBAutoMode] = mv(8, 24, 26);
    t[MCBLastGroupSE] = mv(12, 0, 8);
    t[MCBIonCountingThreshSIM] = mv(12, 9, 16);
    t[MCBIonCountingThreshCentroid] = mv(12, 17, 24);
    t[MCBRFFrequency] = mv(16, 0, 31);
    // master read-backs (the auto-mode double at offset 12 has its own accessors)
    t[MCBDoorSwitchRdbk] = mr(0, 0, 0);
    t[MCBVacOKRdbk] = mr(0, 3, 3);
    t[MCBVacStatusRdbk] = mr(0, 7, 9);
    t[MCBAutoModeStatusRdbk] = mr(0, 10, 12);
    t[MCBAcquRTRdbk] = mr(4, 0, 23);
    t[MCBAcquControlRdbk] = mr(4, 24, 28);
    t[MCBAcquModeRdbk] = mr(4, 29, 31);
    t[MCBRFFrequencyRdbk] = mr(8, 0, 31);
    // values; LC and GC members of one place share it
    t[CBScanTime] = v(0, 0, 12);
    t[CBGCRepeller] = v(0, 13, 20);
    t[CBLCSourceMode] = t[CBGCSourceMode] = v(4, 0, 2);
    t[CBNegative] = v(4, 3, 3);
    t[CBLCNitrogen] = t[CBGCRefInlet] = v(4, 4, 4);
    t[CBLCCalResPress] = t[CBGCPumpRefInlet] = v(4, 5, 5);
    t[CBLCSwitchFlow] = t[CBGCProbeLockVac] = v(4, 7, 7);
    t[CBOperate] = v(4, 8, 8);
    t[CBPeakFormat] = v(4, 9, 13);
    t[CBProfileRes] = v(4, 14, 21);
    t[CBGain] = v(4, 22, 31);
    t[CBLCSourceTemp] = t[CBGCSourceTemp] = v(8, 0, 7);
    t[CBGCInterfaceTemp] = v(8, 8, 15);
    t[CBLCNeedle] = v(8, 8, 15);  // and the next byte: two-byte sum
    t[CBGCLens1] = v(8, 16, 23);
    t[CBLCConeDAC] = t[CBGCLens2] = v(8, 24, 31);
    t[CBLCCorona] = v(12, 0, 7);  // and the next byte: two-byte sum
    t[CBGCCIGasFlow] = v(12, 0, 7);
    t[CBGCProbeCurrent] = t[CBGCProbeTemp] = v(12, 8, 15);
    t[CBGCEEnergy] = v(12, 16, 23);
    t[CBGCEmission] = v(12, 24, 31);
    t[CBDetector] = t[GCMultiplier] = v(16, 0, 7);
    t[CBLMRes] = t[CBGCLMRes] = v(16, 8, 15);
    t[CBIonEnergy] = v(16, 16, 23);
    t[CBLCRFLensBias] = v(16, 24, 31);
    t[CBIonEnergyRamp] = v(20, 0, 7);
    t[CBHMRes] = t[CBGCHMRes] = v(20, 8, 15);
    t[CBLCConeRampDAC] = v(20, 16, 23);
    t[CBDebugParam] = v(24, 0, 31);
    // read-backs
    t[CBScanTimeRdbk] = r(0, 0, 12);
    t[CBProfileResRdbk] = r(4, 0, 7);
    // This reading sits in bits 8 to 19, after the 8-bit profile resolution, so neither lo12 nor
    // hi12 fits and the location is spelled out.
    t[CBDetectorRdbk] = t[GCMultiplierRdbk] = {Rec::Rdbk, 4, 8, 12, true};
    t[CBTurbo1Rdbk] = lo12(8);
    t[CBTurbo2Rdbk] = hi12(8);
    t[CBDCGen1Rdbk] = lo12(12);
    t[CBDCGen2Rdbk] = hi12(12);
    t[CBPos15Rdbk] = lo12(16);
    t[CBNeg15Rdbk] = hi12(16);
    t[CBRectRFRdbk] = lo12(20);
    t[CBVacGaugeRdbk] = hi12(20);
    t[CBRFDriveRdbk] = lo12(24);
    t[CBDynodeRdbk] = hi12(24);
    t[CBPrefilterRdbk] = lo12(28);
    t[CBLCRFLensBiasRdbk] = hi12(28);
    t[CBPos5Rdbk] = lo12(32);
    t[CBPos24Rdbk] = t[eCBGCPos28Rdbk] = hi12(32);
    t[CBLCExitConeRdbk] = t[CBGCLens1Rdbk] = lo12(36);
    t[CBLCConeRdbk] = t[CBGCLens2Rdbk] = hi12(36);
    t[CBLCSourceTempRdbk] = t[CBGCTrapRdbk] = lo12(40);
    t[CBLCNeedleRdbk] = t[CBGCRepellerRdbk] = hi12(40);
    t[CBLCCoronaRdbk] = t[CBLCESPCurrentRdbk] = t[CBGCEEnergyRdbk] = lo12(44);
    t[CBLCSourceVccRdbk] = t[CBGCEmissionRdbk] = hi12(44);
    t[CBLCSourcePos15Rdbk] = t[CBGCFilCurrentRdbk] = lo12(48);
    t[CBLCSourceNeg15Rdbk] = t[CBGCSourceTypeRdbk] = hi12(48);
    t[CBLCRFLensOutputRdbk] = t[CBGCSourceTempRdbk] = lo12(52);
    t[CBLCRFLensGainRdbk] = t[CBGCInterfaceTempRdbk] = hi12(52);
    t[CBLCRFLensRampRdbk] = t[CBGCSourcePosHTRdbk] = t[CBGCProbeCurrentRdbk] = lo12(56);
    t[CBGCProbeTempRdbk] = hi12(56);
    t[CBGCTrapCurrentRdbk] = lo12(60);
    t[CBGCSourceNeg15Rdbk] = t[CBGCCIGasFlowRdbk] = lo12(64);
    t[CBPos5RefRdbk] = lo12(68);
    t[CB0RefRdbk] = hi12(68);
    return t;
}
constexpr std::array<FieldLoc, CBMembers> kLayout = buildLayout();

// Guards the shifts in readField and writeField: a field that ran past bit 31 would lose its top
// bits, and a zero width would always read 0. Offsets are not compared with the record sizes here,
// so check those by hand when adding an entry.
constexpr bool layoutFits() {
    for (const FieldLoc& f : kLayout)
        if (f.rec != Rec::None && (f.width == 0 || f.bit + f.width > 32)) return false;
    return true;
}
static_assert(layoutFits());

// A full-width field needs its own case because shifting a 32-bit value by 32 is undefined in C++.
// For a width of 9 the result is 512 - 1 = 511.
constexpr uint32_t fieldMax(const FieldLoc& f) {
    return f.width >= 32 ? 0xFFFFFFFFu : ((1u << f.width) - 1u);
}

// Builds the word byte by byte, lowest byte first, so the record layout does not depend on the
// host's byte order and the pointer need not be aligned.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
}

// ---- the current catalogue rows --------------------------------------------

std::shared_mutex& rowsLock() {
    // A function-local static is constructed on first use, in a thread-safe way, so the lock is
    // ready even if another file's static initialiser needs a row.
    static std::shared_mutex m;
    return m;
}
}  // namespace

// The process's current rows (in the catalogue's file); every use holds rowsLock().
std::array<C::MemberProps, CBMembers>& CurrentCatalogueRows();

namespace {

// CBMembers itself is out of range, which lets GetMSIOCBDataMember return it as its "not found"
// answer.
bool validMember(int m) { return m >= 0 && m < CBMembers; }

// Hands out a copy so that the lock is released before a caller runs the row's getter, setter or
// limit functions. Several of those come back here for a row, and std::shared_mutex must not be
// locked again by a thread that already holds it. An invalid member gives an empty row, whose
// function pointers callers test before use.
C::MemberProps row(int m) {
    if (!validMember(m)) return {};
    std::shared_lock lock(rowsLock());
    return CurrentCatalogueRows()[m];
}

// One consistent set of conversion numbers: the value at count zero, the value at the other end,
// the scale and the decimals to round to. hi may be smaller than lo, in which case counts rise as
// the value falls.
struct Conv {
    double lo, hi, s;
    uint32_t k;
};
// The limits are evaluated here, on the copied row and outside the lock, because a limit may be a
// function instead of a constant. All four numbers come from the same copy, so a concurrent row
// change cannot mix an old range with a new scale.
Conv conv(int m) {
    C::MemberProps p = row(m);
    return {p.internalMin(), p.internalMax(), p.scale(), p.internalDps};
}

// The table ends at seven decimals, so ConvertFromInternal caps its index at 7.
constexpr double kPow10[8] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};

// Truncates a finite, non-negative double into 0..2^32-1.
uint32_t toCount(double d) {
    // Written as a negated comparison so that NaN also ends up here and gives 0.
    if (!(d > 0.0)) return 0;
    // Casting a double beyond the target's range is undefined behaviour, so large values and
    // infinity stop at the maximum before the cast.
    if (d >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(d);
}

// Always yields a usable block: when the shared one cannot be read, a local one is zeroed, given
// the start values and filled with the catalogue's default sources. Nothing is written back here,
// so the next call tries the shared block again.
SharedSettingsBlock readBlockOrStart() {
    SharedSettingsBlock b;
    if (!ReadSharedBlock(b)) {
        std::memset(&b, 0, sizeof b);
        SetSharedBlockStartValues(b, CMSStrings::GetInstrumentMassRange());
        std::shared_lock lock(rowsLock());
        for (int i = 0; i < CBMembers; ++i)
            b.valueSource[i] = CurrentCatalogueRows()[i].defaultSource;
    }
    return b;
}

// Takes the type from the shared block, not from the object's m_nInstrumentTypeID, and gives 0 if
// the block cannot be read. The cone calculations depend on this process-wide type.
int blockInstrumentType() {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) ? b.instrumentTypeId : 0;
}

}  // namespace

// ---- records ---------------------------------------------------------------

namespace {}

// Lets the file-local helpers reach an object's records through a Rec tag. The nullptr for None is
// what readField and writeField test to ignore members that have no storage.
struct ControlBlockAccess {
    static uint8_t* bytes(C& cb, Rec rec) {
        switch (rec) {
            case Rec::MasterVal:
                return cb.m_MasterVal.bytes;
            case Rec::MasterRdbk:
                return cb.m_MasterRdbk.bytes;
            case Rec::Val:
                return cb.m_Val.bytes;
            case Rec::Rdbk:
                return cb.m_Rdbk.bytes;
            default:
                return nullptr;
        }
    }
};

namespace {
uint8_t* recordBytes(C& cb, Rec rec) { return ControlBlockAccess::bytes(cb, rec); }
// The cast only lets both overloads share one switch. The bytes come back as pointer to const, so
// readers cannot write through it.
const uint8_t* recordBytes(const C& cb, Rec rec) {
    return ControlBlockAccess::bytes(const_cast<C&>(cb), rec);
}

// Shifts the field down and masks off its neighbours. CBPeakFormat, at offset 4 and bits 9 to 13,
// is the word at byte 4 shifted right by 9 and masked with 31.
uint32_t readField(const C& cb, const FieldLoc& f) {
    const uint8_t* b = recordBytes(cb, f.rec);
    if (!b) return 0;
    return (get32(b + f.offset) >> f.bit) & fieldMax(f);
}

// Stores count (already within the field) and answers whether it changed.
bool writeField(C& cb, const FieldLoc& f, uint32_t count) {
    uint8_t* b = recordBytes(cb, f.rec);
    if (!b) return false;
    // The word is read, changed under the mask and put back, so the other members in it keep their
    // bits. CBNegative, a single bit at position 3, has the mask 8. Bits of the count beyond the
    // field are dropped, which is why callers clamp first. No changed flag is raised here.
    const uint32_t mask = fieldMax(f) << f.bit;
    const uint32_t old = get32(b + f.offset);
    const uint32_t now = (old & ~mask) | ((count << f.bit) & mask);
    put32(b + f.offset, now);
    return now != old;
}

// Bit 11 is the sign of a 12-bit two's-complement number: 0x7FF stays 2047, while 0x800 becomes
// 0xFFFFF800, which is -2048.
int32_t signExtend12(uint32_t f) { return static_cast<int32_t>(f & 0x800 ? (f | 0xFFFFF000u) : f); }
}  // namespace

// ---- conversions -----------------------------------------------------------

bool C::ConvertToInternal(int member, double x, uint32_t& count) {
    // Set before any test so that callers which ignore the answer, such as storeDirect, get a
    // count of 0 for NaN or an unknown member.
    count = 0;
    if (std::isnan(x) || !validMember(member)) return false;
    const Conv c = conv(member);
    double d;
    // The count is the distance from lo, with the value first clamped to the range. With lo 20, hi
    // 300 and scale 1, a value of 150 gives 130 and a value of 10 gives 0.
    if (c.hi >= c.lo) {
        d = x < c.lo ? 0.0 : std::min(x, c.hi) - c.lo;
    } else {
        // In a reversed range hi is the smaller end and so has to be the first bound given to
        // clamp. With lo 100 and hi 0, a value of 30 gives a distance of 70.
        const double y = std::clamp(x, c.hi, c.lo);
        d = c.lo - y;
    }
    // Adding 0.5 before the truncation rounds to the nearest count: a distance of 2.54 at scale 10
    // becomes 25.9 and is stored as 25.
    count = toCount(c.s == 1.0 ? d + 0.5 : d * c.s + 0.5);
    return true;
}

// Reverses ConvertToInternal: divides the count by the scale, rounds, and measures the result from
// lo in the direction of the range. An unknown member gives 0.
double C::ConvertFromInternal(int member, uint32_t n) {
    if (!validMember(member)) return 0.0;
    const Conv c = conv(member);
    double value = static_cast<double>(n);
    if (c.s != 1.0) {
        value = value / c.s;
        // Rounding to the row's internal decimals removes the tail left by the division. A count
        // of 100 at scale 3 with two decimals is 33.333..., then 3333 after scaling and
        // truncation, then 33.33. With no decimals the value is rounded to a whole number.
        if (c.k >= 1) {
            const double p = kPow10[std::min<uint32_t>(c.k, 7)];
            value = std::trunc(value * p + 0.5) / p;
        } else {
            value = std::trunc(value + 0.5);
        }
    }
    return c.hi >= c.lo ? c.lo + value : c.lo - value;
}

// Here the scale means units per converter step, not counts per unit as in ConvertToInternal, so
// the value is divided by it. With lo -464 and scale 0.2265625, a value of 0 lies 2048 steps above
// lo and is stored as 0. A value of 464 would be step 4096, takes the end step 4095 and is stored
// as 2047.
bool C::ConvertToInternalMAX197Bipolar(int member, double x, int32_t& field) {
    field = 0;
    if (std::isnan(x) || !validMember(member)) return false;
    const Conv c = conv(member);
    // A zero scale would divide by zero below, so the value is refused and the caller leaves the
    // record as it was.
    if (c.s == 0.0) return false;
    // The converter has 4096 steps; values beyond them take the end step
    // rather than wrapping to the other end.
    const double steps = std::clamp(std::trunc((x - c.lo) / c.s), 0.0, 4095.0);
    field = static_cast<int32_t>(steps) - 2048;
    return true;
}

// Adding 2048 turns the signed field back into a step number from 0 to 4095. With lo -464 and
// scale 0.2265625, a field of -2048 gives -464 and 2047 gives 463.7734375, one step short of the
// upper limit.
double C::ConvertFromInternalMAX197Bipolar(int member, int32_t field) {
    if (!validMember(member)) return 0.0;
    const Conv c = conv(member);
    return (field + 2048) * c.s + c.lo;
}

// ---- plain accessors -------------------------------------------------------

void C::markChanged(int member) {
    // Master records and the others have separate changed flags, because each upload of values
    // clears only the flag of its own group. The member must be valid, as kLayout is indexed
    // without a check; the same holds for the plain accessors below.
    const Rec rec = kLayout[member].rec;
    m_dwFlags |=
        (rec == Rec::MasterVal || rec == Rec::MasterRdbk) ? kFlagMasterChanged : kFlagValueChanged;
}

// Gives the raw bits, without sign extension for bipolar fields. The false answer tells a member
// without storage apart from one whose count is 0.
bool C::getPlainCount(int member, uint32_t& count) const {
    const FieldLoc& f = kLayout[member];
    if (f.rec == Rec::None) return false;
    count = readField(*this, f);
    return true;
}

// The layout entry, not the catalogue row, decides which conversion applies, so the two must agree
// on how a member is scaled.
double C::getPlain(int member) const {
    const FieldLoc& f = kLayout[member];
    if (f.rec == Rec::None) return 0.0;
    const uint32_t raw = readField(*this, f);
    if (f.bipolar) return ConvertFromInternalMAX197Bipolar(member, signExtend12(raw));
    return ConvertFromInternal(member, raw);
}

// Answers true only if the stored bits changed. A new value that rounds to the count already held
// is therefore no change and raises no flag.
bool C::setPlainCount(int member, uint32_t count) {
    const FieldLoc& f = kLayout[member];
    if (f.rec == Rec::None) return false;
    // A count beyond the field takes the field's largest value: it must not
    // lose its high bits and come back as a small (or negative) value.
    const bool changed = writeField(*this, f, std::min(count, fieldMax(f)));
    if (changed) markChanged(member);
    return changed;
}

// Refused input, such as NaN, gives the same false as an unchanged value and leaves the record
// alone, so callers cannot tell the two apart.
bool C::setPlain(int member, double value) {
    const FieldLoc& f = kLayout[member];
    if (f.rec == Rec::None) return false;
    if (f.bipolar) {
        int32_t field;
        if (!ConvertToInternalMAX197Bipolar(member, value, field)) return false;
        // Only the low 12 bits of the signed step are kept, so -1 is stored as 0xFFF; signExtend12
        // restores the sign on reading.
        const bool changed = writeField(*this, f, static_cast<uint32_t>(field) & 0xFFFu);
        if (changed) markChanged(member);
        return changed;
    }
    uint32_t count;
    if (!ConvertToInternal(member, value, count)) return false;
    return setPlainCount(member, count);
}

// Generates the getter and setter of a member that needs no more than a conversion and a field
// access. Members of kind S expand to nothing through the next macro, because their accessors are
// written out by hand further down.
#define ZX_CB_DEFINE_P(name, acc)                         \
    double C::Get##acc() const { return getPlain(name); } \
    bool C::Set##acc(double value) { return setPlain(name, value); }
#define ZX_CB_DEFINE_S(name, acc)
// Pastes the kind onto the macro name, so the member list itself selects P or S. Moving a member
// from P to S requires hand-written accessors for it in the same change.
#define ZX_CB_DEFINE(name, acc, kind) ZX_CB_DEFINE_##kind(name, acc)
ZX_CB_MEMBERS(ZX_CB_DEFINE)
#undef ZX_CB_DEFINE
#undef ZX_CB_DEFINE_S
#undef ZX_CB_DEFINE_P

// ---- special accessors -----------------------------------------------------

double C::GetUnsupported() const { return 0.0; }
bool C::SetUnsupported(double) { return true; }

namespace {
// Replaces one byte of a word and leaves the rest, which matters because the cone counts share
// m_dwFlags with the flag bits. The value is masked, not clamped: 256 would be stored as 0, so
// callers limit it to 255 first.
bool storeByte(DWORD& word, int shift, uint32_t value) {
    const DWORD old = word;
    word = (word & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
    return word != old;
}
}  // namespace

// The low 16 bits of m_dwFlags are not flags: bits 0 to 7 hold the DMLCLoCone count and bits 8 to
// 15 the DMLCHiCone count. Code that clears or copies flags has to treat these bytes as data.
double C::GetDMLCLoCone() const { return ConvertFromInternal(DMLCLoCone, m_dwFlags & 0xFF); }
double C::GetDMLCHiCone() const { return ConvertFromInternal(DMLCHiCone, (m_dwFlags >> 8) & 0xFF); }
double C::GetDMLCLoConeMass() const { return ConvertFromInternal(DMLCLoConeMass, m_dwLoConeMass); }
double C::GetDMLCHiConeMass() const { return ConvertFromInternal(DMLCHiConeMass, m_dwHiConeMass); }

// Nothing is recalculated if the stored byte stays the same. Otherwise the new count must be in
// m_dwFlags before RecalcLCConeDACValues runs, since that method reads it back through
// GetDMLCLoCone.
bool C::SetDMLCLoCone(double value) {
    uint32_t n;
    if (!ConvertToInternal(DMLCLoCone, value, n)) return false;
    if (!storeByte(m_dwFlags, 0, std::min(n, 255u))) return false;
    RecalcLCConeDACValues();
    m_dwFlags |= kFlagValueChanged;
    return true;
}

bool C::SetDMLCHiCone(double value) {
    uint32_t n;
    if (!ConvertToInternal(DMLCHiCone, value, n)) return false;
    if (!storeByte(m_dwFlags, 8, std::min(n, 255u))) return false;
    RecalcLCConeDACValues();
    m_dwFlags |= kFlagValueChanged;
    return true;
}

bool C::SetDMLCLoConeMass(double value) {
    uint32_t n;
    // The conversion must come first in the condition, since n is compared with the stored count
    // only after it succeeds. The masses have whole words to themselves, so no clamp to a byte is
    // needed.
    if (!ConvertToInternal(DMLCLoConeMass, value, n) || n == m_dwLoConeMass) return false;
    m_dwLoConeMass = n;
    RecalcLCConeDACValues();
    m_dwFlags |= kFlagValueChanged;
    return true;
}

bool C::SetDMLCHiConeMass(double value) {
    uint32_t n;
    if (!ConvertToInternal(DMLCHiConeMass, value, n) || n == m_dwHiConeMass) return false;
    m_dwHiConeMass = n;
    RecalcLCConeDACValues();
    m_dwFlags |= kFlagValueChanged;
    return true;
}

double C::GetCBScanTime() const { return getPlain(CBScanTime); }
bool C::SetCBScanTime(double value) {
    const int format = static_cast<int>(GetCBPeakFormat());
    // Profile and MCA scans take at least 0.08, and a shorter time is raised instead of refused.
    // SetCBPeakFormat keeps the same rule from the other side, so the order in which a caller sets
    // format and time does not matter.
    if ((format == MSIO_PEAK_PROFILE || format == MSIO_PEAK_MCA) && value < 0.08) value = 0.08;
    return setPlain(CBScanTime, value);
}

double C::GetCBPeakFormat() const { return getPlain(CBPeakFormat); }
bool C::SetCBPeakFormat(double value) {
    if (std::isnan(value)) return false;
    const double t = std::trunc(value);
    // 1 and 3 are the profile and MCA formats. The scan time is raised before the format is
    // stored, so the block never pairs one of these formats with a time below the minimum. The
    // flag is set by hand because writeField does not set it.
    if ((t == 1.0 || t == 3.0) && GetCBScanTime() < 0.08) {
        uint32_t n;
        ConvertToInternal(CBScanTime, 0.08, n);
        writeField(*this, kLayout[CBScanTime], n);
        m_dwFlags |= kFlagValueChanged;
    }
    return setPlain(CBPeakFormat, value);
}

double C::GetCBProfileRes() const { return getPlain(CBProfileRes); }
bool C::SetCBProfileRes(double value) {
    if (std::isnan(value)) return false;
    // Resolutions above 64, the raw modes in the text table, go only with the centroid format, so
    // another format is switched first. The answer covers the resolution alone: a changed format
    // shows only in the changed flag.
    if (std::trunc(value) > 64 && GetCBPeakFormat() != 0) SetCBPeakFormat(MSIO_PEAK_CENTROID);
    return setPlain(CBProfileRes, value);
}

double C::GetCBLCSourceMode() const { return getPlain(CBLCSourceMode); }
bool C::SetCBLCSourceMode(double value) {
    const bool changed = setPlain(CBLCSourceMode, value);
    // The mode is read back from the record, so the shared block receives the clamped count that
    // was really stored, or the old one if the value was refused. The block is updated even
    // without a change, because the availability functions take the source mode from there.
    const uint32_t mode = readField(*this, kLayout[CBLCSourceMode]);
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        b.sourceMode = mode;
        return true;
    });
    return changed;
}

double C::GetCBGCSourceMode() const { return getPlain(CBGCSourceMode); }
bool C::SetCBGCSourceMode(double value) {
    const bool changed = setPlain(CBGCSourceMode, value);
    const uint32_t mode = readField(*this, kLayout[CBGCSourceMode]);
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        b.sourceMode = mode;
        return true;
    });
    // Mode 0 is EI in the text table, and entering it turns the CI gas flow off. Setting mode 0
    // again when it is already stored leaves the flow alone.
    if (changed && mode == 0) SetCBGCCIGasFlow(0.0);
    return changed;
}

double C::GetCBLCNitrogen() const { return getPlain(CBLCNitrogen); }
bool C::SetCBLCNitrogen(double value) {
    uint32_t n;
    if (!ConvertToInternal(CBLCNitrogen, value, n)) return false;
    // Nitrogen cannot go off while the instrument operates, so operate is cleared first.
    // SetCBOperate has the matching rule and turns nitrogen on before operating. The two call each
    // other, but the nested call carries a value that fails its own test, so it goes one level
    // deep and no further.
    if (n == 0 && GetCBOperate() == 1.0) SetCBOperate(0.0);
    return setPlainCount(CBLCNitrogen, n);
}

double C::GetCBOperate() const { return getPlain(CBOperate); }
bool C::SetCBOperate(double value) {
    uint32_t n;
    if (!ConvertToInternal(CBOperate, value, n)) return false;
    if (n == 1 && GetCBLCNitrogen() == 0.0) SetCBLCNitrogen(1.0);
    return setPlainCount(CBOperate, n);
}

namespace {
// The two-byte members: count = first byte + second byte.
uint32_t twoByteCount(const uint8_t* p) { return uint32_t(p[0]) + uint32_t(p[1]); }
// Fills the first byte before the second: a count of 300 is stored as 255 and 45, and anything
// above 510 ends as 255 and 255. first is never larger than n, so the subtraction cannot wrap.
// Another split with the same sum is rewritten and reported as a change.
bool setTwoByteCount(uint8_t* p, uint32_t n) {
    const uint8_t first = static_cast<uint8_t>(std::min(n, 255u));
    const uint8_t second = static_cast<uint8_t>(std::min(n - first, 255u));
    const bool changed = p[0] != first || p[1] != second;
    p[0] = first;
    p[1] = second;
    return changed;
}
}  // namespace

double C::GetCBLCNeedle() const {
    // Byte 9 is where the layout table puts CBLCNeedle: offset 8, starting at bit 8. The table
    // covers only that first byte, so the plain accessors would miss the part of the count held in
    // byte 10.
    return ConvertFromInternal(CBLCNeedle, twoByteCount(m_Val.bytes + 9));
}
bool C::SetCBLCNeedle(double value) {
    uint32_t n;
    if (!ConvertToInternal(CBLCNeedle, value, n)) return false;
    if (!setTwoByteCount(m_Val.bytes + 9, n)) return false;
    m_dwFlags |= kFlagValueChanged;
    return true;
}

double C::GetCBLCCorona() const {
    return ConvertFromInternal(CBLCCorona, twoByteCount(m_Val.bytes + 12));
}
bool C::SetCBLCCorona(double value) {
    uint32_t n;
    if (!ConvertToInternal(CBLCCorona, value, n)) return false;
    // Bytes 12 and 13 are also the places of GC members, so this setter is meant for a block that
    // holds LC values.
    if (!setTwoByteCount(m_Val.bytes + 12, n)) return false;
    m_dwFlags |= kFlagValueChanged;
    return true;
}

double C::GetCBLCConeDAC() const { return getPlain(CBLCConeDAC); }
bool C::SetCBLCConeDAC(double value) {
    // Works against the direction of the cone setters: the DAC field is the input and the DMLC
    // members are derived from it. The recalculation writes its results straight to storage
    // instead of through those setters, which would otherwise recalculate the DAC fields again.
    if (!setPlain(CBLCConeDAC, value)) return false;
    RecalcLCConeMembersFromDACValues();
    m_dwFlags |= kFlagValueChanged;
    return true;
}

double C::GetCBLCConeRampDAC() const { return getPlain(CBLCConeRampDAC); }
bool C::SetCBLCConeRampDAC(double value) {
    if (!setPlain(CBLCConeRampDAC, value)) return false;
    RecalcLCConeMembersFromDACValues();
    m_dwFlags |= kFlagValueChanged;
    return true;
}

namespace {
// Reads the shared block on each call, so a switch of the mode takes effect at the next read-back.
// An unreadable block counts as test mode off.
bool boardTestMode() {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) && b.boardTestMode != 0;
}
}  // namespace

// In board test mode a read-back is worked out from the field of a different channel. The helper
// decodes that field with the other channel's own row, then the factors scale it to the member
// asked for. It reads the bits directly, because the public getters would come back here while the
// mode is on.
double C::boardTestReadback(int member) const {
    auto bip = [&](int rowOf, const FieldLoc& f) {
        return ConvertFromInternalMAX197Bipolar(rowOf, signExtend12(readField(*this, f)));
    };
    switch (member) {
        case CBLCConeRdbk:
            // The multiplication runs first, so the needle channel's reading is scaled by 20 in
            // all: 1.5 there is reported as a cone read-back of 30.
            return bip(CBLCNeedleRdbk, hi12(40)) * 200 / 10;
        case CBLCSourceTempRdbk:
            return bip(CBLCExitConeRdbk, lo12(36)) * 655 / 20;
        case CBLCNeedleRdbk:
            // The needle figure is the sum of two channels, each scaled on its own: a cone reading
            // of 100 contributes 100 * 10 / 1000 = 1.
            return bip(CBLCConeRdbk, hi12(36)) * 10 / 1000 +
                   bip(CBLCSourceTempRdbk, lo12(40)) * 2.55 / 1310;
        default:
            return getPlain(member);
    }
}

double C::GetCBLCConeRdbk() const {
    return boardTestMode() ? boardTestReadback(CBLCConeRdbk) : getPlain(CBLCConeRdbk);
}
bool C::SetCBLCConeRdbk(double value) { return setPlain(CBLCConeRdbk, value); }
double C::GetCBLCSourceTempRdbk() const {
    return boardTestMode() ? boardTestReadback(CBLCSourceTempRdbk) : getPlain(CBLCSourceTempRdbk);
}
bool C::SetCBLCSourceTempRdbk(double value) { return setPlain(CBLCSourceTempRdbk, value); }
double C::GetCBLCNeedleRdbk() const {
    return boardTestMode() ? boardTestReadback(CBLCNeedleRdbk) : getPlain(CBLCNeedleRdbk);
}
bool C::SetCBLCNeedleRdbk(double value) { return setPlain(CBLCNeedleRdbk, value); }

// Pre-pulse and pre-scan are stored as "disable" bits.
double C::GetMCBEnablePrePulse() const { return getPlain(MCBDisablePrePulse) == 0.0 ? 1.0 : 0.0; }
// Storage holds the opposite sense, so 0 sets the disable bit and any other value clears it. The
// count goes in directly, without the row's limits or scale.
bool C::SetMCBEnablePrePulse(double value) {
    return setPlainCount(MCBDisablePrePulse, value == 0.0 ? 1u : 0u);
}
double C::GetMCBEnablePrescan() const { return getPlain(MCBDisablePrescan) == 0.0 ? 1.0 : 0.0; }
bool C::SetMCBEnablePrescan(double value) {
    return setPlainCount(MCBDisablePrescan, value == 0.0 ? 1u : 0u);
}

double C::GetMCBIonCountingThresh() const { return getPlain(MCBIonCountingThresh); }
// The general threshold also sets the SIM and centroid ones, by copying the count itself. If its
// own field does not change the method returns early, and those two keep whatever was set on them
// separately.
bool C::SetMCBIonCountingThresh(double value) {
    if (!setPlain(MCBIonCountingThresh, value)) return false;
    const uint32_t n = readField(*this, kLayout[MCBIonCountingThresh]);
    writeField(*this, kLayout[MCBIonCountingThreshSIM], n);
    writeField(*this, kLayout[MCBIonCountingThreshCentroid], n);
    m_dwFlags |= kFlagMasterChanged;
    return true;
}

double C::GetMCBAutoModeRdbk() const {
    double d;
    // The double starts at byte 12 of the record and is copied with memcpy, since the byte array
    // promises no alignment for a double. Unlike the bit fields it is in the host's own format.
    std::memcpy(&d, m_MasterRdbk.bytes + 12, sizeof d);
    return d;
}
bool C::SetMCBAutoModeRdbk(double value) {
    // NaN is unequal to itself, so setting NaN is stored and reported as a change each time.
    if (GetMCBAutoModeRdbk() == value) return false;
    std::memcpy(m_MasterRdbk.bytes + 12, &value, sizeof value);
    m_dwFlags |= kFlagMasterChanged;
    return true;
}

// ---- reference-inlet members ----------------------------------------------------------------

double C::GetSEQLCInjectFromRefInlet() const {
    return ConvertFromInternal(SEQLCInjectFromRefInlet, (m_dwFlags & kFlagInjectRequest) ? 1 : 0);
}
bool C::SetSEQLCInjectFromRefInlet(double value) {
    uint32_t n;
    if (!ConvertToInternal(SEQLCInjectFromRefInlet, value, n)) return false;
    const bool was = (m_dwFlags & kFlagInjectRequest) != 0;
    const bool now = (n & 1) != 0;
    // Only a change of the request moves the sequence step: switching on starts at step 1,
    // switching off jumps to the end step. Repeating the current value does not restart a running
    // sequence. Request and step are then replaced in a single assignment.
    if (was == now) return false;
    const DWORD step = now ? 1u : static_cast<DWORD>(kRefInletStepEnd);
    m_dwFlags = (m_dwFlags & ~(kFlagInjectRequest | kRefInletStepMask)) |
                (now ? kFlagInjectRequest : 0) | (step << kRefInletStepShift);
    return true;
}

// m_dwSeqTimes packs two counts: the pressurise time in bits 0 to 7, at most 255, and the
// injection time in bits 8 to 23, at most 65535. Each setter clamps its count and masks its own
// bits, so the other time is kept.
double C::GetSEQLCPressuriseTime() const {
    return ConvertFromInternal(SEQLCPressuriseTime, m_dwSeqTimes & 0xFF);
}
bool C::SetSEQLCPressuriseTime(double value) {
    uint32_t n;
    if (!ConvertToInternal(SEQLCPressuriseTime, value, n)) return false;
    n = std::min(n, 0xFFu);
    const DWORD old = m_dwSeqTimes;
    m_dwSeqTimes = (m_dwSeqTimes & ~0xFFu) | n;
    return m_dwSeqTimes != old;
}

double C::GetSEQLCInjectionTime() const {
    return ConvertFromInternal(SEQLCInjectionTime, (m_dwSeqTimes >> 8) & 0xFFFF);
}
bool C::SetSEQLCInjectionTime(double value) {
    uint32_t n;
    if (!ConvertToInternal(SEQLCInjectionTime, value, n)) return false;
    n = std::min(n, 0xFFFFu);
    const DWORD old = m_dwSeqTimes;
    m_dwSeqTimes = (m_dwSeqTimes & ~0xFFFF00u) | (n << 8);
    return m_dwSeqTimes != old;
}

// ---- settings-block members -------------------------------------------------------------------

double C::GetDigiBoardTestModeEnabled() const {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) ? b.boardTestMode : 0.0;
}
bool C::SetDigiBoardTestModeEnabled(double value) {
    // Only exactly 1.0 switches the mode on; any other number, NaN included, switches it off.
    const uint8_t on = value == 1.0 ? 1 : 0;
    bool changed = false;
    bool written = UpdateSharedBlock([&](SharedSettingsBlock& b) {
        changed = b.boardTestMode != on;
        b.boardTestMode = on;
        return true;
    });
    if (!written) return false;
    // The needle members show two decimals in test mode and one otherwise. This changes the
    // process-wide catalogue, and only once the shared block has taken the new mode, so display
    // and mode stay in step.
    SetDPs(CBLCNeedle, on ? 2 : 1);
    SetDPs(CBLCNeedleRdbk, on ? 2 : 1);
    return changed;
}

namespace {
// Whole units of a value, for the words stored without conversion.
bool wholeUnits(double value, uint32_t& out) {
    if (std::isnan(value)) return false;
    out = toCount(std::trunc(value));
    return true;
}
}  // namespace

double C::GetSEQGCPumpRef() const {
    SharedSettingsBlock b;
    return ConvertFromInternal(SEQGCPumpRef, ReadSharedBlock(b) ? b.gcPumpRef : 0);
}
bool C::SetSEQGCPumpRef(double value) {
    uint32_t n;
    // The word is written only if the conversion succeeds, so a refused value leaves the shared
    // block untouched.
    return ConvertToInternal(SEQGCPumpRef, value, n) &&
           SetSharedBlockWord(&SharedSettingsBlock::gcPumpRef, n);
}

double C::GetSEQGCProbeRamp() const {
    SharedSettingsBlock b;
    return ConvertFromInternal(SEQGCProbeRamp, ReadSharedBlock(b) ? b.gcProbeRamp : 0);
}
bool C::SetSEQGCProbeRamp(double value) {
    uint32_t n;
    return ConvertToInternal(SEQGCProbeRamp, value, n) &&
           SetSharedBlockWord(&SharedSettingsBlock::gcProbeRamp, n);
}

double C::GetSEQGCPumpRefTime() const {
    SharedSettingsBlock b;
    // The word holds whole units and is returned as it is, so the row's scale and limits play no
    // part. Without a readable block the time is 10.
    return ReadSharedBlock(b) ? b.gcPumpRefTime : 10.0;
}
bool C::SetSEQGCPumpRefTime(double value) {
    uint32_t n;
    return wholeUnits(value, n) && SetSharedBlockWord(&SharedSettingsBlock::gcPumpRefTime, n);
}

double C::GetGCInletConfig() const {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) ? b.gcInletConfig : 0.0;
}
bool C::SetGCInletConfig(double value) {
    uint32_t n;
    return wholeUnits(value, n) && SetSharedBlockWord(&SharedSettingsBlock::gcInletConfig, n);
}

// ---- construction, copy, comparison ----------------------------------------

CMSIOControlBlock::CMSIOControlBlock() = default;

CMSIOControlBlock::CMSIOControlBlock(int system, int source, int detector) {
    Initialise(system, source, detector);
}

// Members are default-initialised first and then assigned. A copy therefore starts with its
// changed and updated flags set, whatever the source object had.
CMSIOControlBlock::CMSIOControlBlock(const CMSIOControlBlock& other) { *this = other; }

CMSIOControlBlock::~CMSIOControlBlock() = default;

CMSIOControlBlock& CMSIOControlBlock::operator=(const CMSIOControlBlock& other) {
    if (this == &other) return *this;
    m_MasterVal = other.m_MasterVal;
    m_MasterRdbk = other.m_MasterRdbk;
    m_Val = other.m_Val;
    m_Rdbk = other.m_Rdbk;
    m_nInstrumentTypeID = other.m_nInstrumentTypeID;
    // The cone counts, the inlet step and the inject request travel with the copy. The three
    // status flags are set regardless of the source, because for the target all values are new.
    // m_SeqTimer is left as it is, and assignment to itself returns before any flag is touched.
    constexpr DWORD copied = 0xFFFFu | kRefInletStepMask | kFlagInjectRequest;
    m_dwFlags = (m_dwFlags & ~copied) | (other.m_dwFlags & copied) | kFlagValueChanged |
                kFlagUpdated | kFlagMasterChanged;
    m_dwSeqTimes = other.m_dwSeqTimes;
    m_dwLoConeMass = other.m_dwLoConeMass;
    m_dwHiConeMass = other.m_dwHiConeMass;
    m_strName = other.m_strName;
    return *this;
}

// Compares settings only: the type, the value record, the name and, on LC, the cone members kept
// outside that record. Master values, read-backs, sequence times and flags are ignored, so two
// equal blocks may still differ in those.
bool CMSIOControlBlock::operator==(const CMSIOControlBlock& other) const {
    if (m_nInstrumentTypeID != other.m_nInstrumentTypeID) return false;
    if (std::memcmp(m_Val.bytes, other.m_Val.bytes, sizeof m_Val.bytes) != 0) return false;
    if (m_strName != other.m_strName) return false;
    if (m_nInstrumentTypeID == MSIO_TYPE_LC)
        return m_dwLoConeMass == other.m_dwLoConeMass && m_dwHiConeMass == other.m_dwHiConeMass &&
               (m_dwFlags & 0xFFFF) == (other.m_dwFlags & 0xFFFF);
    return true;
}

// ---- limit functions -------------------------------------------------------

double C::GetMassMax() { return static_cast<double>(GetSharedCBMassRange()) - 1.0; }
double C::GetZero() { return 0.0; }

// ---- by member id ----------------------------------------------------------

double C::GetValue(int member) const {
    // The row is a copy, so no lock is held while the getter runs and fetches rows for itself. An
    // unknown member or one without a getter reads as 0.
    const Getter g = row(member).getter;
    return g ? (this->*g)() : 0.0;
}

// value goes in as the last known reading and comes out as the current one; the answer tells
// whether they differ. NaN differs from everything, so a NaN reading is reported as a change on
// each call.
bool C::GetValue(int member, double& value) const {
    const double now = GetValue(member);
    const bool differs = now != value;
    value = now;
    return differs;
}

// A false answer can mean no such member, no setter, a refused value or a value already stored.
bool C::SetValue(int member, double value) {
    const Setter s = row(member).setter;
    return s ? (this->*s)(value) : false;
}

double C::GetMin(int member) { return row(member).dispMin(); }
double C::GetMax(int member) { return row(member).dispMax(); }
double C::GetInternalMin(int member) { return row(member).internalMin(); }
double C::GetInternalMax(int member) { return row(member).internalMax(); }
uint32_t C::GetDPs(int member) { return row(member).dps; }
uint32_t C::GetInternalDPs(int member) { return row(member).internalDps; }
double C::GetPrec(int member) { return row(member).scale(); }
uint32_t C::GetSourceChoice(int member) { return row(member).sourceChoice; }
uint32_t C::GetTuneView(int member) { return row(member).tuneView; }
std::string C::GetXMLElement(int member) {
    const char* s = row(member).xmlElement;
    return s ? s : "";
}
std::string C::GetDescriptionStr(int member) {
    const char* s = row(member).description;
    return s ? s : "";
}
// The low four bits of the row's flags hold the data type. The next two bits, 0x10 and 0x20, mark
// members wanted in the status log and in the tune log.
MBS_DataTypes C::GetGenericDataType(int member) {
    return static_cast<MBS_DataTypes>(row(member).flags & 0xF);
}
bool C::RequiredForStatusLog(int member) { return (row(member).flags & 0x10) != 0; }
bool C::RequiredForTuneLog(int member) { return (row(member).flags & 0x20) != 0; }

// Returns the first row whose element name matches exactly. CBMembers stands for "not found"; the
// by-id methods that fetch a row reject it, so a caller passing it on gets the empty-row result.
int C::GetMSIOCBDataMember(std::string_view name) {
    std::shared_lock lock(rowsLock());
    for (int i = 0; i < CBMembers; ++i)
        if (CurrentCatalogueRows()[i].xmlElement && name == CurrentCatalogueRows()[i].xmlElement)
            return i;
    return CBMembers;
}

bool C::IsAvailable(int member, int system, int source, int detector) const {
    // The availability function must run without the row lock, since some of them reach
    // readBlockOrStart, which takes that lock itself.
    const AvailFn f = row(member).availability;
    return f && f(system, source, detector);
}

C::MemberProps C::GetMemberProps(int member) { return row(member); }

namespace {
template <class F>
void changeRow(int member, F f) {
    // f runs under the exclusive lock and so must only touch the row it is given: a call to row()
    // or any by-id getter from inside it would lock the mutex twice. Unknown members are ignored.
    if (!validMember(member)) return;
    std::unique_lock lock(rowsLock());
    f(CurrentCatalogueRows()[member]);
}
}  // namespace

void C::SetDPs(int m, uint32_t d) {
    changeRow(m, [&](MemberProps& p) { p.dps = d; });
}
void C::SetDispMin(int m, LimitFn fn) {
    // Supplies the limit as a function, with 0.0 filling the constant's place. applyRowChanges
    // does the opposite and stores a constant with a null function.
    changeRow(m, [&](MemberProps& p) { p.dispMin = {0.0, fn}; });
}
void C::SetDispMax(int m, LimitFn fn) {
    changeRow(m, [&](MemberProps& p) { p.dispMax = {0.0, fn}; });
}
void C::SetInternalMin(int m, LimitFn fn) {
    changeRow(m, [&](MemberProps& p) { p.internalMin = {0.0, fn}; });
}
void C::SetInternalMax(int m, LimitFn fn) {
    changeRow(m, [&](MemberProps& p) { p.internalMax = {0.0, fn}; });
}
void C::SetPrec(int m, LimitFn fn) {
    changeRow(m, [&](MemberProps& p) { p.scale = {0.0, fn}; });
}
void C::SetTuneView(int m, uint32_t view) {
    changeRow(m, [&](MemberProps& p) { p.tuneView = view; });
}

// ---- value sources ---------------------------------------------------------

uint32_t C::GetSource(int member) {
    if (!validMember(member)) return 0;
    SharedSettingsBlock b;
    // The shared block takes precedence over the catalogue, whose default source is used only
    // while the block cannot be read.
    if (ReadSharedBlock(b)) return b.valueSource[member];
    return row(member).defaultSource;
}

bool C::SetSource(int member, uint32_t source) {
    if (!validMember(member)) return false;
    return UpdateSharedBlock([&](SharedSettingsBlock& b) {
        // Only the low byte is replaced. A stored word of 0x1203 given source 5 becomes 0x1205, so
        // GetSource can return more than the byte that was set.
        b.valueSource[member] = (b.valueSource[member] & ~0xFFu) | (source & 0xFFu);
        return true;
    });
}

bool C::InitialiseSourceToDefaults() {
    uint32_t words[CBMembers];
    {
        // The defaults are gathered first, so the row lock is already released when the shared
        // block is updated and the two are never held together here.
        std::shared_lock lock(rowsLock());
        for (int i = 0; i < CBMembers; ++i) words[i] = CurrentCatalogueRows()[i].defaultSource;
    }
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        std::memcpy(b.valueSource, words, sizeof words);
        return true;
    });
    return true;
}

// ---- availability ----------------------------------------------------------

namespace {
// System 12 is LC whatever the source. System 13 is LC with source 2 and GC with source 0 or 1;
// with any other source it is neither, and InstrumentTypeID gives MSIO_TYPE_NONE.
bool isLC(int system, int source) { return system == 12 || (system == 13 && source == 2); }
bool isGC(int system, int source) { return system == 13 && (source == 0 || source == 1); }
}  // namespace

bool C::AlwaysAvailable(int system, int, int) { return system == 12 || system == 13; }
bool C::NeverAvailable(int, int, int) { return false; }
bool C::OnlyAvailableOnLC(int system, int source, int) { return isLC(system, source); }
// System 12 answers true before the source mode is looked at, so there the ESP and the APCI
// members are both available. On system 13 the mode in the shared block decides, with 0 matching
// the ESI text.
bool C::OnlyAvailableOnLCESP(int system, int source, int) {
    if (system == 12) return true;
    return isLC(system, source) && readBlockOrStart().sourceMode == 0;
}
bool C::OnlyAvailableOnLCAPCI(int system, int source, int) {
    if (system == 12) return true;
    return isLC(system, source) && readBlockOrStart().sourceMode == 1;
}
bool C::OnlyAvailableOnGC(int system, int source, int) { return isGC(system, source); }
bool C::OnlyAvailableOnGCEI(int system, int source, int) {
    return isGC(system, source) && readBlockOrStart().sourceMode == 0;
}
bool C::OnlyAvailableOnGCCI(int system, int source, int) {
    if (!isGC(system, source)) return false;
    // The block is read once so that both comparisons see the same mode. Modes 1 and 2 are the CI+
    // and CI- entries of the text table.
    const uint32_t mode = readBlockOrStart().sourceMode;
    return mode == 1 || mode == 2;
}
bool C::OnlyAvailableOnGCDCI(int system, int source, int) {
    return isGC(system, source) && readBlockOrStart().gcInletConfig == 1;
}
bool C::OnlyAvailableOnGCDIP(int system, int source, int) {
    return isGC(system, source) && readBlockOrStart().gcInletConfig == 2;
}
bool C::NotAvailableOnGCPosOnly(int system, int source, int detector) {
    // Detector 0 rules a member out unless the source is 2, and this holds for system 12 too: (13,
    // 1, 0) and (12, 0, 0) give false, while (13, 2, 0) and (13, 1, 1) give true.
    return (system == 12 || system == 13) && (detector != 0 || source == 2);
}
bool C::NotAvailableOnLCPrototype(int system, int, int) { return system == 13; }

int C::InstrumentTypeID(int system, int source, int) {
    if (isLC(system, source)) return MSIO_TYPE_LC;
    if (isGC(system, source)) return MSIO_TYPE_GC;
    return MSIO_TYPE_NONE;
}

// ---- LC cone rules ---------------------------------------------------------

void C::RecalcLCConeDACValues() {
    if (blockInstrumentType() != MSIO_TYPE_LC) return;
    storeByte(m_dwFlags, 8, m_dwFlags & 0xFF);
    uint32_t n;
    ConvertToInternal(CBLCConeDAC, GetDMLCLoCone(), n);
    writeField(*this, kLayout[CBLCConeDAC], std::min(n, 255u));
    ConvertToInternal(CBLCConeRampDAC, 0.0, n);
    writeField(*this, kLayout[CBLCConeRampDAC], std::min(n, 255u));
}

// Rebuilds the DMLC members from the DAC fields. The ramp is added on top of the cone: a cone of
// 50 with a ramp of 25 gives a low cone of 50 and a high cone of 75.
void C::RecalcLCConeMembersFromDACValues() {
    if (blockInstrumentType() != MSIO_TYPE_LC) return;
    const double cone = GetCBLCConeDAC();
    const double ramp = GetCBLCConeRampDAC();
    uint32_t n;
    ConvertToInternal(DMLCLoCone, cone, n);
    storeByte(m_dwFlags, 0, std::min(n, 255u));
    ConvertToInternal(DMLCHiCone, ramp + cone, n);
    storeByte(m_dwFlags, 8, std::min(n, 255u));
    // The DAC fields carry no masses, so the pair is reset to the full range the rows allow.
    // Masses set earlier are lost here.
    ConvertToInternal(DMLCLoConeMass, GetInternalMin(DMLCLoConeMass), m_dwLoConeMass);
    ConvertToInternal(DMLCHiConeMass, GetInternalMax(DMLCHiConeMass), m_dwHiConeMass);
}

// ---- initialisation --------------------------------------------------------

namespace {
// Stores a value as its count without running the member's interlocks.
void storeDirect(C& cb, int member, double value) {
    uint32_t n;
    C::ConvertToInternal(member, value, n);
    const FieldLoc& f = kLayout[member];
    writeField(cb, f, std::min(n, fieldMax(f)));
}
}  // namespace

void C::Initialise(int system, int source, int detector) {
    std::memset(&m_MasterVal, 0, sizeof m_MasterVal);
    std::memset(&m_MasterRdbk, 0, sizeof m_MasterRdbk);
    std::memset(&m_Val, 0, sizeof m_Val);
    std::memset(&m_Rdbk, 0, sizeof m_Rdbk);
    m_nInstrumentTypeID = OnlyAvailableOnLC(system, source, detector)   ? MSIO_TYPE_LC
                          : OnlyAvailableOnGC(system, source, detector) ? MSIO_TYPE_GC
                                                                        : MSIO_TYPE_NONE;
    m_SeqTimer.Reset();
    // With the request cleared and the step at its end value, no injection is pending when
    // SequenceProcessor is called on the next line.
    m_dwFlags = (m_dwFlags & ~(kFlagInjectRequest | kRefInletStepMask)) |
                (DWORD(kRefInletStepEnd) << kRefInletStepShift);
    SequenceProcessor();

    // Sequence times: stored as counts.
    uint32_t n;
    // Packed the same way as in SetSEQLCPressuriseTime and SetSEQLCInjectionTime. n is a scratch
    // count, reused by the conversions further down.
    ConvertToInternal(SEQLCPressuriseTime, 15, n);
    m_dwSeqTimes = (m_dwSeqTimes & ~0xFFu) | std::min(n, 0xFFu);
    ConvertToInternal(SEQLCInjectionTime, 2.5, n);
    m_dwSeqTimes = (m_dwSeqTimes & ~0xFFFF00u) | (std::min(n, 0xFFFFu) << 8);
    storeDirect(*this, MCBAutoMode, 0);
    storeDirect(*this, MCBAcquControl, 0);
    storeDirect(*this, MCBAcquMode, 0);
    storeDirect(*this, MCBVacuum, 1);

    std::string base;
    CMSStrings::GetAppRegistryBase(base);
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + base + "\\Autotune", true);
    struct AutotuneValue {
        const char* name;
        double fallback;
        int member;
        const char* log;
    };
    static constexpr AutotuneValue kAutotune[] = {
        {"RFFrequency", kDefaultRFFrequency, MCBRFFrequency, "Write Reg Value RFFrequency of %f"},
        {"LMResMidPoint", kDefaultLMResMidPoint, MCBLMResMidPoint,
         "Write Reg Value LMResMidPoint of %f"},
        {"HMResMidPoint", kDefaultHMResMidPoint, MCBHMResMidPoint,
         "Write Reg Value HMResMidPoint of %f"},
        {"LinearityAdjust", kDefaultLinearityAdjust, MCBLinearityAdjust, nullptr},
        {"RFLensRamp", 99, MCBRFLensRamp, "Write Reg Value RFLensRamp of %f"},
    };
    for (const AutotuneValue& a : kAutotune) {
        double value = a.fallback;
        if (key.Read(a.name, value) != ERROR_SUCCESS) {
            // The fallback is assigned again in case the failed read altered value. It is also
            // written to the registry, so the next start finds an entry. An entry with a null log
            // text is written without a log line.
            value = a.fallback;
            key.Write(a.name, value);
            if (a.log) CMSStrings::WriteLog(2, a.log, value);
        }
        // A value from the registry goes through the same conversion as any other, so one outside
        // the row's range is clamped to the nearer end.
        storeDirect(*this, a.member, value);
    }
    storeDirect(*this, MCBRFFrequencyRdbk, 240000000.0);
    storeDirect(*this, MCBRFFreq_kHz, CMSStrings::GetRFFreqKHzDefault());
    key.Close();

    writeField(*this, kLayout[MCBDisablePrePulse], 0);
    writeField(*this, kLayout[MCBDisablePrescan], 0);
    storeDirect(*this, MCBIonCountingThreshProfile, 0);
    storeDirect(*this, MCBIonCountingThreshCentroid, 0);
    storeDirect(*this, MCBIonCountingThreshSIM, 0);
    storeDirect(*this, MCBAcquControlRdbk, 0);
    const double zero = 0.0;
    std::memcpy(m_MasterRdbk.bytes + 12, &zero, sizeof zero);
    storeDirect(*this, MCBAutoModeStatusRdbk, 0);
    storeDirect(*this, MCBVacOKRdbk, 1);
    // Bit 13 of the first word belongs to no member of the layout table, so it is set by hand
    // after the fields around it.
    put32(m_MasterRdbk.bytes, get32(m_MasterRdbk.bytes) | (1u << 13));
    storeDirect(*this, CBPeakFormat, 0);
    storeDirect(*this, CBProfileRes, 64);
    storeDirect(*this, CBProfileResRdbk, 64);
    storeDirect(*this, CBLMRes, 12.7);
    storeDirect(*this, CBHMRes, 12.5);
    storeDirect(*this, CBIonEnergy, 0.5);
    storeDirect(*this, CBIonEnergyRamp, 0.3);
    storeDirect(*this, CBScanTime, 0.5);
    storeDirect(*this, CBScanTimeRdbk, 0.5);

    if (m_nInstrumentTypeID == MSIO_TYPE_LC) {
        storeDirect(*this, CBDetector, 700);
        storeDirect(*this, CBLCSourceMode, 0);
        storeDirect(*this, CBNegative, 0);
        ConvertToInternal(DMLCLoConeMass, 100, m_dwLoConeMass);
        ConvertToInternal(DMLCHiConeMass, 600, m_dwHiConeMass);
        ConvertToInternal(DMLCLoCone, 75, n);
        storeByte(m_dwFlags, 0, std::min(n, 255u));
        ConvertToInternal(DMLCHiCone, 75, n);
        storeByte(m_dwFlags, 8, std::min(n, 255u));
        // The DAC fields follow the low cone only if the shared block already names LC as the
        // type, which ResetInstrumentSpecificParameters writes. Otherwise they keep the zeros from
        // the start of this method.
        RecalcLCConeDACValues();
        storeDirect(*this, CBLCSourceTemp, 350);
        ConvertToInternal(CBLCNeedle, 3, n);
        // Needle and corona counts are spread over two bytes; storeDirect would fill only the
        // first and limit them to 255.
        setTwoByteCount(m_Val.bytes + 9, n);
        ConvertToInternal(CBLCCorona, 10, n);
        setTwoByteCount(m_Val.bytes + 12, n);
        storeDirect(*this, CBLCRFLensBias, 0.5);
    } else {
        // Any type other than LC gets the GC defaults, including a combination recognised as
        // neither.
        storeDirect(*this, GCMultiplier, 200);
        storeDirect(*this, CBGCSourceMode, 0);
        storeDirect(*this, CBNegative, 0);
        storeDirect(*this, CBGCSourceTemp, 200);
        storeDirect(*this, CBGCInterfaceTemp, 250);
        storeDirect(*this, CBGCLens1, 15);
        storeDirect(*this, CBGCLens2, 120);
        storeDirect(*this, CBGCCIGasFlow, 0);
        storeDirect(*this, CBGCProbeCurrent, 0);
        storeDirect(*this, CBGCEEnergy, 70);
        storeDirect(*this, CBGCEmission, 150);
        storeDirect(*this, CBGCRepeller, 0.5);
    }
    m_strName.clear();
    // Marks both groups as changed, because storeDirect raises no flags and the whole block has
    // new contents.
    m_dwFlags |= kFlagValueChanged | kFlagUpdated | kFlagMasterChanged;
}

// ---- uploads ---------------------------------------------------------------

void C::UploadInternal(const tagCeMSIOMasterControlBlockVal& record) {
    m_MasterVal = record;
    // On the device link the vacuum and scan-time read-backs simply echo the values just received.
    if (GetMSIOType() == MSIO_LINK_DEVICE) {
        SetMCBVacOKRdbk(GetMCBVacuum());
        SetCBScanTimeRdbk(GetCBScanTime());
    }
    // Clearing the master flag comes after the echoes, so the changed vacuum read-back is not left
    // marked. A changed scan-time read-back raises the value flag instead, and that one stays.
    m_dwFlags = (m_dwFlags & ~kFlagMasterChanged) | kFlagUpdated;
}

void C::UploadInternal(const tagCeMSIOMasterControlBlockRdbk& record) {
    m_MasterRdbk = record;
    // A 32-bit float marked by 0xFFFFFFFF after it is widened in place.
    if (get32(m_MasterRdbk.bytes + 16) == 0xFFFFFFFFu) {
        float f;
        // The float has to be copied out first, since the double then overwrites both it and the
        // marker. On a little-endian host a double whose upper half is all ones is NaN, so an
        // ordinary value already in double form is not mistaken for a marked float.
        std::memcpy(&f, m_MasterRdbk.bytes + 12, sizeof f);
        const double d = f;
        std::memcpy(m_MasterRdbk.bytes + 12, &d, sizeof d);
    }
    m_dwFlags |= kFlagUpdated;
}

void C::UploadInternal(const tagCeMSIOControlBlockVal& record) {
    m_Val = record;
    // The record carries only the DAC fields, while the cone members live outside it, so they are
    // derived again after each upload.
    RecalcLCConeMembersFromDACValues();
    const bool device = GetMSIOType() == MSIO_LINK_DEVICE;
    // Echoed before the flag is cleared, so this read-back does not remain marked as changed,
    // unlike the scan time at the end.
    if (device) SetCBProfileResRdbk(GetCBProfileRes());
    m_dwFlags = (m_dwFlags & ~kFlagValueChanged) | kFlagUpdated;
    // The scan time comes in these values: on the "Device" link its
    // read-back follows it here too (the master values may have come first,
    // with the block's scan time from before), and a changed read-back stays
    // marked, so that it goes back to the host.
    if (device) SetCBScanTimeRdbk(GetCBScanTime());
}

void C::UploadInternal(const tagCeMSIOControlBlockRdbk& record) {
    m_Rdbk = record;
    m_dwFlags |= kFlagUpdated;
}

// ---- instrument-specific rows
// ---------------------------------------------------------------------------------

namespace {
// NaN serves as the "no change" mark because no real limit has that value. It never compares
// equal, not even to itself, so it has to be tested with isnan.
constexpr double kKeep = std::numeric_limits<double>::quiet_NaN();

struct RowChange {
    int member;
    double dispMin, dispMax, intMin, intMax, scale;  // kKeep leaves a column alone
};

// Each scale is the internal range divided by the converter's 4096 steps: for CBDCGen1Rdbk, 928 /
// 4096 = 0.2265625. Change a range and its scale together, or the read-backs come out wrong.
constexpr RowChange kLCRows[] = {
    {CBDCGen1Rdbk, -464, 464, -464, 464, 0.2265625},
    {CBDCGen2Rdbk, -464, 464, -464, 464, 0.2265625},
    {CBPrefilterRdbk, -10, 10, -10, 10, 0.0048828125},
    {CBDynodeRdbk, -15, 15, -15, 15, 0.00732421875},
    {CBVacGaugeRdbk, -100, 100, -100, 100, 0.048828125},
    {CBRectRFRdbk, 0, 100, 0, 100, 0.0244140625},
};

// The scales follow the same rule of range over 4096: 4020 / 4096 = 0.9814453125 for CBDCGen1Rdbk.
// Display limits marked kKeep here are mostly supplied by the super-user or operator table applied
// afterwards.
constexpr RowChange kGCRows[] = {
    {CBDCGen1Rdbk, kKeep, kKeep, -2510, 1510, 0.9814453125},
    {CBDCGen2Rdbk, kKeep, kKeep, -2510, 1510, 0.9814453125},
    {CBPrefilterRdbk, kKeep, kKeep, -65, 43, 0.0263671875},
    {CBDynodeRdbk, kKeep, kKeep, -73.5, 26.5, 0.0244140625},
    {CBRectRFRdbk, kKeep, kKeep, -320, 320, 0.15625},
    {CBGCInterfaceTemp, kKeep, 419, kKeep, kKeep, kKeep},
    {CBGCLens1, 0, 220, kKeep, kKeep, kKeep},
    {CBGCLens2, 0, 220, kKeep, kKeep, kKeep},
};

// GC display limits for the super user: the internal limits.
constexpr RowChange kGCSuperUserRows[] = {
    {CBGCSourceTemp, 20, 322, kKeep, kKeep, kKeep},
    {CBGCSourceTempRdbk, 1319, -614, kKeep, kKeep, kKeep},
    {CBGCInterfaceTemp, 20, kKeep, kKeep, kKeep, kKeep},
    {CBGCInterfaceTempRdbk, 1736, -818, kKeep, kKeep, kKeep},
    {CBGCLens1Rdbk, -2510, 1510, kKeep, kKeep, kKeep},
    {CBGCLens2Rdbk, -2510, 1510, kKeep, kKeep, kKeep},
    {CBGCRepellerRdbk, -127.5, 80.5, kKeep, kKeep, kKeep},
    {CBGCEEnergyRdbk, -340, 120, kKeep, kKeep, kKeep},
    {CBGCEmissionRdbk, -7500, 7500, kKeep, kKeep, kKeep},
    {CBGCFilCurrentRdbk, 28.8, -9.6, kKeep, kKeep, kKeep},
    {CBDCGen1Rdbk, -2510, 1510, kKeep, kKeep, kKeep},
    {CBDCGen2Rdbk, -2510, 1510, kKeep, kKeep, kKeep},
    {CBRectRFRdbk, -320, 320, kKeep, kKeep, kKeep},
    {CBDynodeRdbk, -73.5, 26.5, kKeep, kKeep, kKeep},
    {CBPrefilterRdbk, -65, 43, kKeep, kKeep, kKeep},
    {CBPos15Rdbk, -20, kKeep, kKeep, kKeep, kKeep},
    {CBNeg15Rdbk, kKeep, 20, kKeep, kKeep, kKeep},
    {eCBGCPos28Rdbk, -30, kKeep, kKeep, kKeep, kKeep},
    {CBPos5Rdbk, -10, kKeep, kKeep, kKeep, kKeep},
    {CBPos5RefRdbk, -10, kKeep, kKeep, kKeep, kKeep},
    {CBVacGaugeRdbk, -100, kKeep, kKeep, kKeep, kKeep},
    {CBGCTrapCurrentRdbk, 4300, -2100, kKeep, kKeep, kKeep},
    {CBGCTrapRdbk, -340, 340, kKeep, kKeep, kKeep},
};

// GC display limits for the operator.
constexpr RowChange kGCOperatorRows[] = {
    {CBGCSourceTemp, 20, 300, kKeep, kKeep, kKeep},
    {CBGCSourceTempRdbk, 20, 300, kKeep, kKeep, kKeep},
    {CBGCInterfaceTemp, 20, kKeep, kKeep, kKeep, kKeep},
    {CBGCInterfaceTempRdbk, 20, 419, kKeep, kKeep, kKeep},
    {CBGCLens1Rdbk, -220, 220, kKeep, kKeep, kKeep},
    {CBGCLens2Rdbk, -220, 220, kKeep, kKeep, kKeep},
    {CBGCRepellerRdbk, -12, 12, kKeep, kKeep, kKeep},
    {CBGCEEnergyRdbk, -70, 0, kKeep, kKeep, kKeep},
    {CBGCEmissionRdbk, 0, 5000, kKeep, kKeep, kKeep},
    {CBGCFilCurrentRdbk, 0, 10, kKeep, kKeep, kKeep},
    {CBDCGen1Rdbk, -300, 300, kKeep, kKeep, kKeep},
    {CBDCGen2Rdbk, -300, 300, kKeep, kKeep, kKeep},
    {CBRectRFRdbk, 0, 100, kKeep, kKeep, kKeep},
    {CBDynodeRdbk, -20, 0, kKeep, kKeep, kKeep},
    {CBPrefilterRdbk, -10, 10, kKeep, kKeep, kKeep},
    {CBPos15Rdbk, 0, kKeep, kKeep, kKeep, kKeep},
    {eCBGCPos28Rdbk, 0, kKeep, kKeep, kKeep, kKeep},
    {CBPos5Rdbk, 0, kKeep, kKeep, kKeep, kKeep},
    {CBPos5RefRdbk, 0, kKeep, kKeep, kKeep, kKeep},
    {CBVacGaugeRdbk, 0, kKeep, kKeep, kKeep, kKeep},
    {CBNeg15Rdbk, kKeep, 0, kKeep, kKeep, kKeep},
    {CBGCTrapCurrentRdbk, 0, 1200, kKeep, kKeep, kKeep},
    {CBGCTrapRdbk, 0, 60, kKeep, kKeep, kKeep},
};

// The caller must hold rowsLock() exclusively. Only listed columns are replaced and nothing is put
// back to earlier values, so a column changed for one instrument type stays that way until another
// table names it.
void applyRowChanges(std::array<C::MemberProps, CBMembers>& rows,
                     std::span<const RowChange> changes) {
    auto put = [](C::Limit& l, double v) {
        // The function is set to null along with the new constant, so a limit that was a function
        // before becomes a plain number.
        if (!std::isnan(v)) l = C::Limit{v, nullptr};
    };
    for (const RowChange& c : changes) {
        C::MemberProps& p = rows[c.member];
        put(p.dispMin, c.dispMin);
        put(p.dispMax, c.dispMax);
        put(p.internalMin, c.intMin);
        put(p.internalMax, c.intMax);
        put(p.scale, c.scale);
    }
}
}  // namespace

// The type goes to the shared block first, where the cone calculations look for it. That update
// and the user-mode query both finish before the exclusive lock is taken. A type that is neither
// LC nor GC changes the block but no row. Counts already stored are not rescaled.
bool C::ResetInstrumentSpecificParameters(int type) {
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        b.instrumentTypeId = type;
        return true;
    });
    const bool superUser = GetSuperUserMode();
    // One lock for the whole change: a reader sees the rows either before or
    // after it, never a new range with an old scale.
    std::unique_lock lock(rowsLock());
    if (type == MSIO_TYPE_LC) {
        applyRowChanges(CurrentCatalogueRows(), kLCRows);
        CurrentCatalogueRows()[CBIonEnergyRamp].tuneView = 1;
    } else if (type == MSIO_TYPE_GC) {
        // The GC base table comes first and the user's table overrides or completes it.
        // CBGCInterfaceTemp gets its display maximum of 419 here and its minimum of 20 from either
        // user table.
        applyRowChanges(CurrentCatalogueRows(), kGCRows);
        CurrentCatalogueRows()[CBIonEnergyRamp].tuneView = 2;
        if (superUser)
            applyRowChanges(CurrentCatalogueRows(), kGCSuperUserRows);
        else
            applyRowChanges(CurrentCatalogueRows(), kGCOperatorRows);
    }
    return true;
}

// ---- texts -----------------------------------------------------------------

namespace {
// Pairs a member's stored number with its text; both directions of the conversion search the same
// list, so a new entry serves both.
struct ValueText {
    int member;
    uint32_t value;
    const char* text;
};
constexpr ValueText kValueTexts[] = {
    {CBLCSourceMode, 0, "ESI"},
    {CBLCSourceMode, 1, "APCI"},
    {CBGCSourceMode, 0, "EI"},
    {CBGCSourceMode, 1, "CI+"},
    {CBGCSourceMode, 2, "CI-"},
    {CBNegative, 0, "+ve"},
    {CBNegative, 1, "-ve"},
    {CBPeakFormat, 0, "Centroid"},
    {CBPeakFormat, 1, "Profile"},
    {CBPeakFormat, 2, "SIM"},
    {CBPeakFormat, 3, "MCA"},
    {CBProfileRes, 8, "8 points/da"},
    {CBProfileRes, 16, "16 points/da"},
    {CBProfileRes, 32, "32 points/da"},
    {CBProfileRes, 64, "64 points/da"},
    {CBProfileRes, 128, "Raw ADC"},
    {CBProfileRes, 129, "Raw Mode 1"},
    {CBProfileRes, 130, "Raw Mode 2"},
    {CBProfileRes, 131, "Raw Mode 3"},
    {CBProfileRes, 132, "Raw Mode 4"},
    {CBProfileRes, 133, "Raw Mode 5"},
    {CBProfileRes, 134, "Raw Mode 6"},
    {CBProfileRes, 135, "Raw Mode 7"},
    {CBProfileRes, 136, "Raw Mode 8"},
    {GCInletConfig, 0, "GC"},
    {GCInletConfig, 1, "DCI"},
    {GCInletConfig, 2, "DIP"},
};

// A single entry is enough to make a member a text member, and GetValueFromText then no longer
// parses its input as a number.
bool hasTexts(int member) {
    for (const ValueText& t : kValueTexts)
        if (t.member == member) return true;
    return false;
}
}  // namespace

bool C::GetTextFromValue(int member, uint32_t value, std::string& text) {
    // The answer says whether the member has texts at all, not whether this value was found. For
    // an unlisted value, such as a CBProfileRes of 65, it is true and text keeps what the caller
    // had put in it.
    if (!hasTexts(member)) return false;
    for (const ValueText& t : kValueTexts)
        if (t.member == member && t.value == value) text = t.text;
    return true;
}

// The match is exact, including case. Text that is not listed gives 0, which cannot be told apart
// from a listed value of 0 such as "Centroid".
double C::GetValueFromText(int member, const std::string& text) {
    if (hasTexts(member)) {
        for (const ValueText& t : kValueTexts)
            if (t.member == member && text == t.text) return t.value;
        if (member == CBPeakFormat) {
            // An extra spelling accepted only on input: it reads as the profile format, and
            // GetTextFromValue then gives "Profile" for it. Other unknown peak formats are logged
            // before 0 is returned.
            if (text == "Mini-Profile") return MSIO_PEAK_PROFILE;
            WriteLogFile(text);
        }
        return 0.0;
    }
    // Numbers in the data model are written in the "C" locale.
    return zx::cstrtod(text.c_str());
}

// ---- status-log and tune-data records
// -------------------------------------------------------------------------

uint32_t C::SizeOfGenericDataType(int member) {
    switch (GetGenericDataType(member)) {
        case MBS_DataTypes_CHAR:
        case MBS_DataTypes_TRUEFALSE:
        case MBS_DataTypes_YESNO:
        case MBS_DataTypes_ONOFF:
        case MBS_DataTypes_UCHAR:
            return 1;
        case MBS_DataTypes_SHORT:
        case MBS_DataTypes_USHORT:
            return 2;
        case MBS_DataTypes_LONG:
        case MBS_DataTypes_ULONG:
        case MBS_DataTypes_FLOAT:
            return 4;
        case MBS_DataTypes_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

namespace {
// Truncation into an integer type, clamped to its range (NaN gives 0).
template <class T>
T truncTo(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    // The limits are compared as doubles before the cast, because casting an out-of-range double
    // to an integer is undefined. For uint8_t, 300.7 gives 255 and -5 gives 0.
    if (t <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (t >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(t);
}
}  // namespace

// Writes one member in its catalogue type and moves the cursor past it, so calls in a fixed order
// build a packed record without padding. The caller must provide enough room, as no length is
// passed in.
void C::AddMemberValueToDataList(uint8_t*& cursor, int member) const {
    const double value = GetValue(member);
    const MBS_DataTypes type = GetGenericDataType(member);
    // memcpy is used because packed values may start at any address. The bytes are written in the
    // host's order.
    auto put = [&](const auto& x) { std::memcpy(cursor, &x, sizeof x); };
    switch (type) {
        case MBS_DataTypes_CHAR:
            put(truncTo<int8_t>(value));
            break;
        case MBS_DataTypes_TRUEFALSE:
        case MBS_DataTypes_YESNO:
        case MBS_DataTypes_ONOFF:
            // Any positive value counts as on, even 0.3, which truncation would have turned into
            // 0.
            put(static_cast<uint8_t>(value > 0 ? 1 : 0));
            break;
        case MBS_DataTypes_UCHAR:
            put(truncTo<uint8_t>(value));
            break;
        case MBS_DataTypes_SHORT:
            put(truncTo<int16_t>(value));
            break;
        case MBS_DataTypes_USHORT:
            put(truncTo<uint16_t>(value));
            break;
        case MBS_DataTypes_LONG:
            put(truncTo<int32_t>(value));
            break;
        case MBS_DataTypes_ULONG:
            put(truncTo<uint32_t>(value));
            break;
        case MBS_DataTypes_FLOAT:
            put(static_cast<float>(value));
            break;
        case MBS_DataTypes_DOUBLE:
            put(value);
            break;
        default:
            // Leaves without writing or moving the cursor, so a member of unknown type takes no
            // space in the record.
            return;
    }
    cursor += SizeOfGenericDataType(member);
}
