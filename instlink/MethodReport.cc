// The printed report of an instrument method (stream "Text").
#include "instlink/MSME_Method.h"

#include <utility>

#include "corekit/ScanEventReaders.h"
#include "platform/base/text.h"

using zx::xml::Document;

namespace {

// The first n UTF-16 characters of a text.
std::string cut(const std::string& text, size_t n) {
    // Counting in UTF-16 units matches DisplayLine, whose column positions are counted the same
    // way. A text of n units or fewer comes back unchanged.
    std::u16string u = zx::toUtf16(text);
    if (u.size() <= n) return text;
    u.resize(n);
    return zx::toUtf8(u);
}

// What header() needs to start one table. The index into columns is the column key that titles,
// units and the row layouts use as well, so they have to agree: in the full scan tables key 2 puts
// the heading, its unit and the row texts at position 17.
struct SectionHeader {
    std::vector<unsigned> columns;
    const char* title;
    const char* underline;
    std::map<unsigned, std::string> titles;
    std::map<unsigned, std::string> units;
};

// Column key -> row text index of one report line per scan event.
using RowLayout = std::vector<std::pair<unsigned, unsigned>>;

}  // namespace

// ------------------------------------------------------------- the report

void CMSME_MethodFile::DisplayLine(std::u16string& out, const Columns& columns, const LineTexts& texts) {
    std::u16string line;
    // The map yields the texts by rising key, so the line grows from left to right as long as the
    // column positions rise with the keys.
    for (const auto& [key, text] : texts) {
        // A key without a column falls back to position 0, which also drops whatever the line held
        // so far.
        size_t pos = key < columns.size() ? columns[key] : 0;
        // A short line is padded up to the column and a long one is cut back to it, so an overlong
        // text cannot push the next one aside. With columns at 1 and 17 a name keeps at most 16
        // characters; the last text of a line has no such limit.
        if (line.size() < pos) line.append(pos - line.size(), u' ');
        else line.resize(pos);
        line += zx::toUtf16(text);
    }
    out += line;
    // The line end is added here, so a text of just "\r\n" gives two empty lines, and an underline
    // ending in "\r\n" is followed by one.
    out += u"\r\n";
}

namespace {

void header(std::u16string& out, std::vector<unsigned>& columns, const SectionHeader& h,
            void (*line)(std::u16string&, const std::vector<unsigned>&, const std::map<unsigned, std::string>&)) {
    // The positions replace the caller's, and the event rows printed afterwards depend on them, so
    // a table's header function has to run before its events function.
    columns = h.columns;
    line(out, columns, {{0, "\r\n"}});
    line(out, columns, {{0, h.title}});
    line(out, columns, {{0, h.underline}});
    line(out, columns, h.titles);
    line(out, columns, h.units);
}

// Walks the scan events of one type and hands each row to emit.
template <typename Emit>
void walkRows(const Document& doc, const char* type, Emit emit) {
    // Only the event number is advanced here. A move to another group, or to the ungrouped scans
    // that the SIM table knows as group 0, has to come from GetScanEventGroup through its
    // arguments.
    unsigned group = 1, event = 0;
    for (;;) {
        // A new row for each call keeps the texts of one event from showing up in the next.
        CScanEventRow row(ROW_COUNT);
        bool start = false;
        if (!GetScanEventGroup(doc, type, group, event, row, start)) break;
        emit(row, group, event, start);
        ++event;
    }
}

std::map<unsigned, std::string> placed(const CScanEventRow& row, const RowLayout& layout) {
    std::map<unsigned, std::string> texts;
    // An index past the end of the row gives an empty text instead of no key, so the line is still
    // padded out to that column.
    for (auto [key, index] : layout) texts[key] = index < row.size() ? row[index] : std::string();
    return texts;
}

// Keys 1 to 7 follow the columns of PathmereZorvex_FS_TableHeader; a column changed in one place
// needs the same change in the other.
const RowLayout kFsLayoutLc{{1, ROW_NAME}, {2, ROW_MASS_RANGE}, {3, ROW_TIME_RANGE}, {4, ROW_PEAKFORMAT},
                            {5, ROW_SCANTIME}, {6, ROW_NEGATIVE}, {7, ROW_DMLCLOCONE}};
// Mass and span take two keys where a full scan has one mass range, so the time range moves from
// key 3 to key 4; there is no peak format.
const RowLayout kSimLayoutLc{{1, ROW_NAME}, {2, ROW_DMCENTREMASS}, {3, ROW_DMCENTRESPAN}, {4, ROW_TIME_RANGE},
                             {5, ROW_SCANTIME}, {6, ROW_NEGATIVE}, {7, ROW_DMLCLOCONE}};
// The multiplier at key 6 stands in place of the polarity and cone columns, so these rows end one
// key earlier.
const RowLayout kFsLayoutGc{{1, ROW_NAME}, {2, ROW_MASS_RANGE}, {3, ROW_TIME_RANGE}, {4, ROW_PEAKFORMAT},
                            {5, ROW_SCANTIME}, {6, ROW_MULTIPLIER}};
const RowLayout kSimLayoutGc{{1, ROW_NAME}, {2, ROW_DMCENTREMASS}, {3, ROW_DMCENTRESPAN}, {4, ROW_TIME_RANGE},
                             {5, ROW_SCANTIME}, {6, ROW_MULTIPLIER}};

}  // namespace

// The positions leave 16 characters for the name and 12 for each later column but the last. Units
// go by key too, so a column without one, such as key 4, stays blank.
void CMSME_MethodFile::PathmereZorvex_FS_TableHeader(std::u16string& out, Columns& columns) {
    header(out, columns,
           {{0, 1, 17, 29, 41, 53, 65, 77},
            "Full Scan Events",
            "----------------\r\n",
            {{1, "Name"}, {2, "Mass Range"}, {3, "Time Range"}, {4, "Peak Format"}, {5, "Scan Time"},
             {6, "Polarity"}, {7, "Cone"}},
            {{2, "(amu)"}, {3, "(minutes)"}, {5, "(seconds)"}, {7, "(volts)"}}},
           &DisplayLine);
}

// The mass column is 8 wide (17 to 25) and the span 12 (25 to 37). The dwell time under key 5 is
// filled from ROW_SCANTIME, the entry that the full scan table shows as scan time.
void CMSME_MethodFile::PathmereZorvex_SIM_TableHeader(std::u16string& out, Columns& columns) {
    header(out, columns,
           {{0, 1, 17, 25, 37, 49, 61, 73},
            "SIM Scan Events",
            "---------------\r\n",
            {{1, "Name"}, {2, "Mass"}, {3, "Span"}, {4, "Time Range"}, {5, "Dwell Time"}, {6, "Polarity"},
             {7, "Cone"}},
            {{2, "(amu)"}, {3, "(amu)"}, {4, "(minutes)"}, {5, "(seconds)"}, {7, "(volts)"}}},
           &DisplayLine);
}

void CMSME_MethodFile::Ondrelion_FS_TableHeader(std::u16string& out, Columns& columns) {
    header(out, columns,
           {{0, 1, 17, 29, 41, 53, 65},
            "Full Scan Events",
            "----------------\r\n",
            {{1, "Name"}, {2, "Mass Range"}, {3, "Time Range"}, {4, "Peak Format"}, {5, "Scan Time"},
             {6, "Multiplier"}},
            {{2, "(amu)"}, {3, "(minutes)"}, {5, "(seconds)"}, {6, "(volts)"}}},
           &DisplayLine);
}

void CMSME_MethodFile::Ondrelion_SIM_TableHeader(std::u16string& out, Columns& columns) {
    header(out, columns,
           {{0, 1, 17, 25, 37, 49, 61},
            "SIM Scan Events",
            "---------------\r\n",
            {{1, "Name"}, {2, "Mass"}, {3, "Span"}, {4, "Time Range"}, {5, "Dwell Time"}, {6, "Multiplier"}},
            {{2, "(amu)"}, {3, "(amu)"}, {4, "(minutes)"}, {5, "(seconds)"}, {6, "(volts)"}}},
           &DisplayLine);
}

void CMSME_MethodFile::PathmereZorvex_FS_Events(std::u16string& out, const Columns& columns, const Document& doc) {
    walkRows(doc, "FULL_SCAN", [&](const CScanEventRow& row, unsigned, unsigned, bool) {
        DisplayLine(out, columns, placed(row, kFsLayoutLc));
    });
}

// Prints one flat list in the order of walkRows, without the group headings that
// Ondrelion_SIM_Events adds.
void CMSME_MethodFile::PathmereZorvex_SIM_Events(std::u16string& out, const Columns& columns, const Document& doc) {
    walkRows(doc, "SIM_SCAN", [&](const CScanEventRow& row, unsigned, unsigned, bool) {
        DisplayLine(out, columns, placed(row, kSimLayoutLc));
    });
}

void CMSME_MethodFile::Ondrelion_FS_Events(std::u16string& out, const Columns& columns, const Document& doc) {
    walkRows(doc, "FULL_SCAN", [&](const CScanEventRow& row, unsigned, unsigned, bool) {
        DisplayLine(out, columns, placed(row, kFsLayoutGc));
    });
}

void CMSME_MethodFile::Ondrelion_SIM_Events(std::u16string& out, const Columns& columns, const Document& doc) {
    walkRows(doc, "SIM_SCAN", [&](const CScanEventRow& row, unsigned group, unsigned event, bool start) {
        auto texts = placed(row, kSimLayoutGc);
        std::string name = cut(row[ROW_NAME], 18);
        if (start) DisplayLine(out, columns, {{1, cut(row[ROW_GROUP_NAME], 19)}});
        // Group 0 stands for the scans outside any group; its heading is printed once, ahead of
        // event 0.
        if (group == 0 && event == 0) DisplayLine(out, columns, {{1, "Ungrouped"}});
        // Members are set in by one blank under their group's name. The next column starts at 17,
        // so DisplayLine leaves the blank and at most 15 characters of the name.
        texts[1] = group != 0 ? " " + name : name;
        DisplayLine(out, columns, texts);
    });
}

std::u16string CMSME_MethodFile::BuildReport(const std::string& xml, int instrumentId) {
    std::u16string out;
    Document doc;
    // Text that does not parse gives an empty report, not an error.
    if (!doc.loadXML(xml)) return out;
    auto value = [&](const char* name) { return GetNodeText(doc, name); };

    // Labels start at 1 and values at 29, so a label has room for 28 characters. The line helper
    // refers to this same variable, which the table headers overwrite, so the option and parameter
    // lines must be printed before any table.
    Columns columns{0, 1, 29};
    auto line = [&](LineTexts texts) { DisplayLine(out, columns, texts); };
    line({{0, "Zorvexion Method"}});
    line({{0, "\r\n"}});
    line({{0, "Method Options"}});
    line({{0, "--------------\r\n"}});
    line({{1, "Analysis Time:"}, {2, value("ANALYSIS_TIME")}});
    std::string raw = value("RAW_DISPLAY_FILE");
    line({{1, "Raw Display File:"}, {2, raw.empty() ? "None Specified." : raw}});
    std::string tune = value("TUNE_FILE");
    line({{1, "Tune File:"}, {2, tune.empty() ? "Using current tune." : tune}});
    line({{1, "Continue to end of LC:"}, {2, value("STOP_AFTER_INSTR")}});
    line({{0, "\r\n"}});
    line({{0, "Per Method Parameters"}});
    line({{0, "---------------------\r\n"}});

    // The per-method parameters and the scan tables of each instrument.
    struct Layout {
        std::vector<std::pair<const char*, const char*>> parameters;  // label, element
        void (*fsHeader)(std::u16string&, Columns&);
        void (*fsEvents)(std::u16string&, const Columns&, const Document&);
        void (*simHeader)(std::u16string&, Columns&);
        void (*simEvents)(std::u16string&, const Columns&, const Document&);
    };
    // Indexed by instrumentId, so the order of the entries matters, and a further entry also needs
    // the range check below widened.
    static const Layout layouts[] = {
        {{{"Ionization Mode:", "LCSOURCEMODE"}, {"Probe Temperature (\u00B0C):", "LCSOURCETEMP"}},
         &PathmereZorvex_FS_TableHeader, &PathmereZorvex_FS_Events, &PathmereZorvex_SIM_TableHeader,
         &PathmereZorvex_SIM_Events},
        {{{"Ionization Mode:", "GCSOURCEMODE"},
          {"Source Temperature (\u00B0C):", "GCSOURCETEMP"},
          {"Interface Temperature (\u00B0C):", "GCINTERFACETEMP"}},
         &Ondrelion_FS_TableHeader, &Ondrelion_FS_Events, &Ondrelion_SIM_TableHeader, &Ondrelion_SIM_Events},
    };
    // Any other id still gets the method options printed so far, but no parameters and no tables.
    if (instrumentId != 0 && instrumentId != 1) return out;
    const Layout& layout = layouts[instrumentId];
    for (const auto& [label, element] : layout.parameters) line({{1, label}, {2, value(element)}});
    // Without this check a method with no full scans would show a table heading with nothing under
    // it.
    if (!doc.getElementsByTagName("FULL_SCAN").empty()) {
        layout.fsHeader(out, columns);
        layout.fsEvents(out, columns, doc);
    }
    if (!doc.getElementsByTagName("SIM_SCAN").empty()) {
        layout.simHeader(out, columns);
        layout.simEvents(out, columns, doc);
    }
    return out;
}
