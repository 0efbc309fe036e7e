// Deep tune (the firmware's RF frequency search) and resolution tune (the
// coarse HM search, its fit, and the width-driven searches of the HM and LM
// mid points and the linearity).
#include <algorithm>
#include <cmath>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "velorin/autotune/AutotuneRun.h"
#include "tunecal/AutotuneTables.h"
#include "velorin/link/ServerLink.h"

using namespace autotune;

// Runs the RF search as a handshake: 1 is written to MCBAutoMode, the status read-back must reach
// 1, then leave it, and writing 0 must bring it back to 0. Both wait helpers return true in the
// failure case, and both leave the last status read in status. The success flag is cleared in the
// member and in the registry before anything starts, so a run cut short reads as unsuccessful. A
// stop seen at the start returns false without a failure stage or failure bit.
bool CAutotuneRun::DeepTune() {
    CAutotune& s = *m_pSettings;
    CRegistryKey& key = s.KeyOf(CAutotune::Key::Autotune);
    s.m_bDeepTuneSuccessful = false;
    key.Write("DeepTuneSuccessful", false);
    if (IsStopRequested()) return false;

    SendStatus(STAGE_DEEP_TUNE_INITIALIZING);
    setCb(CBScanTime, 0.2);
    setCb(MCBAutoMode, 1);
    bool failed = false;
    double status = 0;
    // Reports and pauses but does not leave DeepTune: the code after it still has to switch the
    // auto mode off. Callers therefore test failed afterwards.
    auto fail = [&](const char* text) {
        SetOutput(text);
        FlushDetailOutput();
        m_pClock->Sleep(1000, m_bStop, SleepKind::Pause);
        failed = true;
    };
    if (WaitForControlBlockValue(0, MCBAutoModeStatusRdbk, 1, status, 10000)) {
        fail("Timmed out waiting for target to register ... RUNNING.");
    } else {
        SendStatus(STAGE_DEEP_TUNE_IN_PROGRESS);
        if (WaitWhileControlBlockValue(0, MCBAutoModeStatusRdbk, 1, status, 30000))
            fail("Timmed out waiting for target to register ... NOT RUNNING.");
    }
    // status holds the value that ended the second wait. The found frequency is taken over only
    // when that value is 2, and it goes through writeLimited; the optimum is reported only if that
    // write succeeds.
    if (!failed && status == 2) {
        double rf = cbValue(MCBAutoModeRdbk);
        if (writeLimited(MCBRFFrequency, rf)) {
            SetOutput(zx::cformat("RF Frequency Optimum %.2f.", rf));
            FlushDetailOutput();
        }
    }
    // Reached after a failed wait as well, so that the search mode is not left switched on. If the
    // status does not return to 0 the whole tune counts as failed, even though the new RF
    // frequency may already have been written.
    setCb(MCBAutoMode, 0);
    if (WaitForControlBlockValue(0, MCBAutoModeStatusRdbk, 0, status, 10000))
        fail("Timmed out waiting for target to register ... STANDBY.");

    if (!failed) {
        SendStatus(STAGE_DEEP_TUNE_SUCCESSFUL);
        s.m_bDeepTuneSuccessful = true;
        key.Write("DeepTuneSuccessful", true);
        return true;
    }
    SendStatus(STAGE_DEEP_TUNE_FAILED);
    s.m_dwFailureWord |= FAIL_DEEP_TUNE;
    SetOutput(AdviceText(Advice::DeepTune));
    FlushOutput();
    return false;
}

// Wraps OptimiseResolution with the status messages and the success flag, which is cleared in the
// member and the registry first and set only on a true result. Calibrant is injected before the
// first scan, since the search depends on seeing its peaks. No failure bit is set here: the
// searches set their own where they fail, and a stop adds none.
bool CAutotuneRun::ResolutionTune() {
    CAutotune& s = *m_pSettings;
    s.m_bResolutionTuneSuccessful = false;
    InjectCalibrant();
    s.KeyOf(CAutotune::Key::Autotune).Write("ResolutionTuneSuccessful", false);
    SendStatus(STAGE_RESOLUTION_TUNE_INITIALIZING);
    SendStatus(STAGE_RESOLUTION_TUNE_IN_PROGRESS);
    if (OptimiseResolution()) {
        SendStatus(STAGE_RESOLUTION_TUNE_SUCCESSFUL);
        s.m_bResolutionTuneSuccessful = true;
        s.KeyOf(CAutotune::Key::Autotune).Write("ResolutionTuneSuccessful", true);
        return true;
    }
    SendStatus(STAGE_RESOLUTION_TUNE_FAILED);
    SetOutput(AdviceText(Advice::ResolutionTune));
    FlushOutput();
    return false;
}

// Works in two parts. The coarse search raises the HM mid point until the high-mass peak appears,
// then records four pairs of mid point and base width, from which FitCoarseSearch computes a
// starting optimum. After that OptimiseParameter refines HM, LM (coarse, then fine), linearity and
// HM again. The order matters, because each phase measures with the settings the earlier ones left
// on the instrument; the first phase that fails skips the rest.
bool CAutotuneRun::OptimiseResolution() {
    CAutotune& s = *m_pSettings;
    const auto& targets = CAutotune::TuneMassTargets();
    const double high = targets[2].targetMass, mid = targets[1].targetMass, lowMass = targets[0].targetMass;
    auto detail = [&](std::string text) {
        SetOutput(std::move(text));
        FlushDetailOutput();
    };
    float wLow = static_cast<float>(high - targets[2].window / 2), wHigh = static_cast<float>(high + targets[2].window / 2);
    setCb(CBProfileRes, 8);
    setCb(CBNegative, 0);
    SetScanWindow(0, 0, MSIO_PEAK_PROFILE, wLow, wHigh, 0.4, 100);
    detail(zx::cformat("Initializing HM Resolution Mid Point on %.0f target peak.", high));
    const int metric = s.m_nResolutionMetric;
    if (metric == 0) {
        detail("Optimizing reso settings with peak base width.");
    } else if (metric == 1) {
        detail("Optimizing reso settings with peak half height width.");
    } else {
        detail(zx::cformat("ERROR: ++++++ Invalid resolution optimization metric %d! ++++++", metric));
        s.m_dwFailureWord |= FAIL_WIDTH_OPTIMISATION;
    }
    detail(zx::cformat("Peak Width Ideal %.2f, Tolerance %.2f (amu).", setting("AutoPeakWidthIdeal"),
                       setting("AutoPeakWidthTolerance")));

    // Coarse search for the HM mid point where the high-mass peak shows.
    const int scans = static_cast<int>(setting("AveragedScans"));
    const double coarseStep = setting("AutoHMResMidPointCoarseSearchStep");
    const double searchStop = setting("AutoHMResMidPointSearchStop");
    const double loopMax = setting("ResoTuneLoopMax");
    // On a stop or a failed search the stored start goes back to AutoHMResMidPointStart, so the
    // next run does not begin from an older fitted value.
    auto giveUpStart = [&] { s.SaveAutotuneValue("AutoHMResMidPointSearchStart", setting("AutoHMResMidPointStart")); };
    float hm = static_cast<float>(setting("AutoHMResMidPointSearchStart"));
    // The step is cut to a whole number, so a setting of 2.5 moves by 2. The reinjection count
    // below uses the uncut setting.
    float step = static_cast<float>(std::trunc(coarseStep));
    bool beam = false;
    int k = 0, iterations = 0, sinceInjection = 0;
    std::array<float, 4> widths{}, points{};
    BasePeakStats st;
    // While beam is false a pass looks for the peak; once it is true each good pass stores one
    // point, and k counts them. Passes without a usable peak still move hm and still count towards
    // loopMax.
    while (k < 4) {
        ++iterations;
        ++sinceInjection;
        // With a coarse step of 10 the product first exceeds 200 on the 21st pass (210), and the
        // count starts again from 0. hm goes back two steps so that the last two positions are
        // measured again with fresh calibrant.
        if (sinceInjection * coarseStep > 200) {
            sinceInjection = 0;
            detail("Reinjecting prior to during resolution tune");
            hm -= 2 * step;
            InjectCalibrant();
        }
        if (IsStopRequested()) {
            giveUpStart();
            return false;
        }
        double value = hm;
        SetHMResMidPoint(value);
        const int n = GetBasePeakStats(wLow, wHigh, scans, 1, st, false);
        if (n == 0) {
            detail(zx::cformat("HM Res Mid Point  = %.2f ... no peaks detected", double(hm)));
            // A peak counts only when its mean base width is above 0.4 and the widths of the
            // averaged scans agree to within a spread of 1.0. The base width is used here
            // whichever metric is selected.
            hm += step;
        } else if (st.baseWidthMean > 0.4f && st.baseWidthSpread < 1.0f) {
            if (!beam) {
                detail(zx::cformat("HM Res=%.2f (Ave. Width=%.2f, Ave. SDev=%.2f)... beam detected!", double(hm),
                                   double(st.baseWidthMean), double(st.baseWidthSpread)));
                // A peak this broad means the coarse step went too far. hm drops by 5 and beam
                // stays false, so the search goes on from there: found at 60 with width 3.4, the
                // next pass measures 55.
                if (st.baseWidthMean > 3.0f) {
                    hm -= 5;
                } else {
                    // Narrows the window to the peak with a margin of 5 on each side, so bases at
                    // 1218 and 1222 give 1213 to 1227. A side that would leave the range 0 to 2000
                    // keeps its old limit. When the bases do not enclose a peak, the window is
                    // widened instead.
                    if (st.highestRightBase > st.lowestLeftBase) {
                        if (st.lowestLeftBase - 5 > 0) wLow = st.lowestLeftBase - 5;
                        if (st.highestRightBase + 5 < 2000) wHigh = st.highestRightBase + 5;
                    } else {
                        if (wLow - 5 > 0) wLow -= 5;
                        if (wHigh + 5 < 2000) wHigh += 5;
                    }
                    SetScanWindow(0, 0, MSIO_PEAK_PROFILE, wLow, wHigh, 0.5, 100);
                    // A lower mid point gives a narrower peak, so the points are taken downwards
                    // from a broad peak and upwards from a narrow one. hm is not moved in this
                    // pass: found at 60 with width 2.5, the points are taken at 60, 59, 58 and 57,
                    // unless a reinjection or a bad scan comes between.
                    step = st.baseWidthMean > 2.0f ? -1.0f : 1.0f;
                    beam = true;
                }
            } else {
                points[static_cast<size_t>(k)] = hm;
                widths[static_cast<size_t>(k)] = st.baseWidthMean;
                wLow = st.lowestLeftBase - 5;
                wHigh = st.highestRightBase + 5;
                SetScanWindow(0, 0, MSIO_PEAK_PROFILE, wLow, wHigh, 0.5, 100);
                detail(zx::cformat("HM Res=%.2f\tBP: Width=%.2f SDev=%.2f", double(hm), double(st.baseWidthMean),
                                   double(st.baseWidthSpread)));
                ++k;
                hm += step;
            }
        } else {
            detail(zx::cformat("HM Res=%.2f (Ave. Width=%.2f, Ave. SDev=%.2f)... no beam", double(hm),
                               double(st.baseWidthMean), double(st.baseWidthSpread)));
            hm += step;
        }
        // Tested after hm has moved, on every pass, so both limits also cover the passes that
        // collect points.
        if (hm > searchStop || iterations > loopMax) {
            SetOutput(zx::cformat("Could not  initialise HM Resolution Mid Point on %.0f target peak.\n Could not "
                                  "detect peak.",
                                  high));
            FlushOutput();
            giveUpStart();
            s.m_dwFailureWord |= FAIL_COARSE_HM_SEARCH;
            return false;
        }
    }

    // The line through the four points; one that cannot be drawn (equal
    // widths) or is not finite ends the search.
    const double target = metric == 0 ? 1.0 : 0.5;
    const CoarseFit fit = FitCoarseSearch(widths, points, target);
    if (!fit.ok) {
        SetOutput(zx::cformat("Could not  initialise HM Resolution Mid Point on %.0f target peak.\n Could not "
                              "fit the peak widths.",
                              high));
        FlushOutput();
        giveUpStart();
        s.m_dwFailureWord |= FAIL_COARSE_HM_SEARCH;
        return false;
    }
    m_fSlope = fit.slope;
    m_fIntercept = fit.intercept;
    detail(zx::cformat("y = %.2f x + %.2f", double(fit.slope), double(fit.intercept)));
    // Saved before the fine phases, so the next run starts from the fitted value even if one of
    // them fails.
    s.SaveAutotuneValue("AutoHMResMidPointSearchStart", fit.nextStart);
    detail(zx::cformat("Next search starts at HM Res Mid = %.2f", fit.nextStart));
    double optimum = fit.optimum;
    detail(zx::cformat("Calculated HM Res Mid Point Optimum = %.2f", optimum));
    detail("Reinjecting prior to optimizing resolution peaks");
    InjectCalibrant();

    // value is both the start and the result of a phase, and the window is 20 either side of the
    // mass. The sign of stepSize must be the direction that narrows the peak: negative for HM and
    // linearity, positive for LM. OptimiseParameter takes the maximum before the minimum.
    auto phase = [&](double mass, const char* name, MSIOCBDataMember member, double& value, double stepSize,
                     bool quiet) {
        return OptimiseParameter(scans, static_cast<float>(mass - 20), static_cast<float>(mass + 20), 0.4, 100, name,
                                 member, MSIOHelper().GetValueMax(member), MSIOHelper().GetValueMin(member), value,
                                 stepSize, quiet);
    };
    detail(zx::cformat("Optimising HM Resolution Mid Point on %.0f search target peak.", high));
    double hmValue = optimum;
    bool ok = phase(high, "HM Res Mid Point", MCBHMResMidPoint, hmValue, -1, false);
    if (ok) {
        double lm = setting("AutoLMResMidPointSearchStart");
        detail(zx::cformat("Optimising LM Resolution Mid Point on %.0f fixed target peak.", lowMass));
        // The fine pass continues from the lm the coarse pass ended on; the value is stored as the
        // next start only when both passes succeed.
        ok = phase(lowMass, "LM Res Mid Point(coarse)", MCBLMResMidPoint, lm, 10, true);
        if (ok) ok = phase(lowMass, "LM Res Mid Point(fine)", MCBLMResMidPoint, lm, 1, true);
        if (ok) {
            s.SaveAutotuneValue("AutoLMResMidPointSearchStart", lm);
            detail(zx::cformat("Optimising Linearity on %.0f search target peak.", mid));
            double linearity = -0.05;
            ok = phase(mid, "Linearity", MCBLinearityAdjust, linearity, -0.01, false);
        }
        if (ok) {
            detail(zx::cformat("Optimising HM Resolution Mid Point on %.0f search target peak.", high));
            // Starts again from the fitted optimum, not from the first pass's result, because the
            // LM mid point and the linearity have changed since then.
            hmValue = optimum;
            ok = phase(high, "HM Res Mid Point", MCBHMResMidPoint, hmValue, -1, false);
        }
    }
    return ok;
}

// Writes the setting, measures the peak width and moves by one fixed step until the width lies
// within the tolerance of the ideal. value is updated after each pass that yields a usable width,
// so after a false return it may hold the last setting tried. A stop returns false without setting
// a failure bit, unlike the other ways of failing.
bool CAutotuneRun::OptimiseParameter(int scans, float low, float high, double scanTime, double zoom,
                                     const std::string& name, MSIOCBDataMember member, double maximum, double minimum,
                                     double& value, double step, bool quiet) {
    auto detail = [&](std::string text) {
        SetOutput(std::move(text));
        FlushDetailOutput();
    };
    const double ideal = setting("AutoPeakWidthIdeal"), tolerance = setting("AutoPeakWidthTolerance");
    const double loopMax = setting("ResoTuneLoopMax");
    const int metric = m_pSettings->m_nResolutionMetric;
    float wLow = low, wHigh = high;
    double v = value;
    detail(zx::cformat("Optimising %s ... initial setting %.2f", name.c_str(), v));
    SetScanWindow(0, 0, MSIO_PEAK_PROFILE, wLow, wHigh, scanTime, zoom);
    int loops = 0, failures = 0;
    double width = 0;
    BasePeakStats st;
    for (;;) {
        ++loops;
        if (IsStopRequested()) return false;
        // Written within the member's limits: a value the search carried
        // outside them (or that is not a number) never reaches the
        // instrument.
        if (!std::isfinite(v)) {
            m_pSettings->m_dwFailureWord |= FAIL_WIDTH_OPTIMISATION;
            return false;
        }
        // The limits are put in order first because std::clamp is undefined when the lower bound
        // is above the upper.
        setCb(member, std::clamp(v, std::min(minimum, maximum), std::max(minimum, maximum)));
        bool converged = false;
        if (GetBasePeakStats(wLow, wHigh, scans, 1, st, quiet) == 0) {
            // Failed scans are counted over the whole search, not in a row, and the eleventh ends
            // it. The setting is left alone, so the next pass repeats the same measurement.
            ++failures;
            detail("Scan failed on fractured peak");
            if (failures > 10) {
                detail("Exiting after 10 failures");
                m_pSettings->m_dwFailureWord |= FAIL_WIDTH_OPTIMISATION;
                return false;
            }
        } else {
            // The window follows the peak with a margin of 10, so that it stays in view as the
            // setting changes its width or position; without usable bases the window grows
            // instead.
            if (st.highestRightBase > st.lowestLeftBase) {
                if (st.lowestLeftBase - 10 > 0) wLow = st.lowestLeftBase - 10;
                if (st.highestRightBase + 10 < 2000) wHigh = st.highestRightBase + 10;
            } else {
                if (wLow > 10) wLow -= 10;
                if (wHigh < 1990) wHigh += 5;
            }
            SetScanWindow(0, 0, MSIO_PEAK_PROFILE, wLow, wHigh, scanTime, zoom);
            if (metric == 0)
                width = st.baseWidthMean;
            else if (metric == 1)
                width = st.halfWidthMean;
            else
                detail(zx::cformat("ERROR: ++++++ Invalid resolution optimization metric %d! ++++++", metric));
            // With an ideal of 0.7, a tolerance of 0.1 and a step of -1 from 60, a width of 1.0 is
            // too broad and gives 59, a width of 0.5 is too narrow and gives 61, and a width of
            // 0.75 ends the search at 60.
            const double difference = width - ideal;
            bool checkLimits = true;
            if (std::fabs(difference) <= tolerance) {
                converged = true;
            } else if (difference > 0) {
                v += step;
                detail(zx::cformat("under-resolved (Width %.2f,Ideal=%.2f)... increasing reso (new %s=%.2f)", width,
                                   ideal, name.c_str(), v));
            } else if (width < 0.01) {
                detail("Scan failed on over-resolved peak");
                // A width near zero is no measurement to steer by, so neither v nor value changes
                // and the pass is repeated. It does not count as a failed scan; only loopMax
                // bounds the repeats.
                checkLimits = false;
            } else {
                v -= step;
                detail(zx::cformat("over-resolved (Width %.2f,Ideal=%.2f)... decreasing reso (new %s=%.2f)", width,
                                   ideal, name.c_str(), v));
            }
            // A setting that steps past a limit ends the search with a warning but a true result,
            // and value becomes the limit: with a minimum of 0, a step from 0 to -1 returns 0. The
            // check also runs when the width was already good, which brings a start outside the
            // range back to the limit that was written.
            if (checkLimits) {
                if (v < minimum) {
                    detail(zx::cformat("WARNING: new %s=%.2f LT min ... setting optimum to min=%2f", name.c_str(), v,
                                       minimum));
                    v = minimum;
                    converged = true;
                } else if (v > maximum) {
                    detail(zx::cformat("WARNING: new %s=%.2f GT max ... setting optimum to max=%2f", name.c_str(), v,
                                       maximum));
                    v = maximum;
                    converged = true;
                }
                value = v;
            }
        }
        // Tested before converged, so with a loopMax of 50 the 51st pass fails whatever width it
        // measured.
        if (loops > loopMax) {
            detail(zx::cformat("WARNING: failed to optimize loop%2d", loops));
            m_pSettings->m_dwFailureWord |= FAIL_WIDTH_OPTIMISATION;
            return false;
        }
        if (converged) {
            detail(zx::cformat("Optimum %s = %.2f (Width %.2f)", name.c_str(), v, width));
            return true;
        }
    }
}
