// Chromatogram traces of the host file library: a trace with its request
// (type, filter, mass ranges, delay) and its points, the smoother, the
// combination of two traces and the list of trace types per device type
// (rules 19 to 21 of hostfile.h).
#pragma once
#include <cstdint>
#include <vector>

#include "hostbridge/tessfile/Filter.h"

// One point of a trace.
struct ChroPoint {
    double intensity = 0.0;
    double time = 0.0;
    float basePeakMass = 0.0f;
    int32_t scanNumber = 0;
    uint8_t flags = 0;
};

class CRawChro {
public:
    // The filter is borrowed (may be null: every scan); the fourth argument
    // is the stored-TIC flag.
    CRawChro(int32_t traceType, const CFilter* filter, double delay, int32_t storedTic)
        : traceType(traceType), filter(filter), delay(delay), storedTic(storedTic) {}
    void AddMassRange(double low, double high) { ranges.push_back({low, high}); }

    // The index of the point of scan n; else the first point of a later
    // scan; -1 when there is none.
    long GetReadingsArrIndex(long scanNumber) const;
    // The point GetReadingsArrIndex gives, or null.
    const ChroPoint* GetReadings(long scanNumber) const;

    int32_t traceType;
    const CFilter* filter;
    double delay;
    int32_t storedTic;
    std::vector<CMassRange> ranges;
    std::vector<ChroPoint> points;
    int32_t firstScan = 0;
    int32_t passes = 0;  // working state of a computation
};

// Smoothing of a trace: type 1 box, type 2 Gauss, over an odd number of
// points.
class CSmoother {
public:
    CSmoother(int type, int points) : type_(type), points_(points) {}
    void SmoothChro(CRawChro& trace) const;

private:
    int type_;
    int points_;
};

// Trace a becomes a op b (1 minus, 2 plus; 0 leaves it); points are paired
// by scan number. bFlag is kept for the callers' sake.
void CalcChro(CRawChro& a, int op, const CRawChro& b, bool bFlag = false);

// The trace type at a position of the device type's list, or dflt.
int32_t TranslateTraceCBIndexToEnum(int32_t position, int32_t deviceType, int32_t dflt);
bool IsMSTraceType(int32_t t);
bool IsAnalogTraceType(int32_t t);
bool IsA2DCardTraceType(int32_t t);
bool IsPDATraceType(int32_t t);
bool IsChannelTraceType(int32_t t);
