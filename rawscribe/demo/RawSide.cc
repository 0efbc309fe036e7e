#include "rawscribe/demo/RawSide.h"

#include <dlfcn.h>

#include <cstring>

#include "hostbridge/hostfile/hostfile.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "hostbridge/RawInterfaces.h"
#include "platform/com/server.h"

namespace demo {

bool LoadRawModules(std::string& error) {
    CoInitialize(nullptr);
    void* bridge = dlopen(zx::com::moduleFilePath("Hostbridge.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!bridge) {
        const char* e = dlerror();
        return error = std::string("cannot load Hostbridge") + (e ? std::string(": ") + e : ""),
               false;
    }
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
    if (!reg || reg() != S_OK) return error = "Hostbridge could not be registered", false;
    return true;
}

long CountScans(const std::string& path) {
    try {
        hostfile::CRawfile file(path, 0);
        auto* ms = file.IsError()
                       ? nullptr
                       : static_cast<hostfile::CVirtualMS*>(file.SetVirtualDataObject(0, 1));
        return ms ? ms->NumSpectra() : -1;
    } catch (...) {
        return -1;
    }
}

bool ReadBackRaw(const std::string& path, ReadBack& result, std::string& error) {
    zx::com::ComPtr<IXRawStore> store;
    if (zx::com::createInstance("Hostbridge.XRawStore", nullptr, CLSCTX_ALL, IXRawStore::iid,
                                store.putVoid()) != S_OK)
        return error = "cannot create Hostbridge.XRawStore", false;
    std::u16string name = zx::toUtf16(path);
    LONG count = 0;
    if (store->Open2(name.data()) != S_OK || store->SetCurrentController(0, 1) != S_OK ||
        store->GetNumSpectra(&count) != S_OK || store->GetStartTime(&result.start) != S_OK ||
        store->GetEndTime(&result.end) != S_OK)
        return error = "Hostbridge.XRawStore cannot read " + path, false;
    store->Close();
    result.count = count;
    // The bridge reports no per-scan index; the host file library does.
    hostfile::CRawfile file(path, 0);
    auto* ms = file.IsError() ? nullptr
                              : static_cast<hostfile::CVirtualMS*>(file.SetVirtualDataObject(0, 1));
    if (!ms) return error = "the host file library cannot open " + path, false;
    // The scans keep the instrument's numbers: a group of scans is one scan
    // under its first member's number, so numbers can be left out.
    for (long n = ms->NextScanNumber(0); n > 0; n = ms->NextScanNumber(n)) {
        hostfile::_fi_scan_index ix;
        if (!ms->GetScanIndex(n, &ix)) return error = "no scan " + std::to_string(n), false;
        result.scans.push_back({n, ix.m_dStartTime, ix.m_dTIC, ix.m_dBasePeakIntensity,
                                ix.m_dBasePeakMass, ix.m_dLowMass, ix.m_dHighMass});
    }
    if (static_cast<long>(result.scans.size()) != result.count)
        return error = zx::cformat("the file counts %ld scans and holds %zu", result.count,
                                   result.scans.size()),
               false;
    return true;
}

}  // namespace demo
