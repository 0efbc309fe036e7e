// The environment of the name gate (namegate.cc) for the servers a test's
// clients start: they are held right before they take their bus names
// until count of them have come there, the gate's folder noting each.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testkit/testkit.h"

namespace zx::test {

inline std::vector<std::string> nameGateEnvironment(const std::string& gate, int count) {
    std::vector<std::string> env = preloadEnvironment(std::string(ZX_BIN_DIR) + "/libzx_test_namegate.so");
    env.push_back("ZORVEX_TEST_NAME_GATE=" + gate);
    env.push_back("ZORVEX_TEST_NAME_GATE_COUNT=" + std::to_string(count));
    return env;
}

// The pids of the servers that came to the gate.
inline std::vector<int> nameGateArrivals(const std::string& gate) {
    std::vector<int> pids;
    for (const auto& e : std::filesystem::directory_iterator(gate)) pids.push_back(std::stoi(e.path().filename()));
    return pids;
}

}  // namespace zx::test
