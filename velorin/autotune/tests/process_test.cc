// The engine across processes, with three programs: the calibrant
// instrument (zorvex-calibrantdevice, in a machine root and on a bus of its
// own), the server (acqhost on the "Client" link, started over the bus when
// the link creates "Acqhost.TuneProxy") and this test holding the real
// link and running the engine on a worker thread while this thread plays
// the user-interface thread. The engine's fixed waits run on a fast clock,
// its polls of the instrument in real time.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "acqhost/app/tests/server_client.h"
#include "acqhost/sim/testdevice/DeviceProcess.h"
#include "diagsheet/TuneReport.h"
#include "platform/base/cnum.h"
#include "platform/base/registry.h"
#include "platform/bus/bus.h"
#include "platform/com/comerror.h"
#include "velorin/autotune/testing/CrossClock.h"
#include "velorin/link/MSIOHelper.h"

#include "RunHarness.h"
#include "TuneFileSettings.h"

using namespace autotune;

using acqtest::representable;

class AcrossProcesses : public ::testing::Test, protected acqtest::HostProcesses {
protected:
    void SetUp() override {
        ASSERT_TRUE(setUpHost(dir_.path()));
        reference_ = zx::installDir() + "/cali/ref/calibrant.REF";
        calibrant::WriteReferenceFile(reference_, harness::calibrantMasses());
        device_ = std::make_unique<zx::sim::DeviceProcess>(deviceCommand(), dir_.path() + "/device.log");
        ASSERT_TRUE(device_->started());
        zx::bus::setCallTimeout(5000);
        CoInitialize(nullptr);
        link_.SetMainWindow(&window_);
        link_.SetSourceSaverInhibitSetter([](bool) {});
        zx::prompt::setAnswerHook([](const zx::prompt::Request&) -> std::optional<int> { return zx::prompt::IDOK; });
        ASSERT_TRUE(link_.Connect());
        SetHostProcessRoleOverride(kRoleTuneProgram);
        ASSERT_TRUE(InstlinkInit());
        SetCurrentUserTuneViewMode(1);
        scoped_ = std::make_unique<ScopedServerLink>(link_);
        page_.output = &output_;
        CMSStrings::GetRegistryKey(product_);
        settings_.Open(HKEY_LOCAL_MACHINE, product_ + "\\Settings", true);
        autotune_.Open(HKEY_LOCAL_MACHINE, product_ + "\\Autotune", true);
        calibration_.Open(HKEY_LOCAL_MACHINE, product_ + "\\Calibration", true);
        harness::WriteCrossProcessSettings(autotune_, calibration_, reference_);

        // The instrument up, pumped down and identified.
        ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return cb(MCBVacStatusRdbk) == 3; }, 20000))
            << device_->output();
    }
    // The calibrant instrument in its root and on its bus.
    virtual std::vector<std::string> deviceCommand() {
        return {"/usr/bin/env",      "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(), bin("zorvex-calibrantdevice"),
                "--root",            deviceRoot(),
                "--reference",       reference_};
    }
    void TearDown() override {
        engine_.reset();
        scoped_.reset();
        if (link_.IsConnected()) link_.Disconnect();
        zx::prompt::setAnswerHook({});
        SetCurrentUserTuneViewMode(3);
        device_.reset();
        tearDownHost();
    }

    double cb(MSIOCBDataMember m) {
        double v = -1;
        try {
            link_.GetControlBlockValue(0, m, v);
        } catch (const zx::com::ComError&) {
        }
        return v;
    }
    double se(uint32_t event, MSIOSEDataMember m) {
        double v = -1;
        link_.GetScanEventValue(event, m, v);
        return v;
    }
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(zx::installDir() + "/cali/report"))
            if (e.path().extension() == ".zorvexreport") out.push_back(e.path().string());
        return out;
    }

    // Runs the job on a worker while this thread hands the uploads to the
    // engine and presses Finish once the report is ready (a script may press
    // earlier).
    bool runJob(int mode, int timeoutMs = 120000) {
        engine_ = std::make_unique<CAutotuneRun>(&clock_);
        bool result = false;
        const bool finished = harness::RunOnWorker(
            *engine_, mode, &output_, &page_,
            [&] {
                uint32_t index = 0;
                CMSIOScanEvent scan;
                while (link_.GetNextUploadDirtyScanEvent(index, scan)) {
                    CMSIOControlBlock block;
                    engine_->OnScanEventUploaded(index, scan, block);
                }
                if (!pressed_ && page_.Said("Calibration Report Ready.")) press(true);
            },
            timeoutMs, 60000, result);
        EXPECT_TRUE(finished) << "the job did not end in time\n" << page_.Log();
        return result;
    }
    void press(bool finish) {
        pressed_ = true;
        if (finish) engine_->AcceptResults();
        engine_->RequestStop();
    }

    zx::test::TempRoot root_;  // the server's machine root, also the test's
    zx::test::TempDir dir_;
    std::unique_ptr<zx::sim::DeviceProcess> device_;
    std::string product_, reference_;
    CRegistryKey settings_, autotune_, calibration_;
    harness::MainWindow window_;
    harness::Page page_;
    std::string output_;
    CMSIOHelper link_;
    std::unique_ptr<ScopedServerLink> scoped_;
    CCrossClock clock_;
    std::unique_ptr<CAutotuneRun> engine_;
    std::atomic<bool> pressed_{false};
};

// Cancel during the deep tune: the job fails (26) without a report, and the
// instrument is back as it was: the operator's tune loaded again, then the
// saved switches, master values and scanning written back; the settings and
// the calibration come back from their backups.
TEST_F(AcrossProcesses, CancelDuringTheDeepTuneRestoresTheInstrument) {
    // The operator's instrument.
    const double rf = representable(MCBRFFrequency, 239000000), lin = representable(MCBLinearityAdjust, -0.04);
    link_.SetControlBlockValue(0, MCBRFFrequency, rf);
    link_.SetControlBlockValue(0, MCBLinearityAdjust, lin);
    link_.SetControlBlockValue(0, MCBLMResMidPoint, 60);
    link_.SetControlBlockValue(0, MCBHMResMidPoint, 13700);
    link_.SetControlBlockValue(0, CBOperate, 0);
    link_.SetScanEventValue(0, SEScan, 0);
    autotune_.Write("AveragedScans", 7);
    page_.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_DEEP_TUNE_IN_PROGRESS) press(false);
    };
    EXPECT_FALSE(runJob(0));
    ASSERT_FALSE(page_.statuses.empty());
    EXPECT_EQ(page_.statuses.back(), STAGE_AUTOTUNE_FAILED) << page_.Log();
    EXPECT_TRUE(page_.Sent(STAGE_DEEP_TUNE_IN_PROGRESS));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(cb(MCBRFFrequency), rf);
    EXPECT_EQ(cb(MCBLinearityAdjust), lin);
    EXPECT_EQ(cb(MCBLMResMidPoint), 60);
    EXPECT_EQ(cb(MCBHMResMidPoint), 13700);
    EXPECT_EQ(cb(CBOperate), 0);
    EXPECT_EQ(se(0, SEScan), 0);
    std::string text;
    autotune_.Read("AveragedScans", text);
    EXPECT_EQ(text, "7");
    bool flag = false;
    autotune_.Read("DeepTuneSuccessful", flag);
    EXPECT_TRUE(flag);
}

// The server killed mid-job: the job ends with its failure code, the error
// on the page, and this program goes on.
TEST_F(AcrossProcesses, TheServerKilledMidJobEndsTheJob) {
    page_.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_SETUP_IN_PROGRESS)
            for (int pid : acqtest::serversOn(serverBus_->address())) ::kill(pid, SIGKILL);
    };
    EXPECT_FALSE(runJob(0));
    ASSERT_FALSE(page_.statuses.empty());
    EXPECT_EQ(page_.statuses.back(), STAGE_AUTOTUNE_FAILED) << page_.Log();
    EXPECT_TRUE(page_.Said("Instrument server error: ")) << page_.Log();
    bool flag = false;
    autotune_.Read("DeepTuneSuccessful", flag);
    EXPECT_TRUE(flag);  // the settings restored from their backups
}

// A manual calibration of a file the calibrant instrument acquired through
// the server: the fit is the calibrant's mass error at the acquisition's
// scan rate.
TEST_F(AcrossProcesses, ManualCalibrationOfAFileAcquiredFromTheCalibrant) {
    const calibrant::Model model = calibrant::DeviceModel(harness::calibrantMasses());
    link_.SetAcquisitionFilename(zx::installDir() + "\\cali\\data\\acquired.RAW");
    link_.SetControlBlockValue(0, MCBHMResMidPoint, model.hmOptimum);
    link_.SetControlBlockValue(0, CBPeakFormat, MSIO_PEAK_CENTROID);
    link_.SetControlBlockValue(0, CBScanTime, 0.5);
    link_.SetScanEventValue(0, SELoMass, 1);
    link_.SetScanEventValue(0, SEHiMass, 2000);
    link_.SetScanEventValue(0, SEScan, 1);
    link_.SetControlBlockValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE);
    link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_READYFORRUN);
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return int(cb(MCBAcquControlRdbk)) == MSIO_VI_READYFORRUN; }, 20000));
    link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_RUNNING);
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return int(cb(MCBAcquControlRdbk)) == MSIO_VI_RUNNING; }, 20000));
    zx::msg::waitKeepingMessages([] { return false; }, 2500);  // a few scans
    link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return int(cb(MCBAcquModeRdbk)) == MSIO_ACQU_TUNE; }, 20000));
    std::string raw;
    link_.GetDiskRawFileName(raw);
    ASSERT_FALSE(raw.empty());
    calibration_.Write("RawFile", raw);
    calibration_.Write("SpecifyRT", false);

    EXPECT_TRUE(runJob(2)) << page_.Log();
    EXPECT_EQ(page_.statuses, (std::vector<int>{STAGE_MANUAL_SUCCESSFUL})) << page_.Log();
    double c0 = 0;
    calibration_.Read("Coeff_CALIBRATION_MANUAL_0", c0);
    EXPECT_NEAR(c0, -(model.e0 + model.speedTerm * 1999 / 0.5), 2e-3);
}

TEST_F(AcrossProcesses, IonAbundanceCheckOfTheBuiltInBFBSpectrum) {
    calibration_.Write("IonCheck", 2);
    calibration_.Write("IonRawFile", "");
    EXPECT_TRUE(runJob(3)) << page_.Log();
    EXPECT_EQ(page_.statuses, (std::vector<int>{STAGE_ION_CHECK_SUCCESSFUL}));
}

// The bridge not registered in the machine root (as on a machine where the
// system was never installed): the server's raw data writer cannot create
// its raw file object. The server says which component could not be
// created (never that the path may be write protected), once: the job ends
// its calibration with the acquisition that failed, and nothing lands in
// cali/data.
TEST_F(AcrossProcesses, AWriterThatCannotBeCreatedIsNamedOnceAndEndsTheCalibration) {
    ASSERT_EQ(zx::reg::deleteTree(HKEY_CLASSES_ROOT, "Hostbridge.XRawStore"), ERROR_SUCCESS);
    page_.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_CALIBRATION_FAILED) press(false);
    };
    EXPECT_FALSE(runJob(1)) << page_.Log();
    ASSERT_FALSE(page_.statuses.empty());
    EXPECT_EQ(page_.statuses.back(), STAGE_CALIBRATION_FAILED) << page_.Log();
    EXPECT_EQ(std::count(page_.statuses.begin(), page_.statuses.end(), STAGE_CALIBRATION_INITIALIZING), 1)
        << page_.Log();
    EXPECT_TRUE(page_.Said("The calibration acquisition did not complete")) << page_.Log();
    // The boxes the server asked for arrive with the events; wait for them.
    zx::msg::waitKeepingMessages([&] { return !window_.boxes.empty(); }, 5000);
    zx::msg::waitKeepingMessages([] { return false; }, 500);
    std::string all;
    for (const std::string& b : window_.boxes) all += b + "\n----\n";
    ASSERT_EQ(window_.boxes.size(), 1u) << all << page_.Log();
    EXPECT_EQ(window_.boxes[0].rfind("Unable to create raw file " + zx::installDir() + "/cali/data/RawFileSlowHM.RAW.\n", 0),
              0u)
        << window_.boxes[0];
    EXPECT_NE(window_.boxes[0].find("The component \"Hostbridge.XRawStore\" could not be created: it is not "
                                    "registered (0x800401F3)."),
              std::string::npos)
        << window_.boxes[0];
    EXPECT_EQ(window_.boxes[0].find("write protected"), std::string::npos) << window_.boxes[0];
    EXPECT_TRUE(std::filesystem::is_empty(zx::installDir() + "/cali/data"));
}

// The product's simulated instrument: its sample is no calibrant. A full
// autotune fails (26) and everything comes back.
class OnThePlainInstrument : public AcrossProcesses {
protected:
    std::vector<std::string> deviceCommand() override {
        return {"/usr/bin/env", "ZORVEX_ROOT=" + deviceRoot(),
                "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(), bin("acqhost"), "--link=device"};
    }
};

TEST_F(OnThePlainInstrument, AFullAutotuneFailsCleanly) {
    // Searches of a few steps only.
    autotune_.Write("ResoTuneLoopMax", DWORD{5});
    const double rf = representable(MCBRFFrequency, 239000000);
    link_.SetControlBlockValue(0, MCBRFFrequency, rf);
    link_.SetControlBlockValue(0, MCBHMResMidPoint, 13700);
    link_.SetControlBlockValue(0, CBOperate, 0);
    link_.SetScanEventValue(0, SEScan, 0);
    autotune_.Write("AveragedScans", 3);
    EXPECT_FALSE(runJob(0, 300000));
    ASSERT_FALSE(page_.statuses.empty());
    EXPECT_EQ(page_.statuses.back(), STAGE_AUTOTUNE_FAILED) << page_.Log();
    EXPECT_TRUE(page_.Sent(STAGE_RESOLUTION_TUNE_FAILED)) << page_.Log();
    EXPECT_NE(engine_->FailureWord() & (FAIL_WIDTH_OPTIMISATION | FAIL_COARSE_HM_SEARCH), 0u);
    EXPECT_EQ(cb(MCBRFFrequency), rf);
    EXPECT_EQ(cb(MCBHMResMidPoint), 13700);
    EXPECT_EQ(cb(CBOperate), 0);
    EXPECT_EQ(se(0, SEScan), 0);
    std::string text;
    autotune_.Read("AveragedScans", text);
    EXPECT_EQ(text, "3");
    bool flag = false;
    autotune_.Read("ResolutionTuneSuccessful", flag);
    EXPECT_TRUE(flag);
}

// Whole jobs on the calibrant that pass, with Finish pressed once the report
// is ready: the full autotune from an untuned instrument, and the mass
// scale calibration of an instrument already tuned.
struct PassingJob {
    const char* name;
    int mode;
    bool tunedBefore;
    std::vector<int> before, after;  // the statuses around the passes' 17, 18
};

void PrintTo(const PassingJob& job, std::ostream* os) { *os << job.name; }

class PassingJobsAcrossProcesses : public AcrossProcesses, public ::testing::WithParamInterface<PassingJob> {};

TEST_P(PassingJobsAcrossProcesses, OnTheCalibrant) {
    const PassingJob& job = GetParam();
    const calibrant::Model model = calibrant::DeviceModel(harness::calibrantMasses());
    // The operator's instrument.
    if (job.tunedBefore) {
        link_.SetControlBlockValue(0, MCBRFFrequency, model.rfOptimum);
        link_.SetControlBlockValue(0, MCBHMResMidPoint, model.hmOptimum);
        link_.SetControlBlockValue(0, MCBLMResMidPoint, model.lmOptimum);
        link_.SetControlBlockValue(0, MCBLinearityAdjust, model.linearityOptimum);
    } else {
        link_.SetControlBlockValue(0, MCBRFFrequency, 239000000);
        link_.SetControlBlockValue(0, MCBHMResMidPoint, 13700);
        link_.SetControlBlockValue(0, MCBLMResMidPoint, 60);
        link_.SetControlBlockValue(0, MCBLinearityAdjust, representable(MCBLinearityAdjust, -0.04));
    }
    // The autotune method of this instrument's own settings: the tuned
    // values' precision on the calibrant is measured against its optima,
    // not against the shipped method's start (the linearity search may stop
    // at its start value within the width tolerance).
    link_.ExportTuneFile(zx::installDir() + "\\cali\\methods\\autosave.tune");
    // ... saved into the current tune file.
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    link_.ExportTuneFile(tuneFile);
    const tunefile::Settings saved = tunefile::Read(zx::mapPath(tuneFile));
    ASSERT_EQ(saved.count("error"), 0u);

    EXPECT_TRUE(runJob(job.mode)) << page_.Log();
    // The job kept the operator's tune file as it was (the results are the
    // instrument's and the settings', not the file's).
    const tunefile::Settings after = tunefile::Read(zx::mapPath(tuneFile));
    EXPECT_TRUE(after == saved) << tunefile::Differences(saved, after);
    // Six calibration passes, each initialising and then acquiring.
    std::vector<int> expected = job.before;
    for (int pass = 0; pass < 6; ++pass)
        expected.insert(expected.end(), {STAGE_CALIBRATION_INITIALIZING, STAGE_CALIBRATION_IN_PROGRESS});
    expected.insert(expected.end(), job.after.begin(), job.after.end());
    EXPECT_EQ(page_.statuses, expected) << page_.Log();
    EXPECT_EQ(engine_->FailureWord(), 0u);

    // Finish: the tuned values on the instrument, read back from the server,
    // and in the settings.
    auto number = [&](const char* name) {
        double v = -12345;
        autotune_.Read(name, v);
        return v;
    };
    EXPECT_EQ(cb(MCBRFFrequency), representable(MCBRFFrequency, model.rfOptimum));
    EXPECT_NEAR(cb(MCBHMResMidPoint), model.hmOptimum, 1.0);
    EXPECT_NEAR(cb(MCBLMResMidPoint), model.lmOptimum, 10.0);
    EXPECT_NEAR(cb(MCBLinearityAdjust), model.linearityOptimum, 0.02);
    // The settings hold the tuned values; the instrument holds them to its
    // own resolution.
    for (MSIOCBDataMember m : {MCBRFFrequency, MCBHMResMidPoint, MCBLMResMidPoint, MCBLinearityAdjust}) {
        const char* name = m == MCBRFFrequency     ? "RFFrequency"
                           : m == MCBHMResMidPoint ? "HMResMidPoint"
                           : m == MCBLMResMidPoint ? "LMResMidPoint"
                                                   : "LinearityAdjust";
        EXPECT_EQ(representable(m, number(name)), cb(m)) << name;
    }

    // The report passes; the tuned block's other settings are its.
    ASSERT_EQ(reports().size(), 1u);
    CTuneReportFile report;
    ASSERT_TRUE(report.OpenReport(reports()[0], CTuneReportFile::kOpenRead));
    EXPECT_TRUE(report.GetHeader().Pass);
    const CTuneParameters& p = report.GetParameters();
    EXPECT_NEAR(number("LMRes"), p.SPLoMassRes, 0.005);
    EXPECT_NEAR(number("HMRes"), p.SPHiMassRes, 0.005);
    EXPECT_NEAR(number("IonEnergy"), p.SPIonEnergy, 0.005);
    EXPECT_NEAR(number("RFLensBias"), p.SPRFLensBias, 0.005);

    // The first pass's fit (the slow high-mass shift, on the uncorrected
    // instrument) is the calibrant's mass error at its scan rate (2000 amu
    // in the shortened settings' 0.5 s): the correction x - e(x).
    const double rate = 2000.0 / 0.5;
    bool valid = false;
    calibration_.Read("CoeffFlag_CALIBRATION_SLOW_HM", valid);
    EXPECT_TRUE(valid);
    double c[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) calibration_.Read(zx::cformat("Coeff_CALIBRATION_SLOW_HM_%d", i), c[i]);
    EXPECT_NEAR(c[0], -(model.e0 + model.speedTerm * rate), 2e-3);
    EXPECT_NEAR(c[1], 1 - model.e1, 2e-6);
    EXPECT_NEAR(c[2], -model.e2, 2e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, PassingJobsAcrossProcesses,
    ::testing::Values(PassingJob{"FullAutotune", 0, false, {1, 2, 4, 34, 5, 6, 8, 13, 14, 16}, {20, 27}},
                      PassingJob{"MassScaleCalibration", 1, true, {1, 2, 4, 34}, {20}}),
    [](const ::testing::TestParamInfo<PassingJob>& i) { return std::string(i.param.name); });
