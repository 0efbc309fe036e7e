/*
 * Fills a Unix-domain address once, in the constructor; every early return leaves ok_ false.
 */
#include "platform/base/sockaddr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace zx {

SocketAddress::SocketAddress(const std::string& path) {
    address_.sun_family = AF_UNIX;
    std::string use = path;
    // The >= keeps a byte for the terminator: 107 characters fit, 108 take the detour through the
    // folder.
    if (use.size() >= sizeof address_.sun_path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return;
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) return;
        // The slash stays with the name: /a/b/name with descriptor 5 becomes /proc/self/fd/5/name.
        use = "/proc/self/fd/" + std::to_string(folder_) + path.substr(slash);
    }
    if (use.empty() || use.size() >= sizeof address_.sun_path) return;
    std::memcpy(address_.sun_path, use.c_str(), use.size() + 1);
    ok_ = true;
}

SocketAddress::~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
}

}  // namespace zx
