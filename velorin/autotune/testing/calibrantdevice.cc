// zorvex-calibrantdevice: the simulated instrument full of calibrant, for
// the autotune engine's runs across processes. It plays the device side of
// the link (the "Device" link, whose pipes are found through
// ZORVEX_PIPE_DIR) in the machine root it is given, with the calibrant as
// its scan source, and runs until SIGINT or SIGTERM:
//
//   zorvex-calibrantdevice --root DIR --reference FILE [--no-beam]
//
// FILE is a reference file of calibrant masses (the peaks the calibrant
// shows, shifted by its mass error); --no-beam makes an instrument that
// shows the baseline alone. It prints "zorvex-calibrantdevice: ready" once
// the link is up.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "acqhost/sim/testdevice/DeviceMain.h"
#include "velorin/autotune/testing/CalibrantSource.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "zorvex-calibrantdevice: %s\nusage: zorvex-calibrantdevice --root DIR --reference FILE [--no-beam]\n",
                 why.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, reference;
    bool beam = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-beam") {
            beam = false;
            continue;
        }
        if (i + 1 >= argc) usage("\"" + a + "\" needs a value");
        const std::string v = argv[++i];
        if (a == "--root")
            root = v;
        else if (a == "--reference")
            reference = v;
        else
            usage("bad option \"" + a + "\"");
    }
    if (root.empty() || reference.empty()) usage("--root and --reference are needed");
    calibrant::Model model = calibrant::DeviceModel(calibrant::ReadReferenceFile(reference));
    if (model.referenceMasses.empty()) usage("no calibrant masses in \"" + reference + "\"");
    if (!beam) model.beamFrom = 1e9;
    return zx::sim::runDeviceProgram("zorvex-calibrantdevice", root, std::make_shared<CCalibrantSource>(model));
}
