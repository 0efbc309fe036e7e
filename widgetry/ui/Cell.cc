/*
 * Implements grid cells that keep a typed value beside the text shown for it, draw themselves and
 * open a text editor or popup for changes. CCellDX carries contents between cells: GetData fills
 * one with values, limits and ids, and SetData applies what it finds there, limits ahead of
 * values. Input enters through the Handle operations; StopEdit then reads the typed text back,
 * forces it into the limits, rewrites the text from the result and closes the editor. The owner
 * window learns of a change from a registered message that packs row and column.
 */
#include "widgetry/ui/Cell.h"

#include <QApplication>
#include <QScreen>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/gui/app.h"
#include "platform/gui/fonts.h"
#include "platform/gui/prompts.h"
#include "widgetry/ui/CellEditors.h"
#include "widgetry/ui/Keys.h"

using namespace zx::gui;
using zx::widgetry::MessageBeep;

// Registering a name yields its message number at run time, so a receiver has to compare against
// these fields and cannot use them as case labels.
const UINT CCell::s_wmCELL_DATACHANGED = registerWindowMessage("WM_CELL_DATACHANGED");
const UINT CCell::s_wmCELL_STOPEDIT = registerWindowMessage("WM_CELL_STOPEDIT");
// Shared by all cells, so switching the beep on or off for one grid does it for the others too.
bool CCell::s_bBeepEnabled = false;

namespace {

// This is 2 to the power of -23, the step of a float next to 1. It is used as an absolute
// distance, whatever the size of the numbers compared.
constexpr double kTolerance = 1.1920928955078125e-7;
constexpr COLORREF k3DLight = rgb(227, 227, 227);

// "%9.2e" as the system shows it: at least three exponent digits.
std::string formatExp(double v, int precision, int width) {
    // With v = 12345, precision 2 and width 9 this gives "1.23e+04"; the exponent digits "04" are
    // padded to "004" and the result is "1.23e+004", exactly nine characters, so no blank is
    // added.
    std::string s = zx::cformat("%.*e", precision, v);
    const size_t e = s.find('e');
    // The exponent digits begin two places after the 'e', behind its sign. Text without an 'e', as
    // printed for infinity, passes through and is only padded.
    if (e != std::string::npos && e + 2 < s.size()) {
        std::string digits = s.substr(e + 2);
        while (digits.size() < 3) digits.insert(digits.begin(), '0');
        s = s.substr(0, e + 2) + digits;
    }
    // Padding goes in front, so shorter text ends up right-justified. Text already at the width or
    // beyond is never cut.
    if (int(s.size()) < width) s.insert(s.begin(), size_t(width) - s.size(), ' ');
    return s;
}

// The number of decimals can come from a CCellDX filled elsewhere, so it is forced into 0 to 20
// before it reaches the format.
std::string formatFixed(double v, int decimals) { return zx::cformat("%.*f", std::clamp(decimals, 0, 20), v); }

// A signed decimal integer as the run time reads it: leading blanks and a
// sign, digits up to the first other character, 0 without any.
int readInt(const std::string& s) {
    // Reading into a wider type first lets the clamp catch large input: "99999999999" gives
    // INT32_MAX instead of a wrapped number.
    const long long v = zx::cstrtoll(s.c_str(), nullptr, 10);
    return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

double readReal(const std::string& s) { return zx::cstrtod(s.c_str(), nullptr); }

// Reads "%lf-%lf": answers how many numbers were read.
int scanRange(const std::string& s, double& a, double& b) {
    // The number reader takes a leading minus as a sign, so only a '-' directly after the first
    // number separates. "1.5-3" gives 1.5 and 3, "-5--2" gives -5 and -2, and "5 - 7" stops at the
    // blank and answers 1. When 1 is answered b may not have been written, so the caller must
    // supply its own value.
    char* end = nullptr;
    const char* p = s.c_str();
    a = zx::cstrtod(p, &end);
    if (end == p) return 0;
    if (*end != '-') return 1;
    const char* q = end + 1;
    b = zx::cstrtod(q, &end);
    return end == q ? 1 : 2;
}

// Two values that lie exactly kTolerance apart still count as equal.
bool differs(double a, double b) { return std::fabs(a - b) > kTolerance; }

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    // Both sides are folded before comparing, and the length is taken from the folded prefix. An
    // empty prefix matches any text, and a text shorter than the prefix does not match.
    const std::string t = zx::foldCase(text), p = zx::foldCase(prefix);
    return t.compare(0, p.size(), p) == 0;
}

}  // namespace

// ---- CCellDX ---------------------------------------------------------------------------

bool CCellDX::operator==(const CCellDX& o) const {
    // The counts are compared here before the arrays are touched, so the byte comparison below
    // reads the same length from both sides.
    if (m_dwFlags != o.m_dwFlags || m_dMin != o.m_dMin || m_dMax != o.m_dMax || m_nDPs != o.m_nDPs ||
        m_dMin2 != o.m_dMin2 || m_dMax2 != o.m_dMax2 || m_nDPs2 != o.m_nDPs2 || m_nCount != o.m_nCount ||
        m_nIndexRange2 != o.m_nIndexRange2)
        return false;
    // The values are compared as bytes, with no tolerance: 0.0 and -0.0 count as different.
    if (m_nCount > 0 &&
        (std::memcmp(m_dValues.data(), o.m_dValues.data(), sizeof(double) * size_t(m_nCount)) != 0 ||
         m_dwIDs != o.m_dwIDs))
        return false;
    return true;
}

// Only the arrays, counts and flags are reset. Old limits and text stay in their members, but with
// the flags at 0 the Get operations refuse to hand them out.
void CCellDX::Release() {
    m_dValues.clear();
    m_dwIDs.clear();
    m_nCount = 0;
    m_nIndexRange2 = 0;
    m_dwFlags = 0;
}

// Anything stored earlier is dropped, so this has to come before the first Set operation. The
// slots start at 0.0 and the unused id, yet GetValue and GetID fail until a value or an id has
// been set. A count below 1 leaves the object empty, and SetValue and SetID then ignore all
// indexes.
void CCellDX::Initialise(int count) {
    Release();
    if (count >= 1) {
        m_nCount = count;
        // Until SetLimits2 moves this border, the first limits cover all the values.
        m_nIndexRange2 = count;
        m_dValues.assign(size_t(count), 0.0);
        m_dwIDs.assign(size_t(count), CCell::s_nUnusedID);
    }
}

void CCellDX::SetString(const std::string& text) {
    m_strText = text;
    m_dwFlags |= String;
}

bool CCellDX::GetString(std::string& text) const {
    if (!(m_dwFlags & String)) return false;
    text = m_strText;
    return true;
}

// The bounds may come in either order. Values already present are sent through SetValue again, so
// 12 under new limits 0 to 10 becomes 10 and the answer is true. Slots from m_nIndexRange2 on
// belong to the second limits and are not touched.
bool CCellDX::SetLimits(double a, double b, int decimals) {
    m_dMin = std::min(a, b);
    m_dMax = std::max(a, b);
    m_nDPs = decimals;
    m_dwFlags |= Limits;
    bool clamped = false;
    if (m_dwFlags & Values)
        for (int i = 0; i < m_nIndexRange2 && i < m_nCount; ++i) clamped |= SetValue(i, m_dValues[size_t(i)]);
    return clamped;
}

// Splits the values at index: with five values and index 3, slots 0 to 2 stay under the first
// limits and 3 and 4 come under these. Only the slots from the border on are clamped again.
bool CCellDX::SetLimits2(double a, double b, int decimals, int index) {
    m_dMin2 = std::min(a, b);
    m_dMax2 = std::max(a, b);
    m_nDPs2 = decimals;
    m_nIndexRange2 = std::clamp(index, 0, m_nCount);  // never before the first value
    // The flag must be set before the loop, because SetValue picks the second limits by it.
    m_dwFlags |= Limits2;
    bool clamped = false;
    if (m_dwFlags & Values)
        for (int i = m_nIndexRange2; i < m_nCount; ++i) clamped |= SetValue(i, m_dValues[size_t(i)]);
    return clamped;
}

bool CCellDX::GetLimits(double& lo, double& hi, int& decimals) const {
    if (!(m_dwFlags & Limits)) return false;
    lo = m_dMin, hi = m_dMax, decimals = m_nDPs;
    return true;
}

bool CCellDX::GetLimits2(double& lo, double& hi, int& decimals, int& index) const {
    if (!(m_dwFlags & Limits2)) return false;
    lo = m_dMin2, hi = m_dMax2, decimals = m_nDPs2, index = m_nIndexRange2;
    return true;
}

// The answer tells whether the value was cut to a limit, not whether it was stored: false comes
// back both for a value stored as given and for an index out of range.
bool CCellDX::SetValue(int index, double v) {
    if (index < 0 || index >= m_nCount) return false;
    // One flag serves the whole array, so after the first SetValue the slots not yet written read
    // as 0.0.
    m_dwFlags |= Values;
    bool has = false;
    double lo = 0, hi = 0;
    // From the border on the second limits win; the other slots fall back to the first limits, and
    // a slot with neither takes the value as it is. In five slots with the border at 3, slot 4 is
    // checked against m_dMin2 and m_dMax2.
    if ((m_dwFlags & Limits2) && index >= m_nIndexRange2)
        has = true, lo = m_dMin2, hi = m_dMax2;
    else if (m_dwFlags & Limits)
        has = true, lo = m_dMin, hi = m_dMax;
    if (has && v < lo) {
        m_dValues[size_t(index)] = lo;
        return true;
    }
    if (has && v > hi) {
        m_dValues[size_t(index)] = hi;
        return true;
    }
    m_dValues[size_t(index)] = v;
    return false;
}

bool CCellDX::GetValue(int index, double& v) const {
    if (!(m_dwFlags & Values) || index < 0 || index >= m_nCount) return false;
    v = m_dValues[size_t(index)];
    return true;
}

bool CCellDX::GetValue(int index, int& v) const {
    double d;
    if (!GetValue(index, d)) return false;
    // The clamp stands before the cast because converting a double outside the range of int is
    // undefined.
    v = int(std::trunc(std::clamp(d + 0.5, double(INT32_MIN), double(INT32_MAX))));
    return true;
}

bool CCellDX::GetValue(int index, bool& v) const {
    double d;
    if (!GetValue(index, d)) return false;
    // Zero and negative numbers read as false.
    v = d > 0;
    return true;
}

void CCellDX::SetID(int index, DWORD id) {
    if (index < 0 || index >= m_nCount) return;
    m_dwIDs[size_t(index)] = id;
    // As with the values, one flag covers all slots: ids not set individually read as
    // CCell::s_nUnusedID.
    m_dwFlags |= IDs;
}

bool CCellDX::GetID(int index, DWORD& id) const {
    if (!(m_dwFlags & IDs) || index < 0 || index >= m_nCount) return false;
    id = m_dwIDs[size_t(index)];
    return true;
}

// ---- CCell -------------------------------------------------------------------------------

CCell::CCell() : m_crEditBk(sysColor(SysColor::Window)) {}

CCell::CCell(CWnd* owner, int width, DWORD attributes) : CCell() { Initialise(owner, width, attributes, false); }

// Goes through the default constructor first, so what copyFrom leaves out, such as the saved data
// of an edit, starts fresh in the copy.
CCell::CCell(const CCell& o) : CCell() { copyFrom(o); }

CCell::~CCell() = default;

// A new field of CCell that a copy should carry has to be added here, since both the copy
// constructor and the assignment rely on this list. The copy refers to the same owner, row and
// column as its source.
void CCell::copyFrom(const CCell& o) {
    m_pOwner = o.m_pOwner;
    m_strTTT = o.m_strTTT;
    m_dwAttrib = o.m_dwAttrib;
    m_bFixedWidth = o.m_bFixedWidth;
    m_nWidth = o.m_nWidth;
    m_nRow = o.m_nRow;
    m_nCol = o.m_nCol;
    m_crText = o.m_crText;
    m_crEditBk = o.m_crEditBk;
    m_dwIDs = o.m_dwIDs;
    m_bInputDisabled = o.m_bInputDisabled;
    m_nGroup = o.m_nGroup;
}

// Derived cells take the same CCell parameter and call down to this one. Each then copies its own
// fields only if a dynamic_cast shows that the source has them, so a cell can be assigned from one
// of another type.
CCell& CCell::operator=(const CCell& o) {
    if (this != &o) copyFrom(o);
    return *this;
}

void CCell::Initialise(CWnd* owner, int width, DWORD attributes, bool fixedWidth) {
    m_pOwner = owner;
    m_nWidth = width;
    m_dwAttrib = attributes;
    m_bFixedWidth = fixedWidth;
}

void CCell::FillSolidRect(DC* dc, const Rect& r, COLORREF c) {
    // The background colour is put back after the fill, so text drawn later by the same context is
    // not affected.
    const COLORREF bk = dc->bkColor();
    dc->fillSolidRect(r, c);
    dc->setBkColor(bk);
}

void CCell::FillSolidRect(DC* dc, int x, int y, int w, int h, COLORREF c) {
    // A negative width or height means the strip before the given edge: x = 10 with w = -1 gives
    // left 10 and right 9, swapped to the single column from 9 to 10. Draw3dRect depends on this.
    Rect r{x, y, x + w, y + h};
    if (r.right < r.left) std::swap(r.left, r.right);
    if (r.bottom < r.top) std::swap(r.top, r.bottom);
    FillSolidRect(dc, r, c);
}

void CCell::Draw3dRect(DC* dc, int x, int y, int w, int h, COLORREF tl, COLORREF br) {
    // The top and left strips stop one pixel short, and the right and bottom strips run the full
    // length, so the top right and bottom left corners take the br colour. The -1 sizes place
    // those strips just inside the far edges.
    FillSolidRect(dc, x, y, w - 1, 1, tl);
    FillSolidRect(dc, x, y, 1, h - 1, tl);
    FillSolidRect(dc, x + w, y, -1, h, br);
    FillSolidRect(dc, x, y + h, w, -1, br);
}

void CCell::Draw3dRect(DC* dc, const Rect& r, COLORREF tl, COLORREF br) {
    Draw3dRect(dc, r.left, r.top, r.width(), r.height(), tl, br);
}

// In a cell 100 wide, text 30 wide starts at 70 when right-aligned and at 35 when centred. If both
// attributes are set, right wins.
int CCell::GetAlignOffset(int textWidth, const Rect& r) const {
    int off = 0;
    if (HasAttribute(AlignRight))
        off = r.width() - textWidth;
    else if (HasAttribute(AlignCentre))
        off = (r.width() - textWidth) / 2;
    // Text wider than the cell would give a negative offset; starting at 0 keeps its beginning
    // visible and lets the clipping cut the end.
    return std::max(off, 0);
}

void CCell::InvalidateOwner(const Rect& r) const {
    if (m_pOwner) m_pOwner->InvalidateRect(r);
}

void CCell::Draw(DC* dc, const Rect& rect, bool drawSeparator, bool focused) {
    // Data and focus frame stay one pixel clear of the left and right edges, or two beside a
    // title's splitter bar.
    Rect content{rect.left + 1, rect.top, rect.right - 1, rect.bottom};
    if (HasAttribute(Title) && drawSeparator) {
        content = Rect{rect.left + 2, rect.top, rect.right - 2, rect.bottom};
        // The raised splitter bar, its face filled: an empty outline of text
        // height beside a title would read as a missing-glyph box.
        const bool print = dc->isPrinting();
        // On paper both shades become black.
        const COLORREF light = print ? 0 : rgb(0xC0, 0xC0, 0xC0), shadow = print ? 0 : rgb(0x80, 0x80, 0x80);
        // The bar is three pixels wide and straddles the border: it starts on the last column of
        // this cell and covers two columns of its neighbour.
        FillSolidRect(dc, rect.right - 1, rect.top + 2, 3, rect.height() - 4, light);
        Draw3dRect(dc, rect.right - 1, rect.top + 2, 3, rect.height() - 4, light, shadow);
    } else if (drawSeparator) {
        dc->moveTo(rect.right, rect.top - 1);
        dc->lineTo(rect.right, rect.bottom);
    }
    // The data comes before the focus frame, which would otherwise be painted over by cells that
    // fill their background.
    DrawData(dc, content, focused);
    if (focused) {
        const Pen old = dc->selectPen(Pen{PenStyle::Dot, 1, 0});
        // The null brush keeps the rectangle an outline; a filling brush would cover the data just
        // drawn.
        const Brush oldB = dc->selectBrush(Brush::null());
        dc->rectangle(content);
        dc->selectBrush(oldB);
        dc->selectPen(old);
    }
}

// The base class only records the value on a click. Cells with an editor, popup or toggle of their
// own override the handlers they need.
void CCell::HandleLButtonDown(const Rect&, const Point&, const Font*) { StartEdit(); }
void CCell::HandleChar(const Rect&, UINT, UINT, UINT, const Font*) {}
void CCell::HandleKeyDown(const Rect&, UINT, UINT, UINT, const Font*) {}
// Keeps a copy of the contents from before the edit, taken through GetData of the actual cell
// type.
void CCell::StartEdit() { GetData(m_SavedData); }
void CCell::UpdateDataFromCtrl(const Rect&, bool, bool) {}

void CCell::OnCellDataChange() {
    if (!m_pOwner) return;
    // Row in the high word, column in the low word: row 2, column 5 arrives as 0x00020005. Each is
    // cut to 16 bits.
    const LPARAM lp = LPARAM((DWORD(WORD(m_nRow)) << 16) | DWORD(WORD(m_nCol)));
    sendMessage(m_pOwner, s_wmCELL_DATACHANGED, 0, lp);
}

// Also resets the ids already there; a count below 1 leaves the cell without ids.
void CCell::SetIDCount(int n) {
    m_dwIDs.clear();
    if (n >= 1) m_dwIDs.assign(size_t(n), s_nUnusedID);
}

bool CCell::IsUsingID(DWORD id) const { return std::find(m_dwIDs.begin(), m_dwIDs.end(), id) != m_dwIDs.end(); }

bool CCell::GetIDs(CCellDX& dx) const {
    // Copies as many ids as both sides have room for. The carrier must have been initialised
    // before, as SetID ignores slots that do not exist and Initialise would wipe the ids again;
    // the GetData operations therefore call this last.
    const int n = std::min(int(m_dwIDs.size()), dx.GetDataValueCount());
    for (int i = 0; i < n; ++i) dx.SetID(i, m_dwIDs[size_t(i)]);
    return dx.HasInfo(CCellDX::IDs);
}

bool CCell::SetIDs(const CCellDX& dx) {
    // A carrier without ids leaves the cell's own ids alone; one with ids replaces them all, count
    // included.
    if (dx.HasInfo(CCellDX::IDs)) {
        SetIDCount(dx.GetDataValueCount());
        for (int i = 0; i < dx.GetDataValueCount(); ++i) dx.GetID(i, m_dwIDs[size_t(i)]);
    }
    return IsUsingIDs();
}

bool CCell::GetCellTypeTextFromValue(std::string& text, DWORD kind) {
    // An unknown kind gives no name, and the caller's text is then left as it was.
    const char* name = zx::widgetry::CellTypeName(kind);
    if (!name) return false;
    text = name;
    return true;
}

bool CCell::GetCellTypeValueFromText(const std::string& name, DWORD& kind) {
    return zx::widgetry::CellTypeFromName(name, kind);
}

bool CCell::EnableBeep(bool on) {
    // The previous setting is handed back so that a caller can silence the beep for a while and
    // restore it afterwards.
    const bool was = s_bBeepEnabled;
    s_bBeepEnabled = on;
    return was;
}

void CCell::ErrorBeep() {
    if (s_bBeepEnabled) MessageBeep(MB_ICONWARNING);
}

// The caller owns the new cell. It has no owner window yet, so until Initialise is called it
// neither opens an editor nor sends messages. An unknown type gives nullptr.
CCell* CreateCellOfType(DWORD type) {
    switch (type) {
    case CCell::CellText: return new CCellText;
    case CCell::CellInt: return new CCellInt;
    case CCell::CellIntRange: return new CCellIntRange;
    case CCell::CellIntSlider: return new CCellIntSlider;
    case CCell::CellReal: return new CCellReal;
    case CCell::CellRealRange: return new CCellRealRange;
    case CCell::CellMultiChoice: return new CCellMultiChoice;
    case CCell::CellBool: return new CCellBool;
    case CCell::CellBoolWithText: return new CCellBoolWithText;
    case CCell::CellRealRange2: return new CCellRealRange2;
    default: return nullptr;
    }
}

// ---- CCellText ---------------------------------------------------------------------------

CCellText::CCellText(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

// The editor is not copied: it works for one cell, and the copy starts without one.
CCellText::CCellText(const CCellText& o)
    : CCell(o), m_strText(o.m_strText), m_nColID(o.m_nColID), m_dwExtraData(o.m_dwExtraData) {}

CCellText::~CCellText() { DestroyEditor(); }

CCell& CCellText::operator=(const CCell& o) {
    if (this == &o) return *this;
    // An edit in progress is dropped with whatever was typed, since its text belongs to the
    // contents about to be replaced.
    DestroyEditor();
    CCell::operator=(o);
    if (auto* t = dynamic_cast<const CCellText*>(&o)) {
        m_strText = t->m_strText;
        m_nColID = t->m_nColID;
        m_dwExtraData = t->m_dwExtraData;
    }
    return *this;
}

void CCellText::DestroyEditor() {
    if (m_pEdit) {
        CTextEdit* e = m_pEdit.data();
        // Cleared before hide(): if hiding makes the grid call StopEdit again, that call finds no
        // editor and returns at once.
        m_pEdit = nullptr;
        // The editor may be telling its grid that it lost the focus: it goes once that returns.
        e->hide();
        e->deleteLater();
    }
}

// Only stores and reports a change. Redrawing and telling the owner are left to the caller.
bool CCellText::SetText(const std::string& text) {
    if (text == m_strText) return false;
    m_strText = text;
    return true;
}

DWORD CCellText::ExtraDataFromValue(double v) {
    // NaN has to be caught first, as the clamp would let it through and its conversion to an
    // integer is undefined. Other numbers are cut to 0 to 4294967295 and lose their fraction: 3.9
    // gives 3, -1 gives 0.
    if (std::isnan(v)) return 0;
    return DWORD(std::clamp(v, 0.0, 4294967295.0));
}

bool CCellText::SetData(const CCellDX& dx) {
    bool changed = false;
    std::string s;
    // The answer covers the text alone; new extra data or ids are taken over without being
    // reported as a change.
    if (dx.GetString(s)) changed = SetText(s);
    double v;
    if (dx.GetValue(0, v)) SetExtraData(ExtraDataFromValue(v));
    SetIDs(dx);
    return changed;
}

void CCellText::getDataCommon(CCellDX& dx, int count, double lo, double hi, int decimals, bool limits) const {
    // Initialise has to come first because it empties the carrier. Slot 0 is used for the extra
    // data, so derived cells put their own values in from slot 1.
    dx.Initialise(count);
    dx.SetString(m_strText);
    if (limits) dx.SetLimits(lo, hi, decimals);
    dx.SetValue(0, double(m_dwExtraData));
}

bool CCellText::GetData(CCellDX& dx) const {
    getDataCommon(dx, 1, 0, 0, 0, false);
    GetIDs(dx);
    return true;
}

void CCellText::DrawData(DC* dc, const Rect& rect, bool) {
    // A group header row that takes no input shows nothing here.
    if (IsGroupHeaderRow() && InputDisabled()) return;
    const Size ext = dc->textExtent(m_strText);
    const COLORREF old = dc->setTextColor(m_crText);
    dc->extTextOut(rect.left + GetAlignOffset(ext.cx, rect), rect.top, ETO_CLIPPED, &rect, m_strText);
    dc->setTextColor(old);
}

// Creates the editor hidden. A negative ch loads the present text for editing; otherwise the
// editor starts empty and ch must be acceptable as the first character. On false no editor is left
// open, and showEditor does nothing without one.
bool CCellText::EditPrepare(int ch) {
    if (!HasAttribute(Edit) || InputDisabled() || !m_pOwner) return false;
    // An editor still open is closed without taking over its text.
    DestroyEditor();
    auto* e = new CTextEdit(m_pOwner);
    e->hide();
    setControlId(e, 7);
    e->setAlignment(HasAttribute(AlignRight) ? Qt::AlignRight : HasAttribute(AlignCentre) ? Qt::AlignHCenter : Qt::AlignLeft);
    e->setMaxLength(240);
    e->SetParseStyle(GetParseStyle());
    e->SetTextColor(m_crText);
    e->SetBkColor(m_crEditBk);
    if (ch < 0) {
        e->setText(QString::fromStdString(m_strText));
    } else if (!CTextEdit::AcceptChar(GetParseStyle(), u"", char16_t(ch), nullptr)) {
        // A direct delete will do here: the editor was never shown and m_pEdit does not point to
        // it yet.
        delete e;
        return false;
    }
    m_pEdit = e;
    return true;
}

void CCellText::showEditor(const Rect& rect, const Font* font, UINT msg, UINT wParam, UINT lParam) {
    if (!m_pEdit) return;
    // Without a font the editor keeps its own.
    if (font) m_pEdit->setFont(zx::gui::toQFont(*font, m_pEdit.data(), false));
    m_pEdit->Show(rect, msg, wParam, lParam);
}

void CCellText::HandleChar(const Rect& rect, UINT ch, UINT repeat, UINT flags, const Font* font) {
    // The key goes along to the editor, so the character that opened it is not lost. Repeat count
    // and flags are packed as in the lParam of a Windows key message, count in the low word.
    if (EditPrepare(int(ch))) showEditor(rect, font, zx::widgetry::WM_CHAR, ch, repeat | (flags << 16));
}

void CCellText::HandleKeyDown(const Rect& rect, UINT key, UINT, UINT, const Font* font) {
    if (key != zx::widgetry::VK_F2) return;
    // F2 works as a switch: it commits an open edit, and otherwise opens one with the whole text
    // and passes on an End key.
    if (IsEditing()) {
        StopEdit(rect, true);
        return;
    }
    if (EditPrepare(-1)) showEditor(rect, font, zx::widgetry::WM_KEYDOWN, zx::widgetry::VK_END, 0);
}

// Without an open editor nothing happens and the answer is false. Derived cells call this with
// notify off, turn the text into their value and then send one message themselves, so the owner
// does not hear of a half-finished change.
bool CCellText::StopEdit(const Rect& rect, bool notify) {
    if (!m_pEdit) return false;
    const bool changed = SetText(m_pEdit->text().toStdString());
    InvalidateOwner(rect);
    DestroyEditor();
    // The text is stored and the editor gone before the owner is told, so it can read the new
    // contents from the cell while handling the message.
    if (changed && notify) OnCellDataChange();
    return changed;
}

CTextEdit* CCellText::GetEditor() const { return m_pEdit.data(); }
CSliderDlg* CCellIntSlider::GetPopup() const { return m_pSlider.data(); }
CMultiChoiceDlg* CCellMultiChoice::GetPopup() const { return m_pPopup.data(); }

// An editor prepared but not yet shown does not count.
bool CCellText::IsEditing() const { return m_pEdit && m_pEdit->isVisible(); }

// ---- CCellInt ----------------------------------------------------------------------------

CCellInt::CCellInt(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

CCell& CCellInt::operator=(const CCell& o) {
    CCellText::operator=(o);
    // A slider cell passes this cast too, being derived from CCellInt, so value and limits also
    // move between the two types.
    if (auto* c = dynamic_cast<const CCellInt*>(&o)) m_nValue = c->m_nValue, m_nMin = c->m_nMin, m_nMax = c->m_nMax;
    return *this;
}

bool CCellInt::SetValue(int v) {
    // A value outside the limits is cut to the nearer one, with a beep if that is enabled.
    if (v < m_nMin) v = m_nMin, ErrorBeep();
    else if (v > m_nMax) v = m_nMax, ErrorBeep();
    const std::string t = HasAttribute(Exponential) ? formatExp(double(v), 2, 9) : zx::cformat("%d", v);
    // The text is compared as well as the number: after typing "007" over 7 the value is the same,
    // but the text must still be rewritten to "7".
    if (v == m_nValue && t == m_strText) return false;
    m_nValue = v;
    m_strText = t;
    return true;
}

bool CCellInt::SetLimits(int a, int b) {
    m_nMin = std::min(a, b);
    m_nMax = std::max(a, b);
    // Setting the present value again forces it into the new limits and rebuilds the text.
    return SetValue(m_nValue);
}

bool CCellInt::SetData(const CCellDX& dx) {
    bool changed = false;
    double lo, hi, v;
    int dps;
    // Limits go first so that the value below is checked against the new ones. They are cut to the
    // range of int before the conversion, which would be undefined outside it.
    if (dx.GetLimits(lo, hi, dps))
        changed |= SetLimits(int(std::clamp(lo, double(INT32_MIN), double(INT32_MAX))),
                             int(std::clamp(hi, double(INT32_MIN), double(INT32_MAX))));
    if (dx.GetValue(0, v)) SetExtraData(ExtraDataFromValue(v));
    if (dx.GetValue(1, v)) changed |= SetValue(int(std::clamp(v, double(INT32_MIN), double(INT32_MAX))));
    SetIDs(dx);
    return changed;
}

bool CCellInt::GetData(CCellDX& dx) const {
    // Slot 0 takes the extra data, slot 1 the value; SetData reads the same layout.
    getDataCommon(dx, 2, m_nMin, m_nMax, 0, true);
    dx.SetValue(1, m_nValue);
    GetIDs(dx);
    return true;
}

bool CCellInt::StopEdit(const Rect& rect, bool notify) {
    // This leaves the raw input in m_strText. From "12abc" the next line reads 12 and SetValue
    // rewrites the text to "12"; input without digits reads as 0 and is then subject to the
    // limits.
    const bool textChanged = CCellText::StopEdit(rect, false);
    const bool valueChanged = SetValue(readInt(m_strText));
    const bool changed = textChanged || valueChanged;
    if (changed && notify) OnCellDataChange();
    return changed;
}

// ---- CCellIntSlider ------------------------------------------------------------------------

CCellIntSlider::CCellIntSlider(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }
// The popup stays with the source cell; the copy starts with none.
CCellIntSlider::CCellIntSlider(const CCellIntSlider& o) : CCellInt(o) {}
CCellIntSlider::~CCellIntSlider() { DestroyPopup(); }

CCell& CCellIntSlider::operator=(const CCell& o) {
    DestroyPopup();
    return CCellInt::operator=(o);
}

void CCellIntSlider::DestroyPopup() {
    if (m_pSlider) {
        CSliderDlg* p = m_pSlider.data();
        // Cleared before the popup is hidden, so code that runs meanwhile sees the cell without a
        // popup.
        m_pSlider = nullptr;
        // The popup may be in the middle of one of its own signals: it goes once that returns.
        p->Detach();
        p->hide();
        p->deleteLater();
    }
}

namespace {

// The popup button of the slider and choice cells, in the rightmost 8 pixels.
void drawPopupCell(DC* dc, const Rect& rect, COLORREF bk, auto drawText) {
    // Fills the whole cell, then gives the text a rectangle ten pixels narrower: eight for the
    // button and two as a gap.
    dc->fillSolidRect(rect, bk);
    drawText(Rect{rect.left, rect.top, rect.right - 10, rect.bottom});
    const Rect b{rect.right - 8, rect.top, rect.right, rect.bottom};
    dc->fillSolidRect(b, k3DLight);
    // White along the top and left and grey along the right and bottom make the button look
    // raised.
    dc->fillSolidRect(Rect{b.left, b.top, b.right - 1, b.top + 1}, rgb(255, 255, 255));
    dc->fillSolidRect(Rect{b.left, b.top, b.left + 1, b.bottom - 1}, rgb(255, 255, 255));
    dc->fillSolidRect(Rect{b.right - 1, b.top, b.right, b.bottom}, rgb(0x80, 0x80, 0x80));
    dc->fillSolidRect(Rect{b.left, b.bottom - 1, b.right, b.bottom}, rgb(0x80, 0x80, 0x80));
    const Pen old = dc->selectPen(Pen{PenStyle::Solid, 1, 0});
    const int y0 = rect.top + rect.height() / 2 - 1;
    // Three upright strokes form an arrow head pointing right. With k = 1, 2, 3 they stand 3, 4
    // and 5 pixels from the right edge and are 2, 4 and 6 long, each centred on the same height.
    for (int k = 1; k <= 3; ++k) {
        const int x = rect.right - 3 - (k - 1);
        dc->moveTo(x, y0 - (k - 1));
        dc->lineTo(x, y0 - (k - 1) + 2 * k);
    }
    dc->selectPen(old);
}

// The button is shown only on the focused cell, and only where a popup may be opened.
bool popupDrawsPlain(const CCell& c, bool focused) {
    return c.HasAttribute(CCell::DisablePopup) || c.InputDisabled() || !focused;
}

// The popup's corner goes to the top right corner of the cell, next to the button.
QPoint placeBeside(const Rect& screenRect) { return QPoint(screenRect.right, screenRect.top); }


}  // namespace

void CCellIntSlider::DrawData(DC* dc, const Rect& rect, bool focused) {
    if (popupDrawsPlain(*this, focused)) return CCellText::DrawData(dc, rect, focused);
    drawPopupCell(dc, rect, m_crEditBk, [&](const Rect& r) { CCellText::DrawData(dc, r, focused); });
}

void CCellIntSlider::HandleLButtonDown(const Rect& rect, const Point& point, const Font*) {
    DestroyPopup();
    // The point is measured from the cell's left edge: in a cell 100 wide, x must be above 92 to
    // open the popup. A click elsewhere has still closed an earlier one by now.
    if (HasAttribute(DisablePopup) || InputDisabled() || point.x <= rect.width() - 8 || !m_pOwner) return;
    auto* p = new CSliderDlg(m_pOwner, this, rect);
    m_pSlider = p;
    p->GetSlider()->setRange(0, std::max(0, m_nMax - m_nMin));
    // The slider runs backwards, with position 0 standing for m_nMax. For limits 10 to 50 and
    // value 20 the range is 0 to 40 and the position 30; UpdateDataFromCtrl gets the value back as
    // 50 - 30.
    p->GetSlider()->setValue(m_nMax - m_nValue);
    p->PlaceAt(placeBeside(p->GetCellRect()));
    p->show();
}

void CCellIntSlider::UpdateDataFromCtrl(const Rect& rect, bool stop, bool notify) {
    if (stop) {
        // The cell does not close the popup itself here; it asks the owner to end the edit.
        if (m_pOwner) sendMessage(m_pOwner, s_wmCELL_STOPEDIT, 0, 0);
        return;
    }
    if (m_pSlider && m_pSlider->isVisible()) {
        // While the popup stays open, the slider's position is taken over straight into the cell,
        // through the same limits and text as any other value.
        const bool changed = SetValue(m_nMax - m_pSlider->GetSlider()->value());
        InvalidateOwner(rect);
        if (changed && notify) OnCellDataChange();
    }
}

bool CCellIntSlider::StopEdit(const Rect& rect, bool notify) {
    // Notification is held back until the popup is gone as well. The slider is not read here,
    // since UpdateDataFromCtrl takes over its position.
    const bool changed = CCellInt::StopEdit(rect, false);
    DestroyPopup();
    InvalidateOwner(rect);
    if (changed && notify) OnCellDataChange();
    return changed;
}

bool CCellIntSlider::IsEditing() const { return (m_pSlider && m_pSlider->isVisible()) || CCellText::IsEditing(); }

// ---- CCellIntRange ---------------------------------------------------------------------------

CCellIntRange::CCellIntRange(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

CCell& CCellIntRange::operator=(const CCell& o) {
    CCellText::operator=(o);
    if (auto* c = dynamic_cast<const CCellIntRange*>(&o))
        m_nLow = c->m_nLow, m_nHigh = c->m_nHigh, m_nMin = c->m_nMin, m_nMax = c->m_nMax;
    return *this;
}

bool CCellIntRange::SetRange(int lo, int hi) {
    // Each end is cut on its own: with limits 0 to 100, the pair 5 and 200 becomes 5 and 100. The
    // ends are not put in order.
    auto clamp = [&](int v) {
        if (v < m_nMin) return ErrorBeep(), m_nMin;
        if (v > m_nMax) return ErrorBeep(), m_nMax;
        return v;
    };
    lo = clamp(lo);
    hi = clamp(hi);
    // Two equal ends are shown as one number, which StopEdit reads back as both ends.
    const std::string t = lo == hi ? zx::cformat("%d", lo) : zx::cformat("%d-%d", lo, hi);
    if (lo == m_nLow && hi == m_nHigh && t == m_strText) return false;
    m_nLow = lo, m_nHigh = hi, m_strText = t;
    return true;
}

bool CCellIntRange::SetLimits(int a, int b) {
    m_nMin = std::min(a, b);
    m_nMax = std::max(a, b);
    return SetRange(m_nLow, m_nHigh);
}

bool CCellIntRange::SetData(const CCellDX& dx) {
    bool changed = false;
    double lo, hi, v, v2;
    int dps;
    auto toInt = [](double d) { return int(std::clamp(d, double(INT32_MIN), double(INT32_MAX))); };
    if (dx.GetLimits(lo, hi, dps)) changed |= SetLimits(toInt(lo), toInt(hi));
    if (dx.GetValue(0, v)) SetExtraData(ExtraDataFromValue(v));
    // A range is applied only if both ends are present; a carrier with just one leaves the present
    // range standing.
    if (dx.GetValue(1, v) && dx.GetValue(2, v2)) changed |= SetRange(toInt(v), toInt(v2));
    SetIDs(dx);
    return changed;
}

bool CCellIntRange::GetData(CCellDX& dx) const {
    getDataCommon(dx, 3, m_nMin, m_nMax, 0, true);
    dx.SetValue(1, m_nLow);
    dx.SetValue(2, m_nHigh);
    GetIDs(dx);
    return true;
}

bool CCellIntRange::StopEdit(const Rect& rect, bool notify) {
    const bool textChanged = CCellText::StopEdit(rect, false);
    const int lo = readInt(m_strText);
    int hi = lo;
    // The search starts at the second character so that a minus in front of the first number is
    // not taken for the separator: "-5-10" gives -5 and 10. Without a separator the single number
    // serves as both ends.
    const size_t dash = m_strText.size() > 1 ? m_strText.find('-', 1) : std::string::npos;
    if (dash != std::string::npos) hi = readInt(m_strText.substr(dash + 1));
    // SetRange stands first because || skips its right side once the left is true; the other way
    // round, changed text would never reach the range.
    const bool changed = SetRange(lo, hi) || textChanged;
    if (changed && notify) OnCellDataChange();
    return changed;
}

// ---- CCellReal ------------------------------------------------------------------------------

CCellReal::CCellReal(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

CCell& CCellReal::operator=(const CCell& o) {
    CCellText::operator=(o);
    if (auto* c = dynamic_cast<const CCellReal*>(&o))
        m_dValue = c->m_dValue, m_dMin = c->m_dMin, m_dMax = c->m_dMax, m_nDPs = c->m_nDPs;
    return *this;
}

bool CCellReal::SetValue(double v) {
    if (v < m_dMin) v = m_dMin, ErrorBeep();
    else if (v > m_dMax) v = m_dMax, ErrorBeep();
    // The text is rounded to m_nDPs decimals while m_dValue keeps the number as given: with two
    // decimals, 3.14159 shows as "3.14".
    const std::string t = HasAttribute(Exponential) ? formatExp(v, m_nDPs, 9) : formatFixed(v, m_nDPs);
    // A difference within the tolerance that does not show in the text is no change, and the
    // stored number stays as it was.
    if (!differs(v, m_dValue) && t == m_strText) return false;
    m_dValue = v;
    m_strText = t;
    return true;
}

bool CCellReal::SetLimits(double a, double b, int decimals) {
    m_dMin = std::min(a, b);
    m_dMax = std::max(a, b);
    m_nDPs = decimals;
    // The text depends on the number of decimals, so this also reformats a value that already fits
    // the limits.
    return SetValue(m_dValue);
}

bool CCellReal::SetData(const CCellDX& dx) {
    bool changed = false;
    double lo, hi, v;
    int dps;
    if (dx.GetLimits(lo, hi, dps)) changed |= SetLimits(lo, hi, dps);
    if (dx.GetValue(0, v)) SetExtraData(ExtraDataFromValue(v));
    if (dx.GetValue(1, v)) changed |= SetValue(v);
    SetIDs(dx);
    return changed;
}

bool CCellReal::GetData(CCellDX& dx) const {
    getDataCommon(dx, 2, m_dMin, m_dMax, m_nDPs, true);
    dx.SetValue(1, m_dValue);
    GetIDs(dx);
    return true;
}

bool CCellReal::StopEdit(const Rect& rect, bool notify) {
    const bool textChanged = CCellText::StopEdit(rect, false);
    // SetValue has to be the left operand: if textChanged stood there and were true, the typed
    // number would not be read.
    const bool changed = SetValue(readReal(m_strText)) || textChanged;
    if (changed && notify) OnCellDataChange();
    return changed;
}

// ---- CCellRealRange --------------------------------------------------------------------------

CCellRealRange::CCellRealRange(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

CCell& CCellRealRange::operator=(const CCell& o) {
    CCellText::operator=(o);
    if (auto* c = dynamic_cast<const CCellRealRange*>(&o))
        m_dLow = c->m_dLow, m_dHigh = c->m_dHigh, m_dMin = c->m_dMin, m_dMax = c->m_dMax, m_nDPs = c->m_nDPs;
    return *this;
}

bool CCellRealRange::SetRange(double lo, double hi) {
    auto clamp = [&](double v) {
        if (v < m_dMin) return ErrorBeep(), m_dMin;
        if (v > m_dMax) return ErrorBeep(), m_dMax;
        return v;
    };
    lo = clamp(lo);
    hi = clamp(hi);
    // With one decimal, 1 and 2.5 become "1.0-2.5". Ends within the tolerance of each other are
    // shown as one number.
    const std::string t =
        differs(lo, hi) ? formatFixed(lo, m_nDPs) + "-" + formatFixed(hi, m_nDPs) : formatFixed(lo, m_nDPs);
    if (!differs(lo, m_dLow) && !differs(hi, m_dHigh) && t == m_strText) return false;
    m_dLow = lo, m_dHigh = hi, m_strText = t;
    return true;
}

bool CCellRealRange::SetLimits(double a, double b, int decimals) {
    m_dMin = std::min(a, b);
    m_dMax = std::max(a, b);
    m_nDPs = decimals;
    return SetRange(m_dLow, m_dHigh);
}

bool CCellRealRange::SetData(const CCellDX& dx) {
    bool changed = false;
    double lo, hi, v, v2;
    int dps;
    if (dx.GetLimits(lo, hi, dps)) changed |= SetLimits(lo, hi, dps);
    if (dx.GetValue(0, v)) SetExtraData(ExtraDataFromValue(v));
    if (dx.GetValue(1, v) && dx.GetValue(2, v2)) changed |= CCellRealRange::SetRange(v, v2);
    SetIDs(dx);
    return changed;
}

bool CCellRealRange::GetData(CCellDX& dx) const {
    getDataCommon(dx, 3, m_dMin, m_dMax, m_nDPs, true);
    dx.SetValue(1, m_dLow);
    dx.SetValue(2, m_dHigh);
    GetIDs(dx);
    return true;
}

bool CCellRealRange::StopEdit(const Rect& rect, bool notify) {
    // Unlike the plain text cell, this one keeps the typed text apart from m_strText, as it must
    // be checked first and the old text is needed for the comparison at the end.
    if (!m_pEdit) return false;
    const std::string text = m_pEdit->text().toStdString();
    const std::string before = m_strText;
    InvalidateOwner(rect);
    // The editor goes before the message box can appear, so if the box takes the focus and
    // StopEdit is called again, that call finds no editor.
    DestroyEditor();
    double a = 0, b = 0;
    const int n = scanRange(text, a, b);
    // Numbers that could not be read count as 0. Empty text therefore gives 0 and 0.
    if (n < 2) b = 0;
    if (n < 1) a = 0;
    bool valid = true;
    // Two numbers inside the limits are wanted; a single "5" brings up the message. Two zeros are
    // let through without it, which covers an emptied editor.
    if ((n < 2 || std::max(a, b) > m_dMax || std::min(a, b) < m_dMin) && !(a == 0 && b == 0)) {
        messageBox(m_pOwner, "Invalid data entry. A range has to be specified.", applicationTitle(), MB_OK);
        valid = false;
    }
    // SetRange keeps the order it is given, so the ends are sorted here: "7-3" is stored as 3 to
    // 7.
    const bool rangeChanged = SetRange(std::min(a, b), std::max(a, b));
    const bool changed = valid && rangeChanged && m_strText != before;
    if (changed && notify) OnCellDataChange();
    return changed;
}

// ---- CCellRealRange2 --------------------------------------------------------------------------

CCellRealRange2::CCellRealRange2(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

CCell& CCellRealRange2::operator=(const CCell& o) {
    CCellRealRange::operator=(o);
    if (auto* c = dynamic_cast<const CCellRealRange2*>(&o))
        m_dLow2 = c->m_dLow2, m_dHigh2 = c->m_dHigh2, m_dMin2 = c->m_dMin2, m_dMax2 = c->m_dMax2, m_nDPs2 = c->m_nDPs2;
    return *this;
}

bool CCellRealRange2::SetRange(double lo, double hi, double lo2, double hi2) {
    // The limits are parameters because the first two numbers and the last two are held to
    // different ones.
    auto clamp = [&](double v, double mn, double mx) {
        if (v < mn) return ErrorBeep(), mn;
        if (v > mx) return ErrorBeep(), mx;
        return v;
    };
    lo = clamp(lo, m_dMin, m_dMax);
    hi = clamp(hi, m_dMin, m_dMax);
    lo2 = clamp(lo2, m_dMin2, m_dMax2);
    hi2 = clamp(hi2, m_dMin2, m_dMax2);
    const int p = m_nDPs, p2 = m_nDPs2;
    // The first case that fits decides the text. With no decimals and second limits 0 to 10: 5, 5
    // gives "5"; 5, 20 with 0, 10 gives "5-20", as a second range spanning its limits says
    // nothing; 5, 20 with 3, 3 gives "5-20,3"; and 5, 20 with 3, 7 gives "5-20,3-7".
    std::string t;
    if (!differs(lo, hi))
        t = formatFixed(lo, p);
    else if (!differs(lo2, m_dMin2) && !differs(hi2, m_dMax2))
        t = formatFixed(lo, p) + "-" + formatFixed(hi, p);
    else if (!differs(lo2, hi2))
        t = formatFixed(lo, p) + "-" + formatFixed(hi, p) + "," + formatFixed(lo2, p2);
    else
        t = formatFixed(lo, p) + "-" + formatFixed(hi, p) + "," + formatFixed(lo2, p2) + "-" + formatFixed(hi2, p2);
    if (!differs(lo, m_dLow) && !differs(hi, m_dHigh) && !differs(lo2, m_dLow2) && !differs(hi2, m_dHigh2) &&
        t == m_strText)
        return false;
    m_dLow = lo, m_dHigh = hi, m_dLow2 = lo2, m_dHigh2 = hi2, m_strText = t;
    return true;
}

// Both pairs of limits are in place before the single call of SetRange, so the four numbers are
// checked and the text is built once, under the new limits.
bool CCellRealRange2::SetLimits(double a, double b, int p, double c, double d, int p2) {
    m_dMin = std::min(a, b), m_dMax = std::max(a, b), m_nDPs = p;
    m_dMin2 = std::min(c, d), m_dMax2 = std::max(c, d), m_nDPs2 = p2;
    return SetRange(m_dLow, m_dHigh, m_dLow2, m_dHigh2);
}

void CCellRealRange2::GetLimits(double& lo, double& hi, int& p, double& lo2, double& hi2, int& p2) const {
    lo = m_dMin, hi = m_dMax, p = m_nDPs, lo2 = m_dMin2, hi2 = m_dMax2, p2 = m_nDPs2;
}

bool CCellRealRange2::SetData(const CCellDX& dx) {
    bool changed = false;
    double lo, hi, lo2, hi2;
    int p, p2, index;
    // The limits are taken only if both pairs are there and the second begins at slot 3, which is
    // the layout GetData writes: first range in slots 1 and 2, second in 3 and 4.
    if (dx.GetLimits(lo, hi, p) && dx.GetLimits2(lo2, hi2, p2, index) && index == 3)
        changed |= SetLimits(lo, hi, p, lo2, hi2, p2);
    double v0, v[4];
    if (dx.GetValue(0, v0)) SetExtraData(ExtraDataFromValue(v0));
    if (dx.GetValue(1, v[0]) && dx.GetValue(2, v[1]) && dx.GetValue(3, v[2]) && dx.GetValue(4, v[3]))
        changed |= SetRange(v[0], v[1], v[2], v[3]);
    SetIDs(dx);
    return changed;
}

bool CCellRealRange2::GetData(CCellDX& dx) const {
    getDataCommon(dx, 5, m_dMin, m_dMax, m_nDPs, true);
    // Has to stand between getDataCommon, which resets the border, and the values. If slot 3 were
    // filled earlier, it would be cut to the first limits: 50 would become 10 under first limits 0
    // to 10, even with second limits 0 to 100.
    dx.SetLimits2(m_dMin2, m_dMax2, m_nDPs2, 3);
    dx.SetValue(1, m_dLow);
    dx.SetValue(2, m_dHigh);
    dx.SetValue(3, m_dLow2);
    dx.SetValue(4, m_dHigh2);
    GetIDs(dx);
    return true;
}

// Reads the forms SetRange writes. "1-2,3-4" splits at the comma into "1-2" and "3-4", giving 1,
// 2, 3 and 4; in "1-2,3" the 3 serves as both ends of the second range.
bool CCellRealRange2::StopEdit(const Rect& rect, bool notify) {
    if (!m_pEdit) return false;
    const std::string text = m_pEdit->text().toStdString();
    InvalidateOwner(rect);
    DestroyEditor();
    const bool textChanged = text != m_strText;
    const double lo = readReal(text);
    const size_t comma = text.size() > 1 ? text.find(',', 1) : std::string::npos;
    // Cutting at the comma keeps the search for the dash out of the second range: in "5,3-7" the
    // first part is "5", so hi stays 5. Without a comma the whole text is the first part.
    const std::string first = text.substr(0, comma);
    double hi = lo;
    const size_t dash = first.size() > 1 ? first.find('-', 1) : std::string::npos;
    if (dash != std::string::npos) hi = readReal(first.substr(dash + 1));
    // With no second range typed, or nothing after the comma, it spans its whole limits, matching
    // the text that leaves it out.
    double lo2 = m_dMin2, hi2 = m_dMax2;
    if (comma != std::string::npos && comma + 1 < text.size()) {
        const std::string second = text.substr(comma + 1);
        lo2 = hi2 = readReal(second);
        const size_t dash2 = second.size() > 1 ? second.find('-', 1) : std::string::npos;
        if (dash2 != std::string::npos) hi2 = readReal(second.substr(dash2 + 1));
    }
    // SetRange is the left operand so that it runs even when the text has changed.
    const bool changed = SetRange(lo, hi, lo2, hi2) || textChanged;
    if (changed && notify) OnCellDataChange();
    return changed;
}

// ---- CCellMultiChoice ---------------------------------------------------------------------------

CCellMultiChoice::CCellMultiChoice(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }
// Takes the choices along but not an open popup.
CCellMultiChoice::CCellMultiChoice(const CCellMultiChoice& o) : CCellText(o), m_Choices(o.m_Choices) {}
CCellMultiChoice::~CCellMultiChoice() { DestroyPopup(); }

CCell& CCellMultiChoice::operator=(const CCell& o) {
    DestroyPopup();
    CCellText::operator=(o);
    if (auto* c = dynamic_cast<const CCellMultiChoice*>(&o)) m_Choices = c->m_Choices;
    return *this;
}

void CCellMultiChoice::DestroyPopup() {
    if (m_pPopup) {
        CMultiChoiceDlg* p = m_pPopup.data();
        // The pointer is cleared first, so a call back into this cell while the popup hides does
        // not reach it again.
        m_pPopup = nullptr;
        // The popup may be in the middle of one of its own signals: it goes once that returns.
        p->Detach();
        p->hide();
        p->deleteLater();
    }
}

void CCellMultiChoice::AddChoice(const tagCHOICEDATA& c) {
    Entry e;
    e.text = c.text;
    e.extra = c.extra;
    // The mask tells which optional fields of c count; text and extra data are taken whatever it
    // says.
    e.hasColour = (c.mask & 0x02) != 0;
    e.colour = c.colour;
    e.hasTip = (c.mask & 0x04) != 0;
    e.tip = c.tip;
    m_Choices.push_back(std::move(e));
}

std::string CCellMultiChoice::GetChoice(int i) const {
    return i >= 0 && i < GetChoiceCount() ? m_Choices[size_t(i)].text : std::string();
}

bool CCellMultiChoice::GetChoice(int i, tagCHOICEDATA& c) const {
    if (i < 0 || i >= GetChoiceCount()) return false;
    const Entry& e = m_Choices[size_t(i)];
    c.mask = 0x09;
    c.text = e.text;
    c.extra = e.extra;
    // Colour and tip are written only if the entry has them; otherwise the caller's fields keep
    // their contents and the mask bits stay clear.
    if (e.hasColour) c.mask |= 0x02, c.colour = e.colour;
    if (e.hasTip) c.mask |= 0x04, c.tip = e.tip;
    return true;
}

bool CCellMultiChoice::DeleteChoice(int i) {
    if (i < 0 || i >= GetChoiceCount()) return false;
    m_Choices.erase(m_Choices.begin() + i);
    return true;
}

bool CCellMultiChoice::IsUsingChoiceColors() const {
    return std::any_of(m_Choices.begin(), m_Choices.end(), [](const Entry& e) { return e.hasColour; });
}

bool CCellMultiChoice::IsUsingChoiceTTT() const {
    return std::any_of(m_Choices.begin(), m_Choices.end(), [](const Entry& e) { return e.hasTip; });
}

// This is the row marked in the open popup, not the choice the cell holds; with the popup closed
// it is -1.
int CCellMultiChoice::GetCurrentChoiceIndex() const { return m_pPopup ? m_pPopup->GetList()->GetCurSel() : -1; }

void CCellMultiChoice::select(const Entry& e) {
    SetText(e.text);
    SetExtraData(e.extra);
    // An entry without a colour or tip leaves the cell's present one in place.
    if (e.hasColour) m_crText = e.colour;
    if (e.hasTip) m_strTTT = e.tip;
}

bool CCellMultiChoice::SetSelFromExtraData(DWORD x) {
    // The first entry with this number wins. The answer is true only if the text became different,
    // and an unknown number changes nothing.
    for (const Entry& e : m_Choices)
        if (e.extra == x) {
            const std::string before = m_strText;
            select(e);
            return m_strText != before;
        }
    return false;
}

bool CCellMultiChoice::SetSelFromString(const std::string& s, const std::string& fallbackText, DWORD fallbackExtra) {
    const std::string before = m_strText;
    // An entry matches when it begins with s, whatever the case, and the first in list order wins:
    // with "Red" ahead of "Reset", "re" selects "Red". An empty s therefore selects the first
    // entry.
    auto it = std::find_if(m_Choices.begin(), m_Choices.end(),
                           [&](const Entry& e) { return startsWithNoCase(e.text, s); });
    if (it != m_Choices.end()) {
        select(*it);
    } else {
        SetText(fallbackText);
        SetExtraData(fallbackExtra);
    }
    return m_strText != before;
}

bool CCellMultiChoice::SetData(const CCellDX& dx) {
    bool changed = false;
    std::string s;
    double v;
    // The text takes precedence; the number in slot 0 is used only when the carrier has no text.
    // Text that matches no choice empties the cell and sets its extra data to 0.
    if (dx.GetString(s))
        changed = SetSelFromString(s, "", 0);
    else if (dx.GetValue(0, v))
        changed = SetSelFromExtraData(ExtraDataFromValue(v));
    SetIDs(dx);
    return changed;
}

void CCellMultiChoice::SetTextColor(COLORREF c) {
    // One choice with a colour of its own is enough to make the cell ignore colours set from
    // outside.
    if (!IsUsingChoiceColors()) m_crText = c;
}

void CCellMultiChoice::DrawData(DC* dc, const Rect& rect, bool focused) {
    if (popupDrawsPlain(*this, focused)) return CCellText::DrawData(dc, rect, focused);
    drawPopupCell(dc, rect, m_crEditBk, [&](const Rect& r) { CCellText::DrawData(dc, r, focused); });
}

void CCellMultiChoice::HandleKeyDown(const Rect& rect, UINT key, UINT repeat, UINT flags, const Font* font) {
    if (key == zx::widgetry::VK_F2 && !HasAttribute(Edit)) HandleLButtonDown(rect, Point{rect.width() - 1, 1}, font);
    CCellText::HandleKeyDown(rect, key, repeat, flags, font);
}

void CCellMultiChoice::HandleLButtonDown(const Rect& rect, const Point&, const Font* font) {
    if (InputDisabled()) return;
    // The list is built anew on each click, so it reflects choices added or deleted since the last
    // time. The click may fall anywhere in the cell, unlike with the slider cell.
    DestroyPopup();
    if (HasAttribute(DisablePopup) || !m_pOwner) return;
    auto* p = new CMultiChoiceDlg(m_pOwner, this, rect);
    m_pPopup = p;
    if (font) p->SetListFont(*font);
    CColoredListBox* list = p->GetList();
    // The blocker lives until the method returns, so marking the current row below is silent as
    // well.
    const QSignalBlocker filling(list);  // filling the list is no choice of the user's
    const QFontMetrics fm(list->font());
    int widest = 0, heights = 0, last = 0;
    for (const Entry& e : m_Choices) {
        const int item = list->AddString(e.text, e.extra);
        list->SetItemColor(item, e.hasColour ? e.colour : m_crText);
        const QString q = QString::fromStdString(e.text);
        widest = std::max(widest, fm.horizontalAdvance(q));
        last = fm.height();
        heights += last;
    }
    // Marks the first row that begins with the cell's text, so the popup opens on the present
    // choice.
    for (int i = 0; i < list->count(); ++i)
        if (startsWithNoCase(list->GetText(i), m_strText)) {
            list->setCurrentRow(i);
            break;
        }
    // The width leaves 10 pixels beside the widest text and is at least 80; the height adds half a
    // row. Three rows of 16 give 48 + 8 = 56.
    if (!m_Choices.empty()) p->resize(std::max(widest + 10, 80), heights + last / 2);
    p->PlaceAt(placeBeside(p->GetCellRect()));
    p->show();
}

void CCellMultiChoice::UpdateDataFromCtrl(const Rect& rect, bool stop, bool notify) {
    if (stop) {
        if (m_pOwner) sendMessage(m_pOwner, s_wmCELL_STOPEDIT, 0, 0);
        return;
    }
    // With no row marked nothing is taken over, but the popup is still closed below.
    if (m_pPopup && m_pPopup->isVisible() && m_pPopup->GetList()->GetCurSel() >= 0) {
        const int sel = m_pPopup->GetList()->GetCurSel();
        const std::string before = m_strText;
        // The row is checked because DeleteChoice can shorten the choices while the popup still
        // shows the old list.
        if (sel < GetChoiceCount()) select(m_Choices[size_t(sel)]);
        InvalidateOwner(rect);
        if (m_strText != before && notify) OnCellDataChange();
    }
    // Picking a choice ends the edit. With no text editor open, this closes the popup and sends no
    // second message.
    StopEdit(rect, true);
}

bool CCellMultiChoice::StopEdit(const Rect& rect, bool notify) {
    // These must be copies, as the next call overwrites m_strText with the typed text and both are
    // needed to go back to the previous choice.
    const std::string beforeText = m_strText;
    const DWORD beforeExtra = m_dwExtraData;
    const bool textChanged = CCellText::StopEdit(rect, false);
    const bool hadPopup = m_pPopup != nullptr;
    DestroyPopup();
    // Typed text selects the choice it begins; text that matches none brings the previous choice back.
    if (textChanged) SetSelFromString(m_strText, beforeText, beforeExtra);
    InvalidateOwner(rect);
    if (textChanged && m_strText != beforeText) {
        if (notify) OnCellDataChange();
        return true;
    }
    // Closing a popup is reported as true even if the text stayed the same, but without a message
    // to the owner.
    return hadPopup;
}

bool CCellMultiChoice::IsEditing() const { return (m_pPopup && m_pPopup->isVisible()) || CCellText::IsEditing(); }

// ---- CCellBool -----------------------------------------------------------------------------------

CCellBool::CCellBool(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

CCell& CCellBool::operator=(const CCell& o) {
    CCell::operator=(o);
    if (auto* c = dynamic_cast<const CCellBool*>(&o)) m_bState = c->m_bState;
    return *this;
}

// Sends the message itself, unlike the setters of the other cells, so a new state arriving through
// SetData is announced too.
bool CCellBool::SetState(bool s) {
    if (s == m_bState) return false;
    m_bState = s;
    OnCellDataChange();
    return true;
}

void CCellBool::toggle(const Rect& rect) {
    if (!HasAttribute(Edit) || InputDisabled()) return;
    if (SetState(!m_bState)) InvalidateOwner(rect);
}

// Click, space and F2 all end in toggle, which refuses cells that are not editable or have input
// disabled.
void CCellBool::HandleLButtonDown(const Rect& rect, const Point&, const Font*) { toggle(rect); }
void CCellBool::HandleChar(const Rect& rect, UINT ch, UINT, UINT, const Font*) {
    if (ch == ' ') toggle(rect);
}
void CCellBool::HandleKeyDown(const Rect& rect, UINT key, UINT, UINT, const Font*) {
    if (key == zx::widgetry::VK_F2) toggle(rect);
}

bool CCellBool::SetData(const CCellDX& dx) {
    double v;
    bool changed = false;
    // Slot 0 holds the state itself here, not extra data as in the text-based cells; any number
    // above 0 means on.
    if (dx.GetValue(0, v)) changed = SetState(v > 0);
    SetIDs(dx);
    return changed;
}

bool CCellBool::GetData(CCellDX& dx) const {
    dx.Initialise(1);
    dx.SetValue(0, m_bState);
    GetIDs(dx);
    return true;
}

void CCellBool::DrawCheck(DC* dc, const Rect& rect) {
    Rect r = rect;
    r.deflate(1);
    if (dc->isPrinting()) {
        // On paper an empty box leaves no mark at all; only a set state is printed, as a cross.
        if (!m_bState) return;
        // A fifth is cut from each side, then a wide area is narrowed to a centred square. For 50
        // by 20 that leaves 30 by 12, and the cross is drawn in the middle 12 by 12.
        const int dx = r.width() / 5, dy = r.height() / 5;
        r = Rect{r.left + dx, r.top + dy, r.right - dx, r.bottom - dy};
        if (r.width() > r.height()) {
            const int l = r.left + (r.width() - r.height()) / 2;
            r = Rect{l, r.top, l + r.height(), r.bottom};
        }
        const Pen old = dc->selectPen(Pen{PenStyle::Solid, 5, 0});
        dc->moveTo(r.left, r.top);
        dc->lineTo(r.right, r.bottom);
        dc->moveTo(r.left, r.bottom);
        dc->lineTo(r.right, r.top);
        dc->selectPen(old);
        return;
    }
    const COLORREF white = rgb(255, 255, 255), grey = rgb(0xC0, 0xC0, 0xC0), dark = rgb(0x80, 0x80, 0x80);
    // The box is built from the outside in, moving one pixel inwards after each frame. The set
    // state adds a white ring and a sunken frame around a green field; the clear state has just
    // one raised inner frame.
    FillSolidRect(dc, r, k3DLight);
    Draw3dRect(dc, r, grey, dark);
    r.deflate(1);
    if (m_bState) {
        Draw3dRect(dc, r, white, white);
        r.deflate(1);
        Draw3dRect(dc, r, dark, grey);
        r.deflate(1);
        FillSolidRect(dc, r, rgb(0, 255, 0));
    } else {
        Draw3dRect(dc, r, white, grey);
    }
}

void CCellBool::DrawData(DC* dc, const Rect& rect, bool) { DrawCheck(dc, rect); }

// ---- CCellBoolWithText ---------------------------------------------------------------------------------

CCellBoolWithText::CCellBoolWithText(CWnd* owner, int width, DWORD attributes) { Initialise(owner, width, attributes, false); }

CCell& CCellBoolWithText::operator=(const CCell& o) {
    CCellBool::operator=(o);
    if (auto* c = dynamic_cast<const CCellBoolWithText*>(&o))
        m_strOn = c->m_strOn, m_strOff = c->m_strOff, m_bGraphic = c->m_bGraphic, m_nGraphicWidth = c->m_nGraphicWidth;
    return *this;
}

void CCellBoolWithText::DrawData(DC* dc, const Rect& rect, bool) {
    const std::string& text = m_bState ? m_strOn : m_strOff;
    int gw = 0;
    // The box takes m_nGraphicWidth percent of the cell, 40 of 200 pixels at 20 percent, but never
    // less than two wide letters. When printing or without the graphic, gw stays 0 and the text
    // has the whole width.
    if (m_bGraphic && !dc->isPrinting())
        gw = std::max(rect.width() * m_nGraphicWidth / 100, dc->textExtent("OO").cx);
    const Size ext = dc->textExtent(text);
    // If text and box do not fit side by side, the text is given up entirely and the box drawn
    // over the whole cell, so the state is never shown by a cut-off word.
    if (rect.right - ext.cx - gw < rect.left) {
        DrawCheck(dc, rect);
        return;
    }
    if (!text.empty()) {
        // The text is aligned and clipped within the part left of the box, so it cannot run into
        // it.
        const Rect tr{rect.left, rect.top, rect.right - gw, rect.bottom};
        const COLORREF old = dc->setTextColor(m_crText);
        dc->extTextOut(tr.left + GetAlignOffset(ext.cx, tr), tr.top, ETO_CLIPPED, &tr, text);
        dc->setTextColor(old);
        if (gw > 0) DrawCheck(dc, Rect{rect.right - gw, rect.top, rect.right, rect.bottom});
    } else {
        // A state with no text of its own is shown by the box alone.
        DrawCheck(dc, rect);
    }
}
