// The server program across processes: registration, activation of its
// three classes in one process over a private bus, the host's calls, the
// status line, the tune program's events, and the end of an activated
// server after its last client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "acqhost/objects/AcqhostObjects.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/kobj/kobj.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"
#include "server_client.h"
#include "tune_object.h"

using namespace zx::com;
using namespace acqtest;

class Server : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.ok());
        setenv("ZORVEX_BUS_ADDRESS", daemon_.address().c_str(), 1);
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey(HKEY_LOCAL_MACHINE, key + "\\Settings").Write("InstallPath", zx::installDir());
        CoInitialize(nullptr);
        // The raw data writer makes its objects through the bridge.
        ASSERT_EQ(registerModule("Hostbridge.dll"), S_OK);
        ASSERT_EQ(zx::test::runCommand("'" + exe() + "' /selfregister"), 0);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
    }
    void TearDown() override { unsetenv("ZORVEX_BUS_ADDRESS"); }
    static std::string exe() { return ZX_BIN_DIR "/acqhost"; }
    ComPtr<IDispatch> create(const char* progId) {
        ComPtr<IDispatch> d;
        EXPECT_EQ(createInstance(progId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK)
            << progId;
        return d;
    }
    // The servers on this test's bus (other tests run servers of their own).
    std::vector<int> servers() const { return serversOn(daemon_.address()); }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    zx::bus::PrivateDaemon daemon_{dir_.path()};
};

TEST_F(Server, ActivatedServerServesTheHostTheStatusAndTheTuneProgramAndEndsAfterItsLastClient) {
    ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
    ComPtr<IDispatch> tune = create(acqhost::kProgIdTuneProxy);
    ASSERT_TRUE(vi && tune);
    ASSERT_EQ(servers().size(), 1u);  // one process serves every class

    Sink sink;
    TuneAdvise advised;
    ASSERT_EQ(advised.advise(tune, &sink), S_OK);
    ASSERT_EQ(call(tune.get(), 35, {vbool(true)}), S_OK);  // OnUIReady
    EXPECT_TRUE(waitFor([&] { return sink.events.size() >= 2; }));
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events[0], (Event{acqhost::kEvLockDisplay, "0"}));

    // The host's lock: the first object has it, a second is refused, and an
    // unlock by the second leaves it with the first.
    ComPtr<IDispatch> vi2 = create(acqhost::kProgIdVirInst);
    // (BOOL results come through dispatch as VARIANT_BOOL.)
    const struct {
        IDispatch* object;
        DISPID member;
        VARIANT_BOOL answer;
    } locks[] = {{vi.get(), 6, VARIANT_TRUE}, {vi2.get(), 6, VARIANT_FALSE}, {vi2.get(), 7, VARIANT_FALSE}};
    for (const auto& c : locks) {
        Variant r;
        ASSERT_EQ(call(c.object, c.member, {}, &r), S_OK);
        EXPECT_EQ(r.vt, VT_BOOL);
        EXPECT_EQ(r.boolVal, c.answer) << c.member;
    }
    vi2 = nullptr;

    // The method validation: a missing file and a file that is no method.
    const std::string plain = zx::machineRoot() + "/plain.met";
    std::ofstream(plain) << "text";
    const struct {
        std::string path, answer;
    } checks[] = {{"", "Method file parameter invalid."},
                  {zx::machineRoot() + "/none.met", "Method file not found."},
                  {plain, "Method file invalid: failed to open root storage"}};
    for (const auto& c : checks) {
        Variant answer;
        ASSERT_EQ(call(vi.get(), 13, {text(c.path), text(""), i4(0)}, &answer), S_OK);
        EXPECT_EQ(bstrToUtf8(answer.bstrVal), c.answer);
    }

    // A run prepared by the host: the tune program's display locks.
    sink.events.clear();
    std::filesystem::create_directories(zx::machineRoot() + "/data");  // the host's folder
    const std::string raw = zx::machineRoot() + "/data/host.raw";
    Variant prepared;
    ASSERT_EQ(call(vi.get(), 5,
                   {text(raw), text(""), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}, &prepared),
              S_OK);
    EXPECT_EQ(prepared.vt, VT_BOOL);
    EXPECT_EQ(prepared.boolVal, VARIANT_TRUE);
    EXPECT_TRUE(waitFor(
        [&] {
            return std::count(sink.events.begin(), sink.events.end(),
                              Event{acqhost::kEvLockDisplay, "1"}) == 1;
        }));
    {
        ComPtr<IDispatch> status = create(acqhost::kProgIdStatus);  // a fresh one per poll
        Variant line;
        ASSERT_EQ(call(status.get(), 1, {}, &line, DISPATCH_PROPERTYGET), S_OK);
        EXPECT_EQ(bstrToUtf8(line.bstrVal).rfind("Acquisition: ", 0), 0u) << bstrToUtf8(line.bstrVal);
    }

    // Every client gone: the activated server ends.
    advised.unadvise();
    tune = nullptr;
    vi = nullptr;
    EXPECT_TRUE(waitFor([&] { return servers().empty(); }));
}

namespace {

// What a session answers when another host's session holds the instrument:
// it is made again once that one has given it back.
constexpr const char* kAnotherHolds = "another host holds the instrument";

// One session of a host that runs a sequence: "Acqhost.VirInst" made,
// locked, set to Operate, a run prepared whose raw file cannot be created
// (raw names a file in a folder that is a file), the host's status polled
// until ERROR, the status line read, everything released. Empty when each
// step did as it should, else what failed.
std::string hostSession(const std::string& raw) {
    const auto failed = [](const char* step, HRESULT hr) {
        return zx::cformat("%s: 0x%08X", step, static_cast<unsigned>(hr));
    };
    ComPtr<IDispatch> vi;
    HRESULT hr = createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi.putVoid());
    if (hr != S_OK) return failed("create", hr);
    Variant answer;
    if ((hr = call(vi.get(), 6, {}, &answer)) != S_OK) return failed("Lock", hr);
    if (answer.vt == VT_BOOL && answer.boolVal == VARIANT_FALSE) return kAnotherHolds;
    if ((hr = call(vi.get(), 10, {i4(1)}, &answer)) != S_OK) return failed("ChangeOperatingMode", hr);
    Variant prepared;
    if ((hr = call(vi.get(), 5, {text(raw), text(""), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}, &prepared)) !=
        S_OK)
        return failed("PrepareForRun", hr);
    // The answer waits for no disk: the host reads the failure in its
    // status.
    if (prepared.boolVal == VARIANT_FALSE) return "the preparation was refused at once";
    Variant state;
    const bool reported = waitFor(
        [&] { return call(vi.get(), 1, {}, &state) == S_OK && state.vt == VT_I4 && state.lVal == MSIO_VI_ERROR; },
        30000);
    if (!reported) return "no ERROR for a raw file that cannot be created";
    ComPtr<IDispatch> status;
    hr = createInstance(acqhost::kProgIdStatus, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, status.putVoid());
    if (hr != S_OK) return failed("create the status", hr);
    Variant line;
    if ((hr = call(status.get(), 1, {}, &line, DISPATCH_PROPERTYGET)) != S_OK) return failed("the status line", hr);
    const std::string said = bstrToUtf8(line.bstrVal);
    const size_t reason = said.find("The raw file " + raw + " could not be created: ");
    if (reason == std::string::npos || said.find("Not a directory", reason) == std::string::npos)
        return "the status line without the reason: " + said;
    if ((hr = call(vi.get(), 7, {}, &answer)) != S_OK) return failed("Unlock", hr);
    return {};
}

// Runs n host sessions back to back, each made at once after the last
// one's release; what failed, one line each.
std::string hostSessions(int n, const std::string& raw) {
    std::string failed;
    for (int k = 0; k < n; ++k) {
        std::string why;
        // (Another host's session holds the instrument: this one waits for
        // it to end.)
        for (int tries = 0; (why = hostSession(raw)) == kAnotherHolds && tries < 6000; ++tries)
            zx::msg::waitKeepingCalls([] { return false; }, 5);
        if (!why.empty()) failed += zx::cformat("session %d: ", k) + why + "\n";
    }
    return failed;
}

}  // namespace

// A host of its own that runs sessions back to back; exit 0 when each did
// as it should, else what failed on standard error.
ZX_CHILD_MAIN(host_sessions) {
    if (args.size() != 2) return 9;
    CoInitialize(nullptr);
    zx::bus::installActivator();
    const std::string failed = hostSessions(std::stoi(args[0]), args[1]);
    std::fputs(failed.c_str(), stderr);
    return failed.empty() ? 0 : 1;
}

// Mended: a host never meets a server that is ending. Sessions one after
// another, each made within a millisecond of the last one's release (when
// the server has just lost its last object), from one host process and
// from two whose sessions interleave (one waits while the other's holds the
// instrument): each keeps its server for the whole session, and each
// preparation's reason is in the status line.
TEST_F(Server, HostSessionsBackToBackNeverMeetAServerThatIsEnding) {
    const std::string blocked = zx::machineRoot() + "/blocked";
    std::ofstream(blocked) << "not a folder";
    const std::string raw = blocked + "/run.raw";
    EXPECT_EQ(hostSessions(200, raw), "");
    const pid_t one = zx::test::spawnChild("host_sessions", {"100", raw});
    const pid_t two = zx::test::spawnChild("host_sessions", {"100", raw});
    EXPECT_EQ(zx::test::waitChild(one, 300000), 0);
    EXPECT_EQ(zx::test::waitChild(two, 300000), 0);
    // A server that two hosts' activations started at once and that then
    // got no object ends after its wait for a first client (15 s).
    EXPECT_TRUE(waitFor([&] { return servers().empty(); }, 30000));
}

// Sound behaviour: a server started by activation whose client died before
// it made an object (a host killed during its start) is not left behind:
// with no object and no lock it ends once the client could no longer come.
TEST_F(Server, ActivatedServerThatNeverGetsAnObjectEnds) {
    // timeout ends a server that stays with 124.
    EXPECT_EQ(zx::test::runCommand("timeout 40 '" + exe() + "' -Embedding"), 0);
}

// The registration also writes the tune event interface's key (the server
// never writes it while it serves: a registry write may wait for another
// process's write lock), and the unregistration removes it.
TEST_F(Server, RegistrationSwitchesRegisterAndEnd) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Acqhost.PrivateStatus", &clsid), S_OK);
    EXPECT_TRUE(clsid == acqhost::kClsidStatus);
    const std::string events = "Interface\\" + zx::com::formatGuid(acqhost::kIidTuneEvent);
    auto stored = [&](const std::string& sub) {
        CRegistryKey key;
        std::string text = "<none>";
        if (key.Open(HKEY_CLASSES_ROOT, events + sub, false) == ERROR_SUCCESS) key.Read("", text);
        return text;
    };
    EXPECT_EQ(stored(""), "IID_ITuneEvent");
    EXPECT_EQ(stored("\\ProxyStubClsid32"), "{00020420-0000-0000-C000-000000000046}");
    ASSERT_EQ(zx::test::runCommand("'" + exe() + "' /SelfUnRegister"), 0);
    EXPECT_NE(CLSIDFromProgID(u"Acqhost.PrivateStatus", &clsid), S_OK);
    EXPECT_EQ(stored(""), "<none>");
    EXPECT_TRUE(servers().empty());
}

namespace {

// A stream of the test's own, handed to a member that fills it.
ComPtr<zx::IStream> freshStream() {
    ComPtr<zx::IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    return s;
}
Variant unknown(IUnknown* o) { return variantUnknown(o); }
Variant ui4(ULONG v) {
    Variant x;
    x.vt = VT_UI4;
    x.ulVal = v;
    return x;
}

}  // namespace

// Every member of the tune object through a server started by activation:
// each answers what the engine holds, flags come back as VARIANT_BOOL, and
// the stream members fill the caller's own stream (they used to answer
// success with the stream left empty).
TEST_F(Server, EveryTuneMemberAnswersAcrossProcesses) {
    ComPtr<IDispatch> tune = create(acqhost::kProgIdTuneProxy);
    ASSERT_TRUE(tune);
    // The settings block the server shares with the tune program.
    SetHostProcessRoleOverride(kRoleTuneProgram);
    ASSERT_TRUE(InstlinkInit());
    // (after the start: the server's recovery may restore the calibration)
    std::string key;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey cal(HKEY_LOCAL_MACHINE, key + CMSStrings::GetCalibrationMassModeRegKey());
    cal.Write("MinCalRefMass", 50.0);
    cal.Write("MaxCalRefMass", 1500.0);
    auto get = [&](DISPID id, std::vector<Variant> args = {}) {
        Variant r;
        EXPECT_EQ(call(tune.get(), id, std::move(args), &r, DISPATCH_PROPERTYGET), S_OK) << id;
        return r;
    };
    auto put = [&](DISPID id, std::vector<Variant> args) {
        std::reverse(args.begin(), args.end());
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS dp{args.data(), &named, static_cast<UINT>(args.size()), 1};
        EXPECT_EQ(tune->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr), S_OK)
            << id;
    };
    auto run = [&](DISPID id, std::vector<Variant> args = {}) {
        Variant r;
        EXPECT_EQ(call(tune.get(), id, std::move(args), &r), S_OK) << id;
        return r;
    };
    auto flag = [](const Variant& v) {
        EXPECT_EQ(v.vt, VT_BOOL);
        return v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE;
    };
    auto number = [](const Variant& v) {
        EXPECT_EQ(v.vt, VT_R8);
        return v.dblVal;
    };

    // The ready report: every scan event in use comes once through the
    // upload poll, with its record, in ascending order; then false and 0.
    ASSERT_EQ(call(tune.get(), 35, {vbool(true)}), S_OK);  // OnUIReady
    {
        std::vector<LONG> seen;
        LONG index = 0;
        for (int guard = 0; guard < 600; ++guard) {
            auto s = freshStream();
            Variant ref;
            ref.vt = VT_I4 | VT_BYREF;
            ref.plVal = &index;
            Variant got = run(20, {ref, unknown(s.get())});
            ref.vt = VT_EMPTY;
            if (!flag(got)) break;
            CMSIOScanEvent se;
            ASSERT_TRUE(se.OnConvert(s.get())) << "scan event " << index << " came back empty";
            EXPECT_EQ(se.GetName(), bstrToUtf8(get(16, {ui4(static_cast<ULONG>(index))}).bstrVal));
            seen.push_back(index);
        }
        EXPECT_EQ(index, 0);
        ASSERT_FALSE(seen.empty());
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<LONG>(i));
    }

    // Flags (1, 6, 10, 11, 12): VARIANT_BOOL both ways.
    put(1, {vbool(true)});
    EXPECT_TRUE(flag(get(1)));
    put(1, {vbool(false)});
    EXPECT_FALSE(flag(get(1)));
    flag(get(6));
    put(10, {vbool(true)});
    EXPECT_FALSE(flag(get(10)));  // single-step mode is not the server's
    for (DISPID id : {11, 12}) {
        put(id, {vbool(true)});
        EXPECT_TRUE(flag(get(id))) << id;
        put(id, {vbool(false)});
        EXPECT_FALSE(flag(get(id))) << id;
    }

    // Values by number (3, 4), names (15, 16), the rest of the properties.
    put(3, {ui4(0), i4(SEHiMass), r8(456.5)});
    EXPECT_EQ(number(get(3, {ui4(0), i4(SEHiMass)})), 456.5);
    EXPECT_EQ(number(get(3, {ui4(600), i4(SEHiMass)})), 0.0);
    put(4, {ui4(0), i4(CBLCRFLensBias), r8(7)});
    EXPECT_EQ(number(get(4, {ui4(0), i4(CBLCRFLensBias)})), 7.0);
    const double lastScanEvent = number(get(4, {ui4(0), i4(MCBLastScanEvent)}));
    put(4, {ui4(0), i4(MCBLastScanEvent), r8(lastScanEvent + 5)});  // refused, quietly
    EXPECT_EQ(number(get(4, {ui4(0), i4(MCBLastScanEvent)})), lastScanEvent);
    EXPECT_EQ(get(5).vt, VT_UI4);
    put(7, {text("tune.raw")});
    EXPECT_EQ(bstrToUtf8(get(7).bstrVal), "tune.raw");
    put(14, {r8(1)});
    EXPECT_EQ(number(get(14)), 1.0);
    put(15, {ui4(0), text("Block A")});
    EXPECT_EQ(bstrToUtf8(get(15, {ui4(0)}).bstrVal), "Block A");
    EXPECT_EQ(bstrToUtf8(get(15, {ui4(400)}).bstrVal), "");
    put(16, {ui4(0), text("Scan A")});
    EXPECT_EQ(bstrToUtf8(get(16, {ui4(0)}).bstrVal), "FS 1:Scan A");  // the scan type goes first
    put(29, {text("report text")});
    EXPECT_EQ(bstrToUtf8(get(29).bstrVal), "report text");
    Variant type = get(30);
    EXPECT_EQ(type.vt, VT_I4);
    EXPECT_EQ(type.lVal, 0);  // LC
    Variant disk = get(31);
    EXPECT_EQ(disk.vt, VT_BSTR);
    EXPECT_EQ(bstrToUtf8(disk.bstrVal), "");  // nothing is being written
    EXPECT_EQ(number(get(32, {i4(CBScanTime)})), 8.0);
    EXPECT_EQ(number(get(33, {i4(CBScanTime)})), 0.02);
    for (DISPID id : {2, 8, 9, 13, 34}) EXPECT_EQ(run(id).vt, VT_EMPTY) << id;  // requests
    put(11, {vbool(false)});

    // The calibrated range and whether scan event 0 lies in it.
    {
        put(3, {ui4(0), i4(SELoMass), r8(100)});
        put(3, {ui4(0), i4(SEHiMass), r8(600)});
        double lo = -1, hi = -1;
        Variant a, b;
        a.vt = b.vt = VT_R8 | VT_BYREF;
        a.pdblVal = &lo;
        b.pdblVal = &hi;
        EXPECT_TRUE(flag(run(17, {ui4(0), a, b})));
        EXPECT_EQ(lo, 50.0);
        EXPECT_EQ(hi, 1500.0);
        put(3, {ui4(0), i4(SEHiMass), r8(1600)});
        EXPECT_FALSE(flag(run(17, {ui4(0), a, b})));
        a.vt = b.vt = VT_EMPTY;
    }

    // The records as streams, field by field as the members by number read.
    {
        auto s = freshStream();
        ASSERT_TRUE(flag(run(18, {ui4(0), unknown(s.get())})));
        CMSIOControlBlock cb;
        ASSERT_TRUE(cb.OnConvert(s.get()));
        EXPECT_EQ(cb.GetName(), "Block A");
        for (int m = 0; m < CBMembers; ++m)
            EXPECT_EQ(cb.GetValue(m), number(get(4, {ui4(0), i4(m)}))) << "member " << m;
        auto e = freshStream();
        ASSERT_TRUE(flag(run(19, {ui4(0), unknown(e.get())})));
        CMSIOScanEvent se;
        ASSERT_TRUE(se.OnConvert(e.get()));
        EXPECT_EQ(se.GetName(), "FS 1:Scan A");
        for (int m = 0; m < SEMembers; ++m)
            EXPECT_EQ(se.GetValue(m), number(get(3, {ui4(0), i4(m)}))) << "member " << m;
        auto none = freshStream();
        EXPECT_FALSE(flag(run(18, {ui4(400), unknown(none.get())})));
        EXPECT_FALSE(flag(run(19, {ui4(400), unknown(none.get())})));
    }

    // Tune files: exported and imported again; a folder that does not
    // exist and a file that does not exist fail. Mended: the export into a
    // folder that does not exist answered a bare false; it fails with the
    // reason (acqhost::kTuneFileNotWritten).
    const std::string file = zx::machineRoot() + "/saved.tune";
    EXPECT_TRUE(flag(run(22, {text(file)})));
    {
        const std::string nowhere = zx::machineRoot() + "/no/such/folder/x.tune";
        acqtest::TuneObject object(tune);
        EXPECT_EQ(object.run(22, {text(nowhere)}), acqhost::kTuneFileNotWritten);
        EXPECT_EQ(object.said(), "The tune parameter file " + nowhere +
                                     " could not be written: it cannot be opened for writing: the folder does not "
                                     "exist.");
    }
    EXPECT_TRUE(flag(run(21, {text(file), vbool(false)})));
    EXPECT_FALSE(flag(run(21, {text(zx::machineRoot() + "/none.tune"), vbool(false)})));

    // The method reshaped: three tune masses on three blocks, then back to
    // one. Sound behaviour: neither reshaping writes the default tune file
    // (the operator's, written only when they save).
    auto exists = [&](DISPID id, ULONG n) {
        auto s = freshStream();
        return flag(run(id, {ui4(n), unknown(s.get())}));
    };
    std::string defaultTune;
    CMSStrings::GetDefaultStorage(defaultTune);
    defaultTune = zx::mapPath(defaultTune);
    ASSERT_TRUE(flag(run(22, {text(defaultTune)})));  // the operator saves
    const std::string saved = zx::test::readFile(defaultTune);
    ULONG savedEvents = 0;
    while (savedEvents < 10 && exists(19, savedEvents)) ++savedEvents;
    EXPECT_EQ(run(23).vt, VT_EMPTY);  // LockInstMethod
    EXPECT_EQ(run(24).vt, VT_EMPTY);  // UnLockInstMethod
    run(25, {ui4(3), ui4(0)});        // ApplyTuneMasses
    EXPECT_TRUE(exists(19, 2));
    EXPECT_FALSE(exists(19, 3));
    EXPECT_TRUE(exists(18, 2));
    EXPECT_FALSE(exists(18, 3));
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(number(get(3, {ui4(i), i4(SEControl)})), double(i));
    EXPECT_EQ(bstrToUtf8(get(15, {ui4(1)}).bstrVal), "Control1");
    EXPECT_EQ(bstrToUtf8(get(15, {ui4(2)}).bstrVal), "Control2");
    EXPECT_EQ(number(get(4, {ui4(2), i4(CBLCRFLensBias)})), 7.0);  // a copy of block 0
    run(27);  // DetectorTuningMethodReset
    EXPECT_FALSE(exists(19, 1));
    EXPECT_FALSE(exists(18, 1));
    run(25, {ui4(2), ui4(0)});
    EXPECT_TRUE(zx::test::readFile(defaultTune) == saved) << "the default tune file was written";
    run(26);  // RestoreDefaultMethod: the tune the operator saved
    ULONG events = 0;
    while (events < 10 && exists(19, events)) ++events;
    EXPECT_EQ(events, savedEvents);

    // The autotune method. The table's values go to the method's global
    // default block; the engine takes a value from there only for members
    // whose value source is Global: the scan time and the peak format
    // (value sources with attribute bits) stay as the block had them, and
    // the acquisition mode is no member of the method at all.
    put(4, {ui4(0), i4(CBScanTime), r8(0.5)});
    put(4, {ui4(0), i4(CBPeakFormat), r8(0)});
    const double mode = number(get(4, {ui4(0), i4(MCBAcquMode)}));
    run(28, {r8(110), r8(610), r8(300), r8(1800), vbool(false), r8(2), r8(3)});
    EXPECT_EQ(bstrToUtf8(get(16, {ui4(0)}).bstrVal), "FS 1:Autotune");
    const struct {
        int member;
        double value;
    } scan[] = {{SELoTime, 0}, {SEHiTime, 0}, {SELoMass, 110}, {SEHiMass, 610},
                {SEWeight, 1}, {DMZoom, 10}, {SEScan, 0}};
    for (const auto& c : scan) EXPECT_EQ(number(get(3, {ui4(0), i4(c.member)})), c.value) << c.member;
    const struct {
        int member;
        double value;
        double step;  // the device's resolution
    } block[] = {{CBProfileRes, 64, 0}, {CBLCSourceTemp, 300, 2.6}, {CBLCNeedle, 3, 0},
                 {CBIonEnergyRamp, 0.2, 0}, {CBDebugParam, 0, 0}, {CBLCConeDAC, 75, 0},
                 {CBNegative, 0, 0}, {CBScanTime, 0.5, 0}, {CBPeakFormat, 0, 0},
                 {MCBAcquMode, mode, 0}};
    for (const auto& c : block)
        EXPECT_NEAR(number(get(4, {ui4(0), i4(c.member)})), c.value, c.step) << c.member;
    EXPECT_FALSE(exists(19, 1));

    // The connection point is listed.
    {
        ComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(tune.as(&cpc), S_OK);
        ComPtr<IEnumConnectionPoints> e;
        ASSERT_EQ(cpc->EnumConnectionPoints(e.put()), S_OK);
        IConnectionPoint* p = nullptr;
        ASSERT_EQ(e->Next(1, &p, nullptr), S_OK);
        IID iid{};
        p->GetConnectionInterface(&iid);
        EXPECT_EQ(iid, acqhost::kIidTuneEvent);
        p->Release();
    }

    // Only this object: the tune program may exit. Another client's object
    // or a lock on the server keeps it.
    EXPECT_TRUE(flag(run(36)));
    {
        ComPtr<IDispatch> host = create(acqhost::kProgIdVirInst);
        EXPECT_FALSE(flag(run(36)));
    }
    EXPECT_TRUE(waitFor([&] { return flag(run(36)); }));
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(acqhost::kClsidVirInst, CLSCTX_LOCAL_SERVER, nullptr, IClassFactory::iid,
                               factory.putVoid()),
              S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_FALSE(flag(run(36)));
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_TRUE(flag(run(36)));
    ASSERT_EQ(call(tune.get(), 35, {vbool(false)}), S_OK);
    InstlinkTerm();
    SetHostProcessRoleOverride(-1);
}

namespace {

// The calibrated mass range in this process's root (its registry), which
// the tune object's member 17 answers from its server's root.
void writeCalibratedRange(double lo, double hi) {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey cal(HKEY_LOCAL_MACHINE, key + CMSStrings::GetCalibrationMassModeRegKey());
    cal.Write("MinCalRefMass", lo);
    cal.Write("MaxCalRefMass", hi);
}
std::pair<double, double> calibratedRange(IDispatch* tune) {
    double lo = -1, hi = -1;
    Variant a, b;
    a.vt = b.vt = VT_R8 | VT_BYREF;
    a.pdblVal = &lo;
    b.pdblVal = &hi;
    Variant flag;
    if (FAILED(call(tune, 17, {ui4(0), a, b}, &flag))) lo = hi = -2;
    a.vt = b.vt = VT_EMPTY;
    return {lo, hi};
}

}  // namespace

// A tune program's side in another machine root on the same bus: sets that
// root up as the tests do, creates the tune object there and reads its
// root's calibrated range through it while the first root's server runs.
ZX_CHILD_MAIN(other_root_tune) {
    if (args.size() != 1) return 9;
    ::setenv("ZORVEX_ROOT", args[0].c_str(), 1);
    CoInitialize(nullptr);
    std::string key;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey(HKEY_LOCAL_MACHINE, key + "\\Settings").Write("InstallPath", zx::installDir());
    if (zx::test::runCommand("'" + std::string(ZX_BIN_DIR) + "/acqhost' /selfregister") != 0) return 10;
    zx::bus::installActivator();
    ComPtr<IDispatch> tune;
    if (FAILED(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                              tune.putVoid())))
        return 11;
    writeCalibratedRange(70, 1700);
    if (calibratedRange(tune.get()) != std::pair<double, double>{70, 1700}) return 12;  // another root's server
    const char* bus = std::getenv("ZORVEX_BUS_ADDRESS");
    if (!bus || serversOn(bus).size() != 2) return 13;  // the two roots' servers side by side
    return 0;
}

// Mended: the servers of two machine roots run side by side on one bus, and
// each root's tune program reaches its own root's server (it used to be
// served by the server that took the names first, with that root's settings,
// while its own server ended at once).
TEST_F(Server, ServersOfTwoRootsShareABusAndEachRootsClientsReachTheirOwn) {
    ComPtr<IDispatch> tune = create(acqhost::kProgIdTuneProxy);
    ASSERT_TRUE(tune);
    writeCalibratedRange(50, 1500);  // after the start: the server's recovery may restore the calibration
    EXPECT_EQ(calibratedRange(tune.get()), (std::pair<double, double>{50, 1500}));
    zx::test::TempDir other;
    EXPECT_EQ(zx::test::runChild("other_root_tune", {other.path()}, 60000), 0);
    EXPECT_EQ(calibratedRange(tune.get()), (std::pair<double, double>{50, 1500}));
}

// Sound behaviour: a second server started in a root whose server runs
// cannot take the names; it says why where its user sees it, in the root's
// error log and on standard error (not in a log of the folder it was
// started from), and ends, while the first goes on serving.
TEST_F(Server, ASecondServerOfTheRootSaysWhyItCannotServeAndEnds) {
    ComPtr<IDispatch> status = create(acqhost::kProgIdStatus);
    ASSERT_TRUE(status);
    const std::vector<int> running = servers();
    ASSERT_EQ(running.size(), 1u);
    zx::test::TempDir folder;
    std::string out;
    EXPECT_EQ(zx::test::runCommand("cd '" + folder.path() + "' && timeout 60 '" + exe() + "' 2>&1", &out), 1)
        << out;
    const std::string why =
        "the classes cannot be served: \"Acqhost.PrivateStatus\" {5B6FF5C3-ABC5-4EEB-9784-034C831FFA5C} is "
        "served already in this machine root (";
    const std::string by = ") by process " + std::to_string(running[0]) + ".";
    EXPECT_NE(out.find("acqhost: " + why), std::string::npos) << out;
    EXPECT_NE(out.find(by), std::string::npos) << out;
    const std::string log = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
    EXPECT_NE(log.find("Acqhost: " + why), std::string::npos) << log;
    EXPECT_NE(log.find(by), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/ZorvexError.log"));
    Variant line;
    EXPECT_EQ(call(status.get(), 1, {}, &line, DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(servers(), running);
}

// Mended: a server that starts its machine root's own message bus (no
// session bus; the simulated instrument in a fresh root) starts it with no
// signal blocked or ignored, though the server blocks SIGINT and SIGTERM for
// itself: the bus outlives the server, as meant, and SIGTERM ends it.
TEST(ServerOwnBus, TheRootsBusTheServerStartedEndsOnSigterm) {
    zx::test::TempDir root;
    // The daemon that listens where the kept address says (its socket, or
    // an abstract one where the root is too deep for a socket's address).
    auto daemon = [&] {
        const std::string kept = zx::test::readFile(root.path() + "/run/bus.address");
        if (kept.empty()) return 0;
        const std::string listen = "--address=" + kept.substr(0, kept.find_first_of(",\n"));
        for (const zx::ProcessEntry& p : zx::findProcesses("dbus-daemon")) {
            std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
            for (std::string arg; std::getline(in, arg, '\0');)
                if (arg == listen) return p.pid;
        }
        return 0;
    };
    const pid_t server = zx::startProgram({ZX_BIN_DIR "/acqhost", "--link=device"},
                                          {"ZORVEX_ROOT=" + root.path(), "ZORVEX_BUS_ADDRESS=",
                                           "DBUS_SESSION_BUS_ADDRESS="},
                                          root.path() + "/server.log");
    ASSERT_GT(server, 0);
    // Once its address is kept, the bus runs (the process that forked it
    // has ended).
    int bus = 0;
    const bool started = zx::test::waitUntil(
        [&] { return !zx::test::readFile(root.path() + "/run/bus.address").empty() && (bus = daemon()) > 0; }, 30000);
    ::kill(server, SIGTERM);
    EXPECT_EQ(zx::test::waitChild(server), 0) << zx::test::readFile(root.path() + "/server.log");
    ASSERT_TRUE(started) << zx::test::readFile(root.path() + "/server.log");
    const zx::test::SignalState state = zx::test::signalStateOf(bus);
    ASSERT_TRUE(state.ok);
    EXPECT_EQ(state.blocked, 0u);
    EXPECT_EQ(state.ignored & (zx::test::signalBit(SIGINT) | zx::test::signalBit(SIGTERM)), 0u);
    EXPECT_EQ(daemon(), bus) << "the bus outlives the server";
    ASSERT_EQ(::kill(bus, SIGTERM), 0);
    const bool ended = zx::test::waitUntil([&] { return daemon() == 0; });
    EXPECT_TRUE(ended);
    if (!ended) ::kill(bus, SIGKILL);
}

// Mended: a server started by a starter that ignores SIGTERM dropped a
// SIGTERM sent while it started (it took SIGTERM only as it came to serve)
// and served on. Sound behaviour: it takes SIGTERM as its own from its
// first instruction on (blocked for the thread that ends it, no longer
// ignored); a SIGTERM sent the moment the system says so, long before it
// serves, ends it cleanly once it can.
TEST_F(Server, StartedWithSigtermIgnoredItEndsOnASigtermThatComesAsItStarts) {
    const std::string log = dir_.path() + "/server.log";
    // The shell ignores SIGTERM and becomes the server, which inherits that.
    const pid_t server = zx::startProgram(
        {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" --link=device", exe()}, {}, log);
    ASSERT_GT(server, 0);
    const uint64_t term = zx::test::signalBit(SIGTERM);
    const bool taken = zx::test::waitUntil(
        [&] {
            const zx::test::SignalState state = zx::test::signalStateOf(server);
            return state.ok && (state.blocked & term) && !(state.ignored & term);
        },
        60000);
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_TRUE(taken) << "SIGTERM still ignored, as the starter left it";
    EXPECT_EQ(zx::test::waitChild(server, 60000), 0) << zx::test::readFile(log);
    EXPECT_TRUE(servers().empty());
    EXPECT_EQ(zx::test::readFile(zx::installDir() + "/XERROR.LOG").find("Acqhost:"),
              std::string::npos);
}

// The tune/acquisition event is there as soon as the server runs, before any
// run has wanted the instrument.
TEST_F(Server, TheTuneAcquisitionEventExistsFromTheStart) {
    EXPECT_EQ(zx::NamedEvent::open(acqhost::kTuneAcquisitionEvent, zx::OpenMode::OpenExisting), nullptr);
    ComPtr<IDispatch> status = create(acqhost::kProgIdStatus);
    ASSERT_TRUE(status);
    EXPECT_NE(zx::NamedEvent::open(acqhost::kTuneAcquisitionEvent, zx::OpenMode::OpenExisting), nullptr);
}

// Sound behaviour: the detector voltage a client sets while another process
// holds the registry's write lock is answered at once and kept by the
// server's registry writer; the server killed right after the answer, its
// next start stores it (before: lost, and nothing said).
TEST_F(Server, ADetectorVoltageAnsweredWhileTheRegistryIsHeldIsStoredByTheNextStartAfterAKill) {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    const auto stored = [&] {
        double v = -1;
        CRegistryKey settings;
        if (settings.Open(HKEY_LOCAL_MACHINE, key + "\\Settings", false) == ERROR_SUCCESS)
            settings.Read("DetectorVoltage", v);
        return v;
    };
    double volts = 0;
    {
        TuneObject tune(create(acqhost::kProgIdTuneProxy));
        ASSERT_TRUE(tune.get());
        volts = representable(CBDetector, tune.cb(CBDetector) + 100);
        zx::test::RegistryWriteLock lock;
        ASSERT_TRUE(lock.held());
        ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBDetector), r8(volts)}), S_OK) << tune.said();
        EXPECT_EQ(tune.cb(CBDetector), volts);
        const std::vector<int> server = servers();
        ASSERT_EQ(server.size(), 1u);
        ::kill(server[0], SIGKILL);
        ASSERT_TRUE(zx::test::waitUntil([&] { return servers().empty(); }));
        EXPECT_EQ(lock.release(), 0);
        EXPECT_NE(stored(), volts) << "not stored by the killed server";
    }
    TuneObject again(create(acqhost::kProgIdTuneProxy));  // the next start
    ASSERT_TRUE(again.get());
    EXPECT_TRUE(zx::test::waitUntil([&] { return std::abs(stored() - volts) < 1e-6; }, 30000))
        << stored() << " stored, " << volts << " set";
}
