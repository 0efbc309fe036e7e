// The method used by the method document and report tests: two full scans,
// a group of three SIM scans and one single SIM scan.
#pragma once
#include <string>

#include "instlink/MethodDocument.h"

namespace fixture {

// Numbers become text through FormatScanValue, while format and polarity go in unchanged. The
// element names are the keys under which the document stores them.
inline CMethodScan fullScan(const std::string& name, double loMass, double hiMass, double loTime, double hiTime,
                            const char* format, double scanTime, const char* polarity, double cone) {
    return {name,
            {{"SE_LO_MASS", FormatScanValue(loMass)}, {"SE_HI_MASS", FormatScanValue(hiMass)},
             {"SE_LO_TIME", FormatScanValue(loTime)}, {"SE_HI_TIME", FormatScanValue(hiTime)},
             {"PEAKFORMAT", format}, {"SCANTIME", FormatScanValue(scanTime)}, {"NEGATIVE", polarity},
             {"DMLCLOCONE", FormatScanValue(cone)}}};
}

// A SIM scan is described by centre and span instead of two mass limits, and has no PEAKFORMAT
// entry. The dwell goes under SCANTIME, as the scan time of a full scan does.
inline CMethodScan simScan(const std::string& name, double mass, double span, double loTime, double hiTime,
                           double dwell, const char* polarity, double cone) {
    return {name,
            {{"DMCENTREMASS", FormatScanValue(mass)}, {"DMCENTRESPAN", FormatScanValue(span)},
             {"SE_LO_TIME", FormatScanValue(loTime)}, {"SE_HI_TIME", FormatScanValue(hiTime)},
             {"SCANTIME", FormatScanValue(dwell)}, {"NEGATIVE", polarity}, {"DMLCLOCONE", FormatScanValue(cone)}}};
}

// The golden report and several line checks depend on these values, so a change here needs the
// golden file changed too.
inline CMethodDocumentContent method() {
    CMethodDocumentContent c;
    c.analysisTime = 12.5;
    // The ampersand here and the angle brackets in other names are XML markup characters, so they
    // test that the document escapes them.
    c.rawDisplayFile = "C:\\Data\\run & test.raw";
    c.useDefaultTuneFile = true;
    c.selectedTuneFile = "C:\\Methods\\my <tune>.tune";
    c.stopAfterInstr = true;
    c.systemSettingRows = {6, 20};
    c.systemValues = {{"LCSOURCEMODE", "ESI"}, {"LCSOURCETEMP", "350.0"}};
    c.fullScans = {fullScan("Full 1", 50, 500, 0, 10, "Profile", 1, "+ve", 20),
                   fullScan("Full scan with a long name", 100, 1000, 10, 12.5, "Centroid", 0.5, "-ve", 35)};
    c.simGroups = {{"Group A & B",
                    {simScan("SIM 1", 150, 1, 0, 12.5, 0.2, "+ve", 20), simScan("SIM 2", 250.5, 0.5, 0, 12.5, 0.2, "+ve", 25),
                     simScan("SIM <3>", 1000, 2, 0, 12.5, 0.1, "-ve", 30)}}};
    // The window starts and ends at 5, the edge case of zero length.
    c.simSingles = {simScan("Lone SIM", 400, 1, 5, 5, 0.3, "+ve", 20)};
    c.solventDelays = {{1.5, 2}};
    c.contacts1 = {{0, 0.25}};
    return c;
}

// Writes the low byte first whatever the host's byte order: U+00B0 becomes B0 00.
inline std::string utf16le(const std::u16string& s) {
    std::string bytes;
    for (char16_t c : s) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// ZX_SOURCE_DIR must be defined by the build as a string literal; the data is read from the source
// tree.
inline std::string goldenPath(const char* name) { return std::string(ZX_SOURCE_DIR) + "/instlink/tests/data/" + name; }

}  // namespace fixture
