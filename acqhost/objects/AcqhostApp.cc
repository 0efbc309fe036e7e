/*
 * Ties the acquisition server's process together: its COM class table and registration, the shared
 * engine and file-call objects, and the relay that carries engine messages to the tune program.
 * The engine posts a message from whatever thread it is on; the message is queued to the main
 * thread, where relay records the lasting state and fires the event on the registered proxy. A
 * proxy that registers later gets that state replayed. setEngine has to come before any use of
 * engine(), and attach before messages can flow. The remaining code starts the tune program when
 * it does not answer.
 */
#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "acqhost/engine/VelorinMethod.h"
#include "acqhost/objects/FileCalls.h"
#include "acqhost/objects/TuneProxy.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/com/bstr.h"
#include "platform/msg/msg.h"
#include "platform/storage/storage.h"

using namespace zx::com;

namespace acqhost {

HRESULT createVirInst(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv);
HRESULT createPrivateStatus(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv);

namespace {

HRESULT createTuneProxy(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv) {
    return createObject<CTuneProxy>(outer, module, riid, ppv);
}

// Both classTable and serverModule use this array, so an entry added here reaches both.
const ClassEntry kClasses[] = {
    {&kClsidStatus, kProgIdStatus, kProgIdStatus, kProgIdStatus, "AcqhostStatusProxy Class",
     ThreadingModel::Apartment, false, &createPrivateStatus},
    {&kClsidVirInst, kProgIdVirInst, kProgIdVirInst, kProgIdVirInst, "AcqhostVIProxy Class",
     ThreadingModel::Apartment, false, &createVirInst},
    {&kClsidTuneProxy, kProgIdTuneProxy, kProgIdTuneProxy, kProgIdTuneProxy, "TuneProxy Class",
     ThreadingModel::Apartment, false, &createTuneProxy},
};

// Plain pointer, not owned here: setEngine stores it and nothing in this code deletes it.
CMSIO* gEngine = nullptr;

// Invoked by number in StartTuneUIProxy, without a lookup by name, so it must match the launcher's
// dispatch id.
constexpr DISPID kLaunchUI = 1;
constexpr uint32_t kCallFilesEndWaitMs = 2000;

}  // namespace

std::span<const ClassEntry> classTable() { return kClasses; }

namespace {
constexpr const char* kTuneEventInterfaceKey = "Interface\\{B8ED4CB8-26A2-4637-A0CA-A9B77F457002}";
}

// Each step runs only while r is still 0, so the first error stops the rest and is not
// overwritten. Keys written before it stay in the registry.
HRESULT registerTuneEventInterface() {
    const std::string key = kTuneEventInterfaceKey;
    CRegistryKey k;
    LONG r = k.Open(HKEY_CLASSES_ROOT, key, true);
    if (!r) r = k.Write("", "IID_ITuneEvent");
    for (const char* sub : {"\\ProxyStubClsid", "\\ProxyStubClsid32"}) {
        CRegistryKey s;
        if (!r) r = s.Open(HKEY_CLASSES_ROOT, key + sub, true);
        // This is the system's standard marshaler for dispatch interfaces, so the event interface
        // needs no proxy DLL of its own.
        if (!r) r = s.Write("", "{00020420-0000-0000-C000-000000000046}");
    }
    return r ? SELFREG_E_CLASS : S_OK;
}

HRESULT unregisterTuneEventInterface() {
    const LONG r = zx::reg::deleteTree(HKEY_CLASSES_ROOT, kTuneEventInterfaceKey);
    // A key that is already gone counts as success, so unregistering twice does no harm.
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

ServerModule& serverModule() {
    static ServerModule module(kClasses, nullptr, &kClasses);
    return module;
}

// One object for the whole process: the limits quoted in the refusal texts come from the same
// object that gives the refusals. It is built on first use.
CCallFiles& callFiles() {
    static CCallFiles files;
    return files;
}

std::string diskHeldText(const std::string& what) {
    // Whole seconds by integer division: a bound of 2500 ms would be shown as 2 s.
    return zx::cformat("%s: the disk took more than %u s.", what.c_str(), unsigned(callFiles().BoundMs() / 1000));
}

// Turns the reason for a refusal into text for the client, with the limit that was reached. kNone
// shares the text of kStopped, so call this only after a real refusal.
std::string callFilesRefusalText(CCallFiles::Refusal why) {
    switch (why) {
        case CCallFiles::Refusal::kShare:
            return zx::cformat("The disk holds the files of %zu calls of this client already: the server starts no "
                               "more of its calls that need a file until the disk lets one of them go.",
                               callFiles().Share());
        case CCallFiles::Refusal::kOthers:
            return zx::cformat("The disk holds the files of %zu calls of clients that do not hold the instrument "
                               "already, answered or not: the server starts no more of their calls that need a file "
                               "until the disk lets some of them go (the host that holds the instrument has room of "
                               "its own).",
                               callFiles().Others());
        case CCallFiles::Refusal::kRoom:
            return zx::cformat("The disk holds the files of %zu calls of the host that holds the instrument already, "
                               "answered or not: the server starts no more of its calls that need a file until the "
                               "disk lets some of them go.",
                               callFiles().Room());
        case CCallFiles::Refusal::kThreads:
            return zx::cformat("The disk holds the files of %zu calls already, answered or not: the server starts "
                               "no more calls that need a file, for any client, until the disk lets some of them go.",
                               callFiles().MostThreads());
        case CCallFiles::Refusal::kNoThread:
            return "The server could not start a thread for the call's files.";
        case CCallFiles::Refusal::kStopped:
        case CCallFiles::Refusal::kNone:
            break;
    }
    return "The server is ending: it starts no more calls that need a file.";
}

// Hands the cleanup of leftover storage files to callFiles() as a work item instead of doing it
// here. The engine must be set before the call, because its install path is read at once.
void clearFilesLeftBeforeStart() {
    // Taken now and captured by value, so the work item does not have to go back to the engine.
    const std::string kept = CVelorinMethod::KeptTuneFileIn(engine().GetInstallPath());
    callFiles().Start(
        0, CCallFiles::kNoHolding,
        [kept] {
            std::string defaults;
            CMSStrings::GetDefaultStorage(defaults);
            std::vector<std::string> folders;
            for (const std::string& file : {defaults, kept}) {
                // An empty path names no file, so no folder is derived from it.
                if (file.empty()) continue;
                const std::string folder = std::filesystem::path(zx::StgFilePath(file)).parent_path().string();
                // If the default storage and the kept tune file share a folder, it is listed once
                // and cleared once.
                if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
            }
            for (const std::string& folder : folders) zx::StgClearLeftFiles(folder);
        },
        {}, [](bool, CCallFiles::Next& next) { next.End(); });
}

// Dereferences without a check; ask hasEngine first where the engine may not be set yet.
CMSIO& engine() { return *gEngine; }
void setEngine(CMSIO* msio) { gEngine = msio; }
bool hasEngine() { return gEngine != nullptr; }

// ---- the relay ---------------------------------------------------------------------------

CAcqhostApp& CAcqhostApp::instance() {
    static CAcqhostApp app;
    return app;
}

// Call this on the main thread: the engine is told the id of the calling thread, while its work is
// posted to mainThreadId, and the two must name the same thread.
void CAcqhostApp::attach(CMSIO& msio, DWORD mainThreadId) {
    // Set before the sink is installed, because a message can arrive as soon as the sink exists
    // and is posted to this id.
    m_dwMainThread = mainThreadId;
    msio.SetAppMessageSink([this](const AppMessage& m) { PostAppThreadMessage(m); });
    // The main thread serves every call: work the engine must not leave
    // waiting for a client's method lock runs there, between calls.
    msio.SetCallThread(std::this_thread::get_id(), [mainThreadId](std::function<void()> work) {
        zx::msg::postCall(mainThreadId, std::move(work));
    });
}

void CAcqhostApp::detach(CMSIO& msio) {
    // The calls' files: what the disk has not done by now is nobody's (the
    // server no longer serves their calls).
    if (!callFiles().Stop(kCallFilesEndWaitMs))
        zx::debugOutput("Acqhost: the disk still holds a call's files; the server ends without them.\n");
    // Cuts the engine's way into this object. Messages posted earlier may still be in the main
    // thread's queue; their calls hold a pointer to this object.
    msio.SetAppMessageSink({});
    msio.SetCallThread({}, {});
}

// Queues the message and returns, so the sender does not wait for the tune program. It takes no
// relay lock, which lets SetTuneProxy call it while holding that lock.
void CAcqhostApp::PostAppThreadMessage(const AppMessage& m) {
    // The message travels by value: its text belongs to the queued call
    // and nothing else can free it before the relay has fired it.
    zx::msg::postCall(m_dwMainThread, [this, m] { relay(m); });
}

// Works in two passes: the first stores the state a later proxy will need, the second fires the
// event.
void CAcqhostApp::relay(const AppMessage& m) {
    // Held while the event is fired, so an UnregisterTuneProxy on another thread waits until the
    // proxy is no longer in use.
    std::lock_guard lock(m_RelayLock);
    // A message without text is passed on as an empty string, and a title message without text is
    // kept as an empty title.
    const std::string text = m.text.value_or(std::string());
    // Has to come before the test for a proxy: a lock or title that arrives while no tune program
    // is connected would otherwise be lost to the replay.
    switch (m.message) {
        case kMsgLockDisplay: m_bDisplayLocked = m.wParam != 0; break;
        case kMsgDisableSourceSaver: m_bSourceSaverDisabled = m.wParam != 0; break;
        case kMsgSetUITitle: m_KeptTitle = text; break;
        default: break;
    }
    CTuneProxy* p = m_pTuneProxy;
    if (!p) return;
    try {
        switch (m.message) {
            case kMsgLockDisplay: p->FireLockDisplay(m.wParam != 0); break;
            case kMsgUpdateCurrentScanEvent: p->FireUpdateCurrentScanEvent(); break;
            case kMsgReinitAndUpdateLists: p->FireReinitAndUpdateLists(); break;
            case kMsgDisableSourceSaver: p->FireDisableSourceSaver(m.wParam != 0); break;
            case kMsgDisplayBaloonIcon: p->FireDisplayBaloonIcon(static_cast<long>(m.wParam), text); break;
            case kMsgOnMethodChanged: p->FireOnMethodChanged(); break;
            case kMsgUIMessageBox: p->FireUIMessageBox(text); break;
            case kMsgSetUITitle: p->FireSetUITitle(text); break;
            default: break;
        }
    } catch (...) {
        // The tune program's failure is its own; the next event goes out.
    }
}

// Registers the proxy and queues the kept state for it. The replay goes through the same queue as
// live events, so it is fired later on the main thread, in the order posted here. A null pointer
// just ends the relay.
void CAcqhostApp::SetTuneProxy(CTuneProxy* p) {
    std::lock_guard lock(m_RelayLock);
    m_pTuneProxy = p;
    if (!p) return;
    // Both flags are sent even when false, so the new proxy learns the state instead of assuming
    // it.
    PostAppThreadMessage({kMsgLockDisplay, m_bDisplayLocked ? 1u : 0u, std::nullopt});
    PostAppThreadMessage({kMsgDisableSourceSaver, m_bSourceSaverDisabled ? 1u : 0u, std::nullopt});
    // A copy of the kept title: the replay cannot lose it to a newer one.
    if (m_bDisplayLocked && m_KeptTitle) PostAppThreadMessage({kMsgSetUITitle, 0, m_KeptTitle});
}

void CAcqhostApp::UnregisterTuneProxy(CTuneProxy* p) {
    std::lock_guard lock(m_RelayLock);
    // Compares first, so a late call from a replaced proxy changes nothing: if B has taken the
    // place of A, unregistering A leaves B in place.
    if (m_pTuneProxy == p) m_pTuneProxy = nullptr;
}

// The lock covers the read alone; the caller may use the pointer only as long as the proxy is kept
// alive elsewhere.
CTuneProxy* CAcqhostApp::GetTuneProxy() {
    std::lock_guard lock(m_RelayLock);
    return m_pTuneProxy;
}

// A missing proxy, a negative answer and an exception all give false, which OnStartUI takes as a
// reason to launch the tune program.
bool CAcqhostApp::PingUI() {
    std::lock_guard lock(m_RelayLock);
    if (!m_pTuneProxy) return false;
    try {
        return m_pTuneProxy->FirePingUI();
    } catch (...) {
        return false;
    }
}

// True only when the launcher object could be created, the call went through and its result says
// that the launch worked.
bool CAcqhostApp::StartTuneUIProxy() {
    ComPtr<IDispatch> proxy;
    if (FAILED(createInstance(kProgIdLauncher, nullptr, CLSCTX_ALL, IDispatch::iid, proxy.putVoid())) ||
        !proxy)
        return false;
    // LaunchUI's success flag is its return value (a VARIANT_BOOL).
    Variant launched;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (FAILED(proxy->Invoke(kLaunchUI, GUID_NULL, 0, DISPATCH_METHOD, &none, &launched, nullptr, nullptr)))
        return false;
    // The flag is compared with VARIANT_FALSE because true is -1, not 1. A VARIANT_BOOL is a
    // 16-bit integer, so a result typed VT_I2 is accepted too; any other type, an empty result
    // included, counts as failure.
    if (launched.vt == VT_BOOL) return launched.boolVal != VARIANT_FALSE;
    if (launched.vt == VT_I2) return launched.iVal != 0;
    return false;
}

void CAcqhostApp::OnStartUI() {
    // Pinging first avoids launching a second program while one answers. The outcome of the launch
    // is not reported.
    if (!PingUI()) StartTuneUIProxy();
}

// True tells the message loop that the message was consumed; other messages are left to it.
bool CAcqhostApp::OnThreadMessage(const MSG& m) {
    if (m.message != kMsgStartUI) return false;
    OnStartUI();
    return true;
}

// Can be called repeatedly: an event already held is kept. Otherwise it opens the named event or
// creates it, so it does not matter which side comes first.
bool CAcqhostApp::CreateTuneAcquisitionEvent() {
    if (!m_pTuneAcquisitionEvent)
        m_pTuneAcquisitionEvent =
            zx::NamedEvent::open(kTuneAcquisitionEvent, zx::OpenMode::OpenOrCreate, false, false);
    if (m_pTuneAcquisitionEvent) return true;
    zx::debugOutput("Failure in creating an Event for displaying error message");
    return false;
}

// Gives up this process's hold on the event; a later CreateTuneAcquisitionEvent opens or creates
// it again.
void CAcqhostApp::CloseTuneAcquisitionEvent() { m_pTuneAcquisitionEvent.reset(); }

}  // namespace acqhost
