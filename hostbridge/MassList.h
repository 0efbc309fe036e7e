// The peaks of a mass list: the work array of one scan (or an average),
// the intensity cut-off and the limit to the most intense peaks.
#pragma once
#include <vector>

#include "hostbridge/MbsTypes.h"
#include "hostbridge/hostfile/hostfile.h"
#include "platform/com/variant.h"

namespace hostbridge {

struct MassListWork {
    bool found = false;                       // a scan was chosen
    std::vector<hostfile::_fi_data_peak> peaks;  // all segments, in order
    std::vector<LONG> sizes;                  // peaks per segment
    std::vector<MBS_MassRange> ranges;        // mass range per segment (0, 0 when unknown)
    long total = 0;                           // peaks before the cut-off
    long kept = 0;                            // peaks kept, at the front
};

// Keeps the records that pass the cut-off in place and in order; answers
// how many. Type 1: intensity at least value; type 2: at least value
// percent of the span from min(0, smallest) to the largest; other types
// keep none.
long ApplyIntensityCutoff(hostfile::_fi_data_peak* records, long count, long type, double value);
// The n most intense records first, in ascending mass; ties in intensity
// are broken by mass, so the choice is the same on every call.
void KeepMostIntense(hostfile::_fi_data_peak* records, long count, long n);

// The work array's kept peaks as a 2 x total VT_ARRAY | VT_R8 of (mass,
// intensity), the count in pnArraySize; an array that cannot be made
// leaves the VARIANT empty.
HRESULT putMassPairs(const MassListWork& w, VARIANT* v, LONG* pnArraySize);

}  // namespace hostbridge
