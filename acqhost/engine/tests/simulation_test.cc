// The simulated instrument on an injected clock: which scan event scans
// when, the run's end by its clock, and the read-backs it answers with.
#include <cstring>

#include "engine_fixture.h"

namespace {

struct SimulationTest : SimulatedDeviceTest {
    // The scan event whose scan this call made, -1 for none.
    int step() {
        MSIOTestAccess::dropSimScans(*msio);
        const bool produced = msio->SimulateInstrument();
        for (unsigned n = 0; n < MaxScanEvents; ++n)
            if (MSIOTestAccess::simScanSize(*msio, n)) return int(n);
        return produced ? -2 : -1;
    }
    // Scan event 0 alone scans loMass to hiMass in scanTime seconds, and
    // the acquisition runs from now on.
    void runOneScanEvent(double loMass, double hiMass, double scanTime) {
        ASSERT_TRUE(msio->SetScanEventValue(0, SEScan, 1));
        ASSERT_TRUE(msio->SetScanEventValue(0, SEWeight, 1));
        ASSERT_TRUE(msio->SetScanEventValue(0, SELoMass, loMass));
        ASSERT_TRUE(msio->SetScanEventValue(0, SEHiMass, hiMass));
        ASSERT_TRUE(msio->SetValue(0, CBScanTime, scanTime));
        step();  // not running: the run clock restarts
        ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    }
};

}  // namespace

// Sound behaviour: each scan takes its own scan time, that of the block its
// scan event runs on (weights only pick the scan events that scan): a full
// scan of 0.5 s and three SIM scans of 0.1 s make a cycle of 0.8 s, and a
// scan time below 20 ms takes 20 ms.
TEST_F(SimulationTest, EachScanTakesItsOwnScanTime) {
    ASSERT_TRUE(msio->SetMasterValue(0, MCBLastScanEvent, 4));
    ASSERT_TRUE(msio->SetMasterValue(0, MCBLastControl, 4));
    const double scanTimes[5] = {0.5, 0.1, 0.1, 0.1, 0.005};
    const double weights[5] = {5, 1, 1, 1, 0};  // the last one does not scan
    for (unsigned n = 0; n < 5; ++n) {
        MSIOTestAccess::setScanEventBlock(*msio, n, n);
        ASSERT_TRUE(msio->SetScanEventValue(n, SEScan, 1));
        ASSERT_TRUE(msio->SetScanEventValue(n, SEWeight, weights[n]));
        ASSERT_TRUE(msio->SetScanEventValue(n, SELoMass, 100));
        ASSERT_TRUE(msio->SetScanEventValue(n, SEHiMass, 200));
        ASSERT_TRUE(msio->SetValue(n, CBScanTime, scanTimes[n]));
    }
    step();  // not running: the run clock restarts
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));

    struct Tick {
        uint32_t at;
        int scan;
    } ticks[] = {{0, 0},   {499, -1}, {500, 1},  {599, -1}, {600, 2},
                 {700, 3}, {799, -1}, {800, 0},  {1300, 1}};
    const uint32_t start = now;
    for (const Tick& t : ticks) {
        now = start + t.at;
        EXPECT_EQ(step(), t.scan) << "at " << t.at << " ms";
    }
    double rt = -1;
    ASSERT_TRUE(msio->GetValue(0, MCBAcquRTRdbk, &rt));
    EXPECT_NEAR(rt, 1.3 / 60, 1e-3);

    // A scan time below the instrument's shortest takes 20 ms.
    ASSERT_TRUE(msio->SetScanEventValue(0, SEWeight, 0));
    for (unsigned n = 1; n < 4; ++n) ASSERT_TRUE(msio->SetScanEventValue(n, SEWeight, 0));
    ASSERT_TRUE(msio->SetScanEventValue(4, SEWeight, 1));
    now += 100;
    EXPECT_EQ(step(), 4);
    now += 19;
    EXPECT_EQ(step(), -1);
    now += 1;
    EXPECT_EQ(step(), 4);
}

// Mended: the scans the instrument makes in a burst (catching up after a
// delay, less than a millisecond apart) carry start times that rise
// strictly in the order they were made: the run clock stamps them at the
// clock's full resolution, not in whole milliseconds.
TEST_F(SimulationTest, ScansMadeInABurstKeepTheirOrderInTime) {
    uint64_t fine = uint64_t(now) * 1000000u;
    SetFineTickSource([&] { return fine += 1000; });  // a microsecond a reading
    ASSERT_NO_FATAL_FAILURE(runOneScanEvent(100, 110, 0.02));

    struct Made {
        double time;
        uint32_t tick;
    };
    std::vector<Made> made;
    bool burst = false;
    for (int delay = 0; delay < 4; ++delay) {
        fine += 40 * 1000000u;  // the instrument held back twice its scan time
        for (int k = 0; k < 4 && step() == 0; ++k) {
            MBS_ScanIndex ix{};
            const std::vector<uint8_t> scan = MSIOTestAccess::simScan(*msio, 0);
            ASSERT_GE(scan.size(), sizeof ix);
            std::memcpy(&ix, scan.data(), sizeof ix);
            made.push_back({ix.m_dStartTime, GetTickCount()});
            if (made.size() > 1 && made[made.size() - 2].tick == made.back().tick) burst = true;
        }
    }
    ASSERT_TRUE(burst) << "no two scans were made within one millisecond";
    for (size_t k = 1; k < made.size(); ++k)
        EXPECT_LT(made[k - 1].time, made[k].time) << "scan " << k << " of " << made.size();
}

// Sound behaviour: a scan the link has not taken yet is never overwritten:
// the next scan of its scan event waits until it has gone, however late.
TEST_F(SimulationTest, AScanWaitingForTheLinkHoldsTheNextOneBack) {
    ASSERT_NO_FATAL_FAILURE(runOneScanEvent(100, 200, 0.1));
    EXPECT_EQ(step(), 0);  // the first scan, not sent
    for (int k = 0; k < 5; ++k) {
        now += 250;
        EXPECT_FALSE(msio->SimulateInstrument()) << "held back at " << 250 * (k + 1) << " ms";
    }
    MSIOTestAccess::dropSimScans(*msio);  // the link took it
    EXPECT_EQ(step(), 0);
}

// The run ends (POSTRUN read back) on the first call after the last scan
// event's high time; the acquisition mode sent is echoed.
TEST_F(SimulationTest, RunEndsByItsClockAndTheModeIsEchoed) {
    ASSERT_TRUE(msio->SetScanEventValue(0, SEScan, 1));
    ASSERT_TRUE(msio->SetScanEventValue(0, SEWeight, 1));
    ASSERT_TRUE(msio->SetScanEventValue(0, SEHiTime, 2.0));
    ASSERT_TRUE(msio->SetValue(0, CBScanTime, 1.0));
    ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
    step();  // not running: the run clock restarts
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    step();
    now += 500;
    step();  // the 500 ms read-back step
    EXPECT_EQ(value(0, MCBAcquModeRdbk), double(MSIO_ACQU_TUNEFILE));
    now += 2 * 60000 - 500;
    step();
    EXPECT_NE(value(0, MCBAcquControlRdbk), double(MSIO_VI_POSTRUN));
    now += 100;
    step();
    EXPECT_EQ(value(0, MCBAcquControlRdbk), double(MSIO_VI_POSTRUN));
}

// Sound behaviour: the count of scan events the simulation visits is held
// to the array (511), whatever the received "last scan event" says.
TEST_F(SimulationTest, ScanEventCountIsBoundedByTheArray) {
    ASSERT_TRUE(msio->SetMasterValue(0, MCBLastScanEvent, 511));
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    for (int k = 0; k < 3; ++k) {
        step();
        now += 600;
    }
    SUCCEED();
}
