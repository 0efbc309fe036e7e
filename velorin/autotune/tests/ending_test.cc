// How a job ends before it passes, in process against the calibrant
// instrument behind the scripted server link (which, as the server, keeps
// an acquisition's raw file open until its step after the acquisition was
// set post run, and refuses the acquisition file name meanwhile): a Cancel
// at any step puts back every value the job changed; each cause that ends a
// stage (another program takes the instrument, the instrument stops, the
// server hangs or goes) is named by every stage that acquires, within its
// bound; one cause gives one line in the error log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "platform/com/hresult.h"
#include "platform/testkit/testkit.h"
#include "tunecal/tests/EngineFixture.h"
#include "velorin/autotune/PutBack.h"

#include "RunHarness.h"

using namespace autotune;
using harness::Harness;

namespace {

// ---- what a job may change on the instrument ---------------------------------------------------

struct Member {
    MSIOCBDataMember member;
    const char* name;
};
// Control block 0's members a job sets (the switches no tune file carries,
// the run mode, the tune), and one it never sets (the reference inlet).
constexpr Member kMembers[] = {
    {CBOperate, "Operate"},
    {CBLCNitrogen, "Nitrogen"},
    {CBGCRefInlet, "reference inlet"},
    {CBLCCalResPress, "calibrant reservoir"},
    {CBLCSwitchFlow, "calibrant flow"},
    {MCBAcquMode, "run mode"},
    {MCBAutoMode, "auto mode"},
    {CBLCConeDAC, "cone"},
    {CBScanTime, "scan time"},
    {CBPeakFormat, "peak format"},
    {CBProfileRes, "profile resolution"},
    {CBDetector, "detector"},
    {CBGain, "gain"},
    {CBLCRFLensBias, "RF lens bias"},
    {CBIonEnergy, "ion energy"},
    {CBLMRes, "LM resolution"},
    {CBHMRes, "HM resolution"},
    {CBLCSourceTemp, "source temperature"},
    {MCBRFFrequency, "RF frequency"},
    {MCBLinearityAdjust, "linearity"},
    {MCBLMResMidPoint, "LM mid point"},
    {MCBHMResMidPoint, "HM mid point"},
};

// The instrument as the server holds it.
struct Held {
    std::vector<double> members;
    std::vector<std::vector<double>> events;  // each scan event's scanning and masses
    std::string acquisitionFile;
    std::string rawOutput;

    static Held Of(CFakeMSIOHelper& fake) {
        std::lock_guard lk(fake.lock());
        Held h;
        for (const Member& m : kMembers) h.members.push_back(fake.controlBlocks[0].GetValue(m.member));
        for (const CMSIOScanEvent& e : fake.scanEvents)
            h.events.push_back({e.GetValue(SEScan), e.GetValue(SELoMass), e.GetValue(SEHiMass)});
        h.acquisitionFile = fake.acquisitionFilename;
        h.rawOutput = fake.rawOutputFile;
        return h;
    }
};

void ExpectBack(const Held& before, const Held& after) {
    for (size_t i = 0; i < std::size(kMembers); ++i)
        EXPECT_EQ(after.members[i], before.members[i]) << kMembers[i].name;
    EXPECT_EQ(after.events, before.events) << "the scan events";
    EXPECT_EQ(after.acquisitionFile, before.acquisitionFile) << "the acquisition file name";
    EXPECT_EQ(after.rawOutput, "") << "a raw file left open";
}

// The operator's instrument: a tune raw file of their own, the reference
// inlet open (the job never touches it).
void OperatorsInstrument(Harness& h, bool tuned) {
    const std::string tuneRaw = zx::installDir() + "\\data\\default.raw";
    h.settings.Write("TuneRawFileName", tuneRaw);
    {
        std::lock_guard lk(h.fake.lock());
        h.fake.acquisitionFilename = tuneRaw;
        h.fake.controlBlocks[0].SetValue(CBGCRefInlet, 1);
        h.fake.controlBlocks[0].SetValue(CBLCConeDAC, 45);
    }
    h.engine = std::make_unique<CAutotuneRun>(&h.clock);
    if (tuned) h.TunedInstrument();
}

// Calls hook after the instrument has reacted to each call of the job.
void AfterEachCall(CFakeMSIOHelper& fake, std::function<void(const CFakeMSIOHelper::Call&)> hook) {
    std::lock_guard lk(fake.lock());
    fake.onCall = [react = fake.onCall, hook = std::move(hook)](const CFakeMSIOHelper::Call& c) {
        if (react) react(c);
        hook(c);
    };
}

// A step of a job: the n-th time it sends a stage status, writes a value to
// control block 0, or says a line holding a text.
struct Step {
    const char* name;
    int mode;
    int status = -1;
    int member = -1;
    double value = 0;
    const char* output = nullptr;
    int nth = 1;
};

// Runs the step's job and calls act once when it reaches the step.
void AtStep(Harness& h, const Step& s, std::function<void()> act) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto reached = [counter, n = s.nth] { return ++*counter == n; };
    if (s.status >= 0)
        h.page.onStatus = [s, reached, act](harness::Page&, int code) {
            if (code == s.status && reached()) act();
        };
    if (s.output)
        h.page.onOutput = [s, reached, act](harness::Page&, const std::string& line) {
            if (line.find(s.output) != std::string::npos && reached()) act();
        };
    if (s.member >= 0)
        AfterEachCall(h.fake, [s, reached, act](const CFakeMSIOHelper::Call& c) {
            if (c.op == "SetControlBlockValue" && c.args.size() == 3 && c.args[0] == 0 && int(c.args[1]) == s.member &&
                c.args[2] == s.value && reached())
                act();
        });
}

// What "at once" is on the wall clock of a loaded machine (a look at the
// instrument, a call of the server's; the run's clock is the test's).
constexpr long kPrompt = 5000;

size_t Occurrences(const std::string& all, const std::string& text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

std::string ErrorLog() { return zx::test::readFile(zx::mapPath(zx::installDir() + "/XERROR.LOG")); }
// The copy of the operator's tune that no job writes (beside the jobs').
std::string KeptTuneFile() {
    return (std::filesystem::path(zx::mapPath(OperatorTuneCopyPath())).parent_path() / "operator.kept.tune").string();
}

// The steps of the jobs that change the instrument: before their
// acquisitions, at the start of one (its file asked for, set running),
// during one, between two, and in the stages around them.
const Step kJobSteps[] = {
    {"autotune, setting up", 0, STAGE_SETUP_IN_PROGRESS},
    {"autotune, its clock started", 0, STAGE_START_TIMER},
    {"autotune, deep tune", 0, STAGE_DEEP_TUNE_IN_PROGRESS},
    {"autotune, resolution tune", 0, STAGE_RESOLUTION_TUNE_IN_PROGRESS},
    {"autotune, first acquisition initialising", 0, STAGE_CALIBRATION_INITIALIZING},
    {"autotune, first acquisition's file asked for", 0, -1, MCBAcquMode, MSIO_ACQU_TUNEFILE},
    {"autotune, first acquisition set running", 0, -1, MCBAcquControl, MSIO_VI_RUNNING},
    {"autotune, first acquisition running", 0, STAGE_CALIBRATION_IN_PROGRESS},
    {"autotune, between the first two acquisitions", 0, STAGE_CALIBRATION_INITIALIZING, -1, 0,
     nullptr, 2},
    {"autotune, last acquisition set running", 0, -1, MCBAcquControl, MSIO_VI_RUNNING, nullptr, 6},
    {"autotune, last acquisition running", 0, STAGE_CALIBRATION_IN_PROGRESS, -1, 0, nullptr, 6},
    {"autotune, reinjection", 0, -1, -1, 0, "Reinjecting prior to acquiring tune peaks"},
    {"calibration, setting up", 1, STAGE_SETUP_IN_PROGRESS},
    {"calibration, its clock started", 1, STAGE_START_TIMER},
    {"calibration, first acquisition initialising", 1, STAGE_CALIBRATION_INITIALIZING},
    {"calibration, first acquisition's file asked for", 1, -1, MCBAcquMode, MSIO_ACQU_TUNEFILE},
    {"calibration, first acquisition ready for the run", 1, -1, MCBAcquControl, MSIO_VI_READYFORRUN},
    {"calibration, first acquisition set running", 1, -1, MCBAcquControl, MSIO_VI_RUNNING},
    {"calibration, first acquisition running", 1, STAGE_CALIBRATION_IN_PROGRESS},
    {"calibration, first acquisition set post run", 1, -1, MCBAcquControl, MSIO_VI_POSTRUN},
    {"calibration, between the second and third acquisitions", 1, STAGE_CALIBRATION_INITIALIZING,
     -1, 0, nullptr, 3},
    {"calibration, third acquisition running", 1, STAGE_CALIBRATION_IN_PROGRESS, -1, 0, nullptr, 3},
    {"calibration, reinjection", 1, -1, -1, 0, "Reinjecting prior to acquiring tune peaks"},
};

}  // namespace

// Sound behaviour: a Cancel at any step of a job (before, at the start of,
// during and between its acquisitions, in its tune stages) puts back every
// value the job changed: the tune, the switches no tune file carries, the
// run mode, the acquisition file name (the server's raw file of an
// acquisition the Cancel left set going is closed first: a name put back
// while it is open would be refused), and leaves the source saver free.
TEST(JobEnds, EveryCancelPutsBackEveryValueTheJobChanged) {
    for (const Step& step : kJobSteps) {
        SCOPED_TRACE(step.name);
        Harness h;
        OperatorsInstrument(h, step.mode == 1);
        const Held before = Held::Of(h.fake);
        bool reached = false;
        AtStep(h, step, [&] {
            reached = true;
            h.Cancel();
        });
        EXPECT_FALSE(h.RunJob(step.mode));
        EXPECT_TRUE(reached) << h.page.Log();
        ExpectBack(before, Held::Of(h.fake));
        EXPECT_TRUE(h.inhibits.empty() || !h.inhibits.back()) << "the source saver held back";
        EXPECT_EQ(ErrorLog(), "");
    }
}

// Sound behaviour: the end of a calibration acquisition that a stop cut
// short waits for the server (to end the acquisition, then to take the
// acquisition file name back) as long as a busy server may take after the
// operator's Cancel, but as the program leaves (its close, Exit, SIGTERM)
// no longer than the ending's own deadline, kLeavingWaitMs: a server that
// keeps the acquisition (here it never ends it) holds up no exit. The
// error log says which name the server kept. Times are the run's clock's.
TEST(JobEnds, AsTheProgramLeavesTheEndOfAnAcquisitionWaitsForTheServerOnlyBriefly) {
    const struct {
        const char* name;
        bool leaving;
        uint64_t atLeast, atMost;  // the wind-down's waits after the stop
    } cases[] = {
        {"the operator cancels", false, 2 * CAutotuneRun::kAcquisitionEndMs, 3 * CAutotuneRun::kAcquisitionEndMs},
        {"the program leaves", true, CAutotuneRun::kLeavingWaitMs,
         CAutotuneRun::kLeavingWaitMs + 2 * CAutotuneRun::kReadbackPollMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        OperatorsInstrument(h, true);
        std::atomic<uint64_t> stoppedAt{0};
        AtStep(h, Step{"calibration, first acquisition running", 1, STAGE_CALIBRATION_IN_PROGRESS}, [&] {
            h.instrument->acquisitionsEnd = false;
            stoppedAt = h.clock.Now();
            h.pressed = true;
            c.leaving ? h.engine->Leave() : h.engine->RequestStop();
        });
        EXPECT_FALSE(h.RunJob(1));
        ASSERT_NE(stoppedAt.load(), 0u) << h.page.Log();
        const uint64_t waited = h.clock.Now() - stoppedAt;
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LE(waited, c.atMost);
        EXPECT_EQ(Occurrences(ErrorLog(), "Autotune: the instrument server keeps the acquisition file name "), 1u)
            << ErrorLog();
    }
}

namespace {

// The detector gain calibration's worker on the calibrant instrument's ions
// (a window of the test's own), its page on this thread.
class GainJob : public zx::msg::MessageTarget {
public:
    GainJob() : use(fake) {
        block.pPage = this;
        block.pClock = &clock;
        // Beyond the instrument's scan time (1 s of this clock, on whose
        // sleeps it scans): a scan is there before a wait reaches its bound
        // on the clock, however little of the wall clock the worker is given,
        // and the bound runs out only when the instrument has stopped.
        block.nScanWaitMs = 1500;
        block.hEvents[0] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        block.hEvents[1] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        std::lock_guard lk(fake.lock());
        fake.acquisitionFilename = zx::installDir() + "\\data\\default.raw";
        fake.controlBlocks[0].SetValue(CBDetector, 1234);
        fake.controlBlocks[0].SetValue(CBLCRFLensBias, 4.5);
        fake.controlBlocks[0].SetValue(CBGCRefInlet, 1);
        fake.scanEvents[0].SetValue(DMCentreMass, 500);
    }
    ~GainJob() override {
        // As the program's end: a put-back that waits for a host run is not
        // made on the next test's link.
        PendingPutBack::Abandon();
        CloseHandle(block.hEvents[0]);
        CloseHandle(block.hEvents[1]);
    }
    LRESULT handleMessage(UINT msg, WPARAM, LPARAM) override {
        if (msg == detgain::WmOutputMessage()) {
            said.push_back(block.strMessage);
            if (onMessage) onMessage(block.strMessage);
        }
        if (msg == detgain::WmStatusChanged()) ++ended;
        return 0;
    }
    // Runs the worker to its end, started unless not, handling its sends
    // on this thread; whether it ended in time.
    bool Run(bool start = true) {
        if (start) SetEvent(block.hEvents[0]);
        HANDLE worker = CreateThread(nullptr, 0, DetectorGainCalibrationThread, &block, 0, nullptr);
        const bool ended = zx::msg::waitKeepingMessages(
            [&] {
                if (poll) poll();
                return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0;
            },
            120000);
        if (!ended) {
            Cancel();
            zx::msg::waitKeepingMessages([&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, 30000);
        }
        CloseHandle(worker);
        return ended;
    }
    void Cancel() { SetEvent(block.hEvents[1]); }
    std::string Log() const {
        std::string all;
        for (const std::string& l : said) all += l + "\n";
        return all;
    }

    EngineRoot root;
    CFakeMSIOHelper fake;
    ScopedServerLink use;
    CFastEngineClock clock;
    DetectorGainParams block;
    std::vector<std::string> said;
    int ended = 0;
    std::function<void(const std::string&)> onMessage;
    std::function<void()> poll;
};

// The detector gain calibration's steps: the n-th message that begins so
// (nullptr: before Next starts it).
struct GainStep {
    const char* name;
    const char* message;
    int nth = 1;
};
const GainStep kGainSteps[] = {
    {"before its start", nullptr},
    {"capturing the baseline", "Capturing baseline noise ..."},
    {"finding the voltage to measure from", "Find minimum multiplier voltage for measurement ..."},
    {"the signal search", "Multiplier voltage at "},
    {"the first flow of ions", "Flow="},
    {"the ions of the first point", "Flow=", 12},
    {"the second point's flow", "Voltge=", 1},
};

}  // namespace

// Sound behaviour: Cancel at any step of a detector gain calibration puts
// back every value it changed (its tune, Operate, Nitrogen, the detector
// and the RF lens bias) and nothing else changes.
TEST(JobEnds, EveryCancelOfADetectorGainCalibrationPutsBackEveryValueItChanged) {
    for (const GainStep& step : kGainSteps) {
        SCOPED_TRACE(step.name);
        GainJob job;
        CCalibrantInstrument instrument(job.fake, job.clock, calibrant::IonWindow{});
        const Held before = Held::Of(job.fake);
        int seen = 0;
        bool reached = false;
        job.onMessage = [&](const std::string& m) {
            if (step.message && m.rfind(step.message, 0) == 0 && ++seen == step.nth) {
                reached = true;
                job.Cancel();
            }
        };
        if (!step.message) {
            // The worker prepares the instrument, then waits for Next.
            job.poll = [&] {
                if (!reached && job.fake.CountOf("DetectorTuningMethodReset") == 1) {
                    reached = true;
                    job.Cancel();
                }
            };
        }
        ASSERT_TRUE(job.Run(step.message != nullptr));
        EXPECT_TRUE(reached) << job.Log();
        EXPECT_EQ(job.ended, 1);
        EXPECT_EQ(job.block.dResultVoltage, 0);
        ExpectBack(before, Held::Of(job.fake));
        EXPECT_EQ(ErrorLog(), "");
    }
}

namespace {

// What ends a stage from outside the job.
enum class Cause { HostRunPrepares, HostRunAcquires, InstrumentStops, ServerHangs, ServerGoes };
struct CauseCase {
    Cause cause;
    const char* name;
};
constexpr CauseCase kCauses[] = {
    {Cause::HostRunPrepares, "a host run takes the instrument (preparing: no scans)"},
    {Cause::HostRunAcquires, "a host run takes the instrument (acquiring: its scans)"},
    {Cause::InstrumentStops, "the instrument stops"},
    {Cause::ServerHangs, "the server does not answer for over a minute"},
    {Cause::ServerGoes, "the server goes"},
};
bool ServerCause(Cause c) { return c == Cause::ServerHangs || c == Cause::ServerGoes; }
bool HostRun(Cause c) { return c == Cause::HostRunPrepares || c == Cause::HostRunAcquires; }

// The server, as a host run's preparation leaves it: the run's mode, its
// control state.
void HostRunTakes(CFakeMSIOHelper& fake, bool acquiring) {
    std::lock_guard lk(fake.lock());
    fake.controlBlocks[0].SetValue(MCBAcquMode, MSIO_ACQU_ACQUISITION);
    fake.controlBlocks[0].SetValue(MCBAcquControl, acquiring ? MSIO_VI_RUNNING : MSIO_VI_DOWNLOADING);
}

// What each cause may be said as.
const std::vector<std::string> kCauseTexts[] = {
    {InstrumentTakenText(), "it was stopped from outside the job."},
    {InstrumentTakenText(), "it was stopped from outside the job."},
    {"the instrument does not answer."},
    {"The instrument server does not answer.", "The instrument server has not answered for "},
    {"Instrument server error: ", "Server error, tune aborted: "},
};
const std::vector<std::string>& TextsOf(Cause c) { return kCauseTexts[size_t(c)]; }

// The page says the cause's text (the first of texts it says, or none) and
// no other cause's.
void ExpectNamed(Cause cause, const std::string& log, const std::string& expected) {
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    for (const CauseCase& other : kCauses) {
        if (HostRun(other.cause) == HostRun(cause) || other.cause == cause) continue;
        for (const std::string& text : TextsOf(other.cause))
            EXPECT_EQ(log.find(text), std::string::npos) << "said as " << other.name << ": " << text << "\n" << log;
    }
    // Never a search that went on without the instrument.
    EXPECT_EQ(log.find("Could not"), std::string::npos) << log;
}

// What the error log says of a job that ended while a host run held the
// instrument, and once the run has left it and the job's values are back.
std::string LeftToTheHostRunText() {
    return "Autotune: a host run holds the instrument: the job leaves it the instrument as it is, and puts the "
           "operator's tune (kept in " +
           zx::mapPath(OperatorTuneCopyPath()) + ") and the settings it changed back when the run has ended.";
}
const char* const kPutBackText =
    "Autotune: the host run has ended: the operator's tune and the settings the job changed are back on the "
    "instrument.";

// One line in the error log for a server's cause, and no server error at
// all for another; for a host run that holds the instrument at the job's
// end, that the job left it the instrument.
void ExpectErrorLogLines(Cause cause) {
    const std::string log = ErrorLog();
    EXPECT_EQ(Occurrences(log, "Autotune: instrument server error: "), ServerCause(cause) ? 1u : 0u) << log;
    EXPECT_EQ(Occurrences(log, LeftToTheHostRunText()), HostRun(cause) ? 1u : 0u) << log;
}

// The stages of the jobs that acquire, where a cause comes.
const Step kStages[] = {
    {"autotune, deep tune", 0, STAGE_DEEP_TUNE_IN_PROGRESS},
    {"autotune, resolution tune", 0, STAGE_RESOLUTION_TUNE_IN_PROGRESS},
    {"autotune, calibration acquisition", 0, STAGE_CALIBRATION_IN_PROGRESS},
    {"autotune, tune peaks' reinjection", 0, -1, -1, 0, "Reinjecting prior to acquiring tune peaks"},
    {"calibration, acquisition starting", 1, -1, MCBAcquControl, MSIO_VI_RUNNING, nullptr, 2},
    {"calibration, acquisition", 1, STAGE_CALIBRATION_IN_PROGRESS, -1, 0, nullptr, 2},
    {"calibration, tune peaks' reinjection", 1, -1, -1, 0, "Reinjecting prior to acquiring tune peaks"},
};

}  // namespace

// Sound behaviour: every stage of the jobs that acquire says what ended it,
// within its bound: another program that took the instrument (a host run,
// preparing or acquiring) at the next look (a second), in the same words
// wherever it came (mended: a calibration acquisition it ended was said as
// one stopped from outside the job), an instrument that stopped
// after two scan cycles and the margin, a server that does not answer for
// over a minute or has gone at its next call; never a search that goes on
// without the instrument, nor another cause. A server's cause is one line
// in the error log.
TEST(JobEnds, EveryStageNamesWhatEndedItWithinItsBound) {
    constexpr uint32_t kMargin = 500;
    using clock = std::chrono::steady_clock;
    for (const Step& stage : kStages)
        for (const CauseCase& cause : kCauses) {
            // The deep tune takes no scans: no instrument's silence tells there.
            if (stage.status == STAGE_DEEP_TUNE_IN_PROGRESS && cause.cause == Cause::InstrumentStops) continue;
            SCOPED_TRACE(std::string(stage.name) + ": " + cause.name);

            Harness h;
            OperatorsInstrument(h, stage.mode == 1);
            for (const char* name : {"AutoCalScanTimeSlowHM", "AutoCalScanTimeSlowLM", "AutoCalScanTimeFastHM",
                                     "AutoCalScanTimeFastLM", "AutoCalScanTimeStandard"})
                h.autotune.Write(name, 0.5);
            h.engine->SetCaptureMargin(kMargin);
            clock::time_point causedAt{}, failedAt{};
            // The scan cycle of the method on the instrument as its silence
            // is said (the job says it from its worker and waits meanwhile).
            uint64_t cycle = 0;
            const int failure = FailureStatusOf(stage.mode);
            AtStep(h, stage, [&] {
                causedAt = clock::now();
                switch (cause.cause) {
                case Cause::HostRunPrepares:
                    HostRunTakes(h.fake, false);
                    h.silent = true;
                    break;
                case Cause::HostRunAcquires: HostRunTakes(h.fake, true); break;
                case Cause::InstrumentStops: h.silent = true; break;
                case Cause::ServerHangs: h.fake.StopAnswering(IMSIOHelper::kJobCallTimeoutMs + 1000); break;
                case Cause::ServerGoes: h.fake.FailAll(RPC_E_DISCONNECTED); break;
                }
            });
            auto stageHook = h.page.onStatus;
            h.page.onStatus = [&, stageHook](harness::Page& p, int code) {
                if (stageHook) stageHook(p, code);
                if (causedAt != clock::time_point{} && failedAt == clock::time_point{} &&
                    (code == failure || code == STAGE_CALIBRATION_FAILED || code == STAGE_RESOLUTION_TUNE_FAILED ||
                     code == STAGE_DEEP_TUNE_FAILED))
                    failedAt = clock::now();
            };
            h.page.onOutput = [&, outputHook = h.page.onOutput](harness::Page& p, const std::string& line) {
                if (outputHook) outputHook(p, line);
                if (line.find("No scan came from the instrument for ") != std::string::npos) {
                    std::lock_guard lk(h.fake.lock());
                    for (const CMSIOScanEvent& e : h.fake.scanEvents)
                        if (e.GetValue(SEScan) != 0)
                            cycle += uint64_t(
                                h.fake.controlBlocks[size_t(e.GetValue(SEControl))].GetValue(CBScanTime) * 1000);
                }
                // The job's end is the operator's once it failed.
                if (line.find("Calibration Report Ready.") != std::string::npos || failedAt != clock::time_point{})
                    h.Cancel();
            };
            EXPECT_FALSE(h.RunJob(stage.mode));
            ASSERT_NE(causedAt, clock::time_point{}) << h.page.Log();
            ASSERT_NE(failedAt, clock::time_point{}) << h.page.Log();
            EXPECT_EQ(h.page.statuses.back(), failure) << h.page.Log();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - causedAt).count();
            const std::string log = h.page.Log();
            switch (cause.cause) {
            case Cause::HostRunPrepares:
            case Cause::HostRunAcquires:
                ExpectNamed(cause.cause, log, InstrumentTakenText());
                EXPECT_EQ(log.find("it was stopped from outside the job."), std::string::npos) << log;
                EXPECT_LE(took, kPrompt);
                break;
            case Cause::InstrumentStops:
                ExpectNamed(cause.cause, log, "the instrument does not answer.");
                // The bound the job measured (on its clock, and no sooner on
                // the wall clock) was the margin and two scan cycles of the
                // method it waited on, once.
                EXPECT_GE(took, kMargin);
                EXPECT_EQ(Occurrences(log, InstrumentSilentText(kMargin + 2 * cycle, kMargin)), 1u)
                    << cycle << "\n" << log;
                break;
            case Cause::ServerHangs:
            case Cause::ServerGoes:
                ExpectNamed(cause.cause, log,
                            cause.cause == Cause::ServerGoes ? "Instrument server error: " : "The instrument server ");
                EXPECT_LE(took, kPrompt);
                break;
            }
            // A host run keeps what it took: the job writes nothing back.
            if (HostRun(cause.cause)) {
                EXPECT_EQ(h.fake.CountOf("ImportTuneCopy"), 0u);
            }
            ExpectErrorLogLines(cause.cause);
        }
}

// Sound behaviour: every stage of a detector gain calibration says what
// ended it, within its bound (its statistics wait for a scan for the
// bound's margin, its ion counting two scan cycles more), and the run ends
// through its restoring end: another program that took the instrument, an
// instrument that stopped (the statistics' time-out with the reason, as the
// ion counting's), a server that does not answer for over a minute or has
// gone.
TEST(JobEnds, EveryStageOfADetectorGainCalibrationNamesWhatEndedItWithinItsBound) {
    const GainStep stages[] = {
        {"capturing the baseline", "Capturing baseline noise ..."},
        {"the signal search", "Multiplier voltage at "},
        {"the ion counting", "Flow="},
    };
    using clock = std::chrono::steady_clock;
    for (const GainStep& stage : stages)
        for (const CauseCase& cause : kCauses) {
            SCOPED_TRACE(std::string(stage.name) + ": " + cause.name);
            GainJob job;
            CCalibrantInstrument instrument(job.fake, job.clock, calibrant::IonWindow{});
            const Held before = Held::Of(job.fake);
            clock::time_point causedAt{};
            int seen = 0;
            job.onMessage = [&](const std::string& m) {
                if (m.rfind(stage.message, 0) != 0 || ++seen != stage.nth) return;
                causedAt = clock::now();
                switch (cause.cause) {
                case Cause::HostRunPrepares:
                    HostRunTakes(job.fake, false);
                    instrument.stopped = true;
                    break;
                case Cause::HostRunAcquires: HostRunTakes(job.fake, true); break;
                case Cause::InstrumentStops: instrument.stopped = true; break;
                case Cause::ServerHangs: job.fake.StopAnswering(IMSIOHelper::kJobCallTimeoutMs + 1000); break;
                case Cause::ServerGoes: job.fake.FailAll(RPC_E_DISCONNECTED); break;
                }
            };
            ASSERT_TRUE(job.Run());
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - causedAt).count();
            ASSERT_NE(causedAt, clock::time_point{}) << job.Log();
            EXPECT_EQ(job.ended, 1);
            EXPECT_EQ(job.block.dResultVoltage, 0);
            const std::string log = job.Log();
            const bool counting = std::string(stage.message) == "Flow=";
            switch (cause.cause) {
            case Cause::HostRunPrepares:
            case Cause::HostRunAcquires:
                ExpectNamed(cause.cause, log, InstrumentTakenText() + " Tune aborted!");
                EXPECT_LE(took, kPrompt);
                break;
            case Cause::InstrumentStops:
                ExpectNamed(cause.cause, log,
                            std::string(counting ? "No scan event is availble for ion counting"
                                                 : "Capture data timeout, tune aborted!") +
                                "\nNo scan came from the instrument for ");
                ExpectNamed(cause.cause, log, "the instrument does not answer.");
                // The bound the worker measured: the wait's, and for the
                // ion counting two scan cycles (of 1 s) more, once.
                EXPECT_GE(took, job.block.nScanWaitMs);
                EXPECT_EQ(Occurrences(log, InstrumentSilentText(job.block.nScanWaitMs + (counting ? 2000 : 0),
                                                                job.block.nScanWaitMs)),
                          1u)
                    << log;
                break;
            case Cause::ServerHangs:
                ExpectNamed(cause.cause, log, "Server error, tune aborted: The instrument server does not answer.");
                EXPECT_LE(took, kPrompt);
                break;
            case Cause::ServerGoes:
                ExpectNamed(cause.cause, log, "Server error, tune aborted: ");
                EXPECT_LE(took, kPrompt);
                break;
            }
            // What the server still takes is put back; a host run keeps what
            // it took.
            if (cause.cause == Cause::InstrumentStops) ExpectBack(before, Held::Of(job.fake));
            if (HostRun(cause.cause)) {
                EXPECT_EQ(job.fake.CountOf("ImportTuneCopy"), 0u);
            }
            ExpectErrorLogLines(cause.cause);
        }
}

namespace {

// ---- a host run that takes the instrument and later leaves it ----------------------------------

// The server holding a host run, on the scripted link: from the run's
// preparation on its mode (no call of the job's changes it), what the
// instrument held then kept (the job's settings); when the run leaves, the
// server takes back what it kept, the run's raw file closed, the mode back
// to tune. (The acquisition file name stays as the server last took it:
// the job's raw file when the run came during an acquisition.)
class HostRunOnTheLink {
public:
    explicit HostRunOnTheLink(CFakeMSIOHelper& fake) : m_Fake(fake) {
        AfterEachCall(fake, [this](const CFakeMSIOHelper::Call&) {
            if (m_bHolds) hold();
        });
    }
    void Takes() {
        std::lock_guard lk(m_Fake.lock());
        m_Blocks = m_Fake.controlBlocks;
        m_Events = m_Fake.scanEvents;
        m_bHolds = true;
        hold();
    }
    void Leaves() {
        std::lock_guard lk(m_Fake.lock());
        m_bHolds = false;
        m_Fake.controlBlocks = m_Blocks;
        m_Fake.scanEvents = m_Events;
        m_Fake.controlBlocks[0].SetValue(MCBAcquMode, MSIO_ACQU_TUNE);
        m_Fake.controlBlocks[0].SetValue(MCBAcquControl, MSIO_VI_READYTODOWNLOAD);
        m_Fake.rawOutputFile.clear();
    }
    bool Took() const { return !m_Blocks.empty(); }

private:
    void hold() {
        m_Fake.controlBlocks[0].SetValue(MCBAcquMode, MSIO_ACQU_ACQUISITION);
        m_Fake.controlBlocks[0].SetValue(MCBAcquControl, MSIO_VI_RUNNING);
    }
    CFakeMSIOHelper& m_Fake;
    std::atomic<bool> m_bHolds{false};
    std::vector<CMSIOControlBlock> m_Blocks;
    std::vector<CMSIOScanEvent> m_Events;
};

// The calls from the mark on that change what the server holds.
std::vector<std::string> WritesFrom(CFakeMSIOHelper& fake, size_t mark) {
    std::vector<std::string> out;
    const auto calls = fake.Calls();
    for (size_t i = mark; i < calls.size(); ++i) {
        const std::string& op = calls[i].op;
        if (op.rfind("Set", 0) == 0 || op.rfind("Import", 0) == 0 || op.rfind("Export", 0) == 0 ||
            op.find("MethodReset") != std::string::npos || op == "RestoreDefaultMethod")
            out.push_back(op);
    }
    return out;
}

// The main window's upkeep while the host run holds the instrument (a few
// looks a second apart): nothing is written from the job's end (the mark)
// on; then the run leaves and the upkeep goes on until the put-back is made.
void UpkeepWhileTheRunHoldsThenAfter(CFakeMSIOHelper& fake, HostRunOnTheLink& run, size_t ended) {
    uint64_t now = 5000000;
    for (int i = 0; i < 4; ++i) PendingPutBack::Look(now += PendingPutBack::kEveryMs);
    EXPECT_TRUE(PendingPutBack::Pending());
    EXPECT_EQ(WritesFrom(fake, ended), std::vector<std::string>{}) << "written while the run held the instrument";
    run.Leaves();
    EXPECT_TRUE(zx::test::waitUntil(
        [&] {
            PendingPutBack::Look(now += PendingPutBack::kEveryMs);
            return !PendingPutBack::Pending();
        },
        20000));
}

// The moments of the jobs where a host run takes the instrument: a tune
// stage, a calibration acquisition (as it starts, while it runs), between
// two acquisitions.
const Step kTakeOvers[] = {
    {"full system autotune, resolution tune", 0, STAGE_RESOLUTION_TUNE_IN_PROGRESS},
    {"full system autotune, calibration acquisition", 0, STAGE_CALIBRATION_IN_PROGRESS},
    {"full system autotune, between two acquisitions", 0, STAGE_CALIBRATION_INITIALIZING, -1, 0, nullptr, 2},
    {"mass scale calibration, tune peaks' reinjection", 1, -1, -1, 0, "Reinjecting prior to acquiring tune peaks"},
    {"mass scale calibration, acquisition set running", 1, -1, MCBAcquControl, MSIO_VI_RUNNING},
    {"mass scale calibration, acquisition", 1, STAGE_CALIBRATION_IN_PROGRESS},
    {"mass scale calibration, between two acquisitions", 1, STAGE_CALIBRATION_INITIALIZING, -1, 0, nullptr, 2},
};
const GainStep kGainTakeOvers[] = {
    {"detector gain calibration, capturing the baseline", "Capturing baseline noise ..."},
    {"detector gain calibration, the ion counting", "Flow="},
    {"detector gain calibration, between two points", "Voltge="},
};

// How the operator and the host run go on once a host run has taken the
// instrument from a job: the operator presses Cancel on the failed job's
// page at once; nobody presses anything until the put-back has been made
// (the page stays up); the run has already left when the job ends.
enum class Then { CancelAtOnce, NobodyActs, RunGoneAtTheEnd };
struct ThenCase {
    Then then;
    const char* name;
};
constexpr ThenCase kThens[] = {
    {Then::CancelAtOnce, "Cancel at once"},
    {Then::NobodyActs, "nobody acts"},
    {Then::RunGoneAtTheEnd, "the run gone at the job's end"},
};

const char* const kPageNote =
    "Your tune and the settings the job changed are back on the instrument: the host run has ended.";
std::string LeftItText() {
    return "Autotune: the host run that took the instrument has left it: the job puts the operator's tune (kept in " +
           zx::mapPath(OperatorTuneCopyPath()) +
           ") and the settings it changed back once no host run holds the instrument.";
}

// The main window's upkeep once the run has left the instrument (from
// now), until the put-back has been made.
bool UpkeepUntilMade(uint64_t& now) {
    return zx::test::waitUntil(
        [&] {
            PendingPutBack::Look(now += PendingPutBack::kEveryMs);
            return !PendingPutBack::Pending();
        },
        20000);
}

}  // namespace

// Sound behaviour: a job that a host run took the instrument from writes
// nothing onto it from its end on while the run holds it (the job's stage
// says that another program took it); once the run has left (the server
// back in tune mode, holding the job's settings again), the main window's
// upkeep puts back every value the job changed, as a Cancel without the
// host run does: the tune, the switches no tune file carries, the run mode,
// the acquisition file name, the scan events' scanning, the source saver
// free. The error log says each once.
// Mended: a Full System Autotune or Mass Scale Calibration waited for the
// operator's Cancel to put back, its settings left on the instrument after
// the run (and the Cancel's put-back said nothing in the error log). The
// put-back is made once the run has left, with nobody's action, whether or
// not the page is still up, in every job (and still when the run had left
// before the job's end: the host's own steps after its run may come); the
// page says at the job's end that it waits for the run and, once made, that
// the values are back; a Cancel afterwards writes nothing onto the
// instrument.
TEST(JobEnds, AfterAHostRunThatTookTheInstrumentLeavesEveryValueTheJobChangedIsBackWithNobodysAction) {
    for (const ThenCase& then : kThens)
        for (const Step& step : kTakeOvers) {
            SCOPED_TRACE(std::string(step.name) + ", " + then.name);
            Harness h;
            OperatorsInstrument(h, step.mode == 1);
            const Held before = Held::Of(h.fake);
            HostRunOnTheLink run(h.fake);
            AtStep(h, step, [&] { run.Takes(); });
            const int failure = FailureStatusOf(step.mode);
            size_t ended = 0, madeAt = 0;
            std::string note;
            bool waitsSaid = false;
            h.page.onStatus = [&, stepHook = h.page.onStatus](harness::Page& p, int code) {
                if (stepHook) stepHook(p, code);
                if (code == failure && !ended) {
                    ended = h.fake.Calls().size();
                    if (then.then == Then::CancelAtOnce) h.Cancel();
                }
            };
            h.page.onOutput = [&, outputHook = h.page.onOutput](harness::Page& p, const std::string& line) {
                if (outputHook) outputHook(p, line);
                if (then.then == Then::RunGoneAtTheEnd && line.find(InstrumentTakenText()) != std::string::npos)
                    run.Leaves();
                if (line == PutBackAfterTheRunText()) waitsSaid = true;
                if (then.then == Then::CancelAtOnce && line.find("Calibration Report Ready.") != std::string::npos)
                    h.Cancel();
            };
            // Nobody acts: the job waits for the operator, its page up, while
            // the main window's upkeep makes the put-back; then Cancel.
            uint64_t now = 5000000;
            bool made = false;
            if (then.then != Then::CancelAtOnce) {
                h.pressed = true;  // nobody presses a button of the page
                h.poll = [&] {
                    if (!waitsSaid || made) return;
                    made = true;
                    EXPECT_TRUE(PendingPutBack::Pending());
                    if (then.then == Then::NobodyActs) {
                        for (int i = 0; i < 4; ++i) PendingPutBack::Look(now += PendingPutBack::kEveryMs);
                        EXPECT_EQ(WritesFrom(h.fake, ended), std::vector<std::string>{})
                            << "written while the run held the instrument";
                        run.Leaves();
                    } else {
                        EXPECT_EQ(WritesFrom(h.fake, ended), std::vector<std::string>{}) << "made before the upkeep";
                    }
                    EXPECT_TRUE(UpkeepUntilMade(now));
                    ExpectBack(before, Held::Of(h.fake));
                    note = PendingPutBack::TakePageNote();
                    madeAt = h.fake.Calls().size();
                    h.Cancel();
                };
            }
            EXPECT_FALSE(h.RunJob(step.mode));
            ASSERT_TRUE(run.Took()) << h.page.Log();
            ASSERT_NE(ended, 0u) << h.page.Log();
            EXPECT_TRUE(h.page.Said(InstrumentTakenText())) << h.page.Log();
            EXPECT_TRUE(waitsSaid) << h.page.Log();
            if (then.then == Then::CancelAtOnce) {
                EXPECT_TRUE(PendingPutBack::Pending());
                EXPECT_TRUE(h.inhibits.empty()) << "the source saver freed while the run holds the instrument";
                UpkeepWhileTheRunHoldsThenAfter(h.fake, run, ended);
                note = PendingPutBack::TakePageNote();
            } else {
                ASSERT_NE(madeAt, 0u) << h.page.Log();
                EXPECT_EQ(WritesFrom(h.fake, madeAt), std::vector<std::string>{}) << "written by the Cancel";
            }
            ExpectBack(before, Held::Of(h.fake));
            EXPECT_EQ(note, kPageNote);
            EXPECT_TRUE(!h.inhibits.empty() && !h.inhibits.back()) << "the source saver held back";
            const std::string log = ErrorLog();
            EXPECT_EQ(Occurrences(log, then.then == Then::RunGoneAtTheEnd ? LeftItText() : LeftToTheHostRunText()),
                      1u)
                << log;
            EXPECT_EQ(Occurrences(log, kPutBackText), 1u) << log;
            EXPECT_EQ(Occurrences(log, "instrument server error"), 0u) << log;
        }
    for (const ThenCase& then : kThens) {
        if (then.then == Then::CancelAtOnce) continue;  // the worker ends by itself
        for (const GainStep& step : kGainTakeOvers) {
            SCOPED_TRACE(std::string(step.name) + ", " + then.name);
            GainJob job;
            CCalibrantInstrument instrument(job.fake, job.clock, calibrant::IonWindow{});
            const Held before = Held::Of(job.fake);
            HostRunOnTheLink run(job.fake);
            int seen = 0;
            size_t ended = 0;
            job.onMessage = [&](const std::string& m) {
                if (m.rfind(step.message, 0) == 0 && ++seen == step.nth) run.Takes();
                if (m.find("Tune aborted!") != std::string::npos && !ended) {
                    ended = job.fake.Calls().size();
                    if (then.then == Then::RunGoneAtTheEnd) run.Leaves();
                }
            };
            ASSERT_TRUE(job.Run());
            ASSERT_TRUE(run.Took()) << job.Log();
            ASSERT_NE(ended, 0u) << job.Log();
            EXPECT_NE(job.Log().find(PutBackAfterTheRunText()), std::string::npos) << job.Log();
            EXPECT_EQ(job.block.dResultVoltage, 0);
            EXPECT_TRUE(PendingPutBack::Pending());
            if (then.then == Then::NobodyActs) {
                UpkeepWhileTheRunHoldsThenAfter(job.fake, run, ended);
            } else {
                EXPECT_EQ(WritesFrom(job.fake, ended), std::vector<std::string>{}) << "made before the upkeep";
                uint64_t now = 5000000;
                EXPECT_TRUE(UpkeepUntilMade(now));
            }
            ExpectBack(before, Held::Of(job.fake));
            EXPECT_EQ(PendingPutBack::TakePageNote(), kPageNote);
            const std::string log = ErrorLog();
            EXPECT_EQ(Occurrences(log, then.then == Then::RunGoneAtTheEnd ? LeftItText() : LeftToTheHostRunText()),
                      1u)
                << log;
            EXPECT_EQ(Occurrences(log, kPutBackText), 1u) << log;
        }
    }
}

namespace {

// The moments of every job where a host run takes the instrument, by the
// kind of wait the job is in or goes to next: a pause (the preparation's,
// the injection's pressurising and delay, the reinjection's), a read-back
// wait, a wait for a scan, an acquisition's start, run and end, and between
// two stages.
const Step kTakeOverMoments[] = {
    {"full system autotune, setting up (its pause)", 0, STAGE_SETUP_IN_PROGRESS},
    {"full system autotune, the deep tune's read-back wait", 0, STAGE_DEEP_TUNE_IN_PROGRESS},
    {"full system autotune, as the deep tune ends", 0, -1, MCBAutoMode, 0},
    {"full system autotune, between the deep tune and the resolution tune", 0, STAGE_DEEP_TUNE_SUCCESSFUL},
    {"full system autotune, the injection's pressurising", 0, -1, CBLCCalResPress, 1},
    {"full system autotune, the injection's delay", 0, -1, CBLCSwitchFlow, 1},
    {"full system autotune, the resolution tune's scan wait", 0, STAGE_RESOLUTION_TUNE_IN_PROGRESS},
    {"full system autotune, between the resolution tune and the calibration", 0,
     STAGE_RESOLUTION_TUNE_SUCCESSFUL},
    {"full system autotune, calibration initialising", 0, STAGE_CALIBRATION_INITIALIZING},
    {"full system autotune, an acquisition starting", 0, -1, MCBAcquControl, MSIO_VI_RUNNING},
    {"full system autotune, a calibration acquisition", 0, STAGE_CALIBRATION_IN_PROGRESS},
    {"full system autotune, an acquisition ending", 0, -1, MCBAcquControl, MSIO_VI_POSTRUN},
    {"full system autotune, Calibration ... Initializing between two acquisitions", 0,
     STAGE_CALIBRATION_INITIALIZING, -1, 0, nullptr, 2},
    {"full system autotune, the reinjection's pause", 0, -1, -1, 0, "Reinjecting prior to acquiring tune peaks"},
    {"mass scale calibration, setting up (its pause)", 1, STAGE_SETUP_IN_PROGRESS},
    {"mass scale calibration, its clock started", 1, STAGE_START_TIMER},
    {"mass scale calibration, calibration initialising", 1, STAGE_CALIBRATION_INITIALIZING},
    {"mass scale calibration, the injection's pressurising", 1, -1, CBLCCalResPress, 1},
    {"mass scale calibration, an acquisition's file asked for", 1, -1, MCBAcquMode, MSIO_ACQU_TUNEFILE},
    {"mass scale calibration, an acquisition ready for the run", 1, -1, MCBAcquControl, MSIO_VI_READYFORRUN},
    {"mass scale calibration, an acquisition starting", 1, -1, MCBAcquControl, MSIO_VI_RUNNING},
    {"mass scale calibration, a calibration acquisition", 1, STAGE_CALIBRATION_IN_PROGRESS},
    {"mass scale calibration, an acquisition ending", 1, -1, MCBAcquControl, MSIO_VI_POSTRUN},
    {"mass scale calibration, Calibration ... Initializing between two acquisitions", 1,
     STAGE_CALIBRATION_INITIALIZING, -1, 0, nullptr, 3},
    {"mass scale calibration, the last acquisition", 1, STAGE_CALIBRATION_IN_PROGRESS, -1, 0, nullptr, 4},
    {"mass scale calibration, the reinjection's pause", 1, -1, -1, 0, "Reinjecting prior to acquiring tune peaks"},
};
const GainStep kGainTakeOverMoments[] = {
    {"detector gain calibration, waiting for its start", nullptr},
    {"detector gain calibration, the baseline's read-back and scans", "Capturing baseline noise ..."},
    {"detector gain calibration, the signal search's pause", "Find minimum multiplier voltage for measurement ..."},
    {"detector gain calibration, between two voltages of the signal search", "Multiplier voltage at "},
    {"detector gain calibration, the ion counting's pause", "Set center mass to "},
    {"detector gain calibration, the ion counting", "Flow="},
    {"detector gain calibration, between two points", "Voltge="},
};

// What a stage says only of scans or read-backs it judged: none of it may
// come after the take-over.
const char* const kVerdicts[] = {
    "Optimum", "beam detected", "Width=", "Calibration output", "Setting Acqu file real Name",
    "Max=",    "Flow=",         "Voltge=", "Multiplier voltage", "Tune process completed",
};
bool IsSuccess(int code) {
    return code == STAGE_SETUP_SUCCESSFUL || code == STAGE_DEEP_TUNE_SUCCESSFUL ||
           code == STAGE_RESOLUTION_TUNE_SUCCESSFUL || code == STAGE_CALIBRATION_SUCCESSFUL ||
           code == STAGE_AUTOTUNE_SUCCESSFUL;
}

// The lines said from the take-over to the job's saying it: no verdict.
void ExpectNoVerdictAfter(const std::vector<std::string>& lines, size_t from, const std::string& all) {
    for (size_t i = from; i < lines.size() && lines[i].find(InstrumentTakenText()) == std::string::npos; ++i)
        for (const char* verdict : kVerdicts)
            EXPECT_EQ(lines[i].find(verdict), std::string::npos) << "after the take-over: " << lines[i] << "\n" << all;
}

// The error log: the take-over once, in its words, and no server error.
void ExpectTheTakeOverLoggedOnce() {
    const std::string log = ErrorLog();
    EXPECT_EQ(Occurrences(log, "Autotune: " + InstrumentTakenText()), 1u) << log;
    EXPECT_EQ(Occurrences(log, InstrumentTakenText()), 1u) << log;
    EXPECT_EQ(Occurrences(log, "instrument server error"), 0u) << log;
}

// The program ends while the host run still holds the instrument (its
// window closed, as the server's box tells the operator to), and starts
// again: the put-back waits while the run holds the instrument, nothing
// written (from the mark on), and is made once it has left.
void EndAndStartAgain(CFakeMSIOHelper& fake, HostRunOnTheLink& run, size_t ended, const Held& before) {
    const std::string record = zx::mapPath(PendingPutBackPath());
    ASSERT_TRUE(std::filesystem::exists(record)) << "kept while it waits";
    PendingPutBack::Abandon();
    EXPECT_FALSE(PendingPutBack::Pending());
    ASSERT_TRUE(std::filesystem::exists(record)) << "left to the next start";
    // The operator's tune copy as the server wrote it at the job's start
    // (the scripted link writes no file).
    std::ofstream(zx::mapPath(OperatorTuneCopyPath()), std::ios::binary) << "the operator's tune as the job found it";
    PendingPutBack::Resume();
    EXPECT_TRUE(PendingPutBack::Pending());
    UpkeepWhileTheRunHoldsThenAfter(fake, run, ended);
    ExpectBack(before, Held::Of(fake));
    EXPECT_FALSE(std::filesystem::exists(record));
    const std::string said = PendingPutBack::TakeSaid();
    EXPECT_EQ(said.rfind("The operator's tune and the settings the last job changed are back on the instrument.", 0),
              0u)
        << said;
    EXPECT_NE(said.find(zx::mapPath(OperatorTuneCopyPath())), std::string::npos) << said;
    EXPECT_EQ(PendingPutBack::TakeSaid(), "") << "said once";
    const std::string log = ErrorLog();
    EXPECT_EQ(Occurrences(log, "Autotune: the program ended before the host run did: its next start puts the "
                               "operator's tune (kept in " +
                                   zx::mapPath(OperatorTuneCopyPath()) +
                                   ") and the settings the job changed back once no host run holds the instrument."),
              1u)
        << log;
    EXPECT_EQ(Occurrences(log, "Autotune: the program's last end left a job's put-back undone: it is made once no "
                               "host run holds the instrument; the operator's tune is kept in " +
                                   zx::mapPath(OperatorTuneCopyPath()) + "."),
              1u)
        << log;
    EXPECT_EQ(Occurrences(log, "Autotune: no host run holds the instrument (the program's last end left the put-back "
                               "undone): the operator's tune and the settings the job changed are back on the "
                               "instrument."),
              1u)
        << log;
    EXPECT_EQ(Occurrences(log, kPutBackText), 0u) << log;
    // A start with nothing left undone finds nothing to do.
    PendingPutBack::Resume();
    EXPECT_FALSE(PendingPutBack::Pending());
}

}  // namespace

// Mended: a take-over was seen only by the waits for scans and read-backs:
// between two stages (the injection's pauses, the acquisition's
// initialising) it was said up to 27.5 s late, after a stage's success
// (the deep tune's); a calibration acquisition it ended was said in other
// words, with no line in the error log. Sound behaviour: whatever the job
// waits for when a host run takes the instrument (at every moment of every
// job: its pauses, read-backs, scans, an acquisition's start, run and end,
// between two stages, the detector gain calibration's start, baseline,
// signal search and ion counting), it says so within a second of the run's
// clock, in the same words, with one line in the error log; no stage's
// success and nothing judged of a scan or a read-back comes after the
// take-over, and the job sends its failure last.
TEST(JobEnds, ATakeOverAtAnyMomentOfAnyJobIsSaidWithinASecondInTheSameWordsOnce) {
    for (const Step& moment : kTakeOverMoments) {
        SCOPED_TRACE(moment.name);
        Harness h;
        OperatorsInstrument(h, moment.mode == 1);
        HostRunOnTheLink run(h.fake);
        uint64_t takenAt = 0, saidAt = 0;
        bool said = false;
        size_t linesBefore = 0, statusesBefore = 0;
        AtStep(h, moment, [&] {
            takenAt = h.clock.Now();
            linesBefore = h.page.lines.size();
            statusesBefore = h.page.statuses.size();
            run.Takes();
        });
        const int failure = FailureStatusOf(moment.mode);
        h.page.onStatus = [&, stepHook = h.page.onStatus](harness::Page& p, int code) {
            if (stepHook) stepHook(p, code);
            if (code == failure) h.Cancel();
        };
        h.page.onOutput = [&, outputHook = h.page.onOutput](harness::Page& p, const std::string& line) {
            if (outputHook) outputHook(p, line);
            if (!said && line.find(InstrumentTakenText()) != std::string::npos) {
                said = true;
                saidAt = h.clock.Now();
            }
            if (line.find("Calibration Report Ready.") != std::string::npos) h.Cancel();
        };
        EXPECT_FALSE(h.RunJob(moment.mode));
        const std::string log = h.page.Log();
        ASSERT_TRUE(run.Took()) << log;
        ASSERT_TRUE(said) << log;
        EXPECT_LE(saidAt - takenAt, TakeOverLook::kEveryMs) << log;
        EXPECT_EQ(Occurrences(log, InstrumentTakenText()), 1u) << log;
        EXPECT_EQ(log.find("it was stopped from outside the job"), std::string::npos) << log;
        EXPECT_EQ(log.find("does not answer"), std::string::npos) << log;
        ExpectNoVerdictAfter(h.page.lines, linesBefore, log);
        for (size_t i = statusesBefore; i < h.page.statuses.size(); ++i)
            EXPECT_FALSE(IsSuccess(h.page.statuses[i])) << h.page.statuses[i] << "\n" << log;
        ASSERT_FALSE(h.page.statuses.empty());
        EXPECT_EQ(h.page.statuses.back(), failure) << log;
        ExpectTheTakeOverLoggedOnce();
    }
    using clock = std::chrono::steady_clock;
    for (const GainStep& moment : kGainTakeOverMoments) {
        SCOPED_TRACE(moment.name);
        GainJob job;
        CCalibrantInstrument instrument(job.fake, job.clock, calibrant::IonWindow{});
        HostRunOnTheLink run(job.fake);
        uint64_t takenAt = 0, saidAt = 0;
        bool said = false;
        clock::time_point takenWhen{}, saidWhen{};
        size_t linesBefore = 0;
        auto take = [&] {
            takenAt = job.clock.Now();
            takenWhen = clock::now();
            linesBefore = job.said.size();
            run.Takes();
        };
        int seen = 0;
        job.onMessage = [&](const std::string& m) {
            if (moment.message && !run.Took() && m.rfind(moment.message, 0) == 0 && ++seen == moment.nth) take();
            if (!said && m.find(InstrumentTakenText()) != std::string::npos) {
                said = true;
                saidAt = job.clock.Now();
                saidWhen = clock::now();
            }
        };
        if (!moment.message) {
            // The worker prepares the instrument, then waits for Next, which
            // never comes: it ends by itself.
            job.poll = [&] {
                if (!run.Took() && job.fake.CountOf("DetectorTuningMethodReset") == 1) take();
            };
        }
        ASSERT_TRUE(job.Run(moment.message != nullptr));
        const std::string log = job.Log();
        ASSERT_TRUE(run.Took()) << log;
        ASSERT_TRUE(said) << log;
        EXPECT_LE(saidAt - takenAt, TakeOverLook::kEveryMs) << log;
        // Waiting for Next, the worker looks once a second of the wall clock.
        if (!moment.message) {
            EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(saidWhen - takenWhen).count(),
                      long(TakeOverLook::kEveryMs) + kPrompt);
        }
        EXPECT_EQ(Occurrences(log, InstrumentTakenText() + " Tune aborted!"), 1u) << log;
        EXPECT_EQ(log.find("does not answer"), std::string::npos) << log;
        EXPECT_EQ(log.find("timeout"), std::string::npos) << log;
        ExpectNoVerdictAfter(job.said, linesBefore, log);
        EXPECT_EQ(job.ended, 1);
        EXPECT_EQ(job.block.dResultVoltage, 0);
        ExpectTheTakeOverLoggedOnce();
    }
}

// Mended: the put-back of a job that ended while a host run held the
// instrument was dropped when the program ended first (the tune window
// closed, as the server's box asks, or the program was ended): the next
// start showed the job's settings (the calibration's scan event, Operate
// and Nitrogen Gas on, the detector gain calibration's detector voltage)
// with no word. Sound behaviour: the put-back is kept on the disk beside
// the operator's tune copy while it waits; the next start makes it once no
// host run holds the instrument, every value back, and says so in the
// error log and to the operator; its record goes. For a job of the
// wizard's and for the detector gain calibration.
TEST(JobEnds, APutBackTheProgramsEndLeftUndoneIsMadeByTheNextStartOnceNoHostRunHolds) {
    {
        const Step& step = kTakeOvers[5];  // mass scale calibration, acquisition
        SCOPED_TRACE(step.name);
        Harness h;
        OperatorsInstrument(h, true);
        const Held before = Held::Of(h.fake);
        HostRunOnTheLink run(h.fake);
        AtStep(h, step, [&] { run.Takes(); });
        size_t ended = 0;
        h.page.onStatus = [&, stepHook = h.page.onStatus](harness::Page& p, int code) {
            if (stepHook) stepHook(p, code);
            if (code == FailureStatusOf(step.mode) && !ended) {
                ended = h.fake.Calls().size();
                h.Cancel();
            }
        };
        EXPECT_FALSE(h.RunJob(step.mode));
        ASSERT_TRUE(run.Took()) << h.page.Log();
        ASSERT_NE(ended, 0u) << h.page.Log();
        EndAndStartAgain(h.fake, run, ended, before);
    }
    {
        const GainStep& step = kGainTakeOvers[1];  // the ion counting
        SCOPED_TRACE(step.name);
        GainJob job;
        CCalibrantInstrument instrument(job.fake, job.clock, calibrant::IonWindow{});
        const Held before = Held::Of(job.fake);
        HostRunOnTheLink run(job.fake);
        size_t ended = 0;
        job.onMessage = [&](const std::string& m) {
            if (m.rfind(step.message, 0) == 0) run.Takes();
            if (m.find("Tune aborted!") != std::string::npos && !ended) ended = job.fake.Calls().size();
        };
        ASSERT_TRUE(job.Run());
        ASSERT_TRUE(run.Took()) << job.Log();
        ASSERT_NE(ended, 0u) << job.Log();
        EndAndStartAgain(job.fake, run, ended, before);
    }
}

// Sound behaviour: a put-back that waits asks the server one thing at most
// once a second (whether a host run holds the instrument), and nothing when
// none waits; it is made once two looks in a row found no host run (a run
// that follows the last at once keeps it waiting); a server that does not
// answer is asked again later; one that has gone drops it, said once in
// the error log, and nothing is put back.
TEST(JobEnds, AWaitingPutBackLooksOnceASecondAndAServerThatGoesDropsIt) {
    EngineRoot root;
    CFakeMSIOHelper fake;
    ScopedServerLink use(fake);
    // The jobs' copy of the operator's tune, as a job's start left it.
    std::filesystem::create_directories(std::filesystem::path(zx::mapPath(OperatorTuneCopyPath())).parent_path());
    std::ofstream(zx::mapPath(OperatorTuneCopyPath()), std::ios::binary) << "the operator's tune";
    auto hostRun = [&](bool holds) {
        std::lock_guard lk(fake.lock());
        fake.controlBlocks[0].SetValue(MCBAcquMode, holds ? MSIO_ACQU_ACQUISITION : MSIO_ACQU_TUNE);
    };
    // Each look asks the server's gate once.
    auto looks = [&] {
        std::vector<std::vector<double>> out;
        for (const auto& c : fake.Calls()) {
            EXPECT_EQ(c.op, "HostHoldsInstrument");
            out.push_back(c.args);
        }
        return out;
    };
    const std::vector<double> look = {};
    std::atomic<int> made{0};
    const PutBack back = [&](const Guard&) { ++made; };

    PendingPutBack::Look(1000);
    EXPECT_TRUE(fake.Calls().empty());
    hostRun(true);
    PendingPutBack::Keep(back);
    for (uint64_t now : {10000, 10500, 10999}) PendingPutBack::Look(now);
    EXPECT_EQ(looks(), (std::vector<std::vector<double>>{look}));
    PendingPutBack::Look(11000);
    EXPECT_EQ(looks(), (std::vector<std::vector<double>>{look, look}));
    // Out of the run at one look, another run at the next.
    hostRun(false);
    PendingPutBack::Look(12000);
    hostRun(true);
    PendingPutBack::Look(13000);
    hostRun(false);
    PendingPutBack::Look(14000);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(PendingPutBack::Pending());
    hostRun(true);
    fake.StopAnswering(IMSIOHelper::kJobCallTimeoutMs + 1000);
    PendingPutBack::Look(15000);
    EXPECT_TRUE(PendingPutBack::Pending());
    fake.StopAnswering(0);
    fake.FailAll(RPC_E_DISCONNECTED);
    PendingPutBack::Look(16000);
    EXPECT_FALSE(PendingPutBack::Pending());
    fake.FailAll(S_OK);
    hostRun(false);
    fake.ClearCalls();
    for (uint64_t now : {17000, 18000, 19000}) PendingPutBack::Look(now);
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_EQ(made, 0);
    const std::string log = ErrorLog();
    EXPECT_EQ(Occurrences(log, "Autotune: the instrument server has gone before the host run ended ("), 1u) << log;
    // Where the operator's tune is: a copy that no job writes.
    EXPECT_EQ(Occurrences(log, "): the job's put-back is not made; the operator's tune of before the job is kept in " +
                                   KeptTuneFile() + " (a copy no job writes)."),
              1u)
        << log;
    EXPECT_EQ(zx::test::readFile(KeptTuneFile()), "the operator's tune");
    EXPECT_EQ(Occurrences(log, "Autotune: the host run has ended"), 0u) << log;
}
