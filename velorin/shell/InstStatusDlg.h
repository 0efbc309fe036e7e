// The instrument scan status dialog: a modeless, resizable window with the
// scan status grid (CTuneInstStatusList) of the scan event the document
// follows. It keeps its window position in the program's profile (section
// "InstStatusDlg"); while it has the focus the main window's shortcuts
// work (they are tried first).
//
// The tune view makes it at its set-up (Initialise, then Create, which
// leaves it hidden: the view's toggle shows and hides it), feeds it every
// uploaded scan event through OnScanEventData and leaves it to delete
// itself when its window is destroyed (DestroyWindow).
#pragma once
#include <cstdint>

#include "corekit/ui/DialogPlus.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
class CTuneInstStatusList;
class CVelorinDoc;

class CInstStatusDlg : public CDialogPlusEx {
public:
    explicit CInstStatusDlg(QWidget* parent = nullptr);
    ~CInstStatusDlg() override;

    // The grid from the document, then the dialog's decoration (banner 507
    // on 509 with string 61466) and profile section.
    bool Initialise(CVelorinDoc* doc);
    using CDialogPlusEx::Initialise;
    // Makes the window, modeless and hidden.
    bool Create(QWidget* parent);
    using CDialogPlusEx::Create;

    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);

    CTuneInstStatusList* GetList() const { return m_pList; }

    // A key press for the dialog or a child of it: the main window's
    // shortcuts first while the dialog is modeless; true when one took it.
    bool PreTranslateMessage(QEvent* e);

protected:
    void CreateControls(const zx::gui::Rect& rect) override;
    void ResizeControls(const zx::gui::Rect& rect) override;
    bool HandleOnToolTipNeedText(UINT id, std::string& text, int& result) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // Sizes the dialog to show its title, its banner's text and every row
    // of the grid unclipped (its smallest size, too).
    void FitToContents();

    CTuneInstStatusList* m_pList;
};
