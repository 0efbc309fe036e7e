/*
 * Lays out a method document as printed pages, using one layout routine both to count pages and to
 * draw them. Counting runs without a device context and stores the layout state at the start of
 * each page; printing restores the state stored for the requested page and draws until that page
 * is full. The state holds the section, the lines used, the pages finished and the position among
 * the scan events. Both passes must therefore advance the line count identically, whatever is
 * drawn. A page can be printed only after a count.
 */
#include "methodpad/ui/MethodPrint.h"

#include <utility>

#include "corekit/ScanEventReaders.h"
#include "platform/base/cnum.h"

using zx::gui::DC;
using zx::gui::Font;
using zx::gui::Rect;

namespace {

constexpr int kTitleHeight = 90, kTextHeight = 70;
constexpr int kBold = zx::gui::FW_BOLD, kNormal = zx::gui::FW_NORMAL;
constexpr int kMaxRampRows = 5;  // the probe ramp dialog writes at most five states

struct HeaderCell {
    const char* text;
    int advance;
};
struct UnitCell {
    const char* text;
    int nextColumn;  // column position x moves to after the text; -1 ends the line
};
// Headings and cells run in parallel: cell i is drawn at the left edge of heading i, so both lists
// need the same length and order.
struct TableLayout {
    std::vector<HeaderCell> headings;
    std::vector<UnitCell> units;
    std::vector<unsigned> cells;  // row positions (eScanEventRow) in column order
};

// Index: instrument id * 2 + (SIM ? 1 : 0).
const TableLayout& tableLayout(int instrumentId, bool sim) {
    // Units start under the second heading and name the column to go to next. In the first table
    // "(minutes)" stands in column 2 and moves on to 4, which skips Peak Format.
    static const TableLayout kTables[4] = {
        {{{"Name", 24}, {"Mass Range", 18}, {"Time Range", 16}, {"Peak Format", 16}, {"Scan Time", 16},
          {"Polarity", 10}, {"Cone", 10}},
         {{"(amu)", 2}, {"(minutes)", 4}, {"(seconds)", 6}, {"(volts)", -1}},
         {ROW_NAME, ROW_MASS_RANGE, ROW_TIME_RANGE, ROW_PEAKFORMAT, ROW_SCANTIME, ROW_NEGATIVE, ROW_DMLCLOCONE}},
        {{{"Name", 24}, {"Mass", 9}, {"Span", 9}, {"Time Range", 16}, {"Peak Format", 16}, {"Dwell Time", 16},
          {"Polarity", 10}, {"Cone", 10}},
         {{"(amu)", 2}, {"(amu)", 3}, {"(minutes)", 5}, {"(seconds)", 7}, {"(volts)", -1}},
         {ROW_NAME, ROW_DMCENTREMASS, ROW_DMCENTRESPAN, ROW_TIME_RANGE, ROW_PEAKFORMAT, ROW_SCANTIME, ROW_NEGATIVE,
          ROW_DMLCLOCONE}},
        {{{"Name", 24}, {"Mass Range", 18}, {"Time Range", 16}, {"Peak Format", 16}, {"Scan Time", 16},
          {"Multiplier", 12}},
         {{"(amu)", 2}, {"(minutes)", 4}, {"(seconds)", 5}, {"(volts)", -1}},
         {ROW_NAME, ROW_MASS_RANGE, ROW_TIME_RANGE, ROW_PEAKFORMAT, ROW_SCANTIME, ROW_MULTIPLIER}},
        {{{"Name", 24}, {"Mass", 9}, {"Span", 9}, {"Time Range", 16}, {"Dwell Time", 16}, {"Multiplier", 12}},
         {{"(amu)", 2}, {"(amu)", 3}, {"(minutes)", 4}, {"(seconds)", 5}, {"(volts)", -1}},
         {ROW_NAME, ROW_DMCENTREMASS, ROW_DMCENTRESPAN, ROW_TIME_RANGE, ROW_SCANTIME, ROW_MULTIPLIER}},
    };
    // There is no range check, so callers must pass instrument id 0 or 1. GC with SIM gives 1 * 2
    // + 1 = 3, the last table.
    return kTables[instrumentId * 2 + (sim ? 1 : 0)];
}

// The first n characters (code points) of a UTF-8 text.
std::string cutText(const std::string& text, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at
        // the first byte of character n + 1, so none is split: "°C" cut to 1 keeps both bytes of
        // the degree sign. A shorter text comes back whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) break;
    }
    return text.substr(0, i);
}

}  // namespace

CMethodPrint::CMethodPrint(std::function<std::string()> methodXml) : m_methodXml(std::move(methodXml)) {
    m_baseFont.face = "Verdana";
    m_baseFont.height = kTitleHeight;
    m_baseFont.weight = kNormal;
}

// Runs the whole layout without drawing and fills m_pageMap, which PrintPage depends on. A method
// that does not parse counts as 0 pages.
int CMethodPrint::GetPageCount() {
    m_measuring = true;
    m_dc = nullptr;
    m_x = m_y = 0;
    m_page = Rect{};
    m_pageMap.clear();
    m_state = PrintState{};
    // Page 1 starts from the default state; LayOut adds the later pages as it reaches them.
    m_pageMap[1] = m_state;
    m_pagesToSkip = 0;
    m_measuredXml = m_methodXml ? m_methodXml() : std::string();
    m_doc = zx::xml::Document();
    const bool parsed = m_doc.loadXML(m_measuredXml);
    if (parsed) LayOut();
    m_measuring = false;
    m_measured = true;
    // A page that has been started counts as well: 2 finished pages and 10 lines on the next give
    // 3, while 0 lines give 2.
    const int count = parsed ? m_state.pagesDone + (m_state.lines != 0 ? 1 : 0) : 0;
    m_state = m_pageMap[1];
    return count;
}

// Draws one page, in any order of page numbers, because each start state is copied from the map.
// False means no earlier count, a bad argument, a page without a recorded start or a method that
// does not parse.
bool CMethodPrint::PrintPage(DC* dc, const Rect* rect, int page) {
    if (!m_measured || !dc || !rect || page < 1) return false;
    std::string xml = m_methodXml ? m_methodXml() : std::string();
    if (xml != m_measuredXml) GetPageCount();  // the page starts belong to the method measured
    auto start = m_pageMap.find(page);
    if (start == m_pageMap.end()) return false;
    m_state = start->second;
    m_pagesToSkip = 0;

    // GetPageCount clears m_page, the position and m_dc, so these are set only after the possible
    // recount above.
    m_page = *rect;
    m_x = m_page.left;
    m_y = m_page.top;
    m_dc = dc;
    const Font previous = dc->selectFont(m_baseFont);
    bool drawn = true;
    // Only a page wider than it is high is refused; a square one prints normally. The message
    // counts as a drawn page, so the result stays true.
    if (m_page.height() < m_page.width()) {
        DrawLine("Landscape page orientation is not supported", kTitleHeight, kBold, false, 0, 2);
    } else {
        m_doc = zx::xml::Document();
        drawn = m_doc.loadXML(xml);
        if (drawn) LayOut();
    }
    // The caller's font goes back while m_dc is still set; the pointer is not kept after the call.
    dc->selectFont(previous);
    m_dc = nullptr;
    return drawn;
}

// Works through the sections until the document ends or, when drawing, the page is full. A section
// number moves on only when its part is finished, so a scan table cut by a page end resumes in the
// same section on the next page.
void CMethodPrint::LayOut() {
    m_done = false;
    for (;;) {
        m_pageFull = false;
        while (!m_done && !m_pageFull) {
            switch (m_state.section) {
            case 0:
                PrintMethodOptions();
                PrintProbeRamp();
                m_state.section = 1;
                break;
            case 1:
                PrintPerMethodParameters();
                m_state.section = 2;
                break;
            case 2:
                // The result is the number of events still to print; anything but 0 keeps this
                // section current for the next page.
                if (PrintScanEvents("FULL_SCAN") == 0) m_state.section = 3;
                break;
            case 3:
                if (PrintScanEvents("SIM_SCAN") == 0) m_state.section = 4;
                break;
            default:
                m_state.section = 0;
                m_done = true;
                break;
            }
        }
        if (m_done) return;
        if (m_measuring) {
            // BreakPage has already raised pagesDone, so with 1 page finished this stores the
            // start of page 2.
            m_pageMap[m_state.pagesDone + 1] = m_state;  // where the next page starts
        } else if (m_pagesToSkip > 0) {
            --m_pagesToSkip;
        } else {
            return;  // the requested page is drawn
        }
    }
}

void CMethodPrint::SetPrintFont(int height, int weight, bool underline) {
    // Starting from the base font each time keeps the weight or underline of one line from
    // carrying over to the next.
    Font font = m_baseFont;
    font.height = height;
    font.weight = weight;
    font.underline = underline;
    m_dc->selectFont(font);
}

void CMethodPrint::DrawLine(std::string_view text, int height, int weight, bool underline, int columnAdvance,
                            int lineAdvance) {
    if (Drawing()) {
        SetPrintFont(height, weight, underline);
        // The metrics must be read after the font is selected, because column and line steps are
        // multiples of that font's size.
        const zx::gui::TextMetric tm = m_dc->textMetrics();
        m_dc->textOut(m_x, m_y, text);
        m_x += columnAdvance * tm.aveCharWidth;
        m_y += lineAdvance * (tm.height + tm.externalLeading);
    }
    // Counted outside the drawing branch, so measuring and printing break pages at the same
    // places.
    m_state.lines += lineAdvance;
}

// The width comes from the font selected at that moment, so the call belongs directly after the
// section title is drawn. Without drawing it is 0.
int CMethodPrint::TitleIndent() { return Drawing() ? m_dc->textMetrics().aveCharWidth : 0; }

void CMethodPrint::ValueLine(std::string_view label, std::string_view value, int lineAdvance) {
    m_x = m_page.left + m_indent;
    // The label advances 43 average character widths and no lines, which puts the value beside it
    // on the same line.
    DrawLine(label, kTextHeight, kNormal, false, 43, 0);
    DrawLine(value, kTextHeight, kNormal, false, 0, lineAdvance);
}

// Ends the page but leaves the section and the event position alone, so the next page continues
// from there. Setting m_pageFull is what ends the inner loop of LayOut.
void CMethodPrint::BreakPage() {
    ++m_state.pagesDone;
    m_state.lines = 0;
    m_pageFull = true;
    m_x = m_page.left;
    m_y = m_page.top;
}

// The section uses 2 + 1 + 1 + 1 + 2 = 7 lines, whichever values are empty.
void CMethodPrint::PrintMethodOptions() {
    m_x = m_page.left;
    DrawLine("Method Options", kTitleHeight, kBold, true, 0, 2);
    m_indent = TitleIndent();
    ValueLine("Analysis Time:", GetNodeText(m_doc, "ANALYSIS_TIME"), 1);
    ValueLine("Raw Display File:", GetNodeText(m_doc, "RAW_DISPLAY_FILE"), 1);
    std::string tune = GetNodeText(m_doc, "TUNE_FILE");
    ValueLine("Tune File:", tune.empty() ? "Using current tune" : tune, 1);
    const char* stopLabel = m_instrumentId == 0 ? "Continue to end of LC:"
                            : m_instrumentId == 1 ? "Stop After GC:"
                                                  : "";
    ValueLine(stopLabel, GetNodeText(m_doc, "STOP_AFTER_INSTR"), 2);
    // Whole pages' worth of lines move into pagesDone and the rest stays as the position on the
    // current page.
    m_state.pagesDone += m_state.lines / kLinesPerPage;
    m_state.lines %= kLinesPerPage;
}

// Draws nothing and uses no lines unless the document has an inlet configuration and its first
// ramp has at least one STATE child. Lines used here are folded into pages later, by
// PrintPerMethodParameters. A full DIP or DCI ramp takes 2 + 1 + 5 + 1 = 9.
void CMethodPrint::PrintProbeRamp() {
    zx::xml::Node root = m_doc.documentElement();
    if (!root) return;
    std::vector<zx::xml::Node> inlet = root.getElementsByTagName("GCINLETCONFIG");
    std::vector<zx::xml::Node> ramp = root.getElementsByTagName("GC_PROBE_RAMP");
    if (inlet.empty() || ramp.empty()) return;
    std::vector<zx::xml::Node> states = ramp.front().childElements("STATE");
    if (states.empty()) return;
    std::vector<zx::xml::Node> values, times, rates;
    for (const zx::xml::Node& s : states) {
        for (auto* list : {&values, &times, &rates}) {
            const char* name = list == &values ? "VALUE" : list == &times ? "TIME" : "RATE";
            // The three lists run across all states, and a printed row takes the entries with the
            // same index from each.
            for (const zx::xml::Node& n : s.getElementsByTagName(name)) list->push_back(n);
        }
    }
    const std::string kind = inlet.front().text();
    const bool temperature = kind == "DIP", current = kind == "DCI";

    m_x = m_page.left;
    DrawLine("Probe Ramp Parameters", kTitleHeight, kBold, true, 0, 2);
    m_indent = TitleIndent();
    m_x = m_page.left + m_indent;
    if (temperature) DrawLine("Temperature (°C)", kTextHeight, kNormal, false, 23, 0);
    if (current) DrawLine("Current (mA)", kTextHeight, kNormal, false, 23, 0);
    DrawLine("Time (Mins)", kTextHeight, kNormal, false, 22, 0);
    if (temperature) DrawLine("Rate (°C/Min)", kTextHeight, kNormal, false, 0, 1);
    if (current) DrawLine("Rate (mA/Min)", kTextHeight, kNormal, false, 0, 1);

    auto format = [](const char* fmt, const zx::xml::Node& n) {
        // The text is turned into a number and rounded for the column: "12.34" with "%5.1f" prints
        // as " 12.3", padded to five characters.
        return zx::cformat(fmt, zx::cstrtod(n.text().c_str()));
    };
    for (size_t i = 0; i < values.size() && i < size_t(kMaxRampRows); ++i) {
        // The shortest list ends the table, so a missing time or rate is never read past the end.
        if (i >= times.size() || i >= rates.size()) break;
        std::string value, time, rate;
        if (temperature) {
            value = format("%5.1f", values[i]);
            time = format("%5.1f", times[i]);
            rate = format("%5.1f", rates[i]);
        } else if (current) {
            value = format("%6.1f", values[i]);
            time = format("%5.1f", times[i]);
            rate = format("%8.1f", rates[i]);
        }
        m_x = m_page.left + m_indent;
        DrawLine(value, kTextHeight, kNormal, false, 23, 0);
        DrawLine(time, kTextHeight, kNormal, false, 22, 0);
        DrawLine(rate, kTextHeight, kNormal, false, 0, 1);
    }
    DrawLine("", kTextHeight, kNormal, false, 0, 1);
}

// Takes 6 lines for LC (2 + 1 + 2 + 1), 7 for GC (2 + 1 + 1 + 1 + 1 + 1) and 3 for another id,
// which gets only the title and a blank line.
void CMethodPrint::PrintPerMethodParameters() {
    m_x = m_page.left;
    DrawLine("Per Method Parameters", kTitleHeight, kBold, true, 0, 2);
    m_indent = TitleIndent();
    if (m_instrumentId == 0) {
        ValueLine("Ionization Mode:", GetNodeText(m_doc, "LCSOURCEMODE"), 1);
        ValueLine("Probe Temperature (°C):", GetNodeText(m_doc, "LCSOURCETEMP"), 2);
    } else if (m_instrumentId == 1) {
        ValueLine("Ionization Mode:", GetNodeText(m_doc, "GCSOURCEMODE"), 1);
        ValueLine("Source Temperature (C):", GetNodeText(m_doc, "GCSOURCETEMP"), 1);
        ValueLine("Interface Temperature (C):", GetNodeText(m_doc, "GCINTERFACETEMP"), 1);
        m_x = m_page.left + m_indent;
        DrawLine("", kTextHeight, kNormal, false, 0, 1);
    }
    DrawLine("", kTextHeight, kNormal, false, 0, 1);
    m_state.pagesDone += m_state.lines / kLinesPerPage;
    m_state.lines %= kLinesPerPage;
}

// Prints as many events of one kind as the page holds and returns how many are left; 0 also stands
// for a kind without events. Each call draws the title and table header again, so a continued
// table has its headings on every page.
int CMethodPrint::PrintScanEvents(std::string_view kind) {
    const bool sim = kind == "SIM_SCAN";
    unsigned groupCount = 0;
    std::vector<unsigned> counts;
    const unsigned total = GetScanEventGroupCount(m_doc, kind, groupCount, counts);
    if (total == 0) return 0;

    // Events still to print: the rest of the current group, the later
    // groups, then the single events (or the rest of them).
    const unsigned group = static_cast<unsigned>(m_state.groupIndex);
    const unsigned event = static_cast<unsigned>(m_state.eventIndex);
    long remaining = 0;
    if (sim && group >= 1 && group <= groupCount) {
        // With counts {2, 3, 4}, group 1 and event 1, this is 3 - 1 = 2, plus 4 for group 2, plus
        // the 2 single events in counts[0]: 8 in all.
        remaining = long(counts[group]) - long(event);
        for (unsigned g = group + 1; g <= groupCount; ++g) remaining += counts[g];
        remaining += counts[0];
    } else {
        remaining = long(counts[0]) - long(event);
    }
    if (remaining < 0) remaining = 0;

    // Six lines hold the title (2), the headings and units (2), a group line and one event. With
    // less room nothing is drawn, and the unchanged count makes LayOut call again on the next
    // page.
    if (m_state.lines + 6 > kLinesPerPage) {
        BreakPage();
        return int(remaining);
    }

    m_x = m_page.left;
    DrawLine(sim ? "SIM  Scan Events" : "Full Scan Events", kTitleHeight, kBold, true, 0, 2);
    m_indent = TitleIndent();
    m_x = m_page.left + m_indent;
    // The first entries are the table's left and top edges; later ones are added as columns and
    // rows are laid out.
    m_columns.assign(1, m_x);
    m_rows.assign(1, m_y);
    if (m_instrumentId == 0 || m_instrumentId == 1) PrintTableHeader(sim);

    bool brokeInTable = false;
    CScanEventRow row;
    while (remaining > 0) {
        unsigned g = static_cast<unsigned>(m_state.groupIndex);
        unsigned e = static_cast<unsigned>(m_state.eventIndex);
        row.assign(ROW_COUNT, std::string());
        bool groupStart = false;
        const bool got = GetScanEventGroup(m_doc, kind, g, e, row, groupStart);
        // The reader takes g and e by reference, so its values are stored back before PrintRow
        // reads the group index and before the event index is raised.
        m_state.groupIndex = int32_t(g);
        m_state.eventIndex = int32_t(e);
        if (!got) {
            remaining = 0;
            break;
        }
        // Group lines appear only at event 0, so a group continued on a new page does not get its
        // line again.
        if (g == 0 && e == 0) {
            m_x = m_columns[0];
            DrawLine("Ungrouped", kTextHeight, kNormal, false, 0, 1);
            m_rows.push_back(m_y);
        } else if (g > 0 && e == 0 && sim) {
            m_x = m_columns[0];
            DrawLine(zx::cformat("GROUP %d: ", int(g)) + row[ROW_GROUP_NAME], kTextHeight, kNormal, false, 0, 1);
            m_rows.push_back(m_y);
        }
        if (m_instrumentId == 0 || m_instrumentId == 1) PrintRow(sim, row, groupStart);
        m_rows.push_back(m_y);
        ++m_state.eventIndex;
        --remaining;
        m_pageFull = m_state.lines >= kLinesPerPage;
        // Tested before the page break, so a last event that fills the page counts as a finished
        // table, not as one cut in the middle.
        if (remaining == 0) break;
        if (m_pageFull) {
            BreakPage();
            brokeInTable = true;
            break;
        }
    }
    if (!brokeInTable) {
        if (!m_pageFull) {
            m_x = m_page.left;
            DrawLine("", kTextHeight, kBold, false, 0, 1);
        } else {
            BreakPage();
        }
        // The next kind of scan starts at the first event of group 1. This happens before LayOut
        // stores the next page's start, so the stored state already has the new position.
        m_state.eventIndex = 0;
        m_state.groupIndex = 1;
    }

    // The rules come last because their extent is known only now. They use the stored positions,
    // so a BreakPage that has already reset m_x and m_y does not move them.
    if (Drawing() && !m_columns.empty() && !m_rows.empty()) {
        const zx::gui::Pen previous = m_dc->selectPen(zx::gui::Pen{zx::gui::PenStyle::Solid, 2, zx::gui::rgb(0, 0, 0)});
        const int half = m_dc->textMetrics().aveCharWidth / 2;
        for (int c : m_columns) {
            // Half a character to the left keeps the vertical rules off the text, which starts
            // exactly at the column position.
            m_dc->moveTo(c - half, m_rows.front());
            m_dc->lineTo(c - half, m_rows.back());
        }
        for (int r : m_rows) {
            m_dc->moveTo(m_columns.front() - half, r);
            m_dc->lineTo(m_columns.back() - half, r);
        }
        m_dc->selectPen(previous);
    }
    return int(remaining);
}

void CMethodPrint::PrintTableHeader(bool sim) {
    const TableLayout& t = tableLayout(m_instrumentId, sim);
    for (size_t i = 0; i < t.headings.size(); ++i) {
        const bool last = i + 1 == t.headings.size();
        DrawLine(t.headings[i].text, kTextHeight, kBold, false, t.headings[i].advance, last ? 1 : 0);
        // Position i + 1 is the right edge of heading i, so n headings give n + 1 positions.
        // Advances of 24 and 18 put the third at 42 character widths from the left. Entries are
        // added without drawing too, so indexing stays valid while measuring.
        m_columns.push_back(m_x);
    }
    m_x = m_columns[1];
    for (const UnitCell& u : t.units) {
        DrawLine(u.text, kTextHeight, kBold, false, 0, u.nextColumn < 0 ? 1 : 0);
        if (u.nextColumn >= 0) m_x = m_columns[size_t(u.nextColumn)];
    }
    m_rows.push_back(m_y);
}

// Adds one line per event, plus one for the group name when a GC SIM group starts. The column
// positions must already have been set by PrintTableHeader.
void CMethodPrint::PrintRow(bool sim, const std::vector<std::string>& row, bool groupStart) {
    const TableLayout& t = tableLayout(m_instrumentId, sim);
    const bool gc = m_instrumentId == 1;
    const bool grouped = sim && m_state.groupIndex > 0;
    if (gc && sim && groupStart) {
        m_x = m_columns[0];
        DrawLine(cutText(row[ROW_GROUP_NAME], 19), kTextHeight, kNormal, false, 0, 1);
        m_rows.push_back(m_y);
    }
    for (size_t i = 0; i < t.cells.size(); ++i) {
        const bool last = i + 1 == t.cells.size();
        std::string text = row[t.cells[i]];
        // Each cell starts from its stored column, so a long text does not push the following
        // cells aside.
        m_x = m_columns[i];
        if (gc && i == 0) {
            // GC names are cut to 18 characters, and those inside a group are then indented below
            // the group's name.
            text = cutText(text, 18);
            if (grouped) m_x += m_indent;
        }
        DrawLine(text, kTextHeight, kNormal, false, 0, last ? 1 : 0);
    }
}
