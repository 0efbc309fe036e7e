/*
 * Tests the report document through its file: a filled report is written, compared with a stored
 * golden text, read into a second document and compared member by member. fill and
 * expectSameReport carry this round trip for both instrument types. Other tests plant short INI
 * texts to check limits, defaults and the open flags, or run a child process whose write is made
 * to fail. A document has to be opened on a path before it is written, and the open flags appear
 * as plain numbers that combine kOpenRead, kOpenCreate and kOpenReplace.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diagsheet/IniFile.h"
#include "diagsheet/TuneReport.h"
#include "platform/base/cnum.h"
#include "platform/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using zx::test::readFile;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Found relative to this source file as the compiler saw its path, so the source tree must be in
// place when the test runs.
std::string goldenPath() {
    return (fs::path(__FILE__).parent_path() / "data" / "full_report.zorvexreport").string();
}

// x as it reads back from p decimals.
double dec(double x, int p) { return zx::cstrtod(zx::cformat("%.*f", p, x).c_str()); }

// A report with every section filled. Values have no more digits than their
// keys are written with, so that they read back exactly.
void fill(CTuneReportFile& r, eMSIO_InstrumentTypeID type) {
    // Filename and ReportDate are left empty here: OpenReport sets the first and WriteReport the
    // second. A document that is filled but neither opened nor written must be given both before a
    // comparison.
    CTuneHeader& h = r.GetHeader();
    h.Lab = "Pathmere Applications Lab";
    h.Instrument = "Zorvexion";
    h.TuneDate = "12/11/26  09:15:00";
    h.Pass = true;
    h.TypeID = type;
    h.SerialNumber = "ZX-0042";
    h.UserFieldName = "Batch";
    h.UserFieldValue = "B-17 \xC2\xB5g/ml";
    h.UserName = "operator";
    h.ComputerName = "LAB-PC-3";

    CTuneParameters& p = r.GetParameters();
    p.Active = true;
    // Just the members that the type's keys store are set. The others keep 0, which is also what
    // the document read back holds, so the comparison can cover both groups for either type.
    if (type == MSIO_TYPE_LC) {
        p.SPNeedleVoltage = 3.5;
        p.RBNeedleVoltage = 3.48;
        // Stored under "SPSourceTemp" for this type, the same key that holds the SPSourceTemp
        // member for the GC model. Setting both members would leave one of them without a key.
        p.SPProbeTemp = 350;
        p.RBProbeTemp = 349.75;
        p.SPLCCone = 25;
        p.RBLCCone = 24.9;
        p.SPRFLensBias = -1.25;
        p.RBRFLensBias = -1.2;
        p.RFFrequency = 1234.56;
        p.LinearityAdjust = 0.03;
        p.LMResMidPoint = 2048;
        p.HMResMidPoint = 2100.5;
    } else {
        p.SPSourceTemp = 230;
        p.RBSourceTemp = 229.5;
        p.SPInterfaceTemp = 280;
        p.RBInterfaceTemp = 279.25;
        p.SPEmission = 150;
        p.RBEmission = 149.5;
        p.SPRepeller = 3.1;
        p.RBRepeller = 3.05;
        p.SPElectronEnergy = 70;
        p.RBElectronEnergy = 69.8;
        p.SPLens1 = -12;
        p.RBLens1 = -11.9;
        p.SPLens2 = -35;
        p.RBLens2 = -34.75;
        p.RBFilamentCurrent = 2.35;
        p.RBSrcTrapRatio = 1.12;
    }
    p.SPIonEnergy = 1.5;
    p.SPIonEnergyRamp = 12.25;
    p.SPLoMassRes = 14.5;
    p.SPHiMassRes = 15.75;
    p.SPDetectorVolts = 1450;
    p.RBDetectorVolts = -1449.5;
    // Set for both types although the LC reader does not load it; expectSameReport therefore
    // compares it for GC reports only.
    p.SPPostDetectorVolts = 5000;

    for (DWORD i = 0; i < CTuneReportFile::kPeaks; ++i) {
        CTunePeak& k = r.GetPeak(i);
        k.Active = true;
        // Steps of 150.25 are exact in binary and in two decimals: 69, 219.25, 369.5 and 519.75.
        k.Mass = 69.0 + 150.25 * i;
        k.Intensity = 125000.5 - 1000 * i;
        k.RelInt = 100.0 - 12.5 * i;
        // Sums such as 0.65 + 0.05 are not exact in binary. Passing them through dec gives the
        // very double that the reader gets from the stored text, so the comparison can be for
        // equality.
        k.Width = dec(0.65 + 0.05 * i, 2);
        k.IsotopeMass = k.Mass + 1;
        k.IsotopeInt = 1250.75 + i;
        k.IsotopeRelInt = 1.25 + i;
        k.StartMass = k.Mass - 1.5;
        k.EndMass = k.Mass + 1.5;
        // The last peak has no profile.
        const int n = i == 3 ? 0 : 5 + static_cast<int>(i);
        // For the last peak n is 0 and the answer is null; the loop below then does not run and
        // DataMax stays 0.
        double* data = k.AllocateDataBuffer(n);
        k.DataMax = 0;
        for (int j = 0; j < n; ++j) {
            // Entries at even positions are ten times larger, so the profile rises and falls:
            // 1250, 250, 3750, 500, 6250, 750. Those are the six values of the second peak, and
            // their sum of 12750 is what the Python check expects.
            data[j] = 125.0 * (j + 1) * (j % 2 ? 1 : 10);
            k.DataMax = std::max(k.DataMax, data[j]);
        }
    }
    for (DWORD i = 0; i < CTuneReportFile::kBackgroundIons; ++i) {
        CTuneBackgroundIon& b = r.GetBackgroundIon(i);
        b.Active = true;
        b.Mass = 18.25 + 10 * i;
        b.Intensity = 4520.5 * (i + 1);
        b.RelInt = 3.5 + i;
    }
    for (DWORD i = 0; i < CTuneReportFile::kCalibrations; ++i) {
        CTuneCalibration& c = r.GetCalibration(i);
        c.Active = true;
        // Cycles through the three tune types 0, 1 and 2 over the eight records.
        c.TuneType = static_cast<int>(i % 3);
        c.MissedPeaks = i;
        // One record, the second, carries a failed fit, so that a value other than 0 is stored and
        // read back too.
        c.FailType = i == 1 ? 2 : 0;
        c.NumbCoeff = 3;
        c.Coeff0 = dec(0.0125 * (i + 1), 4);
        c.Coeff1 = 1.0003;
        c.Coeff2 = -0.0002;
        c.Coeff3 = dec(0.0001 * i, 4);
        c.Coeff4 = 0;
        c.StdDev = 0.0512;
        c.RMS = dec(0.0634 + 0.0001 * i, 4);
        c.Residual = 0.1875;
        c.MinCalRef = 69.0;
        c.MaxCalRef = 1000.5;
        // The records hold 2 to 8 peaks and the last one the full 30, which exercises the final
        // array entry: RefPeak[29] is 69 + 31.5 * 29 = 982.5.
        c.NumbPeak = i == 7 ? CTuneCalibration::kMaxPeaks : 2 + i;
        for (DWORD j = 0; j < c.NumbPeak; ++j) {
            c.RefPeak[j] = 69.0 + 31.5 * j;
            c.SearchLow[j] = c.RefPeak[j] - 0.5;
            c.SearchHigh[j] = c.RefPeak[j] + 0.5;
            // The second peak of each record is marked as missed, so the negative marker takes
            // part in the round trip.
            c.RealPeak[j] = j == 1 ? -1.0 : dec(c.RefPeak[j] + 0.05, 2);
            c.MassError[j] = dec(0.05 - 0.01 * j, 2);
            c.ResidualPeak[j] = dec(0.02 * (j % 3), 2);
        }
        c.ResidualPass = 0.3;
        c.CurrentScanSpeed = i % 2 ? 10000 : 1000;
    }
    // Bits 30, 8 and 0 give 1073741824 + 256 + 1 = 1073742081, the number expected in the Python
    // check.
    r.GetDiagMessages().SendMessageW((1u << 30) | (1u << 8) | 1u);
}

// Every member of the two documents, as the type's reader reads them back.
void expectSameReport(CTuneReportFile& a, CTuneReportFile& b) {
// Needs references named A and B in the enclosing block. It uses EXPECT, so one run reports every
// member that differs, each by its name.
#define SAME(x) EXPECT_EQ(A.x, B.x) << #x
    {
        CTuneHeader& A = a.GetHeader();
        CTuneHeader& B = b.GetHeader();
        SAME(Lab); SAME(Instrument); SAME(Filename); SAME(TuneDate); SAME(ReportDate); SAME(Pass);
        SAME(TypeID); SAME(SerialNumber); SAME(UserFieldName); SAME(UserFieldValue);
        SAME(UserName); SAME(ComputerName);
    }
    {
        CTuneParameters& A = a.GetParameters();
        CTuneParameters& B = b.GetParameters();
        SAME(Active); SAME(SPNeedleVoltage); SAME(RBNeedleVoltage); SAME(SPProbeTemp);
        SAME(RBProbeTemp); SAME(SPLCCone); SAME(RBLCCone); SAME(SPInterfaceTemp);
        SAME(RBInterfaceTemp); SAME(SPEmission); SAME(RBEmission); SAME(SPRepeller);
        SAME(RBRepeller); SAME(SPElectronEnergy); SAME(RBElectronEnergy); SAME(SPLens1);
        SAME(RBLens1); SAME(SPLens2); SAME(RBLens2); SAME(SPIonEnergy); SAME(SPIonEnergyRamp);
        SAME(SPLoMassRes); SAME(SPHiMassRes); SAME(SPDetectorVolts); SAME(RBDetectorVolts);
        SAME(RBFilamentCurrent); SAME(RBSrcTrapRatio); SAME(SPSourceTemp); SAME(RBSourceTemp);
        SAME(SPRFLensBias); SAME(RBRFLensBias); SAME(RFFrequency); SAME(LinearityAdjust);
        SAME(LMResMidPoint); SAME(HMResMidPoint);
        // Read back for the GC model only; an LC reader leaves it as it was.
        if (a.GetHeader().TypeID == MSIO_TYPE_GC) {
            SAME(SPPostDetectorVolts);
        }
    }
    for (DWORD i = 0; i < CTuneReportFile::kPeaks; ++i) {
        SCOPED_TRACE("peak " + std::to_string(i));
        CTunePeak& A = a.GetPeak(i);
        CTunePeak& B = b.GetPeak(i);
        SAME(Active); SAME(Mass); SAME(Intensity); SAME(RelInt); SAME(Width); SAME(IsotopeMass);
        SAME(IsotopeInt); SAME(IsotopeRelInt); SAME(StartMass); SAME(EndMass); SAME(DataMax);
        SAME(DataSize);
        // The smaller size bounds the loop: after a size mismatch, reported just above, the
        // comparison still stays inside both buffers.
        for (int j = 0; j < std::min(A.DataSize, B.DataSize); ++j) SAME(Data[j]);
    }
    for (DWORD i = 0; i < CTuneReportFile::kBackgroundIons; ++i) {
        CTuneBackgroundIon& A = a.GetBackgroundIon(i);
        CTuneBackgroundIon& B = b.GetBackgroundIon(i);
        SAME(Active); SAME(Mass); SAME(Intensity); SAME(RelInt);
    }
    for (DWORD i = 0; i < CTuneReportFile::kCalibrations; ++i) {
        SCOPED_TRACE("calibration " + std::to_string(i));
        CTuneCalibration& A = a.GetCalibration(i);
        CTuneCalibration& B = b.GetCalibration(i);
        SAME(Active); SAME(TuneType); SAME(MissedPeaks); SAME(FailType); SAME(NumbCoeff);
        SAME(Coeff0); SAME(Coeff1); SAME(Coeff2); SAME(Coeff3); SAME(Coeff4); SAME(StdDev);
        SAME(RMS); SAME(Residual); SAME(MinCalRef); SAME(MaxCalRef); SAME(NumbPeak);
        // Whole arrays are compared, not just the first NumbPeak entries, so the entries beyond
        // the count must agree as well.
        SAME(RefPeak); SAME(SearchLow); SAME(SearchHigh); SAME(RealPeak); SAME(MassError);
        SAME(ResidualPeak); SAME(ResidualPass); SAME(CurrentScanSpeed);
    }
    EXPECT_EQ(a.GetDiagMessages().WarningFlags, b.GetDiagMessages().WarningFlags);
#undef SAME
}

// The text of a file with its "ReportDate=" value replaced by the golden one.
std::string withGoldenReportDate(std::string text, const std::string& golden) {
    // Answers the position and length of the value. The 12 is the length of "\nReportDate=", and
    // the text must contain that key with a line break after its value.
    const auto value = [](const std::string& t) {
        const size_t at = t.find("\nReportDate=") + 12;
        return std::make_pair(at, t.find('\n', at) - at);
    };
    const auto [gAt, gLen] = value(golden);
    const auto [at, len] = value(text);
    // Only the date is exchanged, since it changes with each run; all other text still has to
    // equal the golden file.
    return text.replace(at, len, golden.substr(gAt, gLen));
}

class TuneReportTest : public ::testing::Test {
protected:
    zx::test::TempDir dir;
    std::string path = dir.path() + "/Calibration_261212093000.zorvexreport";

    // Flags 6 are kOpenCreate and kOpenReplace. The document is gone when the helper returns, so
    // callers work from the file alone. A failing ASSERT here leaves the helper but not the test
    // that called it.
    void writeFull(eMSIO_InstrumentTypeID type) {
        CTuneReportFile r;
        fill(r, type);
        ASSERT_TRUE(r.OpenReport(path, 6));
        ASSERT_TRUE(r.WriteReport(type));
    }
};

// Runs the whole round trip under the "C" locale and under one with a decimal comma. Both must
// give the same golden text, so numbers in the file may not depend on the locale.
TEST_F(TuneReportTest, FullReportMatchesTheGoldenFileAndReadsBackEqual) {
    const std::string golden = readFile(goldenPath());
    ASSERT_FALSE(golden.empty()) << goldenPath();

    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string that the pointer refers to.
    const std::string saved = old ? old : "C";
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        if (!std::setlocale(LC_ALL, locale)) {
            ADD_FAILURE() << locale << " is not available";
            continue;
        }
        CTuneReportFile written;
        fill(written, MSIO_TYPE_LC);
        ASSERT_TRUE(written.OpenReport(path, 6));
        ASSERT_TRUE(written.WriteReport(MSIO_TYPE_LC));
        EXPECT_EQ(written.GetHeader().Filename, "Calibration_261212093000.zorvexreport");
        // Two blanks separate the date from the time, which shows that WriteReport stamped the
        // field without fixing the user's date format.
        EXPECT_NE(written.GetHeader().ReportDate.find("  "), std::string::npos);

        const std::string text = readFile(path);
        EXPECT_EQ(withGoldenReportDate(text, golden), golden);

        CTuneReportFile back;
        ASSERT_TRUE(back.OpenReport(path, 1));
        // The written document can serve as the reference because opening and writing have already
        // put Filename and ReportDate into it.
        expectSameReport(written, back);
        EXPECT_EQ(back.GetParameters().SPPostDetectorVolts, 0);
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(TuneReportTest, GcReportWritesAndReadsTheGcKeys) {
    writeFull(MSIO_TYPE_GC);
    const std::string text = readFile(path);
    // Keys that belong to the LC model must be absent altogether, not stored as 0. The line break
    // and "=" around the name make it match a whole key.
    for (const char* lc : {"SPLCCone", "SPNeedleVoltage", "SPRFLensBias", "RFFrequency"})
        EXPECT_EQ(text.find(std::string("\n") + lc + "="), std::string::npos) << lc;
    EXPECT_NE(text.find("\nSPSourceTemp=230.00\n"), std::string::npos);
    EXPECT_NE(text.find("\nRBElectronEnergy=69.80\n"), std::string::npos);
    const size_t post = text.find("\nSPPostDetectorVolts=5000.00\n");
    ASSERT_NE(post, std::string::npos);
    // post is the line break before the key, so post + 2 lies inside the name just found and the
    // search can meet only a second one.
    EXPECT_EQ(text.find("SPPostDetectorVolts", post + 2), std::string::npos);  // written once

    // The document that wrote the file no longer exists, so an equal one is filled again. Its
    // Filename and ReportDate are supplied by hand, the date from the report read back, as it is
    // the time of writing.
    CTuneReportFile written;
    fill(written, MSIO_TYPE_GC);
    written.GetHeader().Filename = "Calibration_261212093000.zorvexreport";
    CTuneReportFile back;
    ASSERT_TRUE(back.OpenReport(path, 1));
    written.GetHeader().ReportDate = back.GetHeader().ReportDate;
    expectSameReport(written, back);
    EXPECT_EQ(back.GetParameters().SPProbeTemp, 0);  // the LC member of the same key
}

// Reads the file with Python's configparser, which shares no code with CIniFile. strict=True
// rejects a repeated section or key, and interpolation=None takes a percent sign literally. The
// expected output also fixes the section order and the trailing "l" of unsigned values, which is
// why NumbPeak and WarningFlags are printed as text.
TEST_F(TuneReportTest, IndependentIniReaderReadsTheFile) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    writeFull(MSIO_TYPE_LC);
    const std::string script = dir.path() + "/check.py";
    writeText(script,
              "import configparser, sys\n"
              "cp = configparser.ConfigParser(interpolation=None, strict=True)\n"
              "with open(sys.argv[1], encoding='utf-8') as f:\n"
              "    cp.read_file(f)\n"
              "print(','.join(cp.sections()))\n"
              "print(cp['Header']['Lab'])\n"
              "print(cp['Header']['UserFieldValue'])\n"
              "print(cp.getboolean('Header', 'Pass'))\n"
              "print(cp.getint('Header', 'TypeID'))\n"
              "print(cp.getfloat('Parameters', 'RBDetectorVolts'))\n"
              "data = cp['TunePeak2']['Data'].split(',')\n"
              "print(int(data[0]), sum(float(v) for v in data[1:]))\n"
              "print(cp['TunePeak4']['Data'])\n"
              "print(cp['Calibration8']['NumbPeak'], cp.getfloat('Calibration8', 'RefPeak29'))\n"
              "print(cp['DiagnosticMsg']['WarningFlags'])\n");
    std::string out;
    // 2>&1 sends Python's error messages into out, so a failure shows them.
    ASSERT_EQ(zx::test::runCommand("/usr/bin/python3 " + script + " " + path + " 2>&1", &out), 0)
        << out;
    EXPECT_EQ(out,
              "Header,Parameters,TunePeak1,TunePeak2,TunePeak3,TunePeak4,"
              "BackgroundIon1,BackgroundIon2,BackgroundIon3,"
              "Calibration1,Calibration2,Calibration3,Calibration4,Calibration5,"
              "Calibration6,Calibration7,Calibration8,DiagnosticMsg\n"
              "Pathmere Applications Lab\n"
              "B-17 \xC2\xB5g/ml\n"
              "True\n"
              "0\n"
              "-1449.5\n"
              "6 12750.0\n"
              "0\n"
              "30l 982.5\n"
              "1073742081l\n");
}

TEST_F(TuneReportTest, FortyPeaksInAFileReadAsThirty) {
    // The last calibration of the document: writing beyond its arrays would
    // leave the document's memory.
    std::string text = "[Calibration8]\nActive=true\nNumbPeak=40l\nResidualPass=0.30\n";
    // Entry i of each array gets the value 100 + i, so the last one that fits, entry 29, must read
    // as 129.
    for (int i = 0; i < 40; ++i)
        for (const char* key : {"RefPeak", "SearchLow", "SearchHigh", "RealPeak", "MassError",
                                "ResidualPeak"})
            text += key + std::to_string(i) + "=" + std::to_string(100 + i) + ".00\n";
    writeText(path, text);

    CTuneReportFile r;
    ASSERT_TRUE(r.OpenReport(path, 1));
    CTuneCalibration& c = r.GetCalibration(7);
    // The reader stores the limited count in the member itself; GetPeakCount does not merely hide
    // a stored 40.
    EXPECT_EQ(c.NumbPeak, 30u);
    EXPECT_EQ(c.GetPeakCount(), 30u);
    EXPECT_EQ(c.RefPeak[29], 129.0);
    EXPECT_EQ(c.SearchLow[0], 100.0);
    EXPECT_EQ(c.ResidualPeak[29], 129.0);
    // ResidualPass is declared right after the last peak array, so a write past that array's end
    // would be likely to spoil it.
    EXPECT_EQ(c.ResidualPass, 0.3);

    std::vector<double> arrays[6];
    // Exactly kMaxPeaks entries each, the size that ExportPeaks requires of its targets.
    for (auto& a : arrays) a.assign(CTuneCalibration::kMaxPeaks, 0.0);
    DWORD count = 0, fail = 0;
    double lo = 0, hi = 0, speed = 0;
    c.NumbPeak = 40;  // set directly by a caller: still bounded
    c.ExportPeaks(true, count, arrays[0].data(), arrays[1].data(), arrays[2].data(),
                  arrays[3].data(), arrays[4].data(), arrays[5].data(), fail, lo, hi, speed, 0,
                  0, 0, 0, 0);
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(arrays[5][29], 129.0);

    // The report was opened with flag 1, so this write merges into the planted file. NumbPeak is
    // still 40 in memory but goes out as 30, and the keys numbered 30 to 39 are not rewritten.
    ASSERT_TRUE(r.WriteReport(MSIO_TYPE_LC));
    const std::string out = readFile(path);
    EXPECT_NE(out.find("\nNumbPeak=30l\n"), std::string::npos);
    EXPECT_NE(out.find("\nRefPeak29="), std::string::npos);
    EXPECT_NE(out.find("\nRefPeak30=130.00\n"), std::string::npos);  // old keys stay
}

// Each input value names its source: a * 1000 + i, so 5029 is entry 29 of the sixth array. A
// swapped pair of arrays would show up as well as a wrong limit.
TEST_F(TuneReportTest, ImportOfFortyPeaksKeepsThirty) {
    std::vector<double> in[6];
    for (int a = 0; a < 6; ++a)
        for (int i = 0; i < 40; ++i) in[a].push_back(a * 1000 + i);
    CTuneReportFile r;
    CTuneCalibration& c = r.GetCalibration(0);
    // Set beforehand to a value that no argument carries, so the check below can tell that the
    // import left it alone.
    c.ResidualPass = 0.25;
    DWORD count = 40, fail = 3;
    double lo = 69, hi = 1000, speed = 1000;
    c.ImportPeaks(true, count, in[0].data(), in[1].data(), in[2].data(), in[3].data(),
                  in[4].data(), in[5].data(), fail, lo, hi, speed, 1, 4, 0.05, 0.06, 0.07);
    EXPECT_EQ(c.NumbPeak, 30u);
    EXPECT_EQ(c.RefPeak[29], 29.0);
    EXPECT_EQ(c.ResidualPeak[29], 5029.0);
    EXPECT_EQ(c.ResidualPass, 0.25);  // not part of an import
    EXPECT_TRUE(c.Active);
    EXPECT_EQ(c.FailType, 3u);
    EXPECT_EQ(c.CurrentScanSpeed, 1000.0);
    EXPECT_EQ(c.TuneType, 1);
    EXPECT_EQ(c.MissedPeaks, 4u);
    EXPECT_EQ(c.Residual, 0.07);
}

// Two keys exist in a plain and a prefixed spelling, and either is accepted. When both are present
// the prefixed one wins: in the third case dStdDev=0.0500 beats StdDev=0.0100 and nTuneType=2
// beats TuneType=1. Without CurrentScanSpeed the reader gives 4.0, not the 0 of a newly made
// record.
TEST_F(TuneReportTest, CalibrationReadsOlderKeysAndDefaults) {
    struct Case {
        const char* keys;
        double stdDev;
        int tuneType;
        double scanSpeed;
    };
    const Case cases[] = {
        {"StdDev=0.0500\nTuneType=1\n", 0.05, 1, 4.0},  // no scan speed: 4.0
        {"dStdDev=0.0500\nnTuneType=2\n", 0.05, 2, 4.0},
        {"StdDev=0.0100\ndStdDev=0.0500\nTuneType=1\nnTuneType=2\n", 0.05, 2, 4.0},
        {"CurrentScanSpeed=1000.0000\n", 0.0, 0, 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        writeText(path, std::string("[Calibration1]\n") + c.keys);
        CTuneReportFile r;
        ASSERT_TRUE(r.OpenReport(path, 1));
        EXPECT_EQ(r.GetCalibration(0).StdDev, c.stdDev);
        EXPECT_EQ(r.GetCalibration(0).TuneType, c.tuneType);
        EXPECT_EQ(r.GetCalibration(0).CurrentScanSpeed, c.scanSpeed);
    }
}

// The flags are bits: 1 reads, 2 takes the file name from the path, and 4 together with 2
// disregards the old contents. The blocks try 2, 6, 7 and 1 in turn, each block with a new
// document.
TEST_F(TuneReportTest, OpenFlags) {
    writeText(path, "[Header]\nLab=old\n[Stray]\nKey=1\n");

    {  // 2: the file is kept, keys not written again stay.
        CTuneReportFile r;
        ASSERT_TRUE(r.OpenReport(path, 2));
        ASSERT_TRUE(r.WriteReport(MSIO_TYPE_LC));
        const std::string text = readFile(path);
        EXPECT_NE(text.find("[Stray]\nKey=1\n"), std::string::npos);
        // Keys that the report does write are replaced even by an empty value, so the old
        // "Lab=old" is gone.
        EXPECT_NE(text.find("[Header]\nLab=\n"), std::string::npos);
    }
    {  // 6: the old contents go, but only when the new report is written.
        CTuneReportFile r;
        ASSERT_TRUE(r.OpenReport(path, 6));
        EXPECT_NE(readFile(path).find("[Stray]"), std::string::npos);
        ASSERT_TRUE(r.WriteReport(MSIO_TYPE_LC));
        const std::string text = readFile(path);
        EXPECT_EQ(text.find("[Stray]"), std::string::npos);
        // With the old contents dropped, "[Header]" is the very first text in the file.
        EXPECT_EQ(text.rfind("[Header]\n", 0), 0u);
    }
    writeText(path, "[Calibration3]\nActive=true\n");
    {  // 7: reads as an empty report.
        CTuneReportFile r;
        // Both the record and the file say true, so a false afterwards proves two things: the
        // file's contents were disregarded, and reading put the default into a record that was
        // already set.
        r.GetCalibration(2).Active = true;
        ASSERT_TRUE(r.OpenReport(path, 7));
        EXPECT_FALSE(r.GetCalibration(2).Active);
    }
    {  // The file name from a path built the Windows way; 1 alone leaves it.
        CTuneReportFile r;
        // Without flag 1 nothing is read, so the path need not exist. The file name is what
        // follows the last backslash.
        ASSERT_TRUE(r.OpenReport("C:\\Zorvex\\cali\\report\\Calibration_1.zorvexreport", 2));
        EXPECT_EQ(r.GetHeader().Filename, "Calibration_1.zorvexreport");
        // A missing file is no error when reading: the answer is true and the header takes its
        // defaults, so the file name from the open before it gives way to an empty one.
        ASSERT_TRUE(r.OpenReport(dir.path() + "/missing.zorvexreport", 1));
        EXPECT_EQ(r.GetHeader().Filename, "");
    }
}

// Compares addresses, so the answer must be the last record itself and not an equal copy. The
// final line makes sure that the index before the last is not redirected too.
TEST(TuneReport, IndexesBeyondTheCountGiveTheLastRecord) {
    CTuneReportFile r;
    EXPECT_EQ(&r.GetPeak(9), &r.GetPeak(3));
    EXPECT_EQ(&r.GetBackgroundIon(3), &r.GetBackgroundIon(2));
    EXPECT_EQ(&r.GetCalibration(8), &r.GetCalibration(7));
    EXPECT_NE(&r.GetCalibration(6), &r.GetCalibration(7));
}

TEST(TuneReport, PeakBuffer) {
    CTunePeak p;
    EXPECT_EQ(p.AllocateDataBuffer(0), nullptr);
    EXPECT_EQ(p.GetDataBufferSize(), 0);
    double* d = p.AllocateDataBuffer(3);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(p.GetDataBuffer(), d);
    EXPECT_EQ(p.GetDataBufferSize(), 3);
    // A refused size also drops the buffer that was there, so d no longer points to valid memory
    // after this call.
    EXPECT_EQ(p.AllocateDataBuffer(-2), nullptr);
    EXPECT_EQ(p.GetDataBuffer(), nullptr);
    EXPECT_EQ(p.DataSize, 0);
}

// Writes a full report over argv[0] with the file size limited to argv[1]
// bytes, so that the write fails part way; the exit code is 0 when
// WriteReport answered true.
ZX_CHILD_MAIN(write_with_size_limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of ending the
    // process. The limit covers every file the process writes, and lowering the hard limit cannot
    // normally be undone, hence the separate child process.
    const rlim_t limit = std::stoul(args.at(1));
    const rlimit rl{limit, limit};
    // A code of its own, so that a failed setup is not mistaken for the failed write, which the
    // test expects as 1.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    CTuneReportFile r;
    fill(r, MSIO_TYPE_LC);
    r.OpenReport(args.at(0), 6);
    return r.WriteReport(MSIO_TYPE_LC) ? 0 : 1;
}

// Shows that a report is replaced whole or not at all: after a write that breaks off, the old file
// is unchanged byte for byte and alone in its directory.
TEST_F(TuneReportTest, FailedWriteLeavesTheOldReport) {
    {
        CTuneReportFile old;
        // Almost everything else keeps its default, which makes this report much shorter than the
        // one the child writes.
        old.GetHeader().Lab = "old report";
        ASSERT_TRUE(old.OpenReport(path, 6));
        ASSERT_TRUE(old.WriteReport(MSIO_TYPE_LC));
    }
    const std::string before = readFile(path);
    // Leaves room for the old report plus 64 bytes. The full report needs more, so its write
    // starts normally and fails part way.
    const std::string limit = std::to_string(before.size() + 64);

    EXPECT_EQ(zx::test::runChild("write_with_size_limit", {path, limit}), 1);
    EXPECT_EQ(readFile(path), before);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);  // no temporary file left behind

    // The same child with ample room succeeds, so the failure above was due to the limit and not
    // to the child's setup.
    EXPECT_EQ(zx::test::runChild("write_with_size_limit", {path, "10000000"}), 0);
    EXPECT_NE(readFile(path), before);
}

}  // namespace
