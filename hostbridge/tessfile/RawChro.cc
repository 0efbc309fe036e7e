/*
 * Looks up points of a chromatogram trace, smooths and combines traces, and turns list positions
 * into trace types. The lookups and the combination rely on points in ascending scan order;
 * nothing here sorts or checks them. Smoothing and combining change the intensities in place and
 * leave times, base peaks and scan numbers alone.
 */
#include "hostbridge/tessfile/RawChro.h"

#include <algorithm>
#include <cmath>

#include "hostbridge/MbsTypes.h"

long CRawChro::GetReadingsArrIndex(long scanNumber) const {
    auto it = std::lower_bound(points.begin(), points.end(), scanNumber,
                               [](const ChroPoint& p, long s) { return p.scanNumber < s; });
    return it == points.end() ? -1 : static_cast<long>(it - points.begin());
}

const ChroPoint* CRawChro::GetReadings(long scanNumber) const {
    long i = GetReadingsArrIndex(scanNumber);
    return i < 0 ? nullptr : &points[static_cast<size_t>(i)];
}

void CSmoother::SmoothChro(CRawChro& trace) const {
    if ((type_ != MBS_BoxSmooth && type_ != MBS_GaussSmooth) || points_ < 3) return;
    // An even count widens to the next odd one: 4 gives half 2, a window of 5.
    const long half = points_ / 2;
    std::vector<double> weights(static_cast<size_t>(2 * half + 1), 1.0);
    if (type_ == MBS_GaussSmooth) {
        // For 5 points sigma is 1, so the weights are about 0.14, 0.61, 1, 0.61, 0.14.
        const double sigma = half / 2.0;
        for (long j = -half; j <= half; ++j)
            weights[static_cast<size_t>(j + half)] = std::exp(-static_cast<double>(j * j) / (2 * sigma * sigma));
    }
    const long n = static_cast<long>(trace.points.size());
    // Results go to a separate buffer because later points still need the unsmoothed intensities
    // of earlier ones.
    std::vector<double> out(static_cast<size_t>(n));
    for (long k = 0; k < n; ++k) {
        double sum = 0, wsum = 0;
        for (long j = std::max(-half, -k); j <= half && k + j < n; ++j) {
            double w = weights[static_cast<size_t>(j + half)];
            sum += w * trace.points[static_cast<size_t>(k + j)].intensity;
            wsum += w;
        }
        // Dividing by the weights actually used keeps the ends, where the window is cut off, from
        // sagging towards zero.
        out[static_cast<size_t>(k)] = sum / wsum;
    }
    for (long k = 0; k < n; ++k) trace.points[static_cast<size_t>(k)].intensity = out[static_cast<size_t>(k)];
}

void CalcChro(CRawChro& a, int op, const CRawChro& b, bool) {
    if (op != MBS_eMinus && op != MBS_ePlus) return;
    // j only moves forward, so one pass is enough; points of a without a partner in b keep their
    // intensity.
    size_t j = 0;
    for (ChroPoint& p : a.points) {
        while (j < b.points.size() && b.points[j].scanNumber < p.scanNumber) ++j;
        if (j == b.points.size() || b.points[j].scanNumber != p.scanNumber) continue;
        p.intensity += op == MBS_ePlus ? b.points[j].intensity : -b.points[j].intensity;
    }
}

namespace {

struct TraceList {
    int32_t deviceType;
    int32_t types[4];
    int count;
};
// The trace types of each device type, by position.
constexpr TraceList kTraceLists[] = {
    {0, {MBS_ChroMassRangeTrace, MBS_ChroTICTrace, MBS_ChroBasePeakTrace, MBS_ChroFragmentTrace}, 4},
    {1, {MBS_ChroAnalog1Trace, MBS_ChroAnalog2Trace, MBS_ChroAnalog3Trace, MBS_ChroAnalog4Trace}, 4},
    {2, {MBS_ChroA2DChannel1Trace, MBS_ChroA2DChannel2Trace, MBS_ChroA2DChannel3Trace, MBS_ChroA2DChannel4Trace}, 4},
    {3, {MBS_ChroWavelengthRangeTrace, MBS_ChroTotalAbsorbanceTrace, MBS_ChroSpectrumMaxTrace, 0}, 3},
    {4, {MBS_ChroChannelATrace, MBS_ChroChannelBTrace, MBS_ChroChannelCTrace, MBS_ChroChannelDTrace}, 4},
};

}  // namespace

int32_t TranslateTraceCBIndexToEnum(int32_t position, int32_t deviceType, int32_t dflt) {
    // The count check keeps the filler 0 of device type 3 from being returned: position 3 there
    // gives dflt.
    for (const TraceList& l : kTraceLists)
        if (l.deviceType == deviceType) return position >= 0 && position < l.count ? l.types[position] : dflt;
    return dflt;
}

// The Start and End values are exclusive bounds, so neither counts as a trace type.
bool IsMSTraceType(int32_t t) { return t > MBS_StartMSTraces && t < MBS_EndMSTraces; }
bool IsAnalogTraceType(int32_t t) { return t > MBS_StartAnalogTraces && t < MBS_EndAnalogTraces; }
bool IsA2DCardTraceType(int32_t t) { return t > MBS_StartPCA2DTraces && t < MBS_EndPCA2DTraces; }
bool IsPDATraceType(int32_t t) { return t > MBS_StartPDATraces && t < MBS_EndPDATraces; }
bool IsChannelTraceType(int32_t t) { return t > MBS_StartUVTraces && t < MBS_EndUVTraces; }
