// The scan list editor: the editable grid of the list-editor control whose
// data rows are full-scan or SIM scan events. Rows carry captions ("FS 1: ",
// "SIM 2: ", "GROUP 1: "), can be highlighted with Ctrl-clicks and gathered
// into groups (a header row that holds the shared values above its member
// rows); a grouping strategy decides which cells of a group can be edited.
// The rows are read from and written as the scan fragment of an
// instrument-method document (ScanListXml.cc).
//
// Cell attribute bits beyond the base ones: 0x100 group header row, 0x200
// group member row, 0x400 value shared from the header to the members,
// 0x40 / 0x80 the cell's value IDs are control-block / scan-event members.
// A row's group is its first cell's group number (0: a single row).
//
// The window tells its owner (a message target) what happens with the
// messages below, sent synchronously.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/xml/xml.h"
#include "widgetry/ui/ListEditor.h"

// Which cells of a group can be edited: the full-scan grids' strategy.
class CGroupStrategy {
public:
    virtual ~CGroupStrategy() = default;
    // The cells of a header row, one per column.
    virtual void SetGroupTemplateFlags(const std::vector<CCell*>& cells) const;
    // The cells of member rows, column = position modulo columns.
    virtual void SetGroupMemberFlags(const std::vector<CCell*>& cells, int columns) const;
    // One cell of column leaving its group.
    virtual void UngroupCell(CCell* cell, int column) const;
};

// The SIM grids: the time range (column 3) and column 5 (polarity or
// multiplier) are shared from the header; the header's other values up to
// the last shared column are not its own.
class CZorvex_SIM_Scans : public CGroupStrategy {
public:
    void SetGroupTemplateFlags(const std::vector<CCell*>& cells) const override;
    void SetGroupMemberFlags(const std::vector<CCell*>& cells, int columns) const override;
    void UngroupCell(CCell* cell, int column) const override;

protected:
    virtual int LastColumn() const { return 6; }
};

class COndrel_SIM_Scans : public CZorvex_SIM_Scans {
public:
    void UngroupCell(CCell* cell, int column) const override { CGroupStrategy::UngroupCell(cell, column); }

protected:
    int LastColumn() const override { return 5; }
};

class CListEditorWnd : public CListEditor {
public:
    // Messages to the owner.
    static constexpr UINT WM_LE_CELLCHANGE = 6001;   // wParam column, lParam row
    static constexpr UINT WM_LE_COLDRAGGED = 6002;   // a dragged column was removed
    static constexpr UINT WM_LE_CONTEXTHELP = 6003;  // left button in context-help mode
    static constexpr UINT WM_LE_HIGHLIGHT = 6004;    // wParam can group, lParam highlighted rows
    static constexpr UINT WM_LE_DBLCLICK = 6005;     // wParam column, lParam row

    static constexpr COLORREF kHighlight = zx::gui::rgb(225, 255, 225);
    static constexpr COLORREF kHighlightHeader = zx::gui::rgb(206, 239, 189);
    // The drag data's format: the dragged row's or column's ID as decimal
    // UTF-16 text.
    static constexpr const char* kDragMime = "application/x-zorvex-listid";

    explicit CListEditorWnd(zx::gui::MessageTarget* owner, QWidget* parent = nullptr);
    ~CListEditorWnd() override;

    // Settings made by the control.
    void SetContextHelpMode(bool on);
    bool GetContextHelpMode() const { return m_bContextHelp; }
    void EnableColDrag(bool on) { m_bColDrag = on; }
    void EnableDrag(bool on) { m_bRowDrag = on; }
    void GroupingEnabled(bool on) { m_bGrouping = on; }
    bool IsGroupingEnabled() const { return m_bGrouping; }
    // Makes every click extend the highlighted rows as with Ctrl held.
    void SetForcedExtend(bool on) { m_bForceExtend = on; }
    // Keys the owner handles before the grid (true: handled).
    void SetKeyHook(std::function<bool(UINT key, UINT flags)> hook) { m_keyHook = std::move(hook); }

    // ---- grid operations ----------------------------------------------------
    // A new grid: groups, highlight and template row go with the old one.
    bool Initialise(int columns) override;
    int DeleteRow(int row, bool redraw) override;
    bool SetRow(int row) override;
    bool StopEdit() override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    void OnLButtonDown(UINT flags, zx::gui::Point p) override;
    void OnLButtonUp(UINT flags, zx::gui::Point p) override;
    void OnLButtonDblClk(UINT flags, zx::gui::Point p) override;
    void OnRButtonDown(UINT flags, zx::gui::Point p) override;
    void OnMouseMove(UINT flags, zx::gui::Point p) override;

    // ---- groups -------------------------------------------------------------
    // Groups the highlighted single rows; the new header row, 1 when no
    // group was made.
    int CreateGroup();
    void Ungroup(int row);
    int AddScanEvent(int row);
    void InsertRow(int position, bool fromTemplate, int group);
    void UpdateGroupMemberCells(int column, int row);
    bool IsGroupRow(int row) const { return IsGroupHeaderRow(row) || IsGroupMemberRow(row); }
    bool IsGroupHeaderRow(int row) const;
    bool IsGroupMemberRow(int row) const;
    int GetGroupHeaderRowFromRow(int row) const;
    int GetRowGroup(int row) const;
    bool CreateTemplateRow(int row);
    bool HasTemplateRow() const { return !m_Template.empty(); }
    void SetScanType(int scanType, int instrumentId);
    int GetScanType() const { return m_nScanType; }
    void SetCaptionPrefix(const std::string& prefix) { m_strPrefix = prefix; }
    void ReCaptionRows(int row = 1, bool clearName = false, bool onlyThisRow = false, bool stripOld = true);
    void CollapseGroup(int group);
    void ExpandGroup(int group);
    void CollapseAllGroups();
    bool IsCollapsed(int group) const { return m_Collapsed.count(group) != 0; }
    void HighlightRow(int row);
    void UnhighlightRow(int row);
    void ClearHighlight();
    const std::set<int>& Highlighted() const { return m_Highlighted; }
    void SetGroupName(int group, const std::string& name);
    void SortSimRows();
    void RefreshSpanLimits(int scanType, int row);
    int GetGroupCount() const { return m_nGroups; }
    // Automatic sizes, then the column fitted to its contents (not for a
    // fixed-width column).
    void BestFitActiveColumn(int column);

    // ---- the scan fragment (ScanListXml.cc) --------------------------------------
    void GetScansAsXML(std::string& out, const std::string& element) const;
    void GetRowXML(int row, std::string& out) const;
    void GetGroupXML(std::string& out, const std::string& name, int group, int& members, std::string& pending) const;
    // Appends the scans of a method document; the count of scan elements
    // with content (0 when the text does not load or holds none, -3 for an
    // unknown scan type).
    long LoadScans(int instrumentId, int scanType, const std::string& xml);

    // The name in a name cell's text: what follows its first ":", trimmed.
    static std::string NameFromCaption(const std::string& text);
    // Removes a caption ("FS n:", "SIM n:", "GROUP n:") from a text.
    static std::string StripCaption(const std::string& text);

protected:
    void OnCellChange(int column, int row) override;
    LRESULT OnCellDataChanged(WPARAM w, LPARAM l) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    struct HeldRow {
        std::vector<CCell*> cells;
        DWORD id = CCell::s_nUnusedID;
    };

    void send(UINT msg, WPARAM w, LPARAM l);
    template <class Fn>
    void asUserMove(bool ctrl, Fn fn) {
        const bool user = m_bUserMove, held = m_bCtrlHeld;
        m_bUserMove = true, m_bCtrlHeld = ctrl;
        fn();
        m_bUserMove = user, m_bCtrlHeld = held;
    }
    void runHighlight(int row, bool extend);
    void sendHighlightChanged();
    HeldRow takeRow(int row);
    void putRow(int position, HeldRow&& row);
    void freeRow(HeldRow& row);
    int firstSingleRow() const;
    int headerRowOf(int group) const;
    int lastRowOfGroup(int group) const;
    void lowerGroupsAbove(int group);
    void deleteWholeGroup(int group);
    void clampCurrent();
    void appendRowXML(const std::vector<CCell*>& cells, std::string& out) const;
    void fillFromNodes(const std::vector<zx::xml::Node>& nodes);
    void setCellFromXML(const std::string& name, const std::string& text);
    bool startDrag(zx::gui::Point p);

    zx::gui::MessageTarget* m_pOwner;
    int m_nPrevRow = 0;
    std::set<int> m_Highlighted;
    bool m_bContextHelp = false;
    bool m_bColDrag = false;
    bool m_bRowDrag = false;
    bool m_bGrouping = false;
    bool m_bForceExtend = false;
    bool m_bUserMove = false;  // a click or key is being handled
    bool m_bCtrlHeld = false;  // ... with Ctrl held
    int m_nGroups = 0;
    std::map<int, std::vector<HeldRow>> m_Collapsed;
    std::vector<CCell*> m_Template;
    int m_nHeaderSource = 1;
    std::unique_ptr<CGroupStrategy> m_pStrategy;
    int m_nScanType = -1;
    std::string m_strPrefix;
    bool m_bFitted = false;
    bool m_bDragArmed = false;
    zx::gui::Point m_DragStart;
    std::function<bool(UINT, UINT)> m_keyHook;
};
