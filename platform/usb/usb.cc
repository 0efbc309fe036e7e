/*
 * Gives USB devices the face of Win32 handles: FindUsbDevice opens the first usable device as a
 * control handle, CreateFile on that device's path with a pipe suffix opens a data pipe, and
 * DeviceIoControl announces a chunk on the control handle before its bytes move through a pipe.
 * All of it goes through one replaceable Backend, libusb unless setBackend chose another. Each
 * handle owns one open() of its device and gives it back with close() when it is destroyed.
 * FakeBackend, at the end, stands in for a device: it records requests and serves queued bytes.
 */
#include "platform/usb/usb.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/debug.h"
#include "platform/base/text.h"
#include "platform/pipe/file.h"

namespace zx::usb {

namespace {

// Compared with a case-folded path, so it has to stay in lower case.
constexpr std::string_view kPathPrefix = "\\\\?\\zxusb#";

// Guards the pointer alone. Callers work on the copy backend() returns, without this lock.
std::mutex gBackendLock;
std::shared_ptr<Backend>& current() {
    // Allocated once and never freed, so it stays valid while the process destroys its static
    // objects.
    static auto* b = new std::shared_ptr<Backend>;
    return *b;
}

// The id inside a device path, and which pipe a data path names (0 for
// the device itself); false when it is no device path of ours.
bool parsePath(const std::string& path, std::string* id, int* pipe) {
    // The folded copy serves only to match the prefix and the pipe suffix. The id is cut from the
    // original path, because the backends look it up with its case kept.
    const std::string folded = foldCase(path);
    if (folded.rfind(kPathPrefix, 0) != 0) return false;
    const size_t start = kPathPrefix.size();
    const size_t end = path.find('#', start);
    if (end == std::string::npos || end == start) return false;
    *id = path.substr(start, end - start);
    *pipe = 0;
    // A path that ends in \PIPE02 after the id "dev" gives "dev" and 2. Another ending leaves 0,
    // which openDataPath refuses.
    if (folded.ends_with("\\pipe02")) *pipe = 2;
    else if (folded.ends_with("\\pipe03")) *pipe = 3;
    return true;
}

// Takes over the open() that FindUsbDevice made. It holds the backend itself, so the close reaches
// the one that opened the device even after setBackend has put in another.
class ControlHandle final : public msg::KernelObject {
public:
    ControlHandle(std::shared_ptr<Backend> b, std::string id) : backend(std::move(b)), id(std::move(id)) {}
    ~ControlHandle() override { backend->close(id); }
    std::shared_ptr<Backend> backend;
    std::string id;
};

class DataHandle final : public pipe::BlockingFile {
public:
    // The device is open (Backend::open) for the handle's life.
    DataHandle(std::shared_ptr<Backend> b, std::string id, Pipe p, bool overlapped)
        : BlockingFile(overlapped), backend_(std::move(b)), id_(std::move(id)), pipe_(p) {}
    ~DataHandle() override {
        // The worker may still be inside transferNow, which uses the members here, so it has to
        // stop before they go and before the device is closed. The base destructor would be too
        // late, as this class's part is gone by then.
        stopWorker();
        backend_->close(id_);
    }

protected:
    DWORD transferNow(bool isRead, uint8_t* buffer, DWORD len, DWORD* done,
                      const std::atomic<bool>& cancelled) override {
        // Reads belong to the In pipe and writes to the Out pipe; the two other pairings are
        // refused before the backend sees them.
        if (isRead != (pipe_ == Pipe::In)) return ERROR_ACCESS_DENIED;
        return backend_->transfer(id_, pipe_, buffer, len, done, cancelled);
    }

private:
    std::shared_ptr<Backend> backend_;
    std::string id_;
    Pipe pipe_;
};

// The requested access is ignored: the path fixes the direction, and a wrong one shows at the
// transfer.
HANDLE openDataPath(const std::string& name, DWORD, DWORD flags) {
    std::string id;
    int p = 0;
    if (!parsePath(name, &id, &p) || p == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto b = backend();
    // Opened before the handle exists, because the handle's destructor does the matching close.
    // After a failed open there is nothing to give back.
    if (DWORD err = b->open(id)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    return msg::publish(new DataHandle(b, id, p == 2 ? Pipe::In : Pipe::Out, (flags & FILE_FLAG_OVERLAPPED) != 0));
}

// The constant exists for its initializer, which runs at start-up and makes CreateFile pass paths
// with this prefix to openDataPath.
const bool kOpenerRegistered = [] {
    pipe::registerFileOpener(std::string(kPathPrefix), openDataPath);
    return true;
}();

}  // namespace

// Three bytes of offset, two of length, one for the direction, low bytes first: offset 65536,
// length 512, read gives 00 00 01 00 02 01. The offset has to stay below 0x1000000, as its top
// byte has no place in the record.
ChunkRecord packChunkRecord(uint32_t offset, uint16_t length, bool read) {
    return ChunkRecord{static_cast<uint8_t>(offset & 0xFF),        static_cast<uint8_t>((offset >> 8) & 0xFF),
                       static_cast<uint8_t>((offset >> 16) & 0xFF), static_cast<uint8_t>(length & 0xFF),
                       static_cast<uint8_t>(length >> 8),          static_cast<uint8_t>(read ? 1 : 0)};
}

Chunk unpackChunkRecord(const ChunkRecord& r) {
    return Chunk{static_cast<uint32_t>(r[0] | (r[1] << 8) | (r[2] << 16)), static_cast<uint16_t>(r[3] | (r[4] << 8)),
                 r[5] == 1};
}

// Stores the record's address, not its bytes, so the record must outlive each use of the result.
// Bytes 0 to 3 are zero, 4 to 7 the record size, 8 to 15 the address and 16 to 19 the tag.
std::array<uint8_t, kAnnounceSize> packAnnouncement(const void* record) {
    std::array<uint8_t, kAnnounceSize> a{};
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) a[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, 0);
    put32(4, kChunkRecordSize);
    // The address as a 64-bit integer, sign-extended from its pointer width.
    const int64_t address = static_cast<int64_t>(reinterpret_cast<intptr_t>(record));
    for (int i = 0; i < 8; ++i) a[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(address) >> (8 * i));
    put32(16, kAnnounceTag);
    return a;
}

// Null brings back the default: the next backend() call then installs libusb. Handles already open
// stay with their old backend.
void setBackend(std::shared_ptr<Backend> b) {
    std::lock_guard lk(gBackendLock);
    current() = std::move(b);
}

std::shared_ptr<Backend> backend() {
    std::lock_guard lk(gBackendLock);
    if (!current()) current() = libusbBackend();
    return current();
}

// parsePath ends the id at the first # after the prefix, so an id must not contain one.
std::string devicePath(const std::string& id, const GUID& interfaceClass) {
    return std::string(kPathPrefix) + id + "#" + com::formatGuid(interfaceClass);
}

// One backend serves the listing, the open and the handle, even if setBackend is called meanwhile.
// A device that does not open is logged and passed over; path is written only on success.
HANDLE FindUsbDevice(const GUID& interfaceClass, std::string* path) {
    auto b = backend();
    for (const std::string& id : b->enumerate(interfaceClass)) {
        const std::string p = devicePath(id, interfaceClass);
        if (b->open(id) != 0) {
            debugOutput("Unable to open USB Device: " + p + "\n");
            continue;
        }
        if (path) *path = p;
        return msg::publish(new ControlHandle(b, id));
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// ------------------------------------------------------------------ fake

void FakeBackend::addDevice(const GUID& interfaceClass, const std::string& id, bool opens) {
    std::lock_guard lk(m_);
    devices_[com::formatGuid(interfaceClass)].emplace_back(id, opens);
}

// Bytes join one stream without marks between calls: {9, 8} and then {7}, both queued before a
// read of 32, arrive as 9 8 7.
void FakeBackend::queueRead(std::vector<uint8_t> bytes) {
    std::lock_guard lk(m_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

// Holds for one request: the next announce or transfer takes the error and clears it, and so does
// a read that is already waiting.
void FakeBackend::failNext(DWORD error) {
    std::lock_guard lk(m_);
    failNext_ = error;
}

std::vector<FakeBackend::Request> FakeBackend::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

std::vector<std::string> FakeBackend::enumerate(const GUID& interfaceClass) {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (auto& [id, opens] : devices_[com::formatGuid(interfaceClass)]) out.push_back(id);
    return out;
}

DWORD FakeBackend::open(const std::string& id) {
    std::lock_guard lk(m_);
    // An id does not tell its interface class, so the lists of all classes are searched. A refused
    // open is not recorded.
    for (auto& [cls, list] : devices_)
        for (auto& [dev, opens] : list)
            if (dev == id) {
                if (!opens) return ERROR_ACCESS_DENIED;
                requests_.push_back(Request{Request::Open, id, {}, {}});
                return 0;
            }
    return ERROR_FILE_NOT_FOUND;
}

void FakeBackend::close(const std::string& id) {
    std::lock_guard lk(m_);
    requests_.push_back(Request{Request::Close, id, {}, {}});
}

DWORD FakeBackend::announce(const std::string& id, const ChunkRecord& record) {
    std::lock_guard lk(m_);
    if (DWORD e = std::exchange(failNext_, 0)) return e;
    requests_.push_back(Request{Request::Announce, id, unpackChunkRecord(record), {}});
    return 0;
}

DWORD FakeBackend::transfer(const std::string& id, Pipe pipe, uint8_t* buffer, DWORD len, DWORD* done,
                            const std::atomic<bool>& cancelled) {
    *done = 0;
    if (pipe == Pipe::Out) {
        std::lock_guard lk(m_);
        if (DWORD e = std::exchange(failNext_, 0)) return e;
        requests_.push_back(Request{Request::Write, id, {}, std::vector<uint8_t>(buffer, buffer + len)});
        *done = len;
        return 0;
    }
    // A read waits (cancellably) until the device has bytes to send.
    for (;;) {
        {
            std::lock_guard lk(m_);
            if (DWORD e = std::exchange(failNext_, 0)) return e;
            // A read of no bytes ends at once. Otherwise it takes the smaller of len and what is
            // queued: with three bytes queued, a read of two leaves one for the next.
            if (!pending_.empty() || len == 0) {
                const DWORD n = static_cast<DWORD>(std::min<size_t>(len, pending_.size()));
                std::copy_n(pending_.begin(), n, buffer);
                pending_.erase(pending_.begin(), pending_.begin() + n);
                requests_.push_back(Request{Request::Read, id, {}, std::vector<uint8_t>(buffer, buffer + n)});
                *done = n;
                return 0;
            }
        }
        // Looked at after the queue, so bytes that are already there win over a cancel. The lock
        // is released by now, which lets queueRead in during the sleep.
        if (cancelled) return ERROR_OPERATION_ABORTED;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace zx::usb

// Runs to its end within the call and writes no output, so the output buffer and the OVERLAPPED
// are ignored and the returned count is 0.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void*, DWORD, DWORD* returned,
                     OVERLAPPED*) {
    if (returned) *returned = 0;
    zx::msg::KernelObject* o = zx::msg::lookup(device);
    // Gives null for an unknown handle as well as for one of another kind, such as a data pipe;
    // only the latter has a reference to release.
    auto* c = dynamic_cast<zx::usb::ControlHandle*>(o);
    if (!c) {
        if (o) o->release();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD err = 0;
    if (code != zx::usb::kAnnounceChunk) {
        err = ERROR_INVALID_FUNCTION;
    } else if (!in || inSize != zx::usb::kAnnounceSize) {
        err = ERROR_INVALID_PARAMETER;
    } else {
        const auto* b = static_cast<const uint8_t*>(in);
        uint32_t len = 0, tag = 0;
        uint64_t address = 0;
        // Takes the fields apart at the offsets packAnnouncement uses, low byte first, so 06 00 00
        // 00 gives a length of 6.
        for (int i = 0; i < 4; ++i) len |= uint32_t{b[4 + i]} << (8 * i);
        for (int i = 0; i < 8; ++i) address |= uint64_t{b[8 + i]} << (8 * i);
        for (int i = 0; i < 4; ++i) tag |= uint32_t{b[16 + i]} << (8 * i);
        if (len != zx::usb::kChunkRecordSize || tag != zx::usb::kAnnounceTag || address == 0) {
            err = ERROR_INVALID_PARAMETER;
        } else {
            // The record lives in the caller's memory, as the driver reads it.
            zx::usb::ChunkRecord record;
            // Copied before the backend is called, so the backend works on a record of its own.
            // The caller has to keep the whole record readable at that address until the call
            // returns.
            std::memcpy(record.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                        record.size());
            err = c->backend->announce(c->id, record);
        }
    }
    // c is the same object as o, so the reference is given back only after the last use of c.
    o->release();
    if (err) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
