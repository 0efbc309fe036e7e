// zorvex-testdevice: the simulated instrument for tests, with a sample of
// the test's own. It plays the device side of the link (the "Device" link,
// whose pipes are found through ZORVEX_PIPE_DIR like every program's) in
// the machine root it is given, serves nothing on the bus, and runs until
// SIGINT or SIGTERM:
//
//   zorvex-testdevice --root DIR [--peak MASS:HEIGHT[:WIDTH]]...
//                     [--baseline COUNTS] [--noise COUNTS] [--height-noise FRACTION]
//
// Each --peak puts a peak at MASS (amu) of HEIGHT counts above the baseline
// and WIDTH amu wide at half height (default 0.6); --baseline and --noise
// give the baseline's level and its deviation (default 100 and 10),
// --height-noise the relative deviation of every peak's height from scan to
// scan (default 0.03). Without --peak it plays the product's sample. It
// prints "zorvex-testdevice: ready" once the link is up.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "acqhost/sim/SimulatedInstrument.h"
#include "acqhost/engine/DeviceProgram.h"
#include "platform/base/cnum.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "zorvex-testdevice: %s\n"
                 "usage: zorvex-testdevice --root DIR [--peak MASS:HEIGHT[:WIDTH]]... "
                 "[--baseline COUNTS] [--noise COUNTS] [--height-noise FRACTION]\n",
                 why.c_str());
    std::exit(2);
}

// A finite number in C notation, the whole text.
bool number(const std::string& text, double& out) {
    char* end = nullptr;
    out = zx::cstrtod(text.c_str(), &end);
    return !text.empty() && end && *end == 0 && std::isfinite(out);
}

zx::sim::SimPeak peakOf(const std::string& arg) {
    std::vector<double> fields;
    size_t at = 0;
    for (;;) {
        const size_t colon = arg.find(':', at);
        double v = 0;
        if (!number(arg.substr(at, colon - at), v)) usage("bad peak \"" + arg + "\"");
        fields.push_back(v);
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (fields.size() < 2 || fields.size() > 3) usage("bad peak \"" + arg + "\"");
    zx::sim::SimPeak p{fields[0], fields[1]};
    if (fields.size() == 3) p.width = fields[2];
    if (!(p.mass > 0) || p.height < 0 || !(p.width > 0))
        usage("peak \"" + arg + "\": the mass and width must be above 0, the height not below");
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    zx::sim::ScanSignal signal;
    bool ownPeaks = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage("\"" + a + "\" needs a value");
        const std::string v = argv[++i];
        double x = 0;
        if (a == "--root") {
            root = v;
        } else if (a == "--peak") {
            signal.peaks.push_back(peakOf(v));
            ownPeaks = true;
        } else if (a == "--baseline" && number(v, x) && x >= 0) {
            signal.baseline = x;
        } else if (a == "--noise" && number(v, x) && x >= 0) {
            signal.baselineNoise = x;
        } else if (a == "--height-noise" && number(v, x) && x >= 0) {
            signal.heightNoise = x;
        } else {
            usage("bad option \"" + a + " " + v + "\"");
        }
    }
    if (root.empty()) usage("--root is needed");
    std::shared_ptr<const zx::sim::ScanSource> source;
    if (ownPeaks) source = std::make_shared<zx::sim::PeakListSource>(signal);
    return zx::sim::runDeviceProgram("zorvex-testdevice", root, std::move(source));
}
