/*
 * Builds chromatogram traces, points of intensity over time, from the scans of a raw file. For
 * mass spectra, ComputeMsChromatogram prepares the mass windows once and then goes scan by scan,
 * testing each trace's filter and adding a point to each trace that passes; peaks are read only
 * where index values do not suffice. ComputeChannelChromatogram goes trace by trace and copies one
 * detector channel from the UV scans. Both write into the caller's CRawChro objects, skip null
 * entries and take -1 as the file's first or last scan.
 */
#include "hostbridge/ChroEngine.h"

#include <cmath>

#include "hostbridge/HostRegKey.h"

namespace hostbridge {

// Tries the file's own resolution, then the registry default, then 0.5. The result is applied to
// each side: mass 500 with 0.5 gives a window from 499.5 to 500.5.
double SingleMassHalfWidth(const hostfile::RunHeader& rh) {
    if (rh.massResolution > 1e-10) return rh.massResolution;
    CMBRegKey defaults;
    if (!OpenMassSpecDefaultsKey(defaults)) return 0.5;
    CMBDoubleValKey resolution(defaults, "", "Mass Resolution", 0, 0);
    return resolution.m_dDefault;
}

namespace {

// Walks the peaks of one window of one segment: from the first peak at or
// above low, up to (not including) the first at or above high.
template <class F>
void walk(const hostfile::CRawScan& scan, double low, double high, F&& f) {
    for (size_t s = 0; s < scan.segments.size(); ++s) {
        const auto& pk = scan.segments[s].peaks;
        // Relies on the peaks of a segment being sorted by rising mass, since it stops at the
        // first one at or above high. The segment number goes to f so that the caller can notice
        // where a new segment starts.
        for (size_t i = scan.FindPeakPosition(low, s); i < pk.size() && pk[i].mass < high; ++i) f(s, pk[i]);
    }
}

}  // namespace

void ComputeMsChromatogram(const hostfile::CVirtualMS& ms, CRawChro* const* traces, int count, long first, long last,
                           const Tolerances& tol) {
    const hostfile::RunHeader& rh = ms.GetRunHeader();
    if (first == -1) first = rh.firstSpectrum;
    if (last == -1) last = rh.lastSpectrum;
    // Returns before any trace is cleared, so the points of an earlier call stay in place.
    if (first > last || rh.lastSpectrum == 0) return;
    const std::vector<hostfile::_fi_scan_index> indexes = ms.GetScanIndexes(first, last);

    // The mass windows of each mass-range trace, single masses widened.
    std::vector<std::vector<CMassRange>> windows(static_cast<size_t>(std::max(count, 0)));
    // The width may come from the registry, so it is looked up once at most, and only if a single
    // mass occurs. needPeaks stays false while the requested traces can be filled from the scan
    // index alone.
    bool haveWidth = false, needPeaks = false;
    double width = 0;
    for (int t = 0; t < count; ++t) {
        CRawChro* c = traces[t];
        if (!c) continue;
        c->points.clear();
        c->points.reserve(indexes.size());
        c->firstScan = static_cast<int32_t>(first);
        if (c->traceType == MBS_ChroMassRangeTrace) {
            // Copies the range, so that widening it does not change the request and a second call
            // does not widen it again.
            for (CMassRange r : c->ranges) {
                if (std::fabs(r.high - r.low) < 1e-10) {
                    if (!haveWidth) width = SingleMassHalfWidth(rh);
                    haveWidth = true;
                    r.low -= width;
                    r.high += width;
                }
                windows[static_cast<size_t>(t)].push_back(r);
                needPeaks = true;
            }
        }
        if ((c->traceType == MBS_ChroBasePeakTrace || c->traceType == MBS_ChroFragmentTrace) && !c->ranges.empty())
            needPeaks = true;
    }

    ScanEvents events(ms);
    hostfile::CScanEvent fallback;
    hostfile::CRawScan scan;
    for (const hostfile::_fi_scan_index& ix : indexes) {
        // A scan without an event of its own gets a default made from its index entry. It is kept
        // outside the loop body's inner scope, because ev points at it until the scan is done.
        const hostfile::CScanEvent* ev = events.find(ix.m_nlScanTypeIndex);
        if (!ev) {
            fallback = hostfile::DefaultScanEvent(ix);
            ev = &fallback;
        }
        bool any = false;
        for (int t = 0; t < count; ++t) {
            CRawChro* c = traces[t];
            if (!c) continue;
            // Filters apply to MS traces only; other types pass. A scan that no MS trace accepts
            // leaves any false, and its peaks are not read up front.
            c->passes = IsMSTraceType(c->traceType) ? ScanEventPassesFilter(c->filter, &ix, &ms, ev, tol) : 1;
            any = any || (c->passes && IsMSTraceType(c->traceType));
        }
        bool read = false;
        // Reads a scan's peaks no more than once when the read succeeds. scan is reused from one
        // index entry to the next, so after a failed read the segments are emptied; otherwise the
        // previous scan's peaks would be counted again.
        auto readPeaks = [&] {
            if (!read) read = ms.ReadScan(ix, &scan);
            if (!read) scan.segments.clear();
            return read;
        };
        if (needPeaks && any) readPeaks();

        auto newPoint = [&](CRawChro* c) -> ChroPoint& {
            ChroPoint& p = c->points.emplace_back();
            p.time = ix.m_dStartTime;
            p.scanNumber = ix.m_nScanNumber;
            return p;
        };
        // Mass-range traces.
        for (int t = 0; t < count; ++t) {
            CRawChro* c = traces[t];
            if (!c || c->traceType != MBS_ChroMassRangeTrace || !c->passes || windows[static_cast<size_t>(t)].empty())
                continue;
            ChroPoint& p = newPoint(c);
            // Intensities add up over all windows, so a peak that lies in two overlapping windows
            // counts twice.
            for (const CMassRange& w : windows[static_cast<size_t>(t)]) {
                size_t seg = SIZE_MAX;
                double best = 0, bestMass = 0;
                // Runs at the end of each segment and window, so the last one with a positive peak
                // sets the mass, not the strongest. With 100 at mass 200.1 in segment 0 and 40 at
                // 300.2 in segment 1, the point gets mass 300.2 and intensity 140.
                auto flush = [&] {
                    if (best > 0) p.basePeakMass = static_cast<float>(bestMass);
                    best = 0;
                };
                walk(scan, w.low, w.high, [&](size_t s, const hostfile::_fi_data_peak& pk) {
                    if (s != seg) {
                        flush();
                        seg = s;
                    }
                    p.intensity += pk.intensity;
                    if (pk.intensity > best) {
                        best = pk.intensity;
                        bestMass = pk.mass;
                    }
                });
                flush();
            }
            if (c->delay > 0) p.time += c->delay;
        }
        // The other traces, in the order of the request.
        for (int t = 0; t < count; ++t) {
            CRawChro* c = traces[t];
            if (!c || c->traceType == MBS_ChroMassRangeTrace || !c->passes) continue;
            ChroPoint& p = newPoint(c);
            p.basePeakMass = static_cast<float>(ix.m_dBasePeakMass);
            switch (c->traceType) {
            case MBS_ChroTICTrace:
                p.intensity = ix.m_dTIC;
                // Here the index total is not used and the sum is taken from the peaks instead.
                // The read is asked for on the spot because a TIC trace does not set needPeaks.
                if (ix.m_nPacketType == MBS_PacketTypes_HR_SP_TYPE && c->storedTic == 0) {
                    p.intensity = 0;
                    p.basePeakMass = 0;
                    readPeaks();
                    for (const auto& seg : scan.segments) {
                        double best = 0;
                        for (const auto& pk : seg.peaks) {
                            p.intensity += pk.intensity;
                            if (pk.intensity > best) {
                                best = pk.intensity;
                                p.basePeakMass = static_cast<float>(pk.mass);
                            }
                        }
                    }
                }
                break;
            case MBS_ChroBasePeakTrace:
                if (c->ranges.empty()) {
                    p.intensity = ix.m_dBasePeakIntensity;
                    break;
                }
                // Clears the mass taken from the index, which belongs to the whole scan and may
                // lie outside the requested ranges.
                p.basePeakMass = 0;
                for (const CMassRange& r : c->ranges)
                    walk(scan, r.low, r.high, [&](size_t, const hostfile::_fi_data_peak& pk) {
                        if (pk.intensity > p.intensity) {
                            p.intensity = pk.intensity;
                            p.basePeakMass = static_cast<float>(pk.mass);
                        }
                    });
                break;
            case MBS_ChroFragmentTrace: {
                // -1 marks a scan without a usable precursor or peaks; 0 means that the search ran
                // and found nothing.
                p.intensity = -1.0;
                if (c->ranges.empty()) break;
                double precursor = 0;
                // Maps 253 to 255 onto -3 to -1, so that these orders fail the test for 2 or more
                // below.
                const int32_t order = ev->msOrder >= 253 && ev->msOrder <= 255 ? ev->msOrder - 256 : ev->msOrder;
                // The filter's last mass takes precedence over the last reaction of the scan
                // event.
                if (c->filter && c->filter->eMSOrder >= 2 && c->filter->NumMasses() > 0)
                    precursor = (*c->filter)[c->filter->NumMasses() - 1];
                else if (order >= 2 && !ev->reactions.empty())
                    precursor = ev->reactions.back().precursorMass;
                else
                    break;
                if (!(precursor > 0) || !read) break;
                p.intensity = 0;
                // The ranges are losses from the precursor, so the bounds change places: precursor
                // 500 and a range of 17 to 19 search from 481 up to, but not including, 483.
                for (const CMassRange& r : c->ranges)
                    walk(scan, precursor - r.high, precursor - r.low, [&](size_t, const hostfile::_fi_data_peak& pk) {
                        if (pk.intensity > p.intensity) p.intensity = pk.intensity;
                    });
                break;
            }
            default: break;
            }
            if (c->delay > 0) p.time += c->delay;
        }
    }
}

void ComputeChannelChromatogram(const hostfile::CVirtualUV& uv, CRawChro* const* traces, int count, long first,
                                long last) {
    const hostfile::RunHeader& rh = uv.GetRunHeader();
    if (first == -1) first = rh.firstSpectrum;
    if (last == -1) last = rh.lastSpectrum;
    if (first > last || rh.lastSpectrum == 0) return;
    const std::vector<hostfile::UVScan> scans = uv.GetUVScans(first, last);
    for (int t = 0; t < count; ++t) {
        CRawChro* c = traces[t];
        if (!c) continue;
        c->points.clear();
        c->firstScan = static_cast<int32_t>(first);
        // The points are already cleared here, so a trace of another type comes back empty.
        if (!IsChannelTraceType(c->traceType)) continue;
        // Counts from channel A, which is reading 0, and so needs the channel trace types to be
        // consecutive.
        const size_t channel = static_cast<size_t>(c->traceType - MBS_ChroChannelATrace);
        c->points.reserve(scans.size());
        for (const hostfile::UVScan& scan : scans) {
            // A scan with too few readings adds no point, so a point's position need not match its
            // scan; scanNumber tells which scan it came from.
            if (channel >= scan.readings.size()) continue;
            ChroPoint& p = c->points.emplace_back();
            p.time = scan.index.m_dStartTime + (c->delay > 0 ? c->delay : 0.0);
            p.intensity = scan.readings[channel];
            p.scanNumber = scan.index.m_nScanNumber;
        }
    }
}

}  // namespace hostbridge
