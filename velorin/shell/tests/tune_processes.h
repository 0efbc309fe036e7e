// The tune program's processes: the simulated instrument (acqhost
// --link=device, a root and a bus of its own; a fixture may start another
// instrument there, CalibrantTuneProcesses the calibrant instrument) and the instrument server (acqhost on the "Client"
// link, started by the user, registered on this test's bus), beside which
// each test runs the tune program. The server's and the device's output go
// to server.log and device.log in the test's folder (startLogged starts
// them).
#pragma once
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "acqhost/app/tests/server_client.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "velorin/autotune/tests/RunHarness.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/StartUp.h"
#include "platform/bus/bus.h"
#include "platform/kobj/kobj.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"

namespace shelltest {

// A file a test waits for by its name: it appears with all of its text
// (written aside, then renamed), never empty or half-written.
inline void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream(path + ".part") << text;
    std::filesystem::rename(path + ".part", path);
}
// What a child writes as it goes: key=value lines, read by the test.
inline void writeSeen(const std::string& path, const std::map<std::string, std::string>& seen) {
    std::string text;
    for (const auto& [k, v] : seen) text += k + "=" + v + "\n";
    writeWhole(path, text);
}
inline std::map<std::string, std::string> readSeen(const std::string& path) {
    std::map<std::string, std::string> seen;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    return seen;
}

inline std::string bin(const std::string& name) { return std::string(ZX_BIN_DIR) + "/" + name; }

// Starts the program of command[1] (its path) with the arguments after it,
// its output in the file command[0] (replaced); its pid, -1 when it could
// not start. It serves the case as long as the case takes and goes with
// the test program (tied to the calling thread, the test's own: see
// zx::test::startTiedProgram), no clock of its own ending it under a slow
// case; the test stops it and waits for it.
inline pid_t startLogged(const std::vector<std::string>& command) {
    if (command.size() < 2) return -1;
    ::unlink(command[0].c_str());
    return zx::test::startTiedProgram({command.begin() + 1, command.end()}, {}, command[0]);
}

// The operator's instrument as the server holds it, into seen under
// "<when> <name>": the switches no tune file carries, the run mode, the
// acquisition file name, the modified flag, the window's title as given,
// and whether the tune exported to <out>/<when>.tune.
inline void noteOperatorsInstrument(std::map<std::string, std::string>& seen, const std::string& title,
                                    const std::string& out, const std::string& when) {
    IMSIOHelper& link = MSIOHelper();
    for (const auto& [member, name] : std::map<MSIOCBDataMember, const char*>{{CBOperate, "operate"},
                                                                             {CBLCNitrogen, "nitrogen"},
                                                                             {CBLCCalResPress, "reservoir"},
                                                                             {CBLCSwitchFlow, "flow"},
                                                                             {MCBAcquMode, "mode"}}) {
        double v = -1;
        link.GetControlBlockValue(0, member, v);
        seen[when + " " + name] = zx::cformat("%g", v);
    }
    std::string file;
    link.GetAcquisitionFilename(file);
    seen[when + " acquisition file"] = file;
    seen[when + " modified"] = link.GetModifiedFlag() ? "1" : "0";
    seen[when + " title"] = title;
    seen[when + " exported"] = link.ExportTuneCopy(out + "/" + when + ".tune") ? "1" : "0";
}

// The tune program's question at exit when the current tune file has
// changes not saved.
inline std::string exitSaveQuestion() {
    std::string tuneFile;
    CMSStrings::GetDefaultStorage(tuneFile);
    return "The content of the file " + zx::mapPath(tuneFile) +
           " has changed.\n\nDo you want to save the changes before exiting?";
}

// The processes of that program name on the bus of that address (other
// tests run programs of their own), by their environment.
inline std::vector<int> programsOn(std::string_view name, const std::string& busAddress) {
    const std::string mine = "ZORVEX_BUS_ADDRESS=" + busAddress;
    std::vector<int> pids;
    for (const zx::ProcessEntry& p : zx::findProcesses(name)) {
        std::ifstream env("/proc/" + std::to_string(p.pid) + "/environ");
        std::string entry;
        while (std::getline(env, entry, '\0'))
            if (entry == mine) pids.push_back(p.pid);
    }
    return pids;
}

class TuneProcesses : public ::testing::Test, protected acqtest::HostProcesses {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() + "/out");
        ASSERT_TRUE(setUpHost(dir_.path(), demoOptions()));
        ASSERT_NO_FATAL_FAILURE(beforeInstrument());
        device_ = startLogged(deviceCommand());
        // The server, started by the user on the "Client" link.
        server_ = startLogged(serverCommand());
        // Its tune/acquisition mutex made: it opens (its file stands from
        // just before the server takes it, which a test opening it then
        // finds not made yet).
        ASSERT_TRUE(zx::test::waitUntil(
            [&] { return bool(zx::NamedMutex::open(kTuneAcquisitionMutex, zx::OpenMode::OpenExisting)); }, 60000));
    }
    // What the instrument needs before it starts (nothing here).
    virtual void beforeInstrument() {}
    // The options of the demo's set-up (zorvex-demo): none here.
    virtual std::string demoOptions() const { return {}; }
    // The server's command line, its output file first.
    virtual std::vector<std::string> serverCommand() {
        return {dir_.path() + "/server.log", bin("acqhost"), "--link=client"};
    }
    // The instrument's command line, its output file first: here the
    // simulated instrument in its root, on its bus.
    virtual std::vector<std::string> deviceCommand() {
        return {dir_.path() + "/device.log",
                "/usr/bin/env",
                "ZORVEX_ROOT=" + deviceRoot(),
                "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(),
                bin("acqhost"),
                "--link=device"};
    }
    void TearDown() override {
        for (const char* program : {"velorin", "velorinex"})
            for (int pid : programsOn(program, serverBus_->address())) ::kill(pid, SIGKILL);
        for (int pid : acqtest::serversOn(serverBus_->address())) ::kill(pid, SIGTERM);
        for (pid_t p : {server_, device_})
            if (p > 0) {
                ::kill(p, SIGTERM);
                zx::test::waitChild(p, 10000);
            }
        tearDownHost(SIGTERM);
    }
    std::map<std::string, std::string> description() const {
        std::map<std::string, std::string> d;
        std::ifstream in(dir_.path() + "/out/window.txt");
        std::string line;
        int plot = 0;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            if (key == "plot") key += std::to_string(plot++);
            d[key] = line.substr(eq + 1);
        }
        return d;
    }

    zx::test::TempRoot root_;  // the server's root, shared with the tune program
    zx::test::TempDir dir_;
    pid_t device_ = -1, server_ = -1;
};

// The same processes on the calibrant instrument (zorvex-calibrantdevice,
// whose scans hold the calibrant's peaks), with the calibrant's reference
// files and the shortened settings of a run across processes.
class CalibrantTuneProcesses : public TuneProcesses {
protected:
    void SetUp() override {
        TuneProcesses::SetUp();
        if (HasFatalFailure()) return;
        std::string product;
        CMSStrings::GetRegistryKey(product);
        autotune_.Open(HKEY_LOCAL_MACHINE, product + "\\Autotune", true);
        calibration_.Open(HKEY_LOCAL_MACHINE, product + "\\Calibration", true);
        harness::WriteCrossProcessSettings(autotune_, calibration_, *files_);
    }
    void beforeInstrument() override {
        files_ = std::make_unique<harness::CalibrantFiles>(zx::installDir() + "/cali/ref");
    }
    // The calibrant instrument in its root and on its bus, ten times as
    // fast as its scan times.
    std::vector<std::string> deviceCommand() override {
        return {dir_.path() + "/device.log", "/usr/bin/env", "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(),
                bin("zorvex-calibrantdevice"), "--root", deviceRoot(), "--reference", files_->low, "--reference",
                files_->high, "--reference", files_->whole, "--scan-pace", "10"};
    }
    std::string diagnostics() const {
        return "\n--- server\n" + zx::test::readFile(dir_.path() + "/server.log") + "\n--- device\n" +
               zx::test::readFile(dir_.path() + "/device.log");
    }

    std::unique_ptr<harness::CalibrantFiles> files_;
    CRegistryKey autotune_, calibration_;
};

}  // namespace shelltest
