// A run of the autotune engine in process: a fresh machine root with the
// install folders, the scripted server link with the calibrant instrument
// behind it, a fast clock, the tune program's main window and a run page of
// the test's own (message targets on the test thread, which plays the
// user-interface thread: it handles the worker's messages, pumps the
// instrument's scans into the engine and presses Finish or Cancel).
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSMethod.h"
#include "instlink/SharedSettings.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/com/server.h"
#include "platform/msg/targets.h"
#include "platform/testkit/testkit.h"
#include "platform/base/cnum.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/DetectorGain.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/autotune/testing/CalibrantInstrument.h"
#include "tunecal/AutotuneTables.h"
#include "platform/base/text.h"
#include "velorin/link/FrameRegistry.h"
#include "velorin/link/ServerEventSink.h"
#include "velorin/link/fake/FakeMSIOHelper.h"

namespace harness {

// The page: records every status code and output text, and presses a
// button when the script says so.
struct Page : zx::msg::MessageTarget {
    std::string* output = nullptr;
    std::vector<int> statuses;
    std::vector<std::string> lines;
    std::function<void(Page&, int code)> onStatus;
    std::function<void(Page&, const std::string& line)> onOutput;

    LRESULT handleMessage(UINT msg, WPARAM w, LPARAM) override {
        if (msg == autotune::WmStatusChanged()) {
            statuses.push_back(static_cast<int>(w));
            if (onStatus) onStatus(*this, static_cast<int>(w));
        } else if (msg == autotune::WmOutputMessage() && output) {
            lines.push_back(*output);
            if (onOutput) onOutput(*this, *output);
        }
        return 0;
    }
    std::string Log() const {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    }
    bool Said(const std::string& text) const { return Log().find(text) != std::string::npos; }
    bool Sent(int code) const { return std::find(statuses.begin(), statuses.end(), code) != statuses.end(); }
};

// The tune program's main window: records the engine's messages and
// answers the switch of automatic normalisation with its previous setting.
struct MainWindow : zx::msg::MessageTarget {
    std::vector<std::pair<UINT, WPARAM>> seen;
    // The texts of the server's message boxes.
    std::vector<std::string> boxes;
    // The titles the frame was given (registered as the main frame).
    std::vector<std::string> titles;
    velorin::FrameRegistration frame{velorin::kMainFrameClass, this,
                                     [this](const std::string& title) { titles.push_back(title); }};
    int previousNormalise = 1;
    LRESULT handleMessage(UINT msg, WPARAM w, LPARAM l) override {
        static const UINT box = zx::msg::registerWindowMessage(kWM_MSIO_MSGBOX);
        static const UINT title = zx::msg::registerWindowMessage(kWM_MSIO_UITITLE);
        static const UINT balloon = zx::msg::registerWindowMessage(kWM_MSIO_TRAYBALLOONMSG);
        if (msg == box) {
            if (auto text = TakeEventText(w)) boxes.push_back(zx::toUtf8(*text));
            return 0;
        }
        // The server's other texts (a title a host run sets, a balloon) are
        // the window's to free, as the program's frame does.
        if (msg == title) TakeEventText(w);
        if (msg == balloon) TakeEventText(static_cast<uintptr_t>(l));
        seen.emplace_back(msg, w);
        if (msg == autotune::WmAutoNormaliseDisplay() && l) *reinterpret_cast<int*>(l) = previousNormalise;
        return 0;
    }
    std::vector<WPARAM> Of(UINT msg) const {
        std::vector<WPARAM> out;
        for (const auto& [m, w] : seen)
            if (m == msg) out.push_back(w);
        return out;
    }
};

enum class Press { Finish, Cancel };

// The reference masses of the calibrant: 13 peaks, clear of the tune
// target masses.
inline std::vector<double> calibrantMasses() {
    std::vector<double> m;
    for (int k = 0; k <= 12; ++k) m.push_back(100.9 + 150.0 * k);
    return m;
}

// The calibrant's reference files the install put in its cali/ref (as
// the calibration's settings name them): the low-mass passes' masses up to
// the first sodium iodide cluster, the high-mass passes' from there up,
// and the whole calibrant for the checks.
struct CalibrantFiles {
    std::string low, high, whole;
    explicit CalibrantFiles(const std::string& folder)
        : low(folder + "/NaI_KI_CsI_QUAV_Low.REF"), high(folder + "/NaI_KI_CsI_QUAV_High.REF"),
          whole(folder + "/NaI_KI_CsI_QUAV.REF") {}
};

// The settings of a run against an instrument in another process (written
// once the server has started: its recovery of an unfinished run restores
// the settings from their backups): the installed reference files as the
// settings name them by default (the manual calibration's the high-mass
// one); no post-injection delay,
// acquisitions of 0.02 minutes at 0.5 s a scan; two scans a measurement;
// the LM search started 20 below the optimum.
inline void WriteCrossProcessSettings(CRegistryKey& autotune, CRegistryKey& calibration, const CalibrantFiles& files) {
    calibration.Write("ReferenceFileManual", files.high);
    autotune.Write("AutoPostInjectDelayTime", 0.0);
    autotune.Write("AutoCalScanPressuriseTime", 0.0);
    autotune.Write("AutoCalScanHiTime", 0.02);
    calibration.Write("RTEnd", 0.02);
    for (const char* name : {"AutoCalScanTimeSlowHM", "AutoCalScanTimeSlowLM", "AutoCalScanTimeFastHM",
                             "AutoCalScanTimeFastLM", "AutoCalScanTimeStandard", "AutoCalScanTimeManual"})
        autotune.Write(name, 0.5);
    autotune.Write("AveragedScans", 2);
    autotune.Write("AutoLMResMidPointSearchStart", calibrant::DeviceModel({}).lmOptimum - 20);
}

// The resolution a full autotune tuned, against the instrument's law. The
// autotune measures widths on the 1/8-amu grid of its 8 points per amu: a
// width w measures as the grid value below or above it, so a search that
// ends on the first width within 0.8 +- 0.1 (0.75 or 0.875 measured) ends
// where the law's width lies in [0.625, 1.0).
inline void ExpectTunedByTheLaw(const calibrant::Model& m, double hm, double lm, double linearity) {
    calibrant::ScanSetup setup;
    setup.hmMidPoint = hm;
    setup.lmMidPoint = lm;
    setup.linearity = linearity;
    const std::vector<double>& targets = m.targetMasses;
    const double high = calibrant::BaseWidthAt(m, targets[2], setup), low = calibrant::BaseWidthAt(m, targets[0], setup),
                 mid = calibrant::BaseWidthAt(m, targets[1], setup);
    EXPECT_GE(high, 0.625) << "HM " << hm;
    EXPECT_LT(high, 1.0) << "HM " << hm;
    EXPECT_GE(low, 0.625) << "LM " << lm;
    EXPECT_LT(low, 1.0) << "LM " << lm;
    EXPECT_GE(mid, 0.625) << "linearity " << linearity;
    EXPECT_LT(mid, 1.0) << "linearity " << linearity;
}

// The detector gain calibration's outcome against the instrument's law:
// the points of its data file (install "\cali\Autotune.csv") hold the
// law's gain at the voltage the detector holds for the one asked (its
// 8-bit set point, 11.8 V a step), to the baseline noise the ion areas
// carry; the voltage found is that of the fit of those gains, and the law's
// voltage for the target gain to half a detector step.
inline void ExpectGainsByTheLaw(const calibrant::IonWindow& law, double voltage) {
    auto held = [](double v) {
        CMSIOControlBlock detector;
        detector.SetValue(CBDetector, v);
        return detector.GetValue(CBDetector);
    };
    std::ifstream in(zx::mapPath(zx::installDir() + "\\cali\\Autotune.csv"));
    std::string line;
    while (std::getline(in, line) && line != "Multiplier voltage,Gain") {
    }
    std::vector<GainPoint> measured, lawful;
    while (std::getline(in, line)) {
        char* end = nullptr;
        const double v = zx::cstrtod(line.c_str(), &end);
        if (end == line.c_str() || *end != ',') break;
        const double gain = zx::cstrtod(end + 1);
        EXPECT_NEAR(gain / calibrant::GainAt(law, held(v)), 1, 0.005) << v << " V (held " << held(v) << " V)";
        measured.push_back({gain, v});
        lawful.push_back({calibrant::GainAt(law, held(v)), v});
    }
    ASSERT_EQ(measured.size(), 8u);
    const GainResult expected = EvaluateGainPoints(lawful, 0, 3000);
    ASSERT_TRUE(expected.ok) << expected.why;
    EXPECT_NEAR(voltage, expected.voltage, 1.0);
    double up = law.lawVoltage;
    for (int i = 0; i < 100 && held(up) == held(law.lawVoltage); ++i) up += 0.5;
    EXPECT_NEAR(voltage, law.lawVoltage, (held(up) - held(law.lawVoltage)) / 2);
}

// Runs the job on a worker thread while this thread plays the
// user-interface thread: it handles its messages and calls poll whenever
// it wakes. A job not done in timeoutMs is asked to stop and given stopMs
// more. Whether it ended in time; result: what the job answered.
inline bool RunOnWorker(CAutotuneRun& engine, int mode, std::string* output, zx::msg::MessageTarget* page,
                        const std::function<void()>& poll, int timeoutMs, int stopMs, bool& result) {
    const std::thread::id ui = std::this_thread::get_id();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        CoInitialize(nullptr);
        result = engine.Run(mode, output, page);
        CoUninitialize();
        done = true;
        zx::msg::wakeThread(ui);
    });
    const bool finished = zx::msg::waitKeepingMessages(
        [&] {
            poll();
            return done.load();
        },
        timeoutMs);
    if (!finished) {
        engine.RequestStop();
        zx::msg::waitKeepingMessages([&] { return done.load(); }, stopMs);
    }
    worker.join();
    return finished;
}

class Harness {
public:
    zx::test::TempRoot root;
    CRegistryKey settings, autotune, calibration;
    CFakeMSIOHelper fake;
    ScopedServerLink scoped{fake};
    CFastEngineClock clock;
    MainWindow mainWindow;
    Page page;
    std::string output;
    std::vector<std::string> boxes;
    std::vector<bool> inhibits;  // what the source-saver inhibit was set to
    std::string referenceFile;
    std::unique_ptr<CCalibrantInstrument> instrument;
    std::unique_ptr<CAutotuneRun> engine;
    // The button the operator presses once the job waits for a decision
    // (after its report is ready); a script may press earlier.
    Press decision = Press::Finish;
    bool withPage = true;
    std::atomic<bool> pressed{false};
    // The instrument has gone: it makes no more scans.
    std::atomic<bool> silent{false};
    // Called whenever this thread wakes while RunJob runs the job (the main
    // window's upkeep, played by a test).
    std::function<void()> poll;

    Harness() {
        std::string key;
        CMSStrings::GetRegistryKey(key);
        settings.Open(HKEY_LOCAL_MACHINE, key + "\\Settings", true);
        autotune.Open(HKEY_LOCAL_MACHINE, key + "\\Autotune", true);
        calibration.Open(HKEY_LOCAL_MACHINE, key + "\\Calibration", true);
        settings.Write("InstallPath", zx::installDir());
        CMSStrings logs;
        std::error_code ec;
        for (const char* d : {"/cali/data", "/cali/ref", "/cali/methods", "/cali/report"})
            std::filesystem::create_directories(zx::installDir() + d, ec);
        CoInitialize(nullptr);
        // Raw files are written and read in this root through the bridge.
        zx::com::registerModule("Hostbridge.dll");
        // Engineer view: the detail lines reach the page.
        SetCurrentUserTuneViewMode(1);
        zx::prompt::setAnswerHook([this](const zx::prompt::Request& r) -> std::optional<int> {
            boxes.push_back(r.text);
            return zx::prompt::IDOK;
        });
        fake.SetMainWindow(&mainWindow);
        fake.SetSourceSaverInhibitSetter([this](bool on) { inhibits.push_back(on); });
        page.output = &output;

        // The instrument before the job: three scan events of which the
        // first and third scan, and master values of its own.
        fake.scanEvents.resize(3);
        for (uint32_t i = 0; i < 3; ++i) {
            fake.scanEvents[i].Initialise(i);
            fake.scanEvents[i].SetValue(SEScan, i == 1 ? 0 : 1);
        }
        CMSIOControlBlock& cb = fake.controlBlocks[0];
        cb.SetValue(MCBLastScanEvent, 2);
        cb.SetValue(CBOperate, 0);
        cb.SetValue(CBLCNitrogen, 0);
        cb.SetValue(MCBRFFrequency, 239000000);
        cb.SetValue(MCBLinearityAdjust, -0.04);
        cb.SetValue(MCBLMResMidPoint, 60);
        cb.SetValue(MCBHMResMidPoint, 13700);
        cb.SetValue(CBDetector, 650);
        cb.SetValue(CBGain, 3);

        // Shortened settings: acquisitions of 0.1 minutes; every reference
        // file is the calibrant's.
        referenceFile = zx::installDir() + "/cali/ref/calibrant.REF";
        calibrant::WriteReferenceFile(referenceFile, calibrantMasses());
        autotune.Write("AutoCalScanHiTime", 0.1);
        for (const char* name : {"ReferenceFile", "ReferenceFileStandard", "ReferenceFileQUAVLow",
                                 "ReferenceFileQUAVHigh", "ReferenceFileQUAV", "ReferenceFileManual"})
            calibration.Write(name, referenceFile);
        calibration.Write("SpecifyRT", true);

        WriteOperatorTuneFile();

        calibrant::Model model;
        model.referenceMasses = calibrantMasses();
        instrument = std::make_unique<CCalibrantInstrument>(fake, clock, model);
        engine = std::make_unique<CAutotuneRun>(&clock);
    }

    // The operator's tune file (the default tune file) as a save of the
    // instrument above would have left it, with a second scan event and
    // control block of the operator's (another cone), the text stream a
    // save writes, and the global default block's stream of its own.
    void WriteOperatorTuneFile() {
        std::string path;
        CMSStrings::GetDefaultStorage(path);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(zx::mapPath(path)).parent_path(), ec);
        CMSMethodFile method;
        method.Initialise(CMSIdentity(12, 2, 1));
        unsigned long index = 0;
        for (unsigned long i = 0; i < 2; ++i) {
            method.AddSE(index);
            method.LockSE(index)->SetSEControl(double(i));
            method.LockSE(index)->SetName(i == 0 ? "FS 1:Operator's scan" : "FS 2:");
            method.AddCB(index);
            *method.LockCB(index) = fake.controlBlocks[0];
            method.LockCB(index)->SetName("Control" + std::to_string(i));
        }
        method.LockCB(1)->SetValue(CBLCConeDAC, 45);
        *method.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false) = fake.controlBlocks[0];
        std::string storage;
        CMSStrings::GetStorageName(storage);
        CStorageEnh file;
        EXPECT_TRUE(file.Open(path, storage, true, false) && method.Write(file, true));
        file.Close();
        EXPECT_TRUE(method.WriteDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false));
    }

    ~Harness() {
        // As the program's end: a put-back that waits for a host run is not
        // made on the next test's link.
        autotune::PendingPutBack::Abandon();
        zx::prompt::setAnswerHook(nullptr);
        clock.onSleep = nullptr;
        engine.reset();
        instrument.reset();
        SetCurrentUserTuneViewMode(3);
    }

    // The instrument tuned to the calibrant's optima, in its autosave tune
    // as well (for the jobs that run no resolution tune).
    void TunedInstrument() {
        const calibrant::Model model = instrument->model;
        instrument.reset();
        SetCb(MCBHMResMidPoint, model.hmOptimum);
        SetCb(MCBLMResMidPoint, model.lmOptimum);
        SetCb(MCBLinearityAdjust, model.linearityOptimum);
        instrument = std::make_unique<CCalibrantInstrument>(fake, clock, model);
    }

    // A raw file acquired from the calibrant (fast centroid scans over the
    // whole range for 0.1 minutes, at the optimum), as a manual
    // calibration takes it; its name, empty when it could not be written.
    std::string CalibrantRawFile() {
        calibrant::ScanSetup setup;
        setup.lowMass = 0;
        setup.highMass = 2000;
        setup.scanTime = 2;
        setup.peakFormat = 0;
        setup.hmMidPoint = instrument->model.hmOptimum;
        std::vector<CMSIOScanEvent> scans;
        for (int k = 0; k < 4; ++k) {
            CMSIOScanEvent scan(0);
            calibrant::RenderScan(calibrant::SignalFor(instrument->model, setup), setup, k + 1, k * 2 / 60.0, scan);
            scans.push_back(scan);
        }
        return WriteRawFile(zx::installDir() + "/cali/data/manual.RAW", scans);
    }

    // For a step run alone on this thread: the page attached, the settings
    // loaded, and the scans of feed handed to the capture one by one
    // whenever the engine waits (each taken scan is dropped from feed; the
    // last one stays and is offered again).
    std::deque<CMSIOScanEvent> feed;
    void Steps() {
        engine->Attach(&output, &page);
        engine->LoadSettings();
        clock.onSleep = [this](uint32_t) {
            if (feed.empty()) return;
            if (engine->OnScanEventUploaded(0, feed.front(), CMSIOControlBlock()) && feed.size() > 1) feed.pop_front();
        };
    }

    // For a stage run alone on this thread with the calibrant's scans: the
    // instrument scans whenever the engine waits.
    void PumpOnSleep() {
        engine->Attach(&output, &page);
        engine->LoadSettings();
        clock.onSleep = [this](uint32_t) { instrument->Pump(*engine); };
    }

    void Finish() {
        pressed = true;
        engine->AcceptResults();
        engine->RequestStop();
    }
    void Cancel() {
        pressed = true;
        engine->RequestStop();
    }

    // Runs the job on a worker thread while this thread plays the
    // user-interface thread; true when the job answered true. The
    // instrument scans in the engine's time: whenever the engine waits on
    // its clock, before the wait returns (on the worker), as the engine's
    // time passes only in its waits. (Scans made whenever this thread
    // happened to wake came between the engine's calls, so what a job
    // measured hung on how the two threads ran.) The bound is generous:
    // the job runs on the fast clock in a few seconds, but a loaded machine
    // may give both threads little time.
    bool RunJob(int mode, int timeoutMs = 300000) {
        const std::thread::id ui = std::this_thread::get_id();
        clock.onSleep = [this, ui](uint32_t) {
            if (!silent)
                instrument->Pump(*engine);
            else
                instrument->Serve();
            zx::msg::wakeThread(ui);
        };
        bool result = false;
        const bool finished = RunOnWorker(
            *engine, mode, &output, withPage ? &page : nullptr,
            [&] {
                if (poll) poll();
                if (!pressed && page.Said("Calibration Report Ready.")) decision == Press::Finish ? Finish() : Cancel();
            },
            timeoutMs, 30000, result);
        clock.onSleep = nullptr;
        EXPECT_TRUE(finished) << "the job did not end in time";
        return result;
    }

    double Cb(MSIOCBDataMember m) {
        std::lock_guard lock(fake.lock());
        return fake.controlBlocks[0].GetValue(m);
    }
    void SetCb(MSIOCBDataMember m, double v) {
        std::lock_guard lock(fake.lock());
        fake.controlBlocks[0].SetValue(m, v);
    }
    // The values written to a member of control block 0, in order.
    std::vector<double> Writes(MSIOCBDataMember m) const {
        std::vector<double> out;
        for (const auto& c : fake.CallsOf("SetControlBlockValue"))
            if (c.args.size() == 3 && c.args[0] == 0 && int(c.args[1]) == m) out.push_back(c.args[2]);
        return out;
    }
    // The calls made after the first call of op whose text contains text.
    std::vector<CFakeMSIOHelper::Call> CallsAfter(const std::string& op, const std::string& text,
                                                  double firstArg = -1) const {
        const auto calls = fake.Calls();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].op == op && calls[i].text.find(text) != std::string::npos &&
                (firstArg < 0 || (!calls[i].args.empty() && calls[i].args[0] == firstArg)))
                return std::vector<CFakeMSIOHelper::Call>(calls.begin() + static_cast<long>(i) + 1, calls.end());
        return {};
    }
    std::string Text(const CRegistryKey& k, const std::string& name) const {
        std::string v = "<missing>";
        k.Read(name, v);
        return v;
    }
    double Number(const CRegistryKey& k, const std::string& name) const {
        double v = -12345;
        k.Read(name, v);
        return v;
    }
};

}  // namespace harness
