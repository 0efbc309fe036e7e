// Readers of the scan events of an instrument-method document: the text of
// a named element, and the full-scan and SIM scan events as rows of display
// texts, SIM scans grouped or single.
//
// A row is filled by position:
//   0 the group's name (only for a grouped SIM scan that starts its group)
//   1 NAME, 2 MASS_RANGE, 3 TIME_RANGE, 4 PEAKFORMAT, 5 SCANTIME, 6 NEGATIVE,
//   7 DMLCLOCONE, 8 DMCENTREMASS, 9 DMCENTRESPAN, 10 MULTIPLIER
// The row grows as needed; a position whose element is absent keeps what
// the caller's row held (a caller that reuses a row clears it itself).
// Texts are copied as they stand, blanks included; element names compare
// with case. A range element gives "low-high", or "low" alone when both are
// equal; one with fewer than two children counts as absent.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/xml.h"

using CScanEventRow = std::vector<std::string>;

enum eScanEventRow : unsigned {
    ROW_GROUP_NAME = 0,
    ROW_NAME,
    ROW_MASS_RANGE,
    ROW_TIME_RANGE,
    ROW_PEAKFORMAT,
    ROW_SCANTIME,
    ROW_NEGATIVE,
    ROW_DMLCLOCONE,
    ROW_DMCENTREMASS,
    ROW_DMCENTRESPAN,
    ROW_MULTIPLIER,
    ROW_COUNT
};

// The text of the first element named name below the document element
// (document order, any depth); empty when there is none.
std::string GetNodeText(const zx::xml::Document& document, std::string_view name);

// Reads item index of list as one scan event into row (positions 1 to 10);
// false when index is at or past the end of the list.
bool GetScanEvent(const std::vector<zx::xml::Node>& list, unsigned index, CScanEventRow& row);

// Reads the next scan event of scanType ("FULL_SCAN" or "SIM_SCAN"). Start
// with group = 1 and event = 0, add 1 to event after every call that answers
// true and stop at the first false. A SIM walk reads the SIM scans of group
// 1, group 2 and so on (group start is true with a group's first scan, and
// row position 0 then holds the group's own GROUP_NAME), then the single SIM
// scans with group 0; any other walk reads only single scans and leaves
// group and row position 0 alone.
bool GetScanEventGroup(const zx::xml::Document& document, std::string_view scanType, unsigned& group,
                       unsigned& event, CScanEventRow& row, bool& groupStart);

// The number of scan events of scanType. For "SIM_SCAN" groupCount is set to
// the number of groups and each group's count of SIM scans is appended to
// counts; for every type the number of single scans is then inserted at the
// front of counts (counts is not emptied first).
unsigned GetScanEventGroupCount(const zx::xml::Document& document, std::string_view scanType,
                                unsigned& groupCount, std::vector<unsigned>& counts);
