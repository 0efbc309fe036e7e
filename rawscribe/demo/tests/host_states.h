// The states zorvex-host printed, checked against the host's order.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zx::test {

// Every state zorvex-host printed, in its order.
inline std::vector<std::string> hostStates(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("zorvex-host: state ", 0) == 0) out.push_back(line.substr(19));
    return out;
}

// The host program polls the server's status, so the passing states of the
// preparation (DOWNLOADING, PREPARINGFORRUN) may be over before its first
// look; the states it waits for are always printed. Returns those awaited
// states in the order printed, or sets *error when a state came out of the
// host's order.
inline std::vector<std::string> awaitedHostStates(const std::string& output, std::string* error) {
    static const std::vector<std::string> order{"DOWNLOADING", "PREPARINGFORRUN", "READYFORRUN",
                                                "RUNNING",     "POSTRUN",         "READYTODOWNLOAD"};
    std::vector<std::string> awaited;
    size_t next = 0;
    for (const std::string& s : hostStates(output)) {
        while (next < order.size() && order[next] != s) ++next;
        if (next == order.size()) {
            *error = "state " + s + " out of the host's order";
            return awaited;
        }
        ++next;
        if (s != "DOWNLOADING" && s != "PREPARINGFORRUN") awaited.push_back(s);
    }
    return awaited;
}

inline const std::vector<std::string> kAwaitedHostStates{"READYFORRUN", "RUNNING", "POSTRUN",
                                                         "READYTODOWNLOAD"};

}  // namespace zx::test
