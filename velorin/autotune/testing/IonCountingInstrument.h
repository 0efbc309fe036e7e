// An ion-counting test instrument for the detector gain calibration: in a
// weak-signal mass window its profile scans hold single ions, at a rate set
// by the RF lens bias and with an area that grows with the multiplier
// voltage by a known law, so the calibration's answer is known:
//
//   gain(V) = 4.5E+5 x exp((V - lawVoltage) / lawSlope)
//   area of one ion = gain / 9536   (intensity x samples, as the worker
//                                    measures it against the baseline)
//   ions per second = flowScale x exp(-bias / flowDecay) for a bias of 0
//                     or more; none below (the lens turns them back)
//
// so the voltage for a gain of 4.5E+5 is lawVoltage. Each ion is a run of
// ionWidth samples of equal height on the baseline, in a slot of its own
// (ions never merge); samples are intensity x 2048, as the instrument's
// words. The scan has as many samples as its range at its points per amu,
// and at least samplesPerSecond x its scan time: a narrow window is dwelt
// on, not stepped over.
//
// Knobs for the calibration's failures: flatGain (> 0: every ion has this
// gain whatever the voltage), ionBaselineShift (added to the baseline while
// ions flow, so areas taken against the ion-free baseline can be negative).
//
// The instrument is played in process behind the scripted server link
// (CFakeMSIOHelper), on the engine's fast clock: its read-backs follow their
// set points at once, and every scan time of the clock's sleeps it makes a
// scan of scan event 0 (while that scans) and leaves it as the one upload
// waiting, as the server keeps the latest scan of a scan event.
#pragma once
#include <cstdint>
#include <vector>

#include "velorin/autotune/EngineClock.h"
#include "velorin/link/fake/FakeMSIOHelper.h"

namespace ioncount {

struct Model {
    double baseline = 10.5;  // intensity units
    double baselineNoise = 0.3;
    double ionBaselineShift = 0;
    int ionWidth = 3;
    double lawVoltage = 1600;
    double lawSlope = 200;  // volts per unit of ln(gain)
    double flatGain = 0;
    double flowScale = 2000, flowDecay = 4;
    double samplesPerSecond = 16384;
    // Single ions are seen only in scans whose range reaches into this window.
    double weakFrom = 0, weakTo = 2000;
};

double GainAt(const Model& model, double voltage);
double IonAreaAt(const Model& model, double voltage);
int IonsPerSecond(const Model& model, double bias);

// The sample words of one profile scan; seed advances.
std::vector<uint32_t> ScanSamples(const Model& model, double low, double high, double pointsPerAmu,
                                  double scanTime, double voltage, double bias, uint32_t& seed);

// Uploads profile samples (without flags) from low to high into the scan
// event, with the baseline as its zero level.
void UploadProfile(CMSIOScanEvent& scan, double low, double high, const std::vector<uint32_t>& samples,
                   int32_t scanNumber);

}  // namespace ioncount

class CIonCountingInstrument {
public:
    // Installs itself as the fake's reaction and the clock's sleep hook.
    CIonCountingInstrument(CFakeMSIOHelper& fake, CFastEngineClock& clock, ioncount::Model model);
    ~CIonCountingInstrument();
    CIonCountingInstrument(const CIonCountingInstrument&) = delete;
    CIonCountingInstrument& operator=(const CIonCountingInstrument&) = delete;

    int ScansMade() const { return m_nScans; }

private:
    void react(const CFakeMSIOHelper::Call& call);
    void advance(uint32_t ms);

    CFakeMSIOHelper& m_Fake;
    CFastEngineClock& m_Clock;
    ioncount::Model m_Model;
    uint64_t m_nSinceScan = 0;
    int m_nScans = 0;
    uint32_t m_nSeed = 4711;
};
