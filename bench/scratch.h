// A folder of a benchmark's own below the temporary folder ($TMPDIR, /tmp
// without it), removed with everything in it when the object goes (a
// function-local static one when the program ends), and by the program's
// keeper (cleanup.h) when the program is interrupted or killed first. As a
// machine root, ZORVEX_ROOT points at it.
#pragma once
#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cleanup.h"

namespace zx::bench {

class Scratch {
public:
    enum Use { kFolder, kMachineRoot };
    explicit Scratch(const std::string& name, Use use = kFolder) {
        cleanup::start();
        std::error_code ec;
        const std::string pattern = (std::filesystem::temp_directory_path(ec) / (name + "_XXXXXX")).string();
        std::string t = pattern;
        if (ec || !::mkdtemp(t.data())) {
            std::fprintf(stderr, "%s: cannot make a temporary folder %s: %s\n", program_invocation_short_name,
                         pattern.c_str(), ec ? ec.message().c_str() : std::strerror(errno));
            std::exit(1);
        }
        path_ = t;
        cleanup::folder(path_);
        if (use == kMachineRoot) ::setenv("ZORVEX_ROOT", path_.c_str(), 1);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (!ec) cleanup::forgetFolder(path_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Qt's runtime folder: the session's when it names one (XDG_RUNTIME_DIR),
// else one of the program's own, removed at its end, in place of the one
// Qt would make and leave in the temporary folder. Called before the
// application object is made.
inline void ownQtRuntimeFolder() {
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set) return;
    static const Scratch runtime("qt-runtime");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
}

}  // namespace zx::bench
