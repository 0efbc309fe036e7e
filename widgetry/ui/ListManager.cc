/*
 * Turns stored list definitions into the rows and cells of a CListEditor and back again. The
 * CreateList overloads lead from a resource to a file to a UiList, and the last one checks the
 * list and fills the grid through CellFromRecord. ListFromGrid goes the other way and feeds both
 * writers. The repeat table set with SetIDCreateList before CreateList decides how often a row is
 * created, and it stays in force until set again.
 */
#include "widgetry/ui/ListManager.h"

#include "platform/base/resources.h"
#include "widgetry/core/FileEnh.h"
#include "widgetry/core/GridDefinitions.h"
#include "widgetry/ui/ListEditor.h"

using namespace zx::widgetry;

// Copies count pairs of row ID and number of copies, laid out flat as 2 x count values. A count of
// 0 or a null pointer empties the table, after which each row is created once.
void CListManager::SetIDCreateList(int count, const DWORD* pairs) {
    m_Repeat.clear();
    if (count > 0 && pairs) m_Repeat.assign(pairs, pairs + 2 * size_t(count));
}

// With the pairs 7, 3 and 9, 0, a row with ID 7 is made three times and one with ID 9 left out, as
// are IDs missing from the table. Rows with kNoID, or all rows when the table is empty, are made
// once.
int CListManager::DuplicateCount(DWORD rowId) const {
    if (rowId == kNoID || m_Repeat.empty()) return 1;
    for (size_t i = 0; i + 1 < m_Repeat.size(); i += 2)
        if (m_Repeat[i] == rowId) return int32_t(m_Repeat[i + 1]);
    return 0;
}

bool CListManager::CreateList(CListEditor& grid, std::string_view module, DWORD resourceId, bool drop) {
    const auto bytes = zx::findResource(module, kUiListType, resourceId);
    if (!bytes) return false;
    CMemFile f(*bytes);
    return CreateList(grid, f, drop);
}

bool CListManager::CreateList(CListEditor& grid, CFile& file, bool drop) {
    UiList list;
    if (!ReadList(file, list)) return false;
    return CreateList(grid, list, drop);
}

// Gives null when CreateCellOfType does. Only the data parts marked in the flags are set. With
// kDXIDs the record needs as many IDs as values, as both are read by one index. Choices and texts
// go in before SetData.
CCell* CListManager::CellFromRecord(const UiCell& rec, CListEditor& grid) {
    CCell* cell = CreateCellOfType(DWORD(rec.type));
    if (!cell) return nullptr;
    CCellDX dx;
    dx.Initialise(int(rec.values.size()));
    if (rec.flags & kDXString) dx.SetString(rec.text);
    if (rec.flags & kDXLimits) dx.SetLimits(rec.min, rec.max, rec.dps);
    if (rec.flags & kDXLimits2) dx.SetLimits2(rec.min2, rec.max2, rec.dps2, rec.index2);
    for (int i = 0; i < int(rec.values.size()); ++i) {
        if (rec.flags & kDXValues) dx.SetValue(i, rec.values[size_t(i)]);
        if (rec.flags & kDXIDs) dx.SetID(i, rec.ids[size_t(i)]);
    }
    if (auto* mc = dynamic_cast<CCellMultiChoice*>(cell)) {
        mc->ClearChoices();
        for (const auto& ch : rec.choices) {
            CCellMultiChoice::tagCHOICEDATA d;
            // Bits 0x02 and 0x04 mark colour and tip as present, the same bits ListFromGrid tests:
            // colours without tips give 0x0B.
            d.mask = 0x09 | (rec.hasColours ? 0x02 : 0) | (rec.hasTips ? 0x04 : 0);
            d.text = ch.text;
            d.extra = ch.extra;
            d.colour = ch.colour;
            d.tip = ch.tip;
            mc->AddChoice(d);
        }
    } else if (auto* bt = dynamic_cast<CCellBoolWithText*>(cell)) {
        bt->SetTextOn(rec.onText);
        bt->SetTextOff(rec.offText);
        bt->EnableGraphic(rec.graphic);
        bt->SetGraphicWidth(rec.graphicWidth);
    }
    cell->Initialise(&grid, rec.width, rec.attrib, rec.fixed);
    cell->SetToolTipText(rec.tip);
    cell->SetGroup(rec.group);
    cell->SetData(dx);
    return cell;
}

namespace {

bool isTitleRow(const UiRow& r) {
    for (const auto& c : r.cells)
        if (c.attrib & CCell::Title) return true;
    return false;
}

}  // namespace

bool CListManager::CreateList(CListEditor& grid, const UiList& list, bool drop) {
    if (list.columns < 1) return false;
    // The whole list is checked before the grid is touched, so a bad one leaves it as it was. The
    // fill step relies on each row having exactly as many cells as there are columns.
    for (const auto& r : list.rows) {
        if (int(r.cells.size()) != list.columns) return false;
        for (const auto& c : r.cells)
            if (c.type < kCellText || c.type > kCellRealRange2) return false;
    }
    grid.Initialise(list.columns);
    std::vector<int> titles;
    auto fill = [&](int row, const UiRow& rec) {
        for (int c = 0; c < list.columns; ++c) grid.SetCell(c, row, CellFromRecord(rec.cells[size_t(c)], grid));
        grid.SetRowID(row, rec.id);
    };
    for (size_t i = 0; i < list.rows.size(); ++i) {
        const UiRow& rec = list.rows[i];
        if (i == 0) {
            fill(0, rec);
            if (isTitleRow(rec)) titles.push_back(0);
            continue;
        }
        const int copies = DuplicateCount(rec.id);
        if (copies == 1) {
            // AddRow returns the row count, so the new row is one less. The titles are kept as
            // grid rows, which differ from list positions once rows are repeated or left out.
            const int row = grid.AddRow(false, true) - 1;
            fill(row, rec);
            if (isTitleRow(rec)) titles.push_back(row);
        } else {
            for (int k = 0; k < copies; ++k) fill(grid.AddRow(false, true) - 1, rec);
        }
    }
    if (drop && titles.size() > 1) {
        std::vector<int> doomed;
        const int last = grid.GetRows() - 1;
        // A title is dropped if it is the last row or another title follows at once: titles 0, 3,
        // 4 and 9 with last row 9 lose 3 and 9. The first title is kept.
        for (size_t t = 1; t < titles.size(); ++t) {
            const bool lastTitle = t + 1 == titles.size();
            if (titles[t] == last || (!lastTitle && titles[t + 1] == titles[t] + 1)) doomed.push_back(titles[t]);
        }
        // Deleted from the bottom up, since removing row 3 first would turn row 9 into row 8.
        for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) grid.DeleteRow(*it, true);
    }
    return true;
}

UiList CListManager::ListFromGrid(const CListEditor& grid) {
    UiList list;
    list.columns = grid.GetCols();
    for (int r = 0; r < grid.GetRows(); ++r) {
        UiRow row;
        row.id = grid.GetRowID(r);
        for (int c = 0; c < grid.GetCols(); ++c) {
            const CCell* cell = grid.GetCell(c, r);
            UiCell rec;
            rec.type = int32_t(cell->Type());
            // The group-row bits belong to a running grid, never to a definition.
            rec.attrib = cell->GetAttributes() & ~(CCell::kGroupHeader | CCell::kGroupMember);
            rec.width = cell->GetWidth();
            rec.tip = cell->GetToolTipText();
            rec.fixed = cell->IsFixedWidth();
            rec.group = cell->GetGroup();
            CCellDX dx;
            cell->GetData(dx);
            rec.flags = dx.GetFlags();
            dx.GetString(rec.text);
            dx.GetLimits(rec.min, rec.max, rec.dps);
            dx.GetLimits2(rec.min2, rec.max2, rec.dps2, rec.index2);
            for (int i = 0; i < dx.GetDataValueCount(); ++i) {
                double v = 0;
                DWORD id = kNoID;
                dx.GetValue(i, v);
                dx.GetID(i, id);
                rec.values.push_back(v);
                rec.ids.push_back(id);
            }
            if (auto* mc = dynamic_cast<const CCellMultiChoice*>(cell)) {
                rec.hasColours = mc->IsUsingChoiceColors();
                rec.hasTips = mc->IsUsingChoiceTTT();
                CCellMultiChoice::tagCHOICEDATA d;
                for (int i = 0; mc->GetChoice(i, d); ++i) {
                    rec.choices.push_back({d.text, d.extra, (d.mask & 0x02) ? d.colour : 0, (d.mask & 0x04) ? d.tip : ""});
                    // Cleared so that nothing from one choice carries over into the next.
                    d = {};
                }
            } else if (auto* bt = dynamic_cast<const CCellBoolWithText*>(cell)) {
                bt->GetTextOn(rec.onText);
                bt->GetTextOff(rec.offText);
                rec.graphic = bt->IsGraphicEnabled();
                rec.graphicWidth = bt->GetGraphicWidth();
            }
            row.cells.push_back(std::move(rec));
        }
        list.rows.push_back(std::move(row));
    }
    return list;
}

bool CListManager::WriteList(const CListEditor& grid, CFile& file) const {
    // The qualified name picks the free function; a bare WriteList would find this member.
    zx::widgetry::WriteList(ListFromGrid(grid), file);
    return true;
}

// The list file supplies only its path here; the XML goes to the file named by XmlPathForList. The
// result is true even when a CFileException ends the write.
bool CListManager::WriteListXML(const CListEditor& grid, CFile& listFile) const {
    // A list in memory has no folder to put its XML twin beside.
    if (listFile.GetFilePath().empty()) return true;
    const std::string xml = zx::widgetry::WriteListXML(ListFromGrid(grid));
    try {
        CDiskFile out(XmlPathForList(listFile.GetFilePath()), CDiskFile::modeCreate | CDiskFile::modeWrite);
        out.Write(xml.data(), UINT(xml.size()));
    } catch (const CFileException&) {
        // A list whose XML twin cannot be written is still a good list.
    }
    return true;
}
