// The link across processes, with three programs: the simulated instrument
// (acqhost --link=device, in a machine root and on a bus of its own), the
// server (acqhost on the "Client" link, started over the bus when the link
// creates "Acqhost.TuneProxy") and this test holding the link. The roots
// share only the link's pipe folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>

#include "acqhost/app/tests/server_client.h"
#include "acqhost/sim/testdevice/DeviceProcess.h"
#include "corekit/MSStrings.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/com/comerror.h"
#include "platform/kobj/process.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"
#include "velorin/link/MSIOHelper.h"
#include "velorin/link/ServerEventSink.h"

using namespace zx::com;

namespace {

using acqtest::representable;

// The main window: the messages it handled, texts taken over, and the
// threads they came on.
class MainWindow final : public zx::msg::MessageTarget {
public:
    LRESULT handleMessage(UINT msg, WPARAM w, LPARAM l) override {
        std::string text;
        if (msg == zx::msg::registerWindowMessage(kWM_MSIO_MSGBOX) ||
            msg == zx::msg::registerWindowMessage(kWM_MSIO_UITITLE))
            text = zx::toUtf8(*TakeEventText(w));
        if (msg == zx::msg::registerWindowMessage(kWM_MSIO_TRAYBALLOONMSG))
            text = zx::toUtf8(*TakeEventText(static_cast<uintptr_t>(l)));
        handled.push_back({msg, w, text});
        threads.push_back(std::this_thread::get_id());
        return 0;
    }
    struct Message {
        UINT msg;
        WPARAM wParam;
        std::string text;
    };
    std::vector<Message> of(const char* name) const {
        std::vector<Message> out;
        for (const Message& m : handled)
            if (m.msg == zx::msg::registerWindowMessage(name)) out.push_back(m);
        return out;
    }
    std::vector<Message> handled;
    std::vector<std::thread::id> threads;
};

}  // namespace

class ThreeProcesses : public ::testing::Test, protected acqtest::HostProcesses {
protected:
    void SetUp() override {
        // The install with its default tune file; the server registered
        // with the "Client" link.
        ASSERT_TRUE(setUpHost(dir_.path()));
        startDevice();
        ASSERT_TRUE(device_ > 0 || (testDevice_ && testDevice_->started()));
        zx::bus::setCallTimeout(kCallTimeoutMs);
        link_.SetMainWindow(&window_);
        link_.SetSourceSaverInhibitSetter([this](bool on) { inhibit_.push_back(on); });
        zx::prompt::setAnswerHook([this](const zx::prompt::Request& r) -> std::optional<int> {
            std::lock_guard lk(boxLock_);
            boxes_.push_back(r.text);
            return zx::prompt::IDOK;
        });
    }
    // The product's simulated instrument, in its root and on its bus, its
    // output in device.log (replaced). It serves the case as long as the
    // case takes and goes with the test program (tied to this thread), no
    // clock of its own ending it under a slow case.
    virtual void startDevice() {
        const std::string log = dir_.path() + "/device.log";
        ::unlink(log.c_str());
        device_ = zx::test::startTiedProgram({bin("acqhost"), "--link=device"},
                                             {"ZORVEX_ROOT=" + deviceRoot(), "ZORVEX_BUS_ADDRESS=" + deviceBus_->address()},
                                             log);
    }
    void TearDown() override {
        if (link_.IsConnected()) link_.Disconnect();
        testDevice_.reset();
        zx::prompt::setAnswerHook({});
        if (device_ > 0) {
            ::kill(device_, SIGTERM);
            zx::test::waitChild(device_, 10000);
        }
        tearDownHost();
    }
    // Waits up to ms for ready(), handling this thread's messages and the
    // events that reach it meanwhile.
    static bool waitFor(const std::function<bool()>& ready, int ms) {
        return zx::msg::waitKeepingMessages(ready, ms);
    }
    std::vector<std::string> boxes() {
        std::lock_guard lk(boxLock_);
        return boxes_;
    }
    std::string deviceLog() const { return zx::test::readFile(dir_.path() + "/device.log"); }

    static constexpr int kCallTimeoutMs = 5000;
    zx::test::TempRoot root_;  // the server's machine root, also the test's
    zx::test::TempDir dir_;
    pid_t device_ = -1;
    std::unique_ptr<zx::sim::DeviceProcess> testDevice_;  // or a test device with a source of its own
    MainWindow window_;
    std::vector<bool> inhibit_;
    std::mutex boxLock_;
    std::vector<std::string> boxes_;
    CMSIOHelper link_;
};

// Records as the server holds them, every scan event once through the poll
// and then with its samples, four threads at once without an error, and
// the server free to go once the link has disconnected.
TEST_F(ThreeProcesses, TheLinkReadsWritesAndPollsTheServer) {
    ASSERT_TRUE(link_.Connect());
    SetHostProcessRoleOverride(kRoleTuneProgram);  // the settings block the server shares
    ASSERT_TRUE(InstlinkInit());

    // The records, field by field as the members by number read them. The
    // instrument is still pumping down and warming up, so a read-back may
    // move between the record and the member: a member is compared when
    // the records before and after its read agree on it, and the set
    // points, which nothing changes here, always are.
    CMSIOControlBlock cb, after;
    ASSERT_TRUE(link_.GetControlBlock(0, cb));
    std::vector<double> members(CBMembers, -1);
    for (int m = 0; m < CBMembers; ++m) link_.GetControlBlockValue(0, MSIOCBDataMember(m), members[m]);
    ASSERT_TRUE(link_.GetControlBlock(0, after));
    int compared = 0;
    for (int m = 0; m < CBMembers; ++m) {
        if (cb.GetValue(m) != after.GetValue(m)) continue;
        EXPECT_EQ(cb.GetValue(m), members[m]) << "member " << m;
        ++compared;
    }
    EXPECT_GT(compared, CBMembers / 2);
    std::string name;
    ASSERT_TRUE(link_.GetControlBlockName(0, name));
    EXPECT_EQ(cb.GetName(), name);
    unsigned events = 0;
    for (CMSIOScanEvent se; link_.GetScanEvent(events, se); ++events) {
        for (int m = 0; m < SEMembers; ++m) {
            double v = -1;
            link_.GetScanEventValue(events, MSIOSEDataMember(m), v);
            EXPECT_EQ(se.GetValue(m), v) << "scan event " << events << " member " << m;
        }
        ASSERT_TRUE(link_.GetScanEventName(events, name));
        EXPECT_EQ(se.GetName(), name);
        // A fresh install's instrument runs the default tune's one full
        // scan, named as every scan the server loads is (not left unnamed
        // until a tune file is opened).
        if (events == 0) {
            EXPECT_EQ(name, "FS 1:");
        }
    }
    ASSERT_GE(events, 1u);

    // The ready report marked every scan event: each comes once, in order.
    std::vector<uint32_t> first;
    uint32_t index = 0;
    for (CMSIOScanEvent se; link_.GetNextUploadDirtyScanEvent(index, se);) first.push_back(index);
    EXPECT_EQ(index, 0u);
    ASSERT_GE(first.size(), events);
    for (uint32_t i = 0; i < events; ++i) EXPECT_EQ(first[i], i);
    // The instrument scanning in tune mode.
    link_.SetScanEventValue(0, SEScan, 1);
    link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_RUNNING);
    // Then each with the samples of a scan the instrument made.
    std::vector<bool> sampled(events, false);
    EXPECT_TRUE(waitFor(
        [&] {
            uint32_t at = 0;
            for (CMSIOScanEvent se; link_.GetNextUploadDirtyScanEvent(at, se);)
                if (at < events && se.GetInternalScanSize() > kScanHeadSize) sampled[at] = true;
            return std::find(sampled.begin(), sampled.end(), false) == sampled.end();
        },
        60000))
        << deviceLog();
    EXPECT_TRUE(boxes().empty());

    // Three threads write and read back their own values while a fourth
    // drains the uploads.
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0}, mismatches{0}, drained{0};
    auto writer = [&](auto set, auto get, std::function<double(int)> value) {
        try {
            for (int i = 0; i < 500; ++i) {
                const double v = value(i);
                set(v);
                if (get() != v) ++mismatches;
            }
        } catch (const ComError&) {
            ++errors;
        }
    };
    std::vector<std::thread> threads;
    for (int member : {int(CBLCNeedle), int(CBIonEnergy)})
        threads.emplace_back([&, member] {
            writer([&](double v) { link_.SetControlBlockValue(0, MSIOCBDataMember(member), v); },
                   [&] {
                       double v = 0;
                       link_.GetControlBlockValue(0, MSIOCBDataMember(member), v);
                       return v;
                   },
                   [member](int i) { return representable(member, 1 + (i % 7) * 0.5); });
        });
    threads.emplace_back([&] {
        writer([&](double v) { link_.SetScanEventValue(0, SEWeight, v); },
               [&] {
                   double v = 0;
                   link_.GetScanEventValue(0, SEWeight, v);
                   return v;
               },
               [](int i) { return double(1 + i % 9); });
    });
    std::thread drainer([&] {
        // Until the writers are done and at least one scan came (bounded).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!stop || drained == 0) && std::chrono::steady_clock::now() < until) {
            uint32_t at = 0;
            for (CMSIOScanEvent se; link_.GetNextUploadDirtyScanEvent(at, se);) ++drained;
        }
    });
    for (auto& t : threads) t.join();
    stop = true;
    drainer.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(drained.load(), 0);
    EXPECT_TRUE(boxes().empty());

    // Another client of the server: the tune program may not exit while the
    // link holds its object too; once the link has disconnected it may.
    ComPtr<IDispatch> other;
    ASSERT_EQ(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                             other.putVoid()),
              S_OK);
    auto mayExit = [&] {
        Variant r;
        EXPECT_EQ(acqtest::call(other.get(), acqhost::kTmCanTuneExit, {}, &r), S_OK);
        return r.vt == VT_BOOL && r.boolVal == VARIANT_TRUE;
    };
    EXPECT_FALSE(mayExit());
    link_.Disconnect();
    EXPECT_TRUE(waitFor(mayExit, 60000));
    InstlinkTerm();
    SetHostProcessRoleOverride(-1);
}

// The server's events reach the main window as posted messages on the
// thread that advised: two boxes with their own texts, the display locked
// by a host run and unlocked when it is left, the source-saver inhibit set
// and cleared at once.
TEST_F(ThreeProcesses, ServerEventsReachTheMainWindowOnTheAdvisingThread) {
    ASSERT_TRUE(link_.Connect());
    // The ready report replays the unlocked display and the saver's state.
    ASSERT_TRUE(waitFor([&] { return !window_.of(kWM_MSIO_LOCKDISPLAY).empty(); }, 60000));
    EXPECT_EQ(window_.of(kWM_MSIO_LOCKDISPLAY)[0].wParam, 0u);
    EXPECT_TRUE(waitFor([&] { return inhibit_.size() == 1; }, 60000));
    EXPECT_EQ(inhibit_, (std::vector<bool>{false}));

    // Two tune files that open but cannot be read: one box each, with its
    // own path.
    const std::string bad1 = zx::machineRoot() + "/bad1.tune", bad2 = zx::machineRoot() + "/bad2.tune";
    for (const std::string& p : {bad1, bad2}) {
        std::string sub;
        CMSStrings::GetStorageName(sub);
        zx::StgRef<zx::IStorage> root, inner;
        zx::StgRef<zx::IStream> data;
        const DWORD mode = zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE;
        ASSERT_EQ(zx::StgCreateDocfile(p, mode, root.put()), S_OK);
        ASSERT_EQ(root->CreateStorage(sub, mode, inner.put()), S_OK);
        ASSERT_EQ(inner->CreateStream("Data", mode, data.put()), S_OK);
        ULONG n = 0;
        data->Write("no tune data", 12, &n);
    }
    EXPECT_FALSE(link_.ImportTuneFile(bad1, false));
    EXPECT_FALSE(link_.ImportTuneFile(bad2, false));
    ASSERT_TRUE(waitFor([&] { return window_.of(kWM_MSIO_MSGBOX).size() == 2; }, 60000));
    const auto msgs = window_.of(kWM_MSIO_MSGBOX);
    EXPECT_NE(msgs[0].text.find(bad1), std::string::npos) << msgs[0].text;
    EXPECT_NE(msgs[1].text.find(bad2), std::string::npos) << msgs[1].text;

    // A host run set up (its raw file cannot be made) and left.
    ComPtr<IDispatch> host;
    ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, host.putVoid()),
              S_OK);
    Variant prepared;
    ASSERT_EQ(acqtest::call(host.get(), 5,
                            {acqtest::text(zx::machineRoot() + "/no/such/folder/run.raw"), acqtest::text(""),
                             acqtest::text(""), acqtest::i4(0), acqtest::i4(0), acqtest::text(""), acqtest::r8(0),
                             acqtest::i4(0)},
                            &prepared),
              S_OK);
    // The run locks the display when it takes the instrument, and again
    // once the instrument has the whole method: whether the download gets
    // that far before the run is left is a matter of timing. Leaving the run
    // unlocks it, after any lock.
    auto locks = [&] {
        std::vector<WPARAM> w;
        for (const auto& m : window_.of(kWM_MSIO_LOCKDISPLAY)) w.push_back(m.wParam);
        return w;
    };
    ASSERT_TRUE(waitFor([&] { return locks().size() >= 2; }, 60000));
    EXPECT_EQ(locks()[1], 1u);
    EXPECT_TRUE(waitFor([&] { return inhibit_.size() >= 3; }, 60000));
    EXPECT_EQ(inhibit_, (std::vector<bool>{false, true, false}));
    ASSERT_EQ(acqtest::call(host.get(), 10, {acqtest::i4(3)}), S_OK);  // standby: the host run is left
    ASSERT_TRUE(waitFor([&] { return locks().back() == 0; }, 60000));
    const std::vector<WPARAM> seen = locks();
    EXPECT_EQ(seen, seen.size() == 4 ? (std::vector<WPARAM>{0, 1, 1, 0}) : (std::vector<WPARAM>{0, 1, 0}));
    for (const auto& t : window_.threads) EXPECT_EQ(t, std::this_thread::get_id());
    host = nullptr;
}

// The server killed: the next poll shows one box and answers false within
// the call time-out, every other operation raises the disconnected error,
// the exit question answers true, and nothing crashes on the way out.
TEST_F(ThreeProcesses, AServerKilledLeavesTheLinkAnsweringFailures) {
    ASSERT_TRUE(link_.Connect());
    const std::vector<int> servers = acqtest::serversOn(serverBus_->address());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    // (Started detached by activation, it is no child of ours: dead, it is
    // found no more, even while no one has reaped it yet.)
    ASSERT_TRUE(waitFor([&] { return acqtest::serversOn(serverBus_->address()).empty(); }, 60000));

    const auto start = std::chrono::steady_clock::now();
    uint32_t index = 0;
    CMSIOScanEvent se;
    EXPECT_FALSE(link_.GetNextUploadDirtyScanEvent(index, se));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCallTimeoutMs + 1000));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].rfind("CMSIOHelper::GetNextUploadDirtyScanEvent() failed.", 0), 0u) << boxes()[0];

    double v = 0;
    try {
        link_.GetControlBlockValue(0, CBScanTime, v);
        ADD_FAILURE() << "no error";
    } catch (const ComError& e) {
        EXPECT_EQ(e.Error(), RPC_E_DISCONNECTED);
    }
    EXPECT_THROW(link_.SetScanEventValue(0, SEWeight, 1), ComError);
    EXPECT_TRUE(link_.CanTuneExit());
    link_.Disconnect();
    EXPECT_FALSE(link_.IsConnected());
}

// Mended: a server that hangs (stopped) holds the window up once, for the
// short wait of its upkeep; the window then reads what the server last
// answered at once, while a job's call waits for the server and gets its
// answer once it goes on; the pause is counted as the server's silence.
TEST_F(ThreeProcesses, AStoppedServerHoldsTheWindowOnceWhileAJobsCallWaitsForIt) {
    ASSERT_TRUE(link_.Connect());
    double known = -1;
    link_.GetControlBlockValue(0, CBScanTime, known);
    const std::vector<int> servers = acqtest::serversOn(serverBus_->address());
    ASSERT_EQ(servers.size(), 1u);
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{servers[0]};
    ASSERT_EQ(::kill(servers[0], SIGSTOP), 0);
    using Clock = std::chrono::steady_clock;
    auto msSince = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    auto start = Clock::now();
    double v = -1;
    try {
        WindowUpkeepScope upkeep;
        link_.GetControlBlockValue(0, CBDetector, v);
        ADD_FAILURE() << "answered";
    } catch (const ComError& e) {
        EXPECT_EQ(e.Error(), RPC_E_TIMEOUT);
    }
    EXPECT_LT(msSince(start), CMSIOHelper::kWindowWaitMs + 2000);
    start = Clock::now();
    link_.GetControlBlockValue(0, CBScanTime, v);
    EXPECT_EQ(v, known);
    EXPECT_LT(msSince(start), 500);

    std::optional<double> answered;
    std::thread worker([&] {
        double w = -1;
        link_.GetControlBlockValue(0, CBScanTime, w);
        answered = w;
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::kill(servers[0], SIGCONT);
    worker.join();
    EXPECT_EQ(answered, std::optional<double>(known));
    EXPECT_TRUE(waitFor([&] { return link_.ServerSilentForMs() == 0; }, 60000));
    EXPECT_GE(link_.ServerSilenceMs(), 2500u);
    EXPECT_TRUE(boxes().empty()) << boxes()[0];
}

// Mended: a FIFO named as a tune file is refused at once; the server, which
// used to hang in opening it, answers the next call.
TEST_F(ThreeProcesses, AFifoNamedAsATuneFileIsRefusedAndTheServerGoesOn) {
    ASSERT_TRUE(link_.Connect());
    const std::string fifo = zx::machineRoot() + "/fifo.tune";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link_.ImportTuneFile(fifo, false));
    double v = -1;
    EXPECT_NO_THROW(link_.GetControlBlockValue(0, CBScanTime, v));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCallTimeoutMs / 2));
    EXPECT_GE(v, 0);
}

// Mended: after its server was killed the link starts none itself; it
// connects again once a server serves the tune object again, and that
// connection works (calls and events).
TEST_F(ThreeProcesses, TheLinkReconnectsToAServerStartedAgain) {
    ASSERT_TRUE(link_.Connect());
    ASSERT_TRUE(waitFor([&] { return window_.of(kWM_MSIO_LOCKDISPLAY).size() == 1; }, 60000));
    const std::vector<int> servers = acqtest::serversOn(serverBus_->address());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return acqtest::serversOn(serverBus_->address()).empty(); }, 60000));
    EXPECT_THROW(link_.GetInstrumentTypeID(), ComError);
    EXPECT_FALSE(link_.Reconnect());
    EXPECT_TRUE(acqtest::serversOn(serverBus_->address()).empty());  // none started by the link

    // The user starts the server again.
    const int server = zx::startProgram({bin("acqhost"), "--link=client"}, {}, dir_.path() + "/server2.log");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(waitFor([&] { return link_.Reconnect(); }, 60000)) << zx::test::readFile(dir_.path() + "/server2.log");
    EXPECT_TRUE(link_.IsConnected());
    EXPECT_NO_THROW(link_.SetControlBlockValue(0, CBDetector, representable(CBDetector, 1234)));
    double v = 0;
    link_.GetControlBlockValue(0, CBDetector, v);
    EXPECT_EQ(v, representable(CBDetector, 1234));
    // Its events reach the main window through the new connection: the
    // ready report replays the display's state.
    EXPECT_TRUE(waitFor([&] { return window_.of(kWM_MSIO_LOCKDISPLAY).size() == 2; }, 60000));
    link_.Disconnect();
    ::kill(server, SIGTERM);
    zx::test::waitChild(server, 10000);
}

// The instrument as a test device whose sample is the test's own peaks.
class ThreeProcessesWithTestSource : public ThreeProcesses {
protected:
    struct Peak {
        double mass, height, width;
    };
    static constexpr Peak kPeaks[] = {{150.25, 2.0e6, 0.5}, {412.5, 8.0e5, 0.7}};
    void startDevice() override {
        std::vector<std::string> options;
        for (const Peak& p : kPeaks)
            options.insert(options.end(), {"--peak", zx::cformat("%.4f:%.0f:%.2f", p.mass, p.height, p.width)});
        testDevice_ = std::make_unique<zx::sim::DeviceProcess>(
            zx::sim::DeviceProcess::testDevice(deviceRoot(), options), dir_.path() + "/device.log");
    }
};

// A source plugged in through the simulated instrument's seam shows its
// peaks at its masses, as high as it made them, in the scans the link
// uploads through the server.
TEST_F(ThreeProcessesWithTestSource, TheSourcesPeaksArriveInTheUploadedScans) {
    ASSERT_TRUE(link_.Connect());
    link_.SetScanEventValue(0, SELoMass, 100);
    link_.SetScanEventValue(0, SEHiMass, 500);
    link_.SetControlBlockValue(0, CBPeakFormat, 1);  // profile
    link_.SetScanEventValue(0, SEScan, 1);
    link_.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_RUNNING);
    CMSIOScanEvent scan;
    bool got = false;
    ASSERT_TRUE(waitFor(
        [&] {
            uint32_t at = 0;
            for (CMSIOScanEvent se; link_.GetNextUploadDirtyScanEvent(at, se);) {
                unsigned long n = 0;
                bool profile = false;
                if (at == 0 && se.GetScanInfo(n, profile) && profile && n > 1000 &&
                    se.GetValue(SELoMass) == 100) {
                    scan = se;
                    got = true;
                }
            }
            return got;
        },
        60000))
        << testDevice_->output();
    unsigned long n = 0, base = 0;
    bool profile = false;
    ASSERT_TRUE(scan.GetScanInfo(n, profile));
    std::vector<int32_t> y(n);
    std::vector<double> x(n);
    ASSERT_TRUE(scan.GetScanData(n, profile, y.data(), x.data(), base));
    // The highest point within half a width of each peak lies at its mass
    // (within one point) and carries its height (within the noise).
    for (const Peak& p : kPeaks) {
        SCOPED_TRACE(p.mass);
        size_t top = n;
        for (size_t i = 0; i < n; ++i)
            if (std::abs(x[i] - p.mass) <= p.width / 2 && (top == n || y[i] > y[top])) top = i;
        ASSERT_LT(top, n);
        EXPECT_NEAR(x[top], p.mass, 1.0 / 32);
        EXPECT_NEAR(y[top], p.height, p.height * 0.1);
    }
    // Away from the peaks only the baseline.
    for (size_t i = 0; i < n; ++i)
        if (std::abs(x[i] - 300) < 20) {
            EXPECT_LT(y[i], kPeaks[1].height * 0.05) << x[i];
        }
}
