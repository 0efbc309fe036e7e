/*
 * Wraps a grid of typed cells as a scriptable control: hosts call it by dispatch id, it works on
 * the grid, and the grid's messages come back as numbered events. Members maps the ids to methods;
 * OnCreateWindow makes the grid, and until then grid_ is null, which calls have to allow for.
 * Columns come from a library resource, from the AddCol methods or from Cols, and cols_ has to
 * follow the grid's own count. Row 0 holds the column titles, so data rows start at 1. GetXML
 * walks the data cells and pours their values into a caller's pattern.
 */
#include "widgetry/listeditor/ListEditorCtrl.h"

#include <dlfcn.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <algorithm>

#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/server.h"
#include "widgetry/module/Module.h"
#include "widgetry/module/XmlText.h"
#include "widgetry/ui/Keys.h"
#include "widgetry/ui/ListManager.h"

namespace widgetry {
namespace {

using namespace zx::gui;
using zx::com::allocBstr;
using zx::com::Bstr;
using zx::com::bstrToUtf8;

constexpr DWORD kStyle = CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_BORDER |
                         CListDisplay::WS_VSCROLL;
// The longest text GetXML builds.
constexpr size_t kMaxXmlPattern = 16u << 20;

// The numbers of a range text ("1.00-2.50", "-5--2"): a "-" right after a
// number separates, one before a number is its sign.
std::vector<double> rangeNumbers(const std::string& s) {
    // Each pass either takes a number or steps over one character, so the loop ends on every
    // input. "x12" gives 12, and an empty text gives an empty list, so callers must check the size
    // before indexing.
    std::vector<double> out;
    const char* p = s.c_str();
    while (*p) {
        char* end = nullptr;
        const double v = zx::cstrtod(p, &end);
        if (end == p) {
            ++p;
            continue;
        }
        out.push_back(v);
        p = end;
        if (*p == '-') ++p;
    }
    return out;
}

std::vector<std::string> splitItems(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        // Empty parts are kept: "a,,b" gives three items, and an empty text gives one empty item.
        const size_t comma = s.find(',', from);
        out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

void fillChoices(CCellMultiChoice* mc, const std::string& items, const std::string& value) {
    mc->ClearChoices();
    DWORD index = 0;
    for (const std::string& item : splitItems(items)) {
        CCellMultiChoice::tagCHOICEDATA d;
        d.mask = 0x09;
        d.text = item;
        d.extra = index++;
        mc->AddChoice(d);
    }
    CCellDX dx;
    // The cell's data is read, given the new text and written back, so fields other than the text
    // go back as they were.
    mc->GetData(dx);
    dx.SetString(value);
    mc->SetData(dx);
}

// Prepares an optional output of a range query; null is allowed and skipped. VariantClear reads
// the old type and frees what it held, so the caller must pass an initialised VARIANT. The value
// starts as zero and stays so if no cell is found.
void setOut(VARIANT* v, VARTYPE vt) {
    if (!v) return;
    VariantClear(v);
    v->vt = vt;
    v->dblVal = 0;
    if (vt == VT_I2) v->iVal = 0;
}

// The control's window: hosts the grid, passes its messages to the
// control and takes dropped row and column IDs.
class ListEditorCtrlWnd final : public Wnd {
public:
    ListEditorCtrlWnd(CListEditorCtrlCtrl* ctl, QWidget* parent) : Wnd(parent), ctl_(ctl) {
        setAcceptDrops(true);
        // Focus is watched for the whole application because it may sit in a child of this window.
        // Moving from one child to another gives hadIt and hasIt both true and is no loss; only
        // leaving the window altogether calls OnKillFocus.
        focus_ = QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
            const bool hadIt = old && (old == this || isAncestorOf(old));
            const bool hasIt = now && (now == this || isAncestorOf(now));
            if (hadIt && !hasIt) ctl_->OnKillFocus();
        });
    }
    ~ListEditorCtrlWnd() override {
        // No focus events from a window on its way out.
        QObject::disconnect(focus_);
        // Deleted here, while this window and its connections still exist, so the destroyed
        // handler set in OnCreateWindow runs and clears grid_.
        delete ctl_->Grid();
    }
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override { return ctl_->OnGridMessage(msg, w, l); }
    bool OnEraseBkgnd(DC&) override { return true; }
    void OnPaint(DC& dc) override { ctl_->OnDraw(dc, GetClientRect()); }
    void OnSize(UINT, int cx, int cy) override { ctl_->OnSize(cx, cy); }

protected:
    // Tells the origin by place: a point inside the source rectangle counts as the source grid.
    // The rectangle is compared in screen coordinates, so the local position is mapped first. Data
    // without the property gives an empty rectangle, which contains nothing, so the result is then
    // true.
    bool fromOtherGrid(const QMimeData* data, QPoint at) const {
        const QRect source = data->property("sourceRect").toRect();
        return !source.contains(mapToGlobal(at));
    }
    void dragEnterEvent(QDragEnterEvent* e) override {
        // Only the format is judged on entry; DropEnabled and the position are judged on each
        // move, so the answer can change during one drag.
        if (!e->mimeData()->hasFormat(CListEditorWnd::kDragMime)) return e->ignore();
        e->setDropAction(Qt::MoveAction);
        e->accept();
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (!ctl_->DropEnabled() || !fromOtherGrid(e->mimeData(), e->position().toPoint())) return e->ignore();
        e->setDropAction(Qt::MoveAction);
        e->accept();
    }
    void dropEvent(QDropEvent* e) override {
        if (!ctl_->DropEnabled() || e->dropAction() != Qt::MoveAction) return e->ignore();
        const QByteArray raw = e->mimeData()->data(CListEditorWnd::kDragMime);
        // The bytes are taken as UTF-16, two to a character, and copied rather than cast, since a
        // byte array promises no alignment for char16_t. An odd last byte is dropped: 5 bytes give
        // 2 characters.
        std::u16string text(size_t(raw.size() / 2), u'\0');
        std::memcpy(text.data(), raw.data(), text.size() * 2);
        const std::string digits = zx::toUtf8(text);
        ctl_->OnDropId(int16_t(zx::cstrtoll(digits.c_str())));
        e->acceptProposedAction();
    }

private:
    CListEditorCtrlCtrl* ctl_;
    QMetaObject::Connection focus_;
};

}  // namespace

CListEditorCtrlCtrl::CListEditorCtrlCtrl(IUnknown* outer, zx::com::ModuleLock* lock)
    : CControlBase(outer, lock, CLSID_ListEditorCtrl, DIID__DListEditorCtrl, DIID__DListEditorCtrlEvents, true) {}

// The window's destructor calls back into this object for Grid(), so the window has to go while
// the control is still complete.
CListEditorCtrlCtrl::~CListEditorCtrlCtrl() { DestroyControlWindow(); }

std::span<const zx::com::DispMember> CListEditorCtrlCtrl::Members() const {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    using zx::com::dispPut;
    using C = CListEditorCtrlCtrl;
// The name is used twice, as the member function and as the text scripts look up, so renaming a
// method here also renames it for callers.
#define RW(id, name) dispGet<&C::get_##name>(id, #name), dispPut<&C::put_##name>(id, #name)
// The put entry leads to put_ReadOnly, so assigning to such a property returns
// CTL_E_SETNOTSUPPORTED.
#define RO(id, name) dispGet<&C::get_##name>(id, #name), dispPut<&C::put_ReadOnly>(id, #name)
#define M(id, name) dispMethod<&C::name>(id, #name)
    // Get and put of a property share one id. A caller may hold the number instead of the name, so
    // an id in use has to stay with its method.
    static const zx::com::DispMember table[] = {
        RW(1, Cols), RW(2, TextColor), RW(3, TitleTextColor), RW(4, ListBkColor), RW(5, RowBkColor),
        RW(6, CurRow), RW(7, StartCol), RW(8, BestFitActiveCol), RW(9, HaveAsteriskRow), RW(10, ColBased),
        RW(11, EnableColDrag), RW(12, EnableDrag), RW(13, EnableAsDropZone), RW(14, GetContextHelp),
        RW(15, GroupingEnabled), RO(16, IsReady), RO(17, NumRows), RO(18, NumGroups),
        M(19, LoadFromResource), M(20, AddRow), M(21, DeleteRow), M(22, CellType), M(23, ColHeaderText),
        M(24, MakeTextCell), M(25, MakeIntCell), M(26, MakeIntRangeCell), M(27, MakeIntSliderCell),
        M(28, MakeRealCell), M(29, MakeRealRangeCell), M(30, MakeRealRangeCell2), M(31, MakeBoolCell),
        M(32, MakeBoolTextCell), M(33, DeleteCol), M(34, InitializingRowReply), M(35, GetRowID),
        M(36, TextCellValue), M(37, IntCellValue), M(38, RealCellValue), M(39, SetCellInt), M(40, SetCellReal),
        M(41, SetCellText), M(42, MoveToCell), M(43, AddColText), M(44, RealRangeCellValue),
        M(45, RealRangeCellValueMin), M(46, RealRangeCellValueMax), M(47, IntRangeCellValue),
        M(48, BoolCellValue), M(49, SetCellBool), M(50, SetCellRealRange), M(51, SetCellIntRange),
        M(52, SetCellRealRange2), M(53, GetXML), M(54, GetColID), M(55, MakeMultiChoiceCell), M(56, SetRowID),
        M(57, AddColReal), M(58, AddColBool), M(59, AddColBoolWithText), M(60, AddColInt),
        M(61, AddColIntRange), M(62, AddColRealRange), M(63, AddColRealRange2), M(64, AddColIntSlider),
        M(65, AddColMultiChoice), M(66, FindEntry), M(67, SetFocus), M(68, SetCellIntSlider),
        M(69, CreateGroup), M(70, TestMenuItem_1), M(71, TestMenuItem_2), M(72, GetColMax),
        M(73, CreateTemplateRow), M(74, LoadScanListResource), M(75, LoadScans),
        M(76, LoadPerMethodListResource), M(77, LoadPerMethodSettings), M(78, AddScanEvent), M(79, IsGroupRow),
        M(80, GetScansAsXML), M(81, IsGroupMemberRow), M(82, IsGroupHeaderRow), M(83, GetGroupHeaderRowFromRow),
        M(84, UpdateGroupMemberCells), M(85, Ungroup), M(86, GetCellMultiChoiceCurrentIndex),
        M(87, GetCellMultiChoiceTextAtIndex),
        dispMethod<&CControlBase::Refresh>(DISPID_REFRESH, "Refresh"),
        dispGet<&CControlBase::get_Enabled>(DISPID_ENABLED, "Enabled"),
        dispPut<&CControlBase::put_Enabled>(DISPID_ENABLED, "Enabled"),
        dispMethod<&C::AboutBox>(DISPID_ABOUTBOX, "AboutBox"),
    };
#undef RW
#undef RO
#undef M
    return table;
}

void CListEditorCtrlCtrl::DoPropExchange(PropExchange& px) {
    px.Short("Cols", cols_, 1);
    px.Short("CurRow", curRow_, 0);
    px.Short("StartCol", startCol_, 1);
    px.Long("TextColor", textColor_, 0);
    px.Long("TitleTextColor", titleTextColor_, 0);
    px.Long("RowBkColor", rowBkColor_, 0xFFFFFF);
    px.Long("ListBkColor", listBkColor_, 0xFFFFFF);
    px.Bool("BestFitActiveCol", bestFit_, false);
    px.Bool("HaveAsteriskRow", asteriskRow_, false);
    px.Bool("ColBased", colBased_, false);
    px.Bool("EnableColDrag", colDrag_, false);
    px.Bool("EnableDrag", rowDrag_, false);
    // The one flag here whose default is true: a new control takes drops unless the host says
    // otherwise.
    px.Bool("EnableAsDropZone", dropZone_, true);
    px.Bool("GroupingEnabled", grouping_, false);
}

QWidget* CListEditorCtrlCtrl::OnCreateWindow(QWidget* parent) {
    auto* w = new ListEditorCtrlWnd(this, parent);
    grid_ = new CListEditorWnd(w, w);
    grid_->Initialise(cols_);
    // A window not yet laid out can be 0 by 0; the grid still gets at least one pixel each way,
    // and OnSize sets its real size later.
    grid_->Create(kStyle, Rect{0, 0, std::max(w->width(), 1), std::max(w->height(), 1)}, w, 1);
    grid_->SetKeyHook([this](UINT key, UINT flags) { return OnNavigationKey(key, flags); });
    // Once the grid is gone, methods that test grid_ see null and give their no-grid answers
    // instead of using a dead pointer.
    QObject::connect(grid_, &QObject::destroyed, w, [this] { grid_ = nullptr; });
    applyPersistedFlags();
    return w;
}

// The page gives grouping and dragging as params: they reach the grid
// whether they were set before or after it was made.
void CListEditorCtrlCtrl::applyPersistedFlags() {
    if (!grid_) return;
    grid_->GroupingEnabled(grouping_);
    grid_->EnableDrag(rowDrag_);
    grid_->EnableColDrag(colDrag_);
}

HRESULT CListEditorCtrlCtrl::put_ReadOnly(VARIANT) { return CTL_E_SETNOTSUPPORTED; }

// ---- window -------------------------------------------------------------------------------------

LRESULT CListEditorCtrlCtrl::OnGridMessage(UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case CListEditorWnd::WM_LE_CELLCHANGE: {
        // A move to another cell is reported three ways: the row as event 2, the column as event
        // 4, and both as event 7 with false, where a change of data sends true.
        const auto col = int16_t(w), row = int16_t(l);
        FireEvent(2, {vShort(row)});
        FireEvent(4, {vShort(col)});
        FireEvent(7, {vShort(col), vShort(row), vBool(false)});
        if (bestFit_ && grid_) grid_->BestFitActiveColumn(col);
        return 0;
    }
    // cols_ is this control's own count and does not follow the grid by itself, so it is lowered
    // here; GetXML and the check in put_StartCol depend on it.
    case CListEditorWnd::WM_LE_COLDRAGGED: --cols_; return 0;
    case CListEditorWnd::WM_LE_CONTEXTHELP: FireEvent(8); return 0;
    case CListEditorWnd::WM_LE_HIGHLIGHT: FireEvent(9, {vShort(int16_t(w)), vShort(int16_t(l))}); return 0;
    case CListEditorWnd::WM_LE_DBLCLICK: FireEvent(10, {vShort(int16_t(w)), vShort(int16_t(l))}); return 0;
    default: break;
    }
    if (msg == CCell::s_wmCELL_DATACHANGED) {
        // Column and row share one parameter, the column in the low word and the row in the high
        // one: 0x00030002 is column 2, row 3.
        const auto col = int16_t(l & 0xFFFF), row = int16_t((l >> 16) & 0xFFFF);
        // Captions are renewed before the event goes out, so a handler that reads the rows finds
        // them up to date.
        if (col == 0 && grid_) grid_->ReCaptionRows();
        FireEvent(7, {vShort(col), vShort(row), vBool(true)});
        return 0;
    }
    if (msg == CCell::s_wmCELL_STOPEDIT && grid_) grid_->StopEdit();
    return 0;
}

// Moves the current cell for Tab, Return, Up and Down, and returns true only when it has handled
// the key. Ctrl combinations, Shift+Tab and context help mode are left alone, as is a grid with no
// row below the titles.
bool CListEditorCtrlCtrl::OnNavigationKey(UINT key, UINT flags) {
    using namespace zx::widgetry;
    if (!grid_ || contextHelp_ || (flags & CListEditor::kCtrl)) return false;
    if (key != VK_TAB && key != VK_RETURN && key != VK_UP && key != VK_DOWN) return false;
    if (key == VK_TAB && (flags & CListEditor::kShift)) return false;
    const int rows = grid_->GetRows(), cols = grid_->GetCols();
    if (rows < 2 || cols < 1) return false;
    int row = grid_->GetCurrentRow(), col = grid_->GetCurrentCol();
    // put_StartCol accepts a value equal to the column count, so the start is clamped to a real
    // column. The test for cols < 1 above keeps the clamp's bounds in order.
    const int first = std::clamp<int>(startCol_, 0, cols - 1);
    // Wraps back to the start column and not to column 0: with 4 columns and StartCol 1, column 3
    // is followed by column 1.
    auto nextCol = [&] { col = col + 1 < cols ? col + 1 : first; };
    if (key == VK_TAB || key == VK_RETURN) {
        // With 4 columns, 5 rows and StartCol 1, Tab goes from row 2, column 3 to row 3, column 1,
        // and from the last cell (row 4, column 3) back to row 1, column 1. Row 0 is skipped
        // because it holds the titles.
        if (col + 1 < cols) {
            ++col;
        } else {
            col = first;
            row = row + 1 < rows ? row + 1 : 1;
        }
    } else if (key == VK_UP) {
        // In the top data row Up has nowhere to go, so it steps to the next column and stays in
        // the row; Down does the same in the last row.
        if (row <= 1) nextCol();
        else --row;
    } else {
        if (row >= rows - 1) nextCol();
        else ++row;
    }
    grid_->SetRow(row);
    grid_->SetCol(col);
    grid_->setFocus(Qt::OtherFocusReason);
    return true;
}

void CListEditorCtrlCtrl::OnDraw(DC& dc, const Rect& rc) {
    dc.fillSolidRect(rc, contextHelp_ ? rgb(64, 64, 64) : rgb(255, 255, 255));
    if (grid_) grid_->update();
}

void CListEditorCtrlCtrl::OnSize(int cx, int cy) {
    if (grid_) grid_->setGeometry(0, 0, cx, cy);
}

void CListEditorCtrlCtrl::OnKillFocus() { FireEvent(6); }

void CListEditorCtrlCtrl::OnDropId(int16_t id) { FireEvent(5, {vShort(id)}); }

HRESULT CListEditorCtrlCtrl::AboutBox() {
    QMessageBox::about(Window(), "About ListEditorCtrl", "ListEditorCtrl Control, Version 1.0");
    return S_OK;
}

// ---- properties ------------------------------------------------------------------------------------

HRESULT CListEditorCtrlCtrl::put_Cols(int16_t v) {
    // The first check that fails decides the error. The count can be set only outside user mode,
    // only to 1 or more, and only while no resource has defined the columns.
    if (!grid_) return noList();
    if (AmbientUserMode()) return ThrowError(20001);
    if (v < 1) return ThrowError(20002);
    if (fromResource_) return ThrowError(20004);
    cols_ = v;
    grid_->Initialise(v);
    InvalidateControl();
    SetModifiedFlag();
    return S_OK;
}

// Shared by three colour properties, with the grid's setter passed as a member pointer. The value
// is stored as the host gave it and translated only for the grid, so the property keeps its
// original form, which may name a system colour.
HRESULT CListEditorCtrlCtrl::setColour(LONG& member, LONG v, void (CListDisplay::*apply)(COLORREF)) {
    if (!grid_) return noList();
    member = v;
    (grid_->*apply)(TranslateColor(v));
    grid_->Invalidate();
    InvalidateControl();
    SetModifiedFlag();
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::put_TextColor(LONG v) { return setColour(textColor_, v, &CListDisplay::SetTextColor); }

HRESULT CListEditorCtrlCtrl::put_TitleTextColor(LONG v) {
    return setColour(titleTextColor_, v, &CListDisplay::SetTitleTextColor);
}

HRESULT CListEditorCtrlCtrl::put_ListBkColor(LONG v) {
    return setColour(listBkColor_, v, &CListDisplay::SetListBkColor);
}

// Colours the one row chosen by CurRow, so a script sets CurRow first. CurRow itself only stores a
// number and does not move the grid's current cell; MoveToCell does that.
HRESULT CListEditorCtrlCtrl::put_RowBkColor(LONG v) {
    if (!grid_ || curRow_ < 0) return noList();
    rowBkColor_ = v;
    grid_->SetRowBkColor(curRow_, TranslateColor(v));
    grid_->Invalidate();
    InvalidateControl();
    SetModifiedFlag();
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::put_CurRow(int16_t v) {
    curRow_ = v;
    SetModifiedFlag();
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::put_StartCol(int16_t v) {
    if (!grid_) return noList();
    // The upper bound is cols_ itself, one past the last column; OnNavigationKey clamps the value
    // when it uses it.
    if (v < 0 || v > cols_) return ThrowError(20013);
    startCol_ = v;
    SetModifiedFlag();
    return S_OK;
}

// The member is set before apply runs, because apply reads it. Any non-zero value counts as true,
// so 1 and a script's true (-1) are alike. Without a grid the setters still succeed, and
// applyPersistedFlags hands over grouping and the two drag flags when the grid is made.
#define ZX_FLAG_PROP(name, member, apply)         \
    HRESULT CListEditorCtrlCtrl::put_##name(LONG v) { \
        member = v != 0;                          \
        apply;                                    \
        SetModifiedFlag();                        \
        return S_OK;                              \
    }
// A flag with an empty apply is looked up when it is needed: bestFit_ on a cell change,
// asteriskRow_ when a column is added and in GetXML, colBased_ in GetXML.
ZX_FLAG_PROP(BestFitActiveCol, bestFit_, (void)0)
ZX_FLAG_PROP(HaveAsteriskRow, asteriskRow_, (void)0)
ZX_FLAG_PROP(ColBased, colBased_, (void)0)
ZX_FLAG_PROP(EnableColDrag, colDrag_, if (grid_) grid_->EnableColDrag(colDrag_))
ZX_FLAG_PROP(EnableDrag, rowDrag_, if (grid_) grid_->EnableDrag(rowDrag_))
ZX_FLAG_PROP(EnableAsDropZone, dropZone_, (void)0)
ZX_FLAG_PROP(GetContextHelp, contextHelp_, if (grid_) grid_->SetContextHelpMode(contextHelp_); InvalidateControl())
ZX_FLAG_PROP(GroupingEnabled, grouping_, if (grid_) grid_->GroupingEnabled(grouping_))
#undef ZX_FLAG_PROP

// ---- building the grid ------------------------------------------------------------------------------

bool CListEditorCtrlCtrl::IsSystemResourceModule(const std::string& fileName) {
    // A bare file name of one of the system's own libraries; a path or
    // any other library is never loaded on a script's word.
    if (fileName.find_first_of("/\\") != std::string::npos) return false;
    // Case is folded first, so "Widgetry.dll" as LoadScanListResource writes it passes.
    const std::string name = zx::foldCase(fileName);
    return name == "widgetry.dll" || name == "instlink.dll";
}

HRESULT CListEditorCtrlCtrl::LoadFromResource(BSTR fileName, int16_t id, LONG* r) {
    *r = 0;
    if (!grid_) return noList();
    const std::string file = bstrToUtf8(fileName);
    if (!IsSystemResourceModule(file)) return ThrowError(20003);
    const std::string path = zx::com::moduleFilePath(file);
    void* lib = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return ThrowError(20003);
    // Drops the extension: "Widgetry.dll" gives "Widgetry". The length is certain to be enough,
    // since only the two names accepted above get this far. A new accepted name must also end in a
    // four-character extension.
    const std::string module = file.substr(0, file.size() - 4);
    CListManager manager;
    // The library is held open just while the list is built, so nothing put into the grid may rely
    // on it being loaded afterwards.
    const bool built = manager.CreateList(*grid_, module, DWORD(id), true);
    dlclose(lib);
    // A definition the library does not carry builds nothing and says so.
    if (!built) return S_OK;
    // From here on put_Cols is refused with 20004. Event 1 then tells the host how many rows there
    // are, the title row included.
    fromResource_ = true;
    FireEvent(1, {vShort(int16_t(grid_->GetRows()))});
    *r = 1;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::LoadScanListResource(int16_t instrumentId, int16_t scanType, LONG* r) {
    // A bad argument does not fail the call: it returns S_OK and puts -2 for the instrument or -3
    // for the scan type in the result.
    if (instrumentId != 0 && instrumentId != 1) return *r = -2, S_OK;
    if (scanType != 0 && scanType != 1) return *r = -3, S_OK;
    // Indexed by instrument, then by scan type: instrument 1 with scan type 0 loads resource 226.
    // The two checks above keep both indexes in range.
    static constexpr int16_t kIds[2][2] = {{224, 225}, {226, 227}};
    Bstr file(std::string_view("Widgetry.dll"));
    HRESULT hr = LoadFromResource(file.get(), kIds[instrumentId][scanType], r);
    if (FAILED(hr)) return hr;
    // Kept for GetScansAsXML, which picks its element name by it.
    scanType_ = scanType;
    grid_->SetScanType(scanType, instrumentId);
    grid_->SetCaptionPrefix(scanType == 0 ? "FS" : "SIM");
    // The resource decides the number of columns, so cols_ is taken from the grid again.
    cols_ = int16_t(grid_->GetCols());
    grid_->CreateTemplateRow(1);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::LoadPerMethodListResource(int16_t, LONG* r) {
    Bstr file(std::string_view("Widgetry.dll"));
    return LoadFromResource(file.get(), 223, r);
}

HRESULT CListEditorCtrlCtrl::LoadPerMethodSettings(int16_t, BSTR, LONG* r) {
    *r = 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddRow(LONG duplicate, LONG refresh, int16_t* r) {
    if (!grid_) return noList();
    // AddRow returns the new row count, so the new row is at rows - 1, and the script too receives
    // the count and not the index.
    const int rows = grid_->AddRow(duplicate != 0, refresh != 0);
    // A count of 2 means the titles and the new row, so there was no earlier data row to copy even
    // if a duplicate was asked for. Cells of the new row that have no owner yet are initialised
    // with their column's width; cells with an owner are left alone.
    if (!duplicate || rows <= 2)
        for (int c = 0; c < grid_->GetCols(); ++c) {
            CCell* cell = grid_->GetCell(c, rows - 1);
            const CCell* title = grid_->GetCell(c, 0);
            if (cell && title && !cell->GetOwner())
                cell->Initialise(grid_, title->GetWidth(), 0, title->IsFixedWidth());
        }
    *r = int16_t(rows);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::DeleteRow(int16_t row, LONG refresh, int16_t* r) {
    if (!grid_) return noList();
    *r = int16_t(grid_->DeleteRow(row, refresh != 0));
    return S_OK;
}

// Takes the row first, while the grid's GetCell and SetCell take the column first. Gives null
// without a grid.
CCell* CListEditorCtrlCtrl::cell(int row, int col) const { return grid_ ? grid_->GetCell(col, row) : nullptr; }

// Puts a new cell into the grid and takes charge of it either way: on success the grid holds the
// pointer, on failure it is deleted here, so callers must not touch it again. The column must have
// a title cell, which supplies the width, and grid_ must not be null.
bool CListEditorCtrlCtrl::place(CCell* c, int16_t style, int16_t row, int16_t col) {
    const CCell* title = grid_->GetCell(col, 0);
    if (!title || row < 0 || row >= grid_->GetRows()) {
        delete c;
        return false;
    }
    // Going through uint16_t stops sign extension: style -32768 becomes 0x8000 and not 0xFFFF8000,
    // which would switch on sixteen more attribute bits.
    c->Initialise(grid_, title->GetWidth(), DWORD(uint16_t(style)), title->IsFixedWidth());
    grid_->SetCell(col, row, c);
    grid_->InvalidateRect(grid_->GetClientRect());
    return true;
}

HRESULT CListEditorCtrlCtrl::CellType(int16_t row, int16_t col, int16_t type) {
    if (!grid_) return noList();
    // Types other than these two are ignored without an error, as is a bad row or column below.
    if (type != CCell::CellMultiChoice && type != CCell::CellRealRange2) return S_OK;
    CCell* c = CreateCellOfType(DWORD(type));
    const CCell* title = grid_->GetCell(col, 0);
    if (!c || !title || row < 0 || row >= grid_->GetRows()) {
        // Deleting null is allowed, so this covers a cell that could not be made as well as one
        // with no place to go.
        delete c;
        return S_OK;
    }
    // Splits the width evenly in whole numbers: 3 columns give 33 each. The max keeps a count of 0
    // from dividing by zero.
    c->Initialise(grid_, 100 / std::max<int>(cols_, 1), CCell::Edit, false);
    grid_->SetCell(col, row, c);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::ColHeaderText(int16_t col, int16_t widthPercent, int16_t id, LONG widthFixed, BSTR text) {
    // The title cell is in row 0. A column without a text title is passed over without an error.
    auto* title = dynamic_cast<CCellText*>(cell(0, col));
    if (!title) return S_OK;
    title->SetText(bstrToUtf8(text));
    // Title is added to the attributes already there. GetXML skips cells that carry it.
    title->SetAttributes(title->GetAttributes() | CCell::Title);
    title->SetColID(id);
    title->SetWidth(widthPercent);
    title->SetFixedWidth(widthFixed != 0);
    grid_->Invalidate();
    return S_OK;
}

// Body shared by the Make methods. It uses the caller's parameters r, style, row and col by name
// and returns for the caller, so nothing can follow it. Several set-up calls are joined by commas
// inside parentheses to count as one macro argument. Without a grid the result is 0 with S_OK, and
// no cell is made.
#define ZX_MAKE_CELL(Type, setup)                            \
    *r = 0;                                                  \
    if (!grid_) return S_OK;                                 \
    auto* c = new Type;                                      \
    setup;                                                   \
    *r = place(c, style, row, col) ? 1 : 0;                  \
    return S_OK;

HRESULT CListEditorCtrlCtrl::MakeTextCell(BSTR text, int16_t style, int16_t row, int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellText, c->SetText(bstrToUtf8(text)))
}

HRESULT CListEditorCtrlCtrl::MakeIntCell(int16_t value, int16_t style, int16_t min, int16_t max, int16_t row,
                                         int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellInt, (c->SetLimits(min, max), c->SetValue(value)))
}

HRESULT CListEditorCtrlCtrl::MakeIntRangeCell(int16_t low, int16_t high, int16_t style, int16_t min, int16_t max,
                                              int16_t row, int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellIntRange, (c->SetLimits(min, max), c->SetRange(low, high)))
}

HRESULT CListEditorCtrlCtrl::MakeIntSliderCell(int16_t value, int16_t style, int16_t min, int16_t max, int16_t row,
                                               int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellIntSlider, (c->SetLimits(min, max), c->SetValue(value)))
}

HRESULT CListEditorCtrlCtrl::MakeRealCell(double value, int16_t style, double min, double max, int16_t dp,
                                          int16_t row, int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellReal, (c->SetLimits(min, max, dp), c->SetValue(value)))
}

HRESULT CListEditorCtrlCtrl::MakeRealRangeCell(double low, double high, int16_t style, double min, double max,
                                               int16_t dp, int16_t row, int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellRealRange, (c->SetLimits(min, max, dp), c->SetRange(low, high)))
}

HRESULT CListEditorCtrlCtrl::MakeRealRangeCell2(double low, double high, double low2, double high2, int16_t style,
                                                double min, double max, double min2, double max2, int16_t dp,
                                                int16_t dp2, int16_t row, int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellRealRange2, (c->SetLimits(min, max, dp, min2, max2, dp2), c->SetRange(low, high, low2, high2)))
}

HRESULT CListEditorCtrlCtrl::MakeBoolCell(LONG state, int16_t style, int16_t row, int16_t col, LONG* r) {
    // Any non-zero state is on here, while SetCellBool takes only 1 and -1 as on.
    ZX_MAKE_CELL(CCellBool, c->SetState(state != 0))
}

HRESULT CListEditorCtrlCtrl::MakeBoolTextCell(BSTR on, BSTR off, LONG state, LONG graphic, int16_t style,
                                              int16_t row, int16_t col, LONG* r) {
    ZX_MAKE_CELL(CCellBoolWithText, (c->SetTextOn(bstrToUtf8(on)), c->SetTextOff(bstrToUtf8(off)),
                                     c->EnableGraphic(graphic != 0), c->SetState(state != 0)))
}

HRESULT CListEditorCtrlCtrl::MakeMultiChoiceCell(BSTR value, BSTR items, int16_t style, int16_t row, int16_t col,
                                                 LONG* r) {
    ZX_MAKE_CELL(CCellMultiChoice, fillChoices(c, bstrToUtf8(items), bstrToUtf8(value)))
}
#undef ZX_MAKE_CELL

HRESULT CListEditorCtrlCtrl::DeleteCol(int16_t col, LONG* r) {
    *r = 0;
    if (!grid_) return S_OK;
    const int before = grid_->GetCols();
    // cols_ is lowered only if the grid really lost a column; the result is 1 in both cases.
    if (grid_->DeleteCol(col, true) < before) --cols_;
    *r = 1;
    return S_OK;
}

// ---- columns ----------------------------------------------------------------------------------------------

void CListEditorCtrlCtrl::removeAsteriskRow() {
    const int last = grid_->GetRows() - 1;
    auto* first = dynamic_cast<CCellText*>(grid_->GetCell(0, last));
    // Only a last row with "*" in column 0 is taken off, so addCol need not know whether one is
    // present. The test last >= 1 protects the title row.
    if (last >= 1 && first && first->GetText() == "*") grid_->DeleteRow(last, false);
}

void CListEditorCtrlCtrl::addAsteriskRow() {
    // AddRow gives the new count, so one less is the index of the row just added.
    const int row = grid_->AddRow(false, false) - 1;
    for (int c = 0; c < grid_->GetCols(); ++c) {
        auto* t = new CCellText;
        const CCell* title = grid_->GetCell(c, 0);
        // Only column 1 can be edited in this row; the other cells get no attributes. The width
        // comes from the column's title cell.
        t->Initialise(grid_, title->GetWidth(), c == 1 ? DWORD(CCell::Edit) : DWORD(0), title->IsFixedWidth());
        if (c == 0) t->SetText("*");
        grid_->SetCell(c, row, t);
    }
}

// Common end of the AddCol methods. proto serves as the model for the new column and is freed on
// return, with or without a grid, so the grid must not keep the pointer. Returns the index of the
// new last column, or 0 without a grid.
int16_t CListEditorCtrlCtrl::addCol(BSTR title, CCell* proto, LONG refresh, int16_t id) {
    std::unique_ptr<CCell> owned(proto);
    if (!grid_) return 0;
    // The asterisk row is taken off and built afresh around the change, so that it also has a cell
    // of its own kind in the new column.
    if (asteriskRow_) removeAsteriskRow();
    ++cols_;
    proto->Initialise(grid_, 0, proto->GetAttributes() | CCell::Edit, false);
    const std::string t = bstrToUtf8(title);
    // The position given is the present count, which puts the column at the end: with 3 columns it
    // goes in at 3, and 3 is the index returned below.
    grid_->AddCol(t.c_str(), proto, int16_t(grid_->GetCols()), id, refresh != 0);
    if (asteriskRow_) addAsteriskRow();
    return int16_t(grid_->GetCols() - 1);
}

HRESULT CListEditorCtrlCtrl::AddColText(BSTR title, BSTR value, LONG refresh, int16_t id, int16_t* r) {
    auto* c = new CCellText;
    c->SetText(bstrToUtf8(value));
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColReal(BSTR title, double value, double min, double max, int16_t dp, LONG refresh,
                                        int16_t id, int16_t* r) {
    auto* c = new CCellReal;
    c->SetLimits(min, max, dp);
    c->SetValue(value);
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColBool(BSTR title, LONG value, LONG refresh, int16_t id, int16_t* r) {
    auto* c = new CCellBool;
    c->SetState(value != 0);
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColBoolWithText(BSTR title, LONG value, BSTR onText, BSTR offText, LONG refresh,
                                                int16_t id, int16_t* r) {
    auto* c = new CCellBoolWithText;
    c->SetTextOn(bstrToUtf8(onText));
    c->SetTextOff(bstrToUtf8(offText));
    c->EnableGraphic(true);
    c->SetState(value != 0);
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColInt(BSTR title, int16_t value, int16_t min, int16_t max, LONG refresh, int16_t id,
                                       int16_t* r) {
    auto* c = new CCellInt;
    c->SetLimits(min, max);
    c->SetValue(value);
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColIntSlider(BSTR title, int16_t value, int16_t min, int16_t max, LONG refresh,
                                             int16_t id, int16_t* r) {
    auto* c = new CCellIntSlider;
    c->SetLimits(min, max);
    c->SetValue(value);
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColIntRange(BSTR title, BSTR value, int16_t min, int16_t max, LONG refresh,
                                            int16_t id, int16_t* r) {
    auto* c = new CCellIntRange;
    c->SetLimits(min, max);
    const auto n = rangeNumbers(bstrToUtf8(value));
    // One number stands for both ends: "7" gives 7 to 7. Fractions are cut off, so "1.9-3.7" gives
    // 1 to 3. A text without numbers leaves the range as the cell was made.
    if (!n.empty()) c->SetRange(int(n[0]), int(n.size() > 1 ? n[1] : n[0]));
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColRealRange(BSTR title, BSTR value, double min, double max, int16_t dp,
                                             LONG refresh, int16_t id, int16_t* r) {
    auto* c = new CCellRealRange;
    c->SetLimits(min, max, dp);
    const auto n = rangeNumbers(bstrToUtf8(value));
    // One number again stands for both ends, but fractions are kept: "1.5" gives 1.5 to 1.5.
    if (!n.empty()) c->SetRange(n[0], n.size() > 1 ? n[1] : n[0]);
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColRealRange2(BSTR title, BSTR value, double min, double max, double min2,
                                              double max2, int16_t dp, LONG refresh, int16_t id, int16_t* r) {
    auto* c = new CCellRealRange2;
    // One dp serves both ranges here, while MakeRealRangeCell2 takes one for each.
    c->SetLimits(min, max, dp, min2, max2, dp);
    const auto n = rangeNumbers(bstrToUtf8(value));
    // All four numbers are needed: "1-2,3-4" gives 1, 2, 3 and 4, the comma being stepped over by
    // rangeNumbers. With fewer the cell keeps the range it was made with.
    if (n.size() >= 4) c->SetRange(n[0], n[1], n[2], n[3]);
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddColMultiChoice(BSTR title, BSTR value, BSTR items, LONG refresh, int16_t id,
                                               int16_t* r) {
    auto* c = new CCellMultiChoice;
    fillChoices(c, bstrToUtf8(items), bstrToUtf8(value));
    *r = addCol(title, c, refresh, id);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::GetColID(int16_t col, int16_t* r) {
    // An id of 0 in the result can also mean that there is no text title at this column.
    const auto* title = dynamic_cast<const CCellText*>(cell(0, col));
    *r = title ? title->GetColID() : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::GetColMax(int16_t, double* r) {
    *r = 0;
    return S_OK;
}

// ---- values --------------------------------------------------------------------------------------------------

HRESULT CListEditorCtrlCtrl::InitializingRowReply(LONG accept) {
    rowReply_ = accept != 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::GetRowID(int16_t row, int16_t* r) {
    *r = grid_ ? int16_t(grid_->GetRowID(row)) : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetRowID(int16_t id, int16_t row) {
    // The id is sign-extended, so -1 is passed on as 0xFFFFFFFF, which narrows back to -1 in
    // GetRowID. An id of 0 makes GetXML leave the row's values out.
    if (grid_) grid_->SetRowID(row, DWORD(int32_t(id)));
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::TextCellValue(int16_t row, int16_t col, BSTR* r) {
    const auto* t = dataCell<CCellText>(row, col);
    *r = allocBstr(t ? t->GetText() : std::string());
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::IntCellValue(int16_t row, int16_t col, int16_t* r) {
    // A result of 0 can mean a stored 0 or that no such cell was found.
    const auto* c = dataCell<CCellInt>(row, col);
    *r = c ? int16_t(c->GetValue()) : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::RealCellValue(int16_t row, int16_t col, double* r) {
    const auto* c = dataCell<CCellReal>(row, col);
    *r = c ? c->GetValue() : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetCellInt(int16_t value, int16_t row, int16_t col) {
    changeData<CCellInt>(row, col, [&](CCellInt& c) { c.SetValue(value); });
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetCellIntSlider(int16_t value, int16_t row, int16_t col) {
    return SetCellInt(value, row, col);
}

HRESULT CListEditorCtrlCtrl::SetCellReal(double value, int16_t row, int16_t col) {
    change<CCellReal>(row, col, [&](CCellReal& c) { c.SetValue(value); });
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetCellText(BSTR value, LONG row, int16_t col) {
    change<CCellText>(int(row), col, [&](CCellText& c) { c.SetText(bstrToUtf8(value)); });
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::MoveToCell(int16_t row, int16_t col, LONG focus, LONG* r) {
    *r = 0;
    if (!grid_) return S_OK;
    grid_->SetCol(col);
    grid_->SetRow(row);
    if (focus) grid_->setFocus(Qt::OtherFocusReason);
    *r = 1;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetFocus(LONG row, int16_t col) {
    if (!grid_) return S_OK;
    grid_->SetRow(int(row));
    grid_->SetCol(col);
    // The grid takes the focus on each call here, while MoveToCell leaves that to its focus
    // argument.
    grid_->setFocus(Qt::OtherFocusReason);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::RealRangeCellValue(int16_t row, int16_t col, VARIANT* min, VARIANT* max, LONG* r) {
    // Both outputs are set to zero first, so a script that ignores the result reads 0 and not old
    // contents when there is no range cell.
    setOut(min, VT_R8);
    setOut(max, VT_R8);
    *r = 0;
    const auto* c = dataCell<CCellRealRange>(row, col);
    if (!c) return S_OK;
    if (min) min->dblVal = c->GetLowValue();
    if (max) max->dblVal = c->GetHighValue();
    *r = 1;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::RealRangeCellValueMin(int16_t row, int16_t col, double* r) {
    // -1 marks a missing cell, but a range may also start at -1; RealRangeCellValue tells the two
    // apart by its result.
    const auto* c = dataCell<CCellRealRange>(row, col);
    *r = c ? c->GetLowValue() : -1;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::RealRangeCellValueMax(int16_t row, int16_t col, double* r) {
    const auto* c = dataCell<CCellRealRange>(row, col);
    *r = c ? c->GetHighValue() : -1;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::IntRangeCellValue(int16_t row, int16_t col, VARIANT* min, VARIANT* max, LONG* r) {
    setOut(min, VT_I2);
    setOut(max, VT_I2);
    *r = 0;
    const auto* c = dataCell<CCellIntRange>(row, col);
    if (!c) return S_OK;
    if (min) min->iVal = int16_t(c->GetLowValue());
    if (max) max->iVal = int16_t(c->GetHighValue());
    *r = 1;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::BoolCellValue(int16_t row, int16_t col, LONG* r) {
    const auto* c = dynamic_cast<const CCellBool*>(cell(row, col));
    *r = c && c->GetState() ? 1 : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetCellBool(LONG state, int16_t row, int16_t col) {
    // On is 1, or a script's true, which reaches a BOOL parameter as
    // VARIANT_TRUE (-1).
    change<CCellBool>(row, col, [&](CCellBool& c) { c.SetState(state == 1 || state == VARIANT_TRUE); });
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetCellRealRange(double min, double max, int16_t row, int16_t col) {
    // The qualified call bypasses virtual dispatch, so a cell of a derived type still gets the
    // plain two-number SetRange.
    change<CCellRealRange>(row, col, [&](CCellRealRange& c) { c.CCellRealRange::SetRange(min, max); });
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetCellIntRange(int16_t min, int16_t max, int16_t row, int16_t col) {
    change<CCellIntRange>(row, col, [&](CCellIntRange& c) { c.SetRange(min, max); });
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::SetCellRealRange2(double min, double max, double min2, double max2, int16_t row,
                                               int16_t col) {
    change<CCellRealRange2>(row, col, [&](CCellRealRange2& c) { c.SetRange(min, max, min2, max2); });
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::FindEntry(BSTR id, int16_t* r) {
    *r = -1;
    if (!grid_) return S_OK;
    const std::string wanted = bstrToUtf8(id);
    // Searches the text of column 1 from the first data row down and stops at the first exact
    // match, so a repeated text gives the lowest row. The result stays -1 if none matches. Row ids
    // are not looked at.
    for (int row = 1; row < grid_->GetRows(); ++row) {
        const auto* t = dynamic_cast<const CCellText*>(grid_->GetCell(1, row));
        if (t && t->GetText() == wanted) {
            *r = int16_t(row);
            break;
        }
    }
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::GetCellMultiChoiceCurrentIndex(int16_t row, int16_t col, int16_t* r) {
    // 0 is also the index of a first choice, so the result does not show whether the cell is a
    // multiple choice at all.
    const auto* c = dynamic_cast<const CCellMultiChoice*>(cell(row, col));
    *r = c ? int16_t(c->GetCurrentChoiceIndex()) : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::GetCellMultiChoiceTextAtIndex(int16_t row, int16_t col, int16_t index, BSTR* r) {
    const auto* c = dynamic_cast<const CCellMultiChoice*>(cell(row, col));
    *r = allocBstr(c ? c->GetChoice(index) : std::string());
    return S_OK;
}

// ---- the parameter fragment ------------------------------------------------------------------------------

HRESULT CListEditorCtrlCtrl::GetXML(int16_t startCol, BSTR startTag, BSTR xmlTemplate, BSTR endTag, BSTR* r) {
    *r = allocBstr(std::string());
    if (!grid_) return S_OK;
    // The title row is not counted, nor is the asterisk row if there is one: 5 grid rows with an
    // asterisk row leave 3.
    int rows = grid_->GetRows() - 1 - (asteriskRow_ ? 1 : 0);
    rows = std::max(rows, 0);
    // The pattern is repeated once for each counted row in column-based mode, and otherwise once
    // for each column but one: cols_ of 4 gives 3 copies.
    const int repeat = std::max(colBased_ ? rows : cols_ - 1, 0);
    const std::string unit = bstrToUtf8(startTag) + bstrToUtf8(xmlTemplate) + bstrToUtf8(endTag);
    // Checked before anything is built: a unit of 1 MiB repeated 20 times is over the 16 MiB limit
    // and is refused, and the caller keeps the empty string set above. The inserted values are not
    // part of this sum.
    if (unit.size() * size_t(repeat) > kMaxXmlPattern) return E_OUTOFMEMORY;

    // The values in order, each escaped.
    std::vector<std::string> values;
    // The text is taken by value because EscapeXmlText changes it in place. Values must be escaped
    // here, before they are mixed with the caller's markup, which is copied as it is.
    auto add = [&](std::string v) {
        EscapeXmlText(v);
        values.push_back(std::move(v));
    };
    for (int row = 1; row <= rows; ++row) {
        // Values form one flat sequence, row by row, so a row left out here moves later values up
        // to earlier places in the pattern.
        if (grid_->GetRowID(row) == 0) continue;
        for (int col = std::max<int>(startCol, 0); col < grid_->GetCols(); ++col) {
            const CCell* c = grid_->GetCell(col, row);
            if (!c || c->HasAttribute(CCell::Title)) continue;
            // The kind with its own texts is tested before the plain one, so that those texts are
            // used and not "On" or "Off".
            if (const auto* bt = dynamic_cast<const CCellBoolWithText*>(c)) {
                std::string t;
                bt->GetState() ? bt->GetTextOn(t) : bt->GetTextOff(t);
                add(t);
                continue;
            }
            if (const auto* b = dynamic_cast<const CCellBool*>(c)) {
                add(b->GetState() ? "On" : "Off");
                continue;
            }
            const auto* t = dynamic_cast<const CCellText*>(c);
            std::string text = t ? t->GetText() : std::string();
            // In column 0 whatever stands before the first colon is a prefix and is cut: "1:Scan"
            // gives "Scan", and "A:B:C" gives "B:C".
            if (col == 0) {
                const auto colon = text.find(':');
                if (colon != std::string::npos) text = text.substr(colon + 1);
            }
            const DWORD kind = c->Type();
            // A range fills two places in the pattern: "1.00-2.50" is split at the first dash into
            // 1.00 and 2.50. A text without a dash is added twice, so that the values after it
            // still meet their own places.
            if (kind == CCell::CellIntRange || kind == CCell::CellRealRange || kind == CCell::CellRealRange2) {
                const auto dash = text.find('-');
                add(dash == std::string::npos ? text : text.substr(0, dash));
                add(dash == std::string::npos ? text : text.substr(dash + 1));
            } else {
                add(text);
            }
        }
    }

    // The pattern is taken literally: only "%s" is a place for a value;
    // places beyond the values stay empty, values beyond the places go.
    std::string out;
    // Runs on across the copies and is not reset, so each copy takes up where the last one
    // stopped. With "<a>%s</a>" repeated twice and the values 5 and 7 the result is
    // "<a>5</a><a>7</a>".
    size_t next = 0;
    for (int i = 0; i < repeat; ++i) {
        for (size_t p = 0; p < unit.size(); ++p) {
            if (unit[p] == '%' && p + 1 < unit.size() && unit[p + 1] == 's') {
                if (next < values.size()) out += values[next++];
                // Steps over the "s"; the loop itself steps over the "%". A "%" followed by
                // anything else is copied like other text.
                ++p;
            } else {
                out += unit[p];
            }
        }
    }
    // The result already holds the empty string allocated at the start, which would leak if it
    // were simply overwritten.
    SysFreeString(*r);
    *r = allocBstr(out);
    return S_OK;
}

// ---- scans and groups ----------------------------------------------------------------------------------------

HRESULT CListEditorCtrlCtrl::CreateTemplateRow(int16_t row, LONG* r) {
    *r = grid_ && row >= 1 && grid_->CreateTemplateRow(row) ? 1 : 0;
    return S_OK;
}

// The scan type given here goes only to the grid. GetScansAsXML uses scanType_, which
// LoadScanListResource sets, so that call has to come first.
HRESULT CListEditorCtrlCtrl::LoadScans(int16_t instrumentId, int16_t scanType, BSTR xml, LONG* r) {
    *r = grid_ ? grid_->LoadScans(instrumentId, scanType, bstrToUtf8(xml)) : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::GetScansAsXML(BSTR* r) {
    std::string out;
    // Scan type 0 asks for FULL_SCAN and 1 for SIM_SCAN. Any other value, or no grid, gives an
    // empty string.
    if (grid_ && (scanType_ == 0 || scanType_ == 1)) grid_->GetScansAsXML(out, scanType_ == 0 ? "FULL_SCAN" : "SIM_SCAN");
    *r = allocBstr(out);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::CreateGroup(int16_t* r) {
    *r = 1;
    if (!grid_) return S_OK;
    // CreateGroup returns a row number either way, so the group count before and after shows
    // whether a group was really made; captions are renewed only then.
    const int before = grid_->GetGroupCount();
    const int header = grid_->CreateGroup();
    if (grid_->GetGroupCount() > before) grid_->ReCaptionRows(header, true, true);
    *r = int16_t(header);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::TestMenuItem_1() {
    if (!grid_) return S_OK;
    grid_->SetRow(1);
    grid_->CollapseAllGroups();
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::AddScanEvent(int16_t row, LONG* r) {
    *r = grid_ ? grid_->AddScanEvent(row) : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::IsGroupRow(int16_t row, LONG* r) {
    *r = grid_ && grid_->IsGroupRow(row) ? 1 : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::IsGroupMemberRow(int16_t row, LONG* r) {
    *r = grid_ && grid_->IsGroupMemberRow(row) ? 1 : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::IsGroupHeaderRow(int16_t row, LONG* r) {
    *r = grid_ && grid_->IsGroupHeaderRow(row) ? 1 : 0;
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::GetGroupHeaderRowFromRow(int16_t row, int16_t* r) {
    *r = grid_ ? int16_t(grid_->GetGroupHeaderRowFromRow(row)) : 0;
    return S_OK;
}

// Takes the column first, unlike SetCellInt or TextCellValue. Both parameters are int16_t, so
// swapped arguments would still compile.
HRESULT CListEditorCtrlCtrl::UpdateGroupMemberCells(int16_t col, int16_t row) {
    if (grid_) grid_->UpdateGroupMemberCells(col, row);
    return S_OK;
}

HRESULT CListEditorCtrlCtrl::Ungroup(int16_t row) {
    if (grid_) grid_->Ungroup(row);
    return S_OK;
}

}  // namespace widgetry
