// The run driver and the engine's services: messages to the page and the
// main window, output, message boxes, sleeps, the instrument's preparation
// and the restore at the end of a job.
#include "velorin/autotune/AutotuneRun.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "diagsheet/TuneReport.h"
#include "instlink/MSMethod.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/com/comerror.h"
#include "tunecal/AutotuneTables.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/link/FrameRegistry.h"
#include "velorin/link/ServerLink.h"
#include "widgetry/core/TextFile.h"

namespace autotune {

UINT WmStatusChanged() {
    static const UINT m = zx::msg::registerWindowMessage("WM_STATUSCHANGED");
    return m;
}
UINT WmOutputMessage() {
    static const UINT m = zx::msg::registerWindowMessage("WM_OUTPUTMESSAGE");
    return m;
}
UINT WmLockDisplay() {
    static const UINT m = zx::msg::registerWindowMessage("WM_MSIO_LOCKDISPLAY");
    return m;
}
UINT WmMethodChanged() {
    static const UINT m = zx::msg::registerWindowMessage("WM_MSIO_METHODCHANGED");
    return m;
}
UINT WmAutoNormaliseDisplay() {
    static const UINT m = zx::msg::registerWindowMessage("WM_MSIO_AUTONORMALISEDISPLAY");
    return m;
}

std::string OperatorTuneCopyPath() {
    std::string install;
    CMSStrings::GetInstallPath(install);
    return install + "\\cali\\methods\\operator.tune";
}

namespace {

// Why a tune parameter file could not be opened or saved, from the
// storage's result.
std::string storageReason(HRESULT hr) {
    switch (hr) {
    case STG_E_FILENOTFOUND:
    case STG_E_PATHNOTFOUND: return "the file is missing";
    case STG_E_ACCESSDENIED: return "the file or its folder cannot be written";
    case STG_E_SHAREVIOLATION:
    case STG_E_LOCKVIOLATION: return "another program has the file open";
    case STG_E_MEDIUMFULL: return "the disk is full";
    case STG_E_FILEALREADYEXISTS:
    case STG_E_INVALIDHEADER:
    case STG_E_DOCFILECORRUPT: return "the file is no tune parameter file or is damaged";
    default: return zx::cformat("the file cannot be written (0x%08X)", unsigned(hr));
    }
}

}  // namespace

bool WriteTunedValues(const std::string& path, const CMSIOControlBlock& tuned, std::string& reason) {
    reason.clear();
    std::string storageName;
    CMSStrings::GetStorageName(storageName);
    std::vector<std::pair<int, double>> values;
    for (MSIOCBDataMember m : kTunedMembers) values.emplace_back(int(m), tuned.GetValue(m));
    CStorageEnh storage;
    // A reader (the server reads the default tune file's default blocks
    // whenever it copies the instrument's settings) holds it only briefly.
    for (int tries = 0;; ++tries) {
        if (storage.Open(path, storageName, false, false)) break;
        const HRESULT hr = storage.GetLastResult();
        if ((hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION) && tries < 40) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The file opens, but holds nothing of this instrument.
        reason = SUCCEEDED(hr) || (hr == STG_E_FILENOTFOUND && std::filesystem::exists(zx::mapPath(path)))
                     ? "the file is no tune parameter file of this instrument"
                     : storageReason(hr);
        return false;
    }
    std::string error;
    const bool edited = CMSMethodFile::SetControlBlockValues(storage, values, error);
    storage.Close();
    const HRESULT hr = storage.GetLastResult();
    if (FAILED(hr)) {
        reason = storageReason(hr);
        return false;
    }
    if (!edited) {
        // The data model's sentence as a part of this one.
        reason = error.empty() ? std::string("the file cannot be written") : error;
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
        return false;
    }
    return true;
}

int FailureStatusOf(int mode) {
    switch (mode) {
    case 0: return STAGE_AUTOTUNE_FAILED;
    case 1: return STAGE_CALIBRATION_FAILED;
    case 2: return STAGE_MANUAL_FAILED;
    case 3: return STAGE_ION_CHECK_FAILED;
    default: return 0;
    }
}

}  // namespace autotune

using namespace autotune;

namespace {

// At most 1024 characters, as the header's buffers hold.
std::string limited(std::string text) {
    if (text.size() > 1023) text.resize(1023);
    return text;
}

std::string userName() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_name) return out->pw_name;
    const char* u = std::getenv("USER");
    return u ? u : "";
}

std::string computerName() {
    char host[1024] = {};
    return gethostname(host, sizeof host - 1) == 0 ? host : "";
}

}  // namespace

// What the calibration class asks of the server, through the server link.
// A server error is noted and answered as "unknown": the calibration then
// fails, and an update that cannot be made is simply not made.
class CAutotuneRun::CalibrationLink : public CCalibrationLink {
public:
    explicit CalibrationLink(CAutotuneRun& run) : m_Run(run) {}
    int GetInstrumentTypeID() override {
        try {
            return MSIOHelper().GetInstrumentTypeID();
        } catch (const zx::com::ComError& e) {
            m_Run.noteServerError(e);
            return -1;
        }
    }
    void UpdateCalibration() override {
        m_Run.guarded([] { MSIOHelper().UpdateCalibration(); });
    }
    void UpdateScanSpeedCompensation() override {
        m_Run.guarded([] { MSIOHelper().UpdateScanSpeedCompensation(); });
    }
    void UpdateGainEqualisation() override {
        m_Run.guarded([] { MSIOHelper().UpdateGainEqualisation(); });
    }

private:
    CAutotuneRun& m_Run;
};

CAutotuneRun::CAutotuneRun(CEngineClock* clock) : m_pClock(clock), m_pOutput(&m_strOwnOutput) {
    if (!m_pClock) {
        m_pOwnClock = std::make_unique<CSystemEngineClock>();
        m_pClock = m_pOwnClock.get();
    }
    m_pWatched = std::make_unique<WatchedClock>(*m_pClock);
    m_pClock = m_pWatched.get();
    m_pCalLink = std::make_unique<CalibrationLink>(*this);
    m_pSettings = std::make_unique<CAutotune>(m_pCalLink.get());
    m_dwBoxThread = GetCurrentThreadId();
    // Run makes the job's own; this one serves the steps tested alone.
    m_pReport = std::make_unique<CTuneReportFile>();
    CMSStrings::GetDefaultStorage(m_strDefaultTuneFile);
    m_dCurrentLowMass = 0;
    m_dCurrentHighMass = 2000;
}

CAutotuneRun::~CAutotuneRun() {
    if (m_pStatusLog) m_pStatusLog->Close();
}

// ---- the page's surface ---------------------------------------------------------------

void CAutotuneRun::RequestStop() {
    m_bStop.store(true, std::memory_order_release);
    m_pClock->Wake();
}

void CAutotuneRun::Leave() {
    m_bLeaving.store(true, std::memory_order_release);
    RequestStop();
}

void CAutotuneRun::AcceptResults() { m_bAccept.store(true, std::memory_order_release); }

void CAutotuneRun::RestoreSettings() { m_pSettings->RestoreSettings(); }

bool CAutotuneRun::PrintReport() {
    if (!m_ReportPrinter || m_strReportPath.empty()) return false;
    m_ReportPrinter(m_strReportPath);
    return true;
}

void CAutotuneRun::SetMessageBoxFunction(MessageBoxFunction fn) { m_BoxFunction = std::move(fn); }
void CAutotuneRun::SetReportPrinter(ReportPrinter fn) { m_ReportPrinter = std::move(fn); }

void CAutotuneRun::Attach(std::string* output, zx::msg::MessageTarget* page) {
    m_pPage = page;
    if (page && output) {
        m_pOutput = output;
    } else {
        m_pPage = nullptr;
        m_pOutput = &m_strOwnOutput;
        WriteStatusLog(true, {});
    }
}

void CAutotuneRun::LoadSettings() {
    m_pSettings->LoadSettings();
    m_bSettingsLoaded = true;
    m_dCurrentLowMass = setting("AutoCalScanLoMass");
    m_dCurrentHighMass = setting("AutoCalScanHiMass");
    m_dPressuriseTime = setting("AutoCalScanPressuriseTime");
}

// ---- server errors -------------------------------------------------------------------------

void CAutotuneRun::noteServerError(const std::exception& e) {
    // The server's refusal while a host run holds the instrument is no
    // error of its: the job says the take-over (its next look, or failJob).
    if (IsHostRunRefusal(e)) return;
    m_bServerError = true;
    // A server that has gone, or does not answer, fails every call of the
    // job's wind-down the same way.
    LogServerErrorOnce(m_LoggedServerErrors, e);
}

void CAutotuneRun::guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        noteServerError(e);
    }
}

void CAutotuneRun::failJob(const std::exception& e) {
    // The instrument fell silent, or another program took it: no server
    // error.
    // The server that refused a step of the job because a host run holds
    // the instrument: taken, as a look would have found it.
    const bool refused = IsHostRunRefusal(e);
    const bool taken = refused || dynamic_cast<const InstrumentTaken*>(&e) != nullptr;
    if (taken) m_bTaken = true;
    const bool silent = taken || dynamic_cast<const InstrumentSilent*>(&e) != nullptr;
    const std::string said = refused ? InstrumentTakenText() : std::string(e.what());
    // A server that does not answer: its error says so, naming it.
    const auto* com = dynamic_cast<const zx::com::ComError*>(&e);
    const bool notAnswering = com && com->Error() == RPC_E_TIMEOUT;
    if (silent)
        CMSStrings::WriteLog(0, "Autotune: %s", said.c_str());
    else
        noteServerError(e);
    m_bJobFailed = true;
    guarded([&] {
        SetOutput(silent || notAnswering ? said : std::string("Instrument server error: ") + said);
        FlushOutput();
        if (const int code = FailureStatusOf(m_nRunMode)) SendStatus(code);
    });
}

double CAutotuneRun::cbValue(MSIOCBDataMember member) {
    double v = 0;
    MSIOHelper().GetControlBlockValue(0, member, v);
    return v;
}

void CAutotuneRun::setCb(MSIOCBDataMember member, double value) { MSIOHelper().SetControlBlockValue(0, member, value); }

std::string CAutotuneRun::autosavePath() const { return m_pSettings->m_strInstallPath + "\\cali\\methods\\autosave.tune"; }

// ---- output, messages and sleeps -----------------------------------------------------------

void CAutotuneRun::SetOutput(std::string text) { *m_pOutput = std::move(text); }
void CAutotuneRun::AppendOutput(const std::string& text) { *m_pOutput += text; }

void CAutotuneRun::SendStatus(int code) {
    // A stage's verdict, or the next stage's start, comes from a job that
    // still holds the instrument.
    m_pWatched->LookNow();
    if (m_pPage) zx::msg::sendMessage(m_pPage, WmStatusChanged(), static_cast<WPARAM>(code), 0);
}

void CAutotuneRun::FlushOutput() {
    if (m_pPage)
        zx::msg::sendMessage(m_pPage, WmOutputMessage(), 0, 0);
    else
        WriteStatusLog(false, *m_pOutput);
}

void CAutotuneRun::FlushDetailOutput() {
    if (GetCurrentUserTuneViewMode() <= 1) FlushOutput();
}

void CAutotuneRun::ShowMessage(const std::string& text) {
    if (IsStopRequested() || !m_pPage) return;
    showBox(text);
}

void CAutotuneRun::showBox(const std::string& text) {
    // Shown by the thread that built the run while this one waits; the
    // call keeps its own copies: a wait of that thread for this one
    // releases this one while the box may still be up.
    zx::msg::callOnThread(m_dwBoxThread, [text, caption = m_strCaption, box = m_BoxFunction] {
        if (box)
            box(text, caption, zx::prompt::MB_OK);
        else
            zx::prompt::messageBox(text, caption, zx::prompt::MB_OK);
    });
}

void CAutotuneRun::LockDisplay(bool on) {
    if (GetCurrentUserTuneViewMode() == 0) return;
    if (zx::msg::MessageTarget* main = MSIOHelper().GetMainWindow())
        zx::msg::sendMessage(main, WmLockDisplay(), on ? 1 : 0, 0);
}

void CAutotuneRun::SetAutoNormaliseDisplay(bool on, int* previous) {
    zx::msg::MessageTarget* main = MSIOHelper().GetMainWindow();
    if (!main) return;
    if (previous)
        zx::msg::sendMessage(main, WmAutoNormaliseDisplay(), on ? 1 : 0, reinterpret_cast<LPARAM>(previous));
    else
        zx::msg::postMessage(main, WmAutoNormaliseDisplay(), on ? 1 : 0, 0);
}

bool CAutotuneRun::SleepWithStop(int ms) {
    for (int slept = 0; slept < ms; slept += static_cast<int>(kSleepStepMs)) {
        m_pClock->Sleep(kSleepStepMs, m_bStop, SleepKind::Pause);
        if (IsStopRequested()) return true;
    }
    return false;
}

void CAutotuneRun::OpenRunLog() {
    const char* prefix = m_nRunMode == 2 ? "\\Manualcal" : m_nRunMode == 3 ? "\\file_ion" : "\\autoecal_";
    OpenMSLogFile(m_pSettings->m_strInstallPath + "\\cali\\report" + prefix);
}

void CAutotuneRun::WaitForUserDecision() {
    if (!m_pPage) {
        m_bStop.store(true, std::memory_order_release);
        return;
    }
    while (!IsStopRequested()) m_pClock->Sleep(1000, m_bStop, SleepKind::Poll);
}

// ---- the run ---------------------------------------------------------------------------

bool CAutotuneRun::Run(int mode, std::string* output, zx::msg::MessageTarget* page) {
    m_nRunMode = mode;
    m_pSettings->m_nRunMode = mode;
    m_pReport = std::make_unique<CTuneReportFile>();
    Attach(output, page);
    bool result = false;
    bool normalised = false;
    int kept = 0;
    try {
        CTuneHeader& header = m_pReport->GetHeader();
        m_nInstrumentTypeID = MSIOHelper().GetInstrumentTypeID();
        header.TypeID = static_cast<eMSIO_InstrumentTypeID>(m_nInstrumentTypeID);
        std::string name;
        if (CMSStrings::GetInstrumentName(name)) header.Instrument = limited(name);
        header.SerialNumber = limited(CMSStrings::GetSerialNumber());
        header.UserFieldName = limited(CMSStrings::GetUserFieldName());
        header.UserFieldValue = limited(CMSStrings::GetUserFieldValue());
        header.UserName = limited(userName());
        header.ComputerName = limited(computerName());
        OpenRunLog();
        LockDisplay(true);
        SetOutput("Engineer mode enabled.");
        FlushDetailOutput();
        m_pSettings->m_dwFailureWord = 0;
        CTuneCalibration& record = m_pReport->GetCalibration(6);

        if (mode == 2) {
            LoadSettings();
            record.TuneType = mode;
            m_pSettings->m_pCalibration[6] = std::make_unique<CVelorinCalibration>(m_pCalLink.get());
            CVelorinCalibration& cal = *m_pSettings->m_pCalibration[6];
            m_dCurrentLowMass = m_pSettings->m_dTypeLowMass[6];
            m_dCurrentHighMass = m_pSettings->m_dTypeHighMass[6];
            const double scanTime = m_pSettings->m_dTypeScanTime[6];
            const double rate = scanTime != 0 ? (m_dCurrentHighMass - m_dCurrentLowMass) / scanTime : 0;
            m_pSettings->KeyOf(CAutotune::Key::Calibration)
                .Read("ReferenceFileManual", m_pSettings->m_strTypeReferenceFile[6]);
            SetPassReferenceFile(6);
            cal.ReadFileNames();
            ReportPassHeader(6);
            m_pSettings->m_dwFailureWord |=
                cal.Calibrate(6, &record, mode, rate, setting("IntensityThresholdFactor"));
            cal.StoreResults(6);
            WriteCalibrationReport();
            result = m_pSettings->m_dwFailureWord == 0;
            SendStatus(result ? STAGE_MANUAL_SUCCESSFUL : STAGE_MANUAL_FAILED);
        } else if (mode == 3) {
            m_strCaption = "Ion Abundance Check";
            LoadSettings();
            m_pSettings->m_pCalibration[6] = std::make_unique<CVelorinCalibration>(m_pCalLink.get());
            result = RunIonAbundanceCheck();
            WriteCalibrationReport();
            SendStatus(result ? STAGE_ION_CHECK_SUCCESSFUL : STAGE_ION_CHECK_FAILED);
        } else {
            // The job's stages, to its wind-down: every wait, and every
            // status, looks at whether another program took the instrument.
            const Watching watching(*m_pWatched);
            if (mode == 0 || mode == 1) {
                SetOutput(std::string(kRunTitles[static_cast<size_t>(mode)]));
                FlushDetailOutput();
            }
            LoadSettings();
            // Before anything of the instrument changes.
            m_bModifiedAtStart = MSIOHelper().GetModifiedFlag();
            normalised = true;
            SetAutoNormaliseDisplay(true, &kept);
            SendStatus(STAGE_SETUP_INITIALIZING);
            CloseCalibrantValves();
            std::string message;
            // Reference files that cannot be used fail the job before the
            // instrument is touched, not after its acquisitions.
            const bool prepared = CheckReferenceFiles(message) && PrepareRun(message);
            if (!prepared || !CheckInstrumentReady(message)) {
                m_bJobFailed = true;
                SetOutput(message);
                FlushOutput();
                SendStatus(STAGE_SETUP_FAILED);
            } else {
                SendStatus(STAGE_SETUP_SUCCESSFUL);
                SetOutput("Removing current calibration ...");
                FlushDetailOutput();
                MSIOHelper().UpdateCalibration();
                if (setting("DoScanSpeedCompensation") != 0) {
                    SetOutput("Removing scan speed compensation ...");
                    FlushDetailOutput();
                    for (int type : {4, 5}) {
                        DWORD count = 3;
                        double k0 = 0, k1 = 1, k2 = 0;
                        CMSStrings::SetScanSpeedCompensationFormula(type, count, k0, k1, k2);
                    }
                }
                MSIOHelper().UpdateScanSpeedCompensation();
                ShowMessage(zx::cformat("About to initiate injection sequence ... Insure that\r\npump is switched on "
                                        "and flow rate is set to %d %s.",
                                        static_cast<int>(setting("AutoPumpFlowRate")),
                                        settingText("AutoPumpFlowUnits").c_str()));
                SendStatus(STAGE_START_TIMER);
                if (mode == 0) {
                    SetOutput("Autotune run time is about 15 minutes.");
                    FlushOutput();
                    const auto& table = CAutotune::ResolutionParameters();
                    setCb(MCBLMResMidPoint, table[0].start);
                    setCb(MCBHMResMidPoint, table[1].start);
                    setCb(MCBLinearityAdjust, table[2].start);
                    const CRegistryKey& key = m_pSettings->KeyOf(CAutotune::Key::Autotune);
                    const std::pair<const char*, double> tuneStart[] = {
                        {"TuneRFLensBias", 0.5}, {"TuneIonEnergy", 0.5}, {"TuneIonEnergyRamp", 0.3}};
                    const MSIOCBDataMember tuneMembers[] = {CBLCRFLensBias, CBIonEnergy, CBIonEnergyRamp};
                    for (size_t i = 0; i < 3; ++i) {
                        double v = tuneStart[i].second;
                        if (key.Read(tuneStart[i].first, v) != ERROR_SUCCESS) key.Write(tuneStart[i].first, v);
                        setCb(tuneMembers[i], v);
                    }
                    setCb(CBLMRes, 12.5);
                    setCb(CBHMRes, 12.5);
                    result = DeepTune() && ResolutionTune() && Calibrate();
                    SendStatus(result ? STAGE_AUTOTUNE_SUCCESSFUL : STAGE_AUTOTUNE_FAILED);
                } else if (mode == 1) {
                    SetOutput("Calibration run time is approximately 10 minutes.");
                    FlushOutput();
                    result = Calibrate();
                } else {
                    m_bJobFailed = true;
                    SetOutput("Autotune choice error.");
                    FlushOutput();
                }
            }
        }
    } catch (const std::exception& e) {
        failJob(e);
        result = false;
    }
    if (mode == 2 || mode == 3)
        endOfManualJob();
    else
        restoreAtEnd(result, normalised, kept);
    return result;
}

void CAutotuneRun::endOfManualJob() {
    WaitForUserDecision();
    if (!AreResultsAccepted() && m_bSettingsLoaded) {
        RestoreSettings();
        guarded([] { MSIOHelper().UpdateCalibration(); });
        guarded([] { MSIOHelper().UpdateScanSpeedCompensation(); });
    }
    guarded([&] { LockDisplay(false); });
    CloseMSLogFile();
    if (m_pStatusLog) m_pStatusLog->Close();
}

// The end of a job of modes 0 and 1: report, the operator's decision, then
// keep or restore. Only what the job saved is written back.
void CAutotuneRun::restoreAtEnd(bool result, bool normalised, int kept) {
    if (!IsStopRequested()) guarded([&] { WriteCalibrationReport(); });
    CloseMSLogFile();
    if (normalised) SetAutoNormaliseDisplay(kept != 0, nullptr);
    // The values the job tuned, as its stages left them (a host run that
    // takes the instrument while the job waits for the decision holds its
    // own).
    InstrumentBack back;
    bool haveTuned = false;
    guarded([&] { haveTuned = MSIOHelper().GetControlBlock(0, back.tuned); });
    // A job a host run took the instrument from has failed: no decision of
    // the operator's changes what goes back, so its put-back does not wait
    // for one. It waits for the run's end and is made then, with nobody's
    // action, while the page is still up (which says so).
    if (m_bTaken) putBackAtEnd(back, false, true);
    WaitForUserDecision();
    if (!m_bTaken) putBackAtEnd(back, result && AreResultsAccepted() && haveTuned, false);

    guarded([&] { LockDisplay(false); });
    if (m_pStatusLog) m_pStatusLog->Close();
}

void CAutotuneRun::putBackAtEnd(InstrumentBack& back, bool accepted, bool tookOver) {
    // Off the instrument: the tuned values of an accepted job into the
    // settings and, those of a full system autotune, into the operator's
    // tune file too, and nothing else of it changes (those of a mass-scale
    // calibration are the autotune method's conditions, no tune of the
    // operator's: they go on the instrument only); otherwise the settings
    // and the calibration from their backups.
    back.tunedWritten = accepted;
    // (The job's own resolution tune, before the settings come back.)
    back.mastersBack = !back.tunedWritten && !m_pSettings->m_bResolutionTuneSuccessful && m_bMastersSaved;
    if (back.tunedWritten) {
        m_pSettings->StoreTunedValues(back.tuned);
        if (m_nRunMode == 0) back.fileTuned = writeTunedValuesToTuneFile(back.tuned);
    } else if (m_bSettingsLoaded) {
        RestoreSettings();
    }

    // On the instrument, now or, while a host run holds it, once the run
    // has left it (the calibration the settings hold now among it).
    back.tuneKept = m_bOperatorTuneKept;
    back.modifiedAtStart = m_bModifiedAtStart;
    back.operateSaved = m_bOperateSaved;
    back.operate = m_dSavedOperate;
    back.nitrogen = m_dSavedNitrogen;
    back.masters = m_dSavedMasters;
    back.acquisitionFileSet = m_bAcquisitionFileSet;
    back.tuneRawFile = m_pSettings->m_strTuneRawFileName;
    back.scanEventsSaved = m_bScanEventsSaved;
    back.scanning = m_SavedSEScan;
    const PutBackRecord record = back.Record();
    PutBackUnlessHostRunHolds(std::move(back), [this](const std::function<void()>& fn) { guarded(fn); }, record,
                              tookOver);
    if (tookOver)
        guarded([&] {
            SetOutput(PutBackAfterTheRunText());
            FlushOutput();
        });

    CMSStrings::SetDefaultStorage(m_strDefaultTuneFile);
    velorin::SetFrameTitle(velorin::kMainFrameClass, zx::mapPath(m_strDefaultTuneFile) + " - Velorin");
}

void CAutotuneRun::InstrumentBack::operator()(const Guard& guarded) const {
    auto setCb = [](MSIOCBDataMember member, double value) { MSIOHelper().SetControlBlockValue(0, member, value); };
    // The instrument runs the operator's tune again, unsaved changes and
    // all, from the copy the job's start kept (never the autotune method:
    // the job is over). A copy that cannot be loaded leaves the server's
    // default tune file applied, which is the operator's as saved: their
    // changes not saved are not back.
    bool restored = false;
    if (tuneKept)
        guarded(kOperatorTuneStep, [&] {
            restored = MSIOHelper().ImportTuneCopy(OperatorTuneCopyPath());
            if (!restored)
                throw NotPutBack(zx::cformat(
                    "the operator's tune could not be loaded from its copy %s: the instrument "
                    "runs the tune file as it was last saved, without the changes not saved "
                    "before the job",
                    zx::mapPath(OperatorTuneCopyPath()).c_str()));
        });
    // The operator's tune as it runs again, before tuned values go on top
    // of it.
    CMSIOControlBlock operatorTune;
    bool haveOperatorTune = false;
    if (tunedWritten && restored) guarded([&] { haveOperatorTune = MSIOHelper().GetControlBlock(0, operatorTune); });
    guarded("Operate, Nitrogen Gas and the calibrant's valves", [&] {
        if (operateSaved) {
            setCb(CBOperate, operate);
            setCb(CBLCNitrogen, nitrogen);
        }
        setCb(CBLCCalResPress, 0);
        setCb(CBLCSwitchFlow, 0);
    });
    if (tunedWritten) {
        guarded("the tuned values", [&] {
            for (MSIOCBDataMember m : kTunedMembers) setCb(m, tuned.GetValue(m));
        });
    } else if (mastersBack) {
        guarded("the RF frequency and the resolution settings", [&] {
            const MSIOCBDataMember members[] = {MCBRFFrequency, MCBLinearityAdjust, MCBLMResMidPoint,
                                                MCBHMResMidPoint};
            for (size_t i = 0; i < 4; ++i) setCb(members[i], masters[i]);
        });
    }
    // The calibration from before the job (its settings restored), sent to
    // the instrument again; an accepted job's passes sent its own.
    if (!tunedWritten)
        guarded("the mass calibration", [] {
            MSIOHelper().UpdateCalibration();
            MSIOHelper().UpdateScanSpeedCompensation();
        });

    // The acquisition file name back at the tune raw file (an acquisition's
    // end put it back, unless a host run that took the instrument held its
    // own raw file then).
    if (acquisitionFileSet)
        guarded("the acquisition file name", [&] {
            std::string held;
            if (MSIOHelper().GetAcquisitionFilename(held) && held != tuneRawFile)
                MSIOHelper().SetAcquisitionFilename(tuneRawFile);
        });

    guarded("which scan events scan", [&] {
        if (!scanEventsSaved) return;
        double last = 0;
        MSIOHelper().GetControlBlockValue(0, MCBLastScanEvent, last);
        if (last + 1 == static_cast<double>(scanning.size()))
            for (size_t i = 0; i < scanning.size(); ++i)
                MSIOHelper().SetScanEventValue(static_cast<uint32_t>(i), SEScan, scanning[i]);
    });
    // The instrument holds the operator's tune as the job found it: it is
    // as modified as it was then, so the question at exit comes as it would
    // have. Accepted tuned values the operator's file now holds change
    // nothing of that; those it does not hold are changes not saved, but
    // only where they differ from what the file holds (a passing mass-scale
    // calibration often leaves every one as it was). Unmodified, the
    // operator's tune is what the file holds, so a tuned value that equals
    // its value there changes nothing to save.
    if (tunedWritten && !fileTuned && tuneKept) {
        bool modified = true;
        if (restored && haveOperatorTune && !modifiedAtStart) {
            modified = false;
            for (MSIOCBDataMember m : kTunedMembers)
                if (tuned.GetValue(m) != operatorTune.GetValue(m)) modified = true;
        }
        guarded("whether the tune has changes not saved",
                [&] { MSIOHelper().SetModifiedFlag(modified); });
    } else if (restored)
        guarded("whether the tune has changes not saved",
                [&] { MSIOHelper().SetModifiedFlag(modifiedAtStart); });
    // The source saver free again.
    if (const auto& inhibit = MSIOHelper().GetSourceSaverInhibitSetter()) inhibit(false);
}

autotune::PutBackRecord CAutotuneRun::InstrumentBack::Record() const {
    autotune::PutBackRecord r("job");
    r.SetFlag("tuneKept", tuneKept);
    r.SetFlag("modifiedAtStart", modifiedAtStart);
    r.SetFlag("operateSaved", operateSaved);
    r.SetNumber("operate", operate);
    r.SetNumber("nitrogen", nitrogen);
    r.SetFlag("tunedWritten", tunedWritten);
    std::vector<double> values;
    for (MSIOCBDataMember m : kTunedMembers) values.push_back(tuned.GetValue(m));
    r.SetNumbers("tuned", values);
    r.SetFlag("fileTuned", fileTuned);
    r.SetFlag("mastersBack", mastersBack);
    r.SetNumbers("masters", std::vector<double>(masters.begin(), masters.end()));
    r.SetFlag("acquisitionFileSet", acquisitionFileSet);
    r.SetText("tuneRawFile", tuneRawFile);
    r.SetFlag("scanEventsSaved", scanEventsSaved);
    r.SetNumbers("scanning", scanning);
    return r;
}

std::optional<CAutotuneRun::InstrumentBack> CAutotuneRun::InstrumentBack::FromRecord(
    const autotune::PutBackRecord& r, std::string& why) {
    constexpr double kHuge = std::numeric_limits<double>::max();
    autotune::RecordFields f(r);
    InstrumentBack b;
    b.tuneKept = f.Flag("tuneKept");
    b.modifiedAtStart = f.Flag("modifiedAtStart");
    b.operateSaved = f.Flag("operateSaved");
    b.operate = f.Member("operate", CBOperate);
    b.nitrogen = f.Member("nitrogen", CBLCNitrogen);
    b.tunedWritten = f.Flag("tunedWritten");
    // (Written whether or not they go on the instrument: those that do lie
    // within their members' limits.)
    const std::vector<double> values =
        f.Numbers("tuned", std::size(kTunedMembers), std::size(kTunedMembers), -kHuge, kHuge);
    for (size_t i = 0; b.tunedWritten && i < values.size(); ++i) {
        const MSIOCBDataMember m = kTunedMembers[i];
        if (const auto [min, max] = autotune::MemberLimits(m); values[i] < min || values[i] > max) {
            why = zx::cformat("\"tuned\" holds a value out of its member's limits (%g)", values[i]);
            return std::nullopt;
        }
        b.tuned.SetValue(m, values[i]);
    }
    b.fileTuned = f.Flag("fileTuned");
    b.mastersBack = f.Flag("mastersBack");
    const std::vector<double> masters =
        f.Numbers("masters", b.masters.size(), b.masters.size(), -kHuge, kHuge);
    const MSIOCBDataMember masterMembers[] = {MCBRFFrequency, MCBLinearityAdjust, MCBLMResMidPoint,
                                              MCBHMResMidPoint};
    for (size_t i = 0; i < masters.size(); ++i) {
        const auto [min, max] = autotune::MemberLimits(masterMembers[i]);
        if (b.mastersBack && (masters[i] < min || masters[i] > max)) {
            why = zx::cformat("\"masters\" holds a value out of its member's limits (%g)",
                              masters[i]);
            return std::nullopt;
        }
        b.masters[i] = masters[i];
    }
    b.acquisitionFileSet = f.Flag("acquisitionFileSet");
    b.tuneRawFile = f.Text("tuneRawFile");
    b.scanEventsSaved = f.Flag("scanEventsSaved");
    // Scan events are numbered up to 510; each scans or not.
    b.scanning = f.Numbers("scanning", 0, MaxScanEvents, 0, 1);
    if (f.Ok() && b.acquisitionFileSet && b.tuneRawFile.empty()) {
        why = "\"tuneRawFile\" is empty";
        return std::nullopt;
    }
    if (!f.Ok()) {
        why = f.Why();
        return std::nullopt;
    }
    return b;
}

autotune::PutBack CAutotuneRun::ReadInstrumentBack(const autotune::PutBackRecord& record,
                                                   std::string& why) {
    std::optional<InstrumentBack> back = InstrumentBack::FromRecord(record, why);
    if (!back) return {};
    return std::move(*back);
}

bool CAutotuneRun::writeTunedValuesToTuneFile(const CMSIOControlBlock& tuned) {
    std::string reason;
    if (WriteTunedValues(m_strDefaultTuneFile, tuned, reason)) return true;
    const std::string file = zx::mapPath(m_strDefaultTuneFile);
    CMSStrings::WriteLog(0, "Autotune: the tuned values could not be written into %s: %s", file.c_str(),
                         reason.c_str());
    showBox(zx::cformat("The tuned values could not be written into the tune file %s: %s.\r\nThe instrument "
                        "runs them; File > Save stores them in the file with the rest of the current tune.",
                        file.c_str(), reason.c_str()));
    return false;
}

// ---- preparation ---------------------------------------------------------------------------

bool CAutotuneRun::PrepareRun(std::string& reason) {
    reason.clear();
    if (IsStopRequested()) return false;
    SendStatus(STAGE_SETUP_IN_PROGRESS);
    // Scan events are numbered up to 510.
    const double last = cbValue(MCBLastScanEvent);
    const size_t count = last >= 0 && last <= 510 ? static_cast<size_t>(last) + 1 : 0;
    m_SavedSEScan.assign(count, 0);
    for (size_t i = 0; i < count; ++i)
        MSIOHelper().GetScanEventValue(static_cast<uint32_t>(i), SEScan, m_SavedSEScan[i]);
    m_bScanEventsSaved = true;

    m_dSavedOperate = cbValue(CBOperate);
    m_dSavedNitrogen = cbValue(CBLCNitrogen);
    m_bOperateSaved = true;
    m_pSettings->m_bResolutionTuneSuccessful = false;
    const MSIOCBDataMember masters[] = {MCBRFFrequency, MCBLinearityAdjust, MCBLMResMidPoint, MCBHMResMidPoint};
    for (size_t i = 0; i < 4; ++i) m_dSavedMasters[i] = cbValue(masters[i]);
    m_bMastersSaved = true;

    // The operator's tune, unsaved changes and all, is kept in a file of
    // the job's own before anything of it is changed (never in the
    // operator's tune file: only the operator saves into that); then the
    // server loads the autotune method without saving anything first. A
    // tune that cannot be kept fails the job before anything changed; a
    // method that cannot be loaded fails it at once, and the end of the job
    // loads the kept tune again.
    const std::string copy = OperatorTuneCopyPath();
    std::string refused;  // the disk's reason, as the server gives it
    bool kept = false;
    try {
        kept = MSIOHelper().ExportTuneCopy(copy);
    } catch (const zx::com::ComError& e) {
        refused = TuneFileRefusal(e);
        if (refused.empty()) throw;
    }
    if (!kept && !refused.empty()) {
        reason = zx::cformat("The instrument's tune cannot be kept in %s while the job runs: %s\r\nNothing was "
                             "changed; start the job again once the disk takes the file.",
                             zx::mapPath(copy).c_str(), refused.c_str());
        return false;
    }
    if (!kept) {
        reason = zx::cformat("The instrument's tune cannot be kept in %s while the job runs: the folder is "
                             "missing or cannot be written.\r\nNothing was changed; make the folder writable "
                             "and start the job again.",
                             zx::mapPath(copy).c_str());
        return false;
    }
    m_bOperatorTuneKept = true;
    PendingPutBack::ForgetUndone("a job kept the operator's tune anew");
    if (!MSIOHelper().ImportTuneFile(autosavePath(), false)) {
        reason = zx::cformat("The autotune method %s cannot be loaded: the file is missing or is not a "
                             "tune parameter file of this instrument.\r\nThe instrument keeps its tune; "
                             "reinstall the calibration files and start the job again.",
                             zx::mapPath(autosavePath()).c_str());
        return false;
    }
    const bool result = PrepareAutotuneMethod();
    setCb(CBOperate, 1);
    setCb(CBLCNitrogen, 1);
    m_pClock->Sleep(1000, m_bStop, SleepKind::Pause);
    return result;
}

bool CAutotuneRun::PrepareAutotuneMethod() {
    if (IsStopRequested()) return false;
    MSIOHelper().AutoTuneMethodReset(m_dCurrentLowMass, m_dCurrentHighMass, setting("AutoCalProbeTemp"),
                                     m_pSettings->m_dDetectorVoltage, m_pSettings->m_bLowMassOption,
                                     m_dPressuriseTime, setting("AutoInjectionTime"));
    setCb(MCBAcquMode, MSIO_ACQU_TUNE);
    setCb(MCBAcquControl, MSIO_VI_DOWNLOADING);
    if (zx::msg::MessageTarget* main = MSIOHelper().GetMainWindow())
        zx::msg::postMessage(main, WmMethodChanged(), 0, 0);
    LockDisplay(true);
    return true;
}

// ---- tune peaks of the report ----------------------------------------------------------------

int CAutotuneRun::MeasureTunePeak(double centre, double width, int number, int64_t reference,
                                  std::span<const int64_t> samples) {
    ScanPeak best;
    int retained = 0;
    const int result = FindPeaksInWindow(centre, width, reference, samples, retained, best);
    CTunePeak& peak = m_pReport->GetPeak(static_cast<DWORD>(number));
    const CTunePeak& first = m_pReport->GetPeak(0);
    peak.Active = true;
    peak.Mass = best.apex;
    peak.Intensity = best.height;
    if (first.Intensity > 0) peak.RelInt = 100 * peak.Intensity / first.Intensity;
    peak.Width = best.tenthWidth;
    peak.StartMass = centre - width / 2;
    peak.EndMass = peak.StartMass + width;
    peak.DataMax = 0;
    if (double* data = samples.empty() ? nullptr : peak.AllocateDataBuffer(static_cast<int>(samples.size()))) {
        for (size_t i = 0; i < samples.size(); ++i) {
            data[i] = double(samples[i]);
            peak.DataMax = std::max(peak.DataMax, data[i]);
        }
    }
    peak.IsotopeMass = peak.Mass + 1;
    peak.IsotopeInt = SampleAtMass(peak.IsotopeMass, centre, width, reference, samples);
    if (peak.Intensity > 0) peak.IsotopeRelInt = 100 * peak.IsotopeInt / peak.Intensity;
    return result;
}
