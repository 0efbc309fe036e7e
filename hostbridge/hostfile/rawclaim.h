// The claim on a raw file being written: a hidden lock file beside it,
// ".<name>.rawlock", held by its writer from before the file is made until
// it is closed. Header only: a program that waits for another's raw file
// (the tune program's calibration) looks for the claim without linking the
// store.
#pragma once
#include <string>
#include <string_view>

namespace hostfile {

inline constexpr std::string_view kRawClaimSuffix = ".rawlock";

// The claim's path for a raw file in folder (which ends without a slash,
// or is "/").
inline std::string RawClaimPath(const std::string& folder, const std::string& name) {
    return (folder == "/" ? folder : folder + "/") + "." + name + std::string(kRawClaimSuffix);
}

}  // namespace hostfile
