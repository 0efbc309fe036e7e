// The calibrant as a scan source of the simulated instrument (the seam of
// acqhost/sim): the instrument asks it for the signal of every scan it
// makes, with the scan's range and points per amu and the method the scan
// runs with, and renders the scan itself. A test device program plays it
// for the cross-process runs.
#pragma once
#include "acqhost/sim/SimulatedInstrument.h"
#include "velorin/autotune/testing/Calibrant.h"

class CCalibrantSource : public zx::sim::ScanSource {
public:
    explicit CCalibrantSource(calibrant::Model model) : m_Model(std::move(model)) {}
    zx::sim::ScanSignal Signal(const zx::sim::ScanRequest& request) const override;
    // The setup a request stands for (the method's resolution set points,
    // the scan's range, kind and points per amu).
    static calibrant::ScanSetup SetupOf(const zx::sim::ScanRequest& request);

private:
    calibrant::Model m_Model;
};
