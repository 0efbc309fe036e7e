// The filter test of the raw file object: whether a scan (its index and
// scan event) passes a filter, and the filters of the scans themselves.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/tessfile/Filter.h"

namespace hostbridge {

// The largest differences the test allows: between mass-range ends, and
// between energies, voltages and detector values.
struct Tolerances {
    double mass = 0.2;
    double energy = 0.01;
};

// 1 pass, 0 reject. A missing filter, index or controller passes; a
// missing event is built from the index.
int ScanEventPassesFilter(const CFilter* filter, const hostfile::_fi_scan_index* index,
                          const hostfile::CVirtualMS* ms, const hostfile::CScanEvent* event, const Tolerances& tol);

// Whether precursor i of the filter is found among the event's reactions.
bool PrecursorMatches(const CFilter& filter, const hostfile::CScanEvent& event, int i);

// The filter that describes one scan (rule 18 of the host file library).
CFilter FilterOfScan(const hostfile::_fi_scan_index& index, const hostfile::CScanEvent& event);
CFilter FilterOfScan(const hostfile::_fi_scan_index& index, const hostfile::CVirtualMS& ms);
// The distinct filters of the scans from first to last (-1: the run's
// ends), in the order of the scans that first have them.
std::vector<CFilter> GetFilters(const hostfile::CVirtualMS& ms, long first, long last);

// A filter text as a new filter; null for an empty text or one that does
// not parse.
std::unique_ptr<CFilter> ParseFilterText(const std::string& text);

// The scan events of a controller by scan type index, read once.
class ScanEvents {
public:
    explicit ScanEvents(const hostfile::CVirtualMS& ms);
    hostfile::CScanEvent of(const hostfile::_fi_scan_index& index) const;
    const hostfile::CScanEvent* find(int32_t key) const;

private:
    std::vector<std::pair<int32_t, hostfile::CScanEvent>> events_;
};

}  // namespace hostbridge
