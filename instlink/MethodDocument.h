// The instrument-method XML document: its built-in default, its writer and
// the readers of the server and the method plug-in.
//
// Shape (no attributes, no namespaces, text only in leaves):
//   INSTRUMENT_METHOD
//     HEADER/ANALYSIS_TIME
//     CONFIGURATION/RAW_DISPLAY_FILE, USE_DEFAULT_TUNE_FILE, TUNE_FILE,
//                   SELECTED_TUNE_FILE, STOP_AFTER_INSTR, GCINLETCONFIG,
//                   [GC_PROBE_RAMP/STATE/VALUE, TIME, RATE]
//     SETTINGS/SYSTEM_SETTINGS/SYSTEM_SETTING/ROW_ID
//     DATA/SYSTEM_VALUES/<control-block element name>
//          FULL_SCANS/SINGLE_SCAN/FULL_SCAN
//          SIM_SCANS/GROUP(GROUP_NAME, GROUP_ID, GROUP_MEMBERS, SIM_SCAN...),
//                    SINGLE_SCAN/SIM_SCAN
//          SOLVENT_DELAYS/SOLVENT_DELAY, CONTACT_1S/CONTACT_1,
//          CONTACT_2S/CONTACT_2 (each START_TIME, END_TIME)
// A scan element holds NAME, then parameter leaves named by the XML element
// names of the control-block and scan-event catalogues, the mass and time
// limits inside MASS_RANGE and TIME_RANGE.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/xml/xml.h"

// ------------------------------------------------------------ the document

// The method editor's default document: no scan events, an empty analysis
// time, source mode "APCI" at 100.0.
const std::string& GetDefaultMethodDocument();

struct CProbeRampStage {
    double value = 0;  // probe temperature or current
    double time = 0;   // hold time, minutes
    double rate = 0;   // per minute
    bool operator==(const CProbeRampStage&) const = default;
};

// The probe ramp never has more stages than this.
constexpr unsigned kMaxProbeRampStages = 5;

struct CMethodScanLeaf {
    std::string element;  // catalogue XML element name
    std::string text;     // as the grid shows it (see FormatScanValue)
    bool operator==(const CMethodScanLeaf&) const = default;
};

struct CMethodScan {
    std::string name;
    // In the grid's column order. SE_LO_MASS / SE_HI_MASS and SE_LO_TIME /
    // SE_HI_TIME stand next to each other, low first; they are written
    // inside MASS_RANGE and TIME_RANGE.
    std::vector<CMethodScanLeaf> leaves;
    bool operator==(const CMethodScan&) const = default;
};

struct CMethodGroup {
    std::string name;
    std::vector<CMethodScan> members;
    bool operator==(const CMethodGroup&) const = default;
};

struct CMethodTimePeriod {
    double start = 0;
    double end = 0;
    bool operator==(const CMethodTimePeriod&) const = default;
};

// Everything the method editor writes into a document.
struct CMethodDocumentContent {
    double analysisTime = 0;  // minutes
    std::string rawDisplayFile;
    bool useDefaultTuneFile = false;
    std::string tuneFile;  // empty while the default tune file is used
    std::string selectedTuneFile;
    bool stopAfterInstr = false;
    std::string gcInletConfig;  // "GC", "DCI", "DIP" or empty
    std::optional<std::vector<CProbeRampStage>> probeRamp;
    std::vector<int> systemSettingRows;  // control-block member ids
    std::vector<std::pair<std::string, std::string>> systemValues;  // element name, text
    std::vector<CMethodScan> fullScans;
    std::vector<CMethodGroup> simGroups;
    std::vector<CMethodScan> simSingles;
    std::vector<CMethodTimePeriod> solventDelays;
    std::vector<CMethodTimePeriod> contacts1;
    std::vector<CMethodTimePeriod> contacts2;
    bool operator==(const CMethodDocumentContent&) const = default;
};

// The document as the editor writes it: concatenated text, no declaration,
// no white space between elements but the blank after <FULL_SCANS>. Every
// text is escaped.
std::string BuildMethodDocument(const CMethodDocumentContent& content);
// One scan element ("FULL_SCAN" or "SIM_SCAN").
std::string BuildScanElement(std::string_view type, const CMethodScan& scan);
// The GC_PROBE_RAMP element: at most five states, numbers with "%f", the
// fifth state's rate "0".
std::string BuildProbeRamp(const std::vector<CProbeRampStage>& stages);

// Reads a document as the method editor does: system settings and values
// by position, options from the first element of each name (used when not
// empty), the groups with their own name and their SIM_SCAN members, the
// single scans, the solvent delays and contact periods. Range limits come
// back as leaves next to each other.
CMethodDocumentContent ReadMethodDocumentContent(const zx::xml::Document& document);

// A scan value as the grids write it: "%7.2f" (blank-padded to seven).
std::string FormatScanValue(double value);
// The scan name from the grid's name cell: the text after the first ':'
// when there is one, trimmed.
std::string ScanNameFromCell(std::string_view cell);

// -------------------------------------------------- reading for a run

// What a document asks of the method in force, read completely before any
// of it is applied, so that a document is applied whole or not at all.
struct CMethodScanPlan {
    bool sim = false;
    std::optional<std::string> name;
    // Every leaf below the scan element but NAME, in document order, range
    // limits included: (element name, text).
    std::vector<std::pair<std::string, std::string>> leaves;
    unsigned group = 0;         // SEGroup
    unsigned groupFlag = 0;     // 0 none, 1 first, 2 middle, 3 last
    unsigned groupMembers = 0;  // SEGroupMembers, on a group's first scan only
    bool operator==(const CMethodScanPlan&) const = default;
};

struct CMethodDocumentPlan {
    std::string tuneFile;  // the first TUNE_FILE, empty when there is none
    std::optional<double> analysisTime;      // only from exactly one ANALYSIS_TIME
    std::optional<std::string> gcInletConfig;  // only from exactly one GCINLETCONFIG
    std::optional<bool> stopAfterInstr;        // only from exactly one STOP_AFTER_INSTR
    // The children of the first SYSTEM_VALUES; none when it is missing.
    std::optional<std::vector<std::pair<std::string, std::string>>> systemValues;
    // The stages of the first GC_PROBE_RAMP (at most five); none when missing.
    std::optional<std::vector<CProbeRampStage>> probeRamp;
    // Full scans, then the SIM scans group by group, then the single SIM
    // scans (document order within each), each with child nodes.
    std::vector<CMethodScanPlan> scans;
    bool operator==(const CMethodDocumentPlan&) const = default;
};

// The most scan events a method can hold, and the most scan events one
// group can combine (the count is kept in 8 bits).
constexpr unsigned kMaxMethodScanEvents = 511;
constexpr unsigned kMaxGroupMembers = 255;

// Reads a document for a run. False with the parser's reason (or why the
// document cannot be used) in error; plan is then left as it was.
bool ReadMethodDocument(std::string_view xml, CMethodDocumentPlan& plan, std::string& error);
bool ReadMethodDocument(const zx::xml::Document& document, CMethodDocumentPlan& plan, std::string& error);

// The tune file a run must load: the document's tune file when it is set
// and differs (with case) from the default tune file; empty otherwise.
std::string TuneFileToLoad(const CMethodDocumentPlan& plan, const std::string& defaultTuneFile);

// The server's check of a method's tune file for the host's validation:
// empty when it passes, else the message for the host.
// canRead tells whether a tune parameter file can be read.
std::string ValidateMethodTuneFile(std::string_view xml, const std::string& defaultTuneFile,
                                   const std::function<bool(const std::string& path)>& canRead);

inline constexpr const char* kMethodLoadFailure = "Loading XML from Method File.";
inline constexpr const char* kMethodTuneFileFailure = "Failure attempting to access the tune file.";

// -------------------------------------------------- the method plug-in

// The plug-in's scans are the FULL_SCAN and then the SIM_SCAN elements,
// numbered from 0. A parameter of scan n is the n-th element of that name
// in the document, except DMCENTREMASS and DMCENTRESPAN (carried by SIM
// scans only), where SIM scan n takes the (n - F)-th (F full scans).
zx::xml::Node FindScanParameter(const zx::xml::Document& document, unsigned scan, std::string_view element);
unsigned CountPluginScans(const zx::xml::Document& document);

// Peak formats as the plug-in reads and writes them: "Centroid" 0,
// "Profile" (and "Mini-Profile" when reading) 1, "SIM" 2 (read only),
// "MCA" 3. Any other text or value is refused.
std::optional<int> PluginPeakFormatFromText(std::string_view text);
std::optional<std::string> PluginPeakFormatText(int value);
// "Yes" true, "No" false, anything else refused.
std::optional<bool> PluginYesNo(std::string_view text);
