// The two live grids of the tune program: the tune parameter grid of the
// tune view (CTuneExtraParameterList: the members of the control block
// being tuned, set points and read-backs, which the operator edits) and the
// scan status grid of the instrument scan status dialog
// (CTuneInstStatusList: the scan index values of the scan event the
// document follows).
//
// Feeding: the view's fan-out calls OnScanEventData for every uploaded
// scan event (and for every refresh through the document).
//
// Cells carry their members as value ids: attribute 0x40 marks control-
// block members (1 to 128), 0x80 scan-event members (1 to 26); id 0 is the
// name of the control block or scan event.
//
// Server errors (zx::com::ComError from the link) never leave these
// classes: an edit whose call fails keeps the value the operator typed.
#pragma once
#include <cstdint>

#include "widgetry/ui/MSCBValueList.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
class CVelorinDoc;

class CTuneExtraParameterList : public CMSCBValueList {
public:
    explicit CTuneExtraParameterList(QWidget* parent = nullptr);
    ~CTuneExtraParameterList() override;

    // Builds the rows of the control-parameter table for the configured
    // instrument whose value sources match the mask (the tune view passes
    // 6); input stays disabled when it was. Answers the base's result.
    bool Initialise(CVelorinDoc* doc, DWORD mask);
    using CMSCBValueList::Initialise;

    // Shows every member and the name of the control block (with mask 1
    // only when it is the document's current control block).
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);

    // Disables every cell, or enables them again except the detector
    // voltage (CBDetector) while super-user mode is off.
    void DisableInput(bool disable);
    bool IsInputDisabled() const { return m_bInputDisabled; }

protected:
    // An edited cell: each of its values is sent to the document's current
    // control block and read back, so the cell shows what the server holds;
    // a name is stored and read back the same way.
    LRESULT OnCellDataChanged(WPARAM w, LPARAM l) override;

private:
    CVelorinDoc* m_pDoc = nullptr;
    bool m_bInputDisabled = false;
    // The grid shows the instrument's values: a switch that changes with
    // them reports a change like a click, which is no edit of the operator's.
    bool m_bShowing = false;
};

class CTuneInstStatusList : public CListEditor {
public:
    static constexpr DWORD kDefinition = 133;

    explicit CTuneInstStatusList(QWidget* parent = nullptr);
    ~CTuneInstStatusList() override;

    // Builds the grid from the program's definition 133 with the limits of
    // the scan-event descriptor table. Always true.
    bool Initialise(CVelorinDoc* doc);
    using CListEditor::Initialise;

    // Shows the scan event's members when it is the document's current one.
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);

private:
    CVelorinDoc* m_pDoc = nullptr;
};
