// Calibration acquisitions, passes and their sequence, the tune-peak
// reinjection check and the ion-abundance check.
#include <gtest/gtest.h>

#include <thread>

#include "diagsheet/TuneReport.h"
#include "platform/base/cnum.h"

#include "RunHarness.h"

using namespace autotune;
using harness::Harness;

namespace {

// The acquisitions (data files asked for) and the scan-speed refreshes, in
// the order the job made them.
std::vector<std::string> passEvents(const Harness& h) {
    std::vector<std::string> out;
    for (const auto& c : h.fake.Calls()) {
        if (c.op == "UpdateScanSpeedCompensation") out.push_back("refresh");
        const size_t at = c.text.find("\\cali\\data\\");
        if (c.op == "SetAcquisitionFilename" && at != std::string::npos) out.push_back(c.text.substr(at + 11));
    }
    return out;
}

}  // namespace

TEST(CalibrationSequence, PassOrdersAndScanSpeedRefreshes) {
    struct Case {
        bool lowMassOption;
        std::vector<std::string> events;
        std::vector<int> withoutObject;
    } cases[] = {
        {true,
         {"refresh", "RawFileSlowHM.RAW", "RawFileSlowLM.RAW", "RawFileFastHM.RAW", "refresh", "RawFileFastLM.RAW",
          "refresh", "RawFileFastCheck.RAW", "RawFileSlowCheck.RAW"},
         {}},
        {false,
         {"refresh", "RawFileStandardCal.RAW", "RawFileStandardScanSpeed.RAW", "refresh",
          "RawFileStandardFastCheck.RAW", "RawFileStandardSlowCheck.RAW"},
         {2, 4}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.settings.Write("PathmereLowMassOption", c.lowMassOption);
        h.engine = std::make_unique<CAutotuneRun>(&h.clock);
        h.TunedInstrument();
        EXPECT_TRUE(h.RunJob(1)) << c.lowMassOption << h.page.Log();
        EXPECT_EQ(passEvents(h), c.events) << c.lowMassOption;
        EXPECT_EQ(h.page.statuses.back(), STAGE_CALIBRATION_SUCCESSFUL);
        for (int type : c.withoutObject) EXPECT_FALSE(h.engine->Settings().m_pCalibration[size_t(type)]) << type;
    }
}

// An acquisition whose RUNNING read-back never comes: the time-out text,
// no "in progress", the acquisition file back at the tune raw file, and the
// pass fails with its own bit, never calibrating on an earlier
// acquisition's file. Sound behaviour: the sequence ends with that pass
// (the others would wait and fail the same way), so the operator hears of
// it once.
TEST(CalibrationAcquisition, ATimedOutAcquisitionCalibratesNothingAndEndsTheSequence) {
    Harness h;
    h.settings.Write("TuneRawFileName", "C:\\tune\\tune.RAW");
    h.engine = std::make_unique<CAutotuneRun>(&h.clock);
    h.TunedInstrument();
    h.instrument->acquisitionStarts = false;
    h.calibration.Write("RawFile", zx::installDir() + "\\cali\\data\\old.RAW");
    std::string rawFileAtTheEnd, sdevAtTheEnd;
    h.page.onStatus = [&](harness::Page&, int code) {
        if (code != STAGE_CALIBRATION_FAILED) return;
        rawFileAtTheEnd = h.Text(h.calibration, "RawFile");
        sdevAtTheEnd = h.Text(h.calibration, "SDev");
    };
    EXPECT_FALSE(h.RunJob(1));
    EXPECT_EQ(h.page.statuses, (std::vector<int>{1, 2, 4, 34, 17, 19}));
    int timeOuts = 0;
    for (const std::string& l : h.page.lines)
        timeOuts += l == "Timmed out waiting for target to register ... RUNNING\r\nwhile preparing for calibration "
                         "acquisition.";
    EXPECT_EQ(timeOuts, 1);
    const auto names = h.fake.CallsOf("SetAcquisitionFilename");
    ASSERT_EQ(names.size(), 2u);
    for (size_t i = 1; i < names.size(); i += 2) EXPECT_EQ(names[i].text, "C:\\tune\\tune.RAW");
    EXPECT_NE(h.engine->FailureWord() & FAIL_ACQUISITION, 0u);
    EXPECT_EQ(rawFileAtTheEnd, zx::installDir() + "\\cali\\data\\old.RAW");
    EXPECT_EQ(sdevAtTheEnd, h.Text(h.calibration, "SDev_Backup"));  // nothing stored
    for (DWORD t = 0; t < 6; ++t) EXPECT_FALSE(h.engine->Report()->GetCalibration(t).Active) << t;
    EXPECT_EQ(h.instrument->RawFilesWritten().size(), 0u);
}

TEST(CalibrationAcquisition, ScanTimeAndDurationOfAPass) {
    struct Case {
        double scanTime;
        double hiTime;
        double rate;
    } cases[] = {{8, 0, 250}, {0, 0, 0}, {2, 0.1, 1000}};
    for (const Case& c : cases) {
        Harness h;
        h.autotune.Write("AutoCalScanTimeSlowHM", c.scanTime);
        h.autotune.Write("AutoCalScanHiTime", c.hiTime);
        h.TunedInstrument();
        h.PumpOnSleep();
        h.engine->Settings().m_pCalibration[3] = std::make_unique<CVelorinCalibration>();
        CTuneCalibration& record = h.engine->Report()->GetCalibration(3);
        EXPECT_TRUE(h.engine->CalibrationPass(3, record)) << c.scanTime;
        EXPECT_EQ(record.CurrentScanSpeed, c.rate) << c.scanTime;
        // A duration of 0 minutes: the first captured scan completes it.
        const auto files = h.instrument->RawFilesWritten();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(h.Text(h.calibration, "RawFile"), files[0]);
        EXPECT_TRUE(h.page.Said("\r\nSetting Acqu file real Name to \\Calibration " + files[0] + "\r\n"));
        EXPECT_TRUE(h.page.Said(zx::cformat("\r\nAcquiring data (%.2f mins) ...\r\n", c.hiTime)));
    }
}

TEST(CalibrationAcquisition, AStopEndsItWithoutAMessage) {
    Harness h;
    h.settings.Write("TuneRawFileName", "C:\\tune\\tune.RAW");
    h.engine = std::make_unique<CAutotuneRun>(&h.clock);
    h.TunedInstrument();
    h.PumpOnSleep();
    h.page.onStatus = [&](harness::Page&, int code) {
        if (code == STAGE_CALIBRATION_IN_PROGRESS) h.engine->RequestStop();
    };
    EXPECT_FALSE(h.engine->AcquireCalibrationData(3));
    EXPECT_FALSE(h.page.Said("Timmed out"));
    EXPECT_EQ(h.fake.CallsOf("SetAcquisitionFilename").back().text, "C:\\tune\\tune.RAW");
    EXPECT_FALSE(h.page.Said("Setting Acqu file real Name"));
}

// Scans of 601 samples near the top of the scale: the sums are sized to
// the scans and kept in 64 bits, so the High Mass Target's ten scans
// weighted by 10 (about 2.7e9) neither wrap nor run past the sums.
TEST(ReinjectionCheck, LongScansNearFullScaleSumRight) {
    Harness h;
    h.TunedInstrument();
    h.instrument->profileResOverride = 150;
    h.instrument->model.height = 2.6e8;
    h.PumpOnSleep();
    EXPECT_TRUE(h.engine->ReinjectAndMeasureTunePeaks());
    EXPECT_EQ(h.engine->FailureWord(), 0u);
    const auto& targets = CAutotune::TuneMassTargets();
    for (int k = 0; k < 3; ++k) {
        // The instrument's own scan of the window, summed as the check does.
        // (The window as the scan event holds it: in steps of 1/64 amu.)
        CMSIOScanEvent window(0);
        window.SetValue(SELoMass, targets[size_t(k)].targetMass - 2);
        window.SetValue(SEHiMass, targets[size_t(k)].targetMass + 2);
        calibrant::ScanSetup setup = h.instrument->CurrentSetup();
        setup.lowMass = window.GetValue(SELoMass);
        setup.highMass = window.GetValue(SEHiMass);
        setup.peakFormat = 1;
        CMSIOScanEvent scan(0);
        calibrant::RenderScan(calibrant::SignalFor(h.instrument->model, setup), setup, 1, 0, scan);
        const auto words = ProfileWords(scan);
        ASSERT_EQ(words.size(), 601u);
        uint32_t top = 0;
        for (uint32_t w : words) top = std::max(top, w & 0x7FFFFFFFu);
        const int64_t weight = k == 2 ? 10 : 1;
        const CTunePeak& peak = h.engine->Report()->GetPeak(DWORD(k));
        EXPECT_EQ(peak.DataSize, 601) << k;
        EXPECT_EQ(peak.Intensity, double(10 * int64_t(top / 10) * weight)) << k;
        EXPECT_GT(peak.Intensity, 0) << k;
    }
    EXPECT_GT(h.engine->Report()->GetPeak(2).Intensity, 2147483647.0);
}

// The noise the peaks are held against is the zero level of the scans the
// check accepted, whatever the user-interface thread copies into the
// capture after them.
TEST(ReinjectionCheck, TheZeroLevelIsTheAcceptedScans) {
    Harness h;
    h.TunedInstrument();
    h.instrument->profileResOverride = 64;
    h.Steps();
    h.clock.onSleep = nullptr;
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
        result = h.engine->ReinjectAndMeasureTunePeaks();
        done = true;
    });
    CMSIOScanEvent noisy(0);
    calibrant::UploadProfile(noisy, 10, 20, std::vector<uint32_t>(100, 100), 1e9, 10);
    for (unsigned i = 0; !done; ++i) {
        zx::msg::pumpMessages();  // the page's messages
        if (i % 2) {
            h.engine->OnScanEventUploaded(0, noisy, CMSIOControlBlock());
            continue;
        }
        const calibrant::ScanSetup setup = h.instrument->CurrentSetup();
        CMSIOScanEvent scan(0);
        calibrant::RenderScan(calibrant::SignalFor(h.instrument->model, setup), setup, int32_t(i), 0, scan);
        h.engine->OnScanEventUploaded(0, scan, CMSIOControlBlock());
    }
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(h.engine->FailureWord(), 0u);
}

TEST(ReinjectionCheck, APeakBelowTheNoiseSetsItsBitAndTheOthersAreStillMeasured) {
    Harness h;
    h.TunedInstrument();
    // No beam: nothing but the baseline in every window.
    h.instrument->model.beamFrom = 1e9;
    h.PumpOnSleep();
    EXPECT_FALSE(h.engine->ReinjectAndMeasureTunePeaks());
    // Ten baselines of 100 sum to 100 against a noise of 100 x 2; the High
    // Mass Target's weight of 10 lifts its baseline above that.
    EXPECT_EQ(h.engine->FailureWord(), FAIL_LOW_MASS_PEAK | FAIL_MID_MASS_PEAK);
    for (DWORD k = 0; k < 3; ++k) EXPECT_TRUE(h.engine->Report()->GetPeak(k).Active) << k;
}

TEST(IonAbundanceCheck, AStopBeforeItStartsSaysNothing) {
    Harness h;
    h.Steps();
    h.engine->Settings().m_pCalibration[6] = std::make_unique<CVelorinCalibration>();
    h.engine->RequestStop();
    EXPECT_FALSE(h.engine->RunIonAbundanceCheck());
    EXPECT_TRUE(h.page.lines.empty());
}
