/*
 * Gives the grid a current cell and routes keyboard, mouse and focus input to it. Key events and
 * window messages end in OnKeyDown for moves and commands, or in OnChar for text; the mouse
 * handlers share MouseButtonMessageHandler. Moves go through SetRow and SetCol, which end the
 * edit, refuse title cells and then report OnCellChange. Scrolling on the way to a row calls the
 * base OnVScroll directly and so skips the override that ends edits. DoPainting draws the current
 * cell over the finished grid.
 */
#include "widgetry/ui/ListEditor.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>

#include "platform/gui/app.h"
#include "platform/gui/menu.h"
#include "widgetry/ui/Keys.h"

using namespace zx::gui;
using namespace zx::widgetry;

CListEditor::CListEditor(QWidget* parent) : CListDisplay(parent) {}
CListEditor::~CListEditor() = default;

// Focus in a descendant, such as an in-place editor, counts too, so the current cell stays
// highlighted meanwhile.
bool CListEditor::isFocused() const { return hasFocus() || (QApplication::focusWidget() && isAncestorOf(QApplication::focusWidget())); }

// Takes in the whole row when there is no cell, the cell is a title or the row lies above the
// view. Handlers that move the cell call this before and after, so that both places are repainted.
void CListEditor::invalidateCurrent() {
    CCell* cell = GetCell(m_nCurCol, m_nCurRow);
    Rect r;
    if (!cell || cell->HasAttribute(CCell::Title) || m_nCurRow < m_nFirstRow)
        GetRowRect(m_nCurRow, r);
    else
        GetItemRect(m_nCurCol, m_nCurRow, r);
    r.deflate(-2);
    InvalidateRect(r);
}

// A current title cell, as in a grid with only its title row, gives way to the first row whose
// cell in this column is not a title. OnCellChange is not called for that. Drawing waits until the
// current row is settled.
int CListEditor::AddRow(bool copyPrevious, bool redraw) {
    StopEdit();
    const int rows = CListDisplay::AddRow(copyPrevious, false);
    CCell* cur = GetCell(m_nCurCol, m_nCurRow);
    if (cur && cur->HasAttribute(CCell::Title))
        for (int r = 0; r < rows; ++r) {
            CCell* c = GetCell(m_nCurCol, r);
            if (c && !c->HasAttribute(CCell::Title)) {
                m_nCurRow = r;
                break;
            }
        }
    if (redraw) Invalidate();
    return rows;
}

// The edit ends first, while its cell still exists. A current row past the new end is pulled back:
// with 5 rows and row 4 current, a delete leaves 4 rows and row 3 current. An emptied grid gives
// row 0.
int CListEditor::DeleteRow(int row, bool redraw) {
    StopEdit();
    const int rows = CListDisplay::DeleteRow(row, false);
    if (m_nCurRow >= rows) {
        m_nCurRow = std::max(rows - 1, 0);
        OnCellChange(m_nCurCol, m_nCurRow);
    }
    if (redraw) Invalidate();
    return rows;
}

// Returns false and keeps the current row when the target has no cell or a title in the current
// column; the scroll helpers then try the next row. Asking for the current row succeeds without
// ending the edit.
bool CListEditor::SetRow(int row) {
    if (row == m_nCurRow) {
        OnNoRowChange();
        return true;
    }
    StopEdit();
    row = std::min(row, m_nRows - 1);
    row = std::max(row, 0);
    CCell* cell = GetCell(m_nCurCol, row);
    if (!cell || cell->HasAttribute(CCell::Title)) return false;
    m_nCurRow = row;
    OnCellChange(m_nCurCol, row);
    return true;
}

// Unlike SetRow, a missing cell gives true here and only a title gives false; neither changes the
// current column.
bool CListEditor::SetCol(int column) {
    if (column == m_nCurCol) {
        OnNoColChange();
        return true;
    }
    StopEdit();
    column = std::max(column, 0);
    column = std::min(column, m_nCols - 1);
    CCell* cell = GetCell(column, m_nCurRow);
    if (!cell) return true;
    if (cell->HasAttribute(CCell::Title)) return false;
    m_nCurCol = column;
    OnCellChange(column, m_nCurRow);
    return true;
}

// Returns the cell's answer, or false without a window or cell. The rectangle comes from the
// present row and scroll position, so call this before changing either.
bool CListEditor::StopEdit() {
    if (!HasWindow()) return false;
    Rect r;
    GetItemRect(m_nCurCol, m_nCurRow, r);
    if (CCell* cell = GetCell(m_nCurCol, m_nCurRow)) return cell->StopEdit(r, true);
    InvalidateRect(r);
    return false;
}

int CListEditor::ShowCurrentRow() {
    // The test below needs a page: with 0 no row would count as visible. First row 5 and page 10
    // show rows 5 to 14.
    if (m_nPage == 0) m_nPage = pageRows();
    if (m_nCurRow >= m_nFirstRow && m_nCurRow < m_nFirstRow + m_nPage) return m_nCurRow;
    CListDisplay::OnVScroll(SB_THUMBPOSITION, m_nCurRow);
    return m_nCurRow;
}

// Tries the given row, then those below it, until SetRow accepts one, scrolling a line whenever
// the candidate lies past the page. If only titles remain, the current row stays but the view may
// have moved.
void CListEditor::ScrollToNextNonTitleRow(int row) {
    StopEdit();
    for (int r = row; r < m_nRows; ++r) {
        if (r >= m_nFirstRow + m_nPage) CListDisplay::OnVScroll(SB_LINEDOWN, 0);
        if (SetRow(r)) break;
    }
}

// Stops at row 1, so the fixed title row 0 is never tried.
void CListEditor::ScrollToPrevNonTitleRow(int row) {
    StopEdit();
    for (int r = row; r >= 1; --r) {
        if (r < m_nFirstRow) CListDisplay::OnVScroll(SB_LINEUP, 0);
        if (SetRow(r)) break;
    }
}

void CListEditor::OnKeyDown(UINT key, UINT repeat, UINT flags) {
    if (m_nRows == 0 || m_nCols == 0) return;
    if (m_nPage == 0) m_nPage = pageRows();
    // Paging compares the current row with the visible ones, so it is brought into view before the
    // key acts.
    ShowCurrentRow();
    invalidateCurrent();
    const int last = m_nRows - 1, page = m_nPage;
    switch (key) {
    case VK_TAB:
        if (flags & kCtrl) {
            QWidget* p = parentWidget();
            if (p) {
                auto sibs = p->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
                std::vector<QWidget*> vis;
                for (QWidget* w : sibs)
                    if (w->isVisible()) vis.push_back(w);
                auto it = std::find(vis.begin(), vis.end(), this);
                if (it != vis.end() && vis.size() > 1) {
                    size_t i = size_t(it - vis.begin());
                    // The size is added before subtracting 1 because the index is unsigned: going
                    // back from 0 among 3 widgets, (0 + 3 - 1) % 3 gives 2.
                    i = (flags & kShift) ? (i + vis.size() - 1) % vis.size() : (i + 1) % vis.size();
                    vis[i]->setFocus(Qt::TabFocusReason);
                }
            }
        } else if (flags & kShift) {
            StopEdit();
            if (m_nCurCol > 0) SetCol(m_nCurCol - 1);
        } else {
            StopEdit();
            if (m_nCurCol < m_nCols - 1) SetCol(m_nCurCol + 1);
        }
        break;
    case VK_RETURN:
        if (!StopEdit())
            if (CCell* cell = GetCell(m_nCurCol, m_nCurRow)) cell->ResetData();
        break;
    case VK_LEFT:
        StopEdit();
        if (m_nCurCol > 0) SetCol(m_nCurCol - 1);
        break;
    case VK_RIGHT:
        StopEdit();
        if (m_nCurCol < m_nCols - 1) SetCol(m_nCurCol + 1);
        break;
    case VK_UP:
        if (m_nCurRow == 0) StopEdit();
        else ScrollToPrevNonTitleRow(m_nCurRow - 1);
        break;
    case VK_DOWN:
        if (m_nCurRow == last) StopEdit();
        else ScrollToNextNonTitleRow(m_nCurRow + 1);
        break;
    case VK_PRIOR:
        if (m_nCurRow == 0) {
            StopEdit();
        } else if (m_nCurRow == m_nFirstRow) {
            // From the top of the page, row 25 with a page of 10 aims at 15. The search runs
            // downwards, at worst back to the current row, which SetRow accepts.
            const int target = std::max(m_nCurRow - page, 0);
            if (target < m_nFirstRow) CListDisplay::OnVScroll(SB_PAGEUP, 0);
            ScrollToNextNonTitleRow(target);
        } else {
            ScrollToNextNonTitleRow(m_nFirstRow);
        }
        break;
    case VK_NEXT: {
        if (m_nCurRow == last) {
            StopEdit();
            break;
        }
        // First to the bottom row of the page, then a page further: first row 1 and page 10 give
        // 10, then 20.
        const int bottom = m_nFirstRow + page - 1;
        if (m_nCurRow < bottom) {
            ScrollToNextNonTitleRow(bottom);
        } else {
            const int target = std::min(m_nCurRow + page, last);
            if (target >= bottom) CListDisplay::OnVScroll(SB_PAGEDOWN, 0);
            // A target cut to the last row has nothing below it, so the search runs upwards: row
            // 10, page 10 and last row 14 try 14, 13 and so on.
            if (m_nCurRow + page > last)
                ScrollToPrevNonTitleRow(target);
            else
                ScrollToNextNonTitleRow(target);
        }
        break;
    }
    case VK_HOME:
        if (m_nCurRow == 0) {
            StopEdit();
        } else {
            CListDisplay::OnVScroll(SB_TOP, 0);
            ScrollToNextNonTitleRow(0);
        }
        break;
    case VK_END:
        if (m_nCurRow == last) {
            StopEdit();
        } else {
            CListDisplay::OnVScroll(SB_BOTTOM, 0);
            ScrollToPrevNonTitleRow(last);
        }
        break;
    case VK_F2:
        if (CCell* cell = GetCell(m_nCurCol, m_nCurRow)) {
            Rect r;
            GetItemRect(m_nCurCol, m_nCurRow, r);
            cell->HandleKeyDown(r, key, repeat, flags, &m_fontData);
        }
        break;
    default: break;
    }
    invalidateCurrent();
}

void CListEditor::OnChar(UINT ch, UINT repeat, UINT flags) {
    CCell* cell = GetCell(m_nCurCol, m_nCurRow);
    if (!cell) return;  // an empty grid has no cell to type into
    Rect r;
    GetItemRect(m_nCurCol, m_nCurRow, r);
    cell->HandleChar(r, ch, repeat, flags, &m_fontData);
}

void CListEditor::keyPressEvent(QKeyEvent* e) {
    UINT flags = 0;
    if (e->modifiers() & Qt::ShiftModifier) flags |= kShift;
    if (e->modifiers() & Qt::ControlModifier) flags |= kCtrl;
    const UINT vk = VirtualKeyFromQt(e->key());
    if (vk == VK_TAB && e->key() == Qt::Key_Backtab) flags |= kShift;
    if (vk != 0 && vk != VK_BACK) {
        OnKeyDown(vk, 1, flags);
        e->accept();
        return;
    }
    const QString t = e->text();
    // Backspace goes in as character 8, not as a key; other text goes in one UTF-16 unit per call.
    if (vk == VK_BACK) {
        OnChar(0x08, 1, 0);
    } else if (!t.isEmpty() && !(flags & kCtrl)) {
        for (QChar c : t) OnChar(c.unicode(), 1, 0);
    }
    e->accept();
}

bool CListEditor::event(QEvent* e) {
    // Tab belongs to the grid, not to the focus chain.
    if (e->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(e);
        if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) {
            keyPressEvent(ke);
            return true;
        }
    }
    return CListDisplay::event(e);
}

LRESULT CListEditor::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_KEYDOWN) {
        // Shift travels in bit 16 of lParam and the repeat count in the low 16 bits; Ctrl is read
        // from the keyboard instead.
        UINT flags = UINT(l >> 16) & 0x1 ? kShift : 0;
        if (IsKeyDown(VK_CONTROL)) flags |= kCtrl;
        OnKeyDown(UINT(w), UINT(l & 0xFFFF), flags);
        return 0;
    }
    if (msg == WM_CHAR) {
        OnChar(UINT(w), UINT(l & 0xFFFF), UINT(l >> 16));
        return 0;
    }
    if (msg == CCell::s_wmCELL_STOPEDIT) {
        StopEdit();
        return 0;
    }
    if (msg == CCell::s_wmCELL_DATACHANGED) return OnCellDataChanged(w, l);
    return CWnd::WindowProc(msg, w, l);
}

bool CListEditor::MouseButtonMessageHandler(UINT message, Point point) {
    if (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_LBUTTONDBLCLK) {
        setFocus(Qt::MouseFocusReason);
        // Data row counted from the first visible one, -1 for the title row. At height 15, y = 40
        // gives 40 / 15 - 1 = 1; with first row 5 that is row 6.
        const int v = m_nRowHeight > 0 ? point.y / m_nRowHeight - 1 : -1;
        if (v >= 0 && m_nFirstRow + v < m_nRows) {
            if (m_nPage == 0) m_nPage = pageRows();
            invalidateCurrent();
            SetRow(m_nFirstRow + v);
            // A click on a title row is refused by SetRow; the click then stays in the current row.
            int col = m_nCols - 1;
            for (int c = 0; c < m_nCols; ++c) {
                const CCell* cell = GetCell(c, m_nCurRow);
                if (cell && point.x >= cell->GetLeft() && point.x < cell->GetLeft() + cell->GetPixelWidth()) {
                    col = c;
                    break;
                }
            }
            SetCol(col);
            Point offset;
            if (const CCell* cell = GetCell(m_nCurCol, m_nCurRow))
                offset = Point{point.x - cell->GetLeft(), point.y - (v + 1) * m_nRowHeight};
            // The row just past the page of whole rows is scrolled up. The offset above belongs to
            // the row's old place, while the rectangle below is taken after the scroll.
            if (m_nCurRow >= m_nFirstRow + m_nPage) CListDisplay::OnVScroll(SB_LINEDOWN, 0);
            invalidateCurrent();
            if (message == WM_LBUTTONDOWN) {
                if (CCell* cell = GetCell(m_nCurCol, m_nCurRow)) {
                    Rect r;
                    GetItemRect(m_nCurCol, m_nCurRow, r);
                    cell->StartEdit();
                    cell->HandleLButtonDown(r, offset, &m_fontData);
                }
                return true;
            }
        }
    }
    if (message == WM_RBUTTONUP || message == WM_LBUTTONDBLCLK) {
        // The context menu: the first popup of the menu resource of the
        // grid's control id, in the current resource module. The parent
        // window grays and ticks its items (WM_INITMENUPOPUP) and gets the
        // chosen command.
        Menu bar;
        auto* parent = dynamic_cast<MessageTarget*>(parentWidget());
        if (!bar.LoadMenu(resourceModule(), UINT(controlId(this))) || !bar.GetSubMenu(0) || !parent) return false;
        Menu& popup = *bar.GetSubMenu(0);
        if (message == WM_RBUTTONUP) {
            popup.SetDefaultItem(0, true);
            parentWidget()->activateWindow();
            const QPoint at = QCursor::pos();
            popup.TrackPopupMenu(TPM_LEFTBUTTON, at.x(), at.y(), parent);
        } else {
            sendMessage(parent, WM_COMMAND, popup.GetMenuItemID(0), 0);
        }
        return true;
    }
    return true;
}

void CListEditor::OnLButtonDown(UINT, Point p) { MouseButtonMessageHandler(WM_LBUTTONDOWN, p); }
void CListEditor::OnLButtonDblClk(UINT, Point p) { MouseButtonMessageHandler(WM_LBUTTONDBLCLK, p); }
void CListEditor::OnRButtonDown(UINT, Point p) { MouseButtonMessageHandler(WM_RBUTTONDOWN, p); }
void CListEditor::OnRButtonUp(UINT, Point p) { MouseButtonMessageHandler(WM_RBUTTONUP, p); }

// The edit ends under the old layout, from which StopEdit takes the cell's rectangle.
void CListEditor::OnSize(UINT type, int cx, int cy) {
    StopEdit();
    CListDisplay::OnSize(type, cx, cy);
}

void CListEditor::OnVScroll(UINT code, int pos) {
    StopEdit();
    CListDisplay::OnVScroll(code, pos);
}

void CListEditor::focusInEvent(QFocusEvent* e) {
    CListDisplay::focusInEvent(e);
    if (GetCell(m_nCurCol, m_nCurRow))
        if (auto* t = dynamic_cast<MessageTarget*>(parentWidget()))
            sendMessage(t, WM_LISTEDITOR_FOCUS, WPARAM(m_nCurCol), LPARAM(m_nCurRow));
    if (GetCell(m_nCurCol, m_nCurRow))
        invalidateCurrent();
    else
        Invalidate();
}

void CListEditor::focusOutEvent(QFocusEvent* e) {
    CListDisplay::focusOutEvent(e);
    if (GetCell(m_nCurCol, m_nCurRow))
        invalidateCurrent();
    else
        Invalidate();
}

// An edited cell is drawn highlighted even without focus. Title rows and the empty grid get a
// dotted frame instead, on screen and with focus only. A current row above the view is left out.
void CListEditor::DoPainting(DC* dc, const Rect& rect) {
    CListDisplay::DoPainting(dc, rect);
    const int saved = dc->saveDC();
    const bool focused = isFocused();
    const bool print = dc->isPrinting();
    CCell* cell = GetCell(m_nCurCol, m_nCurRow);
    if (cell) {
        if (cell->HasAttribute(CCell::Title)) {
            if (!print && focused) {
                Rect r;
                GetRowRect(m_nCurRow, r);
                dc->selectPen(Pen{PenStyle::Dot, 1, 0});
                dc->selectBrush(Brush::null());
                dc->rectangle(r);
            }
        } else if (m_nCurRow >= m_nFirstRow) {
            dc->setBkMode(BkMode::Transparent);
            dc->selectFont(m_fontData);
            if (focused || cell->IsEditing()) {
                if (print) {
                    dc->selectPen(Pen{PenStyle::Solid, 0, 0});
                    dc->setTextColor(0);
                } else {
                    dc->selectPen(m_pen3DLight);
                    dc->setTextColor(0x800000);
                }
                Rect r;
                GetItemRect(m_nCurCol, m_nCurRow, r, rect);
                cell->Draw(dc, r, m_nCurCol < m_nCols - 1, !print);
            }
        }
    } else if (!print && focused) {
        dc->selectPen(Pen{PenStyle::Dot, 1, 0});
        dc->selectBrush(Brush::null());
        dc->rectangle(rect);
    }
    dc->restoreDC(saved);
}
