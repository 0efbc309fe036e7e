// The instrument engine: the server's one CMSIO. It owns the instrument's
// current settings (control blocks and scan events, at most 511 each; the
// master members 93 to 120 live in control block 0 for the whole
// instrument), the current method holder, the run options and the flags the
// link and the state machine share, and it creates the named mutex that
// keeps tune and acquisition apart.
//
// Locks. Three recursive critical sections: link lifetime, current method,
// instrument data. A thread that needs several takes them in that order:
// link, then method, then data. No thread waits for the method lock while it
// holds the data lock: work that needs the method and arises under the data
// lock (the state step's run time of the method and its restore of the
// default method) is queued with DeferUntilDataUnlocked and runs as soon as
// the data lock is released by the thread that holds it, on that thread;
// work it queues while it runs deferred work (whose own data lock sections
// end in its middle) runs after the work in hand. A thread that asks
// for the method lock while it holds the data lock (and not yet the method
// lock) is counted in GetLockOrderViolations and logged.
//
// Messages for the tune program are posted, never sent: the engine and the
// method holder hand them to the application message sink, which the
// server's application wires to its main-thread relay. Until it does,
// messages go nowhere.
//
// Change flags of the records (control block: 0x10000 values changed,
// 0x20000 uploaded, 0x40000 master values changed; scan event: 0x10000
// changed, 0x20000 uploaded): a setter raises the changed flag when a stored
// value changes, the packet builder clears it when it sends the value.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acqhost/sim/SimulatedInstrument.h"
#include "instlink/ElapsedTicks.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/MSIdentity.h"
#include "platform/pipe/pipe.h"

namespace zx::link {
class CLinkTransport;
struct PacketSections;
}

namespace zx {
class NamedMutex;
class NamedEvent;
}  // namespace zx
class CVelorinMethod;
struct CRunFiles;
struct CValidationFiles;
class CRawWriter;
struct RawOutcome;
struct IUnknown;
struct MBS_ScanIndex;

// ---- Thread messages of the application --------------------------------

// The messages the engine posts to the application thread; the relay turns
// message kTuneEventBase + n into the tune program's event with DISPID n.
constexpr uint32_t kTuneEventBase = 0x0400;  // the window system's first user message
enum AppThreadMessage : uint32_t {
    kMsgLockDisplay = kTuneEventBase + 1,  // wParam 1 lock, 0 unlock
    kMsgUpdateCurrentScanEvent = kTuneEventBase + 2,
    kMsgReinitAndUpdateLists = kTuneEventBase + 3,
    kMsgDisableSourceSaver = kTuneEventBase + 4,  // wParam the flag
    kMsgDisplayBaloonIcon = kTuneEventBase + 5,   // wParam the balloon type, text
    kMsgOnMethodChanged = kTuneEventBase + 6,
    kMsgUIMessageBox = kTuneEventBase + 7,  // text
    kMsgSetUITitle = kTuneEventBase + 8,    // text
};

// One posted message. A text stays here as UTF-8; the relay makes the string
// the event carries (in the event's text parameter) and frees it after
// firing.
struct AppMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    std::optional<std::string> text;
    bool operator==(const AppMessage&) const = default;
};
// Must not block: it queues the message for the application thread.
using AppMessageSink = std::function<void(const AppMessage&)>;

// ---- Critical sections -----------------------------------------------------

// A recursive critical section that knows its owner. The last leave of the
// owning thread runs the release hook (after the section is free).
class CCriticalSection {
  public:
    void Lock();
    // Enters it when it is free (or this thread's) within ms; false else.
    bool TryLockFor(uint32_t ms);
    void Unlock();
    bool HeldByCurrentThread() const;
    // The thread that holds it (none: a default id).
    std::thread::id Owner() const { return m_Owner.load(); }
    void SetReleaseHook(std::function<void()> hook) { m_ReleaseHook = std::move(hook); }

  private:
    std::recursive_timed_mutex m_Mutex;
    std::atomic<std::thread::id> m_Owner{};
    int m_nDepth = 0;  // guarded by m_Mutex
    std::function<void()> m_ReleaseHook;
};

// Enters a critical section for its own lifetime.
class CLightWeightCS {
  public:
    explicit CLightWeightCS(CCriticalSection& cs) : m_CS(cs) { m_CS.Lock(); }
    virtual ~CLightWeightCS() { m_CS.Unlock(); }
    CLightWeightCS(const CLightWeightCS&) = delete;
    CLightWeightCS& operator=(const CLightWeightCS&) = delete;

  private:
    CCriticalSection& m_CS;
};

// One direction of the link (the link's I/O fills in the transfers).
struct TransferChannel {
    uint32_t total = 0;
    uint32_t done = 0;
    uint32_t capacity = 0;
    std::vector<uint8_t> buffer;  // the packet, its 32-byte header first
    uint32_t maxChunk = 64000;
    uint32_t chunkLength = 0;
    uint32_t chunkDone = 0;
    uint32_t previousEnd = 0;
    uint32_t lastEnd = 0;
    uint32_t minInterval = 1;  // ms between two packet starts
    uint32_t lastStart = 0;
    uint32_t accumulatedBytes = 0;
    uint32_t accumulatedTicks = 0;
    std::atomic<uint32_t> speed{0};  // bytes per second; read by the server's objects
};

// What a host run adds to the link, installed by the server's run layer:
// the acquisition state step of a USB or "Client" link (the "Device" link's
// step is the simulated instrument's own), the raw output of received
// scans, and its end when the link stops. The first two are called on the
// I/O thread with the data lock held, the last two by KillThread with no
// engine lock held; an empty function does nothing.
struct MSIORunHooks {
    std::function<void()> stepAcquisitionState;
    // A scan for the raw file: the scan event number it is written under,
    // the scan (data and index) and the control block it ran on.
    std::function<void(unsigned number, const CMSIOScanEvent& scan, const CMSIOControlBlock& cb)>
        writeRawScan;
    std::function<void()> flushAndCloseRawFile;
    std::function<void()> unloadRawDataWriter;
};

class CMSIO {
  public:
    // The outcome check of the last autotune that construction runs once
    // (its result is not used).
    using SuccessFlagCheck = std::function<void()>;
    static void DefaultSuccessFlagCheck();

    explicit CMSIO(SuccessFlagCheck checkSuccessFlags = DefaultSuccessFlagCheck);
    virtual ~CMSIO();
    CMSIO(const CMSIO&) = delete;
    CMSIO& operator=(const CMSIO&) = delete;

    // ---- lifecycle ----------------------------------------------------------
    // Under the link lock: takes the link mode and the configured identity,
    // sets up the control blocks and scan events for the link mode, and
    // restores the default method (a single "FS 1:" scan event on control
    // block 0, DOWNLOADING, when it cannot). The I/O thread is started by
    // the link.
    //
    // Then starts the link's I/O thread (ThreadProc) on the link mode's
    // transport; false (and no link) when it cannot be started.
    bool Initialise();
    // Stops the I/O thread (cancelling a transfer it waits for, so it ends
    // in every state) and closes the link; the raw output is flushed and
    // closed, and its writer's work waited for (see WaitForRawOutput).
    void KillThread();
    bool IsLinkActive();
    // The link mode of this process (0 USB, 1 "Client", 2 "Device"), given
    // by the program's start option. It is written to this root's settings
    // block too, so the data model of the process agrees; Initialise uses
    // it from then on instead of the block's link type.
    void SetLinkMode(int mode);
    void SetRunHooks(MSIORunHooks hooks);
    // 0 LC, 1 GC, -1 no known instrument.
    int GetInstrumentTypeID();
    CMSIdentity GetIdentity();

    // ---- messages -------------------------------------------------------------
    void SetAppMessageSink(AppMessageSink sink);
    void PostAppThreadMessage(uint32_t message, uintptr_t wParam = 0,
                              std::optional<std::string> text = std::nullopt);
    // The tune program's title for a tune file the method loads. While a
    // host run is prepared it is held until the run is set up (it holds the
    // instrument), so a client that looks at the holder when the title
    // comes sees the run; a preparation that fails never announces it.
    void AnnounceTuneTitle(const std::string& title);

    // ---- locks -------------------------------------------------------------------
    // Enters the method lock (kept until UnlockInstMethod) and returns the
    // holder.
    CVelorinMethod* LockInstMethod();
    void UnlockInstMethod();
    CCriticalSection& DataLock() { return m_DataLock; }
    CCriticalSection& LinkLock() { return m_LinkLock; }
    // Queues work for after this thread's outermost data lock; runs it at
    // once when the thread holds no data lock. The link's own thread never
    // runs it: its work (which may read a file, write the registry or wait
    // for the method lock) goes to the server's work thread, in the order
    // queued, so reading the instrument never waits for the disk.
    void DeferUntilDataUnlocked(std::function<void()> work);
    // The two state-step needs of the method, deferred as above: the host
    // run's end (out of the run, and the tune kept for it back, in one step
    // under the method lock; not for a run prepared since), and the
    // method's total run time (minutes) handed to then.
    void DeferRunEnd();
    void DeferWithMethodRunTime(std::function<void(double minutes)> then);
    unsigned GetLockOrderViolations() const { return m_nLockOrderViolations; }

    // ---- who may change the instrument ---------------------------------------------
    // Whose call a thread serves: the host's (through its virtual
    // instrument), another client's (the tune program, the status display,
    // whatever other object a client made), or none, which is the server's
    // own work (the I/O thread, the run's steps, deferred work).
    enum class Caller { Server, Host, Client };
    // A virtual instrument's identity: a number given at its making and
    // never given again while the server runs (an object made after another
    // has gone is never taken for it, whatever its address). 0 is the
    // in-process host (tests).
    using HostId = uint64_t;
    static HostId NewHostId();
    // Every call of a server object runs inside one, made by the object's
    // dispatch for the object's caller (a host's call names the virtual
    // instrument it came through); an inner one stands for its lifetime and
    // the outer one after it. Refused() tells whether the gate refused a
    // change of the call, and Refusal() why when it was another host's
    // session that refused it (empty: the host's holding).
    class CallerScope {
      public:
        explicit CallerScope(Caller caller, HostId host = 0);
        ~CallerScope();
        CallerScope(const CallerScope&) = delete;
        CallerScope& operator=(const CallerScope&) = delete;
        bool Refused() const { return m_bRefused; }
        const std::string& Refusal() const { return m_strRefusal; }

      private:
        friend class CMSIO;
        Caller m_Caller;
        HostId m_nHost;
        bool m_bRefused = false;
        std::string m_strRefusal;
        CallerScope* m_pOuter;
    };
    // The gate. The host's session has one owner: the virtual instrument
    // (and so the client connection that made it) whose call first claimed
    // the instrument while nobody held it (its Lock, its Operate, its
    // PrepareForRun). It holds the instrument from then until it gives it
    // back: its Unlock, its Standby or Off, or its leaving (its virtual
    // instrument released, also when its client leaves the bus or is
    // killed, whatever other virtual instruments there are), each once the
    // run it has set up (if any) has ended and been rolled back; and, for
    // an owner that claimed without its Lock, at its run's roll-back. An
    // owner that keeps its Lock holds the instrument across its runs (a
    // sequence's samples), so nothing written between two of them can
    // change what the next one runs. Meanwhile every change of the
    // instrument's values, of the method the server holds, of the tune kept
    // for the run, of the acquisition file name and of the link's modes
    // asks MayChange, whichever object and member it came through: a
    // client's is refused (false, nothing changed, and the call's scope
    // says so); the owner's and the server's own pass. Another virtual
    // instrument's calls that would change the instrument, the run or the
    // holding are refused by HostMayAct; its reads go on.
    bool MayChange();
    // What MayChange would answer, asked without refusing the call.
    bool CallMayChange();
    bool HostHoldsInstrument() const { return m_bHostHolds.load(); }
    // Whether the virtual instrument whose call this thread serves may act
    // on the instrument: false (the call's scope refused, saying who holds
    // it) while another one owns the host's session. Calls outside a host's
    // scope (the engine's own, the tests') act as the session's owner.
    bool HostMayAct();
    // The virtual instruments: one is made (with its client in words, as
    // HostHolderName gives it), one goes (its owner's session ends: a run
    // it set up is stopped at once, its scans kept, and rolled back; the
    // switches its Operate changed for a run that never ran go back). A
    // host 0 is the in-process host (tests). The process is the one whose
    // client connection made the object (0: unknown).
    void HostArrives(HostId host, std::string name, uint32_t pid = 0);
    void HostLeft(HostId host = 0);
    // The caller's Lock and Unlock: the Lock claims the instrument (false
    // while another owns the session) and keeps it across the owner's runs;
    // the Unlock (false unless the caller holds the Lock) gives it back now,
    // or at the roll-back of the run set up.
    bool HostLock();
    bool HostUnlock();
    // Whether host (a virtual instrument) owns the host's session now: it
    // holds the instrument. False while nobody holds it.
    bool HostOwnsSession(HostId host);
    // Who holds the instrument for a host run, in words for a person: the
    // program and its process as the server knows its client
    // ("zorvex-host (process 1234)"); empty while nobody holds it.
    std::string HostHolderName();
    // Where work that needs the method lock goes while the thread that
    // serves the clients' calls keeps it between their calls (a client's
    // LockInstMethod): post(work) runs it on that thread, between calls
    // (the server's application wires it; without it, the work waits for
    // the lock).
    void SetCallThread(std::thread::id thread, std::function<void(std::function<void()>)> post);

    // ---- flags and small values ---------------------------------------------------
    void SetStopUploads(bool on);
    bool GetStopUploads();
    void SetSingleStepUpload(bool on);
    bool IsSingleStepUpload() const { return m_bSingleStepUpload; }
    void SetSingleStepDownload(bool on);
    bool IsSingleStepDownload() const { return m_bSingleStepDownload; }
    void RequestHardwareReset() {
        if (MayChange()) m_bHardwareResetPending = true;
    }
    bool IsHardwareResetPending() const { return m_bHardwareResetPending; }
    bool IsInstrumentIdentified();
    // Whether the instrument answers now: always when the server simulates
    // it ("Device" link); otherwise while its read channel is up and a
    // packet came within the silence limit of the longest scan time.
    bool IsInstrumentAnswering();
    void SetModifiedFlag(bool on);
    bool GetModifiedFlag();
    void SetProbeRampActive(bool on);
    bool IsProbeRampActive();
    void RequestCalibrationResend() {
        if (MayChange()) m_bMassCalibrationSent = false;
    }
    void RequestGainEqualisationResend() {
        if (MayChange()) m_bGainEqualisationSent = false;
    }
    void RequestScanSpeedCompensationResend() {
        if (MayChange()) m_bScanSpeedCompensationSent = false;
    }
    bool IsMassCalibrationSent() const { return m_bMassCalibrationSent; }
    bool IsGainEqualisationSent() const { return m_bGainEqualisationSent; }
    bool IsScanSpeedCompensationSent() const { return m_bScanSpeedCompensationSent; }
    uint32_t GetUploadTransferSpeed() const { return m_Channel[kRead].speed; }
    double GetGCInletConfig();
    void SetGCInletConfig(double value);
    void SetStopAfterOtherDevice(bool on);
    bool GetStopAfterOtherDevice();
    bool GetStopAfterAnalysisTime();
    void SetAnalysisStopTime(double minutes);
    double GetAnalysisStopTime();
    void ResetStopConditions();
    void PostReinitAndUpdateLists();
    // The tune program's acquisition file name ("TuneRawFileName"). False
    // while a tune acquisition writes its file. During a host run the name
    // is kept for the tune program's next acquisition and the run keeps its
    // own raw file name, which the run's end hands back (GetRawFileName
    // gives the run's meanwhile).
    bool SetTuneRawFileName(const std::string& name);
    bool GetRawFileName(std::string& name);
    // The name the raw data writer gave the file being written (empty when
    // none), under the data lock: the I/O thread sets it.
    void GetAcquisitionFileName(std::string& name);
    // Lets go of the tune/acquisition mutex. The link's thread takes it
    // (and only it can let go of it): from any other thread it is given
    // back at that thread's next turn.
    void ReleaseTuneMutex();
    // The named tune/acquisition mutex (null when it could not be made).
    zx::NamedMutex* TuneMutex() const { return m_pTuneMutex.get(); }
    bool IsTuneMutexHeld() const { return m_bTuneMutexHeld; }
    int GetLinkMode() const { return m_nLinkMode; }
    int GetDownloadPhase();
    int GetRunMode();
    void SetRunMode(int mode);
    uint32_t GetReadMinInterval() const { return m_Channel[kRead].minInterval; }
    uint32_t GetWriteMinInterval() const { return m_Channel[kWrite].minInterval; }
    const std::string& GetInstallPath() const { return m_strInstallPath; }

    // ---- value access and method structure -----------------------------------------
    bool GetValue(unsigned cb, int member, double* out);
    bool SetValue(unsigned cb, int member, double value);
    bool SetMasterValue(unsigned cb, int member, double value);
    bool SetMasterValueOnCurrentBlock(int member, double value);
    static double GetMax(int member);
    static double GetMin(int member);
    bool IsMemberAvailable(int member);
    bool GetControlBlock(unsigned n, CMSIOControlBlock& out);
    bool GetControlBlockName(unsigned n, std::string& name);
    bool SetControlBlockName(unsigned n, const std::string& name);
    bool GetScanEvent(unsigned n, CMSIOScanEvent& out);
    bool GetScanEventValue(unsigned n, int member, double* out);
    // Scan event 511 with member SEControl is the structure command: it
    // appends one scan event running on the control block given as value.
    bool SetScanEventValue(unsigned n, int member, double value);
    bool GetScanEventName(unsigned n, std::string& name);
    bool GetScanEventUserName(unsigned n, std::string& name);
    bool SetScanEventName(unsigned n, const std::string& name);
    bool IsScanEventInCalibrationRange(unsigned n, double* min, double* max);
    bool GetNextUploadDirtyScanEvent(unsigned* index, CMSIOScanEvent& out);
    void MarkAllScanEventsUploaded();
    // The caller holds the data lock.
    bool AllDownloadsDone();

    // ---- the dated log (a detector-voltage setup while it runs) ---------------------------
    // base + local time "%y%m%d%H%M%S" + ".log", replacing a file of that
    // name; false (and closed) when it cannot be created.
    bool OpenDatedLog(const std::string& base);
    void CloseDatedLog();
    void WriteDatedLog(const std::string& text);
    bool IsDatedLogOpen() const { return m_pDatedLog != nullptr; }

    // ---- instrument settings in the registry -------------------------------------------
    void LoadInstrumentSettings(int type);
    void LoadDetectorVoltage(int type);
    void SaveInstrumentSettings();
    void SaveDetectorVoltage();
    // Saves of the instrument settings and the detector voltage so far
    // (under the data lock): a load that read the store before a save takes
    // nothing of what it read.
    uint64_t m_nSettingsSaves = 0;

    // ---- the link (I/O thread) ------------------------------------------------------------
    static DWORD ThreadProc(CMSIO* engine);
    // The caller holds the data lock.
    bool BuildPacket();
    bool ApplyPacket(const uint8_t* header, const uint8_t* payload);
    bool StepAcquisitionState();
    // Idle processing of a real link and the simulated instrument.
    bool RunIdleProcessing();
    bool SimulateInstrument();
    // Where the simulated instrument's scans come from (the sample until
    // set; null puts the sample back). See acqhost/sim/SimulatedInstrument.h.
    void SetScanSource(std::shared_ptr<const zx::sim::ScanSource> source);
    // A time-lapse instrument (for tests): the simulated instrument makes
    // each scan in 1/pace of its scan time (pace at least 1); what a scan
    // holds is still that of its scan time.
    void SetScanPace(double pace);
    // A hold on the simulated instrument (for tests): while hold(acquisition
    // mode, set control state) answers true, the read-back of the control
    // state stays where it is, as that of an instrument that has not taken
    // the set state yet.
    void SetControlReadbackHold(std::function<bool(int mode, int setState)> hold);
    // The mass correction the simulated instrument was sent last (entry of
    // whole mass m at m - from, in 1/64 amu), which its scans show; empty
    // before any.
    std::vector<int32_t> GetSimulatedMassCorrection(int32_t& from);
    void SetAcquiring(bool on) { setLocked(m_bAcquiring, on); }
    bool IsAcquiring() { return getLocked(m_bAcquiring); }
    void SetRawWriterHeld(bool held) { setLocked(m_bRawWriterHeld, held); }
    // Counters of the link, for the status and the tests.
    unsigned GetPacketsReceived() const { return m_nPacketsReceived; }
    unsigned GetPacketsDropped() const { return m_nPacketsDropped; }
    unsigned GetPacketsSent() const { return m_nPacketsSent; }

    // The write direction of the link. The link keeps the packet it sends in
    // its buffer; a master value set on the current block goes to the block
    // of the scan event that packet carries.
    TransferChannel& WriteChannel() { return m_Channel[kWrite]; }

    // ---- the host's run (the virtual instrument's side) ----------------------------
    // The state reported to the host (eMSIO_Control; 15 "not ready" beyond it).
    int GetStatus();
    bool InitializeInstrument();
    // False, with the error log saying so and nothing changed, while no host
    // run is set up.
    bool StartRun();
    bool StopRun();
    bool InstrumentHasStopped(int deviceType);
    bool ChangeOperatingMode(int mode);
    // False when another host owns the session. True once the run is set
    // up and its files (its method file, the tune files, its raw file)
    // handed to the writer: no call waits for the disk. A method that
    // cannot be loaded, a raw file that cannot be made, or a disk that has
    // not done the run's file work within its bound, takes the preparation
    // back later (the server as it was before it; an earlier acquisition
    // that it ended stays ended): the host reads ERROR, and the status line
    // says why, until it prepares or initialises again.
    bool PrepareForRun(const std::string& rawFileName, const std::string& methodFileName,
                       int startMode, bool hostFileFlag);
    // Disk work of the engine's own (a kept tune's file written): done by
    // the raw output's writer in its turn, never by the thread that asks.
    void QueueFileWork(std::function<void()> work);
    // The instrument part of a host method: empty when valid, else the
    // reason. ValidateMethod takes the method file's instrument
    // sub-storage; ValidateMethodFile opens the file read-only. The tune
    // file the method names is taken into the method held when the caller
    // may change it (the gate); another host's validation while one holds
    // the instrument judges it without taking it.
    std::string ValidateMethod(IUnknown* storage);
    std::string ValidateMethodFile(const std::string& path);
    // The same in parts, for a call the serving thread must not hold
    // across the disk: what the validation reads (ValidationFiles: for
    // methodFile, or for a document given, read from its storage with
    // ReadValidationDocument, no disk work for a copy that came over the
    // bus), CValidationFiles::Read done apart, and the judgement of what it
    // read (under the method lock, no disk work).
    CValidationFiles ValidationFiles(const std::string& methodFile);
    static bool ReadValidationDocument(IUnknown* storage, CValidationFiles& files);
    std::string JudgeValidation(const CValidationFiles& files);
    // The one-line status of the status display ("Acquisition: Running").
    void GetStatusText(std::string& text);
    int GetReportedState();

    // ---- the acquisition state machine ---------------------------------------------
    // The state step of a USB or "Client" link, installed as the link's
    // stepAcquisitionState hook (the "Device" link's step is the simulated
    // instrument's own); the caller holds the data lock. It steps the host
    // run or the tune program's acquisitions and runs the idle processing
    // every 500 ms.
    void StepRunState();
    // The name of the running tune program whose exit a preparation waits
    // for (tests name a process of their own).
    void SetTuneProgramName(std::string name) { m_strTuneProgramName = std::move(name); }

    // ---- raw data output ------------------------------------------------------------------
    // Every disk operation of the raw output (loading the raw data writer,
    // a file's creation, its scans, its close) is done by the output's
    // writer on a thread of its own (acqhost/engine/RawWriter.h), in the
    // order handed over; no engine lock is held across any of it. What the
    // engine hands over under the data lock, it never waits for there. What
    // came of the work (a file not made, a write or a close that failed) is
    // taken by the I/O thread as soon as it is there (or by the next call
    // that waits for the writer, or the next state step), and acted on as
    // the synchronous output did.
    //
    // The disk may fall behind the instrument by at most kRawDiskLimitMs
    // (the oldest work not done was handed over that long ago) and
    // kRawQueueBytes of scans waiting: past that, the acquisition fails with
    // the disk's reason (a host run: ERROR, "the raw file could not be
    // written: the disk fell more than 60 s behind the instrument"); the
    // scans handed over before are still written, in order.
    static constexpr uint32_t kRawDiskLimitMs = 60000;
    static constexpr size_t kRawQueueBytes = size_t(256) << 20;
    // Unloads the raw data writer once its writer has closed every file
    // (waiting for it as WaitForRawOutput does; the caller holds no engine
    // lock). A writer the disk holds is left, and the error log says that
    // the scans it had not written are lost.
    bool UnloadRawDataWriter();
    // Makes the raw file and opens it for output, waiting for the writer
    // with no engine lock held (the caller holds none); false when it could
    // not be made (GetRawOpenFailure says why), or when another output is
    // open under another name (true under this one).
    bool OpenRawOutput(const std::string& rawFileName, double runTime, bool hostFile);
    // Why the last raw output could not be opened (empty when it could).
    std::string GetRawOpenFailure();
    // Closes the raw output and waits for the writer to have closed it
    // (the caller holds no engine lock).
    bool CloseRawOutput();
    // Waits until the writer has done what was handed to it so far (given
    // up once it has done nothing for kRawDiskLimitMs), then takes what
    // came of it. False when it had not; the caller holds no engine lock
    // (false at once when it does).
    bool WaitForRawOutput();
    // The server ends while a host run goes on (its host left, or it was
    // told to stop): the run is cut short, said in the error log, and what
    // it wrote is closed.
    void CutRunShort();
    // One complete scan for the raw file with the records of cb: its points
    // or peaks (RawScanData) under the file's next scan number, its
    // status-log record stamped with the scan's start time. Handed to the
    // writer: true when taken (the writer writes it after those before),
    // false when no output takes it (none open, a write before failed, a
    // scan from before the last one, the disk past its bound).
    bool WriteRawScan(unsigned scanEvent, const unsigned char* data, unsigned long size,
                      MBS_ScanIndex* index, const CMSIOControlBlock& cb);
    // What the raw file keeps of a held scan: the points of a profile scan
    // (without the leading word), the peaks of a centroid scan or of a SIM
    // group (as many as were gathered); never the head the instrument sent
    // before them. Valid while the scan event's data is.
    static std::span<const uint8_t> RawScanData(const CMSIOScanEvent& scan);
    // The held MCA scans go to the output, which is closed (handed to the
    // writer: it does not wait).
    void FlushAndCloseRawFile();
    // The error number left by the raw output (58005, 58006), 0 when none.
    // Inside the engine it hides the thread's last error: call that as
    // ::GetLastError().
    uint32_t GetLastError() const { return m_dwRawError; }
    // For tests: the disk's bound in milliseconds and bytes (0: the
    // defaults above).
    void SetRawQueueBound(uint32_t ms, size_t bytes);

  private:
    friend class CVelorinMethod;
    friend struct MSIOTestAccess;  // the tests' view of the records
    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;

    // The method in use: control blocks 0..MCBLastControl and scan events
    // 0..MCBLastScanEvent that exist. The caller holds the data lock.
    unsigned lastControl() const;
    unsigned lastScanEvent() const;
    bool cbInUse(unsigned n) const;
    bool seInUse(unsigned n) const;
    std::string prefix(unsigned n, bool shortForm) const;
    std::string stripPrefix(unsigned n, const std::string& name) const;
    // SetValue; asLocal stores the value on cb alone whatever the member's
    // value source (the method holder's Core members).
    bool setValue(unsigned cb, int member, double value, bool asLocal);
    // Whether a write is the stop of a tune program's acquisition (its
    // control state set to POSTRUN while it acquires, no host run set up).
    bool stopsTuneAcquisition(unsigned cb, int member, double value);
    bool structureCommand(double value);
    // One field read or written under the data lock.
    template <class T, class V>
    void setLocked(T& field, V value) {
        CLightWeightCS data(m_DataLock);
        field = value;
    }
    template <class T>
    T getLocked(const T& field) {
        CLightWeightCS data(m_DataLock);
        return field;
    }
    void runDeferred();
    // The two forms of the run's state step.
    void stepHostRun(int e);
    void stepOtherModes();
    bool tuneMutexTaken();
    bool sourceTemperatureReady();
    // A host run that cannot go on: what it wrote stays in the raw file,
    // which is closed; the engine leaves the run and reports state (ERROR
    // or NOTCONNECTED) to the host, with why in the error log (and in the
    // status line when saysWhy), once the file is closed (finishRunEnd).
    void failRun(int state, const char* why, bool saysWhy = false);
    // What a host run's preparation changes, as it was before: a
    // preparation that fails puts it back (takeBackPreparation), the tune
    // too when it was kept for the run (CVelorinMethod::TakeBackTuneForRun).
    struct PreparationBefore {
        bool stopRequested, otherDeviceStopped, stopAfterOtherDevice, stopAfterAnalysisTime;
        double analysisTime;
        int startMode;
        std::string tuneRawFileName;
        bool hostFileFlag;
        int reportedState;
        bool runFailed;
        int runMode, savedAcquControl, acquControl;
        double gcRefInlet, gcInletConfig;
        bool probeRampActive, sourceSaverDisabled;
        unsigned runScans;
        bool runStarted;
        uint32_t lastPacket, preparingNoted;
        bool tuneEventSet, tuneProgramGone;
        // What the instrument last read back (the method applied started
        // control block 0 afresh; the instrument has said nothing since).
        tagCeMSIOMasterControlBlockRdbk masterReadbacks;
    };
    PreparationBefore preparationBefore();
    void takeBackPreparation(const PreparationBefore& before, CVelorinMethod& method, bool tuneKept);
    // The tune program's source saver, disabled while an acquisition runs;
    // the last state told is kept, for a preparation that takes it back.
    void setSourceSaverDisabled(bool disabled);
    // A run's failure for want of scans, with why its raw file could not be
    // made when that is the cause.
    std::string noScanReason(const char* plain);
    // Whether a host run holds the instrument it was set up with: from its
    // download until the instrument has confirmed its end (POSTRUN read
    // back after the host saw POSTRUN), while it has not failed.
    bool hostRunHoldsInstrument() const;
    // Called by the I/O thread when the link is quiet: a host run that holds
    // the instrument ends when the link stays down, or the instrument stops
    // sending.
    void watchRunLink();
    // The instrument went (the link broke on either channel, it says it
    // restarted, or it stopped answering): a host run that holds it fails
    // at once with NOTCONNECTED, before anything the peer sends next
    // (another instrument, or the one that restarted) is taken for the
    // run's; but a run whose end the instrument had read back (runEnded)
    // ends whole (endRunWhole).
    void instrumentLost(const char* why);
    // Whether the host run is over on the instrument: it read back POSTRUN
    // after running (its method's time over, or the stop it was sent), so
    // every scan it made came before, and the run has scans.
    bool runEnded() const;
    // The host run's end when the instrument goes after it: its output
    // closed, the run reports READYTODOWNLOAD once, as a run whose end the
    // instrument confirmed, and the error log and the status line say that
    // the instrument went after it. An output that cannot be completed
    // fails the run with NOTCONNECTED and that reason instead.
    void endRunWhole(const char* why);
    // A write to the raw output that failed (the writer's reason): nothing
    // more is written to that output, and the acquisition ends with the
    // reason (rawWriteBroke): a host run fails with ERROR, a tune program's
    // acquisition ends as one whose raw file could not be made.
    void rawWriteFailed(const std::string& reason);
    bool rawWriteBroke();
    // The raw output could not be completed as it closed (its last commit or
    // the copy of its log into the file failed, the reason from the
    // writer's error information): its latest scans wait in the log beside
    // the file. A host run's output closed by the run's own end (its step,
    // or failRun: closeRunOutput) fails the run with that reason, said
    // there with where its scans are; any other closing (another
    // acquisition's end, a preparation or the server's end closing an
    // output) says it at once, in the error log and to the tune program.
    // Either way the error log says once where the scans are, when the log
    // is there beside the file.
    void rawCloseFailed(const RawOutcome& closed);
    // The host run's own output closes, whatever the run did (one that never
    // started has its file open without acquiring).
    void closeRunOutput();
    // The host run has left (SetRunMode from 2): no output of it stays open
    // (the tune program's acquisitions never write into its file), the tune
    // program's acquisition file name is the next output's name again, its
    // method's stop conditions are gone, and the switches of a host that
    // has left go back (takeBackHostSwitches).
    void hostRunLeft();
    // The switches the host's operate call changed (ChangeOperatingMode 1)
    // while it had no run, as they were before it: kept until a run of its
    // starts or the host says what the instrument does next (its off or
    // standby); when the host leaves first, each switch that still holds
    // the host's value and that no client set since goes back.
    struct HostSwitches {
        bool kept = false;
        double operate = 0, nitrogen = 0;
        double operateSet = 0, nitrogenSet = 0;
        bool nitrogenChanged = false;
        bool operateSetSince = false, nitrogenSetSince = false;  // by a client's write
        HostId host = 0;  // the virtual instrument whose Operate it was
    };
    void takeBackHostSwitches();
    // The start of the host run that is ready (StartRun's, or one asked
    // before the run was ready): the instrument is set running, or waiting
    // for the contact closure. The caller holds the data lock.
    void startHostRun();
    // Why the output that closed last could not be completed ("" when it
    // could), taken once.
    std::string takeRawCloseFailure() { return std::exchange(m_strRawCloseFailure, {}); }
    // After a host run's output closed: false (the run failed with the
    // reason) when it could not be completed.
    bool rawFileCompleted();
    // Whether a scan that came now goes to the raw output: a scan of the
    // run that the acquisition runs on the instrument, never one of the run
    // before it, whose clock is not the acquisition's. A host run acquires
    // from the instrument's read-back that it runs the run on. A tune
    // program's acquisition takes the scans of the instrument's run in
    // progress (one started while the instrument runs takes its run from
    // there on); once its set control state prepares a run (a calibration
    // acquisition's READYFORRUN), none until the instrument runs again, and
    // what its output took before is of the run before: the output is made
    // again. The caller holds the data lock.
    bool rawOutputTakesScan();
    // The raw output of a tune program's acquisition is opened for the
    // method's run time once the data lock is released; the scans it takes
    // meanwhile are written as soon as it is open.
    void requestRawOutput();
    uint32_t runSilenceLimit() const;
    // The raw output's side in the engine (RawOutput.cc), under the data
    // lock. An output is opened, written and closed by handing the work to
    // the writer (the output's number the open's); what came of it is taken
    // by serviceRawOutput, which also looks at how far the disk is behind.
    unsigned queueRawOpen(const std::string& rawFileName, double runTime, bool hostFile, uint64_t* handedOver);
    // For a wait for the writer: true once it has done nothing for the
    // disk's bound.
    std::function<bool()> rawWriterStalled();
    void queueRawClose();
    void serviceRawOutput();
    void rawOpenFailed(const RawOutcome& failed);
    // The disk has not made the output's file within its bound: the output
    // fails as one whose file could not be made (the writer closes it once
    // it is made).
    void rawOpenTooLate(unsigned output, const std::string& reason);
    // Why a file was not made: the disk took longer than the bound.
    std::string diskTookTooLong() const;
    // Whether the output numbered output is open and made (the writer then
    // held for it).
    bool rawOutputHeldFor(unsigned output);
    // The disk is past its bound (work the writer has not done for
    // kRawDiskLimitMs, or kRawQueueBytes of scans waiting): the output
    // fails with the disk's reason.
    void rawDiskBehind(const std::string& reason, int work);
    // The host run's output closed (its outcome taken): the run's end that
    // waits for it is reported.
    bool runOutputClosed() const;
    // A host run's end (a failure, or a whole run whose instrument went)
    // waits for its output to be closed: the host reads it once every scan
    // it has is in the file and the file is complete (or not); the error
    // log says it then, with the scans written. A disk past its bound
    // reports the failure at once (the log line follows with the close).
    void finishRunEnd();
    void reportRunEnd();

    // The link's channel service (MSIOLink.cc) and packets (MSIOPackets.cc).
    int ServiceRead();
    int ServiceWrite();
    bool OpenChannel(int ch);
    bool DisconnectChannel(int ch);
    void ResetTransfer(int ch);
    bool CompleteTransfer(int ch);
    bool StartRead();
    bool ContinueRead();
    bool ProcessRead();
    bool ContinueWrite();
    bool CompleteWrite();
    bool isPending(int ch);
    bool issue(int ch, bool read);
    void printError(int slot, DWORD error, const char* what);
    void accountSpeed(int ch, uint32_t payloadLength);
    DWORD WaitForLinkEvents(DWORD ms);
    DWORD WaitForStop(DWORD ms);
    void identify(const uint8_t* headerBytes);
    // The operate and nitrogen set values a client gave (the host's
    // Operate, a SetValue) are kept until the instrument's master read-back
    // shows it has taken them: an identification or a control-values upload
    // in between does not put the instrument's old state in their place.
    void noteOperateSet();
    void keepOperateSet(CMSIOControlBlock& cb);
    void operateReadBack(uint32_t word0);
    void groupScan(unsigned s, unsigned c);
    bool startLink();
    void stepSimulatedReadback();
    void settleTemperatures();
    void stepSimulatedHardware();
    void simulateScan(unsigned j, double t, double scanTime);
    void takeMassCorrection(const zx::link::PacketSections& sections);
    uint32_t largestPayload() const;
    void closeLinkHandles();
    // How long the I/O thread may wait on the link's events (at most
    // wanted ms) without leaving a transfer unstarted: a channel whose
    // next step starts a transfer, rather than waits for one, cuts it.
    DWORD linkIdleWait(DWORD wanted) const;
    // The simulated instrument ("Device" link).
    static DWORD scanTimeMs(const CMSIOControlBlock& cb);
    bool simPacketDue() const;
    void answerDownload(CMSIOControlBlock& cb, bool masterValues, bool controlValues);
    void sendWholeStateAgain();
    void detectorLogStep(unsigned c);
    std::FILE* m_pDatedLog = nullptr;
    bool m_bDatedLogStarted = false;

    std::unique_ptr<zx::link::CLinkTransport> m_pTransport;
    HANDLE m_hData[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE m_hControl[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE m_hStop = nullptr;
    // Set when another thread lets go of the data lock (it may have changed
    // what the link is to send): the I/O thread's quiet wait ends then.
    HANDLE m_hWake = nullptr;
    std::atomic<std::thread::id> m_IoThread{};
    HANDLE m_hThread = nullptr;
    OVERLAPPED m_Overlapped[2] = {};
    bool m_bIssued[2] = {false, false};
    bool m_bRetryDue[2] = {false, false};  // the channel's last transfer could not be issued
    DWORD m_dwLastTransferError[2] = {0, 0};
    bool m_bUsbPause = false;  // a USB disconnect waits 2 s outside the data lock
    // How long a USB disconnect lets the device settle before it is
    // reopened (set before the link's thread starts).
    DWORD m_dwUsbReconnectPauseMs = 2000;
    bool m_bStopping = false;
    int m_nGivenLinkMode = -1;
    MSIORunHooks m_Hooks;
    std::unique_ptr<CMSIOControlBlock> m_pGroupCB;
    std::unique_ptr<CMSIOScanEvent> m_pGroupSE;
    std::vector<std::vector<uint8_t>> m_SimScans;  // per scan event: the scan not yet sent
    uint32_t m_dwSimSeed = 20261212u;
    uint32_t m_dwLastSettle = 0;
    uint32_t m_dwSimDue = 0;
    uint32_t m_nSimScanNumber = 0;
    std::vector<std::pair<double, double>> m_SimTemps;  // LC and GC source temperatures
    zx::sim::SimulatedHardware m_SimHardware;
    std::shared_ptr<const zx::sim::ScanSource> m_pScanSource = zx::sim::SampleSource();
    std::vector<int32_t> m_SimMassCorrection;
    int32_t m_nSimMassCorrectionFrom = 0;
    double m_dScanPace = 1;
    std::function<bool(int, int)> m_ControlReadbackHold;
    bool m_bBootFailureLogged = false;
    std::atomic<unsigned> m_nPacketsReceived{0};
    std::atomic<unsigned> m_nPacketsDropped{0};
    std::atomic<unsigned> m_nPacketsSent{0};

    std::unique_ptr<zx::NamedMutex> m_pTuneMutex;
    std::unique_ptr<CVelorinMethod> m_pMethod;
    std::vector<CMSIOControlBlock> m_ControlBlocks;
    std::vector<CMSIOScanEvent> m_ScanEvents;
    CCriticalSection m_DataLock;
    CCriticalSection m_LinkLock;
    CCriticalSection m_MethodLock;

    TransferChannel m_Channel[2];
    int m_nChannelState[2] = {0, 0};
    int m_nReconnectState[2] = {1, 1};
    uint32_t m_dwLastError[6] = {};
    int m_nDownloadPhase = 2;
    unsigned m_nSimulationCursor = MaxScanEvents;  // none served yet
    int m_nLinkMode = 0;

    bool m_bStopUploads = false;
    std::atomic<bool> m_bSingleStepUpload{false};
    std::atomic<bool> m_bSingleStepDownload{false};
    bool m_bReadsEnabled = false;
    std::atomic<bool> m_bHardwareResetPending{false};
    bool m_bIdentified = false;
    std::atomic<bool> m_bMassCalibrationSent{false};
    std::atomic<bool> m_bGainEqualisationSent{false};
    std::atomic<bool> m_bScanSpeedCompensationSent{false};
    bool m_bAcquiring = false;
    bool m_bOperateSetPending = false;
    double m_dOperateSet = 0;
    double m_dNitrogenSet = 0;

    uint32_t m_dwIdentity = 0;  // bits 0-5 system, 6-7 source, 8 detector
    CElapsedTicks m_StateTimer{true};
    // At the clock's full resolution: the scans it stamps keep their order in
    // time, also those made less than a millisecond apart (an instrument
    // catching up after a delay).
    CElapsedTime m_RunClock;
    int m_nStartMode = 0;
    bool m_bRawWriterHeld = false;  // the run's raw writer interfaces are held

    std::string m_strInstallPath;
    std::string m_strTuneRawFileName;
    std::string storedTuneRawFileName();
    std::string m_strAcquisitionFileName;
    std::string m_strSerialNumber;
    bool m_bHostFileFlag = true;
    bool m_bModified = false;
    bool m_bProbeRampActive = false;
    bool m_bDetectorLogEnabled = false;

    bool m_bStopRequested = false;
    bool m_bOtherDeviceStopped = false;
    bool m_bStopAfterOtherDevice = false;
    bool m_bStopAfterAnalysisTime = false;
    double m_dAnalysisTime = 0;

    int m_nReportedState = 0;
    int m_nSavedAcquControl = 0;
    int m_nRunMode = 0;
    unsigned m_nPreparations = 0;  // host runs prepared so far
    bool m_bPostRunSeen = true;
    // The host run's end (READYTODOWNLOAD) that its host has not read yet:
    // the host's next status is that end, whatever the instrument (another
    // one, maybe) reads back by then.
    bool m_bRunEndUnread = false;
    // The instrument read back the host run's end (POSTRUN after RUNNING).
    bool m_bRunEndReadBack = false;
    HostSwitches m_HostSwitches;
    // The host holds the instrument (MayChange): set on the main thread by
    // the owner's claim, and ended by the owner's calls, its leaving or its
    // run's roll-back, under the data lock.
    std::atomic<bool> m_bHostHolds{false};
    // The host's session (under the data lock): its owner (the identity of
    // the virtual instrument whose call claimed the instrument; 0 is the
    // in-process host) and the owner's process, whether it keeps its Lock,
    // whether it has gone, and in words.
    struct HostSession {
        HostId owner = 0;
        uint32_t pid = 0;
        bool locked = false;
        bool gone = false;
        std::string name;
    } m_Session;
    struct KnownHost {
        HostId id;
        std::string name;  // its client in words
        uint32_t pid;
    };
    std::vector<KnownHost> m_Hosts;  // the virtual instruments there
    // The virtual instrument whose call this thread serves (0 outside a
    // host's scope).
    static HostId callingHost();
    // The caller claims the instrument (false while another owns the
    // session); locking keeps it across the owner's runs.
    bool hostClaims(bool locking);
    // The owner gives the instrument back: at once when no run of its is set
    // up (or always, from the run's roll-back), else at that run's roll-back.
    void hostGivesBack(bool evenWithRun);
    // A run's roll-back is done: the holding ends unless its owner keeps
    // its Lock (and is still there).
    void runRolledBack();
    // A host run is set up (run mode 2), and in progress: set up, in one
    // of its states from DOWNLOADING to POSTRUN, not ended nor failed.
    bool hostRunSetUp() const;
    bool runInProgress() const;
    // Whether the call this thread serves is the session owner's (or nobody
    // holds the instrument).
    bool callerOwnsSession() const;
    bool m_bHostSwitchesAtRunEnd = false;  // the host left while its run held the instrument
    bool m_bTuneMutexHeld = false;
    // Another thread let go of the mutex the link's thread holds: it lets go
    // at its next turn (ReleaseTuneMutex).
    std::atomic<bool> m_bTuneMutexReleaseDue{false};
    void releaseTuneMutexDue();
    // The thread that serves the clients' calls, and how work is posted to
    // it (SetCallThread).
    std::thread::id m_CallThread;
    std::function<void(std::function<void()>)> m_PostToCallThread;
    std::mutex m_CallThreadLock;
    // Work that needs the method lock, run after this thread's data lock
    // (DeferUntilDataUnlocked) with the method lock and then the data lock
    // held, as the server's own: on the thread that defers it, or on the
    // call thread when that keeps the method lock between calls, so that no
    // client's method lock holds it up.
    void withMethod(std::function<void(CVelorinMethod&)> work);
    // The preparation's wait for the tune program: the event was set, the
    // last process check, and whether it found the program gone.
    std::unique_ptr<zx::NamedEvent> m_pTuneEvent;
    bool m_bTuneEventSet = false;
    CElapsedTicks m_TuneCheckTimer{false};
    std::atomic<bool> m_bTuneCheckPending{false};
    std::atomic<bool> m_bTuneProgramGone{false};
    std::string m_strTuneProgramName = "Velorin.exe";
    bool m_bRawOpenPending = false;
    // Which scans of the instrument the raw output takes (rawOutputTakesScan):
    // once the set control state prepares a run, none until the instrument
    // runs the run it is set to.
    bool m_bRawRunPreparing = true;  // the set control state prepared a run when last seen
    bool m_bRawAwaitsRun = false;
    struct PendingRawScan {
        unsigned number;
        CMSIOScanEvent scan;
        CMSIOControlBlock block;
    };
    std::vector<PendingRawScan> m_PendingRawScans;  // taken while the output was being opened
    // The raw output of this acquisition could not be opened: it is not
    // tried (nor reported) again until the acquisition mode is back at tune.
    bool m_bRawOpenFailed = false;
    // The host run's progress and how it failed (a control state, 0 while
    // it has not; the host reads it until it initialises or prepares
    // again): scans handed to its raw file since its preparation (the
    // writer writes them all unless the disk fails), whether it ran, the
    // last packet from the instrument and since when the link is down.
    unsigned m_nRunScans = 0;
    bool m_bRunStarted = false;
    // The host asked for the start before the run was ready (READYFORRUN):
    // kept, and made as the run becomes ready.
    bool m_bStartAsked = false;
    int m_nRunFailure = 0;
    std::string m_strRunFailure;  // why, when the status line says it
    HostId m_nFailureHost = 0;    // whose run or preparation it was (who reads it)
    bool m_bLinkBackAfterFailure = false;
    uint32_t m_dwLastPacket = 0;
    uint32_t m_dwLinkDownSince = 0;
    uint32_t m_dwWatchedAt = 0;  // the run's watch's last look (0: none yet)
    bool m_bLinkDown = false;
    uint32_t m_dwPreparingNoted = 0;  // when the preparation's wait was last written to the debug log

    // Raw data output: the writer, the output open now (or being made) and
    // its number, whether its file was made, the name and kind of file it
    // was asked for, and the last output whose outcome is all taken.
    std::shared_ptr<CRawWriter> m_pRawQueue;
    bool m_bRawOutputOpen = false;
    unsigned m_nRawOutput = 0, m_nRawOutputsMade = 0;
    bool m_bRawOutputMade = false;
    bool m_bRawOutputAsked = false;  // opened for a tune program's acquisition (requestRawOutput)
    std::string m_strRawOutputName;
    bool m_bRawOutputHostFile = true;
    unsigned m_nRawOutputDone = 0;
    // The output of a tune program's acquisition closed to be made again
    // for the run that starts (rawOutputTakesScan): a failure of its
    // creation is not said, the new output's is.
    unsigned m_nRawOutputMadeAgain = 0;
    bool m_bRawDiskBehind = false;  // said for the output open now
    bool m_bRawWriterLeft = false;  // the end's wait gave up on the writer (the disk held it)
    uint32_t m_dwRawDiskLimit = kRawDiskLimitMs;
    size_t m_nRawQueueLimit = kRawQueueBytes;
    // The host run's output, its scans written (when it closed), whether its
    // preparation waits for its file, and its end that waits for the file.
    unsigned m_nRunOutput = 0;
    unsigned m_nRunScansWritten = 0;
    std::string m_strRunWriteFailure;  // a write of the run's output refused as it closed
    bool m_bRunFilePending = false;
    // The preparation whose files the disk has not done yet: its number,
    // what it changed as it was before it (taken back when a file cannot be
    // read or made), whether it kept the tune for the run, and whether its
    // method and tune files are read and applied (then its raw file is
    // being made), with what is read of them until then; the numbers of
    // the writer's work that is its own (from its kept tune's file to its
    // files read), and whether its take-back is under way.
    struct PendingPreparation {
        unsigned preparation = 0;
        PreparationBefore before;
        bool tuneKept = false;
        bool filesRead = false;
        std::shared_ptr<CRunFiles> files;
        uint64_t firstWork = 0, filesWork = 0;
        bool takenBack = false;
    };
    std::optional<PendingPreparation> m_PendingPreparation;
    // What the writer does while a preparation waits for its method and
    // tune files: its own work (since: when the writer took it up), an
    // earlier raw file's (the last run's file being completed: no wait of
    // the preparation's own, and no bound), or other work.
    enum class PreparationWait { kNone, kOwnWork, kLastRawFile, kOtherWork };
    PreparationWait preparationWaits(uint32_t* since = nullptr);
    // The preparation's method and tune files are read: they are applied
    // (under the method lock), and its raw file handed to the writer.
    void preparationFilesRead(unsigned preparation);
    // The run's file was made: the run goes on from DOWNLOADING, and the
    // tune program gets the run's title.
    void preparationFileMade();
    // The run's file cannot be made (why): the preparation is taken back,
    // the error log says so with why (once), and the host reads ERROR with
    // why until it prepares or initialises again.
    void preparationFileFailed(const std::string& why);
    // Until the run runs, its file goes with it when it is given up (an
    // empty raw file of a run that never was is left nowhere).
    bool m_bRunGivenUpDiscards = false;
    struct RunEndAwaited {
        bool pending = false;
        unsigned output = 0;  // the output whose close it waits for
        bool whole = false;   // the instrument went after the run had ended (endRunWhole)
        int state = 0;        // else the failure's
        std::string why;
        bool saysWhy = false;   // the status line says why
        bool reported = false;  // the host reads it already (the disk is past its bound)
        std::string file;
    } m_RunEnd;
    uint32_t m_dwRawError = 0;
    bool m_bRawWriteFailed = false, m_bRawWriteBroke = false;
    std::string m_strRawWriteFailure;
    std::string m_strRawCloseFailure;  // see rawCloseFailed
    std::string m_strRawCloseReason;   // the writer's reason alone
    std::string m_strRawCloseNote;     // where its scans are
    std::string m_strRawOpenFailure;   // why the last output could not be opened
    std::string m_strPrepareFailure;   // the same for the host run prepared last
    bool m_bHoldRunTitle = false;      // a host run's preparation: the title waits for it (AnnounceTuneTitle)
    std::optional<std::string> m_HeldRunTitle;
    std::string m_strRunEndNote;       // the last run ended whole, and the instrument went after it
    bool m_bSourceSaverDisabled = false;  // as last told to the tune program
    bool m_bRunSaysRawClose = false;      // the host run's end closes its output (closeRunOutput)
    // The output open now: its scans, the start time of its last one, and
    // the scans left out of it for going back in time.
    unsigned m_nOutputScans = 0;
    double m_dOutputLastTime = 0;
    unsigned m_nOutputOutOfOrder = 0;

    std::mutex m_SinkLock;
    AppMessageSink m_Sink;
    // Work waiting for the data lock to be released, with the thread that
    // queued it (and runs it).
    std::mutex m_DeferredLock;
    std::vector<std::pair<std::thread::id, std::function<void()>>> m_Deferred;
    std::atomic<unsigned> m_nDeferred{0};
    std::atomic<unsigned> m_nLockOrderViolations{0};
    // The server's work thread: the link thread's deferred work, one piece
    // after another.
    void postServerWork(std::vector<std::function<void()>> work);
    void serverWorkLoop();
    std::mutex m_ServerWorkLock;
    std::condition_variable m_ServerWorkReady;
    std::vector<std::function<void()>> m_ServerWork;
    bool m_bServerWorkStop = false;
    std::thread m_ServerWorkThread;
};
