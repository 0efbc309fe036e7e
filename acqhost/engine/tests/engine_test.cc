#include <atomic>
#include <cmath>
#include <thread>

#include "engine_fixture.h"
#include "platform/base/registry.h"
#include "platform/kobj/kobj.h"

namespace {

constexpr const char* kTuneMutex = "Global\\Zorvex_Tune_Acquisition";

// Exit code 0 when the tune/acquisition mutex can be taken at once, 1 when
// another owner holds it.
ZX_CHILD_MAIN(take_tune_mutex) {
    auto mutex = zx::NamedMutex::open(kTuneMutex, zx::OpenMode::OpenExisting);
    if (!mutex) return 2;
    const zx::WaitResult r = mutex->wait(0);
    if (r == zx::WaitResult::Timeout) return 1;
    mutex->release();
    return r == zx::WaitResult::Signaled ? 0 : 3;
}

}  // namespace

TEST_F(EngineTest, ConstructionRunsTheSuccessFlagCheckOnce) {
    int checks = 0;
    CMSIO other([&] { ++checks; });
    EXPECT_EQ(checks, 1);
    EXPECT_NE(other.TuneMutex(), nullptr);
    EXPECT_FALSE(other.IsTuneMutexHeld());
}

// Without a default tune file the engine starts with one full scan named
// "FS 1:" on control block 0, waiting to be downloaded; the USB link's
// minimum intervals come from the registry, healed to 20 ms.
TEST_F(EngineTest, StartWithoutADefaultTuneFile) {
    CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
    settings.Write("MinUSBWriteTicks", DWORD{35});
    ASSERT_TRUE(msio->Initialise());
    EXPECT_EQ(value(0, MCBLastScanEvent), 0);
    EXPECT_EQ(value(0, MCBLastControl), 0);
    std::string name;
    ASSERT_TRUE(msio->GetScanEventName(0, name));
    EXPECT_EQ(name, "FS 1:");
    EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_DOWNLOADING);
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_TUNE);
    EXPECT_FALSE(msio->GetModifiedFlag());
    EXPECT_EQ(msio->GetInstrumentTypeID(), MSIO_TYPE_LC);
    DWORD ticks = 0;
    ASSERT_EQ(settings.Read("MinUSBReadTicks", ticks), ERROR_SUCCESS);
    EXPECT_EQ(ticks, 20u);
    EXPECT_EQ(msio->GetReadMinInterval(), 20u);
    EXPECT_EQ(msio->GetWriteMinInterval(), 35u);

    // A second start begins afresh.
    ASSERT_TRUE(msio->SetScanEventValue(MaxScanEvents, SEControl, 1));
    ASSERT_TRUE(msio->Initialise());
    EXPECT_EQ(value(0, MCBLastControl), 0);
}

TEST_F(EngineTest, StartWithTheDefaultTuneFile) {
    ASSERT_TRUE(msio->Initialise());
    build({0, 1});
    ASSERT_TRUE(msio->SetScanEventName(1, "Second"));
    {
        HeldMethod method(*msio);
        method->SaveCurrentTune();
    }
    CMSIO next;
    ASSERT_TRUE(next.Initialise());
    double last = -1;
    ASSERT_TRUE(next.GetValue(0, MCBLastScanEvent, &last));
    EXPECT_EQ(last, 1);
    std::string name;
    next.GetScanEventName(1, name);
    EXPECT_EQ(name, "FS 2:Second");
    EXPECT_FALSE(next.GetModifiedFlag());
}

TEST_F(EngineTest, SimulatedDeviceLinkHoldsEveryBlockAndRefusesStructure) {
    SetMSIOType(MSIO_LINK_DEVICE);
    CMSIO device;
    ASSERT_TRUE(device.Initialise());
    EXPECT_TRUE(device.IsInstrumentIdentified());
    EXPECT_TRUE(device.IsMassCalibrationSent());
    EXPECT_FALSE(device.SetScanEventValue(MaxScanEvents, SEControl, 0));
    double last = -1;
    ASSERT_TRUE(device.GetValue(0, MCBLastScanEvent, &last));
    EXPECT_EQ(last, 0);
    SetMSIOType(MSIO_LINK_USB);
}

// A host run locks the tune program's display once and gives the control
// state back when it ends.
TEST_F(EngineTest, RunModeLocksTheDisplayOnce) {
    ASSERT_TRUE(msio->Initialise());
    log.take();
    msio->SetRunMode(MSIO_ACQU_ACQUISITION);
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    msio->SetRunMode(MSIO_ACQU_ACQUISITION);  // already: nothing happens
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_ACQUISITION);
    msio->SetRunMode(MSIO_ACQU_TUNE);
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_TUNE);
    EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_DOWNLOADING);  // as before the run
    const std::vector<AppMessage> want = {{kMsgLockDisplay, 1, {}}, {kMsgLockDisplay, 0, {}}};
    EXPECT_EQ(log.take(), want);
}

TEST_F(EngineTest, StopConditions) {
    msio->SetStopAfterOtherDevice(true);
    EXPECT_TRUE(msio->GetStopAfterOtherDevice());
    EXPECT_FALSE(msio->GetStopAfterAnalysisTime());
    msio->SetStopAfterOtherDevice(false);
    EXPECT_TRUE(msio->GetStopAfterAnalysisTime());
    msio->SetAnalysisStopTime(3.5);
    msio->ResetStopConditions();
    EXPECT_FALSE(msio->GetStopAfterAnalysisTime());
    EXPECT_EQ(msio->GetAnalysisStopTime(), 0);
}

TEST_F(EngineTest, TuneRawFileNameIsKeptInTheRegistry) {
    ASSERT_TRUE(msio->SetTuneRawFileName("/data/tune.raw"));
    std::string name;
    ASSERT_TRUE(msio->GetRawFileName(name));
    EXPECT_EQ(name, "/data/tune.raw");
    // The registry's writer stores it apart from the call.
    ASSERT_TRUE(zx::reg::writesApartMade());
    CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
    std::string stored;
    settings.Read("TuneRawFileName", stored);
    EXPECT_EQ(stored, "/data/tune.raw");
}

// Sound behaviour: a name set while another process holds the registry's
// write lock is answered at once and answered back as the name set; the
// registry's writer stores it once the lock is let go.
TEST_F(EngineTest, ATuneRawFileNameSetWhileTheRegistryIsHeldIsAnsweredAndStoredLater) {
    zx::test::RegistryWriteLock lock;
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(msio->SetTuneRawFileName("/data/held.raw"));
    std::string name;
    ASSERT_TRUE(msio->GetRawFileName(name));
    EXPECT_EQ(name, "/data/held.raw");
    EXPECT_FALSE(zx::reg::writesApartMade(0)) << "the write waits for the lock";
    EXPECT_EQ(lock.release(), 0);
    ASSERT_TRUE(zx::reg::writesApartMade());
    CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
    std::string stored;
    settings.Read("TuneRawFileName", stored);
    EXPECT_EQ(stored, "/data/held.raw");
    ASSERT_TRUE(msio->GetRawFileName(name));
    EXPECT_EQ(name, "/data/held.raw");
}

// Sound behaviour: the detector voltage and an instrument setting set while
// another process holds the registry's write lock are answered at once and
// are what the engine loads again (its start, as when the instrument
// identifies itself), not the values stored before; the store holds them
// once the lock goes.
TEST_F(EngineTest, SettingsSetWhileTheRegistryIsHeldAreTheOnesTheEngineLoadsAgain) {
    ASSERT_TRUE(msio->Initialise());
    struct Case {
        int member;
        std::string key;
        const char* name;
    };
    const Case cases[] = {{CBDetector, "\\Settings", "DetectorVoltage"},
                          {MCBIonCountingThreshSIM, CMSStrings::GetAutotuneMassModeRegKey(),
                           "Ion Counting Threshold SIM"}};
    std::vector<double> set;
    {
        zx::test::RegistryWriteLock lock;
        ASSERT_TRUE(lock.held());
        for (const Case& c : cases) {
            ASSERT_TRUE(msio->SetValue(0, c.member, value(0, c.member) + 100)) << c.name;
            set.push_back(value(0, c.member));
        }
        ASSERT_TRUE(msio->Initialise());
        for (size_t n = 0; n < std::size(cases); ++n) EXPECT_EQ(value(0, cases[n].member), set[n]) << cases[n].name;
        EXPECT_FALSE(zx::reg::writesApartMade(0)) << "the writes wait for the lock";
        EXPECT_EQ(lock.release(), 0);
    }
    ASSERT_TRUE(zx::reg::writesApartMade());
    for (size_t n = 0; n < std::size(cases); ++n) {
        CRegistryKey key(HKEY_LOCAL_MACHINE, productKey(cases[n].key));
        double stored = -1;
        EXPECT_EQ(key.Read(cases[n].name, stored), ERROR_SUCCESS);
        EXPECT_EQ(stored, set[n]) << cases[n].name;
    }
}

// Destroying the engine while it owns the tune/acquisition mutex (twice)
// releases it completely, so another process can take it at once.
TEST_F(EngineTest, DestructionReleasesTheTuneMutexCompletely) {
    // Keeps the named object alive after the engine has closed it.
    auto keep = zx::NamedMutex::open(kTuneMutex, zx::OpenMode::OpenExisting);
    ASSERT_TRUE(keep);
    ASSERT_EQ(msio->TuneMutex()->wait(0), zx::WaitResult::Signaled);
    ASSERT_EQ(msio->TuneMutex()->wait(0), zx::WaitResult::Signaled);
    EXPECT_EQ(zx::test::runChild("take_tune_mutex"), 1);
    msio.reset();
    EXPECT_EQ(zx::test::runChild("take_tune_mutex"), 0);
}

// Sound: the engine's end lets the work its server thread has in hand (a
// run's end, a preparation taken back: both let go of the tune/acquisition
// mutex) finish before the mutex's handle goes. The work here runs once the
// end has begun.
TEST_F(EngineTest, DestructionEndsTheServerWorkBeforeTheTuneMutexGoes) {
    enum Seen { kNotRun, kNoEnd, kHandleGone, kHandleThere };
    std::atomic<int> seen{kNotRun};
    CMSIO* engine = msio.get();
    MSIOTestAccess::postServerWork(*engine, [&seen, engine] {
        if (!MSIOTestAccess::waitForServerWorkStop(*engine, 60000)) {
            seen = kNoEnd;
            return;
        }
        seen = engine->TuneMutex() ? kHandleThere : kHandleGone;
        engine->ReleaseTuneMutex();
    });
    msio.reset();
    EXPECT_EQ(seen.load(), kHandleThere);
}

// The instrument-wide values under "\Autotune" have one default: what a
// new instrument's first control block writes there (and so the tune files
// made from it keep) is what the server's start-up check restores for an
// autotune run that never finished, so a run uses what its tune file says.
TEST_F(EngineTest, InstrumentWideValuesHaveOneDefault) {
    ASSERT_EQ(zx::reg::deleteTree(HKEY_LOCAL_MACHINE, productKey("\\Autotune")), ERROR_SUCCESS);
    const CMSIdentity id = CMSConfig().GetIdentity();
    const CMSIOControlBlock installed(id.GetSystemID(), id.GetSourceID(), id.GetDetectorID());
    const char* const names[] = {"RFFrequency", "LMResMidPoint", "HMResMidPoint", "LinearityAdjust"};
    auto read = [&] {
        CRegistryKey autotune(HKEY_LOCAL_MACHINE, productKey("\\Autotune"));
        std::vector<double> values;
        for (const char* name : names) {
            double v = NAN;
            EXPECT_EQ(autotune.Read(name, v), ERROR_SUCCESS) << name;
            values.push_back(v);
        }
        return values;
    };
    const std::vector<double> written = read();
    CMSIO::DefaultSuccessFlagCheck();
    EXPECT_EQ(read(), written);
    EXPECT_EQ(installed.GetMCBLMResMidPoint(), CMSIOControlBlock::kDefaultLMResMidPoint);
}
