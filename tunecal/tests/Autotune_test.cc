// Autotune settings: defaults and backups on an empty registry, healing of
// bad values, the restore of a run that is not accepted, the recovery at a
// server start, and the engine's fixed texts.
#include <gtest/gtest.h>

#include <limits>

#include "instlink/MSIOControlBlock.h"
#include "platform/base/cnum.h"
#include "tunecal/Autotune.h"
#include "tunecal/AutotuneTables.h"

#include "EngineFixture.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AutotuneSettings, EmptyRegistryGetsEveryDefaultAndBackup) {
    EngineRoot r;
    CAutotune at;
    at.LoadSettings();
    struct Case {
        const CRegistryKey* key;
        const char* name;
        double value;
        bool backup;
    } cases[] = {
        {&r.autotune, "AveragedScans", 5, true},
        {&r.autotune, "AutoInjectionTime", 2.5, true},
        {&r.autotune, "AutoHMResMidPointStart", 13600, true},  // the low-mass option is on by default
        {&r.autotune, "AutoHMResMidPointSearchStart", 13600, true},
        {&r.autotune, "RFFrequency", 240000000, true},
        {&r.autotune, "IonEnergy", 0.3, false},
        {&r.autotune, "AutoCalScanTimeSlowLM", 8, true},
        {&r.autotune, "AutoCalScanHiMassQUAVLow", 2000, true},
        {&r.calibration, "RTEnd", 1, true},
        {&r.calibration, "PassMaxSDev", double(0.2f), true},
        {&r.calibration, "MissedRefPeaks", 2, true},
        {&r.calibration, "ScanSpeedHighMassK1", 1, false},
        {&r.calibration, "ScanSpeedSpan", 40, false},
        {&r.calibration, "CalibrationSuccessful", 0, false},
        {&r.autotune, "DeepTuneSuccessful", 0, false},
        {&r.settings, "DetectorVoltage", 700, false},
        {&r.settings, "NoiseMultiplier", 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(r.number(*c.key, c.name), c.value) << c.name;
        EXPECT_DOUBLE_EQ(r.number(*c.key, std::string(c.name) + "_Backup"), c.backup ? c.value : -12345) << c.name;
    }
    EXPECT_EQ(r.text(r.autotune, "AutoPumpFlowUnits"), "\u00b5L/min");
    EXPECT_EQ(r.text(r.autotune, "AutoPumpFlowUnits_Backup"), "\u00b5L/min");
    EXPECT_EQ(r.text(r.calibration, "ReferenceFileQUAVLow"), zx::installDir() + "\\cali\\ref\\NaI_KI_CsI_QUAV_Low.REF");
    EXPECT_EQ(r.text(r.calibration, "RawFileManual"), "Raw_Manual.RAW");
    EXPECT_EQ(r.text(r.calibration, "RawFileStandardCal"), "<missing>");  // the standard set is not read
    EXPECT_EQ(r.text(r.autotune, "AutoCalibrationPeakFormat"), "Centroid");
    EXPECT_EQ(at.m_strTypeRawFile[2], "RawFileSlowLM.RAW");
    EXPECT_EQ(at.m_dTypeScanTime[4], 2);
    // The calibration backed up and reset to the identity.
    EXPECT_EQ(r.text(r.calibration, "CoeffFlag_CALIBRATION_SLOW"), "0");
    EXPECT_EQ(r.number(r.calibration, "Coeff_CALIBRATION_SLOW_1_Backup"), 1);

    std::string log = r.statusLog();
    EXPECT_NE(log.find("Autotune: Creating Registry Key AutoInjectionTime = 2.50"), std::string::npos) << log;
    EXPECT_NE(log.find("Autotune: Creating Registry Key AveragedScans = 5"), std::string::npos);
    EXPECT_EQ(count(log, "Creating Registry Key AutoPeakWidthIdeal ="), 1u);
    EXPECT_EQ(count(log, "Invalid Registry Key"), 0u);

    // HM entry of the resolution table from its default and range.
    const ResolutionParameter& hm = CAutotune::ResolutionParameters()[1];
    EXPECT_EQ(hm.start, 13500);
    EXPECT_EQ(hm.minimum, 13485);
    EXPECT_EQ(hm.maximum, 13515);
    EXPECT_EQ(CAutotune::TuneMassTargets()[2].targetMass, 1971.6149);
    EXPECT_EQ(at.m_nResolutionMetric, 0);
}

TEST(AutotuneSettings, BadValuesAreHealedAndLogged) {
    EngineRoot r;
    r.autotune.Write("AveragedScans", 25);
    r.autotune.Write("AutoPumpFlowUnits", "");
    r.autotune.Write("AutoCalibrationPeakFormat", "centroid");
    r.autotune.Write("AutoOptimiseBasePeakWidth", false);
    r.settings.Write("PathmereLowMassOption", false);
    CAutotune at;
    at.LoadSettings();
    EXPECT_EQ(r.number(r.autotune, "AveragedScans"), 5);
    EXPECT_EQ(r.text(r.autotune, "AutoPumpFlowUnits"), "\u00b5L/min");
    EXPECT_EQ(r.text(r.autotune, "AutoCalibrationPeakFormat"), "Centroid");
    EXPECT_EQ(r.number(r.autotune, "AutoHMResMidPointStart"), 13800);
    EXPECT_EQ(r.text(r.calibration, "RawFileStandardCal"), "RawFileStandardCal.RAW");
    EXPECT_EQ(r.text(r.calibration, "RawFileSlowLM"), "<missing>");
    EXPECT_EQ(at.m_nResolutionMetric, 1);
    std::string log = r.statusLog();
    EXPECT_NE(log.find("Autotune: Invalid Registry Key Value AveragedScans = 25 Replacing with 5"), std::string::npos)
        << log;
    EXPECT_NE(log.find("AutoPumpFlowUnits"), std::string::npos);
    EXPECT_NE(r.errorLog().find("Autotune: Bad AutoCalibrationPeakFormat string = centroid resetting to Centroid default."),
              std::string::npos);
}

// A member whose display limits run downwards (HM Res, 25 to 0) judges
// values by the range between them: its default and values inside are
// kept without a word, only a value outside is replaced.
TEST(AutotuneSettings, DownwardLimitsJudgeByTheRangeBetweenThem) {
    struct Case {
        double stored;
        double kept;
        bool logged;
    } cases[] = {{12.5, 12.5, false}, {20, 20, false}, {0, 0, false}, {30, 12.5, true}, {-1, 12.5, true}};
    for (const Case& c : cases) {
        EngineRoot r;
        r.autotune.Write("HMRes", c.stored);
        CAutotune at;
        at.LoadSettings();
        EXPECT_EQ(r.number(r.autotune, "HMRes"), c.kept) << c.stored;
        EXPECT_EQ(r.statusLog().find("Invalid Registry Key Value HMRes") != std::string::npos, c.logged) << c.stored;
    }
}

// Sound behaviour: a stored number that is not finite (NaN passes every
// range comparison) is invalid like one out of the range: the setting gets
// its default, and the default, not the stored value, is written back and
// backed up.
TEST(AutotuneSettings, AStoredNumberThatIsNotFiniteGetsTheDefault) {
    struct Case {
        const char* what;
        double stored;
    } cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"infinite", std::numeric_limits<double>::infinity()},
        {"minus infinite", -std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRoot r;
        r.autotune.Write("AutoInjectionTime", c.stored);  // decimal, 0 to 60, backed up
        r.calibration.Write("ScanSpeedSpan", c.stored);      // single precision, 0 to 2000
        CAutotune at;
        at.LoadSettings();
        EXPECT_EQ(r.number(r.autotune, "AutoInjectionTime"), 2.5);
        EXPECT_EQ(r.number(r.autotune, "AutoInjectionTime_Backup"), 2.5);
        EXPECT_EQ(r.number(r.calibration, "ScanSpeedSpan"), 40);
        const std::string log = r.statusLog();
        EXPECT_EQ(count(log, "Invalid Registry Key Value AutoInjectionTime = "), 1u) << log;
        EXPECT_EQ(count(log, "Invalid Registry Key Value ScanSpeedSpan = "), 1u) << log;
    }
}

// Sound behaviour: a backup that is not finite is invalid like one out of
// the range: restoring it puts the default back, never the NaN.
TEST(AutotuneSettings, ABackupThatIsNotFiniteRestoresTheDefault) {
    EngineRoot r;
    CAutotune at;
    at.LoadSettings();
    r.autotune.Write("AutoInjectionTime", 7.5);
    r.autotune.Write("AutoInjectionTime_Backup", std::numeric_limits<double>::quiet_NaN());
    at.RestoreSettings();
    EXPECT_EQ(r.number(r.autotune, "AutoInjectionTime"), 2.5);
    EXPECT_EQ(count(r.statusLog(), "Invalid Registry Key Value AutoInjectionTime_Backup = "), 1u) << r.statusLog();
}

TEST(AutotuneSettings, BackupResetRestoreRoundTrip) {
    EngineRoot r;
    // A calibrated instrument with tuned values.
    r.calibration.Write("CoeffFlag_CALIBRATION_SLOW_HM", true);
    r.calibration.Write("CoeffNum_CALIBRATION_SLOW_HM", DWORD{3});
    const double hm[5] = {0.25, 0.999, 1e-6, 0, 0};
    for (int i = 0; i < 5; ++i) r.calibration.Write(zx::cformat("Coeff_CALIBRATION_SLOW_HM_%d", i), hm[i]);
    r.autotune.Write("HMResMidPoint", 13600.0);
    r.calibration.Write("ReferenceFile", "mine.REF");
    {
        CAutotune at;
        at.LoadSettings();
        // The run changes things and is not accepted.
        r.autotune.Write("HMResMidPoint", 13999.0);
        r.calibration.Write("ReferenceFile", "other.REF");
        r.autotune.Write("DeepTuneSuccessful", false);
        at.RestoreSettings();
        EXPECT_TRUE(at.m_bDeepTuneSuccessful);
    }
    EXPECT_EQ(r.number(r.autotune, "HMResMidPoint"), 13600);
    EXPECT_EQ(r.text(r.calibration, "ReferenceFile"), "mine.REF");
    EXPECT_EQ(r.text(r.calibration, "CoeffFlag_CALIBRATION_SLOW_HM"), "1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.number(r.calibration, zx::cformat("Coeff_CALIBRATION_SLOW_HM_%d", i)), hm[i]);
    for (const char* flag : {"DeepTuneSuccessful", "ResolutionTuneSuccessful"}) EXPECT_EQ(r.text(r.autotune, flag), "1");
    for (const char* flag : {"CalibrationSuccessful", "ScanSpeedCompSuccessful", "TunePeaksSuccessful"})
        EXPECT_EQ(r.text(r.calibration, flag), "1");
}

TEST(AutotuneSettings, ServerStartRecoversOnlyAfterAnUnfinishedRun) {
    EngineRoot r;
    r.autotune.Write("LMRes", 13.0);
    {
        CAutotune at;
        at.LoadSettings();  // backups of a run that is then cut short
    }
    r.autotune.Write("LMRes", 14.0);
    r.calibration.Write("Coeff_CALIBRATION_FAST_0", 0.75);
    // Every flag true: nothing is restored.
    for (const char* flag : {"DeepTuneSuccessful", "ResolutionTuneSuccessful"}) r.autotune.Write(flag, true);
    for (const char* flag : {"CalibrationSuccessful", "ScanSpeedCompSuccessful", "TunePeaksSuccessful"})
        r.calibration.Write(flag, true);
    EXPECT_TRUE(RecoverIncompleteAutotuneRun(nullptr));
    EXPECT_EQ(r.number(r.autotune, "LMRes"), 14);
    // One flag false: settings and calibration come back, all flags true.
    r.autotune.Write("DeepTuneSuccessful", false);
    EXPECT_FALSE(RecoverIncompleteAutotuneRun(nullptr));
    EXPECT_EQ(r.number(r.autotune, "LMRes"), 13);
    EXPECT_EQ(r.number(r.calibration, "Coeff_CALIBRATION_FAST_0"), 0);
    EXPECT_EQ(r.text(r.autotune, "DeepTuneSuccessful"), "1");
    EXPECT_TRUE(RecoverIncompleteAutotuneRun(nullptr));
}

// An accepted mass-scale calibration leaves "ResolutionTuneSuccessful"
// true, so the next server start keeps the calibration it stored.
TEST(AutotuneSettings, AcceptedMassScaleCalibrationSurvivesTheNextServerStart) {
    EngineRoot r;
    CAutotune at;
    at.LoadSettings();
    at.m_nRunMode = 1;
    at.m_bResolutionTuneSuccessful = false;  // cleared when the run was prepared
    r.calibration.Write("Coeff_CALIBRATION_SLOW_0", -0.05);  // the calibration the run stored
    r.calibration.Write("CoeffFlag_CALIBRATION_SLOW", true);
    for (const char* flag : {"CalibrationSuccessful", "ScanSpeedCompSuccessful", "TunePeaksSuccessful"})
        r.calibration.Write(flag, true);
    r.autotune.Write("DeepTuneSuccessful", true);
    CMSIOControlBlock tuned;
    at.StoreTunedValues(tuned);
    EXPECT_EQ(r.text(r.autotune, "ResolutionTuneSuccessful"), "1");
    EXPECT_TRUE(RecoverIncompleteAutotuneRun(nullptr));
    EXPECT_EQ(r.number(r.calibration, "Coeff_CALIBRATION_SLOW_0"), -0.05);
    // A full autotune whose resolution tune did not succeed still stores false.
    at.m_nRunMode = 0;
    at.m_bResolutionTuneSuccessful = false;
    at.StoreTunedValues(tuned);
    EXPECT_EQ(r.text(r.autotune, "ResolutionTuneSuccessful"), "0");
}

TEST(AutotuneTables, Texts) {
    EXPECT_EQ(autotune::StageStatusText(27), "Autotune has finished Successfully");
    EXPECT_EQ(autotune::StageStatusText(34), "Start Timer");
    EXPECT_EQ(autotune::StageStatusText(38), "");
    EXPECT_EQ(autotune::StageStatusText(39), "");
    std::string calibration = autotune::AdviceText(autotune::Advice::Calibration);
    EXPECT_TRUE(calibration.ends_with("free from air bubbles.\r\n"));
    EXPECT_EQ(calibration.find("4)"), std::string::npos);
    std::string deep = autotune::AdviceText(autotune::Advice::DeepTune);
    EXPECT_TRUE(deep.starts_with("\r\nPlease check your instrument for the following:\r\n1) That the LC pump flow rate "
                                 "is still set to 200 \u00b5L/min.\r\n2) That the LC pump flow is \"ON\".\r\n"));
    EXPECT_NE(deep.find("5) That the calibrant is the correct auto-calibrant for the instrument.\r\n"), std::string::npos);
    EXPECT_TRUE(autotune::AdviceText(autotune::Advice::ResolutionTune).ends_with("calibration resevoir.\r\n"));
    EXPECT_EQ(autotune::kInjectionStepNames[6], "Injecting prior to Manual Mass Calibration");
    EXPECT_EQ(autotune::kRunTitles[2], "TuneMessage2: Manual Calibration");
}

}  // namespace
