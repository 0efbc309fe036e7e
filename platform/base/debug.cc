#include "platform/base/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/base/logwriter.h"
#include "platform/base/paths.h"

namespace zx {

bool appendWhole(const char* path, std::string_view data) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    int err = 0;
    // A regular file takes an O_APPEND write whole; the loop only guards
    // against a signal interrupting it.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    errno = err;
    return err == 0;
}

void debugOutput(std::string_view text, std::string_view stamp) { debugOutput(text, stamp, {}, {}); }

void debugOutput(std::string_view text, std::string_view stamp, std::string_view client, std::string_view kind) {
    logs::Line line;
    line.path = runDir() + "/debug.log";
    line.stamp = stamp;
    line.text = text;
    line.client = client;
    line.kind = kind;
    // A text that ends its own line keeps its end.
    line.end = !text.empty() && text.back() == '\n' ? "" : "\n";
    if (const char* d = std::getenv("ZORVEX_DEBUG"); d && *d) {
        logs::Line echo = line;
        echo.path.clear();
        logs::append(std::move(echo));
    }
    logs::append(std::move(line));
}

}  // namespace zx
