#include "velorinex/UIProxy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/base/paths.h"
#include "platform/base/registry.h"
#include "platform/base/spawn.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"

namespace velorinex {

using namespace zx::com;

namespace {

constexpr const char* kTuneProgram = "Velorin.exe";
constexpr const char* kTuneFile = "velorin";

class CUIProxy final : public DispatchImpl<IUIProxy>, public ComObjectBase {
public:
    CUIProxy(IUnknown* outer, ModuleLock* lock) : ComObjectBase(outer, lock) { module().Lock(); }
    ~CUIProxy() { module().Unlock(); }
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT LaunchUI(VARIANT_BOOL* vbSuccess) override {
        if (!vbSuccess) return E_POINTER;
        if (IsVelorinRunning()) {
            *vbSuccess = VARIANT_TRUE;
            return S_OK;
        }
        const int err = startDetached(zx::programDir() + "/" + kTuneFile);
        if (err != 0) {
            std::printf("CreateProcess failed (%d).\n", err);
            std::fflush(stdout);
            *vbSuccess = VARIANT_FALSE;
        } else {
            *vbSuccess = VARIANT_TRUE;
        }
        return S_OK;
    }

    // The result of LaunchUI crosses as a VARIANT_BOOL (VT_BOOL).
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        const HRESULT hr = DispatchImpl<IUIProxy>::Invoke(id, riid, lcid, flags, params, result, excep, argErr);
        if (SUCCEEDED(hr) && id == DISPID_LaunchUI && result && result->vt == VT_I2) result->vt = VT_BOOL;
        return hr;
    }

protected:
    void* findInterface(REFIID riid) override {
        if (riid == IUIProxy::iid || riid == IDispatch::iid) return static_cast<IUIProxy*>(this);
        return nullptr;
    }
};

HRESULT createUIProxy(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return createObject<CUIProxy>(outer, lock, riid, ppv);
}

const DispMember kMembers[] = {
    dispMethod<&IUIProxy::LaunchUI>(IUIProxy::DISPID_LaunchUI, "LaunchUI"),
};

const ClassEntry kClasses[] = {
    {&CLSID_UIProxy, "VelorinEx.UIProxy.1", kProgId, kProgId, "UIProxy Class", ThreadingModel::Apartment, false,
     &createUIProxy},
};
const TypeLibEntry kTypeLib{LIBID_VELORINEXLib, 1, 0, "VelorinEx 1.0 Type Library"};

std::string exePath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The application identity runs as the interactive user.
LONG writeRunAs(bool add) {
    HKEY key = nullptr;
    const std::string path = "AppID\\" + formatGuid(APPID_VelorinEx);
    LONG r = add ? zx::reg::createKey(HKEY_CLASSES_ROOT, path, &key) : zx::reg::openKey(HKEY_CLASSES_ROOT, path, &key);
    if (r != ERROR_SUCCESS) return add ? r : ERROR_SUCCESS;
    r = add ? zx::reg::setString(key, "RunAs", "Interactive User") : zx::reg::deleteValue(key, "RunAs");
    zx::reg::closeKey(key);
    return r;
}

HRESULT registerTypeLib(bool add) {
    const std::string path = "TypeLib\\" + formatGuid(kTypeLib.libid);
    if (!add) {
        zx::reg::deleteTree(HKEY_CLASSES_ROOT, path);
        return S_OK;
    }
    HKEY key = nullptr;
    if (zx::reg::createKey(HKEY_CLASSES_ROOT, path + "\\1.0", &key) != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
    const LONG r = zx::reg::setString(key, "", kTypeLib.helpString);
    zx::reg::closeKey(key);
    return r == ERROR_SUCCESS ? S_OK : SELFREG_E_TYPELIB;
}

HRESULT registerServer() {
    if (writeRunAs(true) != ERROR_SUCCESS) return E_FAIL;
    HRESULT hr = zx::bus::registerLocalServer(kClasses, APPID_VelorinEx, "VelorinEx", "\"" + exePath() + "\"");
    if (FAILED(hr)) return hr;
    return registerTypeLib(true);
}

HRESULT unregisterServer() {
    writeRunAs(false);
    const HRESULT hr = zx::bus::unregisterLocalServer(kClasses, APPID_VelorinEx, "\"" + exePath() + "\"");
    registerTypeLib(false);
    return hr;
}

}  // namespace

std::span<const DispMember> IUIProxy::dispatchMembers() { return kMembers; }

bool IsVelorinRunning() { return !zx::findProcessesOfThisRoot(kTuneProgram).empty(); }

int startDetached(const std::string& file) {
    if (::access(file.c_str(), X_OK) != 0) return errno;
    // Nobody's child here: it leaves no zombie behind.
    return zx::startDetached({file});
}

// ---- the module and its idle end --------------------------------------------------------

CExeModule& module() {
    static CExeModule m;
    return m;
}

LONG CExeModule::Unlock() {
    const LONG n = --m_nLockCnt;
    if (n == 0) {
        m_bActivity = true;
        if (m_hEventShutdown) SetEvent(m_hEventShutdown);
    }
    return n;
}

bool CExeModule::StartMonitor() {
    m_dwThreadID = GetCurrentThreadId();
    m_hEventShutdown = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (!m_hEventShutdown) return false;
    try {
        m_monitor = std::thread([this] { MonitorShutdown(); });
    } catch (const std::system_error&) {
        CloseHandle(m_hEventShutdown);
        m_hEventShutdown = nullptr;
        return false;
    }
    return true;
}

void CExeModule::MonitorShutdown() {
    for (;;) {
        WaitForSingleObject(m_hEventShutdown, INFINITE);
        if (m_bStopping) return;
        DWORD wait = 0;
        do {
            m_bActivity = false;
            wait = WaitForSingleObject(m_hEventShutdown, kIdleMs);
            if (m_bStopping) return;
        } while (wait == WAIT_OBJECT_0);
        // The main thread ends the serving unless an object was made since
        // (then this waits for its release again).
        if (!m_bActivity && m_nLockCnt == 0) PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
    }
}

void CExeModule::StopMonitor() {
    if (!m_monitor.joinable()) return;
    m_bStopping = true;
    SetEvent(m_hEventShutdown);
    m_monitor.join();
    CloseHandle(m_hEventShutdown);
    m_hEventShutdown = nullptr;
}

CExeModule::~CExeModule() { StopMonitor(); }

// ---- the program ----------------------------------------------------------------------------

Switch parseCommandLine(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '-' && line[i] != '/') continue;
        const std::string rest = zx::foldCase(line.substr(i + 1));
        if (rest == "unregserver") return Switch::UnregServer;
        if (rest == "regserver") return Switch::RegServer;
    }
    return Switch::None;
}

int velorinexMain(int argc, char** argv) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    switch (parseCommandLine(line)) {
    case Switch::RegServer: {
        const HRESULT hr = registerServer();
        CoUninitialize();
        return int(hr);
    }
    case Switch::UnregServer: {
        const HRESULT hr = unregisterServer();
        CoUninitialize();
        return int(hr);
    }
    case Switch::None:
        break;
    }

    module().StartMonitor();
    static ServerModule server(kClasses, &kTypeLib, &kClasses);
    ComPtr<IClassFactory> factory;
    server.getClassObject(CLSID_UIProxy, IClassFactory::iid, factory.putVoid());
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_UIProxy, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // The idle end is the module's own (5 s after the last release), not
    // the bus layer's immediate one.
    zx::bus::LocalServer bus;
    const CLSID classes[] = {CLSID_UIProxy};
    std::string why;
    if (const HRESULT started = bus.start(classes, false, &why); FAILED(started)) {
        // Two clients that started a launcher each at the same moment are
        // both served by the one that took the name: the other gives way
        // without a word. Any other failure is said where a person sees
        // it: started by the bus, this process shares its client's
        // standard error.
        const bool gaveWay = started == CO_E_OBJISREG && zx::bus::LocalServer::embeddingRequested(argc, argv);
        if (!gaveWay) std::fprintf(stderr, "velorinex: %s\n", why.c_str());
        CoRevokeClassObject(cookie);
        module().StopMonitor();
        CoUninitialize();
        return gaveWay ? 0 : 2;
    }
    // The monitor's WM_QUIT ends the loop once the module was idle for its
    // time. The serving ends then only while still nothing is in use: its
    // names go first, so that a client that comes now is served by a new
    // launcher, and one that came just before keeps this one.
    for (;;) {
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0)) {
        }
        if (module().LockCount() == 0 && bus.endIfIdle()) break;
    }
    bus.stop();
    CoRevokeClassObject(cookie);
    module().StopMonitor();
    Sleep(1000);
    CoUninitialize();
    return 0;
}

}  // namespace velorinex
