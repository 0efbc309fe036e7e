// Whole jobs of the engine in process, against the calibrant instrument
// behind the scripted server link: what they send, what they keep and what
// they put back.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "acqhost/objects/TuneProxyTypes.h"
#include "diagsheet/TuneReport.h"
#include "platform/base/cnum.h"
#include "platform/com/hresult.h"

#include "RunHarness.h"
#include "TuneFileSettings.h"

using namespace autotune;
using harness::Harness;

namespace {

std::string statusText(const std::vector<int>& codes) {
    std::string s;
    for (int c : codes) s += std::to_string(c) + " ";
    return s;
}

std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(zx::installDir() + "/cali/report"))
        if (e.path().extension() == ".zorvexreport") out.push_back(e.path().string());
    return out;
}

// A valid calibration of the slow high-mass type before the job, and a few
// settings of the operator's own, to see them come back.
void operatorState(Harness& h) {
    h.calibration.Write("CoeffFlag_CALIBRATION_SLOW_HM", true);
    h.calibration.Write("CoeffNum_CALIBRATION_SLOW_HM", DWORD{3});
    const double c[5] = {-0.125, 1.0005, 3e-7, 0, 0};
    for (int i = 0; i < 5; ++i) h.calibration.Write(zx::cformat("Coeff_CALIBRATION_SLOW_HM_%d", i), c[i]);
    h.autotune.Write("AveragedScans", 7);
    h.autotune.Write("HMResMidPoint", 13650.0);
}

void expectOperatorStateBack(Harness& h) {
    EXPECT_EQ(h.Text(h.calibration, "CoeffFlag_CALIBRATION_SLOW_HM"), "1");
    EXPECT_EQ(h.Number(h.calibration, "Coeff_CALIBRATION_SLOW_HM_0"), -0.125);
    EXPECT_EQ(h.Number(h.calibration, "Coeff_CALIBRATION_SLOW_HM_1"), 1.0005);
    EXPECT_EQ(h.Text(h.autotune, "AveragedScans"), "7");
    EXPECT_EQ(h.Number(h.autotune, "HMResMidPoint"), 13650);
    for (const char* flag : {"DeepTuneSuccessful", "ResolutionTuneSuccessful"})
        EXPECT_EQ(h.Text(h.autotune, flag), "1") << flag;
    for (const char* flag : {"CalibrationSuccessful", "ScanSpeedCompSuccessful", "TunePeaksSuccessful"})
        EXPECT_EQ(h.Text(h.calibration, flag), "1") << flag;
}

// The saved values written back after the operator's tune was loaded again
// from the default tune file.
void expectSavedValuesBack(Harness& h) {
    const auto after = h.CallsAfter("ImportTuneCopy", "operator.tune");
    ASSERT_FALSE(after.empty());
    auto written = [&](MSIOCBDataMember m) {
        for (const auto& c : after)
            if (c.op == "SetControlBlockValue" && int(c.args[1]) == m) return c.args[2];
        return -1.0;
    };
    EXPECT_EQ(written(CBOperate), 0);
    EXPECT_EQ(written(CBLCNitrogen), 0);
    EXPECT_EQ(written(MCBRFFrequency), 239000000);
    EXPECT_NEAR(written(MCBLinearityAdjust), -0.04, 1e-9);
    EXPECT_EQ(written(MCBLMResMidPoint), 60);
    EXPECT_EQ(written(MCBHMResMidPoint), 13700);
    std::vector<double> scans;
    for (const auto& c : after)
        if (c.op == "SetScanEventValue" && int(c.args[1]) == SEScan) scans.push_back(c.args[2]);
    EXPECT_EQ(scans, (std::vector<double>{1, 0, 1}));
}

}  // namespace

TEST(AutotuneRun, FullAutotuneOnTheCalibrantFinishes) {
    Harness h;
    h.mainWindow.previousNormalise = 0;
    ASSERT_TRUE(h.RunJob(0)) << statusText(h.page.statuses) << "\n" << h.page.Log();
    EXPECT_EQ(h.page.statuses,
              (std::vector<int>{1, 2, 4, 34, 5, 6, 8, 13, 14, 16, 17, 18, 17, 18, 17, 18, 17, 18, 17, 18, 17, 18, 20, 27}));
    EXPECT_EQ(h.page.lines.front(), "Engineer mode enabled.");
    EXPECT_TRUE(h.page.Said("TuneMessage: Full System Autotune\nRemoving current calibration ..."));
    EXPECT_EQ(h.boxes, (std::vector<std::string>{"About to initiate injection sequence ... Insure that\r\npump is "
                                                 "switched on and flow rate is set to 200 \u00b5L/min."}));

    // Finish: the tuned values go to control block 0 after the operator's
    // tune is loaded again, in this order.
    const calibrant::Model& m = h.instrument->model;
    const auto after = h.CallsAfter("ImportTuneCopy", "operator.tune");
    std::vector<int> order;
    for (const auto& c : after)
        if (const int m = int(c.args.size() == 3 ? c.args[1] : -1);
            c.op == "SetControlBlockValue" && m != CBLCCalResPress && m != CBLCSwitchFlow && m != CBOperate &&
            m != CBLCNitrogen)
            order.push_back(int(c.args[1]));
    EXPECT_EQ(order, (std::vector<int>{CBDetector, CBGain, MCBRFFrequency, MCBLinearityAdjust, MCBLMResMidPoint,
                                       MCBHMResMidPoint}));
    EXPECT_EQ(h.Cb(MCBRFFrequency), m.rfOptimum);
    harness::ExpectTunedByTheLaw(m, h.Cb(MCBHMResMidPoint), h.Cb(MCBLMResMidPoint), h.Cb(MCBLinearityAdjust));
    EXPECT_EQ(h.Cb(CBOperate), 0);  // the operator's own

    // ... and the eight tuned settings.
    EXPECT_EQ(h.Number(h.autotune, "RFFrequency"), m.rfOptimum);
    EXPECT_EQ(h.Number(h.autotune, "HMResMidPoint"), h.Cb(MCBHMResMidPoint));
    EXPECT_EQ(h.Number(h.autotune, "LMResMidPoint"), h.Cb(MCBLMResMidPoint));
    EXPECT_EQ(h.Number(h.autotune, "LinearityAdjust"), h.Cb(MCBLinearityAdjust));
    EXPECT_EQ(h.Text(h.autotune, "ResolutionTuneSuccessful"), "1");

    // The report passes, and the first calibration (the slow high-mass
    // shift, made on the uncorrected instrument) is the calibrant's mass
    // error at the slow scan's rate: the correction x - e(x).
    ASSERT_EQ(reports().size(), 1u);
    CTuneReportFile report;
    ASSERT_TRUE(report.OpenReport(reports()[0], CTuneReportFile::kOpenRead));
    EXPECT_TRUE(report.GetHeader().Pass);
    EXPECT_EQ(h.engine->FailureWord(), 0u);
    // The rest of the tuned settings as the tuned block held them (the
    // report's parameters were read from it).
    const CTuneParameters& p = report.GetParameters();
    EXPECT_NEAR(h.Number(h.autotune, "LMRes"), p.SPLoMassRes, 0.005);
    EXPECT_NEAR(h.Number(h.autotune, "HMRes"), p.SPHiMassRes, 0.005);
    EXPECT_NEAR(h.Number(h.autotune, "IonEnergy"), p.SPIonEnergy, 0.005);
    EXPECT_NEAR(h.Number(h.autotune, "RFLensBias"), p.SPRFLensBias, 0.005);
    EXPECT_NEAR(p.SPIonEnergy, 0.5, 0.05);  // the start value of the tune
    const double rate = 2000.0 / 8;
    EXPECT_EQ(h.Text(h.calibration, "CoeffFlag_CALIBRATION_SLOW_HM"), "1");
    EXPECT_NEAR(h.Number(h.calibration, "Coeff_CALIBRATION_SLOW_HM_0"), -(m.e0 + m.speedTerm * rate), 1e-3);
    EXPECT_NEAR(h.Number(h.calibration, "Coeff_CALIBRATION_SLOW_HM_1"), 1 - m.e1, 2e-6);
    EXPECT_NEAR(h.Number(h.calibration, "Coeff_CALIBRATION_SLOW_HM_2"), -m.e2, 2e-9);

    // The scan events' scanning back, the tune as unmodified as it was
    // (the accepted tuned values went into the operator's tune file too),
    // the display unlocked with its normalisation as it was, the title the
    // tune file's as this machine names it.
    std::vector<double> scans;
    for (const auto& c : after)
        if (c.op == "SetScanEventValue" && int(c.args[1]) == SEScan) scans.push_back(c.args[2]);
    EXPECT_EQ(scans, (std::vector<double>{1, 0, 1}));
    EXPECT_EQ(h.fake.CallsOf("SetModifiedFlag").back().args, (std::vector<double>{0}));
    EXPECT_EQ(h.mainWindow.Of(WmLockDisplay()).front(), 1u);
    EXPECT_EQ(h.mainWindow.Of(WmLockDisplay()).back(), 0u);
    EXPECT_EQ(h.mainWindow.Of(WmAutoNormaliseDisplay()), (std::vector<WPARAM>{1, 0}));
    EXPECT_FALSE(h.mainWindow.Of(WmMethodChanged()).empty());
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    EXPECT_EQ(h.mainWindow.titles, (std::vector<std::string>{zx::mapPath(tuneFile) + " - Velorin"}));
    EXPECT_EQ(h.inhibits, (std::vector<bool>{false}));
}

TEST(AutotuneRun, CancelDuringTheDeepTuneRestoresEverything) {
    Harness h;
    operatorState(h);
    h.page.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_DEEP_TUNE_IN_PROGRESS) h.Cancel();
    };
    EXPECT_FALSE(h.RunJob(0));
    EXPECT_EQ(h.page.statuses.back(), STAGE_AUTOTUNE_FAILED) << statusText(h.page.statuses);
    EXPECT_FALSE(h.page.Sent(STAGE_RESOLUTION_TUNE_INITIALIZING));
    EXPECT_TRUE(reports().empty());
    // The operator's tune kept in the job's copy first, the autotune
    // method loaded once without saving anything; at the end the kept
    // tune loaded again.
    std::vector<std::string> tunes;
    for (const auto& c : h.fake.Calls())
        if (c.op.find("TuneFile") != std::string::npos || c.op.find("TuneCopy") != std::string::npos)
            tunes.push_back(c.op + " " + c.text + (c.args.empty() ? "" : zx::cformat(" %g", c.args[0])));
    const std::string copy = zx::installDir() + "\\cali\\methods\\operator.tune";
    EXPECT_EQ(tunes, (std::vector<std::string>{"ExportTuneCopy " + copy,
                                               "ImportTuneFile " + zx::installDir() +
                                                   "\\cali\\methods\\autosave.tune 0",
                                               "ImportTuneCopy " + copy}));
    expectSavedValuesBack(h);
    expectOperatorStateBack(h);
}

// Cancel while the job is still "Setup ... Initializing": nothing was saved
// yet, so nothing is written back (the instrument keeps its operate and
// nitrogen switches and its master values) and no tune is imported.
TEST(AutotuneRun, CancelBeforeTheInstrumentWasSavedWritesNoneOfItsValues) {
    Harness h;
    operatorState(h);
    h.page.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_SETUP_INITIALIZING) h.Cancel();
    };
    EXPECT_FALSE(h.RunJob(0));
    EXPECT_EQ(h.page.statuses, (std::vector<int>{1, 3}));
    for (MSIOCBDataMember m :
         {CBOperate, CBLCNitrogen, MCBRFFrequency, MCBLinearityAdjust, MCBLMResMidPoint, MCBHMResMidPoint})
        EXPECT_TRUE(h.Writes(m).empty()) << m;
    for (const char* op : {"ImportTuneFile", "ExportTuneFile", "ExportTuneCopy", "ImportTuneCopy", "SetModifiedFlag"})
        EXPECT_EQ(h.fake.CountOf(op), 0u) << op;
    EXPECT_EQ(h.fake.CountOf("SetScanEventValue"), 0u);
    EXPECT_EQ(h.Cb(MCBRFFrequency), 239000000);
    expectOperatorStateBack(h);
}

// The server going away mid-job ends the job with its failure code and the
// error on the page; what can be restored without it (the registry) is.
TEST(AutotuneRun, AServerErrorFailsTheJobAndTheCleanUpGoesOn) {
    struct Case {
        int mode;
        int atStatus;
        int failure;
    } cases[] = {{0, STAGE_RESOLUTION_TUNE_INITIALIZING, STAGE_AUTOTUNE_FAILED},
                 {1, STAGE_CALIBRATION_INITIALIZING, STAGE_CALIBRATION_FAILED}};
    for (const Case& c : cases) {
        Harness h;
        operatorState(h);
        h.page.onStatus = [&](harness::Page&, int code) {
            if (code == c.atStatus) h.fake.FailAll(RPC_E_DISCONNECTED);
        };
        EXPECT_FALSE(h.RunJob(c.mode));
        EXPECT_EQ(h.page.statuses.back(), c.failure) << statusText(h.page.statuses);
        EXPECT_TRUE(h.page.Said("Instrument server error: ")) << h.page.Log();
        expectOperatorStateBack(h);
        // The report says the job did not pass.
        ASSERT_EQ(reports().size(), 1u);
        CTuneReportFile report;
        ASSERT_TRUE(report.OpenReport(reports()[0], CTuneReportFile::kOpenRead));
        EXPECT_FALSE(report.GetHeader().Pass) << c.mode;
    }
}

// Mended: an instrument that falls silent mid-job (the server still
// answers) fails the stage within the capture's bound, with the reason on
// the page, instead of waiting forever; a calibration acquisition it
// leaves running is ended, and the clean-up goes on. (A short margin: the
// bound holds on the wall clock too.)
TEST(AutotuneRun, ASilentInstrumentFailsTheStageWithinItsBound) {
    struct Case {
        int mode;
        int atStatus;
        int failure;
    } cases[] = {{0, STAGE_RESOLUTION_TUNE_INITIALIZING, STAGE_AUTOTUNE_FAILED},
                 {1, STAGE_CALIBRATION_IN_PROGRESS, STAGE_CALIBRATION_FAILED}};
    constexpr uint32_t kMargin = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Harness h;
        operatorState(h);
        for (const char* name : {"AutoCalScanTimeSlowHM", "AutoCalScanTimeSlowLM", "AutoCalScanTimeFastHM",
                                 "AutoCalScanTimeFastLM", "AutoCalScanTimeStandard"})
            h.autotune.Write(name, 0.5);
        h.engine->SetCaptureMargin(kMargin);
        using clock = std::chrono::steady_clock;
        clock::time_point silentAt{}, failedAt{};
        uint64_t cycle = 0;
        h.page.onStatus = [&](harness::Page&, int code) {
            if (code == c.atStatus && !h.silent) {
                h.silent = true;
                silentAt = clock::now();
                // The method's scan cycle as the instrument stopped.
                std::lock_guard lk(h.fake.lock());
                for (const CMSIOScanEvent& e : h.fake.scanEvents)
                    if (e.GetValue(SEScan) != 0)
                        cycle += uint64_t(h.fake.controlBlocks[size_t(e.GetValue(SEControl))].GetValue(CBScanTime) * 1000);
            }
            if (code == c.failure) failedAt = clock::now();
        };
        EXPECT_FALSE(h.RunJob(c.mode));
        EXPECT_EQ(h.page.statuses.back(), c.failure) << statusText(h.page.statuses);
        EXPECT_TRUE(h.page.Said("No scan came from the instrument for ")) << h.page.Log();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - silentAt).count();
        EXPECT_GE(took, kMargin);
        EXPECT_LE(took, kMargin + 2 * cycle + 5000) << cycle;
        if (c.mode == 1) {
            EXPECT_EQ(h.Writes(MCBAcquControl).back(), MSIO_VI_POSTRUN);
        }
        expectOperatorStateBack(h);
    }
}

TEST(AutotuneRun, MassScaleCalibrationEndsWithItsOwnCode) {
    Harness h;
    h.TunedInstrument();
    EXPECT_TRUE(h.RunJob(1)) << h.page.Log();
    EXPECT_EQ(h.page.statuses,
              (std::vector<int>{1, 2, 4, 34, 17, 18, 17, 18, 17, 18, 17, 18, 17, 18, 17, 18, 20}));
    EXPECT_TRUE(h.page.Said("Calibration run time is approximately 10 minutes."));
    // An accepted calibration stays accepted at the next server start.
    EXPECT_EQ(h.Text(h.autotune, "ResolutionTuneSuccessful"), "1");
    EXPECT_EQ(h.Text(h.calibration, "CoeffFlag_CALIBRATION_SLOW_HM"), "1");
}

TEST(AutotuneRun, ManualCalibrationOfARawFileFromTheCalibrant) {
    Harness h;
    const std::string raw = h.CalibrantRawFile();
    ASSERT_FALSE(raw.empty());
    h.calibration.Write("RawFile", raw);
    EXPECT_TRUE(h.RunJob(2)) << h.page.Log();
    EXPECT_EQ(h.page.statuses, (std::vector<int>{31}));
    EXPECT_EQ(h.Text(h.calibration, "CoeffFlag_CALIBRATION_MANUAL"), "1");
    const calibrant::Model& m = h.instrument->model;
    EXPECT_NEAR(h.Number(h.calibration, "Coeff_CALIBRATION_MANUAL_0"), -(m.e0 + m.speedTerm * 1000), 1e-3);
    EXPECT_TRUE(h.page.Said("Reference File:  " + h.referenceFile));
}

TEST(AutotuneRun, IonAbundanceChecks) {
    struct Case {
        int set;
        bool passes;
        int status;
    } cases[] = {
        {2, true, STAGE_ION_CHECK_SUCCESSFUL},  // BFB on its built-in spectrum
        // FC43 has no criteria to pass: a failed check is a failure of the
        // job, with a bit of its own.
        {0, false, STAGE_ION_CHECK_FAILED},
    };
    for (const Case& c : cases) {
        Harness h;
        h.calibration.Write("IonCheck", c.set);
        h.calibration.Write("IonRawFile", "");
        EXPECT_EQ(h.RunJob(3), c.passes) << c.set;
        EXPECT_EQ(h.page.statuses, (std::vector<int>{c.status})) << c.set;
        EXPECT_EQ(h.page.Said("Ion Abundance Check successful."), c.passes);
        EXPECT_EQ(h.page.Said("Ion Abundance Check failed:\nFC43 ion abundance criteria check failed; check tune and "
                              "calibration.\r\n"),
                  !c.passes)
            << h.page.Log();
        EXPECT_EQ((h.engine->FailureWord() & FAIL_ION_ABUNDANCE) != 0, !c.passes);
    }
}

TEST(AutotuneRun, WithoutAPageTheOutputGoesToTheStatusLog) {
    Harness h;
    h.withPage = false;
    h.calibration.Write("IonCheck", 2);
    h.calibration.Write("IonRawFile", "");
    EXPECT_TRUE(h.RunJob(3));
    EXPECT_TRUE(h.page.statuses.empty());
    EXPECT_TRUE(h.page.lines.empty());
    const std::string log = zx::test::readFile(zx::mapPath(zx::installDir() + "/Cali/report/status.log"));
    EXPECT_EQ(log, "Engineer mode enabled.\nAcquisition File:  \r\nIon RT Range (Mins):  0.00 to 0.10\r\n\r\nChecking "
                   "Ion Abundance...\r\n\nIon Abundance Check successful.\nPreparing Calibration Report ...\nCalibration "
                   "Report Ready.\n");
}

TEST(AutotuneRun, DetailLinesOnlyInTheEngineerView) {
    Harness h;
    SetCurrentUserTuneViewMode(3);
    h.TunedInstrument();
    h.RunJob(1);
    EXPECT_TRUE(h.page.Said("Calibration run time is approximately 10 minutes."));
    EXPECT_FALSE(h.page.Said("Removing current calibration ..."));
    EXPECT_FALSE(h.page.Said("TuneMessage: Mass Scale Calibration"));
}

// Mended: the engineer's lines name the reference and raw files as this
// machine names them ('/' between folders), though the settings hold them
// the Windows way (the install path and "\cali\ref\..."); only the
// registry key ("\Calibration") keeps its own.
TEST(AutotuneRun, EngineerLinesNameFilesWithThisMachinesSeparators) {
    {
        Harness h;
        h.TunedInstrument();
        const std::string windowsWay = zx::installDir() + "\\cali\\ref\\calibrant.REF";
        for (const char* name : {"ReferenceFile", "ReferenceFileStandard", "ReferenceFileQUAVLow", "ReferenceFileQUAVHigh",
                                 "ReferenceFileQUAV"})
            h.calibration.Write(name, windowsWay);
        EXPECT_TRUE(h.RunJob(1)) << h.page.Log();
        EXPECT_TRUE(h.page.Said("Setting Ref file real Name to \\Calibration " + h.referenceFile + "\r\n"))
            << h.page.Log();
        EXPECT_TRUE(h.page.Said("Reference File:  " + h.referenceFile + "\r\n")) << h.page.Log();
        size_t files = 0;
        for (const std::string& line : h.page.lines)
            if (line.find(" File:  ") != std::string::npos || line.find("file real Name") != std::string::npos) {
                ++files;
                std::string named = line;
                if (const size_t key = named.find("\\Calibration "); key != std::string::npos) named.erase(key, 13);
                EXPECT_EQ(named.find('\\'), std::string::npos) << line;
            }
        EXPECT_EQ(files, 18u) << h.page.Log();  // six passes: the reference file, the raw file, the header
    }
    // The ion-abundance check's raw file likewise.
    Harness check;
    check.calibration.Write("IonCheck", 2);
    check.calibration.Write("IonRawFile", zx::installDir() + "\\cali\\data\\Ion.RAW");
    check.RunJob(3);
    EXPECT_TRUE(check.page.Said("Acquisition File:  " + zx::installDir() + "/cali/data/Ion.RAW\r\n"))
        << check.page.Log();
}

// On an instrument without any calibrant beam the autotune fails at its
// coarse search and everything comes back.
TEST(AutotuneRun, NoBeamFailsCleanly) {
    Harness h;
    operatorState(h);
    h.instrument->model.beamFrom = 1e9;
    h.decision = harness::Press::Cancel;
    EXPECT_FALSE(h.RunJob(0));
    EXPECT_EQ(h.page.statuses, (std::vector<int>{1, 2, 4, 34, 5, 6, 8, 13, 14, 15, 26}));
    EXPECT_NE(h.engine->FailureWord() & FAIL_COARSE_HM_SEARCH, 0u);
    expectSavedValuesBack(h);
    expectOperatorStateBack(h);
}

// The server cannot load the autotune method (the file is missing, or no
// tune file of this instrument): the job fails at once (3) with the reason
// on the page and changes nothing. The operator's tune was saved before the
// load and is the instrument's again; no calibrant is injected, nothing is
// tuned, no question is asked, and the settings come back.
TEST(AutotuneRun, AMethodThatCannotBeLoadedFailsAtOnceAndChangesNothing) {
    for (int mode : {0, 1}) {
        Harness h;
        operatorState(h);
        h.fake.importResult = false;
        std::map<MSIOCBDataMember, double> before;
        for (MSIOCBDataMember m : {MCBRFFrequency, MCBLinearityAdjust, MCBLMResMidPoint, MCBHMResMidPoint, CBOperate,
                                   CBLCNitrogen, CBDetector, CBGain, CBLCSourceTemp, CBScanTime})
            before[m] = h.Cb(m);
        EXPECT_FALSE(h.RunJob(mode)) << mode;
        EXPECT_EQ(h.page.statuses, (std::vector<int>{1, 2, 3})) << mode;
        EXPECT_TRUE(h.page.Said("The autotune method " + zx::installDir() +
                                "/cali/methods/autosave.tune cannot be loaded: the file is missing or is not a "
                                "tune parameter file of this instrument."))
            << h.page.Log();
        EXPECT_TRUE(h.boxes.empty()) << mode;
        EXPECT_EQ(h.fake.CountOf("AutoTuneMethodReset"), 0u) << mode;
        for (double v : h.Writes(CBLCCalResPress)) EXPECT_EQ(v, 0) << mode;
        for (const auto& [m, v] : before) EXPECT_EQ(h.Cb(m), v) << mode << " " << m;
        expectSavedValuesBack(h);
        expectOperatorStateBack(h);
    }
}

// Sound behaviour: the operator's tune file is the operator's. However a
// job ends, it never has the server save into that file (no export, no
// import that saves first, no import of the default tune file): it keeps
// the tune in its copy and loads that again; only an accepted full system
// autotune writes the file itself (its tuned values). The tune is left as
// modified as the job found it, so the question at exit comes as it would
// have; tuned values an accepted calibration wrote are unsaved changes only
// where they differ from the operator's tune (mended: a passing calibration
// whose values the file holds leaves nothing to save).
// The title names the operator's file as this machine names it.
TEST(AutotuneRun, OnlyAnAcceptedAutotuneWritesTheOperatorsTuneFileAndEveryJobLeavesTheTuneAsModifiedAsItWas) {
    struct Case {
        const char* name;
        int mode;
        std::function<void(Harness&)> setUp;
        harness::Press press;
        bool passes;
        bool raised;  // the flag the job leaves when the tune was unmodified
        bool written;  // the operator's tune file changed
    } cases[] = {
        {"an autotune that passes, Finish", 0, [](Harness&) {}, harness::Press::Finish, true, false, true},
        {"an autotune that passes, Cancel", 0, [](Harness&) {}, harness::Press::Cancel, true, false, false},
        {"a calibration that passes, Finish", 1, [](Harness& h) { h.TunedInstrument(); }, harness::Press::Finish, true,
         true, false},
        {"a calibration that passes, Cancel", 1, [](Harness& h) { h.TunedInstrument(); }, harness::Press::Cancel, true,
         false, false},
        // The autotune method's detector voltage (the default 700 V) is the
        // operator's too.
        {"a calibration that passes with the detector of the operator's tune, Finish", 1,
         [](Harness& h) {
             h.SetCb(CBDetector, 700);
             h.TunedInstrument();
         },
         harness::Press::Finish, true, false, false},
        {"an autotune that fails", 0, [](Harness& h) { h.instrument->model.beamFrom = 1e9; }, harness::Press::Cancel,
         false, false, false},
        {"an autotune cancelled in its deep tune", 0,
         [](Harness& h) {
             h.page.onStatus = [&h](harness::Page&, int code) {
                 if (code == STAGE_DEEP_TUNE_IN_PROGRESS) h.Cancel();
             };
         },
         harness::Press::Cancel, false, false, false},
        {"a method that cannot be loaded", 1, [](Harness& h) { h.fake.importResult = false; }, harness::Press::Cancel,
         false, false, false},
    };
    for (const Case& c : cases)
        for (bool modified : {false, true}) {
            const std::string name = std::string(c.name) + (modified ? ", unsaved changes" : ", saved");
            Harness h;
            c.setUp(h);
            h.decision = c.press;
            h.fake.modifiedFlag = modified;
            std::string tuneFile;
            CMSStrings::GetDefaultStorage(tuneFile);
            const std::string saved = zx::test::readFile(zx::mapPath(tuneFile));
            EXPECT_EQ(h.RunJob(c.mode), c.passes) << name;
            EXPECT_EQ(zx::test::readFile(zx::mapPath(tuneFile)) != saved, c.written) << name;
            EXPECT_EQ(h.fake.CountOf("ExportTuneFile"), 0u) << name;
            for (const auto& call : h.fake.CallsOf("ImportTuneFile")) {
                EXPECT_EQ(call.args, (std::vector<double>{0})) << name;
                EXPECT_NE(call.text, tuneFile) << name;
            }
            EXPECT_EQ(h.fake.CountOf("ExportTuneCopy"), 1u) << name;
            EXPECT_EQ(h.fake.CountOf("ImportTuneCopy"), 1u) << name;
            const auto flags = h.fake.CallsOf("SetModifiedFlag");
            ASSERT_FALSE(flags.empty()) << name;
            EXPECT_EQ(flags.back().args, (std::vector<double>{modified || c.raised ? 1.0 : 0.0})) << name;
            ASSERT_FALSE(h.mainWindow.titles.empty()) << name;
            EXPECT_EQ(h.mainWindow.titles.back(), zx::mapPath(tuneFile) + " - Velorin") << name;
            EXPECT_EQ(h.mainWindow.titles.back().find('\\'), std::string::npos) << name;
        }
}

namespace {

std::string operatorTuneFile() {
    std::string path;
    CMSStrings::GetDefaultStorage(path);
    return zx::mapPath(path);
}

// Every stream of a compound file with a digest of its bytes (the method's
// own stream without), as an independent reader reads them.
std::string otherStreams(const std::string& path) {
    const std::string script =
        "import sys, hashlib, olefile\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "for s in sorted('/'.join(e) for e in o.listdir()):\n"
        "    print(s, '' if s.endswith('/Data') else hashlib.md5(o.openstream(s).read()).hexdigest())\n";
    std::string out;
    if (zx::test::runCommand("/usr/bin/python3 -c \"" + script + "\" '" + path + "' 2>&1", &out) != 0)
        return "unreadable: " + out;
    return out;
}

// The settings of the operator's tune file with the tuned values of the
// instrument (control block 0 of the fake) in every control block and the
// global default block, as a save of the instrument would store them (the
// GC multiplier is the detector's place under its GC name).
tunefile::Settings withTunedValues(tunefile::Settings file, Harness& h) {
    CMSIOControlBlock tuned;
    for (MSIOCBDataMember m : kTunedMembers) tuned.SetValue(m, h.Cb(m));
    for (const std::string block : {"global default block", "block 0", "block 1"})
        for (int m : {int(CBDetector), int(GCMultiplier), int(CBGain), int(MCBRFFrequency), int(MCBLinearityAdjust),
                      int(MCBLMResMidPoint), int(MCBHMResMidPoint)})
            file[zx::cformat("%s member %d", block.c_str(), m)] = zx::cformat("%.17g", tuned.GetValue(m));
    return file;
}

}  // namespace

// Sound behaviour: Finish after a passing full system autotune writes its
// tuned values (detector, gain, RF frequency, linearity and both mid
// points) into the operator's tune file, in every control block and the
// global default block, and nothing else of the file changes: every other
// value, scan event, block and stream is as the operator saved it. The
// operator's unsaved changes stay unsaved: the tune is as modified as it
// was (not modified when it was not: the instrument then runs what the
// file holds), and no box says anything.
TEST(AutotuneRun, AnAcceptedAutotuneWritesExactlyItsTunedValuesIntoTheOperatorsTuneFile) {
    for (bool modified : {false, true}) {
        Harness h;
        h.fake.modifiedFlag = modified;
        const std::string file = operatorTuneFile();
        const tunefile::Settings saved = tunefile::Read(file, true);
        ASSERT_EQ(saved.count("error"), 0u);
        const std::string streams = otherStreams(file);
        ASSERT_NE(streams.find("Pathmere Zorvex/CBDefaultGlobal "), std::string::npos) << streams;
        ASSERT_TRUE(h.RunJob(0)) << h.page.Log();

        const tunefile::Settings written = tunefile::Read(file, true);
        const tunefile::Settings expected = withTunedValues(saved, h);
        EXPECT_TRUE(written == expected) << tunefile::Differences(expected, written);
        const std::string hm = zx::cformat("block 1 member %d", int(MCBHMResMidPoint));
        EXPECT_NE(written.at(hm), saved.at(hm)) << "the job tuned nothing";
        EXPECT_EQ(otherStreams(file), streams);
        EXPECT_EQ(h.boxes.size(), 1u) << h.boxes.back();
        EXPECT_EQ(h.fake.CallsOf("SetModifiedFlag").back().args, (std::vector<double>{modified ? 1.0 : 0.0}));
    }
}

// Sound behaviour: an operator's tune file that cannot take the tuned
// values is said once, with the file and the reason; the file stays as it
// was, the job's results stand on the instrument (and in the settings),
// and the tune is modified (the file does not hold them), so Exit asks.
TEST(AutotuneRun, AnOperatorsTuneFileThatCannotTakeTheTunedValuesIsSaidOnceAndTheResultsStand) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> setUp;
        const char* reason;
    } cases[] = {
        {"another program has it open", [](const std::string&) {}, "another program has the file open"},
        {"it is missing", [](const std::string& file) { std::filesystem::remove(file); }, "the file is missing"},
        {"it is no tune file", [](const std::string& file) { std::ofstream(file, std::ios::trunc) << "garbage"; },
         "the file is no tune parameter file or is damaged"},
        {"its method is of another version",
         [](const std::string& file) {
             std::string storage;
             CMSStrings::GetStorageName(storage);
             CStorageEnh st;
             ASSERT_TRUE(st.Open(file, storage, false, false) && st.OpenStream("Data", true) && st.Write(1));
         },
         "the tune file is of version 1; only version 2 can be read"},
    };
    for (const Case& c : cases) {
        Harness h;
        const std::string file = operatorTuneFile();
        c.setUp(file);
        const bool existed = std::filesystem::exists(file);
        const std::string before = zx::test::readFile(file);
        // Held open for reading (writers denied) while the job runs.
        CStorageEnh reader;
        if (std::string(c.name) == "another program has it open") {
            std::string storage;
            CMSStrings::GetStorageName(storage);
            ASSERT_TRUE(reader.Open(file, storage, false, true));
        }
        ASSERT_TRUE(h.RunJob(0)) << c.name << "\n" << h.page.Log();
        reader.Close();
        ASSERT_EQ(h.boxes.size(), 2u) << c.name;
        EXPECT_EQ(h.boxes[1], "The tuned values could not be written into the tune file " + file + ": " + c.reason +
                                  ".\r\nThe instrument runs them; File > Save stores them in the file with the rest "
                                  "of the current tune.")
            << c.name;
        EXPECT_EQ(std::filesystem::exists(file), existed) << c.name;
        EXPECT_TRUE(zx::test::readFile(file) == before) << c.name;
        const calibrant::Model& m = h.instrument->model;
        EXPECT_EQ(h.Cb(MCBRFFrequency), m.rfOptimum) << c.name;
        EXPECT_EQ(h.Number(h.autotune, "HMResMidPoint"), h.Cb(MCBHMResMidPoint)) << c.name;
        EXPECT_EQ(h.fake.CallsOf("SetModifiedFlag").back().args, (std::vector<double>{1})) << c.name;
        EXPECT_EQ(h.mainWindow.titles.back(), file + " - Velorin") << c.name;
    }
}

namespace {
// WriteTunedValues for another user than the file's owner (root runs the
// tests, and root may write anything): args the file, where to say what
// came of it.
ZX_CHILD_MAIN(tuned_values_as_another_user) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    CMSIOControlBlock tuned;
    tuned.SetValue(CBDetector, 1800);
    tuned.SetValue(MCBHMResMidPoint, 14000);
    std::string reason;
    const bool written = autotune::WriteTunedValues(args.at(0), tuned, reason);
    std::ofstream(args.at(1)) << (written ? "written" : reason);
    return 0;
}
}  // namespace

// Sound behaviour: a tune file whose folder or which itself its user may
// not write is left as it was, nothing beside it, and the reason says so.
TEST(AutotuneRun, TunedValuesForAFileItsUserMayNotWriteLeaveItAsItWas) {
    Harness h;
    const std::string file = operatorTuneFile();
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    const std::string result = h.root.path() + "/result.txt";
    for (std::filesystem::path p = folder; p.string().size() > 1; p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod(h.root.path().c_str(), 0777);
    struct Case {
        const char* name;
        mode_t folderMode, fileMode;
    } cases[] = {{"a folder it may not write", 0555, 0666}, {"a file it may not write", 0777, 0444}};
    for (const Case& c : cases) {
        ::chmod(folder.c_str(), c.folderMode);
        ::chmod(file.c_str(), c.fileMode);
        const std::string before = zx::test::readFile(file);
        std::set<std::string> entries;
        for (const auto& e : std::filesystem::directory_iterator(folder)) entries.insert(e.path().filename());
        ASSERT_EQ(zx::test::runChild("tuned_values_as_another_user", {file, result}), 0) << c.name;
        EXPECT_EQ(zx::test::readFile(result), "the file or its folder cannot be written") << c.name;
        EXPECT_TRUE(zx::test::readFile(file) == before) << c.name;
        std::set<std::string> after;
        for (const auto& e : std::filesystem::directory_iterator(folder)) after.insert(e.path().filename());
        EXPECT_EQ(after, entries) << c.name;
    }
    ::chmod(folder.c_str(), 0755);
}

// The operator's tune cannot be kept (its copy's folder cannot be
// written): the job fails at once (3) before anything changed, and says
// where the copy should have gone. Mended: where the disk refused the copy
// (the server's kTuneFileNotWritten) its reason was lost; the job says it.
TEST(AutotuneRun, ATuneThatCannotBeKeptFailsTheJobBeforeAnythingChanged) {
    struct Case {
        const char* what;
        bool byTheDisk;  // the server fails the call with the disk's reason, else answers false
    };
    const Case cases[] = {{"the server answered false", false}, {"the disk refused it", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const std::string copy = zx::installDir() + "/cali/methods/operator.tune";
        const std::string refused =
            "The tune parameter file " + copy + " could not be written: it could not be saved: No space left on device.";
        const std::string said = "The instrument's tune cannot be kept in " + copy + " while the job runs: " +
                                 (c.byTheDisk ? refused : std::string("the folder is missing"));
        operatorState(h);
        if (c.byTheDisk)
            h.fake.FailNext("ExportTuneCopy", acqhost::kTuneFileNotWritten, 1, refused);
        else
            h.fake.exportCopyResult = false;
        h.fake.modifiedFlag = true;
        std::map<MSIOCBDataMember, double> before;
        for (MSIOCBDataMember m : {MCBRFFrequency, MCBLinearityAdjust, MCBLMResMidPoint, MCBHMResMidPoint, CBOperate,
                                   CBLCNitrogen, CBDetector, CBGain, CBLCSourceTemp, CBScanTime})
            before[m] = h.Cb(m);
        EXPECT_FALSE(h.RunJob(0));
        EXPECT_EQ(h.page.statuses, (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(h.page.Said(said)) << h.page.Log();
        for (const char* op :
             {"ImportTuneFile", "ExportTuneFile", "ImportTuneCopy", "AutoTuneMethodReset", "SetModifiedFlag"})
            EXPECT_EQ(h.fake.CountOf(op), 0u) << op;
        for (const auto& [m, v] : before) EXPECT_EQ(h.Cb(m), v) << m;
        expectOperatorStateBack(h);
    }
}

TEST(AutotuneRun, AnUnknownModeIsAChoiceError) {
    Harness h;
    EXPECT_FALSE(h.RunJob(7));
    EXPECT_EQ(h.page.statuses, (std::vector<int>{1, 2, 4, 34}));
    EXPECT_TRUE(h.page.Said("Autotune choice error."));
    EXPECT_FALSE(h.page.Said("TuneMessage"));
}

// A scan event added during the job: the saved scanning is not written back.
TEST(AutotuneRun, ScanEventsChangedDuringTheJobKeepTheirScanning) {
    Harness h;
    // The tune file the job loads at its end has a fourth scan event; the
    // instrument before the job three.
    h.instrument->scanEventsAddedToTheTuneFile = 1;
    h.decision = harness::Press::Cancel;
    h.page.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_DEEP_TUNE_IN_PROGRESS) h.Cancel();
    };
    h.RunJob(0);
    const auto after = h.CallsAfter("ImportTuneCopy", "operator.tune");
    ASSERT_FALSE(after.empty());
    for (const auto& c : after) EXPECT_FALSE(c.op == "SetScanEventValue" && int(c.args[1]) == SEScan);
}

// Mended: reference files that cannot be used are found before anything is
// acquired, not after every acquisition of the job: the job fails at its
// set-up, naming the file and why, even for the file of its last pass. It
// injects, acquires and loads nothing, asks nothing, and the operator's
// settings come back.
TEST(AutotuneRun, AReferenceFileThatCannotBeUsedFailsTheSetUpNamingTheFileAndWhy) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string why;
    };
    std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "No such file or directory"},
        {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is not a regular file (a pipe or a device)"},
        {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }, "it is a folder"},
        {"empty", [](const std::string& p) { std::ofstream(p, std::ios::trunc); }, "the file is empty"},
        {"garbage",
         [](const std::string& p) {
             std::string bytes;
             for (int i = 0; i < 4096; ++i) {
                 const char c = char((i * 37 + 11) % 256);
                 bytes += (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' ? 'x' : c;
             }
             std::ofstream(p, std::ios::binary) << bytes;
         },
         "it holds no reference peak (a line of a mass and an intensity) between 0 and 2000 amu"},
        {"no peaks", [](const std::string& p) { std::ofstream(p) << "NaI calibrant ES+\nno masses here\n"; },
         "it holds no reference peak (a line of a mass and an intensity) between 0 and 2000 amu"},
        {"gc only", [](const std::string& p) { std::ofstream(p) << "Calibrant EI+\n100.9 100\n250.9 100\n"; },
         "its first line names no LC ionisation mode (ES+, ES-, AI+ or AI-)"},
        // Mended: a file without its keyword names no mode (the reader's
        // flags said all of them).
        {"no keyword", [](const std::string& p) { std::ofstream(p) << "NaI calibrant\n100.9 100\n250.9 100\n"; },
         "its first line names no LC ionisation mode (ES+, ES-, AI+ or AI-)"},
        {"the keyword on the second line",
         [](const std::string& p) { std::ofstream(p) << "NaI calibrant\nES+\n100.9 100\n250.9 100\n"; },
         "its first line names no LC ionisation mode (ES+, ES-, AI+ or AI-)"},
    };
    // Mended: random bytes are no reference file, also where their lines
    // start with digits ("7;\xda...", once read as a peak of mass 7 by a
    // parse of the field's start) and the first line names the mode: a field
    // is a number only when all of it is.
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        for (bool keyword : {false, true}) {
            auto make = [seed, keyword](const std::string& p) {
                std::mt19937 gen(seed);
                std::string bytes = keyword ? "NaI calibrant ES+\n" : "";
                while (bytes.size() < 3000) {
                    if (gen() % 4 != 0) bytes += std::to_string(gen() % 2000);
                    const size_t length = gen() % 60;
                    for (size_t i = 0; i < length; ++i) {
                        char c = char(gen());
                        if (c == '\n') c = ';';
                        bytes += c;
                    }
                    bytes += '\n';
                }
                std::ofstream(p, std::ios::binary) << bytes;
            };
            cases.push_back({zx::cformat("random bytes of seed %u%s", seed, keyword ? " after a keyword line" : ""),
                             make, "it holds no reference peak (a line of a mass and an intensity) between 0 and 2000 amu"});
        }
    }
    // The digits lines as they were found.
    cases.push_back({"lines that start with digits",
                     [](const std::string& p) {
                         std::ofstream(p, std::ios::binary) << "NaI ES+\n7;\xda\x93\x01 \xff" "2\n23.5x 100\n132.9049 Cs+ 1e2;\n";
                     },
                     "it holds no reference peak (a line of a mass and an intensity) between 0 and 2000 amu"});
    for (const Case& c : cases)
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            Harness h;
            operatorState(h);
            const std::string bad = zx::installDir() + "/cali/ref/bad.REF";
            c.make(bad);
            // The last passes' file (types 0 and 1).
            h.calibration.Write("ReferenceFileQUAV", bad);
            EXPECT_FALSE(h.RunJob(mode));
            EXPECT_EQ(h.page.statuses, (std::vector<int>{1, 3})) << statusText(h.page.statuses);
            EXPECT_TRUE(h.page.Said("The reference file " + bad + " cannot be used: " + c.why + ".\r\nNothing was "
                                    "acquired; correct or replace the file and start the job again."))
                << h.page.Log();
            EXPECT_FALSE(h.page.Said("pump")) << h.page.Log();
            EXPECT_TRUE(h.boxes.empty());
            for (const char* op : {"ImportTuneFile", "AutoTuneMethodReset", "SetAcquisitionFilename"})
                EXPECT_EQ(h.fake.CountOf(op), 0u) << op;
            for (double v : h.Writes(CBLCCalResPress)) EXPECT_EQ(v, 0);
            expectOperatorStateBack(h);
            std::filesystem::remove_all(bad);
        }
}
