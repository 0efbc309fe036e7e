/*
 * Prints methods through CMethodPrint into recording contexts and checks the texts, their order
 * and their positions. The printer gets a callback that returns the method as XML; GetPageCount
 * measures it, and PrintPage draws one page, counted from 1. A count has to come first, because
 * PrintPage refuses to draw before it. A callback that captures a local string by reference lets a
 * test change the method between calls. The helpers build a long method with numbered scans,
 * reduce a recording to its texts and compare two recordings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "methodpad/ui/MethodPrint.h"
#include "platform/base/cnum.h"
#include "platform/gui/guitest.h"
#include "platform/gui/recdc.h"

using zx::gui::Rect;
using zx::gui::RecordingDC;

namespace {

const Rect kPortrait{100, 100, 4900, 7000};

// The name is S and three digits, four characters up to n = 999, and the order test finds scans in
// the printed text by that shape. Any kind other than FULL_SCAN gives a SIM scan.
std::string scan(const char* kind, int n) {
    std::string name = zx::cformat("S%03d", n);
    if (std::string(kind) == "FULL_SCAN")
        return "<FULL_SCAN><NAME>" + name + "</NAME><MASS_RANGE><LOW>50</LOW><HIGH>500</HIGH></MASS_RANGE></FULL_SCAN>";
    return "<SIM_SCAN><NAME>" + name + "</NAME><DMCENTREMASS>" + std::to_string(100 + n) + "</DMCENTREMASS></SIM_SCAN>";
}

// 40 full scans, SIM groups "Alpha" (45) and "Beta" (45), 20 single SIM scans.
std::string groupedMethod() {
    std::string x = "<METHOD><ANALYSIS_TIME>12.5</ANALYSIS_TIME><SCANS>";
    // One counter runs through all sections: S001 to S040 are the full scans, S041 to S085 Alpha,
    // S086 to S130 Beta and S131 to S150 the single SIM scans. The order checks rely on these
    // borders.
    int n = 1;
    for (int i = 0; i < 40; ++i) x += "<SINGLE_SCAN>" + scan("FULL_SCAN", n++) + "</SINGLE_SCAN>";
    for (const char* g : {"Alpha", "Beta"}) {
        x += std::string("<GROUP><GROUP_NAME>") + g + "</GROUP_NAME>";
        for (int i = 0; i < 45; ++i) x += scan("SIM_SCAN", n++);
        x += "</GROUP>";
    }
    for (int i = 0; i < 20; ++i) x += "<SINGLE_SCAN>" + scan("SIM_SCAN", n++) + "</SINGLE_SCAN>";
    return x + "</SCANS></METHOD>";
}

// Keeps the drawing order, so the first element is the first text drawn on the page.
std::vector<std::string> texts(const RecordingDC& dc) {
    std::vector<std::string> out;
    for (const auto& c : dc.calls())
        if (c.op == "extTextOut" || c.op == "textOut") out.push_back(c.text);
    return out;
}

// The sizes are compared first, so one index is valid in both recordings. Pens are not compared.
bool sameCalls(const RecordingDC& a, const RecordingDC& b) {
    if (a.calls().size() != b.calls().size()) return false;
    for (size_t i = 0; i < a.calls().size(); ++i) {
        const auto &x = a.calls()[i], &y = b.calls()[i];
        if (x.op != y.op || x.x != y.x || x.y != y.y || x.text != y.text || x.pts != y.pts || !(x.font == y.font))
            return false;
    }
    return true;
}

}  // namespace

// Every page starts where the measured layout put it, so the host may print
// pages in any order (a page is not laid out from the state the previous
// call left behind), and together they hold each scan exactly once.
TEST(MethodPrint, PagesInAnyOrderEqualOneContinuousLayout) {
    const std::string xml = groupedMethod();
    CMethodPrint print([&] { return xml; });
    print.SetInstrumentId(0);
    const int pages = print.GetPageCount();
    ASSERT_GE(pages, 3);

    std::vector<std::unique_ptr<RecordingDC>> forward;
    auto backward = std::vector<std::unique_ptr<RecordingDC>>(size_t(pages));
    for (int p = 1; p <= pages; ++p) {
        // A fresh context keeps this page's calls apart, while the one print object carries any
        // state from page to page.
        forward.push_back(std::make_unique<RecordingDC>(kPortrait, 600, 600, true));
        ASSERT_TRUE(print.PrintPage(forward.back().get(), &kPortrait, p));
    }
    for (int p = pages; p >= 1; --p) {
        // Page p lands in slot p - 1, so equal indexes in both vectors mean the same page although
        // this loop runs backwards.
        backward[size_t(p - 1)] = std::make_unique<RecordingDC>(kPortrait, 600, 600, true);
        ASSERT_TRUE(print.PrintPage(backward[size_t(p - 1)].get(), &kPortrait, p));
    }
    std::vector<std::string> all;
    for (int p = 0; p < pages; ++p) {
        EXPECT_TRUE(sameCalls(*forward[size_t(p)], *backward[size_t(p)])) << "page " << p + 1;
        std::vector<std::string> t = texts(*forward[size_t(p)]);
        EXPECT_FALSE(t.empty()) << "page " << p + 1;
        all.insert(all.end(), t.begin(), t.end());
    }
    EXPECT_EQ(all.front(), "Method Options");

    // The scans in order, each once; the group lines before their groups.
    std::vector<std::string> names;
    // The title "SIM  Scan Events" also begins with S; the length and the digit keep it out.
    for (const std::string& t : all)
        if (t.size() == 4 && t[0] == 'S' && std::isdigit(static_cast<unsigned char>(t[1]))) names.push_back(t);
    ASSERT_EQ(names.size(), 150u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(names[size_t(i)], zx::cformat("S%03d", i + 1));
    // Gives the index of the first exact match, or all.size() if there is none. A text missing on
    // the right of a less-than would therefore pass, so the group lines are counted first.
    auto at = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
    EXPECT_EQ(std::count(all.begin(), all.end(), "GROUP 1: Alpha"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "GROUP 2: Beta"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Ungrouped"), 1);
    EXPECT_LT(at("S040"), at("GROUP 1: Alpha"));
    EXPECT_LT(at("GROUP 1: Alpha"), at("S041"));
    EXPECT_LT(at("S085"), at("GROUP 2: Beta"));
    EXPECT_LT(at("GROUP 2: Beta"), at("S086"));
    EXPECT_LT(at("S130"), at("Ungrouped"));
    EXPECT_LT(at("Ungrouped"), at("S131"));

    // A table that runs over a page repeats its title and header.
    EXPECT_EQ(texts(*forward[size_t(pages - 1)]).front(), "SIM  Scan Events");
    // Past the last page nothing is drawn.
    RecordingDC past(kPortrait, 600, 600, true);
    EXPECT_FALSE(print.PrintPage(&past, &kPortrait, pages + 1));
    EXPECT_TRUE(texts(past).empty());
}

TEST(MethodPrint, PageCountFollowsTheMethod) {
    std::string xml = "<METHOD><TUNE_FILE></TUNE_FILE></METHOD>";
    CMethodPrint print([&] { return xml; });
    RecordingDC dc(kPortrait, 600, 600, true);
    // Before the first page count nothing is drawn.
    EXPECT_FALSE(print.PrintPage(&dc, &kPortrait, 1));
    EXPECT_TRUE(dc.calls().empty());

    EXPECT_EQ(print.GetPageCount(), 1);
    ASSERT_TRUE(print.PrintPage(&dc, &kPortrait, 1));
    std::vector<std::string> t = texts(dc);
    EXPECT_NE(std::find(t.begin(), t.end(), "Using current tune"), t.end());
    // Instrument id -1: no instrument-specific lines.
    EXPECT_EQ(std::find(t.begin(), t.end(), "Ionization Mode:"), t.end());

    // A changed method is measured again before its page is drawn.
    xml = groupedMethod();
    print.SetInstrumentId(0);
    dc.clear();
    // The last count was 1, so page 2 can succeed only if PrintPage itself measures the new
    // method; no GetPageCount call comes between.
    ASSERT_TRUE(print.PrintPage(&dc, &kPortrait, 2));
    EXPECT_FALSE(texts(dc).empty());

    xml = "<METHOD>";  // does not parse
    // A method that cannot be parsed has 0 pages, and page 1 is then refused instead of being
    // drawn from the earlier layout.
    EXPECT_EQ(print.GetPageCount(), 0);
    dc.clear();
    EXPECT_FALSE(print.PrintPage(&dc, &kPortrait, 1));
    EXPECT_TRUE(texts(dc).empty());
}

TEST(MethodPrint, LandscapePageDrawsOnlyItsNotice) {
    CMethodPrint print([] { return groupedMethod(); });
    print.SetInstrumentId(0);
    const int pages = print.GetPageCount();
    const Rect landscape{0, 0, 7000, 4900};
    RecordingDC dc(landscape, 600, 600, true);
    ASSERT_TRUE(print.PrintPage(&dc, &landscape, 1));
    EXPECT_EQ(texts(dc), std::vector<std::string>{"Landscape page orientation is not supported"});
    // The landscape notice counts as a printed page but leaves the measured page count as it was.
    EXPECT_EQ(print.GetPageCount(), pages);
}

// Ramp numbers are written with a decimal point whatever the process locale.
TEST(MethodPrint, ProbeRampRowsByInletKind) {
    // The expected texts directly follow the section's title. A value of 50 becomes " 50.0", five
    // characters wide, for DIP and "  50.0", six wide, for DCI; an unknown inlet leaves the time
    // heading and blanks.
    struct Case {
        const char* inlet;
        std::vector<std::string> expected;  // heading and first row
    } cases[] = {
        {"DIP", {"Temperature (°C)", "Time (Mins)", "Rate (°C/Min)", " 50.0", "  1.5", " 20.0"}},
        {"DCI", {"Current (mA)", "Time (Mins)", "Rate (mA/Min)", "  50.0", "  1.5", "    20.0"}},
        {"XYZ", {"Time (Mins)", "", "", ""}},
    };
    for (const Case& c : cases) {
        std::string xml = std::string("<METHOD><CONFIGURATION><GCINLETCONFIG>") + c.inlet +
                          "</GCINLETCONFIG><GC_PROBE_RAMP><STATE><VALUE>50</VALUE><TIME>1.5</TIME><RATE>20</RATE>"
                          "</STATE></GC_PROBE_RAMP></CONFIGURATION></METHOD>";
        CMethodPrint print([&] { return xml; });
        // The result is not used, but without this call PrintPage would return false.
        print.GetPageCount();
        RecordingDC dc(kPortrait, 600, 600, true);
        ASSERT_TRUE(print.PrintPage(&dc, &kPortrait, 1));
        std::vector<std::string> t = texts(dc);
        auto title = std::find(t.begin(), t.end(), "Probe Ramp Parameters");
        ASSERT_NE(title, t.end()) << c.inlet;
        std::vector<std::string> got(title + 1, title + 1 + std::ptrdiff_t(c.expected.size()));
        EXPECT_EQ(got, c.expected) << c.inlet;
    }
}

// Instrument id 1: a group's first event is preceded by its group line and
// its name cut to 19 characters; grouped names are cut to 18 and indented.
TEST(MethodPrint, GcSimGroupsAreCutAndIndented) {
    // Both names exceed their limits: the group name has 23 characters and its first 19 end at S,
    // the scan name has 22 and its first 18 end at h.
    const std::string xml =
        "<METHOD><GROUP><GROUP_NAME>ABCDEFGHIJKLMNOPQRSTUVW</GROUP_NAME><SIM_SCAN><NAME>0123456789abcdefghijkl</NAME>"
        "</SIM_SCAN></GROUP><SINGLE_SCAN><SIM_SCAN><NAME>single</NAME></SIM_SCAN></SINGLE_SCAN></METHOD>";
    CMethodPrint print([&] { return xml; });
    print.SetInstrumentId(1);
    ASSERT_EQ(print.GetPageCount(), 1);
    RecordingDC dc(kPortrait, 600, 600, true);
    ASSERT_TRUE(print.PrintPage(&dc, &kPortrait, 1));
    const auto* group = dc.findText("ABCDEFGHIJKLMNOPQRS");
    const auto* grouped = dc.findText("0123456789abcdefgh");
    const auto* single = dc.findText("single");
    // The group line keeps the full name; the cut applies to the name repeated with the event.
    ASSERT_TRUE(dc.findText("GROUP 1: ABCDEFGHIJKLMNOPQRSTUVW"));
    ASSERT_TRUE(group && grouped && single);
    EXPECT_GT(grouped->x, group->x);
    EXPECT_EQ(single->x, group->x);
}
