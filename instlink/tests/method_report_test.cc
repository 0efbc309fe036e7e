/*
 * Checks the text report that CMSME_MethodFile::BuildReport makes from a method document and an
 * instrument id. One test compares the whole report with a golden file; the others split it into
 * lines and look for single lines or exact column positions. Documents come from the shared
 * fixture, the default document or small contents built in place, and pass through
 * BuildMethodDocument as text.
 */
#include <gtest/gtest.h>

#include "instlink/MSME_Method.h"
#include "method_fixture.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

namespace {

// Splits at CR LF and drops the terminators. A blank line becomes an empty string, so "a\r\n\r\n"
// gives "a" and "". Text after the last CR LF fails the test and is not returned.
std::vector<std::string> lines(const std::u16string& report) {
    std::vector<std::string> out;
    std::string text = zx::toUtf8(report);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        if (end == std::string::npos) break;
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

// Compares whole lines, so leading blanks and column padding count.
bool contains(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace

TEST(MethodReport, FixtureMatchesTheGoldenReport) {
    std::u16string report = CMSME_MethodFile::BuildReport(BuildMethodDocument(fixture::method()), 0);
    std::string golden = zx::test::readFile(fixture::goldenPath("method_report_lc.golden"));
    ASSERT_FALSE(golden.empty());
    // The golden file holds UTF-16 little-endian bytes; the message shows the report as UTF-8 to
    // be readable on failure.
    EXPECT_EQ(fixture::utf16le(report), golden) << zx::toUtf8(report);
}

TEST(MethodReport, OptionsAndMissingTables) {
    auto all = lines(CMSME_MethodFile::BuildReport(GetDefaultMethodDocument(), 0));
    EXPECT_TRUE(contains(all, " Tune File:                  Using current tune."));
    EXPECT_TRUE(contains(all, " Raw Display File:           None Specified."));
    EXPECT_TRUE(contains(all, " Ionization Mode:            APCI"));
    EXPECT_EQ(all.back(), " Probe Temperature (\u00B0C):     100.0");  // no scan tables, no empty lines after

    // Only SIM scans: no full-scan table.
    CMethodDocumentContent c = fixture::method();
    // The group and the single SIM scan stay, so the report must leave out one table without
    // losing the other.
    c.fullScans.clear();
    auto sim = lines(CMSME_MethodFile::BuildReport(BuildMethodDocument(c), 0));
    EXPECT_FALSE(contains(sim, "Full Scan Events"));
    EXPECT_TRUE(contains(sim, "SIM Scan Events"));

    // Other instrument ids print the options only.
    auto other = lines(CMSME_MethodFile::BuildReport(BuildMethodDocument(fixture::method()), 7));
    EXPECT_EQ(other.back(), "");
    EXPECT_FALSE(contains(other, "SIM Scan Events"));

    // A document that does not parse gives no text at all, not a report with empty fields.
    EXPECT_TRUE(CMSME_MethodFile::BuildReport("<INSTRUMENT_METHOD>", 0).empty());
}

TEST(MethodReport, GcReportShowsGroupsAndCutsNames) {
    CMethodDocumentContent c;
    c.systemValues = {{"GCSOURCEMODE", "EI"}, {"GCSOURCETEMP", "230"}, {"GCINTERFACETEMP", "280"}};
    // The values are already padded texts. The elements left out must still take up their columns.
    CMethodScan s{"A very long SIM scan name", {{"DMCENTREMASS", "  69.00"}, {"MULTIPLIER", "   1.50"}}};
    c.simGroups = {{"Group name of many letters", {s, s}}};
    c.simSingles = {{"Single", {{"DMCENTREMASS", " 131.00"}}}};
    auto all = lines(CMSME_MethodFile::BuildReport(BuildMethodDocument(c), 1));
    EXPECT_TRUE(contains(all, " Interface Temperature (\u00B0C): 280"));
    auto title = std::find(all.begin(), all.end(), "SIM Scan Events");
    ASSERT_NE(title, all.end());
    // Skips the title and the three lines after it, so rows[0] is the line of units.
    std::vector<std::string> rows(title + 4, all.end());
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], std::string(17, ' ') + "(amu)   (amu)       (minutes)   (seconds)   (volts)");
    EXPECT_EQ(rows[1], " Group name of many ");  // cut to 19 characters
    // Name cut to 18 characters, one blank before it inside a group, cut
    // again at the next column; empty texts still pad the line.
    EXPECT_EQ(rows[2], "  A very long SIM  69.00" + std::string(37, ' ') + "   1.50");
    EXPECT_EQ(rows[3], rows[2]);
    EXPECT_EQ(rows[4], " Ungrouped");
    // The name column ends at 17 characters (7 + 10), the mass takes 7 more, and 37 blanks stand
    // for the absent columns, the same 37 that precede the multiplier in rows[2].
    EXPECT_EQ(rows[5], " Single" + std::string(10, ' ') + " 131.00" + std::string(37, ' '));
}
