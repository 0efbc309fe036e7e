/*
 * Advances three polled sequences by small steps, so no call here waits for a time to pass. Each
 * SequenceProcessor call first runs the pump and the probe ramp, then moves the LC reference inlet
 * by at most one step. The GC sequences start from words in the shared settings block and clear
 * their word when they finish, while the LC steps follow a request bit in the control block's own
 * flags. Times are only checked when a call comes in, so a change happens at the first call after
 * it is due.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"

// The three timed sequences. The LC reference inlet belongs to each control
// block and runs on the block's own timer; the GC reference-gas pump and the
// GC probe ramp are process-wide (one of each per process), each with a
// timer of its own, so that one sequence restarting its timer never cuts
// another one's wait short.

namespace {

// The request word stays nonzero for the whole run, so pumping is what tells a new request from
// one already under way.
struct PumpState {
    bool pumping = false;
    CElapsedTicks timer{false};
};

PumpState& pumpState() {
    static PumpState s;
    return s;
}

constexpr int kMaxStages = 5;

// A stage keeps value for hold minutes, then moves at rate towards the next stage's value;
// rampStart and rampEnd are derived by computeSchedule.
struct ProbeStage {
    double hold = 0, value = 0, rate = 0, rampStart = 0, rampEnd = 0;  // minutes, per minute
};

struct ProbeRampState {
    bool started = false;
    bool trace = false;
    FILE* traceFile = nullptr;
    int stages = 0;
    ProbeStage stage[kMaxStages];
    int current = 0;
    int last = 0;
    int phase = 0;  // 0 holding, 1 ramping
    double value = 0;
    CElapsedTicks timer{false};
};

ProbeRampState& rampState() {
    static ProbeRampState s;
    return s;
}

void closeTrace(ProbeRampState& s) {
    // Clearing the pointer makes a second call harmless, which matters because both stopping and
    // restarting a ramp come here.
    if (s.traceFile) {
        std::fclose(s.traceFile);
        s.traceFile = nullptr;
    }
}

// Reads the ramp's settings; a stage count outside 0..5 is cut into it.
void readRampSettings(ProbeRampState& s, uint32_t inlet) {
    std::string base;
    CMSStrings::GetRegistryKey(base);
    const std::string key = base + "\\Probe Control\\";
    CRegistryKey probe;
    probe.Open(HKEY_LOCAL_MACHINE, key, true);
    bool trace = false;
    // A setting that can't be read counts as off and is written back, so the entry exists for
    // later editing.
    if (probe.Read("TraceProbeRampOutput", trace) != ERROR_SUCCESS) {
        trace = false;
        probe.Write("TraceProbeRampOutput", false);
    }
    probe.Close();
    s.trace = trace;

    CRegistryKey inletKey;
    inletKey.Open(HKEY_LOCAL_MACHINE, key + CMSStrings::GetGCInletConfigString(inlet), true);
    int n = 0;
    if (inletKey.Read("NumStages", n) != ERROR_SUCCESS) {
        n = 0;
        inletKey.Write("NumStages", 0);
    }
    auto readDouble = [&](const std::string& name) {
        double v = 0.0;
        if (inletKey.Read(name, v) != ERROR_SUCCESS) {
            v = 0.0;
            inletKey.Write(name, 0.0);
        }
        return v;
    };
    // All five stages are reloaded whatever the count. Starting from a fresh ProbeStage also drops
    // the old schedule and the sign computeSchedule may have given the rate.
    for (int i = 0; i < kMaxStages; ++i) {
        s.stage[i] = ProbeStage{};
        s.stage[i].hold = readDouble(zx::cformat("Time%d", i));
        s.stage[i].value = readDouble(zx::cformat("Value%d", i));
        s.stage[i].rate = readDouble(zx::cformat("Rate%d", i));
    }
    inletKey.Close();
    s.stages = std::clamp(n, 0, kMaxStages);
}

// Ramp start and end of each stage, in minutes from the start of the ramp.
// A rate of 0 makes the change a step: the ramp ends where it starts.
void computeSchedule(ProbeRampState& s) {
    ProbeStage* st = s.stage;
    st[0].rampStart = st[0].hold;
    // With hold 2, value 50 and rate 10, then value 100 and hold 3, stage 0 ramps from minute 2 to
    // 7 and stage 1 starts its ramp at 10. The last stage has no successor, so it gets no ramp
    // end.
    for (int i = 0; i + 1 < s.stages; ++i) {
        if (i > 0) st[i].rampStart = st[i - 1].rampEnd + st[i].hold;
        if (st[i + 1].value < st[i].value) st[i].rate = -st[i].rate;
        const double span = st[i + 1].value - st[i].value;
        st[i].rampEnd = st[i].rampStart + (st[i].rate == 0.0 ? 0.0 : std::fabs(span / st[i].rate));
    }
}

}  // namespace

// Returns true only when the LC step changed; the results of the two GC sequences are ignored.
bool CMSIOControlBlock::SequenceProcessor() {
    PumpGCRefGasSequenceProcessor();
    GCProbeRampSequenceProcessor();

    const int old = GetRefInletStep();
    int step = old;
    const bool request = (m_dwFlags & kFlagInjectRequest) != 0;
    switch (step) {
        case kRefInletStepEnd:
            step = 0;
            // The request is dropped only here, at the end of a run. Without it, step 1 falls back
            // to 0 but steps 2 to 5 stay where they are.
            if (request) m_dwFlags = (m_dwFlags & ~kFlagInjectRequest) | kFlagValueChanged;
            SetCBLCSwitchFlow(0);
            SetCBLCCalResPress(0);
            m_SeqTimer.Reset();
            break;
        case 1:
            step = request ? 2 : 0;
            m_SeqTimer.Reset();
            break;
        case 2:
            if (request) {
                SetCBLCSwitchFlow(0);
                step = 3;
            }
            break;
        case 3:
            if (request) {
                SetCBLCCalResPress(1);
                step = 4;
            }
            break;
        case 4:
            if (request) {
                const auto ms = static_cast<uint32_t>(GetSEQLCPressuriseTime() * 1000.0);
                // Returning early leaves the step and flags untouched, so the next call tests the
                // same wait again.
                if (!m_SeqTimer.TimeElapsed(ms)) return false;
                SetCBLCSwitchFlow(1);
                SetCBLCCalResPress(0);
                step = 5;
            }
            break;
        case 5:
            if (request) {
                // This time is in minutes, unlike the pressurise time in seconds: 0.5 gives 30000
                // ms.
                const auto ms = static_cast<uint32_t>(GetSEQLCInjectionTime() * 60000.0);
                if (!m_SeqTimer.TimeElapsed(ms)) return false;
                step = kRefInletStepEnd;
            }
            break;
        default:
            break;
    }
    if (step == old) return false;
    m_dwFlags =
        (m_dwFlags & ~kRefInletStepMask) | (DWORD(step) << kRefInletStepShift) | kFlagUpdated;
    return true;
}

bool CMSIOControlBlock::PumpGCRefGasSequenceProcessor() {
    SharedSettingsBlock b;
    // If the block can't be read, the request counts as 0, which also stops a pump that is
    // running.
    uint32_t pumpRef = 0, pumpRefTime = 10;
    if (ReadSharedBlock(b)) {
        pumpRef = b.gcPumpRef;
        pumpRefTime = b.gcPumpRefTime;
    }
    PumpState& s = pumpState();
    if (pumpRef != 0 && !s.pumping) {
        s.pumping = true;
        SetCBGCPumpRefInlet(1);
        s.timer.Reset();
    } else if (pumpRef != 0) {
        // Widening before the multiplication keeps a large number of seconds from wrapping in 32
        // bits.
        if (s.timer.GetTimeElapsed() >= uint64_t(pumpRefTime) * 1000u) {
            SetCBGCPumpRefInlet(0);
            // Without clearing the shared word, the next call would see a new request and start
            // pumping again.
            SetSharedBlockWord(&SharedSettingsBlock::gcPumpRef, 0);
            s.pumping = false;
        }
    } else if (s.pumping) {
        SetCBGCPumpRefInlet(0);
        s.pumping = false;
    }
    return true;
}

bool CMSIOControlBlock::GCProbeRampSequenceProcessor() {
    SharedSettingsBlock b;
    uint32_t ramp = 0, inlet = 0;
    if (ReadSharedBlock(b)) {
        ramp = b.gcProbeRamp;
        inlet = b.gcInletConfig;
    }
    ProbeRampState& s = rampState();
    // Stopping sets no probe value, so the last one written stays in place. A failed block read
    // takes this path too.
    if (ramp == 0) {
        if (s.started) {
            s.started = false;
            closeTrace(s);
        }
        return true;
    }

    double t = 0.0;
    if (!s.started) {
        s.started = true;
        readRampSettings(s, inlet);
        if (s.stages == 0) {
            // With no stages there is nothing to ramp, so the request is withdrawn; the next call
            // then sees 0 and clears started.
            SetSharedBlockWord(&SharedSettingsBlock::gcProbeRamp, 0);
            return false;
        }
        computeSchedule(s);
        s.value = s.stage[0].value;
        s.phase = 0;
        s.current = 0;
        s.last = s.stages - 1;
        s.timer.Reset();
        if (s.trace) {
            std::string path;
            CMSStrings::GetInstallPath(path);
            // An unsupported inlet clears started without closing the file, so one may still be
            // open here.
            closeTrace(s);
            s.traceFile = std::fopen(zx::mapPath(path + "\\probecontrol.csv").c_str(), "w");
            if (!s.traceFile) {
                WriteLogFile(
                    "GC Probe Ramp Trace File cannot be opened.\nThis file may be in use by "
                    "another application.\nTracing will be disabled");
                s.trace = false;
            }
        }
    } else {
        t = s.timer.GetTimeElapsed() / 60000.0;
        const ProbeStage& st = s.stage[s.current];
        // The last stage ends the ramp at once: its value is set below and the request cleared,
        // without waiting for its hold time.
        if (s.phase == 0 && s.current == s.last) {
            s.value = s.stage[s.last].value;
            SetSharedBlockWord(&SharedSettingsBlock::gcProbeRamp, 0);
        } else if (s.phase == 0) {
            // At most one phase change happens per call. A rate of 0 therefore enters phase 1 with
            // the value unchanged and takes the next stage's value on a later call.
            if (t > st.rampStart) {
                s.phase = 1;
                s.value = st.value + st.rate * (t - st.rampStart);
            }
        } else if (t > st.rampEnd) {
            s.value = s.stage[s.current + 1].value;
            s.phase = 0;
            ++s.current;
        } else {
            s.value = st.value + st.rate * (t - st.rampStart);
        }
    }

    bool changed = false;
    if (inlet == 1) {
        changed = SetCBGCProbeCurrent(s.value);
    } else if (inlet == 2) {
        changed = SetCBGCProbeTemp(s.value);
    } else {
        // For other inlets nothing is output, and clearing started makes the next call read the
        // settings and start the timer afresh.
        s.started = false;
        return true;
    }
    // A trace row is written only when the setter reports a change, so long holds don't fill the
    // file.
    if (s.trace && s.traceFile && changed) {
        const std::string line = zx::cformat("%11.4lf,%11.4lf\n", t, s.value);
        std::fputs(line.c_str(), s.traceFile);
    }
    return true;
}
