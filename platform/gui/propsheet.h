// Property sheets in wizard form: pages shown one at a time by index, a
// header with each page's title and subtitle (a page may hide it), a
// watermark and a header picture, and the Back / Next / Finish / Cancel row.
//
// Rules:
//  - Pages are the caller's objects (usually members of the sheet's
//    subclass); the sheet never deletes them. A page's window is made the
//    first time it becomes active: OnInitDialog, then OnSetActive.
//  - Moving: SetActivePage(index) asks the active page's OnKillActive
//    (refused: no move), hides it, shows the new one and calls its
//    OnSetActive. Next and Back call the active page's OnWizardNext /
//    OnWizardBack: kStay stays, 0 moves to the following / preceding page,
//    any other value to the page of that dialog id. Finish calls
//    OnWizardFinish: true ends the sheet (OnSheetEnded(IDOK)). Cancel (the
//    button or Escape) asks OnQueryCancel, then calls OnReset of every page
//    whose window exists, the active one first (a page's OnReset calls its
//    OnCancel), then OnSheetEnded(IDCANCEL).
//  - The row: Back enabled with PSWIZB_BACK; Next shown unless a Finish
//    flag is given and enabled with PSWIZB_NEXT; Finish shown with
//    PSWIZB_FINISH (enabled) or PSWIZB_DISABLEDFINISH (disabled); Cancel
//    always. The buttons carry the control ids ID_WIZBACK, ID_WIZNEXT,
//    ID_WIZFINISH and IDCANCEL.
//  - Waiting: while a handler of the row runs, and while a WaitScope of the
//    sheet lives (a page waits for its worker, or shows a dialog, while
//    messages keep flowing), presses of the row do nothing and IsWaiting
//    answers true, so no handler runs again under one that has not
//    returned, and the sheet's owner knows not to destroy it.
//  - Pictures: the watermark shows beside pages that hide the header, the
//    header picture at the header's right; a sheet shows only those it was
//    given. ScreenBitsPerPixel tells the screen's colour depth (Qt's
//    primary screen; a test may report another).
#pragma once
#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "platform/gui/window.h"

class QLabel;
class QPushButton;

namespace zx::gui {

constexpr DWORD PSWIZB_BACK = 0x1, PSWIZB_NEXT = 0x2, PSWIZB_FINISH = 0x4, PSWIZB_DISABLEDFINISH = 0x8;
constexpr DWORD PSH_WIZARD = 0x20, PSH_WIZARD97 = 0x2000;
constexpr int ID_WIZBACK = 0x3023, ID_WIZNEXT = 0x3024, ID_WIZFINISH = 0x3025;
// What OnWizardNext / OnWizardBack answer to keep the page.
constexpr LRESULT kStay = -1;

// Colour depth of the screen in bits per pixel.
int ScreenBitsPerPixel();
// A test reports another depth (0: Qt's screen again).
void SetScreenBitsPerPixelForTesting(int bits);

class PropertySheet;

class PropertyPage : public Dialog {
public:
    explicit PropertyPage(int dialogId = 0, QWidget* parent = nullptr);
    ~PropertyPage() override;

    int GetDialogId() const { return m_nDialogId; }
    PropertySheet* GetSheet() const { return m_pSheet; }
    // Header texts and whether the header is hidden on this page.
    void SetHeaderTitle(std::string title) { m_strTitle = std::move(title); }
    void SetHeaderSubTitle(std::string subtitle) { m_strSubTitle = std::move(subtitle); }
    const std::string& GetHeaderTitle() const { return m_strTitle; }
    const std::string& GetHeaderSubTitle() const { return m_strSubTitle; }
    void SetHideHeader(bool hide) { m_bHideHeader = hide; }
    bool HidesHeader() const { return m_bHideHeader; }
    bool HasWindow() const { return m_bHasWindow; }

    virtual bool OnSetActive() { return true; }
    // Default: reads the controls into the members; false keeps the page.
    virtual bool OnKillActive() { return UpdateData(true); }
    virtual LRESULT OnWizardNext() { return 0; }
    virtual LRESULT OnWizardBack() { return 0; }
    virtual bool OnWizardFinish() { return true; }
    virtual bool OnQueryCancel() { return true; }
    // The sheet's cancel notification; default: OnCancel.
    virtual void OnReset() { OnCancel(); }
    // A page ends nothing itself: OK and Cancel do nothing by default.
    void OnOK() override {}
    void OnCancel() override {}

protected:
    // Escape inside a page is the sheet's Cancel.
    void reject() override;
    void accept() override {}

private:
    friend class PropertySheet;
    int m_nDialogId;
    PropertySheet* m_pSheet = nullptr;
    std::string m_strTitle, m_strSubTitle;
    bool m_bHideHeader = false;
    bool m_bHasWindow = false;
};

class PropertySheet : public WindowImpl<QWidget> {
public:
    explicit PropertySheet(std::string caption, int startPage = 0);
    ~PropertySheet() override;

    void AddPage(PropertyPage* page);
    int GetPageCount() const { return int(m_Pages.size()); }
    PropertyPage* GetPage(int index) const;
    int GetPageIndex(const PropertyPage* page) const;
    // Sheet header flags (PSH_WIZARD | PSH_WIZARD97 for a wizard).
    void SetFlags(DWORD flags) { m_dwFlags = flags; }
    DWORD GetFlags() const { return m_dwFlags; }
    // The pictures (a null bitmap: none).
    void SetWatermark(const Bitmap& bitmap) { m_Watermark = bitmap; }
    void SetHeaderBitmap(const Bitmap& bitmap) { m_HeaderBitmap = bitmap; }
    bool HasWatermark() const { return !m_Watermark.isNull(); }
    bool HasHeaderBitmap() const { return !m_HeaderBitmap.isNull(); }

    // Makes the sheet's window as a child of parent (shown), lays it out,
    // runs OnInitDialog and activates the start page.
    virtual bool Create(QWidget* parent);
    virtual bool OnInitDialog() { return true; }
    // Destroys the window: OnDestroy, then PostNcDestroy (where a sheet
    // that lives on the heap may delete itself).
    void DestroyWindow();
    virtual void OnDestroy() {}
    virtual void PostNcDestroy() {}
    // Called when Finish or Cancel ended the sheet; default: nothing.
    virtual void OnSheetEnded(int result) { (void)result; }

    bool SetActivePage(int index);
    int GetActiveIndex() const { return m_nActive; }
    PropertyPage* GetActivePage() const { return GetPage(m_nActive); }
    void SetWizardButtons(DWORD flags);
    DWORD GetWizardButtons() const { return m_dwButtons; }

    // What a click on the row's buttons does.
    void PressBack();
    void PressNext();
    void PressFinish();
    void PressCancel();

    class WaitScope {
    public:
        explicit WaitScope(PropertySheet* sheet);
        ~WaitScope();
        WaitScope(const WaitScope&) = delete;
        WaitScope& operator=(const WaitScope&) = delete;

    private:
        QPointer<PropertySheet> m_pSheet;
    };
    bool IsWaiting() const { return m_nWaiting > 0; }

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void layOut();
    void updateHeader();
    void updateButtons();
    int targetOf(LRESULT answer, int step) const;

    std::string m_strCaption;
    int m_nStartPage;
    int m_nActive = -1;
    DWORD m_dwFlags = PSH_WIZARD | PSH_WIZARD97;
    DWORD m_dwButtons = PSWIZB_NEXT;
    int m_nWaiting = 0;
    bool m_bCreated = false;
    bool m_bDestroyed = false;
    std::vector<PropertyPage*> m_Pages;
    Bitmap m_Watermark, m_HeaderBitmap;
    QWidget* m_pHeader = nullptr;
    QLabel* m_pTitle = nullptr;
    QLabel* m_pSubTitle = nullptr;
    QLabel* m_pHeaderPicture = nullptr;
    QLabel* m_pWatermark = nullptr;
    QWidget* m_pPageArea = nullptr;
    QPushButton* m_pBack = nullptr;
    QPushButton* m_pNext = nullptr;
    QPushButton* m_pFinish = nullptr;
    QPushButton* m_pCancel = nullptr;
};

}  // namespace zx::gui
