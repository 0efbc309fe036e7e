// Named kernel objects shared between processes of one machine root.
//
// A name such as "Global\Zorvex_Shared_Memory" maps to a file below the
// root's run/ folder (run/Global/Zorvex_Shared_Memory.<kind>). Each object
// lives while some process holds it open: the file carries a shared flock
// for every holder, and the first holder to open a file that nobody holds
// any more starts it afresh (zeroed mapping, new mutex or event). So an
// object left behind by processes that have all ended counts as missing.
//
//  - NamedMapping: a file of fixed size mapped MAP_SHARED.
//  - NamedMutex: a recursive, process-shared, robust mutex. A holder that
//    ends without releasing it leaves it abandoned: the next waiter gets
//    WaitResult::Abandoned and owns it. Closing a handle through which the
//    closing thread holds the mutex releases it; closing one through which
//    another thread holds it keeps the mutex mapped (the thread's list of
//    held robust mutexes points into it), so that it is abandoned when that
//    thread ends.
//  - NamedEvent: a flag with a process-shared condition variable, auto- or
//    manual-reset.
// Waits take a time-out in milliseconds (kInfinite waits without end).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zx {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signaled, Abandoned, Timeout, Failed };

// The file that stands for a kernel object name of the given kind ("map",
// "mtx", "evt"); empty for a name that cannot be a file name (empty, "." or
// ".." parts, '/').
std::string kernelObjectPath(std::string_view name, std::string_view kind);

enum class OpenMode { OpenExisting, OpenOrCreate };

class NamedMapping {
  public:
    // Opens (or creates, zero-filled) the named mapping of size bytes.
    // Null when it does not exist (OpenExisting) or cannot be made; *created
    // tells whether this call started the object afresh.
    static std::unique_ptr<NamedMapping> open(std::string_view name, size_t size, OpenMode mode,
                                              bool* created = nullptr);
    ~NamedMapping();
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;

    void* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    NamedMapping() = default;
    int fd_ = -1;
    void* data_ = nullptr;
    size_t size_ = 0;
};

class NamedMutex {
  public:
    static std::unique_ptr<NamedMutex> open(std::string_view name, OpenMode mode,
                                            bool* created = nullptr);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Signaled: now owned (again, for the owning thread: it is recursive).
    // Abandoned: the previous holder ended while holding it; now owned.
    WaitResult wait(uint32_t timeoutMs);
    // Releases one level of ownership; false when the caller does not own it
    // through this handle.
    bool release();

  private:
    NamedMutex() = default;
    struct Shared;
    int fd_ = -1;
    Shared* shared_ = nullptr;
    // The thread that holds the mutex through this handle (0: none) and how
    // many times; both change only while that thread holds the mutex.
    std::atomic<int32_t> owner_{0};
    int32_t depth_ = 0;
};

class NamedEvent {
  public:
    // initialState and manualReset apply when this call starts the event.
    static std::unique_ptr<NamedEvent> open(std::string_view name, OpenMode mode,
                                            bool manualReset = false, bool initialState = false,
                                            bool* created = nullptr);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    bool set();
    bool reset();
    // Signaled when the event was set (an auto-reset event is then reset).
    WaitResult wait(uint32_t timeoutMs);

  private:
    NamedEvent() = default;
    struct Shared;
    int fd_ = -1;
    Shared* shared_ = nullptr;
};

}  // namespace zx
