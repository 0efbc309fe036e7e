// The simulated instrument on an injected clock: which scan event scans
// when, the run's end by its clock, and the read-backs it answers with.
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
};

}  // namespace

// Scan time 1.0 s, three scanning events of weights 1, 1 and 2: scans of
// 0, 1, 2, 0 at 0, 250, 500 and 1000 ms.
TEST_F(SimulationTest, ScanEventsTakeTheirShareOfTheScanTime) {
    ASSERT_TRUE(msio->SetMasterValue(0, MCBLastScanEvent, 2));
    const double weights[3] = {1, 1, 2};
    for (unsigned n = 0; n < 3; ++n) {
        ASSERT_TRUE(msio->SetScanEventValue(n, SEScan, 1));
        ASSERT_TRUE(msio->SetScanEventValue(n, SEWeight, weights[n]));
        ASSERT_TRUE(msio->SetScanEventValue(n, SELoMass, 100));
        ASSERT_TRUE(msio->SetScanEventValue(n, SEHiMass, 200));
    }
    ASSERT_TRUE(msio->SetValue(0, CBScanTime, 1.0));
    step();  // not running: the run clock restarts
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));

    struct Tick {
        uint32_t at;
        int scan;
    } ticks[] = {{0, 0},   {100, -1}, {249, -1}, {250, 1}, {400, -1},
                 {500, 2}, {999, -1}, {1000, 0}, {1250, 1}};
    const uint32_t start = now;
    for (const Tick& t : ticks) {
        now = start + t.at;
        EXPECT_EQ(step(), t.scan) << "at " << t.at << " ms";
    }
    double rt = -1;
    ASSERT_TRUE(msio->GetValue(0, MCBAcquRTRdbk, &rt));
    EXPECT_NEAR(rt, 1.25 / 60, 1e-3);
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
