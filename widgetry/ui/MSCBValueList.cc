/*
 * Turns the static CMSIOControlBlock tables into grids the user can edit and takes the chosen
 * sources back. The value list filters the members into a repeat table and builds its grid from
 * that; the source list fills such a grid out of sight and copies its descriptions row by row. Row
 * r of the source list stands for row r of the hidden list, and the row IDs carry that link into
 * the lookups and the write-back. Initialise therefore has to run before UpdateCBValueSourceArray,
 * which changes the shared model.
 */
#include "widgetry/ui/MSCBValueList.h"

#include <QPushButton>

#include "instlink/SharedSettings.h"
#include "platform/base/strtable.h"
#include "widgetry/core/GridDefinitions.h"
#include "widgetry/ui/ListManager.h"

using namespace zx::gui;

// ---- CMSCBValueList ----------------------------------------------------------------------

bool CMSCBValueList::Initialise(DWORD mask, const CMSIdentity& id) {
    const UINT view = UINT(GetCurrentUserTuneViewMode());
    // The reset for this instrument type comes before fresh is built and before the sources, tune
    // views and limits are read below.
    CMSIOControlBlock::ResetInstrumentSpecificParameters(
        CMSIOControlBlock::InstrumentTypeID(id.GetSystemID(), id.GetSourceID(), id.GetDetectorID()));
    const CMSIOControlBlock fresh;
    std::vector<DWORD> table;
    for (int m = 0; m < CBMembers; ++m) {
        const DWORD s = mask & CMSIOControlBlock::GetSource(m);
        // A member stays if the instrument has it, its masked source has a bit in the low byte and
        // none in the second, and its tune view is not below the user's. With mask 0x103, source
        // 0x002 passes, while 0x102 keeps its high bit and is dropped.
        const bool keep = fresh.IsAvailable(m, id.GetSystemID(), id.GetSourceID(), id.GetDetectorID()) &&
                          (s & 0xFF) != 0 && (s & 0xFF00) == 0 && CMSIOControlBlock::GetTuneView(m) >= view;
        table.push_back(DWORD(m));
        // Dropped members are listed too, with count 0, so the table holds exactly the CBMembers
        // pairs announced to SetIDCreateList.
        table.push_back(keep ? 1 : 0);
    }
    CListManager manager;
    manager.SetIDCreateList(CBMembers, table.data());
    // A failed load returns before the limits and m_dwSourceMask change, so GetSourceMask still
    // answers with the previous mask.
    if (!manager.CreateList(*this, zx::widgetry::kWidgetryModule, kDefinition, true)) return false;
    // Beeping is off while the limits are set; afterwards the earlier state is put back, which may
    // itself have been off.
    const bool beep = CCell::EnableBeep(false);
    for (int m = 0; m < CBMembers; ++m)
        SetLimitsForID(DWORD(m), CMSIOControlBlock::GetMin(m), CMSIOControlBlock::GetMax(m),
                       int(CMSIOControlBlock::GetDPs(m)), CCell::s_nUnusedID);
    CCell::EnableBeep(beep);
    if (GetMasterUserTuneViewMode() > 1) LockCellsForID(CBDetector, true);
    m_dwSourceMask = mask;
    return true;
}

// ---- CMSCBValSourceList --------------------------------------------------------------------

CMSCBValSourceList::CMSCBValSourceList(QWidget* parent)
    : CListEditor(parent), m_pValueList(std::make_unique<CMSCBValueList>()) {}

CMSCBValSourceList::~CMSCBValSourceList() = default;

bool CMSCBValSourceList::Initialise(DWORD mask, const CMSIdentity& id) {
    m_pValueList->Initialise(mask, id);
    const int n = m_pValueList->GetRows();
    // Row ID 0 is repeated once per hidden row below the header: 6 hidden rows ask for 5 copies.
    // Without the test, an empty hidden list would turn n - 1 into a huge DWORD.
    const DWORD table[2] = {0, DWORD(n < 2 ? 0 : n - 1)};
    CListManager manager;
    manager.SetIDCreateList(1, table);
    manager.CreateList(*this, zx::widgetry::kWidgetryModule, kDefinition, true);
    for (int r = 1; r < n && r < GetRows(); ++r) {
        CCell* hidden = m_pValueList->GetCell(0, r);
        CCell* desc = GetCell(0, r);
        if (hidden && desc) {
            CCellDX dx;
            hidden->GetData(dx);
            desc->SetData(dx);
            desc->SetToolTipText(hidden->GetToolTipText());
        }
        // The ID is the row's number in the hidden list; GetRowUsingID and
        // UpdateCBValueSourceArray hand it to GetIDListForRow.
        SetRowID(r, DWORD(r));
        const DWORD m = m_pValueList->GetRowID(r);
        auto* source = dynamic_cast<CCellMultiChoice*>(GetCell(1, r));
        if (m != CCell::s_nUnusedID && source && m < DWORD(CBMembers)) {
            CCellDX dx;
            source->GetData(dx);
            dx.DeleteString();  // the cell shows the chosen choice's text
            dx.SetValue(0, double(CMSIOControlBlock::GetSource(int(m)) & 0xFF));
            source->SetData(dx);
        }
        if (m == CCell::s_nUnusedID && hidden && hidden->HasAttribute(CCell::Title)) {
            desc->SetAttributes(hidden->GetAttributes());
            desc->SetWidth(hidden->GetWidth());
            if (CCell* c1 = GetCell(1, r)) {
                c1->SetAttributes(hidden->GetAttributes());
                // The two columns share a width of 100: a title 30 wide leaves 70 for this cell.
                c1->SetWidth(100 - hidden->GetWidth());
            }
        }
        if (m != CCell::s_nUnusedID && m < DWORD(CBMembers))
            SetAvailableSource(r, CMSIOControlBlock::GetSourceChoice(int(m)));
    }
    return true;
}

// Gathers the IDs of the data values across the hidden row's cells, so one row can yield several
// members. The list is cleared first and stays empty for the header, a row out of range or a row
// without an ID, so a caller may loop over it without testing the result.
bool CMSCBValSourceList::GetIDListForRow(int row, std::vector<DWORD>& ids) const {
    ids.clear();
    if (row <= 0 || row >= m_pValueList->GetRows() || m_pValueList->GetRowID(row) == CCell::s_nUnusedID) return false;
    for (int c = 0; c < m_pValueList->GetCols(); ++c) {
        CCellDX dx;
        m_pValueList->GetCell(c, row)->GetData(dx);
        for (int i = 0; i < dx.GetDataValueCount(); ++i) {
            DWORD id;
            if (dx.GetID(i, id) && id != CCell::s_nUnusedID) ids.push_back(id);
        }
    }
    return !ids.empty();
}

// On failure row keeps the value the caller gave it.
bool CMSCBValSourceList::GetRowUsingID(int member, int& row) const {
    for (int r = 1; r < GetRows(); ++r) {
        std::vector<DWORD> ids;
        if (GetIDListForRow(int(GetRowID(r)), ids) &&
            std::find(ids.begin(), ids.end(), DWORD(member)) != ids.end()) {
            row = r;
            return true;
        }
    }
    return false;
}

void CMSCBValSourceList::SetAvailableSource(int row, DWORD allowed) {
    if (row <= 0 || row >= m_pValueList->GetRows() || m_pValueList->GetRowID(row) == CCell::s_nUnusedID) return;
    auto* source = dynamic_cast<CCellMultiChoice*>(GetCell(1, row));
    if (!source) return;
    // Runs from the last choice down, because a deletion shifts the choices after it. With allowed
    // 5, choices carrying 1 or 4 stay and one carrying 2 goes.
    for (int i = source->GetChoiceCount() - 1; i >= 0; --i) {
        CCellMultiChoice::tagCHOICEDATA d;
        if (source->GetChoice(i, d) && (d.extra & allowed) == 0) source->DeleteChoice(i);
    }
}

void CMSCBValSourceList::UpdateCBValueSourceArray() const {
    for (int r = 1; r < GetRows(); ++r) {
        CCellDX dx;
        GetCell(1, r)->GetData(dx);
        int v = 0;
        if (!dx.GetValue(0, v)) continue;
        std::vector<DWORD> ids;
        GetIDListForRow(int(GetRowID(r)), ids);
        // All members on the row get the same source. Title rows bring an empty list, and the
        // range check keeps other IDs away from SetSource.
        for (DWORD m : ids)
            if (m < DWORD(CBMembers)) CMSIOControlBlock::SetSource(int(m), uint32_t(v));
    }
}

// ---- CMSCBValSourceDlg ----------------------------------------------------------------------

CMSCBValSourceDlg::CMSCBValSourceDlg(QWidget* parent) : CDialogPlusEx(IDD, parent), m_pList(new CMSCBValSourceList) {
    setWindowTitle("Configure Instrument Parameters");
    SetResizable(true);
    // Layout units are scaled by 3/2 across and 13/8 down, multiplying first so that rounding down
    // comes last: 220 by 114 becomes 330 by 185 pixels.
    resize(220 * 3 / 2, 114 * 13 / 8);
    auto* ok = new QPushButton("OK", this);
    setControlId(ok, IDOK);
    ok->setDefault(true);
    ok->setGeometry(7 * 3 / 2, 93 * 13 / 8, 50 * 3 / 2, 14 * 13 / 8);
    auto* cancel = new QPushButton("Cancel", this);
    setControlId(cancel, IDCANCEL);
    cancel->setGeometry(64 * 3 / 2, 93 * 13 / 8, 50 * 3 / 2, 14 * 13 / 8);
}

CMSCBValSourceDlg::~CMSCBValSourceDlg() {
    // The list starts without a parent and belongs to the dialog until it gets one; from then on
    // Qt deletes it along with its parent.
    if (!m_pList->parent()) delete m_pList;
}

bool CMSCBValSourceDlg::Initialise(DWORD mask, const CMSIdentity& id) {
    m_pList->Initialise(mask, id);
    tagDPEXTRA extra;
    extra.flags = DPEXTRA_BANNER;
    extra.bannerId = 3008;
    extra.bannerFillId = 3009;
    extra.bannerText = zx::loadString(14);
    CDialogPlusEx::Initialise(zx::widgetry::kWidgetryModule, "CBValSourceDlg", &extra);
    return true;
}

void CMSCBValSourceDlg::CreateControls(const Rect& rect) {
    m_pList->Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_BORDER |
                        CListDisplay::WS_VSCROLL,
                    rect, this, IDC_LIST);
}

// Keeps the buttons at their x and moves them to the bottom edge, then gives the list the space
// above the higher one less a 5-pixel gap. For a rect from 0 to 185 and buttons 22 high, top is
// 163 and the list 158 high; a rect too small gives height 0.
void CMSCBValSourceDlg::ResizeControls(const Rect& rect) {
    QWidget* ok = GetDlgItem(IDOK);
    QWidget* cancel = GetDlgItem(IDCANCEL);
    int top = rect.bottom;
    for (QWidget* b : {ok, cancel})
        if (b) {
            b->move(b->x(), rect.bottom - b->height());
            top = std::min(top, rect.bottom - b->height());
        }
    m_pList->setGeometry(rect.left, rect.top, rect.width(), std::max(0, top - 5 - rect.top));
}
