// A full report for the drawing tests: two active tune peaks (1 and 3), the
// parameters, three background ions, calibrations 0 to 5 and four warnings.
#pragma once
#include "diagsheet/ui/TuneReportDisplay.h"

namespace reporttest {

// Geometry of an A4 page at 300 dpi with the print margins 5, 1, 5, 2.
constexpr int kPageW = 2480, kPageH = 3508;

// The mass window is 3 wide and centred on the given mass, so 69.0 runs from 67.5 to 70.5.
inline void fillPeak(CTunePeak& p, double mass, int n) {
    p.Active = true;
    p.Mass = mass;
    p.Width = 0.65;
    p.StartMass = mass - 1.5;
    p.EndMass = mass + 1.5;
    double* d = p.AllocateDataBuffer(n);
    // The background cycles through 0, 100 and 200 with one spike at n / 2. With n = 40, sample 0
    // lies on the axis and sample 20 is the maximum. DataMax below must match that spike.
    for (int i = 0; i < n; ++i) d[i] = (i == n / 2) ? 1000.0 : 100.0 * (i % 3);
    p.DataMax = 1000.0;
}

// Takes at most four shifts, one for each entry of refs, since the loop has no bounds check.
// Scalars such as MaxCalRef stay the same however few shifts are given.
inline void fillCalibration(CTuneCalibration& c, double speed, std::initializer_list<double> shifts) {
    c.Active = true;
    c.TuneType = 0;
    c.MissedPeaks = 1;
    c.StdDev = 0.0123;
    c.RMS = 0.0456;
    c.Residual = 0.0789;
    c.MinCalRef = 69.0;
    c.MaxCalRef = 1000.0;
    c.CurrentScanSpeed = speed;
    c.ResidualPass = 0.3;
    const double refs[] = {69.0, 219.0, 502.0, 1000.0};
    int i = 0;
    for (double s : shifts) {
        c.RefPeak[i] = refs[i];
        c.SearchLow[i] = refs[i] - 1;
        c.SearchHigh[i] = refs[i] + 1;
        c.RealPeak[i] = refs[i] + s;
        c.MassError[i] = s;
        // A tenth of the shift, so -0.5 gives -0.05, well inside the ResidualPass of 0.3.
        c.ResidualPeak[i] = s / 10;
        ++i;
    }
    // Entries from this index on are not written, so the count must equal the number of shifts.
    c.NumbPeak = DWORD(i);
}

inline void fillFull(CTuneReportFile& r) {
    CTuneHeader& h = r.GetHeader();
    h.Lab = "Pathmere Applications Lab";
    h.Instrument = "Zorvexion";
    h.Filename = "Calibration_261212093000.zorvexreport";
    h.TuneDate = "12/11/26  09:15:00";
    h.ReportDate = "12/12/26  13:41:30";
    h.Pass = true;
    h.TypeID = MSIO_TYPE_LC;
    h.SerialNumber = "ZX-0042";
    h.UserName = "operator";
    h.ComputerName = "LAB-PC-3";

    CTuneParameters& p = r.GetParameters();
    p.Active = true;
    p.SPProbeTemp = 350;
    p.RBProbeTemp = 349.75;
    p.SPNeedleVoltage = 3.5;
    p.RBNeedleVoltage = 3.48;
    p.SPDetectorVolts = 1450;
    p.RBDetectorVolts = 1449.5;

    fillPeak(r.GetPeak(0), 69.0, 40);
    // Indexes are zero-based: 0 and 2 are peaks 1 and 3, leaving a gap between the active ones.
    fillPeak(r.GetPeak(2), 502.0, 40);

    for (DWORD i = 0; i < 3; ++i) {
        CTuneBackgroundIon& ion = r.GetBackgroundIon(i);
        ion.Active = true;
        ion.Mass = 100.0 + 50 * i;
        ion.Intensity = 1000.0 * (i + 1);
        ion.RelInt = 10.0 * (i + 1);
    }

    fillCalibration(r.GetCalibration(0), 1.5, {0.1, -0.3, 0.2});
    fillCalibration(r.GetCalibration(1), 9.0, {0.05, 0.1, -0.02, 0.04});
    // Speeds 3.0 to 6.0 differ by record, so each plot title can be told apart.
    for (DWORD i = 2; i <= 5; ++i) fillCalibration(r.GetCalibration(i), 1.0 + i, {0.1, 0.2, -0.1});

    // Bits 0 and 8 give texts ending in a line break, 21 and 22 texts without one.
    r.GetDiagMessages().WarningFlags = (1u << 0) | (1u << 8) | (1u << 21) | (1u << 22);
}

}  // namespace reporttest
