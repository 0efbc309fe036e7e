/*
 * Keeps one scan event: its settings, packed as integer counts into the bit fields of m_sRecord,
 * and the data of its latest scan. Access by member id goes through the catalogue row to an
 * accessor, which converts between user values and counts. Centre mass and span are floats derived
 * from the low and high mass fields, so code that changes those fields must bring them up to date.
 * Scan bytes are uploaded or simulated into m_sScanIndex, m_dStats and m_Data, and the readers
 * accept them only if packet type, packet count and buffer length agree. m_dwFlags holds the
 * change flags and also the zoom count.
 */
#include "instlink/MSIOScanEvent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "corekit/MSStrings.h"
#include "corekit/PeakDetect.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cpu.h"

using S = CMSIOScanEvent;

namespace {

constexpr uint32_t kPointFlag = 0x80000000u;
constexpr uint32_t kIntensityMask = 0x0FFFFFFFu;
// Differences below this count as no change when a new centre or span is compared with the stored
// float.
constexpr double kFloatEpsilon = 1.1920928955078125e-7;  // 2^-23
constexpr double kZoomCeiling = 2000.0;                  // top of the zoom window, amu
// 0.015625 amu, the distance a centre must keep from either end of the zoom window.
constexpr double kHalfSmallestSpan = 0.03125 * 0.5;

bool validMember(int m) { return m >= 0 && m < SEMembers; }

// An id outside the catalogue gets a row of null pointers, so the callers need no range check of
// their own: limits come out as 0, and there is no getter or setter to call.
const S::MemberProps& row(int m) {
    static const S::MemberProps empty{};
    return validMember(m) ? S::m_sDevice[m] : empty;
}
double call(S::LimitFn f) { return f ? f() : 0.0; }

// Truncates a finite, non-negative double into 0..2^32-1.
uint32_t toCount(double d) {
    // Written as a negated test so that NaN also ends here and gives 0.
    if (!(d > 0.0)) return 0;
    // Converting a double that doesn't fit the integer type is undefined in C++, so large values
    // are capped before the cast.
    if (d >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(d);
}

int32_t toInt32(double d) {
    // Handles zero, negative values and NaN. NaN fails the first comparison and becomes 0; -2.7 is
    // truncated to -2; values at or below the smallest int32_t are pinned to it.
    if (!(d > 0.0)) return d <= -2147483648.0 ? INT32_MIN : (std::isnan(d) ? 0 : int32_t(d));
    if (d >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(d);
}

// Copies the bytes, so p needs no alignment. The word is read in the byte order of the host.
uint32_t word(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
void putWord(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

// Splits the two upload paths: with a device link the settings record is accepted and scan data
// ignored; otherwise it is the other way round.
bool deviceLink() { return GetMSIOType() == MSIO_LINK_DEVICE; }

// Centroid packet fields.
uint32_t packetIntensity(const uint8_t* p) {
    uint32_t v = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16;
    // A shifted packet stores the intensity divided by 256, so its lowest eight bits read back as
    // 0.
    return (p[0] & kCentroidShifted) ? v << 8 : v;
}
// Whole amu and 65536ths of an amu, low byte first: whole 500 with fraction 32768 gives 500.5.
double packetMass(const uint8_t* p) {
    const uint32_t whole = uint32_t(p[4]) | uint32_t(p[5]) << 8;
    const uint32_t frac = uint32_t(p[6]) | uint32_t(p[7]) << 8;
    return whole + frac / 65536.0;
}

// The run time's pseudo-random numbers, 0 to 32767.
uint32_t g_randState = 1;
// A linear congruential step whose state is shared by all scan events, so the values one event
// draws depend on earlier draws by others. From the initial state 1 the first result is 2745024 >>
// 16 = 41.
uint32_t nextRandom() {
    g_randState = g_randState * 214013u + 2531011u;
    return (g_randState >> 16) & 0x7FFFu;
}

}  // namespace

// ---- device record -----------------------------------------------------------

S::Field S::FieldOf(int member) {
    // Each entry is word, shift and width. Fields in one word must not overlap or pass bit 32:
    // word 0 is full, with 9 + 9 + 1 + 4 + 9 = 32 bits. The layout is also that of records taken
    // whole by UploadInternal.
    switch (member) {
        case SEScanEvent: return {0, 0, 9};
        case SEControl: return {0, 9, 9};
        case SEScan: return {0, 18, 1};
        case SEWeight: return {0, 19, 4};
        case SEGroup: return {0, 23, 9};
        case SELoTime: return {1, 0, 24};
        case SEGroupFlag: return {1, 24, 2};
        case SEHiTime: return {2, 0, 24};
        case SEGroupMembers: return {2, 24, 8};
        case SELoMass: return {3, 0, 32};
        case SEHiMass: return {4, 0, 32};
        // Width 0 marks a member that isn't kept in the record; getField then gives 0 and setField
        // refuses.
        default: return {0, 0, 0};
    }
}

namespace {
// A 32-bit shift of a 32-bit value is undefined, so the full-width fields are a separate case.
// Nine bits give 511.
constexpr uint32_t fieldMax(uint8_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
}  // namespace

uint32_t S::getField(int member) const {
    const Field f = FieldOf(member);
    if (f.bits == 0) return 0;
    return (m_sRecord.words[f.word] >> f.shift) & fieldMax(f.bits);
}

// A count beyond the field keeps the field's largest value (a group of 256
// holds 255, never 0).
bool S::setField(int member, uint32_t count) {
    const Field f = FieldOf(member);
    if (f.bits == 0) return false;
    const uint32_t max = fieldMax(f.bits);
    const uint32_t mask = max << f.shift;
    uint32_t& w = m_sRecord.words[f.word];
    // Replaces just this field's bits and leaves its neighbours alone. A count of 600 for a 9-bit
    // field is stored as 511.
    const uint32_t now = (w & ~mask) | ((std::min(count, max) << f.shift) & mask);
    // Compares the stored bits, not the requested count, so a request that saturates to the value
    // already held reports no change.
    const bool changed = now != w;
    w = now;
    return changed;
}

// These four give the raw count, without the offset and scale that GetValue applies.
uint32_t S::GetScanEvent() const { return getField(SEScanEvent); }
uint32_t S::GetControlBlock() const { return getField(SEControl); }
uint32_t S::GetGroupSE() const { return getField(SEGroup); }
uint32_t S::GetGroupFlag() const { return getField(SEGroupFlag); }

// ---- conversions -------------------------------------------------------------

uint32_t S::ConvertToInternal(int member, double value) {
    const MemberProps& r = row(member);
    const double lo = call(r.internalMin), hi = call(r.internalMax), s = call(r.scale);
    // NaN would pass through std::clamp unchanged, so it is replaced by the minimum, which gives
    // count 0.
    if (std::isnan(value)) value = lo;
    double e;
    // The count is the distance from internalMin, whichever way the range runs. With a minimum of
    // 10 and a maximum of -10, the value 4 is 6 units away.
    if (hi >= lo) {
        e = std::clamp(value, lo, hi) - lo;
    } else {
        e = lo - std::clamp(value, hi, lo);
    }
    // The added 0.5 turns the truncation in toCount into rounding. With minimum 0 and scale 64,
    // 498 becomes 31872.5 and is stored as 31872.
    return toCount(s == 1.0 ? e + 0.5 : s * e + 0.5);
}

// Only the way back differs for masses; see ConvertFromInternalMass.
uint32_t S::ConvertToInternalMass(int member, double value) { return ConvertToInternal(member, value); }

double S::ConvertFromInternal(int member, uint32_t count) {
    const MemberProps& r = row(member);
    const double lo = call(r.internalMin), hi = call(r.internalMax), s = call(r.scale);
    double e = count;
    // Scale 1 needs no division, and scale 0, as an unknown member id gives, must not be divided
    // by.
    if (s != 1.0 && s != 0.0) {
        e = count / s;
        const uint32_t d = r.internalDps;
        if (d > 0) {
            const double p = std::pow(10.0, double(std::min<uint32_t>(d, 15)));
            // Rounds to the row's internal decimals. With scale 64 and four decimals, count 1 is
            // 0.015625, then 156.25 + 0.5 truncated to 156, giving 0.0156.
            e = std::trunc(e * p + 0.5) / p;
        } else {
            e = std::trunc(e + 0.5);
        }
    }
    return hi >= lo ? e + lo : lo - e;
}

// Leaves out the decimal rounding of ConvertFromInternal, so a step of 1/64 amu stays exactly
// 0.015625 and converts back to the same count. It also assumes a range that runs upwards from
// internalMin.
double S::ConvertFromInternalMass(int member, uint32_t count) {
    const MemberProps& r = row(member);
    const double s = call(r.scale);
    return call(r.internalMin) + (s != 0.0 ? count / s : 0.0);
}

// Has to run after the low or high mass field is written directly, or centre and span go on
// describing the old window. Edges of 498 and 502 give centre 500 and span 4.
void S::RecalcMassMembersFromScanValues() {
    const double lo = ConvertFromInternalMass(SELoMass, getField(SELoMass));
    const double hi = ConvertFromInternalMass(SEHiMass, getField(SEHiMass));
    m_fCentreMass = static_cast<float>((lo + hi) / 2);
    m_fMassSpan = static_cast<float>(hi - lo);
}

// ---- construction --------------------------------------------------------------

S::CMSIOScanEvent() { setField(SEScanEvent, kUnassigned); }

S::CMSIOScanEvent(unsigned long n) { Initialise(n); }

S::CMSIOScanEvent(const CMSIOScanEvent& other) {
    // The assignment below may keep the target's own number, so the target needs a definite one
    // first.
    setField(SEScanEvent, kUnassigned);
    *this = other;
}

S::~CMSIOScanEvent() = default;

// Resets the record, zoom and scan data, and leaves m_strName and m_pMCA as they were.
void S::Initialise(unsigned long n) {
    m_Data.clear();
    // clear() alone keeps the capacity; this asks for the memory to be given back.
    m_Data.shrink_to_fit();
    m_sScanIndex = {};
    m_dStats = {};
    m_sRecord = {};
    // Capped before the cast, as narrowing a large unsigned long first could wrap it round to a
    // valid event number.
    const uint32_t number = static_cast<uint32_t>(std::min<unsigned long>(n, kUnassigned));
    setField(SEScanEvent, number);
    // A fresh event belongs to the group that bears its own number.
    setField(SEGroup, number);
    setField(SEWeight, 1);
    // 64 counts per amu from an offset of 0: 498 * 64 = 31872.
    setField(SELoMass, 31872);  // 498 amu
    setField(SEHiMass, 32128);  // 502 amu
    RecalcMassMembersFromScanValues();
    // A plain assignment, so the zoom bits and older flags in the same word are cleared as well.
    m_dwFlags = kFlagValueChanged | kFlagUpdated;  // zoom 1 (count 0)
}

CMSIOScanEvent& S::operator=(const CMSIOScanEvent& other) {
    if (this == &other) return *this;
    const uint32_t ownNumber = GetScanEvent();
    m_sRecord = other.m_sRecord;
    // In a 9-bit field only 511 lies above 510. A source with that number passes on its settings
    // but not its number.
    if (other.GetScanEvent() > 510) setField(SEScanEvent, ownNumber);
    // Zoom is a setting and is copied; the other bits describe the state of this object and are
    // kept.
    m_dwFlags = (m_dwFlags & ~kZoomMask) | (other.m_dwFlags & kZoomMask);
    m_fCentreMass = other.m_fCentreMass;
    m_fMassSpan = other.m_fMassSpan;
    m_strName = other.m_strName;
    // The handler belongs to one event, so the copy starts without one.
    m_pMCA.reset();
    try {
        m_Data = other.m_Data;
        m_sScanIndex = other.m_sScanIndex;
        m_dStats = other.m_dStats;
    } catch (const std::bad_alloc&) {
        // When memory runs out, index and statistics are emptied along with the data so that they
        // don't describe a scan that isn't there. The settings copied above remain.
        m_Data.clear();
        m_sScanIndex = {};
        m_dStats = {};
    }
    m_dwFlags |= kFlagValueChanged | kFlagUpdated;
    return *this;
}

// Compares how the two events scan, not which events they are: event number, control, group fields
// and scan data are ignored.
bool S::operator==(const CMSIOScanEvent& o) const {
    for (int m : {SEScan, SEWeight, SELoTime, SEHiTime, SELoMass, SEHiMass})
        if (getField(m) != o.getField(m)) return false;
    return (m_dwFlags & kZoomMask) == (o.m_dwFlags & kZoomMask) && m_strName == o.m_strName;
}

// ---- by member id --------------------------------------------------------------

double S::GetValue(int member) const {
    const Getter g = row(member).getter;
    return g ? (this->*g)() : 0.0;
}

// The result says whether the setter took a change. Record, zoom and mass setters return false for
// an equal stored value, whereas the SI setters return true on every call. An unknown id returns
// false.
bool S::SetValue(int member, double value) {
    const Setter s = row(member).setter;
    return s ? (this->*s)(value) : false;
}

// Refreshes the caller's copy and tells whether it was out of date. A NaN on either side counts as
// different.
bool S::GetValue(int member, double& value) const {
    const double now = GetValue(member);
    const bool differs = now != value;
    value = now;
    return differs;
}

double S::GetMin(int member) { return call(row(member).dispMin); }
double S::GetMax(int member) { return call(row(member).dispMax); }
double S::GetInternalMin(int member) { return call(row(member).internalMin); }
double S::GetInternalMax(int member) { return call(row(member).internalMax); }
uint32_t S::GetDPs(int member) { return row(member).dps; }
uint32_t S::GetInternalDPs(int member) { return row(member).internalDps; }
double S::GetPrec(int member) { return call(row(member).scale); }

std::string S::GetXMLElement(int member) {
    const char* s = row(member).xmlElement;
    return s ? s : "";
}

int S::GetMSIOSEDataMember(std::string_view name) {
    for (int i = 0; i < SEMembers; ++i)
        if (name == m_sDevice[i].xmlElement) return i;
    // SEMembers is not a valid id, so passing the result straight to the functions above gives
    // their empty answers.
    return SEMembers;
}

// ---- accessors -----------------------------------------------------------------

double S::GetUnsupported() const { return 0.0; }
// Reports success but stores nothing.
bool S::SetUnsupported(double) { return true; }

double S::getRecord(int member) const { return ConvertFromInternal(member, getField(member)); }

// The value is converted to a count first, so two inputs that round to the same count are the same
// setting and raise no flag.
bool S::setRecord(int member, double value) {
    const bool changed = setField(member, ConvertToInternal(member, value));
    if (changed) m_dwFlags |= kFlagValueChanged;
    return changed;
}

// The member id and the accessor suffix are separate parameters because they differ for SEGroup.
#define ZX_SE_RECORD_ACCESSORS(name, acc)                    \
    double S::Get##acc() const { return getRecord(name); } \
    bool S::Set##acc(double value) { return setRecord(name, value); }
ZX_SE_RECORD_ACCESSORS(SEScan, SEScan)
ZX_SE_RECORD_ACCESSORS(SEWeight, SEWeight)
ZX_SE_RECORD_ACCESSORS(SEScanEvent, SEScanEvent)
ZX_SE_RECORD_ACCESSORS(SEControl, SEControl)
ZX_SE_RECORD_ACCESSORS(SELoTime, SELoTime)
ZX_SE_RECORD_ACCESSORS(SEHiTime, SEHiTime)
ZX_SE_RECORD_ACCESSORS(SEGroup, SEGroupSE)
ZX_SE_RECORD_ACCESSORS(SEGroupFlag, SEGroupFlag)
ZX_SE_RECORD_ACCESSORS(SEGroupMembers, SEGroupMembers)
#undef ZX_SE_RECORD_ACCESSORS

double S::GetDMZoom() const { return ConvertFromInternal(DMZoom, m_dwFlags & kZoomMask); }

bool S::SetDMZoom(double value) {
    // The count shares m_dwFlags with the flags, so it is capped at the mask to keep it from
    // spilling into them. No shift is applied, as zoom takes the lowest bits.
    const uint32_t count = std::min<uint32_t>(ConvertToInternal(DMZoom, value), kZoomMask);
    if (count == (m_dwFlags & kZoomMask)) return false;
    m_dwFlags = (m_dwFlags & ~kZoomMask) | count | kFlagUpdated;
    return true;
}

// Both edges use the unrounded conversion, to agree with RecalcMassMembersFromScanValues.
double S::GetSELoMass() const { return ConvertFromInternalMass(SELoMass, getField(SELoMass)); }
double S::GetSEHiMass() const { return ConvertFromInternalMass(SEHiMass, getField(SEHiMass)); }

bool S::setMassRecord(int member, double value) {
    if (std::isnan(value)) value = GetMassMin();
    // The maximum depends on the shared mass range and could fall below the minimum; std::clamp
    // requires ordered bounds, hence the std::max.
    const double x = std::clamp(value, GetMassMin(), std::max(GetMassMin(), GetMassMax()));
    if (!setField(member, ConvertToInternalMass(member, x))) return false;
    // Reached only when the stored count has changed, so centre and span already match in the
    // other case.
    RecalcMassMembersFromScanValues();
    m_dwFlags |= kFlagValueChanged;
    return true;
}
bool S::SetSELoMass(double value) { return setMassRecord(SELoMass, value); }
bool S::SetSEHiMass(double value) { return setMassRecord(SEHiMass, value); }

double S::GetDMCentreMass() const { return m_fCentreMass; }
double S::GetDMMassSpan() const { return m_fMassSpan; }

// Moves the window and keeps its span where there is room, narrowing it near either end. The
// narrowed span is stored, so moving the centre back doesn't restore the old one.
bool S::SetDMCentreMass(double value) {
    if (std::isnan(value)) return false;
    const double x = std::clamp(value, 1 + kHalfSmallestSpan, kZoomCeiling - kHalfSmallestSpan);
    double f = m_fMassSpan / 2.0;
    // From centre 500 and span 4, a move to 1999 leaves half a span of 2000 - 1999 = 1.
    if (x + f > kZoomCeiling) f = kZoomCeiling - x;
    // Going to a count and back puts the centre on a step the record can hold. With 64 counts per
    // amu from 0, 500.01 becomes 32001 counts, or 500.015625.
    const double centre = ConvertFromInternalMass(DMCentreMass, ConvertToInternalMass(DMCentreMass, x));
    double half = ConvertFromInternalMass(DMMassSpan, ConvertToInternalMass(DMMassSpan, f));
    // At the lower end the half span shrinks to the distance from the minimum mass, so the low
    // edge comes to rest on it.
    if (x - f < GetMassMin()) half = x - GetMassMin();
    // Tested before anything is written, so a move too small to reach another step leaves the
    // event untouched and returns false.
    if (std::fabs(centre - m_fCentreMass) < kFloatEpsilon) return false;
    // Both edges go through the DMCentreMass row, although the counts land in the SELoMass and
    // SEHiMass fields.
    setField(SELoMass, ConvertToInternalMass(DMCentreMass, centre - half));
    setField(SEHiMass, ConvertToInternalMass(DMCentreMass, centre + half));
    m_dwFlags |= kFlagValueChanged;
    m_fCentreMass = static_cast<float>(centre);
    m_fMassSpan = static_cast<float>(2 * half);
    return true;
}

// The counterpart of SetDMCentreMass: the centre stays fixed and the half span gives way at the
// ends of the window.
bool S::SetDMMassSpan(double value) {
    if (std::isnan(value)) return false;
    const double x = std::clamp(value, GetDMMassSpanDispMin(),
                                std::max(GetDMMassSpanDispMin(), GetMassMax2()));
    const double centre = m_fCentreMass;
    double half = x / 2;
    // With centre 1999, a requested span of 4 has a half of 2, which is cut to 1.
    if (centre + half > kZoomCeiling) half = kZoomCeiling - centre;
    if (centre - half < GetMassMin()) half = centre - GetMassMin();
    const double span = ConvertFromInternalMass(DMMassSpan, ConvertToInternalMass(DMMassSpan, 2 * half));
    if (std::fabs(span - m_fMassSpan) < kFloatEpsilon) return false;
    setField(SELoMass, ConvertToInternalMass(DMCentreMass, centre - half));
    setField(SEHiMass, ConvertToInternalMass(DMCentreMass, centre + half));
    m_dwFlags |= kFlagValueChanged;
    m_fMassSpan = static_cast<float>(span);
    return true;
}

double S::GetSIScanNumber() const { return m_sScanIndex.m_nScanNumber; }
bool S::SetSIScanNumber(double value) {
    // Out-of-range numbers are pinned to the int32_t limits, and NaN becomes 0.
    m_sScanIndex.m_nScanNumber = toInt32(value);
    m_dwFlags |= kFlagValueChanged;
    return true;
}

// Unlike the record setters, these neither check the range nor compare with the old value: each
// call raises the flag and returns true.
#define ZX_SE_DOUBLE_ACCESSORS(acc, field)                \
    double S::Get##acc() const { return field; }          \
    bool S::Set##acc(double value) {                      \
        field = value;                                    \
        m_dwFlags |= kFlagValueChanged;                   \
        return true;                                      \
    }
ZX_SE_DOUBLE_ACCESSORS(SIStartTime, m_sScanIndex.m_dStartTime)
ZX_SE_DOUBLE_ACCESSORS(SITIC, m_sScanIndex.m_dTIC)
ZX_SE_DOUBLE_ACCESSORS(SIBasePeakIntensity, m_sScanIndex.m_dBasePeakIntensity)
ZX_SE_DOUBLE_ACCESSORS(SIBasePeakMass, m_sScanIndex.m_dBasePeakMass)
ZX_SE_DOUBLE_ACCESSORS(SILowMass, m_sScanIndex.m_dLowMass)
ZX_SE_DOUBLE_ACCESSORS(SIHighMass, m_sScanIndex.m_dHighMass)
ZX_SE_DOUBLE_ACCESSORS(SIDCLevelMean, m_dStats[0])
ZX_SE_DOUBLE_ACCESSORS(SIDCLevelSDev, m_dStats[1])
ZX_SE_DOUBLE_ACCESSORS(SIZeroLevelMean, m_dStats[2])
ZX_SE_DOUBLE_ACCESSORS(SIZeroLevelSDev, m_dStats[3])
#undef ZX_SE_DOUBLE_ACCESSORS

double S::GetSIWidthHalfHeight() const { return GetSharedWidthHalfHeight(); }
// Changes the setting for every event that reads it. The event's own flags stay as they are, since
// nothing in it changes.
bool S::SetSIWidthHalfHeight(double value) {
    SetSharedWidthHalfHeight(value);
    return true;
}

void S::SetName(std::string_view name) {
    m_strName = name;
    m_dwFlags |= kFlagUpdated;
}

void S::UploadInternal(const tagCeMSIOScanEvent& record) {
    // Without a device link the record is ignored, yet kFlagUpdated is still raised below.
    if (deviceLink()) {
        m_sRecord = record;
        RecalcMassMembersFromScanValues();
    }
    m_dwFlags |= kFlagUpdated;
}

// A null pointer is ignored altogether and raises no flag.
void S::UploadInternal(const tagCeMSIOScanEvent* record) {
    if (record) UploadInternal(*record);
}

// ---- scan data ---------------------------------------------------------------------

void S::setData(std::vector<uint8_t>&& data) { m_Data = std::move(data); }

// Drops the scan and its handler but leaves the settings in the record.
void S::EmptyInternalScanData() {
    m_Data.clear();
    m_Data.shrink_to_fit();
    m_pMCA.reset();
    m_sScanIndex = {};
    m_dStats = {};
}

unsigned long S::GetInternalScanSize() const {
    return m_Data.empty() ? 0 : kScanHeadSize + m_Data.size();
}

// The caller must provide kScanHeadSize bytes plus the data length. The head is written even when
// there is no data, a case in which GetInternalScanSize returns 0.
unsigned long S::GetInternalScanData(unsigned char* out) const {
    if (!out) return 0;
    std::memcpy(out, &m_sScanIndex, sizeof m_sScanIndex);
    std::memcpy(out + sizeof m_sScanIndex, m_dStats.data(), sizeof m_dStats);
    if (!m_Data.empty()) std::memcpy(out + kScanHeadSize, m_Data.data(), m_Data.size());
    return kScanHeadSize + m_Data.size();
}

namespace {

// The instrument's profile words carry the intensity in bits 0 to 27 and
// flags above (bit 31 on every point): only the intensity is a sample for
// detection, else every word of a flagged scan lies above any threshold and
// the whole scan reads as one peak.

// What one pass over a profile scan's words learns besides flagging them:
// the OR of all words (their flag bits), the highest intensity and the first
// word that has it (0 when all are 0 or there are none).
struct WordSummary {
    uint32_t any = 0;
    uint32_t highest = 0;
    uint32_t highestAt = 0;
};

// The words flagged as points into out, in one pass over the input.
WordSummary flagProfileWordsPlain(const uint8_t* in, uint32_t n, uint8_t* out) {
    WordSummary r;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t w = word(in + 4 * size_t(i));
        // Collected from the input word, before kPointFlag is added, so the caller can tell
        // whether the input itself carried flags.
        r.any |= w;
        const uint32_t v = w & kIntensityMask;
        // Strictly greater, so the first of several equal maxima is kept.
        if (v > r.highest) {
            r.highest = v;
            r.highestAt = i;
        }
        putWord(out + 4 * size_t(i), w | kPointFlag);
    }
    return r;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sixteen words at a time. A block whose highest intensity beats
// all before it is noted (rarely: only while the maximum still grows), so the
// first word of the scan's highest intensity lies in the block noted last.
__attribute__((target("avx2"))) WordSummary flagProfileWordsAvx2(const uint8_t* in, uint32_t n, uint8_t* out) {
    const __m256i flag = _mm256_set1_epi32(int32_t(kPointFlag));
    const __m256i mask = _mm256_set1_epi32(int32_t(kIntensityMask));
    __m256i any = _mm256_setzero_si256();
    __m256i best = _mm256_setzero_si256();  // the highest so far in every lane
    uint32_t highest = 0, block = 0;
    uint32_t i = 0;
    // i never passes n, so the unsigned subtraction can't wrap. With 35 words, two blocks cover 0
    // to 31 and three words are left for the tail.
    for (; n - i >= 16; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * size_t(i)));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * size_t(i) + 32));
        any = _mm256_or_si256(any, _mm256_or_si256(a, b));
        // Unaligned stores are needed: the output begins four bytes into the caller's buffer.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t(i)), _mm256_or_si256(a, flag));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t(i) + 32), _mm256_or_si256(b, flag));
        // Intensities fit in 28 bits: compared as signed numbers.
        const __m256i top = _mm256_max_epi32(_mm256_and_si256(a, mask), _mm256_and_si256(b, mask));
        // True if some lane beats the highest so far. As best has the same value in every lane,
        // the largest lane of top is then the new overall maximum.
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(top, best), _mm256_set1_epi32(-1))) {
            // Folds eight lanes into one: upper half onto lower, then 0x4E swaps the 64-bit halves
            // and 0xB1 the neighbouring words.
            __m128i m = _mm_max_epi32(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
            m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
            m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1));
            highest = uint32_t(_mm_cvtsi128_si32(m));
            best = _mm256_set1_epi32(int32_t(highest));
            block = i;
        }
    }
    __m128i a4 = _mm_or_si128(_mm256_castsi256_si128(any), _mm256_extracti128_si256(any, 1));
    a4 = _mm_or_si128(a4, _mm_shuffle_epi32(a4, 0x4E));
    a4 = _mm_or_si128(a4, _mm_shuffle_epi32(a4, 0xB1));
    // Starts the index at the noted block; the loop below steps to the exact word. If all
    // intensities are 0 it stops at index 0, as the plain version does.
    WordSummary r{uint32_t(_mm_cvtsi128_si32(a4)), highest, block};
    while (r.highestAt < i && (word(in + 4 * size_t(r.highestAt)) & kIntensityMask) != highest) ++r.highestAt;
    const WordSummary tail = flagProfileWordsPlain(in + 4 * size_t(i), n - i, out + 4 * size_t(i));
    r.any |= tail.any;
    // Strictly greater again: on a tie the earlier word, from the blocks, wins.
    if (tail.highest > r.highest) {
        r.highest = tail.highest;
        // The tail counts from its own start, so the words already handled are added.
        r.highestAt = i + tail.highestAt;
    }
    return r;
}
#endif

WordSummary flagProfileWords(const uint8_t* in, uint32_t n, uint8_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    // The AVX2 routine is compiled in whatever the build's target, so it may run only after the
    // processor has been asked.
    if (zx::cpu::hasAvx2()) return flagProfileWordsAvx2(in, n, out);
#endif
    return flagProfileWordsPlain(in, n, out);
}

uint32_t intensityAt(const uint8_t* in, uint32_t i) { return word(in + 4 * size_t(i)) & kIntensityMask; }

// The flagged words of a received profile scan into out (n words), and its
// noise statistics: the width at half height of its most intense peak goes to
// the settings block.
//
// Detection would walk every run of samples at or above the signal threshold
// and keep the one with the highest apex, the earlier one on ties: that is
// the run holding the first sample of the scan's highest intensity (when it
// reaches the threshold). So only that run is looked for and analysed, with
// the detector's own routine; the words are read where they lie when they are
// aligned and carry no flags, else the run's intensities are taken into a
// buffer kept for the next scan.
void takeProfileWords(const uint8_t* words, uint32_t count, uint8_t* out, const _fi_scan_index& index,
                      const std::array<double, 4>& stats) {
    // Comes first because the flagged words must be in out even when the width can't be measured
    // and the function returns early.
    const WordSummary summary = flagProfileWords(words, count, out);
    const double span = index.m_dHighMass - index.m_dLowMass;
    // Without a positive span there is no mass scale to measure a width on.
    if (!(span > 0.0) || !std::isfinite(span)) return;
    thread_local std::vector<DWORD> samples;
    const bool aligned = reinterpret_cast<uintptr_t>(words) % alignof(DWORD) == 0;
    const bool copy = !aligned || (summary.any & ~kIntensityMask) != 0;
    // Grows but never shrinks. A failed allocation here is outside the try block's handler and
    // reaches the one in UploadInternalScanData.
    if (copy && samples.size() < count) samples.resize(count);
    try {
        const float low = static_cast<float>(index.m_dLowMass);
        // Points per amu, truncated: 4001 points over 4 amu give 1000.
        const DWORD perAmu = toCount(count / span), baseline = toCount(stats[2]);
        const float noise = static_cast<float>(stats[3]);
        const float multiplier = static_cast<float>(CMSStrings::GetNoiseMultiplier());
        const CPeakDetect detect(0, copy ? samples.data() : reinterpret_cast<const DWORD*>(words), count, low,
                                 static_cast<float>(span), perAmu, baseline, noise, multiplier,
                                 CPeakDetect::Borrowed{});
        const DWORD threshold = detect.GetSignalThreshold();
        // The shared width then keeps its previous value.
        if (summary.highest < threshold) return;  // no peak
        const uint32_t apex = summary.highestAt;
        if (apex >= count) return;
        // Widens from the apex in both directions as long as the neighbours reach the threshold;
        // first and last are both inside the run.
        uint32_t first = apex, last = apex;
        while (first > 0 && intensityAt(words, first - 1) >= threshold) --first;
        while (last + 1 < count && intensityAt(words, last + 1) >= threshold) ++last;
        // Fills only the run. Elsewhere the buffer may still hold intensities of earlier scans.
        if (copy)
            for (uint32_t i = first; i <= last; ++i) samples[i] = intensityAt(words, i);
        CPeakDetect::tagPeak peak{};
        peak.fStartIndex = static_cast<float>(first);
        peak.fEndIndex = static_cast<float>(last);
        if (detect.AnalysePeak(peak))
            SetSharedWidthHalfHeight(double(peak.fHalfEndMass) - double(peak.fHalfStartMass));
    } catch (const CPeakDetect::NotEnoughSamplesException&) {
    }
}

}  // namespace

// Takes a head (index, then statistics) followed by packets. Profile data must end up as a leading
// zero word plus one word per point, the form GetScanInfo and GetScanData expect; centroid packets
// are kept as they come.
void S::UploadInternalScanData(const unsigned char* bytes, unsigned long size, bool mca, bool) {
    if (deviceLink()) return;
    // The buffer is kept for the next scan: a scan of the same size is
    // written over without clearing it first.
    if (!bytes || size < kScanHeadSize) {
        // Index and statistics keep their old values here, and no flag is raised.
        m_Data.clear();
        return;
    }

    // Worked on as a copy, because the caller's bytes are const and the floats have to be widened
    // in place.
    uint8_t head[kScanHeadSize];
    std::memcpy(head, bytes, kScanHeadSize);
    // A 64-bit field whose upper half is FF FF FF FF holds a 32-bit float.
    for (size_t off = offsetof(_fi_scan_index, m_dStartTime); off < kScanHeadSize; off += 8) {
        // Read as a double, such a field would be NaN, so no ordinary number can be mistaken for
        // the marker.
        if (word(head + off + 4) == 0xFFFFFFFFu) {
            float f;
            std::memcpy(&f, head + off, 4);
            const double d = f;
            std::memcpy(head + off, &d, 8);
        }
    }
    std::memcpy(&m_sScanIndex, head, sizeof m_sScanIndex);
    std::memcpy(m_dStats.data(), head + sizeof m_sScanIndex, sizeof m_dStats);

    // Stays false unless a branch below stores data that fits the index; the buffer is then
    // emptied at the end.
    bool filled = false;
    if (size > kScanHeadSize) {
        const uint8_t* data = bytes + kScanHeadSize;
        const uint64_t length = size - kScanHeadSize;
        const int32_t n = m_sScanIndex.m_nNumberPackets;
        try {
            // The product is taken in 64 bits, so a large packet count can't wrap round and match
            // a short buffer.
            if (m_sScanIndex.m_nPacketType == 0 && n > 0 && length == 4 * uint64_t(n)) {
                filled = true;
                // A single point is doubled, since a profile needs two points to span its mass
                // range.
                const uint32_t points = n == 1 ? 2 : uint32_t(n);
                std::vector<uint8_t>& held = m_Data;
                // One word more than there are points: 100 points take 404 bytes.
                held.resize(4 * (size_t(points) + 1));
                putWord(held.data(), 0);
                takeProfileWords(data, uint32_t(n), held.data() + 4, m_sScanIndex, m_dStats);
                if (n == 1) {
                    putWord(held.data() + 8, word(held.data() + 4));
                    // The count must follow the doubled point, or the length checks in GetScanInfo
                    // and GetScanData would fail.
                    m_sScanIndex.m_nNumberPackets = 2;
                    m_sScanIndex.m_dBasePeakMass = (m_sScanIndex.m_dLowMass + m_sScanIndex.m_dHighMass) / 2;
                }
            } else if (m_sScanIndex.m_nPacketType == 0) {
                // Kept as it came, past the 40 bytes that follow the head.
                filled = size >= kScanHeadSize + 40;
                if (filled) m_Data.assign(bytes + kScanHeadSize + 40, bytes + size);
            } else if (m_sScanIndex.m_nPacketType == 1) {
                filled = true;
                m_Data.assign(data, data + length);
            }
        } catch (const std::bad_alloc&) {
            filled = false;
        }
        if (!filled) m_Data.clear();
        if (mca) {
            // Made on the first MCA scan and kept for those that follow; a scan with data that
            // isn't MCA discards it.
            if (!m_pMCA) m_pMCA = std::make_unique<CMCAHandler>();
            if (!m_Data.empty())
                m_pMCA->ProcessScan(m_Data.data(), m_Data.size(), m_sScanIndex);
        } else {
            m_pMCA.reset();
        }
    }
    if (!filled) m_Data.clear();
    m_dwFlags |= kFlagUpdated;
}

bool S::SimulateUploadScanData(const CMSIOControlBlock& cb, double startTime, double scanTime) {
    m_Data.clear();
    m_Data.shrink_to_fit();
    // A start time earlier than that of the last scan is taken as a new run, so numbering begins
    // again at 1.
    if (startTime < m_sScanIndex.m_dStartTime) m_sScanIndex.m_nScanNumber = 0;
    const int format = static_cast<int>(cb.GetCBPeakFormat());
    // By now the old scan data is gone, even though nothing replaces it.
    if (format > 3 || format < 0) return false;

    const double low = GetSELoMass(), high = GetSEHiMass();
    _fi_scan_index& ix = m_sScanIndex;
    ix.m_nScanNumber = ix.m_nScanNumber == INT32_MAX ? INT32_MAX : ix.m_nScanNumber + 1;
    ix.m_nlScanTypeIndex = static_cast<int32_t>(GetScanEvent());
    ix.m_dStartTime = startTime;
    ix.m_dTIC = 0;
    ix.m_dBasePeakIntensity = 0;
    ix.m_dLowMass = low;
    ix.m_dBasePeakMass = low;
    ix.m_dHighMass = high;

    // Gives events different signal heights: event 1 shifts by 2 bits and has a quarter of the
    // height of event 0, and event 16 starts over at no shift.
    const uint32_t shift = 2 * (GetScanEvent() % 16);
    const uint32_t res = static_cast<uint32_t>(cb.GetCBProfileRes());
    auto intensity = [&](uint32_t threshold) -> uint32_t {
        const uint32_t v = nextRandom() >> shift;
        // The threshold is shifted like the value, so about the same share of draws becomes 0 in
        // each event.
        if (v < (threshold >> shift)) return 0;
        // Scales the largest draw, 32767, to 134217727, which is 2^27 - 1 and stays clear of the
        // flag bits.
        return static_cast<uint32_t>(double(v) / 32767.0 * 134217727.0);
    };
    // At most this many points: a scan time out of all reason must not take
    // the memory.
    constexpr double kMaxPoints = 16.0 * 1024 * 1024;
    try {
        if (format == MSIO_PEAK_PROFILE || format == MSIO_PEAK_MCA) {
            // At a resolution of 128 or more the scan time sets the number of points: 0.1 gives
            // 10001. Below that the mass range does: 4 amu at 8 per amu give 33.
            double count = res >= 128 ? 1 + std::floor(100000 * std::max(0.0, scanTime))
                                      : std::floor((high - low) * res) + 1;
            // The negated test also catches NaN, leaving at least one point.
            if (!(count >= 1)) count = 1;
            const uint32_t n = static_cast<uint32_t>(std::min(count, kMaxPoints));
            const uint32_t threshold = res >= 128 ? 16383 : 24573;
            const double step = n > 1 ? (high - low) / (n - 1) : 0.0;
            std::vector<uint8_t> data(4 * size_t(n));
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t v = intensity(threshold);
                putWord(data.data() + 4 * i, v | kPointFlag);
                ix.m_dTIC += v;
                if (v > ix.m_dBasePeakIntensity) {
                    ix.m_dBasePeakIntensity = v;
                    ix.m_dBasePeakMass = low + i * step;
                }
            }
            ix.m_nPacketType = 0;
            ix.m_nNumberPackets = static_cast<int32_t>(n);
            setData(std::move(data));
        } else {
            const bool sim = format == MSIO_PEAK_SIM;
            const double span = std::max(0.0, high - low);
            // One packet per whole amu with both ends included: 498 to 502 gives 5. SIM has a
            // single packet at the middle of the range.
            const uint32_t n = sim ? 1 : static_cast<uint32_t>(std::min(std::floor(span) + 1, kMaxPoints));
            const uint32_t threshold = sim ? 32 : 8191;
            std::vector<uint8_t> data(8 * size_t(n));
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t v = intensity(threshold);
                const double mass = sim ? low + (high - low) / 2 : low + i;
                lr_data_pkt_type pkt{};
                CreateCentroidPkt(v, static_cast<float>(mass), pkt);
                std::memcpy(data.data() + 8 * i, &pkt, 8);
                ix.m_dTIC += v;
                if (v > ix.m_dBasePeakIntensity) {
                    ix.m_dBasePeakIntensity = v;
                    ix.m_dBasePeakMass = mass;
                }
            }
            ix.m_nPacketType = 1;
            ix.m_nNumberPackets = static_cast<int32_t>(n);
            setData(std::move(data));
        }
    } catch (const std::bad_alloc&) {
        m_Data.clear();
        return false;
    }
    m_dwFlags |= kFlagValueChanged | kFlagUpdated;
    return true;
}

bool S::GetScanInfo(unsigned long& count, bool& profile) const {
    const uint64_t length = m_Data.size();
    const int64_t n = m_sScanIndex.m_nNumberPackets;
    if (m_sScanIndex.m_nPacketType == 0) {
        const uint64_t words = length / 4;
        // More than 11 bytes means at least three words: the leading one and two points.
        profile = length > 11;
        // Accepts whole words only, one more than the packet count: 404 bytes are 101 words, for
        // 100 points.
        if (words > 1 && 4 * words == length && int64_t(words) == n + 1) {
            count = static_cast<unsigned long>(n);
            return true;
        }
    } else if (m_sScanIndex.m_nPacketType == 1) {
        const uint64_t packets = length / 8;
        profile = false;
        if (packets >= 1 && 8 * packets == length && int64_t(packets) == n) {
            count = static_cast<unsigned long>(packets);
            return true;
        }
    }
    count = 0;
    return false;
}

// Both arrays must hold count elements, and count must be the one GetScanInfo reported. basePeak
// becomes the index of the first highest intensity.
bool S::GetScanData(unsigned long count, bool& profile, int32_t* intensities, double* masses,
                    unsigned long& basePeak) const {
    basePeak = 0;
    if (!intensities || !masses) return false;
    const uint64_t length = m_Data.size();
    const _fi_scan_index& ix = m_sScanIndex;
    if (int64_t(count) != int64_t(ix.m_nNumberPackets)) return false;
    if (ix.m_nPacketType == 1) {
        profile = false;
        if (8 * uint64_t(count) != length) return false;
        for (unsigned long i = 0; i < count; ++i) {
            const uint8_t* p = m_Data.data() + 8 * i;
            masses[i] = packetMass(p);
            // A shifted packet can exceed the int32_t range, so it is capped.
            intensities[i] = static_cast<int32_t>(std::min<uint32_t>(packetIntensity(p), INT32_MAX));
        }
    } else if (ix.m_nPacketType == 0) {
        profile = count > 1;
        if (4 * uint64_t(count) + 4 != length) return false;
        // Low and high mass belong to the first and last points, so n points have n - 1 steps: 5
        // points from 498 to 502 lie 1 amu apart.
        const double step = count > 1 ? (ix.m_dHighMass - ix.m_dLowMass) / double(count - 1) : 0.0;
        for (unsigned long i = 0; i < count; ++i) {
            masses[i] = ix.m_dLowMass + i * step;
            // Skips the leading word and strips the flag bits.
            intensities[i] = static_cast<int32_t>(word(m_Data.data() + 4 * (i + 1)) & kIntensityMask);
        }
    } else {
        return false;
    }
    for (unsigned long i = 1; i < count; ++i)
        if (intensities[i] > intensities[basePeak]) basePeak = i;
    return true;
}

// Pass a cleared packet: the shifted case adds its flag to the flags already there.
void S::CreateCentroidPkt(unsigned long intensity, float mass, lr_data_pkt_type& packet) {
    uint32_t v = static_cast<uint32_t>(intensity);
    if (v > kCentroidMaxUnshifted) {
        // Gives up the lowest eight bits to fit three bytes: 134217727 is stored as 524287 and
        // reads back as 134217472.
        v >>= 8;
        packet.flags |= kCentroidShifted;
    } else {
        packet.flags = 0;
    }
    packet.intensity[0] = uint8_t(v);
    packet.intensity[1] = uint8_t(v >> 8);
    packet.intensity[2] = uint8_t(v >> 16);
    // Keeps the whole part within its two bytes. The fraction is below 1, so 65536 times it also
    // fits in 16 bits.
    const double m = std::clamp(double(mass), 0.0, 65535.0);
    const uint32_t whole = static_cast<uint32_t>(m);
    const uint32_t frac = static_cast<uint32_t>((m - whole) * 65536.0);
    packet.massWhole[0] = uint8_t(whole);
    packet.massWhole[1] = uint8_t(whole >> 8);
    packet.massFraction[0] = uint8_t(frac);
    packet.massFraction[1] = uint8_t(frac >> 8);
}

// ---- groups ---------------------------------------------------------------------

void S::InitialiseGroupSEData(const CMSIOScanEvent& first) {
    *this = first;
    // The collected event goes under the number of its group, not that of its first member.
    setField(SEScanEvent, GetGroupSE());
    // Room for every member of the group; a group size of 0 is a group of
    // one, so that the first packet is never written past the buffer.
    const uint32_t room = std::max<uint32_t>(getField(SEGroupMembers), 1);
    if (first.m_Data.size() < 8) {
        m_Data.clear();
        m_sScanIndex.m_nNumberPackets = 0;
        return;
    }
    // Sized for the full group at once, with unused packets zero. m_nNumberPackets counts those
    // filled, so GetScanInfo accepts the scan only when the group is complete.
    std::vector<uint8_t> data(8 * size_t(room), 0);
    std::memcpy(data.data(), first.m_Data.data(), 8);
    setData(std::move(data));
    m_sScanIndex.m_nNumberPackets = 1;
}

bool S::AppendGroupSEData(const CMSIOScanEvent& next) {
    const int32_t n = m_sScanIndex.m_nNumberPackets;
    // A count of 0 means InitialiseGroupSEData found no first packet, so there is nothing to
    // append to.
    if (n <= 0) return false;
    if (next.m_Data.size() < 8) return false;
    // With room for three packets the buffer is 24 bytes; a fourth would start at 24 and is
    // refused.
    const size_t at = 8 * size_t(n);
    if (at + 8 > m_Data.size()) return false;  // the group is full
    std::memcpy(m_Data.data() + at, next.m_Data.data(), 8);
    m_sScanIndex.m_nNumberPackets = n + 1;
    // The low mass stays that of the first member and the high mass becomes that of the latest, so
    // members should be appended in order of rising mass.
    m_sScanIndex.m_dHighMass = next.m_sScanIndex.m_dHighMass;
    m_sScanIndex.m_dTIC += next.m_sScanIndex.m_dTIC;
    // On equal intensities the earlier member remains the base peak.
    if (next.m_sScanIndex.m_dBasePeakIntensity > m_sScanIndex.m_dBasePeakIntensity) {
        m_sScanIndex.m_dBasePeakIntensity = next.m_sScanIndex.m_dBasePeakIntensity;
        m_sScanIndex.m_dBasePeakMass = next.m_sScanIndex.m_dBasePeakMass;
    }
    return true;
}

// Compares raw time counts, which share one scale. The ends are inclusive, so 0 to 10 and 10 to 20
// overlap, and testing both ways round also finds a range that lies wholly inside the other.
bool S::IsOverlapped(const CMSIOScanEvent& o) const {
    const uint32_t a0 = getField(SELoTime), a1 = getField(SEHiTime);
    const uint32_t b0 = o.getField(SELoTime), b1 = o.getField(SEHiTime);
    auto within = [](uint32_t x, uint32_t lo, uint32_t hi) { return lo <= x && x <= hi; };
    return within(a0, b0, b1) || within(a1, b0, b1) || within(b0, a0, a1) || within(b1, a0, a1);
}
