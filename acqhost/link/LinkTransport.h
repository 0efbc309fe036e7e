// The transports of the instrument link behind one interface. The link has
// two one-way channels, read (instrument to server) and write (server to
// instrument); a transport opens their data handles, announces chunks and
// takes a channel down. Transfers themselves are overlapped ReadFile and
// WriteFile on the data handles, the same for every transport.
//
//   mode 0 USB:      device path + "\PIPE02" (read) and "\PIPE03" (write),
//                    a control handle per channel that announces each chunk
//   mode 1 "Client": opens "\\.\PIPE\PIPE00" (read) and "\\.\PIPE\PIPE01"
//   mode 2 "Device": creates "\\.\PIPE\PIPE01" inbound (read) and
//                    "\\.\PIPE\PIPE00" outbound (write), byte mode, at most
//                    2 instances, 64000-byte buffers; never waits for a
//                    client (reads fail until one has connected)
//
// A "Client" and a "Device" pair up over the same two pipe names.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/pipe/pipe.h"

namespace zx::link {

enum LinkMode : int { kLinkUsb = 0, kLinkClient = 1, kLinkDevice = 2 };
constexpr int kReadChannel = 0;
constexpr int kWriteChannel = 1;

// "usb", "client", "device" (without case) to the mode; -1 for anything else.
int ParseLinkMode(const std::string& text);
const char* LinkModeName(int mode);

class CLinkTransport {
  public:
    virtual ~CLinkTransport() = default;
    virtual int Mode() const = 0;
    // Opens the channel's data handle (and on USB its control handle).
    // 0, or the Windows error with both handles left invalid.
    virtual DWORD Open(int channel, HANDLE* data, HANDLE* control) = 0;
    // Announces a chunk (offset in the packet, length, direction) on the
    // channel's control handle before it is issued; 0 or a Windows error.
    // Transports without announcements answer 0.
    virtual DWORD Announce(HANDLE control, uint32_t offset, uint32_t length, bool read);
    // Takes an open data handle down before it is closed (flush, pipe
    // disconnect); the debugger output tells what happened.
    virtual void Disconnect(int channel, HANDLE data) = 0;
    // The USB device serves one transfer at a time and both channels go
    // down together.
    virtual bool IsUsb() const { return false; }
};

std::unique_ptr<CLinkTransport> MakeLinkTransport(int mode);

}  // namespace zx::link
