// The address of a local (Unix-domain) socket at a path in the file system.
// An address holds a path of at most 107 bytes; a socket deeper in the
// file system (a machine root in a long temporary folder) is reached
// through a descriptor of its folder instead ("/proc/self/fd/N/name"),
// which the address keeps open for its life: bind or connect while it
// lives.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace zx {

class SocketAddress {
  public:
    explicit SocketAddress(const std::string& path);
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    // False when the path cannot be addressed (its name alone is too long,
    // or its folder cannot be opened).
    bool ok() const { return ok_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

  private:
    sockaddr_un address_{};
    int folder_ = -1;
    bool ok_ = false;
};

}  // namespace zx
