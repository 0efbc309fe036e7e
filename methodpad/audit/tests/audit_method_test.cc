// The audit view of method documents and the entries that comparing two
// views gives: one small document pair per rule.
#include <gtest/gtest.h>

#include "methodpad/audit/AuditMethod.h"

using zx::xml::Document;

namespace {

using Entry = std::vector<std::string>;

// The text goes in without escaping, so callers must pass only characters that XML allows as plain
// text.
std::string leaf(const std::string& tag, const std::string& text) { return "<" + tag + ">" + text + "</" + tag + ">"; }

// Both limits have to be present for the range to be read; LO 100 and HI 500 then show up in the
// entries as the single value 100-500.
std::string range(const std::string& tag, const std::string& lo, const std::string& hi) {
    return "<" + tag + "><LO>" + lo + "</LO><HI>" + hi + "</HI></" + tag + ">";
}

// A full scan as the editor writes it (LC rows), in its SINGLE_SCAN.
std::string fs(const std::string& name, const std::string& scanTime = "0.50", const std::string& hi = "500") {
    // The children must keep this order, because a scan is read against its rows one after the
    // other and reading stops at the first mismatch. With the default arguments the result differs
    // from case to case only in the name.
    return "<SINGLE_SCAN><FULL_SCAN>" + leaf("NAME", name) + range("MASS_RANGE", "100", hi) +
           range("TIME_RANGE", "0.00", "5.00") + leaf("PEAKFORMAT", "Centroid") + leaf("SCANTIME", scanTime) +
           leaf("NEGATIVE", "+ve") + leaf("DMLCLOCONE", "20") + "</FULL_SCAN></SINGLE_SCAN>";
}

// Returns the bare SIM_SCAN element, so the same scan can be put straight into a group or wrapped
// by single to stand outside one.
std::string simScan(const std::string& name, const std::string& mass) {
    return "<SIM_SCAN>" + leaf("NAME", name) + leaf("DMCENTREMASS", mass) + leaf("DMCENTRESPAN", "0.5") +
           range("TIME_RANGE", "0.00", "5.00") + leaf("SCANTIME", "0.10") + leaf("NEGATIVE", "+ve") +
           leaf("DMLCLOCONE", "20") + "</SIM_SCAN>";
}

// Wraps a scan that belongs to no group; fs already includes this wrapper, so its result must not
// be passed through here again.
std::string single(const std::string& scan) { return "<SINGLE_SCAN>" + scan + "</SINGLE_SCAN>"; }

// With named set to false the GROUP_NAME element is left out altogether, which is a different
// input from an empty name, and the name argument is ignored.
std::string group(const std::string& name, const std::string& members, bool named = true) {
    return "<GROUP>" + (named ? leaf("GROUP_NAME", name) : std::string()) + leaf("GROUP_ID", "1") + members +
           "</GROUP>";
}

// Builds a document in the LC layout, to be read with instrument id 0. The temperature comes
// before the mode in the argument list, so a case that changes only the mode has to spell out
// 100.0 as well. An empty temperature keeps its element and is reported as NA.
std::string method(const std::string& full, const std::string& sims = "", const std::string& temp = "100.0",
                   const std::string& mode = "APCI") {
    return "<INSTRUMENT_METHOD><CONFIGURATION>" + leaf("RAW_DISPLAY_FILE", "") + leaf("USE_DEFAULT_TUNE_FILE", "No") +
           leaf("TUNE_FILE", "C:\\t.tune") + leaf("STOP_AFTER_INSTR", "No") + "</CONFIGURATION><DATA><SYSTEM_VALUES>" +
           leaf("LCSOURCEMODE", mode) + leaf("LCSOURCETEMP", temp) + "</SYSTEM_VALUES><FULL_SCANS>" + full +
           "</FULL_SCANS><SIM_SCANS>" + sims + "</SIM_SCANS></DATA></INSTRUMENT_METHOD>";
}

// The check does not stop the test: after a parse error the document is returned all the same, and
// the XML text is printed with the failure.
Document load(const std::string& xml) {
    Document d;
    EXPECT_TRUE(d.loadXML(xml)) << xml;
    return d;
}

// Runs one comparison from the old to the new document and returns the entries it added as plain
// string rows. The id picks the set of rows both documents are read with: 0 for LC, 1 for GC. Both
// views must use the same id, otherwise they would be compared on different rows.
std::vector<Entry> compare(const std::string& oldXml, const std::string& newXml, int id = 0) {
    Document o = load(oldXml), n = load(newXml);
    CAuditMethod old(o, id), now(n, id);
    CAuditTrailEntryList list;
    list.emplace_back("New Method", "NA", "NA", "kept", "NA", "NA");  // Compare never clears
    int added = now.Compare(old, list);
    // Compare returns the number of entries it appended, so the one put in beforehand is taken off
    // the list size.
    EXPECT_EQ(added, static_cast<int>(list.size()) - 1);
    EXPECT_EQ(list.front().GetColumn(3), "kept");
    std::vector<Entry> out;
    // Starts at 1 to leave out the entry put in beforehand, so the expected lists of the cases
    // hold differences only.
    for (size_t i = 1; i < list.size(); ++i) {
        Entry e;
        for (int c = 0; c < CAuditTrailEntry::ColumnCount; ++c) e.push_back(list[i].GetColumn(c));
        out.push_back(e);
    }
    return out;
}

// The one-line summary of fs("A") with its default arguments, as used for the new value of an
// added scan. It has to change together with the defaults of fs.
const std::string kFsA = "Name: A, Mass Range: 100-500, Time Range (min): 0.00-5.00, Peak Format: Centroid, "
                         "Scan Time (s): 0.50, Polarity: +ve, Cone (V): 20";

// One rule with its two documents and the exact entries, in order, that going from oldXml to
// newXml must give; an empty list means that no entry may appear.
struct RuleCase {
    const char* rule;
    std::string oldXml;
    std::string newXml;
    std::vector<Entry> expected;
};

// After the action, a row holds old item, new item, what, old value and new value. Scans pair up
// by position, not by name: going from A, B, C to B, C compares A with B and B with C, then
// deletes scan 3 and reports the count as 3 to 2. Scans are added from the lowest number and
// deleted from the highest. A count row follows the items it counts and appears only when the
// count changes; the SIM count of a group comes before the number of groups.
const RuleCase kRules[] = {
    {"identical documents", method(fs("A")), method(fs("A")), {}},
    {"empty system value now set", method(fs("A"), "", ""), method(fs("A"), "", "5"),
     {{"Edit", "NA", "NA", "Probe temperature (°C)", "NA", "5"}}},
    {"a change of letter case is an edit", method(fs("A"), "", "100.0", "APCI"),
     method(fs("A"), "", "100.0", "apci"), {{"Edit", "NA", "NA", "Ionization mode", "APCI", "apci"}}},
    {"range values compare as low-high", method(fs("A")), method(fs("A", "0.50", "600")),
     {{"Edit", "FS 1", "NA", "Mass Range", "100-500", "100-600"}}},
    {"first of three full scans deleted: edits by position, then delete and count",
     method(fs("A") + fs("B") + fs("C", "0.70")), method(fs("B") + fs("C", "0.70")),
     {{"Edit", "FS 1", "NA", "Name", "A", "B"},
      {"Edit", "FS 2", "NA", "Name", "B", "C"},
      {"Edit", "FS 2", "NA", "Scan Time (s)", "0.50", "0.70"},
      {"Delete", "FS 3", "NA", "Delete Scan Event",
       "Name: C, Mass Range: 100-500, Time Range (min): 0.00-5.00, Peak Format: Centroid, Scan Time (s): 0.70, "
       "Polarity: +ve, Cone (V): 20",
       "NA"},
      {"NA", "NA", "NA", "Number of FS Scan Events", "3", "2"}}},
    {"full scans added in ascending order", method(""), method(fs("A") + fs("B")),
     {{"Add", "NA", "FS 1", "Create Scan Event", "NA", kFsA},
      {"Add", "NA", "FS 2", "Create Scan Event", "NA",
       "Name: B, Mass Range: 100-500, Time Range (min): 0.00-5.00, Peak Format: Centroid, Scan Time (s): 0.50, "
       "Polarity: +ve, Cone (V): 20"},
      {"NA", "NA", "NA", "Number of FS Scan Events", "0", "2"}}},
    {"single SIM scans deleted from the last", method("", single(simScan("S1", "200")) + single(simScan("S2", "300"))),
     method(""),
     {{"Delete", "SIM 2", "NA", "Delete Scan Event",
       "Name: S2, Mass: 300, Span: 0.5, Time Range (min): 0.00-5.00, Dwell Time (s): 0.10, Polarity: +ve, Cone (V): 20",
       "NA"},
      {"Delete", "SIM 1", "NA", "Delete Scan Event",
       "Name: S1, Mass: 200, Span: 0.5, Time Range (min): 0.00-5.00, Dwell Time (s): 0.10, Polarity: +ve, Cone (V): 20",
       "NA"},
      {"NA", "NA", "NA", "Number of SIM Scan Events", "2", "0"}}},
    {"a group renamed and its member edited",
     method("", group("G", simScan("S1", "200"))), method("", group("H", simScan("S1", "201"))),
     {{"Edit", "GROUP 1", "NA", "Name", "G", "H"}, {"Edit", "GROUP 1 SIM 1", "NA", "Mass", "200", "201"}}},
    {"a new third group with two SIM scans",
     method("", group("G1", simScan("a", "1")) + group("G2", simScan("b", "2"))),
     method("", group("G1", simScan("a", "1")) + group("G2", simScan("b", "2")) +
                    group("G3", simScan("c", "3") + simScan("d", "4"))),
     {{"Add", "NA", "GROUP 3", "Create Group", "NA", "Name: G3"},
      {"Add", "NA", "GROUP 3 SIM 1", "Create Scan Event", "NA",
       "Name: c, Mass: 3, Span: 0.5, Time Range (min): 0.00-5.00, Dwell Time (s): 0.10, Polarity: +ve, Cone (V): 20"},
      {"Add", "NA", "GROUP 3 SIM 2", "Create Scan Event", "NA",
       "Name: d, Mass: 4, Span: 0.5, Time Range (min): 0.00-5.00, Dwell Time (s): 0.10, Polarity: +ve, Cone (V): 20"},
      {"NA", "NA", "NA", "Number of GROUP 3 SIM Scan Events", "0", "2"},
      {"NA", "NA", "NA", "Number of Groups", "2", "3"}}},
    {"a group deleted with its scans from the last", method("", group("G", simScan("a", "1") + simScan("b", "2"))),
     method(""),
     {{"Delete", "GROUP 1", "NA", "Delete Group", "Name: G", "NA"},
      {"Delete", "GROUP 1 SIM 2", "NA", "Delete Scan Event",
       "Name: b, Mass: 2, Span: 0.5, Time Range (min): 0.00-5.00, Dwell Time (s): 0.10, Polarity: +ve, Cone (V): 20",
       "NA"},
      {"Delete", "GROUP 1 SIM 1", "NA", "Delete Scan Event",
       "Name: a, Mass: 1, Span: 0.5, Time Range (min): 0.00-5.00, Dwell Time (s): 0.10, Polarity: +ve, Cone (V): 20",
       "NA"},
      {"NA", "NA", "NA", "Number of GROUP 1 SIM Scan Events", "2", "0"},
      {"NA", "NA", "NA", "Number of Groups", "1", "0"}}},
    // A group without a GROUP_NAME element is summarised as "NA" instead of
    // reading past the names.
    {"an unnamed new group is summarised as NA", method(""), method("", group("", "", false)),
     {{"Add", "NA", "GROUP 1", "Create Group", "NA", "NA"}, {"NA", "NA", "NA", "Number of Groups", "0", "1"}}},
    {"an unnamed deleted group is summarised as NA", method("", group("", "", false) + group("", "", false)),
     method("", group("", "", false)),
     {{"Delete", "GROUP 2", "NA", "Delete Group", "NA", "NA"}, {"NA", "NA", "NA", "Number of Groups", "2", "1"}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase; without it a failing case would be printed as raw bytes instead of the rule's text.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.rule; }

class AuditRules : public ::testing::TestWithParam<RuleCase> {};

// Compares the whole list at once, so a wrong order or an extra entry fails just as a wrong value
// does.
TEST_P(AuditRules, GiveTheExactEntries) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(compare(c.oldXml, c.newXml), c.expected) << c.rule;
}

// Turns each element of kRules into a test of its own, so one broken rule does not hide the
// others. The tests are numbered by position, and a case inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Rules, AuditRules, ::testing::ValuesIn(kRules));

// How a scan element is read against the rows: it stops at the first child
// that is not the row's element, or at a range without both limits.
TEST(AuditModel, ScanReadingStopsAtTheFirstMismatch) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> tags;
    };
    // One child for each of the seven LC rows, in row order; the case that appends EXTRA relies on
    // this being complete.
    const std::string full = leaf("NAME", "A") + range("MASS_RANGE", "1", "2") + range("TIME_RANGE", "0", "1") +
                             leaf("PEAKFORMAT", "Centroid") + leaf("SCANTIME", "1") + leaf("NEGATIVE", "+ve") +
                             leaf("DMLCLOCONE", "20");
    const std::vector<std::string> all = {"NAME",     "MASS_RANGE", "TIME_RANGE", "PEAKFORMAT",
                                          "SCANTIME", "NEGATIVE",   "DMLCLOCONE"};
    // The tags list the rows read before the mismatch. In the first case SCANTIME stands where
    // TIME_RANGE is expected: it is a valid row further down, but reading does not skip ahead, so
    // only NAME and MASS_RANGE remain.
    const Case cases[] = {
        {"third child not TIME_RANGE", leaf("NAME", "A") + range("MASS_RANGE", "1", "2") + leaf("SCANTIME", "1"),
         {"NAME", "MASS_RANGE"}},
        {"more children than rows", full + leaf("EXTRA", "x"), all},
        {"MULTIPLIER is no LC row", leaf("NAME", "A") + range("MASS_RANGE", "1", "2") + leaf("MULTIPLIER", "1"),
         {"NAME", "MASS_RANGE"}},
        {"range with one limit", leaf("NAME", "A") + "<MASS_RANGE><LO>1</LO></MASS_RANGE>", {"NAME"}},
        {"names compare with case", leaf("name", "A"), {}},
    };
    for (const Case& c : cases) {
        Document d = load(method(single("<FULL_SCAN>" + c.body + "</FULL_SCAN>")));
        CAuditMethod m(d, 0);
        // Must be an ASSERT, since front() on an empty list is undefined. The scan itself is
        // expected even when none of its children matched, as in the last case.
        ASSERT_EQ(m.GetFullScans().size(), 1u) << c.what;
        std::vector<std::string> tags;
        for (const CAuditUnit& u : m.GetFullScans().front()) tags.push_back(u.GetTag());
        EXPECT_EQ(tags, c.tags) << c.what;
    }
}

// Covers the GC rows under id 1, where the system values stand directly below the root and the
// scan ends with MULTIPLIER, and then an id that has no rows.
TEST(AuditModel, GCTablesAndUnknownInstrument) {
    const std::string gc = "<INSTRUMENT_METHOD>" + leaf("STOP_AFTER_INSTR", "No") + leaf("GCSOURCETEMP", "200") +
                           leaf("GCINTERFACETEMP", "250") + "<FULL_SCANS>" +
                           single("<FULL_SCAN>" + leaf("NAME", "A") + range("MASS_RANGE", "1", "2") +
                                  range("TIME_RANGE", "0", "1") + leaf("PEAKFORMAT", "Centroid") +
                                  leaf("SCANTIME", "1") + leaf("MULTIPLIER", "1200") + "</FULL_SCAN>") +
                           "</FULL_SCANS></INSTRUMENT_METHOD>";
    std::string changed = gc;
    // Each find takes the first match, which is the intended one: 1200 occurs only in MULTIPLIER,
    // and No in this letter case only in STOP_AFTER_INSTR, as the element names are in capitals.
    // The expected entries below show system values coming before scans.
    changed.replace(changed.find("1200"), 4, "1300");
    changed.replace(changed.find("No"), 2, "Yes");
    EXPECT_EQ(compare(gc, changed, 1),
              (std::vector<Entry>{{"Edit", "NA", "NA", "Stop After GC", "No", "Yes"},
                                  {"Edit", "FS 1", "NA", "Multiplier (V)", "1200", "1300"}}));

    // With id 2 neither system values nor scans are read, so even two documents that differ under
    // id 1 compare as equal.
    Document d = load(gc);
    CAuditMethod unknown(d, 2);
    EXPECT_TRUE(unknown.GetSystemUnits().empty());
    EXPECT_TRUE(unknown.GetFullScans().empty());
    EXPECT_TRUE(compare(gc, changed, 2).empty());
}

}  // namespace
