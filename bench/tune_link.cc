// The tune program's link to the server, on the two paths where it does
// more than a plain call:
//  - GetNextUploadDirtyScanEvent of a 2000-amu profile scan at 64 points per
//    amu (the dense, noisy scan of dense_scan.h): the server copies the
//    scan event under its lock and writes it into the caller's stream, the
//    stream's bytes travel back, the link reads the record from them. The
//    anchor: the bus carrying the same bytes as a byte array in one call.
//  - GetControlBlockValue as the link makes it (a proxy unmarshalled from
//    the shared record for every call) beside the same call on one proxy
//    held across calls.
// The server is a process of its own on a private bus, serving a stand-in
// of the tune object with the members these calls use (same DISPIDs and
// types), so the link runs unchanged against it. vs_one_blob and
// vs_held_proxy: the link's calls per second over the anchor's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "bus_bench.h"
#include "dense_upload.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/msg/msg.h"
#include "platform/storage/storage.h"
#include "velorin/link/MSIOHelper.h"

using namespace zx::com;
using namespace acqhost;

namespace {

constexpr double kLow = 1.0;
constexpr double kHigh = 2001.0;
constexpr uint32_t kPerAmu = 64;
constexpr DISPID kBlob = 100;


struct IBenchTune : IDispatch {
    static constexpr IID iid = guid("{7C1E5A30-4D2B-4E8A-9B61-0F3C2D4E5A71}");
    virtual HRESULT get_ControlBlockValue(ULONG cb, LONG member, double* v) = 0;
    virtual HRESULT GetNextUploadDirtyScanEvent(LONG* se, IUnknown* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT OnUIReady(VARIANT_BOOL ready) = 0;
    virtual HRESULT Blob(VARIANT* out) = 0;
    static std::span<const DispMember> dispatchMembers();
};
const DispMember kMembers[] = {
    dispGet<&IBenchTune::get_ControlBlockValue>(kTmControlBlockValue, "ControlBlockValue"),
    dispMethod<&IBenchTune::GetNextUploadDirtyScanEvent>(kTmGetNextUploadDirtyScanEvent,
                                                         "GetNextUploadDirtyScanEvent"),
    dispMethod<&IBenchTune::OnUIReady>(kTmOnUIReady, "OnUIReady"),
    dispMethod<&IBenchTune::Blob>(kBlob, "Blob"),
};
std::span<const DispMember> IBenchTune::dispatchMembers() { return kMembers; }

// The server's side: the scan event and control block as the engine keeps
// them, behind one lock.
struct Instrument {
    std::mutex lock;
    CMSIOScanEvent scan{0};
    CMSIOControlBlock block;
    std::vector<uint8_t> image;  // the scan event's stream form, for the anchor
};
Instrument* gInstrument = nullptr;

class BenchTune final : public DispatchImpl<IBenchTune>, public IConnectionPointContainer, public ComObjectBase {
public:
    BenchTune(IUnknown* outer, ModuleLock* lock) : ComObjectBase(outer, lock), events_(this, kIidTuneEvent) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT get_ControlBlockValue(ULONG, LONG member, double* v) override {
        std::lock_guard lk(gInstrument->lock);
        *v = gInstrument->block.GetValue(member);
        return S_OK;
    }
    // As the tune object does it: a copy under the lock, then its stream
    // form into the caller's stream.
    HRESULT GetNextUploadDirtyScanEvent(LONG* se, IUnknown* stream, VARIANT_BOOL* ok) override {
        CMSIOScanEvent copy;
        {
            std::lock_guard lk(gInstrument->lock);
            copy = gInstrument->scan;
        }
        ComPtr<zx::IStream> s;
        if (stream && SUCCEEDED(stream->QueryInterface(zx::IStream::iid, s.putVoid()))) copy.OnSave(s.get());
        *se = 0;
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT OnUIReady(VARIANT_BOOL) override { return S_OK; }
    HRESULT Blob(VARIANT* out) override {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(gInstrument->image.size()));
        std::memcpy(psa->pvData, gInstrument->image.data(), gInstrument->image.size());
        VariantClear(out);
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = psa;
        return S_OK;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override {
        return enumConnectionPoints(events_, e);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        return findConnectionPoint(events_, riid, point);
    }

protected:
    void* findInterface(REFIID riid) override {
        if (riid == IBenchTune::iid || riid == IDispatch::iid) return static_cast<IBenchTune*>(this);
        if (riid == IConnectionPointContainer::iid) return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }

private:
    ConnectionPoint events_;
};

HRESULT createTune(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return createObject<BenchTune>(outer, lock, riid, ppv);
}
const ClassEntry kClasses[] = {{&kClsidTuneProxy, kProgIdTuneProxy, kProgIdTuneProxy, kProgIdTuneProxy,
                                "TuneProxy Class", ThreadingModel::Apartment, false, &createTune}};

int serve() {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey(HKEY_LOCAL_MACHINE, key + "\\Settings").Write("InstallPath", zx::installDir());
    SetHostProcessRoleOverride(kRoleServer);
    InstlinkInit();
    Instrument instrument;
    gInstrument = &instrument;
    const std::vector<uint8_t> upload = zx::bench::denseUpload(kLow, kHigh, kPerAmu);
    instrument.scan.UploadInternalScanData(upload.data(), static_cast<unsigned long>(upload.size()), false, true);
    {
        zx::StgRef<zx::IStream> s;
        CreateStreamOnHGlobal(nullptr, TRUE, s.put());
        instrument.scan.OnSave(s.get());
        zx::STATSTG st;
        s->Stat(&st, zx::STATFLAG_NONAME);
        instrument.image.resize(st.size);
        s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
        ULONG got = 0;
        s->Read(instrument.image.data(), static_cast<ULONG>(st.size), &got);
    }
    static ServerModule module(kClasses, nullptr, &kClasses);
    ComPtr<IClassFactory> f;
    module.getClassObject(kClsidTuneProxy, IClassFactory::iid, f.putVoid());
    DWORD cookie;
    CoRegisterClassObject(kClsidTuneProxy, f.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    zx::bus::LocalServer server;
    const CLSID classes[] = {kClsidTuneProxy};
    if (FAILED(server.start(classes, false))) return 2;
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0)) {
    }
    InstlinkTerm();
    return 0;
}

CMSIOHelper* gLink = nullptr;

void BM_UploadThroughLink(benchmark::State& state) {
    CMSIOScanEvent scan;
    int64_t bytes = 0;
    for (auto _ : state) {
        uint32_t index = 0;
        if (!gLink->GetNextUploadDirtyScanEvent(index, scan) || scan.GetInternalScanSize() <= kScanHeadSize) {
            state.SkipWithError("no scan");
            break;
        }
        bytes += scan.GetData().size();
    }
    state.SetItemsProcessed(state.iterations());  // scans
    benchmark::DoNotOptimize(bytes);
}

void BM_SameBytesAsOneBlob(benchmark::State& state) {
    ComPtr<IDualTuneProxy> proxy = gLink->GetTuneProxy();
    int64_t bytes = 0;
    for (auto _ : state) {
        Variant r;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        if (FAILED(proxy->Invoke(kBlob, GUID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr)) ||
            r.vt != (VT_ARRAY | VT_UI1)) {
            state.SkipWithError("no blob");
            break;
        }
        bytes += r.parray->rgsabound[0].cElements;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}

void BM_ControlBlockValueProxyPerCall(benchmark::State& state) {
    double sum = 0;
    for (auto _ : state) {
        double v = 0;
        gLink->GetControlBlockValue(0, CBScanTime, v);
        sum += v;
    }
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(sum);
}

void BM_ControlBlockValueHeldProxy(benchmark::State& state) {
    ComPtr<IDualTuneProxy> proxy = gLink->GetTuneProxy();
    double sum = 0;
    for (auto _ : state) {
        double v = 0;
        if (FAILED(proxy->get_ControlBlockValue(0, CBScanTime, &v))) {
            state.SkipWithError("call failed");
            break;
        }
        sum += v;
    }
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_SameBytesAsOneBlob)->UseRealTime();
BENCHMARK(BM_UploadThroughLink)->UseRealTime();
BENCHMARK(BM_ControlBlockValueHeldProxy)->UseRealTime();
BENCHMARK(BM_ControlBlockValueProxyPerCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBesideServer("link", &serve, [&] {
        // The class by its ProgID (the server was started here, not by
        // activation: the command is never run).
        zx::bus::registerLocalServer(kClasses, kClsidTuneProxy, "TuneProxy", "/bin/false");
        zx::bus::setActivationTimeout(10000);
        CMSIOHelper link;
        bool connected = false;
        for (int i = 0; i < 500 && !(connected = link.Connect()); ++i) ::usleep(10000);
        if (!connected) {
            std::fprintf(stderr, "%s: the link did not connect to the server\n", argv[0]);
            return 1;
        }
        gLink = &link;
        const int rc = zx::bench::runBenchmarks(
            argc, argv,
            {{"BM_UploadThroughLink", "BM_SameBytesAsOneBlob", "items_per_second", "vs_one_blob"},
             {"BM_ControlBlockValueProxyPerCall", "BM_ControlBlockValueHeldProxy", "items_per_second",
              "vs_held_proxy"}});
        link.Disconnect();
        return rc;
    });
}
