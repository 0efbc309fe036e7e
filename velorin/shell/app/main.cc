// velorin: the tune and calibration program.
//
//   velorin [-ShowTune] [-Advanced | -Engineer | -Developer] [-Client] [-Device] [-SingleStepMode]
//
// Started by the launcher (or the method editor) beside a running
// instrument server; without -ShowTune its window stays hidden and the
// program lives in the desktop's notification area.
#include <string>
#include <vector>

#include "velorin/shell/VelorinApp.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    CVelorinApp app;
    return app.Main(args);
}
