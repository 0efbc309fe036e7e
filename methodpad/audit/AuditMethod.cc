/*
 * Reduces a method document to lists of labelled texts and reports the differences between two
 * such reductions as audit entries. The constructor picks the row tables for the instrument, looks
 * up system values by element name and reads scans child by child. Compare then runs the rules in
 * a fixed order: system values, full scans, single SIM scans, groups. Each rule appends to the
 * caller's list and returns how many entries it added, and these counts add up to Compare's
 * result. Everything is paired by index, so both views need to come from the same instrument's
 * tables.
 */
#include "methodpad/audit/AuditMethod.h"

#include <algorithm>
#include <span>

#include "corekit/MSStrings.h"
#include "corekit/ScanEventReaders.h"
#include "platform/base/cnum.h"

using zx::xml::Document;
using zx::xml::Node;

namespace {

// One row of a unit table: the element read, the trail's wording, and
// whether the element holds a low and a high child read as "low-high".
struct CAuditRow {
    // The views refer to string literals, which live as long as the program, so rows can be
    // constant and copied freely.
    std::string_view tag;
    std::string_view label;
    bool range = false;
};

// The spans own nothing and point at the constant arrays below. Order matters differently in each:
// system rows are looked up by name, so their order only sets the order of entries, while scan
// rows must follow the order of the child elements.
struct CAuditTables {
    std::span<const CAuditRow> system;
    std::span<const CAuditRow> fullScan;
    std::span<const CAuditRow> simScan;
};

// The LC/MS instrument (id 0).
constexpr CAuditRow kLCSystem[] = {
    {"RAW_DISPLAY_FILE", "Raw display file"},
    {"USE_DEFAULT_TUNE_FILE", "Use current tune file"},
    {"TUNE_FILE", "Tune file"},
    {"STOP_AFTER_INSTR", "Continue to end of LC"},
    {"LCSOURCEMODE", "Ionization mode"},
    {"LCSOURCETEMP", "Probe temperature (°C)"},
};
// readScan checks child i against row i, so a row added, removed or moved here without the same
// change in the document ends the reading at that point.
constexpr CAuditRow kLCFullScan[] = {
    {"NAME", "Name"},
    {"MASS_RANGE", "Mass Range", true},
    {"TIME_RANGE", "Time Range (min)", true},
    {"PEAKFORMAT", "Peak Format"},
    {"SCANTIME", "Scan Time (s)"},
    {"NEGATIVE", "Polarity"},
    {"DMLCLOCONE", "Cone (V)"},
};
// Used for single SIM scans and for the scans inside groups alike, so a change here affects both
// parts of the trail.
constexpr CAuditRow kLCSIMScan[] = {
    {"NAME", "Name"},
    {"DMCENTREMASS", "Mass"},
    {"DMCENTRESPAN", "Span"},
    {"TIME_RANGE", "Time Range (min)", true},
    {"SCANTIME", "Dwell Time (s)"},
    {"NEGATIVE", "Polarity"},
    {"DMLCLOCONE", "Cone (V)"},
};

// The GC/MS instrument (id 1).
constexpr CAuditRow kGCSystem[] = {
    {"RAW_DISPLAY_FILE", "Raw display file"},
    {"USE_DEFAULT_TUNE_FILE", "Use current tune file"},
    {"TUNE_FILE", "Tune file"},
    {"STOP_AFTER_INSTR", "Stop After GC"},
    {"GCSOURCEMODE", "Ionization mode"},
    {"GCSOURCETEMP", "Source temperature"},
    {"GCINTERFACETEMP", "Interface temperature"},
};
constexpr CAuditRow kGCFullScan[] = {
    {"NAME", "Name"},
    {"MASS_RANGE", "Mass Range", true},
    {"TIME_RANGE", "Time Range (min)", true},
    {"PEAKFORMAT", "Peak Format"},
    {"SCANTIME", "Scan Time (s)"},
    {"MULTIPLIER", "Multiplier (V)"},
};
// The first five rows match the LC table and the sixth differs. A GC scan read with the LC table
// would therefore stop after five units, at MULTIPLIER.
constexpr CAuditRow kGCSIMScan[] = {
    {"NAME", "Name"},
    {"DMCENTREMASS", "Mass"},
    {"DMCENTRESPAN", "Span"},
    {"TIME_RANGE", "Time Range (min)", true},
    {"SCANTIME", "Dwell Time (s)"},
    {"MULTIPLIER", "Multiplier (V)"},
};

// The tables are static, so the returned pointer stays valid. Null stands for an unknown
// instrument and leads to an empty view.
const CAuditTables* tablesFor(int instrumentId) {
    static constexpr CAuditTables kLC{kLCSystem, kLCFullScan, kLCSIMScan};
    static constexpr CAuditTables kGC{kGCSystem, kGCFullScan, kGCSIMScan};
    switch (instrumentId) {
    case 0: return &kLC;
    case 1: return &kGC;
    default: return nullptr;
    }
}

constexpr const char* kNA = "NA";

// Applied only when an entry is written; the units themselves keep the empty text.
std::string orNA(const std::string& text) { return text.empty() ? std::string(kNA) : text; }

// Reads one scan element child by child against the table; the first child
// that does not match its row (or a range without both limits) ends it.
CAuditUnitList readScan(const Node& scan, std::span<const CAuditRow> table) {
    CAuditUnitList units;
    const std::vector<Node> children = scan.childNodes();
    // Children beyond the last row are ignored, and a scan with fewer children simply gives fewer
    // units.
    for (size_t i = 0; i < children.size() && i < table.size(); ++i) {
        const Node& child = children[i];
        const CAuditRow& row = table[i];
        // Stopping instead of skipping keeps unit i tied to row i, which the comparison by index
        // relies on. With children NAME, MASS_RANGE, PEAKFORMAT the third row expects TIME_RANGE,
        // so only two units result.
        if (child.name() != row.tag) break;
        std::string value;
        if (row.range) {
            Node low = child.firstChild();
            // The second child is asked for only if there is a first, and a missing one ends the
            // scan without a unit for this row. Limits 50 and 500 give the text "50-500".
            Node high = low ? low.nextSibling() : Node();
            if (!high) break;
            value = low.text() + "-" + high.text();
        } else {
            value = child.text();
        }
        units.emplace_back(std::string(row.tag), std::string(row.label), std::move(value));
    }
    return units;
}

// Every node yields a list, even an empty one, so a scan's position here equals its position in
// the document.
CAuditScanList readScans(const std::vector<Node>& nodes, std::span<const CAuditRow> table) {
    CAuditScanList scans;
    scans.reserve(nodes.size());
    for (const Node& n : nodes) scans.push_back(readScan(n, table));
    return scans;
}

// The precision limits the output to the view's length, as a string_view need not end in a null
// character. Positions count from 1: "SIM" and 2 give "SIM 2".
std::string item(std::string_view prefix, size_t position) {
    return zx::cformat("%.*s %zu", static_cast<int>(prefix.size()), prefix.data(), position);
}

std::string summary(const CAuditUnit& unit) { return unit.GetLabel() + ": " + orNA(unit.GetValue()); }

// Joins a scan's units into one text for added and deleted scans, for example "Name: A, Mass
// Range: 50-500". An empty value shows as "NA" after its label, and a scan without units is just
// "NA".
std::string summary(const CAuditUnitList& units) {
    if (units.empty()) return kNA;
    std::string out;
    for (const CAuditUnit& u : units) {
        if (!out.empty()) out += ", ";
        out += summary(u);
    }
    return out;
}

// A group's name for "Create Group" and "Delete Group". A document with
// fewer group names than groups has none for the later groups: "NA".
std::string groupNameSummary(const CAuditUnitList& names, size_t index) {
    return index < names.size() ? summary(names[index]) : std::string(kNA);
}

int editRule(const CAuditUnitList& now, const CAuditUnitList& old, size_t i, const std::string& itemName,
             CAuditTrailEntryList& entries) {
    // Needed for group names, whose lists can be shorter than the lists of groups. A name present
    // on one side only gives no edit entry.
    if (i >= now.size() || i >= old.size()) return 0;
    const CAuditUnit& n = now[i];
    const CAuditUnit& o = old[i];
    // The stored texts are compared as they are, so "1.0" and "1.00" count as a change.
    if (n.GetValue() == o.GetValue()) return 0;
    entries.emplace_back("Edit", itemName, kNA, n.GetLabel(), orNA(o.GetValue()), orNA(n.GetValue()));
    return 1;
}

// Scans at positions both lists have are compared unit by unit; the surplus on either side becomes
// additions or deletions. A scan removed from the front therefore shows as edits of the following
// scans plus a deletion of the last one.
int scanListRule(const CAuditScanList& now, const CAuditScanList& old, const std::string& prefix,
                 CAuditTrailEntryList& entries) {
    int added = 0;
    const size_t common = std::min(now.size(), old.size());
    for (size_t k = 1; k <= common; ++k) {
        const std::string name = item(prefix, k);
        // Either scan may have been cut short while reading, so only the units both have are
        // compared.
        const size_t units = std::min(now[k - 1].size(), old[k - 1].size());
        for (size_t i = 0; i < units; ++i) added += editRule(now[k - 1], old[k - 1], i, name, entries);
    }
    for (size_t k = old.size() + 1; k <= now.size(); ++k) {
        entries.emplace_back("Add", kNA, item(prefix, k), "Create Scan Event", kNA, summary(now[k - 1]));
        ++added;
    }
    // Deletions run from the highest position down: with 4 old scans and 2 new ones, scan 4 is
    // reported before scan 3. The unsigned counter cannot wrap, since the loop ends on reaching
    // now.size().
    for (size_t k = old.size(); k > now.size(); --k) {
        entries.emplace_back("Delete", item(prefix, k), kNA, "Delete Scan Event", summary(old[k - 1]), kNA);
        ++added;
    }
    // The change in number is an entry of its own after the individual ones, so going from 1 scan
    // to 3 adds three entries besides any edits: two additions and the count "1" to "3".
    if (now.size() != old.size()) {
        entries.emplace_back(kNA, kNA, kNA, "Number of " + prefix + " Scan Events",
                             zx::cformat("%d", static_cast<int>(old.size())),
                             zx::cformat("%d", static_cast<int>(now.size())));
        ++added;
    }
    return added;
}

// Applies the scan rule one level up and calls scanListRule for the scans in each group, with a
// prefix such as "GROUP 2 SIM" so that items read "GROUP 2 SIM 1".
int groupRule(const std::vector<CAuditScanList>& now, const CAuditUnitList& nowNames,
              const std::vector<CAuditScanList>& old, const CAuditUnitList& oldNames, CAuditTrailEntryList& entries) {
    static constexpr std::string_view kPrefix = "GROUP";
    // Stands in for the missing side of a created or deleted group, so that all its scans are
    // listed as added or deleted.
    static const CAuditScanList kNoScans;
    int added = 0;
    const size_t common = std::min(now.size(), old.size());
    for (size_t i = 1; i <= common; ++i) {
        added += editRule(nowNames, oldNames, i - 1, item(kPrefix, i), entries);
        added += scanListRule(now[i - 1], old[i - 1], item(kPrefix, i) + " SIM", entries);
    }
    for (size_t k = old.size() + 1; k <= now.size(); ++k) {
        entries.emplace_back("Add", kNA, item(kPrefix, k), "Create Group", kNA, groupNameSummary(nowNames, k - 1));
        ++added;
        // A second group created with two scans gives five entries in all: the group, its two
        // scans, the scan count "0" to "2" and the group count "1" to "2".
        added += scanListRule(now[k - 1], kNoScans, item(kPrefix, k) + " SIM", entries);
    }
    for (size_t k = old.size(); k > now.size(); --k) {
        entries.emplace_back("Delete", item(kPrefix, k), kNA, "Delete Group", groupNameSummary(oldNames, k - 1), kNA);
        ++added;
        added += scanListRule(kNoScans, old[k - 1], item(kPrefix, k) + " SIM", entries);
    }
    if (now.size() != old.size()) {
        entries.emplace_back(kNA, kNA, kNA, "Number of Groups", zx::cformat("%d", static_cast<int>(old.size())),
                             zx::cformat("%d", static_cast<int>(now.size())));
        ++added;
    }
    return added;
}

}  // namespace

CAuditUnit::CAuditUnit(std::string tag, std::string label, std::string value)
    : m_strTag(std::move(tag)), m_strLabel(std::move(label)), m_strValue(std::move(value)) {}

// The order of this list must match eColumn, because GetColumn uses the enum value as the index.
CAuditTrailEntry::CAuditTrailEntry(std::string action, std::string oldItem, std::string newItem, std::string what,
                                   std::string oldValue, std::string newValue)
    : m_Columns{std::move(action), std::move(oldItem),  std::move(newItem),
                std::move(what),   std::move(oldValue), std::move(newValue)} {}

const std::string& CAuditTrailEntry::GetColumn(int column) const {
    // The function returns a reference, so the empty text for an invalid column has to outlive the
    // call.
    static const std::string kNone;
    return column >= 0 && column < ColumnCount ? m_Columns[static_cast<size_t>(column)] : kNone;
}

CAuditMethod::CAuditMethod(const Document& document) : CAuditMethod(document, CMSStrings::GetInstrumentId()) {}

CAuditMethod::CAuditMethod(const Document& document, int instrumentId) {
    const CAuditTables* tables = tablesFor(instrumentId);
    Node root = document.documentElement();
    // With an unknown instrument or a document without a root, all lists stay empty.
    if (!tables || !root) return;

    // One unit is made per row whatever the document holds, so system units line up between two
    // views of the same instrument.
    for (const CAuditRow& row : tables->system)
        m_SystemUnits.emplace_back(std::string(row.tag), std::string(row.label), GetNodeText(document, row.tag));
    // The path takes only scans directly under SINGLE_SCAN, which keeps the scans of groups out of
    // these two lists.
    m_FullScans = readScans(document.selectNodes("//SINGLE_SCAN/FULL_SCAN"), tables->fullScan);
    m_SIMScans = readScans(document.selectNodes("//SINGLE_SCAN/SIM_SCAN"), tables->simScan);
    // Names are collected apart from the groups, in a list of their own, and groupRule pairs the
    // two by index.
    for (const Node& name : root.getElementsByTagName("GROUP_NAME"))
        m_GroupNames.emplace_back("GROUP_NAME", "Name", name.text());
    // The relative path picks only this group's own SIM_SCAN children.
    for (const Node& group : document.selectNodes("//GROUP"))
        m_Groups.push_back(readScans(group.selectNodes("SIM_SCAN"), tables->simScan));
}

int CAuditMethod::Compare(const CAuditMethod& old, CAuditTrailEntryList& entries) const {
    int added = 0;
    // The shorter length guards against an empty view on either side, in which case no system
    // entries are made.
    const size_t system = std::min(m_SystemUnits.size(), old.m_SystemUnits.size());
    for (size_t i = 0; i < system; ++i) added += editRule(m_SystemUnits, old.m_SystemUnits, i, kNA, entries);
    added += scanListRule(m_FullScans, old.m_FullScans, "FS", entries);
    added += scanListRule(m_SIMScans, old.m_SIMScans, "SIM", entries);
    added += groupRule(m_Groups, m_GroupNames, old.m_Groups, old.m_GroupNames, entries);
    return added;
}
