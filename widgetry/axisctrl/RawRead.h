// Reading a raw file through the host data bridge's raw-file object, for
// the axis control's traces and its spectrum tip. The object lives for one
// reading only.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hostbridge/RawInterfaces.h"
#include "platform/com/unknown.h"

namespace widgetry {

// (mass, intensity) points of one scan.
using MassList = std::vector<std::pair<double, int32_t>>;

// The raw-file object with path open and its first mass-spectrometer
// controller selected; null when the object cannot be made or either call
// fails (the object is then already released).
zx::com::ComPtr<IXRawStore> OpenRawFile(const std::string& path);

// The whole mass list of a scan (no filter, no cutoff, no peak limit, not
// centroided). False when the call fails; a list that is not a
// two-dimensional array of doubles of 2 x at least size entries gives no
// points.
bool ReadMassList(IXRawStore* raw, LONG scan, MassList& out);

// Shows the wait cursor while it lives.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace widgetry
