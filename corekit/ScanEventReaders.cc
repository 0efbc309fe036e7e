/*
 * Reads scan events out of an XML document into rows of text, one row per scan element. readScan
 * does the copying, led by the kRowFields table, and setAt grows the row to the position it needs.
 * For SIM_SCAN, GetScanEventGroup walks the scans of the groups first and then those standing in
 * SINGLE_SCAN, with the caller's group and event as its cursor. Group 0 stands for the single
 * scans, and GetScanEventGroupCount orders its counts by the same numbering.
 */
#include "corekit/ScanEventReaders.h"

#include <array>

using zx::xml::Document;
using zx::xml::Node;

namespace {

struct RowField {
    std::string_view element;
    unsigned position;
    bool range;
};

constexpr std::array<RowField, 10> kRowFields{{
    {"NAME", ROW_NAME, false},
    {"MASS_RANGE", ROW_MASS_RANGE, true},
    {"TIME_RANGE", ROW_TIME_RANGE, true},
    {"PEAKFORMAT", ROW_PEAKFORMAT, false},
    {"SCANTIME", ROW_SCANTIME, false},
    {"NEGATIVE", ROW_NEGATIVE, false},
    {"DMLCLOCONE", ROW_DMLCLOCONE, false},
    {"DMCENTREMASS", ROW_DMCENTREMASS, false},
    {"DMCENTRESPAN", ROW_DMCENTRESPAN, false},
    {"MULTIPLIER", ROW_MULTIPLIER, false},
}};

void setAt(CScanEventRow& row, unsigned position, std::string text) {
    if (row.size() <= position) row.resize(position + 1);
    row[position] = std::move(text);
}

// Only fields present in the scan are written; other entries keep what the row held on entry. When
// a plain element occurs twice, the later text overwrites the earlier.
void readScan(const Node& scan, CScanEventRow& row) {
    for (Node child = scan.firstChild(); child; child = child.nextSibling()) {
        if (!child.isElement()) continue;
        std::string name = child.name();
        for (const RowField& f : kRowFields) {
            if (name != f.element) continue;
            if (!f.range) {
                setAt(row, f.position, child.text());
            } else {
                Node low = child.firstChild();
                Node high = low ? low.nextSibling() : Node();
                if (!high) break;  // not a range: treated as absent
                std::string lo = low.text(), hi = high.text();
                // "50" and "200" give "50-200", while equal ends such as "50" and "50" give just
                // "50".
                setAt(row, f.position, lo == hi ? lo : lo + "-" + hi);
            }
            break;
        }
    }
}

// Elements of scanType that stand directly in a SINGLE_SCAN element.
std::vector<Node> singleScans(const Node& root, std::string_view scanType) {
    std::vector<Node> out;
    for (const Node& n : root.getElementsByTagName(scanType))
        if (n.parent().name() == "SINGLE_SCAN") out.push_back(n);
    return out;
}

std::string groupName(const Node& group) {
    std::vector<Node> names = group.childElements("GROUP_NAME");
    return names.empty() ? std::string() : names.front().text();
}

}  // namespace

std::string GetNodeText(const Document& document, std::string_view name) {
    Node root = document.documentElement();
    if (!root) return {};
    std::vector<Node> found = root.getElementsByTagName(name);
    return found.empty() ? std::string() : found.front().text();
}

bool GetScanEvent(const std::vector<Node>& list, unsigned index, CScanEventRow& row) {
    if (index >= list.size()) return false;
    readScan(list[index], row);
    return true;
}

bool GetScanEventGroup(const Document& document, std::string_view scanType, unsigned& group, unsigned& event,
                       CScanEventRow& row, bool& groupStart) {
    groupStart = false;
    Node root = document.documentElement();
    if (!root) return false;
    if (scanType == "SIM_SCAN") {
        std::vector<Node> groups = root.getElementsByTagName("GROUP");
        if (groups.empty()) {
            // Without groups, a cursor at group 1 moves to the single scans with its event index
            // kept.
            if (group == 1) group = 0;
        } else {
            // group counts from 1, so the test for 0 also keeps group - 1 from wrapping. The
            // caller advances event; once it passes the group's end, the next group starts at 0,
            // and a group without scans is skipped. With groups of 2 and 1 scans, group 1 event 2
            // becomes group 2 event 0, and group 2 event 1 becomes group 0 event 0.
            while (group != 0 && group - 1 < groups.size()) {
                const Node& g = groups[group - 1];
                std::vector<Node> scans = g.childElements("SIM_SCAN");
                if (event < scans.size()) {
                    if (event == 0) {
                        setAt(row, ROW_GROUP_NAME, groupName(g));
                        groupStart = true;
                    }
                    readScan(scans[event], row);
                    return true;
                }
                ++group;
                event = 0;
            }
            group = 0;
        }
    }
    return GetScanEvent(singleScans(root, scanType), event, row);
}

unsigned GetScanEventGroupCount(const Document& document, std::string_view scanType, unsigned& groupCount,
                                std::vector<unsigned>& counts) {
    unsigned total = 0;
    Node root = document.documentElement();
    if (!root) return 0;
    if (scanType == "SIM_SCAN") {
        std::vector<Node> groups = root.getElementsByTagName("GROUP");
        groupCount = static_cast<unsigned>(groups.size());
        for (const Node& g : groups) {
            unsigned n = static_cast<unsigned>(g.childElements("SIM_SCAN").size());
            total += n;
            counts.push_back(n);
        }
    }
    unsigned singles = static_cast<unsigned>(singleScans(root, scanType).size());
    total += singles;
    // Placed in front so that the index equals the group number, given that counts came in empty:
    // 3 single scans and groups of 2 and 1 give {3, 2, 1} and a total of 6.
    counts.insert(counts.begin(), singles);
    return total;
}
