/*
 * Checks how scan events are read from small XML documents into rows of text columns, with group
 * labels, group numbers and counts. walk calls GetScanEventGroup with a rising event index until
 * it returns false. The group number goes in and out of that call, so a walk passes from the
 * numbered groups to the single scans, which are reported as group 0. Rows and outputs are often
 * preset, to tell a value left alone from one written.
 */
#include "corekit/ScanEventReaders.h"

#include <gtest/gtest.h>

using zx::xml::Document;

namespace {

// Equal lo and hi, as in the defaults, make the reader shorten the mass range to one number;
// differing ones give the form 100.0-150.0.
std::string sim(const std::string& name, const std::string& lo = "100.0", const std::string& hi = "100.0") {
    return "<SIM_SCAN><NAME>" + name + "</NAME><DMCENTREMASS>" + lo + "</DMCENTREMASS>" +
           "<MASS_RANGE><SE_LO_MASS>" + lo + "</SE_LO_MASS><SE_HI_MASS>" + hi + "</SE_HI_MASS></MASS_RANGE>" +
           "</SIM_SCAN>";
}

// A failed parse is recorded with its text and gives an empty document, so the calling test can
// run on.
Document parse(const std::string& text) {
    auto d = Document::parse(text);
    EXPECT_TRUE(d) << text;
    return d ? std::move(*d) : Document();
}

struct Step {
    std::string name;
    std::string groupName;
    unsigned group;
    bool start;
};

std::vector<Step> walk(const Document& d, const char* type, unsigned startGroup = 1) {
    std::vector<Step> out;
    unsigned group = startGroup, event = 0;
    for (int guard = 0; guard < 50; ++guard) {
        // A fresh row keeps one step's group name out of the next. start is preset to true, so a
        // false must have been written by the reader.
        CScanEventRow row;
        bool start = true;
        if (!GetScanEventGroup(d, type, group, event, row, start)) break;
        out.push_back({row.at(ROW_NAME), row[ROW_GROUP_NAME], group, start});
        ++event;
    }
    return out;
}

}  // namespace

TEST(ScanEventReaders, RowPositionsRangesAndCase) {
    Document d = parse(
        "<M><FULL_SCAN><NAME>F1</NAME><name>lower</name>"
        "<MASS_RANGE><SE_LO_MASS>  50.00</SE_LO_MASS><SE_HI_MASS> 500.00</SE_HI_MASS></MASS_RANGE>"
        "<TIME_RANGE><SE_LO_TIME>1</SE_LO_TIME><SE_HI_TIME>1</SE_HI_TIME></TIME_RANGE>"
        "<PEAKFORMAT>Profile</PEAKFORMAT><SCANTIME>   1.00</SCANTIME><NEGATIVE>+ve</NEGATIVE>"
        "<DMLCLOCONE>  20.00</DMLCLOCONE><UNKNOWN>x</UNKNOWN><MULTIPLIER>5</MULTIPLIER></FULL_SCAN></M>");
    CScanEventRow row{"keep0", "keep1"};
    ASSERT_TRUE(GetScanEvent(d.getElementsByTagName("FULL_SCAN"), 0, row));
    // Slot 0 is left alone. The mass range joins its ends with their padding, while the equal time
    // ends 1 and 1 give just 1. The lower-case name and UNKNOWN fill no column.
    CScanEventRow expect{"keep0", "F1", "  50.00- 500.00", "1", "Profile", "   1.00", "+ve", "  20.00", "", "", "5"};
    EXPECT_EQ(row, expect);
    EXPECT_FALSE(GetScanEvent(d.getElementsByTagName("FULL_SCAN"), 1, row));
    EXPECT_FALSE(GetScanEvent({}, 0, row));
}

TEST(ScanEventReaders, RangeWithFewerThanTwoChildrenCountsAsAbsent) {
    Document d = parse("<M><SIM_SCAN><NAME>S</NAME><MASS_RANGE><SE_LO_MASS>1</SE_LO_MASS></MASS_RANGE>"
                       "<TIME_RANGE/><SCANTIME>2</SCANTIME></SIM_SCAN></M>");
    CScanEventRow row{"", "", "old mass", "old time"};
    ASSERT_TRUE(GetScanEvent(d.getElementsByTagName("SIM_SCAN"), 0, row));
    // MASS_RANGE has one child and TIME_RANGE none, so neither overwrites its column, yet SCANTIME
    // after them is still read.
    EXPECT_EQ(row[ROW_MASS_RANGE], "old mass");
    EXPECT_EQ(row[ROW_TIME_RANGE], "old time");
    EXPECT_EQ(row[ROW_SCANTIME], "2");
}

TEST(ScanEventReaders, NodeTextIsTheFirstOccurrenceBelowTheRoot) {
    Document d = parse("<TUNE_FILE><A><TUNE_FILE>first</TUNE_FILE></A><TUNE_FILE>second</TUNE_FILE></TUNE_FILE>");
    // The nested element wins because it comes earlier in document order, though it lies deeper.
    // The root has the same name but is no match itself.
    EXPECT_EQ(GetNodeText(d, "TUNE_FILE"), "first");
    EXPECT_EQ(GetNodeText(d, "tune_file"), "");
    EXPECT_EQ(GetNodeText(Document(), "TUNE_FILE"), "");
}

TEST(ScanEventReaders, GroupedSimWalkAndCounts) {
    Document d = parse("<M><DATA><SIM_SCANS>"
                       "<GROUP><GROUP_NAME>G1</GROUP_NAME><GROUP_ID>1</GROUP_ID><GROUP_MEMBERS>2</GROUP_MEMBERS>" +
                       sim("a", "100.0", "150.0") + sim("b") +
                       "</GROUP><GROUP><GROUP_NAME>G2</GROUP_NAME><GROUP_ID>2</GROUP_ID><GROUP_MEMBERS>1</GROUP_MEMBERS>" +
                       sim("c") + "</GROUP><SINGLE_SCAN>" + sim("d") + "</SINGLE_SCAN></SIM_SCANS></DATA></M>");
    unsigned groups = 99;
    std::vector<unsigned> counts;
    EXPECT_EQ(GetScanEventGroupCount(d, "SIM_SCAN", groups, counts), 4u);
    EXPECT_EQ(groups, 2u);
    // Slot 0 counts the single scans and slot n the scans of group n: 1 + 2 + 1 makes the 4
    // returned.
    EXPECT_EQ(counts, (std::vector<unsigned>{1, 2, 1}));

    auto steps = walk(d, "SIM_SCAN");
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].name, "a");
    EXPECT_EQ(steps[0].groupName, "G1");
    EXPECT_TRUE(steps[0].start);
    EXPECT_EQ(steps[0].group, 1u);
    EXPECT_FALSE(steps[1].start);
    EXPECT_EQ(steps[2].name, "c");
    EXPECT_EQ(steps[2].group, 2u);
    EXPECT_TRUE(steps[2].start);
    EXPECT_EQ(steps[3].name, "d");
    EXPECT_EQ(steps[3].group, 0u);
    EXPECT_FALSE(steps[3].start);

    CScanEventRow row;
    unsigned g = 1, e = 0;
    bool start = false;
    ASSERT_TRUE(GetScanEventGroup(d, "SIM_SCAN", g, e, row, start));
    EXPECT_EQ(row[ROW_MASS_RANGE], "100.0-150.0");
    e = 1;
    ASSERT_TRUE(GetScanEventGroup(d, "SIM_SCAN", g, e, row, start));
    EXPECT_EQ(row[ROW_MASS_RANGE], "100.0");
}

TEST(ScanEventReaders, GroupLabelsComeFromEachGroupsOwnName) {
    // The first group has no name: the second group must still be labelled G2.
    Document d = parse("<M><GROUP><GROUP_MEMBERS>1</GROUP_MEMBERS>" + sim("a") +
                       "</GROUP><GROUP><GROUP_NAME>G2</GROUP_NAME>" + sim("b") + "</GROUP></M>");
    auto steps = walk(d, "SIM_SCAN");
    ASSERT_EQ(steps.size(), 2u);
    // Pairing groups with names by position among the GROUP_NAME elements would put G2 here.
    EXPECT_EQ(steps[0].groupName, "");
    EXPECT_EQ(steps[1].groupName, "G2");
}

TEST(ScanEventReaders, WalksWithoutGroupsAndFullScanWalks) {
    Document d = parse("<M><SINGLE_SCAN>" + sim("s1") + "</SINGLE_SCAN><SINGLE_SCAN><FULL_SCAN><NAME>f1</NAME>"
                       "</FULL_SCAN></SINGLE_SCAN><GROUP><GROUP_NAME>G</GROUP_NAME><FULL_SCAN><NAME>fg</NAME>"
                       "</FULL_SCAN></GROUP></M>");
    Document noGroups = parse("<M><SINGLE_SCAN>" + sim("s1") + "</SINGLE_SCAN></M>");
    CScanEventRow row;
    // There is no group 1 here, so the reader must fall back to 0 and clear start.
    unsigned g = 1, e = 0;
    bool start = true;
    ASSERT_TRUE(GetScanEventGroup(noGroups, "SIM_SCAN", g, e, row, start));
    EXPECT_EQ(g, 0u);
    EXPECT_FALSE(start);
    EXPECT_EQ(row[ROW_NAME], "s1");

    // A full-scan walk reads single scans only and never touches group or row 0.
    auto steps = walk(d, "FULL_SCAN", 7);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].name, "f1");
    EXPECT_EQ(steps[0].group, 7u);
    EXPECT_EQ(steps[0].groupName, "");
    unsigned groups = 42;
    std::vector<unsigned> counts{9};
    EXPECT_EQ(GetScanEventGroupCount(d, "FULL_SCAN", groups, counts), 1u);
    EXPECT_EQ(groups, 42u);
    // The vector is not cleared: the count of 1 is put in front of the 9 already there.
    EXPECT_EQ(counts, (std::vector<unsigned>{1, 9}));
}

TEST(ScanEventReaders, EmptyGroupDoesNotMarkTheNextScanAsGroupStart) {
    Document d = parse("<M><GROUP><GROUP_NAME>E</GROUP_NAME></GROUP><SINGLE_SCAN>" + sim("s") + "</SINGLE_SCAN></M>");
    auto steps = walk(d, "SIM_SCAN");
    ASSERT_EQ(steps.size(), 1u);
    // The walk begins in the empty group 1 and passes over it without carrying a start mark to the
    // single scan.
    EXPECT_EQ(steps[0].group, 0u);
    EXPECT_FALSE(steps[0].start);
}
