// What the simulated instrument makes up: its scans and the slow answers of
// its hardware. Pure functions of their inputs (and a seed), so that a
// simulated run is the same on every machine and tests can check it.
//
// Scans: a few Gaussian peaks at fixed masses (the same from scan to scan)
// on a noisy baseline, with a little noise on every peak's height. Profile
// scans are 32-bit points with bit 31 set and the intensity in bits 0-27;
// centroid scans are 8-byte packets; a SIM scan is one packet at its
// centre mass. Each scan is preceded by the 104-byte head (scan index and
// the four noise statistics), exactly as the instrument sends it.
#pragma once
#include <cstdint>
#include <vector>

#include "instlink/MSIOScanEvent.h"

namespace zx::sim {

// The peaks of the simulated sample: masses and heights (counts).
struct SimPeak {
    double mass;
    double height;
};
// The peaks inside [low, high]; when none of the sample's masses lies
// there, one peak in the middle of the range, so every scan shows a peak.
std::vector<SimPeak> PeaksInRange(double low, double high);
// Full width at half height of every simulated peak, in amu.
constexpr double kPeakWidth = 0.6;
// Baseline level and its noise (counts).
constexpr double kBaseline = 100.0;
constexpr double kBaselineNoise = 10.0;

enum class ScanKind { Profile, Centroid, Sim };

struct ScanRequest {
    ScanKind kind = ScanKind::Profile;
    double lowMass = 0;
    double highMass = 0;
    uint32_t pointsPerAmu = 16;  // profile only
    int32_t scanNumber = 1;
    int32_t scanEvent = 0;
    double startTime = 0;  // minutes
};

// The upload of one scan (head + data) into bytes; seed is the state of the
// noise generator, advanced by the call. The points of a profile scan are
// at most maxPoints.
void MakeScan(const ScanRequest& request, uint32_t& seed, std::vector<uint8_t>& bytes,
              uint32_t maxPoints = 16u * 1024 * 1024);

// Source temperature read-back: moves towards the set point with a time
// constant of kSettleSeconds / 4, so it is within 2 % after about
// kSettleSeconds; snaps to the set point once within 0.05 degrees.
constexpr double kSettleSeconds = 3.0;
double SettleTowards(double readback, double setPoint, uint32_t elapsedMs);

// The simulated instrument's next control read-back from the mode, the
// read-back and the set point (the data model's read-back table; a set
// point of WAITINGFORCONTACTCLOSURE is held). A read-back of POSTRUN while
// the set point is RUNNING is left to the run clock: the current read-back
// is kept.
int NextSimulatedReadback(int mode, int readback, int setPoint);

}  // namespace zx::sim
