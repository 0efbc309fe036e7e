// The tune program's processes: the simulated instrument (acqhost
// --link=device, a root and a bus of its own) and the instrument server
// (acqhost on the "Client" link, started by the user, registered on this
// test's bus), beside which each test runs the tune program. The server's
// and the device's output go to server.log and device.log in the test's
// folder; the child "tune_acqhost" (process_test.cc) runs them.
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

#include "platform/bus/bus.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"

namespace shelltest {

inline std::string bin(const std::string& name) { return std::string(ZX_BIN_DIR) + "/" + name; }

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

class TuneProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"/device", "/pipes", "/server-bus", "/device-bus", "/out"})
            std::filesystem::create_directories(dir_.path() + sub);
        serverBus_ = std::make_unique<zx::bus::PrivateDaemon>(dir_.path() + "/server-bus");
        deviceBus_ = std::make_unique<zx::bus::PrivateDaemon>(dir_.path() + "/device-bus");
        ASSERT_TRUE(serverBus_->ok() && deviceBus_->ok());
        ::setenv("ZORVEX_PIPE_DIR", (dir_.path() + "/pipes").c_str(), 1);
        std::string out;
        ASSERT_EQ(zx::test::runCommand("'" + bin("zorvex-demo") + "' 2>&1", &out), 0) << out;
        // The simulated instrument in its root, on its bus.
        {
            const std::string root = root_.path();
            ::setenv("ZORVEX_ROOT", (dir_.path() + "/device").c_str(), 1);
            ::setenv("ZORVEX_BUS_ADDRESS", deviceBus_->address().c_str(), 1);
            device_ = zx::test::spawnChild("tune_acqhost", {"--link=device", dir_.path() + "/device.log"});
            ::setenv("ZORVEX_ROOT", root.c_str(), 1);
        }
        // The server, started by the user on the "Client" link.
        ::setenv("ZORVEX_BUS_ADDRESS", serverBus_->address().c_str(), 1);
        ASSERT_EQ(zx::test::runCommand("'" + bin("acqhost") + "' --link=client /SelfRegister"), 0);
        server_ = zx::test::spawnChild("tune_acqhost", {"--link=client", dir_.path() + "/server.log"});
        ASSERT_TRUE(zx::test::waitUntil(
            [&] { return std::filesystem::exists(root_.path() + "/run/Global/Zorvex_Tune_Acquisition.mtx"); }, 20000));
    }
    void TearDown() override {
        for (const char* program : {"velorin", "velorinex"})
            for (int pid : programsOn(program, serverBus_->address())) ::kill(pid, SIGKILL);
        for (int pid : programsOn("acqhost", serverBus_->address())) ::kill(pid, SIGTERM);
        for (pid_t p : {server_, device_})
            if (p > 0) {
                ::kill(p, SIGTERM);
                zx::test::waitChild(p, 10000);
            }
        ::unsetenv("ZORVEX_BUS_ADDRESS");
        ::unsetenv("ZORVEX_PIPE_DIR");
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
    std::unique_ptr<zx::bus::PrivateDaemon> serverBus_, deviceBus_;
    pid_t device_ = -1, server_ = -1;
};


}  // namespace shelltest
