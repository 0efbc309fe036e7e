// The raw-file side of the host program zorvex-host: the raw file read back
// through the host data bridge's raw-file object (also while the server
// still writes it). The bridge is the installed system's (zorvex-install
// registers it).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "hostbridge/RawInterfaces.h"

namespace demo {

// One scan: what its stored index says, and what its decoded spectrum holds.
struct ScanSummary {
    long number = 0;
    double time = 0, tic = 0, lowMass = 0, highMass = 0;  // the index
    // The most intense point or peak of the decoded spectrum (the first of
    // equals) and the sum of all intensities.
    double basePeakMass = 0, basePeakIntensity = 0, intensitySum = 0;
    // The peaks of a centroid scan whose intensity the format keeps shifted
    // right by 8 bits (those above 2^23 - 1): each read back up to 255 less
    // than the instrument gave (and the total ion current holds).
    long shiftedPeaks = 0;
};

// Whether a scan's decoded intensities sum to its stored total ion current
// as the format stores them: exactly, less at most 255 for each shifted
// centroid peak.
bool SumsToStoredTic(const ScanSummary& s);

struct ReadBack {
    long count = 0, first = 0, last = 0;
    double start = 0, end = 0;
    std::vector<ScanSummary> scans;  // every scan from the first number to the last
};

// (mass, intensity) of every point or peak of a spectrum.
using Spectrum = std::vector<std::pair<double, double>>;

// The scans the file holds so far (-1 when it cannot be read yet).
long CountScans(const std::string& path);
// Walks the file from its first scan number to its last through the
// bridge: each scan's index and its decoded spectrum. False with the reason
// when a scan between them cannot be read.
bool ReadBackRaw(const std::string& path, ReadBack& result, std::string& error);

// The bridge's raw-file object on path with its MS controller selected;
// null with the reason.
zx::com::ComPtr<IXRawStore> OpenRaw(const std::string& path, std::string& error);
// The whole decoded spectrum of a scan (no filter, cut-off or limit).
bool ReadSpectrum(IXRawStore* store, long scan, Spectrum& out);
// The points of a mass list as the bridge answers it: a 2 x n array of
// doubles, at least size pairs; anything else gives none.
Spectrum SpectrumOf(const VARIANT& list, long size);

}  // namespace demo
