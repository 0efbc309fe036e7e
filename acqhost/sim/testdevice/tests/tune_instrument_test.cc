// The simulated instrument as the tune program meets it, with real
// processes: the instrument (the product's "acqhost --link=device", or the
// test device program with a sample of the test's own) in a machine root of
// its own, the server on the "Client" link started over the bus when the
// test creates "Acqhost.TuneProxy", and the test reading and setting values
// through the tune object by DISPID. The roots share only the link's pipe
// folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>

#include "acqhost/app/tests/server_client.h"
#include "acqhost/sim/SimulatedInstrument.h"
#include "acqhost/sim/testdevice/DeviceProcess.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;
using namespace acqtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DISPID kScanEventValue = 3;
constexpr DISPID kControlBlockValue = 4;

}  // namespace

class TuneInstrument : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* sub : {"/device", "/pipes", "/server-bus", "/device-bus"})
            std::filesystem::create_directories(dir_.path() + sub);
        serverBus_ = std::make_unique<zx::bus::PrivateDaemon>(dir_.path() + "/server-bus");
        ASSERT_TRUE(serverBus_->ok());
        ::setenv("ZORVEX_BUS_ADDRESS", serverBus_->address().c_str(), 1);
        ::setenv("ZORVEX_PIPE_DIR", (dir_.path() + "/pipes").c_str(), 1);
        ASSERT_EQ(zx::test::runCommand("'" + zx::sim::DeviceProcess::binary("acqhost") +
                                       "' --link=client /SelfRegister"),
                  0);
        CoInitialize(nullptr);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
    }
    void TearDown() override {
        tune_ = nullptr;
        for (int pid : serversOn(serverBus_->address())) ::kill(pid, SIGKILL);
        device_.reset();
        zx::test::waitUntil([&] { return serversOn(serverBus_->address()).empty(); }, 5000);
        ::unsetenv("ZORVEX_BUS_ADDRESS");
        ::unsetenv("ZORVEX_PIPE_DIR");
        serverBus_.reset();
        deviceBus_.reset();
    }

    // The product's simulated instrument, on a bus of its own.
    void startProductInstrument() {
        deviceBus_ = std::make_unique<zx::bus::PrivateDaemon>(dir_.path() + "/device-bus");
        ASSERT_TRUE(deviceBus_->ok());
        startInstrument({"/usr/bin/env", "ZORVEX_ROOT=" + dir_.path() + "/device",
                         "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(),
                         zx::sim::DeviceProcess::binary("acqhost"), "--link=device"});
    }
    void startInstrument(const std::vector<std::string>& argv) {
        started_ = Clock::now();
        device_ = std::make_unique<zx::sim::DeviceProcess>(argv, dir_.path() + "/device.log");
        ASSERT_TRUE(device_->started());
        ASSERT_EQ(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER,
                                 IDispatch::iid, tune_.putVoid()),
                  S_OK);
    }
    int sinceStart() const {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)
                       .count());
    }

    // ControlBlockValue and ScanEventValue of the tune object.
    double get(DISPID property, unsigned index, int member) {
        Variant r;
        EXPECT_EQ(call(tune_.get(), property, {i4(LONG(index)), i4(member)}, &r,
                       DISPATCH_PROPERTYGET),
                  S_OK);
        return r.vt == VT_R8 ? r.dblVal : NAN;
    }
    void put(DISPID property, unsigned index, int member, double value) {
        std::vector<Variant> args{r8(value), i4(member), i4(LONG(index))};  // last first
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS dp{args.data(), &named, 3, 1};
        ASSERT_EQ(tune_->Invoke(property, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr,
                                nullptr),
                  S_OK)
            << property << " " << member;
    }
    double cb(int member) { return get(kControlBlockValue, 0, member); }
    double se(int member) { return get(kScanEventValue, 0, member); }
    // Waits up to ms for the member of control block 0 to read value.
    bool reads(int member, double value, int ms) {
        return waitFor([&] { return cb(member) == value; }, ms);
    }
    std::string diagnosis() const {
        return "instrument's output:\n" + (device_ ? device_->output() : std::string()) +
               "\nserver's debug log:\n" + zx::test::readFile(zx::runDir() + "/debug.log");
    }

    zx::test::TempRoot root_;  // the server's machine root, also the test's
    zx::test::TempDir dir_;
    std::unique_ptr<zx::bus::PrivateDaemon> serverBus_, deviceBus_;
    std::unique_ptr<zx::sim::DeviceProcess> device_;
    ComPtr<IDispatch> tune_;
    Clock::time_point started_;
};

// Within 10 s of its start the instrument is pumped down with its vacuum
// OK and its door closed (what the autotune engine checks before it
// tunes), and set points the tune program sends are read back within a
// second.
TEST_F(TuneInstrument, PumpsDownAndReadsBackTheSetPoints) {
    startProductInstrument();
    ASSERT_TRUE(tune_);
    EXPECT_TRUE(reads(MCBVacStatusRdbk, zx::sim::kVacuumPumped, 10000 - sinceStart()))
        << cb(MCBVacStatusRdbk) << "\n"
        << diagnosis();
    EXPECT_GT(cb(MCBVacOKRdbk), 0);
    EXPECT_GT(cb(MCBDoorSwitchRdbk), 0);

    const struct {
        int setPoint, readback;
        double value, sign = 1;  // the detector's supply is negative
    } cases[] = {{CBLCRFLensBias, CBLCRFLensBiasRdbk, -3.5},
                 {CBLCRFLensBias, CBLCRFLensBiasRdbk, 4.2},
                 {CBLCConeDAC, CBLCConeRdbk, 40},
                 {CBLCNeedle, CBLCNeedleRdbk, 2.5},
                 {CBDetector, CBDetectorRdbk, 900, -1}};
    for (const auto& c : cases) {
        put(kControlBlockValue, 0, c.setPoint, c.value);
        const auto sent = Clock::now();
        // What the instrument's converter makes of the set point the
        // server holds.
        CMSIOControlBlock converter;
        converter.SetValue(c.readback, c.sign * cb(c.setPoint));
        const double expected = converter.GetValue(c.readback);
        ASSERT_NEAR(expected, c.sign * c.value, std::fabs(c.value) * 0.01);
        EXPECT_TRUE(reads(c.readback, expected, 1000))
            << c.readback << " reads " << cb(c.readback) << ", not " << expected;
        EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1000)) << c.readback;
    }
}

// Auto mode 1 (the RF frequency search) reads back 1 while it runs and 2
// with its optimum once done, within the time the autotune engine waits;
// mode 2 reads back 1 and mode 0 reads back 0.
TEST_F(TuneInstrument, AutoModesReadBackAsTheAutotuneEngineWaitsForThem) {
    startProductInstrument();
    ASSERT_TRUE(tune_);
    ASSERT_TRUE(reads(MCBAutoModeStatusRdbk, zx::sim::kAutoModeIdle, 10000)) << diagnosis();
    put(kControlBlockValue, 0, MCBAutoMode, 1);
    EXPECT_TRUE(reads(MCBAutoModeStatusRdbk, zx::sim::kAutoModeRunning, 10000)) << diagnosis();
    EXPECT_TRUE(reads(MCBAutoModeStatusRdbk, zx::sim::kAutoModeDone, 30000)) << diagnosis();
    EXPECT_EQ(cb(MCBAutoModeRdbk), zx::sim::kRFSearchOptimum);
    const struct {
        int mode, status;
    } steps[] = {{0, zx::sim::kAutoModeIdle}, {2, zx::sim::kAutoModeRunning}, {0, zx::sim::kAutoModeIdle}};
    for (const auto& s : steps) {
        put(kControlBlockValue, 0, MCBAutoMode, s.mode);
        EXPECT_TRUE(reads(MCBAutoModeStatusRdbk, s.status, 10000)) << s.mode;
    }
}

// The test device plays a sample of the test's own: the scans the server
// uploads show each of its peaks at its mass, as high and as wide as the
// test asked, on its baseline (the scans' zero level), sampled at the 128
// points per amu the method asks for.
TEST_F(TuneInstrument, TestDeviceShowsItsOwnPeaksInTheServersScans) {
    // The first peak lies between two points of 64 per amu, on one of 128.
    const struct {
        double mass, height, width;
    } peaks[] = {{150.0078125, 2.0e6, 0.5}, {250.5, 4.0e6, 0.8}, {420.0, 1.0e6, 0.6}};
    std::vector<std::string> options = {"--baseline", "50", "--noise", "5", "--height-noise", "0"};
    for (const auto& p : peaks)
        options.insert(options.end(), {"--peak", zx::cformat("%.7f:%.0f:%.2f", p.mass, p.height, p.width)});
    startInstrument(zx::sim::DeviceProcess::testDevice(dir_.path() + "/device", options));
    ASSERT_TRUE(tune_);
    ASSERT_TRUE(waitFor([&] { return device_->said("zorvex-testdevice: ready"); }, 10000))
        << diagnosis();

    // Profile scans at 128 points per amu (a raw mode that the format then
    // turns back to profile), 0.2 s each, in tune mode.
    put(kControlBlockValue, 0, CBProfileRes, 128);
    put(kControlBlockValue, 0, CBPeakFormat, 1);
    put(kControlBlockValue, 0, CBScanTime, 0.2);
    put(kScanEventValue, 0, SEScan, 1);
    put(kScanEventValue, 0, SEWeight, 1);
    put(kControlBlockValue, 0, MCBAcquMode, 0);
    put(kControlBlockValue, 0, MCBAcquControl, 6);  // RUNNING
    ASSERT_EQ(cb(CBProfileRes), 128);
    ASSERT_EQ(cb(CBPeakFormat), 1);

    // A window around each peak, then one without: the scan's base peak.
    const struct {
        double low, high, mass, height, width;
    } windows[] = {{145, 155, 150.0078125, 2.0e6, 0.5},
                   {245, 255, 250.5, 4.0e6, 0.8},
                   {415, 425, 420.0, 1.0e6, 0.6},
                   {300, 310, 0, 0, 0}};
    for (const auto& w : windows) {
        // The range never turns over on the way.
        const bool up = w.low > se(SELoMass);
        put(kScanEventValue, 0, up ? SEHiMass : SELoMass, up ? w.high : w.low);
        put(kScanEventValue, 0, up ? SELoMass : SEHiMass, up ? w.low : w.high);
        // Two scans of the new range: the second was made after both
        // masses had arrived.
        double first = -1;
        ASSERT_TRUE(waitFor(
            [&] {
                if (se(SILowMass) != w.low || se(SIHighMass) != w.high) return false;
                if (first < 0) first = se(SIScanNumber);
                return se(SIScanNumber) > first;
            },
            10000))
            << w.low << "\n"
            << diagnosis();
        EXPECT_EQ(se(SIZeroLevelMean), 50);
        EXPECT_EQ(se(SIZeroLevelSDev), 5);
        if (w.mass == 0) {
            EXPECT_LT(se(SIBasePeakIntensity), 50 + 8 * 5) << "noise only";
            continue;
        }
        EXPECT_NEAR(se(SIBasePeakMass), w.mass, 1e-9) << w.mass;
        EXPECT_NEAR(se(SIBasePeakIntensity), w.height + 50, 5 * 5) << w.mass;
        // Measured by the server on the points at or above half the apex.
        EXPECT_NEAR(se(SIWidthHalfHeight), w.width, 2.0 / 128) << w.mass;
    }
    // The instrument ends cleanly when it is told to.
    EXPECT_EQ(device_->stop(), 0) << device_->output();
}

// The test device's command line: what it cannot use is refused with the
// reason, before anything starts (numbers in C notation, whatever the
// locale).
TEST(TestDeviceProgram, RefusesWhatItCannotUse) {
    zx::test::TempDir dir;
    const struct {
        std::string args, reason;
    } cases[] = {
        {"--peak 150:2e6", "--root is needed"},
        {"--root " + dir.path() + " --peak 150", "bad peak \"150\""},
        {"--root " + dir.path() + " --peak 1,5:100", "bad peak \"1,5:100\""},
        {"--root " + dir.path() + " --peak 150:2e6:0",
         "peak \"150:2e6:0\": the mass and width must be above 0"},
        {"--root " + dir.path() + " --noise -1", "bad option \"--noise -1\""},
        {"--root " + dir.path() + " --pek 150:1", "bad option \"--pek 150:1\""},
        {"--root", "\"--root\" needs a value"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(zx::test::runCommand(zx::sim::DeviceProcess::binary("zorvex-testdevice") + " " +
                                           c.args + " 2>&1",
                                       &out),
                  2)
            << c.args;
        EXPECT_NE(out.find("zorvex-testdevice: " + c.reason), std::string::npos) << c.args << ": " << out;
    }
}
