// The grid display window: a matrix of cells under a fixed title row, with
// percentage or fixed column widths, per-row IDs and background colours, a
// vertical scroll position (the first visible data row) and tool tips built
// from each cell's tool-tip text and limits. It draws only; CListEditor adds
// the current cell and editing.
//
// The cell of column c in row r is entry r x columns + c; row 0 is the title
// row. Out-of-range rows, columns and positions are ignored by setters and
// answered with neutral values by getters (a null cell, row ID 0xFFFFFFFF,
// the list background colour).
#pragma once
#include <string>
#include <vector>

#include "platform/gui/window.h"
#include "widgetry/ui/Cell.h"

class CListDisplay : public CWnd {
public:
    static constexpr const char* kClassName = "LISTDISPLAY";
    // Window styles Create understands.
    static constexpr DWORD WS_VISIBLE = 0x10000000, WS_CHILD = 0x40000000, WS_BORDER = 0x00800000,
                           WS_VSCROLL = 0x00200000;
    // Scroll codes of OnVScroll.
    enum ScrollCode : UINT { SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3,
                             SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7, SB_ENDSCROLL = 8 };

    explicit CListDisplay(QWidget* parent = nullptr);
    ~CListDisplay() override;
    CListDisplay(const CListDisplay&) = delete;
    CListDisplay& operator=(const CListDisplay&) = delete;

    virtual bool Create(DWORD style, const zx::gui::Rect& rect, QWidget* parent, UINT id, DWORD exStyle = 0);
    bool HasWindow() const { return m_bCreated; }

    virtual bool Initialise(int columns);
    virtual int AddRow(bool copyPrevious, bool redraw);
    virtual int DeleteRow(int row, bool redraw);
    virtual int AddCol(const char* title, const CCell* templateCell, short position, short columnId, bool redraw);
    virtual int DeleteCol(int column, bool redraw);
    virtual void RenderToDC(zx::gui::DC* dc, const zx::gui::Rect& rect);
    virtual void GetTTT(int column, int row, const CCell* cell, std::string& text) const;
    virtual void AutoSizeColumns(bool redraw);
    virtual void BestFitColumn(int column);
    virtual void SetRowBkColor(int row, COLORREF c);

    CCell* GetCell(int column, int row) const;
    void SetCell(int column, int row, CCell* cell);
    int GetCols() const { return m_nCols; }
    int GetRows() const { return m_nRows; }
    DWORD GetRowID(int row) const;
    void SetRowID(int row, DWORD id);
    COLORREF GetRowBkColor(int row) const;
    void SetListBkColor(COLORREF c);
    COLORREF GetListBkColor() const { return m_crListBk; }
    void SetTextColor(COLORREF c) { m_crText = c; }
    void SetTitleTextColor(COLORREF c) { m_crTitleText = c; }
    int NumVarWidthCols() const;
    int GetFirstVisibleRow() const { return m_nFirstRow; }
    int GetRowHeight() const { return m_nRowHeight; }
    const zx::gui::Font& GetDataFont() const { return m_fontData; }
    const zx::gui::Font& GetTitleFont() const { return m_fontTitle; }
    void SetFont(const std::string& face, int points);

    void LockCellsForID(DWORD id, bool lock);
    bool SetValueForID(DWORD id, double value, DWORD rowId);
    bool SetTextForID(DWORD id, const std::string& text, DWORD rowId);
    bool SetLimitsForID(DWORD id, double minimum, double maximum, int decimals, DWORD rowId);

    bool GetRowColAtPoint(const zx::gui::Point& p, int& column, int& row) const;
    bool GetRowRect(int row, zx::gui::Rect& rect) const;
    // The tool tip's text for the point (empty: none); what the window shows
    // when the tip is asked for. Texts longer than 159 characters give none.
    std::string HandleOnToolTipNeedText(const zx::gui::Point& p);

    // The scroll bar: range 1 to rows - 1 and a page of whole rows.
    int GetScrollPage() const { return m_nPage; }
    virtual void OnVScroll(UINT code, int pos);

protected:
    void Release();
    virtual void DoPainting(zx::gui::DC* dc, const zx::gui::Rect& rect);
    void CreateDrawingObjects(zx::gui::DC* dc);
    void CalcColumnSizes(int width);
    void DrawTitles(zx::gui::DC* dc, const zx::gui::Rect& rect);
    void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect);
    void UpdateVertScroll(const zx::gui::Rect& rect);
    void GetItemRect(int column, int row, zx::gui::Rect& rect) const;
    void GetItemRect(int column, int row, zx::gui::Rect& rect, const zx::gui::Rect& client) const;
    void setFirstRow(int row);
    int pageRows() const;

    void OnPaint(zx::gui::DC& dc) override;
    void OnSize(UINT type, int cx, int cy) override;
    // The client area less the scroll bar.
    zx::gui::Rect ClientArea() const;
    bool OnEraseBkgnd(zx::gui::DC&) override { return true; }
    void OnMouseMove(UINT flags, zx::gui::Point p) override;
    bool event(QEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

    std::vector<CCell*> m_Cells;
    std::vector<DWORD> m_RowIDs;
    int m_nCols = 0;
    int m_nRows = 0;
    int m_nFirstRow = 1;
    int m_nRowHeight = 15;
    std::vector<COLORREF> m_RowColors;
    COLORREF m_crListBk;
    COLORREF m_crText = 0;
    COLORREF m_crDisabledText = 0x808080;
    COLORREF m_crTitleText = 0;
    bool m_bRebuild = true;
    zx::gui::Pen m_penShadow, m_pen3DLight, m_penHighlight, m_penShadow2;
    zx::gui::Brush m_brush;
    std::string m_strFontFace = "MS Sans Serif";
    int m_nFontSize = 8;
    zx::gui::Font m_fontTitle, m_fontData;
    const CCell* m_pTTCell = nullptr;
    bool m_bCreated = false;
    int m_nPage = 0;
};

// Colours of the 3D elements of the grids.
constexpr COLORREF kColorBtnShadow = zx::gui::rgb(160, 160, 160);
constexpr COLORREF kColor3DLight = zx::gui::rgb(227, 227, 227);
constexpr COLORREF kColorBtnHighlight = zx::gui::rgb(255, 255, 255);
