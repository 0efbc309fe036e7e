// Grid definitions: the "UILIST" record of a grid's rows and cells, read and
// written in its binary form (little-endian, packed; strings as counted
// UTF-16LE through CFileEnh) and written as the one-line "List_Definition"
// XML text.
//
// Binary layout: version (int, 1), columns (int), rows (int); then per row
// its row ID (DWORD) and one cell record per column:
//   type (int, 1 to 10), attributes (DWORD), width (int), tool tip (string),
//   fixed width (bool), group (int), content flags (DWORD), value count (int),
//   [text (string) when flags & 0x1]
//   [minimum, maximum (double), decimals (int) when flags & 0x8]
//   [minimum2, maximum2 (double), decimals2, range-2 index (int) when flags & 0x10]
//   per slot: [value (double) when flags & 0x2] [ID (DWORD) when flags & 0x4]
//   type 7: choice count (int), has colours (bool), has tips (bool), then per
//           choice text (string), extra data (DWORD), [colour (DWORD)], [tip (string)]
//   type 9: on text, off text (strings), graphic shown (bool), graphic width (int)
//
// The reader checks every record before anything is built from it: a wrong
// version, a cell type outside 1 to 10, or a count (columns, rows, values,
// choices, string length) that is negative or larger than the remaining data
// could hold makes the whole definition fail to load.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

class CFile;

namespace zx::widgetry {

// Cell kinds and their names (the names of the grid definitions' XML form).
enum UiCellType : int32_t {
    kCellNone = 0, kCellText = 1, kCellInt = 2, kCellIntRange = 3, kCellIntSlider = 4, kCellReal = 5,
    kCellRealRange = 6, kCellMultiChoice = 7, kCellBool = 8, kCellBoolWithText = 9, kCellRealRange2 = 10,
    kCellExtra = 11
};
// The name of kinds 0 to 11; null for any other number.
const char* CellTypeName(DWORD type);
// The kind of a name (exact, case counts); false when none has it.
bool CellTypeFromName(std::string_view name, DWORD& type);

// Content flags of a value record.
constexpr DWORD kDXString = 0x01, kDXValues = 0x02, kDXIDs = 0x04, kDXLimits = 0x08, kDXLimits2 = 0x10;
constexpr DWORD kNoID = 0xFFFFFFFF;

struct UiChoice {
    std::string text;
    DWORD extra = 0;
    DWORD colour = 0;  // COLORREF, when the cell has colours
    std::string tip;   // when the cell has tips
    bool operator==(const UiChoice&) const = default;
};

struct UiCell {
    int32_t type = kCellText;
    DWORD attrib = 0;
    int32_t width = 0;
    std::string tip;
    bool fixed = false;
    int32_t group = 0;
    // The value record.
    DWORD flags = 0;
    std::string text;
    double min = 0, max = 0;
    int32_t dps = 0;
    double min2 = 0, max2 = 0;
    int32_t dps2 = 0, index2 = 0;
    std::vector<double> values;  // as many as the value count
    std::vector<DWORD> ids;      // as many as the value count
    // Type 7.
    bool hasColours = false, hasTips = false;
    std::vector<UiChoice> choices;
    // Type 9.
    std::string onText, offText;
    bool graphic = false;
    int32_t graphicWidth = 0;
    bool operator==(const UiCell&) const = default;
};

struct UiRow {
    DWORD id = kNoID;
    std::vector<UiCell> cells;
    bool operator==(const UiRow&) const = default;
};

struct UiList {
    int32_t columns = 0;
    std::vector<UiRow> rows;
    bool operator==(const UiList&) const = default;
};

// Reads a definition from the file's position; false (with a reason) when
// it is not a well-formed version-1 definition.
bool ReadList(CFile& file, UiList& list, std::string* why = nullptr);
bool ReadList(std::span<const uint8_t> bytes, UiList& list, std::string* why = nullptr);

// Writes the binary definition at the file's position.
void WriteList(const UiList& list, CFile& file);
std::vector<uint8_t> WriteList(const UiList& list);

// The "List_Definition" XML text (one line, texts escaped).
std::string WriteListXML(const UiList& list);
// The XML file's path beside a list file: everything before the first
// ".lst", then ".xml".
std::string XmlPathForList(std::string_view listPath);

}  // namespace zx::widgetry
