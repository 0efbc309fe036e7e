/*
 * Turns a text file on disk into the lines and fields that the journal parsers work on. Read takes
 * the whole file into one zero-ended buffer and cuts it there, so a failed read leaves no lines at
 * all. The splitter then works on one line at a time and trims a field only when it is fetched.
 */
#include "proofkit/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/base/paths.h"

namespace proofkit {

bool isSpaceChar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpaceChar(s[b])) ++b;
    while (e > b && isSpaceChar(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

int CLogFile::Read(const std::string& path) {
    lines_.clear();
    // The name is kept even when the read fails.
    fileName_ = path;
    readFailed_ = 0;

    const std::string local = zx::mapPath(path);
    const int fd = local.empty() ? -1 : ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        readFailed_ = 1;
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        uint64_t(st.st_size) >= (uint64_t(1) << 32)) {
        ::close(fd);
        readFailed_ = 1;
        return 0;
    }
    const size_t size = size_t(st.st_size);
    // The trailing () zeroes the spare bytes, which end the scan and let p[1] be looked at after
    // the last byte.
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[size + 5]());
    if (!bytes) {
        ::close(fd);
        readFailed_ = 1;
        return 0;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    // A file that shrank since fstat, or a read error halfway, gives no partial lines.
    if (got < size) {
        readFailed_ = 1;
        return 0;
    }

    // The buffer ends in zero bytes, so the scan always stops.
    std::string current;
    bool open = false;  // the current line has text not yet ended
    for (const char* p = bytes.get(); *p; ++p) {
        if (*p == '\r' || *p == '\n') {
            lines_.push_back(std::move(current));
            current.clear();
            open = false;
            // CR LF counts as one end: "a", CR LF, CR LF, "b" gives "a", an empty line and "b".
            if (*p == '\r' && p[1] == '\n') ++p;
        } else {
            current += *p;
            open = true;
        }
    }
    if (open && !current.empty()) lines_.push_back(std::move(current));
    return 1;
}

std::string CLogFile::GetLine(int index) const {
    if (index < 0 || index >= GetLineCount()) return {};
    return lines_[size_t(index)];
}

void CStringSplitter::Split(std::string_view line, char delimiter) {
    source_ = std::string(line);
    fields_.clear();
    std::string current;
    for (char c : line) {
        if (c == delimiter) {
            fields_.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // With ',' as delimiter, "a,,b," gives "a", "" and "b".
    if (!current.empty()) fields_.push_back(std::move(current));
}

std::string CStringSplitter::GetField(int index) const {
    if (index < 0 || index >= GetFieldCount()) return {};
    return trim(fields_[size_t(index)]);
}

}  // namespace proofkit
