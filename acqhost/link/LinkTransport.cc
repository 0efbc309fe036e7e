/*
 * Reaches the instrument over USB or over a pair of named pipes, behind one interface chosen by a
 * mode number. Open turns a channel number into a one-way data handle for overlapped transfers;
 * USB adds a control handle on which Announce describes a chunk before it is transferred. The
 * caller opens a channel, announces and transfers its chunks, calls Disconnect and then closes the
 * handles. The transports keep no state of their own, so the caller holds the handles and passes
 * them back in.
 */
#include "acqhost/link/LinkTransport.h"

#include "platform/base/debug.h"
#include "platform/base/text.h"
#include "platform/usb/usb.h"

namespace zx::link {

namespace {

// PIPE00 carries data from device to client and PIPE01 the other way, so the two pipe transports
// pick opposite names for the same channel.
constexpr const char* kPipe00 = "\\\\.\\PIPE\\PIPE00";
constexpr const char* kPipe01 = "\\\\.\\PIPE\\PIPE01";

// Reads the thread's last error itself, so it has to be called directly after the call that
// failed.
void printFailure(const char* what) {
    debugOutput(std::string(what) + " failed with error " + std::to_string(GetLastError()) + "\n");
}

class UsbTransport final : public CLinkTransport {
  public:
    int Mode() const override { return kLinkUsb; }
    bool IsUsb() const override { return true; }
    DWORD Open(int channel, HANDLE* data, HANDLE* control) override {
        *data = *control = INVALID_HANDLE_VALUE;
        std::string path;
        HANDLE c = usb::FindUsbDevice(usb::kInstrumentInterface, &path);
        // The general USB interface is tried when no device answers to the instrument interface.
        if (c == INVALID_HANDLE_VALUE) c = usb::FindUsbDevice(usb::kUsbDeviceInterface, &path);
        if (c == INVALID_HANDLE_VALUE) return ERROR_FILE_NOT_FOUND;
        const bool read = channel == kReadChannel;
        HANDLE d = CreateFile((path + (read ? "\\PIPE02" : "\\PIPE03")).c_str(),
                              read ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        if (d == INVALID_HANDLE_VALUE) {
            // The error is fetched before CloseHandle, which may overwrite it. A zero would read
            // as success, so it is replaced by ERROR_FILE_NOT_FOUND.
            const DWORD err = GetLastError();
            CloseHandle(c);
            return err ? err : ERROR_FILE_NOT_FOUND;
        }
        *data = d;
        *control = c;
        // The handles are handed over once both are open; a failure above leaves the caller two
        // invalid ones and nothing to close.
        return 0;
    }
    DWORD Announce(HANDLE control, uint32_t offset, uint32_t length, bool read) override {
        // The record takes the length in 16 bits: a chunk of kMaxChunk, 64000 bytes, fits below
        // 65536.
        const usb::ChunkRecord record =
            usb::packChunkRecord(offset, static_cast<uint16_t>(length), read);
        auto input = usb::packAnnouncement(record.data());
        if (DeviceIoControl(control, usb::kAnnounceChunk, input.data(), DWORD(input.size()),
                            nullptr, 0, nullptr, nullptr))
            return 0;
        return GetLastError();
    }
    void Disconnect(int, HANDLE) override {}
};

class ClientTransport final : public CLinkTransport {
  public:
    int Mode() const override { return kLinkClient; }
    DWORD Open(int channel, HANDLE* data, HANDLE* control) override {
        *control = INVALID_HANDLE_VALUE;
        const bool read = channel == kReadChannel;
        *data = CreateFile(read ? kPipe00 : kPipe01, read ? GENERIC_READ : GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        return *data == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    // What was written is in the socket's buffer and reaches the peer after
    // the close; no flush waits for a peer that may not read any more.
    void Disconnect(int, HANDLE) override { debugOutput("Client Pipe disconnected.\n"); }
};

class DeviceTransport final : public CLinkTransport {
  public:
    int Mode() const override { return kLinkDevice; }
    DWORD Open(int channel, HANDLE* data, HANDLE* control) override {
        *control = INVALID_HANDLE_VALUE;
        const bool read = channel == kReadChannel;
        *data = CreateNamedPipe(
            read ? kPipe01 : kPipe00,
            (read ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 2, 64000, 64000, 1000, nullptr);
        return *data == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    void Disconnect(int, HANDLE data) override {
        // A client that went has nothing left to read: no flush waits here.
        if (!DisconnectNamedPipe(data)) printFailure("DisconnectNamedPipe");
        debugOutput("Device Pipe disconnected, TRY AND WARM RECONNECT.\n");
    }
};

}  // namespace

// The pipe transports inherit this: their chunks need no announcement, so it reports success.
DWORD CLinkTransport::Announce(HANDLE, uint32_t, uint32_t, bool) { return 0; }

int ParseLinkMode(const std::string& text) {
    const std::string t = foldCase(text);
    if (t == "usb") return kLinkUsb;
    if (t == "client") return kLinkClient;
    if (t == "device") return kLinkDevice;
    return -1;
}

const char* LinkModeName(int mode) {
    switch (mode) {
        case kLinkClient:
            return "client";
        case kLinkDevice:
            return "device";
        // An unknown mode, the -1 of ParseLinkMode included, is named "usb", matching the default
        // of MakeLinkTransport. Check for -1 before calling either.
        default:
            return "usb";
    }
}

std::unique_ptr<CLinkTransport> MakeLinkTransport(int mode) {
    switch (mode) {
        case kLinkClient:
            return std::make_unique<ClientTransport>();
        case kLinkDevice:
            return std::make_unique<DeviceTransport>();
        default:
            return std::make_unique<UsbTransport>();
    }
}

}  // namespace zx::link
