// zorvex-calibrantdevice: the calibrant instrument, the simulated
// instrument full of calibrant whose scans follow the method by a known law
// (acqhost/sim/calibrant/Calibrant.h). It plays the device side of the link
// (the "Device" link, whose pipes are found through ZORVEX_PIPE_DIR) in the
// machine root it is given and runs until SIGINT or SIGTERM:
//
//   zorvex-calibrantdevice --root DIR [--reference FILE]... [--no-beam] [--scan-pace N]
//                          [--hold-start FILE]
//
// Its calibrant shows the masses of every reference file given (a file
// without masses is left out, with a warning), else the built-in sodium,
// potassium and caesium iodide masses; it shows them
// through the mass correction the server downloads, and in raw detector
// scans it shows single ions. --no-beam makes an instrument that shows the
// baseline alone; --scan-pace N (tests) makes each scan in 1/N of its scan
// time; --hold-start FILE (tests) holds an acquisition's start: while FILE
// holds a control state's number, an acquisition (any mode but tune) that
// is set to that state does not take it, its read-back stays where it is
// until the file is gone. It prints "zorvex-calibrantdevice: ready" once
// the link is up.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acqhost/engine/DeviceProgram.h"
#include "acqhost/sim/calibrant/CalibrantSource.h"
#include "platform/base/cnum.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "zorvex-calibrantdevice: %s\nusage: zorvex-calibrantdevice --root DIR [--reference FILE]... "
                 "[--no-beam] [--scan-pace N] [--hold-start FILE]\n",
                 why.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    namespace calibrant = zx::sim::calibrant;
    std::string root;
    std::vector<double> masses;
    bool beam = true;
    double pace = 1;
    std::string holdFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-beam") {
            beam = false;
            continue;
        }
        if (i + 1 >= argc) usage("\"" + a + "\" needs a value");
        const std::string v = argv[++i];
        if (a == "--root") {
            root = v;
        } else if (a == "--reference") {
            const std::vector<double> read = calibrant::ReadReferenceFile(v);
            if (read.empty())
                std::fprintf(stderr, "zorvex-calibrantdevice: no calibrant masses in \"%s\"; it is left out\n",
                             v.c_str());
            masses.insert(masses.end(), read.begin(), read.end());
        } else if (a == "--scan-pace") {
            char* end = nullptr;
            pace = zx::cstrtod(v.c_str(), &end);
            if (v.empty() || !end || *end || !std::isfinite(pace) || pace < 1 || pace > 1000)
                usage("--scan-pace needs a number from 1 to 1000");
        } else if (a == "--hold-start") {
            holdFile = v;
        } else {
            usage("bad option \"" + a + "\"");
        }
    }
    if (root.empty()) usage("--root is needed");
    if (masses.empty()) {
        const auto builtIn = calibrant::CalibrantMasses();
        masses.assign(builtIn.begin(), builtIn.end());
    }
    // A mass listed in several files is one peak.
    std::sort(masses.begin(), masses.end());
    masses.erase(std::unique(masses.begin(), masses.end(), [](double a, double b) { return b - a < 1e-3; }),
                 masses.end());
    calibrant::Model model = calibrant::DeviceModel(std::move(masses));
    if (!beam) model.beamFrom = 1e9;
    std::function<bool(int, int)> hold;
    if (!holdFile.empty())
        hold = [holdFile](int mode, int setState) {
            if (mode == MSIO_ACQU_TUNE) return false;
            std::ifstream in(holdFile);
            int held = -1;
            return static_cast<bool>(in >> held) && held == setState;
        };
    return zx::sim::runDeviceProgram("zorvex-calibrantdevice", root,
                                     std::make_shared<zx::sim::CalibrantSource>(model), pace, std::move(hold));
}
