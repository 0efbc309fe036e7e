/*
 * Drives the timed sequences of CMSIOControlBlock (reference inlet injection, reference gas pump,
 * probe ramp) with a tick clock that the tests move by hand. A test sets a request, calls the
 * sequence processor, advances the clock and calls again; time passing alone changes no output.
 * The probe ramp also reads its stages from the registry, and whether it still runs is read back
 * from the shared settings block. Sequence state outlives the control block object that started
 * it, so the fixture brings the sequences to rest after each test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "instlink/MSIOControlBlock.h"
#include "instlink_fixture.h"
#include "platform/base/cnum.h"

using C = CMSIOControlBlock;

namespace {

// A settings block, a fake tick clock and the probe-ramp registry key.
struct SequenceTest : ServerTest {
    // Milliseconds. Tests add to it directly or through advanceMinutes; nothing else moves it.
    uint32_t now = 5000;
    void SetUp() override {
        ServerTest::SetUp();
        // The lambda holds this fixture's address, so TearDown has to replace the source before
        // the fixture object goes away.
        SetTickSource([this] { return now; });
    }
    void TearDown() override {
        // Leave the process-wide sequences at rest.
        C cb;
        // Dropping the requests is not enough: the processor call after them lets the sequences
        // act on it. Both must come before the clock is removed and the base fixture is torn down.
        cb.SetSEQGCProbeRamp(0);
        cb.SetSEQGCPumpRef(0);
        cb.SequenceProcessor();
        SetTickSource({});
        ServerTest::TearDown();
    }
    void advanceMinutes(double minutes) {
        // Rounded rather than truncated, so that a product such as 0.1 * 60000 cannot lose a
        // millisecond and miss an exact boundary.
        now += static_cast<uint32_t>(std::lround(minutes * 60000));
    }

    // Each row is time in minutes, value, and rate per minute towards the next row's value. The
    // stage count is written as given, independent of the number of rows, so a test can store a
    // count that is too large or negative. Values left by an earlier call stay in the key unless a
    // new row overwrites them.
    static void setRamp(int stages, std::initializer_list<std::array<double, 3>> rows,
                        bool trace = false) {
        CRegistryKey probe(HKEY_LOCAL_MACHINE, productKey("\\Probe Control\\"));
        probe.Write("TraceProbeRampOutput", trace);
        CRegistryKey k(HKEY_LOCAL_MACHINE, productKey("\\Probe Control\\GC"));
        k.Write("NumStages", stages);
        int i = 0;
        for (const auto& r : rows) {
            k.Write(zx::cformat("Time%d", i), r[0]);
            k.Write(zx::cformat("Value%d", i), r[1]);
            k.Write(zx::cformat("Rate%d", i), r[2]);
            ++i;
        }
    }
    static bool rampRunning() {
        // A block that cannot be read also counts as not running.
        SharedSettingsBlock b;
        return ReadSharedBlock(b) && b.gcProbeRamp != 0;
    }
};

}  // namespace

TEST_F(SequenceTest, ReferenceInletInjection) {
    C cb(12, 2, 1);
    ASSERT_EQ(cb.GetRefInletStep(), 0);
    // The setter itself moves the sequence from step 0 to 1. After that each processor call
    // advances one step, until step 4 has to wait for the clock.
    cb.SetSEQLCInjectFromRefInlet(1);
    EXPECT_EQ(cb.GetRefInletStep(), 1);
    for (int step : {2, 3, 4}) {
        EXPECT_TRUE(cb.SequenceProcessor());
        EXPECT_EQ(cb.GetRefInletStep(), step);
    }
    EXPECT_EQ(cb.GetCBLCCalResPress(), 1);
    EXPECT_EQ(cb.GetCBLCSwitchFlow(), 0);
    now += 14999;
    EXPECT_FALSE(cb.SequenceProcessor());  // pressurising for 15 s
    now += 1;
    EXPECT_TRUE(cb.SequenceProcessor());
    EXPECT_EQ(cb.GetRefInletStep(), 5);
    EXPECT_EQ(cb.GetCBLCSwitchFlow(), 1);
    EXPECT_EQ(cb.GetCBLCCalResPress(), 0);
    // 2.4 minutes are 144000 ms and the 0.1 below adds 6000, which lands exactly on the 150000 ms
    // limit.
    advanceMinutes(2.4);
    EXPECT_FALSE(cb.SequenceProcessor());  // injecting for 2.5 minutes
    advanceMinutes(0.1);
    EXPECT_TRUE(cb.SequenceProcessor());
    EXPECT_EQ(cb.GetRefInletStep(), 255);
    // Cleared here so that the flags checked below can only come from the closing call, which
    // takes step 255 back to 0.
    cb.ClearFlags(C::kFlagValueChanged | C::kFlagUpdated | C::kFlagMasterChanged);
    EXPECT_TRUE(cb.SequenceProcessor());
    EXPECT_EQ(cb.GetRefInletStep(), 0);
    EXPECT_EQ(cb.GetSEQLCInjectFromRefInlet(), 0);
    EXPECT_EQ(cb.GetCBLCSwitchFlow(), 0);
    EXPECT_TRUE(cb.GetFlags() & C::kFlagValueChanged);
    EXPECT_TRUE(cb.GetFlags() & C::kFlagUpdated);
    EXPECT_FALSE(cb.SequenceProcessor());  // at rest
}

TEST_F(SequenceTest, ZeroPressuriseTimeAndCancelledRequest) {
    C cb(12, 2, 1);
    cb.SetSEQLCPressuriseTime(0);
    cb.SetSEQLCInjectFromRefInlet(1);
    cb.SequenceProcessor();
    cb.SequenceProcessor();
    cb.SequenceProcessor();
    ASSERT_EQ(cb.GetRefInletStep(), 4);
    EXPECT_TRUE(cb.SequenceProcessor());  // no wait
    EXPECT_EQ(cb.GetRefInletStep(), 5);
    // Cancelling takes effect in the setter: the step jumps to 255 without waiting out the
    // injection time, and one processor call then finishes the sequence.
    cb.SetSEQLCInjectFromRefInlet(0);
    EXPECT_EQ(cb.GetRefInletStep(), 255);
    EXPECT_TRUE(cb.SequenceProcessor());
    EXPECT_EQ(cb.GetRefInletStep(), 0);
}

TEST_F(SequenceTest, ReferenceGasPumpRunsForItsTime) {
    C cb(13, 0, 0);
    cb.SetSEQGCPumpRefTime(10);
    cb.SetSEQGCPumpRef(1);
    cb.SequenceProcessor();
    EXPECT_EQ(cb.GetCBGCPumpRefInlet(), 1);
    // The pump time is in seconds: with 10 set, the pump is still on after 9999 ms and off at
    // 10000. The sequence then clears its own request, so a later start needs a new one.
    now += 9999;
    cb.SequenceProcessor();
    EXPECT_EQ(cb.GetCBGCPumpRefInlet(), 1);
    now += 1;
    cb.SequenceProcessor();
    EXPECT_EQ(cb.GetCBGCPumpRefInlet(), 0);
    EXPECT_EQ(cb.GetSEQGCPumpRef(), 0);

    cb.SetSEQGCPumpRef(1);
    cb.SequenceProcessor();
    EXPECT_EQ(cb.GetCBGCPumpRefInlet(), 1);
    cb.SetSEQGCPumpRef(0);  // stopped from outside
    cb.SequenceProcessor();
    EXPECT_EQ(cb.GetCBGCPumpRefInlet(), 0);
}

TEST_F(SequenceTest, EachSequenceKeepsItsOwnTimer) {
    C cb(12, 2, 1);
    cb.SetSEQLCInjectFromRefInlet(1);
    for (int i = 0; i < 3; ++i) cb.SequenceProcessor();
    ASSERT_EQ(cb.GetRefInletStep(), 4);
    // Pressurising began at tick 5000 and the pump starts at 15000. With one shared start time the
    // wait would run to 30000; with separate ones it ends at 20000, as checked below.
    now += 10000;
    cb.SetSEQGCPumpRef(1);  // the pump starts while the reservoir pressurises
    EXPECT_FALSE(cb.SequenceProcessor());
    now += 5000;
    EXPECT_TRUE(cb.SequenceProcessor());  // 15 s after the step began, not after the pump
    EXPECT_EQ(cb.GetRefInletStep(), 5);
}

TEST_F(SequenceTest, ProbeRampDownTakesItsTime) {
    // Holds 100 for 1 minute, then falls by 10 a minute to 50, which takes 5 minutes. At 1.5
    // minutes the ramp is half a minute old, so the value is 100 - 0.5 * 10 = 95.
    setRamp(2, {{1, 100, 10}, {0, 50, 0}});
    C cb(13, 0, 0);
    cb.SetGCInletConfig(2);  // DIP: the probe temperature
    cb.SetSEQGCProbeRamp(1);
    const double tol = 1 / C::GetPrec(CBGCProbeTemp);
    EXPECT_TRUE(cb.GCProbeRampSequenceProcessor());
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 100, tol);
    advanceMinutes(0.5);
    cb.GCProbeRampSequenceProcessor();
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 100, tol);  // holding
    advanceMinutes(1.0);
    cb.GCProbeRampSequenceProcessor();
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 95, tol);
    advanceMinutes(4.5);  // 6 minutes: the ramp ends at 1 + 5
    cb.GCProbeRampSequenceProcessor();
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 50, tol);
    EXPECT_TRUE(rampRunning());
    // Reaching the final value does not end the sequence. The first call past minute 6 enters the
    // last stage, and a further call clears the running mark while the output stays at 50.
    advanceMinutes(0.1);
    cb.GCProbeRampSequenceProcessor();  // last stage reached
    cb.GCProbeRampSequenceProcessor();  // done
    EXPECT_FALSE(rampRunning());
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 50, tol);
}

TEST_F(SequenceTest, ProbeRampWithOneStageAndWithNone) {
    setRamp(1, {{3, 200, 0}}, true);
    C cb(13, 0, 0);
    cb.SetGCInletConfig(1);  // DCI: the probe current
    cb.SetSEQGCProbeRamp(1);
    cb.GCProbeRampSequenceProcessor();
    EXPECT_NEAR(cb.GetCBGCProbeCurrent(), 200, 1 / C::GetPrec(CBGCProbeCurrent));
    // The clock has not moved, so the 3 minutes of the only stage are not waited for: a last stage
    // sets its value and is done at the next call.
    cb.GCProbeRampSequenceProcessor();
    EXPECT_FALSE(rampRunning());
    cb.GCProbeRampSequenceProcessor();  // stops and closes the trace
    const std::string trace = zx::test::readFile(zx::installDir() + "/probecontrol.csv");
    EXPECT_EQ(trace, "     0.0000,   200.0000\n");

    setRamp(0, {});
    // With no stages the request is taken back at once, so the ramp does not stay marked as
    // running.
    cb.SetSEQGCProbeRamp(1);
    EXPECT_FALSE(cb.GCProbeRampSequenceProcessor());
    EXPECT_FALSE(rampRunning());
}

TEST_F(SequenceTest, ProbeRampStageCountIsCutToFiveAndZeroRateIsAStep) {
    // Nine stages are claimed but five rows written. Ending at 500, the fifth value, shows that
    // the ramp stops there.
    setRamp(9, {{1, 100, 0}, {0, 200, 100}, {0, 300, 100}, {0, 400, 100}, {0, 500, 100}});
    C cb(13, 0, 0);
    cb.SetGCInletConfig(2);
    cb.SetSEQGCProbeRamp(1);
    const double tol = 1 / C::GetPrec(CBGCProbeTemp);
    cb.GCProbeRampSequenceProcessor();
    advanceMinutes(1.01);
    cb.GCProbeRampSequenceProcessor();
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 100, tol);  // rate 0: no ramp ...
    advanceMinutes(0.01);
    cb.GCProbeRampSequenceProcessor();
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 200, tol);  // ... but a step
    // The remaining ramps need about a minute each, 100 units at 100 a minute. The limit of 40
    // rounds, 20 minutes, keeps a ramp that never ends from hanging the test.
    for (int i = 0; i < 40 && rampRunning(); ++i) {
        advanceMinutes(0.5);
        cb.GCProbeRampSequenceProcessor();
    }
    EXPECT_FALSE(rampRunning());
    EXPECT_NEAR(cb.GetCBGCProbeTemp(), 500, tol);

    setRamp(-3, {});
    // Brings the finished ramp to rest first, so that the next request counts as a new start and
    // reads the new stage count.
    cb.SetSEQGCProbeRamp(0);
    cb.GCProbeRampSequenceProcessor();
    cb.SetSEQGCProbeRamp(1);
    EXPECT_FALSE(cb.GCProbeRampSequenceProcessor());  // no stages
}
