// The scan grid as the scan fragment of an instrument-method document, and
// back. Element names of the parameters are the control-block and
// scan-event members' XML element names; numbers are written and read in
// the "C" locale.
#include <algorithm>
#include <cstdint>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "widgetry/listeditor/ListEditorWnd.h"
#include "widgetry/module/XmlText.h"

namespace {

// Takes its argument by value, so EscapeXmlText edits a copy in place and the caller's string
// keeps its raw text.
std::string escaped(std::string s) {
    EscapeXmlText(s);
    return s;
}

}  // namespace

// ---- writing -------------------------------------------------------------------------------------------

void CListEditorWnd::appendRowXML(const std::vector<CCell*>& cells, std::string& out) const {
    // One cell can carry several values, each with its own member ID, so elements are made per
    // value and not per cell: a time range cell gives SE_LO_TIME and SE_HI_TIME. The enclosing
    // scan element is left to the caller.
    for (const CCell* cell : cells) {
        CCellDX dx;
        if (!cell || !cell->GetData(dx)) continue;
        for (int j = 0; j < dx.GetDataValueCount(); ++j) {
            DWORD id;
            if (!dx.GetID(j, id) || id == CCell::s_nUnusedID) continue;
            // ID 0 in a text cell marks the scan's name. NameFromCaption takes the numbered part
            // off, so "SIM 1: s1" is written as s1.
            if (id == 0 && cell->Type() == CCell::CellText) {
                const auto* text = static_cast<const CCellText*>(cell);
                out += "<NAME>" + escaped(NameFromCaption(text->GetText())) + "</NAME>";
                continue;
            }
            double v;
            if (!dx.GetValue(j, v)) continue;
            // The same number can be a valid ID in both member sets, so the cell's attribute
            // decides which set names the element.
            if (cell->HasAttribute(CCell::kSEMemberIDs) && id >= 1 && id < DWORD(SEMembers)) {
                const std::string e = CMSIOScanEvent::GetXMLElement(int(id));
                // The wrapper opens with the low limit and closes with the high one, so the output
                // is well formed only if a row yields both, low before high.
                if (id == SELoTime) out += "<TIME_RANGE>";
                if (id == SELoMass) out += "<MASS_RANGE>";
                out += "<" + e + ">" + zx::cformat("%7.2f", v) + "</" + e + ">";
                if (id == SEHiTime) out += "</TIME_RANGE>";
                if (id == SEHiMass) out += "</MASS_RANGE>";
            } else if (cell->HasAttribute(CCell::kCBMemberIDs) && id >= 1 && id < DWORD(CBMembers)) {
                const std::string e = CMSIOControlBlock::GetXMLElement(int(id));
                std::string text;
                // Going through int64_t lets a negative value wrap, -1 becoming 0xFFFFFFFF, where
                // a direct conversion to uint32_t would be undefined. The fraction is lost here,
                // so the numeric fallback prints v instead.
                const auto whole = static_cast<uint32_t>(static_cast<int64_t>(v));
                if (!CMSIOControlBlock::GetTextFromValue(int(id), whole, text) || text.empty())
                    text = zx::cformat("%7.2f", v);
                out += "<" + e + ">" + escaped(text) + "</" + e + ">";
            }
        }
    }
}

void CListEditorWnd::GetRowXML(int row, std::string& out) const {
    // Row 0 is the title row and holds no scan; for it, or a row past the end, out is left
    // unchanged.
    if (row < 1 || row >= m_nRows) return;
    // Cells lie row after row in m_Cells: with 5 columns, row 2 is indices 10 to 14. Only the
    // pointers are copied.
    std::vector<CCell*> cells(m_Cells.begin() + row * m_nCols, m_Cells.begin() + (row + 1) * m_nCols);
    appendRowXML(cells, out);
}

void CListEditorWnd::GetGroupXML(std::string& out, const std::string& name, int group, int& members,
                                 std::string& pending) const {
    // The name goes out as given, so the caller must have escaped it. GROUP_MEMBERS stands before
    // the scans, which is why they are gathered in pending until the count is known; both are then
    // reset for the next group.
    out += "<GROUP><GROUP_NAME>" + name + "</GROUP_NAME>";
    out += zx::cformat("<GROUP_ID>%d</GROUP_ID><GROUP_MEMBERS>%d</GROUP_MEMBERS>", group, members);
    out += pending;
    out += "</GROUP>";
    members = 0;
    pending.clear();
}

void CListEditorWnd::GetScansAsXML(std::string& out, const std::string& element) const {
    std::string pending, name;
    int members = 0, group = 0;
    bool open = false;
    const std::string head = "<" + element + ">", tail = "</" + element + ">";
    auto memberScan = [&](const std::vector<CCell*>& cells) {
        ++members;
        pending += head;
        appendRowXML(cells, pending);
        pending += tail;
    };
    // Relies on the groups standing above the single scans: singles also collect in pending, which
    // is emptied only when a group is closed.
    for (int r = 1; r < m_nRows; ++r) {
        std::vector<CCell*> cells(m_Cells.begin() + r * m_nCols, m_Cells.begin() + (r + 1) * m_nCols);
        if (IsGroupHeaderRow(r)) {
            if (open) GetGroupXML(out, name, group, members, pending);
            const auto* text = dynamic_cast<const CCellText*>(cells[0]);
            name = escaped(text ? StripCaption(text->GetText()) : std::string());
            group = GetRowGroup(r);
            open = true;
            // The members of a collapsed group are not grid rows but are held in m_Collapsed, so
            // they are written from there. Members of an expanded group arrive through the next
            // branch.
            if (auto it = m_Collapsed.find(group); it != m_Collapsed.end())
                for (const HeldRow& h : it->second) memberScan(h.cells);
        } else if (IsGroupMemberRow(r)) {
            memberScan(cells);
        } else {
            if (open) GetGroupXML(out, name, group, members, pending);
            open = false;
            pending += "<SINGLE_SCAN>" + head;
            appendRowXML(cells, pending);
            pending += tail + "</SINGLE_SCAN>";
        }
    }
    // Closes a group that runs to the last row. That empties pending, so the line after it adds
    // only single scans.
    if (open) GetGroupXML(out, name, group, members, pending);
    out += pending;
}

// ---- reading -----------------------------------------------------------------------------------------------

void CListEditorWnd::setCellFromXML(const std::string& name, const std::string& text) {
    // Values always go into the last row, so a row must be appended before its scan's elements are
    // read.
    const int row = m_nRows - 1;
    if (row < 1) return;
    if (name == "NAME") {
        for (int c = 0; c < m_nCols; ++c) {
            auto* cell = dynamic_cast<CCellText*>(GetCell(c, row));
            if (cell && cell->HasAttribute(CCell::kCBMemberIDs) && cell->IsUsingID(0)) {
                cell->SetText(text);
                return;
            }
        }
        return;
    }
    DWORD bit;
    int member;
    double value;
    // GetValueFromText turns words back into numbers, such as "-ve" for NEGATIVE; scan-event
    // members are plain numbers. A name in neither set is ignored.
    if (int cb = CMSIOControlBlock::GetMSIOCBDataMember(name); cb >= 0 && cb < CBMembers) {
        bit = CCell::kCBMemberIDs, member = cb, value = CMSIOControlBlock::GetValueFromText(cb, text);
    } else if (int se = CMSIOScanEvent::GetMSIOSEDataMember(name); se >= 0 && se < SEMembers) {
        bit = CCell::kSEMemberIDs, member = se, value = zx::cstrtod(text.c_str());
        if (se == DMMassSpan) RefreshSpanLimits(m_nScanType, row);
    } else {
        return;
    }
    for (int c = 0; c < m_nCols; ++c) {
        CCell* cell = GetCell(c, row);
        if (!cell->HasAttribute(bit) || !cell->IsUsingID(DWORD(member))) continue;
        CCellDX dx;
        // The cell's present data is fetched and only the matching value replaced, so reading
        // SE_LO_TIME leaves the high limit of the same range cell as it was.
        cell->GetData(dx);
        for (int j = 0; j < dx.GetDataValueCount(); ++j) {
            DWORD id;
            if (dx.GetID(j, id) && id == DWORD(member)) dx.SetValue(j, value);
        }
        if (cell->Type() == CCell::CellText || cell->Type() == CCell::CellMultiChoice)
            dx.SetString(text);
        else
            dx.DeleteString();
        cell->SetData(dx);
        return;
    }
}

void CListEditorWnd::fillFromNodes(const std::vector<zx::xml::Node>& nodes) {
    for (const zx::xml::Node& n : nodes) {
        if (!n.isElement()) continue;
        const std::vector<zx::xml::Node> kids = n.childNodes();
        // An element whose sole child is text is a value; others are descended into, so wrappers
        // such as TIME_RANGE need no case of their own. An empty element is skipped and its cell
        // keeps what the new row came with.
        if (kids.size() == 1 && kids[0].type() == zx::xml::NodeType::Text)
            setCellFromXML(n.name(), kids[0].text());
        else if (!kids.empty())
            fillFromNodes(kids);
    }
}

// Returns the number of non-empty scan elements, 0 if the XML does not parse or has none, and -3
// for an unknown scan type.
long CListEditorWnd::LoadScans(int instrumentId, int scanType, const std::string& xml) {
    zx::xml::Document doc;
    if (!doc.loadXML(xml)) return 0;
    std::string element, prefix;
    if (scanType == 0)
        element = "FULL_SCAN", prefix = "FS";
    else if (scanType == 1)
        element = "SIM_SCAN", prefix = "SIM";
    else
        return -3;
    SetCaptionPrefix(prefix);
    SetScanType(scanType, instrumentId);

    long count = 0;
    // The search covers grouped and single scans alike: groups of 2 and 1 with 3 singles count as
    // 6.
    for (const zx::xml::Node& n : doc.getElementsByTagName(element))
        if (n.hasChildNodes()) ++count;
    if (count == 0) return 0;
    if (m_Template.empty()) return count;  // no row can be made without the template

    if (element == "SIM_SCAN") {
        for (const zx::xml::Node& g : doc.getElementsByTagName("GROUP")) {
            // The group's own name; its GROUP_ID and GROUP_MEMBERS are not
            // needed: the group is the one made from its scans.
            const std::vector<zx::xml::Node> names = g.childElements("GROUP_NAME");
            const std::string name = names.empty() ? std::string() : names.front().text();
            const std::vector<zx::xml::Node> kids = g.childNodes();
            std::vector<CCell*> added;
            // Starts past GROUP_NAME, GROUP_ID and GROUP_MEMBERS, the three children GetGroupXML
            // writes first; a change to that layout must be matched here.
            for (size_t i = 3; i < kids.size(); ++i) {
                if (!kids[i].isElement() || kids[i].name() != "SIM_SCAN") continue;
                InsertRow(m_nRows, true, 0);
                fillFromNodes(kids[i].childNodes());
                // The row is remembered by its first cell, so finding it again below does not
                // depend on its row number.
                added.push_back(GetCell(0, m_nRows - 1));
            }
            if (added.empty()) continue;
            // Exactly this group's scans are highlighted when it is made.
            ClearHighlight();
            for (int r = 1; r < m_nRows; ++r)
                if (std::find(added.begin(), added.end(), GetCell(0, r)) != added.end()) HighlightRow(r);
            const int before = m_nGroups;
            CreateGroup();
            // An unchanged count means no group was made: the rows stay ungrouped and the name is
            // dropped. Otherwise the new group's number is the new count.
            if (m_nGroups == before) continue;
            const int group = m_nGroups;
            SetRow(1);
            CollapseGroup(group);
            SetGroupName(group, name);
        }
    }
    // The path takes only scans directly under SINGLE_SCAN, so grouped ones are not loaded twice.
    // Loading these last puts them below the groups, as GetScansAsXML needs.
    for (const zx::xml::Node& n : doc.selectNodes("//SINGLE_SCAN/" + element)) {
        if (!n.hasChildNodes()) continue;
        InsertRow(m_nRows, true, 0);
        fillFromNodes(n.childNodes());
    }
    ReCaptionRows();
    // setCellFromXML refreshed the limits while a row was still being filled; this pass works on
    // complete rows.
    for (int r = 1; r < m_nRows; ++r)
        if (!IsGroupRow(r)) RefreshSpanLimits(m_nScanType, r);
    Invalidate();
    return count;
}
