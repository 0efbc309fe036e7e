// Test fixtures of the engine: a fresh machine root with its install path,
// the data model loaded as in the server (so the settings block exists),
// and an engine whose application messages are recorded.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "acqhost/engine/MSIO.h"
#include "acqhost/engine/RawWriter.h"
#include "acqhost/engine/VelorinMethod.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"

inline std::string productKey(const std::string& sub = "") {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + sub;
}

// The messages an engine posted, in order.
struct MessageLog {
    std::mutex lock;
    std::vector<AppMessage> messages;
    AppMessageSink sink() {
        return [this](const AppMessage& m) {
            std::lock_guard g(lock);
            messages.push_back(m);
        };
    }
    std::vector<AppMessage> take() {
        std::lock_guard g(lock);
        return std::exchange(messages, {});
    }
};

struct EngineTest : ::testing::Test {
    zx::test::TempRoot root;
    std::unique_ptr<CMSIO> msio;
    MessageLog log;

    void SetUp() override {
        CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
        settings.Write("InstallPath", zx::installDir());
        { CMSStrings logs; }
        SetHostProcessRoleOverride(kRoleServer);
        ASSERT_TRUE(InstlinkInit());
        msio = std::make_unique<CMSIO>();
        msio->SetAppMessageSink(log.sink());
    }
    void TearDown() override {
        msio.reset();
        InstlinkTerm();
        SetHostProcessRoleOverride(-1);
    }

    // One structure command per scan event (its control block), then the
    // structure is complete.
    void build(std::initializer_list<unsigned> blocks) {
        for (unsigned cb : blocks)
            ASSERT_TRUE(msio->SetScanEventValue(MaxScanEvents, SEControl, cb));
        ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_DOWNLOADING));
    }
    std::string defaultTuneFile() const {
        std::string path;
        CMSStrings::GetDefaultStorage(path);
        return path;
    }
    double value(unsigned cb, int member) {
        double v = -1;
        EXPECT_TRUE(msio->GetValue(cb, member, &v));
        return v;
    }
    DWORD cbFlags(unsigned n);
    DWORD seFlags(unsigned n);
};

// An engine on the "Device" link whose I/O thread the test plays, on a
// clock the test moves.
struct SimulatedDeviceTest : EngineTest {
    uint32_t now = 1000000;
    void SetUp() override {
        EngineTest::SetUp();
        SetTickSource([this] { return now; });
        msio->SetLinkMode(MSIO_LINK_DEVICE);
        ASSERT_TRUE(msio->Initialise());
        msio->KillThread();
    }
    void TearDown() override {
        SetTickSource({});
        SetFineTickSource({});
        EngineTest::TearDown();
    }
};

// What the link's packet builder does to the records, for the tests.
struct MSIOTestAccess {
    // Until the host's preparation has its files read and its raw file
    // made, or has been taken back for want of them (by whichever thread
    // took the writer's answers; this one takes them when no link does).
    static void waitForPreparation(CMSIO& m) {
        for (;;) {
            {
                CLightWeightCS data(m.m_DataLock);
                if (!m.m_bRunFilePending) return;
            }
            m.WaitForRawOutput();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Until the raw output's writer has nothing left to do, what came of
    // its work taken (taking it may hand it more: a preparation's raw file
    // once its method is applied).
    static void settle(CMSIO& m) {
        for (;;) {
            m.WaitForRawOutput();
            if (m.m_pRawQueue->DoneCount() >= m.m_pRawQueue->LastHandedOver() && !m.m_pRawQueue->HasOutcomes())
                return;
        }
    }
    // The raw output's writer has taken up the last work handed to it,
    // of this kind, and is not done with it.
    static bool writerOnLastWork(CMSIO& m, CRawWriter::Work work) {
        CRawWriter::Work inHand = CRawWriter::kWriting;
        uint64_t number = 0;
        return m.m_pRawQueue->BusySince(nullptr, &inHand, &number) && inHand == work &&
               number == m.m_pRawQueue->LastHandedOver();
    }
    // Work for the server's work thread, as the link's thread hands it over
    // (a run's end, a preparation taken back).
    static void postServerWork(CMSIO& m, std::function<void()> work) {
        std::vector<std::function<void()>> one;
        one.push_back(std::move(work));
        m.postServerWork(std::move(one));
    }
    // Until the engine's end has told its work thread to stop; false when
    // that did not come within ms.
    static bool waitForServerWorkStop(CMSIO& m, int ms) {
        std::unique_lock lock(m.m_ServerWorkLock);
        return m.m_ServerWorkReady.wait_for(lock, std::chrono::milliseconds(ms),
                                            [&] { return m.m_bServerWorkStop; });
    }
    // Why the last preparation was taken back ("" when it was not).
    static std::string prepareFailure(CMSIO& m) {
        CLightWeightCS data(m.m_DataLock);
        return m.m_strPrepareFailure;
    }
    static void clearFlags(CMSIO& m) {
        CLightWeightCS data(m.m_DataLock);  // the I/O thread reads them meanwhile
        for (CMSIOControlBlock& cb : m.m_ControlBlocks)
            cb.ClearFlags(0xFFFF0000u & ~CMSIOControlBlock::kRefInletStepMask);
        for (CMSIOScanEvent& se : m.m_ScanEvents) se.ClearFlags(0xFFFF0000u);
    }
    // The engine's own flags (a copy handed out carries every change flag).
    static DWORD cbFlags(CMSIO& m, unsigned n) {
        return n < m.m_ControlBlocks.size() ? m.m_ControlBlocks[n].GetFlags() : 0;
    }
    // The simulated scan of scan event n that waits to be sent (its size).
    static size_t simScanSize(CMSIO& m, unsigned n) {
        return n < m.m_SimScans.size() ? m.m_SimScans[n].size() : 0;
    }
    static std::vector<uint8_t> simScan(CMSIO& m, unsigned n) {
        return n < m.m_SimScans.size() ? m.m_SimScans[n] : std::vector<uint8_t>();
    }
    static void dropSimScans(CMSIO& m) {
        for (auto& s : m.m_SimScans) s.clear();
    }
    // A value as the instrument's read-back brings it (any member, no
    // change tracking).
    static void setRaw(CMSIO& m, unsigned cb, int member, double value) {
        CLightWeightCS data(m.m_DataLock);
        CMSIOControlBlock& block = m.m_ControlBlocks.at(cb);
        const DWORD flags = block.GetFlags();
        block.SetValue(member, value);
        block.ClearFlags(block.GetFlags() & ~flags);
    }
    // The simulated instrument's next scan of scan event n, kept as the
    // engine keeps an uploaded scan.
    static void uploadScan(CMSIO& m, unsigned n, double startTime) {
        CLightWeightCS data(m.m_DataLock);
        CMSIOScanEvent& se = m.m_ScanEvents.at(n);
        se.SimulateUploadScanData(m.m_ControlBlocks.at(se.GetControlBlock()), startTime, 0.5);
    }
    static DWORD seFlags(CMSIO& m, unsigned n) {
        return n < m.m_ScanEvents.size() ? m.m_ScanEvents[n].GetFlags() : 0;
    }
    // The block a scan event runs on, as the instrument's copy of the
    // method holds it.
    static void setScanEventBlock(CMSIO& m, unsigned n, unsigned cb) {
        CLightWeightCS data(m.m_DataLock);
        m.m_ScanEvents.at(n).SetSEControl(cb);
    }
    // The link as the I/O thread sees it: a channel that broke, a read
    // channel that is up and the last packet's tick, the look at the link
    // on a quiet wait, and the packet the write channel built.
    static void disconnect(CMSIO& m, int ch) {
        CLightWeightCS data(m.m_DataLock);
        m.DisconnectChannel(ch);
    }
    static void setReadChannelUp(CMSIO& m, uint32_t lastPacket) {
        CLightWeightCS data(m.m_DataLock);
        m.m_nChannelState[CMSIO::kRead] = 1;
        m.m_dwLastPacket = lastPacket;
    }
    static void watchLink(CMSIO& m) { m.watchRunLink(); }
    // How long a USB disconnect lets the device settle (before the link's
    // thread starts).
    static void setUsbReconnectPause(CMSIO& m, DWORD ms) { m.m_dwUsbReconnectPauseMs = ms; }
    // Whether the link's thread has begun a USB disconnect's pause (it took
    // it with the data lock); nullopt when the data lock was not free
    // within ms.
    static std::optional<bool> usbPauseBegun(CMSIO& m, uint32_t ms) {
        if (!m.m_DataLock.TryLockFor(ms)) return std::nullopt;
        const bool begun = !m.m_bUsbPause;
        m.m_DataLock.Unlock();
        return begun;
    }
    // One service step of the I/O thread on each channel, and whether both
    // channels are down.
    static int serviceRead(CMSIO& m) { return m.ServiceRead(); }
    static int serviceWrite(CMSIO& m) { return m.ServiceWrite(); }
    static bool linkDown(CMSIO& m) {
        CLightWeightCS data(m.m_DataLock);
        return m.m_nChannelState[CMSIO::kRead] == 0 && m.m_nChannelState[CMSIO::kWrite] == 0;
    }
    // The I/O thread has a read of the link under way (it waits for it).
    static bool readIssued(CMSIO& m) {
        CLightWeightCS data(m.m_DataLock);
        return m.m_bIssued[CMSIO::kRead];
    }
    // A raw file is open for output, or about to be made.
    static bool rawOutputOpen(CMSIO& m) {
        CLightWeightCS data(m.m_DataLock);
        return m.m_bRawOutputOpen || m.m_bRawOpenPending;
    }
    // Control block 0's values wait to go to the instrument.
    static void valuesToSend(CMSIO& m) {
        CLightWeightCS data(m.m_DataLock);
        m.m_ControlBlocks.at(0).SetFlags(CMSIOControlBlock::kFlagValueChanged);
    }
    static void setTuneRawFileName(CMSIO& m, const std::string& name) { m.m_strTuneRawFileName = name; }
    // The method's first download pass has gone to the instrument.
    static void downloadPassDone(CMSIO& m) {
        CLightWeightCS data(m.m_DataLock);
        m.m_nDownloadPhase = 2;
    }
    static bool buildPacket(CMSIO& m, std::vector<uint8_t>& packet) {
        CLightWeightCS data(m.m_DataLock);
        TransferChannel& w = m.m_Channel[CMSIO::kWrite];
        w.done = 0;
        m.m_nChannelState[CMSIO::kWrite] = 1;
        if (!m.BuildPacket()) return false;
        packet.assign(w.buffer.begin(), w.buffer.begin() + w.total);
        w.total = 0;
        return true;
    }
};

inline DWORD EngineTest::cbFlags(unsigned n) { return MSIOTestAccess::cbFlags(*msio, n); }
inline DWORD EngineTest::seFlags(unsigned n) { return MSIOTestAccess::seFlags(*msio, n); }

// The method holder under the engine's method lock for one scope.
struct HeldMethod {
    explicit HeldMethod(CMSIO& m) : msio(m), method(m.LockInstMethod()) {}
    ~HeldMethod() { msio.UnlockInstMethod(); }
    CVelorinMethod* operator->() const { return method; }
    CMSIO& msio;
    CVelorinMethod* method;
};
