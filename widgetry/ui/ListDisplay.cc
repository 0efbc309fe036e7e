/*
 * Shows cells in a grid under a title row that stays in place while the data rows scroll. The list
 * owns its cells, kept row by row in m_Cells, so a cell's index is row * m_nCols + column;
 * m_RowIDs and m_RowColors run in step with the rows. Row 0 holds the titles, whose cells say
 * which columns have a fixed width. Painting also does the layout: it makes the fonts and the row
 * height, gives the cells their left edges and pixel widths, draws, then updates the page size and
 * the scroll bar. Hit tests and tool tips read that layout, so they answer for the last painting.
 */
#include "widgetry/ui/ListDisplay.h"

#include <QHelpEvent>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>

#include "corekit/ui/DblBufferDC.h"
#include "platform/base/cnum.h"
#include "widgetry/ui/Keys.h"
#include "platform/base/text.h"

using namespace zx::gui;

namespace {

// Counted in UTF-16 units; a longer tip is not shown at all.
constexpr size_t kMaxTipChars = 159;

// The bar is found by its object name, which must match the one set in Create. Null when the list
// was created without WS_VSCROLL, so callers test the result.
QScrollBar* scrollBarOf(const QWidget* w) { return w->findChild<QScrollBar*>("vscroll", Qt::FindDirectChildrenOnly); }

}  // namespace

CListDisplay::CListDisplay(QWidget* parent) : CWnd(parent), m_crListBk(sysColor(SysColor::Window)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
}

CListDisplay::~CListDisplay() { Release(); }

bool CListDisplay::Create(DWORD style, const Rect& rect, QWidget* parent, UINT id, DWORD) {
    // WS_VISIBLE is held back here, so that the window is shown below with its scroll bar already
    // made and placed.
    zx::widgetry::CreateChildWindow(this, kClassName, style & ~WS_VISIBLE, rect, parent, id);
    if (style & WS_VSCROLL) {
        auto* sb = new QScrollBar(Qt::Vertical, this);
        sb->setObjectName("vscroll");
        // The bar's value is the number of the first data row shown, hence the range from 1; row
        // 0, the titles, does not scroll.
        sb->setRange(1, 1);
        // actionTriggered comes from the user's actions and not from setValue, so the list can set
        // the bar itself without being called back. At this signal the bar's value is not yet
        // updated, which is why SliderMove reads sliderPosition.
        QObject::connect(sb, &QScrollBar::actionTriggered, sb, [this, sb](int action) {
            switch (action) {
            case QAbstractSlider::SliderSingleStepAdd: OnVScroll(SB_LINEDOWN, 0); break;
            case QAbstractSlider::SliderSingleStepSub: OnVScroll(SB_LINEUP, 0); break;
            case QAbstractSlider::SliderPageStepAdd: OnVScroll(SB_PAGEDOWN, 0); break;
            case QAbstractSlider::SliderPageStepSub: OnVScroll(SB_PAGEUP, 0); break;
            case QAbstractSlider::SliderMove: OnVScroll(SB_THUMBTRACK, sb->sliderPosition()); break;
            default: break;
            }
        });
    }
    m_bCreated = true;
    OnSize(0, width(), height());
    if (style & WS_VISIBLE) show();
    // SB_TOP asks for row 0, which OnVScroll raises to 1, the first data row.
    OnVScroll(SB_TOP, 0);
    return true;
}

// The client area without the strip under the scroll bar. Painting, cell rectangles and tool tips
// all start from it, so that they agree on where the last column ends.
Rect CListDisplay::ClientArea() const {
    Rect r = GetClientRect();
    if (const QScrollBar* sb = scrollBarOf(this)) r.right -= sb->width();
    return r;
}

void CListDisplay::OnSize(UINT type, int cx, int cy) {
    CWnd::OnSize(type, cx, cy);
    if (QScrollBar* sb = scrollBarOf(this)) {
        const int w = sb->sizeHint().width();
        sb->setGeometry(cx - w, 0, w, cy);
    }
}

// Deletes the cells and empties the row arrays with them, so the three stay in step. Colours,
// fonts and the page size are kept for the next Initialise.
void CListDisplay::Release() {
    for (CCell* c : m_Cells) delete c;
    m_Cells.clear();
    m_RowIDs.clear();
    m_RowColors.clear();
    m_nCols = 0;
    m_nRows = 0;
    m_nFirstRow = 1;
    m_pTTCell = nullptr;
}

// Starts afresh with a title row and no data rows. A negative column count is taken as 0.
bool CListDisplay::Initialise(int columns) {
    Release();
    m_nCols = std::max(columns, 0);
    AddRow(false, true);
    if (!m_RowColors.empty()) m_RowColors[0] = kColorBtnHighlight;
    for (int c = 0; c < m_nCols; ++c) {
        CCell* cell = GetCell(c, 0);
        // Widths of variable columns are percentages. The last column takes what the division
        // leaves: three columns get 33, 33 and 34.
        const int w = c == m_nCols - 1 ? 100 - (100 / m_nCols) * (m_nCols - 1) : 100 / m_nCols;
        cell->Initialise(this, w, CCell::AlignCentre | CCell::Title, false);
    }
    if (m_bCreated) setFirstRow(1);
    return true;
}

// Appends a row and returns the new number of rows, so the new row's index is one less.
int CListDisplay::AddRow(bool copyPrevious, bool redraw) {
    const int row = m_nRows++;
    for (int c = 0; c < m_nCols; ++c) {
        // Copies are made from row 2 on: the row before row 1 is the title row, whose cells must
        // not be repeated as data. Row 1 therefore gets plain text cells even with copyPrevious.
        CCell* cell = (copyPrevious && row >= 2) ? m_Cells[size_t((row - 1) * m_nCols + c)]->Duplicate() : new CCellText;
        cell->SetCellPos(c, row);
        m_Cells.push_back(cell);
    }
    m_RowIDs.push_back(CCell::s_nUnusedID);
    m_RowColors.push_back(m_crListBk);
    if (redraw) Invalidate();
    return m_nRows;
}

// Returns the number of rows left; a row outside the list leaves it unchanged.
int CListDisplay::DeleteRow(int row, bool redraw) {
    if (row < 0 || row >= m_nRows) return m_nRows;
    const auto first = m_Cells.begin() + row * m_nCols;
    for (auto it = first; it != first + m_nCols; ++it) {
        // m_pTTCell is later compared with the cell under the mouse, so it must not go on pointing
        // to a deleted one.
        if (*it == m_pTTCell) m_pTTCell = nullptr;
        delete *it;
    }
    m_Cells.erase(first, first + m_nCols);
    m_RowIDs.erase(m_RowIDs.begin() + row);
    m_RowColors.erase(m_RowColors.begin() + row);
    --m_nRows;
    // Cells store their own position, and those behind the deleted row have moved up by one.
    for (int r = 0; r < m_nRows; ++r)
        for (int c = 0; c < m_nCols; ++c) m_Cells[size_t(r * m_nCols + c)]->SetCellPos(c, r);
    // Scrolls back when the page would reach past the end. With 10 rows left, a page of 4 and
    // first row 7, the list moves to row 6 and shows rows 6 to 9.
    if (m_bCreated && m_nFirstRow + m_nPage >= m_nRows) setFirstRow(std::max(1, m_nRows - m_nPage));
    if (redraw) Invalidate();
    return m_nRows;
}

// Inserts a column before position; position equal to the column count appends it. The template is
// only duplicated, so it stays with the caller. Returns the number of columns, unchanged if
// position is out of range.
int CListDisplay::AddCol(const char* title, const CCell* templateCell, short position, short columnId, bool redraw) {
    if (position < 0 || position > m_nCols) return m_nCols;
    const int newCols = m_nCols + 1;
    std::vector<CCell*> cells;
    cells.reserve(size_t(newCols * m_nRows));
    for (int r = 0; r < m_nRows; ++r) {
        for (int c = 0; c < newCols; ++c) {
            if (c == position) {
                if (r == 0) {
                    auto* t = new CCellText;
                    t->SetText(title ? title : "");
                    // The new title looks like the first existing one. Its width of 0 is
                    // provisional: AutoSizeColumns below shares the width out again.
                    const DWORD attrib = m_nCols > 0 ? m_Cells[0]->GetAttributes() : (CCell::AlignCentre | CCell::Title);
                    t->Initialise(this, 0, attrib, false);
                    t->SetColID(columnId);
                    cells.push_back(t);
                } else {
                    cells.push_back(templateCell ? templateCell->Duplicate() : new CCellText);
                }
            } else {
                // Old columns from position on shift right by one. Inserting at 1 into three
                // columns makes the new order old 0, new, old 1, old 2.
                cells.push_back(m_Cells[size_t(r * m_nCols + (c < position ? c : c - 1))]);
            }
        }
    }
    // The old pointers were carried over into the new vector, so nothing is deleted here.
    m_Cells = std::move(cells);
    m_nCols = newCols;
    for (int r = 0; r < m_nRows; ++r)
        for (int c = 0; c < m_nCols; ++c) m_Cells[size_t(r * m_nCols + c)]->SetCellPos(c, r);
    AutoSizeColumns(redraw);
    return m_nCols;
}

// The last remaining column cannot be deleted, which also keeps the division by the new column
// count below from meeting 0.
int CListDisplay::DeleteCol(int column, bool redraw) {
    if (column < 0 || column >= m_nCols || m_nCols == 1 || m_nRows == 0) return m_nCols;
    // Read now, because the title cell is deleted in the loop below.
    int w = GetCell(column, 0)->GetWidth();
    std::vector<CCell*> cells;
    for (int r = 0; r < m_nRows; ++r)
        for (int c = 0; c < m_nCols; ++c) {
            CCell* cell = m_Cells[size_t(r * m_nCols + c)];
            if (c == column) {
                if (cell == m_pTTCell) m_pTTCell = nullptr;
                delete cell;
            } else {
                cells.push_back(cell);
            }
        }
    m_Cells = std::move(cells);
    --m_nCols;
    // The deleted title's width goes to the others, the last taking the rest.
    const int d = std::max(1, w / m_nCols);
    // A width of 25 shared by three columns gives d = 8 and adds 8, 8 and 9. A width of 2 gives d
    // = 1, adds 1 and 1, and the loop ends with nothing left for the third.
    for (int c = 0; c < m_nCols && w > 0; ++c) {
        CCell* t = GetCell(c, 0);
        const int add = c == m_nCols - 1 ? w : std::min(d, w);
        t->SetWidth(t->GetWidth() + add);
        w -= add;
    }
    for (int r = 1; r < m_nRows; ++r) {
        // A row whose first cell has width 100 keeps its own widths; the others take over those of
        // the titles.
        if (GetCell(0, r)->GetWidth() == 100) continue;
        for (int c = 0; c < m_nCols; ++c) GetCell(c, r)->SetWidth(GetCell(c, 0)->GetWidth());
    }
    for (int r = 0; r < m_nRows; ++r)
        for (int c = 0; c < m_nCols; ++c) GetCell(c, r)->SetCellPos(c, r);
    if (redraw) Invalidate();
    return m_nCols;
}

// Null outside the grid. The cell still belongs to the list, and the pointer ends with its row,
// its column, a SetCell on its place or Release.
CCell* CListDisplay::GetCell(int column, int row) const {
    if (column < 0 || column >= m_nCols || row < 0 || row >= m_nRows) return nullptr;
    return m_Cells[size_t(row * m_nCols + column)];
}

// The list takes ownership of cell and deletes the one it replaces. When the place is outside the
// grid the call does nothing and cell stays with the caller. A cell must not be put in two places,
// since each place deletes its own.
void CListDisplay::SetCell(int column, int row, CCell* cell) {
    if (column < 0 || column >= m_nCols || row < 0 || row >= m_nRows || !cell) return;
    CCell*& slot = m_Cells[size_t(row * m_nCols + column)];
    if (slot == m_pTTCell) m_pTTCell = nullptr;
    // Setting the same cell again must not delete it.
    if (slot != cell) delete slot;
    slot = cell;
    cell->SetCellPos(column, row);
}

DWORD CListDisplay::GetRowID(int row) const {
    return row >= 0 && row < m_nRows ? m_RowIDs[size_t(row)] : CCell::s_nUnusedID;
}

void CListDisplay::SetRowID(int row, DWORD id) {
    if (row >= 0 && row < m_nRows) m_RowIDs[size_t(row)] = id;
}

COLORREF CListDisplay::GetRowBkColor(int row) const {
    return row >= 0 && row < m_nRows ? m_RowColors[size_t(row)] : m_crListBk;
}

void CListDisplay::SetRowBkColor(int row, COLORREF c) {
    if (row >= 0 && row < m_nRows) m_RowColors[size_t(row)] = c;
}

// Rows still in the old list colour follow the change, and rows with another colour keep it. The
// test is by value, so it has to run before m_crListBk is replaced.
void CListDisplay::SetListBkColor(COLORREF c) {
    for (auto& rc : m_RowColors)
        if (rc == m_crListBk) rc = c;
    m_crListBk = c;
}

void CListDisplay::SetFont(const std::string& face, int points) {
    m_strFontFace = face;
    m_nFontSize = points;
    // No DC is at hand here, so the fonts and the row height are made at the next painting.
    m_bRebuild = true;
    Invalidate();
}

// The title cell decides for its whole column, so row 0 must exist when there are columns.
int CListDisplay::NumVarWidthCols() const {
    int n = 0;
    for (int c = 0; c < m_nCols; ++c)
        if (!GetCell(c, 0)->IsFixedWidth()) ++n;
    return n;
}

// Gives the variable columns equal shares in every row, replacing widths that a row had of its
// own. Fixed columns are passed over, as their widths are pixels and not percentages. Three
// variable columns get 33 each; GetItemRect carries the last column to the right edge whatever the
// shares add up to.
void CListDisplay::AutoSizeColumns(bool redraw) {
    const int n = NumVarWidthCols();
    if (n > 0)
        for (int c = 0; c < m_nCols; ++c) {
            if (GetCell(c, 0)->IsFixedWidth()) continue;
            for (int r = 0; r < m_nRows; ++r) GetCell(c, r)->SetWidth(100 / n);
        }
    if (redraw) Invalidate();
}

void CListDisplay::BestFitColumn(int column) {
    CCell* title = GetCell(column, 0);
    // Does nothing for a column outside the grid or one with a fixed width.
    if (!title || title->IsFixedWidth()) return;
    const int n = NumVarWidthCols();
    for (int r = 0; r < m_nRows; ++r)
        for (int c = 0; c < m_nCols; ++c) {
            CCell* cell = GetCell(c, r);
            if (cell->IsFixedWidth()) continue;
            if (c == column)
                cell->SetWidth(50);
            else
                cell->SetWidth(cell->GetWidth() - 50 / n);
        }
    Invalidate();
}

void CListDisplay::LockCellsForID(DWORD id, bool lock) {
    for (CCell* c : m_Cells)
        if (c->IsUsingID(id)) c->DisableInput(lock);
}

namespace {

// Shared loop of the three setters below. For each cell using id, fn(cell, dx) is called once and
// may return false to pass the cell over; then fn(cell, dx, j) is called for each data value j
// with that ID. A rowId of s_nUnusedID means any row. True if at least one cell was written.
template <class Fn>
bool forIdCells(std::vector<CCell*>& cells, const std::vector<DWORD>& rowIds, int cols, DWORD id, DWORD rowId, Fn fn) {
    bool any = false;
    for (size_t i = 0; i < cells.size(); ++i) {
        // With 4 columns, index 9 lies in row 2. cols must not be 0, so the callers test m_nCols
        // first.
        const int row = int(i) / cols;
        if (rowId != CCell::s_nUnusedID && rowIds[size_t(row)] != rowId) continue;
        CCell* cell = cells[i];
        if (!cell->IsUsingID(id)) continue;
        // The cell's data is read, changed and written back whole, so a cell with several IDs
        // keeps the values that belong to the others.
        CCellDX dx;
        cell->GetData(dx);
        if (!fn(cell, dx)) continue;
        for (int j = 0; j < dx.GetDataValueCount(); ++j) {
            DWORD jid;
            if (dx.GetID(j, jid) && jid == id) fn(cell, dx, j);
        }
        cell->SetData(dx);
        any = true;
    }
    return any;
}

}  // namespace

// DeleteString takes out the text that GetData delivered, then the value goes into each data value
// with this ID.
bool CListDisplay::SetValueForID(DWORD id, double value, DWORD rowId) {
    struct F {
        double v;
        bool operator()(CCell*, CCellDX& dx) const { dx.DeleteString(); return true; }
        void operator()(CCell*, CCellDX& dx, int j) const { dx.SetValue(j, v); }
    };
    return m_nCols > 0 && forIdCells(m_Cells, m_RowIDs, m_nCols, id, rowId, F{value});
}

bool CListDisplay::SetTextForID(DWORD id, const std::string& text, DWORD rowId) {
    struct F {
        const std::string& t;
        bool operator()(CCell* c, CCellDX& dx) const {
            // Other cell types are passed over and do not count as found, so the result can be
            // false although the ID is in use.
            if (c->Type() != CCell::CellText) return false;
            dx.SetString(t);
            return true;
        }
        void operator()(CCell*, CCellDX&, int) const {}
    };
    return m_nCols > 0 && forIdCells(m_Cells, m_RowIDs, m_nCols, id, rowId, F{text});
}

bool CListDisplay::SetLimitsForID(DWORD id, double minimum, double maximum, int decimals, DWORD rowId) {
    struct F {
        double lo, hi;
        int dps;
        bool operator()(CCell*, CCellDX&) const { return true; }
        // Data values from GetIndexRange2 on belong to the second pair of limits, those before it
        // to the first.
        void operator()(CCell*, CCellDX& dx, int j) const {
            if (j < dx.GetIndexRange2())
                dx.SetLimits(lo, hi, dps);
            else
                dx.SetLimits2(lo, hi, dps, dx.GetIndexRange2());
        }
    };
    return m_nCols > 0 && forIdCells(m_Cells, m_RowIDs, m_nCols, id, rowId, F{minimum, maximum, decimals});
}

// ---- layout ---------------------------------------------------------------------------------

void CListDisplay::CalcColumnSizes(int width) {
    int var = width;
    for (int c = 0; c < m_nCols; ++c)
        if (GetCell(c, 0)->IsFixedWidth()) var -= GetCell(c, 0)->GetWidth();
    for (int r = 0; r < m_nRows; ++r) {
        int left = 0;
        for (int c = 0; c < m_nCols; ++c) {
            CCell* cell = GetCell(c, r);
            const int w = cell->IsFixedWidth() ? cell->GetWidth() : var * cell->GetWidth() / 100;
            cell->SetLayout(left, w);
            left += w;
        }
    }
}

void CListDisplay::GetItemRect(int column, int row, Rect& rect) const {
    GetItemRect(column, row, rect, ClientArea());
}

// Gives a cell's place from the last layout, so CalcColumnSizes must have run. A cell that does
// not exist gives an empty rectangle.
void CListDisplay::GetItemRect(int column, int row, Rect& rect, const Rect& client) const {
    const CCell* cell = GetCell(column, row);
    if (!cell) {
        rect = Rect{};
        return;
    }
    // Position 0 is the title row and the first visible data row has position 1. With rows 20 high
    // and first row 5, row 6 is at position 2, 40 below the top.
    const int pos = row == 0 ? 0 : row - m_nFirstRow + 1;
    rect.left = client.left + cell->GetLeft();
    rect.right = column == m_nCols - 1 ? client.right + 1 : rect.left + cell->GetPixelWidth() + 1;
    rect.top = client.top + pos * m_nRowHeight;
    rect.bottom = rect.top + m_nRowHeight + 1;
    // The rectangle was taken one pixel larger to reach the line on its far side; shrinking it
    // keeps the cell's drawing off the lines.
    rect.deflate(1);
}

bool CListDisplay::GetRowRect(int row, Rect& rect) const {
    const Rect client = ClientArea();
    const int pos = row == 0 ? 0 : row - m_nFirstRow + 1;
    rect = Rect{client.left, client.top + pos * m_nRowHeight, client.right, client.top + (pos + 1) * m_nRowHeight + 1};
    rect.deflate(1);
    // True if the row's top or bottom edge lies in the client area, so a row that shows only in
    // part counts.
    return (rect.top >= client.top && rect.top < client.bottom) || (rect.bottom > client.top && rect.bottom <= client.bottom);
}

// The reverse of GetItemRect: with rows 20 high and first row 5, y = 45 is position 2 and so row
// 6. column and row are set only when the result is true. The columns are searched in the row's
// own cells, since their widths may differ from the titles'.
bool CListDisplay::GetRowColAtPoint(const Point& p, int& column, int& row) const {
    if (m_nRowHeight <= 0 || p.y < 0) return false;
    const int pos = p.y / m_nRowHeight;
    const int r = pos == 0 ? 0 : m_nFirstRow + pos - 1;
    if (r < 0 || r >= m_nRows) return false;
    for (int c = 0; c < m_nCols; ++c) {
        const CCell* cell = GetCell(c, r);
        if (p.x >= cell->GetLeft() && p.x < cell->GetLeft() + cell->GetPixelWidth()) {
            column = c;
            row = r;
            return true;
        }
    }
    return false;
}

// ---- painting ----------------------------------------------------------------------------------

void CListDisplay::OnPaint(DC& dc) {
    const Rect client = ClientArea();
    CDblBufferDC buffer;
    DC* mem = buffer.Initialise(&dc, nullptr, false);
    DoPainting(mem ? mem : &dc, client);
    buffer.Release();
    // The one-pixel frame of the window.
    const Rect all = GetClientRect();
    // Drawn on the window's DC after the buffer is done with, around the whole window including
    // the scroll bar.
    dc.frameRect(all, Brush::solid(kColorBtnShadow));
}

void CListDisplay::CreateDrawingObjects(DC* dc) {
    m_penShadow = Pen{PenStyle::Solid, 1, kColorBtnShadow};
    m_pen3DLight = Pen{PenStyle::Solid, 1, kColor3DLight};
    m_penHighlight = Pen{PenStyle::Solid, 1, kColorBtnHighlight};
    m_penShadow2 = Pen{PenStyle::Solid, 2, kColorBtnShadow};
    m_brush = Brush::solid(sysColor(SysColor::Window));
    // Points to pixels at the DC's resolution: 10 points at 96 dpi give -13. As in GDI, a negative
    // height means the height of the characters without the leading above them.
    const int h = -mulDiv(m_nFontSize, dc->deviceCaps(DeviceCap::LogPixelsY), 72);
    m_fontTitle = Font{m_strFontFace, h, 0, FW_BOLD};
    m_fontData = Font{m_strFontFace, h, 0, FW_NORMAL};
    m_bRebuild = false;
    const Font old = dc->selectFont(m_fontTitle);
    const TextMetric tm = dc->textMetrics();
    // The title font sets the height of all rows. The minimum of 1 matters because the row height
    // is a divisor in scrolling and hit tests.
    m_nRowHeight = std::max(1, tm.height + tm.descent);
    dc->selectFont(old);
}

// The order matters: the fonts give the row height, the columns must be laid out before a cell
// rectangle is asked for, and the page size for the scroll bar needs the row height.
void CListDisplay::DoPainting(DC* dc, const Rect& rect) {
    const int saved = dc->saveDC();
    if (m_bRebuild) CreateDrawingObjects(dc);
    CalcColumnSizes(rect.width());
    DrawTitles(dc, rect);
    DrawData(dc, rect);
    UpdateVertScroll(rect);
    dc->restoreDC(saved);
}

void CListDisplay::DrawTitles(DC* dc, const Rect& rect) {
    if (m_nRows == 0) return;
    dc->setBkMode(BkMode::Transparent);
    dc->selectFont(m_fontTitle);
    const Rect band{rect.left, rect.top, rect.right, rect.top + m_nRowHeight};
    dc->fillSolidRect(band, m_RowColors[0]);
    int sum = 0;
    for (int c = 0; c < m_nCols; ++c) {
        CCell* cell = GetCell(c, 0);
        // Running total of the percentages. Draw gets true until it reaches 100: with two columns
        // of 50 the first gets true and the second false. Fixed columns add nothing.
        if (!cell->IsFixedWidth()) sum += cell->GetWidth();
        Rect r;
        GetItemRect(c, 0, r, rect);
        cell->SetTextColor(m_crTitleText);
        cell->SetEditBkColor(m_RowColors[0]);
        cell->Draw(dc, r, sum < 100, false);
    }
    dc->selectPen(dc->isPrinting() ? Pen{PenStyle::Solid, 1, 0} : m_penShadow);
    dc->moveTo(rect.left, band.bottom);
    dc->lineTo(rect.right, band.bottom);
}

// Draws from the first visible row until the rectangle is full, so the last row may be cut off. y
// counts from the top of rect and starts one row down, below the titles.
void CListDisplay::DrawData(DC* dc, const Rect& rect) {
    const bool print = dc->isPrinting();
    dc->selectPen(print ? Pen{PenStyle::Solid, 0, 0} : m_pen3DLight);
    dc->setBkMode(BkMode::Transparent);
    int y = m_nRowHeight;
    for (int r = m_nFirstRow; r < m_nRows; ++r) {
        // In print the row colours are left out and the lines are drawn in black.
        if (!print)
            dc->fillSolidRect(Rect{rect.left, rect.top + y + 1, rect.right, rect.top + y + m_nRowHeight},
                              m_RowColors[size_t(r)]);
        int sum = 0;
        for (int c = 0; c < m_nCols; ++c) {
            CCell* cell = GetCell(c, r);
            if (!cell->IsFixedWidth()) sum += cell->GetWidth();
            Rect cr;
            GetItemRect(c, r, cr, rect);
            // A data row can hold title cells as well, so font and text colour are chosen cell by
            // cell.
            if (cell->HasAttribute(CCell::Title)) {
                dc->selectFont(m_fontTitle);
                cell->SetTextColor(m_crTitleText);
            } else {
                dc->selectFont(m_fontData);
                cell->SetTextColor(cell->InputDisabled() ? m_crDisabledText : m_crText);
            }
            cell->SetEditBkColor(m_RowColors[size_t(r)]);
            cell->Draw(dc, cr, sum < 100, false);
        }
        dc->moveTo(rect.left, rect.top + y + m_nRowHeight);
        dc->lineTo(rect.right, rect.top + y + m_nRowHeight);
        y += m_nRowHeight;
        if (y > rect.height()) break;
    }
    // The window is marked as painting all its pixels itself, so the space below the last row has
    // to be filled too.
    if (!print && rect.top + y + 1 < rect.bottom)
        dc->fillSolidRect(Rect{rect.left, rect.top + y + 1, rect.right, rect.bottom}, m_crListBk);
}

// Whole data rows that fit below the titles: a height of 200 with rows of 20 gives 9. It serves
// OnVScroll while no page size is known from painting.
int CListDisplay::pageRows() const { return m_nRowHeight > 0 ? std::max(0, (height() - m_nRowHeight) / m_nRowHeight) : 0; }

void CListDisplay::UpdateVertScroll(const Rect& rect) {
    m_nPage = m_nRowHeight > 0 ? (rect.height() - m_nRowHeight) / m_nRowHeight : 0;
    if (m_nFirstRow > 1 && m_nRows - 1 < m_nPage) setFirstRow(1);
    if (QScrollBar* sb = scrollBarOf(this)) {
        // The highest value puts the last row at the bottom of the page: 21 rows with a page of 9
        // give 1 to 12, and from row 12 the page shows rows 12 to 20.
        sb->setRange(1, std::max(1, m_nRows - std::max(m_nPage, 1)));
        sb->setPageStep(std::max(1, m_nPage));
        sb->setValue(m_nFirstRow);
    }
}

// Keeps the title row out of the scrolled part by not going below 1, and moves the bar along with
// its signals blocked. It does not repaint; that is left to the caller.
void CListDisplay::setFirstRow(int row) {
    m_nFirstRow = std::max(1, row);
    if (QScrollBar* sb = scrollBarOf(this)) {
        const QSignalBlocker block(sb);
        sb->setValue(m_nFirstRow);
    }
}

void CListDisplay::OnVScroll(UINT code, int pos) {
    if (m_nPage == 0) m_nPage = pageRows();
    const int page = m_nPage;
    int want;
    switch (code) {
    case SB_LINEUP: want = m_nFirstRow - 1; break;
    case SB_LINEDOWN: want = m_nFirstRow + 1; break;
    case SB_PAGEUP: want = m_nFirstRow - page; break;
    case SB_PAGEDOWN: want = m_nFirstRow + page; break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: want = pos; break;
    case SB_TOP: want = 0; break;
    case SB_BOTTOM: want = m_nRows - page; break;
    default: return;
    }
    // The lower limit is applied last, so a list shorter than its page stays at row 1. With 21
    // rows and a page of 9, a page down from row 10 asks for 19 and gets 12.
    want = std::max(1, std::min(want, m_nRows - page));
    const bool moved = want != m_nFirstRow;
    setFirstRow(want);
    if (moved) Invalidate();
}

void CListDisplay::wheelEvent(QWheelEvent* e) {
    // One wheel notch is 120: a delta of -240 scrolls two lines down, and a delta smaller than 120
    // scrolls nothing.
    const int steps = e->angleDelta().y() / 120;
    for (int i = 0; i < std::abs(steps); ++i) OnVScroll(steps > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
    e->accept();
}

// Draws the list from its first data row on another DC, then puts the scroll position back. The
// fonts are rebuilt on both sides of the call: before it for the resolution of this DC, after it
// so that the next painting makes the window's own again.
void CListDisplay::RenderToDC(DC* dc, const Rect& rect) {
    const int first = m_nFirstRow;
    m_bRebuild = true;
    m_nFirstRow = 1;
    DoPainting(dc, rect);
    m_nFirstRow = first;
    m_bRebuild = true;
}

// ---- tool tips ----------------------------------------------------------------------------------

void CListDisplay::GetTTT(int, int, const CCell* cell, std::string& text) const {
    text.clear();
    if (!cell) return;
    const std::string& tip = cell->GetToolTipText();
    const size_t at = tip.find("$range$");
    if (at == std::string::npos) {
        text = tip;
        return;
    }
    const std::string P = tip.substr(0, at), S = tip.substr(at + 7);
    // The number of decimals is held between 0 and 20 before it goes into the format.
    auto f = [](double v, int d) { return zx::cformat("%.*f", std::clamp(d, 0, 20), v); };
    switch (cell->Type()) {
    case CCell::CellInt:
    // Slider cells are read through CCellInt, so their class has to stay derived from it.
    case CCell::CellIntSlider: {
        int lo, hi;
        static_cast<const CCellInt*>(cell)->GetLimits(lo, hi);
        text = P + zx::cformat("%d to %d", lo, hi) + S;
        break;
    }
    case CCell::CellIntRange: {
        int lo, hi;
        static_cast<const CCellIntRange*>(cell)->GetLimits(lo, hi);
        // The same limits hold for both ends of the range, so they are written twice.
        text = P + zx::cformat("%d to %d - %d to %d", lo, hi, lo, hi) + S;
        break;
    }
    case CCell::CellReal: {
        double lo, hi;
        int d;
        static_cast<const CCellReal*>(cell)->GetLimits(lo, hi, d);
        text = P + f(lo, d) + " to " + f(hi, d) + S;
        break;
    }
    case CCell::CellRealRange: {
        double lo, hi;
        int d;
        static_cast<const CCellRealRange*>(cell)->GetLimits(lo, hi, d);
        text = P + f(lo, d) + " to " + f(hi, d) + " - " + f(lo, d) + " to " + f(hi, d) + S;
        break;
    }
    case CCell::CellBool: text = P + " on/off " + S; break;
    case CCell::CellBoolWithText: {
        std::string on, off;
        static_cast<const CCellBoolWithText*>(cell)->GetTextOn(on);
        static_cast<const CCellBoolWithText*>(cell)->GetTextOff(off);
        text = P + " " + on + "/" + off + " " + S;
        break;
    }
    case CCell::CellRealRange2: {
        double lo, hi, lo2, hi2;
        int d, d2;
        static_cast<const CCellRealRange2*>(cell)->GetLimits(lo, hi, d, lo2, hi2, d2);
        // The second mark is looked for only behind the first. Without it the second pair of
        // limits is not shown.
        const size_t at2 = S.find("$range2$");
        if (at2 == std::string::npos)
            text = P + f(lo, d) + " to " + f(hi, d) + S;
        else
            text = P + f(lo, d) + " to " + f(hi, d) + S.substr(0, at2) + f(lo2, d2) + " to " + f(hi2, d2) +
                   S.substr(at2 + 8);
        break;
    }
    // Other cell types have no limits to show; the mark is just taken out.
    default: text = P + S; break;
    }
}

std::string CListDisplay::HandleOnToolTipNeedText(const Point& p) {
    int c, r;
    if (!ClientArea().contains(p) || !GetRowColAtPoint(p, c, r)) return {};
    // Remembered so that OnMouseMove notices when the mouse goes to another cell.
    m_pTTCell = GetCell(c, r);
    std::string text;
    GetTTT(c, r, m_pTTCell, text);
    if (zx::toUtf16(text).size() > kMaxTipChars) text.clear();
    return text;
}

void CListDisplay::OnMouseMove(UINT, Point p) {
    int c, r;
    const CCell* under = GetRowColAtPoint(p, c, r) ? GetCell(c, r) : nullptr;
    // Hides the tip once the mouse is no longer over the remembered cell. Outside the cells that
    // cell stays remembered, so going back to it does not count as a change.
    if (under != m_pTTCell) QToolTip::hideText();
    if (under) m_pTTCell = under;
}

bool CListDisplay::event(QEvent* e) {
    // Tool-tip requests end here even when the cell has no text; other events go on to the base
    // class.
    if (zx::widgetry::HandleToolTipEvent(this, e, [this](const Point& p) { return HandleOnToolTipNeedText(p); }))
        return true;
    return CWnd::event(e);
}
