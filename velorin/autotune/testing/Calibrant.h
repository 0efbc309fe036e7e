// The calibrant for the engine's tests: the calibrant instrument's law
// (acqhost/sim/calibrant/Calibrant.h, whose names this namespace takes in),
// and what the tests add to it: reference files of their own, and scans of
// the law rendered in process the way the instrument uploads them (the
// 104-byte head, then the points or packets), noise-free unless asked.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "acqhost/sim/SimulatedInstrument.h"
#include "acqhost/sim/calibrant/Calibrant.h"

class CMSIOScanEvent;

namespace calibrant {

using namespace zx::sim::calibrant;

// Writes a reference file of calibrant masses (heading "Calibrant ES+",
// then "mass intensity" lines in the C locale).
void WriteReferenceFile(const std::string& path, const std::vector<double>& masses);

// The scan of a signal, noise-free unless noisy (seed advances), uploaded
// into the scan event: profile (points per amu from the setup) or centroid
// (one packet per peak in range); the head carries the scan number, the
// start time (minutes), the range and the baseline and its noise as the
// zero level.
void RenderScan(const zx::sim::ScanSignal& signal, const ScanSetup& setup, int32_t scanNumber, double startTime,
                CMSIOScanEvent& scan, bool noisy = false, uint32_t* seed = nullptr);

// Uploads a profile scan of these sample values (without flags) from low
// to high into the scan event, with the zero level in its head.
void UploadProfile(CMSIOScanEvent& scan, double low, double high, const std::vector<uint32_t>& values,
                   double zeroMean, double zeroSDev, int32_t scanNumber = 1, double startTime = 0);

}  // namespace calibrant
