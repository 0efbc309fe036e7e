// The grid of instrument control parameters (definition 228 of this
// library, trimmed to the members that the value-source mask, the
// instrument identity and the user's tune view allow), the value-source list
// (definition 229) that picks Local, Global or Core per member and writes the
// choices back to the control-block model, and the dialog around it.
#pragma once
#include <memory>
#include <vector>

#include "corekit/ui/DialogPlus.h"
#include "instlink/MSIdentity.h"
#include "instlink/MSIOControlBlock.h"
#include "widgetry/ui/ListEditor.h"

class CMSCBValueList : public CListEditor {
public:
    static constexpr DWORD kDefinition = 228;
    explicit CMSCBValueList(QWidget* parent = nullptr) : CListEditor(parent) {}
    bool Initialise(DWORD sourceMask, const CMSIdentity& identity);
    using CListEditor::Initialise;
    DWORD GetSourceMask() const { return m_dwSourceMask; }

private:
    DWORD m_dwSourceMask = 0;
};

class CMSCBValSourceList : public CListEditor {
public:
    static constexpr DWORD kDefinition = 229;
    // The sources as the choices carry them, and their colours.
    static constexpr DWORD kLocal = 1, kGlobal = 2, kCore = 4;

    explicit CMSCBValSourceList(QWidget* parent = nullptr);
    ~CMSCBValSourceList() override;
    bool Initialise(DWORD sourceMask, const CMSIdentity& identity);
    using CListEditor::Initialise;
    void UpdateCBValueSourceArray() const;

protected:
    bool GetIDListForRow(int valueListRow, std::vector<DWORD>& ids) const;
    bool GetRowUsingID(int member, int& row) const;
    void SetAvailableSource(int row, DWORD allowed);

private:
    std::unique_ptr<CMSCBValueList> m_pValueList;  // never shown: the source of the rows
};

class CMSCBValSourceDlg : public CDialogPlusEx {
public:
    static constexpr UINT IDD = 3003;
    static constexpr UINT IDC_LIST = 13;
    explicit CMSCBValSourceDlg(QWidget* parent = nullptr);
    ~CMSCBValSourceDlg() override;
    bool Initialise(DWORD sourceMask, const CMSIdentity& identity);
    using CDialogPlusEx::Initialise;
    void UpdateCBValueSourceArray() const { m_pList->UpdateCBValueSourceArray(); }
    CMSCBValSourceList* GetList() const { return m_pList; }

    void CreateControls(const zx::gui::Rect& rect) override;
    void ResizeControls(const zx::gui::Rect& rect) override;

private:
    CMSCBValSourceList* m_pList;
};
