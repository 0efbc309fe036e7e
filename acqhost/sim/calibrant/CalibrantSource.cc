/*
 * Answers a scan request in one of two ways: sampled single ions when the model has an ion window
 * and the method asks for a raw mode, otherwise calibrant peaks computed from the request's setup.
 * Signal makes that choice for each request and only reads the model.
 */
#include "acqhost/sim/calibrant/CalibrantSource.h"

#include "instlink/MSIOControlBlock.h"

namespace zx::sim {

namespace {
// Profile resolutions from "Raw ADC" up are the detector's raw modes.
constexpr double kRawAdc = 128;
}  // namespace

calibrant::ScanSetup CalibrantSource::SetupOf(const ScanRequest& r) {
    calibrant::ScanSetup s;
    s.lowMass = r.lowMass;
    s.highMass = r.highMass;
    s.scanTime = r.scanTime;
    s.peakFormat = r.kind == ScanKind::Profile ? 1 : 0;
    s.profileRes = r.pointsPerAmu;
    // Without a method the three tuning values keep ScanSetup's defaults.
    if (r.method) {
        s.hmMidPoint = r.method->GetMCBHMResMidPoint();
        s.lmMidPoint = r.method->GetMCBLMResMidPoint();
        s.linearity = r.method->GetMCBLinearityAdjust();
    }
    return s;
}

bool CalibrantSource::IsRawDetectorScan(const ScanRequest& r) {
    // Tests the method's resolution, not the request's pointsPerAmu: 128 is raw, 64 is not. Signal
    // dereferences the method relying on the null check here.
    return r.kind == ScanKind::Profile && r.method && r.method->GetCBProfileRes() >= kRawAdc;
}

ScanSignal CalibrantSource::Signal(const ScanRequest& request) const {
    if (m_Model.ions && IsRawDetectorScan(request)) {
        ScanSignal s;
        s.peaks.clear();
        // Baseline and noise take the same scale as the ion samples, whose words are divided by
        // kIonWordScale to get intensities.
        s.baseline = m_Model.ions->baseline * calibrant::kIonWordScale;
        s.baselineNoise = m_Model.ions->baselineNoise * calibrant::kIonWordScale;
        s.heightNoise = 0;
        // Each scan's ions drawn by its number: the same scan, the same ions.
        uint32_t seed = static_cast<uint32_t>(request.scanNumber);
        s.points = calibrant::IonScanSamples(*m_Model.ions, request.lowMass, request.highMass,
                                             request.pointsPerAmu, request.scanTime,
                                             request.method->GetCBDetector(),
                                             request.method->GetCBLCRFLensBias(), seed);
        return s;
    }
    return calibrant::SignalFor(m_Model, SetupOf(request));
}

}  // namespace zx::sim
