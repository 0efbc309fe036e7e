// The calibration report: the report document and the run log of whole
// jobs against golden files, the laboratory, the limit lines of a failed
// calibration, the server's tune report text.
#include <filesystem>
#include <sstream>

#include "diagsheet/TuneReport.h"
#include "platform/base/cnum.h"

#include "RunHarness.h"

using namespace autotune;
using harness::Harness;

namespace {

std::string goldenPath(const std::string& name) {
    return std::string(ZX_SOURCE_DIR) + "/velorin/autotune/tests/golden/" + name;
}

std::string fileIn(const std::string& folder, const std::string& prefix) {
    for (const auto& e : std::filesystem::directory_iterator(zx::installDir() + folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path().string();
    return {};
}

// The text with the lines that hold the time, the user and the computer
// replaced by their keys.
std::string normalised(const std::string& text) {
    static const char* const kVarying[] = {"TuneDate=",     "ReportDate=",     "Filename=",     "UserName=",
                                           "ComputerName=", "File created at", "File closed at"};
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        for (const char* key : kVarying)
            if (line.rfind(key, 0) == 0) line = std::string(key) + "*";
        out += line + "\n";
    }
    return out;
}

void expectGolden(const std::string& actual, const std::string& name) {
    EXPECT_EQ(actual, zx::test::readFile(goldenPath(name))) << name;
}

}  // namespace

TEST(CalibrationReport, FullAutotuneReportAndRunLog) {
    Harness h;
    ASSERT_TRUE(h.RunJob(0));
    expectGolden(normalised(zx::test::readFile(fileIn("/cali/report", "Calibration_"))), "autotune.zorvexreport");
    expectGolden(normalised(zx::test::readFile(fileIn("/cali/report", "autoecal_"))), "autotune.log");
    // One line per successful calibration for the server's tune report.
    int lines = 0;
    for (size_t at = h.fake.tuneReport.find("MissedRefPeaks                : 0\n"); at != std::string::npos;
         at = h.fake.tuneReport.find("MissedRefPeaks", at + 1))
        ++lines;
    EXPECT_EQ(lines, 6);  // one per type of the sequence
}

TEST(CalibrationReport, ManualCalibrationReportAndRunLog) {
    Harness h;
    h.calibration.Write("RawFile", h.CalibrantRawFile());
    ASSERT_TRUE(h.RunJob(2));
    const std::string report = zx::test::readFile(fileIn("/cali/report", "Calibration_"));
    const std::string log = zx::test::readFile(fileIn("/cali/report", "Manualcal"));
    expectGolden(normalised(report), "manual.zorvexreport");
    expectGolden(normalised(log), "manual.log");
    // No instrument parameters in a manual calibration, and objects 0 and
    // 6 reported in type order.
    EXPECT_EQ(log.find("Needle Voltage"), std::string::npos);
    EXPECT_NE(log.find("Instrument Mass Range 0 - 2000 (amu)."), std::string::npos);
    CTuneReportFile doc;
    ASSERT_TRUE(doc.OpenReport(fileIn("/cali/report", "Calibration_"), CTuneReportFile::kOpenRead));
    EXPECT_FALSE(doc.GetParameters().Active);
    EXPECT_FALSE(doc.GetPeak(0).Active);
    EXPECT_TRUE(doc.GetHeader().Pass);
    EXPECT_TRUE(doc.GetCalibration(6).Active);
}

// A calibration beyond both limits logs both limit lines and not the
// object's message.
TEST(CalibrationReport, BothLimitLinesOfAFailedCalibration) {
    Harness h;
    h.calibration.Write("RawFile", h.CalibrantRawFile());
    h.calibration.Write("PassMaxAbsResidual", 0.0);
    h.calibration.Write("PassMaxSDev", 0.0);
    h.decision = harness::Press::Cancel;
    EXPECT_FALSE(h.RunJob(2));
    EXPECT_EQ(h.page.statuses, (std::vector<int>{30}));
    const std::string log = zx::test::readFile(fileIn("/cali/report", "Manualcal"));
    const std::string message = h.engine->Settings().m_pCalibration[6]->GetResultMessage();
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(log.find(message), std::string::npos) << log;
    EXPECT_NE(log.find(" ##### Calibration attempt failed #####"), std::string::npos);
    EXPECT_NE(log.find("exceeds allowed maximum of 0.000\r\r\nMaximum absolute SDev of "), std::string::npos) << log;
}

TEST(CalibrationReport, ALaboratoryOfAtMost32Characters) {
    struct Case {
        bool key;
        const char* value;  // null: no value
        const char* lab;
    } cases[] = {
        {true, "Valdor Labs", "Valdor Labs"},
        {true, "12345678901234567890123456789012", "12345678901234567890123456789012"},
        {true, "123456789012345678901234567890123", ""},
        {true, nullptr, ""},
        {false, nullptr, "as it was"},
    };
    for (const Case& c : cases) {
        Harness h;
        if (c.key) {
            CRegistryKey k;
            k.Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", true);
            if (c.value) k.Write("RegisteredOrganization", c.value);
        }
        h.Steps();
        h.engine->Report()->GetHeader().Lab = "as it was";
        h.engine->WriteCalibrationReport();
        CTuneReportFile doc;
        ASSERT_TRUE(doc.OpenReport(h.engine->ReportPath(), CTuneReportFile::kOpenRead));
        EXPECT_EQ(doc.GetHeader().Lab, c.lab) << (c.value ? c.value : "(none)");
    }
}

// A failed ion-abundance check is reported as failed: banner, "Pass" false.
TEST(CalibrationReport, AFailedIonAbundanceCheckIsNoPass) {
    Harness h;
    h.calibration.Write("IonCheck", 0);
    h.calibration.Write("IonRawFile", "");
    h.decision = harness::Press::Cancel;
    EXPECT_FALSE(h.RunJob(3));
    const std::string log = zx::test::readFile(fileIn("/cali/report", "file_ion"));
    EXPECT_NE(log.find(" ##### Ion abundance check failed #####"), std::string::npos) << log;
    EXPECT_EQ(log.find("successful"), std::string::npos);
    CTuneReportFile doc;
    ASSERT_TRUE(doc.OpenReport(h.engine->ReportPath(), CTuneReportFile::kOpenRead));
    EXPECT_FALSE(doc.GetHeader().Pass);
    EXPECT_NE(doc.GetDiagMessages().WarningFlags & FAIL_ION_ABUNDANCE, 0u);
}
