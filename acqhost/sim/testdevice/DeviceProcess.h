// A simulated instrument for cross-process tests: a program started as a
// process of its own, its output in a log file, stopped with SIGTERM when
// the object goes (SIGKILL when it does not end in time). It serves the
// case as long as the case takes, and is killed with the test program when
// the test cannot stop it: it is tied to the thread that starts it
// (zx::test::startTiedProgram; start it from the test's own thread), so no
// clock a loaded machine reaches ends it under a case that still needs it.
// It inherits the test's environment: the link's pipe folder
// (ZORVEX_PIPE_DIR) is what server and instrument share.
//
//   zx::sim::DeviceProcess device(zx::sim::DeviceProcess::testDevice(
//       dir + "/device", {"--peak", "150:2e6:0.5"}), dir + "/device.log");
//
// testDevice() is the command line of zorvex-testdevice in its own machine
// root; any other command line (the product's "acqhost --link=device", run
// through env with a root and a bus of its own) works the same way.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testkit/testkit.h"

namespace zx::sim {

class DeviceProcess {
  public:
    // The test device program of the build (ZX_BIN_DIR) in machine root
    // root, with its source's options.
    static std::vector<std::string> testDevice(const std::string& root,
                                               std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {binary("zorvex-testdevice"), "--root", root};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    // A program of the build: in ZX_BIN_DIR (the tests' environment, else
    // the tests' macro).
    static std::string binary(const std::string& name) {
        const char* dir = std::getenv("ZX_BIN_DIR");
#ifdef ZX_BIN_DIR
        if (!dir) dir = ZX_BIN_DIR;
#endif
        return std::string(dir ? dir : ".") + "/" + name;
    }

    // argv[0] is the program's path.
    DeviceProcess(const std::vector<std::string>& argv, const std::string& log) : m_strLog(log) {
        ::unlink(log.c_str());  // the log holds this program's output only
        m_Pid = zx::test::startTiedProgram(argv, {}, log);
    }
    ~DeviceProcess() { stop(); }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    bool started() const { return m_Pid > 0; }
    // Whether the output holds text (the test device prints
    // "zorvex-testdevice: ready" once its link is up).
    bool said(const std::string& text) const { return output().find(text) != std::string::npos; }
    std::string output() const { return zx::test::readFile(m_strLog); }
    // Ends the program; its exit code (see zx::test::waitChild).
    int stop() {
        if (m_Pid <= 0) return m_nExit;
        ::kill(m_Pid, SIGTERM);
        m_nExit = zx::test::waitChild(m_Pid, 10000);
        m_Pid = -1;
        return m_nExit;
    }

  private:
    std::string m_strLog;
    pid_t m_Pid = -1;
    int m_nExit = -1;
};

}  // namespace zx::sim
