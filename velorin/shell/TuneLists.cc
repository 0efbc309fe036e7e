/*
 * Fills two grids with live instrument values and, in the first of them, sends the operator's
 * edits back to the server. Each grid takes its document in Initialise, and without one the scan
 * event handlers return at once. An incoming scan event is written into the cells by member id. In
 * the parameter grid an edit takes the opposite path: write to the current control block, read
 * back, show the result. m_bShowing and m_bInputDisabled keep displayed values and locked-out
 * edits off that path.
 */
#include "velorin/shell/TuneLists.h"

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/MSIdentity.h"
#include "instlink/SharedSettings.h"
#include "platform/com/comerror.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneShell.h"
#include "velorin/shell/VelorinDoc.h"
#include "widgetry/ui/ListManager.h"

// ---- CTuneExtraParameterList ------------------------------------------------------------

CTuneExtraParameterList::CTuneExtraParameterList(QWidget* parent) : CMSCBValueList(parent) {}
CTuneExtraParameterList::~CTuneExtraParameterList() = default;

bool CTuneExtraParameterList::Initialise(CVelorinDoc* doc, DWORD mask) {
    m_pDoc = doc;
    const CMSConfig config;
    const bool ok = CMSCBValueList::Initialise(mask, config.GetIdentity());
    // The base has just built the rows, so a lock set before this call must be put on the new
    // cells; the flag alone does not disable them.
    if (m_bInputDisabled) DisableInput(true);
    return ok;
}

void CTuneExtraParameterList::OnScanEventData(uint32_t, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    if (!m_pDoc) return;
    // With mask 1 an event of another control block is dropped; with other masks the grid follows
    // whichever block arrives last.
    if (GetSourceMask() == 1 && event.GetControlBlock() != m_pDoc->GetCurrentControlBlock()) return;
    const QuietCells quiet;
    m_bShowing = true;
    for (int m = 0; m < CBMembers; ++m) SetValueForID(DWORD(m), block.GetValue(m), CCell::s_nUnusedID);
    SetTextForID(0, block.GetName(), CCell::s_nUnusedID);
    m_bShowing = false;
    Invalidate();
}

void CTuneExtraParameterList::DisableInput(bool disable) {
    // Enabling is not a plain reversal: cells using CBDetector stay disabled unless super-user
    // mode is on, so a change of that mode takes effect here only with the next call.
    const bool superUser = GetSuperUserMode();
    for (int r = 0; r < GetRows(); ++r)
        for (int c = 0; c < GetCols(); ++c) {
            CCell* cell = GetCell(c, r);
            if (!cell) continue;
            if (disable) cell->DisableInput(true);
            else cell->DisableInput(cell->IsUsingID(CBDetector) && !superUser);
        }
    m_bInputDisabled = disable;
    Invalidate();
}

LRESULT CTuneExtraParameterList::OnCellDataChanged(WPARAM, LPARAM l) {
    // The low 16 bits hold the column and the next 16 the row: 0x00030002 is column 2, row 3.
    const int col = int(l & 0xFFFF), row = int((l >> 16) & 0xFFFF);
    CCell* cell = GetCell(col, row);
    // Only the operator's edits go to the server: a value the grid shows
    // from the instrument (perhaps of a scan event uploaded before a host
    // run loaded its method) never goes back.
    if (!m_pDoc || m_bShowing || !cell || !cell->IsUsingIDs()) return 0;
    // An edit that ends once the grid takes no input (someone else holds
    // the instrument) sends nothing.
    if (m_bInputDisabled) return 0;
    const uint32_t block = m_pDoc->GetCurrentControlBlock();
    IMSIOHelper& link = MSIOHelper();
    CCellDX dx;
    cell->GetData(dx);
    for (int j = 0; j < dx.GetDataValueCount(); ++j) {
        double value = 0;
        DWORD id = CCell::s_nUnusedID;
        if (!dx.GetValue(j, value) || !dx.GetID(j, id) || id == CCell::s_nUnusedID) continue;
        try {
            if (id == 0 && cell->Type() == CCell::CellText) {
                std::string name;
                if (!dx.GetString(name)) continue;
                link.SetControlBlockName(block, name);
                if (link.GetControlBlockName(block, name)) dx.SetString(name);
            } else if (id < DWORD(CBMembers)) {
                const auto member = static_cast<MSIOCBDataMember>(id);
                link.SetControlBlockValue(block, member, value);
                double stored = value;
                link.GetControlBlockValue(block, member, stored);
                dx.SetValue(j, stored);
            }
        } catch (const zx::com::ComError&) {
            // The cell keeps what the operator typed.
        }
    }
    // dx is a working record, so what was read back reaches the cell only here, also after a
    // failed call. Each value has its own try, so one failure does not stop the rest.
    cell->SetData(dx);
    Invalidate();
    return 0;
}

// ---- CTuneInstStatusList -----------------------------------------------------------------

CTuneInstStatusList::CTuneInstStatusList(QWidget* parent) : CListEditor(parent) {}
CTuneInstStatusList::~CTuneInstStatusList() = default;

bool CTuneInstStatusList::Initialise(CVelorinDoc* doc) {
    RegisterVelorinResources();
    m_pDoc = doc;
    CListManager().CreateList(*this, kVelorinResources, kDefinition, true);
    const QuietCells quiet;
    for (int m = 0; m < SEMembers; ++m)
        SetLimitsForID(DWORD(m), CMSIOScanEvent::GetMin(m), CMSIOScanEvent::GetMax(m),
                       int(CMSIOScanEvent::GetDPs(m)), CCell::s_nUnusedID);
    return true;
}

void CTuneInstStatusList::OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock&) {
    if (!m_pDoc || index != m_pDoc->GetCurrentScanEvent()) return;
    const QuietCells quiet;
    for (int m = 0; m < SEMembers; ++m) SetValueForID(DWORD(m), event.GetValue(m), CCell::s_nUnusedID);
    // The values are stored even while the grid is hidden; only the repaint is saved.
    if (isVisible()) Invalidate();
}
