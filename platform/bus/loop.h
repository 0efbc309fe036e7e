// The bus connection of the process and the one thread that drives it.
// Internal to the bus layer.
//
// sd-bus objects must be used from one thread at a time, so every use of
// the connection (creating proxies and objects, sending calls, replies and
// signals) runs on the loop's thread: other threads hand it tasks.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

private:
    BusLoop(std::unique_ptr<sdbus::IConnection> conn, std::string address);
    void run();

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
    std::thread thread_;
};

}  // namespace zx::bus::detail
