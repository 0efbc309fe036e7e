/*
 * Builds, at compile time, the table that lets CMSIOScanEvent handle a member by its id: the id
 * selects a row, and the row supplies limits, scale and accessors. Limits and scales are stored as
 * function pointers, so a mass limit follows the shared mass range at the moment it is asked for.
 * Rows are placed by member id, so their order in the text doesn't matter. The build stops if an
 * id is left without a row.
 */
#include <cfloat>

#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"

// The scan-event member catalogue: display range, display decimals,
// internal (conversion) range, internal decimals, scale (counts per unit),
// accessors and XML element, one row per member.

using S = CMSIOScanEvent;

double S::GetDoubleMax() { return DBL_MAX; }
// One amu below the shared range: a range of 2000 gives 1999.
double S::GetMassMax() { return double(GetSharedSEMassRange()) - 1.0; }
// Leaves a further 0.015625 below GetMassMax, half of the smallest span of 0.03125, so that a
// window centred here still has room above it. A range of 2000 gives 1998.984375.
double S::GetMassMax0() { return double(GetSharedSEMassRange()) - 1.015625; }
// The limit for spans, not positions: a range of 2000 gives 1998, the distance from 1 to 1999.
double S::GetMassMax2() { return double(GetSharedSEMassRange()) - 2.0; }

namespace {

// Starts from an array whose pointers are null, so an id that gets no ROW line stays recognisable
// by its null xmlElement.
constexpr std::array<S::MemberProps, SEMembers> buildCatalogue() {
    std::array<S::MemberProps, SEMembers> t{};
    // clang-format off
#define ROW(m, acc, dmin, dmax, dps, imin, imax, idps, scale, xml) \
    t[m] = S::MemberProps{&S::dmin, &S::dmax, dps, &S::imin, &S::imax, idps, &S::scale, \
                          &S::Get##acc, &S::Set##acc, xml}
    //  member,              accessors,           display min,            display max,         dps, internal min,       internal max,        idps, scale,         XML element
    ROW(DMSEName,            Unsupported,         GetZero,                GetZero,             0,   GetZero,            GetZero,             0,    GetUnityPrec,  "UNSUPPORT");
    ROW(DMZoom,              DMZoom,              GetDMZoomMin,           GetDMZoomMax,        0,   GetDMZoomMin,       GetDMZoomMax,        0,    GetUnityPrec,  "DMZOOM");
    // SetDMCentreMass and SetDMMassSpan also convert the low and high edges through this row, then
    // store the counts in the SELoMass and SEHiMass fields. The internal range therefore has to
    // cover edges as well as centres, and a change to its minimum or scale moves the stored edges.
    ROW(DMCentreMass,        DMCentreMass,        GetDMCentreMassMinDisp, GetMassMax0,         2,   GetDMCentreMassMin, GetMassMax,          4,    GetMassPrec,   "DMCENTREMASS");
    ROW(DMMassSpan,          DMMassSpan,          GetDMMassSpanDispMin,   GetMassMax2,         2,   GetMassSpanMin,     GetMassMax,          4,    GetMassPrec,   "DMCENTRESPAN");
    ROW(SEScan,              SEScan,              GetBitMin,              GetBitMax,           0,   GetBitMin,          GetBitMax,           0,    GetUnityPrec,  "SESCAN");
    ROW(SEWeight,            SEWeight,            GetSEWeightMin,         GetSEWeightMax,      0,   GetSEWeightMin,     GetSEWeightMax,      0,    GetUnityPrec,  "SEWEIGHT");
    ROW(SEScanEvent,         SEScanEvent,         GetSEScanEventMin,      GetSEScanEventMax,   0,   GetSEScanEventMin,  GetSEScanEventMax,   0,    GetUnityPrec,  "SESCANEVENT");
    ROW(SEControl,           SEControl,           GetSEControlMin,        GetSEControlMax,     0,   GetSEControlMin,    GetSEControlMax,     0,    GetUnityPrec,  "SECONTROL");
    ROW(SELoTime,            SELoTime,            GetTimeMin,             GetTimeMax,          2,   GetTimeMin,         GetTimeMax,          4,    GetTimePrec,   "SE_LO_TIME");
    ROW(SEHiTime,            SEHiTime,            GetTimeMin,             GetTimeMax,          2,   GetTimeMin,         GetTimeMax,          4,    GetTimePrec,   "SE_HI_TIME");
    // The internal minimum is the offset of count 0, while the display minimum is what callers see
    // as the limit. Changing the internal one gives every stored count a different mass.
    ROW(SELoMass,            SELoMass,            GetMassMin,             GetMassMax,          4,   GetMassMinInst,     GetMassMax,          4,    GetMassPrec,   "SE_LO_MASS");
    ROW(SEHiMass,            SEHiMass,            GetMassMin,             GetMassMax,          4,   GetMassMinInst,     GetMassMax,          4,    GetMassPrec,   "SE_HI_MASS");
    // Here the accessor suffix differs from the member id, which is why ROW takes the two
    // separately.
    ROW(SEGroup,             SEGroupSE,           GetSEScanEventMin,      GetSEScanEventMax,   0,   GetSEScanEventMin,  GetSEScanEventMax,   0,    GetUnityPrec,  "SEGROUPSE");
    ROW(SEGroupFlag,         SEGroupFlag,         GetSEGroupFlagMin,      GetSEGroupFlagMax,   0,   GetSEGroupFlagMin,  GetSEGroupFlagMax,   0,    GetUnityPrec,  "SEGROUPFLAG");
    ROW(SEGroupMembers,      SEGroupMembers,      GetSEGroupMembersMin,   GetSEGroupMembersMax,0,   GetSEGroupMembersMin,GetSEGroupMembersMax,0,   GetUnityPrec,  "SEGROUPMEMBERS");
    ROW(SIScanNumber,        SIScanNumber,        GetSIScanNumberMin,     GetSIScanNumberMax,  0,   GetSIScanNumberMin, GetSIScanNumberMax,  0,    GetUnityPrec,  "SISCANNUMBER");
    // From here down the setters store what they are given without clamping it to these limits.
    ROW(SIStartTime,         SIStartTime,         GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        2,    GetUnityPrec,  "SISTARTTIME");
    ROW(SITIC,               SITIC,               GetDoubleMin,           GetDoubleMax,        0,   GetDoubleMin,       GetDoubleMax,        0,    GetUnityPrec,  "SITIC");
    ROW(SIBasePeakIntensity, SIBasePeakIntensity, GetDoubleMin,           GetDoubleMax,        0,   GetDoubleMin,       GetDoubleMax,        0,    GetUnityPrec,  "SIBASEPEAKINTENSITY");
    ROW(SIBasePeakMass,      SIBasePeakMass,      GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SIBASEPEAKMASS");
    ROW(SILowMass,           SILowMass,           GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SILOWMASS");
    ROW(SIHighMass,          SIHighMass,          GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SIHIGHMASS");
    ROW(SIDCLevelMean,       SIDCLevelMean,       GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SIDCLEVELMEAN");
    ROW(SIDCLevelSDev,       SIDCLevelSDev,       GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SIDCLEVELSDEV");
    ROW(SIZeroLevelMean,     SIZeroLevelMean,     GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SIZEROLEVELMEAN");
    ROW(SIZeroLevelSDev,     SIZeroLevelSDev,     GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SIZEROLEVELSDEV");
    // The accessors of this row reach the shared settings, not a field of the event.
    ROW(SIWidthHalfHeight,   SIWidthHalfHeight,   GetDoubleMin,           GetDoubleMax,        2,   GetDoubleMin,       GetDoubleMax,        6,    GetUnityPrec,  "SIWIDTHHALHHEIGHT");
    // clang-format on
#undef ROW
    return t;
}

// Testing xmlElement is enough because ROW fills a row's columns in one assignment.
// GetMSIOSEDataMember compares against these strings without a null test and so relies on this
// check.
constexpr bool everyRowFilled(const std::array<S::MemberProps, SEMembers>& t) {
    for (const auto& r : t)
        if (!r.xmlElement) return false;
    return true;
}

}  // namespace

constexpr std::array<S::MemberProps, SEMembers> CMSIOScanEvent::m_sDevice = buildCatalogue();
// A new member id without a ROW line fails here instead of giving null accessors at run time.
static_assert(everyRowFilled(CMSIOScanEvent::m_sDevice));
