// Calls through a local-server proxy (a method with two R8 arguments and an
// R8 result, by DISPID) beside a plain sd-bus method call with the same
// payload, both to one server process on one private bus. vs_plain_sdbus:
// the proxy's calls per second over the plain calls'.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bus_bench.h"
#include "platform/bus/bus.h"
#include "platform/msg/msg.h"

using namespace zx::com;

namespace {

// Times one multiplication of two doubles carried out in another process, reached either through a
// COM proxy or by a direct D-Bus method. The process running serve offers both: a Multiplier
// object under kClsid and a lambda on the object /plain. Each benchmark first retries until its
// target answers, so start-up stays outside the timed loop. Inside the loop each result becomes
// the first factor of the next call, so calls run strictly one after another and the rate reflects
// round-trip time.
constexpr CLSID kClsid = guid("{5D1F0C2A-0B7E-4F31-8C55-2E4A1B9C7D01}");
constexpr const char* kPlainName = "org.pathmere.Zorvex.BenchPlain";
constexpr const char* kPlainIface = "org.pathmere.Zorvex.Bench";

struct IMul : IDispatch {
    static constexpr IID iid = guid("{5D1F0C2A-0B7E-4F31-8C55-2E4A1B9C7D02}");
    virtual HRESULT Mul(double a, double b, double* r) = 0;
    static std::span<const DispMember> dispatchMembers();
};
// The id 1 bound here is the one BM_DispatchThroughProxy passes to Invoke; the two must change
// together.
const DispMember kMembers[] = {dispMethod<&IMul::Mul>(1, "Mul")};
std::span<const DispMember> IMul::dispatchMembers() { return kMembers; }

class Multiplier final : public DispatchImpl<IMul>, public ComObjectBase {
public:
    Multiplier(IUnknown* outer, ModuleLock* lock) : ComObjectBase(outer, lock) {}
    ZX_COM_DELEGATING_UNKNOWN
    HRESULT Mul(double a, double b, double* r) override {
        *r = a * b;
        return S_OK;
    }

protected:
    void* findInterface(REFIID riid) override {
        // IMul derives from IDispatch, so one pointer answers both ids. The cast matters because
        // the result is a void*: it fixes the address to the IMul base of a class that has several
        // bases.
        return riid == IMul::iid || riid == IDispatch::iid ? static_cast<IMul*>(this) : nullptr;
    }
};

HRESULT createMul(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return createObject<Multiplier>(outer, lock, riid, ppv);
}
const ClassEntry kClasses[] = {
    {&kClsid, "ZxBench.Mul.1", "ZxBench.Mul", "ZxBench.Mul", "Mul", ThreadingModel::Apartment, false, &createMul}};

// The server process: the dispatch class on its main thread, and a plain
// sd-bus object with its own connection and loop thread.
int serve() {
    static ServerModule module(kClasses, nullptr, &kClasses);
    ComPtr<IClassFactory> f;
    module.getClassObject(kClsid, IClassFactory::iid, f.putVoid());
    DWORD cookie;
    CoRegisterClassObject(kClsid, f.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    zx::bus::LocalServer server;
    const CLSID classes[] = {kClsid};
    // Comes after the class object is registered; on failure the process ends with code 2 before
    // the plain object is set up.
    if (FAILED(server.start(classes, false))) return 2;
    auto conn = sdbus::createSessionBusConnectionWithAddress(zx::bus::busAddress());
    conn->requestName(kPlainName);
    auto obj = sdbus::createObject(*conn, "/plain");
    obj->registerMethod("Mul").onInterface(kPlainIface).implementedAs([](double a, double b) { return a * b; });
    obj->finishRegistration();
    // Runs the plain object's loop on another thread, since this one goes on to block in
    // GetMessage.
    conn->enterEventLoopAsync();
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0)) {
    }
    return 0;
}

void BM_DispatchThroughProxy(benchmark::State& state) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    // At most 500 tries with 10 ms after each failure, so about 5 seconds of pauses before giving
    // up.
    for (int i = 0; i < 500 && !d; ++i) {
        if (FAILED(CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid())))
            usleep(10000);
    }
    if (!d) {
        state.SkipWithError("no server");
        return;
    }
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = args[1].vt = VT_R8;
    double x = 1.0;
    for (auto _ : state) {
        args[1].dblVal = x;  // first parameter (rgvarg is last first)
        args[0].dblVal = 1.0000001;
        DISPPARAMS dp{args, nullptr, 2, 0};
        Variant r;
        if (FAILED(d->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr))) {
            state.SkipWithError("call failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        // Feeding the product back grows x very slowly: after 10 million calls it is about 2.7,
        // far from overflow.
        x = r.dblVal;
    }
    benchmark::DoNotOptimize(x);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainSdbusCall(benchmark::State& state) {
    auto conn = sdbus::createSessionBusConnectionWithAddress(zx::bus::busAddress());
    // The proxy uses conn by reference; conn is declared first and so is destroyed last.
    auto proxy = sdbus::createProxy(*conn, kPlainName, "/plain");
    // The server forked off at the start may not serve yet.
    bool serving = false;
    for (int i = 0; i < 500 && !serving; ++i) {
        try {
            double r = 0;
            // A real call serves as the probe, because creating the proxy does not show that
            // anyone answers; a failed call throws and is retried.
            proxy->callMethod("Mul").onInterface(kPlainIface).withArguments(1.0, 1.0).storeResultsTo(r);
            serving = true;
        } catch (const sdbus::Error&) {
            usleep(10000);
        }
    }
    if (!serving) {
        state.SkipWithError("no server");
        return;
    }
    double x = 1.0;
    for (auto _ : state) {
        double r = 0;
        proxy->callMethod("Mul").onInterface(kPlainIface).withArguments(x, 1.0000001).storeResultsTo(r);
        x = r;
    }
    benchmark::DoNotOptimize(x);
    state.SetItemsProcessed(state.iterations());
}

// Wall-clock time is needed here: the client mostly waits while the other process works, and its
// own CPU time would leave that out.
BENCHMARK(BM_PlainSdbusCall)->UseRealTime();
BENCHMARK(BM_DispatchThroughProxy)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBesideServer("bus", &serve, [&] {
        return zx::bench::runBenchmarks(
            argc, argv, {{"BM_DispatchThroughProxy", "BM_PlainSdbusCall", "items_per_second", "vs_plain_sdbus"}});
    });
}
