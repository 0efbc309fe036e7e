/*
 * Hashes a file in one sequential pass and hands out the digest as hex text through a C interface.
 * CalcMD5Signature wraps signatureOf, which opens the mapped path, feeds an MD5 context chunk by
 * chunk and formats the digest. CompareMD5Signatures builds on that result, while IsDirectory only
 * reads the path's attributes. Exceptions stop at the exported functions, which turn them into
 * their failure values.
 */
#include "hashsig/Hashsig.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hashsig/Md5.h"
#include "platform/base/paths.h"

#define HASHSIG_EXPORT __attribute__((visibility("default")))

namespace {

std::string localPath(const char* path) { return zx::mapPath(path ? path : ""); }

int32_t signatureOf(const char* path, char* signature) {
    if (!signature) return kSignatureNoBuffer;
    const std::string p = localPath(path);
    if (p.empty()) return kSignatureCannotOpen;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kSignatureCannotOpen;
    struct stat st {};
    // A folder opens on this system but is not a file to read.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kSignatureCannotOpen;
    }

    hashsig::MD5Context context;
    hashsig::MD5Init(&context);
    // One sequential pass with a fixed buffer: memory does not grow with the file.
    static constexpr size_t kChunk = 16384;
    unsigned char buffer[kChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, kChunk);
        if (n < 0) {
            // A signal interrupted the read before it delivered data; the context is unchanged, so
            // the same read can simply be repeated.
            if (errno == EINTR) continue;
            ::close(fd);
            return kSignatureFault;
        }
        if (n == 0) break;
        hashsig::MD5Update(&context, buffer, size_t(n));
    }
    ::close(fd);

    uint8_t digest[16];
    hashsig::MD5Final(digest, &context);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // High half first: the byte 0x9C becomes '9' and then 'C'.
        signature[2 * i] = kHex[digest[i] >> 4];
        signature[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    signature[32] = '\0';
    return kSignatureWritten;
}

}  // namespace

extern "C" {

HASHSIG_EXPORT int32_t CalcMD5Signature(const char* path, char* signature) {
    try {
        return signatureOf(path, signature);
    } catch (...) {
        return kSignatureFault;
    }
}

HASHSIG_EXPORT int32_t CompareMD5Signatures(const char* path, const char* expected) {
    try {
        char computed[33];
        // On any other code computed may be unwritten, so it must not be compared.
        if (CalcMD5Signature(path, computed) != kSignatureWritten) return 0;
        if (!expected) return 0;
        // computed holds 32 digits, so a shorter expected already differs at its terminating zero.
        return ::strncasecmp(expected, computed, 32) == 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

HASHSIG_EXPORT int32_t IsDirectory(const char* path) {
    try {
        const std::string p = localPath(path);
        struct stat st {};
        if (p.empty() || ::stat(p.c_str(), &st) != 0) return -1;
        return S_ISDIR(st.st_mode) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}
}
