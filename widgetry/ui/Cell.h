// Cells: the value record CCellDX through which every cell's data is read
// and written, the abstract cell CCell with the protocol between a cell and
// the window that owns it, and the ten cell kinds.
//
// A cell talks to its owner window with two registered messages, sent
// synchronously: "WM_CELL_DATACHANGED" when its value changed (lParam: row
// in the high word, column in the low word) and "WM_CELL_STOPEDIT" from its
// in-place editor or popup when editing ends (the owner answers by calling
// its current cell's StopEdit). Values set from code do not notify, except
// the state of the boolean kinds, which reports every change.
//
// Indexes are bounded everywhere: a value, ID or second-range index outside
// the record is ignored by setters and answered false by getters.
#pragma once
#include <QPointer>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/gui/dc.h"
#include "platform/gui/window.h"
#include "widgetry/core/UiList.h"

using CWnd = zx::gui::Wnd;
using COLORREF = zx::gui::COLORREF;
using zx::gui::LPARAM;
using zx::gui::LRESULT;
using zx::gui::WPARAM;

// A window a cell owns (its editor or popup), known by its class only where
// it is used; it may be destroyed by Qt, which clears the reference.
template <class T>
class OwnedWindow {
public:
    // Turning the stored QWidget pointer into a T pointer needs the full class, and T is only
    // forward declared in this header. The result can be null once Qt has destroyed the window.
    T* data() const;  // defined where T is complete
    explicit operator bool() const { return !p_.isNull(); }
    // Makes no null test of its own, so check the reference first, and check it again after any
    // call that could have closed the window.
    T* operator->() const { return data(); }
    // Only changes which window is referred to. The previous window is not deleted, so destroy it
    // before assigning another. Any QWidget is accepted without a type check, so the caller must
    // pass a real T.
    OwnedWindow& operator=(QWidget* w) {
        p_ = w;
        return *this;
    }
    bool operator!=(std::nullptr_t) const { return !p_.isNull(); }

private:
    // Held as a QWidget so that T can stay incomplete here. QPointer does not own its target:
    // dropping the reference leaves the window alive. Copying it makes two holders refer to the
    // same window.
    QPointer<QWidget> p_;
};

class CTextEdit;
class CMultiChoiceDlg;
class CSliderDlg;

// A record says through m_dwFlags which of its parts hold something: the text, the values, the IDs
// and the two sets of limits are each optional. Readers should test the flag or the getter's
// answer, since a field may still contain data whose flag has been cleared.
class CCellDX {
public:
    // Each part has its own bit, so a record can carry several at once: text, values and the first
    // limits together give 0x01 | 0x02 | 0x08 = 0x0B.
    enum CellDXData : DWORD { String = 0x01, Values = 0x02, IDs = 0x04, Limits = 0x08, Limits2 = 0x10 };

    CCellDX() = default;
    CCellDX(const CCellDX&) = default;
    CCellDX& operator=(const CCellDX&) = default;
    virtual ~CCellDX() = default;
    bool operator==(const CCellDX& o) const;  // the string takes no part
    bool operator!=(const CCellDX& o) const { return !(*this == o); }

    // Call this before storing values. A default record has a count of 0, so every index lies
    // outside it and SetValue would be ignored.
    void Initialise(int count);
    DWORD GetFlags() const { return m_dwFlags; }
    // True when at least one of the bits is set, not when all are. With only IDs present,
    // HasInfo(Values | IDs) is true, so ask for one bit at a time when each part is needed.
    bool HasInfo(DWORD bits) const { return (m_dwFlags & bits) != 0; }
    int GetDataValueCount() const { return m_nCount; }
    int GetIndexRange2() const { return m_nIndexRange2; }

    void SetString(const std::string& text);
    bool GetString(std::string& text) const;
    // Clears only the flag; the characters stay in m_strText, so the flag and not the text tells
    // whether the record has a string.
    void DeleteString() { m_dwFlags &= ~DWORD(String); }

    bool SetLimits(double a, double b, int decimals);
    bool SetLimits2(double a, double b, int decimals, int index);
    bool GetLimits(double& lo, double& hi, int& decimals) const;
    bool GetLimits2(double& lo, double& hi, int& decimals, int& index) const;
    // Drops both sets of limits together, as there is no separate call for the second. The numbers
    // themselves stay in the fields, unflagged.
    void DeleteLimits() { m_dwFlags &= ~DWORD(Limits | Limits2); }

    // Answers whether the value was clamped; an index outside the record is
    // ignored (false).
    bool SetValue(int index, double v);
    // Values are stored as double, which holds every 32-bit int exactly. A DWORD argument fits the
    // double, int and bool overloads equally badly and the call is ambiguous, so cast it to double
    // first; a cast to int would spoil numbers above 0x7FFFFFFF.
    bool SetValue(int index, int v) { return SetValue(index, double(v)); }
    // True is stored as 1.0 and false as 0.0. The conditional yields a double, so this reaches the
    // double overload and does not call itself.
    bool SetValue(int index, bool v) { return SetValue(index, v ? 1.0 : 0.0); }
    bool GetValue(int index, double& v) const;
    bool GetValue(int index, int& v) const;
    bool GetValue(int index, bool& v) const;
    void SetID(int index, DWORD id);
    bool GetID(int index, DWORD& id) const;

protected:
    void Release();

private:
    DWORD m_dwFlags = 0;
    std::string m_strText;
    double m_dMin = 0, m_dMax = 0;
    int m_nDPs = 0;
    double m_dMin2 = 0, m_dMax2 = 0;
    int m_nDPs2 = 0;
    int m_nIndexRange2 = 0;
    int m_nCount = 0;
    std::vector<double> m_dValues;
    std::vector<DWORD> m_dwIDs;
};

// The base holds what is common to the kinds: owner, position, width, attribute bits, IDs, group
// and a saved record. A kind must supply Duplicate, DrawData, StopEdit, SetData and GetData; the
// other virtual methods have a default. The owner window sets position and layout from outside,
// and the cell reports back to it by message.
class CCell {
public:
    // The numbers identify a kind to CreateCellOfType and to the type name lookups, so keep them
    // stable. CellExtra lies just past the last kind that CreateCellOfType can make.
    enum CellType : DWORD {
        CellNone = 0, CellText = 1, CellInt = 2, CellIntRange = 3, CellIntSlider = 4, CellReal = 5,
        CellRealRange = 6, CellMultiChoice = 7, CellBool = 8, CellBoolWithText = 9, CellRealRange2 = 10,
        CellExtra = 11
    };
    // AlignLeft is 0, the absence of the other two alignment bits, so HasAttribute(AlignLeft) is
    // false for every cell. To test for left alignment, check that neither AlignRight nor
    // AlignCentre is set.
    enum CellAttrib : DWORD {
        AlignLeft = 0, AlignRight = 0x1, AlignCentre = 0x2, Title = 0x4, Edit = 0x8, Exponential = 0x10,
        DisablePopup = 0x20
    };
    // These bits live in the same m_dwAttrib word as CellAttrib and continue after DisablePopup
    // (0x20). A new attribute must avoid both sets.
    static constexpr DWORD kCBMemberIDs = 0x40, kSEMemberIDs = 0x80, kGroupHeader = 0x100,
                           kGroupMember = 0x200, kGroupShared = 0x400;
    static constexpr DWORD s_nUnusedID = 0xFFFFFFFF;
    // Registered messages get their numbers at run time, so these cannot serve as case labels in a
    // switch; compare them with if.
    static const UINT s_wmCELL_DATACHANGED;
    static const UINT s_wmCELL_STOPEDIT;
    // One setting for all cells, not one per cell or per window.
    static bool s_bBeepEnabled;

    CCell();
    CCell(CWnd* owner, int width, DWORD attributes);
    CCell(const CCell& o);
    virtual ~CCell();

    virtual DWORD Type() const { return CellNone; }
    // Virtual, so that assigning through a CCell reference runs the override of the target's kind
    // and not just the base part.
    virtual CCell& operator=(const CCell& o);
    // The caller owns the returned cell. A class derived from a concrete kind must override this
    // again, or its duplicate will be of the parent kind and lose the added fields.
    virtual CCell* Duplicate() const = 0;
    virtual void Draw(zx::gui::DC* dc, const zx::gui::Rect& rect, bool drawSeparator, bool focused);
    virtual void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect, bool focused) = 0;
    virtual void HandleLButtonDown(const zx::gui::Rect& rect, const zx::gui::Point& point,
                                   const zx::gui::Font* font);
    virtual void HandleChar(const zx::gui::Rect& rect, UINT ch, UINT repeat, UINT flags, const zx::gui::Font* font);
    virtual void HandleKeyDown(const zx::gui::Rect& rect, UINT key, UINT repeat, UINT flags,
                               const zx::gui::Font* font);
    virtual bool StopEdit(const zx::gui::Rect& rect, bool notify) = 0;
    virtual void StartEdit();
    // A kind that opens an editor or popup has to override this, otherwise it looks idle while its
    // window is open.
    virtual bool IsEditing() const { return false; }
    // Sends the change notice without looking for a change. Code that has set a value quietly can
    // call this when the owner should hear of it.
    virtual void ForceCellDataChange() { OnCellDataChange(); }
    virtual bool SetData(const CCellDX& dx) = 0;
    virtual bool GetData(CCellDX& dx) const = 0;
    // Goes through the virtual SetData, so each kind restores the saved record by its own rules.
    virtual void ResetData() { SetData(m_SavedData); }
    virtual void UpdateDataFromCtrl(const zx::gui::Rect& rect, bool stop, bool notify);
    virtual void OnCellDataChange();
    virtual void SetTextColor(COLORREF c) { m_crText = c; }

    void Initialise(CWnd* owner, int width, DWORD attributes, bool fixedWidth);
    bool HasAttribute(DWORD bits) const { return (m_dwAttrib & bits) != 0; }
    DWORD GetAttributes() const { return m_dwAttrib; }
    // Replaces the whole word, including the group and ID bits kept there. To change one flag,
    // start from GetAttributes and add or remove the bit.
    void SetAttributes(DWORD a) { m_dwAttrib = a; }
    // Column comes first here, while the notification puts the row in the high word: column 2, row
    // 3 is sent as 0x00030002. Keep the position current when cells move, or the owner will be
    // told about the wrong cell.
    void SetCellPos(int column, int row) { m_nCol = column, m_nRow = row; }
    int GetRow() const { return m_nRow; }
    int GetCol() const { return m_nCol; }
    void SetEditBkColor(COLORREF c) { m_crEditBk = c; }
    COLORREF GetEditBkColor() const { return m_crEditBk; }
    COLORREF GetTextColor() const { return m_crText; }
    void DisableInput(bool disable) { m_bInputDisabled = disable; }
    bool InputDisabled() const { return m_bInputDisabled; }
    CWnd* GetOwner() const { return m_pOwner; }
    void SetOwner(CWnd* owner) { m_pOwner = owner; }
    bool IsFixedWidth() const { return m_bFixedWidth; }
    void SetFixedWidth(bool fixed) { m_bFixedWidth = fixed; }
    int GetWidth() const { return m_nWidth; }
    void SetWidth(int w) { m_nWidth = w; }
    int GetLeft() const { return m_nLeft; }
    int GetPixelWidth() const { return m_nPixelWidth; }
    // The laid-out position and pixel width are separate from m_nWidth. SetWidth does not touch
    // them, so a new width shows in GetPixelWidth only after the layout has been set again.
    void SetLayout(int left, int pixelWidth) { m_nLeft = left, m_nPixelWidth = pixelWidth; }
    const std::string& GetToolTipText() const { return m_strTTT; }
    void SetToolTipText(const std::string& t) { m_strTTT = t; }

    void SetGroup(int g) { m_nGroup = g; }
    int GetGroup() const { return m_nGroup; }
    // The header and member bits are independent: setting one does not clear the other, and
    // neither call touches the group number.
    void SetGroupHeaderRow(bool on) { setBit(kGroupHeader, on); }
    void SetGroupMemberRow(bool on) { setBit(kGroupMember, on); }
    bool IsGroupHeaderRow() const { return HasAttribute(kGroupHeader); }
    bool IsGroupMemberRow() const { return HasAttribute(kGroupMember); }
    // Clears the member bit only. The group number, the header bit and the shared bit keep their
    // values, so GetGroup still returns the old number; test IsGroupMemberRow instead.
    void Ungroup() { setBit(kGroupMember, false); }

    void SetIDCount(int n);
    int GetIDCount() const { return int(m_dwIDs.size()); }
    bool IsUsingIDs() const { return !m_dwIDs.empty(); }
    bool IsUsingID(DWORD id) const;
    bool GetIDs(CCellDX& dx) const;
    bool SetIDs(const CCellDX& dx);

    static bool GetCellTypeTextFromValue(std::string& text, DWORD kind);
    static bool GetCellTypeValueFromText(const std::string& name, DWORD& kind);
    static bool EnableBeep(bool on);

protected:
    static void ErrorBeep();
    void FillSolidRect(zx::gui::DC* dc, const zx::gui::Rect& r, COLORREF c);
    void FillSolidRect(zx::gui::DC* dc, int x, int y, int w, int h, COLORREF c);
    void Draw3dRect(zx::gui::DC* dc, const zx::gui::Rect& r, COLORREF topLeft, COLORREF bottomRight);
    void Draw3dRect(zx::gui::DC* dc, int x, int y, int w, int h, COLORREF topLeft, COLORREF bottomRight);
    int GetAlignOffset(int textWidth, const zx::gui::Rect& r) const;
    void InvalidateOwner(const zx::gui::Rect& r) const;
    void copyFrom(const CCell& o);

    // A plain pointer, which is not cleared when the window is destroyed, unlike the OwnedWindow
    // references. The owner must outlive the cell or be replaced through SetOwner.
    CWnd* m_pOwner = nullptr;
    std::string m_strTTT;
    DWORD m_dwAttrib = 0;
    bool m_bFixedWidth = false;
    int m_nWidth = 0;
    int m_nRow = 0, m_nCol = 0;
    COLORREF m_crText = 0x800000;
    // Has no default here, so every constructor has to give it a value.
    COLORREF m_crEditBk;
    int m_nLeft = 0, m_nPixelWidth = 0;
    std::vector<DWORD> m_dwIDs;
    bool m_bInputDisabled = false;
    int m_nGroup = 0;
    CCellDX m_SavedData;

private:
    // Leaves the other bits alone: 0x108 with kGroupMember switched on becomes 0x308, and switched
    // off again returns to 0x108.
    void setBit(DWORD bit, bool on) { m_dwAttrib = on ? (m_dwAttrib | bit) : (m_dwAttrib & ~bit); }
    // Being private, these stop outside code from comparing two cells. The answers are constants
    // and say nothing about the contents.
    bool operator==(const CCell&) const { return true; }
    bool operator!=(const CCell&) const { return false; }
};

// The number, range and choice kinds derive from this class, so each of them also carries a text,
// extra data, a column ID and a reference to an in-place editor. Only the boolean kinds derive
// from CCell directly.
class CCellText : public CCell {
public:
    CCellText() = default;
    CCellText(CWnd* owner, int width, DWORD attributes);
    CCellText(const CCellText& o);
    ~CCellText() override;
    DWORD Type() const override { return CellText; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellText(*this); }

    virtual bool SetText(const std::string& text);
    virtual std::string GetText() const { return m_strText; }
    virtual void SetExtraData(DWORD x) { m_dwExtraData = x; }
    virtual DWORD GetExtraData() const { return m_dwExtraData; }
    virtual void SetColID(short id) { m_nColID = id; }
    virtual short GetColID() const { return m_nColID; }

    void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect, bool focused) override;
    // Deliberately empty, which also keeps the base handler from running. The number and range
    // kinds inherit this; the slider and choice kinds override it again.
    void HandleLButtonDown(const zx::gui::Rect&, const zx::gui::Point&, const zx::gui::Font*) override {}
    void HandleChar(const zx::gui::Rect& rect, UINT ch, UINT repeat, UINT flags, const zx::gui::Font* font) override;
    void HandleKeyDown(const zx::gui::Rect& rect, UINT key, UINT repeat, UINT flags,
                       const zx::gui::Font* font) override;
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool IsEditing() const override;
    bool SetData(const CCellDX& dx) override;
    bool GetData(CCellDX& dx) const override;

    CTextEdit* GetEditor() const;
    // A record value as 32-bit extra data: NaN gives 0, values outside
    // 0 to 0xFFFFFFFF are clamped to that range.
    static DWORD ExtraDataFromValue(double v);

protected:
    // Virtual, so shared text code gets the value of the actual kind. The slider inherits the one
    // of CCellInt, CCellRealRange2 that of CCellRealRange, and the choice kind this default.
    virtual WORD GetParseStyle() const { return 0xFFFF; }
    bool EditPrepare(int ch);
    void DestroyEditor();
    void showEditor(const zx::gui::Rect& rect, const zx::gui::Font* font, UINT msg, UINT wParam, UINT lParam);
    // Fills the common part of a record: limits first, then value 0 (extra data).
    void getDataCommon(CCellDX& dx, int count, double lo, double hi, int decimals, bool limits) const;

    OwnedWindow<CTextEdit> m_pEdit;
    std::string m_strText;
    short m_nColID = 0;
    // Travels through a record as a value of type double, which holds every 32-bit whole number
    // exactly, so nothing is lost on the way.
    DWORD m_dwExtraData = 0;
};

class CCellInt : public CCellText {
public:
    CCellInt() = default;
    CCellInt(CWnd* owner, int width, DWORD attributes);
    DWORD Type() const override { return CellInt; }
    CCell& operator=(const CCell& o) override;
    // CCellInt declares no copy constructor, so the copy runs the one of CCellText and then copies
    // the value and limits member by member.
    CCell* Duplicate() const override { return new CCellInt(*this); }
    virtual bool SetValue(int v);
    virtual int GetValue() const { return m_nValue; }
    virtual bool SetLimits(int a, int b);
    virtual void GetLimits(int& lo, int& hi) const { lo = m_nMin, hi = m_nMax; }
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool SetData(const CCellDX& dx) override;
    bool GetData(CCellDX& dx) const override;

protected:
    WORD GetParseStyle() const override { return 0x01; }
    // The starting value 0 lies inside the starting limits, so a default cell is consistent before
    // any setter is called.
    int m_nValue = 0, m_nMin = -1000, m_nMax = 1000;
};

// Value, limits, SetData and GetData all come from CCellInt; this class adds the popup. Two
// windows can therefore be involved, the inherited editor and the slider, which is why StopEdit
// and IsEditing are overridden again.
class CCellIntSlider : public CCellInt {
public:
    CCellIntSlider() = default;
    CCellIntSlider(CWnd* owner, int width, DWORD attributes);
    // A member by member copy would leave both cells referring to one popup, so the copy
    // constructor is written out.
    CCellIntSlider(const CCellIntSlider& o);
    ~CCellIntSlider() override;
    DWORD Type() const override { return CellIntSlider; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellIntSlider(*this); }
    void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect, bool focused) override;
    void HandleLButtonDown(const zx::gui::Rect& rect, const zx::gui::Point& point, const zx::gui::Font* font) override;
    void UpdateDataFromCtrl(const zx::gui::Rect& rect, bool stop, bool notify) override;
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool IsEditing() const override;
    CSliderDlg* GetPopup() const;

private:
    void DestroyPopup();
    OwnedWindow<CSliderDlg> m_pSlider;
};

// Derives from CCellText and not from CCellInt, so it cannot be used where a single integer is
// expected. One pair of limits serves both ends of the range.
class CCellIntRange : public CCellText {
public:
    CCellIntRange() = default;
    CCellIntRange(CWnd* owner, int width, DWORD attributes);
    DWORD Type() const override { return CellIntRange; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellIntRange(*this); }
    virtual bool SetRange(int lo, int hi);
    virtual int GetLowValue() const { return m_nLow; }
    virtual int GetHighValue() const { return m_nHigh; }
    virtual bool SetLimits(int a, int b);
    virtual void GetLimits(int& lo, int& hi) const { lo = m_nMin, hi = m_nMax; }
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool SetData(const CCellDX& dx) override;
    bool GetData(CCellDX& dx) const override;

protected:
    WORD GetParseStyle() const override { return 0x11; }
    int m_nLow = 0, m_nHigh = 0, m_nMin = -1000, m_nMax = 1000;
};

class CCellReal : public CCellText {
public:
    CCellReal() = default;
    CCellReal(CWnd* owner, int width, DWORD attributes);
    DWORD Type() const override { return CellReal; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellReal(*this); }
    virtual bool SetValue(double v);
    virtual double GetValue() const { return m_dValue; }
    virtual bool SetLimits(double a, double b, int decimals);
    virtual void GetLimits(double& lo, double& hi, int& decimals) const { lo = m_dMin, hi = m_dMax, decimals = m_nDPs; }
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool SetData(const CCellDX& dx) override;
    bool GetData(CCellDX& dx) const override;

protected:
    WORD GetParseStyle() const override { return 0x02; }
    double m_dValue = 0, m_dMin = -1000.0, m_dMax = 1000.0;
    // The number of decimals is set and read together with the limits, and also travels with them
    // in a record.
    int m_nDPs = 2;
};

class CCellRealRange : public CCellText {
public:
    CCellRealRange() = default;
    CCellRealRange(CWnd* owner, int width, DWORD attributes);
    DWORD Type() const override { return CellRealRange; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellRealRange(*this); }
    virtual bool SetRange(double lo, double hi);
    virtual double GetLowValue() const { return m_dLow; }
    virtual double GetHighValue() const { return m_dHigh; }
    virtual bool SetLimits(double a, double b, int decimals);
    virtual void GetLimits(double& lo, double& hi, int& decimals) const { lo = m_dMin, hi = m_dMax, decimals = m_nDPs; }
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool SetData(const CCellDX& dx) override;
    bool GetData(CCellDX& dx) const override;

protected:
    WORD GetParseStyle() const override { return 0x32; }
    double m_dLow = 0, m_dHigh = 0, m_dMin = -1000.0, m_dMax = 1000.0;
    int m_nDPs = 2;
};

// The first range, its limits and its decimals are inherited; the second has its own set, so the
// two can differ in bounds and precision.
class CCellRealRange2 : public CCellRealRange {
public:
    CCellRealRange2() = default;
    CCellRealRange2(CWnd* owner, int width, DWORD attributes);
    DWORD Type() const override { return CellRealRange2; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellRealRange2(*this); }
    // This overload hides the two-argument SetRange of CCellRealRange, so calling that on a
    // CCellRealRange2 needs the base class name. Through a CCellRealRange reference the inherited
    // version runs. The same holds for SetLimits and GetLimits below.
    virtual bool SetRange(double lo, double hi, double lo2, double hi2);
    virtual double GetLowValue2() const { return m_dLow2; }
    virtual double GetHighValue2() const { return m_dHigh2; }
    virtual bool SetLimits(double a, double b, int p, double c, double d, int p2);
    virtual void GetLimits(double& lo, double& hi, int& p, double& lo2, double& hi2, int& p2) const;
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool SetData(const CCellDX& dx) override;
    bool GetData(CCellDX& dx) const override;

protected:
    double m_dLow2 = 0, m_dHigh2 = 0, m_dMin2 = -1000.0, m_dMax2 = 1000.0;
    int m_nDPs2 = 2;
};

class CCellMultiChoice : public CCellText {
public:
    // Input and output form of a choice. The mask starts at 0, so filling in a field is not
    // enough: its bit must be set too. Text, colour and extra data together need 0x01 | 0x02 |
    // 0x08 = 0x0B.
    struct tagCHOICEDATA {
        DWORD mask = 0;  // 0x01 text, 0x02 colour, 0x04 tip, 0x08 extra data
        std::string text;
        COLORREF colour = 0;
        std::string tip;
        DWORD extra = 0;
    };

    CCellMultiChoice() = default;
    CCellMultiChoice(CWnd* owner, int width, DWORD attributes);
    CCellMultiChoice(const CCellMultiChoice& o);
    ~CCellMultiChoice() override;
    DWORD Type() const override { return CellMultiChoice; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellMultiChoice(*this); }

    // A choice keeps its colour and tip beside its text, so they cannot
    // drift apart: a choice added without one gets none, and the cell uses
    // colours (tips) while any choice has one.
    void AddChoice(const tagCHOICEDATA& c);
    int GetChoiceCount() const { return int(m_Choices.size()); }
    std::string GetChoice(int i) const;
    bool GetChoice(int i, tagCHOICEDATA& c) const;
    bool DeleteChoice(int i);
    // Empties the list only; the text and extra data the cell currently holds stay as they are.
    void ClearChoices() { m_Choices.clear(); }
    bool IsUsingChoiceColors() const;
    bool IsUsingChoiceTTT() const;
    // The class stores no current index, so the answer has to be worked out at each call. Do not
    // keep it across changes to the list.
    int GetCurrentChoiceIndex() const;
    bool SetSelFromExtraData(DWORD x);

    void SetTextColor(COLORREF c) override;
    void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect, bool focused) override;
    void HandleKeyDown(const zx::gui::Rect& rect, UINT key, UINT repeat, UINT flags,
                       const zx::gui::Font* font) override;
    void HandleLButtonDown(const zx::gui::Rect& rect, const zx::gui::Point& point, const zx::gui::Font* font) override;
    void UpdateDataFromCtrl(const zx::gui::Rect& rect, bool stop, bool notify) override;
    bool StopEdit(const zx::gui::Rect& rect, bool notify) override;
    bool IsEditing() const override;
    // GetData is not overridden, so a record read from a choice cell has the form that CCellText
    // gives it.
    bool SetData(const CCellDX& dx) override;
    CMultiChoiceDlg* GetPopup() const;

protected:
    bool SetSelFromString(const std::string& s, const std::string& fallbackText, DWORD fallbackExtra);

private:
    // Colour and tip have flags of their own because 0 is a valid colour and an empty tip can be
    // meant as such; the value alone could not show whether one was given.
    struct Entry {
        std::string text;
        DWORD extra = 0;
        bool hasColour = false;
        COLORREF colour = 0;
        bool hasTip = false;
        std::string tip;
    };
    void select(const Entry& e);
    void DestroyPopup();

    OwnedWindow<CMultiChoiceDlg> m_pPopup;
    std::vector<Entry> m_Choices;
};

class CCellBool : public CCell {
public:
    CCellBool() = default;
    CCellBool(CWnd* owner, int width, DWORD attributes);
    DWORD Type() const override { return CellBool; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellBool(*this); }
    // The notification is synchronous, so an owner that changes the state again inside its handler
    // is called a second time before the first call returns.
    virtual bool SetState(bool s);
    virtual bool GetState() const { return m_bState; }

    void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect, bool focused) override;
    void HandleLButtonDown(const zx::gui::Rect& rect, const zx::gui::Point& point, const zx::gui::Font* font) override;
    void HandleChar(const zx::gui::Rect& rect, UINT ch, UINT repeat, UINT flags, const zx::gui::Font* font) override;
    void HandleKeyDown(const zx::gui::Rect& rect, UINT key, UINT repeat, UINT flags,
                       const zx::gui::Font* font) override;
    // The boolean kinds have no editor or popup and inherit the IsEditing that answers false, so
    // there is nothing to end.
    bool StopEdit(const zx::gui::Rect&, bool) override { return false; }
    bool SetData(const CCellDX& dx) override;
    bool GetData(CCellDX& dx) const override;

protected:
    void toggle(const zx::gui::Rect& rect);
    void DrawCheck(zx::gui::DC* dc, const zx::gui::Rect& rect);
    bool m_bState = false;
};

// SetData and GetData are inherited from CCellBool, so the two texts and the graphic settings do
// not travel in a record and must be set on each cell directly.
class CCellBoolWithText : public CCellBool {
public:
    CCellBoolWithText() = default;
    CCellBoolWithText(CWnd* owner, int width, DWORD attributes);
    DWORD Type() const override { return CellBoolWithText; }
    CCell& operator=(const CCell& o) override;
    CCell* Duplicate() const override { return new CCellBoolWithText(*this); }
    // The text and graphic setters just store their argument. They neither redraw nor notify, so
    // the caller has to have the cell repainted.
    void SetTextOn(const std::string& t) { m_strOn = t; }
    void SetTextOff(const std::string& t) { m_strOff = t; }
    void GetTextOn(std::string& t) const { t = m_strOn; }
    void GetTextOff(std::string& t) const { t = m_strOff; }
    void EnableGraphic(bool on) { m_bGraphic = on; }
    bool IsGraphicEnabled() const { return m_bGraphic; }
    // In percent, not pixels, and stored as given without a range check here.
    void SetGraphicWidth(int percent) { m_nGraphicWidth = percent; }
    int GetGraphicWidth() const { return m_nGraphicWidth; }
    void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect, bool focused) override;

private:
    std::string m_strOn = "On", m_strOff = "Off";
    bool m_bGraphic = true;
    int m_nGraphicWidth = 20;
};

// A new cell of a kind (1 to 10); null for any other.
CCell* CreateCellOfType(DWORD type);
