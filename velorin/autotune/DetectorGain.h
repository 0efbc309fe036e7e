// Detector gain calibration: finds the electron multiplier voltage that
// gives a gain of 4.5E+5. It counts single ions in profile scans of a weak
// signal, measures the gain (the mean area of one ion) at voltages 50 V
// apart, fits the voltage against the natural logarithm of the gain and
// evaluates the fit at 4.5E+5.
//
// The worker (DetectorGainCalibrationThread) runs on a thread of its own,
// started by the wizard's detector gain page with a parameter block:
//  - it prepares the instrument and waits for the block's start or stop
//    event; after the start it measures; it always ends by restoring the
//    RF lens bias and the detector voltage and loading the operator's tune
//    again (while a host run holds the instrument, or after one took it,
//    once the run has left it: autotune::PendingPutBack, saying so on the
//    page), and sending "WM_STATUSCHANGED" (0, 0) to the page;
//  - the operator's tune: before it changes anything the worker keeps the
//    instrument's tune, unsaved changes and all, in the jobs' copy
//    (autotune::OperatorTuneCopyPath) and loads it again at its end, with
//    the server's modified flag as it found it; the operator's tune file is
//    never written (a copy that cannot be kept ends the run before
//    anything changed);
//  - before every message it replaces the block's message text and sends
//    "WM_OUTPUTMESSAGE" (0, 0) to the page, synchronously: the page reads
//    the text while the worker waits, so no lock guards it;
//  - the result voltage (and the fit) is written only for a sound result:
//    positive gains that are not all equal, a finite fit rising with the
//    gain, and a voltage within the detector's limits. Otherwise the worker
//    says why and the voltage stays as the page set it (0: no result).
//
// It takes scans itself (FetchNextUploadDirtyScanEvent) while it
// measures: the tune program's poll must stand down meanwhile, or scans
// would be taken by both (the page sees to it). Its waits for a scan are
// bounded in time, as the autotune engine's captures are: the statistics'
// by 10 s, the ion counting's by two scan cycles of the method and
// CAutotuneRun::kCaptureMarginMs; the time the server did not answer
// meanwhile does not count (autotune::InstrumentWait). A stage that got no
// scan says so with the reason. Every wait of the run (its scans', its
// read-backs', its pauses, the wait for the start) looks at least every
// second whether another program took the instrument (a host run holds it:
// autotune::WatchedClock), and so does every scan it takes and its result
// before it is given; the run then ends through the restoring end, saying
// so in the jobs' words (autotune::InstrumentTakenText, then " Tune
// aborted!") with one line in the error log.
//
// The switches that no tune file carries, which the run turns on (Operate
// and Nitrogen Gas; the calibrant's valves), are put back at its end as
// the autotune jobs put them back: Operate and Nitrogen Gas as the run
// found them, the calibrant reservoir and the flow switch off.
//
// Every wait goes through the block's engine clock (the system clock when
// none is given). A server error (the first failed call, a scan fetch
// included) ends the run through the restoring end, with one message that
// gives the error's text and one line in the error log; nothing of it is
// shown in a box. The data files go through
// CTextFile under the install path: "\cali\SingleScan.csv" (created when
// the worker starts, left empty) and "\cali\Autotune.csv" (the data).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/msg/handle.h"
#include "platform/msg/targets.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/EngineClock.h"

namespace detgain {

// The gain the calibration aims at.
constexpr double kTargetGain = 450000.0;
// Gain = kAreaToGain x the mean area of one ion (intensity x samples).
constexpr double kAreaToGain = 9536.0;
// At most this many (gain, voltage) points.
constexpr int kMaxPoints = 8;
// Runs above the threshold longer than this count as several ions.
constexpr int kSingleIonMaxRun = 18;
// The ion flow the RF lens bias is adjusted into (ions per scan of 1 s).
constexpr int kFlowLow = 700, kFlowHigh = 1400;
// Samples hold the intensity with eleven fractional bits.
constexpr double kSampleScale = 2048.0;

// The registered messages the worker sends its page.
UINT WmStatusChanged();
UINT WmOutputMessage();

// The put-back of the run's end that a record describes (kind "detector
// gain"), for a program that starts after one was left undone.
// An empty one (why says why) for a record that cannot be read whole.
autotune::PutBack ReadPutBack(const autotune::PutBackRecord& record, std::string& why);

}  // namespace detgain

// One measured point: its gain (replaced by its logarithm in the fitted
// copy) and the multiplier voltage.
struct GainPoint {
    double gain = 0;
    double voltage = 0;
};

// voltage = intercept + slope x x of a least-squares line.
struct LineFit {
    double intercept = 0;
    double slope = 0;
    double correlation = 0;
};

// The least-squares line of y (second member) on x (first member). Fewer
// than two points, or all x equal, give no line: the members are NaN.
LineFit FitLine(std::span<const GainPoint> points);
// Replaces each point's gain by its natural logarithm and fits the
// voltage against it.
LineFit FitLogLinear(std::span<GainPoint> points);

// The calibration's fit: FitLogLinear of the points, refitted without the
// lowest-voltage point while the correlation is below 0.9975; the dropping
// ends once fewer than six points remain.
// first and count tell the points of the fit.
struct GainFit {
    LineFit line;
    int first = 0;
    int count = 0;
};
GainFit FitDroppingLowest(std::span<const GainPoint> measured);

// The voltage for the target gain from the measured points, when they
// allow a sound one: at least two points, every gain positive and not all
// equal, a finite fit (FitDroppingLowest) rising with the gain, and the
// voltage within [minVoltage, maxVoltage]. Otherwise ok is false and why
// says what was wrong; fitted tells whether a fit was made.
struct GainResult {
    bool ok = false;
    bool fitted = false;
    double voltage = 0;
    LineFit fit;
    std::string why;
};
GainResult EvaluateGainPoints(std::span<const GainPoint> measured, double minVoltage, double maxVoltage);

// What CountIons finds in one scan.
struct IonCount {
    int singleIons = 0;
    int multipleIons = 0;
    int peak = 0;  // the largest raw sample
    double area = 0;
};

// Counts the ions in the samples of a profile scan: a run of samples whose
// intensity (sample / 2048, toward zero) exceeds the threshold is an ion,
// more than 18 samples long several ions. The area is the sum over every
// ion of its samples, the two samples before it and the two after the one
// that ends it, each less the baseline mean.
IonCount CountIonsIn(std::span<const int32_t> samples, int threshold, double baselineMean);

// The block the detector gain page hands its worker.
struct DetectorGainParams {
    // Written by the worker for a sound result only.
    double dResultVoltage = 0;
    double dFitSlope = 0;
    double dFitIntercept = 0;
    double dFitCorrelation = 0;
    // Replaced before every message to the page.
    std::string strMessage;
    // Start and stop events, in this order (manual-reset, the page's).
    HANDLE hEvents[2] = {nullptr, nullptr};
    // Receives WM_OUTPUTMESSAGE and WM_STATUSCHANGED; null: no messages.
    zx::msg::MessageTarget* pPage = nullptr;
    // The clock of every wait; null: the system clock.
    CEngineClock* pClock = nullptr;
    // What a wait for a scan waits in all (the statistics) or beyond two
    // scan cycles (the ion counting); 0: 10 s (a test sets less).
    uint32_t nScanWaitMs = 0;
};

// The worker; param is the DetectorGainParams. Always answers 0.
DWORD DetectorGainCalibrationThread(void* param);

// One run of the worker, for the thread procedure and for tests that call
// its steps one by one (on the calling thread).
class CDetectorGainCalibration {
public:
    explicit CDetectorGainCalibration(DetectorGainParams& block);
    ~CDetectorGainCalibration();
    CDetectorGainCalibration(const CDetectorGainCalibration&) = delete;
    CDetectorGainCalibration& operator=(const CDetectorGainCalibration&) = delete;

    // The whole run (steps 1 to 13 of the thread).
    void Run();

    // Sets the RF lens bias, waits for its read-back and for a fresh scan,
    // and answers the scan's mean, largest and smallest intensity; false on
    // a stop or when no read-back or scan came.
    bool CaptureScanStatistics(double& mean, int& maximum, int& minimum, double bias);
    // Counts the ions of the next uploaded scan: 0, or -1 when no scan came
    // (or on a stop). The peak is the largest raw sample.
    int CountIons(int threshold, double baselineMean, int& singleIons, int& multipleIons, int& peak,
                  double& area);

    bool StopRequested() const;

private:
    struct Abort {};  // unwinds to the restoring end

    void message(const std::string& text);
    void wait(uint32_t ms, SleepKind kind = SleepKind::Pause);
    // Waits for an uploaded scan with samples, polling every 10 ms, for
    // boundMs of the instrument's time (InstrumentWait) and, with
    // cycles, two scan cycles of the method more; false on a stop or when
    // none came (m_strNoScan then says why). The samples are left in
    // m_Samples.
    bool nextScan(uint64_t boundMs, bool cycles);
    bool openDataFile(const char* name);
    void writeData(const std::string& line);
    void closeDataFile();
    // Steps 4 to 12; false when it ended without a result.
    void measure();
    void fitAndReport(int n);
    void restore();
    // Another program took the instrument (why: the jobs' words): the run
    // ends saying so.
    void tookOver(const std::string& why);

    DetectorGainParams& m_Block;
    CEngineClock* m_pClock;
    std::unique_ptr<CEngineClock> m_pOwnClock;
    const std::atomic<bool> m_bNever{false};
    struct DataFile;
    std::unique_ptr<DataFile> m_pData;
    std::string m_strInstallPath;
    std::vector<int32_t> m_Samples;
    std::vector<double> m_Masses;
    GainPoint m_Points[detgain::kMaxPoints];
    double m_dSavedDetector = 0;
    double m_dSavedLensBias = 0;
    bool m_bSaved = false;
    double m_dSavedOperate = 0, m_dSavedNitrogen = 0;
    std::string m_strNoScan;
    // The clock of every wait (m_pClock): the block's (or its own), watched.
    std::unique_ptr<autotune::WatchedClock> m_pWatched;
    // The operator's tune kept in its copy, and the modified flag then.
    bool m_bTuneKept = false;
    bool m_bModifiedAtStart = false;
    // Another program took the instrument: the run ended saying so.
    bool m_bTaken = false;
};
