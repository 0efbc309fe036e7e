// Who holds the instrument, enforced by the server in one gate: while the
// host holds it (from its Lock, its Operate or its preparation until the
// server has rolled its run back, or until it gives it back without a run),
// every call of any other client (the tune object, the status object) that
// would change the instrument, the run's method, the tune kept for the run
// or the acquisition file name, or export a tune file from the run's
// settings, is refused with one failure and changes nothing, and the run
// records whole; after the roll-back the same calls act. Three processes:
// the calibrant instrument (which holds a state it is set to while the test
// says so), the server on the "Client" link, and this test as the host and
// as the server's other clients.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "acqhost/sim/testdevice/DeviceProcess.h"
#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/bus/tests/namegate/namegate.h"
#include "platform/bus/proto.h"
#include "platform/bus/tests/served_objects.h"
#include "platform/bus/wire.h"
#include "platform/com/bstr.h"
#include "platform/kobj/kobj.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/demo/RawSide.h"
#include "server_client.h"
#include "status_log.h"
#include "tune_object.h"

using namespace zx::com;
using namespace acqtest;

namespace {

// VirInst's members by DISPID.
enum : DISPID {
    kGetStatus = 1,
    kStartRun = 3,
    kStopRun = 4,
    kPrepareForRun = 5,
    kLock = 6,
    kUnlock = 7,
    kChangeOperatingMode = 10,
    kValidateMethod2 = 13,
};
constexpr DISPID kOperate = kChangeOperatingMode;
// The status object's writing members by DISPID.
enum : DISPID {
    kStAcquisitionFilename = 2,
    kStSEValue = 4,
    kStCBValue = 5,
    kStCBValueFromSE = 6,
    kStSEName = 7,
    kStCBName = 8,
    kStCBNameFromSE = 9,
};

// One writing call of a server object (through the tune object's reads
// for what it changes: checked once the run has left; a call whose effect
// no read shows has none).
struct Writer {
    const char* name;
    std::function<HRESULT(TuneObject&, const Snapshot& now)> call;
    std::function<bool(const Snapshot& before, const Snapshot& after)> changed;
};

bool differs(const Snapshot& a, const Snapshot& b, const char* key) {
    return a.at(key) != b.at(key);
}

// Where the export rows ask for a tune file.
std::string exportedTune(const std::string& dir) { return dir + "/exported.tune"; }

// What the tables of writers build on: a flag's other value, a switch's
// other value, and a change seen in one entry of the snapshot.
Variant flip(const Snapshot& s, const char* key) { return vbool(s.at(key) != "1"); }
Variant other(const Snapshot& s, const char* key) { return r8(s.at(key) == "1" ? 0 : 1); }
std::function<bool(const Snapshot&, const Snapshot&)> by(const char* key) {
    return [key](const Snapshot& a, const Snapshot& b) { return differs(a, b, key); };
}
using T = TuneObject;
using S = const Snapshot&;

std::vector<Writer> writers(const std::string& dir, const std::string& tuneFile) {
    return {
        {"ModifiedFlag",
         [=](T& t, S s) { return t.put(acqhost::kTmModifiedFlag, {flip(s, "modified")}); },
         by("modified")},
        {"ScanEventValue (centre mass 777)",
         [](T& t, S) {
             return t.put(acqhost::kTmScanEventValue, {i4(0), i4(DMCentreMass), r8(777)});
         },
         by("scan event 0 centre mass")},
        {"ControlBlockValue (Operate)",
         [=](T& t, S s) {
             return t.put(acqhost::kTmControlBlockValue,
                          {i4(0), i4(CBOperate), other(s, "Operate")});
         },
         by("Operate")},
        {"ControlBlockValue (Nitrogen Gas)",
         [=](T& t, S s) {
             return t.put(acqhost::kTmControlBlockValue,
                          {i4(0), i4(CBLCNitrogen), other(s, "Nitrogen Gas")});
         },
         by("Nitrogen Gas")},
        {"ControlBlockValue (detector 1600 V)",
         [](T& t, S s) {
             const double v = s.at("detector") == "1600" ? 1500 : 1600;
             return t.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBDetector), r8(v)});
         },
         by("detector")},
        {"AcquisitionFilename",
         [=](T& t, S) {
             return t.put(acqhost::kTmAcquisitionFilename, {text(dir + "/elsewhere.raw")});
         },
         by("acquisition file")},
        {"UpdateCalibration", [](T& t, S) { return t.run(acqhost::kTmUpdateCalibration); }, {}},
        {"UpdateScanSpeedCompensation",
         [](T& t, S) { return t.run(acqhost::kTmUpdateScanSpeedCompensation); },
         {}},
        {"UpdateGainEqualisation",
         [](T& t, S) { return t.run(acqhost::kTmUpdateGainEqualisation); },
         {}},
        {"SingleStepUpload",
         [=](T& t, S s) {
             return t.put(acqhost::kTmSingleStepUpload, {flip(s, "single step upload")});
         },
         by("single step upload")},
        {"SingleStepDownload",
         [=](T& t, S s) {
             return t.put(acqhost::kTmSingleStepDownload, {flip(s, "single step download")});
         },
         by("single step download")},
        {"GCInletConfig",
         [](T& t, S s) {
             return t.put(acqhost::kTmGCInletConfig, {r8(s.at("GC inlet") == "1" ? 2 : 1)});
         },
         by("GC inlet")},
        {"ControlBlockName",
         [](T& t, S) {
             return t.put(acqhost::kTmControlBlockName, {i4(0), text("Renamed")});
         },
         by("control block 0 name")},
        {"ScanEventName",
         [](T& t, S) {
             return t.put(acqhost::kTmScanEventName, {i4(0), text("Renamed")});
         },
         by("scan event 0 name")},
        {"ImportTuneFile",
         [=](T& t, S) {
             Variant ok;
             const HRESULT hr =
                 t.run(acqhost::kTmImportTuneFile, {text(tuneFile), vbool(false)}, &ok);
             return SUCCEEDED(hr) && !(ok.vt == VT_BOOL && ok.boolVal) ? E_FAIL : hr;
         },
         {}},
        {"ApplyTuneMasses (2)",
         [](T& t, S) {
             return t.run(acqhost::kTmApplyTuneMasses, {i4(2), i4(0)});
         },
         [](S, S after) { return after.at("last scan event") == "1"; }},
        {"DetectorTuningMethodReset",
         [](T& t, S) { return t.run(acqhost::kTmDetectorTuningMethodReset); },
         [](S, S after) { return after.at("last scan event") == "0"; }},
        {"AutoTuneMethodReset",
         [](T& t, S) {
             return t.run(acqhost::kTmAutoTuneMethodReset,
                          {r8(100), r8(1000), r8(350), r8(1400), vbool(false), r8(15), r8(2)});
         },
         [](S, S after) {
             return after.at("scan event 0 name").find("Autotune") != std::string::npos;
         }},
        {"RestoreDefaultMethod",
         [](T& t, S) { return t.run(acqhost::kTmRestoreDefaultMethod); },
         {}},
        {"HardwareResetRequest",
         [](T& t, S) { return t.run(acqhost::kTmHardwareResetRequest); },
         {}},
        // While the host holds the instrument its settings are the run's: no
        // tune file is written from them (and the tune kept for the run
        // stays, checked after the run).
        {"ExportTuneFile",
         [=](T& t, S) {
             Variant ok;
             const HRESULT hr = t.run(acqhost::kTmExportTuneFile, {text(exportedTune(dir))}, &ok);
             return SUCCEEDED(hr) && !(ok.vt == VT_BOOL && ok.boolVal) ? E_FAIL : hr;
         },
         [=](S, S) { return std::filesystem::exists(zx::mapPath(exportedTune(dir))); }},
        // (Last: the instrument sends nothing more once it is made.)
        {"SetStopUploads", [](T& t, S) { return t.run(acqhost::kTmSetStopUploads); }, {}},
    };
}

// The writing members of the status object (the status display's), each
// through that object.
std::vector<Writer> statusWriters(const std::string& dir) {
    return {
        {"status AcquisitionFilename",
         [=](T& t, S) { return t.put(kStAcquisitionFilename, {text(dir + "/status.raw")}); },
         by("acquisition file")},
        {"status SEValue (centre mass 727)",
         [](T& t, S) { return t.put(kStSEValue, {i4(0), i4(DMCentreMass), r8(727)}); },
         by("scan event 0 centre mass")},
        {"status CBValue (detector)",
         [](T& t, S s) {
             return t.put(kStCBValue, {i4(0), i4(CBDetector), r8(s.at("detector") == "1600" ? 1500 : 1600)});
         },
         by("detector")},
        {"status CBValueFromSE (Operate)",
         [=](T& t, S s) { return t.put(kStCBValueFromSE, {i4(0), i4(CBOperate), other(s, "Operate")}); },
         by("Operate")},
        {"status SEName",
         [](T& t, S) { return t.put(kStSEName, {i4(0), text("By status")}); },
         by("scan event 0 name")},
        {"status CBName",
         [](T& t, S) { return t.put(kStCBName, {i4(0), text("By status")}); },
         by("control block 0 name")},
        {"status CBNameFromSE",
         [](T& t, S) { return t.put(kStCBNameFromSE, {i4(0), text("From status")}); },
         by("control block 0 name")},
    };
}

}  // namespace

class HostRunHolding : public ::testing::Test, protected HostProcesses {
  protected:
    void SetUp() override {
        // The method runs longer than the test: the host ends it.
        ASSERT_TRUE(setUpHost(dir_.path(), "--analysis-time 10"));
        method_ = zx::installDir() + "/methods/demo.meth";
        raw_ = zx::installDir() + "/data/held.raw";
        device_ = std::make_unique<zx::sim::DeviceProcess>(
            std::vector<std::string>{"/usr/bin/env", "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(),
                                     zx::sim::DeviceProcess::binary("zorvex-calibrantdevice"),
                                     "--root", deviceRoot(), "--scan-pace", "10", "--hold-start",
                                     holdFile()},
            dir_.path() + "/device.log");
        ASSERT_TRUE(instrumentListens(30000)) << zx::test::readFile(dir_.path() + "/device.log");
        CoInitialize(nullptr);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
    }
    void TearDown() override {
        device_.reset();
        tearDownHost();
    }
    ComPtr<IDispatch> create(const char* progId) {
        ComPtr<IDispatch> d;
        EXPECT_EQ(createInstance(progId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()),
                  S_OK)
            << progId;
        return d;
    }
    // The instrument holds the state it is set to (it does not take it)
    // from hold until release.
    std::string holdFile() const { return dir_.path() + "/hold-start"; }
    void hold(int state) {
        std::ofstream(holdFile() + ".part") << state << "\n";
        std::filesystem::rename(holdFile() + ".part", holdFile());
    }
    void release() { std::filesystem::remove(holdFile()); }
    LONG status(IDispatch* vi) {
        Variant r;
        EXPECT_EQ(call(vi, kGetStatus, {}, &r), S_OK);
        return r.vt == VT_I4 ? r.lVal : -1;
    }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    std::string method_, raw_;
    std::unique_ptr<zx::sim::DeviceProcess> device_;
};

// Mended: a tune program's writes were taken whatever held the instrument:
// Operate and Nitrogen Gas off, the detector at 1600 V, a centre mass and an
// import of the default tune file each took effect during a host run (the
// import ended it: the host waited its whole time-out and failed with no
// scan); then only the tune object refused them, and only once the run was
// set up: the status object's writes were taken during the run (a centre
// mass moved the run's mass range), a write between the host's Operate and
// its preparation could switch the instrument off under the run, and an
// export dropped the tune kept for the run and wrote the run's method into
// the operator's file. Sound behaviour: from the host's Lock until the
// server has rolled its run back, every writing call of every other client
// object is refused with one failure at every moment (the Lock, the
// Operate, the method validated, the run set up, waiting for the tune
// program, running, post-run) and changes nothing, no tune file is
// exported; the run records every scan with its method's values, the
// operator's tune (unsaved change and all) is back after it; once rolled
// back, the same calls act.
TEST_F(HostRunHolding,
       EveryClientChangeIsRefusedFromTheHostsLockUntilItsRunIsRolledBackAndActsAfter) {
    ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
    ASSERT_TRUE(vi);
    TuneObject tune(create(acqhost::kProgIdTuneProxy));
    ASSERT_TRUE(tune.get());
    TuneObject statusObject(create(acqhost::kProgIdStatus));
    ASSERT_TRUE(statusObject.get());
    ASSERT_TRUE(waitFor([&] { return tune.cb(MCBVacStatusRdbk) == 3; }, 30000))
        << zx::test::readFile(dir_.path() + "/device.log");
    const std::string defaultTune = zx::installDir() + "/methods/default.tune";
    const std::string savedTune = zx::test::readFile(zx::mapPath(defaultTune));
    ASSERT_FALSE(savedTune.empty());
    const std::string exported = zx::mapPath(exportedTune(dir_.path()));
    struct Table {
        TuneObject* object;
        std::vector<Writer> writers;
    };
    // The status object's first: the tune object's stop of the uploads ends
    // the table when the calls act.
    const std::vector<Table> tables = {{&statusObject, statusWriters(dir_.path())},
                                       {&tune, writers(dir_.path(), defaultTune)}};
    auto holds = [&] { return tune.flag(acqhost::kTmHostHoldsInstrument); };

    // The operator's tune, with changes not saved.
    const double operatorDetector = representable(CBDetector, 1450);
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBDetector), r8(operatorDetector)}), S_OK);
    const double operatorCone = representable(CBLCConeDAC, tune.cb(CBLCConeDAC) == 33 ? 34 : 33);
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(operatorCone)}), S_OK);
    ASSERT_EQ(tune.put(acqhost::kTmModifiedFlag, {vbool(true)}), S_OK);  // as the tune program marks them
    const double operatorCentre = tune.se(DMCentreMass);
    EXPECT_FALSE(holds());

    // Each call while the host holds the instrument: refused, one failure,
    // its text the server's; nothing changed, no file exported.
    double expectedDetector = operatorDetector;
    auto refusedAt = [&](const char* moment) {
        SCOPED_TRACE(moment);
        EXPECT_TRUE(holds());
        const Snapshot before = tune.snapshot();
        for (const Table& t : tables)
            for (const Writer& w : t.writers) {
                EXPECT_EQ(w.call(*t.object, before), acqhost::kHostRunHoldsInstrument) << w.name;
                EXPECT_EQ(t.object->said(), acqhost::kHostRunHoldsText) << w.name;
            }
        EXPECT_EQ(tune.snapshot(), before);
        EXPECT_EQ(tune.cb(CBDetector), expectedDetector);
        EXPECT_FALSE(std::filesystem::exists(exported));
        EXPECT_EQ(zx::test::readFile(zx::mapPath(defaultTune)), savedTune);
    };

    // The host's session: its Lock, its Operate, its method validated; then
    // the run, held waiting for the tune program (the test holds the
    // tune/acquisition mutex).
    auto mutex =
        zx::NamedMutex::open("Global\\Zorvex_Tune_Acquisition", zx::OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->wait(0), zx::WaitResult::Signaled);
    Variant r;
    ASSERT_EQ(call(vi.get(), kLock, {}, &r), S_OK);
    refusedAt("the host's Lock");
    ASSERT_EQ(call(vi.get(), kOperate, {i4(1)}), S_OK);
    refusedAt("the host's Operate");
    ASSERT_EQ(call(vi.get(), kValidateMethod2, {text(method_), text(""), i4(0)}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(bstrToUtf8(r.bstrVal), "");
    refusedAt("the method validated, before its preparation");
    EXPECT_EQ(tune.cb(CBOperate), 1);
    EXPECT_EQ(tune.cb(CBLCNitrogen), 1);
    Variant prepared;
    ASSERT_EQ(call(vi.get(), kPrepareForRun,
                   {text(raw_), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)},
                   &prepared),
              S_OK);
    // Its files read (by the server's writer) and its raw file made, the
    // run goes on from DOWNLOADING with its method on the instrument.
    ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_PREPARINGFORRUN; }, 30000));
    const double runDetector = tune.cb(CBDetector);
    expectedDetector = runDetector;
    EXPECT_NE(tune.se(DMCentreMass), operatorCentre) << "the run's method is on the instrument";
    EXPECT_EQ(tune.snapshot().at("acquisition mode"), "2");
    refusedAt("the run set up");
    refusedAt("the run waiting for the tune program");
    ASSERT_TRUE(mutex->release());
    ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_READYFORRUN; }, 60000));
    ASSERT_EQ(call(vi.get(), kStartRun, {}), S_OK);
    ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_RUNNING; }, 30000));
    refusedAt("the run running");
    // Post run, its end not yet confirmed by the instrument.
    hold(MSIO_VI_POSTRUN);
    ASSERT_EQ(call(vi.get(), kStopRun, {}), S_OK);
    ASSERT_EQ(status(vi.get()), MSIO_VI_POSTRUN);
    refusedAt("the run post run");
    release();
    ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_READYTODOWNLOAD; }, 30000));
    // Rolled back: the operator's tune is on the instrument again, as
    // modified as it was; the host keeps its Lock, and so the instrument
    // for its next run, until it unlocks.
    ASSERT_TRUE(tune.rolledBack(30000));
    refusedAt("between two runs of the host's, its Lock kept");
    ASSERT_EQ(call(vi.get(), kUnlock, {}), S_OK);
    EXPECT_FALSE(holds());
    EXPECT_EQ(tune.cb(CBDetector), operatorDetector);
    EXPECT_EQ(tune.cb(CBLCConeDAC), operatorCone);
    EXPECT_EQ(tune.se(DMCentreMass), operatorCentre);
    EXPECT_EQ(tune.snapshot().at("modified"), "1");
    EXPECT_FALSE(std::filesystem::exists(exported));
    EXPECT_EQ(zx::test::readFile(zx::mapPath(defaultTune)), savedTune);

    // The run recorded every scan with its method's detector voltage and
    // mass range.
    demo::ReadBack back;
    std::string error;
    ASSERT_TRUE(demo::ReadBackRaw(raw_, back, error)) << error;
    ASSERT_GT(back.count, 0);
    EXPECT_EQ(back.first, 1);
    EXPECT_EQ(long(back.scans.size()), back.count) << "numbered without a gap";
    const std::vector<double> detector = statusLogValues(raw_, "Detector Voltage", error);
    ASSERT_EQ(long(detector.size()), back.count) << error;
    for (size_t i = 0; i < detector.size(); ++i)
        EXPECT_NEAR(detector[i], runDetector, 0.5) << "scan " << i + 1;
    // No scan went over the centre masses the refused calls asked for.
    for (const demo::ScanSummary& scan : back.scans)
        for (double centre : {727.0, 777.0})
            EXPECT_GT(std::fabs((scan.lowMass + scan.highMass) / 2 - centre), 0.5) << "scan " << scan.number;

    // Rolled back: each call acts.
    for (const Table& t : tables)
        for (const Writer& w : t.writers) {
            SCOPED_TRACE(w.name);
            const Snapshot before = tune.snapshot();
            EXPECT_EQ(w.call(*t.object, before), S_OK);
            if (w.changed) {
                EXPECT_TRUE(w.changed(before, tune.snapshot()));
            }
            // Single steps hold the link: off again.
            if (std::string(w.name).starts_with("SingleStep")) {
                EXPECT_EQ(tune.put(std::string(w.name) == "SingleStepUpload" ? acqhost::kTmSingleStepUpload
                                                                            : acqhost::kTmSingleStepDownload,
                                   {vbool(false)}),
                          S_OK);
            }
        }
}

// The host gives the instrument back without a run, each way it can: its
// Unlock, its Standby, its Off, or its virtual instrument released (the
// host has gone). Until then a client's change is refused and the tune
// object names who holds it; after it, it acts, and nobody is named. A
// preparation that fails leaves the host holding it.
TEST_F(HostRunHolding, AHostThatLeavesWithoutARunGivesTheInstrumentBack) {
    TuneObject tune(create(acqhost::kProgIdTuneProxy));
    ASSERT_TRUE(tune.get());
    auto holds = [&] { return tune.flag(acqhost::kTmHostHoldsInstrument); };
    auto setDetector = [&](double v) {
        return tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBDetector), r8(representable(CBDetector, v))});
    };
    struct Way {
        const char* name;
        bool lock, operate;
        std::function<void(ComPtr<IDispatch>&)> giveBack;
    };
    const std::vector<Way> ways = {
        {"Unlock", true, false, [](ComPtr<IDispatch>& vi) { EXPECT_EQ(call(vi.get(), kUnlock, {}), S_OK); }},
        {"Standby", false, true,
         [](ComPtr<IDispatch>& vi) { EXPECT_EQ(call(vi.get(), kChangeOperatingMode, {i4(3)}), S_OK); }},
        {"Off", true, true,
         [](ComPtr<IDispatch>& vi) { EXPECT_EQ(call(vi.get(), kChangeOperatingMode, {i4(2)}), S_OK); }},
        {"released", true, true, [](ComPtr<IDispatch>& vi) { vi = nullptr; }},
    };
    double detector = 1400;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
        ASSERT_TRUE(vi);
        if (way.lock) {
            ASSERT_EQ(call(vi.get(), kLock, {}), S_OK);
        }
        if (way.operate) {
            ASSERT_EQ(call(vi.get(), kOperate, {i4(1)}), S_OK);
        }
        EXPECT_TRUE(holds());
        // Who holds it, in words for the operator.
        EXPECT_NE(tune.text(acqhost::kTmHostHolder), "");
        const double before = tune.cb(CBDetector);
        EXPECT_EQ(setDetector(detector += 50), acqhost::kHostRunHoldsInstrument);
        EXPECT_EQ(tune.cb(CBDetector), before);
        if (std::string(way.name) == "Off") {
            // A preparation that fails (no such method) leaves it held.
            Variant prepared;
            call(vi.get(), kPrepareForRun,
                 {text(raw_), text(dir_.path() + "/none.meth"), text(""), i4(0), i4(0), text(""), r8(0), i4(0)},
                 &prepared);
            EXPECT_TRUE(holds());
            EXPECT_EQ(setDetector(detector += 50), acqhost::kHostRunHoldsInstrument);
        }
        way.giveBack(vi);
        ASSERT_TRUE(waitFor([&] { return !holds(); }, 30000));
        EXPECT_EQ(tune.text(acqhost::kTmHostHolder), "") << "nobody holds it";
        EXPECT_EQ(setDetector(detector += 50), S_OK);
        EXPECT_EQ(tune.cb(CBDetector), representable(CBDetector, detector));
    }
}

// ------------------------------------------------------------ one owner

namespace {

enum : DISPID {
    kInitialize = 2,
    kInstrumentHasStopped = 8,
};

// What a plain client of the bus makes of the server's objects it finds
// by the bus's introspection: each one's ChangeOperatingMode (standby) and
// its Release, called by its path. A line "<path> <member> <HRESULT>" each.
std::string callEveryObjectByItsPath() {
    namespace proto = zx::bus::proto;
    std::string out;
    try {
        auto conn = sdbus::createSessionBusConnectionWithAddress(zx::bus::busAddress());
        const std::string name = zx::bus::busNameOf(acqhost::kClsidVirInst);
        for (const std::string& path : zx::bus::test::servedObjectPaths(*conn, name)) {
            auto object = sdbus::createProxy(*conn, name, path);
            zx::bus::Writer args;  // (3): standby, no result wanted
            args.u32(1);
            args.variant(i4(3));
            args.u32(0);
            args.u8(0);
            int32_t hr = 0;
            auto invoke = object->createMethodCall(proto::kObjectIface, proto::kInvoke);
            invoke << int32_t(kChangeOperatingMode) << uint16_t(DISPATCH_METHOD) << args.data();
            object->callMethod(invoke) >> hr;
            out += zx::cformat("%s %s 0x%08X\n", path.c_str(), proto::kInvoke, static_cast<unsigned>(hr));
            auto release = object->createMethodCall(proto::kObjectIface, proto::kRelease);
            object->callMethod(release) >> hr;
            out += zx::cformat("%s %s 0x%08X\n", path.c_str(), proto::kRelease, static_cast<unsigned>(hr));
        }
    } catch (const sdbus::Error& e) {
        out += "bus error: " + e.getName() + " " + e.getMessage() + "\n";
    }
    return out;
}

}  // namespace

// A plain client of the server's bus: writes what callEveryObjectByItsPath
// got to the file given.
ZX_CHILD_MAIN(plain_bus_client) {
    std::ofstream(args.at(0)) << callEveryObjectByItsPath();
    return 0;
}

// Mended: any process that opened a virtual instrument was the host: a
// second one's Standby or Off rolled the first one's run back, its
// PrepareForRun replaced the run, its StopRun cut it short (reported
// whole), its Initialize left the instrument held with no host; and any
// client of the bus could call another's objects by their paths (a
// Release of the host's object made the host fail while its run went on).
// Sound behaviour: the host's session has one owner, the virtual
// instrument whose call claimed the instrument. At each moment of its
// session (its Lock and Operate, its run set up, running, and between two
// runs while it keeps its Lock) a second virtual instrument's calls that
// would change the instrument, the run or the holding are refused, saying
// who holds it (its Lock and Unlock answer FALSE), and its status read
// moves nothing; a plain client calling the owner's objects by their paths
// is refused by the bus. Nothing changes: the owner's state, the
// instrument's values, the holding; both runs of the locked session record
// whole, the second though a client wrote between them.
TEST_F(HostRunHolding, OnlyTheSessionsOwnerChangesTheInstrumentTheRunOrTheHolding) {
    ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
    ComPtr<IDispatch> other = create(acqhost::kProgIdVirInst);
    TuneObject tune(create(acqhost::kProgIdTuneProxy));
    ASSERT_TRUE(vi && other && tune.get());
    ASSERT_TRUE(waitFor([&] { return tune.cb(MCBVacStatusRdbk) == 3; }, 30000))
        << zx::test::readFile(dir_.path() + "/device.log");
    auto holds = [&] { return tune.flag(acqhost::kTmHostHoldsInstrument); };
    const std::string otherRaw = zx::installDir() + "/data/other.raw";
    struct HostCall {
        const char* name;
        DISPID id;
        std::vector<Variant> args;
        bool answersFalse;  // its answer is FALSE rather than a refusal
    };
    const std::vector<HostCall> calls = {
        {"Lock", kLock, {}, true},
        {"Unlock", kUnlock, {}, true},
        {"Operate", kChangeOperatingMode, {i4(1)}, false},
        {"Standby", kChangeOperatingMode, {i4(3)}, false},
        {"Off", kChangeOperatingMode, {i4(2)}, false},
        {"Initialize", kInitialize, {}, false},
        {"PrepareForRun", kPrepareForRun,
         {text(otherRaw), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}, false},
        {"StartRun", kStartRun, {}, false},
        {"StopRun", kStopRun, {}, false},
        {"InstrumentHasStopped", kInstrumentHasStopped, {i4(1)}, false},
    };
    const std::string owner = zx::processInWords(static_cast<uint32_t>(::getpid()));
    auto othersRefusedAt = [&](const char* moment) {
        SCOPED_TRACE(moment);
        const LONG state = status(vi.get());
        const Snapshot before = tune.snapshot();
        TuneObject second(other);
        for (const HostCall& c : calls) {
            Variant r;
            const HRESULT hr = second.run(c.id, c.args, &r);
            if (c.answersFalse) {
                EXPECT_EQ(hr, S_OK) << c.name;
                EXPECT_TRUE(r.vt == VT_BOOL && r.boolVal == VARIANT_FALSE) << c.name;
            } else {
                EXPECT_EQ(hr, acqhost::kHostRunHoldsInstrument) << c.name;
                EXPECT_EQ(second.said().rfind("Another host holds the instrument: " + owner + ".", 0), 0u)
                    << c.name << ": " << second.said();
            }
        }
        // Its read goes on and moves nothing.
        EXPECT_EQ(status(other.get()), state);
        // A plain client of the bus: every object of the server it finds
        // (the owner's among them) refuses it.
        const std::string answers = dir_.path() + "/plain.txt";
        ASSERT_EQ(zx::test::runChild("plain_bus_client", {answers}), 0);
        const std::string said = zx::test::readFile(answers);
        EXPECT_NE(said.find(" Invoke 0x80070005\n"), std::string::npos) << said;
        for (const char* answered : {" 0x00000000", "bus error"})
            EXPECT_EQ(said.find(answered), std::string::npos) << said;
        EXPECT_EQ(status(vi.get()), state);
        EXPECT_EQ(tune.snapshot(), before);
        EXPECT_TRUE(holds());
        EXPECT_FALSE(std::filesystem::exists(otherRaw));
    };

    auto mutex = zx::NamedMutex::open("Global\\Zorvex_Tune_Acquisition", zx::OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex);
    Variant r;
    ASSERT_EQ(call(vi.get(), kLock, {}, &r), S_OK);
    ASSERT_EQ(call(vi.get(), kOperate, {i4(1)}), S_OK);
    // (The owner's polls walk from OFF to READYTODOWNLOAD.)
    ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_READYTODOWNLOAD; }, 30000));
    othersRefusedAt("the owner's Lock and Operate");

    // Two runs of the owner's session, its Lock kept between them.
    const std::string raws[] = {raw_, zx::installDir() + "/data/held-second.raw"};
    for (const std::string& raw : raws) {
        SCOPED_TRACE(raw);
        ASSERT_EQ(mutex->wait(0), zx::WaitResult::Signaled);  // held as the tune program holds it
        Variant prepared;
        ASSERT_EQ(call(vi.get(), kPrepareForRun,
                       {text(raw), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}, &prepared),
                  S_OK);
        ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_PREPARINGFORRUN; }, 30000));
        othersRefusedAt("its run set up");
        ASSERT_TRUE(mutex->release());
        ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_READYFORRUN; }, 60000));
        ASSERT_EQ(call(vi.get(), kStartRun, {}), S_OK);
        ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_RUNNING; }, 30000));
        ASSERT_TRUE(waitFor([&] { return demo::CountScans(raw) >= 2; }, 30000));
        othersRefusedAt("its run running");
        ASSERT_EQ(call(vi.get(), kStopRun, {}), S_OK);
        ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_READYTODOWNLOAD; }, 30000));
        ASSERT_TRUE(tune.rolledBack(30000));
        othersRefusedAt("between two runs, its Lock kept");
        // A client's writes between the runs change nothing the next one
        // runs with (it used to record nothing, switched off).
        EXPECT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBOperate), r8(0)}),
                  acqhost::kHostRunHoldsInstrument);
        EXPECT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCNitrogen), r8(0)}),
                  acqhost::kHostRunHoldsInstrument);
    }
    ASSERT_EQ(call(vi.get(), kUnlock, {}, &r), S_OK);
    EXPECT_TRUE(r.vt == VT_BOOL && r.boolVal == VARIANT_TRUE);
    EXPECT_FALSE(holds());

    for (const std::string& raw : raws) {
        demo::ReadBack back;
        std::string error;
        ASSERT_TRUE(demo::ReadBackRaw(raw, back, error)) << raw << ": " << error;
        EXPECT_GE(back.count, 2) << raw;
        EXPECT_EQ(back.first, 1) << raw;
        EXPECT_EQ(long(back.scans.size()), back.count) << raw << ": numbered without a gap";
    }
}

// ------------------------------------------------------------ one end

// Mended: a run ended by Initialize never ended (the server kept its run
// mode, its holding and the status "Acquisition: Pending Analysis Time",
// the tune program titled as running, for minutes); one ended by Standby
// or Off kept the tune/acquisition mutex, so that the tune program could
// not start ("Tune cannot be started while Acquisition is running or ready
// to run"); a host killed beside another virtual instrument kept the
// instrument held until that one went. Sound behaviour: every end of a run
// passes one end. Whichever ends it (the owner's StopRun, Standby, Off or
// Initialize, the owner killed beside another virtual instrument, the
// instrument lost), its raw file is closed and whole (read back through
// the bridge, numbered without a gap), the operator's tune is back with its
// unsaved change, the tune program can take the tune/acquisition mutex as
// it starts, and the holding is as the session says: kept while the owner
// keeps its Lock (until its Unlock), else given back.
TEST_F(HostRunHolding, EveryEndOfARunClosesItsFileBringsTheTuneBackAndLetsTheTuneProgramStart) {
    enum class End { StopRun, Standby, Off, Initialize, OwnerKilled, InstrumentLost };
    struct Case {
        const char* name;
        End end;
        bool lock;     // the owner keeps its Lock across the end
        LONG status;   // what the owner reads after the end (none: it is gone)
    } cases[] = {
        {"StopRun, the Lock kept", End::StopRun, true, MSIO_VI_READYTODOWNLOAD},
        {"StopRun", End::StopRun, false, MSIO_VI_READYTODOWNLOAD},
        {"Standby", End::Standby, true, MSIO_VI_READYTODOWNLOAD},
        {"Off", End::Off, true, MSIO_VI_OFF},
        {"Initialize", End::Initialize, false, MSIO_VI_READYTODOWNLOAD},
        {"the owner killed beside another virtual instrument", End::OwnerKilled, true, -1},
        // Last: the instrument is gone after it.
        {"the instrument lost", End::InstrumentLost, false, MSIO_VI_NOTCONNECTED},
    };
    TuneObject tune(create(acqhost::kProgIdTuneProxy));
    ComPtr<IDispatch> beside = create(acqhost::kProgIdVirInst);  // another virtual instrument, idle
    ASSERT_TRUE(tune.get() && beside);
    ASSERT_TRUE(waitFor([&] { return tune.cb(MCBVacStatusRdbk) == 3; }, 30000))
        << zx::test::readFile(dir_.path() + "/device.log");
    auto holds = [&] { return tune.flag(acqhost::kTmHostHoldsInstrument); };
    double detector = 1400;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = zx::installDir() + zx::cformat("/data/end%d.raw", ++n);
        // The operator's tune, a change not saved.
        detector = representable(CBDetector, detector + 50);
        ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBDetector), r8(detector)}), S_OK);
        ASSERT_EQ(tune.put(acqhost::kTmModifiedFlag, {vbool(true)}), S_OK);

        // The owner's run, running with a few scans in its file.
        ComPtr<IDispatch> vi;
        pid_t host = -1;
        if (c.end == End::OwnerKilled) {
            // The project's own host, in a process of its own.
            host = zx::startProgram({bin("zorvex-host"), "--raw", raw, "--method", method_, "--timeout", "300"},
                                    zx::test::withTestActivationBound({}), dir_.path() + "/host.log");
            ASSERT_GT(host, 0);
        } else {
            vi = create(acqhost::kProgIdVirInst);
            ASSERT_TRUE(vi);
            if (c.lock) {
                ASSERT_EQ(call(vi.get(), kLock, {}), S_OK);
            }
            ASSERT_EQ(call(vi.get(), kOperate, {i4(1)}), S_OK);
            Variant prepared;
            ASSERT_EQ(call(vi.get(), kPrepareForRun,
                           {text(raw), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}, &prepared),
                      S_OK);
            ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_READYFORRUN; }, 60000));
            ASSERT_EQ(call(vi.get(), kStartRun, {}), S_OK);
        }
        ASSERT_TRUE(waitFor([&] { return demo::CountScans(raw) >= 3; }, 60000))
            << zx::test::readFile(dir_.path() + "/host.log");
        EXPECT_TRUE(holds());

        switch (c.end) {
            case End::StopRun: ASSERT_EQ(call(vi.get(), kStopRun, {}), S_OK); break;
            case End::Standby: ASSERT_EQ(call(vi.get(), kChangeOperatingMode, {i4(3)}), S_OK); break;
            case End::Off: ASSERT_EQ(call(vi.get(), kChangeOperatingMode, {i4(2)}), S_OK); break;
            case End::Initialize: ASSERT_EQ(call(vi.get(), kInitialize, {}), S_OK); break;
            case End::OwnerKilled:
                ASSERT_EQ(::kill(host, SIGKILL), 0);
                EXPECT_EQ(zx::test::waitChild(host, 60000), 128 + SIGKILL);
                break;
            case End::InstrumentLost: device_.reset(); break;
        }
        if (vi) {
            ASSERT_TRUE(waitFor([&] { return status(vi.get()) == c.status; }, 60000)) << status(vi.get());
        }
        // Rolled back: out of the run, the operator's tune back.
        ASSERT_TRUE(tune.rolledBack(60000));
        EXPECT_EQ(tune.cb(CBDetector), detector);
        EXPECT_EQ(tune.snapshot().at("modified"), "1");
        // The tune program can start: the tune/acquisition mutex is free.
        EXPECT_TRUE(tuneProgramCouldStart());
        // The holding as the session says.
        if (c.lock && c.end == End::StopRun) {
            EXPECT_TRUE(holds()) << "kept while the owner keeps its Lock";
            ASSERT_EQ(call(vi.get(), kUnlock, {}), S_OK);
        }
        EXPECT_TRUE(waitFor([&] { return !holds(); }, 30000));
        // The file closed (its log folded in and gone) and whole.
        ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(raw + "-wal"); }, 30000)) << "closed";
        demo::ReadBack back;
        std::string error;
        ASSERT_TRUE(demo::ReadBackRaw(raw, back, error)) << error;
        EXPECT_GE(back.count, 3);
        EXPECT_EQ(back.first, 1);
        EXPECT_EQ(long(back.scans.size()), back.count) << "numbered without a gap";
        vi = nullptr;
    }
}

// Mended: a client that kept the method lock between its calls (allowed
// while the host holds the instrument) held up a killed host's run end: its
// roll-back and the instrument's giving back waited for that client's
// unlock (a minute and more). Sound behaviour: no client's method lock
// holds up a run's end: the run stops, its tune comes back and the
// instrument is given back while the client still keeps its lock.
TEST_F(HostRunHolding, AClientsMethodLockHoldsUpNoRunsEnd) {
    TuneObject tune(create(acqhost::kProgIdTuneProxy));
    ASSERT_TRUE(tune.get());
    ASSERT_TRUE(waitFor([&] { return tune.cb(MCBVacStatusRdbk) == 3; }, 30000))
        << zx::test::readFile(dir_.path() + "/device.log");
    auto holds = [&] { return tune.flag(acqhost::kTmHostHoldsInstrument); };
    const double detector = representable(CBDetector, 1475);
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBDetector), r8(detector)}), S_OK);
    const pid_t host = zx::startProgram({bin("zorvex-host"), "--raw", raw_, "--method", method_, "--timeout", "300"},
                                        zx::test::withTestActivationBound({}), dir_.path() + "/host.log");
    ASSERT_GT(host, 0);
    ASSERT_TRUE(waitFor([&] { return demo::CountScans(raw_) >= 3; }, 60000))
        << zx::test::readFile(dir_.path() + "/host.log");
    ASSERT_EQ(tune.run(acqhost::kTmLockInstMethod), S_OK);  // kept between calls
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    EXPECT_EQ(zx::test::waitChild(host, 60000), 128 + SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !holds() && int(tune.cb(MCBAcquMode)) != MSIO_ACQU_ACQUISITION; }, 30000))
        << "the run's end does not wait for the client's unlock";
    EXPECT_EQ(tune.cb(CBDetector), detector) << "the operator's tune back";
    ASSERT_EQ(tune.run(acqhost::kTmUnLockInstMethod), S_OK);
    demo::ReadBack back;
    std::string error;
    ASSERT_TRUE(demo::ReadBackRaw(raw_, back, error)) << error;
    EXPECT_GE(back.count, 3);
    EXPECT_EQ(long(back.scans.size()), back.count) << "numbered without a gap";
}

// Mended: the server knew the session's owner by its object's address, so
// that a virtual instrument its process made after releasing its own, while
// the old run was still ending, could be taken for the owner: its Lock
// answered TRUE and was lost at the old run's roll-back, its calls acted on
// the ending run. Sound behaviour: each virtual instrument is known by an
// identity given at its making and never given again. The new one is
// refused (its Lock FALSE, its calls refused naming the owner) and the
// ending run is left to its end until the run is rolled back; then its
// Lock holds the instrument across its runs (a client's write between them
// is refused), and every run is whole.
TEST_F(HostRunHolding, AVirtualInstrumentMadeAfterTheOwnersWentIsRefusedUntilItsRunIsRolledBackAndThenHoldsAcrossRuns) {
    TuneObject tune(create(acqhost::kProgIdTuneProxy));
    ASSERT_TRUE(tune.get());
    ASSERT_TRUE(waitFor([&] { return tune.cb(MCBVacStatusRdbk) == 3; }, 30000))
        << zx::test::readFile(dir_.path() + "/device.log");
    auto holds = [&] { return tune.flag(acqhost::kTmHostHoldsInstrument); };
    // A run of a virtual instrument holding its Lock, from its preparation
    // until it runs with scans in its file.
    auto runs = [&](IDispatch* vi, const std::string& raw) {
        Variant prepared;
        ASSERT_EQ(call(vi, kPrepareForRun, {text(raw), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)},
                       &prepared),
                  S_OK);
        ASSERT_TRUE(waitFor([&] { return status(vi) == MSIO_VI_READYFORRUN; }, 60000));
        ASSERT_EQ(call(vi, kStartRun, {}), S_OK);
        ASSERT_TRUE(waitFor([&] { return status(vi) == MSIO_VI_RUNNING; }, 30000));
        ASSERT_TRUE(waitFor([&] { return demo::CountScans(raw) >= 2; }, 30000));
    };
    const std::string owner = zx::processInWords(static_cast<uint32_t>(::getpid()));

    ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
    ASSERT_TRUE(vi);
    Variant r;
    ASSERT_EQ(call(vi.get(), kLock, {}, &r), S_OK);
    ASSERT_EQ(call(vi.get(), kOperate, {i4(1)}), S_OK);
    ASSERT_TRUE(waitFor([&] { return status(vi.get()) == MSIO_VI_READYTODOWNLOAD; }, 30000));
    runs(vi.get(), raw_);
    // The instrument holds its run (it does not take the stop) while the
    // owner's process lets its virtual instrument go and makes another.
    hold(MSIO_VI_POSTRUN);
    vi = nullptr;
    ComPtr<IDispatch> next = create(acqhost::kProgIdVirInst);
    ASSERT_TRUE(next);
    TuneObject nextCalls(next);
    const std::string otherRaw = zx::installDir() + "/data/replacing.raw";
    struct Refused {
        const char* name;
        DISPID id;
        std::vector<Variant> args;
    };
    const std::vector<Refused> refused = {
        {"Standby", kChangeOperatingMode, {i4(3)}},
        {"StopRun", kStopRun, {}},
        {"Initialize", kInitialize, {}},
        {"PrepareForRun", kPrepareForRun, {text(otherRaw), text(method_), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}},
    };
    for (const Refused& c : refused) {
        EXPECT_EQ(nextCalls.run(c.id, c.args), acqhost::kHostRunHoldsInstrument) << c.name;
        EXPECT_EQ(nextCalls.said().rfind("Another host holds the instrument: " + owner + ".", 0), 0u)
            << c.name << ": " << nextCalls.said();
    }
    ASSERT_EQ(nextCalls.run(kLock, {}, &r), S_OK);
    EXPECT_TRUE(r.vt == VT_BOOL && r.boolVal == VARIANT_FALSE) << "its Lock is refused while the run ends";
    EXPECT_TRUE(holds());
    EXPECT_FALSE(std::filesystem::exists(otherRaw));

    // The run ends, is rolled back, and gives the instrument back.
    release();
    ASSERT_TRUE(waitFor([&] { return !holds(); }, 60000));
    ASSERT_TRUE(tune.rolledBack(30000));

    // The new one's Lock holds the instrument across its two runs.
    ASSERT_EQ(nextCalls.run(kLock, {}, &r), S_OK);
    ASSERT_TRUE(r.vt == VT_BOOL && r.boolVal == VARIANT_TRUE);
    ASSERT_EQ(call(next.get(), kOperate, {i4(1)}), S_OK);
    ASSERT_TRUE(waitFor([&] { return status(next.get()) == MSIO_VI_READYTODOWNLOAD; }, 30000));
    const std::string raws[] = {zx::installDir() + "/data/next1.raw", zx::installDir() + "/data/next2.raw"};
    for (const std::string& raw : raws) {
        SCOPED_TRACE(raw);
        runs(next.get(), raw);
        ASSERT_EQ(call(next.get(), kStopRun, {}), S_OK);
        ASSERT_TRUE(waitFor([&] { return status(next.get()) == MSIO_VI_READYTODOWNLOAD; }, 30000));
        ASSERT_TRUE(tune.rolledBack(30000));
        EXPECT_TRUE(holds()) << "its Lock holds the instrument between its runs";
        EXPECT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBOperate), r8(0)}),
                  acqhost::kHostRunHoldsInstrument);
    }
    ASSERT_EQ(nextCalls.run(kUnlock, {}, &r), S_OK);
    EXPECT_TRUE(r.vt == VT_BOOL && r.boolVal == VARIANT_TRUE);
    EXPECT_FALSE(holds());
    for (const std::string& raw : {raw_, raws[0], raws[1]}) {
        demo::ReadBack back;
        std::string error;
        ASSERT_TRUE(demo::ReadBackRaw(raw, back, error)) << raw << ": " << error;
        EXPECT_GE(back.count, 2) << raw;
        EXPECT_EQ(back.first, 1) << raw;
        EXPECT_EQ(long(back.scans.size()), back.count) << raw << ": numbered without a gap";
    }
}

// A host that forks: it makes its virtual instrument, locks and operates
// the instrument and runs a run, then forks a child that keeps every
// descriptor it has (its bus connection among them) and lives on. The
// child's pid goes into the file given once the run runs.
ZX_CHILD_MAIN(forking_host) {
    CoInitialize(nullptr);
    zx::bus::installActivator();
    ComPtr<IDispatch> vi;
    if (createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi.putVoid()) != S_OK)
        return 2;
    auto status = [&] {
        Variant r;
        return call(vi.get(), kGetStatus, {}, &r) == S_OK && r.vt == VT_I4 ? r.lVal : -1;
    };
    if (call(vi.get(), kLock, {}) != S_OK || call(vi.get(), kOperate, {i4(1)}) != S_OK) return 3;
    if (!waitFor([&] { return status() == MSIO_VI_READYTODOWNLOAD; }, 30000)) return 4;
    if (call(vi.get(), kPrepareForRun, {text(args.at(1)), text(args.at(2)), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}) != S_OK ||
        !waitFor([&] { return status() == MSIO_VI_READYFORRUN; }, 60000) || call(vi.get(), kStartRun, {}) != S_OK ||
        !waitFor([&] { return status() == MSIO_VI_RUNNING && demo::CountScans(args.at(1)) >= 2; }, 30000))
        return 5;
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();  // keeps the descriptors until it is killed
    }
    std::ofstream(args.at(0) + ".part") << child << "\n";
    std::filesystem::rename(args.at(0) + ".part", args.at(0));
    for (;;) ::pause();
}

// Mended: the server learnt that the owner had gone only from its bus
// connection leaving, so that a host that had forked a child (which kept
// the connection's socket) and was then killed kept the instrument for as
// long as the child lived, its run stopped in POSTRUN with nobody to read
// its end, and the tune program named a process that no longer existed.
// Sound behaviour: the owner's process ending ends its session whatever
// descriptors outlive it: within seconds its run is stopped (its scans kept,
// the file whole) and the instrument given back, while the child still
// lives.
TEST_F(HostRunHolding, AHostKilledAfterItForkedGivesTheInstrumentBackWithinSeconds) {
    TuneObject tune(create(acqhost::kProgIdTuneProxy));
    ASSERT_TRUE(tune.get());
    ASSERT_TRUE(waitFor([&] { return tune.cb(MCBVacStatusRdbk) == 3; }, 30000))
        << zx::test::readFile(dir_.path() + "/device.log");
    auto holds = [&] { return tune.flag(acqhost::kTmHostHoldsInstrument); };
    const std::string forked = dir_.path() + "/forked";
    const pid_t host = zx::test::spawnChild("forking_host", {forked, raw_, method_});
    ASSERT_GT(host, 0);
    int hostEnd = -1;
    auto hostEnded = [&] {
        int st = 0;
        if (hostEnd < 0 && ::waitpid(host, &st, WNOHANG) == host) hostEnd = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return hostEnd >= 0;
    };
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(forked) || hostEnded(); }, 120000));
    ASSERT_FALSE(hostEnded()) << "the host ended early: " << hostEnd;
    const pid_t child = std::atoi(zx::test::readFile(forked).c_str());
    ASSERT_GT(child, 0) << "the host forked once its run ran";
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            zx::test::waitChild(pid, 10000);
        }
    } reapChild{child};
    EXPECT_TRUE(holds());
    ::kill(host, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(host, 60000), 128 + SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !holds(); }, 15000)) << "given back while the child lives";
    EXPECT_EQ(::kill(child, 0), 0) << "the child still lives";
    EXPECT_EQ(tune.text(acqhost::kTmHostHolder), "");
    ASSERT_TRUE(tune.rolledBack(30000));
    demo::ReadBack back;
    std::string error;
    ASSERT_TRUE(demo::ReadBackRaw(raw_, back, error)) << error;
    EXPECT_GE(back.count, 2);
    EXPECT_EQ(back.first, 1);
    EXPECT_EQ(long(back.scans.size()), back.count) << "numbered without a gap";
}
