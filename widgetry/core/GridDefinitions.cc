/*
 * Holds the starting contents of ten grids as constant tables and turns them into lists or stored
 * bytes. The constexpr helpers fill Cell entries, rows of these make a table, and kDefinitions
 * names each table by module and ID. From there find looks a table up, listFrom and cellFrom
 * expand it, and GridDefinition returns the fresh list. GridDefinitionBytes writes the same list
 * out once per table and keeps the bytes, which RegisterGridDefinitions passes on as resources.
 * Widgetry's own tables are registered during static initialisation, which works because the
 * tables are compile-time constants.
 */
#include "widgetry/core/GridDefinitions.h"

#include <map>
#include <mutex>

#include "platform/base/cnum.h"
#include "platform/base/resources.h"
#include "platform/base/text.h"

namespace zx::widgetry {

namespace {

// ---- the shape of a table entry ---------------------------------------------------------

constexpr DWORD none = kNoID;

// One value of a cell together with the ID it is tied to. Braces with a single number, as in {1},
// leave the ID at none, while {0, 8} ties a starting value of 0 to ID 8.
struct Slot {
    double value = 0;
    DWORD id = none;
};

// One entry of a multiple-choice cell. The colour stands before the tip, so an entry that needs
// only a tip must still write a 0 for the colour, as those of kProfResRdbk do.
struct Choice {
    const char* text;
    // The number the entry stands for, not its position in the set. cellFrom compares it with the
    // cell's first value to find the text to show.
    DWORD extra;
    DWORD colour = 0;
    // May stay null; cellFrom then stores an empty string in its place.
    const char* tip = nullptr;
};

// The items are borrowed, not copied, so the array needs static storage. CHOICES defines the array
// and its set together.
struct ChoiceSet {
    const Choice* items;
    int count;
    // This flag and the next are set by hand for the whole set and are not worked out from the
    // items. If entries gain colours or tips while the flag stays false, the list carries the data
    // but hasColours or hasTips still says there is none.
    bool colours;
    bool tips;
};

struct Switch {
    const char* on;
    const char* off;
    bool graphic;
    int32_t width;
};

// A column width with its unit: fixed tells a set size from a share of the grid. Both kinds can
// stand in one row, so the number means nothing without the flag.
struct Width {
    int32_t w;
    bool fixed;
};
constexpr Width px(int32_t w) { return {w, true}; }
// Shares need not add up to 100 when fixed columns stand beside them: k224 has 35, 30 and 30,
// which makes 95. In k180, which uses shares alone, they add up to exactly 100.
constexpr Width pct(int32_t w) { return {w, false}; }

// The compact, constant form of a UiCell. Its defaults describe a Text cell with one value of 0
// and no ID, so a helper sets just the fields in which its kind of cell differs.
struct Cell {
    int32_t type = kCellText;
    DWORD attrib = 0;
    Width width{0, false};
    const char* tip = "";
    // The helpers choose this along with the fields they fill. A cell that gains an ID or limits
    // by other means needs its flags changed as well, since cellFrom copies them without looking
    // at the rest.
    DWORD flags = 0x3;
    const char* text = nullptr;  // null: made from the value (see listFrom)
    double min = 0, max = 0;
    int32_t dps = 0;
    // How many slots are in use. cellFrom reads exactly this many without a check, so the number
    // must not exceed the size of slots; the tables here use one, two or three.
    int32_t count = 1;
    // In a number cell, slot 0 repeats the lower limit and has no ID, and the value itself follows
    // in slot 1 with its ID. A scan time with limits 0.02 to 8 and a start of 1 has the slots
    // {0.02} and {1, 5}.
    Slot slots[5] = {};
    // Null here and in sw means that the cell has no such part. cellFrom goes by these two
    // pointers and not by type, so an entry must keep its type and its pointers in step.
    const ChoiceSet* choices = nullptr;
    const Switch* sw = nullptr;
};

// Set by the widest table, k134. A table with more columns needs this raised first, because a row
// with too many cells does not compile.
constexpr int kMaxColumns = 11;
// A row has room for the full number of cells whatever its table uses. Those a table does not
// write are default Cells, and listFrom leaves them out by stopping at the table's column count.
struct Row {
    // none marks a row without an ID, such as a section heading of k228. Numbering differs between
    // tables: the row of values has ID 1 in k224 to k227, but 0 in k134, k180 and k229.
    DWORD id;
    Cell cells[kMaxColumns];
};

// Module and ID together are the key, so two modules may use the same ID for different tables.
struct Definition {
    const char* module;
    uint32_t id;
    // Must equal the number of cells written in the table's rows and must not exceed kMaxColumns,
    // since listFrom indexes with it unchecked. The compiler does not compare it with the table: a
    // 6 in place of the 7 for k224 would silently drop the Cone column.
    int32_t columns;
    // A view of a constexpr array, so the rows are neither copied nor owned here.
    std::span<const Row> rows;
};

// ---- general entries ----------------------------------------------------------------------

// A Text cell: flags 0x3, one value 0 without ID.
constexpr Cell text(DWORD attrib, Width w, const char* tip, const char* txt) {
    Cell c;
    // The text is kept as a pointer, and null has a meaning of its own. An empty literal is not
    // null, so it counts as a given text and cellFrom does not try to make one.
    c.attrib = attrib, c.width = w, c.tip = tip, c.text = txt;
    return c;
}
// A Text cell whose one value carries an ID: flags 0x7.
constexpr Cell textId(DWORD attrib, Width w, const char* tip, const char* txt, DWORD id) {
    Cell c = text(attrib, w, tip, txt);
    c.flags = 0x7, c.slots[0] = {0, id};
    return c;
}
// A number cell with limits (Int, IntSlider, Real, RealRange): flags 0xF.
constexpr Cell number(int32_t type, DWORD attrib, Width w, const char* tip, const char* txt, double lo, double hi,
                      int32_t dps, Slot s0, Slot s1, Slot s2 = {}, int count = 2) {
    Cell c;
    c.type = type, c.attrib = attrib, c.width = w, c.tip = tip, c.flags = 0xF, c.text = txt;
    // count is 2 unless the caller says otherwise. A third slot is stored in any case but reaches
    // the list only when count is 3, which is what range passes.
    c.min = lo, c.max = hi, c.dps = dps, c.count = count;
    c.slots[0] = s0, c.slots[1] = s1, c.slots[2] = s2;
    return c;
}
constexpr Cell range(DWORD attrib, Width w, const char* tip, const char* txt, double lo, double hi, int32_t dps,
                     Slot s0, Slot s1, Slot s2) {
    // Slots 1 and 2 are the two ends, each with its own ID. For "1.00-1000.00" in k224 they are
    // {1, 10} and {1000, 11}, behind the lower limit in slot 0. The text has to be written out,
    // because the single number that cellFrom can format would not show both ends.
    return number(kCellRealRange, attrib, w, tip, txt, lo, hi, dps, s0, s1, s2, 3);
}
// The caller passes flags because they depend on whether the value has an ID: the scan-event
// tables pass 0x7 with one, while k229 passes 0x3 for its value without one.
constexpr Cell choice(DWORD attrib, Width w, const char* tip, DWORD flags, const char* txt, Slot s0,
                      const ChoiceSet* set) {
    Cell c;
    c.type = kCellMultiChoice, c.attrib = attrib, c.width = w, c.tip = tip, c.flags = flags, c.text = txt;
    // One slot holds both the value and its ID; unlike in a number cell, no lower limit comes
    // first. When no text is given, this value also selects the wording from the set.
    c.slots[0] = s0, c.choices = set;
    return c;
}
constexpr Cell check(DWORD attrib, Width w, const char* tip, double value) {
    Cell c;
    // The ID is none, so the starting value is all that the slot brings. Both callers, k134 and
    // k180, start it at 1.
    c.type = kCellBool, c.attrib = attrib, c.width = w, c.tip = tip, c.flags = 0x2, c.slots[0] = {value, none};
    return c;
}

// Makes an item array and a set that points to it, with the count taken from the array so that it
// follows when entries are added. The list has to be variadic, because the preprocessor does not
// treat braces as grouping and splits {"Centroid", 0} at its comma. The closing semicolon comes
// from the place of use.
#define CHOICES(name, colours, tips, ...)                              \
    constexpr Choice name##_items[] = {__VA_ARGS__};                  \
    constexpr ChoiceSet name = {name##_items, int(std::size(name##_items)), colours, tips}

// The first two entries of kPeakFormat4 under the same numbers, for tables that offer no SIM or
// MCA. Both sets are used with ID 17, so the numbers must stay equal.
CHOICES(kPeakFormat2, false, false, {"Centroid", 0}, {"Profile", 1});
CHOICES(kPeakFormat4, false, false, {"Centroid", 0}, {"Profile", 1}, {"SIM", 2}, {"MCA", 3});
CHOICES(kPolarity, false, false, {"+ve", 0}, {"-ve", 1});
// The numbers are not positions: Core is the third entry but stands for 4, so a value cannot serve
// as an index into the set. This is the one set with colours.
CHOICES(kValueSource, true, true, {"Local", 1, 0x0000C0, "Configure as a local parameter"},
        {"Global", 2, 0x008000, "Configure as a global parameter"},
        {"Core", 4, 0xC00000, "Configure as a core parameter"});

// ---- Widgetry 223: the list-editor control's parameter grid --------------------------------

constexpr Row k223[] = {
    {0, {text(0x46, pct(50), "", "Description"), text(0x46, pct(50), "", "Setpoint")}},
};

// ---- Widgetry 224 to 227: scan events of the list-editor control -----------------------------

constexpr Row k224[] = {
    {0,
     {text(0x44, px(200), "", "Name"), text(0x44, px(110), "", "Mass Range"),
      text(0x44, px(140), "", "Time Range (min)"), text(0x44, px(115), "", "Peak Format"),
      text(0x44, pct(35), "", "Scan Time (s)"), text(0x44, pct(30), "", "Polarity"),
      text(0x44, pct(30), "", "Cone (V)")}},
    {1,
     {textId(0x48, px(200), "", "", 0),
      range(0x88, px(110), "", "1.00-1000.00", 1, 2000, 2, {1}, {1, 10}, {1000, 11}),
      range(0x88, px(140), "", "0.00-1.00", 0, 9999, 2, {0}, {0, 8}, {1, 9}),
      choice(0x40, px(115), "", 0x7, "Profile", {1, 17}, &kPeakFormat2),
      number(kCellReal, 0x48, pct(35), "", "1.00", 0.02, 8, 2, {0.02}, {1, 5}),
      choice(0x48, pct(30), "", 0x7, "+ve", {0, 8}, &kPolarity),
      number(kCellReal, 0x48, pct(30), "", "75.00", 0, 200, 2, {0}, {75, 1})}},
};

// Describes a single mass with a span, IDs 2 and 3, where k224 has the two ends of a mass range,
// and has no peak format. The dwell time keeps ID 5, which k224 uses for the scan time. ID 8
// occurs twice in the row of values, as the start of the time range and as the polarity, so an ID
// alone does not pick out one cell.
constexpr Row k225[] = {
    {0,
     {text(0x44, px(200), "", "Name"), text(0x44, px(130), "", "Mass"), text(0x44, px(130), "", "Span"),
      text(0x44, px(130), "", "Time Range (min)"), text(0x44, pct(35), "", "Dwell Time (s)"),
      text(0x44, pct(30), "", "Polarity"), text(0x44, pct(25), "", "Cone (V)")}},
    {1,
     {textId(0x48, px(200), "Name", "", 0),
      number(kCellReal, 0x88, px(130), "Mass", "100.00", 1.0156, 1999.9844, 2, {1.0156}, {100, 2}),
      number(kCellReal, 0x88, px(130), "Span", "1.00", 0, 10, 2, {0}, {1, 3}),
      range(0x488, px(130), "Time Range (min)", "0.00-1.00", 0, 9999, 2, {0}, {0, 8}, {1, 9}),
      number(kCellReal, 0x48, pct(35), "Dwell Time", "1.00", 0.02, 8, 2, {0.02}, {1, 5}),
      choice(0x40, pct(30), "Polarity", 0x7, "+ve", {0, 8}, &kPolarity),
      number(kCellReal, 0x48, pct(25), "Cone Voltage", "75.00", 0, 200, 2, {0}, {75, 1})}},
};

// Has six columns, as one multiplier cell with ID 34 stands where k224 has polarity and cone. The
// peak format starts at value 0 and reads Centroid, while k224 starts at 1 and reads Profile.
// Value and text are written separately in these rows, so change them together.
constexpr Row k226[] = {
    {none,
     {text(0x44, px(200), "", "Name"), text(0x44, px(130), "", "Mass Range"),
      text(0x44, px(130), "", "Time Range (min)"), text(0x44, px(130), "", "Peak Format"),
      text(0x44, pct(35), "", "Scan Time (s)"), text(0x44, pct(25), "", "Multiplier (V)")}},
    {1,
     {textId(0x48, px(200), "", "", 0),
      range(0x88, px(130), "", "1.00-1000.00", 1, 2000, 2, {1}, {1, 10}, {1000, 11}),
      range(0x88, px(130), "", "0.00-1.00", 0, 9999, 2, {0}, {0, 8}, {1, 9}),
      choice(0x40, px(130), "", 0x7, "Centroid", {0, 17}, &kPeakFormat2),
      number(kCellReal, 0x48, pct(35), "", "1.00", 0.02, 8, 2, {0.02}, {1, 5}),
      number(kCellReal, 0x48, pct(25), "", "200.0", 0, 1000, 1, {0}, {200, 34})}},
};

// Joins the mass and span columns of k225 with the multiplier of k226. The mass has one decimal
// place, so its text is "100.0" and not "100.00". Whoever changes the places must change the
// literal too, because cellFrom formats a number only when no text is given.
constexpr Row k227[] = {
    {none,
     {text(0x44, px(200), "", "Name"), text(0x44, px(130), "", "Mass"), text(0x44, px(130), "", "Span"),
      text(0x44, px(130), "", "Time Range (min)"), text(0x44, pct(35), "", "Dwell Time (s)"),
      text(0x44, pct(35), "", "Multiplier (V)")}},
    {1,
     {textId(0x48, px(200), "", "", 0),
      number(kCellReal, 0x88, px(130), "", "100.0", 1, 2000, 1, {1}, {100, 2}),
      number(kCellReal, 0x88, px(130), "", "1.00", 0, 10, 2, {0}, {1, 3}),
      range(0x488, px(130), "", "0.00-1.00", 0, 9999, 2, {0}, {0, 8}, {1, 9}),
      number(kCellReal, 0x48, pct(35), "", "1.00", 0.02, 8, 2, {0.02}, {1, 5}),
      number(kCellReal, 0x448, pct(35), "", "200.0", 0, 1000, 1, {0}, {200, 34})}},
};

// ---- Widgetry 229 (Instlink 3002): the value-source list -------------------------------------

constexpr Row k229[] = {
    {none, {text(0x46, pct(70), "", "Description"), text(0x46, pct(30), "", "Source")}},
    {0,
     {text(0x0, pct(70), "", "CB Value goes here"),
      choice(0x40, pct(30), "Configure as a local parameter", 0x3, "Local", {1}, &kValueSource)}},
};

// ---- Widgetry 228 (Instlink 3000): the control-parameter table ----------------------------------
//
// Column 0 describes the parameter, column 1 shows its read-back, column 2
// its set point; value IDs are control-block member numbers. The helpers
// below give the table's conventions: a description cell is a Text cell of
// width 50 whose tip is its text; value cells are 25 wide.

CHOICES(kProfResRdbk, false, true, {"1 point/da", 1, 0, "Profile Resolution readback"},
        {"2 points/da", 2, 0, "Profile Resolution readback"}, {"4 points/da", 4, 0, "Profile Resolution readback"},
        {"8 points/da", 8, 0, "Profile Resolution readback"}, {"16 points/da", 16, 0, "Profile Resolution readback"},
        {"32 points/da", 32, 0, "Profile Resolution readback"}, {"64 points/da", 64, 0, "Profile Resolution readback"},
        {"Raw ADC", 128, 0, "Profile Resolution readback"}, {"Raw Mode 1", 129, 0, "Profile Resolution readback"},
        {"Raw Mode 2", 130, 0, "Profile Resolution readback"}, {"Raw Mode 3", 131, 0, "Profile Resolution readback"},
        {"Raw Mode 4", 132, 0, "Profile Resolution readback"}, {"Raw Mode 5", 133, 0, "Profile Resolution readback"},
        {"Raw Mode 6", 134, 0, "Profile Resolution readback"}, {"Raw Mode 7", 135, 0, "Profile Resolution readback"},
        {"Raw Mode 8", 136, 0, "Profile Resolution readback"});
// Starts at 8, while the readback set starts at 1. A readback can therefore show 1, 2 or 4 points,
// which cannot be picked as a set point. From 8 upwards both sets give the same numbers the same
// wording and must stay in step.
CHOICES(kProfResSet, false, false, {"8 points/da", 8}, {"16 points/da", 16}, {"32 points/da", 32},
        {"64 points/da", 64}, {"Raw ADC", 128}, {"Raw Mode 1", 129}, {"Raw Mode 2", 130}, {"Raw Mode 3", 131},
        {"Raw Mode 4", 132}, {"Raw Mode 5", 133}, {"Raw Mode 6", 134}, {"Raw Mode 7", 135}, {"Raw Mode 8", 136});
// Fills both the readback and the set point of its row in k228, so a change here alters both
// columns.
CHOICES(kAcqMode, false, false, {"Tune", 0}, {"Tune File", 1}, {"Acquisition File", 2}, {"Calibration File", 3});
// Also serves both columns of one row, so the set point lists the same states that the readback
// can report, Error and Server Failed included.
CHOICES(kAcqControl, false, false, {"Initializing", 0}, {"Ready To Download", 1}, {"Downloading", 2},
        {"Preparing For Run", 3}, {"Ready For Run", 4}, {"Waiting For Contact Closure", 5}, {"Running", 6},
        {"Post Run", 7}, {"Error", 8}, {"Busy", 9}, {"Not Connected", 10}, {"Standby", 11}, {"Off", 12},
        {"Server Failed", 13}, {"Lamp Warmup", 14}, {"Not Ready", 15}, {"Direct Control", 16});
// Goes with member 7, while kIonModeLC goes with member 6. Both rows of k228 are described as
// Ionization Mode, so the member number is what tells them apart.
CHOICES(kIonModeGC, false, false, {"EI+", 0}, {"CI+", 1}, {"CI-", 2});
CHOICES(kIonModeLC, false, false, {"ESI", 0}, {"APCI", 1});
// Values 5 and 7 share one wording, so a text cannot be turned back into its value with certainty;
// go by the number.
CHOICES(kVacStatus, false, false, {"Vented", 0}, {"Pumping", 1}, {"Venting", 2}, {"Pumped", 3}, {"Tripped", 4},
        {"Undefined State", 5}, {"Trip", 6}, {"Undefined State", 7});
CHOICES(kAutoModeRdbk, false, false, {"Standby", 0}, {"Running", 1}, {"Finished", 2}, {"Failed", 3}, {"Error", 4});
// Runs from 0 to 4 like kAutoModeRdbk, but the numbers mean other things: 1 picks Deep Tune here,
// while 1 read back means Running. One set names modes and the other states, so they cannot be
// merged.
CHOICES(kAutoModeSet, false, false, {"Standby", 0}, {"Deep Tune", 1}, {"Resolution Tune", 2}, {"Calibration", 3},
        {"Detector Voltage Setup", 4});

constexpr Switch kOnOff{"On", "Off", true, 30};
constexpr Switch kStartStop{"Started", "Stopped", true, 30};
constexpr Switch kEnableDisable{"Enabled", "Disabled", true, 30};
// The one switch that is not graphic. cellFrom copies its width all the same.
constexpr Switch kVacOK{"Vac OK", "Vac Not Ready", false, 30};

// Column 0.
constexpr Cell desc(const char* txt, const char* tip = nullptr, DWORD attrib = 0x0) {
    // A null tip makes the text serve as the tip as well. Pass a tip where the text is too short
    // to explain itself, as with "LM Res", whose tip is "Low Mass Resolution".
    return text(attrib, pct(50), tip ? tip : txt, txt);
}
constexpr Cell section(const char* txt, DWORD attrib = 0x4, const char* tip = nullptr) {
    // A heading takes the full 100, which is why blank() gives the cells beside it a width of 0.
    // Those cells are still written out, since listFrom copies three cells from each row of k228
    // and would otherwise pick up default ones.
    return text(attrib, pct(100), tip ? tip : txt, txt);
}
// Columns 1 and 2.
constexpr Cell real(DWORD attrib, DWORD member, int32_t dps, const char* tip, int32_t width = 25) {
    // With a null text the cell starts out showing a zero with dps places: "0.0" for the cone
    // voltage readback, where dps is 1, and "0" for the source temperature, where it is 0. Both
    // limits are left at 0.
    return number(kCellReal, attrib, pct(width), tip, nullptr, 0, 0, dps, {0}, {0, member});
}
constexpr Cell integer(DWORD attrib, DWORD member, const char* tip, double lo = 0, double hi = 0) {
    // The limits can be passed here, unlike in real and slider. The cone voltage row does so with
    // 0 to 200, and the other callers leave both at 0.
    return number(kCellInt, attrib, pct(25), tip, nullptr, lo, hi, 0, {0}, {0, member});
}
constexpr Cell slider(DWORD attrib, DWORD member, const char* tip) {
    return number(kCellIntSlider, attrib, pct(25), tip, nullptr, 0, 0, 0, {0}, {0, member});
}
constexpr Cell note(DWORD attrib, const char* txt, const char* tip, int32_t width = 25) {
    return text(attrib, pct(width), tip, txt);
}
constexpr Cell noteId(DWORD attrib, const char* txt, DWORD id, const char* tip, int32_t width = 25) {
    // Passing none as the ID is not the same as calling note. The slot then has no ID either way,
    // but the flags are 0x7 instead of 0x3, so exchanging the two helpers changes the list that is
    // written.
    return textId(attrib, pct(width), tip, txt, id);
}
constexpr Cell pick(DWORD attrib, DWORD member, double value, const char* tip, const ChoiceSet& set) {
    // The null text makes cellFrom take the wording from the value, so the two cannot drift apart:
    // 64 with kProfResSet gives "64 points/da". The value must be one that the set contains. The
    // address of set is kept, so it must be an object with static storage.
    return choice(attrib, pct(25), tip, 0x7, nullptr, {value, member}, &set);
}
constexpr Cell toggle(DWORD attrib, DWORD member, double value, const char* tip, const Switch& sw) {
    Cell c;
    c.type = kCellBoolWithText, c.attrib = attrib, c.width = pct(25), c.tip = tip, c.flags = 0x6;
    // Keeps the address of sw, which therefore needs static storage like the switches above; with
    // a temporary the constexpr table would not compile.
    c.slots[0] = {value, member}, c.sw = &sw;
    return c;
}
// This tip and the next are shared by the cells that read "n/a", so that the rows word it alike.
constexpr const char* kNoRdbk = "No readback available";
constexpr const char* kNoSet = "No setpoint available";
constexpr Cell noRdbk(DWORD attrib = 0x1) { return note(attrib, "n/a", kNoRdbk); }
constexpr Cell noSet(DWORD attrib = 0x1) { return note(attrib, "n/a", kNoSet); }
constexpr Cell blank() { return note(0x5, "", "", 0); }

// A row's ID is the member of its set point where there is one, and that of its readback
// otherwise: row 2 has ID 21 although it reads member 79, and row 35 has 67, which is only read.
// Headings have none. Find rows by ID and not by description, since descriptions repeat: rows 6
// and 7 are both Probe Temperature, with IDs 20 and 30. Rows reach the list in this order, and the
// numbers in the margin are kept in step by hand.
constexpr Row k228[] = {
    /*   0 */ {none, {desc("Description", nullptr, 0x46), note(0x6, "Readback", "Instrument readback values"),
                      note(0x6, "Setpoint", "Instrument setpoint values")}},
    /*   1 */ {none, {section("Tune Control", 0x4, "Tune Control Parameters"), note(0x0, "", kNoRdbk, 0),
                      noteId(0x0, "", 6, "Ionisation Mode", 0)}},
    /*   2 */ {21, {desc("Source Temperature (°C)"), real(0x1, 79, 0, "Source temperature readback : $range$ °C"),
                    real(0x9, 21, 0, "Source Temperature : $range$ °C")}},
    /*   3 */ {24, {desc("Interface Temperature (°C)"), real(0x1, 80, 0, "Interface temperature readback : $range$ °C"),
                    real(0x49, 24, 0, "Interface Temperature : $range$ °C")}},
    /*   4 */ {1, {desc("Cone (V)", "Cone Voltage"), real(0x1, 64, 1, "Cone voltage readback : $range$ Volts"),
                   integer(0x49, 1, "Cone voltage : $range$ Volts (mass $range2$)", 0, 200)}},
    /*   5 */ {13, {desc("DCI Current (mA)", "DCI Current mAmps", 0x40), real(0x41, 82, 0, "DCI current readback : $range$ mAmps"),
                    real(0x49, 13, 0, "DCI Current : $range$ mAmps")}},
    /*   6 */ {20, {desc("Probe Temperature (°C)"), real(0x1, 66, 0, "Probe temperature readback : $range$ °C"),
                    real(0x9, 20, 0, "Probe Temperature : $range$ °C")}},
    /*   7 */ {30, {desc("Probe Temperature (°C)"), real(0x1, 90, 0, "Probe temperature readback : $range$ °C"),
                    real(0x9, 30, 0, "Probe Temperature : $range$ °C")}},
    /*   8 */ {22, {desc("Needle (kV)", "Needle Voltage (kV)"), real(0x1, 68, 1, "Needle voltage readback : $range$ kVolts"),
                    real(0x9, 22, 1, "Needle voltage : $range$ kVolts")}},
    /*   9 */ {23, {desc("Corona (µA)", "Corona Current µAmps"), real(0x1, 69, 1, "Corona current readback : $range$ µAmps"),
                    real(0x9, 23, 1, "Corona current : $range$ µAmps")}},
    /*  10 */ {33, {desc("Detector (V)", "Detector Voltage"), real(0x1, 46, 0, "Detector voltage readback : $range$ Volts"),
                    real(0x9, 33, 0, "Detector voltage : $range$ Volts")}},
    /*  11 */ {34, {desc("Multiplier (V)", "Multiplier Voltage"), real(0x1, 47, 0, "Multiplier voltage readback : $range$ Volts"),
                    real(0x9, 34, 0, "Multiplier voltage : $range$ Volts")}},
    /*  12 */ {38, {desc("RF Lens Bias (V)", "RF Lens Bias"), real(0x1, 59, 1, "RF Lens Bias voltage readback : $range$ Volts"),
                    real(0x9, 38, 2, "RF Lens Bias : $range$ Volts")}},
    /*  13 */ {37, {desc("Ion Energy (V)", "Ion Energy Voltage"), noRdbk(), real(0x9, 37, 1, "Ion Energy : $range$ Volts")}},
    /*  14 */ {39, {desc("Ion Energy Ramp (V)", "Ion Energy Ramp Voltage"), noRdbk(0x41),
                    real(0x9, 39, 1, "Ion Energy  Ramp: $range$ Volts")}},
    /*  15 */ {35, {desc("LM Res", "Low Mass Resolution"), noRdbk(), real(0x9, 35, 1, "Low Mass Resolution : $range$")}},
    /*  16 */ {36, {desc("LM Res", "Low Mass Resolution"), noRdbk(), real(0x9, 36, 1, "Low Mass Resolution : $range$")}},
    /*  17 */ {40, {desc("HM Res", "High Mass Resolution"), noRdbk(), real(0x9, 40, 1, "High Mass Resolution : $range$")}},
    /*  18 */ {41, {desc("HM Res", "High Mass Resolution"), noRdbk(), real(0x9, 41, 1, "High Mass Resolution : $range$")}},
    /*  19 */ {none, {section("Acquisition Control", 0x4, "Acquisition Control Parameters"), note(0x0, "", kNoRdbk, 0),
                      noteId(0x0, "", 6, "Ionisation Mode", 0)}},
    /*  20 */ {18, {desc("Profile Resolution"), pick(0x20, 45, 1, "Profile Resolution readback", kProfResRdbk),
                    pick(0x0, 18, 64, "Profile Resolution", kProfResSet)}},
    /*  21 */ {17, {desc("Peak Format"), note(0x0, "n/a", kNoRdbk), pick(0x0, 17, 0, "Peak Format", kPeakFormat4)}},
    /*  22 */ {5, {desc("Scan Time (secs)", "Scan Time (SIM Dwell ) in seconds."), real(0x0, 44, 1, "Scan Time  readback: $range$ secs."),
                   real(0x8, 5, 1, "Scan Time : $range$ secs.")}},
    /*  23 */ {120, {desc("Retention Time (mins)", "Retention Time in minutes."), real(0x0, 120, 1, "Retention Time : $range$ mins."),
                     note(0x0, "n/a", kNoSet)}},
    /*  24 */ {97, {desc("Acquisition Mode"), pick(0x60, 112, 0, "Acquisition Mode readback", kAcqMode),
                    pick(0x0, 97, 0, "Acquisition Mode", kAcqMode)}},
    /*  25 */ {96, {desc("Acquisition Control"), pick(0x20, 113, 0, "Acquisition Control readback", kAcqControl),
                    pick(0x40, 96, 0, "Acquisition Control", kAcqControl)}},
    /*  26 */ {none, {section("Source Control", 0x44, "Source Control Parameters"), note(0x0, "n/a", kNoRdbk),
                      pick(0x0, 17, 0, "Peak Format", kPeakFormat4)}},
    /*  27 */ {7, {desc("Ionization Mode"), note(0x0, "n/a", kNoRdbk), pick(0x40, 7, 0, "Ionisation mode EI/CI-/CI+", kIonModeGC)}},
    /*  28 */ {25, {desc("Lens 1 (V)", "Lens 1 Voltage"), real(0x1, 63, 1, "Lens 1 voltage readback : $range$ Volts"),
                    real(0x9, 25, 1, "Lens 1 : $range$ Volts")}},
    /*  29 */ {27, {desc("Lens 2 (V)", "Lens 2 Voltage"), real(0x1, 65, 1, "Lens 2 voltage readback : $range$ Volts"),
                    real(0x9, 27, 1, "Lens 2 : $range$ Volts")}},
    /*  30 */ {29, {desc("Repeller (V)", "Repeller Voltage"), real(0x1, 70, 1, "Repeller voltage readback : $range$ Volts"),
                    real(0x9, 29, 1, "Repeller : $range$ Volts")}},
    /*  31 */ {31, {desc("Electron Energy (V)", "Electron Energy voltage"),
                    real(0x1, 72, 1, "Electron Energy voltage readback : $range$ Volts"),
                    real(0x9, 31, 1, "Electron Energy : $range$ Volts")}},
    /*  32 */ {32, {desc("Emission Current (µA)", "Emission Current µAmps"), noteId(0x41, "n/a", none, kNoRdbk),
                    real(0x9, 32, 1, "Emission current : $range$ µAmps")}},
    /*  33 */ {74, {desc("Source Current (µA)", "Source Current µAmps", 0x40),
                    real(0x41, 74, 1, "Source current readback : $range$ µAmps"), noteId(0x49, "n/a", none, kNoSet)}},
    /*  34 */ {83, {desc("Trap Current (µA)", "Trap Current µAmps"), real(0x1, 83, 1, "Trap current readback : $range$ µAmps"),
                    noSet(0x41)}},
    /*  35 */ {67, {desc("Trap (V)", "Trap Voltage"), real(0x1, 67, 1, "Trap voltage readback : $range$ Volts"), noSet()}},
    /*  36 */ {76, {desc("Filament Current (A)", "Filament Current Amps"),
                    real(0x1, 76, 1, "Filament Current readback : $range$ Amps"), noSet()}},
    /*  37 */ {none, {section("General Control"), blank(), blank()}},
    /*  38 */ {16, {desc("Operate"), noRdbk(), toggle(0xA, 16, 0, "Operate : $range$", kOnOff)}},
    /*  39 */ {9, {desc("Nitrogen Gas"), noRdbk(), toggle(0xA, 9, 0, "Nitrogen Gas : $range$", kOnOff)}},
    /*  40 */ {6, {desc("Ionization Mode"), note(0x0, "n/a", kNoRdbk), pick(0x0, 6, 0, "Ionization Mode", kIonModeLC)}},
    /*  41 */ {8, {desc("Polarity", "Ionization Mode Polarity"), note(0x0, "n/a", kNoRdbk),
                   pick(0x0, 8, 0, "Ionization Mode Polarity", kPolarity)}},
    /*  42 */ {10, {desc("Reference Gas"), noRdbk(), toggle(0xA, 10, 1, "Reference Gas : $range$", kOnOff)}},
    /*  43 */ {19, {desc("Detector Gain", "Detector Gain * 10000"), noRdbk(), integer(0x9, 19, "Detector gain * 10000")}},
    /*  44 */ {none, {section("Diagnostic Readbacks"), blank(), blank()}},
    /*  45 */ {50, {desc("DC Gen 1 (V)", "DC Gen 1 Voltage"), real(0x1, 50, 1, "DC Gen 1 : $range$ Volts"), noSet()}},
    /*  46 */ {51, {desc("DC Gen 2 (V)", "DC Gen 2 Voltage"), real(0x1, 51, 1, "DC Gen 2 : $range$ Volts"), noSet()}},
    /*  47 */ {54, {desc("Rectified RF (%)", "Rectified RF"), real(0x1, 54, 1, "Rectified RF readback : $range$ %"), noSet()}},
    /*  48 */ {62, {desc("Exit Cone (V)", "Exit Cone Voltage"), real(0x1, 62, 1, "Exit cone voltage readback : $range$ Volts"),
                    noSet()}},
    /*  49 */ {57, {desc("Dynode (kV)", "Dynode Voltage"), real(0x1, 57, 1, "Dynode readback : $range$ kVolts"), noSet()}},
    /*  50 */ {58, {desc("Prefilter (V)", "Prefilter Voltage"), real(0x1, 58, 1, "Prefilter readback : $range$ Volts"), noSet()}},
    /*  51 */ {52, {desc("+15V", "+15 Volts"), real(0x1, 52, 1, "+15V : $range$ Volts"), noSet()}},
    /*  52 */ {53, {desc("-15V", "-15 Volts"), real(0x1, 53, 1, "-15V : $range$ Volts"), noSet()}},
    /*  53 */ {61, {desc("+24V", "+24 Volts"), real(0x1, 61, 1, "+24V : $range$ Volts"), noSet()}},
    /*  54 */ {84, {desc("+28V", "+28 Volts"), real(0x1, 84, 1, "+28V : $range$ Volts"), noSet()}},
    /*  55 */ {60, {desc("+5V", "+5 Volts"), real(0x1, 60, 1, "+5V : $range$ Volts"), noSet()}},
    /*  56 */ {87, {desc("+5V Ref", "+5 Volts Reference"), real(0x1, 87, 1, "+5V Ref : $range$ Volts"), noSet()}},
    /*  57 */ {88, {desc("0V Ref", "0 Volts Reference"), real(0x1, 88, 1, "0V Ref : $range$ Volts"), noSet()}},
    /*  58 */ {71, {desc("ESI Current (µA)", "ESI Current µAmps"), real(0x1, 71, 1, "ESI Current : $range$ µAmps"), noSet()}},
    /*  59 */ {73, {desc("Source Vcc (V)", "Source Vcc Voltage"), real(0x1, 73, 1, "Source Vcc : $range$ Volts"), noSet()}},
    /*  60 */ {75, {desc("Source +15V", "Source +15 Voltage"), real(0x1, 75, 1, "Source +15V : $range$ Volts"), noSet()}},
    /*  61 */ {77, {desc("Source -15V", "Source -15 Voltage"), real(0x1, 77, 1, "Source -15V : $range$ Volts"), noSet()}},
    /*  62 */ {85, {desc("Source -15V", "Source -15 Voltage"), real(0x1, 85, 1, "Source -15V : $range$ Volts"), noSet()}},
    /*  63 */ {81, {desc("Source +HTV", "Source +HT Voltage"), real(0x1, 81, 1, "Source +HTV : $range$ Volts"), noSet()}},
    /*  64 */ {82, {desc("Source -HTV", "Source -HT Voltage"), real(0x1, 82, 1, "Source -HTV : $range$ Volts"), noSet()}},
    /*  65 */ {116, {desc("VacOK"), toggle(0x21, 116, 0, "Vacuum OK readback : $range$", kVacOK),
                     noteId(0x9, "n/a", none, kNoSet)}},
    /*  66 */ {118, {desc("VacStatus"), pick(0x21, 118, 0, "Vacuum Status readback", kVacStatus),
                     noteId(0x9, "n/a", none, kNoSet)}},
    /*  67 */ {55, {desc("Vacuum Gauge (%)", "Vacuum Gauge readback"), real(0x1, 55, 1, "Vacuum Gauge readback : $range$ %"),
                    noSet()}},
    /*  68 */ {none, {section("Valve Control"), blank(), blank()}},
    /*  69 */ {125, {desc("Pump Ref Gas Sequence", nullptr, 0x40), noRdbk(),
                     toggle(0x4A, 125, 0, "Pump Reference Gas Time : $range$", kStartStop)}},
    /*  70 */ {126, {desc("Pump Ref Gas Time (secs)", nullptr, 0x40), noRdbk(),
                     integer(0x49, 126, "Pump Reference Gas Time : $range$ seconds")}},
    /*  71 */ {12, {desc("Pump Reference Gas"), noRdbk(), toggle(0xA, 12, 0, "Pump Reference Gas : $range$", kOnOff)}},
    /*  72 */ {28, {desc("CI Gas Flow (ml/min)", "CI Gas Flow"), real(0x1, 86, 1, "CI Gas flow readback : $range$ ml/min"),
                    real(0x9, 28, 1, "CI Gas Flow : $range$ ml/min")}},
    /*  73 */ {11, {desc("Calibrant Reservoir Pressure"), noRdbk(),
                    toggle(0xA, 11, 0, "Calibrant Reservoir Pressure : $range$", kOnOff)}},
    /*  74 */ {14, {desc("Injection Loop", "Injection Loop (On=Inject, Off=Load)"), noRdbk(),
                    toggle(0xA, 14, 0, "Inject Loop: (On=Inject, Off=Load)", kOnOff)}},
    /*  75 */ {128, {desc("Probe Ramp", nullptr, 0x40), noRdbk(0x41), toggle(0x4A, 128, 0, "Probe Ramp: $range$", kOnOff)}},
    /*  76 */ {none, {section("Core Instrument Control", 0x4, "Core Instrument Control Parameters"), blank(), blank()}},
    /*  77 */ {56, {desc("RF Drive", "RF Drive Readback"), real(0x1, 56, 1, "RF Drive readback : $range$ Volts"), noSet()}},
    /*  78 */ {102, {desc("RF Frequency"), real(0x1, 117, 1, "RF Frequency readback : $range$"),
                     real(0x9, 102, 1, "RF Frequency : $range$")}},
    /*  79 */ {106, {desc("RF Lens Ramp"), integer(0x1, 89, "RF Lens Ramp Readback: $range$"),
                     slider(0x9, 106, "RF Lens Ramp: $range$")}},
    /*  80 */ {91, {desc("RF Lens Output (%)", "RF Lens Output"), real(0x1, 91, 1, "RF Lens Output readback : $range$ (%)"),
                    noSet()}},
    /*  81 */ {92, {desc("RF Lens Gain (%)", "RF Lens Gain"), real(0x1, 92, 1, "RF Lens Gain readback : $range$ (%)"), noSet()}},
    /*  82 */ {103, {desc("Linearity Adjust"), noRdbk(), real(0x9, 103, 1, "Linearity Adjust : $range$")}},
    /*  83 */ {104, {desc("LM Res mid-point", "Low Mass Resolution mid-point"), noRdbk(),
                     slider(0x9, 104, "Low Mass Resolution mid-point : $range$")}},
    /*  84 */ {105, {desc("HM Res mid-point", "High Mass Resolution mid-point"), noRdbk(),
                     slider(0x9, 105, "High Mass Resolution mid-point : $range$")}},
    /*  85 */ {none, {section("Sequence Control"), blank(), blank()}},
    /*  86 */ {121, {desc("Inject from Ref. Inlet", "Inject from reference inlet sequence"), noRdbk(),
                     toggle(0xA, 121, 0, "Inject from reference inlet sequence : $range$", kStartStop)}},
    /*  87 */ {122, {desc("Pressurize time (secs)", "Calibrant pressurize time (secs)"), noRdbk(),
                     integer(0x9, 122, "Calibrant pressurize time : $range$ seconds")}},
    /*  88 */ {123, {desc("Inject time (mins)", "Calibrant injection time (mins)"), noRdbk(),
                     real(0x9, 123, 1, "Calibrant injection time : $range$ mins")}},
    /*  89 */ {none, {section("Data Processing Control"), blank(), blank()}},
    /*  90 */ {107, {desc("Pre-scan"), noRdbk(), toggle(0xA, 107, 0, "Pre-scan : $range$", kEnableDisable)}},
    /*  91 */ {101, {desc("Pre-filter pulse"), noRdbk(), toggle(0xA, 101, 0, "Pre-filter pulse : $range$", kEnableDisable)}},
    /*  92 */ {108, {desc("Ion Counting Threshold", nullptr, 0x40), noRdbk(), integer(0x49, 108, "Ion Counting Threshold")}},
    /*  93 */ {109, {desc("Ion Count Thresh (Profile)", "Ion Counting Threshold (Profile)", 0x40), noRdbk(),
                     integer(0x49, 109, "Ion Counting Threshold (Profile)")}},
    /*  94 */ {110, {desc("Ion Count Thresh (Centroid)", "Ion Counting Threshold (Centroid)", 0x40), noRdbk(),
                     integer(0x49, 110, "Ion Counting Threshold (Centroid)")}},
    /*  95 */ {111, {desc("Ion Count Thresh (SIM)", "Ion Counting Threshold (SIM)", 0x40), noRdbk(),
                     integer(0x49, 111, "Ion Counting Threshold (SIM)")}},
    /*  96 */ {43, {desc("Debug Param", "Debug parameter"), noRdbk(), real(0x9, 43, 0, "Debug Parameter : $range$")}},
    /*  97 */ {none, {section("Auto Mode Control"), blank(), blank()}},
    /*  98 */ {98, {desc("Auto Mode"), pick(0x20, 114, 0, "Auto Mode Status", kAutoModeRdbk),
                    pick(0x0, 98, 0, "Auto Mode", kAutoModeSet)}},
    /*  99 */ {115, {desc("Auto Mode Info.", "Auto Mode Generic Readback"), real(0x1, 115, 2, "Auto Mode Generic Readback"),
                     note(0x1, "n/a", kNoSet)}},
    /* 100 */ {none, {section("Board Test Control"), real(0x1, 115, 2, "Auto Mode Generic Readback", 0),
                      note(0x1, "n/a", kNoSet, 0)}},
    /* 101 */ {124, {desc("Enable PCB Test Mode", "Enabled PCB Test Mode"), noRdbk(0x41),
                     toggle(0x4A, 124, 1, "Enable PCB Test Mode", kEnableDisable)}},
};

// ---- Velorin 133: scan statistics ----------------------------------------------------------------

constexpr Cell statName(const char* txt, const char* tip) { return text(0x80, pct(70), tip, txt); }
// The callers all pass a text. TIC and BPI depend on it, since their "0.00e+000" is in exponent
// form and the fixed-point format in cellFrom would give "0.00".
constexpr Cell statReal(DWORD attrib, const char* tip, const char* txt, double lo, double hi, DWORD member) {
    return number(kCellReal, attrib, pct(30), tip, txt, lo, hi, 2, {0}, {0, member});
}

// The value IDs run from 15 to 25 in row order. The mass range takes two of them, 20 and 21, so DC
// Level Mean goes on with 22. They are a numbering apart from that of k228: 17 is the TIC here but
// the peak format there. The rows themselves all have the ID none, so a value can be found only by
// the ID in its cell.
constexpr Row k133[] = {
    {none, {text(0x6, pct(70), "", "Description"), text(0x6, pct(30), "", "Value")}},
    {none, {statName("Scan number", "Current scan number being acquired"),
            number(kCellInt, 0x81, pct(30), "Current scan number being acquired", "0", 0, 90, 0, {0}, {0, 15})}},
    {none, {statName("Retention time", "Current scan retention time"),
            statReal(0x81, "Current scan retention time", "0.00", 0, 60, 16)}},
    {none, {statName("TIC", "Current scan TIC"), statReal(0x91, "Current scan TIC", "0.00e+000", 0, 0, 17)}},
    {none, {statName("BPI", "Current scan base peak intensity"),
            statReal(0x91, "Current scan base peak intensity", "0.00e+000", 0, 0, 18)}},
    {none, {statName("BPM", "Current scan base peak mass"), statReal(0x81, "Current scan base peak mass", "0.00", 0, 0, 19)}},
    {none, {statName("Mass range", "Current scan mass range"),
            range(0x81, pct(30), "Current scan mass range", "0.00", 0, 0, 2, {0}, {0, 20}, {0, 21})}},
    {none, {text(0x44, pct(100), "Scan Statistics", "Scan Statistics"), textId(0x1, pct(30), "", "", none)}},
    {none, {statName("DC Level Mean", "Current scan DC Level Mean"),
            statReal(0x81, "Current scan DC Level Mean", "0.00", 0, 0, 22)}},
    {none, {statName("DC Level SDev", "Current scan DC Level Standard Deviation"),
            statReal(0x81, "Current scan DC Level Standard Deviation", "0.00", 0, 0, 23)}},
    {none, {statName("Zero Level Mean", "Current scan Zero Level Mean"),
            statReal(0x81, "Current scan Zero Level Mean", "0.00", 0, 0, 24)}},
    {none, {statName("Zero Level SDev", "Current scan Zero Level Standard Deviation"),
            statReal(0x81, "Current scan Zero Level Standard Deviation", "0.00", 0, 0, 25)}},
};

// ---- Velorin 134 and 180: scan events of the tune program ------------------------------------------

// The name gives two hundredths to the time range, whose title is cut
// otherwise in a window 800 pixels wide.
constexpr Row k134[] = {
    {none,
     {text(0x46, pct(16), "Scan Event Name", "Name"), text(0x6, pct(9), "Centre Mass (amu.)", "Mass"),
      text(0x6, pct(8), "Span (amu.)", "Span"), text(0x46, pct(10), "Time Range (mins.)", "Time Range"),
      text(0x6, pct(10), "Peak Format", "Peak Format"), text(0x6, pct(10), "Scan Time (secs.)", "Scan Time"),
      text(0x6, pct(8), "Ionization Mode Polarity", "Polarity"), text(0x6, pct(8), "Cone (volts)", "Cone"),
      text(0x6, pct(8), "Cone Readback (volts)", "Rdbk"), text(0x6, pct(8), "Zoom Factor", "Zoom"),
      text(0x6, pct(5), "On/Off", "On/Off")}},
    {0,
     {text(0x88, pct(16), "Scan Event Name", ""),
      number(kCellReal, 0x89, pct(9), "$range$ amu.", "0.00", 0, 0, 2, {0}, {0, 2}),
      number(kCellReal, 0x89, pct(8), "$range$ amu.", "0.00", 0, 0, 2, {0}, {0, 3}),
      range(0x89, pct(10), "Time Range: $range$ mins.", "0.0", 0, 0, 1, {0}, {0, 8}, {0, 9}),
      choice(0x48, pct(10), "Peak Format", 0x7, "Centroid", {0, 17}, &kPeakFormat4),
      number(kCellReal, 0x49, pct(10), "Scan Time: $range$ secs.", "0.0", 0, 0, 1, {0}, {0, 5}),
      choice(0x48, pct(8), "Ionization Mode Polarity", 0x7, "+ve", {0, 8}, &kPolarity),
      number(kCellInt, 0x49, pct(8), "Cone: $range$ Volts", "0", 0, 0, 0, {0}, {0, 1}),
      number(kCellReal, 0x41, pct(8), "Cone readback : $range$ Volts", "0.0", 0, 0, 1, {0}, {0, 64}),
      number(kCellIntSlider, 0x89, pct(8), "$range$ zoom factor", "0", 0, 0, 0, {0}, {0, 1}),
      check(0x88, pct(5), "Enable/Disable Scan Event", 1)}},
};

// Differs from k134 in that the multiplier, ID 34, and its readback, ID 47, replace polarity, cone
// and cone readback, which leaves ten columns. The two IDs are those of the multiplier row in
// k228. The widths of both rows add up to 100, so a column can grow only if another shrinks, and
// header and values must change alike.
constexpr Row k180[] = {
    {none,
     {text(0x46, pct(19), "Scan Event Name", "Name"), text(0x6, pct(10), "Centre Mass (amu.)", "Mass"),
      text(0x6, pct(9), "Span (amu.)", "Span"), text(0x46, pct(9), "Time Range(mins.)", "Time Range"),
      text(0x6, pct(11), "Peak Format", "Peak Format"), text(0x6, pct(11), "Scan Time (secs.)", "Scan Time"),
      text(0x46, pct(9), "Multiplier (volts)", "Multiplier"),
      text(0x46, pct(9), "Multiplier Readback (volts)", "Rdbk"), text(0x6, pct(8), "Zoom Factor", "Zoom"),
      text(0x6, pct(5), "On/Off", "On/Off")}},
    {0,
     {text(0x88, pct(19), "Scan Event Name", ""),
      number(kCellReal, 0x89, pct(10), "$range$ amu.", "0.00", 0, 0, 2, {0}, {0, 2}),
      number(kCellReal, 0x89, pct(9), "$range$ amu.", "0.00", 0, 0, 2, {0}, {0, 3}),
      range(0x89, pct(9), "Time Range: $range$ mins.", "0.0", 0, 0, 1, {0}, {0, 8}, {0, 9}),
      choice(0x48, pct(11), "Peak Format", 0x7, "Centroid", {0, 17}, &kPeakFormat4),
      number(kCellReal, 0x49, pct(11), "Scan Time: $range$ secs.", "0.0", 0, 0, 1, {0}, {0, 5}),
      number(kCellInt, 0x49, pct(9), "Multiplier: $range$ Volts", "0", 0, 0, 0, {0}, {0, 34}),
      number(kCellReal, 0x41, pct(9), "Multiplier readback : $range$ Volts", "0", 0, 0, 0, {0}, {0, 47}),
      number(kCellIntSlider, 0x89, pct(8), "$range$ zoom factor", "0", 0, 0, 0, {0}, {0, 1}),
      check(0x88, pct(5), "Enable/Disable Scan Event", 1)}},
};

// Ties each table to its module, ID and column count; a table not listed here can be neither found
// nor registered. Within a module, this order is also the order of GridDefinitionIds and of
// registration. A pair of module and ID should occur once, because find stops at the first match.
constexpr Definition kDefinitions[] = {
    {kWidgetryModule, 223, 2, k223}, {kWidgetryModule, 224, 7, k224}, {kWidgetryModule, 225, 7, k225},
    {kWidgetryModule, 226, 6, k226}, {kWidgetryModule, 227, 6, k227}, {kWidgetryModule, 228, 3, k228},
    {kWidgetryModule, 229, 2, k229}, {kVelorinModule, 133, 2, k133},  {kVelorinModule, 134, 11, k134},
    {kVelorinModule, 180, 10, k180},
};

// Rows 0 to 101 make 102, header included. The check stops the build when a row is dropped or
// doubled by mistake, but it does not notice two rows that have changed places. A row added on
// purpose needs the number raised.
static_assert(std::size(k228) == 102);
static_assert(std::size(k133) == 12);

// ---- from a table to a list -------------------------------------------------------------------

UiCell cellFrom(const Cell& e) {
    UiCell c;
    c.type = e.type;
    c.attrib = e.attrib;
    c.width = e.width.w;
    c.fixed = e.width.fixed;
    // Copied as it stands, so marks such as $range$ are still in the tip when the list is handed
    // out.
    c.tip = e.tip;
    c.flags = e.flags;
    c.min = e.min, c.max = e.max, c.dps = e.dps;
    // Both vectors grow together, so one index means the same slot in each. A slot without an ID
    // adds none instead of being skipped, or the IDs behind it would move to the wrong values.
    for (int i = 0; i < e.count; ++i) {
        c.values.push_back(e.slots[i].value);
        c.ids.push_back(e.slots[i].id);
    }
    if (e.choices) {
        c.hasColours = e.choices->colours;
        c.hasTips = e.choices->tips;
        for (int i = 0; i < e.choices->count; ++i) {
            const Choice& ch = e.choices->items[i];
            c.choices.push_back({ch.text, ch.extra, ch.colour, ch.tip ? ch.tip : ""});
        }
    }
    if (e.sw) {
        c.onText = e.sw->on;
        c.offText = e.sw->off;
        c.graphic = e.sw->graphic;
        c.graphicWidth = e.sw->width;
    }
    // Three sources are tried in turn: a given text, the choice that matches the value, and a
    // formatted zero. A given text wins even when there are choices, as with "Profile" in k224.
    // The test is on the pointer, so an empty text counts as given. If no source applies, c.text
    // keeps its default.
    if (e.text) {
        c.text = e.text;
    } else if (e.choices) {
        // A choice cell shows the choice its value stands for.
        for (const auto& ch : c.choices)
            if (double(ch.extra) == e.slots[0].value) {
                // For kProfResRdbk with the value 1 this is "1 point/da". If no entry has the
                // value, the loop ends without setting a text.
                c.text = ch.text;
                break;
            }
    } else if (c.flags & kDXString) {
        // A number cell shows its value 0 with its decimal places.
        c.text = zx::cformat("%.*f", int(e.dps), 0.0);
    }
    return c;
}

UiList listFrom(const Definition& d) {
    UiList l;
    l.columns = d.columns;
    for (const Row& r : d.rows) {
        UiRow row;
        row.id = r.id;
        // Stops at the table's own column count. Going on to kMaxColumns would add nine default
        // cells to each row of the two-column k223.
        for (int c = 0; c < d.columns; ++c) row.cells.push_back(cellFrom(r.cells[c]));
        l.rows.push_back(std::move(row));
    }
    return l;
}

// The pointer leads into the constant kDefinitions, so it stays valid and is the same whenever the
// same table is asked for. GridDefinitionBytes relies on this to use it as a map key. Since case
// is ignored in the module name, requests that differ only in case also share one entry.
const Definition* find(std::string_view module, uint32_t id) {
    for (const auto& d : kDefinitions)
        if (d.id == id && zx::equalsNoCase(module, d.module)) return &d;
    return nullptr;
}

// Widgetry's own definitions are its resources from the moment it is loaded.
const bool kRegistered = (RegisterGridDefinitions(kWidgetryModule), true);

}  // namespace

// A module without tables gets an empty vector and not an error, which makes
// RegisterGridDefinitions do nothing for it.
std::vector<uint32_t> GridDefinitionIds(std::string_view module) {
    std::vector<uint32_t> ids;
    for (const auto& d : kDefinitions)
        if (zx::equalsNoCase(module, d.module)) ids.push_back(d.id);
    return ids;
}

// Each call expands the table anew, so what a caller does to its list shows neither in later lists
// nor in the stored bytes. nullopt means that the pair of module and ID is unknown.
std::optional<UiList> GridDefinition(std::string_view module, uint32_t id) {
    const Definition* d = find(module, id);
    if (!d) return std::nullopt;
    return listFrom(*d);
}

// Returns a view of bytes that are made at the first request for a table and then kept. An unknown
// pair gives an empty span, and nothing is stored for it.
std::span<const uint8_t> GridDefinitionBytes(std::string_view module, uint32_t id) {
    (void)kRegistered;
    // Needs no lock, because it reads only constants; the lock further down is for the map.
    const Definition* d = find(module, id);
    if (!d) return {};
    // The lock and the map are local statics and so come into being on first use. This matters
    // because kRegistered leads here during static initialisation, when a map defined after it at
    // namespace scope would not yet be constructed.
    static std::mutex lock;
    // Entries are neither erased nor changed, and a std::map does not move them as it grows. Spans
    // handed out earlier therefore stay valid after the lock is released and other tables are
    // added.
    static std::map<const Definition*, std::vector<uint8_t>> made;
    // Held across both the search and the insertion, so two threads that ask for the same table at
    // once cannot both build it, and neither reads the map while the other changes it.
    std::lock_guard guard(lock);
    auto it = made.find(d);
    // The table is expanded and written only on a miss; later calls go straight to the stored
    // vector.
    if (it == made.end()) it = made.emplace(d, WriteList(listFrom(*d))).first;
    return it->second;
}

// Registers the kept bytes and not a temporary copy, by fetching each one through
// GridDefinitionBytes. On load this is called here for Widgetry alone; the tables of
// kVelorinModule need a call of their own with that name.
void RegisterGridDefinitions(std::string_view module) {
    // The IDs come from the same kDefinitions that GridDefinitionBytes searches, so the lookup for
    // each of them succeeds and the empty span for an unknown pair does not arise.
    for (uint32_t id : GridDefinitionIds(module))
        zx::registerResource(module, kUiListType, id, GridDefinitionBytes(module, id));
}

}  // namespace zx::widgetry
