// The claim on a raw file being written: a hidden lock file beside it,
// ".<name>.rawlock", held by its writer from before the file is made until
// it is closed. Header only: a program that waits for another's raw file
// (the tune program's calibration) looks for the claim without linking the
// store.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace hostfile {

inline constexpr std::string_view kRawClaimSuffix = ".rawlock";

// The claim's path for a raw file in folder (which ends without a slash,
// or is "/").
inline std::string RawClaimPath(const std::string& folder, const std::string& name) {
    return (folder == "/" ? folder : folder + "/") + "." + name + std::string(kRawClaimSuffix);
}

// The lock file's bytes: the claim is an open-file-description write lock
// on kRawClaimByte, held by the writer as long as it claims the file;
// kRawClaimGuardByte guards taking and dropping it.
inline constexpr off_t kRawClaimGuardByte = 0, kRawClaimByte = 1;

// Whether a writer holds the claim whose lock file is at claimPath: false
// when there is no lock file, or only one that a killed writer left. A
// process that only reads the raw file holds no claim.
inline bool RawClaimHeld(const std::string& claimPath) {
    const int fd = ::open(claimPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kRawClaimByte;
    fl.l_len = 1;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace hostfile
