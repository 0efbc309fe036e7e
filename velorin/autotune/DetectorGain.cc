#include "velorin/autotune/DetectorGain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corekit/MSStrings.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/link/ServerLink.h"
#include "widgetry/core/TextFile.h"

namespace detgain {

// The run's messages: the pages take both workers' alike.
UINT WmStatusChanged() { return autotune::WmStatusChanged(); }
UINT WmOutputMessage() { return autotune::WmOutputMessage(); }

}  // namespace detgain

using namespace detgain;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The correlation a fit must reach before points are no longer dropped,
// and the fewest points the dropping leaves.
constexpr double kGoodCorrelation = 0.9975;
constexpr int kFewestFitPoints = 6;
// Voltages: the first tried, the step, where the search for a usable
// signal gives up and where measuring stops.
constexpr double kStartVoltage = 700, kVoltageStep = 50, kSearchEnd = 2300, kMeasureEnd = 2800;
// How long the statistics wait for each of their scans (a thousand tries
// of 10 ms, as they were counted).
constexpr uint64_t kStatisticsScanWaitMs = 10000;
// The RF lens bias of the baseline, of the signal search, and the start
// (and ceiling) of the flow adjustment.
constexpr double kBaselineBias = -10, kSignalBias = 3, kFlowBias = 10;
constexpr double kNarrowSpan = 0.03;

IMSIOHelper& link() { return MSIOHelper(); }

double cb0(MSIOCBDataMember member) {
    double v = 0;
    link().GetControlBlockValue(0, member, v);
    return v;
}

void setCb0(MSIOCBDataMember member, double value) { link().SetControlBlockValue(0, member, value); }
void setSe0(MSIOSEDataMember member, double value) { link().SetScanEventValue(0, member, value); }

// What the run changed, put back at its end (now or, while a host run
// holds the instrument, once the run has left it; as the autotune jobs
// leave it: what the run would write back would change the run's method).
struct RunBack {
    bool saved = false;
    double lensBias = 0, detector = 0;
    bool tuneKept = false, modifiedAtStart = false;
    double operate = 0, nitrogen = 0;

    void operator()(const autotune::Guard& guarded) const {
        if (saved) {
            guarded("the RF lens bias", [&] { setCb0(CBLCRFLensBias, lensBias); });
            guarded("the detector voltage", [&] { setCb0(CBDetector, detector); });
        }
        // The operator's tune as the run found it, and as modified as it
        // was. A copy that cannot be loaded leaves the server's default tune
        // file applied (the operator's as saved): their changes not saved
        // are not back.
        if (tuneKept)
            guarded(autotune::kOperatorTuneStep, [&] {
                const std::string copy = autotune::OperatorTuneCopyPath();
                if (!link().ImportTuneCopy(copy))
                    throw autotune::NotPutBack(
                        zx::cformat("the operator's tune could not be loaded from its copy %s: the "
                                    "instrument runs the tune "
                                    "file as it was last saved, without the changes not saved "
                                    "before the detector gain "
                                    "calibration",
                                    zx::mapPath(copy).c_str()));
                link().SetModifiedFlag(modifiedAtStart);
            });
        // What no tune file carries (the import leaves it as it is), as the
        // autotune jobs put it back: Operate and Nitrogen Gas as the run
        // found them, the calibrant reservoir and the flow switch off.
        if (saved)
            guarded("Operate, Nitrogen Gas and the calibrant's valves", [&] {
                setCb0(CBOperate, operate);
                setCb0(CBLCNitrogen, nitrogen);
                setCb0(CBLCCalResPress, 0);
                setCb0(CBLCSwitchFlow, 0);
            });
    }
    autotune::PutBackRecord Record() const {
        autotune::PutBackRecord r("detector gain");
        r.SetFlag("saved", saved);
        r.SetNumber("lensBias", lensBias);
        r.SetNumber("detector", detector);
        r.SetFlag("tuneKept", tuneKept);
        r.SetFlag("modifiedAtStart", modifiedAtStart);
        r.SetNumber("operate", operate);
        r.SetNumber("nitrogen", nitrogen);
        return r;
    }
};

}  // namespace

autotune::PutBack detgain::ReadPutBack(const autotune::PutBackRecord& r, std::string& why) {
    autotune::RecordFields f(r);
    RunBack b;
    b.saved = f.Flag("saved");
    b.lensBias = f.Member("lensBias", CBLCRFLensBias);
    b.detector = f.Member("detector", CBDetector);
    b.tuneKept = f.Flag("tuneKept");
    b.modifiedAtStart = f.Flag("modifiedAtStart");
    b.operate = f.Member("operate", CBOperate);
    b.nitrogen = f.Member("nitrogen", CBLCNitrogen);
    if (!f.Ok()) {
        why = f.Why();
        return {};
    }
    return b;
}

// ---- fits and counting ---------------------------------------------------------------

LineFit FitLine(std::span<const GainPoint> points) {
    LineFit fit{kNaN, kNaN, kNaN};
    const size_t n = points.size();
    if (n < 2) return fit;
    double mx = 0, my = 0;
    for (const GainPoint& p : points) mx += p.gain, my += p.voltage;
    mx /= double(n);
    my /= double(n);
    double sxx = 0, syy = 0, sxy = 0;
    for (const GainPoint& p : points) {
        const double dx = p.gain - mx, dy = p.voltage - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    if (!(sxx > 0)) return fit;
    fit.slope = sxy / sxx;
    fit.intercept = my - fit.slope * mx;
    fit.correlation = syy > 0 ? sxy / std::sqrt(sxx * syy) : kNaN;
    return fit;
}

LineFit FitLogLinear(std::span<GainPoint> points) {
    for (GainPoint& p : points) p.gain = std::log(p.gain);
    return FitLine(points);
}

GainFit FitDroppingLowest(std::span<const GainPoint> measured) {
    GainFit f;
    f.count = int(measured.size());
    std::vector<GainPoint> fitted;
    auto refit = [&] {
        fitted.assign(measured.begin() + f.first, measured.begin() + f.first + f.count);
        f.line = FitLogLinear(fitted);
    };
    refit();
    // A correlation that is not a number ends the dropping too: it is no
    // better for fewer points.
    while (f.line.correlation < kGoodCorrelation) {
        ++f.first;
        --f.count;
        refit();
        if (f.count < kFewestFitPoints) break;
    }
    return f;
}

GainResult EvaluateGainPoints(std::span<const GainPoint> measured, double minVoltage, double maxVoltage) {
    GainResult r;
    // The logarithm needs positive gains; a line needs two different ones.
    if (measured.size() < 2) {
        r.why = "Too few points for a fit, no voltage found.";
        return r;
    }
    if (std::any_of(measured.begin(), measured.end(), [](const GainPoint& p) { return !(p.gain > 0); })) {
        r.why = "A gain of zero or less was measured (ion areas at or below the baseline), no voltage found.";
        return r;
    }
    if (std::all_of(measured.begin(), measured.end(), [&](const GainPoint& p) { return p.gain == measured[0].gain; })) {
        r.why = "The gain does not change with the multiplier voltage, no voltage found.";
        return r;
    }
    r.fitted = true;
    r.fit = FitDroppingLowest(measured).line;
    const LineFit& f = r.fit;
    r.voltage = f.intercept + f.slope * std::log(kTargetGain);
    if (!std::isfinite(f.intercept) || !std::isfinite(f.slope) || !(f.slope > 0)) {
        r.why = "The fit does not rise with the gain, no voltage found.";
        return r;
    }
    if (!(r.voltage >= minVoltage && r.voltage <= maxVoltage)) {
        r.why = zx::cformat("The voltage %.1f lies outside the detector's range %.0f to %.0f, no voltage found.",
                            r.voltage, minVoltage, maxVoltage);
        return r;
    }
    r.ok = true;
    return r;
}

IonCount CountIonsIn(std::span<const int32_t> samples, int threshold, double baselineMean) {
    IonCount c;
    bool inIon = false;
    int run = 0, after = 0, filled = 0;
    double b1 = 0, b2 = 0;
    for (const int32_t s : samples) {
        const int v = s / 2048;  // toward zero, as the instrument's words are read
        const double x = s / kSampleScale - baselineMean;
        if (inIon) {
            if (v < threshold) {
                if (run > kSingleIonMaxRun) ++c.multipleIons;
                else ++c.singleIons;
                run = 0;
                after = 2;
                inIon = false;
            } else {
                ++run;
                c.area += x;
            }
        } else if (v > threshold) {
            run = 1;
            c.area += x;
            c.area += b1;
            c.area += b2;
            inIon = true;
            b1 = b2 = 0;
            filled = 0;
        } else if (after > 0) {
            c.area += x;
            --after;
        } else if (filled == 0) {
            b1 = x;
            filled = 1;
        } else if (filled == 1) {
            b2 = x;
            filled = 2;
        } else {
            b1 = b2;
            b2 = x;
        }
        c.peak = std::max(c.peak, int(s));
    }
    return c;
}

// ---- the worker --------------------------------------------------------------------------

struct CDetectorGainCalibration::DataFile {
    CTextFile file;
};

CDetectorGainCalibration::CDetectorGainCalibration(DetectorGainParams& block)
    : m_Block(block), m_pClock(block.pClock) {
    if (!m_pClock) {
        m_pOwnClock = std::make_unique<CSystemEngineClock>();
        m_pClock = m_pOwnClock.get();
    }
    m_pWatched = std::make_unique<autotune::WatchedClock>(*m_pClock);
    m_pClock = m_pWatched.get();
    CMSStrings::GetInstallPath(m_strInstallPath);
}

CDetectorGainCalibration::~CDetectorGainCalibration() = default;

bool CDetectorGainCalibration::StopRequested() const {
    HANDLE stop = m_Block.hEvents[1];
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

void CDetectorGainCalibration::message(const std::string& text) {
    m_Block.strMessage = text;
    if (m_Block.pPage) zx::msg::sendMessage(m_Block.pPage, WmOutputMessage(), 0, 0);
}

void CDetectorGainCalibration::wait(uint32_t ms, SleepKind kind) { m_pClock->Sleep(ms, m_bNever, kind); }

bool CDetectorGainCalibration::nextScan(uint64_t boundMs, bool cycles) {
    CMSIOScanEvent scan;
    const autotune::InstrumentWait waited(*m_pClock);
    const uint64_t margin = boundMs;
    for (bool extended = !cycles;;) {
        if (StopRequested()) return false;
        uint32_t index = 0;
        // A server failure ends the run (Run) on the first one.
        if (link().FetchNextUploadDirtyScanEvent(index, scan)) {
            // Buffers as large as the scan; a scan without samples is no scan.
            unsigned long count = 0;
            bool profile = false;
            if (scan.GetScanInfo(count, profile) && count > 0) {
                m_Samples.resize(count);
                m_Masses.resize(count);
                unsigned long basePeak = 0;
                if (scan.GetScanData(count, profile, m_Samples.data(), m_Masses.data(), basePeak)) {
                    // A scan that comes while a host run holds the
                    // instrument is the run's, none of this one's.
                    m_pWatched->LookNow();
                    return true;
                }
            }
        }
        if (waited.Waited() >= boundMs) {
            // The method is asked for its scan times only when a scan is late.
            if (!extended) {
                extended = true;
                boundMs += 2 * autotune::MethodScanCycleMs();
                continue;
            }
            m_strNoScan = autotune::InstrumentSilentText(boundMs, margin);
            return false;
        }
        wait(10, SleepKind::Poll);
    }
}

bool CDetectorGainCalibration::openDataFile(const char* name) {
    closeDataFile();
    auto data = std::make_unique<DataFile>();
    const unsigned flags = CTextFile::modeCreate | CTextFile::modeWrite | CTextFile::shareDenyNone | CTextFile::typeText;
    if (!data->file.Open(m_strInstallPath + name, flags)) return false;
    m_pData = std::move(data);
    return true;
}

void CDetectorGainCalibration::writeData(const std::string& line) {
    if (m_pData) m_pData->file.WriteTextString(line.c_str(), nullptr);
}

void CDetectorGainCalibration::closeDataFile() {
    if (!m_pData) return;
    m_pData->file.Close();
    m_pData.reset();
}

bool CDetectorGainCalibration::CaptureScanStatistics(double& mean, int& maximum, int& minimum, double bias) {
    setCb0(CBLCRFLensBias, bias);
    for (int tries = 1;; ++tries) {
        const double readback = cb0(CBLCRFLensBiasRdbk);
        wait(100, SleepKind::Poll);
        if (StopRequested() || tries >= 100) return false;
        if (readback >= bias - 1 && readback <= bias + 1) break;
    }
    // The first scan may have been made before the bias was set.
    const uint64_t bound = m_Block.nScanWaitMs ? m_Block.nScanWaitMs : kStatisticsScanWaitMs;
    if (!nextScan(bound, false)) return false;
    wait(1000);
    if (!nextScan(bound, false)) return false;
    int64_t largest = 0, smallest = INT32_MAX;
    double sum = 0;
    for (const int32_t s : m_Samples) {
        largest = std::max<int64_t>(largest, s);
        smallest = std::min<int64_t>(smallest, s);
        sum += s / kSampleScale;
    }
    mean = sum / double(m_Samples.size());
    maximum = int(largest / 2048);
    minimum = int(smallest / 2048);
    return true;
}

int CDetectorGainCalibration::CountIons(int threshold, double baselineMean, int& singleIons, int& multipleIons,
                                        int& peak, double& area) {
    singleIons = multipleIons = peak = 0;
    area = 0;
    if (!nextScan(m_Block.nScanWaitMs ? m_Block.nScanWaitMs : CAutotuneRun::kCaptureMarginMs, true)) return -1;
    const IonCount c = CountIonsIn(m_Samples, threshold, baselineMean);
    singleIons = c.singleIons;
    multipleIons = c.multipleIons;
    peak = c.peak;
    area = c.area;
    return 0;
}

void CDetectorGainCalibration::tookOver(const std::string& why) {
    m_bTaken = true;
    closeDataFile();
    CMSStrings::WriteLog(0, "Autotune: %s", why.c_str());
    message(zx::cformat("%s Tune aborted!", why.c_str()));
}

void CDetectorGainCalibration::Run() {
    try {
        // Every wait of the run, to its restoring end, looks at whether
        // another program took the instrument.
        const autotune::Watching watching(*m_pWatched);
        // The empty single-scan file marks the run's start; it is no data.
        openDataFile("\\cali\\SingleScan.csv");
        // The operator's tune is kept in the jobs' copy before anything of
        // it changes; the operator's tune file is theirs to save.
        m_bModifiedAtStart = link().GetModifiedFlag();
        const std::string copy = autotune::OperatorTuneCopyPath();
        std::string refused;  // the disk's reason, as the server gives it
        bool kept = false;
        try {
            kept = link().ExportTuneCopy(copy);
        } catch (const zx::com::ComError& e) {
            refused = TuneFileRefusal(e);
            if (refused.empty()) throw;
        }
        if (!kept) {
            closeDataFile();
            message(zx::cformat("The instrument's tune cannot be kept in %s, tune aborted!",
                                zx::mapPath(copy).c_str()) +
                    (refused.empty() ? "" : " " + refused));
            throw Abort{};
        }
        m_bTuneKept = true;
        autotune::PendingPutBack::ForgetUndone("a job kept the operator's tune anew");
        m_dSavedDetector = cb0(CBDetector);
        m_dSavedLensBias = cb0(CBLCRFLensBias);
        m_dSavedOperate = cb0(CBOperate);
        m_dSavedNitrogen = cb0(CBLCNitrogen);
        m_bSaved = true;
        link().DetectorTuningMethodReset();
        setCb0(CBLCConeDAC, 50);
        setCb0(CBScanTime, 1);
        setSe0(SEScan, 1);
        setSe0(DMZoom, 300);
        // The raw resolution first: set after the profile format, it would
        // turn the block to centroid (a raw mode does so to a profile
        // block), and the ions would be counted in peak packets.
        setCb0(CBProfileRes, 128);
        setCb0(CBPeakFormat, 1);
        setCb0(CBLCSourceTemp, 350);
        setCb0(CBLCNitrogen, 1);
        setCb0(CBOperate, 1);

        // The operator's start or stop, however long it takes; meanwhile
        // the instrument the worker prepared is looked at once a second:
        // another program that takes it ends the run at once.
        DWORD w = WAIT_TIMEOUT;
        while ((w = WaitForMultipleObjects(2, m_Block.hEvents, FALSE, DWORD(autotune::TakeOverLook::kEveryMs))) ==
               WAIT_TIMEOUT)
            m_pWatched->LookNow();
        if (w == WAIT_OBJECT_0) measure();
    } catch (const Abort&) {
    } catch (const autotune::InstrumentTaken& e) {
        tookOver(e.what());
    } catch (const std::exception& e) {
        if (IsHostRunRefusal(e)) {
            // The server refused a step: a host run took the instrument.
            tookOver(autotune::InstrumentTakenText());
        } else {
            // A server error ends the run here; the end below still restores
            // what it can (its calls that fail the same way say nothing more).
            closeDataFile();
            CMSStrings::WriteLog(0, "Autotune: instrument server error: %s", e.what());
            message(zx::cformat("Server error, tune aborted: %s", e.what()));
        }
    }
    restore();
}

void CDetectorGainCalibration::measure() {
    if (!openDataFile("\\cali\\Autotune.csv")) {
        message("Cannot create the data file " + m_strInstallPath + "\\cali\\Autotune.csv, tune aborted!");
        return;
    }
    writeData("   Voltage, Totol Ion,Single Ion, Multi Ion,     Area\n");

    double c0 = 0;
    link().GetScanEventValue(0, DMCentreMass, c0);
    double high = c0 + 20;
    if (high > 2000) {
        high = 2000;
        c0 = 1980;
    }
    setCb0(CBDetector, 700);
    setSe0(SEHiMass, high);
    setSe0(SELoMass, c0);

    message("Capturing baseline noise ...");
    double m = 0;
    int M = 0, minimum = 0;
    // A stop ends the run without a word; anything else that kept the scan
    // away is a time-out.
    auto timeout = [&] {
        if (StopRequested()) throw Abort{};
        message("Capture data timeout, tune aborted!");
        // Why no scan came, when it is known.
        if (!m_strNoScan.empty()) message(m_strNoScan);
        closeDataFile();
        throw Abort{};
    };
    if (!CaptureScanStatistics(m, M, minimum, kBaselineBias)) timeout();
    const double noise = M - m;
    message(zx::cformat("Max=%d, Min=%d, Mean=%f, peak to peak=%f", M, minimum, m, noise));

    message("Find minimum multiplier voltage for measurement ...");
    double V = kStartVoltage;
    for (;;) {
        if (StopRequested()) throw Abort{};
        setCb0(CBDetector, V);
        wait(1000);
        double m2 = 0;
        int M2 = 0, min2 = 0;
        if (!CaptureScanStatistics(m2, M2, min2, kSignalBias)) timeout();
        const double d = M2 - m;
        message(zx::cformat("Multiplier voltage at %.1f, mean=%f, peak to peak=%f", V, m2, d));
        if (d > 10 * noise) break;
        V += kVoltageStep;
        if (V >= kSearchEnd) break;
    }
    if (V >= kSearchEnd) {
        setCb0(CBDetector, 700);
        message("Signal is too low for tuning, tune aborted!");
        closeDataFile();
        return;
    }

    message(zx::cformat("Set center mass to %.4f and span to %.4f", c0, kNarrowSpan));
    setSe0(DMMassSpan, kNarrowSpan);
    setSe0(DMCentreMass, c0);
    int n = 0;
    double B = kFlowBias;  // kept from one voltage to the next

    auto dataLine = [&](int flow, int single, int multiple, double area) {
        writeData(zx::cformat("%8.1lf,%10d,%10d,%10d,%11.4lf\n", V, flow, single, multiple, area));
    };
    auto countOrAbort = [&](int& single, int& multiple, int& peak, double& area) {
        if (CountIons(M, m, single, multiple, peak, area) == -1) {
            if (StopRequested()) throw Abort{};
            message("No scan event is availble for ion counting");
            message(m_strNoScan);
            throw Abort{};
        }
    };

    while (V < kMeasureEnd && n < kMaxPoints) {
        double centre = c0, areaSum = 0;
        long ionSum = 0;
        bool found = false;
        if (StopRequested()) throw Abort{};
        setCb0(CBDetector, V);
        while (high > centre) {
            if (StopRequested()) throw Abort{};
            setSe0(DMCentreMass, centre);
            double step = 1;
            bool reversed = false;
            int k = 0, restarts = 0;
            found = false;
            while (k < 10) {
                if (StopRequested()) throw Abort{};
                setCb0(CBLCRFLensBias, B);
                wait(1500);
                int single = 0, multiple = 0, peak = 0;
                double area = 0;
                countOrAbort(single, multiple, peak, area);
                const int flow = single + multiple;
                message(zx::cformat("Flow=%d ion/s, Single=%d, Multiple=%d, Peak=%d, RFbias=%.4f, RFstep=%.4f", flow,
                                    single, multiple, peak / 2048, B, step));
                if (flow < kFlowLow) {
                    if (reversed) {
                        reversed = false;
                        ++k;
                        step = std::max(step / 2, 0.05);
                    }
                    B -= step;
                } else if (flow > kFlowHigh) {
                    if (!reversed) {
                        reversed = true;
                        ++k;
                        step = std::max(step / 2, 0.05);
                    }
                    B += step;
                } else if (step > 0.05) {
                    step = std::max(step / 2, 0.05);
                } else if (k < 8) {
                    ++k;
                } else {
                    found = true;
                    areaSum = area;
                    ionSum = flow;
                    dataLine(flow, single, multiple, area);
                    break;
                }
                if (B > kFlowBias) {
                    B = kFlowBias;
                    break;
                }
                // Even the lowest bias gave too few ions: the descent starts
                // again from the top once; a second time would only repeat
                // it without end, so this centre gives up.
                if (B < 0) {
                    B = kFlowBias;
                    if (++restarts > 1) break;
                }
            }
            if (!found) {
                centre += 0.5;
                continue;
            }
            for (int i = 0; i < 9; ++i) {
                int single = 0, multiple = 0, peak = 0;
                double area = 0;
                countOrAbort(single, multiple, peak, area);
                const int flow = single + multiple;
                areaSum += area;
                ionSum += flow;
                message(zx::cformat("Flow=%d ion/s, Single=%d, Multiple=%d, Peak=%d", flow, single, multiple,
                                    peak / 2048));
                dataLine(flow, single, multiple, area);
            }
            // No ion in ten scans leaves no gain to take (0/0).
            const double gain = ionSum > 0 ? kAreaToGain * areaSum / double(ionSum) : 0;
            m_Points[n] = GainPoint{gain, V};
            message(zx::cformat("Voltge=%.1lf, Area=%lf, Ion count=%ld, Gain=%lf", V, areaSum, ionSum, gain));
            writeData(zx::cformat("total,%10ld, , ,%11.4lf,Gain =, %11.4lf\n", ionSum, areaSum, gain));
            break;
        }
        if (!found) {
            message("Peak too strong, try a weaker peak at different mass range");
            closeDataFile();
            return;
        }
        V += kVoltageStep;
        ++n;
    }
    fitAndReport(n);
    closeDataFile();
}

void CDetectorGainCalibration::fitAndReport(int n) {
    writeData("Multiplier voltage,Gain\n");
    for (int i = 0; i < n; ++i) writeData(zx::cformat("%11.4lf,%11.4lf\n", m_Points[i].voltage, m_Points[i].gain));

    const double lo = link().GetValueMin(CBDetector), hi = link().GetValueMax(CBDetector);
    const GainResult r = EvaluateGainPoints(std::span<const GainPoint>(m_Points, size_t(n)), lo, hi);
    // The result of a run that still holds the instrument.
    m_pWatched->LookNow();
    const LineFit& fit = r.fit;
    if (r.fitted) {
        if (std::isfinite(fit.intercept) && std::isfinite(fit.slope) && std::isfinite(fit.correlation))
            writeData(zx::cformat("Multiplier voltage = %lf + %lf * ln(gain)\n r=%f\n", fit.intercept, fit.slope,
                                  fit.correlation));
        message(zx::cformat("Multiplier voltage = %f + %f * ln(gain); r=%f", fit.intercept, fit.slope, fit.correlation));
    }
    if (!r.ok) {
        message(r.why);
        return;
    }
    writeData(zx::cformat("Voltage for gain of 4.5E+5 = %lf\n", r.voltage));
    message(zx::cformat("Multiplier voltage for the gain of 4.5E+5 = %.1f", r.voltage));
    m_Block.dResultVoltage = r.voltage;
    m_Block.dFitSlope = fit.slope;
    m_Block.dFitIntercept = fit.intercept;
    m_Block.dFitCorrelation = fit.correlation;
    message("Tune process completed");
}

void CDetectorGainCalibration::restore() {
    closeDataFile();
    // Each step on its own: a server that has gone must not keep the rest
    // from being tried, nor the page from hearing that the run ended (the
    // run said its error); what the server could not put back though it
    // answered is said in the error log.
    std::vector<std::string> logged;
    auto quietly = [&](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const autotune::NotPutBack& e) {
            autotune::LogServerErrorOnce(logged, e);
        } catch (const std::exception&) {
        }
    };
    // What the run changed, put back now or once a host run that holds the
    // instrument has left it; after a take-over, once the run that took it
    // has ended, with nobody's action (the page says so then).
    const RunBack back{m_bSaved,         m_dSavedLensBias, m_dSavedDetector, m_bTuneKept,
                       m_bModifiedAtStart, m_dSavedOperate, m_dSavedNitrogen};
    autotune::PutBackUnlessHostRunHolds(back, quietly, back.Record(), m_bTaken);
    if (m_bTaken) message(autotune::PutBackAfterTheRunText());
    wait(100);
    if (m_Block.pPage) zx::msg::sendMessage(m_Block.pPage, WmStatusChanged(), 0, 0);
}

DWORD DetectorGainCalibrationThread(void* param) {
    auto* block = static_cast<DetectorGainParams*>(param);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        CDetectorGainCalibration run(*block);
        run.Run();
    }
    CoUninitialize();
    return 0;
}
