// The host's run and the acquisition state machine.
//
// The host's calls (GetStatus, PrepareForRun, StartRun, ...) set the reported
// state and the commanded control state; every other move comes from the
// instrument's read-backs, through StepRunState, which the link's packet
// receiver calls (as its state-step hook) with the data lock held on a USB
// or "Client" link. The step has two forms: the host run (run mode 2) and
// the tune program's own acquisitions (the data model's table).
//
// The tune/acquisition mutex keeps the tune program out of a host run: the
// run does not become READYFORRUN before the engine holds it. While the tune
// program holds it, the engine sets the tune/acquisition event once per
// preparation (the tune program's watcher asks its user to exit) and looks
// at most once a second for the program's process; the process list is read
// after the data lock is released, never under it.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include "acqhost/engine/MSIO.h"
#include "acqhost/engine/RawWriter.h"
#include "acqhost/engine/VelorinMethod.h"
#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/logwriter.h"
#include "platform/base/paths.h"
#include "platform/kobj/kobj.h"
#include "platform/kobj/process.h"

namespace {

constexpr const char* kTuneAcquisitionEvent = "Global\\Zorvex_Tune_Acquisition_Event";
constexpr uint32_t kTuneCheckInterval = 1000;  // ms between two looks for the tune program
constexpr uint32_t kIdleInterval = 500;
constexpr double kDefaultRunMinutes = 60.0;
constexpr uint32_t kPreparingNoteInterval = 10000;  // ms
// A host run that holds its instrument (hostRunHoldsInstrument) loses it
// when the link breaks or the instrument says it restarted, when the link
// stays down this long, or when no packet comes for this long beyond the
// longest scan time of the method (a live instrument sends read-backs at
// least every half second).
constexpr uint32_t kLinkDownLimit = 2000;  // ms
constexpr uint32_t kSilenceLimit = 5000;   // ms
// A gap between two looks of the run's watch this long is the link's
// thread held, not the instrument silent (the thread looks every few
// milliseconds).
constexpr uint32_t kWatchHeldGap = 1000;  // ms

}  // namespace

int CMSIO::GetReportedState() {
    CLightWeightCS data(m_DataLock);
    return m_nReportedState;
}

// ---- the host's calls ----------------------------------------------------------------

bool CMSIO::callerOwnsSession() const {
    return !m_bHostHolds.load() || callingHost() == m_Session.owner;
}

bool CMSIO::runInProgress() const {
    return hostRunSetUp() && m_nReportedState >= MSIO_VI_DOWNLOADING && m_nReportedState <= MSIO_VI_POSTRUN &&
           !m_RunEnd.pending && m_nRunFailure == 0;
}

int CMSIO::GetStatus() {
    CLightWeightCS data(m_DataLock);
    // Another virtual instrument reads the state too; only the owner's reads
    // move the run on (its end seen) and are kept.
    const bool owner = callerOwnsSession();
    // A failed run is what its host reads until it initialises or prepares
    // again, whatever the instrument (another one, maybe) reads back now.
    // Another virtual instrument reads the instrument's state: the failure
    // is its own host's to read, also once that host's holding has ended.
    const bool failure = m_nRunFailure || !m_strPrepareFailure.empty();
    const bool failureMine = callingHost() == m_nFailureHost;
    if (failureMine && m_nRunFailure) {
        if (owner) m_nReportedState = m_nRunFailure;
        return m_nRunFailure;
    }
    // So is a preparation that was taken back (the server is as it was
    // before it).
    if (failureMine && !m_strPrepareFailure.empty()) return MSIO_VI_ERROR;
    const bool ownersFailure = failure && !failureMine;
    // So is the end of a run, once: the run was whole when the instrument
    // confirmed it, and what the instrument reads back since (one started
    // after it went, say, still off) is no state of the run's.
    if (m_bRunEndUnread) {
        if (owner) {
            m_bRunEndUnread = false;
            m_nReportedState = MSIO_VI_READYTODOWNLOAD;
        }
        return MSIO_VI_READYTODOWNLOAD;
    }
    // A run in progress steps by its own state: the switches and the vacuum
    // colour what the host reads, never the state the run goes on from.
    const bool running = runInProgress();
    double v = 0;
    GetValue(0, MCBAcquMode, &v);
    const int mode = static_cast<int>(v);
    int r = ownersFailure ? MSIO_VI_READYTODOWNLOAD : m_nReportedState;
    if (r > 17) {
        r = MSIO_VI_ERROR;
    } else if (r == MSIO_VI_INITIALIZING) {
        r = MSIO_VI_NOTREADY;
    } else if (r == MSIO_VI_WAITINGFORCONTACTCLOSURE || r == MSIO_VI_RUNNING) {
        if (m_nRunMode != MSIO_ACQU_ACQUISITION) r = MSIO_VI_READYTODOWNLOAD;
    } else if (r == MSIO_VI_POSTRUN) {
        if (owner) m_bPostRunSeen = true;
        if (m_nRunMode != MSIO_ACQU_ACQUISITION) r = MSIO_VI_READYTODOWNLOAD;
    } else if (r == MSIO_VI_STANDBY) {
        r = MSIO_VI_READYTODOWNLOAD;
    }
    v = 0;
    GetValue(0, CBOperate, &v);
    if (static_cast<int>(v) == 0) {
        if (owner && !running) SetValue(0, MCBAcquControl, MSIO_VI_OFF);
        r = MSIO_VI_OFF;
    } else if (r == MSIO_VI_OFF) {
        r = MSIO_VI_STANDBY;
    }
    v = 0;
    GetValue(0, MCBVacOKRdbk, &v);
    if (v == 0.0)
        r = MSIO_VI_NOTREADY;
    else if (r == MSIO_VI_NOTREADY)
        r = MSIO_VI_OFF;
    if (owner && !running) m_nReportedState = r;
    return mode == MSIO_ACQU_CALIBRATION ? MSIO_VI_BUSY : r;
}

bool CMSIO::InitializeInstrument() {
    if (!HostMayAct()) return false;
    CLightWeightCS data(m_DataLock);
    const bool running = runInProgress();
    m_nRunFailure = 0;
    m_bRunEndUnread = false;
    m_strRunFailure.clear();
    m_strPrepareFailure.clear();
    m_strRunEndNote.clear();
    // A run in progress ends as a stop ends it (its scans kept, its file
    // closed, the tune kept for it back): its state never parts from the
    // one the host reads.
    if (running) return StopRun();
    m_nReportedState = MSIO_VI_INITIALIZING;
    double v = 0;
    GetValue(0, MCBAcquControl, &v);
    const int control = static_cast<int>(v);
    if (control >= MSIO_VI_DOWNLOADING && control <= MSIO_VI_WAITINGFORCONTACTCLOSURE)
        return StopRun();
    if (control == MSIO_VI_ERROR || control == MSIO_VI_NOTCONNECTED ||
        control == MSIO_VI_SERVERFAILED)
        SetMasterValueOnCurrentBlock(MCBAcquControl, MSIO_VI_INITIALIZING);
    return true;
}

bool CMSIO::StartRun() {
    if (!HostMayAct()) return false;
    CLightWeightCS data(m_DataLock);
    // No host run is set up (its preparation failed, or none came): the
    // instrument is left to whatever it does, and the host is told at once
    // rather than waiting for a run that never records.
    if (m_nRunMode != MSIO_ACQU_ACQUISITION) {
        const std::string why = m_strPrepareFailure.empty() ? std::string() : " (" + m_strPrepareFailure + ")";
        CMSStrings::WriteLog(0, "StartRun: no run is prepared%s; the instrument is left as it is.", why.c_str());
        return false;
    }
    // A start asked before the run is ready (its files still being made,
    // its method still going to the instrument, the tune program still
    // holding the instrument or the source still warming) is kept and made
    // once the run is ready: the instrument never runs a run whose scans
    // nobody takes. The host reads the preparation's states until then; a
    // preparation that is taken back meanwhile is its failure to read.
    if (m_nReportedState == MSIO_VI_DOWNLOADING || m_nReportedState == MSIO_VI_PREPARINGFORRUN ||
        m_bRunFilePending) {
        if (!std::exchange(m_bStartAsked, true))
            zx::debugOutput("StartRun before the run is ready: the run starts once it is ready.\n");
        m_bPostRunSeen = false;
        m_bRunEndReadBack = false;
        return true;
    }
    startHostRun();
    return true;
}

void CMSIO::startHostRun() {
    m_bStartAsked = false;
    if (m_nStartMode & 1) {
        m_nReportedState = MSIO_VI_WAITINGFORCONTACTCLOSURE;
        SetMasterValueOnCurrentBlock(MCBAcquControl, MSIO_VI_WAITINGFORCONTACTCLOSURE);
    } else {
        SetMasterValueOnCurrentBlock(MCBAcquControl, MSIO_VI_RUNNING);
    }
    m_bPostRunSeen = false;
    m_bRunEndReadBack = false;
}

bool CMSIO::StopRun() {
    if (!HostMayAct()) return false;
    CLightWeightCS data(m_DataLock);
    m_bStartAsked = false;  // a start kept for a run not ready yet is not made
    // A run stopped while its method and tune files are still being read is
    // given up before anything of it reached the instrument: what the disk
    // reads for it is not applied, and the stop goes to the instrument.
    if (m_PendingPreparation && !m_PendingPreparation->filesRead) {
        m_PendingPreparation.reset();
        m_bRunFilePending = false;
    }
    m_nReportedState = MSIO_VI_POSTRUN;
    m_bStopRequested = true;
    SetMasterValueOnCurrentBlock(MCBAcquControl, MSIO_VI_POSTRUN);
    return true;
}

bool CMSIO::InstrumentHasStopped(int deviceType) {
    if (!HostMayAct()) return false;
    CLightWeightCS data(m_DataLock);
    if ((deviceType == 1 || deviceType == 2) && m_bStopAfterOtherDevice) {
        m_bOtherDeviceStopped = true;
        SetMasterValueOnCurrentBlock(MCBAcquControl, MSIO_VI_POSTRUN);
    }
    return true;
}

bool CMSIO::ChangeOperatingMode(int mode) {
    // Its Operate claims the instrument (if its Lock did not): nobody else
    // changes it until the session ends. Another host's call changes
    // nothing.
    if (mode == 1 ? !hostClaims(false) : !HostMayAct()) return false;
    CVelorinMethod* method = LockInstMethod();
    {
        CLightWeightCS data(m_DataLock);
        if (mode == 1) {
            if (!m_ControlBlocks.empty()) {
                CMSIOControlBlock& cb0 = m_ControlBlocks[0];
                // The switches as the host found them, for a host that
                // leaves before a run of its has run.
                if (!m_HostSwitches.kept && m_nRunMode != MSIO_ACQU_ACQUISITION) {
                    m_HostSwitches = HostSwitches{};
                    m_HostSwitches.kept = true;
                    m_HostSwitches.host = callingHost();
                    m_HostSwitches.operate = cb0.GetCBOperate();
                    m_HostSwitches.nitrogen = cb0.GetCBLCNitrogen();
                }
                cb0.SetCBOperate(1);
                if (GetInstrumentTypeID() == MSIO_TYPE_LC) cb0.SetCBLCNitrogen(1);
                if (m_HostSwitches.kept) {
                    m_HostSwitches.operateSet = cb0.GetCBOperate();
                    m_HostSwitches.nitrogenSet = cb0.GetCBLCNitrogen();
                    m_HostSwitches.nitrogenChanged = GetInstrumentTypeID() == MSIO_TYPE_LC;
                }
                noteOperateSet();
            }
        } else {
            // The host says what the instrument does after it. The tune
            // kept for its run comes back when it leaves a run; after the
            // run's end it is the operator's (or a job's put-back's), and
            // stays.
            m_HostSwitches.kept = false;
            m_bHostSwitchesAtRunEnd = false;
            m_bRunEndUnread = false;  // the host goes on from its run's end
            m_strPrepareFailure.clear();  // and from a preparation that failed
            m_nRunFailure = 0;            // or a run that failed
            m_strRunFailure.clear();
            m_bStartAsked = false;
            const bool hostRun = hostRunSetUp();
            if (hostRun) {
                // The run ends here: its file is closed with every scan it
                // has as it leaves (a run that never ran leaves none), the
                // tune program may take the instrument again, and the tune
                // kept for it comes back.
                // (A run that had not started leaves no raw file: one the
                // writer made for it goes with it, and none is named.)
                const char* which = mode == 3 ? "standby" : "off";
                if (runInProgress() && m_bRunStarted)
                    CMSStrings::WriteLog(0,
                                         "The host's %s ended its run: %u scans were handed to %s.",
                                         which, m_nRunScans, m_strTuneRawFileName.c_str());
                else if (runInProgress())
                    CMSStrings::WriteLog(0,
                                         "The host's %s ended its run before it started: no "
                                         "raw file was made for it (%s).",
                                         which, m_strTuneRawFileName.c_str());
                ReleaseTuneMutex();
            }
            SetRunMode(0);
            if (hostRun) method->RestoreTuneAfterRun();
            if (mode != 3) {
                SetValue(0, CBOperate, 0);
                SetValue(0, CBLCNitrogen, 0);
            }
            const int state = mode == 3 ? MSIO_VI_STANDBY : MSIO_VI_OFF;
            m_nReportedState = state;
            SetValue(0, MCBAcquControl, state);
            // Its run (if any) rolled back, the host gives the instrument
            // back (its Lock too).
            hostGivesBack(true);
        }
    }
    UnlockInstMethod();
    return true;
}

bool CMSIO::PrepareForRun(const std::string& rawFileName, const std::string& methodFileName,
                          int startMode, bool hostFileFlag) {
    // The host holds the instrument from here (if it did not already) until
    // its run is rolled back or it leaves; a preparation that fails leaves
    // it holding it (it prepares again or leaves). Another host's changes
    // nothing.
    if (!hostClaims(false)) return false;
    CVelorinMethod* method = LockInstMethod();
    std::optional<CLightWeightCS> data(std::in_place, m_DataLock);
    struct MethodLockRelease {
        CMSIO& m;
        bool held = true;
        ~MethodLockRelease() {
            if (held) m.UnlockInstMethod();
        }
    } release{*this};
    // The method's title is announced once the run holds the instrument
    // (its file made: preparationFileMade); a preparation that fails drops
    // it.
    struct RunTitle {
        CMSIO& m;
        bool kept = false;
        explicit RunTitle(CMSIO& msio) : m(msio) {
            m.m_bHoldRunTitle = true;
            m.m_HeldRunTitle.reset();
        }
        ~RunTitle() {
            if (kept) return;
            m.m_bHoldRunTitle = false;
            m.m_HeldRunTitle.reset();
        }
    } title{*this};

    // The end of a run before that still waits for its file (a slow disk)
    // is said now: this preparation takes the run's place.
    if (m_RunEnd.pending) finishRunEnd();
    m_bAcquiring = true;
    ++m_nPreparations;
    m_bRunEndUnread = false;  // the host goes on from its last run's end
    m_bRunEndReadBack = false;
    m_strRunEndNote.clear();
    FlushAndCloseRawFile();
    // From here on the run is set up; a preparation that fails takes it all
    // back, so that the next one starts from the server as it was.
    const PreparationBefore before = preparationBefore();
    ResetStopConditions();
    // The writer's work from here is the preparation's own; what it was
    // handed before (the last run's file being completed) is not.
    const uint64_t firstWork = m_pRawQueue->LastHandedOver() + 1;

    // The tune the instrument holds is kept (in memory; its file is written
    // by the writer) before anything of the run changes it.
    const bool tuneKept = !methodFileName.empty();
    if (tuneKept) method->KeepTuneForRun(before.runMode == MSIO_ACQU_ACQUISITION);
    setSourceSaverDisabled(true);
    if (CMSStrings::GetInstrumentId() == 1) SetValue(0, CBGCRefInlet, 0);
    PostReinitAndUpdateLists();
    m_nStartMode = startMode;
    std::string tempRaw;  // the temporary raw file of an earlier run, removed first
    if (!rawFileName.empty()) {
        m_strTuneRawFileName = rawFileName;
        m_bHostFileFlag = hostFileFlag;
    } else {
        m_strTuneRawFileName = m_strInstallPath + "\\system\\temp\\ZorvexionTemp.raw";
        tempRaw = zx::mapPath(m_strTuneRawFileName);
        m_bHostFileFlag = true;
    }
    m_nReportedState = MSIO_VI_DOWNLOADING;
    m_dwPreparingNoted = GetTickCount();
    m_nRunScans = 0;
    m_bRunStarted = false;
    m_bStartAsked = false;
    m_nRunFailure = 0;
    m_strRunFailure.clear();
    m_strPrepareFailure.clear();
    m_dwLastPacket = m_dwPreparingNoted;
    SetRunMode(MSIO_ACQU_ACQUISITION);
    SetMasterValueOnCurrentBlock(MCBAcquMode, MSIO_ACQU_ACQUISITION);
    SetValue(0, MCBAcquControl, MSIO_VI_DOWNLOADING);
    m_bTuneEventSet = false;
    m_bTuneProgramGone = false;
    // Every file of the preparation is the writer's: no call waits for the
    // disk. Its method file, the tune file that names and the default tune
    // file are read first (preparationFilesRead applies them), then its raw
    // file is made (preparationFileMade). Meanwhile the run waits in
    // DOWNLOADING, sending nothing of the preparation, and the link's
    // watch for the instrument waits for it (m_bRunFilePending). Files that
    // cannot be read, a raw file that cannot be made, or a disk that has
    // not done it within its bound, take the preparation back
    // (preparationFileFailed): the host reads ERROR with the reason. The
    // bound counts from when the writer takes up the preparation's own
    // work: the files wait first, without a bound, for what the writer was
    // handed before (the last run's raw file being completed), and the
    // status line says so.
    auto files = std::make_shared<CRunFiles>();
    files->methodFile = methodFileName;
    CMSStrings::GetDefaultStorage(files->defaultTuneFile);
    files->lastMethodCopy = m_strInstallPath + "\\methods\\LastMethod.xml";
    m_nRunOutput = 0;  // none yet
    m_nRunScansWritten = 0;
    m_strRunWriteFailure.clear();
    m_bRunFilePending = true;
    m_bRunGivenUpDiscards = true;
    m_PendingPreparation = PendingPreparation{m_nPreparations, before, tuneKept, false, files};
    m_PendingPreparation->firstWork = firstWork;
    m_PendingPreparation->filesWork = m_pRawQueue->Files(
        m_nPreparations,
        [files, tempRaw] {
            if (!tempRaw.empty()) {
                std::error_code ec;
                std::filesystem::remove(tempRaw, ec);
            }
            files->Read();
        },
        GetTickCount());
    title.kept = true;
    return true;
}

void CMSIO::preparationFilesRead(unsigned preparation) {
    CLightWeightCS data(m_DataLock);
    // (One being taken back meanwhile does not go on.)
    if (!m_PendingPreparation || m_PendingPreparation->preparation != preparation ||
        m_PendingPreparation->filesRead || m_PendingPreparation->takenBack)
        return;
    // Applied under the method lock, once this thread lets go of the data
    // lock; the link stays quiet meanwhile.
    withMethod([this, preparation](CVelorinMethod& method) {
        CLightWeightCS data(m_DataLock);
        if (!m_PendingPreparation || m_PendingPreparation->preparation != preparation ||
            m_PendingPreparation->filesRead || m_PendingPreparation->takenBack)
            return;
        PendingPreparation& p = *m_PendingPreparation;
        CRunFiles& files = *p.files;
        if (!method.ApplyRunFiles(files)) {
            // The host asked for this method: a run under another one would
            // acquire what it did not ask for. The preparation is taken
            // back (the method document may have set its tune file before
            // it failed), and the host reads why.
            // (The error log says it with the take-back.)
            std::string reason = method.GetLoadFailure();
            if (reason.empty()) reason = "The method file could not be loaded.";
            preparationFileFailed("The method file " + files.methodFile + " could not be loaded: " + reason);
            return;
        }
        double runTime = kDefaultRunMinutes;
        if (p.tuneKept) {
            SetModifiedFlag(false);
            method.ApplyToMSIO();
            runTime = method.GetMethod()->GetTotalRuntime();
            if (!(runTime > 0)) runTime = kDefaultRunMinutes;
            PostReinitAndUpdateLists();
        }
        // The method applied started control block 0 afresh, in acquisition
        // mode 0: the host run's mode goes on it again, or the instrument
        // would run the run in tune mode, its scans taken by no raw file.
        SetMasterValueOnCurrentBlock(MCBAcquMode, MSIO_ACQU_ACQUISITION);
        SetValue(0, MCBAcquControl, MSIO_VI_DOWNLOADING);
        p.filesRead = true;
        p.files.reset();
        m_nRunOutput = queueRawOpen(m_strTuneRawFileName, runTime, m_bHostFileFlag, nullptr);
    });
}

void CMSIO::preparationFileMade() {
    CLightWeightCS data(m_DataLock);
    if (!m_bRunFilePending || !m_PendingPreparation || !m_PendingPreparation->filesRead ||
        m_PendingPreparation->takenBack)
        return;
    m_bRunFilePending = false;
    m_PendingPreparation.reset();
    m_bRawWriterHeld = true;
    m_bHoldRunTitle = false;
    if (m_HeldRunTitle) PostAppThreadMessage(kMsgSetUITitle, 0, *std::exchange(m_HeldRunTitle, std::nullopt));
}

void CMSIO::preparationFileFailed(const std::string& why) {
    CLightWeightCS data(m_DataLock);
    if (!m_bRunFilePending || !m_PendingPreparation || m_PendingPreparation->takenBack) return;
    // Said once, with its reason on one line: the host reads it in the
    // status line, the operator in the error log.
    m_PendingPreparation->takenBack = true;
    std::string said = why;
    std::replace(said.begin(), said.end(), '\n', ' ');
    {
        // The host's refused preparation: its client's line, bounded with
        // its other lines of the kind, as a refusal said in its call is.
        zx::logs::ClientScope lines(m_Session.pid);
        CMSStrings::WriteLog(0, "PrepareForRun: the run prepared for %s is taken back: %s%s",
                             m_strTuneRawFileName.c_str(), said.c_str(), said.ends_with('.') ? "" : ".");
    }
    // The link stays quiet until the preparation is taken back, which needs
    // the method: done once this thread lets go of the data lock.
    const unsigned preparation = m_PendingPreparation->preparation;
    withMethod([this, preparation, why](CVelorinMethod& method) {
        CLightWeightCS data(m_DataLock);
        if (!m_PendingPreparation || m_PendingPreparation->preparation != preparation) return;
        const PendingPreparation taken = std::move(*m_PendingPreparation);
        m_PendingPreparation.reset();
        m_bRunFilePending = false;
        m_bHoldRunTitle = false;
        m_HeldRunTitle.reset();
        takeBackPreparation(taken.before, method, taken.tuneKept);
        m_nFailureHost = m_Session.owner;
        const bool gone = m_Session.gone;
        // A host that left meanwhile gives the instrument back with it (and
        // has nothing to read).
        if (gone) {
            hostGivesBack(true);
            return;
        }
        // The host reads ERROR, and the status line says why after the
        // state the server is in, until it prepares, initialises or says
        // what the instrument does next; a StartRun meanwhile is refused.
        m_strPrepareFailure = why;
    });
}

CMSIO::PreparationWait CMSIO::preparationWaits(uint32_t* since) {
    CLightWeightCS data(m_DataLock);
    if (!m_bRunFilePending || !m_PendingPreparation || m_PendingPreparation->filesRead)
        return PreparationWait::kNone;
    uint32_t from = 0;
    CRawWriter::Work work = CRawWriter::kFiles;
    uint64_t number = 0;
    if (!m_pRawQueue->BusySince(&from, &work, &number)) return PreparationWait::kNone;
    if (since) *since = from;
    const PendingPreparation& p = *m_PendingPreparation;
    if (number >= p.firstWork && number <= p.filesWork) return PreparationWait::kOwnWork;
    // A raw file's work before it: the preparation closed the file it
    // belongs to, which is being completed.
    if (number < p.firstWork && work != CRawWriter::kFiles) return PreparationWait::kLastRawFile;
    return PreparationWait::kOtherWork;
}

CMSIO::PreparationBefore CMSIO::preparationBefore() {
    CLightWeightCS data(m_DataLock);
    double gcRefInlet = 0, control = 0;
    GetValue(0, CBGCRefInlet, &gcRefInlet);
    GetValue(0, MCBAcquControl, &control);
    return PreparationBefore{m_bStopRequested,
                             m_bOtherDeviceStopped,
                             m_bStopAfterOtherDevice,
                             m_bStopAfterAnalysisTime,
                             m_dAnalysisTime,
                             m_nStartMode,
                             m_strTuneRawFileName,
                             m_bHostFileFlag,
                             m_nReportedState,
                             m_nRunFailure != 0,
                             m_nRunMode,
                             m_nSavedAcquControl,
                             static_cast<int>(control),
                             gcRefInlet,
                             GetGCInletConfig(),
                             m_bProbeRampActive,
                             m_bSourceSaverDisabled,
                             m_nRunScans,
                             m_bRunStarted,
                             m_dwLastPacket,
                             m_dwPreparingNoted,
                             m_bTuneEventSet,
                             m_bTuneProgramGone.load(),
                             m_ControlBlocks.empty() ? tagCeMSIOMasterControlBlockRdbk{}
                                                     : m_ControlBlocks[0].GetMasterReadbacks()};
}

void CMSIO::takeBackPreparation(const PreparationBefore& before, CVelorinMethod& method, bool tuneKept) {
    CLightWeightCS data(m_DataLock);
    m_bStartAsked = false;  // the start kept for it is not made: the host reads why
    m_nStartMode = before.startMode;
    m_strTuneRawFileName = before.tuneRawFileName;
    m_bHostFileFlag = before.hostFileFlag;
    // The instrument's settings as they were (the method's tune file, its
    // scans and values out again), with the modified flag of that moment.
    bool settingsBack = tuneKept && method.TakeBackTuneForRun();
    const bool hostRunBefore = before.runMode == MSIO_ACQU_ACQUISITION;
    if (!hostRunBefore) {
        // Out of the host run, with the control state set before it: the
        // instrument saw nothing of the preparation (the data lock was held
        // all along), and gets the settings it had again. A method's tune
        // file gave the tune program's window its title: the window takes
        // its own again, as at the end of a run.
        if (settingsBack && m_nRunMode == before.runMode) PostAppThreadMessage(kMsgLockDisplay, 0);
        SetRunMode(before.runMode);
        m_nSavedAcquControl = before.savedAcquControl;
        SetValue(0, MCBAcquControl, before.acquControl);
        // The stop conditions as they were (a run's end leaves none).
        m_bStopRequested = before.stopRequested;
        m_bOtherDeviceStopped = before.otherDeviceStopped;
        m_bStopAfterOtherDevice = before.stopAfterOtherDevice;
        m_bStopAfterAnalysisTime = before.stopAfterAnalysisTime;
        m_dAnalysisTime = before.analysisTime;
    } else {
        // A host run set up before this preparation had its raw output
        // closed by it: it cannot go on. It ends as a run ends, its tune
        // brought back.
        ReleaseTuneMutex();
        SetRunMode(0);
        method.RestoreTuneAfterRun();
        settingsBack = true;
    }
    if (CMSStrings::GetInstrumentId() == 1) SetValue(0, CBGCRefInlet, before.gcRefInlet);
    if (GetGCInletConfig() != before.gcInletConfig) SetGCInletConfig(before.gcInletConfig);
    m_bProbeRampActive = before.probeRampActive;
    if (m_bSourceSaverDisabled != before.sourceSaverDisabled) setSourceSaverDisabled(before.sourceSaverDisabled);
    // What the host reads: the state before, except that of a host run
    // that ended here, or of a failed run that this preparation ended (as
    // Initialize does).
    if (hostRunBefore || (before.runFailed && m_nRunFailure == 0))
        m_nReportedState = MSIO_VI_READYTODOWNLOAD;
    else
        m_nReportedState = before.reportedState;
    m_nRunScans = before.runScans;
    m_bRunStarted = hostRunBefore ? false : before.runStarted;
    m_dwLastPacket = before.lastPacket;
    m_dwPreparingNoted = before.preparingNoted;
    m_bTuneEventSet = before.tuneEventSet;
    m_bTuneProgramGone = before.tuneProgramGone;
    // The status line and the state step read the instrument's state as it
    // last said it, not as the method applied left it.
    if (!m_ControlBlocks.empty()) m_ControlBlocks[0].UploadInternal(before.masterReadbacks);
    if (settingsBack) PostReinitAndUpdateLists();
}

void CMSIO::setSourceSaverDisabled(bool disabled) {
    CLightWeightCS data(m_DataLock);
    m_bSourceSaverDisabled = disabled;
    PostAppThreadMessage(kMsgDisableSourceSaver, disabled ? 1 : 0);
}

void CMSIO::GetStatusText(std::string& text) {
    int failure = 0;
    std::string why, unprepared, endNote;
    const char* disk = nullptr;  // what the host run waits for the disk to do
    int hostState = 0;  // the state the host reads while the disk holds its run
    {
        CLightWeightCS data(m_DataLock);
        if (hostRunSetUp() && m_bRunFilePending && m_PendingPreparation && !m_PendingPreparation->filesRead)
            disk = preparationWaits() == PreparationWait::kLastRawFile
                       ? "waiting for the disk to complete the last run's raw file"
                       : "waiting for the disk to read the run's method and tune files";
        else if (hostRunSetUp() && m_bRunFilePending)
            disk = "waiting for the disk to make the raw file";
        else if (hostRunSetUp() && !m_bRawOutputOpen && !runOutputClosed())
            disk = "waiting for the disk to complete the raw file";
        hostState = m_nReportedState;
        failure = m_nRunFailure;
        why = m_strRunFailure;
        unprepared = m_strPrepareFailure;
        endNote = m_strRunEndNote;
        // An instrument that answers again is not shown as lost.
        if (failure == MSIO_VI_NOTCONNECTED && m_bLinkBackAfterFailure) failure = 0;
    }
    if (failure) {
        // The run that failed and how, until the host prepares the next.
        std::string state;
        CMSStrings::GetString(text, MSIO_ACQU_ACQUISITION);
        CMSStrings::GetString(state, static_cast<eMSIO_Control>(failure));
        text += ": " + state;
        if (!why.empty()) text += ": " + why;
        return;
    }
    double v = 0;
    GetValue(0, MCBAcquMode, &v);
    CMSStrings::GetString(text, static_cast<eMSIO_Acqu_Mode>(static_cast<int>(v)));
    if (text.empty()) text = "Unknown mode";
    text += ": ";
    v = 0;
    GetValue(0, MCBAcquControlRdbk, &v);
    const int c = static_cast<int>(v);
    bool afterOther = false, afterTime = false;
    double minutes = 0;
    {
        CLightWeightCS data(m_DataLock);
        afterOther = m_bStopAfterOtherDevice;
        afterTime = m_bStopAfterAnalysisTime;
        minutes = m_dAnalysisTime;
    }
    if (disk) {
        // What holds the run up is the disk, not a stop condition; the
        // state is the run's, as its host reads it (the instrument may be
        // running the tune program's display meanwhile).
        std::string state;
        CMSStrings::GetString(state, static_cast<eMSIO_Control>(std::clamp(hostState, 0, 17)));
        text += (state.empty() ? std::string("Unknown state") : state) + ": " + disk;
    } else if (c == MSIO_VI_POSTRUN && afterOther) {
        text += CMSStrings::GetInstrumentId() == 0 ? "Pending LC Stop" : "Pending GC Stop";
    } else if (c == MSIO_VI_POSTRUN && afterTime) {
        text += zx::cformat("Pending Analysis Time %3.2f", minutes);
    } else {
        std::string state;
        CMSStrings::GetString(state, static_cast<eMSIO_Control>(c));
        text += state.empty() ? "Unknown state" : state;
    }
    // A host run whose raw file could not be made says why, until the host
    // prepares or initialises again: after the state the server is in, as
    // it was before the preparation (nothing of the run goes on). So does
    // a run that ended whole before its instrument went.
    if (!unprepared.empty()) text += ": " + unprepared;
    if (!endNote.empty()) text += ": " + endNote;
}

// ---- the state step ---------------------------------------------------------------------

void CMSIO::StepRunState() {
    CLightWeightCS data(m_DataLock);
    serviceRawOutput();
    if (m_ControlBlocks.empty() || rawWriteBroke()) return;
    if (m_nRunMode == MSIO_ACQU_ACQUISITION) {
        // A run whose end waits for its file has nothing more to step.
        if (!m_RunEnd.pending) stepHostRun(static_cast<int>(m_ControlBlocks[0].GetValue(MCBAcquControlRdbk)));
    } else {
        stepOtherModes();
    }
}

bool CMSIO::sourceTemperatureReady() {
    const CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    const double s = cb0.GetValue(CBLCSourceTemp);
    const double t = cb0.GetValue(CBLCSourceTempRdbk);
    const double w = s * 4 / 100;  // 4 %, exact for whole set points
    return t > s - w && t < s + w;
}

bool CMSIO::tuneMutexTaken() {
    if (!m_pTuneMutex || m_bTuneMutexHeld) return true;
    // While the tune program runs, only the look for its process goes on.
    if (m_bTuneEventSet && !m_bTuneProgramGone.load()) {
        if (!m_bTuneCheckPending.load() && m_TuneCheckTimer.TimeElapsed(kTuneCheckInterval)) {
            m_TuneCheckTimer.Reset();
            m_bTuneCheckPending = true;
            DeferUntilDataUnlocked([this] {
                m_bTuneProgramGone = zx::findProcessesOfThisRoot(m_strTuneProgramName).empty();
                m_bTuneCheckPending = false;
            });
        }
        return false;
    }
    const zx::WaitResult got = m_pTuneMutex->wait(0);
    if (got == zx::WaitResult::Signaled || got == zx::WaitResult::Abandoned) {
        m_bTuneMutexHeld = true;
        return true;
    }
    m_bTuneProgramGone = false;
    if (!m_bTuneEventSet) {
        if (!m_pTuneEvent)
            m_pTuneEvent = zx::NamedEvent::open(kTuneAcquisitionEvent, zx::OpenMode::OpenOrCreate);
        if (m_pTuneEvent) m_pTuneEvent->set();
        m_bTuneEventSet = true;
    }
    m_TuneCheckTimer.Reset();
    return false;
}

void CMSIO::stepHostRun(int r) {
    switch (m_nReportedState) {
        case MSIO_VI_READYTODOWNLOAD:
            ReleaseTuneMutex();
            break;
        case MSIO_VI_DOWNLOADING:
            // Not before the preparation has its raw file.
            if (r == MSIO_VI_DOWNLOADING && AllDownloadsDone() && !m_bRunFilePending) {
                m_nReportedState = MSIO_VI_PREPARINGFORRUN;
                SetValue(0, MCBAcquControl, MSIO_VI_PREPARINGFORRUN);
            }
            break;
        case MSIO_VI_PREPARINGFORRUN: {
            const bool held = tuneMutexTaken();
            const bool warm = sourceTemperatureReady();
            if (r == MSIO_VI_PREPARINGFORRUN && held && warm) {
                m_nReportedState = MSIO_VI_READYFORRUN;
                SetValue(0, MCBAcquControl, MSIO_VI_READYFORRUN);
                // A start the host asked for before is made now.
                if (m_bStartAsked) startHostRun();
            } else if (GetTickCount() - m_dwPreparingNoted >= kPreparingNoteInterval) {
                // A long preparation says what it waits for.
                m_dwPreparingNoted = GetTickCount();
                zx::debugOutput(zx::cformat(
                    "The run is being prepared: instrument state %d, tune/acquisition mutex %s, "
                    "source temperature %.1f (set point %.1f).\n",
                    r, held ? "held" : "not held", m_ControlBlocks[0].GetValue(CBLCSourceTempRdbk),
                    m_ControlBlocks[0].GetValue(CBLCSourceTemp)));
            }
            break;
        }
        case MSIO_VI_READYFORRUN:
            if (r == MSIO_VI_RUNNING) {
                m_nReportedState = MSIO_VI_RUNNING;
                m_bAcquiring = true;
                m_bRunStarted = true;
                m_bRunGivenUpDiscards = false;
                m_HostSwitches.kept = false;  // the run's now: the host's end decides
            }
            break;
        case MSIO_VI_WAITINGFORCONTACTCLOSURE:
            if (r == MSIO_VI_RUNNING) {
                SetValue(0, MCBAcquControl, MSIO_VI_RUNNING);
                m_nReportedState = MSIO_VI_RUNNING;
                m_bAcquiring = true;
                m_bRunStarted = true;
                m_bRunGivenUpDiscards = false;
                m_HostSwitches.kept = false;
            }
            break;
        case MSIO_VI_RUNNING:
            if (r != MSIO_VI_RUNNING) {
                // The instrument ended the run: its time was over (POSTRUN,
                // or straight back to READYTODOWNLOAD, which ends it as
                // POSTRUN does), or it left it for another state, which
                // fails it. Either way the run goes to its one end.
                const bool ended = r == MSIO_VI_POSTRUN || r == MSIO_VI_READYTODOWNLOAD;
                SetValue(0, MCBAcquControl, ended ? MSIO_VI_POSTRUN : r);
                m_nReportedState = ended ? MSIO_VI_POSTRUN : r;
                m_bRunEndReadBack = ended;
                closeRunOutput();
                // A run that produced nothing is no success (nor one whose
                // file could not be completed: said once it is closed).
                if (m_nRunScans == 0) {
                    failRun(MSIO_VI_ERROR, noScanReason("the run ended without a scan").c_str());
                } else if (!ended) {
                    std::string state;
                    CMSStrings::GetString(state, static_cast<eMSIO_Control>(std::clamp(r, 0, 17)));
                    const bool failed = r == MSIO_VI_ERROR || r == MSIO_VI_NOTCONNECTED || r == MSIO_VI_SERVERFAILED;
                    failRun(failed ? r : MSIO_VI_ERROR,
                            zx::cformat("the instrument left the run (it reads back %s)",
                                        state.empty() ? std::to_string(r).c_str() : state.c_str())
                                .c_str(),
                            true);
                }
            }
            break;
        case MSIO_VI_POSTRUN:
            ReleaseTuneMutex();
            // The instrument confirms the stop the host asked for (or its
            // run's end, when it goes back to READYTODOWNLOAD).
            if (r == MSIO_VI_READYTODOWNLOAD) r = MSIO_VI_POSTRUN;
            if (r == MSIO_VI_POSTRUN && m_bRunStarted) m_bRunEndReadBack = true;
            if (m_bRunStarted && m_nRunScans == 0) {
                failRun(MSIO_VI_ERROR, noScanReason("the run was stopped without a scan").c_str());
            } else if (r == MSIO_VI_POSTRUN && m_bPostRunSeen) {
                closeRunOutput();  // a run the host stopped still has it open
                // The run's end comes once every scan it has is in its file
                // and the file is closed complete.
                if (!runOutputClosed() || !rawFileCompleted()) break;
                // (A run given up before it ran made no file.)
                if (m_bHostHolds.load() && m_Session.gone && m_bRunStarted)
                    CMSStrings::WriteLog(0, "The run whose host left has ended: %u scans were written to %s.",
                                         m_nRunScansWritten, m_strTuneRawFileName.c_str());
                else if (m_bHostHolds.load() && m_Session.gone)
                    CMSStrings::WriteLog(0, "The run whose host left before it ran has ended: no raw file was "
                                            "made for it (%s).",
                                         m_strTuneRawFileName.c_str());
                SetValue(0, MCBAcquControl, MSIO_VI_READYTODOWNLOAD);
                m_nReportedState = MSIO_VI_READYTODOWNLOAD;
                m_bRunEndUnread = true;
                DeferRunEnd();
            }
            break;
        case MSIO_VI_STANDBY:
            if (static_cast<int>(m_ControlBlocks[0].GetValue(CBOperate)) == 1) {
                SetValue(0, MCBAcquControl, MSIO_VI_READYTODOWNLOAD);
                m_nReportedState = MSIO_VI_READYTODOWNLOAD;
            }
            break;
        default:
            if (m_nReportedState > 17) m_nReportedState = MSIO_VI_ERROR;
            break;
    }
}

bool CMSIO::rawFileCompleted() {
    if (m_strRawCloseFailure.empty()) return true;
    // failRun takes the failure and says it once, with where the scans are.
    const std::string unfinished = m_strRawCloseFailure;
    failRun(MSIO_VI_ERROR, unfinished.c_str(), true);
    return false;
}

bool CMSIO::runOutputClosed() const { return m_nRawOutputDone >= m_nRunOutput; }

void CMSIO::closeRunOutput() {
    if (m_bRawOutputOpen) m_bAcquiring = true;
    const bool was = std::exchange(m_bRunSaysRawClose, true);
    FlushAndCloseRawFile();
    m_bRunSaysRawClose = was;
}

void CMSIO::hostRunLeft() {
    CLightWeightCS data(m_DataLock);
    // Whatever ended the run, its file is closed now (a close that fails is
    // said at once, as any other close), and its name is the run's alone.
    if (m_bRawOutputOpen) {
        m_bAcquiring = true;
        FlushAndCloseRawFile();
    }
    m_bHostFileFlag = true;
    m_strTuneRawFileName = storedTuneRawFileName();
    // A preparation whose file was still to be made is over with it, and
    // so is a start kept for it.
    m_bRunFilePending = false;
    m_bStartAsked = false;
    m_PendingPreparation.reset();
    m_bHoldRunTitle = false;
    m_HeldRunTitle.reset();
    // The method's stop conditions were the run's: the tune program's next
    // acquisition is not stopped by them.
    ResetStopConditions();
    if (std::exchange(m_bHostSwitchesAtRunEnd, false)) takeBackHostSwitches();
}

void CMSIO::HostLeft(HostId host) {
    CLightWeightCS data(m_DataLock);
    for (auto it = m_Hosts.begin(); it != m_Hosts.end(); ++it)
        if (it->id == host) {
            m_Hosts.erase(it);
            break;
        }
    // A failure it had to read goes with it: what is read next is the
    // instrument's state.
    auto dropFailure = [this] {
        if (m_nRunFailure && m_nReportedState == m_nRunFailure) m_nReportedState = MSIO_VI_READYTODOWNLOAD;
        m_strPrepareFailure.clear();
        m_nRunFailure = 0;
        m_strRunFailure.clear();
    };
    if (host == m_nFailureHost && (!m_bHostHolds.load() || m_Session.owner != host)) dropFailure();
    // Only its owner's leaving ends the session, whatever other virtual
    // instruments there are; another's changes nothing, but for the
    // switches of its own Operate while nobody holds the instrument (a
    // session that ended with a run that never ran).
    if (!m_bHostHolds.load() || m_Session.owner != host) {
        if (m_bHostHolds.load()) {
            zx::debugOutput("A virtual instrument has left; the session of " + m_Session.name + " goes on.\n");
            return;
        }
        if (m_HostSwitches.kept && m_HostSwitches.host == host) takeBackHostSwitches();
        zx::debugOutput("The host has left the instrument.\n");
        return;
    }
    m_bRunEndUnread = false;
    // Its failed preparation or run was its own to read.
    dropFailure();
    m_bStartAsked = false;
    m_Session.gone = true;
    m_Session.locked = false;
    if (!hostRunSetUp()) {
        takeBackHostSwitches();
        hostGivesBack(true);
        zx::debugOutput("The host has left the instrument.\n");
        return;
    }
    // No host reads the run any more: it is stopped now, its scans so far
    // kept in its file (a run that never ran leaves no file), and rolled
    // back once the instrument has stopped; the instrument is given back
    // then.
    // A run past its end (the instrument ended it, or the host stopped it)
    // is not stopped again: its end is made without its host.
    if (runInProgress() && m_nReportedState == MSIO_VI_POSTRUN) {
        CMSStrings::WriteLog(0, "The host left after its run's end: the end is made without it; the run's scans "
                                "stay in %s.",
                             m_strTuneRawFileName.c_str());
    } else if (runInProgress()) {
        if (!m_bRunStarted)
            CMSStrings::WriteLog(0, "The host left before its run started: the run prepared for %s is given up.",
                                 m_strTuneRawFileName.c_str());
        else
            CMSStrings::WriteLog(0, "The host left while its run ran: the run is stopped; its scans so far stay in %s.",
                                 m_strTuneRawFileName.c_str());
        StopRun();
    }
    m_bPostRunSeen = true;
    m_bHostSwitchesAtRunEnd = m_HostSwitches.kept;
    zx::debugOutput("The host has left the instrument; its run ends without it.\n");
}

void CMSIO::takeBackHostSwitches() {
    CLightWeightCS data(m_DataLock);
    if (!std::exchange(m_HostSwitches.kept, false) || m_ControlBlocks.empty()) return;
    const HostSwitches h = m_HostSwitches;
    // Only what still holds the host's value and nobody set since: a
    // switch the tune program set (the operator, a job's put-back) is
    // theirs, whichever came first.
    if (!h.operateSetSince && m_ControlBlocks[0].GetCBOperate() == h.operateSet &&
        h.operate != h.operateSet)
        SetValue(0, CBOperate, h.operate);
    if (h.nitrogenChanged && !h.nitrogenSetSince &&
        m_ControlBlocks[0].GetCBLCNitrogen() == h.nitrogenSet && h.nitrogen != h.nitrogenSet)
        SetValue(0, CBLCNitrogen, h.nitrogen);
}

void CMSIO::CutRunShort() {
    CLightWeightCS data(m_DataLock);
    // (A run stopped as its host left, whose end the instrument has not
    // confirmed, is cut short too.)
    if (!runInProgress() || !m_bRawOutputOpen) return;
    failRun(MSIO_VI_ERROR,
            "it was cut short: the server is ending before it (its host left, or the server was stopped)");
}

std::string CMSIO::noScanReason(const char* plain) {
    CLightWeightCS data(m_DataLock);
    return m_strPrepareFailure.empty() ? std::string(plain) : std::string(plain) + ": " + m_strPrepareFailure;
}

void CMSIO::failRun(int state, const char* why, bool saysWhy) {
    if (m_RunEnd.pending) return;  // the run has failed (or ended) already
    m_strRunFailure.clear();
    // A preparation whose file was still to be made ends as the run does
    // (its file, once made, is closed and removed with it).
    m_PendingPreparation.reset();
    // Whatever it is doing, the output goes: the scans handed to it so far
    // are written, and stay.
    m_bAcquiring = true;
    closeRunOutput();
    m_RunEnd = RunEndAwaited{true, m_nRunOutput, false, state, why, saysWhy, false, m_strTuneRawFileName};
    if (runOutputClosed())
        finishRunEnd();
    else if (m_bRawDiskBehind)
        reportRunEnd();  // the disk does not hold up what the host reads
}

void CMSIO::finishRunEnd() {
    if (!m_RunEnd.pending) return;
    RunEndAwaited& e = m_RunEnd;
    // The scans in the file: as the writer closed it, or (a preparation
    // that took the run's place first) those handed to it.
    const unsigned written = runOutputClosed() ? m_nRunScansWritten : m_nRunScans;
    if (e.whole && !e.reported && m_strRawCloseFailure.empty()) {
        const RunEndAwaited whole = std::exchange(m_RunEnd, RunEndAwaited{});
        ReleaseTuneMutex();
        CMSStrings::WriteLog(0,
                             "The instrument went after the run had ended (%s); the run is whole: %u "
                             "scans were written to %s.",
                             whole.why.c_str(), written, whole.file.c_str());
        m_strRunEndNote = zx::cformat("the run had ended whole when the instrument went (%s)", whole.why.c_str());
        SetValue(0, MCBAcquControl, MSIO_VI_READYTODOWNLOAD);
        m_nReportedState = MSIO_VI_READYTODOWNLOAD;
        m_bRunEndUnread = true;
        DeferRunEnd();
        return;
    }
    // A file that could not be completed either is said with it, its
    // reason once, and where its scans are; so is a write that failed as
    // it closed.
    std::string said = e.why;
    const std::string unfinished = takeRawCloseFailure();
    if (!unfinished.empty() && said.find(m_strRawCloseReason) == std::string::npos) said += "; " + unfinished;
    if (!m_strRunWriteFailure.empty() && said.find(m_strRunWriteFailure) == std::string::npos)
        said += "; the raw file could not be written: " + m_strRunWriteFailure;
    CMSStrings::WriteLog(0, "The run failed: %s; %u scans were written to %s.", said.c_str(), written,
                         e.file.c_str());
    if (!unfinished.empty() && !m_strRawCloseNote.empty()) CMSStrings::WriteLog(0, "%s", m_strRawCloseNote.c_str());
    reportRunEnd();
    m_RunEnd = RunEndAwaited{};
}

void CMSIO::reportRunEnd() {
    RunEndAwaited& e = m_RunEnd;
    if (!e.pending || e.reported) return;
    e.reported = true;
    ReleaseTuneMutex();
    m_nReportedState = e.state;
    m_nRunFailure = e.state;
    m_nFailureHost = m_Session.owner;
    m_strRunFailure = e.saysWhy ? e.why : std::string();
    m_bLinkBackAfterFailure = false;
    m_bRunStarted = false;
    DeferRunEnd();
}

uint32_t CMSIO::runSilenceLimit() const {
    double longest = 0;
    const unsigned last = std::min<unsigned>(lastControl(), unsigned(m_ControlBlocks.size()) - 1);
    for (unsigned n = 0; n <= last; ++n)
        longest = std::max(longest, m_ControlBlocks[n].GetCBScanTime());
    return kSilenceLimit + static_cast<uint32_t>(std::clamp(longest, 0.0, 3600.0) * 1000);
}

bool CMSIO::hostRunHoldsInstrument() const {
    // A failed run reports its failure state (ERROR, NOTCONNECTED), and a
    // run whose end the instrument confirmed reports READYTODOWNLOAD. A run
    // whose end waits for its file to close is looked after by it. (One
    // whose file the disk is still making holds the instrument: losing it
    // fails the run.)
    return m_nRunMode == MSIO_ACQU_ACQUISITION && m_nReportedState >= MSIO_VI_DOWNLOADING &&
           m_nReportedState <= MSIO_VI_POSTRUN && !m_ControlBlocks.empty() && !m_RunEnd.pending;
}

bool CMSIO::runEnded() const {
    return m_nReportedState == MSIO_VI_POSTRUN && m_bRunEndReadBack && m_bRunStarted &&
           m_nRunScans > 0;
}

void CMSIO::instrumentLost(const char* why) {
    CLightWeightCS data(m_DataLock);
    if (!hostRunHoldsInstrument()) return;
    if (runEnded())
        endRunWhole(why);
    else
        failRun(MSIO_VI_NOTCONNECTED, why);
}

void CMSIO::endRunWhole(const char* why) {
    // A run the host stopped still has its output open; every scan the
    // instrument made came before its end. The host reads the end once the
    // file is closed complete; one that could not be completed fails the
    // run with NOTCONNECTED and that reason.
    closeRunOutput();
    m_RunEnd = RunEndAwaited{true, m_nRunOutput, true, MSIO_VI_NOTCONNECTED, why, false, false, m_strTuneRawFileName};
    if (runOutputClosed()) {
        finishRunEnd();
    } else if (m_bRawDiskBehind) {
        m_RunEnd.whole = false;
        reportRunEnd();
    }
}

void CMSIO::watchRunLink() {
    CLightWeightCS data(m_DataLock);
    const uint32_t now = GetTickCount();
    // The link's thread looks every few milliseconds. A longer gap is the
    // thread itself held (a lock another thread kept, the machine's load),
    // and no packet could be read meanwhile: that time is no silence of the
    // instrument's, and the silence counts on from where it was before it
    // (a held thread's first look would otherwise fail a sound run as one
    // whose instrument stopped responding, before reading what it sent).
    const uint32_t gap = now - m_dwWatchedAt;
    if (m_dwWatchedAt != 0 && gap >= kWatchHeldGap) {
        const uint32_t silent = now - m_dwLastPacket;
        m_dwLastPacket = now - (silent > gap ? silent - gap : 0);
    }
    m_dwWatchedAt = now;
    const bool down = m_nChannelState[kRead] == 0;
    if (down && !m_bLinkDown) m_dwLinkDownSince = now;
    m_bLinkDown = down;
    if (!hostRunHoldsInstrument()) return;
    if (down && now - m_dwLinkDownSince >= kLinkDownLimit)
        instrumentLost("the link to the instrument was lost");
    else if (now - m_dwLastPacket >= runSilenceLimit())
        instrumentLost("the instrument stopped responding");
}

namespace {
// A set control state in which a tune program's acquisition has ended
// (the state step closes its file and puts the mode back to tune).
bool acquisitionEnded(int control) {
    if (control == MSIO_VI_STANDBY || control == MSIO_VI_OFF) return false;
    return control == MSIO_VI_INITIALIZING || control == MSIO_VI_READYTODOWNLOAD || control >= MSIO_VI_POSTRUN;
}
}  // namespace

void CMSIO::requestRawOutput() {
    // The method's run time needs the method lock, which this thread may
    // not wait for under the data lock.
    m_bRawOpenPending = true;
    m_bAcquiring = true;
    DeferWithMethodRunTime([this](double minutes) {
        CLightWeightCS data(m_DataLock);
        m_bRawOpenPending = false;
        // An acquisition that ended before its file could be asked for
        // (or a host run's preparation that took its place) makes none: it
        // would stay open, empty, under the name the tune program put back.
        if (m_ControlBlocks.empty() || m_nRunMode == MSIO_ACQU_ACQUISITION ||
            static_cast<int>(m_ControlBlocks[0].GetValue(MCBAcquMode)) == MSIO_ACQU_TUNE ||
            acquisitionEnded(static_cast<int>(m_ControlBlocks[0].GetValue(MCBAcquControl)))) {
            zx::debugOutput("The acquisition ended before its raw file " + zx::mapPath(m_strTuneRawFileName) +
                            " was made: none is made.\n");
            m_PendingRawScans.clear();
            // No file was written for it: none is named as written (an
            // earlier acquisition's would be taken for its).
            if (!m_bRawOutputOpen && m_nRunMode != MSIO_ACQU_ACQUISITION) m_strAcquisitionFileName.clear();
            return;
        }
        if (m_bStopAfterAnalysisTime && minutes > m_dAnalysisTime) minutes = m_dAnalysisTime;
        if (!(minutes > 0)) minutes = kDefaultRunMinutes;
        const std::vector<PendingRawScan> pending = std::exchange(m_PendingRawScans, {});
        m_bAcquiring = true;
        FlushAndCloseRawFile();
        m_bAcquiring = true;
        // Handed to the writer: the scans go to it after the file's
        // creation, the ones the acquisition took while it was asked for
        // first, in the order they came. A file that cannot be made ends
        // the acquisition once the writer says so (rawOpenFailed).
        queueRawOpen(m_strTuneRawFileName, minutes, m_bHostFileFlag, nullptr);
        m_bRawOutputAsked = true;
        m_bRawWriterHeld = true;
        m_bRawOpenFailed = false;
        if (m_Hooks.writeRawScan)
            for (const PendingRawScan& p : pending) m_Hooks.writeRawScan(p.number, p.scan, p.block);
    });
}

namespace {
// A control state in which the instrument runs: its run clock goes on.
bool instrumentRuns(int readBack) {
    return readBack == MSIO_VI_RUNNING || readBack == MSIO_VI_STANDBY || readBack == MSIO_VI_OFF;
}
}  // namespace

bool CMSIO::rawOutputTakesScan() {
    if (m_ControlBlocks.empty()) return false;
    // A host run acquires from the instrument's read-back that it runs the
    // run on (stepHostRun): the scans before are not taken in at all.
    if (m_nRunMode == MSIO_ACQU_ACQUISITION) return true;
    const CMSIOControlBlock& cb0 = m_ControlBlocks[0];
    const int d = static_cast<int>(cb0.GetValue(MCBAcquControl));
    const int e = static_cast<int>(cb0.GetValue(MCBAcquControlRdbk));
    // The set control state prepares a run: the acquisition starts with the
    // run that the instrument starts when it is set running.
    const bool preparing = d == MSIO_VI_DOWNLOADING || d == MSIO_VI_PREPARINGFORRUN ||
                           d == MSIO_VI_READYFORRUN ||
                           (d == MSIO_VI_WAITINGFORCONTACTCLOSURE && e != MSIO_VI_RUNNING);
    if (!preparing) {
        m_bRawRunPreparing = false;
    } else if (!std::exchange(m_bRawRunPreparing, true)) {
        // Set to start (again): what the output took so far was of the
        // instrument's run before (a calibration acquisition is asked for
        // while the tune display's run goes on, and that run goes on until
        // the instrument takes the preparation; its clock is not the new
        // run's). The output is made again, for the run that starts.
        const unsigned taken =
            (m_bRawOutputOpen ? m_nOutputScans : 0u) + static_cast<unsigned>(m_PendingRawScans.size());
        if (taken > 0) {
            zx::debugOutput(zx::cformat(
                "The acquisition was set to start again: the %u scans taken for %s were of the "
                "instrument's run before it, and the file is made again for the run that starts.\n",
                taken, zx::mapPath(m_strTuneRawFileName).c_str()));
            m_PendingRawScans.clear();
            if (m_bRawOutputOpen && m_nOutputScans > 0) {
                // One file, one creation said: a creation of the output
                // given up here that fails is said by the one made again.
                m_nRawOutputMadeAgain = m_nRawOutput;
                queueRawClose();
                requestRawOutput();
            }
        }
        m_bRawAwaitsRun = true;
    }
    // A scan that comes after the preparation with a read-back in which the
    // instrument does not run was made before it.
    if (m_bRawAwaitsRun && !preparing && instrumentRuns(e)) m_bRawAwaitsRun = false;
    return !m_bRawAwaitsRun;
}

void CMSIO::stepOtherModes() {
    // The set control state's moves are followed with every step, also
    // when no scan comes: a file to be made again is made before the run.
    rawOutputTakesScan();
    if (m_nDownloadPhase == 2) {
        const CMSIOControlBlock& cb0 = m_ControlBlocks[0];
        int c = static_cast<int>(cb0.GetValue(MCBAcquMode));
        int d = static_cast<int>(cb0.GetValue(MCBAcquControl));
        int e = static_cast<int>(cb0.GetValue(MCBAcquControlRdbk));
        bool waits = false;
        if (d == MSIO_VI_RUNNING || d == MSIO_VI_STANDBY || d == MSIO_VI_OFF ||
            (d == MSIO_VI_WAITINGFORCONTACTCLOSURE && e == MSIO_VI_RUNNING)) {
            if (c != 0 && !m_bRawOutputOpen && !m_bRawOpenPending && !m_bRawOpenFailed) requestRawOutput();
            if (m_bStopAfterAnalysisTime &&
                m_ControlBlocks[0].GetValue(MCBAcquRTRdbk) >= m_dAnalysisTime) {
                SetMasterValueOnCurrentBlock(MCBAcquControl, MSIO_VI_POSTRUN);
                m_bStopAfterAnalysisTime = false;
            }
            m_bAcquiring = true;
        } else if (d == 0 || d == 1 || d >= 7) {
            FlushAndCloseRawFile();
            if (c == MSIO_ACQU_ACQUISITION && !m_bStopRequested) {
                const double rt = m_ControlBlocks[0].GetValue(MCBAcquRTRdbk);
                waits = (m_bStopAfterOtherDevice && !m_bOtherDeviceStopped) ||
                        (m_bStopAfterAnalysisTime && m_dAnalysisTime > rt);
            }
            if (!waits && c != 0) {
                m_bRawOpenFailed = false;
                ResetStopConditions();
                SetValue(0, SEQGCProbeRamp, 0);
                SetProbeRampActive(false);
                SetMasterValueOnCurrentBlock(MCBAcquMode, 0);
                PostReinitAndUpdateLists();
                setSourceSaverDisabled(false);
            }
        }
        const CMSIOControlBlock& now = m_ControlBlocks[0];
        c = static_cast<int>(now.GetValue(MCBAcquMode));
        const int g = static_cast<int>(now.GetValue(MCBAcquModeRdbk));
        d = static_cast<int>(now.GetValue(MCBAcquControl));
        e = static_cast<int>(now.GetValue(MCBAcquControlRdbk));
        const int n = CMSIOControlBlock::NextAcquControl(c, d, e);
        if (c == g && !waits && n != d) SetMasterValueOnCurrentBlock(MCBAcquControl, n);
    }
    if (m_StateTimer.TimeElapsed(kIdleInterval)) RunIdleProcessing();
}
