#include "rawscribe/demo/RawSide.h"

#include <dlfcn.h>

#include <cstring>

#include "hostbridge/hostfile/hostfile.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"

namespace demo {
namespace {

CreateRawFileFn gCreate = nullptr;
WriteRawScanAndIndexFn gWrite = nullptr;
CloseRawFileFn gClose = nullptr;
GetRawFileNameFn gRawName = nullptr;
IXRawStore* gRaw = nullptr;
IXVirMS* gWriter = nullptr;

std::string dlError(const char* what) {
    const char* e = dlerror();
    return std::string(what) + (e ? std::string(": ") + e : std::string());
}

}  // namespace

bool LoadRawModules(std::string& error) {
    CoInitialize(nullptr);
    void* bridge = dlopen(zx::com::moduleFilePath("Hostbridge.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!bridge) return error = dlError("cannot load Hostbridge"), false;
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
    if (!reg || reg() != S_OK) return error = "Hostbridge could not be registered", false;
    void* lib = dlopen(zx::com::moduleFilePath("Rawscribe.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return error = dlError("cannot load Rawscribe"), false;
    gCreate = reinterpret_cast<CreateRawFileFn>(dlsym(lib, "CreateRawFile"));
    gWrite = reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(lib, "WriteRawScanAndIndex"));
    gClose = reinterpret_cast<CloseRawFileFn>(dlsym(lib, "CloseRawFile"));
    gRawName = reinterpret_cast<GetRawFileNameFn>(dlsym(lib, "GetRawFileName"));
    if (!gCreate || !gWrite || !gClose || !gRawName)
        return error = "Rawscribe lacks an export", false;
    return true;
}

bool CreateRaw(const std::string& path, double runTime, const std::string& instrument,
               const std::string& model, const std::string& software, const std::string& serial,
               ScanEventCallback callback, std::string& actualName) {
    const std::u16string name = zx::toUtf16(path);
    if (gCreate(name.c_str(), &gRaw, &gWriter, runTime, zx::toUtf16(instrument).c_str(),
                zx::toUtf16(model).c_str(), zx::toUtf16(software).c_str(),
                zx::toUtf16(serial).c_str(), callback) != 1 ||
        !gRaw || !gWriter)
        return false;
    char16_t buffer[260];
    gRawName(gRaw, buffer, 260);
    actualName = zx::toUtf8(buffer);
    return true;
}

bool WriteStatusHeader(const std::vector<StatusField>& fields, unsigned long& recordSize) {
    gWriter->SetStatusLogHeaderNumFields(static_cast<LONG>(fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
        std::u16string label = zx::toUtf16(fields[i].label);
        gWriter->SetStatusLogHeaderField(static_cast<LONG>(i), label.data(),
                                         static_cast<MBS_DataTypes>(fields[i].type),
                                         fields[i].size);
    }
    ULONG size = 0;
    gWriter->get_StatusBufferSize(&size);
    recordSize = size;
    return gWriter->WriteStatusLogHeader() == S_OK;
}

bool WriteScan(float time, std::vector<uint8_t>& status, unsigned event, int32_t scanNumber,
               const std::vector<uint8_t>& data, const void* index) {
    const bool logged = gWriter->WriteStatusLog(time, status.data()) == S_OK;
    MBS_ScanIndex copy;
    std::memcpy(&copy, index, sizeof copy);
    copy.m_ulDataOffset = 0;
    copy.m_nlScanTypeIndex = static_cast<int32_t>(event);
    copy.m_nScanNumber = scanNumber;
    return gWrite(gWriter, static_cast<int>(event), data.data(), static_cast<LONG>(data.size()),
                  &copy) == 1 &&
           logged;
}

bool CloseRaw() {
    const bool ok = gClose(gRaw, gWriter) == 1;
    gRaw = nullptr;
    gWriter = nullptr;
    return ok;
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
    for (long n : {1L, 2L, 3L, result.count}) {
        hostfile::_fi_scan_index ix;
        if (n < 1 || !ms->GetScanIndex(n, &ix))
            return error = "no scan " + std::to_string(n), false;
        result.scans.push_back(
            {n, ix.m_dStartTime, ix.m_dTIC, ix.m_dBasePeakIntensity, ix.m_dBasePeakMass});
    }
    return true;
}

}  // namespace demo
