// The method print-out: lays the editor's method XML out as text lines and
// ruled scan-event tables on a drawing context, 73 lines to a page.
//
// The editor window owns one and forwards the host's page count and page
// print calls to it. The layout is driven by the line budget, not by the
// page's physical height.
//
// GetPageCount measures the whole method once and remembers where every page
// starts (section, group and event, lines). PrintPage(n) starts laying out at
// page n's remembered start, so pages come out the same whatever order the
// host asks for them in; when the method changed since it was measured, it is
// measured again first. Before the first GetPageCount nothing is drawn.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/dc.h"
#include "platform/xml/xml.h"

class CMethodPrint {
public:
    // Where a page's layout starts.
    struct PrintState {
        int32_t pagesDone = 0;   // page breaks so far
        int32_t lines = 0;       // lines on the current page
        int32_t section = 0;     // 0 options and probe ramp, 1 per-method, 2 full scan, 3 SIM, 4 end
        int32_t eventIndex = 0;  // within the current group
        int32_t groupIndex = 1;
        bool operator==(const PrintState&) const = default;
    };
    static constexpr int kLinesPerPage = 73;

    // methodXml answers the module's current method XML.
    explicit CMethodPrint(std::function<std::string()> methodXml);

    // -1 before the first new method: no instrument-specific lines.
    void SetInstrumentId(int id) { m_instrumentId = id; }
    int InstrumentId() const { return m_instrumentId; }

    // The number of pages; 0 when the method XML does not parse.
    int GetPageCount();
    // Draws page n (from 1) into dc within rect. Nothing is drawn before the
    // first GetPageCount, for an unparsable method or a page past the end.
    bool PrintPage(zx::gui::DC* dc, const zx::gui::Rect* rect, int page);

private:
    void DrawLine(std::string_view text, int height, int weight, bool underline, int columnAdvance,
                  int lineAdvance);
    void SetPrintFont(int height, int weight, bool underline);
    bool Drawing() const { return !m_measuring && m_pagesToSkip == 0 && m_dc; }
    int TitleIndent();
    void ValueLine(std::string_view label, std::string_view value, int lineAdvance);
    void BreakPage();
    void LayOut();

    void PrintMethodOptions();
    void PrintProbeRamp();
    void PrintPerMethodParameters();
    int PrintScanEvents(std::string_view kind);
    void PrintTableHeader(bool sim);
    void PrintRow(bool sim, const std::vector<std::string>& row, bool groupStart);

    std::function<std::string()> m_methodXml;
    int m_instrumentId = -1;

    PrintState m_state;
    std::map<int, PrintState> m_pageMap;  // start of every measured page
    std::string m_measuredXml;            // the method the page map belongs to
    bool m_measured = false;
    bool m_measuring = true;
    int m_pagesToSkip = 0;
    bool m_pageFull = false;
    bool m_done = false;

    int m_x = 0, m_y = 0;
    int m_indent = 0;  // the last title's average character width (0 when not drawing)
    zx::gui::Rect m_page;
    zx::gui::DC* m_dc = nullptr;
    zx::gui::Font m_baseFont;
    zx::xml::Document m_doc;
    std::vector<int> m_columns;
    std::vector<int> m_rows;
};
