// The simulated instrument's answers to the tune program on an injected
// clock: vacuum, door and auto modes in the master read-back, the read-backs
// that follow their set points, and the scans a source of the test's own
// makes with the method and the scan event they are asked for.
#include <cmath>
#include <cstring>

#include "acqhost/link/Packet.h"
#include "tunecal/VelorinCalibration.h"
#include "engine_fixture.h"

namespace {

// Records what each scan was asked with, and shows one peak.
struct RecordingSource : zx::sim::ScanSource {
    struct Seen {
        zx::sim::ScanRequest request;
        double rfLensBias, hmMidPoint, detector;
    };
    mutable std::vector<Seen> seen;
    zx::sim::ScanSignal Signal(const zx::sim::ScanRequest& r) const override {
        seen.push_back({r, r.method ? r.method->GetValue(CBLCRFLensBias) : NAN,
                        r.method ? r.method->GetValue(MCBHMResMidPoint) : NAN,
                        r.method ? r.method->GetValue(CBDetector) : NAN});
        zx::sim::ScanSignal s;
        s.peaks = {{(r.lowMass + r.highMass) / 2, 1e6, 0.5}};
        return s;
    }
};

struct DeviceOnTestClock : SimulatedDeviceTest {
    // The method as the host sends it: two blocks, and scan event n on
    // block n scanning masses low to high with weight n + 1.
    void twoScanEvents(const double (&ranges)[2][2]) {
        ASSERT_TRUE(msio->SetMasterValue(0, MCBLastControl, 1));
        ASSERT_TRUE(msio->SetMasterValue(0, MCBLastScanEvent, 1));
        for (uint32_t n = 0; n < 2; ++n) {
            zx::link::PacketHeader h;
            h.scanEvent.words[0] = n | n << 9 | 1u << 18 | (n + 1) << 19 | n << 23;
            h.scanEvent.words[3] = uint32_t(ranges[n][0] * 64);
            h.scanEvent.words[4] = uint32_t(ranges[n][1] * 64);
            uint8_t bytes[zx::link::kHeaderSize];
            zx::link::EncodeHeader(h, bytes);
            CLightWeightCS data(msio->DataLock());
            ASSERT_TRUE(msio->ApplyPacket(bytes, nullptr));
        }
    }
    // The I/O thread's idle call after ms more on the clock.
    void after(uint32_t ms) {
        now += ms;
        msio->SimulateInstrument();
    }
};

}  // namespace

// After start the instrument pumps down (status 1) and is pumped a few
// seconds later (the change marked for the next read-back packet); its
// vacuum OK read-back is the vacuum switch (so a host run need not wait for
// the pump-down) and its door reads closed.
TEST_F(DeviceOnTestClock, PumpsDownAfterStartWithItsDoorClosed) {
    after(0);
    EXPECT_EQ(value(0, MCBVacStatusRdbk), zx::sim::kVacuumPumping);
    EXPECT_EQ(value(0, MCBVacOKRdbk), 1);
    EXPECT_EQ(value(0, MCBDoorSwitchRdbk), 1);
    after(zx::sim::kPumpDownMs - 100);
    EXPECT_EQ(value(0, MCBVacStatusRdbk), zx::sim::kVacuumPumping);
    MSIOTestAccess::clearFlags(*msio);
    after(100);
    EXPECT_EQ(value(0, MCBVacStatusRdbk), zx::sim::kVacuumPumped);
    EXPECT_EQ(value(0, MCBVacOKRdbk), 1);
    EXPECT_TRUE(cbFlags(0) & CMSIOControlBlock::kFlagMasterChanged);
    // Vacuum switched off: vented at once.
    ASSERT_TRUE(msio->SetValue(0, MCBVacuum, 0));
    after(10);
    EXPECT_EQ(value(0, MCBVacStatusRdbk), zx::sim::kVacuumVented);
    EXPECT_EQ(value(0, MCBVacOKRdbk), 0);
}

// The auto modes as the autotune engine relies on them.
TEST_F(DeviceOnTestClock, AutoModesReadBackAsTheAutotuneEngineExpects) {
    struct Step {
        int mode;  // -1: the mode stays
        uint32_t after;
        int status;
        double result;
    } steps[] = {
        {1, 0, 1, 0},
        {-1, zx::sim::kRFSearchMs - 1, 1, 0},
        {-1, 1, 2, zx::sim::kRFSearchOptimum},
        {0, 0, 0, zx::sim::kRFSearchOptimum},
        {2, 0, 1, zx::sim::kRFSearchOptimum},
        {0, 0, 0, zx::sim::kRFSearchOptimum},
    };
    after(0);
    for (const Step& s : steps) {
        if (s.mode >= 0) {
            ASSERT_TRUE(msio->SetValue(0, MCBAutoMode, s.mode));
        }
        after(s.after);
        EXPECT_EQ(value(0, MCBAutoModeStatusRdbk), s.status) << s.mode << " after " << s.after;
        EXPECT_EQ(value(0, MCBAutoModeRdbk), s.result) << s.mode << " after " << s.after;
    }
}

// Set points received from the host are read back at the next call, in
// every block of the method, as the instrument's converters give them.
TEST_F(DeviceOnTestClock, ReadBacksFollowTheirSetPointsInEveryBlock) {
    twoScanEvents({{100, 150}, {300, 350}});
    const struct {
        int setPoint, readback;
        double value, sign = 1;  // the detector's supply is negative
    } cases[] = {{CBLCRFLensBias, CBLCRFLensBiasRdbk, -3.5},
                 {CBLCConeDAC, CBLCConeRdbk, 40},
                 {CBLCNeedle, CBLCNeedleRdbk, 2.5},
                 {CBDetector, CBDetectorRdbk, 900, -1}};
    for (const auto& c : cases)
        for (unsigned b = 0; b < 2; ++b) msio->SetValue(b, c.setPoint, c.value);
    MSIOTestAccess::clearFlags(*msio);
    after(1);
    for (unsigned b = 0; b < 2; ++b) {
        EXPECT_TRUE(cbFlags(b) & CMSIOControlBlock::kFlagValueChanged) << b;
        for (const auto& c : cases) {
            CMSIOControlBlock converter;
            converter.SetValue(c.readback, c.sign * value(b, c.setPoint));
            EXPECT_EQ(value(b, c.readback), converter.GetValue(c.readback)) << c.readback;
            EXPECT_NEAR(value(b, c.readback), c.sign * c.value, std::fabs(c.value) * 0.01) << c.readback;
        }
    }
}

// A source plugged in sees, for each scan, the scan event's mass range,
// its points per amu (beyond 64, as the block asks), the scan's time and
// the whole method of its block, master set points included for a block
// other than 0; its scan is what goes out.
TEST_F(DeviceOnTestClock, ScanSourceSeesTheMethodAndTheScanEvent) {
    auto source = std::make_shared<RecordingSource>();
    msio->SetScanSource(source);
    twoScanEvents({{100, 150}, {300, 350}});
    ASSERT_TRUE(msio->SetValue(0, MCBHMResMidPoint, 130));
    ASSERT_TRUE(msio->SetValue(1, CBScanTime, 0.6));
    for (unsigned b = 0; b < 2; ++b) {
        msio->SetValue(b, CBDetector, 1200);
        msio->SetValue(b, CBLCRFLensBias, -2.0);
        msio->SetValue(b, CBProfileRes, 128);           // a raw mode: centroid first
        ASSERT_TRUE(msio->SetValue(b, CBPeakFormat, 1));  // then profile again
    }
    after(0);  // not running: the run clock restarts
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    // Each scan (50 amu at 128 points per amu) waits for the packet builder.
    const size_t bytes = kScanHeadSize + 4 * (50 * 128 + 1);
    after(1);
    EXPECT_EQ(MSIOTestAccess::simScanSize(*msio, 0), bytes);
    after(1000);
    EXPECT_EQ(MSIOTestAccess::simScanSize(*msio, 1), bytes);
    ASSERT_EQ(source->seen.size(), 2u);
    for (unsigned n = 0; n < 2; ++n) {
        const auto& s = source->seen[n];
        EXPECT_EQ(s.request.scanEvent, int(n));
        EXPECT_EQ(s.request.kind, zx::sim::ScanKind::Profile);
        EXPECT_EQ(s.request.lowMass, 100 + 200 * n);
        EXPECT_EQ(s.request.highMass, 150 + 200 * n);
        EXPECT_EQ(s.request.pointsPerAmu, 128u);
        // Each scan takes the scan time of its own block.
        EXPECT_NEAR(s.request.scanTime, value(n, CBScanTime), 1e-9);
        EXPECT_EQ(s.rfLensBias, value(n, CBLCRFLensBias));
        EXPECT_EQ(s.hmMidPoint, value(0, MCBHMResMidPoint));
        EXPECT_EQ(s.detector, value(n, CBDetector));
    }
    EXPECT_EQ(source->seen[1].hmMidPoint, 130);
    EXPECT_EQ(source->seen[1].rfLensBias, -2.0);
}

// The simulated instrument keeps the mass correction the host sends it (the
// calibration's table: the entry of whole mass m at m less the data model's
// lowest mass, in 1/64 amu) and shows every mass through it; a table longer
// than the mass range is no table of it and changes nothing.
TEST_F(DeviceOnTestClock, ItShowsItsMassesThroughTheMassCorrectionItWasSent) {
    twoScanEvents({{100, 150}, {300, 350}});
    ASSERT_TRUE(msio->SetValue(0, CBProfileRes, 64));
    ASSERT_TRUE(msio->SetValue(0, CBPeakFormat, 1));
    int from = 0, to = 0;
    CAcqhostCalibration::GetTableMassRange(from, to);
    auto send = [&](const std::vector<int32_t>& table) {
        zx::link::PacketHeader h;
        h.flags = zx::link::kMassCalibration;
        h.length = uint32_t(4 + 4 * table.size());
        h.scanEvent.words[0] = 1u << 18 | 1u << 19;
        h.scanEvent.words[3] = 100 * 64;
        h.scanEvent.words[4] = 150 * 64;
        std::vector<uint8_t> bytes(zx::link::kHeaderSize + h.length);
        zx::link::EncodeHeader(h, bytes.data());
        zx::link::PutWord(bytes.data() + zx::link::kHeaderSize, uint32_t(table.size()));
        for (size_t k = 0; k < table.size(); ++k)
            zx::link::PutWord(bytes.data() + zx::link::kHeaderSize + 4 + 4 * k, uint32_t(table[k]));
        CLightWeightCS data(msio->DataLock());
        return msio->ApplyPacket(bytes.data(), bytes.data() + zx::link::kHeaderSize);
    };
    // The peak (the source's, mid-range at 125) where the scan shows it.
    auto shown = [&] {
        std::vector<uint8_t> scan;
        for (int k = 0; k < 4 && scan.empty(); ++k) {
            MSIOTestAccess::dropSimScans(*msio);
            after(1000);
            scan = MSIOTestAccess::simScan(*msio, 0);
        }
        _fi_scan_index index{};
        EXPECT_GE(scan.size(), sizeof index);
        if (scan.size() >= sizeof index) std::memcpy(&index, scan.data(), sizeof index);
        return index.m_dBasePeakMass;
    };
    auto source = std::make_shared<RecordingSource>();
    msio->SetScanSource(source);
    after(0);
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    EXPECT_NEAR(shown(), 125, 1.0 / 64);

    std::vector<int32_t> table(size_t(to - from + 1), 0);
    table[size_t(125 - from)] = 32;  // half an amu off at 125
    ASSERT_TRUE(send(table));
    int32_t kept = -1;
    EXPECT_EQ(msio->GetSimulatedMassCorrection(kept), table);
    EXPECT_EQ(kept, from);
    EXPECT_NEAR(shown(), 124.5, 1.0 / 64);

    // Too long: refused, the last one kept.
    ASSERT_TRUE(send(std::vector<int32_t>(size_t(to - from + 2), 64)));
    EXPECT_EQ(msio->GetSimulatedMassCorrection(kept), table);
    EXPECT_NEAR(shown(), 124.5, 1.0 / 64);
}

// A time-lapse instrument makes each scan in a tenth of its scan time; the
// source still sees the scan time it is made with.
TEST_F(DeviceOnTestClock, ATimeLapseInstrumentScansFasterThanItsScanTime) {
    auto source = std::make_shared<RecordingSource>();
    msio->SetScanSource(source);
    msio->SetScanPace(10);
    twoScanEvents({{100, 150}, {300, 350}});
    ASSERT_TRUE(msio->SetValue(0, CBScanTime, 1.0));
    ASSERT_TRUE(msio->SetValue(1, CBScanTime, 1.0));
    after(0);
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    after(1);
    for (int k = 0; k < 4; ++k) {
        MSIOTestAccess::dropSimScans(*msio);
        after(100);
    }
    ASSERT_EQ(source->seen.size(), 5u);
    for (const auto& s : source->seen) EXPECT_NEAR(s.request.scanTime, 1.0, 1e-9);
}
