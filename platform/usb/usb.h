// The instrument's USB link: find the device by interface class, open its
// two bulk data pipes, announce every chunk to the device's driver.
//
// Rules:
//  - A backend carries the device side: the libusb backend (the default)
//    talks to real devices; FakeBackend records what a link does and plays
//    the device in tests (setBackend installs one for the process).
//  - Device paths look like "\\?\zxusb#<id>#{interface class}". CreateFile
//    (platform/pipe) opens path + "\PIPE02" (device to host) and
//    path + "\PIPE03" (host to device) as data handles: ReadFile/WriteFile,
//    overlapped with events or blocking, GetOverlappedResult and CancelIoEx
//    work on them as on pipes. A transfer that the device fails answers
//    ERROR_CRC (23); a device that is gone ERROR_DEVICE_NOT_CONNECTED.
//  - FindUsbDevice goes through the present devices of an interface class
//    in order and answers the control handle of the first that opens
//    (printing "Unable to open USB Device: %s\n" for each that does not),
//    or INVALID_HANDLE_VALUE when none does.
//  - DeviceIoControl on a control handle with kAnnounceChunk takes the
//    20-byte input (0, 6, the address of the 6-byte chunk record, 0x471) and
//    no output; the record is offset bits 0-15, offset bits 16-23, the
//    chunk length (16 bits), direction 1 read / 0 write. The backend gets
//    the record's bytes. Any other code answers ERROR_INVALID_FUNCTION.
//  - The libusb backend looks only at devices named in ZORVEX_USB_IDS
//    ("vid:pid[,vid:pid...]", hexadecimal): it never opens or sends requests
//    to other devices. It claims interface 0 and uses its first bulk IN and
//    OUT endpoints; a chunk is announced as a vendor control request
//    (request 0x71, value 0x04, index 0) carrying the record.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/pipe/pipe.h"

constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, OVERLAPPED* overlapped);

namespace zx::usb {

constexpr DWORD kAnnounceChunk = 0x80002010;
constexpr uint32_t kAnnounceTag = 0x471;
constexpr size_t kChunkRecordSize = 6;
constexpr size_t kAnnounceSize = 20;

// The instrument's interface class and the standard USB device class.
inline constexpr GUID kInstrumentInterface = com::guid("{6A314A17-E1C6-4B99-ACB5-597C26377133}");
inline constexpr GUID kUsbDeviceInterface = com::guid("{A5DCBF10-6530-11D2-901F-00C04FB951ED}");

using ChunkRecord = std::array<uint8_t, kChunkRecordSize>;

ChunkRecord packChunkRecord(uint32_t offset, uint16_t length, bool read);
struct Chunk {
    uint32_t offset;  // 24 bits
    uint16_t length;
    bool read;
};
Chunk unpackChunkRecord(const ChunkRecord& r);

// The 20-byte control input for a record at recordAddress.
std::array<uint8_t, kAnnounceSize> packAnnouncement(const void* record);

enum class Pipe { In = 2, Out = 3 };

class Backend {
public:
    virtual ~Backend() = default;
    // Device ids of the present devices of the class, in order.
    virtual std::vector<std::string> enumerate(const GUID& interfaceClass) = 0;
    // 0 when the device opens, else a Windows error.
    virtual DWORD open(const std::string& id) = 0;
    virtual void close(const std::string& id) = 0;
    virtual DWORD announce(const std::string& id, const ChunkRecord& record) = 0;
    // One bulk transfer, stopping early with ERROR_OPERATION_ABORTED once
    // cancelled turns true.
    virtual DWORD transfer(const std::string& id, Pipe pipe, uint8_t* buffer, DWORD len, DWORD* done,
                           const std::atomic<bool>& cancelled) = 0;
};

void setBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();
std::shared_ptr<Backend> libusbBackend();

std::string devicePath(const std::string& id, const GUID& interfaceClass);

// FindUsbDevice (see above); path receives the device path.
HANDLE FindUsbDevice(const GUID& interfaceClass, std::string* path);

// A device for tests: devices by class, the requests a link made, and the
// bytes the device sends. Thread-safe.
class FakeBackend final : public Backend {
public:
    struct Request {
        enum Kind { Open, Close, Announce, Read, Write } kind;
        std::string id;
        Chunk chunk{};               // Announce
        std::vector<uint8_t> data;   // Write: the bytes; Read: what was delivered
    };

    void addDevice(const GUID& interfaceClass, const std::string& id, bool opens = true);
    // Bytes the device will send, in order (a read takes at most its length).
    void queueRead(std::vector<uint8_t> bytes);
    // The next announce or transfer fails with this error (once).
    void failNext(DWORD error);
    std::vector<Request> requests() const;

    std::vector<std::string> enumerate(const GUID& interfaceClass) override;
    DWORD open(const std::string& id) override;
    void close(const std::string& id) override;
    DWORD announce(const std::string& id, const ChunkRecord& record) override;
    DWORD transfer(const std::string& id, Pipe pipe, uint8_t* buffer, DWORD len, DWORD* done,
                   const std::atomic<bool>& cancelled) override;

private:
    mutable std::mutex m_;
    std::map<std::string, std::vector<std::pair<std::string, bool>>> devices_;
    std::deque<uint8_t> pending_;
    DWORD failNext_ = 0;
    std::vector<Request> requests_;
};

}  // namespace zx::usb
