#include "acqhost/engine/MSIO.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "acqhost/engine/RawWriter.h"
#include "acqhost/engine/VelorinMethod.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/SharedSettings.h"
#include "platform/base/debug.h"
#include "platform/base/registry.h"
#include "platform/kobj/kobj.h"
#include "acqhost/link/LinkTransport.h"
#include "tunecal/Autotune.h"

namespace {

constexpr const char* kTuneAcquisitionMutex = "Global\\Zorvex_Tune_Acquisition";
constexpr uint32_t kDefaultUSBTicks = 20;

std::string settingsKey() {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + "\\Settings";
}

}  // namespace

// ---- critical sections --------------------------------------------------------

void CCriticalSection::Lock() {
    m_Mutex.lock();
    if (m_nDepth++ == 0) m_Owner.store(std::this_thread::get_id());
}

bool CCriticalSection::TryLockFor(uint32_t ms) {
    if (!m_Mutex.try_lock_for(std::chrono::milliseconds(ms))) return false;
    if (m_nDepth++ == 0) m_Owner.store(std::this_thread::get_id());
    return true;
}

void CCriticalSection::Unlock() {
    const bool last = --m_nDepth == 0;
    if (last) m_Owner.store(std::thread::id{});
    m_Mutex.unlock();
    if (last && m_ReleaseHook) m_ReleaseHook();
}

bool CCriticalSection::HeldByCurrentThread() const {
    return m_Owner.load() == std::this_thread::get_id();
}

// ---- construction -------------------------------------------------------------

// An autotune run that did not finish left its success flags false: the
// settings and the mass calibration it had backed up are put back before the
// engine reads them. The engine is not built yet, so nothing is told of it:
// it reads the calibration afresh.
void CMSIO::DefaultSuccessFlagCheck() { RecoverIncompleteAutotuneRun(nullptr); }

CMSIO::CMSIO(SuccessFlagCheck checkSuccessFlags) {
    m_hWake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // The raw output's writer wakes the I/O thread when something came of
    // its work.
    m_pRawQueue = CRawWriter::Start([wake = m_hWake] {
        if (wake) SetEvent(wake);
    });
    m_DataLock.SetReleaseHook([this] {
        runDeferred();
        if (m_hWake && std::this_thread::get_id() != m_IoThread.load()) SetEvent(m_hWake);
    });
    const uint32_t now = GetTickCount();
    for (TransferChannel& c : m_Channel) {
        c.previousEnd = c.lastEnd = c.lastStart = now;
        c.minInterval = 1;
    }
    m_nLinkMode = GetMSIOType();

    CMSStrings::GetInstallPath(m_strInstallPath);
    m_strTuneRawFileName = m_strInstallPath + "\\data\\default.raw";

    CMSStrings::SetCalibrationDisabled(0);
    m_bDetectorLogEnabled = CMSStrings::GetDVSLogFileEnabled() != 0;

    m_pMethod = std::make_unique<CVelorinMethod>(*this);
    ResetStopConditions();
    if (checkSuccessFlags) checkSuccessFlags();
    m_strSerialNumber = CMSStrings::GetSerialNumber();

    // No initial owner; every process may open it.
    m_pTuneMutex = zx::NamedMutex::open(kTuneAcquisitionMutex, zx::OpenMode::OpenOrCreate);
    if (!m_pTuneMutex)
        zx::debugOutput("Failed to create a mutex for the exclusive use of Zorvex instrument.\n");
    m_bTuneMutexHeld = false;
    m_ServerWorkThread = std::thread([this] { serverWorkLoop(); });
}

CMSIO::~CMSIO() {
    // The link's thread goes first: it reads the tune/acquisition mutex on
    // every turn and lets go of it as it ends.
    KillThread();
    {
        CLightWeightCS data(m_DataLock);
        FlushAndCloseRawFile();
    }
    UnloadRawDataWriter();
    // The link thread's last work is done before the method goes, and
    // before the tune/acquisition mutex goes: that work (a run's end, a
    // preparation taken back) lets go of the mutex.
    {
        std::lock_guard lock(m_ServerWorkLock);
        m_bServerWorkStop = true;
    }
    m_ServerWorkReady.notify_all();
    if (m_ServerWorkThread.joinable()) m_ServerWorkThread.join();
    if (m_pTuneMutex) {
        while (m_pTuneMutex->release()) {
        }
        m_pTuneMutex.reset();
    }
    m_pMethod.reset();
    CloseDatedLog();
    // A writer the disk holds past its bound is left to finish on its own.
    m_pRawQueue->Stop(rawWriterStalled());
    m_DataLock.SetReleaseHook({});
    if (m_hWake) CloseHandle(m_hWake);
}

// ---- lifecycle -------------------------------------------------------------------

bool CMSIO::Initialise() {
    CLightWeightCS link(m_LinkLock);
    KillThread();
    CMSIdentity identity = CMSConfig().GetIdentity();
    bool ok = false;
    {
        CLightWeightCS data(m_DataLock);
        m_nStartMode = 0;
        m_nDownloadPhase = 2;
        // The mode the program was started with, else the settings block's.
        if (m_nGivenLinkMode >= 0 && GetMSIOType() != m_nGivenLinkMode) SetMSIOType(m_nGivenLinkMode);
        m_nLinkMode = m_nGivenLinkMode >= 0 ? m_nGivenLinkMode : GetMSIOType();
        m_nSimulationCursor = MaxScanEvents;
        m_SimScans.clear();
        m_SimTemps.clear();
        m_dwLastSettle = GetTickCount();
        ok = startLink();
        m_dwIdentity = (uint32_t(identity.GetSystemID()) & 0x3F) |
                       ((uint32_t(identity.GetSourceID()) & 0x3) << 6) |
                       ((uint32_t(identity.GetDetectorID()) & 0x1) << 8);
    }
    identity = GetIdentity();  // as the identity word keeps it

    if (m_nLinkMode == MSIO_LINK_DEVICE) {
        {
            CLightWeightCS data(m_DataLock);
            m_bIdentified = m_bReadsEnabled = true;
            m_bMassCalibrationSent = m_bGainEqualisationSent = m_bScanSpeedCompensationSent = true;
            m_bHardwareResetPending = false;
            m_ControlBlocks.assign(MaxControls, CMSIOControlBlock());
            m_ScanEvents.clear();
            m_ScanEvents.reserve(MaxScanEvents);
            for (unsigned n = 0; n < MaxScanEvents; ++n) m_ScanEvents.emplace_back(n);
            for (CMSIOControlBlock& cb : m_ControlBlocks)
                cb.Initialise(identity.GetSystemID(), identity.GetSourceID(),
                              identity.GetDetectorID());
            CMSIOControlBlock& cb0 = m_ControlBlocks[0];
            cb0.SetMCBLastControl(0);
            cb0.SetMCBLastScanEvent(0);
            cb0.SetMCBLastGroupSE(0);
            cb0.SetMCBAcquControl(0);
            cb0.SetMCBAcquControlRdbk(0);
            cb0.SetMCBAcquMode(0);
        }
        const int type = GetInstrumentTypeID();
        LoadInstrumentSettings(type);
        LoadDetectorVoltage(type);
    } else {
        {
            CLightWeightCS data(m_DataLock);
            m_bReadsEnabled = true;
            m_bHardwareResetPending = m_bIdentified = false;
            m_bMassCalibrationSent = m_bGainEqualisationSent = m_bScanSpeedCompensationSent = false;
            if (m_nLinkMode == MSIO_LINK_USB) {
                CRegistryKey key;
                key.Open(HKEY_LOCAL_MACHINE, settingsKey(), true);
                const char* names[2] = {"MinUSBReadTicks", "MinUSBWriteTicks"};
                for (int c = 0; c < 2; ++c) {
                    DWORD ticks = 0;
                    if (key.Read(names[c], ticks) != ERROR_SUCCESS) {
                        ticks = kDefaultUSBTicks;
                        key.Write(names[c], ticks);
                    }
                    m_Channel[c].minInterval = ticks;
                }
            }
        }
        SetScanEventValue(MaxScanEvents, SEControl, 0);
        SetValue(0, MCBAcquControl, 0);
    }

    if (!ok) {
        OutputDebugWin32Error(::GetLastError());
        KillThread();
        return false;
    }
    std::string raw;
    GetRawFileName(raw);
    ResumeThread(m_hThread);
    {
        CVelorinMethod* method = LockInstMethod();
        method->Initialise();
        UnlockInstMethod();
    }
    if (m_nLinkMode != MSIO_LINK_DEVICE) {
        CVelorinMethod* method = LockInstMethod();
        const bool restored = method->RestoreDefaultMethod();
        UnlockInstMethod();
        if (restored) {
            SetValue(0, MCBAcquMode, 0);
        } else {
            SetScanEventValue(MaxScanEvents, SEControl, 0);
            SetScanEventName(0, "FS 1:");
            SetValue(0, MCBAcquMode, 0);
            SetValue(0, MCBAcquControl, MSIO_VI_DOWNLOADING);
        }
        SetValue(0, MCBLastGroupSE, 0);
        SetModifiedFlag(false);
    }
    return true;
}

CMSIdentity CMSIO::GetIdentity() {
    CLightWeightCS data(m_DataLock);
    return CMSIdentity(int(m_dwIdentity & 0x3F), int((m_dwIdentity >> 6) & 0x3),
                       int((m_dwIdentity >> 8) & 0x1));
}

int CMSIO::GetInstrumentTypeID() {
    const CMSIdentity id = GetIdentity();
    return CMSIOControlBlock::InstrumentTypeID(id.GetSystemID(), id.GetSourceID(),
                                               id.GetDetectorID());
}

// ---- messages ---------------------------------------------------------------------

void CMSIO::SetAppMessageSink(AppMessageSink sink) {
    std::lock_guard lock(m_SinkLock);
    m_Sink = std::move(sink);
}

void CMSIO::PostAppThreadMessage(uint32_t message, uintptr_t wParam,
                                 std::optional<std::string> text) {
    AppMessageSink sink;
    {
        std::lock_guard lock(m_SinkLock);
        sink = m_Sink;
    }
    if (sink) sink(AppMessage{message, wParam, std::move(text)});
}

void CMSIO::AnnounceTuneTitle(const std::string& title) {
    if (m_bHoldRunTitle) {
        m_HeldRunTitle = title;
        return;
    }
    PostAppThreadMessage(kMsgSetUITitle, 0, title);
}

// ---- locks ---------------------------------------------------------------------------

CVelorinMethod* CMSIO::LockInstMethod() {
    if (m_DataLock.HeldByCurrentThread() && !m_MethodLock.HeldByCurrentThread()) {
        ++m_nLockOrderViolations;
        CMSStrings::WriteLog(
            0, "CMSIO::LockInstMethod: method lock asked for while the data lock is held.");
    }
    m_MethodLock.Lock();
    return m_pMethod.get();
}

void CMSIO::UnlockInstMethod() { m_MethodLock.Unlock(); }

void CMSIO::DeferUntilDataUnlocked(std::function<void()> work) {
    if (!m_DataLock.HeldByCurrentThread()) {
        if (std::this_thread::get_id() == m_IoThread.load()) {
            std::vector<std::function<void()>> one;
            one.push_back(std::move(work));
            postServerWork(std::move(one));
            return;
        }
        work();
        return;
    }
    std::lock_guard lock(m_DeferredLock);
    m_Deferred.emplace_back(std::this_thread::get_id(), std::move(work));
    ++m_nDeferred;
}

// Runs the work this thread queued, in order. Another thread's work waits
// for that thread's own release: run here, it could start while its thread
// still holds the data lock, or still be running after that thread went on.
// A release inside the work (the data lock sections of a default method's
// restore, say) does not start the queue again: work queued meanwhile, a
// second restore among it, would replace the method in the middle of the
// work in hand; it runs once the work in hand is done.
void CMSIO::runDeferred() {
    thread_local const CMSIO* running = nullptr;
    if (running == this || m_nDeferred.load() == 0) return;
    struct Running {
        const CMSIO* previous;
        ~Running() { running = previous; }
    } scope{std::exchange(running, this)};
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(m_DeferredLock);
            auto mine = std::stable_partition(m_Deferred.begin(), m_Deferred.end(),
                                              [&](const auto& d) { return d.first != self; });
            for (auto it = mine; it != m_Deferred.end(); ++it) work.push_back(std::move(it->second));
            m_Deferred.erase(mine, m_Deferred.end());
            m_nDeferred -= static_cast<unsigned>(work.size());
        }
        if (work.empty()) return;
        if (self == m_IoThread.load()) {
            postServerWork(std::move(work));
            continue;
        }
        // The server's own work, whichever call's release runs it.
        CallerScope server(Caller::Server);
        for (auto& w : work) w();
    }
}

void CMSIO::postServerWork(std::vector<std::function<void()>> work) {
    {
        std::lock_guard lock(m_ServerWorkLock);
        for (auto& w : work) m_ServerWork.push_back(std::move(w));
    }
    m_ServerWorkReady.notify_one();
}

// Runs until the engine goes, and then runs what is left: work queued is
// never dropped.
void CMSIO::serverWorkLoop() {
    for (;;) {
        std::vector<std::function<void()>> work;
        {
            std::unique_lock lock(m_ServerWorkLock);
            m_ServerWorkReady.wait(lock, [this] { return m_bServerWorkStop || !m_ServerWork.empty(); });
            if (m_ServerWork.empty()) return;
            work.swap(m_ServerWork);
        }
        // Run as this thread's own deferred work, so that a release inside
        // a piece runs what it queued after it, as on any other thread.
        {
            std::lock_guard lock(m_DeferredLock);
            for (auto& w : work) m_Deferred.emplace_back(std::this_thread::get_id(), std::move(w));
            m_nDeferred += static_cast<unsigned>(work.size());
        }
        runDeferred();
    }
}

void CMSIO::SetCallThread(std::thread::id thread, std::function<void(std::function<void()>)> post) {
    std::lock_guard lock(m_CallThreadLock);
    m_CallThread = thread;
    m_PostToCallThread = std::move(post);
}

void CMSIO::withMethod(std::function<void(CVelorinMethod&)> work) {
    DeferUntilDataUnlocked([this, work = std::move(work)] {
        auto run = [this, work] {
            CallerScope server(Caller::Server);
            work(*m_pMethod);
            UnlockInstMethod();
        };
        // The method lock is waited for only while no call keeps it: held by
        // the thread that serves the calls (a client's LockInstMethod kept
        // between its calls, or a call in hand), the work goes to that
        // thread, where it runs between calls.
        for (;;) {
            if (m_MethodLock.TryLockFor(50)) return run();
            std::function<void(std::function<void()>)> post;
            {
                std::lock_guard lock(m_CallThreadLock);
                if (m_MethodLock.Owner() == m_CallThread) post = m_PostToCallThread;
            }
            if (post) {
                post([this, run] {
                    m_MethodLock.Lock();
                    run();
                });
                return;
            }
        }
    });
}

void CMSIO::DeferRunEnd() {
    const unsigned preparation = getLocked(m_nPreparations);
    // Under the method lock, the run left and its tune back are one step
    // for the tune program: an import of its own (a job's put-back) comes
    // after both. A run the host prepared meanwhile is its next one, not
    // ended here.
    withMethod([this, preparation](CVelorinMethod& method) {
        bool ends = false;
        {
            CLightWeightCS data(m_DataLock);
            ends = m_nRunMode == MSIO_ACQU_ACQUISITION && m_nPreparations == preparation;
            if (ends) SetRunMode(0);
        }
        if (!ends) return;
        method.RestoreTuneAfterRun();
        // With the tune back, the session goes on or ends.
        runRolledBack();
    });
}

void CMSIO::DeferWithMethodRunTime(std::function<void(double)> then) {
    DeferUntilDataUnlocked([this, then = std::move(then)] {
        CVelorinMethod* method = LockInstMethod();
        const double minutes = method->GetMethod()->GetTotalRuntime();
        UnlockInstMethod();
        if (then) then(minutes);
    });
}

// ---- who may change the instrument ------------------------------------------------------

namespace {
// The scope of the call this thread serves (null: the server's own work).
thread_local CMSIO::CallerScope* t_pCallerScope = nullptr;
}  // namespace

CMSIO::HostId CMSIO::NewHostId() {
    static std::atomic<HostId> last{0};
    return ++last;
}

CMSIO::CallerScope::CallerScope(Caller caller, HostId host)
    : m_Caller(caller), m_nHost(host), m_pOuter(std::exchange(t_pCallerScope, this)) {}

CMSIO::CallerScope::~CallerScope() {
    t_pCallerScope = m_pOuter;
    if (m_bRefused && m_pOuter) {
        m_pOuter->m_bRefused = true;
        if (m_pOuter->m_strRefusal.empty()) m_pOuter->m_strRefusal = m_strRefusal;
    }
}

bool CMSIO::MayChange() {
    if (CallMayChange()) return true;
    t_pCallerScope->m_bRefused = true;
    return false;
}

bool CMSIO::CallMayChange() {
    const CallerScope* call = t_pCallerScope;
    if (!call || call->m_Caller == Caller::Server || !m_bHostHolds.load()) return true;
    if (call->m_Caller == Caller::Host) {
        // Only the session's owner changes what it holds.
        CLightWeightCS data(m_DataLock);
        if (!m_bHostHolds.load() || call->m_nHost == m_Session.owner) return true;
    }
    return false;
}

CMSIO::HostId CMSIO::callingHost() {
    const CallerScope* call = t_pCallerScope;
    return call && call->m_Caller == Caller::Host ? call->m_nHost : 0;
}

bool CMSIO::HostMayAct() {
    CallerScope* call = t_pCallerScope;
    if (!call || call->m_Caller != Caller::Host) return true;
    CLightWeightCS data(m_DataLock);
    if (!m_bHostHolds.load() || call->m_nHost == m_Session.owner) return true;
    call->m_bRefused = true;
    call->m_strRefusal = "Another host holds the instrument: " + m_Session.name +
                         ". Its calls alone act on the instrument until it gives it back.";
    return false;
}

void CMSIO::HostArrives(HostId host, std::string name, uint32_t pid) {
    CLightWeightCS data(m_DataLock);
    m_Hosts.push_back(KnownHost{host, std::move(name), pid});
}

bool CMSIO::hostClaims(bool locking) {
    if (!HostMayAct()) return false;
    CLightWeightCS data(m_DataLock);
    const HostId host = callingHost();
    if (!m_bHostHolds.load()) {
        m_Session = HostSession{host, 0, false, false, "a host"};
        for (const KnownHost& h : m_Hosts)
            if (h.id == host) {
                if (!h.name.empty()) m_Session.name = h.name;
                m_Session.pid = h.pid;
            }
        m_bHostHolds = true;
        zx::debugOutput("The host holds the instrument: " + m_Session.name + ".\n");
    }
    if (locking) m_Session.locked = true;
    return true;
}

bool CMSIO::HostLock() {
    // Another's session: FALSE is the answer (its Lock refuses nothing).
    {
        CLightWeightCS data(m_DataLock);
        if (m_bHostHolds.load() && m_Session.owner != callingHost()) return false;
    }
    return hostClaims(true);
}

bool CMSIO::HostUnlock() {
    {
        CLightWeightCS data(m_DataLock);
        if (!m_bHostHolds.load() || m_Session.owner != callingHost() || !m_Session.locked) return false;
        m_Session.locked = false;
    }
    hostGivesBack(false);
    return true;
}

bool CMSIO::HostOwnsSession(HostId host) {
    CLightWeightCS data(m_DataLock);
    return m_bHostHolds.load() && !m_Session.gone && m_Session.owner == host;
}

std::string CMSIO::HostHolderName() {
    CLightWeightCS data(m_DataLock);
    return m_bHostHolds.load() ? m_Session.name : std::string();
}

bool CMSIO::hostRunSetUp() const { return m_nRunMode == MSIO_ACQU_ACQUISITION; }

void CMSIO::hostGivesBack(bool evenWithRun) {
    CLightWeightCS data(m_DataLock);
    // A run set up holds the instrument until its roll-back, which gives it
    // back (with its tune on the instrument again).
    if (!evenWithRun && hostRunSetUp()) {
        m_Session.locked = false;
        return;
    }
    if (m_bHostHolds.exchange(false))
        zx::debugOutput("The host has given the instrument back: " + m_Session.name + ".\n");
    m_Session = HostSession{};
}

void CMSIO::runRolledBack() {
    CLightWeightCS data(m_DataLock);
    // An owner that keeps its Lock keeps the instrument for its next run.
    if (m_bHostHolds.load() && m_Session.locked && !m_Session.gone) return;
    hostGivesBack(true);
}

// ---- flags and small values ---------------------------------------------------------

void CMSIO::SetStopUploads(bool on) {
    if (MayChange()) setLocked(m_bStopUploads, on);
}
bool CMSIO::GetStopUploads() { return getLocked(m_bStopUploads); }
void CMSIO::SetSingleStepUpload(bool on) {
    if (MayChange()) setLocked(m_bSingleStepUpload, on);
}
void CMSIO::SetSingleStepDownload(bool on) {
    if (MayChange()) setLocked(m_bSingleStepDownload, on);
}
bool CMSIO::IsInstrumentIdentified() { return getLocked(m_bIdentified); }
bool CMSIO::IsInstrumentAnswering() {
    CLightWeightCS data(m_DataLock);
    if (m_nLinkMode == MSIO_LINK_DEVICE) return true;
    if (m_nChannelState[kRead] == 0 || m_ControlBlocks.empty()) return false;
    return GetTickCount() - m_dwLastPacket < runSilenceLimit();
}
void CMSIO::SetModifiedFlag(bool on) {
    if (MayChange()) setLocked(m_bModified, on);
}
bool CMSIO::GetModifiedFlag() { return getLocked(m_bModified); }
void CMSIO::SetProbeRampActive(bool on) {
    if (MayChange()) setLocked(m_bProbeRampActive, on);
}
bool CMSIO::IsProbeRampActive() { return getLocked(m_bProbeRampActive); }
double CMSIO::GetGCInletConfig() {
    CLightWeightCS data(m_DataLock);
    return m_ControlBlocks.empty() ? 0.0 : m_ControlBlocks[0].GetGCInletConfig();
}
void CMSIO::SetGCInletConfig(double value) {
    if (!MayChange()) return;
    CLightWeightCS data(m_DataLock);
    if (!m_ControlBlocks.empty()) m_ControlBlocks[0].SetGCInletConfig(value);
}
void CMSIO::SetStopAfterOtherDevice(bool on) {
    if (!MayChange()) return;
    CLightWeightCS data(m_DataLock);
    m_bStopAfterOtherDevice = on;
    m_bStopAfterAnalysisTime = !on;
}
bool CMSIO::GetStopAfterOtherDevice() { return getLocked(m_bStopAfterOtherDevice); }
bool CMSIO::GetStopAfterAnalysisTime() { return getLocked(m_bStopAfterAnalysisTime); }
void CMSIO::SetAnalysisStopTime(double minutes) {
    if (MayChange()) setLocked(m_dAnalysisTime, minutes);
}
double CMSIO::GetAnalysisStopTime() { return getLocked(m_dAnalysisTime); }
void CMSIO::ResetStopConditions() {
    if (!MayChange()) return;
    m_bStopRequested = m_bOtherDeviceStopped = false;
    m_bStopAfterOtherDevice = m_bStopAfterAnalysisTime = false;
    m_dAnalysisTime = 0;
}
void CMSIO::PostReinitAndUpdateLists() { PostAppThreadMessage(kMsgReinitAndUpdateLists); }

bool CMSIO::SetTuneRawFileName(const std::string& name) {
    if (!MayChange()) return false;
    {
        CLightWeightCS data(m_DataLock);
        // A host run's raw file name is the run's own: the name is the tune
        // program's next acquisition's, which the run's end takes up.
        const bool hostRun = m_nRunMode == MSIO_ACQU_ACQUISITION;
        if (m_bRawOutputOpen && !hostRun) return false;
        if (!hostRun) m_strTuneRawFileName = name;
    }
    // The registry's writer stores it (no call waits for the store's write
    // lock); this process reads it as stored from now on.
    zx::reg::ApartWrites apart;
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, settingsKey(), true);
    key.Write("TuneRawFileName", name);
    return true;
}

std::string CMSIO::storedTuneRawFileName() {
    std::string name;
    CMSStrings::GetTuneRawFileName(name);
    return name;
}

bool CMSIO::GetRawFileName(std::string& name) {
    // The stored name (the tune program sets it too) is read with no lock
    // of the link held, when it is the one answered.
    auto answered = [&](const std::string* stored) {
        CLightWeightCS data(m_DataLock);
        if (m_bRawOutputOpen)
            name = m_strAcquisitionFileName;
        else if (m_nRunMode == MSIO_ACQU_ACQUISITION)
            name = m_strTuneRawFileName;  // the host run's
        else if (stored)
            name = m_strTuneRawFileName = *stored;
        else
            return false;
        return true;
    };
    if (!answered(nullptr)) {
        const std::string stored = storedTuneRawFileName();
        answered(&stored);
    }
    return true;
}

void CMSIO::ReleaseTuneMutex() {
    CLightWeightCS data(m_DataLock);
    m_bTuneMutexHeld = false;
    if (!m_pTuneMutex) return;
    // Only the thread that holds it lets go of it: this one when it does,
    // else the link's thread (which takes it) at its next turn.
    while (m_pTuneMutex->release()) {
    }
    if (std::this_thread::get_id() != m_IoThread.load()) {
        m_bTuneMutexReleaseDue = true;
        if (m_hWake) SetEvent(m_hWake);
    }
}

void CMSIO::releaseTuneMutexDue() {
    if (!m_bTuneMutexReleaseDue.exchange(false) || m_bTuneMutexHeld || !m_pTuneMutex) return;
    while (m_pTuneMutex->release()) {
    }
}

int CMSIO::GetDownloadPhase() {
    CLightWeightCS data(m_DataLock);
    return m_nDownloadPhase;
}

int CMSIO::GetRunMode() {
    CLightWeightCS data(m_DataLock);
    return m_nRunMode;
}

void CMSIO::SetRunMode(int mode) {
    CLightWeightCS data(m_DataLock);
    if (mode == m_nRunMode) return;
    if (mode == MSIO_ACQU_ACQUISITION) {
        PostAppThreadMessage(kMsgLockDisplay, 1);
        double control = 0;
        GetValue(0, MCBAcquControl, &control);
        m_nSavedAcquControl = static_cast<int>(control);
        m_nRunMode = mode;
        SetMasterValueOnCurrentBlock(MCBAcquMode, mode);
    } else {
        const bool left = m_nRunMode == MSIO_ACQU_ACQUISITION;
        m_nRunMode = mode;
        SetMasterValueOnCurrentBlock(MCBAcquMode, mode);
        SetValue(0, MCBAcquControl, m_nSavedAcquControl);
        if (left) hostRunLeft();
        PostAppThreadMessage(kMsgLockDisplay, 0);
    }
}

// ---- instrument settings in the registry -------------------------------------------

namespace {

struct InstrumentSetting {
    const char* loadName;  // null: not loaded
    const char* saveName;  // null: not saved
    int member;
    bool lcOnly;
};
constexpr InstrumentSetting kInstrumentSettings[] = {
    {"RFFrequency", "RFFrequency", MCBRFFrequency, true},
    {"LMResMidPoint", "LMResMidPoint", MCBLMResMidPoint, true},
    {"HMResMidPoint", "HMResMidPoint", MCBHMResMidPoint, true},
    {"LinearityAdjust", "LinearityAdjust", MCBLinearityAdjust, true},
    {"RFLensRamp", "RFLensRamp", MCBRFLensRamp, true},
    {"RFFreqKHzDefault", nullptr, MCBRFFreq_kHz, true},
    {nullptr, "RFFreqkHz", MCBRFFreq_kHz, false},
    {"Ion Counting Threshold Profile", "Ion Counting Threshold Profile",
     MCBIonCountingThreshProfile, false},
    {"Ion Counting Threshold Centroid", "Ion Counting Threshold Centroid",
     MCBIonCountingThreshCentroid, false},
    {"Ion Counting Threshold SIM", "Ion Counting Threshold SIM", MCBIonCountingThreshSIM, false},
};

std::string autotuneKey() {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + CMSStrings::GetAutotuneMassModeRegKey();
}

}  // namespace

// The settings are read with no lock the link needs held, and taken unless
// a save came meanwhile (it is newer). A setting not stored yet is stored
// with the instrument's value; the registry's writer makes every write, so
// no thread here waits for the store.
void CMSIO::LoadInstrumentSettings(int type) {
    uint64_t saves = 0;
    {
        CLightWeightCS data(m_DataLock);
        saves = m_nSettingsSaves;
    }
    std::vector<std::optional<double>> stored;
    {
        CRegistryKey key;
        key.Open(HKEY_LOCAL_MACHINE, autotuneKey(), false);
        for (const InstrumentSetting& s : kInstrumentSettings) {
            double value = 0;
            const bool read = s.loadName && key.IsOpen() && key.Read(s.loadName, value) == ERROR_SUCCESS;
            stored.push_back(read ? std::optional<double>(value) : std::nullopt);
        }
    }
    zx::reg::ApartWrites apart;
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, autotuneKey(), true);
    CLightWeightCS data(m_DataLock);
    if (m_ControlBlocks.empty() || m_nSettingsSaves != saves) return;
    for (size_t n = 0; n < std::size(kInstrumentSettings); ++n) {
        const InstrumentSetting& s = kInstrumentSettings[n];
        if (!s.loadName || (s.lcOnly && type != MSIO_TYPE_LC)) continue;
        if (!stored[n])
            key.Write(s.loadName, m_ControlBlocks[0].GetValue(s.member));
        else if (*stored[n] != m_ControlBlocks[0].GetValue(s.member))
            SetMasterValue(0, s.member, *stored[n]);
    }
}

// Taken under the data lock and handed to the registry's writer: no call
// waits for the store, and this process reads the values as saved at once.
void CMSIO::SaveInstrumentSettings() {
    zx::reg::ApartWrites apart;
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, autotuneKey(), true);
    CLightWeightCS data(m_DataLock);
    if (m_ControlBlocks.empty()) return;
    ++m_nSettingsSaves;
    for (const InstrumentSetting& s : kInstrumentSettings)
        if (s.saveName) key.Write(s.saveName, m_ControlBlocks[0].GetValue(s.member));
}

void CMSIO::LoadDetectorVoltage(int type) {
    if (type != MSIO_TYPE_LC) return;
    uint64_t saves = 0;
    {
        CLightWeightCS data(m_DataLock);
        saves = m_nSettingsSaves;
    }
    double volts = 0;
    bool stored = false;
    {
        CRegistryKey key;
        stored = key.Open(HKEY_LOCAL_MACHINE, settingsKey(), false) == ERROR_SUCCESS &&
                 key.Read("DetectorVoltage", volts) == ERROR_SUCCESS;
    }
    zx::reg::ApartWrites apart;
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, settingsKey(), true);
    CLightWeightCS data(m_DataLock);
    if (m_nSettingsSaves != saves) return;
    if (!stored) {
        volts = 700.0;
        key.Write("DetectorVoltage", volts);
    }
    const unsigned last = lastControl();
    for (unsigned n = 0; n <= last && n < m_ControlBlocks.size(); ++n)
        if (m_ControlBlocks[n].GetCBDetector() != volts) m_ControlBlocks[n].SetCBDetector(volts);
}

void CMSIO::SaveDetectorVoltage() {
    zx::reg::ApartWrites apart;
    CRegistryKey key;
    key.Open(HKEY_LOCAL_MACHINE, settingsKey(), true);
    CLightWeightCS data(m_DataLock);
    if (m_ControlBlocks.empty()) return;
    ++m_nSettingsSaves;
    key.Write("DetectorVoltage", m_ControlBlocks[0].GetCBDetector());
}
