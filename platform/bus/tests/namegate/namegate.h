// The environment of the name gate (namegate.cc) for the servers a test's
// clients start: they are held right before they take their bus names
// until count of them have come there, the gate's folder noting each. And
// that of a program a test starts that is to wait for its servers as long
// as the test's own processes do.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testkit/testkit.h"

namespace zx::test {

inline std::vector<std::string> nameGateEnvironment(const std::string& gate, int count) {
    std::vector<std::string> env = preloadEnvironment(std::string(ZX_BIN_DIR) + "/libzx_test_namegate.so");
    // A client waits for its server as long as the gate may hold it, and more.
    env.push_back("ZORVEX_TEST_ACTIVATION_MS=" + std::to_string(kActivationMs));
    env.push_back("ZORVEX_TEST_NAME_GATE=" + gate);
    env.push_back("ZORVEX_TEST_NAME_GATE_COUNT=" + std::to_string(count));
    return env;
}

// The environment entries of a program a test starts (env, its own
// entries, first) that waits for a server it starts by activation as long
// as the test's own processes do (kActivationMs): the gate's library
// preloaded beside what env preloads, with no gate.
inline std::vector<std::string> withTestActivationBound(std::vector<std::string> env) {
    const std::string library = std::string(ZX_BIN_DIR) + "/libzx_test_namegate.so";
    bool preloads = false;
    for (std::string& entry : env)
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            if (entry.find(library) == std::string::npos) entry += ":" + library;
            preloads = true;
        }
    if (!preloads)
        for (std::string& entry : preloadEnvironment(library)) env.push_back(std::move(entry));
    bool bound = false;
    for (const std::string& entry : env) bound = bound || entry.rfind("ZORVEX_TEST_ACTIVATION_MS=", 0) == 0;
    if (!bound) env.push_back("ZORVEX_TEST_ACTIVATION_MS=" + std::to_string(kActivationMs));
    return env;
}

// The pids of the servers that came to the gate.
inline std::vector<int> nameGateArrivals(const std::string& gate) {
    std::vector<int> pids;
    for (const auto& e : std::filesystem::directory_iterator(gate)) pids.push_back(std::stoi(e.path().filename()));
    return pids;
}

}  // namespace zx::test
