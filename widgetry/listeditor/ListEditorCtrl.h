// The list-editor control: one scan list editor grid as a control that a
// script page builds cell by cell or from a grid definition, reads and
// writes by cell, fills from an instrument-method document, groups and
// hands back as the document's scan fragment.
//
// Rows and columns are 16-bit; row 0 is the title row. A member that needs
// the grid raises error 20005 while the control has no window (no grid).
#pragma once
#include <string>

#include "widgetry/listeditor/ListEditorWnd.h"
#include "widgetry/module/ControlBase.h"

namespace widgetry {

// Exposes a grid window to scripts through COM-style properties and methods that return HRESULT
// and hand results back through a trailing pointer. Two kinds of state sit side by side: settings
// kept in fields of the control, readable with or without a window, and cells, rows and groups
// that live in the grid behind grid_. That pointer is the hinge, because it is null until a grid
// exists, and the live getters test it before use. Typed cell access funnels through cell(), with
// dataCell, change and changeData adding the row and kind checks. Colour properties have setColour
// as a shared helper, and loaded flags go through applyPersistedFlags.
class CListEditorCtrlCtrl final : public CControlBase {
public:
    // outer is the controlling unknown when the control is aggregated under COM rules. No grid
    // exists at this point, since grid_ starts as null.
    CListEditorCtrlCtrl(IUnknown* outer, zx::com::ModuleLock* lock);
    ~CListEditorCtrlCtrl() override;

    // Properties.
    HRESULT get_Cols(int16_t* v) { *v = cols_; return S_OK; }
    // The getter answers from cols_ and does not ask the grid, so code that changes the number of
    // columns has to keep cols_ in step or scripts read a stale count.
    HRESULT put_Cols(int16_t v);
    HRESULT get_TextColor(LONG* v) { *v = textColor_; return S_OK; }
    // Colour values are COLORREFs held in a LONG, with red in the low byte: 0x0000FF is pure red
    // and 0xFF0000 pure blue, the reverse of HTML order.
    HRESULT put_TextColor(LONG v);
    HRESULT get_TitleTextColor(LONG* v) { *v = titleTextColor_; return S_OK; }
    HRESULT put_TitleTextColor(LONG v);
    HRESULT get_ListBkColor(LONG* v) { *v = listBkColor_; return S_OK; }
    HRESULT put_ListBkColor(LONG v);
    HRESULT get_RowBkColor(LONG* v) { *v = rowBkColor_; return S_OK; }
    HRESULT put_RowBkColor(LONG v);
    HRESULT get_CurRow(int16_t* v) { *v = curRow_; return S_OK; }
    // get_CurRow returns the curRow_ field rather than the grid's own position, so a row change
    // that starts in the grid must also reach curRow_ before a script can see it.
    HRESULT put_CurRow(int16_t v);
    HRESULT get_StartCol(int16_t* v) { *v = startCol_; return S_OK; }
    HRESULT put_StartCol(int16_t v);
    HRESULT get_BestFitActiveCol(LONG* v) { *v = bestFit_; return S_OK; }
    HRESULT put_BestFitActiveCol(LONG v);
    // The field is a bool, so the script receives 0 or 1 and not the -1 of VARIANT_TRUE. Comparing
    // the result with -1 fails; testing for non-zero works. The other flag getters convert in the
    // same way.
    HRESULT get_HaveAsteriskRow(LONG* v) { *v = asteriskRow_; return S_OK; }
    HRESULT put_HaveAsteriskRow(LONG v);
    HRESULT get_ColBased(LONG* v) { *v = colBased_; return S_OK; }
    HRESULT put_ColBased(LONG v);
    HRESULT get_EnableColDrag(LONG* v) { *v = colDrag_; return S_OK; }
    HRESULT put_EnableColDrag(LONG v);
    HRESULT get_EnableDrag(LONG* v) { *v = rowDrag_; return S_OK; }
    HRESULT put_EnableDrag(LONG v);
    HRESULT get_EnableAsDropZone(LONG* v) { *v = dropZone_; return S_OK; }
    HRESULT put_EnableAsDropZone(LONG v);
    HRESULT get_GetContextHelp(LONG* v) { *v = contextHelp_; return S_OK; }
    HRESULT put_GetContextHelp(LONG v);
    HRESULT get_GroupingEnabled(LONG* v) { *v = grouping_; return S_OK; }
    HRESULT put_GroupingEnabled(LONG v);
    // Lets a script find out whether a grid exists without provoking error 20005.
    HRESULT get_IsReady(LONG* v) { *v = grid_ ? 1 : 0; return S_OK; }
    // Asks the grid on each call instead of keeping a count. Without a grid it reports 0 and still
    // succeeds, so 0 alone does not tell a missing grid from an empty one; get_IsReady does.
    HRESULT get_NumRows(int16_t* v) { *v = grid_ ? int16_t(grid_->GetRows()) : 0; return S_OK; }
    HRESULT get_NumGroups(int16_t* v) { *v = grid_ ? int16_t(grid_->GetGroupCount()) : 0; return S_OK; }
    // Write-only: the class has no matching getter and no field holding the value, so a script
    // cannot read the setting back here.
    HRESULT put_ReadOnly(VARIANT);

    // Methods.
    HRESULT LoadFromResource(BSTR fileName, int16_t id, LONG* r);
    HRESULT AddRow(LONG duplicate, LONG refresh, int16_t* r);
    HRESULT DeleteRow(int16_t row, LONG refresh, int16_t* r);
    HRESULT CellType(int16_t row, int16_t col, int16_t type);
    HRESULT ColHeaderText(int16_t col, int16_t widthPercent, int16_t id, LONG widthFixed, BSTR text);
    HRESULT MakeTextCell(BSTR text, int16_t style, int16_t row, int16_t col, LONG* r);
    HRESULT MakeIntCell(int16_t value, int16_t style, int16_t min, int16_t max, int16_t row, int16_t col, LONG* r);
    HRESULT MakeIntRangeCell(int16_t low, int16_t high, int16_t style, int16_t min, int16_t max, int16_t row,
                             int16_t col, LONG* r);
    HRESULT MakeIntSliderCell(int16_t value, int16_t style, int16_t min, int16_t max, int16_t row, int16_t col,
                              LONG* r);
    HRESULT MakeRealCell(double value, int16_t style, double min, double max, int16_t dp, int16_t row, int16_t col,
                         LONG* r);
    HRESULT MakeRealRangeCell(double low, double high, int16_t style, double min, double max, int16_t dp,
                              int16_t row, int16_t col, LONG* r);
    HRESULT MakeRealRangeCell2(double low, double high, double low2, double high2, int16_t style, double min,
                               double max, double min2, double max2, int16_t dp, int16_t dp2, int16_t row,
                               int16_t col, LONG* r);
    HRESULT MakeBoolCell(LONG state, int16_t style, int16_t row, int16_t col, LONG* r);
    HRESULT MakeBoolTextCell(BSTR on, BSTR off, LONG state, LONG graphic, int16_t style, int16_t row, int16_t col,
                             LONG* r);
    HRESULT DeleteCol(int16_t col, LONG* r);
    HRESULT InitializingRowReply(LONG accept);
    HRESULT GetRowID(int16_t row, int16_t* r);
    // By COM convention the string handed out belongs to the caller, who frees it. It must
    // therefore be a fresh BSTR, not one the control goes on using.
    HRESULT TextCellValue(int16_t row, int16_t col, BSTR* r);
    HRESULT IntCellValue(int16_t row, int16_t col, int16_t* r);
    HRESULT RealCellValue(int16_t row, int16_t col, double* r);
    HRESULT SetCellInt(int16_t value, int16_t row, int16_t col);
    HRESULT SetCellReal(double value, int16_t row, int16_t col);
    // row is a LONG here, while SetCellInt and SetCellReal take 16 bits, so a value above 32767
    // can arrive unclipped.
    HRESULT SetCellText(BSTR value, LONG row, int16_t col);
    HRESULT MoveToCell(int16_t row, int16_t col, LONG focus, LONG* r);
    HRESULT AddColText(BSTR title, BSTR value, LONG refresh, int16_t id, int16_t* r);
    // Both bounds come back through VARIANT pointers, which leaves r free for a separate result;
    // the Min and Max forms below each return a single bound as a plain double.
    HRESULT RealRangeCellValue(int16_t row, int16_t col, VARIANT* min, VARIANT* max, LONG* r);
    HRESULT RealRangeCellValueMin(int16_t row, int16_t col, double* r);
    HRESULT RealRangeCellValueMax(int16_t row, int16_t col, double* r);
    HRESULT IntRangeCellValue(int16_t row, int16_t col, VARIANT* min, VARIANT* max, LONG* r);
    HRESULT BoolCellValue(int16_t row, int16_t col, LONG* r);
    HRESULT SetCellBool(LONG state, int16_t row, int16_t col);
    HRESULT SetCellRealRange(double min, double max, int16_t row, int16_t col);
    HRESULT SetCellIntRange(int16_t min, int16_t max, int16_t row, int16_t col);
    HRESULT SetCellRealRange2(double min, double max, double min2, double max2, int16_t row, int16_t col);
    HRESULT GetXML(int16_t startCol, BSTR startTag, BSTR xmlTemplate, BSTR endTag, BSTR* r);
    HRESULT GetColID(int16_t col, int16_t* r);
    HRESULT MakeMultiChoiceCell(BSTR value, BSTR items, int16_t style, int16_t row, int16_t col, LONG* r);
    HRESULT SetRowID(int16_t id, int16_t row);
    HRESULT AddColReal(BSTR title, double value, double min, double max, int16_t dp, LONG refresh, int16_t id,
                       int16_t* r);
    HRESULT AddColBool(BSTR title, LONG value, LONG refresh, int16_t id, int16_t* r);
    HRESULT AddColBoolWithText(BSTR title, LONG value, BSTR onText, BSTR offText, LONG refresh, int16_t id,
                               int16_t* r);
    HRESULT AddColInt(BSTR title, int16_t value, int16_t min, int16_t max, LONG refresh, int16_t id, int16_t* r);
    HRESULT AddColIntRange(BSTR title, BSTR value, int16_t min, int16_t max, LONG refresh, int16_t id, int16_t* r);
    HRESULT AddColRealRange(BSTR title, BSTR value, double min, double max, int16_t dp, LONG refresh, int16_t id,
                            int16_t* r);
    HRESULT AddColRealRange2(BSTR title, BSTR value, double min, double max, double min2, double max2, int16_t dp,
                             LONG refresh, int16_t id, int16_t* r);
    HRESULT AddColIntSlider(BSTR title, int16_t value, int16_t min, int16_t max, LONG refresh, int16_t id,
                            int16_t* r);
    HRESULT AddColMultiChoice(BSTR title, BSTR value, BSTR items, LONG refresh, int16_t id, int16_t* r);
    HRESULT FindEntry(BSTR id, int16_t* r);
    HRESULT SetFocus(LONG row, int16_t col);
    HRESULT SetCellIntSlider(int16_t value, int16_t row, int16_t col);
    HRESULT CreateGroup(int16_t* r);
    HRESULT TestMenuItem_1();
    // Succeeds without touching the grid or any field, so it also works before a window exists.
    HRESULT TestMenuItem_2() { return S_OK; }
    HRESULT GetColMax(int16_t col, double* r);
    HRESULT CreateTemplateRow(int16_t row, LONG* r);
    HRESULT LoadScanListResource(int16_t instrumentId, int16_t scanType, LONG* r);
    HRESULT LoadScans(int16_t instrumentId, int16_t scanType, BSTR xml, LONG* r);
    HRESULT LoadPerMethodListResource(int16_t instrumentId, LONG* r);
    HRESULT LoadPerMethodSettings(int16_t instrumentId, BSTR xml, LONG* r);
    HRESULT AddScanEvent(int16_t row, LONG* r);
    HRESULT IsGroupRow(int16_t row, LONG* r);
    HRESULT GetScansAsXML(BSTR* r);
    HRESULT IsGroupMemberRow(int16_t row, LONG* r);
    HRESULT IsGroupHeaderRow(int16_t row, LONG* r);
    HRESULT GetGroupHeaderRowFromRow(int16_t row, int16_t* r);
    HRESULT UpdateGroupMemberCells(int16_t col, int16_t row);
    HRESULT Ungroup(int16_t row);
    HRESULT GetCellMultiChoiceCurrentIndex(int16_t row, int16_t col, int16_t* r);
    HRESULT GetCellMultiChoiceTextAtIndex(int16_t row, int16_t col, int16_t index, BSTR* r);
    HRESULT AboutBox();

    // What the control window passes on.
    LRESULT OnGridMessage(UINT msg, WPARAM w, LPARAM l);
    bool OnNavigationKey(UINT key, UINT flags);
    void OnDraw(zx::gui::DC& dc, const zx::gui::Rect& rc);
    void OnSize(int cx, int cy);
    void OnKillFocus();
    bool DropEnabled() const { return dropZone_ != 0; }
    void OnDropId(int16_t id);
    // May be null, so callers test it before use.
    CListEditorWnd* Grid() const { return grid_; }

    // The system's modules whose grid definitions a script may load.
    static bool IsSystemResourceModule(const std::string& fileName);

protected:
    // A span does not own its elements, so the table behind it must outlive the call; a local
    // array would leave the caller with dangling entries.
    std::span<const zx::com::DispMember> Members() const override;
    // The pointer loses its type here. Whoever uses it must cast back to exactly
    // CListEditorCtrlCtrl, because a cast to a base class from void* would skip any address
    // adjustment.
    void* DispatchObject() override { return this; }
    QWidget* OnCreateWindow(QWidget* parent) override;
    void DoPropExchange(PropExchange& px) override;
    // Applying the flags is all this hook does, so any effect a loaded flag needs from it belongs
    // in applyPersistedFlags.
    void OnPropertiesLoaded() override { applyPersistedFlags(); }

private:
    void applyPersistedFlags();
    // Returns the HRESULT from ThrowError, so a method can raise the error and leave in one
    // statement: return noList().
    HRESULT noList() { return ThrowError(20005); }
    // The cell at (row, col) when the grid has one.
    CCell* cell(int row, int col) const;
    // The cell of a data row when it is of kind T.
    template <class T>
    const T* dataCell(int row, int col) const {
        // The row test comes first, so row 0 or a negative row gives null without a lookup. Null
        // also stands for a missing cell and for a cell of another kind, and callers cannot tell
        // these apart. T must derive from CCell; cells of a class derived from T match too.
        return row >= 1 ? dynamic_cast<const T*>(cell(row, col)) : nullptr;
    }
    // Changes the cell at (row, col) when it is of kind T, and repaints;
    // changeData only in data rows.
    template <class T, class Fn>
    void change(int row, int col, Fn fn) {
        // A missing cell or one of another kind is skipped silently, with no error and no repaint.
        // grid_ is used below without a test of its own, so cell() must keep returning null while
        // there is no grid.
        if (auto* c = dynamic_cast<T*>(cell(row, col))) {
            fn(*c);
            // Repainting after fn lets the new content show. fn itself only needs to alter the
            // cell.
            grid_->Invalidate();
        }
    }
    // T is named by the caller and Fn is deduced from the callable, which receives a T&.
    template <class T, class Fn>
    void changeData(int row, int col, Fn fn) {
        // With row 0 nothing happens, which protects the title row; with row 1 the call goes on to
        // change. Code that means to alter a title cell calls change directly.
        if (row >= 1) change<T>(row, col, fn);
    }
    // Puts a made cell at (row, col) with the column's width; false when
    // there is no such place.
    bool place(CCell* c, int16_t style, int16_t row, int16_t col);
    // Adds a column with prototype cell proto (taken over).
    int16_t addCol(BSTR title, CCell* proto, LONG refresh, int16_t id);
    void removeAsteriskRow();
    void addAsteriskRow();
    // Takes the field by reference and the display's setter as a member pointer, so one body can
    // serve several colours. The two arguments must belong to the same colour, which the compiler
    // cannot check as their types are alike.
    HRESULT setColour(LONG& member, LONG v, void (CListDisplay::*apply)(COLORREF));

    int16_t cols_ = 1;
    LONG textColor_ = 0;
    LONG titleTextColor_ = 0;
    LONG listBkColor_ = 0xFFFFFF;
    LONG rowBkColor_ = 0xFFFFFF;
    // Starts on row 0, the title row, so the initial value does not name a data row.
    int16_t curRow_ = 0;
    int16_t startCol_ = 1;
    bool bestFit_ = false;
    bool asteriskRow_ = false;
    bool colBased_ = false;
    bool colDrag_ = false;
    bool rowDrag_ = false;
    // The one flag that starts on, so DropEnabled() is true until the setting is changed.
    bool dropZone_ = true;
    bool contextHelp_ = false;
    bool grouping_ = false;
    // A raw pointer, so destroying the control does not delete the grid by itself. It must be null
    // whenever no grid exists, as get_IsReady, get_NumRows and get_NumGroups rely on that test
    // alone.
    CListEditorWnd* grid_ = nullptr;
    bool fromResource_ = false;
    bool rowReply_ = false;
    int scanType_ = -1;
};

}  // namespace widgetry
