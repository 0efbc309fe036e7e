// The body of a simulated instrument program (zorvex-calibrantdevice, the
// calibrant instrument; zorvex-testdevice, tests' own peaks): it plays the
// device side of the link (the "Device" link, whose pipes are found through
// ZORVEX_PIPE_DIR) in the machine root given, with the scan source given
// (null: the product's sample) and the scan pace given (1: each scan takes
// its scan time; more: a time-lapse instrument), serves nothing on the bus
// and runs until SIGINT or SIGTERM. It prints "PROGRAM: ready" once the
// link is up; its exit code is main's. A read-back hold, when given, holds
// the instrument's control state (CMSIO::SetControlReadbackHold).
#pragma once
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "acqhost/engine/MSIO.h"
#include "corekit/MSStrings.h"
#include "instlink/MSIdentity.h"
#include "instlink/SharedSettings.h"
#include "platform/com/server.h"

namespace zx::sim {

inline int runDeviceProgram(const char* program, const std::string& root,
                            std::shared_ptr<const ScanSource> source, double scanPace = 1,
                            std::function<bool(int, int)> controlReadbackHold = {}) {
    // Before anything reads the machine root.
    ::setenv("ZORVEX_ROOT", root.c_str(), 1);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (FAILED(CoInitialize(nullptr))) {
        std::fprintf(stderr, "%s: the component layer could not be initialised\n", program);
        return 1;
    }
    // The device side of the link is the server's engine.
    SetHostProcessRoleOverride(kRoleServer);
    InstlinkInit();
    int rc = 0;
    {
        CMSIO msio;
        msio.SetLinkMode(MSIO_LINK_DEVICE);
        if (source) msio.SetScanSource(std::move(source));
        msio.SetScanPace(scanPace);
        if (controlReadbackHold) msio.SetControlReadbackHold(std::move(controlReadbackHold));
        std::string name;
        CMSConfig().SetSourceID(2);
        if (!CMSStrings::GetInstrumentName(name) || !msio.Initialise()) {
            std::fprintf(stderr, "%s: the instrument could not be started\n", program);
            rc = 1;
        } else {
            std::printf("%s: ready\n", program);
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stop, &sig);
            msio.KillThread();
        }
    }
    InstlinkTerm();
    return rc;
}

}  // namespace zx::sim
