// The chromatogram trace engine of MS controllers: every trace of a request
// in one pass over the scans, each scan's peaks read at most once; and the
// channel traces of channel detectors.
#pragma once
#include "hostbridge/ScanFilter.h"
#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/hostfile/uv.h"
#include "hostbridge/tessfile/RawChro.h"

namespace hostbridge {

// Replaces the points of every trace (null entries are skipped) with those
// of the scans from first to last (-1: the run's first or last scan).
void ComputeMsChromatogram(const hostfile::CVirtualMS& ms, CRawChro* const* traces, int count, long first, long last,
                           const Tolerances& tol);

// Replaces the points of every trace (null entries are skipped) with the
// channel readings of the scans from first to last (-1: the run's first or
// last scan): a channel trace (channels A to D) gets a point for every scan
// that holds a reading of its channel, at the scan's start time (plus a
// positive delay), with that reading as intensity and the scan's number;
// traces of other types get no points.
void ComputeChannelChromatogram(const hostfile::CVirtualUV& uv, CRawChro* const* traces, int count, long first,
                                long last);

// The half-width of a single-mass range: the run's mass resolution, else
// the host's default "Mass Resolution" (0.5 without the defaults key).
double SingleMassHalfWidth(const hostfile::RunHeader& runHeader);

}  // namespace hostbridge
