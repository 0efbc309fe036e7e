/*
 * Checks the method document in both directions: content is built into XML text, and text is read
 * back either as the same content or as a plan of scan events with group numbers and flags. Most
 * tests build a small document, read it through plan() and compare the fields. Others cover value
 * formats, limits on counts, malformed input, tune file validation and the lookup of scan
 * parameters by position. A failed read must leave the caller's plan as it was.
 */
#include "instlink/MethodDocument.h"

#include <gtest/gtest.h>

#include <fstream>

#include "corekit/ScanEventReaders.h"
#include "method_fixture.h"
#include "platform/testkit/testkit.h"

using zx::xml::Document;

namespace {

// A failed read is reported with its error text but does not stop the test, so the caller goes on
// with the plan as it then stands.
CMethodDocumentPlan plan(const std::string& xml) {
    CMethodDocumentPlan p;
    std::string error;
    EXPECT_TRUE(ReadMethodDocument(xml, p, error)) << error;
    return p;
}

std::string sim(const std::string& name) { return "<SIM_SCAN><NAME>" + name + "</NAME><SCANTIME>1</SCANTIME></SIM_SCAN>"; }

// The grouping of one scan event. The flag is 0 for a scan outside a group, 1 for the first
// member, 2 for one in the middle and 3 for the last; the first member alone carries the member
// count and the others have 0.
struct Placement {
    std::string name;
    unsigned group, flag, members;
    bool operator==(const Placement&) const = default;
};

// Lets a failed comparison print readable placements, for example "SIM 1 g2 f1 m3", instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Placement& p) {
    return os << p.name << " g" << p.group << " f" << p.flag << " m" << p.members;
}

std::vector<Placement> placements(const CMethodDocumentPlan& p) {
    std::vector<Placement> out;
    for (const auto& s : p.scans) out.push_back({s.name.value_or("?"), s.group, s.groupFlag, s.groupMembers});
    return out;
}

}  // namespace

TEST(MethodDocument, DefaultDocumentParsesWithoutScansOrAnalysisTime) {
    auto d = Document::parse(GetDefaultMethodDocument());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->documentElement().name(), "INSTRUMENT_METHOD");
    CMethodDocumentPlan p = plan(GetDefaultMethodDocument());
    EXPECT_TRUE(p.scans.empty());
    // The missing analysis time is told apart from a time of zero: the plan holds no value, while
    // the plain text lookup below gives an empty string.
    EXPECT_FALSE(p.analysisTime);
    EXPECT_EQ(GetNodeText(*d, "ANALYSIS_TIME"), "");
    ASSERT_TRUE(p.systemValues);
    EXPECT_EQ(*p.systemValues, (std::vector<std::pair<std::string, std::string>>{{"LCSOURCEMODE", "APCI"},
                                                                                 {"LCSOURCETEMP", "100.0"}}));
    EXPECT_EQ(ReadMethodDocumentContent(*d).systemSettingRows, (std::vector<int>{6, 20}));
}

TEST(MethodDocument, WrittenDocumentIsWellFormedAndReadsBackIdentically) {
    CMethodDocumentContent c = fixture::method();
    c.probeRamp = std::vector<CProbeRampStage>{{100, 1, 10}, {200, 2, 20}};
    c.gcInletConfig = "DIP";
    // The markup characters must be escaped on writing, or neither xmllint nor the parser would
    // accept the document.
    c.systemValues.push_back({"LCSOURCEMODE", "A & <B>"});
    std::string text = BuildMethodDocument(c);
    // rfind with position 0 matches at the start only, so this is a test for the prefix.
    EXPECT_EQ(text.rfind("<INSTRUMENT_METHOD><HEADER><ANALYSIS_TIME>12.5</ANALYSIS_TIME></HEADER>", 0), 0u);
    EXPECT_NE(text.find("<FULL_SCANS> <SINGLE_SCAN>"), std::string::npos);
    EXPECT_NE(text.find("<START_TIME>1.50</START_TIME><END_TIME>2.00</END_TIME>"), std::string::npos);

    zx::test::TempDir dir;
    for (const std::string& doc : {text, GetDefaultMethodDocument()}) {
        std::string path = dir.path() + "/method.xml";
        std::ofstream(path, std::ios::trunc) << doc;
        // Needs the external xmllint program, whose exit status 0 means that it found the file
        // well formed. It gives a second opinion that does not depend on the parser used below.
        EXPECT_EQ(zx::test::runCommand("xmllint --noout " + path + " 2>&1"), 0) << doc;
    }

    auto d = Document::parse(text);
    ASSERT_TRUE(d);
    CMethodDocumentContent back = ReadMethodDocumentContent(*d);
    EXPECT_EQ(back, c);
    // Writing the content again must give the same text, which also covers order and spacing that
    // a comparison of contents cannot show.
    EXPECT_EQ(BuildMethodDocument(back), text);
}

TEST(MethodDocument, ValueFormsOfTheWriters) {
    // Values have two decimals and are padded on the left to seven characters; 1234.57 fills that
    // width exactly.
    EXPECT_EQ(FormatScanValue(20), "  20.00");
    EXPECT_EQ(FormatScanValue(1234.567), "1234.57");
    // The text up to the first colon is dropped and the blanks around the rest are trimmed. Later
    // colons belong to the name.
    EXPECT_EQ(ScanNameFromCell("3: My scan  "), "My scan");
    EXPECT_EQ(ScanNameFromCell("  plain "), "plain");
    EXPECT_EQ(ScanNameFromCell("a:b:c"), "b:c");
    // Only row 2 checked: two states with their own rates.
    EXPECT_EQ(BuildProbeRamp({{50, 1, 10}, {150, 2, 20}}),
              "<GC_PROBE_RAMP><STATE><VALUE>50.000000</VALUE><TIME>1.000000</TIME><RATE>10.000000</RATE></STATE>"
              "<STATE><VALUE>150.000000</VALUE><TIME>2.000000</TIME><RATE>20.000000</RATE></STATE></GC_PROBE_RAMP>");
    // With five stages the last rate is written as 0 although 7 was given. Stages beyond the fifth
    // are dropped, so seven stages yield the same text as five.
    std::vector<CProbeRampStage> five(5, {1, 1, 7});
    std::string ramp = BuildProbeRamp(five);
    EXPECT_NE(ramp.find("<RATE>0</RATE></STATE></GC_PROBE_RAMP>"), std::string::npos);
    std::vector<CProbeRampStage> seven(7, {1, 1, 7});
    EXPECT_EQ(BuildProbeRamp(seven), ramp);
}

TEST(MethodDocument, FixtureGivesScanEventsWithTheirGroups) {
    // Numbers run on from the full scans to the SIM scans: two full scans take 0 and 1, the group
    // of three shares 2 and the lone SIM scan takes 3.
    CMethodDocumentPlan p = plan(BuildMethodDocument(fixture::method()));
    EXPECT_EQ(placements(p), (std::vector<Placement>{{"Full 1", 0, 0, 0},
                                                     {"Full scan with a long name", 1, 0, 0},
                                                     {"SIM 1", 2, 1, 3},
                                                     {"SIM 2", 2, 2, 0},
                                                     {"SIM <3>", 2, 3, 0},
                                                     {"Lone SIM", 3, 0, 0}}));
    EXPECT_FALSE(p.scans[0].sim);
    EXPECT_TRUE(p.scans[2].sim);
    // Range limits come through as leaves, blanks and all.
    EXPECT_EQ(p.scans[0].leaves.at(0), (std::pair<std::string, std::string>{"SE_LO_MASS", "  50.00"}));
    EXPECT_EQ(p.scans[0].leaves.at(1).first, "SE_HI_MASS");
    EXPECT_EQ(p.analysisTime, 12.5);
    EXPECT_EQ(p.stopAfterInstr, true);
    EXPECT_EQ(p.tuneFile, "");
}

// The nesting decides and GROUP_MEMBERS is ignored: announcing 1 with two scans inside still gives
// flags 1 and 3 and a count of 2, and announcing 200 with one scan gives a count of 1. Groups are
// numbered before single scans, even when the single scan comes first in the document or stands
// inside the group.
TEST(MethodDocument, GroupFlagsFollowNestingNotDocumentOrder) {
    struct Case {
        const char* what;
        std::string sims;
        std::vector<Placement> expect;
    } cases[] = {
        {"one group of three then a single, no full scans",
         "<GROUP><GROUP_NAME>G</GROUP_NAME><GROUP_ID>1</GROUP_ID><GROUP_MEMBERS>3</GROUP_MEMBERS>" + sim("a") +
             sim("b") + sim("c") + "</GROUP><SINGLE_SCAN>" + sim("s") + "</SINGLE_SCAN>",
         {{"a", 0, 1, 3}, {"b", 0, 2, 0}, {"c", 0, 3, 0}, {"s", 1, 0, 0}}},
        {"member count that disagrees with the nesting",
         "<GROUP><GROUP_MEMBERS>1</GROUP_MEMBERS>" + sim("a") + sim("b") + "</GROUP><SINGLE_SCAN>" + sim("s") +
             "</SINGLE_SCAN>",
         {{"a", 0, 1, 2}, {"b", 0, 3, 0}, {"s", 1, 0, 0}}},
        {"member count larger than the scans there are",
         "<SINGLE_SCAN>" + sim("s") + "</SINGLE_SCAN><GROUP><GROUP_MEMBERS>200</GROUP_MEMBERS>" + sim("a") +
             "</GROUP>",
         {{"a", 0, 1, 1}, {"s", 1, 0, 0}}},
        {"single scan standing inside a group",
         "<GROUP><GROUP_MEMBERS>2</GROUP_MEMBERS><SINGLE_SCAN>" + sim("s") + "</SINGLE_SCAN>" + sim("a") +
             sim("b") + "</GROUP>",
         {{"a", 0, 1, 2}, {"b", 0, 3, 0}, {"s", 1, 0, 0}}},
        {"empty group takes no number",
         "<GROUP><GROUP_MEMBERS>0</GROUP_MEMBERS></GROUP><GROUP>" + sim("a") + "</GROUP>",
         {{"a", 0, 1, 1}}},
    };
    for (const auto& c : cases) {
        CMethodDocumentPlan p = plan("<INSTRUMENT_METHOD><DATA><SIM_SCANS>" + c.sims +
                                     "</SIM_SCANS></DATA></INSTRUMENT_METHOD>");
        EXPECT_EQ(placements(p), c.expect) << c.what;
    }
}

TEST(MethodDocument, CountsFromTheDocumentAreBounded) {
    std::string ramp = "<GC_PROBE_RAMP>";
    for (int i = 0; i < 9; ++i) ramp += "<STATE><VALUE>" + std::to_string(i) + "</VALUE><TIME>1</TIME><RATE>2</RATE></STATE>";
    ramp += "</GC_PROBE_RAMP>";
    CMethodDocumentPlan p = plan("<M>" + ramp + "</M>");
    ASSERT_TRUE(p.probeRamp);
    ASSERT_EQ(p.probeRamp->size(), kMaxProbeRampStages);
    // Of the nine stages with values 0 to 8 the first five are kept, so the last has value 4. Its
    // rate comes through as 2; the reader does not zero it as the writer does.
    EXPECT_EQ(p.probeRamp->back().value, 4);
    EXPECT_EQ(p.probeRamp->back().rate, 2);

    std::string many;
    // The <= makes one scan more than the limit. Unlike surplus ramp stages, which are cut off,
    // too many scans or group members make the whole document fail.
    for (unsigned i = 0; i <= kMaxMethodScanEvents; ++i) many += "<SINGLE_SCAN>" + sim("s") + "</SINGLE_SCAN>";
    std::string bigGroup = "<GROUP>";
    for (unsigned i = 0; i <= kMaxGroupMembers; ++i) bigGroup += sim("g");
    bigGroup += "</GROUP>";
    for (const std::string& body : {many, bigGroup}) {
        CMethodDocumentPlan kept;
        // A marker that shows whether the failed read touched the plan.
        kept.tuneFile = "kept";
        std::string error;
        EXPECT_FALSE(ReadMethodDocument("<M>" + body + "</M>", kept, error));
        EXPECT_NE(error.find("more than"), std::string::npos);
        EXPECT_EQ(kept.tuneFile, "kept");
    }
}

// Sound behaviour: a probe-ramp stage with fewer than its three children
// is skipped instead of being read past its last child.
TEST(MethodDocument, ShortProbeRampStagesAreSkipped) {
    CMethodDocumentPlan p = plan("<M><GC_PROBE_RAMP><STATE><VALUE>1</VALUE><TIME>2</TIME></STATE><STATE/>"
                                 "<STATE><VALUE>5</VALUE><TIME>6</TIME><RATE>7</RATE></STATE></GC_PROBE_RAMP></M>");
    ASSERT_TRUE(p.probeRamp);
    EXPECT_EQ(*p.probeRamp, (std::vector<CProbeRampStage>{{5, 6, 7}}));
}

TEST(MethodDocument, MissingOptionalElementsAreLeftOut) {
    CMethodDocumentPlan p = plan("<INSTRUMENT_METHOD><HEADER><ANALYSIS_TIME>3</ANALYSIS_TIME>"
                                 "<ANALYSIS_TIME>4</ANALYSIS_TIME></HEADER><CONFIGURATION><TUNE_FILE>a.tune"
                                 "</TUNE_FILE><TUNE_FILE>b.tune</TUNE_FILE><STOP_AFTER_INSTR>yes</STOP_AFTER_INSTR>"
                                 "</CONFIGURATION><SINGLE_SCAN><FULL_SCAN/></SINGLE_SCAN></INSTRUMENT_METHOD>");
    // Repeated elements are treated differently: two analysis times cancel each other, while the
    // first of two tune files is taken.
    EXPECT_FALSE(p.analysisTime);  // two of them
    EXPECT_FALSE(p.systemValues);
    EXPECT_FALSE(p.probeRamp);
    EXPECT_FALSE(p.gcInletConfig);
    EXPECT_EQ(p.stopAfterInstr, false);  // only "Yes" switches it on
    EXPECT_EQ(p.tuneFile, "a.tune");
    EXPECT_TRUE(p.scans.empty());  // a scan without children is no scan event
    // A file that differs from the current default is to be loaded. An empty result means nothing
    // to load, either because the document names the default itself or because it names no file.
    EXPECT_EQ(TuneFileToLoad(p, "c:\\default.tune"), "a.tune");
    EXPECT_EQ(TuneFileToLoad(p, "a.tune"), "");
    EXPECT_EQ(TuneFileToLoad(plan("<M/>"), "x"), "");
}

TEST(MethodDocument, EscapedTextsRoundTrip) {
    CMethodDocumentContent c;
    c.fullScans = {{"A & B <1>", {{"PEAKFORMAT", "x<&>y"}}}};
    c.simGroups = {{"G & <H>", {{"s'\"", {}}}}};
    c.systemValues = {{"LCSOURCEMODE", "E & <S>"}};
    c.tuneFile = "C:\\a&b<c>.tune";
    std::string text = BuildMethodDocument(c);
    CMethodDocumentPlan p = plan(text);
    // One full scan and one SIM scan; the SIM group adds no entry of its own.
    ASSERT_EQ(p.scans.size(), 2u);
    EXPECT_EQ(p.scans[0].name, "A & B <1>");
    EXPECT_EQ(p.scans[0].leaves.at(0).second, "x<&>y");
    EXPECT_EQ(p.systemValues->at(0).second, "E & <S>");
    EXPECT_EQ(p.tuneFile, "C:\\a&b<c>.tune");
    auto d = Document::parse(text);
    ASSERT_TRUE(d);
    // The plan has group numbers but is not checked for group names, so the name is read back
    // through the document content.
    EXPECT_EQ(ReadMethodDocumentContent(*d).simGroups.at(0).name, "G & <H>");
}

TEST(MethodDocument, MalformedDocumentGivesTheReasonAndChangesNothing) {
    // The plan is filled beforehand, so that a partial overwrite or a reset by the failed read
    // would show in the comparison.
    CMethodDocumentPlan p = plan(BuildMethodDocument(fixture::method()));
    CMethodDocumentPlan before = p;
    std::string error;
    EXPECT_FALSE(ReadMethodDocument("<INSTRUMENT_METHOD><DATA></INSTRUMENT_METHOD>", p, error));
    EXPECT_NE(error.find("mismatch"), std::string::npos) << error;
    EXPECT_EQ(p, before);
}

TEST(MethodDocument, TuneFileValidation) {
    const std::string def = "C:\\Zorvex\\default.tune";
    // Accepts good.tune only. The default path is refused here too, so its case passes because it
    // equals the default and not because it can be read.
    auto readable = [](const std::string& path) { return path == "good.tune"; };
    struct Case {
        std::string xml;
        std::string expect;
    } cases[] = {
        {"<M><USE_DEFAULT_TUNE_FILE>YES</USE_DEFAULT_TUNE_FILE></M>", ""},
        {"<M><USE_DEFAULT_TUNE_FILE>Yes</USE_DEFAULT_TUNE_FILE><TUNE_FILE/></M>", ""},
        {"<M><USE_DEFAULT_TUNE_FILE>Yes</USE_DEFAULT_TUNE_FILE></M>", kMethodTuneFileFailure},
        {"<M><TUNE_FILE>" + def + "</TUNE_FILE></M>", ""},
        {"<M><TUNE_FILE>good.tune</TUNE_FILE></M>", ""},
        {"<M><TUNE_FILE>bad.tune</TUNE_FILE></M>", kMethodTuneFileFailure},
        {"<M><TUNE_FILE>", kMethodLoadFailure},
    };
    // An empty result means the document is acceptable. "Yes" in exactly that spelling requires a
    // TUNE_FILE element, which may be empty; "YES" does not count as a request for the default, so
    // the element may be missing. Text that cannot be parsed gives the load failure instead of the
    // tune file failure.
    for (const auto& c : cases) EXPECT_EQ(ValidateMethodTuneFile(c.xml, def, readable), c.expect) << c.xml;
}

TEST(MethodDocument, PluginFindsParametersByPosition) {
    auto d = Document::parse(BuildMethodDocument(fixture::method()));
    ASSERT_TRUE(d);
    EXPECT_EQ(CountPluginScans(*d), 6u);
    // Positions start at 0 and run through the full scans, then the SIM scans, across group
    // borders. Position 1 is therefore the second full scan and position 2 the first SIM scan.
    EXPECT_EQ(FindScanParameter(*d, 1, "NAME").text(), "Full scan with a long name");
    EXPECT_EQ(FindScanParameter(*d, 2, "NAME").text(), "SIM 1");
    EXPECT_EQ(FindScanParameter(*d, 3, "DMCENTREMASS").text(), " 250.50");
    // A parameter the scan lacks and a position past the sixth scan both give an empty node that
    // tests as false, so callers can check before reading the text.
    EXPECT_FALSE(FindScanParameter(*d, 1, "DMCENTREMASS"));
    EXPECT_FALSE(FindScanParameter(*d, 9, "NAME"));
    EXPECT_EQ(PluginPeakFormatFromText("Mini-Profile"), 1);
    EXPECT_EQ(PluginPeakFormatFromText("SIM"), 2);
    // Spelling is matched with its case, so "profile" and, below, "YES" are not recognised. The
    // two directions are not symmetric: "SIM" reads as 2, but 2 has no text to write.
    EXPECT_FALSE(PluginPeakFormatFromText("profile"));
    EXPECT_EQ(PluginPeakFormatText(3), "MCA");
    EXPECT_FALSE(PluginPeakFormatText(2));
    EXPECT_EQ(PluginYesNo("No"), false);
    EXPECT_FALSE(PluginYesNo("YES"));
}
