// The instrument link end to end: a "Client" engine and a "Device" engine
// (the simulated instrument) in two processes over a real pipe pair; the
// USB link's chunk announcements on the recording fake; received packets
// that do not hold what they announce; and stopping the link in every
// state.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "acqhost/link/Packet.h"
#include "acqhost/sim/SimulatedInstrument.h"
#include "corekit/MSVersion.h"
#include "engine_fixture.h"
#include "platform/com/server.h"
#include "platform/usb/usb.h"

using namespace zx::link;

namespace {

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

std::vector<uint8_t> packet(uint32_t flags, unsigned se, unsigned cb,
                            const std::vector<uint8_t>& payload, uint32_t length) {
    PacketHeader h;
    h.flags = flags;
    h.length = length;
    h.scanEvent.words[0] = se | (cb << 9);
    std::vector<uint8_t> bytes(kHeaderSize);
    EncodeHeader(h, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// ZORVEX_PIPE_DIR for one test: both processes find the pipes there.
struct SharedPipeDir {
    zx::test::TempDir dir;
    SharedPipeDir() { ::setenv("ZORVEX_PIPE_DIR", dir.path().c_str(), 1); }
    ~SharedPipeDir() { ::unsetenv("ZORVEX_PIPE_DIR"); }
};

void prepareRoot() {
    CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
    settings.Write("InstallPath", zx::installDir());
    CMSStrings logs;
    SetHostProcessRoleOverride(kRoleServer);
}

// The simulated instrument: a server on the "Device" link in a machine root
// of its own, sharing only the pipe folder. It reports in the folder args[0]
// when scan event 0 reached it with a high mass of 700, and ends when the
// file "stop" appears there (only then: no clock of its own ends it under a
// slow case).
ZX_CHILD_MAIN(simulated_instrument) {
    zx::test::TempRoot root;
    prepareRoot();
    if (!InstlinkInit()) return 2;
    {
        CMSIO msio;
        msio.SetLinkMode(MSIO_LINK_DEVICE);
        if (!msio.Initialise()) return 3;
        const std::string dir = args.at(0);
        while (!fileExists(dir + "/stop")) {
            double high = 0;
            if (msio.GetScanEventValue(0, SEHiMass, &high) && std::fabs(high - 700) < 0.1 &&
                !fileExists(dir + "/se-changed"))
                touch(dir + "/se-changed");
            ::usleep(20000);
        }
        msio.KillThread();
    }
    InstlinkTerm();
    return 0;
}

// The simulated instrument's process, told to end (and waited for) when
// the test is done. It serves the case as long as the case takes and goes
// with the test program when the test cannot end it (tied to it); its output
// is in instrument.log in the reports folder, shown when it did not end
// soundly.
struct SimulatedDevice {
    std::string dir;
    pid_t pid;
    explicit SimulatedDevice(const std::string& reports)
        : dir(reports),
          pid(zx::test::spawnTiedChild("simulated_instrument", {reports}, reports + "/instrument.log")) {}
    ~SimulatedDevice() {
        touch(dir + "/stop");
        EXPECT_EQ(zx::test::waitChild(pid, 20000), 0) << zx::test::readFile(dir + "/instrument.log");
    }
};

struct LinkTest : EngineTest {
    double cbValue(unsigned cb, int member) {
        double v = -1;
        msio->GetValue(cb, member, &v);
        return v;
    }
    // Stops the link and answers how long it took.
    long killMs() {
        const auto t0 = std::chrono::steady_clock::now();
        msio->KillThread();
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count());
    }
};

}  // namespace

TEST_F(LinkTest, ClientAndSimulatedDeviceInTwoProcesses) {
    SharedPipeDir pipes;
    zx::test::TempDir reports;
    {
        CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
        settings.Write("OSMajorVer", DWORD{9});
    }
    SimulatedDevice device(reports.path());

    // Scans for the raw output, in order.
    std::mutex lock;
    std::vector<int32_t> written;
    MSIORunHooks hooks;
    hooks.writeRawScan = [&](unsigned, const CMSIOScanEvent& scan, const CMSIOControlBlock&) {
        std::lock_guard g(lock);
        written.push_back(scan.GetScanIndex().m_nScanNumber);
    };
    msio->SetRunHooks(hooks);
    msio->SetLinkMode(MSIO_LINK_CLIENT);
    ASSERT_TRUE(msio->Initialise());
    ASSERT_TRUE(msio->IsLinkActive());

    // Identification: the instrument's firmware version is recorded.
    ASSERT_TRUE(zx::test::waitUntil([&] { return msio->IsInstrumentIdentified(); }, 60000));
    ASSERT_TRUE(zx::reg::writesApartMade());  // by the registry's writer
    EXPECT_EQ(CMSVersion().GetOSMajorVer(), 1u);

    // A changed scan event reaches the instrument.
    ASSERT_TRUE(msio->SetScanEventValue(0, SELoMass, 100));
    ASSERT_TRUE(msio->SetScanEventValue(0, SEHiMass, 700));
    EXPECT_TRUE(
        zx::test::waitUntil([&] { return fileExists(reports.path() + "/se-changed"); }, 10000));

    // The source temperature read-back settles to its set point in seconds,
    // and the acquisition mode is echoed.
    ASSERT_TRUE(msio->SetValue(0, CBLCSourceTemp, 150));
    ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
    EXPECT_TRUE(zx::test::waitUntil(
        [&] { return std::fabs(cbValue(0, CBLCSourceTempRdbk) - 150) < 150 * 0.04; }, 60000))
        << cbValue(0, CBLCSourceTempRdbk);
    EXPECT_TRUE(zx::test::waitUntil(
        [&] { return cbValue(0, MCBAcquModeRdbk) == double(MSIO_ACQU_TUNEFILE); }, 60000));

    // Running: one scan every scan time, each sent once.
    ASSERT_TRUE(msio->SetScanEventValue(0, SEScan, 1));
    ASSERT_TRUE(msio->SetScanEventValue(0, SEWeight, 1));
    ASSERT_TRUE(msio->SetValue(0, CBPeakFormat, MSIO_PEAK_PROFILE));
    ASSERT_TRUE(msio->SetValue(0, CBScanTime, 0.25));
    msio->SetRawWriterHeld(true);
    msio->SetAcquiring(true);
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    ASSERT_TRUE(zx::test::waitUntil(
        [&] {
            std::lock_guard g(lock);
            return written.size() >= 2;
        },
        60000));
    const auto t0 = std::chrono::steady_clock::now();
    size_t n0;
    {
        std::lock_guard g(lock);
        n0 = written.size();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    size_t n1;
    std::vector<int32_t> numbers;
    {
        std::lock_guard g(lock);
        n1 = written.size();
        numbers = written;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = (n1 - n0) / seconds;
    EXPECT_GT(rate, 2.5) << "scans per second at a scan time of 0.25 s";
    EXPECT_LT(rate, 5.5) << "scans per second at a scan time of 0.25 s";
    for (size_t k = 1; k < numbers.size(); ++k)
        EXPECT_EQ(numbers[k], numbers[k - 1] + 1) << "scan " << k;

    // The scan carries the simulated sample's peaks.
    CMSIOScanEvent se;
    ASSERT_TRUE(msio->GetScanEvent(0, se));
    EXPECT_NEAR(se.GetScanIndex().m_dBasePeakMass, 622.0, 0.1);
    EXPECT_EQ(se.GetScanIndex().m_dLowMass, 100);
    EXPECT_GT(cbValue(0, MCBAcquRTRdbk), 0);

    msio->SetAcquiring(false);
    msio->KillThread();
    EXPECT_FALSE(msio->IsLinkActive());
}

// The work a step of the link's thread leaves for after its data lock (here
// the raw file of a tune acquisition, which needs the method's run time
// under the method lock) runs on the server's own thread: while a client's
// call holds the method lock (a tune file read from a slow disk), the link
// goes on reading the instrument, and the file is made once the lock is
// free. The link's thread once ran that work itself and stopped reading.
TEST_F(LinkTest, WorkTheLinkLeavesForLaterNeverHoldsUpReadingTheInstrument) {
    SharedPipeDir pipes;
    zx::test::TempDir reports;
    SimulatedDevice device(reports.path());
    MSIORunHooks hooks;  // as the server wires them
    hooks.stepAcquisitionState = [this] { msio->StepRunState(); };
    msio->SetRunHooks(hooks);
    msio->SetLinkMode(MSIO_LINK_CLIENT);
    ASSERT_TRUE(msio->Initialise());
    ASSERT_TRUE(zx::test::waitUntil([&] { return msio->IsInstrumentIdentified(); }, 60000));
    // The raw data writer creates its objects through the bridge.
    CoInitialize(nullptr);
    ASSERT_EQ(zx::com::registerModule("Hostbridge.dll"), S_OK);
    std::filesystem::create_directories(zx::machineRoot() + "/data");
    const std::string path = zx::machineRoot() + "/data/held.raw";
    ASSERT_TRUE(msio->SetTuneRawFileName(path));
    ASSERT_TRUE(msio->SetValue(0, CBScanTime, 0.25));

    msio->LockInstMethod();  // as a call reading a file holds it
    struct Release {
        CMSIO& m;
        bool held = true;
        void now() {
            if (std::exchange(held, false)) m.UnlockInstMethod();
        }
        ~Release() { now(); }
    } release{*msio};
    ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNEFILE));
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_RUNNING));
    // The link's step asked for the file ...
    ASSERT_TRUE(zx::test::waitUntil([&] { return msio->IsAcquiring(); }, 60000));
    // ... and reads on while the method lock is held.
    const unsigned packets = msio->GetPacketsReceived();
    EXPECT_TRUE(zx::test::waitUntil([&] { return msio->GetPacketsReceived() >= packets + 10; }, 30000))
        << "the link stopped reading at " << msio->GetPacketsReceived() << " packets";
    std::string name;
    msio->GetAcquisitionFileName(name);
    EXPECT_NE(name, path) << "the file waits for the method lock";

    release.now();
    EXPECT_TRUE(zx::test::waitUntil(
        [&] {
            msio->GetAcquisitionFileName(name);
            return name == path;
        },
        30000))
        << "the file is made once the lock is free: " << name
        << zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    ASSERT_TRUE(msio->SetValue(0, MCBAcquMode, MSIO_ACQU_TUNE));
    msio->KillThread();
}

// A packet of 32 + 100000 bytes is read as the header, then chunks of 64000
// and 36000 bytes, each announced with its offset: 0, 32, 32 + 64000.
TEST_F(LinkTest, UsbChunkAnnouncements) {
    auto fake = std::make_shared<zx::usb::FakeBackend>();
    fake->addDevice(zx::usb::kInstrumentInterface, "dev1");
    zx::usb::setBackend(fake);
    fake->queueRead(packet(kScanData, 0, 0, std::vector<uint8_t>(100000, 0x5A), 100000));
    msio->SetLinkMode(MSIO_LINK_USB);
    ASSERT_TRUE(msio->Initialise());
    auto announced = [&] {
        std::vector<std::pair<uint32_t, uint16_t>> a;
        for (const auto& r : fake->requests())
            if (r.kind == zx::usb::FakeBackend::Request::Announce && r.chunk.read)
                a.emplace_back(r.chunk.offset, r.chunk.length);
        return a;
    };
    ASSERT_TRUE(zx::test::waitUntil([&] { return announced().size() >= 4; }, 60000));
    const auto a = announced();
    EXPECT_EQ(a[0], (std::pair<uint32_t, uint16_t>{0, 32}));
    EXPECT_EQ(a[1], (std::pair<uint32_t, uint16_t>{32, 64000}));
    EXPECT_EQ(a[2], (std::pair<uint32_t, uint16_t>{64032, 36000}));
    EXPECT_EQ(a[3], (std::pair<uint32_t, uint16_t>{0, 32}));  // the next header
    EXPECT_EQ(msio->GetPacketsReceived(), 1u);
    // The next read waits for the device; stopping ends it.
    EXPECT_LT(killMs(), 4000);
    zx::usb::setBackend(nullptr);
}

// Malformed packets are dropped (and logged) without touching the records;
// the numbers are checked against the arrays as they really are.
TEST_F(LinkTest, MalformedPacketsAreDropped) {
    msio->SetLinkMode(MSIO_LINK_CLIENT);
    ASSERT_TRUE(msio->Initialise());
    msio->KillThread();
    build({0, 1});
    CMSIOControlBlock before;
    ASSERT_TRUE(msio->GetControlBlock(1, before));
    std::vector<uint8_t> filled(400, 0xEE);
    auto withCount = [&](uint32_t count) {
        std::vector<uint8_t> p(filled);
        PutWord(p.data(), count);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool dropped;  // counted as dropped (else refused by its numbers)
    } cases[] = {
        {"short payload for two records",
         packet(kMasterVal | kControlVal, 1, 1, std::vector<uint8_t>(30, 0xEE), 30), true},
        {"a table count of 2^31",
         packet(kMassCalibration | kControlVal, 1, 1, withCount(0x80000000u), 400), true},
        {"a speed count that overflows 32 bits",
         packet(kScanSpeed, 1, 1, withCount(0x20000001u), 400), true},
        {"scan data after a truncated table",
         packet(kGainEqualisation | kScanData, 1, 1, withCount(200), 400), true},
        {"scan event 511", packet(kControlVal, 511, 1, filled, 28), false},
        {"control block 300", packet(kControlVal, 0, 300, filled, 28), false},
        {"scan event beyond the method", packet(kControlVal, 2, 0, filled, 28), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned dropped = msio->GetPacketsDropped();
        {
            CLightWeightCS data(msio->DataLock());
            const bool payload = c.bytes.size() > kHeaderSize;
            EXPECT_FALSE(msio->ApplyPacket(c.bytes.data(),
                                           payload ? c.bytes.data() + kHeaderSize : nullptr));
        }
        EXPECT_EQ(msio->GetPacketsDropped(), dropped + (c.dropped ? 1 : 0));
        CMSIOControlBlock after;
        ASSERT_TRUE(msio->GetControlBlock(1, after));
        EXPECT_EQ(0,
                  std::memcmp(after.GetValues().bytes, before.GetValues().bytes, kControlValSize));
    }
    // The same records in a packet that holds them are taken.
    {
        CLightWeightCS data(msio->DataLock());
        auto good = packet(kControlVal, 1, 1, std::vector<uint8_t>(28, 0x11), 28);
        EXPECT_TRUE(msio->ApplyPacket(good.data(), good.data() + kHeaderSize));
    }
    CMSIOControlBlock after;
    ASSERT_TRUE(msio->GetControlBlock(1, after));
    EXPECT_EQ(after.GetValues().bytes[0], 0x11);
}

// Stopping ends the I/O thread well within its 5-second limit in every
// state of the link, including a read that waits for a peer that never
// sends.
TEST_F(LinkTest, KillThreadEndsTheLinkInEveryState) {
    SharedPipeDir pipes;
    struct State {
        const char* name;
        int mode;
        bool peer;  // this test opens the other ends of the pipes
    } states[] = {
        {"client without a device: channels down", MSIO_LINK_CLIENT, false},
        {"device without a client: pipes listening", MSIO_LINK_DEVICE, false},
        {"device with a silent client: a blocked read", MSIO_LINK_DEVICE, true},
    };
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        msio->SetLinkMode(s.mode);
        ASSERT_TRUE(msio->Initialise());
        HANDLE ends[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
        if (s.peer) {
            ASSERT_TRUE(zx::test::waitUntil([&] {
                if (ends[0] == INVALID_HANDLE_VALUE)
                    ends[0] = CreateFile("\\\\.\\PIPE\\PIPE01", GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
                if (ends[1] == INVALID_HANDLE_VALUE)
                    ends[1] = CreateFile("\\\\.\\PIPE\\PIPE00", GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
                return ends[0] != INVALID_HANDLE_VALUE && ends[1] != INVALID_HANDLE_VALUE;
            }));
        }
        // The state reached: a read the thread waits for, once the peer is
        // there; else the thread's first turns (the channels it cannot
        // open, the pipes that listen).
        if (s.peer)
            ASSERT_TRUE(zx::test::waitUntil([&] { return MSIOTestAccess::readIssued(*msio); }, 60000));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(killMs(), 4000);
        EXPECT_FALSE(msio->IsLinkActive());
        for (HANDLE h : ends)
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

// A SIM group of three members (flags 1, 2, 3) is one raw scan when the
// third arrives; members without a first member are refused.
TEST_F(LinkTest, SimGroupBecomesOneRawScan) {
    msio->SetLinkMode(MSIO_LINK_CLIENT);
    ASSERT_TRUE(msio->Initialise());
    msio->KillThread();
    build({0, 1, 2});
    std::vector<int32_t> written;  // packets of each raw scan
    MSIORunHooks hooks;
    hooks.writeRawScan = [&](unsigned, const CMSIOScanEvent& scan, const CMSIOControlBlock&) {
        written.push_back(scan.GetScanIndex().m_nNumberPackets);
    };
    msio->SetRunHooks(hooks);
    for (unsigned n = 0; n < 3; ++n) {
        ASSERT_TRUE(msio->SetValue(n, CBPeakFormat, MSIO_PEAK_SIM));
        ASSERT_TRUE(msio->SetScanEventValue(n, SEGroupFlag, n + 1));
        ASSERT_TRUE(msio->SetScanEventValue(n, SEGroupMembers, 3));
        ASSERT_TRUE(msio->SetScanEventValue(n, SELoMass, 621.5 + n));
        ASSERT_TRUE(msio->SetScanEventValue(n, SEHiMass, 622.5 + n));
    }
    ASSERT_TRUE(msio->SetMasterValue(0, MCBAcquModeRdbk, MSIO_ACQU_TUNEFILE));
    msio->SetRawWriterHeld(true);
    msio->SetAcquiring(true);
    auto receive = [&](unsigned n) {
        zx::sim::ScanRequest r;
        r.kind = zx::sim::ScanKind::Sim;
        r.lowMass = 621.5 + n;
        r.highMass = 622.5 + n;
        uint32_t seed = n;
        std::vector<uint8_t> scan;
        zx::sim::MakeScan(r, seed, scan);
        auto bytes = packet(kScanData, n, n, scan, uint32_t(scan.size()));
        CLightWeightCS data(msio->DataLock());
        msio->ApplyPacket(bytes.data(), bytes.data() + kHeaderSize);
    };
    receive(0);
    receive(1);
    EXPECT_TRUE(written.empty());
    receive(2);
    EXPECT_EQ(written, (std::vector<int32_t>{3}));
    receive(1);  // no first member: refused
    receive(2);
    EXPECT_EQ(written.size(), 1u);
}

// Sound behaviour: a header announcing more than the largest valid packet
// (here 16 MB) is dropped before anything is allocated for it, and the read
// channel reconnects, since the stream's framing is lost.
TEST_F(LinkTest, OversizedPacketIsDroppedAndTheLinkReconnects) {
    SharedPipeDir pipes;
    HANDLE out = CreateNamedPipe("\\\\.\\PIPE\\PIPE00", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 2,
                                 64000, 64000, 1000, nullptr);
    HANDLE in = CreateNamedPipe("\\\\.\\PIPE\\PIPE01", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2,
                                64000, 64000, 1000, nullptr);
    msio->SetLinkMode(MSIO_LINK_CLIENT);
    ASSERT_TRUE(msio->Initialise());
    ASSERT_TRUE(ConnectNamedPipe(out, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    auto header = packet(kScanData, 0, 0, {}, kLengthMask);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(out, header.data(), DWORD(header.size()), &n, nullptr));
    EXPECT_TRUE(zx::test::waitUntil([&] { return msio->GetPacketsDropped() == 1; }));
    // The client comes back on a fresh connection.
    DisconnectNamedPipe(out);
    EXPECT_TRUE(ConnectNamedPipe(out, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    EXPECT_TRUE(msio->IsLinkActive());
    msio->KillThread();
    CloseHandle(out);
    CloseHandle(in);
}

// Sound behaviour: after a USB data error the link lets the device settle
// before it reopens either channel, outside the data lock, so component
// calls meanwhile are not held up, and a stop ends the wait at once. The
// pause is made far longer than the test takes: that the calls came within
// it, and that the stop ended it, is told by the device not being opened
// again after its close, not by the clock (a loaded machine's stop can take
// longer than a short pause).
TEST_F(LinkTest, UsbReconnectPauseLeavesTheDataLockFree) {
    constexpr DWORD kPauseMs = 120000;
    auto fake = std::make_shared<zx::usb::FakeBackend>();
    fake->addDevice(zx::usb::kInstrumentInterface, "dev1");
    fake->failNext(ERROR_CRC);  // the first announcement
    zx::usb::setBackend(fake);
    MSIOTestAccess::setUsbReconnectPause(*msio, kPauseMs);
    msio->SetLinkMode(MSIO_LINK_USB);
    ASSERT_TRUE(msio->Initialise());
    using Request = zx::usb::FakeBackend::Request;
    auto closed = [&] {
        for (const auto& r : fake->requests())
            if (r.kind == Request::Close) return true;
        return false;
    };
    auto openedAgain = [&] {
        bool closes = false;
        for (const auto& r : fake->requests()) {
            if (r.kind == Request::Close) closes = true;
            if (closes && r.kind == Request::Open) return true;
        }
        return false;
    };
    ASSERT_TRUE(zx::test::waitUntil(closed, 60000));
    // The link's thread takes the pause with the data lock and waits
    // without it: a pause waited with the lock would keep the lock from the
    // test for half the pause.
    std::optional<bool> begun;
    ASSERT_TRUE(zx::test::waitUntil(
        [&] {
            begun = MSIOTestAccess::usbPauseBegun(*msio, kPauseMs / 2);
            return !begun || *begun;
        },
        60000));
    ASSERT_TRUE(begun.has_value()) << "the data lock was held through the pause";
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(MSIOTestAccess::usbPauseBegun(*msio, kPauseMs / 2).has_value())
            << "the data lock was held through the pause";
        cbValue(0, CBScanTime);
    }
    EXPECT_FALSE(openedAgain()) << "the device was opened again before the pause, or the calls came after it";
    msio->KillThread();
    EXPECT_FALSE(openedAgain()) << "the stop did not end the pause: the device was opened again";
    zx::usb::setBackend(nullptr);
}

// An instrument that reports a restart gets the boot image: flag 0x2000, a
// length of 4 per record and one little-endian word per record; without a
// boot file reads are enabled again and nothing is sent.
TEST_F(LinkTest, RestartedInstrumentGetsTheBootImage) {
    msio->SetLinkMode(MSIO_LINK_CLIENT);
    ASSERT_TRUE(msio->Initialise());
    msio->KillThread();
    auto restart = [&] {
        CLightWeightCS data(msio->DataLock());
        auto bytes = packet(kRestarted, 0, 0, {}, 0);
        msio->ApplyPacket(bytes.data(), nullptr);
    };
    auto build = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the write channel's pace
        CLightWeightCS data(msio->DataLock());
        return msio->BuildPacket();
    };

    restart();
    EXPECT_FALSE(build()) << "no boot file";

    const std::string folder = zx::installDir() + "/System/Programs";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/PathmereZorvex.ldr", std::ios::binary)
        << "0x0001\r\n0xabCD\r\n0xFFFF\r\n";
    restart();
    ASSERT_TRUE(build());
    const TransferChannel& w = msio->WriteChannel();
    ASSERT_EQ(w.total, kHeaderSize + 12);
    EXPECT_EQ(GetWord(w.buffer.data() + 4) & 0x7FFF, uint32_t(kBootImage));
    EXPECT_EQ(GetWord(w.buffer.data() + 8), 12u);
    const std::vector<uint8_t> words(w.buffer.begin() + kHeaderSize,
                                     w.buffer.begin() + kHeaderSize + 12);
    EXPECT_EQ(words, (std::vector<uint8_t>{1, 0, 0, 0, 0xCD, 0xAB, 0, 0, 0xFF, 0xFF, 0, 0}));
}

// Sound behaviour: a client's operate set value (the host's Operate, or
// Standby's off) is kept until the instrument's master read-back shows it
// has taken it. An identification or a control-values upload that arrives
// before carries the instrument's old state; it must not undo the set value
// (a run would stall at OFF), and the set value goes out again. Once the
// instrument has taken it, a later identification takes the instrument's
// state as before.
TEST_F(LinkTest, OperateSetValueIsKeptUntilTheInstrumentHasTakenIt) {
    msio->SetLinkMode(MSIO_LINK_CLIENT);
    ASSERT_TRUE(msio->Initialise());
    msio->KillThread();
    const CMSIdentity id = msio->GetIdentity();
    constexpr uint32_t kNitrogen = 1u << 1, kOperate = 1u << 2, kVacuum = 1u << 13;
    // A master read-back whose word 0 holds the instrument's state; with
    // restarted, the instrument identifies itself afresh.
    auto readBack = [&](uint32_t word0, bool restarted) {
        PacketHeader h;
        h.flags = kMasterRdbk | (restarted ? uint32_t(kRestarted) : 0u);
        h.identity = uint32_t(id.GetSystemID()) | uint32_t(id.GetSourceID()) << 6 |
                     uint32_t(id.GetDetectorID()) << 8;
        h.length = kMasterRdbkSize;
        std::vector<uint8_t> bytes(kHeaderSize + kMasterRdbkSize, 0);
        EncodeHeader(h, bytes.data());
        PutWord(bytes.data() + kHeaderSize, word0 | (1u << 3));  // vacuum OK
        CLightWeightCS data(msio->DataLock());
        ASSERT_TRUE(msio->ApplyPacket(bytes.data(), bytes.data() + kHeaderSize));
    };
    // Control block 0's values as the instrument sends them, operate off.
    auto valuesUpload = [&] {
        CMSIOControlBlock cb0;
        ASSERT_TRUE(msio->GetControlBlock(0, cb0));
        std::vector<uint8_t> record(kControlValSize);
        std::memcpy(record.data(), cb0.GetValues().bytes, kControlValSize);
        PutWord(record.data() + 4, GetWord(record.data() + 4) & ~((1u << 8) | (1u << 4)));
        auto bytes = packet(kControlVal, 0, 0, record, kControlValSize);
        CLightWeightCS data(msio->DataLock());
        ASSERT_TRUE(msio->ApplyPacket(bytes.data(), bytes.data() + kHeaderSize));
    };
    auto sendsValues = [&] { return (cbFlags(0) & CMSIOControlBlock::kFlagValueChanged) != 0; };

    readBack(kVacuum, true);  // identified: the instrument is off
    EXPECT_EQ(value(0, CBOperate), 0);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_OFF);

    ASSERT_TRUE(msio->ChangeOperatingMode(1));  // the host's Operate, not yet sent
    MSIOTestAccess::clearFlags(*msio);
    readBack(kVacuum, true);  // identified again before the instrument took it
    EXPECT_EQ(value(0, CBOperate), 1);
    EXPECT_EQ(value(0, CBLCNitrogen), 1);
    EXPECT_TRUE(sendsValues()) << "the set value goes out again";
    MSIOTestAccess::clearFlags(*msio);
    valuesUpload();
    EXPECT_EQ(value(0, CBOperate), 1);
    EXPECT_TRUE(sendsValues());
    readBack(kVacuum, false);  // a plain read-back: not taken yet
    EXPECT_NE(msio->GetStatus(), MSIO_VI_OFF);

    readBack(kVacuum | kOperate | kNitrogen, false);  // taken
    readBack(kVacuum, true);  // the instrument restarted and is off again
    EXPECT_EQ(value(0, CBOperate), 0);
    EXPECT_EQ(msio->GetStatus(), MSIO_VI_OFF);

    // The same for off: the host's off stays while the instrument still
    // reports operate.
    readBack(kVacuum | kOperate | kNitrogen, true);
    EXPECT_EQ(value(0, CBOperate), 1);
    ASSERT_TRUE(msio->ChangeOperatingMode(2));
    readBack(kVacuum | kOperate | kNitrogen, true);
    EXPECT_EQ(value(0, CBOperate), 0);
    readBack(kVacuum, false);
    readBack(kVacuum | kOperate | kNitrogen, true);
    EXPECT_EQ(value(0, CBOperate), 1) << "taken: the instrument's own state counts again";
}

// Sound behaviour: on the "Device" link a block's change flags mean
// read-backs still to be sent. The host's values arriving for that block
// must not drop them: a source temperature that had just settled would
// never reach the host, and its run would wait in PREPARINGFORRUN for ever.
TEST_F(LinkTest, SimulatedInstrumentKeepsItsUnsentReadBacksWhenTheHostsValuesArrive) {
    msio->SetLinkMode(MSIO_LINK_DEVICE);
    ASSERT_TRUE(msio->Initialise());
    msio->KillThread();
    CMSIOControlBlock cb0;
    ASSERT_TRUE(msio->GetControlBlock(0, cb0));
    const struct {
        uint32_t flag;
        uint32_t size;
        const uint8_t* record;
        DWORD unsent;
    } uploads[] = {
        {kControlVal, kControlValSize, cb0.GetValues().bytes, CMSIOControlBlock::kFlagValueChanged},
        {kMasterVal, kMasterValSize, cb0.GetMasterValues().bytes,
         CMSIOControlBlock::kFlagMasterChanged},
    };
    for (const auto& u : uploads) {
        MSIOTestAccess::clearFlags(*msio);
        {
            CLightWeightCS data(msio->DataLock());
            ASSERT_TRUE(msio->SetValue(0, u.flag == kControlVal ? CBLCSourceTempRdbk : MCBAcquRTRdbk,
                                       u.flag == kControlVal ? 120 : 0.5));
        }
        ASSERT_TRUE(cbFlags(0) & u.unsent);
        auto bytes = packet(u.flag, 0, 0, std::vector<uint8_t>(u.record, u.record + u.size), u.size);
        {
            CLightWeightCS data(msio->DataLock());
            ASSERT_TRUE(msio->ApplyPacket(bytes.data(), bytes.data() + kHeaderSize));
        }
        EXPECT_TRUE(cbFlags(0) & u.unsent) << u.flag;
    }
}

// Sound behaviour: a real instrument outlives many server starts, and the
// simulated one answers every server alike. A download of values for a
// block is answered with that block's read-backs (the master read-backs
// with master values), changed or not, so a server that rebuilt its
// method (and with it zeroed its read-backs) gets the source temperature
// again; and when its host goes (a channel breaks) both pipes go down
// together and every block of the method sends its read-backs again to the
// next host.
TEST_F(LinkTest, SimulatedInstrumentAnswersEveryHostWithItsWholeState) {
    uint32_t now = 500000;
    SetTickSource([&] { return now += 5; });
    struct Restore {
        ~Restore() { SetTickSource({}); }
    } restore;
    msio->SetLinkMode(MSIO_LINK_DEVICE);
    ASSERT_TRUE(msio->Initialise());
    msio->KillThread();
    ASSERT_TRUE(msio->SetMasterValue(0, MCBLastScanEvent, 1));
    ASSERT_TRUE(msio->SetMasterValue(0, MCBLastControl, 1));
    MSIOTestAccess::setScanEventBlock(*msio, 1, 1);
    MSIOTestAccess::setRaw(*msio, 1, CBLCSourceTempRdbk, 349);

    // The sections of the packet the instrument sends next, and the block.
    struct Sent {
        uint32_t flags = 0;
        unsigned block = 0;
        std::vector<uint8_t> payload;
    };
    auto sendNext = [&](Sent& out) {
        std::vector<uint8_t> bytes;
        if (!MSIOTestAccess::buildPacket(*msio, bytes)) return false;
        const PacketHeader h = DecodeHeader(bytes.data());
        out = {h.flags & (kMasterRdbk | kControlRdbk), h.ControlBlockNumber(),
               std::vector<uint8_t>(bytes.begin() + kHeaderSize, bytes.end())};
        return true;
    };
    CMSIOControlBlock cb1;
    ASSERT_TRUE(msio->GetControlBlock(1, cb1));
    const std::vector<uint8_t> readBacks(cb1.GetReadbacks().bytes,
                                         cb1.GetReadbacks().bytes + kControlRdbkSize);
    const struct {
        uint32_t flag, size;
        const uint8_t* record;
        uint32_t answer;
    } downloads[] = {{kControlVal, kControlValSize, cb1.GetValues().bytes, kControlRdbk},
                     {kMasterVal, kMasterValSize, cb1.GetMasterValues().bytes, kMasterRdbk}};
    for (const auto& d : downloads) {
        MSIOTestAccess::clearFlags(*msio);
        Sent sent;
        ASSERT_FALSE(sendNext(sent)) << "nothing changed, nothing to send";
        auto bytes = packet(d.flag, 1, 1, std::vector<uint8_t>(d.record, d.record + d.size), d.size);
        {
            CLightWeightCS data(msio->DataLock());
            ASSERT_TRUE(msio->ApplyPacket(bytes.data(), bytes.data() + kHeaderSize));
        }
        ASSERT_TRUE(sendNext(sent)) << d.flag;
        EXPECT_EQ(sent.block, 1u);
        EXPECT_EQ(sent.flags, d.answer);
        if (d.answer == kControlRdbk) {
            EXPECT_EQ(sent.payload, readBacks) << "the temperature among them";
        }
    }

    // The host goes: both channels are down, and the next host gets the
    // read-backs of every block of the method.
    MSIOTestAccess::clearFlags(*msio);
    MSIOTestAccess::disconnect(*msio, 0);  // the read channel
    std::set<unsigned> blocks;
    Sent sent;
    for (int k = 0; k < 4 && sendNext(sent); ++k)
        if (sent.flags == (kMasterRdbk | kControlRdbk)) blocks.insert(sent.block);
    EXPECT_EQ(blocks, (std::set<unsigned>{0, 1}));
}
