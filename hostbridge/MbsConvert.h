// The shared routines of the bridge's records: start values, conversion of
// filter records to and from the host filter, texts and typed values of the
// host's generic data records, and the number texts they use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostbridge/MbsTypes.h"
#include "hostbridge/tessfile/Filter.h"
#include "hostbridge/tessfile/GenericData.h"
#include "platform/com/variant.h"

void InitializeFilterDefaults(MBS_Filter* filter);
void InitializeScanEventDefaults(MBS_ScanEvent* event);

// Counts beyond the record's arrays are cut to the array sizes in both
// directions.
void MbsFilterToCFilter(const MBS_Filter& in, CFilter& out);
void CFilterToMbsFilter(const CFilter& in, MBS_Filter& out);

// A field's value (bytes at data, the field's size of them) as a VARIANT; an
// unknown data type leaves VT_ERROR.
void GenericItemToVariant(const CGenericDataItem& item, const void* data, VARIANT* value);
std::string GenericItemToText(const CGenericDataItem& item, const void* data);
// The first field whose label equals label without case; false (and
// VT_ERROR) when there is none.
bool GenericValueByLabel(const CGenericDataHeader& header, const void* record, std::string_view label,
                         VARIANT* value);
// Appends one label and one value text per field; always true.
bool GenericRecordToTextLists(std::vector<std::string>& labels, std::vector<std::string>& values,
                              const CGenericDataHeader& header, const void* record);

// Number texts. width 0 means as wide as needed; a text wider than a
// non-zero width becomes width '#' characters (the exponent form first
// gives up decimals to fit). Texts are left-justified with trailing blanks
// trimmed unless the flags say otherwise.
constexpr unsigned kFormatRightJustify = 0x1;
constexpr unsigned kFormatKeepBlanks = 0x2;
std::string FormatSigned(int64_t value, int width = 0, int radix = 10, unsigned flags = 0);
std::string FormatUnsigned(uint64_t value, int width = 0, int radix = 10, unsigned flags = 0);
// Fixed form with precision decimals below 1e39, exponent form at and above
// it (and for NaN) or when scientific is set.
std::string FormatReal(double value, int width, int precision, bool scientific, unsigned flags = 0);
// One digit, the point and the decimals, "e", the sign and at least two
// exponent digits.
std::string FormatExponent(double value, int width, int precision, unsigned flags = 0);
