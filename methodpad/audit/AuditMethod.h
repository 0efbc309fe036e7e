// The audit view of an instrument-method document and the rules that turn
// the differences between two such views into audit-trail entries.
//
// A document is cut into comparable units (tag, label, value): the system
// values, the full scans, the single SIM scans, the SIM scans of each group
// and the group names. Values are the texts the document holds, compared
// exactly (with case, without reading numbers). Scans are read child by
// child against a fixed row table and matched between two methods by
// position only, never by name.
//
// An entry has six texts, in the column order of the host's array: action,
// old item, new item, what, old value, new value; "NA" stands for a text
// that does not apply or is empty.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/xml.h"

// One comparable value of a method.
class CAuditUnit {
public:
    CAuditUnit(std::string tag, std::string label, std::string value);
    virtual ~CAuditUnit() = default;
    CAuditUnit(const CAuditUnit&) = default;
    CAuditUnit& operator=(const CAuditUnit&) = default;

    const std::string& GetTag() const { return m_strTag; }      // the element name read
    const std::string& GetLabel() const { return m_strLabel; }  // the wording in the trail
    const std::string& GetValue() const { return m_strValue; }  // the element's text

private:
    std::string m_strTag;
    std::string m_strLabel;
    std::string m_strValue;
};

using CAuditUnitList = std::vector<CAuditUnit>;   // one scan, the system values
using CAuditScanList = std::vector<CAuditUnitList>;  // scans, or the scans of one group

// One audit record.
class CAuditTrailEntry {
public:
    enum eColumn { Action = 0, OldItem, NewItem, What, OldValue, NewValue, ColumnCount };

    CAuditTrailEntry(std::string action, std::string oldItem, std::string newItem, std::string what,
                     std::string oldValue, std::string newValue);
    virtual ~CAuditTrailEntry() = default;
    CAuditTrailEntry(const CAuditTrailEntry&) = default;
    CAuditTrailEntry& operator=(const CAuditTrailEntry&) = default;

    // Column 0 to 5; empty for any other.
    const std::string& GetColumn(int column) const;
    bool operator==(const CAuditTrailEntry& other) const { return m_Columns == other.m_Columns; }

private:
    std::vector<std::string> m_Columns;
};

using CAuditTrailEntryList = std::vector<CAuditTrailEntry>;

class CAuditMethod {
public:
    // Builds the view of a loaded document for the configured instrument
    // (or the instrument id given: 0 LC/MS, 1 GC/MS; any other id gives an
    // empty view). Keeps nothing of the document.
    explicit CAuditMethod(const zx::xml::Document& document);
    CAuditMethod(const zx::xml::Document& document, int instrumentId);
    virtual ~CAuditMethod() = default;

    // Called on the new method: appends one entry per difference from the
    // old method to entries (never clearing it) and answers how many.
    int Compare(const CAuditMethod& old, CAuditTrailEntryList& entries) const;

    const CAuditUnitList& GetSystemUnits() const { return m_SystemUnits; }
    const CAuditScanList& GetFullScans() const { return m_FullScans; }
    const CAuditScanList& GetSIMScans() const { return m_SIMScans; }
    const std::vector<CAuditScanList>& GetGroups() const { return m_Groups; }
    const CAuditUnitList& GetGroupNames() const { return m_GroupNames; }

private:
    CAuditUnitList m_SystemUnits;
    CAuditScanList m_FullScans;
    CAuditScanList m_SIMScans;
    std::vector<CAuditScanList> m_Groups;
    CAuditUnitList m_GroupNames;
};
