// What the simulated instrument makes up: its scans and the slow answers of
// its hardware. Pure functions of their inputs (and a seed, and the
// instrument's clock given as milliseconds), so that a simulated run is the
// same on every machine and tests can check it.
//
// Scans. Each scan is rendered from a scan signal (peaks, baseline, noise)
// that a scan source gives for it. Profile scans are 32-bit points with
// bit 31 set and the intensity in bits 0-27; centroid scans are 8-byte
// packets, one per peak inside the range; a SIM scan is one packet at its
// centre mass. Each scan is preceded by the 104-byte head (scan index and
// the four noise statistics: the DC and the zero level, each as mean and
// deviation, taken from the signal's baseline and its noise), exactly as
// the instrument sends it.
//
// The scan source seam. The instrument asks its source for the signal of
// every scan it makes, with everything the scan is made with: the scan
// event's part (mass range, points per amu, the time the scan takes, its
// number and start time) and the method it runs with (the scan event's
// control block carrying control block 0's master set points: RF lens
// bias, HM and LM resolution mid points, linearity, RF frequency, detector
// voltage, scan time, peak format ...). A source is therefore free to make
// its peaks a function of the method: where they lie, how wide and how high
// they are, whether there is a beam at all, or give a profile scan's points
// itself (single ions counted on the raw detector). Whatever the source
// gives, the instrument shows its masses through the mass correction the
// host downloaded. The product's instrument plays
// SampleSource() (a few peaks at fixed masses); the calibrant instrument
// (acqhost/sim/calibrant, the program zorvex-calibrantdevice) plays a
// calibrant whose peaks follow the method by a known law; tests plug in
// their own through the engine's SetScanSource, for instance a
// PeakListSource, or run the test device program (acqhost/sim/testdevice)
// that does so in a process of its own. A source is called on the instrument's I/O thread
// with the engine's data lock held, one scan at a time: it must answer
// promptly and must not call back into the engine.
//
// Hardware. SimulatedHardware keeps what the instrument does by itself
// over time: it pumps down after start (vacuum status pumping, then pumped;
// its vacuum OK read-back is the vacuum switch, as the data model keeps it
// on the "Device" link, so a host run need not wait for the pump-down), its
// door is closed, and its firmware runs the auto modes
// (1: the RF frequency search, running for a few seconds and then done with
// a fixed optimum; 2: the scan mode the autotune engine captures in, running
// at once; 0 and any other mode: idle). The read-backs that follow their
// set points at once are listed in kFollowedSetPoints.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "instlink/MSIOScanEvent.h"
#include "instlink/MSIOTypes.h"

class CMSIOControlBlock;

namespace zx::sim {

// Full width at half height of the sample's peaks, in amu.
constexpr double kPeakWidth = 0.6;
// Baseline level and its noise (counts) of the sample.
constexpr double kBaseline = 100.0;
constexpr double kBaselineNoise = 10.0;
// Relative noise of a peak's height from scan to scan, of the sample.
constexpr double kHeightNoise = 0.03;

// One peak: its centre mass, its height above the baseline (counts) and
// its full width at half height (amu).
struct SimPeak {
    double mass = 0;
    double height = 0;
    double width = kPeakWidth;
};

// The sample's peaks inside [low, high]; when none of its masses lies
// there, one peak in the middle of the range, so every scan shows a peak.
std::vector<SimPeak> PeaksInRange(double low, double high);

enum class ScanKind { Profile, Centroid, Sim };

struct ScanRequest {
    ScanKind kind = ScanKind::Profile;
    double lowMass = 0;
    double highMass = 0;
    uint32_t pointsPerAmu = 16;  // profile only
    double scanTime = 0;         // seconds the scan takes
    int32_t scanNumber = 1;
    int32_t scanEvent = 0;
    double startTime = 0;  // minutes
    // The method the scan runs with: the scan event's control block with
    // control block 0's master records. Null for a scan made outside an
    // instrument; valid only during the call that makes the scan.
    const CMSIOControlBlock* method = nullptr;
    // The mass correction the host downloaded: the entry of whole mass m at
    // m - massCorrectionFrom, in 1/64 amu (the calibration's table). The
    // instrument takes it off every mass it shows (CorrectedMass). Empty:
    // none. Valid only during the call, like the method.
    std::span<const int32_t> massCorrection;
    int32_t massCorrectionFrom = 0;
};

// The mass the instrument shows for a peak at mass under the request's mass
// correction: the entry of the whole mass nearest it taken off (none beyond
// the table).
double CorrectedMass(const ScanRequest& request, double mass);

// What the instrument sees during one scan.
struct ScanSignal {
    std::vector<SimPeak> peaks;  // any order; peaks outside the range show their tails
    double baseline = kBaseline;
    double baselineNoise = kBaselineNoise;  // deviation of every point, counts
    double heightNoise = kHeightNoise;      // relative deviation of every peak's height
    // The points of a profile scan as the source makes them itself (the
    // detector's raw words, intensity in bits 0-27; higher bits are
    // dropped), evenly spaced from the scan's low to its high mass: when
    // not empty a profile scan is these points (at most the scan's largest
    // count, at least 2), and neither peaks nor noise are rendered. The
    // head's statistics are still the baseline and its noise.
    std::vector<uint32_t> points;
};

class ScanSource {
  public:
    virtual ~ScanSource() = default;
    virtual ScanSignal Signal(const ScanRequest& request) const = 0;
};

// The product's sample: PeaksInRange, kPeakWidth, kBaseline,
// kBaselineNoise, kHeightNoise.
std::shared_ptr<const ScanSource> SampleSource();

// Fixed peaks on a fixed baseline, whatever the method.
class PeakListSource : public ScanSource {
  public:
    explicit PeakListSource(ScanSignal signal) : m_Signal(std::move(signal)) {}
    ScanSignal Signal(const ScanRequest& request) const override;

  private:
    ScanSignal m_Signal;
};

// Most points a profile scan has: its upload (head and points) with the
// read-back records beside it fits a packet's 24-bit length.
constexpr uint32_t kMaxScanPoints = 4000000;

// The upload of one scan (head + data) into bytes; seed is the state of the
// noise generator, advanced by the call. The points of a profile scan are
// at most maxPoints (and at least 2).
void MakeScan(const ScanRequest& request, const ScanSignal& signal, uint32_t& seed,
              std::vector<uint8_t>& bytes, uint32_t maxPoints = kMaxScanPoints);
// The same with the signal the source gives for the request.
void MakeScan(const ScanRequest& request, const ScanSource& source, uint32_t& seed,
              std::vector<uint8_t>& bytes, uint32_t maxPoints = kMaxScanPoints);
// The same with the sample.
void MakeScan(const ScanRequest& request, uint32_t& seed, std::vector<uint8_t>& bytes,
              uint32_t maxPoints = kMaxScanPoints);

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

// ---- the hardware's own states ---------------------------------------------------------

// Vacuum status read-back values.
constexpr int kVacuumVented = 0;
constexpr int kVacuumPumping = 1;
constexpr int kVacuumPumped = 3;
// How long the instrument pumps down after its vacuum is switched on.
constexpr uint32_t kPumpDownMs = 3000;
// Auto-mode status read-back values.
constexpr int kAutoModeIdle = 0;
constexpr int kAutoModeRunning = 1;
constexpr int kAutoModeDone = 2;
// How long the RF frequency search (auto mode 1) runs, and what it finds
// (the auto-mode read-back once it is done).
constexpr uint32_t kRFSearchMs = 3000;
constexpr double kRFSearchOptimum = 241500000.0;

class SimulatedHardware {
  public:
    // Advances to now (the instrument's clock, ms; it may wrap) with the
    // vacuum and auto-mode set points. The first call starts the
    // instrument.
    void Step(uint32_t now, bool vacuumOn, int autoMode);
    int VacuumStatus() const { return m_nVacuum; }
    bool VacuumOK() const { return m_bVacuumOn; }
    bool DoorClosed() const { return true; }
    int AutoModeStatus() const { return m_nAutoStatus; }
    // The result of the last auto mode that ended (0 before any).
    double AutoModeResult() const { return m_dAutoResult; }

  private:
    bool m_bStarted = false;
    bool m_bVacuumOn = false;
    uint32_t m_dwVacuumSince = 0;
    int m_nVacuum = kVacuumVented;
    int m_nAutoMode = 0;
    uint32_t m_dwAutoSince = 0;
    int m_nAutoStatus = kAutoModeIdle;
    double m_dAutoResult = 0;
};

// Read-backs of the LC instrument that follow their set points at once.
// The detector's supply is negative: its read-back is the set voltage
// below zero (the tune report turns its sign).
struct FollowedSetPoint {
    int setPoint;
    int readback;
    double sign;
};
constexpr FollowedSetPoint kFollowedSetPoints[] = {
    {CBLCRFLensBias, CBLCRFLensBiasRdbk, 1},
    {CBLCConeDAC, CBLCConeRdbk, 1},
    {CBLCNeedle, CBLCNeedleRdbk, 1},
    {CBDetector, CBDetectorRdbk, -1},
};

}  // namespace zx::sim
