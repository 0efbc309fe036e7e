// The host's run through the acquisition state machine, and the raw file
// it writes, read back with the sqlite3 command.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "acqhost/link/Packet.h"
#include "acqhost/sim/SimulatedInstrument.h"
#include "corekit/StorageEnh.h"
#include "engine_fixture.h"
#include "hostbridge/MbsTypes.h"
#include "hostbridge/hostfile/rawclaim.h"
#include "hostbridge/hostfile/tests/faultvfs/faultvfs.h"
#include "instlink/MSME_Method.h"
#include "instlink/MethodDocument.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "platform/kobj/kobj.h"
#include "platform/kobj/tests/stand_in.h"
#include "rawscribe/demo/RawSide.h"

namespace {

constexpr const char* kTuneMutex = "Global\\Zorvex_Tune_Acquisition";
constexpr const char* kTuneEvent = "Global\\Zorvex_Tune_Acquisition_Event";

std::string sqlite(const std::string& path, const std::string& query) {
    std::string out;
    EXPECT_EQ(zx::test::runCommand("sqlite3 -readonly -cmd '.timeout 60000' '" + path + "' '" + query + "'", &out),
              0);
    return out;
}

// The server's error log.
std::string errorsLogged() { return zx::test::readFile(zx::installDir() + "/XERROR.LOG"); }

// How many times the server's error log says text.
size_t said(const std::string& text) {
    const std::string log = errorsLogged();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// A thread of this process that holds the tune/acquisition mutex, as the
// tune program does, until it is told to let go.
struct TuneProgramHold {
    std::atomic<bool> held{false}, letGo{false};
    std::thread thread;
    TuneProgramHold() {
        thread = std::thread([this] {
            auto m = zx::NamedMutex::open(kTuneMutex, zx::OpenMode::OpenOrCreate);
            if (m && m->wait(0) == zx::WaitResult::Signaled) held = true;
            while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (held) m->release();
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void release() {
        letGo = true;
        if (thread.joinable()) thread.join();
    }
    ~TuneProgramHold() { release(); }
};

}  // namespace

struct RunTest : EngineTest {
    std::string rawPath;
    std::atomic<uint32_t> ticks{100000};  // the engine's clock (its threads read it too)
    int linkMode = -1;  // the link the engine starts on (-1: the settings')

    void SetUp() override {
        EngineTest::SetUp();
        SetTickSource([this] { return ticks.load(); });
        // The raw data writer creates its objects through the bridge.
        CoInitialize(nullptr);
        ASSERT_EQ(zx::com::registerModule("Hostbridge.dll"), S_OK);
        if (linkMode >= 0) msio->SetLinkMode(linkMode);
        ASSERT_TRUE(msio->Initialise());
        msio->KillThread();  // the test plays the link and the instrument
        set(CBOperate, 1);
        set(MCBVacOKRdbk, 1);
        set(CBLCSourceTemp, 200);
        set(CBLCSourceTempRdbk, 200);
        rawPath = zx::machineRoot() + "/data/run1.raw";
        std::filesystem::create_directories(zx::machineRoot() + "/data");
    }
    void TearDown() override {
        EngineTest::TearDown();
        SetTickSource({});
    }
    void set(int member, double v) { MSIOTestAccess::setRaw(*msio, 0, member, v); }
    // The disk keeps up with the instrument: what the raw output's writer
    // was handed is done before the link's next step, and what came of it
    // taken (as the I/O thread takes it), unless the test holds the disk.
    bool diskHeld = false;
    void settle() {
        if (!diskHeld) MSIOTestAccess::settle(*msio);
    }
    // The instrument reads back control state s, and the packet receiver steps.
    int readBack(int s) {
        settle();
        set(MCBAcquControlRdbk, s);
        msio->StepRunState();  // the link's state-step hook on USB and "Client"
        settle();
        return msio->GetReportedState();
    }
    // To READYFORRUN as the instrument and the link take a prepared run.
    void prepare() {
        ASSERT_TRUE(msio->PrepareForRun(rawPath, "", 0, false));
        ASSERT_EQ(msio->GetReportedState(), MSIO_VI_DOWNLOADING);
        settle();                           // its files read and made
        MSIOTestAccess::clearFlags(*msio);  // the method has gone to the instrument
        ASSERT_EQ(readBack(MSIO_VI_DOWNLOADING), MSIO_VI_PREPARINGFORRUN);
    }
    // One uploaded scan of scan event 0 into the raw file, as the packet
    // receiver hands it on.
    bool writeScan(double minutes) {
        MSIOTestAccess::uploadScan(*msio, 0, minutes);
        CMSIOScanEvent se;
        CMSIOControlBlock cb;
        if (!msio->GetScanEvent(0, se) || !msio->GetControlBlock(0, cb)) return false;
        const std::span<const uint8_t> data = CMSIO::RawScanData(se);
        MBS_ScanIndex index = se.GetScanIndex();
        return msio->WriteRawScan(0, data.data(), data.size(), &index, cb);
    }
    // From the instrument's PREPARINGFORRUN, a run of two scans to its end:
    // whole in its file.
    void recordsTwoScans() {
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        runsTwoScans();
    }
    // From the instrument's start of a run set running, two scans to its
    // end: whole in its file.
    void runsTwoScans() {
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(writeScan(0.01 * (i + 1)));
        EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
        EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
        EXPECT_EQ(sqlite(rawPath, "SELECT group_concat(scan_number) FROM scan_index"), "1,2\n");
    }
};

TEST_F(RunTest, HostRunPassesEveryStateAndWritesOneRecordSetPerScan) {
    log.take();
    prepare();
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
    EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_READYFORRUN);
    EXPECT_TRUE(msio->IsTuneMutexHeld());

    ASSERT_TRUE(msio->StartRun());
    EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_RUNNING);
    EXPECT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
    EXPECT_TRUE(msio->IsAcquiring());
    std::string status;
    msio->GetStatusText(status);
    EXPECT_EQ(status, "Acquisition: Running");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(writeScan(0.01 * (i + 1)));

    // The instrument ends the run: the file is closed, and the engine stays
    // in POSTRUN until the host has seen it.
    EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN);
    EXPECT_FALSE(msio->IsAcquiring());
    EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
    EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
    EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
    EXPECT_FALSE(msio->IsTuneMutexHeld());

    const auto messages = log.take();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], (AppMessage{kMsgDisableSourceSaver, 1, {}}));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), AppMessage{kMsgLockDisplay, 1, {}}), 1);
    EXPECT_EQ(sqlite(rawPath, "SELECT count(*), min(scan_number), max(scan_number) FROM scan_index"),
              "4|1|4\n");
    EXPECT_EQ(sqlite(rawPath, "SELECT count(*) FROM status_log"), "4\n");
    EXPECT_EQ(sqlite(rawPath, "SELECT count(*) FROM tune_data"), "1\n");
}

TEST_F(RunTest, HeldTuneMutexKeepsTheRunPreparingUntilTheTuneProgramHasEnded) {
    auto event = zx::NamedEvent::open(kTuneEvent, zx::OpenMode::OpenOrCreate);
    ASSERT_NE(event, nullptr);
    TuneProgramHold tune;
    msio->SetTuneProgramName(zx::currentExecutableName());  // "the tune program" runs
    prepare();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);
        ticks += 1500;
    }
    EXPECT_EQ(event->wait(0), zx::WaitResult::Signaled);
    EXPECT_EQ(event->wait(0), zx::WaitResult::Timeout);  // set once per preparation

    // Released, but the program still runs: the engine does not try again
    // before it has ended.
    tune.release();
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);
    msio->SetTuneProgramName("no-such-tune-program");
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);  // not a second yet
    ticks += 1000;
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);  // the look finds none
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
    EXPECT_TRUE(msio->IsTuneMutexHeld());
    EXPECT_EQ(event->wait(0), zx::WaitResult::Timeout);
}

// Mended: the engine waits for the tune program of its own machine root.
// One of another root (another installation on this machine) that runs on
// does not hold the run up once this root's has ended.
TEST_F(RunTest, ATuneProgramOfAnotherMachineRootDoesNotHoldTheRunUp) {
    const std::string name = "zxtune" + std::to_string(::getpid());
    zx::test::TempDir otherRoot;
    kobjtest::StandIn elsewhere(name, {"ZORVEX_ROOT=" + otherRoot.path()});
    ASSERT_TRUE(elsewhere.running());
    auto here = std::make_unique<kobjtest::StandIn>(name);
    ASSERT_TRUE(here->running());
    msio->SetTuneProgramName(name);
    TuneProgramHold tune;
    prepare();
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);
    tune.release();
    // This root's program runs: every look finds it.
    for (int i = 0; i < 3; ++i) {
        ticks += 1500;
        EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);
    }
    here.reset();
    ticks += 1500;
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);  // the look finds none of this root
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
    EXPECT_TRUE(msio->IsTuneMutexHeld());
    EXPECT_TRUE(::kill(elsewhere.pid(), 0) == 0);  // the other root's runs on
}

// The read-back is held in the instrument's counts (steps of about 0.01
// degree or more), so the cases keep clear of the window's edges.
TEST_F(RunTest, SourceTemperatureWindowIsFourPercentEachSide) {
    prepare();
    const struct {
        double setPoint, readBack;
        int state;
    } cases[] = {{100, 95, MSIO_VI_PREPARINGFORRUN},
                 {100, 105, MSIO_VI_PREPARINGFORRUN},
                 {0, 0, MSIO_VI_PREPARINGFORRUN},  // no set point: the window is empty
                 {100, 98, MSIO_VI_READYFORRUN}};
    for (const auto& c : cases) {
        set(CBLCSourceTemp, c.setPoint);
        set(CBLCSourceTempRdbk, c.readBack);
        EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), c.state) << c.readBack;
    }
}

// A method the host names but the server cannot load takes the preparation
// back once its file has been read (off the thread that serves calls): the
// run is not set up under another method, the server is as it was, and the
// host reads ERROR with the reason in the status line.
TEST_F(RunTest, UnloadableMethodTakesThePreparationBackAndTheHostReadsWhy) {
    const std::string bad = zx::machineRoot() + "/data/broken.met";
    {
        std::ofstream f(bad);
        f << "not a method file";
    }
    msio->SetAnalysisStopTime(7.0);
    log.take();
    const double control = value(0, MCBAcquControl);
    std::string before;
    msio->GetStatusText(before);
    EXPECT_TRUE(msio->PrepareForRun(rawPath, bad, 0, false));
    MSIOTestAccess::waitForPreparation(*msio);
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_INITIALIZING);
    EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
    EXPECT_EQ(value(0, MCBAcquControl), control);
    EXPECT_EQ(msio->GetAnalysisStopTime(), 7.0);
    const auto messages = log.take();
    auto last = [&](uint32_t id) {
        long v = -1;
        for (const AppMessage& m : messages)
            if (m.message == id) v = long(m.wParam);
        return v;
    };
    EXPECT_NE(last(kMsgDisableSourceSaver), 1) << "the source saver as it was";
    EXPECT_NE(last(kMsgLockDisplay), 1) << "the tune program's display as it was";
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
    std::string status;
    msio->GetStatusText(status);
    EXPECT_EQ(status.rfind(before + ": The method file " + bad + " could not be loaded: ", 0), 0u) << status;
    EXPECT_FALSE(msio->StartRun()) << "no run is set up";
    msio->WaitForRawOutput();
    EXPECT_FALSE(std::filesystem::exists(rawPath));
}

// Sound behaviour: a start the host asks for before the run is ready (its
// files still being read, or the run still preparing: here its source still
// cold) answers TRUE and is kept: nothing of it goes to the instrument
// until the run is ready, then it is made as StartRun makes it (RUNNING, or
// WAITINGFORCONTACTCLOSURE for a start on contact closure), and the run
// records. One whose preparation is taken back is not made: the host reads
// the failure and the instrument never runs. (Before, the early start set
// the instrument running while the run waited in DOWNLOADING: its scans
// were taken by nobody.)
TEST_F(RunTest, AStartAskedBeforeTheRunIsReadyIsMadeOnceItIsReady) {
    enum Moment { FilesBeingRead, SourceCold };
    int n = 0;
    for (const Moment moment : {FilesBeingRead, SourceCold})
        for (const int startMode : {0, 1}) {
            SCOPED_TRACE(zx::cformat("%s, start mode %d", moment == FilesBeingRead ? "its files being read" : "its source cold",
                                     startMode));
            rawPath = zx::machineRoot() + zx::cformat("/data/early%d.raw", ++n);
            ASSERT_TRUE(msio->PrepareForRun(rawPath, "", startMode, false));
            if (moment == FilesBeingRead) {
                ASSERT_TRUE(msio->StartRun());
                EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_DOWNLOADING);
                EXPECT_EQ(msio->GetStatus(), MSIO_VI_DOWNLOADING);
            }
            settle();
            MSIOTestAccess::clearFlags(*msio);
            ASSERT_EQ(readBack(MSIO_VI_DOWNLOADING), MSIO_VI_PREPARINGFORRUN);
            if (moment == SourceCold) {
                set(CBLCSourceTempRdbk, 120);
                ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_PREPARINGFORRUN);
                ASSERT_TRUE(msio->StartRun());
                EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_PREPARINGFORRUN);
                set(CBLCSourceTempRdbk, 200);
            } else {
                EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_PREPARINGFORRUN) << "nothing started yet";
            }
            // Ready: the start is made.
            const int ready = readBack(MSIO_VI_PREPARINGFORRUN);
            if (startMode & 1) {
                EXPECT_EQ(ready, MSIO_VI_WAITINGFORCONTACTCLOSURE);
                EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_WAITINGFORCONTACTCLOSURE);
            } else {
                EXPECT_EQ(ready, MSIO_VI_READYFORRUN);
                EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_RUNNING);
            }
            runsTwoScans();
            set(MCBAcquControlRdbk, MSIO_VI_READYTODOWNLOAD);
        }

    // A preparation taken back (its method cannot be loaded): the start
    // kept for it is not made.
    const std::string bad = zx::machineRoot() + "/data/broken.met";
    std::ofstream(bad) << "not a method file";
    rawPath = zx::machineRoot() + "/data/never.raw";
    const double control = value(0, MCBAcquControl);
    ASSERT_TRUE(msio->PrepareForRun(rawPath, bad, 0, false));
    ASSERT_TRUE(msio->StartRun());
    settle();
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
    EXPECT_EQ(value(0, MCBAcquControl), control);
    EXPECT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), msio->GetReportedState());
    EXPECT_NE(value(0, MCBAcquControl), MSIO_VI_RUNNING) << "the instrument is never set running";
    EXPECT_FALSE(std::filesystem::exists(rawPath));
}

// Mended: what is read of a host run's failure and its end. Another virtual
// instrument read the owner's ERROR (now the instrument's state: the
// failure is the owner's to read); a failed run's ERROR stayed after its
// host went to standby or left (now cleared with it, as a failed
// preparation's is); a host that left after its run had ended was said to
// stop it, and a run given up before it ran was said to have written 0
// scans to a file that was never made.
TEST_F(RunTest, ARunsFailureIsItsOwnersToReadAndItsEndIsSaidAsItWas) {
    const CMSIO::HostId owner = CMSIO::NewHostId(), other = CMSIO::NewHostId();
    msio->HostArrives(owner, "owner (process 1)", 1);
    msio->HostArrives(other, "other (process 2)", 2);
    auto read = [&](CMSIO::HostId host) {
        CMSIO::CallerScope call(CMSIO::Caller::Host, host);
        return msio->GetStatus();
    };
    // A run of the owner's that ends without a scan: it failed.
    auto failsARun = [&] {
        CMSIO::CallerScope call(CMSIO::Caller::Host, owner);
        ASSERT_TRUE(msio->ChangeOperatingMode(1));
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        readBack(MSIO_VI_POSTRUN);
        ASSERT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
    };
    failsARun();
    EXPECT_NE(read(other), MSIO_VI_ERROR) << "the owner's failure is not another's to read";
    EXPECT_EQ(read(owner), MSIO_VI_ERROR);
    {
        CMSIO::CallerScope call(CMSIO::Caller::Host, owner);
        ASSERT_TRUE(msio->ChangeOperatingMode(3));
    }
    EXPECT_EQ(read(owner), MSIO_VI_READYTODOWNLOAD) << "its standby goes on from the failure";
    failsARun();
    msio->HostLeft(owner);
    const CMSIO::HostId next = CMSIO::NewHostId();
    msio->HostArrives(next, "next (process 3)", 3);
    EXPECT_NE(read(next), MSIO_VI_ERROR) << "the failure went with its host";

    // A run given up before it ran: no file was made, and none is named as
    // holding scans.
    set(MCBAcquControlRdbk, MSIO_VI_READYTODOWNLOAD);
    rawPath = zx::machineRoot() + "/data/given-up.raw";
    {
        CMSIO::CallerScope call(CMSIO::Caller::Host, next);
        prepare();
    }
    msio->HostLeft(next);
    ASSERT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
    EXPECT_EQ(said("no raw file was made for it (" + rawPath + ")"), 1u);
    EXPECT_EQ(said("scans were written to " + rawPath), 0u);
    EXPECT_FALSE(std::filesystem::exists(rawPath));

    // A run that ended on the instrument, its host gone before it read the
    // end: the end is made without it, and nothing says it was stopped.
    const CMSIO::HostId last = CMSIO::NewHostId();
    msio->HostArrives(last, "last (process 4)", 4);
    rawPath = zx::machineRoot() + "/data/ended.raw";
    {
        CMSIO::CallerScope call(CMSIO::Caller::Host, last);
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(writeScan(0.01 * (i + 1)));
        ASSERT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN);
    }
    msio->HostLeft(last);
    ASSERT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
    EXPECT_EQ(said("The host left after its run's end"), 1u);
    EXPECT_EQ(said("its scans so far stay in " + rawPath), 0u) << "not said to be stopped";
    EXPECT_EQ(said("The run whose host left has ended: 2 scans were written to " + rawPath), 1u);
}

TEST_F(RunTest, StatusTextFollowsTheReadBackAndTheStopConditions) {
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // the text is the same in every locale
    const struct {
        int mode, readBack;
        bool afterTime;
        const char* text;
    } cases[] = {
        {MSIO_ACQU_ACQUISITION, MSIO_VI_RUNNING, false, "Acquisition: Running"},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_POSTRUN, true, "Acquisition: Pending Analysis Time 12.50"},
    };
    for (const auto& c : cases) {
        set(MCBAcquMode, c.mode);
        set(MCBAcquControlRdbk, c.readBack);
        msio->ResetStopConditions();
        if (c.afterTime) {
            msio->SetStopAfterOtherDevice(false);
            msio->SetAnalysisStopTime(12.5);
        }
        std::string text;
        msio->GetStatusText(text);
        EXPECT_EQ(text, c.text);
    }
    std::setlocale(LC_ALL, "C");
}

// The flush at the end of an acquisition picks the scan events whose own
// control block (SEControl) is in MCA format, not the block with the scan
// event's number.
TEST_F(RunTest, FlushWritesTheScanEventsRunningOnAnMcaBlock) {
    // Scan events 0 and 2 run on block 0 (MCA), scan event 1 on block 1.
    for (unsigned block : {0u, 1u, 0u})
        ASSERT_TRUE(msio->SetScanEventValue(MaxScanEvents, SEControl, block));
    MSIOTestAccess::setRaw(*msio, 0, CBPeakFormat, MSIO_PEAK_MCA);
    MSIOTestAccess::setRaw(*msio, 1, CBPeakFormat, MSIO_PEAK_PROFILE);
    set(CBLCSourceTemp, 200);  // the new structure starts from the defaults
    set(CBLCSourceTempRdbk, 200);
    prepare();
    ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
    ASSERT_TRUE(msio->StartRun());
    ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
    // Scan numbers rise through the run: scan event 2's scan is the second.
    for (unsigned n : {0u, 1u, 2u, 2u}) MSIOTestAccess::uploadScan(*msio, n, 0.2);
    msio->FlushAndCloseRawFile();
    settle();
    EXPECT_EQ(sqlite(rawPath, "SELECT count(*) FROM scan_index"), "2\n");
    CMSIOScanEvent se;
    ASSERT_TRUE(msio->GetScanEvent(2, se));
    EXPECT_EQ(se.GetInternalScanSize(), 0u);  // every scan event emptied
}

// On the "Device" link the engine is the simulated instrument: its step
// moves the read-back after the set point, holds WAITINGFORCONTACTCLOSURE
// while that is commanded, and leaves the end of a run to the run clock.
TEST_F(EngineTest, SimulatedInstrumentReadBackFollowsTheSetPoint) {
    SetMSIOType(MSIO_LINK_DEVICE);
    CMSIO device;
    ASSERT_TRUE(device.Initialise());
    const struct {
        int setPoint, readBack, next;
    } cases[] = {
        {MSIO_VI_DOWNLOADING, MSIO_VI_READYTODOWNLOAD, MSIO_VI_DOWNLOADING},
        {MSIO_VI_WAITINGFORCONTACTCLOSURE, MSIO_VI_READYFORRUN, MSIO_VI_WAITINGFORCONTACTCLOSURE},
        {MSIO_VI_RUNNING, MSIO_VI_RUNNING, MSIO_VI_RUNNING},  // the run clock ends it
        {MSIO_VI_POSTRUN, MSIO_VI_RUNNING, MSIO_VI_POSTRUN},
    };
    for (const auto& c : cases) {
        MSIOTestAccess::setRaw(device, 0, MCBAcquControl, c.setPoint);
        MSIOTestAccess::setRaw(device, 0, MCBAcquControlRdbk, c.readBack);
        device.StepAcquisitionState();
        double v = -1;
        ASSERT_TRUE(device.GetValue(0, MCBAcquControlRdbk, &v));
        EXPECT_EQ(v, c.next) << c.setPoint << " " << c.readBack;
    }
    // It reports its own nitrogen, operate and vacuum state in word 0 of its
    // master read-back (bits 1, 2 and 13), as the server's identification
    // and its operate check read them.
    const struct {
        double operate, nitrogen, vacuum;
        uint32_t bits;
    } states[] = {{0, 0, 1, 1u << 13}, {1, 1, 1, (1u << 13) | 6u}, {0, 1, 0, 2u}};
    for (const auto& st : states) {
        MSIOTestAccess::setRaw(device, 0, CBLCNitrogen, st.nitrogen);
        MSIOTestAccess::setRaw(device, 0, CBOperate, st.operate);
        MSIOTestAccess::setRaw(device, 0, MCBVacuum, st.vacuum);
        device.StepAcquisitionState();
        CMSIOControlBlock cb0;
        ASSERT_TRUE(device.GetControlBlock(0, cb0));
        const uint8_t* w = cb0.GetMasterReadbacks().bytes;
        const uint32_t word0 = w[0] | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
        EXPECT_EQ(word0 & ((1u << 13) | 6u), st.bits) << st.operate << st.nitrogen << st.vacuum;
    }
    SetMSIOType(MSIO_LINK_USB);
}

// The host's status polls: not ready without vacuum; with vacuum and the
// instrument operating, OFF, STANDBY, then READYTODOWNLOAD; a calibration
// reports BUSY without changing the state kept for the host.
TEST_F(RunTest, StatusPollsWalkFromNotReadyToReadyToDownload) {
    set(MCBVacOKRdbk, 0);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_NOTREADY);
    set(MCBVacOKRdbk, 1);
    for (int want : {MSIO_VI_OFF, MSIO_VI_STANDBY, MSIO_VI_READYTODOWNLOAD})
        EXPECT_EQ(msio->GetStatus(), want);
    set(MCBAcquMode, MSIO_ACQU_CALIBRATION);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_BUSY);
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_READYTODOWNLOAD);
    set(MCBAcquMode, MSIO_ACQU_TUNE);
    set(CBOperate, 0);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_OFF);
    EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_OFF);
}

// The writer asks the engine for the method's scan events, one per
// ungrouped scan event; an acquisition in Tune mode writes none.
TEST_F(RunTest, RawFileCarriesTheMethodScanEventsExceptInTuneMode) {
    for (unsigned block : {0u, 0u, 0u})
        ASSERT_TRUE(msio->SetScanEventValue(MaxScanEvents, SEControl, block));
    const struct {
        int mode;
        const char* file;
        const char* events;
    } cases[] = {{MSIO_ACQU_ACQUISITION, "/data/acq.raw", "3\n"}, {MSIO_ACQU_TUNE, "/data/tune.raw", "0\n"}};
    for (const auto& c : cases) {
        set(MCBAcquMode, c.mode);
        const std::string path = zx::machineRoot() + c.file;
        ASSERT_TRUE(msio->OpenRawOutput(path, 1.0, true));
        // Already open: true only for the run's own name, and nothing changes.
        EXPECT_FALSE(msio->OpenRawOutput(path, 1.0, true));
        msio->CloseRawOutput();
        EXPECT_EQ(sqlite(path, "SELECT count(*) FROM scan_event"), c.events) << c.mode;
    }
}

// What the raw file keeps of a held scan: only its points or peaks, never
// the head the instrument sends before them; a profile scan without its
// leading word, a SIM group with the peaks of the members that came.
TEST(RawScanData, IsThePointsOrPeaksAlone) {
    zx::test::TempRoot root;
    uint32_t seed = 7;
    std::vector<uint8_t> upload;
    auto held = [&](zx::sim::ScanKind kind, double low, double high) {
        zx::sim::ScanRequest r;
        r.kind = kind;
        r.lowMass = low;
        r.highMass = high;
        zx::sim::MakeScan(r, seed, upload);
        CMSIOScanEvent se;
        se.UploadInternalScanData(upload.data(), upload.size(), false, true);
        return se;
    };
    auto bytesOf = [](const std::span<const uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    auto sent = [&] { return std::vector<uint8_t>(upload.begin() + kScanHeadSize, upload.end()); };

    const CMSIOScanEvent profile = held(zx::sim::ScanKind::Profile, 100, 110);
    EXPECT_EQ(bytesOf(CMSIO::RawScanData(profile)), sent());
    const CMSIOScanEvent centroid = held(zx::sim::ScanKind::Centroid, 50, 500);
    EXPECT_EQ(bytesOf(CMSIO::RawScanData(centroid)), sent());

    // A group of three of which two members came: their two peaks.
    CMSIOScanEvent first = held(zx::sim::ScanKind::Sim, 149.5, 150.5);
    first.SetValue(SEGroupMembers, 3);
    std::vector<uint8_t> peaks = sent();
    CMSIOScanEvent group;
    group.InitialiseGroupSEData(first);
    const CMSIOScanEvent second = held(zx::sim::ScanKind::Sim, 250, 251);
    ASSERT_TRUE(group.AppendGroupSEData(second));
    const std::vector<uint8_t> more = sent();
    peaks.insert(peaks.end(), more.begin(), more.end());
    EXPECT_EQ(bytesOf(CMSIO::RawScanData(group)), peaks);

    EXPECT_TRUE(CMSIO::RawScanData(CMSIOScanEvent()).empty());
}

// A run with SIM groups as the server hands it to the raw output: the
// instrument numbers every scan it makes, members of a group included, and
// a group comes whole after its last member, with the run time read back
// then. The file numbers its scans 1, 2, 3 ..., a host's walks from the
// first scan to the last step over none, and the status record found for
// each scan is the scan's own.
TEST_F(RunTest, SimGroupsLeaveNoGapsAndEachScanFindsItsOwnStatusRecord) {
    prepare();
    ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
    ASSERT_TRUE(msio->StartRun());
    ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
    struct Written {
        double start, scanTime;
        std::vector<double> masses;
    };
    std::vector<Written> written;
    CMSIOControlBlock block;
    ASSERT_TRUE(msio->GetControlBlock(0, block));
    int instrumentNumber = 1;
    for (int cycle = 0; cycle < 3; ++cycle) {
        const double t = 0.1 * (cycle + 1);
        // A full scan, then a group of three SIM scans, each a member's
        // peak; a status member of each tells the records apart.
        for (const Written& w : {Written{t, 0.5, {100.0 + cycle}}, Written{t + 0.01, 0.1, {150, 250.5, 350}}}) {
            std::vector<uint8_t> data;
            for (double mass : w.masses) {
                lr_data_pkt_type packet{};
                CMSIOScanEvent::CreateCentroidPkt(1000, static_cast<float>(mass), packet);
                const auto* p = reinterpret_cast<const uint8_t*>(&packet);
                data.insert(data.end(), p, p + sizeof packet);
            }
            MBS_ScanIndex index{};
            index.m_nScanNumber = instrumentNumber;
            index.m_nPacketType = 1;
            index.m_nNumberPackets = static_cast<int32_t>(w.masses.size());
            index.m_dStartTime = w.start;
            index.m_dTIC = 1000.0 * double(w.masses.size());
            index.m_dLowMass = w.masses.front() - 0.5;
            index.m_dHighMass = w.masses.back() + 0.5;
            instrumentNumber += static_cast<int>(w.masses.size());
            CMSIOControlBlock cb = block;
            cb.SetValue(CBScanTime, w.scanTime + 0.01 * cycle);
            cb.SetValue(MCBAcquRTRdbk, w.start + 0.04);  // when the upload arrived
            ASSERT_TRUE(msio->WriteRawScan(0, data.data(), data.size(), &index, cb));
            written.push_back({w.start, w.scanTime + 0.01 * cycle, w.masses});
        }
    }
    msio->FlushAndCloseRawFile();
    settle();

    std::string error;
    zx::com::ComPtr<IXRawStore> store = demo::OpenRaw(rawPath, error);
    ASSERT_TRUE(store) << error;
    LONG first = 0, last = 0;
    ASSERT_EQ(store->GetFirstSpectrumNumber(&first), S_OK);
    ASSERT_EQ(store->GetLastSpectrumNumber(&last), S_OK);
    ASSERT_EQ(first, 1);
    ASSERT_EQ(last, LONG(written.size()));
    zx::com::Bstr label{std::string_view("Scan Time")};
    for (LONG n = first; n <= last; ++n) {
        SCOPED_TRACE(n);
        const Written& w = written[size_t(n - 1)];
        double rt = 0;
        ASSERT_EQ(store->RTFromScanNum(n, &rt), S_OK);
        EXPECT_EQ(rt, w.start);
        LONG found = 0;
        ASSERT_EQ(store->ScanNumFromRT(w.start, &found), S_OK);
        EXPECT_EQ(found, n);
        demo::Spectrum spectrum;
        ASSERT_TRUE(demo::ReadSpectrum(store.get(), n, spectrum));
        ASSERT_EQ(spectrum.size(), w.masses.size());
        for (size_t k = 0; k < spectrum.size(); ++k) EXPECT_NEAR(spectrum[k].first, w.masses[k], 1e-4);
        // Stepping on from the scan finds the next number.
        LONG next = n, size = 0;
        double width = 0;
        zx::com::Variant list;
        EXPECT_EQ(store->GetNextMassListFromScanNum(&next, nullptr, 0, 0, 0, 0, &width, &list, nullptr, &size) ==
                      S_OK,
                  n < last);
        if (n < last) {
            EXPECT_EQ(next, n + 1);
        }
        double at = -1;
        zx::com::Variant value;
        ASSERT_EQ(store->GetStatusLogValueForScanNum(n, label.get(), &at, &value), S_OK);
        EXPECT_LE(at, w.start);
        EXPECT_LT(w.start - at, 1e-6);
        EXPECT_NEAR(value.dblVal, w.scanTime, 1e-9);
    }
    // The whole run in one trace: a point for every scan.
    double start = 0, end = 0;
    zx::com::Variant tic;
    LONG points = 0;
    ASSERT_EQ(store->GetChroData(MBS_ChroTICTrace, 0, 0, nullptr, nullptr, nullptr, 0, &start, &end, 0, 0, &tic,
                                 nullptr, &points),
              S_OK);
    EXPECT_EQ(points, LONG(written.size()));
    store->Close();
}

// Sound behaviour: a run that reached RUNNING and ends with no scan written
// (the instrument ended it, or the host stopped it) is a failure, not a
// success: the host reads ERROR, the status line says "Error", the error log
// says why, and the engine leaves the run (tune mutex released, run mode 0)
// with its raw file closed.
TEST_F(RunTest, ARunThatEndsWithoutAScanIsReportedAsFailed) {
    const struct {
        const char* end;
        bool hostStops;
        const char* why;
    } cases[] = {{"instrument ends it", false, "the run ended without a scan"},
                 {"host stops it", true, "the run was stopped without a scan"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        rawPath = zx::machineRoot() + "/data/" + (c.hostStops ? "stopped.raw" : "ended.raw");
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        if (c.hostStops) {
            ASSERT_TRUE(msio->StopRun());
        }
        EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_ERROR);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
        std::string status;
        msio->GetStatusText(status);
        EXPECT_EQ(status, "Acquisition: Error");
        EXPECT_FALSE(msio->IsAcquiring());
        EXPECT_FALSE(msio->IsTuneMutexHeld());
        EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        EXPECT_EQ(sqlite(rawPath, "SELECT count(*) FROM scan_index"), "0\n");
        EXPECT_NE(zx::test::readFile(zx::installDir() + "/XERROR.LOG")
                      .find(std::string("The run failed: ") + c.why + "; 0 scans were written"),
                  std::string::npos);
        // The next preparation starts afresh.
        rawPath = zx::machineRoot() + "/data/next" + (c.hostStops ? "1" : "2") + ".raw";
        prepare();
        msio->GetStatusText(status);
        EXPECT_EQ(status.rfind("Acquisition: ", 0), 0u) << status;
        EXPECT_NE(status, "Acquisition: Error");
        ASSERT_TRUE(msio->InitializeInstrument());
    }
}

// Sound behaviour: an instrument lost during a host run is noticed on the
// link's quiet waits: a link that stays down for 2 s, or no packet for 5 s
// beyond the method's longest scan time, ends the run. The host reads
// NOTCONNECTED until it initialises again, the status line says "Not
// Connected", and the raw file is closed with every scan received.
// Mended: a time the link's own thread was held (20 s behind a lock another
// thread kept on the disk) was taken for the instrument's silence, and the
// thread's first look after it failed a sound run before it read what the
// instrument had sent meanwhile; the silence now counts around such a hold.
TEST_F(RunTest, ALostInstrumentEndsTheRunWithTheScansItSent) {
    const struct {
        const char* how;
        bool linkUp;
        uint32_t held;  // the link's thread held, after a quiet wait of 100 ms
        uint32_t limit;
        const char* why;
    } cases[] = {{"link down", false, 0, 2000, "the link to the instrument was lost"},
                 {"no packets", true, 0, 5000 + 2500, "the instrument stopped responding"},
                 {"no packets around a hold of the link's thread", true, 20000, 5000 + 2500,
                  "the instrument stopped responding"}};
    // The link's thread looks on its quiet waits, every few milliseconds.
    auto quietFor = [&](uint32_t ms) {
        for (uint32_t step = 0; ms > 0; ms -= step) {
            step = std::min<uint32_t>(ms, 100);
            ticks += step;
            MSIOTestAccess::watchLink(*msio);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        rawPath = zx::machineRoot() + "/data/" + (c.linkUp ? "silent" : "down") + (c.held ? "-held" : "") + ".raw";
        set(CBScanTime, 2.5);  // the longest scan of the method
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(writeScan(0.01 * (i + 1)));
        if (c.linkUp) MSIOTestAccess::setReadChannelUp(*msio, ticks);
        MSIOTestAccess::watchLink(*msio);  // the link is seen as it is now
        uint32_t silent = 0;
        if (c.held) {
            quietFor(silent = 100);
            ticks += c.held;
            MSIOTestAccess::watchLink(*msio);
            EXPECT_EQ(msio->GetStatus(), MSIO_VI_RUNNING) << "the thread's hold is no silence";
        }
        quietFor(c.limit - 1 - silent);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_RUNNING);
        quietFor(1);
        settle();  // its file closed
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_NOTCONNECTED);
        std::string status;
        msio->GetStatusText(status);
        EXPECT_EQ(status, "Acquisition: Not Connected");
        EXPECT_FALSE(msio->IsAcquiring());
        EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        EXPECT_EQ(sqlite(rawPath, "SELECT count(*), max(scan_number) FROM scan_index"), "3|3\n");
        EXPECT_NE(zx::test::readFile(zx::installDir() + "/XERROR.LOG")
                      .find(std::string("The run failed: ") + c.why + "; 3 scans were written"),
                  std::string::npos);
        // What the instrument that comes next reads back (here: off) does
        // not hide the failure from the host until it initialises again.
        set(CBOperate, 0);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_NOTCONNECTED);
        ASSERT_TRUE(msio->InitializeInstrument());
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_OFF);
        set(CBOperate, 1);
        ticks += 100000;
    }
}

// Sound behaviour: the first scan that cannot be written ends the
// acquisition, and nothing more goes to its file. A host run fails with
// ERROR, its status line and its error log line (once) giving the reason
// and the scans written; a tune program's acquisition is ended (POSTRUN is
// asked for) with the reason in a message box for the tune program and in
// the error log. Here the file is removed under the writer, which makes its
// next write fail.
TEST_F(RunTest, AScanThatCannotBeWrittenEndsTheAcquisitionWithTheReason) {
    const std::string removed = "the raw file could not be written: the raw file was removed or replaced while "
                                "it was written: ";
    {
        SCOPED_TRACE("host run");
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(writeScan(0.01 * (i + 1)));
        settle();  // the disk took them
        std::filesystem::remove(rawPath);
        EXPECT_TRUE(writeScan(0.03)) << "handed to the writer, whose write of it fails";
        settle();
        EXPECT_FALSE(writeScan(0.04)) << "nothing more is written";
        EXPECT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_ERROR);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
        std::string status;
        msio->GetStatusText(status);
        EXPECT_EQ(status, "Acquisition: Error: " + removed + rawPath);
        EXPECT_FALSE(msio->IsAcquiring());
        EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        EXPECT_EQ(said("The run failed: " + removed + rawPath + "; 2 scans were written to " + rawPath + "."), 1u);
        EXPECT_EQ(said(removed), 1u);
        ASSERT_TRUE(msio->InitializeInstrument());
    }
    {
        SCOPED_TRACE("tune program's acquisition");
        rawPath = zx::machineRoot() + "/data/tune1.raw";
        set(MCBAcquMode, MSIO_ACQU_TUNEFILE);
        set(MCBAcquControl, MSIO_VI_RUNNING);
        MSIOTestAccess::setTuneRawFileName(*msio, rawPath);
        ASSERT_TRUE(msio->OpenRawOutput(rawPath, 1.0, true));
        ASSERT_TRUE(writeScan(0.01));
        settle();  // the disk took it
        std::filesystem::remove(rawPath);
        log.take();
        EXPECT_TRUE(writeScan(0.02)) << "handed to the writer, whose write of it fails";
        settle();
        EXPECT_FALSE(writeScan(0.03)) << "nothing more is written";
        EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_POSTRUN);
        EXPECT_FALSE(msio->IsAcquiring());
        const auto messages = log.take();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], (AppMessage{kMsgDisableSourceSaver, 0, {}}));
        EXPECT_EQ(messages[1], (AppMessage{kMsgUIMessageBox, 0,
                                           "Unable to write raw file " + rawPath + ".\nthe raw file was removed or "
                                           "replaced while it was written: " + rawPath}));
        EXPECT_EQ(said("The acquisition failed: " + removed + rawPath + "; the scans before stay in " + rawPath + "."),
                  1u);
    }
}

// Sound behaviour: a raw file that cannot be completed as it closes (the
// disk fills under the copy of its log into the file; with a full disk a
// write fails first) fails its acquisition with the reason, said once, and
// the error log says once that its scans are in the log beside it, which
// holds them, whichever end closed it: the instrument's end of a host run,
// the host's stop, the server cutting the run short, a failed write, and a
// tune program's acquisition's end.
TEST_F(RunTest, AFileThatCannotBeCompletedSaysOnceWhereItsScansAre) {
    enum End { kInstrumentEnds, kHostStops, kCutShort, kWriteFails, kTuneAcquisitionEnds };
    const std::string full = "No space left on device";
    const std::string unfinished = "the raw file could not be completed: " + full;
    const struct {
        const char* name;
        End end;
        std::string said;  // the failure's line up to the file's name
    } cases[] = {
        {"the instrument ends the host run", kInstrumentEnds,
         "The run failed: " + unfinished + "; 2 scans were written to "},
        {"the host stops it", kHostStops, "The run failed: " + unfinished + "; 2 scans were written to "},
        {"the server cuts it short", kCutShort,
         "The run failed: it was cut short: the server is ending before it (its host left, or the server was "
         "stopped); " + unfinished + "; 2 scans were written to "},
        {"a write fails, then the close", kWriteFails,
         "The run failed: the raw file could not be written: " + full + "; 2 scans were written to "},
        {"a tune program's acquisition ends", kTuneAcquisitionEnds,
         "The acquisition failed: " + unfinished + "; the file is "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawPath = zx::machineRoot() + zx::cformat("/data/closed%d.raw", ++n);
        const std::string note = "The scans of " + rawPath + " are in the log beside it (" +
                                 std::filesystem::path(rawPath).filename().string() + "-wal) until there is room.";
        if (c.end == kTuneAcquisitionEnds) {
            set(MCBAcquMode, MSIO_ACQU_TUNEFILE);
            set(MCBAcquControl, MSIO_VI_RUNNING);
            MSIOTestAccess::setTuneRawFileName(*msio, rawPath);
            ASSERT_TRUE(msio->OpenRawOutput(rawPath, 1.0, true));
            msio->SetAcquiring(true);
        } else {
            prepare();
            ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
            ASSERT_TRUE(msio->StartRun());
            ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        }
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(writeScan(0.01 * (i + 1)));
        settle();  // the disk took them
        const size_t reasons = said(full);
        zxFaultVfsSetFileBytes(0);  // the file itself takes no more
        switch (c.end) {
            case kInstrumentEnds:
                EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_ERROR);
                break;
            case kHostStops:
                ASSERT_TRUE(msio->StopRun());
                EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);  // the host has seen the end
                EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_ERROR);
                break;
            case kCutShort:
                msio->CutRunShort();
                break;
            case kWriteFails:
                zxFaultVfsSetDiskBytes(0);  // the log too
                EXPECT_TRUE(writeScan(0.03)) << "handed to the writer, whose write of it fails";
                EXPECT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_ERROR);
                break;
            case kTuneAcquisitionEnds:
                set(MCBAcquControl, MSIO_VI_POSTRUN);
                MSIOTestAccess::downloadPassDone(*msio);
                msio->StepRunState();
                break;
        }
        settle();
        zxFaultVfsSetFileBytes(-1);
        zxFaultVfsSetDiskBytes(-1);
        EXPECT_FALSE(msio->IsAcquiring());
        if (c.end != kTuneAcquisitionEnds) {
            EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
            EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        }
        EXPECT_EQ(said(c.said + rawPath + "."), 1u) << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
        EXPECT_EQ(said(full) - reasons, 1u) << "the reason once";
        EXPECT_EQ(said(note), 1u) << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
        EXPECT_TRUE(std::filesystem::exists(rawPath + "-wal"));
        // The log holds the scans: the file reads them, as the host reads it.
        EXPECT_EQ(sqlite(rawPath, "SELECT group_concat(scan_number) FROM scan_index"), "1,2\n");
        EXPECT_EQ(demo::CountScans(rawPath), 2);
        ASSERT_TRUE(msio->InitializeInstrument());
    }
}

// The server on its link as the tune program and the instrument drive it:
// the instrument's packets (its master read-back, with a scan or without)
// go through the packet receiver, whose state step and raw output are the
// server's own.
struct AcquisitionOnTheLink : RunTest {
    void SetUp() override {
        RunTest::SetUp();
        if (HasFatalFailure()) return;
        MSIORunHooks hooks;
        hooks.stepAcquisitionState = [this] { msio->StepRunState(); };
        hooks.writeRawScan = [this](unsigned number, const CMSIOScanEvent& scan, const CMSIOControlBlock& cb) {
            const std::span<const uint8_t> data = CMSIO::RawScanData(scan);
            MBS_ScanIndex index = scan.GetScanIndex();
            CMSIOControlBlock block = cb;
            CMSIOControlBlock master;
            if (msio->GetControlBlock(0, master)) block.CopyMasterRecords(master);
            msio->WriteRawScan(number, data.data(), data.size(), &index, block);
        };
        msio->SetRunHooks(hooks);
        MSIOTestAccess::downloadPassDone(*msio);
        set(CBPeakFormat, MSIO_PEAK_PROFILE);
        ASSERT_TRUE(msio->SetScanEventValue(0, SEScan, 1));
    }
    // A packet of the instrument: it reads back control state readBack in
    // mode modeReadBack at run time runTime (minutes), with the scan it
    // made at scanStart (minutes) on its clock, or none (negative).
    void instrument(int readBack, int modeReadBack, double runTime, double scanStart = -1) {
        const std::vector<uint8_t> bytes = instrumentPacket(readBack, modeReadBack, runTime, scanStart);
        // The link's thread holds the data lock while it takes a packet in;
        // what the step deferred (opening the raw file) runs when it lets go.
        {
            CLightWeightCS data(msio->DataLock());
            ASSERT_TRUE(msio->ApplyPacket(bytes.data(), bytes.data() + zx::link::kHeaderSize));
        }
        settle();
    }
    // Word 0 of the master read-back: nitrogen, operate, vacuum OK and the
    // vacuum switch.
    static constexpr uint32_t kSwitchesOn = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 13;
    // The packet: the switches of word 0 as switches gives them, and with
    // the flag that the instrument restarted when restarted.
    std::vector<uint8_t> instrumentPacket(int readBack, int modeReadBack, double runTime, double scanStart = -1,
                                          uint32_t switches = kSwitchesOn, bool restarted = false) {
        CMSIOControlBlock record;
        EXPECT_TRUE(msio->GetControlBlock(0, record));
        record.SetValue(MCBAcquControlRdbk, readBack);
        record.SetValue(MCBAcquModeRdbk, modeReadBack);
        record.SetValue(MCBAcquRTRdbk, runTime);
        tagCeMSIOMasterControlBlockRdbk rdbk = record.GetMasterReadbacks();
        zx::link::PutWord(rdbk.bytes, (zx::link::GetWord(rdbk.bytes) & ~kSwitchesOn) | switches);
        std::vector<uint8_t> payload(rdbk.bytes, rdbk.bytes + zx::link::kMasterRdbkSize);
        zx::link::PacketHeader h;
        h.flags = zx::link::kMasterRdbk | (restarted ? uint32_t(zx::link::kRestarted) : 0u);
        if (scanStart >= 0) {
            zx::sim::ScanRequest r;
            r.lowMass = 100;
            r.highMass = 101;
            r.scanNumber = ++instrumentScans;
            r.startTime = scanStart;
            std::vector<uint8_t> scan;
            zx::sim::MakeScan(r, seed, scan);
            payload.insert(payload.end(), scan.begin(), scan.end());
            h.flags |= zx::link::kScanData;
        }
        const CMSIdentity id = msio->GetIdentity();
        h.identity = uint32_t(id.GetSystemID()) | uint32_t(id.GetSourceID()) << 6 | uint32_t(id.GetDetectorID()) << 8;
        h.length = uint32_t(payload.size());
        h.scanEvent.words[0] = 1u << 18 | 1u << 19;  // scan event 0 on block 0, scanning, weight 1
        std::vector<uint8_t> bytes(zx::link::kHeaderSize);
        zx::link::EncodeHeader(h, bytes.data());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }
    // The tune display runs: the instrument is on its run of the tune mode.
    void tuneDisplayRuns(double runTime) {
        set(MCBAcquMode, MSIO_ACQU_TUNE);
        set(MCBAcquControl, MSIO_VI_RUNNING);
        instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNE, runTime, runTime);
    }
    // The file's scans as a reader sees them: number and start time.
    std::string scansIn(const std::string& path) {
        return sqlite(path, "SELECT scan_number, start_time FROM scan_index ORDER BY scan_number");
    }
    std::string errorLog() { return zx::test::readFile(zx::installDir() + "/XERROR.LOG"); }
    // The texts of the boxes the server asked the tune program to show
    // since the last look.
    std::vector<std::string> boxesShown() {
        std::vector<std::string> boxes;
        for (const AppMessage& m : log.take())
            if (m.message == kMsgUIMessageBox) boxes.push_back(m.text.value_or(""));
        return boxes;
    }
    bool messageBoxShown() { return !boxesShown().empty(); }
    int32_t instrumentScans = 0;
    uint32_t seed = 7;
};

// Sound behaviour: a calibration acquisition is asked for while the tune
// display runs (acquisition mode 1 while the set control state is still
// RUNNING: its raw file opens at once), then set READYFORRUN and RUNNING.
// The instrument stays on the tune display's run until it takes
// READYFORRUN, and its clock starts again with the acquisition's run. A
// scan of the run before that arrives after the file opened (before the
// acquisition was set READYFORRUN, after it, or sent once the instrument
// had taken it) is not the acquisition's: the file holds exactly the
// acquisition's scans, from its first, in order, and the acquisition goes
// on to its end (it once ended at the first scan of its run, whose time
// went back, as if the disk had failed). A tune acquisition started from
// the running display (Start Acquiring) still takes the instrument's run
// from there on, from the scan that came with the packet on which its file
// was opened (which was lost while the file was being made).
TEST_F(AcquisitionOnTheLink, AFileHoldsTheScansOfItsOwnAcquisitionFromItsFirst) {
    enum : unsigned { BeforeTheStart = 1, AfterTheStart = 2, AfterTheInstrumentTookIt = 4 };
    const struct {
        const char* name;
        unsigned oldScans;  // where scans of the run before arrive
    } cases[] = {
        {"none", 0},
        {"before the acquisition is set to start", BeforeTheStart},
        {"after it is set to start", AfterTheStart},
        {"after the instrument took READYFORRUN", AfterTheInstrumentTookIt},
        {"everywhere", BeforeTheStart | AfterTheStart | AfterTheInstrumentTookIt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = zx::machineRoot() + zx::cformat("/data/calibration%d.raw", ++n);
        ASSERT_TRUE(msio->SetTuneRawFileName(path));
        tuneDisplayRuns(0.5);
        log.take();

        ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
        instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.625);
        std::string opened;
        msio->GetAcquisitionFileName(opened);
        ASSERT_EQ(opened, path) << "the file is open";
        if (c.oldScans & BeforeTheStart) instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.75, 0.75);

        ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_READYFORRUN));
        if (c.oldScans & AfterTheStart) instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.875, 0.875);
        // The instrument takes READYFORRUN: its run ends and its clock starts again.
        instrument(MSIO_VI_READYFORRUN, MSIO_ACQU_TUNEFILE, 0, c.oldScans & AfterTheInstrumentTookIt ? 0.9375 : -1);
        EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_READYFORRUN);

        ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
        for (double t : {0.0, 0.25, 0.5}) instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, t, t);
        EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_RUNNING) << "the acquisition goes on";
        EXPECT_TRUE(msio->IsAcquiring());

        // Its end, as the calibration asks for it.
        ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_POSTRUN));
        instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.5);
        EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_TUNE);
        EXPECT_FALSE(msio->IsAcquiring()) << "the file is closed";
        EXPECT_EQ(scansIn(path), "1|0.0\n2|0.25\n3|0.5\n");
        EXPECT_EQ(sqlite(path, "SELECT count(*) FROM status_log"), "3\n");
        EXPECT_FALSE(messageBoxShown());
        EXPECT_EQ(errorLog().find("The acquisition failed"), std::string::npos) << errorLog();
    }

    SCOPED_TRACE("started from the running display");
    const std::string path = zx::machineRoot() + "/data/started.raw";
    ASSERT_TRUE(msio->SetTuneRawFileName(path));
    tuneDisplayRuns(2.0);
    ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
    for (double t : {2.125, 2.25, 2.375}) instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, t, t);
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_POSTRUN));
    instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 2.375);
    EXPECT_EQ(scansIn(path), "1|2.125\n2|2.25\n3|2.375\n");
    EXPECT_FALSE(messageBoxShown());
}

// Sound behaviour: a tune program's acquisition that ends before its raw
// file is made makes none. The link's step asks for the file; the server
// makes it once the method lock is free (a call holds it, as on a busy
// machine), and the acquisition is set post run and ended meanwhile (a job
// stopped at its start): no empty file is left under the acquisition's
// name, nothing stays open, and the tune program's next file name is taken
// at once. (The file used to be made after the end and stay open, refusing
// the name: the tune program's exit waited 10 s for it.)
TEST_F(AcquisitionOnTheLink, AnAcquisitionThatEndsBeforeItsFileIsMadeMakesNone) {
    // An earlier acquisition's file, which the server named as the one
    // written.
    const std::string earlier = zx::machineRoot() + "/data/earlier.raw";
    ASSERT_TRUE(msio->OpenRawOutput(earlier, 1.0, true));
    msio->CloseRawOutput();
    std::string written;
    msio->GetAcquisitionFileName(written);
    ASSERT_FALSE(written.empty());
    const std::string path = zx::machineRoot() + "/data/ended.raw";
    ASSERT_TRUE(msio->SetTuneRawFileName(path));
    tuneDisplayRuns(0.5);
    log.take();
    std::optional<HeldMethod> method(std::in_place, *msio);
    ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
    std::thread link([&] { instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.625); });
    ASSERT_TRUE(zx::test::waitUntil([&] { return MSIOTestAccess::rawOutputOpen(*msio); }, 60000))
        << "the step asked for the file";
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_POSTRUN));
    instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.75);
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_TUNE) << "the acquisition has ended";
    method.reset();
    link.join();
    settle();

    EXPECT_FALSE(MSIOTestAccess::rawOutputOpen(*msio));
    EXPECT_FALSE(std::filesystem::exists(path));
    const std::string next = zx::machineRoot() + "/data/next.raw";
    EXPECT_TRUE(msio->SetTuneRawFileName(next));
    std::string name;
    msio->GetRawFileName(name);
    EXPECT_EQ(name, next);
    EXPECT_FALSE(messageBoxShown());
    // Mended: the server named the earlier acquisition's file as the one
    // written, and a job calibrated on it; none is named now.
    msio->GetAcquisitionFileName(written);
    EXPECT_EQ(written, "");
}

// A host run acquires from the instrument's read-back that it runs the run:
// a scan of the instrument's run before, sent while the run is prepared, is
// not the run's, and the run goes on.
TEST_F(AcquisitionOnTheLink, AHostRunTakesTheScansFromTheInstrumentsStartOfIt) {
    prepare();
    instrument(MSIO_VI_PREPARINGFORRUN, MSIO_ACQU_ACQUISITION, 0, 0.75);
    ASSERT_EQ(msio->GetReportedState(), MSIO_VI_READYFORRUN);
    ASSERT_TRUE(msio->StartRun());
    for (double t : {0.0, 0.25}) instrument(MSIO_VI_RUNNING, MSIO_ACQU_ACQUISITION, t, t);
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_RUNNING);
    instrument(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.25);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
    EXPECT_EQ(scansIn(rawPath), "1|0.0\n2|0.25\n");
}

// Sound behaviour: a scan from before the file's last one that still comes
// (an instrument whose clock went back without its read-backs showing a new
// run) is no disk failure. The file's scans stay in time order: the scan is
// left out, the error log says so once (and at the file's close how many),
// and the acquisition goes on with every scan after it.
TEST_F(RunTest, AScanFromBeforeTheLastOneIsLeftOutAndTheAcquisitionGoesOn) {
    {
        SCOPED_TRACE("host run");
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        EXPECT_TRUE(writeScan(0.5));
        EXPECT_FALSE(writeScan(0.25));
        EXPECT_FALSE(writeScan(0.375));
        EXPECT_TRUE(writeScan(0.5));
        EXPECT_TRUE(writeScan(0.75));
        EXPECT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_RUNNING);
        EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN);
        EXPECT_EQ(sqlite(rawPath, "SELECT scan_number, start_time FROM scan_index ORDER BY scan_number"),
                  "1|0.5\n2|0.5\n3|0.75\n");
        EXPECT_EQ(sqlite(rawPath, "SELECT count(*) FROM status_log"), "3\n");
        EXPECT_EQ(said("A scan that started at 0.2500 min came after one that started at 0.5000 min in " + rawPath +
                       ": it is left out, and the acquisition goes on."),
                  1u);
        EXPECT_EQ(said("came after one that started"), 1u) << "said once";
        EXPECT_EQ(said("Scans left out of " + rawPath + " for coming before the last one written: 2."), 1u);
        ASSERT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
        ASSERT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
    }
    {
        SCOPED_TRACE("tune program's acquisition");
        rawPath = zx::machineRoot() + "/data/tune1.raw";
        set(MCBAcquMode, MSIO_ACQU_TUNEFILE);
        set(MCBAcquControl, MSIO_VI_RUNNING);
        MSIOTestAccess::setTuneRawFileName(*msio, rawPath);
        ASSERT_TRUE(msio->OpenRawOutput(rawPath, 1.0, true));
        log.take();
        EXPECT_TRUE(writeScan(0.5));
        EXPECT_FALSE(writeScan(0.25));
        EXPECT_TRUE(writeScan(0.625));
        msio->StepRunState();
        EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_RUNNING) << "the acquisition goes on";
        EXPECT_TRUE(log.take().empty()) << "no box";
        msio->CloseRawOutput();
        EXPECT_EQ(sqlite(rawPath, "SELECT scan_number, start_time FROM scan_index ORDER BY scan_number"),
                  "1|0.5\n2|0.625\n");
        EXPECT_EQ(said("Scans left out of " + rawPath + " for coming before the last one written: 1."), 1u);
    }
}

// Mended: what a host run leaves on the server, whatever ends it (its host
// gives it up, its host leaves without a word while it waits, it runs and
// its host goes to standby). The run's raw file is closed by its end, also
// when it never started (it stayed open, and the tune program's next
// acquisition wrote into it); the tune program's acquisition file name,
// kept while the run held the instrument (the run keeps its own), is the
// next output's name again; the run's stop conditions are gone (they
// stopped the tune program's next acquisition at once); the host's standby
// after the run's end brings back no tune. Sound behaviour: the switches
// the host's operate call changed for a run that never ran go back when the
// host leaves, but only those nobody set since, so that the order of the
// host's leaving and a tune program's put-back does not matter; a run that
// ran leaves them as the host's standby set them.
TEST_F(RunTest, HoweverAHostRunEndsNoFileStaysOpenAndEachValueGoesToItsOwner) {
    enum class End { GivesUp, Leaves, Runs };
    enum class PutBack { None, BeforeTheHostLeaves, AfterTheHostLeaves };
    struct Case {
        const char* name;
        End end;
        PutBack putBack;
        double operateAfter;
    } cases[] = {
        {"given up", End::GivesUp, PutBack::None, 0},
        {"given up, put back first", End::GivesUp, PutBack::BeforeTheHostLeaves, 1},
        {"given up, put back after", End::GivesUp, PutBack::AfterTheHostLeaves, 1},
        {"its host leaves", End::Leaves, PutBack::None, 0},
        {"its host leaves, put back after", End::Leaves, PutBack::AfterTheHostLeaves, 1},
        {"it runs", End::Runs, PutBack::None, 1},
    };
    const std::string tuneRaw = zx::machineRoot() + "/data/tune.raw";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rawPath = zx::machineRoot() + zx::cformat("/data/host%d.raw", ++n);
        ASSERT_TRUE(msio->SetTuneRawFileName(tuneRaw));
        ASSERT_TRUE(msio->SetValue(0, CBOperate, 0));
        ASSERT_TRUE(msio->SetValue(0, CBLCNitrogen, 0));
        ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 2.5));
        msio->SetAnalysisStopTime(0);

        ASSERT_TRUE(msio->ChangeOperatingMode(1));
        prepare();
        msio->SetStopAfterOtherDevice(false);  // the method's stop after its analysis time
        msio->SetAnalysisStopTime(0.05);
        // The tune program names its next acquisition's file meanwhile (a
        // job's end): the run keeps its own.
        EXPECT_TRUE(msio->SetTuneRawFileName(tuneRaw));
        std::string name;
        msio->GetRawFileName(name);
        EXPECT_EQ(name, rawPath);
        // (The operator's source on: a job turns it on before a host comes.)
        auto putBack = [&] {
            ASSERT_TRUE(msio->SetValue(0, CBLCNitrogen, 1));
            ASSERT_TRUE(msio->SetValue(0, CBOperate, 1));
        };

        switch (c.end) {
            case End::GivesUp:
                ASSERT_TRUE(msio->InitializeInstrument());
                ASSERT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
                break;
            case End::Leaves:
                msio->HostLeft();
                ASSERT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
                break;
            case End::Runs:
                ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
                ASSERT_TRUE(msio->StartRun());
                ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
                EXPECT_TRUE(writeScan(0.01));
                EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN);
                EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
                ASSERT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_READYTODOWNLOAD);
                ASSERT_TRUE(msio->ChangeOperatingMode(3));
                break;
        }
        EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        EXPECT_FALSE(msio->GetStopAfterAnalysisTime());
        // (Only a file that no writer holds gives the setting's name.)
        msio->GetRawFileName(name);
        EXPECT_EQ(name, tuneRaw);
        // The tune program's put-back and the host's leaving, in either order.
        if (c.putBack == PutBack::BeforeTheHostLeaves) putBack();
        if (c.end != End::Leaves) msio->HostLeft();
        if (c.putBack == PutBack::AfterTheHostLeaves) putBack();
        EXPECT_EQ(value(0, CBOperate), c.operateAfter);
        EXPECT_EQ(value(0, CBLCNitrogen), c.operateAfter);
        // The host's standby after the run's end brings back no tune.
        ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 3.5));
        ASSERT_TRUE(msio->ChangeOperatingMode(3));
        EXPECT_NEAR(value(0, CBLCNeedle), 3.5, 0.01);
    }
}

// The server's link on a real pair of pipes in this process, the I/O
// thread's service steps taken by the test: the instrument is the test's
// ends of the pipes. It sends its packets there, it goes (its ends closed,
// as when it is killed), and another starts on the same pipes, before the
// server has noticed or after.
struct HostRunOnThePipes : AcquisitionOnTheLink {
    HANDLE toServer = INVALID_HANDLE_VALUE, fromServer = INVALID_HANDLE_VALUE;

    HostRunOnThePipes() { linkMode = MSIO_LINK_CLIENT; }
    void SetUp() override {
        AcquisitionOnTheLink::SetUp();
        if (HasFatalFailure()) return;
        instrumentStarts();
        serverConnects();
        sends(instrumentPacket(MSIO_VI_READYTODOWNLOAD, MSIO_ACQU_TUNE, 0));
    }
    void TearDown() override {
        instrumentGoes();
        AcquisitionOnTheLink::TearDown();
    }
    void instrumentStarts() {
        toServer = CreateNamedPipe("\\\\.\\PIPE\\PIPE00", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 2, 64000, 64000,
                                   1000, nullptr);
        fromServer = CreateNamedPipe("\\\\.\\PIPE\\PIPE01", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2, 64000, 64000,
                                     1000, nullptr);
        ASSERT_NE(toServer, INVALID_HANDLE_VALUE);
        ASSERT_NE(fromServer, INVALID_HANDLE_VALUE);
    }
    void instrumentGoes() {
        for (HANDLE* h : {&toServer, &fromServer})
            if (*h != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(*h, INVALID_HANDLE_VALUE));
    }
    // The server opens both channels (they are down), and the instrument
    // takes the two connections.
    void serverConnects() {
        ASSERT_EQ(MSIOTestAccess::serviceRead(*msio), 2);
        ASSERT_EQ(MSIOTestAccess::serviceWrite(*msio), 2);
        for (HANDLE h : {toServer, fromServer})
            ASSERT_TRUE(ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    }
    // The instrument sends a packet, which the server's read channel takes
    // in (its header, then its payload).
    void sends(const std::vector<uint8_t>& bytes) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(toServer, bytes.data(), DWORD(bytes.size()), &n, nullptr));
        const unsigned before = msio->GetPacketsReceived();
        for (int i = 0; i < 4 && msio->GetPacketsReceived() == before; ++i) {
            ++ticks;  // the read channel's pace
            MSIOTestAccess::serviceRead(*msio);
        }
        ASSERT_EQ(msio->GetPacketsReceived(), before + 1);
        settle();
    }
    // A new instrument's first read-back, or one that restarted: at rest,
    // its switches off (operate, nitrogen, vacuum).
    std::vector<uint8_t> atRest(bool restarted = false) {
        return instrumentPacket(MSIO_VI_INITIALIZING, MSIO_ACQU_TUNE, 0, -1, 0, restarted);
    }
};

// Mended: an instrument that goes while a host run holds it fails the run
// at once with NOTCONNECTED, whichever channel notices (the read channel's
// peer has gone, the write channel's send fails), also when a new
// instrument already listens on the same pipes, and when the instrument
// says it restarted on a link that never broke (its read-backs, the state
// of an instrument at rest, came as the run's and hung the host). The
// host reads the failure whatever the next instrument reads back, the
// error log says it once with the scans written, the raw file keeps them,
// and the next run is prepared on the new instrument. Sound behaviour: a
// run whose end the instrument had confirmed before it went is whole; its
// host reads that end (READYTODOWNLOAD) once, not the next instrument's
// state (it read OFF or NOTREADY and waited for ever). Mended too: a run
// whose end the instrument had read back (its time over, or the stop the
// host asked for) was failed with NOTCONNECTED when the instrument went
// before the host had seen POSTRUN, every scan in its file. It is whole:
// its host reads its end once, and the error log and the status line say
// the instrument went after it; a stop the instrument has not read back
// still fails the run (scans it made before may be lost).
TEST_F(HostRunOnThePipes, AnInstrumentThatGoesFailsTheRunItHoldsAndAnEndedRunStaysWhole) {
    enum Moment {
        Downloading,
        Preparing,
        Ready,
        WaitingForContactClosure,
        Running,
        PostRunUnread,  // the instrument ended the run; the host has not seen it
        PostRunRead,    // the host saw POSTRUN; the instrument has not confirmed it again
        StopAsked,      // the host stopped the run; the instrument has not read it back
        StopReadBack,   // the instrument read the stop back; the host has not seen POSTRUN
        EndUnread,      // the instrument confirmed the end; the host has not read it
    };
    enum How { ReadChannel, WriteChannel, Restarted, NoLoss };
    static const char* const moments[] = {
        "DOWNLOADING",    "PREPARINGFORRUN", "READYFORRUN",  "WAITINGFORCONTACTCLOSURE",
        "RUNNING",        "POSTRUN unread",  "POSTRUN read", "stop asked",
        "stop read back", "end unread"};
    static const char* const hows[] = {"read channel breaks", "write channel breaks", "restarted",
                                       "vacuum lost after the end"};
    struct Case {
        Moment moment;
        How how;
    };
    std::vector<Case> cases;
    for (int m = Downloading; m <= StopReadBack; ++m)
        for (How h : {ReadChannel, WriteChannel, Restarted}) cases.push_back({Moment(m), h});
    for (How h : {ReadChannel, WriteChannel, Restarted, NoLoss}) cases.push_back({EndUnread, h});

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(moments[c.moment]) + ", " + hows[c.how]);
        rawPath = zx::machineRoot() + zx::cformat("/data/lost%d.raw", ++n);
        // The run, as far as the moment.
        ASSERT_TRUE(msio->ChangeOperatingMode(1));
        ASSERT_TRUE(msio->PrepareForRun(rawPath, "", c.moment == WaitingForContactClosure ? 1 : 0, false));
        settle();  // its file made
        MSIOTestAccess::clearFlags(*msio);  // the method has gone to the instrument
        long scans = 0;
        if (c.moment > Downloading) {
            sends(instrumentPacket(MSIO_VI_DOWNLOADING, MSIO_ACQU_ACQUISITION, 0));
            ASSERT_EQ(msio->GetReportedState(), MSIO_VI_PREPARINGFORRUN);
        }
        if (c.moment > Preparing) {
            sends(instrumentPacket(MSIO_VI_PREPARINGFORRUN, MSIO_ACQU_ACQUISITION, 0));
            ASSERT_EQ(msio->GetReportedState(), MSIO_VI_READYFORRUN);
        }
        if (c.moment > Ready) {
            ASSERT_TRUE(msio->StartRun());
            if (c.moment == WaitingForContactClosure) {
                ASSERT_EQ(msio->GetStatus(), MSIO_VI_WAITINGFORCONTACTCLOSURE);
            }
        }
        if (c.moment > WaitingForContactClosure) {
            for (double t : {0.0, 0.25}) sends(instrumentPacket(MSIO_VI_RUNNING, MSIO_ACQU_ACQUISITION, t, t));
            ASSERT_EQ(msio->GetStatus(), MSIO_VI_RUNNING);
            scans = 2;
        }
        if (c.moment == StopAsked || c.moment == StopReadBack) {
            ASSERT_TRUE(msio->StopRun());
            if (c.moment == StopReadBack) {
                sends(instrumentPacket(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.25));
                ASSERT_EQ(msio->GetReportedState(), MSIO_VI_POSTRUN);
                ASSERT_TRUE(MSIOTestAccess::rawOutputOpen(*msio))
                    << "until the host has seen the end";
            }
        } else if (c.moment > Running) {
            sends(instrumentPacket(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.25));
            ASSERT_EQ(msio->GetReportedState(), MSIO_VI_POSTRUN);
            if (c.moment > PostRunUnread) {
                ASSERT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
            }
            if (c.moment > PostRunRead) {
                sends(instrumentPacket(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.25));
                ASSERT_EQ(msio->GetReportedState(), MSIO_VI_READYTODOWNLOAD);
            }
        }
        const bool ended = c.moment == EndUnread;
        // Over on the instrument, the host not told yet.
        const bool whole =
            c.moment == PostRunUnread || c.moment == PostRunRead || c.moment == StopReadBack;
        const int atTheLoss = whole ? MSIO_VI_READYTODOWNLOAD : MSIO_VI_NOTCONNECTED;
        const char* why = c.how == Restarted ? "the instrument restarted" : "the link to the instrument broke";

        // The instrument goes; a new one starts on the same pipes before
        // the server notices, which it does on either channel.
        switch (c.how) {
            case ReadChannel:
            case WriteChannel:
                instrumentGoes();
                instrumentStarts();
                ++ticks;
                if (c.how == ReadChannel) {
                    MSIOTestAccess::serviceRead(*msio);
                } else {
                    MSIOTestAccess::valuesToSend(*msio);
                    MSIOTestAccess::serviceWrite(*msio);
                }
                ASSERT_TRUE(MSIOTestAccess::linkDown(*msio)) << "both channels";
                // Failed (or ended) once its file is closed, before the link
                // is looked at again.
                settle();
                if (!ended) {
                    EXPECT_EQ(msio->GetStatus(), atTheLoss);
                }
                serverConnects();
                sends(atRest());
                break;
            case Restarted:
                sends(atRest(true));
                if (!ended) {
                    EXPECT_EQ(msio->GetStatus(), atTheLoss);
                }
                ++ticks;
                MSIOTestAccess::serviceWrite(*msio);  // its boot image (none here): reads go on
                sends(atRest());
                break;
            case NoLoss:
                sends(instrumentPacket(MSIO_VI_READYTODOWNLOAD, MSIO_ACQU_TUNE, 0, -1, 0));
                break;
        }
        if (c.how != NoLoss) {
            EXPECT_EQ(value(0, MCBVacOKRdbk), 0) << "the new instrument's read-backs are the server's";
        }

        const std::string wentAfter = zx::cformat(
            "The instrument went after the run had ended (%s); the run is whole: %ld scans were "
            "written to %s.",
            why, scans, rawPath.c_str());
        std::string line;
        if (ended) {
            EXPECT_EQ(msio->GetStatus(), MSIO_VI_READYTODOWNLOAD) << "the run's end";
            EXPECT_EQ(msio->GetStatus(), MSIO_VI_NOTREADY) << "then the instrument as it is";
            EXPECT_EQ(said("The run failed: "), 0u);
            EXPECT_EQ(said("The instrument went after"), 0u);
        } else if (whole) {
            EXPECT_EQ(msio->GetStatus(), MSIO_VI_NOTREADY)
                << "after the run's end, the instrument as it is";
            EXPECT_EQ(said("The run failed: "), 0u);
            EXPECT_EQ(said(wentAfter), 1u) << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
            msio->GetStatusText(line);
            EXPECT_TRUE(line.ends_with(
                zx::cformat(": the run had ended whole when the instrument went (%s)", why)))
                << line;
        } else {
            EXPECT_EQ(msio->GetStatus(), MSIO_VI_NOTCONNECTED) << "whatever the next instrument reads back";
            EXPECT_EQ(said(zx::cformat("The run failed: %s; %ld scans were written to %s.", why, scans,
                                       rawPath.c_str())),
                      1u)
                << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
            EXPECT_EQ(said("The instrument went after"), 0u);
        }
        EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        EXPECT_FALSE(MSIOTestAccess::rawOutputOpen(*msio)) << "the run's file is closed and no other made";
        if (scans) {
            EXPECT_EQ(scansIn(rawPath), "1|0.0\n2|0.25\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(rawPath)) << "a run that never ran leaves no empty raw file";
        }

        // The host gives the run up; its next run (the next case) is the
        // new instrument's, once it has pumped down.
        ASSERT_TRUE(msio->InitializeInstrument());
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_NOTREADY);
        msio->GetStatusText(line);
        EXPECT_EQ(line.find("the run had ended"), std::string::npos)
            << "said until the host initialises: " << line;
        sends(instrumentPacket(MSIO_VI_READYTODOWNLOAD, MSIO_ACQU_TUNE, 0));
        if (HasFailure()) break;
        zx::test::readFile(zx::installDir() + "/XERROR.LOG");  // every line said is in it
        std::filesystem::remove(zx::installDir() + "/XERROR.LOG");
    }
}

namespace {

// A start time as sqlite3 prints it (a real number has a decimal point).
std::string startTime(double t) {
    std::string text = zx::cformat("%g", t);
    return text.find('.') == std::string::npos ? text + ".0" : text;
}

// A disk that stalls under the raw output: while the hold lasts (the test
// layer under SQLite), every write to a raw file waits; the hold is seen
// to have taken a write once its ".held" file is there. It ends with the
// object, whatever the test did.
struct DiskHold {
    std::string marker = zx::machineRoot() + "/disk-held";
    DiskHold() { zxFaultVfsHoldWrites(marker.c_str()); }
    ~DiskHold() {
        release();
        zxFaultVfsHoldWrites(nullptr);
    }
    void stall() { std::ofstream(marker) << "held"; }
    bool holdsAWrite() const { return std::filesystem::exists(marker + ".held"); }
    void release() { std::filesystem::remove(marker); }
};

}  // namespace

// Sound behaviour: the instrument's packets never wait for the disk. A
// host run whose disk stalls mid-run takes every packet the instrument
// sends (its scans go to the writer's queue) while the disk holds the
// writer, and its end waits for the file: the host reads POSTRUN until
// every scan is written and the file closed complete, then the run's end
// (READYTODOWNLOAD). The file holds every scan, in order. (Before, each
// write held the data lock that reading the link needs.)
TEST_F(AcquisitionOnTheLink, ADiskThatStallsMidRunHoldsUpNoPacketAndTheRunEndsWholeOnceItsFileIsClosed) {
    DiskHold disk;
    prepare();
    instrument(MSIO_VI_PREPARINGFORRUN, MSIO_ACQU_ACQUISITION, 0);
    ASSERT_EQ(msio->GetReportedState(), MSIO_VI_READYFORRUN);
    ASSERT_TRUE(msio->StartRun());
    for (double t : {0.0, 0.25}) instrument(MSIO_VI_RUNNING, MSIO_ACQU_ACQUISITION, t, t);
    ASSERT_EQ(scansIn(rawPath), "1|0.0\n2|0.25\n");

    diskHeld = true;
    disk.stall();
    std::string expected = "1|0.0\n2|0.25\n";
    int n = 2;
    for (double t = 0.5; t <= 2.0; t += 0.25) {
        instrument(MSIO_VI_RUNNING, MSIO_ACQU_ACQUISITION, t, t);
        expected += zx::cformat("%d|%s\n", ++n, startTime(t).c_str());
    }
    ASSERT_TRUE(zx::test::waitUntil([&] { return disk.holdsAWrite(); }, 60000)) << "the disk holds the writer";
    // Every packet was taken while the disk held the writer.
    EXPECT_TRUE(disk.holdsAWrite()) << "the packets did not wait for the disk";
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_RUNNING);
    std::string status;
    msio->GetStatusText(status);
    EXPECT_EQ(status, "Acquisition: Running");

    // The instrument ends the run; its end waits for the file.
    instrument(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 2.0);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
    instrument(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 2.0);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN) << "not before every scan is in the file";
    EXPECT_TRUE(disk.holdsAWrite());

    disk.release();
    diskHeld = false;
    settle();
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_READYTODOWNLOAD);
    EXPECT_EQ(scansIn(rawPath), expected);
    EXPECT_EQ(sqlite(rawPath, "SELECT count(*) FROM status_log"), zx::cformat("%d\n", n));
    EXPECT_EQ(errorLog().find("The run failed"), std::string::npos) << errorLog();
}

// Mended: a run whose every scan was in its file was reported failed ("the
// raw file could not be completed: the disk took more than 60 s") when the
// disk took longer than the bound to close the file, which it then
// completed whole. Sound behaviour: a close is not bounded (nothing of the
// instrument waits for it): the run's end waits for it, POSTRUN meanwhile
// with the status line saying that it waits for the disk, and comes
// (READYTODOWNLOAD) once the file is complete.
TEST_F(AcquisitionOnTheLink, ARunWhoseFileTheDiskTakesPastTheBoundToCloseEndsWholeOnceItIsClosed) {
    for (const bool serverEnds : {false, true}) {
        SCOPED_TRACE(serverEnds ? "the server ends meanwhile" : "the disk lets go");
        rawPath = zx::machineRoot() + (serverEnds ? "/data/ending.raw" : "/data/closing.raw");
        DiskHold disk;
        prepare();
        instrument(MSIO_VI_PREPARINGFORRUN, MSIO_ACQU_ACQUISITION, 0);
        ASSERT_TRUE(msio->StartRun());
        for (double t : {0.0, 0.25, 0.5}) instrument(MSIO_VI_RUNNING, MSIO_ACQU_ACQUISITION, t, t);
        ASSERT_EQ(scansIn(rawPath), "1|0.0\n2|0.25\n3|0.5\n") << "every scan written";

        diskHeld = true;
        disk.stall();
        instrument(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.5);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
        instrument(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.5);
        ASSERT_TRUE(zx::test::waitUntil([&] { return disk.holdsAWrite(); }, 60000)) << "the disk holds the close";
        ticks += CMSIO::kRawDiskLimitMs + 1000;
        instrument(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.5);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN) << "the end waits for the close, past the bound too";
        std::string status;
        msio->GetStatusText(status);
        EXPECT_EQ(status, "Acquisition: Post Run: waiting for the disk to complete the raw file");

        if (serverEnds) {
            // Mended: a server that ends (as on SIGTERM) while the disk
            // completes the file, every scan written, said its scans were
            // lost. Its end gives the writer up past the bound (its clock
            // moved here) and says no scan is lost; the file keeps them all.
            std::atomic<bool> gone{false};
            std::thread ending([&] {
                msio.reset();
                gone = true;
            });
            while (!gone) {
                ticks += 1000;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ending.join();
            EXPECT_NE(errorLog().find("every scan had been written to its raw file, and no scan is lost"),
                      std::string::npos)
                << errorLog();
            EXPECT_EQ(errorLog().find("are lost"), std::string::npos) << errorLog();
            disk.release();
            // Read once the writer left behind has completed and closed the
            // file (it lets go of its claim then): a read meanwhile may find
            // it busy, and this process, ending before, would take the disk
            // from under the writer.
            const std::filesystem::path raw(rawPath);
            EXPECT_TRUE(zx::test::waitUntil(
                [&] {
                    return !hostfile::RawClaimHeld(
                        hostfile::RawClaimPath(raw.parent_path().string(), raw.filename().string()));
                },
                60000));
            EXPECT_EQ(scansIn(rawPath), "1|0.0\n2|0.25\n3|0.5\n") << "every scan written";
            break;
        }
        disk.release();
        diskHeld = false;
        settle();
        instrument(MSIO_VI_POSTRUN, MSIO_ACQU_ACQUISITION, 0.5);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_READYTODOWNLOAD);
        EXPECT_EQ(scansIn(rawPath), "1|0.0\n2|0.25\n3|0.5\n");
        EXPECT_EQ(errorLog().find("The run failed"), std::string::npos) << errorLog();
        instrument(MSIO_VI_READYTODOWNLOAD, MSIO_ACQU_TUNE, 0.5);
    }
}

// Sound behaviour: a disk slower than the instrument past the raw output's
// bound (the oldest work of the writer handed over 60 s ago, or the scans
// waiting for it past their bytes) fails the acquisition with the disk's
// reason, at once, never the instrument's: a host run with ERROR and the
// reason in its status line; a tune program's acquisition as one whose
// file could not be written. The scans handed over before are written once
// the disk goes on, whole and in order, and the error log says how many
// when the file is closed.
TEST_F(AcquisitionOnTheLink, ADiskPastItsBoundFailsTheAcquisitionWithTheDisksReasonAndKeepsTheScansHandedOver) {
    const struct {
        const char* name;
        bool hostRun;
        size_t bytes;  // the bound in bytes (0: the time's)
        const char* reason;
    } cases[] = {
        {"a host run, the disk a minute behind", true, 0, "the disk fell more than 60 s behind the instrument"},
        {"a host run, the scans waiting past their bytes", true, 2000,
         "the disk fell more than 2000 bytes behind the instrument"},
        {"a tune program's acquisition, the disk a minute behind", false, 0,
         "the disk fell more than 60 s behind the instrument"},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawPath = zx::machineRoot() + zx::cformat("/data/behind%d.raw", ++k);
        DiskHold disk;
        if (c.hostRun) {
            prepare();
            instrument(MSIO_VI_PREPARINGFORRUN, MSIO_ACQU_ACQUISITION, 0);
            ASSERT_TRUE(msio->StartRun());
            for (double t : {0.0, 0.25}) instrument(MSIO_VI_RUNNING, MSIO_ACQU_ACQUISITION, t, t);
        } else {
            ASSERT_TRUE(msio->SetTuneRawFileName(rawPath));
            tuneDisplayRuns(2.0);
            ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
            for (double t : {0.0, 0.25}) instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, t + 2, t + 2);
        }
        const int mode = c.hostRun ? MSIO_ACQU_ACQUISITION : MSIO_ACQU_TUNEFILE;
        const double at = c.hostRun ? 0 : 2;
        ASSERT_EQ(sqlite(rawPath, "SELECT count(*) FROM scan_index"), "2\n");
        log.take();

        msio->SetRawQueueBound(0, c.bytes);
        diskHeld = true;
        disk.stall();
        // Scans the writer takes while the disk holds it (until the bytes
        // waiting are past the bound).
        auto running = [&] {
            return c.hostRun ? msio->GetReportedState() == MSIO_VI_RUNNING : value(0, MCBAcquControl) == double(MSIO_VI_RUNNING);
        };
        double t = 0.5;
        for (; (c.bytes ? t <= 20 : t <= 1.5) && running(); t += 0.25) instrument(MSIO_VI_RUNNING, mode, t + at, t + at);
        ASSERT_TRUE(zx::test::waitUntil([&] { return disk.holdsAWrite(); }, 60000));
        if (!c.bytes) {
            ticks += CMSIO::kRawDiskLimitMs - 1;
            instrument(MSIO_VI_RUNNING, mode, t + at);
            EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_RUNNING) << "not before the bound";
            ticks += 1;
            instrument(MSIO_VI_RUNNING, mode, t + at);
        }
        const std::string failure = std::string("the raw file could not be written: ") + c.reason;
        std::string status;
        msio->GetStatusText(status);
        if (c.hostRun) {
            EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR) << "said at once, the disk still holding the writer";
            EXPECT_EQ(status, "Acquisition: Error: " + failure);
            EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
            EXPECT_FALSE(msio->IsTuneMutexHeld());
        } else {
            EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_POSTRUN);
            bool box = false;
            for (const AppMessage& m : log.take())
                box = box || m == AppMessage{kMsgUIMessageBox, 0,
                                             "Unable to write raw file " + rawPath + ".\n" + c.reason};
            EXPECT_TRUE(box);
        }
        EXPECT_TRUE(disk.holdsAWrite());
        EXPECT_EQ(errorLog().find("stopped responding"), std::string::npos) << errorLog();

        // The disk goes on: the scans handed over are written, in order.
        disk.release();
        diskHeld = false;
        settle();
        const long written = std::atol(sqlite(rawPath, "SELECT count(*) FROM scan_index").c_str());
        EXPECT_GT(written, 2);
        std::string order;
        for (long i = 1; i <= written; ++i) order += zx::cformat("%ld|%s\n", i, startTime(at + 0.25 * double(i - 1)).c_str());
        EXPECT_EQ(sqlite(rawPath, "SELECT scan_number, start_time FROM scan_index ORDER BY scan_number"), order);
        if (c.hostRun) {
            EXPECT_NE(errorLog().find(zx::cformat("The run failed: %s; %ld scans were written to %s.", failure.c_str(),
                                                  written, rawPath.c_str())),
                      std::string::npos)
                << errorLog();
            ASSERT_TRUE(msio->InitializeInstrument());
        } else {
            EXPECT_NE(errorLog().find("The acquisition failed: " + failure + "; the scans before stay in " + rawPath +
                                      "."),
                      std::string::npos)
                << errorLog();
            tuneDisplayRuns(3.0);
        }
        msio->SetRawQueueBound(0, 0);
        ticks += 1000;
    }
}

// Sound behaviour: one raw file that cannot be created is said once. A
// calibration acquisition asked for while the tune display runs opens its
// file at once; a scan of the display's run that the file took has it made
// again when the acquisition is set READYFORRUN. On a full disk whose first
// creation is still under way by then (as on a busy machine), both
// creations fail: one box for the tune program and one line in the error
// log say so, and the acquisition ends. (It used to be said twice.)
TEST_F(AcquisitionOnTheLink, ARawFileMadeAgainThatCannotBeCreatedIsSaidOnce) {
    const std::string path = zx::machineRoot() + "/data/full.raw";
    ASSERT_TRUE(msio->SetTuneRawFileName(path));
    tuneDisplayRuns(0.5);
    log.take();
    const size_t before = said("could not be created");
    zxFaultVfsSetDiskBytes(0);
    DiskHold disk;
    disk.stall();
    diskHeld = true;

    ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
    instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.625);
    ASSERT_TRUE(zx::test::waitUntil([&] { return disk.holdsAWrite(); }, 60000)) << "the creation is under way";
    instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.75, 0.75);  // a scan of the display's run
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_READYFORRUN));
    instrument(MSIO_VI_RUNNING, MSIO_ACQU_TUNEFILE, 0.875);  // the file is made again
    disk.release();
    diskHeld = false;
    settle();
    msio->StepRunState();
    zxFaultVfsSetDiskBytes(-1);

    const std::vector<std::string> boxes = boxesShown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Unable to create raw file " + path + ".\n", 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find("No space left on device"), std::string::npos) << boxes[0];
    EXPECT_EQ(said("could not be created") - before, 1u) << errorLog();
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_TUNE) << "the acquisition has ended";
    EXPECT_FALSE(msio->IsAcquiring());
}

// A host's preparation on a thread of its own whose raw file's creation
// the disk holds (until the marker goes): prepared is -1 until it answers.
// A host's preparation whose raw file's creation the disk holds (until the
// marker goes): the host's answer comes at once.
struct HeldPreparation {
    HeldPreparation(CMSIO& msio, const std::string& rawPath) : marker(zx::machineRoot() + "/creating") {
        zxFaultVfsHoldCreation(marker.c_str());
        prepared = msio.PrepareForRun(rawPath, "", 0, false);
        msio.WaitForRawOutput();  // its method and tune files read: its raw file is asked for
    }
    ~HeldPreparation() { std::filesystem::remove(marker); }
    bool creationHeld() const {
        return zx::test::waitUntil([&] { return std::filesystem::exists(marker); }, 60000);
    }
    const std::string marker;
    bool prepared = false;
};

// Sound behaviour: no call waits for the disk. A raw file that the disk
// takes long to make holds up neither the host's answer (PrepareForRun is
// true at once) nor any lock the link needs: while the file is made, the
// link's thread takes its packets and steps, the run waits in DOWNLOADING
// (the status line says it waits for the disk), and the method lock is
// free. The run goes on whole once the file is there. (Before, the answer
// waited for the file, and the clients' calls with it.)
TEST_F(RunTest, ARawFileTheDiskTakesLongToMakeHoldsUpNoCallAndNoLockTheLinkNeeds) {
    diskHeld = true;
    HeldPreparation held(*msio, rawPath);
    EXPECT_TRUE(held.prepared) << "the host's answer does not wait for the disk";
    ASSERT_TRUE(held.creationHeld()) << "the creation is held";

    std::atomic<bool> served{false};
    std::thread link([&] {
        MSIOTestAccess::clearFlags(*msio);  // the method has gone to the instrument
        set(MCBAcquControlRdbk, MSIO_VI_DOWNLOADING);
        msio->StepRunState();
        HeldMethod method(*msio);
        served = true;
    });
    EXPECT_TRUE(zx::test::waitUntil([&] { return served.load(); }, 60000))
        << "the data lock and the method lock are free while the file is made";
    link.join();
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_DOWNLOADING) << "the run waits for its file";
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_DOWNLOADING);
    // The line says the state the host reads (mended: it said the state the
    // instrument read back, running the tune program's display meanwhile).
    set(MCBAcquControlRdbk, MSIO_VI_RUNNING);
    std::string status;
    msio->GetStatusText(status);
    EXPECT_EQ(status, "Acquisition: Downloading: waiting for the disk to make the raw file");
    set(MCBAcquControlRdbk, MSIO_VI_DOWNLOADING);
    std::filesystem::remove(held.marker);
    diskHeld = false;

    ASSERT_EQ(readBack(MSIO_VI_DOWNLOADING), MSIO_VI_PREPARINGFORRUN);
    recordsTwoScans();
}

// Sound behaviour: a raw file the disk has not made within the bound takes
// the preparation back with the disk's reason (the host reads ERROR, the
// status line says why, the server is as it was before), never as a lost
// instrument; the next preparation, the disk going on, records as any other.
TEST_F(RunTest, ARawFileTheDiskDoesNotMakeWithinTheBoundFailsThePreparationNamingTheDisk) {
    diskHeld = true;
    HeldPreparation held(*msio, rawPath);
    EXPECT_TRUE(held.prepared);
    ASSERT_TRUE(held.creationHeld()) << "the creation is held";
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_DOWNLOADING);
    ticks += CMSIO::kRawDiskLimitMs;
    msio->StepRunState();  // the link's next step looks at the disk
    const std::string why = "The raw file " + rawPath + " could not be created: the disk took more than 60 s";
    EXPECT_EQ(msio->GetRawOpenFailure(), why);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
    std::string status;
    msio->GetStatusText(status);
    EXPECT_TRUE(status.ends_with(": " + why)) << status;
    EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
    EXPECT_FALSE(msio->StartRun());

    // Made once the disk goes on, the file of the preparation given up is
    // closed and removed: no empty raw file is left.
    std::filesystem::remove(held.marker);
    diskHeld = false;
    EXPECT_TRUE(msio->WaitForRawOutput());
    EXPECT_FALSE(std::filesystem::exists(rawPath)) << rawPath;
    rawPath = zx::machineRoot() + "/data/next.raw";
    prepare();
    recordsTwoScans();
    EXPECT_EQ(zx::test::readFile(zx::installDir() + "/XERROR.LOG").find("stopped responding"), std::string::npos);
}

namespace {

// A method file of one full scan that uses the default tune file.
bool writeMethodFile(const std::string& path) {
    CMethodDocumentContent c;
    c.analysisTime = 1;
    c.useDefaultTuneFile = true;
    c.fullScans = {{"Full",
                    {{"SE_LO_MASS", FormatScanValue(50)},
                     {"SE_HI_MASS", FormatScanValue(500)},
                     {"PEAKFORMAT", "Profile"},
                     {"SCANTIME", FormatScanValue(1)}}}};
    std::string storage;
    CMSStrings::GetStorageName(storage);
    CStorageEnh st;
    if (!st.Open(path, storage, true, false)) return false;
    CMSME_MethodFile doc;
    doc.SetXMLMethod(BuildMethodDocument(c));
    const bool ok = doc.Write(st, false);
    st.Close();
    return ok;
}

// A file whose writing the disk holds: a named pipe in its place, whose
// writer's open waits until the test lets it go (release); what it writes
// is then read to its end. It is let go with the object, whatever the
// test did.
struct HeldFileWrite {
    explicit HeldFileWrite(std::string file) : path(std::move(file)) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::remove(path);
        made = ::mkfifo(path.c_str(), 0644) == 0;
    }
    ~HeldFileWrite() { release(); }
    void release() {
        if (!made || std::exchange(released, true)) return;
        // A reader lets the writer's open go on; the writer has written it
        // all once it has closed its end (the pipe hangs up).
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        char buffer[4096];
        for (int waited = 0; waited < 60000; waited += 10) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0 && (p.revents & POLLHUP)) break;
        }
        ::close(fd);
        std::filesystem::remove(path);
    }
    const std::string path;
    bool made = false, released = false;
};

}  // namespace

// Mended: a preparation made while the disk still held the last run's
// close (a slow disk) counted its bound from PrepareForRun: queued behind
// the close, its method and tune files were "not read" once the close
// took more than 60 s, and when the close completed the preparation was
// taken back ("The run's method and tune files could not be read: the
// disk took more than 60 s") though its own files were then read at once.
// Sound behaviour: the wait behind the last run's close has no bound (as
// the close has none), and the status line says what is waited for; the
// bound counts the preparation's own file work from when the writer takes
// it up. Its files read at once, the run records whole; its own files held
// past the bound from then, it is taken back with the disk's reason, which
// the error log says once.
TEST_F(RunTest, APreparationsBoundCountsItsOwnFileWorkNotItsWaitBehindTheLastRunsClose) {
    const struct {
        const char* name;
        bool ownFilesHeld;
    } cases[] = {
        {"its own files read at once", false},
        {"its own files held past the bound", true},
    };
    const std::string method = zx::machineRoot() + "/data/run.met";
    ASSERT_TRUE(writeMethodFile(method));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string last = zx::machineRoot() + zx::cformat("/data/last%d.raw", n);
        const std::string next = zx::machineRoot() + zx::cformat("/data/next%d.raw", n);
        // The last run, every scan in its file; the disk holds its close.
        rawPath = last;
        DiskHold disk;
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        ASSERT_TRUE(msio->StartRun());
        ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(writeScan(0.01 * (i + 1)));
        settle();
        diskHeld = true;
        disk.stall();
        EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN);
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_POSTRUN);
        EXPECT_EQ(readBack(MSIO_VI_POSTRUN), MSIO_VI_POSTRUN) << "its end waits for the close";
        ASSERT_TRUE(zx::test::waitUntil([&] { return disk.holdsAWrite(); }, 60000))
            << "the disk holds the close";
        std::string status;
        msio->GetStatusText(status);
        EXPECT_EQ(status, "Acquisition: Post Run: waiting for the disk to complete the raw file");

        // The next run is prepared meanwhile: its files wait behind the
        // close, past the bound, and nothing is taken back.
        std::optional<HeldFileWrite> ownFiles;
        if (c.ownFilesHeld) {
            // (Its method's copy is the last file it writes.)
            ownFiles.emplace(zx::installDir() + "/methods/LastMethod.xml");
            ASSERT_TRUE(ownFiles->made);
        }
        rawPath = next;
        ASSERT_TRUE(msio->PrepareForRun(rawPath, c.ownFilesHeld ? method : "", 0, false));
        msio->GetStatusText(status);
        EXPECT_EQ(
            status,
            "Acquisition: Downloading: waiting for the disk to complete the last run's raw file");
        ticks += CMSIO::kRawDiskLimitMs + 1000;
        msio->StepRunState();
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_DOWNLOADING)
            << "no bound on the wait behind the last run's close";
        msio->GetStatusText(status);
        EXPECT_EQ(
            status,
            "Acquisition: Downloading: waiting for the disk to complete the last run's raw file");
        EXPECT_TRUE(disk.holdsAWrite());

        // The disk completes the last run's file, whole.
        disk.release();
        if (!c.ownFilesHeld) {
            diskHeld = false;
            settle();  // its files read, its raw file made
            EXPECT_EQ(sqlite(last, "SELECT group_concat(scan_number) FROM scan_index"), "1,2\n");
            EXPECT_EQ(MSIOTestAccess::prepareFailure(*msio), "");
            MSIOTestAccess::clearFlags(*msio);  // the method has gone to the instrument
            ASSERT_EQ(readBack(MSIO_VI_DOWNLOADING), MSIO_VI_PREPARINGFORRUN);
            recordsTwoScans();
            EXPECT_EQ(said("is taken back"), 0u) << errorsLogged();
            continue;
        }
        // Its own files are taken up then, and held: their bound counts
        // from there.
        ASSERT_TRUE(zx::test::waitUntil(
            [&] { return MSIOTestAccess::writerOnLastWork(*msio, CRawWriter::kFiles); }, 60000));
        msio->StepRunState();
        EXPECT_EQ(sqlite(last, "SELECT group_concat(scan_number) FROM scan_index"), "1,2\n");
        msio->GetStatusText(status);
        EXPECT_EQ(status,
                  "Acquisition: Downloading: waiting for the disk to read the run's method and "
                  "tune files");
        ticks += CMSIO::kRawDiskLimitMs - 1;
        msio->StepRunState();
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_DOWNLOADING) << "not before its own bound";
        ticks += 1;
        msio->StepRunState();
        const std::string why =
            "The run's method and tune files could not be read: the disk took more than 60 s";
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
        msio->GetStatusText(status);
        EXPECT_TRUE(status.ends_with(": " + why)) << status;
        EXPECT_FALSE(msio->StartRun());
        EXPECT_EQ(
            said("PrepareForRun: the run prepared for " + rawPath + " is taken back: " + why + "."),
            1u)
            << errorsLogged();
        EXPECT_EQ(said("is taken back"), 1u) << errorsLogged();
        ownFiles->release();
        diskHeld = false;
        settle();
        EXPECT_FALSE(std::filesystem::exists(rawPath))
            << "no raw file for a preparation taken back";
    }
}

// Mended: the host's standby or off after its preparation, before its run
// ran, logged "The host's standby ended its run: 0 scans were handed to
// .../run1.raw." for a file that is not there. Sound behaviour: the error
// log says that the run had not started and that no raw file was made for
// it (none is left); a run that ran says how many scans were handed to its
// file, which holds them.
TEST_F(RunTest, AHostsStandbyOrOffSaysWhetherItsRunHadStartedAndNamesNoFileNeverMade) {
    const struct {
        const char* name;
        int mode;  // ChangeOperatingMode's
        bool started;
    } cases[] = {
        {"standby before the run started", 3, false},
        {"off before the run started", 2, false},
        {"standby while the run ran", 3, true},
        {"off while the run ran", 2, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawPath = zx::machineRoot() + zx::cformat("/data/ended%d.raw", ++n);
        ASSERT_TRUE(msio->ChangeOperatingMode(1));
        prepare();
        ASSERT_EQ(readBack(MSIO_VI_PREPARINGFORRUN), MSIO_VI_READYFORRUN);
        if (c.started) {
            ASSERT_TRUE(msio->StartRun());
            ASSERT_EQ(readBack(MSIO_VI_RUNNING), MSIO_VI_RUNNING);
            ASSERT_TRUE(writeScan(0.01));
        }
        ASSERT_TRUE(msio->ChangeOperatingMode(c.mode));
        settle();
        const char* which = c.mode == 3 ? "standby" : "off";
        const std::string handed = zx::cformat(
            "The host's %s ended its run: 1 scans were handed to %s.", which, rawPath.c_str());
        const std::string notStarted = zx::cformat(
            "The host's %s ended its run before it started: no raw file was made for it (%s).",
            which, rawPath.c_str());
        EXPECT_EQ(said(handed), c.started ? 1u : 0u) << errorsLogged();
        EXPECT_EQ(said(notStarted), c.started ? 0u : 1u) << errorsLogged();
        EXPECT_EQ(said("scans were handed to " + rawPath), c.started ? 1u : 0u) << errorsLogged();
        EXPECT_EQ(std::filesystem::exists(rawPath), c.started);
        if (c.started) {
            EXPECT_EQ(sqlite(rawPath, "SELECT count(*) FROM scan_index"), "1\n");
        }
        set(MCBAcquControlRdbk, MSIO_VI_READYTODOWNLOAD);
    }
}

// Mended: a preparation taken back because the disk had not read its files
// within the bound was said only in the status line (the host's to read,
// gone once it prepared again), and one whose raw file could not be made
// was said twice over. Sound behaviour: every preparation taken back is
// said once in the error log, with its reason (its method that cannot be
// loaded, its raw file that cannot be made, or the disk past its bound),
// the reason once.
TEST_F(RunTest, EveryPreparationTakenBackIsSaidOnceInTheErrorLogWithItsReason) {
    const std::string data = zx::machineRoot() + "/data/";
    std::ofstream(data + "blocked") << "not a folder";
    std::ofstream(data + "broken.met") << "not a method file";
    const std::string method = data + "run.met";
    ASSERT_TRUE(writeMethodFile(method));
    enum class Fault { MethodUnloadable, RawFileRefused, RawFileTooSlow, FilesTooSlow };
    const struct {
        const char* name;
        Fault fault;
    } cases[] = {
        {"its method cannot be loaded", Fault::MethodUnloadable},
        {"its raw file cannot be made", Fault::RawFileRefused},
        {"its raw file not made within the bound", Fault::RawFileTooSlow},
        {"its files not read within the bound", Fault::FilesTooSlow},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawPath = data + zx::cformat("back%d.raw", ++n);
        const size_t before = said("is taken back");
        std::string why;
        switch (c.fault) {
            case Fault::MethodUnloadable:
                ASSERT_TRUE(msio->PrepareForRun(rawPath, data + "broken.met", 0, false));
                MSIOTestAccess::waitForPreparation(*msio);
                why = "The method file " + data + "broken.met could not be loaded: ";
                break;
            case Fault::RawFileRefused:
                rawPath = data + "blocked/run.raw";
                ASSERT_TRUE(msio->PrepareForRun(rawPath, "", 0, false));
                MSIOTestAccess::waitForPreparation(*msio);
                why = "The raw file " + rawPath + " could not be created: ";
                break;
            case Fault::RawFileTooSlow: {
                diskHeld = true;
                HeldPreparation held(*msio, rawPath);
                ASSERT_TRUE(held.creationHeld());
                ticks += CMSIO::kRawDiskLimitMs;
                msio->StepRunState();
                why = "The raw file " + rawPath +
                      " could not be created: the disk took more than 60 s";
                break;
            }
            case Fault::FilesTooSlow: {
                HeldFileWrite files(zx::installDir() + "/methods/LastMethod.xml");
                ASSERT_TRUE(files.made);
                ASSERT_TRUE(msio->PrepareForRun(rawPath, method, 0, false));
                ASSERT_TRUE(zx::test::waitUntil(
                    [&] { return MSIOTestAccess::writerOnLastWork(*msio, CRawWriter::kFiles); },
                    60000));
                ticks += CMSIO::kRawDiskLimitMs;
                msio->StepRunState();
                why =
                    "The run's method and tune files could not be read: the disk took more than 60 "
                    "s";
                break;
            }
        }
        diskHeld = false;
        settle();
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR);
        EXPECT_EQ(said("is taken back") - before, 1u) << errorsLogged();
        EXPECT_EQ(said("PrepareForRun: the run prepared for " + rawPath + " is taken back: " + why),
                  1u)
            << errorsLogged();
        EXPECT_EQ(said(why), 1u) << "the reason once: " << errorsLogged();
        EXPECT_FALSE(std::filesystem::exists(rawPath));
    }
}
