// The demo as real processes: zorvex-demo installing the host's side on a
// fresh machine root, and scripts/run-demo running the method through the
// instrument server (simulated instrument, server and host program). The
// raw file is read with the sqlite3 command, beside the host program's own
// read-back through the host data bridge, and (with the controls built)
// shown in the axis control.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "instlink/MethodDocument.h"
#include "platform/com/server.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/demo/HostRun.h"
#include "rawscribe/demo/RawSide.h"
#if ZX_DEMO_AXIS_CONTROL
#include "rawscribe/demo/tests/host_states.h"
#include "widgetry/module/tests/ControlHost.h"
#endif

namespace {

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string demo(const std::string& args = "") {
    return std::string(ZX_BIN_DIR) + "/zorvex-demo " + args + " 2>&1";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '|');) out.push_back(f);
    return out;
}

// zorvex-demo writes the demo's method where the system is installed, and
// only there: on a root without the system it says so and writes nothing.
TEST(ZorvexDemo, WritesTheMethodWhereTheSystemIsInstalled) {
    zx::test::TempRoot root;
    std::string out;
    const std::string method = zx::installDir() + "/methods/demo.meth";
    ASSERT_EQ(zx::test::runCommand(demo(), &out), 1) << out;
    EXPECT_NE(out.find("zorvex-demo: start failed: the system is not installed in this machine root (run "
                       "zorvex-install first)"),
              std::string::npos)
        << out;
    EXPECT_FALSE(isFile(method));

    ASSERT_EQ(zx::test::runCommand(std::string(ZX_BIN_DIR) + "/zorvex-install 2>&1", &out), 0) << out;
    ASSERT_EQ(zx::test::runCommand(demo("--analysis-time 0.25"), &out), 0) << out;
    EXPECT_TRUE(isFile(method)) << method;
    EXPECT_TRUE(isFile(zx::installDir() + "/methods/demo.tune"));
    EXPECT_NE(out.find("method: " + method + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0.25 min"), std::string::npos) << out;

    for (const char* bad : {"--analysis-time 0", "--analysis-time 1,5", "--minutes 1"}) {
        EXPECT_NE(zx::test::runCommand(demo(bad), &out), 0) << bad;
        EXPECT_NE(out.find("zorvex-demo: reading the command line failed"), std::string::npos)
            << bad << ": " << out;
    }
}

// The main job through the server: the states in the host's order, progress
// while it runs, and a raw file holding each simulated scan once (a group of
// SIM scans as one scan), numbered without gaps, with its base peak where
// the simulator put it; the host program's summary names the base peaks of
// the decoded spectra, and every scan's decoded intensities sum to its
// stored total. Sound behaviour: the run's error log holds no line (the
// installation creates the settings keys that the server writes to as it
// starts); no program of the demo writes into its
// working folder (the demo runs from an empty one, which stays empty); and
// the run lasts longer (15 s) than the host program's time-out (10 s),
// which bounds each state but not the run: its end is awaited for the
// analysis time and the time-out.
TEST(RunDemo, RunsTheMethodThroughTheServer) {
    zx::test::TempDir dir;
    const std::string base = dir.path() + "/run", cwd = dir.path() + "/cwd";
    std::filesystem::create_directory(cwd);
    std::string out;
    const int rc = zx::test::runCommand(
        "cd '" + cwd + "' && ZORVEX_DEMO_BIN='" + std::string(ZX_BIN_DIR) + "' ZORVEX_DEMO_DIR='" +
            base + "' ZORVEX_DEMO_MINUTES=0.25 ZORVEX_DEMO_TIMEOUT=10 '" + ZX_SOURCE_DIR +
            "/scripts/run-demo' 2>&1",
        &out);
    EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "written into the working folder";
    // The server's debug log says what a run that did not end waited for.
    ASSERT_EQ(rc, 0) << out << "server's debug log:\n"
                     << zx::test::readFile(base + "/server/run/debug.log");

    // A normal run's error logs hold no error: nothing of the system's
    // installation, the server's or the instrument's start or the run went
    // wrong.
    for (const char* root : {"/server", "/device"})
        EXPECT_EQ(zx::test::readFile(base + root + "/install/XERROR.LOG"), "") << root;

    std::string order;
    EXPECT_EQ(zx::test::awaitedHostStates(out, &order), zx::test::kAwaitedHostStates) << out;
    EXPECT_EQ(order, "") << out;
    EXPECT_NE(out.find("scans written"), std::string::npos) << out;

    const std::string raw = base + "/server/install/data/demo.raw";
    std::string rows;
    ASSERT_EQ(zx::test::runCommand("sqlite3 -readonly '" + raw +
                                       "' 'SELECT scan_number, scan_type_index, base_peak_mass "
                                       "FROM scan_index ORDER BY scan_number'",
                                   &rows),
              0);
    const std::vector<std::string> scans = lines(rows);
    ASSERT_GE(scans.size(), 9u) << "three cycles at least" << rows;
    EXPECT_NE(out.find(zx::cformat(": %zu scans, ", scans.size())), std::string::npos)
        << "the host program's read-back counts the same scans\n"
        << out;
    // Each cycle of the simulated instrument: the profile scan, the centroid
    // scan and the three SIM scans (one scan in the file), numbered 1, 2,
    // 3 ... in the file.
    const double basePeak[3] = {118.1, 322.0, NAN};
    for (size_t k = 0; k < scans.size(); ++k) {
        const std::vector<std::string> f = fields(scans[k]);
        ASSERT_EQ(f.size(), 3u) << scans[k];
        const int type = std::stoi(f[1]);
        const long number = std::stol(f[0]);
        const double mass = zx::cstrtod(f[2].c_str());
        EXPECT_EQ(type, int(k % 3)) << scans[k];
        EXPECT_EQ(number, long(k + 1)) << scans[k];
        if (type < 2)
            EXPECT_NEAR(mass, basePeak[type], 0.05) << scans[k];
        else
            EXPECT_TRUE(mass == 150.0 || mass == 250.5 || mass == 350.0) << scans[k];
    }
    // Beside the scans: a status-log record each, the tune record and the
    // method's three scan events.
    std::string counts;
    ASSERT_EQ(zx::test::runCommand(
                  "sqlite3 -readonly '" + raw +
                      "' 'SELECT (SELECT count(*) FROM status_log), (SELECT count(*) FROM "
                      "tune_data), (SELECT count(*) FROM scan_event)'",
                  &counts),
              0);
    EXPECT_EQ(counts, zx::cformat("%zu|1|3\n", scans.size()));

    // The summary: per mass range the base peaks of the decoded spectra,
    // each at a simulated mass (a profile scan's within its point step).
    const std::map<std::string, std::vector<double>> simulated = {
        {"50.00-500.00", {322.0}}, {"100.00-200.00", {118.1}}, {"149.50-350.50", {150.0, 250.5, 350.0}}};
    auto atSimulatedMass = [&](const std::string& range, double mass) {
        for (double m : simulated.at(range))
            if (std::fabs(mass - m) < 0.03) return true;
        return false;
    };
    std::map<std::string, int> summarised;
    for (const std::string& line : lines(out)) {
        const std::string head = "zorvex-host:   m/z ";
        if (line.rfind(head, 0) != 0) continue;
        const std::string range = line.substr(head.size(), line.find(':', head.size()) - head.size());
        ASSERT_TRUE(simulated.count(range)) << line;
        int n = 0, total = 0;
        for (size_t at = line.find(" m/z ", head.size()); at != std::string::npos; at = line.find(" m/z ", at + 1)) {
            // " m/z <mass> (<count>)": the mass in the "C" locale's form.
            const size_t from = at + 5, space = line.find(" (", from);
            ASSERT_NE(space, std::string::npos) << line;
            const char* count = line.c_str() + space + 2;
            const auto [end, err] = std::from_chars(count, line.c_str() + line.size(), n);
            ASSERT_TRUE(err == std::errc() && *end == ')') << line;
            EXPECT_TRUE(atSimulatedMass(range, zx::cstrtod(line.substr(from, space - from).c_str()))) << line;
            total += n;
        }
        summarised[range] = total;
    }
    EXPECT_EQ(summarised.size(), 3u) << out;
    // A run may end inside a cycle: each range counts the scans of its own
    // scan event.
    const std::map<std::string, size_t> eventOf = {{"100.00-200.00", 0}, {"50.00-500.00", 1}, {"149.50-350.50", 2}};
    for (const auto& [range, n] : summarised)
        EXPECT_EQ(n, int((scans.size() + 2 - eventOf.at(range)) / 3)) << range;
    EXPECT_NE(out.find(zx::cformat("decoded intensities sum to the stored TIC in %zu of %zu scans",
                                   scans.size(), scans.size())),
              std::string::npos)
        << out;

#if ZX_DEMO_AXIS_CONTROL
    // The axis control shows the whole run: it reads the scans from the
    // first number to the last, so its chromatogram ends at the last scan.
    zx::test::TempRoot viewer;
    CoInitialize(nullptr);
    ASSERT_EQ(zx::com::registerModule("Hostbridge.dll"), S_OK);
    ASSERT_EQ(ctltest::registerControls(), S_OK);
    std::string last;
    ASSERT_EQ(zx::test::runCommand("sqlite3 -readonly '" + raw + "' 'SELECT max(start_time) FROM scan_index'",
                                   &last),
              0);
    ctltest::Control ax("WIDGETRY.AxisCtrlCtrl.1");
    ax.window(600, 300);
    ax.call("DisplayRawFile", {ctltest::v(raw), ctltest::v("")});
    EXPECT_NEAR(ax.get("GetSpectraMaxRT")->num(), zx::cstrtod(last.c_str()), 1e-9);
#endif
}

}  // namespace

namespace {

// The processes of a host run killed at random points (seeded), ten times
// each, and the run made again with what survived; the checks are the
// script's (scripts/fault-runs runs more trials for a reader).
TEST(FaultRuns, EachProcessKilledAtRandomPointsThenRunAgain) {
    zx::test::TempDir dir;
    std::string out;
    const int rc = zx::test::runCommand("python3 '" + std::string(ZX_SOURCE_DIR) +
                                            "/scripts/fault-runs' --trials 10 --seed 34 --bin '" +
                                            ZX_BIN_DIR + "' --dir '" + dir.path() + "' 2>&1",
                                        &out);
    EXPECT_EQ(rc, 0) << out;
    for (const char* kind : {"device", "server", "host"})
        EXPECT_NE(out.find(zx::cformat("fault-runs: %s: 10 trials, 0 failed checks", kind)),
                  std::string::npos)
            << out;
}

// Sound behaviour: the host program awaits a started run's end for the
// method's analysis time and the time-out, not the time-out alone (which
// ended an 8-minute run at 120 s). The analysis time is read from the
// method file zorvex-demo writes; a method without one leaves the time-out
// alone, and a method that cannot be read is refused with its name.
TEST(ZorvexHost, AwaitsTheRunForTheAnalysisTimeAndTheTimeout) {
    zx::test::TempRoot root;
    std::string out, error;
    ASSERT_EQ(zx::test::runCommand(std::string(ZX_BIN_DIR) + "/zorvex-install 2>&1", &out), 0) << out;
    ASSERT_EQ(zx::test::runCommand(demo("--analysis-time 8"), &out), 0) << out;
    std::optional<double> minutes;
    ASSERT_TRUE(demo::ReadAnalysisTime(zx::installDir() + "/methods/demo.meth", minutes, error)) << error;
    ASSERT_TRUE(minutes.has_value());
    EXPECT_EQ(*minutes, 8.0);
    EXPECT_EQ(demo::RunningWaitSeconds(minutes, 120), 600);

    // A method whose document has no analysis time.
    const std::string bare = zx::installDir() + "/methods/bare.meth";
    {
        CMSME_MethodFile file;
        file.SetXMLMethod(BuildMethodDocument(CMethodDocumentContent{}));
        std::string storage;
        CMSStrings::GetStorageName(storage);
        CStorageEnh st;
        ASSERT_TRUE(st.Open(bare, storage, true, false) && file.Write(st, false));
        st.Close();
    }
    minutes = 1.0;
    ASSERT_TRUE(demo::ReadAnalysisTime(bare, minutes, error)) << error;
    EXPECT_FALSE(minutes.has_value());
    EXPECT_EQ(demo::RunningWaitSeconds(minutes, 120), 120);

    const std::string missing = zx::installDir() + "/methods/missing.meth";
    EXPECT_FALSE(demo::ReadAnalysisTime(missing, minutes, error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
}

// zorvex-host names a new raw file for every run: one that exists is
// refused with the reason and left as it was.
TEST(ZorvexHost, RefusesARawFileThatExists) {
    zx::test::TempRoot root;
    const std::string raw = zx::installDir() + "/kept.raw";
    {
        FILE* f = std::fopen(raw.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("an earlier run", f);
        std::fclose(f);
    }
    std::string out;
    EXPECT_EQ(zx::test::runCommand(std::string(ZX_BIN_DIR) + "/zorvex-host --raw '" + raw +
                                       "' --timeout 5 2>&1",
                                   &out),
              1);
    EXPECT_NE(out.find("kept.raw exists; name a new raw file for the run"), std::string::npos)
        << out;
    EXPECT_EQ(zx::test::readFile(raw), "an earlier run");
}

}  // namespace
