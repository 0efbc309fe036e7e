// The calibrant as the simulated instrument's scan source: the instrument
// asks it for the signal of every scan it makes, with the scan's range,
// points per amu and time and the method the scan runs with; it answers
// with the calibrant's peaks under the method's resolution set points, or,
// in a raw detector scan (profile resolution "Raw ADC" and above) with the
// ion-counting window, with the scan's points: single ions at the method's
// RF lens bias and detector voltage. The instrument renders the scan and
// shows its masses through the mass correction it was sent.
#pragma once
#include "acqhost/sim/SimulatedInstrument.h"
#include "acqhost/sim/calibrant/Calibrant.h"

namespace zx::sim {

class CalibrantSource : public ScanSource {
  public:
    explicit CalibrantSource(calibrant::Model model) : m_Model(std::move(model)) {}
    ScanSignal Signal(const ScanRequest& request) const override;
    // The setup a request stands for (the method's resolution set points,
    // the scan's range, kind and points per amu).
    static calibrant::ScanSetup SetupOf(const ScanRequest& request);
    // Whether the request is a raw detector scan (profile, with the
    // method's profile resolution at "Raw ADC" or above).
    static bool IsRawDetectorScan(const ScanRequest& request);
    const calibrant::Model& GetModel() const { return m_Model; }

  private:
    calibrant::Model m_Model;
};

}  // namespace zx::sim
