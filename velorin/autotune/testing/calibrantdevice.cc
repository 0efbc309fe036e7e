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
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "acqhost/engine/MSIO.h"
#include "corekit/MSStrings.h"
#include "instlink/MSIdentity.h"
#include "instlink/SharedSettings.h"
#include "platform/com/server.h"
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
    // Before anything reads the machine root.
    ::setenv("ZORVEX_ROOT", root.c_str(), 1);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (FAILED(CoInitialize(nullptr))) {
        std::fprintf(stderr, "zorvex-calibrantdevice: the component layer could not be initialised\n");
        return 1;
    }
    // The device side of the link is the server's engine.
    SetHostProcessRoleOverride(kRoleServer);
    InstlinkInit();
    int rc = 0;
    {
        CMSIO msio;
        msio.SetLinkMode(MSIO_LINK_DEVICE);
        msio.SetScanSource(std::make_shared<CCalibrantSource>(model));
        std::string name;
        CMSConfig().SetSourceID(2);
        if (!CMSStrings::GetInstrumentName(name) || !msio.Initialise()) {
            std::fprintf(stderr, "zorvex-calibrantdevice: the instrument could not be started\n");
            rc = 1;
        } else {
            std::printf("zorvex-calibrantdevice: ready\n");
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stop, &sig);
            msio.KillThread();
        }
    }
    InstlinkTerm();
    return rc;
}
