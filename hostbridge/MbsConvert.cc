/*
 * Converts filters between the flat MBS_Filter structure and the CFilter object, and turns fields
 * of described records into VARIANTs or display texts. For a record field, the CGenericDataItem
 * gives type and size; small helpers copy the raw bytes out within that size, and the public
 * functions choose the VARIANT type or the text format. Number texts end in fitWidth, which
 * applies the column width. In the filter conversions the precursors are the intricate part:
 * MBS_Filter nests activations inside precursors, while CFilter keeps one flat entry per
 * activation, with a bit marking those that continue the precursor before.
 */
#include "hostbridge/MbsConvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/base/cnum.h"
#include "platform/base/strtable.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"

namespace {

// Texts of the two-state data types.
constexpr zx::StringEntry kStrings[] = {
    {9859, "True"}, {9860, "False"}, {9861, "No"}, {9862, "Yes"}, {9863, "On"}, {9864, "Off"},
};

std::string text(uint32_t id) {
    // A function-local static is initialised once, even with several threads calling, so the table
    // is registered before the first lookup and not again.
    static const bool registered = [] {
        zx::registerStrings("Hostbridge", kStrings);
        return true;
    }();
    (void)registered;
    return zx::loadString("Hostbridge", id);
}

// Counts come from structures the caller filled in; clamping keeps the loops inside the fixed
// arrays, and a negative count becomes zero.
int clampCount(int32_t n, int32_t max) {
    return std::clamp<int32_t>(n, 0, max);
}

// A field's value of type T: at most the field's size of bytes, the rest zero.
template <class T>
T fieldValue(const CGenericDataItem& item, const void* data) {
    T v{};
    // Copied bytewise because a field can start at any offset in a packed record, where a cast
    // pointer could be misaligned. The zeroed start value also means that a short field is not
    // sign-extended.
    std::memcpy(&v, data, std::min<size_t>(sizeof(T), item.size));
    return v;
}

std::u16string charString(const CGenericDataItem& item, const void* data) {
    const char* p = static_cast<const char*>(data);
    // A text that fills its field has no terminator, so the search for one stops at the field's
    // size.
    size_t n = strnlen(p, item.size);
    // The code page of text in this system is UTF-8.
    return zx::toUtf16(std::string_view(p, n));
}

std::u16string wcharString(const CGenericDataItem& item, const void* data) {
    // An odd last byte is dropped: a field of 7 bytes yields at most 3 code units. The text then
    // ends at the first NUL, if there is one.
    size_t count = item.size / 2;
    std::u16string s(count, u'\0');
    std::memcpy(s.data(), data, count * 2);
    size_t end = s.find(u'\0');
    if (end != std::u16string::npos) s.resize(end);
    return s;
}

int clampPrecision(int32_t p) {
    // To printf a negative precision means "not given", which would print six decimals; here it
    // becomes zero. The upper bound keeps a bad precision from producing a huge text.
    return std::clamp<int32_t>(p, 0, 64);
}

// A width of zero or less means no limit. A text that is too long is replaced rather than cut,
// since a cut number would read as a different number: "12345" in width 4 gives "####".
// Right-justify wins when both flags are set.
std::string fitWidth(std::string s, int width, unsigned flags) {
    if (width <= 0) return s;
    if (static_cast<int>(s.size()) > width) return std::string(static_cast<size_t>(width), '#');
    size_t pad = static_cast<size_t>(width) - s.size();
    if (flags & kFormatRightJustify) return std::string(pad, ' ') + s;
    if (flags & kFormatKeepBlanks) return s + std::string(pad, ' ');
    return s;  // left-justified, trailing blanks trimmed
}

// A radix other than 8 or 16 prints as decimal.
std::string digits(uint64_t v, int radix) {
    if (radix == 8) return zx::cformat("%llo", static_cast<unsigned long long>(v));
    if (radix == 16) return zx::cformat("%llX", static_cast<unsigned long long>(v));
    return zx::cformat("%llu", static_cast<unsigned long long>(v));
}

}  // namespace

// ------------------------------------------------------------ start values

namespace {

// The start values that filters and scan events share.
template <class R>
void commonStartValues(R* r) {
    // Works on both structures because they use the same member names. Members that exist in one
    // of them, or whose start value or storage differs, are set by the two callers instead.
    r->eScanData = MBS_AcceptAnyScanData;
    r->ePolarity = MBS_AnyPolarity;
    r->eDependent = MBS_AcceptAnyDep;
    r->eWideband = MBS_AcceptAnyWideband;
    r->eSupplementalActivation = MBS_AcceptAnySupplementalActivation;
    r->eSourceCID = MBS_AcceptAnySourceCID;
    r->eTurboScan = MBS_AcceptAnyTurboScan;
    r->eCorona = MBS_AcceptAnyCorona;
    r->eSectorScan = MBS_AcceptAnySectorScan;
    r->eLock = MBS_AcceptAnyLock;
    r->eFieldFreeRegion = MBS_AcceptAnyFreeRegion;
    r->eUltra = MBS_AcceptAnyUltra;
    r->eEnhanced = MBS_AcceptAnyEnhanced;
    r->ePI = MBS_AcceptAnyPhotoIonization;
    r->eCompensationVoltage = MBS_AcceptAnyCompensationVoltage;
    r->eMSOrder = MBS_AcceptAnyMSorder;
    r->eScanType = MBS_AcceptAnyScanType;
    r->eIonizationMode = MBS_AcceptAnyIonizationMode;
    r->eDetector = MBS_AcceptAnyDetector;
    r->eECD = MBS_AcceptAnyElectronCaptureDissociation;
    r->eMPD = MBS_AcceptAnyMultiPhotonDissociation;
    r->eSourceCIDType = MBS_AcceptAnySourceCIDType;
    r->eCompensationVoltageType = MBS_AcceptAnyCompensationVoltageType;
    r->eMassAnalyzer = MBS_AcceptAnyMassAnalyzer;
    r->dDetectorValue = r->dECDValue = r->dMPDValue = 0.0;
    r->nlScanTypeIndex = -1;
    r->nNumMassRanges = r->nNumPrecursorMasses = r->nNumSourceFragmentationEnergies = 0;
    r->nNumCompensationVoltages = 0;
    // Clears the nested activation counts as well as the masses and energies.
    std::memset(r->arrActivations, 0, sizeof r->arrActivations);
    std::memset(r->arrCompensationVoltages, 0, sizeof r->arrCompensationVoltages);
    std::memset(r->arrCompensationVoltagesValid, 0, sizeof r->arrCompensationVoltagesValid);
}

}  // namespace

void InitializeFilterDefaults(MBS_Filter* f) {
    if (!f) return;
    commonStartValues(f);
    f->bIsComplete = 1;
    f->eAccurateMass = MBS_AcceptAnyAccurateMass;
    std::memset(f->arrSourceFragmentationEnergies, 0, sizeof f->arrSourceFragmentationEnergies);
    std::memset(f->arrSourceFragmentationEnergiesValid, 0, sizeof f->arrSourceFragmentationEnergiesValid);
    // arrMassRanges is left as the caller passed it.
}

void InitializeScanEventDefaults(MBS_ScanEvent* e) {
    if (!e) return;
    commonStartValues(e);
    e->bIsValid = 1;
    e->bCustom = 0;
    e->eAccurateMass = MBS_SEAccurateMassOff;
    e->nNumMassCalibrationValues = 0;
    e->slotMassRanges = e->slotSourceFragmentationEnergies = 0;
    // In a scan event this member is a pointer, not an embedded array as in a filter, so it is set
    // to null rather than filled with zeros. Whatever it pointed to is not released here.
    e->arrSourceFragmentationEnergies = nullptr;
    // arrMassRanges and arrMassCalibrationValues are left as the caller passed them.
}

// ------------------------------------------------------ filter conversions

namespace {

// The settings both forms share, copied one way or the other.
template <class From, class To>
void copyCommon(const From& a, To& b) {
// The cast to the target's own type lets one list serve both directions, where a member may be an
// enumeration on one side and an integer on the other. Ionization mode and detector are left out
// because each direction translates them in its own way.
#define ZX_COPY(field) b.field = decltype(b.field)(a.field);
    ZX_COPY(bIsComplete) ZX_COPY(eScanData) ZX_COPY(ePolarity) ZX_COPY(eMSOrder) ZX_COPY(eDependent)
    ZX_COPY(eWideband) ZX_COPY(eSupplementalActivation) ZX_COPY(eSourceCID) ZX_COPY(eScanType)
    ZX_COPY(eTurboScan) ZX_COPY(eCorona) ZX_COPY(nlScanTypeIndex) ZX_COPY(eSourceCIDType)
    ZX_COPY(eAccurateMass) ZX_COPY(eMassAnalyzer) ZX_COPY(eSectorScan) ZX_COPY(eLock)
    ZX_COPY(eFieldFreeRegion) ZX_COPY(eUltra) ZX_COPY(eEnhanced) ZX_COPY(eECD) ZX_COPY(dECDValue)
    ZX_COPY(ePI) ZX_COPY(eMPD) ZX_COPY(dMPDValue) ZX_COPY(eCompensationVoltage)
    ZX_COPY(eCompensationVoltageType)
#undef ZX_COPY
}

MBS_Activation activationOf(const CFilter& f, int entry) {
    MBS_Activation a{};
    // Undoes the word packed in MbsFilterToCFilter: bit 0 says the energy is not valid, the bits
    // from 1 up hold the activation type, and 0x1000 marks a further activation. For 0x1004 the
    // shift and mask give type 2. Types outside 1 to 5 are reported as CID.
    int32_t type = (f.PrecursorEnergyIsValidEx(entry) >> 1) & 0xFF;
    a.eType = (type >= 1 && type <= 5) ? MBS_ActivationType(type) : MBS_ActivationType_CID;
    if (f.PrecursorEnergyIsValid(entry) == MBS_PrecursorEnergyValid) {
        a.bEnergyValid = 1;
        a.dEnergy = f.PrecursorEnergy(entry);
    }
    return a;
}

}  // namespace

// The target is reset first, so nothing of its earlier content survives. The conversion loses some
// detail: two ionization modes are replaced by broader or simpler ones, and an unknown detector
// setting becomes "any" with value 0.
void MbsFilterToCFilter(const MBS_Filter& in, CFilter& out) {
    out = CFilter();
    copyCommon(in, out);
    switch (in.eIonizationMode) {
    case MBS_APPI: out.eIonizationMode = MBS_AcceptAnyIonizationMode; break;
    case MBS_APCI_APPI: out.eIonizationMode = MBS_APCI; break;
    default: out.eIonizationMode = in.eIonizationMode; break;
    }
    switch (in.eDetector) {
    case MBS_DetectorValid:
        out.eDetector = MBS_DetectorValid;
        out.dDetectorValue = in.dDetectorValue;
        break;
    case MBS_AcceptAnyDetector:
    case MBS_DetectorNotUsed:
        out.eDetector = in.eDetector;
        out.dDetectorValue = 0.0;
        break;
    default:
        out.eDetector = MBS_AcceptAnyDetector;
        out.dDetectorValue = 0.0;
        break;
    }

    const int ranges = clampCount(in.nNumMassRanges, MBS_MAX_NUM_MASS_RANGES);
    // The count is set before the ranges are filled in through Range(i).
    out.NumMassRanges(ranges);
    for (int i = 0; i < ranges; ++i) {
        out.Range(i).low = in.arrMassRanges[i].dLowMass;
        out.Range(i).high = in.arrMassRanges[i].dHighMass;
    }

    const int precursors = clampCount(in.nNumPrecursorMasses, MBS_MAX_MS_ORDER);
    // The flat list needs one entry per activation, but at least one per precursor. Two precursors
    // with 2 and 1 activations take 3 entries: 0 and 1 belong to the first precursor, 2 to the
    // second.
    out.NumMasses(precursors);
    int activations = 0;
    for (int k = 0; k < precursors; ++k)
        activations += clampCount(in.arrActivations[k].nNumActivations, MBS_MAX_ACTIVATION_STAGES);
    out.NumMasses(std::max(precursors, activations));
    int i = 0;
    for (int k = 0; k < precursors; ++k) {
        const MBS_Activations& p = in.arrActivations[k];
        // A precursor without activations leaves the index where it was.
        if (i < out.NumMasses()) out[i] = p.dPrecursorMass;
        const int n = clampCount(p.nNumActivations, MBS_MAX_ACTIVATION_STAGES);
        // The index i runs on across precursors while j restarts for each, so j > 0 is what
        // identifies a further activation. Such an entry gets no mass here; the way back takes the
        // mass from the precursor's first entry.
        for (int j = 0; j < n && i < out.NumMasses(); ++j, ++i) {
            const MBS_Activation& a = p.arrActivations[j];
            out.PrecursorEnergy(i, a.bEnergyValid ? a.dEnergy : 0.0);
            int32_t code = (a.eType >= 0 && a.eType <= 5) ? a.eType : 6;
            // Type 2 as second activation with a valid energy gives 4 + 0x1000 = 0x1004; without a
            // valid energy it is 0x1005. Types outside 0 to 5 are stored as code 6.
            int32_t word = 2 * code + (j > 0 ? 0x1000 : 0) + (a.bEnergyValid == 0 ? 1 : 0);
            out.PrecursorEnergyIsValidEx(i, word);
        }
    }

    const int energies = clampCount(in.nNumSourceFragmentationEnergies, MBS_MAX_SOURCE_FRAGMENTATION_ENERGIES);
    out.NumSourceFragmentationValues(energies);
    for (int k = 0; k < energies; ++k)
        out.SourceFragmentationValue(k, in.arrSourceFragmentationEnergies[k], in.arrSourceFragmentationEnergiesValid[k]);
    const int voltages = clampCount(in.nNumCompensationVoltages, MBS_MAX_COMPENSATION_VOLTAGES);
    out.NumCompensationVoltageValues(voltages);
    for (int k = 0; k < voltages; ++k)
        out.CompensationVoltageValue(k, in.arrCompensationVoltages[k], in.arrCompensationVoltagesValid[k]);
}

void CFilterToMbsFilter(const CFilter& in, MBS_Filter& out) {
    // The start values must come first: they clear the activation arrays that are filled in below
    // and leave the detector value at 0 when the detector is not in use. Mass ranges beyond the
    // final count keep what the caller had there.
    InitializeFilterDefaults(&out);
    copyCommon(in, out);
    out.eIonizationMode = MBS_IonizationMode(in.eIonizationMode);
    if (in.eDetector == MBS_DetectorValid) {
        out.eDetector = MBS_DetectorValid;
        out.dDetectorValue = in.dDetectorValue;
    } else {
        out.eDetector = in.eDetector == MBS_DetectorNotUsed ? MBS_DetectorNotUsed : MBS_AcceptAnyDetector;
    }

    out.nNumMassRanges = std::min(in.NumMassRanges(), MBS_MAX_NUM_MASS_RANGES);
    for (int i = 0; i < out.nNumMassRanges; ++i) {
        out.arrMassRanges[i].dLowMass = in.Range(i).low;
        out.arrMassRanges[i].dHighMass = in.Range(i).high;
    }

    // The precursor entries, one per activation: an entry marked as a
    // further activation joins the precursor before it, any other entry
    // starts a precursor of its own.
    int precursors = 0;
    for (int e = 0; e < in.NumMasses(); ++e) {
        const bool further = (in.PrecursorEnergyIsValidEx(e) & 0x1000) != 0;
        // A marked entry with no precursor before it falls through and starts one, so index -1 is
        // never used.
        if (further && precursors > 0) {
            MBS_Activations& p = out.arrActivations[precursors - 1];
            // Activations beyond the room of the precursor are dropped, but their entries are
            // still consumed and do not start a new precursor.
            if (p.nNumActivations < MBS_MAX_ACTIVATION_STAGES) p.arrActivations[p.nNumActivations++] = activationOf(in, e);
            continue;
        }
        // With the precursor array full, the remaining entries are left out.
        if (precursors == MBS_MAX_MS_ORDER) break;
        MBS_Activations& p = out.arrActivations[precursors++];
        p.dPrecursorMass = in[e];
        p.arrActivations[0] = activationOf(in, e);
        p.nNumActivations = 1;
    }
    out.nNumPrecursorMasses = precursors;

    out.nNumSourceFragmentationEnergies =
        std::min(in.NumSourceFragmentationValues(), MBS_MAX_SOURCE_FRAGMENTATION_ENERGIES);
    for (int k = 0; k < out.nNumSourceFragmentationEnergies; ++k) {
        out.arrSourceFragmentationEnergies[k] = in.SourceFragmentationValue(k);
        out.arrSourceFragmentationEnergiesValid[k] = in.SourceFragmentationValueIsValid(k);
    }
    out.nNumCompensationVoltages = std::min(in.NumCompensationVoltageValues(), MBS_MAX_COMPENSATION_VOLTAGES);
    for (int k = 0; k < out.nNumCompensationVoltages; ++k) {
        out.arrCompensationVoltages[k] = in.CompensationVoltageValue(k);
        out.arrCompensationVoltagesValid[k] = in.CompensationVoltageValueIsValid(k);
    }
}

// ------------------------------------------------------------ generic data

void GenericItemToVariant(const CGenericDataItem& item, const void* data, VARIANT* v) {
    if (!v) return;
    // An out-parameter: written, never cleared (the caller may hand in an
    // uninitialised VARIANT).
    v->vt = VT_ERROR;
    if (!data) return;
    switch (item.dataType) {
    case MBS_DataTypes_NULL: v->vt = VT_EMPTY; break;
    case MBS_DataTypes_CHAR: v->vt = VT_I1; v->cVal = static_cast<char>(fieldValue<int8_t>(item, data)); break;
    case MBS_DataTypes_TRUEFALSE:
    case MBS_DataTypes_YESNO:
    case MBS_DataTypes_ONOFF:
        v->vt = VT_BOOL;
        v->boolVal = fieldValue<uint8_t>(item, data) ? 1 : 0;
        break;
    case MBS_DataTypes_UCHAR: v->vt = VT_UI1; v->bVal = fieldValue<uint8_t>(item, data); break;
    case MBS_DataTypes_SHORT: v->vt = VT_I2; v->iVal = fieldValue<int16_t>(item, data); break;
    case MBS_DataTypes_USHORT: v->vt = VT_UI2; v->uiVal = fieldValue<uint16_t>(item, data); break;
    case MBS_DataTypes_LONG: v->vt = VT_I4; v->lVal = fieldValue<int32_t>(item, data); break;
    case MBS_DataTypes_ULONG: v->vt = VT_UI4; v->ulVal = fieldValue<uint32_t>(item, data); break;
    case MBS_DataTypes_FLOAT: v->vt = VT_R4; v->fltVal = fieldValue<float>(item, data); break;
    case MBS_DataTypes_DOUBLE: v->vt = VT_R8; v->dblVal = fieldValue<double>(item, data); break;
    case MBS_DataTypes_CHAR_STRING:
        // The text is made before vt changes, so an exception while making it leaves VT_ERROR and
        // not a VT_BSTR with a stray pointer. The caller owns the string and frees it by clearing
        // the VARIANT.
        v->bstrVal = zx::com::allocBstr(std::u16string_view(charString(item, data)));
        v->vt = VT_BSTR;
        break;
    case MBS_DataTypes_WCHAR_STRING:
        v->bstrVal = zx::com::allocBstr(std::u16string_view(wcharString(item, data)));
        v->vt = VT_BSTR;
        break;
    default: break;
    }
}

// Missing data, NULL fields and unknown types all give an empty text. Numbers are formatted with
// width 0, so they are neither padded nor replaced by '#'.
std::string GenericItemToText(const CGenericDataItem& item, const void* data) {
    if (!data) return {};
    switch (item.dataType) {
    case MBS_DataTypes_CHAR: return FormatSigned(fieldValue<int8_t>(item, data));
    case MBS_DataTypes_SHORT: return FormatSigned(fieldValue<int16_t>(item, data));
    case MBS_DataTypes_LONG: return FormatSigned(fieldValue<int32_t>(item, data));
    case MBS_DataTypes_UCHAR: return FormatUnsigned(fieldValue<uint8_t>(item, data));
    case MBS_DataTypes_USHORT: return FormatUnsigned(fieldValue<uint16_t>(item, data));
    case MBS_DataTypes_ULONG: return FormatUnsigned(fieldValue<uint32_t>(item, data));
    case MBS_DataTypes_TRUEFALSE: return text(fieldValue<uint8_t>(item, data) ? 9859 : 9860);
    case MBS_DataTypes_YESNO: return text(fieldValue<uint8_t>(item, data) ? 9862 : 9861);
    case MBS_DataTypes_ONOFF: return text(fieldValue<uint8_t>(item, data) ? 9863 : 9864);
    case MBS_DataTypes_FLOAT:
        // The float is widened to double, and the item's own precision and scientific flag decide
        // the format.
        return FormatReal(fieldValue<float>(item, data), 0, item.precision, item.scientific);
    case MBS_DataTypes_DOUBLE:
        return FormatReal(fieldValue<double>(item, data), 0, item.precision, item.scientific);
    case MBS_DataTypes_CHAR_STRING: return zx::toUtf8(charString(item, data));
    case MBS_DataTypes_WCHAR_STRING: return zx::toUtf8(wcharString(item, data));
    default: return {};
    }
}

bool GenericValueByLabel(const CGenericDataHeader& header, const void* record, std::string_view label,
                         VARIANT* value) {
    // Set at the start so that a null record or an unknown label also leaves a defined VARIANT.
    if (value) value->vt = VT_ERROR;
    if (!record) return false;
    for (int i = 0; i < header.NumFields(); ++i) {
        // Case is ignored and the first match wins, so a later field with the same label cannot be
        // reached here. The answer is true even when the field's type is unknown and the VARIANT
        // stays VT_ERROR.
        if (zx::equalsNoCase(header[i].label, label)) {
            GenericItemToVariant(header[i], static_cast<const char*>(record) + header.ItemBufferOffset(i), value);
            return true;
        }
    }
    return false;
}

// Appends to both lists without clearing them, one element each per field, so lists of equal
// length on entry stay in step. A null record still yields all the labels, with empty values.
bool GenericRecordToTextLists(std::vector<std::string>& labels, std::vector<std::string>& values,
                              const CGenericDataHeader& header, const void* record) {
    const char* p = static_cast<const char*>(record);
    for (int i = 0; i < header.NumFields(); ++i) {
        labels.push_back(header[i].label);
        values.push_back(p ? GenericItemToText(header[i], p) : std::string());
        // Fields follow one another without padding, so the size of every field, even one that
        // gives no text, must be added to reach the next.
        if (p) p += header[i].size;
    }
    return true;
}

// ------------------------------------------------------------ number texts

std::string FormatSigned(int64_t value, int width, int radix, unsigned flags) {
    // Negating in unsigned arithmetic gives the most negative value its magnitude of 2^63, where
    // negating the signed value would overflow. The sign is written separately, so -255 in radix
    // 16 reads "-FF" and not as two's complement.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string s = (value < 0 ? "-" : "") + digits(magnitude, radix);
    return fitWidth(std::move(s), width, flags);
}

std::string FormatUnsigned(uint64_t value, int width, int radix, unsigned flags) {
    return fitWidth(digits(value, radix), width, flags);
}

// Each shorter attempt formats the value anew, so rounding errors do not add up. With width 8 and
// precision 4, 12345.678 goes from "1.2346e+04" over "1.235e+04" to "1.23e+04", which fits. If it
// is still too long without decimals, fitWidth fills the column with '#'.
std::string FormatExponent(double value, int width, int precision, unsigned flags) {
    int p = clampPrecision(precision);
    std::string s = zx::cformat("%.*e", p, value);
    // A width gives up decimals before the text gives up.
    while (width > 0 && static_cast<int>(s.size()) > width && p > 0)
        s = zx::cformat("%.*e", --p, value);
    return fitWidth(std::move(s), width, flags);
}

std::string FormatReal(double value, int width, int precision, bool scientific, unsigned flags) {
    int p = clampPrecision(precision);
    if (scientific) return FormatExponent(value, width, p, flags);
    // Fixed notation would spell out 40 or more digits from 1e39 on, so such values print as an
    // exponent without decimals: 1e40 gives "1e+40". The limit lies above the largest finite
    // float, about 3.4e38, so finite FLOAT fields keep fixed notation.
    if (std::isnan(value) || value >= 1e39) return FormatExponent(value, width, 0, flags);
    return fitWidth(zx::cformat("%.*f", p, value), width, flags);
}
