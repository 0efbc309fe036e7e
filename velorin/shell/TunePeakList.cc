/*
 * Keeps a grid with one row per scan event in step with the server and with the document's list of
 * displayed scan events. Initialise and OnScanEventData size the grid through Build, fill rows
 * through UpdateRow and mark one with SelectRow. Edits arrive in OnCellDataChanged, which writes
 * the name, switch or member values to the server. Building, showing and locking each set a flag
 * that this handler tests first, so that only the operator's own changes are sent. Row r and scan
 * event r - 1 belong together throughout.
 */
#include "velorin/shell/TunePeakList.h"

#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "platform/com/comerror.h"
#include "platform/gui/app.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneShell.h"
#include "velorin/shell/VelorinDoc.h"

using zx::com::ComError;

namespace {

// Id 0 stands for the name, so the range starts at 1. The attribute is tested as well because both
// kinds of member number from 1: the same id means different things in different cells.
bool IsScanEventMember(const CCell* cell, DWORD id) {
    return cell->HasAttribute(CCell::kSEMemberIDs) && id >= 1 && id < DWORD(SEMembers);
}
bool IsControlBlockMember(const CCell* cell, DWORD id) {
    return cell->HasAttribute(CCell::kCBMemberIDs) && id >= 1 && id < DWORD(CBMembers);
}

// Each value of a record that has a value and carries a member below count:
// fn(index, member, value).
template <class Fn>
void ForEachMemberValue(const CCellDX& dx, DWORD count, Fn fn) {
    for (int j = 0; j < dx.GetDataValueCount(); ++j) {
        double value = 0;
        DWORD member = CCell::s_nUnusedID;
        if (!dx.GetValue(j, value) || !dx.GetID(j, member) || member >= count) continue;
        fn(j, member, value);
    }
}

}  // namespace

CTunePeakList::CTunePeakList(QWidget* parent) : CListEditor(parent) {}
CTunePeakList::~CTunePeakList() = default;

DWORD CTunePeakList::Definition() const { return TuneInstrumentId() == 0 ? kDefinitionLC : kDefinitionGC; }

bool CTunePeakList::Initialise(CVelorinDoc* doc) {
    RegisterVelorinResources();
    m_pDoc = doc;
    IMSIOHelper& link = MSIOHelper();
    CMSIOControlBlock first;
    bool fetched = false;
    try {
        fetched = link.GetControlBlock(0, first);
    } catch (const ComError&) {
    }
    // A last scan event of 3 gives 4 rows. If control block 0 cannot be read, one row is built so
    // that scan event 0 can still be shown.
    const int rows = fetched ? int(LastScanEventOf(first)) + 1 : 1;
    Build(rows);
    // Tune mode starts with only the first scan event switched on; an
    // acquisition keeps its method's switches, and so does a method whose
    // mode cannot be read.
    if (fetched && ToIndex(first.GetValue(MCBAcquMode)) != 2) {
        // This runs before the rows are filled, so the loop below reads the switches as just set.
        // Each write has its own try, so one refused scan event does not leave the others
        // unswitched.
        for (int r = 1; r <= rows; ++r) {
            try {
                link.SetScanEventValue(uint32_t(r - 1), SEScan, r == 1 ? 1.0 : 0.0);
            } catch (const ComError&) {
            }
        }
    }
    for (int r = 1; r <= rows; ++r) {
        try {
            CMSIOScanEvent event;
            CMSIOControlBlock block;
            if (link.GetScanEvent(uint32_t(r - 1), event) && link.GetControlBlock(event.GetControlBlock(), block))
                UpdateRow(uint32_t(r - 1), event, block);
        } catch (const ComError&) {
        }
    }
    const uint32_t current = m_pDoc ? m_pDoc->GetCurrentScanEvent() : 0;
    SelectRow(current < uint32_t(rows) ? current : 0);
    return true;
}

void CTunePeakList::Build(int rows) {
    const DWORD table[2] = {0, DWORD(rows)};
    // While this is set, OnCellDataChanged ignores changes reported by cells being made. It stays
    // set until the row ids are in place, since that handler takes the scan event from the row id.
    m_bBuilding = true;
    m_Manager.SetIDCreateList(1, table);
    m_Manager.CreateList(*this, kVelorinResources, Definition(), true);
    SetLimits();
    for (int r = 1; r < GetRows(); ++r) SetRowID(r, DWORD(r - 1));
    m_bBuilding = false;
    // New rows take the lock the grid is under.
    if (m_bInputLocked) DisableInput(true);
}

void CTunePeakList::SetLimits() {
    const QuietCells quiet;
    struct Limit {
        int value;
        double lo, hi;
        int dps;
    };
    for (int c = 0; c < GetCols(); ++c) {
        const CCell* first = GetCell(c, 1);
        if (!first || !first->IsUsingIDs()) continue;
        CCellDX dx;
        first->GetData(dx);
        std::vector<Limit> limits;
        for (int j = 0; j < dx.GetDataValueCount(); ++j) {
            DWORD id = CCell::s_nUnusedID;
            if (!dx.GetID(j, id)) continue;
            if (IsScanEventMember(first, id))
                limits.push_back({j, CMSIOScanEvent::GetMin(int(id)), CMSIOScanEvent::GetMax(int(id)),
                                  int(CMSIOScanEvent::GetDPs(int(id)))});
            else if (IsControlBlockMember(first, id))
                limits.push_back({j, CMSIOControlBlock::GetMin(int(id)), CMSIOControlBlock::GetMax(int(id)),
                                  int(CMSIOControlBlock::GetDPs(int(id)))});
        }
        if (limits.empty()) continue;
        for (int r = 1; r < GetRows(); ++r) {
            CCell* cell = GetCell(c, r);
            if (!cell) continue;
            CCellDX d;
            cell->GetData(d);
            // A cell can have two ranges of values, each with its own limits. Values before the
            // index second take the first range's, the rest the second's: with second at 1, value
            // 0 goes to SetLimits and value 1 to SetLimits2.
            const int second = d.GetIndexRange2();
            for (const Limit& l : limits) {
                if (l.value < second) d.SetLimits(l.lo, l.hi, l.dps);
                else d.SetLimits2(l.lo, l.hi, l.dps, second);
            }
            cell->SetData(d);
        }
    }
}

void CTunePeakList::OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    if (!m_pDoc) return;
    const uint32_t last = LastScanEventOf(block);
    // With a last scan event of 4 the grid needs 5 data rows. The event passed in fills just one
    // of them, so after a rebuild the others are fetched from the server.
    if (GetDataRows() != int(last) + 1) {
        Build(int(last) + 1);
        IMSIOHelper& link = MSIOHelper();
        for (uint32_t se = 0; se <= last; ++se) {
            try {
                CMSIOScanEvent e;
                CMSIOControlBlock b;
                if (link.GetScanEvent(se, e) && link.GetControlBlock(e.GetControlBlock(), b)) UpdateRow(se, e, b);
            } catch (const ComError&) {
            }
        }
        const uint32_t current = m_pDoc->GetCurrentScanEvent();
        SelectRow(current <= last ? current : 0);
    }
    UpdateRow(index, event, block);
    Invalidate();
}

void CTunePeakList::SetRowValues(int row, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    for (int c = 0; c < GetCols(); ++c) {
        CCell* cell = GetCell(c, row);
        if (!cell) continue;
        CCellDX dx;
        cell->GetData(dx);
        dx.DeleteString();
        for (int j = 0; j < dx.GetDataValueCount(); ++j) {
            DWORD id = CCell::s_nUnusedID;
            if (!dx.GetID(j, id) || id == CCell::s_nUnusedID) continue;
            if (IsScanEventMember(cell, id)) dx.SetValue(j, event.GetValue(int(id)));
            else if (IsControlBlockMember(cell, id)) dx.SetValue(j, block.GetValue(int(id)));
            else continue;
            // Stored only when a value was matched, so cells without members keep their contents,
            // text included.
            cell->SetData(dx);
        }
    }
}

// The switch has to be both in the last column and a bool cell in the first data row. A definition
// that ends in another type has no switch, and the display list is then left alone.
bool CTunePeakList::IsSwitchColumn(int column) const {
    const CCell* cell = GetCell(column, 1);
    return column == GetCols() - 1 && cell && cell->Type() == CCell::CellBool;
}

void CTunePeakList::UpdateRow(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    if (!m_pDoc || index >= uint32_t(GetDataRows())) return;
    const int row = int(index) + 1;
    // What the instrument holds is shown, never sent back: a switch set
    // here reports a change like a click does.
    m_bShowing = true;
    {
        const QuietCells quiet;
        SetRowValues(row, event, block);
    }
    if (IsSwitchColumn(GetCols() - 1)) {
        const bool on = event.GetValue(SEScan) > 0;
        if (auto* box = dynamic_cast<CCellBool*>(GetCell(GetCols() - 1, row))) box->SetState(on);
        // The document may push another scan event out to make room. Its box is cleared while
        // m_bShowing is still set, so that change is not sent to the server.
        const uint32_t evicted = m_pDoc->SetDisplayed(index, on);
        if (evicted != CVelorinDoc::kNone) ClearSwitch(evicted);
    }
    try {
        std::string name;
        if (MSIOHelper().GetScanEventName(index, name))
            if (auto* text = dynamic_cast<CCellText*>(GetCell(0, row)); text && text->Type() == CCell::CellText)
                text->SetText(name);
    } catch (const ComError&) {
    }
    // An early way out above would leave the flag set and drop the operator's edits until another
    // row update clears it.
    m_bShowing = false;
}

void CTunePeakList::ClearSwitch(uint32_t scanEvent) {
    if (scanEvent >= uint32_t(GetDataRows()) || !IsSwitchColumn(GetCols() - 1)) return;
    if (auto* box = dynamic_cast<CCellBool*>(GetCell(GetCols() - 1, int(scanEvent) + 1))) box->SetState(false);
    Invalidate();
}

void CTunePeakList::DisableInput(bool disable) {
    for (int r = 1; r < GetRows(); ++r)
        for (int c = 0; c < GetCols(); ++c)
            if (CCell* cell = GetCell(c, r)) cell->DisableInput(disable);
    Invalidate();
}

void CTunePeakList::LockInput(bool lock) {
    // The lock is remembered so that Build can put it on new cells and OnCellDataChanged can
    // refuse late edits; DisableInput alone changes only the cells there are now.
    m_bInputLocked = lock;
    DisableInput(lock);
}

void CTunePeakList::SelectRow(uint32_t scanEvent) {
    if (!m_pDoc) return;
    // The old row has to be found before UpdateScanEvent moves the document on, or its highlight
    // would stay.
    const uint32_t current = m_pDoc->GetCurrentScanEvent();
    if (scanEvent != current) {
        if (current < uint32_t(GetDataRows())) SetRowBkColor(int(current) + 1, GetListBkColor());
        m_pDoc->UpdateScanEvent(scanEvent);
    }
    // Runs also when the scan event was current already, since a rebuilt row has no highlight yet.
    if (scanEvent < uint32_t(GetDataRows())) SetRowBkColor(int(scanEvent) + 1, kHighlight);
    Invalidate();
}

void CTunePeakList::OnCellChange(int, int row) {
    if (row >= 1) SelectRow(uint32_t(row - 1));
}

void CTunePeakList::WarnWhenUncalibrated(uint32_t scanEvent) {
    double lo = 0, hi = 0;
    bool valid = true;
    try {
        valid = MSIOHelper().CheckCalibrationIsValidForSE(scanEvent, lo, hi);
    } catch (const ComError&) {
        return;  // nothing known about the calibration
    }
    if (valid) return;
    // A bound other than zero means a calibration exists but falls short, so its range is given;
    // with both at zero there is none to quote.
    const std::string text =
        lo != 0 || hi != 0
            ? zx::cformat("Calibration does not extend to all parts of selected mass range\n\n"
                          "Calibration range: %7.2f - %7.2f AMU",
                          lo, hi)
            : std::string("WARNING: No Valid Calibration");
    zx::gui::messageBox(this, text, zx::gui::applicationTitle(), zx::gui::MB_OK);
    if (zx::msg::MessageTarget* main = MSIOHelper().GetMainWindow())
        zx::gui::postMessage(main, zx::gui::WM_COMMAND, ID_RESET_ZOOM, 0);
}

LRESULT CTunePeakList::OnCellDataChanged(WPARAM, LPARAM l) {
    const int col = int(l & 0xFFFF), row = int((l >> 16) & 0xFFFF);
    const DWORD id = GetRowID(row);
    CCell* cell = GetCell(col, row);
    if (!m_pDoc || m_bBuilding || m_bShowing || id == CCell::s_nUnusedID || !cell) return 0;
    // An edit that ends once the grid is locked (someone else holds the
    // instrument) sends nothing.
    if (m_bInputLocked) return 0;
    const uint32_t se = id;
    IMSIOHelper& link = MSIOHelper();

    if (col == 0) {
        auto* text = dynamic_cast<CCellText*>(cell);
        if (!text) return 0;
        try {
            link.SetScanEventName(se, text->GetText());
            std::string stored;
            if (link.GetScanEventName(se, stored)) text->SetText(stored);
        } catch (const ComError&) {
        }
        Invalidate();
        return 0;
    }
    if (IsSwitchColumn(col)) {
        auto* box = dynamic_cast<CCellBool*>(cell);
        if (!box) return 0;
        const bool on = box->GetState();
        try {
            link.SetScanEventValue(se, SEScan, on ? 1.0 : 0.0);
        } catch (const ComError&) {
        }
        // The display list follows the box even when the server call failed. An evicted scan
        // event's box is cleared without m_bShowing, so its change is reported as an edit and
        // turns that scan off on the server too.
        const uint32_t evicted = m_pDoc->SetDisplayed(se, on);
        if (evicted != CVelorinDoc::kNone) ClearSwitch(evicted);
        Invalidate();
        return 0;
    }
    if (!cell->IsUsingIDs()) return 0;

    CCellDX dx;
    cell->GetData(dx);
    if (cell->HasAttribute(CCell::kSEMemberIDs)) {
        DWORD lastId = CCell::s_nUnusedID;
        ForEachMemberValue(dx, DWORD(SEMembers), [&](int j, DWORD member, double value) {
            const auto m = static_cast<MSIOSEDataMember>(member);
            try {
                // The server's own version of the value is what gets written again and shown;
                // stored starts as the typed value in case the read does not fill it.
                link.SetScanEventValue(se, m, value);
                double stored = value;
                link.GetScanEventValue(se, m, stored);
                link.SetScanEventValue(se, m, stored);
                dx.SetValue(j, stored);
            } catch (const ComError&) {
            }
            // Outside the try, so a refused mass change still counts. With several members in a
            // cell, the last one decides whether the calibration is checked.
            lastId = member;
        });
        cell->SetData(dx);
        Invalidate();
        if (lastId == DMCentreMass || lastId == DMMassSpan || lastId == SELoMass || lastId == SEHiMass)
            WarnWhenUncalibrated(se);
        return 0;
    }
    if (cell->HasAttribute(CCell::kCBMemberIDs)) {
        // The control block is the one of the row's scan event; when that
        // cannot be fetched nothing is written (not some other block).
        CMSIOScanEvent event;
        try {
            if (!link.GetScanEvent(uint32_t(row - 1), event)) return 0;
        } catch (const ComError&) {
            return 0;
        }
        // Any other scan event that uses the same control block is affected by this write too,
        // though just the edited cell is refreshed here.
        const uint32_t block = event.GetControlBlock();
        ForEachMemberValue(dx, DWORD(CBMembers), [&](int j, DWORD member, double value) {
            const auto m = static_cast<MSIOCBDataMember>(member);
            try {
                link.SetControlBlockValue(block, m, value);
                double stored = value;
                link.GetControlBlockValue(block, m, stored);
                dx.SetValue(j, stored);
            } catch (const ComError&) {
            }
            cell->SetData(dx);
        });
        Invalidate();
    }
    return 0;
}
