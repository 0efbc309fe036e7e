// The server's live objects of all three classes (each holds the
// application from construction to destruction).
#pragma once
#include <atomic>

namespace acqhost {
inline std::atomic<int>& objectCount() {
    static std::atomic<int> count{0};
    return count;
}
}  // namespace acqhost
