/*
 * Keeps a grid of scan rows in which row 0 holds the titles and a row is a run of m_nCols pointers
 * in the flat m_Cells, with m_RowIDs and m_RowColors running parallel to it. Grouping, collapsing
 * and removing grouped rows go through takeRow and putRow, which carry a row's cells out of and
 * into these arrays and keep highlight, current row and cell positions in step. The strategy
 * picked by SetScanType sets the edit flags when a group is made or dissolved, and ReCaptionRows
 * renumbers the captions. Mouse and key handlers run inside asUserMove, so SetRow can tell a
 * user's move from one made by code. A template row must exist, through CreateTemplateRow, before
 * rows can be added.
 */
#include "widgetry/listeditor/ListEditorWnd.h"

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QMimeData>
#include <algorithm>

#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "widgetry/ui/Keys.h"

using namespace zx::gui;

namespace {

constexpr DWORD kEdit = CCell::Edit;
constexpr DWORD kHeader = CCell::kGroupHeader;
constexpr DWORD kMember = CCell::kGroupMember;
constexpr DWORD kShared = CCell::kGroupShared;

// Bits are set first and cleared second, so a bit passed in both masks ends up cleared.
void setBits(CCell* c, DWORD on, DWORD off) { c->SetAttributes((c->GetAttributes() | on) & ~off); }

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // A text of blanks only has no first character to keep; without this return, substr would be
    // called with npos and throw.
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A cell that is not a CCellReal is read through its data record: the second data value when there
// are several, otherwise the first. The result stays 0 for a null cell or when GetData fails, so
// such rows sort as mass 0.
double realValue(const CCell* c) {
    if (auto* r = dynamic_cast<const CCellReal*>(c)) return r->GetValue();
    CCellDX dx;
    double v = 0;
    if (c && c->GetData(dx)) dx.GetValue(dx.GetDataValueCount() > 1 ? 1 : 0, v);
    return v;
}

}  // namespace

// ---- strategies ---------------------------------------------------------------------------------

void CGroupStrategy::SetGroupTemplateFlags(const std::vector<CCell*>& cells) const {
    for (size_t c = 0; c < cells.size(); ++c) {
        setBits(cells[c], kHeader, kMember | kEdit);
        cells[c]->DisableInput(true);
        // The first column is the exception to the lock just applied: it holds the name, which
        // stays editable in a group header.
        if (c == 0) {
            setBits(cells[c], kEdit, 0);
            cells[c]->DisableInput(false);
        }
    }
}

void CGroupStrategy::SetGroupMemberFlags(const std::vector<CCell*>& cells, int) const {
    for (CCell* cell : cells) {
        setBits(cell, kMember | kEdit, kHeader);
        cell->DisableInput(false);
    }
}

// Only the member bit goes; edit bit and input state stay as the group left them, which suits this
// strategy because its member cells are editable anyway.
void CGroupStrategy::UngroupCell(CCell* cell, int) const { setBits(cell, 0, kMember); }

void CZorvex_SIM_Scans::SetGroupTemplateFlags(const std::vector<CCell*>& cells) const {
    for (size_t i = 0; i < cells.size(); ++i) {
        CCell* c = cells[i];
        const int col = int(i);
        // Columns past the last shared one only get the header bit and keep the edit state copied
        // from the source row. With LastColumn() at 6 that starts at column 7, with 5 at column 6.
        if (col > LastColumn()) {
            setBits(c, kHeader, 0);
            continue;
        }
        setBits(c, kHeader, kMember);
        if (col == 0) {
            setBits(c, kEdit, 0);
            c->DisableInput(false);
        } else if (col == 3 || col == 5) {
            // kShared is what UpdateGroupMemberCells looks for, so these two columns are the ones
            // whose header value is passed down to the members.
            setBits(c, kEdit | kShared, 0);
            c->DisableInput(false);
        } else {
            setBits(c, 0, kEdit | kMember | kShared);
            c->DisableInput(true);
        }
    }
}

void CZorvex_SIM_Scans::SetGroupMemberFlags(const std::vector<CCell*>& cells, int columns) const {
    for (size_t i = 0; i < cells.size(); ++i) {
        CCell* c = cells[i];
        // The cells may span several rows laid end to end: with 7 columns, index 10 is column 3 of
        // the second row. A column count of 0 or less treats every cell as column 0 and avoids a
        // division by zero.
        const int col = columns > 0 ? int(i) % columns : 0;
        if (col > LastColumn()) {
            setBits(c, kMember, 0);
            continue;
        }
        setBits(c, kMember, kHeader);
        if (col == 3 || col == 5) {
            // In a member row the two shared columns are locked, because their values come from
            // the header and an edit here would make the group disagree with it.
            setBits(c, 0, kEdit | kHeader);
            c->DisableInput(true);
        } else {
            setBits(c, kEdit, 0);
            c->DisableInput(false);
        }
    }
}

void CZorvex_SIM_Scans::UngroupCell(CCell* c, int col) const {
    setBits(c, 0, kMember);
    // Column 3 stays locked at this step. Ungroup afterwards unlocks cells that carry kShared,
    // whatever was decided here.
    if (col == 3) {
        setBits(c, 0, kEdit);
        c->DisableInput(true);
    } else if (col <= 6) {
        setBits(c, kEdit, 0);
        c->DisableInput(false);
    }
}

// ---- window ---------------------------------------------------------------------------------------

CListEditorWnd::CListEditorWnd(MessageTarget* owner, QWidget* parent)
    : CListEditor(parent), m_pOwner(owner), m_pStrategy(std::make_unique<CGroupStrategy>()) {
    // The grid is only a source of drags; see startDrag.
    setAcceptDrops(false);
}

CListEditorWnd::~CListEditorWnd() {
    // Rows of collapsed groups and the template row are outside m_Cells, so this class owns their
    // cells and has to delete them itself.
    for (auto& [g, rows] : m_Collapsed)
        for (HeldRow& r : rows) freeRow(r);
    for (CCell* c : m_Template) delete c;
}

void CListEditorWnd::send(UINT msg, WPARAM w, LPARAM l) {
    if (m_pOwner) sendMessage(m_pOwner, msg, w, l);
}

void CListEditorWnd::SetContextHelpMode(bool on) {
    m_bContextHelp = on;
    // The cursor belongs to every grid window of the process.
    for (QWidget* w : QApplication::allWidgets())
        if (dynamic_cast<CListDisplay*>(w)) w->setCursor(on ? Qt::WhatsThisCursor : Qt::ArrowCursor);
}

void CListEditorWnd::SetScanType(int scanType, int instrumentId) {
    // Changing the type swaps the strategy but does not touch the flags of cells already in the
    // grid.
    m_nScanType = scanType;
    if (scanType == 1 && instrumentId == 0)
        m_pStrategy = std::make_unique<CZorvex_SIM_Scans>();
    else if (scanType == 1 && instrumentId == 1)
        m_pStrategy = std::make_unique<COndrel_SIM_Scans>();
    else
        m_pStrategy = std::make_unique<CGroupStrategy>();  // full scans and unknown instruments
}

bool CListEditorWnd::Initialise(int columns) {
    // Held rows and template cells were built for the old column count, so they are dropped before
    // the base class sets up the new one. Scan type, strategy and caption prefix are kept.
    for (auto& [g, rows] : m_Collapsed)
        for (HeldRow& r : rows) freeRow(r);
    m_Collapsed.clear();
    for (CCell* c : m_Template) delete c;
    m_Template.clear();
    m_Highlighted.clear();
    m_nGroups = 0;
    m_nHeaderSource = 1;
    return CListEditor::Initialise(columns);
}

// ---- rows -----------------------------------------------------------------------------------------

bool CListEditorWnd::IsGroupHeaderRow(int row) const {
    const CCell* c = row > 0 ? GetCell(0, row) : nullptr;
    return c && c->IsGroupHeaderRow();
}

bool CListEditorWnd::IsGroupMemberRow(int row) const {
    const CCell* c = row > 0 ? GetCell(0, row) : nullptr;
    return c && c->IsGroupMemberRow();
}

int CListEditorWnd::GetRowGroup(int row) const {
    const CCell* c = GetCell(0, row);
    return c ? c->GetGroup() : 0;
}

int CListEditorWnd::GetGroupHeaderRowFromRow(int row) const {
    // Finds the nearest header at or above the row without checking that the row belongs to it.
    // With a header in row 1, a member in row 2 and a single row 3, asking for row 3 gives 1. The
    // result is 0 when there is no header above.
    for (int r = std::min(row, m_nRows - 1); r >= 1; --r)
        if (IsGroupHeaderRow(r)) return r;
    return 0;
}

// Returns 0 for "not found", which cannot be mistaken for a header because row 0 holds the titles.
// A collapsed group is still found, since its header stays in the grid.
int CListEditorWnd::headerRowOf(int group) const {
    for (int r = 1; r < m_nRows; ++r)
        if (IsGroupHeaderRow(r) && GetRowGroup(r) == group) return r;
    return 0;
}

// The header counts as a row of its group, so a collapsed group yields its header row; 0 means the
// group has no row in the grid.
int CListEditorWnd::lastRowOfGroup(int group) const {
    int last = 0;
    for (int r = 1; r < m_nRows; ++r)
        if (GetRowGroup(r) == group && IsGroupRow(r)) last = r;
    return last;
}

int CListEditorWnd::firstSingleRow() const {
    for (int r = 1; r < m_nRows; ++r)
        if (GetRowGroup(r) == 0) return r;
    // Without single rows the result is one past the end, which putRow accepts as an append.
    return m_nRows;
}

// Takes a row out of the grid without deleting its cells; the caller owns them until it passes
// them to putRow or freeRow. The row colour is not kept. An index outside the grid gives a HeldRow
// with no cells.
CListEditorWnd::HeldRow CListEditorWnd::takeRow(int row) {
    HeldRow h;
    if (row < 0 || row >= m_nRows) return h;
    const auto first = m_Cells.begin() + row * m_nCols;
    h.cells.assign(first, first + m_nCols);
    for (CCell* c : h.cells)
        if (c == m_pTTCell) m_pTTCell = nullptr;
    m_Cells.erase(first, first + m_nCols);
    h.id = m_RowIDs[size_t(row)];
    m_RowIDs.erase(m_RowIDs.begin() + row);
    m_RowColors.erase(m_RowColors.begin() + row);
    --m_nRows;
    // Highlighted rows below the gap move up by one: taking row 3 out of {2, 3, 5} leaves {2, 4}.
    std::set<int> hl;
    for (int r : m_Highlighted)
        if (r != row) hl.insert(r > row ? r - 1 : r);
    m_Highlighted = std::move(hl);
    // If the taken row was the current one, the index stays and now means the row that moved up,
    // or lies one past the end. That is why callers follow up with clampCurrent or a check of
    // their own.
    if (m_nCurRow > row) --m_nCurRow;
    // Cells store their own position, so the rows from the gap to the end must be told their new
    // row number.
    for (int r = row; r < m_nRows; ++r)
        for (int c = 0; c < m_nCols; ++c) m_Cells[size_t(r * m_nCols + c)]->SetCellPos(c, r);
    return h;
}

void CListEditorWnd::putRow(int position, HeldRow&& row) {
    position = std::clamp(position, 0, m_nRows);
    // putRow takes over the cells in either case; a row of the wrong width would shift the flat
    // array for all rows after it, so it is deleted instead.
    if (int(row.cells.size()) != m_nCols) {
        freeRow(row);
        return;
    }
    m_Cells.insert(m_Cells.begin() + position * m_nCols, row.cells.begin(), row.cells.end());
    m_RowIDs.insert(m_RowIDs.begin() + position, row.id);
    m_RowColors.insert(m_RowColors.begin() + position, m_crListBk);
    ++m_nRows;
    // The parameter is only a reference to the caller's row. Emptying it stops a later freeRow
    // from deleting cells that now belong to the grid.
    row.cells.clear();
    std::set<int> hl;
    // Highlighted rows at or below the insertion point move down: inserting at 3 turns {2, 3} into
    // {2, 4}.
    for (int r : m_Highlighted) hl.insert(r >= position ? r + 1 : r);
    m_Highlighted = std::move(hl);
    if (m_nCurRow >= position && m_nRows > 1) ++m_nCurRow;
    for (int r = position; r < m_nRows; ++r)
        for (int c = 0; c < m_nCols; ++c) m_Cells[size_t(r * m_nCols + c)]->SetCellPos(c, r);
}

void CListEditorWnd::freeRow(HeldRow& row) {
    for (CCell* c : row.cells) {
        // The tooltip cell pointer must not outlive the cell it points to.
        if (c == m_pTTCell) m_pTTCell = nullptr;
        delete c;
    }
    row.cells.clear();
}

// Corrects the index only and does not report a cell change. With no data rows left, the current
// row becomes 0.
void CListEditorWnd::clampCurrent() {
    if (m_nCurRow >= m_nRows) m_nCurRow = std::max(m_nRows - 1, 0);
    if (m_nCurRow < 0) m_nCurRow = 0;
}

bool CListEditorWnd::CreateTemplateRow(int row) {
    if (row < 1 || row >= m_nRows) return false;
    for (CCell* c : m_Template) delete c;
    // The row leaves the grid for good: its cells become the prototypes that InsertRow duplicates,
    // and an earlier template has been deleted by now.
    HeldRow h = takeRow(row);
    m_Template = std::move(h.cells);
    clampCurrent();
    Invalidate();
    return true;
}

void CListEditorWnd::InsertRow(int position, bool fromTemplate, int group) {
    // The template supplies cell types for both kinds of insertion, so nothing is inserted without
    // one that matches the current column count.
    if (m_Template.empty() || int(m_Template.size()) != m_nCols) return;
    StopEdit();
    HeldRow h;
    for (int c = 0; c < m_nCols; ++c) {
        CCell* cell;
        if (fromTemplate) {
            cell = m_Template[size_t(c)]->Duplicate();
            // The group argument counts only for a row made from the template; a copy of the
            // current row brings its group number along in its cells.
            cell->SetGroup(group);
        } else {
            const CCell* cur = GetCell(c, m_nCurRow);
            // A copy of the current row: value, group, attributes and input state.
            cell = (cur && cur->Type() == m_Template[size_t(c)]->Type() ? cur : m_Template[size_t(c)])->Duplicate();
        }
        cell->SetOwner(this);
        // A duplicate may come from a header row, and a second header for the same group would
        // mislead headerRowOf.
        cell->SetGroupHeaderRow(false);
        h.cells.push_back(cell);
    }
    // Row 0 is the title row, so a data row goes in at 1 or later.
    position = std::clamp(position, 1, m_nRows);
    putRow(position, std::move(h));
    Invalidate();
    SetRow(position);
}

int CListEditorWnd::AddScanEvent(int row) {
    if (m_Template.empty()) return 0;
    // There are three cases. A header or an invalid row gives a fresh single row from the template
    // at the end; a member gives a copy below the last row of its group, so with the group ending
    // at row 5 the new row is 6; a single row gives a copy at the end of the grid.
    if (row <= 0 || row >= m_nRows || IsGroupHeaderRow(row)) {
        InsertRow(m_nRows, true, 0);
    } else if (IsGroupMemberRow(row)) {
        // InsertRow copies the current row, so the requested row has to become current first. The
        // base class version is called to leave the highlight alone.
        if (m_nCurRow != row) CListEditor::SetRow(row);
        const int last = lastRowOfGroup(GetRowGroup(row));
        InsertRow(last + 1, false, GetRowGroup(row));
    } else {
        if (m_nCurRow != row) CListEditor::SetRow(row);
        InsertRow(m_nRows, false, 0);
    }
    // The new row is current; follow it through a SIM grid's re-ordering.
    CCell* added = GetCell(0, m_nCurRow);
    if (m_nScanType == 1) SortSimRows();
    int now = m_nCurRow;
    for (int r = 1; r < m_nRows; ++r)
        if (GetCell(0, r) == added) now = r;
    m_nCurRow = now;
    // Only the new row is captioned, and the name it copied from its source is dropped.
    ReCaptionRows(now, true, true);
    ClearHighlight();
    HighlightRow(now);
    RefreshSpanLimits(m_nScanType, now);
    Invalidate();
    return now;
}

int CListEditorWnd::DeleteRow(int row, bool redraw) {
    StopEdit();
    if (row < 1 || row >= m_nRows) return m_nRows;
    if (!IsGroupRow(row)) {
        CListEditor::DeleteRow(row, false);
        // The base class handles the cells, but the highlight set belongs to this class and has to
        // be shifted here, as takeRow does for group rows.
        m_Highlighted.erase(row);
        std::set<int> hl;
        for (int r : m_Highlighted) hl.insert(r > row ? r - 1 : r);
        m_Highlighted = std::move(hl);
    } else {
        const int group = GetRowGroup(row);
        int members = 0;
        for (int r = 1; r < m_nRows; ++r)
            if (IsGroupMemberRow(r) && GetRowGroup(r) == group) ++members;
        // Members of a collapsed group are not in the grid, so they are counted from the held
        // rows.
        if (auto it = m_Collapsed.find(group); it != m_Collapsed.end()) members += int(it->second.size());
        // A group does not outlive its header or its last member: removing either removes the
        // whole group, held rows included.
        if (IsGroupHeaderRow(row) || members <= 1) {
            deleteWholeGroup(group);
        } else {
            HeldRow h = takeRow(row);
            freeRow(h);
        }
    }
    ReCaptionRows();
    if (m_nCurRow >= m_nRows) {
        m_nCurRow = std::max(m_nRows - 1, 0);
        OnCellChange(m_nCurCol, m_nCurRow);
    }
    if (redraw) Invalidate();
    return m_nRows;
}

void CListEditorWnd::deleteWholeGroup(int group) {
    // Going from the bottom up, taking a row only shifts rows that have already been visited.
    for (int r = m_nRows - 1; r >= 1; --r)
        if (GetRowGroup(r) == group && IsGroupRow(r)) {
            HeldRow h = takeRow(r);
            freeRow(h);
        }
    if (auto it = m_Collapsed.find(group); it != m_Collapsed.end()) {
        for (HeldRow& h : it->second) freeRow(h);
        m_Collapsed.erase(it);
    }
    lowerGroupsAbove(group);
    clampCurrent();
}

// Closes the gap left by a removed group, so that numbers run from 1 to m_nGroups and CreateGroup
// can use m_nGroups + 1. After group 2 of 3 goes, group 3 becomes 2. The caller must already have
// erased the group's own entry in m_Collapsed, or the next group's rows would land on the same
// key.
void CListEditorWnd::lowerGroupsAbove(int group) {
    for (CCell* c : m_Cells)
        if (c->GetGroup() > group) c->SetGroup(c->GetGroup() - 1);
    std::map<int, std::vector<HeldRow>> moved;
    for (auto& [g, rows] : m_Collapsed) {
        // Held cells carry the group number as well and must change together with the map key, or
        // the rows would come back under the wrong group.
        if (g > group)
            for (HeldRow& h : rows)
                for (CCell* c : h.cells) c->SetGroup(g - 1);
        moved[g > group ? g - 1 : g] = std::move(rows);
    }
    m_Collapsed = std::move(moved);
    if (m_nGroups > 0) --m_nGroups;
}

int CListEditorWnd::CreateGroup() {
    const int group = m_nGroups + 1;
    std::vector<int> rows;
    for (int r : m_Highlighted) {
        // Rows that already belong to a group are skipped, so groups are never nested.
        if (IsGroupHeaderRow(r) || GetRowGroup(r) != 0) continue;
        for (int c = 0; c < m_nCols; ++c) GetCell(c, r)->SetGroup(group);
        rows.push_back(r);
    }
    if (rows.empty()) return 1;
    StopEdit();
    ++m_nGroups;

    HeldRow header;
    // The header starts as a copy of the row that was last highlighted alone, normally the first
    // one clicked. If that index no longer fits the grid, the first grouped row is used.
    const int source = (m_nHeaderSource >= 1 && m_nHeaderSource < m_nRows) ? m_nHeaderSource : rows.front();
    for (int c = 0; c < m_nCols; ++c) {
        CCell* cell = GetCell(c, source)->Duplicate();
        cell->SetOwner(this);
        cell->SetGroupHeaderRow(true);
        cell->SetGroup(group);
        header.cells.push_back(cell);
    }
    m_pStrategy->SetGroupTemplateFlags(header.cells);

    // Out of the grid in ascending order (each taken row shifts the rest up).
    std::vector<HeldRow> members;
    int taken = 0;
    // The rows come from a sorted set, so each index drops by the number already taken: {2, 4, 5}
    // is taken as 2, 3 and 3.
    for (int r : rows) members.push_back(takeRow(r - taken++));
    for (HeldRow& h : members) m_pStrategy->SetGroupMemberFlags(h.cells, m_nCols);
    ClearHighlight();

    // With the members out of the grid, the first single row marks the end of the existing groups.
    // For a group in rows 1 to 3, single rows 4 to 8 and a highlight on 5 and 7, the header goes
    // to row 4 and the members to 5 and 6.
    int at = firstSingleRow();
    const int headerRow = at;
    putRow(at++, std::move(header));
    for (HeldRow& h : members) putRow(at++, std::move(h));
    clampCurrent();
    ReCaptionRows();
    HighlightRow(headerRow);
    Invalidate();
    return headerRow;
}

void CListEditorWnd::Ungroup(int row) {
    const int group = GetRowGroup(row);
    if (group <= 0 || !IsGroupRow(row)) return;
    StopEdit();
    // Collapsing first brings an open and a collapsed group to the same state: the members are
    // held in m_Collapsed and only the header is left in the grid.
    CollapseGroup(group);
    const int header = headerRowOf(group);
    if (header > 0) {
        HeldRow h = takeRow(header);
        freeRow(h);
    }
    std::vector<HeldRow> held;
    if (auto it = m_Collapsed.find(group); it != m_Collapsed.end()) {
        held = std::move(it->second);
        m_Collapsed.erase(it);
    }
    for (HeldRow& h : held) {
        for (int c = 0; c < int(h.cells.size()); ++c) {
            CCell* cell = h.cells[size_t(c)];
            // The strategy runs before the shared cells are unlocked, because it may lock a column
            // that a single row needs to edit.
            m_pStrategy->UngroupCell(cell, c);
            cell->SetGroupMemberRow(false);
            cell->SetGroup(0);
            if (cell->HasAttribute(kShared)) {
                setBits(cell, kEdit, 0);
                cell->DisableInput(false);
            }
        }
        // Former members are appended at the end, which keeps the groups ahead of the single rows.
        putRow(m_nRows, std::move(h));
    }
    lowerGroupsAbove(group);
    clampCurrent();
    const int from = std::clamp(header, 1, std::max(m_nRows - 1, 1));
    ReCaptionRows(from);
    ClearHighlight();
    if (from < m_nRows) HighlightRow(from);
    if (m_nScanType == 1) SortSimRows();
    Invalidate();
}

void CListEditorWnd::CollapseGroup(int group) {
    const int header = headerRowOf(group);
    if (header == 0 || m_Collapsed.count(group)) return;
    StopEdit();
    std::vector<HeldRow> held;
    // The index stays at header + 1 because each taken row pulls the next one up. The cells keep
    // their group number and member bit, so ExpandGroup can put them back unchanged.
    while (header + 1 < m_nRows && IsGroupMemberRow(header + 1) && GetRowGroup(header + 1) == group)
        held.push_back(takeRow(header + 1));
    m_Collapsed[group] = std::move(held);
    clampCurrent();
    Invalidate();
}

void CListEditorWnd::ExpandGroup(int group) {
    auto it = m_Collapsed.find(group);
    const int header = headerRowOf(group);
    if (it == m_Collapsed.end() || header == 0) return;
    StopEdit();
    std::vector<HeldRow> held = std::move(it->second);
    // The entry is erased before the rows go back, as its presence is what marks a group as
    // collapsed.
    m_Collapsed.erase(it);
    int at = header + 1;
    for (HeldRow& h : held) putRow(at++, std::move(h));
    Invalidate();
}

void CListEditorWnd::CollapseAllGroups() {
    for (int g = 1; g <= m_nGroups; ++g) CollapseGroup(g);
}

void CListEditorWnd::UpdateGroupMemberCells(int column, int row) {
    const CCell* src = GetCell(column, row);
    if (!src || !src->HasAttribute(kShared)) return;
    const int group = GetRowGroup(row);
    CCellDX dx;
    src->GetData(dx);
    // Members sit directly below their header, so the copy stops at the first row outside the
    // group. Only the data is copied; edit flags stay as they are.
    for (int r = row + 1; r < m_nRows && GetRowGroup(r) == group && IsGroupRow(r); ++r)
        if (CCell* c = GetCell(column, r)) c->SetData(dx);
    if (auto it = m_Collapsed.find(group); it != m_Collapsed.end())
        for (HeldRow& h : it->second)
            if (column < int(h.cells.size())) h.cells[size_t(column)]->SetData(dx);
    Invalidate();
}

// ---- captions and names ---------------------------------------------------------------------------

std::string CListEditorWnd::StripCaption(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return text;
    // The part before the colon is trimmed because member captions are indented. "  SIM 2:
    // caffeine" becomes "caffeine", while "Note: blank" is returned whole because it does not
    // begin with a known caption word.
    const std::string before = trim(text.substr(0, colon));
    if (before.starts_with("FS ") || before.starts_with("SIM ") || before.starts_with("GROUP "))
        return trim(text.substr(colon + 1));
    return text;
}

std::string CListEditorWnd::NameFromCaption(const std::string& text) {
    const auto colon = text.find(':');
    return trim(colon == std::string::npos ? text : text.substr(colon + 1));
}

void CListEditorWnd::ReCaptionRows(int row, bool clearName, bool onlyThisRow, bool stripOld) {
    int single = 0, member = 0;
    bool afterGroup = false;
    // Counting starts at row 1 even if only later rows are rewritten, otherwise their numbers
    // would be wrong. With the prefix "SIM", a header, two members and a single row become "GROUP
    // 1: ", "  SIM 1: ", "  SIM 2: " and "SIM 1: ".
    for (int r = 1; r < m_nRows; ++r) {
        std::string caption;
        if (IsGroupHeaderRow(r)) {
            caption = zx::cformat("GROUP %d: ", GetRowGroup(r));
            member = 0;
            afterGroup = true;
        } else if (IsGroupMemberRow(r)) {
            caption = zx::cformat("  %s %d: ", m_strPrefix.c_str(), ++member);
            afterGroup = true;
        } else {
            // Single rows that follow a group are numbered from 1 again.
            if (afterGroup) single = 0;
            afterGroup = false;
            caption = zx::cformat("%s %d: ", m_strPrefix.c_str(), ++single);
        }
        if (onlyThisRow ? r != row : r < row) continue;
        auto* cell = dynamic_cast<CCellText*>(GetCell(0, r));
        if (!cell) continue;
        std::string name = clearName ? std::string() : cell->GetText();
        // Without this the old caption would be taken for part of the name, giving "SIM 2: SIM 3:
        // x" after a renumbering.
        if (stripOld && !clearName) name = StripCaption(name);
        cell->SetText(caption + name);
    }
    Invalidate();
}

void CListEditorWnd::SetGroupName(int group, const std::string& name) {
    const int header = headerRowOf(group);
    if (auto* cell = dynamic_cast<CCellText*>(GetCell(0, header)))
        cell->SetText(zx::cformat("GROUP %d: ", group) + name);
    Invalidate();
}

// ---- highlighting ----------------------------------------------------------------------------------

void CListEditorWnd::sendHighlightChanged() {
    // Remembers the row that is highlighted alone as the source of the next group's header.
    // Extending the highlight from row 4 to row 6 leaves row 4 as the source.
    if (m_Highlighted.size() == 1) m_nHeaderSource = *m_Highlighted.begin();
    const bool canGroup = !IsGroupRow(m_nCurRow);
    send(WM_LE_HIGHLIGHT, canGroup ? 1 : 0, LPARAM(m_Highlighted.size()));
}

void CListEditorWnd::HighlightRow(int row) {
    if (row < 1 || row >= m_nRows) return;
    m_Highlighted.insert(row);
    SetRowBkColor(row, IsGroupHeaderRow(row) ? kHighlightHeader : kHighlight);
    Invalidate();
    sendHighlightChanged();
}

void CListEditorWnd::UnhighlightRow(int row) {
    if (!m_Highlighted.erase(row)) return;
    SetRowBkColor(row, m_crListBk);
    Invalidate();
    sendHighlightChanged();
}

void CListEditorWnd::ClearHighlight() {
    // Colours are reset even when the set is empty, but the owner hears of it only if something
    // was highlighted.
    for (int r = 1; r < m_nRows; ++r) SetRowBkColor(r, m_crListBk);
    if (m_Highlighted.empty()) return;
    m_Highlighted.clear();
    Invalidate();
    sendHighlightChanged();
}

void CListEditorWnd::runHighlight(int row, bool extend) {
    if (row < 1) return;
    // A highlight of several rows is meant for grouping, so it must not contain group rows.
    // Clicking a group row, or extending from one, starts a new highlight instead.
    const bool oneGroupRow = m_Highlighted.size() == 1 && IsGroupRow(*m_Highlighted.begin());
    if (!extend || !m_bGrouping || IsGroupRow(row) || oneGroupRow) {
        for (int r = 1; r < m_nRows; ++r) SetRowBkColor(r, m_crListBk);
        // The set is emptied directly rather than through ClearHighlight, so the owner gets one
        // message from HighlightRow and none for the empty state in between.
        m_Highlighted.clear();
        HighlightRow(row);
    } else if (!m_Highlighted.count(row)) {
        HighlightRow(row);
    } else if (m_Highlighted.size() > 1) {
        UnhighlightRow(row);
    }
}

// Only a row set by a click or a key changes the highlighted rows; a row
// set from code (a script, a loaded or added scan) leaves them.
bool CListEditorWnd::SetRow(int row) {
    const bool ok = CListEditor::SetRow(row);
    if (ok && m_bUserMove) runHighlight(m_nCurRow, m_bForceExtend || m_bCtrlHeld);
    return ok;
}

// ---- notifications ------------------------------------------------------------------------------------

void CListEditorWnd::OnCellChange(int column, int row) {
    m_nPrevRow = row;
    RefreshSpanLimits(m_nScanType, row);
    send(WM_LE_CELLCHANGE, WPARAM(column), LPARAM(row));
}

LRESULT CListEditorWnd::OnCellDataChanged(WPARAM w, LPARAM l) {
    // Row and column are packed as high and low word: row 3, column 1 arrives as 0x00030001.
    const int row = int((l >> 16) & 0xFFFF), column = int(l & 0xFFFF);
    if (m_pOwner) sendMessage(m_pOwner, CCell::s_wmCELL_DATACHANGED, w, l);
    RefreshSpanLimits(m_nScanType, row);
    // A new mass can change the row order. The owner is told before the sort, while the row number
    // in the message still matches the grid.
    if (m_nScanType == 1 && column == 1) SortSimRows();
    return 0;
}

bool CListEditorWnd::StopEdit() {
    const bool changed = CListEditor::StopEdit();
    // The base class ends the edit first, so the value passed down to the members is the one just
    // entered.
    if (IsGroupHeaderRow(m_nCurRow)) UpdateGroupMemberCells(m_nCurCol, m_nCurRow);
    return changed;
}

void CListEditorWnd::OnKeyDown(UINT key, UINT repeat, UINT flags) {
    using namespace zx::widgetry;
    const bool ctrl = (flags & kCtrl) || IsKeyDown(VK_CONTROL);
    bool handled = false;
    asUserMove(ctrl, [&] {
        // The hook runs inside asUserMove too, so a row it selects is highlighted as if the grid
        // had handled the key.
        handled = m_keyHook && m_keyHook(key, flags);
        if (!handled) CListEditor::OnKeyDown(key, repeat, flags);
    });
    if (handled) return;
    if (key == VK_TAB || key == VK_RETURN || key == VK_UP || key == VK_DOWN || key == VK_LEFT || key == VK_RIGHT)
        RefreshSpanLimits(m_nScanType, m_nCurRow);
}

// ---- mouse ------------------------------------------------------------------------------------------------

void CListEditorWnd::OnLButtonDown(UINT flags, Point p) {
    if (m_bContextHelp) {
        send(WM_LE_CONTEXTHELP, 0, 0);
        setCursor(Qt::ArrowCursor);
    }
    asUserMove((flags & MK_CONTROL) != 0, [&] { CListEditor::OnLButtonDown(flags, p); });
    // A press only arms the drag; it begins in OnMouseMove once the pointer has travelled far
    // enough, so plain clicks stay clicks.
    m_bDragArmed = m_bRowDrag || m_bColDrag;
    m_DragStart = p;
}

void CListEditorWnd::OnLButtonUp(UINT, Point) { m_bDragArmed = false; }

void CListEditorWnd::OnMouseMove(UINT flags, Point p) {
    CListDisplay::OnMouseMove(flags, p);
    if (!m_bDragArmed || !(flags & MK_LBUTTON)) return;
    if (std::abs(p.x - m_DragStart.x) + std::abs(p.y - m_DragStart.y) < QApplication::startDragDistance()) return;
    // Disarmed before the call because the drag runs its own event loop, and further moves must
    // not start a second one.
    m_bDragArmed = false;
    startDrag(m_DragStart);
}

bool CListEditorWnd::startDrag(Point p) {
    int column = 0, row = 0;
    if (!GetRowColAtPoint(p, column, row)) return false;
    long id;
    if (m_bColDrag && row == 0) {
        auto* title = dynamic_cast<CCellText*>(GetCell(column, 0));
        if (!title) return false;
        id = title->GetColID();
        if (id == 5 || id == 17 || id == -1 || (id >= -15 && id <= -10)) return false;
    } else if (m_bRowDrag && row > 0) {
        // The cast to a signed 32-bit value makes an ID of 0xFFFFFFFF compare equal to -1 even
        // where long has 64 bits.
        id = long(int32_t(GetRowID(row)));
        if (id == -1) return false;
    } else {
        return false;
    }
    auto* data = new QMimeData;
    const std::u16string text = zx::toUtf16(std::to_string(id));
    // The length is in bytes, two per UTF-16 unit, without a terminator: the ID 12 takes 4 bytes.
    data->setData(kDragMime, QByteArray(reinterpret_cast<const char*>(text.data()), qsizetype(text.size() * 2)));
    // The drop targets compare against the source grid's screen rectangle.
    const QPoint tl = mapToGlobal(QPoint(0, 0));
    data->setProperty("sourceRect", QRect(tl, size()));
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::MoveAction);
    // The call above returns once the drop is over. A move means the target took the item, so it
    // is removed here; a copy leaves the grid unchanged.
    if (done == Qt::MoveAction) {
        if (row == 0) {
            DeleteCol(column, true);
            send(WM_LE_COLDRAGGED, 0, 0);
        } else {
            DeleteRow(row, true);
        }
    }
    return true;
}

void CListEditorWnd::OnRButtonDown(UINT flags, Point p) {
    asUserMove((flags & MK_CONTROL) != 0, [&] { CListEditor::OnRButtonDown(flags, p); });
}

void CListEditorWnd::OnLButtonDblClk(UINT flags, Point p) {
    asUserMove((flags & MK_CONTROL) != 0, [&] { CListEditor::OnLButtonDblClk(flags, p); });
    int column = 0, row = 0;
    if (!GetRowColAtPoint(p, column, row)) return;
    // A double click on a group header opens or closes the group and is not reported to the owner.
    if (row > 0 && IsGroupHeaderRow(row)) {
        const int group = GetRowGroup(row);
        if (IsCollapsed(group))
            ExpandGroup(group);
        else
            CollapseGroup(group);
        return;
    }
    send(WM_LE_DBLCLICK, WPARAM(column), LPARAM(row));
}

void CListEditorWnd::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::RightButton) return CListEditor::mouseDoubleClickEvent(e);
    // A right double click on a title fits its column; the next one goes
    // back to automatic sizes.
    int column = 0, row = 0;
    const Point p{int(e->position().x()), int(e->position().y())};
    if (!GetRowColAtPoint(p, column, row) || row != 0) return;
    // One flag serves the whole grid, so after a fit a right double click on any title restores
    // the automatic sizes.
    if (m_bFitted) {
        AutoSizeColumns(true);
        m_bFitted = false;
    } else if (!GetCell(column, 0)->IsFixedWidth()) {
        BestFitColumn(column);
        m_bFitted = true;
    }
}

void CListEditorWnd::BestFitActiveColumn(int column) {
    const CCell* title = GetCell(column, 0);
    if (!title || title->IsFixedWidth()) return;
    AutoSizeColumns(false);
    BestFitColumn(column);
}

// ---- SIM grids ----------------------------------------------------------------------------------------------

void CListEditorWnd::RefreshSpanLimits(int scanType, int row) {
    if (scanType != 1 || row < 1 || row >= m_nRows) return;
    auto* span = dynamic_cast<CCellReal*>(GetCell(2, row));
    const CCell* massCell = GetCell(1, row);
    if (!span || !massCell) return;
    const double m = realValue(massCell);
    const double lowMass = CMSIOScanEvent::GetMassMin();
    const double lowSpan = CMSIOScanEvent::GetDMMassSpanDispMin();
    // The span is centred on the mass, so it may be at most twice the distance to the nearer end
    // of the range. If the lowest mass were 50, both 100 and 1950 would allow a span of 100.
    const double high = 2 * std::min(m - lowMass, 2000.0 - m);
    double lo, hi;
    int dps;
    span->GetLimits(lo, hi, dps);
    // Close to an end of the range the upper value can fall below lowSpan, so the limits are
    // compared as an ordered pair. They are set only when they differ, and the dps value just read
    // is passed back unchanged.
    if (lo != std::min(lowSpan, high) || hi != std::max(lowSpan, high)) span->SetLimits(lowSpan, high, dps);
}

void CListEditorWnd::SortSimRows() {
    // Runs: a group's visible members, and the single rows; headers stay.
    int r = 1;
    while (r < m_nRows) {
        if (IsGroupHeaderRow(r)) {
            ++r;
            continue;
        }
        const int group = GetRowGroup(r);
        const bool member = IsGroupMemberRow(r);
        // The run includes at least row r itself, so the outer loop always advances. Each run is
        // sorted on its own, which keeps rows from crossing a header or leaving their group.
        int end = r;
        while (end < m_nRows && !IsGroupHeaderRow(end) && IsGroupMemberRow(end) == member &&
               (!member || GetRowGroup(end) == group))
            ++end;
        std::vector<int> order;
        for (int i = r; i < end; ++i) order.push_back(i);
        // The stable sort keeps rows of equal mass in their present order, so sorting again moves
        // nothing.
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return realValue(GetCell(1, a)) < realValue(GetCell(1, b)); });
        bool moved = false;
        for (int i = 0; i < int(order.size()); ++i) moved |= order[size_t(i)] != r + i;
        if (moved) {
            std::vector<CCell*> before(m_Cells.begin() + r * m_nCols, m_Cells.begin() + end * m_nCols);
            std::vector<CCell*> after;
            std::vector<DWORD> ids;
            // Cell pointers and row IDs travel together. Masses 300, 100 and 200 in rows 4 to 6
            // give the order 5, 6, 4; a current row of 4 then becomes 6.
            for (int i : order) {
                for (int c = 0; c < m_nCols; ++c) after.push_back(m_Cells[size_t(i * m_nCols + c)]);
                ids.push_back(m_RowIDs[size_t(i)]);
            }
            std::copy(after.begin(), after.end(), m_Cells.begin() + r * m_nCols);
            std::copy(ids.begin(), ids.end(), m_RowIDs.begin() + r);
            for (int i = r; i < end; ++i)
                for (int c = 0; c < m_nCols; ++c) m_Cells[size_t(i * m_nCols + c)]->SetCellPos(c, i);
            // The current row follows its scan.
            if (m_nCurRow >= r && m_nCurRow < end)
                for (int i = 0; i < int(order.size()); ++i)
                    if (order[size_t(i)] == m_nCurRow) {
                        m_nCurRow = r + i;
                        break;
                    }
            // Every cell whose value at its place changed is reported.
            for (size_t k = 0; k < before.size(); ++k) {
                CCellDX a, b;
                before[k]->GetData(a);
                after[k]->GetData(b);
                std::string sa, sb;
                a.GetString(sa);
                b.GetString(sb);
                if (a != b || sa != sb) {
                    // The flat index is turned back into a grid position: with r = 4 and 7
                    // columns, k = 9 is row 5, column 2. The message goes straight to the owner,
                    // not through OnCellDataChanged, which would start another sort.
                    const int row = r + int(k) / m_nCols, col = int(k) % m_nCols;
                    if (m_pOwner)
                        sendMessage(m_pOwner, CCell::s_wmCELL_DATACHANGED, 0, LPARAM((row << 16) | (col & 0xFFFF)));
                }
            }
        }
        r = end;
    }
    Invalidate();
}
