// The bus connection of the process and the one thread that drives it.
// Internal to the bus layer.
//
// sd-bus objects must be used from one thread at a time, so every use of
// the connection (creating proxies and objects, sending calls, replies and
// signals) runs on the loop's thread: other threads hand it tasks.
#pragma once
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zx::bus::detail {

class BusLoop {
public:
    // The loop of the process, connected on first use; null when no bus
    // can be reached.
    static BusLoop* get();

    // Runs fn on the loop's thread (in order).
    void post(std::function<void()> fn);
    // Runs fn on the loop's thread and waits for it.
    void runSync(const std::function<void()>& fn);
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    sdbus::IConnection& connection() { return *conn_; }
    const std::string& uniqueName() const { return unique_; }
    const std::string& address() const { return address_; }

    // Whether some connection owns name (loop thread only).
    bool hasOwner(const std::string& name);

    void shutdown();

    // Called once, on the loop's thread, when the connection is lost.
    void setOnLost(std::function<void()> fn);

    // Follows the process pid (any thread): onEnd runs once, on the loop's
    // thread, when it has ended (a zombie has ended). Answers the watch's
    // id, or 0 when the process has ended already (onEnd never runs then).
    // A process descriptor (pidfd) is watched in the loop's poll, so a pid
    // used again by another process is never taken for this one; where the
    // system has none, the process is looked at in /proc four times a
    // second, its start time telling it from a later one of the same pid.
    uint64_t watchProcess(uint32_t pid, std::function<void()> onEnd);
    // Stops following a process (any thread); its descriptor is closed.
    void unwatchProcess(uint64_t id);

private:
    struct ProcessWatch {
        uint64_t id = 0;
        uint32_t pid = 0;
        int fd = -1;                   // its pidfd; -1: looked at in /proc
        unsigned long long start = 0;  // its start time (/proc), when fd is -1
        std::function<void()> onEnd;
    };

    BusLoop(std::unique_ptr<sdbus::IConnection> conn, std::string address);
    void run();
    // Loop thread: drops every watched process that has ended and runs
    // its onEnd; polled: the poll entries of the pidfds, in watch order.
    void reapWatches(const pollfd* polled);

    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IProxy> driver_;
    std::string unique_;
    std::string address_;
    int wakeFd_ = -1;
    std::mutex m_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    bool lost_ = false;
    std::function<void()> onLost_;
    std::atomic<uint64_t> nextWatch_{1};
    std::vector<ProcessWatch> watches_;  // loop thread only
    std::thread thread_;
};

}  // namespace zx::bus::detail
