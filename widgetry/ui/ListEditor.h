// The editable grid: the grid display with a current cell that the user
// moves with the keyboard and the mouse and edits in place through the
// cells. Any edit in progress ends before the current cell moves, the grid
// scrolls or resizes, or rows come and go.
//
// Keys arrive as the grid's own key presses or as WM_KEYDOWN / WM_CHAR
// messages (the in-place editor hands Tab, Enter, Escape, Page Up/Down,
// Up, Down and F2 to the grid that way). In the flags of OnKeyDown bit 0
// means Shift and bit 1 Ctrl.
//
// The grid tells its parent window that it gained the focus with message
// 6001 (wParam current column, lParam current row). Its context menu is the
// first popup of the menu resource whose id is the grid's control id, in
// the current resource module (platform/gui/app.h): a right-button release
// tracks it for the parent window (which grays and ticks its items), its
// first item the default; a double click sends the parent that item's
// command without showing it.
#pragma once
#include "widgetry/ui/ListDisplay.h"

class CListEditor : public CListDisplay {
public:
    static constexpr UINT WM_LISTEDITOR_FOCUS = 6001;
    static constexpr UINT kShift = 0x1, kCtrl = 0x2;

    explicit CListEditor(QWidget* parent = nullptr);
    ~CListEditor() override;

    int GetCurrentCol() const { return m_nCurCol; }
    int GetCurrentRow() const { return m_nCurRow; }

    int AddRow(bool copyPrevious, bool redraw) override;
    int DeleteRow(int row, bool redraw) override;
    virtual int ShowCurrentRow();

    // Input, as the window's handlers and messages deliver it.
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    virtual void OnChar(UINT ch, UINT repeat, UINT flags);
    void OnLButtonDown(UINT flags, zx::gui::Point p) override;
    void OnLButtonDblClk(UINT flags, zx::gui::Point p) override;
    void OnRButtonDown(UINT flags, zx::gui::Point p) override;
    void OnRButtonUp(UINT flags, zx::gui::Point p) override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnVScroll(UINT code, int pos) override;

    virtual bool SetRow(int row);
    virtual bool SetCol(int column);
    virtual bool StopEdit();

protected:
    virtual void OnCellChange(int column, int row) { (void)column, (void)row; }
    virtual void OnNoRowChange() {}
    virtual void OnNoColChange() {}
    virtual bool MouseButtonMessageHandler(UINT message, zx::gui::Point point);
    void ScrollToNextNonTitleRow(int row);
    void ScrollToPrevNonTitleRow(int row);
    void DoPainting(zx::gui::DC* dc, const zx::gui::Rect& rect) override;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
    virtual LRESULT OnCellDataChanged(WPARAM w, LPARAM l) { (void)w, (void)l; return 0; }

    void keyPressEvent(QKeyEvent* e) override;
    bool event(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

    void invalidateCurrent();
    bool isFocused() const;

    int m_nCurCol = 0;
    int m_nCurRow = 0;
};
