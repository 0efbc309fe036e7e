/*
 * Runs the preview stylesheets of instrument ids 0 and 1 over small method documents and checks
 * the resulting page. The builders put together the XML, preview compiles the sheet for an id and
 * transforms the document, and text reads single cells of the result by XPath. The tests therefore
 * depend on the row order, class names and labels that the sheets write.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/xml/xml.h"

using zx::xml::Document;
using zx::xml::Stylesheet;

namespace {

// The UTF-8 bytes of the no-break space U+00A0, with which the page indents group members and
// fills the row of an unnamed group.
const std::string kNbsp = "\xC2\xA0";

// Carries both DMLCLOCONE and MULTIPLIER so that one document serves both sheets: the last column
// shows 20 under id 0 and 1200 under id 1.
std::string simScan(const std::string& name) {
    return "<SIM_SCAN><NAME>" + name +
           "</NAME><DMCENTREMASS>150</DMCENTREMASS><DMCENTRESPAN>0.5</DMCENTRESPAN>"
           "<TIME_RANGE><SE_LO_TIME>0</SE_LO_TIME><SE_HI_TIME>2.5</SE_HI_TIME></TIME_RANGE>"
           "<SCANTIME>0.1</SCANTIME><NEGATIVE>No</NEGATIVE><DMLCLOCONE>20</DMLCLOCONE><MULTIPLIER>1200</MULTIPLIER>"
           "</SIM_SCAN>";
}

// FULL_SCANS begins with a blank, so it holds text even without scans; a table must depend on the
// scans and not on the element having content.
std::string method(const std::string& full, const std::string& sim, const std::string& systemValues = {}) {
    return "<METHOD><CONFIGURATION><RAW_DISPLAY_FILE></RAW_DISPLAY_FILE><TUNE_FILE>t.tun</TUNE_FILE>"
           "<STOP_AFTER_INSTR>1</STOP_AFTER_INSTR></CONFIGURATION><DATA><SYSTEM_VALUES>" +
           systemValues + "</SYSTEM_VALUES><SIM_SCANS>" + sim + "</SIM_SCANS><FULL_SCANS> " + full +
           "</FULL_SCANS></DATA></METHOD>";
}

const std::string kFull =
    "<SINGLE_SCAN><FULL_SCAN><NAME>FS1</NAME><MASS_RANGE><SE_LO_MASS>50</SE_LO_MASS><SE_HI_MASS>500</SE_HI_MASS>"
    "</MASS_RANGE><TIME_RANGE><SE_LO_TIME>0</SE_LO_TIME><SE_HI_TIME>10</SE_HI_TIME></TIME_RANGE>"
    "<PEAKFORMAT>Centroid</PEAKFORMAT></FULL_SCAN></SINGLE_SCAN>";

// A failed transform is reported with the sheet's error and gives an empty document, so the checks
// that follow fail on missing nodes.
Document preview(int instrumentId, const std::string& xml) {
    Stylesheet sheet;
    const std::string path = std::string(METHODPAD_PAGE_DIR) + "/method-style-" + std::to_string(instrumentId) + ".xsl";
    EXPECT_TRUE(sheet.compileFile(path)) << sheet.error();
    auto source = Document::parse(xml);
    EXPECT_TRUE(source.has_value());
    auto out = sheet.transform(*source);
    EXPECT_TRUE(out.has_value()) << sheet.error();
    return out ? std::move(*out) : Document();
}

// Returns a marker text for a missing node, which keeps it apart from a node that exists but is
// empty.
std::string text(const Document& d, const std::string& xpath) {
    zx::xml::Node n = d.selectSingleNode(xpath);
    return n ? n.text() : "<none>";
}

}  // namespace

TEST(MethodStyle, GroupedMethodShowsGroupRowsThenUngrouped) {
    for (int id : {0, 1}) {
        SCOPED_TRACE(id);
        Document d = preview(id, method(kFull, "<GROUP><GROUP_NAME>Pesticides</GROUP_NAME>" + simScan("A") +
                                                    simScan("B") + "</GROUP><GROUP><GROUP_NAME></GROUP_NAME>" +
                                                    simScan("C") + "</GROUP><SINGLE_SCAN>" + simScan("D") +
                                                    "</SINGLE_SCAN><SINGLE_SCAN>" + simScan("E") + "</SINGLE_SCAN>"));
        // The group row has to span the full width of the SIM table, which has one column more
        // under id 0.
        const std::string columns = id == 0 ? "7" : "6";
        // The group row spans the table and comes before its members.
        EXPECT_EQ(text(d, "//tr[@class='group'][1]/td[@colspan='" + columns + "']"), "Pesticides");
        // Members follow their group row directly and are indented by two no-break spaces; the
        // ungrouped scan D further down has no indent.
        EXPECT_EQ(text(d, "//tr[@class='group'][1]/following-sibling::tr[1]/td[1]"), kNbsp + kNbsp + "A");
        EXPECT_EQ(text(d, "//tr[@class='group'][2]/td"), kNbsp);  // a group without a name
        // Two scans stand outside the groups, but they share a single heading row.
        EXPECT_EQ(d.selectNodes("//tr[@class='ungrouped']").size(), 1u);
        EXPECT_EQ(text(d, "//tr[@class='ungrouped']/following-sibling::tr[1]/td[1]"), "D");
        EXPECT_EQ(text(d, "//tr[@class='ungrouped']/following-sibling::tr[1]/td[4]"), "0 - 2.5");
        EXPECT_EQ(text(d, "//tr[@class='ungrouped']/following-sibling::tr[1]/td[last()]"), id == 0 ? "20" : "1200");
        // Full scans: ranges as low " - " high.
        EXPECT_EQ(text(d, "//table[@class='events'][1]/tr[2]/td[2]"), "50 - 500");
        EXPECT_EQ(text(d, "//table[@class='labels'][1]/tr[1]/td[2]"), "None");
        EXPECT_EQ(text(d, "//table[@class='labels'][1]/tr[3]/td[1]"),
                  id == 0 ? "Continue to end of LC:" : "Stop after GC:");
    }
}

// Uses id 0 only. A table appears only if there is a scan for it, and the heading for ungrouped
// scans only if a SINGLE_SCAN holds a SIM scan: with everything grouped the SIM table stands
// without that heading.
TEST(MethodStyle, TablesOnlyForTheEventsThereAre) {
    struct Case {
        const char* what;
        std::string full, sim;
        bool fullTable, simTable, ungrouped;
    } cases[] = {
        {"nothing", "", "", false, false, false},
        {"full only", kFull, "", true, false, false},
        {"all grouped", "", "<GROUP><GROUP_NAME>G</GROUP_NAME>" + simScan("A") + "</GROUP>", false, true, false},
        {"single only", "", "<SINGLE_SCAN>" + simScan("A") + "</SINGLE_SCAN>", false, true, true},
    };
    for (const Case& c : cases) {
        Document d = preview(0, method(c.full, c.sim));
        // A node converts to false when the path finds nothing, so this compares presence and not
        // content.
        EXPECT_EQ(bool(d.selectSingleNode("//p[.='Full Scan Events']")), c.fullTable) << c.what;
        EXPECT_EQ(bool(d.selectSingleNode("//p[.='SIM Scan Events']")), c.simTable) << c.what;
        EXPECT_EQ(bool(d.selectSingleNode("//tr[@class='ungrouped']")), c.ungrouped) << c.what;
    }
}

TEST(MethodStyle, GcProbeRowsRepeatTheFirstValue) {
    Document d = preview(1, method("", "",
                                   "<GCSOURCEMODE>EI</GCSOURCEMODE><GCSOURCETEMP>200</GCSOURCETEMP>"
                                   "<GCPROBETEMP>80</GCPROBETEMP><GCPROBETEMP>90</GCPROBETEMP>"
                                   "<GCPROBECURRENT>5</GCPROBECURRENT>"));
    // The literal is split after the degree sign because a hex escape takes in every hex digit
    // that follows, and the letter C is one.
    auto probe = d.selectNodes("//tr[td[1]='Probe Temperature (\xC2\xB0" "C):']/td[2]");
    ASSERT_EQ(probe.size(), 2u);
    EXPECT_EQ(probe[0].text(), "80");
    EXPECT_EQ(probe[1].text(), "80");
    EXPECT_EQ(text(d, "//tr[td[1]='Source Temperature (\xC2\xB0" "C):']/td[2]"), "200");
    EXPECT_EQ(text(d, "//tr[td[1]='Probe Current (V):']/td[2]"), "5");
}
