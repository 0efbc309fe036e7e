// The tune program's live scan display on the simulated instrument and the
// server: four scan events of 2000-amu profile scans at 64 points per amu,
// 0.1 s scan time, the tune window offscreen and painting. Reported beside
// each other from the same run:
//  - scans_fanned_per_s: scan events the tune program's poll handed to its
//    displays, per second;
//  - scans_uploaded_per_s: scans the server read from the instrument in that
//    time (its read channel's rate over the bytes of one scan), the anchor;
//    fanned_share is their ratio (target >= 0.99);
//  - ui_busy_share: the user-interface thread's CPU time over the wall time
//    (target <= 0.5).
// The three processes are the simulated instrument (acqhost
// --link=device), the server (acqhost on the "Client" link) and this one as
// the tune program, each pair of roots on buses of their own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/bus/bus.h"
#include "platform/gui/app.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"

namespace {

namespace fs = std::filesystem;

std::string binDir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(126);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Setup {
    fs::path dir;
    std::unique_ptr<zx::bus::PrivateDaemon> serverBus, deviceBus;
    pid_t device = -1, server = -1;
    std::unique_ptr<CVelorinApp> app;
    bool ok = false;

    Setup() {
        dir = fs::temp_directory_path() / ("zx-bench-tune-live-" + std::to_string(::getpid()));
        for (const char* sub : {"device", "server", "pipes", "server-bus", "device-bus"}) fs::create_directories(dir / sub);
        serverBus = std::make_unique<zx::bus::PrivateDaemon>((dir / "server-bus").string());
        deviceBus = std::make_unique<zx::bus::PrivateDaemon>((dir / "device-bus").string());
        if (!serverBus->ok() || !deviceBus->ok()) return;
        const std::string bin = binDir();
        ::setenv("ZORVEX_PIPE_DIR", (dir / "pipes").c_str(), 1);
        ::setenv("ZORVEX_ROOT", (dir / "device").c_str(), 1);
        ::setenv("ZORVEX_BUS_ADDRESS", deviceBus->address().c_str(), 1);
        device = spawn({bin + "/acqhost", "--link=device"}, (dir / "device.log").string());
        ::setenv("ZORVEX_ROOT", (dir / "server").c_str(), 1);
        ::setenv("ZORVEX_BUS_ADDRESS", serverBus->address().c_str(), 1);
        if (std::system(("'" + bin + "/zorvex-demo' >/dev/null 2>&1").c_str()) != 0) return;
        if (std::system(("'" + bin + "/acqhost' --link=client /SelfRegister").c_str()) != 0) return;
        server = spawn({bin + "/acqhost", "--link=client"}, (dir / "server.log").string());
        for (int i = 0; i < 200 && !fs::exists(dir / "server/run/Global/Zorvex_Tune_Acquisition.mtx"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        zx::gui::ensureApplication("velorin");
        SetHostProcessRoleOverride(kRoleTuneProgram);
        if (!InstlinkInit()) return;
        app = std::make_unique<CVelorinApp>();
        if (!app->InitInstance({"-ShowTune"})) return;
        app->GetMainFrame()->resize(1280, 900);

        // The method: four scan events of 2000-amu profile scans at 64 points per amu, 0.1 s each.
        IMSIOHelper& link = MSIOHelper();
        try {
            // Three more scan events on control block 0 (a put on scan event 511 appends one).
            for (int i = 0; i < 3; ++i) link.SetScanEventValue(511, SEControl, 0.0);
            link.SetControlBlockValue(0, CBPeakFormat, 1.0);
            link.SetControlBlockValue(0, CBProfileRes, 64.0);
            // The instrument shares the block's scan time among the scan
            // events by weight: 0.4 s for four scans of 0.1 s each.
            link.SetControlBlockValue(0, CBScanTime, 0.4);
            // 2000 amu within the instrument's mass range.
            const double hi = std::min(CMSIOScanEvent::GetMax(SEHiMass), 2001.0);
            const double lo = std::max(CMSIOScanEvent::GetMin(SELoMass), hi - 2000.0);
            for (uint32_t se = 0; se < 4; ++se) {
                link.SetScanEventValue(se, SELoMass, lo);
                link.SetScanEventValue(se, SEHiMass, hi);
                link.SetScanEventValue(se, SEScan, 1.0);
                link.SetScanEventValue(se, SEWeight, 1.0);
                link.SetScanEventValue(se, SELoTime, 0.0);
                link.SetScanEventValue(se, SEHiTime, 0.0);
            }
            // Start acquiring (tune acquisition), as the tool bar's button does.
            link.SetControlBlockValue(0, MCBAcquMode, 1.0);
        } catch (const std::exception&) {
            return;
        }
        ok = true;
    }
    ~Setup() {
        if (app) app->ExitInstance();
        app.reset();
        InstlinkTerm();
        for (pid_t p : {server, device})
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
        serverBus.reset();
        deviceBus.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_LiveScanDisplay(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("the instrument, the server or the tune program did not start");
        return;
    }
    CVelorinView* view = s.app->GetMainFrame()->GetView();
    // The displays all on.
    for (uint32_t se = 0; se < 4; ++se) s.app->GetDocument()->SetDisplayed(se, true);
    double fanned = 0, uploaded = 0, wall = 0, busy = 0;
    for (auto _ : state) {
        int64_t count = 0;
        double bytesPerScan = 0;
        view->SetFanOutObserver([&](uint32_t, const CMSIOScanEvent& e) {
            unsigned long points = 0;
            bool profile = false;
            if (e.GetScanInfo(points, profile)) bytesPerScan = 104.0 + 4.0 * points;
            ++count;
        });
        // Warm up until scans flow (and the server has measured its rate), then measure ten seconds of the loop.
        s.app->StartPump();
        QTimer::singleShot(15000, [] { QCoreApplication::exit(0); });
        QApplication::exec();
        count = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = threadCpuSeconds();
        // The server's read channel rate, sampled through the run.
        double rateSum = 0;
        int rateSamples = 0;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            try {
                rateSum += MSIOHelper().GetCurrentUploadTransferSpeed();
                ++rateSamples;
            } catch (const std::exception&) {
            }
        });
        sampler.start(500);
        QTimer::singleShot(10000, [] { QCoreApplication::exit(0); });
        QApplication::exec();
        sampler.stop();
        const double c1 = threadCpuSeconds();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        s.app->StopPump();
        view->SetFanOutObserver({});
        // Scans uploaded: the bytes the server read per second over the bytes of one scan.
        const double rate = rateSamples > 0 ? rateSum / rateSamples : 0;
        fanned += double(count);
        if (std::getenv("ZX_BENCH_DEBUG"))
            std::fprintf(stderr, "fan-outs %lld, read rate %.0f B/s (%d samples), %.0f bytes a scan\n", (long long)count,
                         rate, rateSamples, bytesPerScan);
        if (bytesPerScan > 0) uploaded += rate / bytesPerScan * seconds;
        wall += seconds;
        busy += c1 - c0;
    }
    state.counters["scans_fanned_per_s"] = wall > 0 ? fanned / wall : 0;
    state.counters["scans_uploaded_per_s"] = wall > 0 ? uploaded / wall : 0;
    state.counters["fanned_share"] = uploaded > 0 ? fanned / uploaded : 0;
    state.counters["ui_busy_share"] = wall > 0 ? busy / wall : 0;
}
BENCHMARK(BM_LiveScanDisplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
