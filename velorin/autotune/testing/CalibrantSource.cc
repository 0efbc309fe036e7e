/*
 * Gives the simulated instrument the calibrant's signal: each scan request is reduced to a scan
 * setup, the model computes peaks and baseline for it, and these are copied into the simulator's
 * own signal type.
 */
#include "velorin/autotune/testing/CalibrantSource.h"

#include "instlink/MSIOControlBlock.h"

calibrant::ScanSetup CCalibrantSource::SetupOf(const zx::sim::ScanRequest& r) {
    calibrant::ScanSetup s;
    s.lowMass = r.lowMass;
    s.highMass = r.highMass;
    s.scanTime = r.scanTime;
    s.peakFormat = r.kind == zx::sim::ScanKind::Profile ? 1 : 0;
    s.profileRes = r.pointsPerAmu;
    // A request without a method leaves the resolution fields at ScanSetup's defaults.
    if (r.method) {
        s.hmMidPoint = r.method->GetMCBHMResMidPoint();
        s.lmMidPoint = r.method->GetMCBLMResMidPoint();
        s.linearity = r.method->GetMCBLinearityAdjust();
    }
    return s;
}

zx::sim::ScanSignal CCalibrantSource::Signal(const zx::sim::ScanRequest& request) const {
    const calibrant::Signal s = calibrant::SignalFor(m_Model, SetupOf(request));
    zx::sim::ScanSignal out;
    for (const calibrant::Peak& p : s.peaks) out.peaks.push_back({p.mass, p.height, p.width});
    out.baseline = s.baseline;
    out.baselineNoise = s.noise;
    out.heightNoise = 0;
    return out;
}
