// A raw file's status log as a host reads it through the host data bridge:
// the value of one field for every scan.
#pragma once
#include <string>
#include <vector>

#include "hostbridge/RawInterfaces.h"
#include "platform/com/bstr.h"
#include "rawscribe/demo/RawSide.h"

namespace acqtest {

// The field's value (label as the status log's header names it, e.g.
// "Detector Voltage") of each scan from the first to the last; empty, with
// why, when the file or a scan's record cannot be read.
inline std::vector<double> statusLogValues(const std::string& raw, const std::string& label,
                                           std::string& why) {
    demo::ReadBack back;
    if (!demo::ReadBackRaw(raw, back, why)) return {};
    zx::com::ComPtr<IXRawStore> store = demo::OpenRaw(raw, why);
    if (!store) return {};
    std::vector<double> values;
    zx::com::Bstr name(label);
    for (long scan = back.first; scan < back.first + back.count; ++scan) {
        double rt = 0;
        zx::com::Variant value, number;
        if (store->GetStatusLogValueForScanNum(scan, name.get(), &rt, &value) != S_OK ||
            VariantChangeType(&number, &value, 0, VT_R8) != S_OK) {
            why = "scan " + std::to_string(scan) + " has no \"" + label + "\" in its status log";
            values.clear();
            break;
        }
        values.push_back(number.dblVal);
    }
    store->Close();
    return values;
}

}  // namespace acqtest
