// The tune peak list: one row per scan event of the instrument's current
// method (name, centre mass, span, time range, peak format, scan time,
// polarity and cone, or multiplier on the GC/MS model, with its read-back,
// zoom and an on/off switch). The operator edits a scan event in its row;
// the row of the document's current scan event is highlighted and follows
// the operator's clicks.
//
// Rows: row 0 is the title row; data row r has row id r - 1 and shows scan
// event r - 1. Definitions 134 (LC/MS) and 180 (GC/MS) of the program.
//
// Feeding: the view's fan-out calls OnScanEventData for every uploaded
// scan event; the grid is rebuilt, filled from the server, when the
// method's number of scan events (MCBLastScanEvent + 1, taken within 1 to
// 511) differs from its number of data rows.
//
// Server errors (zx::com::ComError from the link) never leave this class: a
// cell whose call fails keeps what the operator typed, a row whose scan
// event cannot be fetched keeps its values and an edit of a control-block
// value whose scan event cannot be fetched writes nothing.
#pragma once
#include <cstdint>

#include "widgetry/ui/ListEditor.h"
#include "widgetry/ui/ListManager.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
class CVelorinDoc;

class CTunePeakList : public CListEditor {
public:
    static constexpr DWORD kDefinitionLC = 134, kDefinitionGC = 180;
    static constexpr COLORREF kHighlight = zx::gui::rgb(225, 255, 225);

    explicit CTunePeakList(QWidget* parent = nullptr);
    ~CTunePeakList() override;

    // Builds the grid with one row per scan event of the method (as control
    // block 0 reports it) and, unless control block 0 is in acquisition
    // mode (2), switches scan event 0 on and every other off on the server;
    // then selects the document's current scan event (scan event 0 when it
    // has no row). Always true.
    bool Initialise(CVelorinDoc* doc);
    using CListEditor::Initialise;

    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);
    // Shows a scan event in its row: its values, its switch (and the
    // document's display list with it) and its name from the server.
    void UpdateRow(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);
    // Disables or enables every cell of every data row.
    void DisableInput(bool disable);
    // The same as a lock that rows built again later keep (the view's, while
    // the display is locked or a job holds the instrument).
    void LockInput(bool lock);
    // Makes a scan event current (through the document) and highlights its row.
    void SelectRow(uint32_t scanEvent);

    // The number of data rows.
    int GetDataRows() const { return GetRows() > 0 ? GetRows() - 1 : 0; }

protected:
    void OnCellChange(int column, int row) override;
    LRESULT OnCellDataChanged(WPARAM w, LPARAM l) override;

private:
    DWORD Definition() const;
    // Builds the grid with rows data rows and their limits and row ids.
    void Build(int rows);
    void SetRowValues(int row, const CMSIOScanEvent& event, const CMSIOControlBlock& block);
    void SetLimits();
    // Clears the switch of a scan event that left a full display list.
    void ClearSwitch(uint32_t scanEvent);
    bool IsSwitchColumn(int column) const;
    void WarnWhenUncalibrated(uint32_t scanEvent);

    CVelorinDoc* m_pDoc = nullptr;
    CListManager m_Manager;
    bool m_bBuilding = false;  // cells being made report no edits
    bool m_bShowing = false;   // nor cells that show the instrument's values
    bool m_bInputLocked = false;
};
