// The real link: the connection to the server's tune object
// ("Acqhost.TuneProxy") and its event sink.
//
// Connect creates the object (over the bus when the server runs apart),
// advises the event sink, marshals the object's interface table-weak into
// a memory stream and reports the program ready. Every server operation
// then unmarshals a proxy of its own from that stream under the link's
// lock, makes its one call outside the lock and releases the proxy, so any
// thread may call while others do. Disconnect reports the program gone,
// unadvises, releases the marshalled record (CoReleaseMarshalData) and the
// object, so the server can let it go.
//
// Without a connection, or when the proxy cannot be unmarshalled, an
// operation raises ComError with RPC_E_DISCONNECTED; it never calls
// through an empty pointer.
//
// A server that has gone is not started again by the link: Reconnect makes
// a new connection only once a server serves the tune object again (the
// user or the system started one). A connection whose server still answers,
// or is only slow to (RPC_E_TIMEOUT), is kept.
//
// Deadlines: the calls of the thread that connected (the user-interface
// thread, and a thread that does the window's work: WindowWorkScope) have
// the bus's call time-out, those of its upkeep
// (WindowUpkeepScope) and all of them once the program is ending
// kWindowWaitMs; the calls of every other thread (the wizard's jobs) wait
// up to kJobCallTimeoutMs, which a busy server on a loaded machine meets.
// Either way a server that has gone fails the call at once
// (RPC_E_DISCONNECTED) and one that did not answer in time fails it with
// RPC_E_TIMEOUT, whose text names the server.
//
// A server that does not answer: the first call that finds it so (one that
// timed out) starts the link's watch of it, a thread that asks it every
// moment until it answers again (or has gone); any answer of any call ends
// the silence too. Meanwhile
//  - the window thread's calls wait for nothing: a read answers what the
//    link last knew of it, the server's last answer or what was last
//    written (the control block's and scan events' members, the flags, the
//    transfer speed, the inlet and the instrument type), any other call
//    fails at once with RPC_E_TIMEOUT; so a server
//    that hangs holds the window up once, no longer than kWindowWaitMs from
//    its upkeep (the poll's first call, mostly), and Reconnect answers
//    false at once (kept: the watch sees the server answer again);
//  - a job's calls still wait, each up to kJobCallTimeoutMs: a pause
//    shorter than that does not fail a job. Once the server has not
//    answered for kJobCallTimeoutMs, or the program is ending, they fail at
//    once too;
//  - after kNotAnsweringNoticeMs the link says once, in a box and in the
//    error log, that the server does not answer (never a box per failed
//    call), and logs when it answers again; that box then closes itself
//    (its question no longer stands), and so does every other box whose
//    cause was the silence (IMSIOHelper::SilenceBoxes).
// ServerSilenceMs counts the silences (and answers that came later than
// kSlowAnswerMs), so a wait for the instrument can leave them out.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "acqhost/objects/TuneProxyTypes.h"
#include "platform/com/comerror.h"
#include "platform/com/unknown.h"
#include "velorin/link/ServerLink.h"

namespace zx {
class IStream;
}
class CServerEventSink;

class CMSIOHelper : public IMSIOHelper {
public:
    CMSIOHelper();
    ~CMSIOHelper() override;
    CMSIOHelper(const CMSIOHelper&) = delete;
    CMSIOHelper& operator=(const CMSIOHelper&) = delete;

    // How long the window's upkeep (and Reconnect's probe) waits for an
    // answer.
    static constexpr int kWindowWaitMs = 750;
    // An answer that took longer counts as the server's silence.
    static constexpr int kSlowAnswerMs = 1000;
    // How long the watch's call waits, and between two of its calls.
    static constexpr int kWatchCallMs = 1000, kWatchPauseMs = 200;
    // After so long without an answer the link says so.
    static constexpr int kNotAnsweringNoticeMs = 10000;
    // What it says (the box's text; the error log's line).
    static const char* const kNotAnsweringText;

    bool Connect() override;
    void Disconnect() override;
    bool IsConnected() const override;
    bool Reconnect() override;
    uint64_t ServerSilenceMs() const override;
    uint64_t ServerSilentForMs() const override;

    // A proxy of the server object for the calling thread (one reference);
    // raises ComError(RPC_E_DISCONNECTED) without a connection.
    zx::com::ComPtr<acqhost::IDualTuneProxy> GetTuneProxy();

    void SetSingleStepMode(bool on) override;
    bool GetSingleStepMode() override;

    bool GetModifiedFlag() override;
    void SetModifiedFlag(bool modified) override;
    void SetStopUploads() override;
    bool GetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double& value) override;
    bool SetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double value) override;
    bool GetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double& value) override;
    bool SetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double value) override;
    uint32_t GetCurrentUploadTransferSpeed() override;
    bool GetInstrumentIdentifiedFlag() override;
    bool GetAcquisitionFilename(std::string& name) override;
    bool SetAcquisitionFilename(const std::string& name) override;
    void UpdateCalibration() override;
    void UpdateScanSpeedCompensation() override;
    bool GetSingleStepUpload() override;
    void SetSingleStepUpload(bool on) override;
    bool GetSingleStepDownload() override;
    void SetSingleStepDownload(bool on) override;
    void HardwareResetRequest() override;
    double GetGCInletConfig() override;
    void SetGCInletConfig(double value) override;
    bool GetControlBlockName(uint32_t controlBlock, std::string& name) override;
    bool SetControlBlockName(uint32_t controlBlock, const std::string& name) override;
    bool GetScanEventName(uint32_t scanEvent, std::string& name) override;
    bool SetScanEventName(uint32_t scanEvent, const std::string& name) override;
    bool CheckCalibrationIsValidForSE(uint32_t scanEvent, double& calMin, double& calMax) override;
    bool GetControlBlock(uint32_t controlBlock, CMSIOControlBlock& block) override;
    bool GetScanEvent(uint32_t scanEvent, CMSIOScanEvent& event) override;
    bool GetNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) override;
    // The text of its box for a failed fetch.
    static std::string UploadFailureText(const zx::com::ComError& e);
    bool FetchNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) override;
    bool ImportTuneFile(const std::string& path, bool saveCurrentTune) override;
    bool ExportTuneFile(const std::string& path) override;
    bool ExportTuneCopy(const std::string& path) override;
    bool ImportTuneCopy(const std::string& path) override;
    void LockInstMethod() override;
    void UnLockInstMethod() override;
    void ApplyTuneMasses(uint32_t numTuneMasses, uint32_t currentControlBlock) override;
    void RestoreDefaultMethod() override;
    void DetectorTuningMethodReset() override;
    void AutoTuneMethodReset(double loMass, double hiMass, double probeTemp, double detectorVoltage,
                             bool lowMassOption, double pressuriseTime, double injectionTime) override;
    std::string GetTuneReport() override;
    void SetTuneReport(const std::string& report) override;
    int32_t GetInstrumentTypeID() override;
    bool GetDiskRawFileName(std::string& name) override;
    double GetValueMax(MSIOCBDataMember member) override;
    double GetValueMin(MSIOCBDataMember member) override;
    void UpdateGainEqualisation() override;
    void OnUIReady(bool ready) override;
    bool CanTuneExit() override;
    bool HostHoldsInstrument() override;
    std::string HostHolder() override;

private:
    // One call on a fresh proxy, released when the call is done; a failure
    // is raised as ComError. Its deadline and whether it is made at all
    // follow the server's answering (above).
    template <class F>
    void Call(F&& call, bool files = false);
    // A call whose answer needs the server's files (an import, an export,
    // a method made from the default tune file): the server reads them
    // apart from its other calls, a minute at most, and answers with the
    // disk's reason past that; the call waits for that answer
    // (acqhost::kCallFilesWaitMs), but while the program ends.
    template <class F>
    void FilesCall(F&& call);
    // A read of a value the window may be answered from the last answer
    // (key: the member's kind and numbers) while the server does not
    // answer; read makes the call and answers the value.
    enum class Known { CBValue, SEValue, Modified, Speed, Identified, Inlet, StepUpload, StepDownload, TypeId, HostHolds };
    template <class T, class F>
    T Remember(Known kind, uint32_t a, uint32_t b, F&& read);
    // A value written: the last the window knows.
    void Learn(Known kind, uint32_t a, uint32_t b, double value);
    // A text the server answers: false for no string.
    template <class F>
    bool CallForText(std::string& text, F&& call);
    // The stream transfers: the record the server writes, read back.
    template <class Record, class F>
    bool Transfer(Record& record, F&& call);
    // Shows a box on the user-interface thread (the main window's) while
    // the calling thread waits; nothing when that thread cannot show it
    // (it has ended, or it waits for the calling thread).
    void ShowBox(const std::string& text);

    // ---- the server's answering (the silence lock) -------------------------
    bool OnWindowThread() const;
    // The steady clock in milliseconds.
    static uint64_t Now();
    // What a call that started at start found (its HRESULT).
    void NoteAnswer(HRESULT hr, uint64_t start);
    void MarkSilent(uint64_t since);
    void EndSilence(uint64_t now, bool answered);
    void AddSilence(uint64_t from, uint64_t to);  // under the lock
    bool IsSilent() const;
    // The error of a call not made because the server does not answer.
    [[noreturn]] void NotAnswering() const;
    // The watch's thread; StopWatch ends it and starts none until
    // Disconnect has ended.
    void Watch();
    void StopWatch();
    void Notice();

    zx::com::ComPtr<acqhost::IDualTuneProxy> m_pServer;
    CServerEventSink* m_pSink;  // one reference
    zx::IStream* m_pMarshalStream = nullptr;
    mutable std::mutex m_Lock;  // the marshal stream and its seek position
    std::thread::id m_ConnectThread;  // the user-interface thread: set by Connect

    mutable std::mutex m_SilenceLock;
    std::condition_variable m_WatchWake;
    uint64_t m_nSilentSince = 0;   // 0 while the server answers
    uint64_t m_nSilenceTotal = 0;  // the silences that ended
    uint64_t m_nSilenceEnd = 0;    // where the counted ones end
    bool m_bNoticed = false;       // this silence was told
    bool m_bWatching = false, m_bWatchStop = false;
    std::thread m_Watcher;
    // The last answers the window may be given, by kind and numbers.
    std::map<std::tuple<Known, uint32_t, uint32_t>, double> m_Known;
};
