// The label and value lists of the records stored beside the spectra:
// the status-log entry at a time, a tune-data entry and a scan's trailer
// extra entry, and string lists as VARIANT arrays.
#pragma once
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "platform/com/variant.h"

// Each empties both lists first; false when there is no such entry (or no
// fields to describe it).
bool StatusLogListsAtTime(double rt, float* entryTime, std::vector<std::string>& labels,
                          std::vector<std::string>& values, const hostfile::CVirtualData* controller);
bool TuneDataLists(long segment, std::vector<std::string>& labels, std::vector<std::string>& values,
                   const hostfile::CVirtualMS* ms);
bool TrailerExtraLists(long scanNumber, std::vector<std::string>& labels, std::vector<std::string>& values,
                       const hostfile::CVirtualMS* ms);

// The strings as a VT_ARRAY | VT_BSTR array from 0; E_FAIL (count 0) when
// the array cannot be made.
HRESULT StringArrayToVariant(const std::vector<std::string>& strings, VARIANT* v, LONG* count);
