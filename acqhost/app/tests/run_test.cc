// A host run end to end with three processes: the simulated instrument
// (acqhost --link=device in a machine root and on a bus of its own), the
// server ("Client" link, registered and started over the bus when the host
// program creates "Acqhost.VirInst") and the host program zorvex-host. The
// roots share only the link's pipe folder. The test plays the tune program
// and a status client beside the host; a second run loses its server to
// SIGKILL. The raw file of a run is read back through the host data bridge
// as a host reads it, and the tune files the run leaves with an independent
// reader (python3-olefile).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/sim/testdevice/DeviceProcess.h"
#include "corekit/MSStrings.h"
#include "hostbridge/RawInterfaces.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/kobj/kobj.h"
#include "platform/bus/tests/namegate/namegate.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/demo/RawSide.h"
#include "rawscribe/demo/tests/host_states.h"
#include "demo_run_file.h"
#include "server_client.h"
#include "statlamp/StatusReader.h"

using namespace zx::com;
using namespace acqtest;

namespace {

// A program started with extra environment entries, its output to a file
// (replaced).
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& output) {
    ::unlink(output.c_str());
    return zx::startProgram(argv, env, output);
}

// The exit code of an ended child, -1 while it runs.
int exited(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string lastState(const std::string& output) {
    const auto s = zx::test::hostStates(output);
    return s.empty() ? "" : s.back();
}

// A number of the bridge's VARIANT answers.
double number(const VARIANT& v) {
    Variant d;
    return VariantChangeType(&d, &v, 0, VT_R8) == S_OK ? d.dblVal : NAN;
}

// Members 96 (the control state) and 104 ("LM Res Mid Point") of every
// control block a tune file holds (the global default first), with the
// number of members each block keeps, read from its "Data" stream by an
// independent reader: "members control-state lm-mid-point" per line.
std::vector<std::string> tuneFileBlocks(const std::string& path) {
    static const char* const script = R"(
import sys, struct, olefile
d = olefile.OleFileIO(sys.argv[1]).openstream(['Pathmere Zorvex', 'Data']).read()
p = 0
def take(f):
    global p
    v = struct.unpack_from('<' + f, d, p)[0]
    p += struct.calcsize(f)
    return v
def skip(size):
    global p
    n = take('I')
    p += size * n
version, default, S, C, sims, system, source, detector = [take(f) for f in 'iiIIIIII']
skip(4); skip(4); skip(8)
for i in range(S):
    take('d'); skip(2); skip(12)
for i in range(C + 1):
    take('i'); skip(2)
    members = dict((take('I'), take('d')) for k in range(take('I')))
    print(len(members), '%g' % members[96], '%g' % members[104])
)";
    const std::string file = path + ".py";
    std::ofstream(file) << script;
    std::string out;
    EXPECT_EQ(zx::test::runCommand("/usr/bin/python3 '" + file + "' '" + path + "' 2>&1", &out), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The scans of the file's MS controller as the host data bridge counts
// them; -1 when the bridge cannot open it.
long bridgeScanCount(const std::string& raw) {
    ComPtr<IXRawStore> store;
    if (createInstance("Hostbridge.XRawStore", nullptr, CLSCTX_ALL, IXRawStore::iid,
                       store.putVoid()) != S_OK)
        return -1;
    std::u16string name = zx::toUtf16(raw);
    LONG count = -1;
    if (store->Open2(name.data()) != S_OK || store->SetCurrentController(0, 1) != S_OK ||
        store->GetNumSpectra(&count) != S_OK)
        count = -1;
    store->Close();
    return count;
}

// The claim a writing server holds on a raw file: a write lock on byte 1
// of the hidden lock file beside it. The descriptor, or -1.
int holdWritersClaim(const std::string& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

class HostRun : public ::testing::Test, protected HostProcesses {
  protected:
    void SetUp() override {
        // The host's side: the defaults, the default tune file, a method of
        // a few seconds; the server registered with the "Client" link.
        ASSERT_TRUE(setUpHost(dir_.path(), "--analysis-time 0.12"));
        method_ = zx::installDir() + "/methods/demo.meth";
        raw_ = zx::installDir() + "/data/run.raw";

        // The simulated instrument serves the whole case, however long a
        // loaded machine makes it, and goes with this program when the
        // test cannot stop it.
        ASSERT_TRUE(startInstrument(&device_));
    }

    // Everything the test started ends: the host program, the servers it
    // had started on this test's bus, the simulated instrument, the buses.
    void TearDown() override {
        if (host_ > 0 && exited(host_) < 0) {
            ::kill(host_, SIGKILL);
            ::waitpid(host_, nullptr, 0);
        }
        if (device_ > 0) {
            ::kill(device_, SIGTERM);
            if (zx::test::waitChild(device_, 10000) < 0) ::waitpid(device_, nullptr, 0);
        }
        tearDownHost();
    }

    // The demo's method made again with the analysis time given (minutes).
    ::testing::AssertionResult methodOfMinutes(const std::string& minutes) {
        std::string out;
        if (const int rc = zx::test::runCommand("'" + bin("zorvex-demo") + "' --analysis-time " + minutes + " 2>&1",
                                                &out);
            rc != 0)
            return ::testing::AssertionFailure() << "zorvex-demo: " << rc << "\n" << out;
        return ::testing::AssertionSuccess();
    }
    // A method whose run outlasts every wait of a case before it acts on the
    // run (a minute at most each, together less than five): a kill that
    // follows them comes mid-run for certain, however loaded the machine.
    static constexpr const char* kLongRun = "5";

    // The whole run of the host program, which ends well.
    void runHost() {
        startHost();
        ASSERT_EQ(waitHost(60000), 0) << diagnosis();
    }
    // The host program, which waits for the server it starts as long as
    // the test does.
    void startHost(const std::vector<std::string>& env = {}, int timeoutSeconds = 40) {
        host_ = start({bin("zorvex-host"), "--raw", raw_, "--method", method_, "--timeout",
                       std::to_string(timeoutSeconds)},
                      zx::test::withTestActivationBound(env), hostLog());
        ASSERT_GT(host_, 0);
    }
    std::string hostLog() const { return dir_.path() + "/host.log"; }
    std::string hostOutput() const { return zx::test::readFile(hostLog()); }
    // The host's output and the end of the server's debug log (what a run
    // that stopped early waited for).
    std::string diagnosis() const {
        const std::string log = zx::test::readFile(zx::runDir() + "/debug.log");
        return hostOutput() + "\nserver's debug log:\n" +
               log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    // Whether the server's debug log says, in its last word on the run's
    // preparation, that the instrument is in PREPARINGFORRUN with its source
    // settled and that the tune/acquisition mutex alone is not held.
    bool onlyTheMutexHoldsThePreparation() const {
        const std::string log = zx::test::readFile(zx::runDir() + "/debug.log");
        const std::string said = "The run is being prepared: instrument state ";
        const size_t at = log.rfind(said);
        if (at == std::string::npos) return false;
        const char* p = log.c_str() + at + said.size();
        char* end = nullptr;
        const long state = zx::cstrtoll(p, &end);
        const std::string mutex = ", tune/acquisition mutex not held, source temperature ";
        if (state != MSIO_VI_PREPARINGFORRUN || std::string_view(end).substr(0, mutex.size()) != mutex) return false;
        const double temperature = zx::cstrtod(end + mutex.size(), &end);
        const std::string setPoint = " (set point ";
        if (std::string_view(end).substr(0, setPoint.size()) != setPoint) return false;
        const double set = zx::cstrtod(end + setPoint.size(), nullptr);
        return std::fabs(temperature - set) < set * 0.04;
    }
    bool reaches(const std::string& state, int ms) {
        return waitFor([&] { return lastState(hostOutput()) == state; }, ms);
    }
    int waitHost(int ms) {
        int rc = -1;
        waitFor([&] { return (rc = exited(host_)) >= 0; }, ms);
        if (rc >= 0) host_ = -1;
        return rc;
    }
    ComPtr<IDispatch> create(const char* progId) {
        ComPtr<IDispatch> d;
        EXPECT_EQ(createInstance(progId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()),
                  S_OK)
            << progId;
        return d;
    }
    // The test as the host: its virtual instrument, whose server (started
    // for it) takes the test file layer under SQLite with the setting
    // given from its environment.
    ComPtr<IDispatch> hostInstrumentOnFaultLayer(const std::string& setting) {
        std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
        env.push_back(setting);
        EnvironmentFor set(env);
        return create(acqhost::kProgIdVirInst);
    }
    static LONG statusOf(IDispatch* vi) {
        Variant r;
        EXPECT_EQ(call(vi, 1, {}, &r), S_OK);
        return r.lVal;
    }

    zx::test::TempRoot root_;  // the server's machine root, also the test's
    zx::test::TempDir dir_;
    std::string method_, raw_;
    pid_t device_ = -1, host_ = -1;
};

namespace {

// Whether a process runs (neither gone nor ended and not yet reaped).
bool runs(pid_t pid) {
    const std::string stat = zx::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = stat.rfind(") ");
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] != 'Z' && stat[at + 2] != 'X';
}

// The parent of a process (0 when it cannot be read).
pid_t parentOf(pid_t pid) {
    const std::string stat = zx::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = stat.rfind(") ");
    char state = 0;
    int parent = 0;
    return at != std::string::npos && std::sscanf(stat.c_str() + at + 2, "%c %d", &state, &parent) == 2 ? parent : 0;
}

// Says on its output the seconds left on an alarm it was started with
// ("alarm 0": none), then waits to be killed.
ZX_CHILD_MAIN(tied_child_waits) {
    std::printf("alarm %u\n", ::alarm(0));
    std::fflush(stdout);
    for (;;) ::pause();
}

// Starts a helper tied to it the way args[0] names (a program, the
// simulated instrument's DeviceProcess, a child of this executable), says
// the helper's pid in the file args[1] (its output in args[1].out), and
// waits to be killed.
ZX_CHILD_MAIN(starts_a_tied_program) {
    const std::string way = args.at(0), said = args.at(1), out = said + ".out";
    pid_t pid = -1;
    std::unique_ptr<zx::sim::DeviceProcess> device;
    if (way == "program") {
        pid = zx::test::startTiedProgram({"/bin/sleep", "600"}, {}, out);
    } else if (way == "device") {
        // The shell says its pid, which it keeps as it becomes the sleep.
        device = std::make_unique<zx::sim::DeviceProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "echo $$; exec /bin/sleep 600"}, out);
        if (zx::test::waitUntil([&] { return device->said("\n"); }, 60000)) pid = std::atoi(device->output().c_str());
    } else if (way == "child") {
        pid = zx::test::spawnTiedChild("tied_child_waits", {}, out);
    }
    std::ofstream(said + ".part") << pid << "\n";
    std::filesystem::rename(said + ".part", said);
    for (;;) ::pause();
}

}  // namespace

// The simulated instruments, servers and stand-ins of the tests are started
// tied to the test (zx::test::startTiedProgram, the simulated instrument's
// DeviceProcess, zx::test::spawnTiedChild), with no clock of their own that
// a long case on a loaded machine could reach: the helper is its starter's
// own child (no `timeout` between them), and a tied child of the test
// program has no alarm. Sound behaviour: it still never outlives a test the
// runner kills (or that crashes): it goes with the program that started it.
TEST(TiedProgram, GoesWhenTheProgramThatStartedItIsKilled) {
    for (const char* way : {"program", "device", "child"}) {
        SCOPED_TRACE(way);
        zx::test::TempDir dir;
        const std::string said = dir.path() + "/pid";
        const pid_t starter = zx::test::spawnChild("starts_a_tied_program", {way, said});
        ASSERT_GT(starter, 0);
        const bool told = waitFor([&] { return std::filesystem::exists(said); }, 60000);
        const pid_t tied = told ? std::atoi(zx::test::readFile(said).c_str()) : -1;
        EXPECT_GT(tied, 0) << zx::test::readFile(said + ".out");
        if (tied > 0) {
            EXPECT_TRUE(runs(tied));
            EXPECT_EQ(parentOf(tied), starter);
            if (std::string(way) == "child") {
                EXPECT_EQ(zx::test::awaitText(said + ".out", "\n"), "alarm 0\n");
            }
        }
        EXPECT_EQ(::kill(starter, SIGKILL), 0);
        ::waitpid(starter, nullptr, 0);
        if (tied > 0) {
            EXPECT_TRUE(waitFor([&] { return !runs(tied); }, 30000)) << "the tied helper outlives its starter";
            if (runs(tied)) ::kill(tied, SIGKILL);
        }
    }
    zx::test::TempDir dir;
    // A program that cannot be started is said as such.
    EXPECT_EQ(zx::test::startTiedProgram({dir.path() + "/missing"}, {}, dir.path() + "/missing.out"), -1);
}

TEST_F(HostRun, PassesEveryStateWhileTheTuneProgramAndAStatusClientWatch) {
    // The tune program holds the tune/acquisition mutex: the run waits in
    // PREPARINGFORRUN and the event asks the tune program to make way.
    auto mutex = zx::NamedMutex::open("Global\\Zorvex_Tune_Acquisition", zx::OpenMode::OpenOrCreate);
    auto event =
        zx::NamedEvent::open("Global\\Zorvex_Tune_Acquisition_Event", zx::OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex && event);
    ASSERT_EQ(mutex->wait(0), zx::WaitResult::Signaled);
    startHost();
    ASSERT_TRUE(reaches("PREPARINGFORRUN", 30000)) << diagnosis();
    EXPECT_TRUE(waitFor([&] { return event->wait(0) == zx::WaitResult::Signaled; }, 60000));
    // The server says what its preparation waits for (every ten seconds):
    // once the instrument is in PREPARINGFORRUN and its source has settled
    // (within 4 % of its set point), only the mutex keeps the run from
    // READYFORRUN.
    ASSERT_TRUE(waitFor([&] { return onlyTheMutexHoldsThePreparation(); }, 60000)) << diagnosis();
    EXPECT_EQ(lastState(hostOutput()), "PREPARINGFORRUN");
    ASSERT_TRUE(mutex->release());
    ASSERT_TRUE(reaches("RUNNING", 60000)) << diagnosis();

    // A status client makes a fresh object per poll.
    std::string line;
    EXPECT_TRUE(waitFor(
        [&] {
            ComPtr<IDispatch> status = create(acqhost::kProgIdStatus);
            Variant text;
            if (!status || call(status.get(), 1, {}, &text, DISPATCH_PROPERTYGET) != S_OK)
                return false;
            line = bstrToUtf8(text.bstrVal);
            return line == "Acquisition: Running";
        },
        60000))
        << line;

    // A tune program that comes up mid-run sees the locked display and the
    // title the run's tune file gave replayed.
    {
        ComPtr<IDispatch> tune = create(acqhost::kProgIdTuneProxy);
        ASSERT_TRUE(tune);
        Sink sink;
        TuneAdvise advised;
        ASSERT_EQ(advised.advise(tune, &sink), S_OK);
        ASSERT_EQ(call(tune.get(), 35, {vbool(true)}), S_OK);  // OnUIReady
        auto titles = [&] {
            std::vector<std::string> out;
            for (const Event& e : sink.events)
                if (e.id == acqhost::kEvSetUITitle) out.push_back(e.arg);
            return out;
        };
        EXPECT_TRUE(waitFor([&] { return !titles().empty(); }, 60000));
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events[0], (Event{acqhost::kEvLockDisplay, "1"}));
        ASSERT_EQ(titles().size(), 1u);
        const std::string title = titles()[0], end = "demo.tune - Velorin";
        EXPECT_TRUE(title.size() > end.size() && title.ends_with(end))
            << title << ": the method's tune file";
        ASSERT_EQ(call(tune.get(), 35, {vbool(false)}), S_OK);
        advised.unadvise();
    }

    ASSERT_EQ(waitHost(40000), 0) << diagnosis();
    std::string order;
    EXPECT_EQ(zx::test::awaitedHostStates(hostOutput(), &order), zx::test::kAwaitedHostStates)
        << hostOutput();
    EXPECT_EQ(order, "") << hostOutput();
    // The raw file, read by an independent reader: the scans the host
    // program read back, a status-log record each, the tune record and the
    // method's scan events.
    const std::string counts = sqlite(raw_,
                                      "SELECT (SELECT count(*) FROM scan_index), (SELECT count(*) "
                                      "FROM status_log), (SELECT count(*) FROM tune_data), "
                                      "(SELECT count(*) FROM scan_event)");
    const long scans = std::atol(counts.c_str());
    EXPECT_GE(scans, 3);
    EXPECT_EQ(counts, zx::cformat("%ld|%ld|1|3\n", scans, scans));
    EXPECT_NE(hostOutput().find(zx::cformat(": %ld scans, ", scans)), std::string::npos)
        << hostOutput();
    // The activated server ends after its last client.
    EXPECT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));
}

// The raw file as a host reads it through the bridge: every scan holds the
// points or peaks the simulated instrument sent (never the head that came
// before them), the scans are numbered without gaps although a SIM group
// is one scan of three instrument scans, and each scan's status-log record
// is its own, with the read-backs of its own control block.
TEST_F(HostRun, RawFileHoldsTheInstrumentsScansNumberedWithoutGapsEachWithItsStatus) {
    runHost();
    std::string error;
    ComPtr<IXRawStore> store = demo::OpenRaw(raw_, error);
    ASSERT_TRUE(store) << error;
    demo::ReadBack back;
    ASSERT_TRUE(demo::ReadBackRaw(raw_, back, error)) << error;
    ASSERT_GE(back.count, 6) << "two cycles at least";
    EXPECT_EQ(back.first, 1);
    EXPECT_EQ(back.last, back.count) << "every number from the first scan to the last is a scan";

    // The data the file keeps, by an independent reader: a centroid or SIM
    // scan's packet is 8 bytes a peak, a profile scan's 4 bytes a point.
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        const std::string stored = sqlite(
            raw_, zx::cformat("SELECT group_concat(length(data)) FROM (SELECT data FROM scan_packet "
                              "WHERE packet_type = %d ORDER BY id)",
                              type));
        const std::string declared = sqlite(
            raw_, zx::cformat("SELECT group_concat(%d * num_packets) FROM (SELECT num_packets FROM "
                              "scan_index WHERE packet_type = %d ORDER BY scan_number)",
                              type == 0 ? 4 : 8, type));
        EXPECT_FALSE(stored.empty() || stored == "\n");
        EXPECT_EQ(stored, declared);
    }

    // Each scan's decoded spectrum against its index (the instrument's
    // figures for the scan): the intensities sum to its total ion current,
    // the most intense one is its base peak, and the peaks lie at the
    // simulated sample's masses.
    enum Kind { kProfile, kCentroid, kSim };
    auto kindOf = [](const demo::ScanSummary& s) {
        return std::fabs(s.lowMass - 100) < 0.01 ? kProfile : std::fabs(s.lowMass - 50) < 0.01 ? kCentroid : kSim;
    };
    std::map<Kind, std::vector<long>> scansOf;
    std::map<Kind, std::string> filterOf;
    for (const demo::ScanSummary& s : back.scans) {
        SCOPED_TRACE(s.number);
        const Kind kind = kindOf(s);
        scansOf[kind].push_back(s.number);
        demo::Spectrum spectrum;
        ASSERT_TRUE(demo::ReadSpectrum(store.get(), s.number, spectrum));
        LONG packets = 0, channels = 0, uniform = 0;
        double time = 0, low = 0, high = 0, tic = 0, bpm = 0, bpi = 0, frequency = 0;
        ASSERT_EQ(store->GetScanHeaderInfoForScanNum(s.number, &packets, &time, &low, &high, &tic, &bpm, &bpi,
                                                     &channels, &uniform, &frequency),
                  S_OK);
        EXPECT_EQ(s.intensitySum, tic);
        EXPECT_EQ(s.basePeakIntensity, bpi);
        EXPECT_NEAR(s.basePeakMass, bpm, kMassTolerance);
        ASSERT_EQ(spectrum.size(), size_t(packets));
        switch (kind) {
            case kProfile:
                EXPECT_NEAR(spectrum.front().first, 100, kMassTolerance);
                EXPECT_NEAR(spectrum.back().first, 200, kMassTolerance);
                EXPECT_NEAR(bpm, 118.1, 0.05);
                break;
            case kCentroid:
                EXPECT_TRUE(sameMasses(massesOf(spectrum), {118.1, 322.0}));
                break;
            case kSim:
                EXPECT_TRUE(sameMasses(massesOf(spectrum), {150, 250.5, 350}));
                break;
        }
        if (!filterOf.count(kind)) {
            Bstr filter;
            ASSERT_EQ(store->GetFilterForScanNum(s.number, filter.put()), S_OK);
            filterOf[kind] = zx::com::bstrToUtf8(filter.get());
        }
    }
    ASSERT_EQ(scansOf.size(), 3u) << "profile, centroid and SIM scans";

    // A mass-range trace over the centroid scans at 322: each point is the
    // scan's base peak as the instrument reported it.
    auto trace = [&](Kind kind, const char* range) {
        Bstr filter{std::string_view(filterOf[kind])}, ranges{std::string_view(range)};
        double start = 0, end = 0;
        Variant data;
        LONG n = 0;
        EXPECT_EQ(store->GetChroData(MBS_ChroMassRangeTrace, 0, 0, filter.get(), ranges.get(), nullptr, 0, &start,
                                     &end, 0, 0, &data, nullptr, &n),
                  S_OK)
            << range;
        return demo::SpectrumOf(data, n);
    };
    const demo::Spectrum at322 = trace(kCentroid, "321.5-322.5");
    ASSERT_EQ(at322.size(), scansOf[kCentroid].size());
    for (size_t i = 0; i < at322.size(); ++i) {
        const demo::ScanSummary& s = back.scans[size_t(scansOf[kCentroid][i] - back.first)];
        EXPECT_EQ(at322[i].first, s.time);
        EXPECT_EQ(at322[i].second, s.basePeakIntensity) << s.number;
    }
    // The SIM scans' trace at 250.5: their middle peak, the sample's
    // 1000000 counts there within the simulator's noise.
    const demo::Spectrum at250 = trace(kSim, "250-251");
    ASSERT_EQ(at250.size(), scansOf[kSim].size());
    for (size_t i = 0; i < at250.size(); ++i) {
        demo::Spectrum spectrum;
        ASSERT_TRUE(demo::ReadSpectrum(store.get(), scansOf[kSim][i], spectrum));
        ASSERT_EQ(spectrum.size(), 3u);
        EXPECT_EQ(at250[i].second, spectrum[1].second);
        EXPECT_NEAR(at250[i].second, 1.0e6, 0.15e6);
    }

    // The centroid scans averaged: at each sample mass the mean of what the
    // scans hold there (322: their base peaks; 118.1: the rest of their
    // total).
    {
        Bstr filter{std::string_view(filterOf[kCentroid])};
        LONG first = back.first, last = back.last, n = 0;
        Variant list;
        ASSERT_EQ(store->GetAverageMassList(&first, &last, nullptr, nullptr, nullptr, nullptr, filter.get(), 0, 0,
                                            0, 0, nullptr, &list, nullptr, &n),
                  S_OK);
        const demo::Spectrum average = demo::SpectrumOf(list, n);
        ASSERT_TRUE(sameMasses(massesOf(average), {118.1, 322.0}));
        double high = 0, rest = 0;
        for (long number : scansOf[kCentroid]) {
            const demo::ScanSummary& s = back.scans[size_t(number - back.first)];
            high += s.basePeakIntensity;
            rest += s.tic - s.basePeakIntensity;
        }
        const double count = double(scansOf[kCentroid].size());
        EXPECT_NEAR(average[0].second, rest / count, 1e-6 * rest);
        EXPECT_NEAR(average[1].second, high / count, 1e-6 * high);
    }

    // Each scan's status-log record is its own: the record found for the
    // scan is stamped with its start time (in single precision, at or just
    // below it), and its scan time read back is the scan's own (0.1 s for
    // the SIM scans, 0.5 s for the full scans).
    Bstr label{std::string_view("Scan Time Rdback")};
    for (const demo::ScanSummary& s : back.scans) {
        SCOPED_TRACE(s.number);
        double at = -1;
        Variant value;
        ASSERT_EQ(store->GetStatusLogValueForScanNum(s.number, label.get(), &at, &value), S_OK);
        EXPECT_LE(at, s.time);
        EXPECT_LT(s.time - at, 1e-6);
        EXPECT_NEAR(number(value), kindOf(s) == kSim ? 0.1 : 0.5, 1e-9);
    }
    store->Close();
}

// What a run leaves of the instrument's settings: the default tune file the
// server saved keeps every member of every block but no run state (the
// control state of a block as it starts), the method's tune file, the
// default one and the raw file's tune record agree on the instrument-wide
// "LM Res Mid Point", and the record of the last method names its tune
// file in one form.
TEST_F(HostRun, RunLeavesTuneFilesWithoutRunStateAndOneLowMassMidPoint) {
    runHost();
    std::string error;
    ComPtr<IXRawStore> store = demo::OpenRaw(raw_, error);
    ASSERT_TRUE(store) << error;
    Bstr label{std::string_view("LM Res Mid Point")};
    Variant recorded;
    ASSERT_EQ(store->GetTuneDataValue(0, label.get(), &recorded), S_OK);
    store->Close();
    const std::string midPoint = zx::cformat("%g", number(recorded));

    const std::string methods = zx::installDir() + "/methods/";
    for (const char* file : {"default.tune", "demo.tune"}) {
        SCOPED_TRACE(file);
        const std::vector<std::string> blocks = tuneFileBlocks(methods + file);
        ASSERT_FALSE(blocks.empty());
        for (const std::string& b : blocks) EXPECT_EQ(b, "129 0 " + midPoint);
    }

    const std::string last = zx::test::readFile(methods + "LastMethod.xml");
    const std::string tune = "<TUNE_FILE>" + methods + "demo.tune</TUNE_FILE>";
    EXPECT_NE(last.find(tune), std::string::npos) << last;
}

TEST_F(HostRun, ServerKilledMidRunLeavesItsSavedScansAndTheHostFails) {
    ASSERT_TRUE(methodOfMinutes(kLongRun));
    startHost();
    ASSERT_TRUE(reaches("RUNNING", 60000)) << diagnosis();
    long saved = 0;
    ASSERT_TRUE(waitFor([&] { return (saved = std::atol(sqlite(raw_, "SELECT count(*) FROM scan_index").c_str())) >= 4; },
                        60000));
    const std::vector<int> servers = serversOn(serverBus_->address());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    // Started detached by activation, it is no child of ours: dead, it is
    // found no more, even while no one has reaped it yet (its pid stays
    // taken until its parent, or an init that may never, waits for it).
    ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));

    // The host program reports the failure within its call time-out, and
    // says what happened beside the code.
    EXPECT_EQ(waitHost(20000), 1) << hostOutput();
    EXPECT_NE(hostOutput().find("zorvex-host: GetStatus failed: the instrument server stopped answering"),
              std::string::npos)
        << hostOutput();

    // Every scan saved before the kill is in the file, read by sqlite3 and
    // opened through the host data bridge.
    const long kept = std::atol(sqlite(raw_, "SELECT count(*) FROM scan_index").c_str());
    EXPECT_GE(kept, saved);
    // The killed server's claim on its file is left as a hidden lock file,
    // which goes when the file is next opened.
    const std::string lock = zx::installDir() + "/data/.run.raw.rawlock";
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_EQ(bridgeScanCount(raw_), kept);
    EXPECT_FALSE(std::filesystem::exists(lock));
}

// Sound behaviour: the instrument killed mid-run is noticed by the server
// at once (its link breaks), which ends the run with the scans it has: the
// host program reads NOTCONNECTED and fails within 10 s, and the raw file
// holds every scan the server received (as many as its error log says it
// wrote), in the method's order, none missing between them.
TEST_F(HostRun, InstrumentKilledMidRunEndsTheRunWithEveryScanReceived) {
    ASSERT_TRUE(methodOfMinutes(kLongRun));
    startHost();
    ASSERT_TRUE(reaches("RUNNING", 60000)) << diagnosis();
    long saved = 0;
    ASSERT_TRUE(waitFor([&] { return (saved = scanCount(raw_)) >= 2; }, 60000));
    // The instrument: the one server on its bus.
    const std::vector<int> instrument = serversOn(deviceBus_->address());
    ASSERT_EQ(instrument.size(), 1u);
    ASSERT_EQ(::kill(instrument[0], SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(waitHost(60000), 1) << diagnosis();
    EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
    EXPECT_NE(hostOutput().find("zorvex-host: the run failed: the server reports NOTCONNECTED"),
              std::string::npos)
        << hostOutput();

    const std::string said = "scans were written to " + raw_ + ".";
    const std::string log = zx::test::awaitText(zx::installDir() + "/XERROR.LOG", said);
    const size_t at = log.rfind(said);
    ASSERT_NE(at, std::string::npos) << log;
    const long written = std::atol(log.c_str() + log.rfind("; ", at) + 2);
    const long kept = scanCount(raw_);
    EXPECT_GE(kept, saved);
    EXPECT_EQ(kept, written);
    EXPECT_EQ(bridgeScanCount(raw_), kept);
    EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(kept));
}

// Mended: an instrument that went once the run was over on it (the
// method's time over; the host had not yet seen POSTRUN) failed the run with
// NOTCONNECTED, the host exiting 1, though the file held every scan. Sound
// behaviour: the run is whole. The host reads its end and exits 0, printing
// what the server's status line says (the instrument went after the run's
// end); the error log says so with the scans written, and the file holds
// them all in the method's order, as sqlite3 and the host data bridge read
// it. The host is held (stopped) from RUNNING on, so the server keeps the
// run in POSTRUN: the moment is reached for certain.
TEST_F(HostRun, AnInstrumentThatGoesAfterTheRunHasEndedOnItLeavesTheRunWhole) {
    startHost();
    ASSERT_TRUE(reaches("RUNNING", 30000)) << diagnosis();
    ASSERT_EQ(::kill(host_, SIGSTOP), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(host_, &st, WUNTRACED), host_);
    ASSERT_TRUE(WIFSTOPPED(st)) << diagnosis();
    // The writer's claim on the file goes when the run's end closes it.
    const std::string lock = zx::installDir() + "/data/.run.raw.rawlock";
    ASSERT_TRUE(std::filesystem::exists(lock)) << "the run ended before its host was held";
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(lock); }, 60000)) << diagnosis();

    const std::vector<int> instrument = serversOn(deviceBus_->address());
    ASSERT_EQ(instrument.size(), 1u);
    ASSERT_EQ(::kill(instrument[0], SIGKILL), 0);
    const std::string errorLog = zx::installDir() + "/XERROR.LOG";
    const std::string wentAfter =
        "The instrument went after the run had ended (the link to the instrument broke); "
        "the run is whole: ";
    ASSERT_TRUE(waitFor(
        [&] { return zx::test::readFile(errorLog).find(wentAfter) != std::string::npos; }, 60000))
        << zx::test::readFile(errorLog);
    ASSERT_EQ(::kill(host_, SIGCONT), 0);
    EXPECT_EQ(waitHost(30000), 0) << diagnosis();
    // From RUNNING straight to the run's end: the host never saw POSTRUN.
    const std::vector<std::string> states = zx::test::hostStates(hostOutput());
    const auto running = std::find(states.begin(), states.end(), "RUNNING");
    EXPECT_EQ(std::vector<std::string>(running, states.end()),
              (std::vector<std::string>{"RUNNING", "READYTODOWNLOAD"}))
        << hostOutput();
    EXPECT_NE(hostOutput().find("zorvex-host: the run has ended; the server says: "),
              std::string::npos)
        << hostOutput();
    EXPECT_NE(hostOutput().find(
                  ": the run had ended whole when the instrument went (the link to the instrument "
                  "broke)\n"),
              std::string::npos)
        << hostOutput();

    const std::string log = zx::test::readFile(errorLog);
    EXPECT_EQ(log.find("The run failed"), std::string::npos) << log;
    const size_t at = log.find(wentAfter);
    ASSERT_NE(at, std::string::npos) << log;
    const long written = std::atol(log.c_str() + at + wentAfter.size());
    EXPECT_EQ(
        log.substr(at + wentAfter.size(), log.find_first_of("\r\n", at) - at - wentAfter.size()),
        zx::cformat("%ld scans were written to %s.", written, raw_.c_str()));
    EXPECT_GE(written, 3);
    EXPECT_EQ(scanCount(raw_), written);
    EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(written));
    EXPECT_EQ(bridgeScanCount(raw_), written);
    expectSampleScans(raw_, written);
    EXPECT_NE(hostOutput().find(zx::cformat(": %ld scans, ", written)), std::string::npos)
        << hostOutput();
}

// Mended: a server killed while it created the run's raw file left the
// file's hidden building file (".run.raw.creating") and its journal in the
// data folder for good. Sound behaviour: the next run's server, writing a
// file of its own there, removes them, and that run is whole. (A test
// library under the server's SQLite holds the creation where the kill
// takes it.)
TEST_F(HostRun, AServerKilledWhileItCreatesTheRawFileLeavesNothingOnceTheNextRunHasRun) {
    const std::string marker = dir_.path() + "/creating";
    std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
    env.push_back("ZORVEX_TEST_HOLD_CREATION=" + marker);
    startHost(env);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }, 60000)) << diagnosis();
    const int server = std::atoi(zx::test::readFile(marker).c_str());
    ASSERT_EQ(serversOn(serverBus_->address()), std::vector<int>{server});
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    EXPECT_EQ(waitHost(30000), 1) << hostOutput();
    ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));
    const std::string data = zx::installDir() + "/data/";
    const std::string building = data + ".run.raw.creating";
    EXPECT_TRUE(std::filesystem::exists(building));
    EXPECT_TRUE(std::filesystem::exists(building + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(raw_));

    raw_ = data + "next.raw";
    runHost();
    EXPECT_GE(scanCount(raw_), 1);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(building + suffix)) << suffix;
    EXPECT_FALSE(std::filesystem::exists(data + ".run.raw.rawlock"));
}

// Sound behaviour: a simulated instrument outlives the servers as a real one
// does. Five host runs one after another, each with a server of its own
// (started over the bus by the host program, ended after it), are served by
// the one instrument process, and each completes with its scans.
TEST_F(HostRun, OneInstrumentServesFiveSuccessiveServers) {
    ASSERT_TRUE(methodOfMinutes("0.02"));
    std::vector<int> servers;
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE(run);
        raw_ = zx::installDir() + zx::cformat("/data/run%d.raw", run);
        startHost();
        // Its server is there from its activation until after the host's
        // run has ended.
        ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).size() == 1; }, 60000)) << diagnosis();
        const int server = serversOn(serverBus_->address()).at(0);
        EXPECT_EQ(std::count(servers.begin(), servers.end(), server), 0) << "a server of its own";
        servers.push_back(server);
        ASSERT_EQ(waitHost(60000), 0) << diagnosis();
        const long kept = scanCount(raw_);
        EXPECT_GE(kept, 1);
        EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(kept));
        ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));
        ASSERT_EQ(exited(device_), -1) << "the instrument runs on";
    }
}

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Whether zorvex-host was refused the instrument another host holds.
bool hostRefused(const std::string& output) {
    return output == "zorvex-host: Lock failed: another host holds the instrument\n";
}

bool processGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

// The status control's own read of the server's status line: its one
// object made and released at once. Prints the line; 1 when it could not be
// read (the control shows "Unavailable").
ZX_CHILD_MAIN(status_control_poll) {
    CoInitialize(nullptr);
    const std::optional<std::string> line = statlamp::readServerStatus();
    if (!line) return 1;
    std::printf("%s\n", line->c_str());
    return 0;
}

// A client that makes an object of the server's class (ProgID given), asks
// it something, holds it for the milliseconds given and asks again. Prints
// "served"; else what failed.
ZX_CHILD_MAIN(holding_client) {
    if (args.size() != 2) return 9;
    CoInitialize(nullptr);
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    HRESULT hr = createInstance(args[0].c_str(), nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid());
    if (hr != S_OK) {
        std::printf("create: 0x%08X\n", static_cast<unsigned>(hr));
        return 10;
    }
    // The status line, or the tune object's scan event count.
    const DISPID asked = args[0] == acqhost::kProgIdStatus ? 1 : 5;
    for (int round = 0; round < 2; ++round) {
        Variant answer;
        if ((hr = call(d.get(), asked, {}, &answer, DISPATCH_PROPERTYGET)) != S_OK) {
            std::printf("asked %s: 0x%08X\n", round ? "after holding" : "first", static_cast<unsigned>(hr));
            return 11;
        }
        if (!round) ::usleep(static_cast<useconds_t>(std::stoi(args[1])) * 1000);
    }
    std::printf("served\n");
    return 0;
}

// Clients that start the server together: host runs (zorvex-host) of the
// demo's method shortened to 1.2 s, the status control's poll and clients
// that hold an object for a while. Every server started for them is
// recorded (and held, when the gate counts more than one) by a gate loaded
// into it.
class ClientsTogether : public HostRun {
  protected:
    struct Client {
        const char* kind;  // "host", "poll" (the status control's read), "status", "tune"
        int holdMs;
    };
    struct Started {
        Client client;
        pid_t pid = -1;
        std::string output, raw;
        int code = -1;
    };

    void SetUp() override {
        HostRun::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(methodOfMinutes("0.02"));
        logBefore_ = zx::test::readFile(errorLog());
    }
    static std::string errorLog() { return zx::installDir() + "/XERROR.LOG"; }
    static std::string debugLog() { return zx::runDir() + "/debug.log"; }

    // Starts the clients one right after the other, with servers that wait
    // at the gate until count of them are there, and waits for every client
    // and every server the gate saw to end.
    std::vector<Started> runTogether(const std::vector<Client>& clients, int count) {
        const std::string gate = dir_.path() + zx::cformat("/gate%d", ++round_);
        std::filesystem::create_directories(gate);
        const std::vector<std::string> env = zx::test::nameGateEnvironment(gate, count);
        debugBefore_ = zx::test::readFile(debugLog()).size();
        std::vector<Started> started;
        for (const Client& client : clients) {
            Started one{client, -1, gate + zx::cformat(".client%zu", started.size()), ""};
            const std::string kind = client.kind;
            if (kind == "host") {
                one.raw = zx::installDir() + zx::cformat("/data/together%d-%zu.raw", round_, started.size());
                one.pid = start({bin("zorvex-host"), "--raw", one.raw, "--method", method_, "--timeout", "40"}, env,
                                one.output);
            } else if (kind == "poll") {
                one.pid = start({"/proc/self/exe", "--zx-child=status_control_poll"}, env, one.output);
            } else {
                one.pid = start({"/proc/self/exe", "--zx-child=holding_client",
                                 kind == "status" ? acqhost::kProgIdStatus : acqhost::kProgIdTuneProxy,
                                 std::to_string(client.holdMs)},
                                env, one.output);
            }
            EXPECT_GT(one.pid, 0);
            started.push_back(one);
        }
        for (Started& one : started) one.code = zx::test::waitChild(one.pid, 90000);
        // Every server has ended: those that gave way at once, the one that
        // served after its last client.
        servers_ = zx::test::nameGateArrivals(gate);
        for (int pid : servers_) EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 60000)) << pid;
        return started;
    }

    // Every client was served, and no server said a word: a host run is
    // whole (its states in order, every scan written and read back), or
    // refused the instrument while another host run of the same moment
    // holds it; the status control's poll reads the status line; a holding
    // client is answered before and after. The error log has no new line.
    // Each server that gave way did so before it opened the instrument's
    // link: only the others started their link's thread.
    void expectServedAndSaidNothing(const std::vector<Started>& started) {
        int hosts = 0, whole = 0, refused = 0;
        for (const Started& one : started) {
            const std::string kind = one.client.kind;
            const std::string said = zx::test::readFile(one.output);
            SCOPED_TRACE(kind + ": " + said);
            EXPECT_EQ(said.find("acqhost"), std::string::npos);
            EXPECT_EQ(said.find("served already"), std::string::npos);
            if (kind == "host") {
                ++hosts;
                if (one.code == 1 && hostRefused(said)) {
                    ++refused;
                    continue;
                }
                ASSERT_EQ(one.code, 0);
                ++whole;
                std::string order;
                EXPECT_EQ(zx::test::awaitedHostStates(said, &order), zx::test::kAwaitedHostStates);
                EXPECT_EQ(order, "");
                const long kept = scanCount(one.raw);
                EXPECT_GE(kept, 1);
                EXPECT_NE(said.find(zx::cformat(": %ld scans, ", kept)), std::string::npos);
                EXPECT_EQ(sqlite(one.raw, kScanEventsInOrder), expectedCycles(kept));
                expectSampleScans(one.raw, kept);
            } else if (kind == "poll") {
                EXPECT_EQ(one.code, 0);
                EXPECT_TRUE(said.rfind("Tune: ", 0) == 0 || said.rfind("Acquisition: ", 0) == 0);
            } else {
                EXPECT_EQ(one.code, 0);
                EXPECT_EQ(said, "served\n");
            }
        }
        EXPECT_EQ(whole, std::min(hosts, 1));
        EXPECT_EQ(refused, hosts - whole);
        const std::string debug = zx::test::readFile(debugLog()).substr(debugBefore_);
        EXPECT_EQ(occurrences(debug, "Thread entry.") + gaveWay(), servers_.size()) << debug;
        EXPECT_EQ(zx::test::readFile(errorLog()), logBefore_);
    }

    // How many servers of the last round gave way.
    size_t gaveWay() const {
        return occurrences(zx::test::readFile(debugLog()).substr(debugBefore_), "started for a client, gives way");
    }
    const std::vector<int>& servers() const { return servers_; }

  private:
    int round_ = 0;
    size_t debugBefore_ = 0;
    std::vector<int> servers_;
    std::string logBefore_;
};

// Sound behaviour: two or three clients that start the server at the same
// moment (no server runs; each client's activation starts one), the status
// control's poll among them, are all served, however long each holds its
// object: the server that takes the root's names first serves every one;
// the others give way before they open the instrument's link, so the run
// that server carries is whole (every scan written and read back, never
// NOTCONNECTED), and they say nothing, in the root's error log or on any
// client's terminal. (Before, each server opened the link; the one that
// lost the names ended and its link's close could break the other's: the
// run failed with NOTCONNECTED and 0 scans; and "is served already" went
// to the error log and the terminal.) Of two host runs that come together,
// both are served by the same server: one runs whole, the other is refused
// the instrument the first holds. The moment is reached for certain: a
// gate holds every server before it takes its names until all of them are
// there.
TEST_F(ClientsTogether, StartingTheServerAtTheSameMomentAllAreServedAndTheRunIsWhole) {
    const std::vector<std::vector<Client>> cases = {
        {{"host", 0}, {"poll", 0}},
        {{"host", 0}, {"status", 3000}},
        {{"host", 0}, {"poll", 0}, {"tune", 1000}},
        {{"host", 0}, {"host", 0}, {"poll", 0}},
        {{"poll", 0}, {"tune", 0}, {"status", 3000}},
    };
    for (const std::vector<Client>& clients : cases) {
        std::string what;
        for (const Client& client : clients) what += zx::cformat(" %s %d ms,", client.kind, client.holdMs);
        SCOPED_TRACE("clients:" + what);
        const int count = static_cast<int>(clients.size());
        const std::vector<Started> started = runTogether(clients, count);
        // Every client started a server, and all but one gave way.
        EXPECT_GE(servers().size(), size_t(count));
        EXPECT_GE(gaveWay(), size_t(count - 1));
        expectServedAndSaidNothing(started);
    }
}

// The same with nothing held: a host run, the status control's poll and a
// client holding the status object for a second, started one right after
// the other a few times, whatever server each start makes.
TEST_F(ClientsTogether, StartingTheServerAtTheSameRealMomentAllAreServedAndTheRunIsWhole) {
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const std::vector<Started> started = runTogether({{"host", 0}, {"poll", 0}, {"status", 1000}}, 1);
        EXPECT_GE(servers().size(), 1u);
        expectServedAndSaidNothing(started);
    }
}

// Sound behaviour: the first scan that cannot be written ends the run as
// failed. With the disk full under the server, the host program reads
// ERROR with the reason and exits 1, the server's error log says it once
// with the scans written, and the raw file opens through the host data
// bridge and with sqlite3 on the full disk and holds every one of them, in
// the method's order, none missing.
class FullDisk : public HostRun {
  protected:
    // A run of a minute (it ends long before) on a disk that fills up.
    void runOnFullDisk(const std::vector<std::string>& env, bool logBesideIt) {
        ASSERT_TRUE(methodOfMinutes("1"));
        startHost(env);
        ASSERT_EQ(waitHost(60000), 1) << diagnosis();
        EXPECT_NE(hostOutput().find("zorvex-host: the run failed: the server reports ERROR (Acquisition: "
                                    "Error: the raw file could not be written: No space left on device)"),
                  std::string::npos)
            << hostOutput();

        const std::string said = "The run failed: the raw file could not be written: No space left on device; ";
        const std::string log = zx::test::awaitText(zx::installDir() + "/XERROR.LOG", said);
        const size_t at = log.find(said);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("No space left on device", at + said.size()), std::string::npos) << "said once:\n" << log;
        const std::string line = log.substr(at, log.find_first_of("\r\n", at) - at);
        const size_t count = line.rfind("; ") + 2;
        const long written = std::atol(line.c_str() + count);
        EXPECT_EQ(line.substr(count), zx::cformat("%ld scans were written to %s.", written, raw_.c_str())) << log;
        // The file could not be completed either (the copy of its log into
        // it needs room too): the next line says where its scans are.
        if (logBesideIt) {
            EXPECT_NE(log.find("The scans of " + raw_ + " are in the log beside it (run.raw-wal) until there is room.",
                               at),
                      std::string::npos)
                << log;
        }

        EXPECT_GE(written, 1);
        EXPECT_EQ(sqlite(raw_, "SELECT min(scan_number), max(scan_number), count(*) FROM scan_index"),
                  zx::cformat("1|%ld|%ld\n", written, written));
        EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(written));
        EXPECT_EQ(sqlite(raw_, "SELECT count(*) FROM status_log"), zx::cformat("%ld\n", written));
        EXPECT_EQ(bridgeScanCount(raw_), written);
    }
};

// A test library under the server's SQLite refuses every write past a
// budget, as a full disk does: this runs on any machine.
TEST_F(FullDisk, WriteRefusedUnderTheServerEndsTheRunWithTheReason) {
    std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
    env.push_back("ZORVEX_TEST_DISK_BYTES=400000");
    runOnFullDisk(env, true);
}

// A real file system that fills up, where this machine lets the test mount
// one.
TEST_F(FullDisk, SmallFileSystemFilledByTheRunEndsItWithTheReason) {
    const std::string folder = dir_.path() + "/small";
    std::filesystem::create_directories(folder);
    std::string out;
    if (zx::test::runCommand("mount -t tmpfs -o size=1m tmpfs '" + folder + "' 2>&1", &out) != 0)
        GTEST_SKIP() << "no small file system: this machine does not let the test mount one (" << out << ")";
    struct Unmount {
        std::string folder;
        ~Unmount() { zx::test::runCommand("umount -l '" + folder + "' 2>&1"); }
    } unmount{folder};
    raw_ = folder + "/run.raw";
    runOnFullDisk({}, false);
}

namespace {

// Whether the host's output says the preparation failed (the server
// reports ERROR once its writer could not make the file: PrepareForRun
// waits for no disk), with the status line's reason after one of the given
// states of the server's.
bool refusedAfterState(const std::string& output, const std::vector<std::string>& states,
                       const std::string& reason) {
    return std::any_of(states.begin(), states.end(), [&](const std::string& state) {
        return output.find("zorvex-host: the run failed: the server reports ERROR (" + state + ": " + reason) !=
               std::string::npos;
    });
}

// The states of a tune the server has just downloaded to the instrument,
// on its way to running it: where it is depends on how far the instrument
// got when the host came (a server serves its clients before its link to
// the instrument is up, so the host may come while it still initialises).
const std::vector<std::string> kTuneJustDownloaded = {"Tune: Initializing", "Tune: Downloading",
                                                      "Tune: Preparing For Run", "Tune: Ready For Run",
                                                      "Tune: Running"};

}  // namespace

// Sound behaviour: a raw file that cannot be created ends the preparation
// with the reason, where the host sees it (the server reports ERROR, its
// status line says why) and in the server's error log, once, as the
// preparation is taken back: a full disk, and a file that another server
// writes (its claim held beside the file).
TEST_F(HostRun, RawFileThatCannotBeCreatedSaysWhy) {
    struct Case {
        const char* name;
        bool held;
        std::vector<std::string> env;
        const char* why;
    };
    std::vector<std::string> fullDiskEnv = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
    fullDiskEnv.push_back("ZORVEX_TEST_DISK_BYTES=1000");
    const Case cases[] = {
        {"a full disk", false, fullDiskEnv, "No space left on device"},
        {"a file another server writes", true, {}, "the raw file is being written by another program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_ = zx::installDir() + "/data/" + (c.held ? "held.raw" : "full.raw");
        int claim = -1;
        if (c.held) {
            claim = holdWritersClaim(zx::installDir() + "/data/.held.raw.rawlock");
            ASSERT_GE(claim, 0);
        }
        startHost(c.env);
        EXPECT_EQ(waitHost(60000), 1) << diagnosis();
        if (claim >= 0) ::close(claim);
        // The host reads ERROR; the status line says why, after the state
        // the server is in (it left the host run: its tune, just downloaded
        // to the instrument).
        EXPECT_TRUE(refusedAfterState(hostOutput(), kTuneJustDownloaded,
                                      "The raw file " + raw_ + " could not be created: " + c.why))
            << hostOutput();
        const std::string why = "The raw file " + raw_ + " could not be created: " + c.why;
        const std::string log = zx::test::awaitText(zx::installDir() + "/XERROR.LOG", "is taken back: " + why);
        EXPECT_EQ(occurrences(log, "PrepareForRun: the run prepared for " + raw_ +
                                       " is taken back: " + why),
                  1u)
            << log;
        EXPECT_EQ(occurrences(log, why), 1u) << "the reason once: " << log;
        ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));
    }
}

// Mended: the host's Standby or Off after its preparation, before its run
// started, logged "The host's standby ended its run: 0 scans were handed
// to .../run.raw." for a file that is not there (none is left of a run that
// never ran). Sound behaviour: the error log says that the run had not
// started and that no raw file was made for it, and no line says scans
// were handed to that file.
TEST_F(HostRun, AStandbyOrOffBeforeTheRunStartedNamesNoRawFileAsWritten) {
    const struct {
        const char* name;
        int mode;  // ChangeOperatingMode's
        LONG status;
    } cases[] = {{"standby", 3, MSIO_VI_READYTODOWNLOAD}, {"off", 2, MSIO_VI_OFF}};
    const std::string errors = zx::installDir() + "/XERROR.LOG";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw_ = zx::installDir() + "/data/" + c.name + ".raw";
        ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
        ASSERT_TRUE(vi);
        ASSERT_EQ(call(vi.get(), 6, {}), S_OK);        // Lock
        ASSERT_EQ(call(vi.get(), 10, {i4(1)}), S_OK);  // operate
        Variant prepared;
        ASSERT_EQ(call(vi.get(), 5,
                       {text(raw_), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)},
                       &prepared),
                  S_OK);
        ASSERT_EQ(prepared.boolVal, VARIANT_TRUE);
        ASSERT_TRUE(waitFor([&] { return statusOf(vi.get()) == MSIO_VI_READYFORRUN; }, 60000))
            << diagnosis();
        ASSERT_EQ(call(vi.get(), 10, {i4(c.mode)}), S_OK);
        const std::string said = zx::cformat(
            "The host's %s ended its run before it started: no raw file was made for it (%s).",
            c.name, raw_.c_str());
        ASSERT_TRUE(waitFor(
            [&] { return zx::test::readFile(errors).find(said) != std::string::npos; }, 30000))
            << zx::test::readFile(errors);
        EXPECT_TRUE(waitFor([&] { return statusOf(vi.get()) == c.status; }, 30000))
            << statusOf(vi.get());
        ASSERT_EQ(call(vi.get(), 7, {}), S_OK);  // Unlock
        vi = nullptr;
        ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 30000))
            << diagnosis();
        const std::string log = zx::test::readFile(errors);
        EXPECT_EQ(occurrences(log, said), 1u) << log;
        EXPECT_EQ(log.find("scans were handed to " + raw_), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(raw_))
            << "no raw file is left of a run that never ran";
    }
}

// Sound behaviour: the host killed mid-run ends its run at once (nobody
// reads it any more; its server ends after its last client), and the
// server's error log says so and how many scans it wrote, which the file
// holds.
TEST_F(HostRun, HostKilledMidRunIsSaidInTheErrorLog) {
    ASSERT_TRUE(methodOfMinutes(kLongRun));
    startHost();
    ASSERT_TRUE(reaches("RUNNING", 60000)) << diagnosis();
    long saved = 0;
    ASSERT_TRUE(waitFor([&] { return (saved = scanCount(raw_)) >= 2; }, 60000));
    ASSERT_EQ(::kill(host_, SIGKILL), 0);
    EXPECT_EQ(waitHost(60000), 128 + SIGKILL);
    ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 60000));
    const std::string log = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    EXPECT_NE(log.find("The host left while its run ran: the run is stopped; its scans so far stay in " + raw_),
              std::string::npos)
        << log;
    // Its end: the instrument's, or the server's as it ends after its last
    // client before the instrument has confirmed it.
    size_t at = std::string::npos;
    std::string said;
    for (const char* end : {"The run whose host left has ended: ",
                            "The run failed: it was cut short: the server is ending before it (its host left, or "
                            "the server was stopped); "})
        if ((at = log.find(end)) != std::string::npos) {
            said = end;
            break;
        }
    ASSERT_NE(at, std::string::npos) << log;
    const long written = std::atol(log.c_str() + at + said.size());
    EXPECT_NE(log.find(zx::cformat("%ld scans were written to %s.", written, raw_.c_str()), at), std::string::npos)
        << log;
    EXPECT_GE(written, saved);
    EXPECT_EQ(scanCount(raw_), written);
    EXPECT_EQ(bridgeScanCount(raw_), written);
}

// Sound behaviour: a preparation that fails because its raw file cannot be
// created leaves the server as it was before it (no host run set up, the
// instrument not told to stop, the tune it held, no stop condition kept),
// so the next run on the same server process, the path mended, records
// every scan. Another client holds the server between the two host runs,
// as the tune program does: a file where the raw file's folder should be,
// a file that another server writes (its claim held beside it), and a full
// disk (the test file layer under the server's SQLite refuses the raw
// files' bytes while the file "full" is there).
TEST_F(HostRun, RunAfterARawFileThatCouldNotBeCreatedRecordsEveryScan) {
    ASSERT_TRUE(methodOfMinutes("0.05"));
    const std::string full = dir_.path() + "/full";
    std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
    env.push_back("ZORVEX_TEST_FULL_FILES_WHEN=" + full);
    ComPtr<IDispatch> holder;
    {
        EnvironmentFor set(env);
        holder = create(acqhost::kProgIdTuneProxy);
    }
    ASSERT_TRUE(holder);
    const std::vector<int> server = serversOn(serverBus_->address());
    ASSERT_EQ(server.size(), 1u);
    const std::string data = zx::installDir() + "/data/";
    struct Case {
        const char* name;
        std::string failing;  // the raw file that cannot be created
        bool held, full;
        const char* why;
        // The server's state, as its status line shows it, after the
        // failure: the tune just downloaded, then the standby each host
        // run ends with.
        std::vector<std::string> states;
    };
    const Case cases[] = {
        {"a file where its folder should be", data + "blocked/run.raw", false, false, "Not a directory",
         kTuneJustDownloaded},
        {"a file another server writes", data + "held.raw", true, false,
         "the raw file is being written by another program", {"Tune: Standby"}},
        {"a full disk", data + "full.raw", false, true, "could not be created: No space left on device",
         {"Tune: Standby"}},
    };
    std::ofstream(data + "blocked") << "not a folder";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int claim = -1;
        if (c.held) {
            claim = holdWritersClaim(data + ".held.raw.rawlock");
            ASSERT_GE(claim, 0);
        }
        if (c.full) std::ofstream(full) << "full";
        raw_ = c.failing;
        startHost();
        EXPECT_EQ(waitHost(60000), 1) << diagnosis();
        if (claim >= 0) ::close(claim);
        std::filesystem::remove(full);
        // Refused as before, with the reason after the state the server is
        // in.
        EXPECT_TRUE(refusedAfterState(hostOutput(), c.states, "The raw file " + c.failing + " could not be created: "))
            << hostOutput();
        EXPECT_NE(hostOutput().find(c.why), std::string::npos) << hostOutput();
        // A host that starts the run anyway is refused at once.
        {
            ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
            ASSERT_TRUE(vi);
            Variant started;
            ASSERT_EQ(call(vi.get(), 3, {}, &started), S_OK);
            EXPECT_FALSE(started.boolVal) << "StartRun without a prepared run";
        }

        // The next run on the same server.
        raw_ = data + zx::cformat("good%d.raw", ++n);
        startHost();
        ASSERT_EQ(waitHost(60000), 0) << diagnosis();
        EXPECT_EQ(serversOn(serverBus_->address()), server) << "the same server process";
        std::string order;
        EXPECT_EQ(zx::test::awaitedHostStates(hostOutput(), &order), zx::test::kAwaitedHostStates) << hostOutput();
        EXPECT_EQ(order, "") << hostOutput();

        // Every scan, decoded through the host data bridge: the method's
        // cycles in order, each spectrum's peaks where the simulated
        // sample puts them.
        expectWholeRun(raw_, hostOutput());
    }
}

// Sound behaviour: a host run whose raw file cannot be completed as it
// closes (here the disk fills under the copy of its log into the file
// after its last scan, when the host has stopped the run) fails with the
// reason, and the server's error log says once, on the line after the
// failure's, that its scans are in the log beside the file (NAME.raw-wal),
// which holds every one of them.
TEST_F(HostRun, CloseThatFailsSaysOnceThatTheScansAreInTheLogBesideTheFile) {
    ASSERT_TRUE(methodOfMinutes("1"));
    // The server started for this host takes the test file layer under
    // SQLite from its environment: the raw file takes no more bytes once
    // the file "full" is there.
    const std::string full = dir_.path() + "/full";
    ComPtr<IDispatch> vi = hostInstrumentOnFaultLayer("ZORVEX_TEST_FULL_FILES_WHEN=" + full);
    ASSERT_TRUE(vi);
    auto status = [&] { return statusOf(vi.get()); };
    auto statusLine = [&] {
        ComPtr<IDispatch> line = create(acqhost::kProgIdStatus);
        Variant text;
        if (!line || call(line.get(), 1, {}, &text, DISPATCH_PROPERTYGET) != S_OK) return std::string();
        return bstrToUtf8(text.bstrVal);
    };
    // The host's calls, as zorvex-host makes them.
    ASSERT_EQ(call(vi.get(), 6, {}), S_OK);         // Lock
    ASSERT_EQ(call(vi.get(), 10, {i4(1)}), S_OK);   // operate
    Variant prepared;
    ASSERT_EQ(call(vi.get(), 5, {text(raw_), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)},
                   &prepared),
              S_OK);
    ASSERT_EQ(prepared.boolVal, VARIANT_TRUE) << statusLine();
    ASSERT_TRUE(waitFor([&] { return status() == MSIO_VI_READYFORRUN; }, 30000)) << statusLine();
    ASSERT_EQ(call(vi.get(), 3, {}), S_OK);  // StartRun
    ASSERT_TRUE(waitFor([&] { return status() == MSIO_VI_RUNNING; }, 60000)) << statusLine();
    ASSERT_TRUE(waitFor([&] { return scanCount(raw_) >= 4; }, 60000));
    ASSERT_EQ(call(vi.get(), 4, {}), S_OK);  // StopRun
    // The instrument stops; the raw file stays open until the host has
    // seen the run's end (no status poll meanwhile). Its last scans reach
    // the file within a second or two; then the disk fills.
    // (The instrument reads back POSTRUN: the line says it, or that the
    // method's analysis time is awaited.)
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string line = statusLine();
            return line == "Acquisition: Post Run" || line == "Acquisition: Pending Analysis Time 1.00";
        },
        60000))
        << statusLine();
    waitFor([] { return false; }, 3000);
    std::ofstream(full) << "full";
    ASSERT_TRUE(waitFor([&] { return status() == MSIO_VI_ERROR; }, 60000)) << statusLine();
    EXPECT_EQ(statusLine(), "Acquisition: Error: the raw file could not be completed: No space left on device");
    ::unlink(full.c_str());
    ASSERT_EQ(call(vi.get(), 7, {}), S_OK);  // Unlock
    vi = nullptr;

    const std::string said = "The run failed: the raw file could not be completed: No space left on device; ";
    const std::string log = zx::test::awaitText(zx::installDir() + "/XERROR.LOG", said);
    const size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find_first_of("\r\n", at) - at);
    const long written = std::atol(line.c_str() + said.size());
    EXPECT_EQ(line, said + zx::cformat("%ld scans were written to %s.", written, raw_.c_str())) << log;
    // The next line says where the scans are, once; the reason is said once.
    const std::string note = "The scans of " + raw_ + " are in the log beside it (run.raw-wal) until there is room.";
    const size_t next = log.find('\n', at) + 1;
    EXPECT_TRUE(log.substr(next, log.find_first_of("\r\n", next) - next).ends_with(" " + note)) << log;
    size_t notes = 0, reasons = 0;
    for (size_t p = log.find(note); p != std::string::npos; p = log.find(note, p + 1)) ++notes;
    for (size_t p = log.find("No space left"); p != std::string::npos; p = log.find("No space left", p + 1)) ++reasons;
    EXPECT_EQ(notes, 1u) << log;
    EXPECT_EQ(reasons, 1u) << log;

    // The log beside the file holds every scan written: the file, read
    // through it, holds them in the method's order, as a host decodes them.
    EXPECT_TRUE(std::filesystem::exists(raw_ + "-wal"));
    EXPECT_GE(written, 4);
    EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(written));
    expectSampleScans(raw_, written);
}

// Sound behaviour: a server started for a new client while the root's last
// server is still closing its instrument link (it gave its names up first,
// so that no client meets it, and closes the link after) opens its own link
// only once the other's is closed: the run it carries is whole. (Before,
// the new server opened its link beside the old one's, which the instrument
// never answered: the run failed with NOTCONNECTED and 0 scans.) The moment
// is reached for certain: the last server is held right after giving up
// its names until the new one has taken them.
TEST_F(ClientsTogether, AServerStartedWhileTheLastOneClosesItsLinkOpensItsOwnAfterAndTheRunIsWhole) {
    const std::string hold = dir_.path() + "/hold";
    std::filesystem::create_directories(hold);
    std::vector<std::string> env = zx::test::withTestActivationBound({});
    env.push_back("ZORVEX_TEST_HOLD_AFTER_NAMES=" + hold);
    const std::string first = zx::installDir() + "/data/first.raw";
    const pid_t host = start({bin("zorvex-host"), "--raw", first, "--method", method_, "--timeout", "40"}, env,
                             dir_.path() + "/first.log");
    ASSERT_EQ(zx::test::waitChild(host, 60000), 0) << zx::test::readFile(dir_.path() + "/first.log");
    // Its server has given up its names and holds its link.
    ASSERT_TRUE(waitFor([&] { return !zx::test::readFile(hold + "/released").empty(); }, 60000));
    const int last = std::stoi(zx::test::readFile(hold + "/released"));
    startHost();
    ASSERT_TRUE(waitFor([] { return zx::bus::isServed(acqhost::kClsidVirInst); }, 60000)) << diagnosis();
    std::ofstream(hold + "/go") << "go";
    ASSERT_EQ(waitHost(60000), 0) << diagnosis();
    EXPECT_TRUE(waitFor([&] { return processGone(last); }, 60000));
    std::string order;
    EXPECT_EQ(zx::test::awaitedHostStates(hostOutput(), &order), zx::test::kAwaitedHostStates) << hostOutput();
    const long kept = scanCount(raw_);
    EXPECT_GE(kept, 1);
    EXPECT_NE(hostOutput().find(zx::cformat(": %ld scans, ", kept)), std::string::npos) << hostOutput();
    EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(kept));
    EXPECT_EQ(zx::test::readFile(errorLog()), "");
}

namespace {

// The start times (minutes) of a raw file's scans in the order of their
// numbers, by an independent reader.
std::vector<double> startTimes(const std::string& raw) {
    std::vector<double> out;
    std::istringstream in(sqlite(raw, "SELECT start_time FROM scan_index ORDER BY scan_number"));
    for (std::string line; std::getline(in, line);) {
        double t = NAN;
        std::from_chars(line.data(), line.data() + line.size(), t);
        out.push_back(t);
    }
    return out;
}

// The largest step between two scans' start times, from the run's start to
// the last scan (minutes): a run that lost scans has a hole.
double largestStep(const std::vector<double>& times) {
    double step = times.empty() ? INFINITY : times.front();
    for (size_t i = 1; i < times.size(); ++i) step = std::max(step, times[i] - times[i - 1]);
    return step;
}

}  // namespace

// A disk that stalls under the server: while the file this names is there,
// the server's writes to raw files wait (the test file layer under its
// SQLite); the hold has taken a write once its ".held" file is there.
class StalledDisk : public HostRun {
  protected:
    void SetUp() override {
        HostRun::SetUp();
        if (HasFatalFailure()) return;
        held_ = dir_.path() + "/disk-held";
        env_ = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
        env_.push_back("ZORVEX_TEST_HOLD_WRITES=" + held_);
    }
    void TearDown() override {
        ::unlink(held_.c_str());
        HostRun::TearDown();
    }
    // The host's run of a method of the analysis time given; the disk
    // stalls once the raw file holds a few scans.
    void runUntilTheDiskStalls(const char* analysisMinutes) {
        ASSERT_TRUE(methodOfMinutes(analysisMinutes));
        startHost(env_, 150);
        ASSERT_TRUE(reaches("RUNNING", 60000)) << diagnosis();
        ASSERT_TRUE(waitFor([&] { return (before_ = scanCount(raw_)) >= 4; }, 30000)) << diagnosis();
        std::ofstream(held_) << "held";
        ASSERT_TRUE(waitFor([&] { return holdsAWrite(); }, 30000)) << "the disk holds the server's writer";
        stalled_ = std::chrono::steady_clock::now();
    }
    bool holdsAWrite() const { return std::filesystem::exists(held_ + ".held"); }
    std::string errorLog() const { return zx::test::readFile(zx::installDir() + "/XERROR.LOG"); }

    std::string held_;
    std::vector<std::string> env_;
    long before_ = 0;
    std::chrono::steady_clock::time_point stalled_;
};

// Sound behaviour: the instrument is never blamed for the disk. A disk that
// stalls for 30 s mid-run holds up no packet of the instrument and no
// answer to the host: the run goes on and ends on the instrument while the
// disk is still stalled; its end (READYTODOWNLOAD) comes once the disk has
// taken every scan and the file is closed. The raw file, read back through
// the host data bridge, holds every scan the instrument made, in the
// method's order, without a hole in time. (Before, a write that took 7 s
// failed the run with "the instrument stopped responding".)
TEST_F(StalledDisk, ADiskThatStallsThirtySecondsMidRunLeavesTheRunWhole) {
    runUntilTheDiskStalls("0.5");
    // The stall lasts 30 s, and until the instrument has ended the run.
    waitFor(
        [&] {
            return std::chrono::steady_clock::now() - stalled_ >= std::chrono::seconds(30) &&
                   lastState(hostOutput()) == "POSTRUN";
        },
        120000);
    ASSERT_EQ(lastState(hostOutput()), "POSTRUN") << "the run goes on, and its end waits for the disk: " << diagnosis();
    EXPECT_TRUE(holdsAWrite());
    ::unlink(held_.c_str());
    ASSERT_EQ(waitHost(60000), 0) << diagnosis();

    std::string order;
    EXPECT_EQ(zx::test::awaitedHostStates(hostOutput(), &order), zx::test::kAwaitedHostStates) << hostOutput();
    const long kept = scanCount(raw_);
    EXPECT_GT(kept, before_);
    EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(kept));
    EXPECT_NE(hostOutput().find(zx::cformat(": %ld scans, ", kept)), std::string::npos) << hostOutput();
    expectSampleScans(raw_, kept);
    // Every scan of the method's half minute: none is more than a few
    // seconds after the one before, the last near the run's end.
    const std::vector<double> times = startTimes(raw_);
    ASSERT_EQ(long(times.size()), kept);
    EXPECT_LT(largestStep(times), 5.0 / 60);
    EXPECT_GT(times.back(), 0.5 - 5.0 / 60);
    EXPECT_EQ(errorLog().find("The run failed"), std::string::npos) << errorLog();
}

// Sound behaviour: a disk slower than the instrument past the raw output's
// bound (here stalled until the oldest scan waiting was handed to the
// writer 60 s before) fails the run with the disk's reason, never the
// instrument's. The scans handed over before are written once the disk
// goes on, whole and in order, and the error log then says how many.
TEST_F(StalledDisk, ADiskPastTheBoundFailsTheRunNamingTheDisk) {
    runUntilTheDiskStalls("2");
    EXPECT_EQ(waitHost(150000), 1) << diagnosis();
    const std::string failure = "the raw file could not be written: the disk fell more than 60 s behind the instrument";
    EXPECT_NE(hostOutput().find("zorvex-host: the run failed: the server reports ERROR (Acquisition: Error: " +
                                failure + ")"),
              std::string::npos)
        << hostOutput();
    EXPECT_EQ(hostOutput().find("stopped responding"), std::string::npos) << hostOutput();
    EXPECT_TRUE(holdsAWrite()) << "said while the disk still held the writer";

    // The disk goes on: the scans handed over are written, and the error
    // log says how many once the file is closed.
    ::unlink(held_.c_str());
    const std::string said = "The run failed: " + failure + "; ";
    ASSERT_TRUE(waitFor([&] { return errorLog().find(said) != std::string::npos; }, 60000)) << errorLog();
    const std::string log = errorLog();
    const size_t at = log.find(said);
    const long written = std::atol(log.c_str() + at + said.size());
    EXPECT_EQ(log.substr(at, log.find_first_of("\r\n", at) - at),
              said + zx::cformat("%ld scans were written to %s.", written, raw_.c_str()));
    EXPECT_EQ(log.find("stopped responding"), std::string::npos) << log;
    EXPECT_GT(written, before_);
    EXPECT_EQ(scanCount(raw_), written);
    EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(written));
    EXPECT_EQ(bridgeScanCount(raw_), written);
    expectSampleScans(raw_, written);
    EXPECT_LT(largestStep(startTimes(raw_)), 5.0 / 60);
    // The run's end passed the one end: the tune program can take the
    // tune/acquisition mutex as it starts.
    EXPECT_TRUE(tuneProgramCouldStart());
}

// Mended: PrepareForRun waited for its raw file's creation on the thread
// that serves every call: a creation held 12 or 20 s made the project's own
// host fail at its 10 s call time-out ("the instrument server stopped
// answering"), never hearing the disk's reason, left a raw file of no scan
// once the server gave the run up, and kept every other client waiting as
// long. Sound behaviour: no call waits for the disk. The creation held 12 s
// and 20 s, the project's own host's run is whole; held past the bound
// (70 s), the host is told the disk's reason and no raw file is left; a
// status client is answered within a second throughout.
TEST_F(HostRun, ARawFileTheDiskTakesLongToMakeHoldsUpNoCall) {
    const std::string creating = dir_.path() + "/creating";
    std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_faultvfs.so"));
    env.push_back("ZORVEX_TEST_HOLD_CREATION=" + creating);
    struct Case {
        int seconds;  // the creation is held this long
        bool whole;   // else past the bound
    } cases[] = {{12, true}, {20, true}, {70, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(zx::cformat("held %d s", c.seconds));
        ComPtr<IDispatch> statusClient;
        raw_ = zx::installDir() + zx::cformat("/data/slow%d.raw", c.seconds);
        startHost(env, 120);
        // The creation held: the status client (made once the host's server
        // runs, on the file layer) is answered within a second meanwhile,
        // and the disk lets go once the time has passed.
        using Clock = std::chrono::steady_clock;
        Clock::time_point heldAt{};
        Clock::duration slowest{};
        int rc = -1;
        ASSERT_TRUE(waitFor(
            [&] {
                const bool held = std::filesystem::exists(creating);
                if (held && heldAt == Clock::time_point{}) heldAt = Clock::now();
                if (held && Clock::now() - heldAt >= std::chrono::seconds(c.seconds)) ::unlink(creating.c_str());
                if (!statusClient && heldAt != Clock::time_point{}) statusClient = create(acqhost::kProgIdStatus);
                if (statusClient) {
                    // Only this thread lets the disk go, between two calls:
                    // a call that waited for the disk would wait for its
                    // time-out (10 s) and fail.
                    const Clock::time_point asked = Clock::now();
                    Variant line;
                    EXPECT_EQ(call(statusClient.get(), 1, {}, &line, DISPATCH_PROPERTYGET), S_OK);
                    slowest = std::max(slowest, Clock::now() - asked);
                }
                return (rc = exited(host_)) >= 0;
            },
            200000))
            << diagnosis();
        host_ = -1;
        // The instrument was there throughout: what the run met is the
        // disk alone.
        EXPECT_EQ(exited(device_), -1) << "the simulated instrument ended during the case";
        EXPECT_NE(heldAt, Clock::time_point{}) << "the creation was held";
        // Generous on a loaded machine (a sanitizer's build on two busy
        // cores); what the disk holds is counted in tens of seconds.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 5000)
            << "a status client waits for no disk";
        EXPECT_EQ(hostOutput().find("stopped answering"), std::string::npos) << hostOutput();
        if (c.whole) {
            EXPECT_EQ(rc, 0) << diagnosis();
            const long kept = scanCount(raw_);
            EXPECT_GE(kept, 3);
            EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(kept));
            expectSampleScans(raw_, kept);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(hostOutput().find("could not be created: the disk took more than 60 s"), std::string::npos)
                << hostOutput();
            // Made once the disk lets go, the file of the preparation taken
            // back is closed and removed.
            const Clock::time_point due = heldAt + std::chrono::seconds(c.seconds);
            if (Clock::now() < due)
                zx::msg::waitKeepingCalls(
                    [] { return false; },
                    int(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()));
            ::unlink(creating.c_str());
            EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(raw_); }, 30000)) << "no empty raw file";
        }
        // The next case's server is a new one (the file layer holds one
        // creation in a process).
        statusClient = nullptr;
        ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 30000)) << diagnosis();
    }
    const std::string errors = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    EXPECT_EQ(errors.find("The run failed"), std::string::npos) << errors;
}

// Sound behaviour: every file of a host run's preparation is done off the
// thread that serves calls. With the sync of the tune kept for the run held
// by the disk 20 s (the first file the preparation writes), the host's own
// calls, a status client's and a second virtual instrument's are answered
// while the disk still holds it: the disk can only let go once this thread
// lets it, after each call has come back, so a call that waited for it
// would wait until its time-out. The run waits in DOWNLOADING meanwhile
// (the status line says it waits for the disk), and records whole once the
// disk lets go. (Before, every call waited for the sync: held 20 s, the
// host gave up on a server that did not answer.)
TEST_F(HostRun, TheKeptTunesSyncHeldByTheDiskHoldsUpNoCallAndTheRunRecordsWhole) {
    const std::string syncing = dir_.path() + "/syncing";
    std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_holdsync.so"));
    env.push_back("ZORVEX_TEST_HOLD_SYNC=" + syncing);
    env.push_back("ZORVEX_TEST_HOLD_SYNC_OF=RunTune.tune");
    startHost(env, 120);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(syncing); }, 60000)) << diagnosis();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point heldAt = Clock::now();
    ComPtr<IDispatch> status = create(acqhost::kProgIdStatus);
    ComPtr<IDispatch> other = create(acqhost::kProgIdVirInst);
    ASSERT_TRUE(status && other);
    int answered = 0;
    Clock::duration slowest{};
    bool saidTheDisk = false;
    std::string line;
    while (Clock::now() - heldAt < std::chrono::seconds(20)) {
        const Clock::time_point asked = Clock::now();
        Variant text, state;
        ASSERT_EQ(call(status.get(), 1, {}, &text, DISPATCH_PROPERTYGET), S_OK) << "answered while the disk holds";
        ASSERT_EQ(call(other.get(), 1, {}, &state), S_OK) << "answered while the disk holds";
        slowest = std::max(slowest, Clock::now() - asked);
        ++answered;
        line = bstrToUtf8(text.bstrVal);
        if (line == "Acquisition: Downloading: waiting for the disk to read the run's method and tune files")
            saidTheDisk = true;
        ASSERT_TRUE(std::filesystem::exists(syncing)) << "the disk still holds the sync";
        zx::msg::waitKeepingCalls([] { return false; }, 100);
    }
    ::unlink(syncing.c_str());
    EXPECT_GE(answered, 20);
    EXPECT_TRUE(saidTheDisk) << line;
    // Generous on a loaded machine; a call that waited for the disk would
    // have waited until the disk let go.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 5000);
    other = nullptr;
    status = nullptr;
    ASSERT_EQ(waitHost(120000), 0) << diagnosis();
    EXPECT_EQ(hostOutput().find("stopped answering"), std::string::npos) << hostOutput();
    const long kept = scanCount(raw_);
    EXPECT_GE(kept, 3);
    EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(kept));
    expectSampleScans(raw_, kept);
}

// Sound behaviour: a start the host asks for at once after its preparation,
// before the run is ready (its raw file still being made, its method still
// going to the instrument), is kept and made once the run is ready: the run
// records whole. StartRun answers TRUE as hosts expect. (Before, the
// instrument ran the whole method while the host read DOWNLOADING, no scan
// was written and the empty raw file was removed.)
TEST_F(HostRun, AStartAskedBeforeTheRunIsReadyIsMadeOnceItIsReadyAndTheRunRecordsWhole) {
    const std::string creating = dir_.path() + "/creating";
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "its raw file's creation held" : "at once");
        raw_ = zx::installDir() + (held ? "/data/held.raw" : "/data/atonce.raw");
        // The test as the host; its server takes the test file layer under
        // SQLite, which holds the creation of its first raw file when asked.
        ComPtr<IDispatch> vi =
            hostInstrumentOnFaultLayer(held ? "ZORVEX_TEST_HOLD_CREATION=" + creating : "ZORVEX_TEST_NONE=1");
        ASSERT_TRUE(vi);
        auto status = [&] { return statusOf(vi.get()); };
        ASSERT_EQ(call(vi.get(), 6, {}), S_OK);        // Lock
        ASSERT_EQ(call(vi.get(), 10, {i4(1)}), S_OK);  // operate
        Variant prepared, started;
        ASSERT_EQ(call(vi.get(), 5, {text(raw_), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)},
                       &prepared),
                  S_OK);
        ASSERT_EQ(prepared.boolVal, VARIANT_TRUE);
        if (held) {
            ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(creating); }, 30000));
        }
        ASSERT_EQ(call(vi.get(), 3, {}, &started), S_OK);  // StartRun, at once
        EXPECT_EQ(started.boolVal, VARIANT_TRUE);
        const LONG now = status();
        EXPECT_TRUE(now == MSIO_VI_DOWNLOADING || now == MSIO_VI_PREPARINGFORRUN) << now;
        if (held) {
            EXPECT_EQ(status(), MSIO_VI_DOWNLOADING) << "the run waits for its file";
            ::unlink(creating.c_str());
        }
        // The host follows the run to its end (its polls see POSTRUN).
        std::vector<LONG> seen;
        ASSERT_TRUE(waitFor(
            [&] {
                const LONG s = status();
                if (seen.empty() || seen.back() != s) seen.push_back(s);
                return s == MSIO_VI_READYTODOWNLOAD && std::count(seen.begin(), seen.end(), MSIO_VI_RUNNING) > 0;
            },
            90000))
            << ::testing::PrintToString(seen);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), MSIO_VI_ERROR), 0) << ::testing::PrintToString(seen);
        ASSERT_EQ(call(vi.get(), 7, {}), S_OK);  // Unlock
        vi = nullptr;
        const long kept = scanCount(raw_);
        EXPECT_GE(kept, 3);
        EXPECT_EQ(sqlite(raw_, kScanEventsInOrder), expectedCycles(kept));
        expectSampleScans(raw_, kept);
        // The next case's server is a new one, with its own file layer.
        ASSERT_TRUE(waitFor([&] { return serversOn(serverBus_->address()).empty(); }, 30000)) << diagnosis();
    }
}
