// The module pair a caller of the raw data writer loads: the bridge
// registered, then Rawscribe loaded by file name.
#pragma once
#include <dlfcn.h>

#include <type_traits>

#include "platform/com/server.h"
#include "rawscribe/Calibration.h"
#include "rawscribe/Rawscribe.h"

// Rawscribe's handle, or null when the bridge or Rawscribe cannot be loaded.
inline void* LoadRawscribeWithBridge() {
    CoInitialize(nullptr);
    if (zx::com::registerModule("Hostbridge.dll") != S_OK) return nullptr;
    return dlopen(zx::com::moduleFilePath("Rawscribe.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Rawscribe's exports, bound once the module pair is loaded.
struct RawscribeExports {
    CreateRawFileFn create = nullptr;
    WriteRawScanAndIndexFn writeScan = nullptr;
    CloseRawFileFn close = nullptr;
    GetRawFileNameFn rawName = nullptr;
    GetVirtualMSFileNameFn msName = nullptr;
    GetTraceDataPointsFn trace = nullptr;
    GetReferenceFileInfoFn refInfo = nullptr;
    GetRawSpectrumInfoFn spectrum = nullptr;
    GetRefRawMatchesFn matches = nullptr;
    GetRawMatchesCurveCoeffsFn fit = nullptr;
    CheckIonAbundanceCriteriaFn abundance = nullptr;

    bool load() {
        void* lib = LoadRawscribeWithBridge();
        if (!lib) return false;
        bool all = true;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            all = all && fn;
        };
        bind(create, "CreateRawFile");
        bind(writeScan, "WriteRawScanAndIndex");
        bind(close, "CloseRawFile");
        bind(rawName, "GetRawFileName");
        bind(msName, "GetVirtualMSFileName");
        bind(trace, "GetTraceDataPoints");
        bind(refInfo, "GetReferenceFileInfo");
        bind(spectrum, "GetRawSpectrumInfo");
        bind(matches, "GetRefRawMatches");
        bind(fit, "GetRawMatchesCurveCoeffs");
        bind(abundance, "CheckIonAbundanceCriteria");
        return all;
    }
};
