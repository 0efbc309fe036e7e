// The tune program's live scan display on the simulated instrument and the
// server: four scan events of 2000-amu profile scans at 64 points per amu,
// 0.1 s scan time, the tune window offscreen and painting. Reported beside
// each other from the same run:
//  - scans_fanned_per_s: scans the tune program's poll handed to its
//    displays, per second (a scan event handed out again with the same
//    scan, for its read-backs, counts once);
//  - scans_uploaded_per_s: scans the server read from the instrument in that
//    time (its read channel's rate over the bytes of one scan packet), the
//    anchor; fanned_share is their ratio (target >= 0.99);
//  - scans_numbered_per_s: the cross-check of the anchor, the instrument's
//    scan numbers the displays saw over the run's time (what the
//    instrument made and the server took, whether shown or not);
//  - ui_busy_share: the user-interface thread's CPU time over the wall time
//    (target <= 0.5).
// Three repetitions by default (each 45 s: a warm-up and the measured 30 s),
// their median reported. The programs it starts are built beside it; one
// that is missing, or a set-up that fails, fails the program; so does a
// tune acquisition that the server ends before the measured time is over
// (its raw file could not be written: a full disk ...), with the server's
// reason.
// The three processes are the simulated instrument (acqhost
// --link=device), the server (acqhost on the "Client" link) and this one as
// the tune program, each pair of roots on buses of their own. The set-up
// goes the product's ways: the instrument put in operate through the
// server's host object, as a host does (the tool bar's Start Acquiring is
// enabled only with the source on); the four scan events made as the
// Options dialog's number of tune masses makes them (ApplyTuneMasses: one
// control block each, the structure completed and downloaded, after which
// the "Tune" mode runs the instrument); their values put; then acquiring
// started through the tool bar button's command once its rule enables it.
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
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "bench_main.h"
#include "bus_bench.h"
#include "host_calls.h"
#include "scratch.h"
#include "acqhost/link/Packet.h"
#include "corekit/MSStrings.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/bus/bus.h"
#include "platform/gui/app.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "platform/kobj/process.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"

namespace {

namespace fs = std::filesystem;

using zx::bench::bin;
using zx::bench::runProgram;

constexpr uint32_t kScanEvents = 4;
constexpr double kScanTime = 0.1;  // s, each scan's (the simulated instrument paces every scan by its block's)
constexpr int kMeasureMs = 30000;

// Runs the event loop until done() holds or ms have passed; done()'s last answer.
bool pumpUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The last line of the server's error logs (below root) that says the
// acquisition failed, empty when none does.
std::string acquisitionFailureLogged(const fs::path& root) {
    std::string found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != "XERROR.LOG") continue;
        std::ifstream log(it->path());
        for (std::string line; std::getline(log, line);)
            if (line.find("acquisition failed") != std::string::npos) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                found = line;
            }
    }
    return found;
}

struct Setup {
    zx::bench::Scratch scratch{"zx-bench-tune-live"};
    fs::path dir = scratch.path();
    std::unique_ptr<zx::bus::PrivateDaemon> serverBus, deviceBus;
    pid_t device = -1, server = -1;
    std::unique_ptr<CVelorinApp> app;
    bool ok = false;
    std::string failure = "the instrument, the server or the tune program did not start";
    // What the server told the tune program in message boxes (answered OK).
    std::vector<std::string> told;

    Setup() {
        for (const char* program : {"acqhost", "zorvex-install"})
            if (::access(bin(program).c_str(), X_OK) != 0) {
                failure = std::string(program) + " is not built beside this program";
                return;
            }
        for (const char* sub : {"device", "server", "pipes", "server-bus", "device-bus"}) fs::create_directories(dir / sub);
        serverBus = std::make_unique<zx::bus::PrivateDaemon>((dir / "server-bus").string());
        deviceBus = std::make_unique<zx::bus::PrivateDaemon>((dir / "device-bus").string());
        if (!serverBus->ok() || !deviceBus->ok()) {
            failure = "the buses did not start: " + zx::bench::busFailure();
            return;
        }
        ::setenv("ZORVEX_PIPE_DIR", (dir / "pipes").c_str(), 1);
        ::setenv("ZORVEX_ROOT", (dir / "server").c_str(), 1);
        ::setenv("ZORVEX_BUS_ADDRESS", serverBus->address().c_str(), 1);
        device = zx::startProgram({bin("acqhost"), "--link=device"},
                                  {"ZORVEX_ROOT=" + (dir / "device").string(),
                                   "ZORVEX_BUS_ADDRESS=" + deviceBus->address()},
                                  (dir / "device.log").string());
        const std::string log = (dir / "programs.log").string();
        if (device < 0 || runProgram({bin("zorvex-install"), "--link=client"}, {}, log) != 0) return;
        server = zx::startProgram({bin("acqhost"), "--link=client"}, {}, (dir / "server.log").string());
        for (int i = 0; i < 200 && !fs::exists(dir / "server/run/Global/Zorvex_Tune_Acquisition.mtx"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        zx::bench::ownQtRuntimeFolder();
        zx::gui::ensureApplication("velorin");
        SetHostProcessRoleOverride(kRoleTuneProgram);
        if (!InstlinkInit()) return;
        // Nobody answers a message box here: the text is kept, the reason
        // of a tune acquisition that the server ended (its raw file could
        // not be written).
        zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
            if (p.kind == zx::gui::Prompt::Kind::MessageBox) told.push_back(p.text);
            return zx::gui::Answer::with(zx::gui::IDOK);
        });
        app = std::make_unique<CVelorinApp>();
        if (!app->InitInstance({"-ShowTune"})) return;
        app->GetMainFrame()->resize(1280, 900);

        // The instrument in operate, as the host puts it.
        {
            zx::com::ComPtr<IDispatch> vi = zx::bench::virInst();
            if (!vi || !zx::bench::call(vi.get(), zx::bench::kOperate, {zx::com::variantI4(1)})) {
                failure = "the server's host object did not put the instrument in operate";
                return;
            }
        }

        // The method: four scan events of 2000-amu profile scans at 64 points per amu, 0.1 s each.
        IMSIOHelper& link = MSIOHelper();
        try {
            // Four scan events on blocks of their own, the structure
            // completed (a bare put on scan event 511 starts a new
            // structure that only a put of the acquisition control
            // completes: before that no download and no scan).
            link.ApplyTuneMasses(kScanEvents, 0);
            for (uint32_t cb = 0; cb < kScanEvents; ++cb) {
                link.SetControlBlockValue(cb, CBPeakFormat, MSIO_PEAK_PROFILE);
                link.SetControlBlockValue(cb, CBProfileRes, 64.0);
                // Every scan takes its block's scan time.
                link.SetControlBlockValue(cb, CBScanTime, kScanTime);
            }
            // 2000 amu within the instrument's mass range.
            const double hi = std::min(CMSIOScanEvent::GetMax(SEHiMass), 2001.0);
            const double lo = std::max(CMSIOScanEvent::GetMin(SELoMass), hi - 2000.0);
            for (uint32_t se = 0; se < kScanEvents; ++se) {
                link.SetScanEventValue(se, SELoMass, lo);
                link.SetScanEventValue(se, SEHiMass, hi);
                link.SetScanEventValue(se, SEScan, 1.0);
                link.SetScanEventValue(se, SEWeight, 1.0);
                link.SetScanEventValue(se, SELoTime, 0.0);
                link.SetScanEventValue(se, SEHiTime, 0.0);
            }
        } catch (const std::exception& e) {
            failure = std::string("the method could not be set: ") + e.what();
            return;
        }
        // Start acquiring (tune acquisition) through the tool bar's button,
        // once its rule enables it.
        CMainFrame* frame = app->GetMainFrame();
        auto startEnabled = [&] {
            zx::gui::CmdUI ui;
            ui.id = ID_START_ACQUIRING;
            frame->RouteUpdate(ui);
            return ui.enabled;
        };
        if (!pumpUntil(startEnabled, 10000)) {
            double v[4] = {-1, -1, -1, -1};
            const MSIOCBDataMember members[4] = {MCBAcquMode, MCBAcquControl, CBOperate, CBLCNitrogen};
            for (int k = 0; k < 4; ++k) link.GetControlBlockValue(0, members[k], v[k]);
            failure = "Start Acquiring stayed disabled: mode " + std::to_string(v[0]) + ", control " +
                      std::to_string(v[1]) + ", operate " + std::to_string(v[2]) + ", nitrogen " + std::to_string(v[3]);
            return;
        }
        frame->SendMessage(zx::gui::WM_COMMAND, ID_START_ACQUIRING);
        double mode = 0;
        if (!pumpUntil([&] { return link.GetControlBlockValue(0, MCBAcquMode, mode) && mode == 1.0; }, 5000)) {
            failure = "tune acquisition did not start";
            if (const std::string why = toldText(); !why.empty()) failure += ": " + why;
            return;
        }
        told.clear();
        ok = true;
    }
    // Why tune acquisition no longer runs as it was started; empty while it
    // does.
    std::string acquisitionFailure() {
        double mode = -1, control = -1;
        const bool read = MSIOHelper().GetControlBlockValue(0, MCBAcquMode, mode) &&
                          MSIOHelper().GetControlBlockValue(0, MCBAcquControl, control);
        if (read && mode == 1.0) return {};
        std::string why = toldText();
        if (why.empty()) why = acquisitionFailureLogged(dir / "server");
        if (why.empty())
            why = read ? "tune acquisition stopped (acquisition mode " + std::to_string(mode) + ", control " +
                             std::to_string(control) + ")"
                       : "the server's control block cannot be read";
        return "the server's acquisition failed: " + why;
    }
    // The message boxes' texts, on one line.
    std::string toldText() const {
        std::string all;
        for (const std::string& text : told) all += (all.empty() ? "" : "; ") + text;
        for (char& c : all)
            if (c == '\n' || c == '\r') c = ' ';
        return all;
    }
    ~Setup() {
        zx::gui::setAnswerHook({});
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
    }
};

// Made by the first benchmark, ended by main before the program's exit:
// the tune program's disconnect calls the server, and at exit the bus
// client's per-thread proxies are gone already.
std::unique_ptr<Setup> gSetup;

Setup& setup() {
    if (!gSetup) gSetup = std::make_unique<Setup>();
    return *gSetup;
}

void BM_LiveScanDisplay(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    CVelorinView* view = s.app->GetMainFrame()->GetView();
    // The displays all on.
    for (uint32_t se = 0; se < kScanEvents; ++se) s.app->GetDocument()->SetDisplayed(se, true);
    double fanned = 0, uploaded = 0, numbered = 0, wall = 0, busy = 0;
    for (auto _ : state) {
        int64_t count = 0;
        double bytesPerScan = 0;
        // The instrument's scan numbers seen in the measured time.
        int32_t firstNumber = -1, lastNumber = -1;
        bool measuring = false;
        // Each scan event's last scan handed out: a scan event fanned out
        // again for its read-backs alone is no new scan.
        std::map<uint32_t, int32_t> shown;
        view->SetFanOutObserver([&](uint32_t index, const CMSIOScanEvent& e) {
            unsigned long points = 0;
            bool profile = false;
            if (!e.GetScanInfo(points, profile) || points == 0) return;  // no scan in it
            // A scan packet on the link: its header, the scan head, the words.
            bytesPerScan = double(zx::link::kHeaderSize + kScanHeadSize) + 4.0 * double(points);
            const int32_t n = e.GetScanIndex().m_nScanNumber;
            const auto at = shown.find(index);
            const bool fresh = at == shown.end() || at->second != n;
            shown[index] = n;
            if (!measuring || !fresh) return;
            if (firstNumber < 0) firstNumber = n;
            lastNumber = std::max(lastNumber, n);
            ++count;
        });
        // Warm up until scans flow (and the server has measured its rate),
        // then measure 30 s of the loop: some 300 scans, so that one scan
        // more or less is well below the 1 % the target leaves, and over
        // three of the server's rate windows (1.1 x the longest scan time,
        // 8.8 s).
        s.app->StartPump();
        QTimer::singleShot(15000, [] { QCoreApplication::exit(0); });
        QApplication::exec();
        if (const std::string why = s.acquisitionFailure(); !why.empty()) {
            s.app->StopPump();
            view->SetFanOutObserver({});
            state.SkipWithError(why.c_str());
            return;
        }
        count = 0;
        measuring = true;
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
        QTimer::singleShot(kMeasureMs, [] { QCoreApplication::exit(0); });
        QApplication::exec();
        sampler.stop();
        measuring = false;
        const double c1 = threadCpuSeconds();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        s.app->StopPump();
        view->SetFanOutObserver({});
        // Figures of a run whose acquisition the server ended are no figures.
        if (const std::string why = s.acquisitionFailure(); !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        // Scans uploaded: the bytes the server read per second over the bytes of one scan.
        const double rate = rateSamples > 0 ? rateSum / rateSamples : 0;
        fanned += double(count);
        if (std::getenv("ZX_BENCH_DEBUG"))
            std::fprintf(stderr,
                         "fan-outs %lld, read rate %.0f B/s (%d samples), %.0f bytes a scan, scan numbers %d to %d in "
                         "%.1f s\n",
                         (long long)count, rate, rateSamples, bytesPerScan, firstNumber, lastNumber, seconds);
        if (bytesPerScan > 0) uploaded += rate / bytesPerScan * seconds;
        if (firstNumber >= 0) numbered += double(lastNumber - firstNumber + 1);
        wall += seconds;
        busy += c1 - c0;
    }
    state.counters["scans_fanned_per_s"] = wall > 0 ? fanned / wall : 0;
    state.counters["scans_uploaded_per_s"] = wall > 0 ? uploaded / wall : 0;
    state.counters["scans_numbered_per_s"] = wall > 0 ? numbered / wall : 0;
    state.counters["fanned_share"] = uploaded > 0 ? fanned / uploaded : 0;
    state.counters["ui_busy_share"] = wall > 0 ? busy / wall : 0;
}
BENCHMARK(BM_LiveScanDisplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int rc = zx::bench::runBenchmarks(argc, argv, {}, 3);
    gSetup.reset();
    return rc;
}
