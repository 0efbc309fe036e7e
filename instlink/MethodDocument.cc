/*
 * Builds method XML from content structures, reads it back into them, and reduces it to the plan
 * that a run applies. BuildMethodDocument and ReadMethodDocumentContent are counterparts for the
 * whole content and rest on the small helpers for elements, numbers, scans and periods.
 * ReadMethodDocument takes a stricter route: it fixes the scan-event order, group numbers and
 * limits, and fails with a reason. The remaining functions settle tune files, scan parameters and
 * the words for formats and switches. Nothing is kept between calls except the constant default
 * document.
 */
#include "instlink/MethodDocument.h"

#include <charconv>

#include "platform/base/cnum.h"

using zx::xml::Document;
using zx::xml::Node;
using zx::xml::NodeType;

namespace {

// Inserts the content as it stands, so callers must pass markup or text that is already escaped;
// leaf does the escaping. The 5 in the reserve counts the brackets and the slash of both tags.
std::string element(std::string_view name, std::string_view escapedContent) {
    std::string out;
    out.reserve(name.size() * 2 + escapedContent.size() + 5);
    out += '<';
    out += name;
    out += '>';
    out += escapedContent;
    out += "</";
    out += name;
    out += '>';
    return out;
}

std::string leaf(std::string_view name, std::string_view text) { return element(name, zx::xml::escape(text)); }

// The page script's shortest decimal form of a number (12.5, 0).
std::string shortestNumber(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::string periods(std::string_view listName, std::string_view itemName, const std::vector<CMethodTimePeriod>& list) {
    std::string items;
    for (const auto& p : list)
        items += element(itemName, leaf("START_TIME", zx::cformat("%.2f", p.start)) +
                                        leaf("END_TIME", zx::cformat("%.2f", p.end)));
    return element(listName, items);
}

// A decimal number that fills the text (blanks around it allowed).
std::optional<double> decimal(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    double v = zx::cstrtod(begin, &end);
    // No characters consumed means no number: empty text gives nullopt, not 0, which lets each
    // caller choose between leaving a value unset and taking 0.
    if (end == begin) return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // Anything left after the trailing blanks rejects the whole text: "12.5 " gives 12.5, but
    // "12.5 min" gives nullopt.
    if (*end != '\0') return std::nullopt;
    return v;
}

bool isTextLike(const Node& n) { return n.type() == NodeType::Text || n.type() == NodeType::CData; }

// An element whose only child is a text node.
bool isLeaf(const Node& n) {
    // An empty element has no child and so is no leaf; text with a second node beside it fails the
    // sibling test.
    Node c = n.firstChild();
    return c && !c.nextSibling() && isTextLike(c);
}

// Flattens the scan: wrappers such as MASS_RANGE are entered by recursion and only their leaves
// are kept, in document order. Empty elements are dropped, so they set nothing when the plan is
// applied. The last NAME found wins, at whatever depth.
void collectLeaves(const Node& parent, CMethodScanPlan& scan) {
    for (Node c = parent.firstChild(); c; c = c.nextSibling()) {
        if (!c.isElement()) continue;
        if (isLeaf(c)) {
            if (c.name() == "NAME") scan.name = c.text();
            else scan.leaves.emplace_back(c.name(), c.text());
        } else if (c.hasChildNodes()) {
            collectLeaves(c, scan);
        }
    }
}

std::vector<Node> withChildren(std::vector<Node> nodes) {
    std::erase_if(nodes, [](const Node& n) { return !n.hasChildNodes(); });
    return nodes;
}

}  // namespace

// ------------------------------------------------------------ the document

const std::string& GetDefaultMethodDocument() {
    // Built once, at the first call, and kept until the program ends, so the returned reference
    // stays valid. Read for a run, its empty ANALYSIS_TIME sets no time, its empty TUNE_FILE loads
    // nothing and its empty scan lists give zero scan events.
    static const std::string text =
        "<!-- Pathmere Zorvex instrument method: the method editor's default document -->"
        "<INSTRUMENT_METHOD>"
        "<HEADER><FILE_NAME></FILE_NAME><ANALYSIS_TIME></ANALYSIS_TIME><TIME_CREATED></TIME_CREATED>"
        "<CREATED_LOGON>System</CREATED_LOGON><CREATED_ID>System</CREATED_ID><SIGNATURE></SIGNATURE>"
        "<FILE_VERSION>1.0</FILE_VERSION><TIMES_EDITED></TIMES_EDITED></HEADER>"
        "<CONFIGURATION><RAW_DISPLAY_FILE></RAW_DISPLAY_FILE><TUNE_FILE></TUNE_FILE>"
        "<STOP_AFTER_INSTR></STOP_AFTER_INSTR></CONFIGURATION>"
        "<SETTINGS><SYSTEM_SETTINGS><SYSTEM_SETTING><ROW_ID>6</ROW_ID></SYSTEM_SETTING>"
        "<SYSTEM_SETTING><ROW_ID>20</ROW_ID></SYSTEM_SETTING></SYSTEM_SETTINGS><SCAN_SETTINGS></SCAN_SETTINGS>"
        "</SETTINGS>"
        "<DATA><SYSTEM_VALUES><LCSOURCEMODE>APCI</LCSOURCEMODE><LCSOURCETEMP>100.0</LCSOURCETEMP></SYSTEM_VALUES>"
        "<SIM_SCANS></SIM_SCANS><FULL_SCANS></FULL_SCANS><SOLVENT_DELAYS></SOLVENT_DELAYS>"
        "<CONTACT_1S></CONTACT_1S><CONTACT_2S></CONTACT_2S></DATA>"
        "</INSTRUMENT_METHOD>";
    return text;
}

std::string FormatScanValue(double value) { return zx::cformat("%7.2f", value); }

std::string ScanNameFromCell(std::string_view cell) {
    // Only the part up to the first colon is cut: "2: A:B " gives "A:B", and a cell without a
    // colon is just trimmed.
    if (auto colon = cell.find(':'); colon != std::string_view::npos) cell.remove_prefix(colon + 1);
    constexpr std::string_view blanks = " \t\r\n";
    auto first = cell.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = cell.find_last_not_of(blanks);
    return std::string(cell.substr(first, last - first + 1));
}

// Expects each low leaf before its high one: SE_LO_MASS opens MASS_RANGE and SE_HI_MASS closes it,
// and likewise for the times. A lone or reversed bound would give XML that does not parse. Leaves
// between the two end up inside the range.
std::string BuildScanElement(std::string_view type, const CMethodScan& scan) {
    std::string body = leaf("NAME", scan.name);
    for (const auto& l : scan.leaves) {
        if (l.element == "SE_LO_MASS") body += "<MASS_RANGE>";
        if (l.element == "SE_LO_TIME") body += "<TIME_RANGE>";
        body += leaf(l.element, l.text);
        if (l.element == "SE_HI_MASS") body += "</MASS_RANGE>";
        if (l.element == "SE_HI_TIME") body += "</TIME_RANGE>";
    }
    return element(type, body);
}

std::string BuildProbeRamp(const std::vector<CProbeRampStage>& stages) {
    std::string out = "<GC_PROBE_RAMP>";
    for (size_t i = 0; i < stages.size() && i < kMaxProbeRampStages; ++i) {
        const auto& s = stages[i];
        // The last possible stage, not the last one present, gets rate 0 whatever it holds; a ramp
        // of three stages keeps all its rates.
        std::string rate = i == kMaxProbeRampStages - 1 ? std::string("0") : zx::cformat("%f", s.rate);
        out += "<STATE><VALUE>" + zx::cformat("%f", s.value) + "</VALUE><TIME>" + zx::cformat("%f", s.time) +
               "</TIME><RATE>" + rate + "</RATE></STATE>";
    }
    return out + "</GC_PROBE_RAMP>";
}

std::string BuildMethodDocument(const CMethodDocumentContent& c) {
    std::string out = "<INSTRUMENT_METHOD>";
    out += element("HEADER", leaf("ANALYSIS_TIME", shortestNumber(c.analysisTime)));

    std::string config = leaf("RAW_DISPLAY_FILE", c.rawDisplayFile) +
                         leaf("USE_DEFAULT_TUNE_FILE", c.useDefaultTuneFile ? "Yes" : "No") +
                         leaf("TUNE_FILE", c.tuneFile) + leaf("SELECTED_TUNE_FILE", c.selectedTuneFile) +
                         leaf("STOP_AFTER_INSTR", c.stopAfterInstr ? "Yes" : "No") +
                         leaf("GCINLETCONFIG", c.gcInletConfig);
    // An unset ramp writes no element, while a set but empty one writes an empty GC_PROBE_RAMP,
    // which reads back as a ramp without stages.
    if (c.probeRamp) config += BuildProbeRamp(*c.probeRamp);
    out += element("CONFIGURATION", config);

    std::string settings;
    for (int row : c.systemSettingRows) settings += element("SYSTEM_SETTING", leaf("ROW_ID", std::to_string(row)));
    out += element("SETTINGS", element("SYSTEM_SETTINGS", settings));

    std::string values;
    for (const auto& [name, text] : c.systemValues) values += leaf(name, text);
    std::string full = " ";
    for (const auto& s : c.fullScans) full += element("SINGLE_SCAN", BuildScanElement("FULL_SCAN", s));
    std::string sim;
    for (size_t g = 0; g < c.simGroups.size(); ++g) {
        const auto& group = c.simGroups[g];
        // Ids count from 1 and the member count comes from the list itself. The readers below use
        // neither element; they go by where the scans sit.
        std::string body = leaf("GROUP_NAME", group.name) + leaf("GROUP_ID", std::to_string(g + 1)) +
                           leaf("GROUP_MEMBERS", std::to_string(group.members.size()));
        for (const auto& m : group.members) body += BuildScanElement("SIM_SCAN", m);
        sim += element("GROUP", body);
    }
    for (const auto& s : c.simSingles) sim += element("SINGLE_SCAN", BuildScanElement("SIM_SCAN", s));
    out += element("DATA", element("SYSTEM_VALUES", values) + element("FULL_SCANS", full) +
                               element("SIM_SCANS", sim) + periods("SOLVENT_DELAYS", "SOLVENT_DELAY", c.solventDelays) +
                               periods("CONTACT_1S", "CONTACT_1", c.contacts1) +
                               periods("CONTACT_2S", "CONTACT_2", c.contacts2));
    return out + "</INSTRUMENT_METHOD>";
}

namespace {

std::vector<CProbeRampStage> readProbeRamp(const Node& ramp) {
    std::vector<CProbeRampStage> stages;
    for (const Node& state : ramp.childNodes()) {
        if (!state.isElement()) continue;
        if (stages.size() == kMaxProbeRampStages) break;
        // A stage is its VALUE, TIME and RATE; one with fewer children is
        // no stage.
        if (state.childNodes().size() < 3) continue;
        CProbeRampStage stage;
        int looked = 0;
        // Only the first three child nodes are looked at, in any order; text that is no number
        // gives 0.
        for (Node c = state.firstChild(); c && looked < 3; c = c.nextSibling(), ++looked) {
            double v = decimal(c.text()).value_or(0);
            if (c.name() == "VALUE") stage.value = v;
            else if (c.name() == "TIME") stage.time = v;
            else if (c.name() == "RATE") stage.rate = v;
        }
        stages.push_back(stage);
    }
    return stages;
}

// The same walk as collectLeaves, but into a CMethodScan. The two must flatten alike, or the
// content and the plan of one document would show different leaves.
void readScanLeaves(const Node& parent, CMethodScan& scan) {
    for (Node c = parent.firstChild(); c; c = c.nextSibling()) {
        if (!c.isElement()) continue;
        if (isLeaf(c)) {
            if (c.name() == "NAME") scan.name = c.text();
            else scan.leaves.push_back({c.name(), c.text()});
        } else if (c.hasChildNodes()) {
            readScanLeaves(c, scan);
        }
    }
}

CMethodScan readScan(const Node& element) {
    CMethodScan scan;
    readScanLeaves(element, scan);
    return scan;
}

// An item is kept even without its times: a missing element leaves the period's default, and text
// that is no number gives 0.
std::vector<CMethodTimePeriod> readPeriods(const Node& root, const char* path) {
    std::vector<CMethodTimePeriod> out;
    for (const Node& item : root.selectSingleNode(path).childNodes()) {
        if (!item.isElement()) continue;
        CMethodTimePeriod p;
        auto start = item.childElements("START_TIME");
        auto end = item.childElements("END_TIME");
        if (!start.empty()) p.start = decimal(start.front().text()).value_or(0);
        if (!end.empty()) p.end = decimal(end.front().text()).value_or(0);
        out.push_back(p);
    }
    return out;
}

}  // namespace

CMethodDocumentContent ReadMethodDocumentContent(const Document& d) {
    CMethodDocumentContent c;
    Node root = d.documentElement();
    if (!root) return c;
    // Takes the first element of that name anywhere in the document. A missing one reads as empty
    // text, which becomes 0 for the analysis time and false for the Yes/No switches.
    auto first = [&](const char* name) -> std::string {
        auto all = d.getElementsByTagName(name);
        return all.empty() ? std::string() : all.front().text();
    };
    // The row number is read from the setting's first child, whatever its name, so ROW_ID must
    // come first.
    for (const Node& row : root.selectNodes("SETTINGS/SYSTEM_SETTINGS/SYSTEM_SETTING"))
        if (Node id = row.firstChild()) c.systemSettingRows.push_back(static_cast<int>(decimal(id.text()).value_or(0)));
    for (const Node& v : root.selectSingleNode("DATA/SYSTEM_VALUES").childNodes())
        if (v.isElement()) c.systemValues.emplace_back(v.name(), v.text());
    c.rawDisplayFile = first("RAW_DISPLAY_FILE");
    c.useDefaultTuneFile = first("USE_DEFAULT_TUNE_FILE") == "Yes";
    c.tuneFile = first("TUNE_FILE");
    c.selectedTuneFile = first("SELECTED_TUNE_FILE");
    c.analysisTime = decimal(first("ANALYSIS_TIME")).value_or(0);
    c.stopAfterInstr = first("STOP_AFTER_INSTR") == "Yes";
    c.gcInletConfig = first("GCINLETCONFIG");
    if (auto ramp = d.getElementsByTagName("GC_PROBE_RAMP"); !ramp.empty()) c.probeRamp = readProbeRamp(ramp.front());
    for (const Node& group : d.getElementsByTagName("GROUP")) {
        CMethodGroup g;
        auto name = group.childElements("GROUP_NAME");
        if (!name.empty()) g.name = name.front().text();
        for (const Node& m : group.childElements("SIM_SCAN")) g.members.push_back(readScan(m));
        c.simGroups.push_back(std::move(g));
    }
    for (const Node& s : d.getElementsByTagName("SINGLE_SCAN")) {
        for (const Node& scan : s.childNodes()) {
            if (scan.name() == "FULL_SCAN") c.fullScans.push_back(readScan(scan));
            else if (scan.name() == "SIM_SCAN") c.simSingles.push_back(readScan(scan));
        }
    }
    c.solventDelays = readPeriods(root, "DATA/SOLVENT_DELAYS");
    c.contacts1 = readPeriods(root, "DATA/CONTACT_1S");
    c.contacts2 = readPeriods(root, "DATA/CONTACT_2S");
    return c;
}

// -------------------------------------------------- reading for a run

bool ReadMethodDocument(std::string_view xml, CMethodDocumentPlan& plan, std::string& error) {
    Document d;
    if (!d.loadXML(xml)) {
        error = d.parseError().reason;
        return false;
    }
    return ReadMethodDocument(d, plan, error);
}

// Fills a local plan and moves it to out only at the end, so out keeps its old value whenever
// false is returned.
bool ReadMethodDocument(const Document& d, CMethodDocumentPlan& out, std::string& error) {
    Node root = d.documentElement();
    if (!root) {
        error = "The method document is empty.";
        return false;
    }
    CMethodDocumentPlan plan;
    auto all = [&](std::string_view name) { return d.getElementsByTagName(name); };

    if (auto tune = all("TUNE_FILE"); !tune.empty()) plan.tuneFile = tune.front().text();
    // This value and the next two are set only when their element occurs exactly once; a missing
    // or repeated one leaves the target's value alone. An ANALYSIS_TIME that is no number does the
    // same.
    if (auto t = all("ANALYSIS_TIME"); t.size() == 1) plan.analysisTime = decimal(t.front().text());
    if (auto g = all("GCINLETCONFIG"); g.size() == 1) plan.gcInletConfig = g.front().text();
    if (auto s = all("STOP_AFTER_INSTR"); s.size() == 1) plan.stopAfterInstr = s.front().text() == "Yes";

    if (auto sv = all("SYSTEM_VALUES"); !sv.empty()) {
        plan.systemValues.emplace();
        for (const Node& c : sv.front().childNodes())
            if (c.isElement()) plan.systemValues->emplace_back(c.name(), c.text());
    }

    if (auto ramp = all("GC_PROBE_RAMP"); !ramp.empty()) plan.probeRamp = readProbeRamp(ramp.front());

    // Scan events: full scans, then the SIM scans of each group (the group
    // a scan sits in decides its flags), then the remaining SIM scans.
    std::vector<Node> full = withChildren(all("FULL_SCAN"));
    std::vector<Node> sims = withChildren(all("SIM_SCAN"));
    if (full.size() + sims.size() > kMaxMethodScanEvents) {
        error = "The method has more than " + std::to_string(kMaxMethodScanEvents) + " scan events.";
        return false;
    }
    for (const Node& f : full) {
        CMethodScanPlan s;
        // Each full scan forms a group of its own, numbered by its position from 0.
        s.group = static_cast<unsigned>(plan.scans.size());
        collectLeaves(f, s);
        plan.scans.push_back(std::move(s));
    }
    // SIM groups number on from the full scans: two full scans, a group of three SIM scans and one
    // single SIM scan give groups 0, 1, 2, 2, 2, 3.
    unsigned groupNumber = static_cast<unsigned>(full.size());
    std::vector<bool> taken(sims.size(), false);
    for (const Node& g : all("GROUP")) {
        std::vector<size_t> members;
        // Only a direct child of the GROUP is its member; a SIM scan whose parent is no GROUP
        // stays untaken and is added as a single one further down.
        for (size_t i = 0; i < sims.size(); ++i)
            if (sims[i].parent() == g) members.push_back(i);
        if (members.empty()) continue;
        if (members.size() > kMaxGroupMembers) {
            error = "A group of the method has more than " + std::to_string(kMaxGroupMembers) + " scan events.";
            return false;
        }
        for (size_t k = 0; k < members.size(); ++k) {
            CMethodScanPlan s;
            s.sim = true;
            s.group = groupNumber;
            // Three members get flags 1, 2, 3 and member counts 3, 0, 0, as only the first carries
            // the size. A group of one gets flag 1 and count 1.
            s.groupFlag = k == 0 ? 1 : (k + 1 == members.size() ? 3 : 2);
            s.groupMembers = k == 0 ? static_cast<unsigned>(members.size()) : 0;
            collectLeaves(sims[members[k]], s);
            taken[members[k]] = true;
            plan.scans.push_back(std::move(s));
        }
        ++groupNumber;
    }
    for (size_t i = 0; i < sims.size(); ++i) {
        if (taken[i]) continue;
        CMethodScanPlan s;
        s.sim = true;
        s.group = groupNumber++;
        collectLeaves(sims[i], s);
        plan.scans.push_back(std::move(s));
    }
    out = std::move(plan);
    return true;
}

// An empty result means there is nothing to load. The comparison is by exact text, so the default
// file under another spelling is loaded again.
std::string TuneFileToLoad(const CMethodDocumentPlan& plan, const std::string& defaultTuneFile) {
    if (plan.tuneFile.empty() || plan.tuneFile == defaultTuneFile) return {};
    return plan.tuneFile;
}

// Returns an empty string when the document passes, otherwise the failure text. Unlike a run,
// which simply loads nothing, it fails a document that reaches the TUNE_FILE lookup without such
// an element.
std::string ValidateMethodTuneFile(std::string_view xml, const std::string& defaultTuneFile,
                                   const std::function<bool(const std::string& path)>& canRead) {
    Document d;
    if (!d.loadXML(xml)) return kMethodLoadFailure;
    auto useDefault = d.getElementsByTagName("USE_DEFAULT_TUNE_FILE");
    if (!useDefault.empty() && useDefault.front().text() == "YES") return {};
    auto tune = d.getElementsByTagName("TUNE_FILE");
    if (tune.empty()) return kMethodTuneFileFailure;
    std::string path = tune.front().text();
    if (path.empty() || path == defaultTuneFile) return {};
    // Reached only for a path that a run would load; without a canRead function the file counts as
    // unreadable.
    return canRead && canRead(path) ? std::string() : std::string(kMethodTuneFileFailure);
}

// -------------------------------------------------- the method plug-in

Node FindScanParameter(const Document& d, unsigned scan, std::string_view name) {
    // The element at position n is taken to belong to scan n, which holds only while each scan
    // carries the element exactly once.
    unsigned index = scan;
    // These two are counted over the SIM scans alone: with two full scans, scan 3 takes element 1
    // and scan 1 gets a null Node.
    if (name == "DMCENTREMASS" || name == "DMCENTRESPAN") {
        unsigned fullCount = static_cast<unsigned>(d.getElementsByTagName("FULL_SCAN").size());
        if (scan < fullCount) return Node();
        index = scan - fullCount;
    }
    auto all = d.getElementsByTagName(name);
    return index < all.size() ? all[index] : Node();
}

// Counts empty scan elements too, so the result can exceed the number of scan events in a plan.
unsigned CountPluginScans(const Document& d) {
    return static_cast<unsigned>(d.getElementsByTagName("FULL_SCAN").size() +
                                 d.getElementsByTagName("SIM_SCAN").size());
}

// Matching is exact, including case. "Mini-Profile" and "Profile" share the value 1, so converting
// back gives "Profile".
std::optional<int> PluginPeakFormatFromText(std::string_view text) {
    if (text == "Centroid") return 0;
    if (text == "Profile" || text == "Mini-Profile") return 1;
    if (text == "SIM") return 2;
    if (text == "MCA") return 3;
    return std::nullopt;
}

std::optional<std::string> PluginPeakFormatText(int value) {
    switch (value) {
    case 0: return "Centroid";
    case 1: return "Profile";
    case 3: return "MCA";
    default: return std::nullopt;  // SIM is no format a full scan can be given
    }
}

// Returning nullopt keeps an unrecognised word such as "yes" apart from a real "No"; for
// STOP_AFTER_INSTR the document readers take anything but "Yes" as false.
std::optional<bool> PluginYesNo(std::string_view text) {
    if (text == "Yes") return true;
    if (text == "No") return false;
    return std::nullopt;
}
