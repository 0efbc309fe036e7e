// The tune object ("Acqhost.TuneProxy") as the cross-process server tests
// call it: its reads, its writes with the member's own failure and words,
// and what its reads show of the instrument.
#pragma once
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "acqhost/objects/TuneProxyTypes.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "server_client.h"

namespace acqtest {

// What a tune program's reads show of the instrument, the method and the
// file name: the values every refused call would have changed.
using Snapshot = std::map<std::string, std::string>;

class TuneObject {
  public:
    explicit TuneObject(ComPtr<IDispatch> d) : d_(std::move(d)) {}
    Variant get(DISPID id, std::vector<Variant> args = {}) {
        Variant r;
        EXPECT_EQ(call(d_.get(), id, std::move(args), &r, DISPATCH_PROPERTYGET), S_OK) << id;
        return r;
    }
    // A writing call: the member's own failure (as the tune program's link
    // reads it from the exception the call comes back with), its words in
    // said().
    HRESULT put(DISPID id, std::vector<Variant> args) {
        return invoke(id, DISPATCH_PROPERTYPUT, std::move(args));
    }
    HRESULT run(DISPID id, std::vector<Variant> args = {}, Variant* result = nullptr) {
        return invoke(id, DISPATCH_METHOD, std::move(args), result);
    }
    const std::string& said() const { return said_; }
    double cb(int member) {
        return number(get(acqhost::kTmControlBlockValue, {i4(0), i4(member)}));
    }
    double se(int member) { return number(get(acqhost::kTmScanEventValue, {i4(0), i4(member)})); }
    std::string text(DISPID id, std::vector<Variant> args = {}) {
        const Variant v = get(id, std::move(args));
        return v.vt == VT_BSTR ? bstrToUtf8(v.bstrVal) : "<none>";
    }
    bool flag(DISPID id) {
        const Variant v = get(id);
        return v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE;
    }
    Snapshot snapshot() {
        Snapshot s;
        for (const auto& [member, name] :
             std::map<int, const char*>{{CBOperate, "Operate"},
                                        {CBLCNitrogen, "Nitrogen Gas"},
                                        {CBDetector, "detector"},
                                        {CBLCConeDAC, "cone"},
                                        {MCBAcquMode, "acquisition mode"},
                                        {MCBLastScanEvent, "last scan event"},
                                        {MCBLastControl, "last control block"}})
            s[name] = zx::cformat("%g", cb(member));
        s["scan event 0 centre mass"] = zx::cformat("%g", se(DMCentreMass));
        s["scan event 0 name"] = text(acqhost::kTmScanEventName, {i4(0)});
        s["control block 0 name"] = text(acqhost::kTmControlBlockName, {i4(0)});
        s["acquisition file"] = text(acqhost::kTmAcquisitionFilename);
        s["modified"] = flag(acqhost::kTmModifiedFlag) ? "1" : "0";
        s["single step upload"] = flag(acqhost::kTmSingleStepUpload) ? "1" : "0";
        s["single step download"] = flag(acqhost::kTmSingleStepDownload) ? "1" : "0";
        s["GC inlet"] = zx::cformat("%g", number(get(acqhost::kTmGCInletConfig)));
        return s;
    }
    IDispatch* get() const { return d_.get(); }
    // Waits until the server has rolled a host run back: out of the run,
    // and (its tune put back under the method lock) the lock had once.
    bool rolledBack(int ms) {
        if (!waitFor([&] { return int(cb(MCBAcquMode)) != MSIO_ACQU_ACQUISITION; }, ms)) return false;
        return run(acqhost::kTmLockInstMethod) == S_OK && run(acqhost::kTmUnLockInstMethod) == S_OK;
    }

  private:
    HRESULT invoke(DISPID id, WORD flags, std::vector<Variant> args, Variant* result = nullptr) {
        std::reverse(args.begin(), args.end());
        DISPID named = DISPID_PROPERTYPUT;
        const bool isPut = flags == DISPATCH_PROPERTYPUT;
        DISPPARAMS dp{args.data(), isPut ? &named : nullptr, static_cast<UINT>(args.size()),
                      isPut ? 1u : 0u};
        EXCEPINFO e{};
        HRESULT hr = d_->Invoke(id, GUID_NULL, 0, flags, &dp, result, &e, nullptr);
        said_.clear();
        if (hr == DISP_E_EXCEPTION) {
            hr = e.scode;
            said_ = e.bstrDescription ? bstrToUtf8(e.bstrDescription) : "";
        }
        ClearExcepInfo(&e);
        return hr;
    }
    static double number(const Variant& v) {
        Variant d;
        return VariantChangeType(&d, &v, 0, VT_R8) == S_OK ? d.dblVal : NAN;
    }
    ComPtr<IDispatch> d_;
    std::string said_;
};

}  // namespace acqtest
