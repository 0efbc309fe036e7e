// The tune program's link to the instrument server: every operation the
// program, its wizard and the autotune engine make on the server's tune
// object, behind one interface, and the one global instance they all call.
//
// Rules:
//  - The global instance is the real link (CMSIOHelper, MSIOHelper.h)
//    unless a test has put another in its place (ScopedServerLink): callers
//    always go through MSIOHelper(), never keep a reference across a
//    replacement.
//  - Any thread may call any server operation; each call is one call on the
//    server.
//  - A failed call raises zx::com::ComError (platform/com/comerror.h) with
//    the call's HRESULT and the server's error information; so does every
//    operation while no connection is held (RPC_E_DISCONNECTED), except
//    GetNextUploadDirtyScanEvent (a box on failure, then false) and
//    CanTuneExit (true on failure). Callers catch it: a server error never
//    ends the program. A worker never shows that box: it fetches its scans
//    with FetchNextUploadDirtyScanEvent, which raises. A server that does not
//    answer (RPC_E_TIMEOUT) is no failure box: the link says so once.
//  - Booleans: a server answer counts as true when it is not 0. Texts are
//    UTF-8; a text out-argument is left unchanged when the operation answers
//    false.
//  - The show-window flag, the main window and the source-saver inhibit
//    setter are plain state set during start-up, before other threads run.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "instlink/MSIOScanEvent.h"
#include "instlink/MSIOTypes.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
namespace zx::msg {
class MessageTarget;
}

class IMSIOHelper {
public:
    // A job's call waits this long for the server's answer; a job that has
    // waited so long for a server that does not answer fails (CMSIOHelper).
    static constexpr int kJobCallTimeoutMs = 60000;

    virtual ~IMSIOHelper() = default;

    // ---- connection -------------------------------------------------------
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    // After the server stopped answering: true when the old connection's
    // server answers again (kept); false while it is only slow to answer
    // (kept) or, once it has gone, while no other server serves the tune
    // object (no server is started for it); when one does, drops the old
    // connection and connects to it.
    virtual bool Reconnect() = 0;

    // ---- the server's answering ----------------------------------------------
    // The milliseconds in all that the server did not answer so far (a
    // silence its calls found, and answers that came late), the current
    // silence included; it only grows. A wait for the instrument leaves out
    // what of it passed meanwhile: a server that hangs is not an instrument
    // that stopped scanning.
    virtual uint64_t ServerSilenceMs() const { return 0; }
    // How long the server has not answered now; 0 while it answers.
    virtual uint64_t ServerSilentForMs() const { return 0; }

    // ---- start-up state (no server call) ------------------------------------
    void SetShowTune(bool show) { m_bShowTune = show; }
    bool GetShowTune() const { return m_bShowTune; }
    // The main frame, the target of the server's events and of the engine's
    // posts from its worker thread.
    void SetMainWindow(zx::msg::MessageTarget* window) { m_pMainWindow = window; }
    zx::msg::MessageTarget* GetMainWindow() const { return m_pMainWindow; }
    // What DisableSourceSaver sets at once (the application's inhibit flag).
    void SetSourceSaverInhibitSetter(std::function<void(bool)> setter) { m_SourceSaverInhibit = std::move(setter); }
    const std::function<void(bool)>& GetSourceSaverInhibitSetter() const { return m_SourceSaverInhibit; }
    // The boxes whose cause is that the server does not answer (the link's
    // notice of a long silence, a command of the window's that failed for
    // it) say what holds only until the server answers again. The window
    // shows them through `show`, which marks each as such whatever its
    // text; once the server answers again the link has `closeAll` close
    // every one still open, on the window's thread. Without them the
    // link's notice is a box of zx::prompt's, closed by its text. Any
    // thread; the link calls them on the window's thread only.
    struct SilenceBoxes {
        std::function<void(const std::string& text)> show;
        std::function<void()> closeAll;
    };
    void SetSilenceBoxes(SilenceBoxes boxes);
    SilenceBoxes GetSilenceBoxes() const;
    // The program is ending (the application sets it): the window's calls
    // wait for the server only briefly, and no call waits for a server that
    // does not answer.
    void SetEnding(bool ending) { m_bEnding = ending; }
    bool IsEnding() const { return m_bEnding; }

    // ---- the server's messages to the user ------------------------------------
    // The event sink notes every message the server asks the program to show
    // (its UIMessageBox event), as it arrives, whatever becomes of the box: a
    // job tells from them whether the server ended its acquisition for a
    // raw file it could not make or write. Any thread; the latest
    // kServerMessagesKept are kept.
    static constexpr size_t kServerMessagesKept = 16;
    void NoteServerMessage(const std::string& text);
    // How many messages were noted so far.
    uint64_t ServerMessageCount() const;
    // The messages noted after the first `count` (those still kept), oldest first.
    std::vector<std::string> ServerMessagesSince(uint64_t count) const;
    // Single-step mode lives in the shared settings block.
    virtual void SetSingleStepMode(bool on) = 0;
    virtual bool GetSingleStepMode() = 0;

    // ---- server operations, in the order of the tune object's members -------
    virtual bool GetModifiedFlag() = 0;
    virtual void SetModifiedFlag(bool modified) = 0;
    virtual void SetStopUploads() = 0;
    // Both answer true; the value through the out-argument.
    virtual bool GetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double& value) = 0;
    virtual bool SetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double value) = 0;
    virtual bool GetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double& value) = 0;
    virtual bool SetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double value) = 0;
    // Bytes per second of the instrument's read channel.
    virtual uint32_t GetCurrentUploadTransferSpeed() = 0;
    virtual bool GetInstrumentIdentifiedFlag() = 0;
    // False when the server answers no string.
    virtual bool GetAcquisitionFilename(std::string& name) = 0;
    virtual bool SetAcquisitionFilename(const std::string& name) = 0;
    virtual void UpdateCalibration() = 0;
    virtual void UpdateScanSpeedCompensation() = 0;
    virtual bool GetSingleStepUpload() = 0;
    virtual void SetSingleStepUpload(bool on) = 0;
    virtual bool GetSingleStepDownload() = 0;
    virtual void SetSingleStepDownload(bool on) = 0;
    virtual void HardwareResetRequest() = 0;
    virtual double GetGCInletConfig() = 0;
    virtual void SetGCInletConfig(double value) = 0;
    virtual bool GetControlBlockName(uint32_t controlBlock, std::string& name) = 0;
    virtual bool SetControlBlockName(uint32_t controlBlock, const std::string& name) = 0;
    virtual bool GetScanEventName(uint32_t scanEvent, std::string& name) = 0;
    virtual bool SetScanEventName(uint32_t scanEvent, const std::string& name) = 0;
    // The lowest and highest calibrated reference masses (0 when unknown).
    virtual bool CheckCalibrationIsValidForSE(uint32_t scanEvent, double& calMin, double& calMax) = 0;
    // The server's answer; the object is filled only when it is true.
    virtual bool GetControlBlock(uint32_t controlBlock, CMSIOControlBlock& block) = 0;
    virtual bool GetScanEvent(uint32_t scanEvent, CMSIOScanEvent& event) = 0;
    // The next scan event uploaded since it was last fetched; false when
    // none is waiting and on any failure (after a box).
    virtual bool GetNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) = 0;
    // The same for a worker, whose job ends on the first failure: no box, a
    // failure raises ComError.
    virtual bool FetchNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) = 0;
    // True retitles the main window: the path, as this machine names it,
    // + " - Velorin".
    virtual bool ImportTuneFile(const std::string& path, bool saveCurrentTune) = 0;
    // True when the server wrote the file: it retitles the main window.
    // False when it could not (nothing retitled); while the host holds the
    // instrument the server refuses it (kHostRunHoldsInstrument raised).
    virtual bool ExportTuneFile(const std::string& path) = 0;
    // The same two members (ImportTuneFile without saving first) for a tune
    // the program keeps for itself, never the operator's document: a job's
    // copy of the operator's live tune. The server's answer; the title
    // stays as it is.
    virtual bool ExportTuneCopy(const std::string& path) = 0;
    virtual bool ImportTuneCopy(const std::string& path) = 0;
    virtual void LockInstMethod() = 0;
    virtual void UnLockInstMethod() = 0;
    virtual void ApplyTuneMasses(uint32_t numTuneMasses, uint32_t currentControlBlock) = 0;
    virtual void RestoreDefaultMethod() = 0;
    virtual void DetectorTuningMethodReset() = 0;
    virtual void AutoTuneMethodReset(double loMass, double hiMass, double probeTemp, double detectorVoltage,
                                     bool lowMassOption, double pressuriseTime, double injectionTime) = 0;
    // Empty when the server answers no string.
    virtual std::string GetTuneReport() = 0;
    virtual void SetTuneReport(const std::string& report) = 0;
    // 0 LC, 1 GC, -1 any other identity.
    virtual int32_t GetInstrumentTypeID() = 0;
    // Always true; empty when no raw file is being written.
    virtual bool GetDiskRawFileName(std::string& name) = 0;
    virtual double GetValueMax(MSIOCBDataMember member) = 0;
    virtual double GetValueMin(MSIOCBDataMember member) = 0;
    virtual void UpdateGainEqualisation() = 0;
    // Called only by Connect (true) and Disconnect (false).
    virtual void OnUIReady(bool ready) = 0;
    // True when the server answers exactly -1, and on any failure.
    virtual bool CanTuneExit() = 0;
    // Whether the host holds the instrument for its run, as the server's
    // gate has it: from the host's Lock, Operate or preparation until its
    // run is rolled back or it leaves without one (the server refuses the
    // changes of this program meanwhile, also before the run is set up).
    virtual bool HostHoldsInstrument() = 0;
    // Who holds the instrument for a host run, as the server words it: the
    // program and its process as the server knows its client
    // ("zorvex-host (process 1234)"); empty while nobody holds it. Asked
    // before the program has connected (its start), it is asked of a tune
    // object made for the one question, briefly.
    virtual std::string HostHolder() = 0;

private:
    bool m_bShowTune = false;
    zx::msg::MessageTarget* m_pMainWindow = nullptr;
    std::function<void(bool)> m_SourceSaverInhibit;
    mutable std::mutex m_SilenceBoxesLock;
    SilenceBoxes m_SilenceBoxes;
    std::atomic<bool> m_bEnding{false};
    mutable std::mutex m_MessageLock;
    std::deque<std::string> m_ServerMessages;  // the latest, under the lock
    uint64_t m_nServerMessages = 0;            // all noted, under the lock
};

// The global instance every caller uses.
IMSIOHelper& MSIOHelper();

// Whether e is the server's refusal of a change while a host run holds the
// instrument (a ComError with acqhost::kHostRunHoldsInstrument): the server
// changed nothing, and the instrument is the run's until the run has ended.
bool IsHostRunRefusal(const std::exception& e);

// The server's words when the disk refused the tune file a call writes (an
// export, or an import's save of the instrument's tune into the default
// tune file first: a ComError with acqhost::kTuneFileNotWritten): which file
// and the disk's reason; nothing was written and nothing taken. Empty for
// any other failure.
std::string TuneFileRefusal(const std::exception& e);

// Marks the calls of the window thread's upkeep while it lives: the poll,
// the update handlers of the bars and menus, the tray's menu. The link
// waits for their answers only briefly (CMSIOHelper::kWindowWaitMs): a
// server that hangs holds the window up that long once, then the link
// knows it does not answer and the window's reads take what it last
// answered (MSIOHelper.h). Scopes nest; per thread.
class WindowUpkeepScope {
public:
    WindowUpkeepScope();
    ~WindowUpkeepScope();
    WindowUpkeepScope(const WindowUpkeepScope&) = delete;
    WindowUpkeepScope& operator=(const WindowUpkeepScope&) = delete;
    static bool Active();

private:
    bool m_bPrevious;
};

// Marks the calls of a thread that does a command's work for the window
// while it lives: work the window waits for on a thread of its own, its
// messages flowing meanwhile (a tune file's work that waits for its disk,
// velorin/shell/DiskWait.h). The link takes them as the window thread's
// own calls (their deadlines, and their answers while the server does not
// answer: MSIOHelper.h). Scopes nest; per thread.
class WindowWorkScope {
public:
    WindowWorkScope();
    ~WindowWorkScope();
    WindowWorkScope(const WindowWorkScope&) = delete;
    WindowWorkScope& operator=(const WindowWorkScope&) = delete;
    static bool Active();

private:
    bool m_bPrevious;
};

// Puts link in the global instance's place for its life (tests); the
// previous one comes back when it ends.
class ScopedServerLink {
public:
    explicit ScopedServerLink(IMSIOHelper& link);
    ~ScopedServerLink();
    ScopedServerLink(const ScopedServerLink&) = delete;
    ScopedServerLink& operator=(const ScopedServerLink&) = delete;

private:
    IMSIOHelper* m_pPrevious;
};
