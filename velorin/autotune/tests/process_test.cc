// The engine across processes, with three programs: the calibrant
// instrument (zorvex-calibrantdevice, in a machine root and on a bus of its
// own, showing the calibrant of the reference files the calibration reads),
// the server (acqhost on the "Client" link, started over the bus when the
// link creates "Acqhost.TuneProxy") and this test holding the real link and
// running the engine on a worker thread while this thread plays the
// user-interface thread. The engine's fixed waits pass at once, its polls
// of the instrument run in real time; the instrument scans at a time-lapse
// pace. Outcomes are checked against the calibrant's law.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "RunHarness.h"
#include "TuneFileSettings.h"
#include "acqhost/app/tests/server_client.h"
#include "acqhost/app/tests/status_log.h"
#include "acqhost/sim/testdevice/DeviceProcess.h"
#include "diagsheet/TuneReport.h"
#include "hostbridge/hostfile/rawclaim.h"
#include "platform/base/cnum.h"
#include "platform/base/registry.h"
#include "platform/bus/bus.h"
#include "platform/bus/tests/namegate/namegate.h"
#include "platform/com/comerror.h"
#include "platform/kobj/kobj.h"
#include "tunecal/AutotuneTables.h"
#include "tunecal/VelorinCalibration.h"
#include "velorin/autotune/DetectorGain.h"
#include "velorin/autotune/Holder.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/autotune/testing/CrossClock.h"
#include "velorin/link/MSIOHelper.h"

using namespace autotune;

using acqtest::representable;

class AcrossProcesses : public ::testing::Test, protected acqtest::HostProcesses {
protected:
    void SetUp() override {
        ASSERT_TRUE(setUpHost(dir_.path()));
        std::error_code ec;
        for (const char* d : {"/cali/data", "/cali/ref", "/cali/methods", "/cali/report"})
            std::filesystem::create_directories(zx::installDir() + d, ec);
        files_ = std::make_unique<harness::CalibrantFiles>(zx::installDir() + "/cali/ref");
        // (It serves the whole case, however long: the table of take-overs
        // serves itself from one instrument for a few minutes.)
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
        harness::WriteCrossProcessSettings(autotune_, calibration_, *files_);

        // The instrument up, pumped down and identified.
        ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return cb(MCBVacStatusRdbk) == 3; }, 20000))
            << device_->output();
    }
    // The calibrant instrument in its root and on its bus, with the
    // calibrant of the reference files, scanning ten times as fast as its
    // scan times.
    virtual std::vector<std::string> deviceCommand() {
        return {"/usr/bin/env", "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(),
                bin("zorvex-calibrantdevice"), "--root", deviceRoot(), "--reference", files_->low,
                "--reference", files_->high, "--reference", files_->whole, "--scan-pace", "10",
                "--hold-start", holdFile()};
    }
    // The instrument holds an acquisition's start at a set control state (it
    // does not take it) from holdStart until releaseStart.
    std::string holdFile() const { return dir_.path() + "/hold-start"; }
    void holdStart(int state) {
        {
            std::ofstream(holdFile() + ".part") << state << "\n";
        }
        std::filesystem::rename(holdFile() + ".part", holdFile());
    }
    void releaseStart() {
        std::error_code ec;
        std::filesystem::remove(holdFile(), ec);
    }
    void TearDown() override {
        // As the program's end: nothing waits for a host run to end.
        PendingPutBack::Abandon();
        engine_.reset();
        scoped_.reset();
        if (link_.IsConnected()) link_.Disconnect();
        zx::prompt::setAnswerHook({});
        SetCurrentUserTuneViewMode(3);
        device_.reset();
        tearDownHost();
    }

    // The instrument's law.
    static calibrant::Model instrumentModel() {
        const auto masses = calibrant::CalibrantMasses();
        return calibrant::DeviceModel(std::vector<double>(masses.begin(), masses.end()));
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
    // Until the instrument has uploaded n scans of an acquisition under way
    // (the server has them, and its writer has been handed them); false
    // when they did not come within a minute.
    bool scansUploaded(int n) {
        int scans = 0;
        return zx::msg::waitKeepingMessages(
            [&] {
                uint32_t index = 0;
                CMSIOScanEvent scan;
                while (scans < n && link_.GetNextUploadDirtyScanEvent(index, scan)) ++scans;
                return scans >= n;
            },
            60000);
    }
    // A raw file's device, inode and change time ("" while it is not there).
    static std::string stampOf(const std::string& raw) {
        struct stat st {};
        if (::stat(raw.c_str(), &st) != 0) return "";
        return zx::cformat("%llu %llu %lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                           static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_ctim.tv_sec),
                           st.st_ctim.tv_nsec);
    }
    // Until the server's writer has written the raw file since its stamp
    // was `before` and has closed it. It does so after the acquisition's
    // steps, in its own time (on a loaded machine it may not have begun when
    // they are over, and a read while it completes the file may find the
    // file busy); it holds its claim on the file from before it makes or
    // opens it until it has closed it. False when that did not come within
    // two minutes.
    static bool writtenAndClosed(const std::string& raw, const std::string& before) {
        const std::filesystem::path p(raw);
        return zx::test::waitUntil(
            [&] {
                return stampOf(raw) != before &&
                       !hostfile::RawClaimHeld(hostfile::RawClaimPath(p.parent_path().string(), p.filename().string()));
            },
            120000);
    }

    // The operator's values a job changes, as the server holds them: the
    // test switches the instrument off and sets the cone first (a tune the
    // job's settings are not).
    struct OperatorsValues {
        std::string file;
        double hm, low, high, scanning;
    };
    OperatorsValues operatorsValues() {
        link_.SetControlBlockValue(0, CBOperate, 0);
        link_.SetControlBlockValue(0, CBLCConeDAC, 45);
        OperatorsValues v{{}, cb(MCBHMResMidPoint), se(0, SELoMass), se(0, SEHiMass), se(0, SEScan)};
        EXPECT_TRUE(link_.GetAcquisitionFilename(v.file));
        return v;
    }
    void expectOperatorsValues(const OperatorsValues& v) {
        std::string file;
        EXPECT_TRUE(link_.GetAcquisitionFilename(file));
        EXPECT_EQ(file, v.file);
        EXPECT_EQ(cb(MCBAcquMode), MSIO_ACQU_TUNE);
        EXPECT_EQ(cb(CBOperate), 0);
        EXPECT_EQ(cb(CBLCCalResPress), 0);
        EXPECT_EQ(cb(CBLCSwitchFlow), 0);
        EXPECT_EQ(cb(CBLCConeDAC), 45);
        EXPECT_EQ(cb(MCBHMResMidPoint), v.hm);
        EXPECT_EQ(se(0, SELoMass), v.low);
        EXPECT_EQ(se(0, SEHiMass), v.high);
        EXPECT_EQ(se(0, SEScan), v.scanning);
    }
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(zx::installDir() + "/cali/report"))
            if (e.path().extension() == ".zorvexreport") out.push_back(e.path().string());
        return out;
    }

    // Runs the job on a worker while this thread hands the uploads to the
    // engine and presses Finish once the report is ready (a script may press
    // earlier); a poll of the test's own, when given, comes instead of that
    // press, after each hand-over.
    bool runJob(int mode, int timeoutMs = 120000, const std::function<void()>& poll = {}) {
        engine_ = std::make_unique<CAutotuneRun>(engineClock_ ? engineClock_ : &clock_);
        bool result = false;
        const bool finished = harness::RunOnWorker(
            *engine_, mode, &output_, &page_,
            [&] {
                // Each scan event once per poll, as the window's upkeep
                // takes them: an instrument that scans faster than this
                // thread fetches (a slow build) never keeps it from the
                // job's messages.
                uint32_t index = 0;
                CMSIOScanEvent scan;
                std::vector<uint32_t> batch;
                while (link_.GetNextUploadDirtyScanEvent(index, scan)) {
                    CMSIOControlBlock block;
                    engine_->OnScanEventUploaded(index, scan, block);
                    if (std::find(batch.begin(), batch.end(), index) != batch.end()) break;
                    batch.push_back(index);
                }
                if (poll)
                    poll();
                else if (!pressed_ && page_.Said("Calibration Report Ready."))
                    press(true);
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
    std::string product_;
    std::unique_ptr<harness::CalibrantFiles> files_;
    CRegistryKey settings_, autotune_, calibration_;
    harness::MainWindow window_;
    harness::Page page_;
    std::string output_;
    CMSIOHelper link_;
    std::unique_ptr<ScopedServerLink> scoped_;
    CCrossClock clock_;
    CEngineClock* engineClock_ = nullptr;  // the jobs' clock when not clock_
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
    const calibrant::Model model = instrumentModel();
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
    ASSERT_TRUE(scansUploaded(4));
    link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return int(cb(MCBAcquModeRdbk)) == MSIO_ACQU_TUNE; }, 20000));
    std::string raw;
    link_.GetDiskRawFileName(raw);
    ASSERT_FALSE(raw.empty());
    // The job reads the file once the server's writer has made and closed
    // it (there was none before).
    ASSERT_TRUE(writtenAndClosed(zx::mapPath(raw), ""));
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

// The detector gain calibration's worker run against the instrument, its
// page on this thread (onMessage hears each message as it comes, poll is
// called whenever this thread wakes); asked to stop when it has not ended
// within 2 minutes.
struct GainRun {
    bool ended = false;      // within the 2 minutes
    int statusChanges = 0;   // the end's WM_STATUSCHANGED
    std::vector<std::string> said;
    std::string Said() const {
        std::string all;
        for (const std::string& l : said) all += l + "\n";
        return all;
    }
};
GainRun RunDetectorGain(DetectorGainParams& block, const std::function<void(const std::string&)>& onMessage = {},
                        const std::function<void()>& poll = {}) {
    struct Messages : zx::msg::MessageTarget {
        DetectorGainParams* block = nullptr;
        std::function<void(const std::string&)> onMessage;
        GainRun run;
        LRESULT handleMessage(UINT msg, WPARAM, LPARAM) override {
            if (msg == detgain::WmOutputMessage()) {
                run.said.push_back(block->strMessage);
                if (onMessage) onMessage(block->strMessage);
            }
            if (msg == detgain::WmStatusChanged()) ++run.statusChanges;
            return 0;
        }
    } page;
    page.block = &block;
    page.onMessage = onMessage;
    block.pPage = &page;
    block.hEvents[0] = CreateEvent(nullptr, TRUE, TRUE, nullptr);  // started at once
    block.hEvents[1] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE worker = CreateThread(nullptr, 0, DetectorGainCalibrationThread, &block, 0, nullptr);
    page.run.ended = zx::msg::waitKeepingMessages(
        [&] {
            if (poll) poll();
            return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0;
        },
        120000);
    if (!page.run.ended) {
        SetEvent(block.hEvents[1]);
        zx::msg::waitKeepingMessages([&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, 30000);
    }
    CloseHandle(worker);
    CloseHandle(block.hEvents[0]);
    CloseHandle(block.hEvents[1]);
    block.pPage = nullptr;
    return page.run;
}

// The engine's clock across processes (CCrossClock) whose pauses, the
// detector gain worker's settling times, last until the instrument has
// settled at the RF lens bias and detector voltage set since the last
// pause: its read-backs show them, and it has made two scans since (a scan
// it made before may still be on its way to the server). A pause that
// passes at once can leave the worker, on a loaded machine, a scan the
// instrument made at the values before. (Bounded by a minute: an
// instrument that no longer scans, after the worker's end, ends the pause
// then.)
class SettledAtEachPause : public CEngineClock {
public:
    uint64_t Now() override { return m_Clock.Now(); }
    bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) override {
        if (kind == SleepKind::Pause) {
            const std::pair<double, double> set{value(CBLCRFLensBias), value(CBDetector)};
            if (set != m_Settled) settle(stop);
            m_Settled = set;
        }
        return m_Clock.Sleep(ms, stop, kind);
    }
    void Wake() override { m_Clock.Wake(); }

private:
    static double value(MSIOCBDataMember member) {
        double v = std::nan("");
        try {
            MSIOHelper().GetControlBlockValue(0, member, v);
        } catch (const zx::com::ComError&) {
        }
        return v;
    }
    // Whether the read-back shows the value set, as its record holds it (the
    // detector's supply is negative: its read-back is below zero).
    static bool readsBack(MSIOCBDataMember setPoint, MSIOCBDataMember readBack, double sign) {
        CMSIOControlBlock record;
        record.SetValue(readBack, sign * value(setPoint));
        return value(readBack) == record.GetValue(readBack);
    }
    static void settle(const std::atomic<bool>& stop) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        auto waiting = [&] { return !stop && std::chrono::steady_clock::now() < until; };
        while (waiting() && !(readsBack(CBLCRFLensBias, CBLCRFLensBiasRdbk, 1) &&
                              readsBack(CBDetector, CBDetectorRdbk, -1)))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Each scan the instrument makes sets its run time's read-back.
        double last = value(MCBAcquRTRdbk);
        for (int scans = 0; scans < 2 && waiting();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const double now = value(MCBAcquRTRdbk);
            if (now != last) ++scans;
            last = now;
        }
    }
    CCrossClock m_Clock;
    std::pair<double, double> m_Settled{std::nan(""), std::nan("")};  // the bias and voltage settled at
};

// The detector gain calibration's worker on the calibrant instrument, whose
// raw detector scans hold single ions: the gains it measures are the law's
// and the voltage it finds is the law's voltage for the target gain, to
// the detector's step; the instrument has its RF lens bias and detector
// voltage back. Each measurement is of scans the instrument made once it
// had settled at the values the worker set (its pauses end then).
TEST_F(AcrossProcesses, DetectorGainCalibrationFindsTheVoltageOfTheInstrumentsLaw) {
    const calibrant::IonWindow law = *instrumentModel().ions;
    link_.SetControlBlockValue(0, CBDetector, 1234);
    link_.SetControlBlockValue(0, CBLCRFLensBias, 4.5);
    link_.SetScanEventValue(0, DMCentreMass, 500);
    const double detector = cb(CBDetector), bias = cb(CBLCRFLensBias);

    SettledAtEachPause settled;
    DetectorGainParams block;
    block.pClock = &settled;
    const GainRun run = RunDetectorGain(block);
    const std::string all = run.Said();
    ASSERT_TRUE(run.ended) << all;
    EXPECT_EQ(run.statusChanges, 1);
    EXPECT_NE(std::find(run.said.begin(), run.said.end(), "Tune process completed"), run.said.end()) << all;
    harness::ExpectGainsByTheLaw(law, block.dResultVoltage);
    EXPECT_GE(block.dFitCorrelation, 0.9975);
    EXPECT_EQ(cb(CBDetector), detector);
    EXPECT_EQ(cb(CBLCRFLensBias), bias);
}

// The bridge not registered in the machine root (as on a machine where the
// system was never installed): the server's raw data writer cannot create
// its raw file object. The server says which component could not be
// created (never that the path may be write protected), once: the job ends
// its calibration with the acquisition that failed, naming its file, with
// no reinjection and no advice about the calibrant's flow, and nothing
// lands in cali/data.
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
    EXPECT_TRUE(page_.Said("The acquisition into " + zx::installDir() +
                           "/cali/data/RawFileSlowHM.RAW ended without its raw file: the instrument server could not "
                           "make or write it (its message says why)."))
        << page_.Log();
    EXPECT_FALSE(page_.Said(autotune::AdviceText(autotune::Advice::Calibration))) << page_.Log();
    // The boxes the server asked for arrive with the events; wait for them.
    zx::msg::waitKeepingMessages([&] { return !window_.boxes.empty(); }, 60000);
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

// Mended: an acquisition of the calibration that another program of the
// instrument ends (here a client of the server setting it post run, as a
// tune window's Stop Acquiring did) is said as what it was: the page names
// the file and says it was stopped from outside the job, never that the
// server could not make or write its raw file (the server made it and said
// nothing). The job ends at that acquisition.
TEST_F(AcrossProcesses, AnAcquisitionEndedFromOutsideTheJobIsSaidAsSuchNotAsARawFileTheServerCouldNotMake) {
    page_.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_CALIBRATION_IN_PROGRESS && !pressed_) {
            link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
        }
        if (code == STAGE_CALIBRATION_FAILED) press(false);
    };
    EXPECT_FALSE(runJob(1)) << page_.Log();
    ASSERT_FALSE(page_.statuses.empty());
    EXPECT_EQ(page_.statuses.back(), STAGE_CALIBRATION_FAILED) << page_.Log();
    EXPECT_EQ(std::count(page_.statuses.begin(), page_.statuses.end(), STAGE_CALIBRATION_IN_PROGRESS), 1)
        << page_.Log();
    EXPECT_TRUE(page_.Said("The acquisition into " + zx::installDir() +
                           "/cali/data/RawFileSlowHM.RAW ended before it was complete: it was stopped from "
                           "outside the job."))
        << page_.Log();
    EXPECT_EQ(page_.Log().find("could not make or write"), std::string::npos) << page_.Log();
    zx::msg::waitKeepingMessages([] { return false; }, 500);
    EXPECT_TRUE(window_.boxes.empty()) << window_.boxes.front();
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
// scale calibration of the instrument as it comes (tuned).
struct PassingJob {
    const char* name;
    int mode;
    bool tunedBefore;
    std::vector<int> before, after;  // the statuses around the passes' 17, 18
};

void PrintTo(const PassingJob& job, std::ostream* os) { *os << job.name; }

class PassingJobsAcrossProcesses : public AcrossProcesses, public ::testing::WithParamInterface<PassingJob> {
protected:
    // The calibration's coefficients of a type, from the registry.
    std::vector<double> coefficients(const char* suffix) {
        DWORD n = 0;
        calibration_.Read(zx::cformat("CoeffNum_%s", suffix), n);
        std::vector<double> c(std::min<DWORD>(n, 5), 0.0);
        for (size_t i = 0; i < c.size(); ++i) calibration_.Read(zx::cformat("Coeff_%s_%zu", suffix, i), c[i]);
        return c;
    }
};

TEST_P(PassingJobsAcrossProcesses, OnTheCalibrant) {
    const PassingJob& job = GetParam();
    const calibrant::Model model = instrumentModel();
    // The operator's instrument, kept in the autosave tune the job imports
    // again at its end.
    if (job.tunedBefore) {
        link_.SetControlBlockValue(0, MCBRFFrequency, model.rfOptimum);
        link_.SetControlBlockValue(0, MCBHMResMidPoint, model.hmOptimum);
        link_.SetControlBlockValue(0, MCBLMResMidPoint, model.lmOptimum);
        link_.SetControlBlockValue(0, MCBLinearityAdjust, model.linearityOptimum);
    } else {
        link_.SetControlBlockValue(0, MCBRFFrequency, 239000000);
        link_.SetControlBlockValue(0, MCBHMResMidPoint, 13300);
        link_.SetControlBlockValue(0, MCBLMResMidPoint, 35);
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
    // and in the settings; the resolution where the law puts it (the
    // autotune's search from its own start values, 100 above the HM
    // optimum and 20 below the LM one).
    auto number = [&](const char* name) {
        double v = -12345;
        autotune_.Read(name, v);
        return v;
    };
    EXPECT_EQ(cb(MCBRFFrequency), representable(MCBRFFrequency, model.rfOptimum));
    harness::ExpectTunedByTheLaw(model, cb(MCBHMResMidPoint), cb(MCBLMResMidPoint), cb(MCBLinearityAdjust));
    if (job.tunedBefore) {
        EXPECT_EQ(cb(MCBHMResMidPoint), model.hmOptimum);
        EXPECT_EQ(cb(MCBLMResMidPoint), model.lmOptimum);
    }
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
    // The detector's read-back (negative on the instrument) shown as the
    // voltage it holds, to its converter's step.
    EXPECT_NEAR(p.RBDetectorVolts, p.SPDetectorVolts, 2.3);

    // Every scan of the passes runs over 0 to 2000 amu in the shortened
    // settings' 0.5 s. The instrument's error at that rate, and the 1/64 amu
    // the downloaded table truncates it to.
    const double rate = 2000.0 / 0.5;
    auto error = [&](double m) { return calibrant::MeasuredMass(model, m, rate) - m; };
    constexpr double kTableStep = 1.0 / 64;

    // The first pass (the slow high-mass shift, on the uncorrected
    // instrument) measured the law's errors, and its fit is the correction
    // x - e(x) over the sodium iodide clusters.
    const CTuneCalibration& first = report.GetCalibration(CALTYPE_SLOW_HM);
    ASSERT_GE(first.GetPeakCount(), 13u);
    for (DWORD k = 0; k < first.GetPeakCount(); ++k)
        EXPECT_NEAR(first.MassError[k], error(first.RefPeak[k]), 0.01) << first.RefPeak[k];
    const std::vector<double> hm = coefficients("CALIBRATION_SLOW_HM");
    ASSERT_EQ(hm.size(), 3u);
    EXPECT_NEAR(hm[0], -(model.e0 + model.speedTerm * rate), 2e-3);
    EXPECT_NEAR(hm[1], 1 - model.e1, 2e-6);
    EXPECT_NEAR(hm[2], -model.e2, 2e-9);
    // The low-mass shift was measured on the instrument corrected by the
    // first pass: it finds the bend below m/z 173 (and what the table's
    // truncation left), on the axis reflected at 173.
    const std::vector<double> lm = coefficients("CALIBRATION_SLOW_LM");
    ASSERT_EQ(lm.size(), 3u);
    EXPECT_NEAR(lm[0], 0, kTableStep);
    EXPECT_NEAR(lm[1], 1 + model.eLow, 2e-4);
    EXPECT_NEAR(lm[2], 0, 2e-6);

    // The correction the server downloads, over the whole mass range, is the
    // instrument's error to the table's step: below 173 too, where the
    // low-mass pass put back what the first pass's table left.
    int from = 0, to = 0;
    CAcqhostCalibration::GetTableMassRange(from, to);
    CAcqhostCalibration accepted;
    std::vector<int32_t> table(size_t(accepted.GetMassCalibrationTable({})));
    ASSERT_EQ(accepted.GetMassCalibrationTable(table), to - from + 1);
    for (int m = std::max(from, 0); m <= to; ++m)
        EXPECT_NEAR(table[size_t(m - from)] / 64.0, error(m), kTableStep + 2e-3) << "m/z " << m;

    // The checks (the last passes) measured the instrument corrected: every
    // calibrant mass within the table's step of its reference, where the
    // uncorrected errors were 0.07 to 0.18 amu.
    for (DWORD type : {DWORD(CALTYPE_FAST), DWORD(CALTYPE_SLOW)}) {
        const CTuneCalibration& check = report.GetCalibration(type);
        ASSERT_EQ(check.GetPeakCount(), DWORD(calibrant::CalibrantMasses().size())) << type;
        for (DWORD k = 0; k < check.GetPeakCount(); ++k) {
            EXPECT_GT(error(check.RefPeak[k]), 2 * kTableStep) << check.RefPeak[k];
            EXPECT_LT(std::fabs(check.MassError[k]), 2 * kTableStep) << type << " " << check.RefPeak[k];
        }
    }
    double largest = 1;
    calibration_.Read("dMaxAbsResidual", largest);
    EXPECT_LT(largest, 2 * kTableStep);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, PassingJobsAcrossProcesses,
    ::testing::Values(PassingJob{"FullAutotune", 0, false, {1, 2, 4, 34, 5, 6, 8, 13, 14, 16}, {20, 27}},
                      PassingJob{"MassScaleCalibration", 1, true, {1, 2, 4, 34}, {20}}),
    [](const ::testing::TestParamInfo<PassingJob>& i) { return std::string(i.param.name); });

// ---- another program takes the instrument ----------------------------------------------------

// A stage of a job where a host run takes the instrument.
struct TakenStage {
    const char* name;
    int mode;             // -1: the detector gain calibration
    int status;           // the stage's status, or
    const char* message;  // the detector gain calibration's message that begins so
    // The host run is started once the job has reached its next fixed pause
    // (the injection's post-injection delay of 15 s), which holds the job
    // until the run holds the instrument.
    bool heldAtThePause = false;
    bool untilTheRunEnds = false;  // the run (a short one) goes on to its end
};
void PrintTo(const TakenStage& s, std::ostream* os) { *os << s.name; }

class AHostRunTakesTheInstrument : public AcrossProcesses, public ::testing::WithParamInterface<TakenStage> {};

// The engine's clock across processes (CCrossClock) that, once armed, holds
// the job at its next fixed pause: there it starts the host run (atThePause)
// and holds the job until the server says that the run holds the
// instrument. The take-over comes at that moment for certain, however the
// machine is loaded: the job cannot meet the run before (started earlier,
// the run could take the instrument while the job still ran towards the
// pause, and the job said so before the pause was reached).
class HeldAtAPause : public CEngineClock {
public:
    uint64_t Now() override { return m_Clock.Now(); }
    bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) override {
        if (kind == SleepKind::Pause && armed.exchange(false)) {
            if (atThePause) atThePause();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!IsHostRun(ServerHolder()) && !stop && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            held = IsHostRun(ServerHolder());
            heldUntil = Now();
        }
        return m_Clock.Sleep(ms, stop, kind);
    }
    void Wake() override { m_Clock.Wake(); }
    std::atomic<bool> armed{false};
    // Called on the job's thread at the armed pause, before the hold.
    std::function<void()> atThePause;
    // Whether the host run held the instrument when the hold ended, and the
    // run's time then.
    std::atomic<bool> held{false};
    std::atomic<uint64_t> heldUntil{0};

private:
    CCrossClock m_Clock;
};

// Mended: a host run (the host program, a process of its own) that takes the
// instrument during a job ends the running stage within seconds, saying that
// another program took it: the full autotune's resolution tune (it went on
// with the run's scans and failed minutes later for a peak it could not
// find), the calibration's acquisition (said in other words, as stopped from
// outside the job, with no line in the error log), the detector gain
// calibration's ion counting (it said that the instrument did not answer),
// and between two stages of the full autotune (the injection's waits did
// not look: said 12.7 s and 27.5 s late, after the deep tune's success):
// every stage says it in the same words, within a second of the run's
// clock, with one line in the error log. The job's end leaves the instrument to the run (the
// operator's switches written back stopped it), which starts. Sound
// behaviour: the run goes on to its end and records its scans; once it has
// left the instrument the job's put-back (the main window's upkeep, played
// here) makes the server hold the operator's values again: the acquisition
// file name (the server kept the job's raw file), the tune mode, the
// switches, the tune with its unsaved changes and the modified flag.
TEST_P(AHostRunTakesTheInstrument, TheStageSaysSoWithinSecondsAndTheRunStarts) {
    const TakenStage& stage = GetParam();
    const std::string hostLog = dir_.path() + "/host.log";
    CMSStrings logs;  // this program's error log in this root's install folder
    // A run of 3 s, and the operator's tune with an unsaved change.
    std::string demo;
    if (stage.untilTheRunEnds) {
        ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-demo") + "' --analysis-time 0.05 2>&1", &demo), 0) << demo;
    }
    const OperatorsValues before = operatorsValues();
    const bool modified = link_.GetModifiedFlag();
    // (Started on the job's thread when the job is held at its pause.)
    std::atomic<pid_t> host{-1};
    using clock = std::chrono::steady_clock;
    clock::time_point holdsAt{}, endedAt{};
    HeldAtAPause held;
    if (stage.heldAtThePause) {
        engineClock_ = &held;
        autotune_.Write("AutoPostInjectDelayTime", 15.0);
    }
    auto takeTheInstrument = [&] {
        if (host > 0) return;
        host = zx::startProgram({bin("zorvex-host"), "--raw", zx::installDir() + "/data/host.raw", "--method",
                                 zx::installDir() + "/methods/demo.meth", "--timeout", "60"},
                                zx::test::withTestActivationBound({}), hostLog);
    };
    held.atThePause = takeTheInstrument;
    auto reached = [&] {
        if (stage.heldAtThePause) {
            if (host < 0) held.armed = true;
        } else {
            takeTheInstrument();
        }
    };
    // The moment this thread first reads from the server that the run holds
    // the instrument (the host's own start-up is no time of the job's).
    auto watch = [&] {
        if (host > 0 && holdsAt == clock::time_point{} && IsHostRun(ServerHolder())) holdsAt = clock::now();
    };
    auto ended = [&] {
        if (endedAt == clock::time_point{}) endedAt = clock::now();
    };
    std::string log;
    // The run's time when the job said the take-over, and the statuses it
    // sent from the take-over on.
    uint64_t saidAt = 0;
    std::vector<int> statusesAfter;
    if (stage.mode >= 0) {
        page_.onStatus = [&](harness::Page&, int code) {
            if (host > 0) statusesAfter.push_back(code);
            if (code == stage.status) reached();
            if (code == FailureStatusOf(stage.mode) || code == STAGE_CALIBRATION_FAILED ||
                code == STAGE_RESOLUTION_TUNE_FAILED) {
                ended();
                press(false);
            }
        };
        page_.onOutput = [&](harness::Page&, const std::string& line) {
            if (!saidAt && line.find(InstrumentTakenText()) != std::string::npos) saidAt = held.Now();
        };
        EXPECT_FALSE(runJob(stage.mode, 120000, watch)) << page_.Log();
        log = page_.Log();
        engineClock_ = nullptr;
    } else {
        DetectorGainParams block;
        block.pClock = &clock_;
        const GainRun run = RunDetectorGain(
            block,
            [&](const std::string& m) {
                if (m.rfind(stage.message, 0) == 0) reached();
                if (m.find("Tune aborted!") != std::string::npos || m.find("tune aborted") != std::string::npos)
                    ended();
            },
            watch);
        EXPECT_TRUE(run.ended);
        log = run.Said();
    }
    ASSERT_GT(host.load(), 0) << log;
    const std::string expected = stage.mode >= 0 ? InstrumentTakenText() : InstrumentTakenText() + " Tune aborted!";
    EXPECT_NE(log.find(expected), std::string::npos) << log << zx::test::readFile(hostLog);
    EXPECT_EQ(log.find("it was stopped from outside the job"), std::string::npos) << log;
    EXPECT_EQ(log.find("does not answer"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not"), std::string::npos) << log;
    ASSERT_NE(endedAt, clock::time_point{}) << log;
    // Ended within seconds of the run's holding the instrument (a stage that
    // ended before this thread could read the holding ended in time too).
    if (holdsAt != clock::time_point{}) {
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - holdsAt).count(), 10000) << log;
    }
    if (stage.heldAtThePause) {
        // Within a second of the run's clock from the moment the host run
        // held the instrument (and the calls' real time meanwhile), however
        // long the pause; no stage's success after it.
        ASSERT_TRUE(held.held) << log << zx::test::readFile(hostLog);
        ASSERT_NE(saidAt, 0u) << log;
        EXPECT_LE(saidAt - held.heldUntil, TakeOverLook::kEveryMs + 1000) << log;
        for (int code : statusesAfter)
            EXPECT_TRUE(code != STAGE_DEEP_TUNE_SUCCESSFUL && code != STAGE_RESOLUTION_TUNE_SUCCESSFUL &&
                        code != STAGE_CALIBRATION_SUCCESSFUL && code != STAGE_AUTOTUNE_SUCCESSFUL)
                << code << "\n" << log;
    }
    {
        // One line in the error log for the take-over, in its words.
        std::string install;
        CMSStrings::GetInstallPath(install);
        const std::string errors = zx::test::readFile(zx::mapPath(install + "\\XERROR.LOG"));
        const std::string line = "Autotune: " + InstrumentTakenText();
        EXPECT_NE(errors.find(line), std::string::npos) << errors;
        EXPECT_EQ(errors.find(line), errors.rfind(line)) << errors;
    }
    // The run starts after the job's end (and the host then ends it).
    EXPECT_TRUE(zx::test::waitUntil(
        [&] { return zx::test::readFile(hostLog).find("zorvex-host: state RUNNING") != std::string::npos; }, 60000))
        << zx::test::readFile(hostLog);
    if (!stage.untilTheRunEnds) {
        ::kill(host, SIGTERM);
        zx::test::waitChild(host, 20000);
        return;
    }
    EXPECT_TRUE(PendingPutBack::Pending());
    int status = -1;
    bool hostEnded = false;
    const auto began = clock::now();
    EXPECT_TRUE(zx::msg::waitKeepingMessages(
        [&] {
            PendingPutBack::Look(
                uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began).count()));
            if (!hostEnded && ::waitpid(host, &status, WNOHANG) == host) hostEnded = true;
            return hostEnded && !PendingPutBack::Pending();
        },
        120000))
        << zx::test::readFile(hostLog);
    if (!hostEnded) {
        ::kill(host, SIGTERM);
        zx::test::waitChild(host, 20000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << zx::test::readFile(hostLog);
    expectOperatorsValues(before);
    EXPECT_EQ(link_.GetModifiedFlag(), modified);
    std::string install;
    CMSStrings::GetInstallPath(install);
    const std::string errors = zx::test::readFile(zx::mapPath(install + "\\XERROR.LOG"));
    EXPECT_NE(errors.find("Autotune: the host run has ended: the operator's tune and the settings the job changed are "
                          "back on the instrument."),
              std::string::npos)
        << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, AHostRunTakesTheInstrument,
    ::testing::Values(
        TakenStage{"FullAutotuneResolutionTune", 0, STAGE_RESOLUTION_TUNE_IN_PROGRESS, nullptr},
        TakenStage{"FullAutotuneBetweenTheDeepTuneAndTheResolutionTune", 0, STAGE_DEEP_TUNE_SUCCESSFUL, nullptr,
                   true},
        TakenStage{"FullAutotuneCalibrationInitializing", 0, STAGE_CALIBRATION_INITIALIZING, nullptr, true},
        TakenStage{"MassScaleCalibrationAcquisition", 1, STAGE_CALIBRATION_IN_PROGRESS, nullptr, false, true},
        TakenStage{"DetectorGainIonCounting", -1, -1, "Flow=", false, true}),
    [](const ::testing::TestParamInfo<TakenStage>& i) { return std::string(i.param.name); });

// ---- what a take-over leaves on the instrument -------------------------------------------------

namespace {

// A host run is set up on the server (its method on the instrument), not
// only its host holding the instrument before it (its Lock or Operate).
bool RunSetUp() {
    const Holder h = ServerHolder();
    return h == Holder::HostRunWaiting || h == Holder::HostRunRunning;
}

// A job a host run meets (or none), where, how the host run ends, and
// whether the job's end (Cancel, or the detector gain run's own end) comes
// while the run holds the instrument or after it has left.
enum class TakenJob { None, MassScaleCalibration, FullAutotune, DetectorGain };
enum class TakenAt { Acquiring, Deciding };
enum class HostEnd { Runs, GivesUp, PreparationFails, Leaves };
struct TakeOver {
    const char* name;
    TakenJob job;
    TakenAt at;
    HostEnd end;
    bool endWhileItHolds;
};

// The bytes of every raw file in the install's data folders (the host's and
// the operator's) and the calibration's (the jobs').
std::map<std::string, std::string> rawFilesOf(const std::string& install) {
    std::map<std::string, std::string> files;
    for (const char* folder : {"/data", "/cali/data"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(install + folder, ec)) {
            std::string ext = e.path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (e.is_regular_file() && ext == ".raw") files[e.path().string()] = zx::test::readFile(e.path().string());
        }
    }
    return files;
}

long scansIn(const std::string& raw) {
    // The sqlite3 command waits for the file's locks as the store's own
    // readers do (a connection that closes the file holds it alone for a
    // moment, a loaded machine's moment too).
    std::string out;
    if (zx::test::runCommand("sqlite3 -readonly -cmd '.timeout 60000' '" + raw +
                                 "' 'SELECT count(*) FROM scan_index' 2>&1",
                             &out) != 0) {
        ADD_FAILURE() << raw << ": " << out;
        return -1;
    }
    return std::atol(out.c_str());
}

size_t timesIn(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Mended: after a host run that takes the instrument, however it ends (it
// runs, it gives up waiting for the tune program, its preparation fails,
// its host leaves without a word) and whether a job's end comes while it
// holds the instrument or after it left, the instrument ends with every
// value it had before: the operator's tune with its unsaved changes and the
// modified flag, Operate and Nitrogen Gas, the calibrant's valves, the
// tune mode, the first scan's masses and the acquisition file name (it
// ended at the job's raw file, or the host's). Sound behaviour: one owner
// of each value whatever order the server's end of the run and the job's
// put-back come in; a run that ran leaves the switches as its host's own
// end set them (its standby keeps the source on). No raw file a job or a
// host run made is written again: the operator's next tune acquisition
// writes the operator's file, and every other raw file is byte for byte
// as it was (the calibration's raw file used to be rewritten, its scans
// lost). The moments are held: the tune/acquisition mutex, taken as the
// tune program takes it, keeps the run waiting, and a host held stopped
// (SIGSTOP) gives up only once it is let go.
TEST_F(AcrossProcesses, AfterATakeOverEveryValueIsAsBeforeHoweverTheHostRunEnds) {
    const TakeOver cases[] = {
        {"no job, the run runs", TakenJob::None, TakenAt::Acquiring, HostEnd::Runs, true},
        {"no job, the run gives up", TakenJob::None, TakenAt::Acquiring, HostEnd::GivesUp, true},
        {"no job, the preparation fails", TakenJob::None, TakenAt::Acquiring, HostEnd::PreparationFails, false},
        {"no job, the host leaves", TakenJob::None, TakenAt::Acquiring, HostEnd::Leaves, true},
        {"calibration acquiring, gives up, Cancel before", TakenJob::MassScaleCalibration, TakenAt::Acquiring,
         HostEnd::GivesUp, true},
        {"calibration acquiring, gives up, Cancel after", TakenJob::MassScaleCalibration, TakenAt::Acquiring,
         HostEnd::GivesUp, false},
        {"calibration acquiring, runs, Cancel before", TakenJob::MassScaleCalibration, TakenAt::Acquiring,
         HostEnd::Runs, true},
        {"calibration acquiring, runs, Cancel after", TakenJob::MassScaleCalibration, TakenAt::Acquiring,
         HostEnd::Runs, false},
        {"calibration acquiring, the preparation fails", TakenJob::MassScaleCalibration, TakenAt::Acquiring,
         HostEnd::PreparationFails, false},
        {"calibration acquiring, the host leaves, Cancel before", TakenJob::MassScaleCalibration,
         TakenAt::Acquiring, HostEnd::Leaves, true},
        {"calibration deciding, gives up, Cancel before", TakenJob::MassScaleCalibration, TakenAt::Deciding,
         HostEnd::GivesUp, true},
        {"calibration deciding, runs, Cancel after", TakenJob::MassScaleCalibration, TakenAt::Deciding,
         HostEnd::Runs, false},
        {"full autotune's calibration, gives up, Cancel before", TakenJob::FullAutotune, TakenAt::Acquiring,
         HostEnd::GivesUp, true},
        {"full autotune's calibration, runs, Cancel after", TakenJob::FullAutotune, TakenAt::Acquiring,
         HostEnd::Runs, false},
        {"detector gain counting, gives up", TakenJob::DetectorGain, TakenAt::Acquiring, HostEnd::GivesUp, true},
        {"detector gain counting, runs", TakenJob::DetectorGain, TakenAt::Acquiring, HostEnd::Runs, true},
    };
    // A host method of 3 s; a raw file that cannot be created (a file
    // stands where its folder should be).
    std::string out;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-demo") + "' --analysis-time 0.05 2>&1", &out), 0) << out;
    const std::string install = zx::installDir();
    std::ofstream(install + "/data/blocked") << "not a folder";
    auto mutex = zx::NamedMutex::open("Global\\Zorvex_Tune_Acquisition", zx::OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex);
    constexpr int kGiveUpSeconds = 6;
    const std::string debugLog = zx::runDir() + "/debug.log";
    const std::string errorLog = install + "/XERROR.LOG";
    using Clock = std::chrono::steady_clock;
    int row = 0;
    for (const TakeOver& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        // The operator's instrument: the source off, a tune with changes not
        // saved, the tune raw file as the acquisition file name.
        const OperatorsValues before = operatorsValues();
        ASSERT_EQ(before.file.find("cali"), std::string::npos) << before.file;
        link_.SetControlBlockValue(0, CBLCNitrogen, 0);
        const bool modified = link_.GetModifiedFlag();
        const std::string live = dir_.path() + zx::cformat("/live%d.tune", row);
        ASSERT_TRUE(link_.ExportTuneCopy(live));
        const size_t hostsLeft = timesIn(zx::test::readFile(debugLog), "The host has left the instrument");
        const size_t putBacks = timesIn(zx::test::readFile(errorLog), "changed are back on the instrument.");
        // The job said that a host run took the instrument: its put-back
        // waits for the main window's upkeep, Cancel or not.
        bool taken = false;

        // The host and the moments it is held at.
        const bool heldWaiting = c.end == HostEnd::GivesUp || c.end == HostEnd::Leaves ||
                                 (c.end == HostEnd::Runs && c.endWhileItHolds);
        if (heldWaiting) {
            ASSERT_EQ(mutex->wait(0), zx::WaitResult::Signaled);
        }
        const std::string raw = install + zx::cformat(c.end == HostEnd::PreparationFails ? "/data/blocked/host%d.raw"
                                                                                          : "/data/host%d.raw",
                                                      row);
        const std::string hostLog = dir_.path() + zx::cformat("/host%d.log", row);
        pid_t host = -1;
        int hostStatus = -1;
        bool hostStopped = false;
        Clock::time_point preparedAt{};
        auto startHost = [&] {
            if (host > 0) return;
            host = zx::startProgram({bin("zorvex-host"), "--raw", raw, "--method", install + "/methods/demo.meth",
                                     "--timeout", std::to_string(kGiveUpSeconds)},
                                    zx::test::withTestActivationBound({}), hostLog);
        };
        auto hostEnded = [&] {
            if (hostStatus < 0 && host > 0 && ::waitpid(host, &hostStatus, WNOHANG) != host) hostStatus = -1;
            return hostStatus >= 0;
        };
        // The run set up: held where the case holds it.
        auto hold = [&] {
            preparedAt = Clock::now();
            if (c.end == HostEnd::GivesUp && c.endWhileItHolds) {
                ::kill(host, SIGSTOP);
                hostStopped = true;
            }
            if (c.end == HostEnd::Leaves && !c.endWhileItHolds) ::kill(host, SIGKILL);
        };
        // The host let go: it gives up, leaves, or its run runs.
        auto letGo = [&] {
            if (hostStopped) {
                const auto due = preparedAt + std::chrono::milliseconds(kGiveUpSeconds * 1000 + 500);
                if (Clock::now() < due)
                    zx::msg::waitKeepingMessages([] { return false; },
                                                 int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         due - Clock::now())
                                                         .count()));
                ::kill(host, SIGCONT);
            }
            if (c.end == HostEnd::Leaves) ::kill(host, SIGKILL);
            if (c.end == HostEnd::Runs && heldWaiting) {
                ASSERT_TRUE(mutex->release());
            }
        };
        // Gone: the host ended, the server out of its run and told of the
        // host's leaving.
        auto hostGone = [&] {
            return hostEnded() && !IsHostRun(ServerHolder()) &&
                   timesIn(zx::test::readFile(debugLog), "The host has left the instrument") > hostsLeft;
        };

        if (c.job == TakenJob::None) {
            startHost();
            if (c.end != HostEnd::PreparationFails) {
                ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return RunSetUp(); }, 30000))
                    << zx::test::readFile(hostLog);
                hold();
                letGo();
            }
        } else if (c.job == TakenJob::DetectorGain) {
            DetectorGainParams block;
            block.pClock = &clock_;
            const GainRun run = RunDetectorGain(block, [&](const std::string& m) {
                if (m.rfind("Flow=", 0) == 0) startHost();
                // The take-over said (the host holds the instrument from its
                // Lock on): held once the run is set up.
                if (m.find(InstrumentTakenText()) != std::string::npos && preparedAt == Clock::time_point{}) {
                    zx::msg::waitKeepingMessages([] { return RunSetUp(); }, 30000);
                    hold();
                }
            });
            ASSERT_TRUE(run.ended);
            ASSERT_GT(host, 0) << run.Said();
            EXPECT_NE(run.Said().find(InstrumentTakenText() + " Tune aborted!"), std::string::npos) << run.Said();
            EXPECT_TRUE(PendingPutBack::Pending()) << "the run's end waits for the host run to leave";
            letGo();
        } else {
            enum { Job, Started, Ending, Pressed } step = Job;
            const int mode = c.job == TakenJob::FullAutotune ? 0 : 1;
            page_.lines.clear();
            page_.statuses.clear();
            pressed_ = false;
            page_.onStatus = [&](harness::Page&, int code) {
                if (step == Job && c.at == TakenAt::Acquiring && code == STAGE_CALIBRATION_IN_PROGRESS) {
                    startHost();
                    step = Started;
                }
            };
            const bool result = runJob(mode, 180000, [&] {
                if (step == Job && c.at == TakenAt::Deciding && page_.Said("Calibration Report Ready.")) {
                    startHost();
                    step = Started;
                }
                if (step == Started) {
                    if (c.end == HostEnd::PreparationFails) {
                        if (hostEnded()) step = Ending;
                    } else if (RunSetUp()) {
                        hold();
                        step = c.endWhileItHolds ? Pressed : Ending;
                        if (c.endWhileItHolds) press(false);
                    }
                }
                if (step == Ending && hostGone()) {
                    step = Pressed;
                    press(false);
                }
            });
            ASSERT_EQ(step, Pressed) << page_.Log();
            EXPECT_EQ(result, c.at == TakenAt::Deciding) << page_.Log();
            taken = page_.Said(InstrumentTakenText());
            EXPECT_EQ(PendingPutBack::Pending(), c.endWhileItHolds || taken) << page_.Log();
            if (c.endWhileItHolds) letGo();
        }

        // Everything settles: the host gone, the put-back made (the main
        // window's upkeep, played here), the server told of the host's end.
        const auto began = Clock::now();
        const bool settled = zx::msg::waitKeepingMessages(
            [&] {
                PendingPutBack::Look(
                    uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
                return hostGone() && !PendingPutBack::Pending();
            },
            120000);
        if (heldWaiting && c.end != HostEnd::Runs) {
            EXPECT_TRUE(mutex->release());
        }
        if (!settled && host > 0 && !hostEnded()) {
            ::kill(host, SIGKILL);
            zx::test::waitChild(host, 10000);
        }
        ASSERT_TRUE(settled) << zx::test::readFile(hostLog) << page_.Log() << "holder: " << HolderName(ServerHolder())
                             << ", put-back waits: " << PendingPutBack::Pending() << ", host ended: " << hostEnded()
                             << "\n"
                             << zx::test::readFile(errorLog);
        // (The run's end brings its tune back under the method lock: once
        // the lock is had, it is done.)
        link_.LockInstMethod();
        link_.UnLockInstMethod();
        const std::string hostSaid = zx::test::readFile(hostLog);
        switch (c.end) {
        case HostEnd::Runs:
            EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == 0)
                << hostSaid << zx::test::readFile(errorLog);
            EXPECT_GT(scansIn(raw), 0) << hostSaid;
            break;
        case HostEnd::GivesUp:
            EXPECT_NE(hostSaid.find("zorvex-host: waiting for the instrument failed: still "), std::string::npos)
                << hostSaid;
            break;
        case HostEnd::PreparationFails:
            // (Its answer waits for no disk: the host reads the failure.)
            EXPECT_NE(hostSaid.find("the server reports ERROR"), std::string::npos) << hostSaid;
            EXPECT_NE(hostSaid.find("could not be created"), std::string::npos) << hostSaid;
            break;
        case HostEnd::Leaves: EXPECT_TRUE(WIFSIGNALED(hostStatus)) << hostSaid; break;
        }
        if (c.job != TakenJob::None && (c.endWhileItHolds || taken)) {
            EXPECT_EQ(timesIn(zx::test::readFile(errorLog), "changed are back on the instrument."), putBacks + 1)
                << zx::test::readFile(errorLog);
        }

        // Every value as before; a run that ran leaves the switches as its
        // host's standby set them.
        const bool hostsSwitches = c.job == TakenJob::None && c.end == HostEnd::Runs;
        for (int look = 0; look < 2; ++look) {
            if (look) zx::msg::waitKeepingMessages([] { return false; }, 1000);
            std::string file;
            EXPECT_TRUE(link_.GetAcquisitionFilename(file));
            EXPECT_EQ(file, before.file);
            EXPECT_EQ(cb(MCBAcquMode), MSIO_ACQU_TUNE);
            EXPECT_EQ(cb(CBOperate), hostsSwitches ? 1 : 0);
            EXPECT_EQ(cb(CBLCNitrogen), hostsSwitches ? 1 : 0);
            EXPECT_EQ(cb(CBLCCalResPress), 0);
            EXPECT_EQ(cb(CBLCSwitchFlow), 0);
            EXPECT_EQ(cb(CBLCConeDAC), 45);
            EXPECT_EQ(cb(MCBHMResMidPoint), before.hm);
            EXPECT_EQ(se(0, SELoMass), before.low);
            EXPECT_EQ(se(0, SEHiMass), before.high);
            EXPECT_EQ(se(0, SEScan), before.scanning);
            EXPECT_EQ(link_.GetModifiedFlag(), modified);
        }
        const std::string now = dir_.path() + zx::cformat("/now%d.tune", row);
        ASSERT_TRUE(link_.ExportTuneCopy(now));
        const tunefile::Settings was = tunefile::Read(live), is = tunefile::Read(now);
        EXPECT_TRUE(was == is) << tunefile::Differences(was, is);

        // The operator's next tune acquisition writes the operator's raw
        // file and no other.
        const std::map<std::string, std::string> files = rawFilesOf(install);
        const std::string operators = zx::mapPath(before.file), operatorsBefore = stampOf(operators);
        link_.SetControlBlockValue(0, CBLCNitrogen, 1);
        link_.SetControlBlockValue(0, CBOperate, 1);
        link_.SetControlBlockValue(0, MCBHMResMidPoint, instrumentModel().hmOptimum);
        link_.SetControlBlockValue(0, CBPeakFormat, MSIO_PEAK_CENTROID);
        link_.SetControlBlockValue(0, CBScanTime, 0.5);
        link_.SetScanEventValue(0, SELoMass, 1);
        link_.SetScanEventValue(0, SEHiMass, 2000);
        link_.SetScanEventValue(0, SEScan, 1);
        link_.SetControlBlockValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE);
        link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_READYFORRUN);
        ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return int(cb(MCBAcquControlRdbk)) == MSIO_VI_READYFORRUN; },
                                                 20000));
        link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_RUNNING);
        // Scans of the run itself: those that come once the instrument says
        // it runs (the ones before are not the acquisition's, and a loaded
        // machine may upload several of them first).
        ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return int(cb(MCBAcquControlRdbk)) == MSIO_VI_RUNNING; },
                                                 60000));
        {
            uint32_t index = 0;
            CMSIOScanEvent scan;
            while (link_.GetNextUploadDirtyScanEvent(index, scan)) {
            }
        }
        ASSERT_TRUE(scansUploaded(4));
        link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
        ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return int(cb(MCBAcquModeRdbk)) == MSIO_ACQU_TUNE; }, 20000));
        // The name of the file the acquisition wrote.
        std::string written;
        link_.GetDiskRawFileName(written);
        EXPECT_EQ(zx::mapPath(written), zx::mapPath(before.file));
        EXPECT_TRUE(writtenAndClosed(operators, operatorsBefore));
        EXPECT_GT(scansIn(operators), 0);

        const std::map<std::string, std::string> after = rawFilesOf(install);
        for (const auto& [path, bytes] : files) {
            if (path == zx::mapPath(before.file)) continue;
            ASSERT_TRUE(after.count(path)) << path;
            EXPECT_TRUE(after.at(path) == bytes) << path << " was written again";
        }
        if (c.job == TakenJob::MassScaleCalibration || c.job == TakenJob::FullAutotune) {
            EXPECT_GT(scansIn(install + "/cali/data/RawFileSlowHM.RAW"), 0);
        }
        page_.onStatus = nullptr;
    }
}

// The engine's clock across processes (CCrossClock) that calls a hook before
// every wait of the job.
class HookedClock : public CEngineClock {
public:
    uint64_t Now() override { return m_Clock.Now(); }
    bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) override {
        if (beforeWait) beforeWait();
        return m_Clock.Sleep(ms, stop, kind);
    }
    void Wake() override { m_Clock.Wake(); }
    std::function<void()> beforeWait;

private:
    CCrossClock m_Clock;
};

// Mended: a Cancel of a calibration as its acquisition starts (its raw file
// asked for, its start asked for before the instrument runs it), while it
// runs and between two acquisitions leaves the server as it was before the
// job: its acquisition file name (it kept the job's raw file, so the
// options dialog showed it and sent it back), no raw file left open, the
// tune mode, the operator's switches and tune, the first scan's masses.
// The first two moments are held by the instrument: it does not take the
// set state until the Cancel is pressed, so the job's wait for it meets
// the moment every time.
TEST_F(AcrossProcesses, ACancelAtAnyStepOfACalibrationLeavesTheServerAsItWas) {
    struct Moment {
        const char* name;
        int control;  // the acquisition's set state, held while the instrument has not taken it, or
        int status;   // a stage status
        int nth;
    } moments[] = {
        {"its raw file asked for", MSIO_VI_READYFORRUN, -1, 1},
        {"set running", MSIO_VI_RUNNING, -1, 1},
        {"acquiring", -1, STAGE_CALIBRATION_IN_PROGRESS, 1},
        {"between two acquisitions", -1, STAGE_CALIBRATION_INITIALIZING, 2},
    };
    HookedClock hooked;
    engineClock_ = &hooked;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        const OperatorsValues before = operatorsValues();
        ASSERT_EQ(before.file.find("cali"), std::string::npos) << before.file;
        page_.lines.clear();
        page_.statuses.clear();
        pressed_ = false;
        std::atomic<bool> reached{false};
        int seen = 0;
        if (m.control >= 0) holdStart(m.control);
        hooked.beforeWait = [&] {
            if (m.control < 0 || reached) return;
            double mode = 0, control = 0, readBack = 0;
            link_.GetControlBlockValue(0, MCBAcquMode, mode);
            link_.GetControlBlockValue(0, MCBAcquControl, control);
            link_.GetControlBlockValue(0, MCBAcquControlRdbk, readBack);
            if (int(mode) == MSIO_ACQU_TUNEFILE && int(control) == m.control && int(readBack) != m.control) {
                reached = true;
                press(false);
                releaseStart();
            }
        };
        page_.onStatus = [&](harness::Page&, int code) {
            if (code == m.status && ++seen == m.nth) {
                reached = true;
                press(false);
            }
        };
        const bool passed = runJob(1);
        releaseStart();
        ASSERT_TRUE(reached) << page_.Log();
        EXPECT_FALSE(passed) << page_.Log();
        for (int look = 0; look < 2; ++look) {
            if (look) zx::msg::waitKeepingMessages([] { return false; }, 1000);
            expectOperatorsValues(before);
        }
    }
    hooked.beforeWait = nullptr;
}

// Mended: a put-back decided from one look and then wrote every step, so a
// host run that came while it was being made lost its method, its kept tune,
// Operate and Nitrogen Gas and its run (0 scans), and the window then said
// nobody held the instrument. The server refuses the put-back's steps while
// the run holds the instrument: the run records every scan with its
// method's values, and the put-back waits again and is made once, after the
// run. The moment is held: the put-back waits at its start until the
// server holds the second run.
TEST_F(AcrossProcesses, AHostRunThatComesAsAPutBackStartsRecordsWholeAndThePutBackFollowsIt) {
    std::string out;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-demo") + "' --analysis-time 0.05 2>&1", &out),
              0)
        << out;
    const std::string install = zx::installDir();
    const std::string errorLog = install + "/XERROR.LOG";
    const OperatorsValues before = operatorsValues();
    struct Host {
        pid_t pid = -1;
        int status = -1;
        std::string raw, log;
        bool ended() {
            if (status < 0 && pid > 0 && ::waitpid(pid, &status, WNOHANG) != pid) status = -1;
            return status >= 0;
        }
    };
    auto startHost = [&](Host& h, const char* name) {
        h.raw = install + "/data/" + name + ".raw";
        h.log = dir_.path() + "/" + name + ".log";
        h.pid = zx::startProgram({bin("zorvex-host"), "--raw", h.raw, "--method",
                                  install + "/methods/demo.meth", "--timeout", "60"},
                                 zx::test::withTestActivationBound({}), h.log);
    };
    // A detector gain calibration that the first run takes the instrument
    // from: its put-back waits.
    Host first, second;
    DetectorGainParams block;
    block.pClock = &clock_;
    const GainRun gain = RunDetectorGain(block, [&](const std::string& m) {
        if (m.rfind("Flow=", 0) == 0 && first.pid < 0) startHost(first, "first");
    });
    ASSERT_TRUE(gain.ended);
    ASSERT_NE(gain.Said().find(InstrumentTakenText()), std::string::npos) << gain.Said();
    ASSERT_TRUE(PendingPutBack::Pending());

    // Once the first run has left, the put-back starts and is held there
    // until the server holds the second run.
    std::atomic<bool> making{false}, go{false};
    PendingPutBack::SetStartHook([&] {
        making = true;
        for (int i = 0; i < 12000 && !go; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    struct Unhook {
        std::atomic<bool>& go;
        ~Unhook() {
            go = true;
            PendingPutBack::SetStartHook({});
        }
    } unhook{go};
    const auto began = std::chrono::steady_clock::now();
    auto upkeep = [&] {
        PendingPutBack::Look(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count()));
    };
    ASSERT_TRUE(zx::msg::waitKeepingMessages(
        [&] {
            upkeep();
            return making.load();
        },
        120000))
        << zx::test::readFile(first.log) << zx::test::readFile(errorLog);
    EXPECT_TRUE(first.ended());
    const size_t backBefore =
        timesIn(zx::test::readFile(errorLog), "changed are back on the instrument.");
    startHost(second, "second");
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return RunSetUp(); }, 60000))
        << zx::test::readFile(second.log);
    const double runDetector = cb(CBDetector), runOperate = cb(CBOperate);
    go = true;

    // The run ends whole; then the put-back is made, once.
    ASSERT_TRUE(zx::msg::waitKeepingMessages(
        [&] {
            upkeep();
            return second.ended() && !IsHostRun(ServerHolder()) && !PendingPutBack::Pending();
        },
        120000))
        << zx::test::readFile(second.log) << zx::test::readFile(errorLog);
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0)
        << zx::test::readFile(second.log);
    std::string why;
    const std::vector<double> detector =
        acqtest::statusLogValues(second.raw, "Detector Voltage", why);
    ASSERT_FALSE(detector.empty()) << why;
    for (size_t i = 0; i < detector.size(); ++i)
        EXPECT_NEAR(detector[i], runDetector, 0.5) << "scan " << i + 1;
    EXPECT_EQ(runOperate, 1) << "the run's method";
    const std::string log = zx::test::readFile(errorLog);
    EXPECT_EQ(
        timesIn(log, "a host run took the instrument while the operator's tune was being put back"),
        1u)
        << log;
    EXPECT_EQ(timesIn(log, "changed are back on the instrument."), backBefore + 1) << log;
    EXPECT_EQ(timesIn(log, "instrument server error"), 0u) << log;
    expectOperatorsValues(before);
}

// Mended: with the operator's tune copy removed while a put-back waited for
// a host run, the box and the error log said the tune was kept in the
// missing file. Sound behaviour: the put-back is made once the run has
// ended, the server loads the operator's tune file as saved (the copy
// cannot be loaded), and the box and the error log say so: the copy is
// missing, the changes not saved before the job are lost, the tune file
// holds the tune as last saved (read back from the server: the saved
// cone, not the unsaved one); the record stays for the next start.
TEST_F(AcrossProcesses, APutBackWhoseTuneCopyIsGoneSaysItIsMissingAndTheSavedTuneRuns) {
    std::string demo;
    ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-demo") + "' --analysis-time 0.05 2>&1", &demo), 0) << demo;
    const std::string install = zx::installDir();
    const std::string errorLog = install + "/XERROR.LOG";
    // The operator's tune saved with one cone, then changed without saving.
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    link_.SetControlBlockValue(0, CBLCConeDAC, 50);
    link_.ExportTuneFile(tuneFile);
    link_.SetModifiedFlag(false);
    link_.SetControlBlockValue(0, CBLCConeDAC, 45);
    link_.SetModifiedFlag(true);

    // A detector gain calibration a host run takes the instrument from.
    pid_t host = -1;
    DetectorGainParams block;
    block.pClock = &clock_;
    const GainRun gain = RunDetectorGain(block, [&](const std::string& m) {
        if (m.rfind("Flow=", 0) == 0 && host < 0)
            host = zx::startProgram({bin("zorvex-host"), "--raw", install + "/data/host.raw", "--method",
                                     install + "/methods/demo.meth", "--timeout", "120"},
                                    zx::test::withTestActivationBound({}), dir_.path() + "/host.log");
    });
    ASSERT_TRUE(gain.ended);
    ASSERT_GT(host, 0) << gain.Said();
    ASSERT_NE(gain.Said().find(InstrumentTakenText()), std::string::npos) << gain.Said();
    ASSERT_TRUE(PendingPutBack::Pending());

    // The copy goes; the host leaves; the upkeep makes the put-back.
    const std::string copy = zx::mapPath(OperatorTuneCopyPath());
    ASSERT_TRUE(std::filesystem::remove(copy));
    const size_t mark = zx::test::readFile(errorLog).size();
    ::kill(host, SIGKILL);
    zx::test::waitChild(host, 20000);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(zx::msg::waitKeepingMessages(
        [&] {
            PendingPutBack::Look(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - began)
                                              .count()));
            return !PendingPutBack::Pending();
        },
        120000))
        << zx::test::readFile(errorLog);

    EXPECT_EQ(cb(CBLCConeDAC), 50) << "the tune file as saved";
    EXPECT_EQ(cb(MCBAcquMode), MSIO_ACQU_TUNE);
    const std::string said = PendingPutBack::TakeSaid();
    const std::string log = zx::test::readFile(errorLog).substr(mark);
    const std::string file = zx::mapPath(tuneFile);
    EXPECT_NE(said.find("Not every setting the last job changed is back on the instrument: the operator's tune "
                        "could not be put back"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("The copy of your tune made before the job (" + copy +
                        ") is missing: the changes you had not saved before the job are lost. Your tune file " + file +
                        " holds your tune as it was last saved."),
              std::string::npos)
        << said;
    EXPECT_NE(log.find("the copy of the operator's tune made before the job (" + copy +
                       ") is missing: the changes not saved before the job are lost; the tune file " + file +
                       " holds the tune as it was last saved"),
              std::string::npos)
        << log;
    for (const std::string& text : {said, log}) {
        EXPECT_EQ(text.find("kept in " + copy), std::string::npos) << text;
        EXPECT_EQ(text.find("as it was before the job, is kept"), std::string::npos) << text;
    }
    EXPECT_TRUE(std::filesystem::exists(zx::mapPath(PendingPutBackPath()))) << "kept for the next start";
    PendingPutBack::ForgetUndone("the test ended");
}
