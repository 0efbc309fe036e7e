// The tune program across processes: the simulated instrument (acqhost
// --link=device, a root and a bus of its own), the instrument server
// (acqhost on the "Client" link) and the tune program started with
// -ShowTune offscreen beside the server, which saves a capture of its
// window once scans have arrived.
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "acqhost/app/tests/server_client.h"
#include "acqhost/sim/SimulatedInstrument.h"
#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "velorin/shell/FrameResources.h"
#include "platform/bus/bus.h"
#include "platform/gui/app.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/VelorinApp.h"
#include "velorin/shell/VelorinView.h"
#include "velorin/shell/tests/shell_fixture.h"
#include "velorin/shell/tests/tune_processes.h"

using shelltest::bin;
using shelltest::TuneProcesses;

namespace {

// The tune program with -ShowTune; once enough batches of scans have been
// shown it writes what its window shows (a capture and a description) to
// the folder given and closes, as a SIGTERM would.
ZX_CHILD_MAIN(velorin_live) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    const std::string out = args.at(0);
    const int batches = std::stoi(args.at(1));
    // "outlive": once the scans were shown, wait for the server to go and
    // describe the window then.
    const bool outlive = args.size() > 2 && args[2] == "outlive";
    bool waitingForLoss = false;
    zx::gui::ensureApplication("velorin");
    CVelorinApp app;
    QTimer probe;
    int ticks = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CMainFrame* frame = app.GetMainFrame();
        CVelorinView* view = frame ? frame->GetView() : nullptr;
        if (!view) return;
        frame->IdleUpdate();
        zx::gui::StatusBar* bar = frame->GetStatusBar();
        const std::string rate = bar->GetPaneText(bar->CommandToIndex(ID_INDICATOR_SPEED));
        // Scans shown, and the server measured its read channel's rate.
        const bool enough = view->GetBatchRepaints() >= batches && !rate.empty() && rate != "Unavailable" &&
                            std::stoul(rate) > 0;
        if (outlive && enough && !waitingForLoss) {
            waitingForLoss = true;
            std::ofstream(out + "/ready") << "ready";
            ticks = 0;
        }
        if (waitingForLoss) {
            // The pane and the view each learn it from a call of their own.
            if ((rate != "Unavailable" || !view->IsServerUnavailable()) && ++ticks < 300) return;
        } else if (!enough && ++ticks < 300) {
            return;  // 60 s at most
        }
        probe.stop();
        frame->IdleUpdate();
        view->OnExitSizeMove();
        view->repaint();
        frame->grab().toImage().save(QString::fromStdString(out + "/window.png"));
        std::ofstream d(out + "/window.txt");
        d << "title=" << frame->GetWindowText() << "\n";
        d << "batches=" << view->GetBatchRepaints() << "\n";
        zx::gui::StatusBar* s = frame->GetStatusBar();
        d << "speed=" << s->GetPaneText(s->CommandToIndex(ID_INDICATOR_SPEED)) << "\n";
        d << "rows=" << view->GetPeakList()->GetDataRows() << "\n";
        d << "unavailable=" << view->IsServerUnavailable() << "\n";
        CTunePeaks* peaks = view->GetPeaks();
        const QPoint origin = view->mapTo(frame, QPoint(0, 0));
        for (int i = 0; i < peaks->GetXAxisCount(); ++i) {
            double mass = 0, intensity = 0;
            peaks->GetTraceBasePeak(i, 0, mass, intensity);
            const CAxis* x = peaks->GetXAxis(i);
            zx::gui::Point at;
            const bool placed = peaks->GetPixelPosOfValue(i, 0, mass, peaks->GetYAxis(i)->GetEnd() * 0.02, at);
            d << "plot=" << i << " mass=" << zx::cformat("%.3f", mass) << " from=" << zx::cformat("%.17g", x->GetStart())
              << " to=" << zx::cformat("%.17g", x->GetEnd()) << " x=" << (placed ? at.x + origin.x() : -1) << " y=" << (placed ? at.y + origin.y() : -1)
              << "\n";
        }
        d.close();
        frame->CloseQuietly();
    });
    probe.start(200);
    return app.Main({"-ShowTune"});
}

}  // namespace

TEST_F(TuneProcesses, TheWindowShowsTheSimulatedPeaksLiveTitledWithTheTuneFile) {
    const pid_t tune = zx::test::spawnChild("velorin_live", {dir_.path() + "/out", "10"});
    EXPECT_EQ(zx::test::waitChild(tune, 90000), 0);
    const auto d = description();
    ASSERT_FALSE(d.empty()) << zx::test::readFile(dir_.path() + "/server.log");
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    EXPECT_EQ(d.at("title"), zx::mapPath(tuneFile) + " - Velorin") << "the file as this machine names it";
    EXPECT_GE(std::stoi(d.at("batches")), 10);
    EXPECT_GT(std::stoi(d.at("rows")), 0);
    const std::string speed = d.at("speed");
    EXPECT_NE(speed.find(" bytes/sec"), std::string::npos) << speed;
    EXPECT_GT(std::stoul(speed), 0u) << speed;

    const QImage shot(QString::fromStdString(dir_.path() + "/out/window.png"));
    ASSERT_FALSE(shot.isNull());
    std::filesystem::create_directories(std::filesystem::path(ZX_BIN_DIR).parent_path() / "captures" / "velorin_shell");
    shot.save(QString::fromStdString(
        (std::filesystem::path(ZX_BIN_DIR).parent_path() / "captures" / "velorin_shell" / "tune_window_live.png")
            .string()));
    ASSERT_TRUE(d.count("plot0")) << "no plot";
    for (const auto& [key, line] : d) {
        if (key.rfind("plot", 0) != 0) continue;
        std::istringstream in(line);
        std::string tok;
        double mass = 0, from = 0, to = 0;
        int x = -1, y = -1;
        while (in >> tok) {
            const auto eq = tok.find('=');
            const std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
            if (k == "mass") mass = zx::cstrtod(v.c_str());
            if (k == "from") from = zx::cstrtod(v.c_str());
            if (k == "to") to = zx::cstrtod(v.c_str());
            if (k == "x") x = std::stoi(v);
            if (k == "y") y = std::stoi(v);
        }
        // The base peak is one of the simulated sample's peaks.
        bool simulated = false;
        for (const zx::sim::SimPeak& p : zx::sim::PeaksInRange(from, to)) simulated |= std::abs(p.mass - mass) < 0.5;
        EXPECT_TRUE(simulated) << line;
        // The trace stands there, just above the axis: not the plot's background.
        ASSERT_TRUE(x >= 0 && y >= 0 && x < shot.width() && y < shot.height()) << line;
        const QRgb bg = shot.pixel(x, std::max(0, y - 200));
        bool trace = false;
        for (int dx = -2; dx <= 2; ++dx) trace |= shot.pixel(std::clamp(x + dx, 0, shot.width() - 1), y) != bg;
        EXPECT_TRUE(trace) << line;
    }
}

// The server killed while the tune program runs: the program stays up, shows
// the link as unavailable and ends cleanly.
TEST_F(TuneProcesses, TheServerKilledLeavesTheProgramUpShowingTheLinkUnavailable) {
    const pid_t tune = zx::test::spawnChild("velorin_live", {dir_.path() + "/out", "3", "outlive"});
    ASSERT_TRUE(zx::test::waitUntil([&] { return std::filesystem::exists(dir_.path() + "/out/ready"); }, 60000));
    for (int pid : acqtest::serversOn(serverBus_->address())) ::kill(pid, SIGKILL);
    ::kill(server_, SIGKILL);
    zx::test::waitChild(server_, 10000);
    server_ = -1;
    EXPECT_EQ(zx::test::waitChild(tune, 90000), 0);
    const auto d = description();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.at("speed"), "Unavailable");
    EXPECT_EQ(d.at("unavailable"), "1");
}
