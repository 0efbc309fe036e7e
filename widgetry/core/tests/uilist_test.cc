/*
 * Tests grid definitions in their binary and XML forms, using both the stored resources and one
 * small list built by hand. Stored bytes are read into a UiList, compared with what GridDefinition
 * returns, and written again to show that nothing is lost. The hand-built list serves as the valid
 * base that is then damaged one field at a time, and as the source of texts that need escaping.
 * Another test compares two definitions kept by both Widgetry and Instlink, byte for byte.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "instlink/GridDefinitionResources.h"
#include "platform/base/resources.h"
#include "platform/testkit/testkit.h"
#include "platform/xml/xml.h"
#include "widgetry/core/FileEnh.h"
#include "widgetry/core/GridDefinitions.h"
#include "widgetry/core/UiList.h"

using namespace zx::widgetry;

namespace {

struct Known {
    const char* module;
    uint32_t id;
    int columns, rows;
};
// Expected column and row counts of each stored definition. Changing the size of a grid means
// changing its entry here too.
const Known kKnown[] = {
    {kWidgetryModule, 223, 2, 1}, {kWidgetryModule, 224, 7, 2}, {kWidgetryModule, 225, 7, 2},
    {kWidgetryModule, 226, 6, 2}, {kWidgetryModule, 227, 6, 2}, {kWidgetryModule, 228, 3, 102},
    {kWidgetryModule, 229, 2, 2}, {kVelorinModule, 133, 2, 12}, {kVelorinModule, 134, 11, 2},
    {kVelorinModule, 180, 10, 2},
};

// Other tests depend on these details: the malformed cases patch fixed byte offsets in its written
// form, and the XML test looks for its attributes, width and tips.
UiList smallList() {
    UiList l;
    l.columns = 2;
    UiCell title;
    title.attrib = 0x46;
    title.width = 50;
    title.flags = 0x3;
    title.text = "Name";
    title.values = {0};
    // Flags 0x3 store the text and the value but no IDs. The slot still needs kNoID here, because
    // the list read back is compared whole and has one ID for each value.
    title.ids = {kNoID};
    UiCell choice;
    choice.type = kCellMultiChoice;
    // Holds both kinds of quote, an ampersand and angle brackets, the characters that would break
    // an XML attribute if left unescaped.
    choice.tip = "Say \"yes\" & <mean> it's";
    choice.flags = 0x7;
    choice.text = "On";
    choice.values = {1};
    choice.ids = {8};
    choice.hasTips = true;
    choice.choices = {{"Off", 0, 0, "a & b"}, {"On", 1, 0, "it's"}};
    l.rows = {{kNoID, {title, title}}, {5, {title, choice}}};
    return l;
}

}  // namespace

// Writing a stored definition, reading it back and writing it again gives
// the same bytes, and the reader consumes every byte.
TEST(GridDefinitions, EveryStoredDefinitionReadsToItsLastByteAndWritesBackTheSame) {
    for (const Known& k : kKnown) {
        const auto bytes = GridDefinitionBytes(k.module, k.id);
        ASSERT_FALSE(bytes.empty()) << k.id;
        CMemFile f(bytes);
        UiList list;
        std::string why;
        ASSERT_TRUE(ReadList(f, list, &why)) << k.id << ": " << why;
        // ReadList succeeds without regard to what follows the definition, so only the position
        // shows that no bytes were left over.
        EXPECT_EQ(f.GetPosition(), bytes.size()) << k.id;
        EXPECT_EQ(list.columns, k.columns) << k.id;
        EXPECT_EQ(int(list.rows.size()), k.rows) << k.id;
        EXPECT_EQ(list, *GridDefinition(k.module, k.id)) << k.id;
        const auto again = WriteList(list);
        // The form of std::equal with both end iterators also fails on different lengths, so a
        // shorter or longer result can't pass as a matching prefix.
        EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) << k.id;
    }
}

// Instlink carries its own copy of definitions 228 and 229. When they drift
// apart, the arrays to put into instlink/GridDefinitionResources.cc are
// written next to this test program.
TEST(GridDefinitions, WidgetryTwinsEqualInstlinksBytes) {
    ASSERT_TRUE(InstlinkGridDefinitionsRegistered());
    const std::pair<uint32_t, uint32_t> twins[] = {{228, 3000}, {229, 3002}};
    std::string arrays;
    bool same = true;
    // The array text is collected for both pairs even while they match, since a difference may
    // only appear in the second. Each array takes Widgetry's bytes under Instlink's number, so the
    // bytes of 228 go into k3000.
    for (auto [ours, theirs] : twins) {
        const auto a = zx::findResource(kWidgetryModule, kUiListType, ours);
        const auto b = zx::findResource("Instlink", kUiListType, theirs);
        ASSERT_TRUE(a && b) << ours;
        // Accumulates with &=, so a match in the second pair can't hide a difference in the first.
        same &= std::equal(a->begin(), a->end(), b->begin(), b->end());
        arrays += "constexpr uint8_t k" + std::to_string(theirs) + "[" + std::to_string(a->size()) + "] = {";
        for (size_t i = 0; i < a->size(); ++i)
            arrays += (i ? "," : "") + std::string(i % 24 == 0 ? "\n    " : "") + std::to_string((*a)[i]);
        arrays += "};\n\n";
    }
    if (!same) {
        const std::string path = std::string(ZX_BIN_DIR) + "/GridDefinitionResources.arrays";
        FILE* f = std::fopen(path.c_str(), "w");
        // If the file can't be opened only the array text is lost; the test fails either way.
        if (f) std::fwrite(arrays.data(), 1, arrays.size(), f), std::fclose(f);
        ADD_FAILURE() << "Instlink's definitions differ from Widgetry's; the new arrays are in " << path;
    }
}

TEST(GridDefinitions, StoredContentsThatProgramsLookUp) {
    const UiList l228 = *GridDefinition(kWidgetryModule, 228);
    int titles = 0;
    // Counts rows, not cells: the break leaves the row at its first cell with attribute bit 0x4,
    // so a row with several such cells adds one.
    for (const auto& r : l228.rows)
        for (const auto& c : r.cells)
            if (c.attrib & 0x4) {
                ++titles;
                break;
            }
    EXPECT_EQ(titles, 12);
    const UiRow& detector = l228.rows[10];
    EXPECT_EQ(detector.id, 33u);
    EXPECT_EQ(detector.cells[0].text, "Detector (V)");
    EXPECT_EQ(detector.cells[2].ids, (std::vector<DWORD>{kNoID, 33}));
    EXPECT_EQ(detector.cells[2].text, "0");
    EXPECT_EQ(l228.rows[20].cells[2].text, "64 points/da") << "a choice cell shows its value's choice";
    // Every value of the scan status grid is explained by its own tip.
    const UiList l133 = *GridDefinition(kVelorinModule, 133);
    // The size is tested first because cells[1] exists only in a row of two cells. Rows without a
    // tip on the value cell are passed over.
    for (const UiRow& row : l133.rows)
        if (row.cells.size() == 2 && !row.cells[1].tip.empty()) {
            EXPECT_EQ(row.cells[1].tip, row.cells[0].tip) << row.cells[0].text;
        }
    EXPECT_EQ(l133.rows[11].cells[1].tip, "Current scan Zero Level Standard Deviation");
}

TEST(GridDefinitions, MalformedDefinitionsFailToLoad) {
    // The offsets used below hold only for this list. Its first cell has an empty tool tip, stored
    // as a bare four-byte count, which puts the value count at byte 41; giving that cell a tip
    // would move it.
    const std::vector<uint8_t> good = WriteList(smallList());
    // Returns a patched copy, so each case has one fault and the good bytes stay intact. The value
    // is stored low byte first: -3 becomes FD FF FF FF.
    auto patch32 = [&](size_t at, int32_t v) {
        auto b = good;
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
        return b;
    };
    // Offsets: version 0, columns 4, rows 8, first row ID 12, first cell type 16.
    const size_t firstValueCount = 16 + 4 + 4 + 4 + 4 + 1 + 4 + 4;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The truncated case cuts into the last choice's tip, "it's": its count says 4 characters, or
    // 8 bytes, and only 5 remain.
    const Case cases[] = {
        {"version 2", patch32(0, 2)},
        {"no columns", patch32(4, 0)},
        {"negative columns", patch32(4, -3)},
        {"negative rows", patch32(8, -1)},
        {"more rows than the data holds", patch32(8, 1 << 30)},
        {"cell type 0", patch32(16, 0)},
        {"cell type 11", patch32(16, 11)},
        {"negative value count", patch32(firstValueCount, -1)},
        {"value count beyond the data", patch32(firstValueCount, 1 << 28)},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 3)},
    };
    for (const auto& c : cases) {
        UiList list;
        // A value that no case contains, so any write to the list during a failed load shows up.
        list.columns = 99;
        EXPECT_FALSE(ReadList(c.bytes, list)) << c.name;
        EXPECT_EQ(list.columns, 99) << c.name << ": a failed load leaves the list alone";
    }
    UiList list;
    // The unpatched bytes do load, which ties the failures above to the patches and not to the
    // base data.
    EXPECT_TRUE(ReadList(good, list));
    EXPECT_EQ(list, smallList());
}

// The texts of the XML form are escaped, so a tip with quotes, ampersands or
// angle brackets still gives well-formed XML that reads back to the same text.
TEST(GridDefinitions, XmlFormEscapesItsTexts) {
    const UiList l = smallList();
    const std::string xml = WriteListXML(l);
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix.
    EXPECT_EQ(xml.rfind("<List_Definition><FileVersion>1</FileVersion><Cols>2</Cols><Rows>2</Rows><Row number='0'>", 0), 0u);
    // Attributes are written in decimal, so the 0x46 of the title cell appears as 70.
    EXPECT_NE(xml.find("<Cell  type='Text' attrib='70' widthpercent='50' tooltip='' flags='3'>"), std::string::npos);
    zx::xml::ParseError err;
    auto doc = zx::xml::Document::parse(xml, &err);
    ASSERT_TRUE(doc) << err.reason;
    auto cells = doc->getElementsByTagName("Cell");
    ASSERT_EQ(cells.size(), 4u);
    // An XPath string can't contain the quote that delimits it, and this tip has both kinds. It is
    // therefore joined from a single-quoted part and a double-quoted "'s". Rows and columns are
    // numbered from 0.
    ASSERT_TRUE(doc->selectSingleNode("//Row[@number='1']/Col[@number='1']/Cell[@tooltip=concat('Say \"yes\" & <mean> it', \"'s\")]"))
        << "the tip reads back as it was";
    // Of the four cells only the multiple-choice one has choice tips, one for each of its two
    // choices.
    auto tips = doc->getElementsByTagName("strTTT");
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips[0].text(), "a & b");
    EXPECT_EQ(doc->selectSingleNode("//Cell[@type='MultiChoice']/bChoiceTooltips").text(), "true");
}

TEST(GridDefinitions, XmlPathBesideTheListFile) {
    // The cut is at the first ".lst", so "grid.lst.lst" loses both endings at once, and a name
    // without one is kept whole before ".xml" is added.
    EXPECT_EQ(XmlPathForList("/data/grid.lst"), "/data/grid.xml");
    EXPECT_EQ(XmlPathForList("grid.lst.lst"), "grid.xml");
    EXPECT_EQ(XmlPathForList("grid"), "grid.xml");
}

TEST(GridDefinitions, NumbersInTheXmlFormIgnoreTheUserLocale) {
    // Must be in force before the XML is written: number formatting that followed this locale
    // would give "2000,000000" and the search below would fail.
    zx::test::CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "no comma locale";
    const std::string xml = WriteListXML(*GridDefinition(kWidgetryModule, 224));
    EXPECT_NE(xml.find("<Max>2000.000000</Max>"), std::string::npos);
}
