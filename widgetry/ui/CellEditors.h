// The windows through which cells are edited: the in-place text editor with
// its character filter, the choice popup with its coloured list, the slider
// popup, and the edit field that reports Enter to its parent.
//
// The editors know their cell only through the cell protocol: selections and
// slider moves go to the cell's UpdateDataFromCtrl, the end of editing to the
// owner as "WM_CELL_STOPEDIT" (the in-place editor when it loses the focus, a
// popup once its window is gone).
#pragma once
#include <QLineEdit>
#include <QListWidget>
#include <QSlider>
#include <map>
#include <string>

#include "platform/gui/window.h"
#include "widgetry/ui/Cell.h"

class CTextEdit : public QLineEdit {
public:
    explicit CTextEdit(CWnd* parent);
    ~CTextEdit() override;

    void SetParseStyle(WORD style) { m_wParseStyle = style; }
    WORD GetParseStyle() const { return m_wParseStyle; }
    void SetTextColor(COLORREF c);
    void SetBkColor(COLORREF c);

    // The character filter: whether ch may be typed after text with the
    // parse style; refused characters other than Tab, Enter, Escape and codes
    // 33 and 34 set beep.
    static bool AcceptChar(WORD style, const std::u16string& text, char16_t ch, bool* beep);

    // Moves the editor over rect, shows it, focuses it and posts the message
    // that started the edit to it (WM_CHAR of the first character, or
    // WM_KEYDOWN of End to put the caret after the text).
    void Show(const zx::gui::Rect& rect, UINT msg, UINT wParam, UINT lParam);
    // Feeds a character as typed (WM_CHAR).
    void OnChar(char16_t ch);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void applyColours();
    CWnd* m_pParent;
    WORD m_wParseStyle = 0xFFFF;
    COLORREF m_crText = 0;
    COLORREF m_crBk;
    bool m_bStopSent = false;
};

class CColoredListBox : public QListWidget {
public:
    explicit CColoredListBox(QWidget* parent);
    // The item's colour; an item without one draws black.
    void SetItemColor(int item, COLORREF c);
    COLORREF GetItemColor(int item) const;
    int AddString(const std::string& text, DWORD data);
    DWORD GetItemData(int item) const;
    std::string GetText(int item) const;
    int GetCurSel() const { return currentRow(); }

private:
    std::map<int, COLORREF> m_Colors;
};

// A popup under a cell: destroyed when it loses activation, by OK or Cancel;
// once destroyed it calls the cell's UpdateDataFromCtrl(rect, true, true).
class CCellPopup : public zx::gui::Dialog {
public:
    // cellRect: the cell in the owner's client coordinates.
    CCellPopup(CWnd* owner, CCell* cell, const zx::gui::Rect& cellRect);
    ~CCellPopup() override;
    // Moves the popup's top-left corner to p, kept inside the work area.
    void PlaceAt(QPoint p);
    void Detach() { m_pCell = nullptr; }  // the cell is going; tell it nothing more
    // The cell in screen coordinates.
    const zx::gui::Rect& GetCellRect() const { return m_rcCell; }

    void OnOK() override;
    void OnCancel() override;

protected:
    void changed();
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;
    CCell* m_pCell;
    zx::gui::Rect m_rcOwner;
    zx::gui::Rect m_rcCell;
    bool m_bDone = false;

    void finish();
};

class CMultiChoiceDlg : public CCellPopup {
public:
    static constexpr UINT IDD = 136;
    static constexpr int IDC_LIST = 1001;
    CMultiChoiceDlg(CWnd* owner, CCell* cell, const zx::gui::Rect& cellRect);
    CColoredListBox* GetList() const { return m_pList; }
    void SetListFont(const zx::gui::Font& f);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    CColoredListBox* m_pList;
};

class CSliderDlg : public CCellPopup {
public:
    static constexpr UINT IDD = 135;
    static constexpr int IDC_SLIDER = 1000;
    CSliderDlg(CWnd* owner, CCell* cell, const zx::gui::Rect& cellRect);
    QSlider* GetSlider() const { return m_pSlider; }

private:
    QSlider* m_pSlider;
};

// An edit field that tells its parent about Enter with message 6200.
class CCustomEdit : public QLineEdit {
public:
    static constexpr UINT WM_CUSTOMEDIT_ENTER = 6200;
    explicit CCustomEdit(CWnd* parent) : QLineEdit(parent), m_pParent(parent) {}

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    CWnd* m_pParent;
};

template <class T>
T* OwnedWindow<T>::data() const {
    return static_cast<T*>(p_.data());
}
