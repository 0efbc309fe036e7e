// The chromatogram trace engine of MS controllers: every trace of a request
// in one pass over the scans, each scan's peaks read at most once.
#pragma once
#include "hostbridge/ScanFilter.h"
#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/tessfile/RawChro.h"

namespace hostbridge {

// Replaces the points of every trace (null entries are skipped) with those
// of the scans from first to last (-1: the run's first or last scan).
void ComputeMsChromatogram(const hostfile::CVirtualMS& ms, CRawChro* const* traces, int count, long first, long last,
                           const Tolerances& tol);

// The half-width of a single-mass range: the run's mass resolution, else
// the host's default "Mass Resolution" (0.5 without the defaults key).
double SingleMassHalfWidth(const hostfile::RunHeader& runHeader);

}  // namespace hostbridge
