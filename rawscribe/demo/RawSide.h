// The raw-file side of the host program zorvex-host: the host data bridge
// registered for the server's raw output, and the raw file read back (also
// while the server still writes it).
#pragma once
#include <string>
#include <vector>

namespace demo {

struct ScanSummary {
    long number = 0;
    double time = 0, tic = 0, basePeakIntensity = 0, basePeakMass = 0, lowMass = 0,
           highMass = 0;
};

struct ReadBack {
    long count = 0;
    double start = 0, end = 0;
    std::vector<ScanSummary> scans;  // every scan, in order
};

// Registers Hostbridge into the machine root's registry (the server's raw
// data writer makes its objects through it); false with the reason.
bool LoadRawModules(std::string& error);
// The scans the file holds so far (-1 when it cannot be read yet).
long CountScans(const std::string& path);
bool ReadBackRaw(const std::string& path, ReadBack& result, std::string& error);

}  // namespace demo
