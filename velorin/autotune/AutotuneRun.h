// The autotune engine's run: one tune or calibration job of the tune
// program, on the worker thread that calls Run. Modes: 0 full system
// autotune (deep tune, resolution tune, calibration passes), 1 mass-scale
// calibration, 2 manual mass calibration on a stored raw file, 3 manual
// ion-abundance check.
//
// The run members live in a run object, CAutotuneRun, that owns the
// autotune settings object (CAutotune, tunecal): the settings, the
// success flags, the failure word and the calibration objects are the
// settings object's; everything a job needs beyond them (the run driver,
// its stages, the scan capture, the report) is here. The instrument
// server links the settings object only and never this library.
//
// What the wizard's run page does with it (on the user-interface thread):
//  - builds one object per job (on its own thread: message boxes are shown
//    on the thread that built the object), starts a worker thread whose
//    body calls Run(mode, output, page), and deletes the object after the
//    worker has ended;
//  - hands every uploaded scan event to OnScanEventUploaded;
//  - Finish: AcceptResults (not in mode 3) then RequestStop; Cancel:
//    RequestStop, and RestoreSettings from its cancel handling; Print
//    Report: PrintReport;
//  - waits for the worker with a wait that keeps handling messages
//    (zx::msg::waitKeepingMessages), because the worker sends to the page.
//
// Messages (registered by name, zx::msg targets):
//  - to the page, sent (the worker waits until the page handled them):
//    "WM_STATUSCHANGED" (wParam: the stage status code, autotune::kStageStatus;
//    lParam 0) and "WM_OUTPUTMESSAGE" (both 0): the page appends the text
//    of *output, which it may read without a lock while the worker waits;
//  - to the main window (IMSIOHelper::GetMainWindow): "WM_MSIO_LOCKDISPLAY"
//    sent (wParam 1 lock, 0 unlock); "WM_MSIO_AUTONORMALISEDISPLAY" sent
//    and waited for when lParam carries the address of an int that the
//    handler fills with the previous setting (1 on, 0 off), posted when
//    lParam is 0; "WM_MSIO_METHODCHANGED" posted. At the end of a job of
//    modes 0 and 1 the main window (the frame registered under class
//    "PathmereZorvex_Velorin", velorin/link/FrameRegistry.h) is retitled
//    with the default tune file, named as this machine names it.
//
// The operator's tune: a job of modes 0 and 1 keeps the instrument's tune
// as it finds it in a file of its own (OperatorTuneCopyPath) before it
// changes anything, and loads it again at its end, so the instrument runs
// the operator's tune, unsaved changes and all, with the tuned values of an
// accepted successful job on top. The operator's tune file (the default
// tune file) changes only by the tuned values of an accepted successful
// full system autotune, which the job writes into it by an exact edit
// (WriteTunedValues): the rest of the file stays as the operator saved it,
// their unsaved changes stay unsaved. The server's modified flag is put
// back as the job found it; it is raised when tuned values the file does
// not hold were written (an accepted mass-scale calibration whose values
// differ from the operator's tune, or a file that could not be written,
// which is said once in a box and the error log).
//
// Seams:
//  - The clock (EngineClock.h): every wait of the run goes through it; the
//    object makes a system clock when none is given. The run waits on it
//    through autotune::WatchedClock: every wait of a job of modes 0 and 1,
//    from its preparation to its wind-down, looks at whether another
//    program took the instrument.
//  - Message boxes (ShowMessage): the worker has the thread that built the
//    object show the box (zx::msg::callOnThread) and waits for it, unless
//    that thread starts to wait for the worker (a stop): the worker then
//    goes on; that thread calls the box function, zx::prompt::messageBox
//    unless the page sets its own (SetMessageBoxFunction, for a box owned
//    by the page's window). Tests answer through the prompt layer's answer
//    hook.
//  - Printing (PrintReport): the report file goes to the printer function
//    the page sets (SetReportPrinter); without one nothing is printed.
//
// Server errors: every server operation may raise zx::com::ComError. The
// run catches it: the job fails with its mode's failure code (26, 19, 30
// or 36), the error's text is shown as output, and the clean-up that
// follows is attempted step by step, so that what can still be restored
// (the registry settings, the calibration) is. An instrument that stops
// sending scans ends a capture within its bound the same way
// (autotune::InstrumentSilent), its reason shown as output, and so does
// another program that takes the instrument (autotune::InstrumentTaken: a
// host run), seen by every wait of the job within a second of the run's
// clock and before every stage's status and verdict goes to the page, and
// said in the same words wherever it came (a calibration acquisition it
// ended too), with one line in the error log; no scan the host run made
// is taken. Every way out of a calibration acquisition ends the
// acquisition it set going and, once the server is done with it, puts the
// server's acquisition file name back. A host run that holds the
// instrument when the job ends keeps it: the job writes nothing back onto
// it then, and puts back what it changed once the run has left the
// instrument (autotune::PendingPutBack, velorin/autotune/PutBack.h). A job
// that a host run took the instrument from hands its put-back over so at
// once, before the operator's decision (a failed job has none to make):
// it is made once the run has ended, with nobody's action, while the page
// waits for Cancel. A
// server error is written to the error log once for its cause (the
// wind-down's calls that fail the same way add nothing).
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/wintypes.h"
#include "platform/msg/targets.h"
#include "tunecal/Autotune.h"
#include "velorin/autotune/EngineClock.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/autotune/ScanAnalysis.h"
#include "velorin/autotune/TunePeaks.h"

class CTextFile;
class CTuneCalibration;
class CTuneReportFile;

namespace autotune {

// The registered messages of the run.
UINT WmStatusChanged();
UINT WmOutputMessage();
UINT WmLockDisplay();
UINT WmMethodChanged();
UINT WmAutoNormaliseDisplay();

// Failure-word bits the engine sets itself (the calibration class's are in
// VelorinCalibration.h).
enum : uint32_t {
    FAIL_ACQUISITION = 0x4000,            // a calibration acquisition did not run to its end
    FAIL_DEEP_TUNE = 1u << 21,            // deep tune failed
    FAIL_WIDTH_OPTIMISATION = 1u << 22,   // a width optimisation failed
    FAIL_COARSE_HM_SEARCH = 1u << 23,     // the coarse HM search failed
    FAIL_LOW_MASS_PEAK = 0x2000000,       // reinjection: Low Mass Target not above the noise
    FAIL_MID_MASS_PEAK = 0x4000000,       // Mid Mass Target
    FAIL_HIGH_MASS_PEAK = 0x8000000,      // High Mass Target
    FAIL_ION_ABUNDANCE = 0x80000000u,     // the ion-abundance check failed
};

// The failure status code of a mode (26, 19, 30, 36); 0 for another mode.
int FailureStatusOf(int mode);

// The file in which a job keeps the operator's live tune (with whatever
// the operator has not saved) while it runs, beside the autotune method:
// install "\cali\methods\operator.tune". The job's end loads it again (or,
// while a host run holds the instrument, its put-back once the run has left).
std::string OperatorTuneCopyPath();

// The members an accepted full system autotune tunes, in the order the job
// writes them to control block 0.
inline constexpr MSIOCBDataMember kTunedMembers[] = {CBDetector,         CBGain,           MCBRFFrequency,
                                                    MCBLinearityAdjust, MCBLMResMidPoint, MCBHMResMidPoint};

// Writes the tuned members of `tuned` into the tune parameter file at path
// by an exact edit: every control block the file stores and its global
// default block take them, as a save of the instrument would store them
// (the server keeps one value of each for all its control blocks, and the
// GC name of the detector's place follows it), and every other byte of the
// file's method stays as it is (its other streams too). The file is written whole beside the old one and renamed over it,
// so it is never left half written. A file another program has open is
// tried again for up to two seconds. False with the reason (a sentence
// part, e.g. "the file or its folder cannot be written") when the file is
// missing, is no tune parameter file of this instrument or cannot be
// written; the file is then as it was.
bool WriteTunedValues(const std::string& path, const CMSIOControlBlock& tuned, std::string& reason);

// No scan came from the instrument within a capture's bound: the stage,
// and with it the job, fails with this reason.
class InstrumentSilent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The time the instrument's method takes for one scan of every scan event
// in use (their scan times), as the server holds it.
uint64_t MethodScanCycleMs();
// How long a wait for the instrument (for a scan) has lasted: the less of
// the engine's clock and the wall clock (a test's clock may run ahead of
// the instrument that feeds it), leaving out the time the server did not
// answer meanwhile (no scan could come through it then).
class InstrumentWait {
public:
    explicit InstrumentWait(CEngineClock& clock);
    uint64_t Waited() const;

private:
    CEngineClock& m_Clock;
    uint64_t m_nClockStart;
    std::chrono::steady_clock::time_point m_RealStart;
    uint64_t m_nSilenceStart;
};
// The reason a wait for a scan gave up after boundMs, marginMs of them its
// margin beyond two scan cycles: the instrument does not answer.
std::string InstrumentSilentText(uint64_t boundMs, uint64_t marginMs);
// A wait for a scan left out the time the server did not answer (no scan
// can come through it then), but no longer than a job's call waits for it:
// the reason it gives up then names the server.
std::string ServerSilentText();

// Another program took the instrument from the job: a host run holds it
// (the server runs in acquisition mode from the run's preparation on, and
// the scans are the run's, or none while it waits to start). The stage, and
// with it the job, fails with this reason.
class InstrumentTaken : public std::runtime_error {
public:
    InstrumentTaken();
};
std::string InstrumentTakenText();
// Whether a host run holds the instrument, by a control block of the
// server's (a scan's, as it was uploaded), or asking the server's gate now
// (the host holds it also before its run is set up, from its Lock or
// Operate).
bool HostRunHolds(const CMSIOControlBlock& block);
bool HostRunHolds();
// The look of a job at whether another program took the instrument: Look
// asks the server (HostRunHolds) at most once every kEveryMs of the clock
// (the first time at once), LookNow whenever it is called (before a
// verdict); either raises InstrumentTaken when a host run holds the
// instrument.
class TakeOverLook {
public:
    static constexpr uint64_t kEveryMs = 1000;
    void Look(CEngineClock& clock);
    void LookNow(CEngineClock& clock);
    // How long from now until Look asks again (0: at once).
    uint64_t DueInMs(CEngineClock& clock) const;

private:
    bool m_bLooked = false;
    uint64_t m_nLookedAt = 0;
};

// The clock of a job's every wait: the clock it was given, which, while it
// watches (the job's stages, from its preparation to its wind-down), looks
// at whether another program took the instrument in every wait: a wait is
// cut where the next look falls due (at most kEveryMs after the last), so
// a take-over is seen within TakeOverLook::kEveryMs of the clock whatever
// the job waits for (a scan, a read-back, a sleep of the injection, the
// instrument's start), and the wait raises InstrumentTaken. A wait with
// its stop set does not look: the stop ends the job. A wait woken early
// (Wake) returns early, as the clock's own does. Sleep, Watch and LookNow
// belong to the job's thread; Now and Wake to any.
class WatchedClock : public CEngineClock {
public:
    explicit WatchedClock(CEngineClock& clock) : m_Clock(clock) {}
    uint64_t Now() override { return m_Clock.Now(); }
    bool Sleep(uint32_t ms, const std::atomic<bool>& stop, SleepKind kind) override;
    void Wake() override { m_Clock.Wake(); }
    // Whether the waits look; a job's wind-down (its waits must not raise)
    // does not watch.
    void Watch(bool on) { m_bWatching = on; }
    // While it watches: asks now (before a stage's verdict, or a scan is
    // taken), raising InstrumentTaken when a host run holds the instrument.
    void LookNow();
    // The clock without the looks.
    CEngineClock& Unwatched() { return m_Clock; }

private:
    CEngineClock& m_Clock;
    TakeOverLook m_Look;
    bool m_bWatching = false;
};
// Watches the clock for its lifetime.
class Watching {
public:
    explicit Watching(WatchedClock& clock) : m_Clock(clock) { m_Clock.Watch(true); }
    ~Watching() { m_Clock.Watch(false); }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

private:
    WatchedClock& m_Clock;
};

}  // namespace autotune

class CAutotuneRun {
public:
  // The put-back of a job's end that a record describes (kind "job"); an
  // empty one (why says why) for a record that cannot be read whole.
  static autotune::PutBack ReadInstrumentBack(const autotune::PutBackRecord& record,
                                              std::string& why);
  // The wait for a captured scan polls this often; read-back waits every
  // kReadbackPollMs; stop-aware sleeps go in steps of kSleepStepMs.
  static constexpr uint32_t kCapturePollMs = 5;
  static constexpr uint32_t kReadbackPollMs = 100;
  static constexpr uint32_t kSleepStepMs = 500;
  // A capture waits at most two scan cycles of the method (the scan under
  // way may still have been made under the previous window) and this
  // margin for a scan, on the run's clock and on the wall clock, then
  // raises autotune::InstrumentSilent.
  static constexpr uint32_t kCaptureMarginMs = 10000;

  using MessageBoxFunction =
      std::function<int(const std::string& text, const std::string& caption, UINT type)>;
  using ReportPrinter = std::function<void(const std::string& reportPath)>;

  // Built on the page's thread (message boxes are shown there). Without a
  // clock the run uses the system's.
  explicit CAutotuneRun(CEngineClock* clock = nullptr);
  virtual ~CAutotuneRun();
  CAutotuneRun(const CAutotuneRun&) = delete;
  CAutotuneRun& operator=(const CAutotuneRun&) = delete;

  // ---- the page's surface ----------------------------------------------------
  // Runs the job on the calling (worker) thread; true when it succeeded.
  // output: the text the page reads on WM_OUTPUTMESSAGE; page: null for a
  // run without a page (its output goes to the status log).
  bool Run(int mode, std::string* output, zx::msg::MessageTarget* page);
  void RequestStop();
  // A stop as the program leaves: the job's wind-down waits for the server
  // to end its acquisition no longer than kLeavingWaitMs.
  void Leave();
  bool IsStopRequested() const { return m_bStop.load(std::memory_order_acquire); }
  void AcceptResults();
  bool AreResultsAccepted() const { return m_bAccept.load(std::memory_order_acquire); }
  // Any thread (the page's): the capture's hand-off; true when the scan
  // was taken into the capture.
  bool OnScanEventUploaded(uint32_t index, const CMSIOScanEvent& scanEvent,
                           const CMSIOControlBlock& controlBlock);
  void RestoreSettings();
  // The report file to the printer function; false when there is none.
  bool PrintReport();
  void SetMessageBoxFunction(MessageBoxFunction fn);
  void SetReportPrinter(ReportPrinter fn);
  // The margin of a capture's bound (kCaptureMarginMs unless a test sets
  // a shorter one).
  void SetCaptureMargin(uint32_t ms) { m_nCaptureMarginMs = ms; }

  // ---- state a page or a test looks at ---------------------------------------
  CAutotune& Settings() { return *m_pSettings; }
  uint32_t FailureWord() const { return m_pSettings->m_dwFailureWord; }
  CTuneReportFile* Report() { return m_pReport.get(); }
  // The report file written by the job; empty when none was.
  const std::string& ReportPath() const { return m_strReportPath; }
  float ResolutionSlope() const { return m_fSlope; }
  float ResolutionIntercept() const { return m_fIntercept; }

  // ---- the run's steps (worker thread) ------------------------------------------
  // Run does these itself; a test of a single step calls Attach (the page
  // and its output text, as Run's start does) and LoadSettings first.
  void Attach(std::string* output, zx::msg::MessageTarget* page);
  void LoadSettings();

  // Run driver.
  bool PrepareRun(std::string& reason);
  bool PrepareAutotuneMethod();
  void OpenRunLog();

  // Engine services.
  // A stage's status to the page; while the job watches for a take-over,
  // only once the server says that no host run holds the instrument
  // (else autotune::InstrumentTaken).
  void SendStatus(int code);
  void FlushOutput();
  void FlushDetailOutput();
  void SetOutput(std::string text);
  void AppendOutput(const std::string& text);
  void ShowMessage(const std::string& text);
  void LockDisplay(bool on);
  bool SleepWithStop(int ms);
  void SetAutoNormaliseDisplay(bool on, int* previous);
  int MeasureTunePeak(double centre, double width, int number, int64_t reference,
                      std::span<const int64_t> samples);

  // Scan capture, peak measurement and injection.
  int GetBasePeakStats(float low, float high, int scans, int kind, BasePeakStats& stats,
                       bool quiet);
  void SetScanWindow(uint32_t controlBlock, uint32_t scanEvent, int peakFormat, double low,
                     double high, double scanTime, double zoom);
  void SetAutoMode(int mode);
  void SetHMResMidPoint(double value);
  // True when the target was not reached (time-out or stop). A time-out of
  // 0 waits until the target or a stop. A value met counts only while no
  // host run holds the instrument (asked then; autotune::InstrumentTaken),
  // as does a value changed for WaitWhileControlBlockValue.
  bool WaitForControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double target,
                                double& value, uint32_t timeoutMs);
  // The same, also given up (true) as soon as giveUp() holds (asked after
  // every read).
  bool WaitForControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double target,
                                double& value, uint32_t timeoutMs,
                                const std::function<bool()>& giveUp);
  // True when the value never changed (time-out, or a stop).
  bool WaitWhileControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double unchanged,
                                  double& value, uint32_t timeoutMs);
  void CloseCalibrantValves();
  bool InjectCalibrant();
  bool CheckInstrumentReady(std::string& message);

  // Calibration acquisition, reinjection check, ion-abundance check.
  bool AcquireCalibrationData(int type);
  // The acquisition into rawFile got no raw file (the server could not
  // make or write it): says so, marks the job's end (m_bAcquisitionCut);
  // false. A file the server could not make (not `made`) is not waited
  // for at the job's end.
  bool sayNoRawFile(const std::string& rawFile, bool made);
  // What the server said, among the messages after the first `since` it
  // sent, of a raw file: that it could not make it, that it could not
  // write it (it had made it), or nothing (waiting up to
  // kServerSaysWithinMs for its message; nothing at once on a stop).
  enum class RawFileSaid { Nothing, NotMade, NotWritten };
  RawFileSaid serverSaidOfRawFile(uint64_t since);
  static constexpr uint32_t kServerSaysWithinMs = 5000;
  // How long the end of a calibration acquisition waits for the server
  // to be done with an acquisition it ended, and to take the acquisition
  // file name back; as the program leaves (Leave), both waits together no
  // longer than kLeavingWaitMs, from the leave or from their start.
  static constexpr uint32_t kAcquisitionEndMs = 10000;
  static constexpr uint32_t kLeavingWaitMs = 1000;
  // False when the server wrote no raw file: nothing is recorded. The
  // file is taken once it has been closed (waitForRawFileClosed), so that
  // the calibration reads it whole.
  bool RecordAcquiredRawFile();
  // What stood under a raw file's name before its acquisition: nothing, or
  // which file and when it last changed. The server's writer makes a new
  // file of its own under the name (it is never the one that stood there).
  struct RawFileStamp {
      bool there = false;
      uint64_t device = 0, inode = 0;
      int64_t changedNs = 0;
      bool operator==(const RawFileStamp&) const = default;
  };
  static RawFileStamp stampOf(const std::string& file);
  // Waits until the server's writer no longer holds the claim it keeps
  // beside the raw file from before the file is made to its close (it
  // makes the file once the acquisition runs and closes it after it has
  // ended, on a busy disk well after either); a process that only reads
  // the file is not waited for; two looks in a row must find it so, and the
  // same file (the writer lets go between a file and the one it makes again
  // under the name). With `before`, also until the file under
  // the name is no longer what stood there before the acquisition (the
  // writer has made it). `named`: the file is the one the server names for
  // the acquisition just ended, and the wait ends at once when the server
  // takes the name back (it could not make the file). At most
  // kRawFileClosedMs in real time in all, and not while the job stops.
  // The error log says when it has to wait, and when it goes on without
  // the file made or closed. True when it was made and closed (or, without
  // `before`, is not there).
  bool waitForRawFileClosed(const std::string& file, const RawFileStamp* before = nullptr, bool named = false);
  static constexpr uint32_t kRawFileClosedMs = 60000;
  // The same for every raw file the job acquired into, before it says its
  // end: no raw file of a job that has ended is still open (one the server
  // could not make is not among them).
  void waitForRawFilesClosed();
  void noteAcquiredRawFile(const std::string& file);
  void forgetAcquiredRawFile(const std::string& file);
  bool ReinjectAndMeasureTunePeaks();
  bool RunIonAbundanceCheck();
  void WaitForUserDecision();

  // Calibration pass and sequence.
  bool CalibrationPass(int type, CTuneCalibration& record);
  // Reads and checks the reference file of every calibration pass before
  // anything is acquired; false, with the file and why in reason, for
  // the first that cannot be used.
  bool CheckReferenceFiles(std::string& reason);
  bool Calibrate();
  void SetPassReferenceFile(int type);
  void ReportPassHeader(int type);
  void ReportCalibrationSummary(int type);
  void ReportCalibrationFailure(int type);

  // Deep tune and resolution tune.
  bool DeepTune();
  bool ResolutionTune();
  bool OptimiseResolution();
  bool OptimiseParameter(int scans, float low, float high, double scanTime, double zoom,
                         const std::string& name, MSIOCBDataMember member, double maximum,
                         double minimum, double& value, double step, bool quiet);

  // Report and status log.
  bool WriteCalibrationReport();
  void WriteStatusLog(bool start, const std::string& text);

private:
    // Server calls that must not end the job's end: runs fn, and on a server
    // error notes it and goes on.
    void guarded(const std::function<void()>& fn);
    // Notes a server error; the error log gets its line once for its cause
    // (a ComError's code, another error's text).
    void noteServerError(const std::exception& e);
    // The end of every calibration acquisition (its every way out, a stop
    // or an error too): an acquisition it set going (started) that is still
    // the job's is ended, and once the server is done with it (the mode back
    // to tune: its raw file closed) the acquisition file name goes back to
    // the tune raw file ("TuneRawFileName"), given again until the server
    // holds it (it refuses it while it writes a raw file). Its waits do not
    // end at a stop; each is bounded by kAcquisitionEndMs.
    void endAcquisition(bool started);
    // A wait of the run that a stop does not end, nor a take-over (the
    // wind-down's).
    void waitUnstoppable(uint32_t ms);

    double cbValue(MSIOCBDataMember member);
    void setCb(MSIOCBDataMember member, double value);
    // A tune value written to control block 0 within the member's limits;
    // false (nothing written) for a value that is not finite.
    bool writeLimited(MSIOCBDataMember member, double& value);
    // Arms the capture: captured := false, awaited index := 0, armed := true.
    void arm();
    void disarm();
    // Waits for a captured scan and holds it (Taken()) until
    // releaseCapture; false on a stop. Bounded (kCaptureMarginMs): a silent
    // instrument raises autotune::InstrumentSilent. The time the server did
    // not answer meanwhile does not count, up to a job's call deadline: a
    // server silent so long raises its error (RPC_E_TIMEOUT).
    bool takeCapture();
    const CMSIOScanEvent& Taken() const { return m_CapturedScan; }
    // Lets the next upload in.
    void releaseCapture();
    void restoreAtEnd(bool result, bool normalised, int kept);
    struct InstrumentBack;
    // The end's put-back (restoreAtEnd): the settings kept (accepted) or
    // restored, then back, filled from what the job saved, onto the
    // instrument now or once a host run has left it (tookOver: a host run
    // took the instrument from the job, which waits for the run's end
    // whatever it holds now), the operator's tune file named again.
    void putBackAtEnd(InstrumentBack& back, bool accepted, bool tookOver);
    // What the end of a job of modes 0 and 1 writes back onto the
    // instrument, copied from the run (it may be written after the run has
    // gone, autotune::PendingPutBack): the operator's tune from its copy
    // with the modified flag as the job found it, Operate and Nitrogen as
    // saved, the calibrant's valves shut, the tuned values of an accepted
    // job on top or the master values saved, the acquisition file name back
    // at the tune raw file, the scan events' scanning saved, the
    // calibration from before the job sent again unless the job's was
    // accepted, the source saver free.
    struct InstrumentBack {
        bool tuneKept = false;
        bool modifiedAtStart = false;
        bool operateSaved = false;
        double operate = 0, nitrogen = 0;
        bool tunedWritten = false;  // an accepted job's tuned values go on top
        CMSIOControlBlock tuned;
        bool fileTuned = false;  // the operator's tune file holds them
        bool mastersBack = false;
        std::array<double, 4> masters{};
        bool acquisitionFileSet = false;
        std::string tuneRawFile;
        bool scanEventsSaved = false;
        std::vector<double> scanning;
        void operator()(const autotune::Guard& guarded) const;
        // As text, for the program's next start (kind "job").
        autotune::PutBackRecord Record() const;
        // A record read whole (every field its kind needs, each in range),
        // else nullopt and why.
        static std::optional<InstrumentBack> FromRecord(const autotune::PutBackRecord& record,
                                                        std::string& why);
    };
    // The tuned values of an accepted full system autotune into the
    // operator's tune file; a failure is said once (box and error log).
    bool writeTunedValuesToTuneFile(const CMSIOControlBlock& tuned);
    // The box of ShowMessage, shown whether or not a stop was requested.
    void showBox(const std::string& text);
    void endOfManualJob();
    void failJob(const std::exception& e);
    double setting(const char* name) const { return m_pSettings->GetSetting(name); }
    std::string settingText(const char* name) const { return m_pSettings->GetSettingText(name); }
    std::string autosavePath() const;

    class CalibrationLink;

    // The clock of the run's waits: the one given (or its own), watched.
    CEngineClock* m_pClock;
    std::unique_ptr<CEngineClock> m_pOwnClock;
    std::unique_ptr<autotune::WatchedClock> m_pWatched;
    std::unique_ptr<CCalibrationLink> m_pCalLink;
    std::unique_ptr<CAutotune> m_pSettings;
    DWORD m_dwBoxThread = 0;  // the thread that shows the message boxes
    MessageBoxFunction m_BoxFunction;
    ReportPrinter m_ReportPrinter;

    // Job.
    int m_nRunMode = 0;
    std::string m_strDefaultTuneFile;
    int m_nInstrumentTypeID = 0;

    // Current calibration pass.
    int m_nPassType = 0;
    std::string m_strPassReferenceFile;
    double m_dCurrentLowMass = 0, m_dCurrentHighMass = 2000;
    double m_dPressuriseTime = 15;
    std::string m_strLastRawFile;
    // Every raw file the job acquired into (system paths), as the server
    // named it or, for one it did not name, as the job asked for it; but
    // those the server said it could not make.
    std::vector<std::string> m_AcquiredRawFiles;
    // What stood under each raw file's name as its acquisition began.
    std::map<std::string, RawFileStamp> m_RawFileBefore;
    // An acquisition set the server's acquisition file name: the job's end
    // sees it back at the tune raw file.
    bool m_bAcquisitionFileSet = false;
    // A calibration acquisition ended before it was complete, not by the
    // job, or without its raw file (the server could not make or write it,
    // or the instrument failed): said on the page, and the job ends with it.
    bool m_bAcquisitionCut = false;

    // Saved instrument state (PrepareRun); each part only once saved.
    std::vector<double> m_SavedSEScan;
    bool m_bScanEventsSaved = false;
    double m_dSavedOperate = 0, m_dSavedNitrogen = 0;
    bool m_bOperateSaved = false;
    std::array<double, 4> m_dSavedMasters{};
    bool m_bMastersSaved = false;
    // The operator's tune (the instrument's settings at the start) was kept
    // in its copy: the end of the job loads it again.
    bool m_bOperatorTuneKept = false;
    // The server's modified flag when the job began.
    bool m_bModifiedAtStart = false;
    bool m_bSettingsLoaded = false;

    // Results.
    float m_fSlope = 0, m_fIntercept = 0;
    bool m_bServerError = false;
    std::vector<std::string> m_LoggedServerErrors;  // the causes logged
    bool m_bJobFailed = false;  // failed without a failure bit of its own
    bool m_bTaken = false;      // a host run took the instrument: the job ended saying so

    // Report.
    std::unique_ptr<CTuneReportFile> m_pReport;
    std::string m_strReportPath;

    // Output.
    zx::msg::MessageTarget* m_pPage = nullptr;
    std::string* m_pOutput;
    std::string m_strOwnOutput;
    std::string m_strCaption;
    std::unique_ptr<CTextFile> m_pStatusLog;

    // Scan capture: the page's thread copies an upload into the captured
    // slot only while captured is clear, under m_CaptureLock, and then sets
    // captured (release); the worker sees captured (acquire) and holds the
    // lock while it reads the slot, until it clears captured again. The
    // page's thread never waits for the lock: it looks at captured first.
    std::mutex m_CaptureLock;
    std::unique_lock<std::mutex> m_TakenLock{m_CaptureLock, std::defer_lock};
    std::atomic<bool> m_bArmed{false};
    std::atomic<bool> m_bCaptured{false};
    std::atomic<int> m_nAwaited{0};
    CMSIOScanEvent m_CapturedScan;
    CMSIOControlBlock m_CapturedBlock;
    BasePeakScratch m_Scratch;
    std::vector<BasePeakRecord> m_Records;
    uint32_t m_nCaptureMarginMs = kCaptureMarginMs;
    // The server's limits of the members written within them.
    std::map<int, std::pair<double, double>> m_Limits;

    // Control flags: single writers (the page), polled by the worker.
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bLeaving{false};
    std::atomic<bool> m_bAccept{false};
};
