// Builds grids from grid definitions ("UILIST" resources or files) and
// writes grids back out as definitions (binary ".lst" and XML).
//
// A definition is read and checked whole before the grid is touched: a
// definition that is not well formed (see widgetry/core/UiList.h) fails to
// load and leaves the grid as it was. A repeat table (SetIDCreateList)
// decides how many copies of each row ID the next CreateList makes: rows
// whose ID is not in the table are left out, rows without an ID are always
// kept, and the first row is never subject to it.
#pragma once
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "widgetry/core/UiList.h"

class CFile;
class CListEditor;
class CCell;

class CListManager {
public:
    CListManager() = default;
    virtual ~CListManager() = default;

    void SetIDCreateList(int count, const DWORD* pairs);
    bool CreateList(CListEditor& grid, std::string_view module, DWORD resourceId, bool dropEmptyTitles);
    bool CreateList(CListEditor& grid, CFile& file, bool dropEmptyTitles);
    bool CreateList(CListEditor& grid, const zx::widgetry::UiList& list, bool dropEmptyTitles);
    bool WriteList(const CListEditor& grid, CFile& file) const;
    // Writes the XML form beside the list file (its path up to the first
    // ".lst", then ".xml"); a file that cannot be written is skipped.
    bool WriteListXML(const CListEditor& grid, CFile& listFile) const;

    // The definition of a grid as it stands.
    static zx::widgetry::UiList ListFromGrid(const CListEditor& grid);
    static CCell* CellFromRecord(const zx::widgetry::UiCell& rec, CListEditor& grid);

protected:
    int DuplicateCount(DWORD rowId) const;

private:
    CListManager(const CListManager&);
    CListManager& operator=(const CListManager&);
    bool operator==(const CListManager&) const;

    std::vector<DWORD> m_Repeat;  // pairs of row ID and count
};
